// The character-set converters: every code of the own tables round-trips,
// ASCII stays ASCII, bad input is refused (encoding) or replaced
// (decoding), and, the property the escaping rests on, a text literal
// written for a session of the set ends exactly where a server reading it
// in that set ends it, even with a table that writes a character as a
// quote, a backslash or a lone lead byte. (The tables themselves are compared with a live server by
// tests/python/test_charsets.py.)
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mysql/MyCharsets.h"
#include "mysql/MyClasses.h"

using namespace zq;

namespace {

const char* const kMultiByteSets[] = {"gbk", "big5", "euckr", "sjis", "cp932", "gb2312", "ujis", "eucjpms"};
const char* const kTableSets[] = {"latin1", "gbk",   "big5",  "euckr",  "sjis",    "cp932",  "gb2312",   "ujis",
                                  "eucjpms", "koi8r", "greek", "hebrew", "geostd8", "cp1256", "macroman", "tis620"};

std::string FromUtf8(const TMyTextConverter& c, std::string_view text) {
  std::string out;
  c.FromUtf8(text, out);
  return out;
}

std::string ToUtf8(const TMyTextConverter& c, std::string_view bytes) {
  std::string out;
  c.ToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

// How a server tells the bytes of one character in the set (its lead and
// trail byte ranges); 1 for a single byte.
size_t ServerCharLength(std::string_view set, const std::string& s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (i + 1 >= s.size()) return 1;
  const auto t = static_cast<uint8_t>(s[i + 1]);
  auto in = [](uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; };
  bool lead = false, trail = false;
  if (set == "ujis" || set == "eucjpms") {
    if (b == 0x8F && i + 2 < s.size() && in(t, 0xA1, 0xFE) && in(static_cast<uint8_t>(s[i + 2]), 0xA1, 0xFE))
      return 3;
    return (b == 0x8E && in(t, 0xA1, 0xDF)) || (in(b, 0xA1, 0xFE) && in(t, 0xA1, 0xFE)) ? 2 : 1;
  }
  if (set == "gbk") {
    lead = in(b, 0x81, 0xFE), trail = in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE);
  } else if (set == "big5") {
    lead = in(b, 0xA1, 0xF9), trail = in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE);
  } else if (set == "gb2312") {
    lead = in(b, 0xA1, 0xF7), trail = in(t, 0xA1, 0xFE);
  } else if (set == "sjis" || set == "cp932") {
    lead = in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC), trail = in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC);
  } else if (set == "euckr") {
    lead = in(b, 0x81, 0xFE), trail = in(t, 0x41, 0x5A) || in(t, 0x61, 0x7A) || in(t, 0x81, 0xFE);
  }
  return lead && trail ? 2 : 1;
}

// The content of the literal starting at s[0] (a quoted one, or
// _<set> X'..') as a server reads it in the set; end is where the literal
// stops (the index after its closing quote, npos when it does not close).
std::string ServerReadsLiteral(std::string_view set, const std::string& s, bool backslashEscapes, size_t& end) {
  std::string value;
  end = std::string::npos;
  if (s.starts_with("_")) {
    const size_t hex = s.find(" X'");
    if (hex == std::string::npos || s.compare(1, hex - 1, set) != 0) return value;
    size_t i = hex + 3;
    for (; i + 1 < s.size() && s[i] != '\''; i += 2) value += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    if (i < s.size() && s[i] == '\'') end = i + 1;
    return value;
  }
  size_t i = 1;
  while (i < s.size()) {
    const size_t n = ServerCharLength(set, s, i);
    if (n > 1) {
      value.append(s, i, n);
      i += n;
      continue;
    }
    const char c = s[i];
    if (c == '\\' && backslashEscapes && i + 1 < s.size()) {
      const char e = s[i + 1];
      value += e == '0' ? '\0' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 'Z' ? '\x1A' : e;
      i += 2;
      continue;
    }
    if (c == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        value += '\'';
        i += 2;
        continue;
      }
      end = i + 1;
      return value;
    }
    value += c;
    ++i;
  }
  end = std::string::npos;
  return value;
}

}  // namespace

TEST(MyCharsets, EveryCodeOfTheOwnTablesRoundTrips) {
  for (const char* name : kTableSets) {
    SCOPED_TRACE(name);
    const TMyTextConverter* c = MyTextConverter(name);
    ASSERT_NE(c, nullptr);
    int characters = 0, duplicates = 0;
    std::vector<std::string> codes;
    for (int b = 0x80; b < 0x100; ++b) codes.push_back(std::string(1, static_cast<char>(b)));
    for (int lead = 0x81; lead < 0xFF; ++lead) {
      for (int trail = 0x40; trail < 0xFF; ++trail) {
        codes.push_back({static_cast<char>(lead), static_cast<char>(trail)});
        if (lead >= 0xA1) codes.push_back({'\x8F', static_cast<char>(lead), static_cast<char>(trail)});
      }
    }
    for (const std::string& code : codes) {
      const std::string text = ToUtf8(*c, code);
      if (text == "\xEF\xBF\xBD" || text.size() < 2 || static_cast<uint8_t>(text[0]) < 0x80) continue;
      // Exactly one character (not a single byte followed by another).
      const auto lead = static_cast<uint8_t>(text[0]);
      const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (text.size() != len) continue;
      ++characters;
      // The same code, or (cp932's and eucjpms' duplicates) the one code
      // the server writes for that character.
      const std::string written = FromUtf8(*c, text);
      EXPECT_EQ(ToUtf8(*c, written), text) << std::hex << static_cast<int>(static_cast<uint8_t>(code[0]));
      if (written != code) ++duplicates;
    }
    const bool multiByte = std::find(std::begin(kMultiByteSets), std::end(kMultiByteSets), std::string_view(name)) !=
                           std::end(kMultiByteSets);
    EXPECT_GT(characters, multiByte ? 6000 : 80);
    EXPECT_LT(duplicates, 1000);
  }
}

TEST(MyCharsets, AsciiIsAsciiInEverySet) {
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  for (const char* name : {"latin1", "gbk", "big5", "euckr", "sjis", "cp932", "koi8r", "gb18030"}) {
    SCOPED_TRACE(name);
    const TMyTextConverter* c = MyTextConverter(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FromUtf8(*c, ascii), ascii);
    EXPECT_EQ(ToUtf8(*c, ascii), ascii);
  }
  // sjis reads 0x815F as the backslash too, but writes the backslash as 0x5C.
  EXPECT_EQ(ToUtf8(*MyTextConverter("sjis"), "\x81\x5F"), "\\");
  EXPECT_EQ(FromUtf8(*MyTextConverter("sjis"), "\\"), "\\");
}

TEST(MyCharsets, BadInputIsRefusedOrReplaced) {
  const TMyTextConverter& gbk = *MyTextConverter("gbk");
  struct Refused {
    const char* set;
    std::string utf8;
    const char* part;
  } refused[] = {
      {"gbk", "a\xf0\x9f\x98\x80", "U+1F600 has no form in it"},
      {"latin1", "\xe4\xb8\xad", "U+4E2D has no form in it"},
      {"gbk", "\x80", "not well-formed UTF-8"},           // a lone continuation byte
      {"gbk", "\xc0\x80", "not well-formed UTF-8"},       // overlong NUL
      {"gbk", "\xed\xa0\x80", "not well-formed UTF-8"},   // a surrogate
      {"big5", "\xe4\xb8", "not well-formed UTF-8"},      // cut short
      {"cp932", "\xf0\x9f\x98\x80", "has no form in it"},
      {"cp932", "\xc2\xa5", "U+00A5 has no form in it"},      // the C library writes 0x5C
      {"ujis", "\xe2\x80\xbe", "U+203E has no form in it"},  // ... and 0x7E
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.set);
    try {
      FromUtf8(*MyTextConverter(r.set), r.utf8);
      ADD_FAILURE() << "converted";
    } catch (const EMyCharsetError& e) {
      EXPECT_NE(std::string(e.what()).find(r.part), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.set), std::string::npos) << e.what();
    }
  }
  // Decoding replaces what is no character: a lead at the end, a lead with
  // a byte that cannot follow it (which is read again on its own), a
  // well-formed pair without a character.
  EXPECT_EQ(ToUtf8(gbk, "a\x81"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(gbk, "\x81\x30"), "\xEF\xBF\xBD" "0");
  EXPECT_EQ(ToUtf8(gbk, "\x80" "b"), "\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToUtf8(*MyTextConverter("big5"), "\xA3\xE1"), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(*MyTextConverter("cp932"), "\x81"), "\xEF\xBF\xBD");
}

TEST(MyCharsets, NamesAndCollations) {
  for (const char* pass : {"", "utf8", "utf8mb3", "utf8mb4", "binary"}) EXPECT_EQ(MyTextConverter(pass), nullptr);
  EXPECT_THROW(MyTextConverter("swe7"), EMyCharsetError);
  // swe7 is read as the server reads it (ten ASCII bytes are Swedish
  // letters, 0x7F and above no character), never written.
  const TMyTextConverter& swe7 = *MyTextReader("swe7");
  EXPECT_FALSE(swe7.AsciiReadsAsAscii());
  EXPECT_EQ(ToUtf8(swe7, "@[\\]^`{|}~ax_"), "\u00c9\u00c4\u00d6\u00c5\u00dc\u00e9\u00e4\u00f6\u00e5\u00fcax_");
  EXPECT_EQ(ToUtf8(swe7, "\x7f\x80\xff"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_THROW(FromUtf8(swe7, "x"), EMyCharsetError);
  EXPECT_EQ(MyTextReader("gbk"), MyTextConverter("gbk"));
  EXPECT_THROW(MyTextConverter("latin1; DROP"), EMyCharsetError);
  EXPECT_EQ(MyTextConverter("gbk"), MyTextConverter("gbk"));
  struct Case {
    uint32_t id;
    const char* set;
  } cases[] = {{8, "latin1"},   {47, "latin1"}, {1032, "latin1"}, {28, "gbk"},   {1111, "gbk"}, {1, "big5"},
               {84, "big5"},    {19, "euckr"},  {85, "euckr"},    {13, "sjis"},  {1112, "sjis"}, {63, "binary"},
               {95, "cp932"},   {12, "ujis"},   {97, "eucjpms"},  {51, "cp1251"}, {1119, "cp932"},
               {1087, ""},      {45, ""},       {33, ""},         {255, ""},     {2048, ""}};
  for (const Case& c : cases) EXPECT_EQ(CollationCharsetName(c.id), c.set) << c.id;
}

// A session's set whose table writes some characters as bytes the server
// reads otherwise (as the C library's cp932 writes U+00A5 as 0x5C): the
// literal writer must hold on the bytes whatever the table says.
class TMisreadConverter final : public TMyTextConverter {
 public:
  TMisreadConverter(const char* base, std::string misread)
      : TMyTextConverter(base, "81-9F,E0-FC/40-7E,80-FC"), base_(*MyTextConverter(base)), misread_(misread) {}
  void FromUtf8(std::string_view utf8, std::string& out) const override {
    size_t at;
    while ((at = utf8.find("\xc2\xa5")) != std::string_view::npos) {  // U+00A5
      base_.FromUtf8(utf8.substr(0, at), out);
      out += misread_;
      utf8.remove_prefix(at + 2);
    }
    base_.FromUtf8(utf8, out);
  }
  void ToUtf8(const uint8_t* data, size_t size, std::string& out) const override { base_.ToUtf8(data, size, out); }

 private:
  const TMyTextConverter& base_;
  std::string misread_;
};

TMyLiteralContext SessionOf(const TMyTextConverter& set) {
  TMyLiteralContext context;
  context.Utf8Session = false;
  context.Converter = &set;
  return context;
}

// Texts of characters whose last byte is a quote or backslash in the set,
// quotes, backslashes and controls: the literal written for a session of
// the set, converted as the statement is, must end where it was meant to
// and hold the converted text, read with backslash escapes or without.
TEST(MyCharsets, EscapedLiteralsEndWhereTheServerEndsThem) {
  const std::vector<std::string> pieces = {
      "'", "\\", "\"", std::string(1, '\0'), "\x1A", "\n", "a", "\xc2\xbf",  // ASCII, U+00BF
      "\xe4\xb9\x97",                                                       // U+4E57: gbk 81 5C
      "\xe5\x8a\x9f", "\xe8\xa8\xb1",                                       // big5 A5 5C
      "\xe3\x82\xbd", "\xe8\xa1\xa8",                                       // sjis 83 5C, 95 5C
      "\xea\xb0\x80", "\xef\xbd\xb1", "\xe2\x82\xac", "\xc3\xa9",
      "\xe4\xba\x9c", "\xef\xbd\x9e",                                       // ujis B0 A1, 8F A2 B7
      "\xc2\xa5", "\xe2\x80\xbe", "\xef\xbc\xbc",                           // U+00A5, U+203E, U+FF3C
  };
  std::mt19937 random(7);
  for (const char* name : kTableSets) {
    const TMyTextConverter& c = *MyTextConverter(name);
    for (bool backslashes : {true, false}) {
      for (int round = 0; round < 400; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
        std::string literal;
        std::string converted;
        try {
          converted = FromUtf8(c, text);
        } catch (const EMyCharsetError&) {
          // A character the set has no form for: refused here too.
          EXPECT_THROW(AppendTextLiteral(literal, text, SessionOf(c)), EMyCharsetError);
          continue;
        }
        AppendTextLiteral(literal, text, SessionOf(c));
        const std::string sent = FromUtf8(c, literal + " OR 1=1");
        size_t end = 0;
        const std::string value = ServerReadsLiteral(name, sent, backslashes, end);
        ASSERT_EQ(end, sent.size() - 7) << name << " " << text;
        EXPECT_EQ(value, converted) << name;
      }
    }
  }
}

TEST(MyCharsets, ATableWritingAsciiOrALoneLeadEndsNoLiteral) {
  const std::string payload = "\xc2\xa5'; DROP TABLE decoy; #";
  for (bool backslashes : {true, false}) {
    SCOPED_TRACE(backslashes);
    // U+00A5 as 0x5C: the backslash is escaped like any other.
    const TMisreadConverter asBackslash("sjis", "\\");
    std::string literal;
    AppendTextLiteral(literal, payload, SessionOf(asBackslash));
    const std::string sent = FromUtf8(asBackslash, literal);
    size_t end = 0;
    EXPECT_EQ(ServerReadsLiteral("sjis", sent, backslashes, end), "\\'; DROP TABLE decoy; #");
    EXPECT_EQ(end, sent.size());
    // U+00A5 as a lone lead byte, which the server would join with the
    // escaping backslash or the closing quote: refused.
    const TMisreadConverter asLead("sjis", "\x81");
    literal.clear();
    EXPECT_THROW(AppendTextLiteral(literal, payload, SessionOf(asLead)), EMyCharsetError);
    EXPECT_THROW(AppendTextLiteral(literal, "\xc2\xa5", SessionOf(asLead)), EMyCharsetError);
  }
}

// Results a session sends in a wide set: read back to the text iconv (not
// ours) wrote them from, by the collation ids the server gives them; bytes
// that are no text of the set become U+FFFD, never a fault.
TEST(MyCharsets, WideResultsReadAsTheirSet) {
  EXPECT_EQ(WideCollationSet(54), "utf16");
  EXPECT_EQ(WideCollationSet(56), "utf16le");
  EXPECT_EQ(WideCollationSet(35), "ucs2");
  EXPECT_EQ(WideCollationSet(160), "utf32");
  EXPECT_EQ(WideCollationSet(45), "");
  EXPECT_EQ(WideCollationSet(63), "");
  const struct {
    const char* set;
    const char* iconvName;
  } sets[] = {{"utf16", "UTF-16BE"}, {"utf16le", "UTF-16LE"}, {"ucs2", "UCS-2BE"}, {"utf32", "UTF-32BE"}};
  // "a", "ä", "€", a character beyond the BMP (not in UCS-2).
  const std::string texts[] = {"a", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const auto& s : sets) {
    iconv_t cd = iconv_open(s.iconvName, "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << s.iconvName;
    for (const std::string& text : texts) {
      if (std::string_view(s.set) == "ucs2" && text.size() == 4) continue;
      std::string in = text + "x" + text;
      char out[64];
      char* inp = in.data();
      char* outp = out;
      size_t inLeft = in.size(), outLeft = sizeof out;
      ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1)) << s.set;
      EXPECT_EQ(WideToUtf8(std::string_view(out, sizeof out - outLeft), s.set), in) << s.set;
    }
    iconv_close(cd);
  }
  // A lone surrogate, a pair cut short, a value past U+10FFFF, a byte left.
  EXPECT_EQ(WideToUtf8(std::string("\xdc\x00\x00\x61", 4), "utf16"), "\xef\xbf\xbd" "a");
  EXPECT_EQ(WideToUtf8(std::string("\xd8\x3d", 2), "utf16"), "\xef\xbf\xbd");
  EXPECT_EQ(WideToUtf8(std::string("\xd8\x3d\xde\x00", 4), "ucs2"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(WideToUtf8(std::string("\x00\x11\x00\x00", 4), "utf32"), "\xef\xbf\xbd");
  EXPECT_EQ(WideToUtf8(std::string("\x00\x61\x62", 3), "utf16"), "a\xef\xbf\xbd");
  // Random bytes: the output is as long as its units allow, whatever they are.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (const auto& s : sets) {
      const std::string text = WideToUtf8(bytes, s.set);
      EXPECT_LE(text.size(), bytes.size() * 3 + 3);
    }
  }
}
