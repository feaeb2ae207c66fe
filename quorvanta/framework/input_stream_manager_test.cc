/*
 * Tests the packet queue of a single input stream: batches enter by copy or by move, raise the
 * next timestamp bound, and leave by selection, by queue head or by erasure, while statuses,
 * notifications and queue-size callbacks are checked. Tables of cases cover the rules on one
 * thread, random sequences compare the manager with a model or with a second way of reading it,
 * and threaded tests overlap producers, consumers and readers. A manager is initialized before
 * packets are added, and PrepareForRun() gives a table case a fresh stream. The callback receivers
 * lock their own mutex and then read the manager, so the manager has to call them with its own
 * lock free.
 */
#include "quorvanta/framework/input_stream_manager.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/scoped_verbosity.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program (and so every
// graph test in it) runs with the input side's fast paths off: the default
// input stream handler's single-stream path and its fused selection, and the
// type check left to the upstream stream.
const bool kInputFastPathsOff = [] {
  // Only the presence of the variable counts: setting it to 0 or to nothing still turns the fast
  // paths off. This runs while the program's globals are initialized, before the tests start.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  DefaultInputStreamHandler::SetSingleStreamPathForTesting(false);
  DefaultInputStreamHandler::SetFusedSelectionForTesting(false);
  InputStreamHandler::SetLockFreeEmptyLookForTesting(false);
  // This switch is process-wide. RunThroughUpstreamCheck() also changes it, but puts back the
  // value it found, so the choice made here holds for the tests that follow.
  InputStreamManager::SetUpstreamTypeCheckForTesting(false);
  return true;
}();

// Tests pass the whole expected text rather than a fragment, so a change to the manager's wording
// has to be repeated here.
constexpr char kMismatchTail[] =
    ". Are you using a custom InputStreamHandler? Note that some "
    "InputStreamHandlers allow timestamps that are not strictly monotonically "
    "increasing. See for example the ImmediateInputStreamHandler class "
    "comment.";

// Both arguments are timestamps in their printed form. After a packet at 5 the bound is 6, so a
// second packet at 5 is expected as MismatchMessage("6", "5"); special values appear by name, such
// as "Timestamp::OneOverPostStream()".
std::string MismatchMessage(const std::string& bound,
                            const std::string& received) {
  return "; Packet timestamp mismatch on a calculator receiving from stream "
         "\"in\". Current minimum expected timestamp is " +
         bound + " but received " + received + kMismatchTail;
}

// The timestamps are neither sorted nor checked here, so faulty sequences reach the manager
// unchanged. Each payload is the int 1, which means tests tell these packets apart by timestamp
// alone.
std::list<Packet> IntPackets(const std::vector<Timestamp>& timestamps) {
  std::list<Packet> packets;
  for (const Timestamp& timestamp : timestamps) {
    packets.push_back(MakePacket<int>(1).At(timestamp));
  }
  return packets;
}

// Drains the queue by popping at each queued timestamp in turn.
std::vector<Timestamp> QueuedTimestamps(InputStreamManager* manager) {
  std::vector<Timestamp> timestamps;
  bool is_empty = false;
  // With packets queued this returns the front packet's timestamp, otherwise the bound, and
  // is_empty tells the two apart. Popping exactly at the front drops nothing, so a queue of 3 and
  // 4 yields both. The loop needs timestamps enabled, since PopPacketAtTimestamp() is fatal
  // without them, and it raises the bound as it goes.
  Timestamp front = manager->MinTimestampOrBound(&is_empty);
  while (!is_empty) {
    int dropped = 0;
    bool done = false;
    Packet packet = manager->PopPacketAtTimestamp(front, &dropped, &done);
    timestamps.push_back(packet.Timestamp());
    front = manager->MinTimestampOrBound(&is_empty);
  }
  return timestamps;
}

// Counts the queue-size callbacks and, like the graph, re-reads IsFull()
// from inside them, which needs the manager's lock to be free.
class QueueSizeRecorder {
 public:
  void Attach(InputStreamManager* manager) {
    // The callbacks capture this recorder by pointer, so it has to stay alive for as long as an
    // operation on the manager can still change whether the queue is full.
    manager->SetQueueSizeCallbacks(
        [this](InputStreamManager* m, bool* reported_full) {
          Record(m, reported_full, &becomes_full_);
        },
        [this](InputStreamManager* m, bool* reported_full) {
          Record(m, reported_full, &becomes_not_full_);
        });
  }
  int becomes_full() const {
    quorvanta::MutexLock lock(&mutex_);
    return becomes_full_;
  }
  int becomes_not_full() const {
    quorvanta::MutexLock lock(&mutex_);
    return becomes_not_full_;
  }
  // IsFull() and QueueSize() as read inside the last callback.
  bool last_full() const {
    quorvanta::MutexLock lock(&mutex_);
    return last_full_;
  }
  int last_size() const {
    quorvanta::MutexLock lock(&mutex_);
    return last_size_;
  }

 private:
  void Record(InputStreamManager* manager, bool* reported_full, int* count) {
    // Held across the reads of the manager and the store, so callbacks arriving from several
    // threads run one after another and the last one to run leaves the latest state it read. The
    // lock order is this mutex first, then the manager's.
    quorvanta::MutexLock lock(&mutex_);
    ++*count;
    // The state is read again instead of being inferred from which callback fired, because with
    // several threads the callbacks may run in a different order from the transitions that caused
    // them.
    last_full_ = manager->IsFull();
    // Also takes the manager's lock: this would deadlock if the callback ran
    // while the manager held it.
    last_size_ = manager->QueueSize();
    *reported_full = last_full_;
  }

  mutable quorvanta::Mutex mutex_;
  int becomes_full_ ABSL_GUARDED_BY(mutex_) = 0;
  int becomes_not_full_ ABSL_GUARDED_BY(mutex_) = 0;
  bool last_full_ ABSL_GUARDED_BY(mutex_) = false;
  int last_size_ ABSL_GUARDED_BY(mutex_) = 0;
};

// Gives each test a newly initialized stream "in" that accepts only int packets. Tests add packets
// straight after Initialize(); they call PrepareForRun() just to start over within one test.
class InputStreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int_type_.Set<int>();
    ASSERT_OK(manager_.Initialize("in", &int_type_, /*back_edge=*/false));
  }

  // Goes through the copying AddPackets(). Callers that do not care about the notification may
  // leave out `notify`, and a local then receives it.
  absl::Status Add(const std::vector<Timestamp>& timestamps,
                   bool* notify = nullptr) {
    bool ignored = false;
    return manager_.AddPackets(IntPackets(timestamps),
                               notify == nullptr ? &ignored : notify);
  }

  // The bound, as reported for an empty queue.
  Timestamp Bound() {
    bool is_empty = false;
    // With packets queued this would be the front packet's timestamp and not the bound, hence the
    // check that follows.
    Timestamp front = manager_.MinTimestampOrBound(&is_empty);
    EXPECT_TRUE(is_empty) << "Bound() needs an empty queue";
    return front;
  }

  // Declared before manager_, so it is destroyed after the manager that was handed its address.
  PacketType int_type_;
  InputStreamManager manager_;
};

TEST_F(InputStreamManagerTest, FreshStreamAcceptsFirstPacketAtAnyAllowedTime) {
  const Timestamp kFirsts[] = {Timestamp::PreStream(), Timestamp::Min(),
                               Timestamp(-7),          Timestamp(0),
                               Timestamp::Max(),       Timestamp::PostStream()};
  for (const Timestamp& first : kFirsts) {
    SCOPED_TRACE(first.DebugString());
    // Each round needs the empty queue and the lowest bound back. Without this, Timestamp::Min()
    // would follow the packet at PreStream() and be rejected, and the size and the added count
    // would not return to 1.
    manager_.PrepareForRun();
    bool notify = false;
    EXPECT_OK(Add({first}, &notify));
    EXPECT_TRUE(notify);
    EXPECT_EQ(manager_.QueueSize(), 1);
    EXPECT_EQ(manager_.NumPacketsAdded(), 1);
  }
}

// Every monotonicity rule, one batch per case. The packets before the faulty
// one stay queued, in order; the ones after it are not looked at.
TEST_F(InputStreamManagerTest, BatchErrorsKeepTheAcceptedPacketsQueued) {
  struct Case {
    const char* label;
    std::vector<Timestamp> batch;
    std::string message;
    // The accepted prefix of the batch, which is also what NumPacketsAdded() has to count.
    std::vector<Timestamp> queued;
  };
  const std::string kIllegal =
      "; In stream \"in\", timestamp not specified or set to illegal value: ";
  const std::string kOnlyPostStream =
      "; In stream \"in\", a packet at Timestamp::PostStream() must be the "
      "only Packet in an InputStream.";
  // The bound in each message is the one left by the last accepted packet. In "decreasing", 3 and
  // 4 raise it to 5, so 2 fails and 9 is never examined. A packet at PreStream() or PostStream()
  // must be alone in its stream, so it moves the bound to OneOverPostStream() and whatever follows
  // fails. PostStream() after another packet has a message of its own.
  const Case kCases[] = {
      {"after PreStream",
       {Timestamp::PreStream(), Timestamp(0), Timestamp(1)},
       MismatchMessage("Timestamp::OneOverPostStream()", "0"),
       {Timestamp::PreStream()}},
      {"same timestamp twice",
       {Timestamp(5), Timestamp(5), Timestamp(6)},
       MismatchMessage("6", "5"),
       {Timestamp(5)}},
      {"decreasing",
       {Timestamp(3), Timestamp(4), Timestamp(2), Timestamp(9)},
       MismatchMessage("5", "2"),
       {Timestamp(3), Timestamp(4)}},
      {"after Max",
       {Timestamp::Max(), Timestamp::PostStream()},
       kOnlyPostStream,
       {Timestamp::Max()}},
      {"PostStream after another",
       {Timestamp(1), Timestamp::PostStream()},
       kOnlyPostStream,
       {Timestamp(1)}},
      {"after PostStream",
       {Timestamp::PostStream(), Timestamp(1)},
       MismatchMessage("Timestamp::OneOverPostStream()", "1"),
       {Timestamp::PostStream()}},
      {"Unset",
       {Timestamp(1), Timestamp::Unset()},
       kIllegal + "Timestamp::Unset()",
       {Timestamp(1)}},
      {"Unstarted",
       {Timestamp::Unstarted()},
       kIllegal + "Timestamp::Unstarted()",
       {}},
      {"OneOverPostStream",
       {Timestamp::OneOverPostStream()},
       kIllegal + "Timestamp::OneOverPostStream()",
       {}},
      {"Done", {Timestamp::Done()}, kIllegal + "Timestamp::Done()", {}},
  };
  QueueSizeRecorder recorder;
  recorder.Attach(&manager_);
  // With a limit of 1, a single accepted packet already fills the queue, so the final check on the
  // recorder covers batches that fail after the queue has become full.
  manager_.SetMaxQueueSize(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    manager_.PrepareForRun();
    // Starts as true so that the check below shows the failing call writing false, even where the
    // accepted packets made an empty queue non-empty.
    bool notify = true;
    EXPECT_THAT(Add(c.batch, &notify),
                StatusIs(absl::StatusCode::kInvalidArgument, c.message));
    EXPECT_FALSE(notify);
    EXPECT_EQ(manager_.NumPacketsAdded(), static_cast<int>(c.queued.size()));
    EXPECT_THAT(QueuedTimestamps(&manager_), ElementsAreArray(c.queued));
  }
  // Failed batches run no callback, even when they filled the queue.
  EXPECT_EQ(recorder.becomes_full(), 0);
}

TEST_F(InputStreamManagerTest, ErrorInALaterBatchKeepsEarlierBatches) {
  // These leave the bound at 3. In the next batch 3 is accepted and raises it to 4 before 2 fails,
  // and the accepted 3 is not rolled back, so sending it again is an error as well.
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  EXPECT_THAT(
      Add({Timestamp(3), Timestamp(2)}),
      StatusIs(absl::StatusCode::kInvalidArgument, MismatchMessage("4", "2")));
  // The bound stays raised by the accepted packet 3.
  EXPECT_THAT(Add({Timestamp(3)}), StatusIs(absl::StatusCode::kInvalidArgument,
                                            MismatchMessage("4", "3")));
  EXPECT_THAT(QueuedTimestamps(&manager_),
              ElementsAre(Timestamp(1), Timestamp(2), Timestamp(3)));
}

// Types are checked packet by packet in list order: the int at 1 is queued, the double at 2 stops
// the batch, and the int at 3 is not reached although it would fit.
TEST_F(InputStreamManagerTest, TypeMismatchIsPrefixedAndKeepsEarlierPackets) {
  std::list<Packet> packets;
  packets.push_back(MakePacket<int>(1).At(Timestamp(1)));
  packets.push_back(MakePacket<double>(2.5).At(Timestamp(2)));
  packets.push_back(MakePacket<int>(3).At(Timestamp(3)));
  bool notify = true;
  const absl::Status status = manager_.AddPackets(packets, &notify);
  EXPECT_THAT(
      status,
      StatusIs(absl::StatusCode::kInvalidArgument,
               "Packet type mismatch on a calculator receiving from stream "
               "\"in\": The Packet stores \"double\", but \"int\" was "
               "requested."));
  EXPECT_FALSE(notify);
  EXPECT_THAT(QueuedTimestamps(&manager_), ElementsAre(Timestamp(1)));
}

TEST_F(InputStreamManagerTest, EmptyPacketOfAnExactTypeIsATypeError) {
  // The packet has a legal timestamp but no payload. A stream of an exact type refuses it with
  // kInternal, unlike a payload of the wrong type, which gives kInvalidArgument.
  std::list<Packet> packets = {Packet().At(Timestamp(1))};
  bool notify = false;
  EXPECT_THAT(manager_.AddPackets(packets, &notify),
              StatusIs(absl::StatusCode::kInternal,
                       StartsWith("Packet type mismatch on a calculator "
                                  "receiving from stream \"in\": Expected a "
                                  "Packet of type: ")));
  EXPECT_TRUE(manager_.IsEmpty());
}

TEST_F(InputStreamManagerTest, DisabledTimestampsAcceptAnyOrderButNotIllegal) {
  manager_.DisableTimestamps();
  manager_.PrepareForRun();  // The setting survives preparation.
  // This batch repeats a timestamp, goes backwards and continues after PostStream(), each of which
  // is an error when timestamps are enabled.
  ASSERT_OK(Add({Timestamp(5), Timestamp(5), Timestamp(2),
                 Timestamp::PostStream(), Timestamp(1)}));
  EXPECT_EQ(manager_.NumPacketsAdded(), 5);
  // The bound follows the last packet, down as well as up.
  bool notify = false;
  // 0 lies below the packet at 1 that was added last. With timestamps enabled this would be
  // rejected as a step backwards; here it returns OK.
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(0), &notify));
  // Disabling timestamps lifts only the ordering rules. Done() is still no legal packet timestamp,
  // and the 4 before it stays queued, which is why six packets are popped below.
  EXPECT_THAT(Add({Timestamp(4), Timestamp::Done()}),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("illegal value: Timestamp::Done()")));
  std::vector<Timestamp> popped;
  bool done = true;
  // Packets come out in arrival order, not in timestamp order. `done` stays false even for the
  // last one, because the stream is still open.
  while (!manager_.IsEmpty()) {
    popped.push_back(manager_.PopQueueHead(&done).Timestamp());
    EXPECT_FALSE(done);
  }
  EXPECT_THAT(popped,
              ElementsAre(Timestamp(5), Timestamp(5), Timestamp(2),
                          Timestamp::PostStream(), Timestamp(1), Timestamp(4)));
  // Popping an empty queue is allowed and returns an empty packet; once the stream is closed, the
  // same call reports done.
  EXPECT_TRUE(manager_.PopQueueHead(&done).IsEmpty());
  manager_.Close();
  manager_.PopQueueHead(&done);
  EXPECT_TRUE(done);
}

TEST_F(InputStreamManagerTest, NotifiesOnlyWhenAnEmptyQueueGetsPackets) {
  // Starts as true so that the empty batch is seen to write false. Notification marks the step
  // from empty to non-empty: the batch of two causes it once, and the packet at 3 joins a queue
  // that already has packets.
  bool notify = true;
  EXPECT_OK(Add({}, &notify));
  EXPECT_FALSE(notify);
  EXPECT_OK(Add({Timestamp(1), Timestamp(2)}, &notify));
  EXPECT_TRUE(notify);
  EXPECT_OK(Add({Timestamp(3)}, &notify));
  EXPECT_FALSE(notify);
}

TEST_F(InputStreamManagerTest, ClosedStreamIgnoresPacketsAndBounds) {
  ASSERT_OK(Add({Timestamp(1)}));
  manager_.Close();
  bool notify = true;
  // On an open stream both packets would be errors, 0 for lying behind the packet at 1 and Unset()
  // for being illegal. A closed stream returns OK without queueing or counting them.
  EXPECT_OK(Add({Timestamp(0), Timestamp::Unset()}, &notify));
  EXPECT_FALSE(notify);
  notify = true;
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(0), &notify));
  EXPECT_FALSE(notify);
  EXPECT_EQ(manager_.NumPacketsAdded(), 1);
  // The queued packet can still be popped; the stream is done only after.
  int dropped = 0;
  bool done = true;
  // Selecting at Done() passes over the packet at 1, which counts as dropped. An empty result
  // carries the last settled timestamp, the one just before the bound, and for a bound of Done()
  // that is Timestamp::Max().
  Packet packet =
      manager_.PopPacketAtTimestamp(Timestamp::Done(), &dropped, &done);
  EXPECT_EQ(packet.Timestamp(), Timestamp::Max());
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(dropped, 1);
  // Selecting at Done() leaves the bound at Done().
  EXPECT_TRUE(done);
  EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), Timestamp::Done());
}

TEST_F(InputStreamManagerTest, SetNextTimestampBoundRules) {
  // The packet at 10 puts the bound at 11, the value the checks below start from.
  ASSERT_OK(Add({Timestamp(10)}));
  bool notify = true;
  // Equal to the bound: nothing changes, no notification.
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(11), &notify));
  EXPECT_FALSE(notify);
  // Lowering the bound fails with kUnknown, while a packet below the bound fails with
  // kInvalidArgument; a caller that looks at the code sees two different errors.
  EXPECT_THAT(
      manager_.SetNextTimestampBound(Timestamp(3), &notify),
      StatusIs(absl::StatusCode::kUnknown,
               "; SetNextTimestampBound must be called with a timestamp "
               "greater than or equal to the current bound. In stream \"in\". "
               "Current minimum expected timestamp is 11 but received 3"));
  EXPECT_FALSE(notify);
  // Raised while a packet is queued: no notification.
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(20), &notify));
  EXPECT_FALSE(notify);
  EXPECT_THAT(Add({Timestamp(19)}), StatusIs(absl::StatusCode::kInvalidArgument,
                                             MismatchMessage("20", "19")));
  int dropped = 0;
  bool done = false;
  // Empties the queue. Selecting at 10 needs a bound of only 11, so the 20 set above stays, and 30
  // is then a real increase on an empty stream.
  manager_.PopPacketAtTimestamp(Timestamp(10), &dropped, &done);
  // Raised while the queue is empty: notification.
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(30), &notify));
  EXPECT_TRUE(notify);
  EXPECT_EQ(Bound(), Timestamp(30));
  // Setting the same bound again changes nothing, so no second notification is given.
  EXPECT_OK(manager_.SetNextTimestampBound(Timestamp(30), &notify));
  EXPECT_FALSE(notify);
}

TEST_F(InputStreamManagerTest, PopPacketAtTimestampSettlesTheStream) {
  struct Case {
    const char* label;
    std::vector<Timestamp> queued;
    Timestamp select;
    Timestamp result;
    // True when no packet sits exactly at `select`; the returned packet then has a timestamp but
    // no payload.
    bool result_empty;
    // Counts the packets passed over, not the one that is returned.
    int dropped;
    Timestamp next_front;  // Front timestamp or bound afterwards.
  };
  // Selecting settles the stream up to just before its next possible packet. Selecting 15 between
  // 10 and 20 drops 10 and returns an empty packet at 19, since nothing can arrive before the
  // queued 20. Selecting 5 ahead of both drops nothing and settles up to 9. Selecting 25 drops
  // both, returns 25 and moves the bound to 26.
  const Case kCases[] = {
      {"between packets",
       {Timestamp(10), Timestamp(20)},
       Timestamp(15),
       Timestamp(19),
       true,
       1,
       Timestamp(20)},
      {"at the second packet",
       {Timestamp(10), Timestamp(20)},
       Timestamp(20),
       Timestamp(20),
       false,
       1,
       Timestamp(21)},
      {"at the first packet",
       {Timestamp(10), Timestamp(20)},
       Timestamp(10),
       Timestamp(10),
       false,
       0,
       Timestamp(20)},
      {"before every packet",
       {Timestamp(10), Timestamp(20)},
       Timestamp(5),
       Timestamp(9),
       true,
       0,
       Timestamp(10)},
      {"past every packet",
       {Timestamp(10), Timestamp(20)},
       Timestamp(25),
       Timestamp(25),
       true,
       2,
       Timestamp(26)},
      {"empty stream", {}, Timestamp(5), Timestamp(5), true, 0, Timestamp(6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    manager_.PrepareForRun();
    ASSERT_OK(Add(c.queued));
    // No pop can drop -5 packets, and `done` is expected to be false, so the starting values would
    // be noticed if the call left either one unwritten.
    int dropped = -5;
    bool done = true;
    Packet packet = manager_.PopPacketAtTimestamp(c.select, &dropped, &done);
    EXPECT_EQ(packet.Timestamp(), c.result);
    EXPECT_EQ(packet.IsEmpty(), c.result_empty);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_FALSE(done);
    // MinTimestampOrBound() accepts null when the caller has no use for the empty flag.
    EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), c.next_front);
  }
}

TEST_F(InputStreamManagerTest, PopQueueHeadAtItsTimestampSelectsTheFront) {
  struct Case {
    const char* label;
    std::vector<Timestamp> queued;
    Timestamp bound;  // Set after the packets; Unset() for none.
    bool close;
    // The call's return value: whether a packet was taken.
    bool selected;
    // The taken packet's timestamp, or the bound when the queue is empty.
    Timestamp timestamp;
    bool done;
    Timestamp next_front;  // Front timestamp or bound afterwards.
  };
  // `done` is reported only together with a packet. The last packet before a bound of Done() sets
  // it, while a stream that was already closed and empty returns Done() as its timestamp with
  // `done` false. A packet at PostStream() leaves the bound at OneOverPostStream(), which is not
  // Done(), so `done` stays false there too.
  const Case kCases[] = {
      {"fresh stream",
       {},
       Timestamp::Unset(),
       false,
       false,
       Timestamp::PreStream(),
       false,
       Timestamp::PreStream()},
      {"empty below a bound",
       {},
       Timestamp(10),
       false,
       false,
       Timestamp(10),
       false,
       Timestamp(10)},
      {"two packets",
       {Timestamp(10), Timestamp(20)},
       Timestamp::Unset(),
       false,
       true,
       Timestamp(10),
       false,
       Timestamp(20)},
      {"the last packet below a bound",
       {Timestamp(10)},
       Timestamp(30),
       false,
       true,
       Timestamp(10),
       false,
       Timestamp(30)},
      {"the last packet before Done()",
       {Timestamp(10)},
       Timestamp::Done(),
       false,
       true,
       Timestamp(10),
       true,
       Timestamp::Done()},
      {"closed and drained",
       {},
       Timestamp::Unset(),
       true,
       false,
       Timestamp::Done(),
       false,
       Timestamp::Done()},
      {"a packet at PostStream",
       {Timestamp::PostStream()},
       Timestamp::Unset(),
       false,
       true,
       Timestamp::PostStream(),
       false,
       Timestamp::OneOverPostStream()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    manager_.PrepareForRun();
    ASSERT_OK(Add(c.queued));
    bool notify = false;
    if (c.bound != Timestamp::Unset()) {
      // Has to come after the packets: with a bound of 30 already set, the packet at 10 would be
      // rejected.
      ASSERT_OK(manager_.SetNextTimestampBound(c.bound, &notify));
    }
    if (c.close) manager_.Close();
    Timestamp timestamp = Timestamp::Unset();
    Packet packet;
    // Starts as the opposite of the expected value, so a call that left it unwritten would fail,
    // including the calls that pop nothing.
    bool done = !c.done;
    EXPECT_EQ(manager_.PopQueueHeadAtItsTimestamp(&timestamp, &packet, &done),
              c.selected);
    EXPECT_EQ(timestamp, c.timestamp);
    EXPECT_EQ(done, c.done);
    if (c.selected) {
      EXPECT_EQ(packet.Timestamp(), c.timestamp);
      EXPECT_EQ(packet.Get<int>(), 1);
    } else {
      EXPECT_TRUE(packet.IsEmpty());
    }
    EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), c.next_front);
  }
}

// This overload hands the packet and the done flag to the shard a calculator reads from, instead
// of returning them through separate pointers.
TEST_F(InputStreamManagerTest, PopQueueHeadAtItsTimestampFillsAShard) {
  ASSERT_OK(Add({Timestamp(3), Timestamp(4)}));
  bool notify = false;
  // Set while 3 and 4 are queued, so the shard is not done at 3 because 4 is still waiting, and is
  // done at 4, when the queue is empty and the bound is Done().
  ASSERT_OK(manager_.SetNextTimestampBound(Timestamp::Done(), &notify));
  InputStreamShard shard;
  Timestamp timestamp;
  ASSERT_TRUE(manager_.PopQueueHeadAtItsTimestamp(&timestamp, &shard));
  EXPECT_EQ(timestamp, Timestamp(3));
  EXPECT_EQ(shard.Value().Timestamp(), Timestamp(3));
  EXPECT_FALSE(shard.IsDone());
  shard.ClearCurrentPacket();
  ASSERT_TRUE(manager_.PopQueueHeadAtItsTimestamp(&timestamp, &shard));
  EXPECT_EQ(shard.Value().Timestamp(), Timestamp(4));
  EXPECT_TRUE(shard.IsDone());
  // Cleared first, so the empty value checked at the end shows that a pop without a packet puts
  // nothing into the shard.
  shard.ClearCurrentPacket();
  EXPECT_FALSE(manager_.PopQueueHeadAtItsTimestamp(&timestamp, &shard));
  EXPECT_EQ(timestamp, Timestamp::Done());
  EXPECT_TRUE(shard.Value().IsEmpty());
}

TEST_F(InputStreamManagerTest,
       PopQueueHeadAtItsTimestampLogsAndReportsNotFull) {
  QueueSizeRecorder recorder;
  recorder.Attach(&manager_);
  manager_.SetMaxQueueSize(1);
  ASSERT_OK(Add({Timestamp(1)}));
  ASSERT_EQ(recorder.becomes_full(), 1);
  // Created after the packet was added and the queue reported full, so it captures only what
  // follows.
  test_util::CapturedLog log;
  Timestamp timestamp;
  Packet packet;
  bool done = true;
  {
    test_util::ScopedVerbosity verbosity(3);
    ASSERT_TRUE(
        manager_.PopQueueHeadAtItsTimestamp(&timestamp, &packet, &done));
  }
  EXPECT_EQ(recorder.becomes_not_full(), 1);
  EXPECT_FALSE(recorder.last_full());
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    if (entry.severity == google::GLOG_INFO) lines.push_back(entry.text);
  }
  // The next bound is printed as 2 because taking the packet at 1 settles everything up to 1. The
  // selection is logged before the removal, and the queue-size change last.
  EXPECT_THAT(
      lines,
      ElementsAre(
          "Input stream in selecting at timestamp:1 next timestamp bound: 2",
          "Input stream removed packets:in Size:0",
          "Queue became non-full: in"));
  // Selected like PopPacketAtTimestamp(): nothing at or before 1 is accepted.
  EXPECT_THAT(Add({Timestamp(1)}), StatusIs(absl::StatusCode::kInvalidArgument,
                                            MismatchMessage("2", "1")));
}

TEST_F(InputStreamManagerTest, SelectionRaisesTheBoundForLaterPackets) {
  int dropped = 0;
  bool done = false;
  // No packet has ever been queued; the selection alone moves the bound from its starting value to
  // 6.
  manager_.PopPacketAtTimestamp(Timestamp(5), &dropped, &done);
  EXPECT_THAT(Add({Timestamp(5)}), StatusIs(absl::StatusCode::kInvalidArgument,
                                            MismatchMessage("6", "5")));
  EXPECT_OK(Add({Timestamp(6)}));
}

TEST_F(InputStreamManagerTest, DoneOnlyOnceClosedAndDrained) {
  manager_.DisableTimestamps();
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  manager_.Close();
  // Closing does not hide what is queued: the front is still the packet at 1, and Done() shows up
  // only when the queue is empty.
  EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), Timestamp(1));
  bool done = true;
  EXPECT_EQ(manager_.PopQueueHead(&done).Timestamp(), Timestamp(1));
  EXPECT_FALSE(done);
  EXPECT_EQ(manager_.PopQueueHead(&done).Timestamp(), Timestamp(2));
  EXPECT_TRUE(done);
  EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), Timestamp::Done());
}

TEST_F(InputStreamManagerTest, BoundOfDoneEndsTheStreamOnceDrained) {
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  bool notify = true;
  ASSERT_OK(manager_.SetNextTimestampBound(Timestamp::Done(), &notify));
  // Two packets are still waiting, so ending the stream through its bound gives no notification.
  // The end is seen when the pop at 2 empties the queue.
  EXPECT_FALSE(notify);
  int dropped = 0;
  bool done = true;
  EXPECT_EQ(
      manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done).Get<int>(),
      1);
  EXPECT_FALSE(done);
  EXPECT_FALSE(
      manager_.PopPacketAtTimestamp(Timestamp(2), &dropped, &done).IsEmpty());
  EXPECT_TRUE(done);
}

// A new run drops the packets, the added count, the header, the closed state and the bound, but
// keeps the queue limit, which is configuration and not run state.
TEST_F(InputStreamManagerTest, PrepareForRunReopensAndKeepsTheLimit) {
  manager_.SetMaxQueueSize(3);
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  ASSERT_OK(manager_.SetHeader(MakePacket<int>(7)));
  manager_.Close();
  manager_.PrepareForRun();
  EXPECT_TRUE(manager_.IsEmpty());
  EXPECT_EQ(manager_.NumPacketsAdded(), 0);
  EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), Timestamp::PreStream());
  EXPECT_TRUE(manager_.Header().IsEmpty());
  EXPECT_EQ(manager_.MaxQueueSize(), 3);
  bool notify = false;
  // The earlier packets had raised the bound to 3 and the stream was closed, so accepting and
  // announcing a packet at 1 needs both to have been reset.
  EXPECT_OK(Add({Timestamp(1)}, &notify));
  EXPECT_TRUE(notify);
  // Selections start over too.
  int dropped = 0;
  bool done = false;
  manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
}

TEST_F(InputStreamManagerTest, HeaderMustNotHaveATimestamp) {
  ASSERT_OK(manager_.SetHeader(MakePacket<int>(7)));
  EXPECT_THAT(
      manager_.SetHeader(MakePacket<int>(8).At(Timestamp(0))),
      StatusIs(absl::StatusCode::kInvalidArgument,
               "; Headers must not have a timestamp.  Stream: \"in\"."));
  // The rejected header leaves the earlier one in place.
  EXPECT_EQ(manager_.Header().Get<int>(), 7);
}

TEST_F(InputStreamManagerTest, MinTimestampAmongNLatest) {
  // An empty queue has no minimum, which is reported as Unset().
  EXPECT_EQ(manager_.GetMinTimestampAmongNLatest(2), Timestamp::Unset());
  ASSERT_OK(Add({Timestamp(1), Timestamp(2), Timestamp(3)}));
  // Counting starts at the newest packet: for n = 2 the packets at 2 and 3 are considered and 2 is
  // the answer. An n beyond the queue's size considers the whole queue, so 5 gives 1.
  const std::pair<int, Timestamp> kCases[] = {{1, Timestamp(3)},
                                              {2, Timestamp(2)},
                                              {3, Timestamp(1)},
                                              {5, Timestamp(1)}};
  for (const auto& [n, expected] : kCases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(manager_.GetMinTimestampAmongNLatest(n), expected);
  }
}

TEST_F(InputStreamManagerTest, ErasePacketsEarlierThanKeepsTheBound) {
  ASSERT_OK(Add({Timestamp(1), Timestamp(2), Timestamp(3)}));
  // The limit is exclusive: the packet at 3 stays.
  manager_.ErasePacketsEarlierThan(Timestamp(3));
  EXPECT_EQ(manager_.QueueSize(), 1);
  EXPECT_EQ(manager_.QueueHead().Timestamp(), Timestamp(3));
  manager_.ErasePacketsEarlierThan(Timestamp(10));
  // Erasing is not selecting: the bound is still the 4 that came from the packet at 3 and has not
  // moved to 10, so a packet at 4 would still be accepted.
  EXPECT_EQ(Bound(), Timestamp(4));
}

TEST_F(InputStreamManagerTest, QueueSizeCallbacksFireExactlyOnTransitions) {
  QueueSizeRecorder recorder;
  recorder.Attach(&manager_);
  manager_.SetMaxQueueSize(2);
  EXPECT_EQ(recorder.becomes_full(), 0);

  // The second packet reaches the limit of 2. The callback comes once for the batch, after it has
  // been queued, not once for each packet.
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  EXPECT_EQ(recorder.becomes_full(), 1);
  EXPECT_TRUE(recorder.last_full());
  EXPECT_EQ(recorder.last_size(), 2);  // The whole batch was in.
  ASSERT_OK(Add({Timestamp(3)}));      // Already full: no new report.
  EXPECT_EQ(recorder.becomes_full(), 1);

  int dropped = 0;
  bool done = false;
  manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);  // 2 left.
  EXPECT_EQ(recorder.becomes_not_full(), 0);
  manager_.PopPacketAtTimestamp(Timestamp(2), &dropped, &done);  // 1 left.
  EXPECT_EQ(recorder.becomes_not_full(), 1);
  EXPECT_FALSE(recorder.last_full());
  manager_.PopPacketAtTimestamp(Timestamp(3), &dropped, &done);
  EXPECT_EQ(recorder.becomes_not_full(), 1);

  // Selecting 3 left the bound at 4, so both packets are accepted and fill the emptied queue
  // again.
  ASSERT_OK(Add({Timestamp(4), Timestamp(5)}));
  EXPECT_EQ(recorder.becomes_full(), 2);
  // Leaves only the packet at 5, one below the limit of 2, so erasing reports the change just as
  // popping does.
  manager_.ErasePacketsEarlierThan(Timestamp(5));
  EXPECT_EQ(recorder.becomes_not_full(), 2);
  manager_.SetMaxQueueSize(1);  // Full again by the new limit.
  EXPECT_EQ(recorder.becomes_full(), 3);
  manager_.SetMaxQueueSize(-1);  // No limit: not full.
  EXPECT_EQ(recorder.becomes_not_full(), 3);
  manager_.SetMaxQueueSize(0);  // A limit of 0 is full even when empty.
  EXPECT_EQ(recorder.becomes_full(), 4);
  EXPECT_TRUE(recorder.last_full());
  // Setting the same limit again does not change whether the queue is full, so neither callback
  // runs.
  manager_.SetMaxQueueSize(0);
  EXPECT_EQ(recorder.becomes_full(), 4);
  EXPECT_EQ(recorder.becomes_not_full(), 3);
}

// Graph output streams and other owners may never set the callbacks; the
// transitions then only change the queue.
TEST_F(InputStreamManagerTest, TransitionsWithoutCallbacksAreSkipped) {
  manager_.SetMaxQueueSize(1);
  ASSERT_OK(Add({Timestamp(1)}));  // Becomes full.
  EXPECT_TRUE(manager_.IsFull());
  int dropped = 0;
  bool done = false;
  manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);  // Not full.
  manager_.SetMaxQueueSize(0);                                   // Full.
  manager_.SetMaxQueueSize(-1);                                  // Not full.
  manager_.SetMaxQueueSize(1);
  ASSERT_OK(Add({Timestamp(2)}));
  manager_.ErasePacketsEarlierThan(Timestamp(3));  // Not full.
  EXPECT_FALSE(manager_.IsFull());
  // PopQueueHead() is fatal while timestamps are enabled, so this way of removing packets needs a
  // second manager with them disabled.
  InputStreamManager by_head;
  by_head.DisableTimestamps();
  ASSERT_OK(by_head.Initialize("head", &int_type_, /*back_edge=*/false));
  by_head.SetMaxQueueSize(1);
  bool notify = false;
  ASSERT_OK(by_head.AddPackets(IntPackets({Timestamp(1)}), &notify));
  EXPECT_EQ(by_head.PopQueueHead(&done).Timestamp(), Timestamp(1));
  EXPECT_FALSE(by_head.IsFull());
}

// The diagnostic lines are verbose level 3: none at level 2, and at level 3
// each operation writes its lines in order, the queue-size ones last.
TEST_F(InputStreamManagerTest, DiagnosticLinesAtVerboseLevelThree) {
  QueueSizeRecorder recorder;
  recorder.Attach(&manager_);
  manager_.SetMaxQueueSize(2);
  // Keeps INFO entries only, so a warning or an error logged meanwhile would not disturb the exact
  // list of lines.
  auto lines_of = [](const test_util::CapturedLog& log) {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries()) {
      if (entry.severity == google::GLOG_INFO) lines.push_back(entry.text);
    }
    return lines;
  };
  {
    test_util::CapturedLog log;
    {
      test_util::ScopedVerbosity verbosity(2);
      ASSERT_OK(Add({Timestamp(0)}));
    }
    EXPECT_THAT(lines_of(log), ::testing::IsEmpty());
  }
  // Removes the packet at 0, so that the batch below finds an empty queue again and the logged
  // sizes start from zero.
  manager_.PrepareForRun();
  int dropped = 0;
  bool done = false;
  bool notify = false;
  test_util::CapturedLog log;
  // Held by pointer so that the level can be put back before the assertion, while `log` stays
  // alive to be read.
  auto verbosity = std::make_unique<test_util::ScopedVerbosity>(3);
  ASSERT_OK(Add({Timestamp(1), Timestamp(2)}));
  ASSERT_OK(manager_.SetNextTimestampBound(Timestamp(10), &notify));
  manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
  manager_.ErasePacketsEarlierThan(Timestamp(5));
  manager_.SetMaxQueueSize(0);
  manager_.SetMaxQueueSize(-1);
  InputStreamManager by_head;
  by_head.DisableTimestamps();
  ASSERT_OK(by_head.Initialize("head", &int_type_, /*back_edge=*/false));
  ASSERT_OK(by_head.AddPackets(IntPackets({Timestamp(4)}), &notify));
  by_head.PopQueueHead(&done);
  verbosity.reset();
  // The batch of two reaches the limit of 2, and popping at 1 leaves one packet, which makes the
  // queue non-full. Erasing the packet at 2 changes the size but not the full state, so it logs no
  // queue-size line. The limits 0 and -1 then switch the empty queue to full and back.
  EXPECT_THAT(
      lines_of(log),
      ElementsAre(
          "Input stream:in has added packet at time: 1",
          "Input stream:in has added packet at time: 2",
          "Queue size greater than 1: stream name: in queue_size: 2",
          "Input stream:in becomes non-empty status:1 Size: 2",
          "Queue became full: in", "Next timestamp bound for input in is 10",
          "Input stream in selecting at timestamp:1 next timestamp bound: 10",
          "Input stream removed packets:in Size:1", "Queue became non-full: in",
          "Input stream removed packets:in Size:0", "Queue became full: in",
          "Queue became non-full: in",
          "Input stream:head has added packet at time: 4",
          "Input stream:head becomes non-empty status:1 Size: 1",
          "Input stream head selecting at queue head",
          "Input stream removed a packet:head Size:0"));
}

TEST_F(InputStreamManagerTest, PopQueueHeadReportsNotFull) {
  manager_.DisableTimestamps();
  QueueSizeRecorder recorder;
  recorder.Attach(&manager_);
  manager_.SetMaxQueueSize(1);
  ASSERT_OK(Add({Timestamp(1)}));
  EXPECT_EQ(recorder.becomes_full(), 1);
  bool done = true;
  EXPECT_EQ(manager_.PopQueueHead(&done).Timestamp(), Timestamp(1));
  EXPECT_FALSE(done);
  EXPECT_EQ(recorder.becomes_not_full(), 1);
}

// Random adds (copied or moved, one to three packets), pops by the queue
// head and limit changes on one stream: after every step the number of
// becomes-full and becomes-not-full callbacks is what a model of the queue
// size and the limit expects (full: a limit other than -1 and at least that
// many packets queued).
TEST(InputStreamManagerQueueLimitTest, RandomStepsReportEveryTransition) {
  PacketType int_type;
  int_type.Set<int>();
  // The seeds are fixed, so a failure can be repeated, and the trace names the seed that failed.
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    InputStreamManager manager;
    ASSERT_OK(manager.Initialize("in", &int_type, /*back_edge=*/false));
    QueueSizeRecorder recorder;
    recorder.Attach(&manager);
    int limit = -1;
    int64_t size = 0;
    int64_t next = 0;
    int expected_full = 0;
    int expected_not_full = 0;
    // Captures the limit by reference, so the model follows every limit change; `was_full` is
    // taken before the step for the same reason.
    auto full = [&limit](int64_t n) { return limit != -1 && n >= limit; };
    for (int step = 0; step < 300; ++step) {
      const bool was_full = full(size);
      // One step in four adds two packets on average and two in four pop one, so gains and losses
      // balance and the size keeps crossing the small limits.
      switch (random() % 4) {
        case 0: {
          std::vector<Timestamp> timestamps(1 + random() % 3);
          // Timestamps only go up and a pop settles no further than the packet it takes, so every
          // add here has to succeed.
          for (Timestamp& timestamp : timestamps) timestamp = Timestamp(next++);
          std::list<Packet> packets = IntPackets(timestamps);
          bool notify = false;
          if (random() % 2 == 0) {
            ASSERT_OK(manager.AddPackets(packets, &notify));
          } else {
            ASSERT_OK(manager.MovePackets(&packets, &notify));
          }
          // `size` still holds the count from before the add, and only an add to an empty queue
          // notifies.
          EXPECT_EQ(notify, size == 0);
          size += static_cast<int64_t>(timestamps.size());
          break;
        }
        case 1:
        case 2: {
          Timestamp timestamp;
          Packet packet;
          bool done = true;
          const bool popped =
              manager.PopQueueHeadAtItsTimestamp(&timestamp, &packet, &done);
          EXPECT_EQ(popped, size > 0);
          EXPECT_FALSE(done);
          if (popped) --size;
          break;
        }
        default:
          // Gives -1 to 3, so the choices include no limit at all as well as 0, which is full even
          // with nothing queued.
          limit = static_cast<int>(random() % 5) - 1;
          manager.SetMaxQueueSize(limit);
          break;
      }
      // Compares the state before and after the whole step, so a batch of three that passes the
      // limit counts as a single transition.
      if (!was_full && full(size)) ++expected_full;
      if (was_full && !full(size)) ++expected_not_full;
      ASSERT_EQ(manager.QueueSize(), size);
      ASSERT_EQ(manager.IsFull(), full(size));
      ASSERT_EQ(recorder.becomes_full(), expected_full) << "step " << step;
      ASSERT_EQ(recorder.becomes_not_full(), expected_not_full)
          << "step " << step;
    }
  }
}

// A payload that counts how often it is copied.
struct CopyCounter {
  // The counter belongs to the test and has to outlive the payloads, since copies share the
  // pointer.
  explicit CopyCounter(std::atomic<int>* copies) : copies(copies) {}
  CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
  CopyCounter& operator=(const CopyCounter&) = delete;
  std::atomic<int>* copies;
};

TEST_F(InputStreamManagerTest, PacketsMoveThroughTheQueueWithoutPayloadCopies) {
  PacketType any;
  any.SetAny();
  InputStreamManager manager;
  ASSERT_OK(manager.Initialize("in", &any, /*back_edge=*/false));
  std::atomic<int> copies{0};
  std::list<Packet> copied = {
      MakePacket<CopyCounter>(&copies).At(Timestamp(1))};
  std::list<Packet> moved = {MakePacket<CopyCounter>(&copies).At(Timestamp(2))};
  // The addresses are taken while the lists still own the packets. Finding the same addresses
  // after popping shows that the payload object itself travelled through the queue, for the copied
  // list as well as for the moved one.
  const CopyCounter* copied_payload = &copied.front().Get<CopyCounter>();
  const CopyCounter* moved_payload = &moved.front().Get<CopyCounter>();
  bool notify = false;
  ASSERT_OK(manager.AddPackets(copied, &notify));
  ASSERT_OK(manager.MovePackets(&moved, &notify));
  EXPECT_EQ(&manager.QueueHead().Get<CopyCounter>(), copied_payload);
  int dropped = 0;
  bool done = false;
  Packet first = manager.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
  Packet second = manager.PopPacketAtTimestamp(Timestamp(2), &dropped, &done);
  EXPECT_EQ(&first.Get<CopyCounter>(), copied_payload);
  EXPECT_EQ(&second.Get<CopyCounter>(), moved_payload);
  EXPECT_EQ(copies.load(), 0);
}

// A payload whose destructor asks another thread to read the manager and
// waits, at most a bounded time, for that read: it fails only while the
// destroying thread holds the manager's lock.
class LockProbe {
 public:
  LockProbe(InputStreamManager* manager, std::vector<std::thread>* readers,
            int* blocked)
      : manager_(manager), readers_(readers), blocked_(blocked) {}
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  // The read runs on another thread because a QueueSize() call made here would itself hang if this
  // thread held the lock. With a second thread and a limited wait, the problem becomes a count in
  // `blocked_`.
  ~LockProbe() {
    // Shared between both threads, and the manager pointer is copied to a local, because after a
    // timeout the reader may still be running when this object is gone.
    auto read = std::make_shared<quorvanta::Notification>();
    InputStreamManager* manager = manager_;
    readers_->emplace_back([manager, read] {
      manager->QueueSize();
      read->Notify();
    });
    if (!read->WaitForNotificationWithTimeout(absl::Seconds(60))) ++*blocked_;
  }

 private:
  InputStreamManager* const manager_;
  std::vector<std::thread>* const readers_;
  int* const blocked_;
};

// Removing a packet may destroy its payload, which runs the payload's own
// code; that happens after the lock is released.
TEST(InputStreamManagerLockTest, RemovedPayloadsAreDestroyedOutsideTheLock) {
  PacketType any;
  any.SetAny();
  struct Case {
    const char* label;
    // Removes packets and returns the one it keeps, if any.
    std::function<Packet(InputStreamManager*)> remove;
    // The number of payloads that `remove` itself destroys, without the one it may return.
    int destroyed;
  };
  // The queue holds 0, 10 and 20. Selecting at 25 passes over all three; selecting at 20 drops two
  // and returns the third; erasing before 20 drops two and leaves the third queued.
  const Case kCases[] = {
      {"popping past every packet",
       [](InputStreamManager* manager) {
         int dropped = 0;
         bool done = false;
         return manager->PopPacketAtTimestamp(Timestamp(25), &dropped, &done);
       },
       3},
      {"popping at the last packet",
       [](InputStreamManager* manager) {
         int dropped = 0;
         bool done = false;
         return manager->PopPacketAtTimestamp(Timestamp(20), &dropped, &done);
       },
       2},
      {"erasing",
       [](InputStreamManager* manager) {
         manager->ErasePacketsEarlierThan(Timestamp(20));
         return Packet();
       },
       2},
      {"preparing a new run",
       [](InputStreamManager* manager) {
         manager->PrepareForRun();
         return Packet();
       },
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    InputStreamManager manager;
    ASSERT_OK(manager.Initialize("in", &any, /*back_edge=*/false));
    std::vector<std::thread> readers;
    int blocked = 0;
    {
      // Scoped to this block, so that once the packets have moved, the manager is the only owner
      // and removal really destroys the payloads.
      std::list<Packet> packets;
      for (int t : {0, 10, 20}) {
        packets.push_back(MakePacket<LockProbe>(&manager, &readers, &blocked)
                              .At(Timestamp(t)));
      }
      bool notify = false;
      ASSERT_OK(manager.MovePackets(&packets, &notify));
    }
    Packet kept = c.remove(&manager);
    // Each destroyed probe starts exactly one reader thread, so the number of threads is the
    // number of payloads destroyed so far.
    EXPECT_EQ(readers.size(), static_cast<size_t>(c.destroyed));
    EXPECT_EQ(blocked, 0);
    kept = Packet();
    // Releases what is still queued while `readers` and `blocked` exist. Both are declared after
    // the manager and so are destroyed before it, and a probe left in the queue would write to
    // them too late.
    manager.PrepareForRun();
    EXPECT_EQ(readers.size(), 3);
    for (std::thread& reader : readers) reader.join();
  }
}

// Each misuse on a fresh manager "in" of any type; `misuse` may first put the
// manager into the state the misuse needs.
TEST(InputStreamManagerDeathTest, MisusesAreFatal) {
  // In this style googletest runs the test program again for each death check instead of
  // continuing in a forked copy of the current process, which matters in a program that also
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(InputStreamManager&)> misuse;
    const char* message;
  };
  const Case kCases[] = {
      {"popping at a timestamp without timestamps",
       [](InputStreamManager& manager) {
         manager.DisableTimestamps();
         int dropped = 0;
         bool done = false;
         manager.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);
       },
       "Check failed: enable_timestamps_ "},
      {"popping the head at its timestamp without timestamps",
       [](InputStreamManager& manager) {
         manager.DisableTimestamps();
         bool notify = false;
         // A packet is queued first, so the failure comes from the disabled timestamps and not
         // from an empty queue.
         std::list<Packet> packets = {MakePacket<int>(1).At(Timestamp(1))};
         CHECK(manager.AddPackets(packets, &notify).ok());
         Timestamp timestamp;
         Packet packet;
         bool done = false;
         manager.PopQueueHeadAtItsTimestamp(&timestamp, &packet, &done);
       },
       "Check failed: enable_timestamps_ "},
      {"popping the head with timestamps",
       [](InputStreamManager& manager) {
         bool done = false;
         manager.PopQueueHead(&done);
       },
       "Check failed: !enable_timestamps_ "},
      {"selecting back in time",
       [](InputStreamManager& manager) {
         int dropped = 0;
         bool done = false;
         manager.PopPacketAtTimestamp(Timestamp(5), &dropped, &done);
         // The check is "less than or equal", so selecting at 5 again would pass; going back to 4
         // is fatal.
         manager.PopPacketAtTimestamp(Timestamp(4), &dropped, &done);
       },
       "last_select_timestamp_ <= timestamp"},
      {"the minimum among no packets",
       [](InputStreamManager& manager) {
         manager.GetMinTimestampAmongNLatest(0);
       },
       "Check failed: n > 0 "},
  };
  PacketType any;
  any.SetAny();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputStreamManager manager;
    ASSERT_OK(manager.Initialize("in", &any, /*back_edge=*/false));
    // The misuse runs in the child process, and the message is matched as a regular expression
    // against what the child writes to standard error.
    EXPECT_DEATH(c.misuse(manager), c.message);
  }
}

// Throttles a producer the way the graph does: the callbacks re-read
// IsFull() under the receiver's own lock and keep the reported flag.
class Throttle {
 public:
  void Attach(InputStreamManager* manager) {
    auto update = [this](InputStreamManager* m, bool* reported_full) {
      // Taken before the manager's lock, which IsFull() needs. Reading the state and storing it
      // under one lock keeps an older answer from overwriting a newer one when callbacks overlap.
      quorvanta::MutexLock lock(&mutex_);
      *reported_full = m->IsFull();
      full_ = *reported_full;
    };
    // One function serves both directions, because it reads the current state instead of assuming
    // it from the callback.
    manager->SetQueueSizeCallbacks(update, update);
  }
  // Waits, at most `timeout`, until the last report says not full.
  bool WaitUntilNotFull(absl::Duration timeout) {
    quorvanta::MutexLock lock(&mutex_);
    // Named rather than written inline, because the condition refers to it by address and it has
    // to live through the wait.
    auto not_full = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !full_;
    };
    return mutex_.AwaitWithTimeout(quorvanta::Condition(&not_full), timeout);
  }

 private:
  quorvanta::Mutex mutex_;
  bool full_ ABSL_GUARDED_BY(mutex_) = false;
};

// Counts producer events so that a consumer can wait for the next one.
class Mailbox {
 public:
  void Signal() {
    quorvanta::MutexLock lock(&mutex_);
    ++count_;
  }
  int64_t count() const {
    quorvanta::MutexLock lock(&mutex_);
    return count_;
  }
  // Waits, at most `timeout`, until count() differs from `seen`.
  bool WaitForChange(int64_t seen, absl::Duration timeout) {
    quorvanta::MutexLock lock(&mutex_);
    auto changed = [this, seen]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return count_ != seen;
    };
    return mutex_.AwaitWithTimeout(quorvanta::Condition(&changed), timeout);
  }

 private:
  mutable quorvanta::Mutex mutex_;
  int64_t count_ ABSL_GUARDED_BY(mutex_) = 0;
};

// Long enough for a slow machine, yet finite, so a lost wakeup fails the test instead of hanging
// it.
constexpr absl::Duration kWaitLimit = absl::Seconds(60);

// One producer, throttled by the queue limit, sends batches and bounds while
// a consumer selects timestamps and other threads read the queue's state.
// Every packet arrives exactly once, in order.
TEST(InputStreamManagerThreadTest, ThrottledProducerAndConsumer) {
  constexpr int kPackets = 3000;
  PacketType int_type;
  int_type.Set<int>();
  InputStreamManager manager;
  ASSERT_OK(manager.Initialize("in", &int_type, /*back_edge=*/false));
  Throttle throttle;
  throttle.Attach(&manager);
  // The manager does not refuse packets beyond the limit; it only reports being full, and the
  // producer waits on that report. A batch sent at size 3 can therefore take the queue to 6.
  manager.SetMaxQueueSize(4);

  Mailbox arrivals;

  std::atomic<bool> producer_ok{true};
  std::thread producer([&]() {
    int value = 0;
    while (value < kPackets) {
      if (!throttle.WaitUntilNotFull(kWaitLimit)) {
        producer_ok = false;
        break;
      }
      std::list<Packet> batch;
      // `value` advances along with `i`, so the limit moves during the loop: from value 0 the
      // tests are 0 < 1, 1 < 2, 2 < 3 and then 3 < 1, which gives three packets.
      for (int i = 0; i < 1 + value % 3 && value < kPackets; ++i, ++value) {
        // Timestamps 0, 2, 4, ...: gaps let bounds move between packets.
        batch.push_back(MakePacket<int>(value).At(Timestamp(2 * value)));
      }
      bool notify = false;
      if (!manager.MovePackets(&batch, &notify).ok()) producer_ok = false;
      // `value` is already the next packet's number. At 15 the last packet was at 28 and left the
      // bound at 29; this raises it to 30, where the next packet still fits.
      if (value % 5 == 0 &&
          !manager.SetNextTimestampBound(Timestamp(2 * value), &notify).ok()) {
        producer_ok = false;
      }
      arrivals.Signal();
    }
    // The producing side ends the stream by raising its bound to Done().
    bool notify = false;
    if (!manager.SetNextTimestampBound(Timestamp::Done(), &notify).ok()) {
      producer_ok = false;
    }
    // Wakes a consumer that found the queue empty just before the bound became Done(); without it
    // that consumer would wait until the time limit.
    arrivals.Signal();
  });

  std::atomic<bool> stop_readers{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&]() {
      while (!stop_readers) {
        bool is_empty = false;
        const Timestamp front = manager.MinTimestampOrBound(&is_empty);
        // 100 is more than the queue can hold here, so this is the timestamp of the head. It is
        // read after `front`, and the head only moves forward, so an earlier value would be an
        // error.
        const Timestamp oldest = manager.GetMinTimestampAmongNLatest(100);
        if (!is_empty && oldest != Timestamp::Unset() && oldest < front) {
          producer_ok = false;  // The head moved backwards.
        }
        // The results are not used; these calls only add reads that overlap with the producer and
        // the consumer.
        manager.IsFull();
        manager.QueueHead();
      }
    });
  }

  std::vector<int> received;
  bool done = false;
  while (!done) {
    // Reading the count before the queue means an arrival after the check
    // is never missed.
    const int64_t seen = arrivals.count();
    bool is_empty = false;
    const Timestamp front = manager.MinTimestampOrBound(&is_empty);
    if (is_empty) {
      // An empty queue ends the loop only when the bound is Done(). Any other bound means packets
      // may still come, so the consumer waits for the next signal.
      done = front == Timestamp::Done();
      if (!done) {
        ASSERT_TRUE(arrivals.WaitForChange(seen, kWaitLimit));
      }
      continue;
    }
    int dropped = 0;
    // Selecting exactly at the front can drop nothing. `done` may already be set here if the
    // producer ended the stream before the last packet was taken.
    Packet packet = manager.PopPacketAtTimestamp(front, &dropped, &done);
    ASSERT_FALSE(packet.IsEmpty());
    ASSERT_EQ(dropped, 0);
    received.push_back(packet.Get<int>());
  }
  producer.join();
  // Set only after the consumer has finished and the producer has been joined, so the readers
  // overlap with the whole exchange; they have no other way to stop.
  stop_readers = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_TRUE(producer_ok);
  ASSERT_EQ(received.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(received[i], i);
  EXPECT_EQ(manager.NumPacketsAdded(), kPackets);
}

class InputStreamManagerProducersTest : public ::testing::TestWithParam<int> {};

// Several producers share one queue that consumes from the head; each
// producer's batches arrive whole and in its order, and nothing is lost.
TEST_P(InputStreamManagerProducersTest, ConcurrentProducersLoseNothing) {
  const int num_producers = GetParam();
  constexpr int kBatches = 300;
  constexpr int kBatchSize = 3;
  PacketType pair_type;
  pair_type.Set<std::pair<int, int>>();
  InputStreamManager manager;
  // Every producer numbers its timestamps from 0, so the mixed arrivals go backwards all the time
  // and the ordering rules have to be off.
  manager.DisableTimestamps();
  ASSERT_OK(manager.Initialize("in", &pair_type, /*back_edge=*/false));
  QueueSizeRecorder recorder;
  recorder.Attach(&manager);
  // The producers never wait for this limit; it is there to make the queue change between full and
  // not full many times.
  manager.SetMaxQueueSize(8);

  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < num_producers; ++p) {
    producers.emplace_back([&, p]() {
      for (int b = 0; b < kBatches; ++b) {
        std::list<Packet> batch;
        for (int i = 0; i < kBatchSize; ++i) {
          // Runs on across batches: item 1 of batch 2 is 2 * 3 + 1 = 7, so a lost, repeated or
          // reordered packet shows up as a gap.
          const int sequence = b * kBatchSize + i;
          batch.push_back(MakePacket<std::pair<int, int>>(p, sequence)
                              .At(Timestamp(sequence)));
        }
        bool notify = false;
        if (!manager.AddPackets(batch, &notify).ok()) ++failures;
      }
      ++finished;
    });
  }

  const int total = num_producers * kBatches * kBatchSize;
  std::vector<int> next_sequence(num_producers, 0);
  int received = 0;
  while (received < total) {
    // Read before popping: once every producer has finished, an empty pop
    // means nothing more will come.
    const bool all_finished = finished == num_producers;
    bool done = false;
    Packet packet = manager.PopQueueHead(&done);
    if (packet.IsEmpty()) {
      // Leaves the loop instead of spinning forever when packets are missing; the comparison of
      // `received` with `total` then fails.
      if (all_finished) break;
      std::this_thread::yield();
      continue;
    }
    const auto& [producer, sequence] = packet.Get<std::pair<int, int>>();
    // Order is guaranteed only within one producer, so each has its own expected number and the
    // mixing between producers is left open.
    ASSERT_EQ(sequence, next_sequence[producer]) << "producer " << producer;
    ++next_sequence[producer];
    ++received;
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, total);
  EXPECT_TRUE(manager.IsEmpty());
  EXPECT_EQ(manager.NumPacketsAdded(), total);
  // Transitions alternate and the queue ends empty, so every becomes-full
  // was followed by a becomes-not-full; the callback that ran last read a
  // queue that is not full, whatever order the threads ran them in.
  EXPECT_EQ(recorder.becomes_full(), recorder.becomes_not_full());
  EXPECT_FALSE(recorder.last_full());
}

INSTANTIATE_TEST_SUITE_P(ProducerCounts, InputStreamManagerProducersTest,
                         ::testing::Values(1, 2, 7, 16));

// A back edge's header comes from the consuming node's own upstream after the
// node has opened, while its invocations set up new contexts and read the
// header: both sides run at once, and the reader sees each header whole and
// never an older one after a newer.
// EmptyAtBound() answers, without the lock, exactly what the locked reads
// answer about an empty queue: after every operation of a random sequence
// (adds with errors inside a list, bounds, headers, limits, every kind of
// selection, erasures, close and a new run), it is true with the bound
// exactly when the queue is empty.
TEST(InputStreamManagerEmptyAtBoundTest, AgreesWithTheLockedReads) {
  PacketType any_type;
  any_type.SetAny();
  for (int seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    InputStreamManager manager;
    Timestamp unused;
    // Not prepared yet: the caller must take the locked path.
    EXPECT_FALSE(manager.EmptyAtBound(&unused));
    ASSERT_OK(manager.Initialize("in", &any_type, /*back_edge=*/false));
    // Every fifth seed runs without timestamps, which is six of the thirty.
    if (seed % 5 == 0) manager.DisableTimestamps();
    const bool timestamps = seed % 5 != 0;
    int64_t next = 0;
    for (int step = 0; step < 400; ++step) {
      bool notify = false;
      switch (random() % 11) {
        case 0:
        case 1:
        case 2: {
          std::list<Packet> packets;
          const int count = 1 + static_cast<int>(random() % 3);
          for (int i = 0; i < count; ++i) {
            // Now and then a packet goes back in time: an error that keeps
            // the packets before it queued.
            const int64_t t = random() % 10 == 0 ? next - 3 : ++next;
            packets.push_back(MakePacket<int>(step).At(Timestamp(t)));
          }
          if (random() % 2 == 0) {
            // Errors are expected here, since a batch may go back in time or meet an ended stream.
            // The test looks only at the state each step leaves behind.
            manager.AddPackets(packets, &notify).IgnoreError();
          } else {
            manager.MovePackets(&packets, &notify).IgnoreError();
          }
          break;
        }
        case 3:
          // Moves by -1 to 2, so the bound requested below is sometimes lower than the current one
          // and is rejected.
          next += static_cast<int64_t>(random() % 4) - 1;
          manager
              .SetNextTimestampBound(
                  random() % 20 == 0 ? Timestamp::Done() : Timestamp(next + 1),
                  &notify)
              .IgnoreError();
          break;
        case 4:
          // Neither the limit nor the header may affect whether the stream reads as empty.
          manager.SetMaxQueueSize(static_cast<int>(random() % 4) - 1);
          manager.SetHeader(MakePacket<int>(step)).IgnoreError();
          break;
        case 5:
        case 6: {
          bool done = false;
          // Each of the two ways to take the head is fatal in the other's mode, so the mode
          // decides which one is called.
          if (!timestamps) {
            manager.PopQueueHead(&done);
            break;
          }
          Timestamp t;
          Packet packet;
          manager.PopQueueHeadAtItsTimestamp(&t, &packet, &done);
          break;
        }
        case 7: {
          bool is_empty = false;
          const Timestamp front = manager.MinTimestampOrBound(&is_empty);
          // Special values such as PreStream() and Done() have no neighbours to compute with, so
          // only ordinary timestamps go on to the arithmetic below.
          if (!timestamps || !front.IsRangeValue()) break;
          int dropped = 0;
          bool done = false;
          // Sometimes past the front: the packets before are dropped.
          manager.PopPacketAtTimestamp(
              Timestamp(front.Value() + static_cast<int64_t>(random() % 3)),
              &dropped, &done);
          break;
        }
        case 8:
          manager.ErasePacketsEarlierThan(Timestamp(next - 1));
          break;
        case 9:
          // Close, then drain what is queued without selecting.
          if (random() % 8 == 0) {
            manager.Close();
            // Removes the packets without a selection, so the bound that is reported comes from
            // the closed state alone.
            while (!manager.IsEmpty()) {
              manager.ErasePacketsEarlierThan(Timestamp::Done());
            }
          }
          break;
        default:
          if (random() % 8 == 0) {
            // Also reopens a closed or ended stream, and with the bound back at its start the
            // timestamps can begin again at 0.
            manager.PrepareForRun();
            next = 0;
          }
      }
      bool is_empty = false;
      const Timestamp locked = manager.MinTimestampOrBound(&is_empty);
      Timestamp bound;
      // `bound` is compared only when the call returns true; otherwise the caller has to use the
      // locked reads.
      ASSERT_EQ(manager.EmptyAtBound(&bound), is_empty) << "step " << step;
      if (is_empty) {
        ASSERT_EQ(bound, locked) << "step " << step;
      }
    }
  }
}

TEST(InputStreamManagerThreadTest, HeaderIsSetWhileOtherThreadsReadIt) {
  constexpr int kHeaders = 2000;
  PacketType any_type;
  any_type.SetAny();
  InputStreamManager manager;
  ASSERT_OK(manager.Initialize("loop", &any_type, /*back_edge=*/true));
  // Holds all three threads back until they exist, so that reads really overlap with the writes.
  Notification start;
  std::thread writer([&]() {
    start.WaitForNotification();
    for (int i = 1; i <= kHeaders; ++i) {
      ASSERT_OK(manager.SetHeader(MakePacket<int>(i)));
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&]() {
      start.WaitForNotification();
      int last = 0;
      while (last < kHeaders) {
        // Copied once, so both Get() calls below look at the same header even if the writer
        // replaces it in between. Readers may skip headers, hence the check for "not older"
        // instead of "next".
        const Packet header = manager.Header();
        if (header.IsEmpty()) continue;
        ASSERT_GE(header.Get<int>(), last);
        last = header.Get<int>();
      }
    });
  }
  start.Notify();
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(manager.Header().Get<int>(), kHeaders);
}

// One run of random packets through an upstream type check (as the
// upstream stream's shards make it) into a manager, with the type check left
// to the upstream stream allowed or not: every status and the queue.
std::vector<std::string> RunThroughUpstreamCheck(const PacketType& upstream,
                                                 const PacketType& type,
                                                 bool second_upstream,
                                                 bool upstream_check,
                                                 uint32_t seed) {
  // The switch is global, so it is set before the manager is built and put back only after the
  // inner block has destroyed it.
  const bool previous =
      InputStreamManager::SetUpstreamTypeCheckForTesting(upstream_check);
  std::vector<std::string> results;
  {
    InputStreamManager manager;
    // The upstream types are registered before Initialize(). The optional second upstream has the
    // stream's own type, which gives the manager more than one upstream to consider.
    manager.AddUpstreamType(&upstream);
    if (second_upstream) manager.AddUpstreamType(&type);
    CHECK(manager.Initialize("in", &type, false).ok());
    std::mt19937 random(seed);
    const Packet payloads[] = {MakePacket<int>(1), MakePacket<float>(1.5f),
                               MakePacket<std::string>("x")};
    int64_t t = 0;
    for (int step = 0; step < 60; ++step) {
      t += random() % 3;
      std::list<Packet> packets;
      for (int n = random() % 3; n > 0; --n) {
        // Adding 0 or 1 makes some timestamps collide: with t at 5, an offset of 1 gives 6, and
        // the next packet with offset 0 gives 6 again. Ordering errors therefore mix with type
        // errors.
        Packet packet = payloads[random() % std::size(payloads)].At(
            Timestamp(t + random() % 2));
        // Advances even for a packet that is then not sent, so the timestamps do not depend on
        // what the upstream type accepts.
        ++t;
        // The upstream stream sends only what its type accepts.
        if (upstream.Validate(packet).ok()) packets.push_back(packet);
      }
      bool notify = false;
      const absl::Status status = random() % 2 == 0
                                      ? manager.AddPackets(packets, &notify)
                                      : manager.MovePackets(&packets, &notify);
      results.push_back(std::string(status.message()) +
                        (notify ? " notify" : ""));
    }
    // Draining afterwards also compares which packets were queued, not only what each call
    // reported.
    bool is_empty = false;
    Timestamp front = manager.MinTimestampOrBound(&is_empty);
    while (!is_empty) {
      int dropped = 0;
      bool done = false;
      results.push_back(
          manager.PopPacketAtTimestamp(front, &dropped, &done).DebugString());
      front = manager.MinTimestampOrBound(&is_empty);
    }
  }
  InputStreamManager::SetUpstreamTypeCheckForTesting(previous);
  return results;
}

TEST(InputStreamManagerUpstreamCheckTest, AcceptsAndRejectsLikeTheOwnCheck) {
  // Upstream and downstream contracts as connecting streams links them: the
  // same root, any type, or a type of its own.
  std::deque<PacketType> types;
  PacketType& any = types.emplace_back();
  any.SetAny();
  PacketType& exact = types.emplace_back();
  exact.Set<int>();
  PacketType& one_of = types.emplace_back();
  one_of.SetOneOf<int, float>();
  PacketType& other = types.emplace_back();
  other.Set<std::string>();
  types.emplace_back().SetSameAs(&exact);
  types.emplace_back().SetSameAs(&types.back());
  types.emplace_back().SetSameAs(&one_of);
  types.emplace_back().SetSameAs(&any);
  types.emplace_back().SetNone();
  std::mt19937 random(22);
  for (int round = 0; round < 200; ++round) {
    const PacketType& upstream = types[random() % types.size()];
    const PacketType& type = types[random() % types.size()];
    const bool second_upstream = random() % 4 == 0;
    // Both runs get the same seed and so the same packets and calls, which leaves the switch as
    // the only difference between the two results.
    const uint32_t seed = random();
    SCOPED_TRACE(round);
    EXPECT_EQ(
        RunThroughUpstreamCheck(upstream, type, second_upstream, true, seed),
        RunThroughUpstreamCheck(upstream, type, second_upstream, false, seed));
  }
}

}  // namespace
}  // namespace quorvanta
