/*
 * Runs the resolution of `option_value` entries on whole graphs written as text and compares the
 * resulting graph or the error. One table holds most of the cases, each with a parent node, a
 * graph and the expected outcome; the remaining tests cover unregistered types and the two small
 * path helpers. The fixture registers the test descriptors first, because field names are resolved
 * through the registry.
 */
#include "quorvanta/framework/tool/options_util.h"

#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/testdata/options_test_util.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::quorvanta::test::LimitOptions;
using ::testing::HasSubstr;

// Uses EXPECT_TRUE because an ASSERT macro can only be used in a function returning void. A text
// that does not parse is reported, and the test goes on with whatever was read. An empty text
// gives an empty message.
template <typename T>
T Parse(const std::string& text) {
  T result;
  EXPECT_TRUE(ParseTextProto(text, &result)) << text;
  return result;
}

class OptionsUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { test::RegisterTestDescriptors(); }
};

// One row of the table. `expected` is parsed and compared only when `code` is kOk, so failing
// cases leave it empty. `message` needs to be just a part of the error text, and an empty one
// matches any.
struct DefineCase {
  const char* name;
  std::string parent;  // CalculatorGraphConfig.Node text
  std::string config;  // CalculatorGraphConfig text
  std::string expected;
  absl::StatusCode code;
  std::string message;
};

// Ends with a space, like the node text below, so that the pieces can be joined into one graph
// text.
constexpr char kLimit3Graph[] =
    "graph_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
    "{ limit: 3 } } ";
constexpr char kLimit5Parent[] =
    "options { [quorvanta.test.LimitOptions.ext] { limit: 5 } }";
// The entry mixes a bare node path with a graph path that starts with "options"; both are
// normalised to the same prefix. The ratio is there to show that fields the entry does not name
// survive.
constexpr char kNodeWantsValue[] =
    "node { calculator: 'C' option_value: 'value:options/limit' "
    "       options { [quorvanta.test.LimitOptions.ext] { ratio: 0.5 } } } ";

TEST_F(OptionsUtilTest, DefineGraphOptionsCopiesValuesIntoNodes) {
  // Serves as a format string with a single %d. The filled-in text has to stay shorter than the
  // buffer in `with`, since snprintf() would cut it off.
  const std::string resolved =
      "node { calculator: 'C' node_options { "
      "  [type.googleapis.com/quorvanta.test.LimitOptions] "
      "  { ratio: 0.5 value: %d } } } ";
  auto with = [&](int value) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer), resolved.c_str(), value);
    return std::string(buffer);
  };
  // Successful entries move the result from the `options` extension to `node_options`; a skipped
  // entry leaves `options` in place but is still removed. When a message is copied, its single
  // fields are replaced and its repeated ones joined, so numbers 1 and 2 become 1, 2. A repeated
  // field named directly is replaced instead: "n" gives way to "p", "q". In the case with two
  // entries the first one succeeds, and the second fails because an int32 value cannot go into a
  // string field, which is protobuf type 9.
  const DefineCase kCases[] = {
      {"the parent node's value overrides the graph's own", kLimit5Parent,
       std::string(kLimit3Graph) + kNodeWantsValue,
       std::string(kLimit3Graph) + with(5), absl::StatusCode::kOk, ""},
      {"without parent options the graph's value is used", "",
       std::string(kLimit3Graph) + kNodeWantsValue,
       std::string(kLimit3Graph) + with(3), absl::StatusCode::kOk, ""},
      {"graph options by extension", "",
       "options { [quorvanta.test.LimitOptions.graph_ext] { limit: 4 } } " +
           std::string(kNodeWantsValue),
       "options { [quorvanta.test.LimitOptions.graph_ext] { limit: 4 } } " +
           with(4),
       absl::StatusCode::kOk, ""},
      {"without either the entry is skipped", "", kNodeWantsValue,
       "node { calculator: 'C' options { [quorvanta.test.LimitOptions.ext] "
       "{ ratio: 0.5 } } }",
       absl::StatusCode::kOk, ""},
      {"nodes without entries stay as they are", kLimit5Parent,
       std::string(kLimit3Graph) + "node { calculator: 'A' }",
       std::string(kLimit3Graph) + "node { calculator: 'A' }",
       absl::StatusCode::kOk, ""},
      {"named extensions on both sides",
       "options { [quorvanta.test.OtherOptions.ext] { limit: 8 } "
       "          [quorvanta.test.LimitOptions.ext] { limit: 6 } }",
       "node { option_value: "
       "'OPTIONS/Ext::quorvanta.test.LimitOptions/value:"
       "Ext::quorvanta.test.OtherOptions/limit' "
       "  node_options { [type.googleapis.com/quorvanta.test.OtherOptions] "
       "                 { limit: 1 } } "
       "  node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "                 { limit: 2 } } }",
       "node { "
       "  node_options { [type.googleapis.com/quorvanta.test.OtherOptions] "
       "                 { limit: 1 } } "
       "  node_options { [type.googleapis.com/quorvanta.test.LimitOptions] "
       "                 { limit: 2 value: 8 } } }",
       absl::StatusCode::kOk, ""},
      {"message values merge field by field",
       "options { [quorvanta.test.LimitOptions.ext] "
       "          { inner { numbers: 2 label: 'parent' } } }",
       "node { option_value: 'inner:inner' "
       "  options { [quorvanta.test.LimitOptions.ext] "
       "            { inner { value: 1 numbers: 1 label: 'node' } } } }",
       "node { node_options { "
       "[type.googleapis.com/quorvanta.test.LimitOptions] "
       "  { inner { value: 1 numbers: 1 numbers: 2 label: 'parent' } } } }",
       absl::StatusCode::kOk, ""},
      {"a repeated field is replaced as a whole",
       "options { [quorvanta.test.LimitOptions.ext] { list: 'p' list: 'q' } }",
       "node { option_value: 'list:list' "
       "  options { [quorvanta.test.LimitOptions.ext] { list: 'n' } } }",
       "node { node_options { "
       "[type.googleapis.com/quorvanta.test.LimitOptions] "
       "  { list: 'p' list: 'q' } } }",
       absl::StatusCode::kOk, ""},
      {"entries apply in order on the resolved options", kLimit5Parent,
       "node { option_value: 'value:limit' option_value: 'name:limit' "
       "  options { [quorvanta.test.LimitOptions.ext] { } } }",
       "", absl::StatusCode::kInvalidArgument, "Cannot write type: 9"},
      {"a node without options fails", kLimit5Parent,
       "node { calculator: 'C' option_value: 'value:limit' }", "",
       absl::StatusCode::kNotFound, "Option extension not found: *"},
      {"an entry without a separator fails", kLimit5Parent,
       "node { option_value: 'value' "
       "  options { [quorvanta.test.LimitOptions.ext] { } } }",
       "", absl::StatusCode::kInvalidArgument, "value"},
      {"a node path naming no field fails", kLimit5Parent,
       "node { option_value: 'nothing:limit' "
       "  options { [quorvanta.test.LimitOptions.ext] { } } }",
       "", absl::StatusCode::kInvalidArgument, ""},
      {"a graph value that is missing fails", kLimit5Parent,
       "node { option_value: 'value:inners/2/value' "
       "  options { [quorvanta.test.LimitOptions.ext] { } } }",
       "", absl::StatusCode::kOutOfRange, "Missing feild value: inners"},
      {"graph and parent options of different types fail",
       "options { [quorvanta.test.OtherOptions.ext] { limit: 1 } }",
       std::string(kLimit3Graph) + kNodeWantsValue, "",
       absl::StatusCode::kInvalidArgument,
       "Cannot merge field data with message types: "},
  };
  for (const DefineCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parent = Parse<CalculatorGraphConfig::Node>(c.parent);
    auto config = Parse<CalculatorGraphConfig>(c.config);
    EXPECT_THAT(DefineGraphOptions(parent, &config),
                StatusIs(c.code, HasSubstr(c.message)));
    if (c.code == absl::StatusCode::kOk) {
      // The comparison covers the whole graph, so it also shows that `option_value` is gone and
      // the graph's own options are unchanged.
      const auto expected = Parse<CalculatorGraphConfig>(c.expected);
      EXPECT_TRUE(MessageDifferencer::Equals(config, expected))
          << config.DebugString();
    }
  }
}

TEST_F(OptionsUtilTest, UnregisteredOptionsTypesAreNotFound) {
  // The graph side uses a registered type, so its path resolves and the error comes from the node
  // side. The type name in the message tells the two apart.
  auto config = Parse<CalculatorGraphConfig>(
      std::string(kLimit3Graph) +
      "node { option_value: 'value:limit' node_options { "
      "  [type.googleapis.com/quorvanta.DefaultInputStreamHandlerOptions] {} "
      "} }");
  EXPECT_THAT(
      DefineGraphOptions(CalculatorGraphConfig::Node(), &config),
      StatusIs(absl::StatusCode::kNotFound,
               HasSubstr("quorvanta.DefaultInputStreamHandlerOptions")));
  // The type is looked up before the path is parsed, so the path text plays no part here.
  EXPECT_THAT(GetPath("OPTIONS/x", "no.Such"),
              StatusIs(absl::StatusCode::kNotFound, HasSubstr("no.Such")));
}

TEST_F(OptionsUtilTest, GetPathDropsTheLeadingExtensionStep) {
  ASSERT_OK_AND_ASSIGN(
      options_field_util::FieldPath path,
      GetPath("OPTIONS/Ext::quorvanta.test.LimitOptions/inner/value",
              "quorvanta.test.LimitOptions"));
  // Three steps follow the prefix, but the extension only names the message itself, which leaves
  // inner and value.
  ASSERT_EQ(path.size(), 2);
  EXPECT_EQ(path[0].field_descriptor->name(), "inner");
  EXPECT_EQ(path[1].field_descriptor->name(), "value");
}

TEST_F(OptionsUtilTest, MessageTypeIsTheTypeUrlWithoutPrefix) {
  EXPECT_EQ(MessageType(options_field_util::AsFieldData(LimitOptions())),
            "quorvanta.test.LimitOptions");
  // A value that holds no message reads as an empty type URL, so the result is an empty name and
  // not an error.
  EXPECT_EQ(MessageType(FieldData()), "");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
