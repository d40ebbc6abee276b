// The parameter scan checked against the server: every rewritten text is
// prepared by MariaDB (through its C client library, a small oracle program)
// and the server's parameter count must equal the scan's; statements whose
// detected type returns rows must describe columns, the others none. Label
// texts of stored programs are created and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "AccessTestKit.h"
#include "TestPaths.h"
#include "common/ScanServerTable.h"
#include "common/TestServer.h"

namespace zqtest {
namespace {

// The shell takes everything between single quotes literally, except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// One output line of the oracle per argument.
std::vector<std::string> AskServer(const ServerSettings& server, const std::vector<std::string>& args) {
#ifndef ZQ_STMT_ORACLE
  (void)server;
  (void)args;
  // A missing oracle counts as a failure, not a skip, and the caller gets no lines.
  ADD_FAILURE() << "the statement oracle was not built: libmariadb-dev is missing (scripts/setup.sh installs it)";
  return {};
#else
  // The variable applies to the child process alone; a leak report there would mix into the merged
  // output and change the exit status.
  std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 ") + ShellQuote(ZQ_STMT_ORACLE) + " " +
                        ShellQuote(server.host) + " " + std::to_string(server.port) + " " + ShellQuote(server.user) +
                        " " + ShellQuote(server.password) + " " + ShellQuote(server.database);
  for (const std::string& a : args) command += " " + ShellQuote(a);
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The oracle exits with 1 when it cannot connect, and its message, merged from stderr, is shown
  // here. The lines are still returned.
  EXPECT_EQ(pclose(pipe), 0) << output;
  std::vector<std::string> lines;
  // A query prints one line per row, so lines match arguments only for statements that give OK, an
  // error or exactly one row.
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
#endif
}

const std::vector<ScanServerCase> kServerCases = {
    {"SELECT * FROM acc_t WHERE a = :a AND b = :b", 2},
    {"INSERT INTO acc_t VALUES (?, ?, ?)", 4},
    {"SELECT ':x' FROM acc_t", 2},
    {"SELECT @v := 1", 13},
    {"SELECT :@id", 13},
    {"UPDATE acc_t SET a = :1abc WHERE b = ?", 5},
    {"SELECT /* :c ? */ a FROM acc_t WHERE a = :a", 2},
    {"-- :c ?\nSELECT a FROM acc_t WHERE a = :a", 2},
    {"SELECT a FROM acc_t WHERE a = : AND b = ?", 2},
    {"DELETE FROM acc_t WHERE a = ?;", 6},
    {"DELETE FROM acc_t WHERE a = :a", 6},
    {"SELECT ?+1", 13},
    {"SELECT 'it''s :no', :yes", 13},
    {"SELECT a FROM acc_t WHERE c LIKE '%:%' AND a = ?", 2},
    {"SELECT a INTO @x FROM acc_t LIMIT 1", 14},
    {"SELECT a FROM acc_t LIMIT 1 INTO @x", 14},
    {"WITH x AS (SELECT 1 AS a) SELECT * FROM x WHERE a = :a", 2},
    {"INSERT INTO acc_t (a) SELECT b FROM acc_t WHERE c = :c", 4},
    {"UPDATE acc_t SET c = 'a:b?' WHERE a IN (:x, :y, ?)", 5},
};

TEST(CommandServer, ScanMatchesTheServersParameterCount) {
  ZQ_REQUIRE_SERVER();
  auto scan = [](const std::string& text) {
    TKitCommand cmd;
    cmd.SetSQL(text);
    // The type is filled in after detection; text and count come straight from the scan.
    ScanOutcome out{cmd.SQL, cmd.ParamsInfo.Count(), 0};
    cmd.DetectSQLType();
    out.type = cmd.SQLType;
    return out;
  };
  auto prepare = [&](const std::vector<std::string>& sqls) {
    std::vector<std::string> args = {"!DROP TABLE IF EXISTS acc_t",
                                     "!CREATE TABLE acc_t (a INT, b INT, c VARCHAR(20))"};
    args.insert(args.end(), sqls.begin(), sqls.end());
    const std::vector<std::string> lines = AskServer(server, args);
    std::vector<ServerPrepare> answers;
    for (size_t i = 2; i < lines.size(); ++i) {
      ServerPrepare a;
      char kind[8] = {};
      // "PREP" with two numbers gives three conversions. An error line usually stops at its
      // message, but one starting with a digit would also give three, hence the comparison of the
      // first word.
      a.ok = std::sscanf(lines[i].c_str(), "%7s %d %d", kind, &a.params, &a.fields) == 3 &&
             std::string(kind) == "PREP";
      if (!a.ok) a.error = lines[i];
      answers.push_back(a);
    }
    return answers;
  };
  CheckScansAgainstServer(kServerCases, scan, prepare);
}

TEST(CommandServer, LabelsSurviveInStoredPrograms) {
  ZQ_REQUIRE_SERVER();
  const char* bodies[] = {"l1: BEGIN SELECT 1; END", "l1:BEGIN SELECT 1; END", "lbl:begin SELECT 2; END"};
  std::vector<std::string> args;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "acc_p" + std::to_string(i);
    TKitLabelCommand cmd;
    cmd.SetSQL("CREATE PROCEDURE " + name + "() " + bodies[i]);
    EXPECT_EQ(cmd.ParamsInfo.Count(), 0);
    args.push_back("!DROP PROCEDURE IF EXISTS " + name);
    // The scanned text is sent, not the one put in, so a label colon lost in the scan would show
    // up on the server.
    args.push_back("!" + cmd.SQL);
    args.push_back("!SHOW CREATE PROCEDURE " + name);
  }
  const std::vector<std::string> lines = AskServer(server, args);
  // Asserted because the loop below computes its line numbers from the argument order.
  ASSERT_EQ(lines.size(), args.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[static_cast<size_t>(3 * i + 1)], "OK");
    EXPECT_NE(lines[static_cast<size_t>(3 * i + 2)].find(bodies[i]), std::string::npos)
        << lines[static_cast<size_t>(3 * i + 2)];
  }
}

}  // namespace
}  // namespace zqtest
