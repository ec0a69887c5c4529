/*
 * Builds a Tree's flat arrays from a reader's stream of node events. Each new node is appended to
 * nodes_, and its index goes either onto scratch_ for the innermost open collection or, at top
 * level, becomes the root. begin pushes an Open record, and end moves that collection's direct
 * children from scratch_ into one contiguous run of children_. Calls must nest like the document,
 * and finish closes whatever is left.
 */
#include "support/tree.hpp"

#include <unordered_map>

namespace vesk {

std::string ReadError::display() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

struct TreeBuilder::TagIndex {
  std::unordered_map<std::string, std::uint32_t> ids;
};

TreeBuilder::TreeBuilder() : tree_(std::make_shared<Tree>()), tag_index_(std::make_unique<TagIndex>()) {}
TreeBuilder::~TreeBuilder() = default;

std::uint32_t TreeBuilder::intern_tag(std::string_view tag) {
  // Index 0 is the empty string that tags_ starts with, so a new tag takes the next index: the
  // first tag seen gets 1.
  if (tag.empty()) return 0;
  auto [it, inserted] = tag_index_->ids.try_emplace(std::string(tag), 0);
  if (inserted) {
    it->second = static_cast<std::uint32_t>(tree_->tags_.size());
    tree_->tags_.emplace_back(tag);
  }
  return it->second;
}

void TreeBuilder::attach(std::uint32_t id) {
  // Top-level nodes after the root are stored, but nothing refers to them.
  if (!open_.empty()) {
    scratch_.push_back(id);
  } else if (!has_root_) {
    tree_->root_ = id;
    has_root_ = true;
  }
}

std::uint32_t TreeBuilder::add(Tree::Node node) {
  const auto id = static_cast<std::uint32_t>(tree_->nodes_.size());
  tree_->nodes_.push_back(node);
  attach(id);
  return id;
}

std::uint32_t TreeBuilder::null(std::string_view spelling, Position pos) {
  Tree::Node n;
  n.kind = NodeKind::Null;
  n.line = pos.line;
  n.column = pos.column;
  n.begin = static_cast<std::uint32_t>(tree_->text_.size());
  n.size = static_cast<std::uint32_t>(spelling.size());
  tree_->text_.append(spelling);
  return add(n);
}

std::uint32_t TreeBuilder::scalar(ScalarStyle style, std::string_view text, std::string_view tag, Position pos) {
  Tree::Node n;
  n.kind = NodeKind::Scalar;
  n.style = style;
  n.tag = intern_tag(tag);
  n.line = pos.line;
  n.column = pos.column;
  n.begin = static_cast<std::uint32_t>(tree_->text_.size());
  n.size = static_cast<std::uint32_t>(text.size());
  tree_->text_.append(text);
  return add(n);
}

std::uint32_t TreeBuilder::begin(NodeKind kind, std::string_view tag, Position pos) {
  Tree::Node n;
  n.kind = kind;
  n.tag = intern_tag(tag);
  n.line = pos.line;
  n.column = pos.column;
  n.size = Tree::kOpen;
  // The collection is attached to its parent before any of its children are added, so it keeps its
  // document position in the parent's list.
  const auto id = add(n);
  open_.push_back(Open{id, scratch_.size()});
  return id;
}

void TreeBuilder::end() {
  if (open_.empty()) return;
  const Open open = open_.back();
  open_.pop_back();
  const NodeKind kind = tree_->nodes_[open.id].kind;
  // Inner collections have already ended and removed their children from scratch_, so the tail
  // from first_child holds only this one's direct children.
  auto count = scratch_.size() - open.first_child;
  // A mapping cut short after a key gets a null value for it.
  if (kind == NodeKind::Mapping && count % 2 != 0) {
    // The padding is a default Node, a null with empty text, added without attach. A mapping
    // holding only a key has count 1, which becomes 2 and one entry.
    scratch_.push_back(static_cast<std::uint32_t>(tree_->nodes_.size()));
    tree_->nodes_.push_back(Tree::Node{});
    ++count;
  }
  auto& n = tree_->nodes_[open.id];
  n.begin = static_cast<std::uint32_t>(tree_->children_.size());
  n.size = static_cast<std::uint32_t>(n.kind == NodeKind::Mapping ? count / 2 : count);
  tree_->children_.insert(tree_->children_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(open.first_child),
                          scratch_.end());
  scratch_.resize(open.first_child);
}

void TreeBuilder::repeat(std::uint32_t id) { attach(id); }

Document TreeBuilder::finish() {
  while (!open_.empty()) end();
  // With no node at all, an empty null becomes the root through attach.
  if (!has_root_) null("", Position{});
  // The moved-from shared_ptr is empty, so the builder takes no further calls after this.
  return Document(std::move(tree_));
}

}  // namespace vesk
