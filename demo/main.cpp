// Demonstration of the driver's protocol layers against a real server: the
// MariaDB server named by the MYSQL_TEST_* settings (scripts/demo.sh starts
// one). It connects and authenticates, creates a table, inserts rows through
// a prepared statement with typed parameters, and reads them back over the
// text protocol and the binary protocol.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "memdata/MemData.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"

using namespace zq;

namespace {

// An unset variable and an empty one both come back as an empty string, so main tests either case
// with empty() and no null pointer reaches std::string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value is cut out of the row's shared Data buffer by offset and length, so zero bytes inside
// it survive. The null flag is tested first, and Offset and Length are not used for a null. Rows
// of both protocols are printed through here.
std::string Cell(const TMySqlBinds& row, size_t i) {
  const TMySqlBind& b = row.Items[i];
  if (b.IsNull) return "NULL";
  return std::string(reinterpret_cast<const char*>(row.Data) + b.Offset, b.Length);
}

// Runs a statement whose result, if any, is not needed.
void Exec(TMySqlSession& s, const std::string& sql) {
  Query(s, sql);
  ReadResultHeader(s);
  // Columns in the header mean that a result set follows; it is opened and closed unread before
  // the session carries the next statement.
  if (s.FieldCount > 0) {
    auto r = TMySqlResultSet::CreateForSession(s);
    s.ResultState = 2;
    r->Close();
  }
}

}  // namespace

int main() {
  std::string host = Env("MYSQL_TEST_HOST"), port = Env("MYSQL_TEST_PORT");
  // Only host and port are required; an unset user, password or database goes to Connect as an
  // empty string.
  if (host.empty() || port.empty()) {
    std::fprintf(stderr, "set MYSQL_TEST_HOST, MYSQL_TEST_PORT, MYSQL_TEST_USER, MYSQL_TEST_PASSWORD and "
                         "MYSQL_TEST_DATABASE (scripts/demo.sh does)\n");
    return 2;
  }
  try {
    TMySqlSession s;
    s.ConnectTimeout = 10;
    s.Connect(host, Env("MYSQL_TEST_USER"), Env("MYSQL_TEST_PASSWORD"), Env("MYSQL_TEST_DATABASE"),
              static_cast<uint32_t>(std::atoi(port.c_str())), "", 0);
    std::printf("connected to %s on %s:%s\n", s.ServerVersion.c_str(), host.c_str(), port.c_str());

    // A run that fails midway leaves its table behind, and the CREATE below would then fail on the
    // next run.
    Exec(s, "DROP TABLE IF EXISTS demo_items");
    Exec(s, "CREATE TABLE demo_items (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2), "
            "added DATETIME) CHARACTER SET utf8mb4");

    TMySqlStmt insert(&s);
    insert.Prepare("INSERT INTO demo_items VALUES (?, ?, ?, NOW())");
    // The escapes are the four UTF-8 bytes of one character, U+1F375. It needs the utf8mb4 table
    // above, since MySQL's three-byte utf8 cannot hold it.
    const char* names[] = {"tea \xF0\x9F\x8D\xB5", "coffee", "water"};
    const char* prices[] = {"3.50", "4.25", "0.99"};
    for (int i = 0; i < 3; ++i) {
      // The order follows the question marks; the fourth column is filled by NOW() and has no
      // parameter. Prices are passed as decimal text, so they never become binary floating point.
      TMySqlParamList params({{dtInt32, Variant::Integer(i + 1)},
                              {dtString, Variant::String(names[i])},
                              {dtFMTBCD, Variant::String(prices[i])}});
      insert.Execute(params, true);
    }
    std::printf("inserted 3 rows through a prepared statement\n");

    std::printf("text protocol:\n");
    Query(s, "SELECT id, name, price, added FROM demo_items ORDER BY id");
    ReadResultHeader(s);
    {
      // The enclosing block ends the result set's life before the prepared SELECT uses the same
      // session.
      auto r = TMySqlResultSet::CreateForSession(s);
      s.ResultState = 2;
      while (r->FetchRow())
        std::printf("  %s | %s | %s | %s\n", Cell(r->Record, 0).c_str(), Cell(r->Record, 1).c_str(),
                    Cell(r->Record, 2).c_str(), Cell(r->Record, 3).c_str());
    }

    std::printf("binary protocol (prepared SELECT, id > ?):\n");
    TMySqlStmt select(&s);
    select.Prepare("SELECT name, price FROM demo_items WHERE id > ? ORDER BY id");
    TMySqlParamList params({{dtInt32, Variant::Integer(1)}});
    // With 1 bound to id > ?, rows 2 and 3 come back: coffee at 4.25 and water at 0.99.
    select.Execute(params, true);
    select.BindResults();
    TMySqlBinds* row = nullptr;
    while (select.Fetch(row) == 0 && row) std::printf("  %s | %s\n", Cell(*row, 0).c_str(), Cell(*row, 1).c_str());
    // Both statements are closed while the session is still connected, ahead of the DROP and Quit.
    select.Close();
    insert.Close();

    Exec(s, "DROP TABLE demo_items");
    s.Quit();
  } catch (const Exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
