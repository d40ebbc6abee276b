// The record set over the MariaDB client library and the embedded server:
// the all-types table read as text rows and as bound prepared rows gives
// exactly the values of the direct protocol; long values that outgrow the
// bound buffers; a connection the server closed fails at once; the
// embedded server on a temporary data folder, with no server running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TestServer.h"
#include "mysql/MyAllTypesFixture.h"
#include "mysql/MyChildProcess.h"
#include "mysql/MyClasses.h"
#include "mysql/MyDecodeFixture.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

using Rows = std::vector<std::vector<std::string>>;

enum class Api { Direct, Client };

bool LibraryInstalled(const char* name) {
  return std::filesystem::exists(std::string("/usr/lib/x86_64-linux-gnu/") + name);
}

class MyClientLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitParserTables();
    InitDataTypeMap();
    InitMyDataTypeMap();
    InitMySQLInfoUnit();
    InitMySqlApi();
  }

  static std::unique_ptr<TMySQLConnection> Open(const zqtest::ServerSettings& s, Api api,
                                                const std::string& charset = "") {
    auto c = TZqConnection::Create<TMySQLConnection>();
    if (!charset.empty()) c->SetProp(propCharacterSet, Variant::String(charset));
    c->SetProp(propDirect, Variant::Boolean(api == Api::Direct));
    c->SetProp(propUserID, Variant::String(s.user));
    c->SetProp(propPassword, Variant::String(s.password));
    c->SetProp(propDataSource, Variant::String(s.host));
    c->SetProp(propPort, Variant::Integer(s.port));
    c->SetProp(propDatabase, Variant::String(s.database));
    c->Connect("");
    return c;
  }
};

// Every row of a query, each field rendered; fetchRows small so several
// blocks (and rebinds of grown buffers) are crossed.
Rows LibraryQuery(TMySQLConnection& c, const std::string& sql, bool prepared, int fetchRows = 25) {
  auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->SetProp(propFetchRows, Variant::Integer(fetchRows));
  rs->SetSQL(sql);
  rs->SetTrimFixedStrings(true);
  if (prepared) rs->Prepare();
  rs->Open();
  Rows rows;
  zqtest::RecBuf rec(*rs, false);
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    std::vector<std::string> row;
    for (TFieldDesc* f : *rs->FieldDescs) row.push_back(zqtest::Render(*rs, f, rec));
    rows.push_back(std::move(row));
  }
  rs->Close();
  return rows;
}

// The rows, or the error text when reading fails.
Rows OutcomeRows(TMySQLConnection& c, const std::string& sql, bool prepared, int fetchRows = 25) {
  try {
    return LibraryQuery(c, sql, prepared, fetchRows);
  } catch (const Exception& e) {
    return {{std::string(e.ClassName()) + ": " + e.Message()}};
  }
}

const char* kAllTypes = "SELECT * FROM rs_types ORDER BY id";

// Column types the all-types table lacks, and times with days and signs.
const char* kMoreTypesTable =
    "CREATE TEMPORARY TABLE rs_more (id INT, m MEDIUMINT, um MEDIUMINT UNSIGNED, f FLOAT, y YEAR, "
    "e ENUM('a','b'), st SET('x','y'), j JSON, tt TINYTEXT, lb LONGBLOB, tm TIME(3), ut TINYINT UNSIGNED, "
    "dn DATE)";
const char* kMoreTypesRows =
    "INSERT INTO rs_more VALUES (1, -8388608, 16777215, -1.5e-7, 1999, 'b', 'x,y', '{\"k\": [1, 2]}', 'tiny', "
    "x'00ff', '30:00:00.125', 255, '2024-02-29'), (2, NULL, NULL, 3.4e38, NULL, NULL, '', NULL, '', '', "
    "'00:00:01', 0, NULL)";

// Values longer than a bound buffer's first size, between short ones, so a
// grown buffer is read again and bound for the rows after it.
const char* kLongValues =
    "SELECT 1 AS n, 'short' AS s, CAST('ab' AS BINARY) AS b, CAST(NULL AS CHAR) AS z UNION ALL "
    "SELECT 2, REPEAT('xyz', 1000), CAST(REPEAT('\\0\\1', 700) AS BINARY), 'q' UNION ALL "
    "SELECT 3, '', CAST('' AS BINARY), NULL UNION ALL "
    "SELECT 4, REPEAT('long', 5000), CAST(REPEAT('ab', 40000) AS BINARY), REPEAT('m', 300)";

TEST_F(MyClientLibrary, AllTypesEqualTheDirectProtocol) {
  ZQ_REQUIRE_SERVER();
  if (!LibraryInstalled("libmariadb.so.3")) GTEST_SKIP() << "libmariadb3 is not installed";
  auto direct = Open(server, Api::Direct);
  zqtest::FillAllTypes(*direct);
  auto client = Open(server, Api::Client);
  ASSERT_EQ(dynamic_cast<TMySQLAPIClient*>(client->API()) != nullptr, true);
  for (TMySQLConnection* c : {direct.get(), client.get()}) {
    c->ExecuteDirect(kMoreTypesTable);
    c->ExecuteDirect(kMoreTypesRows);
  }
  for (const char* sql : {kAllTypes, kLongValues, "SELECT * FROM rs_more ORDER BY id",
                          "SELECT CAST('-01:02:03' AS TIME)", "SELECT CAST('-00:00:00.5' AS TIME(1))"}) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(sql).substr(0, 40) + (prepared ? " prepared" : " text"));
      const Rows expected = OutcomeRows(*direct, sql, prepared);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(OutcomeRows(*client, sql, prepared), expected);
      EXPECT_EQ(OutcomeRows(*client, sql, prepared, 1), expected);
    }
  }
  // The client-library rows hold what the server holds: all 64 bits of
  // BIGINT UNSIGNED, the zero DATETIME as NULL, microseconds of DATETIME(6).
  const Rows rows = LibraryQuery(*client, kAllTypes, true);
  EXPECT_EQ(rows[1][7], "-1");
  EXPECT_EQ(rows[2][11], "NULL");
  EXPECT_EQ(rows[1][11], "9999-12-31 23:59:59.999999");
  EXPECT_EQ(rows[3][1], "NULL");
  const Rows more = OutcomeRows(*client, "SELECT id, m, um, e, st, j, ut FROM rs_more ORDER BY id", true);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0], (std::vector<std::string>{"1", "-8388608", "16777215", "b", "x,y", "t:{\"k\": [1, 2]}", "255"}));
  // A TIME outside a time of day is the same duration through both APIs.
  for (bool prepared : {false, true}) {
    const Rows times = OutcomeRows(*client, "SELECT tm FROM rs_more ORDER BY id", prepared);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times[0][0], "0000-00-00 30:00:00.125000");
    EXPECT_EQ(times, OutcomeRows(*direct, "SELECT tm FROM rs_more ORDER BY id", prepared));
  }
}

// Text of a gbk session, bound as a parameter and read back as text and as
// bound rows, is the same text through both APIs.
TEST_F(MyClientLibrary, TextOfAnotherCharsetBothWays) {
  ZQ_REQUIRE_SERVER();
  if (!LibraryInstalled("libmariadb.so.3")) GTEST_SKIP() << "libmariadb3 is not installed";
  const std::string text = "\xe4\xb8\xad\xe4\xb9\x97'\\";  // U+4E2D U+4E57 ' backslash
  for (Api api : {Api::Client, Api::Direct}) {
    SCOPED_TRACE(api == Api::Client ? "client library" : "direct");
    auto c = Open(server, api, "gbk");
    c->ExecuteDirect("CREATE TEMPORARY TABLE cs (id INT, v VARCHAR(10) CHARACTER SET gbk)");
    auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->SetSQL("INSERT INTO cs VALUES (1, :v)");
    rs->GetCommand()->Params.Items(0)->SetDataType(dtString);
    rs->GetCommand()->Params.Items(0)->SetValue(Variant::String(text));
    rs->Prepare();
    rs->ExecuteCommand();
    for (bool prepared : {false, true}) {
      const Rows rows = LibraryQuery(*c, "SELECT v, HEX(v) FROM cs", prepared);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], (std::vector<std::string>{text, "D6D0815C275C"}));
    }
  }
}

TEST_F(MyClientLibrary, AClosedConnectionFailsWithoutWaiting) {
  ZQ_REQUIRE_SERVER();
  if (!LibraryInstalled("libmariadb.so.3")) GTEST_SKIP() << "libmariadb3 is not installed";
  for (Api api : {Api::Client, Api::Direct}) {
    auto victim = Open(server, api);
    const std::string id = *victim->QueryDirect("SELECT CONNECTION_ID()")[0][0];
    auto killer = Open(server, Api::Direct);
    killer->ExecuteDirect("KILL " + id);
    for (bool prepared : {false, true}) {
      try {
        LibraryQuery(*victim, "SELECT 1", prepared);
        ADD_FAILURE() << "a killed connection answered";
      } catch (const Exception& e) {
        EXPECT_FALSE(e.Message().empty());
      }
    }
  }
}

// The embedded server on a fresh data folder: the connection starts it,
// reads VERSION() and the all-types table with both row forms, and a second
// server with other parameters is refused while it runs.
TEST_F(MyClientLibrary, EmbeddedServerReadsTheAllTypesTable) {
  if (!LibraryInstalled("libmariadbd.so.19")) GTEST_SKIP() << "libmariadbd19 is not installed";
  std::string failure;
  const std::string dir = zqtest::EmbeddedDataFolder(&failure);
  ASSERT_FALSE(dir.empty()) << failure;
  const std::string params = "--datadir=" + dir + "/data\n--tmpdir=" + dir +
                             "/tmp\n--innodb-buffer-pool-size=16M\n--skip-grant-tables";

  const std::string result = zqtest::RunInChild([&]() -> std::string {
    auto open = [&](const std::string& p) {
      auto c = TZqConnection::Create<TMySQLConnection>();
      c->SetProp(propEmbedded, Variant::Boolean(true));
      c->SetProp(propEmbeddedParams, Variant::String(p));
      c->SetProp(propUserID, Variant::String("root"));
      c->Connect("");
      return c;
    };
    auto c = open(params);
    if (!c->API()->IsEmbedded()) return "not the embedded API";
    for (bool prepared : {false, true}) {
      const Rows v = LibraryQuery(*c, "SELECT VERSION()", prepared);
      if (v.size() != 1 || v[0][0].find("MariaDB") == std::string::npos)
        return "VERSION() gave " + (v.empty() ? std::string("no row") : v[0][0]);
    }
    c->ExecuteDirect("CREATE DATABASE zq");
    c->ExecuteDirect("USE zq");
    zqtest::FillAllTypes(*c);
    const Rows text = LibraryQuery(*c, kAllTypes, false);
    if (LibraryQuery(*c, kAllTypes, true) != text) return "prepared rows differ from text rows";
    if (LibraryQuery(*c, kLongValues, true) != LibraryQuery(*c, kLongValues, false)) return "long values differ";
    if (text.size() != 4) return "rows: " + std::to_string(text.size());
    if (text[1][7] != "-1" || text[2][11] != "NULL" || text[1][11] != "9999-12-31 23:59:59.999999")
      return "values: " + text[1][7] + " " + text[2][11] + " " + text[1][11];
    // One running server: other parameters are refused.
    try {
      open(params + "\n--innodb-log-file-size=8M");
      return "a second server with other parameters started";
    } catch (const Exception& e) {
      if (e.Message() != myconsts::STwoEmbServer) return "second server: " + e.Message();
    }
    return "";
  });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(result, "");
}

}  // namespace
