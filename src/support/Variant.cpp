// Variant storage, conversions, comparison and arithmetic.
#include "support/Variant.h"

#include <cmath>
#include <limits>

#include "support/NumText.h"
#include "support/ZqFunctions.h"

namespace zq {

// Implements a tagged value: vt_ says whether the live payload is the scalar or pointer in u_ or
// the larger object in p_. The factories set tag and payload together, the Raw readers demand a
// matching tag, and the To methods convert, many of them by way of ToExtended or ToAnsiString.
// Currency is held as an integer scaled by 10000. Comparison and arithmetic first follow
// references and settle Null, then try exact integer, decimal or currency forms before falling
// back to long double.
int32_t TVarArray::Count() const {
  return static_cast<int32_t>(ElemType == varByte ? Bytes.size() : Items.size());
}

// ---------------------------------------------------------------------------
// Text encodings used by Variant text conversions

std::string CurrencyToStr(int64_t scaled, char decimalSeparator) {
  const bool neg = scaled < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN valid, since its magnitude does not fit in
  // int64_t.
  const uint64_t m = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string out = neg ? "-" : "";
  out += UIntToStr(m / 10000);
  uint64_t frac = m % 10000;
  if (frac != 0) {
    std::string f = UIntToStr(frac);
    // Leading zeros of the fraction must be restored before trailing ones are dropped. For 10500
    // the remainder 500 becomes "0500", then "05", and the result is "1.05". The nonzero check
    // above guarantees that the trimming loop stops at a digit.
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out.push_back(decimalSeparator);
    out += f;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Life cycle

Variant::Variant(const Variant& other) : vt_(other.vt_), u_(other.u_), p_(other.p_) {
  // The pointer was copied bit for bit, so this Variant needs its own reference to balance the
  // Release in Clear. By-reference targets are not counted.
  if (vt_ == varSharedObject && u_.obj) u_.obj->AddRef();
}

Variant::Variant(Variant&& other) noexcept : vt_(other.vt_), u_(other.u_), p_(std::move(other.p_)) {
  // The reference held by a shared object moves without touching its count. Emptying the source
  // stops its destructor from releasing that same reference.
  other.vt_ = varEmpty;
  other.u_.i = 0;
  other.p_ = std::monostate{};
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is complete before the old value is dropped. This matters when other lives inside
    // an array that this Variant owns, because Clear could free it, and it also leaves the old
    // value intact if copying throws.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this test a self-move would clear the value before reading it.
  if (this != &other) {
    Clear();
    vt_ = other.vt_;
    u_ = other.u_;
    p_ = std::move(other.p_);
    other.vt_ = varEmpty;
    other.u_.i = 0;
    other.p_ = std::monostate{};
  }
  return *this;
}

Variant::~Variant() { Clear(); }

void Variant::Clear() {
  // The tag must be checked first because u_.obj has meaning only under varSharedObject. Resetting
  // the tag afterwards makes a second Clear harmless.
  if (vt_ == varSharedObject && u_.obj) u_.obj->Release();
  vt_ = varEmpty;
  u_.i = 0;
  p_ = std::monostate{};
}

Variant Variant::Null() {
  Variant r;
  // Null is a state of its own, distinct from the Empty of a default Variant: arithmetic passes
  // Null on, while Empty counts as zero.
  r.vt_ = varNull;
  return r;
}

Variant Variant::QWord(uint64_t v) {
  Variant r;
  r.vt_ = varQWord;
  r.u_.q = v;
  return r;
}

Variant Variant::String(std::string utf8) { return FromPayload(varString, std::move(utf8)); }
Variant Variant::OleStr(std::u16string text) { return FromPayload(varOleStr, std::move(text)); }
Variant Variant::UString(std::u16string text) { return FromPayload(varUString, std::move(text)); }

Variant Variant::ByteArray(TBytes bytes, int32_t lowBound) {
  auto a = std::make_shared<TVarArray>();
  a->ElemType = varByte;
  a->LowBound = lowBound;
  a->Bytes = std::move(bytes);
  // Copies of the Variant share this one array. The pointer to const keeps one holder from
  // changing the elements under another.
  return FromPayload(varByteArray, std::shared_ptr<const TVarArray>(std::move(a)));
}

Variant Variant::VariantArray(std::vector<Variant> items, int32_t lowBound) {
  auto a = std::make_shared<TVarArray>();
  a->ElemType = varVariant;
  a->LowBound = lowBound;
  a->Items = std::move(items);
  return FromPayload(varVariantArray, std::shared_ptr<const TVarArray>(std::move(a)));
}

Variant Variant::FMTBcd(const TBcd& value) { return FromPayload(varFMTBcd, value); }
Variant Variant::SQLTimeStamp(const TSQLTimeStamp& value) { return FromPayload(varSQLTimeStamp, value); }
Variant Variant::SQLTimeStampOffset(const TSQLTimeStampOffset& value) {
  return FromPayload(varSQLTimeStampOffset, value);
}

Variant Variant::SharedObject(IRefCounted* object) {
  Variant r;
  r.vt_ = varSharedObject;
  r.u_.obj = object;
  // The Variant takes a reference of its own and leaves the caller's alone. A TInterfacedObject
  // that nobody else holds goes from 0 to 1 here and is deleted when the last Variant holding it
  // is cleared. A null object is accepted.
  if (object) object->AddRef();
  return r;
}

Variant Variant::ByRef(Variant* target) {
  Variant r;
  r.vt_ = varByRefVariant;
  // Only the address is stored, with no ownership, so the target must outlive this Variant.
  // Conversions read the target at the time of the call and see later changes to it.
  r.u_.ref = target;
  return r;
}

// ---------------------------------------------------------------------------
// Classification and payloads

bool Variant::IsIntegerType() const {
  switch (vt_) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varQWord:
      return true;
    default:
      return false;
  }
}

bool Variant::IsFloatType() const {
  // Currency counts as a float type although it is stored as a scaled integer, so callers that
  // need true binary floats exclude it explicitly. Date is not included.
  return vt_ == varSingle || vt_ == varDouble || vt_ == varCurrency;
}

const char* Variant::TypeName() const {
  switch (vt_) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "Cardinal";
    case varInt64: return "Int64";
    case varQWord: return "UInt64";
    case varString: return "String";
    case varUString: return "UnicodeString";
    case varFMTBcd: return "FMTBcdVariantType";
    case varSQLTimeStamp: return "SQLTimeStampVariantType";
    case varSQLTimeStampOffset: return "SQLTimeStampOffsetVariantType";
    case varSharedObject: return "Unknown";
    case varByRefVariant: return "Variant";
    // Array tags combine an element type with the varArray bit, so they are recognised by that bit
    // rather than by single cases.
    default: return (vt_ & varArray) ? "Array" : "Unknown";
  }
}

void Variant::CastError(const char* to) const {
  // This always throws. The readers and conversions end with it in place of a return value.
  throw EVariantTypeCastError(
      Format("Could not convert variant of type (%s) into type (%s)", {TypeName(), to}));
}

int64_t Variant::RawInt() const {
  // The stored integer comes back unconverted: a currency of 1.5 yields 15000. A QWord above
  // INT64_MAX comes back negative, so callers that care about order must test for varQWord first.
  if (IsIntegerType() || vt_ == varCurrency || vt_ == varBoolean) {
    if (vt_ == varQWord) return static_cast<int64_t>(u_.q);
    return u_.i;
  }
  CastError("Int64");
}

uint64_t Variant::RawQWord() const {
  if (vt_ != varQWord) CastError("UInt64");
  return u_.q;
}

double Variant::RawDouble() const {
  if (vt_ != varSingle && vt_ != varDouble && vt_ != varDate) CastError("Double");
  return u_.d;
}

const std::string& Variant::RawString() const {
  if (vt_ != varString) CastError("String");
  return std::get<std::string>(p_);
}

const std::u16string& Variant::RawWideString() const {
  if (vt_ != varOleStr && vt_ != varUString) CastError("OleStr");
  return std::get<std::u16string>(p_);
}

const TVarArray* Variant::Array() const {
  // Unlike the Raw readers, a wrong type gives null here instead of an exception. The returned
  // pointer does not own the array and stays valid only while some Variant holds it.
  if (!(vt_ & varArray)) return nullptr;
  return std::get<std::shared_ptr<const TVarArray>>(p_).get();
}

const TBcd& Variant::RawBcd() const {
  if (vt_ != varFMTBcd) CastError("FMTBcdVariantType");
  return std::get<TBcd>(p_);
}

const TSQLTimeStamp& Variant::RawSQLTimeStamp() const {
  if (vt_ != varSQLTimeStamp) CastError("SQLTimeStampVariantType");
  return std::get<TSQLTimeStamp>(p_);
}

const TSQLTimeStampOffset& Variant::RawSQLTimeStampOffset() const {
  if (vt_ != varSQLTimeStampOffset) CastError("SQLTimeStampOffsetVariantType");
  return std::get<TSQLTimeStampOffset>(p_);
}

IRefCounted* Variant::RawSharedObject() const {
  if (vt_ != varSharedObject) CastError("Unknown");
  return u_.obj;
}

// Null means either that this is not a reference or that the reference has no target.
Variant* Variant::RefTarget() const { return vt_ == varByRefVariant ? u_.ref : nullptr; }

// ---------------------------------------------------------------------------
// Conversions

namespace {

std::string TrimBlanks(std::string_view s) {
  // Only the space character is trimmed; tabs and line breaks stay and are left to the parser.
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return std::string(s.substr(a, b - a));
}

// Round half to even, as the floating-point unit's default mode does.
long double RoundEven(long double v) { return std::nearbyintl(v); }

}  // namespace

long double Variant::ToExtended() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return static_cast<long double>(u_.i);
    case varQWord: return static_cast<long double>(u_.q);
    // True is -1 in numeric conversions, and IntOf follows the same convention for comparison and
    // arithmetic.
    case varBoolean: return u_.i ? -1 : 0;
    case varSingle: case varDouble: case varDate: return u_.d;
    case varCurrency: return static_cast<long double>(u_.i) / 10000.0L;
    case varFMTBcd: return BcdToLongDouble(std::get<TBcd>(p_));
    case varSQLTimeStamp: return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(p_));
    // A reference without a target leaves the switch and ends in the cast error, as Null and
    // arrays do.
    case varByRefVariant: if (u_.ref) return u_.ref->ToExtended(); break;
    case varString: case varOleStr: case varUString: {
      long double v;
      if (TryTextToFloat(TrimBlanks(ToAnsiString()), v)) return v;
      break;
    }
    default: break;
  }
  CastError("Double");
}

double Variant::ToDouble() const {
  if (vt_ == varFMTBcd) return BcdToDouble(std::get<TBcd>(p_));
  if (IsStringType()) {
    // Straight to binary64: rounding through 80 bits first could round twice.
    double v;
    if (TryTextToFloat(TrimBlanks(ToAnsiString()), v)) return v;
    CastError("Double");
  }
  return static_cast<double>(ToExtended());
}

int64_t Variant::ToInt64() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return u_.i;
    case varQWord:
      // RawInt would wrap such a value to a negative number; the conversion refuses it.
      if (u_.q > static_cast<uint64_t>(INT64_MAX)) throw EVariantOverflowError("Arithmetic overflow occurred");
      return static_cast<int64_t>(u_.q);
    case varBoolean: return u_.i ? -1 : 0;
    case varString: case varOleStr: case varUString: {
      std::string s = TrimBlanks(ToAnsiString());
      int64_t v;
      // The integer parse comes first because a double holds only 53 bits: "9007199254740993"
      // would otherwise lose its last digit.
      if (TryStrToInt64(s, v)) return v;
      long double f;
      if (!TryTextToFloat(s, f)) CastError("Int64");
      // Going through a Double Variant reuses the rounding and range check of the default branch,
      // so "2.5" gives 2 and "3.5" gives 4.
      return Variant::Double(static_cast<double>(f)).ToInt64();
    }
    case varFMTBcd: {
      long double r = RoundEven(BcdToLongDouble(std::get<TBcd>(p_)));
      // The upper bound is exclusive because 2^63 itself does not fit. Writing the test as a
      // negated range also rejects NaN, for which both comparisons are false. The other range
      // checks in this unit have the same form.
      if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
        throw EVariantOverflowError("Arithmetic overflow occurred");
      return static_cast<int64_t>(r);
    }
    case varByRefVariant: if (u_.ref) return u_.ref->ToInt64(); break;
    default: {
      // Types without a numeric reading, Null among them, leave the switch here and reach the cast
      // error. Currency is first brought back to units, so 25000 becomes 2.5 and rounds to 2.
      if (!(vt_ == varSingle || vt_ == varDouble || vt_ == varDate || vt_ == varCurrency)) break;
      long double r = vt_ == varCurrency ? RoundEven(static_cast<long double>(u_.i) / 10000.0L)
                                         : RoundEven(u_.d);
      if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
        throw EVariantOverflowError("Arithmetic overflow occurred");
      return static_cast<int64_t>(r);
    }
  }
  CastError("Int64");
}

int32_t Variant::ToInt32() const {
  int64_t v;
  if (vt_ == varString || vt_ == varOleStr || vt_ == varUString) {
    std::string s = TrimBlanks(ToAnsiString());
    int32_t i;
    if (TryStrToInt(s, i)) return i;
  }
  // Text that is not a plain 32-bit integer gets a second chance here, so "2.5" still converts,
  // and a number that is too large is reported as overflow rather than as a bad type.
  v = ToInt64();
  if (v < INT32_MIN || v > INT32_MAX) throw EVariantOverflowError("Arithmetic overflow occurred");
  return static_cast<int32_t>(v);
}

uint64_t Variant::ToUInt64() const {
  switch (vt_) {
    case varQWord: return u_.q;
    case varString: case varOleStr: case varUString: {
      std::string s = TrimBlanks(ToAnsiString());
      uint64_t v;
      if (TryStrToUInt64(s, v)) return v;
      break;
    }
    case varByRefVariant: if (u_.ref) return u_.ref->ToUInt64(); break;
    default: break;
  }
  // Floating values and BCD avoid ToInt64 because results from 2^63 up to 2^64 are valid here. A
  // value of -0.5 rounds to negative zero, passes the check and gives 0.
  if (vt_ == varSingle || vt_ == varDouble || vt_ == varDate || vt_ == varFMTBcd) {
    long double r = RoundEven(ToExtended());
    if (!(r >= 0 && r < 18446744073709551616.0L)) throw EVariantOverflowError("Arithmetic overflow occurred");
    return static_cast<uint64_t>(r);
  }
  // The remaining types, including text that did not parse as unsigned, go through the signed
  // conversion, where a negative result counts as overflow.
  int64_t v = ToInt64();
  if (v < 0) throw EVariantOverflowError("Arithmetic overflow occurred");
  return static_cast<uint64_t>(v);
}

bool Variant::ToBool() const {
  switch (vt_) {
    case varEmpty: return false;
    case varBoolean: return u_.i != 0;
    case varString: case varOleStr: case varUString: {
      bool b;
      if (TryStrToBool(TrimBlanks(ToAnsiString()), b)) return b;
      break;
    }
    case varByRefVariant: if (u_.ref) return u_.ref->ToBool(); break;
    default:
      if (IsNumeric() || vt_ == varDate || vt_ == varFMTBcd) {
        if (vt_ == varQWord) return u_.q != 0;
        // The value is not rounded first, so 0.25 is true although ToInt64 would give 0.
        return ToExtended() != 0;
      }
      break;
  }
  CastError("Boolean");
}

TDateTime Variant::ToDateTime() const {
  switch (vt_) {
    case varDate: case varDouble: case varSingle: return u_.d;
    case varSQLTimeStamp: return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(p_));
    case varSQLTimeStampOffset:
      return SQLTimeStampToDateTime(std::get<TSQLTimeStampOffset>(p_));
    case varString: case varOleStr: case varUString: {
      TDateTime d;
      std::string s = TrimBlanks(ToAnsiString());
      // Date text has priority; only when that parse fails is the text read as a plain number and
      // used directly as the date value.
      if (TryStrToDateTime(s, d)) return d;
      long double f;
      if (TryTextToFloat(s, f)) return static_cast<double>(f);
      break;
    }
    case varByRefVariant: if (u_.ref) return u_.ref->ToDateTime(); break;
    default:
      if (IsNumeric() || vt_ == varEmpty || vt_ == varBoolean || vt_ == varFMTBcd)
        return ToDouble();
      break;
  }
  CastError("Date");
}

int64_t Variant::ToCurrencyScaled() const {
  if (vt_ == varCurrency) return u_.i;
  if (vt_ == varFMTBcd) {
    // Exact through the decimal digits: value x 10000 rounded half to even.
    long double r = RoundEven(BcdToLongDouble(std::get<TBcd>(p_)) * 10000.0L);
    if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
      throw EVariantOverflowError("Arithmetic overflow occurred");
    return static_cast<int64_t>(r);
  }
  // QWord is left out because its payload is in u_.q and may exceed the signed range; it takes the
  // long double path below.
  if (IsIntegerType() && vt_ != varQWord) {
    // The limits are checked before multiplying because signed overflow is undefined. The largest
    // integer accepted is 922337203685477.
    if (u_.i > INT64_MAX / 10000 || u_.i < INT64_MIN / 10000)
      throw EVariantOverflowError("Arithmetic overflow occurred");
    return u_.i * 10000;
  }
  // Halves go to the even neighbour: 0.03125 scales to 312.5 and is stored as 312, which is
  // 0.0312.
  long double r = RoundEven(ToExtended() * 10000.0L);
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
    throw EVariantOverflowError("Arithmetic overflow occurred");
  return static_cast<int64_t>(r);
}

TBcd Variant::ToBcd() const {
  switch (vt_) {
    case varFMTBcd: return std::get<TBcd>(p_);
    case varEmpty: return Int64ToBcd(0);
    case varQWord: return UInt64ToBcd(u_.q);
    case varCurrency: {
      TBcd b;
      const bool neg = u_.i < 0;
      // Decimal text carries the four places over exactly: 12345 becomes "1.2345" and then BCD.
      // The separator is fixed to a point here instead of following the format settings.
      std::string s = CurrencyToStr(u_.i, '.');
      (void)neg;
      if (TryStrToBcd(s, b)) return b;
      break;
    }
    // The payload is a double even for a Single, so the digit limit keeps the noise of the
    // widening out of the decimal result.
    case varSingle: return LongDoubleToBcd(u_.d, kSingleDigits);
    case varDouble: case varDate: return LongDoubleToBcd(u_.d, kDoubleDigits);
    case varString: case varOleStr: case varUString: {
      TBcd b;
      if (TryStrToBcd(ToAnsiString(), b)) return b;
      break;
    }
    case varByRefVariant: if (u_.ref) return u_.ref->ToBcd(); break;
    default:
      if (IsIntegerType() || vt_ == varBoolean) return Int64ToBcd(ToInt64());
      break;
  }
  CastError("FMTBcdVariantType");
}

std::string Variant::ToAnsiString() const {
  switch (vt_) {
    case varEmpty: return {};
    case varString: return std::get<std::string>(p_);
    // Wide text is encoded as UTF-8, so the result is not tied to a local code page. Text held as
    // varString is returned byte for byte.
    case varOleStr: case varUString: return Utf8Encode(std::get<std::u16string>(p_));
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return IntToStr(u_.i);
    case varQWord: return UIntToStr(u_.q);
    case varBoolean: return BoolToStr(u_.i != 0);
    case varSingle: return FloatToStrGeneral(u_.d, kSingleDigits, DefaultFormatSettings().DecimalSeparator);
    case varDouble: return FloatToStr(u_.d);
    case varCurrency: return CurrencyToStr(u_.i, DefaultFormatSettings().DecimalSeparator);
    case varDate: return DateTimeToStr(u_.d);
    case varFMTBcd: return BcdToStr(std::get<TBcd>(p_));
    case varSQLTimeStamp: return SQLTimeStampToStr("", std::get<TSQLTimeStamp>(p_));
    case varSQLTimeStampOffset:
      return SQLTimeStampToStr("", std::get<TSQLTimeStampOffset>(p_));
    case varByRefVariant: if (u_.ref) return u_.ref->ToAnsiString(); break;
    default: break;
  }
  CastError("String");
}

std::u16string Variant::ToWideString() const {
  // Wide text is returned directly, without a detour through UTF-8.
  if (vt_ == varOleStr || vt_ == varUString) return std::get<std::u16string>(p_);
  return Utf8Decode(ToAnsiString());
}

// Null becomes empty text here, whereas ToAnsiString raises a cast error for it.
std::string VarToStr(const Variant& v) { return v.IsNull() ? std::string() : v.ToAnsiString(); }
std::u16string VarToWideStr(const Variant& v) {
  return v.IsNull() ? std::u16string() : v.ToWideString();
}

// ---------------------------------------------------------------------------
// Comparison and arithmetic

namespace {

const Variant& Deref(const Variant& v) {
  // Follows chains of references and returns the final Variant itself, not a copy, so the result
  // lives only as long as that target. A reference without a target is returned as it is. A chain
  // must not lead back to itself, or the loop would not end.
  const Variant* p = &v;
  while (p->VType() == varByRefVariant && p->RefTarget()) p = p->RefTarget();
  return *p;
}

bool IsIntLike(const Variant& v) { return v.IsIntegerType() || v.VType() == varBoolean; }

// Integer value of an integer-like Variant (Boolean as -1/0).
int64_t IntOf(const Variant& v) { return v.VType() == varBoolean ? (v.RawInt() ? -1 : 0) : v.RawInt(); }

TVarCompareResult FromSign(int c) {
  return c < 0 ? TVarCompareResult::LessThan
               : (c > 0 ? TVarCompareResult::GreaterThan : TVarCompareResult::Equal);
}

TVarCompareResult CompareFloats(long double x, long double y) {
  // NaN has no order, so the answer is NotEqual; FromSign alone would have reported Equal, as
  // neither comparison holds.
  if (std::isnan(x) || std::isnan(y)) return TVarCompareResult::NotEqual;
  return FromSign(x < y ? -1 : (x > y ? 1 : 0));
}

bool IsTimeStamp(const Variant& v) {
  return v.VType() == varSQLTimeStamp || v.VType() == varSQLTimeStampOffset;
}

[[noreturn]] void InvalidOp() { throw EVariantError("Invalid variant operation"); }

}  // namespace

TVarCompareResult VarCompareValue(const Variant& av, const Variant& bv) {
  // The order of the tests below decides the meaning of mixed pairs. Two strings compare as text,
  // so "10" is less than "9", but the string "10" against the integer 9 reaches the numeric end
  // and is greater.
  const Variant& a = Deref(av);
  const Variant& b = Deref(bv);
  const bool an = a.IsEmptyOrNull(), bn = b.IsEmptyOrNull();
  if (a.IsNull() || b.IsNull()) {
    // Empty counts as equal to Null here, while VarSameValue keeps the two apart.
    if (an && bn) return TVarCompareResult::Equal;
    return a.IsNull() ? TVarCompareResult::LessThan : TVarCompareResult::GreaterThan;
  }
  if (a.IsArray() || b.IsArray() || a.VType() == varSharedObject || b.VType() == varSharedObject)
    InvalidOp();
  if (a.IsEmpty() && b.IsEmpty()) return TVarCompareResult::Equal;
  // This compares UTF-8 bytes, so it is case-sensitive and independent of locale.
  if (a.IsStringType() && b.IsStringType())
    return FromSign(a.ToAnsiString().compare(b.ToAnsiString()));
  // Empty stands for the empty string against text, and for zero against numbers further down.
  if (a.IsEmpty() && b.IsStringType()) return FromSign(std::string().compare(b.ToAnsiString()));
  if (b.IsEmpty() && a.IsStringType()) return FromSign(a.ToAnsiString().compare(std::string()));
  if (a.VType() == varSQLTimeStamp && b.VType() == varSQLTimeStamp)
    return FromSign(CompareSQLTimeStamps(a.RawSQLTimeStamp(), b.RawSQLTimeStamp()));
  if (a.VType() == varSQLTimeStampOffset && b.VType() == varSQLTimeStampOffset)
    return FromSign(CompareSQLTimeStampOffsets(a.RawSQLTimeStampOffset(), b.RawSQLTimeStampOffset()));
  // Mixed date and timestamp types, or a date against a number or text, are brought to the common
  // date value. Two timestamps of the same type were already handled above by their own
  // comparison.
  if (IsTimeStamp(a) || IsTimeStamp(b) || a.VType() == varDate || b.VType() == varDate)
    return CompareFloats(a.ToDateTime(), b.ToDateTime());
  if (a.VType() == varFMTBcd || b.VType() == varFMTBcd) {
    // NaN must be settled before the conversion to decimal. Currency is excluded from the test
    // because a scaled integer cannot be NaN.
    if ((a.IsFloatType() && a.VType() != varCurrency) || (b.IsFloatType() && b.VType() != varCurrency)) {
      long double x = a.ToExtended(), y = b.ToExtended();
      if (std::isnan(x) || std::isnan(y)) return TVarCompareResult::NotEqual;
    }
    return FromSign(BcdCompare(a.ToBcd(), b.ToBcd()));
  }
  const bool ai = IsIntLike(a) || a.IsEmpty(), bi = IsIntLike(b) || b.IsEmpty();
  if (ai && bi) {
    if (a.VType() == varQWord || b.VType() == varQWord) {
      // Mixed signed/unsigned: a negative side is always smaller.
      auto key = [](const Variant& v, bool& neg) -> uint64_t {
        if (v.VType() == varQWord) return neg = false, v.RawQWord();
        int64_t i = v.IsEmpty() ? 0 : IntOf(v);
        neg = i < 0;
        return static_cast<uint64_t>(i);
      };
      bool na, nb;
      uint64_t x = key(a, na), y = key(b, nb);
      // Different flags decide the order at once: -1 against a QWord of 5 is LessThan, although
      // the cast alone would turn -1 into 18446744073709551615. With equal flags both keys are
      // non-negative and compare directly.
      if (na != nb) return na ? TVarCompareResult::LessThan : TVarCompareResult::GreaterThan;
      return FromSign(x < y ? -1 : (x > y ? 1 : 0));
    }
    int64_t x = a.IsEmpty() ? 0 : IntOf(a), y = b.IsEmpty() ? 0 : IntOf(b);
    return FromSign(x < y ? -1 : (x > y ? 1 : 0));
  }
  // Two currencies share the same scale, so comparing the stored integers is exact and needs no
  // division.
  if (a.VType() == varCurrency && b.VType() == varCurrency)
    return FromSign(a.RawInt() < b.RawInt() ? -1 : (a.RawInt() > b.RawInt() ? 1 : 0));
  return CompareFloats(a.ToExtended(), b.ToExtended());
}

bool VarSameValue(const Variant& a, const Variant& b) {
  const Variant& x = Deref(a);
  const Variant& y = Deref(b);
  // Null is the same only as Null; this must come before VarCompareValue, which would also accept
  // Empty.
  if (x.IsNull() || y.IsNull()) return x.IsNull() && y.IsNull();
  return VarCompareValue(x, y) == TVarCompareResult::Equal;
}

namespace {

enum class Op { Add, Sub, Mul, Div };

long double ApplyFloat(Op op, long double x, long double y) {
  switch (op) {
    case Op::Add: return x + y;
    case Op::Sub: return x - y;
    case Op::Mul: return x * y;
    case Op::Div: return x / y;
  }
  return 0;
}

Variant IntResult(int64_t v) {
  // The width follows the value, not the operand types: two Int64 operands with a small sum give
  // an Integer.
  if (v >= INT32_MIN && v <= INT32_MAX) return Variant::Integer(static_cast<int32_t>(v));
  return Variant::Int64(v);
}

// A string operand in arithmetic is read as an integer when it is one,
// otherwise as a float.
Variant NumberOfString(const Variant& v) {
  std::string s = TrimBlanks(v.ToAnsiString());
  int64_t i;
  // Keeping whole numbers as Int64 lets "5" + 1 take the exact integer path and give 6 rather than
  // a Double.
  if (TryStrToInt64(s, i)) return Variant::Int64(i);
  return Variant::Double(v.ToDouble());
}

Variant Arith(Op op, const Variant& av, const Variant& bv) {
  const Variant& a0 = Deref(av);
  const Variant& b0 = Deref(bv);
  // Null wins over the type check that follows, so Null combined with an array gives Null instead
  // of an exception.
  if (a0.IsNull() || b0.IsNull()) return Variant::Null();
  if (a0.IsArray() || b0.IsArray() || a0.VType() == varSharedObject || b0.VType() == varSharedObject)
    InvalidOp();
  // Only addition of two strings joins them: "1" + "2" is "12", but "1" + 2 is 3. This has to run
  // before strings are turned into numbers below. The result stays varString only if both sides
  // are; otherwise it is wide.
  if (op == Op::Add && a0.IsStringType() && b0.IsStringType()) {
    if (a0.VType() == varString && b0.VType() == varString)
      return Variant::String(a0.RawString() + b0.RawString());
    return Variant::OleStr(a0.ToWideString() + b0.ToWideString());
  }
  const Variant a = a0.IsStringType() ? NumberOfString(a0) : (a0.IsEmpty() ? Variant::Integer(0) : a0);
  const Variant b = b0.IsStringType() ? NumberOfString(b0) : (b0.IsEmpty() ? Variant::Integer(0) : b0);

  // Division gives a Double even for 6 / 3, and a zero divisor follows floating-point rules,
  // giving infinity or NaN rather than an exception.
  if (op == Op::Div) return Variant::Double(static_cast<double>(ApplyFloat(op, a.ToExtended(), b.ToExtended())));

  const bool aDate = a.VType() == varDate || IsTimeStamp(a), bDate = b.VType() == varDate || IsTimeStamp(b);
  if ((aDate || bDate) && op != Op::Mul) {
    double r = static_cast<double>(ApplyFloat(op, a.ToDateTime(), b.ToDateTime()));
    // With dates on both sides the result is a plain number, such as the days between them; with
    // one date it stays a Date. Timestamps also come out as a Date.
    if (aDate && bDate) return Variant::Double(r);
    return Variant::Date(r);
  }
  // Decimal arithmetic is used only when the other side is also BCD or integer-like.
  // Multiplication, and BCD mixed with a float or currency, ends in the Double result at the
  // bottom.
  if ((a.VType() == varFMTBcd || b.VType() == varFMTBcd) && op != Op::Mul &&
      (a.VType() == varFMTBcd || IsIntLike(a)) && (b.VType() == varFMTBcd || IsIntLike(b))) {
    return Variant::FMTBcd(op == Op::Add ? BcdAdd(a.ToBcd(), b.ToBcd()) : BcdSubtract(a.ToBcd(), b.ToBcd()));
  }
  if (a.VType() == varCurrency || b.VType() == varCurrency) {
    if ((a.VType() == varCurrency || IsIntLike(a)) && (b.VType() == varCurrency || IsIntLike(b))) {
      int64_t x = a.ToCurrencyScaled(), y = b.ToCurrencyScaled(), r;
      bool overflow;
      if (op == Op::Add) overflow = __builtin_add_overflow(x, y, &r);
      else if (op == Op::Sub) overflow = __builtin_sub_overflow(x, y, &r);
      else {
        // Both factors carry the scale of 10000, so one of them is divided out again: 1.5 x 2 is
        // 15000 x 20000 / 10000 = 30000, which means 3. Addition and subtraction need no such
        // correction.
        long double p = RoundEven(static_cast<long double>(x) * static_cast<long double>(y) / 10000.0L);
        overflow = !(p >= -9223372036854775808.0L && p < 9223372036854775808.0L);
        r = overflow ? 0 : static_cast<int64_t>(p);
      }
      if (overflow) throw EVariantOverflowError("Arithmetic overflow occurred");
      return Variant::CurrencyScaled(r);
    }
  }
  // QWord is kept out because IntOf would read large values as negative; such pairs are computed
  // as Double.
  if (IsIntLike(a) && IsIntLike(b) && a.VType() != varQWord && b.VType() != varQWord) {
    int64_t x = IntOf(a), y = IntOf(b), r;
    bool overflow = op == Op::Add ? __builtin_add_overflow(x, y, &r)
                    : op == Op::Sub ? __builtin_sub_overflow(x, y, &r)
                                    : __builtin_mul_overflow(x, y, &r);
    // Integer overflow is not an error, unlike currency overflow: INT64_MAX + 1 falls through and
    // is computed again as a Double, with only the precision a double has.
    if (!overflow) return IntResult(r);
  }
  return Variant::Double(static_cast<double>(ApplyFloat(op, a.ToExtended(), b.ToExtended())));
}

}  // namespace

Variant VarAdd(const Variant& a, const Variant& b) { return Arith(Op::Add, a, b); }
Variant VarSub(const Variant& a, const Variant& b) { return Arith(Op::Sub, a, b); }
Variant VarMul(const Variant& a, const Variant& b) { return Arith(Op::Mul, a, b); }
Variant VarDiv(const Variant& a, const Variant& b) { return Arith(Op::Div, a, b); }

}  // namespace zq
