/*
 * Feeds text-format graph configurations to ValidatedGraphConfig::Initialize and checks what comes
 * out: the rewritten configuration, the numbered edge tables, resolved packet types, ancestor
 * sources, or the status of a rejected graph. The small calculators, the generator and the status
 * handler at the top are registered under string names, so that the configurations can refer to
 * them, and their contracts supply the types being checked. A ValidatedGraphConfig can be
 * initialized just once, so a fresh object is built for each configuration. Tables of bad
 * configurations go through a shared checking loop. One test near the end runs a real
 * CalculatorGraph several times and collects what its calculator saw through a static pointer.
 */
#include "quorvanta/framework/validated_graph_config.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/graph_registry.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/status_handler.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/tool/subgraph_expansion.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/proto_matchers.h"
#include "quorvanta/testing/scoped_verbosity.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::quorvanta::test_util::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using NodeType = NodeTypeInfo::NodeType;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program builds tag
// maps with the general routine only and looks every node's calculator up
// when it expands subgraphs.
const bool kGeneralTagMapsOnly = [] {
  // Only the presence of the variable counts, not its value. The lambda runs while this
  // namespace-scope constant is initialized, before main starts the tests, so both switches are
  // already thrown when the first graph is validated. Running the program once with and once
  // without the variable exercises both routes against the same expectations.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  tool::TagMap::SetFastPathForTesting(false);
  tool::SetRepeatedCalculatorShortcutForTesting(false);
  return true;
}();

// Test calculators. Their Process is never run: validation only asks for
// their contracts.
class TestCalculatorBase : public CalculatorBase {
 public:
  // Derived calculators that are only validated need nothing beyond a static GetContract.
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
};

// Forwards every input to the output with the same id, any type.
class AnyPassCalculator : public TestCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Walking the ids rather than the tags lets a node use this calculator with whatever tags and
    // number of streams it likes, including none.
    for (CollectionItemId id = cc->Inputs().BeginId();
         id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    for (CollectionItemId id = cc->Outputs().BeginId();
         id < cc->Outputs().EndId(); ++id) {
      // Outputs beyond the last input have no partner with the same id. With one input and two
      // outputs, output 0 is tied to input 0, while output 1 has an id equal to EndId and becomes
      // any type on its own.
      if (id < cc->Inputs().EndId()) {
        // The tie makes the pair share one resolved type. The any and one-of test depends on it:
        // an int consumer after this calculator's output fixes the type of the graph input stream
        // in front of it.
        cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Get(id));
      } else {
        cc->Outputs().Get(id).SetAny();
      }
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(AnyPassCalculator);

// Reads and writes ints on every stream.
class IntCalculator : public TestCalculatorBase {
 public:
  // The loops type whatever the node declares, so the same calculator serves as a source with no
  // inputs, a sink with no outputs, or a link in a chain. Side packets are not typed here, so
  // nodes that need them use another calculator.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    for (PacketType& type : cc->Outputs()) type.Set<int>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(IntCalculator);

// Reads and writes Timestamps (a registered type) on every stream.
class TimestampCalculator : public TestCalculatorBase {
 public:
  // Covers streams and side packets in both directions, because the type-name test looks a name up
  // from the producing end for one edge and from the consuming end for another.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<Timestamp>();
    for (PacketType& type : cc->Outputs()) type.Set<Timestamp>();
    for (PacketType& type : cc->InputSidePackets()) type.Set<Timestamp>();
    for (PacketType& type : cc->OutputSidePackets()) type.Set<Timestamp>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(TimestampCalculator);

// Produces a type that disagrees with the int calculators, which is how the tests get a stream
// type mismatch. The contract addresses output 0 directly, so a node using it has to declare an
// output stream.
class FloatSourceCalculator : public TestCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<float>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(FloatSourceCalculator);

// Accepts either of two types, so it can follow an int or a float producer. The tests use it to
// see the choice narrowed to the producer's exact type, and to have a consumer that adds no
// conflict of its own.
class OneOfSinkCalculator : public TestCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetOneOf<int, float>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(OneOfSinkCalculator);

// Takes tag IN and writes tag OUT, both ints.
class TaggedCalculator : public TestCalculatorBase {
 public:
  // Both tags are requested without asking HasTag first. A node that leaves one out, or brings a
  // tag not named here, is therefore rejected after GetContract returns: with only "X:x" as input,
  // the error lists "IN" as not found and "X" as not expected.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("IN").Set<int>();
    cc->Outputs().Tag("OUT").Set<int>();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(TaggedCalculator);

// Side packets: reads int N (required) and int OPT (optional), writes int
// side packet OUT when declared.
class SidePacketCalculator : public TestCalculatorBase {
 public:
  // Each tag is typed only if the node declares it, so one calculator can play producer, consumer
  // or both. Asking for an undeclared tag would instead turn into a contract error, as it does in
  // TaggedCalculator.
  static absl::Status GetContract(CalculatorContract* cc) {
    if (cc->InputSidePackets().HasTag("N")) {
      cc->InputSidePackets().Tag("N").Set<int>();
    }
    if (cc->InputSidePackets().HasTag("OPT")) {
      // Optional affects whether the packet may be absent when a run is checked, not its type: a
      // float offered for this tag is still refused.
      cc->InputSidePackets().Tag("OPT").Set<int>().Optional();
    }
    if (cc->OutputSidePackets().HasTag("OUT")) {
      cc->OutputSidePackets().Tag("OUT").Set<int>();
    }
    // A float output exists so that a test can connect it to the int input N and provoke a side
    // packet type mismatch.
    if (cc->OutputSidePackets().HasTag("FLOAT")) {
      cc->OutputSidePackets().Tag("FLOAT").Set<float>();
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(SidePacketCalculator);

// Fails from GetContract itself, to show that a calculator's own status code reaches the caller of
// Initialize, with the node name put in front of the message.
class RefusingCalculator : public TestCalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* /*cc*/) {
    return absl::FailedPreconditionError("contract refused");
  }
};
QUORVANTA_REGISTER_CALCULATOR(RefusingCalculator);

// Generators: every input and output side packet is an int.
class IntGenerator : public internal::StaticAccessToGenerator {
 public:
  // Generators describe their side packets through the two sets passed in rather than through a
  // contract object. The sets already hold one entry per declared side packet, so looping over
  // them fits any generator node in these tests.
  absl::Status FillExpectations(const PacketGeneratorOptions& /*options*/,
                                PacketTypeSet* input_side_packets,
                                PacketTypeSet* output_side_packets) override {
    for (PacketType& type : *input_side_packets) type.Set<int>();
    for (PacketType& type : *output_side_packets) type.Set<int>();
    return absl::OkStatus();
  }
  // Leaves the outputs unfilled. The tests validate configurations with generators but never run a
  // graph that has one, so no packet is expected from here.
  absl::Status Generate(const PacketGeneratorOptions& /*options*/,
                        const PacketSet& /*input_side_packets*/,
                        PacketSet* /*output_side_packets*/) override {
    return absl::OkStatus();
  }
};
// The string is what a packet_generator field in a configuration must contain to find this class;
// an unregistered string such as "NoSuchGenerator" gives a not-found status.
QUORVANTA_REGISTER_CLASS(PacketGeneratorRegistry, "IntGenerator", IntGenerator);

// A status handler has input side packets but no outputs, so in the edge tables it appears only as
// a consumer.
class IntStatusHandler : public internal::StaticAccessToStatusHandler {
 public:
  absl::Status FillExpectations(const QuorvantaOptions& /*options*/,
                                PacketTypeSet* input_side_packets) override {
    for (PacketType& type : *input_side_packets) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status HandlePreRunStatus(const QuorvantaOptions& /*options*/,
                                  const PacketSet& /*input_side_packets*/,
                                  const absl::Status& /*status*/) override {
    return absl::OkStatus();
  }
  absl::Status HandleStatus(const QuorvantaOptions& /*options*/,
                            const PacketSet& /*input_side_packets*/,
                            const absl::Status& /*status*/) override {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CLASS(StatusHandlerRegistry, "IntStatusHandler",
                         IntStatusHandler);

// A pointer to one instantiation of the parser, used as a short function name. The text is parsed
// before Initialize sees it, so text that is not well-formed is a mistake in the test and not a
// case that the status checks can cover.
constexpr auto* Config = &ParseTextProtoOrDie<CalculatorGraphConfig>;

// The value of `result`, or the text of its error.
std::string ValueOr(const absl::StatusOr<std::string>& result) {
  // Comparing the returned text with an expected name makes a failing lookup print its reason in
  // the test output, where dereferencing a failed result would end the program.
  return result.ok() ? *result : result.status().ToString();
}

// Keeps the order of the edge table, so position i of the result belongs to input edge i. An
// upstream is an index into the matching output table, or -1 for a side packet that comes from
// outside the graph.
std::vector<int> Upstreams(const std::vector<EdgeInfo>& edges) {
  std::vector<int> upstreams;
  for (const EdgeInfo& edge : edges) upstreams.push_back(edge.upstream);
  return upstreams;
}

std::vector<std::string> Names(const std::vector<EdgeInfo>& edges) {
  std::vector<std::string> names;
  for (const EdgeInfo& edge : edges) names.push_back(edge.name);
  return names;
}

// The basic numbering rules, on a graph already in order. Graph input streams take the first
// output indexes and node outputs follow in node order, giving in = 0, mid = 1, out = 2. Input
// edges count node inputs only, giving in = 0 and mid = 1, and each one's upstream is the output
// index of the same name, here also 0 and 1.
TEST(ValidatedGraphConfigTest, TwoNodeChainIsNumberedInOrder) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream: "in"
    output_stream: "out"
    node {
      calculator: "AnyPassCalculator"
      input_stream: "in"
      output_stream: "mid"
    }
    node {
      calculator: "AnyPassCalculator"
      input_stream: "mid"
      output_stream: "out"
    }
  )pb")));
  EXPECT_TRUE(validated.Initialized());
  // Only the default executor configuration is added.
  EXPECT_THAT(validated.Config(), EqualsProto(Config(R"pb(
                input_stream: "in"
                output_stream: "out"
                node {
                  calculator: "AnyPassCalculator"
                  input_stream: "in"
                  output_stream: "mid"
                }
                node {
                  calculator: "AnyPassCalculator"
                  input_stream: "mid"
                  output_stream: "out"
                }
                executor {}
              )pb")));
  EXPECT_THAT(Names(validated.OutputStreamInfos()),
              ElementsAre("in", "mid", "out"));
  // "out" is missing from this list because no node reads it; being a graph output stream does not
  // create an input edge.
  EXPECT_THAT(Names(validated.InputStreamInfos()), ElementsAre("in", "mid"));
  EXPECT_THAT(Upstreams(validated.InputStreamInfos()), ElementsAre(0, 1));
  const EdgeInfo& graph_input = validated.OutputStreamInfos()[0];
  EXPECT_EQ(graph_input.parent_node.type, NodeType::GRAPH_INPUT_STREAM);
  // Graph input streams act as virtual nodes numbered after the calculators: two calculators plus
  // position 0 among the graph inputs gives 2.
  EXPECT_EQ(graph_input.parent_node.index, 2);
  ASSERT_EQ(validated.CalculatorInfos().size(), 2);
  const NodeTypeInfo& second = validated.CalculatorInfos()[1];
  EXPECT_EQ(second.Node().index, 1);
  // The base indexes say where a node's own edges start in the shared tables. The first node uses
  // input edge 0 and output edge 1, and the graph input uses output edge 0, so the second node
  // starts at 1 and 2.
  EXPECT_EQ(second.InputStreamBaseIndex(), 1);
  EXPECT_EQ(second.OutputStreamBaseIndex(), 2);
  // Unnamed nodes with the same calculator are told apart by a suffix that counts from 1, so the
  // node at index 1 ends in _2. A calculator used once keeps its plain name, as the missing-stream
  // error for "ghost" shows.
  EXPECT_EQ(second.Contract().GetNodeName(), "AnyPassCalculator_2");
  // Sources are the places where data enters, not direct producers. Node 0 feeds this node but has
  // an input of its own, so the set goes back to the graph input, virtual node 2.
  EXPECT_THAT(second.AncestorSources(), UnorderedElementsAre(2));
  EXPECT_EQ(validated.OutputStreamIndex("mid"), 1);
  // Unknown names give -1 from both lookups instead of a status, so a caller has to test for it
  // before using the result as an index.
  EXPECT_EQ(validated.OutputStreamIndex("nope"), -1);
  EXPECT_EQ(validated.OutputStreamToNode("out"), 1);
  EXPECT_EQ(validated.OutputStreamToNode("nope"), -1);
  // The graph input stream took the type of its consumer, which took the
  // type of... nothing: both stay any type.
  EXPECT_OK(graph_input.packet_type->Validate(MakePacket<float>(1.0f)));
}

// The nodes are listed in exactly the reverse of their data flow: the sink reads "a", the middle
// node turns "s" into "a", and the source makes "s". Sorting has to move whole node entries, and
// everything that refers to a node by index or address must follow the move.
TEST(ValidatedGraphConfigTest, ConsumerListedFirstIsSortedAfterItsProducer) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { name: "sink" calculator: "IntCalculator" input_stream: "a" }
    node { calculator: "IntCalculator" input_stream: "s" output_stream: "a" }
    node { name: "source" calculator: "IntCalculator" output_stream: "s" }
  )pb")));
  EXPECT_THAT(
      validated.Config(), EqualsProto(Config(R"pb(
        node { name: "source" calculator: "IntCalculator" output_stream: "s" }
        node {
          calculator: "IntCalculator"
          input_stream: "s"
          output_stream: "a"
        }
        node { name: "sink" calculator: "IntCalculator" input_stream: "a" }
        executor {}
      )pb")));
  const auto& calculators = validated.CalculatorInfos();
  ASSERT_EQ(calculators.size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Node indexes describe the sorted order, so an index taken from the configuration as the
    // caller wrote it must not be used here.
    EXPECT_EQ(calculators[i].Node().index, i);
    // Contracts still refer to their node entries after the reordering.
    EXPECT_EQ(&calculators[i].Contract().Options(),
              &validated.Config().node(i).options());
  }
  EXPECT_EQ(calculators[0].Contract().GetNodeName(), "source");
  // Input edges are listed in sorted node order too: "s" of the middle node, then "a" of the sink.
  // Their producers are now nodes 0 and 1 with one output each, hence upstreams 0 and 1.
  EXPECT_THAT(Upstreams(validated.InputStreamInfos()), ElementsAre(0, 1));
  EXPECT_EQ(validated.OutputStreamToNode("a"), 1);
  // The source is the only ancestor of every node.
  for (const NodeTypeInfo& info : calculators) {
    // This includes the source itself: a node without inputs has its own index as its single
    // ancestor source, which lets consumers simply merge the sets of their producers.
    EXPECT_THAT(info.AncestorSources(), UnorderedElementsAre(0));
  }
}

// Sorting an already ordered graph would give the same result, so the outcome cannot show whether
// the sort ran. The test reads the verbose log lines of the sorting step instead, which ties it to
// their exact wording.
TEST(ValidatedGraphConfigTest, OnlyOutOfOrderGraphsAreSorted) {
  // Declared at test scope so that it covers both calls of the lambda below; the lines being
  // looked for are verbose output and are expected only at a raised level.
  test_util::ScopedVerbosity verbosity(3);
  auto sorting_lines = [](const std::string& text) {
    // A new capture for each call, set up before Initialize, keeps the lines of one graph from
    // being counted for the other.
    CapturedLog log;
    ValidatedGraphConfig validated;
    // EXPECT_OK rather than ASSERT_OK, because a fatal assertion returns without a value and this
    // lambda has to return a vector.
    EXPECT_OK(validated.Initialize(Config(text)));
    std::vector<std::string> lines;
    for (const CapturedLog::Entry& entry : log.entries()) {
      // Other messages may be logged at this level, so only lines that belong to the sort are
      // kept.
      if (absl::StartsWith(entry.text, "Adding an edge") ||
          absl::StartsWith(entry.text, "Taking ")) {
        lines.push_back(entry.text);
      }
    }
    return lines;
  };
  EXPECT_THAT(sorting_lines(R"pb(
                node { calculator: "IntCalculator" output_stream: "a" }
                node { calculator: "IntCalculator" input_stream: "a" }
              )pb"),
              ::testing::IsEmpty());
  // Both kinds of line use positions in the original listing. The producer is at 1 and the
  // consumer at 0, so the edge runs from 1 to 0, and node 1 is taken first because node 0 still
  // waits for its stream.
  EXPECT_THAT(
      sorting_lines(R"pb(
        node { calculator: "IntCalculator" input_stream: "a" }
        node { calculator: "IntCalculator" output_stream: "a" }
      )pb"),
      ElementsAre("Adding an edge for stream \"a\" from 1 to 0",
                  "Taking calculator with index 1 in the original order",
                  "Taking calculator with index 0 in the original order"));
}

TEST(ValidatedGraphConfigTest, CanonicalNamesFollowTheSortedOrder) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { calculator: "IntCalculator" input_stream: "a" }
    node { calculator: "IntCalculator" output_stream: "a" }
  )pb")));
  EXPECT_EQ(validated.Config().node(0).output_stream(0), "a");
  // The suffix is assigned by position after sorting. The producer was listed second but now
  // stands first, so it is IntCalculator_1; anyone matching error messages against their own
  // configuration has to allow for this.
  EXPECT_EQ(validated.CalculatorInfos()[0].Contract().GetNodeName(),
            "IntCalculator_1");
  EXPECT_EQ(validated.CalculatorInfos()[1].Contract().GetNodeName(),
            "IntCalculator_2");
}

// The adder needs "loop" from the delay node, which in turn needs "sum" from the adder. Without
// the back_edge mark this would be rejected as a stream cycle. The tag_index ":1" selects the
// second untagged input, which is "loop", and leaves "in" an ordinary edge.
TEST(ValidatedGraphConfigTest, BackEdgeLoopValidatesAndGetsItsUpstream) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream: "in"
    node {
      name: "adder"
      calculator: "IntCalculator"
      input_stream: "in"
      input_stream: "loop"
      output_stream: "sum"
      input_stream_info { tag_index: ":1" back_edge: true }
    }
    node {
      name: "delay"
      calculator: "IntCalculator"
      input_stream: "sum"
      output_stream: "loop"
    }
  )pb")));
  ASSERT_EQ(validated.InputStreamInfos().size(), 3);
  const EdgeInfo& loop = validated.InputStreamInfos()[1];
  EXPECT_EQ(loop.name, "loop");
  EXPECT_TRUE(loop.back_edge);
  // The producer comes after this consumer, so its output index is not yet known when the
  // consumer's inputs are first visited. The upstream still has to be filled in: the outputs are
  // in = 0, sum = 1, loop = 2, so it ends as 2.
  EXPECT_EQ(loop.upstream, validated.OutputStreamIndex("loop"));
  // The back edge puts no constraint on the order, so the nodes stay as listed.
  EXPECT_EQ(validated.Config().node(0).name(), "adder");
}

// "merge" reads stream "a" three times, mixed with other inputs, to check that a repeated producer
// adds its sources once. "self" reads its own output through a back edge, which must neither count
// as a cycle nor add the node to its own sources.
TEST(ValidatedGraphConfigTest, SourcesAreMergedFromEveryDistinctProducer) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream: "in"
    node { name: "a" calculator: "IntCalculator" output_stream: "a" }
    node { name: "b" calculator: "IntCalculator" output_stream: "b" }
    node {
      name: "merge"
      calculator: "IntCalculator"
      input_stream: "a"
      input_stream: "b"
      input_stream: "a"
      input_stream: "in"
      input_stream: "a"
      output_stream: "m"
    }
    node {
      name: "self"
      calculator: "IntCalculator"
      input_stream: "m"
      input_stream: "own"
      output_stream: "own"
      input_stream_info { tag_index: ":1" back_edge: true }
    }
  )pb")));
  const std::vector<NodeTypeInfo>& calculators = validated.CalculatorInfos();
  ASSERT_EQ(calculators.size(), 4);
  EXPECT_THAT(calculators[0].AncestorSources(), UnorderedElementsAre(0));
  EXPECT_THAT(calculators[1].AncestorSources(), UnorderedElementsAre(1));
  // The graph input stream is virtual node 4 (four calculators, position 0).
  EXPECT_THAT(calculators[2].AncestorSources(), UnorderedElementsAre(0, 1, 4));
  // "self" inherits the set of "merge" unchanged. Its own index 3 is absent because it has a real
  // input, "m", and so is not a source.
  EXPECT_THAT(calculators[3].AncestorSources(), UnorderedElementsAre(0, 1, 4));
}

// 512 sources feed one merging node, which heads a chain of `chain` nodes:
// every node of the chain depends on all 512 sources.
CalculatorGraphConfig ManySourcesConfig(int chain) {
  // The nodes are added in dependency order: the sources take indexes 0 to 511, the merging node
  // 512, and the chain starts at 513. Every set size is therefore known in advance.
  CalculatorGraphConfig config;
  CalculatorGraphConfig::Node* merge = nullptr;
  for (int i = 0; i < 512; ++i) {
    CalculatorGraphConfig::Node* source = config.add_node();
    source->set_calculator("IntCalculator");
    source->add_output_stream(absl::StrCat("s", i));
  }
  merge = config.add_node();
  merge->set_calculator("IntCalculator");
  for (int i = 0; i < 512; ++i) merge->add_input_stream(absl::StrCat("s", i));
  // The merging node writes "c0", so that the loop below can treat it as the predecessor of chain
  // node 1. With a chain of 0 the loop adds nothing and the graph ends here.
  merge->add_output_stream("c0");
  for (int i = 1; i <= chain; ++i) {
    CalculatorGraphConfig::Node* node = config.add_node();
    // An explicit name makes the node recognizable in the error text, which the limit test
    // compares in full.
    node->set_name(absl::StrCat("c", i));
    node->set_calculator("IntCalculator");
    node->add_input_stream(absl::StrCat("c", i - 1));
    node->add_output_stream(absl::StrCat("c", i));
  }
  return config;
}

// The sets together hold 512 * (1 + 1 + chain) entries: a chain of 2046
// reaches the limit exactly, one more node passes it.
TEST(ValidatedGraphConfigTest, AncestorSourcesAreBoundedInTotal) {
  // Pins the constant that the chain lengths below are computed from. The 512 sources hold one
  // entry each, 512 together; the merging node and each chain node hold 512. For a chain of 2046
  // that is 512 * (1 + 1 + 2046) = 1048576. If the limit changes, the lengths and the message have
  // to change with it.
  ASSERT_EQ(ValidatedGraphConfig::kMaxAncestorSources, 512 * 2048);
  {
    // The inner scope destroys this large object before the second graph is built.
    ValidatedGraphConfig validated;
    ASSERT_OK(validated.Initialize(ManySourcesConfig(2046)));
    EXPECT_EQ(validated.CalculatorInfos().back().AncestorSources().size(), 512);
  }
  ValidatedGraphConfig validated;
  // One more chain node brings the total to 512 * 2049 = 1049088. The sum stands exactly at the
  // limit after "c2046", so the last node is the one that exceeds it and is named in the message.
  EXPECT_THAT(
      validated.Initialize(ManySourcesConfig(2047)),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "The calculators depend on more than 1048576 sources in total "
               "(counting each source once for every calculator downstream "
               "of it), at calculator \"c2047\"."));
}

// Across a back edge the consumer is computed first and gets what the later
// producer's set holds then: nothing. The producer still inherits the
// consumer's sources.
TEST(ValidatedGraphConfigTest, BackEdgeFromALaterNodeAddsNoSources) {
  // "late" feeds "loop" through "fb" and also reads the separate source "t". If the back edge
  // passed sources on, index 1 would show up in the set of "loop", so the absence of 1 there is
  // what is really being tested.
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { name: "s" calculator: "IntCalculator" output_stream: "s" }
    node { name: "t" calculator: "IntCalculator" output_stream: "t" }
    node {
      name: "loop"
      calculator: "IntCalculator"
      input_stream: "s"
      input_stream: "fb"
      output_stream: "l"
      input_stream_info { tag_index: ":1" back_edge: true }
    }
    node {
      name: "late"
      calculator: "IntCalculator"
      input_stream: "l"
      input_stream: "t"
      output_stream: "fb"
    }
  )pb")));
  const std::vector<NodeTypeInfo>& calculators = validated.CalculatorInfos();
  ASSERT_EQ(calculators.size(), 4);
  // The expected sets are written as node indexes, so the order is asserted first: s = 0, t = 1,
  // loop = 2, late = 3. If sorting placed the nodes differently, the comparisons below would mean
  // something else.
  ASSERT_EQ(validated.Config().node(2).name(), "loop");
  ASSERT_EQ(validated.Config().node(3).name(), "late");
  EXPECT_THAT(calculators[2].AncestorSources(), UnorderedElementsAre(0));
  // Source 0 arrives through "loop" and source 1 directly from "t".
  EXPECT_THAT(calculators[3].AncestorSources(), UnorderedElementsAre(0, 1));
}

TEST(ValidatedGraphConfigTest, NeedlessBackEdgeIsValidWithAWarning) {
  // The first node is listed before the producer of its input, so the nodes
  // are sorted; the second pass then warns about the needless back edge.
  CapturedLog log;
  // The log capture above has to exist before Initialize runs, since the warning is the only sign
  // of the needless mark: validation itself succeeds.
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { name: "late" calculator: "IntCalculator" input_stream: "z" }
    node { calculator: "IntCalculator" output_stream: "x" }
    node {
      name: "reader"
      calculator: "IntCalculator"
      input_stream: "x"
      input_stream_info { tag_index: "" back_edge: true }
    }
    node { calculator: "IntCalculator" output_stream: "z" }
  )pb")));
  // The reader was listed third and is now second, because "late" had to move behind the producer
  // of "z". The index 1 quoted in the warning is this sorted position.
  EXPECT_EQ(validated.Config().node(1).name(), "reader");
  EXPECT_EQ(validated.Config().node(3).name(), "late");
  // Marked as a back edge or not, the input is linked to its real producer: "x" is output 0 of the
  // sorted graph.
  EXPECT_EQ(validated.InputStreamInfos()[0].upstream, 0);
  bool warned = false;
  for (const CapturedLog::Entry& entry : log.entries()) {
    // Severity and full text must match in the same entry. The results are combined with |=
    // because unrelated entries may come before or after it.
    warned |= entry.severity == google::GLOG_WARNING &&
              entry.text ==
                  "Input Stream \"x\" for node with sorted index 1 name "
                  "reader is marked as a back edge, but its output stream is "
                  "already available.  This means it was not necessary to "
                  "mark it as a back edge.";
  }
  EXPECT_TRUE(warned);
}

TEST(ValidatedGraphConfigTest, SubgraphIsExpandedBeforeValidation) {
  // A registry local to the test keeps "PairSubgraph" out of reach of the other tests. It is
  // passed to Initialize by pointer, so it has to stay alive during that call.
  GraphRegistry registry;
  registry.Register("PairSubgraph", Config(R"pb(
                      input_stream: "IN:in"
                      output_stream: "OUT:out"
                      node {
                        calculator: "IntCalculator"
                        input_stream: "in"
                        output_stream: "mid"
                      }
                      node {
                        calculator: "IntCalculator"
                        input_stream: "mid"
                        output_stream: "out"
                      }
                    )pb"));
  ValidatedGraphConfig validated;
  // Expansion replaces the subgraph's outer streams by those of the calling node, matched by tag:
  // "in" becomes "video" through IN and "out" becomes "result" through OUT. The inner stream "mid"
  // and the inner nodes have no outside counterpart and get the prefix "pairsubgraph__", which
  // keeps them apart from names in the parent graph.
  ASSERT_OK(validated.Initialize(
      Config(R"pb(
        input_stream: "video"
        node {
          calculator: "PairSubgraph"
          input_stream: "IN:video"
          output_stream: "OUT:result"
        }
        node { calculator: "IntCalculator" input_stream: "result" }
      )pb"),
      &registry));
  // The subgraph's nodes follow the parent's own node, so they are sorted
  // in front of it.
  EXPECT_THAT(validated.Config(), EqualsProto(Config(R"pb(
                input_stream: "video"
                node {
                  name: "pairsubgraph__IntCalculator_1"
                  calculator: "IntCalculator"
                  input_stream: "video"
                  output_stream: "pairsubgraph__mid"
                }
                node {
                  name: "pairsubgraph__IntCalculator_2"
                  calculator: "IntCalculator"
                  input_stream: "pairsubgraph__mid"
                  output_stream: "result"
                }
                node { calculator: "IntCalculator" input_stream: "result" }
                executor {}
              )pb")));
}

// The generator listed first needs "middle" from the one listed second, so the two have to change
// places. A calculator and a status handler then consume the results, which puts all three kinds
// of consumer into one side packet table.
TEST(ValidatedGraphConfigTest, GeneratorsAreSortedByTheirSidePackets) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_side_packet: "seed"
    packet_generator {
      packet_generator: "IntGenerator"
      input_side_packet: "middle"
      output_side_packet: "last"
    }
    packet_generator {
      packet_generator: "IntGenerator"
      input_side_packet: "seed"
      output_side_packet: "middle"
    }
    node { calculator: "SidePacketCalculator" input_side_packet: "N:last" }
    status_handler {
      status_handler: "IntStatusHandler"
      input_side_packet: "middle"
    }
  )pb")));
  EXPECT_EQ(validated.Config().packet_generator(0).output_side_packet(0),
            "middle");
  EXPECT_EQ(validated.Config().packet_generator(1).output_side_packet(0),
            "last");
  // Input side packets are numbered generators first, then calculators, then status handlers.
  // "middle" occurs twice because each consumer has its own edge, even when the side packet is the
  // same.
  EXPECT_THAT(Names(validated.InputSidePacketInfos()),
              ElementsAre("seed", "middle", "last", "middle"));
  // "seed" has no producer inside the graph, hence -1. After sorting, "middle" is output 0 and
  // "last" is output 1, and both readers of "middle" point to the same entry.
  EXPECT_THAT(Upstreams(validated.InputSidePacketInfos()),
              ElementsAre(-1, 0, 1, 0));
  EXPECT_EQ(validated.InputSidePacketInfos()[3].parent_node.type,
            NodeType::STATUS_HANDLER);
  EXPECT_TRUE(validated.IsExternalSidePacket("seed"));
  EXPECT_FALSE(validated.IsExternalSidePacket("middle"));
  EXPECT_EQ(validated.OutputSidePacketIndex("last"), 1);
  // Generators have their own numbering from 0, separate from the calculators, so an index says
  // nothing without the node type beside it.
  EXPECT_EQ(validated.GeneratorInfos()[1].Node().index, 1);

  // The three checks that follow pass through the same call: the right packet, no packet, and a
  // packet of the wrong type. The requirement for an int comes from the generator that reads
  // "seed".
  EXPECT_OK(
      validated.ValidateRequiredSidePackets({{"seed", MakePacket<int>(1)}}));
  EXPECT_THAT(
      validated.ValidateRequiredSidePackets({}),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "ValidateRequiredSidePackets failed to validate: \n; Side "
               "packet \"seed\" is required but was not provided."));
  EXPECT_THAT(validated.ValidateRequiredSidePackets(
                  {{"seed", MakePacket<float>(1.0f)}}),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Side packet \"seed\" failed validation: ")));
  EXPECT_OK(validated.CanAcceptSidePackets({{"seed", MakePacket<int>(1)}}));
  // A packet made inside the graph may not also be given from outside, even when its type is
  // right, because the name would then have two producers.
  EXPECT_THAT(validated.CanAcceptSidePackets({{"middle", MakePacket<int>(1)}}),
              StatusIs(absl::StatusCode::kUnknown,
                       "; Side packet \"middle\" is both provided and "
                       "generated by a PacketGenerator."));
}

// Packets and packet types are checked by separate calls with different rules. A run may omit the
// optional packet, but the type check wants an entry for every side packet used here, optional or
// not.
TEST(ValidatedGraphConfigTest, OptionalSidePacketsMayBeMissingOnlyAsPackets) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { calculator: "SidePacketCalculator" input_side_packet: "OPT:maybe" }
  )pb")));
  EXPECT_OK(validated.ValidateRequiredSidePackets({}));
  EXPECT_THAT(validated.ValidateRequiredSidePacketTypes({}),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Side packet \"maybe\" is required but was "
                                 "not provided.")));
  std::map<std::string, PacketType> types;
  // Indexing the map creates the entry with a default PacketType, which is then set to float. The
  // contract asks for int, so the name is found and the type is refused.
  types["maybe"].Set<float>();
  EXPECT_THAT(validated.ValidateRequiredSidePacketTypes(types),
              StatusIs(absl::StatusCode::kUnknown,
                       HasSubstr("Side packet \"maybe\" has incorrect type.")));
  // Setting the same entry again replaces float by int, which leaves the type as the only
  // difference between the failing and the passing call.
  types["maybe"].Set<int>();
  EXPECT_OK(validated.ValidateRequiredSidePacketTypes(types));
}

// The graph-level setting is a shorthand that validation rewrites: num_threads disappears from the
// resulting configuration and comes back as an option of the unnamed executor. Code reading the
// validated configuration should look for it there.
TEST(ValidatedGraphConfigTest, GraphNumThreadsBecomesTheDefaultExecutor) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    num_threads: 4
    node { calculator: "IntCalculator" output_stream: "x" }
  )pb")));
  EXPECT_THAT(validated.Config(), EqualsProto(Config(R"pb(
                node { calculator: "IntCalculator" output_stream: "x" }
                executor {
                  options {
                    [quorvanta.ThreadPoolExecutorOptions.ext] { num_threads: 4 }
                  }
                }
              )pb")));
}

// A handler set on the graph is copied into nodes that have none and leaves a node's own choice
// alone, so later code can read the handler from the node. The named executor "side" is present to
// check a second kind of default in the same graph.
TEST(ValidatedGraphConfigTest, GraphInputStreamHandlerIsTheNodeDefault) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream_handler { input_stream_handler: "GraphHandler" }
    executor { name: "side" }
    node { calculator: "IntCalculator" output_stream: "x" executor: "side" }
    node {
      calculator: "IntCalculator"
      input_stream: "x"
      input_stream_handler { input_stream_handler: "OwnHandler" }
    }
  )pb")));
  EXPECT_EQ(
      validated.Config().node(0).input_stream_handler().input_stream_handler(),
      "GraphHandler");
  EXPECT_EQ(
      validated.Config().node(1).input_stream_handler().input_stream_handler(),
      "OwnHandler");
  // A named executor does not replace the default one.
  EXPECT_EQ(validated.Config().executor_size(), 2);
}

// The type information here flows against the data. The int consumer fixes the stream "any"; that
// output shares its type with the input of the same calculator, so the graph input "in" becomes
// int as well. The one-of input at the end is resolved the other way, from its producer.
TEST(ValidatedGraphConfigTest, AnyAndOneOfTypesAreResolvedAcrossEdges) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream: "in"
    node {
      calculator: "AnyPassCalculator"
      input_stream: "in"
      output_stream: "any"
    }
    node {
      calculator: "IntCalculator"
      input_stream: "any"
      output_stream: "ints"
    }
    node { calculator: "OneOfSinkCalculator" input_stream: "ints" }
  )pb")));
  // The edge is found by name, so the test does not depend on how many outputs come before it.
  const EdgeInfo& any_output =
      validated.OutputStreamInfos()[validated.OutputStreamIndex("any")];
  EXPECT_OK(any_output.packet_type->Validate(MakePacket<int>(3)));
  // Accepting an int would also be true of an unresolved any type. Only the refusal of a float
  // proves that the type was narrowed, which is why the checks come in such pairs.
  EXPECT_FALSE(any_output.packet_type->Validate(MakePacket<float>(3)).ok());
  // The graph input stream took the type of its first consumer, which is
  // the same as the int input downstream.
  EXPECT_OK(validated.OutputStreamInfos()[0].packet_type->Validate(
      MakePacket<int>(3)));
  EXPECT_FALSE(validated.OutputStreamInfos()[0]
                   .packet_type->Validate(MakePacket<float>(3))
                   .ok());
  // The one-of input became the exact int type of its producer.
  const EdgeInfo& one_of_input = validated.InputStreamInfos()[2];
  // This is edge 2, after "in" and "any". The calculator's contract allows float, so a refusal
  // here can come only from the narrowing.
  EXPECT_FALSE(one_of_input.packet_type->Validate(MakePacket<float>(3)).ok());
  EXPECT_OK(one_of_input.packet_type->Validate(MakePacket<int>(3)));
}

// A name is looked for at the producer and, failing that, at a consumer. The graph offers edges
// that succeed by each way and edges where neither end helps: one of any type and ones whose type
// is known but has no registered name.
TEST(ValidatedGraphConfigTest, RegisteredTypeNamesComeFromEitherEnd) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    input_stream: "in"
    input_stream: "in2"
    node {
      calculator: "TimestampCalculator"
      input_stream: "in"
      output_stream: "stamps"
    }
    node {
      calculator: "AnyPassCalculator"
      input_stream: "in2"
      output_stream: "anys"
    }
    node { calculator: "IntCalculator" output_stream: "ints" }
    node { calculator: "TimestampCalculator" output_side_packet: "side" }
    node { calculator: "TimestampCalculator" input_side_packet: "ext" }
    node {
      calculator: "SidePacketCalculator"
      input_side_packet: "N:unregistered"
    }
  )pb")));
  const std::string* name =
      QuorvantaTypeStringFromTypeId(TypeIdFor<Timestamp>());
  // The lookup returns a null pointer for a type without a registered name, so the test stops here
  // rather than dereference it below.
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(ValueOr(validated.RegisteredStreamTypeName("stamps")), *name);
  // The graph input stream is any type; its consumer's type is registered.
  EXPECT_EQ(ValueOr(validated.RegisteredStreamTypeName("in")), *name);
  EXPECT_THAT(
      validated.RegisteredStreamTypeName("anys"),
      StatusIs(absl::StatusCode::kUnknown,
               HasSubstr("Unable to find the type for stream \"anys\"")));
  // The type is known to be int, but int has no registered name here, so the lookup fails just as
  // it does for an unresolved type.
  EXPECT_THAT(
      validated.RegisteredStreamTypeName("ints"),
      StatusIs(absl::StatusCode::kUnknown,
               HasSubstr("Unable to find the type for stream \"ints\"")));
  // The code separates two failures: an undefined name is an invalid argument, while a defined
  // stream without a usable type name gives an unknown error.
  EXPECT_THAT(validated.RegisteredStreamTypeName("nope"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "; Stream \"nope\" is not defined in the config."));
  EXPECT_EQ(ValueOr(validated.RegisteredSidePacketTypeName("side")), *name);
  // "ext" is not produced by any node, so its type can come only from the calculator that reads
  // it.
  EXPECT_EQ(ValueOr(validated.RegisteredSidePacketTypeName("ext")), *name);
  EXPECT_THAT(
      validated.RegisteredSidePacketTypeName("unregistered"),
      StatusIs(absl::StatusCode::kUnknown,
               HasSubstr("Unable to find the type for side packet "
                         "\"unregistered\".  It may be set to AnyType")));
  EXPECT_THAT(validated.RegisteredSidePacketTypeName("nope"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "; Side packet \"nope\" is not defined in the config."));
}

// Exercises the overload that takes lists of configurations and templates plus the type of the
// graph to use. The top graph is itself chosen by name, and it refers by name to a template, so
// both lists must be registered before expansion starts.
TEST(ValidatedGraphConfigTest, InitializesFromRegisteredConfigsAndTemplates) {
  CalculatorGraphTemplate templ;
  ASSERT_TRUE(ParseTextProto(
      R"pb(
        config {
          type: "Templated"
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
  // The dictionary supplies "IntCalculator" for the parameter "calc". The template's rule puts
  // that value in place of "Placeholder", so the name that reaches validation is a registered one.
  const CalculatorGraphConfig top = Config(R"pb(
    type: "Top"
    node { calculator: "IntCalculator" output_stream: "a" }
    node {
      calculator: "Templated"
      input_stream: "IN:a"
      output_stream: "OUT:b"
      options {
        [quorvanta.TemplateSubgraphOptions.ext] {
          dict {
            arg {
              key: "calc"
              value { str: "IntCalculator" }
            }
          }
        }
      }
    }
  )pb");
  ValidatedGraphConfig validated;
  // In the result the template's node carries the lower-case prefix "templated__" and the streams
  // "a" and "b" of the calling node, the same renaming that a plain subgraph gets.
  ASSERT_OK(validated.Initialize({top}, {templ}, "Top"));
  EXPECT_THAT(validated.Config(), EqualsProto(Config(R"pb(
                type: "Top"
                node { calculator: "IntCalculator" output_stream: "a" }
                node {
                  name: "templated__IntCalculator"
                  calculator: "IntCalculator"
                  input_stream: "a"
                  output_stream: "b"
                }
                executor {}
              )pb")));

  ValidatedGraphConfig unknown_type;
  // Nothing in either list has this type, so the lookup fails before there is a graph to validate.
  // A separate object is needed because the one above is already initialized.
  EXPECT_THAT(unknown_type.Initialize({top}, {templ}, "Missing"),
              StatusIs(absl::StatusCode::kNotFound,
                       "No registered object with name: Missing"));
}

TEST(ValidatedGraphConfigTest, SecondInitializeFails) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(Config(R"pb(
    node { calculator: "IntCalculator" output_stream: "x" }
  )pb")));
  // Even an empty configuration is refused, so the guard does not depend on the content of the
  // second call. Callers who want another graph need another object.
  EXPECT_THAT(validated.Initialize(CalculatorGraphConfig()),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("!initialized_ValidatedGraphConfig can be "
                                 "initialized only once.")));
}

// One row of an error table: a configuration that parses but must not validate, and the status
// expected for it.
struct ErrorCase {
  const char* config;
  absl::StatusCode code;
  // The whole message when `exact`, else a part of it.
  std::string message;
  // Whole-message comparison is for texts the test can spell out completely. Rows whose message
  // continues with further detail leave this false and name just the telling part.
  bool exact = false;
};

// Each row gets its own ValidatedGraphConfig, so one failure cannot influence the next. The trace
// prints the configuration beside a failed expectation, since the line number alone would not tell
// which row it was.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.config);
    ValidatedGraphConfig validated;
    const absl::Status status = validated.Initialize(Config(c.config));
    if (c.exact) {
      EXPECT_THAT(status, StatusIs(c.code, c.message));
    } else {
      EXPECT_THAT(status, StatusIs(c.code, HasSubstr(c.message)));
    }
    // A failed Initialize must not leave the object looking usable.
    EXPECT_FALSE(validated.Initialized());
  }
}

// Graph inputs count as producers, so an input stream "x" and a node output "x" clash just like
// two node outputs. Side packets follow the same single-producer rule. Cycles are reported for
// generators and calculators alike, and nodes outside the cycle are left out of the list.
TEST(ValidatedGraphConfigTest, TopologyErrorsAreStatuses) {
  // In the second calculator cycle the source of "z" is fine and is not listed, yet it still
  // counts for naming: it is the first IntCalculator, so the two nodes in the cycle appear as
  // IntCalculator_2 and IntCalculator_3. Generators have no such names and are described by their
  // side packets.
  ExpectErrors({
      {R"pb(node { calculator: "IntCalculator" output_stream: "x" }
            node { calculator: "IntCalculator" output_stream: "x" })pb",
       absl::StatusCode::kUnknown, "; Output Stream \"x\" defined twice.",
       true},
      {R"pb(input_stream: "x"
            node { calculator: "IntCalculator" output_stream: "x" })pb",
       absl::StatusCode::kUnknown, "; Output Stream \"x\" defined twice.",
       true},
      {R"pb(node { calculator: "IntCalculator" input_stream: "ghost" })pb",
       absl::StatusCode::kUnknown,
       "; Input Stream \"ghost\" for node with sorted index 0 name "
       "IntCalculator does not have a corresponding output stream.",
       true},
      {R"pb(node {
              name: "a"
              calculator: "IntCalculator"
              input_stream: "y"
              output_stream: "x"
            }
            node {
              name: "b"
              calculator: "IntCalculator"
              input_stream: "x"
              output_stream: "y"
            })pb",
       absl::StatusCode::kUnknown,
       "; Generator side packet cycle or calculator stream cycle detected in "
       "graph: [a, b]",
       true},
      {R"pb(node { calculator: "IntCalculator" output_stream: "z" }
            node {
              calculator: "IntCalculator"
              input_stream: "y"
              output_stream: "x"
            }
            node {
              calculator: "IntCalculator"
              input_stream: "x"
              output_stream: "y"
            })pb",
       absl::StatusCode::kUnknown,
       "; Generator side packet cycle or calculator stream cycle detected in "
       "graph: [IntCalculator_2, IntCalculator_3]",
       true},
      {R"pb(node {
              calculator: "SidePacketCalculator"
              output_side_packet: "OUT:s"
            }
            node {
              calculator: "SidePacketCalculator"
              output_side_packet: "OUT:s"
            })pb",
       absl::StatusCode::kUnknown, "; Output Side Packet \"s\" defined twice.",
       true},
      {R"pb(packet_generator {
              packet_generator: "IntGenerator"
              input_side_packet: "q"
              output_side_packet: "p"
            }
            packet_generator {
              packet_generator: "IntGenerator"
              input_side_packet: "p"
              output_side_packet: "q"
            })pb",
       absl::StatusCode::kUnknown,
       "; Generator side packet cycle or calculator stream cycle detected in "
       "graph: [[IntGenerator, input side packet: q, and output side packet: "
       "p], [IntGenerator, input side packet: p, and output side packet: q]]",
       true},
      {R"pb(input_stream: "Bad"
            node { calculator: "IntCalculator" output_stream: "x" })pb",
       absl::StatusCode::kInvalidArgument,
       "TAG:index:name is invalid, \"Bad\""},
      {R"pb(output_stream: "x:y"
            node { calculator: "IntCalculator" output_stream: "y" })pb",
       absl::StatusCode::kInvalidArgument,
       "TAG:index:name is invalid, \"x:y\""},
  });
}

// Type names are built at run time with QuorvantaTypeStringOrDemangled, because the text for int
// and float is not fixed by the test. An unnamed node is described by its calculator and streams,
// a named one by its name.
TEST(ValidatedGraphConfigTest, TypeErrorsAreStatuses) {
  // In the second row "in" is read by an int consumer and by one that takes int or float. These
  // two agree, so the row checks that the only complaint is about "strict", which wants ints from
  // a float source.
  ExpectErrors({
      {R"pb(node { calculator: "FloatSourceCalculator" output_stream: "f" }
            node { calculator: "IntCalculator" input_stream: "f" })pb",
       absl::StatusCode::kUnknown,
       absl::StrCat(
           "Input stream \"f\" of calculator \"[IntCalculator, input stream: "
           "f, and no output streams]\" expects packets of type \"",
           QuorvantaTypeStringOrDemangled(TypeIdFor<int>()),
           "\" but the connected output stream will contain packets of type "
           "\"",
           QuorvantaTypeStringOrDemangled(TypeIdFor<float>()), "\""),
       true},
      {R"pb(input_stream: "in"
            node { calculator: "IntCalculator" input_stream: "in" }
            node {
              name: "floats"
              calculator: "OneOfSinkCalculator"
              input_stream: "in"
            }
            node { calculator: "FloatSourceCalculator" output_stream: "f" }
            node {
              name: "strict"
              calculator: "IntCalculator"
              input_stream: "f"
            })pb",
       absl::StatusCode::kUnknown,
       "Input stream \"f\" of calculator \"strict\" expects packets of type"},
      {R"pb(node {
              calculator: "SidePacketCalculator"
              output_side_packet: "FLOAT:s"
            }
            node {
              name: "user"
              calculator: "SidePacketCalculator"
              input_side_packet: "N:s"
            })pb",
       absl::StatusCode::kUnknown,
       absl::StrCat("Input side packet \"s\" of Calculator \"user\" expected a "
                    "packet of type \"",
                    QuorvantaTypeStringOrDemangled(TypeIdFor<int>()),
                    "\" but the connected output side packet will be of type "
                    "\"",
                    QuorvantaTypeStringOrDemangled(TypeIdFor<float>()), "\""),
       true},
  });
}

// Errors found while setting up separate nodes are gathered before Initialize returns: two unknown
// calculators give one status that names both. The rows go on to contracts that fail, tags that do
// not match a contract, malformed names, bad input_stream_info entries, repeated node options, and
// unknown generators and status handlers.
TEST(ValidatedGraphConfigTest, NodeErrorsAreCombinedStatuses) {
  // The code of a row shows where the failure arose. A refusing contract keeps its own
  // failed-precondition code, an unregistered name gives not found, and a malformed tag in a
  // node's streams gives unknown because it stops the tag maps from being built.
  ExpectErrors({
      {R"pb(node { calculator: "NoSuchCalculator" }
            node { calculator: "AlsoMissing" })pb",
       absl::StatusCode::kNotFound,
       "ValidatedGraphConfig Initialization failed.\nNo registered object "
       "with name: NoSuchCalculator; Unable to find Calculator "
       "\"NoSuchCalculator\"\nNo registered object with name: AlsoMissing; "
       "Unable to find Calculator \"AlsoMissing\"",
       true},
      {R"pb(node { calculator: "RefusingCalculator" })pb",
       absl::StatusCode::kFailedPrecondition,
       "ValidatedGraphConfig Initialization failed.\nRefusingCalculator: "
       "contract refused",
       true},
      {R"pb(node {
              calculator: "TaggedCalculator"
              input_stream: "X:x"
              output_stream: "OUT:y"
            })pb",
       absl::StatusCode::kInvalidArgument,
       "TaggedCalculator::GetContract failed to validate: \nFor input "
       "streams ValidatePacketTypeSet failed:\nFailed to get tag \"IN\" index "
       "0\nTag \"X\" index 0 was not expected."},
      {R"pb(node { calculator: "IntCalculator" input_stream: "lower:x" })pb",
       absl::StatusCode::kUnknown, "Unable to initialize TagMaps for node."},
      {R"pb(input_stream: "in"
            node {
              calculator: "IntCalculator"
              input_stream: "in"
              input_stream_info { tag_index: "NOPE" }
            })pb",
       absl::StatusCode::kInvalidArgument,
       "; Input stream with tag_index \"NOPE\" requested in InputStreamInfo "
       "but is not an input stream of the calculator."},
      {R"pb(input_stream: "in"
            node {
              calculator: "IntCalculator"
              input_stream: "in"
              input_stream_info { tag_index: ":0" }
              input_stream_info { tag_index: "" back_edge: true }
            })pb",
       absl::StatusCode::kInvalidArgument,
       "; Input stream with tag_index \"\" has more than one InputStreamInfo."},
      {R"pb(input_stream: "in"
            node {
              calculator: "IntCalculator"
              input_stream: "in"
              input_stream_info { tag_index: "a:b:c" }
            })pb",
       absl::StatusCode::kInvalidArgument, "TAG:index is invalid"},
      {R"pb(node {
              calculator: "IntCalculator"
              node_options {
                [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {}
              }
              node_options {
                [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {}
              }
            })pb",
       absl::StatusCode::kInternal,
       "type_urls.insert(options.type_url()).secondOptions type: "
       "'type.googleapis.com/quorvanta.ThreadPoolExecutorOptions' specified "
       "more than once for a single calculator node config."},
      {R"pb(packet_generator { packet_generator: "NoSuchGenerator" })pb",
       absl::StatusCode::kNotFound,
       "No registered object with name: NoSuchGenerator; Unable to find "
       "PacketGenerator \"NoSuchGenerator\""},
      {R"pb(status_handler { status_handler: "NoSuchHandler" })pb",
       absl::StatusCode::kNotFound,
       "No registered object with name: NoSuchHandler; Unable to find "
       "StatusHandler \"NoSuchHandler\""},
  });
}

// An executor without a name configures the default one, so it conflicts with the graph-level
// num_threads and with a second unnamed entry. Writing "default" out is refused, as are "gpu" and
// "__private", and a node may only use an executor that the graph declares.
TEST(ValidatedGraphConfigTest, ExecutorErrorsAreStatuses) {
  ExpectErrors({
      {R"pb(num_threads: 2
            executor { type: "ThreadPoolExecutor" })pb",
       absl::StatusCode::kInvalidArgument,
       "ExecutorConfig for the default executor and the graph-level "
       "num_threads field should not both be specified.",
       true},
      {R"pb(executor {}
            executor {})pb",
       absl::StatusCode::kInvalidArgument,
       "ExecutorConfig for the default executor is duplicate.", true},
      {R"pb(executor { name: "e" }
            executor { name: "e" })pb",
       absl::StatusCode::kInvalidArgument,
       "; ExecutorConfig for \"e\" is duplicate.", true},
      {R"pb(executor { name: "gpu" })pb", absl::StatusCode::kInvalidArgument,
       "; \"gpu\" is a reserved executor name.", true},
      {R"pb(node { calculator: "IntCalculator" executor: "default" })pb",
       absl::StatusCode::kInvalidArgument,
       "; \"default\" is a reserved executor name.", true},
      {R"pb(node { calculator: "IntCalculator" executor: "__private" })pb",
       absl::StatusCode::kInvalidArgument,
       "; \"__private\" is a reserved executor name.", true},
      {R"pb(node { calculator: "IntCalculator" executor: "e" })pb",
       absl::StatusCode::kInvalidArgument,
       "; The executor \"e\" is not declared in an ExecutorConfig.", true},
  });
}

// The same configuration fails in two ways. Without a registry "SelfGraph" is just an unknown
// calculator. Once it is registered as a graph that contains itself, expansion would never finish,
// so it has to be detected and reported.
TEST(ValidatedGraphConfigTest, ExpansionErrorsEndInitialization) {
  ExpectErrors({
      {R"pb(node { calculator: "SelfGraph" })pb", absl::StatusCode::kNotFound,
       "Unable to find Calculator \"SelfGraph\""},
  });
  // Created after the first check and handed only to the call below, so the registration cannot
  // affect the table above.
  GraphRegistry registry;
  registry.Register("SelfGraph",
                    Config(R"pb(node { calculator: "SelfGraph" })pb"));
  ValidatedGraphConfig validated;
  EXPECT_THAT(validated.Initialize(
                  Config(R"pb(node { calculator: "SelfGraph" })pb"), &registry),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("contains itself")));
}

// Graphs given as lists are registered under their type before the wanted one is looked up, and a
// registration can fail for a bad or repeated name. These failures have to come back as statuses,
// because the type text is input from the caller.
TEST(ValidatedGraphConfigTest, BadGraphTypesAreStatusesNotCrashes) {
  const CalculatorGraphConfig a = Config(R"pb(type: "A")pb");
  const CalculatorGraphConfig qualified = Config(R"pb(type: "x::A")pb");
  ValidatedGraphConfig twice;
  // The wanted type "A" exists, but registering the second copy already fails, so the duplicate is
  // reported and neither copy is picked.
  EXPECT_THAT(twice.Initialize({a, a}, {}, "A"),
              StatusIs(absl::StatusCode::kAlreadyExists,
                       "Graph type \"A\" cannot be registered: Function with "
                       "name A already registered."));
  ValidatedGraphConfig bad_name;
  EXPECT_THAT(bad_name.Initialize({qualified}, {}, "A"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Graph type \"x::A\" cannot be registered: A "
                       "registered class name must be either fully qualified "
                       "with a leading :: or unqualified, got: x::A."));
  // "::quorvanta::A" is registered also under its short name A.
  const CalculatorGraphConfig top = Config(R"pb(type: "::quorvanta::A")pb");
  CalculatorGraphTemplate a_template;
  *a_template.mutable_config() = a;
  ValidatedGraphConfig short_name_taken;
  // The configuration list is registered before the templates. The qualified graph therefore takes
  // the short name A first, and the template of type "A" then finds it occupied.
  EXPECT_THAT(short_name_taken.Initialize({top}, {a_template}, "A"),
              StatusIs(absl::StatusCode::kAlreadyExists,
                       "Graph type \"A\" cannot be registered: Function with "
                       "name A already registered."));
  ValidatedGraphConfig short_name_first;
  // In the opposite order there is no error: "A" is registered first, and the qualified graph can
  // still be registered under its full name even though the short one is gone.
  EXPECT_OK(short_name_first.Initialize({a, top}, {}, "A"));
}

// Collects inputs at the edge of what the parser accepts. Some are valid, for instance a node that
// reads its own output through a back edge. Others fail late: a back edge from a stream that
// nobody produces passes the ordering step and is caught only when its upstream is looked up.
TEST(ValidatedGraphConfigTest, OddConfigurationsNeverEndTheProcess) {
  // Each validates or fails with its own status; none may end the process.
  struct Case {
    const char* text;
    absl::StatusCode code;
    // A part of the message; empty for a valid configuration.
    const char* message;
  };
  // Dots in calculator names act as separators: "..a..b" is looked up as "::a::::b", with one
  // leading dot dropped and the others turned into double colons. Indexes within a tag must start
  // at 0 without gaps, so "A:1:x" alone is refused for the missing index 0, and 10001 is refused
  // for exceeding the largest allowed id.
  const Case kCases[] = {
      {"", absl::StatusCode::kOk, ""},
      {R"pb(node {})pb", absl::StatusCode::kNotFound,
       "No registered object with name: ; Unable to find Calculator \"\""},
      {R"pb(node { calculator: "" name: "" })pb", absl::StatusCode::kNotFound,
       "No registered object with name: ; Unable to find Calculator \"\""},
      {R"pb(node { calculator: "." })pb", absl::StatusCode::kNotFound,
       "No registered object with name: ; Unable to find Calculator \".\""},
      {R"pb(node { calculator: "..a..b" })pb", absl::StatusCode::kNotFound,
       "No registered object with name: ::a::::b; Unable to find Calculator "
       "\"..a..b\""},
      {R"pb(package: "..."
            node { calculator: "IntCalculator" })pb",
       absl::StatusCode::kOk, ""},
      {R"pb(node { calculator: "IntCalculator" input_stream: "" })pb",
       absl::StatusCode::kUnknown,
       "Unable to initialize TagMaps for node.\nTAG:index:name is invalid, "
       "\"\" does not match"},
      {R"pb(node { calculator: "IntCalculator" output_stream: "A:10001:x" })pb",
       absl::StatusCode::kUnknown,
       "(index64)<=(internal::kMaxCollectionItemId)"},
      {R"pb(node { calculator: "IntCalculator" output_stream: "A:1:x" })pb",
       absl::StatusCode::kUnknown,
       "Not all indexes were assigned names.  Tag \"A\" has the following:\n"
       "index 0 name <missing>\nindex 1 name \"x\""},
      {R"pb(node {
              calculator: "IntCalculator"
              output_stream: "x"
              input_stream: "x"
              input_stream_info { tag_index: "" back_edge: true }
            })pb",
       absl::StatusCode::kOk, ""},
      {R"pb(node {
              calculator: "IntCalculator"
              input_stream: "never_produced"
              input_stream_info { tag_index: "" back_edge: true }
            })pb",
       absl::StatusCode::kInternal,
       "iter != stream_to_producer_.end()Unable to find upstream edge for "
       "back edge \"never_produced\" (shouldn't have passed validation)."},
      {R"pb(input_stream: "in"
            node {
              calculator: "IntCalculator"
              input_stream: "in"
              input_stream_info { tag_index: "" back_edge: true }
            })pb",
       absl::StatusCode::kOk, ""},
      {R"pb(node { calculator: "TaggedCalculator" })pb",
       absl::StatusCode::kInvalidArgument,
       "TaggedCalculator::GetContract failed to validate: \nFor input streams "
       "ValidatePacketTypeSet failed:\nFailed to get tag \"IN\" index 0"},
      {R"pb(node {
              calculator: "SidePacketCalculator"
              input_side_packet: "N:s"
              output_side_packet: "OUT:s"
            })pb",
       absl::StatusCode::kUnknown,
       "Generator side packet cycle or calculator stream cycle detected in "
       "graph: [SidePacketCalculator]"},
      {R"pb(packet_generator {
              packet_generator: "IntGenerator"
              input_side_packet: "s"
              output_side_packet: "s"
            })pb",
       absl::StatusCode::kUnknown,
       "Generator side packet cycle or calculator stream cycle detected in "
       "graph: [[IntGenerator, input side packet: s, and output side packet: "
       "s]]"},
      {R"pb(packet_generator { packet_generator: "" })pb",
       absl::StatusCode::kNotFound,
       "No registered object with name: ; Unable to find PacketGenerator "
       "\"\""},
      {R"pb(status_handler {
              status_handler: "IntStatusHandler"
              input_side_packet: "Bad"
            })pb",
       absl::StatusCode::kUnknown,
       "NodeTypeInfo Initialization failed.\nTAG:index:name is invalid, "
       "\"Bad\" does not match"},
      {R"pb(executor { name: "" }
            executor { name: "__" }
            num_threads: -3)pb",
       absl::StatusCode::kInvalidArgument,
       "ExecutorConfig for the default executor and the graph-level "
       "num_threads field should not both be specified."},
      {R"pb(num_threads: -3)pb", absl::StatusCode::kOk, ""},
      {R"pb(node { calculator: "IntCalculator" executor: "" })pb",
       absl::StatusCode::kOk, ""},
      {R"pb(node {
              calculator: "IntCalculator"
              node_options {}
              node_options {}
            })pb",
       absl::StatusCode::kInternal,
       "type_urls.insert(options.type_url()).secondOptions type: '' "
       "specified more than once for a single calculator node config."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ValidatedGraphConfig validated;
    const absl::Status status = validated.Initialize(Config(c.text));
    EXPECT_THAT(status, StatusIs(c.code, HasSubstr(c.message)));
    // Holds for valid and invalid rows alike: the object counts as initialized exactly when
    // Initialize returned OK.
    EXPECT_EQ(validated.Initialized(), status.ok());
  }
}

// Records at Open its optional side packet OPT, or -1 when the run has none.
// It has an input stream, so every run opens it.
class OptionalSidePacketProbeCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    // The tag is requested without HasTag, so the node must declare OPT in its configuration;
    // optional refers to the packet given at run time.
    cc->InputSidePackets().Tag("OPT").Set<int>().Optional();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // At Open, unlike in the contract, HasTag tells whether this run supplied the packet. It has
    // to be asked before Get, since a declared tag may have no packet. The test passes 7 and 8, so
    // -1 cannot be mistaken for a real value.
    seen->push_back(cc->InputSidePackets().HasTag("OPT")
                        ? cc->InputSidePackets().Tag("OPT").Get<int>()
                        : -1);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
  // Static because the graph creates the calculator objects itself and the test has no way to hand
  // one a pointer. It must point to a live vector before a run starts, as Open writes through it
  // without a check.
  static std::vector<int>* seen;
};
std::vector<int>* OptionalSidePacketProbeCalculator::seen = nullptr;
QUORVANTA_REGISTER_CALCULATOR(OptionalSidePacketProbeCalculator);

// Each run sees exactly the optional side packets given to it, whatever
// the run before it was given.
TEST(OptionalSidePacketGraphTest, EachRunSeesItsOwnOptionalSidePackets) {
  std::vector<int> seen;
  OptionalSidePacketProbeCalculator::seen = &seen;
  CalculatorGraph graph;
  // The graph is initialized once and then run five times. A packet that stuck to the graph after
  // one run could show up in a later one, and a new graph for each run would hide that.
  ASSERT_OK(graph.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(R"pb(
    executor { type: "ApplicationThreadExecutor" }
    input_stream: "in"
    node {
      calculator: "OptionalSidePacketProbeCalculator"
      input_stream: "in"
      input_side_packet: "OPT:opt"
    }
  )pb")));
  // No packet is ever sent to "in". Closing the inputs after the start tells the graph that none
  // will come, which lets WaitUntilDone return. The explicit return type is needed because the
  // macros return a status from inside the lambda.
  auto run =
      [&graph](
          const std::map<std::string, Packet>& side_packets) -> absl::Status {
    QUORVANTA_RETURN_IF_ERROR(graph.StartRun(side_packets));
    QUORVANTA_RETURN_IF_ERROR(graph.CloseAllInputStreams());
    return graph.WaitUntilDone();
  };
  // The order covers the possible changes between runs: absent to given, given to absent, absent
  // twice in a row, and absent to a different value. Leftovers from the second run would turn the
  // third entry into 7.
  ASSERT_OK(run({}));
  ASSERT_OK(run({{"opt", MakePacket<int>(7)}}));
  ASSERT_OK(run({}));
  ASSERT_OK(run({}));
  ASSERT_OK(run({{"opt", MakePacket<int>(8)}}));
  EXPECT_THAT(seen, ElementsAre(-1, 7, -1, -1, 8));
  // The vector is about to go out of scope, so the static pointer is cleared rather than left
  // pointing to it.
  OptionalSidePacketProbeCalculator::seen = nullptr;
}

// An unlisted node type is a programming error and not bad input, so it ends the process instead
// of returning a status. EXPECT_DEATH runs the statement in a child process and matches its error
// output, which must contain the number 9. The suite name ends in DeathTest because GoogleTest
// runs such suites ahead of the others.
TEST(NodeTypeInfoDeathTest, UnknownNodeTypeEndsTheProcess) {
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::STATUS_HANDLER),
            "Status Handler");
  EXPECT_DEATH(NodeTypeInfo::NodeTypeToString(static_cast<NodeType>(9)),
               "Unknown NodeTypeInfo::NodeType: 9");
}

}  // namespace
}  // namespace quorvanta
