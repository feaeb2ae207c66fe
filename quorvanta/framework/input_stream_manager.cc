/*
 * Holds the packets waiting on one input stream together with the bound that says how early the
 * next one may be. Adding raises the bound past every accepted packet, and selecting a timestamp
 * removes what is queued up to it. One mutex guards the queue, the bound and the last selection; a
 * single atomic mirrors emptiness and bound for readers that skip the lock, so code changing
 * either must republish it before unlocking. Full and not-full transitions are worked out under
 * the lock, but their callbacks run after it is released. PrepareForRun() has to come before each
 * run, since it resets this state and settles how packets are type-checked.
 */
#include "quorvanta/framework/input_stream_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {

absl::Status InputStreamManager::Initialize(const std::string& name,
                                            const PacketType* packet_type,
                                            bool back_edge) {
  name_ = name;
  packet_type_ = packet_type;
  back_edge_ = back_edge;
  PrepareForRun();
  return absl::OkStatus();
}

void InputStreamManager::PrepareForRun() {
  // The old packets die after the lock is released: their payloads'
  // destructors are code of their own.
  RingBuffer<Packet> old_queue;
  Packet old_header;
  quorvanta::MutexLock lock(&mutex_);
  ScopedPublish publish(this);
  old_queue.swap(queue_);
  type_check_ = packet_type_ == nullptr ? PacketType::SettledCheck()
                                        : packet_type_->MakeSettledCheck();
  checked_upstream_ = false;
  // Per-packet validation is dropped for the run when exactly one upstream was registered and its
  // type is known. The roots are compared by address, so two separately built types stay checked
  // even if they describe the same payload.
  if (packet_type_ != nullptr && upstream_type_ != nullptr &&
      num_upstreams_ == 1 &&
      upstream_type_check_.load(std::memory_order_relaxed)) {
    const PacketType* root = packet_type_->GetSameAs();
    checked_upstream_ = root->IsAny() || root == upstream_type_->GetSameAs();
  }
  // No callback runs here, even when a full queue is emptied; the receiver's flag is simply
  // cleared. Callbacks reach this flag through a pointer with the lock released, so none may be
  // running while the stream is prepared.
  reported_full_ = false;
  num_packets_added_ = 0;
  next_timestamp_bound_ = Timestamp::PreStream();
  // Starting point for the CHECK_LE that keeps selections from going backwards. A value left from
  // the previous run would abort the first selection of an earlier timestamp.
  last_select_timestamp_ = Timestamp::Unstarted();
  closed_ = false;
  old_header = std::move(header_);
  header_ = Packet();
}

absl::Status InputStreamManager::SetHeader(const Packet& header) {
  if (header.Timestamp() != Timestamp::Unset()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Headers must not have a timestamp.  Stream: \"" << name_
           << "\".";
  }
  // The replaced header dies after the lock is released.
  Packet old_header = header;
  // The copy is made before locking, which leaves just a swap for the critical section.
  quorvanta::MutexLock lock(&mutex_);
  std::swap(header_, old_header);
  return absl::OkStatus();
}

Packet InputStreamManager::Header() const {
  quorvanta::MutexLock lock(&mutex_);
  return header_;
}

// Shared by all managers and read in PrepareForRun(), so a change takes effect for a stream at its
// next preparation.
std::atomic<bool> InputStreamManager::upstream_type_check_{true};

bool InputStreamManager::SetUpstreamTypeCheckForTesting(bool enabled) {
  return upstream_type_check_.exchange(enabled);
}

// PrepareForRun() does not reset the count, so the registration holds for later runs too. After
// two calls the count is 2, and the check stays on whatever the two types are.
void InputStreamManager::AddUpstreamType(const PacketType* upstream_type) {
  upstream_type_ = upstream_type;
  ++num_upstreams_;
}

// Takes no lock, and RunCallback() reads these members without one, so they must be in place
// before other threads use the stream.
void InputStreamManager::SetQueueSizeCallbacks(
    QueueSizeCallback becomes_full, QueueSizeCallback becomes_not_full) {
  becomes_full_callback_ = std::move(becomes_full);
  becomes_not_full_callback_ = std::move(becomes_not_full);
}

// Like the other getters, this answers for the moment of the call: another thread may add or pop
// before the caller acts on it. The pop methods therefore test and remove under one lock.
bool InputStreamManager::IsEmpty() const {
  quorvanta::MutexLock lock(&mutex_);
  return queue_.empty();
}

Packet InputStreamManager::QueueHead() const {
  quorvanta::MutexLock lock(&mutex_);
  if (queue_.empty()) return Packet();
  return queue_.front();
}

int InputStreamManager::QueueSize() const {
  quorvanta::MutexLock lock(&mutex_);
  return static_cast<int>(queue_.size());
}

int InputStreamManager::NumPacketsAdded() const {
  quorvanta::MutexLock lock(&mutex_);
  return static_cast<int>(num_packets_added_);
}

int InputStreamManager::MaxQueueSize() const {
  quorvanta::MutexLock lock(&mutex_);
  return max_queue_size_;
}

bool InputStreamManager::IsFull() const {
  quorvanta::MutexLock lock(&mutex_);
  return IsFullLocked();
}

// Both halves are needed: a closed stream with two packets queued is not done until both have been
// removed.
bool InputStreamManager::IsDoneLocked() const {
  return queue_.empty() && next_timestamp_bound_ == Timestamp::Done();
}

// The front is the minimum because timestamps increase along the queue. With timestamps disabled
// it is just the packet that arrived first.
Timestamp InputStreamManager::MinTimestampOrBoundLocked() const {
  return queue_.empty() ? next_timestamp_bound_ : queue_.front().Timestamp();
}

Timestamp InputStreamManager::MinTimestampOrBound(bool* is_empty) const {
  quorvanta::MutexLock lock(&mutex_);
  if (is_empty != nullptr) *is_empty = queue_.empty();
  return MinTimestampOrBoundLocked();
}

void InputStreamManager::RunCallback(const QueueSizeCallback& callback,
                                     const char* message) {
  VLOG(3) << message << name_;
  // A receiver that never asked for queue-size reports has nothing to learn.
  if (callback) callback(this, &reported_full_);
}

// The error returns of AddOrMovePackets(), out of line: the packets before
// the faulty one stay queued, and the lock-free copy of the bound is
// published as at the end of every other critical section.
absl::Status InputStreamManager::TypeMismatchLocked(
    const absl::Status& status) {
  PublishEmptyBoundLocked();
  return tool::AddStatusPrefix(
      absl::StrCat("Packet type mismatch on a calculator receiving from "
                   "stream \"",
                   name_, "\": "),
      status);
}

// This rule holds even when timestamps are disabled; the PostStream() and bound rules below do
// not.
absl::Status InputStreamManager::TimestampNotAllowedLocked(
    Timestamp timestamp) {
  PublishEmptyBoundLocked();
  return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
         << "In stream \"" << name_
         << "\", timestamp not specified or set to illegal value: "
         << timestamp.DebugString();
}

// The test behind this counts packets added in the run, not packets queued, so one that was
// already consumed still rules out PostStream(). A packet arriving after one at PostStream() fails
// the bound check instead.
absl::Status InputStreamManager::PostStreamNotAloneLocked() {
  PublishEmptyBoundLocked();
  return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
         << "In stream \"" << name_
         << "\", a packet at Timestamp::PostStream() must be the only "
            "Packet in an InputStream.";
}

// The bound named here includes the rises made by earlier packets of the same list. With 20
// accepted the bound is 21, so a second packet at 20 is refused.
absl::Status InputStreamManager::TimestampBelowBoundLocked(
    Timestamp timestamp) {
  PublishEmptyBoundLocked();
  return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
         << "Packet timestamp mismatch on a calculator receiving from "
            "stream \""
         << name_ << "\". Current minimum expected timestamp is "
         << next_timestamp_bound_.DebugString() << " but received "
         << timestamp.DebugString()
         << ". Are you using a custom InputStreamHandler? Note that "
            "some InputStreamHandlers allow timestamps that are not "
            "strictly monotonically increasing. See for example the "
            "ImmediateInputStreamHandler class comment.";
}

// Logs unconditionally; AddOrMovePackets() tests the verbosity once and calls the two log helpers
// when it is on.
void InputStreamManager::LogAddedPacketLocked(Timestamp timestamp) {
  LOG(INFO) << "Input stream:" << name_
            << " has added packet at time: " << timestamp;
}

void InputStreamManager::LogQueueAfterAddLocked(bool becomes_non_empty) {
  if (queue_.size() > 1) {
    LOG(INFO) << "Queue size greater than 1: stream name: " << name_
              << " queue_size: " << queue_.size();
  }
  LOG(INFO) << "Input stream:" << name_
            << " becomes non-empty status:" << becomes_non_empty
            << " Size: " << queue_.size();
}

absl::Status InputStreamManager::AddPackets(const std::list<Packet>& packets,
                                            bool* notify) {
  return AddOrMovePackets</*kMove=*/false>(packets, notify);
}

absl::Status InputStreamManager::MovePackets(std::list<Packet>* packets,
                                             bool* notify) {
  // After an error the packets ahead of the faulty one have already been moved from, while it and
  // those behind it have not.
  return AddOrMovePackets</*kMove=*/true>(*packets, notify);
}

absl::Status InputStreamManager::SetNextTimestampBound(const Timestamp bound,
                                                       bool* notify) {
  *notify = false;
  quorvanta::MutexLock lock(&mutex_);
  // Tested before the comparison: a closed stream's bound is Done(), so a late, lower bound would
  // otherwise be reported as an error.
  if (closed_) return absl::OkStatus();
  if (enable_timestamps_ && bound < next_timestamp_bound_) {
    return UnknownErrorBuilder(QUORVANTA_LOC)
           << "SetNextTimestampBound must be called with a timestamp greater "
              "than or equal to the current bound. In stream \""
           << name_ << "\". Current minimum expected timestamp is "
           << next_timestamp_bound_.DebugString() << " but received "
           << bound.DebugString();
  }
  // With the bound at 21, a call with 30 raises it, 21 changes nothing and returns OK, and 20 was
  // refused above. With timestamps disabled, 20 is silently ignored.
  if (bound > next_timestamp_bound_) {
    next_timestamp_bound_ = bound;
    PublishEmptyBoundLocked();
    VLOG(3) << "Next timestamp bound for input " << name_ << " is "
            << next_timestamp_bound_;
    // While a packet is queued, its timestamp is what MinTimestampOrBound() reports, so a higher
    // bound tells the receiver nothing new.
    if (queue_.empty()) *notify = true;
  }
  return absl::OkStatus();
}

void InputStreamManager::Close() {
  quorvanta::MutexLock lock(&mutex_);
  if (closed_) return;
  next_timestamp_bound_ = Timestamp::Done();
  last_select_timestamp_ = Timestamp::Done();
  closed_ = true;
  PublishEmptyBoundLocked();
}

// Selecting a timestamp settles the stream up to it: whatever is queued at or
// before it is removed, and the result is either the packet at exactly that
// timestamp or an empty packet stamped with the last timestamp known to hold
// no packet.
Packet InputStreamManager::PopPacketAtTimestamp(Timestamp timestamp,
                                                int* num_packets_dropped,
                                                bool* stream_is_done) {
  CHECK(enable_timestamps_);
  *num_packets_dropped = -1;
  *stream_is_done = false;
  Packet packet;
  // Removed packets that are not returned; destroyed after the lock is
  // released, since destroying a payload runs code of its own.
  std::vector<Packet> dropped;
  bool becomes_not_full = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    ScopedPublish publish(this);
    CHECK_LE(last_select_timestamp_, timestamp);
    last_select_timestamp_ = timestamp;
    // Nothing at or before a selected timestamp may be added any more. The
    // bound only ever rises: selecting at Done() keeps a closed stream's
    // bound at Done() instead of lowering it to OneOverPostStream().
    if (next_timestamp_bound_ <= timestamp &&
        next_timestamp_bound_ < timestamp.NextAllowedInStream()) {
      next_timestamp_bound_ = timestamp.NextAllowedInStream();
    }
    const bool verbose = VLOG_IS_ON(3);
    if (ABSL_PREDICT_FALSE(verbose)) {
      LOG(INFO) << "Input stream " << name_
                << " selecting at timestamp:" << timestamp.Value()
                << " next timestamp bound: " << next_timestamp_bound_;
    }
    // Taken before anything is removed, to compare with the state afterwards. With a limit of 2
    // and three queued, removing one leaves the queue full and no callback runs.
    const bool was_full = IsFullLocked();
    Timestamp current_timestamp = Timestamp::Unset();
    while (!queue_.empty() && queue_.front().Timestamp() <= timestamp) {
      // A packet removed earlier in the loop cannot be the answer once another one at or before
      // `timestamp` follows it.
      if (!packet.IsEmpty()) dropped.push_back(std::move(packet));
      packet = std::move(queue_.front());
      queue_.pop_front();
      current_timestamp = packet.Timestamp();
      // The count starts at -1 so that the packet to be returned is left out: with 10, 20 and 30
      // queued, selecting 20 removes two and yields 1.
      ++(*num_packets_dropped);
    }
    // Nothing sat at exactly `timestamp`, so the last packet removed counts as dropped too. With
    // 10, 20 and 30 queued, selecting 25 takes the count from 1 to 2 and returns an empty packet
    // stamped 29. When nothing was removed, the count goes from -1 to 0.
    if (current_timestamp != timestamp) {
      if (!packet.IsEmpty()) dropped.push_back(std::move(packet));
      // Relies on the removals and the raised bound above: with an empty queue and a bound of 15,
      // selecting 25 first lifts the bound to 26, and the result is stamped 25.
      packet =
          Packet().At(MinTimestampOrBoundLocked().PreviousAllowedInStream());
      ++(*num_packets_dropped);
    }
    if (ABSL_PREDICT_FALSE(verbose)) {
      LOG(INFO) << "Input stream removed packets:" << name_
                << " Size:" << queue_.size();
    }
    becomes_not_full = was_full && !IsFullLocked();
    *stream_is_done = IsDoneLocked();
  }
  if (becomes_not_full) {
    RunCallback(becomes_not_full_callback_, "Queue became non-full: ");
  }
  return packet;
}

void InputStreamManager::LogSelectionLocked(Timestamp selected) {
  LOG(INFO) << "Input stream " << name_
            << " selecting at timestamp:" << selected.Value()
            << " next timestamp bound: " << next_timestamp_bound_;
}

void InputStreamManager::LogRemovalLocked() {
  LOG(INFO) << "Input stream removed packets:" << name_
            << " Size:" << queue_.size();
}

bool InputStreamManager::PopQueueHeadAtItsTimestamp(Timestamp* timestamp,
                                                    Packet* packet,
                                                    bool* stream_is_done) {
  *stream_is_done = false;
  return PopQueueHeadAtItsTimestampInto(
      timestamp, [packet, stream_is_done](Packet&& front, bool is_done) {
        *packet = std::move(front);
        *stream_is_done = is_done;
      });
}

// When the queue is empty the lambda is not run: the shard stays untouched and `*timestamp`
// receives the bound.
bool InputStreamManager::PopQueueHeadAtItsTimestamp(Timestamp* timestamp,
                                                    InputStreamShard* shard) {
  return PopQueueHeadAtItsTimestampInto(
      timestamp, [shard](Packet&& front, bool is_done) {
        // Runs while the manager's lock is held, so this call must not come back into the manager.
        shard->AddPacket(std::move(front), is_done);
      });
}

Packet InputStreamManager::PopQueueHead(bool* stream_is_done) {
  // Consuming by position records no selection and leaves the bound alone, so it is kept apart
  // from consuming by timestamp.
  CHECK(!enable_timestamps_);
  *stream_is_done = false;
  Packet packet;
  bool becomes_not_full = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    VLOG(3) << "Input stream " << name_ << " selecting at queue head";
    const bool was_full = IsFullLocked();
    if (!queue_.empty()) {
      packet = std::move(queue_.front());
      queue_.pop_front();
      PublishEmptyBoundLocked();
    }
    VLOG(3) << "Input stream removed a packet:" << name_
            << " Size:" << queue_.size();
    becomes_not_full = was_full && !IsFullLocked();
    *stream_is_done = IsDoneLocked();
  }
  if (becomes_not_full) {
    RunCallback(becomes_not_full_callback_, "Queue became non-full: ");
  }
  return packet;
}

void InputStreamManager::SetMaxQueueSize(int max_queue_size) {
  bool was_full;
  bool is_full;
  {
    quorvanta::MutexLock lock(&mutex_);
    // Both readings share one critical section, so an add or pop by another thread cannot be
    // mistaken for an effect of the new limit. With three queued, going from -1 to 3 reports full,
    // and from 3 to 5 reports not full.
    was_full = IsFullLocked();
    max_queue_size_ = max_queue_size;
    is_full = IsFullLocked();
  }
  if (!was_full && is_full) {
    RunCallback(becomes_full_callback_, "Queue became full: ");
  } else if (was_full && !is_full) {
    RunCallback(becomes_not_full_callback_, "Queue became non-full: ");
  }
}

Timestamp InputStreamManager::GetMinTimestampAmongNLatest(int n) const {
  CHECK_GT(n, 0);
  quorvanta::MutexLock lock(&mutex_);
  if (queue_.empty()) return Timestamp::Unset();
  // Capped at the queue size so the index below cannot wrap. With five packets queued and `n` of
  // 3, the index is 2, the third from the end.
  const size_t count = std::min(static_cast<size_t>(n), queue_.size());
  return queue_[queue_.size() - count].Timestamp();
}

void InputStreamManager::ErasePacketsEarlierThan(Timestamp timestamp) {
  // Destroyed after the lock is released, as in PopPacketAtTimestamp().
  std::vector<Packet> erased;
  bool becomes_not_full = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    const bool was_full = IsFullLocked();
    // The comparison is strict, so a packet at exactly `timestamp` stays. No selection is recorded
    // either, and a packet older than `timestamp` can still be added if the bound allows it.
    while (!queue_.empty() && queue_.front().Timestamp() < timestamp) {
      erased.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Needed when the last packet goes: lock-free readers then have to see the bound instead of
    // "not empty".
    PublishEmptyBoundLocked();
    VLOG(3) << "Input stream removed packets:" << name_
            << " Size:" << queue_.size();
    becomes_not_full = was_full && !IsFullLocked();
  }
  if (becomes_not_full) {
    RunCallback(becomes_not_full_callback_, "Queue became non-full: ");
  }
}

}  // namespace quorvanta
