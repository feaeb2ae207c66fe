/*
 * Turns lists of "TAG:index:name" entries into a map in which every tag owns a contiguous run of
 * ids, handed out in tag order, and names are stored by id. Creation first tries a quick routine
 * for well-formed lists and falls back to a general one that handles the rest and words the
 * errors. Both must give the same result for a list they both accept. Lookups rely on tags_ being
 * sorted by tag and on names_ being indexed by id. Nothing here changes a map once it has been
 * created.
 */
#include "quorvanta/framework/tool/tag_map.h"

#include <algorithm>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace tool {

namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale and bytes outside ASCII
// are rejected.
bool IsUpperOrUnderscore(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsTagChar(char c) {
  return IsUpperOrUnderscore(c) || (c >= '0' && c <= '9');
}
bool IsLowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) {
  return IsLowerOrUnderscore(c) || (c >= '0' && c <= '9');
}

// The first character may not be a digit: "TAG_2" is a tag, "2TAG" and the empty text are not.
bool IsTag(absl::string_view text) {
  if (text.empty() || !IsUpperOrUnderscore(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!IsTagChar(c)) return false;
  }
  return true;
}

// The lower-case counterpart of IsTag. Since the two accept different letters, "x_1" is a name and
// "X_1" is not.
bool IsName(absl::string_view text) {
  if (text.empty() || !IsLowerOrUnderscore(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Reads a "0" or a number without leading zeros up to the id limit; longer
// numbers are left to the general parser.
bool ReadIndex(absl::string_view text, int* index) {
  // Five digits give at most 99999, so the int below cannot overflow before it is compared with
  // the limit.
  if (text.empty() || text.size() > 5) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // The output is written only after this test, so a rejected number leaves it untouched.
  if (value > internal::kMaxCollectionItemId) return false;
  *index = value;
  return true;
}

// The parse of a well-formed "TAG:index:name" entry into views of it; false
// for anything else, which the general parser then reports.
bool ViewTagIndexName(absl::string_view entry, absl::string_view* tag,
                      int* index, absl::string_view* name) {
  const size_t first = entry.find(':');
  // Without a colon the entry is a bare name. Index -1 tells the caller to assign the tag's next
  // free index.
  if (first == absl::string_view::npos) {
    *tag = absl::string_view();
    *index = -1;
    *name = entry;
    return IsName(entry);
  }
  *tag = entry.substr(0, first);
  if (!IsTag(*tag)) return false;
  const size_t second = entry.find(':', first + 1);
  // A tag without an index means index 0, not the next one. Two entries "TAG:x" and "TAG:y"
  // therefore collide.
  if (second == absl::string_view::npos) {
    *index = 0;
    *name = entry.substr(first + 1);
    return IsName(*name);
  }
  // For "TAG:1:x" the colons are at 3 and 5, so the index text is one character starting at 4.
  if (!ReadIndex(entry.substr(first + 1, second - first - 1), index)) {
    return false;
  }
  *name = entry.substr(second + 1);
  // A further colon ends up in the name and is refused here, as in "A:0:b:c".
  return IsName(*name);
}

}  // namespace

// Handles lists that map without error and use at most kMaxFastTags tags:
// every entry parses, and the indices of each tag are exactly 0 .. count-1
// once bare names have taken their tag's next index. Any other list leaves
// the map unspecified and returns false; the general routine then builds it
// or reports the exact error.
template <typename Entries>
bool TagMap::InitializeRegular(const Entries& entries) {
  if (entries.size() == 1) {
    // One entry is its tag's only item, so its index is 0 or left out.
    absl::string_view tag;
    int index;
    absl::string_view name;
    // Both -1 and 0 pass. A lone "TAG:1:x" does not, since index 0 would be missing.
    if (!ViewTagIndexName(*entries.begin(), &tag, &index, &name) || index > 0) {
      return false;
    }
    tags_.emplace_back(std::string(tag), TagData(0, 1));
    num_entries_ = 1;
    names_.emplace_back(name);
    return true;
  }
  constexpr int kMaxFastTags = 8;
  struct Tag {
    absl::string_view tag;
    // Doubles as the next index for a bare name while the entries are being read.
    int count = 0;
  };
  Tag tags[kMaxFastTags];
  int num_tags = 0;
  struct Item {
    // Position in the tags array, which is in order of first appearance and not sorted.
    int tag;
    int index;
    absl::string_view name;
  };
  absl::InlinedVector<Item, 8> items;
  items.reserve(entries.size());
  for (absl::string_view entry : entries) {
    absl::string_view tag;
    int index;
    absl::string_view name;
    if (!ViewTagIndexName(entry, &tag, &index, &name)) return false;
    int t = 0;
    while (t < num_tags && tags[t].tag != tag) ++t;
    if (t == num_tags) {
      // A ninth distinct tag is no error; the list just goes to the general routine.
      if (num_tags == kMaxFastTags) return false;
      tags[num_tags++].tag = tag;
    }
    // Must come before the count is raised: the bare names "x" and "y" get 0 and 1.
    if (index == -1) index = tags[t].count;
    ++tags[t].count;
    items.push_back({t, index, name});
  }
  // Ids go tag by tag in tag order.
  int order[kMaxFastTags];
  for (int t = 0; t < num_tags; ++t) order[t] = t;
  // An insertion sort of positions, leaving the tags in place because the items refer to them by
  // position. Tags seen as B, A give the order 1, 0.
  for (int i = 1; i < num_tags; ++i) {
    for (int j = i; j > 0 && tags[order[j]].tag < tags[order[j - 1]].tag; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  // Indexed by position in tags, like Item::tag. With two B entries and one A entry, A starts at
  // 0, B at 1, and current_id ends at 3.
  int first_id[kMaxFastTags];
  int current_id = 0;
  for (int i = 0; i < num_tags; ++i) {
    first_id[order[i]] = current_id;
    current_id += tags[order[i]].count;
  }
  // Every item has its own slot: an index outside the tag's count or a slot
  // taken twice is an error left to the general routine.
  absl::InlinedVector<absl::string_view, 8> slots(current_id);
  for (const Item& item : items) {
    if (item.index >= tags[item.tag].count) return false;
    absl::string_view& slot = slots[first_id[item.tag] + item.index];
    // A default view has a null pointer and a parsed name does not, so this detects a taken slot.
    // There are as many slots as items, so if none is taken twice none stays empty, which rules
    // out gaps too.
    if (slot.data() != nullptr) return false;
    slot = item.name;
  }
  tags_.reserve(num_tags);
  // Following the sorted order keeps tags_ fit for the binary search in FindTag.
  for (int i = 0; i < num_tags; ++i) {
    const Tag& tag = tags[order[i]];
    tags_.emplace_back(std::string(tag.tag),
                       TagData(first_id[order[i]], tag.count));
  }
  num_entries_ = current_id;
  names_.reserve(num_entries_);
  for (absl::string_view name : slots) names_.emplace_back(name);
  return true;
}

// The shared map is allocated once, on first use, and not deleted, so it remains usable while
// other static objects are destroyed.
const std::shared_ptr<TagMap>& TagMap::EmptyMap() {
  // One map without entries serves every empty list: maps are immutable.
  static const std::shared_ptr<TagMap>* const kEmpty =
      new std::shared_ptr<TagMap>(std::make_shared<TagMap>(Key()));
  return *kEmpty;
}

std::atomic<bool> TagMap::fast_path_{true};

// Returns the previous setting so that a test can restore it. The flag is shared by the whole
// process.
bool TagMap::SetFastPathForTesting(bool enabled) {
  return fast_path_.exchange(enabled);
}

template <typename Entries>
absl::StatusOr<std::shared_ptr<TagMap>> TagMap::CreateFromEntries(
    const Entries& tag_index_names) {
  if (tag_index_names.empty()) return EmptyMap();
  std::shared_ptr<TagMap> tag_map = std::make_shared<TagMap>(Key());
  // Relaxed order is enough because the flag does not announce any other data; it merely selects a
  // routine.
  if (fast_path_.load(std::memory_order_relaxed) &&
      tag_map->InitializeRegular(tag_index_names)) {
    return tag_map;
  }
  std::vector<absl::string_view> entries(tag_index_names.begin(),
                                         tag_index_names.end());
  // Starts from a new object, since a refused quick attempt leaves its map unspecified.
  tag_map = std::make_shared<TagMap>(Key());
  QUORVANTA_RETURN_IF_ERROR(tag_map->Initialize(entries));
  return tag_map;
}

// Chooses the routine by argument, not through the shared flag, and builds a map even for an empty
// list where CreateFromEntries would return the shared one.
absl::StatusOr<std::shared_ptr<TagMap>> TagMap::CreateForTesting(
    const std::vector<std::string>& tag_index_names, bool fast) {
  std::shared_ptr<TagMap> tag_map = std::make_shared<TagMap>(Key());
  if (fast && tag_map->InitializeRegular(tag_index_names)) return tag_map;
  std::vector<absl::string_view> entries(tag_index_names.begin(),
                                         tag_index_names.end());
  tag_map = std::make_shared<TagMap>(Key());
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
  std::shared_ptr<TagMap> tag_map = std::make_shared<TagMap>(Key());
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
  absl::btree_map<std::string, TagData> mapping;
  absl::btree_map<std::string, absl::btree_map<int, std::string>> tag_to_names;
  for (absl::string_view entry : entries) {
    std::string tag;
    int index;
    std::string name;
    QUORVANTA_RETURN_IF_ERROR(ParseTagIndexName(entry, &tag, &index, &name));
    // Creates the tag's record on first sight; the ordered map later yields the tags sorted.
    TagData& tag_data = mapping[tag];
    if (index == -1) index = tag_data.count;
    ++tag_data.count;
    absl::btree_map<int, std::string>& tag_names = tag_to_names[tag];
    // emplace does not overwrite, so on a clash the iterator still points at the earlier name for
    // the message.
    auto [it, inserted] = tag_names.emplace(index, name);
    if (!inserted) {
      return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
             << "tag \"" << tag << "\" index " << index
             << " already had a name \"" << it->second
             << "\" but is being reassigned a name \"" << name << "\"";
    }
  }

  int current_id = 0;
  for (auto& [tag, tag_data] : mapping) {
    const absl::btree_map<int, std::string>& tag_names = tag_to_names[tag];
    const int length = tag_names.empty() ? 0 : tag_names.rbegin()->first + 1;
    // Duplicates were refused above, so the count is the number of distinct indices. "A:0:x" and
    // "A:2:y" give count 2 but length 3, and the message lists index 1 as missing.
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
    tag_data.id = current_id;
    current_id += tag_data.count;
  }

  num_entries_ = current_id;
  tags_.assign(mapping.begin(), mapping.end());
  names_.reserve(num_entries_);
  // Both maps have the same tags in the same order, so each name lands at the position equal to
  // its id.
  for (auto& [tag, tag_names] : tag_to_names) {
    for (auto& [index, name] : tag_names) names_.push_back(std::move(name));
  }
  return absl::OkStatus();
}

absl::Status TagMap::Initialize(const TagAndNameInfo& info) {
  // Without tags the names all go under the empty tag in their given order. If there are no names
  // either, no tag is recorded at all.
  if (info.tags.empty()) {
    if (!info.names.empty()) {
      tags_.emplace_back("", TagData(0, static_cast<int>(info.names.size())));
      names_ = info.names;
    }
    num_entries_ = static_cast<int>(info.names.size());
    return absl::OkStatus();
  }
  if (info.tags.size() != info.names.size()) {
    return absl::FailedPreconditionError(
        "Expected info.tags.size() == info.names.size()");
  }
  // Sorts by tag while pointing at the names in info, which stay in place during this call.
  absl::btree_map<std::string, const std::string*> tag_to_name;
  for (size_t i = 0; i < info.tags.size(); ++i) {
    auto item = tag_to_name.emplace(info.tags[i], &info.names[i]);
    RET_CHECK(item.second) << "Tag was used twice.";
  }
  int current_id = 0;
  tags_.reserve(tag_to_name.size());
  // One name per tag, so the id is the tag's rank: tags B, A with names x, y store y at 0 and x at
  // 1.
  for (const auto& [tag, name] : tag_to_name) {
    tags_.emplace_back(tag, TagData(current_id++, 1));
    names_.push_back(*name);
  }
  num_entries_ = current_id;
  return absl::OkStatus();
}

const TagMap::TagEntry* TagMap::FindTag(absl::string_view tag) const {
  auto it = std::lower_bound(tags_.begin(), tags_.end(), tag,
                             [](const TagEntry& entry, absl::string_view key) {
                               return absl::string_view(entry.first) < key;
                             });
  // lower_bound yields the first tag not less than the key, which may be a different one.
  if (it == tags_.end() || it->first != tag) return nullptr;
  return &*it;
}

const absl::btree_map<std::string, TagMap::TagData>& TagMap::Mapping() const {
  // The tree form is built on the first request; call_once lets several threads ask at once.
  absl::call_once(mapping_once_, [this] {
    mapping_ = std::make_unique<absl::btree_map<std::string, TagData>>(
        tags_.begin(), tags_.end());
  });
  return *mapping_;
}

bool TagMap::HasTag(absl::string_view tag) const {
  return FindTag(tag) != nullptr;
}

int TagMap::NumEntries(absl::string_view tag) const {
  const TagEntry* entry = FindTag(tag);
  return entry == nullptr ? 0 : entry->second.count;
}

CollectionItemId TagMap::BeginId(absl::string_view tag) const {
  return GetId(tag, 0);
}

CollectionItemId TagMap::EndId(absl::string_view tag) const {
  const TagEntry* entry = FindTag(tag);
  // BeginId gives the same invalid id for an unknown tag, so a loop from begin to end does
  // nothing.
  if (entry == nullptr) return CollectionItemId::GetInvalid();
  return entry->second.id + entry->second.count;
}

CollectionItemId TagMap::GetId(absl::string_view tag, int index) const {
  const TagEntry* entry = FindTag(tag);
  if (entry == nullptr || index < 0 || index >= entry->second.count) {
    return CollectionItemId::GetInvalid();
  }
  return entry->second.id + index;
}

std::pair<std::string, int> TagMap::TagAndIndexFromId(
    CollectionItemId id) const {
  for (const auto& [tag, tag_data] : tags_) {
    // The runs don't overlap, so at most one matches. With A at 0 and B at 1 and 2, id 2 gives B
    // and index 1.
    if (id >= tag_data.id && id < tag_data.id + tag_data.count) {
      return {tag, (id - tag_data.id).value()};
    }
  }
  // Index -1 marks the miss; the empty tag alone could also mean an untagged entry.
  return {"", -1};
}

std::set<std::string> TagMap::GetTags() const {
  std::set<std::string> tags;
  // Tags arrive sorted, so the end is the right insertion hint.
  for (const auto& [tag, tag_data] : tags_) tags.insert(tags.end(), tag);
  return tags;
}

// Lists entries in id order in their shortest form. Parsing them again gives the same map: bare
// names are renumbered in order, and a tag without an index means 0.
std::vector<std::string> TagMap::CanonicalEntries() const {
  std::vector<std::string> entries;
  entries.reserve(num_entries_);
  for (const auto& [tag, tag_data] : tags_) {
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

// Shows tags and counts without names, such as {"A", 1}, {"B", 2}.
std::string TagMap::ShortDebugString() const {
  if (num_entries_ == 0) return "empty";
  std::vector<std::string> parts;
  for (const auto& [tag, tag_data] : tags_) {
    if (tag_data.count != 0) {
      parts.push_back(absl::StrCat("{\"", tag, "\", ", tag_data.count, "}"));
    } else {
      parts.push_back(absl::StrCat("\"", tag, "\""));
    }
  }
  return absl::StrJoin(parts, ", ");
}

// Names are not compared, so maps that differ only in them count as the same.
bool TagMap::SameAs(const TagMap& other) const {
  // Equal tags with equal counts give equal ids, which the list holds too.
  return this == &other ||
         (num_entries_ == other.num_entries_ && tags_ == other.tags_);
}

}  // namespace tool
}  // namespace quorvanta
