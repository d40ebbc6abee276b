// GetDBType against the column definitions a real MariaDB server sends: a
// table with a column of every type is read back through the MariaDB C
// library (the column_oracle helper), and the DB type derived from each
// column's protocol type, length, flags and character set is compared with
// the type that column must map to.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "common/TestServer.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Column {
  unsigned type = 0;
  unsigned long length = 0;
  unsigned flags = 0;
  unsigned charset = 0;
};

TEST(MySqlColumns, GetDBTypeMatchesServerMetadata) {
  ZQ_REQUIRE_SERVER();
#ifndef ZQ_COLUMN_ORACLE
  FAIL() << "the column oracle was not built: libmariadb-dev is missing (scripts/setup.sh installs it)";
#else
  // Column, its definition, and the DB type it must map to. The session
  // reads results in latin1, as the driver's sessions do by default; text
  // columns map by their length in bytes of that character set.
  const std::vector<std::tuple<std::string, std::string, uint16_t>> columns = {
      {"c_tiny_u", "TINYINT UNSIGNED", myTinyUnsigned},
      {"c_tiny", "TINYINT", myTiny},
      {"c_small", "SMALLINT", mySmall},
      {"c_small_u", "SMALLINT UNSIGNED", mySmallUnsigned},
      {"c_medium_u", "MEDIUMINT UNSIGNED", myMediumUnsigned},
      {"c_medium", "MEDIUMINT", myMedium},
      {"c_int", "INT", myInt},
      {"c_int_u", "INT UNSIGNED", myIntUnsigned},
      {"c_big", "BIGINT", myBigint},
      {"c_big_u", "BIGINT UNSIGNED", myBigintUnsigned},
      {"c_bit", "BIT(12)", myBit},
      {"c_dec", "DECIMAL(8,2)", myDecimal},
      {"c_float", "FLOAT", myFloat},
      {"c_double", "DOUBLE", myDouble},
      {"c_date", "DATE", myDate},
      {"c_time", "TIME(6)", myTime},
      {"c_datetime", "DATETIME(6)", myDateTime},
      {"c_timestamp", "TIMESTAMP NULL", myTimestamp},
      {"c_year", "YEAR", myYear},
      {"c_char_l", "CHAR(10) CHARACTER SET latin1", myChar},
      {"c_varchar_l", "VARCHAR(20) CHARACTER SET latin1", myVarchar},
      {"c_char_u", "CHAR(10) CHARACTER SET utf8mb4", myChar},
      {"c_varchar_u", "VARCHAR(20) CHARACTER SET utf8mb4", myVarchar},
      {"c_char_bin", "CHAR(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", myChar},
      {"c_varchar_bin", "VARCHAR(5) CHARACTER SET latin1 COLLATE latin1_bin", myVarchar},
      {"c_binary", "BINARY(8)", myBinary},
      {"c_varbinary", "VARBINARY(8)", myVarbinary},
      {"c_tinyblob", "TINYBLOB", myTinyBlob},
      {"c_blob", "BLOB", myBlob},
      {"c_mediumblob", "MEDIUMBLOB", myMediumBlob},
      {"c_longblob", "LONGBLOB", myLongBlob},
      {"c_tinytext", "TINYTEXT CHARACTER SET latin1", myTinyText},
      {"c_text", "TEXT CHARACTER SET latin1", myText},
      {"c_mediumtext", "MEDIUMTEXT CHARACTER SET latin1", myMediumText},
      {"c_longtext", "LONGTEXT CHARACTER SET latin1", myLongText},
      {"c_text_u", "TEXT CHARACTER SET utf8mb4", myText},
      {"c_enum", "ENUM('a','b')", myEnum},
      {"c_set", "SET('x','y')", mySet},
      {"c_json", "JSON", myLongText},
      {"c_geometry", "GEOMETRY", myLongBlob},
  };
  std::string create = "CREATE TABLE typemap_columns (";
  for (size_t i = 0; i < columns.size(); ++i)
    create += (i ? ", " : "") + std::get<0>(columns[i]) + " " + std::get<1>(columns[i]);
  create += ")";
  const std::string command =
      std::string("ASAN_OPTIONS=detect_leaks=0 ") + ShellQuote(ZQ_COLUMN_ORACLE) + " " + ShellQuote(server.host) +
      " " + std::to_string(server.port) + " " + ShellQuote(server.user) + " " + ShellQuote(server.password) + " " +
      ShellQuote(server.database) + " " + ShellQuote("SET NAMES latin1") + " " + ShellQuote("DROP TABLE IF EXISTS typemap_columns") + " " +
      ShellQuote(create) + " " + ShellQuote("SELECT t.*, NULL AS c_null FROM typemap_columns t") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::map<std::string, Column> seen;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    Column c;
    unsigned decimals;
    ASSERT_TRUE(static_cast<bool>(fields >> name >> c.type >> c.length >> c.flags >> c.charset >> decimals)) << line;
    seen[name] = c;
  }
  ASSERT_EQ(seen.size(), columns.size() + 1) << output;
  auto dbType = [](const Column& c) {
    return TMyConverterManager::GetDBType(uint16_t(c.type), uint32_t(c.length), c.flags, uint16_t(c.charset), true);
  };
  for (const auto& [name, definition, expected] : columns) {
    const Column& c = seen[name];
    const uint16_t got = dbType(c);
    EXPECT_EQ(got, expected) << name << " " << definition << ": protocol type " << c.type << ", length "
                             << c.length << ", flags 0x" << std::hex << c.flags << std::dec << ", charset "
                             << c.charset;
    // Every column of a real server maps to a registered type.
    ASSERT_NE(DBTypeInfos().FindTypeInfo(got), nullptr) << name;
  }
  EXPECT_EQ(dbType(seen["c_null"]), myVarchar);
#endif
}

}  // namespace
