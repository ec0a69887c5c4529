// The dependency graph cut into the groups of assets that one controller
// runs together, and the upstream and downstream maps of a list of edges.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/compile/graph.hpp"

namespace vesk::runtime::serve {

using Component = std::vector<std::string>;

// The connected components of the graph's Asset nodes. Nodes of other kinds
// link their neighbours but belong to no component; edges with an end that is
// no node link nothing; of a name that occurs twice, the later node counts.
// Each component sorted by name, the list sorted by first names.
std::vector<Component> connected_components(const compile::DependencyGraph& graph);

struct EdgeMaps {
  std::map<std::string, std::vector<std::string>> downstream;  // from -> its `to`s, in edge order
  std::map<std::string, std::vector<std::string>> upstream;    // to -> its `from`s, in edge order
};

EdgeMaps build_edge_maps(const std::vector<compile::GraphEdge>& edges);

}  // namespace vesk::runtime::serve
