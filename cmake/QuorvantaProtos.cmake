# quorvanta_add_protos(<proto files>...)
# Compiles the given .proto files with protoc and adds the generated code to
# the quorvanta library. Imports are resolved from the project root, so a file
# imports another as
#   import "quorvanta/framework/calculator_options.proto";
# and the generated headers are included as
#   #include "quorvanta/framework/calculator.pb.h"
# Any folder may call the function, any number of times. The files are only
# collected here; at the end of the root CMakeLists.txt all of them are
# compiled in one object library, so that a generated file may include the
# generated header of any other folder. That object library does not get the
# project's warning flags: the generated code's warnings are not ours and must
# not hide ours.
function(quorvanta_add_protos)
  foreach(proto IN LISTS ARGN)
    get_filename_component(proto_abs ${proto} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY QUORVANTA_PROTO_FILES ${proto_abs})
  endforeach()
  get_property(scheduled GLOBAL PROPERTY QUORVANTA_PROTOS_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY QUORVANTA_PROTOS_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
      CALL _quorvanta_compile_protos)
  endif()
endfunction()

# Runs in the root directory once every folder has been read.
function(_quorvanta_compile_protos)
  get_property(protos GLOBAL PROPERTY QUORVANTA_PROTO_FILES)
  add_library(quorvanta_protos OBJECT)
  target_include_directories(quorvanta_protos PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(quorvanta_protos PUBLIC protobuf::libprotobuf)
  set_target_properties(quorvanta_protos PROPERTIES
    POSITION_INDEPENDENT_CODE ON)

  get_target_property(protobuf_include_dirs protobuf::libprotobuf
    INTERFACE_INCLUDE_DIRECTORIES)
  set(include_args -I${PROJECT_SOURCE_DIR})
  foreach(dir IN LISTS protobuf_include_dirs)
    list(APPEND include_args -I${dir})
  endforeach()

  set(generated_headers)
  foreach(proto_abs IN LISTS protos)
    file(RELATIVE_PATH proto_rel ${PROJECT_SOURCE_DIR} ${proto_abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto_rel})
    set(out_cc ${PROJECT_BINARY_DIR}/${stem}.pb.cc)
    set(out_h ${PROJECT_BINARY_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc ${include_args}
              --cpp_out=${PROJECT_BINARY_DIR}
              ${proto_abs}
      DEPENDS ${protos} protobuf::protoc
      COMMENT "Compiling ${proto_rel}"
      VERBATIM)
    target_sources(quorvanta_protos PRIVATE ${out_cc} ${out_h})
  endforeach()
  target_link_libraries(quorvanta PRIVATE quorvanta_protos)
endfunction()
