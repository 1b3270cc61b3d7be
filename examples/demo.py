"""A first look at quorvex: a typed graph built and queried from Python."""

import quorvex

# A constant supplies a term for every arrow type: its schema captures the
# two sides of any arrow.
graph = quorvex.Graph([quorvex.Constant("link", "(a: *) -> (b: *)")])

# Two typed nodes and an untyped edge: the edge's type (Person -> City) is
# inferred from its ends, its term from the constant.
graph.query().create("(p:Person)-[e]->(c:City)").execute()

# Properties are set on matched rows.
graph.query().match("(p:Person)").set("p", {"name": "Ada", "born": 1815}).execute()

for row in graph.query().match("(p:Person)-[e]->(c)").return_("p", "e", "c"):
    print("person:", row["p"])
    print("edge:  ", row["e"], "of type", row["e"].type(), "with term", row["e"].term())
    print("city:  ", row["c"], "uid", row["c"].uid())

print("nodes:", graph.nodes())
print("query text:", repr(str(graph.query().match("(x)").limit(1))))

try:
    graph.query().match("(p:Person")
except ValueError as error:
    print("a malformed pattern is refused:")
    print(error)
