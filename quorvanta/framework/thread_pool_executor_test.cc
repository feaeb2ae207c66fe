/*
 * Tests the executor from inside its own workers: tasks record their thread's name, its CPUs or
 * the order they ran in, and the test compares the records afterwards. Several tests end an inner
 * block to destroy the executor, which serves as the wait for all its tasks, so whatever the tasks
 * touch is declared outside that block. Some tests replace process-wide state, such as the thread
 * creation function, the CPU count or the queue switch, and restore it before they end; they must
 * not run in parallel within one process.
 */
#include "quorvanta/framework/thread_pool_executor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/cpu_util.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/thread_pool.h"
#include "quorvanta/framework/port/cpu_count.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/function_task_queue.h"
#include "quorvanta/testing/scoped_verbosity.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with
// idle pool workers sleeping at once and queue runs sent to the pool as
// functions, so every suite (and every graph on a pool) also tests those
// paths.
const bool kGeneralPathsOnly = [] {
  // Only the variable's presence counts, so an empty value or "0" also selects the general paths.
  // This runs while globals are initialized, before the first test starts a pool.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  ThreadPool::SetSpinBeforeSleepForTesting(false);
  ThreadPoolExecutor::SetDirectQueueTasksForTesting(false);
  return true;
}();

using ::quorvanta::test_util::CapturedLog;
using ::quorvanta::test_util::ScopedVerbosity;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Wraps the given fields in the extension. An empty string gives an extension that is present but
// has no field set; malformed text ends the program, so pass only text that parses.
QuorvantaOptions Options(const std::string& executor_options) {
  return ParseTextProtoOrDie<QuorvantaOptions>(absl::StrCat(
      "[quorvanta.ThreadPoolExecutorOptions.ext] { ", executor_options, " }"));
}

// Counts its runs under a lock, because several workers may run the same queue at once.
class RecordingQueue : public TaskQueue {
 public:
  void RunNextTask() override {
    quorvanta::MutexLock lock(&mutex_);
    ++runs_;
  }
  int runs() {
    quorvanta::MutexLock lock(&mutex_);
    return runs_;
  }

 private:
  quorvanta::Mutex mutex_;
  int runs_ ABSL_GUARDED_BY(mutex_) = 0;
};

// The name and the CPUs of the thread that runs the executor's next task.
struct Worker {
  std::string name;
  std::set<int> cpus;
};
// Schedules a probe task and waits for it for at most 60 seconds. On a timeout the result has an
// empty name and no CPUs, so the caller's expectation fails instead of the test hanging. With
// several workers, whichever takes the task is described.
Worker NextWorker(Executor& executor) {
  // Shared with the task, so that it outlives the task's last use of it.
  struct State {
    quorvanta::Mutex mutex;
    Worker worker ABSL_GUARDED_BY(mutex);
    bool done ABSL_GUARDED_BY(mutex) = false;
  };
  auto state = std::make_shared<State>();
  executor.Schedule([state] {
    // Linux thread names take at most 16 bytes with the terminating null, so 15 characters can
    // come back.
    char buffer[16] = "";
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A pid of 0 means the calling thread, here the worker itself.
    sched_getaffinity(0, sizeof(mask), &mask);
    quorvanta::MutexLock lock(&state->mutex);
    state->worker.name = buffer;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) state->worker.cpus.insert(cpu);
    }
    // Set under the same lock as the name and the CPUs, so a waiter that sees true also sees both
    // of them complete.
    state->done = true;
  });
  quorvanta::MutexLock lock(&state->mutex);
  state->mutex.AwaitWithTimeout(quorvanta::Condition(&state->done),
                                absl::Seconds(60));
  return state->worker;
}

std::string WorkerName(Executor& executor) { return NextWorker(executor).name; }

TEST(ThreadPoolExecutorTest, WorkerNamesUseThePrefixOrQuorvanta) {
  ThreadPoolExecutor plain(2);
  EXPECT_OK(plain.start_status());
  EXPECT_THAT(WorkerName(plain), StartsWith("quorvanta/"));

  ThreadPoolExecutor unnamed(ThreadOptions(), 1);
  EXPECT_THAT(WorkerName(unnamed), StartsWith("quorvanta/"));

  ThreadPoolExecutor named(ThreadOptions().set_name_prefix("decoder"), 1);
  EXPECT_THAT(WorkerName(named), StartsWith("decoder/"));

  ThreadPoolExecutor long_named(
      ThreadOptions().set_name_prefix("abcdefghijklmnopqrst"), 1);
  // The prefix has 20 letters, so the 15 that fit end at "o" and the slash and thread id are lost.
  EXPECT_EQ(WorkerName(long_named), "abcdefghijklmno");
}

TEST(ThreadPoolExecutorTest, LogsStartAndTerminationAtVerboseLevelTwo) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    CapturedLog log;
    {
      ScopedVerbosity verbosity(level);
      // Declared after the verbosity, so it is destroyed first and its termination message is
      // still logged at the level under test.
      ThreadPoolExecutor executor(3);
    }
    const int expected = level >= 2 ? 1 : 0;
    EXPECT_EQ(
        log.Count(google::GLOG_INFO, "Started thread pool with 3 threads."),
        expected);
    EXPECT_EQ(log.Count(google::GLOG_INFO, "Terminating thread pool."),
              expected);
  }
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
      // Alternates with the queue runs, so that both ways into the pool are in use together.
      // Nothing waits for the 1000 tasks except the executor's destruction.
      executor.Schedule([&] { scheduled.fetch_add(1); });
    }
  }
  EXPECT_EQ(queue.runs(), kTasks);
  EXPECT_EQ(scheduled.load(), kTasks);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ThreadPoolExecutorThreadsTest,
                         ::testing::Values(1, 2, 7, 16));

// A random tree of tasks given to an executor of one worker, half of them
// queue runs (AddTask()) and half functions (Schedule()); each task adds its
// children when it runs. Returns the numbers of the tasks in the order they
// ran, which is the order they were added in.
std::vector<int> RunsOfRandomTasks(bool direct_queue_tasks, uint32_t seed) {
  const bool previous =
      ThreadPoolExecutor::SetDirectQueueTasksForTesting(direct_queue_tasks);
  constexpr int kTasks = 400;
  std::mt19937 random(seed);
  std::vector<int> parent(kTasks);
  std::vector<bool> is_queue(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // Task 0 is a root, a later task is one with a chance of about one in four, and otherwise its
    // parent is some task with a smaller number. Parents preceding children rules out cycles, so
    // each task hangs from a root and runs exactly once.
    parent[i] = i == 0 || random() % 4 == 0 ? -1 : random() % i;
    is_queue[i] = random() % 2 == 0;
  }
  // Written by the one worker only; read after the executor is destroyed.
  std::vector<int> runs;
  std::vector<int> added;
  // One queue per task, because a queue run carries no argument: the queue itself has to know its
  // task's number. They are declared before the pool so that they outlive it.
  std::vector<std::unique_ptr<test_util::FunctionTaskQueue>> queues(kTasks);
  ThreadPoolExecutor* executor = nullptr;
  // Declared empty ahead of `run`, because the two call each other; it is filled in below, before
  // any task can run.
  std::function<void(int)> add;
  const auto run = [&](int task) {
    runs.push_back(task);
    // Children have larger numbers than their parent, so the scan can start just after it.
    for (int child = task + 1; child < kTasks; ++child) {
      if (parent[child] == task) add(child);
    }
  };
  add = [&](int task) {
    // Recorded just before the task is handed over. With a single adding thread, this list is
    // therefore the order in which the pool receives the tasks.
    added.push_back(task);
    if (is_queue[task]) {
      executor->AddTask(queues[task].get());
    } else {
      executor->Schedule([&run, task] { run(task); });
    }
  };
  for (int i = 0; i < kTasks; ++i) {
    queues[i] =
        std::make_unique<test_util::FunctionTaskQueue>([&run, i] { run(i); });
  }
  {
    // Destroyed first: its destruction runs every task still queued.
    ThreadPoolExecutor pool(1);
    executor = &pool;
    // The roots go in from a task, so that the worker alone adds tasks.
    pool.Schedule([&] {
      // The pool's destructor may begin as soon as this task is scheduled, so much of the tree can
      // be added while the pool is already shutting down, and those tasks must run as well.
      for (int i = 0; i < kTasks; ++i) {
        if (parent[i] == -1) add(i);
      }
    });
  }
  ThreadPoolExecutor::SetDirectQueueTasksForTesting(previous);
  // One worker takes tasks in the order they were scheduled, so the two lists must match element
  // by element. Reading them needs no lock, as the worker has been joined.
  EXPECT_EQ(runs, added);
  return runs;
}

TEST(ThreadPoolExecutorTest, QueueRunsGoTheSameWayAsFunctions) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    // The same seed builds the same tree for both settings, so the two run orders can be compared
    // directly. The size check shows that no task was lost, which comparing two equally short
    // lists would not.
    const std::vector<int> direct = RunsOfRandomTasks(true, seed);
    EXPECT_EQ(direct.size(), 400u);
    EXPECT_EQ(direct, RunsOfRandomTasks(false, seed));
  }
}

TEST(ThreadPoolExecutorTest, ZeroThreadsStillRunsTasksInOrder) {
  std::vector<int> order;
  {
    ThreadPoolExecutor executor(0);
    // A request for zero threads ends up as one worker. That is also why the tasks below can
    // append to `order` without a lock.
    EXPECT_EQ(executor.num_threads(), 1);
    for (int i = 0; i < 50; ++i) {
      executor.Schedule([&order, i] { order.push_back(i); });
    }
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// Stands in for pthread_create, which reports failure by returning an error number rather than
// through errno. No thread is started.
int FailThreadCreation(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                       void*) {
  return EAGAIN;
}

TEST(ThreadPoolExecutorCreateTest, RejectsMissingOrNonPositiveValues) {
  struct Case {
    std::string options;
    std::string message;
  };
  // Messages streamed into the status builder begin with "; ", while the plain num_threads error
  // does not. The second case has a valid stack_size and still fails on num_threads, which is
  // checked first.
  const Case kCases[] = {
      {"", "num_threads is not specified in ThreadPoolExecutorOptions."},
      {"stack_size: 65536",
       "num_threads is not specified in ThreadPoolExecutorOptions."},
      {"num_threads: 0",
       "; The num_threads field in ThreadPoolExecutorOptions should be "
       "positive but is 0"},
      {"num_threads: -2",
       "; The num_threads field in ThreadPoolExecutorOptions should be "
       "positive but is -2"},
      {"num_threads: 2 stack_size: 0",
       "; The stack_size field in ThreadPoolExecutorOptions should be "
       "positive but is 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    EXPECT_THAT(ThreadPoolExecutor::Create(Options(c.options)),
                StatusIs(absl::StatusCode::kInvalidArgument, c.message));
  }
  // Here the extension is not set at all. GetExtension() then yields the default message, which
  // has no num_threads either, so the error is the same.
  EXPECT_THAT(
      ThreadPoolExecutor::Create(QuorvantaOptions()),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "num_threads is not specified in ThreadPoolExecutorOptions."));
}

TEST(ThreadPoolExecutorCreateTest, IsRegisteredAsThreadPoolExecutor) {
  ASSERT_OK_AND_ASSIGN(Executor * created,
                       ExecutorRegistry::CreateByName(
                           "ThreadPoolExecutor", Options("num_threads: 2")));
  // The registry hands over a raw pointer that the caller owns.
  std::unique_ptr<Executor> executor(created);
  ASSERT_NE(dynamic_cast<ThreadPoolExecutor*>(executor.get()), nullptr);
  EXPECT_THAT(WorkerName(*executor), StartsWith("quorvanta/"));
  EXPECT_THAT(ExecutorRegistry::CreateByName("ThreadPoolExecutor",
                                             Options("num_threads: -2")),
              StatusIs(absl::StatusCode::kInvalidArgument, EndsWith("-2")));
}

TEST(ThreadPoolExecutorCreateTest, AppliesTheOptionsToTheWorkers) {
  ASSERT_OK_AND_ASSIGN(
      Executor * created,
      ThreadPoolExecutor::Create(
          Options("num_threads: 3 stack_size: 65536 nice_priority_level: 2 "
                  "thread_name_prefix: \"created\"")));
  std::unique_ptr<Executor> executor(created);
  auto* pool_executor = dynamic_cast<ThreadPoolExecutor*>(executor.get());
  ASSERT_NE(pool_executor, nullptr);
  // These values are read back from the pool's stored options; only the name below is observed on
  // a running worker.
  EXPECT_EQ(pool_executor->num_threads(), 3);
  EXPECT_EQ(pool_executor->thread_options().stack_size(), 65536);
  EXPECT_EQ(pool_executor->thread_options().nice_priority_level(), 2);
  EXPECT_TRUE(pool_executor->thread_options().cpu_set().empty());
  EXPECT_THAT(WorkerName(*executor), StartsWith("created/"));
}

// Fake frequency files for cores 0 to 3 under the test's temporary directory,
// read through the flag while the object exists.
class FakeCoreFrequencies {
 public:
  explicit FakeCoreFrequencies(const std::vector<std::string>& frequencies)
      : saved_flag_(absl::GetFlag(FLAGS_system_cpu_max_freq_file)) {
    // The process id and the counter keep apart the directories of parallel test processes and of
    // successive objects in one process.
    root_ = absl::StrCat(::testing::TempDir(), "/executor_freq_", getpid(), "_",
                         serial_++);
    mkdir(root_.c_str(), 0700);
    for (size_t core = 0; core < frequencies.size(); ++core) {
      const std::string path = absl::StrCat(root_, "/", core);
      std::FILE* file = std::fopen(path.c_str(), "w");
      if (file == nullptr) continue;
      std::fputs(frequencies[core].c_str(), file);
      std::fclose(file);
      files_.push_back(path);
    }
    // "$0" is the place of the core number, matching the files named "0", "1" and so on written
    // above.
    absl::SetFlag(&FLAGS_system_cpu_max_freq_file, root_ + "/$0");
  }
  ~FakeCoreFrequencies() {
    // The flag goes back first, so that it no longer points at files being deleted. The files go
    // before the directory, because rmdir() removes only an empty one.
    absl::SetFlag(&FLAGS_system_cpu_max_freq_file, saved_flag_);
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(root_.c_str());
  }

 private:
  static inline int serial_ = 0;
  const std::string saved_flag_;
  std::string root_;
  std::vector<std::string> files_;
};

TEST(ThreadPoolExecutorCreateTest, ProcessorPerformancePinsToTheMatchingCores) {
  // The CPUs of an unpinned worker, which are what the test process itself may use. Cases that
  // expect no pinning compare against this set rather than a fixed one.
  const std::set<int> all =
      NextWorker(*std::make_unique<ThreadPoolExecutor>(1)).cpus;
  // Two cores, so that the test runs on the smallest machines too: the
  // frequency files are read for as many cores as the system reports.
  for (int core = 0; core < 2; ++core) {
    if (all.count(core) == 0) GTEST_SKIP() << "needs cores 0 and 1";
  }
  internal::SetSystemCpuCountForTesting(2);
  // A destructor does the reset, so that it also happens when a failed ASSERT leaves the test
  // early.
  struct RestoreCpuCount {
    ~RestoreCpuCount() { internal::SetSystemCpuCountForTesting(0); }
  } restore_cpu_count;
  struct Case {
    std::vector<std::string> frequencies;
    std::string performance;
    std::set<int> cpus;
  };
  // With 1800000 for core 0 and 2400000 for core 1, HIGH pins to {1} and LOW to {0}; swapping the
  // two moves LOW to {1}, so the choice follows the frequency and not the core number. Equal
  // frequencies offer no faster or slower group, and the workers keep all their CPUs.
  const std::vector<Case> kCases = {
      {{"1800000", "2400000"}, "HIGH", {1}},
      {{"1800000", "2400000"}, "LOW", {0}},
      {{"2400000", "1800000"}, "LOW", {1}},
      {{"1800000", "2400000"}, "NORMAL", all},
      {{"1800000", "1800000"}, "HIGH", all},
      {{"1800000", "1800000"}, "LOW", all},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.performance, " ", c.frequencies[0], " ",
                              c.frequencies[1]));
    FakeCoreFrequencies frequencies(c.frequencies);
    ASSERT_OK_AND_ASSIGN(
        Executor * created,
        ThreadPoolExecutor::Create(Options(
            "num_threads: 2 require_processor_performance: " + c.performance)));
    std::unique_ptr<Executor> executor(created);
    EXPECT_EQ(NextWorker(*executor).cpus, c.cpus);
  }
}

TEST(ThreadPoolExecutorCreateTest, ThreadCreationFailureFailsCreate) {
  const internal::ThreadCreateFunction previous =
      internal::SetThreadCreateFunctionForTesting(&FailThreadCreation);
  absl::StatusOr<Executor*> created =
      ThreadPoolExecutor::Create(Options("num_threads: 2"));
  // Restored before the expectation, so that a failure there cannot leave later tests unable to
  // start threads.
  internal::SetThreadCreateFunctionForTesting(previous);
  EXPECT_THAT(created, StatusIs(absl::StatusCode::kInternal,
                                StartsWith("pthread_create failed")));
}

TEST(ThreadPoolExecutorTest, ThreadCreationFailureIsReportedNotFatal) {
  std::atomic<int> runs{0};
  {
    const internal::ThreadCreateFunction previous =
        internal::SetThreadCreateFunctionForTesting(&FailThreadCreation);
    // Unlike Create(), the constructor always yields an executor. Threads are started inside it,
    // so the failing function is needed only for this one statement.
    ThreadPoolExecutor executor(4);
    internal::SetThreadCreateFunctionForTesting(previous);
    EXPECT_THAT(executor.start_status(),
                StatusIs(absl::StatusCode::kInternal,
                         StartsWith("pthread_create failed")));
    // No worker exists to take this task. It stays queued until the block ends and the executor's
    // destruction runs it, which is why the count is 1 afterwards.
    executor.Schedule([&] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 1);
}
}  // namespace
}  // namespace quorvanta
