/*
 * Builds the absl::Status values of the tool namespace, both fixed-code errors made from a message
 * and new errors derived from existing ones. The functions hold no state and leave their arguments
 * unchanged.
 */
#include "quorvanta/framework/tool/status_util.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace quorvanta {
namespace tool {

absl::Status StatusStop() {
  return absl::OutOfRangeError("quorvanta::tool::StatusStop()");
}

absl::Status StatusInvalid(absl::string_view message) {
  return absl::InvalidArgumentError(message);
}

absl::Status StatusFail(absl::string_view message) {
  return absl::UnknownError(message);
}

absl::Status AddStatusPrefix(absl::string_view prefix,
                             const absl::Status& status) {
  if (status.ok()) return status;
  // The message of an existing status cannot be edited, so a new one is built from the code and
  // the joined text. Payloads do not come with it and are copied one by one.
  absl::Status result(status.code(), absl::StrCat(prefix, status.message()));
  status.ForEachPayload(
      [&result](absl::string_view type_url, const absl::Cord& payload) {
        result.SetPayload(type_url, payload);
      });
  return result;
}

absl::Status CombinedStatus(absl::string_view general_comment,
                            const std::vector<absl::Status>& statuses) {
  // These views point into `statuses`, which stays alive until the joined message is built.
  std::vector<absl::string_view> messages;
  absl::StatusCode code = absl::StatusCode::kOk;
  for (const absl::Status& status : statuses) {
    if (status.ok()) continue;
    messages.push_back(status.message());
    // OK entries were skipped above, so kOk here means that no error has been met yet.
    if (code == absl::StatusCode::kOk) {
      code = status.code();
    } else if (code != status.code()) {
      code = absl::StatusCode::kUnknown;
    }
  }
  if (messages.empty()) return absl::OkStatus();
  return absl::Status(
      code, absl::StrCat(general_comment, "\n", absl::StrJoin(messages, "\n")));
}

}  // namespace tool
}  // namespace quorvanta
