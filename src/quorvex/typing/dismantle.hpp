#pragma once
// Releasing trees of shared boxes without recursion. Types and terms nest as
// deep as the chains the store grows, and a destructor chain as deep as that
// would overflow the stack.

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace quorvex {

// Drops the children of `node` so that no destructor recurses: a child box
// that only `node` owns is taken apart first, its own children likewise.
// `children(T&)` gives the addresses of a node's child slots (null where a
// slot is absent). Every box must be allocated as a mutable T
// (make_shared<T>, never make_shared<const T>): taking apart a box that was
// created const would be undefined behaviour.
template <typename T, typename Children>
void dismantle(T& node, Children children) {
  std::vector<std::shared_ptr<const T>> dying;
  auto adopt = [&dying](T& parent, Children& slots_of) {
    for (std::shared_ptr<const T>* slot : slots_of(parent)) {
      if (slot != nullptr && *slot && slot->use_count() == 1) dying.push_back(std::move(*slot));
    }
  };
  adopt(node, children);
  while (!dying.empty()) {
    std::shared_ptr<const T> box = std::move(dying.back());
    dying.pop_back();
    // The sole owner may take the box apart: nobody else can reach it, and
    // the object itself is not const.
    adopt(const_cast<T&>(*box), children);  // NOLINT
  }
}

}  // namespace quorvex
