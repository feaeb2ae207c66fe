#ifndef QUORVANTA_FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_
#define QUORVANTA_FRAMEWORK_LEGACY_CALCULATOR_SUPPORT_H_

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

// The slots the runtime uses live in the library, so that every module
// linked against it sees the same per-thread values.
template <>
CalculatorContext*& LegacyCalculatorSupport::Scoped<CalculatorContext>::Slot();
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
