/*
 * Checks that an output side packet accepts one good packet per run, reports a rejected set
 * through the error callback and tells its consumers in order. The fixture gives each of its tests
 * a fresh int-typed `output_`, already prepared for a run, and gathers rejections in `errors_`.
 * The tests then prepare, set and read back, either from the output itself or from real
 * InputSidePacketHandlers attached as mirrors. The death tests build their own object instead,
 * which is initialized but never prepared for a run.
 */
#include "quorvanta/framework/output_side_packet_impl.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/input_side_packet_handler.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An int output side packet "out" whose errors are collected.
class OutputSidePacketImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int_type_.Set<int>();
    ASSERT_OK(output_.Initialize("out", &int_type_));
    PrepareForRun();
  }

  // Starts a new run on `output_`. It leaves `errors_` alone, so a test that goes on after a
  // rejection clears the vector itself before it counts again.
  void PrepareForRun() {
    output_.PrepareForRun(
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
  }

  // Declared before `output_`, which keeps a pointer to it: members are destroyed in reverse
  // order, so the type outlives its user.
  PacketType int_type_;
  OutputSidePacketImpl output_;
  std::vector<absl::Status> errors_;
};

TEST_F(OutputSidePacketImplTest, RejectsBadPacketsAndKeepsTheStoredOne) {
  PacketType string_type;
  string_type.Set<std::string>();
  const Packet string_packet = MakePacket<std::string>("seven");
  // The expected text is taken from the type itself, so the test fixes only the prefix that the
  // output side packet adds and not the wording of PacketType.
  const std::string type_error(int_type_.Validate(string_packet).message());
  struct Case {
    const char* label;
    Packet packet;
    absl::StatusCode code;
    std::string message;
  };
  // Each case breaks one rule. The two timestamp cases hold a valid int, so only the timestamp can
  // be the reason for the rejection.
  const Case kCases[] = {
      {"empty", Packet(), absl::StatusCode::kInvalidArgument,
       "; Empty packet set on output side packet \"out\"."},
      {"timestamp 0", MakePacket<int>(1).At(Timestamp(0)),
       absl::StatusCode::kInvalidArgument,
       "; Output side packet \"out\" has a timestamp 0."},
      {"timestamp PreStream", MakePacket<int>(1).At(Timestamp::PreStream()),
       absl::StatusCode::kInvalidArgument,
       "; Output side packet \"out\" has a timestamp Timestamp::PreStream()."},
      {"wrong type", string_packet, absl::StatusCode::kInvalidArgument,
       absl::StrCat("Packet type mismatch on calculator output side packet "
                    "\"out\": ",
                    type_error)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    errors_.clear();
    output_.Set(c.packet);
    // An ASSERT, because the next line reads errors_[0] and must not run on an empty vector.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_THAT(errors_[0], StatusIs(c.code, c.message));
    // Nothing has been accepted so far, so the stored packet must still be the empty one after
    // each case.
    EXPECT_TRUE(output_.GetPacket().IsEmpty());
  }
  // None of the rejected packets counts as the run's set.
  errors_.clear();
  // Works in the same run as the four rejections above: a rejected set does not use up the one set
  // that the run allows.
  output_.Set(MakePacket<int>(3));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(output_.GetPacket().Get<int>(), 3);
}

TEST_F(OutputSidePacketImplTest, SecondSetInARunFailsAndTheNextRunMaySetAgain) {
  output_.Set(MakePacket<int>(1));
  // A valid packet, so the only reason to reject it is the earlier set. The stored value must stay
  // 1 and not become 2.
  output_.Set(MakePacket<int>(2));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], StatusIs(absl::StatusCode::kAlreadyExists,
                                   "; Output side packet \"out\" was already "
                                   "set."));
  EXPECT_EQ(output_.GetPacket().Get<int>(), 1);

  errors_.clear();
  // Allows one more set without clearing the stored packet, which is why the value 1 can still be
  // read before the next Set().
  PrepareForRun();
  // The previous run's packet stays readable until it is replaced.
  EXPECT_EQ(output_.GetPacket().Get<int>(), 1);
  output_.Set(MakePacket<int>(2));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(output_.GetPacket().Get<int>(), 2);
}

TEST_F(OutputSidePacketImplTest, EachMirrorIsToldOnceInTheOrderAdded) {
  // Two consumers: the first reads "out" as its second input side packet,
  // the second as its only one.
  auto first_map = tool::CreateTagMap({"OTHER:other", "IN:out"});
  auto second_map = tool::CreateTagMap(1);
  QUORVANTA_CHECK_OK(first_map.status());
  QUORVANTA_CHECK_OK(second_map.status());
  PacketTypeSet first_types(*first_map);
  PacketTypeSet second_types(*second_map);
  for (PacketType& type : first_types) type.Set<int>();
  second_types.Index(0).Set<int>();
  InputSidePacketHandler first;
  InputSidePacketHandler second;
  std::vector<std::string> ready;
  std::vector<absl::Status> consumer_errors;
  auto record_error = [&](absl::Status status) {
    consumer_errors.push_back(std::move(status));
  };
  const Packet other = MakePacket<int>(9);
  // "other" is supplied here, so this consumer waits only for "IN". Its ready callback can
  // therefore run as soon as the mirror delivers that packet.
  ASSERT_OK(first.PrepareForRun(
      &first_types, {{"other", other}}, [&] { ready.push_back("first"); },
      record_error));
  ASSERT_OK(second.PrepareForRun(
      &second_types, {}, [&] { ready.push_back("second"); }, record_error));
  // Added in the opposite order to the preparation above, so the expected "second", "first" can
  // only come from the order of the AddMirror() calls.
  output_.AddMirror(&second, CollectionItemId(0));
  // The id is looked up by tag, so the test does not rely on where the tag map places "IN".
  output_.AddMirror(&first, first_types.GetId("IN", 0));

  const Packet packet = MakePacket<int>(5);
  output_.Set(packet);
  EXPECT_THAT(ready, ElementsAre("second", "first"));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_THAT(consumer_errors, IsEmpty());
  EXPECT_EQ(first.MissingInputSidePacketCount(), 0);
  EXPECT_EQ(first.InputSidePackets().Tag("IN").Get<int>(), 5);
  EXPECT_EQ(second.InputSidePackets().Index(0).Get<int>(), 5);

  // A rejected second set reaches no mirror.
  output_.Set(packet);
  // Even the very same packet counts as a second set. The unchanged `ready` list shows that the
  // check comes before any mirror is told.
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_THAT(ready, ElementsAre("second", "first"));
  EXPECT_THAT(consumer_errors, IsEmpty());
}

TEST_F(OutputSidePacketImplTest, KeptPacketResentInTheNextRunReachesMirrors) {
  auto tag_map = tool::CreateTagMap(1);
  QUORVANTA_CHECK_OK(tag_map.status());
  PacketTypeSet types(*tag_map);
  types.Index(0).Set<int>();
  InputSidePacketHandler consumer;
  int ready_count = 0;
  // Returns the status so that each caller can assert on it in the test body. The error callback
  // fails the test at once, since no consumer error is expected in either run.
  auto prepare_consumer = [&] {
    return consumer.PrepareForRun(
        &types, {}, [&] { ++ready_count; },
        [](absl::Status status) { FAIL() << status; });
  };
  // Added once for both runs: preparing the output for another run keeps its mirrors.
  output_.AddMirror(&consumer, CollectionItemId(0));
  ASSERT_OK(prepare_consumer());
  output_.Set(MakePacket<int>(4));
  ASSERT_EQ(ready_count, 1);

  // A node whose outputs are constant sets its kept packet again.
  PrepareForRun();
  // The consumer has to be prepared before the Set() below, which hands the packet over right
  // away.
  ASSERT_OK(prepare_consumer());
  const Packet kept = output_.GetPacket();
  output_.Set(kept);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(ready_count, 2);
  // Compares the holders rather than the values: the consumer must have the same payload object,
  // not an equal copy.
  EXPECT_EQ(packet_internal::GetHolder(consumer.InputSidePackets().Index(0)),
            packet_internal::GetHolder(kept));
  // Both runs delivered the same packet, so the consumer must report that its inputs did not
  // change.
  EXPECT_FALSE(consumer.InputSidePacketsChanged());
}

TEST(OutputSidePacketImplDeathTest, NullMirrorIsFatal) {
  OutputSidePacketImpl output;
  ASSERT_OK(output.Initialize("out", nullptr));
  EXPECT_DEATH(output.AddMirror(nullptr, CollectionItemId(0)),
               "Check failed: input_side_packet_handler != nullptr Output "
               "side packet \"out\" got a null mirror.");
}

TEST(OutputSidePacketImplDeathTest, RejectedSetWithoutPreparationIsFatal) {
  OutputSidePacketImpl output;
  ASSERT_OK(output.Initialize("out", nullptr));
  // The empty packet is certain to be rejected, and without PrepareForRun() there is no callback
  // to take the error. The parentheses are escaped because the expected text is a regular
  // expression.
  EXPECT_DEATH(output.Set(Packet()),
               "Check failed: error_callback_ Output side packet \"out\" was "
               "set before PrepareForRun\\(\\).");
}

}  // namespace
}  // namespace quorvanta
