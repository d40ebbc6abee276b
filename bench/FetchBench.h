// The fetch workload shared by the transport benchmarks: a connection to the
// test server (MYSQL_TEST_* settings) with extra connection properties, the
// 200 000-row table of mixed columns, and the timed walk over a whole result
// with one reused block.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "mysql/MyClasses.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

namespace zqbench {

using namespace zq;

inline constexpr int kFetchRows = 200000;

inline const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline void InitMySqlUnits() {
  static bool done = false;
  if (done) return;
  InitParserTables();
  InitDataTypeMap();
  InitMyDataTypeMap();
  InitMySQLInfoUnit();
  InitMySqlApi();
  done = true;
}

// A connection to the test server; extra sets further properties before it
// connects.
inline std::unique_ptr<TMySQLConnection> ConnectTestServer(const std::function<void(TMySQLConnection&)>& extra = {}) {
  InitMySqlUnits();
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(Env("MYSQL_TEST_USER")));
  c->SetProp(propPassword, Variant::String(Env("MYSQL_TEST_PASSWORD")));
  c->SetProp(propDataSource, Variant::String(Env("MYSQL_TEST_HOST")));
  c->SetProp(propPort, Variant::Integer(std::atoi(Env("MYSQL_TEST_PORT"))));
  c->SetProp(propDatabase, Variant::String(Env("MYSQL_TEST_DATABASE")));
  if (extra) extra(*c);
  c->Connect("");
  return c;
}

// The table of kFetchRows mixed rows (made once, kept between runs).
inline void PrepareFetchTable(TMySQLConnection& c, const std::string& table) {
  auto rows = c.QueryDirect(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table +
      "'");
  if (!rows.empty() && rows[0][0] && *rows[0][0] == "1" &&
      *c.QueryDirect("SELECT COUNT(*) FROM " + table)[0][0] == std::to_string(kFetchRows))
    return;
  c.ExecuteDirect("DROP TABLE IF EXISTS " + table);
  c.ExecuteDirect("CREATE TABLE " + table +
                  " (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), d DATETIME(6), "
                  "e DECIMAL(20,4), f DATE)");
  c.ExecuteDirect("INSERT INTO " + table +
                  " SELECT seq, seq * 1000003, seq / 7, CONCAT('row ', seq), "
                  "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 3, '2000-01-01' + INTERVAL (seq MOD 9000) DAY "
                  "FROM seq_1_to_" +
                  std::to_string(kFetchRows));
}

// Seconds to walk the whole result of sql with one reused block; rows
// counts what was fetched.
inline double FetchAll(TMySQLConnection& c, const std::string& sql, uint64_t& rows) {
  auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  rs->SetProp(propFetchAll, Variant::Boolean(false));
  rs->SetProp(propSeparateConnection, Variant::Boolean(false));
  rs->SetSQL(sql);
  const auto start = std::chrono::steady_clock::now();
  rs->Open();
  rows += static_cast<uint64_t>(rs->RowsFetched);
  while (rs->Fetch(false)) rows += static_cast<uint64_t>(rs->RowsFetched);
  rs->Close();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zqbench
