// TPythonSequence: the one wrapper through which the module reads Python
// sequences (tuple, list, dict, array, iterator or a single value) and
// builds tuples, lists and dicts.
//
// Invariants: `Sequence` holds one reference; arrays and iterators are
// replaced at construction by a list of their items, so every read is by
// index; `Position` is the next index Append writes.
#pragma once

#include <string>

#include "python/Python_Classify.h"
#include "python/Python_Types.h"

namespace zq {

class TPythonSequence {
 public:
  // Wraps an existing object (a new reference is taken).
  static std::unique_ptr<TPythonSequence> CreateFrom(PyObject* object);
  // A new tuple or list of max(count, 1) None items, or an empty dict.
  static std::unique_ptr<TPythonSequence> CreateNew(TPythonType kind, Py_ssize_t count);

  TPythonSequence(const TPythonSequence&) = delete;
  TPythonSequence& operator=(const TPythonSequence&) = delete;
  ~TPythonSequence();

  TPythonType Kind() const { return kind_; }
  PyObject* Sequence() const { return sequence_; }
  Py_ssize_t Count() const { return count_; }
  Py_ssize_t Position() const { return position_; }

  // Borrowed item (a new reference for None) and, for dicts, its key.
  PyObject* GetItemAndKey(Py_ssize_t index, std::string& key) const;
  PyObject* GetItem(Py_ssize_t index) const;
  // These take over the reference to `item` (released when the kind has no
  // container to take it).
  void Append(PyObject* item);
  void SetItem(Py_ssize_t row, Py_ssize_t column, PyObject* item);
  void SetDictItem(const std::string& key, PyObject* item);

 private:
  TPythonSequence() = default;
  void Classify();
  [[noreturn]] void AddFailed() const;

  TPythonType kind_ = TPythonType::ptUnknown;
  PyObject* sequence_ = nullptr;
  Py_ssize_t count_ = 0;
  Py_ssize_t position_ = 0;
};

}  // namespace zq
