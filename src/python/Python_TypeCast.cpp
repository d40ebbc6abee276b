// The arguments of addtypecast, shared by the connection and the cursor:
// which columns a rule is for (database type codes, DB API type groups,
// column names, description objects, a dict of column names) and what they
// are fetched as (a Python type, or an int for text of that length). The
// owner's AddTypeCast / AddColumnTypeCast store the rules.
#include <climits>

#include "python/Python_Classify.h"
#include "python/Python_DbType.h"
#include "python/Python_Description.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Types.h"
#include "memdata/MemData.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

// Runs one rule's native step; a failure is raised as OperationalError.
template <class F>
bool TPythonDbObject::AddRule(F&& add) {
  try {
    add();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first; otherwise
    // running out of memory would surface as OperationalError instead of MemoryError.
    PyErr_NoMemory();
    return false;
  } catch (const std::exception& e) {
    ErrorHandler().RaiseFromException("OperationalError", e);
    return false;
  }
  return true;
}

// The column name stays empty here, so the type code is the key of the rule; it is narrowed to 16
// bits.
void AddTypeCastRule(TZqMapRules& rules, int dbType, int dataType, int size) {
  rules.AddRule(std::string(), static_cast<uint16_t>(dbType), -1, -1, -1, -1, static_cast<uint16_t>(dataType), size,
                -1, true, std::string());
}

// The reverse of the rule by code: the name is the key and the type code is passed as 0.
void AddColumnTypeCastRule(TZqMapRules& rules, const std::string& columnName, int dataType, int size) {
  rules.AddRule(columnName, 0, -1, -1, -1, -1, static_cast<uint16_t>(dataType), size, -1, true, std::string());
}

bool TPythonDbObject::IsKnownDbType(uint16_t code) { return DBTypeInfos().FindTypeInfo(code) != nullptr; }

// A refusal returns false without raising the caller's message, so ParseTypeCastArgs can decide
// whether it matters. An int 20 gives dtString with size 20; a type object gives its mapped data
// type with size -1.
bool TPythonDbObject::ParseCastType(PyObject* value, int& dataType, int& size) {
  if (!value) return false;
  switch (ClassifyPythonObject(value)) {
    case TPythonType::ptLong: {
      const long n = PyLong_AsLong(value);
      // -1 is both a legal value and the error mark of PyLong_AsLong, so only a pending error
      // means the int did not fit. A real -1 goes on and becomes size -1, any length.
      if (n == -1 && PyErr_Occurred()) {
        SettlePythonError();
        return false;
      }
      // Where long is wider than int, 2147483648 passes the conversion above, and the cast below
      // would change its value.
      if (n < INT_MIN || n > INT_MAX) return false;
      dataType = dtString;
      size = static_cast<int>(n);
      return true;
    }
    case TPythonType::ptType: {
      TPythonModule* module = TPythonModule::Current();
      if (!module) return false;
      uint16_t subType = 0;
      dataType = module->PythonTypeToDataType(ClassifyPythonType(reinterpret_cast<PyTypeObject*>(value)), 0, subType);
      size = -1;
      return dataType != dtUnknown;
    }
    default:
      return false;
  }
}

// Only the low 16 bits of the code count, so 65541 is looked up as 5. The check against the
// registry comes before the rule is stored, so an unknown code adds nothing.
bool TPythonDbObject::AddTypeCastForCode(unsigned long code, int dataType, int size) {
  const auto dbType = static_cast<uint16_t>(code & 0xFFFF);
  if (!IsKnownDbType(dbType)) {
    ErrorHandler().RaiseError("ProgrammingError", "invalid database type");
    return false;
  }
  return AddRule([&] { AddTypeCast(dbType, dataType, size); });
}

// Handles a single target and does not recurse: a tuple, dict or type group nested inside a list
// ends in the default branch as an incorrect argument type.
bool TPythonDbObject::AddTypeCastForTarget(PyObject* target, int dataType, int size) {
  switch (ClassifyPythonObject(target)) {
    case TPythonType::ptLong:
      return AddTypeCastForCode(PyLong_AsUnsignedLongMask(target), dataType, size);
    case TPythonType::ptUnicode: {
      Py_ssize_t length = 0;
      const char* name = PyUnicode_AsUTF8AndSize(target, &length);
      // The conversion has already set the Python error, for instance for a lone surrogate, so
      // none is raised here.
      if (!name) return false;
      return AddRule([&] { AddColumnTypeCast(std::string(name, static_cast<size_t>(length)), dataType, size); });
    }
    case TPythonType::ptDescription:
      return AddTypeCastForCode(
          static_cast<unsigned long>(reinterpret_cast<TPyDescriptionRec*>(target)->TypeCode), dataType, size);
    default:
      ErrorHandler().RaiseError("ProgrammingError", "incorrect argument type");
      return false;
  }
}

PyObject* TPythonDbObject::ParseTypeCastArgs(PyObject* args) {
  // Null or a non-tuple counts as no arguments and gets the same error as an empty call.
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  if (n == 0 || n > 2) {
    ErrorHandler().RaiseError("ProgrammingError", "incorrect number of arguments");
    return nullptr;
  }
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  const TPythonType kind = ClassifyPythonObject(target);
  int dataType = 0, size = -1;
  // The count is tested first because PyTuple_GET_ITEM does no bounds check and would read past a
  // one-element tuple.
  const bool typed = n == 2 && ParseCastType(PyTuple_GET_ITEM(args, 1), dataType, size);
  // A dict carries a type for each entry, so it alone may come without a usable second argument;
  // one given beside it is not used.
  if (!typed && kind != TPythonType::ptDict) {
    ErrorHandler().RaiseError("ProgrammingError", "invalid python type");
    return nullptr;
  }
  switch (kind) {
    case TPythonType::ptLong:
    case TPythonType::ptUnicode:
      if (!AddTypeCastForTarget(target, dataType, size)) return nullptr;
      break;
    case TPythonType::ptTuple:
    case TPythonType::ptList: {
      // A snapshot, so the loop is safe against a list changed meanwhile.
      TPyRef items(PySequence_Tuple(target));
      if (!items) return nullptr;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.Get()); ++i) {
        if (!AddTypeCastForTarget(PyTuple_GET_ITEM(items.Get(), i), dataType, size)) return nullptr;
      }
      break;
    }
    case TPythonType::ptDict: {
      // The list of pairs holds its own references to keys and values, so later changes to the
      // dict do not disturb the loop.
      TPyRef entries(PyDict_Items(target));
      if (!entries) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.Get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.Get(), i);
        // Each entry starts from fresh values: {"id": 20, "note": 50} adds a text rule of size 20
        // for id and one of size 50 for note.
        int entryType = 0, entrySize = -1;
        if (!ParseCastType(PyTuple_GET_ITEM(entry, 1), entryType, entrySize)) {
          ErrorHandler().RaiseError("ProgrammingError", "invalid python type");
          return nullptr;
        }
        if (!AddTypeCastForTarget(PyTuple_GET_ITEM(entry, 0), entryType, entrySize)) return nullptr;
      }
      break;
    }
    case TPythonType::ptDbType: {
      PyObject* codes = reinterpret_cast<TPyDbTypesRec*>(target)->Values;
      // A group without a value dict yields an empty list, so no rule is added and the call still
      // returns None.
      TPyRef keys(codes ? PyDict_Keys(codes) : PyList_New(0));
      if (!keys) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.Get()); ++i) {
        if (!AddTypeCastForCode(PyLong_AsUnsignedLongMask(PyList_GET_ITEM(keys.Get(), i)), dataType, size)) {
          return nullptr;
        }
      }
      break;
    }
    default:
      ErrorHandler().RaiseError("ProgrammingError", "incorrect argument type");
      return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace zq
