# Applies QUORVANTA_SANITIZER to every target of the build, the library and
# its tests alike, so that instrumented code never calls uninstrumented code of
# ours.
if(QUORVANTA_SANITIZER STREQUAL "address")
  set(_quorvanta_sanitize_flags
      -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(QUORVANTA_SANITIZER STREQUAL "thread")
  set(_quorvanta_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QUORVANTA_SANITIZER STREQUAL "")
  message(FATAL_ERROR
    "QUORVANTA_SANITIZER must be empty, 'address' or 'thread', not "
    "'${QUORVANTA_SANITIZER}'")
endif()
if(_quorvanta_sanitize_flags)
  add_compile_options(${_quorvanta_sanitize_flags})
  add_link_options(${_quorvanta_sanitize_flags})
endif()
