// The data-access connection and transaction: the property-id matrix, the
// connect / disconnect / error-hook flows over a connection whose link is
// simulated, the internal statement caches, the transaction's checks and
// its reset when the link is lost.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "access/ZqConnectionString.h"
#include "support/ZqTypes.h"
#include "transport/ZqIOHandler.h"

namespace zq {
namespace {

// ---- test doubles ------------------------------------------------------------

struct Counters {
  int commandsCreated = 0;
  int commandsLive = 0;
  int recordSetsCreated = 0;
  int recordSetsLive = 0;
  std::vector<std::string> executed;
};
// The connection builds its commands and record sets internally, so a test can't count them
// through instances; the doubles' constructors and destructors update this global instead. Created
// minus live tells how many were freed, which is how the cache tests tell reuse from replacement.
// SetUp resets it, so counts are per test.
Counters gCounters;

// The statement text selects the outcome: "fail" throws code 1064, "lost" throws code 2013 as for
// a broken link, and other text succeeds. Tests can therefore steer failures through the
// connection without holding the command.
class TTestCommand : public TZqCommand {
 public:
  TTestCommand() {
    ++gCounters.commandsCreated;
    ++gCounters.commandsLive;
  }
  ~TTestCommand() override { --gCounters.commandsLive; }
  void SetSQL(std::string text) override { sql_ = std::move(text); }
  void Execute() override {
    // Recorded before the hook and the throws, so a failing statement is listed too, and an outer
    // statement comes before one nested in its hook.
    gCounters.executed.push_back(sql_);
    // The hook may call ExecSQL on the same connection while this command is still executing,
    // which is how the nested case is produced.
    if (OnExecute) OnExecute(*this);
    if (sql_ == "fail") throw EZqError(1064, "syntax");
    if (sql_ == "lost") throw EZqError(2013, "Lost connection to MySQL server during query");
  }
  bool GetPrepared() override { return false; }
  uint8_t GetCursorState() override { return 0; }
  void SetCursorState(uint8_t) override {}
  std::string CreateProcCall(const std::string&, bool, bool) override { return {}; }
  // Static because tests never create commands themselves. It is shared by all commands and may
  // capture a test's locals by reference, so it has to be cleared between tests.
  static inline std::function<void(TTestCommand&)> OnExecute;
  std::string sql_;
};

// Simulates an open by its text: "fail" throws code 1146, "empty" gives 0 rows, and other text
// gives 3 rows. No command is executed for it, so opens don't show up in gCounters.executed.
class TTestRecordSet : public TZqRecordSet {
 public:
  TTestRecordSet() {
    ++gCounters.recordSetsCreated;
    ++gCounters.recordSetsLive;
  }
  ~TTestRecordSet() override { --gCounters.recordSetsLive; }
  void CreateCommand() override { SetCommand(std::make_unique<TTestCommand>()); }
  void SetConnection(TZqConnection* connection) override { connection_ = connection; }
  void SetSQL(std::string text) override { sql_ = std::move(text); }
  // Accepts every id and keeps the value as a Boolean, so a test can compare the full set of
  // options the connection applied.
  bool SetProp(int32_t id, const Variant& value) override {
    props[id] = value.ToBool();
    return true;
  }
  bool GetProp(int32_t id, Variant& value) override {
    // operator[] inserts false for an id that was never set, so reading an unknown id adds an
    // entry to props. A test that compares the whole map must not read ids through here first.
    value = Variant::Boolean(props[id]);
    return true;
  }
  void InternalOpen() override {
    if (sql_ == "fail") throw EZqError(1146, "no such table");
    // The row count decides what OpenSQL hands out: with 0 it returns null, with 3 it returns the
    // record set.
    RecordCount = sql_ == "empty" ? 0 : 3;
  }
  TZqConnection* connection_ = nullptr;
  std::string sql_;
  std::map<int32_t, bool> props;
};

// A transaction that sends its statements through the connection.
class TTestTransaction : public TZqTransaction {
 public:
  // The order matters: the state check and the member check throw before anything is sent, and
  // MarkStarted comes last, so a BEGIN that throws leaves the transaction inactive.
  void StartTransaction() override {
    CheckInactive();
    TZqConnection* c = SingleConnection();
    c->ExecSQL("BEGIN");
    MarkStarted();
  }
  void Commit() override {
    // The statement is passed as a callback, so EndTransaction decides whether it is sent at all:
    // a mirrored transaction ends without running it. An exception from the callback also passes
    // through EndTransaction, which tells a lost link from other failures.
    EndTransaction([this] { Connections()[0]->ExecSQL(nextEnd.empty() ? "COMMIT" : nextEnd); });
  }
  void Rollback() override {
    EndTransaction([this] { Connections()[0]->ExecSQL(nextEnd.empty() ? "ROLLBACK" : nextEnd); });
  }
  // Using it doesn't clear it. It replaces the text of each COMMIT or ROLLBACK until the test
  // empties it, so a test that sets "lost" must clear it before expecting a normal end.
  std::string nextEnd;  // replaces the next COMMIT/ROLLBACK text
};

// The link is simulated: Connect and Disconnect just change the base's connected state and count
// calls, so reconnect flows run without a server. The class getters make the base create the
// doubles above, which is why its caches and internal transaction can be observed.
class TTestConnection : public TZqConnection {
 public:
  // Disconnect is virtual, and once this destructor has finished a call would no longer reach this
  // class. It has to run here, while the counters and the time-out still exist.
  ~TTestConnection() override { Disconnect(); }

  TZqCommandClass GetCommandClass() override { return &NewObjectOf<TZqCommand, TTestCommand>; }
  TZqRecordSetClass GetRecordSetClass() override { return &NewObjectOf<TZqRecordSet, TTestRecordSet>; }
  TZqTransactionClass GetTransactionClass() override { return &NewObjectOf<TZqTransaction, TTestTransaction>; }
  TZqLoaderClass GetLoaderClass() override { return nullptr; }
  TZqMetaDataClass GetMetaDataClass() override { return nullptr; }

  void Connect(const std::string& connectString) override {
    // Counted before the simulated failure, so connects is the number of attempts, not of
    // successes.
    ++connects;
    // Counts down to zero: with failConnects = 2 the next two calls throw code 2003 and the third
    // connects.
    if (failConnects > 0) {
      --failConnects;
      throw EZqError(2003, "Can't connect");
    }
    // The state is set before the base's Connect runs. This class sets neither IsValid nor
    // ConnectTime, so the checks on those two test what the base call does.
    SetConnected(true);
    TZqConnection::Connect(connectString);
  }
  void Disconnect() override {
    ++disconnects;
    // Captures the time-out in force at this moment, since the error hook changes it just around
    // the disconnect and puts it back. Reading timeout afterwards would show 15 again.
    timeoutAtDisconnect = timeout;
    // Tells the base that the link is gone, which clears the connected state and also resets a
    // running transaction.
    LinkClosed();
  }
  void Ping() override {}
  void AssignConnect(TZqConnection*) override {}
  void CheckIsValid() override {}
  std::string GetServerVersion() override { return "1"; }
  std::string GetServerVersionFull() override { return "1.0"; }
  std::string GetClientVersion() override { return "c"; }
  // The time-out is kept here, as a database specialisation keeps it.
  bool SetProp(int32_t id, const Variant& value) override {
    // The error hook's temporary time-out arrives through this id, so handling it here makes the
    // change visible in timeout.
    if (id == propConnectionTimeout) {
      timeout = value.ToInt32();
      return true;
    }
    return TZqConnection::SetProp(id, value);
  }
  bool GetProp(int32_t id, Variant& value) override {
    if (id == propConnectionTimeout) {
      value = Variant::Integer(timeout);
      return true;
    }
    return TZqConnection::GetProp(id, value);
  }

  // The cast is valid because GetTransactionClass makes the base build its internal transaction as
  // a TTestTransaction.
  TTestTransaction& Tx() { return static_cast<TTestTransaction&>(*GetInternalTransaction()); }

  int connects = 0;
  int disconnects = 0;
  int failConnects = 0;
  int timeout = 15;
  int timeoutAtDisconnect = -1;
};

// The base connection's answers only (no id of its own).
class TBareConnection : public TTestConnection {
 public:
  // The qualified call skips the time-out handling of the parent class, so ids are judged by the
  // base connection alone.
  bool SetProp(int32_t id, const Variant& value) override { return TZqConnection::SetProp(id, value); }
  bool GetProp(int32_t id, Variant& value) override { return TZqConnection::GetProp(id, value); }
};

// Builds the exact text of a refusal. InvalidProp("TZqConnection.GetProp", 16) gives "Internal
// error in TZqConnection.GetProp.", a CR LF, then "Invalid Prop: 16".
std::string InvalidProp(const char* op, int id) {
  return std::string("Internal error in ") + op + ".\r\nInvalid Prop: " + std::to_string(id);
}

// Joins class name and message so that one comparison checks both; an EZqError with the text
// "denied" gives "EZqError: denied". A call that doesn't throw yields "(no exception)", which
// fails the comparison readably. Exceptions outside the Exception hierarchy pass through to the
// test framework.
template <class F>
std::string ClassMessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "(no exception)";
}

// The hook is cleared on both sides of a test: before, so that a test starts without one, and
// after, so that no lambda outlives the locals it refers to.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCounters = Counters();
    TTestCommand::OnExecute = nullptr;
  }
  void TearDown() override { TTestCommand::OnExecute = nullptr; }
};

// ---- the property-id matrix ----------------------------------------------------

using Reader = std::function<Variant(TZqConnection&)>;

enum Kind { kText, kBool, kInt };
// What SetProp does with an id: sNone throws the invalid-prop error, sStore keeps the value, and
// sIgnore returns true but leaves the value at its default.
enum SetMode { sNone, sStore, sIgnore };

// One row describes the expected treatment of one id. Reading and writing are independent: id 16
// can be set but not read through GetProp, while id 26 can be read but not set.
struct PropRow {
  int id;
  Kind kind;
  SetMode cSet;
  // When false, GetProp must throw for the id, and a stored value can be checked through the
  // reader alone.
  bool cGet;
  Variant def;     // the connection's default (what GetProp or the reader answers)
  Reader reader;   // the field the id drives, where one exists
};

Variant VText(const char* s) { return Variant::String(s); }
Variant VBool(bool b) { return Variant::Boolean(b); }
Variant VInt(int n) { return Variant::Integer(n); }

// The table is the expected behaviour of the base connection, built once and shared. A change to
// which ids the connection accepts, or to a default, needs the matching row changed. Id 25 has
// neither a reader nor a GetProp answer, so for it the test can check just the refusal to read and
// that setting returns true.
const std::vector<PropRow>& ConnectionRows() {
  static const std::vector<PropRow> rows = {
      {1, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.GetUsername().c_str()); }},
      {2, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.GetPassword().c_str()); }},
      {3, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.GetServer().c_str()); }},
      {4, kInt, sIgnore, true, VInt(0), nullptr},
      {5, kBool, sStore, true, VBool(false), [](TZqConnection& c) { return VBool(c.GetAutoCommit()); }},
      {16, kBool, sStore, false, VBool(false), [](TZqConnection& c) { return VBool(c.GetConvertEOL()); }},
      {19, kBool, sStore, false, VBool(false), [](TZqConnection& c) { return VBool(c.GetFlag19()); }},
      {22, kInt, sStore, true, VInt(0), [](TZqConnection& c) { return VInt(c.GetIsolationLevel()); }},
      {24, kText, sIgnore, false, VText(""), [](TZqConnection& c) { return VText(c.GetDatabase().c_str()); }},
      {25, kInt, sIgnore, false, VInt(0), nullptr},
      {26, kInt, sNone, true, VInt(0), nullptr},
      {27, kBool, sStore, false, VBool(false), [](TZqConnection& c) { return VBool(c.GetTypeMapOption27()); }},
      {28, kBool, sStore, false, VBool(false), [](TZqConnection& c) { return VBool(c.GetTypeMapOption28()); }},
      {34, kInt, sStore, false, VInt(0), [](TZqConnection& c) { return VInt(c.GetSortCaseOption()); }},
      {35, kInt, sNone, true, VInt(0), nullptr},
      {47, kBool, sStore, true, VBool(true), [](TZqConnection& c) { return VBool(c.GetFlag47()); }},
      {50, kBool, sStore, true, VBool(false), [](TZqConnection& c) { return VBool(c.HttpOptions().Enabled); }},
      {51, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.HttpOptions().Url.c_str()); }},
      {52, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.HttpOptions().Username.c_str()); }},
      {53, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.HttpOptions().Password.c_str()); }},
      {54, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.HttpOptions().Token.c_str()); }},
      {55, kInt, sStore, true, VInt(0),
       [](TZqConnection& c) { return VInt(static_cast<int>(c.HttpOptions().AuthenticationType)); }},
      {56, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.HttpOptions().TrustServerCertificate); }},
      {57, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.ProxyOptions().Hostname.c_str()); }},
      {58, kInt, sStore, true, VInt(0), [](TZqConnection& c) { return VInt(c.ProxyOptions().Port); }},
      {59, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.ProxyOptions().Username.c_str()); }},
      {60, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.ProxyOptions().Password.c_str()); }},
      {61, kInt, sStore, true, VInt(0),
       [](TZqConnection& c) { return VInt(static_cast<int>(c.ProxyOptions().SocksVersion)); }},
      {62, kBool, sStore, true, VBool(true), [](TZqConnection& c) { return VBool(c.ProxyOptions().ResolveDNS); }},
      {63, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.ProxyOptions().UseSystemSettings); }},
      {64, kBool, sStore, true, VBool(false), [](TZqConnection& c) { return VBool(c.SSLOptions().Enabled); }},
      {65, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSLOptions().CA.c_str()); }},
      {66, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSLOptions().Cert.c_str()); }},
      {67, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSLOptions().Key.c_str()); }},
      {68, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSLOptions().Cipher.c_str()); }},
      {69, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.SSLOptions().IgnoreServerCertificateValidity); }},
      {70, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.SSLOptions().IgnoreServerCertificateConstraints); }},
      {71, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.SSLOptions().TrustServerCertificate); }},
      {72, kBool, sStore, true, VBool(false),
       [](TZqConnection& c) { return VBool(c.SSLOptions().IgnoreServerCertificateInsecurity); }},
      {73, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSLOptions().KeyPassword.c_str()); }},
      {74, kBool, sStore, true, VBool(false), [](TZqConnection& c) { return VBool(c.SSHOptions().Enabled); }},
      {75, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().Hostname.c_str()); }},
      {76, kInt, sStore, true, VInt(0), [](TZqConnection& c) { return VInt(c.SSHOptions().Port); }},
      {77, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().Username.c_str()); }},
      {78, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().Password.c_str()); }},
      {79, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().ClientKey.c_str()); }},
      {80, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().ServerKey.c_str()); }},
      {81, kText, sStore, true, VText(""), [](TZqConnection& c) { return VText(c.SSHOptions().Path.c_str()); }},
      {82, kText, sStore, true, VText(""),
       [](TZqConnection& c) { return VText(c.SSHOptions().ClientKeyPassword.c_str()); }},
      {101, kInt, sStore, true, VInt(0), [](TZqConnection& c) { return VInt(static_cast<int>(c.GetTimeKind())); }},
  };
  return rows;
}

// A value different from the default of the row.
Variant Sample(const PropRow& r) {
  // The sample must differ from the default, or a store could not be told from an ignored set.
  // Text becomes "v" plus the id, such as "v51", and a Boolean is negated, so id 47 with default
  // true is set to false.
  switch (r.kind) {
    case kText: return Variant::String("v" + std::to_string(r.id));
    case kBool:
      return VBool(!r.def.ToBool());
    default:
      // id % 4 + 1 lies between 1 and 4 and so never equals the integer default 0; id 58 gives 58
      // % 4 + 1 = 3. Id 101 would give 2, but it is converted to a TTimeKind, so it gets 1, the
      // value of tkUTC.
      return VInt(r.id == 101 ? 1 : r.id % 4 + 1);
  }
}

// Runs each row on a new connection, so that a value stored for one id can't hide a wrong default
// or a cross-effect in the next. Where a reader exists, the field is compared as well as GetProp,
// which shows that the id drives the intended field.
TEST_F(AccessTest, ConnectionPropertyMatrix) {
  std::set<int> known;
  for (const PropRow& r : ConnectionRows()) {
    // Names the id in a failure message, since the same assertions run for every row.
    SCOPED_TRACE("id " + std::to_string(r.id));
    known.insert(r.id);
    auto c = TZqConnection::Create<TBareConnection>();
    Variant v;
    // Defaults, through GetProp and through the field.
    if (r.cGet) {
      EXPECT_TRUE(c->GetProp(r.id, v));
      EXPECT_TRUE(VarSameValue(v, r.def)) << VarToStr(v);
      // The variant type must match as well as the value: an integer 0 is not accepted where a
      // Boolean false is expected.
      EXPECT_EQ(v.VType(), r.def.VType());
    } else {
      EXPECT_EQ(ClassMessageOf([&] { c->GetProp(r.id, v); }),
                "Exception: " + InvalidProp("TZqConnection.GetProp", r.id));
    }
    if (r.reader) {
      EXPECT_TRUE(VarSameValue(r.reader(*c), r.def));
    }
    // Setting: stored, ignored, or refused.
    Variant sample = Sample(r);
    if (r.cSet == sNone) {
      EXPECT_EQ(ClassMessageOf([&] { c->SetProp(r.id, sample); }),
                "Exception: " + InvalidProp("TZqConnection.SetProp", r.id));
      // A refused id has no stored value to compare, so the rest of the row doesn't apply.
      continue;
    }
    EXPECT_TRUE(c->SetProp(r.id, sample));
    // For an ignored id the set must succeed and yet change nothing, so the default is expected
    // again. Id 24 takes "v24" without an error while GetDatabase stays empty.
    Variant expected = r.cSet == sStore ? sample : r.def;
    if (r.reader) {
      EXPECT_TRUE(VarSameValue(r.reader(*c), expected)) << VarToStr(r.reader(*c));
    }
    if (r.cGet) {
      ASSERT_TRUE(c->GetProp(r.id, v));
      EXPECT_TRUE(VarSameValue(v, expected)) << VarToStr(v);
    }
  }
  // Every other id is refused by both operations with the exact message.
  auto c = TZqConnection::Create<TBareConnection>();
  // A sample of ids outside the table: negative, zero, gaps such as 6 and 29, the neighbours 83
  // and 102 of known ids, and large ones.
  for (int id : {-1, 0, 6, 7, 9, 20, 21, 23, 29, 31, 32, 40, 49, 83, 91, 92, 95, 96, 97, 100, 102, 1002, 50002}) {
    // Guards the two lists against each other: if a row is added for one of these ids, the test
    // stops here instead of reporting a misleading refusal error.
    ASSERT_EQ(known.count(id), 0u);
    Variant v;
    EXPECT_EQ(ClassMessageOf([&] { c->SetProp(id, VInt(1)); }),
              "Exception: " + InvalidProp("TZqConnection.SetProp", id));
    EXPECT_EQ(ClassMessageOf([&] { c->GetProp(id, v); }), "Exception: " + InvalidProp("TZqConnection.GetProp", id));
  }
}

// A transaction answers to two ids, the isolation level and the read-only flag. No connection is
// needed, because the values are just stored.
TEST_F(AccessTest, TransactionPropertyMatrix) {
  TZqTransaction t;
  Variant v;
  ASSERT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.ToInt32(), 0);
  ASSERT_TRUE(t.GetProp(propReadOnly, v));
  EXPECT_FALSE(v.ToBool());
  EXPECT_TRUE(t.SetProp(propIsolationLevel, VInt(3)));
  EXPECT_TRUE(t.SetProp(propReadOnly, VBool(true)));
  t.GetProp(propIsolationLevel, v);
  EXPECT_EQ(v.ToInt32(), 3);
  t.GetProp(propReadOnly, v);
  EXPECT_TRUE(v.ToBool());
  // Out-of-range levels are stored; the specialisation refuses them when it
  // starts a transaction.
  t.SetProp(propIsolationLevel, VInt(7));
  EXPECT_EQ(t.GetIsolationLevel(), 7);
  // The ids 1, 5, 24 and 101 are accepted by a connection's SetProp but must be refused here: the
  // two classes keep separate id sets, and the message names the class that refused.
  for (int id : {1, 5, 21, 24, 101}) {
    EXPECT_EQ(ClassMessageOf([&] { t.SetProp(id, VInt(1)); }),
              "Exception: " + InvalidProp("TZqTransaction.SetProp", id));
    EXPECT_EQ(ClassMessageOf([&] { t.GetProp(id, v); }), "Exception: " + InvalidProp("TZqTransaction.GetProp", id));
  }
}

// The conversion has to happen before the field is written, so a value that can't be converted
// throws and leaves the earlier one: the port stays 1080, and a null user name leaves the empty
// text.
TEST_F(AccessTest, FailedConversionKeepsTheField) {
  auto c = TZqConnection::Create<TBareConnection>();
  c->SetProp(propProxyPort, VInt(1080));
  EXPECT_ANY_THROW(c->SetProp(propProxyPort, VText("not a number")));
  EXPECT_EQ(c->ProxyOptions().Port, 1080);
  EXPECT_ANY_THROW(c->SetProp(propUserID, Variant::Null()));
  EXPECT_EQ(c->GetUsername(), "");
}

// Each parsed parameter is passed on to the connection under the property id given in AddParam.
// Synonyms are accepted on input, as "user" and "PWD" show, while the string read back uses the
// main name, "User ID".
TEST_F(AccessTest, ConnectionStringReachesTheConnection) {
  class TBuilder : public TZqConnectionStringBuilder {
   protected:
    void InitParams() override {
      AddParam(2, "User ID", {"User"}, propUserID, cpString, VText(""));
      AddParam(2, "Password", {"PWD"}, propPassword, cpString, VText(""));
      AddParam(2, "Use SSL", {}, propUseSSL, cpBoolean, VBool(false));
      AddParam(2, "Proxy Port", {}, propProxyPort, cpInteger, VInt(0));
    }
  };
  auto c = TZqConnection::Create<TBareConnection>();
  auto b = TConnectionStringBuilder::Create<TBuilder>(*c);
  b->SetConnectionString("user=bob;PWD=s;Use SSL=True;Proxy Port=3128");
  EXPECT_EQ(c->GetUsername(), "bob");
  EXPECT_EQ(c->GetPassword(), "s");
  EXPECT_TRUE(c->SSLOptions().Enabled);
  EXPECT_EQ(c->ProxyOptions().Port, 3128);
  EXPECT_NE(b->GetConnectionString().find("User ID=bob"), std::string::npos);
}

// ---- construction, connect, disconnect, assign ---------------------------------

TEST_F(AccessTest, NewConnectionState) {
  auto c = TZqConnection::Create<TTestConnection>();
  EXPECT_FALSE(c->GetConnected());
  EXPECT_TRUE(c->IsValid);
  EXPECT_TRUE(c->GetFlag47());
  EXPECT_EQ(c->GetTimeKind(), TTimeKind::tkLocal);
  EXPECT_EQ(c->Pool, nullptr);
  EXPECT_TRUE(c->OwnsHandle);
  EXPECT_FALSE(c->IsOwnConnection);
  ASSERT_NE(c->GetMapRules(), nullptr);
  EXPECT_TRUE(c->GetMapRules()->Enabled);
  // The internal transaction exists from construction and has its connection as sole member, so
  // ExecSQL and transaction calls need no set-up by the caller.
  TZqTransaction* t = c->GetInternalTransaction();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Connections().Count(), 1);
  EXPECT_EQ(t->Connections()[0], c.get());
  EXPECT_FALSE(t->GetInTransaction());
  // The dialect object is made once, on first use.
  TSQLInfo* info = c->GetSQLInfo();
  EXPECT_EQ(c->GetSQLInfo(), info);
  EXPECT_EQ(ClassMessageOf([&] { c->DtcEnlist(nullptr); }), "Exception: MS DTC transactions not supported");
}

TEST_F(AccessTest, ConnectAndDisconnect) {
  auto c = TZqConnection::Create<TTestConnection>();
  // Made false on purpose, so that the later check proves that connecting marks the connection
  // valid again.
  c->IsValid = false;
  // The tick count is cut to 32 bits and can wrap between the reads, so the check below compares
  // differences, not values. With before = 0xFFFFFFF0, a stamp of 5 and after = 0x10, it compares
  // 21 with 32 and holds, where a direct "before <= stamp" would fail.
  uint32_t before = static_cast<uint32_t>(GetTickCount64());
  c->Connect("");
  uint32_t after = static_cast<uint32_t>(GetTickCount64());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_TRUE(c->IsValid);
  EXPECT_LE(c->ConnectTime - before, after - before);  // stamped between the two reads (mod 2^32)
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
}

// The source gets values that differ from the defaults, an open link and a running transaction, so
// that both the copied settings and the state that must stay behind show up in the target.
TEST_F(AccessTest, AssignCopiesSettingsNotState) {
  auto a = TZqConnection::Create<TTestConnection>();
  auto b = TZqConnection::Create<TTestConnection>();
  a->SetProp(propUserID, VText("u"));
  a->SetProp(propPassword, VText("p"));
  a->SetProp(propDataSource, VText("h"));
  a->SetProp(propTypeMapOption27, VBool(true));
  // The default of this flag is true, so false is the value that proves the copy.
  a->SetProp(propConnectionFlag47, VBool(false));
  a->SetProp(propTimeKind, VInt(1));
  a->SetProp(propSSLCACert, VText("ca.pem"));
  a->SetProp(propSSHPort, VInt(22));
  a->SetProp(propProxyHostName, VText("proxy"));
  a->SetProp(propHttpUrl, VText("http://x/t.php"));
  a->SetProp(propAutoCommitMode, VBool(true));
  int called = 0;
  a->OnError = [&](Exception&, bool&, uint8_t&, int, bool&, bool&) { ++called; };
  a->Connect("");
  a->Tx().StartTransaction();

  b->Assign(*a);
  EXPECT_EQ(b->GetUsername(), "u");
  EXPECT_EQ(b->GetPassword(), "p");
  EXPECT_EQ(b->GetServer(), "h");
  EXPECT_TRUE(b->GetTypeMapOption27());
  EXPECT_FALSE(b->GetFlag47());
  EXPECT_EQ(b->GetTimeKind(), TTimeKind::tkUTC);
  EXPECT_EQ(b->SSLOptions().CA, "ca.pem");
  EXPECT_EQ(b->SSHOptions().Port, 22);
  EXPECT_EQ(b->ProxyOptions().Hostname, "proxy");
  EXPECT_EQ(b->HttpOptions().Url, "http://x/t.php");
  ASSERT_TRUE(b->OnError);
  // Auto-commit was switched on in the source but isn't carried over; it counts as state here,
  // like the open link and the running transaction.
  EXPECT_FALSE(b->GetAutoCommit());
  EXPECT_FALSE(b->GetConnected());
  EXPECT_FALSE(b->GetInternalTransaction()->GetInTransaction());
  EXPECT_NE(b->GetInternalTransaction(), a->GetInternalTransaction());
}

// ---- error hook -------------------------------------------------------------------

struct HandlerLog {
  std::vector<int> attempts;
  // The reconnect flag as the handler receives it, logged before the handler changes it. It is
  // false on the first pass and true on a pass that follows a failed reconnect.
  std::vector<bool> reconnectIn;
};

// A connected connection whose every reconnect fails; its handler logs the
// passes and asks for a reconnect while wants(attempt) says so.
std::unique_ptr<TTestConnection> FailingLink(HandlerLog& log, std::function<bool(int)> wants) {
  auto c = TZqConnection::Create<TTestConnection>();
  c->Connect("");
  // Set after the first Connect, so the link is up and just the reconnects fail. The number has to
  // stay above kMaxReconnectAttempts, or a late attempt would succeed.
  c->failConnects = 1000;
  // The log is captured by reference and must outlive the connection, so callers declare it first;
  // wants is copied because it is a parameter of this function.
  c->OnError = [&log, wants](Exception&, bool&, uint8_t&, int attempt, bool&, bool& reconnect) {
    log.attempts.push_back(attempt);
    log.reconnectIn.push_back(reconnect);
    reconnect = wants(attempt);
  };
  return c;
}

// Without a handler nobody can ask for a reconnect, so the hook leaves both the fail flag and the
// link as they were.
TEST_F(AccessTest, DoErrorWithoutHandlerDoesNothing) {
  auto c = TZqConnection::Create<TTestConnection>();
  c->Connect("");
  EZqError e(2013, "lost");
  bool fail = true;
  c->DoError(e, fail);
  EXPECT_TRUE(fail);
  EXPECT_EQ(c->connects, 1);
  EXPECT_EQ(c->disconnects, 0);
}

// Follows one complete pass: the handler is called with attempt 0, the link is closed under a
// short time-out, one Connect succeeds, OnReconnected fires, and EFailOver leaves DoError carrying
// the handler's retry mode. The caller sees that exception instead of a normal return.
TEST_F(AccessTest, SuccessfulReconnectRaisesFailOver) {
  auto c = TZqConnection::Create<TTestConnection>();
  c->Connect("");
  HandlerLog log;
  c->OnError = [&](Exception&, bool& fail, uint8_t& retryMode, int attempt, bool& raiseFailOver, bool& reconnect) {
    log.attempts.push_back(attempt);
    log.reconnectIn.push_back(reconnect);
    EXPECT_TRUE(fail);
    EXPECT_EQ(retryMode, 0);
    EXPECT_FALSE(raiseFailOver);
    retryMode = 7;
    raiseFailOver = true;
    reconnect = true;
  };
  int reconnected = 0;
  c->OnReconnected = [&] { ++reconnected; };
  EZqError e(2013, "lost");
  bool fail = true;
  try {
    c->DoError(e, fail);
    FAIL() << "no fail-over";
  } catch (const EFailOver& f) {
    EXPECT_EQ(f.RetryMode, 7);
    EXPECT_EQ(f.Message(), "");
  }
  EXPECT_EQ(log.attempts, std::vector<int>({0}));
  EXPECT_EQ(log.reconnectIn, std::vector<bool>({false}));
  EXPECT_EQ(c->disconnects, 1);
  EXPECT_EQ(c->timeoutAtDisconnect, 1);  // shortened for the disconnect only
  EXPECT_EQ(c->timeout, 15);
  // The first Connect of the test plus one reconnect.
  EXPECT_EQ(c->connects, 2);
  EXPECT_EQ(reconnected, 1);
  EXPECT_TRUE(c->Reconnected);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_FALSE(c->GetInErrorHandler());
}

// With raiseFailOver left false, DoError returns normally after the reconnect, and the handler's
// fail = false reaches the caller's variable.
TEST_F(AccessTest, ReconnectWithoutFailOverReturns) {
  auto c = TZqConnection::Create<TTestConnection>();
  c->Connect("");
  c->OnError = [&](Exception&, bool& fail, uint8_t&, int, bool&, bool& reconnect) {
    reconnect = true;
    fail = false;
  };
  EZqError e(2006, "gone");
  bool fail = true;
  c->DoError(e, fail);
  EXPECT_FALSE(fail);
  EXPECT_TRUE(c->Reconnected);
  EXPECT_EQ(c->connects, 2);
}

// A handler that keeps asking for a reconnect must not loop forever. After kMaxReconnectAttempts
// failed tries the hook reports the failure once, marks the connection closed and returns with the
// fail flag still true.
TEST_F(AccessTest, ReconnectAttemptsAreBounded) {
  HandlerLog log;
  auto c = FailingLink(log, [](int) { return true; });
  int failedCalls = 0;
  bool connectedDuringReport = false;
  c->OnReconnectFailed = [&] {
    ++failedCalls;
    connectedDuringReport = c->GetConnected();
    // An exception from this callback must not leave DoError, or it would replace the error being
    // handled; the call below isn't wrapped, so an escape would fail the test.
    throw Exception("swallowed");
  };
  EZqError e(2013, "lost");
  bool fail = true;
  c->DoError(e, fail);
  std::vector<int> expected;
  for (int i = 0; i < TZqConnection::kMaxReconnectAttempts; ++i) expected.push_back(i);
  EXPECT_EQ(log.attempts, expected);
  // The handler sees its own earlier request again: reconnect is false on entry to pass 0 and
  // still true on entry to pass 1.
  EXPECT_FALSE(log.reconnectIn[0]);
  EXPECT_TRUE(log.reconnectIn[1]);
  EXPECT_EQ(c->connects, 1 + TZqConnection::kMaxReconnectAttempts);
  EXPECT_EQ(c->disconnects, 1);  // only before the first attempt
  EXPECT_EQ(failedCalls, 1);
  // The connected state is still true while OnReconnectFailed runs and is cleared afterwards, so
  // code in that callback can't use GetConnected to learn that the link is down.
  EXPECT_TRUE(connectedDuringReport);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_FALSE(c->Reconnected);
  EXPECT_TRUE(fail);
  EXPECT_FALSE(c->GetInErrorHandler());
}

// Passes 0 and 1 ask for a reconnect and both fail; pass 2 declines, which ends the loop. That
// makes three handler calls, and three connects: the first one plus two tries. Giving up is
// reported in the same way as running out of attempts.
TEST_F(AccessTest, HandlerThatGivesUpGetsReconnectFailed) {
  HandlerLog log;
  auto c = FailingLink(log, [](int attempt) { return attempt < 2; });  // two tries, then give up
  int failedCalls = 0;
  c->OnReconnectFailed = [&] { ++failedCalls; };
  EZqError e(2013, "lost");
  bool fail = true;
  c->DoError(e, fail);
  EXPECT_EQ(log.attempts, std::vector<int>({0, 1, 2}));
  EXPECT_EQ(c->connects, 3);
  EXPECT_EQ(failedCalls, 1);
}

// A statement run inside the handler may fail and reach the hook again; the in-handler flag turns
// that inner call into a no-op, without which this handler would recurse endlessly. The flag must
// also be cleared when the handler throws, or later errors would be ignored.
TEST_F(AccessTest, HandlerExceptionPropagatesAndHookIsNotReentered) {
  auto c = TZqConnection::Create<TTestConnection>();
  int calls = 0;
  c->OnError = [&](Exception& e, bool& fail, uint8_t&, int, bool&, bool&) {
    ++calls;
    EXPECT_TRUE(c->GetInErrorHandler());
    c->DoError(e, fail);  // ignored while the handler runs
    throw Exception("from handler");
  };
  EZqError e(1, "x");
  bool fail = true;
  EXPECT_EQ(ClassMessageOf([&] { c->DoError(e, fail); }), "Exception: from handler");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(c->GetInErrorHandler());
}

// The handler's fail flag decides what the caller of RaiseError sees: the original error when it
// stays true, or EAbort when the handler clears it.
TEST_F(AccessTest, RaiseErrorProtocol) {
  auto c = TZqConnection::Create<TTestConnection>();
  // No handler: the error itself.
  EXPECT_EQ(ClassMessageOf([&] { c->RaiseError(EZqError(1045, "denied")); }), "EZqError: denied");
  // A handler that keeps the failure: the error, with its class and code.
  c->OnError = [](Exception&, bool&, uint8_t&, int, bool&, bool&) {};
  try {
    c->RaiseError(EZqError(1045, "denied"));
  } catch (const EZqError& e) {
    EXPECT_EQ(e.ErrorCode(), 1045);
  }
  // A handler that clears it: the silent abort.
  c->OnError = [](Exception&, bool& fail, uint8_t&, int, bool&, bool&) { fail = false; };
  EXPECT_THROW(c->RaiseError(EZqError(1045, "denied")), EAbort);
}

// ---- pool hand-back ----------------------------------------------------------------

class TTestPool : public TZqConnectionPool {
 public:
  // Records the hand-back without taking ownership; the return value tells the connection whether
  // the pool kept it, which decides whether it registers with its IO handler.
  bool ReturnConnection(TZqConnection* connection) override {
    returned.push_back(connection);
    return keep;
  }
  std::vector<TZqConnection*> returned;
  bool keep = true;
};

class TTestIOHandler : public TZqIOHandler {
 public:
  // Never opens a handle, because the pool test needs just the client list that the base class
  // keeps.
  std::unique_ptr<TZqIOHandle> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                       const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
    return nullptr;
  }
};

TEST_F(AccessTest, ReturnToPool) {
  auto c = TZqConnection::Create<TTestConnection>();
  // A connection without a pool can't be handed back, and this is treated as a programming error,
  // hence the assertion exception.
  EXPECT_THROW(c->ReturnToPool(), EAssertionFailed);
  TTestPool pool;
  TTestIOHandler handler;
  c->Pool = &pool;
  c->IOHandler = &handler;
  c->OnError = [](Exception&, bool&, uint8_t&, int, bool&, bool&) {};
  c->ReturnToPool();
  // The handler belongs to the borrower, so it is removed on hand-back and can't be called for the
  // next user of the pooled connection.
  EXPECT_FALSE(c->OnError);
  ASSERT_EQ(pool.returned.size(), 1u);
  EXPECT_EQ(pool.returned[0], c.get());
  ASSERT_EQ(handler.Clients().size(), 1u);
  EXPECT_EQ(handler.Clients()[0], c.get());
  pool.keep = false;
  c->ReturnToPool();
  EXPECT_EQ(handler.Clients().size(), 1u);  // not registered again when dropped
}

// ---- internal statement caches --------------------------------------------------

TEST_F(AccessTest, ExecSQLReusesOneCommand) {
  // The connection keeps one idle command in a slot: ExecSQL takes it out, runs it and puts it
  // back. A second call finds it there, so two statements create one command.
  auto c = TZqConnection::Create<TTestConnection>();
  c->ExecSQL("SET a = 1");
  c->ExecSQL("SET b = 2");
  EXPECT_EQ(gCounters.commandsCreated, 1);
  EXPECT_EQ(gCounters.commandsLive, 1);
  EXPECT_EQ(gCounters.executed, std::vector<std::string>({"SET a = 1", "SET b = 2"}));
  // A failing statement still returns the command to the slot.
  EXPECT_THROW(c->ExecSQL("fail"), EZqError);
  c->ExecSQL("SET c = 3");
  EXPECT_EQ(gCounters.commandsCreated, 1);
  // The slot owns its command, so destroying the connection must free it.
  c.reset();
  EXPECT_EQ(gCounters.commandsLive, 0);
}

// While "outer" runs, its command is out of the slot, so "inner" finds the slot empty and creates
// a second one. The inner call ends first and fills the slot, so the outer command is surplus and
// is freed.
TEST_F(AccessTest, NestedExecSQLUsesASecondCommand) {
  auto c = TZqConnection::Create<TTestConnection>();
  std::vector<TZqCommand*> seen;
  TTestCommand::OnExecute = [&](TTestCommand& cmd) {
    seen.push_back(&cmd);
    EXPECT_EQ(cmd.GetConnection(), c.get());
    if (cmd.sql_ == "outer") c->ExecSQL("inner");
  };
  c->ExecSQL("outer");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(gCounters.commandsCreated, 2);
  EXPECT_EQ(gCounters.commandsLive, 1);  // the inner one kept, the outer freed
  TTestCommand::OnExecute = [&](TTestCommand& cmd) { seen.push_back(&cmd); };
  c->ExecSQL("again");
  // The command reused here is the one made for "inner", which shows which of the two stayed in
  // the slot.
  EXPECT_EQ(seen.back(), seen[1]);
}

TEST_F(AccessTest, CommandNotReusableIsReplaced) {
  class TFreshConnection : public TTestConnection {
   public:
    // Lets a connection veto reuse: each call then creates a new command, while the one from the
    // previous call is freed, so two calls create two and leave one alive.
    bool IsCommandReusable(TZqCommand*) override { return false; }
  };
  auto c = TZqConnection::Create<TFreshConnection>();
  c->ExecSQL("a");
  c->ExecSQL("b");
  EXPECT_EQ(gCounters.commandsCreated, 2);
  EXPECT_EQ(gCounters.commandsLive, 1);
}

TEST_F(AccessTest, OpenSQLAndTheRecordSetCache) {
  auto c = TZqConnection::Create<TTestConnection>();
  // An empty result comes back as null, so the caller has nothing to release, and the record set
  // returns to the slot by itself.
  EXPECT_EQ(c->OpenSQL("empty"), nullptr);
  EXPECT_EQ(gCounters.recordSetsCreated, 1);
  EXPECT_EQ(gCounters.recordSetsLive, 1);  // kept in the slot
  // A non-null result is on loan: it stays out of the slot until ReleaseRecordSet gets it back.
  TZqRecordSet* rs = c->OpenSQL("SELECT 1");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(gCounters.recordSetsCreated, 1);
  auto* trs = static_cast<TTestRecordSet*>(rs);
  EXPECT_EQ(trs->connection_, c.get());
  // Compares the whole map, so an extra option set by OpenSQL fails here as well as a missing or
  // changed one.
  EXPECT_EQ(trs->props, (std::map<int32_t, bool>{{12, true}, {14, true}, {15, false}}));
  EXPECT_TRUE(rs->Active);
  // While it is out, another OpenSQL makes a second one; the surplus goes.
  TZqRecordSet* rs2 = c->OpenSQL("SELECT 2");
  ASSERT_NE(rs2, nullptr);
  EXPECT_EQ(gCounters.recordSetsCreated, 2);
  // The pointer is taken by reference and set to null, so the caller can't go on using a record
  // set that may be freed or lent again. The first release fills the slot; the second finds it
  // full, and its record set is destroyed.
  c->ReleaseRecordSet(rs);
  EXPECT_EQ(rs, nullptr);
  c->ReleaseRecordSet(rs2);
  EXPECT_EQ(gCounters.recordSetsLive, 1);
  TZqRecordSet* none = nullptr;
  // Releasing null is allowed, so callers can release the result of OpenSQL without checking for
  // an empty one.
  c->ReleaseRecordSet(none);
  // A failing open frees the record set and leaves the slot empty.
  EXPECT_THROW(c->OpenSQL("fail"), EZqError);
  EXPECT_EQ(gCounters.recordSetsLive, 0);
  EXPECT_EQ(c->OpenSQL("empty"), nullptr);
  EXPECT_EQ(gCounters.recordSetsCreated, 3);
}

// ---- transaction --------------------------------------------------------------------

TEST_F(AccessTest, TransactionMembersAndChecks) {
  TZqTransaction t;
  auto c = TZqConnection::Create<TTestConnection>();
  // The result tells whether the member list changed: adding a present connection or removing an
  // absent one returns false and is no error.
  EXPECT_TRUE(t.AddConnection(c.get()));
  EXPECT_FALSE(t.AddConnection(c.get()));
  EXPECT_EQ(t.Connections().Count(), 1);
  EXPECT_TRUE(t.RemoveConnection(c.get()));
  EXPECT_FALSE(t.RemoveConnection(c.get()));
  EXPECT_EQ(ClassMessageOf([&] { t.CheckActive(); }), "Exception: Can't perform operation on inactive transaction");
  EXPECT_NO_THROW(t.CheckInactive());
  EXPECT_EQ(ClassMessageOf([&] { t.StartTransaction(); }),
            "Exception: The TZqTransaction.StartTransaction procedure must be overriden");
  EXPECT_EQ(ClassMessageOf([&] { t.Commit(); }), "Exception: The TZqTransaction.Commit procedure must be overriden");
  EXPECT_EQ(ClassMessageOf([&] { t.Rollback(); }),
            "Exception: The TZqTransaction.Rollback procedure must be overriden");
  // The three savepoint methods share one signature, so pointers to members let a single check
  // cover them.
  for (auto op : {&TZqTransaction::Savepoint, &TZqTransaction::ReleaseSavepoint,
                  &TZqTransaction::RollbackToSavepoint})
    EXPECT_EQ(ClassMessageOf([&] { (t.*op)("s"); }), "Exception: Operation is not supported by the database");
  t.Lock();
  // The same thread takes the lock twice, which would block forever with a plain mutex; each Lock
  // needs its own Unlock.
  t.Lock();  // re-entrant
  t.Unlock();
  t.Unlock();
}

TEST_F(AccessTest, TransactionStatementsAndState) {
  auto c = TZqConnection::Create<TTestConnection>();
  TTestTransaction& t = c->Tx();
  // Refused before anything is sent, so no BEGIN from this call appears in the list of executed
  // statements checked further down.
  EXPECT_EQ(ClassMessageOf([&] { t.StartTransaction(); }),
            "Exception: One of the connections in the transaction is not active");
  c->Connect("");
  t.StartTransaction();
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_EQ(ClassMessageOf([&] { t.StartTransaction(); }), "Exception: Can't perform operation on active transaction");
  EXPECT_EQ(ClassMessageOf([&] { t.CheckInactive(); }), "Exception: Can't perform operation on active transaction");
  t.Commit();
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_EQ(ClassMessageOf([&] { t.Commit(); }), "Exception: Can't perform operation on inactive transaction");
  t.StartTransaction();
  t.Rollback();
  EXPECT_EQ(gCounters.executed, std::vector<std::string>({"BEGIN", "COMMIT", "BEGIN", "ROLLBACK"}));

  // Member count checks.
  TTestTransaction lone;
  EXPECT_EQ(ClassMessageOf([&] { lone.StartTransaction(); }), "Exception: There are no connections in the transaction");
  auto c2 = TZqConnection::Create<TTestConnection>();
  lone.AddConnection(c.get());
  lone.AddConnection(c2.get());
  // Neither the open link of the first member nor the closed one of the second matters here: the
  // number of members is checked before their state.
  EXPECT_EQ(ClassMessageOf([&] { lone.StartTransaction(); }),
            "Exception: There are more than one connection in the transaction");
}

TEST_F(AccessTest, MirroredTransactionSendsNoEndStatement) {
  auto a = TZqConnection::Create<TTestConnection>();
  auto b = TZqConnection::Create<TTestConnection>();
  a->Connect("");
  b->Connect("");
  a->Tx().StartTransaction();
  // Copies the state of a transaction that was started elsewhere. Since this one didn't send the
  // BEGIN, it must not send the end either, so its statements are switched off while it counts as
  // active.
  b->Tx().AssignConnect(a->Tx());
  EXPECT_TRUE(b->Tx().GetInTransaction());
  EXPECT_FALSE(b->Tx().GetIssueStatements());
  // Drops the BEGIN sent by the first connection, so that the list shows what the mirrored Commit
  // sends.
  gCounters.executed.clear();
  b->Tx().Commit();
  EXPECT_FALSE(b->Tx().GetInTransaction());
  EXPECT_TRUE(gCounters.executed.empty());
  // The next transaction it starts itself issues its statements again.
  b->Tx().StartTransaction();
  EXPECT_TRUE(b->Tx().GetIssueStatements());
}

// Whether a failed end statement closes the transaction depends on the error: after a server error
// the transaction still exists and can be ended again, but with a lost link there is nothing left
// to end, and keeping it open would block the next StartTransaction.
TEST_F(AccessTest, LostLinkEndsTheTransaction) {
  auto c = TZqConnection::Create<TTestConnection>();
  c->Connect("");
  TTestTransaction& t = c->Tx();

  // Any other failure of COMMIT leaves the transaction open.
  t.StartTransaction();
  t.nextEnd = "fail";
  EXPECT_THROW(t.Commit(), EZqError);
  EXPECT_TRUE(t.GetInTransaction());

  // A COMMIT lost with the link: the error propagates, the transaction is
  // over, and a new one can start.
  t.nextEnd = "lost";
  // The transaction is still open after the failed try above, so this Commit needs no new start.
  try {
    t.Commit();
    FAIL() << "no error";
  } catch (const EZqError& e) {
    EXPECT_EQ(e.ErrorCode(), 2013);
  }
  EXPECT_FALSE(t.GetInTransaction());
  t.nextEnd.clear();
  t.StartTransaction();

  // The same for ROLLBACK.
  t.nextEnd = "lost";
  EXPECT_THROW(t.Rollback(), EZqError);
  EXPECT_FALSE(t.GetInTransaction());
  t.nextEnd.clear();

  // Disconnecting resets it too, also a mirrored one.
  t.StartTransaction();
  // LinkClosed resets the transaction without sending a ROLLBACK, since there is no link left to
  // send it over.
  c->Disconnect();
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_TRUE(t.GetIssueStatements());
  c->Connect("");
  EXPECT_NO_THROW(t.StartTransaction());

  // The decision rests on the code of an EZqError: 2006 counts as a lost link, 1205 doesn't, and a
  // plain Exception carries no code, so a message that happens to read "2013" isn't mistaken for
  // one.
  EXPECT_TRUE(t.IsLinkLostError(EZqError(2006, "gone")));
  EXPECT_FALSE(t.IsLinkLostError(EZqError(1205, "lock wait")));
  EXPECT_FALSE(t.IsLinkLostError(Exception("2013")));
}

}  // namespace
}  // namespace zq
