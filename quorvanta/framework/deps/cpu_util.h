#ifndef QUORVANTA_FRAMEWORK_DEPS_CPU_UTIL_H_
#define QUORVANTA_FRAMEWORK_DEPS_CPU_UTIL_H_

#include <cstdint>
#include <set>
#include <string>

#include "absl/flags/declare.h"
#include "absl/status/statusor.h"

// The pattern of the file holding a core's maximum frequency; "$0" stands for
// the core number.
ABSL_DECLARE_FLAG(std::string, system_cpu_max_freq_file);

namespace quorvanta {
// The number of CPU cores of the system.
int NumCPUCores();

// The cores whose maximum frequency is the lowest (InferLowerCoreIds) or the
// highest (InferHigherCoreIds) among the cores whose frequency file can be
// read. Empty when no file can be read or when all readable cores have the
// same maximum frequency: then there is nothing to choose and nothing should
// be pinned. Never fails; cores whose file is missing or malformed are left
// out.
std::set<int> InferLowerCoreIds();
std::set<int> InferHigherCoreIds();

namespace internal {
// The frequency file of `core` under the current flag value. InvalidArgument
// "Invalid frequency file: <flag>" when the flag has no "$0".
absl::StatusOr<std::string> CoreMaxFrequencyPath(int core);
// The maximum frequency of `core` from its file: NotFound "Couldn't read
// <path>" when the file cannot be opened, InvalidArgument "Invalid frequency:
// <line>" when its first line is not an unsigned number.
absl::StatusOr<uint64_t> ReadCoreMaxFrequency(int core);
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_CPU_UTIL_H_
