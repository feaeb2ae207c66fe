// Parses protobuf text-format documents, separated by lines "---", as graph
// configurations (or, failing that, graph templates), and runs the whole
// preparation of a graph on them: template expansion, option resolution,
// subgraph expansion of the documents registered as subgraphs under their
// types, and validation with contracts, edges, type checks and sorting. The
// first document is the graph. What is accepted must be fully expanded and
// must validate again as it is.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/text_format.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/registration_token.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/options_registry.h"
#include "quorvanta/framework/tool/proto_util_lite.h"
#include "quorvanta/framework/tool/template_expander.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace {
// More documents, or longer ones, only slow the search down.
constexpr size_t kMaxDocuments = 6;
// A template that expands into more nodes makes validation slow enough to
// stall the search; the expander's own limits are tested with fewer nodes.
constexpr int kMaxTemplateNodes = 5000;

class FuzzCalculatorBase : public CalculatorBase {
 public:
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};

// Any type on every stream; outputs follow the input with the same id.
class FuzzPassCalculator : public FuzzCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (CollectionItemId id = cc->Inputs().BeginId();
         id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    for (CollectionItemId id = cc->Outputs().BeginId();
         id < cc->Outputs().EndId(); ++id) {
      if (id < cc->Inputs().EndId()) {
        cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Get(id));
      } else {
        cc->Outputs().Get(id).SetAny();
      }
    }
    for (PacketType& type : cc->InputSidePackets()) type.SetAny();
    for (PacketType& type : cc->OutputSidePackets()) type.SetAny();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FuzzPassCalculator);

// Ints everywhere, so that connecting it to other types is a type error.
class FuzzIntCalculator : public FuzzCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    for (PacketType& type : cc->InputSidePackets()) type.Set<int>();
    for (PacketType& type : cc->OutputSidePackets()) type.Set<int>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FuzzIntCalculator);

// Floats on its outputs and optional int inputs.
class FuzzFloatCalculator : public FuzzCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>().Optional();
    for (PacketType& type : cc->Outputs()) type.Set<float>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FuzzFloatCalculator);

class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
  void AddWarning(int, int, const std::string&) override {}
};

template <typename T>
bool ParseSilently(const std::string& text, T* message) {
  SilentErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  return parser.ParseFromString(text, message);
}

// Validation looked every node's calculator up, so no subgraph is left; the
// result must be a graph that validates as it stands.
void CheckExpanded(const CalculatorGraphConfig& config) {
  ValidatedGraphConfig again;
  absl::Status status = again.Initialize(config);
  CHECK(status.ok()) << "an accepted graph does not validate again: " << status
                     << "\n"
                     << config.DebugString();
}

// Quiets the logs, which would slow every run down, and registers the
// descriptors of the option messages the seeds use, as a program does.
struct Setup {
  Setup() {
    FLAGS_minloglevel = 3;
    FLAGS_logtostderr = true;
    google::protobuf::SetLogHandler(nullptr);
    google::protobuf::FileDescriptorSet set;
    for (const google::protobuf::FileDescriptor* file :
         {CalculatorGraphConfig::descriptor()->file(),
          CalculatorOptions::descriptor()->file(),
          QuorvantaOptions::descriptor()->file(),
          ThreadPoolExecutorOptions::descriptor()->file(),
          DefaultInputStreamHandlerOptions::descriptor()->file(),
          CalculatorGraphTemplate::descriptor()->file()}) {
      file->CopyTo(set.add_file());
    }
    FieldData data;
    data.mutable_message_value()->set_type_url(
        tool::ProtoUtilLite::TypeUrl("proto2.FileDescriptorSet"));
    set.SerializeToString(data.mutable_message_value()->mutable_value());
    registration = tool::OptionsRegistry::Register(data);
  }
  RegistrationToken registration;
};
}  // namespace
}  // namespace quorvanta

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvanta;  // NOLINT
  static Setup setup;
  std::vector<std::string> documents = absl::StrSplit(
      absl::string_view(reinterpret_cast<const char*>(data), size), "\n---\n");
  if (documents.size() > kMaxDocuments) documents.resize(kMaxDocuments);

  std::vector<CalculatorGraphConfig> configs;
  std::vector<CalculatorGraphTemplate> templates;
  std::string graph_type;
  for (size_t i = 0; i < documents.size(); ++i) {
    CalculatorGraphConfig config;
    CalculatorGraphTemplate templ;
    if (ParseSilently(documents[i], &config)) {
      if (i == 0 && config.type().empty()) config.set_type("FuzzMainGraph");
      if (i == 0) graph_type = config.type();
      configs.push_back(std::move(config));
    } else if (ParseSilently(documents[i], &templ)) {
      if (i == 0 && templ.config().type().empty()) {
        templ.mutable_config()->set_type("FuzzMainGraph");
      }
      if (i == 0) graph_type = templ.config().type();
      // Expansion on its own, without arguments.
      CalculatorGraphConfig expanded;
      (void)tool::TemplateExpander().ExpandTemplates(TemplateDict(), templ,
                                                     &expanded);
      if (expanded.node_size() > kMaxTemplateNodes) return 0;
      templates.push_back(std::move(templ));
    } else if (i == 0) {
      return 0;
    }
  }

  ValidatedGraphConfig validated;
  const absl::Status status =
      validated.Initialize(configs, templates, graph_type);
  // Set QUORVANTA_FUZZ_VERBOSE to see what became of an input.
  static const bool verbose = std::getenv("QUORVANTA_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s\n", status.ToString().c_str());
  // The preparation depends on nothing but its input.
  ValidatedGraphConfig twice;
  const absl::Status status_twice =
      twice.Initialize(configs, templates, graph_type);
  CHECK(status_twice == status) << status << "\nthen\n" << status_twice;
  if (status.ok()) {
    CHECK(validated.Initialized());
    CHECK_EQ(validated.Config().SerializeAsString(),
             twice.Config().SerializeAsString());
    CheckExpanded(validated.Config());
  }
  return 0;
}
