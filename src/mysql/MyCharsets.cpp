// Character-set converters; see MyCharsets.h.
#include "mysql/MyCharsets.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>
#include "support/ByteIO.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character of well-formed UTF-8 at text[i] (i advances); false for a
// malformed, overlong or surrogate sequence.
bool NextUtf8(std::string_view text, size_t& i, char32_t& c) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = at(i);
  size_t len;
  char32_t min;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (text.size() - i < len) return false;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t t = at(i + k);
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += len;
  return true;
}

[[noreturn]] void RaiseNotConvertible(const std::string& set, std::string what) {
  throw EMyCharsetError(Format(myconsts::SCharsetNotConvertible, {set, std::move(what)}));
}

std::string CodePointText(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return std::string(buf) + " has no form in it";
}

// ---- how a server's lexer tells a character's bytes -------------------------

// Two hex digits of a forms text (see TMyByteForms); i advances.
uint8_t HexByte(std::string_view text, size_t& i) {
  unsigned v = 0;
  for (int k = 0; k < 2 && i < text.size(); ++k, ++i) {
    const char h = text[i];
    v = v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'A' + 10);
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

TMyByteForms::TMyByteForms(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    TForm& form = forms_.emplace_back();
    while (i < text.size() && text[i] != ' ') {
      if (form.Length == form.Bytes.size())
        throw EMyCharsetError("Malformed byte forms of a character set", myconsts::kErrCharsetNoConversion);
      std::bitset<256>& position = form.Bytes[form.Length++];
      while (i < text.size() && text[i] != ' ' && text[i] != '/') {
        const uint8_t low = HexByte(text, i);
        uint8_t high = low;
        if (i < text.size() && text[i] == '-') high = HexByte(text, ++i);
        for (unsigned b = low; b <= high; ++b) position.set(b);
        if (i < text.size() && text[i] == ',') ++i;
      }
      if (i < text.size() && text[i] == '/') ++i;
    }
    leads_ |= form.Bytes[0];
    if (i < text.size()) ++i;
  }
}

size_t TMyByteForms::CharLength(const uint8_t* data, size_t size) const noexcept {
  if (size == 0 || data[0] < 0x80 || !leads_[data[0]]) return size ? 1 : 0;
  for (const TForm& form : forms_) {
    if (size < form.Length) continue;
    size_t k = 0;
    while (k < form.Length && form.Bytes[k][data[k]]) ++k;
    if (k == form.Length) return form.Length;
  }
  return 0;
}

namespace {

// ---- the sets with tables of their own -------------------------------------

// One set's tables, as scripts/gen_mysql_charsets.py writes them.
struct TTableSpec {
  const char* Name;
  // How the server's lexer tells a character's bytes (TMyByteForms);
  // empty for a single-byte set.
  const char* Forms;
  // 128 codes, bytes 0x80-0xFF.
  const char* Single;
  // Lead rows of trail codes, and rows of second bytes of the codes of
  // three bytes starting with TripleLead; nullptr for none. Another set's
  // tables may serve, with Patch listing the codes that read otherwise.
  const char* Double;
  const char* Triple;
  const char* Patch;
  // The characters whose bytes are not the inverse of the decoding.
  const char* Encode;
  std::array<uint8_t, 4> DoubleExtent;  // lead low, lead high, trail low, trail high
  uint8_t TripleLead;
  std::array<uint8_t, 4> TripleExtent;  // second low, high, third low, high
};

struct TCollationSet {
  uint32_t Id;
  const char* Set;
};

// The bytes after which "--" is a comment where a session reads statements
// in the set, 2 hex digits each.
struct TLineCommentSpec {
  const char* Set;
  const char* Bytes;
};

#include "mysql/MyCharsetTables.inc"

uint32_t HexCode(const char* p, int digits) {
  uint32_t v = 0;
  for (int k = 0; k < digits; ++k) {
    const char h = p[k];
    v = v * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : h - 'A' + 10);
  }
  return v;
}

// One rectangle of codes: rows of leads (or second bytes), columns of trails.
struct TCodeBlock {
  std::vector<uint16_t> Codes;
  uint8_t RowLow = 0, RowHigh = 0, ColLow = 0, ColHigh = 0;

  void Load(const char* hex, const std::array<uint8_t, 4>& extent) {
    RowLow = extent[0], RowHigh = extent[1], ColLow = extent[2], ColHigh = extent[3];
    if (!hex) return;
    Codes.resize(static_cast<size_t>(RowHigh - RowLow + 1) * Width());
    for (size_t k = 0; k < Codes.size(); ++k) Codes[k] = static_cast<uint16_t>(HexCode(hex + 4 * k, 4));
  }
  size_t Width() const { return static_cast<size_t>(ColHigh - ColLow + 1); }
  // The index of a code; Codes.size() outside the block.
  size_t Index(uint8_t row, uint8_t col) const {
    if (Codes.empty() || row < RowLow || row > RowHigh || col < ColLow || col > ColHigh) return Codes.size();
    return (row - RowLow) * Width() + (col - ColLow);
  }
  uint16_t* At(uint8_t row, uint8_t col) {
    const size_t k = Index(row, col);
    return k < Codes.size() ? &Codes[k] : nullptr;
  }
  uint16_t Get(uint8_t row, uint8_t col) const {
    const size_t k = Index(row, col);
    return k < Codes.size() ? Codes[k] : 0;
  }
};

class TTableConverter final : public TMyTextConverter {
 public:
  explicit TTableConverter(const TTableSpec& spec) : TMyTextConverter(spec.Name, spec.Forms) {
    for (int k = 0; k < 128; ++k) single_[k] = static_cast<uint16_t>(HexCode(spec.Single + 4 * k, 4));
    double_.Load(spec.Double, spec.DoubleExtent);
    triple_.Load(spec.Triple, spec.TripleExtent);
    for (const char* p = spec.Patch; *p; p += 10) {
      const uint32_t bytes = HexCode(p, 6);
      uint16_t* code = bytes > 0xFFFF
                           ? (bytes >> 16 == spec.TripleLead ? triple_.At(bytes >> 8 & 0xFF, bytes & 0xFF) : nullptr)
                           : double_.At(bytes >> 8 & 0xFF, bytes & 0xFF);
      if (code) *code = static_cast<uint16_t>(HexCode(p + 6, 4));
    }
    // The encoding is the inverse of the decoding (of codes that decode to
    // the same character the last one wins) but for the listed characters.
    encode_.assign(0x10000, 0);
    for (int k = 0; k < 128; ++k)
      if (single_[k]) encode_[single_[k]] = static_cast<uint32_t>(0x80 + k);
    Invert(double_, 0);
    Invert(triple_, spec.TripleLead);
    for (const char* p = spec.Encode; *p; p += 10) encode_[HexCode(p, 4)] = HexCode(p + 4, 6);
  }

  void FromUtf8(std::string_view utf8, std::string& out) const override {
    out.reserve(out.size() + utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
      const size_t ascii = AsciiPrefixLength(reinterpret_cast<const uint8_t*>(utf8.data()) + i, utf8.size() - i);
      out.append(utf8.data() + i, ascii);
      i += ascii;
      if (i == utf8.size()) break;
      char32_t c;
      if (!NextUtf8(utf8, i, c)) RaiseNotConvertible(Name(), "the text is not well-formed UTF-8");
      const uint32_t code = c < 0x10000 ? encode_[c] : 0;
      if (code == 0) RaiseNotConvertible(Name(), CodePointText(c));
      if (code > 0xFFFF) out += static_cast<char>(code >> 16);
      if (code > 0xFF) out += static_cast<char>(code >> 8 & 0xFF);
      out += static_cast<char>(code & 0xFF);
    }
  }

  void ToUtf8(const uint8_t* data, size_t size, std::string& out) const override {
    out.reserve(out.size() + size * 2);
    size_t i = 0;
    while (i < size) {
      const size_t ascii = AsciiPrefixLength(data + i, size - i);
      out.append(reinterpret_cast<const char*>(data) + i, ascii);
      i += ascii;
      if (i == size) break;
      const size_t length = Forms().CharLength(data + i, size - i);
      uint16_t c = 0;
      if (length == 2)
        c = double_.Get(data[i], data[i + 1]);
      else if (length == 3)
        c = triple_.Get(data[i + 1], data[i + 2]);
      else if (length == 1)
        c = single_[data[i] - 0x80];
      AppendUtf8(out, c ? c : kReplacement);
      i += length ? length : 1;
    }
  }

 private:
  void Invert(const TCodeBlock& block, uint8_t prefix) {
    if (block.Codes.empty()) return;
    uint8_t bytes[3] = {prefix, 0, 0};
    uint8_t* const pair = prefix ? bytes + 1 : bytes;
    const size_t length = prefix ? 3 : 2;
    for (unsigned row = block.RowLow; row <= block.RowHigh; ++row) {
      for (unsigned col = block.ColLow; col <= block.ColHigh; ++col) {
        const uint16_t c = block.Get(static_cast<uint8_t>(row), static_cast<uint8_t>(col));
        pair[0] = static_cast<uint8_t>(row), pair[1] = static_cast<uint8_t>(col);
        if (c && Forms().CharLength(bytes, length) == length)
          encode_[c] = (prefix ? static_cast<uint32_t>(prefix) << 16 : 0) | row << 8 | col;
      }
    }
  }

  std::array<uint16_t, 128> single_{};
  TCodeBlock double_, triple_;
  std::vector<uint32_t> encode_;
};

// ---- the other sets, through iconv ------------------------------------------

// MySQL's name of a set the local servers may lack, the iconv name of the
// same table and how the servers tell its characters' bytes. Its text goes
// through the C library's table, which no server here can confirm; the
// literal writer's escaping on the converted bytes keeps it safe all the
// same.
constexpr struct {
  const char* My;
  const char* Iconv;
  const char* Forms;
} kIconvNames[] = {
    {"gb18030", "GB18030", "81-FE/40-7E,80-FE 81-FE/30-39/81-FE/30-39"},
};

class TIconvConverter final : public TMyTextConverter {
 public:
  TIconvConverter(std::string name, std::string iconvName, std::string_view forms)
      : TMyTextConverter(std::move(name), forms), iconvName_(std::move(iconvName)) {}

  void FromUtf8(std::string_view utf8, std::string& out) const override {
    if (IsAsciiText(utf8)) {
      out.append(utf8);
      return;
    }
    Run(iconvName_.c_str(), "UTF-8", utf8, out, true);
  }

  void ToUtf8(const uint8_t* data, size_t size, std::string& out) const override {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (AsciiPrefixLength(data, size) == size) {
      out.append(text);
      return;
    }
    Run("UTF-8", iconvName_.c_str(), text, out, false);
  }

 private:
  // One conversion; iconv descriptors are not shared between threads, so
  // each call opens its own. Encoding raises where decoding writes U+FFFD.
  void Run(const char* to, const char* from, std::string_view in, std::string& out, bool strict) const {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) throw CharsetNoConversionError(Name());
    struct Closer {
      iconv_t cd;
      ~Closer() { iconv_close(cd); }
    } closer{cd};
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    const size_t start = out.size();
    size_t used = start;
    out.resize(start + in.size() * 4 + 16);
    for (;;) {
      char* dst = out.data() + used;
      size_t room = out.size() - used;
      const size_t rc = iconv(cd, left ? &src : nullptr, &left, &dst, &room);
      const int err = errno;
      used = out.size() - room;
      if (rc != static_cast<size_t>(-1)) {
        if (left == 0) break;
        continue;
      }
      if (err == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      if (strict) RaiseNotConvertible(Name(), "a character has no form in it");
      out.resize(used);
      AppendUtf8(out, kReplacement);
      used = out.size();
      out.resize(used + left * 4 + 16);
      ++src;
      --left;
      if (left == 0) break;
    }
    out.resize(used);
  }

  std::string iconvName_;
};

// ---- swe7: read, never written ----------------------------------------------

// swe7 is 7-bit ASCII with ten of its punctuation bytes standing for Swedish
// letters (0x5B is Ä, ...), read here as the server's table reads them.
// No text is written in it: the server's lexer takes those bytes for the
// ASCII syntax they look like, so neither ASCII text (which the server
// would read as the letters) nor the letters (which would be quotes and
// backslashes to the lexer) can go out as what they are.
class TSwe7Reader final : public TMyTextConverter {
 public:
  TSwe7Reader() : TMyTextConverter("swe7", "") {}
  bool AsciiReadsAsAscii() const noexcept override { return false; }
  void FromUtf8(std::string_view, std::string&) const override {
    throw CharsetNoConversionError(Name());
  }
  void ToUtf8(const uint8_t* data, size_t size, std::string& out) const override {
    out.reserve(out.size() + size);
    for (size_t i = 0; i < size; ++i) {
      const uint8_t b = data[i];
      char32_t c = b;
      switch (b) {
        case 0x40: c = 0xC9; break;
        case 0x5B: c = 0xC4; break;
        case 0x5C: c = 0xD6; break;
        case 0x5D: c = 0xC5; break;
        case 0x5E: c = 0xDC; break;
        case 0x60: c = 0xE9; break;
        case 0x7B: c = 0xE4; break;
        case 0x7C: c = 0xF6; break;
        case 0x7D: c = 0xE5; break;
        case 0x7E: c = 0xFC; break;
        default:
          if (b >= 0x7F) c = kReplacement;  // no character of the set
      }
      AppendUtf8(out, c);
    }
  }
};

struct TConverterRegistry {
  std::mutex lock;
  std::vector<std::unique_ptr<TMyTextConverter>> made;
};

TConverterRegistry& Registry() {
  static auto* registry = new TConverterRegistry();  // lives until exit
  return *registry;
}
const TProcessLockEntry kRegistryLockEntry(Registry().lock, TProcessLockRank::MySqlCharsetConverters);

}  // namespace

size_t AsciiPrefixLength(const uint8_t* data, size_t size) noexcept {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

bool IsPassThroughCharset(std::string_view name) {
  return name.empty() || name == "utf8" || name == "utf8mb3" || name == "utf8mb4" || name == "binary";
}

const TMyTextConverter* MyTextConverter(std::string_view name) {
  if (IsPassThroughCharset(name)) return nullptr;
  TConverterRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const auto& c : r.made)
    if (c->Name() == name) return c.get();
  for (const TTableSpec& spec : kTableSpecs)
    if (name == spec.Name) return r.made.emplace_back(std::make_unique<TTableConverter>(spec)).get();
  for (const auto& n : kIconvNames) {
    if (name != n.My) continue;
    iconv_t probe = iconv_open(n.Iconv, "UTF-8");
    if (probe == reinterpret_cast<iconv_t>(-1)) break;
    iconv_close(probe);
    return r.made.emplace_back(std::make_unique<TIconvConverter>(n.My, n.Iconv, n.Forms)).get();
  }
  throw CharsetNoConversionError(name);
}

// The reader of a wide set: results (values, numbers written as text,
// column names) may come in one; no statement is written in one.
class TWideReader final : public TMyTextConverter {
 public:
  explicit TWideReader(std::string name) : TMyTextConverter(std::move(name), "") {}
  bool AsciiReadsAsAscii() const noexcept override { return false; }
  void FromUtf8(std::string_view, std::string&) const override {
    throw CharsetNoConversionError(Name());
  }
  void ToUtf8(const uint8_t* data, size_t size, std::string& out) const override {
    out += WideToUtf8(std::string_view(reinterpret_cast<const char*>(data), size), Name());
  }
};

const TMyTextConverter* MyTextReader(std::string_view name) {
  if (name == "swe7") {
    static const TSwe7Reader reader;  // never changes, lives until exit
    return &reader;
  }
  if (IsWideCharset(name)) {
    // Never change, live until exit.
    static const TWideReader ucs2("ucs2"), utf16("utf16"), utf16le("utf16le"), utf32("utf32");
    for (const TWideReader* wide : {&ucs2, &utf16, &utf16le, &utf32})
      if (name == wide->Name()) return wide;
  }
  return MyTextConverter(name);
}

const std::bitset<256>* LineCommentBytes(std::string_view set) {
  struct TClasses {
    std::string_view Set;
    std::bitset<256> Bytes;
  };
  // Built once, never changed, never freed.
  static const std::vector<TClasses>* const classes = [] {
    auto* made = new std::vector<TClasses>();
    for (const TLineCommentSpec& spec : kLineCommentBytes) {
      TClasses& c = made->emplace_back(TClasses{spec.Set, {}});
      for (const char* p = spec.Bytes; p[0] && p[1]; p += 2) c.Bytes.set(HexCode(p, 2));
    }
    return made;
  }();
  // The names a server answers for its UTF-8 sets, and the connection's
  // default.
  if (set.empty() || set == "utf8") set = "utf8mb4";
  for (const TClasses& c : *classes)
    if (c.Set == set) return &c.Bytes;
  return nullptr;
}

const std::bitset<256>* Utf8LineCommentBytes() {
  static const std::bitset<256>* const bytes = LineCommentBytes("utf8mb4");
  return bytes;
}

std::string_view CollationCharsetName(uint32_t id) {
  if (id == 63) return "binary";
  const auto* end = std::end(kCollationSets);
  const auto* at = std::lower_bound(std::begin(kCollationSets), end, id,
                                    [](const TCollationSet& c, uint32_t key) { return c.Id < key; });
  return at != end && at->Id == id ? at->Set : "";
}

namespace {

// The collation ids of the wide sets (MySQL's and MariaDB's), ascending.
constexpr uint16_t kUcs2Ids[] = {35,  90,  128, 129, 130, 131, 132,  133,  134,  135,  136,  137,
                                 138, 139, 140, 141, 142, 143, 144,  145,  146,  147,  148,  149,
                                 150, 151, 159, 640, 641, 642, 1059, 1114, 1152, 1174};
constexpr uint16_t kUtf16Ids[] = {54,  55,  101, 102, 103, 104, 105,  106,  107,  108,  109,  110,
                                  111, 112, 113, 114, 115, 116, 117,  118,  119,  120,  121,  122,
                                  123, 124, 672, 673, 674, 1078, 1079, 1125, 1147};
constexpr uint16_t kUtf16leIds[] = {56, 62, 1080, 1086};
constexpr uint16_t kUtf32Ids[] = {60,  61,  160, 161, 162, 163, 164,  165,  166,  167,  168,  169,
                                  170, 171, 172, 173, 174, 175, 176,  177,  178,  179,  180,  181,
                                  182, 183, 736, 737, 738, 1084, 1085, 1184, 1206};

template <size_t N>
bool HasId(const uint16_t (&ids)[N], uint32_t id) {
  return std::binary_search(std::begin(ids), std::end(ids), id);
}

}  // namespace

std::string_view WideCollationSet(uint32_t id) {
  if (HasId(kUcs2Ids, id)) return "ucs2";
  if (HasId(kUtf16Ids, id)) return "utf16";
  if (HasId(kUtf16leIds, id)) return "utf16le";
  if (HasId(kUtf32Ids, id)) return "utf32";
  return {};
}

std::string WideToUtf8(std::string_view bytes, std::string_view set) {
  std::string out;
  out.reserve(bytes.size());
  ByteReader r(bytes);
  const bool utf32 = set == "utf32";
  const bool little = set == "utf16le";
  const bool pairs = set != "ucs2";
  const size_t unit = utf32 ? 4 : 2;
  const auto next16 = [&r, little]() -> char32_t { return little ? r.U16LE() : r.U16BE(); };
  while (r.Remaining() >= unit) {
    char32_t c = utf32 ? r.U32BE() : next16();
    if (utf32) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lead surrogate and the trail after it make one character in
      // UTF-16; any other surrogate (and every one in UCS-2) is none.
      const char32_t lead = c;
      c = kReplacement;
      if (pairs && lead <= 0xDBFF && r.Remaining() >= 2) {
        const size_t at = r.Position();
        const char32_t trail = next16();
        if (trail >= 0xDC00 && trail <= 0xDFFF)
          c = 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
        else
          r.Seek(at);
      }
    }
    AppendUtf8(out, c);
  }
  if (r.Remaining() > 0) AppendUtf8(out, kReplacement);
  return out;
}

}  // namespace zq
