#ifndef QUORVANTA_FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_
#define QUORVANTA_FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "quorvanta/framework/deps/clock.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
// A clock that never goes backwards. It reads a raw clock and, whenever the
// raw time falls below the largest time already returned, returns that largest
// time instead and counts a correction. Clocks may share one State: then the
// times returned by all of them, in the order of their reads, never decrease.
// Thread-safe: every read takes the shared state's mutex.
class MonotonicClock : public Clock {
 public:
  // What monotonic clocks that read the same raw clock share.
  struct State {
    explicit State(Clock* clock) : raw_clock(clock) {}
    Clock* const raw_clock;  // Not owned.
    quorvanta::Mutex mutex;
    // The largest time returned so far by any clock sharing this state.
    absl::Time max_time ABSL_GUARDED_BY(mutex) = absl::UnixEpoch();
  };

  ~MonotonicClock() override = default;

  // A new clock over `raw_clock` (not owned; must outlive the clock) with a
  // state of its own. The caller owns the result.
  static MonotonicClock* CreateMonotonicClock(Clock* raw_clock);
  // A new clock sharing the process-wide state over Clock::RealClock(), which
  // is created on first use and never destroyed. The caller owns the result.
  static MonotonicClock* CreateSynchronizedMonotonicClock();

  // Stores, where the pointers are not null, the number of reads at which the
  // raw clock had gone back since this clock's previous read, and the largest
  // such step back in seconds.
  virtual void GetCorrectionMetrics(int* correction_count,
                                    double* max_correction) = 0;
  // Sets both correction metrics back to zero.
  virtual void ResetCorrectionMetrics() = 0;
};

namespace internal {
// The one MonotonicClock implementation. Exposed for MonotonicClockAccess and
// tests; everyone else uses the MonotonicClock factories.
class MonotonicClockImpl : public MonotonicClock {
 public:
  // Reads through `state`, which it deletes on destruction while it owns it.
  explicit MonotonicClockImpl(State* state);
  MonotonicClockImpl(const MonotonicClockImpl&) = delete;
  MonotonicClockImpl& operator=(const MonotonicClockImpl&) = delete;
  ~MonotonicClockImpl() override;

  // Hands ownership of the state to someone else (another clock or a test).
  // REQUIRES: this clock owns its state.
  void ReleaseState();

  absl::Time TimeNow() override;
  void Sleep(absl::Duration d) override;
  void SleepUntil(absl::Time wakeup_time) override;
  void GetCorrectionMetrics(int* correction_count,
                            double* max_correction) override;
  void ResetCorrectionMetrics() override;

 private:
  State* const state_;
  bool state_owned_ = true;
  // This clock's previous raw reading and its corrections; only read or
  // written under the state's mutex.
  absl::Time last_raw_time_ ABSL_GUARDED_BY(state_->mutex) = absl::UnixEpoch();
  int correction_count_ ABSL_GUARDED_BY(state_->mutex) = 0;
  absl::Duration max_correction_ ABSL_GUARDED_BY(state_->mutex) =
      absl::ZeroDuration();
};
}  // namespace internal

// Test access to monotonic clock states.
class MonotonicClockAccess {
 public:
  // A new state over `raw_clock` (not owned); the caller owns the state.
  static MonotonicClock::State* CreateMonotonicClockState(Clock* raw_clock);
  static void DeleteMonotonicClockState(MonotonicClock::State* state);
  // A new clock sharing `state` without owning it; the caller owns the clock
  // and keeps the state alive longer.
  static MonotonicClock* CreateMonotonicClock(MonotonicClock::State* state);
  // Sets the largest time of the process-wide synchronized state back to the
  // Unix epoch. REQUIRES: no synchronized clock that has been read already is
  // read again afterwards (its previous raw reading would lie above the new
  // largest time, which is fatal).
  static void SynchronizedMonotonicClockReset();
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_
