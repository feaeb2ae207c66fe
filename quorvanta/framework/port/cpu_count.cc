#include "quorvanta/framework/port/cpu_count.h"

#include <unistd.h>

namespace quorvanta {
int SystemCpuCount() {
  // Configured rather than online processors, so that the count does not
  // change while cores are switched on and off.
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<int>(count) : 1;
}
}  // namespace quorvanta
