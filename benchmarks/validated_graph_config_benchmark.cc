// Measures how long validating a large graph takes: chains of 1000 calculator
// nodes, listed in dependency order and in reverse order (which makes the
// validator sort them), and 1000 nodes that come from subgraph expansion.

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace {

// Forwards its one int input to its one int output; without an input it is
// a source.
class BenchmarkIntCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(BenchmarkIntCalculator);

// A source followed by `num_nodes - 1` nodes, each reading the previous
// node's output; listed last node first when `reversed`.
CalculatorGraphConfig ChainConfig(int num_nodes, bool reversed,
                                  const std::string& calculator) {
  CalculatorGraphConfig config;
  for (int k = 0; k < num_nodes; ++k) {
    const int i = reversed ? num_nodes - 1 - k : k;
    CalculatorGraphConfig::Node* node = config.add_node();
    node->set_calculator(calculator);
    if (i > 0) node->add_input_stream(absl::StrCat("s", i - 1));
    node->add_output_stream(absl::StrCat("s", i));
  }
  return config;
}

void BM_ValidateChain(benchmark::State& state) {
  const CalculatorGraphConfig config = ChainConfig(
      state.range(0), state.range(1) != 0, "BenchmarkIntCalculator");
  for (auto _ : state) {
    ValidatedGraphConfig validated;
    absl::Status status = validated.Initialize(config);
    CHECK(status.ok()) << status;
    benchmark::DoNotOptimize(validated.CalculatorInfos().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateChain)
    ->ArgNames({"nodes", "reversed"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// 100 subgraph nodes of 10 nodes each.
void BM_ValidateExpandedSubgraphs(benchmark::State& state) {
  GraphRegistry registry;
  CalculatorGraphConfig ten = ChainConfig(10, false, "BenchmarkIntCalculator");
  ten.mutable_node(0)->add_input_stream("in");
  ten.add_input_stream("IN:in");
  ten.add_output_stream("OUT:s9");
  registry.Register("TenNodeSubgraph", ten);
  CalculatorGraphConfig config;
  config.add_node()->set_calculator("BenchmarkIntCalculator");
  config.mutable_node(0)->add_output_stream("c0");
  for (int i = 0; i < 100; ++i) {
    CalculatorGraphConfig::Node* node = config.add_node();
    node->set_calculator("TenNodeSubgraph");
    node->add_input_stream(absl::StrCat("IN:c", i));
    node->add_output_stream(absl::StrCat("OUT:c", i + 1));
  }
  for (auto _ : state) {
    ValidatedGraphConfig validated;
    absl::Status status = validated.Initialize(config, &registry);
    CHECK(status.ok()) << status;
    benchmark::DoNotOptimize(validated.CalculatorInfos().data());
  }
}
BENCHMARK(BM_ValidateExpandedSubgraphs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvanta
