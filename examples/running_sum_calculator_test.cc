// Tests RunningSumCalculator in a graph of its own, through the public
// CalculatorGraph interface.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The `with_start` flag decides whether the node has a START tag at all. The calculator's contract
// and Open both test for that tag, so without it the sum begins at 0.
quorvanta::CalculatorGraphConfig SumGraph(bool with_start) {
  auto config =
      quorvanta::ParseTextProtoOrDie<quorvanta::CalculatorGraphConfig>(R"pb(
        input_stream: "in"
        output_stream: "sum"
        node {
          calculator: "RunningSumCalculator"
          input_stream: "IN:in"
          output_stream: "SUM:sum"
        }
      )pb");
  if (with_start) {
    config.mutable_node(0)->add_input_side_packet("START:start");
  }
  return config;
}

// Runs the graph on `values` at timestamps 0, 1, ... and returns the sums.
std::vector<int64_t> Sums(bool with_start, const std::vector<int>& values) {
  quorvanta::CalculatorGraph graph;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; after a failure the helper carries on.
  EXPECT_TRUE(graph.Initialize(SumGraph(with_start)).ok());
  std::vector<int64_t> sums;
  // The callback holds `sums` by reference and reads int64_t, the type the contract sets for SUM,
  // although the inputs are int.
  EXPECT_TRUE(graph
                  .ObserveOutputStream("sum",
                                       [&sums](const quorvanta::Packet& p) {
                                         sums.push_back(p.Get<int64_t>());
                                         return absl::OkStatus();
                                       })
                  .ok());
  std::map<std::string, quorvanta::Packet> side_packets;
  // The key is the name after the colon in "START:start", not the tag.
  if (with_start) side_packets["start"] = quorvanta::MakePacket<int>(10);
  EXPECT_TRUE(graph.StartRun(side_packets).ok());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(graph
                    .AddPacketToInputStream(
                        "in", quorvanta::MakePacket<int>(values[i]).At(
                                  quorvanta::Timestamp(i)))
                    .ok());
  }
  EXPECT_TRUE(graph.CloseInputStream("in").ok());
  // The vector has no lock, so it is read only once the run has ended. The input must be closed
  // first, or the graph would keep waiting for packets.
  EXPECT_TRUE(graph.WaitUntilDone().ok());
  return sums;
}

TEST(RunningSumCalculatorGraphTest, SumsFromZero) {
  // Running totals: 0+1=1, 1+2=3, 3+3=6, 6-4=2.
  EXPECT_THAT(Sums(false, {1, 2, 3, -4}), ElementsAre(1, 3, 6, 2));
}

TEST(RunningSumCalculatorGraphTest, SumsFromTheStartSidePacket) {
  // Starting from 10: 10+1=11, then 11+2=13.
  EXPECT_THAT(Sums(true, {1, 2}), ElementsAre(11, 13));
}

TEST(RunningSumCalculatorGraphTest, RefusesANodeWithoutItsInput) {
  auto config = SumGraph(false);
  // The graph still declares "in"; only the node loses its IN tag, which GetContract looks up
  // unconditionally. The error therefore comes from Initialize, before any run.
  config.mutable_node(0)->clear_input_stream();
  quorvanta::CalculatorGraph graph;
  EXPECT_THAT(std::string(graph.Initialize(config).message()),
              HasSubstr("Failed to get tag \"IN\" index 0"));
}

}  // namespace
