// One graph object run several times: nothing of a run (queued inputs,
// outputs, side packets, the calculator's own state, context timestamps,
// errors) reaches the next one, and counters keep counting.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the probe saw during one run.
struct RunRecord {
  int run = 0;
  Timestamp open_timestamp;
  bool open_graph_status_ok = false;
  Counter* counter = nullptr;
  int64_t counter_after_open = 0;
  std::vector<int64_t> processed;
  absl::Status close_graph_status;
};

quorvanta::Mutex records_mutex;
std::vector<RunRecord>* records = nullptr;

// Passes its input on, fails at timestamp 3 in run 1, and gives the number
// of packets this calculator object processed as output side packet "SEEN".
class RerunProbeCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    cc->InputSidePackets().Tag("RUN").Set<int>();
    cc->OutputSidePackets().Tag("SEEN").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    run_ = cc->InputSidePackets().Tag("RUN").Get<int>();
    Counter* counter = cc->GetCounter("opens");
    counter->Increment();
    quorvanta::MutexLock lock(&records_mutex);
    RunRecord& record = records->emplace_back();
    record.run = run_;
    record.open_timestamp = cc->InputTimestamp();
    record.open_graph_status_ok = cc->GraphStatus().ok();
    record.counter = counter;
    record.counter_after_open = counter->Get();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    ++processed_;
    {
      quorvanta::MutexLock lock(&records_mutex);
      records->back().processed.push_back(cc->InputTimestamp().Value());
    }
    if (run_ == 1 && cc->InputTimestamp() == Timestamp(3)) {
      return absl::InvalidArgumentError("probe fails in run 1");
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    cc->OutputSidePackets().Tag("SEEN").Set(MakePacket<int>(processed_));
    quorvanta::MutexLock lock(&records_mutex);
    records->back().close_graph_status = cc->GraphStatus();
    return absl::OkStatus();
  }

 private:
  int run_ = 0;
  int processed_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(RerunProbeCalculator);

TEST(CalculatorGraphRerunTest, NothingOfARunReachesTheNext) {
  std::vector<RunRecord> seen;
  records = &seen;
  CalculatorGraphConfig config;
  ASSERT_TRUE(ParseTextProto(R"(
      input_stream: "in"
      node {
        calculator: "RerunProbeCalculator"
        input_stream: "in"
        output_stream: "out"
        input_side_packet: "RUN:run"
        output_side_packet: "SEEN:seen"
      })",
                             &config));
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  std::vector<int64_t> outputs;
  ASSERT_OK(graph.ObserveOutputStream("out", [&outputs](const Packet& p) {
    outputs.push_back(p.Timestamp().Value());
    return absl::OkStatus();
  }));

  // Run 1 fails at timestamp 3 with packets still queued behind it.
  ASSERT_OK(graph.StartRun({{"run", MakePacket<int>(1)}}));
  for (int t = 0; t < 6; ++t) {
    // Adds after the failure may be refused; that is part of the run.
    (void)graph.AddPacketToInputStream("in",
                                       MakePacket<int>(t).At(Timestamp(t)));
  }
  (void)graph.CloseAllInputStreams();
  const absl::Status first = graph.WaitUntilDone();
  EXPECT_THAT(first.message(), HasSubstr("probe fails in run 1"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].close_graph_status.ok());

  // Run 2 sees only its own packets and ends well.
  outputs.clear();
  ASSERT_OK(graph.StartRun({{"run", MakePacket<int>(2)}}));
  ASSERT_OK(graph.AddPacketToInputStream(
      "in", MakePacket<int>(10).At(Timestamp(10))));
  ASSERT_OK(graph.AddPacketToInputStream(
      "in", MakePacket<int>(11).At(Timestamp(11))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(outputs, ElementsAre(10, 11));
  auto seen_packet = graph.GetOutputSidePacket("seen");
  ASSERT_OK(seen_packet.status());
  EXPECT_EQ(seen_packet->Get<int>(), 2);

  // Run 3 has no packets at all.
  outputs.clear();
  ASSERT_OK(graph.StartRun({{"run", MakePacket<int>(3)}}));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(outputs, IsEmpty());
  seen_packet = graph.GetOutputSidePacket("seen");
  ASSERT_OK(seen_packet.status());
  EXPECT_EQ(seen_packet->Get<int>(), 0);

  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(absl::StrCat("run ", i + 1));
    EXPECT_EQ(seen[i].run, i + 1);
    // Open sees the same timestamp in every run.
    EXPECT_EQ(seen[i].open_timestamp, seen[0].open_timestamp);
    EXPECT_TRUE(seen[i].open_graph_status_ok);
    // The graph's counter lives across runs and counts every Open once.
    EXPECT_EQ(seen[i].counter, seen[0].counter);
    EXPECT_EQ(seen[i].counter_after_open, i + 1);
  }
  EXPECT_EQ(seen[0].processed.front(), 0);
  EXPECT_EQ(seen[0].processed.back(), 3);
  EXPECT_THAT(seen[1].processed, ElementsAre(10, 11));
  EXPECT_THAT(seen[2].processed, IsEmpty());
  EXPECT_OK(seen[1].close_graph_status);
  EXPECT_OK(seen[2].close_graph_status);
  records = nullptr;
}

}  // namespace
}  // namespace quorvanta
