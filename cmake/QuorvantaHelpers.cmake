# Warnings for the project's own targets; generated and third-party code is
# not held to them.
function(quorvanta_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# quorvanta_add_tests(<name> <sources>...)
# One test executable per folder, linking the shared library as users do. A
# folder may call it more than once with the same name; later calls add
# sources to the same executable.
function(quorvanta_add_tests name)
  if(NOT QUORVANTA_BUILD_TESTS)
    return()
  endif()
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARGN})
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE
    quorvanta quorvanta_testing GTest::gmock_main)
  quorvanta_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
