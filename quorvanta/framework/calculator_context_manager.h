#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
// Owns the CalculatorContexts of one node. There is always a default
// context, used for Open and Close and for every invocation when the node
// runs one invocation at a time. When the node runs invocations in
// parallel, each invocation gets its own context keyed by its input
// timestamp; finished contexts are kept and reused (first released, first
// reused), so no more contexts exist than invocations were ever in flight
// at once.
//
// The active and idle contexts are guarded by a mutex: the input side
// (scheduling) and the output side (propagation) use them from different
// threads. The default context is made and destroyed only between runs.
// Nothing is called out while the mutex is held (the setup callback runs
// without it), so callers may hold their own locks when they call in: the
// in-order output handler does, with its timestamp mutex.
class CalculatorContextManager {
 public:
  // Wires a new context's shards to the node's streams.
  using SetupShardsCallback = std::function<absl::Status(CalculatorContext*)>;

  CalculatorContextManager() = default;
  CalculatorContextManager(const CalculatorContextManager&) = delete;
  CalculatorContextManager& operator=(const CalculatorContextManager&) = delete;

  // `calculator_state` is not owned and must outlive the manager. Contexts
  // are built over the two tag maps. `calculator_run_in_parallel` is true
  // when the node allows more than one invocation in flight.
  // REQUIRES: `calculator_state` is not null.
  void Initialize(CalculatorState* calculator_state,
                  std::shared_ptr<tool::TagMap> input_tag_map,
                  std::shared_ptr<tool::TagMap> output_tag_map,
                  bool calculator_run_in_parallel);

  // Starts a run: keeps `setup_shards_callback` for new contexts, replaces
  // the default context by a new one and returns the callback's status for
  // it.
  absl::Status PrepareForRun(SetupShardsCallback setup_shards_callback);
  // Ends a run: destroys every context, with whatever it still holds.
  void CleanupAfterRun();

  // REQUIRES: a run was prepared.
  CalculatorContext* GetDefaultCalculatorContext() const {
    CHECK(default_context_.get());
    return default_context_.get();
  }
  bool HasDefaultCalculatorContext() const {
    return default_context_.get() != nullptr;
  }
  // The state every context is built over; null before Initialize().
  CalculatorState* GetCalculatorState() const { return calculator_state_; }

  // The context for an invocation at `input_timestamp`: the default context
  // when not running in parallel; otherwise a reused idle context or, when
  // none is idle, a new one set up by the setup callback, entered as active
  // under `input_timestamp`.
  // REQUIRES: in parallel mode, no active context for `input_timestamp`; the
  // setup callback succeeds.
  CalculatorContext* PrepareCalculatorContext(Timestamp input_timestamp) {
    if (!calculator_run_in_parallel_) return GetDefaultCalculatorContext();
    return PrepareParallelCalculatorContext(input_timestamp);
  }

  // The active context with the smallest input timestamp, which is stored in
  // `*context_timestamp`.
  // REQUIRES: parallel mode, and at least one active context.
  CalculatorContext* GetFrontCalculatorContext(Timestamp* context_timestamp);
  // Moves the active context with the smallest input timestamp to the back
  // of the idle contexts.
  void RecycleCalculatorContext();
  // Whether any context is active; always false when not in parallel mode.
  bool HasActiveContexts();

  int NumberOfContextTimestamps(
      const CalculatorContext& calculator_context) const {
    return calculator_context.NumberOfTimestamps();
  }
  bool ContextHasInputTimestamp(
      const CalculatorContext& calculator_context) const {
    return calculator_context.HasInputTimestamp();
  }
  // REQUIRES for the three below: `calculator_context` is not null.
  void PushInputTimestampToContext(CalculatorContext* calculator_context,
                                   Timestamp input_timestamp) {
    CHECK(calculator_context);
    calculator_context->PushInputTimestamp(input_timestamp);
  }
  // Also REQUIRES: the context carries an input timestamp.
  void PopInputTimestampFromContext(CalculatorContext* calculator_context) {
    CHECK(calculator_context);
    calculator_context->PopInputTimestamp();
  }
  void SetGraphStatusInContext(CalculatorContext* calculator_context,
                               const absl::Status& status);

 private:
  std::unique_ptr<CalculatorContext> NewContext() const;
  // PrepareCalculatorContext() in parallel mode.
  CalculatorContext* PrepareParallelCalculatorContext(
      Timestamp input_timestamp);

  CalculatorState* calculator_state_ = nullptr;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  std::shared_ptr<tool::TagMap> output_tag_map_;
  bool calculator_run_in_parallel_ = false;
  SetupShardsCallback setup_shards_callback_;

  // Holds the default context in place: a run start takes no heap block
  // for it.
  class DefaultContextSlot {
   public:
    CalculatorContext* get() const {
      return context_.has_value() ? &*context_ : nullptr;
    }
    void Emplace(CalculatorState* calculator_state,
                 std::shared_ptr<tool::TagMap> input_tag_map,
                 std::shared_ptr<tool::TagMap> output_tag_map) {
      context_.reset();
      context_.emplace(calculator_state, std::move(input_tag_map),
                       std::move(output_tag_map));
    }
    void reset() { context_.reset(); }

   private:
    mutable std::optional<CalculatorContext> context_;
  };
  DefaultContextSlot default_context_;

  struct ActiveContext {
    Timestamp input_timestamp;
    std::unique_ptr<CalculatorContext> context;
  };

  quorvanta::Mutex contexts_mutex_;
  // Ordered by input timestamp. Both vectors hold at most as many contexts
  // as were ever in flight at once and keep their capacity, so a steady run
  // allocates nothing here; the input stream handler selects increasing
  // timestamps, so an insertion lands at the back.
  std::vector<ActiveContext> active_contexts_ ABSL_GUARDED_BY(contexts_mutex_);
  // First released first.
  std::vector<std::unique_ptr<CalculatorContext>> idle_contexts_
      ABSL_GUARDED_BY(contexts_mutex_);
};

// The default context of `manager`, or null when `manager` is null or has
// none (for trace events recorded outside an invocation).
inline CalculatorContext* GetCalculatorContext(
    CalculatorContextManager* manager) {
  if (manager == nullptr || !manager->HasDefaultCalculatorContext()) {
    return nullptr;
  }
  return manager->GetDefaultCalculatorContext();
}
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_CONTEXT_MANAGER_H_
