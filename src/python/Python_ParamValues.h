// Parameter values, Python to internal: the records that describe the
// Python values of one execution (one per parameter, one value per
// parameter set), the choice of each parameter's data type, and the storing
// of a Python value into a parameter (TParamDesc) in internal form.
//
// Invariants: value records hold a reference to their Python objects, so
// Python code run while values are bound (a __str__, a generator) cannot
// free one by changing the caller's containers. Every failure is an
// exception: a zq::Exception with one of the fixed messages, or
// EPythonError when a Python call failed and its error is already set (an
// int that fits no 64-bit type, for example). A failure leaves the
// parameters of the sets already applied as they are.
//
// Beyond the plain kinds: an int above the signed 64-bit range binds as
// dtUInt64 (up to 2^64 - 1), a decimal.Decimal exactly as dtFMTBCD, and
// text is taken whole, NUL characters included.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "python/Python_Classify.h"
#include "python/Python_Types.h"
#include "support/Variant.h"

namespace zq {

// A value that its parameter's data type cannot hold: a conversion that
// fails or has no converter, a NaN or an infinity. The message names the
// parameter, and the row for several parameter sets; the cursor raises it
// as a DataError, with the error Python's own conversion gave (Cause, when
// one did) as its __cause__. Raised and handled with the interpreter lock
// held, so that the cause's last reference goes with it.
class EPythonParamValueError : public Exception {
 public:
  using Exception::Exception;
  EPythonParamValueError(std::string message, TPyRef cause)
      : Exception(std::move(message)), Cause(cause.Release(), [](PyObject* o) { Py_XDECREF(o); }) {}
  EPythonParamValueError(std::string message, std::shared_ptr<PyObject> cause)
      : Exception(std::move(message)), Cause(std::move(cause)) {}
  const char* ClassName() const noexcept override { return "EPythonParamValueError"; }

  std::shared_ptr<PyObject> Cause;
};

class TData;
class TMySqlEncodedParams;
class TParamDesc;
class TParamDescs;
class TConverterManager;
class TPythonModule;
class TPythonSequence;

// One Python value of one parameter set.
struct TPytonValueInfo {
  TPyRef Object;  // null when the set gave none
  TPythonType PythonType = TPythonType::ptUnknown;
  int32_t Length = 0;  // UTF-8 bytes of a str, size of bytes or a Binary
  bool Unsigned = false;  // an int only dtUInt64 holds
};

struct TPythonParamInfo {
  TPythonType PythonType = TPythonType::ptUnknown;  // forced by the input sizes
  uint16_t DataType = 0;                            // forced through a specific type
  int32_t Size = 0;
  std::vector<TPytonValueInfo> Values;  // one per parameter set
};

struct TPythonParamInfoRec {
  int32_t SetCount = 0;
  std::vector<TPythonParamInfo> Infos;  // one per parameter, in order
};

class TPythonParamBinder {
 public:
  // `data` reads value buffers as Variants (the record set of the cursor);
  // `converters` converts between data types (its map rules' manager).
  TPythonParamBinder(TPythonModule& module, TData& data, TConverterManager& converters);
  TPythonParamBinder(const TPythonParamBinder&) = delete;
  TPythonParamBinder& operator=(const TPythonParamBinder&) = delete;

  // Describes the Python parameters (one set, or a sequence of sets when
  // `many`). `inputSizes`: the setinputsizes sequence, or null.
  void BindParameters(TPythonParamInfoRec& info, const TParamDescs& params, TPythonSequence& sequence, bool many,
                      PyObject* inputSizes);
  void InitParamInfos(std::vector<TPythonParamInfo>& infos, const TParamDescs& params, int32_t setCount,
                      TPythonSequence* inputSizes);
  void GetInputSize(TPythonParamInfo& paramInfo, Py_ssize_t index, TPythonSequence* inputSizes);
  void BindParamSet(std::vector<TPythonParamInfo>& infos, const TParamDescs& params, int32_t setIndex,
                    TPythonSequence& sequence);
  void DescribePythonValue(TPytonValueInfo& valueInfo, PyObject* object);

  // Whether some parameter whose type the input sizes do not fix has
  // values (None aside) of more than one Python kind: such a batch runs set
  // by set, each value bound with its own type.
  static bool KindsDiffer(const TPythonParamInfoRec& info);
  // Data types and values of every parameter for one set (setIndex >= 0)
  // or for all sets as arrays (setIndex = -1).
  void ApplyParamSet(TParamDescs& params, TPythonParamInfoRec& info, int32_t setIndex);
  // Every set in the wire form of a prepared statement's parameters,
  // straight from the Python values (no Variant per value), with each
  // parameter given the data type ApplyParamSet would give it: when no
  // input size forces a type and each parameter's values (None aside) are
  // all of one plain kind (an int of the signed 64-bit range, a finite
  // float, str, bytes, Binary, bool, date, datetime or time). Null, the
  // parameters untouched, when a value is not like that: ApplyParamSet
  // binds such sets, with its conversions and its errors.
  std::shared_ptr<TMySqlEncodedParams> EncodeSets(TParamDescs& params, const TPythonParamInfoRec& info);
  // Stores one value into element `item` of a parameter.
  void SetParamValue(TParamDesc& param, int32_t item, PyObject* object);
  // The value in the internal form of `dataType`, written into `buffer`
  // (room for a TBcd at least) or pointing into the object; `length` receives its
  // length.
  const void* PythonToParamValue(PyObject* object, TPythonType pythonType, int32_t& length, void* buffer,
                                 uint16_t dataType);
  // A value in internal form as the Variant a parameter holds.
  Variant ConvertFieldValue(const void* value, int32_t length, uint16_t dataType);
  void SetParamDataType(TParamDesc& param, uint16_t dataType, uint16_t subType);
  // A hook for dialects; the base keeps the size.
  virtual int32_t AdjustParamSize(TParamDesc& param, uint16_t dataType, int32_t size);
  virtual ~TPythonParamBinder() = default;

  // The data type a value of this kind is stored in before any conversion.
  uint16_t SourceDataType(PyObject* object, TPythonType pythonType, bool isUnsigned) const;
  // A value of another kind made the parameter's kind `to` by Python's own
  // conversions, whole (TPythonFieldConverter::ConvertKind): a new
  // reference. Raises EPythonParamValueError "invalid param type" when no
  // conversion leads from the one kind to the other, "invalid parameter
  // value" when this value does not convert or would lose part of itself
  // (2.5 to an int, a datetime with its time to a date).
  TPyRef CoerceToKind(PyObject* object, TPythonType from, TPythonType to) const;

 private:
  // Whether the value of a kind can be written straight in the form of
  // `dataType` (no converter needed).
  static bool WritesDirectly(TPythonType pythonType, uint16_t dataType);
  uint8_t* EnsureBuffer(std::vector<uint8_t>& buffer, int32_t size);

  TPythonModule& module_;
  TData& data_;
  TConverterManager& converters_;
  std::vector<uint8_t> valueBuffer_;
  // Destination of conversions (never the source buffer).
  std::vector<uint8_t> convertBuffer_;
  // A converted date as the date-time number a parameter holds.
  alignas(8) uint8_t recordDate_[8] = {};
};

}  // namespace zq
