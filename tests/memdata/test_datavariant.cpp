// Field values as Variants: a write-then-read table over every data type,
// the stored forms behind it, the failure messages and assertions, trimming,
// null handling, rounding to scale, 64-bit integer text, date forms, time
// stamps and BLOB rollback views.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "MemDataFixture.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqTimeStamp.h"
#include "support/NumText.h"
#include "support/Variant.h"
#include "support/ZqTypes.h"

using namespace zq;
using zqtest::FieldSpec;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// The message of the exception of type E that fn raises ("" when none).
template <typename E>
std::string MessageOf(const std::function<void()>& fn) {
  // An exception of another type is not caught here and fails the test. Callers expect a non-empty
  // message, so the "" returned when nothing is raised fails their check as well.
  try {
    fn();
  } catch (const E& e) {
    return e.Message();
  }
  return "";
}

// Gives a null its own visible text, so it cannot be mistaken for an empty string in a comparison
// or a failure message.
std::string Text(const Variant& v) { return v.IsNull() ? "<null>" : v.ToAnsiString(); }

// One row of the table: the field to create, the value written, and what the read must give.
// readType is the Variant type of the read, which often differs from the type written: text put
// into a dtUInt8 field comes back as varByte.
struct RoundTrip {
  const char* name;
  FieldSpec spec;
  Variant in;
  uint16_t readType;
  std::string readText;
};

}  // namespace

// Every data type: a Variant written to a field and read back gives the
// read table's Variant type and value.
TEST(DataVariant, WriteReadTablePerType) {
  // A leap day with a non-zero fraction. The expected text of both time-stamp rows is rendered
  // from this same value, so they check that it survives the trip and not how it is formatted.
  TSQLTimeStamp ts{2024, 2, 29, 13, 45, 7, 123456};
  // Narrow sizes count bytes and wide sizes count characters. "aé" takes 3 bytes in UTF-8, so a
  // 2-byte field keeps "a" and does not split the é. 2.5 into dtInt16 rounds to the even 2.
  // 0x100000005 into dtUInt32 keeps its low 32 bits, giving 5. CurrencyScaled(12345) has four
  // implied decimals and reads as 1.2345. dtFMTBCD keeps the final zero of -123.450, while the
  // date row loses its time of day and the time row lands on the base day 1899-12-30.
  const RoundTrip cases[] = {
      {"string", {"f", dtString, 10}, Variant::String("héllo"), varString, "héllo"},
      {"string cut", {"f", dtString, 4}, Variant::String("abcdef"), varString, "abcd"},
      {"string cut whole char", {"f", dtString, 2}, Variant::String("aé"), varString, "a"},
      {"ext string", {"f", dtExtString, 10}, Variant::Integer(42), varString, "42"},
      {"wide", {"f", dtWideString, 5}, Variant::String("žluť"), varOleStr, "žluť"},
      {"ext wide cut", {"f", dtExtWideString, 3}, Variant::OleStr(u"abcdef"), varOleStr, "abc"},
      {"int8", {"f", dtInt8}, Variant::Integer(-5), varShortInt, "-5"},
      {"uint8 from text", {"f", dtUInt8}, Variant::String("200"), varByte, "200"},
      {"int16 text", {"f", dtInt16}, Variant::String("-1234"), varSmallint, "-1234"},
      {"int16 float rounds even", {"f", dtInt16}, Variant::Double(2.5), varSmallint, "2"},
      {"uint16", {"f", dtUInt16}, Variant::Integer(65535), varWord, "65535"},
      {"int32", {"f", dtInt32}, Variant::Int64(-2000000000), varInteger, "-2000000000"},
      {"uint32 from int64", {"f", dtUInt32}, Variant::Int64(4000000000), varLongWord, "4000000000"},
      {"uint32 low bits", {"f", dtUInt32}, Variant::Int64(0x100000005), varLongWord, "5"},
      {"int64", {"f", dtInt64}, Variant::Int64(-9000000000000000000), varInt64, "-9000000000000000000"},
      {"int64 text", {"f", dtInt64}, Variant::String("5000000000"), varInt64, "5000000000"},
      {"uint64 qword", {"f", dtUInt64}, Variant::QWord(18446744073709551615ull), varQWord, "18446744073709551615"},
      {"uint64 text", {"f", dtUInt64}, Variant::String("18446744073709551615"), varQWord, "18446744073709551615"},
      {"bool true", {"f", dtBool}, Variant::Boolean(true), varBoolean, "True"},
      {"bool text", {"f", dtBool}, Variant::String("false"), varBoolean, "False"},
      {"bool number", {"f", dtBool}, Variant::Integer(5), varBoolean, "True"},
      {"single", {"f", dtSingle}, Variant::Double(1.5), varDouble, "1.5"},
      {"float", {"f", dtFloat}, Variant::String("2.75"), varDouble, "2.75"},
      {"currency", {"f", dtCurrency}, Variant::CurrencyScaled(12345), varDouble, "1.2345"},
      {"extended", {"f", dtExtended}, Variant::String("0.1"), varDouble, "0.1"},
      {"bcd", {"f", dtBCD}, Variant::Double(12.5), varCurrency, "12.5"},
      {"fmtbcd", {"f", dtFMTBCD}, Variant::String("-123.450"), varFMTBcd, "-123.450"},
      {"date", {"f", dtDate}, Variant::Date(45351.75), varDate, "2024-02-29"},
      {"time", {"f", dtTime}, Variant::Date(0.5), varDate, "1899-12-30 12:00:00"},
      {"datetime", {"f", dtDateTime}, Variant::String("2024-02-29 13:45:07"), varDate, "2024-02-29 13:45:07"},
      {"sql time stamp", {"f", dtSQLTimeStamp}, Variant::SQLTimeStamp(ts), varSQLTimeStamp,
       SQLTimeStampToStr("", ts)},
      {"sql time stamp offset", {"f", dtSQLTimeStampOffset}, Variant::SQLTimeStamp(ts), varSQLTimeStamp,
       SQLTimeStampToStr("", ts)},
      {"guid", {"f", dtGuid, kGuidLength}, Variant::String("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), varString,
       "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"memo", {"f", dtMemo}, Variant::String("long text"), varString, "long text"},
      {"wide memo", {"f", dtWideMemo}, Variant::String("dlouhý"), varOleStr, "dlouhý"},
      {"variant", {"f", dtVariant}, Variant::Word(7), varWord, "7"},
      {"variant text", {"f", dtVariant}, Variant::OleStr(u"ü"), varOleStr, "ü"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a dataset of its own with a single field, so no row sees what another one
    // stored.
    TestMemData d({c.spec});
    d.OpenWithFields();
    RecBuf buf(d);
    d.PutFieldAsVariant(d.F(0), buf, c.in);
    // A fresh record is null, so this checks that the write itself cleared the flag.
    EXPECT_FALSE(d.GetNull(d.F(0), buf));
    Variant out;
    d.GetFieldAsVariant(d.F(0), buf, out);
    // The type is checked next to the text because the text alone cannot tell them apart: 42 reads
    // the same as a string and as an integer.
    EXPECT_EQ(out.VType(), c.readType);
    EXPECT_EQ(Text(out), c.readText);
  }
}

TEST(DataVariant, ByteTypesBothWays) {
  TestMemData d({{"b", dtBytes, 4}, {"vb", dtVarBytes, 4}, {"xb", dtExtVarBytes, 4}, {"blob", dtBlob}});
  d.OpenWithFields();
  RecBuf buf(d);
  const TBytes three{1, 0, 255};
  const TBytes five{1, 2, 3, 4, 5};
  // The first three fields are the byte types; the BLOB is handled separately below. Three bytes
  // go into fields of size 4 and exactly three come back, with the 0 in the middle kept, so
  // neither padding nor a terminator shows in the result.
  for (int i = 0; i < 3; ++i) {
    d.PutFieldAsVariant(d.F(i), buf, Variant::ByteArray(three));
    Variant out;
    d.GetFieldAsVariant(d.F(i), buf, out);
    ASSERT_EQ(out.VType(), varByteArray) << i;
    EXPECT_EQ(out.Array()->LowBound, 0);
    EXPECT_EQ(out.Array()->Bytes, three) << i;
  }
  // A heap field takes the whole array whatever its length.
  d.PutFieldAsVariant(d.F(2), buf, Variant::ByteArray(five));
  Variant out;
  d.GetFieldAsVariant(d.F(2), buf, out);
  EXPECT_EQ(out.Array()->Bytes, five);
  // An empty array stays a value for the heap field: the read gives an array with no elements and
  // not a Null, unlike the BLOB at the end of this test.
  d.PutFieldAsVariant(d.F(2), buf, Variant::ByteArray({}));
  d.GetFieldAsVariant(d.F(2), buf, out);
  EXPECT_EQ(out.Array()->Count(), 0);
  // A BLOB reads as the bytes of its text; an empty one is null.
  d.PutFieldAsVariant(d.F(3), buf, Variant::String("xyz"));
  d.GetFieldAsVariant(d.F(3), buf, out);
  EXPECT_EQ(out.Array()->Bytes, (TBytes{'x', 'y', 'z'}));
  // The BLOB is emptied behind the field's back, with no null written through the dataset, and the
  // read still gives Null.
  d.GetBlob(d.F(3), buf)->Clear();
  d.GetFieldAsVariant(d.F(3), buf, out);
  EXPECT_TRUE(out.IsNull());
}

TEST(DataVariant, StoredForms) {
  TestMemData d({{"f", dtFloat, 0, fkData, 2},
                 {"i8", dtInt8},
                 {"b", dtBool},
                 {"dt", dtDateTime},
                 {"bcd", dtBCD},
                 {"s", dtString, 6}});
  d.OpenWithFields();
  RecBuf buf(d);
  // Reads the raw eight bytes from the record, so the checks see what the write stored and not
  // what a later read makes of it.
  auto storedDouble = [&] { return LoadAt<double>(buf.get(), d.F(0)->DataOffset); };
  // The field has a scale of 2, and halves round away from zero: 0.125 is stored as 0.13 and
  // -0.125 as -0.13, from a number or from text. The unrounded flag keeps 1.23456 as it is. At
  // 2^51 doubles lie 0.5 apart, so hundredths cannot be represented there and the input itself is
  // expected.
  const struct {
    Variant in;
    bool unrounded;
    double stored;
  } floats[] = {{Variant::Double(1.23456), false, 1.23}, {Variant::Double(0.125), false, 0.13},
                {Variant::Double(-0.125), false, -0.13}, {Variant::Double(1.23456), true, 1.23456},
                {Variant::Integer(7), false, 7.0},       {Variant::String("0.125"), false, 0.13},
                {Variant::Double(std::ldexp(1.0, 51) + 0.5), false, std::ldexp(1.0, 51) + 0.5}};
  for (const auto& c : floats) {
    d.PutFieldAsVariant(d.F(0), buf, c.in, c.unrounded);
    EXPECT_DOUBLE_EQ(storedDouble(), c.stored) << Text(c.in);
  }
  // An 8-bit value takes the 16-bit record slot.
  d.PutFieldAsVariant(d.F(1), buf, Variant::Integer(-2));
  // The sign is extended to 16 bits: -2 becomes 0xFFFE, where plain zero filling would give
  // 0x00FE.
  EXPECT_EQ(LoadAt<uint16_t>(buf.get(), d.F(1)->DataOffset), 0xFFFE);
  d.PutFieldAsVariant(d.F(2), buf, Variant::Boolean(true));
  EXPECT_EQ(LoadAt<uint16_t>(buf.get(), d.F(2)->DataOffset), 1);
  d.PutFieldAsVariant(d.F(2), buf, Variant::Integer(5));
  // The number is stored as given and not reduced to 1, so code that looks at the slot must test
  // for non-zero instead of comparing with 1.
  EXPECT_EQ(LoadAt<uint16_t>(buf.get(), d.F(2)->DataOffset), 5);
  d.PutFieldAsVariant(d.F(4), buf, Variant::String("1.5"));
  // The slot holds an integer scaled by 10000, so 1.5 is stored as 15000.
  EXPECT_EQ(LoadAt<int64_t>(buf.get(), d.F(4)->DataOffset), 15000);
  d.PutFieldAsVariant(d.F(5), buf, Variant::String("ab"));
  // An inline string has its length word at Offset and its characters at DataOffset. Comparing
  // three bytes on the next line also covers the zero that follows "ab".
  EXPECT_EQ(LoadAt<uint16_t>(buf.get(), d.F(5)->Offset), 2);
  EXPECT_EQ(std::memcmp(buf.get() + d.F(5)->DataOffset, "ab\0", 3), 0);

  // A date-time with a fraction of a millisecond reads as whole milliseconds.
  const double withFraction = 45351.5 + 0.4 / MSecsPerDay + 10.0 / MSecsPerDay;
  StoreAt<double>(buf.get(), d.F(3)->DataOffset, withFraction);
  // Storing straight into the slot does not touch the null flag, so it is cleared by hand;
  // otherwise the read would give Null.
  d.SetNull(d.F(3), buf, false);
  Variant out;
  d.GetFieldAsVariant(d.F(3), buf, out);
  // EXPECT_DOUBLE_EQ allows four units in the last place, about 0.0025 ms at this magnitude, so a
  // surviving 0.4 ms would still be noticed.
  EXPECT_DOUBLE_EQ(out.RawDouble(), 45351.5 + 10.0 / MSecsPerDay);
}

// Both slots are filled directly with 45351.75, bypassing the write, so it is the read that splits
// the value: the date gives 45351 and the time 0.75. Quarters are exact in binary, which is why
// plain equality will do.
TEST(DataVariant, DateReadsWholeDayAndTimeReadsTimeAlone) {
  TestMemData d({{"d", dtDate}, {"t", dtTime}});
  d.OpenWithFields();
  RecBuf buf(d);
  for (int i = 0; i < 2; ++i) {
    StoreAt<double>(buf.get(), d.F(i)->DataOffset, 45351.75);
    d.SetNull(d.F(i), buf, false);
  }
  Variant out;
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.VType(), varDate);
  EXPECT_EQ(out.RawDouble(), 45351.0);
  d.GetFieldAsVariant(d.F(1), buf, out);
  EXPECT_EQ(out.RawDouble(), 0.75);
}

// The fields are written once and read under changing options, so trimming belongs to the read and
// the stored blanks stay. The first option affects the variable-length fields, narrow and wide;
// the fixed field keeps its blanks until its own option is set.
TEST(DataVariant, TrimFollowsFixedFlag) {
  TestMemData d({{"v", dtString, 6}, {"c", dtString, 6, fkData, 0, true}, {"w", dtWideString, 6}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutFieldAsVariant(d.F(0), buf, Variant::String("ab  "));
  d.PutFieldAsVariant(d.F(1), buf, Variant::String("ab  "));
  d.PutFieldAsVariant(d.F(2), buf, Variant::String("ab  "));
  Variant out;
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.RawString(), "ab  ");
  d.SetTrimVarStrings(true);
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.RawString(), "ab");
  d.GetFieldAsVariant(d.F(2), buf, out);
  EXPECT_EQ(out.RawWideString(), u"ab");
  d.GetFieldAsVariant(d.F(1), buf, out);
  EXPECT_EQ(out.RawString(), "ab  ");
  d.SetTrimFixedStrings(true);
  d.GetFieldAsVariant(d.F(1), buf, out);
  EXPECT_EQ(out.RawString(), "ab");
}

TEST(DataVariant, NullEmptyAndEmptyText) {
  TestMemData d({{"s", dtString, 5}, {"x", dtExtString, 5}});
  d.OpenWithFields();
  RecBuf buf(d);
  Variant out;
  // Nothing has been written yet, so this shows that a new record starts out null.
  d.GetMappedFieldAsVariant(d.F(0), buf, out);
  EXPECT_TRUE(out.IsNull());
  for (int i = 0; i < 2; ++i) {
    // Empty text is a value of its own: the field is not null and reads back as a string of length
    // 0, for the inline and for the heap type.
    d.PutFieldAsVariant(d.F(i), buf, Variant::String(""));
    EXPECT_FALSE(d.GetNull(d.F(i), buf));
    d.GetMappedFieldAsVariant(d.F(i), buf, out);
    EXPECT_EQ(out.VType(), varString);
    EXPECT_EQ(out.RawString(), "");
    // An unassigned Variant has the same effect as Null.
    d.PutFieldAsVariant(d.F(i), buf, Variant());
    EXPECT_TRUE(d.GetNull(d.F(i), buf));
    // Clears the null flag again, so that the Null written next has something to change.
    d.PutFieldAsVariant(d.F(i), buf, Variant::String("q"));
    d.PutFieldAsVariant(d.F(i), buf, Variant::Null());
    EXPECT_TRUE(d.GetNull(d.F(i), buf));
  }
}

// Empty text reads back as the all-zero GUID and not as empty text or Null. The second half shows
// that the content is not checked against the GUID form: 60 letters A are cut to kGuidLength and
// returned as they are.
TEST(DataVariant, EmptyGuidReadsAsZeroGuid) {
  TestMemData d({{"g", dtGuid, kGuidLength}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutFieldAsVariant(d.F(0), buf, Variant::String(""));
  Variant out;
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.RawString(), "{00000000-0000-0000-0000-000000000000}");
  // A longer text is cut to the slot's GUID length.
  d.PutFieldAsVariant(d.F(0), buf, Variant::String(std::string(60, 'A')));
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.RawString(), std::string(kGuidLength, 'A'));
}

TEST(DataVariant, IntegerTextRanges) {
  TestMemData d({{"i64", dtInt64}, {"u64", dtUInt64}, {"i32", dtInt32}, {"u32", dtUInt32}});
  d.OpenWithFields();
  RecBuf buf(d);
  // 5000000000 does not fit in 32 bits, so the text has to be parsed at 64-bit width.
  d.PutFieldAsVariant(d.F(0), buf, Variant::String("5000000000"));
  EXPECT_EQ(LoadAt<int64_t>(buf.get(), d.F(0)->DataOffset), 5000000000);
  // The lowest 64-bit value; its digits without the sign are one more than the largest positive
  // value, so parsing the number first and negating it afterwards would overflow.
  d.PutFieldAsVariant(d.F(0), buf, Variant::String("-9223372036854775808"));
  EXPECT_EQ(LoadAt<int64_t>(buf.get(), d.F(0)->DataOffset), INT64_MIN);
  d.PutFieldAsVariant(d.F(1), buf, Variant::String("5000000000"));
  EXPECT_EQ(LoadAt<uint64_t>(buf.get(), d.F(1)->DataOffset), 5000000000u);
  // One past the largest signed 64-bit value raises and does not wrap around.
  EXPECT_EQ(MessageOf<EConvertError>([&] { d.PutFieldAsVariant(d.F(0), buf, Variant::String("9223372036854775808")); }),
            "'9223372036854775808' is not a valid integer value");
  // Text that is too large for 32 bits is refused, whereas an Int64 Variant written to a dtUInt32
  // field keeps its low 32 bits.
  EXPECT_EQ(MessageOf<EConvertError>([&] { d.PutFieldAsVariant(d.F(2), buf, Variant::String("5000000000")); }),
            "'5000000000' is not a valid integer value");
  EXPECT_EQ(MessageOf<EConvertError>([&] { d.PutFieldAsVariant(d.F(3), buf, Variant::String("abc")); }),
            "'abc' is not a valid integer value");
}

TEST(DataVariant, CannotConvertMessages) {
  TestMemData d({{"i", dtInt16}});
  d.OpenWithFields();
  // The calls below go to the data-level methods with this buffer, so the type codes need not
  // belong to a field that could be created.
  uint8_t slot[64] = {};
  Variant out;
  // The read names the offending code in its message and the write does not, so the two expected
  // texts differ for the same code.
  for (uint16_t code : {dtExtBytes, dtFixedString, uint16_t(36), dtArray, uint16_t(200)}) {
    EXPECT_EQ(MessageOf<EConvertError>([&] { d.GetDataAsVariant(slot, 0, code, 0, false, false, out, false); }),
              "Cannot convert type " + std::to_string(code));
    EXPECT_EQ(MessageOf<EConvertError>([&] {
                d.PutDataAsVariant(slot, nullptr, code, 8, 0, false, Variant::Integer(1), false);
              }),
              "Cannot convert type");
  }
  // Here each field type is supported and the kind of Variant is what gets refused: dates and
  // booleans do not turn into numbers, and a date does not turn into a boolean.
  const std::pair<uint16_t, Variant> refused[] = {
      {dtInt16, Variant::Date(1.0)},       {dtInt32, Variant::Boolean(true)}, {dtInt64, Variant::Date(1.0)},
      {dtUInt64, Variant::Boolean(true)},  {dtUInt32, Variant::Date(2.0)},    {dtBool, Variant::Date(2.0)},
      {dtFloat, Variant::Boolean(true)},   {dtSingle, Variant::Date(1.0)},    {dtExtended, Variant::Boolean(false)},
  };
  for (const auto& [type, v] : refused)
    EXPECT_EQ(MessageOf<EConvertError>([&] { d.PutDataAsVariant(slot, nullptr, type, 8, 0, false, v, false); }),
              "Cannot convert type")
        << type;
  // Through the field: a failing write leaves the null flag alone.
  RecBuf buf(d);
  // The new record starts out null. Had the flag been cleared before the conversion failed, the
  // next check would find a field that is not null but was never given a value.
  EXPECT_THROW(d.PutFieldAsVariant(d.F(0), buf, Variant::Date(1.0)), EConvertError);
  EXPECT_TRUE(d.GetNull(d.F(0), buf));
}

TEST(DataVariant, ByteArrayAssertions) {
  TestMemData d({{"vb", dtVarBytes, 4}, {"b", dtBytes, 4}, {"xb", dtExtVarBytes, 4}});
  d.OpenWithFields();
  RecBuf buf(d);
  // Gives the field a known content before the failing write, so that a partial overwrite would
  // show in the snapshot taken next.
  d.PutFieldAsVariant(d.F(0), buf, Variant::ByteArray({9, 9}));
  const std::string before(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(d.RecordSize));
  const std::string tooBig =
      MessageOf<EAssertionFailed>([&] { d.PutFieldAsVariant(d.F(0), buf, Variant::ByteArray({1, 2, 3, 4, 5})); });
  // rfind with position 0 tests for a prefix, so the line number inside the message is left
  // unchecked.
  EXPECT_EQ(tooBig.rfind("Invalid data size (MemData, line ", 0), 0u) << tooBig;
  // The whole record is compared, so the refused five bytes must have changed neither the data nor
  // the length word nor a null flag.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(d.RecordSize)), before);
  // Text is refused by each of the three byte types and is not converted into its bytes, although
  // a BLOB field does accept it.
  for (int i = 0; i < 3; ++i) {
    const std::string vtype =
        MessageOf<EAssertionFailed>([&] { d.PutFieldAsVariant(d.F(i), buf, Variant::String("abc")); });
    EXPECT_EQ(vtype.rfind("Invalid VType (MemData, line ", 0), 0u) << vtype;
  }
  // The inline forms want a zero-based array.
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { d.PutFieldAsVariant(d.F(1), buf, Variant::ByteArray({1}, 1)); })
                .rfind("Invalid VType", 0),
            0u);
  // An 8-bit field written with a length other than its slot's fails.
  uint8_t slot[8] = {};
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] {
              d.PutDataAsVariant(slot, nullptr, dtInt8, 4, 0, false, Variant::Integer(1), false);
            }).rfind("Assertion failed (MemData, line ", 0),
            0u);
  // With a length of 1 a single byte is written: 300 & 0xFF is 44, and slot[1] keeps its 0. Inside
  // a record the same type fills a 16-bit slot.
  d.PutDataAsVariant(slot, nullptr, dtUInt8, 1, 0, false, Variant::Integer(300), false);
  EXPECT_EQ(slot[0], 300 & 0xFF);
  EXPECT_EQ(slot[1], 0);
}

TEST(DataVariant, TimeStampForms) {
  TestMemData d({{"o", dtSQLTimeStampOffset}, {"tod", dtTimeOfDay}, {"ts", dtSQLTimeStamp}});
  d.OpenWithFields();
  RecBuf buf(d);
  TSQLTimeStampOffset o{};
  o.Year = 2020, o.Month = 1, o.Day = 2, o.Hour = 3, o.Minute = 4, o.Second = 5, o.Fraction = 6;
  o.OffsetHour = 2, o.OffsetMinute = 30;
  // Stored directly, because a time-stamp Variant has no place for the offset fields.
  StoreAt(buf.get(), d.F(0)->DataOffset, o);
  d.SetNull(d.F(0), buf, false);
  Variant out;
  d.GetFieldAsVariant(d.F(0), buf, out);
  ASSERT_EQ(out.VType(), varSQLTimeStamp);
  // Compares the leading bytes of the larger record, which relies on TSQLTimeStampOffset starting
  // with the same layout as TSQLTimeStamp and having its offset fields after that.
  EXPECT_EQ(std::memcmp(&out.RawSQLTimeStamp(), &o, sizeof(TSQLTimeStamp)), 0);
  // Writing a time stamp leaves the stored offset as it was.
  d.PutFieldAsVariant(d.F(0), buf, Variant::SQLTimeStamp({2021, 5, 6, 7, 8, 9, 10}));
  const auto stored = LoadAt<TSQLTimeStampOffset>(buf.get(), d.F(0)->DataOffset);
  EXPECT_EQ(stored.Year, 2021);
  EXPECT_EQ(stored.OffsetHour, 2);
  EXPECT_EQ(stored.OffsetMinute, 30);

  // A time of day (12-byte record) reads as a time stamp of its time fields.
  StoreAt(buf.get(), d.F(1)->DataOffset, TTimeOfDay{23, 59, 58, 999999});
  d.SetNull(d.F(1), buf, false);
  d.GetFieldAsVariant(d.F(1), buf, out);
  ASSERT_EQ(out.VType(), varSQLTimeStamp);
  const TSQLTimeStamp& t = out.RawSQLTimeStamp();
  // A time of day has no date, so year, month and day come out as 0.
  EXPECT_EQ(t.Year + t.Month + t.Day, 0);
  EXPECT_EQ(t.Hour, 23);
  EXPECT_EQ(t.Minute, 59);
  EXPECT_EQ(t.Second, 58);
  EXPECT_EQ(t.Fraction, 999999u);

  // Invalid fields are refused by the time-stamp Variant.
  StoreAt(buf.get(), d.F(2)->DataOffset, TSQLTimeStamp{2021, 13, 1, 0, 0, 0, 0});
  d.SetNull(d.F(2), buf, false);
  EXPECT_THROW(d.GetFieldAsVariant(d.F(2), buf, out), EConvertError);
  // A date-time Variant becomes a time stamp through the date conversion.
  d.PutFieldAsVariant(d.F(2), buf, Variant::Date(45351.5));
  d.GetFieldAsVariant(d.F(2), buf, out);
  EXPECT_EQ(out.RawSQLTimeStamp().Hour, 12);
  EXPECT_EQ(out.RawSQLTimeStamp().Day, 29);
}

TEST(DataVariant, BlobRollbackViewOnlyForTheRead) {
  TestMemData d({{"m", dtMemo}, {"w", dtWideMemo}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutFieldAsVariant(d.F(0), buf, Variant::String("old"));
  TBlob* blob = d.GetBlob(d.F(0), buf);
  // Makes "old" the committed content, so the write that follows has an earlier state to keep.
  blob->Commit();
  d.PutFieldAsVariant(d.F(0), buf, Variant::String("new"));
  // An ASSERT, because without a kept state the rollback read below would have nothing to show.
  ASSERT_TRUE(blob->HasRollback());
  Variant out;
  d.GetFieldAsVariant(d.F(0), buf, out, true);
  EXPECT_EQ(out.RawString(), "old");
  // The read switches the BLOB to its rollback content for its own duration and must switch it
  // back, or the plain read that follows would return "old" as well.
  EXPECT_FALSE(blob->GetUseRollback());
  d.GetFieldAsVariant(d.F(0), buf, out);
  EXPECT_EQ(out.RawString(), "new");
  // Null writes the empty text; an empty BLOB reads as null.
  d.PutDataAsVariant(buf.get() + d.F(1)->DataOffset, nullptr, dtWideMemo, 0, 0, false, Variant::Null(), false);
  d.GetFieldAsVariant(d.F(1), buf, out);
  EXPECT_TRUE(out.IsNull());
}

// A dtExtString field keeps its text on the heap when it lives in a record. Here the pointer leads
// straight to the characters, with the length beside it, and the read must take them from there
// and not treat them as a heap pointer.
TEST(DataVariant, MappedDataReadsHeapAsInline) {
  TestMemData d({{"x", dtExtString, 10}});
  d.OpenWithFields();
  const char inlineText[] = "inline";
  uint16_t len = 6;
  Variant out;
  d.GetMappedDataAsVariant(d.F(0), inlineText, len, out, false, true);
  EXPECT_EQ(out.RawString(), "inline");
  // The length is a variable handed to the call, and the read must leave it at 6 since nothing was
  // trimmed.
  EXPECT_EQ(len, 6);
}
