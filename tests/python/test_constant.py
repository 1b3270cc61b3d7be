"""The Constant class: construction, argument matching and its one attribute."""

import gc
import sys

import pytest

from quorvex import Constant

ARROW = "\n \u2192 "
SCHEMA_NEW = "type schema - new [src\\patterns\\type_schema:38]"


@pytest.mark.parametrize(
    "name, schema",
    [
        ("c", "A -> B"),
        ("", "A"),
        ("a name with spaces", "*"),
        ("True", "(r: (a: *) -> (b: *))"),
        ("\u00e9\u0301 \U0001f600", "  A -> B  "),
    ],
)
def test_name_and_schema_are_taken_as_given(name, schema):
    constant = Constant(name, schema)
    assert constant.name == name
    assert type(constant.name) is str
    assert Constant(type_schema=schema, name=name).name == name


def test_name_is_a_new_str_on_each_read():
    constant = Constant("c" * 40, "A")
    assert constant.name == constant.name
    assert constant.name is not constant.name


def test_objects_compare_and_hash_by_identity():
    a, b = Constant("c", "A -> B"), Constant("c", "A -> B")
    assert a != b
    assert a == a
    assert len({a, b}) == 2
    assert repr(a).startswith("<builtins.Constant object at 0x")


def test_attributes_cannot_be_assigned():
    constant = Constant("c", "A")
    with pytest.raises(AttributeError):
        constant.name = "d"
    with pytest.raises(AttributeError):
        del constant.name
    with pytest.raises(AttributeError):
        constant.other = 1
    assert constant.name == "c"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Constant.__new__() missing 2 required positional arguments: 'name' and 'type_schema'"),
        (("c",), {}, "Constant.__new__() missing 1 required positional argument: 'type_schema'"),
        ((), {"type_schema": "A"}, "Constant.__new__() missing 1 required positional argument: 'name'"),
        (("c", "A", "x"), {}, "Constant.__new__() takes 2 positional arguments but 3 were given"),
        (("c", "A", "x", "y"), {}, "Constant.__new__() takes 2 positional arguments but 4 were given"),
        (("c", "A"), {"x": 1}, "Constant.__new__() got an unexpected keyword argument 'x'"),
        (("c",), {"name": "d"}, "Constant.__new__() got multiple values for argument 'name'"),
        (
            ("c", "A"),
            {"type_schema": "B"},
            "Constant.__new__() got multiple values for argument 'type_schema'",
        ),
        ((1, "A"), {}, "argument 'name': 'int' object cannot be cast as 'str'"),
        ((None, 1), {}, "argument 'name': 'NoneType' object cannot be cast as 'str'"),
        (("c", 1), {}, "argument 'type_schema': 'int' object cannot be cast as 'str'"),
        (("c", b"A"), {}, "argument 'type_schema': 'bytes' object cannot be cast as 'str'"),
        (("c",), {"type_schema": ["A"]}, "argument 'type_schema': 'list' object cannot be cast as 'str'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Constant(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


def test_str_subclass_is_accepted_and_its_text_kept():
    class Name(str):
        pass

    constant = Constant(Name("sub"), Name("A"))
    assert constant.name == "sub"
    assert type(constant.name) is str


def test_text_without_utf8_form_raises_the_interpreters_error_unwrapped():
    with pytest.raises(UnicodeEncodeError):
        Constant("\ud800", "A")


PARSE_48 = "type schema - parse pattern [src\\patterns\\type_schema:48]"
PARSE_46 = "type schema - parse pattern [src\\patterns\\type_schema:46]"


@pytest.mark.parametrize(
    "schema, text",
    [
        ("", "Schema Validation Failed for '': Empty pattern" + ARROW + SCHEMA_NEW + ARROW + PARSE_48),
        ("   ", "Schema Validation Failed for '': Empty pattern" + ARROW + SCHEMA_NEW + ARROW + PARSE_48),
        (
            "(a",
            "Schema Validation Failed for '(a': Unbalanced parentheses: too many opening parentheses"
            + ARROW + SCHEMA_NEW + ARROW + PARSE_46,
        ),
    ],
)
def test_invalid_schema_raises_the_schema_error_unchanged(schema, text):
    with pytest.raises(ValueError) as info:
        Constant("c", schema)
    assert type(info.value) is ValueError
    assert info.value.args == (text,)


def test_deeply_nested_schema_fails_cleanly():
    with pytest.raises(ValueError):
        Constant("c", "(" * 100000 + "A" + ")" * 100000)
    with pytest.raises(ValueError):
        Constant("c", "A -> " * 100000 + "A")


def test_no_reference_leaks_over_many_constructions():
    name, schema, wrong = "a constant name", "(r: (a: *) -> (b: *))", object()
    kwargs = {"name": name, "type_schema": schema}
    watched = [name, schema, wrong, kwargs, Constant]
    gc.collect()
    before = [sys.getrefcount(value) for value in watched]
    objects_before = len(gc.get_objects())
    for _ in range(20000):
        constant = Constant(name, schema)
        assert constant.name == name
        Constant(**kwargs)
        for args in ((wrong, schema), (name, wrong), (name, "(a"), (name,), (name, schema, wrong)):
            try:
                Constant(*args)
            except (TypeError, ValueError):
                pass
    del constant, args
    gc.collect()
    assert [sys.getrefcount(value) for value in watched] == before
    assert len(gc.get_objects()) - objects_before < 100
