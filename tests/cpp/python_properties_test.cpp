// Property values and maps to and from Python objects, and the release of
// opaque Python values dropped on threads that may not touch Python.

#include <string>
#include <thread>
#include <vector>

#include "python_test_support.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/python/properties.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex::py {
namespace {

using testing::eval;
using testing::exec;
using testing::PythonTest;
using testing::refcount;
using testing::take_error;

// The separator that a report's to_string puts between the error and each context text. Every
// expected report below is the error text followed by one separator and one context text per
// level, with the outermost level first.
const std::string kArrow = "\n \xE2\x86\x92 ";
// Context texts that a conversion adds at the level where it stops: an int, a string, a list or a
// dict. A failure nested in containers carries one text per enclosing container, before the text
// of the failing leaf.
const std::string kInt = "from py - int [src\\properties:170]";
const std::string kString = "from py - string [src\\properties:184]";
const std::string kList = "from py - list [src\\properties:191]";
const std::string kDict = "from py - dict [src\\properties:202]";

// Fixture on the embedded interpreter; the test thread holds the interpreter lock for the whole
// test.
class PropertiesTest : public PythonTest {
 protected:
  // Evaluates the expression in __main__ and converts the resulting object. The PyRef keeps a
  // reference to the object through the conversion and gives it back on return.
  Result<PropertyValue> convert(const char* expression) {
    PyRef object = eval(expression);
    EXPECT_TRUE(object) << expression;
    return py_to_value(object.get());
  }
  // The text of the report of a failed conversion.
  std::string failure(const char* expression) {
    // An unexpected success returns an empty string, so the caller's EXPECT_EQ fails and shows a
    // value instead of calling error() on a success. A failure must also carry a PythonError as
    // its current error.
    auto value = convert(expression);
    EXPECT_FALSE(value) << expression;
    if (value) return "";
    EXPECT_TRUE(value.error().current_error().is<errors::PythonError>());
    return value.error().to_string();
  }
};

// IntEnum, str, list and dict subclasses convert by the kind of their base, while a float
// subclass, None, tuples, sets and bytes stay opaque. The int range is exactly signed 64-bit: "-2
// ** 63" parses as -(2**63) and converts, and 2**63 fails in the next test.
TEST_F(PropertiesTest, KindsFollowTheOrderOfTests) {
  exec(
      "import enum\n"
      "class Number(enum.IntEnum):\n    three = 3\n"
      "class Real(float): pass\n"
      "class Text(str): pass\n"
      "class Items(list): pass\n"
      "class Table(dict): pass\n");
  struct Case {
    const char* expression;
    PropertyValue::Kind kind;
    const char* text;
  };
  // Map texts list keys in sorted order, so {'b': 1, 'a': ...} prints "a" first. A None nested in
  // a map is opaque like a top-level None.
  const Case cases[] = {
      {"True", PropertyValue::Kind::Bool, "true"},
      {"False", PropertyValue::Kind::Bool, "false"},
      {"Number.three", PropertyValue::Kind::Int, "3"},
      {"-2 ** 63", PropertyValue::Kind::Int, "-9223372036854775808"},
      {"2 ** 63 - 1", PropertyValue::Kind::Int, "9223372036854775807"},
      {"1.5", PropertyValue::Kind::Float, "1.5"},
      {"float('nan')", PropertyValue::Kind::Float, "NaN"},
      {"float('-inf')", PropertyValue::Kind::Float, "-inf"},
      {"'a\"b'", PropertyValue::Kind::String, "\"a\\\"b\""},
      {"Text('t')", PropertyValue::Kind::String, "\"t\""},
      {"[1, 'x', [True]]", PropertyValue::Kind::Array, "[1, \"x\", [true]]"},
      {"Items([1])", PropertyValue::Kind::Array, "[1]"},
      {"{'b': 1, 'a': {'c': None}}", PropertyValue::Kind::Map,
       "#{\"a\": #{\"c\": quorvex::properties::PyOpaque}, \"b\": 1}"},
      {"Table(x=1.0)", PropertyValue::Kind::Map, "#{\"x\": 1.0}"},
      {"None", PropertyValue::Kind::PyOpaque, "quorvex::properties::PyOpaque"},
      {"Real(1.5)", PropertyValue::Kind::PyOpaque, "quorvex::properties::PyOpaque"},
      {"(1, 2)", PropertyValue::Kind::PyOpaque, "quorvex::properties::PyOpaque"},
      {"{1, 2}", PropertyValue::Kind::PyOpaque, "quorvex::properties::PyOpaque"},
      {"b'x'", PropertyValue::Kind::PyOpaque, "quorvex::properties::PyOpaque"},
  };
  for (const Case& c : cases) {
    auto value = convert(c.expression);
    // ASSERT, not EXPECT: on a failure value-> would be invalid.
    ASSERT_TRUE(value) << c.expression << ": " << value.error().to_string();
    EXPECT_EQ(value->kind(), c.kind) << c.expression;
    EXPECT_EQ(value->to_string(), c.text) << c.expression;
  }
}

TEST_F(PropertiesTest, FailuresCarryOneContextTextPerLevel) {
  // 2**63 is one past the largest signed 64-bit value, so only the int level reports. In the next
  // case the list adds its text before the int's.
  EXPECT_EQ(failure("2 ** 63"), "Python Error: 'OverflowError: int too big to convert'" + kArrow + kInt);
  EXPECT_EQ(failure("[0, 1, 2 ** 64]"),
            "Python Error: 'OverflowError: int too big to convert'" + kArrow + kList + kArrow + kInt);
  // Four levels, outermost first: dict, list, dict, then the int where the overflow arose.
  EXPECT_EQ(failure("{'a': [{'b': 2 ** 64}]}"), "Python Error: 'OverflowError: int too big to convert'" + kArrow +
                                                    kDict + kArrow + kList + kArrow + kDict + kArrow + kInt);
  // A lone surrogate cannot be encoded as UTF-8. The string level fails with a UnicodeEncodeError,
  // whose message is checked only by its prefix and its final context text.
  const std::string surrogate = failure("'\\ud800'");
  EXPECT_EQ(surrogate.rfind("Python Error: 'UnicodeEncodeError: ", 0), 0u) << surrogate;
  EXPECT_TRUE(surrogate.ends_with(kArrow + kString)) << surrogate;
  // A key that is not text: the cast error, no context text at this level.
  EXPECT_EQ(failure("{1: 'a'}"), "Python Error: 'TypeError: 'int' object cannot be cast as 'str''");
  // The enclosing list still adds its text; the dict whose key failed adds none.
  EXPECT_EQ(failure("[{1: 'a'}]"), "Python Error: 'TypeError: 'int' object cannot be cast as 'str''" + kArrow + kList);
  // The failed conversions leave no exception pending, because each report carries its error
  // instead.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(PropertiesTest, SelfContainingAndTooDeepContainersFailInsteadOfCrashing) {
  exec(
      "loop = []\nloop.append(loop)\n"
      "table = {}\ntable['self'] = [table]\n"
      "def nest(depth):\n"
      "    value = 1\n"
      "    for _ in range(depth):\n"
      "        value = [value]\n"
      "    return value\n"
      "shared = [1]\n");
  // Only containers already entered on the current path add a text. loop reports one list, and
  // table reports dict then list, because the container met a second time fails before adding its
  // own.
  EXPECT_EQ(failure("loop"),
            "Python Error: 'a list or dict that contains itself cannot be converted'" + kArrow + kList);
  EXPECT_EQ(failure("table"), "Python Error: 'a list or dict that contains itself cannot be converted'" + kArrow +
                                  kDict + kArrow + kList);
  // The same list twice side by side is not a cycle.
  auto twice = convert("[shared, shared, {'a': shared}]");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->to_string(), "[[1], [1], #{\"a\": [1]}]");

  // Exactly kMaxNestingDepth levels convert, report that depth, and go back to Python.
  auto deepest = convert(("nest(" + std::to_string(kMaxNestingDepth) + ")").c_str());
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->depth(), kMaxNestingDepth);
  auto converted_back = value_to_py(*deepest);
  ASSERT_TRUE(converted_back);

  // One level more fails with the depth message. nest(100000) shows that the limit stops the walk
  // long before the native stack runs out, and only the phrase is checked there.
  const std::string deeper = failure(("nest(" + std::to_string(kMaxNestingDepth + 1) + ")").c_str());
  EXPECT_EQ(deeper.rfind("Python Error: 'lists and dicts nested deeper than 256 levels cannot be converted'", 0), 0u);
  const std::string very_deep = failure("nest(100000)");
  EXPECT_NE(very_deep.find("nested deeper"), std::string::npos);
}

TEST_F(PropertiesTest, ValuesGoBackAsTheSameKindsAndOpaqueObjectsAsThemselves) {
  exec(
      "class Real(float): pass\n"
      "marker = object()\n"
      "source = {'b': [1, 2.5, 'x', True, None], 'a': {'t': (1,), 'm': marker, 'r': Real(2)}, 'n': float('nan')}\n");
  PyRef source = eval("source");
  auto value = py_to_value(source.get());
  ASSERT_TRUE(value);
  auto back = value_to_py(*value);
  ASSERT_TRUE(back);
  // PyDict_SetItemString takes its own reference, so back still owns its object.
  PyDict_SetItemString(testing::main_globals(), "back", back->get());
  // Keys come back sorted (a, b, n) although the source order is b, a, n. Opaque values return as
  // the very same objects, while lists and dicts are rebuilt as new ones. NaN stays a float that
  // is unequal to itself.
  exec(
      "assert list(back) == ['a', 'b', 'n'], list(back)\n"
      "assert back['b'] == [1, 2.5, 'x', True, None]\n"
      "assert [type(v) for v in back['b']] == [int, float, str, bool, type(None)]\n"
      "assert back['a']['m'] is marker and back['a']['t'] is source['a']['t']\n"
      "assert back['a']['r'] is source['a']['r']\n"
      "assert back['n'] != back['n']\n"
      "assert back is not source and back['b'] is not source['b']\n");
  // The unit value converts to None.
  auto unit = value_to_py(PropertyValue::unit());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->get(), Py_None);
}

TEST_F(PropertiesTest, PropertyMapsAreMadeFromDictsOnly) {
  const std::string root =
      "Python Error: 'Root of PropertyMap should be a Dict' (property map new [src\\properties:82])";
  // Any root that is not a dict gets the same report: a RuntimeError with the root message and no
  // chain of context texts.
  for (const char* expression : {"[]", "'x'", "None", "5", "(1,)"}) {
    PyRef object = eval(expression);
    auto map = property_map_new(object.get());
    ASSERT_FALSE(map) << expression;
    EXPECT_EQ(map.error().to_string(), root) << expression;
    EXPECT_EQ(exception_class(map.error().current_error()), PyExc_RuntimeError);
  }
  PyRef bad = eval("{'k': [2 ** 70]}");
  auto failed = property_map_new(bad.get());
  ASSERT_FALSE(failed);
  // A failure inside the dict keeps the value path's chain and puts "property map - new" before
  // it.
  EXPECT_EQ(failed.error().to_string(), "Python Error: 'OverflowError: int too big to convert'" + kArrow +
                                            "property map - new [src\\properties:77]" + kArrow + kDict + kArrow +
                                            kList + kArrow + kInt);

  PyRef empty = eval("{}");
  auto map = property_map_new(empty.get());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->to_string(), "{}");

  PyRef dict = eval("{'b': 'x', 'a': 1, 'B': None}");
  map = property_map_new(dict.get());
  ASSERT_TRUE(map);
  // Keys sort by byte value, so 'B' (0x42) precedes 'a' (0x61). The dict built from the entries
  // keeps that order.
  EXPECT_EQ(map->to_string(), "{B: quorvex::properties::PyOpaque, a: 1, b: \"x\"}");
  PyRef out = property_entries_into_py_object(map->entries());
  ASSERT_TRUE(out);
  PyDict_SetItemString(testing::main_globals(), "out", out.get());
  exec("assert list(out.items()) == [('B', None), ('a', 1), ('b', 'x')], out\n");
}

// A dict becomes a map without first becoming a map value: the map, or the
// report, is the one the value path gives, also for keys that are equal as
// text but distinct as dict keys (the later one wins) and for failures.
TEST_F(PropertiesTest, DictsConvertAsTheirValueWould) {
  // Key hashes and compares by identity, so the two Key('k') are distinct dict keys with equal
  // text. Both map to key k, and the later value, 2, wins.
  exec(
      "class Key(str):\n"
      "    def __hash__(self): return id(self)\n"
      "    def __eq__(self, other): return self is other\n"
      "twins = {Key('k'): 1, 'a': 0, Key('k'): 2}\n"
      "def nest(depth):\n"
      "    value = 1\n"
      "    for _ in range(depth):\n"
      "        value = [value]\n"
      "    return value\n");
  // The outer dict is one level, so nest(kMaxNestingDepth - 1) reaches the limit exactly and
  // deeper exceeds it by one.
  const std::string deepest = "{'d': nest(" + std::to_string(kMaxNestingDepth - 1) + ")}";
  const std::string deeper = "{'d': nest(" + std::to_string(kMaxNestingDepth) + ")}";
  for (const std::string& expression :
       {std::string("{'b': 'x', 'a': 1, 'B': None}"), std::string("twins"), std::string("{'z': {'y': [1, {'x': 2}]}}"),
        std::string("{'k': [2 ** 70]}"), std::string("{1: 2}"), std::string("{'a': 1, 2: 3}"), deepest, deeper}) {
    PyRef dict = eval(expression.c_str());
    ASSERT_TRUE(dict) << expression;
    auto direct = property_map_new(dict.get());
    const std::string direct_error = testing::pending_error_text();
    auto value = py_to_value(dict.get());
    const std::string value_error = testing::pending_error_text();
    ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(value)) << expression;
    EXPECT_EQ(direct_error, value_error) << expression;
    if (!value) {
      // A failing direct conversion gives the value path's report with the "property map - new"
      // context appended.
      EXPECT_EQ(direct.error().to_string(),
                ErrorReport(value.error()).attach("property map - new [src\\properties:77]").to_string())
          << expression;
      continue;
    }
    // On success, the direct map must print the same as a map built from the map value's released
    // entries.
    EXPECT_EQ(direct->to_string(), PropertyMap::from_entries(*std::move(*value).release_map()).to_string())
        << expression;
  }
  PyRef twins = eval("twins");
  EXPECT_EQ(property_map_new(twins.get())->to_string(), "{a: 0, k: 2}");
}

// Every reference that a conversion takes is given back: many round trips
// leave the reference counts of the converted objects, and the interpreter's
// count of allocated blocks, where they were.
TEST_F(PropertiesTest, ConversionsLeakNoReferences) {
  exec(
      "marker = object()\n"
      "key = 'a key'\n"
      "text = 'a text value'\n"
      "source = {key: [1, 2.5, text, marker, {'inner': (marker,)}], 'b': None, 'c': 10 ** 12}\n"
      "failing = {key: [marker, 2 ** 70]}\n");
  PyRef source = eval("source");
  PyRef failing = eval("failing");
  PyRef marker = eval("marker");
  PyRef key = eval("key");
  PyRef text = eval("text");
  const std::vector<PyObject*> watched = {source.get(), failing.get(), marker.get(), key.get(), text.get()};
  // Snapshot of the reference counts of the watched objects, in the order of watched.
  auto counts = [&] {
    std::vector<Py_ssize_t> out;
    for (PyObject* object : watched) out.push_back(refcount(object));
    return out;
  };
  auto round_trip = [&] {
    // Each round trip runs as an entry point, so releases queued during it are drained when it
    // ends, before the counts are read.
    entry_point(0, [&] {
      auto map = property_map_new(source.get());
      EXPECT_TRUE(map);
      if (!map) return 0;
      PyRef dict = property_entries_into_py_object(map->entries());
      EXPECT_TRUE(dict);
      // The failing conversion is included so that references taken before the overflow are also
      // shown to come back.
      EXPECT_FALSE(property_map_new(failing.get()));
      return 0;
    });
  };
  // This trip runs before both baselines are taken, so one-time allocations are not counted as
  // growth.
  round_trip();  // first use warms caches (e.g. the UTF-8 form of the strs)
  PyRef blocks_before = eval("__import__('sys').getallocatedblocks()");
  const auto before = counts();
  // A leak of even one reference per trip would raise a count by 20000. The block bound of 100
  // tolerates interpreter noise but not growth proportional to the trips.
  for (int i = 0; i < 20000; ++i) round_trip();
  EXPECT_EQ(counts(), before);
  PyRef blocks_after = eval("__import__('sys').getallocatedblocks()");
  const long growth = PyLong_AsLong(blocks_after.get()) - PyLong_AsLong(blocks_before.get());
  RecordProperty("allocated_block_growth", std::to_string(growth));
  EXPECT_LT(growth, 100) << "allocated blocks grew by " << growth;
  EXPECT_EQ(pending_release_count(), 0u);
}

TEST_F(PythonTest, OpaqueValuesDroppedOnOtherThreadsWaitForTheNextEntryPoint) {
  PyRef object = eval("object()");
  const Py_ssize_t base = refcount(object.get());
  auto value = py_to_value(object.get());
  ASSERT_TRUE(value);
  // An opaque value holds one reference of its own to the Python object.
  EXPECT_EQ(refcount(object.get()), base + 1);

  // A thread that never holds the interpreter lock drops the last copy.
  std::thread([moved = std::move(*value)]() mutable { moved = PropertyValue(); }).join();
  value = PropertyValue();
  EXPECT_EQ(refcount(object.get()), base + 1) << "not released off the interpreter lock";
  EXPECT_EQ(pending_release_count(), 1u);
  // An empty entry point is enough to drain the queue.
  entry_point(0, [] { return 0; });  // the next call
  EXPECT_EQ(refcount(object.get()), base);
  EXPECT_EQ(pending_release_count(), 0u);
}

TEST_F(PythonTest, OpaqueValuesDroppedOnPoolThreadsAreReleasedWhenTheCallEnds) {
  // Refcounts are read on the tuple, which is what the opaque value holds.
  PyRef object = eval("[]");  // a list would convert; keep it opaque inside a tuple
  PyRef holder = PyRef::steal(PyTuple_Pack(1, object.get()));
  const Py_ssize_t base = refcount(holder.get());
  entry_point(0, [&] {
    auto value = py_to_value(holder.get());
    EXPECT_TRUE(value);
    if (!value) return 0;
    std::vector<PropertyValue> copies(64, *value);
    value = PropertyValue();
    // The copies die on pool threads. The last one queues the one release, which waits for the end
    // of the outer call.
    auto status = parallel_for_each(copies.size(), [&](std::size_t i) -> Status {
      copies[i] = PropertyValue();  // every copy goes away on some thread
      return {};
    });
    EXPECT_TRUE(status);
    EXPECT_EQ(refcount(holder.get()), base + 1) << "still owned by the queue while the call runs";
    EXPECT_EQ(pending_release_count(), 1u);
    return 0;
  });
  EXPECT_EQ(refcount(holder.get()), base);
  EXPECT_EQ(pending_release_count(), 0u);
}

// Outside any call, on the thread holding the lock, dropping the value releases the reference at
// once and queues nothing.
TEST_F(PythonTest, OutsideEntryPointsTheInterpreterThreadReleasesAtOnce) {
  PyRef object = eval("object()");
  const Py_ssize_t base = refcount(object.get());
  {
    auto value = py_to_value(object.get());
    ASSERT_TRUE(value);
    EXPECT_EQ(refcount(object.get()), base + 1);
  }
  EXPECT_EQ(refcount(object.get()), base);
  EXPECT_EQ(pending_release_count(), 0u);
}

// A finalizer never runs inside a destructor during a call: the interpreter
// may end the thread there at exit, and a destructor cannot let that unwind
// through. Last references wait for the end of the outermost call; others
// are dropped at once.
TEST_F(PythonTest, ALastReferenceDroppedDuringACallIsReleasedWhenTheCallEnds) {
  exec(
      "finalized = []\n"
      "class Tracked:\n"
      "    def __del__(self):\n"
      "        finalized.append(1)\n"
      "kept = Tracked()\n");
  auto finalized = [] {
    PyRef count = eval("len(finalized)");
    return PyLong_AsLong(count.get());
  };
  PyRef kept = eval("kept");
  const Py_ssize_t base = refcount(kept.get());
  entry_point(0, [&] {
    { PyRef last = eval("Tracked()"); }
    EXPECT_EQ(finalized(), 0);
    EXPECT_GE(pending_release_count(), 1u);
    { PyRef shared = PyRef::borrow(kept.get()); }
    EXPECT_EQ(refcount(kept.get()), base) << "a reference that is not the last is dropped at once";
    // A nested entry point does not drain; only the outermost call's end runs the finalizer.
    entry_point(0, [] { return 0; });
    EXPECT_EQ(finalized(), 0) << "a nested call leaves the queue to the outer one";
    return 0;
  });
  EXPECT_EQ(pending_release_count(), 0u);
  EXPECT_EQ(finalized(), 1);
}

TEST_F(PythonTest, DrainingKeepsAPendingExceptionInPlace) {
  exec(
      "class Noisy:\n"
      "    def __del__(self):\n"
      "        try:\n"
      "            raise KeyError('inside finalizer')\n"
      "        except KeyError:\n"
      "            pass\n");
  PyRef noisy = eval("Noisy()");
  // The value takes its own reference, so the reset below leaves the value's reference as the last
  // one.
  auto value = py_to_value(noisy.get());
  ASSERT_TRUE(value);
  noisy.reset();
  std::thread([moved = std::move(*value)]() mutable { moved = PropertyValue(); }).join();
  value = PropertyValue();
  ASSERT_EQ(pending_release_count(), 1u);
  // The error is set before draining. The finalizer's caught KeyError must not replace or clear
  // it.
  PyErr_SetString(PyExc_ValueError, "the call's own error");
  // The drain returns how many queued releases it performed.
  EXPECT_EQ(drain_pending_releases(), 1u);
  auto error = take_error();
  EXPECT_EQ(error.type, "ValueError");
  EXPECT_EQ(error.message, "the call's own error");
}

}  // namespace
}  // namespace quorvex::py
