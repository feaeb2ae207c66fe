#include "quorvanta/framework/deps/thread_pool.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/cpu_relax.h"

namespace quorvanta {
namespace {
// The kernel's limit for a thread name, without the terminating zero.
constexpr size_t kMaxThreadNameLength = 15;

std::atomic<internal::ThreadCreateFunction> thread_create_function{
    &pthread_create};

std::atomic<bool> spin_before_sleep{true};
// How long an idle worker looks for a task before it sleeps: far less than
// the CPU a wake-up costs the waker and the time it takes to reach the woken
// thread (tens of microseconds).
constexpr std::chrono::microseconds kSpinBeforeSleep(20);

// strerror_r comes in two flavours: the XSI one returns an int and fills the
// buffer, the GNU one returns the text. These overloads accept either.
[[maybe_unused]] const char* StrErrorResult(int /*result*/,
                                            const char* buffer) {
  return buffer;
}
[[maybe_unused]] const char* StrErrorResult(const char* result,
                                            const char* /*buffer*/) {
  return result;
}

std::string ErrorText(int error) {
  char buffer[256] = "";
  return StrErrorResult(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

int KernelThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Adds `level` to the calling thread's nice value. nice() may legitimately
// return -1, so only errno tells a failure.
void ApplyNiceLevel(int level) {
  errno = 0;
  if (nice(level) == -1 && errno != 0) {
    LOG(ERROR) << "Error : " << ErrorText(errno) << "\n"
               << "Could not change the nice priority level by " << level;
  } else {
    VLOG(1) << "Changed the nice priority level by " << level;
  }
}

// Pins the calling thread (kernel id `thread_id`) to the cores of `cpu_set`
// that fit a mask of CPU_SETSIZE bits.
void ApplyCpuSet(int thread_id, const std::set<int>& cpu_set) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> pinned;
  for (int core : cpu_set) {
    if (core < 0 || core >= CPU_SETSIZE) continue;
    CPU_SET(core, &mask);
    pinned.push_back(core);
  }
  errno = 0;
  if (sched_setaffinity(thread_id, sizeof(mask), &mask) == -1 && errno != 0) {
    LOG(ERROR) << "Error : " << ErrorText(errno) << "\n"
               << "Failed to set processor affinity. Ignore processor "
                  "affinity setting for now.";
  } else {
    VLOG(1) << "Pinned the thread pool executor to processor "
            << absl::StrJoin(pinned, ", processor ") << ".";
  }
}

void ApplyThreadName(const std::string& name) {
  const int error = pthread_setname_np(pthread_self(), name.c_str());
  if (error != 0) {
    LOG(ERROR) << "Error : " << ErrorText(error) << "\n"
               << "Failed to set name for thread: " << name;
  }
}
}  // namespace

// One worker: a pthread that sets itself up from the pool's options and then
// runs the pool's worker loop until the pool stops.
class ThreadPool::WorkerThread {
 public:
  WorkerThread(ThreadPool* pool, const std::string& name_prefix)
      : pool_(pool), name_prefix_(name_prefix) {}
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread; returns the result of the creation function.
  int Start() {
    return thread_create_function.load()(&thread_, nullptr, &ThreadBody, this);
  }
  void Join() { pthread_join(thread_, nullptr); }
  bool IsCallingThread() const {
    return pthread_equal(thread_, pthread_self()) != 0;
  }

 private:
  static void* ThreadBody(void* argument) {
    auto* worker = static_cast<WorkerThread*>(argument);
    const ThreadOptions& options = worker->pool_->thread_options();
    const int nice_level = options.nice_priority_level();
    const std::set<int> cpu_set = options.cpu_set();
    const int thread_id = KernelThreadId();
    const std::string name =
        internal::CreateThreadName(worker->name_prefix_, thread_id);
    if (nice_level != 0) ApplyNiceLevel(nice_level);
    if (!cpu_set.empty()) ApplyCpuSet(thread_id, cpu_set);
    ApplyThreadName(name);
    worker->pool_->RunWorker();
    return nullptr;
  }

  ThreadPool* const pool_;
  const std::string name_prefix_;
  pthread_t thread_;
};

ThreadPool::ThreadPool(int num_threads)
    : ThreadPool(ThreadOptions(), "", num_threads) {}

ThreadPool::ThreadPool(const std::string& name_prefix, int num_threads)
    : ThreadPool(ThreadOptions(), name_prefix, num_threads) {}

ThreadPool::ThreadPool(const ThreadOptions& thread_options,
                       const std::string& name_prefix, int num_threads)
    : name_prefix_(name_prefix),
      num_threads_(num_threads == 0 ? 1 : num_threads),
      thread_options_(thread_options) {
  CHECK_GE(num_threads, 0) << "A thread pool needs a positive thread count";
}

ThreadPool::~ThreadPool() {
  for (const auto& worker : threads_) {
    CHECK(!worker->IsCallingThread())
        << "A ThreadPool must not be destroyed on one of its own threads";
  }
  {
    quorvanta::MutexLock lock(&mutex_);
    stopped_ = true;
    stopped_seen_.store(true, std::memory_order_relaxed);
    condition_.SignalAll();
  }
  for (auto& worker : threads_) {
    worker->Join();
    worker.reset();
  }
  threads_.clear();
  // Only a pool none of whose workers started can still hold tasks here.
  RunWorker();
}

absl::Status ThreadPool::StartWorkers() {
  CHECK(!workers_started_) << "StartWorkers() called twice";
  workers_started_ = true;
  for (int i = 0; i < num_threads_; ++i) {
    auto worker = std::make_unique<WorkerThread>(this, name_prefix_);
    const int error = worker->Start();
    if (error != 0) {
      return absl::InternalError(
          absl::StrCat("pthread_create failed: ", ErrorText(error)));
    }
    threads_.push_back(std::move(worker));
  }
  return absl::OkStatus();
}

int64_t ThreadPool::num_sleeps() {
  quorvanta::MutexLock lock(&mutex_);
  return num_sleeps_;
}

int ThreadPool::num_sleeping() {
  quorvanta::MutexLock lock(&mutex_);
  return num_sleeping_ - num_signalled_;
}

void ThreadPool::GrowRing() {
  std::vector<Task> grown(tasks_.empty() ? 16 : 2 * tasks_.size());
  for (size_t i = 0; i < num_tasks_; ++i) {
    grown[i] = std::move(tasks_[(first_task_ + i) & (tasks_.size() - 1)]);
  }
  tasks_.swap(grown);
  first_task_ = 0;
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline ThreadPool::Task& ThreadPool::BackSlot() {
  if (ABSL_PREDICT_FALSE(num_tasks_ == tasks_.size())) GrowRing();
  return tasks_[(first_task_ + num_tasks_) & (tasks_.size() - 1)];
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline bool ThreadPool::PushedTask() {
  ++num_tasks_;
  num_tasks_seen_.store(num_tasks_, std::memory_order_relaxed);
  // A worker that is awake and between tasks looks at the queue before it
  // sleeps, so it takes the task without a wake-up.
  // Workers signalled and not yet running count as searching.
  const bool wake =
      num_sleeping_ > num_signalled_ &&
      num_tasks_ > static_cast<size_t>(num_searching_ + num_signalled_);
  if (wake) ++num_signalled_;
  return wake;
}

ABSL_ATTRIBUTE_ALWAYS_INLINE inline void ThreadPool::PopTask(Task* task) {
  Task& slot = tasks_[first_task_];
  task->run = slot.run;
  if (slot.run != nullptr) {
    task->argument = slot.argument;
  } else {
    task->function = std::move(slot.function);
    slot.function = nullptr;
  }
  first_task_ = (first_task_ + 1) & (tasks_.size() - 1);
  --num_tasks_;
  num_tasks_seen_.store(num_tasks_, std::memory_order_relaxed);
}

void ThreadPool::Schedule(std::function<void()> task) {
  bool wake = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    Task& slot = BackSlot();
    slot.run = nullptr;
    slot.function = std::move(task);
    wake = PushedTask();
  }
  // Signalled after the release, so that the woken worker does not block on
  // the mutex at once. No wakeup is lost: the worker looks at the queue under
  // the mutex before it waits.
  if (wake) condition_.Signal();
}

void ThreadPool::Schedule(void (*run)(void*), void* argument) {
  bool wake = false;
  {
    quorvanta::MutexLock lock(&mutex_);
    Task& slot = BackSlot();
    slot.run = run;
    slot.argument = argument;
    wake = PushedTask();
  }
  if (wake) condition_.Signal();
}

bool ThreadPool::SetSpinBeforeSleepForTesting(bool enabled) {
  return spin_before_sleep.exchange(enabled);
}

void ThreadPool::SpinForTask() {
  mutex_.Unlock();
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (num_tasks_seen_.load(std::memory_order_relaxed) == 0 &&
         !stopped_seen_.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 16; ++i) CpuRelax();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  mutex_.Lock();
}

void ThreadPool::RunWorker() {
  mutex_.Lock();
  ++num_searching_;
  // Whether this worker looked for a task since it last ran or woke.
  bool spun = false;
  Task task;
  while (true) {
    if (num_tasks_ == 0) {
      if (stopped_) break;
      if (!spun && spin_before_sleep.load(std::memory_order_relaxed)) {
        // Still counted as searching: a task queued meanwhile wakes nobody.
        spun = true;
        SpinForTask();
        continue;
      }
      spun = false;
      --num_searching_;
      ++num_sleeping_;
      ++num_sleeps_;
      condition_.Wait(&mutex_);
      // Every signal wakes at least one sleeper, and every sleeper that
      // wakes takes back at most one signal, so the count of outstanding
      // signals cannot stay above the truth and hold back a wake-up.
      --num_sleeping_;
      if (num_signalled_ > 0) --num_signalled_;
      ++num_searching_;
      continue;
    }
    PopTask(&task);
    spun = false;
    --num_searching_;
    mutex_.Unlock();
    if (task.run != nullptr) {
      task.run(task.argument);
    } else {
      task.function();
      task.function = nullptr;
    }
    mutex_.Lock();
    ++num_searching_;
  }
  --num_searching_;
  mutex_.Unlock();
}

namespace internal {
std::string CreateThreadName(const std::string& prefix, int thread_id) {
  std::string name = absl::StrCat(prefix, "/", thread_id);
  if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
  return name;
}

ThreadCreateFunction SetThreadCreateFunctionForTesting(
    ThreadCreateFunction create_thread) {
  return thread_create_function.exchange(create_thread);
}
}  // namespace internal
}  // namespace quorvanta
