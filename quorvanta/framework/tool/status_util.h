#ifndef QUORVANTA_FRAMEWORK_TOOL_STATUS_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_STATUS_UTIL_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace quorvanta {
namespace tool {

// OutOfRange with the message "quorvanta::tool::StatusStop()". A source
// calculator returns it to say it has no more data; the graph runtime treats
// it as a normal end of the source, not as an error.
absl::Status StatusStop();

// InvalidArgument with `message`.
absl::Status StatusInvalid(absl::string_view message);

// Unknown with `message`.
absl::Status StatusFail(absl::string_view message);

// The status with `prefix` written before its message; an OK status stays OK.
// Payloads are kept.
absl::Status AddStatusPrefix(absl::string_view prefix,
                             const absl::Status& status);

// Combines the errors among `statuses` into one; OK when there are none.
// The code is that of the first error, or Unknown once errors of different
// codes are met. The message is `general_comment`, "\n", and the errors'
// messages joined by "\n", in order.
absl::Status CombinedStatus(absl::string_view general_comment,
                            const std::vector<absl::Status>& statuses);

// An OK status.
inline absl::Status OkStatus() { return absl::OkStatus(); }

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_STATUS_UTIL_H_
