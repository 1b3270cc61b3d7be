"""Rows of one CREATE run on the whole pool at once; whatever their order,
the store they leave is sound."""

import os

from quorvex import Constant, Graph

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def crossing_store():
    # Two rows re-register the terms of A and B at the same moment, each
    # replacing the other's entry by a term that names it.
    graph = Graph([Constant("ca", "(t: Q1)"), Constant("cb", "(t: Q2)"), Constant("f", "B -> A"),
                   Constant("g", "A -> B"), Constant("h", "(x: *) -> U")])
    graph.query().create("(a:A:@ca(A))").execute()
    graph.query().create("(b:B:@cb(B))").execute()
    graph.query().create("(b:B)-[e]->(a:A)").execute()
    graph.query().create("(a:A)-[e]->(b:B)").execute()
    return graph


def test_concurrent_registrations_never_tie_the_term_index_into_a_cycle():
    rounds = 300 if UNDER_ASAN else 3_000
    for _ in range(rounds):
        graph = crossing_store()
        graph.query().match("(s)-[e]->(t)").create("(s)-[e]->(t2::y)-[e3]->(u:U)").execute()
        # Every node's term prints: none of them leads into a cycle.
        nodes = sorted(str(node) for node in graph.nodes())
        assert len(nodes) == 3 and all(": " not in text for text in nodes), nodes
