// Randomised checks of whole graph runs: every packet added to a graph input
// stream reaches every graph output stream that depends on it exactly once
// and in timestamp order; injected faults, cancellation, a reordering
// executor and failing observers always end the run with the errors that
// caused it, and the graph runs again; one graph runs many times and many
// graphs run at once. The property tests' graphs also hold subgraphs and a
// loop closed by a back edge, whose running sums are checked exactly.
//
// Each failure prints its seed. Environment variables for long runs:
//   QUORVANTA_PROPERTY_RUNS   random graphs per property test (default 25)
//   QUORVANTA_PROPERTY_SEED   run only this seed
//   QUORVANTA_FIRST_SEED      the first seed (default 1)
//   QUORVANTA_STRESS_CYCLES   runs of one graph object (default 100)
//   QUORVANTA_STRESS_GRAPHS   graphs running at once (default 8)
// scripts/harden.sh sets long counts.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/subgraph.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::atoi(value);
}

// The seeds a randomised test runs: QUORVANTA_PROPERTY_SEED alone, or
// `default_count` (QUORVANTA_PROPERTY_RUNS) seeds from QUORVANTA_FIRST_SEED.
std::vector<uint32_t> Seeds(int default_count) {
  const int only = EnvInt("QUORVANTA_PROPERTY_SEED", -1);
  if (only >= 0) return {static_cast<uint32_t>(only)};
  const int first = EnvInt("QUORVANTA_FIRST_SEED", 1);
  const int count = EnvInt("QUORVANTA_PROPERTY_RUNS", default_count);
  std::vector<uint32_t> seeds;
  for (int i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

// ---------------------------------------------------------------------------
// Injected faults, by node name. Written before a run, read during it.

enum class FaultPoint { kNone, kOpen, kProcess, kClose };

struct Fault {
  FaultPoint point = FaultPoint::kNone;
  // For kProcess: the number of Process calls that succeed first.
  int after = 0;
};

struct FaultPlan {
  std::map<std::string, Fault> faults;
  Mutex mutex;
  // The messages of the faults that were returned.
  std::set<std::string> triggered ABSL_GUARDED_BY(mutex);

  absl::Status Trigger(FaultPoint point, const std::string& node) {
    const char* names[] = {"", "Open", "Process", "Close"};
    const std::string message = absl::StrCat(
        "injected fault in ", names[static_cast<int>(point)], " of ", node);
    MutexLock lock(&mutex);
    triggered.insert(message);
    return absl::InternalError(message);
  }
  std::set<std::string> Triggered() {
    MutexLock lock(&mutex);
    return triggered;
  }
};

FaultPlan* fault_plan = nullptr;

// Sends the packet of the first input that has one at the input timestamp to
// every output. All inputs that have a packet at a timestamp carry the same
// value (timestamps identify the packet that a graph input received), which
// is checked. Fails as the fault plan says.
class GraphHardenForwardCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    if (fault_plan != nullptr) {
      auto it = fault_plan->faults.find(cc->NodeName());
      if (it != fault_plan->faults.end()) fault_ = it->second;
    }
    if (fault_.point == FaultPoint::kOpen) {
      return fault_plan->Trigger(FaultPoint::kOpen, cc->NodeName());
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (fault_.point == FaultPoint::kProcess && calls_++ == fault_.after) {
      return fault_plan->Trigger(FaultPoint::kProcess, cc->NodeName());
    }
    const Packet* first = nullptr;
    for (const InputStreamShard& input : cc->Inputs()) {
      if (input.IsEmpty()) continue;
      if (first == nullptr) {
        first = &input.Value();
      } else if (input.Value().Get<int>() != first->Get<int>()) {
        return absl::InternalError(absl::StrCat(
            "inputs disagree at ", cc->InputTimestamp().DebugString()));
      }
    }
    if (first == nullptr) return absl::OkStatus();
    for (OutputStreamShard& output : cc->Outputs()) output.AddPacket(*first);
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    if (fault_.point == FaultPoint::kClose) {
      return fault_plan->Trigger(FaultPoint::kClose, cc->NodeName());
    }
    return absl::OkStatus();
  }

 private:
  Fault fault_;
  // Process runs concurrently on nodes with max_in_flight above 1.
  std::atomic<int> calls_{0};
};
QUORVANTA_REGISTER_CALCULATOR(GraphHardenForwardCalculator);

// Closes a loop: the value of LOOP at a timestamp is the sum of the IN values
// before it, sent back to this node by NEXT one timestamp later (starting
// with 0 at timestamp 0). At every timestamp with an IN packet, OUT repeats it
// and SUM carries the sum up to and including it. NEXT closes once IN is
// done, which ends the loop.
class GraphHardenLoopCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("IN").Set<int>();
    cc->Inputs().Tag("LOOP").Set<int>();
    cc->Outputs().Tag("OUT").Set<int>();
    cc->Outputs().Tag("SUM").Set<int>();
    cc->Outputs().Tag("NEXT").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    cc->Outputs().Tag("NEXT").AddPacket(MakePacket<int>(0).At(Timestamp(0)));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const InputStreamShard& in = cc->Inputs().Tag("IN");
    const InputStreamShard& loop = cc->Inputs().Tag("LOOP");
    const Timestamp t = cc->InputTimestamp();
    if (loop.IsEmpty()) {
      return absl::InternalError(
          absl::StrCat("no loop value at ", t.DebugString()));
    }
    int total = loop.Value().Get<int>();
    if (!in.IsEmpty()) {
      total += in.Value().Get<int>();
      cc->Outputs().Tag("OUT").AddPacket(in.Value());
      cc->Outputs().Tag("SUM").AddPacket(MakePacket<int>(total).At(t));
    }
    if (in.IsDone()) {
      cc->Outputs().Tag("NEXT").Close();
    } else {
      cc->Outputs().Tag("NEXT").AddPacket(
          MakePacket<int>(total).At(Timestamp(t.Value() + 1)));
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(GraphHardenLoopCalculator);

// A subgraph for a node with inputs IN:0.. and outputs OUT:0 (and OUT:1):
// a GraphHardenForwardCalculator merges the inputs, and its packets reach
// OUT:0 through the nested subgraph GraphHardenInnerSubgraph and OUT:1 through
// a PassThroughCalculator.
class GraphHardenSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& node) override {
    CalculatorGraphConfig config;
    CalculatorGraphConfig::Node* merge = config.add_node();
    merge->set_calculator("GraphHardenForwardCalculator");
    for (int k = 0; k < node.input_stream_size(); ++k) {
      config.add_input_stream(absl::StrCat("IN:", k, ":a", k));
      merge->add_input_stream(absl::StrCat("a", k));
    }
    merge->add_output_stream("m");
    CalculatorGraphConfig::Node* inner = config.add_node();
    inner->set_calculator("GraphHardenInnerSubgraph");
    inner->add_input_stream("IN:m");
    inner->add_output_stream("OUT:x");
    config.add_output_stream("OUT:0:x");
    if (node.output_stream_size() > 1) {
      CalculatorGraphConfig::Node* copy = config.add_node();
      copy->set_calculator("PassThroughCalculator");
      copy->add_input_stream("m");
      copy->add_output_stream("y");
      config.add_output_stream("OUT:1:y");
    }
    return config;
  }
};

// Registers the test's subgraphs process-wide, once.
void RegisterSubgraphs() {
  static const bool registered = [] {
    // IN:in -> GraphHardenForwardCalculator -> PassThroughCalculator -> OUT.
    CalculatorGraphConfig inner;
    inner.add_input_stream("IN:in");
    inner.add_output_stream("OUT:out");
    CalculatorGraphConfig::Node* forward = inner.add_node();
    forward->set_calculator("GraphHardenForwardCalculator");
    forward->add_input_stream("in");
    forward->add_output_stream("mid");
    CalculatorGraphConfig::Node* copy = inner.add_node();
    copy->set_calculator("PassThroughCalculator");
    copy->add_input_stream("mid");
    copy->add_output_stream("out");
    GraphRegistry::global_graph_registry.Register("GraphHardenInnerSubgraph",
                                                  inner);
    GraphRegistry::global_graph_registry.Register("GraphHardenSubgraph", [] {
      return std::make_unique<GraphHardenSubgraph>();
    });
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------
// Random valid graphs.

struct RandomGraph {
  uint32_t seed = 0;
  CalculatorGraphConfig config;
  std::vector<std::string> inputs;
  // The graph inputs each stream depends on.
  std::map<std::string, std::set<int>> origins;
  std::vector<std::string> observed;
  std::vector<std::string> forward_nodes;
  bool fail_if_full = false;
  int packets_per_input = 0;
  // Nodes run on the executor "side", which the test provides.
  bool provided_executor = false;
  // The SUM streams of loop nodes; their values are running sums.
  std::set<std::string> loop_sums;
};

// With `subgraphs_and_loops`, some nodes are subgraphs and some graphs have a
// loop through a GraphHardenLoopCalculator; these choices come from a random
// sequence of their own, so a graph without them is the one the seed makes
// without the option.
RandomGraph MakeRandomGraph(uint32_t seed, bool provided_executor,
                            bool subgraphs_and_loops = false) {
  std::mt19937 random(seed);
  auto below = [&random](int n) { return static_cast<int>(random() % n); };
  std::mt19937 extra(seed * 2654435761u + 17);
  auto extra_below = [&extra, subgraphs_and_loops](int n) {
    return subgraphs_and_loops ? static_cast<int>(extra() % n) : n;
  };
  if (subgraphs_and_loops) RegisterSubgraphs();
  RandomGraph graph;
  graph.seed = seed;
  graph.provided_executor = provided_executor;
  CalculatorGraphConfig& config = graph.config;
  std::vector<std::string> streams;
  const int num_inputs = 1 + below(3);
  for (int i = 0; i < num_inputs; ++i) {
    const std::string name = absl::StrCat("in", i);
    config.add_input_stream(name);
    graph.inputs.push_back(name);
    graph.origins[name] = {i};
    streams.push_back(name);
  }
  const bool side_executor = provided_executor || below(2) == 0;
  if (provided_executor) {
    config.add_executor()->set_name("side");
  } else if (side_executor) {
    ExecutorConfig* executor = config.add_executor();
    executor->set_name("side");
    executor->set_type("ThreadPoolExecutor");
    executor->mutable_options()
        ->MutableExtension(ThreadPoolExecutorOptions::ext)
        ->set_num_threads(1 + below(3));
  }
  config.set_num_threads(1 + below(4));
  if (below(2) == 0) config.set_max_queue_size(1 + below(4));
  graph.fail_if_full = below(3) == 0;
  graph.packets_per_input = 1 + below(40);

  std::set<std::string> consumed;
  const int num_nodes = 1 + below(12);
  // The loop node comes before node `loop_at` (none when out of range); the
  // node that sends its NEXT back to LOOP comes last, so LOOP is a back edge.
  const int loop_at = extra_below(2) == 0 ? extra_below(num_nodes + 1) : -1;
  for (int n = 0; n <= num_nodes; ++n) {
    if (n == loop_at) {
      CalculatorGraphConfig::Node* loop = config.add_node();
      loop->set_name("loop");
      loop->set_calculator("GraphHardenLoopCalculator");
      const std::string& input = streams[extra_below(streams.size())];
      loop->add_input_stream(absl::StrCat("IN:", input));
      consumed.insert(input);
      loop->add_input_stream("LOOP:loop_back");
      loop->add_input_stream_info()->set_tag_index("LOOP");
      loop->mutable_input_stream_info(0)->set_back_edge(true);
      loop->add_output_stream("OUT:loop_out");
      loop->add_output_stream("SUM:loop_sum");
      loop->add_output_stream("NEXT:loop_next");
      if (side_executor && extra_below(2) == 0) loop->set_executor("side");
      graph.origins["loop_out"] = graph.origins[input];
      graph.origins["loop_sum"] = graph.origins[input];
      graph.loop_sums.insert("loop_sum");
      graph.observed.push_back("loop_sum");
      streams.push_back("loop_out");
    }
    if (n == num_nodes) break;
    CalculatorGraphConfig::Node* node = config.add_node();
    node->set_name(absl::StrCat("n", n));
    const int num_node_inputs = 1 + below(std::min<int>(3, streams.size()));
    std::vector<std::string> node_inputs;
    while (static_cast<int>(node_inputs.size()) < num_node_inputs) {
      const std::string& stream = streams[below(streams.size())];
      if (std::find(node_inputs.begin(), node_inputs.end(), stream) ==
          node_inputs.end()) {
        node_inputs.push_back(stream);
      }
    }
    const bool pass_through = below(3) == 0;
    const bool subgraph = !pass_through && extra_below(4) == 0;
    node->set_calculator(pass_through ? "PassThroughCalculator"
                         : subgraph   ? "GraphHardenSubgraph"
                                      : "GraphHardenForwardCalculator");
    if (!pass_through && !subgraph) graph.forward_nodes.push_back(node->name());
    std::set<int> merged;
    for (size_t k = 0; k < node_inputs.size(); ++k) {
      const std::string& input = node_inputs[k];
      node->add_input_stream(subgraph ? absl::StrCat("IN:", k, ":", input)
                                      : input);
      consumed.insert(input);
      merged.insert(graph.origins[input].begin(), graph.origins[input].end());
    }
    const int num_outputs = pass_through ? num_node_inputs : 1 + below(2);
    for (int o = 0; o < num_outputs; ++o) {
      const std::string name = absl::StrCat("s", n, "_", o);
      node->add_output_stream(subgraph ? absl::StrCat("OUT:", o, ":", name)
                                       : name);
      graph.origins[name] =
          pass_through ? graph.origins[node_inputs[o]] : merged;
      streams.push_back(name);
    }
    // A subgraph node takes neither an executor nor max_in_flight; the draws
    // are made all the same.
    if (side_executor && below(2) == 0 && !subgraph) node->set_executor("side");
    if (!pass_through && num_node_inputs == 1 && below(5) == 0 && !subgraph) {
      node->set_max_in_flight(2);
    }
  }
  if (loop_at >= 0) {
    CalculatorGraphConfig::Node* back = config.add_node();
    back->set_name("loop_back");
    const int kind = extra_below(3);
    back->set_calculator(kind == 0   ? "PassThroughCalculator"
                         : kind == 1 ? "GraphHardenForwardCalculator"
                                     : "GraphHardenSubgraph");
    back->add_input_stream(kind == 2 ? "IN:0:loop_next" : "loop_next");
    back->add_output_stream(kind == 2 ? "OUT:0:loop_back" : "loop_back");
    if (kind != 2 && side_executor && extra_below(2) == 0) {
      back->set_executor("side");
    }
  }
  for (const std::string& stream : streams) {
    if (!consumed.count(stream) || below(4) == 0) {
      graph.observed.push_back(stream);
    }
  }
  return graph;
}

// The timestamp of packet j of graph input i; every timestamp identifies one
// packet, and the packets are added in timestamp order.
int64_t PacketTimestamp(const RandomGraph& graph, int input, int j) {
  return static_cast<int64_t>(j) * graph.inputs.size() + input;
}

std::vector<int64_t> Expected(const RandomGraph& graph,
                              const std::string& stream) {
  std::vector<int64_t> result;
  const std::set<int>& origins = graph.origins.at(stream);
  for (int j = 0; j < graph.packets_per_input; ++j) {
    for (int i = 0; i < static_cast<int>(graph.inputs.size()); ++i) {
      if (origins.count(i)) result.push_back(PacketTimestamp(graph, i, j));
    }
  }
  return result;
}

// Runs tasks on a thread of its own, picking the oldest or the newest task at
// random, so that tasks run late and out of order.
class ReorderingExecutor : public Executor {
 public:
  explicit ReorderingExecutor(uint32_t seed)
      : random_(seed), thread_([this] { Loop(); }) {}
  ~ReorderingExecutor() override {
    {
      MutexLock lock(&mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  void Schedule(std::function<void()> task) override {
    MutexLock lock(&mutex_);
    tasks_.push_back(std::move(task));
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> task;
      {
        MutexLock lock(&mutex_);
        mutex_.Await(Condition(this, &ReorderingExecutor::HasWork));
        if (tasks_.empty()) return;
        if (random_() % 2 == 0) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          task = std::move(tasks_.back());
          tasks_.pop_back();
        }
      }
      task();
    }
  }
  bool HasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return stop_ || !tasks_.empty();
  }

  Mutex mutex_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mutex_);
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  std::mt19937 random_;
  std::thread thread_;
};

// What one run saw on the observed streams.
class Observations {
 public:
  // A callback that records the packets of `stream`; from packet
  // `fail_at` on (when not negative) it returns an error instead.
  // Values are recorded; unless `check_value` is false, each must equal its
  // timestamp.
  std::function<absl::Status(const Packet&)> Callback(const std::string& stream,
                                                      int fail_at = -1,
                                                      bool check_value = true) {
    return [this, stream, fail_at, check_value](const Packet& packet) {
      MutexLock lock(&mutex_);
      std::vector<int64_t>& seen = seen_[stream];
      if (fail_at >= 0 && static_cast<int>(seen.size()) >= fail_at) {
        return absl::DataLossError(
            absl::StrCat("injected observer failure on ", stream));
      }
      seen.push_back(packet.Timestamp().Value());
      values_[stream].push_back(packet.Get<int>());
      if (check_value && packet.Get<int>() != packet.Timestamp().Value()) {
        mismatches_.push_back(stream);
      }
      return absl::OkStatus();
    };
  }
  std::vector<int64_t> Seen(const std::string& stream) {
    MutexLock lock(&mutex_);
    return seen_[stream];
  }
  std::vector<int64_t> Values(const std::string& stream) {
    MutexLock lock(&mutex_);
    return values_[stream];
  }
  std::vector<std::string> Mismatches() {
    MutexLock lock(&mutex_);
    return mismatches_;
  }
  void Clear() {
    MutexLock lock(&mutex_);
    seen_.clear();
    values_.clear();
    mismatches_.clear();
  }

 private:
  Mutex mutex_;
  std::map<std::string, std::vector<int64_t>> seen_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, std::vector<int64_t>> values_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> mismatches_ ABSL_GUARDED_BY(mutex_);
};

// Adds the packets of `graph` in timestamp order; in the add-if-not-full mode
// a throttled add is retried. Returns the first error of an add; with
// `cancel_after` not negative, cancels the run after that many packets.
absl::Status Feed(const RandomGraph& graph, CalculatorGraph* calculator_graph,
                  int cancel_after = -1) {
  int added = 0;
  for (int j = 0; j < graph.packets_per_input; ++j) {
    for (int i = 0; i < static_cast<int>(graph.inputs.size()); ++i) {
      if (added++ == cancel_after) calculator_graph->Cancel();
      const int64_t t = PacketTimestamp(graph, i, j);
      while (true) {
        absl::Status status = calculator_graph->AddPacketToInputStream(
            graph.inputs[i],
            MakePacket<int>(static_cast<int>(t)).At(Timestamp(t)));
        if (status.ok()) break;
        if (!graph.fail_if_full ||
            status.code() != absl::StatusCode::kUnavailable) {
          return status;
        }
        std::this_thread::yield();
      }
    }
  }
  return absl::OkStatus();
}

// Runs `graph` once on `calculator_graph` (observers already set) and checks
// what reached every observed stream. Returns an empty text or what failed.
std::string RunAndCheck(const RandomGraph& graph,
                        CalculatorGraph* calculator_graph,
                        Observations* observations) {
  observations->Clear();
  absl::Status status = calculator_graph->StartRun({});
  if (status.ok()) status = Feed(graph, calculator_graph);
  if (status.ok()) status = calculator_graph->CloseAllInputStreams();
  const absl::Status done = calculator_graph->WaitUntilDone();
  if (status.ok()) status = done;
  if (!status.ok()) return absl::StrCat("the run failed: ", status.ToString());
  std::string failures;
  for (const std::string& stream : graph.observed) {
    const std::vector<int64_t> seen = observations->Seen(stream);
    const std::vector<int64_t> expected = Expected(graph, stream);
    if (seen != expected) {
      absl::StrAppend(&failures, "stream ", stream, " got ", seen.size(),
                      " packets, expected ", expected.size(), ":");
      for (size_t k = 0; k < seen.size() && k < 20; ++k) {
        absl::StrAppend(&failures, " ", seen[k]);
      }
      absl::StrAppend(&failures, "\n");
    }
    if (graph.loop_sums.count(stream)) {
      // Values equal timestamps, so a loop's sums are the running sums of
      // the timestamps it receives.
      std::vector<int64_t> sums;
      int64_t total = 0;
      for (int64_t t : expected) sums.push_back(total += t);
      const std::vector<int64_t> values = observations->Values(stream);
      if (values != sums) {
        absl::StrAppend(&failures, "stream ", stream, " carried wrong sums:");
        for (size_t k = 0; k < values.size() && k < 20; ++k) {
          absl::StrAppend(&failures, " ", values[k]);
        }
        absl::StrAppend(&failures, "\n");
      }
    }
  }
  for (const std::string& stream : observations->Mismatches()) {
    absl::StrAppend(&failures, "stream ", stream, " carried a wrong value\n");
  }
  return failures;
}

std::string Describe(const RandomGraph& graph) {
  return absl::StrCat("seed ", graph.seed,
                      " (QUORVANTA_PROPERTY_SEED=", graph.seed, "), ",
                      graph.packets_per_input, " packets per input, add mode ",
                      graph.fail_if_full ? "FAIL_IF_FULL" : "WAIT", "\n",
                      graph.config.DebugString());
}

// Initialises `calculator_graph` for `graph` with observers on the observed
// streams.
absl::Status Prepare(const RandomGraph& graph,
                     CalculatorGraph* calculator_graph,
                     Observations* observations, Executor* side = nullptr,
                     int observer_fail_at = -1) {
  if (side != nullptr) {
    // The graph does not own a provided executor.
    absl::Status status = calculator_graph->SetExecutor(
        "side", std::shared_ptr<Executor>(side, [](Executor*) {}));
    if (!status.ok()) return status;
  }
  absl::Status status = calculator_graph->Initialize(graph.config);
  if (!status.ok()) return status;
  for (size_t k = 0; k < graph.observed.size(); ++k) {
    status = calculator_graph->ObserveOutputStream(
        graph.observed[k],
        observations->Callback(graph.observed[k],
                               k == 0 ? observer_fail_at : -1,
                               !graph.loop_sums.count(graph.observed[k])));
    if (!status.ok()) return status;
  }
  calculator_graph->SetGraphInputStreamAddMode(
      graph.fail_if_full ? CalculatorGraph::FAIL_IF_FULL
                         : CalculatorGraph::WAIT_UNTIL_NOT_FULL);
  return absl::OkStatus();
}

TEST(GraphPropertyTest, EveryPacketReachesEveryDependentOutputOnceInOrder) {
  for (uint32_t seed : Seeds(25)) {
    const RandomGraph graph = MakeRandomGraph(seed, /*provided_executor=*/false,
                                              /*subgraphs_and_loops=*/true);
    SCOPED_TRACE(Describe(graph));
    CalculatorGraph calculator_graph;
    Observations observations;
    ASSERT_EQ(Prepare(graph, &calculator_graph, &observations),
              absl::OkStatus());
    // Twice on one graph object: a run leaves nothing behind.
    for (int run = 0; run < 2; ++run) {
      const std::string failures =
          RunAndCheck(graph, &calculator_graph, &observations);
      ASSERT_EQ(failures, "") << "run " << run;
    }
  }
}

TEST(GraphPropertyTest, ReorderingExecutorLosesNothing) {
  for (uint32_t seed : Seeds(10)) {
    const RandomGraph graph = MakeRandomGraph(seed, /*provided_executor=*/true,
                                              /*subgraphs_and_loops=*/true);
    SCOPED_TRACE(Describe(graph));
    ReorderingExecutor executor(seed);
    {
      CalculatorGraph calculator_graph;
      Observations observations;
      ASSERT_EQ(Prepare(graph, &calculator_graph, &observations, &executor),
                absl::OkStatus());
      ASSERT_EQ(RunAndCheck(graph, &calculator_graph, &observations), "");
    }
  }
}

// Faults in Open, Process or Close of random nodes, cancellation at a random
// moment and a failing observer: the run ends, its status names every fault
// that was returned (and nothing else fails it), and a clean run follows.
TEST(GraphFaultTest, FaultsEndTheRunWithTheirErrorsAndTheGraphRunsAgain) {
  for (uint32_t seed : Seeds(25)) {
    const RandomGraph graph =
        MakeRandomGraph(seed, /*provided_executor=*/false);
    std::mt19937 random(seed * 7919u + 1);
    auto below = [&random](int n) { return static_cast<int>(random() % n); };
    FaultPlan plan;
    for (const std::string& node : graph.forward_nodes) {
      if (below(3) != 0) continue;
      Fault fault;
      fault.point = static_cast<FaultPoint>(1 + below(3));
      fault.after = below(graph.packets_per_input + 1);
      plan.faults[node] = fault;
    }
    const int cancel_after =
        below(4) == 0 ? below(graph.packets_per_input * graph.inputs.size())
                      : -1;
    const int observer_fail_at =
        below(4) == 0 ? below(graph.packets_per_input + 1) : -1;
    SCOPED_TRACE(absl::StrCat(Describe(graph), "cancel after ", cancel_after,
                              ", observer fails at ", observer_fail_at, ", ",
                              plan.faults.size(), " faults"));
    CalculatorGraph calculator_graph;
    Observations observations;
    ASSERT_EQ(Prepare(graph, &calculator_graph, &observations, nullptr,
                      observer_fail_at),
              absl::OkStatus());
    fault_plan = &plan;
    absl::Status status = calculator_graph.StartRun({});
    if (status.ok()) {
      // Adds fail once the run has an error; that is expected.
      (void)Feed(graph, &calculator_graph, cancel_after);
      (void)calculator_graph.CloseAllInputStreams();
      status = calculator_graph.WaitUntilDone();
    }
    fault_plan = nullptr;
    const std::set<std::string> triggered = plan.Triggered();
    // A node still open when a run has failed or was cancelled is closed by
    // the cleanup after the run, which ignores the result; every other fault
    // is among the combined errors.
    for (const std::string& message : triggered) {
      if (absl::StrContains(message, " Close ")) continue;
      EXPECT_TRUE(absl::StrContains(status.message(), message))
          << message << " is missing from " << status;
    }
    if (!triggered.empty()) {
      EXPECT_FALSE(status.ok());
    }
    if (!status.ok()) {
      const bool explained =
          !triggered.empty() || status.code() == absl::StatusCode::kCancelled ||
          absl::StrContains(status.message(), "injected observer failure");
      EXPECT_TRUE(explained) << status;
    }
    // Without faults the same graph object delivers everything. The observer
    // of the first observed stream may still fail; the check needs it not to.
    if (observer_fail_at >= 0) continue;
    ASSERT_EQ(RunAndCheck(graph, &calculator_graph, &observations), "");
  }
}

// A throttled add fails at once in FAIL_IF_FULL mode; the application then
// gives up and closes the inputs, and the run must still end.
TEST(GraphFaultTest, GivingUpOnAThrottledInputThenClosingEndsTheRun) {
  CalculatorGraphConfig config;
  config.add_input_stream("in");
  config.set_max_queue_size(1);
  for (int n = 0; n < 2; ++n) {
    CalculatorGraphConfig::Node* node = config.add_node();
    node->set_name(absl::StrCat("n", n));
    node->set_calculator("GraphHardenForwardCalculator");
    node->add_input_stream("in");
    if (n == 0) node->add_output_stream("a");
  }
  const int runs = EnvInt("QUORVANTA_STRESS_CYCLES", 100) * 10;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  graph.SetGraphInputStreamAddMode(CalculatorGraph::FAIL_IF_FULL);
  for (int run = 0; run < runs; ++run) {
    ASSERT_OK(graph.StartRun({}));
    for (int t = 0; t < 6; ++t) {
      if (!graph
               .AddPacketToInputStream("in",
                                       MakePacket<int>(t).At(Timestamp(t)))
               .ok()) {
        break;
      }
    }
    ASSERT_OK(graph.CloseAllInputStreams());
    ASSERT_OK(graph.WaitUntilDone()) << "run " << run;
  }
}

// ---------------------------------------------------------------------------
// Stress.

TEST(GraphStressTest, OneGraphObjectRunsManyTimes) {
  const int cycles = EnvInt("QUORVANTA_STRESS_CYCLES", 100);
  const RandomGraph graph = MakeRandomGraph(12345, /*provided_executor=*/false);
  SCOPED_TRACE(Describe(graph));
  CalculatorGraph calculator_graph;
  Observations observations;
  ASSERT_EQ(Prepare(graph, &calculator_graph, &observations), absl::OkStatus());
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_EQ(RunAndCheck(graph, &calculator_graph, &observations), "")
        << "cycle " << cycle;
  }
}

TEST(GraphStressTest, ManyGraphsRunAtOnce) {
  const int count = EnvInt("QUORVANTA_STRESS_GRAPHS", 8);
  {
    // Libraries the sanitizers cannot see into (protobuf's default strings,
    // the C++ library's locale caches) build state on first use behind their
    // own guards; one graph made and run first keeps that out of the
    // concurrent part, which is about the framework's own state.
    const RandomGraph graph = MakeRandomGraph(1000, false);
    CalculatorGraph calculator_graph;
    Observations observations;
    ASSERT_EQ(Prepare(graph, &calculator_graph, &observations),
              absl::OkStatus());
    ASSERT_EQ(RunAndCheck(graph, &calculator_graph, &observations), "");
  }
  std::vector<std::string> failures(count);
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([k, &failures] {
      const RandomGraph graph = MakeRandomGraph(1000 + k, false);
      CalculatorGraph calculator_graph;
      Observations observations;
      absl::Status status = Prepare(graph, &calculator_graph, &observations);
      if (!status.ok()) {
        failures[k] = status.ToString();
        return;
      }
      for (int run = 0; run < 3 && failures[k].empty(); ++run) {
        failures[k] = RunAndCheck(graph, &calculator_graph, &observations);
      }
      if (!failures[k].empty()) failures[k] += Describe(graph);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < count; ++k) EXPECT_EQ(failures[k], "") << "graph " << k;
}

}  // namespace
}  // namespace quorvanta
