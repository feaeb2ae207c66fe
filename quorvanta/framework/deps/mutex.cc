#include "quorvanta/framework/deps/mutex.h"

#include <algorithm>
#include <chrono>

#include "absl/time/clock.h"
#include "glog/logging.h"

namespace quorvanta {
namespace {
// A nonzero value unique to the calling thread among the live threads: its
// pthread handle, which is read without the thread-local lookup that a
// variable of a shared library costs.
std::uintptr_t ThisThreadTag() {
  return static_cast<std::uintptr_t>(pthread_self());
}

// The steady-clock time point of `deadline`, an absolute wall-clock time.
std::chrono::steady_clock::time_point SteadyDeadline(absl::Time deadline) {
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
  bool woken = false;
  Waiter* next = nullptr;
};

void Mutex::Lock() {
  CHECK_EQ(pthread_rwlock_wrlock(&rw_), 0);
  owner_.store(ThisThreadTag(), std::memory_order_relaxed);
}

void Mutex::UnlockWithoutWake() {
  owner_.store(0, std::memory_order_relaxed);
  CHECK_EQ(pthread_rwlock_unlock(&rw_), 0);
}

void Mutex::Unlock() {
  // A waiter registers itself while it holds the mutex, so the count read
  // before the release is exact. The waiters are woken before the release
  // (they take the mutex only after it) and nothing of the mutex is touched
  // after it: the next holder may destroy the mutex at once.
  if (num_waiters_.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    WakeAllWaitersLocked();
  }
  UnlockWithoutWake();
}

bool Mutex::TryLock() {
  if (pthread_rwlock_trywrlock(&rw_) != 0) return false;
  owner_.store(ThisThreadTag(), std::memory_order_relaxed);
  return true;
}

void Mutex::ReaderLock() {
  CHECK_EQ(pthread_rwlock_rdlock(&rw_), 0);
  readers_.fetch_add(1, std::memory_order_relaxed);
}

void Mutex::ReaderUnlock() {
  readers_.fetch_sub(1, std::memory_order_relaxed);
  CHECK_EQ(pthread_rwlock_unlock(&rw_), 0);
}

bool Mutex::ReaderTryLock() {
  if (pthread_rwlock_tryrdlock(&rw_) != 0) return false;
  readers_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Mutex::AssertHeld() const {
  CHECK(owner_.load(std::memory_order_relaxed) == ThisThreadTag())
      << "the calling thread does not hold the mutex exclusively";
}

void Mutex::AssertReaderHeld() const {
  CHECK(owner_.load(std::memory_order_relaxed) == ThisThreadTag() ||
        readers_.load(std::memory_order_relaxed) > 0)
      << "the mutex is not held by the calling thread";
}

void Mutex::WakeAllWaitersLocked() {
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    w->woken = true;
    w->cv.notify_one();
  }
  waiters_ = nullptr;
  num_waiters_.store(0, std::memory_order_relaxed);
}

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
      self.next = waiters_;
      waiters_ = &self;
      num_waiters_.fetch_add(1, std::memory_order_relaxed);
      if (exclusive) {
        UnlockWithoutWake();
      } else {
        ReaderUnlock();
      }
      // `waiters_mutex_` stays held from registration to the wait, so a
      // writer that takes the mutex after the release above cannot wake the
      // list before this thread sleeps.
      if (limited) {
        timed_out = !self.cv.wait_until(lock, steady_deadline,
                                        [&self] { return self.woken; });
      } else {
        self.cv.wait(lock, [&self] { return self.woken; });
      }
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
    if (exclusive) {
      Lock();
    } else {
      ReaderLock();
    }
    if (timed_out) return cond.Eval();
  }
  return true;
}

void Mutex::Await(const Condition& cond) {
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

const Condition Condition::kTrue;

Condition::Condition(bool (*func)(void*), void* arg)
    : eval_(&CallVoidFunction), arg_(arg) {
  StoreCallee(func);
}

Condition::Condition(const bool* cond)
    : eval_(&ReadBool), arg_(const_cast<bool*>(cond)) {}

bool Condition::CallVoidFunction(const Condition& c) {
  return c.LoadCallee<bool (*)(void*)>()(c.arg_);
}

bool Condition::ReadBool(const Condition& c) {
  return *static_cast<const bool*>(c.arg_);
}

void ReleasableMutexLock::Release() {
  CHECK(mu_ != nullptr) << "ReleasableMutexLock::Release() called twice";
  mu_->Unlock();
  mu_ = nullptr;
}

namespace {
// Lets std::condition_variable_any release and retake a Mutex exclusively.
class ExclusiveLockAdapter {
 public:
  explicit ExclusiveLockAdapter(Mutex* mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  Mutex* const mu_;
};
}  // namespace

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

void CondVar::Signal() { cv_.notify_one(); }

void CondVar::SignalAll() { cv_.notify_all(); }
}  // namespace quorvanta
