#include "quorvanta/framework/deps/monotonic_clock.h"

#include "glog/logging.h"

namespace quorvanta {
namespace {
// The state every synchronized clock of the process shares; never destroyed
// so that clocks may be read until the process ends.
MonotonicClock::State* SynchronizedState() {
  static MonotonicClock::State* const state =
      new MonotonicClock::State(Clock::RealClock());
  return state;
}
}  // namespace

MonotonicClock* MonotonicClock::CreateMonotonicClock(Clock* raw_clock) {
  return new internal::MonotonicClockImpl(new State(raw_clock));
}

MonotonicClock* MonotonicClock::CreateSynchronizedMonotonicClock() {
  auto* clock = new internal::MonotonicClockImpl(SynchronizedState());
  clock->ReleaseState();
  return clock;
}

namespace internal {
MonotonicClockImpl::MonotonicClockImpl(State* state) : state_(state) {}

MonotonicClockImpl::~MonotonicClockImpl() {
  if (state_owned_) delete state_;
}

void MonotonicClockImpl::ReleaseState() {
  CHECK(state_owned_);
  state_owned_ = false;
}

// A read returns the raw time when it is a new maximum. Otherwise it returns
// the maximum: either another clock sharing the state has returned a later
// time (this clock's raw time still moved forward), or the raw clock went back
// since this clock's previous read, which counts as a correction.
absl::Time MonotonicClockImpl::TimeNow() {
  quorvanta::MutexLock lock(&state_->mutex);
  CHECK(last_raw_time_ <= state_->max_time)
      << "non-monotonic behavior: last_raw_time_=" << last_raw_time_
      << ", max_time=" << state_->max_time;
  const absl::Time raw_time = state_->raw_clock->TimeNow();
  if (raw_time >= state_->max_time) {
    last_raw_time_ = raw_time;
    state_->max_time = raw_time;
    return raw_time;
  }
  if (raw_time < last_raw_time_) {
    ++correction_count_;
    const absl::Duration delta = state_->max_time - raw_time;
    CHECK(absl::ZeroDuration() < delta);
    if (delta > max_correction_) max_correction_ = delta;
  }
  last_raw_time_ = raw_time;
  return state_->max_time;
}

void MonotonicClockImpl::Sleep(absl::Duration d) { SleepUntil(TimeNow() + d); }

void MonotonicClockImpl::SleepUntil(absl::Time wakeup_time) {
  while (TimeNow() < wakeup_time) state_->raw_clock->SleepUntil(wakeup_time);
}

void MonotonicClockImpl::GetCorrectionMetrics(int* correction_count,
                                              double* max_correction) {
  quorvanta::MutexLock lock(&state_->mutex);
  if (correction_count != nullptr) *correction_count = correction_count_;
  if (max_correction != nullptr) {
    *max_correction = absl::FDivDuration(max_correction_, absl::Seconds(1));
  }
}

void MonotonicClockImpl::ResetCorrectionMetrics() {
  quorvanta::MutexLock lock(&state_->mutex);
  correction_count_ = 0;
  max_correction_ = absl::ZeroDuration();
}
}  // namespace internal

MonotonicClock::State* MonotonicClockAccess::CreateMonotonicClockState(
    Clock* raw_clock) {
  return new MonotonicClock::State(raw_clock);
}

void MonotonicClockAccess::DeleteMonotonicClockState(
    MonotonicClock::State* state) {
  delete state;
}

MonotonicClock* MonotonicClockAccess::CreateMonotonicClock(
    MonotonicClock::State* state) {
  auto* clock = new internal::MonotonicClockImpl(state);
  clock->ReleaseState();
  return clock;
}

void MonotonicClockAccess::SynchronizedMonotonicClockReset() {
  LOG(INFO) << "Resetting SynchronizedMonotonicClock";
  MonotonicClock::State* state = SynchronizedState();
  quorvanta::MutexLock lock(&state->mutex);
  state->max_time = absl::UnixEpoch();
}
}  // namespace quorvanta
