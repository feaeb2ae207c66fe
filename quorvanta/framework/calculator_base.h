#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_BASE_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_BASE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// The base of every calculator. A calculator class also provides
//
//   static absl::Status GetContract(CalculatorContract* cc);
//
// which declares its streams and side packets before the graph runs, and is
// made available by name with QUORVANTA_REGISTER_CALCULATOR
// (calculator_registry.h). The node makes a new calculator object for every
// run and calls Open once, Process once per input set (or repeatedly for a
// source, until it returns tool::StatusStop()) and Close once, each with a
// context. Unless the node allows several invocations in flight, the calls
// never overlap.
class CalculatorBase {
 public:
  CalculatorBase();
  CalculatorBase(const CalculatorBase&) = delete;
  CalculatorBase& operator=(const CalculatorBase&) = delete;
  virtual ~CalculatorBase();

  // Prepares the run; may set output headers and the timestamp offset. The
  // default does nothing.
  virtual absl::Status Open(CalculatorContext* cc);
  // Handles one input set, or produces the next outputs of a source.
  virtual absl::Status Process(CalculatorContext* cc) = 0;
  // Ends the run; cc->GraphStatus() tells why. The default does nothing.
  virtual absl::Status Close(CalculatorContext* cc);
  // For source nodes: among sources of the same layer, the one with the
  // smallest value runs first. The default is the smallest next timestamp
  // bound of the outputs, or Timestamp::Max() without outputs.
  virtual Timestamp SourceProcessOrder(const CalculatorContext* cc) const;
};

namespace internal {
// Gives the registry access to a calculator class: its static contract
// function and its construction.
class CalculatorBaseFactory {
 public:
  CalculatorBaseFactory() = default;
  CalculatorBaseFactory(const CalculatorBaseFactory&) = delete;
  CalculatorBaseFactory& operator=(const CalculatorBaseFactory&) = delete;
  virtual ~CalculatorBaseFactory();

  // Fills `cc` through the calculator's contract function.
  virtual absl::Status GetContract(CalculatorContract* cc) = 0;
  // Makes a calculator object for a run; `calculator_context` is the node's
  // default context.
  virtual std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* calculator_context) = 0;
  // The name of the contract function, for messages.
  virtual std::string ContractMethodName() { return "GetContract"; }
};

// The factory of calculator class T, which derives from CalculatorBase, is
// default-constructible and has a static GetContract.
template <class T>
class CalculatorBaseFactoryFor : public CalculatorBaseFactory {
 public:
  absl::Status GetContract(CalculatorContract* cc) override {
    return T::GetContract(cc);
  }
  std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* /*calculator_context*/) override {
    return std::make_unique<T>();
  }
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_BASE_H_
