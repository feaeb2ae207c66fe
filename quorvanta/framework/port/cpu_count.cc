#include "quorvanta/framework/port/cpu_count.h"

#include <unistd.h>

#include <atomic>

namespace quorvanta {
namespace {
// The count set by a test, or 0 for the system's.
std::atomic<int> cpu_count_for_testing{0};
}  // namespace

int SystemCpuCount() {
  const int for_testing = cpu_count_for_testing.load(std::memory_order_relaxed);
  if (for_testing > 0) return for_testing;
  // Configured rather than online processors, so that the count does not
  // change while cores are switched on and off.
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<int>(count) : 1;
}

namespace internal {
void SetSystemCpuCountForTesting(int count) {
  cpu_count_for_testing.store(count > 0 ? count : 0, std::memory_order_relaxed);
}
}  // namespace internal
}  // namespace quorvanta
