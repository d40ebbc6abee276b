// Helpers of the native tests of the Python layer; the embedded interpreter
// itself is started by the environment in test_python_native.cpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "python/Python_Types.h"

namespace zq {

// Evaluates an expression with mysql, datetime, decimal and array imported.
inline TPyRef Eval(const std::string& expression) {
  TPyRef globals(PyDict_New());
  PyDict_SetItemString(globals.Get(), "__builtins__", PyEval_GetBuiltins());
  PyRun_String(
      "import mysql, datetime, decimal, array\n"
      "class Plain: pass\n"
      "class Text(str): pass\n"
      "description = [t for t in object.__subclasses__() if repr(t) == \"<class 'description'>\"][0]\n",
      Py_file_input, globals.Get(), globals.Get());
  EXPECT_FALSE(PyErr_Occurred()) << expression;
  TPyRef value(PyRun_String(expression.c_str(), Py_eval_input, globals.Get(), globals.Get()));
  if (!value) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expression;
  }
  return value;
}

// Fetches and clears the pending Python error: (class name, message).
inline std::pair<std::string, std::string> TakeError() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::pair<std::string, std::string> result;
  // Exception classes are heap types: tp_name is the bare name.
  if (type) result.first = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value) {
    TPyRef text(PyObject_Str(value));
    result.second = PyObjectToString(text.Get());
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return result;
}

// repr() of an object as native text ("<null>" for null).
inline std::string Repr(PyObject* o) {
  if (!o) return "<null>";
  TPyRef text(PyObject_Repr(o));
  return PyObjectToString(text.Get());
}

}  // namespace zq
