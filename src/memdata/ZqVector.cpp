// Vector values; see ZqVector.h.
#include "memdata/ZqVector.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "memdata/MemData.h"
#include "support/NumText.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Keeps vectors of numbers as packed bytes and converts their elements to and from text and
// Variants. A TZqVector asks its class object for a factory, creates the matching element store
// and sizes it; the store later asks its owner for precision and format settings. Text input is
// split by the vector and parsed piece by piece by the store. In a sparse vector, slot i of the
// positions belongs to slot i of the values, so both must be appended and sorted together. Element
// access through GetElementPtr can grow the store, even on a read.
[[noreturn]] void VectorError(const char* message) { throw Exception(message); }

float BitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Strips spaces and control characters at both ends. The unsigned cast keeps bytes of 128 and
// above from counting as negative and being stripped.
std::string_view Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Fixed-point text with `digits` fraction digits, halves rounded away from
// zero on the exact binary value; a value that rounds to zero has no sign.
std::string FormatFixed(double v, int digits, char decimalSeparator) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // glibc prints the exact decimal expansion of a double; 1100 fraction
  // digits cover every subnormal.
  static thread_local std::vector<char> buf(1500);
  // The largest double has 309 integer digits, so with the point and 1100 fraction digits the text
  // needs 1410 characters and fits the buffer. That makes n the true length. The buffer is per
  // thread, so concurrent calls do not share it.
  int n = std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(v));
  std::string exact(buf.data(), static_cast<size_t>(n));
  size_t dot = exact.find('.');
  std::string intPart = exact.substr(0, dot);
  std::string frac = exact.substr(dot + 1);
  std::string kept = intPart + frac.substr(0, static_cast<size_t>(digits));
  // Because the expansion is exact, the first dropped digit alone decides the rounding: 0.125 at
  // two digits keeps "012", sees 5 and becomes 0.13. digits must stay below 1100 for this index to
  // exist.
  if (frac[static_cast<size_t>(digits)] >= '5') {
    // Carries through trailing nines. 9.996 at two digits keeps "999", which turns to "000" and
    // gains a leading 1, giving 10.00.
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<size_t>(i)] == '9') kept[static_cast<size_t>(i--)] = '0';
    if (i >= 0)
      ++kept[static_cast<size_t>(i)];
    else
      kept.insert(kept.begin(), '1');
  }
  // Taken after the carry, since kept may have grown by one digit.
  size_t intLen = kept.size() - static_cast<size_t>(digits);
  std::string out;
  // Tested on the rounded digits, so -0.001 at two digits prints as 0.00.
  bool nonZero = kept.find_first_not_of('0') != std::string::npos;
  if (std::signbit(v) && nonZero) out += '-';
  out.append(kept, 0, intLen);
  if (digits > 0) {
    out += decimalSeparator;
    out.append(kept, intLen, std::string::npos);
  }
  return out;
}

// Fixed-size elements of type T.
template <typename T>
class TFixedVectorValue : public TZqVectorValue {
 public:
  explicit TFixedVectorValue(TZqVector* owner) : TZqVectorValue(owner, sizeof(T)) {}

  void Swap(int32_t i, int32_t j) override {
    // Both values are copied out before either is written, and no element pointer is held across a
    // call that might grow the store.
    T a = Get(i), b = Get(j);
    Put(i, b);
    Put(j, a);
  }

 protected:
  // Reading past the end grows the store and yields the zero it was filled with. memcpy is used
  // because the elements live in a plain byte array.
  T Get(int32_t i) {
    T v;
    std::memcpy(&v, GetElementPtr(i), sizeof v);
    return v;
  }
  // The const read used by comparisons. It neither grows nor checks, so i must be below the count;
  // Compare ensures this by requiring equal counts first.
  T At(int32_t i) const {
    T v;
    std::memcpy(&v, data_.data() + static_cast<size_t>(i) * sizeof(T), sizeof v);
    return v;
  }
  void Put(int32_t i, T v) { std::memcpy(GetElementPtr(i), &v, sizeof v); }
  std::string FloatText(double v) const {
    return FormatFixed(v, owner_->Precision(), owner_->FormatSettings().DecimalSeparator);
  }
  // The setters call this before Put, so a text that does not parse throws before the store is
  // grown or changed.
  double ReadFloat(std::string_view text) const {
    return static_cast<double>(StrToFloat(Trimmed(text), owner_->FormatSettings()));
  }
};

class TZqHalfVectorValue final : public TFixedVectorValue<uint16_t> {
 public:
  using TFixedVectorValue::TFixedVectorValue;
  std::string GetAsString(int32_t i) override { return FloatText(HalfToFloat(Get(i))); }
  void SetAsString(int32_t i, std::string_view text) override {
    Put(i, FloatToHalf(static_cast<float>(ReadFloat(text))));
  }
  // The Variant carries the raw 16-bit pattern, not the number: 1.0 travels as 0x3C00, that is
  // 15360. SetAsVariant takes the same pattern back.
  Variant GetAsVariant(int32_t i) override { return Variant::Word(Get(i)); }
  void SetAsVariant(int32_t i, const Variant& v) override { Put(i, static_cast<uint16_t>(v.ToInt32())); }
  // A NaN is never greater on either side, so it compares as equal to anything. The cast is
  // unchecked: other must hold half floats too.
  int CompareElement(const TZqVectorValue& other, int32_t i) const override {
    uint16_t a = At(i), b = static_cast<const TZqHalfVectorValue&>(other).At(i);
    if (HalfGreater(a, b)) return 1;
    if (HalfGreater(b, a)) return -1;
    return 0;
  }
};

template <typename T>
int CompareFloatElements(T a, T b, T tolerance) {
  // The tolerance is absolute, not scaled to the operands. A NaN fails this test and then gives 1,
  // whichever side it is on.
  if (std::fabs(a - b) <= tolerance) return 0;
  return (a >= b || std::isnan(a) || std::isnan(b)) ? 1 : -1;
}

class TZqSingleVectorValue final : public TFixedVectorValue<float> {
 public:
  using TFixedVectorValue::TFixedVectorValue;
  std::string GetAsString(int32_t i) override { return FloatText(Get(i)); }
  void SetAsString(int32_t i, std::string_view text) override { Put(i, static_cast<float>(ReadFloat(text))); }
  Variant GetAsVariant(int32_t i) override { return Variant::Single(Get(i)); }
  void SetAsVariant(int32_t i, const Variant& v) override { Put(i, static_cast<float>(v.ToDouble())); }
  int CompareElement(const TZqVectorValue& other, int32_t i) const override {
    return CompareFloatElements<float>(At(i), static_cast<const TZqSingleVectorValue&>(other).At(i), 1.19E-7f);
  }
};

class TZqDoubleVectorValue final : public TFixedVectorValue<double> {
 public:
  using TFixedVectorValue::TFixedVectorValue;
  std::string GetAsString(int32_t i) override { return FloatText(Get(i)); }
  void SetAsString(int32_t i, std::string_view text) override { Put(i, ReadFloat(text)); }
  Variant GetAsVariant(int32_t i) override { return Variant::Double(Get(i)); }
  void SetAsVariant(int32_t i, const Variant& v) override { Put(i, v.ToDouble()); }
  int CompareElement(const TZqVectorValue& other, int32_t i) const override {
    return CompareFloatElements<double>(At(i), static_cast<const TZqDoubleVectorValue&>(other).At(i), 2.22E-16);
  }
};

// Signed or unsigned bytes; texts are 32-bit integers of which the low eight
// bits are kept.
template <typename T>
class TIntByteVectorValue final : public TFixedVectorValue<T> {
 public:
  using TFixedVectorValue<T>::TFixedVectorValue;
  std::string GetAsString(int32_t i) override { return IntToStr(this->Get(i)); }
  void SetAsString(int32_t i, std::string_view text) override {
    // "300" is stored as 44. In the signed store "200" becomes -56, and "-1" survives the mask as
    // -1.
    this->Put(i, static_cast<T>(StrToInt(Trimmed(text)) & 0xFF));
  }
  Variant GetAsVariant(int32_t i) override {
    return std::is_signed_v<T> ? Variant::ShortInt(static_cast<int8_t>(this->Get(i)))
                               : Variant::Byte(static_cast<uint8_t>(this->Get(i)));
  }
  void SetAsVariant(int32_t i, const Variant& v) override { this->Put(i, static_cast<T>(v.ToInt64() & 0xFF)); }
  int CompareElement(const TZqVectorValue& other, int32_t i) const override {
    T a = this->At(i), b = static_cast<const TIntByteVectorValue&>(other).At(i);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
};
using TZqShortIntVectorValue = TIntByteVectorValue<int8_t>;
using TZqByteVectorValue = TIntByteVectorValue<uint8_t>;

// Bits packed eight to a byte, least significant first; Count counts bits.
class TZqBitVectorValue final : public TZqVectorValue {
 public:
  explicit TZqBitVectorValue(TZqVector* owner) : TZqVectorValue(owner, 1) {}

  // Sizes must fill whole bytes, so 12 is refused and 16 takes two bytes. New bits are zero.
  void SetCount(int32_t n) override {
    if (n % 8 != 0) VectorError("Dimension mismatch. The value must be a multiple of 8.");
    if (n == count_) return;
    if (n < 0) VectorError("Invalid bytes number");
    count_ = n;
    data_.resize(static_cast<size_t>(n / 8), 0);
  }
  // Count is in bits here, so the base formula would be eight times too large.
  size_t DataSize() const override { return data_.size(); }
  void SetData(const void* data, size_t size) override {
    if (!data) size = 0;
    // Keeps size * 8 within int32_t.
    if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 8)) VectorError("Invalid bytes number");
    data_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    count_ = static_cast<int32_t>(size * 8);
  }
  std::string GetAsString(int32_t i) override { return GetBit(i) ? "1" : "0"; }
  // Only the integer 1 sets the bit; other numbers, such as 2, clear it.
  void SetAsString(int32_t i, std::string_view text) override { PutBit(i, StrToInt(Trimmed(text)) == 1); }
  Variant GetAsVariant(int32_t i) override { return Variant::Byte(GetBit(i) ? 1 : 0); }
  void SetAsVariant(int32_t i, const Variant& v) override { PutBit(i, v.ToInt64() == 1); }
  void Swap(int32_t i, int32_t j) override {
    bool a = GetBit(i), b = GetBit(j);
    PutBit(i, b);
    PutBit(j, a);
  }
  // The index is ignored because one call compares the whole store. In the first byte that
  // differs, the highest differing bit decides, since bits are packed from the low end: 0x01 sorts
  // before 0x80.
  int CompareElement(const TZqVectorValue& other, int32_t /*index*/) const override {
    const TBytes& o = static_cast<const TZqBitVectorValue&>(other).data_;
    for (size_t k = 0; k < data_.size() && k < o.size(); ++k)
      if (data_[k] != o[k]) return data_[k] < o[k] ? -1 : 1;
    return 0;
  }

 protected:
  // Bits grow a byte at a time.
  void GrowFor(int32_t index) override { SetCount((index / 8 + 1) * 8); }

 private:
  bool GetBit(int32_t i) {
    // Called only for its range check and growth. The returned address is ignored because it
    // counts bytes: bit 9 lies in byte 1 at bit 1, not in byte 9.
    GetElementPtr(i);
    return (data_[static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
  }
  void PutBit(int32_t i, bool on) {
    // Must come before the reference below is taken, since growing may move the bytes.
    GetElementPtr(i);
    uint8_t& b = data_[static_cast<size_t>(i / 8)];
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    b = on ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
  }
};

// Gives each store class a plain function that fits TZqVectorValueFactory.
template <typename V>
std::unique_ptr<TZqVectorValue> MakeValue(TZqVector* owner) {
  return std::make_unique<V>(owner);
}

}  // namespace

// ---- half floats ----

uint16_t FloatToHalf(uint32_t f) {
  uint32_t s = (f >> 16) & 0x8000u;
  // Moves the exponent from bias 127 to bias 15. For 1.0 the field 127 becomes 15, and the result
  // is 0x3C00.
  int32_t e = static_cast<int32_t>((f >> 23) & 0xFF) - 127 + 15;
  uint32_t m = f & 0x7FFFFFu;
  if (e >= 1 && e <= 29) {
    // Thirteen mantissa bits are dropped, so this adds half of the last kept place. A carry into
    // bit 23 means the mantissa rolled over to the next power of two. With e at most 29 the result
    // is still finite.
    m += 0x1000;
    if (m & 0x800000u) {
      m = 0;
      ++e;
    }
    return static_cast<uint16_t>(s | (static_cast<uint32_t>(e) << 10) | (m >> 13));
  }
  // Zeros and values below half the smallest subnormal keep their sign.
  if ((f & 0x7FFFFFFFu) == 0) return static_cast<uint16_t>(s);
  if (e <= 0) {
    if (e < -10) return static_cast<uint16_t>(s);
    // A subnormal result: the implicit leading one is made explicit and shifted into place. At e =
    // -10, exactly 2^-25 leaves 0x1000, which rounds up to pattern 1, or 2^-24. Rounding can also
    // carry into bit 10, which correctly yields the smallest normal half.
    m = (m | 0x800000u) >> (1 - e);
    if (m & 0x1000u) m += 0x2000;
    return static_cast<uint16_t>(s | (m >> 13));
  }
  // 143 is the rebiased field 255, which marks infinities and NaNs.
  if (e == 143) {
    if (m == 0) return static_cast<uint16_t>(s | 0x7C00);
    // A NaN keeps the top ten bits of its payload; one whose top bits are
    // all zero becomes the quiet NaN rather than an infinity.
    uint32_t payload = m >> 13;
    if (payload == 0) payload = 0x200;
    return static_cast<uint16_t>(s | 0x7C00 | payload);
  }
  // Exponents from 30 up reach this point, where rounding can overflow. 65519 rounds down to
  // 65504, the largest half, while 65520 carries to e = 31 and becomes infinity.
  if (m & 0x1000u) {
    m += 0x2000;
    if (m & 0x800000u) {
      m = 0;
      ++e;
    }
  }
  if (e > 30) return static_cast<uint16_t>(s | 0x7C00);
  return static_cast<uint16_t>(s | (static_cast<uint32_t>(e) << 10) | (m >> 13));
}

float HalfToFloat(uint16_t h) {
  uint32_t s = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1F;
  uint32_t m = h & 0x3FFu;
  // 112 is the difference of the two biases, 127 - 15.
  if (e >= 1 && e <= 30) return BitsToFloat(s | ((e + 112) << 23) | (m << 13));
  if (e == 0) {
    if (m == 0) return BitsToFloat(s);
    int32_t exp = 113;  // 2^-14 as a binary32 exponent field
    // Shifts until the leading one reaches the implicit position; m is nonzero here, so the loop
    // ends. Pattern 1 takes ten shifts, giving exponent field 103, which is 2^-24.
    while (!(m & 0x400u)) {
      m <<= 1;
      --exp;
    }
    return BitsToFloat(s | (static_cast<uint32_t>(exp) << 23) | ((m & 0x3FFu) << 13));
  }
  // Exponent 31: a zero mantissa gives infinity, otherwise the NaN keeps its payload.
  return BitsToFloat(s | 0x7F800000u | (m << 13));
}

bool HalfGreater(uint16_t a, uint16_t b) {
  if ((a & 0x7FFFu) > 0x7C00u || (b & 0x7FFFu) > 0x7C00u) return false;
  if ((a & 0x7FFFu) == 0 && (b & 0x7FFFu) == 0) return false;
  // The exponent sits above the mantissa, so for two positive values integer order is numeric
  // order.
  if (!(a & 0x8000u)) return (b & 0x8000u) ? true : b < a;
  if (!(b & 0x8000u)) return false;
  // Both are negative, so the smaller magnitude is greater: -1 (0xBC00) beats -2 (0xC000).
  return (a & 0x7FFFu) < (b & 0x7FFFu);
}

// ---- element store ----

void TZqVectorValue::SetCount(int32_t n) {
  if (n < 0) VectorError("Invalid bytes number");
  if (n == count_) return;
  count_ = n;
  // Elements added at the end are zero; shrinking drops those at the end.
  data_.resize(static_cast<size_t>(n) * static_cast<size_t>(elementSize_), 0);
}

void TZqVectorValue::SetData(const void* data, size_t size) {
  // Checked before the null test, so a size that is not a whole number of elements fails even
  // without data.
  if (size % static_cast<size_t>(elementSize_) != 0) VectorError("Invalid bytes number");
  if (!data) size = 0;
  if (size / static_cast<size_t>(elementSize_) > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    VectorError("Invalid bytes number");
  data_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  count_ = static_cast<int32_t>(size / static_cast<size_t>(elementSize_));
}

// The address holds only until the store next changes size, because growing may move the data.
uint8_t* TZqVectorValue::GetElementPtr(int32_t index) {
  if (index < 0) VectorError("Vector index out of range");
  if (index >= count_) GrowFor(index);
  return data_.data() + static_cast<size_t>(index) * static_cast<size_t>(elementSize_);
}

int TZqVectorValue::Compare(const TZqVectorValue& other) const {
  // Length decides before content: [1,1,1] is greater than [9,9].
  if (count_ != other.count_) return count_ > other.count_ ? 1 : -1;
  if (DataSize() != other.DataSize()) return DataSize() > other.DataSize() ? 1 : -1;
  for (int32_t i = 0; i < count_; ++i)
    if (int r = CompareElement(other, i)) return r;
  return 0;
}

// ---- vector classes ----

bool TZqVectorClass::InheritsFrom(const TZqVectorClass& other) const {
  // Classes are told apart by the address of their class object, so each must exist exactly once
  // and be named by Parent().
  for (const TZqVectorClass* c = this; c; c = c->Parent())
    if (c == &other) return true;
  return false;
}

// Relies on the sparse type codes being contiguous, from dtSparseVector to dtSparseUInt8Vector.
bool TZqVectorClass::IsSparseType(uint16_t t) const { return t >= dtSparseVector && t <= dtSparseUInt8Vector; }

std::string TZqVectorClass::GetElementTypeName(uint16_t t) const {
  switch (t) {
    case dtVector:
    case dtSparseVector:
      return "Variant";
    case dtFloat16Vector:
    case dtSparseFloat16Vector:
      return "Float16";
    case dtFloat32Vector:
    case dtSparseFloat32Vector:
      return "Float32";
    case dtFloat64Vector:
    case dtSparseFloat64Vector:
      return "Float64";
    case dtInt8Vector:
    case dtSparseInt8Vector:
      return "Int8";
    case dtUInt8Vector:
    case dtSparseUInt8Vector:
      return "UInt8";
    case dtBitVector:
      return "Bit";
    default:
      return std::string();
  }
}

TZqVectorValueFactory TZqVectorClass::GetValueClass(uint16_t t) const {
  switch (t) {
    case dtFloat16Vector:
    case dtSparseFloat16Vector:
      return &MakeValue<TZqHalfVectorValue>;
    case dtFloat32Vector:
    case dtSparseFloat32Vector:
      return &MakeValue<TZqSingleVectorValue>;
    case dtFloat64Vector:
    case dtSparseFloat64Vector:
      return &MakeValue<TZqDoubleVectorValue>;
    case dtInt8Vector:
    case dtSparseInt8Vector:
      return &MakeValue<TZqShortIntVectorValue>;
    case dtUInt8Vector:
    case dtSparseUInt8Vector:
      return &MakeValue<TZqByteVectorValue>;
    case dtBitVector:
      return &MakeValue<TZqBitVectorValue>;
    // dtVector and dtSparseVector end up here too: they have an element type name but no store.
    default:
      VectorError("Unsupported vector type");
  }
}

const TZqVectorClass& TZqVectorClass::Base() {
  static const TZqVectorClass base;
  return base;
}
ZQ_MAKE_AT_LOAD(kVectorClassMade, TZqVectorClass::Base());

// ---- TZqVector ----

TZqVector::TZqVector(const TZqVectorClass& cls, uint16_t vectorType, int32_t dimensions)
    : cls_(&cls),
      vectorType_(vectorType),
      sparse_(cls.IsSparseType(vectorType)),
      precision_(cls.GetPrecision(vectorType)),
      classTag_(cls.GetClassTag(vectorType)),
      openBracket_(cls.GetOpenBracket()),
      closeBracket_(cls.GetCloseBracket()),
      separator_(cls.GetSeparator()),
      formatSettings_(DefaultFormatSettings()) {
  (void)classTag_;
  // Element texts follow the class's decimal separator, whatever the default settings say, so it
  // stays distinct from the list separator.
  formatSettings_.DecimalSeparator = cls.GetDecimalSeparator();
  // The store must exist before SetDimensions sizes it. It keeps this pointer for later calls, and
  // a type without a store throws here.
  values_ = cls.GetValueClass(vectorType)(this);
  SetDimensions(dimensions);
}

TZqVector::~TZqVector() = default;

void TZqVector::SetDimensions(int32_t n) {
  int32_t max = cls_->GetMaxDimensions(vectorType_);
  if (n < 0 || n > max)
    throw Exception(Format("Invalid vector dimensions. The value must be in range 0 - %d.", {max}));
  dimensions_ = n;
  // A dense store gets all its elements at once; a sparse one starts empty and gains a value for
  // each position written.
  values_->SetCount(sparse_ ? 0 : n);
  indexes_.clear();
}

void TZqVector::ClearValues() {
  values_->SetCount(0);
  indexes_.clear();
}

void TZqVector::SetIsNull(bool /*value*/) { ClearValues(); }

// Writes the stored values in slot order. The text of a sparse vector therefore shows no
// positions.
std::string TZqVector::GetAsString() const {
  std::string out(1, openBracket_);
  for (int32_t i = 0, n = values_->Count(); i < n; ++i) {
    if (i) out += separator_;
    out += values_->GetAsString(i);
  }
  out += closeBracket_;
  return out;
}

void TZqVector::SetAsString(std::string_view text) {
  // Text before the opening bracket and after the first closing one is ignored.
  size_t open = text.find(openBracket_);
  if (open == std::string_view::npos) VectorError("Invalid vector string");
  size_t first = open + 1;
  size_t close = text.find(closeBracket_, first);
  if (close == std::string_view::npos) VectorError("Invalid vector string");
  std::string_view body = text.substr(first, close - first);
  // Counts separators, plus one when there is visible content: "[1,2,3]" gives 2 + 1, while "[]"
  // and "[ ]" give 0.
  int32_t count = 0;
  bool content = false;
  for (char c : body) {
    if (c == separator_)
      ++count;
    else if (static_cast<unsigned char>(c) > ' ')
      content = true;
  }
  if (content) ++count;
  // The count is checked against the limit before an element is parsed.
  SetDimensions(count);
  if (count == 0) return;
  // Turns off sorting after each added position. Positions arrive in ascending order here, so
  // FindIndex still works and one sort at the end is enough.
  parsing_ = true;
  try {
    int32_t position = 0;
    size_t start = 0;
    while (true) {
      size_t sep = body.find(separator_, start);
      std::string_view piece = body.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      SetElementAsString(position++, Trimmed(piece));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
  } catch (...) {
    // The flag must be reset on failure too, or later single writes would leave the positions
    // unsorted. Elements parsed before the failure stay.
    parsing_ = false;
    if (sparse_) SortIndexes();
    throw;
  }
  parsing_ = false;
  if (sparse_) SortIndexes();
}

void TZqVector::SetElementAsString(int32_t position, std::string_view text) {
  if (!sparse_) {
    values_->SetAsString(position, text);
    return;
  }
  if (position < 0) VectorError("Vector index out of range");
  // Writing to a position already stored replaces its value, so no position occurs twice.
  int32_t slot = FindIndex(static_cast<uint32_t>(position));
  if (slot >= 0) {
    values_->SetAsString(slot, text);
    return;
  }
  int32_t n = values_->Count();
  try {
    // The value is appended first and its position only after it parsed, which keeps both lists
    // the same length. Writing position 7 to {2, 9} fills slot 2, and the sort then gives {2, 7,
    // 9}.
    values_->SetAsString(n, text);
  } catch (...) {
    values_->SetCount(n);  // a text that does not parse adds no value
    throw;
  }
  AddIndex(static_cast<uint32_t>(position));
}

// Binary search, so the positions must be ascending. The miss result is below zero even for
// insertion at 0, which gives -1 and cannot be mistaken for slot 0. In {2, 9}, position 7 gives
// -2.
int32_t TZqVector::FindIndex(uint32_t position) const {
  int32_t lo = 0, hi = static_cast<int32_t>(indexes_.size()) - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    uint32_t v = indexes_[static_cast<size_t>(mid)];
    if (v == position) return mid;
    if (v < position)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -(lo + 1);
}

// Call only after the value is in the store, because sorting swaps values by the same slot
// numbers.
void TZqVector::AddIndex(uint32_t position) {
  indexes_.push_back(position);
  if (!parsing_) SortIndexes();
}

void TZqVector::SortIndexes() {
  // Quicksort of the positions that moves the stored values along.
  struct Sorter {
    std::vector<uint32_t>& idx;
    TZqVectorValue& values;
    void Sort(int32_t l, int32_t r) {
      while (l < r) {
        int32_t i = l, j = r;
        // Copied by value, since the swaps below may move the pivot's slot.
        uint32_t pivot = idx[static_cast<size_t>((l + r) / 2)];
        while (i <= j) {
          while (idx[static_cast<size_t>(i)] < pivot) ++i;
          while (idx[static_cast<size_t>(j)] > pivot) --j;
          if (i <= j) {
            if (i != j) {
              std::swap(idx[static_cast<size_t>(i)], idx[static_cast<size_t>(j)]);
              values.Swap(i, j);
            }
            ++i;
            --j;
          }
        }
        // Recurses into the shorter part and loops over the longer, which keeps the stack depth
        // near log2 of the count even for unlucky pivots.
        if (j - l < r - i) {
          Sort(l, j);
          l = i;
        } else {
          Sort(i, r);
          r = j;
        }
      }
    }
  } sorter{indexes_, *values_};
  // With no positions the right bound is -1 and nothing runs.
  sorter.Sort(0, static_cast<int32_t>(indexes_.size()) - 1);
}

void TZqVector::Assign(const TZqSharedObject& source) {
  auto* src = dynamic_cast<const TZqVector*>(&source);
  if (!src) throw Exception("Invalid class typecast");
  // The target's class must be the source's or derive from it: a TMyFloatVector accepts a plain
  // TZqVector, not the reverse.
  if (!cls_->InheritsFrom(*src->cls_)) VectorError("Invalid assign type");
  if (src == this) return;
  // Copies raw bytes without conversion, so both vectors need the same element type. The target's
  // dimensions stay unchanged.
  src->values_->CopyTo(*values_);
  if (src->sparse_) indexes_ = src->indexes_;
}

int TZqVector::Compare(const TZqVector& other) const {
  // The opposite direction to Assign: here the argument must be of this class or a derived one.
  if (!other.cls_->InheritsFrom(*cls_)) VectorError("Invalid compare type");
  return values_->Compare(*other.values_);
}

// ---- TMyFloatVector ----

const TMyFloatVector::Class& TMyFloatVector::MyClass() {
  // Created on first use and never copied, since InheritsFrom compares its address.
  static const Class cls;
  return cls;
}
ZQ_MAKE_AT_LOAD(kFloatVectorClassMade, TMyFloatVector::MyClass());

// The class object is complete before the base constructor runs, so its limit of 16383 already
// applies to dimensions. With its precision of 5, an element 1.5 reads as 1.50000.
TMyFloatVector::TMyFloatVector(int32_t dimensions) : TZqVector(MyClass(), dtFloat32Vector, dimensions) {}

}  // namespace zq
