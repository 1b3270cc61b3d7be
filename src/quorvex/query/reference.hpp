#pragma once
// What a query hands back for one returned variable: the kind of the bound
// element and its identifier as bound. No store lookup is made when one is
// built; the Python layer pairs it with the query's store handle.

#include <variant>

#include "quorvex/utils/uid.hpp"

namespace quorvex {

struct Reference {
  struct Edge {
    EdgeUid uid;
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  struct Node {
    Uid uid;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Term {
    Uid uid;  // the term's type Uid, its key in term_index
    friend bool operator==(const Term&, const Term&) = default;
  };
  struct Type {
    Uid uid;
    friend bool operator==(const Type&, const Type&) = default;
  };

  // Tags in this order: Edge 0, Node 1, Term 2, Type 3.
  std::variant<Edge, Node, Term, Type> value;

  friend bool operator==(const Reference&, const Reference&) = default;
};

}  // namespace quorvex
