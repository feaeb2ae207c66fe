#include "quorvanta/framework/deps/mutex.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/notification.h"

namespace quorvanta {
namespace {
// Bounds waits that are expected to succeed, so that a lost wake-up shows up as a false result
// instead of a hang. A passing wait returns as soon as its condition holds and does not use up the
// limit.
constexpr absl::Duration kWaitLimit = absl::Seconds(30);

// ABSL_CONST_INIT makes the build fail if the constructor stops being a constant expression. The
// count below is never reset, so a test that expects an exact total must be the only one to add to
// it.
ABSL_CONST_INIT Mutex global_mutex(absl::kConstInit);
int global_count ABSL_GUARDED_BY(global_mutex) = 0;

// State shared by a waiter and a setter, with the predicate in every form a
// Condition accepts. Every predicate counts its evaluations. A predicate runs
// with the mutex held, and a waiter releases the mutex only by waiting, so a
// setter that has seen a count above 0 and then takes the mutex knows the
// waiter is blocked: its change must go through the wake-up path.
struct Flag {
  Mutex mutex;
  bool value ABSL_GUARDED_BY(mutex) = false;
  // Atomic, because readers count too.
  mutable std::atomic<int> checks{0};

  bool IsSet() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    ++checks;
    return value;
  }
  bool IsSetConst() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    ++checks;
    return value;
  }
  static bool IsSetStatic(Flag* flag) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return flag->IsSetConst();
  }
  static bool IsSetVoid(void* flag) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<Flag*>(flag)->IsSetConst();
  }

  // Returns once the waiter has evaluated its predicate; the caller then
  // takes the mutex, which it gets only when the waiter waits.
  void AwaitFirstCheck() const {
    while (checks.load() == 0) std::this_thread::yield();
  }
  // Sets the flag once the waiter is blocked on it.
  void SetOnceWaitedFor() {
    AwaitFirstCheck();
    MutexLock lock(&mutex);
    value = true;
  }
};

TEST(MutexThreadsTest, WritersExcludeEachOther) {
  for (int num_threads : {2, 7, 16}) {
    SCOPED_TRACE(num_threads);
    Mutex mutex;
    int count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < num_threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          // The three branches spell the same exclusive lock in different ways and must exclude
          // one another too. Of 1000 rounds, 334 take the first branch and 333 each of the others.
          if (i % 3 == 0) {
            WriterMutexLock lock(&mutex);
            ++count;
          } else if (i % 3 == 1) {
            MutexLock lock(&mutex);
            ++count;
          } else {
            std::lock_guard<Mutex> lock(mutex);
            ++count;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    MutexLock lock(&mutex);
    EXPECT_EQ(count, num_threads * 1000);
  }
}

TEST(MutexThreadsTest, ConstantInitializedGlobalWorks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        MutexLock lock(&global_mutex);
        ++global_count;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  MutexLock lock(&global_mutex);
  EXPECT_EQ(global_count, 2000);
}

TEST(MutexThreadsTest, ReadersShareAndExcludeWriters) {
  Mutex mutex;
  ReaderMutexLock outer(&mutex);
  // Both start as the opposite of the expected outcome, so a thread that skipped its checks would
  // fail the test.
  bool second_reader = false, writer = true;
  std::thread other([&] {
    if (mutex.ReaderTryLock()) {
      second_reader = true;
      // Readers are counted, not identified: the count is 2 here, and `outer` alone would satisfy
      // this check.
      mutex.AssertReaderHeld();
      mutex.ReaderUnlock();
    }
    // Must be a try: `outer` is released after join(), so a blocking Lock() here would deadlock.
    if (mutex.TryLock()) {
      writer = true;
      mutex.Unlock();
    } else {
      writer = false;
    }
  });
  other.join();
  EXPECT_TRUE(second_reader);
  EXPECT_FALSE(writer);
}

TEST(MutexThreadsTest, ReadersThatNeverPauseDoNotStarveAWriter) {
  // With reader preference the writer below would wait forever, as readers
  // overlap without a gap.
  Mutex mutex;
  int writes = 0;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ReaderMutexLock lock(&mutex);
        (void)writes;
      }
    });
  }
  // Lock() has no time limit, so a starved writer would hang in this loop. `done` is set after it,
  // which keeps the readers contending during all 200 writes.
  for (int i = 0; i < 200; ++i) {
    MutexLock lock(&mutex);
    ++writes;
  }
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(writes, 200);
}

TEST(MutexThreadsTest, TryLockFailsWhileHeldAndSucceedsAfter) {
  Mutex mutex;
  mutex.Lock();
  bool while_held = true;
  std::thread([&] {
    if (mutex.TryLock()) {
      mutex.Unlock();
    } else if (mutex.ReaderTryLock()) {
      mutex.ReaderUnlock();
    } else {
      // Reached only if both the exclusive and the shared attempt fail, which is what an exclusive
      // holder must cause.
      while_held = false;
    }
  }).join();
  mutex.Unlock();
  EXPECT_FALSE(while_held);
  // An assertion rather than an expectation, because the two calls after it require the lock.
  ASSERT_TRUE(mutex.TryLock());
  mutex.AssertHeld();
  mutex.Unlock();
}

TEST(MutexThreadsTest, EveryConditionFormSeesAWritersChange) {
  using Wait = std::function<bool(Flag&)>;
  const std::pair<const char*, Wait> kForms[] = {
      {"method",
       [](Flag& f) {
         MutexLock lock(&f.mutex);
         return f.mutex.AwaitWithTimeout(Condition(&f, &Flag::IsSet),
                                         kWaitLimit);
       }},
      {"const method",
       [](Flag& f) {
         const Flag* cf = &f;
         MutexLock lock(&f.mutex);
         return f.mutex.AwaitWithTimeout(Condition(cf, &Flag::IsSetConst),
                                         kWaitLimit);
       }},
      {"function of T*",
       [](Flag& f) {
         MutexLock lock(&f.mutex);
         return f.mutex.AwaitWithTimeout(Condition(&Flag::IsSetStatic, &f),
                                         kWaitLimit);
       }},
      {"function of void*",
       [](Flag& f) {
         MutexLock lock(&f.mutex);
         return f.mutex.AwaitWithTimeout(
             Condition(&Flag::IsSetVoid, static_cast<void*>(&f)), kWaitLimit);
       }},
      {"bool",
       [](Flag& f) ABSL_NO_THREAD_SAFETY_ANALYSIS {
         MutexLock lock(&f.mutex);
         // A plain bool cannot count; the flag is unset while the mutex is
         // held from here until the wait releases it.
         if (!f.value) ++f.checks;
         return f.mutex.AwaitWithTimeout(Condition(&f.value), kWaitLimit);
       }},
      {"functor",
       [](Flag& f) {
         auto is_set = [&f]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
           return f.IsSetConst();
         };
         MutexLock lock(&f.mutex);
         return f.mutex.AwaitWithTimeout(Condition(&is_set), kWaitLimit);
       }},
      {"lock when",
       [](Flag& f) {
         bool held = f.mutex.LockWhenWithTimeout(Condition(&f, &Flag::IsSet),
                                                 kWaitLimit);
         f.mutex.Unlock();
         return held;
       }},
      {"scoped lock when",
       [](Flag& f) {
         MutexLock lock(&f.mutex, Condition(&f, &Flag::IsSet));
         return f.IsSet();
       }},
      {"reader lock when",
       [](Flag& f) {
         bool held = f.mutex.ReaderLockWhenWithTimeout(
             Condition(&f, &Flag::IsSetConst), kWaitLimit);
         f.mutex.ReaderUnlock();
         return held;
       }},
      {"scoped reader lock when",
       [](Flag& f) {
         ReaderMutexLock lock(&f.mutex, Condition(&f, &Flag::IsSetConst));
         return f.IsSetConst();
       }},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.first);
    const Wait& wait = form.second;
    Flag flag;
    bool seen = false;
    std::thread waiter([&] { seen = wait(flag); });
    flag.SetOnceWaitedFor();
    waiter.join();
    EXPECT_TRUE(seen);
  }
}

TEST(MutexThreadsTest, WaitersOnDifferentConditionsEachWakeForTheirOwn) {
  // Threads take turns: each waits for its own number, then hands the turn
  // to the next one while still holding the mutex and waits again, so the
  // hand-over itself must wake the next waiter.
  constexpr int kThreads = 5;
  constexpr int kRounds = 200;
  Mutex mutex;
  int turn = 0;
  int passes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto mine = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return turn == t; };
      MutexLock lock(&mutex);
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(mutex.AwaitWithTimeout(Condition(&mine), kWaitLimit));
        ++passes;
        // Thread 4 hands over to (4 + 1) % 5 = 0. The next wait finds its condition false and
        // wakes the registered waiters before it releases the mutex; the one whose number matches
        // goes on and the others sleep again. After the last round the unlock at the end of the
        // scope does the waking.
        turn = (t + 1) % kThreads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passes, kThreads * kRounds);
}

TEST(MutexThreadsTest, ReleasedLockWakesWaiter) {
  Flag flag;
  bool seen = false;
  std::thread waiter([&] {
    MutexLock lock(&flag.mutex);
    seen =
        flag.mutex.AwaitWithTimeout(Condition(&flag, &Flag::IsSet), kWaitLimit);
  });
  flag.AwaitFirstCheck();
  ReleasableMutexLock lock(&flag.mutex);
  flag.value = true;
  lock.Release();
  waiter.join();
  EXPECT_TRUE(seen);
}

// The last holder's Unlock() must not touch the mutex after releasing it:
// the next holder may destroy it at once (as an object that owns a mutex does
// when its work is over).
TEST(MutexThreadsTest, MayBeDestroyedRightAfterTheLastUnlock) {
  for (int i = 0; i < 200; ++i) {
    auto* mutex = new Mutex;
    Notification locked;
    std::thread holder([mutex, &locked] {
      mutex->Lock();
      locked.Notify();
      mutex->Unlock();
    });
    locked.WaitForNotification();
    mutex->Lock();
    mutex->Unlock();
    delete mutex;
    holder.join();
  }
}

TEST(MutexTest, TimedWaitsReturnFalseAndHoldTheLockWhenTimeRunsOut) {
  Mutex mutex;
  bool never = false;
  {
    MutexLock lock(&mutex);
    EXPECT_FALSE(
        mutex.AwaitWithTimeout(Condition(&never), absl::Milliseconds(5)));
    mutex.AssertHeld();
    // A deadline in the past is clamped to a zero wait, so the mutex is released and retaken once
    // and the condition evaluated a last time.
    EXPECT_FALSE(mutex.AwaitWithDeadline(Condition(&never),
                                         absl::Now() - absl::Seconds(1)));
    mutex.AssertHeld();
  }
  EXPECT_FALSE(
      mutex.LockWhenWithTimeout(Condition(&never), absl::Milliseconds(5)));
  mutex.AssertHeld();
  mutex.Unlock();
  EXPECT_FALSE(
      mutex.ReaderLockWhenWithDeadline(Condition(&never), absl::Now()));
  mutex.AssertReaderHeld();
  mutex.ReaderUnlock();
  // Succeeds only if every hold above was given back; a single leftover shared hold would make it
  // fail.
  if (mutex.TryLock()) {
    mutex.Unlock();
  } else {
    ADD_FAILURE() << "the mutex stayed held";
  }
}

TEST(MutexTest, TrueConditionNeverWaits) {
  Mutex mutex;
  MutexLock lock(&mutex);
  // kTrue has no evaluation function and Eval() treats that as true, so the mutex is never
  // released. The zero timeout below also yields true, since the condition is checked before the
  // time.
  mutex.Await(Condition::kTrue);
  EXPECT_TRUE(mutex.AwaitWithTimeout(Condition::kTrue, absl::ZeroDuration()));
}

// The standard lock types carry no annotations the analysis could follow.
void LockTheStandardWays(Mutex& mutex) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  {
    std::unique_lock<Mutex> lock(mutex);
    mutex.AssertHeld();
  }
  {
    std::shared_lock<Mutex> lock(mutex);
    mutex.AssertReaderHeld();
  }
}

TEST(MutexTest, WorksWithStandardLockTypes) {
  Mutex mutex;
  LockTheStandardWays(mutex);
  if (mutex.try_lock()) {
    mutex.unlock();
  } else {
    ADD_FAILURE() << "the mutex stayed held";
  }
}

TEST(CondVarThreadsTest, SignalWakesWaitersThatLoopOnTheirPredicate) {
  for (bool broadcast : {false, true}) {
    SCOPED_TRACE(broadcast);
    Mutex mutex;
    CondVar cv;
    int tickets = 0;
    int served = 0;
    int waiting = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
        MutexLock lock(&mutex);
        ++waiting;
        while (tickets == 0) cv.Wait(&mutex);
        --tickets;
        ++served;
      });
    }
    // Every waiter counted itself and released the mutex only by waiting, so
    // all four are blocked before the first ticket.
    {
      auto all_waiting = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
        return waiting == 4;
      };
      MutexLock lock(&mutex, Condition(&all_waiting));
    }
    for (int t = 0; t < 4; ++t) {
      {
        MutexLock lock(&mutex);
        ++tickets;
      }
      if (broadcast) {
        cv.SignalAll();
      } else {
        cv.Signal();
      }
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served, 4);
  }
}

TEST(CondVarTest, TimedWaitsReportTheTimeout) {
  Mutex mutex;
  CondVar cv;
  MutexLock lock(&mutex);
  // Nothing signals, so every return before the time runs out is a spurious
  // wake-up (false), which a waiter may see; the wait then ends in a timeout.
  const absl::Time start = absl::Now();
  while (!cv.WaitWithTimeout(&mutex, absl::Milliseconds(5))) {
  }
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(5));
  mutex.AssertHeld();
  while (!cv.WaitWithDeadline(&mutex, absl::Now() - absl::Seconds(1))) {
  }
  mutex.AssertHeld();
}

TEST(CondVarThreadsTest, WaitingReleasesTheMutexForConditionWaiters) {
  // A thread blocked on a CondVar must let a Condition waiter of the same
  // mutex in, and its own release counts as a writer's.
  Mutex mutex;
  CondVar cv;
  bool ready = false, go = false, seen = false;
  std::thread cv_waiter;
  {
    MutexLock lock(&mutex);
    // Started under the lock: the thread gets the mutex only once the Await
    // below has released it, so the Await is already waiting for `ready`.
    cv_waiter = std::thread([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      MutexLock waiter_lock(&mutex);
      ready = true;
      while (!go) cv.Wait(&mutex);
    });
    seen = mutex.AwaitWithTimeout(Condition(&ready), kWaitLimit);
    go = true;
  }
  cv.Signal();
  cv_waiter.join();
  EXPECT_TRUE(seen);
}

TEST(MutexDeathTest, AssertHeldIsFatalWithoutTheLock) {
  Mutex mutex;
  EXPECT_DEATH(mutex.AssertHeld(), "does not hold the mutex exclusively");
  EXPECT_DEATH(mutex.AssertReaderHeld(), "mutex is not held");
  // A shared hold leaves the owner tag at 0, so the exclusive check must still fail.
  mutex.ReaderLock();
  EXPECT_DEATH(mutex.AssertHeld(), "does not hold the mutex exclusively");
  mutex.ReaderUnlock();
}

// Breaks the lock contract on purpose.
void ReleaseTwice(Mutex* mutex) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  ReleasableMutexLock lock(mutex);
  lock.Release();
  lock.Release();
}

TEST(MutexDeathTest, ReleasingTwiceIsFatal) {
  Mutex mutex;
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ReleaseTwice(&mutex), "Release\\(\\) called twice");
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVANTA_UNDER_TSAN 1
#endif
#endif

#ifdef QUORVANTA_UNDER_TSAN
// A report must end the death-test child below, whatever TSAN_OPTIONS say.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

// Two threads increment the same counter; `guarded` says whether they take
// the mutex to do it.
int IncrementFromTwoThreads(bool guarded) {
  Mutex mutex;
  int count = 0;
  auto work = [&] {
    for (int i = 0; i < 100; ++i) {
      // Locking per increment lets the two threads interleave, and the flag keeps the work
      // identical in both cases: 2 * 100 = 200 when guarded, a reported race when not.
      if (guarded) mutex.Lock();
      ++count;
      if (guarded) mutex.Unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  return count;
}

TEST(MutexThreadsTest, ThreadSanitizerSeesTheLockAndTheRaceWithoutIt) {
  EXPECT_EQ(IncrementFromTwoThreads(true), 200);
  EXPECT_DEATH(IncrementFromTwoThreads(false), "data race");
}
#endif
}  // namespace
}  // namespace quorvanta
