/*
 * Checks the life of a node's input side packets: preparation, late arrivals, rejections,
 * comparison with the previous run, and completion by many threads. The fixture prepares one
 * handler with int types and records its callbacks in a counter and an error list, which the tests
 * read after each step. Tests that need other tags build their own type set and call the handler
 * directly. The final test runs real threads against a single handler, preparing it again for each
 * round once all producers have been joined.
 */
#include "quorvanta/framework/input_side_packet_handler.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// int side packets "EXT:ext" (given from outside) and "A:a", "B:b" (set by
// producers).
class InputSidePacketHandlerTest : public ::testing::Test {
 protected:
  // The handler gets only a pointer to these types, so they are a member declared before it and
  // outlive it.
  InputSidePacketHandlerTest() : types_(MakeTagMap()) {
    for (PacketType& type : types_) type.Set<int>();
  }

  static std::shared_ptr<tool::TagMap> MakeTagMap() {
    auto tag_map = tool::CreateTagMap({"A:a", "B:b", "EXT:ext"});
    QUORVANTA_CHECK_OK(tag_map.status());
    return *tag_map;
  }

  absl::Status PrepareForRun(const std::map<std::string, Packet>& packets) {
    // A call of either callback leaves a trace in the fixture, so a test can also prove that one
    // was not called.
    return handler_.PrepareForRun(
        &types_, packets, [this] { ++ready_count_; },
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
  }

  // Looks the id up by tag, so tests need not know the numbering. The error texts below do show
  // it: A is 0 and B is 1.
  CollectionItemId Id(const char* tag) const { return types_.GetId(tag, 0); }

  PacketTypeSet types_;
  InputSidePacketHandler handler_;
  int ready_count_ = 0;
  std::vector<absl::Status> errors_;
};

TEST_F(InputSidePacketHandlerTest, BecomesReadyWhenTheLastMissingPacketIsSet) {
  // Only ext is given, so a and b are missing and the count starts at 2.
  ASSERT_OK(PrepareForRun({{"ext", MakePacket<int>(1)}}));
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 2);
  EXPECT_EQ(handler_.InputSidePackets().Tag("EXT").Get<int>(), 1);
  EXPECT_TRUE(handler_.InputSidePackets().Tag("A").IsEmpty());

  // B is set before A to show that the order of arrival does not matter; the ready callback waits
  // for the count to reach 0.
  handler_.Set(Id("B"), MakePacket<int>(3));
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 1);
  EXPECT_EQ(ready_count_, 0);
  handler_.Set(Id("A"), MakePacket<int>(2));
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 0);
  EXPECT_EQ(ready_count_, 1);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(handler_.InputSidePackets().Tag("A").Get<int>(), 2);
  EXPECT_EQ(handler_.InputSidePackets().Tag("B").Get<int>(), 3);
}

TEST_F(InputSidePacketHandlerTest, CompleteExternalPacketsAreNeverAnnounced) {
  // Nothing is missing: the node reads the count instead of waiting.
  auto tag_map = tool::CreateTagMap({"EXT:ext"});
  QUORVANTA_CHECK_OK(tag_map.status());
  PacketTypeSet types(*tag_map);
  types.Tag("EXT").Set<int>();
  ASSERT_OK(handler_.PrepareForRun(
      &types, {{"ext", MakePacket<int>(1)}}, [this] { ++ready_count_; },
      [](absl::Status) {}));
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 0);
  EXPECT_EQ(ready_count_, 0);
}

TEST_F(InputSidePacketHandlerTest, RejectedSetsAreReportedAndChangeNothing) {
  PacketType int_type;
  int_type.Set<int>();
  const Packet float_packet = MakePacket<float>(1.0f);
  // Takes the type error from the validator itself, so the test pins the prefix added by the
  // handler and not the validator's own wording.
  const std::string type_error(int_type.Validate(float_packet).message());
  ASSERT_OK(PrepareForRun({{"ext", MakePacket<int>(1)}}));
  handler_.Set(Id("A"), MakePacket<int>(2));

  // A already holds 2, so this is refused as a duplicate. The next call fails on its type instead,
  // since B is still empty.
  handler_.Set(Id("A"), MakePacket<int>(4));
  handler_.Set(Id("B"), float_packet);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_THAT(errors_[0], StatusIs(absl::StatusCode::kAlreadyExists,
                                   "; Input side packet with id 0 was already "
                                   "set."));
  EXPECT_THAT(errors_[1],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       absl::StrCat("Packet type mismatch on calculator input "
                                    "side packet with id 1: ",
                                    type_error)));
  // Neither rejection lowered the count or touched an entry: B alone is still missing, and A keeps
  // its first value.
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 1);
  EXPECT_EQ(handler_.InputSidePackets().Tag("A").Get<int>(), 2);
  EXPECT_TRUE(handler_.InputSidePackets().Tag("B").IsEmpty());

  // Once nothing is missing, a further set fails the count check.
  handler_.Set(Id("B"), MakePacket<int>(3));
  EXPECT_EQ(ready_count_, 1);
  handler_.Set(Id("B"), MakePacket<int>(5));
  ASSERT_EQ(errors_.size(), 3u);
  // The expected ending is the source text of the checked expression, so rewording that check in
  // the handler changes this message.
  EXPECT_THAT(errors_[2],
              StatusIs(absl::StatusCode::kInternal,
                       AllOf(HasSubstr("RET_CHECK failure ("),
                             EndsWith("(missing_input_side_packet_count_)>("
                                      "0)"))));
  EXPECT_EQ(ready_count_, 1);
  EXPECT_EQ(handler_.InputSidePackets().Tag("B").Get<int>(), 3);
}

TEST_F(InputSidePacketHandlerTest, MistypedExternalPacketFailsThePreparation) {
  PacketType int_type;
  int_type.Set<int>();
  const Packet float_packet = MakePacket<float>(1.0f);
  EXPECT_THAT(
      PrepareForRun({{"ext", float_packet}}),
      StatusIs(absl::StatusCode::kInvalidArgument,
               absl::StrCat("FillPacketSet failed:\nPacket \"ext\" with tag "
                            "\"EXT\" and index 0 failed validation.  ",
                            int_type.Validate(float_packet).message())));
  // A failed preparation holds no packets, which counts as changed. The count reads 0 although a
  // and b were not given either, because it is reset before filling and set again only on success.
  EXPECT_TRUE(handler_.InputSidePacketsChanged());
  EXPECT_EQ(handler_.MissingInputSidePacketCount(), 0);
}

TEST_F(InputSidePacketHandlerTest, ChangedComparesThePacketsHeld) {
  const Packet ext = MakePacket<int>(1);
  const Packet a = MakePacket<int>(2);
  const Packet b = MakePacket<int>(3);
  struct Run {
    const char* label;
    std::map<std::string, Packet> external;
    bool changed;
  };
  // Every packet is given from outside here, so nothing is missing.
  const Run kRuns[] = {
      {"first run", {{"ext", ext}, {"a", a}, {"b", b}}, true},
      {"same packets", {{"ext", ext}, {"a", a}, {"b", b}}, false},
      {"same values, other timestamp",
       {{"ext", ext.At(Timestamp(7))}, {"a", a}, {"b", b}},
       false},
      {"equal contents, new packet",
       {{"ext", ext}, {"a", MakePacket<int>(2)}, {"b", b}},
       true},
      {"back to the first packets", {{"ext", ext}, {"a", a}, {"b", b}}, true},
      {"missing entries on both sides", {{"ext", ext}}, true},
      {"missing entries again", {{"ext", ext}}, false},
  };
  // The order of the runs matters, since each is compared with the one just before it. Going back
  // to the first packets is a change because the run before held another packet for a, though with
  // the same value 2. The first run without a and b differs from a run that had them; the second
  // finds both entries empty on each side and so unchanged.
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.label);
    ASSERT_OK(PrepareForRun(run.external));
    EXPECT_EQ(handler_.InputSidePacketsChanged(), run.changed);
  }
}

TEST_F(InputSidePacketHandlerTest, OtherTagsCountAsChanged) {
  const Packet a = MakePacket<int>(2);
  const Packet b = MakePacket<int>(3);
  const Packet ext = MakePacket<int>(1);
  ASSERT_OK(PrepareForRun({{"ext", ext}, {"a", a}, {"b", b}}));
  // The same three packets fill the same positions, and only tag B has become C, so the difference
  // must come from the tag comparison and not from the packets.
  auto tag_map = tool::CreateTagMap({"A:a", "C:b", "EXT:ext"});
  QUORVANTA_CHECK_OK(tag_map.status());
  PacketTypeSet other_types(*tag_map);
  for (PacketType& type : other_types) type.Set<int>();
  ASSERT_OK(handler_.PrepareForRun(
      &other_types, {{"ext", ext}, {"a", a}, {"b", b}}, [] {},
      [](absl::Status) {}));
  EXPECT_TRUE(handler_.InputSidePacketsChanged());
}

TEST(InputSidePacketHandlerDeathTest, ReadingBeforePreparationIsFatal) {
  InputSidePacketHandler handler;
  // The expected text is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(handler.InputSidePackets(),
               "The input side packets were read before a successful "
               "PrepareForRun\\(\\).");
}

// Many producers complete one node's side packets at once: exactly one of
// them announces the node, after every packet is stored.
TEST(InputSidePacketHandlerThreadTest, ExactlyOneConcurrentProducerAnnounces) {
  constexpr int kProducers = 16;
  constexpr int kRounds = 50;
  // A plain number makes that many entries without tags, so producer i can address its entry by
  // the id i.
  auto tag_map = tool::CreateTagMap(kProducers);
  QUORVANTA_CHECK_OK(tag_map.status());
  PacketTypeSet types(*tag_map);
  for (PacketType& type : types) type.Set<int>();
  InputSidePacketHandler handler;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready_count{0};
    std::atomic<int> error_count{0};
    // Starts at -1, a value no sum of the packets can give, so a callback that never ran cannot
    // pass for a sum.
    std::atomic<int> sum_seen{-1};
    ASSERT_OK(handler.PrepareForRun(
        &types, {},
        [&] {
          // Reads every entry without a lock. This relies on the last Set seeing what the other
          // threads stored; an entry still empty at this point could not supply its int.
          int sum = 0;
          for (const Packet& packet : handler.InputSidePackets()) {
            sum += packet.Get<int>();
          }
          sum_seen.store(sum);
          ready_count.fetch_add(1);
        },
        [&](absl::Status) { error_count.fetch_add(1); }));
    // Holds all the producers back until each thread exists, so that their Set calls overlap as
    // much as possible.
    Notification start;
    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads
      // start.
      producers.emplace_back([&, i] {
        start.WaitForNotification();
        handler.Set(CollectionItemId(i), MakePacket<int>(i));
      });
    }
    start.Notify();
    // Joining comes before the checks and before the next round, since PrepareForRun must not
    // overlap a Set and the callbacks refer to variables of this round.
    for (std::thread& producer : producers) producer.join();
    ASSERT_EQ(ready_count.load(), 1) << "round " << round;
    EXPECT_EQ(error_count.load(), 0);
    // With 16 producers the packets hold 0 to 15, so the sum is 16 * 15 / 2 = 120; a lost packet
    // other than 0 would lower it.
    EXPECT_EQ(sum_seen.load(), kProducers * (kProducers - 1) / 2);
  }
}

}  // namespace
}  // namespace quorvanta
