"""The module's shape: classes, __all__, type objects and the watchdog thread."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import quorvex

# Registration order.
ORDER = ["Graph", "Query", "Edge", "Node", "Term", "Type", "Constant"]
NOT_CONSTRUCTIBLE = ["Query", "Edge", "Node", "Term", "Type"]

# Text signatures of the methods, in table order.
METHOD_SIGNATURES = {
    "Graph": {
        "subgraph": "($self, nodes)",
        "query": "($self)",
        "nodes": "($self)",
        "edges": "($self)",
        "set_node_properties": "($self, map, overwrite=True)",
        "set_edge_properties": "($self, map, overwrite=True)",
    },
    "Query": {
        "create": "($self, pattern)",
        "match": "($self, pattern)",
        "remove": "($self, *variables)",
        "set": "($self, variable, properties, overwrite=True)",
        "execute": "($self)",
        "return_": "($self, *variables)",
        "limit": "($self, limit)",
    },
    "Edge": {"uid": "($self)", "properties": "($self)", "type": "($self)", "term": "($self)"},
    "Node": {"uid": "($self)", "properties": "($self)", "type": "($self)", "term": "($self)"},
    "Term": {"uid": "($self)"},
    "Type": {"uid": "($self)", "as_var": "($self)", "as_arrow": "($self)"},
    "Constant": {},
}
CLASS_SIGNATURES = {"Graph": "(constants=None)", "Constant": "(name, type_schema)"}


def test_all_lists_the_classes_in_registration_order():
    assert quorvex.__all__ == ORDER
    for name in quorvex.__all__:
        assert isinstance(getattr(quorvex, name), type)
    assert quorvex.__doc__ == ""
    # Nothing else is exported: only the classes, __all__ and the module dunders.
    public = {name for name in vars(quorvex) if not name.startswith("__")}
    assert public == set(ORDER)


@pytest.mark.parametrize("name", ORDER)
def test_class_shape(name):
    cls = getattr(quorvex, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    # The type object itself is not immutable.
    cls.extra_attribute = 1
    assert cls.extra_attribute == 1
    del cls.extra_attribute
    # No cyclic GC, no __dict__, no weak references on instances.
    assert "__dict__" not in vars(cls)
    assert "__weakref__" not in vars(cls)


@pytest.mark.parametrize("name", ORDER)
def test_documentation_and_text_signatures(name):
    cls = getattr(quorvex, name)
    if name in CLASS_SIGNATURES:
        assert cls.__text_signature__ == CLASS_SIGNATURES[name]
        assert str(inspect.signature(cls)) == CLASS_SIGNATURES[name].replace("$self, ", "")
    else:
        assert cls.__doc__ is None
    methods = [key for key, value in vars(cls).items() if callable(value) and not key.startswith("__")]
    assert methods == list(METHOD_SIGNATURES[name])
    for method, signature in METHOD_SIGNATURES[name].items():
        assert getattr(cls, method).__text_signature__ == signature


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_classes_without_constructor_refuse_construction(name):
    cls = getattr(quorvex, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create 'builtins.{name}' instances"
    assert type(info.value) is TypeError


def test_refusing_constructor_reads_module_and_qualname_at_call_time():
    name = NOT_CONSTRUCTIBLE[0]
    cls = getattr(quorvex, name)
    cls.__module__ = "elsewhere"
    try:
        with pytest.raises(TypeError, match=rf"^cannot create 'elsewhere\.{name}' instances$"):
            cls(1, key=2)
    finally:
        cls.__module__ = "builtins"


WATCHDOG_HELPERS = textwrap.dedent(
    """
    import os, time

    def thread_names():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            except FileNotFoundError:
                pass
        return names

    def watchdogs():
        # The kernel keeps the first 15 bytes of a thread name.
        return sum(name in ("deadlock-watchd", "deadlock-watchdog") for name in thread_names())

    def wait_for_watchdog():
        # The thread names itself once it runs, which may be just after the
        # import returns.
        deadline = time.monotonic() + 10
        while watchdogs() == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        return watchdogs()
    """
)
exec(WATCHDOG_HELPERS)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads thread names from /proc")
def test_import_starts_exactly_one_watchdog_thread():
    assert wait_for_watchdog() == 1


SECOND_INIT = WATCHDOG_HELPERS + textwrap.dedent(
    """
    import importlib, sys
    import quorvex
    first = quorvex
    print("watchdogs:", wait_for_watchdog())
    threads = len(thread_names())

    del sys.modules["quorvex"]
    try:
        importlib.import_module("quorvex")
    except ImportError as error:
        print("ImportError:", error)
    else:
        print("imported twice")
    time.sleep(0.2)
    print("new threads:", len(thread_names()) - threads, "watchdogs:", watchdogs())
    print("first still works:", first.Constant("c", "A -> B").name)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads thread names from /proc")
def test_second_initialisation_fails_with_import_error_and_starts_no_watchdog():
    result = subprocess.run([sys.executable, "-c", SECOND_INIT], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "watchdogs: 1"
    assert lines[1].startswith("ImportError: ") and "once" in lines[1]
    assert lines[2:] == ["new threads: 0 watchdogs: 1", "first still works: c"]
