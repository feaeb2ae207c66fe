#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {

class InputStreamHandler;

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
  // the run (the spec's check): until the next PrepareForRun() neither it nor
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
  // the shard. REQUIRES: `shard` is not null.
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
  // ComputeOutputTimestampBound(), inline in this file's callers.
  Timestamp ComputeBound(const OutputStreamShard& shard,
                         Timestamp input_timestamp) const;
  // Raises the stream's bound to `bound` unless it is already as high.
  void RaiseBound(Timestamp bound);
  // The propagation shared by the two forms above; `packets` may be empty.
  void PropagateToMirrors(Timestamp next_timestamp_bound,
                          std::list<Packet>* packets);

  OutputStreamSpec output_stream_spec_;
  std::vector<Mirror> mirrors_;

  // Raw values of Timestamp; see the class comment for who writes them.
  std::atomic<int64_t> next_timestamp_bound_{Timestamp::Unset().Value()};
  std::atomic<bool> closed_{false};
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
