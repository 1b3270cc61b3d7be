"""Times typical query workloads on the installed module.

Run with `make bench`, or after `make install`: build/venv/bin/python bench/query_workload.py [--size N]
Set QUORVEX_NUM_THREADS to compare pool sizes.
"""

import argparse
import time

import quorvex


def timed(label, action):
    start = time.perf_counter()
    result = action()
    print(f"{label:<52} {time.perf_counter() - start:8.3f} s")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=2000)
    n = parser.parse_args().size
    link = quorvex.Constant("link", "(a: *) -> (b: *)")

    graph = quorvex.Graph([link])

    def separate_paths():
        for i in range(n):
            graph.query().create(f"(a:T{i})-[e]->(b:U{i})").execute()

    timed(f"{n} queries creating a path each", separate_paths)
    rows = timed("match every edge, return its three variables",
                 lambda: graph.query().match("(a)-[e]->(b)").return_("a", "e", "b"))
    assert len(rows) == n
    timed("match through the type index", lambda: graph.query().match("(a:T7)-[e]->(b)").return_("b"))
    timed(f"set a property on all {2 * n} nodes",
          lambda: graph.query().match("(a)").set("a", {"k": 1}).execute())

    batch = quorvex.Graph([link])
    query = batch.query()
    for i in range(n):
        query = query.create(f"(a{i}:T{i})")
    timed(f"one query of {n} creates", query.execute)

    # Each edge carries its start's term on, so the stored terms grow one
    # level per edge: the cost per edge grows with the chain.
    chain_length = max(1, n // 4)
    chain = quorvex.Graph([link, quorvex.Constant("start", "N0")])

    def grow_chain():
        for i in range(chain_length):
            chain.query().create(f"(a:N{i})-[e]->(b:N{i + 1})").execute()

    timed(f"a chain of {chain_length} edges, terms spreading", grow_chain)


if __name__ == "__main__":
    main()
