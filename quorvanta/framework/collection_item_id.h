#ifndef QUORVANTA_FRAMEWORK_COLLECTION_ITEM_ID_H_
#define QUORVANTA_FRAMEWORK_COLLECTION_ITEM_ID_H_

#include <cstdint>
#include <ostream>
#include <utility>

namespace quorvanta {
namespace internal {
// The largest index that may be written in a "TAG:index:name" or "TAG:index"
// string.
constexpr int kMaxCollectionItemId = 10000;
}  // namespace internal

// The dense index of one item of a tag/index collection (see tool::TagMap).
// Valid ids are >= 0; the default value, GetInvalid(), is -1. Converts
// implicitly from int and supports the arithmetic needed to walk id ranges:
//
//   for (CollectionItemId id = map.BeginId(); id < map.EndId(); ++id) ...
//
// A plain value.
class CollectionItemId {
 public:
  constexpr CollectionItemId() = default;
  constexpr CollectionItemId(int value) : value_(value) {}  // NOLINT

  static constexpr CollectionItemId GetInvalid() { return CollectionItemId(); }

  constexpr bool IsValid() const { return value_ >= 0; }
  constexpr int value() const { return value_; }

  CollectionItemId& operator++() {
    ++value_;
    return *this;
  }
  CollectionItemId& operator--() {
    --value_;
    return *this;
  }
  constexpr CollectionItemId operator-() const {
    return CollectionItemId(-value_);
  }

  friend constexpr bool operator==(CollectionItemId a, CollectionItemId b) {
    return a.value_ == b.value_;
  }
  friend constexpr bool operator!=(CollectionItemId a, CollectionItemId b) {
    return a.value_ != b.value_;
  }
  friend constexpr bool operator<(CollectionItemId a, CollectionItemId b) {
    return a.value_ < b.value_;
  }
  friend constexpr bool operator<=(CollectionItemId a, CollectionItemId b) {
    return a.value_ <= b.value_;
  }
  friend constexpr bool operator>(CollectionItemId a, CollectionItemId b) {
    return a.value_ > b.value_;
  }
  friend constexpr bool operator>=(CollectionItemId a, CollectionItemId b) {
    return a.value_ >= b.value_;
  }

  friend constexpr CollectionItemId operator+(CollectionItemId id, int n) {
    return CollectionItemId(id.value_ + n);
  }
  friend constexpr CollectionItemId operator+(int n, CollectionItemId id) {
    return CollectionItemId(n + id.value_);
  }
  friend constexpr CollectionItemId operator-(CollectionItemId id, int n) {
    return CollectionItemId(id.value_ - n);
  }
  friend constexpr CollectionItemId operator-(CollectionItemId a,
                                              CollectionItemId b) {
    return CollectionItemId(a.value_ - b.value_);
  }
  friend constexpr CollectionItemId operator*(CollectionItemId id, int n) {
    return CollectionItemId(id.value_ * n);
  }
  friend constexpr CollectionItemId operator*(int n, CollectionItemId id) {
    return CollectionItemId(n * id.value_);
  }

  // Writes the number.
  friend std::ostream& operator<<(std::ostream& os, CollectionItemId id) {
    return os << id.value_;
  }

  template <typename H>
  friend H AbslHashValue(H h, CollectionItemId id) {
    return H::combine(std::move(h), id.value_);
  }

 private:
  int32_t value_ = -1;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_COLLECTION_ITEM_ID_H_
