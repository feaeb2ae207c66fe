#ifndef QUORVANTA_FRAMEWORK_DEPS_TOPOLOGICAL_SORTER_H_
#define QUORVANTA_FRAMEWORK_DEPS_TOPOLOGICAL_SORTER_H_

#include <functional>
#include <queue>
#include <vector>

namespace quorvanta {

// Orders the nodes 0..num_nodes-1 of a directed graph so that every edge goes
// from an earlier to a later node. Among the nodes ready at any moment the
// smallest index comes first, so a graph already in dependency order keeps its
// order. When no order exists, reports one cycle.
//
// Used for a single traversal: add every edge, then call GetNext() until it
// returns false. Not thread-safe.
class TopologicalSorter {
 public:
  // REQUIRES: num_nodes >= 0.
  explicit TopologicalSorter(int num_nodes);
  TopologicalSorter(const TopologicalSorter&) = delete;
  TopologicalSorter& operator=(const TopologicalSorter&) = delete;

  // Adds the edge from -> to. Duplicate edges count once.
  // REQUIRES: both indices in [0, num_nodes) and GetNext() not yet called.
  void AddEdge(int from, int to);

  // Stores the next node of the order in `*node_index` and returns true.
  // Returns false when the traversal is complete (`*cyclic` false) or when the
  // remaining nodes contain a cycle (`*cyclic` true, `*output_cycle_nodes`
  // holds one cycle, from its first node along the edges to its last).
  bool GetNext(int* node_index, bool* cyclic,
               std::vector<int>* output_cycle_nodes);

 private:
  void StartTraversal();
  // Finds one cycle among the edges that have not been consumed yet.
  void FindCycle(std::vector<int>* cycle_nodes);

  const int num_nodes_;
  std::vector<std::vector<int>> adjacency_lists_;
  bool traversal_started_ = false;
  int num_nodes_left_ = 0;
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready_nodes_;
  std::vector<int> indegrees_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_DEPS_TOPOLOGICAL_SORTER_H_
