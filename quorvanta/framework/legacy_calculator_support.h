#ifndef QUORVANTA_FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_
#define QUORVANTA_FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_

#include "quorvanta/framework/deps/static_tls.h"

namespace quorvanta {
class CalculatorContext;
class CalculatorContract;

// Lets code without an explicit handle find the CalculatorContext of the
// invocation it runs in, or the CalculatorContract being filled.
class LegacyCalculatorSupport {
 public:
  // Makes `object` the calling thread's current T for the guard's lifetime
  // and restores the previous one when destroyed, so guards nest. Each T has
  // its own per-thread slot. Used only on the stack of one thread.
  template <typename T>
  class Scoped {
   public:
    // The slot is looked up once: the guard lives on its thread's stack.
    explicit Scoped(T* object) : slot_(&Slot()), previous_(*slot_) {
      *slot_ = object;
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() { *slot_ = previous_; }

    // The calling thread's current T, or null outside any guard.
    static T* current() { return Slot(); }

   private:
    // The calling thread's slot for T.
    static T*& Slot();

    T** const slot_;
    T* const previous_;
  };
};

namespace internal {
// The calling thread's current CalculatorContext. Defined in the library; a
// plain per-thread pointer, so that the guard of every invocation reaches it
// without a call.
extern __thread CalculatorContext* current_calculator_context
    QUORVANTA_STATIC_TLS;
}  // namespace internal

// The slots the runtime uses live in the library, so that every module
// linked against it sees the same per-thread values.
template <>
inline CalculatorContext*&
LegacyCalculatorSupport::Scoped<CalculatorContext>::Slot() {
  return internal::current_calculator_context;
}
template <>
CalculatorContract*&
LegacyCalculatorSupport::Scoped<CalculatorContract>::Slot();

template <typename T>
T*& LegacyCalculatorSupport::Scoped<T>::Slot() {
  static thread_local T* current = nullptr;
  return current;
}
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_
