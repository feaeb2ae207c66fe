#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/input_stream_handler.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {

// The runtime side of one output stream: a node output or a graph input
// stream. It owns the stream's OutputStreamSpec (shared with every shard of the
// stream), knows the downstream input streams that mirror it, keeps the
// stream's timestamp bound and closed state, and pushes packets and bounds into
// the mirrors' input stream handlers.
//
// Owned by the graph, in one contiguous array over all output streams; the
// mirrors' handlers must outlive it.
// Thread-safety: the bound and the closed flag are atomics, so any thread may
// read them without a lock while the owner's thread raises the bound (a
// compare-and-swap loop: the bound never goes down) or closes the stream (an
// exchange: exactly one Close() tells the mirrors). Closing stores the bound
// Done() before it publishes the flag, so a reader that sees the stream
// closed sees Done(). No lock is held while calling into mirrors. The stream
// spec and the mirror list are written only while the graph is initialised
// or a run is prepared or the node opens. PropagateUpdatesToMirrors() for one
// stream is called by one thread at a time (the output stream handler orders
// the calls).
class OutputStreamManager {
 public:
  // One downstream input stream: the consuming node's handler and the id of the
  // input stream within that handler.
  struct Mirror {
    Mirror(InputStreamHandler* input_stream_handler, CollectionItemId id)
        : input_stream_handler(input_stream_handler), id(id) {}
    InputStreamHandler* input_stream_handler;
    CollectionItemId id;
  };

  OutputStreamManager() = default;
  OutputStreamManager(const OutputStreamManager&) = delete;
  OutputStreamManager& operator=(const OutputStreamManager&) = delete;

  // Sets the stream spec's name and packet type, clears its offset flag and
  // prepares the stream for a run without an error callback. Always OK.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type);

  // Stores `error_callback` in the stream spec, unlocks the intro data, empties
  // the header, sets the bound to Timestamp::PreStream() and reopens the
  // stream. The offset flag and offset are kept. Settles the packet type for
  // the run (the settled check): until the next PrepareForRun() neither it nor
  // the entries of its same-as chain may change.
  void PrepareForRun(std::function<void(absl::Status)> error_callback);

  const std::string& Name() const { return output_stream_spec_.name; }
  OutputStreamSpec* Spec() { return &output_stream_spec_; }
  bool OffsetEnabled() const { return output_stream_spec_.offset_enabled; }
  TimestampDiff Offset() const { return output_stream_spec_.offset; }

  // After this, headers and offsets may no longer change.
  void LockIntroData();

  // Appends a downstream input stream and tells its input stream manager
  // (when the handler has it already) the stream's packet type
  // (InputStreamManager::AddUpstreamType()). REQUIRES: `input_stream_handler`
  // is not null. Called only while the graph is initialised.
  void AddMirror(InputStreamHandler* input_stream_handler, CollectionItemId id);
  const std::vector<Mirror>& mirrors() const { return mirrors_; }

  // Sets the queue limit of every mirrored input stream.
  void SetMaxQueueSize(int max_queue_size);

  // Sends the stream spec's header to every mirror. Once the intro data is
  // locked, reports a FailedPrecondition error through the error callback
  // instead.
  void PropagateHeader();

  Timestamp NextTimestampBound() const {
    return Timestamp::CreateNoErrorChecking(
        next_timestamp_bound_.load(std::memory_order_acquire));
  }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Closes the stream: the bound becomes Timestamp::Done() and every mirror is
  // told so. Closing a closed stream does nothing.
  void Close();

  // Resets `shard` for an invocation with the stream's bound and closed state.
  void ResetShard(OutputStreamShard* shard) const {
    // The bound of a closed stream is Done().
    const bool closed = IsClosed();
    shard->Reset(closed ? Timestamp::Done() : NextTimestampBound(), closed);
  }

  // The stream's new bound after an invocation at `input_timestamp` wrote
  // `shard`: the offset bound, what the calculator set, and the timestamp after
  // the last queued packet, whichever is largest. Timestamp::Unset() means no
  // change. An `input_timestamp` that is neither Unstarted() nor allowed in a
  // stream is reported through the error callback and yields Unset().
  Timestamp ComputeOutputTimestampBound(const OutputStreamShard& shard,
                                        Timestamp input_timestamp) const;

  // Raises the bound to `next_timestamp_bound` (unless it is Unset()), hands
  // the packets of `output_stream_shard` to every mirror (the last one by
  // move) and the bound when it says more than the last packet does, then
  // empties the shard's output queue. REQUIRES: `output_stream_shard` is not
  // null.
  void PropagateUpdatesToMirrors(Timestamp next_timestamp_bound,
                                 OutputStreamShard* output_stream_shard);

  // PropagateUpdatesToMirrors() of a shard that holds no packets: raises the
  // bound to `next_timestamp_bound` (unless it is Unset()) and hands it to
  // every mirror.
  void PropagateBoundToMirrors(Timestamp next_timestamp_bound);

  // What the output stream handler does with the stream after an invocation
  // at `input_timestamp` that wrote `shard`, in one call: nothing on a closed
  // stream; otherwise PropagateUpdatesToMirrors() with the bound of
  // ComputeOutputTimestampBound(), then Close() when the calculator closed
  // the shard. REQUIRES: `shard` is not null. Inline in its callers (the
  // output stream handler's).
  void PropagateInvocation(Timestamp input_timestamp, OutputStreamShard* shard);

  // What the output stream handler does with the stream when the input side
  // reports the bound `input_bound` (a range value): on an open stream with
  // an offset, PropagateBoundToMirrors() of `input_bound` + offset when that
  // is above the stream's bound.
  void PropagateTaskBound(Timestamp input_bound) {
    if (!output_stream_spec_.offset_enabled || IsClosed()) return;
    const Timestamp stream_bound = input_bound + output_stream_spec_.offset;
    if (stream_bound > NextTimestampBound()) {
      PropagateBoundToMirrors(stream_bound);
    }
  }

 private:
  // The error of ComputeOutputTimestampBound(), kept out of line.
  void ReportInvalidInputTimestamp(Timestamp input_timestamp) const;
  // ComputeOutputTimestampBound(), inline in its callers.
  // `*after_last_packet` receives the bound right after the shard's last
  // packet, or Timestamp::Unset() when the shard holds none.
  Timestamp ComputeBound(const OutputStreamShard& shard,
                         Timestamp input_timestamp,
                         Timestamp* after_last_packet) const;
  // Raises the stream's bound to `bound` unless it is already as high.
  void RaiseBound(Timestamp bound);
  // The propagation shared by the two forms above; `packets` may be empty.
  void PropagateToMirrors(Timestamp next_timestamp_bound,
                          std::list<Packet>* packets);
  // As above, with the bound right after the last of `packets` given
  // (Timestamp::Unset() when `packets` is empty).
  void PropagateToMirrors(Timestamp next_timestamp_bound,
                          Timestamp after_last_packet,
                          std::list<Packet>* packets);
  // The log lines of PropagateToMirrors(), out of line.
  void LogPropagation(Timestamp next_timestamp_bound,
                      const std::list<Packet>& packets);

  OutputStreamSpec output_stream_spec_;
  std::vector<Mirror> mirrors_;

  // Raw values of Timestamp; see the class comment for who writes them.
  std::atomic<int64_t> next_timestamp_bound_{Timestamp::Unset().Value()};
  std::atomic<bool> closed_{false};
};

inline void OutputStreamManager::RaiseBound(Timestamp bound) {
  int64_t current = next_timestamp_bound_.load(std::memory_order_relaxed);
  while (bound.Value() > current &&
         !next_timestamp_bound_.compare_exchange_weak(
             current, bound.Value(), std::memory_order_release,
             std::memory_order_relaxed)) {
  }
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline Timestamp OutputStreamManager::ComputeBound(
    const OutputStreamShard& shard, Timestamp input_timestamp,
    Timestamp* after_last_packet) const {
  *after_last_packet =
      shard.IsEmpty() ? Timestamp::Unset()
                      : shard.LastAddedPacketTimestamp().NextAllowedInStream();
  if (ABSL_PREDICT_FALSE(input_timestamp != Timestamp::Unstarted() &&
                         !input_timestamp.IsAllowedInStream())) {
    ReportInvalidInputTimestamp(input_timestamp);
    return Timestamp::Unset();
  }

  // The bound implied by the declared offset. The special values that are
  // allowed in a stream cannot take part in arithmetic, so they map to the
  // bounds that follow them directly.
  Timestamp offset_bound = Timestamp::Unset();
  if (output_stream_spec_.offset_enabled &&
      input_timestamp != Timestamp::Unstarted()) {
    const TimestampDiff offset = output_stream_spec_.offset;
    if (input_timestamp >= Timestamp::Min() &&
        input_timestamp < Timestamp::Max()) {
      // The usual case, first: the successor is a range value or Max(), and
      // adding no offset to it (a node that passes its input through)
      // leaves it as it is.
      const Timestamp next = input_timestamp.NextAllowedInStream();
      offset_bound = offset == TimestampDiff(0) ? next : next + offset;
    } else if (input_timestamp == Timestamp::PreStream()) {
      offset_bound = Timestamp::Min();
    } else if (input_timestamp == Timestamp::Max()) {
      offset_bound = offset >= TimestampDiff(0)
                         ? Timestamp::PostStream()
                         : (Timestamp::Max() + offset).NextAllowedInStream();
    } else if (input_timestamp == Timestamp::PostStream()) {
      offset_bound = Timestamp::OneOverPostStream();
    } else {
      offset_bound = input_timestamp.NextAllowedInStream() + offset;
    }
  }

  Timestamp new_bound = Timestamp::Unset();
  if (offset_bound > shard.NextTimestampBound()) {
    new_bound = offset_bound;
  }
  new_bound = std::max(new_bound, shard.UpdatedNextTimestampBound());
  // Unset() is below every bound.
  return std::max(new_bound, *after_last_packet);
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline void
OutputStreamManager::PropagateToMirrors(Timestamp next_timestamp_bound,
                                        std::list<Packet>* packets) {
  PropagateToMirrors(next_timestamp_bound,
                     packets->empty()
                         ? Timestamp::Unset()
                         : packets->back().Timestamp().NextAllowedInStream(),
                     packets);
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline void
OutputStreamManager::PropagateToMirrors(Timestamp next_timestamp_bound,
                                        Timestamp after_last_packet,
                                        std::list<Packet>* packets) {
  // The stream's bound only rises. A lower bound is still handed to the
  // mirrors below, whose input streams report it as an error.
  if (next_timestamp_bound != Timestamp::Unset()) {
    RaiseBound(next_timestamp_bound);
  }
  if (ABSL_PREDICT_FALSE(VLOG_IS_ON(3))) {
    LogPropagation(next_timestamp_bound, *packets);
  }

  const bool add_packets = !packets->empty();
  // Input streams derive the bound after a packet themselves, so a bound is
  // sent only when it says more than the last packet does.
  const bool set_bound =
      next_timestamp_bound != Timestamp::Unset() &&
      (!add_packets || after_last_packet != next_timestamp_bound);
  const Mirror* const mirrors = mirrors_.data();
  const size_t num_mirrors = mirrors_.size();
  for (size_t i = 0; i < num_mirrors; ++i) {
    const Mirror& mirror = mirrors[i];
    if (add_packets) {
      if (i + 1 == num_mirrors) {
        mirror.input_stream_handler->MovePackets(mirror.id, packets);
      } else {
        mirror.input_stream_handler->AddPackets(mirror.id, *packets);
      }
    }
    if (set_bound) {
      mirror.input_stream_handler->SetNextTimestampBound(mirror.id,
                                                         next_timestamp_bound);
    }
  }
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline void
OutputStreamManager::PropagateInvocation(Timestamp input_timestamp,
                                         OutputStreamShard* shard) {
  CHECK(shard);
  if (IsClosed()) return;
  Timestamp after_last_packet;
  const Timestamp bound =
      ComputeBound(*shard, input_timestamp, &after_last_packet);
  PropagateToMirrors(bound, after_last_packet, shard->OutputQueue());
  shard->ClearOutputQueue();
  if (shard->IsClosed()) Close();
}

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
