"""The worker pool when its threads cannot be created: the call that tried
raises MemoryError and changes nothing, and a later call starts the workers
once the address space allows it."""

import os
import subprocess
import sys
import textwrap

import pytest

# The number of the pool's threads running in the calling process.
WORKERS = textwrap.dedent("""
    import glob

    def workers():
        names = []
        for path in glob.glob("/proc/self/task/*/comm"):
            try:
                with open(path) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names.count("quorvex-worker")
""")

SCRIPT = WORKERS + textwrap.dedent("""
    import resource, quorvex

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    g = quorvex.Graph()
    for i in range(64):
        g.query().create("(a:A%d)" % i).execute()
    assert workers() == 0, "the pool started before the test"
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the query, none for 15 worker stacks.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 8 * 1024 * 1024, hard))
    try:
        g.query().match("(a)").set("a", {"v": 1}).execute()
        print("no error")
    except MemoryError:
        print("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert workers() == 0
    rows = g.query().match("(a)").return_("a")
    print(len(rows), sum(1 for row in rows if "v:" in str(row["a"])))
    g.query().match("(a)").set("a", {"v": 2}).execute()
    print("workers", workers() > 0)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves its own address space; a limit on it is not testable")
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to name the pool's threads")
def test_pool_that_cannot_start_raises_memory_error_then_starts_later():
    env = dict(os.environ, QUORVEX_NUM_THREADS="16")
    result = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split("\n")[:3] == ["MemoryError", "64 0", "workers True"], result.stdout + result.stderr


ONE_ROW_SCRIPT = WORKERS + textwrap.dedent("""
    import quorvex

    g = quorvex.Graph([quorvex.Constant("imp", "(a: *) -> (b: *)")])
    queries = [
        lambda i: g.query().create("(a:P%d {k: %d, g: 3})" % (i, i)).execute(),
        lambda i: g.query().create("(a:P%d)-[e]->(b:P%d)" % (i, i + 1)).execute(),
        lambda i: g.query().create("(a:X%d {k: 1})-[e]->(b:Y%d {k: 2})" % (i, i)).execute(),
        lambda i: g.query().create("(a:S%d)" % i).set("a", {"v": i}).execute(),
        lambda i: g.query().create("(a:L%d)" % i).limit(1).create("(a)-[e]->(b:M%d)" % i).execute(),
        lambda i: g.query().create("(a:R%d)" % i).remove("a").execute(),
        lambda i: g.query().create("(a:T%d)-[e]->(b:U%d)" % (i, i)).return_("a", "e", "b"),
    ]
    for i in range(50):
        for query in queries:
            query(i)
    print("workers", workers())
""")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to name the pool's threads")
def test_one_row_queries_run_without_the_pool():
    # Loading a store is one small query after another: a loop of one row
    # that reached for the pool would start its threads and pay a wake-up
    # per query for nothing.
    env = dict(os.environ, QUORVEX_NUM_THREADS="8")
    result = subprocess.run([sys.executable, "-c", ONE_ROW_SCRIPT], capture_output=True, text=True, timeout=120,
                            env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split("\n")[0] == "workers 0", result.stdout + result.stderr
