#ifndef QUORVANTA_FRAMEWORK_GRAPH_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_GRAPH_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/subgraph.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"

namespace quorvanta {

// Finds subgraphs by type name: first among those registered on this object,
// then among the process-wide ones (or those of the registry given at
// construction). Registrations on the object last as long as it does.
// Thread-safe: registration and lookup may run concurrently; factories and
// GetConfig run without any registry lock held.
class GraphRegistry {
 public:
  using Factories = FunctionRegistry<std::unique_ptr<Subgraph>>;

  // Falls back on the process-wide subgraph registry.
  GraphRegistry();
  // Falls back on `factories`, which must outlive the object.
  explicit GraphRegistry(Factories* factories);
  GraphRegistry(const GraphRegistry&) = delete;
  GraphRegistry& operator=(const GraphRegistry&) = delete;

  // Registers `factory` on this object under `type_name`, with the name rules
  // of FunctionRegistry (a badly qualified or repeated name ends the process:
  // use TryRegister() for a name from a configuration).
  void Register(absl::string_view type_name,
                std::function<std::unique_ptr<Subgraph>()> factory);
  // Registers a subgraph that returns a copy of `config`.
  void Register(absl::string_view type_name,
                const CalculatorGraphConfig& config);
  // Registers a subgraph that expands a copy of `templ`.
  void Register(absl::string_view type_name,
                const CalculatorGraphTemplate& templ);

  // Register() that reports a badly qualified name (InvalidArgument) or a
  // name already registered on this object (AlreadyExists) as a status and
  // then registers nothing.
  absl::Status TryRegister(absl::string_view type_name,
                           std::function<std::unique_ptr<Subgraph>()> factory);
  absl::Status TryRegister(absl::string_view type_name,
                           const CalculatorGraphConfig& config);
  absl::Status TryRegister(absl::string_view type_name,
                           const CalculatorGraphTemplate& templ);

  // Whether `type_name`, looked up from namespace `ns`, is registered here or
  // in the fallback registry.
  bool IsRegistered(absl::string_view ns, absl::string_view type_name) const;

  // The configuration of the subgraph `type_name` (looked up from `ns`) for
  // the node in `context`; a null context stands for an empty node and an
  // empty service manager. Fails with NotFound "No registered object with
  // name: " + the qualified name, or with the subgraph's own error.
  absl::StatusOr<CalculatorGraphConfig> CreateByName(
      absl::string_view ns, absl::string_view type_name,
      SubgraphContext* context = nullptr) const;

  // The registry used wherever no registry is given.
  static GraphRegistry global_graph_registry;

 private:
  // Mutable because lookups through FunctionRegistry are not const.
  mutable Factories local_factories_;
  Factories* const global_factories_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_GRAPH_REGISTRY_H_
