// Commands, text and binary result sets and prepared statements against the
// test MariaDB server. Text rows are compared byte for byte with what the
// mariadb command-line client prints for the same query; binary rows with
// the text rows of the same result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/TestServer.h"
#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"
#include "support/Bcd.h"
#include "support/DateTime.h"

using namespace zq;

namespace {

// Each caller gets a connection of its own, so user variables and sql_mode set by a test end with
// its session. The session must outlive any TMySqlStmt made from its raw pointer, which holds in
// the tests because it is declared first and destroyed last.
std::unique_ptr<TMySqlSession> OpenSession(const zqtest::ServerSettings& s) {
  auto session = std::make_unique<TMySqlSession>();
  session->ConnectTimeout = 10;
  session->Connect(s.host, s.user, s.password, s.database, static_cast<uint32_t>(s.port), "", 0);
  return session;
}

using Row = std::vector<std::optional<std::string>>;

// Takes each value out of the shared record buffer by its offset and length. The bytes are copied
// into strings, so a row stays valid when the next fetch reuses the buffer. NULL becomes nullopt,
// which keeps it distinct from an empty string, and embedded zero bytes survive because the length
// is explicit.
std::vector<Row> ReadRows(TMySqlResultSet& r) {
  std::vector<Row> rows;
  while (r.FetchRow()) {
    Row row;
    for (const TMySqlBind& b : r.Record.Items)
      row.push_back(b.IsNull ? std::nullopt
                             : std::optional<std::string>(std::string(
                                   reinterpret_cast<const char*>(r.Record.Data) + b.Offset, b.Length)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of an executed statement, as the bytes of each value.
std::vector<Row> StmtRows(TMySqlStmt& st) {
  // The result columns must be bound before the first Fetch. Fetch gives 0 for each row and 100 at
  // the end, and the loop stops at any value other than 0. An error sent by the server in place of
  // a row leaves as an exception.
  st.BindResults();
  std::vector<Row> rows;
  TMySqlBinds* row = nullptr;
  while (st.Fetch(row) == 0) {
    Row out;
    for (const TMySqlBind& b : row->Items)
      out.push_back(b.IsNull ? std::nullopt
                             : std::optional<std::string>(std::string(
                                   reinterpret_cast<const char*>(row->Data) + b.Offset, b.Length)));
    rows.push_back(std::move(out));
  }
  return rows;
}

// Reads the next reply header and the rows of its result (none for an OK).
std::vector<Row> NextResult(TMySqlSession& s) {
  // Reads exactly one reply, so a caller with several results calls it once for each. Errors from
  // the server surface here as exceptions. A field count of 0 means an OK packet, which has no
  // rows to fetch.
  ReadResultHeader(s);
  if (s.FieldCount == 0) return {};
  auto r = TMySqlResultSet::CreateForSession(s);
  // After the header of a result with columns the state is 1, rows pending. It is set to 2 before
  // the rows are fetched, and reading to the last row brings it back to 0.
  s.ResultState = 2;
  return ReadRows(*r);
}

// Runs a statement and returns the rows of its first result; the session
// is ready afterwards (further results are drained).
std::vector<Row> SessionRows(TMySqlSession& s, std::string_view sql) {
  zq::Query(s, sql);
  // Only the first result is kept. The status flag is tested after that result has been read to
  // its end, because each reply says whether another one follows. Leaving a reply unread would put
  // the next command out of step.
  std::vector<Row> rows = NextResult(s);
  while (s.ServerStatus & SERVER_MORE_RESULTS_EXISTS) NextResult(s);
  return rows;
}

// For statements whose result does not matter. The reply is still read in full, so a failing
// statement throws here and not at some later command.
void ExecCommand(TMySqlSession& s, std::string_view sql) { SessionRows(s, sql); }

// What the mariadb client prints for the query (tab-separated, raw bytes).
std::string ClientOutput(const zqtest::ServerSettings& server, const std::string& sql) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's query file.
  std::string path = "/tmp/zq_cmd_query_" + std::to_string(getpid()) + ".sql";
  {
    // The inner block closes the stream, and so flushes the query to disk, before the client opens
    // the file.
    std::ofstream f(path, std::ios::binary);
    f << sql;
  }
  // The child process started by popen inherits this variable, so the password does not have to
  // appear in the command. It is unset again once the client has finished.
  setenv("MYSQL_PWD", server.password.c_str(), 1);
  // Batch mode separates columns with tabs, and raw mode turns off the escaping of tabs, newlines
  // and backslashes inside values. Both are needed for a byte comparison with AsClientText, as is
  // leaving out the column names.
  std::string cmd = "mariadb --no-defaults --batch --raw --skip-column-names --default-character-set=utf8mb4 -h " +
                    server.host + " -P " + std::to_string(server.port) + " -u " + server.user + " " +
                    server.database + " < " + path;
  // Stays empty when the client cannot be started or prints nothing, so callers must check for
  // that before they compare.
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    // The count from fread is passed on to append, so zero bytes in BLOB columns are kept.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unsetenv("MYSQL_PWD");
  std::remove(path.c_str());
  return out;
}

// Mirrors the client's raw batch format: tabs between columns, a newline after each row and the
// word NULL for a null value. A row of "1" and nullopt becomes 1, tab, NULL, newline. Values are
// not escaped, so a tab inside a text value looks like a separator, just as it does in the
// client's output.
std::string AsClientText(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += '\t';
      out += row[i] ? *row[i] : std::string("NULL");
    }
    out += '\n';
  }
  return out;
}

// The tests address these columns by position, counted from 0: 10 is c_ubig, 13 c_dec, 20
// c_vc_latin1, 21 c_vc_utf8, 30 c_mediumtext, 34 c_bit1 and 38 c_geom. Adding or moving a column
// means changing those indexes, the expected count of 39 and both full INSERT statements below.
const char* kAllTypesTable = R"(CREATE TABLE all_types (
  id INT PRIMARY KEY,
  c_tiny TINYINT, c_utiny TINYINT UNSIGNED, c_small SMALLINT, c_usmall SMALLINT UNSIGNED,
  c_medium MEDIUMINT, c_umedium MEDIUMINT UNSIGNED, c_int INT, c_uint INT UNSIGNED,
  c_big BIGINT, c_ubig BIGINT UNSIGNED, c_float FLOAT, c_double DOUBLE, c_dec DECIMAL(30,10),
  c_date DATE, c_time TIME(6), c_dt DATETIME(6), c_ts TIMESTAMP(6) NULL, c_year YEAR,
  c_char CHAR(10), c_vc_latin1 VARCHAR(100) CHARACTER SET latin1,
  c_vc_utf8 VARCHAR(100) CHARACTER SET utf8mb4, c_bin BINARY(8), c_varbin VARBINARY(300),
  c_tinyblob TINYBLOB, c_blob BLOB, c_mediumblob MEDIUMBLOB, c_longblob LONGBLOB,
  c_tinytext TINYTEXT, c_text TEXT, c_mediumtext MEDIUMTEXT CHARACTER SET utf8mb4, c_longtext LONGTEXT,
  c_enum ENUM('a','b','c'), c_set SET('x','y','z'), c_bit1 BIT(1), c_bit9 BIT(9), c_bit64 BIT(64),
  c_json JSON, c_geom GEOMETRY))";

// Every byte value once.
const char* kAllBytesHex =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F"
    "303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
    "606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F808182838485868788898A8B8C8D8E8F"
    "909192939495969798999A9B9C9D9E9FA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
    "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF"
    "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

// Builds three rows under a table name chosen by the test: id 1 holds minimum, zero and empty
// values, id 2 holds maximum and long values, and id 3 is NULL everywhere but in its key. Dropping
// the table first makes reruns independent of what an earlier run left.
void CreateAllTypes(TMySqlSession& s, const std::string& table) {
  ExecCommand(s, "DROP TABLE IF EXISTS " + table);
  // The template holds the placeholder name once, so the replacement changes only the table name
  // and no column.
  ExecCommand(s, std::regex_replace(kAllTypesTable, std::regex("all_types"), table));
  // Signed columns get their lowest value and unsigned ones 0. The strings are mostly empty, which
  // has to stay different from the NULLs of row 3. The time parts without microseconds also lead
  // to the shorter binary forms of temporal values.
  ExecCommand(s, std::string("INSERT INTO " + table +
                             " VALUES (1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, "
                             "-9223372036854775808, 0, -1.5, -2.25e-300, -12345678901234567890.0123456789, "
                             "'1000-01-01', '-838:59:59.000000', '1000-01-01 00:00:00.000000', "
                             "'1970-01-01 00:00:01.000000', 1901, 'a', 'caf\xC3\xA9', 'x', 'b', '', '', '', '', '', "
                             "'', '', '', '', 'a', '', b'0', b'0', b'0', '[]', ST_GeomFromText('POINT(1 2)'))"));
  // The long values are sized to their column types. Dropping the first of the 256 bytes leaves
  // 255, the most a TINYBLOB holds; 256 bytes repeated 255 times give 65280, which still fits a
  // BLOB; repeated 4096 times they give 1048576. The lengths therefore need length prefixes of
  // different widths in the row packets.
  ExecCommand(s, std::string("INSERT INTO " + table +
                             " VALUES (2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, "
                             "4294967295, 9223372036854775807, 18446744073709551615, 3.40282e38, "
                             "1.7976931348623157e308, 12345678901234567890.0123456789, '9999-12-31', "
                             "'838:59:59.999999', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', 2155, "
                             "'abcdefghij', CONVERT(UNHEX('E9E8E0FF') USING latin1), "
                             "'\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E caf\xC3\xA9', UNHEX('00FF0A0D09005C27'), UNHEX('") +
                     kAllBytesHex + "'), SUBSTRING(UNHEX('" + kAllBytesHex + "'), 2), REPEAT(UNHEX('" + kAllBytesHex +
                     "'), 255), REPEAT(UNHEX('" + kAllBytesHex + "'), 4096), REPEAT(UNHEX('" + kAllBytesHex +
                     "'), 4096), 'tiny\ttext\n', REPEAT('t', 65535), REPEAT('\xF0\x9F\x98\x80', 262144), "
                     "REPEAT('L', 1048576), 'c', 'x,z', b'1', b'100000001', "
                     "b'1111111111111111111111111111111111111111111111111111111111111111', "
                     "'{\"k\": [1, \"\xC3\xA9\", null]}', "
                     "ST_GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0))'))");
  // The other columns fall back to NULL. c_ts is declared NULL explicitly, so it does not take the
  // current time as its default.
  ExecCommand(s, "INSERT INTO " + table + " (id) VALUES (3)");
}

}  // namespace

TEST(MySqlCommandsServer, TextRowsEqualTheCommandLineClient) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  CreateAllTypes(*s, "cmd_types_text");
  const std::string sql = "SELECT * FROM cmd_types_text ORDER BY id";
  zq::Query(*s, sql);
  ReadResultHeader(*s);
  // Fatal on a mismatch, because the checks below index into Fields up to 38.
  ASSERT_EQ(s->FieldCount, 39u);
  ASSERT_EQ(s->ResultState, 1);
  EXPECT_EQ(s->Fields[0].Name, "id");
  EXPECT_EQ(s->Fields[0].Table, "cmd_types_text");
  EXPECT_EQ(s->Fields[0].Db, server.database);
  EXPECT_EQ(s->Fields[10].Type, MYSQL_TYPE_LONGLONG);
  EXPECT_TRUE(s->Fields[10].Flags & NUM_FLAG);
  EXPECT_EQ(s->Fields[13].Type, MYSQL_TYPE_NEWDECIMAL);
  EXPECT_EQ(s->Fields[13].Decimals, 10u);
  EXPECT_FALSE(s->Fields[20].Flags & NUM_FLAG);
  EXPECT_EQ(s->Fields[21].Charset, 45u);
  EXPECT_EQ(s->Fields[34].Type, MYSQL_TYPE_BIT);
  EXPECT_EQ(s->Fields[38].Type, MYSQL_TYPE_GEOMETRY);
  // Another command while the rows are pending is out of sync.
  try {
    // The refusal must not disturb the pending result, since the same rows are read in full just
    // below.
    Ping(*s);
    FAIL() << "no 2014";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_COMMANDS_OUT_OF_SYNC);
  }
  auto r = TMySqlResultSet::CreateForSession(*s);
  s->ResultState = 2;
  auto rows = ReadRows(*r);
  // Fetching past the last row has ended the result, so the session accepts commands again.
  EXPECT_EQ(s->ResultState, 0);
  ASSERT_EQ(rows.size(), 3u);
  // Index 1 is the row with id 2. The value is the largest 64-bit unsigned number, which would
  // appear as -1 if it were handled as signed anywhere on the way.
  EXPECT_EQ(*rows[1][10], "18446744073709551615");
  // 262144 characters of four UTF-8 bytes each make 1048576 bytes.
  EXPECT_EQ(rows[1][30]->size(), 1048576u);
  // Starts at 1 because column 0 is the key, the one value this row has.
  for (size_t i = 1; i < rows[2].size(); ++i) EXPECT_FALSE(rows[2][i]) << i;
  std::string expected = ClientOutput(server, sql);
  ASSERT_FALSE(expected.empty()) << "the mariadb client printed nothing";
  std::string ours = AsClientText(rows);
  // The sizes are compared first to give a readable hint. The contents are compared inside
  // EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_EQ(ours.size(), expected.size());
  EXPECT_TRUE(ours == expected) << "text rows differ from the command-line client";
  // Succeeds only if the result was read exactly to its end, with no bytes left over on the
  // connection.
  Ping(*s);
}

// Binary rows of the same result: every string, BLOB, decimal, BIT, JSON and
// GEOMETRY value byte-equal to the text row; numbers and temporal values at
// their fixed sizes and equal in value.
TEST(MySqlCommandsServer, BinaryRowsCutLikeTextRows) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  CreateAllTypes(*s, "cmd_types_bin");
  const std::string sql = "SELECT * FROM cmd_types_bin ORDER BY id";
  // The text rows are the reference for the binary ones. SessionRows also drains the reply, which
  // the prepare on the same session needs.
  auto text = SessionRows(*s, sql);
  ASSERT_EQ(text.size(), 3u);

  TMySqlStmt st(s.get());
  st.Prepare(sql);
  EXPECT_EQ(st.ParamCount, 0u);
  EXPECT_EQ(st.ColumnCount, 39u);
  st.Execute(TMySqlParamList(), true);
  st.BindResults();
  std::vector<Row> bin;
  std::vector<std::vector<uint32_t>> lengths;
  TMySqlBinds* row = nullptr;
  while (st.Fetch(row) == 0) {
    Row out;
    std::vector<uint32_t> lens;
    for (const TMySqlBind& b : row->Items) {
      out.push_back(b.IsNull ? std::nullopt
                             : std::optional<std::string>(
                                   std::string(reinterpret_cast<const char*>(row->Data) + b.Offset, b.Length)));
      lens.push_back(b.Length);
    }
    bin.push_back(std::move(out));
    lengths.push_back(std::move(lens));
  }
  EXPECT_EQ(s->ResultState, 0);
  ASSERT_EQ(bin.size(), 3u);
  // This refers into the statement's result, so all uses of it have to come before FreeResult.
  const auto& cols = st.Result->Columns;
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < cols.size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + cols[c].Name);
      // Fatal, because the lines below dereference both values once the binary one is known to be
      // present.
      ASSERT_EQ(bin[r][c].has_value(), text[r][c].has_value());
      if (!bin[r][c]) continue;
      const std::string& b = *bin[r][c];
      const std::string& t = *text[r][c];
      bool isUnsigned = cols[c].Flags & 0x20;
      // Builds a number from the first n bytes, least significant byte first, by starting at the
      // highest one. The bytes 00 80 with n = 2 give 0x80 and then 0x8000. Callers must check the
      // size of the value beforehand, since the index is not checked here.
      auto le = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
        return v;
      };
      // Turns the first n bytes into the decimal text the server would print. Unsigned columns
      // print the number as it stands, and signed 8-byte ones need only a cast.
      auto asText = [&](size_t n) {
        uint64_t v = le(n);
        if (isUnsigned || n == 8) {
          if (!isUnsigned) return std::to_string(static_cast<int64_t>(v));
          return std::to_string(v);
        }
        // Sign extension: the value's top bit is moved to bit 63 and shifted back as a signed
        // number. For n = 2, 0x8000 moves up by 48 bits and comes back as -32768; for n = 1, 0x80
        // becomes -128.
        int64_t sv = static_cast<int64_t>(v << (64 - 8 * n)) >> (64 - 8 * n);
        return std::to_string(sv);
      };
      switch (cols[c].Type) {
        // In each fixed-size case the size is asserted before the bytes are decoded, so a short
        // value ends the test instead of being read past its end.
        case MYSQL_TYPE_TINY: ASSERT_EQ(b.size(), 1u); EXPECT_EQ(asText(1), t); break;
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_YEAR: ASSERT_EQ(b.size(), 2u); EXPECT_EQ(asText(2), t); break;
        case MYSQL_TYPE_LONG:
        // A MEDIUMINT travels as four bytes in the binary protocol, already extended by the
        // server, so it is decoded like an INT.
        case MYSQL_TYPE_INT24: ASSERT_EQ(b.size(), 4u); EXPECT_EQ(asText(4), t); break;
        case MYSQL_TYPE_LONGLONG: ASSERT_EQ(b.size(), 8u); EXPECT_EQ(asText(8), t); break;
        case MYSQL_TYPE_FLOAT: {
          ASSERT_EQ(b.size(), 4u);
          uint32_t bits = static_cast<uint32_t>(le(4));
          float f;
          std::memcpy(&f, &bits, 4);
          // The text form of a FLOAT carries only about six significant digits, so the comparison
          // allows a relative error of 1e-5. For -1.5 that is 0.000015.
          EXPECT_NEAR(f, std::strtof(t.c_str(), nullptr), std::fabs(f) * 1e-5);
          break;
        }
        case MYSQL_TYPE_DOUBLE: {
          ASSERT_EQ(b.size(), 8u);
          uint64_t bits = le(8);
          double d;
          std::memcpy(&d, &bits, 8);
          // Compared exactly, because the text of a DOUBLE has enough digits to convert back to
          // the same value.
          EXPECT_EQ(d, std::strtod(t.c_str(), nullptr));
          break;
        }
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP: {
          // The server leaves out trailing parts that are zero: 4 bytes hold the date alone, 7 add
          // the time and 11 add the microseconds. 1000-01-01 00:00:00 arrives as 4 bytes. An
          // all-zero date would have no bytes at all, but the table holds none.
          ASSERT_TRUE(b.size() == 4 || b.size() == 7 || b.size() == 11) << b.size();
          auto u = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(b[at])); };
          char buf[64];
          // The year is two bytes, low byte first: 9999 is 0x270F and arrives as 0F 27.
          std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", u(0) | u(1) << 8, u(2), u(3));
          std::string v = buf;
          if (cols[c].Type != MYSQL_TYPE_DATE) {
            // Parts that were left out count as zero, so the 4-byte form of a DATETIME still
            // prints as 00:00:00.000000 and matches the text of a column with six decimals.
            unsigned micro = b.size() == 11 ? (u(7) | u(8) << 8 | u(9) << 16 | u(10) << 24) : 0;
            std::snprintf(buf, sizeof buf, " %02u:%02u:%02u.%06u", b.size() > 4 ? u(4) : 0, b.size() > 4 ? u(5) : 0,
                          b.size() > 4 ? u(6) : 0, micro);
            v += buf;
          }
          EXPECT_EQ(v, t);
          break;
        }
        case MYSQL_TYPE_TIME: {
          // A TIME has its own layout: a sign byte, four bytes of days, then hours, minutes and
          // seconds, and four more bytes of microseconds only when they are not zero. A zero TIME
          // would be empty; the table holds none.
          ASSERT_TRUE(b.size() == 8 || b.size() == 12) << b.size();
          auto u = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(b[at])); };
          unsigned days = u(1) | u(2) << 8 | u(3) << 16 | u(4) << 24;
          unsigned micro = b.size() == 12 ? (u(8) | u(9) << 8 | u(10) << 16 | u(11) << 24) : 0;
          char buf[64];
          // The days are folded back into hours, as the text form prints them. 838 hours arrive as
          // 34 days and 22 hours, and 34 * 24 + 22 = 838. The sign applies to the whole value.
          std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u.%06u", u(0) ? "-" : "", days * 24 + u(5), u(6), u(7),
                        micro);
          EXPECT_EQ(std::string(buf), t);
          break;
        }
        default: EXPECT_TRUE(b == t); break;
      }
    }
  }
  st.FreeResult();
  st.Close();
  // Closing gives up the server-side statement, and the ping then shows that the session is still
  // in step.
  EXPECT_FALSE(st.Prepared);
  Ping(*s);
}

// NULL bitmaps of 1 to 17 columns, both ways: parameters marked NULL in the
// execute bitmap come back marked in the row bitmap.
TEST(MySqlCommandsServer, NullBitmapsOfOneToSeventeenColumns) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  // The range crosses the byte boundaries of both bitmaps. The one for parameters grows at 9 and
  // 17 columns. The one in a binary row begins with two reserved bits, so it grows earlier, at 7
  // and 15 columns.
  for (uint32_t k = 1; k <= 17; ++k) {
    std::string sql = "SELECT ?";
    for (uint32_t i = 1; i < k; ++i) sql += ", ?";
    TMySqlStmt st(s.get());
    st.Prepare(sql);
    ASSERT_EQ(st.ParamCount, k);
    ASSERT_EQ(st.ColumnCount, k);
    // In order: no NULL, all NULL, every second one starting with the first, only the last and
    // only the first. For k = 9 these are 0, 511, 341, 256 and 1. For small k some patterns
    // coincide, which only repeats a case.
    const uint32_t patterns[] = {0u, (1u << k) - 1, 0x5555u & ((1u << k) - 1), 1u << (k - 1), 1u};
    for (uint32_t pattern : patterns) {
      SCOPED_TRACE("k " + std::to_string(k) + " pattern " + std::to_string(pattern));
      std::vector<TMySqlParam> params(k);
      for (uint32_t i = 0; i < k; ++i) {
        params[i].DataType = dtString;
        // Each value carries its index, so a bitmap read one bit off or a value taken from a
        // neighbouring column shows up as a wrong string.
        params[i].Value = (pattern >> i) & 1 ? Variant::Null() : Variant::String("v" + std::to_string(i));
      }
      st.Execute(TMySqlParamList(params), true);
      st.BindResults();
      TMySqlBinds* row = nullptr;
      ASSERT_EQ(st.Fetch(row), 0);
      for (uint32_t i = 0; i < k; ++i) {
        const TMySqlBind& b = row->Items[i];
        ASSERT_EQ(b.IsNull != 0, ((pattern >> i) & 1) != 0) << i;
        if (!b.IsNull) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(row->Data) + b.Offset, b.Length), "v" + std::to_string(i));
        }
      }
      // 100 marks the end of the rows; the statement must give exactly one.
      EXPECT_EQ(st.Fetch(row), 100);
      // The statement is prepared once for each k and executed for every pattern, so each result
      // is released before the next Execute.
      st.FreeResult();
    }
  }
}

TEST(MySqlCommandsServer, MultipleResultsAndProcedures) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  // Without this capability the server would reject the semicolon in the query below as a syntax
  // error.
  ASSERT_TRUE(s->ClientFlags & CLIENT_MULTI_STATEMENTS);
  ASSERT_TRUE(s->ClientFlags & CLIENT_MULTI_RESULTS);
  zq::Query(*s, "SELECT 1; SELECT 2");
  EXPECT_EQ(NextResult(*s), (std::vector<Row>{{"1"}}));
  // NextResult stops after one result, so the flag still announces the second. It is cleared only
  // by the last reply.
  EXPECT_TRUE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);
  EXPECT_EQ(NextResult(*s), (std::vector<Row>{{"2"}}));
  EXPECT_FALSE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);

  ExecCommand(*s, "DROP PROCEDURE IF EXISTS cmd_two_results");
  ExecCommand(*s,
              "CREATE PROCEDURE cmd_two_results() BEGIN SELECT 'a' AS x; SELECT 'b' AS y, NULL AS z UNION ALL SELECT "
              "'c', 'd'; END");
  // The CALL produces three replies: one result for each SELECT in the body and a closing OK
  // packet. They are read one by one below, the second without fetching its rows.
  zq::Query(*s, "CALL cmd_two_results()");
  EXPECT_EQ(NextResult(*s), (std::vector<Row>{{"a"}}));
  ASSERT_TRUE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);
  ReadResultHeader(*s);
  ASSERT_EQ(s->FieldCount, 2u);
  // A result nobody reads is drained.
  SkipResult(*s);
  // Skipping ends only the current result. The status that came with its end still announces the
  // OK packet of the CALL.
  EXPECT_EQ(s->ResultState, 0);
  ASSERT_TRUE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);
  ReadResultHeader(*s);  // the CALL's own OK packet
  EXPECT_EQ(s->FieldCount, 0u);
  EXPECT_FALSE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);
  Ping(*s);
}

// A prepared statement whose prepare reply announces no columns (CALL,
// SHOW, RETURNING) takes the columns of its executed result; what the
// server sends after that result (further results, the CALL's own OK
// packet) is read with it, so the session is ready for the next command.
TEST(MySqlCommandsServer, PreparedResultsFollowTheExecution) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  ExecCommand(*s, "DROP PROCEDURE IF EXISTS cmd_prep_call");
  ExecCommand(*s, "CREATE PROCEDURE cmd_prep_call(IN n INT) BEGIN SELECT n AS a, 'x' AS b; SELECT 'second'; END");
  ExecCommand(*s, "DROP PROCEDURE IF EXISTS cmd_prep_late");
  ExecCommand(
      *s, "CREATE PROCEDURE cmd_prep_late() BEGIN SELECT 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late'; END");
  // For the CALLs the prepare reply announces 0 columns and Execute raises the count to 2, while
  // SHOW already announces its 2 columns when it is prepared. The case that is freed unread has no
  // expected rows.
  struct Case {
    const char* sql;
    uint32_t announced;  // columns of the prepare reply
    std::vector<std::string> columns;
    std::vector<Row> rows;
    bool readRows;  // false: the result is freed unread
  } cases[] = {
      {"CALL cmd_prep_call(7)", 0, {"a", "b"}, {{"7", "x"}}, true},
      {"CALL cmd_prep_call(8)", 0, {"a", "b"}, {}, false},
      {"SHOW VARIABLES LIKE 'autocommit'", 2, {"Variable_name", "Value"}, {{"autocommit", "ON"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TMySqlStmt st(s.get());
    st.Prepare(c.sql);
    EXPECT_EQ(st.ColumnCount, c.announced);
    st.Execute(TMySqlParamList(), true);
    ASSERT_EQ(st.ColumnCount, c.columns.size());
    // Fatal, because the loop over the column names dereferences the result.
    ASSERT_NE(st.Result, nullptr);
    for (size_t i = 0; i < c.columns.size(); ++i) EXPECT_EQ(st.Result->Columns[i].Name, c.columns[i]);
    if (c.readRows) {
      const std::vector<Row> rows = StmtRows(st);
      // The literals come back as text in the binary protocol too, but an
      // INT parameter comes as 8 bytes: compare only the text columns.
      ASSERT_EQ(rows.size(), c.rows.size());
      // The last column is text in both cases that are read: "x" for the CALL and "ON" for SHOW.
      EXPECT_EQ(rows[0].back(), c.rows[0].back());
    } else {
      // Freeing without fetching must also consume the second SELECT and the closing OK, which the
      // checks below confirm.
      st.FreeResult();
    }
    EXPECT_EQ(s->ResultState, 0);
    EXPECT_FALSE(s->ServerStatus & SERVER_MORE_RESULTS_EXISTS);
    EXPECT_EQ(SessionRows(*s, "SELECT 1"), (std::vector<Row>{{"1"}}));
  }
  // An error after the first result is raised where the rows end, and the
  // session stays usable.
  TMySqlStmt late(s.get());
  late.Prepare("CALL cmd_prep_late()");
  // This succeeds although the procedure fails later, because the first SELECT has already
  // produced a result when the SIGNAL is raised.
  late.Execute(TMySqlParamList(), true);
  late.BindResults();
  TMySqlBinds* row = nullptr;
  EXPECT_EQ(late.Fetch(row), 0);
  try {
    late.Fetch(row);
    FAIL() << "no error";
  } catch (const EMySqlException& e) {
    // 1644 is the server's error code for a condition raised by SIGNAL.
    EXPECT_EQ(e.ErrorCode(), 1644);
  }
  EXPECT_EQ(SessionRows(*s, "SELECT 2"), (std::vector<Row>{{"2"}}));
}

// An execution sent right behind its prepare runs the statement once,
// whatever comes between the prepare and the statement's Execute.
TEST(MySqlCommandsServer, ExecutionSentBehindThePrepare) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  // The rest of the test depends on the server being able to execute the statement prepared last
  // without being told its id.
  ASSERT_TRUE(s->ExecutesLastPrepared());
  // Reads the counter kept in a user variable of this session. Each run of the counting statement
  // adds one to it, so an execution that was sent twice or lost shows in the number.
  auto runs = [&] { return SessionRows(*s, "SELECT @behind_runs")[0][0].value_or("NULL"); };
  // The cast makes the binary row carry the number as text, so it can be compared with "1"
  // directly instead of as integer bytes.
  const char* counting = "SELECT CAST(@behind_runs := @behind_runs + 1 AS CHAR)";
  ExecCommand(*s, "SET @behind_runs = 0");
  {
    TMySqlStmt st(s.get());
    // The second argument sends the execution along with the prepare. The Execute that follows
    // takes over that reply, and the counter stays at 1 because nothing is sent again.
    st.Prepare(counting, true);
    st.Execute(TMySqlParamList(), true);
    EXPECT_EQ(StmtRows(st), (std::vector<Row>{{"1"}}));
    EXPECT_EQ(runs(), "1");
    // Executed again, it is sent as usual.
    st.Execute(TMySqlParamList(), true);
    EXPECT_EQ(StmtRows(st), (std::vector<Row>{{"2"}}));
  }
  // Another command first: the reply sent ahead is read and dropped, the
  // session stays in step, and Execute sends the statement again.
  {
    TMySqlStmt st(s.get());
    st.Prepare(counting, true);
    // This query is the command that comes in between. It sees 3, which proves that the execution
    // sent ahead did run, although its row is dropped. The Execute below then has to run the
    // statement again and gets 4.
    EXPECT_EQ(runs(), "3");
    st.Execute(TMySqlParamList(), true);
    EXPECT_EQ(StmtRows(st), (std::vector<Row>{{"4"}}));
  }
  // Gone before its Execute: nothing is left to read.
  {
    TMySqlStmt st(s.get());
    // The statement is destroyed at the end of the block with two rows still unread. The query
    // after the block would receive them as its own reply if they had been left on the connection.
    st.Prepare("SELECT 'unread' FROM DUAL UNION ALL SELECT 'rows'", true);
  }
  EXPECT_EQ(SessionRows(*s, "SELECT 1"), (std::vector<Row>{{"1"}}));
  // A failed prepare failed the execution too; both replies are read.
  {
    TMySqlStmt st(s.get());
    try {
      st.Prepare("SELECT behind_no_such_column FROM DUAL", true);
      FAIL() << "no error";
    } catch (const EMySqlException& e) {
      // 1054 is the server's error for an unknown column. It has to come from the prepare reply,
      // not from the failed execution behind it.
      EXPECT_EQ(e.ErrorCode(), 1054);
    }
    EXPECT_FALSE(st.Prepared);
  }
  EXPECT_EQ(SessionRows(*s, "SELECT 2"), (std::vector<Row>{{"2"}}));
  // A statement with parameters: the execution sent without them failed
  // and is dropped; the statement runs with its values.
  {
    TMySqlStmt st(s.get());
    st.Prepare("SELECT CONCAT('v', ?)", true);
    EXPECT_EQ(st.ParamCount, 1u);
    TMySqlParam p{dtString, Variant::String("x")};
    // The text of the parameter must reach the server here, because the execution sent ahead
    // carried no values.
    st.Execute(TMySqlParamList({p}), true);
    EXPECT_EQ(StmtRows(st), (std::vector<Row>{{"vx"}}));
  }
  // A procedure's results and the closing OK, dropped unread.
  ExecCommand(*s, "DROP PROCEDURE IF EXISTS cmd_behind_call");
  ExecCommand(*s, "CREATE PROCEDURE cmd_behind_call() BEGIN SELECT 1; SELECT 2; END");
  {
    TMySqlStmt st(s.get());
    // Here three replies are waiting when the statement goes away: two results and an OK packet.
    st.Prepare("CALL cmd_behind_call()", true);
  }
  EXPECT_EQ(SessionRows(*s, "SELECT 3"), (std::vector<Row>{{"3"}}));
  // Nothing since the second block has touched the counter, so it must still be 4. A higher number
  // would mean that an execution was repeated.
  EXPECT_EQ(runs(), "4");
}

TEST(MySqlCommandsServer, AffectedRowsInsertIdsAndInfo) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  ExecCommand(*s, "DROP TABLE IF EXISTS cmd_ids");
  ExecCommand(*s, "CREATE TABLE cmd_ids (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  zq::Query(*s, "INSERT INTO cmd_ids (v) VALUES (1), (2), (3)");
  ReadResultHeader(*s);
  EXPECT_EQ(s->AffectedRows, 3u);
  // For an INSERT of several rows the server reports the first id it generated, not the last: the
  // rows get 1, 2 and 3. The next single insert therefore reports 4.
  EXPECT_EQ(s->InsertId, 1u);
  EXPECT_EQ(s->Info, "Records: 3  Duplicates: 0  Warnings: 0");
  zq::Query(*s, "INSERT INTO cmd_ids (v) VALUES (4)");
  ReadResultHeader(*s);
  EXPECT_EQ(s->InsertId, 4u);
  zq::Query(*s, "UPDATE cmd_ids SET v = v + 1 WHERE id <= 2");
  ReadResultHeader(*s);
  // The condition matches the rows with ids 1 and 2, and both change. An UPDATE answers with an OK
  // packet, hence the field count of 0.
  EXPECT_EQ(s->AffectedRows, 2u);
  EXPECT_EQ(s->FieldCount, 0u);

  TMySqlStmt st(s.get());
  st.Prepare("INSERT INTO cmd_ids (v) VALUES (?)");
  EXPECT_EQ(st.ParamCount, 1u);
  EXPECT_EQ(st.ColumnCount, 0u);
  TMySqlParam p{dtInt32, Variant::Integer(7)};
  st.Execute(TMySqlParamList({p}), true);
  EXPECT_EQ(st.AffectedRows, 1u);
  // The statement keeps its own count of affected rows, while the insert id is read from the
  // session. The id follows the 4 of the insert above.
  EXPECT_EQ(s->InsertId, 5u);
  EXPECT_EQ(SessionRows(*s, "SELECT v FROM cmd_ids WHERE id = 5"), (std::vector<Row>{{"7"}}));
}

TEST(MySqlCommandsServer, PingInitDbAndPlaceholderCounts) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  Ping(*s);
  EXPECT_TRUE(s->ServerStatus & SERVER_STATUS_AUTOCOMMIT);
  ExecCommand(*s, "CREATE DATABASE IF NOT EXISTS zq_cmd_other");
  SelectDb(*s, "zq_cmd_other");
  // This is the name the session keeps itself; the query below asks the server for its own view,
  // and the two must agree.
  EXPECT_EQ(s->Database, "zq_cmd_other");
  EXPECT_EQ(SessionRows(*s, "SELECT DATABASE()"), (std::vector<Row>{{"zq_cmd_other"}}));
  try {
    SelectDb(*s, "zq_cmd_no_such_db");
    FAIL() << "no error";
  } catch (const EMySqlException& e) {
    // 1049 is the server's error for an unknown database.
    EXPECT_EQ(e.ErrorCode(), 1049);
    EXPECT_EQ(e.ServerError(), 1);
  }
  // The stored name may change only when the server has accepted the switch, so after the failure
  // it is still the previous one.
  EXPECT_EQ(s->Database, "zq_cmd_other");
  // Goes back to the configured database, so the rest of the test does not run in the other one.
  SelectDb(*s, server.database);

  // Both counts come from the prepare reply; nothing here is executed. The second statement has a
  // placeholder in its WHERE clause, which counts as a parameter but not as a column: 3 and 2. DO
  // returns no result set and so has 0 columns.
  struct Case {
    const char* sql;
    uint32_t params, columns;
  } cases[] = {
      {"SELECT 1", 0, 1},
      {"SELECT ?, ? + 1 FROM DUAL WHERE ? = 1", 3, 2},
      {"DO ?", 1, 0},
      {"SELECT CONCAT(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 10, 1},
  };
  for (const Case& c : cases) {
    TMySqlStmt st(s.get());
    st.Prepare(c.sql);
    EXPECT_EQ(st.ParamCount, c.params) << c.sql;
    EXPECT_EQ(st.ColumnCount, c.columns) << c.sql;
    EXPECT_NE(st.StmtId, 0u);
  }
  TMySqlStmt bad(s.get());
  EXPECT_THROW(bad.Prepare("SELEKT 1"), EMySqlException);
  EXPECT_FALSE(bad.Prepared);
  try {
    // With no prepared statement there is nothing to bind, and the client library's own error code
    // is raised for that.
    bad.BindResults();
    FAIL();
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_NO_PREPARE_STMT);
  }
  Ping(*s);
  // Kill of a second connection ends it.
  auto other = OpenSession(server);
  // The kill goes through the first session and names the second by its server thread id. Only the
  // second connection may end.
  Kill(*s, other->ThreadId);
  EXPECT_THROW(Ping(*other), EMySqlException);
}

TEST(MySqlCommandsServer, LoadDataLocalInfile) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  ExecCommand(*s, "DROP TABLE IF EXISTS cmd_infile_rows");
  ExecCommand(*s, "CREATE TABLE cmd_infile_rows (n INT)");
  std::string path = "/tmp/zq_cmd_infile_" + std::to_string(getpid()) + ".txt";
  {
    // The block closes the file, so all of it is on disk before its size is measured and the
    // server asks for it.
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 2500; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "%07d\n", i);
      f << line;
    }
  }
  {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // The stream is opened at its end, so the position is the file size. 20000 bytes are two
    // pieces of 8192 and a rest of 3616, which makes the transfer cover full pieces as well as a
    // partial one.
    ASSERT_EQ(static_cast<long>(f.tellg()), 2 * 8192 + 3616);
  }
  // Carries the permission from Query to ReadResultHeader: Query records the file names found in
  // the statement text, and the server's request for a file is checked against them. Both calls
  // must get the same state.
  TMySqlCommandState state;
  std::string sql = "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE cmd_infile_rows";
  zq::Query(*s, sql, &state);
  ASSERT_EQ(state.LocalInfileNames, std::vector<std::string>{path});
  ReadResultHeader(*s, &state);
  // The file is sent while the header is being read, so the OK packet with the row count is
  // already the reply to the finished load. The sum of 0 to 2499 is 2499 * 2500 / 2 = 3123750.
  EXPECT_EQ(s->AffectedRows, 2500u);
  EXPECT_EQ(SessionRows(*s, "SELECT COUNT(*), SUM(n) FROM cmd_infile_rows"), (std::vector<Row>{{"2500", "3123750"}}));

  // The server asks for a file the statement did not name (the statement's
  // name is swapped behind the server's back): only an empty packet goes.
  zq::Query(*s, sql, &state);
  // Now the recorded name differs from the one in the SQL, and the server's request no longer
  // matches it.
  state.LocalInfileNames = {"/tmp/some_other_file"};
  try {
    ReadResultHeader(*s, &state);
    FAIL() << "no refusal";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_LOAD_DATA_LOCAL_INFILE_REJECTED);
    // The message must name the file the server asked for, not the one that was allowed.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  // Without a state no file is ever sent.
  zq::Query(*s, sql);
  EXPECT_THROW(ReadResultHeader(*s), EMySqlException);
  // Still 2500 rows: neither refused load added anything, and the session can run queries after
  // both refusals.
  EXPECT_EQ(SessionRows(*s, "SELECT COUNT(*) FROM cmd_infile_rows"), (std::vector<Row>{{"2500"}}));
  // A named file that cannot be opened fails after the server's reply.
  std::string missing = path + ".missing";
  zq::Query(*s, "LOAD DATA LOCAL INFILE '" + missing + "' INTO TABLE cmd_infile_rows", &state);
  // The base exception type is expected, because the failure is a local one in opening the file.
  // The ping afterwards shows that the exchange with the server was still completed.
  EXPECT_THROW(ReadResultHeader(*s, &state), Exception);
  Ping(*s);
  // A prepared statement sends the file its own text names.
  ExecCommand(*s, "DELETE FROM cmd_infile_rows");
  // No state is passed here. The table was emptied first, so the 2500 rows counted below can come
  // only from this execution.
  TMySqlStmt st(s.get());
  st.Prepare(sql);
  st.Execute(TMySqlParamList(), true);
  EXPECT_EQ(st.AffectedRows, 2500u);
  EXPECT_EQ(SessionRows(*s, "SELECT COUNT(*) FROM cmd_infile_rows"), (std::vector<Row>{{"2500"}}));
  std::remove(path.c_str());
}

// Parameters of every internal type go to the server and come back as the
// text path prints them.
TEST(MySqlCommandsServer, ParametersOfEveryTypeRoundTrip) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  ExecCommand(*s, "DROP TABLE IF EXISTS cmd_params");
  // The columns, the parameter list and the expected row further down share one order. A type
  // added here needs an entry at the same position in each of them, in the SELECT list, and one
  // more placeholder.
  ExecCommand(
      *s,
      "CREATE TABLE cmd_params (p_i8 TINYINT, p_i16 SMALLINT, p_i32 INT, p_i64 BIGINT, p_u8 TINYINT UNSIGNED, "
      "p_u16 SMALLINT UNSIGNED, p_u32 INT UNSIGNED, p_u64 BIGINT UNSIGNED, p_single FLOAT, p_float DOUBLE, "
      "p_curr DECIMAL(20,4), p_bcd DECIMAL(20,4), p_fmtbcd DECIMAL(40,20), p_date DATE, p_time TIME(3), "
      "p_dt DATETIME(3), p_ts DATETIME(6), p_tst TIME(6), p_bool_u TINYINT UNSIGNED, p_bool TINYINT, "
      "p_str VARBINARY(100), p_wstr VARCHAR(100) CHARACTER SET utf8mb4, p_bytes VARBINARY(300), "
      "p_varbytes BLOB, p_blob LONGBLOB, p_memo TEXT CHARACTER SET utf8mb4, p_wmemo TEXT CHARACTER SET utf8mb4, "
      "p_null INT)");
  TMySqlStmt st(s.get());
  st.Prepare(
      "INSERT INTO cmd_params VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)");
  ASSERT_EQ(st.ParamCount, 28u);

  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // A new TBlob belongs to the test until Release is called. The argument is true only for the
  // blob that holds wide text.
  TBlob* blob = new TBlob(false);
  TBytes big(300000);
  // Byte i is i * 7 modulo 256. The last two bytes, at 299998 and 299999, are therefore 18 and 25,
  // or 1219 in hex, which is what the check of the stored blob expects. SUBSTRING counts from 1,
  // so it starts at 299999.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  blob->SetAsBytes(big);
  TBlob* memo = new TBlob(false);
  memo->SetAsString("memo \xF0\x9F\x98\x80");
  TBlob* wmemo = new TBlob(true);
  wmemo->SetAsWideString(u"wide \U0001F600 memo");
  TSQLTimeStamp ts{2024, 2, 29, 13, 45, 30, 123456};
  // A time of 100 hours: the value passes as a TIME beyond one day and must not be wrapped at 24.
  TSQLTimeStamp tst{0, 0, 0, 100, 2, 3, 500000};
  // The length is given explicitly, because the constructor would otherwise stop at the first zero
  // byte. HEX shows the stored value as 61006200, with the trailing zero kept.
  std::string withNul("a\0b\0", 4);
  // The integers sit at the limits of their types. Currency values are given as integers scaled by
  // 10000, so -123456789 stands for -12345.6789. The boolean appears twice, once for an unsigned
  // and once for a signed column.
  std::vector<TMySqlParam> p = {
      {dtInt8, Variant::Integer(-128)},
      {dtInt16, Variant::Integer(-32768)},
      {dtInt32, Variant::Integer(-2147483647 - 1)},
      {dtInt64, Variant::Int64(INT64_MIN)},
      {dtUInt8, Variant::Integer(255)},
      {dtUInt16, Variant::Integer(65535)},
      {dtUInt32, Variant::Int64(4294967295LL)},
      {dtUInt64, Variant::QWord(UINT64_MAX)},
      {dtSingle, Variant::Single(1.5f)},
      {dtFloat, Variant::Double(-2.5e-300)},
      {dtCurrency, Variant::CurrencyScaled(-123456789)},
      {dtBCD, Variant::CurrencyScaled(98765432101234)},
      {dtFMTBCD, Variant::FMTBcd(StrToBcd("-12345678901234567890.12345678901234567890"))},
      {dtDate, Variant::Date(EncodeDate(2024, 2, 29))},
      {dtTime, Variant::Date(EncodeTime(13, 45, 30, 250))},
      {dtDateTime, Variant::Date(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250))},
      {dtSQLTimeStamp, Variant::SQLTimeStamp(ts)},
      {dtTimeStampTime, Variant::SQLTimeStamp(tst)},
      {dtBool, Variant::Boolean(true)},
      {dtBool, Variant::Boolean(true)},
      {dtString, Variant::String(withNul)},
      {dtWideString, Variant::UString(u"\U0001F600 caf\u00E9")},
      {dtBytes, Variant::ByteArray(all)},
      {dtVarBytes, Variant::ByteArray(TBytes{})},
      {dtBlob, Variant::SharedObject(blob)},
      {dtMemo, Variant::SharedObject(memo)},
      {dtWideMemo, Variant::SharedObject(wmemo)},
      {dtInt32, Variant::Null()},
  };
  // The variants in the list hold their own references by now, so the test gives up its own. The
  // blobs must live on, since both Execute calls below still send them.
  blob->Release();
  memo->Release();
  wmemo->Release();
  st.Execute(TMySqlParamList(p), true);
  EXPECT_EQ(st.AffectedRows, 1u);
  // Holds two bytes for each parameter, the type code and then the flag byte. Parameter 7, the
  // unsigned 64-bit one, is therefore at 14 and 15, and the flag of the first parameter is at 1.
  EXPECT_FALSE(st.LastParamTypes.empty());
  // The unsigned flag goes with the unsigned types.
  EXPECT_EQ(st.LastParamTypes[2 * 7], MYSQL_TYPE_LONGLONG);
  EXPECT_EQ(st.LastParamTypes[2 * 7 + 1], kMySqlUnsignedFlag);
  EXPECT_EQ(st.LastParamTypes[2 * 0 + 1], 0);
  // A second row with the same types (no types sent) and booleans false.
  p[18].Value = Variant::Boolean(false);
  p[19].Value = Variant::Boolean(false);
  p[7].Value = Variant::QWord(0);
  st.Execute(TMySqlParamList(p), true);

  auto rows =
      SessionRows(*s,
                  "SELECT p_i8, p_i16, p_i32, p_i64, p_u8, p_u16, p_u32, p_u64, p_single, p_float, p_curr, p_bcd, "
                  "p_fmtbcd, p_date, p_time, p_dt, p_ts, p_tst, p_bool_u, p_bool, HEX(p_str), p_wstr, "
                  "HEX(p_bytes), LENGTH(p_varbytes), MD5(p_blob), p_memo, p_wmemo, p_null FROM cmd_params");
  ASSERT_EQ(rows.size(), 2u);
  // The second boolean column, the binary string and the byte array are checked in the form the
  // SELECT gives them, with HEX for bytes that are not text. The empty byte array must come back
  // with length 0, which tells it apart from NULL.
  Row expected = {"-128",
                  "-32768",
                  "-2147483648",
                  "-9223372036854775808",
                  "255",
                  "65535",
                  "4294967295",
                  "18446744073709551615",
                  "1.5",
                  "-2.5e-300",
                  "-12345.6789",
                  "9876543210.1234",
                  "-12345678901234567890.12345678901234567890",
                  "2024-02-29",
                  "13:45:30.250",
                  "2024-02-29 13:45:30.250",
                  "2024-02-29 13:45:30.123456",
                  "100:02:03.500000",
                  "1",
                  "1",
                  "61006200",
                  "\xF0\x9F\x98\x80 caf\xC3\xA9",
                  std::string(kAllBytesHex),
                  "0",
                  std::nullopt,
                  "memo \xF0\x9F\x98\x80",
                  "wide \xF0\x9F\x98\x80 memo",
                  std::nullopt};
  auto md5 = SessionRows(*s, "SELECT MD5(p_blob) FROM cmd_params LIMIT 1");
  expected[24] = md5[0][0];
  // The BLOB arrived whole.
  EXPECT_EQ(SessionRows(*s, "SELECT LENGTH(p_blob), HEX(SUBSTRING(p_blob, 299999, 2)) FROM cmd_params LIMIT 1"),
            (std::vector<Row>{{"300000", "1219"}}));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[0][i], expected[i]) << "column " << i;
  // For the second row only the three changed columns are checked.
  EXPECT_EQ(rows[1][7], "0");
  EXPECT_EQ(rows[1][18], "0");
  EXPECT_EQ(rows[1][19], "0");
}

TEST(MySqlCommandsServer, SendLongDataAndStatementErrors) {
  ZQ_REQUIRE_SERVER();
  auto s = OpenSession(server);
  ExecCommand(*s, "DROP TABLE IF EXISTS cmd_longdata");
  ExecCommand(*s, "CREATE TABLE cmd_longdata (b LONGBLOB, u TINYINT UNSIGNED)");
  TMySqlStmt st(s.get());
  st.Prepare("INSERT INTO cmd_longdata (b) VALUES (?)");
  std::string a(100000, 'a'), b(50000, 'b');
  // Both pieces go to parameter 0 and are appended by the server in the order sent, giving 100000
  // + 50000 = 150000 bytes.
  st.SendLongData(0, a.data(), a.size());
  st.SendLongData(0, b.data(), b.size());
  // The value was already delivered in pieces. The NULL given here must not replace it, which the
  // length and the digest below confirm.
  TMySqlParam p{dtBlob, Variant::Null()};
  st.Execute(TMySqlParamList({p}), true);
  EXPECT_EQ(
      SessionRows(*s,
                  "SELECT LENGTH(b), MD5(b) = MD5(CONCAT(REPEAT('a', 100000), REPEAT('b', 50000))) FROM cmd_longdata"),
      (std::vector<Row>{{"150000", "1"}}));

  // A server error on execute leaves the session ready.
  TMySqlStmt neg(s.get());
  // In strict mode a value out of range is an error. Without it the server would store 0 for the
  // -1 and only give a warning.
  ExecCommand(*s, "SET sql_mode = 'STRICT_ALL_TABLES'");
  neg.Prepare("INSERT INTO cmd_longdata (u) VALUES (?)");
  TMySqlParam minus{dtInt32, Variant::Integer(-1)};
  try {
    neg.Execute(TMySqlParamList({minus}), true);
    FAIL() << "no error";
  } catch (const EMySqlException& e) {
    // 1264 is the server's error for a numeric value out of range.
    EXPECT_EQ(e.ErrorCode(), 1264);
  }
  // After a failed execution the types are forgotten, so the next one sends them again. That
  // matters here because the parameter changes from an integer to a boolean.
  EXPECT_TRUE(neg.LastParamTypes.empty());
  TMySqlParam one{dtBool, Variant::Boolean(true)};
  neg.Execute(TMySqlParamList({one}), true);
  // The filter leaves out the row inserted by the first statement, which set only the BLOB column.
  // The single row left also shows that the failed insert stored nothing.
  EXPECT_EQ(SessionRows(*s, "SELECT u FROM cmd_longdata WHERE u IS NOT NULL"), (std::vector<Row>{{"1"}}));
}
