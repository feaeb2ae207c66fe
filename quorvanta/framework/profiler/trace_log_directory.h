#ifndef QUORVANTA_FRAMEWORK_PROFILER_TRACE_LOG_DIRECTORY_H_
#define QUORVANTA_FRAMEWORK_PROFILER_TRACE_LOG_DIRECTORY_H_

#include <string>

#include "absl/status/statusor.h"

namespace quorvanta {
// The directory trace log files go to when the configuration names no path:
// the host's external storage directory, asked of the registered Java VM. The
// result, a directory or an error ("JavaVM not available." when no VM is
// registered), is computed on the first call and returned ever after.
// Thread-safe.
absl::StatusOr<std::string> GetDefaultTraceLogDirectory();
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_TRACE_LOG_DIRECTORY_H_
