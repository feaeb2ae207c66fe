#include "quorvanta/framework/scheduler_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/scheduler.h"
#include "quorvanta/framework/scheduler_shared.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/scheduler_queue_driver.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace internal {
// Makes items from their ordering fields alone; the node is never touched.
class SchedulerQueueItemTestPeer {
 public:
  static SchedulerQueue::Item Open(int id, bool is_source, int layer = 0) {
    return SchedulerQueue::Item(Node(), nullptr, id, layer, is_source,
                                is_source ? Timestamp::Unstarted().Value() : 0,
                                true);
  }
  static SchedulerQueue::Item Invocation(int id) {
    return SchedulerQueue::Item(Node(), Context(), id, 0, false, 0, false);
  }
  static SchedulerQueue::Item Source(int id, int layer, int64_t order) {
    return SchedulerQueue::Item(Node(), Context(), id, layer, true, order,
                                false);
  }

 private:
  static CalculatorNode* Node() {
    static char node;
    return reinterpret_cast<CalculatorNode*>(&node);
  }
  static CalculatorContext* Context() {
    static char context;
    return reinterpret_cast<CalculatorContext*>(&context);
  }
};

namespace {
using Peer = SchedulerQueueItemTestPeer;
using Item = SchedulerQueue::Item;

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with the
// scheduler's fast paths off (the item heap's direct path, the kept path of
// a worker's next invocation, the raw clock of the node timer, the look for a
// change before an application thread sleeps, the wake-up of sleepers only),
// so every suite here also tests the general paths.
const bool kGeneralPathsOnly = [] {
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  SchedulerQueue::SetDirectPathForTesting(false);
  SchedulerQueue::SetKeptPathForTesting(false);
  SchedulerTimer::SetRawClockForTesting(false);
  Scheduler::SetSpinBeforeWaitForTesting(false);
  Scheduler::SetWakeOnlySleepersForTesting(false);
  return true;
}();

// The order of items as the queue documents it, written out field by field:
// whether `a` runs after `b`.
bool RunsAfter(const Item& a, const Item& b) {
  if (a.IsOpenNode() || b.IsOpenNode()) {
    if (a.IsOpenNode() && b.IsOpenNode()) return a.Id() > b.Id();
    return b.IsOpenNode();
  }
  if (a.IsSource() != b.IsSource()) return a.IsSource();
  if (!a.IsSource()) return a.Id() < b.Id();
  if (a.Layer() != b.Layer()) return a.Layer() > b.Layer();
  if (a.SourceProcessOrder() != b.SourceProcessOrder()) {
    return a.SourceProcessOrder() > b.SourceProcessOrder();
  }
  return a.Id() > b.Id();
}

// A random item of any kind, from a small range of ids, layers and orders
// (so that ties are common) with the extremes mixed in.
Item RandomItem(std::mt19937* random) {
  const int kValues[] = {std::numeric_limits<int>::min(), -1, 0, 1, 2, 3,
                         std::numeric_limits<int>::max()};
  const auto pick = [random, &kValues] {
    return kValues[std::uniform_int_distribution<int>(0, 6)(*random)];
  };
  const int id = std::uniform_int_distribution<int>(0, 4)(*random) == 0
                     ? pick()
                     : std::uniform_int_distribution<int>(0, 5)(*random);
  switch (std::uniform_int_distribution<int>(0, 3)(*random)) {
    case 0:
      return Peer::Open(id, std::uniform_int_distribution<int>(0, 1)(*random),
                        pick());
    case 1:
      return Peer::Invocation(id);
    default:
      return Peer::Source(
          id, pick(),
          std::uniform_int_distribution<int64_t>(-2, 2)(*random) *
              (std::uniform_int_distribution<int>(0, 3)(*random) == 0
                   ? std::numeric_limits<int64_t>::max() / 2
                   : 1));
  }
}

TEST(SchedulerQueueItemTest, OrderMatchesTheFieldByFieldOrderOnRandomPairs) {
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    const Item a = RandomItem(&random);
    const Item b = RandomItem(&random);
    ASSERT_EQ(a < b, RunsAfter(a, b))
        << "ids " << a.Id() << " " << b.Id() << ", layers " << a.Layer() << " "
        << b.Layer() << ", orders " << a.SourceProcessOrder() << " "
        << b.SourceProcessOrder() << ", open " << a.IsOpenNode() << " "
        << b.IsOpenNode() << ", source " << a.IsSource() << " " << b.IsSource();
  }
}

// The direct path and the general path of the item heap on one random
// sequence of pushes and pops: each pop of either gives an item of the
// priority of the best item left (ties may come out in another order).
TEST(SchedulerQueueItemHeapTest, DirectAndGeneralPathsPopTheSameOrder) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    SchedulerQueue::ItemHeap direct(/*direct_path=*/true);
    SchedulerQueue::ItemHeap general(/*direct_path=*/false);
    // The direct path again, popped by the form that gives only the fields
    // a run needs.
    SchedulerQueue::ItemHeap direct_fields(/*direct_path=*/true);
    std::vector<Item> left;
    for (int step = 0; step < 300; ++step) {
      // Pushes and pops in runs, so that the heap both grows and drains.
      const bool push =
          left.empty() || std::uniform_int_distribution<int>(0, 9)(random) <
                              (step % 60 < 30 ? 7 : 3);
      if (push) {
        const Item item = RandomItem(&random);
        direct.Push(Item(item));
        general.Push(Item(item));
        direct_fields.Push(Item(item));
        left.push_back(item);
      } else {
        const Item from_direct = direct.Pop();
        const Item from_general = general.Pop();
        CalculatorNode* node = nullptr;
        CalculatorContext* cc = nullptr;
        bool is_open_node = !from_direct.IsOpenNode();
        direct_fields.Pop(&node, &cc, &is_open_node);
        ASSERT_EQ(node, from_direct.Node()) << "seed " << seed;
        ASSERT_EQ(cc, from_direct.Context()) << "seed " << seed;
        ASSERT_EQ(is_open_node, from_direct.IsOpenNode()) << "seed " << seed;
        ASSERT_FALSE(from_direct < from_general) << "seed " << seed;
        ASSERT_FALSE(from_general < from_direct) << "seed " << seed;
        for (const Item& other : left) {
          ASSERT_FALSE(from_direct < other) << "seed " << seed;
        }
        // Drops one item of the popped priority from the items left.
        const auto it = std::find_if(
            left.begin(), left.end(), [&from_direct](const Item& other) {
              return !(other < from_direct) && !(from_direct < other);
            });
        ASSERT_NE(it, left.end());
        left.erase(it);
      }
      ASSERT_EQ(direct.size(), left.size());
      ASSERT_EQ(general.size(), left.size());
      ASSERT_EQ(direct_fields.size(), left.size());
      ASSERT_EQ(direct.empty(), left.empty());
    }
    direct.clear();
    EXPECT_TRUE(direct.empty());
    EXPECT_EQ(direct.size(), 0u);
  }
}

struct OrderCase {
  std::string name;
  // Items in the order they are queued.
  std::vector<Item> queued;
  // Node ids in the order the queue hands the items out.
  std::vector<int> expected_ids;
};

class SchedulerQueueItemOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(SchedulerQueueItemOrderTest, TopIsTheBestItem) {
  std::priority_queue<Item> queue;
  for (const Item& item : GetParam().queued) queue.push(item);
  std::vector<int> ids;
  while (!queue.empty()) {
    ids.push_back(queue.top().Id());
    queue.pop();
  }
  EXPECT_THAT(ids, testing::ElementsAreArray(GetParam().expected_ids));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SchedulerQueueItemOrderTest,
    testing::Values(OrderCase{"LaterNonSourceNodeFirst",
                              {Peer::Invocation(2), Peer::Invocation(5)},
                              {5, 2}},
                    OrderCase{"OpenItemBeforeAnyInvocation",
                              {Peer::Invocation(9), Peer::Source(3, 0, 0),
                               Peer::Open(7, false)},
                              {7, 9, 3}},
                    OrderCase{"OpenItemsSmallerIdFirst",
                              {Peer::Open(4, false), Peer::Open(1, true),
                               Peer::Open(3, false)},
                              {1, 3, 4}},
                    OrderCase{"NonSourcesBeforeSources",
                              {Peer::Source(8, 0, 0), Peer::Invocation(1)},
                              {1, 8}},
                    OrderCase{"SourcesLowerLayerFirst",
                              {Peer::Source(1, 1, 0), Peer::Source(2, 0, 100)},
                              {2, 1}},
                    OrderCase{"SourcesSmallerProcessOrderFirst",
                              {Peer::Source(1, 0, 20), Peer::Source(2, 0, 10)},
                              {2, 1}},
                    OrderCase{"SourcesTieSmallerIdFirst",
                              {Peer::Source(6, 0, 10), Peer::Source(2, 0, 10),
                               Peer::Source(4, 0, 10)},
                              {2, 4, 6}},
                    OrderCase{"Mixed",
                              {Peer::Source(10, 1, 0), Peer::Invocation(3),
                               Peer::Source(11, 0, 5), Peer::Open(12, false),
                               Peer::Invocation(6), Peer::Source(13, 0, 1)},
                              {12, 6, 3, 13, 11, 10}}),
    [](const testing::TestParamInfo<OrderCase>& info) {
      return info.param.name;
    });
// Counts the tasks it is given and never runs them.
class RecordingExecutor : public Executor {
 public:
  void AddTask(TaskQueue* /*queue*/) override { ++num_tasks; }
  void Schedule(std::function<void()> /*task*/) override { ++num_tasks; }
  int num_tasks = 0;
};

// A queue on a recording executor whose idle reports are kept. The nodes are
// never run, so they need no set-up: queueing reads only their id, kind and
// layer.
class SchedulerQueueTest : public testing::Test {
 protected:
  SchedulerQueueTest() : queue_(&shared_) {
    queue_.SetExecutor(&executor_);
    queue_.SetIdleCallback(
        [this](bool idle) { idle_reports_.push_back(idle); });
    queue_.Reset();
  }

  SchedulerShared shared_;
  RecordingExecutor executor_;
  SchedulerQueue queue_;
  CalculatorNode nodes_[3];
  std::vector<bool> idle_reports_;
};

TEST_F(SchedulerQueueTest, HeldTasksAreSentWhenTheQueueRuns) {
  for (CalculatorNode& node : nodes_) queue_.AddNodeForOpen(&node);
  EXPECT_EQ(executor_.num_tasks, 0);
  queue_.SubmitWaitingTasksToExecutor();
  EXPECT_EQ(executor_.num_tasks, 0);
  queue_.SetRunning(true);
  queue_.SubmitWaitingTasksToExecutor();
  EXPECT_EQ(executor_.num_tasks, 3);
  // Every item already has its task.
  queue_.SubmitWaitingTasksToExecutor();
  EXPECT_EQ(executor_.num_tasks, 3);
}

TEST_F(SchedulerQueueTest, RunningQueueSendsOneTaskPerItemAtOnce) {
  queue_.SetRunning(true);
  queue_.AddNodeForOpen(&nodes_[0]);
  EXPECT_EQ(executor_.num_tasks, 1);
  queue_.AddNodeForOpen(&nodes_[1]);
  EXPECT_EQ(executor_.num_tasks, 2);
  queue_.SetRunning(false);
  queue_.AddNodeForOpen(&nodes_[2]);
  EXPECT_EQ(executor_.num_tasks, 2);
}

TEST_F(SchedulerQueueTest, BusyAndIdleAreReportedOncePerTransition) {
  for (CalculatorNode& node : nodes_) queue_.AddNodeForOpen(&node);
  EXPECT_THAT(idle_reports_, testing::ElementsAre(false));
  queue_.CleanupAfterRun();
  EXPECT_THAT(idle_reports_, testing::ElementsAre(false, true));
  // An idle queue reports nothing when cleaned up.
  queue_.CleanupAfterRun();
  EXPECT_THAT(idle_reports_, testing::ElementsAre(false, true));
  queue_.AddNodeForOpen(&nodes_[0]);
  EXPECT_THAT(idle_reports_, testing::ElementsAre(false, true, false));
}

TEST_F(SchedulerQueueTest, NothingIsQueuedAfterTheErrorFlagIsSet) {
  queue_.SetRunning(true);
  shared_.has_error = true;
  queue_.AddNodeForOpen(&nodes_[0]);
  // The error check comes first: the node is not even asked for a slot.
  queue_.AddNode(&nodes_[1], reinterpret_cast<CalculatorContext*>(&nodes_[2]));
  EXPECT_EQ(executor_.num_tasks, 0);
  EXPECT_THAT(idle_reports_, testing::IsEmpty());
  queue_.CleanupAfterRun();
  EXPECT_THAT(idle_reports_, testing::IsEmpty());
}

TEST(SchedulerQueueDeathTest, RunningCountAboveOneIsFatal) {
  SchedulerShared shared;
  SchedulerQueue queue(&shared);
  queue.SetRunning(true);
  EXPECT_DEATH(queue.SetRunning(true), "running_count_ <= 1");
}

TEST(SchedulerQueueDeathTest, RunNextTaskOnAnEmptyQueueIsFatal) {
  SchedulerShared shared;
  SchedulerQueue queue(&shared);
  EXPECT_DEATH(queue.RunNextTask(),
               "Check failed: !queue_.empty\\(\\) Called RunNextTask when the "
               "queue is empty. This should not happen.");
}

TEST(SchedulerQueueDeathTest, InvocationItemWithoutNodeOrContextIsFatal) {
  CalculatorNode node;
  // Never read: the check on the node comes first.
  char context;
  EXPECT_DEATH(Item(nullptr, reinterpret_cast<CalculatorContext*>(&context)),
               "Check failed: node ");
  EXPECT_DEATH(Item(&node, nullptr), "Check failed: cc ");
}

TEST(SchedulerQueueDeathTest, CleanupWithUnfinishedTasksIsFatal) {
  SchedulerShared shared;
  RecordingExecutor executor;
  SchedulerQueue queue(&shared);
  queue.SetExecutor(&executor);
  queue.SetRunning(true);
  CalculatorNode node;
  queue.AddNodeForOpen(&node);
  EXPECT_DEATH(queue.CleanupAfterRun(), "num_pending_tasks_ == 0");
}
// Names of the nodes that ran Process, in order.
class ProcessLog {
 public:
  void Add(const std::string& name) {
    quorvanta::MutexLock lock(&mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> TakeAll() {
    quorvanta::MutexLock lock(&mutex_);
    return std::move(names_);
  }

 private:
  quorvanta::Mutex mutex_;
  std::vector<std::string> names_ ABSL_GUARDED_BY(mutex_);
};
ProcessLog& Log() {
  static ProcessLog* log = new ProcessLog;
  return *log;
}

// Passes its first input to its outputs and logs each invocation.
class QueueTestPassCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    for (CollectionItemId id = cc->Outputs().BeginId();
         id < cc->Outputs().EndId(); ++id) {
      cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Index(0));
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Log().Add(cc->NodeName());
    for (CollectionItemId id = cc->Outputs().BeginId();
         id < cc->Outputs().EndId(); ++id) {
      cc->Outputs().Get(id).AddPacket(cc->Inputs().Index(0).Value());
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(QueueTestPassCalculator);

// Emits timestamps 0, 1 and 2, then stops; logs each invocation.
class QueueTestSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Log().Add(cc->NodeName());
    if (next_ == 3) return tool::StatusStop();
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(next_).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }

 private:
  int next_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(QueueTestSourceCalculator);

// The queue that QueueTestPausingCalculator stops; set by the test.
SchedulerQueue* queue_to_pause = nullptr;

// Passes its input on like QueueTestPassCalculator, after stopping the queue
// `queue_to_pause` from within its Process.
class QueueTestPausingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Log().Add(cc->NodeName());
    queue_to_pause->SetRunning(false);
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(QueueTestPausingCalculator);

// Keeps the tasks it is given until the test runs them, one at a time, on
// the test's thread.
class ManualExecutor : public Executor {
 public:
  void AddTask(TaskQueue* queue) override { queues_.push_back(queue); }
  void Schedule(std::function<void()> /*task*/) override {
    LOG(FATAL) << "not used";
  }
  int num_waiting() const { return static_cast<int>(queues_.size()); }
  void RunOne() {
    TaskQueue* queue = queues_.front();
    queues_.erase(queues_.begin());
    queue->RunNextTask();
  }
  void RunAll() {
    while (!queues_.empty()) RunOne();
  }

 private:
  std::vector<TaskQueue*> queues_;
};

class SchedulerQueueDriverTest : public testing::Test {
 protected:
  SchedulerQueueDriverTest() : driver_(&executor_) { Log().TakeAll(); }

  // Closes the inputs, runs what that makes ready and ends the run; expects
  // no errors.
  void Finish() {
    driver_.CloseInputs();
    executor_.RunAll();
    EXPECT_THAT(driver_.FinishRun(), testing::IsEmpty());
  }

  ManualExecutor executor_;
  testing_internal::SchedulerQueueDriver driver_;
};

TEST_F(SchedulerQueueDriverTest, WorkerTakesTheDownstreamInvocationsItself) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "QueueTestPassCalculator"
      name: "a"
      input_stream: "in"
      output_stream: "ab"
    }
    node {
      calculator: "QueueTestPassCalculator"
      name: "b"
      input_stream: "ab"
      output_stream: "bc"
    }
    node {
      calculator: "QueueTestPassCalculator"
      name: "c"
      input_stream: "bc"
      output_stream: "out"
    }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  EXPECT_EQ(driver_.busy_reports(), 1);
  EXPECT_EQ(driver_.idle_reports(), 1);
  driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  ASSERT_EQ(executor_.num_waiting(), 1);
  // The one task runs "a", and then, on the same thread and through the
  // queue, the invocations that "a" and "b" made ready.
  executor_.RunOne();
  EXPECT_EQ(executor_.num_waiting(), 0);
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("a", "b", "c"));
  // Busy and idle once each for the packet.
  EXPECT_EQ(driver_.busy_reports(), 2);
  EXPECT_EQ(driver_.idle_reports(), 2);
  Finish();
}

TEST_F(SchedulerQueueDriverTest, LaterNodeOfAFanOutRunsFirst) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "QueueTestPassCalculator"
      name: "a"
      input_stream: "in"
      output_stream: "x"
      output_stream: "y"
    }
    node { calculator: "QueueTestPassCalculator" name: "b" input_stream: "x" }
    node { calculator: "QueueTestPassCalculator" name: "c" input_stream: "y" }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  executor_.RunAll();
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("a", "c", "b"));
  Finish();
}

TEST_F(SchedulerQueueDriverTest, HeldItemsRunByPriorityOnceReleased) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node { calculator: "QueueTestPassCalculator" name: "n0" input_stream: "in" }
    node { calculator: "QueueTestPassCalculator" name: "n1" input_stream: "in" }
    node { calculator: "QueueTestPassCalculator" name: "n2" input_stream: "in" }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  driver_.queue().SetRunning(false);
  driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  EXPECT_EQ(executor_.num_waiting(), 0);
  driver_.Release();
  EXPECT_EQ(executor_.num_waiting(), 3);
  executor_.RunAll();
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("n2", "n1", "n0"));
  Finish();
}

TEST_F(SchedulerQueueDriverTest, SourceAtItsLimitIsOfferedAgainWhenItsRunEnds) {
  ASSERT_OK(driver_.Initialize(R"pb(
    node {
      calculator: "QueueTestSourceCalculator"
      name: "s"
      output_stream: "out"
    }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  // Opening the source queues its first invocation, held here.
  driver_.queue().SetRunning(false);
  executor_.RunOne();
  ASSERT_EQ(executor_.num_waiting(), 0);
  CalculatorNode* source = driver_.node(0);
  // At its in-flight limit the source is not queued again.
  driver_.queue().AddNode(source, source->GetDefaultCalculatorContext());
  driver_.Release();
  EXPECT_EQ(executor_.num_waiting(), 1);
  // Each ended invocation offers it again, until it stops.
  executor_.RunAll();
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("s", "s", "s", "s"));
  EXPECT_TRUE(source->Closed());
  Finish();
}

TEST_F(SchedulerQueueDriverTest, StoppingClosesSourcesInsteadOfRunningThem) {
  ASSERT_OK(driver_.Initialize(R"pb(
    node {
      calculator: "QueueTestSourceCalculator"
      name: "s"
      output_stream: "out"
    }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  driver_.queue().SetRunning(false);
  executor_.RunOne();
  driver_.shared().stopping = true;
  driver_.Release();
  executor_.RunAll();
  EXPECT_THAT(Log().TakeAll(), testing::IsEmpty());
  EXPECT_TRUE(driver_.node(0)->Closed());
  Finish();
}

TEST_F(SchedulerQueueDriverTest, NoInvocationIsQueuedAfterAnError) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "QueueTestPassCalculator"
      name: "a"
      input_stream: "in"
      output_stream: "ab"
    }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  // After the error flag is set nothing more is queued.
  driver_.shared().has_error = true;
  driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  EXPECT_EQ(executor_.num_waiting(), 0);
  EXPECT_THAT(Log().TakeAll(), testing::IsEmpty());
  Finish();
}
TEST_F(SchedulerQueueDriverTest, InvocationMadeReadyWhileStoppedWaitsForATask) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "QueueTestPausingCalculator"
      name: "a"
      input_stream: "in"
      output_stream: "ab"
    }
    node { calculator: "QueueTestPassCalculator" name: "b" input_stream: "ab" }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  queue_to_pause = &driver_.queue();
  driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  ASSERT_EQ(executor_.num_waiting(), 1);
  // "a" stops the queue; the invocation of "b" it makes ready is held.
  executor_.RunOne();
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("a"));
  EXPECT_EQ(executor_.num_waiting(), 0);
  EXPECT_FALSE(driver_.queue().IsIdleNow());
  driver_.Release();
  ASSERT_EQ(executor_.num_waiting(), 1);
  executor_.RunAll();
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("b"));
  queue_to_pause = nullptr;
  Finish();
}

TEST_F(SchedulerQueueDriverTest, EveryQueuedInvocationIsLoggedAtVerboseLevel) {
  ASSERT_OK(driver_.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "QueueTestPassCalculator"
      name: "a"
      input_stream: "in"
      output_stream: "ab"
    }
    node {
      calculator: "QueueTestPassCalculator"
      name: "b"
      input_stream: "ab"
      output_stream: "bc"
    }
    node { calculator: "QueueTestPassCalculator" name: "c" input_stream: "bc" }
  )pb"));
  ASSERT_OK(driver_.StartRun());
  executor_.RunAll();
  const int saved_verbosity = FLAGS_v;
  FLAGS_v = 4;
  {
    test_util::CapturedLog log;
    driver_.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
    executor_.RunAll();
    // "a" from the test's thread, "b" and "c" from the worker's run.
    EXPECT_EQ(log.Count(google::INFO, "was added to the scheduler queue."), 3);
  }
  FLAGS_v = saved_verbosity;
  EXPECT_THAT(Log().TakeAll(), testing::ElementsAre("a", "b", "c"));
  Finish();
}

// The names of the nodes that ran, in order, for a random graph of pass-through
// nodes (each reads the graph input or an earlier node's output) fed random
// packets, with the queue's tasks run a random number at a time and the queue
// stopped and released at random, all drawn from `seed`.
std::vector<std::string> RunRandomGraph(uint32_t seed) {
  std::mt19937 random(seed);
  const auto draw = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::string config = "input_stream: \"in\"\n";
  const int num_nodes = draw(1, 6);
  for (int i = 0; i < num_nodes; ++i) {
    const int input = draw(-1, i - 1);
    absl::StrAppend(&config, "node { calculator: \"QueueTestPassCalculator\" ",
                    "name: \"n", i, "\" input_stream: \"",
                    input < 0 ? std::string("in") : absl::StrCat("s", input),
                    "\" output_stream: \"s", i, "\" }\n");
  }
  ManualExecutor executor;
  testing_internal::SchedulerQueueDriver driver(&executor);
  CHECK(driver.Initialize(config).ok());
  CHECK(driver.StartRun().ok());
  executor.RunAll();
  bool running = true;
  const int num_packets = draw(1, 8);
  for (int t = 0; t < num_packets; ++t) {
    driver.AddPacket("in", MakePacket<int>(t).At(Timestamp(t)));
    if (draw(0, 3) == 0) {
      running = !running;
      if (running) {
        driver.Release();
      } else {
        driver.queue().SetRunning(false);
      }
    }
    for (int n = draw(0, 3); n > 0 && executor.num_waiting() > 0; --n) {
      executor.RunOne();
    }
  }
  if (!running) driver.Release();
  driver.CloseInputs();
  executor.RunAll();
  CHECK(driver.FinishRun().empty());
  return Log().TakeAll();
}

// The kept path and the queue's heap alone run the nodes of random graphs in
// the same order.
TEST(SchedulerQueueKeptPathTest, KeptAndHeapPathsRunTheSameOrder) {
  Log().TakeAll();
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    const bool kept = SchedulerQueue::SetKeptPathForTesting(true);
    const std::vector<std::string> with_kept = RunRandomGraph(seed);
    SchedulerQueue::SetKeptPathForTesting(false);
    const std::vector<std::string> without_kept = RunRandomGraph(seed);
    SchedulerQueue::SetKeptPathForTesting(kept);
    ASSERT_FALSE(with_kept.empty());
    ASSERT_EQ(with_kept, without_kept) << "seed " << seed;
  }
}
}  // namespace
}  // namespace internal
}  // namespace quorvanta
