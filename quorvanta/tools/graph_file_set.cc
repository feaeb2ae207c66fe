/*
 * Reads graph files into a main graph and a private registry of subgraphs, then expands and
 * validates the main graph against that registry. Load must come first, SetProfilerSettings may
 * then edit the main configuration, and Validate uses the result. A main graph given as a template
 * is looked up in the registry by its type, while a plain one is passed directly. When validation
 * fails, DiagnoseNodes examines the nodes one by one to tie the error to lines of the file.
 */
#include "quorvanta/tools/graph_file_set.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "google/protobuf/text_format.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/tool/name_util.h"
#include "quorvanta/tools/text_format_error_collector.h"

namespace quorvanta {
namespace tools {
namespace {

// Parses `text` into `message`, collecting the errors against `path` and,
// when `locations` is not null, where each field starts.
bool ParseText(
    const std::string& path, const std::string& text,
    google::protobuf::Message* message, std::vector<std::string>* errors,
    google::protobuf::TextFormat::ParseInfoTree* locations = nullptr) {
  // The collector gets the parser's messages in place of the log and prefixes them with `path`.
  TextFormatErrorCollector collector(path);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  if (locations != nullptr) parser.WriteLocationsTo(locations);
  const bool ok = parser.ParseFromString(text, message);
  *errors = collector.errors();
  // Anything left in the collector counts as failure, even if the parser returned true.
  return ok && errors->empty();
}

}  // namespace

GraphFileSet::GraphFileSet() : registry_(std::make_unique<GraphRegistry>()) {}

GraphFileSet::~GraphFileSet() = default;

// Stops at the first bad file, leaving what earlier files stored in place. `node_lines_` is
// appended to and not reset, so one object loads one set of files.
absl::Status GraphFileSet::Load(const std::vector<std::string>& paths) {
  if (paths.empty()) return absl::InvalidArgumentError("no graph file given");
  absl::flat_hash_set<std::string> types;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    // Copying an empty file sets the fail bit on `buffer`, not on `file`, so an empty file passes
    // the check below and is parsed as empty text.
    if (file) buffer << file.rdbuf();
    if (!file || file.bad()) {
      return absl::NotFoundError(absl::StrCat(path, ": cannot read the file"));
    }
    const std::string text = buffer.str();
    CalculatorGraphConfig config;
    CalculatorGraphTemplate templ;
    bool is_template = false;
    std::vector<std::string> errors;
    google::protobuf::TextFormat::ParseInfoTree locations;
    if (!ParseText(path, text, &config, &errors, &locations)) {
      std::vector<std::string> template_errors;
      if (!ParseText(path, text, &templ, &template_errors)) {
        // When both readings fail, only the errors of the first are reported; those from the
        // template reading are dropped.
        return absl::InvalidArgumentError(absl::StrJoin(errors, "\n"));
      }
      is_template = true;
    }
    // A reference into whichever message was parsed, so it must not be used once that message has
    // been moved from.
    const std::string& type =
        is_template ? templ.config().type() : config.type();
    if (i == 0) {
      main_path_ = path;
      const google::protobuf::FieldDescriptor* node_field =
          CalculatorGraphConfig::descriptor()->FindFieldByName("node");
      for (int n = 0; !is_template && n < config.node_size(); ++n) {
        node_lines_.push_back(locations.GetLocation(node_field, n).line + 1);
      }
      main_is_template_ = is_template;
      // Validate finds a main template only by its type in the registry, so one without a type
      // could not be run.
      if (is_template && type.empty()) {
        return absl::InvalidArgumentError(absl::StrCat(
            path, ": a graph template needs a type in its config"));
      }
    } else if (type.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(
          path, ": a subgraph file needs a type, the name nodes use for it"));
    }
    // Only a plain main graph gets here without a type. No node can name it as a subgraph, so it
    // is kept but not registered.
    if (type.empty()) {
      main_config_ = std::move(config);
      continue;
    }
    // The registry ends the process on such names, so they are refused
    // here.
    const std::string normalized =
        absl::StartsWith(type, "::") ? type.substr(2) : type;
    if (absl::StrContains(normalized, "::")) {
      return absl::InvalidArgumentError(
          absl::StrCat(path, ": type \"", type,
                       "\" must be either unqualified or fully qualified "
                       "with a leading \"::\""));
    }
    // Compared without the leading "::", so "Foo" in one file and "::Foo" in another count as the
    // same type. The main graph's type takes part too.
    if (!types.insert(normalized).second) {
      return absl::InvalidArgumentError(absl::StrCat(
          path, ": type \"", type, "\" is given by more than one file"));
    }
    if (is_template) {
      registry_->Register(type, templ);
      if (i == 0) main_template_ = std::move(templ);
    } else {
      // Registered before the move below, which would empty both `config` and the `type` that
      // refers into it.
      registry_->Register(type, config);
      if (i == 0) main_config_ = std::move(config);
    }
  }
  return absl::OkStatus();
}

absl::Status GraphFileSet::SetProfilerSettings(
    const std::function<void(CalculatorGraphConfig*)>& change) {
  if (main_is_template_) {
    return absl::InvalidArgumentError(absl::StrCat(
        main_path_, ": a graph template cannot be profiled or traced here"));
  }
  // Changes only the main configuration held here, not what Load registered under its type.
  change(&main_config_);
  return absl::OkStatus();
}

absl::Status GraphFileSet::Validate(ValidatedGraphConfig* validated) const {
  absl::Status status =
      main_is_template_ ? validated->Initialize(main_template_.config().type(),
                                                registry_.get())
                        : validated->Initialize(main_config_, registry_.get());
  if (status.ok()) return status;
  absl::string_view message = status.message();
  // Validation messages may begin with a joining "; ", which would read oddly after the file name:
  // "; bad stream" becomes "FILE: bad stream".
  absl::ConsumePrefix(&message, "; ");
  std::string text = absl::StrCat(main_path_, ": ", message);
  for (const std::string& line : DiagnoseNodes()) {
    absl::StrAppend(&text, "\n", line);
  }
  return absl::Status(status.code(), text);
}

// Looks at each node on its own, without its neighbours, and adds at most one line per node. The
// result can be empty, for a template or when the fault lies in how nodes are connected.
std::vector<std::string> GraphFileSet::DiagnoseNodes() const {
  std::vector<std::string> lines;
  if (main_is_template_) return lines;
  const std::vector<std::string> names = tool::CanonicalNodeNames(main_config_);
  const std::string& package = main_config_.package();
  for (int i = 0; i < main_config_.node_size(); ++i) {
    const CalculatorGraphConfig::Node& node = main_config_.node(i);
    // The line is 0 for a node beyond those recorded by Load, such as one added through
    // SetProfilerSettings.
    const std::string where = absl::StrCat(
        main_path_, ":",
        i < static_cast<int>(node_lines_.size()) ? node_lines_[i] : 0,
        ": node \"", names[i], "\"");
    const std::string calculator =
        CalculatorBaseRegistry::functions()->GetQualifiedName(
            package, node.calculator());
    if (!CalculatorBaseRegistry::IsRegistered(calculator)) {
      // A name known to the subgraph registry is no error, but it has no calculator contract to
      // check, so the node is skipped either way.
      if (!registry_->IsRegistered(package, node.calculator())) {
        lines.push_back(absl::StrCat(where, ": no calculator or subgraph \"",
                                     node.calculator(), "\" is registered"));
      }
      continue;
    }
    auto factory = CalculatorBaseRegistry::CreateByName(calculator);
    if (!factory.ok()) continue;
    CalculatorContract contract;
    absl::Status status = contract.Initialize(node);
    if (status.ok()) status = (*factory)->GetContract(&contract);
    // The first failure is kept: the sets are checked only while `status` is still ok, so a
    // refusal by GetContract is not overwritten.
    for (const PacketTypeSet* types :
         {&contract.Inputs(), &contract.Outputs(), &contract.InputSidePackets(),
          &contract.OutputSidePackets()}) {
      if (!status.ok()) break;
      status = ValidatePacketTypeSet(*types);
    }
    if (!status.ok()) {
      absl::string_view problem = status.message();
      absl::ConsumePrefix(&problem, "; ");
      // Line breaks inside the message are folded, "a\nb" into "a; b", to keep one line per node.
      lines.push_back(
          absl::StrCat(where, " (", node.calculator(),
                       "): ", absl::StrReplaceAll(problem, {{"\n", "; "}})));
    }
  }
  return lines;
}

}  // namespace tools
}  // namespace quorvanta
