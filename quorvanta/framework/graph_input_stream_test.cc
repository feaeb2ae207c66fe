/*
 * Runs a GraphInputStream against a real OutputStreamManager and a TestMirror that records what
 * arrives. Most tests add packets through the fixture's Add() and compare the text of Drain(),
 * which gives the delivered timestamps followed by the bound, as in "10 20 <21". The last test
 * instead builds streams with random types and compares two ways of checking packets.
 */
#include "quorvanta/framework/graph_input_stream.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/test_mirror.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace internal {
namespace {

using ::quorvanta::testing_internal::TestMirror;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The stream keeps a raw pointer to the manager, and the manager was given the address of the
// type. Members are destroyed in reverse order of declaration, so the type must stay declared
// before the manager and the manager before the stream.
class GraphInputStreamTest : public ::testing::Test {
 protected:
  GraphInputStreamTest() {
    int_type_.Set<int>();
    EXPECT_OK(manager_.Initialize("numbers", &int_type_));
    manager_.AddMirror(&mirror_, 0);
    stream_ = std::make_unique<GraphInputStream>(&manager_, /*node_id=*/1);
    // Collects what the run is told, so that tests can assert that a rejected packet is reported
    // only by the returned status.
    stream_->PrepareForRun(
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
  }

  // Propagates after each accepted packet, so the manager's bound has moved on before the next
  // call. Tests that need a packet to stay pending call AddPacket() directly.
  absl::Status Add(int value, Timestamp timestamp) {
    absl::Status status =
        stream_->AddPacket(MakePacket<int>(value).At(timestamp));
    if (status.ok()) stream_->PropagateUpdatesToMirrors();
    return status;
  }

  PacketType int_type_;
  OutputStreamManager manager_;
  TestMirror mirror_;
  std::unique_ptr<GraphInputStream> stream_;
  std::vector<absl::Status> errors_;
};

TEST_F(GraphInputStreamTest, PacketsReachTheMirrorWithTheBoundAfterTheLast) {
  EXPECT_OK(Add(1, Timestamp(10)));
  EXPECT_OK(Add(2, Timestamp(20)));
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(21));
  EXPECT_EQ(mirror_.Drain(), "10 20 <21");
  EXPECT_THAT(errors_, IsEmpty());
}

// With a single mirror attached, a packet given as an rvalue should travel the whole way without a
// copy, which the mirror records as "move".
TEST_F(GraphInputStreamTest, MovedPacketIsDeliveredByMove) {
  Packet packet = MakePacket<int>(7).At(Timestamp(3));
  EXPECT_OK(stream_->AddPacket(std::move(packet)));
  stream_->PropagateUpdatesToMirrors();
  EXPECT_EQ(mirror_.Drain(), "3 <4");
  EXPECT_THAT(mirror_.deliveries(), ::testing::ElementsAre("move"));
}

struct RejectCase {
  const char* name;
  Packet packet;
  absl::StatusCode code;
  // Compared with HasSubstr, so a part of the full message is enough.
  const char* message;
};

class GraphInputStreamRejectTest
    : public GraphInputStreamTest,
      public ::testing::WithParamInterface<RejectCase> {};

// The packet at 11 is the strict part of the test: after 10 it has the lowest timestamp still
// allowed. Had the rejected packet raised the bound, for instance the string at 12 raising it to
// 13, this add would fail.
TEST_P(GraphInputStreamRejectTest, RejectedPacketChangesNothing) {
  EXPECT_OK(Add(1, Timestamp(10)));
  EXPECT_THAT(stream_->AddPacket(GetParam().packet),
              StatusIs(GetParam().code, HasSubstr(GetParam().message)));
  EXPECT_OK(Add(2, Timestamp(11)));
  EXPECT_EQ(mirror_.Drain(), "10 11 <12");
  // The application's mistake is its own: the run is not told of it.
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_THAT(mirror_.errors(), IsEmpty());
}

// Each case is judged after a packet at 10, when the bound is 11. WrongType uses 12 because the
// timestamp is checked before the type; at 10 or lower it would get the timestamp error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphInputStreamRejectTest,
    ::testing::Values(
        RejectCase{"SameTimestamp", MakePacket<int>(5).At(Timestamp(10)),
                   absl::StatusCode::kInvalidArgument,
                   "Packet timestamp mismatch on graph input stream "
                   "\"numbers\". Current minimum expected timestamp is 11 but "
                   "received 10."},
        RejectCase{"Earlier", MakePacket<int>(5).At(Timestamp(3)),
                   absl::StatusCode::kInvalidArgument,
                   "Current minimum expected timestamp is 11 but received 3."},
        RejectCase{"Unset", MakePacket<int>(5),
                   absl::StatusCode::kInvalidArgument,
                   "In graph input stream \"numbers\", timestamp not "
                   "specified or set to illegal value: Timestamp::Unset()"},
        RejectCase{"Done", MakePacket<int>(5).At(Timestamp::Done()),
                   absl::StatusCode::kInvalidArgument, "set to illegal value"},
        RejectCase{"WrongType",
                   MakePacket<std::string>("five").At(Timestamp(12)),
                   absl::StatusCode::kInvalidArgument,
                   "Packet type mismatch on graph input stream \"numbers\": "}),
    [](const ::testing::TestParamInfo<RejectCase>& info) {
      // Becomes part of the test's name, so each case needs a unique name made of letters and
      // digits.
      return info.param.name;
    });

// The int packet suits the stream's own type and fails only on the float reader. That reader is
// added after the fixture prepared the run, so its check is still the default one and the full
// routine decides.
TEST_F(GraphInputStreamTest, PacketMustSuitEveryReader) {
  PacketType float_type;
  float_type.Set<float>();
  stream_->AddConsumerType(&float_type);
  EXPECT_THAT(Add(1, Timestamp(1)),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Packet type mismatch on graph input stream "
                                 "\"numbers\": ")));
  // No packet was delivered, and the bound is still the one the mirror had at the start.
  EXPECT_EQ(mirror_.Drain(), "<Timestamp::PreStream()");
}

// The empty packet at 30 moves the bound from 11 to 31 but does not appear among the delivered
// timestamps. A later packet at 30 is therefore too early, although no packet with a payload was
// ever sent there.
TEST_F(GraphInputStreamTest, EmptyPacketRaisesOnlyTheBound) {
  EXPECT_OK(Add(1, Timestamp(10)));
  EXPECT_OK(stream_->AddPacket(Packet().At(Timestamp(30))));
  stream_->PropagateUpdatesToMirrors();
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(31));
  EXPECT_EQ(mirror_.Drain(), "10 <31");
  EXPECT_THAT(Add(2, Timestamp(30)),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("expected timestamp is 31")));
}

// The packet at 5 is added without being propagated, so only Close() can have delivered it. The
// later packet gets FailedPrecondition because the closed state is tested before the timestamp.
TEST_F(GraphInputStreamTest, CloseHandsOverPendingPacketsAndRejectsLaterOnes) {
  EXPECT_OK(stream_->AddPacket(MakePacket<int>(1).At(Timestamp(5))));
  stream_->Close();
  EXPECT_TRUE(stream_->IsClosed());
  EXPECT_EQ(mirror_.Drain(), "5 <Timestamp::Done()");
  EXPECT_THAT(Add(2, Timestamp(6)),
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       HasSubstr("Packet sent to closed graph input stream "
                                 "\"numbers\".")));
  // Closing again does nothing.
  stream_->Close();
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(GraphInputStreamTest, PrepareForRunReopensTheStream) {
  EXPECT_OK(Add(1, Timestamp(5)));
  stream_->Close();
  mirror_.Drain();
  // The test resets the receiving side itself, so that the mirror too can take timestamps below
  // those of the first run.
  mirror_.stream()->PrepareForRun();
  stream_->PrepareForRun([](absl::Status) {});
  EXPECT_FALSE(stream_->IsClosed());
  // Timestamp 0 lies below the 5 of the first run, so its acceptance shows that the old bound is
  // gone.
  EXPECT_OK(Add(2, Timestamp(0)));
  EXPECT_EQ(mirror_.Drain(), "0 <1");
}

TEST_F(GraphInputStreamTest, HeaderReachesTheMirrorAndIsThenFixed) {
  stream_->SetHeader(MakePacket<int>(42));
  EXPECT_EQ(mirror_.stream()->Header().Get<int>(), 42);
  EXPECT_TRUE(manager_.Spec()->locked_intro_data);
  EXPECT_EQ(stream_->GetManager(), &manager_);
}

// The limit set on the graph input stream must arrive at the mirror's queue, where a single packet
// then fills it.
TEST_F(GraphInputStreamTest, SetMaxQueueSizeLimitsTheMirror) {
  stream_->SetMaxQueueSize(1);
  EXPECT_EQ(mirror_.stream()->MaxQueueSize(), 1);
  EXPECT_OK(Add(1, Timestamp(1)));
  EXPECT_TRUE(mirror_.stream()->IsFull());
}

// The statuses of random packets added to a stream of type `stream_kind`
// whose readers have random types, each reader type chosen before the run is
// prepared: 0 int, 1 any, 2 float, 3 same as the stream's type, 4 one of int
// and float.
std::vector<std::string> AddRandomlyTypedPackets(uint32_t seed) {
  // The draws never depend on what the stream answers. Two calls with the same seed thus build the
  // same types and packets, and their logs can be compared entry by entry.
  std::mt19937 random(seed);
  PacketType types[5];
  types[0].Set<int>();
  types[1].SetAny();
  types[2].Set<float>();
  types[4].SetOneOf<int, float>();
  PacketType stream_type;
  if (random() % 2 == 0) {
    stream_type.SetAny();
  } else {
    stream_type.Set<int>();
  }
  types[3].SetSameAs(&stream_type);
  OutputStreamManager manager;
  EXPECT_OK(manager.Initialize("numbers", &stream_type));
  TestMirror mirror;
  manager.AddMirror(&mirror, 0);
  GraphInputStream stream(&manager, /*node_id=*/1);
  const int num_readers = static_cast<int>(random() % 3);
  for (int i = 0; i < num_readers; ++i) {
    // The stream keeps only the pointer, so the array has to outlive it. The same type may be
    // drawn for two readers.
    stream.AddConsumerType(&types[random() % 5]);
  }
  std::vector<std::string> log;
  stream.PrepareForRun(
      [&log](absl::Status status) { log.push_back(status.ToString()); });
  // Timestamps only rise, so none is ever below the bound and any error in the log comes from a
  // type check. The default case leaves the packet empty, which tests that such packets skip the
  // types.
  for (int64_t t = 0; t < 60; ++t) {
    Packet packet;
    switch (random() % 4) {
      case 0:
        packet = MakePacket<int>(1);
        break;
      case 1:
        packet = MakePacket<float>(1.5f);
        break;
      case 2:
        packet = MakePacket<std::string>("one");
        break;
      default:
        break;
    }
    const absl::Status status = stream.AddPacket(packet.At(Timestamp(t)));
    if (status.ok()) stream.PropagateUpdatesToMirrors();
    log.push_back(status.ToString());
  }
  // Adds the delivered timestamps to the log, so the comparison covers what was sent on as well as
  // the statuses.
  log.push_back(mirror.Drain());
  return log;
}

// Readers' types checked with the checks settled when the run is prepared
// take the same packets and return the same errors as the full routine.
TEST(GraphInputStreamTypeCheckTest, SettledChecksAnswerAsTheFullRoutine) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // The switch is set before each call, so preparing the run and adding the packets both happen
    // under the same setting. EXPECT_EQ does not leave the function on failure, so the former
    // setting is restored after every seed.
    const bool previous = PacketType::SetInlineValidationForTesting(false);
    const std::vector<std::string> full = AddRandomlyTypedPackets(seed);
    PacketType::SetInlineValidationForTesting(true);
    EXPECT_EQ(AddRandomlyTypedPackets(seed), full) << "seed " << seed;
    PacketType::SetInlineValidationForTesting(previous);
  }
}

}  // namespace
}  // namespace internal
}  // namespace quorvanta
