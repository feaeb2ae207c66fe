#include "quorvanta/framework/input_stream_handler.h"

#include <algorithm>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/source_location.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/profiler/graph_profiler.h"

namespace quorvanta {

InputStreamHandler::InputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const QuorvantaOptions& /*options*/, bool calculator_run_in_parallel)
    : input_stream_managers_(std::move(tag_map)),
      calculator_context_manager_(calculator_context_manager),
      calculator_run_in_parallel_(calculator_run_in_parallel) {
  UpdateSingleStreamShape();
}

void InputStreamHandler::UpdateSingleStreamShape() {
  single_stream_shape_ = input_stream_managers_.NumEntries() == 1 &&
                         batch_size_ == 1 && !late_preparation_ &&
                         !process_timestamp_bounds_ &&
                         !calculator_run_in_parallel_;
  SettleSchedulingPath();
}

void InputStreamHandler::SettleSchedulingPath() {
  select_by_head_ = single_stream_shape_ &&
                    head_selection_enabled_ != nullptr &&
                    head_selection_enabled_->load(std::memory_order_relaxed);
  look_without_lock_ =
      select_by_head_ && lock_free_empty_look_.load(std::memory_order_relaxed);
}

// Stream id n is tied to element n of the flat array, so the array must hold one manager per id,
// in id order, and stay in place while the handler uses it.
absl::Status InputStreamHandler::InitializeInputStreamManagers(
    InputStreamManager* flat_input_stream_managers) {
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    input_stream_managers_.Get(id) = flat_input_stream_managers + id.value();
  }
  // The setters may have failed earlier; the first error they recorded surfaces here, after the
  // pointers are set.
  return configuration_status_;
}

InputStreamManager* InputStreamHandler::GetInputStreamManager(
    CollectionItemId id) {
  return input_stream_managers_.Get(id);
}

absl::Status InputStreamHandler::SetupInputShards(
    InputStreamShardSet* input_shards) {
  RET_CHECK(input_shards);
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    const InputStreamManager* manager = input_stream_managers_.Get(id);
    InputStreamShard& shard = input_shards->Get(id);
    // Passes the address of the manager's name, not a copy of the text.
    shard.SetName(&manager->Name());
    shard.SetHeader(manager->Header());
  }
  return absl::OkStatus();
}

// Refreshes the headers alone, for shards that were set up before the streams received theirs.
void InputStreamHandler::UpdateInputShardHeaders(
    InputStreamShardSet* input_shards) {
  CHECK(input_shards);
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    input_shards->Get(id).SetHeader(input_stream_managers_.Get(id)->Header());
  }
}

namespace {
// Whether the profiler of the node behind `calculator_context_manager` has a
// tracer: the only thing that records the trace events of this handler.
bool NodeIsTraced(const CalculatorContextManager* calculator_context_manager) {
  if (calculator_context_manager == nullptr) return false;
  const CalculatorState* state =
      calculator_context_manager->GetCalculatorState();
  if (state == nullptr) return false;
  const ProfilingContext* profiler = state->GetProfilingContext();
  return profiler != nullptr && profiler->tracer() != nullptr;
}
}  // namespace

void InputStreamHandler::PrepareForRun(
    std::function<void()> headers_ready_callback,
    std::function<void()> notification_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback) {
  headers_ready_callback_ = std::move(headers_ready_callback);
  notification_callback_ = std::move(notification_callback);
  schedule_callback_ = std::move(schedule_callback);
  error_callback_ = std::move(error_callback);
  int unset_header_count = 0;
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->PrepareForRun();
    if (!manager->BackEdge()) ++unset_header_count;
  }
  unset_header_count_.store(unset_header_count);
  prepared_context_for_close_ = false;
  late_input_set_pending_.store(false);
  traced_ = NodeIsTraced(calculator_context_manager_);
  SettleSchedulingPath();
}

void InputStreamHandler::SetQueueSizeCallbacks(
    InputStreamManager::QueueSizeCallback becomes_full_callback,
    InputStreamManager::QueueSizeCallback becomes_not_full_callback) {
  // The callbacks are passed on without std::move because each manager in the loop needs them.
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->SetQueueSizeCallbacks(becomes_full_callback,
                                   becomes_not_full_callback);
  }
}

void InputStreamHandler::SetHeader(CollectionItemId id, const Packet& header) {
  InputStreamManager* manager = input_stream_managers_.Get(id);
  absl::Status result = manager->SetHeader(header);
  // A rejected header is reported but not counted, so this call cannot complete the set of
  // headers.
  if (!result.ok()) {
    error_callback_(result);
    return;
  }
  // A back edge's header can only come after the node itself has opened, so
  // it is not waited for.
  if (manager->BackEdge()) return;
  CHECK(unset_header_count_ > 0);
  // fetch_sub returns the value before the decrement, so only the call that takes the count from 1
  // to 0 fires the callback, even if headers arrive on several threads. From a count of 2, the
  // first call sees 2 and the second sees 1.
  if (unset_header_count_.fetch_sub(1) == 1) headers_ready_callback_();
}

void InputStreamHandler::SetMaxQueueSize(CollectionItemId id,
                                         int max_queue_size) {
  input_stream_managers_.Get(id)->SetMaxQueueSize(max_queue_size);
}

void InputStreamHandler::SetMaxQueueSize(int max_queue_size) {
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->SetMaxQueueSize(max_queue_size);
  }
}

void InputStreamHandler::AddPackets(CollectionItemId id,
                                    const std::list<Packet>& packets) {
  InputStreamManager* manager = input_stream_managers_.Get(id);
  if (ABSL_PREDICT_FALSE(traced_) && !packets.empty()) {
    LogQueuedPackets(GetCalculatorContext(calculator_context_manager_), manager,
                     packets.back());
  }
  bool notify = false;
  {
    absl::Status result =
        manager->AddOrMovePackets</*kMove=*/false>(packets, &notify);
    // A failed add leaves `notify` false.
    if (ABSL_PREDICT_FALSE(!result.ok())) {
      error_callback_(result);
      return;
    }
  }
  if (notify) notification_callback_();
}

void InputStreamHandler::MovePackets(CollectionItemId id,
                                     std::list<Packet>* packets) {
  InputStreamManager* manager = input_stream_managers_.Get(id);
  if (ABSL_PREDICT_FALSE(traced_) && !packets->empty()) {
    LogQueuedPackets(GetCalculatorContext(calculator_context_manager_), manager,
                     packets->back());
  }
  bool notify = false;
  {
    absl::Status result =
        manager->AddOrMovePackets</*kMove=*/true>(*packets, &notify);
    // A failed add leaves `notify` false. The status is gone before the
    // notification, which ends the call.
    if (ABSL_PREDICT_FALSE(!result.ok())) {
      error_callback_(result);
      return;
    }
  }
  if (notify) notification_callback_();
}

// A higher bound can make the node ready without a new packet, because it rules out earlier
// arrivals on an empty stream. That is why it notifies just as AddPackets does.
void InputStreamHandler::SetNextTimestampBound(CollectionItemId id,
                                               Timestamp bound) {
  bool notify = false;
  absl::Status result =
      input_stream_managers_.Get(id)->SetNextTimestampBound(bound, &notify);
  if (!result.ok()) error_callback_(result);
  if (notify) notification_callback_();
}

namespace {
// Records that the node of `calculator_context` became ready or not ready.
inline void LogReadiness(const CalculatorContext& calculator_context,
                         GraphTrace::EventType event_type) {
  ProfilingContext* profiler = calculator_context.GetProfilingContext();
  if (ABSL_PREDICT_TRUE(profiler == nullptr || profiler->tracer() == nullptr)) {
    return;
  }
  LogEvent(profiler,
           TraceEvent(event_type).set_node_id(calculator_context.NodeId()));
}

// LogReadiness() when the handler's settled flag says the node is traced:
// with tracing off it costs a load and a branch.
inline void LogReadinessIfTraced(bool traced,
                                 const CalculatorContext& calculator_context,
                                 GraphTrace::EventType event_type) {
  if (ABSL_PREDICT_TRUE(!traced)) return;
  LogReadiness(calculator_context, event_type);
}
}  // namespace

std::atomic<bool> InputStreamHandler::lock_free_empty_look_{true};

bool InputStreamHandler::SetLockFreeEmptyLookForTesting(bool enabled) {
  return lock_free_empty_look_.exchange(enabled);
}

void InputStreamHandler::TraceNotReady() {
  LogReadiness(*calculator_context_manager_->GetDefaultCalculatorContext(),
               GraphTrace::NOT_READY);
}

bool InputStreamHandler::ScheduleInvocations(int max_allowance,
                                             Timestamp* input_bound) {
  *input_bound = Timestamp::Unset();
  // The selection by the stream's head implies one input stream and no late
  // preparation, so the tests below do not apply to it.
  if (select_by_head_) {
    // The first turn of the loop of ScheduleSingleStreamInvocations() when
    // the stream is empty and not done, without setting up the loop's frame:
    // the look after an invocation usually ends here.
    Timestamp bound;
    if (max_allowance > 0 && look_without_lock_ &&
        (*input_stream_managers_.begin())->EmptyAtBound(&bound) &&
        bound != Timestamp::Done()) {
      *input_bound = bound;
      LogReadinessIfTraced(
          traced_, *calculator_context_manager_->GetDefaultCalculatorContext(),
          GraphTrace::NOT_READY);
      return false;
    }
    return ScheduleSingleStreamInvocations(max_allowance, input_bound);
  }
  if (input_stream_managers_.NumEntries() == 0) {
    // A source node runs once per call.
    schedule_callback_(
        calculator_context_manager_->GetDefaultCalculatorContext());
    return true;
  }

  // With late preparation the queue heads move only when the input set is
  // filled: until then readiness would select the same timestamp again.
  if (late_preparation_ && late_input_set_pending_.load()) return false;
  return ScheduleInvocationsByReadiness(max_allowance, input_bound);
}

// Out of line, so that the single-stream case does not set up this loop's
// frame.
bool InputStreamHandler::ScheduleInvocationsByReadiness(
    int max_allowance, Timestamp* input_bound) {
  int invocations_scheduled = 0;
  while (invocations_scheduled < max_allowance) {
    Timestamp input_timestamp;
    const NodeReadiness node_readiness = GetNodeReadiness(&input_timestamp);
    if (node_readiness == NodeReadiness::kNotReady) {
      CalculatorContext* default_context =
          calculator_context_manager_->GetDefaultCalculatorContext();
      // The timestamps of an incomplete batch are not processed yet, so the
      // output side may not move past the oldest of them.
      if (batch_size_ > 1 &&
          calculator_context_manager_->ContextHasInputTimestamp(
              *default_context)) {
        *input_bound = default_context->InputTimestamp();
      } else {
        *input_bound = input_timestamp;
      }
      LogReadinessIfTraced(traced_, *default_context, GraphTrace::NOT_READY);
      break;
    }
    if (node_readiness == NodeReadiness::kReadyForProcess) {
      CalculatorContext* calculator_context =
          calculator_context_manager_->PrepareCalculatorContext(
              input_timestamp);
      calculator_context_manager_->PushInputTimestampToContext(
          calculator_context, input_timestamp);
      if (late_preparation_) {
        // Set before the callback: the invocation may run, and fill its
        // input set, before the callback returns. Batching is excluded with
        // late preparation, so the context is complete.
        late_input_set_pending_.store(true);
        schedule_callback_(calculator_context);
        ++invocations_scheduled;
        break;
      }
      FillInputSet(input_timestamp, &calculator_context->Inputs());
      if (calculator_context_manager_->NumberOfContextTimestamps(
              *calculator_context) == batch_size_) {
        schedule_callback_(calculator_context);
        ++invocations_scheduled;
      }
      LogReadinessIfTraced(traced_, *calculator_context,
                           GraphTrace::READY_FOR_PROCESS);
      continue;
    }
    CHECK(node_readiness == NodeReadiness::kReadyForClose);
    if (ScheduleCloseInvocation()) ++invocations_scheduled;
    break;
  }
  return invocations_scheduled > 0;
}

// The loop above for one stream read by its head, one invocation at a time
// in the default context: the stream's pop decides readiness and fills the
// shard together, and the context's timestamp is pushed after it (nothing
// reads the context before the schedule callback).
bool InputStreamHandler::ScheduleSingleStreamInvocations(
    int max_allowance, Timestamp* input_bound) {
  InputStreamManager* const stream = *input_stream_managers_.begin();
  CalculatorContext* const context =
      calculator_context_manager_->GetDefaultCalculatorContext();
  InputStreamShard* const shard = context->Inputs().begin();
  int invocations_scheduled = 0;
  while (invocations_scheduled < max_allowance) {
    Timestamp input_timestamp;
    // A turn after a pop reads the stream without its lock first: when the
    // queue is empty that gives the same answer as the locked pop (the
    // bound), and a packet or bound that arrives meanwhile notifies the node,
    // which looks again (see InputStreamManager::EmptyAtBound()). The first
    // turn pops at once: ScheduleInvocations() has just made that read.
    const bool empty =
        (invocations_scheduled > 0 && look_without_lock_ &&
         stream->EmptyAtBound(&input_timestamp)) ||
        !stream->PopQueueHeadAtItsTimestampInto(
            &input_timestamp, [shard](Packet&& front, bool is_done) {
              shard->AddPacket(std::move(front), is_done);
            });
    if (empty) {
      if (input_timestamp != Timestamp::Done()) {
        *input_bound = input_timestamp;
        LogReadinessIfTraced(traced_, *context, GraphTrace::NOT_READY);
      } else if (ScheduleCloseInvocation()) {
        ++invocations_scheduled;
      }
      break;
    }
    calculator_context_manager_->PushInputTimestampToContext(context,
                                                             input_timestamp);
    // As above: a context that already carries a timestamp is scheduled
    // already and takes the further ones without being scheduled again.
    if (calculator_context_manager_->NumberOfContextTimestamps(*context) == 1) {
      schedule_callback_(context);
      ++invocations_scheduled;
    }
    LogReadinessIfTraced(traced_, *context, GraphTrace::READY_FOR_PROCESS);
  }
  return invocations_scheduled > 0;
}

// Close only once, and only after every invocation has finished.
bool InputStreamHandler::ScheduleCloseInvocation() {
  if (calculator_context_manager_->HasActiveContexts() ||
      prepared_context_for_close_) {
    return false;
  }
  CalculatorContext* default_context =
      calculator_context_manager_->GetDefaultCalculatorContext();
  calculator_context_manager_->PushInputTimestampToContext(default_context,
                                                           Timestamp::Done());
  schedule_callback_(default_context);
  prepared_context_for_close_ = true;
  LogReadinessIfTraced(traced_, *default_context, GraphTrace::READY_FOR_CLOSE);
  return true;
}

void InputStreamHandler::ClearCurrentPackets(InputStreamShardSet* input_set) {
  for (InputStreamShard& shard : *input_set) {
    shard.ClearCurrentPacket();
  }
}

void InputStreamHandler::FinalizeInputSet(Timestamp input_timestamp,
                                          InputStreamShardSet* input_set) {
  if (!late_preparation_) return;
  FillInputSet(input_timestamp, input_set);
  // The queue heads have moved past `input_timestamp`.
  late_input_set_pending_.store(false);
}

void InputStreamHandler::Close() {
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->Close();
  }
}

absl::Status InputStreamHandler::SetBatchSize(int batch_size) {
  if (batch_size < 1) {
    return RecordConfigurationError(
        InvalidArgumentErrorBuilder(QUORVANTA_LOC)
        << "The batch size must be at least 1, but it is " << batch_size
        << ".");
  }
  if (batch_size != 1) {
    if (calculator_run_in_parallel_) {
      return RecordConfigurationError(
          InvalidArgumentErrorBuilder(QUORVANTA_LOC)
          << "Batching cannot be combined with parallel execution.");
    }
    if (late_preparation_) {
      return RecordConfigurationError(
          InvalidArgumentErrorBuilder(QUORVANTA_LOC)
          << "Batching cannot be combined with late preparation.");
    }
    if (input_stream_managers_.NumEntries() == 0) {
      return RecordConfigurationError(
          InvalidArgumentErrorBuilder(QUORVANTA_LOC)
          << "Source nodes cannot batch input packets.");
    }
  }
  batch_size_ = batch_size;
  UpdateSingleStreamShape();
  return absl::OkStatus();
}

absl::Status InputStreamHandler::SetLatePreparation(bool late_preparation) {
  if (late_preparation && batch_size_ != 1) {
    return RecordConfigurationError(
        InvalidArgumentErrorBuilder(QUORVANTA_LOC)
        << "Batching cannot be combined with late preparation.");
  }
  late_preparation_ = late_preparation;
  UpdateSingleStreamShape();
  return absl::OkStatus();
}

// Keeps the first error for InitializeInputStreamManagers to return, so a later failure cannot
// hide the original one. The caller of the setter still gets its own error directly.
absl::Status InputStreamHandler::RecordConfigurationError(absl::Status status) {
  if (configuration_status_.ok()) configuration_status_ = status;
  return status;
}

std::vector<std::tuple<std::string, int, int, Timestamp>>
InputStreamHandler::GetMonitoringInfo() {
  std::vector<std::tuple<std::string, int, int, Timestamp>> monitoring_info;
  for (InputStreamManager* manager : input_stream_managers_) {
    // Lets the method be called while a stream has no manager yet.
    if (manager == nullptr) continue;
    monitoring_info.emplace_back(manager->Name(), manager->QueueSize(),
                                 manager->NumPacketsAdded(),
                                 manager->MinTimestampOrBound(nullptr));
  }
  return monitoring_info;
}

// Gives a phrase to put into messages: streams a and b become "input streams: <a,b>", and a alone
// becomes "input stream: <a>".
std::string InputStreamHandler::DebugStreamNames() const {
  const std::vector<std::string>& names =
      input_stream_managers_.TagMap()->Names();
  if (names.empty()) return "no input streams";
  if (names.size() == 1) return absl::StrCat("input stream: <", names[0], ">");
  return absl::StrCat("input streams: <", absl::StrJoin(names, ","), ">");
}

void InputStreamHandler::PopPacketIntoShard(InputStreamManager* stream,
                                            Timestamp input_timestamp,
                                            InputStreamShard* shard) {
  int num_packets_dropped = 0;
  bool stream_is_done = false;
  Packet current_packet = stream->PopPacketAtTimestamp(
      input_timestamp, &num_packets_dropped, &stream_is_done);
  CHECK_EQ(num_packets_dropped, 0)
      << absl::Substitute("Dropped $0 packet(s) on input stream \"$1\".",
                          num_packets_dropped, stream->Name());
  AddPacketToShard(shard, std::move(current_packet), stream_is_done);
}

// Stores only ids and looks the managers up on each call, so a set can be built before
// InitializeInputStreamManagers has run. The handler must outlive it.
InputStreamHandler::SyncSet::SyncSet(InputStreamHandler* input_stream_handler,
                                     std::vector<CollectionItemId> stream_ids)
    : input_stream_handler_(input_stream_handler),
      stream_ids_(std::move(stream_ids)) {}

// Without this reset, a second run that processes timestamp bounds would skip every timestamp up
// to the last one of the run before.
void InputStreamHandler::SyncSet::PrepareForRun() {
  last_processed_ts_ = Timestamp::Unset();
}

// Readiness from the streams' heads only: an empty stream contributes its
// bound (nothing earlier can arrive), a non-empty one its front packet. The
// set is ready at the smallest front packet when every empty stream is past
// it. With timestamp bounds processed, it is also ready at the last settled
// timestamp, once per timestamp.
InputStreamHandler::NodeReadiness InputStreamHandler::SyncSet::GetReadiness(
    Timestamp* min_stream_timestamp) {
  // Done() is the neutral start for both minimums: min_bound keeps it when no stream is empty,
  // min_packet when no stream has a packet.
  Timestamp min_bound = Timestamp::Done();
  Timestamp min_packet = Timestamp::Done();
  for (CollectionItemId id : stream_ids_) {
    bool is_empty = false;
    const Timestamp stream_timestamp =
        input_stream_handler_->input_stream_managers_.Get(id)
            ->MinTimestampOrBound(&is_empty);
    if (is_empty) {
      min_bound = std::min(min_bound, stream_timestamp);
    } else {
      min_packet = std::min(min_packet, stream_timestamp);
    }
  }
  *min_stream_timestamp = std::min(min_packet, min_bound);
  // Reached only when every stream is empty and its bound is Done(), since a queued packet or an
  // open stream would give a smaller value.
  if (*min_stream_timestamp == Timestamp::Done()) {
    last_processed_ts_ = Timestamp::Done().PreviousAllowedInStream();
    return NodeReadiness::kReadyForClose;
  }

  if (!input_stream_handler_->process_timestamp_bounds_) {
    // The comparison is strict. With a front packet at 10 and an empty stream whose bound is 10, a
    // packet at 10 may still arrive there, so the set has to wait; a bound of 11 makes it ready at
    // 10.
    if (min_bound > min_packet) {
      last_processed_ts_ = *min_stream_timestamp;
      return NodeReadiness::kReadyForProcess;
    }
    return NodeReadiness::kNotReady;
  }

  // A smallest bound of 15 settles everything up to 14. With a front packet at 20 the input
  // timestamp is then 14, without any packet, while a front packet at 12 is taken first. A packet
  // at PostStream is used as it stands once the bounds of all empty streams lie beyond PostStream.
  const Timestamp settled = min_packet == Timestamp::PostStream() &&
                                    min_bound > Timestamp::PostStream()
                                ? min_packet
                                : min_bound.PreviousAllowedInStream();
  const Timestamp input_timestamp = std::min(min_packet, settled);
  // Being strictly greater is what makes each timestamp ready only once: after 14 was reported, an
  // unchanged bound of 15 yields 14 again and is refused. The floor of Unstarted applies while
  // nothing has been processed yet.
  if (input_timestamp > std::max(last_processed_ts_, Timestamp::Unstarted())) {
    *min_stream_timestamp = input_timestamp;
    last_processed_ts_ = input_timestamp;
    return NodeReadiness::kReadyForProcess;
  }
  // *min_stream_timestamp still holds the smallest head of the streams, which tells the caller
  // what the node is waiting at.
  return NodeReadiness::kNotReady;
}

// Bounds of empty streams are ignored, so the result is Done() when no packet is queued.
Timestamp InputStreamHandler::SyncSet::MinPacketTimestamp() const {
  Timestamp min_packet = Timestamp::Done();
  for (CollectionItemId id : stream_ids_) {
    bool is_empty = false;
    const Timestamp stream_timestamp =
        input_stream_handler_->input_stream_managers_.Get(id)
            ->MinTimestampOrBound(&is_empty);
    if (!is_empty) min_packet = std::min(min_packet, stream_timestamp);
  }
  return min_packet;
}

void InputStreamHandler::SyncSet::FillInputSet(Timestamp input_timestamp,
                                               InputStreamShardSet* input_set) {
  CHECK(input_timestamp.IsAllowedInStream());
  CHECK(input_set);
  for (CollectionItemId id : stream_ids_) {
    input_stream_handler_->PopPacketIntoShard(
        input_stream_handler_->input_stream_managers_.Get(id), input_timestamp,
        &input_set->Get(id));
  }
}

// Pops nothing, so the queues stay as they are. Each shard gets an empty packet stamped one step
// before its stream's head: a head at 20 shows up as 19, the last timestamp already settled.
void InputStreamHandler::SyncSet::FillInputBounds(
    InputStreamShardSet* input_set) {
  for (CollectionItemId id : stream_ids_) {
    const Timestamp bound =
        input_stream_handler_->input_stream_managers_.Get(id)
            ->MinTimestampOrBound(nullptr);
    input_stream_handler_->AddPacketToShard(
        &input_set->Get(id), Packet().At(bound.PreviousAllowedInStream()),
        bound == Timestamp::Done());
  }
}

void LogQueuedPackets(CalculatorContext* calculator_context,
                      InputStreamManager* stream, const Packet& packet) {
  // Without a context there is no node to attribute the event to.
  if (calculator_context == nullptr) return;
  ProfilingContext* profiler = calculator_context->GetProfilingContext();
  // Without a tracer the event would be dropped: the queue is not looked at.
  if (profiler == nullptr || profiler->tracer() == nullptr) return;
  TraceEvent event = TraceEvent(GraphTrace::PACKET_QUEUED)
                         .set_node_id(calculator_context->NodeId())
                         .set_input_ts(packet.Timestamp())
                         .set_packet_ts(packet.Timestamp())
                         .set_stream_id(&stream->Name())
                         .set_event_data(stream->QueueSize() + 1);
  LogEvent(profiler, event);
  const Packet head = stream->QueueHead();
  if (!head.IsEmpty()) {
    LogEvent(profiler, event.set_packet_ts(head.Timestamp()));
  }
}

}  // namespace quorvanta
