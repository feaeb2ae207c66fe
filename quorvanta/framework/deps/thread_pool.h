#ifndef QUORVANTA_FRAMEWORK_DEPS_THREAD_POOL_H_
#define QUORVANTA_FRAMEWORK_DEPS_THREAD_POOL_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/thread_options.h"

namespace quorvanta {
// A fixed set of POSIX worker threads that run scheduled tasks from one FIFO
// queue. Tasks start in the order they were scheduled and run with no pool
// lock held, so a task may schedule more tasks on its own pool. The queue is
// a ring of task slots that grows to the largest backlog and then stays, so
// scheduling allocates nothing in steady state (beyond what a task's own
// captures need). Schedule() wakes a sleeping worker only when the queued
// tasks outnumber the workers that are awake and looking for work. A worker
// that finds nothing to do looks for a task for a few microseconds (without
// the lock, counted as awake, so that a task scheduled meanwhile needs no
// wake-up: a graph fed one packet at a time reaches the worker in well under
// the time a wake-up takes), then sleeps on a condition and uses no CPU.
// Each worker
// applies the pool's nice level, CPU set and a name made from the prefix
// before it takes its first task; failures to do so are logged at ERROR and
// ignored.
//
// Lifecycle: construct, call StartWorkers() once, Schedule() any number of
// times, destroy. The destructor runs every task still queued and joins the
// workers; it must not run on one of the pool's own threads.
// Thread-safe: Schedule() may be called from any thread.
class ThreadPool {
 public:
  // A pool of `num_threads` workers (0 means one) whose names have an empty
  // prefix and which use default options.
  explicit ThreadPool(int num_threads);
  ThreadPool(const std::string& name_prefix, int num_threads);
  ThreadPool(const ThreadOptions& thread_options,
             const std::string& name_prefix, int num_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Starts num_threads() workers. Returns an Internal error whose message
  // begins with "pthread_create failed" when a thread cannot be created; the
  // pool then keeps the workers started before the failure and starts no
  // more. Should none have started, the destructor runs the queued tasks on
  // the destroying thread, so that no task is ever lost.
  // REQUIRES: called once.
  absl::Status StartWorkers();

  // Queues `task` and wakes one sleeping worker unless an awake one will
  // take it.
  void Schedule(std::function<void()> task);
  // The same for a task given as a function and its argument: the worker
  // calls `run`(`argument`). Nothing is wrapped or allocated, and the task
  // keeps its place in the one FIFO order of all scheduled tasks.
  void Schedule(void (*run)(void*), void* argument);

  int num_threads() const { return num_threads_; }
  const ThreadOptions& thread_options() const { return thread_options_; }

  // How many times a worker has gone to sleep on the pool's condition since
  // the pool was made. Lets tests tell that idle workers stay asleep.
  int64_t num_sleeps();
  // How many workers sleep on the pool's condition now with no wake-up on
  // its way to them.
  int num_sleeping();

  // Whether idle workers of every pool look for a task for a while before
  // they sleep (true, the default) or sleep at once; returns the previous
  // setting. For tests of the general path.
  static bool SetSpinBeforeSleepForTesting(bool enabled);

 private:
  class WorkerThread;

  // Runs tasks until the queue is empty and the pool is stopped.
  void RunWorker();
  // A queued task: `run`(`argument`) when `run` is set, else `function`.
  struct Task {
    void (*run)(void*) = nullptr;
    void* argument = nullptr;
    std::function<void()> function;
  };

  // The ring of queued tasks: `num_tasks_` tasks from `first_task_`.
  // Returns the free slot at the back of the ring, growing it when full.
  Task& BackSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Doubles the ring, keeping the tasks in order from slot 0.
  void GrowRing() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Counts the task just written to BackSlot() and tells whether a sleeping
  // worker must be woken for it.
  bool PushedTask() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Releases the mutex, waits a few microseconds for a task to be queued
  // (or the pool to stop) and takes the mutex again.
  void SpinForTask() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the front task into `task`.
  void PopTask(Task* task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::string name_prefix_;
  const int num_threads_;
  const ThreadOptions thread_options_;
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  bool workers_started_ = false;

  quorvanta::Mutex mutex_;
  quorvanta::CondVar condition_;
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  // A power-of-two ring of task slots.
  std::vector<Task> tasks_ ABSL_GUARDED_BY(mutex_);
  size_t first_task_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t num_tasks_ ABSL_GUARDED_BY(mutex_) = 0;
  // `num_tasks_` and `stopped_` as last set under the mutex, for spinning
  // workers to read without it.
  std::atomic<size_t> num_tasks_seen_{0};
  std::atomic<bool> stopped_seen_{false};
  // Workers blocked on `condition_`, and workers awake without a task (they
  // will look at the queue before they sleep).
  int num_sleeping_ ABSL_GUARDED_BY(mutex_) = 0;
  int num_searching_ ABSL_GUARDED_BY(mutex_) = 0;
  // Signals sent to sleepers that have not woken yet.
  int num_signalled_ ABSL_GUARDED_BY(mutex_) = 0;
  int64_t num_sleeps_ ABSL_GUARDED_BY(mutex_) = 0;
};

namespace internal {
// The name of a worker thread: `prefix` + "/" + `thread_id`, cut to the
// kernel's limit of 15 characters.
std::string CreateThreadName(const std::string& prefix, int thread_id);

// The function thread pools create their threads with (pthread_create unless
// replaced).
using ThreadCreateFunction = int (*)(pthread_t* thread,
                                     const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument);
// Replaces the process's thread creation function and returns the previous
// one. A seam for tests that make thread creation fail; call it only while no
// pool is starting workers.
ThreadCreateFunction SetThreadCreateFunctionForTesting(
    ThreadCreateFunction create_thread);
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_THREAD_POOL_H_
