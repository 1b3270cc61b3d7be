"""The same graph jobs on quorvex and on networkx, igraph and Kuzu.

    PYTHONPATH=build/dev python3 bench/peers.py [--quick] [--reps N] [--only a,b]

Each system runs in a process of its own (so peak RSS is per system): the
data set, then the jobs, each repeated and timed as a median. quorvex runs
twice, with the full pool and with QUORVEX_NUM_THREADS=1. Row counts and a
digest of each job's result are checked equal across systems; one table is
printed at the end. Peers that are not installed are left out.

Data: D1 (default) is 200,000 nodes and 1,000,000 distinct random edges, D0
(--quick) 20,000 and 100,000. Node i has the properties {k: i % 1000,
g: i % 10}; in quorvex it is the type variable P<i>, and every edge takes its
term from one constant `imp` of schema (a: *) -> (b: *).

As timeit does, the cyclic garbage collector is kept off while jobs run (a
collection is made before each timed run): otherwise its passes over a heap
of millions of objects dominate the result-building jobs of every system.
"""

import argparse
import gc
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SCALES = {"D0": (20_000, 100_000), "D1": (200_000, 1_000_000)}
SYSTEMS = ["quorvex", "quorvex-1t", "networkx", "igraph", "kuzu"]
JOBS = [
    ("load", "loading: one create per node and per edge"),
    ("W2", "1-hop from (a {k: 7})"),
    ("W3", "2-hop from (a {k: 7})"),
    ("W4", "every edge (a)-[e]->(b)"),
    ("W5a", "set_node_properties, n/20 nodes"),
    ("W5b", "SET over (a {g: 5})"),
    ("W1b", "one new path per matched row, g = 3"),
    ("W6", "structural type match after W1b"),
    ("W1", "create one path per call"),
    ("W8", "remove (a {g: G})"),
    ("B1", "build a query of 1,000 chained creates"),
    ("B2", "one query of 2,000 CREATEs (empty store)"),
    ("B3", "2,000 one-CREATE queries (empty store)"),
]


# ---- data ------------------------------------------------------------------------


def edges_of(nodes, count):
    """`count` distinct edges (s, d), s != d, from a seeded bijection on 36-bit
    integers walked until it lands below nodes**2: no set of seen pairs needed."""
    space = nodes * nodes
    bits = max(space - 1, 1).bit_length()
    mask = (1 << bits) - 1
    half = bits // 2

    def mix(x):
        # Each step is a bijection on `bits`-bit integers.
        x = (x * 0x9E3779B97F4A7C15 + 0x632BE59BD9B4E019) & mask
        x ^= x >> half
        x = (x * 0xBF58476D1CE4E5B9 + 1) & mask
        x ^= x >> (half + 1)
        return x

    sources = []
    targets = []
    i = 0
    while len(sources) < count:
        x = mix(i)
        i += 1
        while x >= space:
            x = mix(x)
        s, d = divmod(x, nodes)
        if s != d:
            sources.append(s)
            targets.append(d)
    return sources, targets


def digest(rows):
    """Order-independent digest of a list of tuples of ints."""
    rows.sort()
    return hashlib.sha1(repr(rows).encode()).hexdigest()[:12]


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- systems ---------------------------------------------------------------------
# Every adapter takes ids as ints and returns rows as tuples of ints; timed
# methods return the system's own result, `ids_*` turn it into rows untimed.


class UidIds:
    """The bench's own table from node uids (hex texts) back to their ints,
    keyed by the uid's first 60 bits: a dict of 64-character strings would
    add about 40 MB to the process at D1, which is no memory of the store."""

    def __init__(self, pairs=()):
        self.table = {int(uid[:15], 16): i for uid, i in pairs}

    def __getitem__(self, uid):
        return self.table[int(uid[:15], 16)]


class Quorvex:
    def __init__(self):
        import quorvex

        self.q = quorvex
        self.graph = quorvex.Graph([quorvex.Constant("imp", "(a: *) -> (b: *)")])
        self.ids = UidIds()
        self.made = {}  # uid of a node made by W1b -> (its start's id, r)

    def uid(self, i):
        return hashlib.sha256(b"var:P" + str(i).encode()).hexdigest()

    def load(self, n, sources, targets):
        g = self.graph
        for i in range(n):
            g.query().create(f"(a:P{i} {{k: {i % 1000}, g: {i % 10}}})").execute()
        for s, d in zip(sources, targets):
            g.query().create(f"(a:P{s})-[e]->(b:P{d})").execute()

    def after_load(self, n):
        # The bench's own table, made after the load is timed and its RSS
        # read: no peer needs one, and no part of it is the store's.
        self.ids = UidIds((self.uid(i), i) for i in range(n))

    def w1(self, j):
        self.graph.query().create(f"(a:X{j} {{k: 1}})-[e]->(b:Y{j} {{k: 2}})").execute()

    def w1b(self, r):
        return self.graph.query().match("(a:(T: *) {g: 3})").create(f"(a)-[e]->(b:(T -> Q{r}))").return_("a", "e", "b")

    def ids_w1b(self, result, r):
        rows = []
        for row in result:
            a = self.ids[row["a"].uid()]
            self.made[row["b"].uid()] = (a, r)
            rows.append((a,))
        return rows

    def w2(self):
        return self.graph.query().match("(a {k: 7})-[e]->(b)").return_("a", "e", "b")

    def ids_w2(self, result):
        return [(self.ids[row["a"].uid()], self.ids[row["b"].uid()]) for row in result]

    def w3(self):
        return self.graph.query().match("(a {k: 7})-[e1]->(b)-[e2]->(c)").return_("a", "e1", "b", "e2", "c")

    def ids_w3(self, result):
        ids = self.ids
        return [(ids[row["a"].uid()], ids[row["b"].uid()], ids[row["c"].uid()]) for row in result]

    def w4(self):
        return self.graph.query().match("(a)-[e]->(b)").return_("a", "e", "b")

    def ids_w4(self, result):
        ids = self.ids
        return [tuple(ids[u] for u in row["e"].uid()) for row in result]

    def prepare_w5a(self, nodes):
        # The key texts are the caller's data, made before the clock starts
        # as the peers' ids are: hashing them in Python is no work of the store.
        return [self.uid(i) for i in nodes]

    def w5a(self, keys, r):
        self.graph.set_node_properties({key: {"w": r} for key in keys}, overwrite=False)

    def w5b(self, r):
        self.graph.query().match("(a {g: 5})").set("a", {"w": r}, False).execute()

    def count_w(self, r):
        return len(self.graph.query().match(f"(a {{w: {r}}})").return_())

    def w6(self):
        return self.graph.query().match("(a:(X: *) -> (Y: *))").return_("a")

    def ids_w6(self, result):
        return [self.made[row["a"].uid()] for row in result]

    def w8(self, g):
        self.graph.query().match(f"(a {{g: {g}}})").remove("a").execute()

    def count_g(self):
        return sum(len(self.graph.query().match(f"(a {{g: {g}}})").return_()) for g in range(10))

    def b1(self, k):
        query = self.graph.query()
        for i in range(k):
            query = query.create(f"(a{i}:Z{i})")
        return query

    def b2(self, k):
        graph = self.q.Graph([self.q.Constant("imp", "(a: *) -> (b: *)")])
        query = graph.query()
        for i in range(k):
            query = query.create(f"(a{i}:Z{i})")
        start = time.perf_counter()
        query.execute()
        return time.perf_counter() - start

    def b3(self, k):
        graph = self.q.Graph([self.q.Constant("imp", "(a: *) -> (b: *)")])
        start = time.perf_counter()
        for i in range(k):
            graph.query().create(f"(a:Z{i})").execute()
        return time.perf_counter() - start


class NetworkX:
    def __init__(self):
        import networkx

        self.graph = networkx.DiGraph()

    def load(self, n, sources, targets):
        g = self.graph
        for i in range(n):
            g.add_node(i, k=i % 1000, g=i % 10)
        for s, d in zip(sources, targets):
            g.add_edge(s, d)

    def w1(self, j):
        g = self.graph
        g.add_node(("X", j), k=1)
        g.add_node(("Y", j), k=2)
        g.add_edge(("X", j), ("Y", j))

    def w1b(self, r):
        g = self.graph
        rows = []
        for a in [a for a, data in g.nodes(data=True) if data.get("g") == 3]:
            b = ("Q", r, a)
            g.add_node(b, src=a, r=r, arrow=True)
            g.add_edge(a, b)
            rows.append((a, g[a][b], b))
        return rows

    def ids_w1b(self, result, r):
        return [(a,) for a, _, _ in result]

    def w2(self):
        g = self.graph
        succ = g._succ
        return [(a, e, b) for a, data in g.nodes(data=True) if data.get("k") == 7 for b, e in succ[a].items()]

    def ids_w2(self, result):
        return [(a, b) for a, _, b in result]

    def w3(self):
        g = self.graph
        succ = g._succ
        return [
            (a, e1, b, e2, c)
            for a, data in g.nodes(data=True)
            if data.get("k") == 7
            for b, e1 in succ[a].items()
            for c, e2 in succ[b].items()
        ]

    def ids_w3(self, result):
        return [(a, b, c) for a, _, b, _, c in result]

    def w4(self):
        return list(self.graph.edges(data=True))

    def ids_w4(self, result):
        return [(a, b) for a, b, _ in result]

    def prepare_w5a(self, nodes):
        return nodes

    def w5a(self, nodes, r):
        data = self.graph.nodes
        for i in nodes:
            data[i]["w"] = r

    def w5b(self, r):
        for _, data in self.graph.nodes(data=True):
            if data.get("g") == 5:
                data["w"] = r

    def count_w(self, r):
        return sum(1 for _, data in self.graph.nodes(data=True) if data.get("w") == r)

    def w6(self):
        return [(a, data) for a, data in self.graph.nodes(data=True) if data.get("arrow")]

    def ids_w6(self, result):
        return [(data["src"], data["r"]) for _, data in result]

    def w8(self, g):
        self.graph.remove_nodes_from([a for a, data in self.graph.nodes(data=True) if data.get("g") == g])

    def count_g(self):
        return sum(1 for _, data in self.graph.nodes(data=True) if data.get("g") is not None)


class IGraph:
    """Vertex i is node i; new vertices are appended. igraph rebuilds its
    indexes on every structural change, so adding one path costs O(|E|); W1
    times a few single calls and adds the rest in one untimed batch."""

    def __init__(self):
        import igraph

        self.ig = igraph
        self.graph = None
        self.names = {}

    def load(self, n, sources, targets):
        g = self.ig.Graph(n=n, edges=list(zip(sources, targets)), directed=True)
        g.vs["k"] = [i % 1000 for i in range(n)]
        g.vs["g"] = [i % 10 for i in range(n)]
        self.graph = g

    def w1(self, j):
        g = self.graph
        base = g.vcount()
        g.add_vertices(2, attributes={"k": [1, 2]})
        g.add_edge(base, base + 1)

    def w1_batch(self, count):
        g = self.graph
        base = g.vcount()
        g.add_vertices(2 * count, attributes={"k": [1, 2] * count})
        g.add_edges([(base + 2 * i, base + 2 * i + 1) for i in range(count)])

    def w1b(self, r):
        g = self.graph
        starts = g.vs.select(g_eq=3).indices
        base = g.vcount()
        g.add_vertices(len(starts), attributes={"src": starts, "r": [r] * len(starts), "arrow": [True] * len(starts)})
        first = g.ecount()
        g.add_edges([(a, base + i) for i, a in enumerate(starts)])
        return [(a, first + i, base + i) for i, a in enumerate(starts)]

    def ids_w1b(self, result, r):
        return [(a,) for a, _, _ in result]

    def w2(self):
        g = self.graph
        rows = []
        for a in g.vs.select(k_eq=7).indices:
            for e in g.incident(a, mode="out"):
                rows.append((a, e, g.es[e].target))
        return rows

    def ids_w2(self, result):
        return [(a, b) for a, _, b in result]

    def w3(self):
        g = self.graph
        out = g.get_inclist(mode="out")
        ends = g.get_edgelist()
        rows = []
        for a in g.vs.select(k_eq=7).indices:
            for e1 in out[a]:
                b = ends[e1][1]
                for e2 in out[b]:
                    rows.append((a, e1, b, e2, ends[e2][1]))
        return rows

    def ids_w3(self, result):
        return [(a, b, c) for a, _, b, _, c in result]

    def w4(self):
        return [(s, e, d) for e, (s, d) in enumerate(self.graph.get_edgelist())]

    def ids_w4(self, result):
        return [(a, b) for a, _, b in result]

    def prepare_w5a(self, nodes):
        return nodes

    def w5a(self, nodes, r):
        self.graph.vs.select(nodes)["w"] = r

    def w5b(self, r):
        self.graph.vs.select(g_eq=5)["w"] = r

    def count_w(self, r):
        return len(self.graph.vs.select(w_eq=r))

    def w6(self):
        return self.graph.vs.select(arrow_eq=True)

    def ids_w6(self, result):
        return [(v["src"], v["r"]) for v in result]

    def w8(self, g):
        self.graph.delete_vertices(self.graph.vs.select(g_eq=g))

    def count_g(self):
        return len([x for x in self.graph.vs["g"] if x is not None])


class Kuzu:
    def __init__(self):
        import kuzu

        self.kuzu = kuzu
        self.dir = tempfile.mkdtemp(prefix="peers-kuzu-")
        self.db = kuzu.Database(":memory:")
        self.conn = kuzu.Connection(self.db)
        self.conn.execute(
            "CREATE NODE TABLE N(id INT64, k INT64, g INT64, w INT64, src INT64, r INT64, arrow BOOLEAN, PRIMARY KEY(id))"
        )
        self.conn.execute("CREATE REL TABLE E(FROM N TO N)")
        self.next_id = 0

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, text, params=None):
        return self.conn.execute(text, params or {}).get_all()

    def load(self, n, sources, targets):
        nodes = os.path.join(self.dir, "nodes.csv")
        edges = os.path.join(self.dir, "edges.csv")
        with open(nodes, "w") as out:
            for i in range(n):
                out.write(f"{i},{i % 1000},{i % 10},,,,\n")
        with open(edges, "w") as out:
            for s, d in zip(sources, targets):
                out.write(f"{s},{d}\n")
        self.conn.execute(f"COPY N FROM '{nodes}' (header=false)")
        self.conn.execute(f"COPY E FROM '{edges}' (header=false)")
        os.remove(nodes)
        os.remove(edges)
        self.next_id = n

    def fresh(self, count):
        first = self.next_id
        self.next_id += count
        return first

    def w1(self, j):
        x = self.fresh(2)
        self.conn.execute("CREATE (a:N {id: $x, k: 1})-[:E]->(b:N {id: $y, k: 2})", {"x": x, "y": x + 1})

    def w1b(self, r):
        base = self.fresh(10**7)
        return self.run(
            "MATCH (a:N) WHERE a.g = 3 CREATE (a)-[e:E]->(b:N {id: a.id + $base, src: a.id, r: $r, arrow: true}) "
            "RETURN a.id, e, b.id",
            {"base": base, "r": r},
        )

    def ids_w1b(self, result, r):
        return [(a,) for a, _, _ in result]

    def w2(self):
        return self.run("MATCH (a:N)-[e:E]->(b:N) WHERE a.k = 7 RETURN a.id, e, b.id")

    def ids_w2(self, result):
        return [(a, b) for a, _, b in result]

    def w3(self):
        return self.run("MATCH (a:N)-[e1:E]->(b:N)-[e2:E]->(c:N) WHERE a.k = 7 RETURN a.id, e1, b.id, e2, c.id")

    def ids_w3(self, result):
        return [(a, b, c) for a, _, b, _, c in result]

    def w4(self):
        return self.run("MATCH (a:N)-[e:E]->(b:N) RETURN a.id, e, b.id")

    def ids_w4(self, result):
        return [(a, b) for a, _, b in result]

    def prepare_w5a(self, nodes):
        return list(nodes)

    def w5a(self, nodes, r):
        self.conn.execute("UNWIND $ids AS x MATCH (a:N {id: x}) SET a.w = $r", {"ids": nodes, "r": r})

    def w5b(self, r):
        self.conn.execute("MATCH (a:N) WHERE a.g = 5 SET a.w = $r", {"r": r})

    def count_w(self, r):
        return self.run("MATCH (a:N) WHERE a.w = $r RETURN count(*)", {"r": r})[0][0]

    def w6(self):
        return self.run("MATCH (a:N) WHERE a.arrow RETURN a.src, a.r")

    def ids_w6(self, result):
        return [(a, r) for a, r in result]

    def w8(self, g):
        self.conn.execute("MATCH (a:N) WHERE a.g = $g DETACH DELETE a", {"g": g})

    def count_g(self):
        return self.run("MATCH (a:N) WHERE a.g IS NOT NULL RETURN count(*)")[0][0]


SHORT = {"networkx": "nx", "igraph": "ig", "kuzu": "kz"}
ADAPTERS = {"quorvex": Quorvex, "quorvex-1t": Quorvex, "networkx": NetworkX, "igraph": IGraph, "kuzu": Kuzu}


# ---- one system in its own process ---------------------------------------------


def worker(name, scale, reps, only):
    n, m = SCALES[scale]
    sources, targets = edges_of(n, m)
    results = {"rss_base": rss_mb()}

    def want(job):
        return not only or job in only

    def record(job, times, rows=None, check=None):
        entry = {"s": statistics.median(times), "runs": len(times)}
        if rows is not None:
            entry["rows"] = rows
        if check is not None:
            entry["digest"] = check
        results[job] = entry

    system = ADAPTERS[name]()
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    system.load(n, sources, targets)
    record("load", [time.perf_counter() - start], n + m)
    del sources, targets
    results["rss_load"] = rss_mb()
    if hasattr(system, "after_load"):
        system.after_load(n)

    def timed_rows(job, run, to_ids):
        times, digests, counts = [], set(), set()
        for _ in range(reps):
            gc.collect()
            start = time.perf_counter()
            result = run()
            times.append(time.perf_counter() - start)
            rows = to_ids(result)
            del result
            counts.add(len(rows))
            digests.add(digest(rows))
            # Gone before the next run starts: the peak RSS is the system's,
            # not the bench's rows of the run before.
            del rows
        record(job, times, counts.pop() if len(counts) == 1 else -1, digests.pop() if len(digests) == 1 else "varies")

    if want("W2"):
        timed_rows("W2", system.w2, system.ids_w2)
    if want("W3"):
        timed_rows("W3", system.w3, system.ids_w3)
    if want("W4"):
        timed_rows("W4", system.w4, system.ids_w4)

    if want("W5a"):
        nodes = system.prepare_w5a(range(0, n, 20))
        times = []
        for r in range(reps):
            gc.collect()
            start = time.perf_counter()
            system.w5a(nodes, 100 + r)
            times.append(time.perf_counter() - start)
        record("W5a", times, len(range(0, n, 20)), system.count_w(100 + reps - 1))
    if want("W5b"):
        times = []
        for r in range(reps):
            gc.collect()
            start = time.perf_counter()
            system.w5b(200 + r)
            times.append(time.perf_counter() - start)
        record("W5b", times, n // 10, system.count_w(200 + reps - 1))

    if want("W1b"):
        times, rows = [], []
        for r in range(reps):
            gc.collect()
            start = time.perf_counter()
            result = system.w1b(r)
            times.append(time.perf_counter() - start)
            rows += system.ids_w1b(result, r)
            del result
        record("W1b", times, len(rows) // reps, digest(rows))
        if want("W6"):
            timed_rows("W6", system.w6, system.ids_w6)

    if want("W1"):
        calls = n // 40
        times = []
        for r in range(reps):
            gc.collect()
            base = r * calls
            if isinstance(system, IGraph):
                sample = 20
                start = time.perf_counter()
                for j in range(sample):
                    system.w1(base + j)
                times.append((time.perf_counter() - start) * calls / sample)
                system.w1_batch(calls - sample)
            else:
                start = time.perf_counter()
                for j in range(calls):
                    system.w1(base + j)
                times.append(time.perf_counter() - start)
        record("W1", times, calls)
        if isinstance(system, IGraph):
            results["W1"]["note"] = "20 calls timed, scaled"

    if want("W8"):
        times = []
        for g in range(reps):
            gc.collect()
            start = time.perf_counter()
            system.w8(g)
            times.append(time.perf_counter() - start)
        record("W8", times, n // 10, system.count_g())

    if isinstance(system, Quorvex):
        if want("B1"):
            times = []
            for _ in range(reps):
                start = time.perf_counter()
                system.b1(1000)
                times.append(time.perf_counter() - start)
            record("B1", times, 1000)
        if want("B2"):
            record("B2", [system.b2(2000) for _ in range(reps)], 2000)
        if want("B3"):
            record("B3", [system.b3(2000) for _ in range(reps)], 2000)

    results["rss_peak"] = peak_mb()
    if hasattr(system, "close"):
        system.close()
    print(json.dumps(results))


# ---- the driver ------------------------------------------------------------------


def available(name):
    module = "quorvex" if name.startswith("quorvex") else name
    probe = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
    return probe.returncode == 0


def run_system(name, args):
    env = dict(os.environ)
    if name == "quorvex-1t":
        env["QUORVEX_NUM_THREADS"] = "1"
    command = [sys.executable, os.path.abspath(__file__), "--worker", name, "--scale", args.scale,
               "--reps", str(args.reps)]
    if args.only:
        command += ["--only", args.only]
    print(f"running {name} ...", file=sys.stderr, flush=True)
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{name} failed:\n{done.stderr}", file=sys.stderr)
        return None
    print(f"  {name}: {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1000:.1f} ms"


def fmt_ratio(mine, theirs):
    if mine is None or theirs is None or theirs == 0:
        return "-"
    return f"{mine / theirs:.2f}"


def report(results, args):
    names = [name for name in SYSTEMS if name in results]
    peers = [name for name in names if not name.startswith("quorvex")]
    n, m = SCALES[args.scale]
    print(f"\nData {args.scale}: {n:,} nodes, {m:,} edges; median of {args.reps} runs "
          f"(loading once); {os.cpu_count()} logical processors")
    header = ["job", "rows"] + names + [f"qv/{SHORT[p]}" for p in peers] + ["qv us/row", "1t/qv"]
    table = [header]
    problems = []
    for job, title in JOBS:
        entries = {name: results[name].get(job) for name in names}
        if not any(entries.values()):
            continue
        rows = next((e["rows"] for e in entries.values() if e and "rows" in e), None)
        qv = entries.get("quorvex")
        qv_s = qv["s"] if qv else None
        line = [job, f"{rows:,}" if rows else "-"]
        line += [fmt_time(e["s"]) if e else "-" for e in entries.values()]
        line += [fmt_ratio(qv_s, entries[p]["s"] if entries[p] else None) for p in peers]
        line.append(f"{qv_s / rows * 1e6:.2f}" if qv_s and rows else "-")
        one = entries.get("quorvex-1t")
        line.append(fmt_ratio(one["s"], qv_s) if one and qv_s else "-")
        table.append(line)
        # Agreement between systems.
        for key in ("rows", "digest"):
            seen = {name: e[key] for name, e in entries.items() if e and key in e}
            if len(set(map(str, seen.values()))) > 1:
                problems.append(f"{job}: {key} differs: {seen}")
    widths = [max(len(str(row[i])) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)))
    print()
    for key, title in (("rss_base", "RSS before loading"), ("rss_load", "RSS after loading"),
                       ("rss_peak", "peak RSS")):
        cells = [f"{results[name][key]:.0f} MB" for name in names]
        print(f"{title:<20}" + "  ".join(f"{name}: {cell}" for name, cell in zip(names, cells)))
    print()
    for job, title in JOBS:
        print(f"  {job:<5} {title}")
    notes = {name: results[name]["W1"]["note"] for name in names if "note" in results[name].get("W1", {})}
    for name, note in notes.items():
        print(f"  W1 on {name}: {note}")
    if problems:
        print("\nDISAGREEMENTS:")
        for line in problems:
            print("  " + line)
        return 1
    print("\nrow counts and digests agree across systems")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="data set D0 instead of D1")
    parser.add_argument("--scale", choices=sorted(SCALES), help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", help="comma-separated jobs (loading always runs)")
    parser.add_argument("--systems", help="comma-separated systems, default all installed")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.scale = args.scale or ("D0" if args.quick else "D1")
    if args.worker:
        worker(args.worker, args.scale, args.reps, set(args.only.split(",")) if args.only else set())
        return 0
    wanted = args.systems.split(",") if args.systems else SYSTEMS
    results = {}
    for name in wanted:
        if not available(name):
            print(f"{name} is not installed; left out", file=sys.stderr)
            continue
        outcome = run_system(name, args)
        if outcome is not None:
            results[name] = outcome
    if not results:
        return 1
    return report(results, args)


if __name__ == "__main__":
    sys.exit(main())
