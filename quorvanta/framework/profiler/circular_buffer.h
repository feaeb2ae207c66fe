#ifndef QUORVANTA_FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_
#define QUORVANTA_FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "glog/logging.h"

namespace quorvanta {
// A bounded ring of values that any number of threads append to without a
// lock, keeping the most recent `capacity` values readable and overwriting
// the oldest. Memory is fixed at construction: `capacity` × (1 +
// `spare_factor`) slots. The spare slots keep the oldest readable values from
// being overwritten while a reader walks the readable range.
//
// Every value has an absolute index, the number of push_back() calls before
// it. Index i lives in slot i mod slot_count_ and belongs to the 7-bit lap
// (i / slot_count_ + 1) mod 128. Each slot has a lap byte: 255 while a writer
// or a reader owns the slot for one copy, otherwise the lap of the value it
// holds (0: never written). A writer claims an index with one atomic
// increment, takes its slot by swapping the lap byte to 255, copies the value
// in and stores its lap. A writer that finds a later lap in its slot (it was
// preempted for a whole lap) drops its value, which is then the oldest one.
//
// Thread-safe: push_back() and the readers may run concurrently. A reader
// waits for a write of the index it reads that is claimed but not finished.
// T must be copy-assignable and default-constructible.
template <typename T>
class CircularBuffer {
 public:
  // An iterator over absolute indices; dereferencing copies the value.
  class iterator {
   public:
    iterator(const CircularBuffer* buffer, size_t index)
        : buffer_(buffer), index_(index) {}
    T operator*() const { return buffer_->GetAbsolute(index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator& operator+=(size_t n) {
      index_ += n;
      return *this;
    }
    bool operator<(const iterator& other) const {
      return index_ < other.index_;
    }
    bool operator==(const iterator& other) const {
      return index_ == other.index_;
    }
    bool operator!=(const iterator& other) const {
      return index_ != other.index_;
    }
    size_t index() const { return index_; }

   private:
    const CircularBuffer* buffer_;
    size_t index_;
  };

  // REQUIRES: `capacity` > 0 and `spare_factor` >= 0.
  CircularBuffer(size_t capacity, double spare_factor)
      : readable_count_(capacity),
        slot_count_(static_cast<size_t>(capacity * (1 + spare_factor))),
        slots_(slot_count_),
        slot_laps_(new std::atomic<uint8_t>[slot_count_]) {
    CHECK_GT(capacity, 0u);
    CHECK_GE(slot_count_, readable_count_);
    for (size_t i = 0; i < slot_count_; ++i) slot_laps_[i].store(0);
  }
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  // Appends `value`. Never blocks for long, never allocates. Returns true.
  bool push_back(const T& value) {
    const size_t index = next_index_.fetch_add(1);
    const uint8_t lap = GetLap(index);
    std::atomic<uint8_t>& lap_byte = slot_laps_[index % slot_count_];
    uint8_t prev = lap_byte.load(std::memory_order_relaxed);
    while (prev == kBusy || !lap_byte.compare_exchange_weak(
                                prev, kBusy, std::memory_order_acquire,
                                std::memory_order_relaxed)) {
      if (prev == kBusy) prev = lap_byte.load(std::memory_order_relaxed);
    }
    const uint8_t newest = MaxLap(prev, lap);
    if (newest == lap) slots_[index % slot_count_] = value;
    lap_byte.store(newest, std::memory_order_release);
    return true;
  }

  // A copy of the value of absolute index `index`, or of a later value of
  // the same slot when it was overwritten already.
  // REQUIRES: `index` < end().index().
  T GetAbsolute(size_t index) const {
    T value;
    GetAbsolute(index, &value);
    return value;
  }

  // Copies the value of absolute index `index` into `value`. Returns false,
  // with `value` holding a later value of the same slot, when the value was
  // overwritten already. REQUIRES: `index` < end().index().
  bool GetAbsolute(size_t index, T* value) const {
    const uint8_t lap = GetLap(index);
    std::atomic<uint8_t>& lap_byte = slot_laps_[index % slot_count_];
    // A value more than a whole lap old is overwritten for sure; laps that
    // far apart no longer compare on the 7-bit circle, so the slot is taken
    // as it is.
    const bool lapped = next_index_.load() - index > slot_count_;
    uint8_t prev = lap_byte.load(std::memory_order_relaxed);
    while (true) {
      if (prev != kBusy && (lapped || prev == MaxLap(prev, lap)) &&
          lap_byte.compare_exchange_weak(prev, kBusy, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        break;
      }
      prev = lap_byte.load(std::memory_order_relaxed);
    }
    *value = slots_[index % slot_count_];
    lap_byte.store(prev, std::memory_order_release);
    return !lapped && prev == lap;
  }

  // The readable range [begin(), end()): the most recent readable values.
  iterator begin() const {
    const size_t next = next_index_.load();
    return iterator(this, next < readable_count_ ? 0 : next - readable_count_);
  }
  iterator end() const { return iterator(this, next_index_.load()); }

  size_t readable_count() const { return readable_count_; }
  size_t slot_count() const { return slot_count_; }

 private:
  static constexpr uint8_t kBusy = 255;

  uint8_t GetLap(size_t index) const {
    return static_cast<uint8_t>((index / slot_count_ + 1) % 128);
  }
  // The later of two laps on the 7-bit circle.
  static uint8_t MaxLap(uint8_t a, uint8_t b) {
    return ((a - b) & 0x40) != 0 ? b : a;
  }

  const size_t readable_count_;
  const size_t slot_count_;
  std::vector<T> slots_;
  std::unique_ptr<std::atomic<uint8_t>[]> slot_laps_;
  std::atomic<size_t> next_index_{0};
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_
