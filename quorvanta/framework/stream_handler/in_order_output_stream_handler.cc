#include "quorvanta/framework/stream_handler/in_order_output_stream_handler.h"

#include "glog/logging.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"

namespace quorvanta {

QUORVANTA_REGISTER_CLASS(OutputStreamHandlerRegistry,
                         "InOrderOutputStreamHandler",
                         InOrderOutputStreamHandler);

// The loop is a small state machine over propagation_state_:
//   kIdle                -> kPropagatingPackets  the front context finished
//   kIdle                -> kPropagatingBound    no invocation in flight
//   kPropagatingPackets  -> kPropagatingPackets  the next front context
//                                                finished too
//   kPropagatingPackets  -> kPropagatingBound    nothing left in flight and
//                                                the task bound moved past it
//   kPropagatingBound    -> kPropagationPending  (another thread, meanwhile)
//   kPropagationPending  -> kPropagatingPackets, kPropagatingBound or kIdle
// Every other outcome ends in kIdle, which ends the loop.
void InOrderOutputStreamHandler::PropagationLoop() {
  CHECK(propagation_state_ == kIdle);
  CalculatorContext* calculator_context = nullptr;
  Timestamp context_timestamp;
  if (calculator_context_manager_->HasActiveContexts()) {
    calculator_context = calculator_context_manager_->GetFrontCalculatorContext(
        &context_timestamp);
    if (!completed_input_timestamps_.empty()) {
      const Timestamp completed_timestamp =
          *completed_input_timestamps_.begin();
      if (context_timestamp != completed_timestamp) {
        // The earliest invocation is still running; it propagates when it
        // finishes.
        CHECK_LT(context_timestamp, completed_timestamp);
        return;
      }
      propagation_state_ = kPropagatingPackets;
    }
  } else {
    propagation_state_ = kPropagatingBound;
  }

  while (propagation_state_ != kIdle) {
    if (propagation_state_ == kPropagatingPackets) {
      PropagatePackets(&calculator_context, &context_timestamp);
    } else {
      CHECK(kPropagatingBound == propagation_state_);
      PropagationBound(&calculator_context, &context_timestamp);
    }
  }
}

void InOrderOutputStreamHandler::PropagatePackets(
    CalculatorContext** calculator_context, Timestamp* context_timestamp) {
  timestamp_mutex_.Unlock();
  PropagateOutputPackets(*context_timestamp, &(*calculator_context)->Outputs());
  calculator_context_manager_->RecycleCalculatorContext();
  timestamp_mutex_.Lock();

  completed_input_timestamps_.erase(completed_input_timestamps_.begin());
  const bool has_active_contexts =
      calculator_context_manager_->HasActiveContexts();
  if (completed_input_timestamps_.empty() && !has_active_contexts) {
    // The input side may have moved on meanwhile; its bound can go out now.
    propagation_state_ =
        task_timestamp_bound_ <= context_timestamp->NextAllowedInStream()
            ? kIdle
            : kPropagatingBound;
    return;
  }
  if (!has_active_contexts) {
    propagation_state_ = kIdle;
    return;
  }
  *calculator_context =
      calculator_context_manager_->GetFrontCalculatorContext(context_timestamp);
  if (completed_input_timestamps_.empty() ||
      *completed_input_timestamps_.begin() != *context_timestamp) {
    propagation_state_ = kIdle;
  }
}

void InOrderOutputStreamHandler::PropagationBound(
    CalculatorContext** calculator_context, Timestamp* context_timestamp) {
  const Timestamp bound_to_propagate = task_timestamp_bound_;
  timestamp_mutex_.Unlock();
  TryPropagateTimestampBound(bound_to_propagate);
  timestamp_mutex_.Lock();

  if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kIdle;
    return;
  }
  // An invocation finished or the task bound rose while the mutex was free.
  CHECK(propagation_state_ == kPropagationPending);
  if (calculator_context_manager_->HasActiveContexts()) {
    *calculator_context =
        calculator_context_manager_->GetFrontCalculatorContext(
            context_timestamp);
    propagation_state_ =
        !completed_input_timestamps_.empty() &&
                *completed_input_timestamps_.begin() == *context_timestamp
            ? kPropagatingPackets
            : kIdle;
  } else {
    CHECK_LT(bound_to_propagate, task_timestamp_bound_);
    propagation_state_ = kPropagatingBound;
  }
}

}  // namespace quorvanta
