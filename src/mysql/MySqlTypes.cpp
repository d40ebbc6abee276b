/*
 * Looks up character sets by name, splits a server's version text into numbers, and fills the
 * column and time records the MySQL client shares. The two charset lookups scan one constant table
 * and fall back to a neutral answer instead of failing. ParseServerVersion is the strict part: it
 * walks the text from left to right, and a missing or malformed number ends in a conversion error.
 * The record fillers overwrite their output and keep no state between calls.
 */
#include "mysql/MySqlTypes.h"

#include <algorithm>

#include "support/ConvertError.h"
#include "support/DateTime.h"
#include "support/SysUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

const std::vector<TCharset>& CharsetTable() {
  static const std::vector<TCharset> table = {
      {1, "big5", 2},      {3, "dec8", 1},      {4, "cp850", 1},    {6, "hp8", 1},        {7, "koi8r", 1},
      {8, "latin1", 1},    {9, "latin2", 1},    {10, "swe7", 1},    {11, "ascii", 1},     {12, "ujis", 3},
      {13, "sjis", 2},     {16, "hebrew", 1},   {18, "tis620", 1},  {19, "euckr", 2},     {22, "koi8u", 1},
      {24, "gb2312", 2},   {25, "greek", 1},    {26, "cp1250", 1},  {28, "gbk", 2},       {30, "latin5", 1},
      {32, "armscii8", 1}, {33, "utf8", 3},     {35, "ucs2", 2},    {36, "cp866", 1},     {37, "keybcs2", 1},
      {38, "macce", 1},    {39, "macroman", 1}, {40, "cp852", 1},   {41, "latin7", 1},    {45, "utf8mb4", 4},
      {51, "cp1251", 1},   {54, "utf16", 4},    {56, "utf16le", 4}, {57, "cp1256", 1},    {59, "cp1257", 1},
      {60, "utf32", 4},    {63, "binary", 1},   {92, "geostd8", 1}, {95, "cp932", 2},     {97, "eucjpms ", 3},
  };
  return table;
}
ZQ_MAKE_AT_LOAD(kCharsetTableMade, CharsetTable());

// The first entry whose name matches gives the id, so "utf8mb4" gives 45. No entry has id 0, which
// leaves 0 free to mean unknown.
uint16_t GetCharsetId(std::string_view name) {
  if (name.empty()) return 0;
  for (const auto& c : CharsetTable())
    if (c.Name == name) return c.Id;
  return 0;
}

uint32_t GetCharsetMaxLen(std::string_view name) {
  if (name.empty()) return 1;
  for (const auto& c : CharsetTable())
    if (c.Name == name) return c.MaxLen;
  return 1;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ToVersionPart(std::string_view s) {
  // At most nine digits are accepted, so the largest value, 999999999, fits an int and the loop
  // cannot overflow.
  bool ok = !s.empty() && s.size() <= 9;
  int v = 0;
  for (size_t i = 0; ok && i < s.size(); ++i) {
    ok = IsDigit(s[i]);
    v = v * 10 + (s[i] - '0');
  }
  if (!ok) throw EConvertError(Format("\"%s\" is an invalid integer", {s}));
  return v;
}

size_t DigitsEnd(std::string_view s, size_t from) {
  while (from < s.size() && IsDigit(s[from])) ++from;
  return from;
}

}  // namespace

TServerVersion ParseServerVersion(std::string_view text) {
  TServerVersion v;
  v.MariaDB = text.find("MariaDB") != std::string_view::npos;
  std::string_view s = text;
  if (s.find("5.5.5-") != std::string_view::npos && s.size() > 6 && IsDigit(s[6])) s.remove_prefix(6);
  // A text without a point makes dot the text's length. The min calls then keep the later substr
  // starts inside the text, and the empty part that follows raises the conversion error.
  size_t dot = std::min(s.find('.'), s.size());
  v.Major = ToVersionPart(s.substr(0, dot));
  size_t minorStart = std::min(dot + 1, s.size());
  size_t minorEnd = DigitsEnd(s, minorStart);
  v.Minor = ToVersionPart(s.substr(minorStart, minorEnd - minorStart));
  // Skips the one character behind the minor number. "5.7.44-log" gives 44 here because DigitsEnd
  // stops at the '-'.
  size_t releaseStart = std::min(minorEnd + 1, s.size());
  v.Release = ToVersionPart(s.substr(releaseStart, DigitsEnd(s, releaseStart) - releaseStart));
  return v;
}

bool IsNumericField(uint8_t type, uint32_t length) {
  // TIMESTAMP must be tested before the range below, which would otherwise accept type 7 at every
  // length.
  if (type == 7) return length == 8 || length == 14;
  return type <= 9 || type == 13;
}

void FillFieldInfo(std::string_view name, std::string_view orgName, std::string_view table,
                   std::string_view orgTable, std::string_view db, std::string_view def, uint32_t length,
                   uint32_t decimals, uint32_t reserved, uint32_t flags, uint32_t charset, uint8_t type,
                   TMySqlFieldInfo& out) {
  out.Name.assign(name);
  out.OrgName.assign(orgName);
  out.Table.assign(table);
  out.OrgTable.assign(orgTable);
  out.Db.assign(db);
  out.Def.assign(def);
  out.Length = length;
  out.Decimals = decimals;
  out.Reserved = reserved;
  // The numeric flag is derived here and added to the server's flags, so flags 1 on a column of
  // type 3 become 0x8001.
  out.Flags = IsNumericField(type, length) ? flags | NUM_FLAG : flags;
  out.Charset = charset;
  out.Type = type;
}

void DateTimeToMySqlTime(TMySqlTimeRecord& out, double dateTime) {
  TDateTimeParts p = DecodeDateTime(dateTime);
  out.Year = static_cast<uint32_t>(p.Year);
  out.Month = static_cast<uint32_t>(p.Month);
  out.Day = static_cast<uint32_t>(p.Day);
  out.Hour = static_cast<uint32_t>(p.Hour);
  out.Minute = static_cast<uint32_t>(p.Minute);
  out.Second = static_cast<uint32_t>(p.Second);
  // 250 milliseconds become 250000 microseconds; finer digits are not available from the decoded
  // parts.
  out.SecondPart = static_cast<uint32_t>(p.MSec) * 1000;
  out.Negative = 0;
  out.TimeType = 1;
}

}  // namespace zq
