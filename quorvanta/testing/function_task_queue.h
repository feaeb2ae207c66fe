#ifndef QUORVANTA_TESTING_FUNCTION_TASK_QUEUE_H_
#define QUORVANTA_TESTING_FUNCTION_TASK_QUEUE_H_

#include <functional>
#include <utility>

#include "quorvanta/framework/executor.h"

namespace quorvanta {
namespace test_util {
// A task queue whose every run calls one function, for tests that give an
// executor queue runs (AddTask()) beside plain functions (Schedule()).
// Test-only. The function decides the thread safety.
class FunctionTaskQueue : public TaskQueue {
 public:
  explicit FunctionTaskQueue(std::function<void()> run)
      : run_(std::move(run)) {}
  void RunNextTask() override { run_(); }

 private:
  std::function<void()> run_;
};
}  // namespace test_util
}  // namespace quorvanta
#endif  // QUORVANTA_TESTING_FUNCTION_TASK_QUEUE_H_
