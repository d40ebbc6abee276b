// Encodings checked against Python's codecs (well-formed UTF-8 and UTF-16 in
// both byte orders), glibc iconv for code page 1252 (both ways), and the
// decoder's own rules for malformed UTF-8 and odd-length UTF-16.
#include <gtest/gtest.h>

#include "common/Vectors.h"

#include <fstream>
#include <sstream>

#include "support/Encoding.h"
#include "support/ZqFunctions.h"

using namespace zq;

namespace {

std::vector<std::vector<std::string>> ReadVectors(const std::string& name) { return zqtest::LoadTable(name); }

// Copies the bytes one for one without decoding, so malformed sequences and zero bytes reach the
// decoder unchanged.
std::string Narrow(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Joins byte pairs low byte first, without using the encodings under test: E9 00 becomes 0x00E9.
// The halves of a surrogate pair stay two units, and an odd last byte is dropped by the division.
std::u16string WideLE(const TBytes& b) {
  std::u16string w(b.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return w;
}

// Gives four digits and a space per unit, so two results are equal exactly when their units are. A
// mismatch then prints readably even for unpaired surrogates or control characters.
std::string Hex16(const std::u16string& w) {
  std::string out;
  for (char16_t c : w) out += Format("%04X ", {unsigned(c)});
  return out;
}

// Restores the process code page after a test that changes it.
class CodePageTest : public ::testing::Test {
 protected:
  // The code page is shared by the whole process, and other tests expect Default() to be UTF-8.
  // Resetting it here also covers a test that a failed ASSERT ended early.
  void TearDown() override { SetAnsiCodePage(65001); }
};

}  // namespace

TEST(Encoding, WellFormedTextMatchesPython) {
  auto rows = ReadVectors("encoding/utf8_utf16.txt");
  // An empty or cut vector file would otherwise let the loop pass with little or nothing checked.
  ASSERT_GT(rows.size(), 200u);
  const Encoding& utf8 = Encoding::UTF8();
  const Encoding& le = Encoding::Unicode();
  const Encoding& be = Encoding::BigEndianUnicode();
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const TBytes u8 = HexToBytes(row[0]), u16le = HexToBytes(row[1]), u16be = HexToBytes(row[2]);
    const std::string narrow = Narrow(u8);
    const std::u16string wide = WideLE(u16le);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(Utf8Decode(narrow), wide);
    EXPECT_EQ(Utf8Encode(wide), narrow);
    EXPECT_EQ(utf8.GetWideString(u8), wide);
    EXPECT_EQ(utf8.GetBytes(wide), u8);
    EXPECT_EQ(utf8.GetBytes(narrow), u8);
    EXPECT_EQ(utf8.GetString(u8), narrow);
    EXPECT_EQ(le.GetBytes(wide), u16le);
    // The narrow overload takes UTF-8 text, so it must give the same bytes as the wide overload
    // above.
    EXPECT_EQ(le.GetBytes(narrow), u16le);
    EXPECT_EQ(le.GetWideString(u16le), wide);
    EXPECT_EQ(le.GetAnsiString(u16le), narrow);
    EXPECT_EQ(be.GetBytes(wide), u16be);
    EXPECT_EQ(be.GetBytes(narrow), u16be);
    EXPECT_EQ(be.GetWideString(u16be), wide);
    EXPECT_EQ(be.GetString(u16be), narrow);
  }
}

TEST(Encoding, NonAsciiAtEveryPositionOfAnAsciiRun) {
  // Crosses the 16-byte block boundaries of the ASCII fast paths.
  for (size_t pos = 0; pos < 40; ++pos) {
    // These take 2, 3, 4 and 1 bytes in UTF-8. The third is a surrogate pair in UTF-16, and 0x7F
    // is the highest value that still counts as ASCII.
    for (std::u16string_view special : {u"\u00e9", u"\u20ac", u"\U0001F600", u"\x7f"}) {
      std::u16string w(48, u'a');
      // Replaces one unit, so the pair makes the string 49 units long while the others keep it at
      // 48.
      w.replace(pos, 1, special);
      const std::string n = Utf8Encode(w);
      EXPECT_EQ(Utf8Decode(n), w) << pos;
      // The 47 remaining letters take one byte each; with the euro sign the total is 47 + 3 = 50.
      EXPECT_EQ(n.size(), 47 + Utf8Encode(std::u16string(special)).size()) << pos;
    }
  }
}

TEST(Encoding, MalformedUtf8GivesOneQuestionMarkPerSequence) {
  struct Case {
    const char* hex;
    std::u16string expected;
  };
  // How much one mark covers depends on where the sequence breaks. In e228a1 enough bytes follow,
  // but 28 is no continuation byte, so the mark covers e2 alone, 28 decodes as "(" and a1 is a
  // stray. In f09f9841 the mark covers f0 9f 98, and 41 decodes as "A".
  const Case cases[] = {
      {"c328", u"?("},                 // cut two-byte sequence; 28 decoded on its own
      {"41e282", u"A??"},              // too few bytes left: the lead alone, then a stray byte
      {"e282ac", u"\u20ac"},
      {"80", u"?"},                    // stray continuation byte
      {"8080", u"??"},
      {"c080", u"?"},                  // overlong two-byte forms
      {"c1bf", u"?"},
      {"c280", u"\u0080"},
      {"e08080", u"?"},                // overlong three-byte forms
      {"e09fbf", u"?"},
      {"e0a080", u"\u0800"},
      {"eda080", u"?"},                // surrogates
      {"edbfbf", u"?"},
      {"efbfbd", u"\ufffd"},
      {"efbfbe", u"?"},                // above U+FFFD
      {"efbfbf", u"?"},
      {"f09f9880", u"\U0001F600"},     // D83D DE00
      {"f08fbfbf", u"?"},              // overlong four-byte form
      {"f4908080", u"?"},              // above U+10FFFF
      {"f48fbfbf", u"\U0010FFFF"},
      {"f888808080", u"?"},            // five, six and seven bytes
      {"fc8480808080", u"?"},
      {"fe808080808080", u"?"},
      {"ff41", u"?A"},
      {"e228a1", u"?(?"},
      {"f09f9841", u"?A"},
      {"41c3", u"A?"},
      {"7878787878787878787878787878787878787878c328", u"xxxxxxxxxxxxxxxxxxxx?("},
  };
  for (const Case& c : cases) {
    const TBytes b = HexToBytes(c.hex);
    EXPECT_EQ(Hex16(Utf8Decode(Narrow(b))), Hex16(c.expected)) << c.hex;
    EXPECT_EQ(Hex16(Encoding::UTF8().GetWideString(b)), Hex16(c.expected)) << c.hex;
    // The UTF-16 encodings read narrow text through the same decoder.
    EXPECT_EQ(Encoding::Unicode().GetBytes(Narrow(b)), Encoding::Unicode().GetBytes(c.expected)) << c.hex;
  }
}

namespace {

// The decoding rules written out one step at a time, without any fast path.
std::u16string ReferenceDecode(const TBytes& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // Counts the leading one bits, which give the sequence length: E2 is 11100010, so n is 3. A
    // stray continuation byte gives 1 and FF gives 8.
    size_t n = 0;
    while (n < 8 && (b & (0x80 >> n))) ++n;
    // Here b is at least 0x80, so n is at least 1 and n - 1 cannot wrap. In 41e282 the lead at
    // index 1 wants two more bytes and has one; n drops to 1, the lead becomes a mark, and 82 is
    // read next as a stray.
    if (in.size() - i - 1 < n - 1) n = 1;
    size_t k = 1;
    while (k < n && (in[i + k] & 0xC0) == 0x80) ++k;
    // Skips the lead and the continuation bytes that matched, but not the byte that broke the
    // sequence, which is decoded on its own in the next pass.
    if (k < n) {
      out += u'?';
      i += k;
      continue;
    }
    // The mask keeps the payload bits of the lead. For e2 82 ac it leaves 2, then the loop gives
    // 0x82 and 0x20AC. For other lengths the value does not matter, since no branch below accepts
    // them.
    uint32_t v = n >= 2 && n <= 4 ? (b & (0x7F >> n)) : 0;
    for (size_t j = 1; j < n; ++j) v = (v << 6) | (in[i + j] & 0x3F);
    // The lower bound in each branch rejects overlong forms: c0 80 decodes to 0, which is below
    // 0x80, and falls through to the question mark.
    if (n == 2 && v >= 0x80) {
      out += static_cast<char16_t>(v);
    } else if (n == 3 && v >= 0x800 && v <= 0xFFFD && (v < 0xD800 || v > 0xDFFF)) {
      out += static_cast<char16_t>(v);
    } else if (n == 4 && v >= 0x10000 && v <= 0x10FFFF) {
      // Splits the value into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper bits are
      // 0x3D and its low ten bits 0x200, giving D83D DE00.
      out += static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      out += u'?';
    }
    // A complete sequence with a rejected value is consumed whole, which is why e08080 gives one
    // mark and not three.
    i += n;
  }
  return out;
}

}  // namespace

TEST(Encoding, DecoderAgreesWithTheRulesOnRandomBytes) {
  // Bytes drawn mostly from ASCII runs, continuation bytes and lead bytes,
  // so that whole, cut and overlong sequences all occur next to the
  // 16-byte ASCII blocks.
  uint32_t seed = 12345;
  // The comma operator updates the seed first and then returns 16 of its bits. The lowest eight
  // are left out because they repeat with short periods in this kind of generator. The fixed start
  // value makes each run test the same inputs.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 89, so empty input is possible and long inputs span several blocks.
    TBytes in(next() % 90);
    for (auto& b : in) {
      switch (next() % 6) {
        case 0:
        case 1: b = static_cast<uint8_t>(0x20 + next() % 0x5F); break;
        case 2:
        case 3: b = static_cast<uint8_t>(0x80 | (next() % 0x40)); break;
        case 4: b = static_cast<uint8_t>(0xC0 | (next() % 0x40)); break;
        default: b = static_cast<uint8_t>(next()); break;
      }
    }
    // Stops at the first difference and prints the input, which can then be added to the table of
    // malformed cases.
    ASSERT_EQ(Hex16(Utf8Decode(in.data(), in.size())), Hex16(ReferenceDecode(in))) << BytesToHexStr(in);
  }
}

TEST(Encoding, Utf16OutputOfUnpairedSurrogates) {
  // The literals are split before "b" because b is a hex digit and would otherwise be read as part
  // of the escape. The unpaired surrogate comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(Utf8Encode(u"a\xd800" u"b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf8Encode(std::u16string(1, u'\xdc00')), "\xef\xbf\xbd");
  char buf[16];
  const char16_t src[] = {u'a', 0xD800, u'b', 0xD83D, 0xDE00};
  // Unlike Utf8Encode, the buffer form leaves the unpaired D800 out instead of writing a
  // replacement. The returned size includes the terminator.
  EXPECT_EQ(Utf16ToUtf8Buffer(buf, sizeof buf, src, 5), 7u);  // a b + 4 bytes + terminator
  EXPECT_STREQ(buf, "ab\xf0\x9f\x98\x80");
  // After "ab" and room for the terminator, two of the five bytes are left, too few for the
  // four-byte character. The output ends before it and stays terminated.
  EXPECT_EQ(Utf16ToUtf8Buffer(buf, 5, src, 5), 3u);  // the pair does not fit whole
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(Utf16ToUtf8Buffer(buf, sizeof buf, nullptr, 3), 0u);
}

TEST(Encoding, Utf16ByteOrdersAndOddByteCounts) {
  EXPECT_EQ(Encoding::Unicode().GetBytes(u"AB"), (TBytes{0x41, 0x00, 0x42, 0x00}));
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(u"AB"), (TBytes{0x00, 0x41, 0x00, 0x42}));
  EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(TBytes{0x00, 0x41, 0x00, 0x42, 0x00}), u"AB");
  EXPECT_EQ(Encoding::Unicode().GetWideString(TBytes{0x41, 0x00, 0x42, 0x00, 0x43}), u"AB");
  EXPECT_EQ(Encoding::Unicode().GetWideString(TBytes{0x41}), u"");
  EXPECT_EQ(Encoding::BigEndianUnicode().GetAnsiString(TBytes{0x00, 0xe9, 0x01}), "\xc3\xa9");
  // A window inside the array.
  const TBytes b{0xff, 0x00, 0x41, 0x00, 0x42, 0xff};
  // The array offset counts from zero, so this reads 00 41 00 42. The next check takes 41 00 42
  // and drops the unmatched third byte.
  EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(b, 1, 4), u"AB");
  EXPECT_EQ(Encoding::Unicode().GetWideString(b, 2, 3), u"A");
}

TEST(Encoding, CountZeroGivesEmptyTextWithoutTouchingTheArray) {
  const TBytes empty;
  const Encoding* all[] = {&Encoding::UTF8(), &Encoding::ASCII(), &Encoding::Unicode(),
                           &Encoding::BigEndianUnicode()};
  for (const Encoding* e : all) {
    // With a count of zero, even an index of 99 into an empty array is accepted. With a positive
    // count, the checks below require an exception for a range past the end or a negative index.
    EXPECT_EQ(e->GetAnsiString(empty, 99, 0), "") << e->ClassName();
    EXPECT_EQ(e->GetWideString(empty, 99, 0), u"") << e->ClassName();
    EXPECT_EQ(e->GetString(empty), "") << e->ClassName();
    EXPECT_THROW(e->GetWideString(TBytes{1, 2}, 1, 2), EEncodingError) << e->ClassName();
    EXPECT_THROW(e->GetAnsiString(TBytes{1, 2}, -1, 1), EEncodingError) << e->ClassName();
  }
}

TEST(Encoding, FiveArgumentForms) {
  // UTF-8, wide: the range is cut to the text; a short array raises and
  // stays untouched.
  TBytes dest(4, 0xAA);
  // The character index counts from 1 and the byte index from 0: unit 2 is the euro sign, and its
  // three bytes go to dest[1] to dest[3].
  EXPECT_EQ(Encoding::UTF8().GetBytes(u"x\u20acy", 2, 1, dest, 1), 3);
  EXPECT_EQ(dest, (TBytes{0xAA, 0xE2, 0x82, 0xAC}));
  EXPECT_EQ(Encoding::UTF8().GetBytes(u"xy", 2, 5, dest, 0), 1);
  EXPECT_EQ(dest[0], 'y');
  // The start lies past the text, so nothing is written, and a byte index equal to the array size
  // is accepted.
  EXPECT_EQ(Encoding::UTF8().GetBytes(u"xy", 3, 5, dest, 4), 0);
  dest.assign(4, 0xAA);
  // Spelled out because EXPECT_THROW would also accept a derived class; this case must raise
  // something other than EEncodingError, with this exact text. Four bytes are needed and three are
  // free from index 1.
  try {
    Encoding::UTF8().GetBytes(u"\u20acy", 1, 2, dest, 1);
    ADD_FAILURE() << "no exception";
  } catch (const EEncodingError&) {
    ADD_FAILURE() << "wrong class";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid buffer length");
  }
  EXPECT_EQ(dest, TBytes(4, 0xAA));
  EXPECT_EQ(Encoding::UTF8().GetBytes(u"\u20acy", 1, 2, dest, 0), 4);

  // UTF-8, narrow: a copy; counts below 1 give the count back.
  dest.assign(4, 0);
  EXPECT_EQ(Encoding::UTF8().GetBytes("abcd", 2, 2, dest, 1), 2);
  EXPECT_EQ(dest, (TBytes{0, 'b', 'c', 0}));
  EXPECT_EQ(Encoding::UTF8().GetBytes("abcd", 2, -3, dest, 1), -3);
  // Unlike the wide form, the narrow form does not cut a range that runs past the text; it raises.
  EXPECT_THROW(Encoding::UTF8().GetBytes("abcd", 3, 3, dest, 0), EEncodingError);
  EXPECT_THROW(Encoding::UTF8().GetBytes("abcd", 1, 3, dest, 2), EEncodingError);

  // UTF-16: 2 bytes per unit from charIndex; counts below 1 give twice the count.
  dest.assign(4, 0);
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(u"ABC", 2, 2, dest, 0), 4);
  EXPECT_EQ(dest, (TBytes{0, 'B', 0, 'C'}));
  EXPECT_EQ(Encoding::Unicode().GetBytes(u"ABC", 2, 1, dest, 2), 2);
  EXPECT_EQ(dest, (TBytes{0, 'B', 'B', 0}));
  EXPECT_EQ(Encoding::Unicode().GetBytes(u"ABC", 1, -1, dest, 0), -2);
  // The count is in decoded units, not input bytes: C3 A9 is one unit, so two bytes E9 00 are
  // written.
  EXPECT_EQ(Encoding::Unicode().GetBytes("\xc3\xa9", 1, 1, dest, 0), 2);  // narrow text decoded first
  EXPECT_EQ(dest[0], 0xE9);
  EXPECT_THROW(Encoding::Unicode().GetBytes(u"ABC", 0, 1, dest, 0), EEncodingError);
  EXPECT_THROW(Encoding::Unicode().GetBytes(u"ABC", 1, 3, dest, 0), EEncodingError);

  // ANSI (UTF-8 code page here): counts below 1 give 0; ranges are checked.
  dest.assign(4, 0);
  // Two decoded units, the accented letter and z, give three bytes in code page 65001.
  EXPECT_EQ(Encoding::ASCII().GetBytes("\xc3\xa9z", 1, 2, dest, 1), 3);
  EXPECT_EQ(dest, (TBytes{0, 0xC3, 0xA9, 'z'}));
  EXPECT_EQ(Encoding::ASCII().GetBytes("abc", 1, 0, dest, 0), 0);
  EXPECT_THROW(Encoding::ASCII().GetBytes("abc", 2, 3, dest, 0), EEncodingError);
  EXPECT_THROW(Encoding::ASCII().GetBytes(u"abc", 1, 3, dest, 2), EEncodingError);
}

TEST(Encoding, MaxCounts) {
  // Three bytes per UTF-16 unit is enough for the worst case, since a surrogate pair needs four
  // bytes for its two units.
  EXPECT_EQ(Encoding::UTF8().GetMaxByteCount(5), 15);
  EXPECT_EQ(Encoding::UTF8().GetMaxCharCount(5), 5);
  EXPECT_EQ(Encoding::Unicode().GetMaxByteCount(5), 10);
  EXPECT_EQ(Encoding::Unicode().GetMaxCharCount(5), 2);
  // The result matches an unsigned shift, not a signed division: 0xFFFFFFFE shifted right by one
  // is 0x7FFFFFFF.
  EXPECT_EQ(Encoding::Unicode().GetMaxCharCount(-2), 0x7FFFFFFF);
  EXPECT_EQ(Encoding::ASCII().GetMaxByteCount(7), 7);
  EXPECT_EQ(Encoding::ASCII().GetMaxCharCount(7), 7);
}

TEST(Encoding, SharedInstancesAndTheirClasses) {
  EXPECT_EQ(&Encoding::Default(), &Encoding::UTF8());
  EXPECT_TRUE(IsClassOf<UTF8Encoding>(&Encoding::UTF8()));
  // Big endian is a kind of UnicodeEncoding, but the next line shows that the reverse does not
  // hold, so a test for UnicodeEncoding does not tell the byte order.
  EXPECT_TRUE(IsClassOf<UnicodeEncoding>(&Encoding::BigEndianUnicode()));
  EXPECT_FALSE(IsClassOf<BigEndianUnicodeEncoding>(&Encoding::Unicode()));
  EXPECT_TRUE(IsClassOf<ANSIEncoding>(&Encoding::ASCII()));
  EXPECT_TRUE(Encoding::ASCII().IsSingleByte());
  EXPECT_FALSE(Encoding::UTF8().IsSingleByte());
  EXPECT_FALSE(Encoding::Unicode().IsSingleByte());
}

TEST_F(CodePageTest, DefaultFollowsTheCodePage) {
  SetAnsiCodePage(1200);
  EXPECT_EQ(&Encoding::Default(), &Encoding::Unicode());
  SetAnsiCodePage(1201);
  EXPECT_EQ(&Encoding::Default(), &Encoding::BigEndianUnicode());
  SetAnsiCodePage(20127);
  EXPECT_EQ(&Encoding::Default(), &Encoding::ASCII());
  SetAnsiCodePage(932);
  EXPECT_TRUE(IsClassOf<ANSIEncoding>(&Encoding::Default()));
  EXPECT_FALSE(Encoding::Default().IsSingleByte());
  // Takes two characters of three UTF-8 bytes each through the double-byte code page and back.
  EXPECT_EQ(Encoding::Default().GetString(Encoding::Default().GetBytes("\xe6\x97\xa5\xe6\x9c\xac")),
            "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(Encoding::Default().GetBytes("\xe6\x97\xa5").size(), 2u);
  // A rejected code page must leave the former one in force, which the next line checks.
  EXPECT_THROW(SetAnsiCodePage(99999), EEncodingError);
  EXPECT_EQ(GetAnsiCodePage(), 932u);
  SetAnsiCodePage(65001);
  EXPECT_EQ(&Encoding::Default(), &Encoding::UTF8());
}

TEST_F(CodePageTest, CodePage1252MatchesIconv) {
  SetAnsiCodePage(1252);
  const Encoding& ansi = Encoding::Default();
  ASSERT_TRUE(IsClassOf<ANSIEncoding>(&ansi));
  EXPECT_NE(&ansi, &Encoding::ASCII());
  EXPECT_TRUE(ansi.IsSingleByte());
  EXPECT_EQ(ansi.GetBytes("\xc3\xa9"), TBytes{0xE9});
  EXPECT_EQ(ansi.GetAnsiString(TBytes{0xE9}), "\xc3\xa9");
  // ASCII() converts through the active code page too, although it is a different object from
  // Default() here.
  EXPECT_EQ(Encoding::ASCII().GetBytes("\xc3\xa9"), TBytes{0xE9});  // no 7-bit filtering
  EXPECT_EQ(AnsiToWideStr("\x80"), u"\u20ac");

  auto rows = ReadVectors("encoding/cp1252.txt");
  ASSERT_GT(rows.size(), 256u);
  std::u16string allWide;
  TBytes allBytes;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const TBytes cp = HexToBytes(row[1]);
    const std::u16string wide = WideLE(HexToBytes(row[2]));
    // Rows marked "D" check decoding alone. The others check encoding alone, because characters
    // that turn into '?' could not be decoded back to the original.
    if (row[0] == "D") {
      EXPECT_EQ(Hex16(ansi.GetWideString(cp)), Hex16(wide)) << row[1];
    } else {
      EXPECT_EQ(ansi.GetBytes(wide), cp) << row[2];
      EXPECT_EQ(ansi.GetBytes(Utf8Encode(wide)), cp) << row[2];
      allWide += wide;
      allBytes.insert(allBytes.end(), cp.begin(), cp.end());
    }
  }
  EXPECT_EQ(ansi.GetBytes(allWide), allBytes);  // one conversion goes on past each '?'
}
