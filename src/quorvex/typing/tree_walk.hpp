#pragma once
// Text and equality of the trees (types, terms, type and term schemas)
// without recursion: the trees grow as deep as the chains the store builds,
// so both walks keep their own stack.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvex::tree_walk {

// What write_node(node, text, rest) may still write after the node's own
// leading text: sub-trees and literal pieces, in reading order.
template <typename Node>
class Rest {
 public:
  using Item = std::variant<const Node*, std::string_view>;
  explicit Rest(std::vector<Item>& pending) noexcept : pending_(pending) {}
  void then(std::initializer_list<Item> items) {
    for (auto it = items.end(); it != items.begin();) pending_.push_back(*--it);
  }

 private:
  std::vector<Item>& pending_;
};

// The text of the tree at `root`: write_node(node, text, rest) appends what
// a node writes first and queues the rest through rest.then({...}).
template <typename Node, typename WriteNode>
std::string text(const Node& root, WriteNode&& write_node) {
  using Item = typename Rest<Node>::Item;
  std::string text;
  std::vector<Item> pending{&root};
  Rest<Node> rest(pending);
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (const auto* literal = std::get_if<std::string_view>(&item)) {
      text += *literal;
      continue;
    }
    write_node(*std::get<const Node*>(item), text, rest);
  }
  return text;
}

// Whether the trees at `a` and `b` are equal: same_node(x, y, compare)
// compares two nodes' own parts (false when they differ) and hands their
// child pairs to compare(x_child, y_child). One node is equal to itself.
template <typename Node, typename SameNode>
bool equal(const Node& a, const Node& b, SameNode&& same_node) {
  std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
  const auto compare = [&pending](const Node* x, const Node* y) { pending.emplace_back(x, y); };
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    if (!same_node(*x, *y, compare)) return false;
  }
  return true;
}

}  // namespace quorvex::tree_walk
