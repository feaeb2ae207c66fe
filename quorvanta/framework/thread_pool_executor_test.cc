#include "quorvanta/framework/thread_pool_executor.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::StartsWith;

class RecordingQueue : public TaskQueue {
 public:
  void RunNextTask() override {
    absl::MutexLock lock(&mutex_);
    ++runs_;
  }
  int runs() {
    absl::MutexLock lock(&mutex_);
    return runs_;
  }

 private:
  absl::Mutex mutex_;
  int runs_ ABSL_GUARDED_BY(mutex_) = 0;
};

// The name of the thread that runs the executor's next task.
std::string WorkerName(ThreadPoolExecutor& executor) {
  absl::Mutex mutex;
  std::string name;
  bool done = false;
  executor.Schedule([&] {
    char buffer[16] = "";
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    absl::MutexLock lock(&mutex);
    name = buffer;
    done = true;
  });
  absl::MutexLock lock(&mutex);
  mutex.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(60));
  return name;
}

TEST(ThreadPoolExecutorTest, WorkerNamesUseThePrefixOrQuorvanta) {
  ThreadPoolExecutor plain(2);
  EXPECT_OK(plain.start_status());
  EXPECT_THAT(WorkerName(plain), StartsWith("quorvanta/"));

  ThreadPoolExecutor unnamed(ThreadOptions(), 1);
  EXPECT_THAT(WorkerName(unnamed), StartsWith("quorvanta/"));

  ThreadPoolExecutor named(ThreadOptions().set_name_prefix("decoder"), 1);
  EXPECT_THAT(WorkerName(named), StartsWith("decoder/"));
}

class ThreadPoolExecutorThreadsTest : public ::testing::TestWithParam<int> {};

TEST_P(ThreadPoolExecutorThreadsTest, AddedTasksAllRunBeforeDestruction) {
  constexpr int kTasks = 500;
  RecordingQueue queue;
  std::atomic<int> scheduled{0};
  {
    ThreadPoolExecutor executor(GetParam());
    EXPECT_EQ(executor.num_threads(), GetParam());
    for (int i = 0; i < kTasks; ++i) {
      executor.AddTask(&queue);
      executor.Schedule([&] { scheduled.fetch_add(1); });
    }
  }
  EXPECT_EQ(queue.runs(), kTasks);
  EXPECT_EQ(scheduled.load(), kTasks);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ThreadPoolExecutorThreadsTest,
                         ::testing::Values(1, 2, 7, 16));

TEST(ThreadPoolExecutorTest, ZeroThreadsStillRunsTasksInOrder) {
  std::vector<int> order;
  {
    ThreadPoolExecutor executor(0);
    EXPECT_EQ(executor.num_threads(), 1);
    for (int i = 0; i < 50; ++i) {
      executor.Schedule([&order, i] { order.push_back(i); });
    }
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

int FailThreadCreation(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                       void*) {
  return EAGAIN;
}

TEST(ThreadPoolExecutorTest, ThreadCreationFailureIsReportedNotFatal) {
  std::atomic<int> runs{0};
  {
    const internal::ThreadCreateFunction previous =
        internal::SetThreadCreateFunctionForTesting(&FailThreadCreation);
    ThreadPoolExecutor executor(4);
    internal::SetThreadCreateFunctionForTesting(previous);
    EXPECT_THAT(executor.start_status(),
                StatusIs(absl::StatusCode::kInternal,
                         StartsWith("pthread_create failed")));
    executor.Schedule([&] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 1);
}
}  // namespace
}  // namespace quorvanta
