/*
 * Derives node names from a graph config, finds names that are still free, and splits or joins
 * strings made of tag, index and name. Canonical names start from a node's base name and get a
 * number only when several nodes share it. The searches for a free name first collect the names in
 * use and then try numbered candidates. The parsing functions return the parser's error or its
 * results as one value, and the Cat functions build such strings from the parts.
 */
#include "quorvanta/framework/tool/name_util.h"

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/tool/validate_name.h"

namespace quorvanta {
namespace tool {
namespace {

// The result refers into the node, so it is valid only while the config stays unchanged.
const std::string& BaseName(const CalculatorGraphConfig::Node& node) {
  return node.name().empty() ? node.calculator() : node.name();
}

// The first of `base`, base_02, base_03, ... that `taken` does not hold.
std::string FirstUnused(const absl::flat_hash_set<std::string>& taken,
                        const std::string& base) {
  std::string candidate = base;
  for (int counter = 2; taken.contains(candidate); ++counter) {
    // The number has at least two digits: with "x" and "x_02" taken the result is "x_03", and
    // after "x_99" comes "x_100".
    candidate = absl::StrCat(base, absl::StrFormat("_%02d", counter));
  }
  return candidate;
}

}  // namespace

std::string CanonicalNodeName(const CalculatorGraphConfig& config,
                              int node_id) {
  // The id is used as an index into the nodes, so one out of range is fatal.
  CHECK_GE(node_id, 0);
  CHECK_LT(node_id, config.node_size());
  const std::string& base = BaseName(config.node(node_id));
  int sequence = 0;
  int count = 0;
  for (int i = 0; i < config.node_size(); ++i) {
    if (BaseName(config.node(i)) != base) continue;
    ++count;
    // Counts the node itself, so numbering starts at 1. For base names A, B, A, node 2 gets
    // sequence 2 of count 2 and becomes "A_2", while node 1 stays "B".
    if (i <= node_id) ++sequence;
  }
  if (count <= 1) return base;
  return absl::StrCat(base, "_", sequence);
}

// Gives the same names as calling CanonicalNodeName for each node, but without a full scan per
// node. It takes two passes, because the first node of a name can be named only once it is known
// whether others share it.
std::vector<std::string> CanonicalNodeNames(
    const CalculatorGraphConfig& config) {
  const int num_nodes = config.node_size();
  // One past the last node of the run of nodes, from `first` on, that share
  // the base name of node `first`: neighbours often do, and a run takes one
  // lookup of its name.
  auto run_end = [&config, num_nodes](int first) {
    const std::string& base = BaseName(config.node(first));
    int end = first + 1;
    while (end < num_nodes && BaseName(config.node(end)) == base) ++end;
    return end;
  };
  // Per base name: how many nodes have it, then how many were named so far.
  absl::flat_hash_map<absl::string_view, std::pair<int, int>> counts;
  // The keys are views of strings inside the config, so the config must outlive the map and not
  // change meanwhile.
  counts.reserve(num_nodes);
  for (int first = 0; first < num_nodes;) {
    const int end = run_end(first);
    // For base names A, A, B, A the runs add 2, 1 and 1, giving A a total of 3 and B a total of 1.
    counts[BaseName(config.node(first))].first += end - first;
    first = end;
  }
  std::vector<std::string> names;
  names.reserve(num_nodes);
  for (int first = 0; first < num_nodes;) {
    const int end = run_end(first);
    const std::string& base = BaseName(config.node(first));
    std::pair<int, int>& count = counts[base];
    for (; first < end; ++first) {
      if (count.first <= 1) {
        names.push_back(base);
      } else {
        // The running number lives in the map, so it carries on across separate runs: A, A, B, A
        // becomes A_1, A_2, B, A_3.
        names.push_back(absl::StrCat(base, "_", ++count.second));
      }
    }
  }
  return names;
}

std::string GetUnusedNodeName(const CalculatorGraphConfig& config,
                              const std::string& base) {
  absl::flat_hash_set<std::string> taken;
  for (const auto& node : config.node()) {
    // Only explicit names are taken; the calculator name of an unnamed node is not.
    if (!node.name().empty()) taken.insert(node.name());
  }
  return FirstUnused(taken, base);
}

std::string GetUnusedSidePacketName(const CalculatorGraphConfig& config,
                                    const std::string& base) {
  absl::flat_hash_set<std::string> taken;
  for (const auto& node : config.node()) {
    for (const std::string& tag_and_name : node.input_side_packet()) {
      std::string tag;
      int index;
      std::string name;
      if (ParseTagIndexName(tag_and_name, &tag, &index, &name).ok()) {
        taken.insert(name);
      } else {
        // Validation rejects the entry later; whatever it was meant to name
        // is not handed out meanwhile.
        taken.insert(tag_and_name);
        // The text after the last colon, or the whole entry if it has none, since npos + 1 wraps
        // to 0.
        taken.insert(tag_and_name.substr(tag_and_name.rfind(':') + 1));
      }
    }
  }
  return FirstUnused(taken, base);
}

absl::StatusOr<std::string> ParseNameFromStream(const std::string& stream) {
  std::string tag;
  int index;
  std::string name;
  // A parse error returns from here, so the name is read only after a successful parse.
  QUORVANTA_RETURN_IF_ERROR(ParseTagIndexName(stream, &tag, &index, &name));
  return name;
}

absl::StatusOr<std::pair<std::string, int>> ParseTagIndex(
    const std::string& tag_index) {
  std::string tag;
  int index;
  QUORVANTA_RETURN_IF_ERROR(ParseTagIndex(tag_index, &tag, &index));
  return std::make_pair(std::move(tag), index);
}

absl::StatusOr<std::pair<std::string, int>> ParseTagIndexFromStream(
    const std::string& stream) {
  std::string tag;
  int index;
  std::string name;
  QUORVANTA_RETURN_IF_ERROR(ParseTagIndexName(stream, &tag, &index, &name));
  return std::make_pair(std::move(tag), index);
}

std::string CatTag(const std::string& tag, int index) {
  // Index 0 is left implicit: "B" with 0 gives "B", with 1 gives "B:1". An empty tag gives an
  // empty string whatever the index.
  if (tag.empty() || index < 1) return tag;
  return absl::StrCat(tag, ":", index);
}

std::string CatStream(const std::pair<std::string, int>& tag_index,
                      const std::string& name) {
  std::string tag = CatTag(tag_index.first, tag_index.second);
  // Without a tag there is no leading colon: {"", 0} with "a" gives "a", while {"B", 1} with "c"
  // gives "B:1:c".
  if (tag.empty()) return name;
  return absl::StrCat(tag, ":", name);
}

}  // namespace tool
}  // namespace quorvanta
