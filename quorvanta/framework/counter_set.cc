/*
 * Reads the name-to-counter map under the shared lock, so lookups and reports can overlap each
 * other but not Emplace(), which inserts under the exclusive lock.
 */
#include "quorvanta/framework/counter_set.h"

#include "glog/logging.h"

namespace quorvanta {
CounterSet::~CounterSet() { PublishCounters(); }

Counter* CounterSet::Get(const std::string& name) {
  quorvanta::ReaderMutexLock lock(&mutex_);
  // Uses find() because operator[] would insert a null entry for an unknown name while only the
  // shared lock is held.
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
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
  LOG(INFO) << "Quorvanta Counters:";
  for (const auto& [name, counter] : counters_) {
    LOG(INFO) << name << ": " << counter->Get();
  }
}

void CounterSet::PublishCounters() {}
}  // namespace quorvanta
