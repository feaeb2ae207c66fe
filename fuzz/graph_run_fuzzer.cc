// Parses a protobuf text-format graph configuration, validates it and, when
// it is valid, runs it twice on one graph object: a few packets on every
// graph input stream, every node output observed. Only the pass-through
// calculator (on nodes with inputs) and the calculators below are allowed,
// executors get at most two threads, and the calculators below count their
// calls against one bound per input, so that every run ends. No crash, hang,
// leak or sanitizer report may follow, and a run that succeeded must have
// delivered packets in increasing timestamp order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/text_format.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace {
constexpr int kMaxNodes = 24;
constexpr int kMaxInputStreams = 4;
constexpr int kPacketsPerInput = 6;
// Calls of the calculators below in one run; past it Process fails.
constexpr int kMaxSteps = 4000;

std::atomic<int> steps{0};

absl::Status Step() {
  if (steps.fetch_add(1) >= kMaxSteps) {
    return absl::ResourceExhaustedError("step limit");
  }
  return absl::OkStatus();
}

// Sends the first input packet at a timestamp to every output.
class FuzzRunForwardCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (absl::Status status = Step(); !status.ok()) return status;
    for (const InputStreamShard& input : cc->Inputs()) {
      if (input.IsEmpty()) continue;
      for (OutputStreamShard& output : cc->Outputs()) {
        output.AddPacket(input.Value());
      }
      break;
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FuzzRunForwardCalculator);

// A source of ints at timestamps 0 .. 4; then it stops.
class FuzzRunSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (absl::Status status = Step(); !status.ok()) return status;
    if (next_ == 5) return tool::StatusStop();
    for (OutputStreamShard& output : cc->Outputs()) {
      output.AddPacket(MakePacket<int>(next_).At(Timestamp(next_)));
    }
    ++next_;
    return absl::OkStatus();
  }

 private:
  int next_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(FuzzRunSourceCalculator);

// Fails in Open, Process or Close as its node name begins with "open",
// "process" or "close".
class FuzzRunFailingCalculator : public FuzzRunForwardCalculator {
 public:
  absl::Status Open(CalculatorContext* cc) override { return Fail(cc, "open"); }
  absl::Status Process(CalculatorContext* cc) override {
    if (absl::Status status = Fail(cc, "process"); !status.ok()) return status;
    return FuzzRunForwardCalculator::Process(cc);
  }
  absl::Status Close(CalculatorContext* cc) override {
    return Fail(cc, "close");
  }

 private:
  static absl::Status Fail(CalculatorContext* cc, const std::string& point) {
    if (cc->NodeName().rfind(point, 0) == 0) {
      return absl::InternalError("failing on purpose");
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FuzzRunFailingCalculator);

class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
  void AddWarning(int, int, const std::string&) override {}
};

bool ParseSilently(const std::string& text, CalculatorGraphConfig* config) {
  SilentErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  return parser.ParseFromString(text, config);
}

// Whether `config` stays within what a run may use; clamps thread counts.
bool Bound(CalculatorGraphConfig* config) {
  if (config->node_size() > kMaxNodes ||
      config->input_stream_size() > kMaxInputStreams ||
      config->packet_generator_size() > 0 ||
      config->status_handler_size() > 0 || !config->type().empty()) {
    return false;
  }
  if (config->num_threads() > 2 || config->num_threads() < 0) {
    config->set_num_threads(2);
  }
  for (ExecutorConfig& executor : *config->mutable_executor()) {
    ThreadPoolExecutorOptions* options =
        executor.mutable_options()->MutableExtension(
            ThreadPoolExecutorOptions::ext);
    if (options->num_threads() > 2 || options->num_threads() < 1) {
      options->set_num_threads(2);
    }
  }
  static const std::set<std::string>* const kAllowed =
      new std::set<std::string>{
          "PassThroughCalculator", "FuzzRunForwardCalculator",
          "FuzzRunSourceCalculator", "FuzzRunFailingCalculator"};
  for (const CalculatorGraphConfig::Node& node : config->node()) {
    if (!kAllowed->count(node.calculator())) return false;
    // A pass-through node without inputs would run as a source forever.
    if (node.calculator() == "PassThroughCalculator" &&
        node.input_stream_size() == 0) {
      return false;
    }
    if (node.max_in_flight() > 4 || node.input_side_packet_size() > 0 ||
        node.output_side_packet_size() > 0) {
      return false;
    }
  }
  return true;
}

// What the observers saw: the last timestamp of each stream, and whether one
// arrived out of order.
class Observed {
 public:
  std::function<absl::Status(const Packet&)> Callback(const std::string& name) {
    return [this, name](const Packet& packet) {
      MutexLock lock(&mutex_);
      auto [it, inserted] = last_.emplace(name, packet.Timestamp());
      if (!inserted) {
        if (!(it->second < packet.Timestamp())) out_of_order_ = name;
        it->second = packet.Timestamp();
      }
      return absl::OkStatus();
    };
  }
  std::string OutOfOrder() {
    MutexLock lock(&mutex_);
    return out_of_order_;
  }
  void Clear() {
    MutexLock lock(&mutex_);
    last_.clear();
    out_of_order_.clear();
  }

 private:
  Mutex mutex_;
  std::map<std::string, Timestamp> last_ ABSL_GUARDED_BY(mutex_);
  std::string out_of_order_ ABSL_GUARDED_BY(mutex_);
};

absl::Status RunOnce(const CalculatorGraphConfig& config,
                     CalculatorGraph* graph) {
  steps = 0;
  absl::Status status = graph->StartRun({});
  if (!status.ok()) return status;
  for (int t = 0; t < kPacketsPerInput && status.ok(); ++t) {
    for (const std::string& name : config.input_stream()) {
      // Throttled adds fail at once instead of waiting.
      status = graph->AddPacketToInputStream(
          name, MakePacket<int>(t).At(Timestamp(t)));
      if (!status.ok()) break;
    }
  }
  (void)graph->CloseAllInputStreams();
  const absl::Status done = graph->WaitUntilDone();
  return done;
}

struct Setup {
  Setup() {
    FLAGS_minloglevel = 3;
    FLAGS_logtostderr = true;
    google::protobuf::SetLogHandler(nullptr);
  }
};
}  // namespace
}  // namespace quorvanta

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvanta;  // NOLINT
  static Setup setup;
  CalculatorGraphConfig config;
  if (!ParseSilently(std::string(reinterpret_cast<const char*>(data), size),
                     &config) ||
      !Bound(&config)) {
    return 0;
  }
  CalculatorGraph graph;
  if (!graph.Initialize(config).ok()) return 0;
  graph.SetGraphInputStreamAddMode(CalculatorGraph::FAIL_IF_FULL);
  Observed observed;
  std::set<std::string> outputs;
  for (const CalculatorGraphConfig::Node& node : config.node()) {
    for (const std::string& stream : node.output_stream()) {
      // "TAG:name" or "TAG:index:name": the name is after the last colon.
      outputs.insert(stream.substr(stream.rfind(':') + 1));
    }
  }
  for (const std::string& stream : outputs) {
    (void)graph.ObserveOutputStream(stream, observed.Callback(stream));
  }
  static const bool verbose = std::getenv("QUORVANTA_FUZZ_VERBOSE") != nullptr;
  for (int run = 0; run < 2; ++run) {
    observed.Clear();
    const absl::Status status = RunOnce(config, &graph);
    if (verbose)
      std::fprintf(stderr, "run %d: %s\n", run, status.ToString().c_str());
    CHECK(observed.OutOfOrder().empty())
        << "packets out of order on " << observed.OutOfOrder() << "\n"
        << config.DebugString();
  }
  return 0;
}
