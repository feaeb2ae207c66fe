/*
 * Turns subgraph type names into graph configs. A registry looks first in its own factories,
 * filled through Register() and TryRegister(), and then in a set given at construction, by default
 * that of SubgraphRegistry. Configs and templates are wrapped in factory functions too, so
 * CreateByName() handles all kinds alike: it makes a subgraph and asks it for its config.
 */
#include "quorvanta/framework/graph_registry.h"

#include <utility>

#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {

GraphRegistry GraphRegistry::global_graph_registry;

GraphRegistry::GraphRegistry() : GraphRegistry(SubgraphRegistry::functions()) {}

// Only the pointer is kept. Lookups that miss the local factories go through it, so it must be
// non-null and stay valid for them.
GraphRegistry::GraphRegistry(Factories* factories)
    : global_factories_(factories) {}

void GraphRegistry::Register(
    absl::string_view type_name,
    std::function<std::unique_ptr<Subgraph>()> factory) {
  // The token is dropped: the registration lasts as long as this object.
  local_factories_.Register(type_name, std::move(factory));
}

void GraphRegistry::Register(absl::string_view type_name,
                             const CalculatorGraphConfig& config) {
  // The lambda holds its own copy of the config, so the caller's may change or go away after
  // registration.
  Register(type_name, [config]() -> std::unique_ptr<Subgraph> {
    return std::make_unique<ProtoSubgraph>(config);
  });
}

void GraphRegistry::Register(absl::string_view type_name,
                             const CalculatorGraphTemplate& templ) {
  Register(type_name, [templ]() -> std::unique_ptr<Subgraph> {
    return std::make_unique<TemplateSubgraph>(templ);
  });
}

absl::Status GraphRegistry::TryRegister(
    absl::string_view type_name,
    std::function<std::unique_ptr<Subgraph>()> factory) {
  // The token is dropped: the registration lasts as long as this object.
  return local_factories_.TryRegister(type_name, std::move(factory)).status();
}

absl::Status GraphRegistry::TryRegister(absl::string_view type_name,
                                        const CalculatorGraphConfig& config) {
  return TryRegister(type_name, [config]() -> std::unique_ptr<Subgraph> {
    return std::make_unique<ProtoSubgraph>(config);
  });
}

absl::Status GraphRegistry::TryRegister(absl::string_view type_name,
                                        const CalculatorGraphTemplate& templ) {
  return TryRegister(type_name, [templ]() -> std::unique_ptr<Subgraph> {
    return std::make_unique<TemplateSubgraph>(templ);
  });
}

bool GraphRegistry::IsRegistered(absl::string_view ns,
                                 absl::string_view type_name) const {
  return local_factories_.IsRegistered(ns, type_name) ||
         global_factories_->IsRegistered(ns, type_name);
}

absl::StatusOr<CalculatorGraphConfig> GraphRegistry::CreateByName(
    absl::string_view ns, absl::string_view type_name,
    SubgraphContext* context) const {
  // A name registered in both places resolves to the local factory. An unknown name falls through
  // to the global Invoke(), whose error is returned below.
  absl::StatusOr<std::unique_ptr<Subgraph>> maker =
      local_factories_.IsRegistered(ns, type_name)
          ? local_factories_.Invoke(ns, type_name)
          : global_factories_->Invoke(ns, type_name);
  QUORVANTA_RETURN_IF_ERROR(maker.status());
  RET_CHECK(*maker != nullptr)
      << " The factory of subgraph " << type_name << " returned no subgraph.";
  if (context != nullptr) return (*maker)->GetConfig(context);
  // Stands in for a null `context` and lives only for this call.
  SubgraphContext default_context;
  return (*maker)->GetConfig(&default_context);
}

}  // namespace quorvanta
