#ifndef QUORVANTA_FRAMEWORK_TOOL_NAME_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_NAME_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "quorvanta/framework/calculator.pb.h"

// Names of nodes, streams and side packets in a graph configuration: the
// canonical name of a node, free names for new nodes and side packets, and
// composing and parsing "TAG:index:name" texts.

namespace quorvanta {
namespace tool {

// The name under which node `node_id` of `config` is known: its `name`, or
// its `calculator` when the name is empty. When several nodes of the
// configuration share that base, "_" and the node's 1-based position among
// them are appended: three unnamed PassThroughCalculator nodes are
// PassThroughCalculator_1, _2 and _3.
// REQUIRES: 0 <= node_id < config.node_size().
std::string CanonicalNodeName(const CalculatorGraphConfig& config, int node_id);

// CanonicalNodeName() of every node of `config`, in node order, computed in
// one pass over the nodes.
std::vector<std::string> CanonicalNodeNames(
    const CalculatorGraphConfig& config);

// The first of `base`, base_02, base_03, ... that is not the `name` of a node
// of `config` (calculator names do not count).
std::string GetUnusedNodeName(const CalculatorGraphConfig& config,
                              const std::string& base);

// The first of `base`, base_02, base_03, ... that is not the name of an input
// side packet of a node of `config`. Never fails: of a malformed
// "TAG:index:name" entry (which validation rejects), the whole text and the
// part after its last ":" count as taken.
std::string GetUnusedSidePacketName(const CalculatorGraphConfig& config,
                                    const std::string& base);

// The name part of a "TAG:index:name" text, or the InvalidArgument error of
// ParseTagIndexName().
absl::StatusOr<std::string> ParseNameFromStream(const std::string& stream);

// The tag and index of a "TAG:index" text, or the InvalidArgument error of
// the ParseTagIndex() of validate_name.h, which has the same contract.
absl::StatusOr<std::pair<std::string, int>> ParseTagIndex(
    const std::string& tag_index);

// The tag and index of a "TAG:index:name" text, or the InvalidArgument error
// of ParseTagIndexName().
absl::StatusOr<std::pair<std::string, int>> ParseTagIndexFromStream(
    const std::string& stream);

// `tag`, followed by ":" and `index` when the tag is not empty and the index
// is at least 1: (TAG, 0) is TAG, (TAG, 2) is TAG:2, an empty tag is empty.
std::string CatTag(const std::string& tag, int index);

// `name` prefixed by CatTag(tag, index) and ":" when that is not empty:
// ((TAG, 2), x) is TAG:2:x, (("", -1), x) is x.
std::string CatStream(const std::pair<std::string, int>& tag_index,
                      const std::string& name);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_NAME_UTIL_H_
