/*
 * Tests the id type and the collection built on it: lookup by id and by tag and index, both
 * storage kinds, copying, equality, and failed lookups. Most cases build a tag map through
 * MakeMap() and fill the slots by id, then read them back by another route. The death tests cover
 * the lookups and counts that end the process.
 */
#include "quorvanta/framework/collection.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace internal {
namespace {

using ::testing::ElementsAre;

// The entries must form a valid map: EXPECT_OK records a failure but does not return, so the
// result is dereferenced either way.
std::shared_ptr<tool::TagMap> MakeMap(const std::vector<std::string>& entries) {
  auto tag_map = tool::TagMap::Create(entries);
  EXPECT_OK(tag_map);
  return *tag_map;
}

TEST(CollectionItemIdTest, ArithmeticAndValidity) {
  CollectionItemId id;
  EXPECT_FALSE(id.IsValid());
  EXPECT_EQ(id, CollectionItemId::GetInvalid());
  EXPECT_EQ(id.value(), -1);
  id = 3;
  EXPECT_TRUE(id.IsValid());
  EXPECT_EQ(id + 2, CollectionItemId(5));
  EXPECT_EQ(2 + id, CollectionItemId(5));
  EXPECT_EQ(id - 1, CollectionItemId(2));
  EXPECT_EQ(id * 2, 2 * id);
  EXPECT_EQ((id * 2).value(), 6);
  EXPECT_EQ(CollectionItemId(7) - id, CollectionItemId(4));
  EXPECT_EQ(-id, CollectionItemId(-3));
  // Both operators change id itself, 3 to 4 and back to 3, which the comparisons and the printed
  // text below depend on.
  EXPECT_EQ((++id).value(), 4);
  EXPECT_EQ((--id).value(), 3);
  EXPECT_TRUE(id < 4 && id <= 3 && id >= 3 && id != 4);
  std::ostringstream out;
  out << id << "," << CollectionItemId();
  EXPECT_EQ(out.str(), "3,-1");
  // The repeated 2 hashes and compares equal to the first, so three initializers leave two
  // elements.
  absl::flat_hash_set<CollectionItemId> ids = {1, 2, 2};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(CollectionTest, AddressesItemsByIdAndByTagAndIndex) {
  Collection<std::string> collection(
      MakeMap({"VIDEO:1:v1", "a", "VIDEO:0:v0", "AUDIO:au", "b"}));
  // Ids: "" 0-1, AUDIO 2, VIDEO 3-4.
  for (CollectionItemId id = collection.BeginId(); id < collection.EndId();
       ++id) {
    // Names() is indexed by id, so every item ends up holding its own entry's name. The entries
    // are listed out of order on purpose: "VIDEO:1:v1" comes first but gets id 4.
    collection.Get(id) = collection.TagMap()->Names()[id.value()];
  }
  EXPECT_EQ(collection.Get("VIDEO", 1), "v1");
  EXPECT_EQ(collection.Tag("AUDIO"), "au");
  EXPECT_EQ(collection.Tag("VIDEO"), "v0");
  EXPECT_EQ(collection.Index(1), "b");
  EXPECT_EQ(collection.NumEntries(), 5);
  EXPECT_EQ(collection.NumEntries("VIDEO"), 2);
  EXPECT_EQ(collection.BeginId("VIDEO"), CollectionItemId(3));
  EXPECT_EQ(collection.EndId("VIDEO"), CollectionItemId(5));
  // VIDEO starts at id 3, so id 4 is its index 1.
  EXPECT_EQ(collection.TagAndIndexFromId(4),
            std::make_pair(std::string("VIDEO"), 1));
  EXPECT_TRUE(collection.HasTag("AUDIO"));
  EXPECT_FALSE(collection.HasTag("OTHER"));
  EXPECT_THAT(collection, ElementsAre("a", "b", "au", "v0", "v1"));
  const Collection<std::string>& const_collection = collection;
  EXPECT_EQ(const_collection.Get("VIDEO", 0), "v0");
  EXPECT_THAT(const_collection, ElementsAre("a", "b", "au", "v0", "v1"));
}

TEST(CollectionTest, UsesTags) {
  struct Case {
    std::vector<std::string> entries;
    bool uses_tags;
  };
  // The cases reach both branches of UsesTags(): {"A:a"} has a single mapping entry whose tag is
  // not empty, while {"a", "A:b"} has two entries and returns true on size alone.
  const Case kCases[] = {
      {{}, false},
      {{"a", "b"}, false},
      {{"A:a"}, true},
      {{"a", "A:b"}, true},
      {{"VIDEO:v", "AUDIO:a"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries.size());
    Collection<int> collection(MakeMap(c.entries));
    EXPECT_EQ(collection.UsesTags(), c.uses_tags);
  }
}

TEST(CollectionTest, PointerStorageDereferencesItsSlots) {
  int x = 1;
  int y = 2;
  Collection<int, CollectionStorage::kStorePointer> collection(
      MakeMap({"OUT:0:x", "OUT:1:y"}));
  // The slot array is value-initialized, so pointers start null. Each must be set before Get() or
  // iteration dereferences it.
  EXPECT_EQ(collection.GetPtr(0), nullptr);
  collection.GetPtr(0) = &x;
  collection.GetPtr(1) = &y;
  EXPECT_EQ(&collection.Get("OUT", 1), &y);
  // Writes through the slot into x; the slot still points at x.
  collection.Get(0) = 10;
  EXPECT_EQ(x, 10);
  EXPECT_THAT(collection, ElementsAre(10, 2));
  for (int& value : collection) value += 1;
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 3);
  const auto& const_collection = collection;
  EXPECT_THAT(const_collection, ElementsAre(11, 3));
  EXPECT_EQ(const_collection.GetPtr(1), &y);
  // Pointer collections compare the values pointed to.
  int x_copy = x;
  // Sharing the tag map makes the mappings equal, so the result depends on the items alone. x_copy
  // has a different address from x but the same value, 11, which is enough for equality.
  Collection<int, CollectionStorage::kStorePointer> other(collection.TagMap());
  other.GetPtr(0) = &x_copy;
  other.GetPtr(1) = &y;
  EXPECT_TRUE(other == collection);
  x_copy = 0;
  EXPECT_FALSE(other == collection);
}

TEST(CollectionTest, ConstructionFromACount) {
  // The count constructor builds an untagged map with generated names, and the ints are
  // value-initialized to 0.
  Collection<int> collection(3);
  EXPECT_EQ(collection.NumEntries(), 3);
  EXPECT_FALSE(collection.UsesTags());
  EXPECT_THAT(collection, ElementsAre(0, 0, 0));
  EXPECT_THAT(collection.TagMap()->Names(),
              ElementsAre("name0", "name1", "name2"));
  Collection<int> empty(0);
  // With no entries no array is allocated, so both iterators are null pointers and compare equal.
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(CollectionTest, CopiesAndEquality) {
  auto tag_map = MakeMap({"A:a", "B:b"});
  Collection<int> first(tag_map);
  first.Get(0) = 1;
  Collection<int> second(first);
  EXPECT_TRUE(first == second);
  // The copy shares the tag map but has its own array, so first keeps 0 at id 1.
  second.Get(1) = 5;
  EXPECT_TRUE(first != second);
  EXPECT_EQ(first.Get(1), 0);
  // Maps with the same mapping compare equal whatever their names.
  Collection<int> other_names(MakeMap({"A:x", "B:y"}));
  other_names.Get(0) = 1;
  EXPECT_TRUE(first == other_names);
  Collection<int> other_tags(MakeMap({"A:a", "C:b"}));
  // Both collections now hold 1 and 0, so only the differing tags B and C can make them unequal.
  other_tags.Get(0) = 1;
  EXPECT_FALSE(first == other_tags);
}

// A handler that hands out a scratch item and remembers the failed lookups.
class RecordingErrorHandler {
 public:
  // Not const, yet reachable from a const lookup because the collection holds its handler as
  // mutable.
  int& GetFallback(absl::string_view tag, int index) {
    failures_.push_back(std::string(tag) + ":" + std::to_string(index));
    return scratch_;
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  int scratch_ = 0;
  std::vector<std::string> failures_;
};

TEST(CollectionTest, FailedLookupsGoToTheErrorHandler) {
  Collection<int, CollectionStorage::kStoreValue, RecordingErrorHandler>
      collection(MakeMap({"A:a"}));
  // Tag A has only index 0, so this write lands in the handler's scratch item. The const lookup
  // below fails too and reads the same 7 back, while the real item stays 0.
  collection.Get("A", 1) = 7;
  const auto& const_collection = collection;
  EXPECT_EQ(const_collection.Tag("MISSING"), 7);
  EXPECT_EQ(collection.Get("A", 0), 0);
  EXPECT_THAT(collection.GetErrorHandler().failures(),
              ElementsAre("A:1", "MISSING:0"));
}

TEST(CollectionDeathTest, OutOfRangeAccessIsFatal) {
  Collection<int> collection(MakeMap({"A:0:x", "A:1:y"}));
  // Two entries give ids 0 and 1, so 2 equals EndId() and fails the upper bound. The invalid id,
  // -1, fails the lower bound, which is checked first.
  EXPECT_DEATH(collection.Get(2), "Check failed: id < EndId\\(\\)");
  EXPECT_DEATH(collection.Get(CollectionItemId::GetInvalid()),
               "Check failed: BeginId\\(\\) <= id");
  // Lookups by tag and index fail in the default error handler instead, before any slot is
  // touched, hence the different message.
  EXPECT_DEATH(collection.Get("A", 5), "Failed to get tag \"A\" index 5");
  EXPECT_DEATH(collection.Tag("B"), "Failed to get tag \"B\" index 0");
  EXPECT_DEATH(collection.Index(0), "Failed to get tag \"\" index 0");
  Collection<int, CollectionStorage::kStorePointer> pointers(1);
  EXPECT_DEATH(pointers.GetPtr(1), "Check failed: id < EndId\\(\\)");
}

TEST(CollectionDeathTest, NegativeCountIsFatal) {
  // The count constructor checks the status of the map it creates, so a negative count ends the
  // process before any array is allocated.
  EXPECT_DEATH(Collection<int> collection(-1), "\\(0\\)<=\\(num_entries\\)");
}

}  // namespace
}  // namespace internal
}  // namespace quorvanta
