/*
 * Checks how ExpandSubgraphs rewrites a graph configuration in place, replacing nodes that name a
 * subgraph with that subgraph's own nodes. A fixture fills a registry with small subgraphs,
 * working and failing ones, and table-driven tests pair an input text with either the expanded
 * text or the start of an error message. Separate tests build their own registries to reach the
 * depth and size limits, and a randomized one compares expansion with and without the
 * repeated-calculator shortcut. That shortcut is a process-wide switch, so a test that changes it
 * has to put the earlier value back. The remaining tests cover two helpers directly.
 */
#include "quorvanta/framework/tool/subgraph_expansion.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/subgraph.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/testing/proto_matchers.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::testing::HasSubstr;

// A pointer to the parser instantiated for graph configurations, so the tests can write
// Config(...) around a text proto without repeating the template argument.
constexpr auto* Config = &ParseTextProtoOrDie<CalculatorGraphConfig>;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program looks every
// node's calculator up in the registry.
const bool kEveryCalculatorLookedUp = [] {
  // The lambda runs while the program's static variables are initialized, so the switch is set
  // before the tests start. What matters is this side effect; the resulting bool just gives the
  // initializer something to assign to.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  SetRepeatedCalculatorShortcutForTesting(false);
  return true;
}();

// The subgraph of the worked example: IN:in -> PassThroughCalculator ->
// OUT:out.
constexpr char kFooSubgraph[] = R"pb(
  input_stream: "IN:in"
  output_stream: "OUT:out"
  node {
    calculator: "PassThroughCalculator"
    input_stream: "in"
    output_stream: "out"
  }
)pb";

// A subgraph object registered process-wide, with options of its own.
class GlobalSideSubgraph : public Subgraph {
 public:
  // The node argument is ignored, so this subgraph has the same contents wherever it is used.
  // Overriding GetConfig is what separates it from subgraphs registered as plain configurations.
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& /*node*/) override {
    // Covers what the stream-only subgraphs leave out: side packets at the interface, a generator
    // and a status handler. "seed" and "table" are interface names, while "seed_copy" is internal
    // and so has to come out with the subgraph's prefix.
    return Config(R"pb(
      input_side_packet: "SEED:seed"
      output_side_packet: "TABLE:table"
      node {
        calculator: "TableCalculator"
        input_side_packet: "seed"
        output_side_packet: "table"
      }
      packet_generator {
        packet_generator: "SeedGenerator"
        input_side_packet: "seed"
        output_side_packet: "seed_copy"
      }
      status_handler { status_handler: "Reporter" input_side_packet: "seed" }
    )pb");
  }
};
// Registration happens through a static initializer, not in the fixture, so registry_ has no entry
// of its own under this name and the lookup has to go on to the process-wide registry.
QUORVANTA_REGISTER_CLASS(SubgraphRegistry, "GlobalSideSubgraph",
                         GlobalSideSubgraph);

// A subgraph that fails to make its configuration.
class FailingSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& /*node*/) override {
    // Data loss is a code that the expansion errors in these tests don't otherwise use, so seeing
    // it in the result shows that the subgraph's own status was passed on and not replaced.
    return absl::DataLossError("no config today");
  }
};

// GoogleTest constructs a new fixture object for each test, so a subgraph that one test adds to
// registry_ is gone before the next test runs.
class SubgraphExpansionTest : public ::testing::Test {
 protected:
  SubgraphExpansionTest() {
    // Register is used here with a finished configuration. Further down it also takes a function
    // that makes a Subgraph object, and one test passes it a template.
    registry_.Register("FooSubgraph", Config(kFooSubgraph));
    // Uses FooSubgraph inside.
    registry_.Register("OuterSubgraph", Config(R"pb(
                         input_stream: "IN:in"
                         output_stream: "OUT:out"
                         node {
                           name: "Inner"
                           calculator: "FooSubgraph"
                           input_stream: "IN:in"
                           output_stream: "OUT:mid"
                         }
                         node {
                           calculator: "PassThroughCalculator"
                           input_stream: "mid"
                           output_stream: "out"
                         }
                       )pb"));
    // Two inputs, two outputs; the node may leave some unconnected.
    registry_.Register("PairSubgraph", Config(R"pb(
                         input_stream: "A:a"
                         input_stream: "B:b"
                         output_stream: "OUT:0:x"
                         output_stream: "OUT:1:y"
                         node {
                           calculator: "MergeCalculator"
                           input_stream: "a"
                           input_stream: "b"
                           output_stream: "x"
                           output_stream: "y"
                         }
                       )pb"));
    // The shortest possible cycle: the subgraph's one node names the subgraph itself, so expansion
    // without a cycle check would not end.
    registry_.Register("SelfSubgraph", Config(R"pb(
                         node { calculator: "SelfSubgraph" }
                       )pb"));
    // Contains itself through a node with a calculator-only field.
    registry_.Register(
        "SelfExecutorSubgraph", Config(R"pb(
          node { calculator: "SelfExecutorSubgraph" executor: "e" }
        )pb"));
    // PongSubgraph is not registered yet at this point. That is fine because the name inside the
    // configuration is looked up during expansion, not on registration, and this is what lets two
    // subgraphs refer to each other.
    registry_.Register("PingSubgraph", Config(R"pb(
                         node { calculator: "PongSubgraph" }
                       )pb"));
    registry_.Register("PongSubgraph", Config(R"pb(
                         node { calculator: "PingSubgraph" }
                       )pb"));
    // The packet factory is what the test is after; the node merely gives the subgraph some
    // ordinary content.
    registry_.Register("FactorySubgraph", Config(R"pb(
                         packet_factory { packet_factory: "F" }
                         node { calculator: "PassThroughCalculator" }
                       )pb"));
    // The malformed option_value sits inside the subgraph, so it comes to light only once the
    // subgraph's nodes have been brought into the graph. A top-level node with the same kind of
    // mistake is a separate case.
    registry_.Register("BadOptionsSubgraph", Config(R"pb(
                         node { calculator: "C" option_value: "nocolon" }
                       )pb"));
    // A function is registered here because the failure has to come from GetConfig at expansion
    // time; a configuration handed over in advance could not fail that way.
    registry_.Register("FailingSubgraph",
                       []() { return std::make_unique<FailingSubgraph>(); });
    // Makes a plain base-class object, so the base version of GetConfig answers. The error table
    // expects an unimplemented status from it.
    registry_.Register("UnimplementedSubgraph",
                       []() { return std::make_unique<Subgraph>(); });
  }

  // Tests hand this to ExpandSubgraphs by pointer. It must be filled before the call, which the
  // constructor takes care of for the shared subgraphs.
  GraphRegistry registry_;
};

// Expansions into a known configuration: the input, and what it becomes.
TEST_F(SubgraphExpansionTest, ExpandsIntoTheExpectedConfigs) {
  struct Case {
    // Shown in the failure trace, since the configurations alone would make it hard to tell which
    // case broke.
    const char* name;
    const char* input;
    const char* expected;
  };
  // The expected texts fix both names and node order. A prefix is the node's name, or its
  // calculator if it has none, in lower case with other characters turned into underscores:
  // "Face.Detector Pair" gives "face_detector_pair__". Nodes from a subgraph go to the end of the
  // list. With two OuterSubgraph nodes the list first becomes Inner, PassThrough, Inner,
  // PassThrough; expanding the two Inner nodes then moves their contents behind both PassThrough
  // nodes, which is the order expected below.
  const Case kCases[] = {
      {"config without subgraphs keeps its nodes",
       R"pb(
         input_stream: "in"
         node { calculator: "B" input_stream: "in" output_stream: "b" }
         node { calculator: "A" input_stream: "b" output_stream: "a" }
       )pb",
       R"pb(
         input_stream: "in"
         node { calculator: "B" input_stream: "in" output_stream: "b" }
         node { calculator: "A" input_stream: "b" output_stream: "a" }
       )pb"},
      {"worked example connects the inner node",
       R"pb(
         input_stream: "video"
         node {
           calculator: "FooSubgraph"
           input_stream: "IN:video"
           output_stream: "OUT:result"
         }
       )pb",
       R"pb(
         input_stream: "video"
         node {
           name: "foosubgraph__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "video"
           output_stream: "result"
         }
       )pb"},
      {"calculators after a subgraph node come first",
       R"pb(
         node { calculator: "Source" output_stream: "s" }
         node {
           calculator: "FooSubgraph"
           input_stream: "IN:s"
           output_stream: "OUT:t"
         }
         node { calculator: "Sink" input_stream: "t" }
       )pb",
       R"pb(
         node { calculator: "Source" output_stream: "s" }
         node { calculator: "Sink" input_stream: "t" }
         node {
           name: "foosubgraph__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "s"
           output_stream: "t"
         }
       )pb"},
      // The internal stream "mid" of each copy keeps its own prefix; the nested
      // FooSubgraph nodes are prefixed with the outer-prefixed name, lowered.
      {"two unnamed subgraph nodes get numbered prefixes",
       R"pb(
         node {
           calculator: "OuterSubgraph"
           input_stream: "IN:a"
           output_stream: "OUT:b"
         }
         node {
           calculator: "OuterSubgraph"
           input_stream: "IN:b"
           output_stream: "OUT:c"
         }
       )pb",
       R"pb(
         node {
           name: "outersubgraph_1__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "outersubgraph_1__mid"
           output_stream: "b"
         }
         node {
           name: "outersubgraph_2__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "outersubgraph_2__mid"
           output_stream: "c"
         }
         node {
           name: "outersubgraph_1__inner__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "a"
           output_stream: "outersubgraph_1__mid"
         }
         node {
           name: "outersubgraph_2__inner__PassThroughCalculator"
           calculator: "PassThroughCalculator"
           input_stream: "b"
           output_stream: "outersubgraph_2__mid"
         }
       )pb"},
      {"unconnected inputs vanish and outputs stay internal",
       R"pb(
         node {
           name: "Face.Detector Pair"
           calculator: "PairSubgraph"
           input_stream: "A:left"
           output_stream: "OUT:0:first"
         }
       )pb",
       R"pb(
         node {
           name: "face_detector_pair__MergeCalculator"
           calculator: "MergeCalculator"
           input_stream: "left"
           output_stream: "first"
           output_stream: "face_detector_pair__y"
         }
       )pb"},
      // No local registration: the subgraph comes from the process-wide
      // registry.
      {"side packets generators and handlers are moved",
       R"pb(
         node {
           calculator: "GlobalSideSubgraph"
           input_side_packet: "SEED:my_seed"
           output_side_packet: "TABLE:my_table"
         }
       )pb",
       R"pb(
         node {
           name: "globalsidesubgraph__TableCalculator"
           calculator: "TableCalculator"
           input_side_packet: "my_seed"
           output_side_packet: "my_table"
         }
         packet_generator {
           packet_generator: "SeedGenerator"
           input_side_packet: "my_seed"
           output_side_packet: "globalsidesubgraph__seed_copy"
         }
         status_handler {
           status_handler: "Reporter"
           input_side_packet: "globalsidesubgraph__seed"
         }
       )pb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case because ExpandSubgraphs rewrites the configuration it is given.
    CalculatorGraphConfig config = Config(c.input);
    // The status comes first: comparing the configuration makes sense only after a successful
    // expansion. A failure here ends the test, whereas a mismatch on the next line lets the
    // remaining cases run.
    ASSERT_OK(ExpandSubgraphs(&config, &registry_));
    EXPECT_THAT(config, EqualsProto(Config(c.expected)));
  }
}

// Shows that a template is filled in from the options of the node that uses it, before its nodes
// are named and connected.
TEST_F(SubgraphExpansionTest, TemplateSubgraphExpandsWithTheNodeArguments) {
  // The template sets the calculator of node 0 (field 1, index 0; field 2 of
  // Node is `calculator`) from the argument "calc".
  CalculatorGraphTemplate templ;
  // Text parsing reports failure through its bool result, and going on with a half-filled template
  // would only give confusing errors later, hence the assertion.
  ASSERT_TRUE(ParseTextProto(
      R"pb(
        config {
          input_stream: "IN:in"
          output_stream: "OUT:out"
          node {
            calculator: "Placeholder"
            input_stream: "in"
            output_stream: "out"
          }
        }
        rule { path: "/1[0]/2[0]" field_type: TYPE_STRING param: "calc" }
      )pb",
      &templ));
  // Registered under this name in the fixture's own registry, so the other tests don't see it.
  registry_.Register("TemplatedSubgraph", templ);
  // The key "calc" has to equal the param of the template's rule; that match is what carries
  // "ChosenCalculator" into the node's calculator field.
  CalculatorGraphConfig config = Config(R"pb(
    node {
      calculator: "TemplatedSubgraph"
      input_stream: "IN:x"
      output_stream: "OUT:y"
      options {
        [quorvanta.TemplateSubgraphOptions.ext] {
          dict {
            arg {
              key: "calc"
              value { str: "ChosenCalculator" }
            }
          }
        }
      }
    }
  )pb");
  ASSERT_OK(ExpandSubgraphs(&config, &registry_));
  // "Placeholder" is gone from both the calculator and the generated name. The name ends in
  // ChosenCalculator, so the substitution must happen before prefixing. The template options
  // served the subgraph node and do not show up on the resulting calculator node.
  EXPECT_THAT(config, EqualsProto(Config(R"pb(
                node {
                  name: "templatedsubgraph__ChosenCalculator"
                  calculator: "ChosenCalculator"
                  input_stream: "x"
                  output_stream: "y"
                }
              )pb")));
}

// Mistakes in a configuration must come back as a status with a usable message. Each case here
// fails for one reason, so that the message can be tied to it.
TEST_F(SubgraphExpansionTest, ConfigurationErrorsAreStatuses) {
  struct Case {
    const char* config;
    absl::StatusCode code;
    // Compared as the beginning of the message, so a case may stop early where the rest is detail,
    // as the option_value ones do. The leading "; " in many of them belongs to the text and has to
    // be kept.
    std::string message;
  };
  // The cases cover interface mismatches, calculator-only fields, cycles, malformed options, a
  // subgraph's own errors and an invalid stream name. SelfExecutorSubgraph shows the order of two
  // checks: the top node has no executor and is expanded once, and the copy inside has one and is
  // now called "selfexecutorsubgraph__SelfExecutorSubgraph". That copy would also close a cycle,
  // but the field error is what gets reported. For a real cycle the message lists the path, such
  // as Ping, Pong, Ping.
  const Case
      kCases
          [] =
              {
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          input_stream: "MASK:m"
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "while processing the input streams of subgraph node "
                   "FooSubgraph: ; "
                   "Tag \"MASK\" does not exist in the subgraph config."},
                  {R"pb(node {
                          calculator: "PairSubgraph"
                          output_stream: "OUT:0:p"
                          output_stream: "OUT:1:q"
                          output_stream: "OUT:2:r"
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "while processing the output streams of subgraph node "
                   "PairSubgraph: ; "
                   "Tag \"OUT\" has 3 indexes in the subgraph node but has "
                   "only 2 "
                   "indexes in the subgraph config."},
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          input_side_packet: "P:p"
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "while processing the input side packets of subgraph node "
                   "FooSubgraph: ; Tag \"P\" does not exist in the subgraph "
                   "config."},
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          output_side_packet: "P:p"
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "while processing the output side packets of subgraph node "
                   "FooSubgraph: ; Tag \"P\" does not exist in the subgraph "
                   "config."},
                  {R"pb(node {
                          name: "sub"
                          calculator: "FooSubgraph"
                          buffer_size_hint: 5
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"sub\" has a field that is only applicable to "
                   "calculators."},
                  {R"pb(node { calculator: "FooSubgraph" executor: "e" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"\" has a field that is only applicable to "
                   "calculators."},
                  {R"pb(node { calculator: "FooSubgraph" source_layer: 1 })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"\" has a field that is only applicable to "
                   "calculators."},
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          input_stream_info { tag_index: "IN" back_edge: true }
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"\" has a field that is only applicable to "
                   "calculators."},
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          output_stream_handler { output_stream_handler: "H" }
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"\" has a field that is only applicable to "
                   "calculators."},
                  {R"pb(node { calculator: "SelfSubgraph" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"SelfSubgraph\" contains itself: SelfSubgraph "
                   "-> "
                   "SelfSubgraph."},
                  {R"pb(node { calculator: "SelfExecutorSubgraph" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"selfexecutorsubgraph__SelfExecutorSubgraph\" "
                   "has a field that is only applicable to calculators."},
                  {R"pb(node { calculator: "PingSubgraph" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "; Subgraph \"PingSubgraph\" contains itself: PingSubgraph "
                   "-> "
                   "PongSubgraph -> PingSubgraph."},
                  {R"pb(node { calculator: "C" option_value: "top" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "option_value \"top\" has no"},
                  {R"pb(node { calculator: "BadOptionsSubgraph" })pb",
                   absl::StatusCode::kInvalidArgument,
                   "option_value \"nocolon\" has no"},
                  {R"pb(node { calculator: "FailingSubgraph" })pb",
                   absl::StatusCode::kDataLoss, "no config today"},
                  {R"pb(node { calculator: "UnimplementedSubgraph" })pb",
                   absl::StatusCode::kUnimplemented, "Not implemented."},
                  {R"pb(node {
                          calculator: "FooSubgraph"
                          input_stream: "IN:Bad"
                        })pb",
                   absl::StatusCode::kInvalidArgument,
                   "while processing the input streams of subgraph node "
                   "FooSubgraph: "
                   "TAG:index:name is invalid, \"IN:Bad\" does not match"},
              };
  for (const Case& c : kCases) {
    // These cases have no name, so the configuration text itself identifies the failing one.
    SCOPED_TRACE(c.config);
    CalculatorGraphConfig config = Config(c.config);
    // The code is checked together with the message because the data-loss and unimplemented cases
    // must keep the code their subgraph returned, while the others are invalid-argument errors.
    EXPECT_THAT(ExpandSubgraphs(&config, &registry_),
                StatusIs(c.code, ::testing::StartsWith(c.message)));
  }
}

// Unlike the mistakes in the table above, a packet factory in a subgraph is reported as an
// internal error by a check in the code.
TEST_F(SubgraphExpansionTest, PacketFactoriesInASubgraphAreAReturnCheck) {
  CalculatorGraphConfig config =
      Config(R"pb(node { calculator: "FactorySubgraph" })pb");
  // The expected substring is the checked expression as written in the source, so rewording that
  // expression changes the message and breaks this test.
  EXPECT_THAT(ExpandSubgraphs(&config, &registry_),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("(config->packet_factory().size())==(0)")));
}

// The names in the chain all differ, so the cycle check has nothing to find and the depth limit
// alone has to stop the expansion.
TEST_F(SubgraphExpansionTest, DeepButFiniteNestingIsLimited) {
  // Level i contains level i + 1: a chain deeper than the limit.
  GraphRegistry registry;
  // The bound is inclusive: with a limit of 64 this registers Level0 to Level64, 65 subgraphs. The
  // last one names Level65Subgraph, which is not registered, so the limit has to take effect
  // before that name would pass for an ordinary calculator.
  for (int i = 0; i <= kMaxSubgraphDepth; ++i) {
    registry.Register(absl::StrCat("Level", i, "Subgraph"),
                      Config(absl::StrCat("node { calculator: \"Level", i + 1,
                                          "Subgraph\" }")));
  }
  CalculatorGraphConfig config =
      Config(R"pb(node { calculator: "Level0Subgraph" })pb");
  // The 64 is written out here while the loop uses kMaxSubgraphDepth, so changing the constant
  // means changing this text too. Just the start of the path is compared.
  EXPECT_THAT(ExpandSubgraphs(&config, &registry),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Subgraphs are nested more than 64 levels "
                                 "deep: Level0Subgraph -> Level1Subgraph")));
}

// Depth is no help here, as the nesting is two levels; what grows is the number of nodes.
TEST_F(SubgraphExpansionTest, ExpansionIntoTooManyNodesIsLimited) {
  // Fan holds 101 Wide nodes, each of 1000 calculator nodes: more than the
  // limit. (Without it, subgraphs that each hold two of the next would grow
  // the graph exponentially.)
  GraphRegistry registry;
  CalculatorGraphConfig wide;
  // "Leaf" is not registered as a subgraph in this registry, so these nodes count as calculators
  // and stay in the graph.
  for (int i = 0; i < 1000; ++i) wide.add_node()->set_calculator("Leaf");
  registry.Register("Wide", wide);
  CalculatorGraphConfig fan;
  // 101 times 1000 is 101,000 nodes. With 100 copies the total would be exactly 100,000, which is
  // not larger than the limit.
  for (int i = 0; i < 101; ++i) fan.add_node()->set_calculator("Wide");
  registry.Register("Fan", fan);
  CalculatorGraphConfig config = Config(R"pb(node { calculator: "Fan" })pb");
  // The whole message is compared. It names "Wide", the subgraph whose expansion crosses the
  // limit, and not "Fan", which adds a mere 101 nodes.
  EXPECT_THAT(
      ExpandSubgraphs(&config, &registry),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "; Expanding subgraph \"Wide\" makes the graph larger than "
               "100000 nodes."));
}

// Reusing the answer for a repeated calculator expands random node lists
// exactly as looking every node up does, or fails the same way.
TEST_F(SubgraphExpansionTest, RepeatedCalculatorShortcutMatchesLookups) {
  // PassThroughCalculator is listed twice to make it twice as likely. Two of the seven entries,
  // PingSubgraph and FailingSubgraph, cannot be expanded, and one such node makes the whole round
  // fail.
  const std::vector<std::string> kCalculators = {
      "PassThroughCalculator", "PassThroughCalculator", "FooSubgraph",
      "OuterSubgraph",         "PingSubgraph",          "FailingSubgraph",
      "MergeCalculator"};
  // The fixed seed makes a failing round repeatable. The generator's numbers are set by the C++
  // standard, but the distributions' results are not, so another standard library may produce
  // different rounds.
  std::mt19937 random(20270102);
  // Called here for its return value, the setting to restore at the end; the loop sets the switch
  // again before each expansion.
  const bool previous = SetRepeatedCalculatorShortcutForTesting(true);
  int expanded = 0;
  for (int round = 0; round < 300; ++round) {
    CalculatorGraphConfig config;
    // Counts picks, not nodes: with up to three repeats per pick a configuration has between 0 and
    // 36 nodes.
    const int size = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < size; ++i) {
      // Both bounds of this distribution are inclusive, hence the size minus one.
      const int pick = std::uniform_int_distribution<int>(
          0, static_cast<int>(kCalculators.size()) - 1)(random);
      // Runs of one calculator are what the shortcut is for.
      const int repeats = std::uniform_int_distribution<int>(1, 3)(random);
      for (int r = 0; r < repeats; ++r) {
        CalculatorGraphConfig::Node* node = config.add_node();
        node->set_calculator(kCalculators[pick]);
        // The fixture's FooSubgraph and OuterSubgraph declare their streams with the tags IN and
        // OUT, so a node that uses them must do the same. Calculator nodes get bare names.
        const bool tagged =
            kCalculators[pick].find("Subgraph") != std::string::npos;
        // Taken after the node was added, so it is the node's position counted from one. Node n
        // reads s(n-1) and writes s(n), which links the nodes into a chain: the third reads "s2"
        // and writes "s3", or "IN:s2" and "OUT:s3" for a subgraph.
        const int n = config.node_size();
        node->add_input_stream(absl::StrCat(tagged ? "IN:" : "", "s", n - 1));
        node->add_output_stream(absl::StrCat(tagged ? "OUT:" : "", "s", n));
      }
    }
    SCOPED_TRACE(config.DebugString());
    // Two copies are needed because each expansion changes its configuration, and both have to
    // start from the same one.
    CalculatorGraphConfig with_shortcut = config;
    CalculatorGraphConfig with_lookups = config;
    SetRepeatedCalculatorShortcutForTesting(true);
    const absl::Status shortcut_status =
        ExpandSubgraphs(&with_shortcut, &registry_);
    SetRepeatedCalculatorShortcutForTesting(false);
    const absl::Status lookup_status =
        ExpandSubgraphs(&with_lookups, &registry_);
    // Status equality includes the message, so a failure must be described identically in both
    // modes, not just have the same code.
    ASSERT_EQ(shortcut_status, lookup_status);
    // After a failure just the statuses are compared; the configurations are left out of it.
    if (!lookup_status.ok()) continue;
    ++expanded;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        with_shortcut, with_lookups));
  }
  // Puts back the mode that was in force, which matters when the environment variable had turned
  // the shortcut off for the whole program.
  SetRepeatedCalculatorShortcutForTesting(previous);
  // Both outcomes were exercised.
  EXPECT_GT(expanded, 30);
  // Guards against a change to the calculator list that makes the comparison one-sided. With five
  // of seven entries expandable and 0 to 12 picks, about 80 of the 300 rounds can be expected to
  // succeed, well inside both bounds.
  EXPECT_LT(expanded, 270);
}

TEST_F(SubgraphExpansionTest, NullConfigIsAReturnCheck) {
  // The registry is valid, so the null configuration is what must be caught, and caught before its
  // first use: the caller gets a status, not a crash.
  EXPECT_THAT(ExpandSubgraphs(nullptr, &registry_),
              StatusIs(absl::StatusCode::kInternal, HasSubstr("config")));
}

// The three entries cover the three accepted forms: tag with index, tag alone and bare name.
TEST(TransformStreamNamesTest, TransformsOnlyTheNamePart) {
  CalculatorGraphConfig::Node node;
  node.add_input_stream("TAG:1:x");
  node.add_input_stream("TAG:y");
  node.add_input_stream("z");
  // The function receives the name without its tag and index, and the entries are rewritten in
  // place. For "TAG:1:x" it is given "x" and returns "p_x", which is put back as "TAG:1:p_x".
  ASSERT_OK(TransformStreamNames(
      node.mutable_input_stream(),
      [](absl::string_view name) { return absl::StrCat("p_", name); }));
  EXPECT_THAT(node.input_stream(),
              ::testing::ElementsAre("TAG:1:p_x", "TAG:p_y", "p_z"));
}

// The graph made from a node offers the same interface as the node, so the one can stand where the
// other is expected.
TEST(MakeSingleNodeGraphTest, CopiesTheNodeListsToTheGraph) {
  CalculatorGraphConfig::Node node;
  ASSERT_TRUE(ParseTextProto(R"pb(
                               calculator: "C"
                               input_stream: "IN:a"
                               output_stream: "b"
                               input_side_packet: "S:s"
                               output_side_packet: "t"
                             )pb",
                             &node));
  // Each of the four lists has to appear twice, on the graph and on the node, with tags unchanged.
  // "b" and "t" check that entries without a tag are copied as well.
  EXPECT_THAT(MakeSingleNodeGraph(node), EqualsProto(Config(R"pb(
                input_stream: "IN:a"
                output_stream: "b"
                input_side_packet: "S:s"
                output_side_packet: "t"
                node {
                  calculator: "C"
                  input_stream: "IN:a"
                  output_stream: "b"
                  input_side_packet: "S:s"
                  output_side_packet: "t"
                }
              )pb")));
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
