// The MySQL connection and transaction against the test MariaDB server:
// literals read back by the server with SELECT HEX(..) in both escaping
// modes and several character sets, SET NAMES, isolation levels, read-only
// transactions, savepoints, warnings and the loss of the link.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/TestServer.h"
#include "memdata/MemData.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApiDirect.h"

using namespace zq;

namespace {

// Sessions are opened on a live server, and what the client believes about them is compared with
// what the server reports. Most text checks run through ServerHex, which has the connection build
// a literal, sends it inside SELECT HEX(..) and reads the digits back through One, to be compared
// with UpperHex of the bytes expected. Escaping depends on the session's sql_mode and character
// set, so tests switch those first and build literals afterwards. Transaction tests work on the
// connection's internal transaction and use a second session where a row must be seen, or the link
// cut, from outside.
std::unique_ptr<TMySQLConnection> OpenConnection(const zqtest::ServerSettings& s, const std::string& charset = "",
                                                 const std::string& password = "") {
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(s.user));
  // An empty password means the configured one, so a login without a password can't be made
  // through this helper.
  c->SetProp(propPassword, Variant::String(password.empty() ? s.password : password));
  c->SetProp(propDataSource, Variant::String(s.host));
  c->SetProp(propPort, Variant::Integer(s.port));
  c->SetProp(propDatabase, Variant::String(s.database));
  if (!charset.empty()) c->SetProp(propCharacterSet, Variant::String(charset));
  c->Connect("");
  return c;
}

std::string UpperHex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a signed char, 0xE9 is -23 and its shifted value would index in
  // front of the digit table.
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// Gives the first field of the first row. No rows, an empty row and SQL NULL all come back as
// "<null>", so a caller can't tell them apart.
std::string One(TMySQLConnection& c, const std::string& sql) {
  auto rows = c.QueryDirect(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<null>";
  return *rows[0][0];
}

// What the server makes of the literal of value.
std::string ServerHex(TMySQLConnection& c, uint16_t type, const Variant& value) {
  // HEX answers in plain ASCII digits, so the comparison doesn't depend on how result text is
  // converted. A text literal shows its bytes in the session's character set: "café" over a latin1
  // session gives 636166E9.
  std::string sql = "SELECT HEX(";
  c.AppendValueToSQL(sql, type, 0, value, false, true);
  sql += ")";
  return One(c, sql);
}

void SetNoBackslashEscapes(TMySQLConnection& c, bool on) {
  c.ExecuteDirect(on ? "SET SESSION sql_mode = CONCAT(@@session.sql_mode, ',NO_BACKSLASH_ESCAPES')"
                     : "SET SESSION sql_mode = REPLACE(@@session.sql_mode, 'NO_BACKSLASH_ESCAPES', '')");
  // The server's mode and the client's flag have to change together, since the next literal is
  // escaped by the flag. A failed ASSERT here leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(c.GetBackslashEscapes(), !on);
  Variant v;
  c.GetProp(propBackslashEscapes, v);
  ASSERT_EQ(v.ToBool(), !on);
}

TEST(MyConnectionServer, WrongPasswordRaisesEMyError) {
  ZQ_REQUIRE_SERVER();
  try {
    // The password must be non-empty, or OpenConnection would put the configured one in its place
    // and log in.
    OpenConnection(server, "", "wrong-password");
    FAIL() << "connected with a wrong password";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1045);
    EXPECT_NE(e.Message().find("Access denied"), std::string::npos) << e.Message();
  }
}

TEST(MyConnectionServer, EveryByteRoundTrips) {
  ZQ_REQUIRE_SERVER();
  // With the binary set the server converts nothing, so even a string value may hold bytes that
  // aren't valid UTF-8.
  auto c = OpenConnection(server, "binary");
  EXPECT_EQ(One(*c, "SELECT @@character_set_client"), "binary");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  TBytes bytes(all.begin(), all.end());
  for (bool nbe : {false, true}) {
    SCOPED_TRACE(nbe ? "NO_BACKSLASH_ESCAPES" : "backslash escapes");
    // The modes need different literals for the same byte: a backslash is written twice while it
    // escapes, but under NO_BACKSLASH_ESCAPES two backslashes would be stored as two bytes.
    SetNoBackslashEscapes(*c, nbe);
    EXPECT_EQ(ServerHex(*c, dtVarBytes, Variant::ByteArray(bytes)), UpperHex(all));
    EXPECT_EQ(ServerHex(*c, dtString, Variant::String(all)), UpperHex(all));
    EXPECT_EQ(ServerHex(*c, dtBlob, Variant::ByteArray(bytes)), UpperHex(all));
  }
}

TEST(MyConnectionServer, RandomUtf8RoundTrips) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  EXPECT_EQ(One(*c, "SELECT @@character_set_client"), "utf8mb4");
  // A fixed seed gives the same texts on each run, so a failing round can be repeated. The
  // generator isn't reseeded between the modes, so each mode gets its own texts.
  std::mt19937 rng(17);
  for (bool nbe : {false, true}) {
    SetNoBackslashEscapes(*c, nbe);
    for (int round = 0; round < 20; ++round) {
      std::u32string cps;
      for (int i = 0; i < 64; ++i) {
        uint32_t cp;
        switch (rng() % 4) {
          // Ten characters, the first of them NUL, which rng() % 10 can all reach without touching
          // the terminator. Percent and underscore belong here because the server keeps the
          // backslash of \% and \_ in an ordinary string, so escaping them would change the value.
          case 0: cp = "\0\n\r\x1A\"'\\%_`"[rng() % 10]; break;
          case 1: cp = 0x20 + rng() % 0x60; break;
          // Ranges from 0x80 to 0xD77F, which gives two-byte and three-byte forms and ends below
          // the surrogates.
          case 2: cp = 0x80 + rng() % 0xD700; break;
          // The largest value is 0x10000 + 0xFFFFE = 0x10FFFE, still inside Unicode, and each of
          // these takes four bytes.
          default: cp = 0x10000 + rng() % 0xFFFFF; break;
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 'x';
        cps += static_cast<char32_t>(cp);
      }
      std::string utf8;
      for (char32_t cp : cps) {
        if (cp < 0x80) {
          utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8 += static_cast<char>(0xC0 | (cp >> 6));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          // Three bytes carry 4, 6 and 6 bits: U+4E2D splits into 4, 0x38 and 0x2D and becomes E4
          // B8 AD.
          utf8 += static_cast<char>(0xE0 | (cp >> 12));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8 += static_cast<char>(0xF0 | (cp >> 18));
          utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      ASSERT_EQ(ServerHex(*c, dtString, Variant::String(utf8)), UpperHex(utf8)) << "round " << round;
    }
  }
}

// Text of the multi-byte connections: every double-byte character whose
// trailing byte is the backslash, among quotes, backslashes and NULs.
TEST(MyConnectionServer, MultiByteCharsetsRoundTrip) {
  ZQ_REQUIRE_SERVER();
  for (const char* cs : {"gbk", "big5", "sjis", "cp932"}) {
    SCOPED_TRACE(cs);
    auto c = OpenConnection(server, cs);
    EXPECT_EQ(One(*c, "SELECT @@character_set_client"), cs);
    // The explicit length takes the five characters a, quote, backslash, double quote and newline.
    // The NUL is appended as a counted string, because a plain C string would end at it.
    std::string text = std::string("a'\\\"\n", 5) + std::string(1, '\0');
    int dangerous = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      std::string pair = {static_cast<char>(lead), '\\'};
      const std::string character = CharsetToUtf8(pair, cs);
      // EF BF BD is U+FFFD, the replacement character, which marks a pair that didn't convert.
      if (character.find("\xEF\xBF\xBD") != std::string::npos) continue;  // not a character of this set
      text += character;
      // The quote comes straight after the 0x5C trailing byte. If that byte were handled as a
      // backslash of its own, this quote would be read wrongly and the literal would end early or
      // change.
      text += "'";
      ++dangerous;
    }
    // Guards against a conversion that rejects nearly every pair, which would leave the round trip
    // below with almost nothing to prove.
    EXPECT_GT(dangerous, 10);
    std::string expected = UpperHex(Utf8ToCharset(text, cs));
    // Bytes BF 27 5C 81 5C 27: lead bytes stand before a quote and a backslash. As binary data
    // they must return unchanged, whatever characters the session's set would make of them.
    std::string bytes = "\xbf'\\\x81\\'";
    for (bool nbe : {false, true}) {
      SCOPED_TRACE(nbe ? "NO_BACKSLASH_ESCAPES" : "backslash escapes");
      SetNoBackslashEscapes(*c, nbe);
      EXPECT_EQ(ServerHex(*c, dtString, Variant::String(text)), expected);
      EXPECT_EQ(ServerHex(*c, dtVarBytes, Variant::ByteArray(TBytes(bytes.begin(), bytes.end()))), UpperHex(bytes));
    }
    // Text read back arrives as UTF-8 again.
    EXPECT_EQ(c->DecodeText(*c->QueryDirect("SELECT CONVERT(X'" + UpperHex(Utf8ToCharset("\xe8\xa1\xa8", cs)) +
                                            "' USING " + cs + ")")[0][0]),
              "\xe8\xa1\xa8");
  }
}

TEST(MyConnectionServer, SetNamesAndFourByteCharacters) {
  ZQ_REQUIRE_SERVER();
  auto def = OpenConnection(server);
  EXPECT_EQ(def->EffectiveCharset(), "utf8mb4");
  EXPECT_EQ(def->MaxBytesPerChar(), 4);
  auto three = OpenConnection(server, "utf8");
  // As the server names it now (utf8mb3 on newer servers).
  EXPECT_EQ(three->EffectiveCharset().substr(0, 4), "utf8");
  EXPECT_NE(three->EffectiveCharset(), "utf8mb4");
  EXPECT_EQ(One(*three, "SELECT @@character_set_client").substr(0, 4), "utf8");
  EXPECT_NE(One(*three, "SELECT @@character_set_client"), "utf8mb4");
  // A set the table does not know never reaches SET NAMES.
  EXPECT_THROW(def->SetProp(propCharacterSet, Variant::String("latin1' ; SET @x='")), Exception);
  EXPECT_EQ(def->EffectiveCharset(), "utf8mb4");

  // Four characters in ten bytes: two ASCII letters and two characters of four bytes each, which a
  // three-byte utf8 column or session can't hold.
  const std::string emoji = "a\xf0\x9f\x98\x80z\xf0\x9d\x84\x9e";
  def->ExecuteDirect("CREATE TEMPORARY TABLE t4 (s VARCHAR(20) CHARACTER SET utf8mb4)");
  std::string insert = "INSERT INTO t4 VALUES (";
  def->AppendValueToSQL(insert, dtString, 0, Variant::String(emoji), false, true);
  def->ExecuteDirect(insert + ")");
  EXPECT_EQ(One(*def, "SELECT s FROM t4"), emoji);
  EXPECT_EQ(One(*def, "SELECT CHAR_LENGTH(s) FROM t4"), "4");

  // Switching the set while connected sends SET NAMES again.
  def->SetProp(propCharacterSet, Variant::String("latin1"));
  EXPECT_EQ(One(*def, "SELECT @@character_set_client"), "latin1");
  EXPECT_EQ(def->MaxBytesPerChar(), 1);
  EXPECT_EQ(ServerHex(*def, dtString, Variant::String("caf\xc3\xa9")), "636166E9");
}

TEST(MyConnectionServer, UnicodeSwitchAndAnsiQuotes) {
  ZQ_REQUIRE_SERVER();
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propUserID, Variant::String(server.user));
  c->SetProp(propPassword, Variant::String(server.password));
  c->SetProp(propDataSource, Variant::String(server.host));
  c->SetProp(propPort, Variant::Integer(server.port));
  c->SetProp(propUseUnicode, Variant::Boolean(true));
  // Both settings are given on purpose: UseUnicode wins while it is on, and latin1 is kept and
  // takes effect once it is switched off at the end.
  c->SetProp(propCharacterSet, Variant::String("latin1"));
  c->SetProp(propAnsiQuotesMode, Variant::Integer(1));
  c->Connect("");
  // UseUnicode asks for UTF-8: the full set where the server has it.
  EXPECT_EQ(One(*c, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_NE(One(*c, "SELECT @@session.sql_mode").find("ANSI_QUOTES"), std::string::npos);
  // Literals stay literals when double quotes are identifier quotes.
  EXPECT_EQ(ServerHex(*c, dtString, Variant::String("a\"b'c")), "6122622763");
  c->SetProp(propAnsiQuotesMode, Variant::Integer(2));
  EXPECT_EQ(One(*c, "SELECT @@session.sql_mode").find("ANSI_QUOTES"), std::string::npos);
  c->SetProp(propUseUnicode, Variant::Boolean(false));
  EXPECT_EQ(One(*c, "SELECT @@character_set_client"), "latin1");
}

TEST(MyConnectionServer, QuotedNamesReachTheServerWhole) {
  ZQ_REQUIRE_SERVER();
  InitMySQLInfoUnit();
  auto c = OpenConnection(server);
  TMySQLInfo& info = c->MyInfo();
  const std::vector<std::string> names = {"a`b", "a.b", "a b", "$x", "1st", "\xc3\xa9t\xc3\xa9", "plain"};
  // The name mixes a backtick, dot, space, dollar sign, digit and a non-ASCII letter, so an
  // unquoted or badly doubled backtick breaks the statement.
  const std::string table = "t`. $1\xc3\xa9";
  std::string create = "CREATE TEMPORARY TABLE " + info.QuoteIfNeed(table) + " (";
  for (size_t i = 0; i < names.size(); ++i) create += (i ? ", " : "") + info.Quote(names[i]) + " INT";
  c->ExecuteDirect(create + ")");
  auto rows = c->QueryDirect("SHOW COLUMNS FROM " + c->QuoteTableName(server.database, table, server.database));
  ASSERT_EQ(rows.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(*rows[i][0], names[i]);
  std::string insert = "INSERT INTO " + info.NormalizeName(server.database) + "." + info.Quote(table) + " (" +
                       info.NormalizeName(names[2], true) + ", " + info.QuoteIfNeed(names[0]) + ") VALUES (6, 7)";
  c->ExecuteDirect(insert);
  // The table lives in the connection's own database, so this finds it only because QuoteTableName
  // leaves out a database equal to the current one. Column "a`b" was given the 7, and "a b" the 6.
  EXPECT_EQ(One(*c, "SELECT " + info.QuoteIfNeed(names[0]) + " FROM " +
                        TMySQLConnection::QuoteTableName("other_db", table, "other_db")),
            "7");
}

TEST(MyConnectionServer, IsolationLevelsReadBack) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  // The index is the level number, and it doesn't follow strictness: 0 is READ COMMITTED and 1 the
  // weaker READ UNCOMMITTED.
  const char* names[] = {"READ-COMMITTED", "READ-UNCOMMITTED", "REPEATABLE-READ", "SERIALIZABLE"};
  for (uint8_t level = 0; level < 4; ++level) {
    c->SetIsolationLevel(level);
    EXPECT_EQ(One(*c, "SELECT @@session.tx_isolation"), names[level]);
  }
  // A level outside 0 to 3 is refused before it replaces the stored one, so 3 from the loop
  // remains.
  EXPECT_THROW(c->SetIsolationLevel(4), Exception);
  EXPECT_EQ(c->GetIsolationLevel(), 3);
  // A stored level is set again at connect.
  c->Disconnect();
  c->SetIsolationLevel(1);
  c->Connect("");
  EXPECT_EQ(One(*c, "SELECT @@session.tx_isolation"), "READ-UNCOMMITTED");
}

TEST(MyConnectionServer, TransactionsAndSavepoints) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS t_myconn_tx");
  // Savepoints and rollback need a transactional engine, so InnoDB is named instead of relying on
  // the server's default.
  c->ExecuteDirect("CREATE TABLE t_myconn_tx (v INT) ENGINE=InnoDB");
  TZqTransaction& tx = *c->GetInternalTransaction();

  tx.SetProp(propReadOnly, Variant::Boolean(true));
  tx.StartTransaction();
  EXPECT_TRUE(tx.GetInTransaction());
  try {
    c->ExecuteDirect("INSERT INTO t_myconn_tx VALUES (1)");
    ADD_FAILURE() << "a read-only transaction took an INSERT";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1792);
  }
  // The refused INSERT fails alone and the transaction stays open, so it still has to be ended
  // before the next one can start.
  tx.Rollback();
  EXPECT_FALSE(tx.GetInTransaction());
  EXPECT_THROW(tx.Commit(), Exception);

  tx.SetProp(propReadOnly, Variant::Boolean(false));
  tx.SetProp(propIsolationLevel, Variant::Integer(3));
  tx.StartTransaction();
  // The second start is refused without harming the first, whose INSERT below is committed at the
  // end.
  EXPECT_THROW(tx.StartTransaction(), Exception);
  c->ExecuteDirect("INSERT INTO t_myconn_tx VALUES (1)");
  const std::string sp = "sp `1`; ROLLBACK";  // only ever an identifier
  tx.Savepoint(sp);
  c->ExecuteDirect("INSERT INTO t_myconn_tx VALUES (2)");
  // Rolling back to a savepoint undoes the work after it but keeps the savepoint, which is why it
  // can still be released next.
  tx.RollbackToSavepoint(sp);
  tx.ReleaseSavepoint(sp);
  EXPECT_THROW(tx.RollbackToSavepoint(sp), EMyError);  // released
  tx.Commit();
  // The result would be "1,2" if the savepoint rollback had undone nothing, and "<null>" if the
  // commit had kept nothing.
  EXPECT_EQ(One(*c, "SELECT GROUP_CONCAT(v) FROM t_myconn_tx"), "1");
  c->ExecuteDirect("DROP TABLE t_myconn_tx");
}

// The chosen autocommit mode is the session's, from connect on and when it
// changes: with it off, a DDL statement's implicit commit leaves the next
// INSERT inside a transaction that ROLLBACK undoes.
TEST(MyConnectionServer, AutocommitModeIsTheSessions) {
  ZQ_REQUIRE_SERVER();
  auto plain = OpenConnection(server);
  EXPECT_EQ(One(*plain, "SELECT @@autocommit"), "1");  // not chosen: the server's default
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->Assign(*plain);
  c->SetProp(propAutoCommitMode, Variant::Boolean(false));
  c->Connect("");
  EXPECT_EQ(One(*c, "SELECT @@autocommit"), "0");
  // The table can't be temporary, because the other session has to read it to see which rows are
  // committed.
  c->ExecuteDirect("CREATE OR REPLACE TABLE t_myconn_ac (v INT) ENGINE=InnoDB");
  c->ExecuteDirect("INSERT INTO t_myconn_ac VALUES (1)");
  c->ExecuteDirect("ROLLBACK");
  EXPECT_EQ(One(*plain, "SELECT COUNT(*) FROM t_myconn_ac"), "0");
  c->SetProp(propAutoCommitMode, Variant::Boolean(true));
  EXPECT_EQ(One(*c, "SELECT @@autocommit"), "1");
  c->ExecuteDirect("INSERT INTO t_myconn_ac VALUES (2)");
  // The count is row 2 alone. Had row 1 outlived the ROLLBACK, switching autocommit on would have
  // committed it and the count would be 2.
  EXPECT_EQ(One(*plain, "SELECT COUNT(*) FROM t_myconn_ac"), "1");
  c->ExecuteDirect("DROP TABLE t_myconn_ac");
}

TEST(MyConnectionServer, WarningsOfAStatement) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  EXPECT_EQ(One(*c, "SELECT 1/0"), "<null>");
  EXPECT_GE(c->GetWarningCount(), 1u);
  // The warnings are fetched before another statement runs, since the server keeps only the list
  // of the latest one.
  std::unique_ptr<TMyErrors> w = c->ReadWarnings();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->Count(), 1);
  EXPECT_EQ(w->Items(0)->Level, "Warning");
  EXPECT_EQ(w->Items(0)->ErrorCode(), 1365);
  EXPECT_EQ(w->Items(0)->Message(), "Division by 0");
  // A statement that reads a table starts a new warning list.
  c->ExecuteDirect("CREATE TEMPORARY TABLE t_w (a INT)");
  c->QueryDirect("SELECT a FROM t_w");
  EXPECT_EQ(c->GetWarningCount(), 0u);
  // With no warnings the result is a null pointer, not an empty list, so callers must test it
  // before use.
  EXPECT_EQ(c->ReadWarnings(), nullptr);
}

TEST(MyConnectionServer, ErrorEventCanSwallow) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  int seen = 0;
  c->OnError = [&seen](Exception& e, bool& fail, uint8_t&, int, bool&, bool&) {
    ++seen;
    EXPECT_EQ(dynamic_cast<EMyError&>(e).ErrorCode(), 1146);
    // Clearing fail keeps the EMyError from reaching the caller, but the statement still doesn't
    // return normally: EAbort is thrown in its place.
    fail = false;
  };
  EXPECT_THROW(c->ExecuteDirect("SELECT * FROM no_such_table_here"), EAbort);
  EXPECT_EQ(seen, 1);
}

TEST(MyConnectionServer, LostLinkResetsTheTransaction) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  auto killer = OpenConnection(server);
  EXPECT_NO_THROW(c->Ping());
  c->CheckIsValid();
  EXPECT_TRUE(c->IsValid);
  TZqTransaction& tx = *c->GetInternalTransaction();
  tx.StartTransaction();
  // The kill comes from another session, so the client learns of it only when the COMMIT below
  // fails.
  killer->ExecuteDirect("KILL " + std::to_string(c->API()->mysql_thread_id(c->Handle())));
  try {
    tx.Commit();
    ADD_FAILURE() << "COMMIT on a killed connection succeeded";
  } catch (const EMyError& e) {
    // 2006 means the server was already gone when the statement was sent, 2013 that the link broke
    // while waiting for the answer. Timing decides which one appears.
    EXPECT_TRUE(e.ErrorCode() == 2013 || e.ErrorCode() == 2006) << e.ErrorCode();
  }
  // The failed COMMIT must still end the transaction on the client, because the server has dropped
  // it with the session.
  EXPECT_FALSE(tx.GetInTransaction());
  // The connection follows its link: no longer connected, and it connects
  // again on the next Connect.
  EXPECT_FALSE(c->GetConnected());
  c->CheckIsValid();
  EXPECT_FALSE(c->IsValid);
  c->Connect("");
  EXPECT_TRUE(c->GetConnected());
  EXPECT_NO_THROW(c->Ping());
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  c->CheckIsValid();
  EXPECT_FALSE(c->IsValid);
}

TEST(MyConnectionServer, VersionsAndProperties) {
  ZQ_REQUIRE_SERVER();
  auto c = OpenConnection(server);
  EXPECT_TRUE(c->IsMariaDB());
  EXPECT_NE(c->GetServerVersionFull().find("MariaDB"), std::string::npos);
  EXPECT_EQ(c->GetServerVersion(), std::to_string(c->ServerMajor()) + "." + std::to_string(c->ServerMinor()) + "." +
                                       std::to_string(c->ServerRelease()));
  EXPECT_EQ(c->GetClientVersion(), "8.0.0 Direct");
  EXPECT_TRUE(c->IsServer41());
  EXPECT_TRUE(c->SupportsReadOnlyTransactions());
  c->ExecuteDirect("CREATE TEMPORARY TABLE t_id (id INT AUTO_INCREMENT PRIMARY KEY)");
  c->ExecuteDirect("INSERT INTO t_id VALUES (NULL), (NULL)");
  Variant v;
  c->GetProp(propLastInsertId, v);
  // One INSERT made ids 1 and 2, and the server reports the first id generated by a multi-row
  // INSERT.
  EXPECT_EQ(v.ToInt64(), 1);
  c->SetProp(propCheckBackslashes, Variant::Boolean(true));
  c->GetProp(propBackslashEscapes, v);
  EXPECT_TRUE(v.ToBool());
  EXPECT_THROW(c->GetProp(999999, v), Exception);
  // The first call returns a factory and the second makes the object, which lives only to the end
  // of this expression.
  EXPECT_NE(dynamic_cast<TMySQLCommand*>(c->GetCommandClass()().get()), nullptr);
  EXPECT_NE(dynamic_cast<TMySQLRecordSet*>(c->GetRecordSetClass()().get()), nullptr);
}

}  // namespace

namespace {

// A connection over the server's Unix socket: the protocol choice "pipe",
// the socket path after the host as "localhost,<path>".
std::unique_ptr<TMySQLConnection> OpenLocal(const zqtest::ServerSettings& s, const std::string& user,
                                            const std::string& password, bool direct = true) {
  auto c = TZqConnection::Create<TMySQLConnection>();
  c->SetProp(propDirect, Variant::Boolean(direct));
  c->SetProp(propUserID, Variant::String(user));
  // The password goes through as given, so an empty one stays empty, which the root login by
  // socket credentials needs.
  c->SetProp(propPassword, Variant::String(password));
  c->SetProp(propDataSource, Variant::String("localhost," + s.socket));
  c->SetProp(propProtocol, Variant::Integer(static_cast<int32_t>(TMyProtocol::mpPipe)));
  c->Connect("");
  return c;
}

TEST(MyConnectionServer, LocalSocketLogins) {
  ZQ_REQUIRE_SERVER();
  if (server.socket.empty()) GTEST_SKIP() << "no MYSQL_TEST_SOCKET";
  // A password user over the socket: the session is a socket session.
  auto c = OpenLocal(server, server.user, server.password);
  EXPECT_EQ(One(*c, "SELECT CURRENT_USER() LIKE CONCAT(" + std::string("'") + server.user + "@%')"), "1");
  // The process list shows a bare "localhost" for a socket session, while a TCP session has its
  // port after the host.
  EXPECT_EQ(One(*c, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()"),
            "localhost");
  c->Disconnect();
  // root@localhost may log in by its socket credentials (unix_socket), with no
  // password, when this process runs as root.
  if (geteuid() == 0) {
    auto r = OpenLocal(server, "root", "");
    EXPECT_EQ(One(*r, "SELECT CURRENT_USER()"), "root@localhost");
  }
  // A wrong password over the socket is refused like over TCP.
  try {
    OpenLocal(server, server.user, "wrong-password");
    FAIL() << "connected with a wrong password";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1045);
  }
}

TEST(MyConnectionServer, LocalSocketMissingPathFails) {
  ZQ_REQUIRE_SERVER();
  // Only the path in the copy changes and the login stays valid, so the failure can come only from
  // the socket.
  zqtest::ServerSettings s = server;
  s.socket = "/nonexistent/zq-no-such.sock";
  try {
    OpenLocal(s, server.user, server.password);
    FAIL() << "connected through a socket that does not exist";
  } catch (const EMyError& e) {
    // 2017 is the client error for a named pipe that can't be opened, in keeping with the pipe
    // protocol chosen in OpenLocal.
    EXPECT_EQ(e.ErrorCode(), 2017) << e.Message();
  }
}

}  // namespace
