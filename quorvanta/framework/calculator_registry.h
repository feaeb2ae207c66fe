#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_REGISTRY_H_

#include <memory>

#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"

// Makes calculator class `name` available by name when the program or
// library that contains the line is loaded; the registration is never
// undone. Use it at namespace scope in the calculator's .cc file, with the
// class name as it is written there: an unqualified name, registered as it
// is, or a name qualified with a leading "::", registered with its
// namespaces (and also without them for classes in namespace quorvanta).
// The class derives from CalculatorBase, is default-constructible and has a
// static GetContract.
//   QUORVANTA_REGISTER_CALCULATOR(MyCalculator);
#define QUORVANTA_REGISTER_CALCULATOR(name)                                   \
  QUORVANTA_STATIC_REGISTRATION(                                              \
      ::quorvanta::CalculatorBaseRegistry, #name, [] {                        \
        return std::unique_ptr<::quorvanta::internal::CalculatorBaseFactory>( \
            std::make_unique<                                                 \
                ::quorvanta::internal::CalculatorBaseFactoryFor<name>>());    \
      })

#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_REGISTRY_H_
