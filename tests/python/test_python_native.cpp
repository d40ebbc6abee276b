// The Python layer's native side under an embedded interpreter: value
// classification, the sequence wrapper, the error raiser and the module's
// own objects, with the module registered as a built-in.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "python/Python_Classify.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Sequence.h"
#include "python/Python_Types.h"
#include "PythonTestUtil.h"

namespace zq {
namespace {

// Gives the bootstrap the plain no-argument signature that Python's table of built-in modules
// calls on the first import.
PyObject* InitMySQL() { return MySQLModuleBootstrap(); }

// One interpreter for the whole binary. Python's objects are allocated
// with malloc so the leak checker sees every reference to native memory.
class PythonEnvironment : public ::testing::Environment {
 public:
  // The order matters: the allocator is fixed by preinitialization, before Python allocates
  // anything, and the built-in module must be in the table before the interpreter starts.
  void SetUp() override {
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    ASSERT_FALSE(PyStatus_Exception(Py_PreInitialize(&pre)));
    ASSERT_EQ(PyImport_AppendInittab("mysql", InitMySQL), 0);
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    // Cleared before the status is checked, because a failing ASSERT returns at once and would
    // leak what the configuration holds.
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status));
    // Creates the module that later tests get from TPythonModule::Current(), and leaves these
    // names in __main__, where the script of ModuleObjectsAndTables finds them.
    ASSERT_EQ(PyRun_SimpleString("import mysql, datetime, array"), 0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// The initializer registers the environment during static initialization, before the tests run.
// The framework takes ownership of the object, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

TEST(PythonClassify, ValuesAndTypes) {
  using P = TPythonType;
  // Several rows depend on which check comes first: True is also an int, a datetime is also a
  // date, and the class int is also callable, yet each must get its narrower kind. Text('x') shows
  // that a subclass of str still counts as text.
  const std::pair<const char*, P> cases[] = {
      {"None", P::ptNone},
      {"int", P::ptType},
      {"True", P::ptBool},
      {"1", P::ptLong},
      {"1.5", P::ptFloat},
      {"float('nan')", P::ptFloat},
      {"'x'", P::ptUnicode},
      {"Text('x')", P::ptUnicode},
      {"b'x'", P::ptBytes},
      {"mysql.Binary(b'x')", P::ptBinary},
      {"(1,)", P::ptTuple},
      {"[1]", P::ptList},
      {"{}", P::ptDict},
      {"array.array('i')", P::ptArray},
      {"datetime.datetime(2024, 1, 1)", P::ptDateTime},
      {"datetime.date(2024, 1, 1)", P::ptDate},
      {"datetime.time(1, 2)", P::ptTime},
      {"mysql.STRING", P::ptDbType},
      {"description()", P::ptDescription},
      {"mysql.NaN", P::ptNaN},
      {"type(mysql.NaN)()", P::ptNaN},
      {"mysql.Infinity", P::ptInfinity},
      {"-mysql.Infinity", P::ptNegInfinity},
      {"(x for x in ())", P::ptIterator},
      {"iter(range(3))", P::ptIterator},
      {"lambda: 0", P::ptCallable},
      {"len", P::ptCallable},
      {"decimal.Decimal('1.5')", P::ptDecimal},
      {"Plain()", P::ptUnknown},
      {"object()", P::ptUnknown},
  };
  for (const auto& [expression, expected] : cases) {
    TPyRef value = Eval(expression);
    ASSERT_TRUE(value) << expression;
    EXPECT_EQ(ClassifyPythonObject(value.Get()), expected)
        << expression << " gave " << PythonTypeName(ClassifyPythonObject(value.Get()));
  }
  EXPECT_EQ(ClassifyPythonObject(nullptr), P::ptUnknown);
  // Here the type object itself is passed, and the answer is the kind its instances have.
  // Classifying a type as an object gives ptType instead, as the "int" row shows.
  EXPECT_EQ(ClassifyPythonType(&PyBool_Type), P::ptBool);
  EXPECT_STREQ(PythonTypeName(P::ptDateTime), "datetime.datetime");
  EXPECT_STREQ(PythonTypeName(P::ptNegInfinity), "-Infinity");
  EXPECT_STREQ(PythonTypeName(P::ptObject), "Object");
  EXPECT_STREQ(PythonTypeName(static_cast<P>(200)), "Unknown");
}

TEST(PythonSequence, NewContainers) {
  // A tuple asked for with size 0 still gets one slot, filled with None.
  auto tuple = TPythonSequence::CreateNew(TPythonType::ptTuple, 0);
  EXPECT_EQ(tuple->Count(), 1);
  ASSERT_TRUE(PyTuple_Check(tuple->Sequence()));
  EXPECT_EQ(PyTuple_GET_ITEM(tuple->Sequence(), 0), Py_None);
  // Append fills the slot at the current position and moves on; it does not grow the tuple. The
  // test keeps no pointer to the new integer, so it relies on Append taking over the reference.
  tuple->Append(PyLong_FromLong(7));
  EXPECT_EQ(tuple->Position(), 1);
  EXPECT_EQ(PyLong_AsLong(tuple->GetItem(0)), 7);
  // Past the end: the tuple refuses and the failure names the container.
  try {
    tuple->Append(PyLong_FromLong(8));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "cannot add an item to the tuple");
    // The refused item can leave a Python error pending beside the native exception; it is cleared
    // so that the calls below start without one.
    PyErr_Clear();
  }

  auto list = TPythonSequence::CreateNew(TPythonType::ptList, 2);
  list->SetItem(0, 1, PyUnicode_FromString("b"));
  // Unlike the tuple, the list grows: two slots exist from creation, and the appended item becomes
  // the third without touching the "b" at index 1.
  list->Append(PyLong_FromLong(3));
  EXPECT_EQ(PyList_GET_SIZE(list->Sequence()), 3);
  EXPECT_EQ(PyObjectToString(list->GetItem(1)), "b");

  // The size is no promise of entries for a dictionary: 5 is asked for and it starts empty.
  auto dict = TPythonSequence::CreateNew(TPythonType::ptDict, 5);
  EXPECT_EQ(PyDict_Size(dict->Sequence()), 0);
  dict->SetDictItem("k", PyLong_FromLong(1));
  // An empty string is a key like another and adds a second entry.
  dict->SetDictItem("", PyLong_FromLong(2));
  EXPECT_EQ(PyDict_Size(dict->Sequence()), 2);

  try {
    TPythonSequence::CreateNew(TPythonType::ptLong, 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unsupported seqence type");
  }
}

TEST(PythonSequence, ReadingExistingObjects) {
  TPyRef iterator = Eval("iter(range(3))");
  auto fromIterator = TPythonSequence::CreateFrom(iterator.Get());
  EXPECT_EQ(fromIterator->Kind(), TPythonType::ptIterator);
  // An iterator has no length, so its items must be fetched to be counted. The wrapper keeps them,
  // which is why item 2 can still be read while the iterator itself is used up.
  EXPECT_EQ(fromIterator->Count(), 3);
  EXPECT_EQ(PyLong_AsLong(fromIterator->GetItem(2)), 2);
  EXPECT_EQ(PyIter_Next(iterator.Get()), nullptr);  // drained
  // PyIter_Next returns null both at the end and on failure; only the absence of a pending error
  // proves the end.
  EXPECT_FALSE(PyErr_Occurred());

  TPyRef arr = Eval("array.array('i', [1, 2])");
  auto fromArray = TPythonSequence::CreateFrom(arr.Get());
  EXPECT_EQ(fromArray->Kind(), TPythonType::ptArray);
  EXPECT_EQ(fromArray->Count(), 2);
  EXPECT_TRUE(PyLong_CheckExact(fromArray->GetItem(1)));
  EXPECT_EQ(PyLong_AsLong(fromArray->GetItem(1)), 2);

  TPyRef dict = Eval("{'a': 1}");
  auto fromDict = TPythonSequence::CreateFrom(dict.Get());
  std::string key;
  // The index picks the entry; the value is returned and the key is written to the string
  // argument.
  EXPECT_EQ(PyLong_AsLong(fromDict->GetItemAndKey(0, key)), 1);
  EXPECT_EQ(key, "a");

  auto fromNone = TPythonSequence::CreateFrom(Py_None);
  EXPECT_EQ(fromNone->Count(), 1);
  PyObject* none = fromNone->GetItem(0);
  EXPECT_EQ(none, Py_None);
  Py_DECREF(none);  // the one new reference GetItem hands out

  TPyRef single = Eval("2.5");
  auto fromValue = TPythonSequence::CreateFrom(single.Get());
  EXPECT_EQ(fromValue->Count(), 1);
  // A lone value acts as a sequence of one, and its item is the very same object, not a copy. An
  // object of unknown kind, below, counts as zero items instead.
  EXPECT_EQ(fromValue->GetItem(0), single.Get());

  TPyRef unknown = Eval("Plain()");
  EXPECT_EQ(TPythonSequence::CreateFrom(unknown.Get())->Count(), 0);
}

TEST(PythonText, Helpers) {
  // The length is given explicitly to keep the zero byte inside. The conversion to native text
  // stops at that byte, so three bytes come back as "a".
  TPyRef bytes(PyBytes_FromStringAndSize("a\0b", 3));
  EXPECT_EQ(PyObjectToString(bytes.Get()), "a");
  EXPECT_EQ(PyObjectToString(Py_None), "");
  EXPECT_EQ(PyObjectToString(nullptr), "");
  TPyRef text(PyUnicode_FromString("\xc3\xa4x"));
  EXPECT_EQ(PyObjectToString(text.Get()), "\xc3\xa4x");
  TPyRef utf8(PyObjectToUtf8Bytes(text.Get()));
  // Must stop the test on null, since PyBytes_AS_STRING reads the object without checking it.
  ASSERT_TRUE(utf8);
  EXPECT_EQ(std::string(PyBytes_AS_STRING(utf8.Get())), "\xc3\xa4x");
  // None gives null here, although PyObjectToString turns it into an empty string.
  EXPECT_EQ(PyObjectToUtf8Bytes(Py_None), nullptr);
  EXPECT_EQ(StrToPyCString(""), nullptr);
  TPyRef args(Py_BuildValue("(ii)", 1, 2));
  TPyRef kwargs(Py_BuildValue("{s:i}", "x", 1));
  // Positional and keyword arguments are added up: 2 + 1 = 3. A null tuple and a None in place of
  // the keywords each count as zero.
  EXPECT_EQ(PyArgCount(args.Get(), kwargs.Get()), 3);
  EXPECT_EQ(PyArgCount(nullptr, Py_None), 0);
}

TEST(PythonErrors, RaisingByName) {
  TPythonErrorHandler& handler = ModuleErrorHandler();
  // The generic name is resolved to the module's own variant, MyOperationalError, while
  // ProgrammingError below keeps its name. Each TakeError also clears the error, so one case
  // cannot leak into the next.
  handler.RaiseError("OperationalError", "boom");
  EXPECT_EQ(TakeError(), std::make_pair(std::string("MyOperationalError"),
                                        std::string("boom")));
  handler.RaiseError("ProgrammingError", "no arguments specified");
  EXPECT_EQ(TakeError(), std::make_pair(std::string("ProgrammingError"),
                                        std::string("no arguments specified")));
  // An unknown name still leaves an error pending, but an ImportError about the name replaces the
  // requested message.
  handler.RaiseError("NoSuchError", "ignored");
  EXPECT_EQ(TakeError(), std::make_pair(std::string("ImportError"),
                                        std::string("exception class \"NoSuchError\" does not exist")));
  handler.RaiseErrorClass(PyExc_IndexError, "index out of range");
  EXPECT_EQ(TakeError().first, "IndexError");

  // A native exception without an error number: no error_code attribute.
  handler.RaiseFromException("OperationalError", Exception("Invalid pool size"));
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // TakeError would return only texts, and the attribute check needs the exception object.
  // Normalizing makes sure value is an instance of the class; the three references are owned here
  // and released below.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(Py_TYPE(value)->tp_name, "MyOperationalError");
  EXPECT_FALSE(PyObject_HasAttrString(value, "error_code"));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);

  TPythonErrorType* errors = TPythonModuleType::Instance()->ErrorType();
  // Names are matched without regard to case.
  EXPECT_EQ(errors->FindException("myoperationalerror"), errors->FindException("MyOperationalError"));
  EXPECT_EQ(errors->GetExceptionCount(), 11u);
  EXPECT_EQ(errors->GetExceptionName(0), "DatabaseError");
  // An index past the end gives null, or an empty name, instead of an exception.
  EXPECT_EQ(errors->GetException(99), nullptr);
  EXPECT_EQ(errors->GetExceptionName(99), "");

  // The guard of an entry point turns native failures into Python ones.
  PyObject* r = PyGuard<PyObject*>("ProgrammingError", nullptr, []() -> PyObject* {
    throw Exception("bad value");
  });
  // The guard's first argument names the class to raise and its second is the value returned on
  // failure.
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(TakeError(), std::make_pair(std::string("ProgrammingError"),
                                        std::string("bad value")));
}

// Slot bodies that throw what native code can: memory exhaustion, a
// failure from below, something of no standard class.
template <int Kind>
PyObject* ThrowingMethod(PyObject*, PyObject*) {
  // For a Kind other than 0 and 1 both conditions are false, and the int below is thrown, which no
  // handler for a standard exception class would catch.
  if constexpr (Kind == 0) throw std::bad_alloc();
  if constexpr (Kind == 1) throw Exception("from below");
  throw 42;
}

// A length slot returns a number, so it cannot report failure with null as the methods do; Python
// expects -1 with an error pending.
Py_ssize_t ThrowingLength(PyObject*) { throw std::bad_alloc(); }

TEST(PythonErrors, EntryPointsLetNoNativeExceptionThrough) {
  const struct {
    PyCFunction method;
    const char* error;
    const char* message;
  } cases[] = {
      {PyEntry<ThrowingMethod<0>>, "MemoryError", ""},
      {PyEntry<ThrowingMethod<1>>, "MyOperationalError", "from below"},
      {PyEntry<ThrowingMethod<2>>, "MyOperationalError", "unknown native failure"},
  };
  for (const auto& c : cases) {
    // Null arguments are fine because the bodies throw without looking at them.
    EXPECT_EQ(c.method(nullptr, nullptr), nullptr) << c.error;
    EXPECT_EQ(TakeError(), std::make_pair(std::string(c.error), std::string(c.message)));
  }
  EXPECT_EQ(PyEntry<ThrowingLength>(nullptr), -1);
  EXPECT_EQ(TakeError().first, "MemoryError");
}

TEST(PythonTypes, AbstractTypeCasts) {
  TPythonDbObject object;
  EXPECT_THROW(
      {
        try {
          object.AddTypeCast(1, 2, 3);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "The AddTypeCast procedure must be overriden");
          // The inner handler checks the message, which EXPECT_THROW cannot do; without the
          // rethrow the outer check would see no exception.
          throw;
        }
      },
      Exception);
  EXPECT_THROW(object.ClearTypeCast(), Exception);
  EXPECT_THROW(object.AddColumnTypeCast("c", 1, 0), Exception);
  // A fresh object's handler refers back to the object itself, and its callable is None until one
  // is set.
  EXPECT_EQ(object.ErrorHandler().Owner(), &object);
  EXPECT_EQ(object.ErrorHandler().HandlerCallable(), Py_None);
}

// The closing script runs in __main__ with the names SetUp imported; a failing assert raises there
// and makes PyRun_SimpleString return nonzero. Fractions become microseconds: 3.5 seconds give 3
// and 500000, and 0.25 ticks give 250000.
TEST(PythonModule, ModuleObjectsAndTables) {
  TPythonModule* module = TPythonModule::Current();
  ASSERT_NE(module, nullptr);
  TPyRef imported(PyImport_ImportModule("mysql"));
  // The import returns the module already loaded by SetUp, so the lookup must lead to the same
  // native object as Current().
  EXPECT_EQ(TPythonModule::Find(imported.Get()), module);
  std::string name;
  EXPECT_TRUE(module->GetTypeName(216, name));
  EXPECT_EQ(name, "Time");
  EXPECT_FALSE(module->GetTypeName(235, name));
  // Python code exercising every slot under the sanitizers.
  EXPECT_EQ(PyRun_SimpleString(
                "b = mysql.Binary('ab'); assert b == b'ab' and bytes(memoryview(b)) == b'ab'\n"
                "b.value = bytearray(b'xyz'); assert str(b) == \"b'xyz'\"\n"
                "d = [t for t in object.__subclasses__() if repr(t) == \"<class 'description'>\"][0]()\n"
                "assert tuple(d) == (None, 0, None, None, None, None, None) and repr(d)\n"
                "assert list(mysql.DATETIME)[0] == (218, 'Timestamp') and 216 in mysql.DATETIME\n"
                "assert mysql.Time(1, 2, 3.5) == datetime.time(1, 2, 3, 500000)\n"
                "assert mysql.TimestampFromTicks(0.25).microsecond == 250000\n"
                "try:\n"
                "    mysql.connect('Bogus=x')\n"
                "except mysql.OperationalError:\n"
                "    pass\n"),
            0);
}

}  // namespace
}  // namespace zq
