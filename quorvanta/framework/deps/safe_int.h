#ifndef QUORVANTA_FRAMEWORK_DEPS_SAFE_INT_H_
#define QUORVANTA_FRAMEWORK_DEPS_SAFE_INT_H_

#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

#include "glog/logging.h"

namespace quorvanta {
namespace intops {

// Error policy for SafeIntStrongIntValidator: ends the process with a fatal
// log line. An arithmetic failure reads "<message>: (<lhs> <op> <rhs>)", for
// example "SafeInt: overflow: (9223372036854775807 + 1)".
struct LogFatalOnError {
  template <typename T>
  static void Error(const char* message, T lhs, T rhs, const char* op) {
    // Unary plus promotes 8-bit integers so that they print as numbers.
    LOG(FATAL) << message << ": (" << +lhs << " " << op << " " << +rhs << ")";
  }
  template <typename T>
  static void Error(const char* message, T value) {
    LOG(FATAL) << message << ": (" << +value << ")";
  }
};

// Validator for StrongInt over a signed integer type: every arithmetic step
// is checked before it is performed, and a step that would leave the range of
// the native type is reported to `ErrorPolicy` instead of wrapping.
// Construction from a value of a narrower or equal-width signed type never
// fails; wider or unsigned source types are range-checked.
template <typename ErrorPolicy>
struct SafeIntStrongIntValidator {
  // The checks below rely on two's complement bounds and on integer division
  // truncating toward zero.
  static_assert(std::numeric_limits<int64_t>::min() ==
                        -std::numeric_limits<int64_t>::max() - 1 &&
                    std::numeric_limits<int32_t>::min() ==
                        -std::numeric_limits<int32_t>::max() - 1,
                "unexpected integral bounds");
  static_assert(-3 / 2 == -1 && 3 / -2 == -1,
                "division does not truncate towards 0");

  template <typename T, typename U>
  static constexpr void ValidateInit(U value) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>,
                  "SafeIntStrongIntValidator supports signed integers only");
    static_assert(std::is_integral_v<U>, "source must be an integer");
    if constexpr (std::is_signed_v<U>) {
      if constexpr (sizeof(U) > sizeof(T)) {
        if (value < static_cast<U>(std::numeric_limits<T>::min()) ||
            value > static_cast<U>(std::numeric_limits<T>::max())) {
          ErrorPolicy::Error("SafeInt: init from out of bounds value", value);
        }
      }
    } else {
      if (static_cast<uintmax_t>(value) >
          static_cast<uintmax_t>(std::numeric_limits<T>::max())) {
        ErrorPolicy::Error("SafeInt: init from out of bounds value", value);
      }
    }
  }

  template <typename T>
  static void ValidateNegate(T value) {
    if (value == std::numeric_limits<T>::min()) {
      ErrorPolicy::Error("SafeInt: overflow", value, T(-1), "*");
    }
  }

  template <typename T>
  static void ValidateAdd(T lhs, T rhs) {
    if (rhs > 0 && lhs > std::numeric_limits<T>::max() - rhs) {
      ErrorPolicy::Error("SafeInt: overflow", lhs, rhs, "+");
    } else if (rhs < 0 && lhs < std::numeric_limits<T>::min() - rhs) {
      ErrorPolicy::Error("SafeInt: underflow", lhs, rhs, "+");
    }
  }

  template <typename T>
  static void ValidateSubtract(T lhs, T rhs) {
    if (rhs > 0 && lhs < std::numeric_limits<T>::min() + rhs) {
      ErrorPolicy::Error("SafeInt: underflow", lhs, rhs, "-");
    } else if (rhs < 0 && lhs > std::numeric_limits<T>::max() + rhs) {
      ErrorPolicy::Error("SafeInt: overflow", lhs, rhs, "-");
    }
  }
};

// An integer of type `NativeType` that does not mix with other integers or
// with StrongInts of another `TagType`. Arithmetic is checked by
// `ValidatorType` before each step. A plain value; no shared state.
template <typename TagType, typename NativeType, typename ValidatorType>
class StrongInt {
 public:
  using ValueType = NativeType;

  constexpr StrongInt() : value_(0) {}
  template <typename U, std::enable_if_t<std::is_integral_v<U>, int> = 0>
  explicit constexpr StrongInt(U init_value)
      : value_(static_cast<NativeType>(init_value)) {
    ValidatorType::template ValidateInit<NativeType>(init_value);
  }

  constexpr NativeType value() const { return value_; }

  StrongInt operator-() const {
    ValidatorType::ValidateNegate(value_);
    return StrongInt(-value_);
  }
  StrongInt& operator+=(StrongInt other) {
    ValidatorType::ValidateAdd(value_, other.value_);
    value_ += other.value_;
    return *this;
  }
  StrongInt& operator-=(StrongInt other) {
    ValidatorType::ValidateSubtract(value_, other.value_);
    value_ -= other.value_;
    return *this;
  }
  friend StrongInt operator+(StrongInt lhs, StrongInt rhs) {
    return lhs += rhs;
  }
  friend StrongInt operator-(StrongInt lhs, StrongInt rhs) {
    return lhs -= rhs;
  }

  friend constexpr bool operator==(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ == rhs.value_;
  }
  friend constexpr bool operator!=(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ != rhs.value_;
  }
  friend constexpr bool operator<(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ < rhs.value_;
  }
  friend constexpr bool operator<=(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ <= rhs.value_;
  }
  friend constexpr bool operator>(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ > rhs.value_;
  }
  friend constexpr bool operator>=(StrongInt lhs, StrongInt rhs) {
    return lhs.value_ >= rhs.value_;
  }

  friend std::ostream& operator<<(std::ostream& os, StrongInt x) {
    return os << +x.value_;
  }

 private:
  NativeType value_;
};

}  // namespace intops
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_DEPS_SAFE_INT_H_
