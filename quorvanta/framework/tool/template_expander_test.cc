/*
 * Runs graph template expansion on small text protos and compares both the returned status and the
 * written config, because an expansion that reports an error may still produce output. Tables of
 * cases go through a shared runner or a loop that names the case in failure messages. Tests that
 * need the full list of recorded errors, or one expression or conversion alone, drive
 * TemplateExpanderImpl with their own error vector, since TemplateExpander returns just the first
 * error. Further tests press on the depth, step and byte limits, feed in random rules, and check
 * the path and number formatting helpers.
 */
#include "quorvanta/framework/tool/template_expander.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/options_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// T appears only in the return type, so it can't be deduced and callers must name it, as in
// Parse<TemplateDict>(...).
template <typename T>
T Parse(const std::string& text) {
  T result;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. After
  // a parse failure the caller therefore goes on with whatever is in `result`, and later
  // mismatches may just be consequences of this one.
  EXPECT_TRUE(ParseTextProto(text, &result)) << text;
  return result;
}

// A list argument of dictionaries with one "name" entry each.
std::string NameList(const std::vector<std::string>& names) {
  // The elements come without an enclosing message, so callers place them inside "value { ... }".
  // For {"a", "b"} the text holds two `element` entries, in the order of `names`.
  std::string text;
  for (const std::string& name : names) {
    // Names are pasted between single quotes without escaping, so a name holding a quote or a
    // backslash would break or change the text.
    text += "element { dict { arg { key: 'name' value { str: '" + name +
            "' } } } } ";
  }
  return text;
}

// One expansion: two inputs and the two results to check, with the messages given as text protos.
// An empty string parses to an empty message, which serves as "no arguments" or "no output".
struct ExpansionCase {
  const char* name;
  std::string templ;
  std::string args;
  // The complete output, compared also when `code` is an error. Empty covers both an output that
  // was not written and one that was written empty.
  std::string expected;
  absl::StatusCode code;
  // A part of the returned message, which is that of the first recorded error. An empty string
  // matches any message.
  std::string message;
};

// Checks are nonfatal, so one failing case doesn't hide those after it.
void RunCases(const std::vector<ExpansionCase>& cases) {
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto templ = Parse<CalculatorGraphTemplate>(c.templ);
    const auto args = Parse<TemplateDict>(c.args);
    const auto expected = Parse<CalculatorGraphConfig>(c.expected);
    // A new output and expander for each case, so that nothing from an earlier case can show up in
    // the comparison.
    CalculatorGraphConfig output;
    TemplateExpander expander;
    const absl::Status status = expander.ExpandTemplates(args, templ, &output);
    EXPECT_THAT(status, StatusIs(c.code, HasSubstr(c.message)));
    EXPECT_TRUE(MessageDifferencer::Equals(output, expected))
        << "output:\n"
        << output.DebugString() << "expected:\n"
        << expected.DebugString();
  }
}

constexpr absl::StatusCode kOk = absl::StatusCode::kOk;

// CalculatorGraphConfig is proto3: a scalar that is 0 or empty is not in the
// serialized config, so placeholders below are never 0.
// Field numbers used below: CalculatorGraphConfig node 1, num_threads 8,
// max_queue_size 11, package 19, type 20; Node name 1, calculator 2,
// input_stream 3, source_layer 9.
TEST(TemplateExpanderTest, ExpandsRulesIntoConfigs) {
  // Rules address these as 1[0] (name 'x') and 1[1] (name 'last'). The second node shows whether a
  // change to the first one disturbs its neighbour.
  const std::string two_nodes =
      "node { name: 'x' calculator: 'A' } node { name: 'last' "
      "calculator: 'B' } ";
  // Paths refer to the template's config, not to the growing output: in the iteration case 1[0]
  // becomes three nodes, yet 1[1]/2[0] still reaches 'last', which ends up fourth. Rules with the
  // same path nest in the order they are listed, so an 'if' after a 'for' is evaluated per element
  // and sees the loop variable: of a, b and c, only b is dropped. The comparison 10 > 9 is chosen
  // because as text '10' sorts before '9' and the result would be 0 instead of 1.
  RunCases({
      {"no rules", "config { " + two_nodes + " num_threads: 2 }", "",
       two_nodes + " num_threads: 2", kOk, ""},
      {"parameter into a field",
       "config { node { calculator: 'placeholder' } } "
       "rule { path: '1[0]/2[0]' field_type: TYPE_STRING param: 'calc' }",
       "arg { key: 'calc' value { str: 'Foo' } }", "node { calculator: 'Foo' }",
       kOk, ""},
      {"iteration replaces one node by copies; later rules keep indices",
       "config { " + two_nodes +
           "} "
           "rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'for' "
           "       arg { param: 'spec' } arg { param: 'specs' } } "
           "rule { path: '1[0]/1[0]' field_type: TYPE_STRING op: '.' "
           "       arg { param: 'spec' } arg { param: 'name' } } "
           "rule { path: '1[1]/2[0]' field_type: TYPE_STRING op: 'literal' "
           "       param: 'C' }",
       "arg { key: 'specs' value { " + NameList({"a", "b", "c"}) + "} }",
       "node { name: 'a' calculator: 'A' } node { name: 'b' calculator: 'A' } "
       "node { name: 'c' calculator: 'A' } node { name: 'last' calculator: "
       "'C' }",
       kOk, ""},
      {"false condition removes a node",
       "config { " + two_nodes +
           "} rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'if' "
           "arg { param: 'enabled' } }",
       "arg { key: 'enabled' value { num: 0 } }",
       "node { name: 'last' calculator: 'B' }", kOk, ""},
      {"true condition keeps it",
       "config { " + two_nodes +
           "} rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'if' "
           "arg { param: 'enabled' } }",
       "arg { key: 'enabled' value { str: 'yes' } }", two_nodes, kOk, ""},
      {"condition stacked on an iteration filters its elements",
       "config { node { name: 'n' input_stream: 's' } } "
       "rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'for' "
       "       arg { param: 'spec' } arg { param: 'specs' } } "
       "rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'if' "
       "       arg { op: '!=' arg { op: '.' arg { param: 'spec' } "
       "                                 arg { param: 'name' } } "
       "                      arg { op: 'literal' param: 'b' } } } "
       "rule { path: '1[0]/1[0]' field_type: TYPE_STRING op: '.' "
       "       arg { param: 'spec' } arg { param: 'name' } }",
       "arg { key: 'specs' value { " + NameList({"a", "b", "c"}) + "} }",
       "node { name: 'a' input_stream: 's' } "
       "node { name: 'c' input_stream: 's' }",
       kOk, ""},
      {"numeric plus and text concat",
       "config { num_threads: 1 package: 'p' } "
       "rule { path: '8[0]' field_type: TYPE_INT32 op: '+' "
       "       arg { op: 'literal' param: '1' } "
       "       arg { op: 'literal' param: '2' } } "
       "rule { path: '19[0]' field_type: TYPE_STRING op: 'concat' "
       "       arg { op: 'literal' param: '1' } "
       "       arg { op: 'literal' param: '2' } }",
       "", "num_threads: 3 package: '12'", kOk, ""},
      {"numeric and text comparisons",
       "config { num_threads: 5 max_queue_size: 5 } "
       "rule { path: '8[0]' field_type: TYPE_INT32 op: '>' "
       "       arg { op: 'literal' param: '10' } "
       "       arg { op: 'literal' param: '9' } } "
       "rule { path: '11[0]' field_type: TYPE_INT32 op: '<' "
       "       arg { op: 'literal' param: 'abc' } "
       "       arg { op: 'literal' param: 'abd' } }",
       "", "num_threads: 1 max_queue_size: 1", kOk, ""},
      {"declaration default for an unbound name",
       "config { num_threads: 5 } "
       "rule { op: 'param' arg { param: 'n' } "
       "       arg { op: 'literal' param: '7' } } "
       "rule { path: '8[0]' field_type: TYPE_INT32 param: 'n' }",
       "", "num_threads: 7", kOk, ""},
      {"argument wins over a declared default",
       "config { num_threads: 5 } "
       "rule { op: 'param' arg { param: 'n' } "
       "       arg { op: 'literal' param: '7' } } "
       "rule { path: '8[0]' field_type: TYPE_INT32 param: 'n' }",
       "arg { key: 'n' value { num: 3 } }", "num_threads: 3", kOk, ""},
      {"iteration restores an earlier binding",
       "config { node { name: 'n' } package: 'p' } "
       "rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'for' "
       "       arg { param: 'x' } arg { param: 'specs' } } "
       "rule { path: '1[0]/1[0]' field_type: TYPE_STRING op: '.' "
       "       arg { param: 'x' } arg { param: 'name' } } "
       "rule { path: '19[0]' field_type: TYPE_STRING param: 'x' }",
       "arg { key: 'x' value { str: 'outer' } } "
       "arg { key: 'specs' value { " +
           NameList({"a", "b"}) + "} }",
       "node { name: 'a' } node { name: 'b' } package: 'outer'", kOk, ""},
      {"unbound name is an error but the output is written",
       "config { package: 'p' type: 't' } "
       "rule { path: '19[0]' field_type: TYPE_STRING param: 'missing' } "
       "rule { path: '20[0]' field_type: TYPE_STRING op: 'literal' "
       "       param: 'T' }",
       "", "package: '0' type: 'T'", absl::StatusCode::kNotFound,
       "param: missing"},
      {"a number that is not an int32 removes the value",
       "config { num_threads: 1 max_queue_size: 1 } "
       "rule { path: '8[0]' field_type: TYPE_INT32 op: 'literal' "
       "       param: '2.5' } "
       "rule { path: '11[0]' field_type: TYPE_INT32 op: '/' "
       "       arg { op: 'literal' param: '6' } "
       "       arg { op: 'literal' param: '2' } }",
       "", "max_queue_size: 3", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"2.5\" for type: int."},
      {"the number 2.5 into an int32 field is a syntax error",
       "config { num_threads: 1 } "
       "rule { path: '8[0]' field_type: TYPE_INT32 op: '/' "
       "       arg { op: 'literal' param: '5' } "
       "       arg { op: 'literal' param: '2' } }",
       "", "", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"2.5\" for type: int."},
      {"odd dict is an error and leaves the field",
       "config { package: 'p' } "
       "rule { path: '19[0]' field_type: TYPE_STRING op: 'dict' "
       "       arg { op: 'literal' param: 'a' } "
       "       arg { op: 'literal' param: 'b' } "
       "       arg { op: 'literal' param: 'c' } }",
       "", "package: 'p'", absl::StatusCode::kInvalidArgument,
       "Dict requires an even number of arguments, got: 3"},
      {"unknown operator gives an empty list that leaves the field",
       "config { package: 'p' } "
       "rule { path: '19[0]' field_type: TYPE_STRING op: 'frobnicate' "
       "       arg { op: 'literal' param: 'a' } }",
       "", "package: 'p'", kOk, ""},
      {"field value inserted into an empty field",
       "config { num_threads: 1 } "
       "rule { path: '19[0]' field_type: TYPE_STRING field_value: '' "
       "       op: 'literal' param: 'pkg' }",
       "", "num_threads: 1 package: 'pkg'", kOk, ""},
      {"field value into a field that is set",
       "config { package: 'p' } "
       "rule { path: '19[0]' field_type: TYPE_STRING field_value: '' "
       "       op: 'literal' param: 'pkg' }",
       "", "", absl::StatusCode::kInvalidArgument,
       "Multiple values specified for non-repeated field: 19[0]"},
      {"a dictionary becomes a serialized TemplateDict",
       "config { package: 'p' } "
       "rule { path: '19[0]' field_type: TYPE_STRING op: 'dict' "
       "       arg { op: 'literal' param: 'k' } "
       "       arg { op: 'literal' param: 'v' } }",
       "",
       "package: '" +
           absl::CEscape(
               Parse<TemplateDict>("arg { key: 'k' value { str: 'v' } }")
                   .SerializeAsString()) +
           "'",
       kOk, ""},
      {"a path that does not split ends the expansion",
       "config { package: 'p' } "
       "rule { path: '19[x]' field_type: TYPE_STRING op: 'literal' "
       "       param: 'q' }",
       "", "", absl::StatusCode::kInvalidArgument, "19[x]"},
      {"a missing value ends the expansion",
       "config { node { name: 'n' } } "
       "rule { path: '1[3]/1[0]' field_type: TYPE_STRING op: 'literal' "
       "       param: 'q' }",
       "", "", absl::StatusCode::kInternal, "index >= 0 && index < v.size()"},
      {"a failing nested level drops only its own value",
       "config { node { name: 'n' } node { name: 'm' } } "
       "rule { path: '1[0]' field_type: TYPE_MESSAGE op: 'if' "
       "       arg { op: 'literal' param: '1' } } "
       "rule { path: '1[0]/9[0]' field_type: TYPE_INT32 op: 'literal' "
       "       param: '2' }",
       "", "node { name: 'm' }", absl::StatusCode::kInternal,
       "index + length >= 0 && index + length <= v.size()"},
  });
}

// A template whose rule builds the arguments of a nested template node: the
// dictionary is written into that node's TemplateSubgraphOptions (options 7,
// extension 172998261, dict 1), which is where a template subgraph reads its
// arguments from.
TEST(TemplateExpanderTest, DictionariesBecomeTemplateSubgraphArguments) {
  // The path goes through node 0, its options and the extension to the dict field. The empty `dict
  // {}` is there so that the path ends at an existing value to replace. With prefix 'PassThrough'
  // the rule yields one entry, calc = 'PassThroughCalculator'.
  const auto outer = Parse<CalculatorGraphTemplate>(R"pb(
    config {
      node {
        calculator: "InnerTemplate"
        options {
          [quorvanta.TemplateSubgraphOptions.ext] { dict {} }
        }
      }
    }
    rule {
      path: "1[0]/7[0]/172998261[0]/1[0]"
      field_type: TYPE_MESSAGE
      op: "dict"
      arg { op: "literal" param: "calc" }
      arg {
        op: "concat"
        arg { param: "prefix" }
        arg { op: "literal" param: "Calculator" }
      }
    }
  )pb");
  CalculatorGraphConfig expanded;
  // Fatal, since the checks below are pointless without an expanded config.
  ASSERT_OK(TemplateExpander().ExpandTemplates(
      Parse<TemplateDict>("arg { key: 'prefix' value { str: 'PassThrough' } }"),
      outer, &expanded));
  // Guards the node(0) access that follows.
  ASSERT_EQ(expanded.node_size(), 1);
  // Reading through the typed options shows that the bytes spliced in by field number parse as a
  // real extension.
  const TemplateSubgraphOptions options =
      GetOptionsFromNode<TemplateSubgraphOptions>(expanded.node(0));
  EXPECT_TRUE(MessageDifferencer::Equals(
      options.dict(),
      Parse<TemplateDict>(
          "arg { key: 'calc' value { str: 'PassThroughCalculator' } }")))
      << options.DebugString();

  // The second half of the round trip: the dictionary produced by the first expansion is used
  // unchanged as the arguments of this template, whose rule looks up the same key, "calc".
  const auto inner = Parse<CalculatorGraphTemplate>(R"pb(
    config { node { calculator: "x" } }
    rule { path: "1[0]/2[0]" field_type: TYPE_STRING param: "calc" }
  )pb");
  CalculatorGraphConfig config;
  ASSERT_OK(TemplateExpander().ExpandTemplates(options.dict(), inner, &config));
  EXPECT_EQ(config.node(0).calculator(), "PassThroughCalculator");
}

// Uses TemplateExpanderImpl because the public expander returns only the first error, and the
// closing "ExpandTemplates failed" entry comes second.
TEST(TemplateExpanderTest, TopLevelFailureAddsExpandTemplatesFailed) {
  auto templ = Parse<CalculatorGraphTemplate>(
      "config { package: 'p' } rule { path: '19[x]' field_type: TYPE_STRING "
      "op: 'literal' param: 'q' }");
  // The template doesn't set `type`, so finding 'old' afterwards proves that the output was
  // neither cleared nor overwritten.
  CalculatorGraphConfig output = Parse<CalculatorGraphConfig>("type: 'old'");
  // Declared before `impl`, which keeps a pointer to it, so that it is destroyed later.
  std::vector<absl::Status> errors;
  TemplateExpanderImpl impl(&errors);
  EXPECT_FALSE(impl.ExpandTemplates(TemplateDict(), templ, &output));
  // The order matters: the cause precedes the general failure, so a caller who sees only the first
  // error learns which path was bad.
  EXPECT_THAT(errors,
              ElementsAre(StatusIs(absl::StatusCode::kInvalidArgument, "19[x]"),
                          StatusIs(absl::StatusCode::kInternal,
                                   "ExpandTemplates failed")));
  EXPECT_EQ(output.type(), "old");
}

// Errors of one expansion must not leak into the next one made with the same expander.
TEST(TemplateExpanderTest, ExpanderIsReusable) {
  TemplateExpander expander;
  CalculatorGraphConfig output;
  auto bad = Parse<CalculatorGraphTemplate>(
      "config { package: 'p' } rule { path: '19[0]' field_type: TYPE_STRING "
      "param: 'missing' }");
  EXPECT_THAT(expander.ExpandTemplates(TemplateDict(), bad, &output),
              StatusIs(absl::StatusCode::kNotFound));
  // `output` is reused too. The failed run has left '0' in `package`, the substitute for the
  // unbound name, so 'p' at the end shows that the second run replaced it.
  auto good = Parse<CalculatorGraphTemplate>("config { package: 'p' }");
  EXPECT_OK(expander.ExpandTemplates(TemplateDict(), good, &output));
  EXPECT_EQ(output.package(), "p");
}

// One expression to evaluate on its own, without a rule or a config around it.
struct EvalCase {
  std::string expression;
  std::string expected;  // TemplateArgument text
  // One substring for each recorded error, in the order of recording. Empty means that evaluation
  // must record nothing.
  std::vector<std::string> errors;
};

TEST(TemplateExpanderTest, EvaluatesOperators) {
  // 'd' holds the key 'k' twice, so a lookup must give the first value, 4, while 'size' counts
  // both entries. 'l' mixes a number and a string. 'bad' is text that doesn't convert to a
  // boolean, so a recorded "nope" reveals that an operand was converted.
  const std::string kEnv =
      "arg { key: 'd' value { dict { arg { key: 'k' value { num: 4 } } "
      "                               arg { key: 'k' value { num: 5 } } } } } "
      "arg { key: 'l' value { element { num: 1 } element { str: 'x' } } } "
      "arg { key: 'bad' value { str: 'nope' } }";
  // Literals are text even when they look like numbers, so these cases also cover the choice
  // between the two readings: '+' on "a" and "1" joins them to 'a1', while "1.5" plus a size of 2
  // gives 3.5. The trailing space lets calls be chained with +.
  auto lit = [](const std::string& text) {
    return "arg { op: 'literal' param: '" + text + "' } ";
  };
  // The 'bad' operand makes short circuits visible: after "false", '&&' gives 0 with no error, but
  // after "t" it has to convert 'bad', records "nope" and still gives 0. An operand that isn't a
  // number counts as 0 and is recorded, so "x" - 1 is -1. An operator with too few operands is
  // recorded and yields a substitute value.
  const EvalCase kCases[] = {
      {"op: 'paren' " + lit("a"), "str: 'a'", {}},
      {"op: '+' " + lit("a") + lit("1"), "str: 'a1'", {}},
      {"op: '+' " + lit("1.5") + "arg { op: 'size' arg { param: 'l' } }",
       "num: 3.5",
       {}},
      {"op: '-' " + lit("1") + lit("3"), "num: -2", {}},
      {"op: '*' " + lit("1.5") + lit("4"), "num: 6", {}},
      {"op: '/' " + lit("1") + lit("0"), "num: inf", {}},
      {"op: '-' " + lit("x") + lit("1"), "num: -1", {"x"}},
      {"op: '==' " + lit("2") + lit("2.0"), "num: 1", {}},
      {"op: '!=' " + lit("a") + lit("a"), "num: 0", {}},
      {"op: '>=' " + lit("b") + lit("a"), "num: 1", {}},
      {"op: '<=' " + lit("10") + lit("9"), "num: 0", {}},
      {"op: 'min' " + lit("3") + lit("-1"), "num: -1", {}},
      {"op: 'max' " + lit("3") + lit("-1"), "num: 3", {}},
      {"op: 'concat' " + lit("2.5") + "arg { op: '*' " + lit("1234567") +
           lit("1") + "}",
       "str: '2.51.23457e+06'",
       {}},
      {"op: 'lowercase' " + lit("MiXed1"), "str: 'mixed1'", {}},
      {"op: 'uppercase' " + lit("MiXed1"), "str: 'MIXED1'", {}},
      {"op: '&&' " + lit("false") + "arg { param: 'bad' }", "num: 0", {}},
      {"op: '&&' " + lit("t") + "arg { param: 'bad' }", "num: 0", {"nope"}},
      {"op: '||' " + lit("Y") + "arg { param: 'bad' }", "num: 1", {}},
      {"op: '||' " + lit("0") + lit("1"), "num: 1", {}},
      {"op: '!' " + lit("no"), "num: 1", {}},
      {"op: '!' arg { param: 'l' }", "num: 1", {}},
      {"op: 'list' " + lit("a") + lit("b"),
       "element { str: 'a' } element { str: 'b' }",
       {}},
      {"op: 'size' arg { param: 'd' }", "num: 2", {}},
      {"op: 'size' " + lit("abc"), "num: 0", {}},
      {"op: '.' arg { param: 'd' } arg { param: 'k' }", "num: 4", {}},
      {"op: '.' arg { param: 'd' } arg { param: 'q' }",
       "num: 0",
       {"param field: q"}},
      {"op: '.' arg { param: 'l' } arg { param: 'k' }",
       "num: 0",
       {"param field: k"}},
      {"param: 'unbound'", "num: 0", {"param: unbound"}},
      {"op: 'dict' " + lit("k") + "arg { op: 'list' }",
       "dict { arg { key: 'k' value { } } }",
       {}},
      {"op: 'dict' " + lit("k"), "", {"got: 1"}},
      {"op: 'no such operator' " + lit("a"), "", {}},
      {"", "", {}},
      {"op: '+' " + lit("1"), "str: '1'", {"Operator \"+\" requires 2"}},
      {"op: 'paren'", "", {"Operator \"paren\" requires 1"}},
      {"op: '.' arg { param: 'd' }", "num: 0", {"Operator \".\" requires 2"}},
  };
  for (const EvalCase& c : kCases) {
    SCOPED_TRACE(c.expression);
    // Fresh for each case, because the number of errors is compared exactly.
    std::vector<absl::Status> errors;
    TemplateExpanderImpl impl(&errors);
    CalculatorGraphConfig unused;
    // Expanding an empty template is how the environment gets filled: it binds the entries of kEnv
    // and adds no errors. It must come before EvalExpression, or each `param` lookup would find
    // nothing.
    impl.ExpandTemplates(Parse<TemplateDict>(kEnv), CalculatorGraphTemplate(),
                         &unused);
    const TemplateArgument value =
        impl.EvalExpression(Parse<TemplateExpression>(c.expression));
    const auto expected = Parse<TemplateArgument>(c.expected);
    EXPECT_TRUE(MessageDifferencer::Equals(value, expected))
        << value.DebugString();
    std::vector<std::string> messages;
    for (const absl::Status& error : errors) {
      // message() is a view into the status, so it is copied into a string of its own.
      messages.push_back(std::string(error.message()));
    }
    // Fatal, because the loop below indexes c.errors by the position in `messages`. It leaves the
    // whole test, so the cases after a mismatch don't run.
    ASSERT_EQ(messages.size(), c.errors.size())
        << ::testing::PrintToString(messages);
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_THAT(messages[i], HasSubstr(c.errors[i]));
    }
  }
}

// NaN is neither less than, greater than nor equal to a number, so a three-way result has no
// natural value for it. The one expected here is 0, the same as for equal values, without an
// error.
TEST(TemplateExpanderTest, NanComparesAsEqual) {
  std::vector<absl::Status> errors;
  TemplateExpanderImpl impl(&errors);
  TemplateArgument nan = impl.AsArgument(std::nan(""));
  // The literal must be 1.0: AsArgument has overloads for double and bool, and an int converts
  // equally well to either, so passing 1 would not compile.
  EXPECT_EQ(impl.CompareArgs(nan, impl.AsArgument(1.0)), 0);
  EXPECT_TRUE(errors.empty());
}

TEST(TemplateExpanderTest, BindingsFollowFirstLookupLastBinding) {
  // Two entries with the same key: lookups see the first; a declaration
  // leaves both alone because the name is bound.
  auto templ = Parse<CalculatorGraphTemplate>(
      "config { package: 'p' } "
      "rule { op: 'param' arg { param: 'x' } "
      "       arg { op: 'literal' param: 'default' } } "
      "rule { path: '19[0]' field_type: TYPE_STRING param: 'x' }");
  // The possible outcomes have distinct texts: 'second' would mean that the last entry wins,
  // 'default' that the declaration replaced a bound name, and 'p' that the rule did nothing.
  auto args = Parse<TemplateDict>(
      "arg { key: 'x' value { str: 'first' } } "
      "arg { key: 'x' value { str: 'second' } }");
  CalculatorGraphConfig output;
  EXPECT_OK(TemplateExpander().ExpandTemplates(args, templ, &output));
  EXPECT_EQ(output.package(), "first");
}

// The outcome depends on the operator: a malformed 'for' or 'if' yields no values, so its node
// disappears, while a malformed 'param' passes the node through unchanged.
TEST(TemplateExpanderTest, MalformedControlRulesAreRecorded) {
  struct Case {
    // The inside of one `rule { }`, applied to a config whose only content is a node named 'n'.
    std::string rule;
    std::string expected;
    std::string message;
  };
  const Case kCases[] = {
      {"path: '1[0]' field_type: TYPE_MESSAGE op: 'for' arg { param: 'x' }", "",
       "Iteration rule must specify"},
      {"path: '1[0]' field_type: TYPE_MESSAGE op: 'if'", "",
       "Conditional rule must specify"},
      {"path: '1[0]' field_type: TYPE_MESSAGE op: 'param'",
       "node { name: 'n' }",
       "Param declaration must specify a parameter name and may specify a "
       "single default value."},
      {"path: '1[0]' field_type: TYPE_MESSAGE op: 'param' arg { param: 'a' } "
       "arg { param: 'b' } arg { param: 'c' }",
       "node { name: 'n' }",
       "Param declaration must specify a parameter name and may specify a "
       "single default value."},
      {"path: '1[0]' field_type: TYPE_INVALID op: 'literal' param: 'x'", "",
       "IsValidFieldType"},
      {"path: '1[0]' field_type: TYPE_MESSAGE op: 'literal' param: 'x'", "",
       "SerializeValue cannot serialize a Message."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    auto templ = Parse<CalculatorGraphTemplate>(
        "config { node { name: 'n' } } rule { " + c.rule + " }");
    CalculatorGraphConfig output;
    // Accepts any error code, so the message is what tells the cases apart.
    EXPECT_THAT(
        TemplateExpander().ExpandTemplates(TemplateDict(), templ, &output),
        StatusIs(::testing::Ne(absl::StatusCode::kOk), HasSubstr(c.message)));
    EXPECT_TRUE(MessageDifferencer::Equals(
        output, Parse<CalculatorGraphConfig>(c.expected)))
        << output.DebugString();
  }
}

TEST(TemplateExpanderTest, DeepNestingIsAnErrorNotACrash) {
  // Expressions nested far deeper than any parsed text can be.
  TemplateExpression expression;
  // Points at the innermost expression, which is still empty. Each pass makes it a 'paren' and
  // steps into its new argument, so the tree gets 5000 operators against a kMaxDepth of 200. The
  // nodes are owned by `expression`.
  TemplateExpression* inner = &expression;
  for (int i = 0; i < 5000; ++i) {
    inner->set_op("paren");
    inner = inner->add_arg();
  }
  // After the loop `inner` is the argument of the last 'paren', and it becomes the literal at the
  // bottom.
  inner->set_op("literal");
  inner->set_param("x");
  std::vector<absl::Status> errors;
  TemplateExpanderImpl impl(&errors);
  impl.EvalExpression(expression);
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors.front(), StatusIs(absl::StatusCode::kInvalidArgument,
                                       HasSubstr("nested more than")));

  // Thousands of conditions stacked on one field.
  CalculatorGraphTemplate templ =
      Parse<CalculatorGraphTemplate>("config { node { name: 'n' } }");
  // Rules sharing a path nest inside one another, so they count towards the same depth limit as
  // expressions. The condition is true on purpose: a false one would drop the node at the first
  // level and nothing would get deep.
  for (int i = 0; i < 5000; ++i) {
    *templ.add_rule() = Parse<TemplateExpression>(
        "path: '1[0]' field_type: TYPE_MESSAGE op: 'if' "
        "arg { op: 'literal' param: '1' }");
  }
  CalculatorGraphConfig output;
  EXPECT_THAT(
      TemplateExpander().ExpandTemplates(TemplateDict(), templ, &output),
      StatusIs(absl::StatusCode::kInvalidArgument,
               HasSubstr("nested more than")));
}

// Iterations stacked on one field multiply: eight over ten values each would
// make 10^8 nodes from a template of a few hundred bytes.
TEST(TemplateExpanderTest, StackedIterationsAreBoundedInSteps) {
  // Builds `loops` iterations on the same node, each over ten elements. As they nest, the node is
  // copied 10^loops times. The bound 'v' isn't used by the node, since only the number of copies
  // matters.
  auto stacked = [](int loops) {
    CalculatorGraphTemplate templ =
        Parse<CalculatorGraphTemplate>("config { node { name: 'n' } }");
    for (int i = 0; i < loops; ++i) {
      TemplateExpression* rule = templ.add_rule();
      *rule = Parse<TemplateExpression>(
          "path: '1[0]' field_type: TYPE_MESSAGE op: 'for' "
          "arg { param: 'v' }");
      TemplateExpression* list = rule->add_arg();
      list->set_op("list");
      for (int k = 0; k < 10; ++k) {
        // add_arg() appends the element that mutable_arg(k) then fetches, which holds because the
        // list starts empty and k counts from 0.
        list->add_arg()->set_op("literal");
        list->mutable_arg(k)->set_param("x");
      }
    }
    return templ;
  };
  CalculatorGraphConfig output;
  TemplateExpander expander;
  // 10 * 10 * 10 = 1000 copies stay within the limit, so ordinary nested loops still work.
  EXPECT_OK(expander.ExpandTemplates(TemplateDict(), stacked(3), &output));
  EXPECT_EQ(output.node_size(), 1000);

  // Drops the 1000 nodes of the first run. Otherwise they could still be there if the second run
  // wrote nothing, and the final count would fail.
  output.Clear();
  // The text is matched exactly, and 524288 is 2^19, the value of kMaxExpansionSteps. Changing
  // that constant means changing this string.
  EXPECT_THAT(expander.ExpandTemplates(TemplateDict(), stacked(8), &output),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Template expansion takes more than 524288 steps."));
  EXPECT_EQ(output.node_size(), 0);
}

// Each iteration binds a value twice as long as the one before, so that the
// values grow exponentially in few steps.
TEST(TemplateExpanderTest, DoublingValuesAreBoundedInBytes) {
  // 'v0' is 2 bytes long and each rule doubles the length, so v<i> has 2^(i+1) bytes. v23 alone
  // would fill the limit of 2^24 = 16777216 bytes, long before v40 with 2^41.
  CalculatorGraphTemplate templ = Parse<CalculatorGraphTemplate>(
      "config { node { name: 'n' } } "
      "rule { op: 'param' arg { param: 'v0' } "
      "       arg { op: 'literal' param: 'ab' } }");
  // Each 'for' runs over a list of one element, so there is no multiplication of nodes and the
  // step limit stays far away. Because the rules nest on 1[0], each one can read the variable
  // bound by the one before it.
  for (int i = 0; i < 40; ++i) {
    const std::string in = "v" + std::to_string(i);
    const std::string out = "v" + std::to_string(i + 1);
    *templ.add_rule() = Parse<TemplateExpression>(
        "path: '1[0]' field_type: TYPE_MESSAGE op: 'for' arg { param: '" + out +
        "' } arg { op: 'list' arg { op: 'concat' arg { param: '" + in +
        "' } arg { param: '" + in + "' } } }");
  }
  *templ.add_rule() = Parse<TemplateExpression>(
      "path: '1[0]/1[0]' field_type: TYPE_STRING param: 'v40'");
  CalculatorGraphConfig output;
  EXPECT_THAT(
      TemplateExpander().ExpandTemplates(TemplateDict(), templ, &output),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "Template expansion makes more than 16777216 bytes of values."));
  // Past the limit the node is not emitted at all, rather than written with a truncated name.
  EXPECT_EQ(output.node_size(), 0);
}

// Rules made of random paths, types, operators and operands must only ever
// produce statuses.
TEST(TemplateExpanderTest, RandomRulesNeverCrash) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced. Adding or
  // reordering draws changes the rules that follow.
  std::mt19937 random(11);
  // A mix of paths that exist in the config below, paths with an index out of range such as
  // 1[9]/2[0], and text that doesn't split, such as "x".
  const char* kPaths[] = {"",          "1[0]",      "1[1]",  "1[0]/1[0]",
                          "1[0]/3[1]", "1[9]/2[0]", "8[0]",  "19[0]",
                          "1[-1]",     "x",         "1[0]/", "1[0]/7[0]/1[0]"};
  const char* kOps[] = {"for", "if",  "param", "literal", ".",    "+",
                        "/",   "==",  "dict",  "list",    "size", "&&",
                        "!",   "bad", "",      "concat"};
  const char* kParams[] = {"", "x", "l", "d", "1", "2.5", "true", "abc"};
  // A number, a list and a dictionary, under names that also occur in kParams, so that random
  // lookups often reach a value of each kind.
  const auto args = Parse<TemplateDict>(
      "arg { key: 'x' value { num: 2 } } "
      "arg { key: 'l' value { element { num: 1 } element { str: 'b' } } } "
      "arg { key: 'd' value { dict { arg { key: 'x' value { str: 'y' } } } } "
      "}");
  // The empty `options { }` gives the path 1[0]/7[0]/1[0] an existing message to descend into.
  const auto config = Parse<CalculatorGraphConfig>(
      "node { name: 'a' calculator: 'A' input_stream: 's' input_stream: 't' "
      "       options { } } "
      "node { name: 'b' calculator: 'B' } num_threads: 2 package: 'p'");
  // Taking the array by reference keeps its size in the type. With a pointer, the sizeof division
  // would no longer give the number of elements.
  auto pick = [&random](const auto& list) {
    return list[random() % (sizeof(list) / sizeof(list[0]))];
  };
  // A std::function rather than `auto`, because the lambda calls itself by name.
  std::function<void(TemplateExpression*, int)> fill =
      [&](TemplateExpression* expr, int depth) {
        expr->set_op(pick(kOps));
        if (random() % 2) expr->set_param(pick(kParams));
        // Bounds the tree: a rule starts at depth 0 and expressions at depth 4 get no arguments,
        // so a rule has at most 1 + 3 + 9 + 27 + 81 = 121 expressions.
        const int args = depth > 3 ? 0 : random() % 4;
        for (int i = 0; i < args; ++i) fill(expr->add_arg(), depth + 1);
      };
  int successes = 0;
  for (int round = 0; round < 400; ++round) {
    CalculatorGraphTemplate templ;
    *templ.mutable_config() = config;
    // Zero to four rules. Rounds without rules leave the config as it is.
    for (int i = random() % 5; i > 0; --i) {
      TemplateExpression* rule = templ.add_rule();
      fill(rule, 0);
      // One rule in four on average keeps an unset path.
      if (random() % 4) rule->set_path(pick(kPaths));
      // Covers 0 to 18: protobuf numbers its field types from 1 to 18, and 0 is none of them.
      rule->set_field_type(
          static_cast<FieldDescriptorProto::Type>(random() % 19));
      if (random() % 6 == 0) rule->set_field_value("");
    }
    CalculatorGraphConfig output;
    // The content of the output isn't checked. Any status is acceptable, and the point is that the
    // call returns.
    if (TemplateExpander().ExpandTemplates(args, templ, &output).ok()) {
      ++successes;
    }
  }
  // Keeps the test from passing emptily if, say, a mistake in the fixed config or arguments made
  // each round fail.
  EXPECT_GT(successes, 0);
}

TEST(TemplateExpanderTest, ProtoPathSplitParsesSteps) {
  ProtoUtilLite::FieldNumberPath path;
  // The leading, doubled and trailing slashes produce the empty steps that have to be skipped.
  ASSERT_OK(ProtoPathSplit("/3[0]//7[2]/", &path));
  EXPECT_THAT(path, ElementsAre(Pair(3, 0), Pair(7, 2)));
  // `path` still holds two steps from the call above, so this also checks that a split replaces
  // the old result instead of appending to it.
  ASSERT_OK(ProtoPathSplit("", &path));
  EXPECT_TRUE(path.empty());
  // Missing or unclosed index, field number or index that isn't decimal, a good step followed by a
  // bad one, an index too large for 32 bits, and no field number at all.
  for (const char* bad :
       {"3", "3[", "x[0]", "3[y]", "3[0]/4", "3[9999999999]", "[0]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ProtoPathSplit(bad, &path),
                StatusIs(absl::StatusCode::kInvalidArgument, bad));
  }
}

TEST(TemplateExpanderTest, PathContainmentIsATextPrefix) {
  EXPECT_TRUE(ProtoPathStartsWith("1[0]/2[0]", "1[0]"));
  EXPECT_TRUE(ProtoPathStartsWith("1[0]", ""));
  // The closing bracket is what makes a text prefix usable here: "1[1]" and "1[10]" differ at
  // their fourth character, so index 1 doesn't appear to contain index 10.
  EXPECT_FALSE(ProtoPathStartsWith("1[10]", "1[1]"));
  // The slash stays at the front of the relative path. ProtoPathSplit skips the empty step it
  // produces, so the result can be split as it is.
  EXPECT_EQ(ProtoPathRelative("1[0]/2[0]", "1[0]"), "/2[0]");
  EXPECT_EQ(ProtoPathRelative("1[0]", "2[0]"), "1[0]");
}

TEST(TemplateExpanderTest, SimpleDtoaWritesIntegersWithoutFraction) {
  // 1e15 is written in full, although six significant digits would give 1e+15. 1e300 and -9.3e18
  // are whole numbers too, but they lie outside the 64-bit range, which ends near -9.22e18, so
  // they take the six-digit form.
  const std::pair<double, const char*> kCases[] = {
      {3, "3"},          {-7, "-7"},
      {2.5, "2.5"},      {1e15, "1000000000000000"},
      {1e300, "1e+300"}, {-9.3e18, "-9.3e+18"},
      {0.1, "0.1"},      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SimpleDtoa(value), text);
  }
  // NaN equals nothing, not even itself, so it can't pass the test for the integer form.
  EXPECT_EQ(SimpleDtoa(std::nan("")), "nan");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
