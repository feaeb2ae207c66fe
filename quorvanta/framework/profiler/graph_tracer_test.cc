/*
 * Exercises the event recorder end to end: events go in through the logging calls and are read
 * back from the tracer's ring buffer, mostly through a small copying helper. The plain tests log
 * hand-made events to check defaults, filtering, thread indices and the timestamp lookup. The node
 * tests run calls of a validated two-node graph and log from inside the call body, while the
 * context still holds its packets. The concurrency test lets several writers overrun a small
 * buffer while a reader walks it, then checks what is left once all threads have joined.
 */
#include "quorvanta/framework/profiler/graph_tracer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/profiler_test_util.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;

// Copies the events from oldest to newest, so a test can index them by logging order. Callers use
// it only when no thread is logging.
std::vector<TraceEvent> Readable(const GraphTracer& tracer) {
  std::vector<TraceEvent> events;
  const CircularBuffer<TraceEvent>& buffer = tracer.GetTraceBuffer();
  for (auto it = buffer.begin(); it < buffer.end(); ++it) {
    events.push_back(*it);
  }
  return events;
}

// Malformed text ends the test process here instead of giving a half-filled config.
ProfilerConfig Config(const std::string& text) {
  return ParseTextProtoOrDie<ProfilerConfig>(text);
}

TEST(GraphTracerTest, UnsetCapacityKeeps20000EventsIn25000Slots) {
  GraphTracer tracer(ProfilerConfig{});
  EXPECT_EQ(tracer.GetTraceLogCapacity(), 20000);
  const CircularBuffer<TraceEvent>& buffer = tracer.GetTraceBuffer();
  EXPECT_EQ(buffer.readable_count(), 20000u);
  EXPECT_EQ(buffer.slot_count(), 25000u);
  // Logs ids 0 to 20000, one event more than the capacity. Only index 0 falls out of the readable
  // range, so the range begins at index 1, whose event carries id 1.
  for (int i = 0; i < 20001; ++i) {
    tracer.LogEvent(TraceEvent(GraphTrace::NOT_READY).set_node_id(i));
  }
  EXPECT_EQ(buffer.begin().index(), 1u);
  EXPECT_EQ((*buffer.begin()).node_id, 1);
}

TEST(GraphTracerTest, TraceLogInterval) {
  EXPECT_EQ(GraphTracer(ProfilerConfig{}).GetTraceLogInterval(),
            absl::Milliseconds(500));
  // A negative interval must come through unchanged; only 0 is replaced by the default.
  EXPECT_EQ(
      GraphTracer(Config("trace_log_interval_usec: -1")).GetTraceLogInterval(),
      absl::Microseconds(-1));
  EXPECT_EQ(
      GraphTracer(Config("trace_log_interval_usec: 250")).GetTraceLogInterval(),
      absl::Microseconds(250));
}

TEST(GraphTracerTest, DisabledTypesNeverReachTheBuffer) {
  GraphTracer tracer(Config(R"pb(
    trace_event_types_disabled: 5   # READY_FOR_PROCESS
    trace_event_types_disabled: 15  # PACKET_QUEUED
    trace_event_types_disabled: 99  # no such type: ignored
  )pb"));
  tracer.LogEvent(TraceEvent(GraphTrace::READY_FOR_PROCESS));
  tracer.LogEvent(TraceEvent(GraphTrace::PACKET_QUEUED));
  tracer.LogEvent(TraceEvent(GraphTrace::NOT_READY));
  // Three events were logged and two have disabled types, so just the NOT_READY event may be left.
  const std::vector<TraceEvent> events = Readable(tracer);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, GraphTrace::NOT_READY);
  EXPECT_FALSE(
      tracer.trace_event_registry()->at(GraphTrace::PACKET_QUEUED).enabled());
  EXPECT_TRUE(tracer.trace_event_registry()->at(GraphTrace::OPEN).enabled());
}

TEST(GraphTracerThreadTest, ThreadsGetDistinctIndicesAndTheFirstGetsZero) {
  GraphTracer tracer(ProfilerConfig{});
  // Each test runs in a process of its own: this thread logs first.
  tracer.LogEvent(TraceEvent(GraphTrace::NOT_READY).set_node_id(0));
  std::thread other([&tracer] {
    tracer.LogEvent(TraceEvent(GraphTrace::NOT_READY).set_node_id(1));
  });
  // Joining before the next log fixes the buffer order: main thread, other thread, main thread.
  // The checks by position below rely on it.
  other.join();
  tracer.LogEvent(TraceEvent(GraphTrace::NOT_READY).set_node_id(2));
  const std::vector<TraceEvent> events = Readable(tracer);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].thread_id, 0);
  EXPECT_NE(events[1].thread_id, events[0].thread_id);
  // The index belongs to the thread, not to the event, so a second log from the same thread
  // repeats it.
  EXPECT_EQ(events[2].thread_id, events[0].thread_id);
}

TEST(GraphTracerTest, TimestampAfterAnEmptyBufferIsMinPlusOne) {
  GraphTracer tracer(ProfilerConfig{});
  // With no events the answer does not depend on the time asked for.
  EXPECT_EQ(tracer.TimestampAfter(absl::UnixEpoch()),
            Timestamp::Min() + TimestampDiff(1));
}

TEST(GraphTracerTest, TimestampAfterIsOneMoreThanTheLargestEarlierInput) {
  GraphTracer tracer(ProfilerConfig{});
  auto at = [](int64_t usec, Timestamp ts) {
    return TraceEvent(GraphTrace::PROCESS)
        .set_event_time(absl::FromUnixMicros(usec))
        .set_input_ts(ts);
  };
  tracer.LogEvent(at(10, Timestamp(5)));
  tracer.LogEvent(at(20, Timestamp(9)));
  // A Close runs at Done(), which has no successor; it is passed over.
  tracer.LogEvent(at(25, Timestamp::Done()));
  tracer.LogEvent(at(30, Timestamp(7)));
  tracer.LogEvent(at(40, Timestamp(100)));
  // The limit is exclusive, so the event at 40 with input 100 does not count. Of the inputs 5, 9
  // and 7 the largest is 9, not the latest, which gives 10. With the limit at 15 only input 5
  // remains, which gives 6.
  EXPECT_EQ(tracer.TimestampAfter(absl::FromUnixMicros(40)), Timestamp(10));
  EXPECT_EQ(tracer.TimestampAfter(absl::FromUnixMicros(15)), Timestamp(6));
}

// Node 0 has two inputs and two outputs; node 1 is a source with one output. The tests pass no
// profiler to the node, so tracer_ receives just what the call bodies log.
class GraphTracerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto status =
        validated_.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(R"pb(
          input_stream: "in1"
          input_stream: "in2"
          node {
            calculator: "ProfiledCalculator"
            input_stream: "A:in1"
            input_stream: "B:in2"
            output_stream: "X:x"
            output_stream: "Y:y"
          }
          node { calculator: "ProfiledCalculator" output_stream: "src" }
        )pb"));
    ASSERT_OK(status);
  }

  // Must outlive every ProfiledNode, whose output specs point at packet types held here. The nodes
  // are locals of the test bodies, so they are destroyed first.
  ValidatedGraphConfig validated_;
  GraphTracer tracer_{ProfilerConfig{}};
};

TEST_F(GraphTracerNodeTest, InputAndOutputEventsNameTheirPackets) {
  test_util::ProfiledNode node(validated_, 0, nullptr);
  const Packet a = MakePacket<int>(1).At(Timestamp(3));
  const Packet x1 = MakePacket<int>(2).At(Timestamp(3));
  const Packet x2 = MakePacket<int>(3).At(Timestamp(4));
  const Packet y = MakePacket<int>(4).At(Timestamp(3));
  // Only input 0 gets a packet; Call() fills input 1 with an empty one. Logging has to happen
  // inside the body, because Call() clears the input packets once the body returns. One start
  // event plus three finish events make the four expected below.
  node.Call(GraphTrace::PROCESS, Timestamp(3), {{0, a}},
            [&](CalculatorContext* cc) {
              tracer_.LogInputEvents(GraphTrace::PROCESS, cc,
                                     absl::FromUnixMicros(100));
              cc->Outputs().Tag("X").AddPacket(x1);
              cc->Outputs().Tag("X").AddPacket(x2);
              cc->Outputs().Tag("Y").AddPacket(y);
              tracer_.LogOutputEvents(GraphTrace::PROCESS, cc,
                                      absl::FromUnixMicros(200));
            });
  const std::vector<TraceEvent> events = Readable(tracer_);
  ASSERT_EQ(events.size(), 4u);
  // The input without a packet (B) logs nothing.
  EXPECT_FALSE(events[0].is_finish);
  EXPECT_EQ(*events[0].stream_id, "in1");
  // The call worked on a copy of this packet, so the expected value is derived from the packet
  // with the same setter rather than written as a number.
  EXPECT_EQ(events[0].event_data,
            TraceEvent().set_packet_data_id(&a).event_data);
  EXPECT_EQ(events[0].event_time, absl::FromUnixMicros(100));
  std::vector<std::string> streams;
  std::vector<Timestamp> packet_ts;
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(events[i].is_finish);
    EXPECT_EQ(events[i].input_ts, Timestamp(3));
    EXPECT_EQ(events[i].node_id, 0);
    EXPECT_EQ(events[i].event_time, absl::FromUnixMicros(200));
    streams.push_back(*events[i].stream_id);
    packet_ts.push_back(events[i].packet_ts);
  }
  EXPECT_THAT(streams, ElementsAre("x", "x", "y"));
  // The second packet on x keeps its own timestamp 4 although its call ran at input timestamp 3.
  EXPECT_THAT(packet_ts, ElementsAre(Timestamp(3), Timestamp(4), Timestamp(3)));
  // Copies of one packet share its identity.
  const Packet copy = x1;
  EXPECT_EQ(events[1].event_data,
            TraceEvent().set_packet_data_id(&copy).event_data);
}

// A source has no input timestamp and runs at Unset(), so the event takes 7 from the packet it
// emitted. Call() resets the outputs before each body, so the second call cannot log the first
// call's packet again.
TEST_F(GraphTracerNodeTest, SourceCallIsNamedByItsFirstOutput) {
  test_util::ProfiledNode node(validated_, 1, nullptr);
  node.Call(
      GraphTrace::PROCESS, Timestamp::Unset(), {}, [&](CalculatorContext* cc) {
        cc->Outputs().Index(0).AddPacket(MakePacket<int>(0).At(Timestamp(7)));
        tracer_.LogOutputEvents(GraphTrace::PROCESS, cc, absl::UnixEpoch());
      });
  // A call that emits nothing logs nothing.
  node.Call(
      GraphTrace::PROCESS, Timestamp::Unset(), {}, [&](CalculatorContext* cc) {
        tracer_.LogInputEvents(GraphTrace::PROCESS, cc, absl::UnixEpoch());
        tracer_.LogOutputEvents(GraphTrace::PROCESS, cc, absl::UnixEpoch());
      });
  const std::vector<TraceEvent> events = Readable(tracer_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].input_ts, Timestamp(7));
  EXPECT_EQ(events[0].node_id, 1);
}

// Writers log events whose fields all derive from (writer, sequence number),
// so that a torn event shows as inconsistent fields.
TraceEvent WriterEvent(const std::vector<std::string>& names, int writer,
                       int sequence) {
  // Keys of different writers stay apart as long as a sequence number is below 1000000: writer 2
  // with sequence 5 gives 2000005.
  const int64_t key = static_cast<int64_t>(writer) * 1000000 + sequence;
  return TraceEvent(GraphTrace::PROCESS)
      .set_event_time(absl::FromUnixMicros(key))
      .set_node_id(writer)
      .set_input_ts(Timestamp(key))
      .set_packet_ts(Timestamp(key + 1))
      .set_stream_id(&names[writer])
      .set_event_data(sequence);
}

// Takes writer and sequence from the event itself, rebuilds the event they imply and compares the
// remaining fields. A mix of two events then disagrees somewhere.
bool IsWholeWriterEvent(const std::vector<std::string>& names,
                        const TraceEvent& event) {
  // The id is used as an index into names, so it has to be range-checked before the rebuild.
  if (event.node_id < 0 || event.node_id >= static_cast<int>(names.size())) {
    return false;
  }
  const TraceEvent expected =
      WriterEvent(names, event.node_id, static_cast<int>(event.event_data));
  // stream_id is compared as a pointer, so a wrong one is detected without being dereferenced.
  return event.event_time == expected.event_time &&
         event.input_ts == expected.input_ts &&
         event.packet_ts == expected.packet_ts &&
         event.stream_id == expected.stream_id;
}

// The parameter is the number of writer threads.
class GraphTracerConcurrencyTest : public ::testing::TestWithParam<int> {};

TEST_P(GraphTracerConcurrencyTest, LosesOnlyTheOldestAndNeverTearsAnEvent) {
  const int writers = GetParam();
  constexpr int kCapacity = 1000;
  constexpr int kEventsPerWriter = 4000;
  std::vector<std::string> names;
  // The list is complete before any thread starts: events keep pointers to these strings, and
  // growing the vector later could move them.
  for (int w = 0; w < writers; ++w) names.push_back(absl::StrCat("s", w));
  GraphTracer tracer(Config(absl::StrCat("trace_log_capacity: ", kCapacity)));
  const CircularBuffer<TraceEvent>& buffer = tracer.GetTraceBuffer();

  // Holds back all threads until each one exists, so that writing and reading overlap.
  Notification go;
  std::atomic<int> running{writers};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    // The writer number is captured by value because the loop changes it; everything else is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, w] {
      go.WaitForNotification();
      for (int i = 0; i < kEventsPerWriter; ++i) {
        tracer.LogEvent(WriterEvent(names, w, i));
      }
      running.fetch_sub(1);
    });
  }
  // A reader walks the buffer while the writers append.
  int torn_while_writing = 0;
  // The counter can be a plain int: only this thread changes it, and the test reads it after the
  // join.
  std::thread reader([&] {
    go.WaitForNotification();
    while (running.load() > 0) {
      // The end is fetched anew at each step, so the walk follows the writers as they append.
      for (auto it = buffer.begin(); it < buffer.end(); ++it) {
        if (!IsWholeWriterEvent(names, *it)) ++torn_while_writing;
      }
      // The result does not matter; the call runs the timestamp scan against live writers, with a
      // limit that excludes no logged event.
      tracer.TimestampAfter(absl::InfiniteFuture());
    }
  });
  go.Notify();
  for (std::thread& thread : threads) thread.join();
  reader.join();
  EXPECT_EQ(torn_while_writing, 0);

  // Afterwards the readable range is the last kCapacity claimed indices,
  // each holding its own whole event, and every writer's events in it are
  // its most recent ones.
  const size_t total = static_cast<size_t>(writers) * kEventsPerWriter;
  // Two writers log 8000 events, for example, so the readable range must be 7000 to 8000.
  ASSERT_EQ(buffer.end().index(), total);
  ASSERT_EQ(buffer.begin().index(), total - kCapacity);
  std::map<int, std::vector<int>> sequences;
  for (auto it = buffer.begin(); it < buffer.end(); ++it) {
    TraceEvent event;
    ASSERT_TRUE(buffer.GetAbsolute(it.index(), &event)) << it.index();
    ASSERT_TRUE(IsWholeWriterEvent(names, event)) << it.index();
    sequences[event.node_id].push_back(static_cast<int>(event.event_data));
  }
  size_t seen = 0;
  // Covers just the writers that still have events in the range; one whose events were all
  // overwritten has no entry.
  for (auto& [writer, seq] : sequences) {
    std::sort(seq.begin(), seq.end());
    seen += seq.size();
    // Ending at 3999 and rising by one without gaps means a writer's remaining events are its
    // newest: 500 of them must be 3500 to 3999.
    EXPECT_EQ(seq.back(), kEventsPerWriter - 1) << "writer " << writer;
    for (size_t i = 1; i < seq.size(); ++i) {
      ASSERT_EQ(seq[i], seq[i - 1] + 1) << "writer " << writer;
    }
  }
  EXPECT_EQ(seen, static_cast<size_t>(kCapacity));
}

// One writer gives the case without competing writers; sixteen log 64000 events, 64 times the
// capacity.
INSTANTIATE_TEST_SUITE_P(Writers, GraphTracerConcurrencyTest,
                         ::testing::Values(1, 2, 7, 16));
}  // namespace
}  // namespace quorvanta
