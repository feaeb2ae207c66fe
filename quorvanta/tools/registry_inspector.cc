/*
 * Turns the contents of the process-wide registries into text, as a full list or as a description
 * of one name. Both start from Sections(), which pairs each registry's title with its names and a
 * lookup function and is built afresh on each call, so libraries loaded earlier are covered. A
 * calculator is described by running its contract against a made-up node, reading from the error
 * texts which tags were missing, adding them to the node and trying again, in at most four passes.
 * A subgraph is described from the configuration it yields for an empty node.
 */
#include "quorvanta/tools/registry_inspector.h"

#include <map>
#include <set>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace tools {
namespace {

constexpr absl::string_view kTopNamespace = "quorvanta::";

// `names` without the fully qualified forms of names in namespace quorvanta
// whose short form is registered too.
std::vector<std::string> WithoutAliases(const std::vector<std::string>& names) {
  const std::set<std::string> all(names.begin(), names.end());
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    // "quorvanta::Foo" is dropped when "Foo" is also registered; without the short form it stays,
    // so that no entry vanishes from the list.
    if (absl::StartsWith(name, kTopNamespace) &&
        all.count(name.substr(kTopNamespace.size())) > 0) {
      continue;
    }
    kept.push_back(name);
  }
  return kept;
}

// is_registered is a plain function pointer, so it can hold only lambdas without captures. names
// is a snapshot taken when Sections() ran.
struct Section {
  const char* title;
  std::vector<std::string> names;
  bool (*is_registered)(absl::string_view name);
};

// The titles are more than headings: Describe compares them with "Calculators" and "Subgraphs" and
// makes the kind of the others by cutting off the last letter, so a new title has to be a plural
// in "s".
std::vector<Section> Sections() {
  return {
      {"Calculators", CalculatorBaseRegistry::GetRegisteredNames(),
       [](absl::string_view n) {
         return CalculatorBaseRegistry::IsRegistered(n);
       }},
      {"Subgraphs", SubgraphRegistry::GetRegisteredNames(),
       [](absl::string_view n) { return SubgraphRegistry::IsRegistered(n); }},
      {"Input stream handlers",
       InputStreamHandlerRegistry::GetRegisteredNames(),
       [](absl::string_view n) {
         return InputStreamHandlerRegistry::IsRegistered(n);
       }},
      {"Output stream handlers",
       OutputStreamHandlerRegistry::GetRegisteredNames(),
       [](absl::string_view n) {
         return OutputStreamHandlerRegistry::IsRegistered(n);
       }},
      {"Executors", ExecutorRegistry::GetRegisteredNames(),
       [](absl::string_view n) { return ExecutorRegistry::IsRegistered(n); }},
      {"Packet generators", PacketGeneratorRegistry::GetRegisteredNames(),
       [](absl::string_view n) {
         return PacketGeneratorRegistry::IsRegistered(n);
       }},
      {"Status handlers", StatusHandlerRegistry::GetRegisteredNames(),
       [](absl::string_view n) {
         return StatusHandlerRegistry::IsRegistered(n);
       }},
  };
}

// The highest index asked for per tag, from "Failed to get tag "T" index N"
// texts.
void AddMissing(const PacketTypeSet& types,
                std::map<std::string, int>* missing) {
  if (!types.GetErrorHandler().HasError()) return;
  for (const std::string& error : types.GetErrorHandler().ErrorMessages()) {
    absl::string_view rest = error;
    // The tag and index are taken from the message text, so this depends on its exact wording;
    // errors worded otherwise are passed over.
    if (!absl::ConsumePrefix(&rest, "Failed to get tag \"")) continue;
    const size_t quote = rest.find('"');
    if (quote == absl::string_view::npos) continue;
    const std::string tag(rest.substr(0, quote));
    rest.remove_prefix(quote + 1);
    int index = 0;
    // The remaining text must be a number and nothing else. Indexes outside 0 to 64 are ignored,
    // which keeps a tag to at most 65 entries in one AddEntries call.
    if (!absl::ConsumePrefix(&rest, " index ") ||
        !absl::SimpleAtoi(rest, &index) || index < 0 || index > 64) {
      continue;
    }
    // The map keeps one index per tag, the highest: errors for "AUDIO" at 0 and then at 1 leave 1.
    auto [it, inserted] = missing->emplace(tag, index);
    if (!inserted && it->second < index) it->second = index;
  }
}

// Adds entries for every (tag, index up to the highest) in `missing` to
// `field`, naming them after `stem`.
void AddEntries(const std::map<std::string, int>& missing,
                const std::string& stem,
                google::protobuf::RepeatedPtrField<std::string>* field) {
  for (const auto& [tag, max_index] : missing) {
    // A tag "AUDIO" with highest index 1 and stem "in" gives "AUDIO:0:in_audio_0" and
    // "AUDIO:1:in_audio_1". With an empty tag the entry is the bare name, such as "in__0".
    for (int i = 0; i <= max_index; ++i) {
      const std::string name =
          absl::StrCat(stem, "_", absl::AsciiStrToLower(tag), "_", i);
      *field->Add() = tag.empty() ? name : absl::StrCat(tag, ":", i, ":", name);
    }
  }
}

void DescribeTypes(const char* title, const PacketTypeSet& types,
                   std::string* out) {
  absl::StrAppend(out, "  ", title, ":");
  if (types.NumEntries() == 0) {
    absl::StrAppend(out, " none\n");
    return;
  }
  absl::StrAppend(out, "\n");
  // An entry the contract asked for but gave no type shows "(not set)"; one with a type gives a
  // line such as "AUDIO:1  double".
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const auto tag_index = types.TagAndIndexFromId(id);
    const PacketType& type = types.Get(id);
    absl::StrAppend(out, "    ",
                    tag_index.first.empty() ? "(no tag)" : tag_index.first, ":",
                    tag_index.second, "  ",
                    type.IsInitialized() ? type.DebugTypeName() : "(not set)",
                    type.IsOptional() ? " (optional)" : "", "\n");
  }
}

std::string DescribeCalculator(const std::string& name) {
  std::string out = absl::StrCat(name, ": calculator\n");
  CalculatorGraphConfig::Node node;
  node.set_calculator(name);
  // Each pass gives the node the tags the contract asked for but the node
  // lacked; a contract that asks for ever more tags is cut short.
  for (int pass = 0; pass < 4; ++pass) {
    // The factory result and the contract are new in each pass, so types and errors of the last
    // attempt do not carry over; only node keeps what was learned.
    auto factory = CalculatorBaseRegistry::CreateByName(name);
    if (!factory.ok()) {
      absl::StrAppend(&out, "  cannot create: ", factory.status().message(),
                      "\n");
      return out;
    }
    CalculatorContract contract;
    absl::Status status = contract.Initialize(node);
    // A bad status does not end the pass, because it may come from nothing more than the missing
    // tags. Those are read from the type sets either way.
    if (status.ok()) status = (*factory)->GetContract(&contract);
    std::map<std::string, int> inputs, outputs, input_sides, output_sides;
    AddMissing(contract.Inputs(), &inputs);
    AddMissing(contract.Outputs(), &outputs);
    AddMissing(contract.InputSidePackets(), &input_sides);
    AddMissing(contract.OutputSidePackets(), &output_sides);
    const bool complete = inputs.empty() && outputs.empty() &&
                          input_sides.empty() && output_sides.empty();
    // complete means only that no missing tag was recognised, so status can still hold another
    // error, which is printed in place of OK. The last pass, pass 3, reports whatever it has.
    if (complete || pass == 3) {
      absl::StrAppend(&out, "  contract of the node ",
                      pass == 0 ? "without streams or side packets"
                                : "with the tags the contract asks for",
                      ": ", status.ok() ? "OK" : std::string(status.message()),
                      "\n");
      DescribeTypes("input streams", contract.Inputs(), &out);
      DescribeTypes("output streams", contract.Outputs(), &out);
      DescribeTypes("input side packets", contract.InputSidePackets(), &out);
      DescribeTypes("output side packets", contract.OutputSidePackets(), &out);
      if (!contract.GetInputStreamHandler().empty()) {
        absl::StrAppend(&out, "  input stream handler: ",
                        contract.GetInputStreamHandler(), "\n");
      }
      if (contract.GetTimestampOffset() != TimestampDiff::Unset()) {
        absl::StrAppend(&out, "  timestamp offset: ",
                        contract.GetTimestampOffset().Value(), "\n");
      }
      if (contract.GetProcessTimestampBounds()) {
        absl::StrAppend(&out, "  processes timestamp bounds\n");
      }
      return out;
    }
    AddEntries(inputs, "in", node.mutable_input_stream());
    AddEntries(outputs, "out", node.mutable_output_stream());
    AddEntries(input_sides, "side_in", node.mutable_input_side_packet());
    AddEntries(output_sides, "side_out", node.mutable_output_side_packet());
  }
  return out;
}

std::string DescribeSubgraph(const std::string& name) {
  std::string out = absl::StrCat(name, ": subgraph\n");
  auto config = GraphRegistry::global_graph_registry.CreateByName("", name);
  // When no configuration can be made for an empty node, the reason becomes part of the text and
  // Describe still succeeds, since the name is registered.
  if (!config.ok()) {
    absl::StrAppend(&out, "  configuration for an empty node: ",
                    config.status().message(), "\n");
    return out;
  }
  auto list = [&out](const char* title,
                     const google::protobuf::RepeatedPtrField<std::string>& v) {
    absl::StrAppend(&out, "  ", title, ": ",
                    v.empty() ? "none" : absl::StrJoin(v, " "), "\n");
  };
  list("input streams", config->input_stream());
  list("output streams", config->output_stream());
  list("input side packets", config->input_side_packet());
  list("output side packets", config->output_side_packet());
  absl::StrAppend(&out, "  nodes: ", config->node_size(), "\n");
  return out;
}

}  // namespace

std::string RegistryInspector::ListAll() {
  std::string out;
  for (const Section& section : Sections()) {
    // The count in the heading is taken after the aliases are removed, so it equals the number of
    // lines below it.
    const std::vector<std::string> names = WithoutAliases(section.names);
    absl::StrAppend(&out, section.title, " (", names.size(), "):\n");
    for (const std::string& name : names)
      absl::StrAppend(&out, "  ", name, "\n");
  }
  return out;
}

absl::StatusOr<std::string> RegistryInspector::Describe(
    const std::string& name) {
  std::string out;
  for (const Section& section : Sections()) {
    // Asks the registry, not the trimmed list, so a qualified name left out by ListAll can still
    // be described. There is no early exit: a name held by several registries gets text from each.
    if (!section.is_registered(name)) continue;
    const std::string title = section.title;
    if (title == "Calculators") {
      out += DescribeCalculator(name);
    } else if (title == "Subgraphs") {
      out += DescribeSubgraph(name);
    } else {
      // "Input stream handlers" -> "input stream handler".
      std::string kind = absl::AsciiStrToLower(title);
      kind.pop_back();
      absl::StrAppend(&out, name, ": ", kind, "\n");
    }
  }
  // Each matching section adds text, so an empty string means that no registry held the name.
  if (out.empty()) {
    return absl::NotFoundError(
        absl::StrCat("\"", name, "\" is not registered"));
  }
  return out;
}

}  // namespace tools
}  // namespace quorvanta
