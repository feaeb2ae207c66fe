/*
 * Checks how TagMap assigns ids, answers lookups, reports errors and compares maps, along with the
 * helper functions that build maps. Many of the tests feed a table of entry lists to a creation
 * function and compare the resulting map, or the failing status, with hand-written values. The
 * shared MakeMap wrapper turns a failed build into a test failure and a null pointer. One
 * environment variable, read during static initialization, switches the whole program to the
 * general construction routine, so the same expectations can be run against it. A randomized test
 * compares the two routines directly on generated lists.
 */
#include "quorvanta/framework/tool/tag_map.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program builds maps
// with the general routine only.
const bool kGeneralPathsOnly = [] {
  // Only the presence of the variable counts, so setting it to an empty string also selects the
  // general routine. The lambda runs during static initialization, ahead of the test bodies,
  // because the switch must be set before maps are built.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  TagMap::SetFastPathForTesting(false);
  return true;
}();

// Reports a failure without ending the test and then returns null, so callers check the pointer
// with ASSERT_NE or ASSERT_TRUE before using it.
std::shared_ptr<TagMap> MakeMap(const std::vector<std::string>& entries) {
  auto tag_map = TagMap::Create(entries);
  EXPECT_OK(tag_map);
  return tag_map.ok() ? *tag_map : nullptr;
}

// In the "mixed" case the tags sort as "", A, B, C with counts 1, 1, 2 and 3, so they start at ids
// 0, 1, 2 and 4. C:c0 carries no index and takes index 0 of C although C:2:c2 comes before it in
// the list.
TEST(TagMapTest, AssignsIdsTagByTagInTagOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    std::vector<std::string> names;      // in id order
    std::vector<std::string> canonical;  // in id order
    std::string short_debug;
  };
  const Case kCases[] = {
      {"untagged",
       {"a", "b", "c"},
       {"a", "b", "c"},
       {"a", "b", "c"},
       "{\"\", 3}"},
      {"tag order, not entry order",
       {"VIDEO:v", "AUDIO:a"},
       {"a", "v"},
       {"AUDIO:a", "VIDEO:v"},
       "{\"AUDIO\", 1}, {\"VIDEO\", 1}"},
      {"index order within a tag",
       {"A:1:y", "A:0:x"},
       {"x", "y"},
       {"A:0:x", "A:1:y"},
       "{\"A\", 2}"},
      {"empty tag first",
       {"VIDEO:v", "a", "b"},
       {"a", "b", "v"},
       {"a", "b", "VIDEO:v"},
       "{\"\", 2}, {\"VIDEO\", 1}"},
      {"mixed",
       {"B:1:b1", "B:0:b0", "A:a", "z", "C:2:c2", "C:c0", "C:1:c1"},
       {"z", "a", "b0", "b1", "c0", "c1", "c2"},
       {"z", "A:a", "B:0:b0", "B:1:b1", "C:0:c0", "C:1:c1", "C:2:c2"},
       "{\"\", 1}, {\"A\", 1}, {\"B\", 2}, {\"C\", 3}"},
      {"none", {}, {}, {}, "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<TagMap> tag_map = MakeMap(c.entries);
    ASSERT_NE(tag_map, nullptr);
    EXPECT_EQ(tag_map->NumEntries(), static_cast<int>(c.entries.size()));
    EXPECT_THAT(tag_map->Names(), ElementsAreArray(c.names));
    EXPECT_THAT(tag_map->CanonicalEntries(), ElementsAreArray(c.canonical));
    EXPECT_EQ(tag_map->ShortDebugString(), c.short_debug);
    EXPECT_EQ(tag_map->DebugString(),
              c.canonical.empty() ? "empty" : absl::StrJoin(c.canonical, "\n"));
    // Canonical entries build the same map again.
    std::shared_ptr<TagMap> again = MakeMap(tag_map->CanonicalEntries());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->SameAs(*tag_map));
    // Names need their own comparison because SameAs ignores them.
    EXPECT_EQ(again->Names(), tag_map->Names());
    // Every id maps back to its tag and index.
    for (CollectionItemId id = tag_map->BeginId(); id < tag_map->EndId();
         ++id) {
      // The round trip covers both lookup directions: a wrong start or count for a tag would make
      // GetId return a different id than the one the loop started from.
      auto [tag, index] = tag_map->TagAndIndexFromId(id);
      EXPECT_EQ(tag_map->GetId(tag, index), id);
    }
  }
}

// {"a"} and {"VIDEO:v"} both have exactly one tag, so the number of tags cannot tell them apart;
// UsesTags must also look at whether that single tag is empty.
TEST(TagMapTest, CountsTagsAndTellsWhetherTagsAreUsed) {
  struct Case {
    std::vector<std::string> entries;
    int num_tags;
    bool uses_tags;
  };
  const Case kCases[] = {
      {{}, 0, false},
      {{"a"}, 1, false},
      {{"a", "b"}, 1, false},
      {{"VIDEO:v"}, 1, true},
      {{"a", "VIDEO:v"}, 2, true},
      {{"A:0:x", "A:1:y", "B:z"}, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrJoin(c.entries, " "));
    std::shared_ptr<TagMap> tag_map = MakeMap(c.entries);
    ASSERT_NE(tag_map, nullptr);
    EXPECT_EQ(tag_map->NumTags(), c.num_tags);
    EXPECT_EQ(tag_map->UsesTags(), c.uses_tags);
    // Mapping is built separately from the list that NumTags counts, so the two sizes are checked
    // against each other.
    EXPECT_EQ(static_cast<int>(tag_map->Mapping().size()), c.num_tags);
  }
}

// The map of tags is built on the first call from whichever thread makes it;
// every caller sees the same one.
TEST(TagMapTest, MappingFromManyThreadsIsOneMap) {
  std::shared_ptr<TagMap> tag_map = MakeMap({"a", "VIDEO:v", "A:0:x"});
  ASSERT_NE(tag_map, nullptr);
  constexpr int kThreads = 4;
  // The vector gets its full size before the threads start, and each thread writes only its own
  // slot, so the writes need no lock.
  std::vector<const void*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&tag_map, &seen, i] { seen[i] = &tag_map->Mapping(); });
  }
  // Joining first makes the writes of the threads visible here; reading the slots earlier would be
  // a data race.
  for (std::thread& thread : threads) thread.join();
  for (const void* mapping : seen) EXPECT_EQ(mapping, seen[0]);
  EXPECT_THAT(tag_map->Mapping(),
              ElementsAre(Pair("", TagMap::TagData(0, 1)),
                          Pair("A", TagMap::TagData(1, 1)),
                          Pair("VIDEO", TagMap::TagData(2, 1))));
}

TEST(TagMapTest, LookupsByTagAndIndex) {
  std::shared_ptr<TagMap> tag_map =
      MakeMap({"a", "b", "VIDEO:v", "A:0:x", "A:1:y"});
  ASSERT_NE(tag_map, nullptr);
  // Ids: "" 0-1, A 2-3, VIDEO 4.
  EXPECT_THAT(tag_map->Mapping(),
              ElementsAre(Pair("", TagMap::TagData(0, 2)),
                          Pair("A", TagMap::TagData(2, 2)),
                          Pair("VIDEO", TagMap::TagData(4, 1))));
  EXPECT_THAT(tag_map->GetTags(), ElementsAre("", "A", "VIDEO"));
  struct Case {
    std::string tag;
    int index;
    int id;
  };
  // Index 2 of the empty tag must give -1 and not run on into id 2, which belongs to A. Tag "a" is
  // unknown although an item has that name, since lookups go by tag.
  const Case kCases[] = {
      {"", 0, 0},   {"", 1, 1},    {"", 2, -1},     {"A", 0, 2},  {"A", 1, 3},
      {"A", 5, -1}, {"A", -1, -1}, {"VIDEO", 0, 4}, {"B", 0, -1}, {"a", 0, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag + ":" + std::to_string(c.index));
    EXPECT_EQ(tag_map->GetId(c.tag, c.index), CollectionItemId(c.id));
  }
  EXPECT_TRUE(tag_map->HasTag("A"));
  EXPECT_FALSE(tag_map->HasTag("B"));
  EXPECT_EQ(tag_map->NumEntries("A"), 2);
  EXPECT_EQ(tag_map->NumEntries("B"), 0);
  EXPECT_EQ(tag_map->BeginId("A"), CollectionItemId(2));
  EXPECT_EQ(tag_map->EndId("A"), CollectionItemId(4));
  // An unknown tag gives an invalid id at both ends, where a known tag gives a half-open range
  // such as 2 to 4 for A.
  EXPECT_FALSE(tag_map->BeginId("B").IsValid());
  EXPECT_FALSE(tag_map->EndId("B").IsValid());
  EXPECT_EQ(tag_map->TagAndIndexFromId(3), std::make_pair(std::string("A"), 1));
  // Ids run from 0 to 4, so 5 is the first one past the end, and -1 covers the other side of the
  // range.
  EXPECT_EQ(tag_map->TagAndIndexFromId(5), std::make_pair(std::string(""), -1));
  EXPECT_EQ(tag_map->TagAndIndexFromId(-1),
            std::make_pair(std::string(""), -1));
}

// A:x and A:y clash because TAG:name without an index stands for index 0 each time; only untagged
// names advance to the next index. For a gap, the message lists the indices of the faulty tag up
// to the largest one given, and the well-formed tag B does not appear in it.
TEST(TagMapTest, RejectsBadEntryLists) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    absl::StatusCode code;
    std::string message;
  };
  const Case kCases[] = {
      {"reassigned index",
       {"A:0:x", "A:0:y"},
       absl::StatusCode::kFailedPrecondition,
       "; tag \"A\" index 0 already had a name \"x\" but is being reassigned "
       "a name \"y\""},
      {"index without a tag", {":0:x"}, absl::StatusCode::kInvalidArgument, ""},
      {"TAG:name twice",
       {"A:x", "A:y"},
       absl::StatusCode::kFailedPrecondition,
       "; tag \"A\" index 0 already had a name \"x\" but is being reassigned "
       "a name \"y\""},
      {"gap at index 0",
       {"A:1:y"},
       absl::StatusCode::kFailedPrecondition,
       "; Not all indexes were assigned names.  Tag \"A\" has the following:\n"
       "index 0 name <missing>\n"
       "index 1 name \"y\"\n"},
      {"gap in the middle",
       {"B:b", "A:0:x", "A:2:z"},
       absl::StatusCode::kFailedPrecondition,
       "; Not all indexes were assigned names.  Tag \"A\" has the following:\n"
       "index 0 name \"x\"\n"
       "index 1 name <missing>\n"
       "index 2 name \"z\"\n"},
      {"unparsable entry",
       {"a", "Bad"},
       absl::StatusCode::kInvalidArgument,
       "TAG:index:name is invalid, \"Bad\" does not match "
       "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
       "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\")."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto tag_map = TagMap::Create(c.entries);
    // An empty message in the table means that only the status code is checked.
    if (c.message.empty()) {
      EXPECT_THAT(tag_map, StatusIs(c.code));
    } else {
      EXPECT_THAT(tag_map, StatusIs(c.code, c.message));
    }
  }
}

// Each of the 2000 tags gives only index 10000. Filling in the missing indices of every tag would
// take 2000 * 10001, or about 20 million, slots, while the error needs just one tag. The report is
// expected for T0, the first tag in byte order, with indices 0 to 9999 missing.
TEST(TagMapTest, LargeIndexWithAGapFailsWithoutExhaustingMemory) {
  std::vector<std::string> entries;
  for (int tag = 0; tag < 2000; ++tag) {
    entries.push_back("T" + std::to_string(tag) + ":10000:x");
  }
  auto tag_map = TagMap::Create(entries);
  EXPECT_THAT(tag_map,
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       AllOf(StartsWith("; Not all indexes were assigned "
                                        "names.  Tag \"T0\""),
                             EndsWith("index 9999 name <missing>\n"
                                      "index 10000 name \"x\"\n"))));
}

// Exercises the repeated-field overload with the indices given in reverse, so the result also
// shows that they are put in order.
TEST(TagMapTest, CreatesFromRepeatedFields) {
  google::protobuf::RepeatedPtrField<std::string> entries;
  *entries.Add() = "OUT:1:b";
  *entries.Add() = "OUT:0:a";
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> tag_map,
                       TagMap::Create(entries));
  EXPECT_THAT(tag_map->CanonicalEntries(), ElementsAre("OUT:0:a", "OUT:1:b"));
}

// Untagged names keep the order they were given in, so b stays before a, while tagged names follow
// the order of their tags, so AUDIO comes before VIDEO.
TEST(TagMapTest, CreatesFromTagAndNameInfo) {
  struct Case {
    const char* label;
    TagAndNameInfo info;
    absl::StatusCode code;
    std::vector<std::string> canonical;
  };
  const Case kCases[] = {
      {"names", {{}, {"b", "a"}}, absl::StatusCode::kOk, {"b", "a"}},
      {"tags",
       {{"VIDEO", "AUDIO"}, {"v", "a"}},
       absl::StatusCode::kOk,
       {"AUDIO:a", "VIDEO:v"}},
      {"empty", {{}, {}}, absl::StatusCode::kOk, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> tag_map,
                         TagMap::Create(c.info));
    EXPECT_THAT(tag_map->CanonicalEntries(), ElementsAreArray(c.canonical));
    EXPECT_EQ(tag_map->NumEntries(), static_cast<int>(c.canonical.size()));
  }
  EXPECT_THAT(TagMap::Create(TagAndNameInfo{{"A"}, {"a", "b"}}),
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       "Expected info.tags.size() == info.names.size()"));
  // A tag given twice is an internal error in this form, whereas the entry form reports
  // FailedPrecondition. Only the two ends of the message are matched; the text between them is
  // left open.
  EXPECT_THAT(TagMap::Create(TagAndNameInfo{{"A", "A"}, {"a", "b"}}),
              StatusIs(absl::StatusCode::kInternal,
                       AllOf(StartsWith("; RET_CHECK failure ("),
                             EndsWith(") item.secondTag was used twice."))));
}

// In b the untagged names p and r stand on either side of the VIDEO entry, yet it has the same
// counts as a. The map c differs from a in a count, and d differs only in a tag name.
TEST(TagMapTest, SameAsComparesTagsAndCountsOnly) {
  std::shared_ptr<TagMap> a = MakeMap({"x", "y", "VIDEO:v"});
  std::shared_ptr<TagMap> b = MakeMap({"p", "VIDEO:q", "r"});
  std::shared_ptr<TagMap> c = MakeMap({"x", "VIDEO:v"});
  std::shared_ptr<TagMap> d = MakeMap({"x", "y", "AUDIO:v"});
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->ShortDebugString(), "{\"\", 2}, {\"VIDEO\", 1}");
  EXPECT_TRUE(a->SameAs(*a));
  EXPECT_TRUE(a->SameAs(*b));
  EXPECT_FALSE(a->SameAs(*c));
  EXPECT_FALSE(a->SameAs(*d));
}

TEST(TagMapHelperTest, CreateTagMap) {
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> three, CreateTagMap(3));
  EXPECT_THAT(three->CanonicalEntries(),
              ElementsAre("name0", "name1", "name2"));
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> none, CreateTagMap(0));
  EXPECT_EQ(none->NumEntries(), 0);
  EXPECT_EQ(none->ShortDebugString(), "empty");
  EXPECT_THAT(none->Mapping(), IsEmpty());
  EXPECT_THAT(CreateTagMap(-1), StatusIs(absl::StatusCode::kInternal,
                                         EndsWith(") (0)<=(num_entries)")));

  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> tagged,
                       CreateTagMapFromTags({"B", "A"}));
  // The number in a name is the position in the argument list, not the id: B is at position 0 and
  // gets name0, yet its item has id 1 because A sorts first.
  EXPECT_THAT(tagged->CanonicalEntries(), ElementsAre("A:name1", "B:name0"));
  // The entries become B:name0 and B:name1, which both stand for index 0 of B.
  EXPECT_THAT(
      CreateTagMapFromTags({"B", "B"}),
      StatusIs(absl::StatusCode::kFailedPrecondition, HasSubstr("reassigned")));

  ASSERT_OK_AND_ASSIGN(std::shared_ptr<TagMap> from_entries,
                       CreateTagMap({"A:1:y", "A:0:x"}));
  EXPECT_THAT(from_entries->Names(), ElementsAre("x", "y"));
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta

namespace quorvanta {
namespace tool {
namespace {

// The direct construction and the general routine agree on random lists,
// well-formed or not: same ids, names and canonical entries, or the same
// error.
TEST(TagMapTest, DirectConstructionMatchesGeneralRoutine) {
  // The fixed seed makes every run of the same build draw the same lists, so a failing round can
  // be repeated.
  std::mt19937 random(20270102);
  // Three of the fifteen picks are the empty tag, which makes untagged names more frequent than
  // any single tag. The last two, "a" and "0", do not match the tag pattern and lead to parse
  // errors.
  const std::vector<std::string> kTags = {"",      "",  "",  "A", "B",
                                          "VIDEO", "C", "D", "E", "F2",
                                          "G_",    "H", "I", "a", "0"};
  // The first four names are valid. The empty name, "Bad" and "a:b" break the name pattern.
  const std::vector<std::string> kNames = {"x", "y",   "in", "z_1",
                                           "",  "Bad", "a:b"};
  // "01" and the empty string are malformed indices. The large ones parse but must leave a gap,
  // because a list has at most 12 entries.
  const std::vector<std::string> kIndices = {
      "0", "1", "2", "3", "01", "", "10000", "10001", "99999"};
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0,
                                                      from.size() - 1)(random)];
  };
  int fast_built = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> entries;
    // Zero is a possible size, so the empty list is compared as well.
    const int size = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < size; ++i) {
      const std::string tag = pick(kTags);
      // An empty tag gives a bare name for 0 to 5 and an entry like ":2:x", which must be
      // rejected, for 6 to 9. Other tags give TAG:name for 0 to 3, a small index for 4 to 8, and
      // an index from kIndices for 9.
      const int form = std::uniform_int_distribution<int>(0, 9)(random);
      if (tag.empty() && form < 6) {
        entries.push_back(pick(kNames));
      } else if (form < 4) {
        entries.push_back(absl::StrCat(tag, ":", pick(kNames)));
      } else {
        const std::string index =
            form < 9 ? std::to_string(
                           std::uniform_int_distribution<int>(0, 3)(random))
                     : pick(kIndices);
        entries.push_back(absl::StrCat(tag, ":", index, ":", pick(kNames)));
      }
    }
    SCOPED_TRACE(absl::StrJoin(entries, " "));
    auto fast = TagMap::CreateForTesting(entries, /*fast=*/true);
    auto general = TagMap::CreateForTesting(entries, /*fast=*/false);
    // This has to be a fatal check: the code below dereferences both results after looking at only
    // one of them.
    ASSERT_EQ(fast.ok(), general.ok());
    if (!general.ok()) {
      EXPECT_EQ(fast.status(), general.status());
      continue;
    }
    // Counts the rounds in which both calls built a map, whichever way the first call got there.
    ++fast_built;
    EXPECT_TRUE((*fast)->SameAs(**general));
    EXPECT_EQ((*fast)->Mapping(), (*general)->Mapping());
    EXPECT_EQ((*fast)->Names(), (*general)->Names());
    EXPECT_EQ((*fast)->CanonicalEntries(), (*general)->CanonicalEntries());
    EXPECT_EQ((*fast)->UsesTags(), (*general)->UsesTags());
    EXPECT_EQ((*fast)->NumTags(), (*general)->NumTags());
  }
  // Both outcomes were exercised.
  EXPECT_GT(fast_built, 300);
  // With 3000 rounds, the two bounds require more than 300 successes and more than 300 failures,
  // so a change to the generator that makes nearly every list valid or invalid shows up here.
  EXPECT_LT(fast_built, 2700);
}

TEST(TagMapTest, EmptyListsShareOneMap) {
  auto a = TagMap::Create(std::vector<std::string>());
  auto b = TagMap::Create(google::protobuf::RepeatedPtrField<std::string>());
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Compares the pointers, not the contents: both overloads must return the very same object for
  // an empty list.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->NumEntries(), 0);
  EXPECT_EQ((*a)->DebugString(), "empty");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
