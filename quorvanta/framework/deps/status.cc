/*
 * Builds the text of a failed status check on the heap, since the inline helper returns null to
 * mean OK.
 */
#include "quorvanta/framework/deps/status.h"

#include "absl/strings/str_cat.h"

namespace quorvanta {

std::string* QuorvantaCheckOpHelperOutOfLine(const absl::Status& status,
                                             const char* message) {
  return new std::string(
      absl::StrCat("Non-OK-status: ", message, " status: ", status.ToString()));
}

}  // namespace quorvanta
