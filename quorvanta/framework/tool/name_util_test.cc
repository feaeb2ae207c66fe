/*
 * Pins the naming helpers to exact results: numbered canonical node names, the first free
 * `_02`-style name, and "TAG:index:name" texts in both directions. Small configurations written as
 * proto text go in, and the returned strings or statuses are compared literally, error texts
 * included. CanonicalNodeName() serves as the reference for the one-pass CanonicalNodeNames(), so
 * the random test needs no expected names of its own. The tests share only the `Config` shorthand
 * and can run in any order.
 */
#include "quorvanta/framework/tool/name_util.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

// A pointer to one instantiation of the parser, so that tests can call it like a function under a
// short name.
constexpr auto* Config = &ParseTextProtoOrDie<CalculatorGraphConfig>;

// The base may come from either field: the node with calculator "Other" and the node named "Other"
// share one base and become Other_1 and Other_2. The calculator "X" of the named node plays no
// part. "solo" and "Unique" stand alone and get no suffix.
TEST(CanonicalNodeNameTest, NumbersNodesThatShareABaseName) {
  const CalculatorGraphConfig config = Config(R"pb(
    node { calculator: "PassThroughCalculator" }
    node { name: "solo" calculator: "PassThroughCalculator" }
    node { calculator: "PassThroughCalculator" }
    node { calculator: "Other" }
    node { name: "Other" calculator: "X" }
    node { calculator: "Unique" }
  )pb");
  const std::vector<std::string> kExpected = {"PassThroughCalculator_1",
                                              "solo",
                                              "PassThroughCalculator_2",
                                              "Other_1",
                                              "Other_2",
                                              "Unique"};
  for (int i = 0; i < config.node_size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CanonicalNodeName(config, i), kExpected[i]);
  }
  EXPECT_EQ(CanonicalNodeNames(config), kExpected);
}

// The names of a whole graph, made run by run, are the names of its nodes
// made one by one, on random graphs with runs of shared base names.
TEST(CanonicalNodeNameTest, AllNamesMatchNamesOneByOne) {
  const std::vector<std::string> kCalculators = {"A", "B", "C"};
  // Three of the six entries are empty, so about half of the runs fall back to the calculator. "A"
  // is also a calculator, which mixes both sources under one base, and "B_1" looks like a
  // generated name.
  const std::vector<std::string> kNames = {"", "", "", "A", "n", "B_1"};
  std::mt19937 random(20270102);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0,
                                                      from.size() - 1)(random)];
  };
  for (int round = 0; round < 500; ++round) {
    CalculatorGraphConfig config;
    // This counts runs, not nodes: up to 10 runs of 1 to 3 equal nodes give 0 to 30 nodes. With 0
    // the empty configuration is covered too.
    const int size = std::uniform_int_distribution<int>(0, 10)(random);
    for (int i = 0; i < size; ++i) {
      const std::string calculator = pick(kCalculators);
      const std::string name = pick(kNames);
      const int repeats = std::uniform_int_distribution<int>(1, 3)(random);
      for (int r = 0; r < repeats; ++r) {
        CalculatorGraphConfig::Node* node = config.add_node();
        node->set_calculator(calculator);
        node->set_name(name);
      }
    }
    SCOPED_TRACE(config.ShortDebugString());
    const std::vector<std::string> names = CanonicalNodeNames(config);
    // Must stop the test on a mismatch, because the loop below indexes `names` by node number.
    ASSERT_EQ(static_cast<int>(names.size()), config.node_size());
    for (int i = 0; i < config.node_size(); ++i) {
      EXPECT_EQ(names[i], CanonicalNodeName(config, i)) << "node " << i;
    }
  }
}

TEST(GetUnusedNodeNameTest, SkipsTakenNamesButNotCalculators) {
  const CalculatorGraphConfig config = Config(R"pb(
    node { name: "a" calculator: "b" }
    node { name: "a_02" calculator: "C" }
  )pb");
  EXPECT_EQ(GetUnusedNodeName(config, "a"), "a_03");
  EXPECT_EQ(GetUnusedNodeName(config, "b"), "b");
  // The suffix goes after the whole base. A taken "a_02" is not counted up to "a_03" but becomes
  // "a_02_02".
  EXPECT_EQ(GetUnusedNodeName(config, "a_02"), "a_02_02");
}

TEST(GetUnusedSidePacketNameTest, LooksAtNodeInputSidePacketsOnly) {
  const CalculatorGraphConfig config = Config(R"pb(
    input_side_packet: "graph_level"
    node {
      calculator: "C"
      input_side_packet: "TAG:1:s"
      output_side_packet: "t"
    }
    node { calculator: "C" input_side_packet: "s_02" }
  )pb");
  // "TAG:1:s" takes only its name part "s", and the second node takes "s_02", so names from all
  // nodes count together. The output side packet "t" and the graph's own input stay free.
  EXPECT_EQ(GetUnusedSidePacketName(config, "s"), "s_03");
  EXPECT_EQ(GetUnusedSidePacketName(config, "t"), "t");
  EXPECT_EQ(GetUnusedSidePacketName(config, "graph_level"), "graph_level");
}

TEST(TagTextTest, ComposesAndParsesTagIndexNameTexts) {
  EXPECT_EQ(CatTag("TAG", 0), "TAG");
  EXPECT_EQ(CatTag("TAG", 2), "TAG:2");
  // Without a tag the index is dropped, even a positive one.
  EXPECT_EQ(CatTag("", 3), "");
  EXPECT_EQ(CatStream({"TAG", 2}, "x"), "TAG:2:x");
  EXPECT_EQ(CatStream({"TAG", 0}, "x"), "TAG:x");
  EXPECT_EQ(CatStream({"", -1}, "x"), "x");
  EXPECT_THAT(ParseNameFromStream("VIDEO:2:name_b"), IsOkAndHolds("name_b"));
  EXPECT_THAT(ParseNameFromStream("name"), IsOkAndHolds("name"));
  EXPECT_THAT(ParseTagIndex("VIDEO:2"),
              IsOkAndHolds(std::make_pair(std::string("VIDEO"), 2)));
  // An empty "TAG:index" text is valid and has index 0, whereas a bare stream name below yields
  // -1.
  EXPECT_THAT(ParseTagIndex(""),
              IsOkAndHolds(std::make_pair(std::string(""), 0)));
  EXPECT_THAT(ParseTagIndexFromStream("VIDEO:name"),
              IsOkAndHolds(std::make_pair(std::string("VIDEO"), 0)));
  EXPECT_THAT(ParseTagIndexFromStream("name"),
              IsOkAndHolds(std::make_pair(std::string(""), -1)));
}

// Malformed texts (they may come from a configuration) are statuses.
TEST(TagTextTest, MalformedTextsAreStatuses) {
  // Starts with the quote that closes the offending text, so an expectation only puts the prefix
  // and that text in front.
  const std::string kEntryError =
      "\" does not match "
      "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
      "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\").";
  EXPECT_THAT(ParseNameFromStream("Bad"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "TAG:index:name is invalid, \"Bad" + kEntryError));
  EXPECT_THAT(ParseTagIndexFromStream("a:b:c:d"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "TAG:index:name is invalid, \"a:b:c:d" + kEntryError));
  // This would be a valid "TAG:index:name" text; here the third part makes it invalid.
  EXPECT_THAT(ParseTagIndex("A:1:b"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "TAG:index is invalid, \"A:1:b\" does not match "
                       "\"([A-Z_][A-Z0-9_]*)?(:(0|[1-9][0-9]*))?\" "
                       "(examples: \"TAG\" \"VIDEO:2\")."));
}

TEST(GetUnusedSidePacketNameTest, MalformedEntriesCountAsTaken) {
  const CalculatorGraphConfig config = Config(R"pb(
    node {
      calculator: "C"
      input_side_packet: "Bad"
      input_side_packet: "A:x:s"
      input_side_packet: "s_02:"
    }
  )pb");
  EXPECT_EQ(GetUnusedSidePacketName(config, "Bad"), "Bad_02");
  // "s" from "A:x:s"; "s_02:" takes itself and the empty name.
  EXPECT_EQ(GetUnusedSidePacketName(config, "s"), "s_02");
  // The part after the last ":" of "s_02:" is empty, so the empty base is taken and the suffix is
  // added to nothing.
  EXPECT_EQ(GetUnusedSidePacketName(config, ""), "_02");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
