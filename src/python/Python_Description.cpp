// The description type's slots.
#include "python/Python_Description.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_Texts.h"

namespace zq {

namespace {

// Implements the slots of a Python object that describes one result column and reads both as a
// seven-item sequence and through named attributes. Ready registers the attributes and slots, init
// puts an object into its empty state, and SetName fills in the name afterwards. Attributes, items
// and repr all read the same record, so a new field has to be added to the member table, the item
// switch, the item count and the repr together.
constexpr Py_ssize_t kItemCount = 7;

TPyDescriptionRec* AsDescription(PyObject* o) { return reinterpret_cast<TPyDescriptionRec*>(o); }

// Treats the five object fields from DisplaySize to NullOk as an array, so they must stay adjacent
// and in one block in the record. Init and dealloc both walk them through here.
PyObject** ObjectMembers(TPyDescriptionRec* rec, size_t& count) {
  count = 5;
  return &rec->DisplaySize;
}

// Ignores its arguments. Python code can call __init__ again on a live object, so the old name is
// freed and the old members are released rather than overwritten.
int DescriptionInit(PyObject* self, PyObject*, PyObject*) {
  TPyDescriptionRec* rec = AsDescription(self);
  std::free(rec->Name);
  rec->Name = nullptr;
  rec->TypeCode = 0;
  size_t count = 0;
  PyObject** members = ObjectMembers(rec, count);
  for (size_t i = 0; i < count; ++i) Py_XSETREF(members[i], PyNewRef(Py_None));
  return 0;
}

void DescriptionDealloc(PyObject* self) {
  TPyDescriptionRec* rec = AsDescription(self);
  std::free(rec->Name);
  rec->Name = nullptr;
  size_t count = 0;
  PyObject** members = ObjectMembers(rec, count);
  for (size_t i = 0; i < count; ++i) Py_CLEAR(members[i]);
  // Must come last, because rec lies in the memory this releases.
  Py_TYPE(self)->tp_free(self);
}

PyObject* OrNone(PyObject* o) { return PyNewRef(o ? o : Py_None); }

// "None" or the decimal text of an int member (any other object: its str).
PyObject* MemberText(PyObject* o) {
  if (!o || o == Py_None) return PyUnicode_FromString("None");
  return PyObject_Str(o);
}

PyObject* DescriptionRepr(PyObject* self) {
  TPyDescriptionRec* rec = AsDescription(self);
  std::string typeName;
  TPythonModule* module = TPythonModule::Current();
  std::string typeSuffix;
  if (module && module->GetTypeName(rec->TypeCode, typeName)) typeSuffix = " (" + typeName + ")";
  TPyRef display(MemberText(rec->DisplaySize));
  TPyRef internal(MemberText(rec->InternalSize));
  TPyRef precision(MemberText(rec->Precision));
  TPyRef scale(MemberText(rec->Scale));
  // The %U format needs a real str, so a failed conversion returns here with its Python error
  // still set.
  if (!display || !internal || !precision || !scale) return nullptr;
  // Null and None both print as False here, while item 6 gives None for them. A truth test that
  // raises yields -1.
  int nullOk = rec->NullOk ? PyObject_IsTrue(rec->NullOk) : 0;
  if (nullOk < 0) return nullptr;
  return PyUnicode_FromFormat(
      "<description object at %p; name=\"%s\", type_code=%d%s, display_size=%U, "
      "internal_size=%U, precision=%U, scale=%U, null_ok=%s>",
      self, rec->Name ? rec->Name : "", rec->TypeCode, typeSuffix.c_str(), display.Get(),
      internal.Get(), precision.Get(), scale.Get(), nullOk ? "True" : "False");
}

Py_ssize_t DescriptionLength(PyObject*) { return kItemCount; }

// The interpreter adds the length to a negative index before calling: -1 arrives as 6, and -8
// arrives as -1 and falls to the default case.
PyObject* DescriptionItem(PyObject* self, Py_ssize_t i) {
  TPyDescriptionRec* rec = AsDescription(self);
  switch (i) {
    case 0:
      if (!rec->Name) Py_RETURN_NONE;
      return PyUnicode_DecodeUTF8(rec->Name, static_cast<Py_ssize_t>(std::strlen(rec->Name)),
                                  "replace");
    case 1: return PyLong_FromLong(rec->TypeCode);
    case 2: return OrNone(rec->DisplaySize);
    case 3: return OrNone(rec->InternalSize);
    case 4: return OrNone(rec->Precision);
    case 5: return OrNone(rec->Scale);
    case 6: return OrNone(rec->NullOk);
    default:
      ModuleErrorHandler().RaiseErrorClass(PyExc_IndexError, "index out of range");
      return nullptr;
  }
}

}  // namespace

void TPythonDescriptionType::SetName(PyObject* description, std::string_view name) {
  TPyDescriptionRec* rec = AsDescription(description);
  // Copied before the old buffer is freed, so name may be a view into the current Name.
  char* copy = StrToPyCString(name);
  std::free(rec->Name);
  rec->Name = copy;
}

bool TPythonDescriptionType::Ready(TPythonErrorType*) {
  AddMember("name", T_STRING, offsetof(TPyDescriptionRec, Name), READONLY, kDescriptionName);
  AddMember("type_code", T_INT, offsetof(TPyDescriptionRec, TypeCode), READONLY,
            kDescriptionTypeCode);
  // T_OBJECT reads a null field as None, where T_OBJECT_EX would raise AttributeError.
  AddMember("display_size", T_OBJECT, offsetof(TPyDescriptionRec, DisplaySize), READONLY,
            kDescriptionDisplaySize);
  AddMember("internal_size", T_OBJECT, offsetof(TPyDescriptionRec, InternalSize), READONLY,
            kDescriptionInternalSize);
  AddMember("precision", T_OBJECT, offsetof(TPyDescriptionRec, Precision), READONLY,
            kDescriptionPrecision);
  AddMember("scale", T_OBJECT, offsetof(TPyDescriptionRec, Scale), READONLY, kDescriptionScale);
  AddMember("null_ok", T_OBJECT, offsetof(TPyDescriptionRec, NullOk), READONLY,
            kDescriptionNullOk);
  InitTypeHead("description", sizeof(TPyDescriptionRec), kClassDescription);
  PyTypeObject* t = TypeObject();
  t->tp_new = PyType_GenericNew;
  t->tp_init = PyEntry<DescriptionInit>;
  t->tp_dealloc = DescriptionDealloc;
  t->tp_repr = PyEntry<DescriptionRepr>;
  SequenceMethods.sq_length = PyEntry<DescriptionLength>;
  SequenceMethods.sq_item = PyEntry<DescriptionItem>;
  t->tp_as_sequence = &SequenceMethods;
  return ReadyType();
}

}  // namespace zq
