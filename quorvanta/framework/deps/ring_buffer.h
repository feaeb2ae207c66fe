#ifndef QUORVANTA_FRAMEWORK_DEPS_RING_BUFFER_H_
#define QUORVANTA_FRAMEWORK_DEPS_RING_BUFFER_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "absl/base/attributes.h"
#include "glog/logging.h"

namespace quorvanta {
// A double-ended first-in-first-out queue in one power-of-two array that
// wraps around. It grows by doubling when full and never shrinks, so a queue
// that holds a steady number of elements stops allocating once it reached
// that size (unlike a block-linked deque, which frees and re-allocates blocks
// as elements pass through).
//
// Owns its elements. Not thread-safe.
template <typename T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  RingBuffer(RingBuffer&& other) noexcept { swap(other); }
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    RingBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~RingBuffer() {
    clear();
    ::operator delete(slots_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The number of elements held without allocating.
  size_t capacity() const { return capacity_; }

  // REQUIRES: not empty (and `i` < size() for operator[]).
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return slots_[(head_ + size_ - 1) & mask_]; }
  const T& back() const { return slots_[(head_ + size_ - 1) & mask_]; }
  T& operator[](size_t i) { return slots_[(head_ + i) & mask_]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & mask_]; }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) Grow();
    T* slot = &slots_[(head_ + size_) & mask_];
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  // REQUIRES: not empty.
  void pop_front() {
    DCHECK(size_ > 0);
    slots_[head_].~T();
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  // Destroys every element; the capacity stays.
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }
  void swap(RingBuffer& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr size_t kInitialCapacity = 4;

  // Doubles the capacity, moving the elements to the front of a new array.
  // Out of line: it runs only until the queue reached its steady size, and
  // inline it would crowd the registers of every caller's common path.
  ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_COLD void Grow() {
    const size_t capacity = capacity_ == 0 ? kInitialCapacity : 2 * capacity_;
    T* slots = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      T& old = (*this)[i];
      new (&slots[i]) T(std::move(old));
      old.~T();
    }
    ::operator delete(slots_);
    slots_ = slots;
    capacity_ = capacity;
    mask_ = capacity - 1;
    head_ = 0;
  }

  T* slots_ = nullptr;
  // A power of two, or 0 before the first element.
  size_t capacity_ = 0;
  // capacity_ - 1 once allocated: the index of a slot is masked with it.
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_RING_BUFFER_H_
