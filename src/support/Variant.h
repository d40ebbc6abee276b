// The tagged value that carries field values, filter constants and converter
// results: OLE Automation type codes, plain and by-reference forms, byte and
// Variant arrays, the packed-decimal (FMTBCD) and SQL time stamp custom
// types, and the shared-object form through which reference-counted record
// values (BLOBs, variant holders, vectors) travel.
//
// Value semantics: copying a Variant copies its value (strings, records,
// arrays; arrays are immutable and shared between copies); a shared object is
// held with one reference per Variant (AddRef on copy, Release on clear).
// A by-reference Variant (varByRef | varVariant) points at a Variant its
// creator keeps alive; it is never owned.
//
// Narrow text (varString) is UTF-8; varOleStr and varUString hold UTF-16.
//
// Conversions follow the run-time library's Variant rules: integers from
// floats round half to even, Booleans are -1/0 as numbers and "True"/"False"
// as text, texts are read with the default format settings; a conversion
// that cannot be made raises EVariantTypeCastError, an integer out of the
// destination's range EVariantOverflowError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/DateTime.h"
#include "support/RefCounted.h"

namespace zq {

enum : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,
  varDispatch = 9,
  varError = 10,
  varBoolean = 11,
  varVariant = 12,
  varUnknown = 13,
  varDecimal = 14,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varQWord = 21,
  varString = 256,   // narrow (UTF-8) text
  varUString = 258,  // UTF-16 text
  // Custom types: fixed codes, assigned once here instead of by a registry.
  varFMTBcd = 0x0110,
  varSQLTimeStamp = 0x0111,
  varSQLTimeStampOffset = 0x0112,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
  varByteArray = varArray | varByte,        // 8209
  varVariantArray = varArray | varVariant,  // 8204
  varByRefVariant = varByRef | varVariant,  // 16396
  varSharedObject = varByRef | varUnknown,  // 0x400D
};

// Objects a Variant carries as varSharedObject implement IRefCounted
// (support/RefCounted.h); the Variant holds one reference while it carries
// one. Shared objects of the row store start with count 1, owned by their
// creator.
class Variant;

// The array of an array Variant: one dimension, a lower bound, elements of
// one type (varByte elements in Bytes, varVariant elements in Items).
struct TVarArray {
  uint16_t ElemType = varByte;
  int32_t LowBound = 0;
  TBytes Bytes;
  std::vector<Variant> Items;

  int32_t Count() const;
  int32_t HighBound() const { return LowBound + Count() - 1; }
};

class Variant {
 public:
  Variant() noexcept : vt_(varEmpty) { u_.i = 0; }
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Construction by type.
  static Variant Null();
  static Variant Smallint(int16_t v) { return FromInt(varSmallint, v); }
  static Variant Integer(int32_t v) { return FromInt(varInteger, v); }
  static Variant ShortInt(int8_t v) { return FromInt(varShortInt, v); }
  static Variant Byte(uint8_t v) { return FromInt(varByte, v); }
  static Variant Word(uint16_t v) { return FromInt(varWord, v); }
  static Variant LongWord(uint32_t v) { return FromInt(varLongWord, v); }
  static Variant Int64(int64_t v) { return FromInt(varInt64, v); }
  static Variant QWord(uint64_t v);
  static Variant Single(float v) { return FromDouble(varSingle, v); }
  static Variant Double(double v) { return FromDouble(varDouble, v); }
  static Variant Date(TDateTime v) { return FromDouble(varDate, v); }
  // Value times 10000, as currency values are held.
  static Variant CurrencyScaled(int64_t scaled) { return FromInt(varCurrency, scaled); }
  static Variant Boolean(bool v) { return FromInt(varBoolean, v ? 1 : 0); }
  static Variant String(std::string utf8);
  static Variant OleStr(std::u16string text);
  static Variant UString(std::u16string text);
  static Variant ByteArray(TBytes bytes, int32_t lowBound = 0);
  static Variant VariantArray(std::vector<Variant> items, int32_t lowBound = 0);
  static Variant FMTBcd(const TBcd& value);
  // No validation here; ZqTimeStamp's VarSQLTimeStampCreate validates.
  static Variant SQLTimeStamp(const TSQLTimeStamp& value);
  static Variant SQLTimeStampOffset(const TSQLTimeStampOffset& value);
  // Takes one new reference (AddRef); nullptr is allowed.
  static Variant SharedObject(IRefCounted* object);
  static Variant ByRef(Variant* target);

  uint16_t VType() const { return vt_; }
  void Clear();

  bool IsEmpty() const { return vt_ == varEmpty; }
  bool IsNull() const { return vt_ == varNull; }
  bool IsEmptyOrNull() const { return vt_ == varEmpty || vt_ == varNull; }
  bool IsIntegerType() const;  // smallint..qword, not Boolean
  bool IsFloatType() const;    // single, double, currency
  bool IsNumeric() const { return IsIntegerType() || IsFloatType() || vt_ == varDecimal; }
  bool IsStringType() const { return vt_ == varString || vt_ == varOleStr || vt_ == varUString; }
  bool IsArray() const { return (vt_ & varArray) != 0; }

  // Payload access; each raises EVariantTypeCastError for another type.
  int64_t RawInt() const;  // integer codes, currency (scaled), Boolean (0/1)
  uint64_t RawQWord() const;
  double RawDouble() const;  // single, double, date
  const std::string& RawString() const;
  const std::u16string& RawWideString() const;
  const TVarArray* Array() const;  // nullptr unless an array
  const TBcd& RawBcd() const;
  const TSQLTimeStamp& RawSQLTimeStamp() const;
  const TSQLTimeStampOffset& RawSQLTimeStampOffset() const;
  IRefCounted* RawSharedObject() const;
  Variant* RefTarget() const;  // the target of a by-reference Variant

  // Conversions of the run-time library.
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  uint64_t ToUInt64() const;
  double ToDouble() const;
  long double ToExtended() const;
  bool ToBool() const;
  TDateTime ToDateTime() const;
  int64_t ToCurrencyScaled() const;
  TBcd ToBcd() const;
  std::string ToAnsiString() const;      // raises for Null
  std::u16string ToWideString() const;   // raises for Null

  const char* TypeName() const;

 private:
  static Variant FromInt(uint16_t vt, int64_t v) {
    Variant r;
    r.vt_ = vt;
    r.u_.i = v;
    return r;
  }
  static Variant FromDouble(uint16_t vt, double v) {
    Variant r;
    r.vt_ = vt;
    r.u_.d = v;
    return r;
  }
  template <typename T>
  static Variant FromPayload(uint16_t vt, T&& value) {
    Variant r;
    r.vt_ = vt;
    r.p_ = std::forward<T>(value);
    return r;
  }
  [[noreturn]] void CastError(const char* to) const;

  using Payload = std::variant<std::monostate, std::string, std::u16string,
                               std::shared_ptr<const TVarArray>, TBcd, TSQLTimeStamp,
                               TSQLTimeStampOffset>;
  uint16_t vt_;
  union {
    int64_t i;
    uint64_t q;
    double d;
    IRefCounted* obj;
    Variant* ref;
  } u_;
  Payload p_;
};

// Text of a Variant with Null giving the empty text.
std::string VarToStr(const Variant& v);
std::u16string VarToWideStr(const Variant& v);

// Relational comparison of the run-time library. Null (and Empty against
// Null) is equal to Null and less than anything else. NaN compares
// NotEqual. Strings compare by code point; a string against a number or date
// is read as one.
enum class TVarCompareResult { LessThan, Equal, GreaterThan, NotEqual };
TVarCompareResult VarCompareValue(const Variant& a, const Variant& b);
bool VarSameValue(const Variant& a, const Variant& b);  // equality, never raises for Null

// Arithmetic of the run-time library: Null in, Null out; integers stay
// integers while they fit; strings are read as numbers (a string plus a
// string concatenates); a date plus or minus a number stays a date; "/" is a
// double quotient.
Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
Variant VarDiv(const Variant& a, const Variant& b);

// Text of a currency value held times 10000: no trailing fraction zeros.
std::string CurrencyToStr(int64_t scaled, char decimalSeparator = '.');

}  // namespace zq
