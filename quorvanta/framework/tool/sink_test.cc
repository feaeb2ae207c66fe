/*
 * Pins down what the sink helpers write into a CalculatorGraphConfig: the names and order of the
 * added nodes, their stream and side-packet connections, and the options that lead back to the
 * caller's target. A vector sink adds a callback node followed by the packet node that supplies
 * its side packet, the two being joined by a shared side-packet name. Sink targets are also looked
 * up in SinkTargetRegistry by address and packet type, and the tests release them before the local
 * targets go out of scope. No graph is run here; the checks read the configuration, the registry
 * and the returned side packets.
 */
#include "quorvanta/framework/tool/sink.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/sink_target_registry.h"

namespace quorvanta {
namespace tool {
namespace {
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;
using Options = CallbackPacketCalculatorOptions;
using VectorCallback = std::function<void(const std::vector<Packet>&)>;

// Keeps the nodes' order, so ElementsAre on the result checks both the names and the positions at
// which a sink inserted its nodes.
std::vector<std::string> NodeNames(const CalculatorGraphConfig& config) {
  std::vector<std::string> names;
  for (const auto& node : config.node()) names.push_back(node.name());
  return names;
}

// Adds two sinks for the same stream, so the second pair must get new names. The "_02" suffix
// appears on both node names and on the side packet, which keeps each callback node joined to its
// own packet node.
TEST(SinkTest, VectorSinkAddsACallbackAndAPacketNode) {
  CalculatorGraphConfig config;
  std::vector<Packet> first;
  std::vector<Packet> second;
  AddVectorSink("out", &config, &first);
  AddVectorSink("out", &config, &second);
  EXPECT_THAT(
      NodeNames(config),
      ElementsAre(
          "callback_calculator_that_collects_stream_out",
          "callback_packet_calculator_that_generators_out_callback",
          "callback_calculator_that_collects_stream_out_02",
          "callback_packet_calculator_that_generators_out_callback_02"));
  // Nodes 0 and 1 belong to the first sink; 2 and 3 are the second sink's, where the suffixed
  // names have to agree with each other.
  const CalculatorGraphConfig::Node& callback = config.node(2);
  EXPECT_EQ(callback.calculator(), "CallbackCalculator");
  EXPECT_THAT(callback.input_stream(), ElementsAre("out"));
  EXPECT_THAT(callback.input_side_packet(),
              ElementsAre("CALLBACK:out_callback_02"));
  const CalculatorGraphConfig::Node& packet_node = config.node(3);
  EXPECT_EQ(packet_node.calculator(), "CallbackPacketCalculator");
  EXPECT_THAT(packet_node.output_side_packet(), ElementsAre("out_callback_02"));
  const Options& options = packet_node.options().GetExtension(Options::ext);
  EXPECT_EQ(options.type(), Options::VECTOR_PACKET);
  // The options carry the target's address as text. Printing &second with "%p" here gives the
  // expected text in the platform's own pointer format.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(&second));
  EXPECT_EQ(options.pointer(), address);
  EXPECT_TRUE(
      SinkTargetRegistry::IsRegistered(&second, Options::VECTOR_PACKET));
  // The registry knows targets by address, and these vectors are locals: an entry left behind
  // could match an unrelated object placed at the same address later.
  ReleaseSinkTarget(&first);
  ReleaseSinkTarget(&second);
  EXPECT_FALSE(
      SinkTargetRegistry::IsRegistered(&second, Options::VECTOR_PACKET));
}

TEST(SinkTest, PostStreamSinkRecordsAPacketTarget) {
  CalculatorGraphConfig config;
  Packet target;
  AddPostStreamPacketSink("out", &config, &target);
  // ASSERT rather than EXPECT, because node(1) is read next and must exist.
  ASSERT_THAT(config.node(), SizeIs(2));
  EXPECT_EQ(config.node(1).options().GetExtension(Options::ext).type(),
            Options::POST_STREAM_PACKET);
  EXPECT_TRUE(
      SinkTargetRegistry::IsRegistered(&target, Options::POST_STREAM_PACKET));
  ReleaseSinkTarget(&target);
}

// Starts from a graph that already has a node reading the side packet "seed", which forces the
// sink to derive another name.
TEST(SinkTest, SidePacketSinkReadsAFreeSidePacketName) {
  CalculatorGraphConfig config = ParseTextProtoOrDie<CalculatorGraphConfig>(
      R"pb(
        node { calculator: "PassThroughCalculator" input_side_packet: "seed" }
      )pb");
  Packet target;
  AddSidePacketSink("seed", &config, &target);
  // One node was there before, so the sink added three: the converter at 1, the node reading its
  // stream at 2, and one more.
  ASSERT_THAT(config.node(), SizeIs(4));
  const CalculatorGraphConfig::Node& convert = config.node(1);
  EXPECT_EQ(convert.name(), "calculator_converts_side_packet_seed");
  EXPECT_EQ(convert.calculator(),
            "QuorvantaInternalSidePacketToPacketStreamCalculator");
  // Another node reads "seed" already, so the sink reads a derived name.
  EXPECT_THAT(convert.input_side_packet(), ElementsAre("seed_02"));
  EXPECT_THAT(
      convert.output_stream(),
      ElementsAre("calculator_converts_side_packet_seed_output_stream"));
  // The converter's output stream is what the next node reads; this link carries the side packet
  // into the stream sink.
  EXPECT_THAT(
      config.node(2).input_stream(),
      ElementsAre("calculator_converts_side_packet_seed_output_stream"));
  ReleaseSinkTarget(&target);
}

// The two stream names are joined as "video_info" in both the node name and the side-packet name,
// and the tags INPUT and HEADER tell the streams apart.
TEST(SinkTest, CallbackWithHeaderNamesBothStreams) {
  CalculatorGraphConfig config;
  std::string side_packet;
  AddCallbackWithHeaderCalculator("video", "info", &config, &side_packet, true);
  EXPECT_EQ(side_packet, "video_info_callback");
  const CalculatorGraphConfig::Node& node = config.node(0);
  EXPECT_EQ(node.name(),
            "callback_calculator_that_collects_stream_and_header_video_info");
  EXPECT_EQ(node.calculator(), "CallbackWithHeaderCalculator");
  EXPECT_THAT(node.input_stream(), ElementsAre("INPUT:video", "HEADER:info"));
  EXPECT_THAT(node.input_side_packet(),
              ElementsAre("CALLBACK:video_info_callback"));
}

TEST(SinkTest, MultiStreamCallbackFillsTheSidePacketMap) {
  CalculatorGraphConfig config;
  std::map<std::string, Packet> side_packets;
  // An int sits under the very key the helper would use for its callback, so an overwrite would
  // show up in the Get<int> check below.
  side_packets["multi_callback_a_b_callback"] = MakePacket<int>(0);
  AddMultiStreamCallback(
      {"a", "b"}, [](const std::vector<Packet>&) {}, &config, &side_packets,
      true);
  const CalculatorGraphConfig::Node& node = config.node(0);
  EXPECT_EQ(node.name(), "multi_callback_a_b");
  EXPECT_THAT(node.input_stream(), ElementsAre("a", "b"));
  EXPECT_THAT(node.input_side_packet(),
              ElementsAre("OBSERVE_TIMESTAMP_BOUNDS:multi_callback_a_b_"
                          "observe_ts_bounds",
                          "VECTOR_CALLBACK:multi_callback_a_b_callback"));
  // The seeded entry plus the timestamp-bounds flag, which the final `true` argument asked for.
  ASSERT_THAT(side_packets, SizeIs(2));
  EXPECT_TRUE(side_packets["multi_callback_a_b_observe_ts_bounds"].Get<bool>());
  // An entry the caller already had is kept.
  EXPECT_EQ(side_packets["multi_callback_a_b_callback"].Get<int>(), 0);

  // This overload returns a single name and packet in a pair instead of filling a map. Its node is
  // appended to the same configuration after node 0.
  std::pair<std::string, Packet> side_packet;
  AddMultiStreamCallback(
      {"c"}, [](const std::vector<Packet>&) {}, &config, &side_packet);
  EXPECT_EQ(side_packet.first, "multi_callback_c_callback");
  EXPECT_TRUE(side_packet.second.Get<VectorCallback>() != nullptr);
}

using SinkDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so `config` and `name` are not changed here
// from one check to the next. The second argument is a pattern matched against what the child
// wrote to stderr.
TEST(SinkDeathTest, ProgrammingErrorsAreFatal) {
  CalculatorGraphConfig config;
  std::string name;
  std::vector<Packet> packets;
  EXPECT_DEATH(AddCallbackCalculator("out", &config, &name, false),
               "AddCallbackCalculator must use std::function");
  EXPECT_DEATH(AddCallbackWithHeaderCalculator("a", "b", &config, &name, false),
               "AddCallbackWithHeaderCalculator must use std::function");
  // Each null pointer is tried with the other argument valid, so the message shows which check
  // fired.
  EXPECT_DEATH(AddVectorSink("out", nullptr, &packets), "Check failed: config");
  EXPECT_DEATH(AddVectorSink("out", &config, nullptr),
               "Check failed: dumped_data");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
