#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"

#include <utility>
#include <vector>

#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"

namespace quorvanta {
namespace {

std::vector<CollectionItemId> AllStreamIds(const tool::TagMap& tag_map) {
  std::vector<CollectionItemId> ids;
  ids.reserve(tag_map.NumEntries());
  for (CollectionItemId id = tag_map.BeginId(); id < tag_map.EndId(); ++id) {
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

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
  InputStreamHandler::PrepareForRun(
      std::move(headers_ready_callback), std::move(notification_callback),
      std::move(schedule_callback), std::move(error_callback));
}

std::atomic<bool> DefaultInputStreamHandler::single_stream_path_{true};

bool DefaultInputStreamHandler::SetSingleStreamPathForTesting(bool enabled) {
  return single_stream_path_.exchange(enabled);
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
  return input_stream_managers_.Get(input_stream_managers_.BeginId());
}

InputStreamHandler::NodeReadiness DefaultInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  InputStreamManager* stream = SingleStream();
  if (stream == nullptr) return sync_set_.GetReadiness(min_stream_timestamp);
  // One stream: ready at its front packet, ready for close when it is empty
  // and done, otherwise waiting at its bound.
  bool is_empty = false;
  *min_stream_timestamp = stream->MinTimestampOrBound(&is_empty);
  if (!is_empty) return NodeReadiness::kReadyForProcess;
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
  int num_packets_dropped = 0;
  bool stream_is_done = false;
  Packet current_packet = stream->PopPacketAtTimestamp(
      input_timestamp, &num_packets_dropped, &stream_is_done);
  CHECK_EQ(num_packets_dropped, 0)
      << absl::Substitute("Dropped $0 packet(s) on input stream \"$1\".",
                          num_packets_dropped, stream->Name());
  AddPacketToShard(&input_set->Get(input_set->BeginId()),
                   std::move(current_packet), stream_is_done);
}

}  // namespace quorvanta
