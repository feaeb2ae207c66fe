/*
 * Drives observers and pollers of an output stream without a graph. The fixture writes packets and
 * bounds through one shard into an OutputStreamManager, which passes them to the attached stream's
 * queue. The queue's notification callback calls Notify() on the sending thread: an observer then
 * delivers at once, while a poller keeps packets for Next(). Results are recorded as short strings
 * and compared as lists. Random runs compare the observer's two delivery paths, threaded tests
 * check that concurrent notifications lose nothing, and death tests cover calls that end the
 * process.
 */
#include "quorvanta/framework/graph_output_stream.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with
// observers on their general path (a look at the queue, then the selection of
// the timestamp seen), so every suite here also tests it.
const bool kGeneralPathsOnly = [] {
  // Only the variable's presence counts, so setting it to "0" selects the general path too.
  // ScopedObserverPath still overrides this inside the tests that compare both paths.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  internal::OutputStreamObserver::SetOneCallPathForTesting(false);
  return true;
}();

// "7" for a packet holding 7 at 7, "<4" for an empty packet at 4.
std::string Describe(const Packet& packet) {
  // An empty packet stands for a settled bound and carries the last settled timestamp: a
  // next-timestamp bound of 5 means that nothing more comes at 4 or below, hence "<4".
  if (packet.IsEmpty()) return "<" + packet.Timestamp().DebugString();
  return std::to_string(packet.Get<int64_t>());
}

// The producing side: an output stream manager that a test writes through
// one shard, as a node's invocations would.
class GraphOutputStreamTest : public ::testing::Test {
 protected:
  GraphOutputStreamTest() {
    any_type_.SetAny();
    EXPECT_OK(manager_.Initialize("out", &any_type_));
    manager_.PrepareForRun([this](absl::Status status) {
      quorvanta::MutexLock lock(&mutex_);
      errors_.push_back(std::move(status));
    });
    shard_.SetSpec(manager_.Spec());
  }

  // Writes packets (value = timestamp) and then raises the bound to `bound`
  // when it is set.
  void Send(const std::vector<int64_t>& timestamps,
            Timestamp bound = Timestamp::Unset()) {
    manager_.ResetShard(&shard_);
    for (int64_t t : timestamps) {
      shard_.AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
    }
    // Timestamp::Unset() marks the absence of a bound. Send({2}, Timestamp(10)) writes the packet
    // at 2 and then rules out 3 to 9.
    if (bound != Timestamp::Unset()) shard_.SetNextTimestampBound(bound);
    // Propagation fills the queue and runs the notification callback before it returns, so
    // single-threaded tests can check `received_` right after Send().
    manager_.PropagateUpdatesToMirrors(
        manager_.ComputeOutputTimestampBound(shard_, Timestamp::Unstarted()),
        &shard_);
  }

  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }
  std::function<void(absl::Status)> ErrorCallback() {
    return [this](absl::Status status) {
      quorvanta::MutexLock lock(&mutex_);
      errors_.push_back(std::move(status));
    };
  }

  // Declared before the manager and the derived fixtures' streams, and so destroyed after them,
  // since they refer to this type without owning it. The manager in turn outlives an attached
  // stream, as that requires.
  PacketType any_type_;
  OutputStreamManager manager_;
  OutputStreamShard shard_;
  quorvanta::Mutex mutex_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
};

class GraphOutputStreamObserverTest : public GraphOutputStreamTest {
 protected:
  // Attaches the observer; its callback records what it gets and returns
  // `callback_status_`.
  void Attach(bool observe_timestamp_bounds) {
    ASSERT_OK(observer_.Initialize(
        "out", &any_type_,
        [this](const Packet& packet) {
          received_.push_back(Describe(packet));
          if (on_packet_) on_packet_();
          return callback_status_;
        },
        &manager_, observe_timestamp_bounds));
    PrepareForRun();
  }
  void PrepareForRun() {
    observer_.PrepareForRun(
        [this] {
          // Returning here drops the notification but leaves the packet or bound in the queue,
          // where a later Notify() finds it.
          if (!notify_) return;
          absl::Status status = observer_.Notify();
          if (!status.ok()) ErrorCallback()(status);
        },
        ErrorCallback());
  }

  internal::OutputStreamObserver observer_;
  std::vector<std::string> received_;
  absl::Status callback_status_;
  std::function<void()> on_packet_;
  bool notify_ = true;
};

TEST_F(GraphOutputStreamObserverTest, DeliversEveryPacketInOrder) {
  Attach(false);
  Send({0, 1});
  Send({2}, Timestamp(10));
  Send({12});
  manager_.Close();
  EXPECT_THAT(received_, ElementsAre("0", "1", "2", "12"));
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(GraphOutputStreamObserverTest, ReportsEachSettledBoundOnce) {
  Attach(true);
  // Bound 5 settles 4 and gives "<4"; repeating it settles nothing new. The packet at 6 settles
  // its own timestamp, so no "<6" follows it, and bound 9 gives "<8". Close() adds no entry.
  Send({}, Timestamp(5));
  Send({}, Timestamp(5));
  Send({6});
  Send({}, Timestamp(9));
  manager_.Close();
  EXPECT_THAT(received_, ElementsAre("<4", "6", "<8"));
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(GraphOutputStreamObserverTest, WithoutBoundObservationBoundsAreSilent) {
  Attach(false);
  Send({}, Timestamp(5));
  manager_.Close();
  EXPECT_THAT(received_, IsEmpty());
}

// A packet that arrives exactly at the bound while the bound is being
// delivered leaves the minimum unchanged; it must still be delivered.
TEST_F(GraphOutputStreamObserverTest, PacketAtTheBoundDuringDeliveryArrives) {
  Attach(true);
  notify_ = false;
  Send({}, Timestamp(5));
  notify_ = true;
  // The hook runs inside the delivery of "<4". The notification from its nested Send() finds the
  // request count already above 0 and returns, so the outer Notify() has to look at the queue
  // again to find 5.
  on_packet_ = [this] {
    on_packet_ = nullptr;
    Send({5});  // Its notification finds the delivery running.
  };
  ASSERT_OK(observer_.Notify());
  EXPECT_THAT(received_, ElementsAre("<4", "5"));
}

TEST_F(GraphOutputStreamObserverTest, CallbackErrorStopsDeliveryForTheRun) {
  Attach(false);
  // Packet 1 is recorded before the error is returned, so it appears in `received_`. Packet 2 is
  // withheld although the callback would accept it by then, and the error is reported just once.
  callback_status_ = absl::UnknownError("observer failed");
  Send({1});
  callback_status_ = absl::OkStatus();
  Send({2});
  EXPECT_THAT(received_, ElementsAre("1"));
  EXPECT_THAT(errors(), ElementsAre(StatusIs(absl::StatusCode::kUnknown,
                                             "observer failed")));
  // The next run delivers again from the start.
  observer_.input_stream()->Close();
  manager_.PrepareForRun(ErrorCallback());
  PrepareForRun();
  Send({0});
  EXPECT_THAT(received_, ElementsAre("1", "0"));
}

TEST_F(GraphOutputStreamObserverTest, BoundsAreReportedAgainInTheNextRun) {
  Attach(true);
  Send({}, Timestamp(5));
  manager_.Close();
  manager_.PrepareForRun(ErrorCallback());
  PrepareForRun();
  // Bound 3 lies behind the 4 reported in the first run, so "<2" can appear only if the last
  // processed timestamp started over with the new run.
  Send({}, Timestamp(3));
  EXPECT_THAT(received_, ElementsAre("<4", "<2"));
}

TEST_F(GraphOutputStreamObserverTest, NullManagerIsRejected) {
  internal::OutputStreamObserver observer;
  EXPECT_THAT(observer.Initialize(
                  "out", &any_type_,
                  [](const Packet&) { return absl::OkStatus(); }, nullptr),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("output_stream_manager")));
}

// A notification that arrives while another thread delivers is answered by
// that thread: with a second thread notifying a fixed number of times, every
// packet is delivered by the time both threads are done, with no further
// notification.
TEST_F(GraphOutputStreamObserverTest, ConcurrentNotifyLosesNoNotification) {
  constexpr int kPackets = 2000;
  std::atomic<int> delivered{0};
  ASSERT_OK(observer_.Initialize(
      "out", &any_type_,
      [&](const Packet&) {
        delivered.fetch_add(1);
        return absl::OkStatus();
      },
      &manager_));
  PrepareForRun();
  std::thread producer([this] {
    for (int64_t t = 0; t < kPackets; ++t) Send({t});
  });
  // The helper makes a fixed number of calls instead of waiting for `delivered`. A packet stranded
  // at the end would stay stranded and show up as a total below 2000.
  std::thread helper([&] {
    for (int i = 0; i < kPackets; ++i) ASSERT_OK(observer_.Notify());
  });
  producer.join();
  helper.join();
  EXPECT_EQ(delivered.load(), kPackets);
}

TEST_F(GraphOutputStreamObserverTest, ConcurrentNotifyDeliversEachPacketOnce) {
  constexpr int kPackets = 2000;
  std::atomic<bool> in_callback{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> delivered{0};
  std::vector<int64_t> values;
  ASSERT_OK(observer_.Initialize(
      "out", &any_type_,
      [&](const Packet& packet) {
        // exchange() returns the old flag, so true means that another callback has not finished
        // yet. `values` has no lock of its own and relies on the same rule of one delivering
        // thread at a time.
        if (in_callback.exchange(true)) ++overlaps;
        values.push_back(packet.Get<int64_t>());
        in_callback.store(false);
        // Counted after the value is stored, because the helper stops notifying once the count
        // reaches 2000.
        delivered.fetch_add(1);
        return absl::OkStatus();
      },
      &manager_));
  PrepareForRun();
  std::thread producer([this] {
    for (int64_t t = 0; t < kPackets; ++t) Send({t});
    manager_.Close();
  });
  // A second thread keeps delivering too.
  std::thread helper([&] {
    while (delivered.load() < kPackets) {
      ASSERT_OK(observer_.Notify());
    }
  });
  producer.join();
  helper.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(values.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(values[i], i);
}

// Sets the observer's path for the life of the object.
class ScopedObserverPath {
 public:
  // The setting is shared by the observers of the whole process, so the earlier value is kept and
  // restored. A program started on the general path thus returns to it after a comparison.
  explicit ScopedObserverPath(bool one_call)
      : previous_(internal::OutputStreamObserver::SetOneCallPathForTesting(
            one_call)) {}
  ~ScopedObserverPath() {
    internal::OutputStreamObserver::SetOneCallPathForTesting(previous_);
  }

 private:
  const bool previous_;
};

// What an observer on one path delivers for a random run: packets and bounds
// in random steps, notifications sometimes held back and then given at once,
// a packet sometimes added at the bound from inside the callback, a callback
// error sometimes, and a second run.
std::vector<std::string> ObserveRandomRuns(bool one_call, uint32_t seed) {
  const ScopedObserverPath path(one_call);
  // Both paths get the same seed and must draw the same numbers in the same order, or their runs
  // would differ by input and not by path. The packet callback therefore draws nothing; it acts on
  // flags set by the main loop.
  std::mt19937 random(seed);
  const auto chance = [&random](int percent) {
    return static_cast<int>(random() % 100) < percent;
  };
  PacketType any_type;
  any_type.SetAny();
  OutputStreamManager manager;
  EXPECT_OK(manager.Initialize("out", &any_type));
  std::vector<std::string> events;
  const auto record_error = [&events](absl::Status status) {
    events.push_back("error " + std::string(status.message()));
  };
  manager.PrepareForRun(record_error);
  OutputStreamShard shard;
  shard.SetSpec(manager.Spec());
  int64_t next = 0;
  // `next` is the lowest timestamp not yet used. With `next` at 5, send(true, 2) writes a packet
  // at 5 and sets both `next` and the bound to 8, which settles 6 and 7 without packets.
  // send(false, 0) adds neither packet nor bound.
  const auto send = [&](bool with_packet, int64_t bound_step) {
    manager.ResetShard(&shard);
    if (with_packet) {
      shard.AddPacket(MakePacket<int64_t>(next).At(Timestamp(next)));
      ++next;
    }
    if (bound_step > 0) {
      next += bound_step;
      shard.SetNextTimestampBound(Timestamp(next));
    }
    manager.PropagateUpdatesToMirrors(
        manager.ComputeOutputTimestampBound(shard, Timestamp::Unstarted()),
        &shard);
  };
  internal::OutputStreamObserver observer;
  bool notify = true;
  bool fail_next = false;
  bool add_at_bound = false;
  EXPECT_OK(observer.Initialize(
      "out", &any_type,
      [&](const Packet& packet) {
        events.push_back(Describe(packet));
        // Clearing the flag first makes one request add one packet. It lands at `next`, the first
        // timestamp still open, and is left to the delivery already running.
        if (add_at_bound) {
          add_at_bound = false;
          send(true, 0);
        }
        // The flag is cleared, yet delivery stays stopped until the next run is prepared, so the
        // rest of this run adds no packets or bounds to `events`.
        if (fail_next) {
          fail_next = false;
          return absl::UnknownError("observer failed");
        }
        return absl::OkStatus();
      },
      &manager, /*observe_timestamp_bounds=*/chance(50)));
  const auto prepare = [&] {
    observer.PrepareForRun(
        [&] {
          if (!notify) return;
          absl::Status status = observer.Notify();
          if (!status.ok()) record_error(status);
        },
        record_error);
  };
  prepare();
  for (int run = 0; run < 2; ++run) {
    for (int step = 0; step < 200; ++step) {
      if (chance(10)) notify = !notify;
      if (random() % 1000 == 0) fail_next = true;
      if (chance(5)) add_at_bound = true;
      // Drawn in separate statements to fix the order of the draws; the evaluation order of
      // function arguments is unspecified.
      const bool with_packet = chance(70);
      const int64_t bound_step = chance(40) ? 1 + random() % 3 : 0;
      send(with_packet, bound_step);
      if (notify && chance(10)) {
        absl::Status status = observer.Notify();
        if (!status.ok()) record_error(status);
      }
    }
    // Notifications are let through again before the close, so what was held back is delivered
    // within this run.
    notify = true;
    manager.Close();
    absl::Status status = observer.Notify();
    if (!status.ok()) record_error(status);
    events.push_back("run end");
    observer.input_stream()->Close();
    manager.PrepareForRun(record_error);
    prepare();
    next = 0;
  }
  return events;
}

TEST(GraphOutputStreamObserverPathTest, OneCallPathDeliversAsTheGeneralPath) {
  // `total` guards against comparing nearly empty lists: the 50 seeds must together give more than
  // 5000 events, an average above 100 for the 400 steps of each seed.
  size_t total = 0;
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    const std::vector<std::string> general = ObserveRandomRuns(false, seed);
    EXPECT_EQ(ObserveRandomRuns(true, seed), general) << "seed " << seed;
    total += general.size();
  }
  // A callback error ends a run's delivery early now and then; most runs
  // deliver a few hundred packets and bounds.
  EXPECT_GT(total, 50u * 100u);
}

// A producer adds and notifies while another thread notifies all the time:
// a notification that returns because the other thread is delivering leaves
// its packet to that thread, so once both have stopped nothing is left
// undelivered, on either path, and no packet is delivered twice.
TEST(GraphOutputStreamObserverPathTest,
     ConcurrentNotifyLeavesNoPacketBehindOnBothPaths) {
  constexpr int kPackets = 3000;
  for (const bool one_call : {true, false}) {
    const ScopedObserverPath path(one_call);
    PacketType any_type;
    any_type.SetAny();
    OutputStreamManager manager;
    ASSERT_OK(manager.Initialize("out", &any_type));
    manager.PrepareForRun([](absl::Status status) { ADD_FAILURE() << status; });
    OutputStreamShard shard;
    shard.SetSpec(manager.Spec());
    std::atomic<int> delivered{0};
    std::atomic<int64_t> last{-1};
    internal::OutputStreamObserver observer;
    ASSERT_OK(observer.Initialize(
        "out", &any_type,
        [&](const Packet& packet) {
          // A repeated packet and a skipped one both break the step of one from `last`, which
          // starts at -1 so that the first expected value is 0.
          EXPECT_EQ(packet.Get<int64_t>(), last.load() + 1);
          last.store(packet.Get<int64_t>());
          delivered.fetch_add(1);
          return absl::OkStatus();
        },
        &manager));
    observer.PrepareForRun(
        [&observer] { ASSERT_OK(observer.Notify()); },
        [](absl::Status status) { ADD_FAILURE() << status; });
    std::atomic<bool> stop{false};
    std::thread helper([&] {
      while (!stop.load()) ASSERT_OK(observer.Notify());
    });
    std::thread producer([&] {
      for (int64_t t = 0; t < kPackets; ++t) {
        manager.ResetShard(&shard);
        shard.AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
        manager.PropagateUpdatesToMirrors(
            manager.ComputeOutputTimestampBound(shard, Timestamp::Unstarted()),
            &shard);
      }
    });
    // The producer is joined first, so the helper competes with it up to the last packet. Nothing
    // calls Notify() after the joins: the count and the empty queue must hold as the threads left
    // them.
    producer.join();
    stop.store(true);
    helper.join();
    EXPECT_EQ(delivered.load(), kPackets) << one_call;
    EXPECT_EQ(observer.input_stream()->QueueSize(), 0) << one_call;
  }
}

class GraphOutputStreamPollerTest : public GraphOutputStreamTest {
 protected:
  void Attach(bool observe_timestamp_bounds) {
    poller_ = std::make_shared<internal::OutputStreamPollerImpl>();
    ASSERT_OK(poller_->Initialize(
        "out", &any_type_,
        [this](InputStreamManager* stream, bool* /*stream_was_full*/) {
          quorvanta::MutexLock lock(&mutex_);
          full_reports_.push_back(stream->IsFull());
        },
        &manager_, observe_timestamp_bounds));
    PrepareForRun();
  }
  void PrepareForRun() {
    poller_->PrepareForRun(
        [this] {
          absl::Status status = poller_->Notify();
          if (!status.ok()) ErrorCallback()(status);
        },
        ErrorCallback());
  }
  // "end" stands for each reason why Next() returns false: a finished stream, a graph error with
  // an empty queue, or a poller that no longer exists.
  std::string NextDescribed(OutputStreamPoller& poller) {
    Packet packet;
    if (!poller.Next(&packet)) return "end";
    return Describe(packet);
  }
  std::vector<bool> full_reports() {
    quorvanta::MutexLock lock(&mutex_);
    return full_reports_;
  }

  std::shared_ptr<internal::OutputStreamPollerImpl> poller_;
  std::vector<bool> full_reports_ ABSL_GUARDED_BY(mutex_);
};

TEST_F(GraphOutputStreamPollerTest, ReturnsQueuedPacketsThenEnd) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  for (int64_t t = 0; t < 10; ++t) Send({t});
  manager_.Close();
  EXPECT_EQ(poller.QueueSize(), 10);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) got.push_back(NextDescribed(poller));
  EXPECT_THAT(got,
              ElementsAre("0", "1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_EQ(NextDescribed(poller), "end");
  EXPECT_EQ(NextDescribed(poller), "end");
}

TEST_F(GraphOutputStreamPollerTest, ThreadWaitsForAPacket) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  std::string got;
  // Send() may come before or after the consumer starts to wait, and the outcome has to be the
  // same. `got` is read only after join(), so it needs no lock.
  std::thread consumer([&] { got = NextDescribed(poller); });
  Send({3});
  consumer.join();
  EXPECT_EQ(got, "3");
}

TEST_F(GraphOutputStreamPollerTest, ThreadSeesBoundOnceThenWaits) {
  Attach(true);
  OutputStreamPoller poller(poller_);
  Send({}, Timestamp(5));
  EXPECT_EQ(NextDescribed(poller), "<4");
  // Nothing new: the next call waits until the packet at 6 arrives instead
  // of reporting the bound again.
  std::string got;
  std::thread consumer([&] { got = NextDescribed(poller); });
  Send({6});
  consumer.join();
  EXPECT_EQ(got, "6");
  manager_.Close();
  EXPECT_EQ(NextDescribed(poller), "end");
}

TEST_F(GraphOutputStreamPollerTest, ThreadIsWokenByGraphErrorAfterQueue) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  Send({1, 2});
  poller_->NotifyError();
  EXPECT_EQ(NextDescribed(poller), "1");
  EXPECT_EQ(NextDescribed(poller), "2");
  EXPECT_EQ(NextDescribed(poller), "end");

  // An error wakes a waiting Next.
  manager_.PrepareForRun(ErrorCallback());
  // Preparing the poller forgets the error recorded above; otherwise the consumer could return at
  // once, with no wait for NotifyError() to end.
  PrepareForRun();
  std::string got;
  std::thread consumer([&] { got = NextDescribed(poller); });
  poller_->NotifyError();
  consumer.join();
  EXPECT_EQ(got, "end");
}

TEST_F(GraphOutputStreamPollerTest, QueueLimitReportsFullAndNotFull) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  // With a limit of 2 the first packet gives no report, the second reports full, and taking one
  // out leaves 1 queued and reports not full.
  poller.SetMaxQueueSize(2);
  Send({1});
  EXPECT_THAT(full_reports(), IsEmpty());
  Send({2});
  EXPECT_THAT(full_reports(), ElementsAre(true));
  EXPECT_EQ(NextDescribed(poller), "1");
  EXPECT_THAT(full_reports(), ElementsAre(true, false));
  EXPECT_EQ(poller.QueueSize(), 1);
}

TEST_F(GraphOutputStreamPollerTest, SecondRunStartsAfresh) {
  Attach(true);
  OutputStreamPoller poller(poller_);
  Send({7});
  manager_.Close();
  EXPECT_EQ(NextDescribed(poller), "7");
  EXPECT_EQ(NextDescribed(poller), "end");
  manager_.PrepareForRun(ErrorCallback());
  PrepareForRun();
  // The first run got as far as 7, so bound 3 gives "<2" only because the output position started
  // over.
  Send({}, Timestamp(3));
  EXPECT_EQ(NextDescribed(poller), "<2");
  Send({4});
  EXPECT_EQ(NextDescribed(poller), "4");
}

TEST_F(GraphOutputStreamPollerTest, ResetEmptiesTheQueue) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  Send({1, 2});
  poller_->NotifyError();
  poller.Reset();
  EXPECT_EQ(poller.QueueSize(), 0);
  Send({3});
  EXPECT_EQ(NextDescribed(poller), "3");
}

TEST_F(GraphOutputStreamPollerTest, HandleOutlivingThePollerEnds) {
  Attach(false);
  OutputStreamPoller poller(poller_);
  OutputStreamPoller moved = std::move(poller);
  Send({1});
  // This releases the shared reference that kept the poller alive. Calls through the handle must
  // then fall back to "end", a size of 0 or no effect, and a default-constructed handle ends in
  // the same way.
  poller_.reset();
  EXPECT_EQ(NextDescribed(moved), "end");
  EXPECT_EQ(moved.QueueSize(), 0);
  moved.SetMaxQueueSize(1);
  moved.Reset();
  OutputStreamPoller unattached;
  EXPECT_EQ(NextDescribed(unattached), "end");
}

using GraphOutputStreamPollerDeathTest = GraphOutputStreamPollerTest;

TEST_F(GraphOutputStreamPollerDeathTest, BadQueueLimitOrNullPacketIsFatal) {
  Attach(false);
  // -1 is the lowest accepted limit, so -2 is the nearest value that must be refused. Each death
  // check runs its statement in a child process, which leaves this poller usable for the second
  // check.
  EXPECT_DEATH(poller_->SetMaxQueueSize(-2),
               "Max queue size must be either -1 or non-negative.");
  EXPECT_DEATH(poller_->Next(nullptr), "Check failed: packet");
}

// Exposes the handler's node-side operations, which nothing may call.
class ExposedGraphOutputStream : public internal::GraphOutputStream {
 public:
  // The base handler type and its overrides are protected, so a subclass of GraphOutputStream is
  // needed to name them; the using-declarations make the overrides callable from a test.
  class Handler : public GraphOutputStreamHandler {
   public:
    using GraphOutputStreamHandler::FillInputSet;
    using GraphOutputStreamHandler::GetNodeReadiness;
    using GraphOutputStreamHandler::GraphOutputStreamHandler;
  };
  absl::Status Notify() override { return absl::OkStatus(); }
  void NotifyError() override {}
};

TEST(GraphOutputStreamDeathTest, HandlerNodeOperationsAreFatal) {
  std::shared_ptr<tool::TagMap> tag_map = tool::CreateTagMap(1).value();
  ExposedGraphOutputStream::Handler handler(tag_map, QuorvantaOptions());
  Timestamp min_timestamp;
  EXPECT_DEATH(handler.GetNodeReadiness(&min_timestamp),
               "GraphOutputStreamHandler::GetNodeReadiness should never be "
               "invoked.");
  InputStreamShardSet input_set(tag_map);
  EXPECT_DEATH(handler.FillInputSet(Timestamp(0), &input_set),
               "GraphOutputStreamHandler::FillInputSet should never be "
               "invoked.");
}

}  // namespace
}  // namespace quorvanta
