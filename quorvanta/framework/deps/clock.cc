#include "quorvanta/framework/deps/clock.h"

#include "absl/time/clock.h"
#include "glog/logging.h"

namespace quorvanta {
namespace {
// The wall clock. One instance lives for the whole process: code anywhere may
// hold the pointer RealClock() returned, so destroying it is a bug.
class RealTimeClock : public Clock {
 public:
  RealTimeClock() = default;
  ~RealTimeClock() override {
    LOG(FATAL) << "RealTimeClock should never be destroyed";
  }

  absl::Time TimeNow() override { return absl::Now(); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  void SleepUntil(absl::Time wakeup_time) override {
    const absl::Duration d = wakeup_time - TimeNow();
    if (d > absl::ZeroDuration()) Sleep(d);
  }
};
}  // namespace

Clock::~Clock() = default;

Clock* Clock::RealClock() {
  static Clock* const real_clock = new RealTimeClock();
  return real_clock;
}
}  // namespace quorvanta
