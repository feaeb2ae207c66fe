#include "quorvanta/framework/thread_pool_executor.h"

#include <utility>

#include "glog/logging.h"

namespace quorvanta {
namespace {
constexpr char kDefaultNamePrefix[] = "quorvanta";
}  // namespace

ThreadPoolExecutor::ThreadPoolExecutor(int num_threads)
    : ThreadPoolExecutor(ThreadOptions(), num_threads) {}

ThreadPoolExecutor::ThreadPoolExecutor(const ThreadOptions& thread_options,
                                       int num_threads)
    : thread_pool_(thread_options,
                   thread_options.name_prefix().empty()
                       ? kDefaultNamePrefix
                       : thread_options.name_prefix(),
                   num_threads) {
  start_status_ = thread_pool_.StartWorkers();
  if (!start_status_.ok()) {
    LOG(ERROR) << "Could not start every thread of the thread pool: "
               << start_status_.message();
  }
  VLOG(2) << "Started thread pool with " << thread_pool_.num_threads()
          << " threads.";
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  VLOG(2) << "Terminating thread pool.";
}

void ThreadPoolExecutor::Schedule(std::function<void()> task) {
  thread_pool_.Schedule(std::move(task));
}
}  // namespace quorvanta
