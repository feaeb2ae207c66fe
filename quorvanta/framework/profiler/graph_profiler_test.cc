/*
 * Drives the profiler through simulated calculator calls on a hand-set clock and compares what it
 * recorded with values worked out by hand. The fixture's Init() parses and validates a text graph,
 * then builds a profiler on the manual clock. Process() sets the start time, runs a call through a
 * cached node and moves the clock to the end time before the call returns. Results come back
 * through Profiles(), CaptureProfile() or, for production records, the test peer. A test that
 * expects samples has to call Start() between Init() and its first call, because recording is off
 * until then.
 */
#include "quorvanta/framework/profiler/graph_profiler.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/profiler_test_util.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
// Reads the production records the profiler keeps.
class GraphProfilerTestPeer {
 public:
  // Works through the friend declaration in GraphProfiler, which names a class directly in
  // namespace quorvanta. Moved into the unnamed namespace below, this would be a different class
  // without access to packet_infos_.
  static bool HasPacketInfo(GraphProfiler* profiler, const std::string& stream,
                            int64_t timestamp) {
    return profiler->packet_infos_.Info(PacketId{stream, timestamp})
        .has_value();
  }
};

namespace {
using test_util::ProfiledNode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Returns the graph on the heap, so its address stays the same when ownership moves to the caller;
// the profiler needs the graph at that address for its whole life. A config that does not validate
// ends the process here, with the status in the message.
std::unique_ptr<ValidatedGraphConfig> Validate(const std::string& text) {
  auto validated = std::make_unique<ValidatedGraphConfig>();
  const absl::Status status =
      validated->Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(text));
  CHECK(status.ok()) << status;
  return validated;
}

// Records are looked up by stream name and timestamp, so the timestamp is what ties a packet in
// one step of a test to the same packet in another. The value does not enter any expected number.
Packet IntAt(int value, int64_t timestamp) {
  return MakePacket<int>(value).At(Timestamp(timestamp));
}

// The event the graph logs for a packet added to a graph input stream.
TraceEvent AddedPacket(const std::string* stream, const Packet& packet) {
  // No node id is set here: the profiler recognises an added packet by the type PROCESS together
  // with node id -1. The stream name goes in by address, so callers keep it in a named string,
  // while the packet may be a temporary because it lives until the enclosing LogEvent() expression
  // ends.
  return TraceEvent(GraphTrace::PROCESS)
      .set_is_finish(true)
      .set_input_ts(packet.Timestamp())
      .set_packet_ts(packet.Timestamp())
      .set_stream_id(stream)
      .set_packet_data_id(&packet);
}

class GraphProfilerTest : public ::testing::Test {
 protected:
  // Meant to run once per test, before Node() or Process(). The nodes cached in nodes_ are not
  // cleared here, so after a second call they would still be the ones built on the earlier graph
  // and profiler.
  void Init(const std::string& graph_text) {
    validated_ = Validate(graph_text);
    profiler_ = std::make_shared<ProfilingContext>();
    // The clock goes in before Initialize() and before any call, so all times the test sees come
    // from clock_.
    profiler_->SetClock(clock_);
    profiler_->Initialize(*validated_);
  }

  // Creates the node at its first use and hands out the same object afterwards, so the Open,
  // Process and Close calls of one test go to one node. Ids follow the order of the nodes in the
  // graph text, starting at 0.
  ProfiledNode& Node(int node_id) {
    auto& node = nodes_[node_id];
    if (node == nullptr) {
      node = std::make_unique<ProfiledNode>(*validated_, node_id, profiler_);
    }
    return *node;
  }

  // Runs a Process call of `node_id` from `start_usec` to `end_usec`.
  void Process(int node_id, int64_t timestamp, std::map<int, Packet> inputs,
               int64_t start_usec, int64_t end_usec,
               std::vector<std::pair<int, Packet>> outputs = {}) {
    // The start time must be in place before Call(), since a Scope takes it as the call begins.
    // The keys of `inputs` are input stream indexes: {{1, p}} delivers a packet on the second
    // stream and nothing on the first.
    clock_->SetUsec(start_usec);
    Node(node_id).Call(
        GraphTrace::PROCESS, Timestamp(timestamp), inputs,
        [&](CalculatorContext* cc) {
          for (auto& [index, packet] : outputs) {
            cc->Outputs().Get(CollectionItemId(index)).AddPacket(packet);
          }
          // Moving the clock is the last step inside the call, so the profiler reads end_usec when
          // the call finishes. Output packets count as produced at this time, not when they were
          // added: a packet from a call ending at 260 and read by one starting at 300 has a
          // latency of 40.
          clock_->SetUsec(end_usec);
        });
  }

  // Returns copies keyed by name, so a result does not change with later calls or a Reset() and
  // has to be fetched again. Keying by name also frees the tests from the order in which the
  // profiler lists its profiles.
  std::map<std::string, CalculatorProfile> Profiles() {
    std::vector<CalculatorProfile> list;
    // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
    // function returning a map. On failure the map is empty and a caller's at() throws.
    EXPECT_OK(profiler_->GetCalculatorProfiles(&list));
    std::map<std::string, CalculatorProfile> profiles;
    for (CalculatorProfile& profile : list) {
      profiles[profile.name()] = profile;
    }
    return profiles;
  }

  std::shared_ptr<test_util::ManualClock> clock_ =
      std::make_shared<test_util::ManualClock>();
  // The declaration order matters: members are destroyed in reverse, so the nodes go first, then
  // the fixture's hold on the profiler, and the graph the profiler points into goes after both.
  std::unique_ptr<ValidatedGraphConfig> validated_;
  std::shared_ptr<ProfilingContext> profiler_;
  std::map<int, std::unique_ptr<ProfiledNode>> nodes_;
};

TEST_F(GraphProfilerTest, DefaultConfigBuildsProfilesAndRecordsNothing) {
  Init(R"pb(
    input_stream: "in"
    node {
      calculator: "ProfiledCalculator"
      input_stream: "in"
      output_stream: "a"
    }
    node {
      calculator: "ProfiledCalculator"
      input_stream: "a"
      output_stream: "b"
    }
  )pb");
  // A null executor is enough here, as no trace logging with a period is configured and so no
  // writer task has to be scheduled.
  ASSERT_OK(profiler_->Start(nullptr));
  EXPECT_EQ(profiler_->tracer(), nullptr);
  const std::string in = "in";
  LogEvent(profiler_.get(), AddedPacket(&in, IntAt(1, 10)));
  Process(0, 10, {{0, IntAt(1, 10)}}, 100, 200, {{0, IntAt(2, 10)}});
  const std::map<std::string, CalculatorProfile> profiles = Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  // Two unnamed nodes of one calculator type are told apart by the suffixes _1 and _2. A single
  // unnamed node, as in other tests here, keeps the plain calculator name.
  for (const std::string name :
       {"ProfiledCalculator_1", "ProfiledCalculator_2"}) {
    ASSERT_EQ(profiles.count(name), 1u) << name;
    const CalculatorProfile& profile = profiles.at(name);
    EXPECT_EQ(profile.process_runtime().interval_size_usec(), 1000000);
    EXPECT_EQ(profile.process_runtime().num_intervals(), 1);
    // The call above lasted 100 µs, yet its bin stays at zero: the layout exists while the sample
    // was not taken. The two latency histograms are not even created, because stream latency is
    // off.
    EXPECT_THAT(profile.process_runtime().count(), ElementsAre(0));
    EXPECT_EQ(profile.process_runtime().total(), 0);
    EXPECT_FALSE(profile.has_process_input_latency());
    EXPECT_FALSE(profile.has_process_output_latency());
    EXPECT_THAT(profile.input_stream_profiles(), IsEmpty());
  }
  EXPECT_FALSE(GraphProfilerTestPeer::HasPacketInfo(profiler_.get(), "in", 10));
  EXPECT_OK(profiler_->Stop());
}

TEST_F(GraphProfilerTest, ProfilesReadAfterResetAreTheFreshOnes) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config {
      histogram_interval_size_usec: 10
      num_histogram_intervals: 3
    }
  )pb");
  // Profiling and stream latency are both off, so the profiles are still waiting to be built at
  // their first read. A Reset() before that read must neither lose them nor spoil their layout of
  // three bins.
  profiler_->Reset();
  const std::map<std::string, CalculatorProfile> first = Profiles();
  ASSERT_EQ(first.size(), 1u);
  const CalculatorProfile& profile = first.at("ProfiledCalculator");
  EXPECT_EQ(profile.process_runtime().interval_size_usec(), 10);
  EXPECT_THAT(profile.process_runtime().count(), ElementsAre(0, 0, 0));
  // The second read must find the profiles already built. Building them again would add the same
  // name twice, which ends the process.
  EXPECT_EQ(Profiles().size(), 1u);
}

TEST(GraphProfilerStandaloneTest, GetCalculatorProfilesNeedsInitialize) {
  ProfilingContext profiler;
  std::vector<CalculatorProfile> profiles;
  EXPECT_THAT(
      profiler.GetCalculatorProfiles(&profiles),
      StatusIs(
          absl::StatusCode::kInternal,
          HasSubstr(
              "GetCalculatorProfiles can only be called after Initialize()")));
}

// One histogram layout with the durations fed into it. The expected width is separate from the
// configured one because a zero or negative setting falls back to a default.
struct RuntimeCase {
  std::string name;
  int64_t interval_size_usec;
  int64_t num_intervals;
  std::vector<int64_t> samples;
  int64_t expected_interval_size_usec;
  std::vector<int64_t> expected_counts;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter in
// its output; without it the struct would be printed as raw bytes.
void PrintTo(const RuntimeCase& test_case, std::ostream* os) {
  *os << test_case.name;
}

class ProcessRuntimeTest : public GraphProfilerTest,
                           public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(ProcessRuntimeTest, HistogramHoldsTheHandComputedCounts) {
  const RuntimeCase& test_case = GetParam();
  Init(absl::Substitute(
      R"pb(
        input_stream: "in"
        node { calculator: "ProfiledCalculator" input_stream: "in" }
        profiler_config {
          enable_profiler: true
          histogram_interval_size_usec: $0
          num_histogram_intervals: $1
        }
      )pb",
      test_case.interval_size_usec, test_case.num_intervals));
  ASSERT_OK(profiler_->Start(nullptr));
  int64_t total = 0;
  for (size_t i = 0; i < test_case.samples.size(); ++i) {
    // Starts lie 10,000,000 µs apart, more than the longest sample of 5,000,000, so calls do not
    // overlap and the clock keeps moving forward. Only the difference between end and start
    // reaches the histogram.
    const int64_t start = 10000000 * static_cast<int64_t>(i + 1);
    Process(0, i, {{0, IntAt(0, i)}}, start, start + test_case.samples[i]);
    total += test_case.samples[i];
  }
  // Taken by value because Profiles() returns a temporary map; a reference obtained through at()
  // would dangle after this statement.
  const TimeHistogram runtime =
      Profiles().at("ProfiledCalculator").process_runtime();
  EXPECT_EQ(runtime.interval_size_usec(),
            test_case.expected_interval_size_usec);
  EXPECT_EQ(runtime.num_intervals(),
            static_cast<int64_t>(test_case.expected_counts.size()));
  EXPECT_THAT(runtime.count(), ElementsAreArray(test_case.expected_counts));
  // The total is the exact sum of the durations, whichever bins they fell in. For the first case
  // it is 0 + 999999 + 1000000 + 5000000 = 6999999.
  EXPECT_EQ(runtime.total(), total);
}

// A sample's bin is its duration divided by the width, rounded down and capped at the last bin.
// With width 100 and four bins, 399 gives bin 3, 400 gives 4 and 1000 gives 10, both capped to 3,
// and 0 gives bin 0, hence {1, 0, 0, 3}. An unset or negative layout becomes one bin of 1000000 µs
// that takes every duration.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessRuntimeTest,
    ::testing::Values(
        RuntimeCase{"ThreeBinsOfOneSecond",
                    1000000,
                    3,
                    {0, 999999, 1000000, 5000000},
                    1000000,
                    {2, 1, 1}},
        RuntimeCase{
            "ExactlyOneWidthLandsInBinOne", 100, 4, {100}, 100, {0, 1, 0, 0}},
        RuntimeCase{"LongerThanAllBinsLandsInTheLast",
                    100,
                    4,
                    {1000, 399, 400, 0},
                    100,
                    {1, 0, 0, 3}},
        RuntimeCase{
            "UnsetIsOneBinOfOneSecond", 0, 0, {5, 2000000}, 1000000, {2}},
        RuntimeCase{"NegativeIsUnset", -5, -2, {7}, 1000000, {1}}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) {
      // The case name becomes part of the test name, so it has to be unique within the list and
      // made of letters, digits or underscores.
      return info.param.name;
    });

TEST_F(GraphProfilerTest, EndBeforeStartIsLoggedAndDropped) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  // The capture has to exist before the call, whose end sets the clock back from 500 to 400 and so
  // triggers the message.
  test_util::CapturedLog log;
  Process(0, 1, {{0, IntAt(0, 1)}}, 500, 400);
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "end_time_usec (400) is < start_time_usec (500)"),
            1);
  const TimeHistogram runtime =
      Profiles().at("ProfiledCalculator").process_runtime();
  // The sample is dropped whole: neither a bin nor the total changes, where adding the difference
  // would have made the total -100.
  EXPECT_THAT(runtime.count(), ElementsAre(0));
  EXPECT_EQ(runtime.total(), 0);
}

TEST_F(GraphProfilerTest, OpenAndCloseKeepTheLastRuntimeAndResetKeepsThem) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  auto call = [&](GraphTrace::EventType type, Timestamp ts, int64_t start,
                  int64_t end) {
    clock_->SetUsec(start);
    Node(0).Call(type, ts, {},
                 [&](CalculatorContext*) { clock_->SetUsec(end); });
  };
  call(GraphTrace::OPEN, Timestamp::Unstarted(), 0, 30);
  call(GraphTrace::OPEN, Timestamp::Unstarted(), 100, 107);
  Process(0, 1, {{0, IntAt(0, 1)}}, 200, 250);
  call(GraphTrace::CLOSE, Timestamp::Done(), 300, 311);
  CalculatorProfile profile = Profiles().at("ProfiledCalculator");
  // The second Open replaces the first: 107 - 100 = 7, not the earlier 30 and not their sum of 37.
  // Process runtimes, by contrast, add up in a histogram.
  EXPECT_EQ(profile.open_runtime(), 7);
  EXPECT_EQ(profile.close_runtime(), 11);
  EXPECT_EQ(profile.process_runtime().total(), 50);
  // Without stream latency no production record is kept.
  EXPECT_FALSE(GraphProfilerTestPeer::HasPacketInfo(profiler_.get(), "in", 1));

  profiler_->Reset();
  profile = Profiles().at("ProfiledCalculator");
  EXPECT_EQ(profile.open_runtime(), 7);
  EXPECT_EQ(profile.close_runtime(), 11);
  EXPECT_EQ(profile.process_runtime().total(), 0);
  EXPECT_THAT(profile.process_runtime().count(), ElementsAre(0));
  // Reset() zeroes histograms that exist but does not create missing ones, so the latency
  // histogram stays absent with stream latency off.
  EXPECT_FALSE(profile.has_process_input_latency());
}

TEST_F(GraphProfilerTest, PauseStopsRecordingAndResumeRestartsIt) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true }
  )pb");
  // Nothing is recorded before Start().
  Process(0, 1, {{0, IntAt(0, 1)}}, 0, 1);
  ASSERT_OK(profiler_->Start(nullptr));
  profiler_->Pause();
  Process(0, 2, {{0, IntAt(0, 2)}}, 10, 12);
  profiler_->Resume();
  Process(0, 3, {{0, IntAt(0, 3)}}, 20, 24);
  // The three calls last 1, 2 and 4 µs, so the total tells exactly which of them were recorded: 4
  // means the third alone, while 5 or 6 would show that the first or the second slipped in.
  EXPECT_EQ(Profiles().at("ProfiledCalculator").process_runtime().total(), 4);
}

// One expected histogram of the latency scenario.
struct ExpectedHistogram {
  // Canonical node name, used as the key into the map from Profiles().
  std::string node;
  std::string histogram;  // "runtime", "input", "output" or a stream name.
  int64_t total;
  std::vector<int64_t> counts;
};

TEST_F(GraphProfilerTest, StreamLatenciesEqualTheHandComputedValues) {
  Init(R"pb(
    input_stream: "in1"
    input_stream: "in2"
    node {
      name: "sum"
      calculator: "ProfiledCalculator"
      input_stream: "in1"
      input_stream: "in2"
      output_stream: "s"
    }
    node { name: "sink" calculator: "ProfiledCalculator" input_stream: "s" }
    profiler_config {
      enable_profiler: true
      enable_stream_latency: true
      histogram_interval_size_usec: 100
      num_histogram_intervals: 4
    }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  const std::string in1 = "in1", in2 = "in2";
  // in2@10 is added at 50 µs, in1@10 at 100 µs.
  clock_->SetUsec(50);
  // The older packet arrives on the second input. The earliest source start is therefore not that
  // of the first input, and a profiler that took the first one would give 100 instead of 50.
  LogEvent(profiler_.get(), AddedPacket(&in2, IntAt(2, 10)));
  clock_->SetUsec(100);
  LogEvent(profiler_.get(), AddedPacket(&in1, IntAt(1, 10)));
  // sum runs from 200 to 260 and emits s@10; its source start is 50.
  Process(0, 10, {{0, IntAt(1, 10)}, {1, IntAt(2, 10)}}, 200, 260,
          {{0, IntAt(3, 10)}});
  // sink runs from 300 to 310.
  Process(1, 10, {{0, IntAt(3, 10)}}, 300, 310);

  // A stream's latency runs from the packet's production to the start of the call. The input and
  // output latencies run from the earliest source start to the start and the end of the call. That
  // source start travels with the packets: sink measures from 50, when in2@10 entered the graph,
  // although s@10 was produced at 260. Bins are 100 µs wide, so 150 lands in bin 1 and 210 in bin
  // 2.
  const std::vector<ExpectedHistogram> expected = {
      {"sum", "runtime", 60, {1, 0, 0, 0}},
      {"sum", "in1", 100, {0, 1, 0, 0}},     // 200 - 100
      {"sum", "in2", 150, {0, 1, 0, 0}},     // 200 - 50
      {"sum", "input", 150, {0, 1, 0, 0}},   // 200 - 50
      {"sum", "output", 210, {0, 0, 1, 0}},  // 260 - 50
      {"sink", "runtime", 10, {1, 0, 0, 0}},
      {"sink", "s", 40, {1, 0, 0, 0}},        // 300 - 260
      {"sink", "input", 250, {0, 0, 1, 0}},   // 300 - 50
      {"sink", "output", 260, {0, 0, 1, 0}},  // 310 - 50
  };
  const std::map<std::string, CalculatorProfile> profiles = Profiles();
  for (const ExpectedHistogram& want : expected) {
    SCOPED_TRACE(want.node + " " + want.histogram);
    const CalculatorProfile& profile = profiles.at(want.node);
    // Stays null when no input stream has the wanted name, so a missing stream profile fails the
    // assertion below instead of being dereferenced. The pointer leads into `profiles`, which
    // outlives the loop.
    const TimeHistogram* histogram = nullptr;
    if (want.histogram == "runtime") {
      histogram = &profile.process_runtime();
    } else if (want.histogram == "input") {
      histogram = &profile.process_input_latency();
    } else if (want.histogram == "output") {
      histogram = &profile.process_output_latency();
    } else {
      for (const StreamProfile& stream : profile.input_stream_profiles()) {
        if (stream.name() == want.histogram) histogram = &stream.latency();
      }
    }
    ASSERT_NE(histogram, nullptr);
    EXPECT_EQ(histogram->total(), want.total);
    EXPECT_THAT(histogram->count(), ElementsAreArray(want.counts));
  }
}

TEST_F(GraphProfilerTest, BackEdgeLatencyNeverChanges) {
  Init(R"pb(
    input_stream: "in"
    node {
      name: "loop"
      calculator: "ProfiledCalculator"
      input_stream: "in"
      input_stream: "FEEDBACK:fb"
      output_stream: "fb"
      input_stream_info { tag_index: "FEEDBACK" back_edge: true }
    }
    profiler_config { enable_profiler: true enable_stream_latency: true }
  )pb");
  // Stream latency needs the graph input's production record, so the added packet below must be
  // logged after Start(), while recording is on.
  ASSERT_OK(profiler_->Start(nullptr));
  const std::string in = "in";
  clock_->SetUsec(10);
  LogEvent(profiler_.get(), AddedPacket(&in, IntAt(0, 2)));
  // The first call emits fb@2, the second consumes it.
  Process(0, 2, {{0, IntAt(0, 2)}}, 20, 30, {{0, IntAt(1, 2)}});
  // Delivers a packet on input 1 alone, so "in" gets no second sample and its total stays at 20 -
  // 10 = 10.
  Process(0, 2, {{1, IntAt(1, 2)}}, 40, 50);
  const CalculatorProfile profile = Profiles().at("loop");
  ASSERT_EQ(profile.input_stream_profiles_size(), 2);
  EXPECT_EQ(profile.input_stream_profiles(0).name(), "in");
  EXPECT_FALSE(profile.input_stream_profiles(0).back_edge());
  EXPECT_EQ(profile.input_stream_profiles(0).latency().total(), 10);
  EXPECT_EQ(profile.input_stream_profiles(1).name(), "fb");
  EXPECT_TRUE(profile.input_stream_profiles(1).back_edge());
  // fb@2 is produced at 30 and read at 40, so an ordinary stream would show 10 here. A back edge
  // keeps its zeroed histogram.
  EXPECT_EQ(profile.input_stream_profiles(1).latency().total(), 0);
  EXPECT_THAT(profile.input_stream_profiles(1).latency().count(),
              ElementsAre(0));
}

TEST_F(GraphProfilerTest, OnlyTheLast400RecordsOfAStreamAreKept) {
  Init(R"pb(
    input_stream: "in"
    node { name: "n" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true enable_stream_latency: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  const std::string in = "in";
  // Both ends are included, which makes 401 packets: one more than the table keeps for a stream.
  // The record at timestamp 0 is the one dropped, and the one at 1 is the oldest left.
  for (int t = 0; t <= 400; ++t) {
    clock_->SetUsec(t);
    LogEvent(profiler_.get(), AddedPacket(&in, IntAt(0, t)));
  }
  EXPECT_FALSE(GraphProfilerTestPeer::HasPacketInfo(profiler_.get(), "in", 0));
  EXPECT_TRUE(GraphProfilerTestPeer::HasPacketInfo(profiler_.get(), "in", 1));
  test_util::CapturedLog log;
  Process(0, 0, {{0, IntAt(0, 0)}}, 1000, 1001);
  EXPECT_EQ(log.Count(google::GLOG_WARNING,
                      "Expected packet info is missing for: stream_name: in, "
                      "timestamp_usec: 0"),
            1);
  // A packet without a record adds no sample, so the total is still 0 after the warning.
  EXPECT_EQ(Profiles().at("n").input_stream_profiles(0).latency().total(), 0);
  Process(0, 1, {{0, IntAt(0, 1)}}, 1000, 1001);
  // The record at timestamp 1 was made with the clock at 1, giving 1000 - 1 = 999.
  EXPECT_EQ(Profiles().at("n").input_stream_profiles(0).latency().total(), 999);
}

TEST_F(GraphProfilerTest, MissingRecordsAreReportedForTheFirstTenOnly) {
  Init(R"pb(
    input_stream: "in"
    node { name: "n" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true enable_stream_latency: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  test_util::CapturedLog log;
  // No added packet is logged before these calls, so each of the 12 inputs lacks its production
  // record. That is two more than the number of warnings allowed.
  for (int t = 0; t < 12; ++t) Process(0, t, {{0, IntAt(0, t)}}, 10, 20);
  // The bound is per process; earlier tests in the same process may have
  // used some of it.
  EXPECT_LE(log.Count(google::GLOG_WARNING, "Expected packet info is missing"),
            10);
}

TEST_F(GraphProfilerTest, AddedPacketsCanCountAsProducedAtTheirTimestamp) {
  Init(R"pb(
    input_stream: "in"
    node { name: "n" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config {
      enable_profiler: true
      enable_stream_latency: true
      use_packet_timestamp_for_added_packet: true
    }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  const std::string in = "in";
  clock_->SetUsec(1000000);
  LogEvent(profiler_.get(), AddedPacket(&in, IntAt(0, 5000)));
  // The packet counts as produced at its timestamp, 5000, so the call at 7000 yields 2000. The
  // clock stood at 1000000 when the packet was logged; taking that as the production time would
  // put it after the call's start.
  Process(0, 5000, {{0, IntAt(0, 5000)}}, 7000, 7001);
  EXPECT_EQ(Profiles().at("n").input_stream_profiles(0).latency().total(),
            2000);
}

TEST_F(GraphProfilerTest, AddedPacketOutsideTheRangeIsNotRecorded) {
  Init(R"pb(
    input_stream: "in"
    node { name: "n" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true enable_stream_latency: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  const std::string in = "in";
  test_util::CapturedLog log;
  // PostStream is a special timestamp outside the range of ordinary packets, so it reaches the
  // range check rather than the table.
  const Packet packet = MakePacket<int>(0).At(Timestamp::PostStream());
  LogEvent(profiler_.get(), AddedPacket(&in, packet));
  EXPECT_EQ(log.Count(google::GLOG_WARNING,
                      absl::StrCat("Skipped adding packet info because the "
                                   "timestamp ",
                                   Timestamp::PostStream().Value(),
                                   " for stream \"in\" is not valid.")),
            1);
  EXPECT_FALSE(GraphProfilerTestPeer::HasPacketInfo(
      profiler_.get(), "in", Timestamp::PostStream().Value()));
}

TEST_F(GraphProfilerTest, CalculatorFilterMatchesWholeNames) {
  Init(R"pb(
    input_stream: "in"
    node {
      name: "PassThroughCalculator"
      calculator: "ProfiledCalculator"
      input_stream: "in"
    }
    node {
      name: "PassThroughCalculator_2"
      calculator: "ProfiledCalculator"
      input_stream: "in"
    }
    node { name: "MyPass" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true calculator_filter: "Pass.*" }
  )pb");
  GraphProfile profile;
  // The filter acts on what a capture contains, not on recording, so the test needs no Start().
  // "MyPass" contains "Pass" but does not begin with it, and would be kept if the pattern could
  // match just part of a name.
  ASSERT_OK(profiler_->CaptureProfile(&profile,
                                      GraphProfiler::PopulateGraphConfig::kNo));
  std::vector<std::string> names;
  for (const CalculatorProfile& calculator : profile.calculator_profiles()) {
    names.push_back(calculator.name());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "PassThroughCalculator", "PassThroughCalculator_2"));
}

TEST_F(GraphProfilerTest, InvalidCalculatorFilterKeepsEveryCalculator) {
  // Set up before Init() because the filter is compiled, and its error logged, during
  // initialization. The unclosed parenthesis is what makes the pattern invalid.
  test_util::CapturedLog log;
  Init(R"pb(
    input_stream: "in"
    node { name: "a" calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true calculator_filter: "(" }
  )pb");
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "calculator_filter \"(\" is not a valid regular "
                      "expression"),
            1);
  GraphProfile profile;
  ASSERT_OK(profiler_->CaptureProfile(&profile,
                                      GraphProfiler::PopulateGraphConfig::kNo));
  // With an unusable pattern the filter lets every profile through, so the capture is complete
  // rather than empty.
  EXPECT_EQ(profile.calculator_profiles_size(), 1);
}

TEST_F(GraphProfilerTest, CaptureCleansDefaultsAndResetsTheHistograms) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true }
  )pb");
  ASSERT_OK(profiler_->Start(nullptr));
  Process(0, 1, {{0, IntAt(0, 1)}}, 0, 25);
  GraphProfile profile;
  ASSERT_OK(profiler_->CaptureProfile(&profile,
                                      GraphProfiler::PopulateGraphConfig::kNo));
  EXPECT_FALSE(profile.has_config());
  EXPECT_EQ(profile.graph_trace_size(), 0);
  ASSERT_EQ(profile.calculator_profiles_size(), 2);
  for (const CalculatorProfile& calculator : profile.calculator_profiles()) {
    for (const TimeHistogram* histogram :
         {&calculator.process_runtime(), &calculator.process_input_latency(),
          &calculator.process_output_latency()}) {
      // Tests presence and not value: a getter returns the default for a cleared field, so
      // comparing values could not show that the field was cleared.
      EXPECT_FALSE(histogram->has_interval_size_usec());
      EXPECT_FALSE(histogram->has_num_intervals());
    }
    // Stream latency is off, so these two histograms did not exist in the profiler; the cleaning
    // step of the capture creates them.
    EXPECT_TRUE(calculator.has_process_input_latency());
    EXPECT_TRUE(calculator.has_process_output_latency());
    EXPECT_EQ(calculator.process_runtime().total(),
              calculator.name() == "ProfiledCalculator_1" ? 25 : 0);
  }
  // The capture zeroed the histograms.
  EXPECT_EQ(Profiles().at("ProfiledCalculator_1").process_runtime().total(), 0);
}

TEST_F(GraphProfilerTest, NonDefaultHistogramLayoutIsKeptInCaptures) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config {
      histogram_interval_size_usec: 10
      num_histogram_intervals: 2
    }
  )pb");
  GraphProfile profile;
  ASSERT_OK(profiler_->CaptureProfile(&profile,
                                      GraphProfiler::PopulateGraphConfig::kNo));
  ASSERT_EQ(profile.calculator_profiles_size(), 1);
  const TimeHistogram runtime =
      profile.calculator_profiles(0).process_runtime();
  // These differ from the defaults of 1000000 and 1, so cleaning leaves them in place. Had they
  // been cleared, the getters would return the defaults.
  EXPECT_EQ(runtime.interval_size_usec(), 10);
  EXPECT_EQ(runtime.num_intervals(), 2);
}

TEST_F(GraphProfilerTest, FullCaptureCarriesCanonicalNodeNames) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    node { name: "x" calculator: "ProfiledCalculator" input_stream: "in" }
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { trace_enabled: true trace_log_disabled: true }
  )pb");
  GraphProfile profile;
  ASSERT_OK(profiler_->CaptureProfile(
      &profile, GraphProfiler::PopulateGraphConfig::kFull));
  ASSERT_EQ(profile.config().node_size(), 3);
  EXPECT_EQ(profile.config().node(0).name(), "ProfiledCalculator_1");
  EXPECT_EQ(profile.config().node(1).name(), "x");
  // Named nodes do not take part in the numbering: the third node is the second unnamed one of its
  // type and gets _2.
  EXPECT_EQ(profile.config().node(2).name(), "ProfiledCalculator_2");
  // With tracing configured a capture carries a trace even though nothing ran, and its name list
  // still covers the nodes by id. Turning the trace log off affects the files, not the capture.
  ASSERT_EQ(profile.graph_trace_size(), 1);
  EXPECT_THAT(profile.graph_trace(0).calculator_name(),
              ElementsAre("ProfiledCalculator_1", "x", "ProfiledCalculator_2"));
}

TEST_F(GraphProfilerTest, GlProfilingHelperOnlyWhenTracing) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
  )pb");
  EXPECT_EQ(profiler_->CreateGlProfilingHelper(), nullptr);
  auto traced = std::make_shared<ProfilingContext>();
  auto validated = Validate(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { trace_enabled: true }
  )pb");
  traced->Initialize(*validated);
  std::unique_ptr<GlProfilingHelper> helper = traced->CreateGlProfilingHelper();
  EXPECT_NE(helper, nullptr);
  // One count is `traced`, the other belongs to the helper, which keeps the profiler alive for as
  // long as it exists.
  EXPECT_EQ(traced.use_count(), 2);
}

using GraphProfilerDeathTest = GraphProfilerTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which is why these
// tests use the alias instead of GraphProfilerTest.
TEST_F(GraphProfilerDeathTest, NullClockIsFatal) {
  ProfilingContext profiler;
  EXPECT_DEATH(profiler.SetClock(nullptr),
               "GraphProfiler::SetClock\\(\\) is called with a nullptr.");
}

TEST_F(GraphProfilerDeathTest, UnknownNodeNameIsFatal) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
    profiler_config { enable_profiler: true }
  )pb");
  // Recording has to be on, since a Scope on an inactive profiler returns without looking the node
  // up.
  ASSERT_OK(profiler_->Start(nullptr));
  CalculatorState state("unknown", 0, "ProfiledCalculator",
                        CalculatorGraphConfig::Node(), profiler_);
  CalculatorContext cc(
      &state, tool::TagMap::Create(std::vector<std::string>{}).value(),
      tool::TagMap::Create(std::vector<std::string>{}).value());
  // The braces make the Scope begin and end inside the death statement, so both halves of the
  // recording run in the child process.
  EXPECT_DEATH(
      {
        GraphProfiler::Scope scope(GraphTrace::PROCESS, &cc, profiler_.get());
      },
      "Calculator \"unknown\" has not been added during initialization.");
}

// The explicit name equals the one generated for the first unnamed node. Profiles are not built
// until their first read with this config, yet the clash must already end the process in
// Initialize(), with the same message.
TEST_F(GraphProfilerDeathTest, RepeatedCanonicalNameIsFatalWithoutProfiling) {
  EXPECT_DEATH(Init(R"pb(
                 input_stream: "in"
                 node {
                   name: "ProfiledCalculator_1"
                   calculator: "ProfiledCalculator"
                   input_stream: "in"
                 }
                 node { calculator: "ProfiledCalculator" input_stream: "in" }
                 node { calculator: "ProfiledCalculator" input_stream: "in" }
               )pb"),
               "Calculator \"ProfiledCalculator_1\" has already been added.");
}

TEST_F(GraphProfilerDeathTest, SecondInitializeIsFatal) {
  Init(R"pb(
    input_stream: "in"
    node { calculator: "ProfiledCalculator" input_stream: "in" }
  )pb");
  // Even the same graph is refused a second time; the expected message tells this apart from the
  // fatal error for a repeated calculator name.
  EXPECT_DEATH(profiler_->Initialize(*validated_),
               "Cannot initialize the profiler for the same graph multiple "
               "times.");
}
}  // namespace
}  // namespace quorvanta
