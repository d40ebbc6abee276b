// Character-set converters; see MyCharsets.h.
#include "mysql/MyCharsets.h"

#include <iconv.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include "support/ProcessLocks.h"

namespace zq {

namespace {

#include "mysql/MyCharsetTables.inc"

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

// ---- the sets with tables of their own -------------------------------------

struct TTableSpec {
  const char* Name;
  const char* Single;  // 128 codes, bytes 0x80-0xFF
  const char* Double;  // lead rows of trail codes; nullptr for a single-byte set
  uint8_t LeadLow, LeadHigh, TrailLow, TrailHigh;  // extent of Double
  // Byte ranges (inclusive pairs; (1, 0) is an unused pair) of the valid
  // lead and trail bytes, as the servers tell a character's bytes.
  std::array<uint8_t, 4> Leads;
  std::array<uint8_t, 6> Trails;
};

constexpr TTableSpec kTableSpecs[] = {
    {"latin1", kLatin1Single, nullptr, 0, 0, 0, 0, {1, 0, 1, 0}, {1, 0, 1, 0, 1, 0}},
    {"gbk", kGbkSingle, kGbkDouble, 0x81, 0xFE, 0x40, 0xFE, {0x81, 0xFE, 1, 0}, {0x40, 0x7E, 0x80, 0xFE, 1, 0}},
    {"big5", kBig5Single, kBig5Double, 0xA1, 0xF9, 0x40, 0xFE, {0xA1, 0xF9, 1, 0}, {0x40, 0x7E, 0xA1, 0xFE, 1, 0}},
    {"euckr", kEuckrSingle, kEuckrDouble, 0x81, 0xFE, 0x41, 0xFE, {0x81, 0xFE, 1, 0},
     {0x41, 0x5A, 0x61, 0x7A, 0x81, 0xFE}},
    {"sjis", kSjisSingle, kSjisDouble, 0x81, 0xFC, 0x40, 0xFC, {0x81, 0x9F, 0xE0, 0xFC},
     {0x40, 0x7E, 0x80, 0xFC, 1, 0}},
};

uint16_t HexCode(const char* p) {
  uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char h = p[k];
    v = static_cast<uint16_t>(v * 16 + (h <= '9' ? h - '0' : h - 'A' + 10));
  }
  return v;
}

class TTableConverter final : public TMyTextConverter {
 public:
  explicit TTableConverter(const TTableSpec& spec) : TMyTextConverter(spec.Name), spec_(spec) {
    for (int k = 0; k < 128; ++k) single_[k] = HexCode(spec.Single + 4 * k);
    if (spec.Double) {
      width_ = static_cast<size_t>(spec.TrailHigh - spec.TrailLow + 1);
      double_.resize(static_cast<size_t>(spec.LeadHigh - spec.LeadLow + 1) * width_);
      for (size_t k = 0; k < double_.size(); ++k) double_[k] = HexCode(spec.Double + 4 * k);
    }
    for (size_t k = 0; k + 1 < spec.Leads.size(); k += 2)
      for (unsigned b = spec.Leads[k]; b <= spec.Leads[k + 1]; ++b) lead_.set(b);
    for (size_t k = 0; k + 1 < spec.Trails.size(); k += 2)
      for (unsigned b = spec.Trails[k]; b <= spec.Trails[k + 1]; ++b) trail_.set(b);
    // The encoding is the inverse of the decoding; of codes that decode to
    // the same character the last one wins, as in the servers.
    encode_.assign(0x10000, 0);
    for (int k = 0; k < 128; ++k)
      if (single_[k]) encode_[single_[k]] = static_cast<uint16_t>(0x80 + k);
    for (size_t k = 0; k < double_.size(); ++k) {
      if (!double_[k]) continue;
      const auto lead = static_cast<unsigned>(spec.LeadLow + k / width_);
      const auto trail = static_cast<unsigned>(spec.TrailLow + k % width_);
      if (lead_[lead] && trail_[trail]) encode_[double_[k]] = static_cast<uint16_t>(lead << 8 | trail);
    }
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
      const uint16_t code = c < 0x10000 ? encode_[c] : 0;
      if (code == 0) RaiseNotConvertible(Name(), CodePointText(c));
      if (code > 0xFF) out += static_cast<char>(code >> 8);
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
      const uint8_t b = data[i];
      if (single_[b - 0x80]) {
        AppendUtf8(out, single_[b - 0x80]);
        ++i;
      } else if (lead_[b] && i + 1 < size && trail_[data[i + 1]]) {
        const uint8_t t = data[i + 1];
        const uint16_t c = b >= spec_.LeadLow && b <= spec_.LeadHigh && t >= spec_.TrailLow && t <= spec_.TrailHigh
                               ? double_[(b - spec_.LeadLow) * width_ + (t - spec_.TrailLow)]
                               : 0;
        AppendUtf8(out, c ? c : kReplacement);
        i += 2;
      } else {
        AppendUtf8(out, kReplacement);
        ++i;
      }
    }
  }

 private:
  const TTableSpec& spec_;
  std::array<uint16_t, 128> single_{};
  std::vector<uint16_t> double_;
  size_t width_ = 0;
  std::bitset<256> lead_;
  std::bitset<256> trail_;
  std::vector<uint16_t> encode_;
};

// ---- the other sets, through iconv ------------------------------------------

// MySQL's name of a set and the iconv name of the same table.
constexpr struct {
  const char* My;
  const char* Iconv;
} kIconvNames[] = {
    {"cp850", "CP850"},         {"hp8", "HP-ROMAN8"},      {"koi8r", "KOI8-R"},     {"latin2", "ISO-8859-2"},
    {"ascii", "ASCII"},         {"ujis", "EUC-JP"},        {"hebrew", "ISO-8859-8"}, {"tis620", "TIS-620"},
    {"koi8u", "KOI8-U"},        {"gb2312", "GB2312"},      {"greek", "ISO-8859-7"}, {"cp1250", "CP1250"},
    {"latin5", "ISO-8859-9"},   {"armscii8", "ARMSCII-8"}, {"cp866", "CP866"},      {"macce", "MAC-CENTRALEUROPE"},
    {"macroman", "MACINTOSH"},  {"cp852", "CP852"},        {"latin7", "ISO-8859-13"}, {"cp1251", "CP1251"},
    {"cp1256", "CP1256"},       {"cp1257", "CP1257"},      {"geostd8", "GEORGIAN-PS"}, {"cp932", "CP932"},
    {"eucjpms", "EUC-JP-MS"},   {"gb18030", "GB18030"},
};

class TIconvConverter final : public TMyTextConverter {
 public:
  TIconvConverter(std::string name, std::string iconvName)
      : TMyTextConverter(std::move(name)), iconvName_(std::move(iconvName)) {}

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
    if (cd == reinterpret_cast<iconv_t>(-1)) throw EMyCharsetError(Format(myconsts::SCharsetNoConversion, {Name()}));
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
    return r.made.emplace_back(std::make_unique<TIconvConverter>(n.My, n.Iconv)).get();
  }
  throw EMyCharsetError(Format(myconsts::SCharsetNoConversion, {std::string(name)}));
}

std::string_view CollationCharsetName(uint32_t id) {
  // MariaDB numbers a NO PAD collation 1024 above its PAD SPACE twin.
  const uint32_t base = id >= 1024 && id < 2048 ? id - 1024 : id;
  switch (base) {
    case 5:
    case 8:
    case 15:
    case 31:
    case 47:
    case 48:
    case 49:
    case 94: return "latin1";
    case 1:
    case 84: return "big5";
    case 13:
    case 88: return "sjis";
    case 19:
    case 85: return "euckr";
    case 28:
    case 87: return "gbk";
    case 63: return id == 63 ? "binary" : "";
    default: return "";
  }
}

}  // namespace zq
