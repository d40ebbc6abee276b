// Character-set lookups, server version parsing and numeric column typing.
#include <gtest/gtest.h>

#include "mysql/MySqlTypes.h"
#include "support/ConvertError.h"
#include "support/DateTime.h"

using namespace zq;

// Checks helpers that need no server: character-set names to ids and widths, version text to
// numbers, column type and length to the numeric flag, and a date-time to its record form. The
// tests share no state and can run in any order. Lookups answer a miss with a fallback value,
// whereas version parsing throws.
TEST(MySqlTypes, CharsetLookups) {
  EXPECT_EQ(CharsetTable().size(), 40u);
  EXPECT_EQ(GetCharsetId("utf8mb4"), 45);
  EXPECT_EQ(GetCharsetId("UTF8MB4"), 0);
  EXPECT_EQ(GetCharsetId("eucjpms"), 0);
  // Names match exactly, including case and the trailing space; a miss gives id 0.
  EXPECT_EQ(GetCharsetId("eucjpms "), 97);
  EXPECT_EQ(GetCharsetId(""), 0);
  EXPECT_EQ(GetCharsetId("latin1"), 8);
  EXPECT_EQ(GetCharsetMaxLen("ujis"), 3u);
  // An unknown or empty name counts as one byte per character.
  EXPECT_EQ(GetCharsetMaxLen("nosuch"), 1u);
  EXPECT_EQ(GetCharsetMaxLen(""), 1u);
  EXPECT_EQ(GetCharsetMaxLen("utf8mb4"), 4u);
}

// A leading 5.5.5- is skipped when a MariaDB version follows, so 5.5.5-10.6.12-MariaDB-log gives
// 10.6.12, while a bare 5.5.5 stands as it is.
TEST(MySqlTypes, ServerVersions) {
  struct Case {
    const char* text;
    int major, minor, release;
    bool mariadb;
  } cases[] = {
      {"8.0.36", 8, 0, 36, false},
      {"5.5.5-10.6.12-MariaDB-log", 10, 6, 12, true},
      {"5.5.5-10.11.19-MariaDB-0+deb12u1", 10, 11, 19, true},
      {"5.7.44-log", 5, 7, 44, false},
      {"11.4.2-MariaDB", 11, 4, 2, true},
      {"5.5.5", 5, 5, 5, false},
  };
  for (const auto& c : cases) {
    TServerVersion v = ParseServerVersion(c.text);
    EXPECT_EQ(v.Major, c.major) << c.text;
    EXPECT_EQ(v.Minor, c.minor) << c.text;
    EXPECT_EQ(v.Release, c.release) << c.text;
    EXPECT_EQ(v.MariaDB, c.mariadb) << c.text;
  }
}

TEST(MySqlTypes, MalformedVersionsRaiseConversionError) {
  // Missing, empty, non-numeric and overflowing parts must all fail as integer conversions.
  for (const char* text : {"", "8", "8.0", "x.1.2", "8..1", "8.0.", "99999999999.1.1"}) {
    try {
      ParseServerVersion(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("is an invalid integer"), std::string::npos) << e.what();
    }
  }
}

// Type 7 depends on its length: 14 and 8 count as numeric, 19 does not.
TEST(MySqlTypes, NumericFlag) {
  struct Case {
    uint8_t type;
    uint32_t length;
    bool numeric;
  } cases[] = {{0, 10, true},   {13, 4, true},    {246, 10, false}, {15, 20, false}, {7, 19, false},
               {7, 14, true},   {7, 8, true},     {8, 20, true},    {9, 9, true},    {10, 10, false}};
  for (const auto& c : cases) {
    TMySqlFieldInfo info;
    FillFieldInfo("c", "c", "t", "t", "db", "", c.length, 0, 0, 1, 8, c.type, info);
    EXPECT_EQ((info.Flags & NUM_FLAG) != 0, c.numeric) << int(c.type);
    // Bit 0 must be present whether or not NUM_FLAG is added.
    EXPECT_EQ(info.Flags & 1u, 1u);
  }
}

TEST(MySqlTypes, DateTimeToMySqlTime) {
  TMySqlTimeRecord r;
  DateTimeToMySqlTime(r, EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 678));
  EXPECT_EQ(r.Year, 2024u);
  EXPECT_EQ(r.Month, 1u);
  EXPECT_EQ(r.Day, 2u);
  EXPECT_EQ(r.Hour, 3u);
  EXPECT_EQ(r.Minute, 4u);
  EXPECT_EQ(r.Second, 5u);
  // Milliseconds become microseconds: 678 is stored as 678000.
  EXPECT_EQ(r.SecondPart, 678u * 1000);
  EXPECT_EQ(r.Negative, 0);
  EXPECT_EQ(r.TimeType, 1);
}
