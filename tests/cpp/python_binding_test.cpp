// The binding layer against an embedded interpreter: argument matching,
// conversion messages, borrow flags, errors in both directions, faults, type
// creation and module initialisation.

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "python_test_support.hpp"
#include "quorvex/graph/constant.hpp"
#include "quorvex/platform/fault.hpp"
#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/borrow.hpp"
#include "quorvex/python/binding/class_spec.hpp"
#include "quorvex/python/binding/convert.hpp"
#include "quorvex/python/constant.hpp"
#include "quorvex/utils/deadlock_watchdog.hpp"

namespace quorvex::py {
namespace {

using testing::eval;
using testing::exec;
using testing::PythonTest;
using testing::refcount;
using testing::take_error;

class ArgumentsTest : public PythonTest {
 protected:
  // Calls match_arguments with a tuple and a dict built by Python.
  bool match(const Signature& signature, const char* args, const char* kwargs, std::vector<PyObject*>& out,
             PyRef* varargs = nullptr) {
    // The tuple and dict are kept in members rather than locals so that they stay alive after
    // match returns and the objects left in out can still be inspected by the test. A failed eval
    // is reported by the check below, but match_arguments is still called.
    args_ = eval(args);
    kwargs_ = eval(kwargs);
    EXPECT_TRUE(args_ && kwargs_);
    // One slot per parameter, reset to nullptr on every call, so a slot still null afterwards
    // means that parameter was not supplied; reusing one vector across calls depends on this
    // reset.
    out.assign(signature.parameters.size(), nullptr);
    return match_arguments(signature, args_.get(), kwargs_.get(), out, varargs);
  }
  PyRef args_, kwargs_;
};

// The third Signature field is the count of leading required parameters: kGraphLike has one
// parameter and none required, hence the "from 0 to 1" range in the messages below.
constexpr std::array<const char*, 1> kOneOptional = {"constants"};
constexpr Signature kGraphLike{"Graph.__new__()", kOneOptional, 0};
constexpr std::array<const char*, 3> kThree = {"variable", "properties", "overwrite"};
// The first two parameters are required and overwrite is optional, so kSetLike accepts 2 to 3
// positional arguments.
constexpr Signature kSetLike{"Query.set()", kThree, 2};
// All three parameters are required, which exercises the three-name list with a serial comma
// ("'a', 'b', and 'c'") against the two-name "'a' and 'b'".
constexpr Signature kThreeRequired{"X.f()", kThree, 3};
// No named parameters and the varargs flag set: every positional argument goes to the varargs
// tuple, and any keyword is refused as unexpected.
constexpr Signature kVarargs{"Query.remove()", std::span<const char* const>(), 0, true};
constexpr std::array<const char*, 1> kOneRequired = {"limit"};
// The minimum equals the maximum here, so the refusal reads "takes 1" instead of "takes from 1 to
// 1".
constexpr Signature kLimitLike{"Query.limit()", kOneRequired, 1};

TEST_F(ArgumentsTest, RefusalsCarryTheExactMessages) {
  struct Case {
    const Signature* signature;
    const char* args;
    const char* kwargs;
    const char* message;
  };
  // Each row pairs one input with the full TypeError text. A keyword that names a slot already
  // filled by position gives "multiple values", and the missing-argument list names only the
  // parameters still unfilled, in declaration order.
  const Case cases[] = {
      {&kGraphLike, "(1, 2)", "{}", "Graph.__new__() takes from 0 to 1 positional arguments but 2 were given"},
      {&kGraphLike, "(1, 2, 3)", "{}", "Graph.__new__() takes from 0 to 1 positional arguments but 3 were given"},
      {&kLimitLike, "(1, 2)", "{}", "Query.limit() takes 1 positional arguments but 2 were given"},
      {&kSetLike, "(1, 2, 3, 4)", "{}", "Query.set() takes from 2 to 3 positional arguments but 4 were given"},
      {&kGraphLike, "()", "{'x': 1}", "Graph.__new__() got an unexpected keyword argument 'x'"},
      {&kGraphLike, "(1,)", "{'constants': 2}", "Graph.__new__() got multiple values for argument 'constants'"},
      {&kVarargs, "('a', 'b')", "{'variables': 1}", "Query.remove() got an unexpected keyword argument 'variables'"},
      {&kLimitLike, "()", "{}", "Query.limit() missing 1 required positional argument: 'limit'"},
      {&kSetLike, "()", "{'overwrite': False}",
       "Query.set() missing 2 required positional arguments: 'variable' and 'properties'"},
      {&kSetLike, "()", "{'properties': {}}", "Query.set() missing 1 required positional argument: 'variable'"},
      {&kThreeRequired, "()", "{}",
       "X.f() missing 3 required positional arguments: 'variable', 'properties', and 'overwrite'"},
      {&kThreeRequired, "(1,)", "{}", "X.f() missing 2 required positional arguments: 'properties' and 'overwrite'"},
  };
  for (const Case& c : cases) {
    std::vector<PyObject*> out;
    // The expected message is streamed into the failure output so that a failing row identifies
    // itself; its exception is taken before the next row runs.
    EXPECT_FALSE(match(*c.signature, c.args, c.kwargs, out)) << c.message;
    auto error = take_error();
    EXPECT_EQ(error.type, "TypeError");
    EXPECT_EQ(error.message, c.message);
  }
}

// The verb follows the given count ("1 was given") while "arguments" stays plural, as the "takes 1
// positional arguments" row above also shows.
TEST_F(ArgumentsTest, ZeroParametersSayWasForOne) {
  constexpr Signature none{"X.g()", std::span<const char* const>(), 0};
  std::vector<PyObject*> out;
  EXPECT_FALSE(match(none, "(1,)", "{}", out));
  EXPECT_EQ(take_error().message, "X.g() takes 0 positional arguments but 1 was given");
}

TEST_F(ArgumentsTest, FillsByPositionAndKeywordAndLeavesDefaultsUnfilled) {
  std::vector<PyObject*> out;
  ASSERT_TRUE(match(kSetLike, "('v',)", "{'properties': {'a': 1}}", out));
  EXPECT_EQ(testing::utf8(out[0]), "v");
  EXPECT_TRUE(PyDict_Check(out[1]));
  // The keyword properties fills slot 1 even though slot 0 came by position.
  EXPECT_EQ(out[2], nullptr);  // overwrite: the caller applies its default

  // The same vector is reused; match reassigns it, so the optional constants slot reads null.
  ASSERT_TRUE(match(kGraphLike, "()", "{}", out));
  EXPECT_EQ(out[0], nullptr);
}

TEST_F(ArgumentsTest, VarargsCollectEveryPositionalArgument) {
  std::vector<PyObject*> out;
  PyRef rest;
  // rest receives a tuple of all three positionals; with no arguments it is an empty tuple, not
  // null.
  ASSERT_TRUE(match(kVarargs, "('a', 'b', 3)", "{}", out, &rest));
  ASSERT_TRUE(rest);
  EXPECT_EQ(PyTuple_Size(rest.get()), 3);
  ASSERT_TRUE(match(kVarargs, "()", "{}", out, &rest));
  EXPECT_EQ(PyTuple_Size(rest.get()), 0);
}

// argument_error returns nullptr, and only when the pending exception is exactly TypeError does it
// replace it with a TypeError prefixed "argument '<name>': " that keeps the original's cause.
TEST_F(PythonTest, ArgumentErrorWrapsOnlyExactTypeErrorsAndKeepsTheCause) {
  // A TypeError with a cause: the wrapped error keeps that cause.
  exec(
      "def raise_with_cause():\n"
      "    try:\n"
      "        raise KeyError('inner')\n"
      "    except KeyError as e:\n"
      "        raise TypeError('outer') from e\n");
  // The function raises, so eval returns null and the TypeError stays pending for argument_error.
  EXPECT_FALSE(eval("raise_with_cause()"));
  EXPECT_EQ(argument_error("map"), nullptr);
  auto wrapped = take_error();
  EXPECT_EQ(wrapped.type, "TypeError");
  EXPECT_EQ(wrapped.message, "argument 'map': outer");
  // PyException_GetCause returns a new reference, hence steal.
  PyRef cause = PyRef::steal(PyException_GetCause(wrapped.exception.get()));
  ASSERT_TRUE(cause);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.get(), PyExc_KeyError));

  // Other classes, a subclass of TypeError included, pass through unchanged.
  for (const char* code : {"int('x')", "(_ for _ in ()).throw(OverflowError('big'))",
                           "(_ for _ in ()).throw(type('Sub', (TypeError,), {})('sub'))"}) {
    // The generator throw idiom raises an arbitrary exception from an expression, since raise is a
    // statement and eval only takes expressions.
    EXPECT_FALSE(eval(code));
    // The exception is fetched, its address noted, then restored before the call. Finding that
    // same object afterwards proves it was neither wrapped nor replaced.
    PyRef before = fetch_exception();
    PyObject* identity = before.get();
    restore_exception(std::move(before));
    argument_error("x");
    auto after = take_error();
    EXPECT_EQ(after.exception.get(), identity) << code;
  }
}

TEST_F(PythonTest, ConversionMessages) {
  struct Case {
    const char* expression;
    const char* expected;  // what is extracted
    const char* type;
    const char* message;
  };
  // The rows show that bool refuses the int 1 instead of using truthiness, that a tuple of the
  // wrong length is a ValueError while a non-tuple is a TypeError, and that a str is refused as a
  // Sequence with its own message. For 2 ** 100 only the class is checked.
  const Case cases[] = {
      {"1", "str", "TypeError", "'int' object cannot be cast as 'str'"},
      {"None", "bool", "TypeError", "'NoneType' object cannot be cast as 'bool'"},
      {"1", "bool", "TypeError", "'int' object cannot be cast as 'bool'"},
      {"[]", "dict", "TypeError", "'list' object cannot be cast as 'dict'"},
      {"[1, 2]", "tuple", "TypeError", "'list' object cannot be cast as 'tuple'"},
      {"(1, 2, 3)", "tuple", "ValueError", "expected tuple of length 2, but got tuple of length 3"},
      {"'ab'", "Sequence", "TypeError", kStrIsNotAList},
      {"5", "Sequence", "TypeError", "'int' object cannot be cast as 'Sequence'"},
      {"{}", "Sequence", "TypeError", "'dict' object cannot be cast as 'Sequence'"},
      {"-1", "u32", "OverflowError", "out of range integral type conversion attempted"},
      {"4294967296", "u32", "OverflowError", "out of range integral type conversion attempted"},
      {"2 ** 100", "u32", "OverflowError", nullptr},
      {"'1'", "u32", "TypeError", "'str' object cannot be interpreted as an integer"},
      {"1", "Constant", "TypeError", "'int' object cannot be cast as 'Constant'"},
  };
  for (const Case& c : cases) {
    PyRef object = eval(c.expression);
    ASSERT_TRUE(object) << c.expression;
    // Exactly one branch matches each row's extractor name; every extractor signals failure by an
    // empty result or a null pointer and leaves the exception pending.
    const std::string expected = c.expected;
    bool failed = false;
    if (expected == "str") failed = !extract_str(object.get());
    if (expected == "bool") failed = !extract_bool(object.get());
    if (expected == "dict") failed = extract_dict(object.get()) == nullptr;
    if (expected == "tuple") failed = !extract_tuple(object.get(), 2);
    if (expected == "Sequence") failed = !extract_sequence(object.get());
    if (expected == "u32") failed = !extract_u32(object.get());
    if (expected == "Constant") failed = constant_record(object.get()) == nullptr;
    EXPECT_TRUE(failed) << c.expression;
    auto error = take_error();
    EXPECT_EQ(error.type, c.type) << c.expression;
    if (c.message != nullptr) {
      EXPECT_EQ(error.message, c.message) << c.expression;
    }
  }
}

TEST_F(PythonTest, ConversionsThatSucceed) {
  // These are the two ends of the u32 range: 0 and 4294967295 pass, while -1 and 4294967296
  // overflow in the previous test.
  EXPECT_EQ(extract_u32(eval("0").get()), 0u);
  EXPECT_EQ(extract_u32(eval("4294967295").get()), 4294967295u);
  exec("import operator\nclass Index:\n    def __index__(self): return 7\n");
  // An object with __index__ is accepted, so conversion goes through the integer protocol rather
  // than requiring an exact int.
  EXPECT_EQ(extract_u32(eval("Index()").get()), 7u);
  EXPECT_EQ(extract_bool(Py_True), true);
  EXPECT_EQ(extract_bool(Py_False), false);
  // extract_str yields UTF-8 bytes, so U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(extract_str(eval("'\\u00e9'").get()), "\xC3\xA9");

  // extract_tuple with a length of 2 returns the elements as owning references that can be
  // indexed.
  auto tuple = extract_tuple(eval("('a', 'b')").get(), 2);
  ASSERT_TRUE(tuple);
  EXPECT_EQ(testing::utf8((*tuple)[1].get()), "b");

  // Any sequence, read by iteration; errors of the iteration pass through.
  auto items = extract_sequence(eval("range(3)").get());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  exec(
      "class Broken:\n"
      "    def __len__(self): return 1\n"
      "    def __getitem__(self, i): raise LookupError('broken')\n");
  // LookupError is a parent of IndexError, not IndexError itself, so Python's old-style
  // __getitem__ iteration does not treat it as the end of the sequence and it propagates
  // unchanged.
  EXPECT_FALSE(extract_sequence(eval("Broken()").get()));
  auto error = take_error();
  EXPECT_EQ(error.type, "LookupError");

  // Each element goes through the given extractor; the first refusal fails the whole sequence and
  // keeps that element's message.
  auto strings = extract_sequence_of<std::string>(eval("('a', 1)").get(), extract_str);
  EXPECT_FALSE(strings);
  EXPECT_EQ(take_error().message, "'int' object cannot be cast as 'str'");
}

TEST_F(PythonTest, NumpyBooleansConvertThroughTheirBool) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) {
    // A failed import leaves ImportError pending, which must be cleared before skipping.
    PyErr_Clear();
    GTEST_SKIP() << "numpy is not installed";
  }
  exec("import numpy");
  EXPECT_EQ(extract_bool(eval("numpy.bool_(True)").get()), true);
  EXPECT_EQ(extract_bool(eval("numpy.bool_(False)").get()), false);
  // numpy.int64(1) is truthy but is still refused, because only the bool_ type is accepted.
  EXPECT_FALSE(extract_bool(eval("numpy.int64(1)").get()));
  EXPECT_EQ(take_error().message, "'int64' object cannot be cast as 'bool'");
  // Only the module name and the type name decide; an impostor from another
  // module is refused.
  exec("class bool_:\n    def __bool__(self): return True\n");
  EXPECT_FALSE(extract_bool(eval("bool_()").get()));
  EXPECT_EQ(take_error().message, "'bool_' object cannot be cast as 'bool'");
}

// Refusal is immediate and raises RuntimeError: any number of shared borrows may coexist, and an
// exclusive borrow excludes every other borrow. The two refusal texts differ by which side already
// holds the flag.
TEST_F(PythonTest, BorrowFlagsRefuseConflictsWithoutWaiting) {
  BorrowFlag flag;
  {
    SharedBorrow first(flag);
    SharedBorrow second(flag);
    ASSERT_TRUE(first.ok() && second.ok());
    // The refused exclusive guard still runs its destructor at the block's end; the checks at the
    // end of the test show that it leaves no borrow behind.
    ExclusiveBorrow exclusive(flag);
    EXPECT_FALSE(exclusive.ok());
    auto error = take_error();
    EXPECT_EQ(error.type, "RuntimeError");
    EXPECT_EQ(error.message, "Already borrowed");
  }
  {
    ExclusiveBorrow exclusive(flag);
    ASSERT_TRUE(exclusive.ok());
    SharedBorrow shared(flag);
    EXPECT_FALSE(shared.ok());
    auto error = take_error();
    EXPECT_EQ(error.type, "RuntimeError");
    EXPECT_EQ(error.message, "Already mutably borrowed");
    ExclusiveBorrow again(flag);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(take_error().message, "Already borrowed");
  }
  // Once every guard, refused ones included, has gone out of scope, the flag is clear and a new
  // exclusive borrow succeeds.
  EXPECT_FALSE(flag.is_borrowed());
  ExclusiveBorrow after(flag);
  EXPECT_TRUE(after.ok());
}

// Each GraphError variant maps to a fixed Python exception class, and the exception's single
// argument is the report's full text.
TEST_F(PythonTest, ReportsBecomeTheExceptionClassOfTheirVariant) {
  struct Case {
    GraphError error;
    const char* type;
  };
  // A default Uid is enough, since only the mapped class and the text are checked.
  const Uid uid{};
  // Every kind once.
  const Case cases[] = {
      {errors::TypeMismatch{"a", "b", std::nullopt}, "TypeError"},
      {errors::InvalidPattern{"p", "r"}, "ValueError"},
      {errors::SchemaValidation{"s", "r"}, "ValueError"},
      {errors::InvalidIdentifier{"1a", "r"}, "ValueError"},
      {errors::PythonError{"m", std::nullopt}, "RuntimeError"},
      {errors::InvalidType{"r"}, "TypeError"},
      {errors::InvalidTerm{"r"}, "ValueError"},
      {errors::LockError{"read", "m", std::nullopt}, "RuntimeError"},
      {errors::RuntimeError{"m", "c"}, "RuntimeError"},
      {errors::TypeNotFound{uid, std::nullopt}, "KeyError"},
      {errors::TermNotFound{uid, std::nullopt}, "KeyError"},
      {errors::NodeNotFound{uid, std::nullopt}, "KeyError"},
      {errors::EdgeNotFound{{uid, uid}, std::nullopt}, "KeyError"},
      {errors::VariableNotFound{"n", std::nullopt}, "KeyError"},
      {errors::VariableAlreadyExists{"n", std::nullopt}, "KeyError"},
      {errors::NodeAlreadyExists{uid, std::nullopt}, "KeyError"},
      {errors::ContextConflict{"x", "Node", "Edge", std::nullopt}, "ValueError"},
      {errors::IndexCorruption{"m", std::nullopt}, "IndexError"},
      {errors::IndexOutOfRange{3, 2, std::nullopt}, "KeyError"},
      {errors::Infallible{}, "SystemError"},
      {errors::InvalidQuery{"q", "r", std::nullopt}, "ValueError"},
      {errors::InvalidNumberOfArguments{1, 2, std::nullopt}, "ValueError"},
      {errors::ConstantNotFound{"k", std::nullopt}, "KeyError"},
      {errors::HexConversionError{"r", std::nullopt}, "ValueError"},
      {errors::CreationCounterNotFound{std::nullopt}, "RuntimeError"},
  };
  for (const Case& c : cases) {
    ErrorReport report(c.error);
    report.attach("A").attach("B");
    // The expected text is taken after attaching "A" and "B", so whatever the attachments add to
    // to_string must reach the exception argument.
    const std::string text = report.to_string();
    Result<int> result = std::unexpected(std::move(report));
    // An error Result gives an empty value with the exception set.
    EXPECT_FALSE(into_py_result(std::move(result)));
    auto error = take_error();
    EXPECT_EQ(error.type, c.type) << text;
    PyRef args = PyRef::steal(PyObject_GetAttrString(error.exception.get(), "args"));
    ASSERT_EQ(PyTuple_Size(args.get()), 1);
    EXPECT_EQ(testing::utf8(PyTuple_GetItem(args.get(), 0)), text);
  }
  // Success passes the value through, and a default Status counts as success.
  EXPECT_EQ(into_py_result(Result<int>(5)), 5);
  EXPECT_TRUE(into_py_result(Status()));
}

TEST_F(PythonTest, PythonExceptionsBecomePythonErrors) {
  // Bad is defined inside a function so that its qualified name contains "<locals>", and its
  // __str__ raises so that the fallback text is exercised.
  exec(
      "def outer():\n"
      "    class Bad(Exception):\n"
      "        def __str__(self): raise RuntimeError('no text')\n"
      "    return Bad\n"
      "Bad = outer()\n");
  struct Case {
    const char* raise;
    const char* message;
  };
  // The message is the qualified class name, ": ", then str(); the colon stays even when str() is
  // empty. A KeyError's str shows the key's repr, and a lone surrogate becomes U+FFFD (EF BF BD).
  const Case cases[] = {
      {"(_ for _ in ()).throw(ValueError('bad'))", "ValueError: bad"},
      {"(_ for _ in ()).throw(ValueError())", "ValueError: "},
      {"{}['k']", "KeyError: 'k'"},
      {"(_ for _ in ()).throw(Bad())", "outer.<locals>.Bad: <exception str() failed>"},
      {"(_ for _ in ()).throw(ValueError('\\ud800x'))", "ValueError: \xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(eval(c.raise)) << c.raise;
    // graph_error_from_py_err takes the pending exception out of the interpreter, as the next
    // check confirms.
    GraphError error = graph_error_from_py_err();
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "the exception is consumed";
    const auto* python = error.get_if<errors::PythonError>();
    ASSERT_NE(python, nullptr);
    EXPECT_EQ(python->message, c.message);
    EXPECT_FALSE(python->context.has_value());
    // to_string wraps the message as "Python Error: '<message>'".
    EXPECT_EQ(error.to_string(), std::string("Python Error: '") + c.message + "'");
  }
}

TEST_F(PythonTest, EntryPointsTurnFaultsAndAllocationFailuresIntoExceptions) {
  ::testing::internal::CaptureStderr();
  // entry_point runs the lambda and returns the given fallback if it faults. The fault is reported
  // on stderr and raised as InternalFault carrying the fault text.
  PyObject* result = entry_point<PyObject*>(nullptr, []() -> PyObject* { internal_fault("boom"); });
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, nullptr);
  EXPECT_NE(report.find("boom"), std::string::npos);
  auto fault = take_error();
  EXPECT_EQ(fault.type, "InternalFault");
  EXPECT_EQ(fault.message, "boom");
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(fault.exception.get()));
  PyRef bases = PyRef::steal(PyObject_GetAttrString(cls, "__bases__"));
  ASSERT_EQ(PyTuple_Size(bases.get()), 1);
  // InternalFault derives directly from BaseException, so a Python "except Exception" does not
  // catch it.
  EXPECT_EQ(PyTuple_GetItem(bases.get(), 0), PyExc_BaseException);
  EXPECT_FALSE(PyErr_GivenExceptionMatches(fault.exception.get(), PyExc_Exception));

  // std::bad_alloc becomes MemoryError; any other escaping C++ exception becomes InternalFault and
  // is reported on stderr.
  EXPECT_EQ(entry_point(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(take_error().type, "MemoryError");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(entry_point(-1, []() -> int { throw std::runtime_error("stray"); }), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("stray"), std::string::npos);
  EXPECT_EQ(take_error().type, "InternalFault");
}

TEST_F(PythonTest, AWatchdogThatCannotStartEndsTheCallWithTheFaultException) {
  // The spawner has pthread_create's shape; this one refuses with EAGAIN without creating a
  // thread, forcing the watchdog's failure path.
  ThreadSpawner refuse = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) -> int { return EAGAIN; };
  ::testing::internal::CaptureStderr();
  // The lambda would return Py_None, but the spawn failure ends the call with the fallback
  // nullptr.
  PyObject* result = entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    start_deadlock_watchdog(default_deadlock_watchdog_hooks(), refuse);
    return Py_None;
  });
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, nullptr);
  auto fault = take_error();
  EXPECT_EQ(fault.type, "InternalFault");
  // The fault text appends strerror of the spawner's return code.
  EXPECT_EQ(fault.message, std::string("watchdog thread spawn failed: ") + std::strerror(EAGAIN));
  EXPECT_NE(report.find("watchdog thread spawn failed"), std::string::npos);
}

// A class whose type object cannot be built: a method with impossible call
// flags.
PyObject* unused_method(PyObject*, PyObject*) noexcept { return nullptr; }
PyMethodDef broken_methods[] = {
    {"broken", &unused_method, METH_VARARGS | METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Empty gives instances with no payload; basic_size still covers the Instance wrapper.
struct Empty {};
const ClassSpec kBrokenClass{
    .full_name = "builtins.Broken",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<Empty>)),
    .dealloc = &dealloc_instance<Empty>,
    .constructor = nullptr,
    .methods = broken_methods,
};
// No constructor and no method table: used to show that calling the type is refused while C++ can
// still create instances.
const ClassSpec kHiddenClass{
    .full_name = "builtins.Hidden",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<Empty>)),
    .dealloc = &dealloc_instance<Empty>,
    .constructor = nullptr,
};

TEST_F(PythonTest, TypeCreationFailureNamesTheClassAndKeepsTheCause) {
  // The RuntimeError names the class by the part after the last dot, "Broken", and chains the
  // interpreter's SystemError as its cause.
  EXPECT_EQ(type_object(kBrokenClass), nullptr);
  auto error = take_error();
  EXPECT_EQ(error.type, "RuntimeError");
  EXPECT_EQ(error.message, "An error occurred while initializing class Broken");
  PyRef cause = PyRef::steal(PyException_GetCause(error.exception.get()));
  ASSERT_TRUE(cause);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.get(), PyExc_SystemError));
}

TEST_F(PythonTest, ClassesWithoutConstructorRefuseAndInstancesAreMadeInternally) {
  PyTypeObject* type = type_object(kHiddenClass);
  ASSERT_NE(type, nullptr);
  // type_object returns the same type object for a spec on later calls.
  EXPECT_EQ(type_object(kHiddenClass), type) << "created once";
  PyObject* type_object_ = reinterpret_cast<PyObject*>(type);
  EXPECT_FALSE(PyObject_CallObject(type_object_, nullptr));
  auto error = take_error();
  EXPECT_EQ(error.type, "TypeError");
  // The refusal names the class by its full name, unlike the initialisation error above.
  EXPECT_EQ(error.message, "cannot create 'builtins.Hidden' instances");

  // The count is taken before the loop; each PyRef releases its instance at the end of an
  // iteration, so an unchanged count shows that deallocation releases the type reference each
  // instance holds.
  const Py_ssize_t type_refs = refcount(type_object_);
  for (int i = 0; i < 1000; ++i) {
    PyRef instance = new_instance<Empty>(type);
    ASSERT_TRUE(instance);
  }
  EXPECT_EQ(refcount(type_object_), type_refs) << "every instance gives back its reference to the type";
}

// A class built with the method adapters: `get` borrows shared, `run` borrows
// exclusively and calls back into Python while it holds the borrow.
struct Counter {
  long value = 0;
};

PyObject* counter_get(Counter& counter) { return PyLong_FromLong(counter.value); }

constexpr std::array<const char*, 1> kRunParameters = {"callback"};
constexpr Signature kRunSignature{"Counter.run()", kRunParameters, 1};

// The counter is incremented before the callback runs, so a callback that raises still counts. The
// callback's result, or null with its exception, becomes the method's result.
PyObject* counter_run(Counter& counter, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> arguments{};
  if (!match_arguments(kRunSignature, args, kwargs, arguments)) return nullptr;
  ++counter.value;
  return PyObject_CallObject(arguments[0], nullptr);
}

// make_str returns an owning reference, and release hands that new reference to the slot.
PyObject* counter_str(Counter& counter) { return make_str("Counter(" + std::to_string(counter.value) + ")").release(); }

// In CPython's "name($self, ...)\n--\n\n" docstring form, the part before "--" becomes
// __text_signature__, which the script below checks.
PyMethodDef counter_methods[] = {
    noargs_method_def("get", &noargs_method<Counter, BorrowMode::Shared, &counter_get>, "get($self)\n--\n\n"),
    keywords_method_def("run", &keywords_method<Counter, BorrowMode::Exclusive, &counter_run>,
                        "run($self, callback)\n--\n\n"),
    kMethodTableEnd,
};
// The str slot borrows shared, so str() is refused while run holds its exclusive borrow.
const ClassSpec kCounterClass{
    .full_name = "builtins.Counter",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<Counter>)),
    .dealloc = &dealloc_instance<Counter>,
    .constructor = nullptr,
    .str = &unary_slot<Counter, BorrowMode::Shared, &counter_str>,
    .methods = counter_methods,
};

TEST_F(PythonTest, MethodAdaptersBorrowAndRefuseNestedConflicts) {
  PyRef counter = new_instance<Counter>(kCounterClass);
  ASSERT_TRUE(counter);
  // PyDict_SetItemString adds its own reference; counter stays owned by the PyRef.
  PyDict_SetItemString(testing::main_globals(), "counter", counter.get());
  // Three runs each increment once, and each nested call inside them is refused before its body
  // runs, so the count is 3. The run whose callback divides by zero makes it 4, which shows that
  // the exclusive borrow is given back when the callback raises.
  exec(
      "assert type(counter).get.__text_signature__ == '($self)'\n"
      "assert type(counter).run.__text_signature__ == '($self, callback)'\n"
      "assert type(counter).__doc__ is None\n"
      "assert counter.get() == 0 and str(counter) == 'Counter(0)'\n"
      "def expect(error, call):\n"
      "    try:\n"
      "        call()\n"
      "    except RuntimeError as e:\n"
      "        assert type(e) is RuntimeError and e.args == (error,), e.args\n"
      "        return 'refused'\n"
      "    raise AssertionError('not refused')\n"
      "inner = []\n"
      "assert counter.run(lambda: inner.append(expect('Already mutably borrowed', counter.get))) is None\n"
      "assert counter.run(callback=lambda: inner.append(expect('Already borrowed', lambda: counter.run(print)))) is "
      "None\n"
      "assert counter.run(lambda: inner.append(expect('Already mutably borrowed', lambda: str(counter)))) is None\n"
      "assert inner == ['refused'] * 3\n"
      "assert counter.get() == 3 and str(counter) == 'Counter(3)'\n"
      "try:\n"
      "    counter.get(1)\n"
      "except TypeError:\n"
      "    pass\n"
      "else:\n"
      "    raise AssertionError('get takes no arguments')\n"
      "try:\n"
      "    counter.run()\n"
      "except TypeError as e:\n"
      "    assert str(e) == \"Counter.run() missing 1 required positional argument: 'callback'\", e\n"
      "# An exception from the callback passes through, and the borrow is given back.\n"
      "try:\n"
      "    counter.run(lambda: 1 / 0)\n"
      "except ZeroDivisionError:\n"
      "    pass\n"
      "assert counter.get() == 4\n");
}

TEST_F(PythonTest, ConstantRecordsKeepTheSchemaAndItsCaptureNames) {
  struct Case {
    const char* schema;
    std::vector<std::string> parameters;
  };
  // The pattern is kept verbatim, surrounding spaces included. Capture names come in the order
  // shown: the inner a and b before the enclosing r, with duplicates kept; a schema without
  // captures gives an empty list.
  const Case cases[] = {
      {"A -> B", {}},
      {"(r: (a: *) -> (b: *))", {"a", "b", "r"}},
      {"(a: *) -> (a: *)", {"a", "a"}},
      {"  A -> B  ", {}},
  };
  for (const Case& c : cases) {
    auto record = make_constant_record("c", c.schema);
    ASSERT_TRUE(record) << c.schema;
    EXPECT_EQ(record->name, "c");
    EXPECT_EQ(record->type_schema.pattern, c.schema);
    EXPECT_EQ(record->type_parameters, c.parameters);
  }

  // A Constant built from Python carries the same record, which constant_record reads back from
  // the object.
  exec("import quorvex\nconstant = quorvex.Constant('k', '(x: *) -> (y: *)')\n");
  const Constant* record = constant_record(eval("constant").get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type_parameters, (std::vector<std::string>{"x", "y"}));
}

TEST_F(PythonTest, TheModuleInitialisesOncePerProcess) {
  exec("import quorvex\nassert 'Constant' in quorvex.__all__\n");
  // After the import above has run the initialiser, a second call returns null with ImportError.
  EXPECT_EQ(PyInit_quorvex(), nullptr);
  auto error = take_error();
  EXPECT_EQ(error.type, "ImportError");
  EXPECT_EQ(error.message, "the quorvex module may be initialized only once per interpreter process");
}

}  // namespace
}  // namespace quorvex::py
