# cmake -DPROGRAM=<prog> [-DEMULATOR=<runner>] -DSHELL_NAME=<shell> -DOUTPUT=<file> -P completions.cmake
# Writes the program's own completion script for one shell; a failed or empty
# run fails the build instead of packaging an empty file.
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE rc)
file(SIZE ${OUTPUT}.tmp size)
if(NOT rc EQUAL 0 OR size EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "'${PROGRAM} completion ${SHELL_NAME}' failed (${rc}) or printed nothing")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
