// Feeds "TAG:index:name" entries, one per input line, to the entry parsers and
// to TagMap, and checks what they accept against the entry grammar: every
// parsed part is valid, a parsed entry written back in canonical form parses
// to the same parts, and an accepted map numbers its items densely and maps
// ids and (tag, index) pairs back and forth.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/tool/validate_name.h"

namespace quorvanta {
namespace tool {
namespace {
// Entries past this many only slow the search down.
constexpr size_t kMaxEntries = 64;

void CheckParsers(absl::string_view entry) {
  std::string tag = "unchanged", name = "unchanged";
  int index = -7;
  if (ParseTagIndexName(entry, &tag, &index, &name).ok()) {
    CHECK(tag.empty() || ValidateTag(tag).ok()) << entry;
    CHECK(ValidateName(name).ok()) << entry;
    CHECK_GE(index, -1) << entry;
    CHECK(!tag.empty() || index == -1) << entry;
    std::string canonical =
        index == -1 ? name : absl::StrCat(tag, ":", index, ":", name);
    std::string tag2, name2;
    int index2 = -7;
    CHECK(ParseTagIndexName(canonical, &tag2, &index2, &name2).ok())
        << canonical;
    CHECK_EQ(tag2, tag);
    CHECK_EQ(name2, name);
    CHECK_EQ(index2, index);
  } else {
    CHECK_EQ(tag, "unchanged") << entry;
    CHECK_EQ(name, "unchanged") << entry;
    CHECK_EQ(index, -7) << entry;
  }

  tag = "unchanged";
  index = -7;
  if (ParseTagIndex(entry, &tag, &index).ok()) {
    CHECK(tag.empty() || ValidateTag(tag).ok()) << entry;
    CHECK_GE(index, 0) << entry;
  }

  if (ParseTagAndName(entry, &tag, &name).ok()) {
    CHECK(tag.empty() || ValidateTag(tag).ok()) << entry;
    CHECK(ValidateName(name).ok()) << entry;
  } else {
    CHECK(tag.empty() && name.empty()) << entry;
  }
}

// The map the entries describe, worked out independently: per tag, the names
// by index, where a bare name takes the next index of the empty tag. Null when
// the entries do not form a map.
std::unique_ptr<std::map<std::string, std::vector<std::string>>> ModelMap(
    const std::vector<std::string>& entries) {
  auto model =
      std::make_unique<std::map<std::string, std::vector<std::string>>>();
  std::map<std::string, int> counts;
  for (const std::string& entry : entries) {
    std::string tag, name;
    int index = 0;
    if (!ParseTagIndexName(entry, &tag, &index, &name).ok()) return nullptr;
    int& count = counts[tag];
    if (index == -1) index = count;
    ++count;
    std::vector<std::string>& names = (*model)[tag];
    if (names.size() < static_cast<size_t>(index) + 1) names.resize(index + 1);
    if (!names[index].empty()) return nullptr;
    names[index] = name;
  }
  for (const auto& [tag, names] : *model) {
    if (counts[tag] != static_cast<int>(names.size())) return nullptr;
  }
  return model;
}

void CheckMap(const TagMap& map, size_t num_entries) {
  CHECK_EQ(map.NumEntries(), static_cast<int>(num_entries));
  CHECK_EQ(map.Names().size(), num_entries);
  int next_id = 0;
  for (const auto& [tag, data] : map.Mapping()) {
    CHECK_EQ(data.id.value(), next_id) << tag;
    CHECK_GT(data.count, 0) << tag;
    CHECK(map.HasTag(tag));
    CHECK_EQ(map.NumEntries(tag), data.count);
    for (int i = 0; i < data.count; ++i) {
      CollectionItemId id = map.GetId(tag, i);
      CHECK_EQ(id.value(), next_id + i) << tag << " " << i;
      auto [back_tag, back_index] = map.TagAndIndexFromId(id);
      CHECK_EQ(back_tag, tag);
      CHECK_EQ(back_index, i);
    }
    CHECK(!map.GetId(tag, data.count).IsValid()) << tag;
    CHECK(!map.GetId(tag, -1).IsValid()) << tag;
    next_id += data.count;
  }
  CHECK_EQ(next_id, map.NumEntries());
  CHECK_EQ(map.TagAndIndexFromId(map.EndId()).second, -1);

  // The canonical entries describe the same map.
  auto again = TagMap::Create(map.CanonicalEntries());
  CHECK(again.ok()) << again.status() << "\n" << map.DebugString();
  CHECK((*again)->SameAs(map));
  CHECK((*again)->Names() == map.Names());
  (void)map.ShortDebugString();
}
}  // namespace
}  // namespace tool
}  // namespace quorvanta

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvanta::tool;  // NOLINT
  absl::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries = absl::StrSplit(input, '\n');
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  for (const std::string& entry : entries) CheckParsers(entry);

  auto map = TagMap::Create(entries);
  auto model = ModelMap(entries);
  CHECK_EQ(map.ok(), model != nullptr) << map.status();
  if (map.ok()) {
    CheckMap(**map, entries.size());
    std::vector<std::string> names;
    for (const auto& [tag, tag_names] : *model) {
      CHECK_EQ((*map)->NumEntries(tag), static_cast<int>(tag_names.size()));
      names.insert(names.end(), tag_names.begin(), tag_names.end());
    }
    CHECK_EQ((*map)->Mapping().size(), model->size());
    CHECK((*map)->Names() == names);
  }

  google::protobuf::RepeatedPtrField<std::string> field(entries.begin(),
                                                        entries.end());
  auto from_field = TagMap::Create(field);
  CHECK_EQ(from_field.ok(), map.ok());
  if (from_field.ok()) CHECK((*from_field)->SameAs(**map));

  TagAndNameInfo info;
  if (GetTagAndNameInfo(field, &info).ok()) {
    auto flat = TagMap::Create(info);
    if (flat.ok()) CheckMap(**flat, info.names.size());
    google::protobuf::RepeatedPtrField<std::string> written;
    if (SetFromTagAndNameInfo(info, &written).ok()) {
      TagAndNameInfo info2;
      CHECK(GetTagAndNameInfo(written, &info2).ok());
      CHECK(info2.tags == info.tags);
      CHECK(info2.names == info.names);
    }
  }
  return 0;
}
