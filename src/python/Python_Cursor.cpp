// The cursor: statement text and parameters in, rows out. Each cursor runs
// its statements on one record set of its connection's data connection
// (prepared on the server, fetched whole on open), binds Python values
// through the parameter binder and turns fields into Python values through
// the field converter.
//
// The prepared statement of the last query is kept: the same text again
// executes it once more (its result closed first), with the description
// and visible fields kept while the record set keeps its field descriptors
// and the type casts are as they were. Another text, a routine call or a
// failed execute prepares afresh.
//
// With autocommit off every statement, queries and repeated texts
// included, runs inside a transaction: one is started before the statement
// when none is active, so a rollback undoes whatever ran since the last
// commit and SELECT ... FOR UPDATE keeps its locks.
#include "python/Python_Cursor.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "access/ZqAccess.h"
#include "memdata/Blob.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyFieldDesc.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlErrors.h"
#include "mysql/MySqlInfo.h"
#include "python/Python_Binary.h"
#include "python/Python_Connection.h"
#include "python/Python_Description.h"
#include "python/Python_Exceptions.h"
#include "python/Python_FieldValues.h"
#include "python/Python_Module.h"
#include "python/Python_ParamValues.h"
#include "python/Python_Sequence.h"
#include "python/Python_Texts.h"
#include "support/ZqFunctions.h"
#include "support/ZqWait.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

namespace {

// The runs of a batch executed on the main thread, in parameter sets. A
// batch starts with a few sets, or with more where the last batch of its
// text settled on more. A run that ended within 50 ms or took more than
// 200 ms sizes the next from its own pace, aiming at 100 ms; one in between
// keeps the size, so that an INSERT's runs execute one statement text.
// Every run costs its own round trips (an INSERT's also the prepare of its
// row groups), which is why fast sets reach their size in a step or two
// rather than by doubling. A short run's time is mostly its round trips,
// which makes its pace an underestimate; growth is bounded all the same,
// for sets that get slower. An INSERT whose rows go in row-group
// statements starts with one such statement instead (see ExecuteParamSets).
constexpr int32_t kFirstInterruptibleRun = 16;
constexpr int64_t kRunAimUs = 100'000;
constexpr int64_t kRunShortUs = 50'000;
constexpr int64_t kRunLongUs = 200'000;
constexpr int64_t kMaxRunGrowth = 64;
// A run is at least two sets: one set alone at the start of a batch would
// execute as a single statement, not as a part of the batch.
constexpr int32_t kLeastRun = 2;

// The run size after a run of `count` sets (at most `size`, the size it was
// cut to) that took `tookUs`.
int32_t NextRunSize(int32_t size, int32_t count, int64_t tookUs) {
  if (tookUs >= kRunShortUs && tookUs <= kRunLongUs) return size;
  const int64_t paced = static_cast<int64_t>(count) * kRunAimUs / std::max<int64_t>(tookUs, 1);
  if (tookUs > kRunLongUs) return static_cast<int32_t>(std::clamp<int64_t>(paced, 1, size));
  const int64_t grown = std::min(paced, static_cast<int64_t>(count) * kMaxRunGrowth);
  return static_cast<int32_t>(std::clamp<int64_t>(grown, size, INT32_MAX));
}

// The sets of the next run, `size` the run size and `left` the sets not yet
// run: all of them when the size takes them, else a power of two. An
// INSERT's run of a new size prepares a new text of its row groups (about a
// quarter of what executing them costs the server), and the connection
// keeps the texts it prepared, so that sizes moving with the machine's
// load come back to texts already there.
int32_t RunSets(int32_t size, int32_t left) {
  if (size >= left) return left;
  return std::max(static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(size))), std::min(kLeastRun, left));
}

// The server's answer to an execute of a statement it could not bring up
// to date after a table change.
constexpr int32_t kNeedReprepare = 1615;
// ER_CONNECTION_KILLED: the session was killed under the statement.
constexpr int32_t kErrConnectionKilled = 1927;

const char* const kCursorSetinputsizes =
    "Predefines the types of parameters for the further call to the `execute*()`\r\n"
    "method.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    setinputsizes([sizes])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `sizes`\r\n"
    "        (Optional) A sequence (`list` or `tuple`) with one item for each input\r\n"
    "        parameter. The item should be a type object that defines the type\r\n"
    "        of the input parameter, or an integer value specifying the maximum\r\n"
    "        length of the string parameter. If the item is `None`, the parameter\r\n"
    "        type is determined by the value provided in the `execute*()` method.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    Once set, the types of parameters are retained on subsequent calls\r\n"
    "    to the `execute*()` method until the cursor is closed by calling\r\n"
    "    `close()`. To clear the set parameter types, call the method with\r\n"
    "    no arguments.";

const char* const kCursorExecute =
    "Prepares and executes a database operation.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    execute(operation[, parameters])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `operation`\r\n"
    "        A string literal that specifies the database command (SQL statement)\r\n"
    "        to be executed.\r\n"
    "    `parameters`\r\n"
    "        (Optional) A sequence (`list` or `tuple`) of values to be bound\r\n"
    "        to the corresponding parameters of the operation.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The types of the input parameters can be pre-specified using\r\n"
    "    the `setinputsizes()` method. To execute a batch operation that affects\r\n"
    "    multiple rows in a single operation, use the `executemany()` method.";

const char* const kCursorExecutemany =
    "Prepares and executes a batch database operation.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    executemany(operation[, sequence of parameters])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `operation`\r\n"
    "        A string literal that specifies the database command (SQL statement)\r\n"
    "        to be executed.\r\n"
    "    `parameters`\r\n"
    "        (Optional) A sequence (`list` or `tuple`) of sequences of values, each\r\n"
    "        of which is to be bound to the corresponding parameter\r\n"
    "        of the operation.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The types of the input parameters can be pre-specified using\r\n"
    "    the `setinputsizes()` method. This method is significantly faster than\r\n"
    "    executing the `execute()` method in a loop.";

const char* const kCursorCallproc =
    "Calls a stored database procedure with the given name.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    ".callproc(procname[ ,parameters])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    procname\r\n"
    "        The name of the stored procedure to be executed.\r\n"
    "    parameters\r\n"
    "        (Optional) A sequence (list or tuple) of values that contains\r\n"
    "        one entry for each argument that the procedure expects.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    Returns a tuple containing a modified copy of the input sequence.\r\n"
    "    Input parameters are left untouched,\r\n"
    "    output and input/output parameters replaced with new values.\r\n"
    "    `None` is returned when the procedure does not have parameters.";

const char* const kCursorClose =
    "Closes the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    close()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The cursor becomes unusable after calling this method.\r\n"
    "    The `InterfaceError` exception is raised if any operation is attempted\r\n"
    "    with the cursor.";

const char* const kCursorFetchone =
    "Fetches the next row of a query result set.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    fetchone()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "        RemarksThe `ProgrammingError` exception is raised if the previous call\r\n"
    "        to the `execute*()` method didn't produce any result set, or no call\r\n"
    "        was made yet.";

const char* const kCursorFetchmany =
    "Fetches the next set of rows of a query result.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    fetchmany([size=cursor.arraysize])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `size`\r\n"
    "        (Optional) The number of rows to fetch per call. If the number isn't\r\n"
    "        specified, the `arraysize` attribute determines the number of rows\r\n"
    "        to be fetched.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "        RemarksThe `ProgrammingError` exception is raised if the previous call\r\n"
    "        to the `execute*()` method didn't produce any result set, or no call\r\n"
    "        was made yet.";

const char* const kCursorFetchall =
    "Fetches all remaning rows of a query result.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    fetchall()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "        RemarksThis method returns as many rows as are left in the result set,\r\n"
    "        regardless of the `arraysize` value. The `ProgrammingError` exception\r\n"
    "        is raised if the previous call to the `execute*()` method\r\n"
    "        didn't produce any result set or no call was made yet.";

const char* const kCursorNext =
    "Returns the next row from the currently executed SQL statement.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    next()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "        RemarksThis method uses the same semantics as `fetchone()`, except\r\n"
    "        that the standard `StopIteration` exception is thrown if no more rows\r\n"
    "        are available.";

const char* const kCursorScroll =
    "Scrolls the cursor in the result set to a new position.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    scroll(value[, mode='relative'])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `value`\r\n"
    "        An `int` value that specifies the new cursor position.\r\n"
    "    `mode`\r\n"
    "        (Optional) The value can be either `relative` or `absolute`. If\r\n"
    "        the `mode` is `relative` (the default value), the `value` is taken as\r\n"
    "        offset to the current position in the result set. If the `mode` is set\r\n"
    "        to `absolute`, the `value` states an absolute target position.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The `IndexError` exception is raised in case a scroll operation attempts\r\n"
    "    to access an item beyond bounds of the result set. In this case,\r\n"
    "    the cursor position is left unchanged.";

const char* const kCursorSetoutputsize =
    "This method is provided for compatibility with the DB API 2.0 specification.\r\n"
    "It currently does nothing but is safe to call.";

const char* const kCursorAddtypecast =
    "Defines a data type cast rule to use when fetching data from the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    addtypecast(database type|module type object|column name|description|dictionary[, Python type])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    `database type`\r\n"
    "        An `int` value that specifies the database data type code. You can\r\n"
    "        also pass multiple data type codes in a `tuple` or `list`.\r\n"
    "    `module type object`\r\n"
    "        A `module type object` that specifies the family of the database data\r\n"
    "        types.\r\n"
    "    `column name`\r\n"
    "        A string literal that specifies the name of the database column. You\r\n"
    "        can also pass multiple string literals in a `tuple` or `list`.\r\n"
    "    `description`\r\n"
    "        A `description` object that describes the column in a rowset. You can\r\n"
    "        also pass multiple objects in a `tuple` or `list`.\r\n"
    "    `dictionary`\r\n"
    "        A `dictionary` of pairs `column name:Python type` that specifies\r\n"
    "        individual cast rules for a set of columns. The method argument\r\n"
    "        `Python type` can be omitted.\r\n"
    "    `Python type`\r\n"
    "        A Python type object that specifies the target type to which to cast\r\n"
    "        the database type, or an `int` value which means that the column will\r\n"
    "        be of type `str` and defines its maximum length.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The cast rule affects only the current cursor. To define the cast rule\r\n"
    "    for all cursors created within the connection, use the `addtypecast()`\r\n"
    "    connection method. The type code of a database column can be obtained from\r\n"
    "    the `type_code` attribute of the corresponding element\r\n"
    "    of the `description` attribute.";

const char* const kCursorCleartypecast =
    "Removes all data type cast rules defined for the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "\r\n"
    "    cleartypecast()\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "\r\n"
    "    This method has no arguments.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    This method doesn't remove cast rules defined for the entire connection\r\n"
    "    using the `addtypecast()` connection method.";

const char* const kCursorArraysize =
    "A read/write attribute that specifies the number of rows to fetch at a time\r\n"
    "with the `fetchmany()` method.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The default value of the attribute is `1` meaning to fetch a single row\r\n"
    "    at a time.";

const char* const kCursorDescription =
    "A read-only attribute that describes the columns in a rowset returned\r\n"
    "by the cursor.\r\n"
    "\r\n"
    "RETURN VALUE\r\n"
    "\r\n"
    "    `name`\r\n"
    "        The name of the column in the rowset\r\n"
    "    `type_code`\r\n"
    "        The database type code that corresponds to the type of the column\r\n"
    "    `display_size`\r\n"
    "        The actual length of the column in characters for a character column,\r\n"
    "        `None` otherwise\r\n"
    "    `internal size`\r\n"
    "        The size in bytes used by the connector to store the column data\r\n"
    "    `precision`\r\n"
    "        The total number of significant digits for a numeric column, `None`\r\n"
    "        otherwise\r\n"
    "    `scale`\r\n"
    "        The number of digits in the fractional part for a numeric column,\r\n"
    "        `None` otherwise\r\n"
    "    `null_ok`\r\n"
    "        `Py_True` if the corresponding database column accepts `NULL` values,\r\n"
    "        `Py_False` otherwise\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The attribute is `None` for operations that don't return rows or if\r\n"
    "    no operation has been invoked for the cursor via the `execute()` method\r\n"
    "    yet. The `type_code` attribute can be used in the `addtypecast()` method\r\n"
    "    to define a data type cast rule for the corresponding column.";

const char* const kCursorConnection =
    "A read-only attribute that specifies the `connection` object\r\n"
    "to which the cursor belongs.";

const char* const kCursorRownumber =
    "A read-only attribute that specifies the current 0-based index of the cursor\r\n"
    "in the result set.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The next `fetch*()` method fetches rows starting with the index\r\n"
    "    in the `rownumber`. The attribute initial value is always `0`, regardless\r\n"
    "    of whether the `execute()` call returned a rowset or not.";

const char* const kCursorRowcount =
    "A read-only attribute that specifies the number of rows that the last\r\n"
    "`execute()` call produced by a `SELECT` statement or affected by `UPDATE` or\r\n"
    "`INSERT` statements.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The value of this attribute is `-1` if no `execute()` call has been made\r\n"
    "    on the cursor or the rowcount of the last operation cannot be determined.";

const char* const kCursorLastrowid =
    "A read-only attribute that returns the AUTO_INCREMENT value generated by\r\n"
    "the last `execute()` call on the cursor.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The value of this attribute is `None` before the first `execute()` call\r\n"
    "    on the cursor and `-1` if the last statement generated no value.";

const char* const kCursorRowtype =
    "A read/write attribute that specifies the type of rows fetched with\r\n"
    "the `fetch*()` method. Possible attribute values are `tuple`, `list` and\r\n"
    "`dict`.\r\n"
    "\r\n"
    "REMARKS\r\n"
    "\r\n"
    "    The default value of the attribute is `tuple`.";

constexpr const char* kCursorClosed = "the cursor already closed";

TPyCursorRec* Rec(PyObject* self) { return reinterpret_cast<TPyCursorRec*>(self); }
TPythonCursor* Native(PyObject* self) { return static_cast<TPythonCursor*>(Rec(self)->NativeObject); }

constexpr const char* kCursorBusy = "cursor is busy";

bool IsBound(const TPythonCursor* c) { return c && c->RecordSet && c->Connection; }

// InterfaceError for a closed cursor (an object whose initialisation never
// ran counts as closed).
void RaiseClosed(TPythonCursor* c) {
  if (c && c->State != TPythonCursorState::psClosed) {
    c->ErrorHandler().RaiseError("InterfaceError", kCursorClosed);
    return;
  }
  ModuleErrorHandler().RaiseError("InterfaceError", kCursorClosed);
}

// A cursor method's hold on its cursor: the connection's lock (waiting for
// another thread, refusing a re-entry of this one), then the state check of
// `kind`. Empty, with the Python error set, when the call may not go on.
class TCursorCall {
 public:
  TCursorCall(PyObject* self, TPythonCursorCheck kind) {
    TPythonCursor* c = Native(self);
    if (!IsBound(c)) {
      RaiseClosed(c);
      return;
    }
    scope_.emplace(c->Connection->PythonObject, kCursorBusy, &c->ErrorHandler());
    if (!*scope_) return;
    // Closed by another thread while this one waited?
    if (!IsBound(c)) {
      RaiseClosed(c);
      return;
    }
    // Its link was closed after an interrupt: only closing goes on.
    if (c->Connection->Abandoned && kind != TPythonCursorCheck::ckClose) {
      c->ErrorHandler().RaiseError("InterfaceError", "connection is closed");
      return;
    }
    if (!c->CheckState(kind)) return;
    // A procedure call's failure that no call could raise yet goes before
    // the next statement, which does not run.
    if (kind == TPythonCursorCheck::ckExecute && c->Connection->RaisePendingCallFailure(c->ErrorHandler())) return;
    cursor_ = c;
  }
  TPythonCursor* Get() const { return cursor_; }
  TPythonCursor* operator->() const { return cursor_; }
  explicit operator bool() const { return cursor_ != nullptr; }

 private:
  std::optional<TPythonConnectionScope> scope_;
  TPythonCursor* cursor_ = nullptr;
};

std::string AsciiLower(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

// The text without the control characters and blanks around it: a view
// of the caller's text, which a statement of any length is not copied for.
std::string_view TrimControls(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && static_cast<unsigned char>(text[a]) < 33) ++a;
  while (b > a && static_cast<unsigned char>(text[b - 1]) < 33) --b;
  return text.substr(a, b - a);
}

// The module's DataError class (its "My" form), or null.
PyObject* DataErrorClass() {
  TPythonModuleType* type = TPythonModuleType::Instance();
  TPythonErrorType* errors = type ? type->ErrorType() : nullptr;
  if (!errors) return nullptr;
  const std::string name = errors->GetClassPrefix() + "DataError";
  for (const auto& [created, cls] : errors->CreationOrder())
    if (created == name && cls) return cls;
  return nullptr;
}

// DataError for a value that its parameter or type cast cannot hold: the
// module's operational form of it where there is one, so that callers who
// catch OperationalError, as for every other failure, still do.
void RaiseDataError(TPythonErrorHandler& handler, const std::string& message) {
  if (PyObject* cls = DataErrorClass()) {
    handler.RaiseErrorClass(cls, message);
    return;
  }
  handler.RaiseError("DataError", message);
}

// A value Python itself could not convert (an int past 64 bits, text that
// is not valid in its encoding) is a DataError of the statement, with
// Python's own error as its cause.
void PromoteValueError(TPythonErrorHandler& handler) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_UnicodeError)) return;
  PyObject* cls = DataErrorClass();
  if (!cls) return;
  TPyRef cause(SettlePythonError());
  TPyRef text(cause ? PyObject_Str(cause.Get()) : nullptr);
  if (!text) {
    SettlePythonError();
    text.Reset(PyUnicode_FromString("the value cannot be converted"));
  }
  if (text) handler.RaiseErrorObject(cls, text.Get());
  SetRaisedCause(cause.Get());
}

// The failure being handled, as the Python error of a statement: a value
// its parameter cannot hold as DataError, anything else as OperationalError.
void RaiseStatementFailure(TPythonErrorHandler& handler) {
  // A signal handler's error is what the caller gets, as it is.
  if (InterruptRaised() && PyErr_Occurred()) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const EPythonError&) {
    // The Python error is set already.
    PromoteValueError(handler);
  } catch (const EPythonParamValueError& e) {
    RaiseDataError(handler, e.Message());
    SetRaisedCause(e.Cause.get());
  } catch (const std::exception& e) {
    handler.RaiseFromException("OperationalError", e);
  } catch (...) {
    if (ForeignUnwind()) throw;
    handler.RaiseError("OperationalError", "unknown failure");
  }
}

void SetDescriptionMember(PyObject* self, PyObject* value) {
  PyObject* old = Rec(self)->Description;
  Rec(self)->Description = PyNewRef(value ? value : Py_None);
  Py_XDECREF(old);
}

// ---- slots -------------------------------------------------------------------------

PyObject* PyNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    TPythonObject* native = TPythonModuleType::Instance()->CursorType()->CreateInstance(type);
    return native ? native->PythonObject : nullptr;
  });
}

int PyInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  TPythonCursor* c = Native(self);
  PyObject* conn = nullptr;
  PyObject* name = Py_None;
  static const char* keywords[] = {"conn", "name", nullptr};
  PyTypeObject* connType = TPythonModuleType::Instance()->ConnectionType()->TypeObject();
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(keywords), connType, &conn, &name))
    return -1;
  if (!c) {
    ModuleErrorHandler().RaiseError("InterfaceError", kCursorClosed);
    return -1;
  }
  std::string cursorName;
  if (name != Py_None) {
    if (!PyUnicode_Check(name) && !PyBytes_Check(name)) {
      c->ErrorHandler().RaiseError("ProgrammingError", "invalid cursor name");
      return -1;
    }
    cursorName = PyObjectToString(name);
  }
  if (IsBound(c)) {
    // Initialised again: the old binding goes first, under its own
    // connection's lock (never two connections' locks at once).
    TPythonConnectionScope old(c->Connection->PythonObject, kCursorBusy, &c->ErrorHandler());
    if (!old) return -1;
    const bool closed = PyGuard<bool>("OperationalError", false, [&] {
      c->Close();
      return true;
    });
    if (!closed) return -1;
  }
  // The cursor joins the connection's list and makes its record set on the
  // data connection: both under the connection's lock.
  TPythonConnectionScope scope(conn, "connection is busy", nullptr);
  if (!scope) return -1;
  auto* connection = static_cast<TPythonConnection*>(reinterpret_cast<TPyConnectionRec*>(conn)->NativeObject);
  if (!connection || !connection->CheckOpen()) {
    if (!PyErr_Occurred()) ModuleErrorHandler().RaiseError("InterfaceError", "connection is closed");
    return -1;
  }
  return PyGuard<int>("OperationalError", -1, [&] {
    PyObject* ref = PyWeakref_NewRef(conn, nullptr);
    if (!ref) throw EPythonError();
    Py_XSETREF(Rec(self)->ConnectionRef, ref);
    SetDescriptionMember(self, Py_None);
    Rec(self)->ArraySize = 1;
    Rec(self)->Closed = 0;
    c->BindToConnection(connection, cursorName);
    c->ErrorHandler().SetHandlerCallable(connection->ErrorHandler().HandlerCallable());
    return 0;
  });
}

void PyDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(Rec(self)->ConnectionRef);
  if (TPythonCursor* c = Native(self)) {
    Rec(self)->NativeObject = nullptr;
    c->PythonObject = nullptr;
    std::unique_ptr<TPythonCursor> owned(c);
    if (c->State < TPythonCursorState::psClosing && c->Connection) {
      // Its server statement goes now when the connection is free; when
      // another call holds it (this thread's, or another thread's), the
      // connection closes the cursor once that call is done.
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      TPythonConnection* connection = c->Connection;
      // A call under way on this thread may have met a signal of its own.
      const bool interruptedBefore = InterruptRaised();
      {
        TPythonConnectionScope scope(connection->PythonObject, nullptr, nullptr);
        if (scope) {
          try {
            c->Close();
          } catch (...) {
            if (ForeignUnwind()) {
              // CPython ends this thread: nothing of the cursor is freed
              // without the interpreter lock.
              static_cast<void>(owned.release());
              throw;
            }
            // Nothing can report it from here.
          }
        } else {
          // Should the list not take it (memory exhausted), the cursor is
          // left unfreed rather than closed under the other call.
          TPythonCursor* orphan = owned.release();
          try {
            connection->AdoptOrphan(orphan);
          } catch (...) {
          }
        }
      }
      if (!interruptedBefore && TakeInterrupt() && PyErr_Occurred()) {
        // A signal handler raised during the drain, which a finalizer
        // cannot pass on: Ctrl-C is made pending again (Python raises it
        // at its next step), any other error reported as unraisable.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
          PyErr_Clear();
          PyErr_SetInterrupt();
        } else {
          PyErr_WriteUnraisable(nullptr);  // not the object: it is going
        }
      }
      PyErr_Restore(type, value, traceback);
    }
  }
  Py_CLEAR(Rec(self)->Description);
  Py_TYPE(self)->tp_free(self);
}

int PyGcTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Rec(self)->Description);
  Py_VISIT(Rec(self)->ConnectionRef);
  if (TPythonCursor* c = Native(self)) return c->Traverse(visit, arg);
  return 0;
}

int PyGcClear(PyObject* self) {
  Py_CLEAR(Rec(self)->Description);
  Py_CLEAR(Rec(self)->ConnectionRef);
  if (TPythonCursor* c = Native(self)) c->ClearReferences();
  return 0;
}

PyObject* PyRepr(PyObject* self) {
  TPythonCursor* c = Native(self);
  const TPythonCursorState state = c ? c->State : TPythonCursorState::psClosed;
  return PyUnicode_FromFormat("<cursor object at %p; cursor state: %s>", self, CursorStateName(state));
}

PyObject* PyIter(PyObject* self) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  if (!call) return nullptr;
  return PyNewRef(self);
}

PyObject* PyIterNext(PyObject* self) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  if (!call) return nullptr;
  PyObject* row = call->FetchRows(TPythonFetchKind::fkOne, 1);
  if (row == Py_None) {
    Py_DECREF(row);
    return nullptr;
  }
  return row;
}

// ---- methods -----------------------------------------------------------------------

// The text and the parameters of execute(query, params...) and
// callproc(procedure, params...): the first argument must be non-empty text
// (`what` names it in the messages); one more argument is the parameters
// (None: none), several are a tuple of them. False with the exception set otherwise.
bool TextAndParameters(PyObject* self, TPythonCursor* c, PyObject* args, const char* what, std::string_view& text,
                       TPyRef& rest, PyObject*& parameters) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    c->ErrorHandler().RaiseError("ProgrammingError", std::string("no ") + what + " specified");
    return false;
  }
  const std::string invalid = std::string("invalid ") + what + " specified";
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  if (!PyUnicode_Check(first)) {
    c->ErrorHandler().RaiseError("ProgrammingError", invalid);
    return false;
  }
  SetDescriptionMember(self, Py_None);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(first, &size);
  if (!utf8) return false;
  text = TrimControls(std::string_view(utf8, static_cast<size_t>(size)));
  if (text.empty()) {
    c->ErrorHandler().RaiseError("ProgrammingError", invalid);
    return false;
  }
  parameters = nullptr;
  if (n == 2) {
    // None is "no parameters", as PEP 249 callers pass it.
    PyObject* second = PyTuple_GET_ITEM(args, 1);
    if (second != Py_None) parameters = second;
  } else if (n > 2) {
    rest.Reset(PyTuple_GetSlice(args, 1, n));
    if (!rest) return false;
    parameters = rest.Get();
  }
  return true;
}

// execute and callproc: the text (or name) and parameters read alike, the
// description member follows a successful run.
template <class Run>
PyObject* RunWithParameters(PyObject* self, PyObject* args, const char* what, Run run) {
  TCursorCall call(self, TPythonCursorCheck::ckExecute);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  // A view of the str argument's UTF-8 form, which the call's arguments
  // keep alive until it returns.
  std::string_view text;
  TPyRef rest;
  PyObject* parameters = nullptr;
  if (!TextAndParameters(self, c, args, what, text, rest, parameters)) return nullptr;
  PyObject* result = run(c, text, parameters);
  if (result) SetDescriptionMember(self, c->DescriptionTuple());
  return result;
}

PyObject* MethExecute(PyObject* self, PyObject* args) {
  return RunWithParameters(self, args, "query", [](TPythonCursor* c, std::string_view text, PyObject* parameters) {
    return c->ExecuteSQL(text, parameters, false);
  });
}

PyObject* MethCallProc(PyObject* self, PyObject* args) {
  return RunWithParameters(self, args, "procedure",
                           [](TPythonCursor* c, std::string_view name, PyObject* parameters) {
                             return c->CallProc(std::string(name), parameters);
                           });
}

PyObject* MethExecuteMany(PyObject* self, PyObject* args) {
  TCursorCall call(self, TPythonCursorCheck::ckExecute);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  PyObject *query = nullptr, *sets = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &query, &sets)) return nullptr;
  SetDescriptionMember(self, Py_None);
  // Views of the argument, which the call keeps alive.
  std::string_view raw;
  if (PyUnicode_Check(query)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(query, &size);
    if (!utf8) return nullptr;
    raw = std::string_view(utf8, static_cast<size_t>(size));
  } else if (PyBytes_Check(query)) {
    raw = std::string_view(PyBytes_AS_STRING(query), static_cast<size_t>(PyBytes_GET_SIZE(query)));
  }
  const std::string_view text = TrimControls(raw);
  if (text.empty()) {
    c->ErrorHandler().RaiseError("ProgrammingError", "cannot execute a cursor with an empty query");
    return nullptr;
  }
  PyObject* result = c->ExecuteSQL(text, sets, true);
  if (result) SetDescriptionMember(self, c->DescriptionTuple());
  return result;
}

PyObject* MethClose(PyObject* self, PyObject*) {
  TCursorCall call(self, TPythonCursorCheck::ckClose);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  TPythonConnection* connection = c->Connection;
  const bool pending = connection && connection->PendingCallFailure;
  const bool ok = PyGuard<bool>("ProgrammingError", false, [&] {
    c->Close();
    return true;
  });
  // A procedure call's failure this close raises is not raised again.
  if (!ok && connection && !pending) connection->PendingCallFailure.reset();
  Rec(self)->Closed = 1;
  SetDescriptionMember(self, Py_None);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

PyObject* MethFetchOne(PyObject* self, PyObject*) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  return call ? call->FetchRows(TPythonFetchKind::fkOne, 1) : nullptr;
}

PyObject* MethFetchMany(PyObject* self, PyObject* args) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  int size = 0;
  if (!PyArg_ParseTuple(args, "|i", &size)) return nullptr;
  if (size == 0) {
    if (Rec(self)->ArraySize < 1) Rec(self)->ArraySize = 1;
    size = Rec(self)->ArraySize;
  }
  if (size < 1) size = 1;
  return c->FetchRows(TPythonFetchKind::fkMany, size);
}

PyObject* MethFetchAll(PyObject* self, PyObject*) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  return call ? call->FetchRows(TPythonFetchKind::fkAll, 0) : nullptr;
}

PyObject* MethNext(PyObject* self, PyObject*) {
  PyObject* row = PyIterNext(self);
  if (row) return row;
  PyErr_SetObject(PyExc_StopIteration, self);
  return nullptr;
}

PyObject* MethScroll(PyObject* self, PyObject* args, PyObject* kwargs) {
  TCursorCall call(self, TPythonCursorCheck::ckFetch);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  int value = 0;
  const char* mode = nullptr;
  static const char* keywords[] = {"value", "mode", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|s", const_cast<char**>(keywords), &value, &mode)) return nullptr;
  bool absolute = false;
  const std::string m = AsciiLower(std::string(mode ? mode : ""));
  if (m == "absolute") {
    absolute = true;
  } else if (!m.empty() && m != "relative") {
    c->ErrorHandler().RaiseError("ProgrammingError", "invalid scroll mode");
    return nullptr;
  }
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    if (!c->Scroll(value, absolute)) {
      PyErr_SetString(PyExc_IndexError, "invalid scroll value");
      return nullptr;
    }
    return PyNewRef(self);
  });
}

PyObject* MethSetInputSizes(PyObject* self, PyObject* args) {
  TCursorCall call(self, TPythonCursorCheck::ckAny);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    c->SetInputSizes(nullptr);
  } else {
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    PyObject* sizes = PyTuple_Check(first) || PyList_Check(first) ? first : args;
    c->SetInputSizes(PyNewRef(sizes));
  }
  Py_RETURN_NONE;
}

PyObject* MethSetOutputSize(PyObject* self, PyObject* args) {
  if (!TCursorCall(self, TPythonCursorCheck::ckAny)) return nullptr;
  int size = 0, column = 0;
  if (!PyArg_ParseTuple(args, "i|i", &size, &column)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* MethAddTypeCast(PyObject* self, PyObject* args) {
  TCursorCall call(self, TPythonCursorCheck::ckAny);
  return call ? call->ParseTypeCastArgs(args) : nullptr;
}

PyObject* MethClearTypeCast(PyObject* self, PyObject*) {
  TCursorCall call(self, TPythonCursorCheck::ckAny);
  TPythonCursor* c = call.Get();
  if (!c) return nullptr;
  return PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    c->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

// ---- attributes --------------------------------------------------------------------

PyObject* GetConnection(PyObject* self, void*) {
  PyObject* ref = Rec(self)->ConnectionRef;
  PyObject* conn = ref ? PyWeakref_GetObject(ref) : Py_None;
  return PyNewRef(conn ? conn : Py_None);
}

PyObject* GetRowNumber(PyObject* self, void*) {
  TPythonCursor* c = Native(self);
  if (Rec(self)->Closed || !c || c->State == TPythonCursorState::psNew || c->State >= TPythonCursorState::psClosing)
    Py_RETURN_NONE;
  return PyLong_FromLong(c->GetRowNumber());
}

PyObject* GetRowCount(PyObject* self, void*) {
  TPythonCursor* c = Native(self);
  if (Rec(self)->Closed || !IsBound(c)) return PyLong_FromLong(-1);
  TPythonConnectionScope scope(c->Connection->PythonObject, kCursorBusy, &c->ErrorHandler());
  if (!scope) return nullptr;
  if (!IsBound(c)) return PyLong_FromLong(-1);
  return PyGuard<PyObject*>("OperationalError", nullptr, [&] { return PyLong_FromLong(c->GetRowCount()); });
}

PyObject* GetLastRowId(PyObject* self, void*) {
  TPythonCursor* c = Native(self);
  if (!c || c->State == TPythonCursorState::psNew) Py_RETURN_NONE;
  return PyLong_FromLongLong(c->LastRowId);
}

PyObject* GetRowType(PyObject* self, void*) {
  TPythonCursor* c = Native(self);
  switch (c ? c->RowType : 0) {
    case 0: return PyNewRef(reinterpret_cast<PyObject*>(&PyTuple_Type));
    case 1: return PyNewRef(reinterpret_cast<PyObject*>(&PyList_Type));
    case 2: return PyNewRef(reinterpret_cast<PyObject*>(&PyDict_Type));
    default:
      c->ErrorHandler().RaiseError("ProgrammingError", "invalid row type");
      return nullptr;
  }
}

int SetRowTypeAttr(PyObject* self, PyObject* value, void*) {
  TCursorCall call(self, TPythonCursorCheck::ckClose);
  TPythonCursor* c = call.Get();
  if (!c) return -1;
  std::string name;
  if (value && PyType_Check(value)) {
    name = reinterpret_cast<PyTypeObject*>(value)->tp_name;
  } else if (value && PyUnicode_Check(value)) {
    name = std::string(TrimControls(PyObjectToString(value)));
  }
  if (name.empty() || c->SetRowType(AsciiLower(name)) != 0) {
    c->ErrorHandler().RaiseError("ProgrammingError", "invalid row type");
    return -1;
  }
  return 0;
}

}  // namespace

const char* CursorStateName(TPythonCursorState state) {
  static const char* const names[] = {"NEW",     "PREPARED", "PARAMETERS SET", "EXECUTED",
                                      "FETCHING", "FETCHED",  "CLOSING",        "CLOSED"};
  return names[static_cast<size_t>(state)];
}

// ---- native cursor -------------------------------------------------------------------

TPythonCursor::TPythonCursor() = default;

TPythonCursor::~TPythonCursor() {
  // While CPython ends the thread the interpreter lock is not held: what
  // the cursor holds is left to the exiting process.
  if (ThreadEndedByInterpreter()) return;
  if (RecordSet) {
    try {
      Close();
    } catch (...) {
      // A destructor cannot pass the thread's ending on.
      if (ForeignUnwind()) ParkEndedThread();
    }
  }
  FreeRecBuf();
  ForgetHandedBlobs();
  Py_CLEAR(description_);
  Py_CLEAR(inputSizes_);
}

std::unique_ptr<TZqRecordSet> TPythonCursor::CreateRecordSet() {
  std::unique_ptr<TZqRecordSet> rs = Connection->DataConnection()->GetRecordSetClass()();
  rs->SetConnection(Connection->DataConnection());
  SetupRecordSet(*rs);
  return rs;
}

void TPythonCursor::SetupRecordSet(TZqRecordSet& recordSet) {
  recordSet.SetTrimFixedStrings(true);
  recordSet.SetProp(propFlatBuffers, Variant::Boolean(false));
  recordSet.SetProp(propLongStrings, Variant::Boolean(true));
  recordSet.SetProp(propFetchAll, Variant::Boolean(true));
}

void TPythonMySQLCursor::SetupRecordSet(TZqRecordSet& recordSet) {
  TPythonCursor::SetupRecordSet(recordSet);
  recordSet.SetProp(propBinaryAsText, Variant::Boolean(false));
}

int64_t TPythonCursor::ReadLastRowId() {
  Variant id;
  if (!Connection || !Connection->DataConnection()->GetProp(propLastInsertId, id)) return -1;
  const int64_t v = id.ToInt64();
  return v > 0 ? v : -1;
}

void TPythonCursor::BindToConnection(TPythonConnection* connection, const std::string& name) {
  Name = name;
  Connection = connection;
  try {
    RecordSet = CreateRecordSet();
  } catch (...) {
    Connection = nullptr;
    throw;
  }
  // Rebuilt field descriptors leave the description pointing at freed ones.
  // This runs inside the record set's work, without the interpreter lock:
  // the Python side is dropped once the work is done.
  InstallRecordSetHooks();
  RowCount = -1;
  RowCountKnown = false;
  RowNumber = 0;
  LastRowId = -1;
  State = TPythonCursorState::psNew;
  connection->RegisterCursor(this, true);
}

bool TPythonCursor::CheckState(TPythonCursorCheck kind) {
  if (State >= TPythonCursorState::psClosing || !RecordSet) {
    ErrorHandler().RaiseError("InterfaceError", kCursorClosed);
    return false;
  }
  if (kind == TPythonCursorCheck::ckExecute && !Name.empty() && State > TPythonCursorState::psParamsSet) {
    ErrorHandler().RaiseError("ProgrammingError", "named cursor can not be executed more than once");
    return false;
  }
  if (kind == TPythonCursorCheck::ckFetch) {
    if (State <= TPythonCursorState::psParamsSet) {
      ErrorHandler().RaiseError("ProgrammingError", "cannot fetch from a cursor which is not executed yet");
      return false;
    }
    if (!ReturnsRows()) {
      ErrorHandler().RaiseError("ProgrammingError", "the cursor does not return rows");
      return false;
    }
  }
  return true;
}

bool TPythonCursor::ReturnsRows() {
  if (!RecordSet || SQL().empty()) return false;
  if (procCall_) return procRows_;
  const uint8_t type = RecordSet->GetCommand()->SQLType;
  return RecordSet->IsQuery() || type == stQuery || type == stDialectQuery || type == stSelectNoFrom;
}

int32_t TPythonCursor::GetRowNumber() const { return State > TPythonCursorState::psExecuted ? RowNumber : 0; }

int32_t TPythonCursor::GetRowCount() {
  if (State > TPythonCursorState::psPrepared && ReturnsRows() && !RowCountKnown) {
    // Every row is fetched when the result opens, so the count is final.
    RowCount = RecordSet->GetRecordCount();
  }
  return RowCount;
}

int TPythonCursor::SetRowType(const std::string& name) {
  if (name == "tuple") RowType = 0;
  else if (name == "list") RowType = 1;
  else if (name == "dict") RowType = 2;
  else if (name == "object" && SupportsObjectRows()) RowType = 3;
  else return -1;
  return 0;
}

void TPythonCursor::SetInputSizes(PyObject* sizes) { Py_XSETREF(inputSizes_, sizes); }

int TPythonCursor::Traverse(visitproc visit, void* arg) {
  Py_VISIT(description_);
  for (const TKeptStatement& k : kept_) Py_VISIT(k.Description);
  Py_VISIT(inputSizes_);
  Py_VISIT(ErrorHandler().HandlerCallable());
  return 0;
}

void TPythonCursor::ClearReferences() {
  ForgetDescription();
  ForgetHandedBlobs();
  for (TKeptStatement& k : kept_) Py_CLEAR(k.Description);
  Py_CLEAR(inputSizes_);
  ErrorHandler().SetHandlerCallable(nullptr);
}

template <class F>
decltype(auto) TPythonCursor::Unlocked(F&& work) {
  // The description goes only once the lock is back: not from a destructor,
  // which would also run while CPython ends the thread without the lock.
  using R = decltype(work());
  try {
    if constexpr (std::is_void_v<R>) {
      WithoutInterpreterLock(std::forward<F>(work));
      DropStaleDescription();
    } else {
      R result = WithoutInterpreterLock(std::forward<F>(work));
      DropStaleDescription();
      return static_cast<R>(result);
    }
  } catch (...) {
    if (ForeignUnwind()) throw;
    DropStaleDescription();
    // An interrupt, or a failure that left an answer of the server unread.
    if (Connection) Connection->SettleFailedExchange();
    throw;
  }
}

void TPythonCursor::DropStaleDescription() {
  if (!fieldsChanged_) return;
  fieldsChanged_ = false;
  ForgetDescription();
}

void TPythonCursor::FreeRecBuf() {
  if (recBuf_) {
    TData::FreeRecBuf(recBuf_);
    recBuf_ = nullptr;
  }
}

void TPythonCursor::ForgetDescription() {
  Py_CLEAR(description_);
  visible_.clear();
}

// The text starts with the keyword SELECT (blanks before it allowed).
static bool IsSelectText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  constexpr std::string_view kSelect = "select";
  if (text.size() - i < kSelect.size()) return false;
  for (size_t k = 0; k < kSelect.size(); ++k)
    if ((text[i + k] | 0x20) != kSelect[k]) return false;
  if (i + kSelect.size() == text.size()) return true;
  const char next = text[i + kSelect.size()];
  return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '(' || next == '/';
}

// No parameters given, or an empty sequence or mapping of them.
static bool NoParameterValues(PyObject* parameters) {
  if (!parameters) return true;
  if (PyTuple_Check(parameters)) return PyTuple_GET_SIZE(parameters) == 0;
  if (PyList_Check(parameters)) return PyList_GET_SIZE(parameters) == 0;
  if (PyDict_Check(parameters)) return PyDict_GET_SIZE(parameters) == 0;
  return false;
}

// Whether a text holds %s or %(name)s outside its literals and comments
// (the markers of other drivers, which this one does not read) and none of
// its own (:name or ?).
static bool HasOnlyPyformatMarkers(std::string_view text) {
  // Most texts have no '%' at all: nothing to scan.
  if (text.find('%') == std::string_view::npos) return false;
  const size_t n = text.size();
  bool pyformat = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < n; ++i) {
        if (text[i] == '\\' && c != '`') {
          ++i;
        } else if (text[i] == c) {
          if (i + 1 < n && text[i + 1] == c) ++i;  // a doubled quote
          else break;
        }
      }
    } else if (c == '#' || (c == '-' && text.substr(i, 3) == "-- ")) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (c == '?' || (c == ':' && i + 1 < n && (std::isalnum(static_cast<unsigned char>(text[i + 1])) ||
                                                      text[i + 1] == '_' || text[i + 1] == '"' ||
                                                      text[i + 1] == '`'))) {
      return false;
    } else if (c == '%' && i + 1 < n) {
      if (text[i + 1] == 's') pyformat = true;
      if (text[i + 1] == '(') {
        const size_t close = text.find(')', i + 2);
        if (close != std::string_view::npos && close + 1 < n && text[close + 1] == 's') pyformat = true;
      }
    }
  }
  return pyformat;
}

const std::string& TPythonCursor::SQL() {
  static const std::string none;
  return RecordSet ? RecordSet->GetCommand()->UserSQL() : none;
}

void TPythonCursor::PrepareAfresh(std::string_view text, bool many) {
  prepareFailed_ = true;
  ForgetDescription();
  ForgetHandedBlobs();
  procCall_ = false;
  procRows_ = false;
  // Copied while the Python string is sure to live; the command keeps it.
  std::string owned(text);
  Unlocked([this, &owned, many] {
    FreeRecBuf();
    CloseRecordSet();
    RecordSet->Unprepare();
    RecordSet->GetCommand()->SetProp(propStoredProcCall, Variant::Boolean(false));
    RecordSet->SetSQL(std::move(owned));
    // executemany's text runs once per parameter set: one of several
    // statements is refused before it goes anywhere.
    if (auto* cmd = dynamic_cast<TMySQLCommand*>(RecordSet->GetCommand()); cmd && many)
      cmd->RefuseBatchOfSeveral(cmd->SQL);
    // Only a SELECT: should anything come between the prepare and the
    // execution, the execution sent along is dropped and sent again, and
    // a query is the statement that may run twice.
    struct ExecutesNext {
      TMySQLCommand* cmd = nullptr;
      // Not left for a later prepare when this one fails early.
      ~ExecutesNext() {
        if (cmd) cmd->ExecutesNextOnce = false;
      }
    } next;
    if (executesNext_ && IsSelectText(SQL())) {
      auto* cmd = dynamic_cast<TMySQLCommand*>(RecordSet->GetCommand());
      if (cmd && cmd->Params.Count() == 0) {
        next.cmd = cmd;
        cmd->ExecutesNextOnce = true;
      }
    }
    RecordSet->Prepare();
  });
  prepareFailed_ = false;
}

void TPythonCursor::InstallRecordSetHooks() {
  // Rebuilt field descriptors leave the description pointing at freed ones.
  // This runs inside the record set's work, without the interpreter lock:
  // the Python side is dropped once the work is done.
  RecordSet->OnFieldsChanged = [this] {
    visible_.clear();
    fieldsChanged_ = true;
  };
}

bool TPythonCursor::SwitchStatement(std::string_view text) {
  // Only queries by their text: a statement that showed columns only when
  // it ran (CALL, SHOW) is prepared as it was. A text without markers was
  // not typed when it was set: its first word tells (a lexer might have to
  // ask the session's mode first).
  const uint8_t type = RecordSet->GetCommand()->SQLType;
  const bool query = type == stQuery || type == stDialectQuery || type == stSelectNoFrom ||
                     (type == stUnknown && IsSelectText(SQL()));
  if (!reusable_ || procCall_ || !query || !RecordSet->Prepared || !ReturnsRows()) return false;
  auto found = std::find_if(kept_.begin(), kept_.end(),
                            [&](const TKeptStatement& k) { return k.RecordSet->GetCommand()->UserSQL() == text; });
  TKeptStatement incoming;
  const bool kept = found != kept_.end();
  if (kept) {
    incoming = std::move(*found);
    kept_.erase(found);
  } else {
    incoming.RecordSet = CreateRecordSet();
  }
  // The current query's result goes; its statement stays prepared.
  ForgetHandedBlobs();
  Unlocked([this] {
    FreeRecBuf();
    RecordSet->Close();
  });
  TKeptStatement outgoing;
  outgoing.Description = std::exchange(description_, nullptr);
  outgoing.Visible = std::move(visible_);
  visible_.clear();
  outgoing.AtomicRows = atomicRows_;
  outgoing.CastRules = castRules_;
  RecordSet->OnFieldsChanged = nullptr;
  RecordSet->GetMapRules();
  incoming.RecordSet->GetMapRules();
  std::swap(RecordSet->MapRules, incoming.RecordSet->MapRules);
  outgoing.RecordSet = std::move(RecordSet);
  RecordSet = std::move(incoming.RecordSet);
  InstallRecordSetHooks();
  kept_.insert(kept_.begin(), std::move(outgoing));
  if (kept_.size() > kKeptStatements) {
    TKeptStatement oldest = std::move(kept_.back());
    kept_.pop_back();
    Py_CLEAR(oldest.Description);
    Unlocked([&oldest] {
      oldest.RecordSet->Close();
      oldest.RecordSet->Unprepare();
      oldest.RecordSet.reset();
    });
  }
  if (kept) {
    description_ = incoming.Description;
    visible_ = std::move(incoming.Visible);
    atomicRows_ = incoming.AtomicRows;
    castRules_ = std::move(incoming.CastRules);
    reusable_ = true;
    return true;
  }
  reusable_ = false;
  return false;
}

void TPythonCursor::ForgetKeptStatements() {
  if (kept_.empty()) return;
  std::vector<TKeptStatement> kept;
  kept.swap(kept_);
  for (TKeptStatement& k : kept) Py_CLEAR(k.Description);
  Unlocked([&kept] {
    for (TKeptStatement& k : kept) {
      try {
        k.RecordSet->Close();
        k.RecordSet->Unprepare();
      } catch (...) {
        if (ForeignUnwind()) throw;
        // The record set goes all the same.
      }
      k.RecordSet.reset();
    }
  });
}

void TPythonCursor::SetSQL(std::string_view text, bool many) {
  reusing_ = CanReuseStatement(text);
  if (!reusing_ && text != SQL() && SwitchStatement(text)) reusing_ = CanReuseStatement(text);
  reusable_ = false;
  // A batch of the same text writes its values into statement text where
  // the server's reading of its markers may have moved since.
  if (!reusing_ && (prepareFailed_ || text != SQL() || ReturnsRows() || procCall_ || (many && ScanOutdated())))
    PrepareAfresh(text, many);
  State = TPythonCursorState::psPrepared;
}

bool TPythonCursor::ScanOutdated() {
  // The same text again, its markers found in a mode the session has left
  // since (asked, once, for a text some mode reads otherwise): found anew.
  auto* cmd = dynamic_cast<TMySQLCommand*>(RecordSet->GetCommand());
  if (!cmd) return false;
  bool outdated = false;
  Unlocked([cmd, &outdated] { outdated = cmd->ScanOutdated(); });
  return outdated;
}

bool TPythonCursor::CanReuseStatement(std::string_view text) {
  // The same query again: the server-side statement is executed anew and
  // the field descriptors stay unless the result's columns differ (the
  // record set compares them) or the type casts changed since they were
  // made.
  return reusable_ && !procCall_ && text == SQL() && RecordSet->Prepared && RecordSet->GetCommand()->GetPrepared() &&
         ReturnsRows() && !CastRulesChanged();
}

void TPythonCursor::CollectCastRules(std::vector<TCastRuleState>& out) const {
  out.clear();
  auto add = [&out](const TZqMapRules* rules) {
    if (!rules) return;
    out.push_back({rules, std::string(), rules->Enabled, 0, 0, 0, 0, 0, 0, 0, false, std::string()});
    for (int i = 0; i < rules->Count(); ++i) {
      const TZqMapRule* r = rules->Items(i);
      out.push_back({r, r->FieldName, r->DBType, r->DBLengthMin, r->DBLengthMax, r->DBScaleMin, r->DBScaleMax,
                     r->FieldLength, r->FieldScale, r->FieldType, r->IgnoreErrors, r->Format});
    }
  };
  add(RecordSet->GetMapRules());
  if (TZqConnection* connection = RecordSet->GetCommand()->GetConnection()) add(connection->GetMapRules());
}

void TPythonCursor::SnapshotCastRules() { CollectCastRules(castRules_); }

bool TPythonCursor::CastRulesChanged() {
  CollectCastRules(castRulesNow_);
  return castRulesNow_ != castRules_;
}

// After a failed statement that started the transaction: roll it back,
// keeping the statement's own error as what the caller sees.
void TPythonCursor::RollbackFailedStatement() {
  if (!Connection) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    Connection->Rollback();
  } catch (...) {
    if (ForeignUnwind()) throw;
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* TPythonCursor::ExecuteSQL(std::string_view text, PyObject* parameters, bool many) {
  bool started = false;
  try {
    // Before any statement, so that a rollback covers everything since
    // the last commit, queries (and their locks) included.
    started = Connection->StartTransactionIfNeeded();
    startedTransaction_ = started;
    executesNext_ = !many && NoParameterValues(parameters);
    struct ClearFlag {
      bool& flag;
      ~ClearFlag() { flag = false; }
    } clearFlag{executesNext_};
    // Values given for a text with no marker of this driver but those of
    // others would reach the server as a bare syntax error.
    if (!NoParameterValues(parameters) && HasOnlyPyformatMarkers(text)) {
      ErrorHandler().RaiseError("ProgrammingError",
                                "parameter markers are :name or ? (this driver does not read %s or %(name)s)");
      throw EPythonError();
    }
    SetSQL(text, many);
    try {
      ExecuteParamSets(parameters, many);
    } catch (const EZqError& e) {
      // The server could not bring the kept statement up to date itself:
      // it is prepared again and runs once more.
      if (!reusing_ || e.ErrorCode() != kNeedReprepare) throw;
      reusing_ = false;
      PrepareAfresh(text);
      State = TPythonCursorState::psPrepared;
      ExecuteParamSets(parameters, many);
    }
    if (ReturnsRows()) {
      if (!description_) BuildDescription();
      FieldCount = static_cast<int32_t>(visible_.size());
      reusable_ = true;
      // A kept statement ran with the rules already noted.
      if (!reusing_) SnapshotCastRules();
    }
    return PyNewRef(PythonObject);
  } catch (...) {
    if (ForeignUnwind()) throw;
    RaiseStatementFailure(ErrorHandler());
  }
  // A failed statement is prepared afresh next time.
  reusable_ = false;
  if (started) {
    RollbackFailedStatement();
    // Whatever part of it ran is undone with the transaction.
    if (RowCountKnown) RowCount = 0;
  }
  return nullptr;
}

static std::string QuoteRoutineName(const std::string& name) {
  // Each dot-separated part becomes one backquoted identifier: a part the
  // caller already wrote in backquotes is kept, anything else (string
  // quotes and backslashes included) is quoted whole, so the name can
  // never end the identifier early.
  TMySQLInfo& info = MySQLInfo();
  std::string result;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end;
    if (i < name.size() && name[i] == '`') {
      end = i + 1;
      while (end < name.size()) {
        if (name[end] == '`') {
          if (end + 1 < name.size() && name[end + 1] == '`') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
      if (end < name.size() && name[end] != '.') end = name.find('.', end);
    } else {
      end = name.find('.', i);
    }
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(i, end - i);
    if (!result.empty()) result += '.';
    if (part.size() >= 2 && part.front() == '`' && info.IsQuoted(part)) {
      result += part;
    } else {
      result += '`';
      for (char ch : part) {
        if (ch == '`') result += '`';
        result += ch;
      }
      result += '`';
    }
    i = end + 1;
  }
  return result;
}

PyObject* TPythonCursor::CallProc(const std::string& name, PyObject* parameters) {
  bool started = false;
  reusable_ = false;
  try {
    started = Connection->StartTransactionIfNeeded();
    // The call text replaces the statement; the command describes the
    // routine's parameters from the server on every call.
    ForgetDescription();
    ForgetHandedBlobs();
    procRows_ = false;
    procCall_ = true;
    const std::string routine = QuoteRoutineName(name);
    // The command keeps the call text as its own.
    Unlocked([this, &routine] {
      FreeRecBuf();
      CloseRecordSet();
      RecordSet->Unprepare();
      TZqCommand* cmd = RecordSet->GetCommand();
      cmd->SetProp(propStoredProcCall, Variant::Boolean(true));
      return cmd->CreateProcCall(routine, true, false);
    });
    State = TPythonCursorState::psPrepared;
    ExecuteParamSets(parameters, false);
    if (procRows_ && !description_) BuildDescription();
    PyObject* result = CallProcResult(parameters);
    // The rest of the answer is read with the cursor's next statement or
    // its close: a failure there is this call's.
    callAnswerOpen_ = true;
    callStartedTransaction_ = started;
    callName_ = routine;
    return result;
  } catch (...) {
    if (ForeignUnwind()) throw;
    RaiseStatementFailure(ErrorHandler());
  }
  if (started) RollbackFailedStatement();
  return nullptr;
}

template <class F>
void TPythonCursor::ReadCallAnswer(F&& read) {
  callAnswerOpen_ = false;
  const bool started = std::exchange(callStartedTransaction_, false);
  try {
    read();
  } catch (const EZqError& e) {
    // A link lost meanwhile is the connection's failure, said as such.
    if (!IsServerErrorCode(static_cast<uint32_t>(e.ErrorCode()))) throw;
    // The server's error ended the answer: the transaction the call started
    // is rolled back, as when a call fails at once. (When the link is gone
    // the server rolls it back itself.)
    TZqConnection* connection = RecordSet->GetCommand()->GetConnection();
    TZqTransaction* t = started && connection ? connection->GetInternalTransaction() : nullptr;
    bool rolledBack = false;
    try {
      if (t && t->GetInTransaction()) {
        t->Rollback();
        rolledBack = true;
      }
    } catch (...) {
      if (ForeignUnwind()) throw;
    }
    throw ECallFailure(e.ErrorCode(), "the earlier callproc of " + callName_ + " failed after its first result set" +
                                          (rolledBack ? " (its transaction was rolled back): " : ": ") + e.Message());
  }
}

void TPythonCursor::CloseRecordSet() {
  if (!callAnswerOpen_) {
    RecordSet->Close();
    return;
  }
  ReadCallAnswer([this] { RecordSet->Close(); });
}

void TPythonCursor::FinishCallAnswer() {
  auto* rs = dynamic_cast<TMySQLRecordSet*>(RecordSet.get());
  if (!callAnswerOpen_ || !rs) return;
  Unlocked([this, rs] { ReadCallAnswer([rs] { rs->ReadRestOfAnswer(); }); });
}

PyObject* TPythonCursor::CallProcResult(PyObject* parameters) {
  TZqCommand* cmd = RecordSet->GetCommand();
  const int n = cmd->Params.Count();
  // No parameters: None when none were given, else the (empty) sequence's
  // copy, as for any other procedure.
  if (n == 0 && !parameters) Py_RETURN_NONE;
  TPythonModule* module = TPythonModule::Current();
  if (!module) throw Exception("the module is not loaded");
  TPythonFieldConverter converter(*module);
  TPyRef tuple(PyTuple_New(n));
  if (!tuple) throw EPythonError();
  for (int i = 0; i < n; ++i) {
    TParamDesc* p = cmd->Params.Items(i);
    const Variant value = p->GetNull() ? Variant() : p->GetValue();
    PyObject* item = converter.ParamValueToPython(value, p->GetDataType(), p->GetSize());
    if (!item) throw EPythonError();
    PyTuple_SET_ITEM(tuple.Get(), i, item);
  }
  return tuple.Release();
}

void TPythonCursor::StopIfSignalled(int32_t applied, int32_t total, int64_t affected) {
  if (PyErr_CheckSignals() == 0) return;
  RowCount = affected > INT32_MAX ? INT32_MAX : static_cast<int32_t>(affected);
  RowCountKnown = true;
  AddErrorNote(BatchInterruptNote(applied, total, -1));
  throw EPythonError();
}

void TPythonCursor::NoteInterruptedRows(int32_t applied, int32_t total, int32_t running) {
  if (!InterruptRaised() || total < 2) return;
  AddErrorNote(BatchInterruptNote(applied, total, Connection && Connection->Abandoned ? running : -1));
}

std::string TPythonCursor::BatchInterruptNote(int32_t applied, int32_t total, int32_t running) const {
  const std::string counts = std::to_string(applied) + " of " + std::to_string(total) + " parameter sets ";
  std::string note = counts + (startedTransaction_ ? "had run" : "were applied") + " before the interrupt";
  if (running >= 0) note += "; up to " + std::to_string(running) + " more were running on the server";
  // The transaction the call started is rolled back as the call fails.
  if (startedTransaction_) return note + "; the transaction was rolled back: none of them was committed";
  if (running < 0) note += "; the others were not sent";
  return note;
}

void TPythonCursor::RethrowBatchFailure(int32_t applied, int32_t total, int32_t running) const {
  try {
    throw;
  } catch (const EZqError& e) {
    const int32_t code = e.ErrorCode();
    const bool lost = code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == kErrConnectionKilled;
    if (!lost || total < 2) throw;
    std::string text = e.Message() + "; the link was lost with " + std::to_string(applied) + " of " +
                       std::to_string(total) + " parameter sets applied (rowcount counts their rows): up to " +
                       std::to_string(running) + " more had been sent and may have run on the server";
    // A session that ends takes its open transaction with it.
    const bool transaction = Connection && !Connection->Autocommit;
    text += transaction ? ", but the server rolls back the open transaction as the session ends"
                        : " (each committed as it ran)";
    throw EMyError(code, text);
  }
}

void TPythonCursor::ExecuteParamSets(PyObject* parameters, bool many) {
  ForgetHandedBlobs();
  FieldCount = 0;
  RowCount = -1;
  RowCountKnown = false;
  RowNumber = 0;
  LastRowId = -1;
  FreeRecBuf();
  TZqCommand* cmd = RecordSet->GetCommand();
  TPythonModule* module = TPythonModule::Current();
  if (!module) throw Exception("the module is not loaded");
  TPythonParamBinder binder(*module, *RecordSet, RecordSet->GetMapRules()->GetConverterManager());
  TPythonParamInfoRec info;
  info.SetCount = 1;
  if (parameters) {
    std::unique_ptr<TPythonSequence> sequence = TPythonSequence::CreateFrom(parameters);
    CheckPythonError();
    binder.BindParameters(info, cmd->Params, *sequence, many, inputSizes_);
  } else if (cmd->Params.Count() > 0) {
    throw Exception("incorrect number of parameter values");
  }
  if (many && info.SetCount == 0) {
    // No parameter sets: nothing runs (running once would write a row of
    // unset parameters).
    RowCount = 0;
    RowCountKnown = true;
    State = TPythonCursorState::psExecuted;
    return;
  }
  const int32_t n = info.SetCount > 1 ? info.SetCount : 1;
  const bool bound = !info.Infos.empty();
  if (procCall_) {
    // A routine call may or may not give rows: it is opened, and a call
    // without a result has run all the same.
    if (bound) binder.ApplyParamSet(cmd->Params, info, 0);
    procRows_ = Unlocked([this] {
      try {
        RecordSet->Open();
        return true;
      } catch (const Exception& e) {
        if (e.Message() != myconsts::SNotRows) throw;
        return false;
      }
    });
    if (procRows_) {
      recBuf_ = RecordSet->AllocRecBuf();
      RecordSet->InitRecord(recBuf_);
      RecordSet->SetToBegin();
    } else {
      Variant affected;
      cmd->GetProp(propRowsAffected, affected);
      const int64_t rows = affected.ToInt64();
      RowCount = rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
      RowCountKnown = true;
    }
    State = TPythonCursorState::psExecuted;
    return;
  }
  if (ReturnsRows()) {
    // A query runs with its last set; opening executes it and fetches
    // every row.
    Unlocked([this] { RecordSet->Close(); });
    if (bound) binder.ApplyParamSet(cmd->Params, info, n - 1);
    Unlocked([this] { RecordSet->Open(); });
    recBuf_ = RecordSet->AllocRecBuf();
    RecordSet->InitRecord(recBuf_);
    RecordSet->SetToBegin();
  } else {
    int64_t rows = 0;
    Variant affected;
    auto setRowCount = [this](int64_t count) {
      RowCount = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
      RowCountKnown = true;
    };
    // A batch binds each parameter with one type: values of mixed kinds
    // would be converted to the first one's ("0042" to 42), so they run
    // set by set, as the server would take each value sent alone.
    if (n > 1 && cmd->IsBatchAllowed() && !TPythonParamBinder::KindsDiffer(info)) {
      // An INSERT whose values are all of plain kinds binds them straight
      // in their wire form; any other goes through the parameters.
      auto* myCmd = dynamic_cast<TMySQLCommand*>(cmd);
      if (myCmd && !inputSizes_ && myCmd->TakesEncodedBatch()) myCmd->EncodedBatch = binder.EncodeSets(cmd->Params, info);
      struct DropEncoded {
        TMySQLCommand* cmd;
        ~DropEncoded() {
          if (cmd) cmd->EncodedBatch.reset();
        }
      } dropEncoded{myCmd};
      if (!myCmd || !myCmd->EncodedBatch) binder.ApplyParamSet(cmd->Params, info, -1);
      // On the thread Python runs signal handlers on, the sets go in runs
      // of about a tenth of a second, so that Ctrl-C stops the batch
      // between two runs, with nothing in flight; elsewhere in one.
      const bool inRuns = IsMainThread();
      int32_t chunk = n;
      // A run never spans two row-group statements of an INSERT, so runs of
      // one size execute one prepared statement.
      int32_t most = n;
      // An INSERT's rows go in row-group statements, each an execution of
      // its own with nothing in flight between two: runs of one statement
      // each, the statements the whole batch would send, cost nothing the
      // batch does not. Only rows that turn out slow cut runs smaller.
      bool groups = false;
      if (inRuns) {
        chunk = kFirstInterruptibleRun;
        if (batchRunText_ == SQL()) chunk = std::max(chunk, batchRunSize_);
        const int32_t perStatement = myCmd ? myCmd->BatchStatementRows(n, 0) : n;
        if (perStatement > 1) most = perStatement;
        groups = myCmd && myCmd->SQLType == stInsert && perStatement > 1;
        if (groups) chunk = most;
        chunk = std::clamp(chunk, kLeastRun, most);
      }
      int32_t done = 0;
      while (done < n) {
        if (done > 0) StopIfSignalled(done, n, rows);
        const int32_t count = !inRuns                    ? n - done
                              : groups && chunk >= most ? std::min(most, n - done)
                                                        : RunSets(chunk, n - done);
        // Runs go one after another: a row that cannot fit a packet is
        // refused before the first, as one execution refuses it before
        // anything of the call is sent.
        const bool checkAll = done == 0 && count < n && myCmd;
        const auto started = std::chrono::steady_clock::now();
        try {
          Unlocked([this, count, done, checkAll, myCmd, n] {
            if (checkAll) myCmd->CheckBoundRowsFit(n, 0);
            RecordSet->ExecuteCommand(count, done);
          });
        } catch (...) {
          if (ForeignUnwind()) throw;
          // The parts of the batch that ran before the failure stay done.
          cmd->GetProp(propRowsAffected, affected);
          setRowCount(rows + affected.ToInt64());
          NoteInterruptedRows(done, n, count);
          RethrowBatchFailure(done, n, count);
        }
        cmd->GetProp(propRowsAffected, affected);
        rows += affected.ToInt64();
        done += count;
        const auto took = std::chrono::steady_clock::now() - started;
        if (inRuns) {
          const int64_t tookUs = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
          chunk = std::clamp(NextRunSize(chunk, count, tookUs), kLeastRun, most);
        }
      }
      if (inRuns && !groups) {
        batchRunText_ = SQL();
        batchRunSize_ = chunk;
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        // Between two sets nothing is in flight: a signal stops the call here.
        if (i > 0 && IsMainThread()) StopIfSignalled(i, n, rows);
        if (bound) binder.ApplyParamSet(cmd->Params, info, i);
        try {
          Unlocked([this] { RecordSet->ExecuteCommand(1, 0); });
        } catch (...) {
          if (ForeignUnwind()) throw;
          // The sets before the failing one ran.
          setRowCount(rows);
          NoteInterruptedRows(i, n, 1);
          RethrowBatchFailure(i, n, 1);
        }
        if (RecordSet->IsQuery()) {
          // The statement told its columns only when it ran (SHOW, CALL,
          // RETURNING): the executed result is opened where it stands,
          // without running the statement again; a result before the last
          // parameter set is read and dropped. Such a set counts the rows
          // of its result (every row is fetched as it opens), as
          // mysqlclient counts each of its executions.
          Unlocked([this] { RecordSet->Open(); });
          rows += RecordSet->GetRecordCount();
          if (i + 1 < n) {
            Unlocked([this] { RecordSet->Close(); });
            continue;
          }
          setRowCount(rows);
          recBuf_ = RecordSet->AllocRecBuf();
          RecordSet->InitRecord(recBuf_);
          RecordSet->SetToBegin();
          State = TPythonCursorState::psExecuted;
          return;
        }
        cmd->GetProp(propRowsAffected, affected);
        rows += affected.ToInt64();
      }
    }
    setRowCount(rows);
    LastRowId = ReadLastRowId();
  }
  State = TPythonCursorState::psExecuted;
}

void TPythonCursor::BuildDescription() {
  TPythonModuleType* type = TPythonModuleType::Instance();
  PyObject* descType = reinterpret_cast<PyObject*>(type->DescriptionType()->TypeObject());
  visible_.clear();
  TPythonModule* module = TPythonModule::Current();
  if (!module) throw Exception("the module is not loaded");
  for (TFieldDesc* f : *RecordSet->FieldDescs) {
    if (f->Hidden) continue;
    const auto* zqField = dynamic_cast<const TZqFieldDesc*>(f);
    const uint16_t dbType = zqField ? zqField->DBType : uint16_t{0};
    TVisibleField v{f, dbType, TPythonType::ptUnknown, -1, false};
    const TPythonType columnKind = module->DataTypeToPythonType(f->DataType, dbType);
    const TPythonType storedKind = module->TPythonModule::DataTypeToPythonType(f->DataType, 0);
    if (columnKind != storedKind && (columnKind == TPythonType::ptTime || storedKind == TPythonType::ptTime)) {
      // A time has no date, a date no time of day.
      v.CastKind = storedKind;
      v.CastRefused = true;
    } else if (zqField && zqField->MapRule) {
      // A cast to another kind takes the stored value as Python would;
      // text of numbers with a fraction, dates and times comes from the
      // map rule's converter, which writes them as the server does (with
      // the column's digits of fraction).
      const TPythonType stored = module->DataTypeToPythonType(f->DataType, dbType);
      const TPythonType target = module->DataTypeToPythonType(zqField->MapRule->FieldType, 0);
      const bool serverText = target == TPythonType::ptUnicode &&
                              (stored == TPythonType::ptFloat || stored == TPythonType::ptDecimal ||
                               stored == TPythonType::ptDate || stored == TPythonType::ptTime ||
                               stored == TPythonType::ptDateTime);
      if (target != stored && target != TPythonType::ptUnknown && !serverText) {
        v.CastKind = target;
        if (target == TPythonType::ptUnicode) v.CastLength = zqField->MapRule->FieldLength;
      }
    }
    PlanField(*module, v);
    visible_.push_back(v);
  }
  atomicRows_ = std::all_of(visible_.begin(), visible_.end(), [](const TVisibleField& v) {
    return v.Route == TVisibleField::rtDirect && v.Direct != TVisibleField::dkAny;
  });
  TPyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(visible_.size())));
  if (!tuple) throw EPythonError();
  FieldCount = 0;
  for (const TVisibleField& v : visible_) {
    TFieldDesc* f = v.Field;
    PyObject* item = PyObject_CallNoArgs(descType);
    if (!item) throw EPythonError();
    PyTuple_SET_ITEM(tuple.Get(), FieldCount++, item);
    FillDescription(*f, item);
  }
  Py_XSETREF(description_, tuple.Release());
}

void TPythonCursor::FillDescription(const TFieldDesc& field, PyObject* object) {
  auto* rec = reinterpret_cast<TPyDescriptionRec*>(object);
  TPythonDescriptionType::SetName(object, field.Name);
  const auto* zqField = dynamic_cast<const TZqFieldDesc*>(&field);
  rec->TypeCode = zqField ? zqField->DBType : 0;
  const uint16_t dt = field.DataType;
  auto set = [](PyObject*& slot, PyObject* value) {
    if (!value) throw EPythonError();
    Py_XSETREF(slot, value);
  };
  const auto* myField = dynamic_cast<const TMySQLFieldDesc*>(&field);
  if ((dt >= 1 && dt <= 6) || dt == 27 || dt == 29 || dt == 39) {
    // In characters: Length counts bytes of the connection's character
    // set when Unicode is off; the column's own length counts characters.
    int32_t size = field.Length;
    if (zqField && zqField->DBLength > 0 && zqField->DBLength < size) size = zqField->DBLength;
    set(rec->DisplaySize, PyLong_FromLong(size));
  }
  if (dt == 19 || dt == 20) {
    set(rec->Precision, PyLong_FromLong(field.Length));
    set(rec->Scale, PyLong_FromLong(field.Scale));
  }
  set(rec->InternalSize, PyLong_FromLong(field.Size));
  // Whether the column stores NULL, not whether an insert must give a
  // value (an AUTO_INCREMENT key is not required but never NULL).
  set(rec->NullOk, PyBool_FromLong(myField ? !myField->IsNotNull : !field.Required));
}

PyObject* TPythonCursor::BuildRow(const TPythonFieldConverter& converter, uint8_t* record) {
  const bool dict = RowType == 2;
  TPyRef row(dict ? PyDict_New() : RowType == 1 ? PyList_New(FieldCount) : PyTuple_New(FieldCount));
  if (!row) return nullptr;
  Py_ssize_t index = 0;
  bool atomic = true;  // every item is an object the collector does not track
  for (const TVisibleField& v : visible_) {
    TFieldDesc* f = v.Field;
    PyObject* value;
    switch (v.Route) {
      case TVisibleField::rtDirect: value = DirectValue(converter, v, record); break;
      case TVisibleField::rtBlob: value = HandOutBlob(converter, v, record); break;
      case TVisibleField::rtCast: value = CastFieldValue(converter, v, record); break;
      default: value = converter.FieldToPython(*RecordSet, f, record, v.DBType); break;
    }
    if (!value) return nullptr;
    if (atomic && !atomicRows_) atomic = !PyObject_GC_IsTracked(value);
    if (dict) {
      const int rc = PyDict_SetItemString(row.Get(), f->Name.c_str(), value);
      Py_DECREF(value);
      if (rc < 0) return nullptr;
    } else if (RowType == 1) {
      PyList_SET_ITEM(row.Get(), index++, value);
    } else {
      PyTuple_SET_ITEM(row.Get(), index++, value);
    }
  }
  // A tuple of such items can be part of no cycle: the collector need not
  // look at it (it would untrack it itself at its first collection, after
  // traversing it). Lists stay tracked: they may be given any object later.
  if (atomic && RowType == 0) PyObject_GC_UnTrack(row.Get());
  return row.Release();
}

void TPythonCursor::PlanField(const TPythonModule& module, TVisibleField& v) const {
  const TFieldDesc* f = v.Field;
  if (v.CastKind != TPythonType::ptUnknown) {
    v.Route = TVisibleField::rtCast;
    return;
  }
  const auto* zq = dynamic_cast<const TZqFieldDesc*>(f);
  if (f->DataType == dtBlob && zq && !zq->OnDemandConverter) {
    v.Route = TVisibleField::rtBlob;
    return;
  }
  // The record holds the value itself at its data offset (no converter of
  // a map rule between, no child or calculated field, no object), and the
  // null flags follow the data, one byte per field, as the decoder writes
  // them.
  // Text and bytes kept in the string heap are complex, but their slot just
  // points at them.
  const bool heap = f->DataType == dtExtString || f->DataType == dtExtWideString || f->DataType == dtExtVarBytes;
  if (!zq || zq->OnDemandConverter || f->HasParent || f->FieldKind != fkData || (f->IsComplex && !heap) ||
      f->FieldNo < 1)
    return;
  v.Kind = module.DataTypeToPythonType(f->DataType, v.DBType);
  if (v.Kind == TPythonType::ptUnknown) return;
  if (f->DataType == dtDate) v.DateKind = dkDate;
  else if (f->DataType == dtTime) v.DateKind = dkTime;
  else if (f->DataType == dtDateTime) v.DateKind = dkDateTime;
  v.HasLen = f->HasValueLen;
  v.LenAt = f->Offset;
  v.DataAt = f->DataOffset;
  v.NullAt = RecordSet->DataSize + f->FieldNo - 1;
  v.Route = TVisibleField::rtDirect;
  using D = TVisibleField;
  const bool unsigned64 = f->SubDataType == dtUInt64;
  switch (v.Kind) {
    case TPythonType::ptLong:
      switch (f->DataType) {
        case dtInt8: v.Direct = D::dkInt8; break;
        case dtInt16: v.Direct = D::dkInt16; break;
        case dtInt32: v.Direct = D::dkInt32; break;
        case dtInt64: v.Direct = unsigned64 ? D::dkUInt64 : D::dkInt64; break;
        case dtUInt8: v.Direct = D::dkUInt8; break;
        case dtUInt16: v.Direct = D::dkUInt16; break;
        case dtUInt32: v.Direct = D::dkUInt32; break;
        case dtUInt64: v.Direct = D::dkUInt64; break;
        default: break;
      }
      break;
    case TPythonType::ptFloat:
      if (f->DataType == dtFloat) v.Direct = D::dkDouble;
      break;
    case TPythonType::ptUnicode:
      if (f->DataType == dtString) v.Direct = D::dkText;
      else if (f->DataType == dtExtString) v.Direct = D::dkHeapText;
      break;
    case TPythonType::ptBytes:
      if (f->DataType == dtBytes || f->DataType == dtVarBytes) v.Direct = D::dkBytes;
      else if (f->DataType == dtExtVarBytes) v.Direct = D::dkHeapBytes;
      break;
    case TPythonType::ptDateTime:
      if (f->DataType == dtSQLTimeStamp) v.Direct = D::dkTimeStamp;
      break;
    default: break;
  }
}

PyObject* TPythonCursor::DirectValue(const TPythonFieldConverter& converter, const TVisibleField& v,
                                     const uint8_t* record) const {
  if (record[v.NullAt] == 1) Py_RETURN_NONE;
  const uint8_t* data = record + v.DataAt;
  const int32_t length = v.HasLen ? LoadAt<uint16_t>(record, v.LenAt) : 0;
  switch (v.Direct) {
    case TVisibleField::dkInt8: return PyLong_FromLong(LoadAt<int8_t>(data));
    case TVisibleField::dkInt16: return PyLong_FromLong(LoadAt<int16_t>(data));
    case TVisibleField::dkInt32: return PyLong_FromLong(LoadAt<int32_t>(data));
    case TVisibleField::dkInt64: return PyLong_FromLongLong(LoadAt<int64_t>(data));
    case TVisibleField::dkUInt8: return PyLong_FromUnsignedLong(LoadAt<uint8_t>(data));
    case TVisibleField::dkUInt16: return PyLong_FromUnsignedLong(LoadAt<uint16_t>(data));
    case TVisibleField::dkUInt32: return PyLong_FromUnsignedLong(LoadAt<uint32_t>(data));
    case TVisibleField::dkUInt64: return PyLong_FromUnsignedLongLong(LoadAt<uint64_t>(data));
    case TVisibleField::dkDouble: return PyFloat_FromDouble(LoadAt<double>(data));
    case TVisibleField::dkText: return TPythonFieldConverter::MakeUnicode(reinterpret_cast<const char*>(data), length);
    case TVisibleField::dkHeapText: return TPythonFieldConverter::MakeUnicode(LoadPtrAt<const char>(data), length);
    case TVisibleField::dkBytes: return TPythonFieldConverter::BytesToPython(data, length);
    case TVisibleField::dkHeapBytes: return TPythonFieldConverter::BytesToPython(LoadPtrAt<const void>(data), length);
    case TVisibleField::dkTimeStamp: return converter.TimeStampToDateTime(LoadAt<TSQLTimeStamp>(data));
    default: break;
  }
  const TFieldDesc* f = v.Field;
  if (v.DateKind >= 0) {
    // The readers take the day and millisecond forms of the record's
    // date-time.
    uint8_t external[8];
    RecordSet->ConvertDateToExternal(data, external, v.DateKind);
    return converter.FieldToPythonValue(external, v.Kind, length, f->SubDataType, f->DataType);
  }
  return converter.FieldToPythonValue(data, v.Kind, length, f->SubDataType, f->DataType);
}

PyObject* TPythonCursor::HandOutBlob(const TPythonFieldConverter& converter, const TVisibleField& v,
                                     uint8_t* record) {
  TFieldDesc* f = v.Field;
  if (RecordSet->GetNull(f, record)) Py_RETURN_NONE;
  // The decoder stores a BLOB field's object in its slot (a TBlob).
  auto* blob = static_cast<TBlob*>(LoadPtrAt<TSharedObject>(record, f->DataOffset));
  if (!blob) return converter.FieldToPython(*RecordSet, f, record, v.DBType);
  auto kept = handedBlobs_.find(blob);
  if (kept != handedBlobs_.end()) {
    // Immutable either way: the row read again shares them.
    PyObject* held = PyNewRef(kept->second.Bytes);
    return kept->second.Binary ? TPythonBinary::FromHolder(held) : held;
  }
  TPythonModule* module = TPythonModule::Current();
  const bool binary = module && module->DataTypeToPythonType(f->DataType, v.DBType) == TPythonType::ptBinary;
  if (binary && !blob->IsUnicode() && !blob->GetUseRollback()) {
    if (TPieceHeader* piece = blob->Data()->DetachOnlyPiece()) {
      PyObject* value = TPythonBinary::FromPiece(piece);
      if (!value) return nullptr;
      handedBlobs_.emplace(blob, THandedBlob{TPythonBinary::ValueHolder(value), true});
      return value;
    }
  }
  PyObject* value = converter.FieldToPython(*RecordSet, f, record, v.DBType);
  if (!value) return nullptr;
  PyObject* held = nullptr;
  if (PyBytes_CheckExact(value)) held = PyNewRef(value);
  else if (binary && ClassifyPythonObject(value) == TPythonType::ptBinary) held = TPythonBinary::ValueHolder(value);
  if (!held) return value;
  handedBlobs_.emplace(blob, THandedBlob{held, !PyBytes_CheckExact(value)});
  blob->Data()->Clear();
  return value;
}

void TPythonCursor::ForgetHandedBlobs() {
  if (handedBlobs_.empty()) return;
  std::unordered_map<const void*, THandedBlob> kept;
  kept.swap(handedBlobs_);
  for (auto& [blob, handed] : kept) Py_DECREF(handed.Bytes);
}

PyObject* TPythonCursor::CastFieldValue(const TPythonFieldConverter& converter, const TVisibleField& v,
                                        uint8_t* record) {
  TPyRef cast;
  if (v.CastRefused) {
    if (RecordSet->GetNull(v.Field, record)) Py_RETURN_NONE;
  } else {
    TPyRef stored(converter.StoredFieldToPython(*RecordSet, v.Field, record, v.DBType));
    if (!stored || stored.Get() == Py_None) return stored.Release();
    bool noConversion = false;
    cast.Reset(converter.ConvertKind(stored.Get(), ClassifyPythonObject(stored.Get()), v.CastKind, false,
                                     noConversion));
  }
  if (!cast) {
    TPyRef cause(SettlePythonError());
    RaiseDataError(ErrorHandler(), "cannot cast column `" + v.Field->Name + "` to " +
                                       TPythonFieldConverter::KindTypeName(v.CastKind));
    SetRaisedCause(cause.Get());
    return nullptr;
  }
  if (v.CastLength >= 0 && PyUnicode_Check(cast.Get()) && PyUnicode_GET_LENGTH(cast.Get()) > v.CastLength) {
    return PyUnicode_Substring(cast.Get(), 0, v.CastLength);
  }
  return cast.Release();
}

PyObject* TPythonCursor::FetchRows(TPythonFetchKind kind, int32_t count) {
  PyObject* fetched = PyGuard<PyObject*>("OperationalError", nullptr, [&]() -> PyObject* {
    TPythonModule* module = TPythonModule::Current();
    if (!module) throw Exception("the module is not loaded");
    TPythonFieldConverter converter(*module);
    long long bulk = 0;
    if (kind != TPythonFetchKind::fkOne && recBuf_ && !RecordSet->GetEOF()) {
      // Every row is in memory already: the count left is known.
      bulk = static_cast<long long>(RecordSet->GetRecordCount()) - RowNumber;
      if (kind == TPythonFetchKind::fkMany && bulk > count) bulk = count;
      if (bulk < 0) bulk = 0;
    }
    // The list is made at its final length; a shorter fetch is cut below.
    // The collector does not see it until then: Python code run inside the
    // fetch (a finalizer walking gc.get_objects()) would find its empty
    // slots.
    TPyRef rows(kind == TPythonFetchKind::fkOne ? nullptr : PyList_New(bulk));
    if (kind != TPythonFetchKind::fkOne && !rows) return nullptr;
    if (rows) PyObject_GC_UnTrack(rows.Get());
    PyObject* single = nullptr;
    int32_t fetched = 0;
    while (recBuf_ && !RecordSet->GetEOF() && (kind == TPythonFetchKind::fkAll || fetched < count)) {
      RecordSet->GetNextRecord(recBuf_);
      if (RecordSet->GetEOF()) break;
      PyObject* row = BuildRow(converter, recBuf_);
      if (!row) return nullptr;
      if (kind == TPythonFetchKind::fkOne) {
        single = row;
      } else if (fetched < bulk) {
        PyList_SET_ITEM(rows.Get(), fetched, row);
      } else {
        const int rc = PyList_Append(rows.Get(), row);
        Py_DECREF(row);
        if (rc < 0) return nullptr;
      }
      ++fetched;
      ++RowNumber;
      // Rows are built with the interpreter lock held, where Python runs
      // no signal handler: a long fetch looks for one every few thousand
      // rows (a flag test; the rows not yet built stay fetchable).
      if ((fetched & 0xFFF) == 0 && PyErr_CheckSignals() < 0) return nullptr;
    }
    State = !recBuf_ || RecordSet->GetEOF() ? TPythonCursorState::psFetched : TPythonCursorState::psFetching;
    if (kind == TPythonFetchKind::fkOne) return single ? single : PyNewRef(Py_None);
    if (fetched < bulk && PyList_SetSlice(rows.Get(), fetched, bulk, nullptr) < 0) return nullptr;
    PyObject_GC_Track(rows.Get());
    return rows.Release();
  });
  if (!fetched) PromoteValueError(ErrorHandler());
  return fetched;
}

bool TPythonCursor::Scroll(int32_t value, bool absolute) {
  const int64_t target = absolute ? value : static_cast<int64_t>(RowNumber) + value;
  if (target < 0) return false;
  if (target > 0 && target >= GetRowCount()) return false;
  // Every row is in memory: start over and step to the target.
  RecordSet->SetToBegin();
  RowNumber = 0;
  for (int64_t i = 0; i < target; ++i) {
    RecordSet->GetNextRecord(recBuf_);
    ++RowNumber;
  }
  State = TPythonCursorState::psFetching;
  return true;
}

void TPythonCursor::Close() {
  if (State >= TPythonCursorState::psClosing) return;
  State = TPythonCursorState::psClosing;
  TPythonConnection* connection = Connection;
  Connection = nullptr;
  struct Finish {
    TPythonCursor* self;
    TPythonConnection* connection;
    ~Finish() {
      self->State = TPythonCursorState::psClosed;
      if (connection) connection->RegisterCursor(self, false);
    }
  } finish{this, connection};
  // The Python side first: what it frees may run Python code, which finds
  // the cursor closing.
  ForgetDescription();
  ForgetHandedBlobs();
  Py_CLEAR(inputSizes_);
  ForgetKeptStatements();
  if (RecordSet) {
    try {
      Unlocked([this] {
        FreeRecBuf();
        struct Free {
          TPythonCursor* self;
          ~Free() { self->RecordSet.reset(); }
        } free{this};
        CloseRecordSet();
        RecordSet->Unprepare();
      });
    } catch (const ECallFailure& failure) {
      // Kept for the connection's next statement or commit, should this
      // close be one that cannot raise (a finalizer's); a close that raises
      // it drops it again. One kept already goes first.
      if (connection) {
        connection->SettleFailedExchange();
        if (!connection->PendingCallFailure) connection->PendingCallFailure = failure;
      }
      throw;
    } catch (...) {
      // The cursor has left its connection already: whatever cut the drain
      // of its results is settled on the connection it used.
      if (!ForeignUnwind() && connection) connection->SettleFailedExchange();
      throw;
    }
  }
}

void TPythonCursor::AddTypeCast(int dbType, int dataType, int size) {
  RecordSet->GetMapRules()->AddRule(std::string(), static_cast<uint16_t>(dbType), -1, -1, -1, -1,
                                    static_cast<uint16_t>(dataType), size, -1, true, std::string());
}

void TPythonCursor::AddColumnTypeCast(const std::string& columnName, int dataType, int size) {
  RecordSet->GetMapRules()->AddRule(columnName, 0, -1, -1, -1, -1, static_cast<uint16_t>(dataType), size, -1, true,
                                    std::string());
}

void TPythonCursor::ClearTypeCast() { RecordSet->GetMapRules()->Clear(); }

// ---- type ------------------------------------------------------------------------------

std::unique_ptr<TPythonObject> TPythonCursorType::InstanceClass() { return std::make_unique<TPythonCursor>(); }

std::unique_ptr<TPythonObject> TPythonMySQLCursorType::InstanceClass() {
  return std::make_unique<TPythonMySQLCursor>();
}

TPythonObject* TPythonCursorType::CreateInstance(PyTypeObject* type) {
  std::unique_ptr<TPythonObject> native = InstanceClass();
  PyTypeObject* t = type ? type : TypeObject();
  PyObject* py = t->tp_alloc(t, 0);
  if (!py) return nullptr;
  native->PythonObject = py;
  Rec(py)->Description = PyNewRef(Py_None);
  Rec(py)->ArraySize = 1;
  Rec(py)->NativeObject = native.release();
  return Rec(py)->NativeObject;
}

bool TPythonCursorType::Ready(TPythonErrorType*) {
  auto kw = [](PyCFunctionWithKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
  AddMethod("setinputsizes", PyEntry<MethSetInputSizes>, METH_VARARGS, kCursorSetinputsizes);
  AddMethod("execute", PyEntry<MethExecute>, METH_VARARGS, kCursorExecute);
  AddMethod("executemany", PyEntry<MethExecuteMany>, METH_VARARGS, kCursorExecutemany);
  if (dynamic_cast<TPythonMySQLCursorType*>(this)) AddMethod("callproc", PyEntry<MethCallProc>, METH_VARARGS, kCursorCallproc);
  AddMethod("close", PyEntry<MethClose>, METH_NOARGS, kCursorClose);
  AddMethod("fetchone", PyEntry<MethFetchOne>, METH_NOARGS, kCursorFetchone);
  AddMethod("fetchmany", PyEntry<MethFetchMany>, METH_VARARGS, kCursorFetchmany);
  AddMethod("fetchall", PyEntry<MethFetchAll>, METH_NOARGS, kCursorFetchall);
  AddMethod("next", PyEntry<MethNext>, METH_NOARGS, kCursorNext);
  AddMethod("scroll", kw(PyEntry<MethScroll>), METH_VARARGS | METH_KEYWORDS, kCursorScroll);
  AddMethod("setoutputsize", PyEntry<MethSetOutputSize>, METH_VARARGS, kCursorSetoutputsize);
  AddMethod("addtypecast", PyEntry<MethAddTypeCast>, METH_VARARGS, kCursorAddtypecast);
  AddMethod("cleartypecast", PyEntry<MethClearTypeCast>, METH_NOARGS, kCursorCleartypecast);
  AddMember("arraysize", T_INT, offsetof(TPyCursorRec, ArraySize), 0, kCursorArraysize);
  AddMember("description", T_OBJECT, offsetof(TPyCursorRec, Description), READONLY, kCursorDescription);
  AddGetSet("connection", PyEntry<GetConnection>, nullptr, kCursorConnection);
  AddGetSet("rownumber", PyEntry<GetRowNumber>, nullptr, kCursorRownumber);
  AddGetSet("rowcount", PyEntry<GetRowCount>, nullptr, kCursorRowcount);
  AddGetSet("lastrowid", PyEntry<GetLastRowId>, nullptr, kCursorLastrowid);
  AddGetSet("rowtype", PyEntry<GetRowType>, PyEntry<SetRowTypeAttr>, kCursorRowtype);
  InitTypeHead("cursor", sizeof(TPyCursorRec), kClassCursor);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyEntry<PyNew>;
  t->tp_init = PyEntry<PyInit>;
  t->tp_dealloc = PyDealloc;
  t->tp_repr = PyEntry<PyRepr>;
  t->tp_iter = PyEntry<PyIter>;
  t->tp_iternext = PyEntry<PyIterNext>;
  t->tp_flags |= Py_TPFLAGS_HAVE_GC;
  t->tp_traverse = PyGcTraverse;
  t->tp_clear = PyGcClear;
  t->tp_free = PyObject_GC_Del;
  return ReadyType();
}

}  // namespace zq
