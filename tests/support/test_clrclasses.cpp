// Builders, memory stream, raw memory and the cancellation token: the
// growth rule, reads at and past the logical end, Close, range checks of
// the array forms and the callback rules of the token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ByteIO.h"
#include "support/CLRClasses.h"

using namespace zq;

TEST(StringBuilder, GrowsByHalfTheCapacityPlusTheAppend) {
  AnsiStringBuilder sb(10);
  sb.Append("12345678");
  EXPECT_EQ(sb.Capacity(), 10);
  sb.Append("ab");  // fits exactly: no resize
  EXPECT_EQ(sb.Capacity(), 10);
  sb.SetLength(8);  // shortening a full buffer does not reallocate
  EXPECT_EQ(sb.Capacity(), 10);
  sb.Append("abcde");  // 8 + 5 + 10 div 2
  EXPECT_EQ(sb.Capacity(), 18);
  EXPECT_EQ(sb.ToString(), "12345678abcde");
  sb.SetLength(20);  // 18 - 13 < 20: 20 + 13 + 9
  EXPECT_EQ(sb.Capacity(), 42);

  AnsiStringBuilder zero(0);
  zero.Append("abc");
  EXPECT_EQ(zero.Capacity(), 3);
  zero.Append('d');  // 3 + 1 + 1
  EXPECT_EQ(zero.Capacity(), 5);
  zero.Append("");
  EXPECT_EQ(zero.Length(), 4);
}

TEST(StringBuilder, AppendFormsAndSetLength) {
  AnsiStringBuilder sb(4);
  sb.Append("SELECT a, b, ");
  sb.SetLength(sb.Length() - 2);  // cut the trailing separator
  EXPECT_EQ(sb.ToString(), "SELECT a, b");
  EXPECT_EQ(sb.View(), "SELECT a, b");
  sb.Append(" FROM tbl_x WHERE", 1, 8);
  EXPECT_EQ(sb.ToString(), "SELECT a, bFROM tbl");
  AnsiStringBuilder other(0);
  other.Append("!");
  sb.Append(other);
  sb.Append(static_cast<const AnsiStringBuilder*>(nullptr));
  EXPECT_EQ(sb.ToString(), "SELECT a, bFROM tbl!");
  sb.SetLength(0);
  EXPECT_EQ(sb.ToString(), "");
  sb.SetLength(3);  // uncovers the characters cut before
  EXPECT_EQ(sb.ToString(), "SEL");
  EXPECT_THROW(sb.Append("abc", 2, 2), ArgumentException);
  EXPECT_THROW(sb.SetLength(-1), ArgumentException);

  AnsiStringBuilder fresh(2);
  fresh.SetLength(4);  // new characters beyond anything written read as NUL
  EXPECT_EQ(fresh.ToString(), std::string(4, '\0'));
}

TEST(StringBuilder, AppendingItsOwnContent) {
  AnsiStringBuilder sb(0);
  sb.Append("abc");
  sb.Append(sb);  // full buffer: the append must grow and still read "abc"
  EXPECT_EQ(sb.ToString(), "abcabc");
  sb.Append(sb.View().substr(1, 2));
  EXPECT_EQ(sb.ToString(), "abcabcbc");
}

TEST(StringBuilder, WideUnits) {
  WideStringBuilder sb(0);
  sb.Append(u"h\u00e9");
  sb.Append(u"\U0001F600");  // two units
  EXPECT_EQ(sb.Length(), 4);
  EXPECT_EQ(sb.ToString(), u"h\u00e9\U0001F600");
  EXPECT_EQ(sb.Capacity(), 2 + 2 + 1);
}

TEST(MemoryStream, PositionLengthAndWrites) {
  MemoryStream ms(0);
  ms.SetPosition(100);
  EXPECT_EQ(ms.Length(), 100);
  ms.WriteByte(7);
  EXPECT_EQ(ms.Length(), 101);
  EXPECT_EQ(ms.Position(), 101);
  EXPECT_EQ(ms.Capacity(), 150);  // max(101, 100 + 50)
  EXPECT_EQ(ms.GetBuffer()[100], 7);

  const TBytes src = {1, 2, 3, 4, 5};
  ms.SetPosition(0);
  ms.Write(src, 1, 3);
  EXPECT_EQ(ms.Position(), 3);
  EXPECT_EQ(ms.Length(), 101);
  EXPECT_EQ(ms.GetBuffer()[0], 2);
  ms.Write(src, 0, 0);
  ms.Write(src.data(), 0, -1);
  EXPECT_EQ(ms.Position(), 3);
  EXPECT_THROW(ms.Write(src, 3, 3), ArgumentException);
  EXPECT_EQ(ms.Position(), 3);
  EXPECT_THROW(ms.SetLength(-1), ArgumentException);
}

TEST(MemoryStream, ReadsStopAtTheLogicalLength) {
  MemoryStream ms(100);
  std::memset(ms.GetBuffer().data(), 0xAA, 100);  // bytes that are not content
  ms.SetLength(10);
  TBytes out(200, 0);
  // Only the 10 bytes of the stream, not the 100 of the array; the old
  // content of the array reads as zero once it is inside the length.
  EXPECT_EQ(ms.Read(out, 0, 200), 10);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(ms.Position(), 10);
  EXPECT_EQ(ms.Read(out, 0, 5), 0);  // at the end
  EXPECT_THROW(ms.ReadByte(), EReadPastEnd);

  ms.SetPosition(8);
  EXPECT_EQ(ms.Read(out, 0, 5), 2);  // across the end
  ms.SetPosition(3);
  EXPECT_EQ(ms.ReadByte(), 0);
  EXPECT_EQ(ms.Position(), 4);
  EXPECT_EQ(ms.Read(out, 0, 0), 0);
  EXPECT_THROW(ms.Read(out, 190, 20), ArgumentException);

  ms.SetPosition(-1);
  EXPECT_EQ(ms.Read(out, 0, 5), 0);
  ms.Write(out, 0, 5);  // ignored at a negative position
  EXPECT_EQ(ms.Length(), 10);
}

TEST(MemoryStream, ShrunkContentDoesNotReappear) {
  MemoryStream ms(0);
  const TBytes data = {9, 9, 9, 9, 9, 9};
  ms.Write(data, 0, 6);
  ms.SetLength(2);
  ms.SetPosition(5);  // extends back over the old bytes
  ms.SetPosition(0);
  TBytes out(6, 0xFF);
  EXPECT_EQ(ms.Read(out, 0, 6), 5);
  EXPECT_EQ(out, (TBytes{9, 9, 0, 0, 0, 0xFF}));
}

TEST(MemoryStream, WritingItsOwnBytes) {
  MemoryStream ms(0);
  const TBytes data = {1, 2, 3, 4};
  ms.Write(data, 0, 4);
  EXPECT_EQ(ms.Capacity(), 4);
  ms.Write(ms.GetBuffer().data(), 1, 3);  // grows the array it reads from
  EXPECT_EQ(ms.Length(), 7);
  TBytes out(7);
  ms.SetPosition(0);
  EXPECT_EQ(ms.Read(out, 0, 7), 7);
  EXPECT_EQ(out, (TBytes{1, 2, 3, 4, 2, 3, 4}));
}

TEST(MemoryStream, CloseEmptiesTheStream) {
  MemoryStream ms(16);
  const TBytes data = {1, 2, 3};
  ms.Write(data, 0, 3);
  ms.Close();
  EXPECT_EQ(ms.Capacity(), 0);
  EXPECT_EQ(ms.Length(), 0);
  EXPECT_EQ(ms.Position(), 0);
  TBytes out(3);
  EXPECT_EQ(ms.Read(out, 0, 3), 0);
  ms.Write(data, 0, 3);  // usable again
  EXPECT_EQ(ms.Length(), 3);
}

TEST(Marshal, BlocksAndStores) {
  void* p = Marshal::AllocHGlobal(16);
  Marshal::WriteInt32(p, 4, 0x01020304);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  EXPECT_EQ(b[4], 0x04);
  EXPECT_EQ(b[7], 0x01);
  Marshal::WriteIntPtr(p, static_cast<intptr_t>(-2));
  intptr_t back;
  std::memcpy(&back, p, sizeof back);
  EXPECT_EQ(back, -2);
  p = Marshal::ReAllocHGlobal(p, 64);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[4], 0xFF);  // kept across the move

  const TBytes src = {10, 11, 12, 13};
  std::memset(p, 0, 8);
  Marshal::Copy(src, 1, p, 0);
  Marshal::Copy(src, 1, p, -3);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[0], 0);
  Marshal::Copy(src, 1, p, 3);
  EXPECT_EQ(std::memcmp(p, "\x0B\x0C\x0D", 3), 0);
  TBytes dst(4, 0);
  Marshal::Copy(p, dst, 1, 2);
  EXPECT_EQ(dst, (TBytes{0, 11, 12, 0}));
  EXPECT_THROW(Marshal::Copy(src, 2, p, 3), ArgumentException);
  EXPECT_THROW(Marshal::Copy(p, dst, 3, 2), ArgumentException);
  Marshal::FreeStringPtr(p);
  Marshal::FreeHGlobal(p);
  EXPECT_TRUE(BitConverter::IsLittleEndian);
}

TEST(Buffer, BlockCopyMovesOverlapsAndChecksArrays) {
  TBytes a = {0, 1, 2, 3, 4, 5, 6, 7};
  Buffer::BlockCopy(a, 0, a, 2, 5);  // overlapping: a memory move
  EXPECT_EQ(a, (TBytes{0, 1, 0, 1, 2, 3, 4, 7}));
  uint8_t raw[4] = {9, 9, 9, 9};
  Buffer::BlockCopy(a, 1, raw, 1, 2);
  EXPECT_EQ(raw[1], 1);
  EXPECT_EQ(raw[2], 0);
  Buffer::BlockCopy(raw, 0, a, 7, 1);
  EXPECT_EQ(a[7], 9);
  Buffer::BlockCopy(raw, 0, raw + 1, 0, 3);
  EXPECT_EQ(raw[3], 0);
  EXPECT_THROW(Buffer::BlockCopy(a, 6, a, 0, 3), ArgumentException);
  EXPECT_THROW(Buffer::BlockCopy(a, 0, a, -1, 1), ArgumentException);
  Buffer::BlockCopy(a, 100, a, 100, 0);  // nothing to copy, nothing checked
}

namespace {
void Count(void* data) { ++*static_cast<int*>(data); }
}  // namespace

TEST(CancellationToken, CallbacksAndCancellation) {
  CancellationToken token;
  EXPECT_TRUE(token.CanBeCanceled());
  EXPECT_FALSE(token.IsCancellationRequested());
  EXPECT_NO_THROW(token.ThrowIfCancellationRequested());

  int a = 0, b = 0, c = 0;
  token.Register({&Count, &a});
  token.Register({&Count, &a});  // kept once
  token.Register({&Count, &b});
  token.Register({&Count, &c});
  token.Register({nullptr, &c});  // ignored
  token.Unregister({&Count, &c});
  token.Cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  token.Cancel();  // once only
  EXPECT_EQ(a, 1);

  token.Register({&Count, &c});  // already cancelled: runs at once, not kept
  EXPECT_EQ(c, 1);
  token.Cancel();
  EXPECT_EQ(c, 1);

  try {
    token.ThrowIfCancellationRequested();
    FAIL() << "no exception";
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ(e.Message(), "Operation canceled");
    EXPECT_STREQ(e.ClassName(), "OperationCanceledException");
  }
}
