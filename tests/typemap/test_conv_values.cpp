// Edge cases of the number, decimal, Boolean, byte, BLOB, Variant and GUID
// converters (NaN, infinities, 2^63, -0.5 into unsigned types, short
// destinations, wrong lengths), and GUID text and byte order against
// Python's uuid.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "ConvFixture.h"
#include "TypeMapEnvironment.h"
#include "common/PythonOracle.h"
#include "common/Vectors.h"
#include "support/Bcd.h"

using namespace zq;
using namespace zqtest;

namespace {

// Runs tables of hand-written edge cases through Convert. A row carries the two types, a function
// that fills the source, the options and the expected outcome, and RunRows gives it fresh slots,
// so that only the string heap is shared between rows. What a row cannot express, such as
// exceptions, reported lengths, destination offsets or a mismatched BLOB flag, is spelled out next
// to the tables. GUIDs take another path: a Python script supplies the bytes, and the conversion
// is then reversed. An expected value of "-" means that the filler in a fixed-size destination is
// still intact.
const auto* const kConvValuesEnv = ::testing::AddGlobalTestEnvironment(new TypeMapEnvironment);

// The source is described by a function and not by a value because the slots need different C++
// types and do not exist until RunRows creates them. A row with {} for its options uses the
// defaults of CallOptions.
struct ValueRow {
  const char* name;
  uint16_t s, d;
  std::function<void(Slot&)> set;
  CallOptions o;
  TConvertStatus status;
  std::string value;  // FixedValueText, or the text / hex bytes written
};

// The type of v is the type handed to Slot::Set, so rows name it where a plain literal would be an
// int: Val<int8_t>(-1), not Val(-1). For dtBCD the argument is the stored count of
// ten-thousandths, so 15000 stands for 1.5.
template <class T>
std::function<void(Slot&)> Val(T v) {
  return [v](Slot& s) { s.Set(v); };
}
// Takes a long double so that the full extended precision reaches ExtendedToBytes. The encoding
// happens when the row runs, in a buffer local to that call.
std::function<void(Slot&)> Ext(long double x) {
  return [x](Slot& s) {
    uint8_t b[10];
    ExtendedToBytes(x, b);
    s.Set(b);
  };
}
// Only the pointer is captured and the text is parsed later, when the row runs, so the argument
// must outlive the row. The callers here pass string literals.
std::function<void(Slot&)> Fmt(const char* text) {
  return [text](Slot& s) { s.Set(StrToBcd(text)); };
}
// The string is captured by value with its length, so it may contain zero bytes; ByteEdges uses
// this to pass raw timestamp structures.
std::function<void(Slot&)> Text(std::string t) {
  return [t](Slot& s) { s.SetText(t); };
}
// The order is length, scale, ignore. Rows that only want errors ignored pass 64 and 0 for the
// first two.
CallOptions Opt(int32_t destLen, int32_t destScale, bool ignore) {
  CallOptions o;
  o.DestLen = destLen;
  o.DestScale = destScale;
  o.Ignore = ignore;
  return o;
}

// Byte size of a fixed-size type for the filler check (0: not fixed).
int FixedSizeOf(uint16_t t) {
  // RunRows only asks whether the result is non-zero. dtBytes and dtGuid fall into the default and
  // are therefore named separately there. A new fixed-size type that is missing here would get no
  // filler, and a row expecting "-" could not show that the destination was left alone.
  switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtDate: case dtTime: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtFMTBCD: return 35;
    default: return 0;
  }
}

// Brings any destination into the form used in the value column: plain text for strings and memos,
// hex for byte types and dtBlob, and FixedValueText for the rest. destLen matters only to the byte
// types and dtBlob.
std::string Written(Slot& dst, int32_t destLen) {
  const uint16_t d = dst.Type();
  // The range test relies on the text type codes lying together between dtString and
  // dtExtWideString, with no other type among them.
  if (d >= dtString && d <= dtExtWideString) return dst.Text();
  if (d == dtMemo || d == dtWideMemo) return dst.Text();
  if (d == dtBytes || d == dtVarBytes || d == dtExtBytes || d == dtExtVarBytes || d == dtBlob) {
    const std::string b = dst.Text(destLen);
    return ToHex(b.data(), b.size());
  }
  return FixedValueText(dst);
}

// Uses EXPECT and not ASSERT, so a failing row is reported by name and the rows after it still
// run.
void RunRows(const std::vector<ValueRow>& rows) {
  TStringHeap heap;
  for (const ValueRow& r : rows) {
    Slot src(r.s, heap), dst(r.d, heap);
    r.set(src);
    // Strings, memos, variable-length bytes and BLOBs get no filler. A refused conversion into one
    // of them shows up as an empty value instead, as in the row "int16 -32768 text 5".
    if (FixedSizeOf(r.d) || r.d == dtBytes || r.d == dtGuid) dst.Fill(0x5A);
    int32_t destLen = 0;
    // destLen starts at 0 for each row, so a length left over from the previous one cannot slip
    // into Written. For dtBytes it is replaced by half the number of expected hex digits: "0100"
    // means two bytes are read.
    const TConvertStatus st = Convert(src, dst, heap, r.o, &destLen);
    EXPECT_EQ(st, r.status) << r.name;
    // dtBytes has no length: its first bytes, as many as expected.
    EXPECT_EQ(Written(dst, r.d == dtBytes ? static_cast<int32_t>(r.value.size() / 2) : destLen), r.value) << r.name;
  }
}

// Most conditions come with errors ignored, to pin down the substitute value; several also have a
// strict row, to show that the destination is left alone.
TEST(NumberEdges, IntegersFloatsDecimalsBooleans) {
  // The floating-point specials cannot be clamped in one uniform way, so the rows pin them per
  // destination: infinity into dtInt8 gives 0, into dtBCD the limit 9223372036854770000, and into
  // dtFMTBCD 000000.00.
  const double nan = std::nan(""), inf = HUGE_VAL;
  // Some outcomes differ between neighbouring types. -0.5 into dtUInt8 only loses its fraction,
  // but into dtUInt64 it is out of range. A uint64 of 2^63 becomes 0 in dtUInt8, while 300 is
  // clamped to 255. The dtSingle limit is 3.4e38 and not the largest float, so 3.402e38 is
  // refused. A dtBCD source of 3000000 means 300 and is clamped to 127 in dtInt8. When a dtFMTBCD
  // is too large for dtBCD, the row expects the maximum 9223372036854775807 to be written even
  // without ignore.
  const std::vector<ValueRow> rows = {
      // integers
      {"int8 -1 to uint8", dtInt8, dtUInt8, Val<int8_t>(-1), {}, csValueOutOfRange, "-"},
      {"int8 -1 to uint8 ignored", dtInt8, dtUInt8, Val<int8_t>(-1), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"uint16 40000 to int16", dtUInt16, dtInt16, Val<uint16_t>(40000), Opt(64, 0, true), csValueOutOfRange, "32767"},
      {"uint64 2^63 to uint8", dtUInt64, dtUInt8, Val<uint64_t>(1ull << 63), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"uint64 2^63 to int64", dtUInt64, dtInt64, Val<uint64_t>(1ull << 63), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"uint64 300 to uint8", dtUInt64, dtUInt8, Val<uint64_t>(300), Opt(64, 0, true), csValueOutOfRange, "255"},
      {"int64 2^53+1 to float", dtInt64, dtFloat, Val<int64_t>((1ll << 53) + 1), {}, csSuccess, "9.0072e+15"},
      {"uint64 max to float", dtUInt64, dtFloat, Val<uint64_t>(UINT64_MAX), {}, csSuccess, "1.84467e+19"},
      {"int64 bcd limit", dtInt64, dtBCD, Val<int64_t>(922337203685477), {}, csSuccess, "9223372036854770000"},
      {"int64 beyond bcd", dtInt64, dtBCD, Val<int64_t>(922337203685478), Opt(64, 0, true), csValueOutOfRange,
       "9223372036854770000"},
      {"int32 1201 fmtbcd 3", dtInt32, dtFMTBCD, Val<int32_t>(1201), Opt(3, 0, true), csValueOutOfRange, "999"},
      {"int32 -1201 fmtbcd 3", dtInt32, dtFMTBCD, Val<int32_t>(-1201), Opt(3, 0, true), csValueOutOfRange, "-999"},
      {"int32 7 fmtbcd 0/2", dtInt32, dtFMTBCD, Val<int32_t>(7), Opt(0, 2, true), csValueOutOfRange, "000000.00"},
      {"int16 -32768 text 6", dtInt16, dtString, Val<int16_t>(-32768), Opt(6, 0, false), csSuccess, "-32768"},
      {"int16 -32768 text 5", dtInt16, dtString, Val<int16_t>(-32768), Opt(5, 0, false), csValueOverflow, ""},
      {"int16 -32768 text 5 cut", dtInt16, dtString, Val<int16_t>(-32768), Opt(5, 0, true), csValueOverflow, "-3276"},
      {"int32 12345 memo", dtInt32, dtMemo, Val<int32_t>(12345), Opt(0, 0, false), csSuccess, "12345"},
      {"int32 12345 memo 3", dtInt32, dtMemo, Val<int32_t>(12345), Opt(3, 0, true), csStringTruncated, "123"},
      {"int32 1 bytes 2", dtInt32, dtBytes, Val<int32_t>(1), Opt(2, 0, true), csBinaryTruncated, "0100"},
      {"int16 varbytes", dtInt16, dtVarBytes, Val<int16_t>(0x0102), Opt(8, 0, false), csSuccess, "0201"},
      {"int8 extbytes 0", dtInt8, dtExtBytes, Val<int8_t>(5), Opt(0, 0, false), csBinaryTruncated, ""},
      {"int -7 bool", dtInt32, dtBool, Val<int32_t>(-7), {}, csSuccess, "-1"},
      // floats
      {"2.5 to int32", dtFloat, dtInt32, Val(2.5), {}, csFractionTruncated, "-"},
      {"-2.5 to int32", dtFloat, dtInt32, Val(-2.5), Opt(64, 0, true), csFractionTruncated, "-2"},
      {"2^63 to int64", dtFloat, dtInt64, Val(0x1p63), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"1.5e19 to uint64", dtFloat, dtUInt64, Val(1.5e19), {}, csSuccess, "15000000000000000000"},
      {"-0.5 to uint8", dtFloat, dtUInt8, Val(-0.5), Opt(64, 0, true), csFractionTruncated, "0"},
      {"-0.5 to uint64", dtFloat, dtUInt64, Val(-0.5), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"NaN to int32", dtFloat, dtInt32, Val(nan), {}, csInvalidIntegerValue, "-"},
      {"NaN to int32 ignored", dtFloat, dtInt32, Val(nan), Opt(64, 0, true), csInvalidIntegerValue, "0"},
      {"NaN to uint64 ignored", dtExtended, dtUInt64, Ext(NAN), Opt(64, 0, true), csInvalidIntegerValue, "0"},
      {"Inf to int8", dtFloat, dtInt8, Val(inf), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"1e300 to single", dtFloat, dtSingle, Val(1e300), {}, csValueOutOfRange, "-"},
      {"1e300 to single ignored", dtFloat, dtSingle, Val(1e300), Opt(64, 0, true), csValueOutOfRange, "3.4e+38"},
      {"3.402e38 to single", dtFloat, dtSingle, Val(3.402e38), {}, csValueOutOfRange, "-"},
      {"NaN to single", dtFloat, dtSingle, Val(nan), {}, csSuccess, "nan"},
      {"-Inf to single", dtExtended, dtSingle, Ext(-INFINITY), Opt(64, 0, true), csValueOutOfRange, "-3.4e+38"},
      {"NaN to bcd", dtFloat, dtBCD, Val(nan), {}, csInvalidNumericValue, "-"},
      {"NaN to bcd ignored", dtFloat, dtBCD, Val(nan), Opt(64, 0, true), csInvalidNumericValue, "0"},
      {"Inf to bcd", dtFloat, dtBCD, Val(inf), Opt(64, 0, true), csValueOutOfRange, "9223372036854770000"},
      {"-1.2345 scale 2", dtFloat, dtBCD, Val(-1.2345), Opt(64, 2, true), csInvalidValueScale, "-12300"},
      {"Inf to fmtbcd", dtFloat, dtFMTBCD, Val(inf), Opt(0, 0, false), csValueOutOfRange, "-"},
      {"Inf to fmtbcd ignored", dtFloat, dtFMTBCD, Val(inf), Opt(0, 0, true), csValueOutOfRange, "000000.00"},
      {"NaN to fmtbcd", dtFloat, dtFMTBCD, Val(nan), Opt(0, 0, false), csValueOutOfRange, "-"},
      {"1.5 to fmtbcd 5/0", dtFloat, dtFMTBCD, Val(1.5), Opt(5, 0, true), csInvalidValueScale, "1"},
      {"123.25 to fmtbcd 2/2", dtFloat, dtFMTBCD, Val(123.25), Opt(2, 2, true), csValueOutOfRange, "0.99"},
      {"Inf text", dtFloat, dtString, Val(inf), {}, csSuccess, "+Inf"},
      {"-Inf text", dtFloat, dtWideString, Val(-inf), {}, csSuccess, "-Inf"},
      {"NaN text", dtExtended, dtExtString, Ext(NAN), {}, csSuccess, "Nan"},
      {"-0 text", dtFloat, dtString, Val(-0.0), {}, csSuccess, "0"},
      {"single 0.1 text", dtSingle, dtString, Val(0.1f), Opt(20, 0, false), csSuccess, "0.1000000015"},
      {"pi into 4", dtFloat, dtString, Val(3.14159), Opt(4, 0, true), csFractionTruncated, "3.14"},
      {"12345.6 into 4", dtFloat, dtString, Val(12345.6), Opt(4, 0, true), csValueOverflow, "1234"},
      {"1.5e20 into 3", dtFloat, dtString, Val(1.5e20), Opt(3, 0, true), csFractionTruncated, "1.5"},
      {"2.5 memo", dtFloat, dtMemo, Val(2.5), Opt(0, 0, false), csSuccess, "2.5"},
      {"NaN bool", dtFloat, dtBool, Val(nan), {}, csSuccess, "-1"},
      {"extended bytes 8", dtExtended, dtBytes, Ext(1.0L), Opt(8, 0, false), csBinaryTruncated, "5a5a5a5a5a5a5a5a"},
      {"currency 1.23456 bcd", dtCurrency, dtBCD, Val(1.23456), {}, csFractionTruncated, "-"},
      {"currency 1.000009 bcd", dtCurrency, dtBCD, Val(1.000009), {}, csSuccess, "10000"},
      // decimals and Booleans
      {"bcd 1.5 int8", dtBCD, dtInt8, Val<int64_t>(15000), {}, csFractionTruncated, "-"},
      {"bcd 1.5 int8 ignored", dtBCD, dtInt8, Val<int64_t>(15000), Opt(64, 0, true), csFractionTruncated, "1"},
      {"bcd 300 int8", dtBCD, dtInt8, Val<int64_t>(3000000), Opt(64, 0, true), csValueOutOfRange, "127"},
      {"bcd -0.5 uint64", dtBCD, dtUInt64, Val<int64_t>(-5000), Opt(64, 0, true), csFractionTruncated, "0"},
      {"bcd -2 uint64", dtBCD, dtUInt64, Val<int64_t>(-20000), {}, csValueOutOfRange, "-"},
      {"bcd 0.5 bool", dtBCD, dtBool, Val<int64_t>(5000), Opt(64, 0, true), csFractionTruncated, "0"},
      {"bcd scale 2", dtBCD, dtBCD, Val<int64_t>(-12345), Opt(10, 2, true), csInvalidValueScale, "-12300"},
      {"bcd 1.5 fmtbcd", dtBCD, dtFMTBCD, Val<int64_t>(15000), Opt(0, 0, false), csSuccess, "1.5000"},
      {"bcd 0 fmtbcd", dtBCD, dtFMTBCD, Val<int64_t>(0), Opt(0, 0, false), csSuccess, "0"},
      {"bcd 0.05 fmtbcd", dtBCD, dtFMTBCD, Val<int64_t>(500), Opt(10, 1, false), csSuccess, "0.0500"},
      {"bcd 12.5 into 3", dtBCD, dtString, Val<int64_t>(125000), Opt(3, 0, true), csFractionTruncated, "12."},
      {"bcd 12.5 into 1", dtBCD, dtString, Val<int64_t>(125000), Opt(1, 0, true), csValueOverflow, "1"},
      {"bcd 12.5 memo 2", dtBCD, dtMemo, Val<int64_t>(125000), Opt(2, 0, true), csFractionTruncated, "12"},
      {"bcd min text", dtBCD, dtString, Val<int64_t>(INT64_MIN), {}, csSuccess, "-922337203685477.5808"},
      {"fmtbcd 12.50 text", dtFMTBCD, dtString, Fmt("12.50"), {}, csSuccess, "12.50"},
      {"fmtbcd 1.23456 bcd", dtFMTBCD, dtBCD, Fmt("1.23456"), Opt(0, 0, true), csFractionTruncated, "12345"},
      {"fmtbcd 1e15 bcd", dtFMTBCD, dtBCD, Fmt("1000000000000000"), Opt(0, 0, false), csValueOutOfRange,
       "9223372036854775807"},
      {"fmtbcd -0.5 uint32", dtFMTBCD, dtUInt32, Fmt("-0.5"), Opt(64, 0, true), csFractionTruncated, "0"},
      {"fmtbcd 2.5 float", dtFMTBCD, dtFloat, Fmt("2.5"), {}, csSuccess, "2.5"},
      {"bool bytes", dtBool, dtBytes, Val<int16_t>(-1), Opt(16, 0, false), csSuccess, "0100"},
      {"bool bytes 1", dtBool, dtBytes, Val<int16_t>(-1), Opt(1, 0, true), csBinaryTruncated, "01"},
      {"false into 4", dtBool, dtString, Val<int16_t>(0), Opt(4, 0, true), csValueOverflow, "Fals"},
      {"false memo 4", dtBool, dtMemo, Val<int16_t>(0), Opt(4, 0, true), csStringTruncated, "Fals"},
      {"true fmtbcd 0/2", dtBool, dtFMTBCD, Val<int16_t>(1), Opt(0, 2, true), csValueOutOfRange, "000000.00"},
  };
  // The text rows separate two kinds of cut. Losing decimals is csFractionTruncated, as when
  // 3.14159 becomes 3.14 in four characters; losing integer digits is csValueOverflow, as when
  // 12345.6 becomes 1234. In exponent form the cut counts as a lost fraction even if the exponent
  // goes too: 1.5E20 in three characters leaves 1.5. An integer or Boolean cut in a memo reports
  // csStringTruncated instead.
  RunRows(rows);
}

// These sources make Convert throw instead of returning a status, so they cannot be rows: RunRows
// catches nothing, and the exception would end the whole table.
TEST(NumberEdges, FmtBcdBeyond64BitsRaises) {
  TStringHeap heap;
  Slot big(dtFMTBCD, heap), i64(dtInt64, heap), u64(dtUInt64, heap), b(dtBool, heap);
  // The number has 21 digits, while the largest unsigned 64-bit value has 20, so it fits no
  // integer destination.
  big.Set(StrToBcd("123456789012345678901"));
  try {
    Convert(big, i64, heap);
    // FAIL is reached only when Convert returns normally. It records the failure and leaves the
    // test, so the checks further down do not run in that case.
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    // The message is part of the expectation: it has to quote the complete number, with no digits
    // lost.
    EXPECT_STREQ(e.what(), "\"123456789012345678901\" is an invalid integer");
  }
  EXPECT_THROW(Convert(big, b, heap), EConvertError);
  Slot neg(dtFMTBCD, heap);
  neg.Set(StrToBcd("-0.5"));
  // The dtUInt64 destination raises on the negative sign even though the integer part is 0. The
  // table above expects -0.5 into dtUInt32 to give csFractionTruncated and 0.
  EXPECT_THROW(Convert(neg, u64, heap), EConvertError);
}

// Covers byte strings read as fixed values, texts, GUIDs and BLOBs, plus GUIDs written as text and
// bytes. A source of the wrong length and a source of the right length with an impossible value
// are separate conditions with different statuses.
TEST(ByteEdges, FixedValuesTextsGuidsAndBlobs) {
  // Builds the string from iterators, so zero bytes in the middle or at the end survive and the
  // slot receives the complete length.
  auto bytes = [](std::string hex) {
    return [hex](Slot& s) {
      const TBytes b = FromHex(hex);
      s.SetText(std::string(b.begin(), b.end()));
    };
  };
  // 2024 is a leap year and 2023 is not, so the two stamps differ only in the year and only the
  // second names a day that does not exist.
  TSQLTimeStamp feb29{2024, 2, 29, 0, 0, 0, 0}, feb29bad{2023, 2, 29, 0, 0, 0, 0};
  // The rows want the in-memory form of the structures, so 16 here and 20 below must match their
  // sizes and the values in FixedSizeOf.
  std::string ok(reinterpret_cast<char*>(&feb29), 16), bad(reinterpret_cast<char*>(&feb29bad), 16);
  TSQLTimeStampOffset off{};
  // Assigns the date and time through the base class and leaves the offset fields alone; those are
  // set afterwards.
  static_cast<TSQLTimeStamp&>(off) = feb29;
  // An offset hour of 99 is kept, whereas a minute of 75 is replaced by 0 when ignored, so the row
  // expects +99:0.
  off.OffsetHour = 99;
  off.OffsetMinute = 75;
  std::string offText(reinterpret_cast<char*>(&off), 20);
  // In the ignored row with three bytes, 01 02 03 are copied and the fourth byte keeps its filler
  // 5A, so the result is hex 5A030201, or 1510146561. An impossible date becomes day 693594, which
  // is 1899-12-30, the same day the ignored timestamp row shows. A GUID of 15 bytes is refused
  // normally, but with ignore it gives the zero GUID and csSuccess. The three bytes 41 00 42 read
  // as wide text give AB, so the odd last byte still counts as a character.
  const std::vector<ValueRow> rows = {
      {"4 bytes int32", dtBytes, dtInt32, bytes("01000000"), {}, csSuccess, "1"},
      {"3 bytes int32", dtVarBytes, dtInt32, bytes("010203"), {}, csInvalidBinaryValue, "-"},
      {"3 bytes int32 ignored", dtExtVarBytes, dtInt32, bytes("010203"), Opt(64, 0, true), csInvalidBinaryValue,
       "1510146561"},
      {"bool 0100", dtBytes, dtBool, bytes("0100"), {}, csSuccess, "-1"},
      {"bool 01 ignored", dtVarBytes, dtBool, bytes("01"), Opt(64, 0, true), csInvalidBinaryValue, "-1"},
      {"date -1", dtBytes, dtDate, bytes("ffffffff"), {}, csInvalidDateTimeValue, "-1"},
      {"date -1 ignored", dtBytes, dtDate, bytes("ffffffff"), Opt(64, 0, true), csInvalidDateTimeValue, "693594"},
      {"stamp 2024-02-29", dtVarBytes, dtSQLTimeStamp, Text(ok), {}, csSuccess, "2024-2-29 0:0:0.0"},
      {"stamp 2023-02-29", dtVarBytes, dtSQLTimeStamp, Text(bad), {}, csInvalidSQLTimeStampValue, "-"},
      {"stamp 2023-02-29 ignored", dtVarBytes, dtSQLTimeStamp, Text(bad), Opt(64, 0, true), csInvalidSQLTimeStampValue,
       "1899-12-30 0:0:0.0"},
      {"offset minute 75", dtExtVarBytes, dtSQLTimeStampOffset, Text(offText), Opt(64, 0, true),
       csInvalidSQLTimeStampValue, "2024-2-29 0:0:0.0 +99:0"},
      {"bytes text drops filler", dtBytes, dtString, bytes("41420000"), {}, csSuccess, "AB"},
      {"varbytes text keeps zeros", dtVarBytes, dtString, bytes("41420000"), {}, csSuccess, "AB"},
      {"odd wide", dtBytes, dtWideString, bytes("410042"), {}, csSuccess, "AB"},
      {"wide filler", dtBytes, dtWideString, bytes("41000000"), {}, csSuccess, "A"},
      {"guid",
       dtBytes,
       dtGuid,
       bytes("00112233445566778899aabbccddeeff"),
       {},
       csSuccess,
       "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"guid 15", dtBytes, dtGuid, bytes("00112233445566778899aabbccddee"), {}, csInvalidGUIDValue, "-"},
      {"guid 15 ignored", dtBytes, dtGuid, bytes("00112233445566778899aabbccddee"), Opt(64, 0, true), csSuccess,
       "{00000000-0000-0000-0000-000000000000}"},
      {"blob 4 of 6", dtBytes, dtBlob, bytes("010203040506"), Opt(4, 0, false), csBinaryTruncated, ""},
      {"blob all", dtBytes, dtBlob, bytes("010203040506"), Opt(0, 0, false), csSuccess, "010203040506"},
      {"guid text short", dtGuid, dtString, Text("{00112233-4455-6677-8899-AABBCCDDEEFF}"), Opt(36, 0, true),
       csStringTruncated, "{00112233-4455-6677-8899-AABBCCDDEEF"},
      {"guid bytes 10", dtGuid, dtBytes, Text("{00112233-4455-6677-8899-AABBCCDDEEFF}"), Opt(10, 0, false),
       csBinaryTruncated, "5a5a5a5a5a5a5a5a5a5a"},
  };
  TStringHeap heap;
  // The "varbytes text keeps zeros" row reads the C string; check the
  // length separately.
  {
    Slot src(dtVarBytes, heap), dst(dtString, heap);
    // The explicit length keeps the two trailing zeros, which a plain literal conversion would
    // drop. All four bytes must be counted in destLen.
    src.SetText(std::string("AB\0\0", 4));
    int32_t destLen = 0;
    EXPECT_EQ(Convert(src, dst, heap, {}, &destLen), csSuccess);
    EXPECT_EQ(destLen, 4);
  }
  RunRows(rows);
}

// Reads BLOBs both as raw storage and as memo text, and checks the cases where the BLOB's Unicode
// flag or size does not suit the request.
TEST(BlobEdges, RawReadsMemosAndVariants) {
  TStringHeap heap;
  // Sets the BLOB's bytes directly, without going through text, so no character conversion can
  // alter them.
  auto blobBytes = [](std::string hex) {
    return [hex](Slot& s) { s.Blob()->SetAsBytes(FromHex(hex)); };
  };
  auto memo = [](std::string t) { return [t](Slot& s) { s.SetText(t); }; };
  // A raw read demands the exact size. Four bytes into dtInt16 are refused, but with ignore the
  // first two, 2A 00, give 42. The substitute for a bad dtDateTime is 59926521600000, which is day
  // 693594 times the 86400000 milliseconds of a day, matching the dtDate row. An empty BLOB reads
  // as 0 for dtFMTBCD with success. Five bytes into wide text give AB: here the odd last byte is
  // dropped, unlike in the dtBytes row of the test above.
  const std::vector<ValueRow> rows = {
      {"2a000000 int32", dtBlob, dtInt32, blobBytes("2a000000"), {}, csSuccess, "42"},
      {"2a000000 int16", dtBlob, dtInt16, blobBytes("2a000000"), {}, csInvalidBlobValue, "-"},
      {"2a000000 int16 ignored", dtBlob, dtInt16, blobBytes("2a000000"), Opt(64, 0, true), csInvalidBlobValue, "42"},
      {"empty fmtbcd", dtBlob, dtFMTBCD, blobBytes(""), {}, csSuccess, "0"},
      {"01 bool ignored", dtBlob, dtBool, blobBytes("01"), Opt(64, 0, true), csInvalidBlobValue, "-1"},
      {"-1 date", dtBlob, dtDate, blobBytes("ffffffff"), Opt(64, 0, true), csInvalidDateTimeValue, "693594"},
      {"-1.0 datetime", dtBlob, dtDateTime, blobBytes("000000000000f0bf"), Opt(64, 0, true), csInvalidDateTimeValue,
       "59926521600000"},
      {"3 bytes datetime", dtBlob, dtDateTime, blobBytes("000000"), Opt(64, 0, true), csInvalidBlobValue,
       "59926521600000"},
      {"memo 42", dtMemo, dtInt8, memo(" 42 "), {}, csSuccess, "42"},
      {"memo 3.7", dtMemo, dtInt8, memo("3.7"), Opt(64, 0, true), csFractionTruncated, "3"},
      {"memo abc", dtWideMemo, dtInt8, memo("abc"), Opt(64, 0, true), csInvalidIntegerValue, "0"},
      {"memo date", dtWideMemo, dtDate, memo("2024-01-01"), {}, csSuccess, "738886"},
      {"memo 10 into 8", dtMemo, dtString, memo("0123456789"), Opt(8, 0, false), csStringTruncated, ""},
      {"memo 10 into 8 cut", dtMemo, dtExtString, memo("0123456789"), Opt(8, 0, true), csStringTruncated, "01234567"},
      {"wide memo to string", dtWideMemo, dtString, memo("h\xC3\xA9llo"), {}, csSuccess, "h\xC3\xA9llo"},
      {"memo to wide string", dtMemo, dtExtWideString, memo("h\xC3\xA9llo"), {}, csSuccess, "h\xC3\xA9llo"},
      {"5 bytes to wide", dtBlob, dtWideString, blobBytes("4100420043"), {}, csSuccess, "AB"},
      {"6 bytes into 4", dtBlob, dtBytes, blobBytes("010203040506"), Opt(4, 0, true), csBinaryTruncated, "01020304"},
      {"wide memo bytes", dtWideMemo, dtVarBytes, memo("A"), {}, csSuccess, "4100"},
  };
  RunRows(rows);
  // dtVarBytes with DestOffset 2 keeps the first two bytes.
  Slot src(dtBlob, heap), dst(dtVarBytes, heap);
  src.Blob()->SetAsBytes(FromHex("010203040506"));
  dst.SetText("xy");
  CallOptions o;
  o.DestOffset = 2;
  // The limit of 10 leaves room for the two kept bytes and the six copied ones, so nothing is
  // truncated.
  o.DestLen = 10;
  int32_t destLen = 0;
  EXPECT_EQ(Convert(src, dst, heap, o, &destLen), csSuccess);
  // The reported length counts from the start of the buffer: the offset of 2 plus 6 copied bytes.
  EXPECT_EQ(destLen, 8);
  EXPECT_EQ(dst.Text(), std::string("xy\x01\x02\x03\x04\x05\x06"));
  // Variants: an empty BLOB gives an empty byte array.
  Slot empty(dtBlob, heap), v(dtVariant, heap);
  // The result is an array with no elements, not a null Variant.
  EXPECT_EQ(Convert(empty, v, heap), csSuccess);
  EXPECT_EQ(v.Var().VType(), varByteArray);
  EXPECT_EQ(v.Var().Array()->Count(), 0);
  // A wide memo read as narrow text is the wrong kind of BLOB.
  Slot wrong(dtMemo, heap), out(dtString, heap);
  // The slot's type stays dtMemo while its BLOB is marked Unicode, and it is this disagreement
  // that is refused. A source declared as dtWideMemo converts to dtString, as the table shows.
  wrong.Blob()->SetIsUnicode(true);
  wrong.Blob()->SetAsWideString(u"x");
  EXPECT_EQ(Convert(wrong, out, heap), csInvalidBlobValue);
}

// Checks what is read from a Variant by the kind of value it holds, and the limits applied when
// that value goes into a narrower type.
TEST(VariantEdges, ReadingsRangesAndBytes) {
  // The Variant is captured by value and assigned to the slot's own Variant when the row runs, so
  // the table does not depend on temporaries.
  auto var = [](Variant v) { return [v](Slot& s) { s.Var() = v; }; };
  // A date Variant counts days from 1899-12-30, so 45292 becomes 45292 + 693594 = 738886. At
  // 45292.5 the half day would be lost, and the strict row reports csDataTruncated. A null Variant
  // into dtBytes succeeds without writing anything, which is why 16 filler bytes are expected. The
  // integer 01020304 cut to two bytes leaves 04 03, the low end in little-endian order.
  const std::vector<ValueRow> rows = {
      {"300 int8", dtVariant, dtInt8, var(Variant::Integer(300)), {}, csValueOutOfRange, "-"},
      {"300 int8 ignored", dtVariant, dtInt8, var(Variant::Integer(300)), Opt(64, 0, true), csValueOutOfRange, "127"},
      {"-300 int8 ignored", dtVariant, dtInt8, var(Variant::Integer(-300)), Opt(64, 0, true), csValueOutOfRange,
       "-128"},
      {"300 uint8 ignored", dtVariant, dtUInt8, var(Variant::Integer(300)), Opt(64, 0, true), csValueOutOfRange, "255"},
      {"-1 uint8 ignored", dtVariant, dtUInt8, var(Variant::Integer(-1)), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"abc int32", dtVariant, dtInt32, var(Variant::String("abc")), Opt(64, 0, true), csInvalidIntegerValue, "0"},
      {"5e9 uint32", dtVariant, dtUInt32, var(Variant::Int64(5000000000)), Opt(64, 0, true), csValueOutOfRange,
       "4294967295"},
      {"-1 uint32", dtVariant, dtUInt32, var(Variant::Int64(-1)), Opt(64, 0, true), csValueOutOfRange, "0"},
      {"noon date", dtVariant, dtDate, var(Variant::Date(45292.5)), {}, csDataTruncated, "-"},
      {"midnight date", dtVariant, dtDate, var(Variant::Date(45292.0)), {}, csSuccess, "738886"},
      {"abc bcd", dtVariant, dtBCD, var(Variant::String("abc")), Opt(64, 0, true), csInvalidNumericValue, "0"},
      {"2.5 bcd", dtVariant, dtBCD, var(Variant::Double(2.5)), Opt(0, 0, false), csSuccess, "25000"},
      {"text", dtVariant, dtString, var(Variant::Integer(42)), {}, csSuccess, "42"},
      {"null bytes", dtVariant, dtBytes, var(Variant::Null()), {}, csSuccess, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
      {"int32 bytes 2", dtVariant, dtBytes, var(Variant::Integer(0x01020304)), Opt(2, 0, true), csBinaryTruncated,
       "0403"},
      {"bytes array", dtVariant, dtVarBytes, var(Variant::ByteArray({1, 2, 3})), {}, csSuccess, "010203"},
  };
  RunRows(rows);
}

// uuid.UUID accepts the surrounding braces, and its bytes attribute keeps the order of the printed
// digits. The first three groups are therefore expected unswapped, unlike in the in-memory layout
// of a GUID on Windows.
const char* kUuidOracle = R"PY(
import sys, uuid
for line in sys.stdin:
    print(uuid.UUID(line.strip()).bytes.hex())
)PY";

// Converts each GUID text to the four byte types, compares with the script, and converts the bytes
// back. Both letter cases occur among the inputs, because the byte form cannot preserve case while
// a text destination must.
TEST(GuidConverters, TextAndBytesAgainstPythonUuid) {
  std::vector<std::string> texts = {"{00112233-4455-6677-8899-AABBCCDDEEFF}",
                                    "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                                    "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"};
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20; ++i) {
    char buf[64];
    // The masks keep each field within its printed width, which gives the 8-4-4-4-12 pattern in
    // lower case. The digits are plain random bits, with no version or variant set.
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", unsigned(rng()), unsigned(rng() & 0xFFFF),
                  unsigned(rng() & 0xFFFF), unsigned(rng() & 0xFFFF),
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
    texts.push_back(buf);
  }
  std::ostringstream in;
  for (const auto& t : texts) in << t << '\n';
  const auto expected = RunPythonOracle(kUuidOracle, in.str());
  ASSERT_EQ(expected.size(), texts.size());
  TStringHeap heap;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (uint16_t d : {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes}) {
      Slot g(dtGuid, heap), b(d, heap);
      g.SetText(texts[i]);
      int32_t destLen = 0;
      CallOptions o;
      o.DestLen = 16;
      ASSERT_EQ(Convert(g, b, heap, o, &destLen), csSuccess);
      // dtBytes carries no length of its own, so the 16 bytes asked for are read; the other types
      // use the length Convert reported.
      const std::string got = b.Text(d == dtBytes ? 16 : destLen);
      EXPECT_EQ(ToHex(got.data(), got.size()), expected[i]) << texts[i] << " into " << d;
      // Back from the bytes: the same GUID in upper case.
      Slot back(dtGuid, heap);
      // The slot was filled as a destination and now serves as a source, so its length is set by
      // hand to the 16 bytes of a GUID.
      b.Len = 16;
      ASSERT_EQ(Convert(b, back, heap), csSuccess);
      std::string upper = texts[i];
      // The cast to unsigned char matters because std::toupper is undefined for negative arguments
      // other than EOF, and plain char may be signed.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(FixedValueText(back), upper);
    }
    // Text destinations keep the text as it is.
    Slot g(dtGuid, heap), w(dtExtWideString, heap);
    g.SetText(texts[i]);
    ASSERT_EQ(Convert(g, w, heap), csSuccess);
    EXPECT_EQ(w.Text(), texts[i]);
  }
}

}  // namespace
