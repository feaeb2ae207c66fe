#ifndef QUORVANTA_FRAMEWORK_DEPS_CPU_RELAX_H_
#define QUORVANTA_FRAMEWORK_DEPS_CPU_RELAX_H_

namespace quorvanta {

// Tells the processor that the thread spins waiting for another one, so that
// the loop yields its core's resources and leaves it without a misprediction.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_DEPS_CPU_RELAX_H_
