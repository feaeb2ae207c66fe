#ifndef QUORVANTA_FRAMEWORK_INPUT_STREAM_MANAGER_H_
#define QUORVANTA_FRAMEWORK_INPUT_STREAM_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/ring_buffer.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
class InputStreamShard;

// The queue of one input stream: the packets that have arrived and not yet
// been consumed, in timestamp order, and the stream's timestamp bound (the
// smallest timestamp a packet arriving later may carry).
//
// While timestamps are enabled (the default) every queued packet has a
// timestamp allowed in a stream, the timestamps strictly increase, each is
// below the bound, and the bound never goes down within a run. The manager is
// done when its queue is empty and its bound is Timestamp::Done().
//
// The queue is *full* when the limit is not -1 and at least that many packets
// are queued (a limit of 0 is full even when empty). The becomes-full and
// becomes-not-full callbacks run on the transitions, on the thread that made
// the change and after the lock is released, so they may call back into the
// manager. Two threads may cross between releasing the lock and running their
// callbacks: a receiver re-reads IsFull() and compares it with the flag it is
// given rather than trusting the order of the calls.
//
// Owned by the graph (one per node input stream) or by a graph output stream.
// Thread-safe, except Name(), BackEdge(), SetQueueSizeCallbacks() and
// DisableTimestamps(), which take no lock and are for setting up or preparing
// the stream only. The header is locked: a back edge's header may arrive while
// invocations of the node set up new contexts, which read it.
class InputStreamManager {
 public:
  // Called with this manager and the address of a flag that belongs to the
  // receiver (the manager only resets it in PrepareForRun()).
  using QueueSizeCallback = std::function<void(InputStreamManager*, bool*)>;

  InputStreamManager() = default;
  InputStreamManager(const InputStreamManager&) = delete;
  InputStreamManager& operator=(const InputStreamManager&) = delete;

  // Stores the stream's name, type contract (not owned; must outlive the
  // manager and must not be null) and back-edge flag, then PrepareForRun().
  // Always OK.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type, bool back_edge);

  // Empties the queue and reopens the stream: the bound becomes PreStream(),
  // the counter 0 and the header empty. Keeps the limit, the callbacks and
  // the timestamp setting. Settles the type contract for the run: from here
  // until the next PrepareForRun() neither it nor the entries of its same-as
  // chain may change.
  void PrepareForRun() ABSL_LOCKS_EXCLUDED(mutex_);

  const std::string& Name() const { return name_; }
  bool BackEdge() const { return back_edge_; }
  // A copy of the stream header; an empty packet until one is set.
  Packet Header() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Stores the stream header. InvalidArgument, keeping the old header, when
  // `header` has a timestamp.
  absl::Status SetHeader(const Packet& header) ABSL_LOCKS_EXCLUDED(mutex_);

  // Records that the packets of this stream come from an output stream of
  // type `upstream_type` (not owned; must outlive the manager), whose shards
  // validate every packet against that type before it is sent. When this
  // stream's type accepts whatever `upstream_type` does (its same-as chain
  // ends where that one's does, or in any type), PrepareForRun() settles that
  // the packets are not checked against the type a second time. A second
  // upstream stream, or a null type, keeps the check. For connecting streams
  // while the graph is initialised only.
  void AddUpstreamType(const PacketType* upstream_type);

  // Whether PrepareForRun() may settle that the type check is left to the
  // upstream stream (see AddUpstreamType(), the default); returns the
  // previous setting. Off, every packet is checked. For tests; call only
  // while no stream is prepared or used.
  static bool SetUpstreamTypeCheckForTesting(bool enabled);

  void SetQueueSizeCallbacks(QueueSizeCallback becomes_full,
                             QueueSizeCallback becomes_not_full);

  // Packets are then neither checked for timestamps nor consumed by
  // timestamp: only PopQueueHead() consumes them. Survives PrepareForRun().
  void DisableTimestamps() { enable_timestamps_ = false; }

  bool IsEmpty() const ABSL_LOCKS_EXCLUDED(mutex_);
  // A copy of the oldest packet, or an empty packet when none is queued.
  Packet QueueHead() const ABSL_LOCKS_EXCLUDED(mutex_);
  int QueueSize() const ABSL_LOCKS_EXCLUDED(mutex_);
  // Packets accepted since the last PrepareForRun().
  int NumPacketsAdded() const ABSL_LOCKS_EXCLUDED(mutex_);
  int MaxQueueSize() const ABSL_LOCKS_EXCLUDED(mutex_);
  bool IsFull() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The oldest packet's timestamp, or the bound when no packet is queued.
  // `is_empty`, when not null, receives whether the queue is empty.
  Timestamp MinTimestampOrBound(bool* is_empty) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Validates and appends copies (AddPackets) or moved handles (MovePackets)
  // of `packets`, in order, raising the bound past each one. `*notify`
  // becomes true when the queue was empty and `packets` is not. On a closed
  // stream the packets are dropped and the result is OK.
  //
  // Errors (type mismatch, a timestamp not allowed in a stream, a packet
  // beside one at PostStream(), a timestamp below the bound) return at once:
  // the packets before the faulty one stay queued and keep the bound raised,
  // the rest are not looked at, `*notify` stays false and no callback runs.
  absl::Status AddPackets(const std::list<Packet>& packets, bool* notify)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // As AddPackets(); moved packets are left in `*packets` in moved-from state.
  absl::Status MovePackets(std::list<Packet>* packets, bool* notify)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Raises the bound to `bound`; `*notify` becomes true when it was raised
  // while no packet is queued. Unknown error, leaving the bound unchanged,
  // when timestamps are enabled and `bound` is below the current bound.
  // Ignored on a closed stream.
  absl::Status SetNextTimestampBound(Timestamp bound, bool* notify)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Sets the bound to Timestamp::Done() and ignores later packets and bounds.
  // Queued packets can still be popped.
  void Close() ABSL_LOCKS_EXCLUDED(mutex_);

  // Selects `timestamp`: removes every packet at or before it and raises the
  // bound past it. Returns the packet at exactly `timestamp`, or else an
  // empty packet stamped just below the next queued timestamp or bound.
  // `*num_packets_dropped` receives the number of packets removed and not
  // returned; `*stream_is_done` whether the manager is now done.
  // REQUIRES: timestamps enabled; `timestamp` not before the last selection.
  Packet PopPacketAtTimestamp(Timestamp timestamp, int* num_packets_dropped,
                              bool* stream_is_done) ABSL_LOCKS_EXCLUDED(mutex_);

  // Readiness and selection of a stream read on its own, under one lock. With
  // a packet queued: selects the oldest packet's timestamp exactly as
  // PopPacketAtTimestamp() would (nothing is dropped), moves the packet to
  // `*packet`, stores its timestamp in `*timestamp`, whether the manager is
  // now done in `*stream_is_done`, and returns true. With the queue empty:
  // changes nothing, stores the bound in `*timestamp`, false in
  // `*stream_is_done`, and returns false.
  // REQUIRES: timestamps enabled when a packet is queued.
  bool PopQueueHeadAtItsTimestamp(Timestamp* timestamp, Packet* packet,
                                  bool* stream_is_done)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The answer of PopQueueHeadAtItsTimestamp() when no packet is queued, read
  // without the lock: true, with the bound in `*bound`, when the queue was
  // empty at the last change of the queue or the bound; false (the caller
  // takes the locked path) when a packet was queued or the stream was never
  // prepared. A packet or bound added concurrently may be missed, exactly as
  // a locked look that ran just before the add; the adder's `*notify` then
  // tells the receiver to look again, and the change is published (release)
  // before the adder returns, so that look (ordered after it by the
  // receiver's own synchronisation) reads it.
  // The read is sequentially consistent (no dearer than acquire on common
  // processors), so that a caller that changed another atomic before it can
  // pair it with an adder's fence (see CalculatorNode::EndScheduling()).
  bool EmptyAtBound(Timestamp* bound) const {
    const int64_t value = empty_bound_.load(std::memory_order_seq_cst);
    if (value == kQueueNotEmpty) return false;
    *bound = Timestamp::CreateNoErrorChecking(value);
    return true;
  }

  // As above, but the packet goes straight into `shard` (AddPacket() with
  // whether the manager is now done), in the same critical section: the
  // shard is plain data of the one invocation being prepared.
  // REQUIRES: `shard` is not null and not used by another thread meanwhile.
  bool PopQueueHeadAtItsTimestamp(Timestamp* timestamp, InputStreamShard* shard)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Removes and returns the oldest packet, or an empty packet when none is
  // queued. `*stream_is_done` receives whether the manager is now done.
  // REQUIRES: timestamps disabled.
  Packet PopQueueHead(bool* stream_is_done) ABSL_LOCKS_EXCLUDED(mutex_);

  // Sets the limit (-1: none) and runs the callback of the transition, if
  // any.
  void SetMaxQueueSize(int max_queue_size) ABSL_LOCKS_EXCLUDED(mutex_);

  // The smallest timestamp among the `n` latest packets (the oldest packet's
  // when fewer are queued), or Unset() when the queue is empty.
  // REQUIRES: `n` > 0.
  Timestamp GetMinTimestampAmongNLatest(int n) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Removes the packets older than `timestamp`; the bound is not changed.
  void ErasePacketsEarlierThan(Timestamp timestamp) ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // The handler adds through AddOrMovePackets() itself: a packet arrives
  // through one call, not two.
  friend class InputStreamHandler;

  // The routine behind AddPackets() (kMove false) and MovePackets(), inline
  // in its callers.
  template <bool kMove, typename List>
  absl::Status AddOrMovePackets(List& packets, bool* notify)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The error returns and log lines of AddOrMovePackets(), out of line.
  absl::Status TypeMismatchLocked(const absl::Status& status)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status TimestampNotAllowedLocked(Timestamp timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status PostStreamNotAloneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status TimestampBelowBoundLocked(Timestamp timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LogAddedPacketLocked(Timestamp timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LogQueueAfterAddLocked(bool becomes_non_empty)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The routine behind both PopQueueHeadAtItsTimestamp(): `sink` is given the
  // front packet and whether the manager is done without it.
  // Inline in its callers, the handler's single-stream selection among them.
  template <typename Sink>
  bool PopQueueHeadAtItsTimestampInto(Timestamp* timestamp, Sink&& sink)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The log lines of PopQueueHeadAtItsTimestampInto(), out of line.
  void LogSelectionLocked(Timestamp selected)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LogRemovalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // What EmptyAtBound() reads while a packet is queued: the raw value of
  // Timestamp::Unset(), which is never a bound once the stream is prepared.
  static constexpr int64_t kQueueNotEmpty = Timestamp::Unset().Value();
  // Publishes the emptiness of the queue and the bound for EmptyAtBound(),
  // at the end of every critical section that changes either.
  void PublishEmptyBoundLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    empty_bound_.store(
        queue_.empty() ? next_timestamp_bound_.Value() : kQueueNotEmpty,
        std::memory_order_release);
  }
  // Runs PublishEmptyBoundLocked() when it leaves its scope, on every return
  // of a critical section; declared after the MutexLock, so still under it.
  class ScopedPublish {
   public:
    explicit ScopedPublish(InputStreamManager* manager) : manager_(manager) {}
    ScopedPublish(const ScopedPublish&) = delete;
    ScopedPublish& operator=(const ScopedPublish&) = delete;
    ~ScopedPublish() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      manager_->PublishEmptyBoundLocked();
    }

   private:
    InputStreamManager* const manager_;
  };

  bool IsFullLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return max_queue_size_ != -1 &&
           static_cast<int64_t>(queue_.size()) >= max_queue_size_;
  }
  bool IsDoneLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Timestamp MinTimestampOrBoundLocked() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Runs a queue-size callback, outside the lock.
  void RunCallback(const QueueSizeCallback& callback, const char* message)
      ABSL_LOCKS_EXCLUDED(mutex_);

  mutable quorvanta::Mutex mutex_;
  RingBuffer<Packet> queue_ ABSL_GUARDED_BY(mutex_);
  int64_t num_packets_added_ ABSL_GUARDED_BY(mutex_) = 0;
  Timestamp next_timestamp_bound_ ABSL_GUARDED_BY(mutex_) = Timestamp::Unset();
  Timestamp last_select_timestamp_ ABSL_GUARDED_BY(mutex_) = Timestamp::Unset();
  // Written under the lock by PublishEmptyBoundLocked(), read without it.
  std::atomic<int64_t> empty_bound_{kQueueNotEmpty};
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool enable_timestamps_ = true;
  std::string name_;
  const PacketType* packet_type_ = nullptr;
  // The check of `packet_type_`, made when the stream is prepared for a run.
  PacketType::SettledCheck type_check_ ABSL_GUARDED_BY(mutex_);
  // The upstream stream's type and how many upstream streams there are.
  const PacketType* upstream_type_ = nullptr;
  int num_upstreams_ = 0;
  // Set by PrepareForRun(): the upstream stream has checked every packet
  // against a type that implies `packet_type_`.
  bool checked_upstream_ ABSL_GUARDED_BY(mutex_) = false;
  static std::atomic<bool> upstream_type_check_;
  bool back_edge_ = false;
  Packet header_ ABSL_GUARDED_BY(mutex_);
  int max_queue_size_ ABSL_GUARDED_BY(mutex_) = -1;
  QueueSizeCallback becomes_full_callback_;
  QueueSizeCallback becomes_not_full_callback_;
  // Belongs to the receiver of the callbacks.
  bool reported_full_ = false;
};

// Packets are validated and appended one at a time under the lock. An error
// returns at once, so the packets accepted before it stay queued (nothing
// accepted is ever lost) and the rest of the list is left alone.
template <bool kMove, typename List>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline absl::Status
InputStreamManager::AddOrMovePackets(List& packets, bool* notify) {
  *notify = false;
  bool becomes_full = false;
  bool becomes_non_empty = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    if (closed_) return absl::OkStatus();
    // Not full before (below the limit, which no size is when there is none,
    // -1, or when it is 0) and full after: at or above that limit.
    const int64_t size_before = static_cast<int64_t>(queue_.size());
    becomes_non_empty = size_before == 0 && !packets.empty();
    // One test of the verbosity for every log line below.
    const bool verbose = VLOG_IS_ON(3);
    for (auto& packet : packets) {
      if (!checked_upstream_) {
        absl::Status status = packet_type_->Validate(packet, type_check_);
        if (ABSL_PREDICT_FALSE(!status.ok())) {
          return TypeMismatchLocked(status);
        }
      }
      const Timestamp timestamp = packet.Timestamp();
      if (ABSL_PREDICT_FALSE(!timestamp.IsAllowedInStream())) {
        return TimestampNotAllowedLocked(timestamp);
      }
      if (enable_timestamps_) {
        if (ABSL_PREDICT_FALSE(timestamp == Timestamp::PostStream() &&
                               num_packets_added_ > 0)) {
          return PostStreamNotAloneLocked();
        }
        if (ABSL_PREDICT_FALSE(timestamp < next_timestamp_bound_)) {
          return TimestampBelowBoundLocked(timestamp);
        }
      }
      next_timestamp_bound_ = timestamp.NextAllowedInStream();
      ++num_packets_added_;
      if (ABSL_PREDICT_FALSE(verbose)) LogAddedPacketLocked(timestamp);
      if constexpr (kMove) {
        queue_.push_back(std::move(packet));
      } else {
        queue_.push_back(packet);
      }
    }
    becomes_full = size_before < max_queue_size_ &&
                   static_cast<int64_t>(queue_.size()) >= max_queue_size_;
    // Every packet is queued: the lock-free copy changes only when the queue
    // was empty.
    if (becomes_non_empty) {
      empty_bound_.store(kQueueNotEmpty, std::memory_order_release);
    }
    if (ABSL_PREDICT_FALSE(verbose)) LogQueueAfterAddLocked(becomes_non_empty);
  }
  if (becomes_full) {
    RunCallback(becomes_full_callback_, "Queue became full: ");
  }
  *notify = becomes_non_empty;
  return absl::OkStatus();
}

// The front packet is below the bound and after the last selection, so
// selecting at its timestamp removes it alone and leaves the bound as it is.
template <typename Sink>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool
InputStreamManager::PopQueueHeadAtItsTimestampInto(Timestamp* timestamp,
                                                   Sink&& sink) {
  bool becomes_not_full = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    if (queue_.empty()) {
      *timestamp = next_timestamp_bound_;
      return false;
    }
    CHECK(enable_timestamps_);
    // The slot is addressed once for the read, the move and the removal.
    Packet& front = queue_.front();
    const Timestamp selected = front.Timestamp();
    CHECK_LE(last_select_timestamp_, selected);
    last_select_timestamp_ = selected;
    const bool verbose = VLOG_IS_ON(3);
    if (ABSL_PREDICT_FALSE(verbose)) LogSelectionLocked(selected);
    const int64_t size_before = static_cast<int64_t>(queue_.size());
    // Done once the front packet is gone.
    const bool stream_is_done =
        size_before == 1 && next_timestamp_bound_ == Timestamp::Done();
    sink(std::move(front), stream_is_done);
    queue_.pop_front();
    // The bound is unchanged: the copy changes only when the queue empties.
    if (size_before == 1) {
      empty_bound_.store(next_timestamp_bound_.Value(),
                         std::memory_order_release);
    }
    if (ABSL_PREDICT_FALSE(verbose)) LogRemovalLocked();
    // Full before and not after removing one packet: exactly the limit was
    // queued (no limit, -1, and a limit of 0, full even when empty, never
    // equal a size of at least one).
    becomes_not_full = size_before == max_queue_size_;
    *timestamp = selected;
  }
  if (becomes_not_full) {
    RunCallback(becomes_not_full_callback_, "Queue became non-full: ");
  }
  return true;
}

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_INPUT_STREAM_MANAGER_H_
