"""Terms and types that the store derives grow without bound: one level per
edge of a chain, or per query that wraps a type again. Everything that walks
them must neither overflow the stack nor slow down with their depth."""

import hashlib
import os

import pytest

from quorvex import Constant, Graph

# The module under ASan runs every walk some ten times slower; the long
# variants are left to the normal build there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def chain_store():
    # `link` gives every edge its term, `s` only the start's.
    return Graph([Constant("link", "(a: *) -> (b: *)"), Constant("s", "(t: Start)")])


def term_text(graph, name):
    return str(graph.query().match(f"(a:{name})").return_("a")[0]["a"])


def expected_node(n):
    return f"Node(N{n}:" + "(link " * n + "s" + ")" * n + " {})"


@pytest.mark.parametrize(
    "n", [pytest.param(2_000), pytest.param(100_000, marks=pytest.mark.skipif(UNDER_ASAN, reason="slow under ASan"))]
)
def test_a_start_term_spreads_along_the_whole_chain(n):
    graph = chain_store()
    for i in range(n):
        graph.query().create(f"(a:N{i})-[e]->(b:N{i + 1})").execute()
    assert term_text(graph, f"N{n}") == f"Node(N{n}: {{}})"
    graph.query().create("(a:N0:@s(N0))").execute()
    assert term_text(graph, f"N{n}") == expected_node(n)
    assert term_text(graph, f"N{n // 2}") == expected_node(n // 2)


def test_a_chain_grown_from_a_start_with_a_term_carries_it_to_every_end():
    n = 2_000
    graph = chain_store()
    graph.query().create("(a:N0:@s(N0))").execute()
    for i in range(n):
        graph.query().create(f"(a:N{i})-[e]->(b:N{i + 1})").execute()
    assert term_text(graph, f"N{n}") == expected_node(n)
    # The rebuilt term matches the stored one level by level.
    rows = graph.query().match(f"(a:N{n - 1})-[e]->(b:N{n})").return_("b")
    assert str(rows[0]["b"]) == expected_node(n)


def test_a_type_deepened_over_many_queries_gets_its_side_nodes():
    # A view bound to a type that is not a node yet, wrapped 200 levels per
    # query; making the node of the deepest type makes one side node per level.
    levels = 2_000 if UNDER_ASAN else 20_000
    h = lambda b: hashlib.sha256(b).digest()  # noqa: E731
    graph = Graph([Constant("c", "(t: Q)"), Constant("f", "(a: *) -> (b: *)")])
    with pytest.raises(ValueError):
        graph.query().create("(y:Q0:@c(B))").execute()  # registers B
    current, depth = h(b"var:B"), 0
    while depth < levels:
        view = graph.subgraph([current.hex()])
        with pytest.raises(ValueError, match="different type"):
            view.query().match("(x:(T: *))").create("(y:Q0:@c((" + "A -> " * 200 + "T) -> Q1))").execute()
        for _ in range(200):
            current = h(b"arr:" + h(b"var:A") + b":" + current)
        depth += 200
    graph.subgraph([current.hex()]).query().match("(x:(T: *))").create("(z:T)").execute()
    # The node, one per level below it down to B, and A.
    assert len(graph.nodes()) == levels + 2
    assert len(graph.edges()) == levels
