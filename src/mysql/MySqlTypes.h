// Shared records of the MySQL client: the column descriptor of the native
// protocol, the column description handed to the MySQL classes, the C API
// time record, the character-set table with its two lookups and the server
// version parser.
//
// The character-set table is fixed and read-only; lookups compare names
// exactly (letter case and trailing blanks count).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

constexpr uint32_t NUM_FLAG = 0x8000;

// Column descriptor of the native protocol (one per result column).
struct TMySqlFieldInfo {
  std::string Name;
  std::string OrgName;
  std::string Table;
  std::string OrgTable;
  std::string Db;
  std::string Def;
  uint32_t Length = 0;
  uint32_t Decimals = 0;
  uint32_t Reserved = 0;
  uint32_t Flags = 0;
  uint32_t Charset = 0;
  uint8_t Type = 0;
  bool operator==(const TMySqlFieldInfo&) const = default;
};
using TMySqlFieldInfos = std::vector<TMySqlFieldInfo>;

// Column description every API implementation hands to the MySQL classes.
struct TMYSQL_FIELD {
  std::string Name;
  std::string OrgName;
  std::string Table;
  std::string OrgTable;
  uint32_t Flags = 0;
  uint8_t Type = 0;
  uint32_t Length = 0;
  uint32_t CharsetNr = 0;
  uint32_t Decimals = 0;
  bool operator==(const TMYSQL_FIELD&) const = default;
};

// The C API's time record.
struct TMySqlTimeRecord {
  uint32_t Year = 0;
  uint32_t Month = 0;
  uint32_t Day = 0;
  uint32_t Hour = 0;
  uint32_t Minute = 0;
  uint32_t Second = 0;
  uint32_t SecondPart = 0;  // microseconds
  uint8_t Negative = 0;
  int32_t TimeType = 0;  // 1 = date and time
};

struct TCharset {
  uint16_t Id;
  std::string_view Name;
  uint32_t MaxLen;
};

// The 40 character sets the client knows, in table order.
const std::vector<TCharset>& CharsetTable();
// Id of the set with exactly this name; 0 when none or the name is empty.
uint16_t GetCharsetId(std::string_view name);
// Bytes per character of the set with exactly this name; 1 when unknown.
uint32_t GetCharsetMaxLen(std::string_view name);

struct TServerVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  bool MariaDB = false;
};
// Parses "8.0.36", "5.7.44-log" or MariaDB's "5.5.5-10.6.12-MariaDB-log"
// (the "5.5.5-" prefix is dropped). A text without three numbers raises the
// integer conversion error ("\"%s\" is an invalid integer").
TServerVersion ParseServerVersion(std::string_view text);

// Numeric column types: 0..9 except TIMESTAMP (7), TIMESTAMP of length 8 or
// 14, and YEAR (13).
bool IsNumericField(uint8_t type, uint32_t length);

void FillFieldInfo(std::string_view name, std::string_view orgName, std::string_view table,
                   std::string_view orgTable, std::string_view db, std::string_view def, uint32_t length,
                   uint32_t decimals, uint32_t reserved, uint32_t flags, uint32_t charset, uint8_t type,
                   TMySqlFieldInfo& out);

// The C API time record of a date-time: the calendar fields, the
// milliseconds as microseconds, time type 1 (date and time).
void DateTimeToMySqlTime(TMySqlTimeRecord& out, double dateTime);

}  // namespace zq
