# With QUORVANTA_BUILD_FUZZERS, every target is compiled with libFuzzer's
# coverage instrumentation and AddressSanitizer with UndefinedBehaviorSanitizer
# (whatever QUORVANTA_SANITIZER says, unless it asks for 'thread', which cannot
# be combined), so that the fuzzers under fuzz/ are guided by the coverage of
# the library they call. quorvanta_add_fuzzer() links a fuzzer with libFuzzer.
if(QUORVANTA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR
      "QUORVANTA_BUILD_FUZZERS needs Clang (CC=clang CXX=clang++)")
  endif()
  if(QUORVANTA_SANITIZER STREQUAL "thread")
    message(FATAL_ERROR
      "QUORVANTA_BUILD_FUZZERS cannot be combined with QUORVANTA_SANITIZER=thread")
  endif()
  if(NOT QUORVANTA_SANITIZER STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined
      -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# quorvanta_add_fuzzer(<name> <sources>...)
# A libFuzzer program linking the shared library. With the tests built, a
# test <name>_corpus replays every input of its seed corpus corpus/<name>/,
# the regression cases included.
function(quorvanta_add_fuzzer name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quorvanta)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  quorvanta_set_warnings(${name})
  if(QUORVANTA_BUILD_TESTS)
    add_test(NAME ${name}_corpus
      COMMAND ${name} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
endfunction()
