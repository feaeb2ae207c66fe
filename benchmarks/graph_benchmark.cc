// Whole-graph workloads through CalculatorGraph with text configurations and,
// when the program is built with oneTBB, the same workloads on its flow graph
// in the same binary, so that the ratio of two figures comes from one run.
//
//   BM_GraphChain/E/N       a graph input stream, 10 pass-through nodes and an
//                           observed graph output stream; N packets of one
//                           shared int64. E = 0: "ApplicationThreadExecutor",
//                           E = 1: the default executor with one thread.
//                           Counters: ns_per_hop, allocs_per_packet (steady
//                           state, after a warm-up), peak_heap_bytes (the
//                           high-water mark of the heap above the graph's own
//                           set-up), max_rss_delta_kib.
//   BM_GraphFanOut/E/N      one input to 8 pass-through nodes and a join with
//                           timestamp-synchronised inputs.
//   BM_GraphIdleLatency/E   one packet at a time through the chain of 10:
//                           p50_us and p99_us of 10,000 packets.
//   BM_GraphIdleSamples/E/N the same with N packets (for instruction counts).
//   BM_GraphSetUp/N         parse, validate, initialise, run empty and tear
//                           down a chain of N pass-through nodes.
// The BM_Tbb* forms are the same workloads on the flow graph: serial function
// nodes, messages holding a shared int64, at most 100 messages put before the
// graph is drained (the default queue limit of the graph input stream).
//
// scripts/graph_hop_callgrind.sh prints callgrind's instructions per hop of
// BM_GraphChain and BM_TbbChain: the difference between a run of 40,000
// packets and one of 20,000, on every thread.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"

#ifdef QUORVANTA_BENCHMARK_WITH_TBB
#include <tuple>

#include "oneapi/tbb/flow_graph.h"
#include "oneapi/tbb/global_control.h"
#endif

namespace quorvanta {
namespace {

constexpr int kChainLength = 10;
constexpr int kFanOut = 8;
constexpr int kWarmUpPackets = 1000;
constexpr int kLatencySamples = 10000;
// The default queue limit of a graph input stream: the flow graph forms put
// at most this many messages before they drain the graph.
constexpr int kBatch = 100;

// Forwards the packet of its first input; the default input stream handler
// gives it every input at one timestamp together.
class BenchmarkJoinCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (CollectionItemId id = cc->Inputs().BeginId();
         id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    cc->SetOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(BenchmarkJoinCalculator);

std::string ExecutorConfig(int executor) {
  return executor == 0
             ? "executor { type: \"ApplicationThreadExecutor\" }\n"
             : "executor { options { [quorvanta.ThreadPoolExecutorOptions.ext] "
               "{ num_threads: 1 } } }\n";
}

std::string ChainConfig(int executor, int length) {
  std::string config = absl::StrCat("input_stream: \"s0\"\noutput_stream: \"s",
                                    length, "\"\n", ExecutorConfig(executor));
  for (int i = 0; i < length; ++i) {
    absl::StrAppend(&config,
                    "node { calculator: \"PassThroughCalculator\" "
                    "input_stream: \"s",
                    i, "\" output_stream: \"s", i + 1, "\" }\n");
  }
  return config;
}

std::string FanOutConfig(int executor) {
  std::string config = absl::StrCat(
      "input_stream: \"in\"\noutput_stream: \"out\"\n",
      ExecutorConfig(executor),
      "node { calculator: \"BenchmarkJoinCalculator\" output_stream: \"out\"");
  for (int i = 0; i < kFanOut; ++i) {
    absl::StrAppend(&config, " input_stream: \"b", i, "\"");
  }
  absl::StrAppend(&config, " }\n");
  for (int i = 0; i < kFanOut; ++i) {
    absl::StrAppend(&config,
                    "node { calculator: \"PassThroughCalculator\" "
                    "input_stream: \"in\" output_stream: \"b",
                    i, "\" }\n");
  }
  return config;
}

CalculatorGraphConfig Parse(const std::string& text) {
  CalculatorGraphConfig config;
  CHECK(ParseTextProto(text, &config)) << text;
  return config;
}

int64_t MaxRssKib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A graph built from `config_text` whose output stream `output` is observed:
// the observer counts the packets and checks that their timestamps increase.
class ObservedGraph {
 public:
  ObservedGraph(const std::string& config_text, const std::string& output) {
    QUORVANTA_CHECK_OK(graph_.Initialize(Parse(config_text)));
    QUORVANTA_CHECK_OK(
        graph_.ObserveOutputStream(output, [this](const Packet& packet) {
          CHECK_GT(packet.Timestamp().Value(), last_) << "out of order";
          last_ = packet.Timestamp().Value();
          received_.fetch_add(1, std::memory_order_release);
          return absl::OkStatus();
        }));
    QUORVANTA_CHECK_OK(graph_.StartRun({}));
  }
  void Add(const Packet& packet, int64_t t) {
    QUORVANTA_CHECK_OK(
        graph_.AddPacketToInputStream(input_, packet.At(Timestamp(t))));
  }
  void Finish(int64_t expected) {
    QUORVANTA_CHECK_OK(graph_.CloseAllInputStreams());
    QUORVANTA_CHECK_OK(graph_.WaitUntilDone());
    CHECK_EQ(received(), expected);
  }
  int64_t received() const { return received_.load(std::memory_order_acquire); }
  CalculatorGraph& graph() { return graph_; }
  void set_input(std::string input) { input_ = std::move(input); }

 private:
  CalculatorGraph graph_;
  std::string input_ = "s0";
  int64_t last_ = -1;
  std::atomic<int64_t> received_{0};
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Feeds `packets` packets through `config_text` (after a warm-up outside the
// measurement) and reports the counters every throughput workload has.
void RunThroughput(benchmark::State& state, const std::string& config_text,
                   const std::string& input, const std::string& output,
                   int hops_per_packet) {
  const int64_t packets = state.range(1);
  const Packet packet = MakePacket<int64_t>(1);
  double allocs_per_packet = 0;
  double seconds = 0;
  int64_t peak_bytes = 0;
  int64_t rss_delta = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t rss_before = MaxRssKib();
    benchmarks::ResetPeakBytes();
    const int64_t live_at_start = benchmarks::LiveBytes();
    auto graph = std::make_unique<ObservedGraph>(config_text, output);
    graph->set_input(input);
    int64_t t = 0;
    for (; t < kWarmUpPackets; ++t) graph->Add(packet, t);
    QUORVANTA_CHECK_OK(graph->graph().WaitUntilIdle());
    const int64_t allocations = benchmarks::NumAllocations();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (; t < kWarmUpPackets + packets; ++t) graph->Add(packet, t);
    QUORVANTA_CHECK_OK(graph->graph().WaitUntilIdle());
    seconds += SecondsSince(start);
    state.PauseTiming();
    allocs_per_packet =
        static_cast<double>(benchmarks::NumAllocations() - allocations) /
        static_cast<double>(packets);
    graph->Finish(kWarmUpPackets + packets);
    peak_bytes = benchmarks::PeakBytes() - live_at_start;
    graph.reset();
    rss_delta = MaxRssKib() - rss_before;
    state.ResumeTiming();
  }
  const double hops =
      static_cast<double>(packets) * hops_per_packet * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(hops));
  state.counters["ns_per_hop"] = seconds * 1e9 / hops;
  state.counters["allocs_per_packet"] = allocs_per_packet;
  state.counters["peak_heap_kib"] = static_cast<double>(peak_bytes) / 1024;
  state.counters["max_rss_delta_kib"] = static_cast<double>(rss_delta);
}

void BM_GraphChain(benchmark::State& state) {
  RunThroughput(state,
                ChainConfig(static_cast<int>(state.range(0)), kChainLength),
                "s0", absl::StrCat("s", kChainLength), kChainLength);
}
BENCHMARK(BM_GraphChain)
    ->ArgsProduct({{0, 1}, {20000, 40000, 1000000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GraphFanOut(benchmark::State& state) {
  // A hop is one packet through one node: 8 pass-through nodes and the join.
  RunThroughput(state, FanOutConfig(static_cast<int>(state.range(0))), "in",
                "out", kFanOut + 1);
}
BENCHMARK(BM_GraphFanOut)
    ->ArgsProduct({{0, 1}, {20000, 200000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void ReportPercentiles(benchmark::State& state, std::vector<double>* samples) {
  std::sort(samples->begin(), samples->end());
  state.counters["p50_us"] = (*samples)[samples->size() / 2];
  state.counters["p99_us"] = (*samples)[samples->size() * 99 / 100];
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// On the application thread the graph runs inside WaitUntilIdle(); on the
// pool the benchmark thread waits for the observer's count to move.
// Sends `samples` packets one at a time after the warm-up and reports their
// latencies.
void RunIdleLatency(benchmark::State& state, bool on_pool, int samples_count) {
  const Packet packet = MakePacket<int64_t>(1);
  std::vector<double> samples;
  samples.reserve(samples_count);
  for (auto _ : state) {
    state.PauseTiming();
    ObservedGraph graph(ChainConfig(on_pool ? 1 : 0, kChainLength),
                        absl::StrCat("s", kChainLength));
    int64_t t = 0;
    for (; t < kWarmUpPackets; ++t) graph.Add(packet, t);
    QUORVANTA_CHECK_OK(graph.graph().WaitUntilIdle());
    samples.clear();
    state.ResumeTiming();
    for (int i = 0; i < samples_count; ++i, ++t) {
      const auto start = std::chrono::steady_clock::now();
      graph.Add(packet, t);
      if (on_pool) {
        while (graph.received() <= t) {
        }
      } else {
        QUORVANTA_CHECK_OK(graph.graph().WaitUntilIdle());
      }
      samples.push_back(MicrosecondsSince(start));
    }
    state.PauseTiming();
    graph.Finish(t);
    state.ResumeTiming();
  }
  ReportPercentiles(state, &samples);
}

void BM_GraphIdleLatency(benchmark::State& state) {
  RunIdleLatency(state, state.range(0) == 1, kLatencySamples);
}
BENCHMARK(BM_GraphIdleLatency)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with N samples, for counting instructions per sample: the
// difference between two counts divided by the difference of their samples.
void BM_GraphIdleSamples(benchmark::State& state) {
  RunIdleLatency(state, state.range(0) == 1, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_GraphIdleSamples)
    ->ArgsProduct({{0, 1}, {5000, 10000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Also the share of each phase, in milliseconds per set-up: parse_ms,
// initialize_ms (validation included), run_ms (start, close and wait until
// done) and teardown_ms.
void BM_GraphSetUp(benchmark::State& state) {
  const std::string text = ChainConfig(1, static_cast<int>(state.range(0)));
  double phases[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto lap = [&start](double* phase) {
      *phase += SecondsSince(start) * 1e3;
      start = std::chrono::steady_clock::now();
    };
    CalculatorGraphConfig config = Parse(text);
    lap(&phases[0]);
    auto graph = std::make_unique<CalculatorGraph>();
    QUORVANTA_CHECK_OK(graph->Initialize(std::move(config)));
    lap(&phases[1]);
    QUORVANTA_CHECK_OK(graph->StartRun({}));
    QUORVANTA_CHECK_OK(graph->CloseAllInputStreams());
    QUORVANTA_CHECK_OK(graph->WaitUntilDone());
    lap(&phases[2]);
    graph.reset();
    lap(&phases[3]);
  }
  const char* names[4] = {"parse_ms", "initialize_ms", "run_ms", "teardown_ms"};
  for (int i = 0; i < 4; ++i) {
    state.counters[names[i]] =
        phases[i] / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_GraphSetUp)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef QUORVANTA_BENCHMARK_WITH_TBB
namespace flow = tbb::flow;

struct Message {
  int64_t timestamp;
  std::shared_ptr<const int64_t> value;
};
using Node = flow::function_node<Message, Message>;

// Limits the flow graph to `threads` threads (the calling one included).
std::unique_ptr<tbb::global_control> LimitThreads(int threads) {
  return std::make_unique<tbb::global_control>(
      tbb::global_control::max_allowed_parallelism, threads);
}

// Puts messages `from`..`to` into `input` in batches, draining the graph after
// each batch.
template <typename Input>
void PutAll(flow::graph& graph, Input& input, int64_t from, int64_t to,
            const std::shared_ptr<const int64_t>& value) {
  for (int64_t t = from; t < to; ++t) {
    input.try_put(Message{t, value});
    if ((t + 1) % kBatch == 0) graph.wait_for_all();
  }
  graph.wait_for_all();
}

struct TbbChain {
  explicit TbbChain(int length) {
    nodes.reserve(length);
    for (int i = 0; i < length; ++i) {
      nodes.push_back(std::make_unique<Node>(
          graph, flow::serial, [](const Message& m) { return m; }));
      if (i > 0) flow::make_edge(*nodes[i - 1], *nodes[i]);
    }
    sink = std::make_unique<flow::function_node<Message>>(
        graph, flow::serial, [this](const Message& m) {
          if (m.timestamp < last) ++out_of_order;
          last = m.timestamp;
          ++received;
        });
    flow::make_edge(*nodes.back(), *sink);
  }
  flow::graph graph;
  std::vector<std::unique_ptr<Node>> nodes;
  std::unique_ptr<flow::function_node<Message>> sink;
  int64_t last = -1;
  // The flow graph does not keep the order of messages on more than one
  // thread; the sink counts the messages that arrive after a later one.
  int64_t out_of_order = 0;
  std::atomic<int64_t> received{0};
};

void BM_TbbChain(benchmark::State& state) {
  const auto limit = LimitThreads(static_cast<int>(state.range(0)) + 1);
  const int64_t packets = state.range(1);
  const auto value = std::make_shared<const int64_t>(1);
  double seconds = 0;
  int64_t out_of_order = 0;
  int64_t rss_delta = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t rss_before = MaxRssKib();
    auto chain = std::make_unique<TbbChain>(kChainLength);
    PutAll(chain->graph, *chain->nodes.front(), 0, kWarmUpPackets, value);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    PutAll(chain->graph, *chain->nodes.front(), kWarmUpPackets,
           kWarmUpPackets + packets, value);
    seconds += SecondsSince(start);
    state.PauseTiming();
    CHECK_EQ(chain->received.load(), kWarmUpPackets + packets);
    out_of_order = chain->out_of_order;
    chain.reset();
    rss_delta = MaxRssKib() - rss_before;
    state.ResumeTiming();
  }
  const double hops =
      static_cast<double>(packets) * kChainLength * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(hops));
  state.counters["ns_per_hop"] = seconds * 1e9 / hops;
  state.counters["out_of_order"] = static_cast<double>(out_of_order);
  state.counters["max_rss_delta_kib"] = static_cast<double>(rss_delta);
}
BENCHMARK(BM_TbbChain)
    ->ArgsProduct({{0, 1}, {20000, 40000, 1000000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

using JoinTuple = std::tuple<Message, Message, Message, Message, Message,
                             Message, Message, Message>;

void BM_TbbFanOut(benchmark::State& state) {
  const auto limit = LimitThreads(static_cast<int>(state.range(0)) + 1);
  const int64_t packets = state.range(1);
  const auto value = std::make_shared<const int64_t>(1);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flow::graph graph;
    flow::broadcast_node<Message> input(graph);
    const auto key = [](const Message& m) { return m.timestamp; };
    flow::join_node<JoinTuple, flow::key_matching<int64_t>> join(
        graph, key, key, key, key, key, key, key, key);
    std::vector<std::unique_ptr<Node>> branches;
    for (int i = 0; i < kFanOut; ++i) {
      branches.push_back(std::make_unique<Node>(
          graph, flow::serial, [](const Message& m) { return m; }));
      flow::make_edge(input, *branches.back());
    }
    flow::make_edge(*branches[0], flow::input_port<0>(join));
    flow::make_edge(*branches[1], flow::input_port<1>(join));
    flow::make_edge(*branches[2], flow::input_port<2>(join));
    flow::make_edge(*branches[3], flow::input_port<3>(join));
    flow::make_edge(*branches[4], flow::input_port<4>(join));
    flow::make_edge(*branches[5], flow::input_port<5>(join));
    flow::make_edge(*branches[6], flow::input_port<6>(join));
    flow::make_edge(*branches[7], flow::input_port<7>(join));
    int64_t received = 0;
    flow::function_node<JoinTuple> sink(
        graph, flow::serial, [&received](const JoinTuple& joined) {
          CHECK(std::get<0>(joined).value != nullptr);
          ++received;
        });
    flow::make_edge(join, sink);
    PutAll(graph, input, 0, kWarmUpPackets, value);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    PutAll(graph, input, kWarmUpPackets, kWarmUpPackets + packets, value);
    seconds += SecondsSince(start);
    state.PauseTiming();
    CHECK_EQ(received, kWarmUpPackets + packets);
    state.ResumeTiming();
  }
  const double hops =
      static_cast<double>(packets) * (kFanOut + 1) * state.iterations();
  state.SetItemsProcessed(static_cast<int64_t>(hops));
  state.counters["ns_per_hop"] = seconds * 1e9 / hops;
}
BENCHMARK(BM_TbbFanOut)
    ->ArgsProduct({{0, 1}, {20000, 200000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One message at a time; the calling thread drains the graph.
void BM_TbbIdleLatency(benchmark::State& state) {
  const auto limit = LimitThreads(1);
  const auto value = std::make_shared<const int64_t>(1);
  std::vector<double> samples;
  samples.reserve(kLatencySamples);
  for (auto _ : state) {
    state.PauseTiming();
    TbbChain chain(kChainLength);
    PutAll(chain.graph, *chain.nodes.front(), 0, kWarmUpPackets, value);
    samples.clear();
    state.ResumeTiming();
    for (int64_t t = kWarmUpPackets; t < kWarmUpPackets + kLatencySamples;
         ++t) {
      const auto start = std::chrono::steady_clock::now();
      chain.nodes.front()->try_put(Message{t, value});
      chain.graph.wait_for_all();
      samples.push_back(MicrosecondsSince(start));
    }
  }
  ReportPercentiles(state, &samples);
}
BENCHMARK(BM_TbbIdleLatency)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TbbSetUp(benchmark::State& state) {
  const auto limit = LimitThreads(2);
  for (auto _ : state) {
    TbbChain chain(static_cast<int>(state.range(0)));
    chain.graph.wait_for_all();
  }
}
BENCHMARK(BM_TbbSetUp)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif  // QUORVANTA_BENCHMARK_WITH_TBB

}  // namespace
}  // namespace quorvanta
