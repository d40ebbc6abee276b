// The parameter-scan table checked against the server, shared by the
// command tests of each layer: every text is scanned by a command of the
// layer, the rewritten text is prepared on the server, and the server's
// placeholder count must equal the scan's; a statement of a row-returning
// type (2 SELECT, 3 dialect rows such as SHOW, 13 SELECT without FROM)
// must describe columns, any other type none.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zqtest {

struct ScanServerCase {
  const char* text;
  int type;  // the detected statement type
};

// What a command made of a text.
struct ScanOutcome {
  std::string sql;  // the text to send
  int params = 0;   // ParamsInfo.Count
  int type = 0;     // after DetectSQLType
};

// What the server made of the prepared text.
struct ServerPrepare {
  bool ok = false;
  int params = -1;
  int fields = -1;
  std::string error;  // when not ok
};

bool ReturnsRows(int statementType);

using ScanFn = std::function<ScanOutcome(const std::string& text)>;
// One answer per text, in order.
using PrepareFn = std::function<std::vector<ServerPrepare>(const std::vector<std::string>& sqls)>;

// Scans every case, prepares the results on the server and checks each
// row (failures name the text).
void CheckScansAgainstServer(const std::vector<ScanServerCase>& cases, const ScanFn& scan, const PrepareFn& prepare);

}  // namespace zqtest
