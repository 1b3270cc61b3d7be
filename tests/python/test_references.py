"""Node, Edge, Term and Type objects: identifiers, lookups, text forms and equality."""

import gc
import re

import pytest

from quorvex import Constant, Edge, Graph, Node, Term, Type

ARROW = "\n \u2192 "
HEX64 = re.compile(r"^[0-9a-f]{64}$")


# The identifiers of the types A, B, C, A -> B, B -> C and A -> (B -> C):
# golden values, stable across versions and processes.
A = bytes.fromhex("e7f24fe3effb2e317d3e60e793fbf0cb7ee34a0d4dbcd77205e9965786e36e01")
B = bytes.fromhex("3865caff5890520419f246ff9a1f8b551a391437efb7a8915709e264995a8599")
C = bytes.fromhex("02c3d392fc87d2b96ed38cc8084a43234313b107f92b02873630562b42e767b6")
AB = bytes.fromhex("b499c54e6091d71d82f484386eaa9a43bfe0a0337e0e4188bdcb68016a2cd84b")
BC = bytes.fromhex("a46f7e710eabf41fb524170d5024e8bb4c4a888994ff9d8d06da64da82c4bc57")
A_BC = bytes.fromhex("cda0c6e2e64c1fd359ed70b11291b10d22c8d7256e5b921583912a3809147821")


def path_graph():
    """A store holding A --f--> B, where A has the term a and B gets (f a)."""
    graph = Graph([Constant("a", "A"), Constant("f", "A -> B")])
    graph.query().create("(x:A)-[e]->(y:B)").execute()
    return graph


def bound(graph, pattern, *names):
    rows = graph.query().match(pattern).return_(*names)
    assert len(rows) == 1
    return rows[0]


@pytest.fixture
def path():
    graph = path_graph()
    row = bound(graph, "(x:A)-[e]->(y:B)", "x", "e", "y")
    return graph, row["x"], row["e"], row["y"]


def key_error_text(info):
    # KeyError's str() quotes its argument; the report text is the argument.
    return info.value.args[0]


# ---- identifiers ---------------------------------------------------------------


def test_node_uids_are_their_types_and_terms(path):
    graph, x, _, y = path
    for node, uid in ((x, A), (y, B)):
        assert node.uid() == uid.hex()
        assert HEX64.match(node.uid())
        assert node.type().uid() == node.uid()
        assert node.term().uid() == node.uid()
    assert sorted(n.uid() for n in graph.nodes()) == sorted([A.hex(), B.hex()])


def test_edge_uid_is_a_pair_of_end_texts_and_its_type_and_term_share_the_arrow_uid(path):
    _, x, e, y = path
    assert e.uid() == (x.uid(), y.uid())
    assert type(e.uid()) is tuple
    assert e.type().uid() == e.term().uid() == AB.hex()
    assert isinstance(e.type(), Type) and isinstance(e.term(), Term)


def test_results_are_new_objects_on_each_call(path):
    _, x, e, _ = path
    assert x.uid() is not x.uid()
    assert x.type() is not x.type()
    first = x.properties()
    first["changed"] = 1
    assert x.properties() == {}
    assert e.properties() is not e.properties()


# ---- text forms ------------------------------------------------------------------


def test_text_forms(path):
    _, x, e, y = path
    cases = [
        (x, "Node(A:a {})"),
        (y, "Node(B:(f a) {})"),
        (e, "Edge((A -> B):f {})"),
        (x.type(), "A"),
        (e.type(), "(A -> B)"),
        (y.term(), "(f a)"),
        (e.term(), "f"),
    ]
    for obj, text in cases:
        assert str(obj) == text
        assert repr(obj) == text


def test_text_forms_show_properties(path):
    graph, x, e, _ = path
    graph.set_node_properties({x.uid(): {"b": 2, "a": "s"}})
    graph.set_edge_properties({e.uid(): {"w": 1.5}})
    assert str(x) == 'Node(A:a {a: "s", b: 2})'
    assert str(e) == "Edge((A -> B):f {w: 1.5})"


def test_node_without_a_term():
    graph = Graph()
    graph.query().create("(n:A)").execute()
    (node,) = graph.nodes()
    assert node.term() is None
    assert str(node) == "Node(A: {})"
    assert node.type().as_var() == "A"


# ---- types ---------------------------------------------------------------------


def test_as_var_and_as_arrow():
    graph = Graph()
    graph.query().create("(n:A -> B -> C)").execute()
    by_uid = {n.uid(): n for n in graph.nodes()}
    arrow = by_uid[A_BC.hex()].type()
    assert arrow.as_var() is None
    left, right = arrow.as_arrow()
    assert (left.uid(), right.uid()) == (A.hex(), BC.hex())
    assert left.as_var() == "A"
    assert left.as_arrow() is None
    assert str(right) == "(B -> C)"
    assert [side.as_var() for side in right.as_arrow()] == ["B", "C"]
    assert str(arrow) == "(A -> (B -> C))"


# ---- elements that are gone ----------------------------------------------------


def test_removed_edge(path):
    graph, x, e, _ = path
    graph.query().match("(x:A)-[e]->(y:B)").remove("e").execute()
    assert e.uid() == (A.hex(), B.hex())
    missing = f"Edge with Uid: '({A.hex()}, {B.hex()})' not found"
    cases = [
        (e.properties, f"{missing} (edge properties){ARROW}edge reference - get properties [src\\query\\references\\edge:42]"),
        (e.type, f"{missing} (graph - get edge type){ARROW}edge - type [src\\query\\references\\edge:51]"),
        (e.term, f"{missing} (graph - get edge type){ARROW}edge - type [src\\query\\references\\edge:61]"),
        (lambda: str(e), f"{missing} (edge to string){ARROW}edge reference - to string [src\\query\\references\\edge:70]"),
        (lambda: repr(e), f"{missing} (edge to string){ARROW}edge reference - to string [src\\query\\references\\edge:70]"),
    ]
    for call, text in cases:
        with pytest.raises(KeyError) as info:
            call()
        assert key_error_text(info) == text
    # The nodes stay.
    assert str(x) == "Node(A:a {})"


# An edge from a row that binds both its ends, one of them or neither, and
# from a listing: each reads the same, before and after it is removed, and
# after the store's own handle is gone.
EDGE_SOURCES = {
    "row binds both ends": lambda graph: bound(graph, "(x:A)-[e]->(y:B)", "y", "e", "x")["e"],
    "row binds its start": lambda graph: bound(graph, "(x:A)-[e]->(y:B)", "e", "x")["e"],
    "row binds its end": lambda graph: bound(graph, "(x:A)-[e]->(y:B)", "y", "e")["e"],
    "row binds no end": lambda graph: bound(graph, "(x:A)-[e]->(y:B)", "e")["e"],
    "listed": lambda graph: graph.edges()[0],
}


@pytest.mark.parametrize("source", EDGE_SOURCES)
def test_edges_however_made(path, source):
    graph, _, e, _ = path
    edge = EDGE_SOURCES[source](graph)
    assert type(edge) is Edge
    assert edge == e and not (edge != e)
    assert edge.uid() == (A.hex(), B.hex())
    assert str(edge) == repr(edge) == str(e)
    assert edge.type().uid() == edge.term().uid() == AB.hex() and edge.properties() == {}

    graph.query().match("(x:A)-[e]->(y:B)").remove("e").execute()
    missing = f"Edge with Uid: '({A.hex()}, {B.hex()})' not found"
    with pytest.raises(KeyError) as info:
        edge.type()
    assert key_error_text(info) == f"{missing} (graph - get edge type){ARROW}edge - type [src\\query\\references\\edge:51]"
    assert edge.uid() == (A.hex(), B.hex()) and edge == e

    # A removed end leaves the edge its identifier too.
    graph.query().match("(x:A)").remove("x").execute()
    assert edge.uid() == (A.hex(), B.hex())


@pytest.mark.parametrize("source", EDGE_SOURCES)
def test_edges_keep_the_store_alive(source):
    graph = path_graph()
    edge = EDGE_SOURCES[source](graph)
    del graph
    gc.collect()
    assert str(edge) == "Edge((A -> B):f {})"
    assert edge.type().uid() == AB.hex()


def test_edge_from_a_node_to_itself():
    graph = Graph([Constant("f", "(a: *) -> (b: *)")])
    graph.query().create("(x:A)").execute()
    graph.query().match("(x:A)").create("(x)-[e]->(x)").execute()
    (listed,) = graph.edges()
    for edge in (listed, bound(graph, "(x)-[e]->(y)", "e", "y")["e"], bound(graph, "(x)-[e]->(y)", "e")["e"]):
        assert edge.uid() == (A.hex(), A.hex()) and edge == listed
        assert str(edge) == "Edge((A -> A):f {})"


def test_removed_node(path):
    graph, x, _, _ = path
    graph.query().match("(x:A)").remove("x").execute()
    assert x.uid() == A.hex()
    assert x.type().uid() == A.hex()
    # term() asks term_index alone, which removal leaves alone or not; either way no failure.
    term = x.term()
    assert term is None or term.uid() == A.hex()
    missing = f"Node with Uid: '{A.hex()}' not found"
    with pytest.raises(KeyError) as info:
        x.properties()
    assert key_error_text(info) == (
        f"{missing} (node properties){ARROW}node reference - get properties [src\\query\\references\\node:43]"
    )
    # The node's text adds no context line of its own.
    with pytest.raises(KeyError) as info:
        str(x)
    assert key_error_text(info) == f"{missing} (node to string)"


def test_node_listed_by_a_view_that_names_no_node():
    uid = "ab" * 32
    view = Graph().subgraph([uid])
    (node,) = view.nodes()
    assert node.uid() == uid
    assert node.term() is None
    with pytest.raises(KeyError) as info:
        node.properties()
    assert key_error_text(info) == (
        f"Node with Uid: '{uid}' not found (node properties)"
        f"{ARROW}node reference - get properties [src\\query\\references\\node:43]"
    )
    cases = [
        (node.type().as_var, "type as var", "type reference - type as var [src\\query\\references\\type:43]"),
        (node.type().as_arrow, "type as arrow", "type reference - type as arrow [src\\query\\references\\type:60]"),
        (lambda: str(node.type()), "type to string", "type reference - to string [src\\query\\references\\type:67]"),
    ]
    for call, context, line in cases:
        with pytest.raises(KeyError) as info:
            call()
        assert key_error_text(info) == f"Type with Uid: '{uid}' not found ({context}){ARROW}{line}"


def test_references_keep_the_store_alive():
    graph = path_graph()
    x = bound(graph, "(x:A)", "x")["x"]
    del graph
    gc.collect()
    assert str(x) == "Node(A:a {})"
    assert str(x.type()) == "A"


# ---- equality --------------------------------------------------------------------


def test_equality_is_by_identifier(path):
    graph, x, e, y = path
    listed = {n.uid(): n for n in graph.nodes()}[x.uid()]
    assert listed is not x
    assert listed == x and not (listed != x)
    assert x != y and not (x == y)
    (listed_edge,) = graph.edges()
    assert listed_edge == e and not (listed_edge != e)
    assert x.type() == listed.type()
    assert x.term() == listed.term()
    assert e.type() == e.type() and e.term() == e.term()


def test_references_from_two_stores_with_one_identifier_are_equal():
    first, second = path_graph(), Graph()
    second.query().create("(n:A)").execute()
    (a1,) = [n for n in first.nodes() if n.uid() == A.hex()]
    (a2,) = second.nodes()
    assert a1 == a2
    assert a1.type() == a2.type()


def test_edge_equality_compares_both_ends():
    graph = Graph([Constant("f", "A -> B"), Constant("g", "A -> C"), Constant("h", "C -> B")])
    graph.query().create("(a:A)-[e1]->(b:B)").execute()
    graph.query().create("(a:A)-[e2]->(c:C)").execute()
    graph.query().create("(c:C)-[e3]->(b:B)").execute()
    edges = {e.uid(): e for e in graph.edges()}
    assert len(edges) == 3
    ab, ac, cb = edges[(A.hex(), B.hex())], edges[(A.hex(), C.hex())], edges[(C.hex(), B.hex())]
    assert ab != ac and ab != cb and ac != cb
    assert not (ab == ac) and not (ab == cb)


@pytest.mark.parametrize("kind", ["node", "edge", "term", "type"])
def test_comparisons_across_classes_and_orderings(path, kind):
    _, x, e, _ = path
    references = {"node": x, "edge": e, "term": x.term(), "type": x.type()}
    obj = references[kind]
    others = [*references.values(), 5, None, obj.uid()]
    for other in others:
        if other is obj:
            continue
        # A Node and its Type share the identifier but not the class.
        assert not (obj == other)
        assert obj != other
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(obj, op)(obj) is NotImplemented
    with pytest.raises(TypeError):
        obj < obj  # noqa: B015
    with pytest.raises(TypeError):
        obj >= obj  # noqa: B015
    with pytest.raises(TypeError, match="unhashable"):
        hash(obj)
    with pytest.raises(TypeError):
        {obj}  # noqa: B018
    with pytest.raises(TypeError):
        {obj: 1}  # noqa: B018


def test_not_equal_uses_the_reflected_equality_of_the_other_side(path):
    _, x, _, _ = path

    class EqualToAll:
        def __eq__(self, other):
            return True

    class Broken:
        def __eq__(self, other):
            raise ZeroDivisionError("no")

    assert x == EqualToAll()
    assert not (x != EqualToAll())
    with pytest.raises(ZeroDivisionError):
        x != Broken()  # noqa: B015


@pytest.mark.parametrize("cls", [Node, Edge, Term, Type])
def test_no_instances_from_python(cls):
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls.__name__}' instances$"):
        cls()
    assert cls.__doc__ is None


@pytest.mark.parametrize("method", ["uid", "properties", "type", "term"])
def test_methods_take_no_arguments(path, method):
    _, x, _, _ = path
    with pytest.raises(TypeError):
        getattr(x, method)(1)
