#include "quorvanta/framework/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/application_thread_executor.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/testing/function_task_queue.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace internal {
namespace {
using ::testing::HasSubstr;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with
// the application thread's executor sending a queue's runs as functions, so
// every graph on the application thread also tests that path.
const bool kGeneralApplicationThreadTasks = [] {
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  ApplicationThreadExecutor::SetDirectQueueTasksForTesting(false);
  return true;
}();

// A scheduler on its own, without a graph: nothing here makes it call the
// graph (no cancellation, no sources, no throttling while idle). Its graph
// input streams count as open until the test reports them closed, which ends
// a started run; every test that starts the scheduler ends the run, so that
// destruction has nothing to cancel.
class SchedulerTest : public testing::Test {
 protected:
  SchedulerTest() : scheduler_(std::make_unique<Scheduler>(nullptr)) {}

  void EndRun() {
    scheduler_->ClosedAllGraphInputStreams();
    ASSERT_OK(scheduler_->WaitUntilDone());
    ASSERT_TRUE(scheduler_->IsTerminated());
  }

  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, WaitsBeforeStartFail) {
  EXPECT_THAT(scheduler_->WaitUntilIdle(),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("(state_)!=(STATE_NOT_STARTED)")));
  EXPECT_THAT(scheduler_->WaitUntilDone(),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("(state_)!=(STATE_NOT_STARTED)")));
}

TEST_F(SchedulerTest, NonDefaultExecutorOnlyOnceAndBeforeStart) {
  ASSERT_OK(scheduler_->SetNonDefaultExecutor("cpu", nullptr));
  EXPECT_THAT(scheduler_->SetNonDefaultExecutor("cpu", nullptr),
              StatusIs(absl::StatusCode::kInternal,
                       testing::AllOf(
                           HasSubstr("inserted.second"),
                           HasSubstr("SetNonDefaultExecutor must be called "
                                     "only once for the executor \"cpu\""))));
  scheduler_->Start();
  EXPECT_THAT(
      scheduler_->SetNonDefaultExecutor("gpu2", nullptr),
      StatusIs(absl::StatusCode::kInternal,
               testing::AllOf(HasSubstr("(state_)==(STATE_NOT_STARTED)"),
                              HasSubstr("SetNonDefaultExecutor must not be "
                                        "called after the scheduler has "
                                        "started"))));
  EndRun();
}

TEST_F(SchedulerTest, RunStateTransitions) {
  // Pausing a scheduler that does not run does nothing.
  scheduler_->Pause();
  EXPECT_FALSE(scheduler_->IsPaused());
  scheduler_->Resume();
  EXPECT_FALSE(scheduler_->IsPaused());

  scheduler_->Start();
  EXPECT_FALSE(scheduler_->IsTerminated());
  // Idle with open graph input streams: the run goes on.
  ASSERT_OK(scheduler_->WaitUntilIdle());
  EXPECT_FALSE(scheduler_->IsTerminated());
  scheduler_->Pause();
  EXPECT_TRUE(scheduler_->IsPaused());
  scheduler_->Pause();
  EXPECT_TRUE(scheduler_->IsPaused());
  scheduler_->Resume();
  EXPECT_FALSE(scheduler_->IsPaused());
  EndRun();
  // Nothing changes a terminated run.
  scheduler_->Pause();
  EXPECT_FALSE(scheduler_->IsPaused());
  scheduler_->Cancel();
  EXPECT_TRUE(scheduler_->IsTerminated());
  scheduler_->Resume();
  EXPECT_TRUE(scheduler_->IsTerminated());
}

TEST_F(SchedulerTest, ObservedOutputIsReportedOncePerSignal) {
  scheduler_->Start();
  scheduler_->EmittedObservedOutput();
  EXPECT_OK(scheduler_->WaitForObservedOutput());
  EndRun();
  EXPECT_THAT(scheduler_->WaitForObservedOutput(),
              StatusIs(absl::StatusCode::kOutOfRange, "Graph is done."));
}

TEST_F(SchedulerTest, SchedulerWaitForObservedOutputSleepsUntilSignalled) {
  scheduler_->Start();
  std::thread emitter([this] { scheduler_->EmittedObservedOutput(); });
  EXPECT_OK(scheduler_->WaitForObservedOutput());
  emitter.join();
  EndRun();
}

TEST_F(SchedulerTest, SchedulerApplicationThreadTasksRunOnTheWaitingThread) {
  scheduler_->Start();
  std::thread::id task_thread;
  std::thread poster([this, &task_thread] {
    scheduler_->AddApplicationThreadTask([this, &task_thread] {
      task_thread = std::this_thread::get_id();
      scheduler_->ClosedAllGraphInputStreams();
    });
  });
  ASSERT_OK(scheduler_->WaitUntilDone());
  poster.join();
  EXPECT_EQ(task_thread, std::this_thread::get_id());
}

TEST_F(SchedulerTest, SchedulerUnthrottlingWakesTheWaiter) {
  scheduler_->Start();
  scheduler_->ThrottledGraphInputStream();
  quorvanta::Mutex secondary;
  secondary.Lock();
  std::thread unthrottler([this, &secondary] {
    // The waiter releases `secondary` only once it has read the unthrottle
    // count, so this unthrottling is one it waits for.
    quorvanta::MutexLock lock(&secondary);
    scheduler_->UnthrottledGraphInputStream();
  });
  scheduler_->WaitUntilGraphInputStreamUnthrottled(&secondary);
  secondary.Unlock();
  unthrottler.join();
  EndRun();
}

TEST_F(SchedulerTest, SchedulerUnthrottlingWaitEndsWithTheRun) {
  scheduler_->Start();
  quorvanta::Mutex secondary;
  secondary.Lock();
  std::thread closer([this, &secondary] {
    quorvanta::MutexLock lock(&secondary);
    scheduler_->ClosedAllGraphInputStreams();
  });
  scheduler_->WaitUntilGraphInputStreamUnthrottled(&secondary);
  secondary.Unlock();
  closer.join();
  EXPECT_TRUE(scheduler_->IsTerminated());
}

TEST_F(SchedulerTest, TimesAreKeptPerRun) {
  scheduler_->Start();
  EndRun();
  const SchedulerTimes times = scheduler_->GetSchedulerTimes();
  EXPECT_GE(times.total_time, 0);
  EXPECT_EQ(times.node_time, 0);
}

// Waits that another thread ends, with and without the application thread's
// look for a change before it sleeps: each wait ends with what it waited for.
TEST(SchedulerWaitTest, WaitsEndWithAndWithoutSpinningFirst) {
  for (const bool spin : {true, false}) {
    const bool previous = Scheduler::SetSpinBeforeWaitForTesting(spin);
    Scheduler scheduler(nullptr);
    scheduler.Start();
    std::thread emitter([&scheduler] { scheduler.EmittedObservedOutput(); });
    EXPECT_OK(scheduler.WaitForObservedOutput()) << spin;
    emitter.join();
    std::thread closer(
        [&scheduler] { scheduler.ClosedAllGraphInputStreams(); });
    EXPECT_OK(scheduler.WaitUntilDone()) << spin;
    closer.join();
    EXPECT_TRUE(scheduler.IsTerminated()) << spin;
    EXPECT_THAT(scheduler.WaitForObservedOutput(),
                StatusIs(absl::StatusCode::kOutOfRange, "Graph is done."))
        << spin;
    Scheduler::SetSpinBeforeWaitForTesting(previous);
  }
}

// Waiters that sleep at once (no look before sleeping) on changes made by
// other threads at random moments, with the condition variable signalled on
// every change and only while a thread sleeps: every wait ends with the same
// result either way, and the signal of observed output set while nobody
// waits is kept for the next wait.
std::vector<std::string> WaitsOnOtherThreadsChanges(bool wake_only_sleepers,
                                                    uint32_t seed) {
  const bool previous_spin = Scheduler::SetSpinBeforeWaitForTesting(false);
  const bool previous_wake =
      Scheduler::SetWakeOnlySleepersForTesting(wake_only_sleepers);
  std::mt19937 random(seed);
  std::vector<std::string> results;
  {
    Scheduler scheduler(nullptr);
    scheduler.Start();
    for (int i = 0; i < 30; ++i) {
      const int delay_spins = static_cast<int>(random() % 2000);
      if (random() % 4 == 0) {
        // Emitted before the wait: the wait consumes it without sleeping.
        scheduler.EmittedObservedOutput();
        results.push_back(scheduler.WaitForObservedOutput().ToString());
        continue;
      }
      std::thread emitter([&scheduler, delay_spins] {
        for (volatile int spin = 0; spin < delay_spins; ++spin) {
        }
        scheduler.EmittedObservedOutput();
      });
      results.push_back(scheduler.WaitForObservedOutput().ToString());
      emitter.join();
    }
    std::thread closer(
        [&scheduler] { scheduler.ClosedAllGraphInputStreams(); });
    results.push_back(scheduler.WaitUntilDone().ToString());
    closer.join();
    results.push_back(scheduler.WaitForObservedOutput().ToString());
  }
  Scheduler::SetWakeOnlySleepersForTesting(previous_wake);
  Scheduler::SetSpinBeforeWaitForTesting(previous_spin);
  return results;
}

TEST(SchedulerWaitTest, SleepersAreWokenWhetherOrNotEveryChangeSignals) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    const std::vector<std::string> always =
        WaitsOnOtherThreadsChanges(false, seed);
    ASSERT_EQ(always.size(), 32u);
    EXPECT_EQ(always.front(), "OK");
    EXPECT_EQ(always[30], "OK");
    EXPECT_EQ(always.back(), "OUT_OF_RANGE: Graph is done.");
    EXPECT_EQ(WaitsOnOtherThreadsChanges(true, seed), always)
        << "seed " << seed;
  }
}

// A random tree of tasks given to the application thread's executor, half
// of them queue runs (AddTask()) and half functions (Schedule()); each task
// adds its children when it runs, and the last one ends the run. Returns the
// numbers of the tasks in the order they ran, negative for a task that ran
// on another thread.
std::vector<int> RunsOfRandomTasks(bool direct_queue_tasks, uint32_t seed) {
  const bool previous =
      ApplicationThreadExecutor::SetDirectQueueTasksForTesting(
          direct_queue_tasks);
  constexpr int kTasks = 300;
  std::mt19937 random(seed);
  std::vector<int> parent(kTasks);
  std::vector<bool> is_queue(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    parent[i] = i == 0 || random() % 4 == 0 ? -1 : random() % i;
    is_queue[i] = random() % 2 == 0;
  }
  std::vector<int> runs;
  Scheduler scheduler(nullptr);
  ApplicationThreadExecutor executor(&scheduler);
  std::vector<std::unique_ptr<test_util::FunctionTaskQueue>> queues(kTasks);
  std::function<void(int)> add;
  const std::thread::id waiter = std::this_thread::get_id();
  const auto run = [&](int task) {
    runs.push_back(std::this_thread::get_id() == waiter ? task : -task);
    for (int child = task + 1; child < kTasks; ++child) {
      if (parent[child] == task) add(child);
    }
    if (static_cast<int>(runs.size()) == kTasks) {
      scheduler.ClosedAllGraphInputStreams();
    }
  };
  add = [&](int task) {
    if (is_queue[task]) {
      executor.AddTask(queues[task].get());
    } else {
      executor.Schedule([&run, task] { run(task); });
    }
  };
  for (int i = 0; i < kTasks; ++i) {
    queues[i] =
        std::make_unique<test_util::FunctionTaskQueue>([&run, i] { run(i); });
  }
  scheduler.Start();
  for (int i = 0; i < kTasks; ++i) {
    if (parent[i] == -1) add(i);
  }
  EXPECT_OK(scheduler.WaitUntilDone());
  ApplicationThreadExecutor::SetDirectQueueTasksForTesting(previous);
  return runs;
}

TEST(SchedulerApplicationThreadExecutorTest, QueueRunsGoTheSameWayAsFunctions) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const std::vector<int> general = RunsOfRandomTasks(false, seed);
    ASSERT_EQ(general.size(), 300u) << "seed " << seed;
    std::vector<int> sorted = general;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 300; ++i) ASSERT_EQ(sorted[i], i) << "seed " << seed;
    EXPECT_EQ(RunsOfRandomTasks(true, seed), general) << "seed " << seed;
  }
}

struct TicksCase {
  int64_t ticks;
  int64_t run_ticks;
  int64_t run_nanos;
  int64_t micros;
};

TEST(SchedulerTimerTest, TicksAreConvertedAtTheRateOfTheRun) {
  const TicksCase kCases[] = {
      // 3 ticks per nanosecond.
      {3000, 3000000, 1000000, 1},
      {2999, 3000000, 1000000, 0},
      {300000000, 3000000000, 1000000000, 100000},
      // Nanoseconds themselves (the steady clock).
      {123456789, 1000, 1000, 123456},
      // Long runs at a high rate do not overflow.
      {int64_t{4} << 60, int64_t{4} << 60, int64_t{1} << 60,
       (int64_t{1} << 60) / 1000},
      // A run that took no ticks, or no ticks at all.
      {5000, 0, 1000, 0},
      {0, 1000, 1000, 0},
  };
  for (const TicksCase& c : kCases) {
    EXPECT_EQ(SchedulerTimer::TicksToMicros(c.ticks, c.run_ticks, c.run_nanos),
              c.micros)
        << c.ticks << " " << c.run_ticks << " " << c.run_nanos;
  }
}

// Both clocks of the node timer account an invocation's time: at least the
// time of the node itself, at most the time of the run.
TEST(SchedulerTimerTest, NodeTimeIsWithinTheRunOnEitherClock) {
  for (const bool raw : {true, false}) {
    const bool previous = SchedulerTimer::SetRawClockForTesting(raw);
    SchedulerTimer timer;
    SchedulerTimer::SetRawClockForTesting(previous);
    timer.StartRun();
    const auto node_start = std::chrono::steady_clock::now();
    const int64_t start = timer.StartNode();
    // A node that takes some time: a measured busy loop, no sleep.
    while (std::chrono::steady_clock::now() - node_start <
           std::chrono::milliseconds(2)) {
    }
    timer.EndNode(start);
    timer.EndRun();
    const SchedulerTimes times = timer.GetSchedulerTimes();
    EXPECT_GE(times.node_time, 1000) << raw;
    // The run's duration comes from another clock: a margin for its rate.
    EXPECT_LE(times.node_time, times.total_time + 1000) << raw;
  }
}

TEST(SchedulerDeathTest, SetExecutorAfterStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scheduler scheduler(nullptr);
  scheduler.Start();
  EXPECT_DEATH(scheduler.SetExecutor(nullptr),
               "SetExecutor must not be called after the scheduler has "
               "started");
  scheduler.ClosedAllGraphInputStreams();
}

TEST(SchedulerDeathTest, TimesBeforeTerminationAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scheduler scheduler(nullptr);
  EXPECT_DEATH(scheduler.GetSchedulerTimes(), "state_ == STATE_TERMINATED");
}
}  // namespace
}  // namespace internal
}  // namespace quorvanta
