/*
 * Turns a list of "TAG:index:name" entries into a map from tag and index to a dense range of ids.
 * Each tag owns the ids from its first id up to its count, and the names are stored in a vector
 * indexed by id. The Create functions build a map through Initialize and return it only if that
 * succeeds, so callers never get a half-filled one. The lookups then work on the finished ranges,
 * and an unknown tag gives an invalid id or a count of zero.
 */
#include "quorvanta/framework/tool/tag_map.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace tool {

// The views point into the caller's strings and are needed only during Initialize, which copies
// the names it keeps.
template <typename Entries>
absl::StatusOr<std::shared_ptr<TagMap>> TagMap::CreateFromEntries(
    const Entries& tag_index_names) {
  std::vector<absl::string_view> entries(tag_index_names.begin(),
                                         tag_index_names.end());
  std::shared_ptr<TagMap> tag_map(new TagMap());
  QUORVANTA_RETURN_IF_ERROR(tag_map->Initialize(entries));
  return tag_map;
}

absl::StatusOr<std::shared_ptr<TagMap>> TagMap::Create(
    const google::protobuf::RepeatedPtrField<std::string>& tag_index_names) {
  return CreateFromEntries(tag_index_names);
}

absl::StatusOr<std::shared_ptr<TagMap>> TagMap::Create(
    const std::vector<std::string>& tag_index_names) {
  return CreateFromEntries(tag_index_names);
}

absl::StatusOr<std::shared_ptr<TagMap>> TagMap::Create(
    const TagAndNameInfo& info) {
  std::shared_ptr<TagMap> tag_map(new TagMap());
  QUORVANTA_RETURN_IF_ERROR(tag_map->Initialize(info));
  return tag_map;
}

// Each entry is placed at its tag and index in a per-tag table of names; a
// bare name takes the tag's next index. Every entry raises its tag's count by
// one, so a complete tag has exactly `count` names at indices 0 .. count-1,
// and a tag whose highest index is not count-1 has a gap. The tables are
// sparse so that a large index costs no memory. Ids are then handed out by
// walking the tags in order.
absl::Status TagMap::Initialize(const std::vector<absl::string_view>& entries) {
  absl::btree_map<std::string, absl::btree_map<int, std::string>> tag_to_names;
  for (absl::string_view entry : entries) {
    std::string tag;
    int index;
    std::string name;
    QUORVANTA_RETURN_IF_ERROR(ParseTagIndexName(entry, &tag, &index, &name));
    TagData& tag_data = mapping_[tag];
    // Must come before the count is raised: the first bare name gets index 0, the second index 1.
    if (index == -1) index = tag_data.count;
    ++tag_data.count;
    absl::btree_map<int, std::string>& tag_names = tag_to_names[tag];
    // emplace leaves an existing entry alone, so after a clash the iterator still points to the
    // first name and the error can show both.
    auto [it, inserted] = tag_names.emplace(index, name);
    if (!inserted) {
      return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
             << "tag \"" << tag << "\" index " << index
             << " already had a name \"" << it->second
             << "\" but is being reassigned a name \"" << name << "\"";
    }
  }

  int current_id = 0;
  for (auto& [tag, tag_data] : mapping_) {
    const absl::btree_map<int, std::string>& tag_names = tag_to_names[tag];
    // Duplicates are refused above, so comparing the count with the highest index plus one finds
    // any gap. T:0:x and T:2:z give count 2 but length 3, and the error lists index 1 as missing.
    const int length = tag_names.empty() ? 0 : tag_names.rbegin()->first + 1;
    if (tag_data.count != length) {
      StatusBuilder builder = FailedPreconditionErrorBuilder(QUORVANTA_LOC)
                              << "Not all indexes were assigned names.  Tag \""
                              << tag << "\" has the following:\n";
      for (int i = 0; i < length; ++i) {
        auto it = tag_names.find(i);
        if (it == tag_names.end()) {
          builder << "index " << i << " name <missing>\n";
        } else {
          builder << "index " << i << " name \"" << it->second << "\"\n";
        }
      }
      return builder;
    }
    // For the entries "a", "b" and "T:x" the empty tag gets ids 0 and 1, and T gets id 2.
    tag_data.id = current_id;
    current_id += tag_data.count;
  }

  num_entries_ = current_id;
  names_.reserve(num_entries_);
  // The names go in by tag and then by index, the same order in which the ids were given out. This
  // makes names_[id + index] the right name, so both walks must keep visiting the tags in the same
  // order.
  for (auto& [tag, tag_names] : tag_to_names) {
    for (auto& [index, name] : tag_names) names_.push_back(std::move(name));
  }
  return absl::OkStatus();
}

// Without tags, all names fall under the empty tag with indices 0, 1 and so on. With no names
// either, no tag is recorded at all.
absl::Status TagMap::Initialize(const TagAndNameInfo& info) {
  if (info.tags.empty()) {
    if (!info.names.empty()) {
      mapping_.emplace("", TagData(0, static_cast<int>(info.names.size())));
      names_ = info.names;
    }
    num_entries_ = static_cast<int>(info.names.size());
    return absl::OkStatus();
  }
  if (info.tags.size() != info.names.size()) {
    return absl::FailedPreconditionError(
        "Expected info.tags.size() == info.names.size()");
  }
  // Ids follow the sorted tags, not the order of the input: tags B, A with names x, y give A id 0
  // with name y and B id 1 with name x.
  absl::btree_map<std::string, const std::string*> tag_to_name;
  for (size_t i = 0; i < info.tags.size(); ++i) {
    // The id of -1 is a placeholder until all tags are in, since a tag's position is not known
    // earlier.
    auto item = mapping_.emplace(info.tags[i], TagData(-1, 1));
    RET_CHECK(item.second) << "Tag was used twice.";
    tag_to_name[info.tags[i]] = &info.names[i];
  }
  int current_id = 0;
  for (auto& [tag, tag_data] : mapping_) {
    tag_data.id = current_id++;
    names_.push_back(*tag_to_name[tag]);
  }
  num_entries_ = current_id;
  return absl::OkStatus();
}

bool TagMap::HasTag(absl::string_view tag) const {
  return mapping_.contains(tag);
}

int TagMap::NumEntries(absl::string_view tag) const {
  auto it = mapping_.find(tag);
  return it == mapping_.end() ? 0 : it->second.count;
}

CollectionItemId TagMap::BeginId(absl::string_view tag) const {
  return GetId(tag, 0);
}

// One past the tag's last id. An unknown tag gives an invalid id here and in BeginId, so a loop
// between the two does nothing.
CollectionItemId TagMap::EndId(absl::string_view tag) const {
  auto it = mapping_.find(tag);
  if (it == mapping_.end()) return CollectionItemId::GetInvalid();
  return it->second.id + it->second.count;
}

CollectionItemId TagMap::GetId(absl::string_view tag, int index) const {
  auto it = mapping_.find(tag);
  // Without the upper bound, an index that is too large would yield an id belonging to the next
  // tag.
  if (it == mapping_.end() || index < 0 || index >= it->second.count) {
    return CollectionItemId::GetInvalid();
  }
  return it->second.id + index;
}

std::pair<std::string, int> TagMap::TagAndIndexFromId(
    CollectionItemId id) const {
  for (const auto& [tag, tag_data] : mapping_) {
    if (id >= tag_data.id && id < tag_data.id + tag_data.count) {
      return {tag, (id - tag_data.id).value()};
    }
  }
  // The empty tag is a valid tag, so callers must recognize a failed search by the index -1.
  return {"", -1};
}

std::set<std::string> TagMap::GetTags() const {
  std::set<std::string> tags;
  for (const auto& [tag, tag_data] : mapping_) tags.insert(tag);
  return tags;
}

// The index is dropped when a tag has one entry: "T:0:x" comes out as "T:x", while two entries
// give "T:0:x" and "T:1:y".
std::vector<std::string> TagMap::CanonicalEntries() const {
  std::vector<std::string> entries;
  entries.reserve(num_entries_);
  for (const auto& [tag, tag_data] : mapping_) {
    for (int i = 0; i < tag_data.count; ++i) {
      const std::string& name = names_[(tag_data.id + i).value()];
      if (tag.empty()) {
        entries.push_back(name);
      } else if (tag_data.count == 1) {
        entries.push_back(absl::StrCat(tag, ":", name));
      } else {
        entries.push_back(absl::StrCat(tag, ":", i, ":", name));
      }
    }
  }
  return entries;
}

std::string TagMap::DebugString() const {
  if (num_entries_ == 0) return "empty";
  return absl::StrJoin(CanonicalEntries(), "\n");
}

std::string TagMap::ShortDebugString() const {
  if (num_entries_ == 0) return "empty";
  std::vector<std::string> parts;
  for (const auto& [tag, tag_data] : mapping_) {
    if (tag_data.count != 0) {
      parts.push_back(absl::StrCat("{\"", tag, "\", ", tag_data.count, "}"));
    } else {
      parts.push_back(absl::StrCat("\"", tag, "\""));
    }
  }
  return absl::StrJoin(parts, ", ");
}

// Compares tags and counts but not names, so maps made from "T:a" and "T:b" are the same. Equal
// tags and counts also mean equal ids.
bool TagMap::SameAs(const TagMap& other) const {
  return this == &other || ShortDebugString() == other.ShortDebugString();
}

}  // namespace tool
}  // namespace quorvanta
