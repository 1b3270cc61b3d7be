"""What a one-row query costs, step by step: the query object, the builder
call (its pattern parsed), and the run, on a loaded store.

    PYTHONPATH=build/dev python3 bench/one_row.py [--nodes N] [--calls C]

Loading a store is one such query per node and per edge, and creating one
path per call is a peer-benchmark job, so what every one-row query pays
besides the store's own writes adds up there. Times are processor time of
this process (the median of five runs of C calls each), which a machine
busy with other work disturbs less than the wall clock; the worker pool
plays no part in a one-row query, so it is the same measure for any
QUORVEX_NUM_THREADS (compare both to check that).
"""

import argparse
import gc
import random
import statistics
import time

import quorvex


def per_call(calls, run):
    """Nanoseconds of processor time per call: the median of five runs."""
    times = []
    for attempt in range(5):
        gc.collect()
        start = time.process_time()
        run(attempt)
        times.append((time.process_time() - start) / calls * 1e9)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    n, calls = args.nodes, args.calls

    graph = quorvex.Graph([quorvex.Constant("imp", "(a: *) -> (b: *)")])
    for i in range(n):
        graph.query().create(f"(a:P{i} {{k: {i % 1000}, g: {i % 10}}})").execute()
    rng = random.Random(7)
    for _ in range(5 * n):
        graph.query().create(f"(a:P{rng.randrange(n)})-[e]->(b:P{rng.randrange(n)})").execute()

    existing = "(a:P1)-[e]->(b:P2)"
    graph.query().create(existing).execute()
    # The texts of the jobs that add to the store are made before the clock
    # starts, fresh for each run.
    fresh = {}

    def texts(kind, attempt):
        if (kind, attempt) not in fresh:
            base = (attempt + 1) * calls
            if kind == "node":
                fresh[kind, attempt] = [f"(a:N{base + j} {{k: {j % 1000}, g: {j % 10}}})" for j in range(calls)]
            elif kind == "edge":
                fresh[kind, attempt] = [f"(a:P{(base + j) % n})-[e]->(b:P{(base + 7 * j + 1) % n})"
                                        for j in range(calls)]
            else:
                fresh[kind, attempt] = [f"(a:X{base + j} {{k: 1}})-[e]->(b:Y{base + j} {{k: 2}})"
                                        for j in range(calls)]
        return fresh[kind, attempt]

    for kind in ("node", "edge", "path"):
        for attempt in range(5):
            texts(kind, attempt)

    def run_texts(kind):
        def run(attempt):
            for text in texts(kind, attempt):
                graph.query().create(text).execute()
        return run

    def loop(body):
        def run(_):
            for _ in range(calls):
                body()
        return run

    gc.disable()
    rows = [
        ("graph.query()", per_call(calls, loop(graph.query))),
        ("graph.query().create(path), not run", per_call(calls, loop(lambda: graph.query().create(existing)))),
        ("... .execute(), the path exists", per_call(calls, loop(lambda: graph.query().create(existing).execute()))),
        ("a new node with two properties", per_call(calls, run_texts("node"))),
        ("a new edge between stored nodes", per_call(calls, run_texts("edge"))),
        ("a new path: two nodes and an edge", per_call(calls, run_texts("path"))),
    ]
    gc.enable()
    print(f"One-row queries on a store of {n:,} nodes and {5 * n:,} edge creates ({calls:,} calls a run)")
    for label, ns in rows:
        print(f"  {label:<40} {ns / 1000:8.2f} us")


if __name__ == "__main__":
    main()
