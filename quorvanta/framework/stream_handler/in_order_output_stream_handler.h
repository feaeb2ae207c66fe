#ifndef QUORVANTA_FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_
#define QUORVANTA_FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_

#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/output_stream_handler.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {

// The default output stream handler, registered as
// "InOrderOutputStreamHandler". In parallel mode it holds a finished
// invocation back until every invocation with a smaller input timestamp has
// been propagated, so downstream streams see timestamps in increasing order,
// and it propagates the node's input timestamp bound only while no invocation
// is in flight. Outside parallel mode it behaves as its base class.
//
// Thread-safety: as OutputStreamHandler; exactly one thread runs the
// propagation loop at a time, other threads record their event and return.
// The loop asks the context manager for the front context and whether any is
// active while holding timestamp_mutex_ (lock order: timestamp_mutex_, then
// the context manager's mutex); it releases timestamp_mutex_ while it
// propagates packets or bounds and recycles a context.
class InOrderOutputStreamHandler : public OutputStreamHandler {
 public:
  InOrderOutputStreamHandler(
      std::shared_ptr<tool::TagMap> tag_map,
      CalculatorContextManager* calculator_context_manager,
      const QuorvantaOptions& options, bool calculator_run_in_parallel)
      : OutputStreamHandler(std::move(tag_map), calculator_context_manager,
                            options, calculator_run_in_parallel) {}

 private:
  void PropagationLoop()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(timestamp_mutex_) override;

  // Propagates the finished front context `*calculator_context` at
  // `*context_timestamp`, recycles it and picks the next state and, when the
  // state stays kPropagatingPackets, the next front context.
  void PropagatePackets(CalculatorContext** calculator_context,
                        Timestamp* context_timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(timestamp_mutex_);

  // Propagates the task timestamp bound and picks the next state, taking into
  // account what arrived while the mutex was released.
  void PropagationBound(CalculatorContext** calculator_context,
                        Timestamp* context_timestamp)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(timestamp_mutex_);
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_STREAM_HANDLER_IN_ORDER_OUTPUT_STREAM_HANDLER_H_
