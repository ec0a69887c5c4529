// Selectors: which compiled assets a call works on, picked out of the
// dependency graph.
//
//   selector := [marker "+"] pattern ["+" marker]     marker := "" | digits
//   pattern  := part ("," part)*                      part := "label:" key ["=" value] | name
//
// A marker before the pattern walks upstream, one after it downstream; an
// empty marker has no depth limit, digits limit the number of levels. "+" is
// an operator only next to a marker at either end, so `a+b` is a name. The
// parts of a pattern intersect; the selectors of a call unite, and excludes
// (same syntax) are taken away. Anything that is invalid or matches nothing
// fails the whole selection.
//
// The graph is walked over numbered names (GraphIndex) so that a large graph
// costs one pass to index; everything else is plain computation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/graph.hpp"
#include "support/result.hpp"

namespace vesk::runtime::select {

struct SelectError {
  enum class Kind { NotFound, InvalidSelector };
  Kind kind;
  // NotFound: the name that matched no node, or "label:{}" for a label part.
  // InvalidSelector: what is wrong with the selector.
  std::string detail;

  static SelectError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static SelectError invalid(std::string detail) { return {Kind::InvalidSelector, std::move(detail)}; }

  // "asset '{}' not found in graph" / "invalid selector: {}"
  std::string display() const;
  friend bool operator==(const SelectError&, const SelectError&) = default;
};

template <class T>
using SelectResult = Result<T, SelectError>;

// How many levels a traversal may go: no limit, or a number (0: none).
struct Depth {
  std::optional<std::uint64_t> limit;

  static Depth unbounded() { return Depth{}; }
  static Depth levels(std::uint64_t n) { return Depth{n}; }
  // Whether the neighbours of a name reached at `level` are taken.
  bool goes_past(std::uint64_t level) const { return !limit || level < *limit; }
  friend bool operator==(const Depth&, const Depth&) = default;
};

// "" is unbounded; ASCII digits are a limit (one too large for 64 bits is
// 0); anything else is not a marker (nullopt).
std::optional<Depth> parse_depth_marker(std::string_view text);

struct ParsedSelector {
  std::optional<Depth> upstream;    // absent: no walk upstream
  std::string_view pattern;         // a slice of the selector text
  std::optional<Depth> downstream;  // absent: no walk downstream
  friend bool operator==(const ParsedSelector&, const ParsedSelector&) = default;
};

// Splits off the depth markers; an empty pattern is InvalidSelector.
SelectResult<ParsedSelector> parse_selector(std::string_view text);

// The dbt model a selector argument of a dbt command names: the pattern
// without its depth markers, as written (commas kept); none when the text is
// no valid selector or the pattern has a ":" (method selectors, labels).
std::optional<std::string> extract_model_name(std::string_view text);

enum class Direction { Upstream, Downstream };

using NameId = std::uint32_t;

// For each name, its neighbours in one direction, in edge order.
class Adjacency {
 public:
  Adjacency() = default;
  Adjacency(std::vector<std::uint32_t> offsets, std::vector<NameId> targets)
      : offsets_(std::move(offsets)), targets_(std::move(targets)) {}
  std::span<const NameId> neighbours(NameId id) const {
    return std::span<const NameId>(targets_).subspan(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }

 private:
  std::vector<std::uint32_t> offsets_;  // names + 1 entries
  std::vector<NameId> targets_;
};

// Numbers for names: an open-addressing table of (hash tag, id) pairs over
// the names it is given, which must outlive it. Cheaper than a node-based
// map when a graph of 100,000 assets is indexed for every selection.
class NameTable {
 public:
  explicit NameTable(std::size_t expected = 0);
  // The id of `name`, numbering it `next` when new; true when new.
  std::pair<NameId, bool> intern(std::string_view name, NameId next, std::span<const std::string_view> names);
  // Brings the slot where `name` starts its search into the cache.
  void prefetch(std::string_view name) const;
  std::optional<NameId> find(std::string_view name, std::span<const std::string_view> names) const;

 private:
  struct Slot {
    std::uint32_t tag = 0;
    NameId id_plus_one = 0;  // 0: empty
  };
  void grow(std::span<const std::string_view> names);
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The names of a graph, numbered once: the distinct node names in node
// order, then the names that only edges mention (a hand-edited graph can
// have them; walks pass through them like any name). Refers into the graph,
// which must outlive it.
class GraphIndex {
 public:
  explicit GraphIndex(const compile::DependencyGraph& graph);
  GraphIndex(const GraphIndex&) = delete;
  GraphIndex& operator=(const GraphIndex&) = delete;
  GraphIndex(GraphIndex&&) = default;
  GraphIndex& operator=(GraphIndex&&) = default;

  const compile::DependencyGraph& graph() const { return *graph_; }
  std::size_t size() const { return names_.size(); }
  bool is_node(NameId id) const { return id < node_names_; }
  std::string_view name(NameId id) const { return names_[id]; }
  std::optional<NameId> find(std::string_view name) const;
  // The id of each of graph().nodes, in node order.
  std::span<const NameId> node_ids() const { return node_ids_; }
  // The ends of each of graph().edges, in edge order.
  NameId edge_from(std::size_t e) const { return edge_ends_[e].first; }
  NameId edge_to(std::size_t e) const { return edge_ends_[e].second; }

  // build_adjacency(*this, direction), built on first use and kept (not safe
  // for concurrent first use).
  const Adjacency& adjacency(Direction direction) const;

 private:
  const compile::DependencyGraph* graph_;
  std::vector<char> arena_;  // the node names side by side: look-ups compare against warm memory
  std::vector<std::string_view> names_;
  std::size_t node_names_ = 0;
  NameTable ids_;
  std::vector<NameId> node_ids_;
  std::vector<std::pair<NameId, NameId>> edge_ends_;
  mutable std::optional<Adjacency> upstream_, downstream_;
};

// Upstream: for each name, the `from` of the edges whose `to` it is.
// Downstream: for each name, the `to` of the edges whose `from` it is.
Adjacency build_adjacency(const GraphIndex& index, Direction direction);

// A set of names of one index, remembering the order of insertion.
class NameSet {
 public:
  explicit NameSet(std::size_t names) : member_(names, 0) {}
  bool insert(NameId id) {  // true when new
    if (member_[id]) return false;
    member_[id] = 1;
    members_.push_back(id);
    return true;
  }
  bool contains(NameId id) const { return member_[id] != 0; }
  // Every id inserted, in insertion order.
  std::span<const NameId> members() const { return members_; }
  std::size_t size() const { return members_.size(); }

 private:
  std::vector<std::uint8_t> member_;
  std::vector<NameId> members_;
};

// Breadth first from `start` within `depth`: adds every name reached to
// `result`. `visited` holds the names already walked from in this direction
// (shared by the start names of one selector); a name in it is not walked
// again, so a cyclic graph ends too. `start` itself is always walked.
void traverse(const Adjacency& adjacency, NameId start, Depth depth, NameSet& visited, NameSet& result);

// One part of a pattern: the nodes it matches, in node order.
SelectResult<std::vector<NameId>> resolve_pattern(const GraphIndex& index, std::string_view part);

// The names one selector picks (start names, then what the walks reach).
SelectResult<NameSet> resolve_selector(const GraphIndex& index, std::string_view selector);
// The same as names, in ascending byte order.
SelectResult<std::vector<std::string>> resolve_selector(const compile::DependencyGraph& graph,
                                                        std::string_view selector);

// The union of the selectors (every node when there is none), less the
// excludes; ascending byte order, no repeats. The first failure ends it.
SelectResult<std::vector<std::string>> select_assets(const compile::DependencyGraph& graph,
                                                     std::span<const std::string> selectors,
                                                     std::span<const std::string> excludes);

}  // namespace vesk::runtime::select
