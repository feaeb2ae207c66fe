/*
 * Checks the sorter through its public interface. A table of graphs goes through Sort(), and
 * order, flag and cycle are compared exactly, which works because ties go to the smallest index.
 * Other tests call GetNext() past the end and match the text of failed CHECKs.
 */
#include "quorvanta/framework/deps/topological_sorter.h"

#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct SortResult {
  std::vector<int> order;
  bool cyclic = false;
  std::vector<int> cycle;
};

// The loop ends at the first false, so the final flag and cycle come from that last call; on a
// cycle, order holds the nodes returned before it.
SortResult Sort(int num_nodes, const std::vector<std::pair<int, int>>& edges) {
  TopologicalSorter sorter(num_nodes);
  for (const auto& [from, to] : edges) sorter.AddEdge(from, to);
  SortResult result;
  int node;
  while (sorter.GetNext(&node, &result.cyclic, &result.cycle)) {
    result.order.push_back(node);
  }
  return result;
}

TEST(TopologicalSorterTest, OrdersSmallestReadyIndexFirstOrReportsACycle) {
  struct Case {
    const char* name;
    int num_nodes;
    std::vector<std::pair<int, int>> edges;
    std::vector<int> order;
    std::vector<int> cycle;  // empty: no cycle
  };
  // In the freed-node case 2 and 3 start ready; returning 2 frees 0, which precedes 3. In the tail
  // case 4 and 0 are returned, node 1 still waits for 3, and the search from 1 yields 1, 2, 3.
  const Case kCases[] = {
      {"no nodes", 0, {}, {}, {}},
      {"no edges", 4, {}, {0, 1, 2, 3}, {}},
      {"freed node beats a larger ready one",
       4,
       {{2, 0}, {3, 1}},
       {2, 0, 3, 1},
       {}},
      {"duplicate edges count once",
       3,
       {{0, 2}, {0, 2}, {1, 2}},
       {0, 1, 2},
       {}},
      {"chain in reverse", 3, {{2, 1}, {1, 0}}, {2, 1, 0}, {}},
      {"cycle after a returned node", 3, {{0, 1}, {1, 2}, {2, 1}}, {0}, {1, 2}},
      {"self loop", 2, {{1, 1}}, {0}, {1}},
      {"cycle reached through a tail",
       5,
       {{4, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 1}},
       {4, 0},
       {1, 2, 3}},
      {"two cycles: the lower start wins",
       4,
       {{2, 3}, {3, 2}, {0, 1}, {1, 0}},
       {},
       {0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SortResult result = Sort(c.num_nodes, c.edges);
    EXPECT_THAT(result.order, ElementsAreArray(c.order));
    EXPECT_EQ(result.cyclic, !c.cycle.empty());
    EXPECT_THAT(result.cycle, ElementsAreArray(c.cycle));
  }
}

TEST(TopologicalSorterTest, CompleteTraversalKeepsReturningFalse) {
  TopologicalSorter sorter(1);
  int node = -1;
  // Starts as true, with a non-empty cycle below, to show that GetNext() resets the flag but
  // leaves the cycle alone.
  bool cyclic = true;
  std::vector<int> cycle = {7};
  ASSERT_TRUE(sorter.GetNext(&node, &cyclic, &cycle));
  EXPECT_EQ(node, 0);
  EXPECT_FALSE(sorter.GetNext(&node, &cyclic, &cycle));
  EXPECT_FALSE(cyclic);
  EXPECT_FALSE(sorter.GetNext(&node, &cyclic, &cycle));
  EXPECT_THAT(cycle, ElementsAreArray({7}));  // untouched without a cycle
  EXPECT_THAT(Sort(2, {{0, 1}}).cycle, IsEmpty());
}

TEST(TopologicalSorterDeathTest, BadArgumentsAreFatal) {
  EXPECT_DEATH(TopologicalSorter(-1), "Check failed: num_nodes_ >= 0");
  EXPECT_DEATH(
      {
        TopologicalSorter sorter(2);
        sorter.AddEdge(0, 2);
      },
      "Check failed: !traversal_started_ && from < num_nodes_");
  // CHECK prints its whole condition, so the pattern can match the tail although from >= 0 is what
  // fails.
  EXPECT_DEATH(
      {
        TopologicalSorter sorter(2);
        sorter.AddEdge(-1, 0);
      },
      "to >= 0");
  // Both indices are valid, so only the started traversal can fail the check.
  EXPECT_DEATH(
      {
        TopologicalSorter sorter(2);
        int node;
        bool cyclic;
        std::vector<int> cycle;
        sorter.GetNext(&node, &cyclic, &cycle);
        sorter.AddEdge(0, 1);
      },
      "Check failed: !traversal_started_");
}

}  // namespace
}  // namespace quorvanta
