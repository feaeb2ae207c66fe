#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {

// Moves what a node's calculator wrote into its output shards to the node's
// output stream managers after every invocation, computing each stream's new
// timestamp bound from the input timestamp, the declared offset and what was
// written. When the node runs several invocations at once, a subclass's
// PropagationLoop() decides the order in which finished invocations are
// propagated.
//
// Owned by the node; the managers and the context manager are not owned and
// must outlive it.
// Thread-safety: outside parallel mode the node calls it from one thread at a
// time. In parallel mode PostProcess() and UpdateTaskTimestampBound() may be
// called concurrently; a mutex guards the propagation state, which lets one
// thread at a time propagate, without the mutex held while calling out to
// streams. Lock order: the propagation mutex (timestamp_mutex_) is held while
// asking the context manager for contexts, so it comes before the context
// manager's mutex, which is never held while calling out.
class OutputStreamHandler {
 public:
  using OutputStreamManagerSet = internal::Collection<OutputStreamManager*>;

  // REQUIRES: `calculator_context_manager` is not null. `options` are the
  // handler options of the node's configuration; the base keeps none of them,
  // a subclass reads what it needs in its own constructor.
  OutputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                      CalculatorContextManager* calculator_context_manager,
                      const QuorvantaOptions& options,
                      bool calculator_run_in_parallel);
  OutputStreamHandler(const OutputStreamHandler&) = delete;
  OutputStreamHandler& operator=(const OutputStreamHandler&) = delete;
  virtual ~OutputStreamHandler() = default;

  // Entry `id` becomes `flat_output_stream_managers + id`: a node's output
  // streams are contiguous in the graph's array. Always OK.
  absl::Status InitializeOutputStreamManagers(
      OutputStreamManager* flat_output_stream_managers);

  // Gives every shard of a new context its manager's spec. REQUIRES:
  // `output_shards` is not null. Always OK.
  absl::Status SetupOutputShards(OutputStreamShardSet* output_shards);

  int NumOutputStreams() const { return output_stream_managers_.NumEntries(); }
  OutputStreamManagerSet& OutputStreams() { return output_stream_managers_; }
  // The first stream's name, or an empty string without output streams.
  std::string FirstStreamName() const;

  // Prepares every manager with `error_callback` and resets the propagation
  // state.
  void PrepareForRun(const std::function<void(absl::Status)>& error_callback);

  // Propagates what the calculator wrote during Open(), then the headers, and
  // locks every stream's intro data. REQUIRES: `output_shards` is not null.
  void Open(OutputStreamShardSet* output_shards);

  // Resets every shard with its stream's bound and closed state before an
  // invocation. REQUIRES: `output_shards` is not null. Inline for one output
  // stream.
  void PrepareOutputs(Timestamp input_timestamp,
                      OutputStreamShardSet* output_shards) {
    CHECK(output_shards);
    if (single_stream_ != nullptr) {
      single_stream_->ResetShard(
          &output_shards->Get(output_stream_managers_.BeginId()));
      return;
    }
    PrepareOutputsOfStreams(input_timestamp, output_shards);
  }

  // Called after every invocation at `input_timestamp`. Outside parallel mode
  // the default context's shards are propagated on the calling thread; in
  // parallel mode the invocation's outputs are propagated once every earlier
  // invocation has been.
  void PostProcess(Timestamp input_timestamp);

  // Called when the input side reports a new input timestamp bound; streams
  // with an offset get the bound plus the offset. In parallel mode the bound
  // must not go down. Inline for one output stream outside parallel mode.
  void UpdateTaskTimestampBound(Timestamp timestamp) {
    if (!calculator_run_in_parallel_ && single_stream_ != nullptr) {
      if (timestamp.IsRangeValue())
        single_stream_->PropagateTaskBound(timestamp);
      return;
    }
    UpdateTaskTimestampBoundOfStreams(timestamp);
  }

  // Whether a handler of exactly one output stream prepares, propagates and
  // raises bounds for that stream directly, without walking the collection;
  // returns the previous setting. Read when the managers are set
  // (InitializeOutputStreamManagers()). On by default; for tests of the
  // general path.
  static bool SetSingleStreamPathForTesting(bool enabled);

  // Propagates what is left in `output_shards` (may be null) with the bound
  // Timestamp::Done() and closes every stream. In parallel mode it first
  // waits until no other thread propagates packets or a bound, and nothing is
  // propagated after it: a mirror never receives a bound after Done().
  // REQUIRES: not called from inside this handler's own propagation (a
  // mirror's callback).
  void Close(OutputStreamShardSet* output_shards);

 protected:
  enum PropagationState {
    kIdle = 0,
    kPropagatingPackets = 1,
    kPropagatingBound = 2,
    kPropagationPending = 3,
  };

  // Propagates finished invocations and bounds until nothing is left that may
  // be propagated now. Entered with `timestamp_mutex_` held and the state
  // kIdle; may release the mutex while it calls out, and holds it on return.
  virtual void PropagationLoop()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(timestamp_mutex_) = 0;

  // Computes every open stream's new bound from its shard and
  // `input_timestamp`, hands shard and bound to the stream and closes the
  // streams the calculator closed. REQUIRES: `output_shards` is not null.
  void PropagateOutputPackets(Timestamp input_timestamp,
                              OutputStreamShardSet* output_shards);

  // For every open stream with an offset: raises its bound to `input_bound` +
  // offset when that is above the stream's bound. Values that are not range
  // values are ignored.
  void TryPropagateTimestampBound(Timestamp input_bound);
  // PrepareOutputs() for several streams.
  void PrepareOutputsOfStreams(Timestamp input_timestamp,
                               OutputStreamShardSet* output_shards);
  // UpdateTaskTimestampBound() for several streams or in parallel mode.
  void UpdateTaskTimestampBoundOfStreams(Timestamp timestamp);

  // No thread runs the propagation loop.
  bool PropagationIdle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(timestamp_mutex_) {
    return propagation_state_ == kIdle;
  }

  OutputStreamManagerSet output_stream_managers_;
  // The only stream when the single-stream path is taken, else null.
  OutputStreamManager* single_stream_ = nullptr;
  CalculatorContextManager* const calculator_context_manager_;
  const bool calculator_run_in_parallel_;

  quorvanta::Mutex timestamp_mutex_;
  // Input timestamps of finished invocations not yet propagated, in
  // increasing order. A sorted vector: it holds at most as many entries as
  // invocations are in flight, and keeps its capacity between invocations.
  std::vector<Timestamp> completed_input_timestamps_
      ABSL_GUARDED_BY(timestamp_mutex_);
  Timestamp task_timestamp_bound_ ABSL_GUARDED_BY(timestamp_mutex_);
  PropagationState propagation_state_ ABSL_GUARDED_BY(timestamp_mutex_) = kIdle;
  // Close() has begun in this run: later completions and bounds are ignored.
  bool closing_ ABSL_GUARDED_BY(timestamp_mutex_) = false;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
