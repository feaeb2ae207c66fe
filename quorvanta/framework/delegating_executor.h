#ifndef QUORVANTA_FRAMEWORK_DELEGATING_EXECUTOR_H_
#define QUORVANTA_FRAMEWORK_DELEGATING_EXECUTOR_H_

#include <functional>
#include <utility>

#include "quorvanta/framework/executor.h"

namespace quorvanta {
namespace internal {
// An executor that hands every task to a function, which decides where and
// when it runs (the graph uses one to run work on the application thread).
// Adds no locking: the function must be safe to call from every thread that
// schedules.
class DelegatingExecutor : public Executor {
 public:
  explicit DelegatingExecutor(
      std::function<void(std::function<void()>)> delegate)
      : delegate_(std::move(delegate)) {}

  void Schedule(std::function<void()> task) override;

 private:
  std::function<void(std::function<void()>)> delegate_;
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DELEGATING_EXECUTOR_H_
