#pragma once
// What the layers above keep of a store without needing its definition: the
// shared handle and a subgraph view's node set.

#include <memory>

#include "quorvex/utils/uid.hpp"

namespace quorvex {

template <typename K>
class ShardedSet;  // platform/sharded_map.hpp
class Graph;       // graph/graph.hpp

using GraphPtr = std::shared_ptr<Graph>;
// The node Uids a subgraph view is limited to; shared by the view's queries.
using NodeFilter = std::shared_ptr<ShardedSet<Uid>>;

}  // namespace quorvex
