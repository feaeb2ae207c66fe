/*
 * Hands out nodes by Kahn's algorithm: nodes whose indegree is zero wait in a min-heap, and
 * returning one lowers the indegree of its targets. The first GetNext() prepares the lists and
 * counts, after which AddEdge() is fatal. When the heap is empty while nodes are left, each of
 * those still has an incoming edge from an unreturned node, so there is a cycle for FindCycle() to
 * report.
 */
#include "quorvanta/framework/deps/topological_sorter.h"

#include <algorithm>
#include <utility>

#include "glog/logging.h"

namespace quorvanta {

TopologicalSorter::TopologicalSorter(int num_nodes) : num_nodes_(num_nodes) {
  CHECK(num_nodes_ >= 0);
  adjacency_lists_.resize(num_nodes_);
}

void TopologicalSorter::AddEdge(int from, int to) {
  CHECK(!traversal_started_ && from < num_nodes_ && to < num_nodes_ &&
        from >= 0 && to >= 0);
  adjacency_lists_[from].push_back(to);
}

void TopologicalSorter::StartTraversal() {
  indegrees_.assign(num_nodes_, 0);
  for (std::vector<int>& targets : adjacency_lists_) {
    std::sort(targets.begin(), targets.end());
    // unique() drops only adjacent repeats, hence the sort. Targets {2, 2} become {2}, so node 2
    // gains one here and loses one in GetNext().
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (int target : targets) ++indegrees_[target];
  }
  for (int node = 0; node < num_nodes_; ++node) {
    if (indegrees_[node] == 0) ready_nodes_.push(node);
  }
  num_nodes_left_ = num_nodes_;
  traversal_started_ = true;
}

bool TopologicalSorter::GetNext(int* node_index, bool* cyclic,
                                std::vector<int>* output_cycle_nodes) {
  if (!traversal_started_) StartTraversal();
  *cyclic = false;
  if (num_nodes_left_ == 0) return false;
  if (ready_nodes_.empty()) {
    *cyclic = true;
    // No state changes on this path, so a further call reports the same cycle.
    FindCycle(output_cycle_nodes);
    return false;
  }
  --num_nodes_left_;
  *node_index = ready_nodes_.top();
  ready_nodes_.pop();
  // The consumed edges are dropped so that a later cycle search sees only the
  // nodes that were never returned.
  std::vector<int> targets = std::move(adjacency_lists_[*node_index]);
  adjacency_lists_[*node_index].clear();
  for (int target : targets) {
    if (--indegrees_[target] == 0) ready_nodes_.push(target);
  }
  return true;
}

// Iterative depth-first search: a stack of (node, next edge position). Meeting
// a node that is still on the stack closes a cycle, which runs from that node
// up the stack to the top.
void TopologicalSorter::FindCycle(std::vector<int>* cycle_nodes) {
  cycle_nodes->clear();
  std::vector<bool> visited(num_nodes_, false);
  std::vector<bool> on_stack(num_nodes_, false);
  std::vector<std::pair<int, size_t>> stack;
  for (int start = 0; start < num_nodes_; ++start) {
    if (visited[start]) continue;
    stack.emplace_back(start, 0);
    on_stack[start] = true;
    while (!stack.empty()) {
      auto& [node, position] = stack.back();
      const std::vector<int>& targets = adjacency_lists_[node];
      if (position < targets.size()) {
        // The position must advance before emplace_back() below, which may reallocate the stack
        // and invalidate both references into it.
        const int target = targets[position++];
        if (visited[target]) continue;
        if (on_stack[target]) {
          // With 1, 2, 3 on the stack and target 1, this collects 3, 2, 1, which is then reversed.
          for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            cycle_nodes->push_back(it->first);
            if (it->first == target) break;
          }
          std::reverse(cycle_nodes->begin(), cycle_nodes->end());
          return;
        }
        stack.emplace_back(target, 0);
        on_stack[target] = true;
      } else {
        // node refers to the top entry, so the pop comes last.
        visited[node] = true;
        on_stack[node] = false;
        stack.pop_back();
      }
    }
  }
}

}  // namespace quorvanta
