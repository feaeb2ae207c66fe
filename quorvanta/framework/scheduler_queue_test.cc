#include "quorvanta/framework/scheduler_queue.h"

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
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
}  // namespace
}  // namespace internal
}  // namespace quorvanta
