#ifndef QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_H_
#define QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_H_

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/tool/validate_name.h"

namespace quorvanta {
namespace tool {

// Turns a list of "TAG:index:name" entries into dense item ids. Ids are
// assigned tag by tag in tag order (byte order, so the empty tag comes first):
// the items of the first tag get ids 0 .. count-1 in index order, the next tag
// continues from there. The items of one tag are therefore contiguous.
//
// Immutable once created and shared, through std::shared_ptr, by every
// collection built over it; safe to read from any number of threads.
class TagMap {
 public:
  // The items of one tag: the id of its first item and how many it has.
  struct TagData {
    TagData() = default;
    TagData(CollectionItemId id, int count) : id(id), count(count) {}
    bool operator==(const TagData& other) const {
      return id == other.id && count == other.count;
    }
    bool operator!=(const TagData& other) const { return !(*this == other); }

    CollectionItemId id;
    int count = 0;
  };

  // A map of the "TAG:index:name" entries. A bare name takes the next index
  // of the empty tag. Fails (InvalidArgument, FailedPrecondition or a
  // return-check error) on an entry that does not parse, on a tag and index
  // given twice, and when the indices of a tag are not 0 .. count-1.
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(
      const google::protobuf::RepeatedPtrField<std::string>& tag_index_names);
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(
      const std::vector<std::string>& tag_index_names);
  // A map of the flat form: untagged names, or one item per tag. Fails when
  // tags and names differ in number or a tag is given twice.
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(
      const TagAndNameInfo& info);

  // Construction is for TagMap itself, which makes every map in one
  // allocation with its reference count.
  class Key {
   private:
    explicit Key() = default;
    friend class TagMap;
  };
  explicit TagMap(Key) {}

  TagMap(const TagMap&) = delete;
  TagMap& operator=(const TagMap&) = delete;

  int NumEntries() const { return num_entries_; }
  CollectionItemId BeginId() const { return CollectionItemId(0); }
  CollectionItemId EndId() const { return CollectionItemId(num_entries_); }

  bool HasTag(absl::string_view tag) const;
  // 0 for an unknown tag.
  int NumEntries(absl::string_view tag) const;
  // GetId(tag, 0).
  CollectionItemId BeginId(absl::string_view tag) const;
  // One past the tag's last id; invalid for an unknown tag.
  CollectionItemId EndId(absl::string_view tag) const;
  // The id of item `index` of `tag`; invalid unless the tag exists and
  // 0 <= index < its count.
  CollectionItemId GetId(absl::string_view tag, int index) const;
  // The tag and index of `id`; the empty tag and -1 when no item has it.
  std::pair<std::string, int> TagAndIndexFromId(CollectionItemId id) const;

  // The name of every item, in id order.
  const std::vector<std::string>& Names() const { return names_; }
  // The tags and their items, ordered by tag. The map is built on the first
  // call; the accessors above read the map's own list of tags instead.
  const absl::btree_map<std::string, TagData>& Mapping() const;
  std::set<std::string> GetTags() const;
  // The number of distinct tags (the empty tag included).
  int NumTags() const { return static_cast<int>(tags_.size()); }
  // True when some tag other than the empty one is used.
  bool UsesTags() const {
    return tags_.size() > 1 || (tags_.size() == 1 && !tags_[0].first.empty());
  }

  // One entry per item in id order: "name" for the empty tag, "TAG:name" for a
  // tag with one item and "TAG:i:name" for a tag with several.
  std::vector<std::string> CanonicalEntries() const;
  // The canonical entries joined by "\n"; "empty" for a map without entries.
  std::string DebugString() const;
  // The tags and their counts, e.g. {"", 2}, {"VIDEO", 1}; "empty" for a map
  // without entries.
  std::string ShortDebugString() const;

  // True when `other` is this map or has the same tags with the same counts
  // (and so the same ids); names are not compared.
  bool SameAs(const TagMap& other) const;

  // Turns the direct construction of well-formed lists with few tags on or
  // off (on by default; off, every list takes the general routine); returns
  // the previous setting. For tests, before maps are built.
  static bool SetFastPathForTesting(bool enabled);
  // A map of `entries` built by the direct construction (falling back to the
  // general routine when it does not apply) when `fast` is set, else by the
  // general routine alone: for tests comparing the two.
  static absl::StatusOr<std::shared_ptr<TagMap>> CreateForTesting(
      const std::vector<std::string>& entries, bool fast);

 private:
  static const std::shared_ptr<TagMap>& EmptyMap();
  template <typename Entries>
  static absl::StatusOr<std::shared_ptr<TagMap>> CreateFromEntries(
      const Entries& tag_index_names);
  absl::Status Initialize(const std::vector<absl::string_view>& entries);
  template <typename Entries>
  bool InitializeRegular(const Entries& entries);
  absl::Status Initialize(const TagAndNameInfo& info);

  using TagEntry = std::pair<std::string, TagData>;
  // The entry of `tag`, or null.
  const TagEntry* FindTag(absl::string_view tag) const;

  int num_entries_ = 0;
  // Every tag with its items, in tag order; most maps have one tag, held in
  // place.
  absl::InlinedVector<TagEntry, 1> tags_;
  std::vector<std::string> names_;
  // The same tags as a map, made by Mapping() on its first call.
  mutable absl::once_flag mapping_once_;
  mutable std::unique_ptr<absl::btree_map<std::string, TagData>> mapping_;

  static std::atomic<bool> fast_path_;
};

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_TAG_MAP_H_
