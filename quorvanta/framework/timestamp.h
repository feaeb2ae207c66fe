#ifndef QUORVANTA_FRAMEWORK_TIMESTAMP_H_
#define QUORVANTA_FRAMEWORK_TIMESTAMP_H_

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/optimization.h"
#include "quorvanta/framework/deps/safe_int.h"

namespace quorvanta {

namespace internal {
struct TimestampBaseTypeTag {};
}  // namespace internal

// The checked signed 64-bit count under Timestamp and TimestampDiff: an
// overflowing addition, subtraction or negation ends the process.
using TimestampBaseType = intops::StrongInt<
    internal::TimestampBaseTypeTag, int64_t,
    intops::SafeIntStrongIntValidator<intops::LogFatalOnError>>;

class Timestamp;

// The signed difference of two timestamps, in timestamp units. Arithmetic
// between differences is checked and never saturates: overflow is fatal.
// A plain value of one 64-bit word.
class TimestampDiff {
 public:
  constexpr TimestampDiff() : diff_(0) {}
  explicit constexpr TimestampDiff(int64_t diff) : diff_(diff) {}
  explicit constexpr TimestampDiff(TimestampBaseType diff) : diff_(diff) {}

  // A difference whose raw value is the minimum of 64 bits, the same as the
  // raw value of Timestamp::Unset(); it means "no offset declared".
  static constexpr TimestampDiff Unset() {
    return TimestampDiff(std::numeric_limits<int64_t>::min());
  }

  constexpr int64_t Value() const { return diff_.value(); }

  TimestampDiff operator+(TimestampDiff other) const {
    return TimestampDiff(diff_ + other.diff_);
  }
  TimestampDiff operator-(TimestampDiff other) const {
    return TimestampDiff(diff_ - other.diff_);
  }
  // Negating Unset() (the minimum of 64 bits) is fatal.
  TimestampDiff operator-() const { return TimestampDiff(-diff_); }
  // Saturating; the same as `timestamp + *this`.
  Timestamp operator+(Timestamp timestamp) const;

  constexpr bool operator==(TimestampDiff other) const {
    return diff_ == other.diff_;
  }
  constexpr bool operator!=(TimestampDiff other) const {
    return diff_ != other.diff_;
  }
  constexpr bool operator<(TimestampDiff other) const {
    return diff_ < other.diff_;
  }
  constexpr bool operator<=(TimestampDiff other) const {
    return diff_ <= other.diff_;
  }
  constexpr bool operator>(TimestampDiff other) const {
    return diff_ > other.diff_;
  }
  constexpr bool operator>=(TimestampDiff other) const {
    return diff_ >= other.diff_;
  }

  // The decimal digits of the raw value, for example "-2".
  std::string DebugString() const;

 private:
  friend class Timestamp;
  TimestampBaseType diff_;
};

// The time of a packet or the bound of a stream: a signed 64-bit count
// (microseconds by convention) whose eight extreme values are reserved:
//
//   Unset() < Unstarted() < PreStream() < Min() <= ordinary values <= Max()
//     < PostStream() < OneOverPostStream() < Done()
//
// Min() and Max() are both special values and range values. Arithmetic is
// defined only on range values and saturates to [Min(), Max()]. A plain value
// of one 64-bit word; compared by raw value.
class Timestamp {
 public:
  // Unset().
  constexpr Timestamp() : timestamp_(std::numeric_limits<int64_t>::min()) {}
  // REQUIRES: `timestamp` is strictly between Min() and Max(); a special
  // value is fatal. Use the static factories for special values.
  explicit Timestamp(int64_t timestamp) : timestamp_(timestamp) {
    if (IsSpecialValue()) DieOnSpecialValue(timestamp);
  }
  explicit Timestamp(TimestampBaseType timestamp) : timestamp_(timestamp) {
    if (IsSpecialValue()) DieOnSpecialValue(timestamp.value());
  }

  // Any raw value, special or not, without a check.
  static constexpr Timestamp CreateNoErrorChecking(int64_t value) {
    return Timestamp(value, NoCheck());
  }

  static constexpr Timestamp Unset() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::min());
  }
  static constexpr Timestamp Unstarted() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::min() + 1);
  }
  static constexpr Timestamp PreStream() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::min() + 2);
  }
  static constexpr Timestamp Min() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::min() + 3);
  }
  static constexpr Timestamp Max() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::max() - 3);
  }
  static constexpr Timestamp PostStream() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::max() - 2);
  }
  static constexpr Timestamp OneOverPostStream() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::max() - 1);
  }
  static constexpr Timestamp Done() {
    return CreateNoErrorChecking(std::numeric_limits<int64_t>::max());
  }

  constexpr int64_t Value() const { return timestamp_.value(); }

  // Value() <= Min().Value() or Value() >= Max().Value().
  constexpr bool IsSpecialValue() const {
    return *this <= Min() || *this >= Max();
  }
  // Min() <= *this <= Max().
  constexpr bool IsRangeValue() const {
    return Min() <= *this && *this <= Max();
  }
  // PreStream() <= *this <= PostStream().
  constexpr bool IsAllowedInStream() const {
    // One unsigned compare of the offset from PreStream().
    return static_cast<uint64_t>(Value()) -
               static_cast<uint64_t>(PreStream().Value()) <=
           static_cast<uint64_t>(PostStream().Value()) -
               static_cast<uint64_t>(PreStream().Value());
  }

  constexpr bool operator==(Timestamp other) const {
    return timestamp_ == other.timestamp_;
  }
  constexpr bool operator!=(Timestamp other) const {
    return timestamp_ != other.timestamp_;
  }
  constexpr bool operator<(Timestamp other) const {
    return timestamp_ < other.timestamp_;
  }
  constexpr bool operator<=(Timestamp other) const {
    return timestamp_ <= other.timestamp_;
  }
  constexpr bool operator>(Timestamp other) const {
    return timestamp_ > other.timestamp_;
  }
  constexpr bool operator>=(Timestamp other) const {
    return timestamp_ >= other.timestamp_;
  }

  // Saturating arithmetic: the result is clamped to [Min(), Max()].
  // REQUIRES: IsRangeValue(); otherwise fatal.
  Timestamp operator+(TimestampDiff offset) const {
    if (!IsRangeValue()) DieOnArithmetic(Value());
    // The bounds cannot overflow: Max() - offset is computed only for a
    // non-negative offset and Min() - offset only for a non-positive one.
    const int64_t value = Value();
    const int64_t delta = offset.Value();
    if (delta >= 0 && value >= Max().Value() - delta) return Max();
    if (delta <= 0 && value <= Min().Value() - delta) return Min();
    // Strictly between Min() and Max() now, so neither overflow nor a special
    // value is possible.
    return CreateNoErrorChecking(value + delta);
  }
  Timestamp operator-(TimestampDiff offset) const { return *this + -offset; }
  Timestamp& operator+=(TimestampDiff offset) { return *this = *this + offset; }
  Timestamp& operator-=(TimestampDiff offset) { return *this = *this - offset; }
  Timestamp& operator++() { return *this += TimestampDiff(1); }
  Timestamp& operator--() { return *this -= TimestampDiff(1); }
  Timestamp operator++(int) {
    Timestamp old = *this;
    ++*this;
    return old;
  }
  Timestamp operator--(int) {
    Timestamp old = *this;
    --*this;
    return old;
  }

  // The checked difference. REQUIRES: both are range values; otherwise fatal,
  // as is a difference that does not fit in 64 bits.
  TimestampDiff operator-(Timestamp other) const {
    if (!IsRangeValue() || !other.IsRangeValue()) {
      DieOnDifference(Value(), other.Value());
    }
    return TimestampDiff(timestamp_ - other.timestamp_);
  }

  // The smallest timestamp a packet may carry after a packet at *this:
  // OneOverPostStream() after PreStream(), Max() or later; Min() before Min();
  // otherwise *this + 1.
  Timestamp NextAllowedInStream() const {
    // The usual case first, as one unsigned compare: Min() <= *this < Max().
    if (ABSL_PREDICT_TRUE(static_cast<uint64_t>(Value()) -
                              static_cast<uint64_t>(Min().Value()) <
                          static_cast<uint64_t>(Max().Value()) -
                              static_cast<uint64_t>(Min().Value()))) {
      return CreateNoErrorChecking(Value() + 1);
    }
    if (*this >= Max() || *this == PreStream()) return OneOverPostStream();
    if (*this < Min()) return Min();
    // Min() <= *this < Max(), so the successor is a range value.
    return CreateNoErrorChecking(Value() + 1);
  }
  // The largest timestamp that may precede *this in a stream: Unstarted() for
  // Min() or earlier and for PostStream(); Max() after PostStream(); otherwise
  // *this - 1.
  Timestamp PreviousAllowedInStream() const {
    if (*this <= Min() || *this == PostStream()) return Unstarted();
    if (*this > Max()) return Max();
    // Min() < *this <= Max(), so the predecessor is a range value.
    return CreateNoErrorChecking(Value() - 1);
  }

  // "Timestamp::PostStream()" and so on for the special values, otherwise the
  // decimal digits of the raw value ("-5", "1000").
  std::string DebugString() const;

  template <typename H>
  friend H AbslHashValue(H h, Timestamp timestamp) {
    return H::combine(std::move(h), timestamp.Value());
  }

 private:
  struct NoCheck {};
  // The fatal failures of the checked constructors and of the arithmetic,
  // kept out of line.
  [[noreturn]] static void DieOnSpecialValue(int64_t value);
  [[noreturn]] static void DieOnArithmetic(int64_t value);
  [[noreturn]] static void DieOnDifference(int64_t value, int64_t other);
  constexpr Timestamp(int64_t value, NoCheck) : timestamp_(value) {}

  TimestampBaseType timestamp_;
};

static_assert(sizeof(Timestamp) == sizeof(int64_t),
              "Timestamp must be one 64-bit word");
static_assert(sizeof(TimestampDiff) == sizeof(int64_t),
              "TimestampDiff must be one 64-bit word");
static_assert(std::is_trivially_copyable_v<Timestamp> &&
                  std::is_trivially_destructible_v<Timestamp>,
              "Timestamp is passed by value everywhere");

inline Timestamp TimestampDiff::operator+(Timestamp timestamp) const {
  return timestamp + *this;
}

std::ostream& operator<<(std::ostream& os, Timestamp timestamp);
std::ostream& operator<<(std::ostream& os, TimestampDiff diff);

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TIMESTAMP_H_
