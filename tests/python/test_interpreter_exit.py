"""A daemon thread that is inside a module call when the interpreter exits.

CPython ends such a thread with pthread_exit when it next waits for the
interpreter lock, which unwinds it through the module's frames. Each script
below keeps a daemon thread calling into the module while that call runs
Python code that waits (so that the thread is inside the call when the main
thread exits); the process must exit cleanly every time."""

import os
import subprocess
import sys
import textwrap

import pytest

import quorvex

# Starts `loop` in a daemon thread, waits until it has gone round a few times,
# then lets the main thread exit while the daemon is busy.
RUN_IN_DAEMON = """
import threading
rounds = threading.Semaphore(0)
def daemon():
    while True:
        loop()
        rounds.release()
threading.Thread(target=daemon, daemon=True).start()
for _ in range(3):
    rounds.acquire()
time.sleep(0.1)
"""

SCRIPTS = {
    # Finalizers of opaque property values, run when the module releases
    # them at the end of each call.
    "release drain": """
        g = quorvex.Graph(); g.query().create("(a:A)").execute()
        class Slow:
            def __del__(self): time.sleep(0.001)
        def loop():
            for _ in range(20):
                g.query().match("(a:A)").set("a", {"v": Slow()}).execute()
    """,
    # Reading a sequence argument item by item.
    "slow sequence": """
        g = quorvex.Graph()
        class Slow:
            def __len__(self): return 10 ** 6
            def __getitem__(self, i):
                time.sleep(0.001)
                if i == 50: raise IndexError
                return "%064x" % i
        def loop():
            g.subgraph(Slow())
    """,
    # Items of a sequence argument that only the module holds, whose
    # finalizers run once it lets go of them (after the first is refused).
    "argument finalizers": """
        g = quorvex.Graph()
        class Item:
            def __del__(self): time.sleep(0.001)
        class Fresh:
            def __len__(self): return 50
            def __getitem__(self, i):
                if i == 50: raise IndexError
                return Item()
        def loop():
            try:
                g.subgraph(Fresh())
            except TypeError:
                pass
    """,
    # An argument's __index__, run while a builder holds the query.
    "slow index": """
        q = quorvex.Graph().query()
        class Slow:
            def __index__(self):
                time.sleep(0.001)
                return 1
        def loop():
            for _ in range(20):
                q.limit(Slow())
    """,
}


def run(script):
    source = "import time\nimport quorvex\n" + textwrap.dedent(script) + RUN_IN_DAEMON
    # The child imports the very module under test.
    module_dir = os.path.dirname(os.path.abspath(quorvex.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    if "libasan" in env.get("LD_PRELOAD", ""):
        # A false report of the sanitizer runtime itself while a thread is
        # unwound by pthread_exit (see the file).
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "asan.supp")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "suppressions=" + suppressions]))
    return subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_a_daemon_thread_inside_a_call_lets_the_interpreter_exit(script):
    # Where the daemon is when the main thread exits varies; a few runs make
    # a crash at any one place likely to show.
    for _ in range(3):
        result = run(script)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
