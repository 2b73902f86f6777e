# cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=Name -P embed_text.cmake
# Writes a C++ source defining `std::string yorv::Name()` that returns
# INPUT's bytes exactly, so a program and a package built from the same file
# cannot disagree.
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " _bytes "${_bytes}")
string(LENGTH "${_hex}" _hex_length)
math(EXPR _length "${_hex_length} / 2")
set(_text "// Generated from ${INPUT}; edit that file instead.
#include <string>

namespace yorv {

std::string ${FUNCTION}() {
  static const unsigned char kBytes[] = {
    ${_bytes}0x00};
  return std::string(reinterpret_cast<const char*>(kBytes), ${_length});
}

}  // namespace yorv
")
file(WRITE "${OUTPUT}.tmp" "${_text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
