/*
 * Turns selector text into a set of asset names from a dependency graph. parse_selector splits off
 * the depth markers; resolve_selector splits the pattern on commas, resolves each part to node ids
 * through a GraphIndex, intersects them, and walks out from each start name with traverse over an
 * Adjacency built on demand. GraphIndex numbers every name once, with NameTable as its hash table,
 * so walks and sets work on dense ids and byte vectors. select_assets unites several selectors
 * over one index, then clears the excludes, and only at the end maps ids back to sorted strings.
 */
#include "runtime/select.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/result.hpp"

namespace vesk::runtime::select {

std::string SelectError::display() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("asset '{}' not found in graph", detail);
    case Kind::InvalidSelector: return fmt::format("invalid selector: {}", detail);
  }
  // Reached only for a kind value outside the two enumerators; the bare detail is shown then.
  return detail;
}

std::optional<Depth> parse_depth_marker(std::string_view text) {
  if (text.empty()) return Depth::unbounded();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Later characters are still checked to be digits, so an overlong run followed by a letter is
    // still no marker.
    if (overflow) continue;
    // value * 10 + digit overflows exactly when value exceeds (max - digit) / 10 in integer
    // division, so the test runs before multiplying.
    if (value > (kMax - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  return Depth::levels(overflow ? 0 : value);  // a limit past 64 bits walks nowhere
}

// The first '+' may end an upstream marker, and the last '+' of what remains may start a
// downstream one; a '+' whose outer text is not all digits stays in the pattern. "2+orders+" gives
// upstream 2 levels, pattern "orders", downstream unbounded; "1+a+b" gives upstream 1 and pattern
// "a+b", since "b" is no marker.
SelectResult<ParsedSelector> parse_selector(std::string_view text) {
  ParsedSelector parsed;
  std::string_view rest = text;
  if (const auto first = text.find('+'); first != std::string_view::npos) {
    if (auto marker = parse_depth_marker(text.substr(0, first))) {
      parsed.upstream = marker;
      rest = text.substr(first + 1);
    }
  }
  if (const auto last = rest.rfind('+'); last != std::string_view::npos) {
    if (auto marker = parse_depth_marker(rest.substr(last + 1))) {
      // The downstream '+' is the first character left, as in "++" or "3++", so no pattern
      // remains.
      if (last == 0) return std::unexpected(SelectError::invalid("selector pattern must not be empty"));
      parsed.pattern = rest.substr(0, last);
      parsed.downstream = marker;
      return parsed;
    }
  }
  // Covers "+" alone, where the upstream marker takes everything.
  if (rest.empty()) return std::unexpected(SelectError::invalid("selector pattern must not be empty"));
  parsed.pattern = rest;
  return parsed;
}

std::optional<std::string> extract_model_name(std::string_view text) {
  auto parsed = parse_selector(text);
  // Commas are kept, so "a,b" gives "a,b"; a ':' in any part gives none.
  if (!parsed || parsed->pattern.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(parsed->pattern);
}

// ---------------------------------------------------------------------------
// The index.

namespace {

// Copies n bytes (at most 8) into a zeroed word; memcpy avoids an unaligned read, and unfilled
// bytes stay zero.
std::uint64_t load_bytes(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// A quick 64-bit hash of a short text, eight bytes at a time.
std::uint64_t hash_name(std::string_view s) {
  constexpr std::uint64_t kMul = 0xbf58476d1ce4e5b9ULL;
  // The length is mixed in first because the zero-padded tail would otherwise make a name and the
  // same name followed by NUL bytes hash alike.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    h = (h ^ load_bytes(s.data() + i, 8)) * kMul;
    h ^= h >> 31;
  }
  // The last 1 to 7 bytes form one padded word.
  if (i < s.size()) {
    h = (h ^ load_bytes(s.data() + i, s.size() - i)) * kMul;
    h ^= h >> 31;
  }
  // Final mixing spreads the hash over the low bits, which pick the slot, and the high 32 bits,
  // which form the tag.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Smallest power of two, at least 16, that is at least twice the count: 20 names give 64. The
// power of two lets index arithmetic use `& mask`.
std::size_t capacity_for(std::size_t names) {
  std::size_t capacity = 16;
  while (capacity < names * 2) capacity *= 2;
  return capacity;
}

}  // namespace

NameTable::NameTable(std::size_t expected) : slots_(capacity_for(expected)) {}

std::pair<NameId, bool> NameTable::intern(std::string_view name, NameId next, std::span<const std::string_view> names) {
  // Grows before hashing, since the mask depends on the size; keeping at most half the slots used
  // means the probe loop always meets an empty slot.
  if ((used_ + 1) * 2 > slots_.size()) grow(names);
  const std::uint64_t h = hash_name(name);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.id_plus_one == 0) {
      // Stores next + 1 so that zero means empty. The caller must append the name to `names` as id
      // `next` before the next intern, since later probes and grow read names[id].
      slot = Slot{tag, next + 1};
      ++used_;
      return {next, true};
    }
    // The 32-bit tag is compared first, skipping most string compares against other names in the
    // probe run.
    if (slot.tag == tag && names[slot.id_plus_one - 1] == name) return {slot.id_plus_one - 1, false};
  }
}

void NameTable::prefetch(std::string_view name) const {
  // Touches the same first slot that intern and find probe, so a later look-up of `name` starts in
  // cache.
  __builtin_prefetch(&slots_[hash_name(name) & (slots_.size() - 1)]);
}

std::optional<NameId> NameTable::find(std::string_view name, std::span<const std::string_view> names) const {
  const std::uint64_t h = hash_name(name);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // An empty slot ends the run; the table is never full, so the loop ends for an absent name.
    if (slot.id_plus_one == 0) return std::nullopt;
    if (slot.tag == tag && names[slot.id_plus_one - 1] == name) return slot.id_plus_one - 1;
  }
}

void NameTable::grow(std::span<const std::string_view> names) {
  // The doubled table is swapped in, leaving `old` with the entries to move.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& entry : old) {
    if (entry.id_plus_one == 0) continue;
    // Each entry is placed by rehashing its name, since the slot comes from low hash bits the tag
    // does not keep; ids are already distinct, so no compare is needed.
    std::size_t i = hash_name(names[entry.id_plus_one - 1]) & mask;
    while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = entry;
  }
}

GraphIndex::GraphIndex(const compile::DependencyGraph& graph) : graph_(&graph), ids_(graph.nodes.size()) {
  std::size_t bytes = 0;
  for (const auto& node : graph.nodes) bytes += node.name.size();
  // Sized once to the total node-name length, so the arena never reallocates and views into it
  // stay valid.
  arena_.resize(bytes);
  names_.reserve(graph.nodes.size());
  node_ids_.reserve(graph.nodes.size());
  std::size_t used = 0;
  for (const auto& node : graph.nodes) {
    const std::string_view copy(arena_.data() + used, node.name.size());
    if (!copy.empty()) std::memcpy(arena_.data() + used, node.name.data(), copy.size());
    // A repeated node name is not fresh: `used` does not move, so the next name overwrites its
    // copy, and both nodes get the first one's id.
    const auto [id, fresh] = ids_.intern(copy, static_cast<NameId>(names_.size()), names_);
    if (fresh) {
      names_.push_back(copy);
      used += copy.size();
    }
    node_ids_.push_back(id);
  }
  // Ids below this are node names; higher ids are names seen only on edges, which is what is_node
  // tests.
  node_names_ = names_.size();

  // Edge-only names are views into the graph's edge strings, not the arena.
  auto intern = [this](std::string_view name) {
    const auto [id, fresh] = ids_.intern(name, static_cast<NameId>(names_.size()), names_);
    if (fresh) names_.push_back(name);
    return id;
  };
  // Edges come sorted by `from`, so runs of one source cost one look-up;
  // the slots of the next few `to` names are fetched ahead.
  constexpr std::size_t kAhead = 8;
  const auto& edges = graph.edges;
  edge_ends_.reserve(edges.size());
  const std::string* previous = nullptr;
  NameId previous_id = 0;
  for (std::size_t e = 0; e < edges.size(); ++e) {
    if (e + kAhead < edges.size()) ids_.prefetch(edges[e + kAhead].to);
    const auto& edge = edges[e];
    // Compares by text, so unsorted edges still get correct ids, only with more look-ups.
    if (previous == nullptr || *previous != edge.from) {
      previous = &edge.from;
      previous_id = intern(edge.from);
    }
    edge_ends_.emplace_back(previous_id, intern(edge.to));
  }
}

std::optional<NameId> GraphIndex::find(std::string_view name) const { return ids_.find(name, names_); }

const Adjacency& GraphIndex::adjacency(Direction direction) const {
  auto& slot = direction == Direction::Upstream ? upstream_ : downstream_;
  // Built once per direction on first request, so resolve_selector builds only the directions its
  // markers ask for.
  if (!slot) slot = build_adjacency(*this, direction);
  return *slot;
}

Adjacency build_adjacency(const GraphIndex& index, Direction direction) {
  // Counting sort of the edges by their key end: each list keeps edge order.
  const std::size_t edges = index.graph().edges.size();
  auto key = [&](std::size_t e) { return direction == Direction::Upstream ? index.edge_to(e) : index.edge_from(e); };
  auto value = [&](std::size_t e) { return direction == Direction::Upstream ? index.edge_from(e) : index.edge_to(e); };
  // For downstream with edges 0→1, 0→2, 2→1 over three names: counts give [0,2,0,1], prefix sums
  // [0,2,2,3], targets [1,2,1], so name 0 has neighbours 1, 2 and name 2 has 1.
  std::vector<std::uint32_t> offsets(index.size() + 1, 0);
  for (std::size_t e = 0; e < edges; ++e) ++offsets[key(e) + 1];
  for (std::size_t i = 0; i < index.size(); ++i) offsets[i + 1] += offsets[i];
  std::vector<NameId> targets(edges);
  // Each key's next free position, starting at its offset.
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::size_t e = 0; e < edges; ++e) targets[fill[key(e)]++] = value(e);
  return Adjacency(std::move(offsets), std::move(targets));
}

// ---------------------------------------------------------------------------
// Walking and matching.

void traverse(const Adjacency& adjacency, NameId start, Depth depth, NameSet& visited, NameSet& result) {
  // A start already visited by an earlier start is still walked, since nothing here tests the
  // insert.
  visited.insert(start);
  std::vector<std::pair<NameId, std::uint64_t>> queue{{start, 0}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [current, level] = queue[head];
    // With depth 1, the start (level 0) adds its neighbours at level 1, which are not expanded;
    // depth 0 adds nothing.
    if (!depth.goes_past(level)) continue;
    for (const NameId next : adjacency.neighbours(current)) {
      result.insert(next);
      // Only names not yet visited in this direction are queued, which ends cycles.
      if (visited.insert(next)) queue.emplace_back(next, level + 1);
    }
  }
}

namespace {

constexpr std::string_view kLabelPrefix = "label:";

// "label:k" matches any node with key k; "label:k=" matches only an empty value.
std::vector<NameId> match_labels(const GraphIndex& index, std::string_view query) {
  const auto eq = query.find('=');
  const std::string key(query.substr(0, eq));
  const std::optional<std::string_view> value =
      eq == std::string_view::npos ? std::nullopt : std::optional(query.substr(eq + 1));
  std::vector<NameId> matches;
  const auto& nodes = index.graph().nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto found = nodes[i].labels.find(key);
    if (found == nodes[i].labels.end()) continue;
    if (value && found->second != *value) continue;
    // Ids come through node_ids, so two nodes sharing a name yield that id twice.
    matches.push_back(index.node_ids()[i]);
  }
  return matches;
}

std::vector<std::string_view> split_parts(std::string_view pattern) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    const auto comma = pattern.find(',', begin);
    // "a,,b" or a trailing comma gives empty parts, which resolve_selector rejects.
    parts.push_back(pattern.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) return parts;
    begin = comma + 1;
  }
}

// The start names of a pattern: one part's matches in node order, or the
// intersection of several in ascending byte order.
SelectResult<std::vector<NameId>> start_names(const GraphIndex& index, std::span<const std::string_view> parts) {
  // A single part keeps node order, unsorted.
  if (parts.size() == 1) return resolve_pattern(index, parts.front());
  std::vector<std::vector<NameId>> matches;
  matches.reserve(parts.size());
  for (const auto part : parts) {
    VESK_TRY(auto ids, resolve_pattern(index, part));
    matches.push_back(std::move(ids));
  }
  // hits[id] counts the parts matched so far; a repeat within one part counts once.
  std::vector<std::uint32_t> hits(index.size(), 0);
  // hits[id] reaches k + 1 only if id matched parts 0..k. With matches {3} and {3,5}, id 3 goes
  // 0→1→2 and id 5 stays 0, so only 3 equals the part count.
  for (std::uint32_t k = 0; k < matches.size(); ++k)
    for (const NameId id : matches[k])
      if (hits[id] == k) hits[id] = k + 1;
  std::vector<NameId> common;
  for (const NameId id : matches.front())
    if (hits[id] == matches.size()) {
      common.push_back(id);
      hits[id] = 0;  // a repeat in the first part is taken once
    }
  std::ranges::sort(common, {}, [&](NameId id) { return index.name(id); });
  return common;
}

}  // namespace

SelectResult<std::vector<NameId>> resolve_pattern(const GraphIndex& index, std::string_view part) {
  if (part.starts_with(kLabelPrefix)) {
    const std::string_view query = part.substr(kLabelPrefix.size());
    if (query.empty()) return std::unexpected(SelectError::invalid("label selector must not be empty"));
    auto matches = match_labels(index, query);
    if (matches.empty()) return std::unexpected(SelectError::not_found(fmt::format("label:{}", query)));
    return matches;
  }
  const auto id = index.find(part);
  // Names known only from edges cannot be start names.
  if (!id || !index.is_node(*id)) return std::unexpected(SelectError::not_found(std::string(part)));
  return std::vector<NameId>{*id};
}

SelectResult<NameSet> resolve_selector(const GraphIndex& index, std::string_view selector) {
  // Checked before parsing, so an empty selector gets its own message rather than the
  // empty-pattern one.
  if (selector.empty()) return std::unexpected(SelectError::invalid("selector must not be empty"));
  VESK_TRY(const auto parsed, parse_selector(selector));
  const auto parts = split_parts(parsed.pattern);
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.empty(); }))
    return std::unexpected(SelectError::invalid("selector must not contain empty parts"));
  // Every part resolves, or the call fails, before any walk.
  VESK_TRY(const auto starts, start_names(index, parts));

  // One visited set per direction, shared by every start name: a name that
  // the upstream walk reached must still be walked downstream (and the other
  // way round), or `+label:k+` would lose what lies below a start name.
  NameSet result(index.size());
  std::optional<NameSet> up_visited, down_visited;
  const Adjacency* up = nullptr;
  const Adjacency* down = nullptr;
  if (parsed.upstream) {
    up = &index.adjacency(Direction::Upstream);
    up_visited.emplace(index.size());
  }
  if (parsed.downstream) {
    down = &index.adjacency(Direction::Downstream);
    down_visited.emplace(index.size());
  }
  for (const NameId start : starts) {
    // A start name is in the result whether or not any walk reaches it.
    result.insert(start);
    if (up) traverse(*up, start, *parsed.upstream, *up_visited, result);
    if (down) traverse(*down, start, *parsed.downstream, *down_visited, result);
  }
  return result;
}

namespace {

std::vector<std::string> sorted_names(const GraphIndex& index, std::vector<NameId> ids) {
  std::vector<std::string_view> names;
  names.reserve(ids.size());
  for (const NameId id : ids) names.push_back(index.name(id));
  std::ranges::sort(names);  // char_traits<char> compares bytes as unsigned values
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

SelectResult<std::vector<std::string>> resolve_selector(const compile::DependencyGraph& graph,
                                                        std::string_view selector) {
  const GraphIndex index(graph);
  VESK_TRY(const auto set, resolve_selector(index, selector));
  // Ids are copied out of the set to be mapped to names and sorted.
  return sorted_names(index, std::vector<NameId>(set.members().begin(), set.members().end()));
}

SelectResult<std::vector<std::string>> select_assets(const compile::DependencyGraph& graph,
                                                     std::span<const std::string> selectors,
                                                     std::span<const std::string> excludes) {
  const GraphIndex index(graph);
  std::vector<std::uint8_t> keep(index.size(), 0);
  // With no selectors, excludes subtract from every node.
  if (selectors.empty()) {
    for (const NameId id : index.node_ids()) keep[id] = 1;
  }
  for (const auto& selector : selectors) {
    VESK_TRY(const auto set, resolve_selector(index, selector));
    for (const NameId id : set.members()) keep[id] = 1;
  }
  // Excludes apply after all selectors, so an exclude wins whatever the argument order; a failing
  // exclude fails the call like a selector.
  for (const auto& exclude : excludes) {
    VESK_TRY(const auto set, resolve_selector(index, exclude));
    for (const NameId id : set.members()) keep[id] = 0;
  }
  std::vector<NameId> kept;
  // Scanning ids once drops repeats before the byte-order sort.
  for (NameId id = 0; id < index.size(); ++id)
    if (keep[id]) kept.push_back(id);
  return sorted_names(index, std::move(kept));
}

}  // namespace vesk::runtime::select
