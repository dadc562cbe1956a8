#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/query/plan.h"

namespace vostrek::graph {

std::uint64_t joined_traversal_hops(const std::vector<PatternPart>& parts) {
  // Union-find over the parts: a part joins every earlier group that shares a
  // node binding with it, and a group's hops are the sum over its parts.
  std::vector<std::size_t> parent(parts.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::vector<std::uint64_t> hops(parts.size(), 0);
  const auto root = [&](std::size_t group) {
    while (parent[group] != group) {
      parent[group] = parent[parent[group]];
      group = parent[group];
    }
    return group;
  };
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    hops[index] = parts[index].relationships.size();
    for (const NodePlan& node : parts[index].nodes) {
      const auto [found, inserted] = group_of.try_emplace(node.binding, index);
      if (inserted) continue;
      const std::size_t earlier = root(found->second);
      if (earlier == index) continue;
      parent[earlier] = index;
      hops[index] += hops[earlier];
    }
  }
  std::uint64_t largest = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (parent[index] == index) largest = std::max(largest, hops[index]);
  }
  return largest;
}

}  // namespace vostrek::graph
