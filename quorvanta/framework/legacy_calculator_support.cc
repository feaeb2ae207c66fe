/*
 * Defines the per-thread slots for the current context and contract once, in the library.
 */
#include "quorvanta/framework/legacy_calculator_support.h"

#include "quorvanta/framework/deps/static_tls.h"

namespace quorvanta {
namespace internal {
__thread CalculatorContext* current_calculator_context QUORVANTA_STATIC_TLS =
    nullptr;
}  // namespace internal

template <>
CalculatorContract*&
LegacyCalculatorSupport::Scoped<CalculatorContract>::Slot() {
  // Starts null on each thread, so current() gives null until a guard there stores an object.
  static thread_local CalculatorContract* current QUORVANTA_STATIC_TLS =
      nullptr;
  return current;
}
}  // namespace quorvanta
