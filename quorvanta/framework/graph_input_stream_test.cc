#include "quorvanta/framework/graph_input_stream.h"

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

class GraphInputStreamTest : public ::testing::Test {
 protected:
  GraphInputStreamTest() {
    int_type_.Set<int>();
    EXPECT_OK(manager_.Initialize("numbers", &int_type_));
    manager_.AddMirror(&mirror_, 0);
    stream_ = std::make_unique<GraphInputStream>(&manager_, /*node_id=*/1);
    stream_->PrepareForRun(
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
  }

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
  const char* message;
};

class GraphInputStreamRejectTest
    : public GraphInputStreamTest,
      public ::testing::WithParamInterface<RejectCase> {};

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
      return info.param.name;
    });

TEST_F(GraphInputStreamTest, PacketMustSuitEveryReader) {
  PacketType float_type;
  float_type.Set<float>();
  stream_->AddConsumerType(&float_type);
  EXPECT_THAT(Add(1, Timestamp(1)),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Packet type mismatch on graph input stream "
                                 "\"numbers\": ")));
  EXPECT_EQ(mirror_.Drain(), "<Timestamp::PreStream()");
}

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
  mirror_.stream()->PrepareForRun();
  stream_->PrepareForRun([](absl::Status) {});
  EXPECT_FALSE(stream_->IsClosed());
  EXPECT_OK(Add(2, Timestamp(0)));
  EXPECT_EQ(mirror_.Drain(), "0 <1");
}

TEST_F(GraphInputStreamTest, HeaderReachesTheMirrorAndIsThenFixed) {
  stream_->SetHeader(MakePacket<int>(42));
  EXPECT_EQ(mirror_.stream()->Header().Get<int>(), 42);
  EXPECT_TRUE(manager_.Spec()->locked_intro_data);
  EXPECT_EQ(stream_->GetManager(), &manager_);
}

TEST_F(GraphInputStreamTest, SetMaxQueueSizeLimitsTheMirror) {
  stream_->SetMaxQueueSize(1);
  EXPECT_EQ(mirror_.stream()->MaxQueueSize(), 1);
  EXPECT_OK(Add(1, Timestamp(1)));
  EXPECT_TRUE(mirror_.stream()->IsFull());
}

}  // namespace
}  // namespace internal
}  // namespace quorvanta
