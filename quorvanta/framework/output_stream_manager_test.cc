/*
 * Drives an OutputStreamManager through real shards and checks what reaches TestMirror, a
 * recording input side. The fixture prepares a manager and attaches one shard to its spec. A
 * typical test then resets the shard from the manager, writes packets or a bound into it, computes
 * the stream's new bound and propagates both. Results are read back as the mirror's drained text
 * ("10 <11" is a packet at 10 and the bound 11), the manager's bound, and the errors collected on
 * either side. A separate test reads the stream's state from a second thread.
 */
#include "quorvanta/framework/output_stream_manager.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/output_stream_handler.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/test_mirror.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::quorvanta::testing_internal::TestMirror;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program (the graph
// suites too) runs with the output stream handler's single-stream path off.
const bool kGeneralPathsOnly = [] {
  // Only the presence of the variable counts: an empty value or "0" also switches the path off.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  // Runs while the program's static objects are initialised, so the switch is set before gtest
  // starts the first test of any suite.
  OutputStreamHandler::SetSingleStreamPathForTesting(false);
  return true;
}();

class OutputStreamManagerTest : public ::testing::Test {
 protected:
  // EXPECT_OK is used because gtest's ASSERT macros return from the function and cannot be used in
  // a constructor.
  OutputStreamManagerTest() {
    any_type_.SetAny();
    EXPECT_OK(manager_.Initialize("out", &any_type_));
    // Takes the bound from Unset() to PreStream(), the value ResetShard() hands to the shard in
    // the first invocation. Errors of the manager and the shard both arrive in errors_, because
    // the callback lives in the spec they share.
    manager_.PrepareForRun(
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
    // The shard keeps a pointer to the manager's spec, so this has to come before the first packet
    // or bound is written to it.
    shard_.SetSpec(manager_.Spec());
  }

  // Writes the spec directly instead of calling the shard's SetOffset(), so it works whether or
  // not the intro data is locked.
  void EnableOffset(int64_t offset) {
    manager_.Spec()->offset_enabled = true;
    manager_.Spec()->offset = TimestampDiff(offset);
  }

  // One invocation at `input_timestamp` that writes packets at `packets`.
  void Invoke(Timestamp input_timestamp, const std::vector<int64_t>& packets) {
    // Loads the stream's current bound into the shard; ComputeOutputTimestampBound() compares the
    // offset bound with it.
    manager_.ResetShard(&shard_);
    for (int64_t t : packets) {
      shard_.AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
    }
    // The bound is computed while the shard still holds its packets; propagation empties the queue
    // afterwards.
    manager_.PropagateUpdatesToMirrors(
        manager_.ComputeOutputTimestampBound(shard_, input_timestamp), &shard_);
  }

  // Declared before the manager, which is given its address, so it is destroyed after it.
  PacketType any_type_;
  OutputStreamManager manager_;
  OutputStreamShard shard_;
  std::vector<absl::Status> errors_;
};

TEST_F(OutputStreamManagerTest, PacketRaisesBoundToTheNextTimestamp) {
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  // The packet at 10 makes the new bound 11. As that is also the bound right after the last
  // packet, no separate bound is sent, and the mirror derives "<11" itself.
  Invoke(Timestamp(10), {10});
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(11));
  EXPECT_EQ(mirror.Drain(), "10 <11");
  EXPECT_TRUE(shard_.IsEmpty());
  EXPECT_THAT(errors_, IsEmpty());
}

// One row of the bound table. An empty `offset` means the offset is disabled, which differs from
// an offset of 0; an empty `calculator_bound` means that no bound is set by hand. An `expected` of
// Unset() means that the stream's bound stays as it is.
struct BoundCase {
  const char* name;
  std::optional<int64_t> offset;
  Timestamp input_timestamp;
  std::vector<int64_t> packets;
  std::optional<Timestamp> calculator_bound;
  Timestamp expected;
};

TEST_F(OutputStreamManagerTest, ComputesTheBoundFromOffsetAndOutputs) {
  // For a range value the offset is added to the successor of the input timestamp: at 10, offset 3
  // gives 11 + 3 = 14 and offset -5 gives 11 - 5 = 6. Near the top the sum stops at Max(): for
  // Max() - 2 with offset 3 the result is Max(), not a special value above it. At Max() itself a
  // negative offset is applied first and the successor taken after, so -5 gives Max() - 4.
  const BoundCase kCases[] = {
      {"nothing written, no offset",
       {},
       Timestamp(10),
       {},
       {},
       Timestamp::Unset()},
      {"packet, no offset", {}, Timestamp(10), {10}, {}, Timestamp(11)},
      {"nothing written, offset 0", 0, Timestamp(10), {}, {}, Timestamp(11)},
      {"offset 3", 3, Timestamp(10), {}, {}, Timestamp(14)},
      {"offset -5", -5, Timestamp(10), {}, {}, Timestamp(6)},
      {"offset 0 at Min",
       0,
       Timestamp::Min(),
       {},
       {},
       Timestamp::Min() + TimestampDiff(1)},
      {"offset 0 below Max",
       0,
       Timestamp::Max() - TimestampDiff(1),
       {},
       {},
       Timestamp::Max()},
      {"offset 3 below Max",
       3,
       Timestamp::Max() - TimestampDiff(2),
       {},
       {},
       Timestamp::Max()},
      {"offset 0 at Max", 0, Timestamp::Max(), {}, {}, Timestamp::PostStream()},
      {"offset -5 at Max",
       -5,
       Timestamp::Max(),
       {},
       {},
       Timestamp(Timestamp::Max().Value() - 4)},
      {"offset 0 at PostStream",
       0,
       Timestamp::PostStream(),
       {},
       {},
       Timestamp::OneOverPostStream()},
      {"offset 0 at PreStream",
       0,
       Timestamp::PreStream(),
       {},
       {},
       Timestamp::Min()},
      {"offset at Unstarted",
       0,
       Timestamp::Unstarted(),
       {},
       {},
       Timestamp::Unset()},
      {"lower calculator bound",
       0,
       Timestamp(10),
       {},
       Timestamp(5),
       Timestamp(11)},
      {"higher calculator bound",
       0,
       Timestamp(10),
       {},
       Timestamp(30),
       Timestamp(30)},
      {"packet beyond the offset", 0, Timestamp(10), {20}, {}, Timestamp(21)},
      {"bound beyond the last packet",
       {},
       Timestamp(10),
       {12},
       Timestamp(40),
       Timestamp(40)},
  };
  for (const BoundCase& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Rewritten for each row, since the rows share one manager. Nothing is propagated in this
    // loop, so the stream's bound stays PreStream() and a row does not raise it for the next.
    manager_.Spec()->offset_enabled = test_case.offset.has_value();
    manager_.Spec()->offset = TimestampDiff(test_case.offset.value_or(0));
    manager_.ResetShard(&shard_);
    for (int64_t t : test_case.packets) {
      shard_.AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
    }
    // Has to follow the packets, because adding a packet overwrites the shard's bound. In the last
    // row the packet at 12 sets 13 and this call replaces it with 40; in the other order the
    // result would be 13.
    if (test_case.calculator_bound.has_value()) {
      shard_.SetNextTimestampBound(*test_case.calculator_bound);
    }
    EXPECT_EQ(
        manager_.ComputeOutputTimestampBound(shard_, test_case.input_timestamp),
        test_case.expected);
  }
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(OutputStreamManagerTest, InvalidInputTimestampIsReported) {
  EnableOffset(0);
  // Done() is neither Unstarted() nor allowed in a stream, so the check in front of the offset
  // arithmetic rejects it even though an offset is enabled.
  EXPECT_EQ(manager_.ComputeOutputTimestampBound(shard_, Timestamp::Done()),
            Timestamp::Unset());
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_THAT(
      errors_[0],
      StatusIs(absl::StatusCode::kFailedPrecondition,
               HasSubstr("Invalid input timestamp to compute the output "
                         "timestamp bound. Stream: \"out\", Timestamp: "
                         "Timestamp::Done().")));
}

TEST_F(OutputStreamManagerTest, LastMirrorGetsMovedPacketsAllGetTheBound) {
  TestMirror first;
  TestMirror second;
  manager_.AddMirror(&first, 0);
  manager_.AddMirror(&second, 0);
  manager_.ResetShard(&shard_);
  shard_.AddPacket(MakePacket<int>(1).At(Timestamp(10)));
  shard_.AddPacket(MakePacket<int>(2).At(Timestamp(12)));
  // The bound 20 differs from 13, the bound right after the packet at 12, so it is sent in
  // addition to the packets.
  shard_.SetNextTimestampBound(Timestamp(20));
  manager_.PropagateUpdatesToMirrors(
      manager_.ComputeOutputTimestampBound(shard_, Timestamp(10)), &shard_);
  // Mirrors are served in the order they were added. Moving the packets to any but the last would
  // leave nothing for those after it.
  EXPECT_THAT(first.deliveries(), ElementsAre("copy"));
  EXPECT_THAT(second.deliveries(), ElementsAre("move"));
  EXPECT_EQ(first.Drain(), "10 12 <20");
  EXPECT_EQ(second.Drain(), "10 12 <20");
  EXPECT_TRUE(shard_.IsEmpty());
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(20));
}

TEST_F(OutputStreamManagerTest, OffsetSendsTheBoundAloneWhenNothingIsWritten) {
  EnableOffset(0);
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  // The offset bound 11 is sent although there are no packets; neither AddPackets() nor
  // MovePackets() is called.
  Invoke(Timestamp(10), {});
  EXPECT_THAT(mirror.deliveries(), IsEmpty());
  EXPECT_EQ(mirror.Drain(), "<11");
}

TEST_F(OutputStreamManagerTest, PacketsOutOfOrderOrBehindTheBoundAreErrors) {
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  // The shard queues both packets without comparing their timestamps; the order is checked by the
  // input stream. After accepting 10 it expects at least 11 and refuses 5.
  Invoke(Timestamp(10), {10, 5});
  manager_.ResetShard(&shard_);
  shard_.SetNextTimestampBound(Timestamp(30));
  manager_.PropagateUpdatesToMirrors(
      manager_.ComputeOutputTimestampBound(shard_, Timestamp(20)), &shard_);
  // The packet sets the shard's bound back from 30 to 26. The manager keeps 30 and sends no bound,
  // since 26 is what follows from the packet, so the mirror reports the packet alone.
  Invoke(Timestamp(25), {25});
  const std::vector<absl::Status> errors = mirror.errors();
  ASSERT_EQ(errors.size(), 2);
  EXPECT_THAT(errors[0],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Packet timestamp mismatch on a calculator "
                                 "receiving from stream \"in\". Current "
                                 "minimum expected timestamp is 11 but "
                                 "received 5.")));
  EXPECT_THAT(errors[1],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Current minimum expected timestamp is 30 "
                                 "but received 25.")));
  // Packets accepted before the faulty one stay queued.
  EXPECT_EQ(mirror.Drain(), "10 <30");
}

TEST_F(OutputStreamManagerTest, LoweredBoundIsReportedAndNotKept) {
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  Invoke(Timestamp(10), {10});
  manager_.ResetShard(&shard_);
  // With no offset and no packet the computed bound is 5. RaiseBound() leaves the manager at 11,
  // yet 5 is still handed to the mirror, which reports it and keeps its own 11.
  shard_.SetNextTimestampBound(Timestamp(5));
  manager_.PropagateUpdatesToMirrors(
      manager_.ComputeOutputTimestampBound(shard_, Timestamp(11)), &shard_);
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(11));
  const std::vector<absl::Status> errors = mirror.errors();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_THAT(errors[0],
              StatusIs(absl::StatusCode::kUnknown,
                       HasSubstr("SetNextTimestampBound must be called with a "
                                 "timestamp greater than or equal to the "
                                 "current bound.")));
  EXPECT_EQ(mirror.Drain(), "10 <11");
}

TEST_F(OutputStreamManagerTest, HeaderOnlyBeforeIntroDataIsLocked) {
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  manager_.Spec()->header = MakePacket<std::string>("first");
  manager_.PropagateHeader();
  EXPECT_EQ(mirror.stream()->Header().Get<std::string>(), "first");

  manager_.LockIntroData();
  manager_.Spec()->header = MakePacket<std::string>("second");
  // The spec already holds "second", but the locked intro data turns the call into an error, and
  // the mirror keeps the header it got before.
  manager_.PropagateHeader();
  EXPECT_EQ(mirror.stream()->Header().Get<std::string>(), "first");
  ASSERT_EQ(errors_.size(), 1);
  EXPECT_THAT(errors_[0],
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       HasSubstr("PropagateHeader must be called in "
                                 "CalculatorNode::OpenNode(). Stream: "
                                 "\"out\".")));
}

TEST_F(OutputStreamManagerTest, CloseIsFinalUntilTheNextRun) {
  EnableOffset(0);
  TestMirror mirror;
  manager_.AddMirror(&mirror, 0);
  manager_.Close();
  EXPECT_EQ(mirror.Drain(), "<Timestamp::Done()");
  // A second Close() tells the mirrors nothing: the reopened input stream
  // keeps its bound.
  mirror.stream()->PrepareForRun();
  manager_.Close();
  EXPECT_EQ(mirror.Drain(), "<Timestamp::PreStream()");
  EXPECT_TRUE(manager_.IsClosed());
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp::Done());
  manager_.ResetShard(&shard_);
  EXPECT_TRUE(shard_.IsClosed());
  EXPECT_EQ(shard_.NextTimestampBound(), Timestamp::Done());

  // A new run may take the bound back down, here from Done() to PreStream(). The offset enabled at
  // the start of the test survives.
  manager_.PrepareForRun([](absl::Status) {});
  EXPECT_FALSE(manager_.IsClosed());
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp::PreStream());
  EXPECT_TRUE(manager_.OffsetEnabled());
}

TEST_F(OutputStreamManagerTest, QueueLimitReachesEveryMirror) {
  TestMirror first;
  TestMirror second;
  manager_.AddMirror(&first, 0);
  manager_.AddMirror(&second, 0);
  manager_.SetMaxQueueSize(7);
  EXPECT_EQ(first.stream()->MaxQueueSize(), 7);
  EXPECT_EQ(second.stream()->MaxQueueSize(), 7);
}

TEST_F(OutputStreamManagerTest, WithoutMirrorsOnlyTheBoundChanges) {
  // With no mirror to move them out, both packets are still in the queue when it is cleared. The
  // packet at 4 gives the bound 5.
  Invoke(Timestamp(3), {3, 4});
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(5));
  EXPECT_TRUE(shard_.IsEmpty());
}

TEST_F(OutputStreamManagerTest, BoundAloneGoesToEveryMirrorAndOnlyRises) {
  TestMirror first;
  TestMirror second;
  manager_.AddMirror(&first, 0);
  manager_.AddMirror(&second, 0);
  manager_.PropagateBoundToMirrors(Timestamp(20));
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(20));
  // Unset() means no change: the mirrors are not called, so the single error each reports below
  // comes from the bound 15.
  manager_.PropagateBoundToMirrors(Timestamp::Unset());
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(20));
  // A lower bound is handed on, and the input streams report it.
  manager_.PropagateBoundToMirrors(Timestamp(15));
  EXPECT_EQ(manager_.NextTimestampBound(), Timestamp(20));
  EXPECT_THAT(first.deliveries(), IsEmpty());
  EXPECT_EQ(first.Drain(), "<20");
  EXPECT_EQ(second.Drain(), "<20");
  EXPECT_EQ(first.errors().size(), 1u);
  EXPECT_EQ(second.errors().size(), 1u);
}

// The owner's thread raises the bound and closes the stream while another
// thread reads the stream's state without a lock, as the output side of a
// parallel node does.
TEST(OutputStreamManagerThreadTest, ReadersSeeARisingBoundAndDoneOnceClosed) {
  PacketType any;
  any.SetAny();
  OutputStreamManager manager;
  ASSERT_OK(manager.Initialize("out", &any));
  // Logs instead of collecting, so the callback shares no test data between the two threads.
  manager.PrepareForRun([](absl::Status status) { LOG(ERROR) << status; });
  constexpr int kBounds = 20000;
  // From here to join() the test must not return early: destroying a joinable std::thread ends the
  // process.
  std::thread writer([&manager] {
    for (int i = 1; i <= kBounds; ++i) {
      manager.PropagateBoundToMirrors(Timestamp(i));
    }
    // Also what ends the reader's loop, which runs until it sees a closed shard.
    manager.Close();
  });
  OutputStreamShard shard;
  shard.SetSpec(manager.Spec());
  Timestamp last = Timestamp::Unset();
  int violations = 0;
  while (true) {
    // Reads the closed flag before the bound. A shard may therefore be open with the bound Done()
    // already in it, which is not counted as a violation.
    manager.ResetShard(&shard);
    const Timestamp bound = shard.NextTimestampBound();
    if (bound < last) ++violations;
    if (shard.IsClosed() && bound != Timestamp::Done()) ++violations;
    // The flag has to be read first here too: Close() stores Done() before publishing the flag, so
    // seeing the flag guarantees the bound.
    if (manager.IsClosed() && manager.NextTimestampBound() != Timestamp::Done())
      ++violations;
    last = bound;
    if (shard.IsClosed()) break;
  }
  // The reader can see the flag while the writer is still inside Close(), so the manager must not
  // be destroyed before this.
  writer.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(manager.NextTimestampBound(), Timestamp::Done());
}

TEST(OutputStreamManagerDeathTest, NullMirrorOrShardIsFatal) {
  OutputStreamManager manager;
  // EXPECT_DEATH runs its statement in a child process, so the manager here is unchanged for the
  // second check.
  EXPECT_DEATH(manager.AddMirror(nullptr, 0),
               "Check failed: input_stream_handler");
  EXPECT_DEATH(manager.PropagateUpdatesToMirrors(Timestamp(1), nullptr),
               "Check failed: output_stream_shard");
}

}  // namespace
}  // namespace quorvanta
