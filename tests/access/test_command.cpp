// The command's parameter scan, statement types, properties and batches.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "AccessTestKit.h"

namespace zqtest {
namespace {

// A marker without a name is called "p" plus its zero-based place among all markers, named ones
// included: in "a = :1abc WHERE b = ?" the "?" comes second and is p1.
struct ScanCase {
  const char* text;
  const char* sql;
  std::vector<std::string> names;
  // The two types can differ: "SELECT ?+1" gives 2 from the scan and 13 from DetectSQLType, "SHOW
  // TABLES" gives 0 and then 1.
  int scanType;      // SQLType after SetSQL
  int detectedType;  // after DetectSQLType
};

// Colons and question marks inside quotes and comments, as well as ":=" and "::", must stay plain
// text, while a colon followed by a blank counts as an unnamed marker. A quoted name loses its
// quotes; "@id" keeps its sign.
const ScanCase kScanCases[] = {
    {"SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = ? AND b = ?", {"a", "b"}, 2, 2},
    {"INSERT INTO t VALUES (?, ?)", "INSERT INTO t VALUES (?, ?)", {"p0", "p1"}, 4, 4},
    {"SELECT ':x' FROM t", "SELECT ':x' FROM t", {}, 2, 2},
    {"SELECT @v := 1", "SELECT @v := 1", {}, 2, 13},
    {"SELECT :@id", "SELECT ?", {"@id"}, 2, 13},
    {"UPDATE t SET a = :1abc WHERE b = ?", "UPDATE t SET a = ? WHERE b = ?", {"1abc", "p1"}, 5, 5},
    {"DELETE FROM t WHERE c = :\"q r\"", "DELETE FROM t WHERE c = ?", {"q r"}, 6, 6},
    {"SELECT /* :c ? */ a FROM t WHERE a = :a", "SELECT /* :c ? */ a FROM t WHERE a = ?", {"a"}, 2, 2},
    {"-- :c ?\nSELECT a FROM t WHERE a = :a", "-- :c ?\nSELECT a FROM t WHERE a = ?", {"a"}, 2, 2},
    {"SELECT a FROM t WHERE a = : AND b = ?", "SELECT a FROM t WHERE a = ? AND b = ?", {"p0", "p1"}, 2, 2},
    {"DELETE FROM t WHERE a = ?;", "DELETE FROM t WHERE a = ?;", {"p0"}, 6, 6},
    {"SELECT ?+1", "SELECT ?+1", {"p0"}, 2, 13},
    {"SELECT a::int FROM t", "SELECT a::int FROM t", {}, 2, 2},
    {"WITH x AS (SELECT 1) SELECT * FROM x WHERE a = :a", "WITH x AS (SELECT 1) SELECT * FROM x WHERE a = ?",
     {"a"}, 2, 2},
    {"SELECT 'it''s :no' , :yes", "SELECT 'it''s :no' , ?", {"yes"}, 2, 13},
    {"SELECT a INTO @x FROM t", "SELECT a INTO @x FROM t", {}, 0, 14},
    {"SELECT a FROM t INTO @x", "SELECT a FROM t INTO @x", {}, 0, 14},
    {"SELECT (SELECT b FROM u)", "SELECT (SELECT b FROM u)", {}, 0, 13},
    {"CALL p(:a)", "CALL p(?)", {"a"}, 1, 1},
    {"SHOW TABLES", "SHOW TABLES", {}, 0, 1},
    {"", "", {}, 0, 1},
};

TEST(CommandScan, TableOfTexts) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.text);
    TKitCommand cmd;
    cmd.SetSQL(c.text);
    EXPECT_EQ(cmd.SQL, c.sql);
    EXPECT_EQ(cmd.UserSQL(), c.text);
    EXPECT_EQ(cmd.SQLType, c.scanType);
    // Both counts are asserted because the loop below indexes both lists up to names.size().
    ASSERT_EQ(cmd.ParamsInfo.Count(), static_cast<int>(c.names.size()));
    ASSERT_EQ(cmd.Params.Count(), static_cast<int>(c.names.size()));
    for (size_t i = 0; i < c.names.size(); ++i) {
      const TDAParamInfo* info = cmd.ParamsInfo.Items(static_cast<int>(i));
      EXPECT_EQ(info->ParamName, c.names[i]);
      // The entry must point at the very object held in Params; an equal name would not be enough.
      EXPECT_EQ(info->ParamRef, cmd.Params.Items(static_cast<int>(i)));
      EXPECT_EQ(cmd.Params.Items(static_cast<int>(i))->GetName(), c.names[i]);
      // 1-based positions of the "?" in the text to send.
      ASSERT_GE(info->StartPos, 1);
      EXPECT_EQ(cmd.SQL[static_cast<size_t>(info->StartPos - 1)], '?');
      // EndPos is one past the marker: in "SELECT ?" StartPos is 8 and EndPos 9.
      EXPECT_EQ(info->EndPos, info->StartPos + 1);
    }
    // Detection overwrites SQLType, so the scan's own type has to be checked before this call.
    cmd.DetectSQLType();
    EXPECT_EQ(cmd.SQLType, c.detectedType);
  }
}

// A dialect with RETURNING, and whose EXECUTE statements return rows.
class TReturningInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;
  bool SupportsReturning() override { return true; }
  // Puts EXECUTE among the row-returning statements; with it "EXECUTE p USING :a" gets type 3.
  bool IsRowsKeyword(int code) override { return code == lxEXECUTE; }
};

class TReturningCommand : public TKitCommand {
 public:
  TSQLInfoClass GetSQLInfoClass() override { return &NewSQLInfo<TReturningInfo>; }
};

// RETURNING moves INSERT from 4 to 7 and UPDATE to 8. The plain INSERT stays at 4, so the
// dialect's support alone changes nothing.
TEST(CommandScan, DialectTypes) {
  const struct {
    const char* text;
    int scanType;
    int detectedType;
  } cases[] = {
      {"INSERT INTO t VALUES (:a) RETURNING id", 7, 7},
      {"UPDATE t SET a = :a RETURNING a", 8, 8},
      {"INSERT INTO t VALUES (:a)", 4, 4},
      {"EXECUTE p USING :a", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TReturningCommand cmd;
    cmd.SetSQL(c.text);
    EXPECT_EQ(cmd.SQLType, c.scanType);
    // Types 4 to 8 may run as a batch, so EXECUTE with type 3 is refused.
    EXPECT_EQ(cmd.IsBatchAllowed(), c.scanType >= 4 && c.scanType <= 8);
    cmd.DetectSQLType();
    EXPECT_EQ(cmd.SQLType, c.detectedType);
  }
}

// In "l1:BEGIN" the scan could take ":BEGIN" for a named marker. The texts vary the spacing and
// the case of the keyword, and each must come through unchanged.
TEST(CommandScan, LabelsOfStoredPrograms) {
  const char* texts[] = {
      "CREATE PROCEDURE p() l1: BEGIN SELECT 1; END",
      "CREATE PROCEDURE p() l1:BEGIN SELECT 1; END",
      "CREATE PROCEDURE p() l1:begin SELECT 1; END",
      "CREATE PROCEDURE p() l1:   Begin SELECT 1; END",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TKitLabelCommand cmd;
    cmd.SetSQL(text);
    EXPECT_EQ(cmd.SQL, text);
    EXPECT_EQ(cmd.ParamsInfo.Count(), 0);
  }
  // A parameter next to a label is still one.
  TKitLabelCommand cmd;
  cmd.SetSQL("CREATE PROCEDURE p() l1: BEGIN SELECT :v; END");
  EXPECT_EQ(cmd.SQL, "CREATE PROCEDURE p() l1: BEGIN SELECT ?; END");
  ASSERT_EQ(cmd.ParamsInfo.Count(), 1);
  EXPECT_EQ(cmd.ParamsInfo.Items(0)->ParamName, "v");
  // Without the dialect's hook the label's colon reads as a parameter.
  TKitCommand naive;
  naive.SetSQL("CREATE PROCEDURE p() l1: BEGIN SELECT 1; END");
  EXPECT_EQ(naive.ParamsInfo.Count(), 1);
}

// With ParamCheck off a new text keeps the old parameter objects and rebuilds only ParamsInfo.
// Markers are then bound by position, so :x gets a and :y gets b whatever their names.
TEST(CommandScan, ParamCheckOffBindsByPosition) {
  TKitCommand cmd;
  cmd.SetSQL("SELECT :a, :b");
  TParamDesc* a = cmd.Params.Items(0);
  TParamDesc* b = cmd.Params.Items(1);
  cmd.SetProp(propParamCheck, Variant::Boolean(false));
  cmd.SetSQL("SELECT :x, :y, :z");
  ASSERT_EQ(cmd.Params.Count(), 2);
  EXPECT_EQ(cmd.Params.Items(0), a);
  ASSERT_EQ(cmd.ParamsInfo.Count(), 3);
  EXPECT_EQ(cmd.ParamsInfo.Items(0)->ParamRef, a);
  EXPECT_EQ(cmd.ParamsInfo.Items(1)->ParamRef, b);
  // The third marker has no parameter at its position, so its reference is null.
  EXPECT_EQ(cmd.ParamsInfo.Items(2)->ParamRef, nullptr);
  // Switching it back on scans the text again.
  cmd.SetProp(propParamCheck, Variant::Boolean(true));
  ASSERT_EQ(cmd.Params.Count(), 3);
  EXPECT_EQ(cmd.Params.Items(2)->GetName(), "z");
}

TEST(CommandScan, DisableParamScanAndRenaming) {
  TKitCommand cmd;
  cmd.SetProp(propDisableParamScan, Variant::Boolean(true));
  cmd.SetSQL("SELECT :a");
  EXPECT_EQ(cmd.SQL, "SELECT :a");
  EXPECT_EQ(cmd.ParamsInfo.Count(), 0);
  cmd.SetProp(propDisableParamScan, Variant::Boolean(false));
  // ParseSQL returns the text with named markers behind the given prefix; the "?" is second and so
  // becomes ":p1".
  EXPECT_EQ(cmd.ParseSQL("SELECT :a, ?", nullptr, ":"), "SELECT :a, :p1");
}

// A text the scan leaves as it is serves as both texts: a later change of
// the text to send never changes the text as set.
TEST(CommandScan, TextAsSetSurvivesChangesOfTheTextToSend) {
  TKitCommand cmd;
  cmd.SetProp(propParamCheck, Variant::Boolean(false));
  cmd.SetProp(propDisableParamScan, Variant::Boolean(true));
  cmd.SetSQL("SELECT :a");
  // Scanning is allowed first, so that the rescan brought on by switching ParamCheck back on finds
  // the marker.
  cmd.SetProp(propDisableParamScan, Variant::Boolean(false));
  cmd.SetProp(propParamCheck, Variant::Boolean(true));
  EXPECT_EQ(cmd.SQL, "SELECT ?");
  EXPECT_EQ(cmd.UserSQL(), "SELECT :a");
  ASSERT_EQ(cmd.Params.Count(), 1);
  // Set again (no marker now): the earlier parameters go.
  cmd.SetSQL("SELECT 1");
  EXPECT_EQ(cmd.Params.Count(), 0);
  EXPECT_EQ(cmd.ParamsInfo.Count(), 0);
  EXPECT_EQ(cmd.SQL, "SELECT 1");
  EXPECT_EQ(cmd.UserSQL(), "SELECT 1");
  // The next assignment writes SQL directly, past SetSQL, so the text as set has to be detached
  // before it.
  cmd.DetachUserSQL();
  cmd.SQL = "SELECT 1 LIMIT 0";
  EXPECT_EQ(cmd.UserSQL(), "SELECT 1");
}

TEST(CommandScan, ScanOfLargeTextKeepsEveryByte) {
  std::string text = "INSERT INTO t VALUES ";
  std::string expected = text;
  for (int i = 0; i < 2000; ++i) {
    // Every tuple also carries a quoted colon and question mark that must survive, while its
    // marker shrinks to one byte: ":a1999" becomes "?".
    text += (i ? ",(:a" : "(:a") + std::to_string(i) + ", 'x:y?')";
    expected += std::string(i ? "," : "") + "(?, 'x:y?')";
  }
  TKitCommand cmd;
  cmd.SetSQL(text);
  EXPECT_EQ(cmd.SQL, expected);
  EXPECT_EQ(cmd.Params.Count(), 2000);
  EXPECT_EQ(cmd.Params.Items(1999)->GetName(), "a1999");
}

TEST(CommandProps, ProtocolAndUnknownIds) {
  TKitCommand cmd;
  Variant v;
  cmd.GetProp(propCommandValue49, v);
  EXPECT_EQ(v.ToInt32(), 2);
  cmd.GetProp(propCommandFlag29, v);
  EXPECT_TRUE(v.ToBool());
  cmd.SetProp(propCommandFlag31, Variant::Boolean(true));
  cmd.GetProp(propCommandFlag31, v);
  EXPECT_TRUE(v.ToBool());
  cmd.SetProp(propBatchIters, Variant::Integer(7));
  EXPECT_EQ(cmd.BatchIters, 7);
  // The batch count can be set through SetProp but not read back: GetProp raises and names the id.
  EXPECT_EQ(KitMessageOf([&] { cmd.GetProp(propBatchIters, v); }),
            "Exception: Internal error in TZqCommand.GetProp.\r\nInvalid Prop: 96");
  EXPECT_EQ(KitMessageOf([&] { cmd.SetProp(propCommandFlag32, v); }),
            "Exception: Internal error in TZqCommand.SetProp.\r\nInvalid Prop: 32");
  // A new text forgets the batch settings.
  cmd.SetSQL("SELECT 1");
  EXPECT_EQ(cmd.BatchIters, 1);
}

TEST(CommandProps, BaseParserMustBeOverriden) {
  class TBare : public TKitCommand {
   public:
    // The qualified call goes past the kit's override to the base method, which raises as soon as
    // SetSQL needs a parser.
    TSQLParserClass GetParserClass() override { return TZqCommand::GetParserClass(); }
  } cmd;
  EXPECT_EQ(KitMessageOf([&] { cmd.SetSQL("SELECT :a"); }),
            "Exception: The TZqCommand.GetParserClass function must be overriden");
}

// ---- batches ---------------------------------------------------------------

class CommandBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = TZqConnection::Create<TKitConnection>();
    cmd.SetConnection(conn.get());
  }
  // OnExecute is static and shared by every kit command; left set, it would run in later tests
  // too.
  void TearDown() override { TKitCommand::OnExecute = nullptr; }
  void SetArrays(int size) {
    for (int i = 0; i < cmd.Params.Count(); ++i) cmd.Params.Items(i)->SetArraySize(size);
  }
  // Declared before cmd, so the command is destroyed while its connection still exists.
  std::unique_ptr<TKitConnection> conn;
  TKitCommand cmd;
};

TEST_F(CommandBatch, RefusedBatchesExecuteNothing) {
  cmd.SetSQL("SELECT * FROM t WHERE a = :a");
  EXPECT_FALSE(cmd.IsBatchAllowed());
  EXPECT_EQ(KitMessageOf([&] { cmd.ExecuteBatch(2, 0); }),
            "Exception: The SQL statement is not allowable for a bulk operation");
  cmd.SetSQL("INSERT INTO t VALUES (:a)");
  SetArrays(5);
  EXPECT_TRUE(cmd.IsBatchAllowed());
  // With arrays of 5, iterations plus offset may reach 5 at most: 10+0 and 5+1 go past the end.
  // Zero iterations and a negative offset are refused as well.
  for (auto [iters, offset] : {std::pair{10, 0}, std::pair{5, 1}, std::pair{0, 0}, std::pair{1, -1}})
    EXPECT_EQ(KitMessageOf([&] { cmd.ExecuteBatch(iters, offset); }), "Exception: Invalid batch parameters count");
  // No batch command exists yet, which shows that the refusals came before one was made.
  EXPECT_EQ(cmd.GetBatchCommand(), nullptr);
}

// A batch runs on a second command whose parent is cmd. It receives the rewritten text with its
// parameter scan disabled, so the "?" markers are not scanned again. 3 iterations from offset 2
// end exactly at the array size of 5.
TEST_F(CommandBatch, RunsOnTheBatchCommand) {
  cmd.SetSQL("INSERT INTO t VALUES (:a, :b)");
  SetArrays(5);
  std::vector<bool> outcomes;
  cmd.AfterBatchExecute = [&](bool ok) { outcomes.push_back(ok); };
  cmd.ExecuteBatch(3, 2);
  auto* batch = static_cast<TKitCommand*>(cmd.GetBatchCommand());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->GetParentCommand(), &cmd);
  EXPECT_TRUE(batch->DisableParamScan);
  ASSERT_EQ(batch->executed.size(), 1u);
  EXPECT_EQ(batch->executed[0], "INSERT INTO t VALUES (?, ?)");
  EXPECT_EQ(batch->BatchIters, 3);
  EXPECT_EQ(batch->BatchOffset, 2);
  EXPECT_EQ(outcomes, std::vector<bool>{true});
  EXPECT_TRUE(conn->Tx().log.empty());  // the base runs in the caller's transaction
}

class TSavepointCommand : public TKitCommand {
 public:
  bool UseBatchSavepoint() override { return true; }
  bool NeedsBatchTransaction() override { return needsTx; }
  // While false, the batch stays in the caller's transaction and relies on its savepoint.
  bool needsTx = false;
};

TEST_F(CommandBatch, FailureRollsBackToItsOwnSavepoint) {
  TSavepointCommand a, b;
  a.SetConnection(conn.get());
  b.SetConnection(conn.get());
  for (TSavepointCommand* c : {&a, &b}) {
    c->SetSQL("UPDATE t SET x = :x");
    c->Params.Items(0)->SetArraySize(2);
  }
  conn->Tx().StartTransaction();
  // The hook runs for parent and batch commands alike; having a parent marks the batch command,
  // the only one that is to fail.
  TKitCommand::OnExecute = [](TKitCommand& c) {
    if (c.GetParentCommand()) throw EZqError(1062, "Duplicate entry");
  };
  std::vector<bool> outcomes;
  a.AfterBatchExecute = [&](bool ok) { outcomes.push_back(ok); };
  EXPECT_EQ(KitMessageOf([&] { a.ExecuteBatch(2, 0); }), "EZqError: Duplicate entry");
  EXPECT_EQ(KitMessageOf([&] { b.ExecuteBatch(2, 0); }), "EZqError: Duplicate entry");
  // Only a has a handler, so one outcome is recorded although both batches fail.
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  const auto& log = conn->Tx().log;
  // One entry for the start of the transaction, then a savepoint and a rollback to it for each of
  // the two commands.
  ASSERT_EQ(log.size(), 5u);
  ASSERT_EQ(log[1].rfind("SAVEPOINT SAVEPOINT_BU_", 0), 0u);
  EXPECT_EQ(log[1].size(), std::string("SAVEPOINT SAVEPOINT_BU_").size() + 8);
  // substr(10) cuts off "SAVEPOINT " with its blank and leaves the bare name.
  EXPECT_EQ(log[2], "ROLLBACK TO " + log[1].substr(10));
  EXPECT_NE(log[3], log[1]);  // two commands never share a name
  // Going back to the savepoint must leave the caller's transaction open.
  EXPECT_TRUE(conn->Tx().GetInTransaction());
  // The lock taken for the active transaction was released.
  std::thread other([&] {
    // A lock that its owner can take again would let this thread through, so a second thread has
    // to try it. A lock still held would block the join.
    conn->Tx().Lock();
    conn->Tx().Unlock();
  });
  other.join();
}

// When the command needs a transaction and none is active, the batch opens and ends its own. No
// savepoint is logged then, even though the command asks for one.
TEST_F(CommandBatch, OwnTransactionIsCommittedOrRolledBack) {
  TSavepointCommand c;
  c.needsTx = true;
  c.SetConnection(conn.get());
  c.SetSQL("DELETE FROM t WHERE id = :id");
  c.Params.Items(0)->SetArraySize(2);
  c.ExecuteBatch(2, 0);
  EXPECT_EQ(conn->Tx().log, (std::vector<std::string>{"START", "COMMIT"}));
  // Cleared so that the second comparison sees the failing batch alone.
  conn->Tx().log.clear();
  TKitCommand::OnExecute = [](TKitCommand& k) {
    if (k.GetParentCommand()) throw EZqError(1213, "Deadlock");
  };
  EXPECT_EQ(KitMessageOf([&] { c.ExecuteBatch(2, 0); }), "EZqError: Deadlock");
  EXPECT_EQ(conn->Tx().log, (std::vector<std::string>{"START", "ROLLBACK"}));
}

}  // namespace
}  // namespace zqtest
