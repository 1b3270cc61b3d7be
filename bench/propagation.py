"""Term propagation along a chain of n edges N0 -> N1 -> ... -> Nn.

Two ways to get the same store:
  grown   the start N0 has a term first; the chain grows one CREATE per edge,
          each new end taking the term carried over its edge;
  start   the chain is built without terms, then one CREATE gives N0 a term,
          which spreads along all n edges.
Each (size, way) runs in a fresh interpreter, so its peak RSS is its own.
Printed: seconds per run (the median of --repeats runs), the first and last edges' costs (means of the first
and last ten), the exponent fitted over the sizes, and a networkx
breadth-first walk setting a flag on each node of the same chain.

Run against a dev build:  PYTHONPATH=build/dev python3 bench/propagation.py
Options: --sizes 1000 10000 100000 --repeats 7   (QUORVEX_NUM_THREADS sets the pool size)
"""

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

EDGE_TAIL = 10  # edges averaged for the first / last edge cost


def make_graph():
    import quorvex

    # `link` supplies the term of every edge; `s` only the start's term.
    return quorvex.Graph([quorvex.Constant("link", "(a: *) -> (b: *)"), quorvex.Constant("s", "(t: Start)")])


def run_grown(n):
    graph = make_graph()
    graph.query().create("(a:N0:@s(N0))").execute()
    costs = []
    start = time.perf_counter()
    for i in range(n):
        t0 = time.perf_counter()
        graph.query().create(f"(a:N{i})-[e]->(b:N{i + 1})").execute()
        costs.append(time.perf_counter() - t0)
    total = time.perf_counter() - start
    check(graph, n)
    return {"seconds": total, "first": sum(costs[:EDGE_TAIL]) / EDGE_TAIL, "last": sum(costs[-EDGE_TAIL:]) / EDGE_TAIL}


def run_start(n):
    graph = make_graph()
    for i in range(n):
        graph.query().create(f"(a:N{i})-[e]->(b:N{i + 1})").execute()
    start = time.perf_counter()
    graph.query().create("(a:N0:@s(N0))").execute()
    total = time.perf_counter() - start
    check(graph, n)
    return {"seconds": total}


def check(graph, n):
    # The last node's term is `link` applied n times to `s`; its text is
    # checked by length only, so the check stays cheap.
    rows = graph.query().match(f"(a:N{n})").return_("a")
    text = str(rows[0]["a"])
    expected = len(f"Node(N{n}: {{}})") + n * len("(link )") + len("s")
    if len(text) != expected:
        raise SystemExit(f"unexpected term at N{n}: {text[:80]}...")


def run_networkx(n):
    import networkx

    graph = networkx.DiGraph()
    networkx.add_path(graph, range(n + 1))
    start = time.perf_counter()
    seen = {0}
    for _, node in networkx.bfs_edges(graph, 0):
        seen.add(node)
    graph.nodes[0]["flag"] = True
    for node in seen:
        graph.nodes[node]["flag"] = True
    total = time.perf_counter() - start
    assert len(seen) == n + 1
    return {"seconds": total}


def child(way, n):
    result = {"grown": run_grown, "start": run_start, "networkx": run_networkx}[way](n)
    result["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


def measure(way, n, repeats):
    # The median run by seconds, each in a fresh interpreter; the peak RSS is
    # the largest seen.
    runs = []
    for _ in range(repeats):
        process = subprocess.run([sys.executable, __file__, "--child", way, str(n)], capture_output=True, text=True,
                                 env=os.environ)
        if process.returncode != 0:
            return None, process.stderr.strip().splitlines()[-1:] or ["failed"]
        runs.append(json.loads(process.stdout.strip().splitlines()[-1]))
    runs.sort(key=lambda run: run["seconds"])
    median = dict(runs[len(runs) // 2])
    median["peak_mb"] = max(run["peak_mb"] for run in runs)
    return median, None


def exponent(points):
    # Least-squares slope of log(seconds) over log(n).
    xs = [math.log(n) for n, _ in points]
    ys = [math.log(max(seconds, 1e-9)) for _, seconds in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--repeats", type=int, default=7, help="runs per size (half as many from 100000 on)")
    parser.add_argument("--child", nargs=2, metavar=("WAY", "N"))
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.child[0], int(arguments.child[1]))
        return

    try:
        import networkx  # noqa: F401
        ways = ["grown", "start", "networkx"]
    except ImportError:
        ways = ["grown", "start"]
    results = {way: {} for way in ways}
    print(f"{'way':<10}{'n':>9}{'seconds':>11}{'per edge us':>13}{'first edge ms':>15}{'last edge ms':>14}"
          f"{'peak MB':>9}")
    for way in ways:
        for n in arguments.sizes:
            result, error = measure(way, n, arguments.repeats if n < 100_000 else max(1, arguments.repeats // 2))
            if result is None:
                print(f"{way:<10}{n:>9}  failed: {error[0]}")
                continue
            results[way][n] = result
            first = f"{result['first'] * 1e3:.3f}" if "first" in result else "-"
            last = f"{result['last'] * 1e3:.3f}" if "last" in result else "-"
            print(f"{way:<10}{n:>9}{result['seconds']:>11.3f}{result['seconds'] / n * 1e6:>13.2f}{first:>15}"
                  f"{last:>14}{result['peak_mb']:>9.1f}")
    for way in ways:
        points = [(n, r["seconds"]) for n, r in sorted(results[way].items())]
        if len(points) >= 2:
            print(f"fitted exponent, {way}: {exponent(points):.2f}")
    grown = results.get("grown", {})
    if grown:
        smallest, largest = min(grown), max(grown)
        ratio = grown[largest]["last"] / grown[smallest]["first"]
        print(f"last edge of the {largest} chain / first edge of the {smallest} chain: {ratio:.2f}")


if __name__ == "__main__":
    main()
