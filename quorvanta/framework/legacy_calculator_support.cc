/*
 * Holds the per-thread slots of the two runtime types; Slot() returns a reference so that guards
 * can overwrite the pointer.
 */
#include "quorvanta/framework/legacy_calculator_support.h"

namespace quorvanta {
template <>
CalculatorContext*& LegacyCalculatorSupport::Scoped<CalculatorContext>::Slot() {
  static thread_local CalculatorContext* current = nullptr;
  return current;
}

template <>
CalculatorContract*&
LegacyCalculatorSupport::Scoped<CalculatorContract>::Slot() {
  static thread_local CalculatorContract* current = nullptr;
  return current;
}
}  // namespace quorvanta
