/*
 * Builds lists of entry strings and hands them to TagMap::Create, which parses them, assigns the
 * ids and reports bad or repeated tags, so its errors come back to the caller unchanged.
 */
#include "quorvanta/framework/tool/tag_map_helper.h"

#include "absl/strings/str_cat.h"
#include "quorvanta/framework/deps/ret_check.h"

namespace quorvanta {
namespace tool {

absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(int num_entries) {
  // Checked before reserve(), where a negative count would turn into a huge unsigned size.
  RET_CHECK_LE(0, num_entries);
  std::vector<std::string> names;
  names.reserve(num_entries);
  for (int i = 0; i < num_entries; ++i)
    names.push_back(absl::StrCat("name", i));
  return TagMap::Create(names);
}

absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMapFromTags(
    const std::vector<std::string>& tags) {
  std::vector<std::string> entries;
  entries.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    entries.push_back(absl::StrCat(tags[i], ":name", i));
  }
  return TagMap::Create(entries);
}

absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(
    const std::vector<std::string>& tag_index_names) {
  return TagMap::Create(tag_index_names);
}

}  // namespace tool
}  // namespace quorvanta
