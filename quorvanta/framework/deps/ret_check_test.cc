/*
 * Checks the message texts and the control flow of the return checks. The slow-path functions are
 * first called directly with a made-up location. The macros are then run inside small functions
 * and lambdas, where a failed check returns the error at once and a passing one falls through to
 * the final return. The line of the macro is part of the message, so tests that compare the whole
 * text take it from a constant defined next to the checked function.
 */
#include "quorvanta/framework/deps/ret_check.h"

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Text streamed onto the check has to be included in `condition`, with its own blanks, because the
// macros add no separator before it.
std::string Failure(int line, const std::string& condition) {
  return absl::StrCat("; RET_CHECK failure (", __FILE__, ":", line, ") ",
                      condition);
}

TEST(RetCheckTest, FailSlowPathTexts) {
  const source_location loc("some/file.cc", 12);
  EXPECT_THAT(absl::Status(RetCheckFailSlowPath(loc)),
              StatusIs(absl::StatusCode::kInternal,
                       "; RET_CHECK failure (some/file.cc:12) "));
  EXPECT_THAT(absl::Status(RetCheckFailSlowPath(loc, "!initialized_")),
              StatusIs(absl::StatusCode::kInternal,
                       "; RET_CHECK failure (some/file.cc:12) !initialized_"));
  EXPECT_THAT(absl::Status(RetCheckFailSlowPath(
                  loc, "Run()", absl::NotFoundError("missing"))),
              StatusIs(absl::StatusCode::kInternal,
                       "; RET_CHECK failure (some/file.cc:12) Run() returned "
                       "NOT_FOUND: missing "));
  // With an OK status the slow path is not entered, so the condition text goes unused.
  EXPECT_OK(absl::Status(RetCheckImpl(absl::OkStatus(), "Run()", loc)));
  EXPECT_THAT(absl::Status(RetCheckImpl(absl::UnknownError("u"), "Run()", loc)),
              StatusIs(absl::StatusCode::kInternal,
                       "; RET_CHECK failure (some/file.cc:12) Run() returned "
                       "UNKNOWN: u "));
}

// The offset 2 leads from this line to the RET_CHECK below; adding or removing a line between them
// means changing it.
constexpr int kNotInitializedLine = __LINE__ + 2;
absl::Status CheckNotInitialized(bool initialized_) {
  RET_CHECK(!initialized_) << " Initialize() called twice.";
  return absl::OkStatus();
}

TEST(RetCheckTest, PlainConditionNamesItsSourceText) {
  EXPECT_OK(CheckNotInitialized(false));
  EXPECT_THAT(CheckNotInitialized(true),
              StatusIs(absl::StatusCode::kInternal,
                       Failure(kNotInitializedLine,
                               "!initialized_ Initialize() called "
                               "twice.")));
}

TEST(RetCheckTest, ComparisonFormsNameBothOperands) {
  struct Case {
    const char* name;
    std::function<absl::Status(int, int)> check;
    const char* condition;
    bool passes_equal;  // result for (1, 1)
    bool passes_less;   // result for (1, 2)
  };
  // The macros turn their operands into text unevaluated, so parameter names and forms such as `b
  // + 0` must match the table below character for character. The return type is spelled out
  // because the macro returns a StatusBuilder and the last line an absl::Status, from which no
  // common type could be deduced.
  auto eq = [](int state_, int kDone) -> absl::Status {
    RET_CHECK_EQ(state_, kDone);
    return absl::OkStatus();
  };
  auto ne = [](int a, int b) -> absl::Status {
    RET_CHECK_NE(a, b + 0);
    return absl::OkStatus();
  };
  auto le = [](int a, int base_index) -> absl::Status {
    RET_CHECK_LE(a, base_index);
    return absl::OkStatus();
  };
  auto lt = [](int a, int b) -> absl::Status {
    RET_CHECK_LT(a, b);
    return absl::OkStatus();
  };
  auto ge = [](int a, int b) -> absl::Status {
    RET_CHECK_GE(a, b);
    return absl::OkStatus();
  };
  auto gt = [](int a, int b) -> absl::Status {
    RET_CHECK_GT(a * 1, b);
    return absl::OkStatus();
  };
  // EQ and GE share both results, as do NE and LT; the condition text of the failing pair tells
  // them apart.
  const Case kCases[] = {
      {"EQ", eq, "(state_)==(kDone)", true, false},
      {"NE", ne, "(a)!=(b + 0)", false, true},
      {"LE", le, "(a)<=(base_index)", true, true},
      {"LT", lt, "(a)<(b)", false, true},
      {"GE", ge, "(a)>=(b)", true, false},
      {"GT", gt, "(a * 1)>(b)", false, false},
  };
  const std::string prefix =
      absl::StrCat("; RET_CHECK failure (", __FILE__, ":");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the text before and after the line number is compared, so the lambdas can move without
    // changing the expectations.
    const auto failure = StatusIs(
        absl::StatusCode::kInternal,
        AllOf(StartsWith(prefix), EndsWith(absl::StrCat(") ", c.condition))));
    if (c.passes_equal) {
      EXPECT_OK(c.check(1, 1));
    } else {
      EXPECT_THAT(c.check(1, 1), failure);
    }
    if (c.passes_less) {
      EXPECT_OK(c.check(1, 2));
    } else {
      EXPECT_THAT(c.check(1, 2), failure);
    }
  }
}

TEST(RetCheckTest, ComparisonOperandsAreEvaluatedOnce) {
  int calls = 0;
  auto next = [&calls] { return ++calls; };
  auto check = [&]() -> absl::Status {
    // 1 < 0 is false, so the failure path runs too; it uses the operand's source text and does not
    // call next() again.
    RET_CHECK_LT(next(), 0);
    return absl::OkStatus();
  };
  EXPECT_FALSE(check().ok());
  EXPECT_EQ(calls, 1);
}

constexpr int kStatusOkLine = __LINE__ + 2;
absl::StatusOr<int> CheckStatusOk(const absl::Status& status) {
  // No leading blank is needed here, unlike after RET_CHECK, because the failure text for a status
  // already ends in one.
  RET_CHECK_OK(status) << "context";
  return 5;
}

TEST(RetCheckTest, StatusFormReportsTheReturnedStatus) {
  EXPECT_THAT(CheckStatusOk(absl::OkStatus()), IsOk());
  // The Aborted code survives only inside the text; the returned status itself is Internal.
  EXPECT_THAT(CheckStatusOk(absl::AbortedError("stopped")),
              StatusIs(absl::StatusCode::kInternal,
                       Failure(kStatusOkLine,
                               "status returned ABORTED: stopped "
                               "context")));
}

constexpr int kInStatusOrLine = __LINE__ + 2;
absl::StatusOr<std::string> CheckInStatusOr(bool ok) {
  // The builder must convert to a StatusOr here. Nothing is streamed, so the message ends with the
  // condition `ok`.
  RET_CHECK(ok);
  return std::string("fine");
}

TEST(RetCheckTest, WorksInFunctionsReturningStatusOr) {
  EXPECT_THAT(CheckInStatusOr(true), IsOk());
  EXPECT_THAT(CheckInStatusOr(false), StatusIs(absl::StatusCode::kInternal,
                                               Failure(kInStatusOrLine, "ok")));
}

}  // namespace
}  // namespace quorvanta
