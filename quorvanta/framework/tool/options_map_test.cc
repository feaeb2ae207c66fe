/*
 * Checks how typed options are read from a graph node through OptionsMap, MutableOptionsMap and
 * GetOptionsFromNode. The cases parse a node from text, initialize a map with it and compare the
 * typed values that come back. They fix the precedence between the two option fields, the fallback
 * when an entry cannot be parsed, and the caching that lets callers and threads hold on to one
 * value.
 */
#include "quorvanta/framework/tool/options_map.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/testdata/options_test.pb.h"

namespace quorvanta {
namespace tool {
namespace {

using ::quorvanta::test::LimitOptions;
using ::quorvanta::test::OtherOptions;

// A parse failure is reported with the text but does not stop the test, because a fatal assertion
// cannot be used in a function that returns a value.
CalculatorGraphConfig::Node ParseNode(const std::string& text) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(ParseTextProto(text, &node)) << text;
  return node;
}

TEST(OptionsMapTest, ReadsTheExtensionOrElseTheLastAny) {
  struct Case {
    const char* name;
    std::string node;
    int limit;
    bool has;
  };
  // In the third row the options field is present but carries another type's extension. That alone
  // hides node_options, so the limit is 0 and not the 2 held by the Any.
  const Case kCases[] = {
      {"extension",
       "options { [quorvanta.test.LimitOptions.ext] { limit: 1 } }", 1, true},
      {"extension wins over an Any",
       "options { [quorvanta.test.LimitOptions.ext] { limit: 1 } } "
       "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "{ limit: 2 } }",
       1, true},
      {"options without the extension give a default",
       "options { [quorvanta.test.OtherOptions.ext] { limit: 7 } } "
       "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "{ limit: 2 } }",
       0, false},
      {"the last Any wins",
       "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "{ limit: 2 value: 1 } } "
       "node_options { [type.googleapis.com/quorvanta.test.OtherOptions] "
       "{ limit: 8 } } "
       "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "{ limit: 3 } }",
       3, true},
      {"nothing", "", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CalculatorGraphConfig::Node node = ParseNode(c.node);
    OptionsMap map;
    map.Initialize(node);
    EXPECT_EQ(map.Get<LimitOptions>().limit(), c.limit);
    EXPECT_EQ(map.Has<LimitOptions>(), c.has);
    EXPECT_EQ(GetOptionsFromNode<LimitOptions>(node).limit(), c.limit);
  }
  // The last Any replaces earlier ones as a whole.
  const auto node = ParseNode(kCases[3].node);
  // This depends on row 3 staying in place: its first LimitOptions entry sets value and its last
  // sets only limit. Merging the two would leave value set.
  EXPECT_FALSE(GetOptionsFromNode<LimitOptions>(node).has_value());
}

TEST(OptionsMapTest, CorruptAnyIsSkipped) {
  CalculatorGraphConfig::Node node = ParseNode(
      "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
      "{ limit: 2 } }");
  google::protobuf::Any* bad = node.add_node_options();
  bad->set_type_url(node.node_options(0).type_url());
  // Both bytes have the varint continuation bit set, so the first tag never ends and parsing
  // fails. The result must then come from the earlier entry, whose limit is 2.
  bad->set_value("\xff\xff");
  EXPECT_EQ(GetOptionsFromNode<LimitOptions>(node).limit(), 2);
}

TEST(OptionsMapTest, ValuesAreCachedAndMaySet) {
  const auto node =
      ParseNode("options { [quorvanta.test.LimitOptions.ext] { limit: 1 } }");
  MutableOptionsMap map;
  map.Initialize(node);
  const LimitOptions& first = map.Get<LimitOptions>();
  // Equal addresses, not just equal contents, show that the second read returns the cached object.
  EXPECT_EQ(&map.Get<LimitOptions>(), &first);
  LimitOptions changed;
  changed.set_limit(4);
  map.Set(changed);
  // Set() writes into the cached object, so the reference taken before the call sees 4.
  EXPECT_EQ(first.limit(), 4);
  map.GetMutable<LimitOptions>()->set_value(5);
  EXPECT_EQ(map.Get<LimitOptions>().value(), 5);

  // The copy takes the node's address but not the cached values, so it gives the node's limit of 1
  // and not the 4 set above.
  OptionsMap copy = map;
  EXPECT_EQ(copy.Get<LimitOptions>().limit(), 1) << "a copy reads anew";
  EXPECT_EQ(copy.node_config(), &node);
  EXPECT_EQ(OptionsMap().Get<OtherOptions>().limit(), 0);
}

TEST(OptionsMapTest, ConcurrentReadersShareOneValue) {
  const auto node = ParseNode(
      "node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
      "{ limit: 6 } }");
  OptionsMap map;
  map.Initialize(node);
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the writes need no lock. The elements are read after the joins.
  std::vector<const LimitOptions*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&map, &seen, i] {
      for (int j = 0; j < 100; ++j) seen[i] = &map.Get<LimitOptions>();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const LimitOptions* options : seen) {
    EXPECT_EQ(options, seen[0]);
    EXPECT_EQ(options->limit(), 6);
  }
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
