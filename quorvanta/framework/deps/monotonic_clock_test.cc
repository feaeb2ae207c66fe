/*
 * Drives monotonic clocks over scripted raw clocks and checks the times they return and the
 * corrections they count. One fake is set by hand and advances in limited steps while sleeping;
 * the other jumps back on a fixed pattern of reads for the threaded tests. Where a test creates a
 * State itself, its clocks only borrow it, so they are destroyed before the state is deleted. The
 * synchronized tests instead use the one state of the process, which outlives them.
 */
#include "quorvanta/framework/deps/monotonic_clock.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/testing/captured_log.h"

namespace quorvanta {
namespace {
using ::quorvanta::test_util::CapturedLog;

// The base lies 1000 s after the epoch because a new state's max_time starts at the epoch. Even
// At(-40) is then above it, so a first read returns the raw time unchanged.
absl::Time At(int64_t milliseconds) {
  return absl::UnixEpoch() + absl::Seconds(1000) +
         absl::Milliseconds(milliseconds);
}

// A raw clock that reads whatever the test set. SleepUntil moves it forward
// by at most `sleep_step` per call, so that sleeping takes several calls.
class FakeRawClock : public Clock {
 public:
  explicit FakeRawClock(absl::Time now) : now_(now) {}

  absl::Time TimeNow() override {
    quorvanta::MutexLock lock(&mutex_);
    return now_;
  }
  void Sleep(absl::Duration d) override { SleepUntil(TimeNow() + d); }
  void SleepUntil(absl::Time wakeup_time) override {
    quorvanta::MutexLock lock(&mutex_);
    ++sleep_calls_;
    // With the default infinite step the minimum is wakeup_time, so one call is enough; a finite
    // step makes the caller come back for the rest.
    now_ = std::min(wakeup_time, now_ + sleep_step_);
  }

  void Set(absl::Time now) {
    quorvanta::MutexLock lock(&mutex_);
    now_ = now;
  }
  void set_sleep_step(absl::Duration step) {
    quorvanta::MutexLock lock(&mutex_);
    sleep_step_ = step;
  }
  int sleep_calls() {
    quorvanta::MutexLock lock(&mutex_);
    return sleep_calls_;
  }

 private:
  quorvanta::Mutex mutex_;
  absl::Time now_ ABSL_GUARDED_BY(mutex_);
  absl::Duration sleep_step_ ABSL_GUARDED_BY(mutex_) = absl::InfiniteDuration();
  int sleep_calls_ ABSL_GUARDED_BY(mutex_) = 0;
};

// A raw clock that every few reads jumps back, shared by many threads.
class JitteryRawClock : public Clock {
 public:
  absl::Time TimeNow() override {
    const int64_t n = reads_.fetch_add(1);
    // Reads 3, 10, 17 and so on jump back: read 2 gives At(2), read 3 gives At(-47) and read 4
    // gives At(4). The atomic counter gives every read its own number, whichever thread makes it.
    return At(n % 7 == 3 ? n - 50 : n);
  }
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}

 private:
  std::atomic<int64_t> reads_{0};
};

TEST(MonotonicClockTest, StepBackReturnsTheMaximumAndCountsACorrection) {
  FakeRawClock raw(At(0));
  std::unique_ptr<MonotonicClock> clock(
      MonotonicClock::CreateMonotonicClock(&raw));
  EXPECT_EQ(clock->TimeNow(), At(0));
  raw.Set(At(-5));
  EXPECT_EQ(clock->TimeNow(), At(0));
  int count = -1;
  double max_correction = -1;
  clock->GetCorrectionMetrics(&count, &max_correction);
  EXPECT_EQ(count, 1);
  // The maximum At(0) minus the raw At(-5) is 5 ms, reported in seconds.
  EXPECT_DOUBLE_EQ(max_correction, 0.005);

  raw.Set(At(-2));  // Forward again, still below the maximum: no correction.
  EXPECT_EQ(clock->TimeNow(), At(0));
  raw.Set(At(-30));
  EXPECT_EQ(clock->TimeNow(), At(0));
  raw.Set(At(-40));
  EXPECT_EQ(clock->TimeNow(), At(0));
  raw.Set(At(10));
  EXPECT_EQ(clock->TimeNow(), At(10));
  clock->GetCorrectionMetrics(&count, nullptr);
  clock->GetCorrectionMetrics(nullptr, &max_correction);
  // The raw times -5, -30 and -40 each lie below the reading before them, which makes three
  // corrections. Their size is measured from the maximum, not from the previous reading, so the
  // last one counts as 40 ms and not 10 ms.
  EXPECT_EQ(count, 3);
  EXPECT_DOUBLE_EQ(max_correction, 0.040);

  clock->ResetCorrectionMetrics();
  clock->GetCorrectionMetrics(&count, &max_correction);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(max_correction, 0);
}

// Two clocks share one state: a clock whose own raw time moved forward but
// stays below what the other returned gets the shared maximum without a
// correction; only a clock whose own raw time went back counts one.
TEST(MonotonicClockTest, ClocksSharingAStateNeverReturnLessThanEachOther) {
  struct Step {
    int clock;
    int64_t raw_ms;
    int64_t expected_ms;
    int corrections_a;
    int corrections_b;
  };
  // Clock 0 is a and clock 1 is b. In the third step clock 0 goes from 10 to 9 and counts a
  // correction. In the sixth it goes from 9 to 11, still under the shared maximum of 12, so it
  // returns 12 without counting one. In the eighth clock 1 reads exactly the maximum, which is
  // treated like a new maximum.
  const Step kSteps[] = {
      {0, 10, 10, 0, 0}, {1, 8, 10, 0, 0},  {0, 9, 10, 1, 0},
      {1, 7, 10, 1, 1},  {1, 12, 12, 1, 1}, {0, 11, 12, 1, 1},
      {0, 13, 13, 1, 1}, {1, 13, 13, 1, 1}, {0, 12, 13, 2, 1},
  };
  FakeRawClock raw(At(0));
  MonotonicClock::State* state =
      MonotonicClockAccess::CreateMonotonicClockState(&raw);
  std::unique_ptr<MonotonicClock> clocks[] = {
      std::unique_ptr<MonotonicClock>(
          MonotonicClockAccess::CreateMonotonicClock(state)),
      std::unique_ptr<MonotonicClock>(
          MonotonicClockAccess::CreateMonotonicClock(state)),
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(i);
    raw.Set(At(step.raw_ms));
    EXPECT_EQ(clocks[step.clock]->TimeNow(), At(step.expected_ms));
    int a = 0, b = 0;
    clocks[0]->GetCorrectionMetrics(&a, nullptr);
    clocks[1]->GetCorrectionMetrics(&b, nullptr);
    EXPECT_EQ(a, step.corrections_a);
    EXPECT_EQ(b, step.corrections_b);
  }
  for (auto& clock : clocks) clock.reset();
  MonotonicClockAccess::DeleteMonotonicClockState(state);
}

TEST(MonotonicClockTest, SynchronizedClocksReadAlternatelyNeverGoBack) {
  std::unique_ptr<MonotonicClock> clocks[] = {
      std::unique_ptr<MonotonicClock>(
          MonotonicClock::CreateSynchronizedMonotonicClock()),
      std::unique_ptr<MonotonicClock>(
          MonotonicClock::CreateSynchronizedMonotonicClock()),
  };
  absl::Time last = absl::InfinitePast();
  // Alternating makes each clock's result the lower bound for the other's next read, which holds
  // only because both go through the same state.
  for (int i = 0; i < 10000; ++i) {
    const absl::Time now = clocks[i % 2]->TimeNow();
    ASSERT_GE(now, last) << "read " << i;
    last = now;
  }
}

TEST(MonotonicClockTest, SleepUntilWaitsOnTheRawClockUntilTheTimeIsReached) {
  FakeRawClock raw(At(0));
  raw.set_sleep_step(absl::Milliseconds(300));
  std::unique_ptr<MonotonicClock> clock(
      MonotonicClock::CreateMonotonicClock(&raw));
  clock->Sleep(absl::Seconds(1));
  EXPECT_EQ(clock->TimeNow(), At(1000));
  // The raw clock stops at 300, 600, 900 and then 1000 ms. After each of the first three sleeps
  // the loop in SleepUntil() finds the time still too early and sleeps again.
  EXPECT_EQ(raw.sleep_calls(), 4);
  clock->SleepUntil(At(500));  // Already past: no sleep.
  EXPECT_EQ(raw.sleep_calls(), 4);
}

// Every reader checks that its read is not below the largest time any reader
// had published before the read began.
void ExpectConcurrentReadsNeverGoBack(
    int num_threads, const std::function<MonotonicClock*()>& make_clock) {
  constexpr int kReads = 2000;
  std::atomic<int64_t> published_ns{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < num_threads; ++t) {
    readers.emplace_back([&] {
      // Each thread has a clock of its own, so only the shared state can keep the threads' times
      // in order.
      std::unique_ptr<MonotonicClock> clock(make_clock());
      for (int i = 0; i < kReads; ++i) {
        // This must be loaded before the clock is read. A value published during the read may
        // belong to a later read by another thread, and being below it would not be a violation.
        const int64_t before = published_ns.load();
        const int64_t now = absl::ToUnixNanos(clock->TimeNow());
        if (now < before) violations.fetch_add(1);
        int64_t seen = published_ns.load();
        // Raises the published time to `now` but never lowers it. A failed exchange reloads
        // `seen`: if `now` is 8 and another thread has just stored 9, the loop ends and 9 stays.
        while (seen < now && !published_ns.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(violations.load(), 0);
}

class MonotonicClockThreadsTest : public ::testing::TestWithParam<int> {};

TEST_P(MonotonicClockThreadsTest, SharedStateNeverGoesBackUnderJitter) {
  JitteryRawClock raw;
  MonotonicClock::State* state =
      MonotonicClockAccess::CreateMonotonicClockState(&raw);
  ExpectConcurrentReadsNeverGoBack(GetParam(), [state] {
    return MonotonicClockAccess::CreateMonotonicClock(state);
  });
  // The helper has joined its readers by now, and each destroyed its clock on finishing, so
  // nothing uses the state any more.
  MonotonicClockAccess::DeleteMonotonicClockState(state);
}

TEST_P(MonotonicClockThreadsTest, SynchronizedClocksNeverGoBack) {
  ExpectConcurrentReadsNeverGoBack(GetParam(), [] {
    return MonotonicClock::CreateSynchronizedMonotonicClock();
  });
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MonotonicClockThreadsTest,
                         ::testing::Values(1, 2, 7, 16));

TEST(MonotonicClockTest, SynchronizedResetLogsAndLetsNewClocksRead) {
  std::unique_ptr<MonotonicClock> first(
      MonotonicClock::CreateSynchronizedMonotonicClock());
  const absl::Time before = first->TimeNow();
  // This clock must not be read after the reset: its last raw reading would lie above the new
  // maximum and fail the check in TimeNow().
  first.reset();
  CapturedLog log;
  MonotonicClockAccess::SynchronizedMonotonicClockReset();
  EXPECT_EQ(
      log.Count(google::GLOG_INFO, "Resetting SynchronizedMonotonicClock"), 1);
  std::unique_ptr<MonotonicClock> second(
      MonotonicClock::CreateSynchronizedMonotonicClock());
  EXPECT_GE(second->TimeNow(), before);
}

TEST(MonotonicClockDeathTest, ReleasingAStateItDoesNotOwnIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRawClock raw(At(0));
  MonotonicClock::State* state =
      MonotonicClockAccess::CreateMonotonicClockState(&raw);
  {
    // A clock built directly owns its state at first, so the first release succeeds and leaves the
    // deletion to the test; the second finds nothing to release.
    internal::MonotonicClockImpl clock(state);
    clock.ReleaseState();
    EXPECT_DEATH(clock.ReleaseState(), "Check failed: state_owned_ ");
  }
  MonotonicClockAccess::DeleteMonotonicClockState(state);
}

TEST(MonotonicClockDeathTest, AMaximumBelowTheLastRawReadingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeRawClock raw(At(0));
  MonotonicClock::State* state =
      MonotonicClockAccess::CreateMonotonicClockState(&raw);
  std::unique_ptr<MonotonicClock> clock(
      MonotonicClockAccess::CreateMonotonicClock(state));
  // This read sets the clock's last raw time to At(0). Without it that time would still be the
  // epoch, and the lowered maximum would pass the check.
  clock->TimeNow();
  {
    // The inner block releases the mutex before the next TimeNow(), which has to take it.
    quorvanta::MutexLock lock(&state->mutex);
    state->max_time = absl::UnixEpoch();
  }
  EXPECT_DEATH(clock->TimeNow(),
               "last_raw_time_ <= state_->max_time.*non-monotonic behavior: "
               "last_raw_time_=");
  clock.reset();
  MonotonicClockAccess::DeleteMonotonicClockState(state);
}
}  // namespace
}  // namespace quorvanta
