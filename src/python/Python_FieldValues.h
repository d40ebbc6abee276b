// Row values, internal to Python: a field's value in its internal form (see
// the forms below) turned into a new Python object, and the value of an
// output parameter (a Variant) the same way. Date and time objects are
// made through the datetime C API and carry no time zone; nothing is
// converted to or from UTC or local time.
//
// Value forms read (by data type): text 1, 5, 39 inline UTF-8 of the given
// byte length, 2 a pointer to it; 3, 6 inline UTF-16 of the given length in
// code units, 4 a pointer to it; integers 7-14; floats 15-17; 18 the value
// times 10^4 in 64 bits; 19 the same for BCD; 20 a TBcd; 21 a 32-bit day
// number (0001-01-01 = 1); 22 32-bit milliseconds of the day; 23 a 64-bit
// float of milliseconds since day 0; 24 and 252 the SQL time-stamp record;
// 251 the time-of-day record; 26 a 16-bit boolean; 27, 28 bytes of the
// given length, 30 a pointer to them; 31-33 the slot holding a TBlob.
//
// Date and time kinds also take the date or the time part of the forms 23
// and 24. Text is returned whole, NUL characters included; BCD values (19, 20) come
// back as decimal.Decimal with every digit.
//
// Every function answers a new reference, or null with the Python error
// set (a date outside datetime's range, for example); a combination of kind
// and data type it cannot convert raises an Exception ("cannot create `%s`
// from the value", "unsupported value type").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "memdata/ZqTimeStamp.h"
#include "python/Python_Classify.h"
#include "python/Python_Types.h"
#include "support/Variant.h"

namespace zq {

class TBlob;
class TData;
class TFieldDesc;
class TPythonModule;

class TPythonFieldConverter {
 public:
  explicit TPythonFieldConverter(TPythonModule& module) : module_(module) {}

  PyObject* FieldToPythonValue(const void* value, TPythonType pythonType, int32_t length, uint16_t subType,
                               uint16_t dataType) const;
  // A field of a record, read in place (through the data source's value
  // hook), as the Python kind its data type and database type map to; None
  // for NULL.
  PyObject* FieldToPython(TData& data, const TFieldDesc* field, uint8_t* recBuf, uint16_t dbType) const;
  // The same, as the value is stored, past the type cast's conversion.
  PyObject* StoredFieldToPython(TData& data, const TFieldDesc* field, uint8_t* recBuf, uint16_t dbType) const;
  // An output parameter's value; None for Null and for a value whose kind
  // does not fit the parameter's data type.
  PyObject* ParamValueToPython(const Variant& value, uint16_t dataType, int32_t size) const;

  static PyObject* MakeUnicode(const char* text, int32_t length);
  static PyObject* WideTextToPython(const char16_t* text, int32_t length);
  static PyObject* MemoFieldToPython(TBlob* blob);
  static PyObject* WideMemoToPython(TBlob* blob);
  static PyObject* BytesToPython(const void* bytes, int32_t length);
  PyObject* BytesToBinary(const void* bytes, int32_t length) const;
  static PyObject* BlobFieldToBytes(TBlob* blob);
  PyObject* BlobFieldToBinary(TBlob* blob) const;
  // A Python object converted between kinds: a new reference (the object
  // itself when the kinds are equal), or null with no Python error for a
  // conversion that does not exist or a text that does not parse. Text
  // becomes int, float, date, time or datetime; anything becomes str, bytes
  // or Binary. Dates and times are read with the module's format settings;
  // a time's fraction after the decimal separator is its microseconds.
  // A Python error that is no verdict on the value (SettlePythonError)
  // is thrown with its error set.
  PyObject* CastPythonValue(PyObject* object, TPythonType fromType, TPythonType toType) const;
  // Splits the fraction off a time text: scanning from the end, a decimal
  // separator met before a blank or the time separator (and not the first
  // character) ends the time text; the digits after it, padded on the right
  // with "0" to six, are the microseconds (a longer run stays whole). A
  // non-digit raises EConvertError. Without one the fraction is 0.
  static void SplitTimeFraction(std::string_view text, std::string& timeText, int32_t& fraction);

  // A datetime.datetime of the SQL time-stamp record's fields (the
  // fraction is microseconds).
  PyObject* TimeStampToDateTime(const TSQLTimeStamp& ts) const;
  // decimal.Decimal of a decimal text.
  PyObject* DecimalFromText(const std::string& text) const;

  // A value of kind `from` made kind `to` the way Python converts it:
  // int(), float(), decimal.Decimal() (of a float's shortest text), a
  // number's truth, str() (a bool as "1"/"0", dates by isoformat, bytes as
  // UTF-8), UTF-8 bytes of text, the isoformat readers for dates and times
  // (bytes are read as UTF-8 text; text without blanks around it). With
  // `exact` the value must come through whole (2.5 is no int, a datetime
  // with a time is no date, 42 is no bool); without, Python's own
  // narrowing holds (int(2.5) is 2, a datetime gives its date or time).
  // A new reference; null when this value does not convert, with
  // `noConversion` set as well when nothing leads from the one kind to the
  // other, and with the error of Python's conversion still set when one
  // failed (for the caller to settle: SettlePythonError).
  PyObject* ConvertKind(PyObject* object, TPythonType from, TPythonType to, bool exact, bool& noConversion) const;
  // The name of a kind as Python names its type ("int", "str",
  // "datetime.date", "mysql.binary", ...).
  static const char* KindTypeName(TPythonType kind);

 private:
  TPythonModule& module_;
};

}  // namespace zq
