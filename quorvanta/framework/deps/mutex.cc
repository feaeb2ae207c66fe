/*
 * Implements the contended and waiting paths of a reader-writer lock kept in one 32-bit word, plus
 * predicate objects and a condition variable built on it. A thread that cannot get the lock spins,
 * sets the sleepers flag in the word and sleeps on it; the release that finds the flag clears it
 * and wakes the sleepers, which compete again. Threads waiting for a predicate use a separate list
 * under `waiters_mutex_`, and a writer's release empties that list. Lock order matters: the lock
 * is held when `waiters_mutex_` is taken, and is never acquired while `waiters_mutex_` is held.
 */
#include "quorvanta/framework/deps/mutex.h"

#include <algorithm>
#include <chrono>
#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "absl/time/clock.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/cpu_relax.h"

namespace quorvanta {
namespace {
// Spins of a contended lock before it sleeps.
constexpr int kSpins = 100;

#ifdef ABSL_HAVE_THREAD_SANITIZER
constexpr unsigned kTsanReadLock = __tsan_mutex_read_lock;
constexpr unsigned kTsanTryLock = __tsan_mutex_try_lock;
constexpr unsigned kTsanTryLockFailed = __tsan_mutex_try_lock_failed;
#else
constexpr unsigned kTsanReadLock = 0;
constexpr unsigned kTsanTryLock = 0;
constexpr unsigned kTsanTryLockFailed = 0;
#endif

#if defined(__linux__)
// Sleeps while *word == value (returns at once otherwise, or spuriously).
void WaitOnWord(std::atomic<std::uint32_t>* word, std::uint32_t value) {
  // The kernel compares the word with `value` and goes to sleep as one step, so a release between
  // the caller's read and this call is not missed.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE,
          value, nullptr, nullptr, 0);
}
// Wakes every thread sleeping in WaitOnWord(word, ...).
void WakeOnWord(std::atomic<std::uint32_t>* word) {
  // Waking all is needed because a release clears the sleepers flag: a thread left asleep would no
  // longer be recorded anywhere.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}
#else
// Without futexes, sleepers park on one of a few condition variables chosen
// by the word's address. A waker changes the word before it takes the
// parking place's mutex, and a sleeper reads the word under that mutex, so
// no wake-up is lost.
struct ParkingPlace {
  std::mutex mutex;
  std::condition_variable cv;
};
// Different words may share a place: addresses 0x1230 and 0x1630 shift to 291 and 355, and both
// give 35 modulo 64. That costs extra wake-ups but no errors, since callers reread their word in a
// loop.
ParkingPlace& ParkingPlaceOf(const void* word) {
  static ParkingPlace places[64];
  return places[(reinterpret_cast<std::uintptr_t>(word) >> 4) % 64];
}
void WaitOnWord(std::atomic<std::uint32_t>* word, std::uint32_t value) {
  ParkingPlace& place = ParkingPlaceOf(word);
  std::unique_lock<std::mutex> lock(place.mutex);
  if (word->load(std::memory_order_relaxed) == value) place.cv.wait(lock);
}
void WakeOnWord(std::atomic<std::uint32_t>* word) {
  ParkingPlace& place = ParkingPlaceOf(word);
  std::lock_guard<std::mutex> lock(place.mutex);
  place.cv.notify_all();
}
#endif

// The steady-clock time point of `deadline`, an absolute wall-clock time.
std::chrono::steady_clock::time_point SteadyDeadline(absl::Time deadline) {
  // The remaining time is measured once on the wall clock, so later clock adjustments do not move
  // the steady deadline. A deadline in the past becomes "now".
  absl::Duration left = deadline - absl::Now();
  if (left < absl::ZeroDuration()) left = absl::ZeroDuration();
  // Far deadlines are capped so that the sum cannot overflow.
  left = std::min(left, absl::Hours(24 * 365));
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             absl::ToChronoNanoseconds(left));
}
}  // namespace

struct Mutex::Waiter {
  std::condition_variable cv;
  // Guarded by `waiters_mutex_`; tells a real wake-up from a spurious one.
  bool woken = false;
  Waiter* next = nullptr;
};

void Mutex::LockSlow() {
  for (int spin = 0; spin < kSpins; ++spin) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    // Masking the flag accepts both free values, 0 and 2. Taking the lock from 2 gives 3, so the
    // exchange in UnlockWithoutWake() sees something other than kWriter and wakes the sleepers.
    if ((s & ~kSleepers) == 0 &&
        state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    CpuRelax();
  }
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & ~kSleepers) == 0) {
      // Free. A set sleepers flag stays: this thread's release wakes them.
      if (state_.compare_exchange_weak(s, s | kWriter,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    // The flag must be in the word before this thread sleeps; otherwise the holder's release would
    // see plain kWriter and wake nobody. Relaxed order is enough, as nothing is acquired here.
    if ((s & kSleepers) == 0 &&
        !state_.compare_exchange_weak(s, s | kSleepers,
                                      std::memory_order_relaxed)) {
      continue;
    }
    // Returns at once when the word changed since it was read.
    WaitOnWord(&state_, s | kSleepers);
  }
}

void Mutex::ReaderLock() {
  TsanPreLock(kTsanReadLock);
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  // One attempt. Losing the race to another reader also leads to the slow path, which simply tries
  // again.
  if ((s & (kWriter | kSleepers)) != 0 ||
      !state_.compare_exchange_strong(s, s + kReader, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    ReaderLockSlow();
  }
  TsanPostLock(kTsanReadLock);
}

void Mutex::ReaderLockSlow() {
  int spin = 0;
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    // A reader joins other readers only while nobody sleeps waiting; a lock
    // nobody holds it may always take.
    const bool held = (s & ~kSleepers) != 0;
    // With two readers the word is 8 and a third makes it 12. With two readers and a sleeper it is
    // 10, so a newcomer waits. At 2 nobody holds the lock, and the reader makes it 6.
    if ((s & kWriter) == 0 && ((s & kSleepers) == 0 || !held)) {
      if (state_.compare_exchange_weak(s, s + kReader,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    // The spin count is not reset after a sleep, so a woken reader that still cannot enter goes
    // straight back to sleep.
    if (spin < kSpins) {
      ++spin;
      CpuRelax();
      continue;
    }
    if ((s & kSleepers) == 0 &&
        !state_.compare_exchange_weak(s, s | kSleepers,
                                      std::memory_order_relaxed)) {
      continue;
    }
    WaitOnWord(&state_, s | kSleepers);
  }
}

void Mutex::ReaderUnlock() {
  TsanPreUnlock(kTsanReadLock);
  const std::uint32_t before =
      state_.fetch_sub(kReader, std::memory_order_release);
  // Matches the value 6, one reader plus the flag. From 10 another reader remains, and its release
  // does the waking.
  if (ABSL_PREDICT_FALSE(before == kReader + kSleepers)) {
    // The last reader left while threads sleep: clear the flag (unless a
    // thread took the lock meanwhile; its release wakes them) and wake them.
    std::uint32_t s = kSleepers;
    state_.compare_exchange_strong(s, 0, std::memory_order_relaxed);
    WakeOnWord(&state_);
  }
  TsanPostUnlock(kTsanReadLock);
}

void Mutex::WakeSleepers() { WakeOnWord(&state_); }

// Runs from Unlock() while the caller still holds the lock, so woken threads get no further than
// Lock() or ReaderLock() until it is released.
void Mutex::WakeConditionWaiters() {
  std::lock_guard<std::mutex> lock(waiters_mutex_);
  WakeAllWaitersLocked();
}

bool Mutex::TryLock() {
  TsanPreLock(kTsanTryLock);
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  const bool locked =
      (s & ~kSleepers) == 0 &&
      state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed);
  if (locked) {
    // This path bypasses Lock(), so it must record the owner itself: AssertHeld() checks the tag,
    // and Await() uses it to choose the mode to wait in.
    owner_.store(ThisThreadTag(), std::memory_order_relaxed);
    TsanPostLock(kTsanTryLock);
  } else {
    // A failed attempt is reported too, so that the pre-lock call above has its matching post-lock
    // call.
    TsanPostLock(kTsanTryLock | kTsanTryLockFailed);
  }
  return locked;
}

bool Mutex::ReaderTryLock() {
  const unsigned flags = kTsanReadLock | kTsanTryLock;
  TsanPreLock(flags);
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  const bool held = (s & ~kSleepers) != 0;
  const bool locked =
      (s & kWriter) == 0 && ((s & kSleepers) == 0 || !held) &&
      state_.compare_exchange_strong(s, s + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed);
  TsanPostLock(locked ? flags : flags | kTsanTryLockFailed);
  return locked;
}

void Mutex::AssertHeld() const {
  // Relaxed order suffices: a thread's tag is stored by that thread itself, which sees its own
  // latest store.
  CHECK(owner_.load(std::memory_order_relaxed) == ThisThreadTag())
      << "the calling thread does not hold the mutex exclusively";
}

void Mutex::AssertReaderHeld() const {
  // kWriter and kSleepers together make 3, so a word of 4 or more means at least one reader.
  CHECK(owner_.load(std::memory_order_relaxed) == ThisThreadTag() ||
        state_.load(std::memory_order_relaxed) >= kReader)
      << "the mutex is not held by the calling thread";
}

void Mutex::WakeAllWaitersLocked() {
  // Reading `w->next` after the notify is valid because a woken thread needs `waiters_mutex_` to
  // leave its wait, and so cannot destroy its node yet.
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    w->woken = true;
    w->cv.notify_one();
  }
  waiters_ = nullptr;
  num_waiters_.store(0, std::memory_order_relaxed);
}

// Evaluates the condition under the lock, and while it is false registers, releases, sleeps and
// retakes the lock in the same mode. The deadline is fixed before the loop, so repeated wake-ups
// do not extend it. A condition that is already true returns without releasing the lock, even if
// the deadline has passed.
bool Mutex::AwaitInMode(const Condition& cond, bool exclusive,
                        const absl::Time* deadline) {
  const bool limited =
      deadline != nullptr && *deadline != absl::InfiniteFuture();
  const auto steady_deadline = limited
                                   ? SteadyDeadline(*deadline)
                                   : std::chrono::steady_clock::time_point();
  while (!cond.Eval()) {
    Waiter self;
    bool timed_out = false;
    {
      std::unique_lock<std::mutex> lock(waiters_mutex_);
      // Releasing the mutex here is a release by a writer like any other: a
      // holder that changed state before waiting wakes the other waiters.
      if (exclusive) WakeAllWaitersLocked();
      // Linked after the wake above; otherwise this thread would wake itself and never really
      // sleep.
      self.next = waiters_;
      waiters_ = &self;
      num_waiters_.fetch_add(1, std::memory_order_relaxed);
      if (exclusive) {
        // Unlock() would count this waiter and try to take `waiters_mutex_` again, deadlocking the
        // thread on itself.
        UnlockWithoutWake();
      } else {
        ReaderUnlock();
      }
      // `waiters_mutex_` stays held from registration to the wait, so a
      // writer that takes the mutex after the release above cannot wake the
      // list before this thread sleeps.
      if (limited) {
        // The result is the value of `woken`, so a wake-up that arrives together with the deadline
        // counts as woken.
        timed_out = !self.cv.wait_until(lock, steady_deadline,
                                        [&self] { return self.woken; });
      } else {
        self.cv.wait(lock, [&self] { return self.woken; });
      }
      // A waker has already emptied the list, but after a timeout the node is still linked and
      // must be removed before `self` goes out of scope.
      if (timed_out) {
        for (Waiter** p = &waiters_; *p != nullptr; p = &(*p)->next) {
          if (*p == &self) {
            *p = self.next;
            num_waiters_.fetch_sub(1, std::memory_order_relaxed);
            break;
          }
        }
      }
    }
    // Retaken after `waiters_mutex_` is dropped: a writer inside Unlock() holds the lock while it
    // waits for that mutex.
    if (exclusive) {
      Lock();
    } else {
      ReaderLock();
    }
    // The condition may have become true while the lock was being retaken, so it gets one last
    // look.
    if (timed_out) return cond.Eval();
  }
  return true;
}

void Mutex::Await(const Condition& cond) {
  // A shared holder has no tag in `owner_`, so a mismatch selects shared mode.
  AwaitInMode(cond, owner_.load(std::memory_order_relaxed) == ThisThreadTag(),
              nullptr);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, absl::Duration timeout) {
  return AwaitWithDeadline(cond, absl::Now() + timeout);
}

bool Mutex::AwaitWithDeadline(const Condition& cond, absl::Time deadline) {
  return AwaitInMode(cond,
                     owner_.load(std::memory_order_relaxed) == ThisThreadTag(),
                     &deadline);
}

void Mutex::LockWhen(const Condition& cond) {
  Lock();
  AwaitInMode(cond, true, nullptr);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  ReaderLock();
  AwaitInMode(cond, false, nullptr);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, absl::Duration timeout) {
  // The deadline is set before locking, so time spent blocked in Lock() uses up the timeout,
  // although Lock() itself is not cut short.
  return LockWhenWithDeadline(cond, absl::Now() + timeout);
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond,
                                      absl::Duration timeout) {
  return ReaderLockWhenWithDeadline(cond, absl::Now() + timeout);
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, absl::Time deadline) {
  Lock();
  return AwaitInMode(cond, true, &deadline);
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond,
                                       absl::Time deadline) {
  ReaderLock();
  return AwaitInMode(cond, false, &deadline);
}

// Its `eval_` stays null, which Eval() treats as true.
const Condition Condition::kTrue;

Condition::Condition(bool (*func)(void*), void* arg)
    : eval_(&CallVoidFunction), arg_(arg) {
  StoreCallee(func);
}

Condition::Condition(const bool* cond)
    : eval_(&ReadBool), arg_(const_cast<bool*>(cond)) {}

bool Condition::CallVoidFunction(const Condition& c) {
  // The type loaded must be exactly the one the constructor stored, since the callee is kept as
  // raw bytes.
  return c.LoadCallee<bool (*)(void*)>()(c.arg_);
}

bool Condition::ReadBool(const Condition& c) {
  // Reads through the pointer at each evaluation, so changes made after construction are seen.
  return *static_cast<const bool*>(c.arg_);
}

void ReleasableMutexLock::Release() {
  CHECK(mu_ != nullptr) << "ReleasableMutexLock::Release() called twice";
  mu_->Unlock();
  // The null pointer makes the destructor skip its Unlock() and a second Release() fail the check.
  mu_ = nullptr;
}

namespace {
// Lets std::condition_variable_any release and retake a Mutex exclusively.
class ExclusiveLockAdapter {
 public:
  explicit ExclusiveLockAdapter(Mutex* mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  // Goes through the full Unlock(), so changes made before a CondVar wait also wake threads
  // waiting for a Condition.
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  Mutex* const mu_;
};
}  // namespace

// Returns true only on a timeout. The mutex is held again on return in either case.
bool CondVar::WaitUntil(Mutex* mu, const absl::Time* deadline) {
  mu->AssertHeld();
  ExclusiveLockAdapter lock(mu);
  if (deadline == nullptr || *deadline == absl::InfiniteFuture()) {
    cv_.wait(lock);
    return false;
  }
  return cv_.wait_until(lock, SteadyDeadline(*deadline)) ==
         std::cv_status::timeout;
}

void CondVar::Wait(Mutex* mu) { WaitUntil(mu, nullptr); }

bool CondVar::WaitWithTimeout(Mutex* mu, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  return WaitUntil(mu, &deadline);
}

bool CondVar::WaitWithDeadline(Mutex* mu, absl::Time deadline) {
  return WaitUntil(mu, &deadline);
}

// Signals are not stored: one sent while nobody waits has no effect, hence the need for a
// predicate.
void CondVar::Signal() { cv_.notify_one(); }

void CondVar::SignalAll() { cv_.notify_all(); }
}  // namespace quorvanta
