#ifndef QUORVANTA_FRAMEWORK_DEPS_CLOCK_H_
#define QUORVANTA_FRAMEWORK_DEPS_CLOCK_H_

#include "absl/time/time.h"

namespace quorvanta {
// A source of the current time that can also wait. Implementations decide
// what "now" means (wall clock, monotonic, simulated) and how waiting passes.
// Thread-safety is up to each implementation; the process-wide clock returned
// by RealClock() may be used from any thread.
class Clock {
 public:
  virtual ~Clock();

  // The process's wall clock. Created on first use (safely under concurrent
  // first calls) and never destroyed; the caller does not own it.
  static Clock* RealClock();

  // The current time of this clock.
  virtual absl::Time TimeNow() = 0;
  // Blocks the calling thread for `d` of this clock's time.
  virtual void Sleep(absl::Duration d) = 0;
  // Blocks the calling thread until this clock reads `wakeup_time` or later.
  virtual void SleepUntil(absl::Time wakeup_time) = 0;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_CLOCK_H_
