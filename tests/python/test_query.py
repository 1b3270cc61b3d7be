"""The Query class: builders and their texts, argument checks, and runs with
execute and return_ end to end."""

import pytest

from quorvex import Constant, Edge, Graph, Node, Query, Term, Type

ARROW = "\n \u2192 "
CREATE_CONTEXT = "query - create [src\\query\\base:293]"
MATCH_CONTEXT = "query - match [src\\query\\base:303]"
SET_CONTEXT = "query - set [src\\query\\base:323]"
EXECUTE_CONTEXT = "query - execute [src\\query\\base:333]"
RETURN_CONTEXT = "query - return [src\\query\\base:346]"


def context_lines(error):
    """The context texts of a raised report, newest first."""
    return error.args[0].split(ARROW)[1:]


# ---- the walk of one request ---------------------------------------------------


def test_property_filters_see_values_however_they_were_given():
    """A filtered MATCH finds a node by the value it holds now, whether the
    node was made with it, merged or overwritten to it, or SET in a query;
    the value it held before no longer finds it. Integers, texts and
    booleans are told apart; floats match their near neighbours."""
    graph = Graph([])
    for name in "PQRSTU":
        graph.query().create(f"(a:{name} {{k: 1, g: \"x\"}})").execute()

    def found(pattern):
        return sorted(str(row["a"].type()) for row in graph.query().match(pattern).return_("a"))

    uid = {str(n.type()): n.uid() for n in graph.nodes()}
    graph.set_node_properties({uid["Q"]: {"k": 2}}, overwrite=False)
    graph.set_node_properties({uid["R"]: {"k": 2}}, overwrite=True)
    graph.query().match("(a:S)").set("a", {"k": 2}, False).execute()
    graph.query().match("(a:T)").set("a", {"k": "2", "f": 0.30000000000000004, "b": True}, True).execute()
    graph.query().match("(a:U)").set("a", {"k": 2.0, "b": 1}, True).execute()

    assert found("(a {k: 2})") == ["Q", "R", "S"]
    assert found("(a {k: 1})") == ["P"]
    assert found("(a {k: 1, g: \"x\"})") == ["P"]
    assert found("(a {g: \"x\", k: 2})") == ["Q", "S"]
    assert found("(a {k: \"2\"})") == ["T"]
    assert found("(a {k: 2.0})") == ["U"]
    assert found("(a {b: true})") == ["T"]
    assert found("(a {b: 1})") == ["U"]
    assert found("(a {f: 0.3})") == ["T"]
    assert found("(a {k: 3})") == []


def test_created_path_is_matched_back_and_returned():
    graph = Graph([Constant("f", "A -> B")])
    query = graph.query().create("(a:A)-[e]->(b:B)").match("(x)-[y]->(z)")
    rows = query.return_("x", "y", "z")

    assert type(rows) is list and len(rows) == 1
    row = rows[0]
    assert type(row) is dict and sorted(row) == ["x", "y", "z"]
    x, y, z = row["x"], row["y"], row["z"]
    assert type(x) is Node and type(y) is Edge and type(z) is Node
    assert y.uid() == (x.uid(), z.uid())
    assert str(x) == "Node(A: {})"
    assert str(z) == "Node(B: {})"
    assert str(y.term()) == "f"
    # The references are those the store lists.
    assert sorted(n.uid() for n in graph.nodes()) == sorted([x.uid(), z.uid()])

    # Run again: the nodes are found, nothing new is stored.
    again = query.return_("x", "y", "z")
    assert again[0]["y"] == y
    assert len(graph.nodes()) == 2 and len(graph.edges()) == 1


@pytest.mark.parametrize(
    "before, pattern, kept",
    [
        (None, "(a:P {k: 1})-[e]->(b:P {k: 2})", "{k: 1}"),
        (None, "(a:P {k: 1})-[e]->(b:Q)-[f]->(c:P {k: 3})", "{k: 1}"),
        (None, "(a:P)-[e]->(b:P {k: 2})", "{}"),
        ("(a:P {k: 9})", "(a:P {k: 1})-[e]->(b:P {k: 2})", "{k: 9}"),
    ],
)
def test_a_node_named_twice_in_a_path_keeps_the_map_it_was_stored_with(before, pattern, kept):
    graph = Graph([Constant("imp", "(a: *) -> (b: *)")])
    if before:
        graph.query().create(before).execute()
    graph.query().create(pattern).execute()
    assert [str(row["a"]) for row in graph.query().match("(a:P)").return_("a")] == [f"Node(P: {kept})"]


def test_terms_and_types_are_returned_by_their_kind():
    graph = Graph([Constant("c", "A")])
    graph.query().create("(n:A)").execute()
    (row,) = graph.query().match("(n:(T: A):t)").return_("n", "T", "t")
    assert type(row["T"]) is Type and type(row["t"]) is Term
    assert row["T"].uid() == row["t"].uid() == row["n"].uid()
    assert row["T"].as_var() == "A"
    assert str(row["t"]) == "c"


def test_rows_left_for_return():
    graph = Graph()
    assert graph.query().execute() is None
    assert graph.query().return_() == [{}]
    graph.query().create("(x:X)").create("(y:Y)").create("(z:Z)").execute()

    assert graph.query().match("(n)").return_() == [{}, {}, {}]
    (row,) = graph.query().match("(n:X)").return_("n", "n")
    assert list(row) == ["n"]
    # No rows left: names that were never bound are no error.
    assert graph.query().match("(n:W)").remove("m").return_("never") == []


def test_unbound_name_in_return_raises_key_error():
    graph = Graph()
    graph.query().create("(k:K)").execute()
    with pytest.raises(KeyError) as info:
        graph.query().return_("x")
    assert info.value.args[0] == "Variable not found: 'x' (query return - data collection [src\\query\\base:377])"

    # A removed name is unbound afterwards.
    with pytest.raises(KeyError) as info:
        graph.query().match("(n:K)").remove("n").return_("n")
    assert info.value.args[0].startswith("Variable not found: 'n'")
    assert graph.nodes() == []


def test_large_result_rows_hold_their_own_bindings():
    # Enough rows that their bindings are read on the pool in batches: each
    # dict must still get its own row's elements, in the order of the names.
    graph = Graph([Constant("f", "(a: *) -> (b: *)")])
    count = 12000
    for i in range(count):
        graph.query().create(f"(a:A{i})-[e]->(b:B{i})").execute()
    rows = graph.query().match("(x)-[y]->(z)").return_("z", "y", "x", "z")
    assert len(rows) == count
    seen = set()
    for row in rows:
        assert list(row) == ["z", "y", "x"]
        x, y, z = row["x"], row["y"], row["z"]
        assert type(x) is Node and type(y) is Edge and type(z) is Node
        assert y.uid() == (x.uid(), z.uid())
        seen.add(y.uid())
    assert seen == {edge.uid() for edge in graph.edges()}

    # Rows that a last CREATE leaves, built after the query and their scopes
    # dropped meanwhile: each still has its own bindings.
    rows = graph.query().match("(x)-[y]->(z)").create("(z)-[w]->(c:C)").return_("y", "w", "c")
    assert len(rows) == count
    (end,) = {row["c"].uid() for row in rows}
    assert all(row["w"].uid() == (row["y"].uid()[1], end) for row in rows)
    assert {row["y"].uid() for row in rows} == seen

    # A name missing from every row fails the whole result.
    with pytest.raises(KeyError) as info:
        graph.query().match("(x)-[y]->(z)").remove("y").return_("x", "y")
    assert info.value.args[0] == "Variable not found: 'y' (query return - data collection [src\\query\\base:377])"


def test_rows_of_a_last_match_built_while_it_runs():
    # Enough start nodes that a last MATCH is walked in pieces while the
    # result is built: the rows, the failures and their texts are those of a
    # small store, which walks it whole.
    def store(count):
        graph = Graph([Constant("f", "(a: *) -> (b: *)")])
        for i in range(count):
            graph.query().create(f"(a:A{i})-[e]->(b:B{i})").execute()
            graph.query().create(f"(a:A{i})-[e]->(b:C{i})").execute()
        return graph

    small, large = store(3), store(3000)
    for graph in (small, large):
        edges = {edge.uid() for edge in graph.edges()}
        for query in (graph.query().match("(x)-[y]->(z)"), graph.query().match("(x)").match("(x)-[y]->(z)")):
            rows = query.return_("z", "y", "x")
            assert len(rows) == len(edges)
            assert {row["y"].uid() for row in rows} == edges
            assert all(list(row) == ["z", "y", "x"] and row["y"].uid() == (row["x"].uid(), row["z"].uid())
                       for row in rows)
        assert graph.query().match("(x)-[y]->(z)").return_() == [{}] * len(edges)
        assert graph.query().match("(x)-[y]->(z {k: 1})").return_("x") == []
        # A last MATCH of one node, from one row and from many: each row's
        # node, as many times as the rows lead to it.
        nodes = sorted(node.uid() for node in graph.nodes())
        for query, expected in (
            (graph.query().match("(x)"), nodes),
            (graph.query().match("(x {k: 1})"), []),
            (graph.query().match("(x:(T: *))"), nodes),
            (graph.query().match("(w:A0)-[y]->(z)").match("(x)"), sorted(nodes * 2)),
            (graph.query().match("(x)-[y]->(z)").match("(x)"), sorted(start for start, _ in edges)),
        ):
            rows = query.return_("x")
            assert all(list(row) == ["x"] for row in rows)
            assert sorted(row["x"].uid() for row in rows) == expected
        rows = graph.query().match("(x:(T: *))").return_("T", "x")
        assert {(row["T"].uid(), row["x"].uid()) for row in rows} == {(uid, uid) for uid in nodes}

    def failure(graph, build):
        with pytest.raises(Exception) as info:
            build(graph.query()).return_("x", "y")
        return type(info.value), info.value.args

    cases = [
        # A name no row binds, found while the rows are still being made.
        lambda q: q.match("(x)-[e]->(z)"),
        lambda q: q.match("(w:A0)").match("(x)-[e]->(z)"),
        # The last MATCH fails at its edge step, and at its node check.
        lambda q: q.match("(x)-[x]->(z)"),
        lambda q: q.match("(x)-[y]->(y)"),
        # A last MATCH of one node: a name no row binds, a bound name of
        # another kind, and a capture that binds a bound name.
        lambda q: q.match("(x)"),
        lambda q: q.match("(x)-[y]->(z)").match("(y)"),
        lambda q: q.match("(x)").match("(z:(x: *))"),
        lambda q: q.match("(x:(x: *))"),
    ]
    for build in cases:
        assert failure(large, build) == failure(small, build)
    kind, args = failure(large, cases[0])
    assert kind is KeyError
    assert args[0] == "Variable not found: 'y' (query return - data collection [src\\query\\base:377])"
    kind, args = failure(large, cases[2])
    assert RETURN_CONTEXT in args[0] and "query - execute match - (x)-[x]->(z) [src\\query\\base:149]" in args[0]


def test_rows_that_meet_a_node_again_get_that_node():
    # Many starts lead to a few ends in no order, in results large enough to
    # be built in pieces and in batches: every row's end is its edge's end,
    # whichever row met that node before, and reads as that node.
    graph = Graph([Constant("f", "(a: *) -> (b: *)")])
    hubs = 7
    for i in range(hubs):
        graph.query().create(f"(h:H{i} {{n: {i}}})").execute()
    for i in range(3000):
        graph.query().create(f"(a:A{i})").execute()
        for step in (1, 3):
            graph.query().match(f"(a:A{i})").match(f"(h:H{(i * step) % hubs})").create("(a)-[e]->(h)").execute()
    name_of = {node.uid(): str(node.type()) for node in graph.nodes()}
    edges = sorted(edge.uid() for edge in graph.edges())
    into_h3 = [edge for edge in edges if name_of[edge[1]] == "H3"]
    for query, names, expected in (
        (graph.query().match("(x)-[y]->(z)"), ("x", "y", "z"), edges),
        (graph.query().match("(x)-[y]->(z)"), ("z", "y", "x"), edges),
        (graph.query().match("(x)-[y]->(z {n: 3})"), ("z", "x", "y"), into_h3),
        # Last: built after the query, from rows a CREATE leaves.
        (graph.query().match("(x)-[y]->(z)").create("(z)-[w]->(c:C)"), ("z", "c", "y", "x"), edges),
    ):
        rows = query.return_(*names)
        assert all(list(row) == list(names) for row in rows)
        assert sorted(row["y"].uid() for row in rows) == expected
        for row in rows:
            x, y, z = row["x"], row["y"], row["z"]
            assert y.uid() == (x.uid(), z.uid())
            name = name_of[z.uid()]
            assert str(z) == f"Node({name}: {{n: {name[1:]}}})" and z.properties() == {"n": int(name[1:])}


# ---- texts and the builders ------------------------------------------------------


def test_builders_extend_the_receiver_and_return_a_copy():
    graph = Graph()
    q = graph.query()
    assert str(q) == ""
    q1 = q.create("  (a:A)  ")
    assert type(q1) is Query and q1 is not q
    assert str(q1) == str(q) == "CREATE (a:A)\n"

    # Calls on either object change only that object from now on.
    q2 = q1.match("(b)")
    q2.limit(1)
    assert str(q1) == "CREATE (a:A)\nMATCH (b)\n"
    assert str(q2) == "CREATE (a:A)\nMATCH (b)\nLIMIT 1\n"
    assert str(q) == "CREATE (a:A)\n"

    # str and repr: the text, and the default object form.
    assert repr(q).startswith("<builtins.Query object at 0x")
    assert q != q1 and q == q


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda q: q.remove(), "REMOVE \n"),
        (lambda q: q.remove("a", "b", "a"), "REMOVE a, b, a\n"),
        (lambda q: q.remove("no rule: for these"), "REMOVE no rule: for these\n"),
        (lambda q: q.set("n", {"k": 1}), "SET n = {k: 1}\n"),
        (lambda q: q.set("n", {"k": "v", "a": [1.5, True]}, False), 'SET n += {a: [1.5, true], k: "v"}\n'),
        (lambda q: q.set(properties={}, variable="n", overwrite=True), "SET n = {}\n"),
        (lambda q: q.limit(0), "LIMIT 0\n"),
        (lambda q: q.limit(4294967295), "LIMIT 4294967295\n"),
        (lambda q: q.limit(limit=True), "LIMIT 1\n"),
        (lambda q: q.match(pattern="(a)-[e]->(b)"), "MATCH (a)-[e]->(b)\n"),
        (lambda q: q.create(**{"pattern": "(a:P1 {k: 1})"}), "CREATE (a:P1 {k: 1})\n"),
        (lambda q: q.set("n", overwrite=False, properties={"k": 2}), "SET n += {k: 2}\n"),
        (lambda q: q.set(**{"overwrite": False}, variable="n", properties={}), "SET n += {}\n"),
    ],
)
def test_operation_texts(build, text):
    q = Graph().query()
    assert str(build(q)) == text
    assert str(q) == text


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda q: q.create(), TypeError, "Query.create() missing 1 required positional argument: 'pattern'"),
        (lambda q: q.create("(a)", "(b)"), TypeError, "Query.create() takes 1 positional arguments but 2 were given"),
        (lambda q: q.match("(a)", pattern="(b)"), TypeError, "Query.match() got multiple values for argument 'pattern'"),
        (lambda q: q.match(text="(a)"), TypeError, "Query.match() got an unexpected keyword argument 'text'"),
        (lambda q: q.create(1), TypeError, "argument 'pattern': 'int' object cannot be cast as 'str'"),
        (lambda q: q.match(b"(a)"), TypeError, "argument 'pattern': 'bytes' object cannot be cast as 'str'"),
        (lambda q: q.remove("a", 1), TypeError, "argument 'variables': 'int' object cannot be cast as 'str'"),
        (lambda q: q.remove(variables="a"), TypeError, "Query.remove() got an unexpected keyword argument 'variables'"),
        (lambda q: q.set("n"), TypeError, "Query.set() missing 1 required positional argument: 'properties'"),
        (lambda q: q.set(None, {}), TypeError, "argument 'variable': 'NoneType' object cannot be cast as 'str'"),
        (lambda q: q.set("n", {}, 1), TypeError, "argument 'overwrite': 'int' object cannot be cast as 'bool'"),
        # overwrite is checked before properties.
        (lambda q: q.set("n", [], None), TypeError, "argument 'overwrite': 'NoneType' object cannot be cast as 'bool'"),
        (lambda q: q.set("n", {}, True, 1), TypeError,
         "Query.set() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda q: q.limit(-1), OverflowError, None),
        (lambda q: q.limit(4294967296), OverflowError, None),
        (lambda q: q.limit(2**70), OverflowError, None),
        (lambda q: q.limit("1"), TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
        (lambda q: q.limit(1.0), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
        (lambda q: q.execute(1), TypeError, None),
        (lambda q: q.return_(None), TypeError, "argument 'variables': 'NoneType' object cannot be cast as 'str'"),
        (lambda q: q.return_(x="x"), TypeError, "Query.return_() got an unexpected keyword argument 'x'"),
        # Keyword names must match a parameter exactly.
        (lambda q: q.create(**{"pattern\0": "(a)"}), TypeError,
         "Query.create() got an unexpected keyword argument 'pattern\0'"),
        (lambda q: q.create(**{"patt\u00e9rn": "(a)"}), TypeError,
         "Query.create() got an unexpected keyword argument 'patt\u00e9rn'"),
        (lambda q: q.remove("a", "b", x=1), TypeError, "Query.remove() got an unexpected keyword argument 'x'"),
        (lambda q: q.set("n", {}, overwrite=True, variable="m"), TypeError,
         "Query.set() got multiple values for argument 'variable'"),
        (lambda q: q.set(overwrite=True), TypeError,
         "Query.set() missing 2 required positional arguments: 'variable' and 'properties'"),
        (lambda q: q.limit(1, limit=2), TypeError, "Query.limit() got multiple values for argument 'limit'"),
    ],
)
def test_argument_errors_leave_the_query_unchanged(call, error, message):
    graph = Graph()
    q = graph.query().match("(a)")
    with pytest.raises(error) as info:
        call(q)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args[0] == message
    assert str(q) == "MATCH (a)\n"


def test_properties_that_are_no_dict():
    q = Graph().query()
    with pytest.raises(RuntimeError) as info:
        q.set("n", [1, 2])
    assert "Root of PropertyMap should be a Dict" in info.value.args[0]
    assert context_lines(info.value)[0] == SET_CONTEXT
    assert str(q) == ""


def test_query_has_no_constructor_and_no_subclass():
    with pytest.raises(TypeError, match=r"^cannot create 'builtins\.Query' instances$"):
        Query()
    with pytest.raises(TypeError):
        type("Sub", (Query,), {})
    assert Query.__module__ == "builtins"
    assert Query.__doc__ is None
    assert Query.create.__text_signature__ == "($self, pattern)"
    assert Query.set.__text_signature__ == "($self, variable, properties, overwrite=True)"
    assert Query.return_.__text_signature__ == "($self, *variables)"


@pytest.mark.parametrize(
    "method, context",
    [("create", CREATE_CONTEXT), ("match", MATCH_CONTEXT)],
)
@pytest.mark.parametrize("pattern", ["(a:A", "(a)-[e]-", "", "(a {k: })", "(1a)"])
def test_syntax_errors_are_raised_at_once_and_store_nothing(method, context, pattern):
    graph = Graph([Constant("f", "A -> B")])
    q = graph.query().create("(x:X)")
    with pytest.raises(Exception) as info:
        getattr(q, method)(pattern)
    assert type(info.value) in (ValueError, KeyError, RuntimeError, TypeError)
    assert context in context_lines(info.value)
    # Nothing appended, nothing run.
    assert str(q) == "CREATE (x:X)\n"
    assert graph.nodes() == []


def test_nested_use_during_a_call_is_refused():
    graph = Graph()
    q = graph.query()
    seen = []

    class Count:
        def __init__(self, action):
            self.action = action

        def __index__(self):
            try:
                self.action()
            except (RuntimeError, TypeError) as error:
                seen.append((type(error).__name__, error.args[0]))
            return 2

    # Arguments are matched before the query is borrowed: a nested call with
    # wrong arguments is refused for them, one with right arguments for the
    # borrow.
    cases = [
        (lambda: str(q), ("RuntimeError", "Already mutably borrowed")),
        (lambda: q.match("(a)"), ("RuntimeError", "Already borrowed")),
        (lambda: q.limit(1), ("RuntimeError", "Already borrowed")),
        (lambda: q.remove("a"), ("RuntimeError", "Already borrowed")),
        (lambda: q.limit(), ("TypeError", "Query.limit() missing 1 required positional argument: 'limit'")),
        (lambda: q.create(), ("TypeError", "Query.create() missing 1 required positional argument: 'pattern'")),
        (lambda: q.match("(a)", "(b)"), ("TypeError", "Query.match() takes 1 positional arguments but 2 were given")),
        (lambda: q.remove(x=1), ("TypeError", "Query.remove() got an unexpected keyword argument 'x'")),
        (
            lambda: q.set("n", {}, True, variable="m"),
            ("TypeError", "Query.set() got multiple values for argument 'variable'"),
        ),
    ]
    for action, expected in cases:
        seen.clear()
        q.limit(Count(action))
        assert seen == [expected]
    assert str(q) == "LIMIT 2\n" * len(cases)


# ---- runs --------------------------------------------------------------------


def test_failing_operation_names_itself_and_the_query():
    graph = Graph()
    graph.query().create("(n:N)").execute()
    q = graph.query().match("(n:N)").set("m", {})
    for run, method_context in [(q.execute, EXECUTE_CONTEXT), (q.return_, RETURN_CONTEXT)]:
        with pytest.raises(KeyError) as info:
            run()
        message = info.value.args[0]
        assert message.startswith("Variable not found: 'm' (execute set)")
        assert context_lines(info.value) == [
            method_context,
            "query - execute operation - MATCH (n:N)\nSET m = {}\n [src\\query\\base:121]",
            "query - execute set - m = {} [src\\query\\base:269]",
        ]


def test_a_create_failing_at_its_edge_leaves_no_part_of_the_edge():
    graph = Graph([Constant("f", "A -> B")])
    # The second 'a' is already bound, so no B is made and the edge has no end.
    with pytest.raises(IndexError) as info:
        graph.query().create("(a:A)-[e]->(a:B)").execute()
    assert info.value.args[0].startswith(
        "Index Corruption: 'end_to_edge_index not initialized for some node already in the graph' (add edge)"
    )
    assert [str(n) for n in graph.nodes()] == ["Node(A: {})"]
    assert graph.edges() == []
    assert graph.query().match("(x:A)-[e]->(y)").return_("x", "e", "y") == []
    graph.query().create("(b:B)").execute()
    assert graph.query().match("(x:A)-[e]->(y)").return_("e") == []
    # The edge can still be made whole later.
    (row,) = graph.query().create("(a:A)-[e]->(b:B)").return_("e")
    assert str(row["e"]) == "Edge((A -> B):f {})"
    assert [str(e) for e in graph.edges()] == ["Edge((A -> B):f {})"]


def test_set_on_a_term_is_refused():
    graph = Graph([Constant("c", "A")])
    graph.query().create("(a:A)").execute()
    with pytest.raises(ValueError) as info:
        graph.query().match("(a:A:t)").set("t", {"k": 1}).execute()
    assert "You cannot set the properties of a type, types do not have properties" in info.value.args[0]


def test_set_gives_every_node_its_own_copy():
    graph = Graph([Constant("f", "X -> Y")])
    graph.query().create("(x:X)-[e]->(y:Y)").execute()
    first = graph.query().match("(n)").set("n", {"k": [1]})
    first.execute()
    graph.query().match("(n:X)").set("n", {"j": 2}, overwrite=False).execute()
    properties = {str(n): n.properties() for n in graph.nodes()}
    assert properties == {"Node(X: {j: 2, k: [1]})": {"j": 2, "k": [1]}, "Node(Y: {k: [1]})": {"k": [1]}}
    assert str(first) == "MATCH (n)\nSET n = {k: [1]}\n"


@pytest.mark.parametrize("count", [3, 100])
def test_merging_set_reaches_every_bound_node_and_fails_as_one_row_does(count):
    # A few rows are set one by one, many through the store's merge grouped
    # by shard: the maps and the failure texts are the same either way.
    graph = Graph([Constant("f", "(a: *) -> (b: *)")])
    for i in range(count):
        # Every other node has no map of its own yet.
        braces = f" {{k: {i}}}" if i % 2 else ""
        graph.query().create(f"(a:A{i}{braces})-[e]->(h:H)").execute()
    graph.query().create("(o:O {k: 0})").execute()
    # Every row binds b to the one node H.
    graph.query().match("(a)-[e]->(b)").set("b", {"hub": 1}, False).execute()
    graph.query().match("(a)-[e]->(b)").set("a", {"w": 1, "k": -1}, False).execute()
    expected = {f"Node(A{i}: {{k: -1, w: 1}})" for i in range(count)} | {"Node(H: {hub: 1})", "Node(O: {k: 0})"}
    assert {str(n) for n in graph.nodes()} == expected

    # A view member that is no node fails the SET with the row's own texts.
    bogus = "ab" * 32
    view = graph.subgraph([n.uid() for n in graph.nodes()] + [bogus])
    with pytest.raises(KeyError) as info:
        view.query().match("(n)").set("n", {"w": 2}, False).execute()
    assert info.value.args[0] == (
        f"Node with Uid: '{bogus}' not found (graph - set node properties)"
        + ARROW
        + EXECUTE_CONTEXT
        + ARROW
        + "query - execute operation - MATCH (n)\nSET n += {w: 2}\n [src\\query\\base:121]"
        + ARROW
        + "query - execute set - n += {w: 2} [src\\query\\base:269]"
        + ARROW
        + "query - execute set [src\\query\\base:231]"
    )


def test_a_schema_naming_one_type_finds_what_the_walk_over_every_node_finds():
    """A type schema of names and arrows names one type, so its node is looked
    up; the same schema under a capture is walked for. Both give the same rows:
    with properties, on a view, for a type no node has, and with a name bound
    to a type earlier on the row."""
    graph = Graph([Constant("imp", "(a: *) -> (b: *)")])
    for i in range(6):
        graph.query().create(f"(a:P{i} {{k: {i % 2}}})").execute()
    graph.query().create("(a:P0)-[e]->(b:P1)").execute()
    graph.query().match("(a:(T: *) {k: 1})").create("(a)-[e]->(b:(T -> Q))").execute()
    view = graph.subgraph([n.uid() for n in graph.nodes() if str(n.type()) in ("P1", "P3", "(P1 -> Q)")])

    def rows(store, first, schema, properties=""):
        named = store.query().match(first).match(f"(a:{schema}{properties})").return_("x", "a")
        walked = store.query().match(first).match(f"(a:(c: {schema}){properties})").return_("x", "a")
        assert sorted(map(str, named)) == sorted(map(str, walked))
        return len(named)

    anything = "(x:(T: *) {k: 1})"
    cases = [
        (graph, "P3", "", 3),
        (graph, "P3", " {k: 1}", 3),
        (graph, "P3", " {k: 0}", 0),
        (graph, "P9", "", 0),
        (graph, "(P1 -> Q)", "", 3),
        (graph, "(P0 -> P1)", "", 0),  # the edge's type: no node has it
        (graph, "(T -> Q)", "", 3),  # T is each row's own x's type
        (view, "P3", "", 2),
        (view, "P2", "", 0),
        (view, "(T -> Q)", "", 1),
    ]
    for store, schema, properties, count in cases:
        assert rows(store, anything, schema, properties) == count, (schema, properties)


def test_remove_on_a_view_leaves_the_store():
    graph = Graph([Constant("f", "X -> Y")])
    (row,) = graph.query().create("(x:X)-[e]->(y:Y)").return_("x", "y")
    view = graph.subgraph([row["x"].uid(), row["y"].uid()])
    assert len(view.edges()) == 1

    view.query().match("(a)-[e]->(b)").remove("e", "a").execute()
    assert [n.uid() for n in view.nodes()] == [row["y"].uid()]
    assert view.query().match("(n:X)").return_("n") == []
    # The node stays in the store; the edge is gone from it.
    assert sorted(n.uid() for n in graph.nodes()) == sorted([row["x"].uid(), row["y"].uid()])
    assert graph.edges() == []


def test_remove_of_a_shared_binding_removes_once_and_fails():
    graph = Graph([Constant("f", "A -> B"), Constant("g", "A -> C")])
    graph.query().create("(a:A)-[e]->(b:B)").create("(c:C)").create("(a)-[h]->(c)").execute()
    # Both rows share the scope that binds a.
    with pytest.raises(KeyError) as info:
        graph.query().match("(a:A)-[e]->(b)").remove("a").execute()
    assert info.value.args[0].startswith("Variable not found: 'a' (execute remove)")
    assert sorted(str(n) for n in graph.nodes()) == ["Node(B: {})", "Node(C: {})"]
    assert graph.edges() == []


@pytest.mark.parametrize(
    "build, created",
    [
        (lambda q: q.match("(a)").create("(a)-[e]->(z:Z)"), 4),
        (lambda q: q.limit(2).match("(a)").create("(a)-[e]->(z:Z)"), 2),
        (lambda q: q.limit(3).limit(1).match("(a)").create("(a)-[e]->(z:Z)"), 3),
        (lambda q: q.match("(a)").limit(1).create("(a)-[e]->(z:Z)"), 4),
        (lambda q: q.match("(a)").limit(0).create("(a)-[e]->(z:Z)"), 0),
    ],
)
def test_limit(build, created):
    graph = Graph([Constant("f", "(x: *) -> Z")])
    graph.query().create("(a:A1)").create("(b:A2)").create("(c:A3)").create("(d:A4)").execute()
    rows = build(graph.query()).return_("e")
    assert len(rows) == created
    assert len(graph.edges()) == created
    assert all(type(row["e"]) is Edge for row in rows)
