#ifndef QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_
#define QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_

namespace quorvanta {
// The number of CPU cores the system has (configured ones, online or not), at
// least 1. Thread-safe.
int SystemCpuCount();
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PORT_CPU_COUNT_H_
