#include "quorvanta/framework/deps/thread_pool.h"

#include <errno.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/scoped_verbosity.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::quorvanta::test_util::CapturedLog;
using ::quorvanta::test_util::ScopedVerbosity;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough never to expire on a healthy machine, short enough to turn a
// lost wake-up into a failure instead of a hang.
constexpr absl::Duration kWaitLimit = absl::Seconds(60);

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Waits, with `mutex` held, until `done()` holds or the limit passes; returns
// whether it holds.
template <typename Predicate>
bool AwaitWithLimit(quorvanta::Mutex& mutex, const Predicate& done)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
  return mutex.AwaitWithTimeout(
      quorvanta::Condition(&done, &Predicate::operator()), kWaitLimit);
}

// Runs `tasks` tasks on `pool` and returns the kernel ids of the threads
// that ran them. The tasks share their state, so that it outlives the last of
// them even when the pool outlives this call.
std::vector<int> ThreadIdsOfTasks(ThreadPool& pool, int tasks) {
  struct Ids {
    quorvanta::Mutex mutex;
    std::vector<int> ids;  // Guarded by mutex.
  };
  auto state = std::make_shared<Ids>();
  for (int i = 0; i < tasks; ++i) {
    pool.Schedule([state] {
      quorvanta::MutexLock lock(&state->mutex);
      state->ids.push_back(ThreadId());
    });
  }
  quorvanta::MutexLock lock(&state->mutex);
  AwaitWithLimit(state->mutex, [&] {
    return state->ids.size() == static_cast<size_t>(tasks);
  });
  return state->ids;
}

class ThreadPoolThreadCountTest : public ::testing::TestWithParam<int> {};

// Every worker holds a task until all of them hold one: that only completes
// when the pool really has the configured number of concurrent workers, and
// later tasks run on no other threads.
TEST_P(ThreadPoolThreadCountTest, RunsTasksOnExactlyTheConfiguredThreads) {
  const int num_threads = GetParam();
  quorvanta::Mutex mutex;
  int arrived = 0;
  bool all_arrived = true;
  std::set<int> ids;
  // Declared after what its tasks use, so that it is destroyed first.
  ThreadPool pool("count", num_threads);
  ASSERT_OK(pool.StartWorkers());
  for (int i = 0; i < num_threads; ++i) {
    pool.Schedule([&] {
      quorvanta::MutexLock lock(&mutex);
      ++arrived;
      ids.insert(ThreadId());
      const bool complete =
          AwaitWithLimit(mutex, [&] { return arrived == num_threads; });
      all_arrived = all_arrived && complete;
    });
  }
  {
    quorvanta::MutexLock lock(&mutex);
    AwaitWithLimit(mutex, [&] { return arrived == num_threads; });
  }
  for (int id : ThreadIdsOfTasks(pool, 10 * num_threads)) {
    EXPECT_EQ(ids.count(id), 1) << "task ran on an unknown thread " << id;
  }
  quorvanta::MutexLock lock(&mutex);
  EXPECT_TRUE(all_arrived);
  EXPECT_EQ(ids.size(), num_threads);
  EXPECT_EQ(ids.count(ThreadId()), 0);
}

// Many producers schedule at once, and tasks schedule follow-up tasks on
// their own pool; destruction returns only after every one has run.
TEST_P(ThreadPoolThreadCountTest, DestructionRunsEveryScheduledTask) {
  const int num_threads = GetParam();
  constexpr int kProducers = 4;
  constexpr int kTasksPerProducer = 200;
  std::atomic<int> runs{0};
  {
    ThreadPool pool(num_threads);
    ASSERT_OK(pool.StartWorkers());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kTasksPerProducer; ++i) {
          pool.Schedule([&] {
            runs.fetch_add(1);
            pool.Schedule([&] { runs.fetch_add(1); });
          });
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
  }
  EXPECT_EQ(runs.load(), 2 * kProducers * kTasksPerProducer);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ThreadPoolThreadCountTest,
                         ::testing::Values(1, 2, 7, 16));

TEST(ThreadPoolTest, OneWorkerStartsTasksInScheduledOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    ASSERT_OK(pool.StartWorkers());
    for (int i = 0; i < 100; ++i) {
      pool.Schedule([&order, i] { order.push_back(i); });
    }
  }
  ASSERT_EQ(order.size(), 100);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

void AppendTaskNumber(void* number) {
  auto* task = static_cast<std::pair<std::vector<int>*, int>*>(number);
  task->first->push_back(task->second);
}

TEST(ThreadPoolTest, BothTaskFormsStartInOneScheduledOrder) {
  // Enough tasks, scheduled before the worker runs any, to grow the ring
  // several times with both forms in it.
  constexpr int kTasks = 300;
  std::vector<int> order;
  std::vector<std::pair<std::vector<int>*, int>> numbers;
  for (int i = 0; i < kTasks; ++i) numbers.emplace_back(&order, i);
  // Outlives the pool, whose first task waits on it.
  quorvanta::Notification release;
  {
    ThreadPool pool(1);
    pool.Schedule([&release] { release.WaitForNotification(); });
    ASSERT_OK(pool.StartWorkers());
    for (int i = 0; i < kTasks; ++i) {
      if (i % 3 == 0) {
        pool.Schedule([&order, i] { order.push_back(i); });
      } else {
        pool.Schedule(&AppendTaskNumber, &numbers[i]);
      }
    }
    release.Notify();
  }
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, ZeroThreadsRunsOneWorker) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.num_threads(), 1);
  ASSERT_OK(pool.StartWorkers());
  const std::vector<int> ids = ThreadIdsOfTasks(pool, 3);
  ASSERT_EQ(ids.size(), 3);
  EXPECT_NE(ids[0], ThreadId());
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 1);
}

// Waits, without a time limit that could fail a slow machine, until every
// worker of `pool` sleeps.
void WaitUntilAllWorkersSleep(ThreadPool& pool) {
  while (pool.num_sleeping() < pool.num_threads()) std::this_thread::yield();
}

TEST(ThreadPoolTest, IdleWorkersStayAsleep) {
  ThreadPool pool(4);
  ASSERT_OK(pool.StartWorkers());
  WaitUntilAllWorkersSleep(pool);
  const int64_t sleeps = pool.num_sleeps();
  // A bounded observation window: a worker that woke up in it would count
  // a new sleep.
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(pool.num_sleeps(), sleeps);
}

// Tasks scheduled one at a time from two producers, each waiting for its
// task to run before it schedules the next (so that workers keep going idle
// and finding the next task while they look for one, or asleep), run once
// each with and without the look before sleeping; afterwards every worker
// sleeps.
TEST(ThreadPoolTest, ProducersTasksAllRunWithAndWithoutSpinningWorkers) {
  for (const bool spin : {true, false}) {
    const bool previous = ThreadPool::SetSpinBeforeSleepForTesting(spin);
    std::atomic<int> runs{0};
    {
      ThreadPool pool(3);
      ASSERT_OK(pool.StartWorkers());
      std::vector<std::thread> producers;
      for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&pool, &runs] {
          for (int i = 0; i < 300; ++i) {
            Notification ran;
            pool.Schedule([&runs, &ran] {
              runs.fetch_add(1);
              ran.Notify();
            });
            ran.WaitForNotification();
          }
        });
      }
      for (std::thread& producer : producers) producer.join();
      EXPECT_EQ(runs.load(), 600) << spin;
      WaitUntilAllWorkersSleep(pool);
    }
    EXPECT_EQ(runs.load(), 600) << spin;
    ThreadPool::SetSpinBeforeSleepForTesting(previous);
  }
}

TEST(ThreadPoolTest, BacklogGrowsTheRingAndKeepsTheOrder) {
  ThreadPool pool(1);
  Notification release;
  std::vector<int> order;
  ASSERT_OK(pool.StartWorkers());
  pool.Schedule([&] { release.WaitForNotification(); });
  for (int i = 0; i < 100; ++i)
    pool.Schedule([&order, i] { order.push_back(i); });
  release.Notify();
  WaitUntilAllWorkersSleep(pool);
  ASSERT_EQ(order.size(), 100);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(CreateThreadNameTest, JoinsPrefixAndIdWithinFifteenCharacters) {
  struct Case {
    std::string prefix;
    int thread_id;
    std::string name;
  };
  const Case kCases[] = {
      {"decode", 4711, "decode/4711"},
      {"", 7, "/7"},
      {"quorvanta", 1234567, "quorvanta/12345"},
      {"abcdefghijklmnopqrst", 1, "abcdefghijklmno"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(internal::CreateThreadName(c.prefix, c.thread_id), c.name);
  }
}

// What a worker reports about itself from inside a task.
struct WorkerView {
  int thread_id = 0;
  std::string name;
  int nice = 0;
  std::set<int> cpus;
};

std::set<int> CallingThreadCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::set<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.insert(cpu);
  }
  return cpus;
}

int CallingThreadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, ThreadId());
}

// Starts a pool with `options` and returns what each of its workers sees.
std::vector<WorkerView> ViewWorkers(const ThreadOptions& options,
                                    const std::string& prefix,
                                    int num_threads) {
  quorvanta::Mutex mutex;
  std::vector<WorkerView> views;
  ThreadPool pool(options, prefix, num_threads);
  EXPECT_OK(pool.StartWorkers());
  for (int i = 0; i < num_threads; ++i) {
    pool.Schedule([&] {
      WorkerView view;
      view.thread_id = ThreadId();
      char name[16] = "";
      EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
      view.name = name;
      view.nice = CallingThreadNice();
      view.cpus = CallingThreadCpus();
      quorvanta::MutexLock lock(&mutex);
      views.push_back(view);
    });
  }
  quorvanta::MutexLock lock(&mutex);
  AwaitWithLimit(
      mutex, [&] { return views.size() == static_cast<size_t>(num_threads); });
  return views;
}

TEST(ThreadPoolTest, WorkersApplyNameNiceLevelAndCpuSet) {
  const std::set<int> allowed = CallingThreadCpus();
  ASSERT_FALSE(allowed.empty());
  const std::set<int> pinned = {*allowed.begin(), *allowed.rbegin()};
  const int base_nice = CallingThreadNice();
  CapturedLog log;
  std::set<int> with_out_of_range = pinned;
  with_out_of_range.insert(-1);
  with_out_of_range.insert(CPU_SETSIZE + 3);
  const std::vector<WorkerView> views = ViewWorkers(
      ThreadOptions().set_nice_priority_level(3).set_cpu_set(with_out_of_range),
      "applied", 3);
  ASSERT_EQ(views.size(), 3);
  for (const WorkerView& view : views) {
    SCOPED_TRACE(view.thread_id);
    // The kernel cuts names at 15 characters.
    EXPECT_EQ(view.name,
              absl::StrCat("applied/", view.thread_id).substr(0, 15));
    EXPECT_EQ(view.nice, std::min(base_nice + 3, 19));
    EXPECT_EQ(view.cpus, pinned);
  }
  EXPECT_EQ(log.Count(google::GLOG_ERROR, ""), 0);
}

TEST(ThreadPoolTest, PinningLogsTheProcessorsAtVerboseLevelOne) {
  const std::set<int> allowed = CallingThreadCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two usable cores";
  const int first = *allowed.begin();
  const int last = *allowed.rbegin();
  CapturedLog log;
  {
    ScopedVerbosity verbosity(1);
    ViewWorkers(ThreadOptions().set_cpu_set({first, last}), "pin", 1);
  }
  EXPECT_EQ(log.Count(google::GLOG_INFO,
                      "Pinned the thread pool executor to processor " +
                          std::to_string(first) + ", processor " +
                          std::to_string(last) + "."),
            1);
}

TEST(ThreadPoolTest, AffinityFailureIsLoggedAndIgnored) {
  const std::set<int> before = CallingThreadCpus();
  if (before.count(CPU_SETSIZE - 1) > 0) GTEST_SKIP() << "core 1023 exists";
  CapturedLog log;
  const std::vector<WorkerView> views =
      ViewWorkers(ThreadOptions().set_cpu_set({CPU_SETSIZE - 1}), "nocore", 2);
  ASSERT_EQ(views.size(), 2);
  for (const WorkerView& view : views) {
    EXPECT_EQ(view.cpus, before);
    // The kernel cuts names at 15 characters.
    EXPECT_EQ(view.name, absl::StrCat("nocore/", view.thread_id).substr(0, 15));
  }
  int failures = 0;
  for (const CapturedLog::Entry& entry : log.entries()) {
    if (entry.severity != google::GLOG_ERROR) continue;
    ++failures;
    EXPECT_THAT(entry.text, StartsWith("Error : "));
    EXPECT_THAT(entry.text,
                HasSubstr("\nFailed to set processor affinity. Ignore "
                          "processor affinity setting for now."));
  }
  EXPECT_EQ(failures, 2);
}

// Removes CAP_SYS_NICE from the calling thread's effective capabilities, so
// that it and the threads it creates may not raise their priority.
void DropNiceCapability() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(ThreadPoolTest, NiceFailureIsLoggedAndIgnored) {
  CapturedLog log;
  std::vector<WorkerView> views;
  int base_nice = 0;
  // Capabilities belong to threads: only this helper thread and the workers
  // it creates lose the right to raise their priority.
  std::thread creator([&] {
    DropNiceCapability();
    base_nice = CallingThreadNice();
    views =
        ViewWorkers(ThreadOptions().set_nice_priority_level(-5), "nonice", 2);
  });
  creator.join();
  if (base_nice == -20) GTEST_SKIP() << "already at the highest priority";
  ASSERT_EQ(views.size(), 2);
  for (const WorkerView& view : views) {
    EXPECT_EQ(view.nice, base_nice);
    // The kernel cuts names at 15 characters.
    EXPECT_EQ(view.name, absl::StrCat("nonice/", view.thread_id).substr(0, 15));
  }
  int failures = 0;
  for (const CapturedLog::Entry& entry : log.entries()) {
    if (entry.severity != google::GLOG_ERROR) continue;
    ++failures;
    EXPECT_THAT(entry.text, StartsWith("Error : "));
    EXPECT_THAT(entry.text,
                HasSubstr("\nCould not change the nice priority level by -5"));
  }
  EXPECT_EQ(failures, 2);
}

// Lets the first `successes` thread creations through, then fails with
// EAGAIN, for as long as it exists.
class FailingThreadCreation {
 public:
  explicit FailingThreadCreation(int successes) {
    remaining_successes_.store(successes);
    previous_ = internal::SetThreadCreateFunctionForTesting(&Create);
  }
  ~FailingThreadCreation() {
    internal::SetThreadCreateFunctionForTesting(previous_);
  }

 private:
  static int Create(pthread_t* thread, const pthread_attr_t* attributes,
                    void* (*body)(void*), void* argument) {
    if (remaining_successes_.fetch_sub(1) <= 0) return EAGAIN;
    return pthread_create(thread, attributes, body, argument);
  }

  static std::atomic<int> remaining_successes_;
  internal::ThreadCreateFunction previous_;
};
std::atomic<int> FailingThreadCreation::remaining_successes_{0};

TEST(ThreadPoolTest, ThreadCreationFailureIsAnErrorAndStartedWorkersRun) {
  for (int successes : {0, 2}) {
    SCOPED_TRACE(successes);
    std::atomic<int> runs{0};
    {
      FailingThreadCreation failing(successes);
      ThreadPool pool("fail", 5);
      EXPECT_THAT(pool.StartWorkers(),
                  StatusIs(absl::StatusCode::kInternal,
                           StartsWith("pthread_create failed")));
      for (int i = 0; i < 20; ++i) pool.Schedule([&] { runs.fetch_add(1); });
    }
    EXPECT_EQ(runs.load(), 20);
  }
}

// A pool whose only task destroys it.
void DestroyPoolOnItsWorker() {
  auto* pool = new ThreadPool(1);
  if (!pool->StartWorkers().ok()) return;
  quorvanta::Notification never;
  pool->Schedule([pool] { delete pool; });
  never.WaitForNotificationWithTimeout(kWaitLimit);
}

TEST(ThreadPoolDeathTest, DestroyingOnOwnWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DestroyPoolOnItsWorker(),
               "must not be destroyed on one of its own threads");
}

TEST(ThreadPoolDeathTest, StartingWorkersTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadPool pool(1);
  ASSERT_OK(pool.StartWorkers());
  EXPECT_DEATH((void)pool.StartWorkers(), "StartWorkers\\(\\) called twice");
}
}  // namespace
}  // namespace quorvanta
