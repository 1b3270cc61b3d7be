"""The Graph class: construction, views, listings and property updates."""

import copy
import gc
import sys

import pytest

from quorvex import Constant, Edge, Graph, Node

ARROW = "\n \u2192 "
SUBGRAPH = "graph - subgraph [src\\graph\\base:1020]"
NODE_KEY = "graph - set node properties [src\\graph\\base:1080]"
NODE_VALUE = "graph - set node properties [src\\graph\\base:1083]"
NODE_APPLY = "graph - set node properties [src\\graph\\base:1095]"
EDGE_START = "graph - set node properties [src\\graph\\base:1113]"
EDGE_END = "graph - set node properties [src\\graph\\base:1116]"
EDGE_VALUE = "graph - set node properties [src\\graph\\base:1119]"
EDGE_APPLY = "graph - set node properties [src\\graph\\base:1131]"
NOT_A_DICT = "Python Error: 'Root of PropertyMap should be a Dict'"


# The identifiers of the types A, B, C and D (golden values).
A = "e7f24fe3effb2e317d3e60e793fbf0cb7ee34a0d4dbcd77205e9965786e36e01"
B = "3865caff5890520419f246ff9a1f8b551a391437efb7a8915709e264995a8599"
C = "02c3d392fc87d2b96ed38cc8084a43234313b107f92b02873630562b42e767b6"
D = "2f2d02cce5d9bf708ebba30e6123e4ed69f5eb70328c003eeae0bde6da9c24f9"
C_TO_D = "fa6695ee89ca597d2c6bdaa80ffb05bf10e875ba7637bdd51534b933113963f2"
NOWHERE = "ab" * 32


def chain_graph():
    """A store holding the nodes A, B, C and D and the edges A->B and B->C."""
    graph = Graph([Constant("f", "A -> B"), Constant("g", "B -> C")])
    graph.query().create("(a:A)-[e1]->(b:B)-[e2]->(c:C)").execute()
    graph.query().create("(d:D)").execute()
    return graph


def uids(objects):
    return sorted(o.uid() for o in objects)


def properties_by_uid(graph):
    return {n.uid(): n.properties() for n in graph.nodes()}


def report(info):
    """The report text of a raised exception (KeyError quotes it in str())."""
    return info.value.args[0]


# ---- construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((None,), {}), ((), {"constants": None}), (([],), {}), ((), {"constants": []}), (((),), {})],
)
def test_empty_store(args, kwargs):
    graph = Graph(*args, **kwargs)
    assert graph.nodes() == []
    assert graph.edges() == []


class Failing:
    """A sequence whose iteration raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise self.error


@pytest.mark.parametrize(
    "args, kwargs, cls, message",
    [
        ((["c"],), {}, TypeError, "argument 'constants': 'str' object cannot be cast as 'Constant'"),
        (([Constant("c", "A"), 1],), {}, TypeError, "argument 'constants': 'int' object cannot be cast as 'Constant'"),
        (("ab",), {}, TypeError, "argument 'constants': a str cannot be used where a list is expected"),
        ((5,), {}, TypeError, "argument 'constants': 'int' object cannot be cast as 'Sequence'"),
        (({},), {}, TypeError, "argument 'constants': 'dict' object cannot be cast as 'Sequence'"),
        (({Constant("c", "A")},), {}, TypeError, "argument 'constants': 'set' object cannot be cast as 'Sequence'"),
        ((Failing(TypeError("inner")),), {}, TypeError, "argument 'constants': inner"),
        ((Failing(ValueError("inner")),), {}, ValueError, "inner"),
        (([], []), {}, TypeError, "Graph.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        ((), {"x": 1}, TypeError, "Graph.__new__() got an unexpected keyword argument 'x'"),
        (([],), {"constants": []}, TypeError, "Graph.__new__() got multiple values for argument 'constants'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, cls, message):
    with pytest.raises(cls) as info:
        Graph(*args, **kwargs)
    assert type(info.value) is cls
    assert str(info.value) == message


def test_constants_are_copied_and_a_later_name_wins():
    constants = (Constant("c", "A"), Constant("c", "B"), Constant("k", "A -> B"))
    graph = Graph(constants)
    del constants
    gc.collect()
    graph.query().create("(a:A)").create("(b:B)").execute()
    texts = sorted(str(n) for n in graph.nodes())
    # "c" now means B: A infers no term, B infers c.
    assert texts == ["Node(A: {})", "Node(B:c {})"]


def test_graph_objects_are_plain_objects():
    graph = Graph()
    assert str(graph).startswith("<builtins.Graph object at 0x")
    assert repr(graph) == str(graph)
    view_a, view_b = graph.subgraph([]), graph.subgraph([])
    assert view_a != view_b
    assert view_a == view_a
    assert len({graph, view_a, view_b}) == 3


# ---- views ---------------------------------------------------------------------


def test_subgraph_lists_exactly_its_uids():
    graph = chain_graph()
    assert uids(graph.nodes()) == sorted([A, B, C, D])
    assert sorted(e.uid() for e in graph.edges()) == sorted([(A, B), (B, C)])
    cases = [
        ([], [], []),
        ([A], [A], []),
        ([A, B], [A, B], [(A, B)]),
        ([A, C], [A, C], []),
        ([A.upper(), A, B, B], [A, B], [(A, B)]),
        ([A, B, C, NOWHERE], [A, B, C, NOWHERE], [(A, B), (B, C)]),
    ]
    for given, nodes, edges in cases:
        view = graph.subgraph(given)
        assert uids(view.nodes()) == sorted(nodes), given
        assert sorted(e.uid() for e in view.edges()) == sorted(edges), given
        assert all(type(n) is Node for n in view.nodes())
        assert all(type(e) is Edge for e in view.edges())


def test_subgraph_of_a_view_ignores_the_views_filter():
    graph = chain_graph()
    view = graph.subgraph([A, B])
    inner = view.subgraph([C, D])
    assert type(inner) is Graph
    assert uids(inner.nodes()) == sorted([C, D])
    assert uids(view.nodes()) == sorted([A, B])


def test_subgraph_accepts_any_sequence_of_str():
    graph = chain_graph()
    assert uids(graph.subgraph((A, B)).nodes()) == sorted([A, B])

    class Texts:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index >= 2:
                raise IndexError
            return [C, D][index]

    assert uids(graph.subgraph(Texts()).nodes()) == sorted([C, D])


def hex_error(text, position, context):
    return f"Hex Conversion Error: 'Invalid hex string: {text} - 'Invalid character '{text[position]}' at position {position}'' (hex str to uid){ARROW}{context}"


@pytest.mark.parametrize(
    "nodes, cls, message",
    [
        (["zz"], ValueError, hex_error("zz", 0, SUBGRAPH)),
        ([A, "0g"], ValueError, hex_error("0g", 1, SUBGRAPH)),
        (["ab"], ValueError, f"Hex Conversion Error: 'Uid must be 32 bytes, got 1' (hex str to uid){ARROW}{SUBGRAPH}"),
        ("ab", TypeError, "argument 'nodes': a str cannot be used where a list is expected"),
        ([A, 1], TypeError, "argument 'nodes': 'int' object cannot be cast as 'str'"),
        ([b"ab"], TypeError, "argument 'nodes': 'bytes' object cannot be cast as 'str'"),
        (5, TypeError, "argument 'nodes': 'int' object cannot be cast as 'Sequence'"),
        ({A}, TypeError, "argument 'nodes': 'set' object cannot be cast as 'Sequence'"),
        (Failing(TypeError("inner")), TypeError, "argument 'nodes': inner"),
        (Failing(KeyError("inner")), KeyError, "'inner'"),
    ],
)
def test_subgraph_errors(nodes, cls, message):
    with pytest.raises(cls) as info:
        Graph().subgraph(nodes)
    assert type(info.value) is cls
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.subgraph(), "Graph.subgraph() missing 1 required positional argument: 'nodes'"),
        (lambda g: g.subgraph([], []), "Graph.subgraph() takes 1 positional arguments but 2 were given"),
        (lambda g: g.subgraph(node=[]), "Graph.subgraph() got an unexpected keyword argument 'node'"),
        (lambda g: g.set_node_properties(), "Graph.set_node_properties() missing 1 required positional argument: 'map'"),
        (
            lambda g: g.set_edge_properties({}, True, 1),
            "Graph.set_edge_properties() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda g: g.set_node_properties({}, map={}),
            "Graph.set_node_properties() got multiple values for argument 'map'",
        ),
        (lambda g: g.query(1), None),
        (lambda g: g.nodes(1), None),
        (lambda g: g.edges(x=1), None),
    ],
)
def test_method_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call(Graph())
    if message is not None:
        assert str(info.value) == message


def test_query_on_a_view_shares_its_filter():
    graph = chain_graph()
    view = graph.subgraph([A])
    query = view.query()
    assert str(query) == ""
    query.create("(n:C -> D)").execute()
    assert C_TO_D in uids(view.nodes())
    # The store has the node; another view does not see it.
    assert C_TO_D in uids(graph.nodes())
    assert C_TO_D not in uids(graph.subgraph([A]).nodes())


def test_views_share_the_store():
    graph = Graph()
    view = graph.subgraph([A])
    view.query().create("(a:A)").execute()
    assert uids(graph.nodes()) == [A]
    del graph
    gc.collect()
    (node,) = view.nodes()
    assert str(node) == "Node(A: {})"


# ---- property updates ----------------------------------------------------------


def test_overwrite_and_merge():
    graph = chain_graph()
    assert graph.set_node_properties({A: {"a": 1, "b": 2}, B: {"x": [1, "y"]}}) is None
    graph.set_node_properties({A: {"b": 3}})
    assert properties_by_uid(graph)[A] == {"b": 3}
    graph.set_node_properties({A: {"a": 1}}, overwrite=False)
    graph.set_node_properties({A: {}}, False)
    assert properties_by_uid(graph)[A] == {"a": 1, "b": 3}
    assert properties_by_uid(graph)[B] == {"x": [1, "y"]}
    assert properties_by_uid(graph)[C] == {}

    graph.set_edge_properties({(A, B): {"w": 1, "v": {"k": None}}})
    graph.set_edge_properties({(A, B): {"w": 2}}, overwrite=False)
    graph.set_edge_properties({(B, C): {"w": 9}}, overwrite=True)
    edges = {e.uid(): e.properties() for e in graph.edges()}
    assert edges == {(A, B): {"v": {"k": None}, "w": 2}, (B, C): {"w": 9}}


def test_each_element_gets_its_own_copy_of_a_shared_dict():
    graph = chain_graph()
    shared = {"list": [1], "n": 1}
    graph.set_node_properties({A: shared, B: shared})
    shared["n"] = 2
    graph.set_node_properties({A: {"n": 3}}, overwrite=False)
    props = properties_by_uid(graph)
    assert props[A] == {"list": [1], "n": 3}
    assert props[B] == {"list": [1], "n": 1}


def named_nodes(count, properties=""):
    """A store of `count` nodes of the types N0, N1, ... (each with the
    given property text), its names and each name's node Uid."""
    names = [f"N{i}" for i in range(count)]
    graph = Graph()
    query = graph.query()
    for name in names:
        query = query.create(f"(n{name}:{name}{properties})")
    query.execute()
    return names, graph, {str(node.type()): node.uid() for node in graph.nodes()}


@pytest.mark.parametrize("overwrite", [True, False])
def test_runs_of_alike_maps_give_each_node_its_own(overwrite):
    # Runs of maps with the same items (as a comprehension of one constant
    # map makes) broken by maps that differ only in a value, in a key, in
    # a value's type or by a list; enough nodes that merges go shard by
    # shard, and keys repeated in the other letter case replacing an
    # earlier node's map.
    names, graph, uid_of = named_nodes(200, " {old: 0}")
    shared_list = [1]
    kinds = [
        lambda i: {"w": 7, "s": "x"},
        lambda i: {"w": 7, "s": "y"},
        lambda i: {"w": 7, "t": "x"},
        lambda i: {"w": 7.0, "s": "x"},
        lambda i: {"w": True, "s": "x"},
        lambda i: {"w": shared_list},
        lambda i: {},
    ]
    wanted = {}
    updates = {}
    for i, name in enumerate(names):
        made = kinds[(i // 5) % len(kinds)](i)
        updates[uid_of[name]] = made
        wanted[name] = copy.deepcopy(made)
    for name, made in ((names[3], {"w": 9, "s": "x"}), (names[40], {"w": 7, "s": "x"})):
        updates[uid_of[name].upper()] = made
        wanted[name] = dict(made)
    graph.set_node_properties(updates, overwrite)
    shared_list.append(2)
    props = properties_by_uid(graph)
    for name in names:
        expected = wanted[name] if overwrite else {"old": 0, **wanted[name]}
        got = props[uid_of[name]]
        assert got == expected, name
        assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in expected.items()}, name


def test_flags_other_than_bool_are_refused():
    graph = chain_graph()
    for flag in (1, 0, None, "True", 1.0):
        with pytest.raises(TypeError) as info:
            graph.set_node_properties({A: {"a": 1}}, flag)
        assert str(info.value) == f"argument 'overwrite': '{type(flag).__name__}' object cannot be cast as 'bool'"
    assert properties_by_uid(graph)[A] == {}


def test_keys_in_either_letter_case_name_one_node_and_the_later_map_wins():
    graph = chain_graph()
    graph.set_node_properties({A: {"first": 1}, A.upper(): {"second": 2}})
    assert properties_by_uid(graph)[A] == {"second": 2}
    graph.set_node_properties({A.upper(): {"third": 3}, A: {"fourth": 4}})
    assert properties_by_uid(graph)[A] == {"fourth": 4}
    graph.set_edge_properties({(A, B): {"first": 1}, (A.upper(), B.upper()): {"second": 2}})
    assert [e.properties() for e in graph.edges() if e.uid() == (A, B)] == [{"second": 2}]


class DistinctText(str):
    """Equal texts that a dict keeps apart."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("overwrite", [True, False])
def test_a_maps_keys_are_ordered_and_the_last_of_equal_texts_wins(overwrite):
    graph = chain_graph()
    value = {"z": 1, "a": {"y": 2, "b": 3}, DistinctText("m"): 4, "c": [5], DistinctText("m"): 6}
    graph.set_node_properties({A: value, B: {"only": 1}}, overwrite)
    graph.set_edge_properties({(A, B): value}, overwrite)
    expected = {"a": {"b": 3, "y": 2}, "c": [5], "m": 6, "z": 1}
    assert properties_by_uid(graph)[A] == expected
    assert list(properties_by_uid(graph)[A]) == ["a", "c", "m", "z"]
    assert properties_by_uid(graph)[B] == {"only": 1}
    assert [e.properties() for e in graph.edges() if e.uid() == (A, B)] == [expected]


@pytest.mark.parametrize("overwrite", [True, False])
def test_equal_key_texts_a_dict_keeps_apart_name_one_node_and_the_later_map_wins(overwrite):
    graph = chain_graph()
    graph.set_node_properties({DistinctText(A): {"first": 1}, B: {"b": 1}, DistinctText(A): {"second": 2}}, overwrite)
    assert properties_by_uid(graph)[A] == {"second": 2}
    assert properties_by_uid(graph)[B] == {"b": 1}
    edge_keys = [(DistinctText(A), B), (A, DistinctText(B)), (DistinctText(A), B)]
    graph.set_edge_properties({key: {"n": i} for i, key in enumerate(edge_keys)}, overwrite)
    assert [e.properties() for e in graph.edges() if e.uid() == (A, B)] == [{"n": 2}]


def test_updates_reach_nodes_outside_the_view():
    graph = chain_graph()
    view = graph.subgraph([D])
    view.set_node_properties({A: {"seen": True}})
    view.set_edge_properties({(A, B): {"seen": True}})
    assert properties_by_uid(graph)[A] == {"seen": True}
    assert [e.properties() for e in graph.edges() if e.uid() == (A, B)] == [{"seen": True}]


@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize(
    "updates",
    [
        lambda: {A: {"a": 1}, "zz": {"b": 2}},
        lambda: {"zz": {"b": 2}, A: {"a": 1}},
        # the malformed key's map is the one put before it
        lambda: {A: {"a": 1}, "zz": {"a": 1}},
        lambda: {A: {"a": 1}, B: 5},
        lambda: {A: {"a": 1}, 7: {}},
        lambda: {A: {"a": 1}, B: {"bad": {1: 2}}},
    ],
)
def test_a_malformed_entry_changes_nothing(updates, overwrite):
    graph = chain_graph()
    before = properties_by_uid(graph)
    with pytest.raises((ValueError, TypeError, RuntimeError)):
        graph.set_node_properties(updates(), overwrite)
    assert properties_by_uid(graph) == before


@pytest.mark.parametrize("overwrite", [True, False])
def test_a_missing_edge_in_a_malformed_edge_update_changes_nothing(overwrite):
    graph = chain_graph()
    with pytest.raises(ValueError):
        graph.set_edge_properties({(A, B): {"w": 1}, (B, "zz"): {}}, overwrite)
    assert all(e.properties() == {} for e in graph.edges())


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda g: g.set_node_properties(5), TypeError, "'int' object cannot be cast as 'dict'"),
        (lambda g: g.set_node_properties([(A, {})]), TypeError, "'list' object cannot be cast as 'dict'"),
        (lambda g: g.set_node_properties({}, 1), TypeError, "argument 'overwrite': 'int' object cannot be cast as 'bool'"),
        # overwrite is checked before map
        (lambda g: g.set_node_properties(5, 1), TypeError, "argument 'overwrite': 'int' object cannot be cast as 'bool'"),
        (lambda g: g.set_node_properties({1: {}}), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda g: g.set_node_properties({(A, B): {}}), TypeError, "'tuple' object cannot be cast as 'str'"),
        (lambda g: g.set_node_properties({"zz": {}}), ValueError, hex_error("zz", 0, NODE_KEY)),
        # keys after one with the same map fail as the first key does
        (lambda g: g.set_node_properties({A: {"k": 1}, "zz": {"k": 1}}), ValueError, hex_error("zz", 0, NODE_KEY)),
        (lambda g: g.set_node_properties({A: {}, 1: {}}), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda g: g.set_node_properties({A: {}, "\ud800": {}}), UnicodeEncodeError, None),
        (lambda g: g.set_node_properties({A: 5}), RuntimeError, None),
        (lambda g: g.set_edge_properties(5), TypeError, "'int' object cannot be cast as 'dict'"),
        (lambda g: g.set_edge_properties({}, None), TypeError, "argument 'overwrite': 'NoneType' object cannot be cast as 'bool'"),
        (lambda g: g.set_edge_properties({(A, B, C): {}}), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda g: g.set_edge_properties({(A,): {}}), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (lambda g: g.set_edge_properties({A: {}}), TypeError, "'str' object cannot be cast as 'tuple'"),
        (lambda g: g.set_edge_properties({frozenset([A, B]): {}}), TypeError, "'frozenset' object cannot be cast as 'tuple'"),
        (lambda g: g.set_edge_properties({(A, 1): {}}), TypeError, "'int' object cannot be cast as 'str'"),
        # both items are checked for str before either is read as hex
        (lambda g: g.set_edge_properties({("zz", 1): {}}), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda g: g.set_edge_properties({("zz", B): {}}), ValueError, hex_error("zz", 0, EDGE_START)),
        (lambda g: g.set_edge_properties({(A, "0z"): {}}), ValueError, hex_error("0z", 1, EDGE_END)),
        (lambda g: g.set_edge_properties({(A, B): [1]}), RuntimeError, None),
    ],
)
def test_update_argument_errors(call, cls, message):
    with pytest.raises(cls) as info:
        call(chain_graph())
    assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, context",
    [
        (lambda g: g.set_node_properties({A: 5}), NODE_VALUE),
        (lambda g: g.set_edge_properties({(A, B): "x"}), EDGE_VALUE),
    ],
)
def test_values_that_are_no_dict(call, context):
    with pytest.raises(RuntimeError) as info:
        call(chain_graph())
    first, *rest = str(info.value).split(ARROW)
    assert first.startswith(NOT_A_DICT)
    assert rest == [context]


@pytest.mark.parametrize("overwrite", [True, False])
def test_updates_of_missing_elements(overwrite):
    graph = chain_graph()
    with pytest.raises(KeyError) as info:
        graph.set_node_properties({NOWHERE: {"a": 1}}, overwrite)
    assert report(info) == f"Node with Uid: '{NOWHERE}' not found (graph - set node properties){ARROW}{NODE_APPLY}"
    with pytest.raises(KeyError) as info:
        graph.set_edge_properties({(B, A): {"a": 1}}, overwrite=overwrite)
    assert report(info) == (
        f"Edge with Uid: '({B}, {A})' not found (graph - set node properties){ARROW}{EDGE_APPLY}"
    )
    # Removed elements count as missing too; the update creates nothing.
    assert NOWHERE not in uids(graph.nodes())
    assert (B, A) not in [e.uid() for e in graph.edges()]


def test_a_missing_node_among_many_fails_and_leaves_the_others_applied_or_not():
    graph = chain_graph()
    updates = {A: {"a": 1}, B: {"b": 1}, NOWHERE: {"x": 1}, C: {"c": 1}}
    with pytest.raises(KeyError) as info:
        graph.set_node_properties(updates)
    assert report(info).endswith(ARROW + NODE_APPLY)
    # Entries beside the failure may or may not have run; each has either its
    # old or its new map, never anything else.
    for node, props in properties_by_uid(graph).items():
        assert props in ({}, updates.get(node))


def test_dict_subclasses_are_accepted():
    class Mapping(dict):
        pass

    graph = chain_graph()
    graph.set_node_properties(Mapping({A: {"a": 1}}))
    graph.set_edge_properties(Mapping({(A, B): Mapping({"w": 1})}))
    assert properties_by_uid(graph)[A] == {"a": 1}
    assert [e.properties() for e in graph.edges() if e.uid() == (A, B)] == [{"w": 1}]


def test_opaque_values_survive_a_parallel_update_of_many_nodes():
    # Many nodes so the updates spread over the pool; the opaque values are
    # copied there without the interpreter lock and must come back as the
    # same objects with their reference counts intact.
    names, graph, uid_of = named_nodes(300)
    assert len(graph.nodes()) == len(names)

    class Payload:
        pass

    payloads = [Payload() for _ in names]
    counts = [sys.getrefcount(p) for p in payloads]
    graph.set_node_properties({uid_of[name]: {"p": p, "i": i} for i, (name, p) in enumerate(zip(names, payloads))})
    graph.set_node_properties({uid_of[name]: {"q": p} for name, p in zip(names, payloads)}, overwrite=False)
    props = properties_by_uid(graph)
    for i, (name, p) in enumerate(zip(names, payloads)):
        assert props[uid_of[name]]["p"] is p
        assert props[uid_of[name]]["q"] is p
        assert props[uid_of[name]]["i"] == i
    del props, p
    gc.collect()
    # Each stored map holds the object twice ("p" and "q").
    assert [sys.getrefcount(p) for p in payloads] == [c + 2 for c in counts]
    graph.set_node_properties({uid_of[name]: {} for name in names})
    gc.collect()
    assert [sys.getrefcount(p) for p in payloads] == counts


def test_merges_of_many_edges_and_nodes_reach_each_one():
    # Enough entries that a merge goes shard by shard over the pool.
    graph = Graph([Constant("imp", "(a: *) -> (b: *)")])
    for i in range(200):
        graph.query().create(f"(a:P{i} {{k: {i}}})" if i % 2 else f"(a:P{i})").execute()
    for i in range(199):
        graph.query().create(f"(a:P{i})-[e]->(b:P{i + 1})").execute()
    edges = [e.uid() for e in graph.edges()]
    nodes = uids(graph.nodes())
    assert len(edges) == 199 and len(nodes) == 200
    graph.set_edge_properties({edge: {"w": i} for i, edge in enumerate(edges)}, overwrite=False)
    graph.set_edge_properties({edge: {"v": -i} for i, edge in enumerate(edges)}, overwrite=False)
    assert {e.uid(): e.properties() for e in graph.edges()} == {
        edge: {"v": -i, "w": i} for i, edge in enumerate(edges)
    }
    before = properties_by_uid(graph)
    graph.set_node_properties({uid: {"w": i} for i, uid in enumerate(nodes)}, overwrite=False)
    assert properties_by_uid(graph) == {uid: {**before[uid], "w": i} for i, uid in enumerate(nodes)}
    with pytest.raises(KeyError) as info:
        graph.set_edge_properties({**{edge: {"x": 1} for edge in edges}, (nodes[0], nodes[0]): {"x": 1}}, False)
    missing = f"({nodes[0]}, {nodes[0]})"
    assert report(info) == f"Edge with Uid: '{missing}' not found (graph - set node properties){ARROW}{EDGE_APPLY}"


class GeneralDict(dict):
    """A dict that is not exactly one: its conversion takes the general path."""


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "value, stored",
    [
        (
            {"z": 1, "neg": -(2**63), "top": 2**63 - 1, "f": 1.5, "t": True, "n": False, "s": "x", "é": "ü", "": ""},
            True,
        ),
        ({"big": 2**63}, False),
        ({"small": -(2**63) - 1}, False),
        ({"s": "\ud800"}, False),
        ({"\ud800": 1}, False),
        ({1: 2}, False),
        ({"none": None, "sub": IntSub(3), "nested": {"a": 1}, "list": [1]}, True),
        ({DistinctText("k"): 1, "k": 2}, False),
    ],
)
def test_plain_values_convert_as_the_general_path_does(value, stored):
    outcomes = []
    for make in (dict, GeneralDict):
        graph = chain_graph()
        try:
            graph.set_node_properties({A: make(value)}, False)
            outcomes.append(list(properties_by_uid(graph)[A].items()))
        except Exception as error:  # the failures must agree too
            outcomes.append((type(error), str(error)))
    assert outcomes[0] == outcomes[1]
    if stored:
        assert outcomes[0] == sorted(value.items(), key=lambda item: item[0].encode())
