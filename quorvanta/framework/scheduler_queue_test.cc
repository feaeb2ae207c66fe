#include "quorvanta/framework/scheduler_queue.h"

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/timestamp.h"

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
               "Called RunNextTask when the queue is empty. This should not "
               "happen.");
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
}  // namespace
}  // namespace internal
}  // namespace quorvanta
