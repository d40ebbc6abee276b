// The MySQL command: one SQL statement on a TMySQLConnection, run as a
// server-side prepared statement when it is prepared and as text with
// inlined literals otherwise; its rows affected, its results (kept open for
// a record set or discarded), batches of parameter arrays, the LIMIT 0
// rewrite that describes a query, a separate connection for unbuffered
// readers, and Cancel through KILL on a second connection.
//
// Invariants:
// - Prepare, Unprepare and Execute hold the connection's lock for their
//   whole run; a switch to the own connection hands the lock over (the new
//   one is taken before the first is let go).
// - Execute does nothing while a result is open (cursor state not 0 or 3).
// - Rows affected are 64-bit; -1 means "not known" and reads back as 0.
// - A batch INSERT repeats the parenthesised group that encloses every
//   placeholder, found by matching parentheses; a statement without such a
//   group runs row by row, never as cut text.
// - Values reach statement text only through the connection's literal
//   writer; the text goes to the server through the connection's encoder.
// - A SHOW statement with markers is never prepared: the server takes no
//   marker where SHOW ... LIKE wants its pattern, so the values are inlined
//   (InlinesParams); without markers it prepares as any statement.
// - A text batch row whose literals would pass the server's packet limit
//   while its values fit bound runs alone as a bound execution, between
//   the text batches of the rows around it.
// - Cancel takes only the cancel lock; the executing and canceled flags are
//   cleared under it when an execution ends, so a late Cancel kills nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"

namespace zq {

class TMySQLConnection;
class TMySqlEncodedParams;
struct TMyLiteralContext;

// Command property ids of the MySQL classes.
enum : int32_t {
  propRowsAffected = 9,
  propOutParamResult = 29,
  propStoredProcCall = 31,
  propPriorRowsAffected = 32,
  propOutcomeOnly = 43,
  propCommandTimeout = 92,
};

namespace myconsts {
inline constexpr const char* SPrepareNotSupportedC = "Prepare/UnPrepare is not supported by this MySQL client version";
inline constexpr const char* SPrepareNotSupportedS = "Prepare/UnPrepare is not supported by this MySQL server version";
inline constexpr const char* SIncorrectParamCount = "Incorrect parameter count. Expected: %d; Actual: %d";
}  // namespace myconsts

// Keyword codes of the lexemes that may follow a stored-program label.
bool IsMyLabelKeyword(int32_t code);

// The query rewritten to return no rows (a SELECT gets LIMIT 0); any other
// statement comes back unchanged.
std::string MySetLimit0(const std::string& text, const TMyLexMode& mode = {});

// The parenthesised group of a parsed INSERT text that encloses every
// placeholder ("?"): 0-based offsets of its "(" and ")". False when no
// single group does (the batch then runs row by row).
bool FindBatchRowGroup(const std::string& text, size_t& open, size_t& close, const TMyLexMode& mode = {});

// The text cut at its "?" placeholders (a "?" inside a literal, a quoted
// name or a comment does not cut).
std::vector<std::string> SplitAtPlaceholders(const std::string& text, const TMyLexMode& mode = {});

class TMySQLParamDesc : public TParamDesc {
 public:
  bool IsObjectDataType() const override;
  void CreateObject() override;
};

class TMySQLCommand : public TZqCommand {
 public:
  TMySQLCommand();
  ~TMySQLCommand() override;

  // ---- class answers ----
  bool IsLabelColon(int32_t code, int32_t prevCode) override;
  TTableInfoClass GetTableInfoClass() override;
  TSQLInfoClass GetSQLInfoClass() override;
  TSQLParserClass GetParserClass() override;
  TSQLParserClass GetParserClassFor(const std::string& text) override;
  // The mode the text was read in when it went to the server (asked before
  // then where it reads by mode): a reading of it while its rows are unread
  // needs no question.
  TMyLexMode TextLexMode();
  TParamDescClass GetParamDescClass() override;
  TZqMapRulesClass GetMapRulesClass() override;
  bool IsSupportedDataType(uint16_t dataType) override;

  // True for a statement whose markers the server refuses when it is
  // prepared (a SHOW, whose LIKE takes a plain string only): its owner runs
  // it as text, the values inlined as literals. Told by the first keyword.
  bool InlinesParams();

  // ---- life cycle ----
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return prepared_; }
  void Execute() override;
  void SetConnection(TZqConnection* connection) override;
  uint8_t GetCursorState() override { return cursorState_; }
  void SetCursorState(uint8_t state) override { cursorState_ = state; }
  void SetSQL(std::string text) override;
  // Whether the text's markers were found in a mode that is no longer the
  // session's (a text some mode reads otherwise, read before a change):
  // the text is to be set again before values go into it. Asks the
  // session's mode for such a text, once a call.
  bool ScanOutdated();
  // executemany runs its text once per parameter set: a text of several
  // statements is refused (the server's syntax error, saying why) before
  // anything of the call is sent.
  void RefuseBatchOfSeveral(const std::string& text);
  std::string CreateProcCall(const std::string& name, bool describe, bool isQuery) override;
  bool SetProp(int32_t id, const Variant& value) override;
  bool GetProp(int32_t id, Variant& value) override;
  void Cancel() override;

  // ---- batches ----
  std::string GetBatchSQL(int32_t iters, int32_t offset) override;
  void InternalExecuteBatch(int32_t iters, int32_t offset) override;
  // Whether a batch of this command may bind from EncodedBatch: an INSERT
  // prepared through the native protocol on a connection that sends text
  // as it is (UTF-8), its parameters plain unencrypted inputs.
  bool TakesEncodedBatch();
  // The most of rows [offset, offset+iters) that one execution of a batch
  // of this command carries: an INSERT's row-group statement keeps below
  // 65536 markers and the server's packet limit (1 when it has no row
  // group); any other statement takes them all. Runs of a batch cut to
  // one size within it execute one statement text (prepared once: the
  // connection keeps it for the next prepare of that text).
  int32_t BatchRowsPerStatement(int32_t iters, int32_t offset);
  // The rows of each row-group statement that an execution of rows
  // [offset, offset+iters) sends: BatchRowsPerStatement, lowered to a
  // divisor of iters where one near it makes the statements all alike.
  int32_t BatchStatementRows(int32_t iters, int32_t offset);
  // Refuses (RaisePacketTooLarge, the row counted in the whole batch) the
  // first of rows [offset, offset+iters) whose bound values cannot fit one
  // packet. A batch executed in parts checks all its rows so before the
  // first part, as one execution refuses before anything is sent.
  void CheckBoundRowsFit(int32_t iters, int32_t offset);
  int32_t HeldParamSets() override;
  // Every parameter set made in its wire form before the batch runs (one
  // slot per parameter of Params per row): the batch binds from it, not
  // from the parameters' items. Whoever sets it clears it after the batch.
  std::shared_ptr<const TMySqlEncodedParams> EncodedBatch;

  // ---- results ----
  // Frees the results of the last statement.
  virtual void DiscardResults();
  // Rows affected of the last statement; sets the cursor state to 7 when
  // it produced columns, else 0. -1 when not known.
  int64_t ReadRowsAffected();
  // The pending next result becomes the current one.
  void TakeNextResult();
  void ReleaseOwnConnection(bool keepTransaction);
  // Rewrites SQL so that a query returns no rows.
  void SetLimit0() {
    DetachUserSQL();
    SQL = MySetLimit0(SQL);
  }

  // ---- checks (raise the connection's or the statement's error) ----
  void CheckErrorIfFalse(bool ok);
  void CheckErrorIfTrue(int32_t status);
  void CheckError();
  void CheckStmtError(int32_t status);

  // The MySQL connection (an assertion without one).
  TMySQLConnection* MyConnection() const;
  TMySQLConnection* GetSavedConnection() const { return savedConnection_; }
  bool UsesOwnConnection() const { return savedConnection_ != nullptr; }
  PMYSQL_STMT GetStmt() const { return stmt_; }
  int64_t GetRowsAffected() const { return rowsAffected_; }
  // Guards Executing and the canceled flag.
  std::mutex& CancelLock() { return cancelLock_; }

  // ---- state the record set reads and sets ----
  bool OwnConnectionOption = false;
  bool Unbuffered = false;
  // Seconds (0: no limit); until set (SetCommandTimeout, property 92) the
  // command waits as long as its connection's time-out allows.
  int32_t CommandTimeout = 0;
  bool CommandTimeoutSet = false;
  void SetCommandTimeout(int32_t seconds) {
    CommandTimeout = seconds;
    CommandTimeoutSet = true;
  }
  int32_t EffectiveCommandTimeout() const;
  bool TinyIntAsBoolean = true;
  int64_t PrevRowsAffected = 0;
  int64_t NextRowsAffected = 0;
  PMYSQL_RES CurrentResult = nullptr;
  PMYSQL_RES NextResult = nullptr;
  bool OutcomeOnly = false;
  bool OutParamResult = false;
  bool PriorRowsAffected = false;
  bool OpensResults = false;
  // Set by a caller that executes the statement right after preparing it,
  // once and without parameters: the next prepare on the server may send
  // that execution along with it. Cleared by Prepare.
  bool ExecutesNextOnce = false;
  // The trailing SELECT of the last procedure-call text built (the output
  // variables read back), without the statements before it; empty when the
  // routine has no output parameters.
  std::string OutParamSelect;

 private:
  class ParamSource;

  void InternalExecute();
  void ExecuteText();
  void ExecutePrepared();
  void SkipEmptyResults(int32_t lastStatus);
  void BuildStatementText(std::string& out, const TMyLiteralContext& context);
  // The text of a statement that takes its values only as plain literals
  // (InlinesParams), the character set confirmed where that is needed.
  void BuildPlainLiteralText(std::string& out);
  // Such a statement is one statement, as the server holds every text it
  // prepares to be, and so is a batch's, which runs once per parameter
  // set: a text that goes on after a `;` is refused with the server's
  // syntax error before anything is sent, saying why (`why`).
  void RefuseSeveralStatements(const std::string& text, const char* why = nullptr);
  void AppendParamValue(std::string& out, TParamDesc* param, int item, const TMyLiteralContext& context);
  TParamDesc* GetCallParam(int n, int& inOutCount);
  void SwitchToOwnConnection();
  void ApplyTimeouts(TMySQLConnection* connection);
  // A new server statement for preparedText_ (kept statements of the
  // connection are closed to make room when the server's limit is hit);
  // executesNext: see ExecutesNextOnce.
  void PrepareOnServer(TMySQLConnection* c, bool executesNext = false);
  // Closes the statement and prepares its text again (the server forgot it,
  // or it belongs to an older session state).
  void Reprepare(TMySQLConnection* c);
  bool IsBatchSlice() const { return BatchIters > 1 || BatchOffset > 0; }
  // The most bytes one row of the parameter arrays (items offset on) takes
  // in a batch statement: bound values, or text literals.
  size_t LargestBatchRow(int32_t iters, int32_t offset, bool asText);
  // How many rows of rowBytes fit one packet the server takes (at least 1).
  int32_t BatchRowsThatFit(size_t rowBytes);
  // Client error 2020 for a row (item of the parameter arrays; rowNumber
  // counts from 1 for the message) whose values cannot fit one packet of
  // limit bytes, naming its largest parameter.
  [[noreturn]] void RaisePacketTooLarge(int32_t item, int32_t rowNumber, uint64_t limit);
  // A batch text of rows statements (parameter sets first to first+rows-1,
  // counted from 0) that the server answered with another number of
  // statements: it read the text otherwise than the lexer did.
  [[noreturn]] void RaiseBatchMisread(int32_t ran, int32_t rows, int32_t first);
  // Before a further result is read: a batch text that had its answers
  // (answersOwed_) and is told of one more ends the link, reading nothing
  // further, and raises RaiseBatchMisread.
  void RefuseSurplusAnswer();
  // Whether the values of one row (item of the parameter arrays), bound,
  // fit an execution packet of limit bytes.
  bool BoundRowFits(int32_t item, uint64_t limit);
  // Runs row item of the parameter arrays alone as a bound execution of
  // the statement on the batch command, which is left unprepared.
  void ExecuteBoundRow(int32_t item);
  bool IsDirectAPI() const;

  std::vector<std::string> placeholderPieces_;
  std::optional<TMyLexMode> sentMode_;  // TextLexMode, once the text went
  // The mode the markers of a text some mode reads otherwise were found in.
  std::optional<TMyLexMode> scanMode_;
  // Takes the mode the text goes in (asked where it names LOCAL INFILE
  // files and reads by mode; kept from the prepare for a prepared one):
  // later readings of it (its result's columns, the files a LOAD DATA
  // LOCAL names) read it as the server did.
  void TakeSentMode(TMySQLConnection* c, bool prepared);
  TMySQLConnection* savedConnection_ = nullptr;       // not owned
  std::unique_ptr<TZqConnection> ownConnection_;      // while in use
  uint8_t cursorState_ = 0;
  int64_t rowsAffected_ = -1;
  // The statements the server answered for the last text sent (its first
  // reply and every further result read).
  int32_t resultsRead_ = 0;
  // A batch text of this many statements runs (0: any other statement,
  // whose results are read as long as they come).
  int32_t answersOwed_ = 0;
  // The text is a batch of rows of one statement that keeps the kept
  // statements (KeepsPrepareState), each row read by the server as one
  // statement (the batch checks the count of answers): it keeps them too.
  bool rowsKeepPrepareState_ = false;
  bool prepared_ = false;
  PMYSQL_STMT stmt_ = nullptr;
  // The text stmt_ was prepared from, as sent (empty: SQL itself, a long
  // text that needed no conversion and is not kept), and the connection's
  // statement generation it belongs to (see MyStatementCache.h).
  std::string preparedText_;
  std::string_view PreparedText() const { return preparedText_.empty() ? std::string_view(SQL) : preparedText_; }
  uint64_t stmtGeneration_ = 0;
  // The result columns the prepare announced: a statement whose executions
  // changed them (a CALL that gave rows) is not kept for reuse, which must
  // find a statement as a prepare leaves it.
  uint32_t preparedFieldCount_ = 0;
  std::mutex cancelLock_;
  bool canceled_ = false;
  bool wasCanceled_ = false;
  // The batch command binds its ":pN" placeholders from the parent's
  // parameter items (row offset BatchOffset).
  bool bindFromParent_ = false;
};

}  // namespace zq
