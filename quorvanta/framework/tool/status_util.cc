/*
 * Builds absl::Status values with fixed codes, puts prefixes on errors, and folds a list of errors
 * into one.
 */
#include "quorvanta/framework/tool/status_util.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"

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
  absl::Status result(status.code(), absl::StrCat(prefix, status.message()));
  // A status built from a code and a message starts with no payloads, so they are copied one by
  // one.
  status.ForEachPayload(
      [&result](absl::string_view type_url, const absl::Cord& payload) {
        result.SetPayload(type_url, payload);
      });
  return result;
}

absl::Status CombinedStatus(absl::string_view general_comment,
                            const std::vector<absl::Status>& statuses) {
  // Appended piece by piece: an empty message's view may have no data
  // pointer, which a join would hand to memcpy.
  std::string message(general_comment);
  // kOk doubles as "no error met yet", since OK entries are skipped below.
  absl::StatusCode code = absl::StatusCode::kOk;
  for (const absl::Status& status : statuses) {
    if (status.ok()) continue;
    message += '\n';
    message.append(status.message().data(), status.message().size());
    if (code == absl::StatusCode::kOk) {
      code = status.code();
    } else if (code != status.code()) {
      // Unknown sticks: NotFound, Internal, NotFound turns Unknown at the second error, and the
      // third differs from Unknown, so it is set again.
      code = absl::StatusCode::kUnknown;
    }
  }
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  return absl::Status(code, message);
}

}  // namespace tool
}  // namespace quorvanta
