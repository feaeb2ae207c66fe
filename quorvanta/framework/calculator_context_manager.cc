/*
 * Hands out contexts to a node's invocations and takes them back. A parallel context goes from
 * idle or newly built to active, is read at the front, and returns to idle when recycled.
 * Initialize() must come first, then PrepareForRun(), which supplies the callback that new
 * contexts need. The active list stays sorted by timestamp, so its front is the oldest input still
 * in flight.
 */
#include "quorvanta/framework/calculator_context_manager.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/deps/status.h"

namespace quorvanta {
namespace {
// Whether one of `contexts` (ordered by input timestamp) is at `key`.
template <typename Contexts>
bool ContainsKey(const Contexts& contexts, Timestamp key) {
  // A linear scan; the caller must hold the mutex that guards the list.
  return std::any_of(
      contexts.begin(), contexts.end(),
      [key](const auto& active) { return active.input_timestamp == key; });
}
}  // namespace

void CalculatorContextManager::Initialize(
    CalculatorState* calculator_state,
    std::shared_ptr<tool::TagMap> input_tag_map,
    std::shared_ptr<tool::TagMap> output_tag_map,
    bool calculator_run_in_parallel) {
  CHECK(calculator_state);
  calculator_state_ = calculator_state;
  input_tag_map_ = std::move(input_tag_map);
  output_tag_map_ = std::move(output_tag_map);
  calculator_run_in_parallel_ = calculator_run_in_parallel;
}

std::unique_ptr<CalculatorContext> CalculatorContextManager::NewContext()
    const {
  return std::make_unique<CalculatorContext>(calculator_state_, input_tag_map_,
                                             output_tag_map_);
}

absl::Status CalculatorContextManager::PrepareForRun(
    SetupShardsCallback setup_shards_callback) {
  setup_shards_callback_ = std::move(setup_shards_callback);
  // The callback is stored first because later parallel contexts need it too. If it fails here,
  // the default context still stays in place until cleanup or the next run.
  default_context_.Emplace(calculator_state_, input_tag_map_, output_tag_map_);
  return setup_shards_callback_(default_context_.get());
}

void CalculatorContextManager::CleanupAfterRun() {
  default_context_.reset();
  quorvanta::MutexLock lock(&contexts_mutex_);
  active_contexts_.clear();
  idle_contexts_.clear();
}

CalculatorContext* CalculatorContextManager::PrepareParallelCalculatorContext(
    Timestamp input_timestamp) {
  std::unique_ptr<CalculatorContext> context;
  {
    quorvanta::MutexLock lock(&contexts_mutex_);
    // The timestamp is the key of an active context, so a duplicate would make two invocations
    // indistinguishable.
    CHECK(!quorvanta::ContainsKey(active_contexts_, input_timestamp))
        << "Multiple invocations with the same timestamps are not allowed "
           "with parallel execution, input_timestamp = "
        << input_timestamp;
    if (!idle_contexts_.empty()) {
      // Taken out under the lock, so the context is in neither list until it is inserted below.
      context = std::move(idle_contexts_.front());
      idle_contexts_.erase(idle_contexts_.begin());
    }
  }
  if (context == nullptr) {
    // The setup callback calls into the node's stream handlers, so it runs
    // without the lock.
    std::unique_ptr<CalculatorContext> new_context = NewContext();
    // There is no status to return from here, so a setup failure ends the program.
    QUORVANTA_CHECK_OK(setup_shards_callback_(new_context.get()));
    context = std::move(new_context);
  }
  // Contexts live on the heap, so this pointer stays valid when the vector moves its entries.
  CalculatorContext* result = context.get();
  quorvanta::MutexLock lock(&contexts_mutex_);
  // Contexts are prepared by the node's serialised scheduling loop only, so
  // nothing took the timestamp while the lock was free.
  auto position = active_contexts_.end();
  // Walks back from the end past later timestamps. With 10 and 30 active, 20 steps over 30, stops
  // at 10 and goes between them; 40 would not move at all.
  while (position != active_contexts_.begin() &&
         std::prev(position)->input_timestamp > input_timestamp) {
    --position;
  }
  // Checks again for a duplicate, since the lock was released after the first check.
  CHECK(position == active_contexts_.begin() ||
        std::prev(position)->input_timestamp != input_timestamp);
  active_contexts_.insert(position,
                          ActiveContext{input_timestamp, std::move(context)});
  return result;
}

CalculatorContext* CalculatorContextManager::GetFrontCalculatorContext(
    Timestamp* context_timestamp) {
  CHECK(calculator_run_in_parallel_);
  quorvanta::MutexLock lock(&contexts_mutex_);
  CHECK(!active_contexts_.empty());
  const ActiveContext& front = active_contexts_.front();
  *context_timestamp = front.input_timestamp;
  // The list keeps ownership, and the context stays active until RecycleCalculatorContext().
  return front.context.get();
}

void CalculatorContextManager::RecycleCalculatorContext() {
  quorvanta::MutexLock lock(&contexts_mutex_);
  CHECK(!active_contexts_.empty());
  // The context must be moved out before its entry is erased, or the erase would destroy it.
  idle_contexts_.push_back(std::move(active_contexts_.front().context));
  active_contexts_.erase(active_contexts_.begin());
}

bool CalculatorContextManager::HasActiveContexts() {
  // Serial mode uses only the default context and never fills the active list, so no lock is
  // needed.
  if (!calculator_run_in_parallel_) return false;
  quorvanta::MutexLock lock(&contexts_mutex_);
  return !active_contexts_.empty();
}

void CalculatorContextManager::SetGraphStatusInContext(
    CalculatorContext* calculator_context, const absl::Status& status) {
  CHECK(calculator_context);
  calculator_context->SetGraphStatus(status);
}
}  // namespace quorvanta
