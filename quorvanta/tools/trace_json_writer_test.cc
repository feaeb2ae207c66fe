/*
 * Builds small profiles by hand and checks the JSON that Write returns. Most checks search for
 * fragments, so they depend on the order of fields within an event but not on the order of the
 * events.
 */
#include "quorvanta/tools/trace_json_writer.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The returned call stays owned by the trace.
GraphTrace::CalculatorTrace* AddCall(GraphTrace* trace, int node,
                                     GraphTrace::EventType type, int thread,
                                     int64_t start, int64_t finish) {
  GraphTrace::CalculatorTrace* call = trace->add_calculator_trace();
  call->set_node_id(node);
  call->set_event_type(type);
  call->set_thread_id(thread);
  call->set_start_time(start);
  call->set_finish_time(finish);
  return call;
}

TEST(TraceJsonWriterTest, CutsACallThatWouldOverlapTheEnclosingOne) {
  GraphProfile profile;
  GraphTrace* trace = profile.add_graph_trace();
  // The only base time is also the origin, so it cancels out and the expected times are the bare
  // start times.
  trace->set_base_time(500);
  AddCall(trace, 0, GraphTrace::PROCESS, 3, 10, 20);
  // Starts inside the first call on the same track and ends after it.
  AddCall(trace, 0, GraphTrace::PROCESS, 3, 15, 30);
  // The same times on another thread are another track: left as they are.
  AddCall(trace, 0, GraphTrace::PROCESS, 4, 15, 30);
  const std::string json = TraceJsonWriter::Write(profile);
  EXPECT_THAT(json, HasSubstr("\"ts\":10,\"dur\":10,\"pid\":1,\"tid\":3"));
  // The end is cut from 30 to 20, which leaves 20 - 15 = 5.
  EXPECT_THAT(json, HasSubstr("\"ts\":15,\"dur\":5,\"pid\":1,\"tid\":3"));
  EXPECT_THAT(json, HasSubstr("\"ts\":15,\"dur\":15,\"pid\":1,\"tid\":4"));
}

TEST(TraceJsonWriterTest, OtherEventsAreInstantsAndNamesComeFromTheConfig) {
  GraphProfile profile;
  // The trace below lists no calculator names, so the process name has to come from this node.
  profile.mutable_config()->add_node()->set_calculator("PassThroughCalculator");
  GraphTrace* trace = profile.add_graph_trace();
  GraphTrace::CalculatorTrace* ready = trace->add_calculator_trace();
  ready->set_node_id(0);
  ready->set_event_type(GraphTrace::READY_FOR_PROCESS);
  ready->set_start_time(7);
  const std::string json = TraceJsonWriter::Write(profile);
  // Node 0 is process 1, and the thread id that was not set is written as 0.
  EXPECT_THAT(json, HasSubstr("{\"name\":\"READY_FOR_PROCESS\",\"ph\":\"i\","
                              "\"s\":\"t\",\"ts\":7,\"pid\":1,\"tid\":0}"));
  EXPECT_THAT(json, HasSubstr("\"args\":{\"name\":\"PassThroughCalculator\"}"));
  EXPECT_THAT(json, Not(HasSubstr("\"ph\":\"X\"")));
}

TEST(TraceJsonWriterTest, QuotesControlCharacters) {
  // The \x01 stands last because a hex escape in C++ takes in all hex digits that follow it.
  EXPECT_EQ(TraceJsonWriter::Quote("a\"b\\c\nd\x01"),
            "\"a\\\"b\\\\c\\nd\\u0001\"");
}

TEST(TraceJsonWriterTest, AnEmptyProfileIsAnEmptyList) {
  // Joining no events adds nothing between the two fixed line breaks.
  EXPECT_EQ(TraceJsonWriter::Write(GraphProfile()),
            "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n\n]}\n");
}

}  // namespace
}  // namespace tools
}  // namespace quorvanta
