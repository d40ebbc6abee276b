// Field values into Python objects. Fixed-size values are read in place;
// text and bytes go straight from the record (or the BLOB's pieces) into
// the new Python object.
#include "python/Python_FieldValues.h"

#include <cstring>
#include <string>

#include "memdata/Blob.h"
#include "memdata/FieldValueRef.h"
#include "memdata/MemData.h"
#include "memdata/ZqTimeStamp.h"
#include "mysql/MyCharsets.h"
#include "mysql/MySqlValueDecode.h"
#include "python/Python_Binary.h"
#include "python/Python_DataConverters.h"
#include "python/Python_DateTime.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/NumText.h"
#include "typemap/ZqDataConverters.h"

namespace zq {

namespace {

// A value and kind that don't pair end here. The kinds listed get a message naming the target
// type, with ptBinary spelled "Binary" here instead of taken from PythonTypeName; the date and
// time kinds fall to the general message. Being noreturn, it lets FieldToPythonValue end without a
// return statement.
[[noreturn]] void CannotCreate(TPythonType kind) {
  switch (kind) {
    case TPythonType::ptLong:
    case TPythonType::ptFloat:
    case TPythonType::ptUnicode:
    case TPythonType::ptBytes:
    case TPythonType::ptBinary:
    case TPythonType::ptBool:
    case TPythonType::ptDecimal:
      throw Exception(Format("cannot create `%s` from the value",
                             {std::string(kind == TPythonType::ptBinary ? "Binary" : PythonTypeName(kind))}));
    default:
      throw Exception("unsupported value type");
  }
}

// Throws instead of answering null, because the callers use the reference straight away. The date
// and time branches of FieldToPythonValue call it before they look at the data type, so a module
// not yet set up is reported ahead of an unfit data type.
const TPythonDateTime_CAPI& DateTimeApi(const TPythonModule& module) {
  if (!module.DateTime()) throw Exception("the module is not initialized");
  return *module.DateTime();
}

// Calendar date of a day number; a ValueError (null) outside datetime's
// years.
bool DateOfDay(int64_t day, int& year, int& month, int& d) {
  // The test runs on the 64-bit number, before the cast to 32 bits below could wrap a huge day
  // into a valid one. Day 0, which SplitMSecs lets through, is turned away here.
  if (day < 1 || day > 3652059) {  // 0001-01-01 .. 9999-12-31
    PyErr_SetString(PyExc_ValueError, "date value out of range");
    return false;
  }
  DayNumberToDate(static_cast<int32_t>(day), year, month, d);
  return true;
}

// Day number and milliseconds of the day of the date-time form (whole
// milliseconds since day 0); a ValueError (false) for a value no date has.
bool SplitMSecs(double raw, int64_t& day, int64_t& ms) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // upper limit keeps the cast to int64_t defined; it lies above the last day datetime has, so
  // callers that need a date still pass the day to DateOfDay. Example: 90061001 gives day 1 and
  // 3661001 ms.
  if (!(raw >= 0 && raw < 1.0e15)) {
    PyErr_SetString(PyExc_ValueError, "date value out of range");
    return false;
  }
  const auto total = static_cast<int64_t>(raw);
  day = total / MSecsPerDay;
  ms = total % MSecsPerDay;
  return true;
}

// 3661001 ms gives hour 1, minute 61 % 60 = 1, second 3661 % 60 = 1 and 1 ms, passed on as 1000
// microseconds. The hour is not reduced modulo 24, so the caller must pass less than one day for a
// time of day.
PyObject* NewTimeOfMSecs(const TPythonDateTime_CAPI& dt, int64_t ms) {
  return dt.NewTime(static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                    static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000) * 1000, nullptr);
}

}  // namespace

// The length counts bytes of UTF-8, not characters. A null text takes length 0 whatever length
// came with it, so nothing is read through the null pointer and the result is an empty str.
PyObject* TPythonFieldConverter::MakeUnicode(const char* text, int32_t length) {
  return PyUnicode_FromStringAndSize(text ? text : "", text ? length : 0);
}

PyObject* TPythonFieldConverter::WideTextToPython(const char16_t* text, int32_t length) {
  if (!text || length <= 0) return PyUnicode_FromStringAndSize("", 0);
  // Whole, NULs included; "surrogatepass" is not used, so a lone surrogate
  // raises UnicodeDecodeError instead of making an invalid str.
  int byteOrder = -1;  // little endian
  // The length is in UTF-16 code units while the decoder wants bytes. It is widened before the
  // doubling, since twice a length above 1073741823 does not fit 32 bits.
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), 2 * static_cast<Py_ssize_t>(length), nullptr,
                               &byteOrder);
}

PyObject* TPythonFieldConverter::MemoFieldToPython(TBlob* blob) {
  if (!blob || blob->IsNull()) Py_RETURN_NONE;
  // Content flagged as Unicode is not read raw: it goes through GetAsString, and the resulting
  // bytes are decoded as UTF-8. The direct read below is for content that is UTF-8 in the BLOB
  // itself.
  if (blob->IsUnicode()) {
    const std::string text = blob->GetAsString();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  // UTF-8 content is read straight into an ASCII string object, which it
  // keeps when the content is ASCII (a long value is copied once);
  // anything else is decoded from there.
  const uint64_t size = blob->GetSize();
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  // A maximum character of 127 gives the compact ASCII layout, one byte per character, so the
  // object's buffer holds exactly `size` bytes of content. For size 0 Python may hand out its
  // shared empty string, which must not be written to; the next line returns it before the read.
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (!text || size == 0) return text;
  char* data = static_cast<char*>(PyUnicode_DATA(text));
  uint64_t got = 0;
  try {
    got = blob->Read(0, size, data);
  } catch (...) {
    // `text` is a plain pointer with no owner to release it, so the reference is dropped by hand
    // before the exception travels on.
    Py_DECREF(text);
    throw;
  }
  // Both conditions matter: after a short read the tail of the buffer is uninitialized, and a byte
  // above 127 would break the ASCII layout's promise. In either case the object serves as a mere
  // buffer and the `got` bytes are decoded into a new one, so the two bytes C3 A9 become a str of
  // length 1.
  if (got == size && IsAsciiText(std::string_view(data, size))) return text;
  // `data` points into `text`, so the decoding has to finish before `text` is released.
  PyObject* decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(got), nullptr);
  Py_DECREF(text);
  return decoded;
}

PyObject* TPythonFieldConverter::WideMemoToPython(TBlob* blob) {
  if (!blob || blob->IsNull()) Py_RETURN_NONE;
  const std::u16string text = blob->GetAsWideString();
  // WideTextToPython takes a 32-bit length; without this check a longer text would be cut or turn
  // negative in the cast.
  if (text.size() > INT32_MAX) throw Exception("cannot create `Unicode` from the value");
  return WideTextToPython(text.data(), static_cast<int32_t>(text.size()));
}

PyObject* TPythonFieldConverter::BytesToPython(const void* bytes, int32_t length) {
  // A null pointer or a length of zero or less gives an empty bytes object, not None. NULL values
  // are expected to be sorted out before this point, as FieldRefToPython does.
  if (!bytes || length < 1) return PyBytes_FromStringAndSize("", 0);
  return PyBytes_FromStringAndSize(static_cast<const char*>(bytes), length);
}

PyObject* TPythonFieldConverter::BytesToBinary(const void* bytes, int32_t length) const {
  // The new bytes object is the binary's own: no second copy.
  return TPythonBinary::FromBytes(BytesToPython(bytes, length));
}

PyObject* TPythonFieldConverter::BlobFieldToBytes(TBlob* blob) {
  if (!blob || blob->IsNull()) Py_RETURN_NONE;
  const uint64_t size = blob->GetSize();
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  // Read the pieces straight into the new object.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes) return nullptr;
  // The new bytes object starts with uninitialized content, so it may be handed out only when all
  // of it was filled. A short read is therefore an error here, whereas MemoFieldToPython goes on
  // with the bytes it got.
  if (size > 0 && blob->Read(0, size, PyBytes_AS_STRING(bytes)) != size) {
    Py_DECREF(bytes);
    throw Exception("cannot create `bytes` from the value");
  }
  return bytes;
}

PyObject* TPythonFieldConverter::BlobFieldToBinary(TBlob* blob) const {
  // Tested here as well as in BlobFieldToBytes: that function answers None for a NULL BLOB, and
  // None would otherwise be passed to FromBytes as if it were the bytes.
  if (!blob || blob->IsNull()) Py_RETURN_NONE;
  return TPythonBinary::FromBytes(BlobFieldToBytes(blob));
}

PyObject* TPythonFieldConverter::TimeStampToDateTime(const TSQLTimeStamp& ts) const {
  // The fields are passed on without a range check, so a record with month 0, for instance, is
  // left to datetime to judge. The fraction needs no scaling, as it is in microseconds already.
  return DateTimeApi(module_).NewDateTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                                          static_cast<int>(ts.Fraction), nullptr);
}

PyObject* TPythonFieldConverter::DecimalFromText(const std::string& text) const {
  if (!module_.Decimal() || !module_.Decimal()->DecimalType) throw Exception("the module is not initialized");
  // The constructor gets the digits as text, so no binary float comes between the stored value and
  // the Decimal.
  return PyObject_CallFunction(module_.Decimal()->DecimalType, "s#", text.data(),
                               static_cast<Py_ssize_t>(text.size()));
}

// The kind picks the Python type, then the data type picks how `value` is read. For inline forms
// `value` points at the value itself; for the Ext, BLOB and memo forms it points at a slot holding
// a pointer. `length` matters to the text and bytes readers alone. NULL is not detected here:
// callers must have handled it, or pass ptNone.
PyObject* TPythonFieldConverter::FieldToPythonValue(const void* value, TPythonType pythonType, int32_t length,
                                                    uint16_t subType, uint16_t dataType) const {
  using P = TPythonType;
  switch (pythonType) {
    case P::ptUnknown:
    case P::ptNone:
      Py_RETURN_NONE;
    case P::ptLong:
      switch (dataType) {
        case dtInt8: return PyLong_FromLong(LoadAt<int8_t>(value));
        case dtInt16: return PyLong_FromLong(LoadAt<int16_t>(value));
        case dtInt32: return PyLong_FromLong(LoadAt<int32_t>(value));
        // BIGINT UNSIGNED is stored in 64 bits with the unsigned sub type.
        case dtInt64:
          // With all 64 bits set, the unsigned sub type gives 18446744073709551615 and any other
          // gives -1.
          return subType == dtUInt64 ? PyLong_FromUnsignedLongLong(LoadAt<uint64_t>(value))
                                     : PyLong_FromLongLong(LoadAt<int64_t>(value));
        case dtUInt8: return PyLong_FromUnsignedLong(LoadAt<uint8_t>(value));
        case dtUInt16: return PyLong_FromUnsignedLong(LoadAt<uint16_t>(value));
        case dtUInt32: return PyLong_FromUnsignedLong(LoadAt<uint32_t>(value));
        case dtUInt64: return PyLong_FromUnsignedLongLong(LoadAt<uint64_t>(value));
        default: break;
      }
      break;
    case P::ptFloat:
      switch (dataType) {
        case dtSingle: return PyFloat_FromDouble(LoadAt<float>(value));
        case dtFloat: return PyFloat_FromDouble(LoadAt<double>(value));
        case dtExtended:
          return PyFloat_FromDouble(static_cast<double>(ExtendedFromBytes(static_cast<const uint8_t*>(value))));
        case dtCurrency:
        // The stored integer is the value times 10000, so 123456 gives 12.3456. Integers beyond
        // 2^53 can lose digits in the cast to double; the ptDecimal branch below goes through text
        // and keeps them.
        case dtBCD: return PyFloat_FromDouble(static_cast<double>(LoadAt<int64_t>(value)) / 10000.0);
        case dtFMTBCD: return PyFloat_FromDouble(BcdToDouble(LoadAt<TBcd>(value)));
        default: break;
      }
      break;
    case P::ptDecimal:
      switch (dataType) {
        case dtBCD:
        case dtCurrency: return DecimalFromText(BcdValueToText(LoadAt<int64_t>(value)));
        case dtFMTBCD: return DecimalFromText(BcdToStr(LoadAt<TBcd>(value), PythonFormatSettings()));
        default: break;
      }
      break;
    case P::ptUnicode:
      switch (dataType) {
        case dtString:
        case dtFixedString:
        case dtGuid: return MakeUnicode(static_cast<const char*>(value), length);
        // `value` is the address of the slot, so the pointer is loaded from it first. A null
        // pointer in the slot gives an empty str through MakeUnicode.
        case dtExtString: return MakeUnicode(LoadPtrAt<const char>(value), length);
        case dtWideString:
        case dtFixedWideString: return WideTextToPython(static_cast<const char16_t*>(value), length);
        case dtExtWideString: return WideTextToPython(LoadPtrAt<const char16_t>(value), length);
        // Unlike a null text pointer, a null TBlob pointer in the slot gives None.
        case dtMemo: return MemoFieldToPython(LoadPtrAt<TBlob>(value));
        case dtWideMemo: return WideMemoToPython(LoadPtrAt<TBlob>(value));
        default: break;
      }
      break;
    case P::ptBytes:
      switch (dataType) {
        case dtBytes:
        case dtVarBytes: return BytesToPython(value, length);
        case dtExtVarBytes: return BytesToPython(LoadPtrAt<const void>(value), length);
        case dtBlob: return BlobFieldToBytes(LoadPtrAt<TBlob>(value));
        default: break;
      }
      break;
    case P::ptBinary:
      switch (dataType) {
        case dtBytes:
        case dtVarBytes: return BytesToBinary(value, length);
        case dtExtVarBytes: return BytesToBinary(LoadPtrAt<const void>(value), length);
        case dtBlob: return BlobFieldToBinary(LoadPtrAt<TBlob>(value));
        default: break;
      }
      break;
    case P::ptDate: {
      const TPythonDateTime_CAPI& dt = DateTimeApi(module_);
      if (dataType == dtDate) {
        int y = 0, m = 0, d = 0;
        if (!DateOfDay(LoadAt<int32_t>(value), y, m, d)) return nullptr;
        return dt.NewDate(y, m, d);
      }
      if (dataType == dtSQLTimeStamp) {
        const auto ts = LoadAt<TSQLTimeStamp>(value);
        return dt.NewDate(ts.Year, ts.Month, ts.Day);
      }
      if (dataType == dtDateTime) {
        int64_t day = 0, ms = 0;
        if (!SplitMSecs(LoadAt<double>(value), day, ms)) return nullptr;
        int y = 0, m = 0, d = 0;
        if (!DateOfDay(day, y, m, d)) return nullptr;
        return dt.NewDate(y, m, d);
      }
      break;
    }
    case P::ptTime: {
      const TPythonDateTime_CAPI& dt = DateTimeApi(module_);
      if (dataType == dtTime) return NewTimeOfMSecs(dt, LoadAt<int32_t>(value));
      if (dataType == dtDateTime) {
        int64_t day = 0, ms = 0;
        if (!SplitMSecs(LoadAt<double>(value), day, ms)) return nullptr;
        return NewTimeOfMSecs(dt, ms);
      }
      if (dataType == dtSQLTimeStamp || dataType == dtTimeStampTime) {
        const auto ts = LoadAt<TSQLTimeStamp>(value);
        const bool negative = dataType == dtTimeStampTime && IsNegativeDuration(ts);
        // A time of day can't express these, so the result is a timedelta, and callers must expect
        // either type for dtTimeStampTime. 30:15:10 gives 30 * 3600 + 15 * 60 + 10 = 108910
        // seconds. A plain dtSQLTimeStamp never takes this path.
        if (dataType == dtTimeStampTime && (ts.Hour > 23 || negative)) {
          // A TIME value outside a time of day: the duration it is.
          const int seconds = ts.Hour * 3600 + ts.Minute * 60 + ts.Second;
          const int micro = static_cast<int>(ts.Fraction);
          // The sign applies to seconds and microseconds alike. For -01:00:00.5 the arguments are
          // -3600 and -500000; negating the seconds alone would give -00:59:59.5.
          return negative ? dt.NewDelta(0, -seconds, -micro) : dt.NewDelta(0, seconds, micro);
        }
        return dt.NewTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fraction), nullptr);
      }
      if (dataType == dtTimeOfDay) {
        const auto t = LoadAt<TTimeOfDay>(value);
        return dt.NewTime(t.Hour, t.Minute, t.Second, static_cast<int>(t.Fraction), nullptr);
      }
      break;
    }
    case P::ptDateTime: {
      const TPythonDateTime_CAPI& dt = DateTimeApi(module_);
      int y = 0, m = 0, d = 0;
      switch (dataType) {
        case dtDate:
          if (!DateOfDay(LoadAt<int32_t>(value), y, m, d)) return nullptr;
          return dt.NewDateTime(y, m, d, 0, 0, 0, 0, nullptr);
        case dtTime: {
          const int64_t ms = LoadAt<int32_t>(value);
          // A time without a date is placed on 0001-01-01, the first date datetime has. The two
          // other time-only forms below do the same.
          return dt.NewDateTime(1, 1, 1, static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000) * 1000, nullptr);
        }
        case dtDateTime: {
          int64_t day = 0, ms = 0;
          if (!SplitMSecs(LoadAt<double>(value), day, ms)) return nullptr;
          if (!DateOfDay(day, y, m, d)) return nullptr;
          return dt.NewDateTime(y, m, d, static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                                static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000) * 1000, nullptr);
        }
        case dtSQLTimeStamp: return TimeStampToDateTime(LoadAt<TSQLTimeStamp>(value));
        case dtTimeStampTime: {
          const auto ts = LoadAt<TSQLTimeStamp>(value);
          return dt.NewDateTime(1, 1, 1, ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fraction), nullptr);
        }
        case dtTimeOfDay: {
          const auto t = LoadAt<TTimeOfDay>(value);
          return dt.NewDateTime(1, 1, 1, t.Hour, t.Minute, t.Second, static_cast<int>(t.Fraction), nullptr);
        }
        default: break;
      }
      break;
    }
    case P::ptBool:
      // The boolean takes two bytes, and any nonzero pattern counts as True.
      if (dataType == dtBool) return PyBool_FromLong(LoadAt<uint16_t>(value) != 0);
      break;
    default:
      break;
  }
  // Each `break` above leads here: the kind is known but the data type has no reader for it, such
  // as ptLong with dtFloat.
  CannotCreate(pythonType);
}

namespace {

// A field's value read through FieldValueRef as a Python object of the kind
// its data type (and database type) maps to.
PyObject* FieldRefToPython(const TPythonFieldConverter& converter, const TPythonModule& module, TData& data,
                           const TFieldDesc* field, const FieldValueRef& v, uint16_t dbType) {
  if (v.IsNull) Py_RETURN_NONE;
  // The kind follows the type of the value as read, which a map rule may have changed, not the
  // type declared by the field.
  const TPythonType kind = module.DataTypeToPythonType(v.Type, dbType);
  // Dates and times in the record are date-times; the readers take the
  // day-and-milliseconds forms, which a map rule's converter has made
  // already (its value has the rule's type, not the field's).
  const bool stored = v.Type == field->DataType;
  // Eight bytes hold the widest form made here, the 64-bit float of a date-time; dates and times
  // take 32 bits. The buffer is local, which suffices because the object is built before this
  // function returns.
  uint8_t external[8];
  // Types other than date and time get dkDateTime too, without effect, since the conversion below
  // is limited to the three date types.
  const int dateKind = v.Type == dtDate ? dkDate : v.Type == dtTime ? dkTime : dkDateTime;
  if (stored && (v.Type == dtDate || v.Type == dtTime || v.Type == dtDateTime)) {
    data.ConvertDateToExternal(v.Buf, external, dateKind);
    return converter.FieldToPythonValue(external, kind, v.Len, field->SubDataType, v.Type);
  }
  return converter.FieldToPythonValue(v.Buf, kind, v.Len, field->SubDataType, v.Type);
}

}  // namespace

PyObject* TPythonFieldConverter::FieldToPython(TData& data, const TFieldDesc* field, uint8_t* recBuf,
                                               uint16_t dbType) const {
  // The last argument is the one difference from StoredFieldToPython: true asks for the value
  // through the conversion, false for the value as stored. `v` stays in scope until the object is
  // built, because its Buf is read during the call.
  FieldValueRef v(data, field, recBuf, true);
  return FieldRefToPython(*this, module_, data, field, v, dbType);
}

PyObject* TPythonFieldConverter::StoredFieldToPython(TData& data, const TFieldDesc* field, uint8_t* recBuf,
                                                     uint16_t dbType) const {
  FieldValueRef v(data, field, recBuf, false);
  return FieldRefToPython(*this, module_, data, field, v, dbType);
}

PyObject* TPythonFieldConverter::ParamValueToPython(const Variant& value, uint16_t dataType, int32_t) const {
  using P = TPythonType;
  if (value.IsEmptyOrNull()) Py_RETURN_NONE;
  // The value is tried in three steps: a BLOB object is read like a column, then the kind mapped
  // from the parameter's type picks a matching Variant form, and what doesn't match goes to the
  // second switch, which goes by the Variant's own form. The database type is passed as 0, as a
  // parameter brings none here.
  const P kind = module_.DataTypeToPythonType(dataType, 0);
  const uint16_t vt = value.VType();
  if (vt == varSharedObject && (dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo)) {
    // A BLOB or memo parameter holds its value in its BLOB object, read as
    // a column of the same type would be.
    TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
    if (!blob || blob->IsNull()) Py_RETURN_NONE;
    // The readers of these types expect the address of a slot holding the TBlob pointer, so the
    // local variable's address is passed, not the pointer itself.
    return FieldToPythonValue(&blob, kind, 0, 0, dataType);
  }
  switch (kind) {
    case P::ptLong:
      // Tested ahead of the general integer case, so that values above 9223372036854775807 are
      // read as unsigned and don't come out negative.
      if (vt == varQWord) return PyLong_FromUnsignedLongLong(value.RawQWord());
      if (value.IsIntegerType()) return PyLong_FromLongLong(value.RawInt());
      break;
    case P::ptFloat:
      if (value.IsFloatType() || value.IsIntegerType()) return PyFloat_FromDouble(value.ToDouble());
      break;
    case P::ptDecimal:
      if (vt == varFMTBcd) return DecimalFromText(BcdToStr(value.RawBcd(), PythonFormatSettings()));
      // The raw integer of a currency value is scaled by 10000, the same form a dtCurrency column
      // has, so both share BcdValueToText.
      if (vt == varCurrency) return DecimalFromText(BcdValueToText(value.RawInt()));
      if (value.IsIntegerType()) return DecimalFromText(value.ToAnsiString());
      break;
    case P::ptUnicode:
      if (vt == varString) {
        const std::string& s = value.RawString();
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      }
      if (vt == varOleStr || vt == varUString) {
        const std::u16string& s = value.RawWideString();
        if (s.size() > INT32_MAX) break;
        return WideTextToPython(s.data(), static_cast<int32_t>(s.size()));
      }
      break;
    case P::ptBytes:
    case P::ptBinary:
      if (vt == varByteArray) {
        const TBytes& bytes = value.Array()->Bytes;
        if (bytes.size() > INT32_MAX) break;
        const auto n = static_cast<int32_t>(bytes.size());
        return kind == P::ptBytes ? BytesToPython(bytes.data(), n) : BytesToBinary(bytes.data(), n);
      }
      break;
    case P::ptBool:
      if (vt == varBoolean || value.IsIntegerType()) return PyBool_FromLong(value.RawInt() != 0);
      break;
    case P::ptDate:
    case P::ptTime:
    case P::ptDateTime: {
      // A date-time number (days since 1899-12-30, the time as fraction)
      // or a time-stamp record; both become the record the readers take.
      TSQLTimeStamp ts{};
      // The day number is split into fields so that one reader serves both forms. Milliseconds
      // become microseconds: 250 ms is stored as a fraction of 250000.
      if (vt == varDate) {
        const TDateTimeParts p = DecodeDateTime(value.RawDouble());
        ts = TSQLTimeStamp{static_cast<uint16_t>(p.Year),   static_cast<uint16_t>(p.Month),
                           static_cast<uint16_t>(p.Day),    static_cast<uint16_t>(p.Hour),
                           static_cast<uint16_t>(p.Minute), static_cast<uint16_t>(p.Second),
                           static_cast<uint32_t>(p.MSec) * 1000u};
      } else if (VarIsSQLTimeStamp(value)) {
        ts = value.RawSQLTimeStamp();
      } else {
        break;
      }
      // A TIME parameter's record is a duration: negative, or a day and more,
      // it comes back as timedelta, as a TIME column's values do.
      const bool duration = dataType == dtTime || dataType == dtTimeStampTime;
      // The data type passed here decides whether a timedelta may come back. Hour 25 marked
      // dtTimeStampTime gives a duration of 90000 seconds; marked dtSQLTimeStamp it would be taken
      // as a time of day. The length 16 is not used by the readers of these forms.
      return FieldToPythonValue(&ts, kind, 16, 0, duration ? dtTimeStampTime : dtSQLTimeStamp);
    }
    default:
      break;
  }
  // A value held in another form than the parameter's type (a type cast
  // made a DECIMAL OUT value exact, a text came for a number): handed over
  // in its own form, never dropped as None.
  switch (vt) {
    case varFMTBcd: return DecimalFromText(BcdToStr(value.RawBcd(), PythonFormatSettings()));
    case varCurrency: return DecimalFromText(BcdValueToText(value.RawInt()));
    case varQWord: return PyLong_FromUnsignedLongLong(value.RawQWord());
    case varString: {
      const std::string& s = value.RawString();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case varOleStr:
    case varUString: {
      const std::u16string& s = value.RawWideString();
      if (s.size() <= INT32_MAX) return WideTextToPython(s.data(), static_cast<int32_t>(s.size()));
      break;
    }
    default:
      if (value.IsFloatType()) return PyFloat_FromDouble(value.ToDouble());
      if (value.IsIntegerType()) return PyLong_FromLongLong(value.RawInt());
      break;
  }
  // Left for forms neither switch reads, such as a byte array held for a number.
  Py_RETURN_NONE;
}

// ---- casts between kinds --------------------------------------------------

void TPythonFieldConverter::SplitTimeFraction(std::string_view text, std::string& timeText, int32_t& fraction) {
  const TFormatSettings& fs = PythonFormatSettings();
  timeText = std::string(text);
  fraction = 0;
  // Going backwards finds the fraction behind the seconds first, and the stop at a blank or time
  // separator keeps a separator inside a preceding date from being taken for it. "10:20:30.5" ends
  // the scan at the point, leaving "10:20:30" and the digits "5".
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ' ' || c == fs.TimeSeparator) return;
    if (c == fs.DecimalSeparator) {
      if (i == 0) return;
      std::string digits(text.substr(i + 1));
      // Padding on the right gives each digit its decimal place: "5" becomes 500000 and "25"
      // becomes 250000. A text ending in the separator has no digits and yields "000000", a
      // fraction of 0.
      if (digits.size() < 6) digits.append(6 - digits.size(), '0');
      // Tested before StrToInt, so that signs, blanks or prefixes it might accept are turned away
      // as well.
      if (digits.find_first_not_of("0123456789") != std::string::npos) {
        throw EConvertError(Format("'%s' is not a valid integer value", {digits}));
      }
      fraction = StrToInt(digits);
      timeText = std::string(text.substr(0, i));
      return;
    }
  }
}

PyObject* TPythonFieldConverter::CastPythonValue(PyObject* object, TPythonType fromType, TPythonType toType) const {
  using P = TPythonType;
  if (!object) return nullptr;
  if (fromType == toType) return PyNewRef(object);
  PyObject* result = nullptr;
  switch (toType) {
    case P::ptLong:
      // Base 0 reads Python's literal notation: "0x1F" is 31, and "010" is refused. ConvertKind
      // reads the same texts in base 10, where "010" is 10 and "0x1F" fails.
      if (fromType == P::ptUnicode) result = PyLong_FromUnicodeObject(object, 0);
      break;
    case P::ptFloat:
      if (fromType == P::ptUnicode) result = PyFloat_FromString(object);
      break;
    case P::ptUnicode:
      result = PyUnicode_FromFormat("%S", object);
      break;
    case P::ptBytes:
      result = PyBytes_FromObject(object);
      break;
    case P::ptBinary: {
      // Goes through bytes first, so the Binary type is called with a bytes object whatever the
      // source was. If that fails, the null result and its Python error are dealt with at the end.
      TPyRef bytes(PyBytes_FromObject(object));
      if (bytes) {
        PyObject* type = reinterpret_cast<PyObject*>(module_.Type()->BinaryType()->TypeObject());
        result = PyObject_CallFunction(type, "O", bytes.Get());
      }
      break;
    }
    case P::ptDate:
    case P::ptTime:
    case P::ptDateTime: {
      if (fromType != P::ptUnicode) break;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
      if (!utf8) break;
      std::string text(TrimText(std::string_view(utf8, static_cast<size_t>(size))));
      int32_t fraction = 0;
      if (toType != P::ptDate) {
        // A separate string is needed for the output: SplitTimeFraction reads `text` through a
        // view, which writing to `text` itself would invalidate.
        std::string timeText;
        SplitTimeFraction(text, timeText, fraction);
        text = std::move(timeText);
      }
      TDateTime value = 0;
      // The text parsed here has lost its fraction; the microseconds go to the new object from
      // `fraction`, not from the decoded value's milliseconds. "2024-03-05 10:20:30.123456" is
      // parsed up to the seconds and keeps 123456.
      if (!TryStrToDateTime(text, value, PythonFormatSettings())) break;
      const TDateTimeParts p = DecodeDateTime(value);
      const TPythonDateTime_CAPI& dt = DateTimeApi(module_);
      if (toType == P::ptDate) {
        result = dt.NewDate(p.Year, p.Month, p.Day);
      } else if (toType == P::ptTime) {
        result = dt.NewTime(p.Hour, p.Minute, p.Second, fraction, nullptr);
      } else {
        result = dt.NewDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, fraction, nullptr);
      }
      break;
    }
    default:
      break;
  }
  // Reached with or without a Python error: the break for a pair of kinds that has no cast sets
  // none, while a failed Python call does. The caller sees null either way, unless
  // SettlePythonError throws.
  if (!result) SettlePythonError();
  return result;
}

// ---- conversions between kinds, Python's way -------------------------------

const char* TPythonFieldConverter::KindTypeName(TPythonType kind) {
  using P = TPythonType;
  switch (kind) {
    case P::ptLong: return "int";
    case P::ptFloat: return "float";
    case P::ptDecimal: return "decimal.Decimal";
    case P::ptBool: return "bool";
    case P::ptUnicode: return "str";
    case P::ptBytes: return "bytes";
    case P::ptBinary: return "mysql.binary";
    case P::ptDate: return "datetime.date";
    case P::ptTime: return "datetime.time";
    case P::ptDateTime: return "datetime.datetime";
    default: return PythonTypeName(kind);
  }
}

PyObject* TPythonFieldConverter::ConvertKind(PyObject* object, TPythonType from, TPythonType to, bool exact,
                                             bool& noConversion) const {
  using P = TPythonType;
  // Three outcomes must stay apart: a result; null with noConversion false, when this one value
  // doesn't convert; and null with noConversion true, when the kinds don't connect. `known` tracks
  // the last until the end. Equal kinds and Binary to bytes return early and count as known.
  noConversion = false;
  if (from == to) return PyNewRef(object);
  if (from == P::ptBinary && to == P::ptBytes) return TPythonBinary::ValueBytes(object);
  const bool bytesLike = from == P::ptBytes || from == P::ptBinary;
  // Keeps decoded text alive while `object` points to it. The lambda below answers a borrowed
  // pointer to that text, so whoever returns it must take a reference of its own.
  TPyRef owned;
  // Bytes are read as their UTF-8 text, except into text or bytes.
  auto decoded = [&owned](PyObject* bytesLikeObject) -> PyObject* {
    Py_buffer view;
    if (PyObject_GetBuffer(bytesLikeObject, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* text = PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "strict");
    // The text is a copy, so the buffer can be released at once; the release must also happen when
    // decoding failed.
    PyBuffer_Release(&view);
    owned.Reset(text);
    return text;
  };
  // Unlike DateTimeApi, a module without datetime or Decimal is no exception here: the branches
  // that need them report that no conversion exists.
  const TPythonDateTime_CAPI* dt = module_.DateTime();
  PyObject* decimalType = module_.Decimal() ? module_.Decimal()->DecimalType : nullptr;
  // The converted value must equal the original (Python compares ints,
  // floats and Decimals exactly) when nothing may be lost.
  auto whole = [exact, &object](PyObject* converted) -> PyObject* {
    // Takes over the reference to `converted` and either returns it or drops it. int(2.5) is 2,
    // which differs from 2.5, so an exact call gets null; 2.0 gives 2. `object` is captured by
    // reference, so the comparison is with whatever it points to at the time of the call.
    if (!converted || !exact) return converted;
    const int equal = PyObject_RichCompareBool(converted, object, Py_EQ);
    if (equal == 1) return converted;
    Py_DECREF(converted);
    return nullptr;
  };
  auto readText = [&object](PyObject* type, const char* reader) -> PyObject* {
    // The isoformat readers refuse surrounding blanks, hence the strip. With a reader name, the
    // class method of that name is called; with null, the type itself.
    TPyRef text(PyObject_CallMethod(object, "strip", nullptr));
    if (!text) return nullptr;
    return reader ? PyObject_CallMethod(type, reader, "O", text.Get()) : PyObject_CallOneArg(type, text.Get());
  };
  // The text of a value, as str() gives it with dates by isoformat and a
  // bool as the integer MySQL stores.
  auto textOf = [&]() -> PyObject* {
    // A kind outside these cases gives null without a Python error, which the callers of this
    // lambda read as "no conversion". A datetime is written with a blank in place of the "T":
    // "2024-03-05 10:20:30".
    switch (from) {
      case P::ptBool: return PyUnicode_FromString(object == Py_True ? "1" : "0");
      case P::ptLong:
      case P::ptFloat:
      case P::ptDecimal:
      case P::ptUnicode: return PyObject_Str(object);
      case P::ptDate:
      case P::ptTime: return PyObject_CallMethod(object, "isoformat", nullptr);
      case P::ptDateTime: return PyObject_CallMethod(object, "isoformat", "s", " ");
      case P::ptBytes:
      case P::ptBinary: return decoded(object) ? PyNewRef(owned.Get()) : nullptr;
      default: return nullptr;
    }
  };
  PyObject* result = nullptr;
  bool known = true;
  // From here on the bytes count as text, so each target needs no bytes case of its own: b"12" to
  // int becomes "12" and then 12. Bytes that are not UTF-8 return null with noConversion still
  // false, as it is the value that fails, not the kind.
  if (bytesLike && to != P::ptUnicode && to != P::ptBytes && to != P::ptBinary) {
    if (!decoded(object)) return nullptr;
    object = owned.Get();
    from = P::ptUnicode;
  }
  switch (to) {
    case P::ptLong:
      if (from == P::ptBool || from == P::ptFloat || from == P::ptDecimal) result = whole(PyNumber_Long(object));
      else if (from == P::ptUnicode) result = PyLong_FromUnicodeObject(object, 10);
      else known = false;
      break;
    case P::ptFloat:
      // Large integers can lose digits: 9007199254740993 becomes 9007199254740992.0, which an
      // exact call refuses. A Decimal is not put through this comparison even when `exact` is set;
      // Decimal("0.1") equals no float and would fail it.
      if (from == P::ptLong || from == P::ptBool) result = whole(PyNumber_Float(object));
      else if (from == P::ptDecimal) result = PyNumber_Float(object);
      else if (from == P::ptUnicode) result = PyFloat_FromString(object);
      else known = false;
      break;
    case P::ptDecimal:
      if (!decimalType) {
        known = false;
      } else if (from == P::ptLong || from == P::ptBool) {
        result = PyObject_CallOneArg(decimalType, object);
      } else if (from == P::ptFloat) {
        // The float's shortest text: 2.5 is Decimal("2.5").
        TPyRef text(PyObject_Repr(object));
        // Passing the float itself would spell out its binary value, so 0.1 would become a Decimal
        // starting 0.1000000000000000055.
        result = text ? PyObject_CallOneArg(decimalType, text.Get()) : nullptr;
      } else if (from == P::ptUnicode) {
        result = readText(decimalType, nullptr);
      } else {
        known = false;
      }
      break;
    case P::ptBool:
      if (from == P::ptUnicode) {
        // Text is read as the number it spells.
        TPyRef number(PyFloat_FromString(object));
        if (number) {
          // `object` is moved to the parsed number so that `whole` compares the bool with it and
          // not with the text. "1" becomes 1.0, which equals True; "42" is True as well, but
          // differs from 42.0, so an exact call gets null.
          object = number.Get();
          const int truth = PyObject_IsTrue(object);
          result = truth < 0 ? nullptr : whole(PyBool_FromLong(truth));
        }
      } else if (from == P::ptLong || from == P::ptFloat || from == P::ptDecimal) {
        const int truth = PyObject_IsTrue(object);
        result = truth < 0 ? nullptr : whole(PyBool_FromLong(truth));
      } else {
        known = false;
      }
      break;
    case P::ptUnicode:
      result = textOf();
      // Null with a Python error means this value's text could not be made; null without one means
      // the kind has no text form.
      known = result || PyErr_Occurred();
      break;
    case P::ptBytes:
    case P::ptBinary: {
      // Binary to bytes and equal kinds returned earlier, so the one bytes-like case left is bytes
      // to Binary; the inner call ends at the equal-kinds test with a new reference and goes no
      // deeper. Other kinds are written as text and then as UTF-8, so 12 becomes b"12".
      TPyRef bytes(bytesLike ? ConvertKind(object, from, P::ptBytes, exact, noConversion) : nullptr);
      if (!bytesLike) {
        TPyRef text(textOf());
        known = text || PyErr_Occurred();
        if (text) bytes.Reset(PyUnicode_AsUTF8String(text.Get()));
      }
      if (bytes && to == P::ptBinary) {
        PyObject* type = reinterpret_cast<PyObject*>(module_.Type()->BinaryType()->TypeObject());
        result = PyObject_CallOneArg(type, bytes.Get());
      } else {
        result = bytes.Release();
      }
      break;
    }
    case P::ptDate:
      if (!dt) {
        known = false;
      } else if (from == P::ptDateTime) {
        const TPythonDateTimeFields f = PythonDateTimeFields(object);
        // An exact call accepts a datetime at midnight and nothing later in the day. A refusal
        // leaves `result` null without a Python error and `known` true, so the caller learns that
        // this value fails, not the pair of kinds.
        if (!exact || !(f.Hour || f.Minute || f.Second || f.Microsecond)) result = dt->NewDate(f.Year, f.Month, f.Day);
      } else if (from == P::ptUnicode) {
        result = readText(dt->date, "fromisoformat");
      } else {
        known = false;
      }
      break;
    case P::ptDateTime:
      if (!dt) {
        known = false;
      } else if (from == P::ptDate) {
        const TPythonDateTimeFields f = PythonDateFields(object);
        // Adding midnight loses nothing, so `exact` plays no part here.
        result = dt->NewDateTime(f.Year, f.Month, f.Day, 0, 0, 0, 0, nullptr);
      } else if (from == P::ptUnicode) {
        result = readText(dt->datetime, "fromisoformat");
      } else {
        known = false;
      }
      break;
    case P::ptTime:
      if (!dt) {
        known = false;
      } else if (from == P::ptDateTime) {
        const TPythonDateTimeFields f = PythonDateTimeFields(object);
        // The date would be dropped from any datetime, so an exact call gets null whatever the
        // value is, again without noConversion.
        if (!exact) result = dt->NewTime(f.Hour, f.Minute, f.Second, f.Microsecond, nullptr);
      } else if (from == P::ptUnicode) {
        result = readText(dt->time, "fromisoformat");
      } else {
        known = false;
      }
      break;
    default:
      known = false;
      break;
  }
  noConversion = !known;
  return result;
}

}  // namespace zq
