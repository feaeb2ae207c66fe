#ifndef QUORVANTA_FRAMEWORK_SUBGRAPH_H_
#define QUORVANTA_FRAMEWORK_SUBGRAPH_H_

#include <memory>
#include <optional>

#include "absl/status/statusor.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/graph_service_manager.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/tool/options_map.h"

namespace quorvanta {

// What a subgraph is given when it is asked for its configuration: the node
// being expanded and the graph's service manager. When either is not given,
// the context holds an empty one of its own. The context does not own a
// given node or service manager; both must outlive it. Used by one thread.
class SubgraphContext {
 public:
  SubgraphContext() : SubgraphContext(nullptr, nullptr) {}
  // `node` and `service_manager` may be null.
  SubgraphContext(CalculatorGraphConfig::Node* node,
                  const GraphServiceManager* service_manager);
  SubgraphContext(const SubgraphContext&) = delete;
  SubgraphContext& operator=(const SubgraphContext&) = delete;

  // The node being expanded (the empty default node when none was given);
  // never null.
  const CalculatorGraphConfig::Node* OriginalNode() const { return node_; }
  const GraphServiceManager& GetServiceManager() const {
    return *service_manager_;
  }

  // The node's options of type T by the rule of Subgraph::GetOptions, read
  // once per type and kept for the life of the context.
  template <typename T>
  const T& Options() {
    return options_map_.Get<T>();
  }
  tool::MutableOptionsMap& OptionsMap() { return options_map_; }

 private:
  std::optional<CalculatorGraphConfig::Node> default_node_;
  CalculatorGraphConfig::Node* node_;
  std::optional<GraphServiceManager> default_service_manager_;
  const GraphServiceManager* service_manager_;
  // One options value per options type, read from *node_.
  tool::MutableOptionsMap options_map_;
};

// A reusable graph fragment registered under a type name. A node whose
// `calculator` names a registered subgraph is replaced, before validation, by
// the nodes of the configuration the subgraph returns. A subclass overrides
// one of the two GetConfig forms. Subgraph objects are made for one expansion
// step and destroyed right after it.
class Subgraph {
 public:
  Subgraph() = default;
  virtual ~Subgraph() = default;

  // The configuration of the fragment for the node in `context` (null: an
  // empty node). By default calls GetConfig(*context->OriginalNode()).
  virtual absl::StatusOr<CalculatorGraphConfig> GetConfig(
      SubgraphContext* context);
  // The configuration of the fragment for `subgraph_node`. By default
  // Unimplemented "Not implemented.".
  virtual absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& subgraph_node);

  // The options of type T of `subgraph_node`: when the node has an `options`
  // field, its T extension (a default T when absent); otherwise the last
  // `node_options` entry holding a T, or a default T when there is none.
  template <typename T>
  static T GetOptions(const CalculatorGraphConfig::Node& subgraph_node);
};

// A subgraph whose configuration is fixed: a copy taken at construction,
// returned for every node.
class ProtoSubgraph : public Subgraph {
 public:
  explicit ProtoSubgraph(const CalculatorGraphConfig& config);
  ~ProtoSubgraph() override;

  using Subgraph::GetConfig;
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& subgraph_node) override;

 private:
  CalculatorGraphConfig config_;
};

// A subgraph given as a graph template: its configuration is the template
// expanded with the `dict` of the node's TemplateSubgraphOptions.
class TemplateSubgraph : public Subgraph {
 public:
  explicit TemplateSubgraph(const CalculatorGraphTemplate& templ);
  ~TemplateSubgraph() override;

  using Subgraph::GetConfig;
  // Fails with the template expansion's error.
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& subgraph_node) override;

 private:
  CalculatorGraphTemplate templ_;
};

template <typename T>
T Subgraph::GetOptions(const CalculatorGraphConfig::Node& subgraph_node) {
  return tool::GetOptionsFromNode<T>(subgraph_node);
}

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_SUBGRAPH_H_
