// The ASN.1 node classes, the DER primitive conversions and the compiler
// front end (see JxASN1.h for the engine's invariants). Matching and
// encoding live in JxASN1Match.cpp, the description language in
// JxASN1Descriptions.cpp.
#include "crypto/JxASN1.h"

#include <algorithm>
#include <cstring>

#include "support/ByteIO.h"
#include "support/Encoding.h"
#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

// Indexed by TJxASN1DataType, so the entries must stay in the order of that enum and number
// kJxASN1DataTypeCount. The leading entries that share one value are not found by ASN1KindOfTag,
// which starts its scan at dtBoolean.
constexpr uint8_t kKindTags[kJxASN1DataTypeCount] = {
    0x3F, 0x3F, 0x3F, 0x3F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A, 0x0C, 0x12,
    0x13, 0x14, 0x15, 0x16, 0x19, 0x1A, 0x1B, 0x1C, 0x1E, 0x17, 0x18, 0x30, 0x31};

[[noreturn]] void Fail(TJxErrorCode code) { throw EJxError(code); }

std::string UpperHex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned integer of any size, for OID arcs beyond 64 bits (UUID arcs
// under 2.25 have 128). Limbs are 32-bit, least significant first.
class TArcNumber {
 public:
  // this = this * mul + add. The 64-bit product cannot overflow, since (2^32-1)*(2^32-1) plus a
  // 32-bit carry still fits. A new limb is pushed only for a nonzero carry, so zero times anything
  // plus 0 stays an empty vector.
  void MulAdd(uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (auto& limb : limbs_) {
      uint64_t v = uint64_t(limb) * mul + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
  }
  // Divides in place and returns the remainder, working from the most significant limb down. rem
  // stays below div, so each quotient limb fits 32 bits. Zero limbs left at the top are dropped,
  // which is what lets IsZero end the callers' loops.
  uint32_t DivMod(uint32_t div) {
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      uint64_t v = (rem << 32) | limbs_[i];
      limbs_[i] = static_cast<uint32_t>(v / div);
      rem = v % div;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    return static_cast<uint32_t>(rem);
  }
  bool IsZero() const { return limbs_.empty(); }
  // this -= v; the caller guarantees this >= v.
  void SubSmall(uint32_t v) {
    // The 64-bit subtraction is cut to 32 bits, so a limb smaller than the borrow wraps and takes
    // 1 from the next one. With limbs {0, 1} and v = 80 the result is {0xFFFFFFB0, 0}, and the
    // zero on top is then removed.
    uint64_t borrow = v;
    for (auto& limb : limbs_) {
      uint64_t cur = limb;
      limb = static_cast<uint32_t>(cur - borrow);
      borrow = cur < borrow ? 1 : 0;
      if (!borrow) break;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  // Relies on the top limb being nonzero: two or more limbs mean at least 2^32, which no uint32_t
  // exceeds.
  bool LessThan(uint32_t v) const { return limbs_.size() < 2 && (limbs_.empty() ? 0 : limbs_[0]) < v; }
  std::string ToDecimal() const {
    if (limbs_.empty()) return "0";
    TArcNumber t = *this;
    std::string digits;
    while (!t.IsZero()) {
      // Nine decimal digits come out per division, least significant first. Zeros inside a chunk
      // must be kept while higher digits remain: 1000000005 gives chunk 5, written as 5 and eight
      // zeros, then chunk 1, and the reversal yields the right text.
      uint32_t chunk = t.DivMod(1000000000u);
      for (int i = 0; i < 9; ++i) {
        digits.push_back(static_cast<char>('0' + chunk % 10));
        chunk /= 10;
        if (t.IsZero() && chunk == 0) break;
      }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::reverse(digits.begin(), digits.end());
    return digits;
  }
  // Base-128 groups, most significant first, high bit on all but the last.
  void AppendBase128(TBytes& out) const {
    TArcNumber t = *this;
    // Room for 160 groups. A longer number is cut off there, but the 160 bytes it appends already
    // exceed the 128-byte limit WriteOID enforces, so the cut form is never returned.
    uint8_t groups[160];
    int n = 0;
    // do/while, so that zero still produces one group. Example: 113549 splits into 13, 119 and 6,
    // and is written in reverse as 86 F7 0D.
    do {
      groups[n++] = static_cast<uint8_t>(t.DivMod(128));
    } while (!t.IsZero() && n < 160);
    while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
  }

 private:
  // Invariant: the last limb is nonzero and zero is the empty vector. IsZero, LessThan and
  // ToDecimal depend on it, so every change to the limbs has to restore it.
  std::vector<uint32_t> limbs_;
};

// UTF-8 text to code points (the lenient decoder's replacement for
// malformed input) and back.
std::u32string ToCodePoints(std::string_view utf8) {
  std::u16string w = Utf8Decode(utf8);
  std::u32string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    // Joins a surrogate pair into one code point: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600. A surrogate without its partner is passed on as a single unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

std::string FromCodePoints(const std::u32string& cps) {
  std::u16string w;
  w.reserve(cps.size());
  for (char32_t c : cps) {
    // Values beyond Unicode and lone surrogates have no valid UTF-16 form, so they become the
    // replacement character before the split into units.
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      w.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(c));
    }
  }
  return Utf8Encode(w);
}

// Needs two readable bytes at p. v is written only on success.
bool TwoDigits(const uint8_t* p, int& v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  v = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

bool IsTimeKind(TJxASN1DataType k) { return k == dtUTCTime || k == dtGeneralizedTime; }

}  // namespace

uint8_t ASN1KindTag(TJxASN1DataType kind) { return kind < kJxASN1DataTypeCount ? kKindTags[kind] : 0x3F; }

// Returns the first kind with this tag. A tag that no entry has also gives dtSet, so that answer
// alone does not show that the tag was found.
TJxASN1DataType ASN1KindOfTag(uint8_t tag) {
  for (int k = dtBoolean; k < kJxASN1DataTypeCount; ++k)
    if (kKindTags[k] == tag) return static_cast<TJxASN1DataType>(k);
  return dtSet;
}

// A range test on the enum: it holds only while the string kinds stay contiguous between
// dtUTF8String and dtBMPString.
bool ASN1IsStringKind(TJxASN1DataType kind) { return kind >= dtUTF8String && kind <= dtBMPString; }

// ---------------------------------------------------------------------------
// Reader

std::string TJxASN1Reader::ReadString(TJxASN1DataType kind, std::span<const uint8_t> c) {
  switch (kind) {
    case dtBoolean:
      return ReadBoolean(c) ? "True" : "False";
    case dtInteger:
    case dtEnumerated:
      // Integers are shown as the hex of their content octets, not in decimal: content 01 00 reads
      // as "0100". WriteString takes the same form back.
      return UpperHex(c);
    case dtBit:
      // The first content octet of a bit string counts the unused bits and is no data, so it is
      // skipped. Content of that octet alone, or none, reads as empty text.
      return c.size() <= 1 ? std::string() : UpperHex(c.subspan(1));
    case dtNull:
      return {};
    case dtObjectIdentifier:
      return ReadOID(c);
    case dtUTF8String:
      return Utf8Encode(Utf8Decode(c.data(), c.size()));
    case dtUniversalString: {
      std::u32string cps;
      // Four big-endian bytes per character; one to three bytes left over at the end are ignored.
      for (size_t i = 0; i + 4 <= c.size(); i += 4)
        cps.push_back((char32_t(c[i]) << 24) | (char32_t(c[i + 1]) << 16) | (char32_t(c[i + 2]) << 8) | c[i + 3]);
      return FromCodePoints(cps);
    }
    case dtBMPString: {
      std::u16string w;
      for (size_t i = 0; i + 2 <= c.size(); i += 2) w.push_back(static_cast<char16_t>((c[i] << 8) | c[i + 1]));
      return Utf8Encode(w);
    }
    case dtUTCTime:
    case dtGeneralizedTime:
      return DateTimeToStr(ReadDateTime(kind, c));
    default:
      // These kinds are copied byte for byte, without conversion. The test depends on the enum
      // order from dtNumericString to dtGeneralString; whatever is left falls through to a hex
      // dump separated by blanks.
      if (kind >= dtNumericString && kind <= dtGeneralString)
        return std::string(reinterpret_cast<const char*>(c.data()), c.size());
      return c.empty() ? std::string() : BytesToHexStr(TBytes(c.begin(), c.end()), " ");
  }
}

bool TJxASN1Reader::ReadBoolean(std::span<const uint8_t> c) { return !c.empty() && c[0] != 0; }

int64_t TJxASN1Reader::ReadInteger(std::span<const uint8_t> c) {
  // More than eight octets cannot fit the result; ReadBigInteger takes content of any length.
  // Empty content gives 0.
  if (c.size() > 8) Fail(seCannotConvert);
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

// Returns the magnitude without leading zero octets, undoing the zero WriteBigInteger may prepend.
// The last octet is kept even when it is zero, so 00 00 gives 00; empty content stays empty.
TBytes TJxASN1Reader::ReadBigInteger(std::span<const uint8_t> c) {
  size_t i = 0;
  while (i + 1 < c.size() && c[i] == 0) ++i;
  return TBytes(c.begin() + static_cast<ptrdiff_t>(i), c.end());
}

// Each arc is a run of octets with the high bit set, closed by one without it. The first run holds
// two arcs combined as top * 40 + second. Content that ends inside a run fails in both modes;
// strict also refuses empty content and padded arcs.
std::string TJxASN1Reader::ReadOID(std::span<const uint8_t> c, bool strict) {
  if (c.empty()) {
    if (strict) Fail(seWrongDataFormat);
    return {};
  }
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i < c.size()) {
    // An arc starting with 80 has a leading group of zero bits, so it is not the shortest
    // encoding, which DER requires.
    if (strict && c[i] == 0x80) Fail(seWrongDataFormat);
    const size_t start = i;
    while (i < c.size() && (c[i] & 0x80)) ++i;
    if (i == c.size()) Fail(seWrongDataFormat);
    ++i;
    const size_t n = i - start;
    std::string arc;
    if (n <= 9) {  // at most 63 bits
      uint64_t v = 0;
      for (size_t k = start; k < i; ++k) v = (v << 7) | (c[k] & 0x7F);
      if (first) {
        // Splits the combined value. 2A is 42, giving 1 and 2, hence "1.2"; 88 37 is 8 * 128 + 55
        // = 1079, giving 2 and 999, hence "2.999". From 80 upwards the top arc is 2, because only
        // there may the second arc exceed 39.
        const uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
        out = std::to_string(top) + '.';
        v -= top * 40;
      }
      arc = std::to_string(v);
    } else {
      TArcNumber big;
      for (size_t k = start; k < i; ++k) big.MulAdd(128, c[k] & 0x7F);
      if (first) {
        out = "2.";  // more than 63 bits: far above 80
        big.SubSmall(80);
      }
      arc = big.ToDecimal();
    }
    // The first round already wrote its dot after the top arc, so only later arcs get one here.
    if (!first) out.push_back('.');
    out += arc;
    first = false;
  }
  return out;
}

// Accepts just the forms YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ. Fractions, missing seconds and zone
// offsets change the length and raise seCannotConvert; a right length without the final Z raises
// seWrongDataFormat. Empty content gives 0 before the kind is even checked.
TDateTime TJxASN1Reader::ReadDateTime(TJxASN1DataType kind, std::span<const uint8_t> c) {
  if (c.empty()) return 0;
  const size_t want = kind == dtUTCTime ? 13 : 15;
  if (!IsTimeKind(kind) || c.size() != want) Fail(seCannotConvert);
  if (c[want - 1] != 'Z') Fail(seWrongDataFormat);
  const uint8_t* p = c.data();
  int year, month, day, hour, minute, second, hi;
  if (kind == dtUTCTime) {
    if (!TwoDigits(p, year)) Fail(seCannotConvert);
    // The two-digit year pivots at 50: 49 becomes 2049 and 50 becomes 1950. WriteDateTime limits
    // UTCTime to the same span, so that a written year reads back unchanged.
    year += year > 49 ? 1900 : 2000;
    p += 2;
  } else {
    if (!TwoDigits(p, hi) || !TwoDigits(p + 2, year)) Fail(seCannotConvert);
    year += hi * 100;
    p += 4;
  }
  if (!TwoDigits(p, month) || !TwoDigits(p + 2, day) || !TwoDigits(p + 4, hour) || !TwoDigits(p + 6, minute) ||
      !TwoDigits(p + 8, second))
    Fail(seCannotConvert);
  TDateTime date, time;
  // Digits alone do not make a date: month 13 passes TwoDigits and is caught here.
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time))
    Fail(seCannotConvert);
  return CombineDateTime(date, time);
}

// ---------------------------------------------------------------------------
// Writer

TBytes TJxASN1Writer::WriteBoolean(bool value) { return TBytes{static_cast<uint8_t>(value ? 0xFF : 0x00)}; }

TBytes TJxASN1Writer::WriteInteger(int64_t value) {
  if (value <= 0) return TBytes{0};
  TBytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(value >> shift);
    // Skips leading zero octets, so the shortest form is built. The value is positive at this
    // point, so out is not empty after the loop.
    if (out.empty() && b == 0) continue;
    out.push_back(b);
  }
  // A set high bit would mark the number as negative, so a zero octet goes in front: 128 is
  // written as 00 80, while 127 stays 7F.
  if (out[0] & 0x80) out.insert(out.begin(), 0);
  return out;
}

TBytes TJxASN1Writer::WriteBigInteger(std::span<const uint8_t> m) {
  if (m.empty()) return TBytes{0};
  TBytes out;
  out.reserve(m.size() + 1);
  // The magnitude is unsigned; the extra zero octet keeps a leading byte of 80 or more from being
  // taken as a sign.
  if (m[0] & 0x80) out.push_back(0);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

TBytes TJxASN1Writer::WriteOID(std::string_view dotted) {
  std::vector<std::string_view> arcs;
  size_t start = 0;
  // Runs one step past the end so that the last arc is closed like the others. Empty text, a
  // leading or trailing dot and a double dot all give an empty arc and fail.
  for (size_t i = 0; i <= dotted.size(); ++i) {
    if (i == dotted.size() || dotted[i] == '.') {
      std::string_view arc = dotted.substr(start, i - start);
      if (arc.empty()) Fail(seCannotConvert);
      arcs.push_back(arc);
      start = i + 1;
    } else if (dotted[i] < '0' || dotted[i] > '9') {
      Fail(seCannotConvert);
    }
  }
  if (arcs.size() < 2 || arcs.size() > 32) Fail(seCannotConvert);
  auto parse = [](std::string_view digits) {
    TArcNumber n;
    for (char ch : digits) n.MulAdd(10, static_cast<uint32_t>(ch - '0'));
    return n;
  };
  TArcNumber a0 = parse(arcs[0]), a1 = parse(arcs[1]);
  if (!a0.LessThan(3)) Fail(seCannotConvert);
  const uint32_t top = a0.IsZero() ? 0 : a0.LessThan(2) ? 1 : 2;
  // Under 0 and 1 the second arc must be below 40, otherwise the combined number is ambiguous:
  // 0.40 and 1.0 would both be 40.
  if (top < 2 && !a1.LessThan(40)) Fail(seCannotConvert);
  // Multiplying by 1 makes this a plain addition. "1.2" becomes 42 and is written as 2A; "2.999"
  // becomes 1079 and is written as 88 37.
  a1.MulAdd(1, top * 40);
  TBytes out;
  a1.AppendBase128(out);
  for (size_t i = 2; i < arcs.size(); ++i) {
    parse(arcs[i]).AppendBase128(out);
    if (out.size() > 128) Fail(seCannotConvert);
  }
  // Repeats the limit for an identifier of just two arcs, which never enters the loop.
  if (out.size() > 128) Fail(seCannotConvert);
  return out;
}

TBytes TJxASN1Writer::WriteDateTime(TJxASN1DataType kind, TDateTime utc) {
  if (!IsTimeKind(kind)) Fail(seCannotConvert);
  TDateTimeParts parts;
  // The decoder's own exception is turned into seCannotConvert, so callers see one error for a
  // date that cannot be written.
  try {
    parts = DecodeDateTime(utc);
  } catch (const Exception&) {
    Fail(seCannotConvert);
  }
  const int year = parts.Year;
  // UTCTime carries two year digits, which the reader places in 1950..2049; a year outside that
  // span would read back a century off. GeneralizedTime has room for four digits.
  if (kind == dtUTCTime ? (year < 1950 || year > 2049) : (year < 1 || year > 9999)) Fail(seCannotConvert);
  char buf[20];
  if (kind == dtUTCTime)
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, parts.Month, parts.Day, parts.Hour,
                  parts.Minute, parts.Second);
  else
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, parts.Month, parts.Day, parts.Hour,
                  parts.Minute, parts.Second);
  return TBytes(buf, buf + std::strlen(buf));
}

// The counterpart of ReadString, using the same text form for each kind: hex for integers and bit
// strings, dotted text for identifiers, a date and time text for the time kinds. Text that a kind
// cannot take raises seCannotConvert where this method checks it.
TBytes TJxASN1Writer::WriteString(TJxASN1DataType kind, std::string_view text) {
  switch (kind) {
    case dtBoolean: {
      bool v;
      if (!TryStrToBool(text, v)) Fail(seCannotConvert);
      return WriteBoolean(v);
    }
    case dtInteger:
    case dtEnumerated:
      return HexToBytes(text);
    case dtBit: {
      TBytes out = HexToBytes(text);
      // The leading octet is the count of unused bits. It is zero because the text supplies whole
      // octets.
      out.insert(out.begin(), 0);
      return out;
    }
    case dtNull:
      return {};
    case dtObjectIdentifier:
      return WriteOID(text);
    case dtUniversalString: {
      TBytes out;
      for (char32_t cp : ToCodePoints(text))
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(cp >> shift));
      return out;
    }
    case dtBMPString:
      return Encoding::BigEndianUnicode().GetBytes(Utf8Decode(text));
    case dtUTCTime:
    case dtGeneralizedTime: {
      TDateTime v;
      if (!TryStrToDateTime(text, v)) Fail(seCannotConvert);
      return WriteDateTime(kind, v);
    }
    default:
      break;
  }
  if (ASN1IsStringKind(kind)) return TBytes(text.begin(), text.end());
  TBytes out;
  size_t i = 0;
  // Reads a hex dump with at most one blank or colon between bytes, so "3A 0F" and "3A:0F" both
  // give 3A 0F. A character that is no hex digit counts as 0, and a single digit at the end is
  // dropped.
  while (i + 1 < text.size()) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    out.push_back(static_cast<uint8_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo)));
    i += 2;
    if (i < text.size() && (text[i] == ' ' || text[i] == ':')) ++i;
  }
  return out;
}

TBytes TJxASN1Writer::WriteElement(uint8_t tag, std::span<const uint8_t> content) {
  TBytes out;
  // Ten extra bytes cover the tag and the longest length field: one octet for the count and eight
  // for a 64-bit size.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  asn1detail::AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// ---------------------------------------------------------------------------
// Nodes

TJxLexemInfo::TJxLexemInfo() = default;
TJxLexemInfo::~TJxLexemInfo() = default;

// The base class has no elements and no alternatives, so these three raise; the array and complex
// classes override them.
TJxLexemInfo* TJxLexemInfo::GetElement(int) const { Fail(seInvalidInputArgs); }
void TJxLexemInfo::SetElementCount(int) { Fail(seCannotConvert); }
void TJxLexemInfo::SelectChoice(std::string_view) { Fail(seInvalidInputArgs); }

void TJxLexemInfo::AssignTo(TJxLexemInfo& d) const {
  d.offset_ = offset_;
  d.length_ = length_;
  d.headerLength_ = headerLength_;
  d.outerHeader_ = outerHeader_;
  d.trailer_ = trailer_;
  d.dataType_ = dataType_;
  d.name_ = name_;
  d.tag_ = tag_;
  d.flags_ = flags_;
  d.typeSet_ = typeSet_;
  d.src_ = src_;
  d.joined_ = joined_;
}

// Clone may ask for another class than the source's, so the extra fields are copied only after the
// target's class has been checked. The other AssignTo overrides follow the same pattern.
void TJxOidLexemInfo::AssignTo(TJxLexemInfo& d) const {
  TJxLexemInfo::AssignTo(d);
  if (d.LexemClass() == TJxLexemClass::Oid) {
    auto& o = static_cast<TJxOidLexemInfo&>(d);
    o.fixedOID_ = fixedOID_;
    o.fixedContent_ = fixedContent_;
  }
}

namespace {

std::unique_ptr<TJxLexemInfo> NewOfClass(TJxLexemClass cls) {
  switch (cls) {
    case TJxLexemClass::Oid:
      return std::make_unique<TJxOidLexemInfo>();
    case TJxLexemClass::Complex:
      return std::make_unique<TJxComplexLexemInfo>();
    case TJxLexemClass::Array:
      return std::make_unique<TJxArrayLexemInfo>();
    case TJxLexemClass::Root:
      return std::make_unique<TJxRootLexemInfo>();
    default:
      return std::make_unique<TJxLexemInfo>();
  }
}

}  // namespace

std::unique_ptr<TJxLexemInfo> TJxLexemInfo::Clone(TJxLexemClass cls) const {
  auto copy = NewOfClass(cls == TJxLexemClass::Same ? LexemClass() : cls);
  AssignTo(*copy);
  // The copy's parent is the node it was made from, not that node's parent. This suits array
  // elements, whose parent is the array; for another place in the tree the caller has to set
  // parent_ again, because Root and MarkSet follow it upwards.
  copy->parent_ = const_cast<TJxLexemInfo*>(this);
  return copy;
}

TJxLexemInfo* TJxLexemInfo::FindLexem(std::string_view name) {
  if (TJxLexemInfo* hit = FindInside(name)) return hit;
  throw EJxError(JxErrorMessage(seLexemNotFound), {name}, seLexemNotFound);
}

const TJxRootLexemInfo* TJxLexemInfo::Root() const {
  const TJxLexemInfo* n = this;
  while (n->parent_) n = n->parent_;
  // A topmost node of another class means the node hangs in no complete tree. Callers must expect
  // nullptr: GetRootStream raises, GetAsOID falls back to lenient reading.
  return n->LexemClass() == TJxLexemClass::Root ? static_cast<const TJxRootLexemInfo*>(n) : nullptr;
}

std::shared_ptr<const TBytes> TJxLexemInfo::GetRootStream() const {
  const TJxRootLexemInfo* r = Root();
  if (!r) Fail(seInvalidInputArgs);
  return r->DataStream();
}

TJxDataLocation TJxLexemInfo::GetDataLocation() const {
  TJxDataLocation loc;
  // joined_ goes before src_, in the same order as in Content, so the location describes the bytes
  // Content would return. A null node with neither yields an empty location; one that is not null
  // has no stream to point to and raises.
  if (joined_) {
    loc.Stream = joined_;
    loc.Length = static_cast<int64_t>(joined_->size());
  } else if (src_) {
    loc.Stream = src_;
    loc.Position = offset_ + headerLength_;
    loc.Length = length_;
  } else if (!IsNull()) {
    Fail(seInternalError);
  }
  return loc;
}

// Looks at the sources from newest to oldest: a value set by the caller, an encoding set by the
// caller, then the matched input. The span points into the node's own or shared bytes, so setting
// a new value makes it invalid.
std::span<const uint8_t> TJxLexemInfo::Content() const {
  if (flags_ & lfHasValue) return value_;
  if (flags_ & lfEncoded) {
    // Skip the identifier and length of the element (and of the inner one
    // for a node whose value is an explicit tag's content).
    ByteReader r(value_.data(), value_.size());
    try {
      r.U8();
      uint8_t l = r.U8();
      size_t len = l;
      // Length octet 80 means indefinite length: the content runs to the two end-of-contents
      // octets, which are taken off the remaining bytes.
      if (l == 0x80) {
        len = r.Remaining() >= 2 ? r.Remaining() - 2 : 0;
      } else if (l > 0x80) {
        if (l > 0x88) Fail(seWrongDataFormat);
        // The low seven bits tell how many length octets follow, so 82 01 00 means 256. At most
        // eight are accepted, as more would not fit v, and the result is compared with what
        // remains before it is narrowed to size_t.
        uint64_t v = r.BE(l & 0x7F);
        if (v > r.Remaining()) Fail(seWrongDataFormat);
        len = static_cast<size_t>(v);
      }
      return r.Bytes(len);
    } catch (const EReadPastEnd&) {
      Fail(seWrongDataFormat);
    }
  }
  if (joined_) return *joined_;
  if (src_) return std::span<const uint8_t>(src_->data() + offset_ + headerLength_, static_cast<size_t>(length_));
  return {};
}

// For a choice among simple kinds that is still open, picks the lowest kind in typeSet_, whose bit
// k stands for kind k. Otherwise the node's own kind applies.
TJxASN1DataType TJxLexemInfo::WriteKind() const {
  if (typeSet_ && dataType_ == dtSimpleChoice) {
    for (int k = 0; k < kJxASN1DataTypeCount; ++k)
      if (typeSet_ & (1u << k)) return static_cast<TJxASN1DataType>(k);
  }
  return dataType_;
}

// Fixes the kind of an open node: any kind for dtAny, a member of typeSet_ for a simple choice.
// Once a concrete kind is stored, a further call raises seDataTypeIsSet, even for the same kind.
void TJxLexemInfo::SetDataType(TJxASN1DataType kind) {
  if (dataType_ == dtAny || (typeSet_ && dataType_ == dtSimpleChoice && (typeSet_ & ASN1TypeBit(kind)))) {
    dataType_ = kind;
    return;
  }
  Fail(seDataTypeIsSet);
}

// Giving a node a value makes all its ancestors present too, so the null flag is cleared up to the
// top. Each choice on the way that has no alternative selected takes the child the walk came from.
void TJxLexemInfo::MarkSet() {
  flags_ &= static_cast<uint8_t>(~lfNull);
  TJxLexemInfo* child = this;
  for (TJxLexemInfo* p = parent_; p; child = p, p = p->parent_) {
    p->flags_ &= static_cast<uint8_t>(~lfNull);
    if (p->dataType_ == dtChoice && p->LexemClass() != TJxLexemClass::Plain &&
        p->LexemClass() != TJxLexemClass::Oid) {
      auto* c = static_cast<TJxComplexLexemInfo*>(p);
      // Only an open choice is filled in. An alternative picked earlier stays selected, even when
      // a value is then stored under another one.
      if (c->chosen_ < 0)
        for (size_t i = 0; i < c->children_.size(); ++i)
          if (c->children_[i].get() == child) c->chosen_ = static_cast<int32_t>(i);
    }
  }
}

void TJxLexemInfo::StoreValue(TBytes bytes) {
  // An open simple choice is settled here with the default of WriteKind. A setter that wants
  // another member has to set dataType_ before the call, as SetAsDateTime does.
  if (typeSet_ && dataType_ == dtSimpleChoice) dataType_ = WriteKind();
  value_ = std::move(bytes);
  // lfHasValue and lfEncoded exclude each other, since value_ holds either bare content or a whole
  // element and Content tells them apart by these flags.
  flags_ = static_cast<uint8_t>((flags_ | lfHasValue) & ~lfEncoded);
  MarkSet();
}

TBytes TJxLexemInfo::GetAsBytes() const {
  auto c = Content();
  if (dataType_ == dtBit) return c.empty() ? TBytes() : TBytes(c.begin() + 1, c.end());
  return TBytes(c.begin(), c.end());
}

void TJxLexemInfo::SetAsBytes(std::span<const uint8_t> value) {
  const TJxASN1DataType kind = WriteKind();
  // Without a concrete kind there is no way to tell how the bytes should be encoded; call
  // SetDataType first on a dtAny node.
  if (kind == dtAny || kind == dtChoice) Fail(seCannotConvert);
  TBytes v;
  v.reserve(value.size() + 1);
  if (kind == dtBit) v.push_back(0);
  v.insert(v.end(), value.begin(), value.end());
  StoreValue(std::move(v));
}

std::string TJxLexemInfo::GetAsString() const {
  if (IsNull() && !(flags_ & (lfHasValue | lfEncoded))) return {};
  return TJxASN1Reader::ReadString(dataType_, Content());
}

void TJxLexemInfo::SetAsString(std::string_view text) {
  const TJxASN1DataType kind = WriteKind();
  if (kind == dtAny || kind == dtChoice) Fail(seCannotConvert);
  // When both time kinds are allowed, the date must decide between them. The plain path would take
  // whichever comes first in the enum, whatever the year.
  if (typeSet_ && dataType_ == dtSimpleChoice && (typeSet_ & ASN1TypeBit(dtUTCTime)) &&
      (typeSet_ & ASN1TypeBit(dtGeneralizedTime))) {
    TDateTime v;
    if (!TryStrToDateTime(text, v)) Fail(seCannotConvert);
    SetAsDateTime(v);
    return;
  }
  StoreValue(TJxASN1Writer::WriteString(kind, text));
}

bool TJxLexemInfo::GetAsBoolean() const {
  if (dataType_ != dtBoolean) Fail(seCannotConvert);
  return TJxASN1Reader::ReadBoolean(Content());
}

void TJxLexemInfo::SetAsBoolean(bool value) {
  if (WriteKind() != dtBoolean) Fail(seCannotConvert);
  StoreValue(TJxASN1Writer::WriteBoolean(value));
}

int64_t TJxLexemInfo::GetAsInteger() const {
  if (dataType_ != dtInteger && dataType_ != dtEnumerated) Fail(seCannotConvert);
  return TJxASN1Reader::ReadInteger(Content());
}

void TJxLexemInfo::SetAsInteger(int64_t value) {
  const TJxASN1DataType kind = WriteKind();
  if (kind != dtInteger && kind != dtEnumerated) Fail(seCannotConvert);
  StoreValue(TJxASN1Writer::WriteInteger(value));
}

TBytes TJxLexemInfo::GetAsBigInteger() const {
  if (dataType_ != dtInteger) Fail(seCannotConvert);
  return TJxASN1Reader::ReadBigInteger(Content());
}

void TJxLexemInfo::SetAsBigInteger(std::span<const uint8_t> magnitude) {
  if (WriteKind() != dtInteger) Fail(seCannotConvert);
  StoreValue(TJxASN1Writer::WriteBigInteger(magnitude));
}

std::string TJxLexemInfo::GetAsOID() const {
  if (dataType_ != dtObjectIdentifier) Fail(seCannotConvert);
  // A null identifier node answers with the OID fixed in its description, if it is of the Oid
  // class, and otherwise with empty text.
  if (IsNull() && !(flags_ & (lfHasValue | lfEncoded))) {
    if (LexemClass() == TJxLexemClass::Oid) return static_cast<const TJxOidLexemInfo*>(this)->FixedOID();
    return {};
  }
  const TJxRootLexemInfo* root = Root();
  return TJxASN1Reader::ReadOID(Content(), root && root->Mode() == TJxASN1Mode::StrictDER);
}

void TJxLexemInfo::SetAsOID(std::string_view dotted) {
  if (WriteKind() != dtObjectIdentifier) Fail(seCannotConvert);
  StoreValue(TJxASN1Writer::WriteOID(dotted));
}

TDateTime TJxLexemInfo::GetAsDateTime() const {
  if (!IsTimeKind(dataType_)) Fail(seCannotConvert);
  return TJxASN1Reader::ReadDateTime(dataType_, Content());
}

void TJxLexemInfo::SetAsDateTime(TDateTime utc) {
  TJxASN1DataType kind = WriteKind();
  if (typeSet_ && dataType_ == dtSimpleChoice && (typeSet_ & ASN1TypeBit(dtUTCTime)) &&
      (typeSet_ & ASN1TypeBit(dtGeneralizedTime))) {
    // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050 on.
    TDateTime lo, hi;
    TryEncodeDate(1950, 1, 1, lo);
    TryEncodeDate(2050, 1, 1, hi);
    // Half-open range: the last second of 2049 is still UTCTime, midnight of 1 January 2050 is
    // GeneralizedTime, and so is any date before 1950.
    kind = (utc >= lo && utc < hi) ? dtUTCTime : dtGeneralizedTime;
  }
  if (!IsTimeKind(kind)) Fail(seCannotConvert);
  // Converted before the node is touched, so a date that cannot be written leaves kind and value
  // as they were.
  TBytes v = TJxASN1Writer::WriteDateTime(kind, utc);
  dataType_ = kind;
  StoreValue(std::move(v));
}

TBytes TJxLexemInfo::GetEncodedValue() const {
  if (flags_ & lfEncoded) return value_;
  if (flags_ & lfHasValue) return asn1detail::EncodeNode(*this, true);
  if (src_) {
    // headerLength_ includes the outer header, which is left out here, while trailer_ is added at
    // the end. With offset 10, outer header 2, header 4, length 5 and no trailer, the slice starts
    // at 12 and has 4 - 2 + 5 = 7 bytes.
    const int64_t start = offset_ + outerHeader_;
    const int64_t size = headerLength_ - outerHeader_ + length_ + trailer_;
    return TBytes(src_->begin() + start, src_->begin() + start + size);
  }
  if (!IsNull()) return asn1detail::EncodeNode(*this, true);
  return {};
}

// The bytes are stored unchecked; a broken header shows up only when Content reads them and raises
// seWrongDataFormat.
void TJxLexemInfo::SetEncodedValue(std::span<const uint8_t> der) {
  value_.assign(der.begin(), der.end());
  flags_ = static_cast<uint8_t>((flags_ | lfEncoded) & ~lfHasValue);
  MarkSet();
}

// Records only the length; the node holds no bytes for this content, so value_ is emptied and both
// value flags are cleared.
void TJxLexemInfo::SetExternalContent(int64_t length) {
  if (length < 0) Fail(seInvalidInputArgs);
  length_ = length;
  value_.clear();
  flags_ = static_cast<uint8_t>((flags_ | lfExternal) & ~(lfEncoded | lfHasValue));
  MarkSet();
}

// --- complex nodes -----------------------------------------------------------

TJxComplexLexemInfo::~TJxComplexLexemInfo() = default;

void TJxComplexLexemInfo::AssignTo(TJxLexemInfo& d) const {
  TJxLexemInfo::AssignTo(d);
  const auto cls = d.LexemClass();
  if (cls != TJxLexemClass::Plain && cls != TJxLexemClass::Oid) {
    auto& c = static_cast<TJxComplexLexemInfo&>(d);
    // The index stays valid in the copy because Clone adds the children in the same order.
    c.chosen_ = chosen_;
  }
}

std::unique_ptr<TJxLexemInfo> TJxComplexLexemInfo::Clone(TJxLexemClass cls) const {
  auto copy = TJxLexemInfo::Clone(cls);
  const auto k = copy->LexemClass();
  if (k != TJxLexemClass::Plain && k != TJxLexemClass::Oid) {
    auto* c = static_cast<TJxComplexLexemInfo*>(copy.get());
    c->children_.reserve(children_.size());
    for (const auto& child : children_) {
      auto cc = child->Clone();
      // The child's Clone set its parent to the source child; it has to point to the new node, or
      // walks up the tree would end in the original. A copy of class Plain or Oid gets no
      // children.
      cc->parent_ = c;
      c->children_.push_back(std::move(cc));
    }
  }
  return copy;
}

TJxLexemInfo* TJxComplexLexemInfo::ResolveChoice() {
  if (dataType_ == dtChoice && chosen_ >= 0 && static_cast<size_t>(chosen_) < children_.size())
    return children_[static_cast<size_t>(chosen_)].get();
  return this;
}

// Only records the selection. The node does not lose its null state until a value is stored below
// it.
void TJxComplexLexemInfo::SelectChoice(std::string_view name) {
  if (dataType_ != dtChoice) Fail(seInvalidInputArgs);
  for (size_t i = 0; i < children_.size(); ++i)
    if (SameTextAscii(children_[i]->name_, name)) {
      chosen_ = static_cast<int32_t>(i);
      return;
    }
  Fail(seInvalidInputArgs);
}

TJxLexemInfo* TJxComplexLexemInfo::FindAmongChildren(std::string_view name) {
  for (const auto& c : children_)
    if (SameTextAscii(c->name_, name)) return c.get();
  // Second pass, so a direct child wins over a deeper node of the same name. In a choice with a
  // selection only the selected alternative is searched; an open choice is searched through all of
  // them.
  for (const auto& c : children_) {
    const auto cls = c->LexemClass();
    if (cls == TJxLexemClass::Plain || cls == TJxLexemClass::Oid) continue;
    auto* cc = static_cast<TJxComplexLexemInfo*>(c.get());
    if (cc->dataType_ == dtChoice && cc->chosen_ >= 0) {
      TJxLexemInfo* alt = cc->children_[static_cast<size_t>(cc->chosen_)].get();
      if (SameTextAscii(alt->name_, name)) return alt;
      if (TJxLexemInfo* hit = alt->FindInside(name)) return hit;
    } else if (TJxLexemInfo* hit = cc->FindInside(name)) {
      return hit;
    }
  }
  return nullptr;
}

TJxLexemInfo* TJxComplexLexemInfo::FindInside(std::string_view name) { return FindAmongChildren(name); }

TJxArrayLexemInfo::~TJxArrayLexemInfo() = default;

TJxLexemInfo* TJxArrayLexemInfo::GetElement(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= elements_.size()) Fail(seInvalidInputArgs);
  return elements_[static_cast<size_t>(index)].get();
}

void TJxArrayLexemInfo::SetElementCount(int count) {
  if (dataType_ != dtImplicitArray && dataType_ != dtSequence && dataType_ != dtSet) Fail(seCannotConvert);
  if (count <= 0) {
    elements_.clear();
    return;
  }
  while (elements_.size() > static_cast<size_t>(count)) elements_.pop_back();
  while (elements_.size() < static_cast<size_t>(count)) {
    // children_ serves as the pattern: each element is a complex copy of this node with its own
    // children, and Clone already made the array its parent. Elements that exist are kept, and
    // shrinking removes them from the end.
    auto e = Clone(TJxLexemClass::Complex);
    auto* element = static_cast<TJxComplexLexemInfo*>(e.release());
    element->element_ = true;
    elements_.emplace_back(element);
  }
}

TJxLexemInfo* TJxArrayLexemInfo::FindInside(std::string_view name) {
  // Before any element exists the search goes to the pattern in children_. Later the first element
  // with a match wins, so other elements have to be reached through GetElement.
  if (elements_.empty()) return FindAmongChildren(name);
  for (const auto& e : elements_)
    if (TJxLexemInfo* hit = e->FindInside(name)) return hit;
  return nullptr;
}

void TJxRootLexemInfo::AssignTo(TJxLexemInfo& d) const {
  TJxComplexLexemInfo::AssignTo(d);
  if (d.LexemClass() == TJxLexemClass::Root) {
    auto& r = static_cast<TJxRootLexemInfo&>(d);
    r.dataStream_ = dataStream_;
    r.text_ = text_;
    r.mode_ = mode_;
  }
}

// ---------------------------------------------------------------------------
// Compiler front end

TJxASN1Compiler::TJxASN1Compiler() = default;
TJxASN1Compiler::~TJxASN1Compiler() = default;

bool TJxASN1Compiler::Use(std::unique_ptr<TJxRootLexemInfo> tree, std::shared_ptr<const TBytes> stream,
                          TJxASN1Mode mode) {
  // The former tree is destroyed here, so node pointers obtained earlier become invalid. The mode
  // and the stream are set before matching starts, and the new tree stays in place even when the
  // match returns false.
  tree_ = std::move(tree);
  tree_->mode_ = mode;
  if (!stream) return true;
  tree_->dataStream_ = std::move(stream);
  return asn1detail::MatchTree(*tree_, maxJoined_);
}

bool TJxASN1Compiler::Compile(TJxASN1Description d) {
  return Use(asn1detail::CloneDescription(d), nullptr, TJxASN1Mode::Lenient);
}

bool TJxASN1Compiler::Parse(TJxASN1Description d, std::span<const uint8_t> data, TJxASN1Mode mode) {
  // The data is copied, so the tree does not depend on the caller's buffer; ParseStream shares the
  // given bytes instead.
  return ParseStream(d, std::make_shared<const TBytes>(data.begin(), data.end()), mode);
}

bool TJxASN1Compiler::ParseRange(TJxASN1Description d, const TBytes& data, int64_t offset, int64_t count,
                                 TJxASN1Mode mode) {
  // The offset is checked first so that the subtraction cannot wrap, and no sum of offset and
  // count can overflow. With 100 bytes, offset 90 and count 20 fail because only 10 remain.
  // Positions in the resulting tree count from the start of the range.
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > data.size() ||
      static_cast<uint64_t>(count) > data.size() - static_cast<uint64_t>(offset))
    Fail(seInvalidInputArgs);
  return Parse(d, std::span<const uint8_t>(data.data() + offset, static_cast<size_t>(count)), mode);
}

bool TJxASN1Compiler::ParseStream(TJxASN1Description d, std::shared_ptr<const TBytes> stream, TJxASN1Mode mode) {
  // Use treats a missing stream as a request to compile only and returns true, so a null stream
  // must be stopped here or it would pass for a successful parse.
  if (!stream) Fail(seInvalidInputArgs);
  return Use(asn1detail::CloneDescription(d), std::move(stream), mode);
}

bool TJxASN1Compiler::CompileText(std::string_view text) {
  return Use(CompileASN1Description(text), nullptr, TJxASN1Mode::Lenient);
}

bool TJxASN1Compiler::ParseText(std::string_view text, std::span<const uint8_t> data, TJxASN1Mode mode) {
  return Use(CompileASN1Description(text), std::make_shared<const TBytes>(data.begin(), data.end()), mode);
}

// Returns the first node below the internal root, or nullptr before a description has been
// compiled. The compiler keeps ownership.
TJxLexemInfo* TJxASN1Compiler::GetRoot() const {
  if (!tree_ || tree_->children_.empty()) return nullptr;
  return tree_->children_.front().get();
}

TJxLexemInfo* TJxASN1Compiler::GetLexem(std::string_view name) const {
  if (!tree_) return nullptr;
  return tree_->GetItem(name);
}

TBytes TJxASN1Compiler::Encode() const {
  // Needs an earlier Compile or Parse call that left a tree with at least one node.
  if (!tree_ || tree_->children_.empty()) Fail(seInternalError);
  return asn1detail::EncodeTopLevel(*tree_);
}

}  // namespace zq
