/*
 * Lets gMock assertions take a Status or a StatusOr alike: the GetStatus() overloads reduce either
 * to its Status, which StatusIs() and IsOk() then test and print. StatusIs() returns an untyped
 * holder that becomes a real matcher once the assertion supplies the argument type. The assertion
 * macros build on IsOk().
 */
#ifndef QUORVANTA_TESTING_STATUS_MATCHERS_H_
#define QUORVANTA_TESTING_STATUS_MATCHERS_H_

#include <ostream>
#include <string>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Test-only matchers for absl::Status and absl::StatusOr<T>:
//   EXPECT_OK(expr); ASSERT_OK(expr);
//   EXPECT_THAT(expr, StatusIs(absl::StatusCode::kNotFound, HasSubstr("x")));
//   EXPECT_THAT(status_or, IsOkAndHolds(42));
//   ASSERT_OK_AND_ASSIGN(auto value, expr);
namespace quorvanta {
namespace testing_internal {

inline const absl::Status& GetStatus(const absl::Status& status) {
  return status;
}
// The reference points into `status_or` and lasts only as long as that object.
template <typename T>
const absl::Status& GetStatus(const absl::StatusOr<T>& status_or) {
  return status_or.status();
}

template <typename CodeMatcher, typename MessageMatcher>
class StatusIsMatcher {
 public:
  StatusIsMatcher(CodeMatcher code, MessageMatcher message)
      : code_(std::move(code)), message_(std::move(message)) {}

  // Implicit, so that gMock picks StatusType from the value under test. The holder's matchers are
  // copied, which lets one holder convert repeatedly; the returned Matcher owns the Impl.
  template <typename StatusType>
  operator ::testing::Matcher<const StatusType&>() const {  // NOLINT
    return ::testing::MakeMatcher(new Impl<StatusType>(code_, message_));
  }

 private:
  template <typename StatusType>
  class Impl : public ::testing::MatcherInterface<const StatusType&> {
   public:
    // SafeMatcherCast also accepts plain values: kNotFound becomes an equality matcher.
    Impl(const CodeMatcher& code, const MessageMatcher& message)
        : code_(::testing::SafeMatcherCast<absl::StatusCode>(code)),
          message_(::testing::SafeMatcherCast<const std::string&>(message)) {}

    bool MatchAndExplain(
        const StatusType& value,
        ::testing::MatchResultListener* listener) const override {
      const absl::Status& status = GetStatus(value);
      *listener << "whose status is " << status;
      // The message matcher runs only if the code matched; it takes a std::string, hence the copy
      // of the string_view.
      return code_.Matches(status.code()) &&
             message_.Matches(std::string(status.message()));
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "has a status code that ";
      code_.DescribeTo(os);
      *os << " and a message that ";
      message_.DescribeTo(os);
    }

   private:
    ::testing::Matcher<absl::StatusCode> code_;
    ::testing::Matcher<const std::string&> message_;
  };

  CodeMatcher code_;
  MessageMatcher message_;
};

}  // namespace testing_internal

// Matches a Status or StatusOr whose code matches `code` and whose message
// matches `message` (any message when omitted).
template <typename CodeMatcher, typename MessageMatcher>
testing_internal::StatusIsMatcher<CodeMatcher, MessageMatcher> StatusIs(
    CodeMatcher code, MessageMatcher message) {
  return {std::move(code), std::move(message)};
}
template <typename CodeMatcher>
auto StatusIs(CodeMatcher code) {
  return StatusIs(std::move(code), ::testing::_);
}

// Matches an OK Status or StatusOr.
MATCHER(IsOk, "is OK") {
  const absl::Status& status = testing_internal::GetStatus(arg);
  *result_listener << "whose status is " << status;
  return status.ok();
}

// Matches an OK StatusOr whose value matches `value` (a matcher or a value to
// compare with).
MATCHER_P(IsOkAndHolds, value, "is OK and holds a matching value") {
  // Must come first: a StatusOr that is not OK has no value to dereference below.
  if (!arg.ok()) {
    *result_listener << "whose status is " << arg.status();
    return false;
  }
  return ::testing::ExplainMatchResult(value, *arg, result_listener);
}

}  // namespace quorvanta

#define EXPECT_OK(expr) EXPECT_THAT((expr), ::quorvanta::IsOk())
#define ASSERT_OK(expr) ASSERT_THAT((expr), ::quorvanta::IsOk())

#define QUORVANTA_TESTING_CONCAT_INNER(a, b) a##b
#define QUORVANTA_TESTING_CONCAT(a, b) QUORVANTA_TESTING_CONCAT_INNER(a, b)
// Expands to several statements, so it cannot be the body of an unbraced `if`. A failure returns
// from the enclosing function, which must return void. The value is moved out, so move-only types
// work.
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                         \
  auto QUORVANTA_TESTING_CONCAT(status_or_, __LINE__) = (expr); \
  ASSERT_OK(QUORVANTA_TESTING_CONCAT(status_or_, __LINE__));    \
  lhs = std::move(QUORVANTA_TESTING_CONCAT(status_or_, __LINE__)).value()

#endif  // QUORVANTA_TESTING_STATUS_MATCHERS_H_
