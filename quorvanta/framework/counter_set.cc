/*
 * Implements the set's lookups and reports over the hash map, under the shared lock. Creation is
 * in the header templates, which call back here to size the map before its first insertion.
 */
#include "quorvanta/framework/counter_set.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "glog/logging.h"

namespace quorvanta {
CounterSet::~CounterSet() { PublishCounters(); }

void CounterSet::ExpectCounters(int count) {
  // Only stores the hint; it has no effect once the map holds a counter, because Emplace sizes an
  // empty map only.
  quorvanta::WriterMutexLock lock(&mutex_);
  expected_counters_ = count;
}

void CounterSet::SizeForExpectedCounters() {
  if (expected_counters_ > 0) counters_.reserve(expected_counters_);
}

Counter* CounterSet::Get(const std::string& name) {
  quorvanta::ReaderMutexLock lock(&mutex_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

std::map<std::string, int64_t> CounterSet::GetCountersValues() {
  quorvanta::ReaderMutexLock lock(&mutex_);
  std::map<std::string, int64_t> values;
  for (const auto& [name, counter] : counters_) {
    values[name] = counter->Get();
  }
  return values;
}

void CounterSet::PrintCounters() {
  quorvanta::ReaderMutexLock lock(&mutex_);
  if (counters_.empty()) return;
  std::vector<std::pair<const std::string*, Counter*>> sorted;
  sorted.reserve(counters_.size());
  for (const auto& [name, counter] : counters_) {
    // Pointers to the keys avoid copying names. They stay valid because the shared lock keeps out
    // insertions, which could rehash and move the keys.
    sorted.emplace_back(&name, counter);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  LOG(INFO) << "Quorvanta Counters:";
  for (const auto& [name, counter] : sorted) {
    LOG(INFO) << *name << ": " << counter->Get();
  }
}

void CounterSet::PublishCounters() {}
}  // namespace quorvanta
