// The rows of one result of a session: column definitions, text rows of
// COM_QUERY results and binary rows of prepared statements, cut in place.
//
// A decoded row is a set of (offset, length, null) entries into the packet
// buffer that holds the row: nothing is copied, and the entries stay valid
// only until the packet layer reads the next packet into that buffer. Every
// length a row carries is checked against its packet before it is used
// (client error 2027 otherwise); no row allocates.
//
// The result does not own its session; Close (or the session going away
// first, which clears Session) ends the link.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mysql/MySqlTypes.h"

namespace zq {

class TMySqlSession;

// MySQL column types that the row cutting and the parameter writer name.
enum : uint8_t {
  MYSQL_TYPE_DECIMAL = 0,
  MYSQL_TYPE_TINY = 1,
  MYSQL_TYPE_SHORT = 2,
  MYSQL_TYPE_LONG = 3,
  MYSQL_TYPE_FLOAT = 4,
  MYSQL_TYPE_DOUBLE = 5,
  MYSQL_TYPE_NULL = 6,
  MYSQL_TYPE_TIMESTAMP = 7,
  MYSQL_TYPE_LONGLONG = 8,
  MYSQL_TYPE_INT24 = 9,
  MYSQL_TYPE_DATE = 10,
  MYSQL_TYPE_TIME = 11,
  MYSQL_TYPE_DATETIME = 12,
  MYSQL_TYPE_YEAR = 13,
  MYSQL_TYPE_NEWDATE = 14,
  MYSQL_TYPE_VARCHAR = 15,
  MYSQL_TYPE_BIT = 16,
  MYSQL_TYPE_VECTOR = 242,
  MYSQL_TYPE_JSON = 245,
  MYSQL_TYPE_NEWDECIMAL = 246,
  MYSQL_TYPE_ENUM = 247,
  MYSQL_TYPE_SET = 248,
  MYSQL_TYPE_TINY_BLOB = 249,
  MYSQL_TYPE_MEDIUM_BLOB = 250,
  MYSQL_TYPE_LONG_BLOB = 251,
  MYSQL_TYPE_BLOB = 252,
  MYSQL_TYPE_VAR_STRING = 253,
  MYSQL_TYPE_STRING = 254,
  MYSQL_TYPE_GEOMETRY = 255,
};

// One column of a decoded row. Offset counts from the row start; a NULL
// column has IsNull 1 (and, in text rows, offset and length 0).
struct TMySqlBind {
  uint8_t IsNull = 0;
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

// The row record: one entry per column, and the start of the row's bytes.
class TMySqlBinds {
 public:
  explicit TMySqlBinds(size_t count) : Items(count) {}
  std::vector<TMySqlBind> Items;
  const uint8_t* Data = nullptr;
};

class TMySqlResultSet {
 public:
  // The columns are the result's own copy (moved in where the caller gives
  // them up). A result needs a session.
  TMySqlResultSet(TMySqlSession* session, TMySqlFieldInfos columns, uint32_t columnCount);
  // A result over the session's pending columns (FieldCount and Fields).
  static std::unique_ptr<TMySqlResultSet> CreateForSession(TMySqlSession& session);
  ~TMySqlResultSet();
  TMySqlResultSet(const TMySqlResultSet&) = delete;
  TMySqlResultSet& operator=(const TMySqlResultSet&) = delete;

  // Reads count column definitions and their EOF packet (the session's
  // current reply continues), decodes them and returns them. Definitions of
  // protocol 4.1 have 7 values, older ones 5. With known (a statement's
  // last result) the definitions that come as the same bytes as known's
  // (RawColumns) are not decoded again: when all do, *same is set and
  // nothing is returned. raw, when given, receives the definitions' bytes.
  static TMySqlFieldInfos ReadColumnDefinitions(TMySqlSession& session, uint32_t count,
                                                const TMySqlResultSet* known = nullptr, std::string* raw = nullptr,
                                                bool* same = nullptr);

  // Reads the next packets into a ring of count + 1 buffers up to the EOF
  // packet, which updates the counters and is given back; raises 2000 unless
  // exactly count packets came before it.
  void SkipRows(uint32_t count);
  // The next row packet becomes Row; false at the EOF packet, which ends the
  // result (the session is ready for its next command).
  bool ReadNextRow();
  // Warning count and server status of the current (EOF) packet.
  void ReadEof();
  // Reads and decodes the next row into the record; false at the end.
  bool FetchRow(TMySqlBinds& record);
  bool FetchRow() { return FetchRow(Record); }
  // Decodes again packet i of the packet ring.
  void DecodeRowFromBuffer(TMySqlBinds& record, size_t i);
  // Cut the current row into the record (2028 without a record).
  void DecodeTextRow(TMySqlBinds* record);
  void DecodeBinaryRow(TMySqlBinds* record);
  const uint8_t* GetRowBase() const;
  size_t RowLength() const { return rowLength_; }
  // Drops the rest of the result when the session is still reading it
  // (its rows not ended, no command begun since it was made); the session
  // is ready afterwards. Another command's answer is left to its reader.
  void Close();
  // Marks the rows ended (what the session had pending of them is read
  // already); the columns and the session link stay.
  void EndRows() {
    Row = nullptr;
    rowLength_ = 0;
    Eof = true;
  }
  // The same columns describe a new result of the session: its rows come
  // next.
  void Restart(TMySqlSession* session);

  // Rows of the binary protocol are cut by the column types; prepares the
  // per-column sizes once.
  void SetBinary(bool value);

  uint32_t ColumnCount = 0;
  const uint8_t* Row = nullptr;  // nil before the first and after the last row
  TMySqlFieldInfos Columns;
  // The column definitions these columns were decoded from, as they came
  // (each packet's length in 4 bytes, then its bytes); empty when not kept.
  std::string RawColumns;
  // Unique in the process for each set of columns a result is made with:
  // a result restarted over the same columns keeps it.
  const uint64_t MetadataId;
  TMySqlSession* Session = nullptr;  // not owned
  TMySqlBinds Record;
  bool Binary = false;
  bool Eof = false;

 private:
  void SetRow(const uint8_t* data, size_t length);
  void DecodeRow(TMySqlBinds& record);

  size_t rowLength_ = 0;
  // Binary rows: bytes of each column's fixed-size value, 0 where the value
  // carries its own length.
  std::vector<uint8_t> fixedSizes_;
  // The session's count of commands when the rows began to come.
  uint64_t exchange_ = 0;
};

}  // namespace zq
