// The sinks and callback calculators in running graphs.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/sink.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "7@3" for a packet holding 7 at 3.
std::vector<std::string> Describe(const std::vector<Packet>& packets) {
  std::vector<std::string> described;
  for (const Packet& packet : packets) {
    described.push_back(
        absl::StrCat(packet.Get<int>(), "@", packet.Timestamp().DebugString()));
  }
  return described;
}

// Two pass-through nodes: "in" to "out", and "final" (one packet at
// PostStream()) to "final_out"; the second also forwards the side packet
// "seed" as the output side packet "seed_copy".
constexpr char kGraph[] = R"pb(
  input_stream: "in"
  input_stream: "final"
  node {
    calculator: "PassThroughCalculator"
    input_stream: "in"
    output_stream: "out"
  }
  node {
    calculator: "PassThroughCalculator"
    input_stream: "final"
    output_stream: "final_out"
    input_side_packet: "seed"
    output_side_packet: "seed_copy"
  }
)pb";

class SinkGraphTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ReleaseSinkTarget(&packets_);
    ReleaseSinkTarget(&final_packet_);
    ReleaseSinkTarget(&seed_packet_);
  }

  // One run: packets with `values` at 0, 1, 2 ... on "in", `final_value`
  // at PostStream() on "final" (none when negative), and `seed`.
  absl::Status RunOnce(CalculatorGraph& graph, const std::vector<int>& values,
                       int final_value, int seed) {
    QUORVANTA_RETURN_IF_ERROR(
        graph.StartRun({{"seed", MakePacket<int>(seed)}}));
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      QUORVANTA_RETURN_IF_ERROR(graph.AddPacketToInputStream(
          "in", MakePacket<int>(values[i]).At(Timestamp(i))));
    }
    if (final_value >= 0) {
      QUORVANTA_RETURN_IF_ERROR(graph.AddPacketToInputStream(
          "final", MakePacket<int>(final_value).At(Timestamp::PostStream())));
    }
    QUORVANTA_RETURN_IF_ERROR(graph.CloseAllInputStreams());
    return graph.WaitUntilDone();
  }

  std::vector<Packet> packets_;
  Packet final_packet_;
  Packet seed_packet_;
};

TEST_F(SinkGraphTest, SinksCollectStreamPostStreamAndSidePacketInTwoRuns) {
  CalculatorGraphConfig config =
      ParseTextProtoOrDie<CalculatorGraphConfig>(kGraph);
  AddVectorSink("out", &config, &packets_);
  AddPostStreamPacketSink("final_out", &config, &final_packet_);
  AddSidePacketSink("seed_copy", &config, &seed_packet_);
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));

  ASSERT_OK(RunOnce(graph, {10, 11, 12}, 99, 5));
  EXPECT_THAT(Describe(packets_), ElementsAre("10@0", "11@1", "12@2"));
  EXPECT_THAT(Describe({final_packet_}),
              ElementsAre("99@Timestamp::PostStream()"));
  EXPECT_THAT(Describe({seed_packet_}),
              ElementsAre("5@Timestamp::PostStream()"));

  packets_.clear();
  ASSERT_OK(RunOnce(graph, {20, 21}, 98, 6));
  EXPECT_THAT(Describe(packets_), ElementsAre("20@0", "21@1"));
  EXPECT_THAT(Describe({final_packet_}),
              ElementsAre("98@Timestamp::PostStream()"));
  EXPECT_THAT(Describe({seed_packet_}),
              ElementsAre("6@Timestamp::PostStream()"));
}

TEST_F(SinkGraphTest, PostStreamSinkWithoutSuchPacketStaysEmpty) {
  CalculatorGraphConfig config =
      ParseTextProtoOrDie<CalculatorGraphConfig>(kGraph);
  AddPostStreamPacketSink("out", &config, &final_packet_);
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  ASSERT_OK(RunOnce(graph, {1, 2, 3}, -1, 0));
  EXPECT_TRUE(final_packet_.IsEmpty());
}

// A configuration built elsewhere names a target this process never handed
// out: the run fails in the packet node's Open, before anything is written.
TEST_F(SinkGraphTest, ForgedPointerFailsTheRun) {
  std::vector<Packet> unregistered;
  char address[32];
  std::snprintf(address, sizeof(address), "%p",
                static_cast<void*>(&unregistered));
  for (const std::string& pointer :
       {std::string(address), std::string("1234"), std::string("nope")}) {
    SCOPED_TRACE(pointer);
    CalculatorGraphConfig config =
        ParseTextProtoOrDie<CalculatorGraphConfig>(kGraph);
    AddVectorSink("out", &config, &packets_);
    config.mutable_node(3)
        ->mutable_options()
        ->MutableExtension(CallbackPacketCalculatorOptions::ext)
        ->set_pointer(pointer);
    CalculatorGraph graph;
    ASSERT_OK(graph.Initialize(config));
    absl::Status status = graph.StartRun({{"seed", MakePacket<int>(0)}});
    if (status.ok()) {
      graph.CloseAllInputStreams().IgnoreError();
      status = graph.WaitUntilDone();
    }
    EXPECT_THAT(status, StatusIs(absl::StatusCode::kInvalidArgument,
                                 HasSubstr("Stored pointer value in options is "
                                           "invalid.")));
    EXPECT_THAT(unregistered, IsEmpty());
    EXPECT_THAT(packets_, IsEmpty());
  }
}

TEST(CallbackGraphTest, HeaderCalculatorFailsOnInputBeforeHeader) {
  CalculatorGraphConfig config = ParseTextProtoOrDie<CalculatorGraphConfig>(
      R"pb(
        input_stream: "in" input_stream: "header"
      )pb");
  std::string callback_name;
  AddCallbackWithHeaderCalculator("in", "header", &config, &callback_name,
                                  true);
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  ASSERT_OK(graph.StartRun(
      {{callback_name,
        MakePacket<std::function<void(const Packet&, const Packet&)>>(
            [](const Packet&, const Packet&) {})}}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_THAT(
      graph.WaitUntilDone(),
      StatusIs(absl::StatusCode::kUnknown, HasSubstr("Header not available!")));
}

TEST(CallbackGraphTest, MultiStreamCallbackSeesEveryInputSet) {
  CalculatorGraphConfig config = ParseTextProtoOrDie<CalculatorGraphConfig>(
      R"pb(
        input_stream: "a" input_stream: "b"
      )pb");
  std::vector<std::string> seen;
  std::map<std::string, Packet> side_packets;
  AddMultiStreamCallback(
      {"a", "b"},
      [&seen](const std::vector<Packet>& packets) {
        std::string line;
        for (const Packet& packet : packets) {
          line += packet.IsEmpty() ? "-" : std::to_string(packet.Get<int>());
        }
        seen.push_back(line);
      },
      &config, &side_packets);
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  ASSERT_OK(graph.StartRun(side_packets));
  ASSERT_OK(
      graph.AddPacketToInputStream("a", MakePacket<int>(1).At(Timestamp(0))));
  ASSERT_OK(
      graph.AddPacketToInputStream("b", MakePacket<int>(2).At(Timestamp(0))));
  ASSERT_OK(
      graph.AddPacketToInputStream("a", MakePacket<int>(3).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(seen, ElementsAre("12", "3-"));
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
