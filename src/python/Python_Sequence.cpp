// Sequence reading and building.
#include "python/Python_Sequence.h"

namespace zq {

// Puts tuples, lists, dicts, arrays, iterators and single values behind one count and one
// index-based read, and builds new containers. CreateFrom takes a reference and lets Classify set
// the kind and count, turning arrays and iterators into lists while kind_ keeps the original kind.
// CreateNew fills its container with None, and the store methods then replace or add items. Failed
// stores throw, while failed reads return null with a Python error set.
std::unique_ptr<TPythonSequence> TPythonSequence::CreateFrom(PyObject* object) {
  std::unique_ptr<TPythonSequence> seq(new TPythonSequence());
  // The reference is taken before Classify, which may release it when it swaps in a list. If
  // Classify throws, the destructor releases what is held.
  Py_XINCREF(object);
  seq->sequence_ = object;
  seq->Classify();
  seq->position_ = 0;
  return seq;
}

std::unique_ptr<TPythonSequence> TPythonSequence::CreateNew(TPythonType kind, Py_ssize_t count) {
  if (count < 1) count = 1;
  std::unique_ptr<TPythonSequence> seq(new TPythonSequence());
  seq->kind_ = kind;
  switch (kind) {
    case TPythonType::ptTuple:
      seq->sequence_ = PyTuple_New(count);
      break;
    case TPythonType::ptList:
      seq->sequence_ = PyList_New(count);
      break;
    case TPythonType::ptDict:
      seq->sequence_ = PyDict_New();
      break;
    default:
      throw Exception("unsupported seqence type");
  }
  if (!seq->sequence_) throw std::bad_alloc();
  // PyTuple_New and PyList_New leave their slots null, which Python code must not see, so each
  // slot gets its own reference to None. A dict has no slots to fill.
  if (kind != TPythonType::ptDict) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (kind == TPythonType::ptTuple) {
        PyTuple_SET_ITEM(seq->sequence_, i, PyNewRef(Py_None));
      } else {
        PyList_SET_ITEM(seq->sequence_, i, PyNewRef(Py_None));
      }
    }
  }
  seq->count_ = count;
  seq->position_ = 0;
  return seq;
}

TPythonSequence::~TPythonSequence() {
  // Not while CPython ends the thread: the interpreter lock is not held.
  if (!ThreadEndedByInterpreter()) Py_XDECREF(sequence_);
}

void TPythonSequence::Classify() {
  kind_ = ClassifyPythonObject(sequence_);
  switch (kind_) {
    case TPythonType::ptUnknown:
      count_ = 0;
      break;
    case TPythonType::ptTuple:
      count_ = PyTuple_Size(sequence_);
      break;
    case TPythonType::ptList:
      count_ = PyList_Size(sequence_);
      break;
    case TPythonType::ptDict:
      count_ = PyDict_Size(sequence_);
      break;
    case TPythonType::ptArray: {
      PyObject* list = PyObject_CallMethod(sequence_, "tolist", nullptr);
      if (!list || !PyList_Check(list)) {
        Py_XDECREF(list);
        throw Exception("cannot read the array.array");
      }
      // Releases the array and takes over the new list's reference, so later reads no longer
      // depend on the array.
      Py_SETREF(sequence_, list);
      count_ = PyList_GET_SIZE(list);
      break;
    }
    case TPythonType::ptIterator: {
      // Drained into a list; an error raised by the iterator stays set for
      // the caller.
      PyObject* list = PyList_New(0);
      if (!list) throw std::bad_alloc();
      count_ = 0;
      // PyIter_Next returns null both at the end and on an error. A generator that yields two
      // items and then raises leaves a list of two, count_ 2 and the error set, so the caller must
      // check for an error after CreateFrom. Draining also uses up the caller's iterator.
      while (PyObject* item = PyIter_Next(sequence_)) {
        int rc = PyList_Append(list, item);
        Py_DECREF(item);
        if (rc < 0) break;
        ++count_;
      }
      Py_SETREF(sequence_, list);
      break;
    }
    default:
      // A single value, None included, counts as a sequence of one item.
      count_ = 1;
      break;
  }
}

PyObject* TPythonSequence::GetItemAndKey(Py_ssize_t index, std::string& key) const {
  key.clear();
  switch (kind_) {
    case TPythonType::ptTuple:
      return PyTuple_GetItem(sequence_, index);
    case TPythonType::ptList:
    case TPythonType::ptIterator:
    case TPythonType::ptArray:
      return PyList_GetItem(sequence_, index);
    case TPythonType::ptDict: {
      Py_ssize_t pos = 0;
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      // A dict has no access by position, so each call walks from the start: index 2 passes over
      // two entries and returns the third. Positions keep their meaning only while the dict is
      // unchanged.
      for (Py_ssize_t n = 0; PyDict_Next(sequence_, &pos, &k, &v); ++n) {
        if (n == index) {
          key = PyObjectToString(k);
          return v;
        }
      }
      // Matches what PyTuple_GetItem and PyList_GetItem do for a bad index: null with IndexError
      // set.
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return nullptr;
    }
    case TPythonType::ptNone:
      return PyNewRef(Py_None);
    default:
      // The value itself is returned, whatever the index.
      return sequence_;
  }
}

PyObject* TPythonSequence::GetItem(Py_ssize_t index) const {
  std::string key;
  return GetItemAndKey(index, key);
}

void TPythonSequence::AddFailed() const {
  throw Exception(Format("cannot add an item to the %s", {PythonTypeName(kind_)}));
}

void TPythonSequence::Append(PyObject* item) {
  switch (kind_) {
    case TPythonType::ptTuple:
      // PyTuple_SetItem takes over the item even when it fails, so no release follows. With a
      // tuple of two, the first two calls fill slots 0 and 1 and a third throws.
      if (PyTuple_SetItem(sequence_, position_, item) < 0) AddFailed();
      break;
    case TPythonType::ptList:
    case TPythonType::ptArray: {
      int rc = PyList_Append(sequence_, item);
      // PyList_Append takes its own reference, so the one passed in is released here, on success
      // and failure alike.
      Py_XDECREF(item);
      if (rc < 0) AddFailed();
      break;
    }
    default:
      Py_XDECREF(item);  // no container to take it
      return;
  }
  ++position_;
}

// The row is ignored: column alone picks the slot, which must already exist, since neither call
// below extends its container.
void TPythonSequence::SetItem(Py_ssize_t, Py_ssize_t column, PyObject* item) {
  switch (kind_) {
    case TPythonType::ptTuple:
      if (PyTuple_SetItem(sequence_, column, item) < 0) AddFailed();
      break;
    case TPythonType::ptList:
    case TPythonType::ptIterator:
    case TPythonType::ptArray:
      if (PyList_SetItem(sequence_, column, item) < 0) AddFailed();
      break;
    default:
      Py_XDECREF(item);  // no container to take it
      break;
  }
  ++position_;
}

void TPythonSequence::SetDictItem(const std::string& key, PyObject* item) {
  if (kind_ != TPythonType::ptDict) {
    Py_XDECREF(item);
    return;
  }
  int rc = PyDict_SetItemString(sequence_, key.c_str(), item);
  // The dict holds its own reference to the value by now, so the caller's is released before the
  // result is tested; otherwise the throw would leak it.
  Py_XDECREF(item);
  if (rc < 0) throw Exception(Format("cannot add an item to the %s", {PythonTypeName(kind_)}));
}

}  // namespace zq

