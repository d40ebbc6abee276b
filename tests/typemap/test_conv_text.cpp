// Text converters: the accepted-syntax table (tests/vectors/typemap/
// text_syntax.tsv) from each of the four text types, and the moves of text
// into text, bytes, memos and Variants.
#include <gtest/gtest.h>

#include "ConvFixture.h"
#include "TypeMapEnvironment.h"
#include "common/Vectors.h"

using namespace zq;
using namespace zqtest;

namespace {

const auto* const kConvTextEnv = ::testing::AddGlobalTestEnvironment(new TypeMapEnvironment);

std::string Unescape(std::string s) {
  if (s == "~") return {};
  for (size_t p; (p = s.find("\\t")) != std::string::npos;) s.replace(p, 2, "\t");
  return s;
}

TEST(TextConverters, AcceptedSyntaxTable) {
  const auto rows = LoadTable("typemap/text_syntax.tsv", '\t');
  ASSERT_GT(rows.size(), 100u);
  TStringHeap heap;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const uint16_t d = TypeNamed(row[0]);
    const std::string text = Unescape(row[1]);
    CallOptions o;
    const std::string opts = Unescape(row[2]);
    o.Ignore = opts.find("ignore") != std::string::npos;
    if (size_t p = opts.find("len="); p != std::string::npos) o.DestLen = std::stoi(opts.substr(p + 4));
    if (size_t p = opts.find("scale="); p != std::string::npos) o.DestScale = std::stoi(opts.substr(p + 6));
    for (uint16_t s : {dtString, dtExtString, dtWideString, dtExtWideString}) {
      Slot src(s, heap), dst(d, heap);
      src.SetText(text);
      dst.Fill(0x5A);
      const TConvertStatus st = Convert(src, dst, heap, o);
      EXPECT_EQ(StatusName(st), row[3]) << row[0] << " <- '" << text << "' from " << s;
      EXPECT_EQ(FixedValueText(dst), row[4]) << row[0] << " <- '" << text << "' from " << s;
    }
  }
}

TEST(TextConverters, TextToTextWidthsAndTruncation) {
  TStringHeap heap;
  // Ten characters into a capacity of 8, same and other width.
  for (uint16_t s : {dtString, dtExtString, dtWideString, dtExtWideString})
    for (uint16_t d : {dtString, dtExtString, dtWideString, dtExtWideString})
      for (bool ignore : {false, true}) {
        Slot src(s, heap), dst(d, heap);
        src.SetText("0123456789");
        CallOptions o;
        o.DestLen = 8;
        o.Ignore = ignore;
        int32_t destLen = -5;
        EXPECT_EQ(Convert(src, dst, heap, o, &destLen), csStringTruncated) << s << "->" << d;
        EXPECT_EQ(dst.Text(), ignore ? "01234567" : "") << s << "->" << d;
        if (ignore) {
          EXPECT_EQ(destLen, 8);
        }
      }
  // UTF-8 of 5 bytes holding 4 characters becomes 4 UTF-16 units; from a
  // source offset the units of the converted text count.
  Slot narrow(dtString, heap), wide(dtWideString, heap);
  narrow.SetText("a\xC3\xA9" "bc");
  int32_t destLen = 0;
  EXPECT_EQ(Convert(narrow, wide, heap, {}, &destLen), csSuccess);
  EXPECT_EQ(destLen, 4);
  EXPECT_EQ(wide.Text(), "a\xC3\xA9" "bc");
  CallOptions fromTwo;
  fromTwo.SourceOffset = 2;
  Slot wide2(dtExtWideString, heap);
  EXPECT_EQ(Convert(narrow, wide2, heap, fromTwo, &destLen), csSuccess);
  EXPECT_EQ(wide2.Text(), "bc");
  // An offset beyond the text copies nothing and reads nothing outside it.
  CallOptions far;
  far.SourceOffset = 1000;
  Slot far1(dtString, heap);
  EXPECT_EQ(Convert(narrow, far1, heap, far, &destLen), csSuccess);
  EXPECT_EQ(far1.Text(), "");
  far.SourceOffset = -1000;
  EXPECT_EQ(Convert(narrow, far1, heap, far, &destLen), csSuccess);
  EXPECT_EQ(far1.Text(), "a\xC3\xA9" "bc");
}

TEST(TextConverters, BytesMemosAndVariants) {
  TStringHeap heap;
  Slot ab(dtWideString, heap), bytes(dtBytes, heap);
  ab.SetText("AB");
  int32_t destLen = 0;
  EXPECT_EQ(Convert(ab, bytes, heap, {}, &destLen), csSuccess);
  EXPECT_EQ(destLen, 4);
  EXPECT_EQ(bytes.Text(4), std::string("A\0B\0", 4));
  Slot six(dtString, heap), four(dtVarBytes, heap);
  six.SetText("abcdef");
  CallOptions cap4;
  cap4.DestLen = 4;
  EXPECT_EQ(Convert(six, four, heap, cap4), csBinaryTruncated);
  cap4.Ignore = true;
  EXPECT_EQ(Convert(six, four, heap, cap4), csBinaryTruncated);
  EXPECT_EQ(four.Text(), "abcd");

  // Memo destinations: DestLen 0 takes all, 3 cuts a 5-character text.
  Slot five(dtString, heap), memo(dtMemo, heap), wmemo(dtWideMemo, heap), blob(dtBlob, heap);
  five.SetText("h\xC3\xA9llo");
  CallOptions all;
  all.DestLen = 0;
  EXPECT_EQ(Convert(five, memo, heap, all), csSuccess);
  EXPECT_EQ(memo.Text(), "h\xC3\xA9llo");
  EXPECT_EQ(Convert(five, wmemo, heap, all), csSuccess);
  EXPECT_EQ(wmemo.Blob()->GetSize(), 10u);  // five UTF-16 units
  CallOptions three;
  three.DestLen = 3;
  EXPECT_EQ(Convert(five, wmemo, heap, three), csStringTruncated);
  EXPECT_EQ(wmemo.Text(), "h\xC3\xA9llo");  // untouched
  three.Ignore = true;
  EXPECT_EQ(Convert(five, wmemo, heap, three), csStringTruncated);
  EXPECT_EQ(wmemo.Text(), "h\xC3\xA9l");
  // dtBlob from UTF-16 text keeps the units and the BLOB's flag.
  Slot w(dtExtWideString, heap);
  w.SetText("AB");
  EXPECT_EQ(Convert(w, blob, heap, all), csSuccess);
  EXPECT_EQ(blob.Blob()->GetAsBytes(), (TBytes{'A', 0, 'B', 0}));
  EXPECT_FALSE(blob.Blob()->IsUnicode());
  // A narrow text into a non-empty Unicode BLOB is refused.
  EXPECT_EQ(Convert(five, wmemo, heap, all), csSuccess);
  Slot narrowInto(dtWideMemo, heap);
  narrowInto.SetText("x");
  TConvertFunc toMemo = GenericConverterCatalog().Resolve(dtString, dtMemo, TConverterCatalog::TRole::Get);
  TConvertInfo info;
  info.Source = five.Ptr();
  info.SourceLen = five.Len;
  info.Dest = narrowInto.Ptr();
  EXPECT_EQ(toMemo(info), csInvalidBlobValue);

  Slot v(dtVariant, heap);
  EXPECT_EQ(Convert(five, v, heap), csSuccess);
  EXPECT_EQ(v.Var().VType(), varString);
  EXPECT_EQ(v.Var().RawString(), "h\xC3\xA9llo");
  EXPECT_EQ(Convert(w, v, heap), csSuccess);
  EXPECT_EQ(v.Var().VType(), varOleStr);
}

TEST(TextConverters, ValueAfterNulIsNotRead) {
  // A fixed-width text slot holds its declared length; the value ends at
  // its NUL.
  TStringHeap heap;
  Slot src(dtString, heap), dst(dtInt32, heap);
  src.SetText(std::string("42\0" "99", 5));
  EXPECT_EQ(Convert(src, dst, heap), csSuccess);
  EXPECT_EQ(dst.Get<int32_t>(), 42);
}

}  // namespace
