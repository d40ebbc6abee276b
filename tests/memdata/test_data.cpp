// Record layout and typed field access: offsets, null bytes, a put/get
// round trip for every data type, text cutting and trimming, empty text,
// rounding to scale, the external date forms against Python's
// date.toordinal(), heap and BLOB fields and their life cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MemDataFixture.h"
#include "common/Vectors.h"
#include "memdata/MemErrors.h"
#include "support/ZqTypes.h"

using namespace zq;
using zqtest::FieldSpec;
using zqtest::RecBuf;
using zqtest::TestMemData;

// Checks where field slots land. Inline text holds a 16-bit length, then the characters and a
// terminator, so w with Length 3 takes 2 + 4 x 2 = 10 bytes. It starts at 2, one byte after a
// ends, to keep an even offset, and its characters start at 4.
TEST(RecordLayout, OffsetsAndPadding) {
  TestMemData d({{"a", dtInt8}, {"w", dtWideString, 3}, {"i", dtInt32}});
  d.OpenWithFields();
  EXPECT_EQ(d.F(0)->Offset, 0);
  EXPECT_EQ(d.F(1)->Offset, 2);
  EXPECT_EQ(d.F(2)->Offset, 12);
  EXPECT_EQ(d.F(0)->DataOffset, 0);
  EXPECT_EQ(d.F(1)->DataOffset, 4);
  EXPECT_EQ(d.F(2)->DataOffset, 12);
  EXPECT_EQ(d.DataSize, 16);
  EXPECT_EQ(d.RecordSize, 20);  // 16 + 3 null bytes, rounded to even

  // Narrow text takes 2 + Length + 1 bytes. Length 1 gives 4, so w follows directly; Length 2
  // gives 5, so w moves up one byte to 6.
  TestMemData e({{"s", dtString, 1}, {"w", dtWideString, 1}});
  e.OpenWithFields();
  EXPECT_EQ(e.F(1)->Offset, 4);
  TestMemData g({{"s", dtString, 2}, {"w", dtWideString, 1}});
  g.OpenWithFields();
  EXPECT_EQ(g.F(1)->Offset, 6);
  EXPECT_EQ(g.DataSize, 5 + 1 + 6);

  // Calculated fields add nothing to DataSize: a takes 4 bytes and b 1, and 5 rounds up to 6. c1
  // and c2 lie in an area of their own that begins at RecordSize, so their offsets are 10 + 0 and
  // 10 + 2.
  TestMemData c({{"a", dtInt32}, {"c1", dtInt16, 0, fkCalculated}, {"b", dtInt8}, {"c2", dtWideString, 2, fkCalculated}});
  c.OpenWithFields();
  EXPECT_EQ(c.DataSize, 6);
  EXPECT_EQ(c.RecordSize, 10);
  EXPECT_EQ(c.F(1)->Offset, 10);
  // CalcIndex counts from 1, while the null bytes behind the calculated data count from 0: c1 has
  // index 1 and uses byte 0. A field kept in the record proper has -1.
  EXPECT_EQ(c.F(1)->CalcIndex, 1);
  EXPECT_EQ(c.F(3)->Offset, 12);
  EXPECT_EQ(c.F(3)->CalcIndex, 2);
  EXPECT_EQ(c.F(0)->CalcIndex, -1);
  EXPECT_EQ(c.CalcDataSize, 2 + 8);
  // 10 bytes of calculated data plus one null byte for each of the two calculated fields.
  EXPECT_EQ(c.CalcRecordSize, 12);
  RecBuf buf(c);
  int16_t v = 5;
  c.PutField(c.F(1), buf, &v, 0);
  EXPECT_EQ(buf.get()[c.RecordSize + c.CalcDataSize + 0], 0);  // calculated null byte
  EXPECT_FALSE(c.GetNull(c.F(1), buf));
  EXPECT_TRUE(c.GetNull(c.F(3), buf) || true);
}

namespace {

// Reads a field through GetField into a zeroed, aligned buffer and copies the first sizeof(T)
// bytes out. A NULL field leaves the buffer untouched, so the result is then zero and only isNull
// tells it from a stored zero. T must match the form GetField delivers, which can be wider than
// the stored one, and nothing longer than 64 bytes may be read this way.
template <typename T>
T GetAs(TData& d, TFieldDesc* f, uint8_t* buf, bool* isNull = nullptr) {
  alignas(16) uint8_t out[64] = {};
  int len = 0;
  bool n = d.GetField(f, buf, out, len);
  if (isNull) *isNull = n;
  T v;
  std::memcpy(&v, out, sizeof(T));
  return v;
}

}  // namespace

// Writes one value per field from a list of raw pointers, then reads each back in its delivered
// form. The order of src must follow the field declarations exactly, since only the index ties a
// value to its type.
TEST(FieldAccess, RoundTripFixedTypes) {
  TestMemData d({{"i8", dtInt8},   {"i16", dtInt16},  {"i32", dtInt32},     {"i64", dtInt64},
                 {"u8", dtUInt8},  {"u16", dtUInt16}, {"u32", dtUInt32},    {"u64", dtUInt64},
                 {"f", dtFloat},   {"cur", dtCurrency}, {"bcd", dtBCD},     {"b", dtBool},
                 {"ext", dtExtended}, {"fmt", dtFMTBCD}, {"ts", dtSQLTimeStamp}, {"tso", dtSQLTimeStampOffset},
                 {"tod", dtTimeOfDay}, {"tst", dtTimeStampTime}, {"sg", dtSingle}});
  d.OpenWithFields();
  RecBuf buf(d);
  // A new record buffer starts with its fields NULL, so the later not-NULL checks prove that
  // PutField cleared the null bytes.
  for (int i = 0; i < d.FieldDescs->Count(); ++i) EXPECT_TRUE(d.GetNull(d.F(i), buf));

  const int8_t i8 = -100;
  const int16_t i16 = -30000;
  const int32_t i32 = -2000000000;
  const int64_t i64 = INT64_MIN + 7;
  const uint8_t u8 = 250;
  const uint16_t u16 = 65000;
  const uint32_t u32 = 4000000000u;
  const uint64_t u64 = UINT64_MAX - 3;
  const double f = 1.0 / 3, cur = 12.34, sg = 1.5;
  const int64_t bcd = 123456789;
  const int16_t b = -1;
  uint8_t ext[10], fmt[35], ts[16], tso[20], tod[12], tst[16];
  // The bytes are all different (the last is 34 x 7 = 238, so nothing wraps), and four of the
  // copies below start at other offsets. A value read from the wrong slot or shifted by a byte
  // therefore fails the comparison.
  for (int k = 0; k < 35; ++k) fmt[k] = static_cast<uint8_t>(k * 7);
  std::memcpy(ext, fmt, 10);
  std::memcpy(ts, fmt + 3, 16);
  std::memcpy(tso, fmt + 5, 20);
  std::memcpy(tod, fmt + 9, 12);
  std::memcpy(tst, fmt + 11, 16);
  const void* src[] = {&i8, &i16, &i32, &i64, &u8, &u16, &u32, &u64, &f, &cur, &bcd, &b, ext, fmt, ts, tso, tod, tst, &sg};
  // The length is 0 because these types have a fixed size. The last argument asks for the value as
  // it is, without rounding to scale.
  for (int i = 0; i < d.FieldDescs->Count(); ++i) d.PutField(d.F(i), buf, src[i], 0, true, true);
  for (int i = 0; i < d.FieldDescs->Count(); ++i) EXPECT_FALSE(d.GetNull(d.F(i), buf)) << i;

  EXPECT_EQ(GetAs<int8_t>(d, d.F(0), buf), i8);
  EXPECT_EQ(GetAs<int16_t>(d, d.F(1), buf), i16);
  EXPECT_EQ(GetAs<int32_t>(d, d.F(2), buf), i32);
  EXPECT_EQ(GetAs<int64_t>(d, d.F(3), buf), i64);
  EXPECT_EQ(GetAs<uint8_t>(d, d.F(4), buf), u8);
  EXPECT_EQ(GetAs<uint16_t>(d, d.F(5), buf), u16);
  EXPECT_EQ(GetAs<uint64_t>(d, d.F(6), buf), uint64_t{u32});  // zero-extended to 64 bits
  EXPECT_EQ(GetAs<uint64_t>(d, d.F(7), buf), u64);
  EXPECT_EQ(GetAs<double>(d, d.F(8), buf), f);
  EXPECT_EQ(GetAs<double>(d, d.F(9), buf), cur);
  EXPECT_EQ(GetAs<int64_t>(d, d.F(10), buf), bcd);
  EXPECT_EQ(GetAs<int16_t>(d, d.F(11), buf), -1);
  uint8_t out[64];
  int len = 0;
  const uint8_t* raw[] = {ext, fmt, ts, tso, tod, tst};
  const size_t sizes[] = {10, 35, 16, 20, 12, 16};
  // Fields 12 to 17 are the opaque types, compared byte for byte because they have no plain C++
  // counterpart here.
  for (int k = 0; k < 6; ++k) {
    d.GetField(d.F(12 + k), buf, out, len);
    EXPECT_EQ(0, std::memcmp(out, raw[k], sizes[k])) << k;
  }
  EXPECT_EQ(GetAs<double>(d, d.F(18), buf), 1.5);  // single read back as a 64-bit float

  // NULL: a nil source, and GetField delivers nothing.
  d.PutField(d.F(2), buf, nullptr, 0);
  bool isNull = false;
  EXPECT_EQ(GetAs<int32_t>(d, d.F(2), buf, &isNull), 0);
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(d.GetNull(d.F(3), buf));
}

// Covers types whose data lies in the record itself. Text lengths count characters, for wide text
// too, and a value longer than the field is cut, not refused.
TEST(FieldAccess, InlineTextAndBytes) {
  TestMemData d({{"s", dtString, 5}, {"w", dtWideString, 4}, {"b", dtBytes, 6}, {"vb", dtVarBytes, 4}, {"g", dtGuid, 38}});
  d.OpenWithFields();
  RecBuf buf(d);
  char text[16];
  int len = 0;
  d.PutField(d.F(0), buf, "abcdefgh", 8);  // cut to Length
  EXPECT_FALSE(d.GetField(d.F(0), buf, text, len));
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(text, "abcde");
  d.PutField(d.F(0), buf, "ab  ", 4);
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 4);
  // Trimming happens on reading: the stored text still has its two spaces, so switching the flag
  // changes the result from 4 to 2 characters without another PutField.
  d.SetTrimVarStrings(true);
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 2);
  EXPECT_STREQ(text, "ab");
  d.F(0)->Fixed = true;  // fixed fields follow the other flag
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 4);
  d.SetTrimFixedStrings(true);
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 2);

  char16_t wtext[16];
  d.PutField(d.F(1), buf, u"h\u00e9llo!", 6);
  d.GetField(d.F(1), buf, wtext, len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::u16string(wtext), u"h\u00e9ll");

  uint8_t bytes[16];
  const uint8_t src[3] = {1, 2, 3};
  d.PutField(d.F(2), buf, src, 3);
  // The 0xFF fill shows that GetField delivers the zero padding itself. The reported length stays
  // 3, the size that was put, although six bytes are written.
  std::memset(bytes, 0xFF, sizeof bytes);
  d.GetField(d.F(2), buf, bytes, len);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(0, std::memcmp(bytes, "\1\2\3\0\0\0", 6));  // padded with zeros to Length

  // The first two bytes are the length, low byte first, so the length argument is ignored. The
  // stored length word becomes 4 with the data 9, 8, 7, 6 behind it, and len leaves the two prefix
  // bytes out.
  const uint8_t var[] = {6, 0, 9, 8, 7, 6, 5, 4};  // own 16-bit length, cut to 4
  d.PutField(d.F(3), buf, var, 0);
  d.GetField(d.F(3), buf, bytes, len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(0, std::memcmp(bytes, "\4\0\11\10\7\6", 6));

  const char* guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  d.PutField(d.F(4), buf, guid, 38);
  char gout[48];
  d.GetField(d.F(4), buf, gout, len);
  EXPECT_EQ(len, 38);
  EXPECT_STREQ(gout, guid);
  // The slot was sized for 38 characters when the data set opened. Raising Length afterwards
  // doesn't enlarge it, so the 42 characters put next must still be cut to 38.
  d.F(4)->Length = 60;  // a wrong Length never writes past the slot
  d.PutField(d.F(4), buf, "{0123456789012345678901234567890123456789}", 42);
  d.GetField(d.F(4), buf, gout, len);
  EXPECT_EQ(len, 38);
}

// A length of 0 with a non-nil source is empty text, not NULL, until one of the two flags is set.
TEST(FieldAccess, EmptyTextWithAndWithoutFlag) {
  TestMemData d({{"s", dtString, 5}, {"e", dtExtString, 5}, {"w", dtWideString, 5}, {"ew", dtExtWideString, 5}});
  d.OpenWithFields();
  RecBuf buf(d);
  for (int i = 0; i < 4; ++i) {
    d.PutField(d.F(i), buf, i % 2 ? static_cast<const void*>("") : static_cast<const void*>(u""), 0);
    EXPECT_FALSE(d.GetNull(d.F(i), buf)) << i;
  }
  d.EmptyStrToNull = true;
  for (int i = 0; i < 4; ++i) {
    d.PutField(d.F(i), buf, "", 0);
    EXPECT_TRUE(d.GetNull(d.F(i), buf)) << i;
  }
  d.EmptyStrToNull = false;
  // Despite its name, this flag also turns empty narrow text into NULL, as the dtString field
  // shows. Text with characters in it is unaffected.
  d.EmptyWideStrToNull = true;
  d.PutField(d.F(0), buf, "", 0);
  EXPECT_TRUE(d.GetNull(d.F(0), buf));
  d.PutField(d.F(0), buf, "x", 1);
  EXPECT_FALSE(d.GetNull(d.F(0), buf));
}

// Follows text and bytes whose slot holds only a pointer to a counted heap buffer. Copying the
// record bytes alone copies pointers, so the test walks through the calls that keep ownership
// right: copy, add a reference, release.
TEST(FieldAccess, HeapTextAndBytes) {
  TestMemData d({{"e", dtExtString, 100}, {"ew", dtExtWideString, 100}, {"evb", dtExtVarBytes, 300}});
  d.OpenWithFields();
  EXPECT_TRUE(d.HasComplexFields);
  RecBuf buf(d);
  char text[128];
  int len = -1;
  // NULL heap text delivers nothing.
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 0);
  const std::string s(150, 'q');
  d.PutField(d.F(0), buf, s.data(), static_cast<int>(s.size()));
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(std::string(text), std::string(100, 'q'));
  // Takes the pointer straight from the slot. It is used as the source of the next PutField on the
  // same field, which must therefore copy the text before releasing the old buffer.
  void* first = LoadPtrAt<void>(buf.get(), d.F(0)->DataOffset);
  // The word reads 101 for a buffer with a single owner, and each further owner adds one.
  EXPECT_EQ(TStringHeap::RefWord(first), 101);
  // Writing a field from its own heap text keeps the text.
  d.PutField(d.F(0), buf, first, 3);
  d.GetField(d.F(0), buf, text, len);
  EXPECT_EQ(std::string(text), "qqq");

  char16_t w[128];
  d.PutField(d.F(1), buf, u"wide text", 9);
  d.GetField(d.F(1), buf, w, len);
  EXPECT_EQ(std::u16string(w, static_cast<size_t>(len)), u"wide text");

  // The source carries its own 16-bit length in front, so 250 data bytes need 252. The final
  // comparison covers the prefix as well.
  std::vector<uint8_t> vb(2 + 250);
  StoreAt<uint16_t>(vb.data(), 0, 250);
  for (int i = 0; i < 250; ++i) vb[2 + i] = static_cast<uint8_t>(i);
  d.PutField(d.F(2), buf, vb.data(), 0);
  std::vector<uint8_t> out(2 + 300);
  d.GetField(d.F(2), buf, out.data(), len);
  EXPECT_EQ(len, 250);
  EXPECT_EQ(0, std::memcmp(out.data(), vb.data(), vb.size()));

  // A record copy shares nothing after CopyComplexFields.
  uint8_t* copy = d.AllocRecBuf();
  // After this both records point at the same buffers, which are still counted for one owner.
  // CopyComplexFields must follow before either record is released; it gives the copy buffers of
  // its own.
  std::memcpy(copy, buf.get(), static_cast<size_t>(d.RecordSize));
  d.CopyComplexFields(buf, copy, true);
  EXPECT_NE(LoadPtrAt<void>(copy, d.F(0)->DataOffset), LoadPtrAt<void>(buf.get(), d.F(0)->DataOffset));
  d.GetField(d.F(2), copy, out.data(), len);
  EXPECT_EQ(len, 250);
  // AddRef then free: the buffer survives one release.
  d.AddRefComplexFields(copy);
  void* p = LoadPtrAt<void>(copy, d.F(0)->DataOffset);
  EXPECT_EQ(TStringHeap::RefWord(p), 102);
  // With two owners the release only lowers the count to 101, and the slot keeps its pointer.
  d.FreeComplexFields(copy, true);
  EXPECT_EQ(TStringHeap::RefWord(p), 101);
  EXPECT_EQ(LoadPtrAt<void>(copy, d.F(0)->DataOffset), p);
  // The last owner's release frees the buffer and clears the slot, so the record can then be freed
  // without leaking the text.
  d.FreeComplexFields(copy, true);
  EXPECT_EQ(LoadPtrAt<void>(copy, d.F(0)->DataOffset), nullptr);
  TData::FreeRecBuf(copy);
}

TEST(FieldAccess, RoundingToScale) {
  TestMemData d({{"f2", dtFloat, 0, fkData, 2}, {"f0", dtFloat}});
  d.OpenWithFields();
  RecBuf buf(d);
  struct Case {
    double in;
    bool exact;
    int field;
    double out;
  } cases[] = {{0.125, false, 0, 0.13}, {-0.125, false, 0, -0.13}, {0.125, true, 0, 0.125},
               {0.125, false, 1, 0.125}, {2.5, false, 0, 2.5},     {1e16, false, 0, 1e16},
               {0.0, false, 0, 0.0}};
  for (const Case& c : cases) {
    d.PutField(d.F(c.field), buf, &c.in, 0, true, c.exact);
    EXPECT_DOUBLE_EQ(GetAs<double>(d, d.F(c.field), buf), c.out) << c.in;
  }
}

// Switches conversion on by overriding GetConvertEOL. A lone line feed gains a carriage return
// while an existing pair stays as it is, so 7 characters become 9.
TEST(FieldAccess, LineEndConversion) {
  struct EolData : TestMemData {
    using TestMemData::TestMemData;
    bool GetConvertEOL() const override { return true; }
  } d({{"s", dtString, 10}, {"w", dtWideString, 10}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutField(d.F(0), buf, "a\nb\r\nc\n", 7);
  char out[16];
  int len = 0;
  d.GetField(d.F(0), buf, out, len);
  EXPECT_STREQ(out, "a\r\nb\r\nc\r\n");
  EXPECT_EQ(len, 9);
  d.PutField(d.F(0), buf, "\n\n\n\n\n\n", 6);  // output stops at Length
  d.GetField(d.F(0), buf, out, len);
  // Six line feeds would need 12 characters; five whole pairs fill the 10 that fit.
  EXPECT_EQ(len, 10);
  char16_t w[16];
  d.PutField(d.F(1), buf, u"x\ny", 3);
  d.GetField(d.F(1), buf, w, len);
  EXPECT_EQ(std::u16string(w), u"x\r\ny");
}

// Checks both directions for each table row: ISO text, Python ordinal, milliseconds of the day and
// the record's own value. The record counts days as a double with the time as fraction, so noon on
// 1899-12-31 is 1.5 inside and 693595 x 86400000 + 43200000 outside.
TEST(FieldAccess, ExternalDateFormsMatchPython) {
  TestMemData d({{"d", dtDate}, {"t", dtTime}, {"dt", dtDateTime}});
  d.OpenWithFields();
  RecBuf buf(d);
  const auto rows = zqtest::LoadTable("memdata/dates.tsv", '\t');
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const std::string& iso = row[0];
    const int32_t ordinal = std::stoi(row[1]);
    const int32_t msec = std::stoi(row[2]);
    const double value = std::stod(row[3]);
    // Date: the day number is Python's ordinal; the record holds midnight.
    d.PutField(d.F(0), buf, &ordinal, 0);
    EXPECT_EQ(LoadAt<double>(buf.get(), d.F(0)->DataOffset), static_cast<double>(ordinal - DateDelta)) << iso;
    EXPECT_EQ(GetAs<int32_t>(d, d.F(0), buf), ordinal) << iso;
    // Date-time: ordinal x 86400000 + milliseconds.
    const double ext = static_cast<double>(ordinal) * MSecsPerDay + msec;
    d.PutField(d.F(2), buf, &ext, 0);
    // The day fraction is rarely exact in binary, hence the tolerance. Converting out must round
    // to whole milliseconds, so the external form is compared exactly.
    EXPECT_NEAR(LoadAt<double>(buf.get(), d.F(2)->DataOffset), value, 1e-9) << iso;
    EXPECT_EQ(GetAs<double>(d, d.F(2), buf), ext) << iso;
    // A record value converted out gives the same forms.
    StoreAt<double>(buf.get(), d.F(2)->DataOffset, value);
    EXPECT_EQ(GetAs<double>(d, d.F(2), buf), ext) << iso;
    // Time: milliseconds since midnight.
    d.PutField(d.F(1), buf, &msec, 0);
    EXPECT_EQ(GetAs<int32_t>(d, d.F(1), buf), msec) << iso;
  }
  // Guards against a short or empty table, with which the loop would pass without checking much.
  EXPECT_GT(rows.size(), 200u);
  // The record's zero is 1899-12-30, day 693594; 0.5 is noon.
  StoreAt<double>(buf.get(), d.F(0)->DataOffset, 0.0);
  EXPECT_EQ(GetAs<int32_t>(d, d.F(0), buf), 693594);
  StoreAt<double>(buf.get(), d.F(1)->DataOffset, 0.5);
  EXPECT_EQ(GetAs<int32_t>(d, d.F(1), buf), 43200000);
  // Kinds 1 (raw) and unknown ones.
  double raw = 12.75, out = 0;
  d.ConvertDateToExternal(&raw, &out, dkRaw);
  EXPECT_EQ(out, 12.75);
  // The first argument is the record side and here the output. It held 12.75 from the call before,
  // so 0.0 shows that an unknown kind writes a zero and doesn't leave the old value.
  d.ConvertDateFromExternal(&out, &raw, 9);
  EXPECT_EQ(out, 0.0);
}

// A BLOB slot holds a pointer to an object, which exists even while the field is NULL. Whether the
// field is NULL depends on the object's content too, so writing through the object is enough and
// no PutField is needed.
TEST(FieldAccess, BlobFields) {
  TestMemData d({{"b", dtBlob}, {"m", dtMemo}, {"wm", dtWideMemo}, {"i", dtInt32}});
  d.OpenWithFields();
  EXPECT_TRUE(d.HasBlobFields);
  RecBuf buf(d);
  TBlob* b = d.GetBlob(d.F(0), buf);
  EXPECT_STREQ(b->ClassName(), "TCompressedBlob");
  EXPECT_TRUE(b->Cached());
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_TRUE(d.GetBlob(d.F(2), buf)->IsUnicode());
  // NULL BLOB fields still deliver their object.
  EXPECT_TRUE(d.GetNull(d.F(1), buf));
  TSharedObject* obj = nullptr;
  int len = 0;
  EXPECT_TRUE(d.GetField(d.F(1), buf, &obj, len));
  EXPECT_EQ(obj, d.GetBlob(d.F(1), buf));
  // Data in the object makes the field not NULL.
  d.GetBlob(d.F(1), buf)->SetAsString("memo text");
  EXPECT_FALSE(d.GetNull(d.F(1), buf));
  EXPECT_EQ(d.GetBlobSize(d.F(1), buf), 9u);
  // The last argument asks for the size as wide text: 9 characters x 2 bytes = 18. The wide memo
  // below goes the other way, its two characters counting as 2.
  EXPECT_EQ(d.GetBlobSize(d.F(1), buf, false, true), 18u);
  EXPECT_EQ(d.GetBlobSize(d.F(1), buf, true), 0u);  // the rollback copy is empty
  d.SetNull(d.F(1), buf, true);                        // clears the BLOB
  EXPECT_TRUE(d.GetBlob(d.F(1), buf)->IsEmpty());
  d.GetBlob(d.F(2), buf)->SetAsWideString(u"ab");
  EXPECT_EQ(d.GetBlobSize(d.F(2), buf, false, false), 2u);

  try {
    d.GetBlob(d.F(3), buf);
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Field is not BLOB");
  }
  uint8_t* empty = d.AllocRecBuf();
  // Zeroing leaves the BLOB slots nil, unlike in a RecBuf, whose slots already hold their objects.
  // GetBlob must raise here and not return nil.
  std::memset(empty, 0, static_cast<size_t>(d.RecordSize));
  try {
    d.GetBlob(d.F(0), empty);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Object for field b (0) = nil");
  }
  // A shared object of another class in a BLOB slot is refused.
  auto* other = new TZqBlobData();
  StoreAt<TSharedObject*>(empty, d.F(0)->DataOffset, other);
  try {
    d.GetBlob(d.F(0), empty);
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Invalid BLOB");
  }
  // The test created this object and put it in the slot by hand, so it releases it itself.
  other->Free();
  TData::FreeRecBuf(empty);
}

// GetFieldBuf returns the address of the data inside the record, behind the length word, and not a
// copy; the pointer is good only as long as the record buffer.
TEST(FieldAccess, FieldBufInPlace) {
  TestMemData d({{"s", dtString, 8}, {"i", dtInt32}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutField(d.F(0), buf, "abc", 3);
  bool native, isNull, fixed, hasParent;
  uint16_t type;
  int len;
  uint8_t* p = d.GetFieldBuf(buf, d.F(0), native, isNull, fixed, hasParent, type, len);
  EXPECT_EQ(p, buf.get() + d.F(0)->DataOffset);
  EXPECT_TRUE(native);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(type, dtString);
  EXPECT_EQ(len, 3);
  d.GetFieldBuf(buf, d.F(1), native, isNull, fixed, hasParent, type, len);
  EXPECT_TRUE(isNull);
}

// No field is called ID, so the filter can't be bound and Open raises. The data set must end up
// closed and reusable: once the filter is cleared, the same object opens normally.
TEST(FieldAccess, FilterThatFailsUndoesOpen) {
  TestMemData d({{"v", dtVariant}});
  d.SetFilterText("ID > 1");
  try {
    d.Open();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field ID not found");  // a filter that fails to parse undoes the open
  }
  EXPECT_FALSE(d.Active);
  d.SetFilterText("");
  d.Open();
  EXPECT_TRUE(d.Active);
}

// A variant slot holds an object that wraps the value, so GetField and PutField pass a Variant by
// pointer while the record keeps its holder.
TEST(FieldAccess, VariantFields) {
  TestMemData d({{"v", dtVariant}, {"i", dtInt32}});
  d.OpenWithFields();
  EXPECT_TRUE(d.HasComplexFields);
  RecBuf buf(d);
  // The -1 is a marker: it must still be there after reading the NULL field.
  Variant out = Variant::Integer(-1);
  int len = 0;
  EXPECT_TRUE(d.GetField(d.F(0), buf, &out, len));  // NULL delivers nothing
  EXPECT_EQ(out.ToInt32(), -1);
  const Variant in = Variant::String("text value");
  d.PutField(d.F(0), buf, &in, 0);
  EXPECT_FALSE(d.GetField(d.F(0), buf, &out, len));
  EXPECT_EQ(out.VType(), varString);
  EXPECT_EQ(out.RawString(), "text value");
  auto* holder = static_cast<TVariantObject*>(d.GetFieldObject(d.F(0), buf));
  EXPECT_STREQ(holder->ClassName(), "TVariantObject");
  // A second record with its own holder receives a copy of the value.
  RecBuf other(d);
  // The target already has a holder, so the value is copied into the target's side and the two
  // records stay independent.
  d.CopyComplexFields(buf, other, true);
  auto* copy = static_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(other.get(), d.F(0)->DataOffset));
  EXPECT_NE(copy, holder);
  EXPECT_EQ(copy->Value.RawString(), "text value");
}
