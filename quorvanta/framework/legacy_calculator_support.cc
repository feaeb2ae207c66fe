#include "quorvanta/framework/legacy_calculator_support.h"

#include "quorvanta/framework/deps/static_tls.h"

namespace quorvanta {
template <>
CalculatorContext*& LegacyCalculatorSupport::Scoped<CalculatorContext>::Slot() {
  static thread_local CalculatorContext* current QUORVANTA_STATIC_TLS = nullptr;
  return current;
}

template <>
CalculatorContract*&
LegacyCalculatorSupport::Scoped<CalculatorContract>::Slot() {
  static thread_local CalculatorContract* current QUORVANTA_STATIC_TLS =
      nullptr;
  return current;
}
}  // namespace quorvanta
