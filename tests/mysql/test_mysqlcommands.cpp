// Commands, result headers, row cutting and prepared statements against a
// server scripted in memory: the exact bytes the client sends and how it
// reads lying or broken replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "common/MemoryVio.h"
#include "mysql/MySqlCommands.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"
#include "support/Bcd.h"
#include "support/ByteIO.h"
#include "support/CLRClasses.h"
#include "support/DateTime.h"

using namespace zq;

namespace {

using zqtest::MemoryVio;

using zqtest::SplitPackets;

// Plays the server from memory: a test queues replies with Scripted, runs the real command code on
// its session, then checks the session's fields or the bytes gathered in the MemoryVio's out
// buffer. Replies are queued before the client sends, so their sequence numbers have to be worked
// out in advance; they start at 1 after the command's 0, restart through NextCommand, and are set
// by hand where the client answers in between. ErrorNumberOf turns expected failures into numbers.
// The session's Net owns the MemoryVio, so the vio pointer ends with the link when the client
// closes it.
TBytes LenEnc(std::string_view s) {
  ByteWriter w;
  // One length byte serves strings of up to 250 bytes; from 251 on the byte would be read as a
  // marker, so the helper is for short texts.
  w.U8(static_cast<uint8_t>(s.size())).Str(s);
  return w.Take();
}

// A protocol 4.1 column definition.
TBytes ColumnDef(std::string_view name, uint8_t type, uint32_t length, uint16_t flags = 0, uint16_t charset = 63) {
  ByteWriter w;
  for (std::string_view v : {std::string_view("def"), std::string_view("db"), std::string_view("t"),
                             std::string_view("t0"), name, std::string_view("org_") })
    w.Bytes(LenEnc(v));
  // 0x0C announces the twelve bytes after it: charset 2, length 4, type 1, flags 2, decimals 1 and
  // two of filler.
  w.U8(0x0C).U16LE(charset).U32LE(length).U8(type).U16LE(flags).U8(0).U16LE(0);
  return w.Take();
}

// An EOF packet: the marker 0xFE, no warnings, and status 0x0002 with the low byte first.
const TBytes kEof = {0xFE, 0x00, 0x00, 0x02, 0x00};

struct Scripted {
  TMySqlSession session;
  MemoryVio* vio;
  uint8_t seq = 1;
  Scripted() {
    auto v = std::make_unique<MemoryVio>();
    vio = v.get();
    session.Net->SetVio(std::move(v));
    // Session tracking is left out, so tests about state reports switch it on themselves.
    // CLIENT_DEPRECATE_EOF is absent too, which is why column definitions end with an EOF packet.
    session.ClientFlags = session.ServerCapabilities = CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS | CLIENT_LOCAL_FILES;
  }
  // The server's next packet (sequence numbers run on from 1).
  Scripted& Reply(const TBytes& payload) {
    ByteWriter w;
    w.U24LE(static_cast<uint32_t>(payload.size())).U8(seq++).Bytes(payload);
    vio->in.insert(vio->in.end(), w.Buffer().begin(), w.Buffer().end());
    return *this;
  }
  // A result header with its column definitions and their EOF.
  Scripted& Columns(const std::vector<TBytes>& defs) {
    Reply({static_cast<uint8_t>(defs.size())});
    for (const TBytes& d : defs) Reply(d);
    return Reply(kEof);
  }
  // The client starts each command at sequence 0, so the answer to a further command starts at 1
  // again; without the reset its reply would carry the wrong number.
  void NextCommand() { seq = 1; }
  std::vector<zqtest::WirePacket> Sent() const { return SplitPackets(vio->out); }
};

std::string Value(const TMySqlBinds& rec, size_t i) {
  return std::string(reinterpret_cast<const char*>(rec.Data) + rec.Items[i].Offset, rec.Items[i].Length);
}

// Maps an outcome to a number: 0 for no exception, the code for a MySQL error, -1 for an
// ArgumentException. Other exceptions pass through and fail the test.
int ErrorNumberOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EMySqlException& e) {
    return e.ErrorCode();
  } catch (const ArgumentException&) {
    return -1;
  }
  return 0;
}

}  // namespace

TEST(MySqlCommands, OkPacketOfAnUpdate) {
  Scripted t;
  // Field by field: 0xFC says a 2-byte number follows, 10 27 is 0x2710 or 10000 affected rows,
  // then insert id 5, status 0x0022, 2 warnings, and the 3-byte text "abc".
  t.Reply({0x00, 0xFC, 0x10, 0x27, 0x05, 0x22, 0x00, 0x02, 0x00, 0x03, 'a', 'b', 'c'});
  Query(t.session, "UPDATE x SET a = 1");
  ReadResultHeader(t.session);
  EXPECT_EQ(t.session.AffectedRows, 10000u);
  EXPECT_EQ(t.session.InsertId, 5u);
  EXPECT_EQ(t.session.ServerStatus, 0x22u);
  EXPECT_EQ(t.session.WarningCount, 2u);
  EXPECT_EQ(t.session.Info, "abc");
  EXPECT_EQ(t.session.FieldCount, 0u);
  EXPECT_EQ(t.session.ResultState, 0);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 0);
  const TBytes& out = t.vio->out;
  EXPECT_EQ(out[sent[0].offset], COM_QUERY);
  EXPECT_EQ(std::string(out.begin() + sent[0].offset + 1, out.end()), "UPDATE x SET a = 1");
}

TEST(MySqlCommands, TextRowsAndTheirEof) {
  Scripted t;
  t.Columns({ColumnDef("a", MYSQL_TYPE_VAR_STRING, 10), ColumnDef("ts19", MYSQL_TYPE_TIMESTAMP, 19),
             ColumnDef("ts14", MYSQL_TYPE_TIMESTAMP, 14)});
  // 0xFB marks NULL, 01 41 is the one-character text "A", and 00 is an empty text, which must not
  // be taken for NULL.
  t.Reply({0xFB, 0x01, 0x41, 0x00});
  t.Reply({0xFE, 0x02, 0x00, 0x22, 0x00});
  Query(t.session, "SELECT a, ts19, ts14 FROM t");
  ReadResultHeader(t.session);
  EXPECT_EQ(t.session.FieldCount, 3u);
  EXPECT_EQ(t.session.ResultState, 1);
  ASSERT_EQ(t.session.Fields.size(), 3u);
  EXPECT_EQ(t.session.Fields[0].Name, "a");
  EXPECT_EQ(t.session.Fields[0].OrgName, "org_");
  EXPECT_EQ(t.session.Fields[0].Table, "t");
  EXPECT_EQ(t.session.Fields[0].OrgTable, "t0");
  EXPECT_EQ(t.session.Fields[0].Db, "db");
  EXPECT_EQ(t.session.Fields[0].Length, 10u);
  // A TIMESTAMP counts as numeric in the 14-digit form and not in the 19-character form with
  // separators, so the announced length decides the flag.
  EXPECT_FALSE(t.session.Fields[1].Flags & NUM_FLAG);
  EXPECT_TRUE(t.session.Fields[2].Flags & NUM_FLAG);
  EXPECT_EQ(ErrorNumberOf([&] { Query(t.session, "SELECT 1"); }), CR_COMMANDS_OUT_OF_SYNC);
  EXPECT_EQ(ErrorNumberOf([&] { Ping(t.session); }), CR_COMMANDS_OUT_OF_SYNC);

  auto r = TMySqlResultSet::CreateForSession(t.session);
  // Moved by hand from 1, rows waiting, to 2, a result being read; the EOF has to bring it back to
  // 0.
  t.session.ResultState = 2;
  ASSERT_TRUE(r->FetchRow());
  EXPECT_EQ(r->Record.Items[0].IsNull, 1);
  EXPECT_EQ(r->Record.Items[0].Offset, 0u);
  EXPECT_EQ(r->Record.Items[1].IsNull, 0);
  EXPECT_EQ(Value(r->Record, 1), "A");
  EXPECT_EQ(r->Record.Items[2].IsNull, 0);
  EXPECT_EQ(r->Record.Items[2].Length, 0u);
  EXPECT_FALSE(r->FetchRow());
  EXPECT_TRUE(r->Eof);
  EXPECT_EQ(r->Row, nullptr);
  EXPECT_EQ(t.session.WarningCount, 2u);
  EXPECT_EQ(t.session.ServerStatus, 0x22u);
  EXPECT_EQ(t.session.ResultState, 0);
}

// Every length a row carries is checked against the packet.
TEST(MySqlCommands, BrokenRowsAreRefused) {
  // The header announces two columns. The first case claims 5 bytes where 2 follow. 01 00 00 00 01
  // 00 00 00 is 4294967297, whose low 32 bits are 1 and would fit the single 'x' if the length
  // were cut to 32 bits. A length of all ones could wrap an end computed by addition, so it has to
  // be compared with the bytes remaining.
  struct Case {
    const char* name;
    TBytes row;
    int error;
  } cases[] = {
      {"value past the end", {0x05, 'a', 'b'}, CR_MALFORMED_PACKET},
      {"short 2-byte length", {0xFC, 0x01}, CR_MALFORMED_PACKET},
      {"short 3-byte length", {0xFD, 0x01, 0x00}, CR_MALFORMED_PACKET},
      {"8-byte length beyond 4 GB", {0xFE, 0x01, 0, 0, 0, 1, 0, 0, 0, 'x'}, CR_MALFORMED_PACKET},
      {"8-byte length of all ones", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, CR_MALFORMED_PACKET},
      {"second column missing", {0x01, 'a'}, CR_MALFORMED_PACKET},
      {"0xFF length byte", {0x01, 'a', 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, CR_MALFORMED_PACKET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted t;
    t.Columns({ColumnDef("a", MYSQL_TYPE_VAR_STRING, 10), ColumnDef("b", MYSQL_TYPE_VAR_STRING, 10)});
    t.Reply(c.row);
    Query(t.session, "SELECT a, b FROM t");
    ReadResultHeader(t.session);
    auto r = TMySqlResultSet::CreateForSession(t.session);
    EXPECT_EQ(ErrorNumberOf([&] { r->FetchRow(); }), c.error);
  }
  // Column definitions: fewer or more than announced.
  for (size_t defs : {1u, 3u}) {
    Scripted t;
    t.Reply({0x02});
    // With one definition the EOF arrives where the second is due; with three, a definition
    // arrives where the EOF is due.
    for (size_t i = 0; i < defs; ++i) t.Reply(ColumnDef("c", MYSQL_TYPE_LONG, 11));
    t.Reply(kEof);
    Query(t.session, "SELECT 1");
    EXPECT_EQ(ErrorNumberOf([&] { ReadResultHeader(t.session); }), CR_MALFORMED_PACKET) << defs;
    EXPECT_EQ(t.session.Net->BufferCount(), 1u);
  }
  // A fixed block cut short.
  Scripted t;
  TBytes def = ColumnDef("c", MYSQL_TYPE_LONG, 11);
  // The byte 13 from the end is the block length, 12. It becomes 5 and seven bytes are dropped, so
  // the length agrees with the packet and the block is still too short for its fields. A check of
  // length against packet alone would let this through.
  def[def.size() - 13] = 0x05;
  def.resize(def.size() - 7);
  t.Columns({def});
  Query(t.session, "SELECT 1");
  EXPECT_EQ(ErrorNumberOf([&] { ReadResultHeader(t.session); }), CR_MALFORMED_PACKET);
}

TEST(MySqlCommands, BinaryRowOfTenColumns) {
  Scripted t;
  const uint8_t types[10] = {MYSQL_TYPE_STRING,   MYSQL_TYPE_TINY,   MYSQL_TYPE_SHORT, MYSQL_TYPE_LONG,
                             MYSQL_TYPE_LONGLONG, MYSQL_TYPE_DOUBLE, MYSQL_TYPE_FLOAT, MYSQL_TYPE_YEAR,
                             MYSQL_TYPE_DATETIME, MYSQL_TYPE_BLOB};
  for (uint8_t type : types) {
    TMySqlFieldInfo f;
    f.Type = type;
    t.session.Fields.push_back(f);
  }
  t.session.FieldCount = 10;
  t.session.ResultState = 2;
  t.seq = 0;  // no command went out
  // Columns 0 and 9 are NULL: bits 2 and 11 of the bitmap.
  ByteWriter w;
  // After the 0x00 header comes a bitmap of (10 + 7 + 2) / 8 = 2 bytes, offset by two bits: column
  // 0 is bit 2, or 0x04 in the first byte, and column 9 is bit 11, or 0x08 in the second.
  w.U8(0x00).U8(0x04).U8(0x08);
  w.U8(0x7F).U16LE(0x1234).U32LE(7).U64LE(8).U64LE(9).U32LE(10).U16LE(2024);
  w.U8(11).U16LE(2024).U8(2).U8(29).U8(13).U8(45).U8(30).U32LE(250000);
  t.Reply(w.Buffer());
  // 0x01 in the second bitmap byte is bit 8, hence column 6. The 0x02 announces two bytes for
  // column 0 and just 0x03 follows.
  t.Reply({0x00, 0x00, 0x01, 0x02, 0x03});  // column 6 NULL, column 0 cut short
  auto r = TMySqlResultSet::CreateForSession(t.session);
  // Binary rows hold fixed-size values without length bytes, so the set must be told before the
  // first fetch.
  r->SetBinary(true);
  ASSERT_TRUE(r->FetchRow());
  const auto& it = r->Record.Items;
  EXPECT_EQ(it[0].IsNull, 1);
  EXPECT_EQ(it[9].IsNull, 1);
  // Offsets run from the packet start: three bytes of header and bitmap, then one value after the
  // other, 3 + 1 = 4, 4 + 2 = 6 and so on. The step from 30 to 33 is the 2-byte year plus the
  // DATETIME's length byte, which the offset skips.
  const uint32_t offsets[] = {0, 3, 4, 6, 10, 18, 26, 30, 33};
  const uint32_t lengths[] = {0, 1, 2, 4, 8, 8, 4, 2, 11};
  for (size_t i = 1; i < 9; ++i) {
    EXPECT_EQ(it[i].IsNull, 0) << i;
    EXPECT_EQ(it[i].Offset, offsets[i]) << i;
    EXPECT_EQ(it[i].Length, lengths[i]) << i;
  }
  EXPECT_EQ(r->Record.Data[it[8].Offset], 0xE8);
  // The second row is cut short: its values run past the packet.
  EXPECT_EQ(ErrorNumberOf([&] { r->FetchRow(); }), CR_MALFORMED_PACKET);
}

TEST(MySqlCommands, LocalInfileSendsTheNamedFileInPieces) {
  std::string path = "/tmp/zq_cmd_unit_infile_" + std::to_string(getpid());
  {
    std::ofstream f(path, std::ios::binary);
    // 20000 bytes: two full pieces of 8192 and a rest of 3616, after which an empty packet ends
    // the file.
    f << std::string(2 * 8192 + 3616, 'x');
  }
  Scripted t;
  TBytes request = {0xFB};
  request.insert(request.end(), path.begin(), path.end());
  t.Reply(request);
  t.seq = 6;  // after the three pieces and the empty packet
  t.Reply({0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00});
  // The same state object goes to both calls: Query notes the files the statement names, and
  // ReadResultHeader checks the server's request against them.
  TMySqlCommandState state;
  Query(t.session, "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE t", &state);
  ReadResultHeader(t.session, &state);
  EXPECT_EQ(t.session.AffectedRows, 1u);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 5u);
  const uint32_t lengths[] = {8192, 8192, 3616, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i + 1].length, lengths[i]) << i;
    EXPECT_EQ(sent[i + 1].seq, i + 2) << i;
  }
  std::remove(path.c_str());
}

TEST(MySqlCommands, LocalInfileRequestForAnotherFileIsRefused) {
  Scripted t;
  std::string asked = "/etc/passwd";
  TBytes request = {0xFB};
  request.insert(request.end(), asked.begin(), asked.end());
  t.Reply(request);
  // Query 0, request 1, the client's empty packet 2, so the server's closing OK is 3.
  t.seq = 3;
  t.Reply({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  TMySqlCommandState state;
  Query(t.session, "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE t", &state);
  EXPECT_EQ(ErrorNumberOf([&] { ReadResultHeader(t.session, &state); }), CR_LOAD_DATA_LOCAL_INFILE_REJECTED);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The refusal still sends the empty packet that ends a file. The server then finishes the
  // statement with its answer, and reading that keeps both sides in step.
  EXPECT_EQ(sent[1].length, 0u);
  EXPECT_EQ(sent[1].seq, 2);
  EXPECT_EQ(t.session.ResultState, 0);
}

TEST(MySqlCommands, LocalInfileNamesOfAStatement) {
  using V = std::vector<std::string>;
  struct Case {
    const char* sql;
    bool noBackslash;
    V names;
  } cases[] = {
      {"LOAD DATA LOCAL INFILE '/tmp/a.txt' INTO TABLE t", false, {"/tmp/a.txt"}},
      {"load data low_priority local infile \"x\" into table t", false, {"x"}},
      {"LOAD DATA LOCAL INFILE 'a\\'b''c\\n\\%' INTO TABLE t", false, {"a'b'c\n\\%"}},
      {"LOAD DATA LOCAL INFILE 'C:\\dir\\f.txt' INTO TABLE t", true, {"C:\\dir\\f.txt"}},
      {"LOAD DATA LOCAL INFILE 'C:\\dir\\f.txt' INTO TABLE t", false, {"C:dirf.txt"}},
      {"LOAD DATA LOCAL INFILE _binary'f' INTO TABLE t", false, {"f"}},
      {"/*!50000 LOAD DATA LOCAL INFILE 'v' INTO TABLE t */", false, {"v"}},
      {"LOAD DATA LOCAL INFILE 'a' INTO TABLE t; LOAD XML LOCAL INFILE 'b' INTO TABLE u", false, {"a", "b"}},
      {"SELECT 'LOCAL INFILE \\'x\\''", false, {}},
      {"/* LOCAL INFILE 'x' */ SELECT 1", false, {}},
      {"-- LOCAL INFILE 'x'\nSELECT 1", false, {}},
      {"# LOCAL INFILE 'x'\nSELECT 1", false, {}},
      {"SELECT `LOCAL INFILE 'x'`", false, {}},
      {"LOAD DATA INFILE 'server.txt' INTO TABLE t", false, {}},
      {"LOAD DATA LOCAL INFILE 'unterminated", false, {}},
      {"SELECT local, infile, 'x'", false, {}},
      // Literals before the clause are stepped over with their escapes and
      // doubled quotes; the word is found in either case.
      {"SELECT 'it\\'s LOCAL INFILE ''x''', \"\\\" LOCAL INFILE 'w'\"; LOAD DATA LOCAL Infile 'y' INTO TABLE t", false, {"y"}},
      {"SELECT 'a\\' LOCAL INFILE 'z'", true, {"z"}},
      {"SELECT 'a\\' LOCAL INFILE 'z'", false, {}},
      {"SELECT 'ii Ii iI' x; LOAD DATA LOCAL iNFILE 'k' INTO TABLE t", false, {"k"}},
      {"SELECT 'infile \\", false, {}},
  };
  // The mode moves the end of a literal. In SELECT 'a\' LOCAL INFILE 'z' with noBackslash set, the
  // literal ends after the backslash and z is named; without it the quote is escaped, the literal
  // runs on to the quote before z, and no name is found.
  for (const Case& c : cases) EXPECT_EQ(LocalInfileFileNames(c.sql, c.noBackslash), c.names) << c.sql;
}

TEST(MySqlCommands, ExecuteSendsValuesAndTypesOnlyOnChange) {
  Scripted t;
  // Prepare: statement 7, no columns, 3 parameters with their definitions.
  t.Reply({0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
  for (int i = 0; i < 3; ++i) t.Reply(ColumnDef("?", MYSQL_TYPE_VAR_STRING, 0));
  t.Reply(kEof);
  TMySqlStmt st(&t.session);
  st.Prepare("INSERT INTO t VALUES (?, ?, ?)");
  EXPECT_EQ(st.StmtId, 7u);
  EXPECT_EQ(st.ParamCount, 3u);
  EXPECT_EQ(st.ColumnCount, 0u);
  EXPECT_EQ(t.session.Net->BufferCount(), 1u);
  const TBytes ok = {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
  for (int i = 0; i < 3; ++i) {
    t.NextCommand();
    t.Reply(ok);
  }
  std::vector<TMySqlParam> p = {
      {dtDateTime, Variant::Date(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250))},
      {dtBool, Variant::Boolean(true)},
      {dtString, Variant::Null()},
  };
  size_t before = t.vio->out.size();
  st.Execute(TMySqlParamList(p), true);
  TBytes first(t.vio->out.begin() + before + 4, t.vio->out.end());
  // The layout is command byte, statement id in 4 bytes, a flags byte, iteration count 1 in 4
  // bytes, NULL bitmap, types flag, types, values. The bitmap starts at bit 0 here, so the third
  // parameter is 1 << 2 = 0x04. A NULL has a type and no value bytes. 250 ms are 250000
  // microseconds, 0x0003D090, sent low byte first.
  TBytes expected = {COM_STMT_EXECUTE, 7, 0, 0, 0, 0, 1, 0, 0, 0,
                     0x04,  // the third parameter is NULL
                     1,     // types follow
                     MYSQL_TYPE_DATETIME, 0, MYSQL_TYPE_TINY, 0, MYSQL_TYPE_VAR_STRING, 0,
                     11, 0xE8, 0x07, 2, 29, 13, 45, 30, 0x90, 0xD0, 0x03, 0x00,
                     0x01};  // true goes as 1
  EXPECT_EQ(first, expected);

  before = t.vio->out.size();
  st.Execute(TMySqlParamList(p), true);
  TBytes second(t.vio->out.begin() + before + 4, t.vio->out.end());
  // The statement remembers the types it sent, so the flag is 0 and the six type bytes are left
  // out.
  TBytes expected2 = {COM_STMT_EXECUTE, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0x04, 0,
                      11, 0xE8, 0x07, 2, 29, 13, 45, 30, 0x90, 0xD0, 0x03, 0x00, 0x01};
  EXPECT_EQ(second, expected2);

  // An unsigned 64-bit value changes the types: they go again, flagged.
  p[1] = {dtUInt64, Variant::QWord(UINT64_MAX)};
  before = t.vio->out.size();
  st.Execute(TMySqlParamList(p), true);
  TBytes third(t.vio->out.begin() + before + 4, t.vio->out.end());
  // Ten fixed bytes, the bitmap at 10, the flag at 11 and three 2-byte types from 12 make 18; the
  // second type is thus at 14, with its unsigned flag in the byte after.
  ASSERT_GE(third.size(), 18u);
  EXPECT_EQ(third[11], 1);
  EXPECT_EQ(third[14], MYSQL_TYPE_LONGLONG);
  EXPECT_EQ(third[15], kMySqlUnsignedFlag);
  EXPECT_EQ(TBytes(third.end() - 8, third.end()), TBytes(8, 0xFF));

  // Values for another count of markers than the prepare answer's: the
  // answer does not fit the text, a protocol fault; nothing is sent.
  before = t.vio->out.size();
  try {
    st.Execute(TMySqlParamList({p[0], p[1]}), true);
    ADD_FAILURE() << "a count other than the prepare answer's was executed";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_MALFORMED_PACKET);
    EXPECT_NE(e.Message().find("counts 3 parameters, the statement has 2"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(t.vio->out.size(), before);

  // A leading result parameter is not sent: the others fill the part.
  t.NextCommand();
  t.Reply(ok);
  std::vector<TMySqlParam> withResult = {{dtInt32, Variant::Null()}, p[0], p[1], p[2]};
  before = t.vio->out.size();
  // The second argument of the list marks the first entry as the result, so four entries stand for
  // the three markers.
  st.Execute(TMySqlParamList(withResult, true), true);
  TBytes fourth(t.vio->out.begin() + before + 4, t.vio->out.end());
  EXPECT_EQ(fourth.size(), third.size() - 6);  // no types
  EXPECT_EQ(fourth[11], 0);  // the same types as the third time

  // Unknown internal types are refused before anything is sent.
  p[0].DataType = dtExtended;
  before = t.vio->out.size();
  EXPECT_THROW(st.Execute(TMySqlParamList(p), true), Exception);
  EXPECT_EQ(t.vio->out.size(), before);
}

// Values made in their wire form up front (the batches of the Python
// layer) go out byte for byte as the same values given as Variants go.
TEST(MySqlCommands, EncodedValuesGoAsTheirVariantsGo) {
  Scripted t;
  // Nine parameters need a second byte of NULL bitmap, and the NULL is placed ninth so that its
  // bit falls there.
  constexpr int kParams = 9;
  TBytes prepared = {0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, kParams, 0x00, 0x00, 0x00, 0x00};
  t.Reply(prepared);
  for (int i = 0; i < kParams; ++i) t.Reply(ColumnDef("?", MYSQL_TYPE_VAR_STRING, 0));
  t.Reply(kEof);
  TMySqlStmt st(&t.session);
  st.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const TBytes ok = {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
  const std::string text = "h\xc3\xa9llo 'q'";
  const TBytes bytes = {0x00, 0xFF, 0x27};
  const TSQLTimeStamp stamp{2024, 2, 29, 23, 59, 58, 123456};
  const TSQLTimeStamp time{0, 0, 0, 12, 34, 56, 789012};
  std::vector<TMySqlParam> p = {
      {dtInt64, Variant::Int64(-5)},
      {dtFloat, Variant::Double(2.5)},
      {dtString, Variant::String(text)},
      {dtBytes, Variant::ByteArray(bytes)},
      {dtBool, Variant::Boolean(true)},
      {dtDate, Variant::Date(EncodeDate(2024, 2, 29))},
      {dtSQLTimeStamp, Variant::SQLTimeStamp(stamp)},
      {dtTimeStampTime, Variant::SQLTimeStamp(time)},
      {dtString, Variant::Null()},
  };
  TMySqlEncodedParams encoded(kParams);
  for (uint32_t i = 0; i < kParams; ++i) encoded.SetDataType(i, p[i].DataType);
  encoded.AddInt64(-5);
  encoded.AddDouble(2.5);
  encoded.AddBytes(text.data(), text.size());
  encoded.AddBytes(bytes.data(), bytes.size());
  encoded.AddTiny(1);
  encoded.AddDate(2024, 2, 29);
  encoded.AddDateTime(2024, 2, 29, 23, 59, 58, 123456);
  encoded.AddTime(12, 34, 56, 789012);
  encoded.AddNull();
  ASSERT_EQ(encoded.Rows(), 1u);
  // The length counts the wire form, so the text has its one length byte added, and NULL takes no
  // bytes at all.
  EXPECT_EQ(encoded.ValueLength(0, 2), 1 + text.size());
  EXPECT_EQ(encoded.ValueLength(0, 8), 0u);

  // Encoded returning true leads Execute to EncodedValue. Value throws, so a use of the Variant
  // path would fail the test, and DataType gives 0, so the types have to come from the encoded
  // values.
  struct Source : TMySqlParamSource {
    const TMySqlEncodedParams& values;
    explicit Source(const TMySqlEncodedParams& v) : values(v) {}
    bool Encoded() const override { return true; }
    TMySqlEncodedValue EncodedValue(uint32_t i) const override { return values.Value(0, i); }
    uint32_t Count() const override { return values.Params; }
    bool FirstIsResult() const override { return false; }
    uint16_t DataType(uint32_t) const override { return 0; }
    const Variant& Value(uint32_t) const override { throw Exception("not read"); }
  } source(encoded);

  t.NextCommand();
  t.Reply(ok);
  size_t before = t.vio->out.size();
  st.Execute(TMySqlParamList(p), true);
  const TBytes fromVariants(t.vio->out.begin() + before, t.vio->out.end());
  // The types went with the first: forgotten, so that they go again.
  st.LastParamTypes.clear();
  t.NextCommand();
  t.Reply(ok);
  before = t.vio->out.size();
  st.Execute(source, true);
  const TBytes fromEncoded(t.vio->out.begin() + before, t.vio->out.end());
  EXPECT_EQ(fromEncoded, fromVariants);
  // The NULL bitmap marks the ninth.
  ASSERT_GT(fromEncoded.size(), 16u);
  EXPECT_EQ(fromEncoded[4 + 10], 0x00);
  EXPECT_EQ(fromEncoded[4 + 11], 0x01);
  // Unchanged types are not sent again.
  t.NextCommand();
  t.Reply(ok);
  before = t.vio->out.size();
  st.Execute(source, true);
  EXPECT_EQ(t.vio->out.size() - before, fromEncoded.size() - 2 * kParams);
}

TEST(MySqlCommands, DecimalParameterText) {
  // The currency value is an integer scaled by 10000, so -123456789 is -12345.6789. The 35-digit
  // value has more digits than a double holds and would show a detour through one.
  struct Case {
    uint16_t type;
    Variant value;
    std::string text;
  } cases[] = {
      {dtBCD, Variant::CurrencyScaled(-123456789), "-12345.6789"},
      {dtBCD, Variant::Double(2.5), "2.5"},
      {dtFMTBCD, Variant::FMTBcd(StrToBcd("12345678901234567890.123456789012345")),
       "12345678901234567890.123456789012345"},
      {dtFMTBCD, Variant::String("-0.5"), "-0.5"},
      {dtFMTBCD, Variant::Integer(42), "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDecimalParam(c.type, c.value), c.text);
}

TEST(MySqlCommands, CommandsWithoutAConnection) {
  TMySqlSession s;
  EXPECT_EQ(ErrorNumberOf([&] { Ping(s); }), CR_SERVER_GONE_ERROR);
  TMySqlStmt st(&s);
  EXPECT_EQ(ErrorNumberOf([&] { st.BindResults(); }), CR_NO_PREPARE_STMT);
  TMySqlParam p{dtInt32, Variant::Integer(1)};
  EXPECT_EQ(ErrorNumberOf([&] { st.Execute(TMySqlParamList({p}), true); }), CR_NO_PREPARE_STMT);
  EXPECT_EQ(ErrorNumberOf([&] { TMySqlResultSet(&s, {}, 1).DecodeTextRow(nullptr); }), CR_NULL_POINTER);
}

namespace {

// An OK packet with a session-state report of the given entries (type,
// data), status SERVER_SESSION_STATE_CHANGED.
TBytes OkWithState(const std::vector<std::pair<uint8_t, TBytes>>& entries) {
  ByteWriter state;
  for (const auto& [type, data] : entries) state.U8(type).U8(static_cast<uint8_t>(data.size())).Bytes(data);
  ByteWriter w;
  w.U8(0).U8(0).U8(0).U16LE(SERVER_SESSION_STATE_CHANGED | 0x2).U16LE(0).U8(0);
  w.U8(static_cast<uint8_t>(state.Size())).Bytes(state.Buffer());
  return w.Take();
}

TBytes Variable(std::string_view name, std::string_view value) {
  ByteWriter w;
  w.Bytes(LenEnc(name)).Bytes(LenEnc(value));
  return w.Take();
}

}  // namespace

// The session follows the character sets the server reports, and a broken
// report is refused, never read past.
TEST(MySqlCommands, SessionStateReportsSetTheCharsets) {
  Scripted t;
  t.session.ClientFlags |= CLIENT_SESSION_TRACK;
  t.session.SetClientCharset("utf8mb4");
  t.Reply(OkWithState({{1, LenEnc("db2")},
                       {0, Variable("character_set_client", "GBK")},
                       {0, Variable("character_set_results", "big5")},
                       {0, Variable("autocommit", "ON")}}));
  Query(t.session, "SET NAMES gbk, character_set_results = big5");
  ReadResultHeader(t.session);
  EXPECT_EQ(t.session.ClientCharset, "gbk");
  EXPECT_EQ(t.session.ResultsCharset, "big5");
  // Both character set variables came in one OK packet, and that counts as one report.
  EXPECT_EQ(t.session.CharsetReports, 1u);
  ASSERT_NE(t.session.ClientConverter, nullptr);
  EXPECT_EQ(t.session.ClientConverter->Name(), "gbk");

  // Without the negotiated flag the same bytes are not read as a report.
  t.session.ClientFlags &= ~CLIENT_SESSION_TRACK;
  t.NextCommand();
  t.Reply(OkWithState({{0, Variable("character_set_client", "sjis")}}));
  Query(t.session, "SET NAMES sjis");
  ReadResultHeader(t.session);
  // The status bit is set in the packet as before; the client flag decides, so sjis is ignored.
  EXPECT_EQ(t.session.ClientCharset, "gbk");

  // A set the client cannot convert is known as such.
  t.session.ClientFlags |= CLIENT_SESSION_TRACK;
  t.NextCommand();
  t.Reply(OkWithState({{0, Variable("character_set_client", "swe7")}}));
  Query(t.session, "SET NAMES swe7");
  ReadResultHeader(t.session);
  EXPECT_EQ(t.session.ClientConverter, nullptr);
  EXPECT_TRUE(t.session.ClientUnconvertible);

  // Lengths that run past the report or the packet.
  const TBytes broken[] = {
      {0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x09, 0x00, 0x05, 0x01, 'a'},
      {0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x04, 0x00, 0x09, 0x01, 'a', 0x00},
      {0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x05, 'a', 0x01},
  };
  // The report length is the ninth byte. The first packet announces 9 bytes and holds 4, the
  // second has an entry of 9 bytes with 2 left, and the third has a name of 5 bytes inside an
  // entry of 3.
  for (const TBytes& b : broken) {
    t.NextCommand();
    t.Reply(b);
    Query(t.session, "SET x = 1");
    EXPECT_EQ(ErrorNumberOf([&] { ReadResultHeader(t.session); }), CR_MALFORMED_PACKET);
  }
}

// A bounded mutation loop over the report: any byte changed or cut gives
// a result or a clear error, never a read out of the packet.
TEST(MySqlCommands, SessionStateReportMutations) {
  const TBytes good = OkWithState({{0, Variable("character_set_client", "gbk")}, {1, LenEnc("db")}});
  // A fixed seed gives the same packets in each run, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    TBytes packet = good;
    const int edits = 1 + static_cast<int>(next() % 3);
    // The new byte is taken from above the low bits, which repeat quickly in this kind of
    // generator.
    for (int e = 0; e < edits; ++e) packet[next() % packet.size()] = static_cast<uint8_t>(next() >> 8);
    if (next() % 4 == 0) packet.resize(1 + next() % packet.size());
    packet[0] = 0;  // still an OK packet
    Scripted t;
    t.session.ClientFlags |= CLIENT_SESSION_TRACK;
    t.Reply(packet);
    Query(t.session, "SET x = 1");
    const int code = ErrorNumberOf([&] { ReadResultHeader(t.session); });
    // -1: a length byte of 0xFF, refused as an argument error.
    EXPECT_TRUE(code == 0 || code == CR_MALFORMED_PACKET || code == -1) << code;
  }
}

// Text parameters reach the server in its client character set; bytes as
// they are.
TEST(MySqlCommands, TextParametersInTheSessionCharset) {
  Scripted t;
  t.session.SetClientCharset("gbk");
  t.Reply({0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
  for (int i = 0; i < 2; ++i) t.Reply(ColumnDef("?", MYSQL_TYPE_VAR_STRING, 0));
  t.Reply(kEof);
  TMySqlStmt st(&t.session);
  st.Prepare("SELECT ?, ?");
  t.NextCommand();
  t.Reply({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  // The character is E4 B9 97 in UTF-8 and 81 5C in gbk. Its second byte is the backslash, and a
  // quote follows; values travel by length here, so neither is escaped.
  std::vector<TMySqlParam> p = {{dtString, Variant::String("\xe4\xb9\x97'")},
                                {dtVarBytes, Variant::ByteArray({0xE4, 0xB9, 0x97})}};
  const size_t before = t.vio->out.size();
  st.Execute(TMySqlParamList(p), true);
  const TBytes sent(t.vio->out.end() - 8, t.vio->out.end());
  EXPECT_EQ(sent, (TBytes{3, 0x81, 0x5C, '\'', 3, 0xE4, 0xB9, 0x97}));
  EXPECT_GT(t.vio->out.size(), before);
  // A character gbk has no form for is refused before anything is sent.
  p[0] = {dtString, Variant::String("\xf0\x9f\x98\x80")};
  const size_t at = t.vio->out.size();
  EXPECT_THROW(st.Execute(TMySqlParamList(p), true), EMyCharsetError);
  EXPECT_EQ(t.vio->out.size(), at);
}

// A server that goes on asking for a file after its second request was
// refused is not followed: the link is closed, the refusal raised.
TEST(MySqlCommands, LocalInfileRequestsPastTheSecondEndTheLink) {
  std::string path = "/tmp/zq_cmd_unit_again_" + std::to_string(getpid());
  {
    std::ofstream f(path, std::ios::binary);
    f << "1,a\n";
  }
  Scripted t;
  TBytes request = {0xFB};
  request.insert(request.end(), path.begin(), path.end());
  t.Reply(request);
  // Query 0, request 1, the file 2 and the empty packet 3 come before it; the refusal then takes
  // 5, hence 6 below.
  t.seq = 4;  // after the file and the empty packet
  t.Reply(request);
  t.seq = 6;  // after the refusal's empty packet
  t.Reply(request);
  TMySqlCommandState state;
  Query(t.session, "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE t", &state);
  try {
    ReadResultHeader(t.session, &state);
    ADD_FAILURE() << "no error";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_LOAD_DATA_LOCAL_INFILE_REJECTED);
    EXPECT_NE(e.Message().find("which it asked for already in this statement"), std::string::npos);
  }
  // (The transport, and what went out through it, is gone.)
  EXPECT_EQ(t.session.Net->Vio(), nullptr);
  std::remove(path.c_str());
}

// Rows skipped unread are dropped in pieces, but a row that never ends is
// held to the message bound all the same.
TEST(MySqlCommands, SkippingARowPastTheBoundIsRefused) {
  Scripted t;
  t.Columns({ColumnDef("a", MYSQL_TYPE_VAR_STRING, 10)});
  // A packet of the full size is continued by the next one, so these two make a single row of
  // kMaxPacket + 20 bytes.
  t.Reply(TBytes(TMySqlNet::kMaxPacket, 'r'));
  t.Reply(TBytes(20, 's'));  // the bound is passed here
  Query(t.session, "SELECT a FROM t");
  ReadResultHeader(t.session);
  // The bound lies 10 bytes past the first packet, so the row crosses it in the second, 10 bytes
  // before its end.
  t.session.Net->SetMaxMessage(TMySqlNet::kMaxPacket + 10);
  t.vio->chunk = 1 << 20;
  EXPECT_EQ(ErrorNumberOf([&] { SkipResult(t.session); }), CR_NET_PACKET_TOO_LARGE);
  // The rest of the row is still unread, so the link cannot be used for another command and is
  // closed; with it gone no rows are pending.
  EXPECT_EQ(t.session.Net->Vio(), nullptr);
  EXPECT_EQ(t.session.ResultState, 0);
}
