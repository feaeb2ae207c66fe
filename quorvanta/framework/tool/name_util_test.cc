/*
 * Checks the naming and tag-text functions on small configurations written as text protos. The
 * single-node and whole-list naming functions are held to one expected list, so they cannot drift
 * apart on it unnoticed. Malformed texts are tested as process deaths, matched by the text of the
 * failing check.
 */
#include "quorvanta/framework/tool/name_util.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/port/parse_text_proto.h"

namespace quorvanta {
namespace tool {
namespace {

CalculatorGraphConfig Config(const std::string& text) {
  CalculatorGraphConfig config;
  // Streams the text, so that a typo in a test's configuration is shown when parsing fails.
  CHECK(ParseTextProto(text, &config)) << text;
  return config;
}

// A base may come from either field: the calculator Other and the node named Other share one and
// become Other_1 and Other_2. The node solo has a name, so it does not count among the
// PassThroughCalculator nodes, which are numbered 1 and 2.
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

TEST(GetUnusedNodeNameTest, SkipsTakenNamesButNotCalculators) {
  const CalculatorGraphConfig config = Config(R"pb(
    node { name: "a" calculator: "b" }
    node { name: "a_02" calculator: "C" }
  )pb");
  EXPECT_EQ(GetUnusedNodeName(config, "a"), "a_03");
  EXPECT_EQ(GetUnusedNodeName(config, "b"), "b");
  // The whole text is the base, even when it already ends in a number: a_02 gets _02 appended
  // rather than becoming a_03.
  EXPECT_EQ(GetUnusedNodeName(config, "a_02"), "a_02_02");
}

// s comes from a tagged entry and s_02 from a bare one, hence s_03. Output and graph-level side
// packets leave their names free.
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
  EXPECT_EQ(GetUnusedSidePacketName(config, "s"), "s_03");
  EXPECT_EQ(GetUnusedSidePacketName(config, "t"), "t");
  EXPECT_EQ(GetUnusedSidePacketName(config, "graph_level"), "graph_level");
}

TEST(TagTextTest, ComposesAndParsesTagIndexNameTexts) {
  EXPECT_EQ(CatTag("TAG", 0), "TAG");
  EXPECT_EQ(CatTag("TAG", 2), "TAG:2");
  EXPECT_EQ(CatTag("", 3), "");
  EXPECT_EQ(CatStream({"TAG", 2}, "x"), "TAG:2:x");
  EXPECT_EQ(CatStream({"TAG", 0}, "x"), "TAG:x");
  EXPECT_EQ(CatStream({"", -1}, "x"), "x");
  EXPECT_EQ(ParseNameFromStream("VIDEO:2:name_b"), "name_b");
  EXPECT_EQ(ParseNameFromStream("name"), "name");
  EXPECT_EQ(ParseTagIndex("VIDEO:2"), std::make_pair(std::string("VIDEO"), 2));
  // An empty tag text has index 0, while a stream text without a tag, below, has index -1.
  EXPECT_EQ(ParseTagIndex(""), std::make_pair(std::string(""), 0));
  EXPECT_EQ(ParseTagIndexFromStream("VIDEO:name"),
            std::make_pair(std::string("VIDEO"), 0));
  EXPECT_EQ(ParseTagIndexFromStream("name"),
            std::make_pair(std::string(""), -1));
}

TEST(NameUtilDeathTest, MalformedTextsEndTheProcess) {
  // The patterns are the source text of the checked calls, so renaming a local variable or
  // dropping the `tool::` prefix in name_util.cc can break these tests.
  EXPECT_DEATH(ParseNameFromStream("Bad"),
               "tool::ParseTagIndexName\\(stream, &tag, &index, &name\\)");
  EXPECT_DEATH(ParseTagIndexFromStream("a:b:c:d"),
               "tool::ParseTagIndexName\\(stream, &tag, &index, &name\\)");
  EXPECT_DEATH(ParseTagIndex("A:1:b"),
               "tool::ParseTagIndex\\(tag_index, &tag, &index\\)");
  const CalculatorGraphConfig config =
      Config(R"pb(node { calculator: "C" input_side_packet: "Bad" })pb");
  EXPECT_DEATH(GetUnusedSidePacketName(config, "s"),
               "ParseTagIndexName\\(tag_and_name, &tag, &index, &name\\)");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
