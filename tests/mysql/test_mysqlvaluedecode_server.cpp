// The cell decoders against the test MariaDB server: a table with every
// column type is read through the text row cutting (TMySqlResultSet) and
// the binary row cutting (TMySqlStmt), every cell decoded into a record,
// and each stored value compared with what the mariadb command-line client
// prints for it, parsed by Python's int, float, decimal and datetime. Both
// paths give the oracle's value (FLOAT columns at single precision on the
// binary path), zero dates come out NULL, and TIME values that are no time
// of day raise the error naming the column on both paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/PythonOracle.h"
#include "common/TestServer.h"
#include "mysql/MyDecodeFixture.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlFieldTypes.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"
#include "mysql/MySqlValueDecode.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

// Gives a test its own session, owned by the returned pointer and released when the test ends. The
// timeout is set before Connect because it is meant to bound that call.
std::unique_ptr<TMySqlSession> Connect(const zqtest::ServerSettings& s) {
  auto session = std::make_unique<TMySqlSession>();
  session->ConnectTimeout = 10;
  session->Connect(s.host, s.user, s.password, s.database, static_cast<uint32_t>(s.port), "", 0);
  return session;
}

// Runs a statement without rows (results drained).
void Run(TMySqlSession& s, const std::string& sql) {
  zq::Query(s, sql);
  // A query can answer with several results, and unread ones would be taken for the reply to the
  // next statement. So the loop goes on until the server stops announcing more.
  for (;;) {
    ReadResultHeader(s);
    if (s.FieldCount > 0) {
      auto r = TMySqlResultSet::CreateForSession(s);
      s.ResultState = 2;
      // The body is empty because fetching itself takes the row off the connection.
      while (r->FetchRow()) {
      }
    }
    // Looked at after the rows are read, since the packet that ends a result set carries the
    // status flags that apply from then on.
    if (!(s.ServerStatus & SERVER_MORE_RESULTS_EXISTS)) break;
  }
}

// The tab-separated output of the mariadb client for a query.
std::vector<std::vector<std::string>> DecodeClientRows(const zqtest::ServerSettings& server, const std::string& sql) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // query.
  const std::string path = "/tmp/zq_decode_query_" + std::to_string(getpid()) + ".sql";
  // The stream is a temporary and closes at the end of this statement, so the query is on disk
  // before the client reads it.
  std::ofstream(path, std::ios::binary) << sql;
  // The client takes the password from this variable, which keeps it out of the command line. It
  // is unset again once the client has finished.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  // Raw batch output separates cells by tabs and rows by line ends and does not escape either
  // inside a value. That works because ClientQuery hexes the columns that could contain them.
  const std::string cmd = "mariadb --no-defaults --batch --raw --skip-column-names --default-character-set=utf8mb4 -h " +
                          server.host + " -P " + std::to_string(server.port) + " -u " + server.user + " " +
                          server.database + " < " + path;
  std::string out;
  // If the pipe cannot be opened, out stays empty and the caller's check for five rows reports it.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unsetenv("MYSQL_PWD");
  std::remove(path.c_str());
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::vector<std::string> row;
    std::string line = out.substr(start, end - start);
    // Cuts at each tab and keeps empty cells, so "a", tab, tab, "b" gives three cells. Dropping
    // the empty one would move later values into the wrong columns.
    for (size_t a = 0;;) {
      size_t tab = line.find('\t', a);
      row.push_back(line.substr(a, tab == std::string::npos ? std::string::npos : tab - a));
      if (tab == std::string::npos) break;
      a = tab + 1;
    }
    rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
}

// The column order is relied on twice: the full INSERT statements name no columns, and the test
// picks the zero-date cells by index. A new column therefore goes at the end, with a value added
// to each of those INSERTs.
const char* kTable = R"(CREATE TABLE dec_types (
  id INT PRIMARY KEY,
  c_tiny TINYINT, c_bool TINYINT(1), c_utiny TINYINT UNSIGNED, c_small SMALLINT, c_usmall SMALLINT UNSIGNED,
  c_medium MEDIUMINT, c_umedium MEDIUMINT UNSIGNED, c_int INT, c_uint INT UNSIGNED,
  c_big BIGINT, c_ubig BIGINT UNSIGNED, c_float FLOAT, c_double DOUBLE, c_dec DECIMAL(30,10),
  c_dec4 DECIMAL(14,4), c_date DATE, c_time TIME(6), c_dt DATETIME(6), c_dt0 DATETIME, c_ts TIMESTAMP(6) NULL,
  c_year YEAR, c_char CHAR(10), c_vc_latin1 VARCHAR(100) CHARACTER SET latin1,
  c_vc_utf8 VARCHAR(20) CHARACTER SET utf8mb4, c_vc_long VARCHAR(300), c_bin BINARY(8), c_varbin VARBINARY(300),
  c_smallbin VARBINARY(10), c_tinyblob TINYBLOB, c_blob BLOB, c_mediumblob MEDIUMBLOB, c_tinytext TINYTEXT,
  c_text TEXT, c_mediumtext MEDIUMTEXT CHARACTER SET utf8mb4, c_enum ENUM('a','b','c'), c_set SET('x','y','z'),
  c_bit1 BIT(1), c_bit9 BIT(9), c_bit64 BIT(64), c_json JSON, c_geom GEOMETRY, c_dec65 DECIMAL(65,30)))";

// The client query: text and binary columns hexed (their bytes would cut
// the client's lines), BIT columns as numbers.
std::string ClientQuery(const TMySqlFieldInfos& cols) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) {
    const TMySqlFieldInfo& c = cols[i];
    if (i) sql += ", ";
    // Adding 0 makes the server print a number; by itself a BIT column would come as raw bytes.
    // The next test works by type number: from MYSQL_TYPE_ENUM upward are the enum, set, blob,
    // string and geometry types, while NEWDECIMAL lies just below and stays readable. Text is
    // converted to utf8mb4 before hexing, so a latin1 E9 becomes C3A9, as in the decoded value.
    if (c.Type == MYSQL_TYPE_BIT)
      sql += c.OrgName + " + 0";
    else if (c.Type >= MYSQL_TYPE_ENUM || c.Type == MYSQL_TYPE_VARCHAR || c.Type == MYSQL_TYPE_JSON)
      sql += c.Charset == kMyBinaryCharset ? "HEX(" + c.OrgName + ")"
                                           : "HEX(CONVERT(" + c.OrgName + " USING utf8mb4))";
    else
      sql += c.OrgName;
  }
  return sql + " FROM dec_types ORDER BY id";
}

// One configuration to run through both protocols; the name appears in the failure messages.
struct Pass {
  const char* name;
  TMyTypeSwitches switches;
  bool trim;
};

// Field specs for the result's columns: the data-type decision of a MySQL
// record set in its default settings (long strings become memos, strings
// of 32 and more go to the heap).
std::vector<zqtest::FieldSpec> FieldsFor(const TMySqlFieldInfos& cols, const TMyTypeSwitches& sw) {
  std::vector<zqtest::FieldSpec> specs;
  for (const TMySqlFieldInfo& c : cols) {
    const uint16_t dbType = TMyConverterManager::GetDBType(c.Type, c.Length, c.Flags,
                                                           static_cast<uint16_t>(c.Charset), true);
    uint16_t dt;
    bool fixed;
    MySQLTypeToDataType(dbType, static_cast<int>(c.Length), static_cast<int>(c.Decimals), sw, dt, fixed);
    int length = static_cast<int>(std::min<uint32_t>(c.Length, 65535));
    int scale = static_cast<int>(c.Decimals);
    // The server reports the length in bytes, at up to four per character, while a wide field
    // counts characters. VARCHAR(20) in utf8mb4 is reported as 80 and becomes 20.
    if (sw.UseUnicode && c.Charset != kMyBinaryCharset && (dt == dtWideString || dt == dtWideMemo))
      length = static_cast<int>(c.Length / 4);
    // The reported length of a decimal includes room for the sign and, with decimals, the point:
    // DECIMAL(14,4) comes as 16 and gives 16 - 1 - 1 = 14 digits.
    if (c.Type == MYSQL_TYPE_NEWDECIMAL) length = static_cast<int>(c.Length) - 1 - (c.Decimals > 0 ? 1 : 0);
    // Must come before the check for 32, which would otherwise turn a text of length 300 into a
    // heap string. So 300 becomes a memo, 100 a heap string, and 10 stays inline. Byte fields have
    // no such step, and VARBINARY(300) goes to the heap.
    if (length > 255 && dt == dtString) dt = dtMemo;
    if (length > 255 && dt == dtWideString) dt = dtWideMemo;
    if (length >= 32) {
      if (dt == dtString) dt = dtExtString;
      if (dt == dtWideString) dt = dtExtWideString;
      if (dt == dtBytes || dt == dtVarBytes) dt = dtExtVarBytes;
    }
    if (dt == dtBlob || dt == dtMemo || dt == dtWideMemo) length = 0;
    specs.push_back({c.Name, dt, length, fkData, scale, fixed});
  }
  return specs;
}

// The stored value in the oracle's form: text and bytes in hex.
std::string Canon(uint16_t dt, const std::string& rendered) {
  // NULL has to pass unchanged, as hexing it would make it look like a text value.
  if (rendered == "NULL") return rendered;
  switch (dt) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
      return zqtest::Hex(reinterpret_cast<const uint8_t*>(rendered.data()), rendered.size());
    // Leaves out the two characters "t:" that Render puts before memo text. Types not listed here
    // are already comparable: bytes are rendered in hex, numbers and dates as plain text.
    case dtMemo:
    case dtWideMemo:
      return zqtest::Hex(reinterpret_cast<const uint8_t*>(rendered.data()) + 2, rendered.size() - 2);
    default: return rendered;
  }
}

// Reads one cell per line and prints what the record should hold. The branches test numeric data
// type codes, which must match the library's constants. Integers wrap to the width of the field:
// 18446744073709551615 in a signed 64-bit field gives -1. f32 applies to binary FLOAT cells, where
// 1.1 arrives as 1.1000000238418579. The precision of 200 is needed because Python's default of 28
// digits would round DECIMAL(65,30). Fixed strings are padded unless the pass trims them.
const char* kDecodeOracle = R"(import sys, decimal, datetime, struct
D = decimal.Decimal
decimal.getcontext().prec = 200
INTS = {7: (8, True), 8: (16, True), 9: (32, True), 10: (64, True), 11: (8, False), 12: (16, False),
        13: (32, False), 14: (64, False)}
def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]
for line in sys.stdin:
    dt, scale, length, fixed, trim, binary, mtype, v = line.rstrip('\n').split('\t')
    dt, scale, length, mtype = int(dt), int(scale), int(length), int(mtype)
    fixed, trim, binary = fixed == '1', trim == '1', binary == '1'
    if v == 'NULL':
        print('NULL')
    elif dt in INTS:
        bits, signed = INTS[dt]
        n = int(v) & ((1 << bits) - 1)
        if signed and n >= 1 << (bits - 1):
            n -= 1 << bits
        print(n)
    elif dt == 26:
        print(-1 if int(v) & 0xFF else 0)
    elif dt == 16:
        x = float(v)
        print('%.17g' % (f32(x) if binary and mtype == 4 else x))
    elif dt == 19:
        print(int(D(v).quantize(D('0.0001'), rounding=decimal.ROUND_HALF_UP).scaleb(4)))
    elif dt == 20:
        q = D(v)
        sign = '-' if q < 0 else ''
        a = abs(q)
        ip = int(a)
        frac = str(int((a - ip).scaleb(scale))).zfill(scale)
        print('%s%s.%s' % (sign, str(ip).zfill(length - scale), frac))
    elif dt in (21, 22, 23, 24, 252):
        micro = dt in (24, 252)
        if v.startswith('0000-00-00'):
            print('NULL')
            continue
        if mtype == 11:
            t = datetime.time.fromisoformat(v)
            d = datetime.datetime(1899, 12, 30, t.hour, t.minute, t.second, t.microsecond)
            date = '0000-00-00' if micro else '1899-12-30'
        else:
            d = datetime.datetime.fromisoformat(v)
            date = d.strftime('%Y-%m-%d')
        frac = '%06d' % d.microsecond if micro else '%03d' % (d.microsecond // 1000)
        print('%s %02d:%02d:%02d.%s' % (date, d.hour, d.minute, d.second, frac))
    elif dt in (1, 2):
        b = bytes.fromhex(v)
        if fixed and not trim and len(b) < length:
            b += b' ' * (length - len(b))
        print(b.hex().upper())
    elif dt in (3, 4):
        s = bytes.fromhex(v).decode('utf-8')
        units = len(s.encode('utf-16-le')) // 2
        if fixed and not trim and units < length:
            s += ' ' * (length - units)
        print(s.encode('utf-8').hex().upper())
    else:
        print(v.upper())
)";

// DecodeAll hands the field specs and columns back along with the values, because the tests need
// them to build the client query and the oracle's input.
class DecodeServer : public ::testing::Test {
 protected:
  // Decodes every row of the query through one protocol into fresh records
  // and returns the canonical values, row by row.
  static std::vector<std::vector<std::string>> DecodeAll(TMySqlSession& s, const std::string& sql, const Pass& pass,
                                                         bool binary, std::vector<zqtest::FieldSpec>& specs,
                                                         TMySqlFieldInfos& columns) {
    std::vector<std::vector<std::string>> out;
    // These two own the result for the whole function, and result merely points into whichever is
    // used. Declared inside the branches they would be gone before the fetch loop.
    std::unique_ptr<TMySqlStmt> st;
    std::unique_ptr<TMySqlResultSet> text;
    TMySqlResultSet* result;
    if (binary) {
      // Prepare, Execute and BindResults run in this order: there is nothing to execute before
      // preparing and no result to bind before executing.
      st = std::make_unique<TMySqlStmt>(&s);
      st->Prepare(sql);
      st->Execute(TMySqlParamList(), true);
      st->BindResults();
      result = st->Result.get();
    } else {
      zq::Query(s, sql);
      ReadResultHeader(s);
      text = TMySqlResultSet::CreateForSession(s);
      s.ResultState = 2;
      result = text.get();
    }
    columns = result->Columns;
    specs = FieldsFor(columns, pass.switches);
    zqtest::MyDecodeData d(specs);
    d.SetTrimFixedStrings(pass.trim);
    d.OpenWithFields();
    TMyValueDecoder dec(d);
    dec.UseUnicode = pass.switches.UseUnicode;
    std::vector<TMyDecodeColumn> cols;
    for (size_t i = 0; i < columns.size(); ++i)
      cols.push_back({d.F(static_cast<int>(i)), static_cast<uint32_t>(i), columns[i].Type,
                      (columns[i].Flags & kMyUnsignedFlag) != 0});
    for (;;) {
      // Points to the row of the current fetch, either set by Fetch or taken from the result set,
      // so it is decoded before the next one is fetched.
      TMySqlBinds* row = nullptr;
      if (binary) {
        // Any nonzero return ends the loop. A fetch that breaks off early thus gives fewer rows,
        // which the callers' checks on the row count detect.
        if (st->Fetch(row) != 0) break;
      } else {
        if (!text->FetchRow()) break;
        row = &text->Record;
      }
      // A fresh record for each row, so a cell that was not written cannot pass with the value of
      // the row before.
      zqtest::RecBuf rec(d);
      // Releases the vectors before rec is destroyed, also when ReadRow throws.
      struct VectorsFreed {
        zqtest::MyDecodeData& d;
        uint8_t* rec;
        ~VectorsFreed() { d.FreeVectors(rec); }
      } freed{d, rec};
      dec.ReadRow(cols, rec, *row, binary);
      std::vector<std::string> values;
      for (size_t i = 0; i < cols.size(); ++i)
        values.push_back(Canon(d.F(static_cast<int>(i))->DataType, zqtest::Render(d, d.F(static_cast<int>(i)), rec)));
      out.push_back(std::move(values));
    }
    // Ends the statement's use of the connection, which the same session needs for the next pass.
    if (st) {
      st->FreeResult();
      st->Close();
    }
    return out;
  }
};

void FillDecodeTable(TMySqlSession& s) {
  // An empty mode switches off strict checking; without that the server may refuse the zero dates
  // that rows 3 and 4 depend on.
  Run(s, "SET SESSION sql_mode = ''");
  Run(s, "DROP TABLE IF EXISTS dec_types");
  Run(s, kTable);
  // Row 1 holds the smallest values of the numeric types, the earliest dates and mostly empty
  // strings.
  Run(s,
      "INSERT INTO dec_types VALUES (1, -128, 0, 0, -32768, 0, -8388608, 0, -2147483648, 0, "
      "-9223372036854775808, 0, -1.5, -2.25e-300, -12345678901234567890.0123456789, -9999999999.9999, "
      "'1000-01-01', '00:00:00', '1000-01-01 00:00:00.000001', '1970-01-01 00:00:00', "
      "'1970-01-01 00:00:01.000000', 1901, 'a', 'caf\xC3\xA9', 'x', 'y', 'b', '', '', '', '', '', '', '', '', 'a', "
      "'', b'0', b'0', b'0', '[]', ST_GeomFromText('POINT(1 2)'), "
      "-99999999999999999999999999999999999.999999999999999999999999999999)");
  // Row 2 holds the largest values and the long ones. The medium text is 262144 characters of four
  // bytes, 1048576 bytes in all, so long length prefixes and rows spread over many reads are
  // exercised. Zero bytes, a tab and line ends test that cells are cut by length and not by
  // content.
  Run(s,
      "INSERT INTO dec_types VALUES (2, 127, 1, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, "
      "9223372036854775807, 18446744073709551615, 3.40282e38, 1.7976931348623157e308, "
      "12345678901234567890.0123456789, 9999999999.9999, '9999-12-31', '23:59:59.999999', "
      "'9999-12-31 23:59:59.999999', '2024-02-29 12:34:56', '2038-01-19 03:14:07.999999', 2155, 'abcdefghij', "
      "CONVERT(UNHEX('E9E8E0FF') USING latin1), '\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E caf\xC3\xA9', REPEAT('v', 300), "
      "UNHEX('00FF0A0D09005C27'), REPEAT(UNHEX('00FF'), 150), UNHEX('0102'), REPEAT('b', 255), "
      "REPEAT(UNHEX('5C27'), 30000), REPEAT(UNHEX('00'), 70000), 'tiny\ttext\n', REPEAT('t', 65535), "
      "REPEAT('\xF0\x9F\x98\x80', 262144), 'c', 'x,z', b'1', b'100000001', "
      "b'1111111111111111111111111111111111111111111111111111111111111111', "
      "'{\"k\": [1, \"\xC3\xA9\", null]}', ST_GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0))'), "
      "99999999999999999999999999999999999.999999999999999999999999999999)");
  // Row 3 has short values, a Boolean of 2 that must still count as true, and zero dates in the
  // three date-time columns.
  Run(s,
      "INSERT INTO dec_types VALUES (3, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.1, 0.1, 0.5, 0.00005, "
      "'2000-02-29', '12:34:56.5', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', 2000, "
      "'ab', 'x', '\xC3\xA9', 'x', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'b', 'y', b'1', b'1', b'1', '1', "
      "NULL, 0.000000000000000000000000000001)");
  Run(s, "INSERT INTO dec_types (id, c_date) VALUES (4, '0000-00-00')");
  // Apart from the key this row is NULL throughout; c_ts is declared NULL so that it does not fill
  // in the current time.
  Run(s, "INSERT INTO dec_types (id) VALUES (5)");
}

TEST_F(DecodeServer, BothPathsEqualTheCommandLineClient) {
  ZQ_REQUIRE_SERVER();
  auto s = Connect(server);
  FillDecodeTable(*s);
  const std::string sql = "SELECT * FROM dec_types ORDER BY id";

  TMyTypeSwitches plain;
  plain.EnableFMTBCD = true;
  TMyTypeSwitches unicode;
  unicode.UseUnicode = unicode.TinyIntAsBoolean = unicode.SmallBigIntAsInt32 = true;
  unicode.EnableBCD = unicode.BCDByPrecision = true;
  const std::vector<Pass> passes = {{"narrow, FMTBCD, trimmed", plain, true},
                                    {"Unicode, BCD by precision, padded", unicode, false}};
  // Filled in the first round, because the client query is built from the columns that round
  // returns, and reused after that: the table does not change and the query does not depend on the
  // pass.
  std::vector<std::vector<std::string>> client;
  for (const Pass& pass : passes) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(pass.name) + (binary ? ", binary rows" : ", text rows"));
      std::vector<zqtest::FieldSpec> specs;
      TMySqlFieldInfos cols;
      auto decoded = DecodeAll(*s, sql, pass, binary, specs, cols);
      ASSERT_EQ(decoded.size(), 5u);
      if (client.empty()) {
        client = DecodeClientRows(server, ClientQuery(cols));
        ASSERT_EQ(client.size(), 5u) << "the mariadb client printed no rows";
      }
      // The fields of a line must stay in the order the script splits them: type, scale, length,
      // fixed, trim, binary, server type, value. The value may not contain a tab, which the hexing
      // ensures.
      std::string input;
      for (const auto& row : client) {
        ASSERT_EQ(row.size(), cols.size());
        for (size_t c = 0; c < cols.size(); ++c)
          input += std::to_string(specs[c].type) + "\t" + std::to_string(specs[c].scale) + "\t" +
                   std::to_string(specs[c].length) + "\t" + (specs[c].fixed ? "1" : "0") + "\t" +
                   (pass.trim ? "1" : "0") + "\t" + (binary ? "1" : "0") + "\t" + std::to_string(cols[c].Type) +
                   "\t" + row[c] + "\n";
      }
      auto expected = zqtest::RunPythonOracle(kDecodeOracle, input);
      ASSERT_EQ(expected.size(), 5 * cols.size());
      for (size_t r = 0; r < 5; ++r)
        for (size_t c = 0; c < cols.size(); ++c) {
          // The oracle's answers form one flat list, row after row, so row r starts at r *
          // cols.size().
          const std::string& want = expected[r * cols.size() + c];
          // Not an EXPECT_EQ, which would print both values whole; the medium text alone is
          // 2097152 hex digits. The message shows the first 80 characters.
          EXPECT_TRUE(decoded[r][c] == want)
              << "row " << r + 1 << " column " << cols[c].Name << " (type " << specs[c].type << "): got "
              << decoded[r][c].substr(0, 80) << " want " << want.substr(0, 80);
        }
      // Zero dates are NULL on both paths.
      EXPECT_EQ(decoded[2][18], "NULL");
      // Indexes count from id as 0: 18 above is c_dt and 20 is c_ts, both in the row with id 3.
      EXPECT_EQ(decoded[2][20], "NULL");
      // Column 16 is c_date, in the row with id 4.
      EXPECT_EQ(decoded[3][16], "NULL");
    }
  }
}

TEST_F(DecodeServer, TimeOutsideADayIsADurationOnBothPaths) {
  ZQ_REQUIRE_SERVER();
  auto s = Connect(server);
  // The stored form keeps the size of the duration in the time part and its sign in the day, where
  // 65535 means negative. So -00:00:01 is 00:00:01 with day 65535, and 24:00:00 stays 24 hours
  // without turning into a day.
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {
      {"838:59:59", "0000-00-00 838:59:59.000000"},
      {"-00:00:01", "0000-00-65535 00:00:01.000000"},
      {"24:00:00", "0000-00-00 24:00:00.000000"},
      {"-838:59:59.999999", "0000-00-65535 838:59:59.999999"},
      {"23:59:59.999999", "0000-00-00 23:59:59.999999"},
  };
  for (const auto& c : cases) {
    // The cast yields a TIME column with microseconds, so no table is needed.
    const std::string sql = std::string("SELECT CAST('") + c.value + "' AS TIME(6)) AS t_col";
    for (bool binary : {false, true}) {
      SCOPED_TRACE(sql + (binary ? " (binary)" : " (text)"));
      std::vector<zqtest::FieldSpec> specs;
      TMySqlFieldInfos cols;
      const auto rows = DecodeAll(*s, sql, Pass{"", {}, false}, binary, specs, cols);
      // The results below hold for this field type alone; a plain time field would raise the range
      // error for most of these values.
      ASSERT_EQ(specs[0].type, dtTimeStampTime);
      // Compares the complete result, one row with one cell. The parentheses around the vector
      // keep the macro from taking its contents as separate arguments.
      EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{c.stored}}));
    }
  }
}

}  // namespace
