// The first difference between two document trees, for tests that hold two
// readers of one text to the same result.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/tree.hpp"

namespace vesk {

// Empty when both trees hold the same nodes: kinds, styles, texts, tags and
// positions, entry for entry. Otherwise where the first difference is.
inline std::string tree_difference(NodeRef a, NodeRef b) {
  struct Pair {
    NodeRef a, b;
    std::string path;
  };
  std::vector<Pair> pending{{a, b, "root"}};
  while (!pending.empty()) {
    const Pair p = pending.back();
    pending.pop_back();
    const auto describe = [](NodeRef n) {
      return fmt::format("kind {} style {} text \"{}\" tag \"{}\" at {}:{} size {}", static_cast<int>(n.kind()),
                         static_cast<int>(n.style()), n.text(), n.tag(), n.position().line, n.position().column,
                         n.size());
    };
    const std::string da = describe(p.a), db = describe(p.b);
    if (da != db) return fmt::format("{}: {} against {}", p.path, da, db);
    for (std::size_t i = 0; i < p.a.size(); ++i) {
      if (p.a.is_sequence()) {
        pending.push_back({p.a.element(i), p.b.element(i), fmt::format("{}[{}]", p.path, i)});
      } else {
        pending.push_back({p.a.key(i), p.b.key(i), fmt::format("{}.key{}", p.path, i)});
        pending.push_back({p.a.value(i), p.b.value(i), fmt::format("{}.value{}", p.path, i)});
      }
    }
  }
  return {};
}

}  // namespace vesk
