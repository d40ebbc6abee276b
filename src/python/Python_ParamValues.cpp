// Python values into parameters. A value is first written in the internal
// form of the data type its kind maps to (numbers and dates into a value
// buffer, text and bytes by pointer into the Python object), then, when the
// parameter has another data type, either written straight in that form
// (numbers and dates) or run through the converter manager. A value whose
// kind is not its parameter's (another row of executemany gave the
// parameter its type) is first made that kind by Python's own conversions,
// which refuse what they cannot convert whole. The converters
// take dates in their own form (a day number, milliseconds of the day or
// since day 0), the record and the parameter hold a date-time number: a
// date goes into the converters' form before a conversion and a converted
// date comes back from it.
#include "python/Python_ParamValues.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "access/ZqParams.h"
#include "memdata/MemData.h"
#include "memdata/ZqTimeStamp.h"
#include "mysql/MySqlStmt.h"
#include "python/Python_Binary.h"
#include "python/Python_DateTime.h"
#include "python/Python_Exceptions.h"
#include "python/Python_FieldValues.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "python/Python_Sequence.h"
#include "support/Bcd.h"
#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "typemap/ZqDataConverters.h"

namespace zq {

namespace {

// Binding has two stages. BindParameters records each value's object, kind and length per
// parameter and set, without touching the parameters. After that, either EncodeSets packs all sets
// into one block, or ApplyParamSet picks a data type per parameter and stores one set, or all sets
// as arrays, through SetParamValue. EncodeSets returns null for input it does not take and leaves
// the parameters as they were, so ApplyParamSet can still run on the same info. The value and
// conversion buffers are members reused from value to value, so a pointer into them holds only
// until the next value.
constexpr int32_t kInitialBufferSize = 1024;
constexpr const char* kInvalidValue = "invalid parameter value";
constexpr const char* kInvalidType = "invalid param type";

// The data types whose record form (a date-time number) differs from the
// converters' form.
bool IsRecordDate(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }
// Tests only for date and time; any other type counts as date-time, so callers check IsRecordDate
// first.
int DateKind(uint16_t t) { return t == dtDate ? dkDate : t == dtTime ? dkTime : dkDateTime; }
// The converters' date and time are 4 bytes each, their date-time is 8.
int32_t ConverterDateSize(uint16_t t) { return t == dtDateTime ? 8 : 4; }

// Kinds that need no conversion between them: bytes and Binary hold the
// same bytes.
bool SameKind(TPythonType a, TPythonType b) {
  using P = TPythonType;
  return a == b || ((a == P::ptBytes || a == P::ptBinary) && (b == P::ptBytes || b == P::ptBinary));
}

// The end of every failed branch in PythonToParamValue. Known kinds are named in the message; the
// rest get the general text.
[[noreturn]] void CannotCreate(TPythonType kind) {
  switch (kind) {
    case TPythonType::ptLong:
    case TPythonType::ptFloat:
    case TPythonType::ptUnicode:
    case TPythonType::ptDate:
    case TPythonType::ptTime:
    case TPythonType::ptDateTime:
    case TPythonType::ptBool:
    case TPythonType::ptDecimal:
      throw Exception(std::string("cannot create value from the ") + PythonTypeName(kind) + " object");
    default:
      throw Exception("unsupported value type");
  }
}

// Relies on the integer data types being numbered without a gap from dtInt8 to dtUInt64;
// StoreInteger indexes its table by the same order.
bool IsIntegerType(uint16_t t) { return t >= dtInt8 && t <= dtUInt64; }

// An int in the range of an integer data type, or EPythonError
// (OverflowError) / "invalid parameter value" outside it.
void StoreInteger(PyObject* object, uint16_t dataType, void* buffer, int32_t& length) {
  // Unsigned 64-bit goes its own way because its upper half does not fit the long long used below.
  // A negative int makes Python raise OverflowError here.
  if (dataType == dtUInt64) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(object);
    CheckPythonError();
    StoreAt<uint64_t>(buffer, 0, v);
    length = 8;
    return;
  }
  const long long v = PyLong_AsLongLong(object);
  CheckPythonError();
  struct Range {
    long long lo, hi;
    int size;
  };
  // One row per type in the order of the dt constants, signed sizes first, then unsigned. For
  // dtUInt8 the row is 0 to 255 in 1 byte, so 300 and -1 are both refused instead of being cut to
  // a byte.
  static const Range ranges[] = {
      {INT8_MIN, INT8_MAX, 1},  {INT16_MIN, INT16_MAX, 2}, {INT32_MIN, INT32_MAX, 4}, {LLONG_MIN, LLONG_MAX, 8},
      {0, UINT8_MAX, 1},        {0, UINT16_MAX, 2},        {0, UINT32_MAX, 4},
  };
  const Range& r = ranges[dataType - dtInt8];
  if (v < r.lo || v > r.hi) throw EPythonParamValueError(kInvalidValue);
  // The unsigned casts keep the bit pattern, so one case serves both signs: -1 for a dtInt8
  // parameter is stored as the byte 0xFF. The range check above must come first.
  switch (r.size) {
    case 1: StoreAt<uint8_t>(buffer, 0, static_cast<uint8_t>(v)); break;
    case 2: StoreAt<uint16_t>(buffer, 0, static_cast<uint16_t>(v)); break;
    case 4: StoreAt<uint32_t>(buffer, 0, static_cast<uint32_t>(v)); break;
    default: StoreAt<int64_t>(buffer, 0, static_cast<int64_t>(v)); break;
  }
  length = r.size;
}

// Shifts the calendar day number to the zero day of TDateTime. The result has no fraction, which
// means midnight.
TDateTime DateValue(const TPythonDateTimeFields& f) {
  return static_cast<TDateTime>(DayNumber(f.Year, f.Month, f.Day) - DateDelta);
}

// TDateTime takes milliseconds here, so the last three digits are dropped: 123456 microseconds
// become 123 milliseconds. TimeStampOf keeps all six.
TDateTime TimeValue(const TPythonDateTimeFields& f) {
  return EncodeTime(f.Hour, f.Minute, f.Second, f.Microsecond / 1000);
}

TSQLTimeStamp TimeStampOf(const TPythonDateTimeFields& f) {
  return TSQLTimeStamp{static_cast<uint16_t>(f.Year),   static_cast<uint16_t>(f.Month),
                       static_cast<uint16_t>(f.Day),    static_cast<uint16_t>(f.Hour),
                       static_cast<uint16_t>(f.Minute), static_cast<uint16_t>(f.Second),
                       static_cast<uint32_t>(f.Microsecond)};
}

// The bytes a Binary holds (empty when it holds none).
void BinaryBytes(PyObject* object, const void*& bytes, int32_t& length) {
  // The pointer handed back belongs to the Binary's buffer and is valid only as long as that
  // object holds it.
  const Py_buffer* value = reinterpret_cast<TPyBinaryRec*>(object)->Value;
  bytes = value ? value->buf : "";
  length = value ? static_cast<int32_t>(value->len) : 0;
}

// A byte length as the 32-bit length of the value records.
int32_t Length32(Py_ssize_t n) {
  // A larger length would turn negative in 32 bits and pass as a small size further on.
  if (n > INT32_MAX) throw Exception("invalid parameter value");
  return static_cast<int32_t>(n);
}

}  // namespace

TPythonParamBinder::TPythonParamBinder(TPythonModule& module, TData& data, TConverterManager& converters)
    : module_(module), data_(data), converters_(converters), valueBuffer_(kInitialBufferSize) {}

// ---- describing the values ---------------------------------------------------

void TPythonParamBinder::BindParameters(TPythonParamInfoRec& info, const TParamDescs& params,
                                        TPythonSequence& sequence, bool many, PyObject* inputSizes) {
  // The sizes are needed only while the infos are set up, so this sequence lives no longer than
  // the call. Their count must match the parameters also for executemany, where one list of sizes
  // serves all rows.
  std::unique_ptr<TPythonSequence> sizes;
  if (inputSizes) {
    sizes = TPythonSequence::CreateFrom(inputSizes);
    if (sizes->Count() != params.Count()) {
      throw Exception(Format("incorrect number of inputsizes, expected %d", {params.Count()}));
    }
  }
  if (!many) {
    // For a single call the sequence is itself the one set; for many it is a sequence of sets,
    // each opened in turn below.
    info.SetCount = 1;
    InitParamInfos(info.Infos, params, 1, sizes.get());
    BindParamSet(info.Infos, params, 0, sequence);
    return;
  }
  // Set numbers are 32-bit throughout, so the count is checked before it is narrowed.
  if (sequence.Count() > INT32_MAX) throw Exception("incorrect number of parameter values");
  info.SetCount = static_cast<int32_t>(sequence.Count());
  InitParamInfos(info.Infos, params, info.SetCount, sizes.get());
  for (int32_t i = 0; i < info.SetCount; ++i) {
    // Nothing is sent yet: a signal handler that raises stops the call here.
    if ((i & 1023) == 1023 && PyErr_CheckSignals() < 0) throw EPythonError();
    // Each row is opened and checked on its own, so a row of the wrong length or with an unknown
    // name fails before any parameter has been changed.
    std::unique_ptr<TPythonSequence> set = TPythonSequence::CreateFrom(sequence.GetItem(i));
    CheckPythonError();
    BindParamSet(info.Infos, params, i, *set);
  }
}

void TPythonParamBinder::InitParamInfos(std::vector<TPythonParamInfo>& infos, const TParamDescs& params,
                                        int32_t setCount, TPythonSequence* inputSizes) {
  // Clearing first drops the object references of an earlier call; resize alone would keep the old
  // entries. Each parameter then gets one value slot per set, and none when executemany was given
  // no rows.
  infos.clear();
  infos.resize(static_cast<size_t>(params.Count()));
  for (size_t i = 0; i < infos.size(); ++i) {
    GetInputSize(infos[i], static_cast<Py_ssize_t>(i), inputSizes);
    infos[i].Values.resize(static_cast<size_t>(setCount));
  }
}

void TPythonParamBinder::GetInputSize(TPythonParamInfo& paramInfo, Py_ssize_t index,
                                      TPythonSequence* inputSizes) {
  // Unknown kind and data type 0 mean "not declared": ApplyParamSet then takes the type from the
  // values, and KindsDiffer and EncodeSets look at just such parameters.
  paramInfo.PythonType = TPythonType::ptUnknown;
  paramInfo.DataType = 0;
  paramInfo.Size = 0;
  if (!inputSizes) return;
  PyObject* item = inputSizes->GetItem(index);
  switch (ClassifyPythonObject(item)) {
    case TPythonType::ptLong: {
      const long v = PyLong_AsLong(item);
      CheckPythonError();
      // A C long may have 64 bits, so the value is checked before it is narrowed to the 32-bit
      // Size.
      if (v < INT32_MIN || v > INT32_MAX) throw Exception("invalid inputsize, must be an `int` or Type Object");
      // A plain number declares text of that size. With 20, the parameter becomes ptUnicode with
      // Size 20, and ApplyParamSet raises the size if a longer value turns up.
      paramInfo.PythonType = TPythonType::ptUnicode;
      paramInfo.Size = static_cast<int32_t>(v);
      break;
    }
    case TPythonType::ptType:
      paramInfo.PythonType = ClassifyPythonType(reinterpret_cast<PyTypeObject*>(item));
      // A module-specific type names its data type itself; for the other types the kind is enough
      // and ApplyParamSet derives the data type from it.
      if (paramInfo.PythonType == TPythonType::ptSpecific) {
        uint16_t subType = 0;
        paramInfo.DataType = module_.SpecificTypeToDataType(item, 0, subType);
      }
      break;
    // None leaves the parameter undeclared, so its values decide.
    case TPythonType::ptNone:
      if (inputSizes->Kind() == TPythonType::ptNone) Py_DECREF(item);  // GetItem's own reference
      break;
    default:
      throw Exception("invalid inputsize, must be an `int` or Type Object");
  }
}

void TPythonParamBinder::BindParamSet(std::vector<TPythonParamInfo>& infos, const TParamDescs& params,
                                      int32_t setIndex, TPythonSequence& sequence) {
  // With the counts equal, positions in the sequence are valid parameter indexes, which the
  // unchecked vector access below depends on.
  if (sequence.Count() != params.Count()) throw Exception("incorrect number of parameter values");
  std::string key;
  for (Py_ssize_t i = 0; i < sequence.Count(); ++i) {
    PyObject* item = sequence.GetItemAndKey(i, key);
    CheckPythonError();
    // A None container hands out a new reference; None outlives the call.
    if (sequence.Kind() == TPythonType::ptNone) Py_DECREF(item);
    // Without a key the value goes by position; with one, the name alone decides and the order of
    // the items does not matter.
    int index = static_cast<int>(i);
    if (!key.empty()) {
      index = params.IndexOfName(key);
      if (index < 0) throw Exception(Format("parameter `%s` not found", {key}));
    }
    DescribePythonValue(infos[static_cast<size_t>(index)].Values[static_cast<size_t>(setIndex)], item);
  }
}

void TPythonParamBinder::DescribePythonValue(TPytonValueInfo& valueInfo, PyObject* object) {
  // The slot takes its own reference, so the object, and any text or bytes pointer later taken
  // from it, outlives the caller's container. Reset takes over the reference PyNewRef makes.
  valueInfo.Object.Reset(object ? PyNewRef(object) : nullptr);
  valueInfo.PythonType = ClassifyPythonObject(object);
  valueInfo.Length = 0;
  valueInfo.Unsigned = false;
  switch (valueInfo.PythonType) {
    case TPythonType::ptUnicode: {
      Py_ssize_t size = 0;
      // The length is in UTF-8 bytes, not characters: "é" counts 2. Python keeps the encoded form
      // in the object, so asking again later costs little. Text with lone surrogates cannot be
      // encoded and fails here.
      if (!PyUnicode_AsUTF8AndSize(object, &size)) throw EPythonError();
      valueInfo.Length = Length32(size);
      break;
    }
    case TPythonType::ptBytes:
      valueInfo.Length = Length32(PyBytes_Size(object));
      break;
    case TPythonType::ptBinary: {
      const void* bytes = nullptr;
      BinaryBytes(object, bytes, valueInfo.Length);
      break;
    }
    case TPythonType::ptLong: {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(object, &overflow);
      CheckPythonError();
      // Overflow is positive only above 2**63 - 1. An int below -2**63 gives -1 and stays signed,
      // so that the later 64-bit read raises OverflowError for it.
      valueInfo.Unsigned = overflow > 0;
      break;
    }
    default:
      break;
  }
}

// ---- applying a set ------------------------------------------------------------

bool TPythonParamBinder::KindsDiffer(const TPythonParamInfoRec& info) {
  // Tells whether an undeclared parameter has values of more than one kind across the sets. None
  // fits any kind: 1, None, 2 gives false, while 1, 'a' gives true. Declared parameters are
  // skipped because their type does not come from the values.
  for (const TPythonParamInfo& param : info.Infos) {
    if (param.PythonType != TPythonType::ptUnknown || param.DataType != 0) continue;
    TPythonType first = TPythonType::ptUnknown;
    for (const TPytonValueInfo& value : param.Values) {
      const TPythonType kind = value.PythonType;
      if (kind == TPythonType::ptUnknown || kind == TPythonType::ptNone) continue;
      if (first == TPythonType::ptUnknown) first = kind;
      else if (!SameKind(first, kind)) return true;
    }
  }
  return false;
}

void TPythonParamBinder::ApplyParamSet(TParamDescs& params, TPythonParamInfoRec& info, int32_t setIndex) {
  // A negative setIndex applies all sets as parameter arrays; otherwise just that set is applied,
  // as plain values at item 0.
  int32_t first = setIndex, last = setIndex, arrayLength = 1;
  if (setIndex < 0) {
    first = 0;
    last = info.SetCount - 1;
    arrayLength = info.SetCount > 1 ? info.SetCount : 1;
  } else if (setIndex >= info.SetCount) {
    // With last below first, neither value loop runs: the parameters still get a type but stay
    // null.
    last = setIndex - 1;  // no set at all
  }
  for (int p = 0; p < params.Count(); ++p) {
    TParamDesc& param = *params.GetItems(p);
    TPythonParamInfo& paramInfo = info.Infos[static_cast<size_t>(p)];
    TPythonType pythonType = paramInfo.PythonType;
    // A declared size counts only with a declared kind and only when positive; otherwise the
    // longest value sets the size.
    int32_t size = pythonType != TPythonType::ptUnknown && paramInfo.Size > 0 ? paramInfo.Size : 0;
    uint16_t dataType = paramInfo.DataType, subType = 0;
    bool needsUnsigned = false;
    for (int32_t j = first; j <= last; ++j) {
      const TPytonValueInfo& value = paramInfo.Values[static_cast<size_t>(j)];
      // The first value that is not None decides the kind for the whole parameter. For None, 5,
      // 'a' it goes from unknown to ptNone to ptLong and stays there; 'a' is converted to an int
      // later in SetParamValue. A declared kind is not replaced by the values.
      if (pythonType == TPythonType::ptUnknown ||
          (pythonType == TPythonType::ptNone && value.PythonType != TPythonType::ptUnknown)) {
        pythonType = value.PythonType;
      }
      if (pythonType == TPythonType::ptSpecific && dataType == 0 && value.Object) {
        // The object's own type tells the data type. Once it is known, later rows do not change
        // it.
        dataType = module_.SpecificTypeToDataType(reinterpret_cast<PyObject*>(Py_TYPE(value.Object.Get())), size,
                                                  subType);
      }
      if (value.Length > size) size = value.Length;
      needsUnsigned = needsUnsigned || value.Unsigned;
    }
    if (dataType == 0) {
      dataType = module_.PythonTypeToDataType(pythonType, size, subType);
      // Ints above the signed range make the parameter unsigned 64-bit.
      if (dataType == dtInt64 && needsUnsigned) dataType = dtUInt64;
    }
    // An output parameter given no value keeps the type its routine
    // declares, so that its value comes back as that type.
    const uint8_t direction = param.GetParamType();
    const bool output = direction == pdOutput || direction == pdInputOutput || direction == pdResult;
    if (dataType == 0 && output && param.GetDataType() != 0) {
      dataType = param.GetDataType();
      subType = param.GetSubDataType();
    }
    // The type, size and array length are settled before a value is stored, because SetParamValue
    // reads the parameter's type to choose its conversion.
    SetParamDataType(param, dataType, subType);
    AdjustParamSize(param, dataType, size);
    if (param.GetArraySize() != arrayLength) param.SetArraySize(arrayLength);
    // All items start as null, so slots without an object need no further work and no value of an
    // earlier execution is left behind.
    param.SetNull(true);
    param.CreateObject();
    for (int32_t j = first; j <= last; ++j) {
      PyObject* object = paramInfo.Values[static_cast<size_t>(j)].Object.Get();
      if (!object) continue;
      try {
        // The item is the row within an array, but 0 when a single set is applied, whatever its
        // number.
        SetParamValue(param, arrayLength > 1 ? j : 0, object);
      } catch (const EPythonParamValueError& e) {
        // Which value it was: the parameter by name (or position), and the
        // row among several.
        std::string where = param.GetName().empty() ? "#" + std::to_string(p + 1) : "`" + param.GetName() + "`";
        std::string text = e.Message() + " (parameter " + where;
        // The row is counted from 1 and is also given when the sets are applied one at a time. The
        // third row of many gives, for example, "invalid parameter value (parameter `id`, row 3)".
        if (info.SetCount > 1) text += ", row " + std::to_string(j + 1);
        throw EPythonParamValueError(text + ")", e.Cause);
      }
    }
  }
}

std::shared_ptr<TMySqlEncodedParams> TPythonParamBinder::EncodeSets(TParamDescs& params,
                                                                   const TPythonParamInfoRec& info) {
  using P = TPythonType;
  // Encodes all sets in one pass, or returns null if a value does not fit that form. Null is no
  // failure: the parameters are unchanged, and ApplyParamSet can handle the same info, converting
  // values or reporting the bad one by name and row.
  const int count = params.Count();
  if (count <= 0 || info.SetCount <= 0 || info.Infos.size() != static_cast<size_t>(count)) return nullptr;
  // Each parameter's kind and data type, as ApplyParamSet chooses them.
  std::vector<P> kinds(static_cast<size_t>(count), P::ptNone);
  std::vector<uint16_t> dataTypes(static_cast<size_t>(count), dtUnknown);
  for (int p = 0; p < count; ++p) {
    const TPythonParamInfo& paramInfo = info.Infos[static_cast<size_t>(p)];
    // A declared size or type may call for a conversion, and this path makes none.
    if (paramInfo.PythonType != P::ptUnknown || paramInfo.DataType != 0) return nullptr;
    if (paramInfo.Values.size() < static_cast<size_t>(info.SetCount)) return nullptr;
    P kind = P::ptNone;
    int32_t size = 0;
    for (int32_t j = 0; j < info.SetCount; ++j) {
      const TPytonValueInfo& value = paramInfo.Values[static_cast<size_t>(j)];
      if (!value.Object || value.PythonType == P::ptNone) continue;
      if (kind == P::ptNone) kind = value.PythonType;
      // The match is stricter than SameKind: bytes mixed with Binary is refused too, since the
      // loop below reads each object by its column's kind, and PyBytes_AS_STRING does not check
      // what it is given. Unsigned values are refused because ints are added as signed 64-bit.
      if (value.PythonType != kind || value.Unsigned) return nullptr;
      if (value.Length > size) size = value.Length;
    }
    switch (kind) {
      // A column holding nothing but None keeps ptNone and is encoded as nulls. Kinds not listed
      // here, such as Decimal, leave the whole call to the other path.
      case P::ptNone:
      case P::ptLong:
      case P::ptFloat:
      case P::ptUnicode:
      case P::ptBytes:
      case P::ptBinary:
      case P::ptBool:
      case P::ptDate:
      case P::ptDateTime:
      case P::ptTime:
        break;
      default:
        return nullptr;
    }
    uint16_t subType = 0;
    kinds[static_cast<size_t>(p)] = kind;
    dataTypes[static_cast<size_t>(p)] = module_.PythonTypeToDataType(kind, size, subType);
  }
  auto encoded = std::make_shared<TMySqlEncodedParams>(static_cast<uint32_t>(count));
  for (int p = 0; p < count; ++p) encoded->SetDataType(static_cast<uint32_t>(p), dataTypes[static_cast<size_t>(p)]);
  // Values are added row by row, and within a row in parameter order; a None still adds its null,
  // so that each row has one entry per parameter.
  for (int32_t j = 0; j < info.SetCount; ++j) {
    for (int p = 0; p < count; ++p) {
      PyObject* object = info.Infos[static_cast<size_t>(p)].Values[static_cast<size_t>(j)].Object.Get();
      if (!object || object == Py_None) {
        encoded->AddNull();
        continue;
      }
      switch (kinds[static_cast<size_t>(p)]) {
        case P::ptLong: {
          int overflow = 0;
          const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
          // -1 is also a legal value, so only a pending Python error makes it a failure. Ints
          // above the signed range were turned away earlier; the overflow test still catches those
          // below -2**63.
          if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            SettlePythonError();
            return nullptr;
          }
          encoded->AddInt64(v);
          break;
        }
        case P::ptFloat: {
          const double v = PyFloat_AsDouble(object);
          if (v == -1.0 && PyErr_Occurred()) {
            SettlePythonError();
            return nullptr;
          }
          // NaN and infinities go to the other path, where PythonToParamValue raises the error
          // that names the value.
          if (!std::isfinite(v)) return nullptr;
          encoded->AddDouble(v);
          break;
        }
        case P::ptUnicode: {
          Py_ssize_t size = 0;
          const char* text = PyUnicode_AsUTF8AndSize(object, &size);
          if (!text) {
            SettlePythonError();
            return nullptr;
          }
          encoded->AddBytes(text, static_cast<size_t>(size));
          break;
        }
        case P::ptBytes:
          encoded->AddBytes(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
          break;
        case P::ptBinary: {
          const void* bytes = nullptr;
          int32_t length = 0;
          BinaryBytes(object, bytes, length);
          encoded->AddBytes(bytes, static_cast<size_t>(length));
          break;
        }
        case P::ptBool:
          encoded->AddTiny(object == Py_True ? 1 : 0);
          break;
        case P::ptDate: {
          const TPythonDateTimeFields f = PythonDateFields(object);
          encoded->AddDate(f.Year, f.Month, f.Day);
          break;
        }
        case P::ptDateTime: {
          const TPythonDateTimeFields f = PythonDateTimeFields(object);
          // Microseconds are passed whole here, with no step through a date-time number.
          encoded->AddDateTime(f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second,
                               static_cast<uint32_t>(f.Microsecond));
          break;
        }
        case P::ptTime: {
          const TPythonDateTimeFields f = PythonTimeFields(object);
          encoded->AddTime(static_cast<uint32_t>(f.Hour), f.Minute, f.Second, static_cast<uint32_t>(f.Microsecond));
          break;
        }
        default:
          return nullptr;
      }
    }
  }
  // The parameters tell the types their values went with; their own value
  // arrays are not filled.
  for (int p = 0; p < count; ++p) {
    // Reached only when every value has been encoded, which is why a null result leaves the
    // parameters untouched. An array length left by an earlier call is set back to 1.
    TParamDesc& param = *params.GetItems(p);
    if (param.GetArraySize() != 1) param.SetArraySize(1);
    SetParamDataType(param, dataTypes[static_cast<size_t>(p)], 0);
    param.SetNull(true);
  }
  return encoded;
}

void TPythonParamBinder::SetParamDataType(TParamDesc& param, uint16_t dataType, uint16_t subType) {
  param.SetDataType(dataType);
  param.SetSubDataType(subType);
}

int32_t TPythonParamBinder::AdjustParamSize(TParamDesc&, uint16_t, int32_t size) { return size; }

// ---- one value -------------------------------------------------------------------

TPyRef TPythonParamBinder::CoerceToKind(PyObject* object, TPythonType from, TPythonType to) const {
  bool noConversion = false;
  // ConvertKind gives a new reference, which TPyRef takes over, or null. noConversion then
  // separates a pair of kinds without a conversion ("invalid param type") from a value that failed
  // to convert ("invalid parameter value"); the Python error goes along as the cause.
  TPyRef converted(TPythonFieldConverter(module_).ConvertKind(object, from, to, true, noConversion));
  if (!converted) throw EPythonParamValueError(noConversion ? kInvalidType : kInvalidValue, SettlePythonError());
  return converted;
}

// Gives the data type natural to the value itself, whatever its parameter has. SetParamValue
// compares the two to see whether a conversion is needed.
uint16_t TPythonParamBinder::SourceDataType(PyObject* object, TPythonType pythonType, bool isUnsigned) const {
  uint16_t subType = 0;
  switch (pythonType) {
    case TPythonType::ptBinary: return dtBytes;
    case TPythonType::ptSpecific:
      return module_.SpecificTypeToDataType(reinterpret_cast<PyObject*>(Py_TYPE(object)), 0, subType);
    case TPythonType::ptLong: return isUnsigned ? dtUInt64 : dtInt64;
    default: return module_.PythonTypeToDataType(pythonType, 0, subType);
  }
}

// Lists the pairs that PythonToParamValue can write in the parameter's own form. The two must be
// changed together: a pair added only here would end in CannotCreate. Text and bytes are absent
// because they are passed by pointer and go through a converter or into a BLOB.
bool TPythonParamBinder::WritesDirectly(TPythonType pythonType, uint16_t dataType) {
  switch (pythonType) {
    case TPythonType::ptLong: return IsIntegerType(dataType);
    case TPythonType::ptFloat: return dataType >= dtSingle && dataType <= dtCurrency;
    case TPythonType::ptDate: return dataType == dtDate || dataType == dtDateTime || dataType == dtSQLTimeStamp;
    case TPythonType::ptTime:
      return dataType == dtTime || dataType == dtDateTime || dataType == dtSQLTimeStamp ||
             dataType == dtTimeOfDay || dataType == dtTimeStampTime;
    case TPythonType::ptDateTime: return dataType == dtDateTime || dataType == dtSQLTimeStamp;
    default: return false;
  }
}

uint8_t* TPythonParamBinder::EnsureBuffer(std::vector<uint8_t>& buffer, int32_t size) {
  // Room for the value and the terminator text copies write.
  const size_t need = static_cast<size_t>(size < kInitialBufferSize ? kInitialBufferSize : size) + 2;
  if (buffer.size() < need) buffer.resize(need);
  return buffer.data();
}

void TPythonParamBinder::SetParamValue(TParamDesc& param, int32_t item, PyObject* object) {
  TPythonType pythonType = ClassifyPythonObject(object);
  if (pythonType == TPythonType::ptNone) {
    // None sets only its own item to null; the other rows of an array keep their values.
    param.SetItemNull(item, true);
    return;
  }
  const uint16_t paramType = param.GetDataType();
  // A value of another kind than its parameter's becomes that kind first.
  TPyRef coerced;
  // Bytes and Binary pass for each other, and module-specific types on either side are left to the
  // converters below.
  const TPythonType paramKind = module_.DataTypeToPythonType(paramType, 0);
  if (paramKind != TPythonType::ptUnknown && paramKind != TPythonType::ptSpecific &&
      pythonType != TPythonType::ptSpecific && !SameKind(pythonType, paramKind)) {
    // The new object must live until the end of the method: for text and bytes, value points into
    // its memory.
    coerced.Reset(CoerceToKind(object, pythonType, paramKind).Release());
    object = coerced.Get();
    pythonType = ClassifyPythonObject(object);
  }
  bool isUnsigned = false;
  // Looked at again here, not taken from the value record, because the object may just have been
  // replaced by a converted one.
  if (pythonType == TPythonType::ptLong) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(object, &overflow);
    CheckPythonError();
    isUnsigned = overflow > 0;
  }
  uint16_t sourceType = SourceDataType(object, pythonType, isUnsigned);
  // Int 5 for a dtInt16 parameter starts as dtInt64; the direct write makes the source dtInt16,
  // StoreInteger checks the range and writes 2 bytes, and no converter runs.
  if (sourceType != paramType && WritesDirectly(pythonType, paramType)) sourceType = paramType;

  int32_t length = 0;
  // The result points either into valueBuffer_ or into the Python object. The converter therefore
  // writes to a second buffer, convertBuffer_, so that growing the target cannot move the source.
  const void* value = PythonToParamValue(object, pythonType, length, EnsureBuffer(valueBuffer_, 0), sourceType);

  if (sourceType != paramType) {
    if (param.IsObjectDataType() && (sourceType == dtString || sourceType == dtBytes)) {
      // Text and bytes go whole into the parameter's BLOB.
      auto* blob = static_cast<TBlob*>(param.GetItemObject(item));
      if (!blob) throw EPythonParamValueError(kInvalidType);
      // A wide memo holds UTF-16, so the UTF-8 text from Python is decoded first; other BLOBs take
      // the bytes as they are.
      if (paramType == dtWideMemo && sourceType == dtString) {
        blob->SetAsWideString(Utf8Decode(std::string_view(static_cast<const char*>(value), length)));
      } else if (sourceType == dtString) {
        blob->SetAsString(std::string_view(static_cast<const char*>(value), length));
      } else {
        blob->SetAsBytes(value, static_cast<size_t>(length));
      }
      param.SetNull(false);
      return;
    }
    TOnDemandConverter* converter = converters_.GetOnDemandConverter(sourceType, paramType);
    // NoConverter stands for a pair that cannot be converted, so it counts as having no converter.
    if (!converter || !converter->GetConverter || converter->GetConverter == &TDataConverters::NoConverter) {
      throw EPythonParamValueError(kInvalidType);
    }
    // A date in the converters' form.
    uint8_t converterDate[8] = {};
    // Only the source's form is changed here; the target's is changed back after the conversion,
    // so a date may go in, come out, or both.
    if (IsRecordDate(sourceType)) {
      data_.ConvertDateToExternal(value, converterDate, DateKind(sourceType));
      value = converterDate;
      length = ConverterDateSize(sourceType);
    }
    TConvertInfo info;
    info.StringHeap = data_.StringHeap.get();
    info.Source = const_cast<void*>(value);
    info.SourceLen = length;
    void* objectSlot = nullptr;
    if (param.IsObjectDataType()) {
      objectSlot = param.GetItemObject(item);
      // For object types Dest is the address of the object pointer, so the converter works on the
      // parameter's own object and no item value is set afterwards.
      info.Dest = &objectSlot;
      info.DestLen = 0;
    } else {
      const bool sized = sourceType == dtString || sourceType == dtWideString || sourceType == dtBytes ||
                         sourceType == dtBlob || paramType == dtString || paramType == dtWideString ||
                         paramType == dtBytes || paramType == dtBlob;
      // Types of varying length get at least 1024, the others at least 64. The buffer has twice
      // the capacity in bytes: text of 3000 bytes gets 6000 plus the 2 that EnsureBuffer adds,
      // text of 10 gets 2048 plus 2. DestLen tells the converter the capacity, not the doubled
      // size.
      const int32_t capacity = sized ? std::max(length, kInitialBufferSize) : std::max(length, 64);
      info.Dest = EnsureBuffer(convertBuffer_, 2 * capacity);
      info.DestLen = sized ? capacity : length;
    }
    info.FormatSettings = &PythonFormatSettings();
    if (converter->GetConverter(info) != csSuccess) throw EPythonParamValueError(kInvalidValue);
    if (param.IsObjectDataType()) {
      param.SetNull(false);
      return;
    }
    value = info.Dest;
    // The length is read back from DestLen after the call, because the result may be longer or
    // shorter than the source.
    length = info.DestLen;
    if (IsRecordDate(paramType)) {
      // Back to the date-time number the parameter holds.
      data_.ConvertDateFromExternal(recordDate_, info.Dest, DateKind(paramType));
      value = recordDate_;
      length = 8;
    }
  } else if (param.IsObjectDataType()) {
    throw EPythonParamValueError(kInvalidType);
  }
  // By now value is in the form of paramType on every path, which ConvertFieldValue needs to read
  // it correctly.
  param.SetItemValue(item, ConvertFieldValue(value, length, paramType));
}

const void* TPythonParamBinder::PythonToParamValue(PyObject* object, TPythonType pythonType, int32_t& length,
                                                   void* buffer, uint16_t dataType) {
  using P = TPythonType;
  // Each case writes the forms it knows and returns; a data type it does not know breaks out of
  // the switch and ends in CannotCreate. Text and bytes are not copied: the pointer returned is
  // valid only while the object lives.
  switch (pythonType) {
    case P::ptLong:
      if (!IsIntegerType(dataType)) break;
      StoreInteger(object, dataType, buffer, length);
      return buffer;
    case P::ptFloat: {
      const double v = PyFloat_AsDouble(object);
      CheckPythonError();
      // The server keeps no NaN or infinity: an integer column would take
      // some other number for it without a word.
      if (!std::isfinite(v)) {
        throw EPythonParamValueError(std::string(kInvalidValue) + ": " +
                                     (std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf"));
      }
      switch (dataType) {
        case dtSingle: StoreAt<float>(buffer, 0, static_cast<float>(v)); length = 4; return buffer;
        case dtFloat: StoreAt<double>(buffer, 0, v); length = 8; return buffer;
        case dtExtended: ExtendedToBytes(v, static_cast<uint8_t*>(buffer)); length = 10; return buffer;
        case dtCurrency: {
          // Currency is a 64-bit integer in units of 1/10000: 12.34567 gives 123456.7, which
          // rounds to 123457 and stands for 12.3457.
          const double scaled = std::round(v * 10000.0);
          // The limit lies just below 2**63, about 9.22e18, past which the cast to int64_t is
          // undefined.
          if (!(std::fabs(scaled) < 9.2e18)) throw EPythonParamValueError(kInvalidValue);
          StoreAt<int64_t>(buffer, 0, static_cast<int64_t>(scaled));
          length = 8;
          return buffer;
        }
        default: break;
      }
      break;
    }
    case P::ptUnicode: {
      if (dataType != dtString) break;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(object, &size);
      if (!text) throw EPythonError();
      length = Length32(size);
      return text;
    }
    case P::ptBytes:
      length = Length32(PyBytes_Size(object));
      return PyBytes_AsString(object);
    case P::ptBinary: {
      const void* bytes = nullptr;
      BinaryBytes(object, bytes, length);
      return bytes;
    }
    case P::ptDate: {
      const TPythonDateTimeFields f = PythonDateFields(object);
      if (dataType == dtDate || dataType == dtDateTime) {
        // As a date-time, a date is the same number with midnight as its time, so one branch
        // serves both types.
        StoreAt<double>(buffer, 0, DateValue(f));
        length = 8;
        return buffer;
      }
      if (dataType == dtSQLTimeStamp) {
        StoreAt<TSQLTimeStamp>(buffer, 0, TimeStampOf(f));
        length = 16;
        return buffer;
      }
      break;
    }
    case P::ptTime: {
      TPythonDateTimeFields f = PythonTimeFields(object);
      if (dataType == dtTime || dataType == dtDateTime) {
        StoreAt<double>(buffer, 0, TimeValue(f));
        length = 8;
        return buffer;
      }
      // These forms keep the microseconds, while the number written above stops at milliseconds.
      if (dataType == dtSQLTimeStamp || dataType == dtTimeStampTime) {
        StoreAt<TSQLTimeStamp>(buffer, 0, TimeStampOf(f));
        length = 16;
        return buffer;
      }
      if (dataType == dtTimeOfDay) {
        // The time-of-day record, not the 16-byte time stamp.
        StoreAt<TTimeOfDay>(buffer, 0,
                            TTimeOfDay{static_cast<uint16_t>(f.Hour), static_cast<uint16_t>(f.Minute),
                                       static_cast<uint16_t>(f.Second), static_cast<uint32_t>(f.Microsecond)});
        length = 12;
        return buffer;
      }
      break;
    }
    case P::ptDateTime: {
      const TPythonDateTimeFields f = PythonDateTimeFields(object);
      if (dataType == dtDateTime) {
        // Joins the whole day number and the day fraction into one number, with the time cut to
        // milliseconds by TimeValue.
        StoreAt<double>(buffer, 0, CombineDateTime(DateValue(f), TimeValue(f)));
        length = 8;
        return buffer;
      }
      if (dataType == dtSQLTimeStamp) {
        StoreAt<TSQLTimeStamp>(buffer, 0, TimeStampOf(f));
        length = 16;
        return buffer;
      }
      break;
    }
    case P::ptBool:
      if (dataType != dtBool) break;
      StoreAt<uint16_t>(buffer, 0, object == Py_True ? 1 : (PyObject_IsTrue(object) == 1 ? 1 : 0));
      length = 2;
      return buffer;
    case P::ptDecimal: {
      if (dataType != dtFMTBCD) break;
      // The exact digits: str() of a Decimal is plain or exponent text,
      // both of which the BCD reader takes; NaN, infinities and values of
      // more than 65 digits are refused.
      TPyRef text(PyObject_Str(object));
      if (!text) throw EPythonError();
      TBcd bcd;
      // The text is read with the module's own settings, so the "." that str() writes is the
      // decimal point on any machine. A refused text ends in CannotCreate.
      if (!TryStrToBcd(PyObjectToString(text.Get()), bcd, PythonFormatSettings())) break;
      StoreAt<TBcd>(buffer, 0, bcd);
      length = static_cast<int32_t>(sizeof(TBcd));
      return buffer;
    }
    default:
      break;
  }
  CannotCreate(pythonType);
}

Variant TPythonParamBinder::ConvertFieldValue(const void* value, int32_t length, uint16_t dataType) {
  // Text and bytes are taken whole here: the record reader's length is
  // 16-bit, a parameter's is not.
  switch (dataType) {
    case dtString:
    case dtFixedString:
    case dtGuid:
      // The variant gets a copy, because value may point into a buffer that the next value
      // overwrites or into a Python object that may go away.
      return Variant::String(std::string(static_cast<const char*>(value), static_cast<size_t>(length)));
    case dtWideString:
    case dtFixedWideString:
      // The length counts 16-bit units here, not bytes.
      return Variant::OleStr(std::u16string(static_cast<const char16_t*>(value), static_cast<size_t>(length)));
    case dtBytes:
    case dtVarBytes: {
      const auto* bytes = static_cast<const uint8_t*>(value);
      return Variant::ByteArray(TBytes(bytes, bytes + length));
    }
    default: {
      Variant result;
      data_.GetDataAsVariant(value, static_cast<uint16_t>(length), dataType, 0, false, false, result, false);
      return result;
    }
  }
}

}  // namespace zq
