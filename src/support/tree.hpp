// The document tree that the YAML and JSON readers build and the record
// mapper reads: null, scalar, sequence and mapping nodes with their positions.
//
// A tree is an arena: nodes, child lists and scalar texts live in three flat
// arrays and refer to each other by index, so an anchored node that several
// aliases name is stored once (an alias bomb costs one index per alias) and
// tearing a deep tree down never recurses. Mappings keep every entry in
// document order, duplicate keys included: the record mapper decides what a
// repeated key means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vesk {

// 1-based line and column of a node in its text; 0 when unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// The error of every reader: a fixed message and, where known, the position.
struct ReadError {
  std::string message;
  Position position;
  // The message, then " at line L column C" when the position is known.
  std::string display() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

enum class NodeKind : std::uint8_t { Null, Scalar, Sequence, Mapping };

// Plain scalars resolve by the core schema; quoted ones (single or double
// quotes, block scalars, the non-specific "!" tag, JSON strings) are texts.
enum class ScalarStyle : std::uint8_t { Plain, Quoted };

class Tree;

// A node of a tree; a cheap handle that is valid while its tree lives.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const Tree* tree, std::uint32_t id) : tree_(tree), id_(id) {}

  NodeKind kind() const;
  bool is_null() const { return kind() == NodeKind::Null; }
  bool is_scalar() const { return kind() == NodeKind::Scalar; }
  bool is_sequence() const { return kind() == NodeKind::Sequence; }
  bool is_mapping() const { return kind() == NodeKind::Mapping; }
  ScalarStyle style() const;
  // A scalar's text; a null's spelling ("", "~", "null", ...); empty for collections.
  std::string_view text() const;
  // The explicit tag as the parser resolved it ("tag:yaml.org,2002:str",
  // "!local"), empty when the node has none.
  std::string_view tag() const;
  Position position() const;

  // Elements of a sequence, entries of a mapping; 0 for scalars and nulls.
  std::size_t size() const;
  NodeRef element(std::size_t i) const;
  NodeRef key(std::size_t i) const;
  NodeRef value(std::size_t i) const;

  const Tree* tree() const { return tree_; }
  std::uint32_t id() const { return id_; }
  // The same stored node (an alias and its anchor are the same node).
  bool same_node(const NodeRef& other) const { return tree_ == other.tree_ && id_ == other.id_; }

 private:
  const Tree* tree_ = nullptr;
  std::uint32_t id_ = 0;
};

class Tree {
 public:
  struct Node {
    NodeKind kind = NodeKind::Null;
    ScalarStyle style = ScalarStyle::Plain;
    std::uint32_t tag = 0;  // index into tags_, 0 = no tag
    std::uint32_t line = 0, column = 0;
    // Scalars and nulls: a range of text_. Collections: a range of children_
    // (a mapping holds key, value, key, value, ...); `size` counts elements
    // or entries, and is kOpen while the collection is being read.
    std::uint32_t begin = 0, size = 0;
  };
  static constexpr std::uint32_t kOpen = 0xFFFFFFFFu;

  const Node& node(std::uint32_t id) const { return nodes_[id]; }
  std::uint32_t child(std::size_t index) const { return children_[index]; }
  std::string_view text(const Node& n) const { return std::string_view(text_).substr(n.begin, n.size); }
  std::string_view tag(const Node& n) const { return tags_[n.tag]; }
  NodeRef root() const { return NodeRef(this, root_); }
  std::size_t node_count() const { return nodes_.size(); }

 private:
  friend class TreeBuilder;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> children_;
  std::string text_;
  std::vector<std::string> tags_{std::string()};
  std::uint32_t root_ = 0;
};

// One read document: owns its tree, so node handles stay valid as long as
// any copy of the document lives (also after the document is moved).
class Document {
 public:
  Document() = default;
  explicit Document(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  NodeRef root() const { return tree_->root(); }
  const Tree& tree() const { return *tree_; }
  std::size_t node_count() const { return tree_->node_count(); }

 private:
  std::shared_ptr<const Tree> tree_;
};

// Builds a tree from the events of a reader: every new node becomes the next
// child of the innermost open collection, or the root when none is open.
class TreeBuilder {
 public:
  TreeBuilder();
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  std::uint32_t null(std::string_view spelling, Position pos);
  std::uint32_t scalar(ScalarStyle style, std::string_view text, std::string_view tag, Position pos);
  std::uint32_t begin(NodeKind kind, std::string_view tag, Position pos);
  void end();
  // Adds an existing node once more (an alias); the node is shared, not copied.
  void repeat(std::uint32_t id);
  // Whether a collection has begun and not yet ended.
  bool is_open(std::uint32_t id) const { return tree_->nodes_[id].size == Tree::kOpen; }
  std::size_t depth() const { return open_.size(); }
  // The tree so far; closes whatever is still open. A builder without nodes
  // yields a single null root.
  Document finish();

 private:
  struct Open {
    std::uint32_t id;
    std::size_t first_child;  // index into scratch_
  };
  std::uint32_t add(Tree::Node node);
  std::uint32_t intern_tag(std::string_view tag);
  void attach(std::uint32_t id);

  std::shared_ptr<Tree> tree_;
  std::vector<std::uint32_t> scratch_;
  std::vector<Open> open_;
  struct TagIndex;
  std::unique_ptr<TagIndex> tag_index_;
  bool has_root_ = false;
};

inline NodeKind NodeRef::kind() const { return tree_->node(id_).kind; }
inline ScalarStyle NodeRef::style() const { return tree_->node(id_).style; }
inline std::string_view NodeRef::text() const {
  const auto& n = tree_->node(id_);
  return n.kind == NodeKind::Scalar || n.kind == NodeKind::Null ? tree_->text(n) : std::string_view();
}
inline std::string_view NodeRef::tag() const { return tree_->tag(tree_->node(id_)); }
inline Position NodeRef::position() const {
  const auto& n = tree_->node(id_);
  return Position{n.line, n.column};
}
inline std::size_t NodeRef::size() const {
  const auto& n = tree_->node(id_);
  return n.kind == NodeKind::Sequence || n.kind == NodeKind::Mapping ? n.size : 0;
}
inline NodeRef NodeRef::element(std::size_t i) const {
  return NodeRef(tree_, tree_->child(tree_->node(id_).begin + i));
}
inline NodeRef NodeRef::key(std::size_t i) const {
  return NodeRef(tree_, tree_->child(tree_->node(id_).begin + 2 * i));
}
inline NodeRef NodeRef::value(std::size_t i) const {
  return NodeRef(tree_, tree_->child(tree_->node(id_).begin + 2 * i + 1));
}

}  // namespace vesk
