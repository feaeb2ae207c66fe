/*
 * Tests the output side of a node by driving a handler directly and comparing what its mirrors
 * receive, written as text such as "3 7 <8": the drained packets, then the timestamp bound. A test
 * prepares an output set for a timestamp, writes to its shards and reports the invocation finished
 * through PostProcess(), with task bounds raised in between. One fixture has two streams and runs
 * serially or in parallel; another has a single stream and serves to compare the fast path with
 * the general one over random runs. The parallel tests cover the ordering of finished invocations
 * and the hand-over of work between threads, both from fixed scenarios and under load. The death
 * tests at the end pin down the preconditions that abort the process.
 */
#include "quorvanta/framework/stream_handler/in_order_output_stream_handler.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/test_mirror.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::quorvanta::testing_internal::TestMirror;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with the
// output side's fast paths off, so every suite here also tests the general
// paths.
const bool kGeneralPathsOnly = [] {
  // The initializer runs during static initialization, before main() starts a test. Only the
  // presence of the variable counts, so setting it to an empty value also turns the fast paths
  // off.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  OutputStreamHandler::SetSingleStreamPathForTesting(false);
  OutputStreamShard::SetSingleNodePathForTesting(false);
  return true;
}();

// A node's output side without the node: streams "out" (no offset) and
// "offset" (offset `offset`, 0 by default), each with one mirror, behind an
// InOrderOutputStreamHandler.
class OutputSide {
 public:
  // The set-up order matters: the stream specs are filled in before PrepareForRun(), and the
  // handler must exist before the context manager is prepared, because the callback passed there
  // calls it.
  explicit OutputSide(bool parallel, TimestampDiff offset = TimestampDiff(0)) {
    output_tag_map_ =
        tool::TagMap::Create(std::vector<std::string>{"out", "offset"}).value();
    input_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    any_type_.SetAny();
    for (int i = 0; i < 2; ++i) {
      CHECK(managers_[i]
                .Initialize(output_tag_map_->Names()[i], &any_type_)
                .ok());
      managers_[i].AddMirror(&mirrors_[i], 0);
    }
    // The offset is enabled even when it is 0, which is what lets this stream's bound follow the
    // input side without a packet being written. After an invocation at 7 its mirror shows "<8".
    managers_[1].Spec()->offset_enabled = true;
    managers_[1].Spec()->offset = offset;
    state_ = std::make_unique<CalculatorState>(
        "node", 0, "TestCalculator", CalculatorGraphConfig::Node(), nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                parallel);
    handler_ = std::make_unique<InOrderOutputStreamHandler>(
        output_tag_map_, &context_manager_, QuorvantaOptions(), parallel);
    CHECK(handler_->InitializeOutputStreamManagers(managers_).ok());
    // The callback captures this, so the fixture has to stay at one address and outlive the run.
    // It locks because worker threads may be inside the handler when an error is reported.
    handler_->PrepareForRun([this](absl::Status status) {
      quorvanta::MutexLock lock(&mutex_);
      errors_.push_back(std::move(status));
    });
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupOutputShards(&cc->Outputs());
              })
              .ok());
  }

  // Prepares an invocation at `t` that writes a packet at `t` to "out".
  CalculatorContext* Begin(int64_t t) {
    // In parallel mode this makes the invocation active until the handler recycles its context.
    // Calls must come in increasing order of t, since the propagation loop checks that the front
    // context is never later than the earliest completed timestamp.
    CalculatorContext* cc =
        context_manager_.PrepareCalculatorContext(Timestamp(t));
    handler_->PrepareOutputs(Timestamp(t), &cc->Outputs());
    // BeginId() selects "out" alone. "offset" is left unwritten, so whatever its mirror shows
    // comes from bounds.
    cc->Outputs()
        .Get(cc->Outputs().BeginId())
        .AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
    return cc;
  }

  InOrderOutputStreamHandler* handler() { return handler_.get(); }
  CalculatorContextManager* context_manager() { return &context_manager_; }
  TestMirror& mirror(int i) { return mirrors_[i]; }
  OutputStreamManager& manager(int i) { return managers_[i]; }
  // Returns a copy made under the lock, so the caller can inspect it while other threads still
  // report errors.
  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }

 private:
  std::shared_ptr<tool::TagMap> output_tag_map_;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  PacketType any_type_;
  TestMirror mirrors_[2];
  OutputStreamManager managers_[2];
  // Members are destroyed in reverse order: the handler goes before the context manager it points
  // to, and the managers go before the mirrors registered with them.
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  std::unique_ptr<InOrderOutputStreamHandler> handler_;
  quorvanta::Mutex mutex_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
};

TEST(InOrderOutputStreamHandlerTest, OpenPropagatesOutputsAndHeaders) {
  OutputSide output_side(false);
  OutputStreamShardSet& outputs =
      output_side.context_manager()->GetDefaultCalculatorContext()->Outputs();
  output_side.handler()->PrepareOutputs(Timestamp::Unstarted(), &outputs);
  outputs.Get(outputs.BeginId()).SetHeader(MakePacket<std::string>("h"));
  outputs.Get(outputs.BeginId())
      .AddPacket(MakePacket<int>(0).At(Timestamp::PreStream()));
  output_side.handler()->Open(&outputs);
  EXPECT_EQ(output_side.mirror(0).stream()->Header().Get<std::string>(), "h");
  // A packet at PreStream() leaves no room for a later one in the stream, so the next allowed
  // timestamp jumps to OneOverPostStream() instead of moving up by one.
  EXPECT_EQ(output_side.mirror(0).Drain(),
            "Timestamp::PreStream() <Timestamp::OneOverPostStream()");
  // The offset does not apply to Open().
  EXPECT_EQ(output_side.mirror(1).Drain(), "<Timestamp::PreStream()");
  EXPECT_TRUE(output_side.manager(0).Spec()->locked_intro_data);
  EXPECT_EQ(output_side.handler()->FirstStreamName(), "out");
}

TEST(InOrderOutputStreamHandlerTest, SequentialInvocationsPropagateAtOnce) {
  OutputSide output_side(false);
  CalculatorContext* cc =
      output_side.context_manager()->GetDefaultCalculatorContext();
  // The same default context serves both timestamps; outside parallel mode PostProcess() has sent
  // the outputs by the time it returns, so the shards can be prepared again.
  for (int64_t t : {3, 7}) {
    output_side.handler()->PrepareOutputs(Timestamp(t), &cc->Outputs());
    cc->Outputs()
        .Get(cc->Outputs().BeginId())
        .AddPacket(MakePacket<int64_t>(t).At(Timestamp(t)));
    output_side.handler()->PostProcess(Timestamp(t));
  }
  // Draining takes the packets out but leaves the bound, which is why a second drain further down
  // gives just "<8".
  EXPECT_EQ(output_side.mirror(0).Drain(), "3 7 <8");
  EXPECT_EQ(output_side.mirror(1).Drain(), "<8");

  // A bound from the input side reaches only the stream with an offset.
  output_side.handler()->UpdateTaskTimestampBound(Timestamp(20));
  EXPECT_EQ(output_side.mirror(0).Drain(), "<8");
  EXPECT_EQ(output_side.mirror(1).Drain(), "<20");
  // Values that are not range values are ignored.
  output_side.handler()->UpdateTaskTimestampBound(Timestamp::Done());
  EXPECT_EQ(output_side.mirror(1).Drain(), "<20");
  EXPECT_THAT(output_side.errors(), IsEmpty());
}

TEST(InOrderOutputStreamHandlerTest, ParallelInvocationsArePropagatedInOrder) {
  OutputSide output_side(true);
  output_side.Begin(1);
  output_side.Begin(2);
  output_side.Begin(3);
  // The front context is 1 and the earliest completed timestamp is 3, so the loop returns at once
  // and the mirror keeps its initial bound.
  output_side.handler()->PostProcess(Timestamp(3));
  EXPECT_EQ(output_side.mirror(0).Drain(), "<Timestamp::PreStream()");
  // Now the front context matches the earliest completed timestamp and 1 goes out. The next front
  // context is 2 while the earliest completed one is still 3, so the loop stops there.
  output_side.handler()->PostProcess(Timestamp(1));
  EXPECT_EQ(output_side.mirror(0).Drain(), "1 <2");
  // One call releases two invocations: after 2 is sent, the front context becomes 3, which is
  // already recorded as completed, and the loop stays in kPropagatingPackets for another round.
  output_side.handler()->PostProcess(Timestamp(2));
  EXPECT_EQ(output_side.mirror(0).Drain(), "2 3 <4");
  EXPECT_EQ(output_side.mirror(1).Drain(), "<4");
  EXPECT_FALSE(output_side.context_manager()->HasActiveContexts());
  EXPECT_THAT(output_side.errors(), IsEmpty());
}

TEST(InOrderOutputStreamHandlerTest, ParallelTaskBoundWaitsForInvocations) {
  OutputSide output_side(true);
  output_side.Begin(10);
  output_side.handler()->PostProcess(Timestamp(10));
  // Nothing is in flight here, so the loop goes from kIdle straight to kPropagatingBound.
  output_side.handler()->UpdateTaskTimestampBound(Timestamp(20));
  EXPECT_EQ(output_side.mirror(1).Drain(), "<20");

  // While the invocation at 25 runs, a raised task bound is held back.
  output_side.Begin(25);
  // The context for 25 is active and no completed timestamp is recorded, so the loop leaves the
  // state at kIdle; the value 40 is merely remembered.
  output_side.handler()->UpdateTaskTimestampBound(Timestamp(40));
  EXPECT_EQ(output_side.mirror(1).Drain(), "<20");
  // Once 25 is out and no context is active, the remembered bound 40 is compared with the next
  // allowed timestamp 26. Being larger, it is propagated in the same loop. "out" has no offset and
  // therefore stops at 26.
  output_side.handler()->PostProcess(Timestamp(25));
  EXPECT_EQ(output_side.mirror(0).Drain(), "10 25 <26");
  EXPECT_EQ(output_side.mirror(1).Drain(), "<40");
}

TEST(InOrderOutputStreamHandlerTest, OffsetsShiftTheBoundAndSaturate) {
  struct Case {
    const char* name;
    TimestampDiff offset;
    Timestamp input_timestamp;
    // Mirror of "offset" after an invocation at `input_timestamp` that wrote
    // nothing to it (the next input timestamp plus the offset), and after a
    // task bound of `input_timestamp` + 10 (that bound plus the offset).
    std::string after_invocation;
    std::string after_task_bound;
  };
  // Two values of 2^62 add up to 2^63, one more than int64_t can hold, so the saturating case
  // reaches the clamp at Timestamp::Max(). Adding 10 to a single one still fits.
  const int64_t kHuge = int64_t{1} << 62;
  // For the positive case, an invocation at 10 gives 10 + 1 + 5 = 16 and the task bound 20 gives
  // 20 + 5 = 25. With the offset -3 the same inputs give 8 and 17.
  const Case kCases[] = {
      {"positive", TimestampDiff(5), Timestamp(10), "<16", "<25"},
      {"negative", TimestampDiff(-3), Timestamp(10), "<8", "<17"},
      {"saturating", TimestampDiff(kHuge), Timestamp(kHuge),
       "<Timestamp::Max()", "<Timestamp::Max()"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(parallel ? "parallel" : "serial");
      OutputSide output_side(parallel, c.offset);
      // The parallel loop takes its context from the front of the active ones, so one has to be
      // prepared for the timestamp; serial mode works on the default context.
      CalculatorContext* cc =
          parallel
              ? output_side.context_manager()->PrepareCalculatorContext(
                    c.input_timestamp)
              : output_side.context_manager()->GetDefaultCalculatorContext();
      output_side.handler()->PrepareOutputs(c.input_timestamp, &cc->Outputs());
      output_side.handler()->PostProcess(c.input_timestamp);
      EXPECT_EQ(output_side.mirror(1).Drain(), c.after_invocation);
      output_side.handler()->UpdateTaskTimestampBound(c.input_timestamp +
                                                      TimestampDiff(10));
      EXPECT_EQ(output_side.mirror(1).Drain(), c.after_task_bound);
      EXPECT_THAT(output_side.errors(), IsEmpty());
    }
  }
}

// While one thread propagates a bound (its mirror's notification blocks inside
// the propagation), another finishes an invocation or raises the task bound:
// that is left pending for the propagating thread, which takes it up when the
// bound is out. The order of a parallel node's outputs depends on this
// hand-over.
TEST(InOrderOutputStreamHandlerTest,
     WorkArrivingDuringBoundPropagationIsPending) {
  struct Case {
    const char* name;
    // Runs on the test's thread while the bound of 20 is being propagated.
    std::function<void(OutputSide*)> meanwhile;
    // What each mirror must show once the propagating thread has been released and has finished.
    std::string out;
    std::string offset;
  };
  const Case kCases[] = {
      {"an invocation finishes",
       [](OutputSide* output_side) {
         // 25 is not below the bound of 20 that is on its way out, so the packet is still allowed
         // after it. When the propagating thread takes the mutex back, it finds 25 both at the
         // front and completed, and switches to kPropagatingPackets.
         output_side->Begin(25);
         output_side->handler()->PostProcess(Timestamp(25));
       },
       "25 <26", "<26"},
      {"the task bound rises",
       [](OutputSide* output_side) {
         // No context is active in this case, so the propagating thread goes round again with
         // kPropagatingBound, having checked that 20 is less than 40.
         output_side->handler()->UpdateTaskTimestampBound(Timestamp(40));
       },
       "<Timestamp::PreStream()", "<40"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OutputSide output_side(/*parallel=*/true);
    Notification propagating;
    Notification release;
    // Only the first notification blocks. exchange() returns true for later ones, such as those
    // for the work taken up after the release, and they pass through.
    std::atomic<bool> blocked{false};
    // The hook sits on the "offset" mirror because a task bound does not reach "out", which has no
    // offset.
    output_side.mirror(1).SetNotificationCallback([&] {
      if (blocked.exchange(true)) return;
      propagating.Notify();
      release.WaitForNotification();
    });
    std::thread propagator([&] {
      output_side.handler()->UpdateTaskTimestampBound(Timestamp(20));
    });
    // Ensures the other thread is inside the propagation before the case's action runs. That
    // action does not deadlock, because the loop gives up timestamp_mutex_ while it propagates.
    propagating.WaitForNotification();
    c.meanwhile(&output_side);
    // Nothing has gone out yet: the propagating thread owns the work.
    EXPECT_EQ(output_side.mirror(0).Drain(), "<Timestamp::PreStream()");
    release.Notify();
    // After the join the propagating thread has left its loop, so the mirrors hold the final
    // result.
    propagator.join();
    EXPECT_EQ(output_side.mirror(0).Drain(), c.out);
    EXPECT_EQ(output_side.mirror(1).Drain(), c.offset);
    EXPECT_FALSE(output_side.context_manager()->HasActiveContexts());
    EXPECT_THAT(output_side.errors(), IsEmpty());
  }
}

TEST(InOrderOutputStreamHandlerTest, CloseSendsWhatIsLeftThenDone) {
  OutputSide output_side(false);
  CalculatorContext* cc =
      output_side.context_manager()->GetDefaultCalculatorContext();
  output_side.handler()->PrepareOutputs(Timestamp::Done(), &cc->Outputs());
  cc->Outputs()
      .Get(cc->Outputs().BeginId())
      .AddPacket(MakePacket<int>(1).At(Timestamp(50)));
  // The packet at 50 has to go out ahead of the Done() bound, since nothing can follow that bound
  // in the stream.
  output_side.handler()->Close(&cc->Outputs());
  EXPECT_EQ(output_side.mirror(0).Drain(), "50 <Timestamp::Done()");
  EXPECT_EQ(output_side.mirror(1).Drain(), "<Timestamp::Done()");
  EXPECT_TRUE(output_side.manager(0).IsClosed());
  // Closing again without shards changes nothing.
  output_side.handler()->Close(nullptr);
  EXPECT_THAT(output_side.errors(), IsEmpty());
}

TEST(InOrderOutputStreamHandlerTest, ClosedShardClosesTheStream) {
  OutputSide output_side(false);
  CalculatorContext* cc =
      output_side.context_manager()->GetDefaultCalculatorContext();
  output_side.handler()->PrepareOutputs(Timestamp(5), &cc->Outputs());
  // Closing the shard only marks it; the stream itself is closed when PostProcess() propagates the
  // outputs. The other stream of the same node stays open.
  cc->Outputs().Get(cc->Outputs().BeginId()).Close();
  output_side.handler()->PostProcess(Timestamp(5));
  EXPECT_TRUE(output_side.manager(0).IsClosed());
  EXPECT_FALSE(output_side.manager(1).IsClosed());
  EXPECT_EQ(output_side.mirror(0).Drain(), "<Timestamp::Done()");
}

TEST(InOrderOutputStreamHandlerTest, RegisteredByName) {
  std::shared_ptr<tool::TagMap> tag_map =
      tool::TagMap::Create(std::vector<std::string>{"a"}).value();
  CalculatorContextManager context_manager;
  auto handler = OutputStreamHandlerRegistry::CreateByName(
      "InOrderOutputStreamHandler", tag_map, &context_manager,
      QuorvantaOptions(), false);
  ASSERT_OK(handler.status());
  // The registry hands out the handler through a base class pointer, so the cast is what proves
  // that the name maps to this class.
  EXPECT_NE(dynamic_cast<InOrderOutputStreamHandler*>(handler.value().get()),
            nullptr);
}

// Invocations handed from the scheduling thread to the workers.
struct WorkQueue {
  // The three predicates are used as mutex conditions and are evaluated with the mutex held. An
  // empty queue with finished set also wakes a worker, which is its signal to leave.
  bool HasWorkOrFinished() const { return !work.empty() || finished; }
  bool HasRoom() const { return in_flight < kMaxInFlight; }
  bool Idle() const { return in_flight == 0; }

  // Twice the number of workers, so invocations can wait in the queue while others run, which
  // gives the reordering something to act on.
  static constexpr int kMaxInFlight = 8;
  std::deque<int64_t> work;
  // Counts an invocation from just before it is prepared until its PostProcess() call has
  // returned, not just while it is queued.
  int in_flight = 0;
  bool finished = false;
};

// Worker threads finish parallel invocations in a scrambled order while the
// scheduling thread keeps preparing new ones and raising the task bound; the
// mirrors must see every packet once, in timestamp order.
TEST(InOrderOutputStreamHandlerTest, ConcurrentFinishesArriveInOrder) {
  constexpr int kNumInvocations = 3000;
  constexpr int kNumWorkers = 4;
  OutputSide output_side(true);

  quorvanta::Mutex mutex;
  WorkQueue queue;
  std::vector<std::thread> workers;
  for (int i = 0; i < kNumWorkers; ++i) {
    workers.emplace_back([&] {
      while (true) {
        int64_t t = 0;
        {
          quorvanta::MutexLock lock(&mutex);
          mutex.Await(
              quorvanta::Condition(&queue, &WorkQueue::HasWorkOrFinished));
          if (queue.work.empty()) return;
          t = queue.work.front();
          queue.work.pop_front();
        }
        // Called without the queue's mutex, so that several workers can finish invocations at the
        // same time.
        output_side.handler()->PostProcess(Timestamp(t));
        quorvanta::MutexLock lock(&mutex);
        --queue.in_flight;
      }
    });
  }
  for (int64_t t = 0; t < kNumInvocations; ++t) {
    {
      quorvanta::MutexLock lock(&mutex);
      ASSERT_TRUE(mutex.AwaitWithTimeout(
          quorvanta::Condition(&queue, &WorkQueue::HasRoom),
          absl::Seconds(30)));
      ++queue.in_flight;
    }
    // Only this thread prepares contexts, in increasing order. The timestamp is queued afterwards,
    // because a worker could otherwise finish an invocation that has no context yet.
    output_side.Begin(t);
    {
      quorvanta::MutexLock lock(&mutex);
      // Every third timestamp jumps the queue: with 1 and 2 waiting, 3 is taken first and must
      // then be held back by the handler.
      if (t % 3 == 0) {
        queue.work.push_front(t);
      } else {
        queue.work.push_back(t);
      }
    }
    // The bound rises by one each time, as parallel mode requires. It follows Begin(t), because
    // with nothing in flight a bound of t + 1 could otherwise be sent before the outputs of t.
    output_side.handler()->UpdateTaskTimestampBound(Timestamp(t + 1));
  }
  {
    quorvanta::MutexLock lock(&mutex);
    // A worker may leave its result to another thread that is propagating, but that thread is
    // itself inside a handler call. With the count at zero and this thread's own calls returned,
    // no loop is running and everything has gone out.
    ASSERT_TRUE(mutex.AwaitWithTimeout(
        quorvanta::Condition(&queue, &WorkQueue::Idle), absl::Seconds(30)));
    queue.finished = true;
  }
  for (std::thread& worker : workers) worker.join();

  std::string expected;
  for (int t = 0; t < kNumInvocations; ++t) {
    expected += std::to_string(t) + " ";
  }
  expected += "<" + std::to_string(kNumInvocations);
  // Comparing the whole text catches a lost, repeated or misplaced packet; it runs from "0 1 2" to
  // "2999 <3000".
  EXPECT_EQ(output_side.mirror(0).Drain(), expected);
  EXPECT_EQ(output_side.mirror(1).Drain(),
            "<" + std::to_string(kNumInvocations));
  EXPECT_THAT(output_side.mirror(0).errors(), IsEmpty());
  EXPECT_THAT(output_side.mirror(1).errors(), IsEmpty());
  EXPECT_THAT(output_side.errors(), IsEmpty());
}

// A node's output side of one stream "out", with one or two mirrors and an
// optional offset, outside parallel mode: what the single-stream path covers.
class SingleStreamSide {
 public:
  SingleStreamSide(int num_mirrors, bool offset_enabled, int64_t offset) {
    output_tag_map_ =
        tool::TagMap::Create(std::vector<std::string>{"out"}).value();
    input_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    any_type_.SetAny();
    CHECK(manager_.Initialize("out", &any_type_).ok());
    for (int i = 0; i < num_mirrors; ++i) {
      manager_.AddMirror(&mirrors_[i], 0);
    }
    num_mirrors_ = num_mirrors;
    manager_.Spec()->offset_enabled = offset_enabled;
    manager_.Spec()->offset = TimestampDiff(offset);
    state_ = std::make_unique<CalculatorState>(
        "node", 0, "TestCalculator", CalculatorGraphConfig::Node(), nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                false);
    handler_ = std::make_unique<InOrderOutputStreamHandler>(
        output_tag_map_, &context_manager_, QuorvantaOptions(), false);
    CHECK(handler_->InitializeOutputStreamManagers(&manager_).ok());
    // No lock is needed for the errors here, since this fixture is driven from one thread.
    handler_->PrepareForRun(
        [this](absl::Status status) { errors_.push_back(status.ToString()); });
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupOutputShards(&cc->Outputs());
              })
              .ok());
  }

  InOrderOutputStreamHandler* handler() { return handler_.get(); }
  // Refers to the default context, which serial mode reuses for each invocation, so
  // PrepareOutputs() must come before writing to the shard for a new timestamp.
  OutputStreamShard& shard() {
    OutputStreamShardSet& outputs =
        context_manager_.GetDefaultCalculatorContext()->Outputs();
    return outputs.Get(outputs.BeginId());
  }
  OutputStreamShardSet* outputs() {
    return &context_manager_.GetDefaultCalculatorContext()->Outputs();
  }

  // Everything observable: what each mirror received, the stream's state and
  // the errors so far.
  std::string Describe() {
    // Draining the mirrors changes them, so each call reports the packets since the previous one,
    // while errors_ keeps accumulating. Two runs are comparable only if they call this at the same
    // steps.
    std::string text =
        absl::StrCat("bound ", manager_.NextTimestampBound().DebugString(),
                     " closed ", manager_.IsClosed());
    for (int i = 0; i < num_mirrors_; ++i) {
      absl::StrAppend(&text, " | ", mirrors_[i].Drain(), " [",
                      absl::StrJoin(mirrors_[i].deliveries(), ","), "] ",
                      mirrors_[i].errors().size());
    }
    absl::StrAppend(&text, " | ", absl::StrJoin(errors_, "; "));
    return text;
  }

 private:
  std::shared_ptr<tool::TagMap> output_tag_map_;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  PacketType any_type_;
  TestMirror mirrors_[2];
  int num_mirrors_ = 0;
  OutputStreamManager manager_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  std::unique_ptr<InOrderOutputStreamHandler> handler_;
  std::vector<std::string> errors_;
};

// One random run of invocations, task bounds and closing on a fresh side.
std::string RandomSingleStreamRun(uint32_t seed) {
  // The generator yields the same sequence for the same seed, so two calls make the same choices
  // and differ only in the path the handler takes.
  std::mt19937 random(seed);
  // Picks one or two mirrors, an offset enabled in two cases out of three, and an offset from -2
  // to 2.
  SingleStreamSide side(1 + random() % 2, random() % 3 != 0,
                        static_cast<int64_t>(random() % 5) - 2);
  std::vector<std::string> record;
  int64_t t = 0;
  for (int step = 0; step < 120; ++step) {
    // Values 0 to 4 run an invocation, 5 and 6 raise or lower the task bound, and 7 closes the
    // node one time in ten and otherwise does nothing.
    const int op = random() % 8;
    if (op < 5) {
      // An invocation that writes zero to two packets, maybe a bound and
      // maybe closes the stream.
      t += 1 + random() % 3;
      side.handler()->PrepareOutputs(Timestamp(t), side.outputs());
      const int num_packets = random() % 3;
      for (int i = 0; i < num_packets; ++i) {
        // One packet in four is moved back by 3: at t = 10 the first would carry 7, which may lie
        // below what the stream has already promised. Error handling is thus compared as well.
        const int64_t at = t + i + (random() % 4 == 0 ? -3 : 0);
        side.shard().AddPacket(MakePacket<int64_t>(at).At(Timestamp(at)));
      }
      // The bound lies between t and t + 5, so it can fall at or below a packet just written at t
      // + 1.
      if (random() % 4 == 0) {
        side.shard().SetNextTimestampBound(Timestamp(t + random() % 6));
      }
      if (random() % 40 == 0) side.shard().Close();
      side.handler()->PostProcess(random() % 30 == 0 ? Timestamp::Done()
                                                     : Timestamp(t));
    } else if (op < 7) {
      // Ranges from t - 1 to t + 4 and may be lower than an earlier bound; the fatal check for a
      // rising bound concerns parallel mode, which this side does not use.
      const int64_t bound = t + static_cast<int64_t>(random() % 6) - 1;
      side.handler()->UpdateTaskTimestampBound(
          random() % 20 == 0 ? Timestamp::PostStream() : Timestamp(bound));
    } else if (random() % 10 == 0) {
      // The run goes on after closing, so later steps also exercise both paths on a closed stream.
      side.handler()->PrepareOutputs(Timestamp::Done(), side.outputs());
      side.handler()->Close(random() % 2 == 0 ? side.outputs() : nullptr);
    }
    // Recording after every step, and not just at the end, keeps a passing difference visible and
    // labels it with its step and operation.
    record.push_back(absl::StrCat(step, " op ", op, ": ", side.Describe()));
  }
  return absl::StrJoin(record, "\n");
}

// Sets the single-stream path for a scope, then restores it.
class SingleStreamPath {
 public:
  explicit SingleStreamPath(bool enabled)
      : previous_(OutputStreamHandler::SetSingleStreamPathForTesting(enabled)) {
  }
  // Restores the earlier value instead of switching the path on, so a program started with the
  // general paths forced keeps them for the tests that follow.
  ~SingleStreamPath() {
    OutputStreamHandler::SetSingleStreamPathForTesting(previous_);
  }

 private:
  const bool previous_;
};

TEST(InOrderOutputStreamHandlerTest, SingleStreamPathMatchesTheGeneralPath) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::string with_path;
    std::string without_path;
    {
      // The setting is shared by all handlers, so each run gets its own scope and builds a fresh
      // side inside it.
      SingleStreamPath on(true);
      with_path = RandomSingleStreamRun(seed);
    }
    {
      SingleStreamPath off(false);
      without_path = RandomSingleStreamRun(seed);
    }
    ASSERT_EQ(with_path, without_path);
  }
}

TEST(InOrderOutputStreamHandlerDeathTest, MissingShardsAreFatal) {
  OutputSide output_side(false);
  // EXPECT_DEATH runs the statement in a child process, so the same fixture serves all three
  // checks. IgnoreError() discards the status, which is never reached when the check fires.
  EXPECT_DEATH(output_side.handler()->SetupOutputShards(nullptr).IgnoreError(),
               "Check failed: output_shards");
  EXPECT_DEATH(output_side.handler()->PrepareOutputs(Timestamp(1), nullptr),
               "Check failed: output_shards");
  EXPECT_DEATH(output_side.handler()->Open(nullptr),
               "Check failed: output_shards");
}

TEST(InOrderOutputStreamHandlerDeathTest, ContextManagerIsRequired) {
  std::shared_ptr<tool::TagMap> tag_map =
      tool::TagMap::Create(std::vector<std::string>{"a"}).value();
  EXPECT_DEATH(
      InOrderOutputStreamHandler(tag_map, nullptr, QuorvantaOptions(), false),
      "Check failed: calculator_context_manager_");
}

TEST(InOrderOutputStreamHandlerDeathTest, ParallelTaskBoundMustRise) {
  OutputSide output_side(true);
  // The loop relies on this rule: when it finds pending work and no active context, it checks that
  // the task bound has grown since the last one it sent. The comparison is strict, so repeating 20
  // would fail as well.
  output_side.handler()->UpdateTaskTimestampBound(Timestamp(20));
  EXPECT_DEATH(output_side.handler()->UpdateTaskTimestampBound(Timestamp(10)),
               "timestamp > task_timestamp_bound_");
}

}  // namespace
}  // namespace quorvanta
