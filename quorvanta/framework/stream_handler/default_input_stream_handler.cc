/*
 * Treats all input streams of a node as one synchronized set. The constructor builds that set from
 * every id in the tag map, and the readiness and filling calls are forwarded to it, so this class
 * adds only the setup and the batch size option.
 */
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"

#include <utility>
#include <vector>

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

// tag_map is passed to the base without std::move because sync_set_ still dereferences it
// afterwards.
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
  // Both the set and the base are prepared for each run; the callbacks are moved into the base
  // call and must not be used after it.
  sync_set_.PrepareForRun();
  InputStreamHandler::PrepareForRun(
      std::move(headers_ready_callback), std::move(notification_callback),
      std::move(schedule_callback), std::move(error_callback));
}

InputStreamHandler::NodeReadiness DefaultInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  return sync_set_.GetReadiness(min_stream_timestamp);
}

void DefaultInputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                             InputStreamShardSet* input_set) {
  sync_set_.FillInputSet(input_timestamp, input_set);
}

}  // namespace quorvanta
