/*
 * Carries the results of each finished invocation from the output shards to the stream managers,
 * which forward them to the consumers. Outside parallel mode PostProcess() and bound updates go
 * straight to the managers on the calling thread. In parallel mode they only record the timestamp
 * or bound under `timestamp_mutex_`, and the thread that finds the state idle enters the
 * subclass's PropagationLoop(). The managers must be set before any other step uses them; a run
 * then goes through PrepareForRun(), Open(), the invocations and Close().
 */
#include "quorvanta/framework/output_stream_handler.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "glog/logging.h"

namespace quorvanta {

OutputStreamHandler::OutputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const QuorvantaOptions& /*options*/, bool calculator_run_in_parallel)
    : output_stream_managers_(std::move(tag_map)),
      calculator_context_manager_(calculator_context_manager),
      calculator_run_in_parallel_(calculator_run_in_parallel),
      task_timestamp_bound_(Timestamp::Unset()) {
  CHECK(calculator_context_manager_);
}

namespace {
// Shared by all handlers in the process. A change reaches only handlers whose managers are
// initialized afterwards, since the value is read there and the outcome kept in `single_stream_`.
std::atomic<bool> single_stream_path{true};
}  // namespace

bool OutputStreamHandler::SetSingleStreamPathForTesting(bool enabled) {
  return single_stream_path.exchange(enabled);
}

absl::Status OutputStreamHandler::InitializeOutputStreamManagers(
    OutputStreamManager* flat_output_stream_managers) {
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    // With three streams, ids 0, 1 and 2 get the base pointer plus 0, 1 and 2, so the caller
    // passes the address of this node's first manager, not the start of the whole array.
    output_stream_managers_.Get(id) = flat_output_stream_managers + id.value();
  }
  // Null for no streams as well as for several, so every user of the shortcut tests the pointer
  // and otherwise walks the collection, which also copes with an empty one.
  single_stream_ =
      output_stream_managers_.NumEntries() == 1 &&
              single_stream_path.load(std::memory_order_relaxed)
          ? output_stream_managers_.Get(output_stream_managers_.BeginId())
          : nullptr;
  return absl::OkStatus();
}

absl::Status OutputStreamHandler::SetupOutputShards(
    OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    // Reads the managers, so InitializeOutputStreamManagers() has to come first.
    output_shards->Get(id).SetSpec(output_stream_managers_.Get(id)->Spec());
  }
  return absl::OkStatus();
}

std::string OutputStreamHandler::FirstStreamName() const {
  if (output_stream_managers_.NumEntries() == 0) return std::string();
  return output_stream_managers_.Get(output_stream_managers_.BeginId())->Name();
}

void OutputStreamHandler::PrepareForRun(
    const std::function<void(absl::Status)>& error_callback) {
  for (OutputStreamManager* manager : output_stream_managers_) {
    manager->PrepareForRun(error_callback);
  }
  quorvanta::MutexLock lock(&timestamp_mutex_);
  completed_input_timestamps_.clear();
  // Forgets the last run's bound. Otherwise a new run that starts at a lower timestamp would fail
  // the CHECK_GT in UpdateTaskTimestampBoundOfStreams().
  task_timestamp_bound_ = Timestamp::Unset();
  propagation_state_ = kIdle;
  closing_ = false;
}

void OutputStreamHandler::Open(OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  // The order matters: a header set during Open() is sent before the intro data is locked, because
  // PropagateHeader() reports an error instead of sending once the lock is set.
  PropagateOutputPackets(Timestamp::Unstarted(), output_shards);
  for (OutputStreamManager* manager : output_stream_managers_) {
    manager->PropagateHeader();
    manager->LockIntroData();
  }
}

void OutputStreamHandler::PrepareOutputsOfStreams(
    Timestamp /*input_timestamp*/, OutputStreamShardSet* output_shards) {
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    output_stream_managers_.Get(id)->ResetShard(&output_shards->Get(id));
  }
}

void OutputStreamHandler::PostProcess(Timestamp input_timestamp) {
  if (!calculator_run_in_parallel_) {
    OutputStreamShardSet& outputs =
        calculator_context_manager_->GetDefaultCalculatorContext()->Outputs();
    // The one stream's shard is the set's first and only entry.
    if (single_stream_ != nullptr) {
      single_stream_->PropagateInvocation(input_timestamp, outputs.begin());
      return;
    }
    PropagateOutputPackets(input_timestamp, &outputs);
    return;
  }
  quorvanta::MutexLock lock(&timestamp_mutex_);
  if (closing_) return;
  // Invocations may finish out of order, so the entry goes to its sorted place: with 10 and 30
  // waiting, 20 gives 10, 20, 30. The loop can then compare the front entry with what is still
  // running.
  completed_input_timestamps_.insert(
      std::upper_bound(completed_input_timestamps_.begin(),
                       completed_input_timestamps_.end(), input_timestamp),
      input_timestamp);
  // Marks that work arrived while a bound was on its way out, so the propagating thread can see
  // that it must look again before it goes idle.
  if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kPropagationPending;
    return;
  }
  // Another thread is propagating and will find the new entry.
  if (propagation_state_ != kIdle) return;
  PropagationLoop();
}

void OutputStreamHandler::UpdateTaskTimestampBoundOfStreams(
    Timestamp timestamp) {
  if (!calculator_run_in_parallel_) {
    TryPropagateTimestampBound(timestamp);
    return;
  }
  quorvanta::MutexLock lock(&timestamp_mutex_);
  // A repeated bound is dropped before the check below, so after 20 another 20 is ignored, while
  // 15 is fatal.
  if (closing_ || task_timestamp_bound_ == timestamp) return;
  CHECK_GT(timestamp, task_timestamp_bound_);
  task_timestamp_bound_ = timestamp;
  if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kPropagationPending;
    return;
  }
  if (propagation_state_ != kIdle) return;
  PropagationLoop();
}

void OutputStreamHandler::Close(OutputStreamShardSet* output_shards) {
  if (calculator_run_in_parallel_) {
    // Another thread may still be propagating a bound of an earlier task
    // (the close invocation is scheduled as soon as no context is active, and
    // the propagating thread has recycled its context by then). Once its loop
    // is idle nothing more is propagated, so Done() is the last update every
    // mirror receives.
    quorvanta::MutexLock lock(
        &timestamp_mutex_,
        quorvanta::Condition(this, &OutputStreamHandler::PropagationIdle));
    // Set under the mutex in the same critical section that saw the idle state, so no thread can
    // start a loop in between. The mutex is released at the end of this block, before the managers
    // call out to the mirrors.
    closing_ = true;
  }
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    OutputStreamManager* manager = output_stream_managers_.Get(id);
    // Without shards there are no packets left to hand over, and the manager's Close() alone tells
    // the mirrors that the stream is done.
    if (output_shards != nullptr) {
      manager->PropagateUpdatesToMirrors(Timestamp::Done(),
                                         &output_shards->Get(id));
    }
    manager->Close();
  }
}

void OutputStreamHandler::PropagateOutputPackets(
    Timestamp input_timestamp, OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  // Open() comes through here too, so the shortcut is needed in this place as well as in
  // PostProcess().
  if (single_stream_ != nullptr) {
    single_stream_->PropagateInvocation(input_timestamp,
                                        output_shards->begin());
    return;
  }
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    output_stream_managers_.Get(id)->PropagateInvocation(
        input_timestamp, &output_shards->Get(id));
  }
}

void OutputStreamHandler::TryPropagateTimestampBound(Timestamp input_bound) {
  if (!input_bound.IsRangeValue()) return;
  if (single_stream_ != nullptr) {
    single_stream_->PropagateTaskBound(input_bound);
    return;
  }
  for (OutputStreamManager* manager : output_stream_managers_) {
    manager->PropagateTaskBound(input_bound);
  }
}

}  // namespace quorvanta
