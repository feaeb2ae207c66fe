#ifndef QUORVANTA_FRAMEWORK_COUNTER_SET_H_
#define QUORVANTA_FRAMEWORK_COUNTER_SET_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
// Owns a set of counters by name. Creation takes the set's lock exclusively,
// lookups and reports take it shared, so every method may be called
// concurrently. Counter pointers stay valid as long as the set.
class CounterSet {
 public:
  CounterSet() = default;
  CounterSet(const CounterSet&) = delete;
  CounterSet& operator=(const CounterSet&) = delete;
  // Publishes the counters (PublishCounters()), then destroys them.
  ~CounterSet();

  // Returns the counter called `name`, making it first from
  // CounterType(args...) when there is none yet.
  template <typename CounterType, typename... Args>
  Counter* Emplace(const std::string& name, Args&&... args) {
    quorvanta::WriterMutexLock lock(&mutex_);
    if (counters_.empty()) SizeForExpectedCounters();
    Counter*& counter = counters_[name];
    if (counter == nullptr) {
      counter = Make<CounterType>(std::forward<Args>(args)...);
    }
    return counter;
  }
  // The same, keeping `name` as the key of a new counter without a copy.
  template <typename CounterType, typename... Args>
  Counter* Emplace(std::string&& name, Args&&... args) {
    quorvanta::WriterMutexLock lock(&mutex_);
    if (counters_.empty()) SizeForExpectedCounters();
    Counter*& counter = counters_.try_emplace(std::move(name)).first->second;
    if (counter == nullptr) {
      counter = Make<CounterType>(std::forward<Args>(args)...);
    }
    return counter;
  }

  // A hint that about `count` counters will be made, as a graph makes one
  // per node: the set is sized for them when its first counter is made.
  void ExpectCounters(int count);

  // The counter called `name`, or null.
  Counter* Get(const std::string& name);
  // Every counter's current value, by name.
  std::map<std::string, int64_t> GetCountersValues();
  // Logs "Quorvanta Counters:" and one "name: value" line per counter in name
  // order, at INFO; logs nothing when the set is empty.
  void PrintCounters();
  // Hook for exporting the counters elsewhere; does nothing here.
  void PublishCounters();

 private:
  void SizeForExpectedCounters() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // A new counter owned by the set. Plain BasicCounters share blocks of the
  // set's own storage; every other kind has a block of its own.
  template <typename CounterType, typename... Args>
  Counter* Make(Args&&... args) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if constexpr (std::is_same_v<CounterType, BasicCounter> &&
                  sizeof...(Args) == 0) {
      return &basic_counters_.emplace_back();
    } else {
      other_counters_.push_back(
          std::make_unique<CounterType>(std::forward<Args>(args)...));
      return other_counters_.back().get();
    }
  }

  quorvanta::Mutex mutex_;
  // Hashed: a graph makes one counter per node as its nodes open. Reports
  // sort the names. The counters themselves live in the two stores below,
  // which never move them.
  absl::flat_hash_map<std::string, Counter*> counters_ ABSL_GUARDED_BY(mutex_);
  std::deque<BasicCounter> basic_counters_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Counter>> other_counters_ ABSL_GUARDED_BY(mutex_);
  int expected_counters_ ABSL_GUARDED_BY(mutex_) = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_COUNTER_SET_H_
