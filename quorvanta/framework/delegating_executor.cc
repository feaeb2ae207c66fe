/*
 * Moves each task straight into the delegate, so Schedule() keeps no queue itself.
 */
#include "quorvanta/framework/delegating_executor.h"

#include <utility>

namespace quorvanta {
namespace internal {
void DelegatingExecutor::Schedule(std::function<void()> task) {
  delegate_(std::move(task));
}
}  // namespace internal
}  // namespace quorvanta
