/*
 * Checks what a shard records and reports during one invocation: the queue, the two timestamp
 * bounds, the closed state, and the header and offset kept in the shared spec. The fixture
 * connects a shard to a spec whose callback appends to a list, so a test compares shard state and
 * collected errors after each operation. A randomized comparison replays the same seeded
 * operations with the single-node path on and off and requires identical text records. That
 * setting is static and shared by all shards, so it is switched only while none is in use. Death
 * tests cover a missing spec and a missing callback.
 */
#include "quorvanta/framework/output_stream_shard.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with the
// shard's single-node path off, so every suite here also tests the general
// path.
const bool kGeneralPathsOnly = [] {
  // Only the presence of the variable counts; an empty value also turns the path off.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  // The returned previous setting is dropped because this choice holds for the whole process. A
  // SingleNodePath scope can still turn the path on for a while and then brings back this "off".
  OutputStreamShard::SetSingleNodePathForTesting(false);
  return true;
}();

// Sets the single-node path for a scope, then restores it.
class SingleNodePath {
 public:
  // One call both switches the path and yields the old setting, so nested scopes unwind correctly.
  // No shard may be in use when the scope begins or ends.
  explicit SingleNodePath(bool enabled)
      : previous_(OutputStreamShard::SetSingleNodePathForTesting(enabled)) {}
  ~SingleNodePath() {
    OutputStreamShard::SetSingleNodePathForTesting(previous_);
  }

 private:
  const bool previous_;
};

// A shard of an int stream named "out" whose errors are collected.
class OutputStreamShardTest : public ::testing::Test {
 protected:
  // The spec's `packet_check` keeps its default, so packets in these tests go through the full
  // routine, as for the even seeds of RandomShardRun(). The Reset() gives the starting bound
  // PreStream(), which tests of rejected input expect to find unchanged.
  OutputStreamShardTest() {
    packet_type_.Set<int>();
    spec_.name = "out";
    spec_.packet_type = &packet_type_;
    // The callback captures `this` and stores each status in arrival order, so tests can match the
    // number and the sequence of errors as well as their text.
    spec_.error_callback = [this](absl::Status status) {
      errors_.push_back(std::move(status));
    };
    shard_.SetSpec(&spec_);
    shard_.Reset(Timestamp::PreStream(), false);
  }

  std::vector<Timestamp> QueuedTimestamps() const {
    std::vector<Timestamp> timestamps;
    for (const Packet& packet : *shard_.OutputQueue()) {
      timestamps.push_back(packet.Timestamp());
    }
    return timestamps;
  }

  // The order of these members matters: `shard_` comes after `spec_` and `packet_type_`, so it is
  // destroyed before them and its unowned spec pointer stays valid for its whole life.
  PacketType packet_type_;
  OutputStreamSpec spec_;
  OutputStreamShard shard_;
  std::vector<absl::Status> errors_;
};

TEST_F(OutputStreamShardTest, PacketRaisesBothBounds) {
  EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
  EXPECT_EQ(shard_.UpdatedNextTimestampBound(), Timestamp::Unset());
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_THAT(QueuedTimestamps(), ElementsAre(Timestamp(10)));
  EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp(10));
  // The bound is the next timestamp allowed after the packet's: 10 gives 11. The updated bound
  // gets the same value, which tells the output side that this invocation set it.
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(11));
  EXPECT_EQ(shard_.UpdatedNextTimestampBound(), Timestamp(11));
}

TEST_F(OutputStreamShardTest, MovedPacketIsQueuedWithoutACopy) {
  Packet packet = MakePacket<int>(1).At(Timestamp(10));
  // The address is taken before the move. Finding the same address in the queue shows that the
  // queued packet refers to the very same int, not to a duplicate of it.
  const int* payload = &packet.Get<int>();
  shard_.AddPacket(std::move(packet));
  ASSERT_EQ(shard_.OutputQueue()->size(), 1u);
  EXPECT_EQ(&shard_.OutputQueue()->front().Get<int>(), payload);
}

TEST_F(OutputStreamShardTest, EmptyPacketOnlySetsTheBound) {
  // An empty packet carries only its timestamp: 41 moves both bounds to 42 while nothing enters
  // the queue.
  shard_.AddPacket(Packet().At(Timestamp(41)));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_TRUE(shard_.IsEmpty());
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(42));
  EXPECT_EQ(shard_.UpdatedNextTimestampBound(), Timestamp(42));
}

TEST_F(OutputStreamShardTest, PacketGoingBackInTimeIsQueuedAnyway) {
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  shard_.AddPacket(MakePacket<int>(2).At(Timestamp(5)));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_THAT(QueuedTimestamps(), ElementsAre(Timestamp(10), Timestamp(5)));
  // Each packet overwrites the bound, with no maximum taken: after 10 it is 11, and after 5 it
  // falls to 6. Code that reads the bound must not assume that it only grows.
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(6));
}

TEST_F(OutputStreamShardTest, PacketAfterCloseIsReportedAndDropped) {
  shard_.Close();
  EXPECT_TRUE(shard_.IsClosed());
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp::Done());
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  EXPECT_TRUE(shard_.IsEmpty());
  // The rejected packet would have set the bound to 11; finding Done() still there shows that the
  // closed state is checked before anything is changed.
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp::Done());
  EXPECT_THAT(errors_,
              ElementsAre(StatusIs(absl::StatusCode::kFailedPrecondition,
                                   "; Packet sent to closed stream \"out\".")));
}

TEST_F(OutputStreamShardTest, PacketWithATimestampOutsideTheStreamIsReported) {
  // OneOverPostStream() is refused here although SetNextTimestampBound() accepts it: it can be a
  // bound, but no packet may carry it.
  const Timestamp kIllegal[] = {Timestamp::Unset(), Timestamp::Unstarted(),
                                Timestamp::OneOverPostStream(),
                                Timestamp::Done()};
  for (Timestamp timestamp : kIllegal) {
    SCOPED_TRACE(timestamp.DebugString());
    // Clearing lets ElementsAre() demand exactly one error per value. The shard needs no reset
    // between values, since a rejected packet leaves its queue and bound alone.
    errors_.clear();
    shard_.AddPacket(MakePacket<int>(1).At(timestamp));
    EXPECT_TRUE(shard_.IsEmpty());
    EXPECT_EQ(shard_.NextTimestampBound(), Timestamp::PreStream());
    EXPECT_THAT(
        errors_,
        ElementsAre(StatusIs(
            absl::StatusCode::kInvalidArgument,
            "; In stream \"out\", timestamp not specified or set to illegal "
            "value: " +
                timestamp.DebugString())));
  }
}

TEST_F(OutputStreamShardTest, PacketOfTheWrongTypeIsReportedWithItsCode) {
  shard_.AddPacket(MakePacket<float>(1.5f).At(Timestamp(10)));
  EXPECT_TRUE(shard_.IsEmpty());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       StartsWith("Packet type mismatch on calculator "
                                  "outputting to stream \"out\": ")));
  // The validation message follows the prefix.
  EXPECT_THAT(std::string(errors_[0].message()), HasSubstr("float"));
  // The expected text is built from the packet type's own validation message, so the test fixes
  // the prefix and the passing on of the message, not the wording of the validation.
  const absl::Status validation =
      packet_type_.Validate(MakePacket<float>(1.5f).At(Timestamp(10)));
  EXPECT_EQ(
      errors_[0].message(),
      "Packet type mismatch on calculator outputting to stream \"out\": " +
          std::string(validation.message()));
}

TEST_F(OutputStreamShardTest, BoundsOutsideTheStreamAreReported) {
  struct Case {
    Timestamp bound;
    bool accepted;
  };
  const Case kCases[] = {
      {Timestamp::OneOverPostStream(), true},
      {Timestamp(5), true},
      {Timestamp::PreStream(), true},
      {Timestamp::PostStream(), true},
      {Timestamp::Done(), false},
      {Timestamp::Unset(), false},
      {Timestamp::Unstarted(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bound.DebugString());
    errors_.clear();
    // Starting each case from 100 makes both outcomes visible: an accepted 5 replaces a higher
    // bound, and a rejected Done() leaves 100 in place.
    shard_.Reset(Timestamp(100), false);
    shard_.SetNextTimestampBound(c.bound);
    if (c.accepted) {
      EXPECT_THAT(errors_, IsEmpty());
      // A lower bound than before is accepted too.
      EXPECT_EQ(shard_.NextTimestampBound(), c.bound);
      EXPECT_EQ(shard_.UpdatedNextTimestampBound(), c.bound);
    } else {
      EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(100));
      // After a rejection the updated bound must stay Unset(), or the output side would take the
      // invocation for one that had set a bound.
      EXPECT_EQ(shard_.UpdatedNextTimestampBound(), Timestamp::Unset());
      EXPECT_THAT(errors_,
                  ElementsAre(StatusIs(
                      absl::StatusCode::kInvalidArgument,
                      "; In stream \"out\", timestamp bound set to illegal "
                      "value: " +
                          c.bound.DebugString())));
    }
  }
}

TEST_F(OutputStreamShardTest, HeaderAndOffsetGoToTheSharedSpecDuringOpen) {
  // The second shard is never given a header or offset itself. It sees both because they are
  // stored in the spec, not in the shard that set them.
  OutputStreamShard other;
  other.SetSpec(&spec_);
  shard_.SetHeader(MakePacket<std::string>("header"));
  shard_.SetOffset(TimestampDiff(3));
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_EQ(other.Header().Get<std::string>(), "header");
  EXPECT_TRUE(other.OffsetEnabled());
  EXPECT_EQ(other.Offset(), TimestampDiff(3));
}

TEST_F(OutputStreamShardTest, HeaderAndOffsetAfterOpenAreReported) {
  // Setting the flag by hand stands for a finished Open. Both calls must then leave the spec as it
  // was and report one error each, in call order.
  spec_.locked_intro_data = true;
  shard_.SetHeader(MakePacket<std::string>("header"));
  shard_.SetOffset(TimestampDiff(3));
  EXPECT_TRUE(spec_.header.IsEmpty());
  EXPECT_FALSE(spec_.offset_enabled);
  EXPECT_THAT(
      errors_,
      ElementsAre(
          StatusIs(absl::StatusCode::kFailedPrecondition,
                   "; SetHeader must be called from Calculator::Open(). "
                   "Stream: \"out\"."),
          StatusIs(absl::StatusCode::kFailedPrecondition,
                   "; SetOffset must be called from Calculator::Open(). "
                   "Stream: \"out\".")));
}

TEST_F(OutputStreamShardTest, HeaderOnAClosedStreamIsReported) {
  // `locked_intro_data` is still false here, so only the closed state can cause the rejection, and
  // the message differs from the one given after Open.
  shard_.Close();
  shard_.SetHeader(MakePacket<std::string>("header"));
  EXPECT_TRUE(spec_.header.IsEmpty());
  EXPECT_THAT(errors_,
              ElementsAre(StatusIs(
                  absl::StatusCode::kFailedPrecondition,
                  "; SetHeader must be called before the stream is closed. "
                  "Stream: \"out\".")));
}

TEST_F(OutputStreamShardTest, ResetStartsTheNextInvocation) {
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  // The bound becomes the given 20, not the 11 left by the packet, and the closed state is taken
  // from the argument. The updated bound is forgotten, so nothing from the first invocation shows
  // in the second.
  shard_.Reset(Timestamp(20), true);
  EXPECT_TRUE(shard_.IsEmpty());
  EXPECT_TRUE(shard_.IsClosed());
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp(20));
  EXPECT_EQ(shard_.UpdatedNextTimestampBound(), Timestamp::Unset());
  EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
}

TEST_F(OutputStreamShardTest, ClearingReleasesPayloadsAndReusesTheNodes) {
  const Packet payload = MakePacket<int>(5);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Copies and moves, more packets than nodes are kept for reuse in one of
    // the rounds.
    const int count = round == 2 ? 40 : 3;
    for (int i = 0; i < count; ++i) {
      // Rounds start 100 apart and add at most 40 packets, so their timestamps do not overlap:
      // round 2 uses 200 to 239. Those 40 packets also exceed the 16 nodes a shard keeps, so some
      // nodes have to be released.
      const Timestamp t(100 * round + i);
      if (i % 2 == 0) {
        shard_.AddPacket(payload.At(t));
      } else {
        Packet copy = payload.At(t);
        shard_.AddPacket(std::move(copy));
      }
    }
    EXPECT_THAT(errors_, IsEmpty());
    ASSERT_EQ(QueuedTimestamps().size(), static_cast<size_t>(count));
    EXPECT_EQ(QueuedTimestamps().front(), Timestamp(100 * round));
    EXPECT_EQ(shard_.LastAddedPacketTimestamp(),
              Timestamp(100 * round + count - 1));
    EXPECT_EQ(shard_.OutputQueue()->front().Get<int>(), 5);
    // Rounds alternate between the two ways to empty the queue, so the nodes kept by one are also
    // reused after the other.
    if (round % 2 == 0) {
      shard_.ClearOutputQueue();
    } else {
      shard_.Reset(Timestamp(100 * round + count), false);
    }
    EXPECT_TRUE(shard_.IsEmpty());
    EXPECT_EQ(shard_.LastAddedPacketTimestamp(), Timestamp::Unset());
  }
}

TEST_F(OutputStreamShardTest, ClearedQueueHoldsNoReference) {
  auto counted = std::make_shared<int>(0);
  PacketType any;
  // The payload is a shared_ptr<int>, which the fixture's int type would reject, so the stream
  // accepts any type here.
  any.SetAny();
  spec_.packet_type = &any;
  shard_.Reset(Timestamp::PreStream(), false);
  shard_.AddPacket(MakePacket<std::shared_ptr<int>>(counted).At(Timestamp(1)));
  shard_.AddPacket(MakePacket<std::shared_ptr<int>>(counted).At(Timestamp(2)));
  EXPECT_THAT(errors_, IsEmpty());
  // The local pointer and the two queued payloads hold one reference each, which makes 3. After
  // clearing, 1 shows that kept nodes retain no payload; the next packet raises the count to 2.
  EXPECT_EQ(counted.use_count(), 3);
  shard_.ClearOutputQueue();
  EXPECT_EQ(counted.use_count(), 1);
  // Reused nodes carry the new packets only.
  shard_.AddPacket(MakePacket<std::shared_ptr<int>>(counted).At(Timestamp(3)));
  EXPECT_THAT(QueuedTimestamps(), ElementsAre(Timestamp(3)));
  EXPECT_EQ(counted.use_count(), 2);
  shard_.Reset(Timestamp(4), false);
  EXPECT_EQ(counted.use_count(), 1);
}

// One random run of invocations over a shard of an any-type stream: packets
// copied and moved in, empty packets, timestamps outside the stream, bounds,
// closing, a downstream side moving or copying the queue away, clearing and
// resets. Every observable state after every step is recorded as text.
std::string RandomShardRun(uint32_t seed) {
  // The generator's sequence is fixed by the standard and is reduced with plain remainders, so a
  // seed gives the same operations in both runs. The number of draws must therefore never depend
  // on the single-node path.
  std::mt19937 random(seed);
  PacketType any;
  any.SetAny();
  OutputStreamSpec spec;
  spec.name = "out";
  spec.packet_type = &any;
  // Odd seeds settle the type check as a run does, which lets the usual
  // packet be added inline; even seeds leave it to the full routine.
  if (seed % 2 == 1) spec.packet_check = any.MakeSettledCheck();
  std::vector<std::string> record;
  // Errors go into the same record as the states, so their text and their position between steps
  // are compared too.
  spec.error_callback = [&record](absl::Status status) {
    record.push_back(absl::StrCat("error ", status.ToString()));
  };
  OutputStreamShard shard;
  shard.SetSpec(&spec);
  shard.Reset(Timestamp::PreStream(), false);
  // Every packet gets a payload of its own that refers to `payload`, so the
  // reference count of `payload` tells how many packets are alive.
  const auto payload = std::make_shared<int>(7);
  auto counted = [&payload] {
    return MakePacket<std::shared_ptr<int>>(payload);
  };
  std::vector<Packet> downstream;
  int64_t next = 0;
  // Only the default case, 8 of 12 draws, uses up `next`. With `next` at 5 it returns 5 and leaves
  // 6, while case 3 would return 3, a step back in time. Unset() and Done() exercise the error
  // reports.
  auto timestamp = [&]() {
    switch (random() % 12) {
      case 0:
        return Timestamp::Unset();
      case 1:
        return Timestamp::Done();
      case 2:
        return Timestamp::PostStream();
      case 3:
        return Timestamp(next - 2);
      default:
        return Timestamp(next++);
    }
  };
  for (int step = 0; step < 400; ++step) {
    const int op = random() % 10;
    switch (op) {
      case 0:
      case 1:
      case 2:
        shard.AddPacket(counted().At(timestamp()));
        break;
      case 3: {
        Packet packet = counted().At(timestamp());
        shard.AddPacket(std::move(packet));
        // Whether the caller's packet was emptied is recorded too, so both paths must treat the
        // moved argument alike, even when the shard rejects it.
        record.push_back(absl::StrCat("moved-from empty ", packet.IsEmpty()));
        break;
      }
      case 4:
        shard.AddPacket(Packet().At(timestamp()));
        break;
      case 5:
        // What the last mirror does: moves the packets out of their nodes.
        for (Packet& packet : *shard.OutputQueue()) {
          downstream.push_back(std::move(packet));
        }
        // Half of the time the moved-from packets stay queued, so later steps also meet a queue
        // that is not empty but holds empty packets. Clearing a single such packet is the case
        // that ClearOutputQueue() can settle by swapping its lists.
        if (random() % 2 == 0) shard.ClearOutputQueue();
        break;
      case 6:
        // What other mirrors do: copy.
        for (const Packet& packet : *shard.OutputQueue()) {
          downstream.push_back(packet);
        }
        // Copying leaves the queued packets full, so this clearing has to drop payload references
        // and cannot just swap the lists.
        shard.ClearOutputQueue();
        break;
      case 7:
        // About one reset in 16 closes the stream; the others reopen it if it was closed, so that
        // a run does not spend its remaining steps rejecting packets.
        shard.Reset(Timestamp(next), random() % 16 == 0);
        break;
      case 8:
        if (random() % 8 == 0) {
          shard.Close();
        } else {
          shard.SetNextTimestampBound(timestamp());
        }
        break;
      default:
        if (random() % 3 == 0) downstream.clear();
        shard.ClearOutputQueue();
        break;
    }
    std::string queue;
    for (const Packet& packet : *shard.OutputQueue()) {
      absl::StrAppend(&queue, " ", packet.Timestamp().DebugString(),
                      packet.IsEmpty() ? "(empty)" : "");
    }
    // The reference count exposes what the queue cannot: a spare node that still held a payload
    // would raise it although the queue looks empty.
    record.push_back(absl::StrCat(
        step, " op ", op, " queue [", queue, " ] empty ", shard.IsEmpty(),
        " last ", shard.LastAddedPacketTimestamp().DebugString(), " bound ",
        shard.NextTimestampBound().DebugString(), " updated ",
        shard.UpdatedNextTimestampBound().DebugString(), " closed ",
        shard.IsClosed(), " downstream ", downstream.size(), " refs ",
        payload.use_count()));
  }
  return absl::StrJoin(record, "\n");
}

TEST(OutputStreamShardSingleNodeTest, RandomRunsMatchTheGeneralPath) {
  // Forty consecutive seeds give 20 runs with a settled type check and 20 without, and each seed
  // is run on both paths.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::string with_path;
    std::string without_path;
    {
      // The shard lives inside RandomShardRun(), so none exists when this scope switches the path
      // or restores it.
      SingleNodePath on(true);
      with_path = RandomShardRun(seed);
    }
    {
      SingleNodePath off(false);
      without_path = RandomShardRun(seed);
    }
    EXPECT_EQ(with_path, without_path);
  }
}

TEST(OutputStreamShardDeathTest, MissingSpecOrCallbackIsFatal) {
  // In this style the child process runs the test program anew up to the death statement, instead
  // of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OutputStreamShard shard;
  // The failing statement runs in a child process, so the parent's shard still has no spec for the
  // two checks that follow.
  EXPECT_DEATH(shard.SetSpec(nullptr), "Check failed: output_stream_spec");
  EXPECT_DEATH(shard.Name(), "OutputStreamShard used before SetSpec\\(\\)");
  // Without a spec TakesPacketInline() returns false instead of dereferencing the null pointer, so
  // the fatal message comes from the out-of-line path.
  EXPECT_DEATH(shard.AddPacket(MakePacket<int>(1).At(Timestamp(1))),
               "OutputStreamShard used before SetSpec\\(\\)");
  OutputStreamSpec spec;
  EXPECT_DEATH(spec.TriggerErrorCallback(absl::InternalError("x")),
               "Check failed: error_callback");
}
}  // namespace
}  // namespace quorvanta
