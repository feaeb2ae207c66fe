// Runs of whole graphs that show how the scheduler orders, holds, pauses,
// cancels and ends work.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/thread_pool.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the test calculators record and wait for. Each test makes a fresh one.
struct Events {
  // Guards only `log`; the counters are atomic and the notifications do their own synchronizing.
  quorvanta::Mutex mutex;
  std::vector<std::string> log ABSL_GUARDED_BY(mutex);
  void Add(const std::string& event) {
    quorvanta::MutexLock lock(&mutex);
    log.push_back(event);
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> Log() {
    quorvanta::MutexLock lock(&mutex);
    return log;
  }
  // Rendezvous of two sources.
  std::atomic<int> arrived{0};
  // Notified by the source that raises `arrived` to 2. The increment is atomic, so one source sees
  // 1, the other sees 2, and there is a single notifier.
  Notification all_arrived;
  // A gate in the middle of a graph.
  Notification entered;
  // The gate blocks on this after notifying `entered`. A test may also notify it before the run
  // starts, and then the gate never blocks.
  Notification release;
  std::atomic<int> processed{0};
  // Not atomic and overwritten by each gate invocation, so read it only after the run is done.
  std::thread::id process_thread;
  // Started by an endless source.
  Notification source_started;
};
// The graph creates calculators by their registered name, so a test cannot hand them a pointer;
// they reach the current test's record through this global. The fixture sets it before the graph
// is initialized.
Events* events = nullptr;

// Emits the timestamps 0, 1, 2 and stops, logging each step.
class SchedulerTestSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    // Accepts any number of side packets of any type and never reads them. A test can thus connect
    // one merely to delay the opening of the source until that packet exists.
    for (CollectionItemId id = cc->InputSidePackets().BeginId();
         id < cc->InputSidePackets().EndId(); ++id) {
      cc->InputSidePackets().Get(id).SetAny();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The fourth call stops without logging, so a source named "a" leaves exactly a:0, a:1, a:2
    // and, from Close(), a:close.
    if (next_ == 3) return tool::StatusStop();
    events->Add(absl::StrCat(cc->NodeName(), ":", next_));
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(next_).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    events->Add(absl::StrCat(cc->NodeName(), ":close"));
    return absl::OkStatus();
  }

 private:
  int next_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestSource);

// Stops after its first Process, which waits until two of its kind have
// started.
class SchedulerTestRendezvousSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    if (++events->arrived == 2) events->all_arrived.Notify();
    // The wait occupies a worker thread, so both sources need a thread at the same time. The
    // timeout turns a source that was never activated into a failed run instead of a test that
    // hangs.
    RET_CHECK(
        events->all_arrived.WaitForNotificationWithTimeout(absl::Seconds(30)))
        << "the other source of the layer never ran";
    return tool::StatusStop();
  }
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestRendezvousSource);

// Emits packets until the run ends.
class SchedulerTestEndlessSource : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // `next_` is 0 only in the first call, so the notification is given once per run.
    if (next_ == 0) events->source_started.Notify();
    // The value is always 0, but the timestamp grows with each packet, as an output stream
    // requires.
    cc->Outputs().Index(0).AddPacket(MakePacket<int>(0).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }

 private:
  int64_t next_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestEndlessSource);

// Passes packets through; the packet at timestamp 0 waits in Process until
// released. Counts invocations and records the thread that ran them.
class SchedulerTestGate : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Counted before the wait below, so an invocation held at the gate is already included in
    // `processed`.
    ++events->processed;
    events->process_thread = std::this_thread::get_id();
    // Only this timestamp blocks; a packet at timestamp 1 goes straight through, even if nobody
    // has released the gate.
    if (cc->InputTimestamp() == Timestamp(0)) {
      events->entered.Notify();
      events->release.WaitForNotification();
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestGate);

// Returns the stop status at its second packet.
class SchedulerTestStopper : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    // The first packet gives OK, the second the stop status. Since this node is not a source, the
    // scheduler queue takes that status as a request to close the sources, not as an error.
    return ++count_ == 2 ? tool::StatusStop() : absl::OkStatus();
  }

 private:
  int count_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestStopper);

// Sets its output side packet from the first packet it processes.
class SchedulerTestSideOutput : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->OutputSidePackets().Index(0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // An output side packet may be set only once per run, so later input packets are ignored. The
    // input must hold an int, although the contract accepts any type.
    if (!set_)
      cc->OutputSidePackets().Index(0).Set(
          MakePacket<int>(cc->Inputs().Index(0).Value().Get<int>()));
    set_ = true;
    return absl::OkStatus();
  }

 private:
  bool set_ = false;
};
QUORVANTA_REGISTER_CALCULATOR(SchedulerTestSideOutput);

// An executor over a thread pool whose sleeps can be counted.
class CountingPoolExecutor : public Executor {
 public:
  // The workers start here, so the pool is ready before the graph schedules its first task. A
  // constructor cannot return a status, hence the CHECK.
  explicit CountingPoolExecutor(int num_threads) : pool_(num_threads) {
    CHECK(pool_.StartWorkers().ok());
  }
  void Schedule(std::function<void()> task) override {
    pool_.Schedule(std::move(task));
  }
  // Lets a test read the sleep counters while the graph is using the executor.
  ThreadPool& pool() { return pool_; }

 private:
  ThreadPool pool_;
};

class SchedulerGraphTest : public testing::Test {
 protected:
  SchedulerGraphTest() { events = &events_; }
  ~SchedulerGraphTest() override { events = nullptr; }

  // Malformed config text ends the process in the parser; the returned status covers only what the
  // graph itself rejects.
  absl::Status Initialize(const std::string& config) {
    return graph_.Initialize(
        ParseTextProtoOrDie<CalculatorGraphConfig>(config));
  }

  Events events_;
  CalculatorGraph graph_;
};

// No source stops and no input stream closes here, so no later event could end the run: the
// scheduler must quit by itself once the node has opened, or Run() would never return.
TEST_F(SchedulerGraphTest, GraphWithoutInputsOrSourcesEndsOnceOpened) {
  ASSERT_OK(Initialize(R"pb(
    node {
      calculator: "PassThroughCalculator"
      input_side_packet: "in"
      output_side_packet: "out"
    }
  )pb"));
  ASSERT_OK(graph_.Run({{"in", MakePacket<int>(7)}}));
  ASSERT_OK_AND_ASSIGN(Packet out, graph_.GetOutputSidePacket("out"));
  EXPECT_EQ(out.Get<int>(), 7);
}

TEST_F(SchedulerGraphTest, IdleGraphWithOpenInputsSleepsUntilTheyClose) {
  auto executor = std::make_shared<CountingPoolExecutor>(3);
  ASSERT_OK(graph_.SetExecutor("", executor));
  ASSERT_OK(Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "in"
      output_stream: "mid"
    }
    node {
      calculator: "PassThroughCalculator"
      input_stream: "mid"
      output_stream: "out"
    }
  )pb"));
  // A plain int is enough: the callback changes it on a worker, and the test reads it only after a
  // wait for idleness or for the end of the run.
  int outputs = 0;
  ASSERT_OK(graph_.ObserveOutputStream("out", [&outputs](const Packet&) {
    ++outputs;
    return absl::OkStatus();
  }));
  ASSERT_OK(graph_.StartRun({}));
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph_.WaitUntilIdle());
  EXPECT_EQ(outputs, 1);
  // The run goes on while idle. Its workers sleep: none wakes up within a
  // bounded observation window.
  ThreadPool& pool = executor->pool();
  while (pool.num_sleeping() < pool.num_threads()) std::this_thread::yield();
  // Taken once every worker is asleep. A worker has to wake up before it can go to sleep again, so
  // an unchanged count means that none woke.
  const int64_t sleeps = pool.num_sleeps();
  absl::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(pool.num_sleeps(), sleeps);
  // A second packet shows that the idle run was still alive. Closing the stream then leaves
  // nothing to wait for, so the run can end.
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(2).At(Timestamp(2))));
  ASSERT_OK(graph_.CloseInputStream("in"));
  ASSERT_OK(graph_.WaitUntilDone());
  EXPECT_EQ(outputs, 2);
}

// Each invocation makes the next node ready. The queue's RunNextTask() keeps that follow-up work
// and runs it in its own loop, so one pool task can carry the packet through the whole chain.
TEST_F(SchedulerGraphTest, ChainInvocationsStayOnTheWorkerThatRanUpstream) {
  auto executor = std::make_shared<CountingPoolExecutor>(4);
  ASSERT_OK(graph_.SetExecutor("", executor));
  // The loop links s0 to s1 for i = 0 and so on up to s9 to s10 for i = 9: ten nodes in a row.
  std::string config = "input_stream: \"s0\"\n";
  for (int i = 0; i < 10; ++i) {
    absl::StrAppend(&config, "node { calculator: \"PassThroughCalculator\" ",
                    "input_stream: \"s", i, "\" output_stream: \"s", i + 1,
                    "\" }\n");
  }
  ASSERT_OK(Initialize(config));
  ASSERT_OK(graph_.StartRun({}));
  // Lets the opening of the nodes finish first, so that the wake-ups it causes are not counted
  // below.
  ASSERT_OK(graph_.WaitUntilIdle());
  ThreadPool& pool = executor->pool();
  while (pool.num_sleeping() < pool.num_threads()) std::this_thread::yield();
  const int64_t sleeps = pool.num_sleeps();
  ASSERT_OK(
      graph_.AddPacketToInputStream("s0", MakePacket<int>(1).At(Timestamp(1))));
  // Idleness is reported from within the worker's task, before that worker sleeps again, so the
  // loop below must wait for the sleep before it is counted.
  ASSERT_OK(graph_.WaitUntilIdle());
  while (pool.num_sleeping() < pool.num_threads()) std::this_thread::yield();
  // One worker was woken for the packet and ran all ten invocations.
  EXPECT_EQ(pool.num_sleeps(), sleeps + 1);
  ASSERT_OK(graph_.CloseAllInputStreams());
  ASSERT_OK(graph_.WaitUntilDone());
}

// "b" is declared first but has the higher layer, so running sources in declaration order would
// fail the test. With two threads, an overlap of the layers could also show up as interleaved log
// entries.
TEST_F(SchedulerGraphTest, HigherSourceLayerStartsAfterLowerLayerClosed) {
  ASSERT_OK(Initialize(R"pb(
    num_threads: 2
    node {
      calculator: "SchedulerTestSource"
      name: "b"
      output_stream: "b"
      source_layer: 1
    }
    node {
      calculator: "SchedulerTestSource"
      name: "a"
      output_stream: "a"
      source_layer: 0
    }
  )pb"));
  ASSERT_OK(graph_.Run());
  EXPECT_THAT(events_.Log(), ElementsAre("a:0", "a:1", "a:2", "a:close", "b:0",
                                         "b:1", "b:2", "b:close"));
}

// Two threads are essential: each source blocks its thread until the other has arrived, so with a
// single thread the first would wait until its timeout.
TEST_F(SchedulerGraphTest, SourcesOfOneLayerAreActivatedTogether) {
  ASSERT_OK(Initialize(R"pb(
    num_threads: 2
    node { calculator: "SchedulerTestRendezvousSource" output_stream: "a" }
    node { calculator: "SchedulerTestRendezvousSource" output_stream: "b" }
  )pb"));
  EXPECT_OK(graph_.Run());
}

TEST_F(SchedulerGraphTest, UnopenedLowerLayerWaitsForInputThenDeadlocks) {
  // Source "low" needs a side packet that "side" sets from its first input
  // packet; "high" opens at once and must wait for "low".
  const std::string config = R"pb(
    input_stream: "in"
    node {
      calculator: "SchedulerTestSideOutput"
      input_stream: "in"
      output_side_packet: "side"
    }
    node {
      calculator: "SchedulerTestSource"
      name: "low"
      input_side_packet: "side"
      output_stream: "low"
      source_layer: 0
    }
    node {
      calculator: "SchedulerTestSource"
      name: "high"
      output_stream: "high"
      source_layer: 1
    }
  )pb";
  {
    // While the graph input is open, the idle graph neither quits nor
    // starts "high"; a packet lets "low" open and the layers run in turn.
    ASSERT_OK(Initialize(config));
    ASSERT_OK(graph_.StartRun({}));
    // Returns although "high" is open and waiting: a source held back by a lower layer does not
    // count as pending work.
    ASSERT_OK(graph_.WaitUntilIdle());
    EXPECT_THAT(events_.Log(), testing::IsEmpty());
    ASSERT_OK(graph_.AddPacketToInputStream(
        "in", MakePacket<int>(1).At(Timestamp(1))));
    // The close directly follows the packet, which is still processed: it sets "side", "low"
    // opens, and "high" follows once "low" has closed.
    ASSERT_OK(graph_.CloseInputStream("in"));
    ASSERT_OK(graph_.WaitUntilDone());
    EXPECT_THAT(events_.Log(),
                ElementsAre("low:0", "low:1", "low:2", "low:close", "high:0",
                            "high:1", "high:2", "high:close"));
  }
  {
    // Closing the input without a packet leaves "low" unopened for good.
    CalculatorGraph graph;
    // A separate graph, so nothing of the first run carries over. The event log is shared with the
    // first block and is not checked again here.
    ASSERT_OK(
        graph.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(config)));
    ASSERT_OK(graph.StartRun({}));
    // With its only input closed, the node can no longer set "side". The scheduler has no event
    // left to wait for and must end the run with an error instead of waiting forever.
    ASSERT_OK(graph.CloseInputStream("in"));
    EXPECT_THAT(graph.WaitUntilDone(),
                StatusIs(absl::StatusCode::kUnknown,
                         HasSubstr("Detected a deadlock because source nodes "
                                   "cannot be activated when a source node at "
                                   "a lower layer is still not opened.")));
  }
}

TEST_F(SchedulerGraphTest, CancelEndsABusyRun) {
  ASSERT_OK(Initialize(R"pb(
    node { calculator: "SchedulerTestEndlessSource" output_stream: "a" }
    node {
      calculator: "PassThroughCalculator"
      input_stream: "a"
      output_stream: "b"
    }
  )pb"));
  ASSERT_OK(graph_.StartRun({}));
  // Makes sure that the cancellation hits a source that is already producing, not a run that is
  // still opening its nodes.
  events_.source_started.WaitForNotification();
  graph_.Cancel();
  EXPECT_THAT(graph_.WaitUntilDone(), StatusIs(absl::StatusCode::kCancelled));
}

// The source never ends on its own. The stopper's second packet makes the queue set its shared
// stopping flag, and the source is closed at its next turn instead of being processed. The run
// ends with OK because a stop is not an error.
TEST_F(SchedulerGraphTest, NonSourceStopClosesTheSources) {
  ASSERT_OK(Initialize(R"pb(
    node { calculator: "SchedulerTestEndlessSource" output_stream: "a" }
    node { calculator: "SchedulerTestStopper" input_stream: "a" }
  )pb"));
  EXPECT_OK(graph_.Run());
}

TEST_F(SchedulerGraphTest, PauseHoldsNewWorkAndResumeReleasesIt) {
  ASSERT_OK(Initialize(R"pb(
    input_stream: "in"
    num_threads: 2
    node {
      calculator: "SchedulerTestGate"
      input_stream: "in"
      output_stream: "out"
    }
  )pb"));
  int outputs = 0;
  ASSERT_OK(graph_.ObserveOutputStream("out", [&outputs](const Packet&) {
    ++outputs;
    return absl::OkStatus();
  }));
  ASSERT_OK(graph_.StartRun({}));
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  // Pausing before the gate is entered could hold packet 0 as well, and then `processed` would be
  // 0 instead of 1.
  events_.entered.WaitForNotification();
  graph_.Pause();
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  // The running invocation finishes; the next one is held.
  events_.release.Notify();
  // Gives a wrongly released invocation time to show up. A correct scheduler keeps the count at 1
  // however long this lasts, so a slow machine cannot cause a false failure.
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(events_.processed, 1);
  graph_.Resume();
  ASSERT_OK(graph_.WaitUntilIdle());
  EXPECT_EQ(events_.processed, 2);
  EXPECT_EQ(outputs, 2);
  ASSERT_OK(graph_.CloseAllInputStreams());
  ASSERT_OK(graph_.WaitUntilDone());
}

TEST_F(SchedulerGraphTest, CancelReleasesAPausedRun) {
  ASSERT_OK(Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "in"
      output_stream: "out"
    }
  )pb"));
  ASSERT_OK(graph_.StartRun({}));
  graph_.Pause();
  // A paused graph still accepts packets; the invocation this one causes is held in the queue when
  // the cancellation comes.
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  // There is no Resume(), so the cancellation itself must let the held work go, or WaitUntilDone()
  // would never return.
  graph_.Cancel();
  EXPECT_THAT(graph_.WaitUntilDone(), StatusIs(absl::StatusCode::kCancelled));
}

TEST_F(SchedulerGraphTest, ObservedOutputIsReportedToTheWaiter) {
  ASSERT_OK(Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "in"
      output_stream: "out"
    }
  )pb"));
  // Only observed streams signal output to the waiter, so the stream needs an observer even though
  // this one does nothing.
  ASSERT_OK(graph_.ObserveOutputStream(
      "out", [](const Packet&) { return absl::OkStatus(); }));
  ASSERT_OK(graph_.StartRun({}));
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  // The signal stays set until a waiter consumes it, so it makes no difference whether the packet
  // comes out before or after this call.
  EXPECT_OK(graph_.WaitForObservedOutput());
  ASSERT_OK(graph_.CloseAllInputStreams());
  ASSERT_OK(graph_.WaitUntilDone());
}

TEST_F(SchedulerGraphTest, ApplicationThreadRunsTheTasksWhileItWaits) {
  ASSERT_OK(Initialize(R"pb(
    input_stream: "in"
    executor { type: "ApplicationThreadExecutor" }
    node {
      calculator: "SchedulerTestGate"
      input_stream: "in"
      output_stream: "out"
    }
  )pb"));
  // Released in advance because the test's own thread will run Process(): if it blocked at the
  // gate, no other thread would be there to release it.
  events_.release.Notify();
  ASSERT_OK(graph_.StartRun({}));
  ASSERT_OK(
      graph_.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  ASSERT_OK(graph_.CloseAllInputStreams());
  ASSERT_OK(graph_.WaitUntilDone());
  EXPECT_EQ(events_.processed, 1);
  // The gate can only have run inside one of the graph calls made by this thread, which execute
  // the queued application-thread tasks while they wait.
  EXPECT_EQ(events_.process_thread, std::this_thread::get_id());
}
}  // namespace
}  // namespace quorvanta
