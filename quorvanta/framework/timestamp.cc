#include "quorvanta/framework/timestamp.h"

#include <cstdlib>
#include <string>

#include "absl/base/attributes.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace quorvanta {

ABSL_ATTRIBUTE_COLD void Timestamp::DieOnSpecialValue(int64_t value) {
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
  return "Timestamp::Done()";
}

Timestamp Timestamp::operator+(TimestampDiff offset) const {
  CHECK(IsRangeValue()) << "Timestamp is: " << DebugString();
  // The bounds cannot overflow: Max() - offset is computed only for a
  // non-negative offset and Min() - offset only for a non-positive one.
  const int64_t value = Value();
  const int64_t delta = offset.Value();
  if (delta >= 0 && value >= Max().Value() - delta) return Max();
  if (delta <= 0 && value <= Min().Value() - delta) return Min();
  return Timestamp(timestamp_ + offset.diff_);
}

TimestampDiff Timestamp::operator-(Timestamp other) const {
  CHECK(IsRangeValue() && other.IsRangeValue())
      << "This timestamp is " << DebugString() << " and other was "
      << other.DebugString();
  return TimestampDiff(timestamp_ - other.timestamp_);
}

std::string TimestampDiff::DebugString() const { return absl::StrCat(Value()); }

std::ostream& operator<<(std::ostream& os, Timestamp timestamp) {
  return os << timestamp.DebugString();
}

std::ostream& operator<<(std::ostream& os, TimestampDiff diff) {
  return os << diff.DebugString();
}

}  // namespace quorvanta
