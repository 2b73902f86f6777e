# Request bodies: pure functions of a file's bytes.
add_library(yorv_bodies STATIC
  json_value.cpp json_number.cpp json_parse.cpp json_write.cpp mapper.cpp json_body.cpp multipart_body.cpp)
target_link_libraries(yorv_bodies PUBLIC yorv_support PRIVATE yorv_boost)

yorv_unit_test(bodies_test
  json_number_test.cpp json_parse_test.cpp json_write_test.cpp mapper_test.cpp json_body_test.cpp
  multipart_body_test.cpp
  LIBS yorv_bodies)
