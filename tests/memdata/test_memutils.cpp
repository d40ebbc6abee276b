// Buffer, text, hexadecimal, calendar and Variant-array helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "memdata/MemUtils.h"

namespace zq {
namespace {

// Blanks and NULs both count as trimmable at the end of the buffer. The result is the kept length,
// and a NUL is written at that index. The 'x' lies behind the count and takes no part: {'A','B','
// ',0,' '} with count 5 gives 2.
TEST(MemUtils, RightTrimming) {
  char three[4] = {' ', ' ', ' ', 'x'};
  EXPECT_EQ(RightTrimBufA(three, 3), 0);
  EXPECT_EQ(three[0], 0);
  char five[6] = {'A', 'B', ' ', 0, ' ', 'x'};
  EXPECT_EQ(RightTrimBufA(five, 5), 2);
  EXPECT_EQ(five[2], 0);
  char16_t w[5] = {u'a', u' ', 0, u' ', u'z'};
  EXPECT_EQ(RightTrimBufW(w, 4), 1);
  EXPECT_EQ(w[1], 0);
  // Length -1 takes the text up to its first NUL, so "cd" is not reached. With length 5 the NUL
  // inside the text is trimmed like a blank.
  EXPECT_EQ(RightTrimmedA("ab  \0cd", -1), "ab");
  EXPECT_EQ(RightTrimmedA("ab \0 ", 5), "ab");
  EXPECT_EQ(RightTrimmedA("   ", 3), "");
  EXPECT_EQ(RightTrimmedW(u"xy \0", -1), u"xy");
  EXPECT_EQ(RightTrimmedW(u"xy \0 ", 5), u"xy");
  EXPECT_EQ(StrLenW(u"hello"), 5);
  EXPECT_EQ(StrLenW(nullptr), 0);
}

TEST(MemUtils, Copies) {
  char buf[8] = "abcdefg";
  CopyBuffer(buf, buf + 1, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdfg");
  char one[2] = {'x', 'y'};
  // A null source empties the target with one zero byte. A real source is copied by count without
  // a terminator, hence the memcmp below.
  CopyBufferOrEmpty(nullptr, one, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 'y');
  CopyBufferOrEmpty("hi", one, 2);
  EXPECT_EQ(std::memcmp(one, "hi", 2), 0);
}

TEST(MemUtils, WideComparison) {
  EXPECT_EQ(CompareWideBuf(u"abc", u"abc", 3), 0);
  EXPECT_EQ(CompareWideBuf(nullptr, u"", 0), 0);
  EXPECT_EQ(CompareWideZ(nullptr, u"a"), -1);
  EXPECT_EQ(CompareWideZ(u"b", u"a"), 1);
  EXPECT_EQ(CompareWideZ(u"a", u"b"), -1);
  EXPECT_EQ(CompareWideZNoCase(u"ABC", u"abc"), 0);
  EXPECT_NE(CompareWideZ(u"ABC", u"abc"), 0);
  // Count 2 ends the comparison before X and y, which differ.
  EXPECT_EQ(CompareWideBufNoCase(u"abX", u"ABy", 2), 0);
  EXPECT_EQ(CompareWideZ(u"ab", u"abc"), -1);
}

TEST(MemUtils, Hexadecimal) {
  const uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x5c};
  // Four bytes give 8 digits; the ninth, zeroed element ends the text.
  char a[9] = {};
  BinToHexA(bytes, a, 4);
  EXPECT_STREQ(a, "000AFF5C");
  char16_t w[9] = {};
  BinToHexW(bytes, w, 4);
  EXPECT_EQ(std::u16string(w), u"000AFF5C");

  // Characters from '0' to 'f' that are no hexadecimal digits count as 0, so "G1" gives 1 and "ZZ"
  // gives 0. 'z' lies past 'f' and stops the conversion, so "0Az1" writes one byte. A single
  // leftover digit writes nothing, and room caps the count.
  struct Case {
    const char* text;
    int room;
    int written;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0A1F", 2, 2, {10, 31}},  {"0Az1", 2, 1, {10}},    {"0AG1", 2, 2, {10, 1}},
      {"0AZZ", 2, 2, {10, 0}},   {"0a", 5, 1, {10}},      {"ff00ff", 2, 2, {255, 0}},
      {"", 3, 0, {}},            {"0", 3, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(HexToBinA(c.text, out, c.room), c.written) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.written), c.bytes) << c.text;
    std::u16string wide;
    for (const char* p = c.text; *p; ++p) wide.push_back(static_cast<char16_t>(*p));
    uint8_t outw[8] = {};
    EXPECT_EQ(HexToBinW(wide.c_str(), outw, c.room), c.written) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(outw, outw + c.written), c.bytes) << c.text;
  }
  // A unit without a one-byte form reads as '?', which lies in the range
  // and counts as 0.
  uint8_t out[2] = {9, 9};
  EXPECT_EQ(HexToBinW(u"1\u00e9", out, 2), 1);
  EXPECT_EQ(out[0], 0x10);
}

TEST(MemUtils, CalendarEncoding) {
  TDateTime v = 123;
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, v));
  // Day 0 is 1899-12-30. Before it the time of day adds to the magnitude, so day -1 at noon is
  // -1.5 and not -0.5.
  ASSERT_TRUE(TryEncodeDateTime(1899, 12, 29, 12, 0, 0, 0, v));
  EXPECT_EQ(v, -1.5);
  v = 7;
  EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, v));
  EXPECT_EQ(v, 7);  // unchanged
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 6, 0, 0, 0), 0.25);
  try {
    EncodeDateTime(2023, 2, 29, 0, 0, 0, 0);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
  // 693594 is the time stamp's number for day 0, and 43200000 ms is half a day.
  EXPECT_EQ(TimeStampToDateTime(TDayMSecs{43200000, 693594}), 0.5);
  EXPECT_EQ(TimeStampToDateTime(TDayMSecs{43200000, 693593}), -1.5);
  try {
    TimeStampToDateTime(TDayMSecs{43200000, 0});
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'0.43200000' is not a valid timestamp");
  }
  EXPECT_THROW(TimeStampToDateTime(TDayMSecs{-1, 5}), EConvertError);
}

TEST(MemUtils, VariantArrays) {
  Variant bytes = Variant::ByteArray({1, 2});
  Variant ref = Variant::ByRef(&bytes);
  Variant refref = Variant::ByRef(&ref);
  uint16_t vt = 0;
  const TVarArray* a = nullptr;
  EXPECT_TRUE(TryGetVarArray(refref, vt, a));
  EXPECT_EQ(vt, 8209);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Bytes, TBytes({1, 2}));
  // The same address shows that the array is reached inside bytes and not copied.
  EXPECT_EQ(&GetVarArray(ref), a);
  Variant i = Variant::Integer(3);
  // A failed call still writes both outputs: the value's type word and a null array pointer.
  EXPECT_FALSE(TryGetVarArray(i, vt, a));
  EXPECT_EQ(vt, varInteger);
  EXPECT_EQ(a, nullptr);
  EXPECT_THROW(GetVarArray(i), EVariantError);
}

}  // namespace
}  // namespace zq
