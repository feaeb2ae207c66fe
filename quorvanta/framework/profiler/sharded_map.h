#ifndef QUORVANTA_FRAMEWORK_PROFILER_SHARDED_MAP_H_
#define QUORVANTA_FRAMEWORK_PROFILER_SHARDED_MAP_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
// A hash map split into independently locked shards, so that threads working
// on different keys mostly do not contend. The shard of a key is its
// std::hash modulo the number of shards (capacity / 10 + 1).
//
// An iterator that points at an entry holds that entry's shard lock until it
// moves to another shard, reaches end() or is destroyed; end() holds no lock.
// So a found entry may be updated through its iterator while other threads
// wait for its shard. A thread must not hold two iterators into one map at
// once (it would deadlock on a shared shard).
// Thread-safe: find(), insert() and iteration may run concurrently.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ShardedMap {
 public:
  using Map = std::unordered_map<Key, Value, Hash>;
  using value_type = typename Map::value_type;

  class Iterator {
   public:
    Iterator(Iterator&& other) noexcept
        : map_(other.map_),
          shard_(other.shard_),
          position_(other.position_),
          locked_(other.locked_) {
      other.locked_ = false;
    }
    Iterator& operator=(Iterator&& other) noexcept {
      if (this != &other) {
        Unlock();
        map_ = other.map_;
        shard_ = other.shard_;
        position_ = other.position_;
        locked_ = other.locked_;
        other.locked_ = false;
      }
      return *this;
    }
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() { Unlock(); }

    value_type& operator*() const { return *position_; }
    value_type* operator->() const { return &*position_; }
    Iterator& operator++() {
      ++position_;
      NextEntryShard();
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return shard_ == other.shard_ && position_ == other.position_;
    }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    friend class ShardedMap;
    Iterator(ShardedMap* map, size_t shard, typename Map::iterator position,
             bool locked)
        : map_(map), shard_(shard), position_(position), locked_(locked) {}

    // Moves past empty shards, taking each shard's lock in turn; releases the
    // last lock at the end.
    void NextEntryShard() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      while (position_ == map_->shards_[shard_].end() &&
             shard_ + 1 < map_->shards_.size()) {
        Unlock();
        ++shard_;
        map_->shard_mutexes_[shard_].Lock();
        locked_ = true;
        position_ = map_->shards_[shard_].begin();
      }
      if (position_ == map_->shards_[shard_].end()) Unlock();
    }
    void Unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      if (locked_) {
        map_->shard_mutexes_[shard_].Unlock();
        locked_ = false;
      }
    }

    ShardedMap* map_;
    size_t shard_;
    typename Map::iterator position_;
    bool locked_;
  };

  explicit ShardedMap(size_t capacity)
      : shards_(capacity / 10 + 1),
        shard_mutexes_(new Mutex[capacity / 10 + 1]) {
    for (Map& shard : shards_) shard.reserve(capacity / shards_.size());
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // The entry of `key` (holding its shard's lock), or end().
  Iterator find(const Key& key) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const size_t shard = Shard(key);
    shard_mutexes_[shard].Lock();
    auto position = shards_[shard].find(key);
    if (position == shards_[shard].end()) {
      shard_mutexes_[shard].Unlock();
      return end();
    }
    return Iterator(this, shard, position, true);
  }

  // Inserts `entry` unless its key is present; returns the entry of the key
  // (holding its shard's lock) and whether it was inserted.
  std::pair<Iterator, bool> insert(value_type entry)
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const size_t shard = Shard(entry.first);
    shard_mutexes_[shard].Lock();
    auto [position, inserted] = shards_[shard].insert(std::move(entry));
    if (inserted) entry_count_.fetch_add(1);
    return {Iterator(this, shard, position, true), inserted};
  }

  Iterator begin() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    shard_mutexes_[0].Lock();
    Iterator it(this, 0, shards_[0].begin(), true);
    it.NextEntryShard();
    return it;
  }
  Iterator end() {
    return Iterator(this, shards_.size() - 1, shards_.back().end(), false);
  }

  size_t size() const { return entry_count_.load(); }

 private:
  size_t Shard(const Key& key) const { return Hash()(key) % shards_.size(); }

  std::vector<Map> shards_;
  std::unique_ptr<Mutex[]> shard_mutexes_;
  std::atomic<size_t> entry_count_{0};
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_SHARDED_MAP_H_
