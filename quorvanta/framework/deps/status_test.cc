/*
 * Checks how a status turns into text and into a failed check. Streaming is compared with
 * ToString(), the helper behind QUORVANTA_CHECK_OK is called directly for its null or message
 * result, and the macro itself is run on passing and failing values. The failing cases are death
 * tests, because the macro ends the process.
 */
#include "quorvanta/framework/deps/status.h"

#include <sstream>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {

TEST(StatusTest, StreamInsertionWritesTheTextForm) {
  absl::Status status = absl::InvalidArgumentError("bad input");
  status.SetPayload("type.example/p", absl::Cord("v"));
  std::ostringstream out;
  out << status << "|" << absl::OkStatus();
  EXPECT_EQ(out.str(), status.ToString() + "|OK");
  EXPECT_THAT(out.str(), ::testing::StartsWith("INVALID_ARGUMENT: bad input"));
}

TEST(StatusTest, CheckOpHelperIsNullForOk) {
  EXPECT_EQ(QuorvantaCheckOpHelper(absl::OkStatus(), "x"), nullptr);
  // The helper hands over a heap string that the caller must delete.
  std::string* message =
      QuorvantaCheckOpHelper(absl::NotFoundError("gone"), "Find()");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message, "Non-OK-status: Find() status: NOT_FOUND: gone");
  delete message;
}

TEST(StatusTest, CheckOkPassesOkStatuses) {
  // Passing means not ending the process; the streamed text is not even
  // evaluated.
  int evaluated = 0;
  // The macro is a while loop whose condition is null for OK, so its streamed body is skipped.
  QUORVANTA_CHECK_OK(absl::OkStatus()) << "never printed" << ++evaluated;
  QUORVANTA_CHECK_OK(absl::StatusOr<int>(3));
  EXPECT_EQ(evaluated, 0);
}

absl::Status Fails() { return absl::NotFoundError("gone"); }

TEST(StatusDeathTest, CheckOkEndsTheProcessOnError) {
  EXPECT_DEATH(QUORVANTA_CHECK_OK(Fails()) << "extra words",
               "Check failed: Non-OK-status: Fails\\(\\) status: NOT_FOUND: "
               "gone extra words");
  EXPECT_DEATH(
      QUORVANTA_CHECK_OK(absl::StatusOr<int>(absl::UnknownError("u"))),
      "Non-OK-status: absl::StatusOr<int>\\(absl::UnknownError\\(\"u\"\\)\\) "
      "status: UNKNOWN: u");
}

}  // namespace
}  // namespace quorvanta
