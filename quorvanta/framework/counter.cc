/*
 * Each update is a single atomic read-modify-write, so concurrent callers need no lock; a negative
 * amount lowers the value.
 */
#include "quorvanta/framework/counter.h"

namespace quorvanta {
Counter::~Counter() = default;

void BasicCounter::Increment() {
  value_.fetch_add(1, std::memory_order_relaxed);
}

void BasicCounter::IncrementBy(int amount) {
  value_.fetch_add(amount, std::memory_order_relaxed);
}

int64_t BasicCounter::Get() { return value_.load(std::memory_order_relaxed); }
}  // namespace quorvanta
