#ifndef QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_HELPER_H_
#define QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_HELPER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace tool {

// A map of `num_entries` untagged items named name0, name1, ... A negative
// count is a return-check error.
absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(int num_entries);

// A map with one item per tag, the entries tag + ":name" + position (A:name0,
// B:name1, ...).
absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMapFromTags(
    const std::vector<std::string>& tags);

// TagMap::Create of "TAG:index:name" entries.
absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(
    const std::vector<std::string>& tag_index_names);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_HELPER_H_
