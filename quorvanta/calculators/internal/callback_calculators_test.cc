// The callback calculators driven one invocation at a time, without a graph.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/calculators/internal/callback_calculator.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.h"
#include "quorvanta/calculators/internal/callback_with_header_calculator.h"
#include "quorvanta/calculators/internal/quorvanta_internal_side_packet_to_packet_stream_calculator.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/sink.h"
#include "quorvanta/framework/tool/sink_target_registry.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/testing/calculator_driver.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::quorvanta::testing_internal::CalculatorDriver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using PacketCallback = std::function<void(const Packet&)>;
using VectorCallback = std::function<void(const std::vector<Packet>&)>;
using HeaderCallback = std::function<void(const Packet&, const Packet&)>;

// "7@3" for a packet holding 7 at 3, "@3" for an empty packet at 3.
std::string Describe(const Packet& packet) {
  // Both forms end with the timestamp, so it is built first. Get<int> is reached only for a
  // non-empty packet, which must hold an int.
  const std::string at = "@" + packet.Timestamp().DebugString();
  return packet.IsEmpty() ? at : std::to_string(packet.Get<int>()) + at;
}

// Single-packet mode with one untagged stream: the callback runs once per Process call, also when
// the input is empty.
TEST(CallbackCalculatorTest, PacketCallbackGetsInputZero) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "callback"
    calculator: "CallbackCalculator"
    input_stream: "in"
    input_side_packet: "CALLBACK:cb"
  )pb"));
  // Without the OBSERVE_TIMESTAMP_BOUNDS tag GetContract does not touch the setting, so it is
  // expected to stay false.
  EXPECT_FALSE(node.contract().GetProcessTimestampBounds());
  std::vector<std::string> got;
  // The side packet is filled after Initialize and before Open, which reads it. The lambda refers
  // to the local vector, so it may only run while that vector exists.
  node.InputSidePacket("CALLBACK") = MakePacket<PacketCallback>(
      [&got](const Packet& packet) { got.push_back(Describe(packet)); });
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  ASSERT_OK(node.Process(Timestamp(3), {MakePacket<int>(7)}));
  // The empty input is passed on as well. Its packet carries the timestamp just before the one
  // being processed, so 5 shows up as "@4".
  ASSERT_OK(node.Process(Timestamp(5), {Packet()}));
  EXPECT_THAT(got, ElementsAre("7@3", "@4"));
}

// Vector mode with two untagged streams, which also switches on bound processing.
TEST(CallbackCalculatorTest, VectorCallbackGetsEveryInputInOrder) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "callback"
    calculator: "CallbackCalculator"
    input_stream: "a"
    input_stream: "b"
    input_side_packet: "VECTOR_CALLBACK:cb"
    input_side_packet: "OBSERVE_TIMESTAMP_BOUNDS:observe"
  )pb"));
  // This holds before any value is supplied for the side packet, since the presence of the tag is
  // enough for the contract.
  EXPECT_TRUE(node.contract().GetProcessTimestampBounds());
  std::vector<std::string> got;
  node.InputSidePacket("VECTOR_CALLBACK") =
      MakePacket<VectorCallback>([&got](const std::vector<Packet>& packets) {
        // Each call adds one line with a space after every packet, so the line shows both how many
        // packets came and in which order.
        std::string line;
        for (const Packet& packet : packets) line += Describe(packet) + " ";
        got.push_back(line);
      });
  node.InputSidePacket("OBSERVE_TIMESTAMP_BOUNDS") = MakePacket<bool>(true);
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  ASSERT_OK(
      node.Process(Timestamp(1), {MakePacket<int>(1), MakePacket<int>(2)}));
  // Stream a has no data at 2 but keeps its place: its empty packet reads "@1", and 3 from stream
  // b stays second, giving "@1 3@2 ".
  ASSERT_OK(node.Process(Timestamp(2), {Packet(), MakePacket<int>(3)}));
  EXPECT_THAT(got, ElementsAre("1@1 2@1 ", "@1 3@2 "));
}

// One node configuration that must fail. side_packets supplies values once Initialize has accepted
// node_text; code and message describe the expected status. A plain string given as message has to
// equal the whole text, while HasSubstr accepts a part of it.
struct OpenCase {
  const char* name;
  const char* node_text;
  std::function<void(CalculatorDriver&)> side_packets;
  absl::StatusCode code;
  ::testing::Matcher<const std::string&> message;
};

// Runs each OpenCase as a separate test, so one failing configuration does not hide the others.
class CallbackCalculatorErrorTest : public ::testing::TestWithParam<OpenCase> {
};

// Errors of the contract (Initialize) or of Open, with their exact texts.
TEST_P(CallbackCalculatorErrorTest, FailsWithItsText) {
  CalculatorDriver node;
  absl::Status status = node.Initialize(GetParam().node_text);
  // A contract error is kept in status and goes straight to the comparison. Only an accepted
  // contract goes on to side packets and Open, whose result then replaces the OK status.
  if (status.ok()) {
    GetParam().side_packets(node);
    // Asserted apart from status, so a failure at this step is not mistaken for the error the case
    // expects.
    ASSERT_OK(node.PrepareForRun());
    status = node.Open();
  }
  // If neither stage fails, status is still OK here and the comparison fails.
  EXPECT_THAT(status, StatusIs(GetParam().code, GetParam().message));
}

// Leaves the side packets unset, for cases whose expected error does not depend on a side packet
// value.
void NoSidePackets(CalculatorDriver&) {}

// Cases with a lambda fill their side packets because they are meant to pass the contract and fail
// in Open. CallbackWithoutInputStream fails because GetContract asks for untagged input 0.
// CallbackWithTaggedInputStream uses the vector mode, whose loop skips VIDEO and leaves it without
// a type, so the error has to name that stream. PacketCalculatorUnknownType gives no options at
// all and ends in the default branch of the type switch.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackCalculatorErrorTest,
    ::testing::Values(
        OpenCase{"UntaggedSidePackets",
                 R"pb(calculator: "CallbackCalculator"
                      input_stream: "in"
                      input_side_packet: "cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 "InputSidePackets must use tags."},
        OpenCase{"EmptyCallback",
                 R"pb(calculator: "CallbackCalculator"
                      input_stream: "in"
                      input_side_packet: "CALLBACK:cb")pb",
                 [](CalculatorDriver& node) {
                   // The packet is present and has the right type, but the function in it is
                   // empty, so it is Open's test of the function that fails.
                   node.InputSidePacket("CALLBACK") =
                       MakePacket<PacketCallback>(nullptr);
                 },
                 absl::StatusCode::kInvalidArgument, "missing callback."},
        OpenCase{"EmptyVectorCallback",
                 R"pb(calculator: "CallbackCalculator"
                      input_stream: "in"
                      input_side_packet: "VECTOR_CALLBACK:cb")pb",
                 [](CalculatorDriver& node) {
                   // The same for the other branch of Open, which has its own check on
                   // vector_callback_.
                   node.InputSidePacket("VECTOR_CALLBACK") =
                       MakePacket<VectorCallback>(nullptr);
                 },
                 absl::StatusCode::kInvalidArgument, "missing callback."},
        OpenCase{
            "ObserveBoundsFalse",
            R"pb(calculator: "CallbackCalculator"
                 input_stream: "in"
                 input_side_packet: "CALLBACK:cb"
                 input_side_packet: "OBSERVE_TIMESTAMP_BOUNDS:observe")pb",
            [](CalculatorDriver& node) {
              // A usable callback is needed here, since Open checks it before it looks at the
              // bool.
              node.InputSidePacket("CALLBACK") =
                  MakePacket<PacketCallback>([](const Packet&) {});
              // The contract accepts the tag whatever its value; false is noticed only when Open
              // reads the packet.
              node.InputSidePacket("OBSERVE_TIMESTAMP_BOUNDS") =
                  MakePacket<bool>(false);
            },
            absl::StatusCode::kInvalidArgument,
            "The value of the OBSERVE_TIMESTAMP_BOUNDS input side packet "
            "must be set to true"},
        OpenCase{"HeaderUntaggedSidePackets",
                 R"pb(calculator: "CallbackWithHeaderCalculator"
                      input_stream: "INPUT:in"
                      input_stream: "HEADER:header"
                      input_side_packet: "cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 "InputSidePackets must use tags."},
        OpenCase{"HeaderWithoutCallbackTag",
                 R"pb(calculator: "CallbackWithHeaderCalculator"
                      input_stream: "INPUT:in"
                      input_stream: "HEADER:header"
                      input_side_packet: "OTHER:cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 "Check failed: cc->InputSidePackets().HasTag(\"CALLBACK\") "},
        OpenCase{"HeaderEmptyCallback",
                 R"pb(calculator: "CallbackWithHeaderCalculator"
                      input_stream: "INPUT:in"
                      input_stream: "HEADER:header"
                      input_side_packet: "CALLBACK:cb")pb",
                 [](CalculatorDriver& node) {
                   // Both streams are connected, which leaves the empty function as the only
                   // reason for Open to fail.
                   node.InputSidePacket("CALLBACK") =
                       MakePacket<HeaderCallback>(nullptr);
                 },
                 absl::StatusCode::kInvalidArgument, "callback is nullptr."},
        OpenCase{
            "HeaderWithoutInput",
            R"pb(calculator: "CallbackWithHeaderCalculator"
                 input_stream: "HEADER:header"
                 input_side_packet: "CALLBACK:cb")pb",
            [](CalculatorDriver& node) {
              // Open tests the callback before the streams, so a valid one is needed to reach the
              // check for INPUT.
              node.InputSidePacket("CALLBACK") = MakePacket<HeaderCallback>(
                  [](const Packet&, const Packet&) {});
            },
            absl::StatusCode::kInvalidArgument, "No input stream connected."},
        OpenCase{
            "HeaderWithoutHeaderStream",
            R"pb(calculator: "CallbackWithHeaderCalculator"
                 input_stream: "INPUT:in"
                 input_side_packet: "CALLBACK:cb")pb",
            [](CalculatorDriver& node) {
              // With a valid callback and INPUT connected, Open gets as far as its last stream
              // check, the one for HEADER.
              node.InputSidePacket("CALLBACK") = MakePacket<HeaderCallback>(
                  [](const Packet&, const Packet&) {});
            },
            absl::StatusCode::kInvalidArgument, "No header stream connected."},
        OpenCase{"CallbackWithoutInputStream",
                 R"pb(calculator: "CallbackCalculator"
                      input_side_packet: "CALLBACK:cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 HasSubstr("Failed to get tag \"\" index 0")},
        OpenCase{"CallbackWithTaggedInputStream",
                 R"pb(calculator: "CallbackCalculator"
                      input_stream: "VIDEO:in"
                      input_side_packet: "VECTOR_CALLBACK:cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 HasSubstr("VIDEO")},
        OpenCase{"PacketCalculatorWithoutSidePacket",
                 R"pb(calculator: "CallbackPacketCalculator"
                      options {
                        [quorvanta.CallbackPacketCalculatorOptions.ext] {
                          type: VECTOR_PACKET
                        }
                      })pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 HasSubstr("Failed to get tag \"\" index 0")},
        OpenCase{
            "SidePacketToStreamWithoutOutput",
            R"pb(calculator: "QuorvantaInternalSidePacketToPacketStreamCalculator"
                 input_side_packet: "seed")pb",
            NoSidePackets, absl::StatusCode::kInvalidArgument,
            HasSubstr("Failed to get tag \"\" index 0")},
        OpenCase{"PacketCalculatorUnknownType",
                 R"pb(calculator: "CallbackPacketCalculator"
                      output_side_packet: "cb")pb",
                 NoSidePackets, absl::StatusCode::kInvalidArgument,
                 "Invalid type of callback to produce."}),
    [](const ::testing::TestParamInfo<OpenCase>& info) {
      // GoogleTest makes this part of the test name, so case names must be unique and free of
      // spaces and punctuation.
      return info.param.name;
    });

// Holds a node with both streams connected and a callback that records its arguments. Each test
// calls PrepareForRun and Open itself, which leaves room to set a stream header first.
class CallbackWithHeaderCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(node_.Initialize(R"pb(
      name: "with_header"
      calculator: "CallbackWithHeaderCalculator"
      input_stream: "INPUT:in"
      input_stream: "HEADER:header"
      input_side_packet: "CALLBACK:cb"
    )pb"));
    // Stores the packet and the header as one string, such as "1@1 50@1", so a test can check
    // which header went with which packet.
    node_.InputSidePacket("CALLBACK") = MakePacket<HeaderCallback>(
        [this](const Packet& packet, const Packet& header) {
          got_.push_back(Describe(packet) + " " + Describe(header));
        });
  }
  // Inputs by id: INPUT comes before HEADER in tag order.
  std::vector<Packet> Inputs(Packet input, Packet header) {
    // The positions are looked up by tag in the contract, so the helper works whatever order the
    // ids have.
    std::vector<Packet> packets(2);
    packets[node_.contract().Inputs().GetId("INPUT", 0).value()] = input;
    packets[node_.contract().Inputs().GetId("HEADER", 0).value()] = header;
    return packets;
  }

  CalculatorDriver node_;
  std::vector<std::string> got_;
};

TEST_F(CallbackWithHeaderCalculatorTest, UsesTheInputStreamHeader) {
  // This has to come before Open, which reads the INPUT header once and keeps it.
  node_.SetInputHeader("INPUT", MakePacket<int>(100));
  ASSERT_OK(node_.PrepareForRun());
  ASSERT_OK(node_.Open());
  ASSERT_OK(node_.Process(Timestamp(1), Inputs(MakePacket<int>(1), Packet())));
  // The HEADER stream delivered nothing, so 100 can only come from the stream header. That packet
  // was never given a time, hence the unset timestamp.
  EXPECT_THAT(got_, ElementsAre("1@1 100@Timestamp::Unset()"));
}

// A header that arrives in the same Process call as the first input is early enough, because
// Process stores the header before it calls the callback.
TEST_F(CallbackWithHeaderCalculatorTest, HeaderPacketAtTheFirstInputWorks) {
  ASSERT_OK(node_.PrepareForRun());
  ASSERT_OK(node_.Open());
  ASSERT_OK(node_.Process(Timestamp(1),
                          Inputs(MakePacket<int>(1), MakePacket<int>(50))));
  // The first header stays.
  ASSERT_OK(node_.Process(Timestamp(2),
                          Inputs(MakePacket<int>(2), MakePacket<int>(60))));
  // Process takes a packet from HEADER only while header_packet_ is empty, so 60 is dropped and
  // the second call still gets 50 with its timestamp 1.
  EXPECT_THAT(got_, ElementsAre("1@1 50@1", "2@2 50@1"));
}

TEST_F(CallbackWithHeaderCalculatorTest, InputBeforeAnyHeaderFails) {
  ASSERT_OK(node_.PrepareForRun());
  ASSERT_OK(node_.Open());
  // With no header and no input there is nothing to deliver, so this call succeeds and leaves the
  // node waiting for a header.
  ASSERT_OK(node_.Process(Timestamp(0), Inputs(Packet(), Packet())));
  // Now there is data but still no header, which Process reports as an error.
  EXPECT_THAT(node_.Process(Timestamp(1), Inputs(MakePacket<int>(1), Packet())),
              StatusIs(absl::StatusCode::kUnknown, "Header not available!"));
  // The error returns before the callback is reached, so the input packet is not delivered.
  EXPECT_THAT(got_, IsEmpty());
}

// Builds the text of a CallbackPacketCalculator node for the given type name and pointer text.
std::string PacketCalculatorNode(const std::string& type,
                                 const std::string& pointer) {
  // The raw string breaks off after "type:" and the last literal closes both open braces. The
  // pointer goes between quotes unescaped, so it must not contain a quote or a backslash.
  return absl::StrCat(
      R"pb(
        name: "dump"
        calculator: "CallbackPacketCalculator"
        output_side_packet: "cb"
        options {
          [quorvanta.CallbackPacketCalculatorOptions.ext] { type:)pb",
      type, " pointer: \"", pointer, "\" } }");
}

// Formats an address as text without registering the object, for a pointer option that no registry
// entry backs.
std::string AddressText(const void* address) {
  char buffer[32];
  // The buffer size limits the write, and snprintf ends the text with a null character, so the
  // conversion to std::string is well defined.
  std::snprintf(buffer, sizeof(buffer), "%p", address);
  return buffer;
}

// Follows a target through its whole life: registered, written through the produced callback, then
// released while the callback still exists.
TEST(CallbackPacketCalculatorTest, RegisteredVectorReceivesPackets) {
  std::vector<Packet> target;
  // The returned text is what the node's pointer option must carry for Open to find the entry.
  const std::string text = tool::SinkTargetRegistry::Register(&target);
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(PacketCalculatorNode("VECTOR_PACKET", text)));
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  // Open must set the output side packet exactly once, and the callback below is read from it.
  ASSERT_EQ(node.OutputSidePacketAt("", 0).times_set(), 1);
  // Bound by reference to the function inside the node's output packet, so it is usable only while
  // that packet lives.
  const auto& callback =
      node.OutputSidePacketAt("", 0).packet().Get<PacketCallback>();
  callback(MakePacket<int>(4).At(Timestamp(0)));
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].Get<int>(), 4);
  // All the work was done in Open; Process returns OK without reading any input.
  EXPECT_OK(node.Process(Timestamp(0), {}));
  // Releasing ends the link but not the callback: the call below must have no effect, so the
  // vector stays at one element although it still exists.
  tool::ReleaseSinkTarget(&target);
  callback(MakePacket<int>(5).At(Timestamp(1)));
  EXPECT_EQ(target.size(), 1u);
}

// Configurations whose pointer option does not name a live target of the
// right kind fail in Open and produce no callback; nothing behind the text
// is touched (the run under AddressSanitizer checks that too).
TEST(CallbackPacketCalculatorTest, ForgedPointersAreRejected) {
  // A live object of the right type that is never registered: being a real vector is not enough to
  // be accepted.
  std::vector<Packet> unregistered;
  Packet post_stream_target;
  // Registered as a single packet, so the same text must be refused when the options ask for
  // VECTOR_PACKET.
  const std::string post_stream_text =
      tool::SinkTargetRegistry::Register(&post_stream_target);
  // Allocated on the heap so that it can be destroyed before its text is used.
  auto released = std::make_unique<std::vector<Packet>>();
  const std::string released_text =
      tool::SinkTargetRegistry::Register(released.get());
  // The entry is released while the object still exists, since the call needs its address; only
  // the text outlives both.
  tool::ReleaseSinkTarget(released.get());
  released.reset();
  // Each case pairs an option type with a pointer text, and name is used for the failure trace
  // only.
  const struct {
    const char* name;
    std::string type;
    std::string pointer;
  } kCases[] = {
      {"a number", "VECTOR_PACKET", "4096"},
      {"another object", "VECTOR_PACKET", AddressText(&unregistered)},
      {"a released and freed target", "VECTOR_PACKET", released_text},
      {"text that is not an address", "VECTOR_PACKET", "hello"},
      {"a packet named as a vector", "VECTOR_PACKET", post_stream_text},
      {"a wild address", "POST_STREAM_PACKET", "0xdeadbeef"},
  };
  for (const auto& test_case : kCases) {
    // Adds the case name to failure messages, since the assertions in this loop are shared by all
    // cases.
    SCOPED_TRACE(test_case.name);
    CalculatorDriver node;
    // The contract looks at the type alone, so a bad pointer text still passes here and is
    // reported by Open.
    ASSERT_OK(node.Initialize(
        PacketCalculatorNode(test_case.type, test_case.pointer)));
    ASSERT_OK(node.PrepareForRun());
    EXPECT_THAT(node.Open(),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         "Stored pointer value in options is invalid."));
    // Open returns as soon as MakeCallback fails, before the line that sets the output.
    EXPECT_EQ(node.OutputSidePacketAt("", 0).times_set(), 0);
  }
  // The one case that named this packet was refused, so nothing may have been written to it.
  EXPECT_TRUE(post_stream_target.IsEmpty());
  // Removes the entry before the local packet goes out of scope, so the registry does not keep the
  // address of a dead object.
  tool::ReleaseSinkTarget(&post_stream_target);
}

TEST(SidePacketToPacketStreamCalculatorTest, SendsTheSidePacketAtPostStream) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "convert"
    calculator: "QuorvantaInternalSidePacketToPacketStreamCalculator"
    input_side_packet: "seed"
    output_stream: "seed_stream"
  )pb"));
  // The side packet has no tag, so it is addressed by the empty tag and index 0.
  node.InputSidePacket("", 0) = MakePacket<int>(9);
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  // The match needs exactly one packet, with the side packet's value 9 and the PostStream
  // timestamp.
  EXPECT_THAT(node.Written("", 0), ElementsAre(::testing::ResultOf(
                                       Describe, "9@Timestamp::PostStream()")));
  // The stream must already be closed after Open, as no further packet follows.
  EXPECT_TRUE(node.cc()->Outputs().Index(0).IsClosed());
  // The single packet went out during Open, so Process only answers with the stop status.
  EXPECT_EQ(node.Process(Timestamp(0), {}), tool::StatusStop());
}

}  // namespace
}  // namespace quorvanta
