#ifndef QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_
#define QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_

namespace quorvanta {
// The number of CPU cores the system has (configured ones, online or not), at
// least 1, unless a test has set another count. Thread-safe.
int SystemCpuCount();

namespace internal {
// Makes SystemCpuCount() return `count` until the next call; a count of 0 or
// below brings back the system's. For tests of what depends on the core
// count, so that they run the same on machines of any size. Thread-safe.
void SetSystemCpuCountForTesting(int count);
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_
