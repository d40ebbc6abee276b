// The cell decoders without a server: one table of (field, column type,
// protocol, bytes) -> stored value or error, covering every data type, the
// NULL forms of the complex slots, padding and cutting of inline text, the
// zero-date rules and the TIME range error; text floats and currency
// values checked against Python's float() and decimal.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/PythonOracle.h"
#include "memdata/MemErrors.h"
#include "mysql/MyDecodeFixture.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlValueDecode.h"

using namespace zq;
using zqtest::FieldSpec;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// Takes the n lowest bytes of v, least significant first, so LE(0x8000, 2) is 00 80, the 16-bit
// form of -32768. n must not exceed 8, as shifting a 64-bit value by 64 or more is undefined. A
// wider v is cut without notice: LE(~0ull, 8) is eight FF bytes, and n = 2 would keep two of them.
std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Binary temporal values in the protocol's layout.
std::string BinDate(int y, int m, int d) { return LE(y, 2) + LE(m, 1) + LE(d, 1); }
// Eleven bytes: four for the date, three for the time, four for the microseconds. The shorter
// protocol form without a fraction is made by cutting, as "ts bin 7" does with substr(0, 7).
std::string BinDateTime(int y, int m, int d, int h, int mi, int s, uint32_t us) {
  return BinDate(y, m, d) + LE(h, 1) + LE(mi, 1) + LE(s, 1) + LE(us, 4);
}
// Twelve bytes, with the hours of a long duration split into days and a rest: 838 hours are passed
// as days 34 and h 22, since 34 * 24 + 22 = 838. Fields are not checked, which lets a case build a
// bad value such as minute 60. Cutting to 8 bytes drops the microseconds.
std::string BinTime(bool neg, uint32_t days, int h, int mi, int s, uint32_t us) {
  return LE(neg, 1) + LE(days, 4) + LE(h, 1) + LE(mi, 1) + LE(s, 1) + LE(us, 4);
}

// The table builds these by position, so a new switch belongs at the end; inserted in the middle
// it would change the meaning of the existing initialisers without a compile error, as the members
// are all bool.
struct Settings {
  bool trim = false;
  bool unicode = false;
  bool zeroDateAsNull = false;
  // On by default, so a case that gives no settings expects NULL for 0000-00-00 and for February
  // 30. With it off, the zero date is stored as 0001-01-01.
  bool invalidDateAsNull = true;
};

// One table row, filled by position. The members after the expected text have defaults, so a row
// can stop there; a row that sets the settings must spell out isUnsigned first, which is why false
// stands before trim, uni and the others.
struct Case {
  const char* name;
  FieldSpec field;
  uint8_t mysqlType;
  bool binary;
  // Its size becomes the cell length. Bytes that contain a zero need the std::string constructor
  // with a count, because a plain literal would end at the first zero.
  std::string bytes;
  std::string expected;  // the rendered value, "NULL", or "!" + the error message
  bool isUnsigned = false;
  Settings settings = {};
  // Different from empty bytes: an unflagged cell of length 0 is a value, such as the empty blob
  // or midnight in a binary TIME. An empty binary DATE still comes out NULL, but through the
  // zero-date rule.
  bool isNull = false;
};

// Decodes one cell into a fresh record of a one-field store.
std::string Decode(const Case& c) {
  // A new store for the single field keeps one case from influencing the next. Trimming is a
  // setting of the store, while the other three switches are set on the decoder below.
  zqtest::MyDecodeData d({c.field});
  d.SetTrimFixedStrings(c.settings.trim);
  d.OpenWithFields();
  RecBuf rec(d);
  // Frees the vector objects held by the record when the function is left, whether by the normal
  // return or by the return inside the catch block. It is declared after rec, so it is destroyed
  // first and still finds a live record.
  struct VectorsFreed {
    zqtest::MyDecodeData& d;
    uint8_t* rec;
    ~VectorsFreed() { d.FreeVectors(rec); }
  } freed{d, rec};
  TMyValueDecoder dec(d);
  dec.UseUnicode = c.settings.unicode;
  dec.ZeroDateAsNull = c.settings.zeroDateAsNull;
  dec.InvalidDateAsNull = c.settings.invalidDateAsNull;
  // The 0 is the position of the cell in the row, matching Items[0] below; the field pointer says
  // where the value goes in the record.
  TMyDecodeColumn col{d.F(0), 0, c.mysqlType, c.isUnsigned};
  TMySqlBinds row(1);
  // The row points into the case's own bytes, so the case must stay alive until ReadRow returns. A
  // temporary passed to Decode does, as it lives to the end of the calling expression.
  row.Data = reinterpret_cast<const uint8_t*>(c.bytes.data());
  // The first member is the NULL flag and the last the byte count. The bytes are left in place
  // even for a NULL case, so the flag alone marks it.
  row.Items[0] = {static_cast<uint8_t>(c.isNull), 0, static_cast<uint32_t>(c.bytes.size())};
  try {
    dec.ReadRow(std::span(&col, 1), rec, row, c.binary);
  } catch (const Exception& e) {
    // Errors become text so that one table can hold values and failures side by side. An exception
    // of an unrelated type is not caught here and fails the test instead.
    return std::string("!") + e.Message();
  }
  return zqtest::Render(d, d.F(0), rec);
}

constexpr bool T = false, B = true;  // text row, binary row

TEST(MySqlValueDecode, CellTable) {
  // Each set differs from the defaults in one switch. zeroNull turns on zeroDateAsNull, which
  // concerns 1899-12-30 00:00:00, the moment stored as the number 0. zeroValue turns off
  // invalidDateAsNull, which concerns 0000-00-00.
  const Settings trim{true}, uni{false, true}, zeroNull{false, false, true}, zeroValue{false, false, false, false};
  // BIT cells arrive with the high byte first in both protocols: 01 02 is 1 * 256 + 2 = 258. A
  // Boolean target looks at the low byte alone, so 01 00 gives 0 and 00 01 gives -1. Currency is
  // shown as the value times 10^4: 0.123450 is 1234.5 and rounds to 1235, and 922337203685478 is
  // refused because its scaled form exceeds 9223372036854775807. A UTF-16 pair is not split when
  // text is cut: two units hold "a" plus half of the emoji, so just "a" stays.
  const std::vector<Case> cases = {
      // Integers, text and binary.
      {"tiny", {"f", dtInt8}, MYSQL_TYPE_TINY, T, "-128", "-128"},
      {"tiny bin", {"f", dtInt8}, MYSQL_TYPE_TINY, B, LE(0x80, 1), "-128"},
      {"utiny bin", {"f", dtUInt8}, MYSQL_TYPE_TINY, B, LE(255, 1), "255", true},
      {"small bin", {"f", dtInt16}, MYSQL_TYPE_SHORT, B, LE(0x8000, 2), "-32768"},
      {"usmall", {"f", dtUInt16}, MYSQL_TYPE_SHORT, T, "65535", "65535", true},
      {"year bin", {"f", dtUInt16}, MYSQL_TYPE_YEAR, B, LE(2155, 2), "2155", true},
      {"int", {"f", dtInt32}, MYSQL_TYPE_LONG, T, "-2147483648", "-2147483648"},
      {"umedium as int32 bin", {"f", dtInt32}, MYSQL_TYPE_INT24, B, LE(16777215, 4), "16777215", true},
      {"uint", {"f", dtUInt32}, MYSQL_TYPE_LONG, T, "4294967295", "4294967295", true},
      {"uint bin", {"f", dtUInt32}, MYSQL_TYPE_LONG, B, LE(0xFFFFFFFF, 4), "4294967295", true},
      {"uint into int64 bin", {"f", dtInt64}, MYSQL_TYPE_LONG, B, LE(0xFFFFFFFF, 4), "4294967295", true},
      {"big", {"f", dtInt64}, MYSQL_TYPE_LONGLONG, T, "-9223372036854775808", "-9223372036854775808"},
      {"ubig all ones", {"f", dtUInt64}, MYSQL_TYPE_LONGLONG, T, "18446744073709551615", "18446744073709551615", true},
      {"ubig in int64", {"f", dtInt64}, MYSQL_TYPE_LONGLONG, B, LE(~0ull, 8), "-1", true},
      {"bool text", {"f", dtBool}, MYSQL_TYPE_TINY, T, "1", "-1"},
      {"bool false bin", {"f", dtBool}, MYSQL_TYPE_TINY, B, LE(0, 1), "0"},
      {"bool 2", {"f", dtBool}, MYSQL_TYPE_TINY, T, "2", "-1"},
      {"bit16", {"f", dtInt64}, MYSQL_TYPE_BIT, T, "\x01\x02", "258"},
      {"bit16 bin", {"f", dtInt32}, MYSQL_TYPE_BIT, B, "\x01\x02", "258"},
      {"bit64", {"f", dtInt64}, MYSQL_TYPE_BIT, T, std::string(8, '\xFF'), "-1"},
      {"bit bool", {"f", dtBool}, MYSQL_TYPE_BIT, T, std::string("\x01\x00", 2), "0"},
      {"bit bool true", {"f", dtBool}, MYSQL_TYPE_BIT, T, std::string("\x00\x01", 2), "-1"},
      {"int garbage", {"f", dtInt32}, MYSQL_TYPE_LONG, T, "12a", "!\"12a\" is an invalid integer"},
      {"int empty", {"f", dtInt32}, MYSQL_TYPE_LONG, T, "", "!\"\" is an invalid integer"},
      {"int bad length", {"f", dtInt32}, MYSQL_TYPE_LONG, B, "abc",
       "!Internal error in TMySQLRecordset.ReadFieldValue/ConvertToIntPrep/BinToInt32.\r\nInvalid Len: 3"},
      // Floats.
      {"double 1.5e3", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "1.5e3", "1500"},
      {"double -0.25", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "-0.25", "-0.25"},
      {"double +2", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "+2", "2"},
      {"double 12a", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "12a", "!\"12a\" is an invalid float"},
      {"double bad exp", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "1e", "!\"1e\" is an invalid integer"},
      {"double +-", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "+-1", "!\"+-1\" is an invalid float"},
      {"double huge", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "1e400", "inf"},
      {"double bin", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, B, LE(0x3FF8000000000000ull, 8), "1.5"},
      // Short decimals (one exact division) and what falls back to the
      // general parser, as Python's float() reads them.
      {"decimal 0.1", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "0.1", "0.10000000000000001"},
      {"decimal -9920.81", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "-9920.81", "-9920.8099999999995"},
      {"decimal leading zeros", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "00012.500", "12.5"},
      {"decimal 15 digits", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "1234567890.12345", "1234567890.12345"},
      {"decimal 16 digits", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "9007199254740993", "9007199254740992"},
      {"decimal 1e-22", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "0.0000000000000000000001", "1e-22"},
      {"decimal 23 places", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, "0.00000000000000000000007",
       "6.9999999999999999e-23"},
      {"decimal .5", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, ".5", "0.5"},
      {"decimal 1.", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "1.", "1"},
      {"decimal lone point", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, ".", "!\".\" is an invalid float"},
      {"decimal lone sign", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "-", "!\"-\" is an invalid float"},
      {"decimal two points", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, "1.2.3", "!\"1.2.3\" is an invalid float"},
      {"float bin", {"f", dtFloat}, MYSQL_TYPE_FLOAT, B, LE(0x3F8CCCCD, 4), "1.1000000238418579"},
      {"float text", {"f", dtFloat}, MYSQL_TYPE_FLOAT, T, "1.1", "1.1000000000000001"},
      {"single text", {"f", dtSingle}, MYSQL_TYPE_FLOAT, T, "1.1", "1.10000002"},
      {"single bin", {"f", dtSingle}, MYSQL_TYPE_FLOAT, B, LE(0x3F8CCCCD, 4), "1.10000002"},
      {"decimal as float bin", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, B, "-12.5", "-12.5"},
      {"int as float bin", {"f", dtFloat}, MYSQL_TYPE_LONGLONG, B, LE(~0ull, 8), "1.8446744073709552e+19", true},
      {"float bad length", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, B, "abc",
       "!Internal error in TMySQLRecordset.ReadFieldValue/ConvertToFloatPrep.\r\nInvalid Len: 3"},
      // Decimals.
      {"bcd", {"f", dtBCD, 14, fkData, 4}, MYSQL_TYPE_NEWDECIMAL, T, "-1234567890.1234", "-12345678901234"},
      {"bcd rounds", {"f", dtBCD, 14, fkData, 6}, MYSQL_TYPE_NEWDECIMAL, T, "0.123450", "1235"},
      {"bcd rounds negative", {"f", dtBCD}, MYSQL_TYPE_NEWDECIMAL, T, "-0.00005", "-1"},
      {"bcd int", {"f", dtBCD}, MYSQL_TYPE_NEWDECIMAL, B, "42", "420000"},
      {"bcd bad", {"f", dtBCD}, MYSQL_TYPE_NEWDECIMAL, T, "1.2.3", "!\"1.2.3\" is an invalid float"},
      {"bcd overflow", {"f", dtBCD}, MYSQL_TYPE_NEWDECIMAL, T, "922337203685478",
       "!\"922337203685478\" is an invalid float"},
      {"fmtbcd", {"f", dtFMTBCD, 30, fkData, 10}, MYSQL_TYPE_NEWDECIMAL, T, "-12345678901234567890.0123456789",
       "-12345678901234567890.0123456789"},
      {"fmtbcd scale", {"f", dtFMTBCD, 10, fkData, 2}, MYSQL_TYPE_NEWDECIMAL, B, "5.5", "00000005.50"},
      {"fmtbcd too wide", {"f", dtFMTBCD, 4, fkData, 2}, MYSQL_TYPE_NEWDECIMAL, T, "123.45",
       "!'123.45' is not a valid BCD value"},
      // Dates into the 8-byte form.
      {"date", {"f", dtDate}, MYSQL_TYPE_DATE, T, "2024-01-31", "2024-01-31 00:00:00.000"},
      {"date bin", {"f", dtDate}, MYSQL_TYPE_DATE, B, BinDate(1000, 1, 1), "1000-01-01 00:00:00.000"},
      {"zero date", {"f", dtDate}, MYSQL_TYPE_DATE, T, "0000-00-00", "NULL"},
      {"zero date bin", {"f", dtDate}, MYSQL_TYPE_DATE, B, "", "NULL"},
      {"zero date value", {"f", dtDate}, MYSQL_TYPE_DATE, T, "0000-00-00", "0001-01-01 00:00:00.000", false,
       zeroValue},
      {"feb 30", {"f", dtDate}, MYSQL_TYPE_DATE, T, "2023-02-30", "NULL"},
      {"datetime", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, T, "9999-12-31 23:59:59.999999",
       "9999-12-31 23:59:59.999"},
      {"datetime bin 11", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, B, BinDateTime(2024, 5, 6, 7, 8, 9, 123456),
       "2024-05-06 07:08:09.123"},
      {"datetime old", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, T, "1000-01-01 12:00:00", "1000-01-01 12:00:00.000"},
      {"timestamp 14", {"f", dtDateTime, 14}, MYSQL_TYPE_TIMESTAMP, T, "20240131235959", "2024-01-31 23:59:59.000"},
      {"timestamp 6", {"f", dtDateTime, 6}, MYSQL_TYPE_TIMESTAMP, T, "991231", "1999-12-31 00:00:00.000"},
      {"timestamp 2", {"f", dtDateTime, 2}, MYSQL_TYPE_TIMESTAMP, T, "69", "2069-01-01 00:00:00.000"},
      {"timestamp bad width", {"f", dtDateTime, 20}, MYSQL_TYPE_TIMESTAMP, T, "2024013123595",
       "!Invalid FIELD_TYPE_TIMESTAMP Field.Length (20)"},
      {"zero datetime", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, T, "0000-00-00 00:00:00", "NULL"},
      {"zero datetime value", {"f", dtDateTime}, MYSQL_TYPE_TIMESTAMP, T, "0000-00-00 00:00:00",
       "0001-01-01 00:00:00.000", false, zeroValue},
      {"datetime bad bin length", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, B, "12345",
       "!Invalid FIELD_TYPE_DATETIME Length = 5"},
      {"zero as null", {"f", dtDateTime}, MYSQL_TYPE_DATETIME, T, "1899-12-30 00:00:00", "NULL", false, zeroNull},
      {"time", {"f", dtTime}, MYSQL_TYPE_TIME, T, "23:59:59.5", "1899-12-30 23:59:59.500"},
      {"time bin", {"f", dtTime}, MYSQL_TYPE_TIME, B, BinTime(false, 0, 1, 2, 3, 4000), "1899-12-30 01:02:03.004"},
      {"time bin 0", {"f", dtTime}, MYSQL_TYPE_TIME, B, "", "1899-12-30 00:00:00.000"},
      {"time over a day", {"f", dtTime}, MYSQL_TYPE_TIME, T, "838:59:59",
       "!TIME value 838:59:59 of field f is not a time of day (00:00:00 to 23:59:59.999999)"},
      {"time negative", {"f", dtDateTime}, MYSQL_TYPE_TIME, T, "-00:00:01.5",
       "!TIME value -00:00:01.500000 of field f is not a time of day (00:00:00 to 23:59:59.999999)"},
      {"time no colon", {"f", dtTime}, MYSQL_TYPE_TIME, T, "1234", "!Wrong time format at field f"},
      {"time long hours", {"f", dtTime}, MYSQL_TYPE_TIME, T, "10000:00:00", "!Wrong time format at field f"},
      // Time stamps and times of day.
      {"ts", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, T, "2024-01-31 23:59:59.123456",
       "2024-01-31 23:59:59.123456"},
      {"ts 3 digits", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, T, "2024-01-31 23:59:59.123",
       "2024-01-31 23:59:59.123000"},
      {"ts bin", {"f", dtSQLTimeStamp}, MYSQL_TYPE_TIMESTAMP, B, BinDateTime(1970, 1, 1, 0, 0, 1, 123456),
       "1970-01-01 00:00:01.123456"},
      {"ts bin 7", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, B, BinDateTime(2000, 2, 29, 1, 2, 3, 0).substr(0, 7),
       "2000-02-29 01:02:03.000000"},
      {"ts date", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATE, T, "2000-02-29", "2000-02-29 00:00:00.000000"},
      {"ts zero", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, T, "0000-00-00 00:00:00", "NULL"},
      {"ts zero bin", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, B, "", "NULL"},
      {"ts zero value", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, T, "0000-00-00 00:00:00.000000",
       "0001-01-01 00:00:00.000000", false, zeroValue},
      {"ts bad length", {"f", dtSQLTimeStamp}, MYSQL_TYPE_DATETIME, B, "123",
       "!Invalid FIELD_TYPE_DATETIME Length = 3"},
      {"tod", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, T, "23:59:59.999999", "0000-00-00 23:59:59.999999"},
      {"tod bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(false, 0, 12, 0, 1, 7), "0000-00-00 12:00:01.000007"},
      {"tod bin 8", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(false, 0, 12, 0, 1, 0).substr(0, 8),
       "0000-00-00 12:00:01.000000"},
      {"tod midnight bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, "", "0000-00-00 00:00:00.000000"},
      // Durations: every hour in Hour, a negative one marked in Day.
      {"duration", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, T, "838:59:59.5", "0000-00-00 838:59:59.500000"},
      {"duration negative", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, T, "-838:59:59",
       "0000-00-65535 838:59:59.000000"},
      {"duration negative small", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, T, "-00:00:00.000001",
       "0000-00-65535 00:00:00.000001"},
      {"duration minus zero", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, T, "-00:00:00", "0000-00-00 00:00:00.000000"},
      {"duration bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(false, 1, 0, 0, 0, 0),
       "0000-00-00 24:00:00.000000"},
      {"duration negative bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(true, 34, 22, 59, 59, 999999),
       "0000-00-65535 838:59:59.999999"},
      {"duration bad minutes bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(false, 1, 0, 60, 0, 0),
       "!Invalid TIME value of field f"},
      {"duration past the record bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, BinTime(false, 3000, 0, 0, 0, 0),
       "!TIME value 72000:00:00 of field f is not a time of day (00:00:00 to 23:59:59.999999)"},
      {"duration as time stamp", {"f", dtSQLTimeStamp}, MYSQL_TYPE_TIME, T, "25:00:00",
       "!TIME value 25:00:00 of field f is not a time of day (00:00:00 to 23:59:59.999999)"},
      {"tod bad bin", {"f", dtTimeStampTime}, MYSQL_TYPE_TIME, B, "1234567",
       "!Invalid FIELD_TYPE_DATETIME Length = 7"},
      // Text and bytes.
      {"char padded", {"f", dtString, 5, fkData, 0, true}, MYSQL_TYPE_STRING, T, "ab", "ab   "},
      {"char trimmed", {"f", dtString, 5, fkData, 0, true}, MYSQL_TYPE_STRING, T, "ab", "ab", false, trim},
      {"varchar cut", {"f", dtString, 3}, MYSQL_TYPE_VAR_STRING, T, "abcdef", "abc"},
      {"varchar cut unicode on", {"f", dtString, 3}, MYSQL_TYPE_VAR_STRING, T, "abcdef", "abc", false, uni},
      {"varchar nul", {"f", dtString, 10}, MYSQL_TYPE_VAR_STRING, T, std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ext string", {"f", dtExtString, 40}, MYSQL_TYPE_VAR_STRING, T, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ext string padded", {"f", dtExtString, 6, fkData, 0, true}, MYSQL_TYPE_STRING, T, "ab", "ab    "},
      {"wide", {"f", dtWideString, 4}, MYSQL_TYPE_VAR_STRING, T, "\xF0\x9F\x98\x80" "a", "\xF0\x9F\x98\x80" "a"},
      {"wide cut keeps pairs", {"f", dtWideString, 2}, MYSQL_TYPE_VAR_STRING, T, "a\xF0\x9F\x98\x80", "a"},
      {"wide padded", {"f", dtWideString, 4, fkData, 0, true}, MYSQL_TYPE_STRING, T, "\xC3\xA9", "\xC3\xA9   "},
      {"ext wide", {"f", dtExtWideString, 50}, MYSQL_TYPE_VAR_STRING, T, "\xE2\x82\xAC x", "\xE2\x82\xAC x"},
      {"ext wide padded", {"f", dtExtWideString, 3, fkData, 0, true}, MYSQL_TYPE_STRING, T, "\xC3\xA9", "\xC3\xA9  "},
      {"bytes", {"f", dtBytes, 4, fkData, 0, true}, MYSQL_TYPE_STRING, B, std::string("\0\xFF\n\r", 4), "00FF0A0D"},
      {"varbytes cut", {"f", dtVarBytes, 2}, MYSQL_TYPE_VAR_STRING, T, "\x01\x02\x03", "0102"},
      {"ext varbytes", {"f", dtExtVarBytes, 40}, MYSQL_TYPE_VAR_STRING, T, std::string("\0\x01", 2), "0001"},
      {"blob", {"f", dtBlob}, MYSQL_TYPE_BLOB, B, std::string("\0\x5C\x27", 3), "005C27"},
      {"blob empty", {"f", dtBlob}, MYSQL_TYPE_BLOB, T, "", ""},
      {"memo", {"f", dtMemo}, MYSQL_TYPE_BLOB, T, "line\n", "t:line\n"},
      {"wide memo", {"f", dtWideMemo}, MYSQL_TYPE_BLOB, T, "\xF0\x9F\x98\x80\xC3\xA9", "t:\xF0\x9F\x98\x80\xC3\xA9"},
      // Binary cells into text, bytes or decimal fields start from the text
      // the server sends for them in a text row, never from their bytes.
      {"ubig bin as text", {"f", dtString, 20}, MYSQL_TYPE_LONGLONG, B, LE(~0ull, 8), "18446744073709551615", true},
      {"big bin as text", {"f", dtString, 20}, MYSQL_TYPE_LONGLONG, B, LE(~0ull - 4, 8), "-5"},
      {"ubig bin as decimal", {"f", dtFMTBCD, 20}, MYSQL_TYPE_LONGLONG, B, LE(~0ull, 8), "18446744073709551615", true},
      {"year bin as text", {"f", dtString, 4}, MYSQL_TYPE_YEAR, B, LE(2024, 2), "2024", true},
      {"double bin as text", {"f", dtString, 20}, MYSQL_TYPE_DOUBLE, B, LE(0x3FF8000000000000ull, 8), "1.5"},
      {"float bin as text", {"f", dtString, 20}, MYSQL_TYPE_FLOAT, B, LE(0x3DCCCCCD, 4), "0.1"},
      {"date bin as text", {"f", dtString, 20}, MYSQL_TYPE_DATE, B, LE(2024, 2) + "\x05\x06", "2024-05-06"},
      {"time bin as bytes", {"f", dtVarBytes, 20}, MYSQL_TYPE_TIME, B,
       std::string("\0\0\0\0\0\x0C\x22\x38", 8) + LE(500000, 4), "31323A33343A35362E353030303030"},
      {"vector", {"f", dtFloat32Vector}, MYSQL_TYPE_VECTOR, B, LE(0x3F800000, 4) + LE(0xC0000000, 4), "[1.00000,-2.00000]"},
      {"vector bad", {"f", dtFloat32Vector}, MYSQL_TYPE_VECTOR, B, "abc", "!Invalid bytes number"},
      // NULLs: complex slots keep (or get) their empty objects.
      {"null int", {"f", dtInt32}, MYSQL_TYPE_LONG, T, "", "NULL", false, {}, true},
      {"null ext", {"f", dtExtString, 40}, MYSQL_TYPE_VAR_STRING, T, "", "NULL", false, {}, true},
      {"null memo", {"f", dtMemo}, MYSQL_TYPE_BLOB, T, "", "NULL", false, {}, true},
      {"null vector", {"f", dtFloat32Vector}, MYSQL_TYPE_VECTOR, B, "", "NULL", false, {}, true},
      // Types the decoders do not store.
      {"extended", {"f", dtExtended}, MYSQL_TYPE_DOUBLE, T, "1", "!Invalid internal field type $11 (17) for field f"},
  };
  for (const Case& c : cases) {
    // The comparison below is the same source line for the whole table, so the case name in the
    // failure message is what tells which row went wrong.
    SCOPED_TRACE(c.name);
    // Both sides are std::string, so lengths count and the zero byte in "varchar nul" is compared
    // too. Error cases compare the complete message, including the field name f, so rewording an
    // error in the decoder means changing the table. A mismatch does not stop the loop.
    EXPECT_EQ(Decode(c), c.expected);
  }
}

// 24:00:00 is the first value past the allowed range, so this checks the edge itself. The table
// compares message texts; here the exception's type matters as well.
TEST(MySqlValueDecode, TimeRangeErrorIsADataError) {
  // A date-time field holds times of day only.
  TestMemData d({{"t_col", dtDateTime}});
  d.OpenWithFields();
  RecBuf rec(d);
  TMyValueDecoder dec(d);
  TMyDecodeColumn col{d.F(0), 0, MYSQL_TYPE_TIME, false};
  const std::string v = "24:00:00";
  try {
    // Goes to the single-cell method directly, without a row. The 8 is the length of the text in v
    // and must change with it.
    dec.ReadFieldValue(col, rec, reinterpret_cast<const uint8_t*>(v.data()), 8, false, false);
    // Reached when the decoder accepts the value. Without it the test would pass with no exception
    // raised at all.
    FAIL();
  } catch (const EMyDataError& e) {
    // The catch clause already proves the C++ type; this checks the name the object reports about
    // itself. The message must also contain the column name, so that a user can find the offending
    // field.
    EXPECT_STREQ(e.ClassName(), "EMyDataError");
    EXPECT_NE(e.Message().find("t_col"), std::string::npos);
  }
}

// NULL complex slots: a NULL ext string leaves nil, a NULL memo or vector
// gets an empty object when the slot has none, and a record decoded twice
// keeps one BLOB object holding the last value.
TEST(MySqlValueDecode, ComplexSlots) {
  // The fields cover three kinds of slot that hold a pointer in the record instead of the value: a
  // heap string, a BLOB object and a vector object.
  zqtest::MyDecodeData d({{"s", dtExtString, 40}, {"m", dtWideMemo}, {"v", dtFloat32Vector}});
  d.OpenWithFields();
  // The test owns this buffer and reuses it for three decodes, so the slots keep their objects
  // from one to the next. InitRecord comes before the first decode because the slots are then read
  // as pointers and must not hold stray memory.
  uint8_t* rec = d.AllocRecBuf();
  d.InitRecord(rec);
  TMyValueDecoder dec(d);
  // The second member links a column to its entry in row.Items. The unsigned flag is left at its
  // default, as it means nothing for these types.
  std::vector<TMyDecodeColumn> cols = {{d.F(0), 0, MYSQL_TYPE_VAR_STRING},
                                       {d.F(1), 1, MYSQL_TYPE_BLOB},
                                       {d.F(2), 2, MYSQL_TYPE_VECTOR}};
  TMySqlBinds row(3);
  // No bytes are supplied for this first row; the flags are enough to describe it.
  for (auto& b : row.Items) b.IsNull = 1;
  dec.ReadRow(cols, rec, row, false);
  EXPECT_EQ(LoadPtrAt<void>(rec, d.F(0)->DataOffset), nullptr);
  // The slot is loaded as a pointer to the base class and then cast down. Loading it directly as
  // TBlob would skip the address adjustment a base subobject may need.
  auto* blob = static_cast<TBlob*>(LoadPtrAt<TSharedObject>(rec, d.F(1)->DataOffset));
  // An ASSERT, since the lines below dereference the pointer.
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->IsUnicode());
  EXPECT_TRUE(blob->Cached());
  EXPECT_EQ(blob->GetSize(), 0u);
  ASSERT_NE(LoadPtrAt<TSharedObject>(rec, d.F(2)->DataOffset), nullptr);
  // The record has one NULL byte per field behind its DataSize bytes of data, so the flag of field
  // 1 is at rec[DataSize + 1].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rec[d.DataSize + i], 1);

  const std::string text = "long value";
  const std::string shorter = "ab";
  // The longer text comes first on purpose of the check: if the second decode overwrote the start
  // and kept the old size, "ab" would show up as "abng value".
  for (const std::string* v : {&text, &shorter}) {
    row.Data = reinterpret_cast<const uint8_t*>(v->data());
    // Cells 0 and 2 keep the NULL flag set above, so the memo is the one cell with a value in
    // these rows.
    row.Items[1] = {0, 0, static_cast<uint32_t>(v->size())};
    dec.ReadRow(cols, rec, row, false);
    // The same address as after the NULL row shows that the existing object was refilled and not
    // replaced, which would leave the earlier one to be released.
    EXPECT_EQ(LoadPtrAt<TSharedObject>(rec, d.F(1)->DataOffset), blob);
    // Render puts "t:" in front of text memos, hence the prefix in the expected value.
    EXPECT_EQ(zqtest::Render(d, d.F(1), rec), "t:" + *v);
    // A fetched value is the original state of the field, so decoding over an older one must not
    // record that older one as something to roll back to.
    EXPECT_FALSE(blob->HasRollback());
  }
  // The order matters: the first two calls find their objects through pointers inside the record,
  // so the buffer itself goes last.
  d.FreeVectors(rec);
  d.FreeComplexFields(rec, true);
  TData::FreeRecBuf(rec);
}

// Text floats are correctly rounded: the stored double equals Python's
// float() of the same text, digit for digit.
TEST(MySqlValueDecode, TextFloatsMatchPython) {
  // Values at the edges of the double format. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one, ...992. The long text starting 1.000 is exactly 1 + 2^-53,
  // also a tie, and gives 1. 2.4703282292062328e-324 is just over half the smallest subnormal, so
  // it must not become 0. The last text lies just below the point where rounding reaches infinity
  // and gives the largest finite double.
  const std::vector<std::string> texts = {
      "0.1", "1.7976931348623157e308", "2.2250738585072014e-308", "4.9e-324", "-2.25e-300",
      "9007199254740993", "0.30000000000000004", "123456789012345678901234567890", "1e23", "8.98846567431158e307",
      "2.4703282292062328e-324", "-0", "3.40282e38", "1.00000000000000011102230246251565404236316680908203125",
      "0.000000000000000000000000000000000000000000001", "179769313486231580793728971405301e276",
  };
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  // Seventeen significant digits tell any two different doubles apart, so comparing the printed
  // texts is as strict as comparing the bits of finite values. One text per line keeps the answers
  // in the order of the input.
  auto expected = zqtest::RunPythonOracle("import sys\nfor l in sys.stdin:\n    print('%.17g' % float(l))\n", input);
  // Stops here if the oracle gave too few lines, since the loop indexes expected by the position
  // in texts.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Name and expected text stay empty because Decode does not read them.
    EXPECT_EQ(Decode({"", {"f", dtFloat}, MYSQL_TYPE_DOUBLE, T, texts[i], ""}), expected[i]);
  }
}

// Decimal texts of up to 15 significant digits and 22 places (read with one
// exact division) and their neighbours just past either limit, against
// Python's float().
TEST(MySqlValueDecode, ShortDecimalsMatchPython) {
  std::vector<std::string> texts;
  // A fixed seed gives the same 3000 texts on each run, so a failure can be reproduced. It must
  // not be 0, as the shifts and XORs below would then return 0 for ever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  // A xorshift generator that keeps its state in seed through the reference capture. Adding,
  // removing or moving a call changes the texts that follow.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + static_cast<int>(next() % 17);  // 16 and 17 take the general parser
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + next() % 10);
    // Ranges from 0 to 24, so 23 and 24 cross the limit. 10^22 is the largest power of ten a
    // double holds exactly, and 15 digits stay below 2^53; up to there both operands are exact and
    // a single division rounds correctly.
    const int places = static_cast<int>(next() % 25);
    std::string t = next() % 3 == 0 ? "-" : "";
    // Fills up with zeros when the digits are too few for the places: "123" with 5 places becomes
    // 0.00123, and with 3 places 0.123. The condition also keeps the unsigned subtraction from
    // wrapping.
    if (places >= static_cast<int>(d.size())) {
      t += "0." + std::string(static_cast<size_t>(places) - d.size(), '0') + d;
    } else if (places == 0) {
      // Without places the text has no point. Its digits may begin with zeros, as in "007", which
      // is valid input for both sides.
      t += d;
    } else {
      // Puts the point so that the wanted number of digits follows it: "12345" with 2 places
      // becomes 123.45. At least one digit stays in front, because places is smaller than the
      // digit count here.
      t += d.substr(0, d.size() - static_cast<size_t>(places)) + "." + d.substr(d.size() - static_cast<size_t>(places));
    }
    texts.push_back(t);
  }
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  auto expected = zqtest::RunPythonOracle("import sys\nfor l in sys.stdin:\n    print('%.17g' % float(l))\n", input);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(Decode({"", {"f", dtFloat}, MYSQL_TYPE_NEWDECIMAL, T, texts[i], ""}), expected[i]);
  }
}

// Currency values: the decimal text x 10^4 rounded half away from zero,
// as Python's decimal computes it.
TEST(MySqlValueDecode, CurrencyMatchesPythonDecimal) {
  // 922337203685477.5807 and -922337203685477.5808 scale to the largest and smallest signed 64-bit
  // integers, so a step through a double or an early overflow would show. 0.00004 scales to 0.4
  // and rounds to 0, -0.00005 to -0.5 and rounds to -1. "7." has a point with nothing after it.
  const std::vector<std::string> texts = {"0", "-0.00005", "0.00004", "123.45675", "-99999999999999.9999",
                                          "922337203685477.5807", "-922337203685477.5808", "1.23456789", "7."};
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  // ROUND_HALF_UP in Python's decimal sends ties away from zero for both signs. Rounding to four
  // places comes before the shift by 10^4, so int() has no fraction left to cut off.
  auto expected = zqtest::RunPythonOracle(
      "import sys, decimal\n"
      "for l in sys.stdin:\n"
      "    d = decimal.Decimal(l.strip()).quantize(decimal.Decimal('0.0001'), rounding=decimal.ROUND_HALF_UP)\n"
      "    print(int(d.scaleb(4)))\n",
      input);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // A currency field is rendered as its scaled integer, the same number the script prints, so no
    // conversion is needed.
    EXPECT_EQ(Decode({"", {"f", dtBCD}, MYSQL_TYPE_NEWDECIMAL, T, texts[i], ""}), expected[i]);
  }
}

// The auto-updated TIMESTAMP of a table keeps the largest value decoded.
TEST(MySqlValueDecode, LatestTimestampIsTracked) {
  TestMemData d({{"ts", dtDateTime}});
  d.OpenWithFields();
  RecBuf rec(d);
  TMyValueDecoder dec(d);
  // The decoder updates this through the pointer in col, so it must outlive the calls below. The
  // start value 0 stands for 1899-12-30, earlier than the real dates in the list.
  double latest = 0;
  TMyDecodeColumn col{d.F(0), 0, MYSQL_TYPE_TIMESTAMP, false, &latest};
  // The largest value is second, with an older date and a zero date after it. Code that simply
  // kept the latest row, or let a NULL reset the value, would fail.
  for (const char* v : {"2024-01-02 00:00:00", "2025-06-01 12:00:00", "2023-01-01 00:00:00",
                        "0000-00-00 00:00:00"}) {
    // 19 is the length of each of these texts, in the form YYYY-MM-DD hh:mm:ss.
    dec.ReadFieldValue(col, rec, reinterpret_cast<const uint8_t*>(v), 19, false, false);
  }
  // Splits the tracked number back into parts; year, month and hour together single out the second
  // text.
  const TDateTimeParts p = DecodeDateTime(latest);
  EXPECT_EQ(p.Year, 2025);
  EXPECT_EQ(p.Month, 6);
  EXPECT_EQ(p.Hour, 12);
}

// Rows of the client library: cells by pointer, NULL by a nil pointer (text
// rows) or by its flag (bound rows), and a column the row lacks is an error.
TEST(MySqlValueDecode, ClientLibraryCells) {
  TestMemData d({{"a", dtInt32}, {"b", dtInt32}});
  d.OpenWithFields();
  RecBuf rec(d);
  TMyValueDecoder dec(d);
  const TMyDecodeColumn cols[] = {{d.F(0), 0, MYSQL_TYPE_LONG, false}, {d.F(1), 1, MYSQL_TYPE_LONG, false}};
  // Points into the record, so after each ReadCells it shows the flags of the latest row without
  // being loaded again.
  const uint8_t* nulls = rec + d.DataSize;
  const char* text = "-42";
  const uint8_t* values[] = {reinterpret_cast<const uint8_t*>(text), nullptr};
  const unsigned long lengths[] = {3, 0};
  // The flags argument is null for a text row, so the null pointer in values[1] is what marks the
  // second cell. The 2 is the number of cells the row has.
  dec.ReadCells(cols, rec, values, lengths, nullptr, 2, false);
  EXPECT_EQ(LoadAt<int32_t>(rec + d.F(0)->DataOffset), -42);
  EXPECT_EQ(nulls[0], 0);
  EXPECT_EQ(nulls[1], 1);

  const int32_t bin = 7;
  // Both pointers are valid here, so the flags array has to decide. A decoder that looked at the
  // pointers alone would store 7 in both fields.
  const uint8_t* bound[] = {reinterpret_cast<const uint8_t*>(&bin), reinterpret_cast<const uint8_t*>(&bin)};
  const unsigned long widths[] = {4, 4};
  const uint8_t flags[] = {1, 0};
  dec.ReadCells(cols, rec, bound, widths, flags, 2, true);
  // NULL and value have changed places since the text row, so flags left over from that decode
  // into the same record would be noticed.
  EXPECT_EQ(nulls[0], 1);
  EXPECT_EQ(nulls[1], 0);
  EXPECT_EQ(LoadAt<int32_t>(rec + d.F(1)->DataOffset), 7);

  // The row is declared to have one cell while cols also asks for index 1. The count must be
  // checked before the arrays are indexed.
  EXPECT_THROW(dec.ReadCells(cols, rec, bound, widths, flags, 1, true), Exception);
}

}  // namespace
