#include "quorvanta/framework/executor.h"

#include <functional>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quorvanta/framework/delegating_executor.h"

namespace quorvanta {
namespace {
class CountingQueue : public TaskQueue {
 public:
  void RunNextTask() override { ++runs; }
  int runs = 0;
};

// Each added task must become exactly one later call of RunNextTask() on the
// queue it was added for, whatever runs it.
TEST(DelegatingExecutorTest, AddTaskHandsTheDelegateOneRunOfTheQueue) {
  std::vector<std::function<void()>> handed;
  internal::DelegatingExecutor executor([&handed](std::function<void()> task) {
    handed.push_back(std::move(task));
  });
  CountingQueue first, second;
  Executor& as_executor = executor;
  as_executor.AddTask(&first);
  as_executor.AddTask(&second);
  as_executor.AddTask(&first);
  EXPECT_EQ(first.runs + second.runs, 0);  // Nothing runs before the delegate.
  ASSERT_EQ(handed.size(), 3);
  for (auto& task : handed) task();
  EXPECT_EQ(first.runs, 2);
  EXPECT_EQ(second.runs, 1);

  int scheduled = 0;
  as_executor.Schedule([&scheduled] { ++scheduled; });
  ASSERT_EQ(handed.size(), 4);
  handed.back()();
  EXPECT_EQ(scheduled, 1);
}
}  // namespace
}  // namespace quorvanta
