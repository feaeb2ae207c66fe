/*
 * Renders timestamps and their differences as text, and ends the process when a checked Timestamp
 * operation gets a value it does not accept. The inline checks in the header pass raw 64-bit
 * values to the fatal functions here, which turn them back into timestamps for the message. Both
 * stream operators go through DebugString(), so a streamed value and its debug string read the
 * same.
 */
#include "quorvanta/framework/timestamp.h"

#include <cstdlib>
#include <string>

#include "absl/base/attributes.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace quorvanta {

ABSL_ATTRIBUTE_COLD void Timestamp::DieOnSpecialValue(int64_t value) {
  // The unchecked factory is needed here: the checked constructor would reject the same value and
  // call this function again.
  LOG(FATAL) << "Check failed: !IsSpecialValue() "
             << "Cannot directly create a Timestamp with a special value: "
             << CreateNoErrorChecking(value);
  abort();
}

std::string Timestamp::DebugString() const {
  if (!IsSpecialValue()) return absl::StrCat(Value());
  if (*this == Unset()) return "Timestamp::Unset()";
  if (*this == Unstarted()) return "Timestamp::Unstarted()";
  if (*this == PreStream()) return "Timestamp::PreStream()";
  if (*this == Min()) return "Timestamp::Min()";
  if (*this == Max()) return "Timestamp::Max()";
  if (*this == PostStream()) return "Timestamp::PostStream()";
  if (*this == OneOverPostStream()) return "Timestamp::OneOverPostStream()";
  // Eight raw values are special, the four lowest and the four highest; seven are ruled out above,
  // which leaves the 64-bit maximum.
  return "Timestamp::Done()";
}

ABSL_ATTRIBUTE_COLD void Timestamp::DieOnArithmetic(int64_t value) {
  LOG(FATAL) << "Check failed: IsRangeValue() "
             << "Timestamp is: " << CreateNoErrorChecking(value).DebugString();
  abort();
}

ABSL_ATTRIBUTE_COLD void Timestamp::DieOnDifference(int64_t value,
                                                    int64_t other) {
  LOG(FATAL) << "Check failed: IsRangeValue() && other.IsRangeValue() "
             << "This timestamp is "
             << CreateNoErrorChecking(value).DebugString() << " and other was "
             << CreateNoErrorChecking(other).DebugString();
  abort();
}

std::string TimestampDiff::DebugString() const { return absl::StrCat(Value()); }

std::ostream& operator<<(std::ostream& os, Timestamp timestamp) {
  return os << timestamp.DebugString();
}

std::ostream& operator<<(std::ostream& os, TimestampDiff diff) {
  return os << diff.DebugString();
}

}  // namespace quorvanta
