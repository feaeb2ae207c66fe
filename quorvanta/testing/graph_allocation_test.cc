// The heap allocations per packet of a pass-through chain through the graph,
// once its queues and contexts have reached their steady size, against a
// ceiling per case. The program counts the calls to the global operator new
// (except under a sanitizer, where the test is skipped).

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/allocation_counting.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

constexpr int kChainLength = 10;
constexpr int kWarmUpPackets = 1000;
constexpr int kPackets = 10000;

struct ChainCase {
  const char* name;
  // The executor configuration of the graph.
  const char* executor;
  // The graph's max_queue_size (0: the default limit, -1: no limit).
  int max_queue_size;
  // The most allocations allowed per 1,000 packets.
  int max_allocations_per_1000_packets;
};

class GraphSteadyStateAllocationTest
    : public ::testing::TestWithParam<ChainCase> {};

std::string ChainConfig(const ChainCase& chain_case) {
  std::string config = absl::StrCat(
      "input_stream: \"s0\"\nmax_queue_size: ", chain_case.max_queue_size, "\n",
      chain_case.executor, "\n");
  for (int i = 0; i < kChainLength; ++i) {
    absl::StrAppend(&config,
                    "node { calculator: \"PassThroughCalculator\" "
                    "input_stream: \"s",
                    i, "\" output_stream: \"s", i + 1, "\" }\n");
  }
  return config;
}

TEST_P(GraphSteadyStateAllocationTest,
       PassThroughChainStaysWithinItsAllocations) {
  if (!testing::CountsAllocations()) {
    GTEST_SKIP() << "a sanitizer owns operator new";
  }
  CalculatorGraphConfig config;
  ASSERT_TRUE(ParseTextProto(ChainConfig(GetParam()), &config));
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  std::atomic<int64_t> received{0};
  int64_t last = -1;
  ASSERT_OK(graph.ObserveOutputStream(
      absl::StrCat("s", kChainLength), [&](const Packet& packet) {
        EXPECT_GT(packet.Timestamp().Value(), last);
        last = packet.Timestamp().Value();
        received.fetch_add(1, std::memory_order_relaxed);
        return absl::OkStatus();
      }));
  ASSERT_OK(graph.StartRun({}));
  const Packet packet = MakePacket<int64_t>(1);
  int64_t t = 0;
  // The status matchers build strings; a plain test of ok() does not.
  const std::string input = "s0";
  for (; t < kWarmUpPackets; ++t) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream(input, packet.At(Timestamp(t))).ok());
  }
  ASSERT_OK(graph.WaitUntilIdle());
  const int64_t before = testing::NumHeapAllocations();
  for (; t < kWarmUpPackets + kPackets; ++t) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream(input, packet.At(Timestamp(t))).ok());
  }
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  const int64_t allocations = testing::NumHeapAllocations() - before;
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_EQ(received.load(), kWarmUpPackets + kPackets);
  EXPECT_LE(allocations,
            GetParam().max_allocations_per_1000_packets * (kPackets / 1000))
      << "over " << kPackets << " packets";
}

TEST(GraphAllocationCountTest, CounterSeesAnAllocation) {
  if (!testing::CountsAllocations()) {
    GTEST_SKIP() << "a sanitizer owns operator new";
  }
  const int64_t before = testing::NumHeapAllocations();
  auto* value = new int(1);
  EXPECT_EQ(testing::NumHeapAllocations() - before, 1);
  delete value;
}

constexpr char kApplicationThread[] =
    "executor { type: \"ApplicationThreadExecutor\" }";

// On the application thread the run is one thread and the counts are exact:
// the task queue and the stream queues keep their capacity, and the wait for
// idleness builds no error message while no error was recorded. At the
// default limit a warm chain allocates nothing; without a limit the first
// input queue holds every packet added before the wait and grows to a new
// high-water mark a few times (4 in 10,000 packets). With a worker the counts
// depend on when it sleeps, so that case is not counted here.
INSTANTIATE_TEST_SUITE_P(
    Chains, GraphSteadyStateAllocationTest,
    ::testing::Values(
        ChainCase{"ApplicationThreadUnlimited", kApplicationThread, -1, 1},
        ChainCase{"ApplicationThreadDefaultLimit", kApplicationThread, 0, 0}),
    [](const ::testing::TestParamInfo<ChainCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace quorvanta
