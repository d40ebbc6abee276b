// The abstract SQL statement of the data-access core: the text as the user
// set it and as it is sent (every parameter marker rewritten to "?"), the
// statement type, the parameter descriptors and the markers' positions, and
// batch execution (one statement over several rows of parameter arrays).
// A database specialisation supplies the lexer, preparation, execution and
// the cursor by overriding the abstract operations.
//
// Invariants:
// - SQL is UserSQL() with each marker (":name", ":@name", "?", a lone ":")
//   replaced by "?"; ParamsInfo holds one entry per marker in text order with
//   the 1-based position of its "?" in SQL (StartPos) and the position after
//   it (EndPos). Markers inside quoted strings, quoted names and comments
//   are text; the scan copies everything that is not a marker verbatim.
// - Statement types: 0 not detected, 1 other, 2 SELECT or WITH, 3 a
//   dialect statement returning rows, 4 INSERT, 5 UPDATE, 6 DELETE, 7 INSERT
//   and 8 UPDATE with RETURNING, 13 SELECT without FROM/INTO, 14 SELECT INTO.
// - A batch runs only for types 4-8 and only within the parameter arrays;
//   a refused batch executes nothing. The transaction lock taken for a
//   batch inside an already active transaction is released on every way out.
// - Savepoint names of batches come from a per-process counter, so two live
//   commands never share one (an object address could be reused).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/ZqAccess.h"
#include "access/ZqParams.h"
#include "access/ZqSQLInfo.h"
#include "memdata/ZqParser.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SInvalidBatchOperation = "The SQL statement is not allowable for a bulk operation";
inline constexpr const char* SInvalidBatchParameters = "Invalid batch parameters count";
}  // namespace daconsts

// Statement types (SQLType).
enum : uint8_t {
  stUnknown = 0,
  stOther = 1,
  stQuery = 2,
  stDialectQuery = 3,
  stInsert = 4,
  stUpdate = 5,
  stDelete = 6,
  stInsertReturning = 7,
  stUpdateReturning = 8,
  stSelectNoFrom = 13,
  stSelectInto = 14,
};

// Cursor states as the record set reads and sets them.
enum : uint8_t {
  curInactive = 0,
  curPrepared = 3,
  curExecuting = 6,
  curExecuted = 7,
  curFetching = 8,
  curFetchingAll = 9,
  curFetched = 10,
};

// Result kinds (ResultKind): not determined, no result set, a result set.
enum : uint8_t { rkUnknown = 0, rkNoResult = 1, rkResultSet = 2 };

using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TSQLParserClass parserClass);
using TParamDescClass = std::unique_ptr<TParamDesc> (*)();
using TTableInfoClass = TZqTablesInfo::TTableInfoClass;

template <class T>
std::unique_ptr<TSQLInfo> NewSQLInfo(TSQLParserClass parserClass) {
  if (!parserClass) return std::make_unique<T>();
  return std::make_unique<T>([parserClass](const std::string& text) -> std::unique_ptr<TParser> {
    return parserClass(text);
  });
}

class TZqCommand {
 public:
  using TBatchNotify = std::function<void(bool success)>;

  TZqCommand();
  virtual ~TZqCommand();
  TZqCommand(const TZqCommand&) = delete;
  TZqCommand& operator=(const TZqCommand&) = delete;

  // ---- factories and class-level answers ----
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  // Whether the marker just read (a ':' or '?') is a statement label and
  // not a parameter: code is the keyword code of the next non-blank lexeme
  // after the marker (0 when it is no keyword), prevCode the code of the
  // lexeme before the marker. The base answers False.
  virtual bool IsLabelColon(int32_t code, int32_t prevCode);
  // The name the MySQL layer knows the hook by.
  bool IsColonLabel(int32_t code, int32_t prevCode) { return IsLabelColon(code, prevCode); }
  virtual void CreateBatchCommand();
  // The combined text of a batch; the base answers SQL.
  virtual std::string GetBatchSQL(int32_t iters, int32_t offset);
  virtual bool NeedsBatchTransaction() { return false; }
  virtual bool UseBatchSavepoint() { return false; }
  virtual void InternalExecuteBatch(int32_t iters, int32_t offset);
  virtual TTableInfoClass GetTableInfoClass();
  virtual TSQLInfoClass GetSQLInfoClass() { return &NewSQLInfo<TSQLInfo>; }
  // The dialect's lexer; the base raises "must be overriden".
  virtual TSQLParserClass GetParserClass();
  // The lexer for one text of this command: a dialect whose lexing depends
  // on the session's state may need less of it for some texts.
  virtual TSQLParserClass GetParserClassFor(const std::string& text) {
    (void)text;
    return GetParserClass();
  }
  virtual TParamDescClass GetParamDescClass() { return &NewObjectOf<TParamDesc, TParamDesc>; }
  virtual TZqMapRulesClass GetMapRulesClass() { return DefaultMapRulesClass(); }
  // The map-rules class of the base command (and of connections by default).
  static TZqMapRulesClass DefaultMapRulesClass() { return &NewObjectOf<TZqMapRules, TZqMapRules>; }

  // ---- life cycle ----
  virtual void Prepare() { SetCursorState(curPrepared); }
  virtual void Unprepare();
  virtual bool GetPrepared() = 0;
  // Runs SQL once with the current parameter values (BatchIters rows from
  // BatchOffset).
  virtual void Execute() = 0;
  virtual void ExecuteBatch(int32_t iters, int32_t offset);
  virtual void SetConnection(TZqConnection* connection) { connection_ = connection; }
  virtual void SetTransaction(TZqTransaction* /*transaction*/) {}
  virtual uint8_t GetCursorState() = 0;
  virtual void SetCursorState(uint8_t state) = 0;
  // Takes the text over (a caller that moves it in makes no copy).
  virtual void SetSQL(std::string text);
  // The parameter scan: text with every marker replaced by "?" (or, with
  // params nullptr, by renamePrefix + name). Fills ParamsInfo.
  virtual std::string ParseSQL(const std::string& text, TParamDescs* params, const std::string& renamePrefix = {});
  // What a scan of a new text starts from: no parameter information, and no
  // parameters where they follow the text.
  void ClearScannedParams(TParamDescs* params);
  virtual void DetectSQLType() { ParseSQLType(SQL); }
  virtual void ParseSQLType(const std::string& text);
  virtual bool IsBatchAllowed();
  // Parameter sets a dialect holds outside the parameters' arrays for the
  // next batch (values made up front); 0 when none.
  virtual int32_t HeldParamSets() { return 0; }
  // Builds the call text of a stored routine (describe: read its
  // parameters from the server first).
  virtual std::string CreateProcCall(const std::string& name, bool describe, bool isQuery) = 0;
  virtual bool IsSupportedDataType(uint16_t dataType) { return dataType < 34; }
  // A new descriptor appended to list (Params when nullptr).
  virtual TParamDesc* AddParam(TParamDescs* list = nullptr);
  virtual bool SetProp(int32_t id, const Variant& value);
  virtual bool GetProp(int32_t id, Variant& value);
  virtual void Cancel() {}

  // ---- non-virtual ----
  // The connection's dialect object, or the command's own without one.
  TSQLInfo* GetSQLInfo();
  TZqConnection* GetConnection() const { return connection_; }
  TZqCommand* GetBatchCommand() const { return BatchCommand.get(); }
  TZqCommand* GetParentCommand() const { return ParentCommand; }

  // ---- state ----
  TZqCommand* ParentCommand = nullptr;     // the command whose batch this one runs
  std::unique_ptr<TZqCommand> BatchCommand;  // owned
  uint8_t ResultKind = rkUnknown;
  std::string SQL;  // the text to send
  // The text as set. While the scan changed nothing it is SQL itself, so a
  // long text is held once; whatever changes SQL other than SetSQL calls
  // DetachUserSQL first.
  const std::string& UserSQL() const { return userIsSQL_ ? SQL : userSQL_; }
  void SetUserSQL(std::string text) {
    userSQL_ = std::move(text);
    userIsSQL_ = false;
  }
  void DetachUserSQL() {
    if (!userIsSQL_) return;
    userSQL_ = SQL;
    userIsSQL_ = false;
  }
  uint8_t SQLType = stUnknown;
  TParamDescs Params;
  TDAParamsInfo ParamsInfo;
  bool Flag5 = false;                 // property 5, stored only
  TBatchNotify AfterBatchExecute;     // end of ExecuteBatch
  TBatchNotify AfterExecute;          // the subclass calls it after each execution
  bool ParamCheck = true;             // property 7
  bool DisableParamScan = false;      // property 20
  bool QuoteNames = false;            // property 21
  bool TrimFixedStrings = false;
  bool TypeMapOption27 = false;
  bool TypeMapOption28 = false;
  int32_t BatchIters = 1;             // property 96
  int32_t BatchOffset = 0;            // property 97
  int32_t Value91 = 0;                // property 91: rows the last batch processed
  bool StoredProcCall = false;        // property 31
  // True while the subclass runs a statement (guarded by the subclass's
  // cancel lock).
  bool Executing = false;
  // The row count the batch command's text was last built for.
  int32_t BatchChunkSize = 0;

 protected:
  // The savepoint name of one batch: "SAVEPOINT_BU_" and 8 hex digits of a
  // process-wide counter.
  static std::string NewBatchSavepointName();
  // Marker processing of the scan.
  struct ScanState;
  void ProcessMarker(ScanState& s);

  TZqConnection* connection_ = nullptr;  // not owned
  std::unique_ptr<TSQLInfo> sqlInfo_;    // own dialect object without a connection

 private:
  std::string userSQL_;     // the text as set, unless userIsSQL_
  bool userIsSQL_ = false;  // the text as set is SQL
};

}  // namespace zq
