// A server-side prepared statement of a session: COM_STMT_PREPARE,
// COM_STMT_EXECUTE with parameter values in the binary protocol,
// COM_STMT_SEND_LONG_DATA and COM_STMT_CLOSE. Its result rows are cut by
// TMySqlResultSet in the binary protocol.
//
// Invariants: parameter values go out whole (text and bytes at their real
// length, NUL bytes included); unsigned values carry the unsigned flag, and
// the type list (type byte and flag byte per parameter) is sent again only
// when it differs from the one sent last. A parameter part is written only
// when the caller hands exactly ParamCount values. The statement does not
// own its session; it owns Result.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "mysql/MySqlApi.h"
#include "mysql/MySqlResultSet.h"
#include "mysql/MySqlSession.h"
#include "support/ByteIO.h"
#include "support/Variant.h"

namespace zq {

// Flag byte of a parameter type: the value is unsigned.
constexpr uint8_t kMySqlUnsignedFlag = 0x80;

// The MySQL buffer type of an internal data type (MYSQL_TYPE_* code);
// unsigned types go to the next wider signed type, dtUInt64 to LONGLONG.
// An unknown code fails with "Invalid internal field type $%X (%d)".
uint8_t DataTypeToMySQLType(uint16_t dataType);
// True for the internal types whose values are sent as unsigned numbers.
bool IsUnsignedParamType(uint16_t dataType);

// The text a decimal parameter goes out as: a dtBCD value as a currency
// amount (four decimals), any other with every digit of its decimal value;
// always with "." as the decimal point.
std::string FormatDecimalParam(uint16_t dataType, const Variant& value);

// The character set the server reads text parameters in: the converter
// from UTF-8 (nullptr: the text goes as it is), or, with Unconvertible, a
// set nothing converts into (Charset names it), in which no text is sent.
struct TMyParamTextSet {
  const TMyTextConverter* Converter = nullptr;
  bool Unconvertible = false;
  std::string_view Charset;
};

// The bytes of one non-NULL parameter value as COM_STMT_EXECUTE carries it
// under the type DataTypeToMySQLType gives: integers and doubles
// little-endian in the type's width, dates and times as their binary record
// after its length byte, decimals, texts and bytes after a length prefix.
// Text parameters go in text's set (nullptr: as they are); bytes and BLOB
// contents go unchanged. Every road that binds parameters writes them here.
void WriteParamValue(ByteWriter& w, uint16_t dataType, const Variant& value, const TMyParamTextSet* text);

// Whether a parameter value is SQL NULL: Empty or Null, a by-reference
// value followed.
bool IsNullParamValue(const Variant& value);

// One parameter value as a caller hands it over.
struct TMySqlParam {
  uint16_t DataType = 0;
  Variant Value;
};

// Parameters kept in a list, for callers without a command of their own.
class TMySqlParamList : public TMySqlParamSource {
 public:
  TMySqlParamList() = default;
  explicit TMySqlParamList(std::vector<TMySqlParam> items, bool firstIsResult = false)
      : Items(std::move(items)), FirstIsResultParam(firstIsResult) {}
  uint32_t Count() const override { return static_cast<uint32_t>(Items.size()); }
  bool FirstIsResult() const override { return FirstIsResultParam; }
  uint16_t DataType(uint32_t i) const override { return Items.at(i).DataType; }
  const Variant& Value(uint32_t i) const override { return Items.at(i).Value; }

  std::vector<TMySqlParam> Items;
  bool FirstIsResultParam = false;
};

// Parameter values of a batch made in their wire form before it runs (the
// Python layer makes them straight from its values, so no Variant is made
// per value): row r's parameter p is slot r * Params + p; each parameter has
// one type for every row.
class TMySqlEncodedParams {
 public:
  explicit TMySqlEncodedParams(uint32_t params) : Params(params), types_(2 * static_cast<size_t>(params), 0) {}

  // The parameter's type, given as the data type (dt*) whose values it
  // holds: the type and flag bytes a parameter of that data type is sent
  // with.
  void SetDataType(uint32_t param, uint16_t dataType);
  // The next slot's value, in slot order.
  void AddNull();
  void AddInt64(int64_t value);
  void AddDouble(double value);
  void AddTiny(uint8_t value);
  void AddBytes(const void* data, size_t count);
  void AddDate(int year, int month, int day);
  void AddDateTime(int year, int month, int day, int hour, int minute, int second, uint32_t micro);
  void AddTime(uint32_t hours, int minute, int second, uint32_t micro);

  // Rows of complete slots.
  uint32_t Rows() const { return Params == 0 ? 0 : static_cast<uint32_t>(slots_.size() / Params); }
  TMySqlEncodedValue Value(uint32_t row, uint32_t param) const;
  // Bytes of a slot's value (0 for NULL).
  uint32_t ValueLength(uint32_t row, uint32_t param) const {
    return slots_.at(static_cast<size_t>(row) * Params + param).Length;
  }

  const uint32_t Params;

 private:
  struct TSlot {
    uint32_t Offset;
    uint32_t Length;
    bool IsNull;
  };
  void Close(size_t start);

  std::vector<uint8_t> types_;
  ByteWriter data_;
  std::vector<TSlot> slots_;
};

class TMySqlStmt {
 public:
  explicit TMySqlStmt(TMySqlSession* session);
  ~TMySqlStmt();
  TMySqlStmt(const TMySqlStmt&) = delete;
  TMySqlStmt& operator=(const TMySqlStmt&) = delete;

  // With executeToo (a statement without parameters, on a session that
  // ExecutesLastPrepared) its execution is sent right behind the prepare,
  // and the next Execute without parameters reads its reply instead of
  // sending one: one round trip less. Any other command drops that reply
  // first; a failed prepare drops it at once.
  void Prepare(std::string_view sql, bool executeToo = false);
  // Runs the statement with the parameters (a leading result parameter is
  // not sent) and reads the reply header. A parameter is NULL when its value
  // is Empty or Null (a by-reference value is followed). With the UTF-8
  // flag wide text goes out as UTF-8.
  void Execute(const TMySqlParamSource& params, bool utf8);
  // Binary rows for the current result (2029 unprepared; 2000 without
  // columns or when the result disagrees).
  void BindResults();
  // 0 when a row was cut into the result's record, 100 at the end.
  int Fetch(TMySqlBinds*& row);
  // One chunk of a long parameter value; no reply.
  void SendLongData(uint16_t paramNo, const void* data, size_t length);
  void FreeResult();
  void Close();

  uint32_t LastErrno = 0;
  std::string LastError;
  uint8_t LastErrorFromServer = 0;
  TMySqlSession* Session = nullptr;  // not owned
  std::unique_ptr<TMySqlResultSet> Result;
  uint32_t StmtId = 0;
  bool Prepared = false;
  uint32_t ParamCount = 0;
  uint32_t ColumnCount = 0;
  uint64_t AffectedRows = 0;
  // Type and flag byte of every parameter, as sent last.
  TBytes LastParamTypes;

 private:
  // Reads what the server sends after this statement's result, when the
  // result's reader has not read it yet and it is still this statement's.
  void SkipMorePending();
  // The session still reads the answer of this statement's last execution:
  // no command began since.
  bool AnswerIsOwn() const;
  // Reads the reply of an execution sent (the parameter types are sent
  // again next time if it fails).
  void ReadExecuteReply();

  // The result of the last execution may be followed by further results
  // (its EOF packet not read yet, or read with SERVER_MORE_RESULTS_EXISTS).
  bool morePending_ = false;
  // The session's count of commands at this statement's last execution
  // (0: never executed).
  uint64_t exchange_ = 0;
  // The files the statement's LOCAL INFILE clauses name.
  TMySqlCommandState command_;
  TBytes types_;     // the type list being built
  ByteWriter body_;  // the parameter part being built, kept for its capacity
};

}  // namespace zq
