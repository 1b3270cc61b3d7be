"""Terms and types that the store derives grow without bound: one level per
edge of a chain, or per query that wraps a type again. Everything that walks
them must neither overflow the stack nor slow down with their depth."""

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
