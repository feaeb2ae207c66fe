/*
 * Checks a context directly, without a manager, over a real CalculatorState. The tests cover what
 * the context holds itself, such as its empty timestamp queue and the base-class views of its
 * shards, and what it reads through the state: options, counters, side packets and services.
 * Several also pin down behavior of the state, including its copy of the node config and what a
 * reset between runs clears. The death tests show which missing pointers are fatal and when.
 */
#include "quorvanta/framework/calculator_context.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
// An entry such as "B:1:b1" is later looked up as Get("B", 1), and "A:a" as Tag("A"). A malformed
// entry aborts the test with the parser's status.
std::shared_ptr<tool::TagMap> TagMapOf(std::vector<std::string> entries) {
  absl::StatusOr<std::shared_ptr<tool::TagMap>> tag_map =
      tool::TagMap::Create(entries);
  CHECK(tag_map.ok()) << tag_map.status();
  return *tag_map;
}

class CalculatorContextTest : public ::testing::Test {
 protected:
  CalculatorContextTest()
      : state_("n", 3, "SomeCalculator", CalculatorGraphConfig::Node(),
               nullptr),
        cc_(&state_, TagMapOf({"A:a", "B:0:b0", "B:1:b1"}),
            TagMapOf({"OUT:0:x", "OUT:1:y"})) {}

  // Must be declared before cc_, whose constructor receives its address.
  CalculatorState state_;
  CalculatorContext cc_;
};

TEST_F(CalculatorContextTest, FreshContextHasNoInputTimestampAndOkStatus) {
  EXPECT_EQ(cc_.InputTimestamp(), Timestamp::Unset());
  EXPECT_OK(cc_.GraphStatus());
  EXPECT_EQ(cc_.NodeName(), "n");
  EXPECT_EQ(cc_.NodeId(), 3);
  EXPECT_EQ(cc_.CalculatorType(), "SomeCalculator");
  EXPECT_EQ(cc_.GetProfilingContext(), nullptr);
}

TEST_F(CalculatorContextTest, BaseClassStreamsPointAtTheShardsWithTheSameId) {
  InputStreamSet& inputs = cc_.InputStreams();
  ASSERT_EQ(inputs.NumEntries(), 3);
  // Compares addresses, not contents: the view has to lead to the very shard that Inputs()
  // returns, so a change made through one is seen through the other.
  EXPECT_EQ(inputs.Tag("A"), &cc_.Inputs().Tag("A"));
  EXPECT_EQ(inputs.Get("B", 1), &cc_.Inputs().Get("B", 1));
  // Built once.
  EXPECT_EQ(&cc_.InputStreams(), &inputs);
  OutputStreamSet& outputs = cc_.OutputStreams();
  ASSERT_EQ(outputs.NumEntries(), 2);
  EXPECT_EQ(outputs.Get("OUT", 0), &cc_.Outputs().Get("OUT", 0));
  EXPECT_EQ(outputs.Get("OUT", 1), &cc_.Outputs().Get("OUT", 1));
}

TEST(CalculatorStateTest, OptionsAreReadFromTheStatesOwnCopyOfTheNode) {
  // Held on the heap so that it can be destroyed before the options are read. A state that merely
  // referred to the caller's node would then read freed memory.
  auto node = std::make_unique<CalculatorGraphConfig::Node>();
  ASSERT_TRUE(ParseTextProto(
      R"pb(
        calculator: "SomeCalculator"
        options {
          [quorvanta.PacketGeneratorWrapperCalculatorOptions.ext] {
            package: "pkg"
          }
        }
      )pb",
      node.get()));
  CalculatorState state("n", 0, "SomeCalculator", *node, nullptr);
  node.reset();
  CalculatorContext cc(&state, TagMapOf({}), TagMapOf({}));
  EXPECT_EQ(cc.Options<PacketGeneratorWrapperCalculatorOptions>().package(),
            "pkg");
  EXPECT_TRUE(
      cc.Options().HasExtension(PacketGeneratorWrapperCalculatorOptions::ext));
}

TEST_F(CalculatorContextTest, SetOffsetReachesEveryOutputStream) {
  OutputStreamSpec specs[2];
  for (OutputStreamSpec& spec : specs) {
    // Any error a stream reports while the offset is set becomes a test failure.
    spec.error_callback = [](absl::Status status) { ADD_FAILURE() << status; };
  }
  cc_.Outputs().Get("OUT", 0).SetSpec(&specs[0]);
  cc_.Outputs().Get("OUT", 1).SetSpec(&specs[1]);
  cc_.SetOffset(TimestampDiff(0));
  for (const OutputStreamSpec& spec : specs) {
    // The offset value 0 alone might not tell a set offset from an untouched one, so the flag is
    // checked too.
    EXPECT_TRUE(spec.offset_enabled);
    EXPECT_EQ(spec.offset, TimestampDiff(0));
  }
}

TEST_F(CalculatorContextTest, CountersAreNamedAfterTheNode) {
  BasicCounterFactory factory;
  state_.SetCounterFactory(&factory);
  Counter* frames = cc_.GetCounter("frames");
  // The node name "n" and "frames" joined by "-" give "n-frames". Equal pointers show that the
  // factory returns the existing counter when a name is asked for again.
  EXPECT_EQ(frames, factory.GetCounter("n-frames"));
  EXPECT_EQ(cc_.GetCounter("frames"), frames);
  EXPECT_EQ(cc_.GetCounterFactory(), &factory);
}

TEST_F(CalculatorContextTest, SidePacketsAndServicesComeFromTheState) {
  PacketSet side_packets(TagMapOf({"SEED:seed"}));
  side_packets.Tag("SEED") = MakePacket<int>(7);
  state_.SetInputSidePackets(&side_packets);
  EXPECT_EQ(cc_.InputSidePackets().Tag("SEED").Get<int>(), 7);

  const GraphService<std::string> kName("test.Name");
  // A service that was not given to the node yields an empty packet, not a failure.
  EXPECT_TRUE(cc_.GetServicePacket(kName).IsEmpty());
  ASSERT_OK(state_.SetServicePacket(kName, MakePacket<std::string>("x")));
  // Setting the same service twice succeeds, and the later packet replaces the earlier: "y" is
  // read back, not "x".
  ASSERT_OK(state_.SetServicePacket(kName, MakePacket<std::string>("y")));
  EXPECT_EQ(cc_.GetServicePacket(kName).Get<std::string>(), "y");
}

class CalculatorContextResetDeathTest : public CalculatorContextTest {
 protected:
  CalculatorContextResetDeathTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(CalculatorContextResetDeathTest,
       ResetBetweenRunsForgetsTheRunsPointers) {
  BasicCounterFactory factory;
  PacketSet side_packets(0);
  // Both pointers are set first, so the deaths below come from the reset and not from pointers
  // that were never there.
  state_.SetCounterFactory(&factory);
  state_.SetInputSidePackets(&side_packets);
  state_.ResetBetweenRuns();
  EXPECT_DEATH(cc_.GetCounter("frames"), "Check failed: counter_factory_");
  EXPECT_DEATH(cc_.InputSidePackets(), "input_side_packets_");
}

TEST(CalculatorContextDeathTest, MissingStateOrPointersAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Constructing with a null state succeeds; the check fires only when NodeName() goes through
  // state().
  CalculatorContext no_state(nullptr, TagMapOf({}), TagMapOf({}));
  EXPECT_DEATH(no_state.NodeName(), "Check failed: calculator_state_");
  CalculatorState state("n", 0, "C", CalculatorGraphConfig::Node(), nullptr);
  EXPECT_DEATH(state.GetCounterFactory(), "Check failed: counter_factory_");
  // The setters refuse null at once, whereas the counter factory above is checked only when it is
  // fetched.
  EXPECT_DEATH(state.SetInputSidePackets(nullptr),
               "Check failed: input_side_packets");
  EXPECT_DEATH(state.SetOutputSidePackets(nullptr),
               "Check failed: output_side_packets");
}

}  // namespace
}  // namespace quorvanta
