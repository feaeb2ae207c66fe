#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"

#include <utility>
#include <vector>

#include "glog/logging.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"

namespace quorvanta {
namespace {

// EndId() is one past the last id, so an empty map gives an empty list.
std::vector<CollectionItemId> AllStreamIds(const tool::TagMap& tag_map) {
  std::vector<CollectionItemId> ids;
  ids.reserve(tag_map.NumEntries());
  for (CollectionItemId id = tag_map.BeginId(); id < tag_map.EndId(); ++id) {
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// The string is the lookup key in the registry; it is independent of the class name.
QUORVANTA_REGISTER_CLASS(InputStreamHandlerRegistry,
                         "DefaultInputStreamHandler",
                         DefaultInputStreamHandler);

DefaultInputStreamHandler::DefaultInputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const QuorvantaOptions& options, bool calculator_run_in_parallel)
    : InputStreamHandler(tag_map, calculator_context_manager, options,
                         calculator_run_in_parallel),
      sync_set_(this, AllStreamIds(*tag_map)) {
  SelectSingleStreamByItsHead(&head_selection_);
  if (options.HasExtension(DefaultInputStreamHandlerOptions::ext)) {
    // A rejected value is kept and reported by
    // InitializeInputStreamManagers(); the batch size stays 1.
    SetBatchSize(options.GetExtension(DefaultInputStreamHandlerOptions::ext)
                     .batch_size())
        .IgnoreError();
  }
}

void DefaultInputStreamHandler::PrepareForRun(
    std::function<void()> headers_ready_callback,
    std::function<void()> notification_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback) {
  sync_set_.PrepareForRun();
  packet_selected_ = false;
  selected_packet_ = Packet();
  InputStreamHandler::PrepareForRun(
      std::move(headers_ready_callback), std::move(notification_callback),
      std::move(schedule_callback), std::move(error_callback));
}

std::atomic<bool> DefaultInputStreamHandler::single_stream_path_{true};

std::atomic<bool> DefaultInputStreamHandler::fused_selection_{true};
std::atomic<bool> DefaultInputStreamHandler::head_selection_{true};

bool DefaultInputStreamHandler::SetSingleStreamPathForTesting(bool enabled) {
  const bool previous = single_stream_path_.exchange(enabled);
  head_selection_.store(enabled && fused_selection_.load());
  return previous;
}

bool DefaultInputStreamHandler::SetFusedSelectionForTesting(bool enabled) {
  const bool previous = fused_selection_.exchange(enabled);
  head_selection_.store(enabled && single_stream_path_.load());
  return previous;
}

// With bound processing the set also remembers the last settled timestamp,
// so that path always goes through the set. The setting is made before a run
// starts; the set's memory of the last processed timestamp is used only with
// bound processing.
InputStreamManager* DefaultInputStreamHandler::SingleStream() const {
  if (input_stream_managers_.NumEntries() != 1 || ProcessTimestampBounds() ||
      !single_stream_path_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  // The one entry; its index was checked when the collection was built.
  return *input_stream_managers_.begin();
}

// With late preparation the input set is filled when the invocation runs,
// so readiness must leave the packet queued; otherwise every ready decision
// is followed at once by FillInputSet() at the same timestamp, and the fused
// selection pops the packet in the same critical section as it decides.
InputStreamHandler::NodeReadiness DefaultInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  InputStreamManager* stream = SingleStream();
  if (stream == nullptr) return sync_set_.GetReadiness(min_stream_timestamp);
  // One stream: ready at its front packet, ready for close when it is empty
  // and done, otherwise waiting at its bound.
  if (!LatePreparation() && fused_selection_.load(std::memory_order_relaxed)) {
    CHECK(!packet_selected_);
    if (stream->PopQueueHeadAtItsTimestamp(min_stream_timestamp,
                                           &selected_packet_,
                                           &selected_stream_is_done_)) {
      packet_selected_ = true;
      return NodeReadiness::kReadyForProcess;
    }
  } else {
    bool is_empty = false;
    *min_stream_timestamp = stream->MinTimestampOrBound(&is_empty);
    if (!is_empty) return NodeReadiness::kReadyForProcess;
  }
  if (*min_stream_timestamp == Timestamp::Done()) {
    return NodeReadiness::kReadyForClose;
  }
  return NodeReadiness::kNotReady;
}

void DefaultInputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                             InputStreamShardSet* input_set) {
  InputStreamManager* stream = SingleStream();
  if (stream == nullptr) {
    sync_set_.FillInputSet(input_timestamp, input_set);
    return;
  }
  CHECK(input_timestamp.IsAllowedInStream());
  CHECK(input_set);
  // The input set is built over the same one-entry tag map.
  DCHECK_EQ(input_set->NumEntries(), 1);
  InputStreamShard* shard = input_set->begin();
  if (packet_selected_) {
    DCHECK_EQ(selected_packet_.Timestamp(), input_timestamp);
    packet_selected_ = false;
    AddPacketToShard(shard, std::move(selected_packet_),
                     selected_stream_is_done_);
    return;
  }
  PopPacketIntoShard(stream, input_timestamp, shard);
}

}  // namespace quorvanta
