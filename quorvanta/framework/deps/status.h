#ifndef QUORVANTA_FRAMEWORK_DEPS_STATUS_H_
#define QUORVANTA_FRAMEWORK_DEPS_STATUS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"

// The framework's status layer: absl::Status and absl::StatusOr<T>, the
// StatusBuilder and error builders, the return-if-error and assign-or-return
// macros, and the fatal check on a status.
//
// Stream insertion: `os << status` writes the status's text form
// (absl::Status::ToString(): code name, ": ", message, then any payloads). The
// operator is Abseil's own, found by argument-dependent lookup; the framework
// declares no second one, since two equally good overloads would make every
// insertion of a status ambiguous.

namespace quorvanta {

// Builds the message of a failed QUORVANTA_CHECK_OK:
// "Non-OK-status: " + `message` + " status: " + the status's text form.
// Returns a new string, owned by the caller.
std::string* QuorvantaCheckOpHelperOutOfLine(const absl::Status& status,
                                             const char* message);

// Null for an OK status; otherwise the message of the failed check.
inline std::string* QuorvantaCheckOpHelper(const absl::Status& status,
                                           const char* message) {
  if (ABSL_PREDICT_TRUE(status.ok())) return nullptr;
  return QuorvantaCheckOpHelperOutOfLine(status, message);
}
template <typename T>
std::string* QuorvantaCheckOpHelper(const absl::StatusOr<T>& status_or,
                                    const char* message) {
  return QuorvantaCheckOpHelper(status_or.status(), message);
}

}  // namespace quorvanta

// Ends the process when `expr` (an absl::Status or absl::StatusOr<T>) is not
// OK, logging "Check failed: Non-OK-status: <expr> status: <status>" and any
// text streamed onto the check. Only for statuses that a programming error
// alone can make fail; input-dependent failures are returned, never checked.
#define QUORVANTA_CHECK_OK(expr)                                              \
  while (std::string* quorvanta_check_ok_result =                             \
             ::quorvanta::QuorvantaCheckOpHelper((expr), #expr))              \
  ::google::LogMessageFatal(                                                  \
      __FILE__, __LINE__, ::google::CheckOpString(quorvanta_check_ok_result)) \
      .stream()

#endif  // QUORVANTA_FRAMEWORK_DEPS_STATUS_H_
