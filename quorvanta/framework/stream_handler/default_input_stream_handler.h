#ifndef QUORVANTA_FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_
#define QUORVANTA_FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_

#include <atomic>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/input_stream_handler.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {

// The default input stream handler, registered as
// "DefaultInputStreamHandler": all input streams form one set synchronised on
// timestamps, so the node runs at T only when every input stream has a packet
// at T or is known to have none there. Reads the batch_size of the
// DefaultInputStreamHandlerOptions extension of its options; an invalid batch
// setting is reported by InitializeInputStreamManagers().
// Thread-safety: as InputStreamHandler.
class DefaultInputStreamHandler : public InputStreamHandler {
 public:
  DefaultInputStreamHandler(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const QuorvantaOptions& options, bool calculator_run_in_parallel);

  // Resets the sync set, then prepares as the base class does.
  void PrepareForRun(std::function<void()> headers_ready_callback,
                     std::function<void()> notification_callback,
                     std::function<void(CalculatorContext*)> schedule_callback,
                     std::function<void(absl::Status)> error_callback) override;

  // Whether a node with one input stream and no timestamp bound processing
  // computes readiness and fills its input set straight from that stream
  // (the default), instead of through the general synchronised set; both
  // decide alike. Returns the previous setting. For tests; call only while no
  // handler runs.
  static bool SetSingleStreamPathForTesting(bool enabled);

  // Whether the single-stream path, when input sets are filled as soon as an
  // invocation is scheduled, takes the packet off the stream while it
  // computes readiness (one lock of the stream per invocation, the default)
  // instead of reading the stream for readiness and popping it for the input
  // set; both decide alike. Returns the previous setting. For tests; call
  // only while no handler runs.
  static bool SetFusedSelectionForTesting(bool enabled);

 protected:
  NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override;
  void FillInputSet(Timestamp input_timestamp,
                    InputStreamShardSet* input_set) override;

 private:
  // The one input stream when the single-stream path applies, else null.
  InputStreamManager* SingleStream() const;

  static std::atomic<bool> single_stream_path_;
  static std::atomic<bool> fused_selection_;
  // Both switches above: the base then schedules a one-stream node outside
  // parallel mode by the stream's head itself.
  static std::atomic<bool> head_selection_;

  SyncSet sync_set_;
  // With the fused selection: the packet that readiness took off the stream,
  // and whether the stream was done after it, until FillInputSet() moves the
  // packet into the input set. Used on the scheduling thread only.
  bool packet_selected_ = false;
  Packet selected_packet_;
  bool selected_stream_is_done_ = false;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_STREAM_HANDLER_DEFAULT_INPUT_STREAM_HANDLER_H_
