#ifndef QUORVANTA_FRAMEWORK_DEPS_THREAD_OPTIONS_H_
#define QUORVANTA_FRAMEWORK_DEPS_THREAD_OPTIONS_H_

#include <cstddef>
#include <set>
#include <string>

namespace quorvanta {
// How the worker threads of a thread pool are set up. A plain copyable value;
// every setter returns the object so that calls chain:
//   ThreadOptions().set_nice_priority_level(5).set_name_prefix("decode")
class ThreadOptions {
 public:
  ThreadOptions() = default;

  // Requested stack size in bytes; 0 means the system default. Checked by the
  // executor factory; the pool creates its threads with default attributes.
  ThreadOptions& set_stack_size(size_t stack_size) {
    stack_size_ = stack_size;
    return *this;
  }
  size_t stack_size() const { return stack_size_; }

  // Amount each worker adds to its nice level when it starts; 0 means no
  // change.
  ThreadOptions& set_nice_priority_level(int nice_priority_level) {
    nice_priority_level_ = nice_priority_level;
    return *this;
  }
  int nice_priority_level() const { return nice_priority_level_; }

  // Cores each worker is pinned to; empty means no pinning. Ids outside
  // 0..1023 are ignored.
  ThreadOptions& set_cpu_set(const std::set<int>& cpu_set) {
    cpu_set_ = cpu_set;
    return *this;
  }
  const std::set<int>& cpu_set() const { return cpu_set_; }

  // Prefix of the worker threads' names.
  ThreadOptions& set_name_prefix(const std::string& name_prefix) {
    name_prefix_ = name_prefix;
    return *this;
  }
  const std::string& name_prefix() const { return name_prefix_; }

 private:
  size_t stack_size_ = 0;
  int nice_priority_level_ = 0;
  std::set<int> cpu_set_;
  std::string name_prefix_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_THREAD_OPTIONS_H_
