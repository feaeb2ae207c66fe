/*
 * Pins down the status matchers on literal values: a bare status and a StatusOr are both accepted,
 * and the negated cases show what the matchers refuse.
 */
#include "quorvanta/testing/status_matchers.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StatusMatchersTest, MatchStatusAndStatusOr) {
  EXPECT_OK(absl::OkStatus());
  EXPECT_OK(absl::StatusOr<int>(3));
  EXPECT_THAT(absl::NotFoundError("no node \"a\""),
              StatusIs(absl::StatusCode::kNotFound, HasSubstr("\"a\"")));
  EXPECT_THAT(absl::StatusOr<int>(absl::InternalError("x")),
              StatusIs(absl::StatusCode::kInternal));
  EXPECT_THAT(absl::InternalError("x"), Not(IsOk()));
  // The code agrees but the message "x" is not "y", so one matching part is not enough.
  EXPECT_THAT(absl::InternalError("x"),
              Not(StatusIs(absl::StatusCode::kInternal, "y")));
}

TEST(StatusMatchersTest, IsOkAndHoldsLooksAtTheValue) {
  EXPECT_THAT(absl::StatusOr<int>(3), IsOkAndHolds(3));
  EXPECT_THAT(absl::StatusOr<int>(3), Not(IsOkAndHolds(4)));
  EXPECT_THAT(absl::StatusOr<std::string>("abc"), IsOkAndHolds(HasSubstr("b")));
  // Even the wildcard refuses an error, because there is no held value for it to look at.
  EXPECT_THAT(absl::StatusOr<int>(absl::InternalError("x")),
              Not(IsOkAndHolds(::testing::_)));
}

TEST(StatusMatchersTest, AssignsTheValue) {
  ASSERT_OK_AND_ASSIGN(int value, absl::StatusOr<int>(7));
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace quorvanta
