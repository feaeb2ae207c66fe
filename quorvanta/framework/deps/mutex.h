#ifndef QUORVANTA_FRAMEWORK_DEPS_MUTEX_H_
#define QUORVANTA_FRAMEWORK_DEPS_MUTEX_H_

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "absl/base/attributes.h"
#include "absl/base/config.h"
#include "absl/base/const_init.h"
#include "absl/base/optimization.h"
#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvanta {
class Condition;
class CondVar;

namespace internal {
// Keeps a template parameter out of deduction, so that a method pointer's
// class is taken from the object argument alone.
template <typename T>
struct NonDeduced {
  using type = T;
};
}  // namespace internal

// A reader-writer mutex with conditional waits on one 32-bit lock word that
// sleeping threads wait on (a futex on Linux, a small table of parking
// places elsewhere). Exclusive locking is the cheap path: Lock() is one
// compare-and-swap and Unlock() one exchange, both always inline (in a large
// caller the compiler would otherwise call them), and a contended lock spins
// briefly before it sleeps. Shared locking lets readers in together; once a
// thread sleeps waiting for the lock, new readers wait too,
// so that a stream of readers cannot starve a writer (as a consequence a
// thread must not take the lock shared twice). Its interface matches the one
// the code base used before: Lock()/Unlock() take it exclusively,
// ReaderLock()/ReaderUnlock() shared, and Await(condition) releases it until
// the condition holds. Under ThreadSanitizer every acquisition and release is
// reported to the sanitizer as that of a mutex.
//
// A waiting thread re-evaluates its condition, with the mutex held in the
// mode it waits in, each time a writer releases the mutex; releases by readers
// change nothing a condition may read and wake nobody. A release looks for
// waiters with one atomic load, so the uncontended path stays short.
//
// Not recursive. A mutex may be a constant-initialized global:
//   ABSL_CONST_INIT quorvanta::Mutex mu(absl::kConstInit);
// Thread-safe: every method may be called concurrently; the lock and wait
// calls follow the usual contracts (only the holder releases).
class ABSL_LOCKABLE Mutex {
 public:
  constexpr Mutex() {}
  explicit constexpr Mutex(absl::ConstInitType) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
#ifdef ABSL_HAVE_THREAD_SANITIZER
  ~Mutex() { __tsan_mutex_destroy(this, 0); }
#else
  ~Mutex() = default;
#endif

  // Exclusive (writer) mode.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    TsanPreLock(0);
    std::uint32_t expected = 0;
    if (ABSL_PREDICT_FALSE(!state_.compare_exchange_strong(
            expected, kWriter, std::memory_order_acquire,
            std::memory_order_relaxed))) {
      LockSlow();
    }
    owner_.store(ThisThreadTag(), std::memory_order_relaxed);
    TsanPostLock(0);
  }
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Unlock() ABSL_UNLOCK_FUNCTION() {
    // A waiter registers itself while it holds the mutex, so the count read
    // before the release is exact. Waiters are woken before the release (they
    // retake the mutex only after it) because the next holder may destroy
    // the mutex as soon as it is released.
    if (ABSL_PREDICT_FALSE(num_waiters_.load(std::memory_order_relaxed) > 0)) {
      WakeConditionWaiters();
    }
    UnlockWithoutWake();
  }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true);
  void WriterLock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { Lock(); }
  void WriterUnlock() ABSL_UNLOCK_FUNCTION() { Unlock(); }
  bool WriterTryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    return TryLock();
  }

  // Shared (reader) mode.
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION();
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION();
  bool ReaderTryLock() ABSL_SHARED_TRYLOCK_FUNCTION(true);

  // Fatal unless the calling thread holds the mutex exclusively.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK();
  // Fatal unless the calling thread holds the mutex exclusively or some
  // thread holds it shared (readers are counted, not identified).
  void AssertReaderHeld() const ABSL_ASSERT_SHARED_LOCK();

  // Returns once `cond` holds, releasing the mutex while it does not.
  // REQUIRES: the calling thread holds the mutex, in either mode; it holds it
  // in the same mode when these return.
  void Await(const Condition& cond);
  // Like Await(), but gives up after `timeout` (or at `deadline`). Return the
  // condition's value at return, so false means the time ran out.
  bool AwaitWithTimeout(const Condition& cond, absl::Duration timeout);
  bool AwaitWithDeadline(const Condition& cond, absl::Time deadline);

  // Lock() or ReaderLock() followed by Await(cond).
  void LockWhen(const Condition& cond) ABSL_EXCLUSIVE_LOCK_FUNCTION();
  void ReaderLockWhen(const Condition& cond) ABSL_SHARED_LOCK_FUNCTION();
  void WriterLockWhen(const Condition& cond) ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    LockWhen(cond);
  }
  // Take the mutex, then wait for `cond` at most until the time is up. The
  // mutex is held on return either way; the result is the condition's value.
  bool LockWhenWithTimeout(const Condition& cond, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCK_FUNCTION();
  bool ReaderLockWhenWithTimeout(const Condition& cond, absl::Duration timeout)
      ABSL_SHARED_LOCK_FUNCTION();
  bool WriterLockWhenWithTimeout(const Condition& cond, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    return LockWhenWithTimeout(cond, timeout);
  }
  bool LockWhenWithDeadline(const Condition& cond, absl::Time deadline)
      ABSL_EXCLUSIVE_LOCK_FUNCTION();
  bool ReaderLockWhenWithDeadline(const Condition& cond, absl::Time deadline)
      ABSL_SHARED_LOCK_FUNCTION();
  bool WriterLockWhenWithDeadline(const Condition& cond, absl::Time deadline)
      ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    return LockWhenWithDeadline(cond, deadline);
  }

  // The standard library's Lockable and SharedLockable names, so that
  // std::lock_guard, std::unique_lock and std::shared_lock work.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { Lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { Unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return TryLock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { ReaderLock(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { ReaderUnlock(); }
  bool try_lock_shared() ABSL_SHARED_TRYLOCK_FUNCTION(true) {
    return ReaderTryLock();
  }

 private:
  friend class CondVar;
  // One thread blocked in a conditional wait. Lives on that thread's stack;
  // linked into `waiters_` under `waiters_mutex_`.
  struct Waiter;

  // The lock word: a writer holds it, some thread sleeps on the word (or is
  // about to), and the number of readers in units of kReader.
  static constexpr std::uint32_t kWriter = 1;
  static constexpr std::uint32_t kSleepers = 2;
  static constexpr std::uint32_t kReader = 4;

  // A nonzero value unique to the calling thread among the live threads: its
  // thread pointer where one instruction reads it, else its pthread handle.
  static std::uintptr_t ThisThreadTag() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    std::uintptr_t tag;
    asm("mov %%fs:0, %0" : "=r"(tag));
    return tag;
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
    std::uintptr_t tag;
    asm("mrs %0, tpidr_el0" : "=r"(tag));
    return tag;
#else
    return reinterpret_cast<std::uintptr_t>(pthread_self());
#endif
  }

  // The contended paths of Lock() and ReaderLock(): spin, then sleep.
  void LockSlow();
  void ReaderLockSlow();
  // Wakes every thread sleeping on the lock word.
  void WakeSleepers();
  // Wakes every thread in a conditional wait.
  void WakeConditionWaiters();

  // Waits for `cond` with the mutex held in the given mode; `deadline` null
  // means no limit. Returns the condition's value.
  bool AwaitInMode(const Condition& cond, bool exclusive,
                   const absl::Time* deadline) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Wakes every waiter. REQUIRES: `waiters_mutex_` held.
  void WakeAllWaitersLocked();
  // Releases the exclusive lock without waking condition waiters.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void UnlockWithoutWake() ABSL_UNLOCK_FUNCTION() {
    TsanPreUnlock(0);
    owner_.store(0, std::memory_order_relaxed);
    if (ABSL_PREDICT_FALSE(state_.exchange(0, std::memory_order_release) !=
                           kWriter)) {
      WakeSleepers();
    }
    TsanPostUnlock(0);
  }

  // Tell ThreadSanitizer about acquisitions and releases; the atomic
  // operations between a pre and a post call are hidden from it.
#ifdef ABSL_HAVE_THREAD_SANITIZER
  void TsanPreLock(unsigned flags) { __tsan_mutex_pre_lock(this, flags); }
  void TsanPostLock(unsigned flags) { __tsan_mutex_post_lock(this, flags, 0); }
  void TsanPreUnlock(unsigned flags) { __tsan_mutex_pre_unlock(this, flags); }
  void TsanPostUnlock(unsigned flags) { __tsan_mutex_post_unlock(this, flags); }
#else
  void TsanPreLock(unsigned) {}
  void TsanPostLock(unsigned) {}
  void TsanPreUnlock(unsigned) {}
  void TsanPostUnlock(unsigned) {}
#endif

  std::atomic<std::uint32_t> state_{0};
  // Number of threads in `waiters_`; read without `waiters_mutex_` on release.
  std::atomic<int> num_waiters_{0};
  // The calling thread's tag while it holds the mutex exclusively, else 0.
  std::atomic<std::uintptr_t> owner_{0};
  std::mutex waiters_mutex_;
  Waiter* waiters_ = nullptr;
};

// A predicate a thread waits for: a function of a pointer, a method of an
// object, a functor or a plain bool, evaluated with the mutex held. It points
// at its object and does not own it; the object must outlive the wait.
class Condition {
 public:
  // Calls func(arg).
  Condition(bool (*func)(void*), void* arg);
  template <typename T>
  Condition(bool (*func)(T*), T* arg) : eval_(&CallFunction<T>), arg_(arg) {
    StoreCallee(func);
  }
  // Calls (object->*method)().
  template <typename T>
  Condition(T* object, bool (internal::NonDeduced<T>::type::*method)())
      : eval_(&CallMethod<T>), arg_(object) {
    StoreCallee(method);
  }
  template <typename T>
  Condition(const T* object,
            bool (internal::NonDeduced<T>::type::*method)() const)
      : eval_(&CallConstMethod<T>),
        arg_(const_cast<void*>(static_cast<const void*>(object))) {
    StoreCallee(method);
  }
  // True while *cond is true.
  explicit Condition(const bool* cond);
  // Calls (*functor)(); the functor's call operator must be const and return
  // bool, as that of a lambda does.
  template <typename T, typename = decltype(static_cast<bool (T::*)() const>(
                            &T::operator()))>
  explicit Condition(const T* functor)
      : Condition(functor, static_cast<bool (T::*)() const>(&T::operator())) {}

  // A condition that always holds.
  static const Condition kTrue;

  bool Eval() const { return eval_ == nullptr || eval_(*this); }

 private:
  constexpr Condition() = default;

  // Room for any function or member-function pointer of a class without
  // virtual bases.
  struct alignas(void*) Callee {
    char bytes[2 * sizeof(void*)];
  };

  template <typename F>
  void StoreCallee(F f) {
    static_assert(sizeof(F) <= sizeof(Callee), "callee does not fit");
    std::memcpy(callee_.bytes, &f, sizeof(F));
  }
  template <typename F>
  F LoadCallee() const {
    F f;
    std::memcpy(&f, callee_.bytes, sizeof(F));
    return f;
  }

  static bool CallVoidFunction(const Condition& c);
  static bool ReadBool(const Condition& c);
  template <typename T>
  static bool CallFunction(const Condition& c) {
    return c.LoadCallee<bool (*)(T*)>()(static_cast<T*>(c.arg_));
  }
  template <typename T>
  static bool CallMethod(const Condition& c) {
    return (static_cast<T*>(c.arg_)->*c.LoadCallee<bool (T::*)()>())();
  }
  template <typename T>
  static bool CallConstMethod(const Condition& c) {
    return (
        static_cast<const T*>(c.arg_)->*c.LoadCallee<bool (T::*)() const>())();
  }

  bool (*eval_)(const Condition&) = nullptr;
  void* arg_ = nullptr;
  Callee callee_ = {};
};

// Holds `mu` exclusively for its own lifetime; the second form waits for
// `cond` first, as Mutex::LockWhen() does.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  ABSL_ATTRIBUTE_ALWAYS_INLINE explicit MutexLock(Mutex* mu)
      ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  MutexLock(Mutex* mu, const Condition& cond) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->LockWhen(cond);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ABSL_ATTRIBUTE_ALWAYS_INLINE ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    mu_->Unlock();
  }

 private:
  Mutex* const mu_;
};

// Holds `mu` shared for its own lifetime.
class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->ReaderLock();
  }
  ReaderMutexLock(Mutex* mu, const Condition& cond)
      ABSL_SHARED_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->ReaderLockWhen(cond);
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }

 private:
  Mutex* const mu_;
};

// Holds `mu` exclusively for its own lifetime (the writer spelling).
class ABSL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->WriterLock();
  }
  WriterMutexLock(Mutex* mu, const Condition& cond)
      ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->WriterLockWhen(cond);
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;
  ~WriterMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->WriterUnlock(); }

 private:
  Mutex* const mu_;
};

// Like MutexLock, but Release() may give the mutex up before the end of the
// scope (at most once).
class ABSL_SCOPED_LOCKABLE ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->Lock();
  }
  ReleasableMutexLock(Mutex* mu, const Condition& cond)
      ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
    mu_->LockWhen(cond);
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;
  ~ReleasableMutexLock() ABSL_UNLOCK_FUNCTION() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  // REQUIRES: not released before.
  void Release() ABSL_UNLOCK_FUNCTION();

 private:
  Mutex* mu_;
};

// A condition variable for Mutex, for code that signals explicitly instead of
// waiting for a Condition. Waits may wake spuriously; callers loop on their
// predicate. Signal() and SignalAll() may be called with or without the mutex
// held. Thread-safe.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` (held exclusively), blocks until signalled and takes `mu`
  // again.
  void Wait(Mutex* mu);
  // Like Wait() with a limit. Return true when the time ran out, false when
  // signalled (or woken spuriously).
  bool WaitWithTimeout(Mutex* mu, absl::Duration timeout);
  bool WaitWithDeadline(Mutex* mu, absl::Time deadline);
  // Wakes one waiter, or every waiter.
  void Signal();
  void SignalAll();

 private:
  bool WaitUntil(Mutex* mu, const absl::Time* deadline);

  std::condition_variable_any cv_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_MUTEX_H_
