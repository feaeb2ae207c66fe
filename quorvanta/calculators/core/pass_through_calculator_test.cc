/*
 * Runs single pass-through nodes in a CalculatorDriver and checks what they declare, forward and
 * count. Each test goes through Initialize, PrepareForRun, Open and Process in that order,
 * stopping where its subject ends; contract errors already come out of Initialize. Input headers
 * and side packets are put in before PrepareForRun, so that Open finds them. Several checks
 * compare payload addresses, to show that forwarding shares the payload.
 */
#include "quorvanta/calculators/core/pass_through_calculator.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/testing/calculator_driver.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::quorvanta::testing_internal::CalculatorDriver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Unpacks the payloads in order, so a matcher on the result checks number, order and content at
// once. Each packet must hold an int; no packets give an empty vector.
std::vector<int> Values(const std::vector<Packet>& packets) {
  std::vector<int> values;
  for (const Packet& packet : packets) values.push_back(packet.Get<int>());
  return values;
}

TEST(PassThroughCalculatorTest, ForwardsEachInputToTheOutputWithTheSameId) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
    input_stream: "a"
    input_stream: "b"
    output_stream: "c"
    output_stream: "d"
  )pb"));
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  // The packets stand in id order. Untagged streams share the empty tag and take indexes 0 and 1,
  // so 1 enters through a and leaves through c, and 2 goes from b to d.
  ASSERT_OK(
      node.Process(Timestamp(5), {MakePacket<int>(1), MakePacket<int>(2)}));
  // An ASSERT, because the timestamp check below reads element 0, which must exist.
  ASSERT_THAT(Values(node.Written("", 0)), ElementsAre(1));
  EXPECT_THAT(Values(node.Written("", 1)), ElementsAre(2));
  EXPECT_EQ(node.Written("", 0)[0].Timestamp(), Timestamp(5));

  // Only b has a packet: c gets nothing at this timestamp.
  const Packet b = MakePacket<int>(4);
  ASSERT_OK(node.Process(Timestamp(6), {Packet(), b}));
  // Written() shows only what the latest Process call wrote: the 1 sent at timestamp 5 is no
  // longer there.
  EXPECT_THAT(node.Written("", 0), IsEmpty());
  ASSERT_THAT(Values(node.Written("", 1)), ElementsAre(4));
  // The payload is shared, not copied.
  EXPECT_EQ(&node.Written("", 1)[0].Get<int>(), &b.Get<int>());
  EXPECT_EQ(node.Written("", 1)[0].Timestamp(), Timestamp(6));
  ASSERT_OK(node.Close());
  EXPECT_THAT(node.errors(), IsEmpty());
}

TEST(PassThroughCalculatorTest, TaggedStreamsForwardByTagAndTypesFollowInputs) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
    input_stream: "VIDEO:video_in"
    input_stream: "AUDIO:0:audio_in"
    input_stream: "AUDIO:1:audio_in2"
    output_stream: "VIDEO:video_out"
    output_stream: "AUDIO:0:audio_out"
    output_stream: "AUDIO:1:audio_out2"
  )pb"));
  const CalculatorContract& contract = node.contract();
  EXPECT_TRUE(contract.Outputs().Tag("VIDEO").IsConsistentWith(
      contract.Inputs().Tag("VIDEO")));
  // The contract leaves the offset unset; it becomes 0 only when Open sets it, as checked after
  // Open below.
  EXPECT_EQ(contract.GetTimestampOffset(), TimestampDiff::Unset());
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  EXPECT_EQ(node.spec("VIDEO").offset, TimestampDiff(0));
  std::vector<Packet> inputs(3);
  // The slots are looked up by tag and index, because the tag map numbers the streams, not the
  // order of the lines in the node text. AUDIO 0 keeps its default, empty packet, so its output
  // must stay empty.
  inputs[contract.Inputs().GetId("AUDIO", 1).value()] = MakePacket<int>(7);
  inputs[contract.Inputs().GetId("VIDEO", 0).value()] = MakePacket<int>(8);
  ASSERT_OK(node.Process(Timestamp(0), inputs));
  EXPECT_THAT(Values(node.Written("AUDIO", 1)), ElementsAre(7));
  EXPECT_THAT(Values(node.Written("VIDEO")), ElementsAre(8));
  EXPECT_THAT(node.Written("AUDIO", 0), IsEmpty());
}

// One node that the contract must refuse: the test name suffix, the node's text and the error
// message expected from Initialize.
struct MismatchCase {
  const char* name;
  const char* node_text;
  const char* message;
};

class PassThroughCalculatorMismatchTest
    : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(PassThroughCalculatorMismatchTest, ContractFails) {
  CalculatorDriver node;
  EXPECT_THAT(node.Initialize(GetParam().node_text),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       std::string(GetParam().message)));
}

// These two texts repeat the messages in GetContract, so a change of wording there has to be made
// here as well.
constexpr char kStreamsText[] =
    "Input and output streams to PassThroughCalculator must use matching "
    "tags and indexes.";
constexpr char kSidePacketsText[] =
    "Input and output side packets to PassThroughCalculator must use "
    "matching tags and indexes.";

// The stream cases differ in count, in tag, and in a tag against the empty tag. The last case has
// no streams at all, so the stream check passes on two empty maps and the side packet check is the
// one that fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassThroughCalculatorMismatchTest,
    ::testing::Values(MismatchCase{"TwoInputsOneOutput",
                                   R"pb(calculator: "PassThroughCalculator"
                                        input_stream: "a"
                                        input_stream: "b"
                                        output_stream: "c")pb",
                                   kStreamsText},
                      MismatchCase{"DifferentTags",
                                   R"pb(calculator: "PassThroughCalculator"
                                        input_stream: "VIDEO:a"
                                        output_stream: "AUDIO:c")pb",
                                   kStreamsText},
                      MismatchCase{"TagAgainstIndex",
                                   R"pb(calculator: "PassThroughCalculator"
                                        input_stream: "VIDEO:a"
                                        output_stream: "c")pb",
                                   kStreamsText},
                      MismatchCase{"OneSidePacketInTwoOut",
                                   R"pb(calculator: "PassThroughCalculator"
                                        input_side_packet: "s"
                                        output_side_packet: "t"
                                        output_side_packet: "u")pb",
                                   kSidePacketsText}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) {
      // The name becomes part of the test's name, so gtest needs it unique and made of letters and
      // digits.
      return info.param.name;
    });

TEST(PassThroughCalculatorTest, HeadersAndSidePacketsAreForwardedInOpen) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
    input_stream: "IN:0:a"
    input_stream: "IN:1:b"
    output_stream: "IN:0:c"
    output_stream: "IN:1:d"
    input_side_packet: "SIDE:s"
    output_side_packet: "SIDE:t"
  )pb"));
  EXPECT_TRUE(node.contract().OutputSidePackets().Tag("SIDE").IsConsistentWith(
      node.contract().InputSidePackets().Tag("SIDE")));
  const Packet side = MakePacket<std::string>("constant");
  node.InputSidePacket("SIDE") = side;
  // Only index 1 gets a header, so index 0 can show that Open leaves the output's header empty
  // when the input has none.
  node.SetInputHeader("IN", MakePacket<std::string>("header"), 1);
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  EXPECT_EQ(node.spec("IN", 1).header.Get<std::string>(), "header");
  EXPECT_TRUE(node.spec("IN", 0).header.IsEmpty());
  // Open sets the output side packet exactly once, and the address check that follows shows that
  // it holds the same payload, not a copy.
  EXPECT_EQ(node.OutputSidePacketAt("SIDE").times_set(), 1);
  EXPECT_EQ(&node.OutputSidePacketAt("SIDE").packet().Get<std::string>(),
            &side.Get<std::string>());
}

// Two input side packets and no output ones would fail a comparison of tag maps, so this passes
// only while both GetContract and Open skip their side packet pairing when there are no outputs.
TEST(PassThroughCalculatorTest, SidePacketsWithoutOutputsAreNotForwarded) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
    input_stream: "a"
    output_stream: "b"
    input_side_packet: "s"
    input_side_packet: "t"
  )pb"));
  node.InputSidePacket("", 0) = MakePacket<int>(1);
  node.InputSidePacket("", 1) = MakePacket<int>(2);
  ASSERT_OK(node.PrepareForRun());
  EXPECT_OK(node.Open());
}

TEST(PassThroughCalculatorTest, CountsEveryInputSet) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
    input_stream: "a"
    output_stream: "b"
  )pb"));
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(node.Process(Timestamp(i), {MakePacket<int>(i)}));
  }
  // The calculator asks for "PassThrough" alone; the counter is found under the node's name, a
  // hyphen and that name. Ten Process calls, at timestamps 0 to 9, give 10.
  EXPECT_EQ(node.counters().GetCounter("pass-PassThrough")->Get(), 10);
}

// With no streams on either side the empty tag maps match, so the contract accepts the node and
// the stop comes from Process itself.
TEST(PassThroughCalculatorTest, WithoutInputsProcessStops) {
  CalculatorDriver node;
  ASSERT_OK(node.Initialize(R"pb(
    name: "pass"
    calculator: "PassThroughCalculator"
  )pb"));
  ASSERT_OK(node.PrepareForRun());
  ASSERT_OK(node.Open());
  EXPECT_EQ(node.Process(Timestamp(0), {}), tool::StatusStop());
  // The call that stops is counted too, since the increment comes before the check for inputs.
  EXPECT_EQ(node.counters().GetCounter("pass-PassThrough")->Get(), 1);
}

}  // namespace
}  // namespace quorvanta
