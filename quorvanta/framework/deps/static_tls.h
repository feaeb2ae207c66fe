#ifndef QUORVANTA_FRAMEWORK_DEPS_STATIC_TLS_H_
#define QUORVANTA_FRAMEWORK_DEPS_STATIC_TLS_H_

// QUORVANTA_STATIC_TLS on a `thread_local` variable of the library places it
// in the static thread-local block (the initial-exec model): an access is one
// load relative to the thread pointer instead of a call to __tls_get_addr,
// which is what a shared library compiled with -fPIC pays otherwise.
//
// The static block has a small reserve for libraries loaded later with
// dlopen (a Java VM loads the library that way), so only a few small
// variables on the per-packet path carry it: a scheduler queue's running
// state and the current legacy context, 32 bytes in all.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVANTA_STATIC_TLS __attribute__((tls_model("initial-exec")))
#else
#define QUORVANTA_STATIC_TLS
#endif

#endif  // QUORVANTA_FRAMEWORK_DEPS_STATIC_TLS_H_
