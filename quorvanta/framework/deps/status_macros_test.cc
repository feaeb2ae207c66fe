/*
 * Checks the early-return macros by calling small functions that use them and comparing the
 * status, value or builder that comes back. The first half drives QUORVANTA_RETURN_IF_ERROR with
 * plain statuses and with builders; the second drives QUORVANTA_ASSIGN_OR_RETURN in its two- and
 * three-argument forms. Expected messages show which join style was applied, so a change to the
 * StatusBuilder text rules breaks them too. Two tests compare line numbers taken with __LINE__, so
 * the lines between such a constant and the code it points at must stay as they are.
 */
#include "quorvanta/framework/deps/status_macros.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

absl::Status Step(absl::Status result, int* calls) {
  // Counts evaluations, so a macro that evaluated its argument twice would give 4 for two passing
  // steps instead of 2.
  ++*calls;
  return result;
}

absl::Status RunSteps(absl::Status first, absl::Status second, int* calls) {
  QUORVANTA_RETURN_IF_ERROR(Step(first, calls));
  QUORVANTA_RETURN_IF_ERROR(Step(second, calls));
  return absl::OkStatus();
}

TEST(ReturnIfErrorTest, ReturnsTheFirstErrorAndStopsThere) {
  int calls = 0;
  EXPECT_OK(RunSteps(absl::OkStatus(), absl::OkStatus(), &calls));
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_THAT(RunSteps(absl::NotFoundError("a"), absl::OkStatus(), &calls),
              StatusIs(absl::StatusCode::kNotFound, "a"));
  // The NotFound error returns from the first macro, so the second Step() never runs.
  EXPECT_EQ(calls, 1);
}

absl::Status WithContext(absl::Status status, bool prepend) {
  if (prepend) {
    // The macro ends in an unfinished return of a StatusBuilder, so the calls written after it act
    // on that builder before it converts to absl::Status.
    QUORVANTA_RETURN_IF_ERROR(status).SetPrepend() << "node \"n\": ";
  } else {
    QUORVANTA_RETURN_IF_ERROR(status) << "while reading " << 3;
  }
  return absl::OkStatus();
}

TEST(ReturnIfErrorTest, StreamedContextJoinsTheMessage) {
  EXPECT_THAT(
      WithContext(absl::InvalidArgumentError("bad"), false),
      StatusIs(absl::StatusCode::kInvalidArgument, "bad; while reading 3"));
  EXPECT_THAT(WithContext(absl::InvalidArgumentError("bad"), true),
              StatusIs(absl::StatusCode::kInvalidArgument, "node \"n\": bad"));
  EXPECT_OK(WithContext(absl::OkStatus(), true));
}

absl::StatusOr<int> FromBuilder(bool fail) {
  QUORVANTA_RETURN_IF_ERROR(StatusBuilder(
      fail ? absl::AbortedError("x") : absl::OkStatus(), QUORVANTA_LOC));
  return 1;
}

TEST(ReturnIfErrorTest, AcceptsBuildersInStatusOrFunctions) {
  EXPECT_THAT(FromBuilder(false), IsOk());
  EXPECT_THAT(FromBuilder(true), StatusIs(absl::StatusCode::kAborted, "x"));
}

// A function that returns the builder itself shows where the error was
// returned from.
constexpr int kReturnLine = __LINE__ + 2;
StatusBuilder ReturnStatusHere(absl::Status status) {
  QUORVANTA_RETURN_IF_ERROR(status);
  return StatusBuilder(absl::OkStatus(), QUORVANTA_LOC);
}

// A copy made in place is a temporary and passes through with its own location. The named builder
// is first converted to a status, which joins its text, so the error gets the macro's location
// instead.
StatusBuilder ReturnBuilder(const StatusBuilder& builder, bool as_temporary) {
  if (as_temporary) {
    QUORVANTA_RETURN_IF_ERROR(StatusBuilder(builder));
  } else {
    QUORVANTA_RETURN_IF_ERROR(builder);
  }
  return StatusBuilder(absl::OkStatus(), QUORVANTA_LOC);
}

TEST(ReturnIfErrorTest, AStatusErrorCarriesTheLocationOfTheMacro) {
  StatusBuilder error = ReturnStatusHere(absl::UnknownError("u"));
  EXPECT_EQ(error.line(), kReturnLine);
  EXPECT_STREQ(error.file(), __FILE__);
  EXPECT_THAT(absl::Status(error), StatusIs(absl::StatusCode::kUnknown, "u"));
  EXPECT_TRUE(ReturnStatusHere(absl::OkStatus()).ok());
}

TEST(ReturnIfErrorTest, ABuilderErrorKeepsItsTextAndATemporaryItsLocation) {
  const int line = __LINE__ + 1;
  StatusBuilder builder = InternalErrorBuilder(QUORVANTA_LOC) << "lost";
  StatusBuilder temporary = ReturnBuilder(builder, true);
  EXPECT_EQ(temporary.line(), line);
  EXPECT_THAT(absl::Status(temporary),
              StatusIs(absl::StatusCode::kInternal, "; lost"));
  EXPECT_THAT(absl::Status(ReturnBuilder(builder, false)),
              StatusIs(absl::StatusCode::kInternal, "; lost"));
  StatusBuilder ok(absl::OkStatus(), QUORVANTA_LOC);
  EXPECT_TRUE(ReturnBuilder(ok, true).ok());
  EXPECT_TRUE(ReturnBuilder(ok, false).ok());
}

// An else after the macro binds to the caller's if, not to the macro's own.
absl::Status DanglingElse(bool condition, absl::Status status) {
  // The missing braces are what is tested: with them the else could bind only one way.
  if (condition)
    QUORVANTA_RETURN_IF_ERROR(status);
  else
    return absl::CancelledError("else branch");
  return absl::OkStatus();
}

TEST(ReturnIfErrorTest, ElseAfterTheMacroBindsToTheCallersIf) {
  EXPECT_OK(DanglingElse(true, absl::OkStatus()));
  EXPECT_THAT(DanglingElse(false, absl::OkStatus()),
              StatusIs(absl::StatusCode::kCancelled));
  EXPECT_THAT(DanglingElse(true, absl::DataLossError("d")),
              StatusIs(absl::StatusCode::kDataLoss));
}

// The move-only value type makes the macro move out of the StatusOr; a copy would not compile.
absl::StatusOr<std::unique_ptr<int>> MakeValue(bool ok, int value) {
  if (!ok) return absl::NotFoundError("no value");
  return std::make_unique<int>(value);
}

absl::StatusOr<int> Sum(bool first_ok, bool second_ok) {
  QUORVANTA_ASSIGN_OR_RETURN(std::unique_ptr<int> a, MakeValue(first_ok, 1));
  int b = 0;
  std::unique_ptr<int> b_ptr;
  // Assigns to an existing variable and adds context to the error: "no value" becomes "no value;
  // second value".
  QUORVANTA_ASSIGN_OR_RETURN(b_ptr, MakeValue(second_ok, 2),
                             _ << "second value");
  b = *b_ptr;
  return *a + b;
}

absl::Status SumPrepended(bool ok) {
  QUORVANTA_ASSIGN_OR_RETURN(auto value, MakeValue(ok, 1),
                             _.SetPrepend() << "in Sum: ");
  return *value == 1 ? absl::OkStatus() : absl::InternalError("wrong value");
}

TEST(AssignOrReturnTest, AssignsTheValueOrReturnsTheError) {
  EXPECT_THAT(Sum(true, true), IsOk());
  EXPECT_EQ(*Sum(true, true), 3);
  EXPECT_THAT(Sum(false, true),
              StatusIs(absl::StatusCode::kNotFound, "no value"));
  EXPECT_THAT(Sum(true, false),
              StatusIs(absl::StatusCode::kNotFound, "no value; second value"));
  EXPECT_OK(SumPrepended(true));
  EXPECT_THAT(SumPrepended(false),
              StatusIs(absl::StatusCode::kNotFound, "in Sum: no value"));
}

TEST(AssignOrReturnTest, SeveralUsesOnOneLineDoNotClash) {
  // __COUNTER__ gives each expansion its own temporary, so x and y can share a line; names built
  // from __LINE__ would collide here.
  auto twice = []() -> absl::StatusOr<int> {
    // clang-format off
    QUORVANTA_ASSIGN_OR_RETURN(auto x, MakeValue(true, 4)); QUORVANTA_ASSIGN_OR_RETURN(auto y, MakeValue(true, 5));
    // clang-format on
    return *x + *y;
  };
  EXPECT_EQ(*twice(), 9);
}

}  // namespace
}  // namespace quorvanta
