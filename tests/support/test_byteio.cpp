// Byte reader and writer: round trips of every integer width in both byte
// orders, and the bounds checks that every parser relies on.
#include <gtest/gtest.h>

#include "support/ByteIO.h"
#include "support/SysUtils.h"

using namespace zq;

// Tests the byte writer and reader as a pair, then the bounds checks of the reader and the
// writer's patching, and finally the Format function. Values are read back in the order they were
// written, since the buffer carries no type marks. A failed read raises EReadPastEnd and leaves
// the position where it was.
TEST(ByteIO, RoundTripsEveryWidth) {
  ByteWriter w;
  w.U8(0xAB).U16LE(0x1234).U24LE(0x56789A).U32LE(0xDEADBEEF).U64LE(0x0102030405060708ULL);
  w.U16BE(0x1234).U24BE(0x56789A).U32BE(0xDEADBEEF).U64BE(0x0102030405060708ULL);
  // Str adds no terminator, so it comes last and is read back as the rest of the buffer.
  w.NulStr("abc").Str("xyz");
  ByteReader r(w.Buffer());
  EXPECT_EQ(r.U8(), 0xAB);
  EXPECT_EQ(r.U16LE(), 0x1234);
  EXPECT_EQ(r.U24LE(), 0x56789Au);
  EXPECT_EQ(r.U32LE(), 0xDEADBEEFu);
  EXPECT_EQ(r.U64LE(), 0x0102030405060708ULL);
  EXPECT_EQ(r.U16BE(), 0x1234);
  EXPECT_EQ(r.U24BE(), 0x56789Au);
  EXPECT_EQ(r.U32BE(), 0xDEADBEEFu);
  EXPECT_EQ(r.U64BE(), 0x0102030405060708ULL);
  EXPECT_EQ(r.NulStr(), "abc");
  EXPECT_EQ(r.RestStr(), "xyz");
  EXPECT_TRUE(r.AtEnd());
}

TEST(ByteIO, LayoutIsTheWireOrder) {
  ByteWriter w;
  w.U24LE(0xFFFFFF).U8(3).U16BE(0x0102);
  EXPECT_EQ(w.Buffer(), (TBytes{0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x02}));
}

TEST(ByteIO, ReadsPastTheEndRaiseAndKeepPosition) {
  const uint8_t data[] = {1, 2, 3};
  ByteReader r(data, sizeof data);
  // Leaves one byte: too little for the two-byte reads below, enough for the final U8 that proves
  // the position did not move.
  r.Skip(2);
  EXPECT_THROW(r.U16LE(), EReadPastEnd);
  EXPECT_EQ(r.Position(), 2u);
  EXPECT_THROW(r.Bytes(2), EReadPastEnd);
  // Position 2 plus SIZE_MAX wraps around to 1, so a check that simply added the two would let
  // this through.
  EXPECT_THROW(r.Skip(SIZE_MAX), EReadPastEnd);
  EXPECT_THROW(r.Seek(4), EReadPastEnd);
  EXPECT_EQ(r.U8(), 3);
  EXPECT_THROW(r.U8(), EReadPastEnd);
  EXPECT_THROW(r.PeekU8(), EReadPastEnd);
}

TEST(ByteIO, NulStrNeedsItsTerminator) {
  // The length of 3 leaves out the literal's own NUL.
  ByteReader r(std::string_view("abc", 3));
  EXPECT_THROW(r.NulStr(), EReadPastEnd);
  EXPECT_EQ(r.Position(), 0u);
  ByteReader empty;
  EXPECT_THROW(empty.NulStr(), EReadPastEnd);
}

TEST(ByteIO, SubReaderIsBounded) {
  const uint8_t data[] = {2, 0xAA, 0xBB, 0xCC};
  ByteReader r(data, sizeof data);
  // U8 reads the length 2 first, then Sub takes the next two bytes and moves the outer reader past
  // them, to 0xCC.
  ByteReader sub = r.Sub(r.U8());
  EXPECT_EQ(sub.U16BE(), 0xAABB);
  EXPECT_THROW(sub.U8(), EReadPastEnd);
  EXPECT_EQ(r.U8(), 0xCC);
}

TEST(ByteIO, PatchedLengthPrefix) {
  ByteWriter w;
  size_t at = w.Placeholder(2);
  w.Str("hello");
  // The size is 7 by now; taking off the two prefix bytes leaves 5.
  w.PatchBE(at, w.Size() - 2, 2);
  EXPECT_EQ(w.Buffer()[0], 0);
  EXPECT_EQ(w.Buffer()[1], 5);
  // Two bytes from offset 6 would end at 8, past the 7 written.
  EXPECT_THROW(w.PatchBE(6, 0, 2), EReadPastEnd);
}

TEST(Format, Directives) {
  struct Case {
    // A directive without an argument yields nothing, as "one and " shows.
    std::string got, want;
  } cases[] = {
      {Format("Unknown host '%s'.\r\nSocket Error Code: %d($%X)", {"db", 11001, 11001}),
       "Unknown host 'db'.\r\nSocket Error Code: 11001($2AF9)"},
      {Format("%.2d:%02d", {5, 7}), "05:07"},
      {Format("%s%%", {42}), "42%"},
      {Format("%u", {18446744073709551615ULL}), "18446744073709551615"},
      {Format("%d", {-5LL}), "-5"},
      {Format("[%-4s]", {"ab"}), "[ab  ]"},
      {Format("%s and %s", {"one"}), "one and %s"},
      {Format("%g", {0.5}), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
