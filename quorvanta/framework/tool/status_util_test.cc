/*
 * Checks the status helpers through the code, message and payloads of what they return, with
 * CombinedStatus driven by a table of cases.
 */
#include "quorvanta/framework/tool/status_util.h"

#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

TEST(StatusUtilTest, NamedStatuses) {
  EXPECT_THAT(StatusStop(), StatusIs(absl::StatusCode::kOutOfRange,
                                     "quorvanta::tool::StatusStop()"));
  EXPECT_THAT(StatusInvalid("why"),
              StatusIs(absl::StatusCode::kInvalidArgument, "why"));
  EXPECT_THAT(StatusFail("why"), StatusIs(absl::StatusCode::kUnknown, "why"));
  EXPECT_OK(OkStatus());
}

TEST(StatusUtilTest, AddStatusPrefixKeepsCodeAndPayloads) {
  absl::Status status = absl::NotFoundError("missing");
  // The payload is there to show that the prefix is added without losing data attached to the
  // error.
  status.SetPayload("type.example/p", absl::Cord("v"));
  absl::Status prefixed = AddStatusPrefix("node \"a\": ", status);
  EXPECT_THAT(prefixed,
              StatusIs(absl::StatusCode::kNotFound, "node \"a\": missing"));
  EXPECT_EQ(prefixed.GetPayload("type.example/p"), absl::Cord("v"));
  EXPECT_OK(AddStatusPrefix("prefix", absl::OkStatus()));
}

TEST(StatusUtilTest, CombinedStatus) {
  struct Case {
    const char* name;
    std::vector<absl::Status> statuses;
    absl::StatusCode code;
    const char* message;
  };
  // An OK result has an empty message even though "comment" is passed in. In "different code stays
  // unknown" the third error repeats the first one's code, so a return to NotFound would be
  // caught. In "empty messages" the first error has no text but still contributes its line break,
  // which gives "comment", an empty line and "c".
  const Case kCases[] = {
      {"none", {}, absl::StatusCode::kOk, ""},
      {"only ok",
       {absl::OkStatus(), absl::OkStatus()},
       absl::StatusCode::kOk,
       ""},
      {"same code",
       {absl::OkStatus(), absl::InvalidArgumentError("a"),
        absl::InvalidArgumentError("b")},
       absl::StatusCode::kInvalidArgument,
       "comment\na\nb"},
      {"different codes",
       {absl::NotFoundError("n"), absl::InternalError("i")},
       absl::StatusCode::kUnknown,
       "comment\nn\ni"},
      {"different code stays unknown",
       {absl::NotFoundError("n"), absl::InternalError("i"),
        absl::NotFoundError("m")},
       absl::StatusCode::kUnknown,
       "comment\nn\ni\nm"},
      {"single error",
       {absl::OkStatus(), absl::AbortedError("x"), absl::OkStatus()},
       absl::StatusCode::kAborted,
       "comment\nx"},
      {"empty messages",
       {absl::CancelledError(), absl::CancelledError("c")},
       absl::StatusCode::kCancelled,
       "comment\n\nc"},
  };
  for (const Case& c : kCases) {
    // Adds the case's name to a failure message, as the expectation's line is the same for the
    // whole table.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CombinedStatus("comment", c.statuses),
                StatusIs(c.code, c.message));
  }
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
