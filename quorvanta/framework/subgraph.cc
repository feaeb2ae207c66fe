/*
 * Supplies the configuration that replaces a subgraph node. A request with a context is reduced to
 * its node and passed to the virtual node form, which returns a fixed configuration or expands a
 * template with the node's options. Callers receive the result by value, so changing it leaves the
 * subgraph's stored data alone.
 */
#include "quorvanta/framework/subgraph.h"

#include "absl/status/status.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/tool/template_expander.h"

namespace quorvanta {

// A defaulted pointer refers to a member of this same object, so a memberwise copy would point
// into its source. The options map comes last because it reads *node_.
SubgraphContext::SubgraphContext(CalculatorGraphConfig::Node* node,
                                 const GraphServiceManager* service_manager) {
  if (node == nullptr) {
    default_node_.emplace();
    node_ = &*default_node_;
  } else {
    node_ = node;
  }
  if (service_manager == nullptr) {
    default_service_manager_.emplace();
    service_manager_ = &*default_service_manager_;
  } else {
    service_manager_ = service_manager;
  }
  options_map_.Initialize(*node_);
}

absl::StatusOr<CalculatorGraphConfig> Subgraph::GetConfig(
    SubgraphContext* context) {
  if (context == nullptr) return GetConfig(CalculatorGraphConfig::Node());
  return GetConfig(*context->OriginalNode());
}

absl::StatusOr<CalculatorGraphConfig> Subgraph::GetConfig(
    const CalculatorGraphConfig::Node& /*subgraph_node*/) {
  return absl::UnimplementedError("Not implemented.");
}

ProtoSubgraph::ProtoSubgraph(const CalculatorGraphConfig& config)
    : config_(config) {}

ProtoSubgraph::~ProtoSubgraph() = default;

absl::StatusOr<CalculatorGraphConfig> ProtoSubgraph::GetConfig(
    const CalculatorGraphConfig::Node& /*subgraph_node*/) {
  return config_;
}

TemplateSubgraph::TemplateSubgraph(const CalculatorGraphTemplate& templ)
    : templ_(templ) {}

TemplateSubgraph::~TemplateSubgraph() = default;

absl::StatusOr<CalculatorGraphConfig> TemplateSubgraph::GetConfig(
    const CalculatorGraphConfig::Node& subgraph_node) {
  const TemplateSubgraphOptions options =
      Subgraph::GetOptions<TemplateSubgraphOptions>(subgraph_node);
  CalculatorGraphConfig config;
  // An expansion error returns here, and the partly filled config is dropped.
  QUORVANTA_RETURN_IF_ERROR(tool::TemplateExpander().ExpandTemplates(
      options.dict(), templ_, &config));
  return config;
}

}  // namespace quorvanta
