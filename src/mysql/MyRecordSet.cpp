// The MySQL record set: open, close, results and block fetching; see
// MyRecordSet.h. Column typing is in MyRecordSetFields.cpp.
#include "mysql/MyRecordSet.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "memdata/ZqVector.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlErrors.h"
#include "mysql/MySqlResultSet.h"
#include "support/ConvertError.h"
#include "typemap/MyDataTypeMap.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

// Runs a MySQL command and turns its answer into record blocks, either through a prepared
// statement or as plain text; UsesPreparedStatement makes that choice for fetching and releasing
// alike. ExecuteCommand finds the first result with rows, FetchBlock decodes rows into blocks, and
// ReleaseResult frees a result and walks to the next one. They share the command's CurrentResult,
// NextResult and ResultKind, and ReleaseOutcome, where 1 means more results may follow, 2 that the
// answer has ended and 3 that moving on failed. RefreshConnectionFacts must have run before rows
// are decoded.
bool IsTextDataType(uint16_t t) {
  return t == dtString || t == dtExtString || t == dtWideString || t == dtExtWideString || t == dtMemo ||
         t == dtWideMemo;
}

// Numbers and dates, which a text row writes as text in the results' set
// (bytes, bits and geometry go as they are).
bool IsNumberOrDateType(uint8_t t) {
  return t <= 14 || (t >= 17 && t <= 19) || t == 246;
}

constexpr const char* kUnit = "MyRecordSet";

// The loop form makes the macro a single statement, usable under an if without braces. The line
// number passed on is that of the place of use, and the check stays active in every build.
#define MYRS_ASSERT(cond) \
  do {                    \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

}  // namespace

// A vector field holds a pointer to a counted object instead of the value (see
// CreateComplexField), so it has to be treated as shared like the types of the base.
bool TMyDataClassInfo::IsSharedObjectDataType(uint16_t dataType) const {
  return dataType == dtFloat32Vector || TDataClassInfo::IsSharedObjectDataType(dataType);
}

const TMyDataClassInfo& TMyDataClassInfo::Instance() {
  static const TMyDataClassInfo info;
  return info;
}
ZQ_MAKE_AT_LOAD(kDataClassInfoMade, TMyDataClassInfo::Instance());

// The decoder keeps a reference to this record set, which therefore must outlive it; as a member
// it does.
TMySQLRecordSet::TMySQLRecordSet() : decoder_(*this) { FetchRows = 25; }

// Results are closed before the statement is unprepared, since they are read through it. Each step
// has its own try: an exception leaving a destructor ends the program, and a failed close should
// not prevent the unprepare.
TMySQLRecordSet::~TMySQLRecordSet() {
  // The base destructor cannot reach InternalClose of this class.
  try {
    Close();
  } catch (...) {
  }
  try {
    if (command_my_ && command_my_->GetPrepared()) command_my_->Unprepare();
  } catch (...) {
  }
}

// ---- command ---------------------------------------------------------------------

void TMySQLRecordSet::CreateCommand() {
  // The command gets copies of the options as they stand now. SetProp repeats the copy when one
  // changes, so an option the command needs must be handled in both places.
  auto cmd = std::make_unique<TMySQLCommand>();
  cmd->OpensResults = true;
  cmd->TinyIntAsBoolean = TinyIntAsBoolean;
  cmd->OwnConnectionOption = SeparateConnection;
  cmd->Unbuffered = !FetchAllRows;
  SetCommand(std::move(cmd));
}

void TMySQLRecordSet::SetCommand(std::unique_ptr<TZqCommand> command) {
  // A null command is allowed and clears the pointer below. Another class is refused, which is
  // what makes the unchecked cast below valid.
  MYRS_ASSERT(!command || dynamic_cast<TMySQLCommand*>(command.get()) != nullptr);
  TZqRecordSet::SetCommand(std::move(command));
  // A typed view of the command the base owns; it must be renewed whenever the base's command
  // changes.
  command_my_ = static_cast<TMySQLCommand*>(command_.get());
}

// Copies what decoding needs from the connection, so that it is not asked for each row. The copies
// do not follow later changes, which is why preparing and executing both call this first. Without
// a connection the old values stay.
void TMySQLRecordSet::RefreshConnectionFacts() {
  TMySQLCommand* cmd = MyCommand();
  if (!cmd->GetConnection()) return;
  TMySQLConnection* c = cmd->MyConnection();
  client41_ = c->IsClient41();
  server41_ = c->IsServer41();
  useUnicode_ = c->GetUseUnicode();
  // Names come in the results' set: a wide one is read too.
  utf8_ = c->IsUtf8Connection() && !c->WideResultsReader();
  smallBigIntAsInt32_ = c->GetSmallBigIntAsInt32();
  zeroDateAsNull_ = c->GetZeroDateAsNull();
  enableVectors_ = c->GetEnableVectors();
  serverMajor_ = c->ServerMajor();
  serverMinor_ = c->ServerMinor();
  serverRelease_ = c->ServerRelease();
}

// This and the two checks after it need a connection; they pass the record set along as the object
// the error concerns.
void TMySQLRecordSet::CheckErrorIfFalse(bool ok) {
  MYRS_ASSERT(MyCommand()->GetConnection() != nullptr);
  MyCommand()->MyConnection()->CheckErrorIfFalse(ok, this);
}

void TMySQLRecordSet::CheckErrorIfTrue(int32_t status) {
  MYRS_ASSERT(MyCommand()->GetConnection() != nullptr);
  MyCommand()->MyConnection()->CheckErrorIfTrue(status, this);
}

void TMySQLRecordSet::CheckError() {
  MYRS_ASSERT(MyCommand()->GetConnection() != nullptr);
  MyCommand()->MyConnection()->CheckError(this);
}

// Recognises the text MyBuildProcCallText makes for output parameters. In "CALL p(@b); SELECT @b
// AS '@b'" the separator is found at 10 and there is no FROM, so the answer is true. A FROM ahead
// of the separator means another kind of text.
bool TMySQLRecordSet::IsOutParamCallText() {
  TMySQLCommand* cmd = MyCommand();
  if (!cmd->StoredProcCall) return false;
  const size_t select = cmd->SQL.find("; SELECT ");
  if (select == std::string::npos) return false;
  const size_t from = cmd->SQL.find(" FROM ");
  return from == std::string::npos || from > select;
}

// A call followed by its output SELECT is several statements, which MySQL cannot prepare as one.
bool TMySQLRecordSet::RunsAsText() { return IsOutParamCallText() || MyCommand()->InlinesParams(); }

// The Prepared flag alone is not enough: a command marked prepared may still be sent as text, and
// its rows then come from the text result.
bool TMySQLRecordSet::UsesPreparedStatement() { return Prepared && !RunsAsText(); }

// ---- prepare, execute, open, close -----------------------------------------------------

void TMySQLRecordSet::InternalPrepare() {
  // Such a text has nothing to prepare on the server.
  if (RunsAsText()) return;
  TMySQLCommand* cmd = MyCommand();
  try {
    RefreshConnectionFacts();
    TZqRecordSet::InternalPrepare();
    MYRS_ASSERT(cmd->GetStmt() != nullptr);
    TMySQLAPI* api = cmd->MyConnection()->API();
    // A statement with no columns returns no rows, so whether this is a query is known before it
    // is executed.
    cmd->ResultKind = api->mysql_stmt_field_count(cmd->GetStmt()) != 0 ? rkResultSet : rkNoResult;
    // This result describes the columns only; the rows are read through the statement.
    cmd->CurrentResult = api->mysql_stmt_result_metadata(cmd->GetStmt());
  } catch (...) {
    // Undoes a half-finished prepare. An error in the clean-up is dropped so that the first one
    // reaches the caller.
    try {
      InternalUnprepare();
    } catch (...) {
    }
    throw;
  }
}

void TMySQLRecordSet::InternalUnprepare() {
  TMySQLCommand* cmd = MyCommand();
  // The statement's result belongs to the statement.
  if (cmd->CurrentResult && cmd->GetStmt()) cmd->CurrentResult = nullptr;
  // Runs after the base has closed the statement, also when that throws, because the statement
  // lives on the connection given back here. The inner catch is needed: an exception leaving this
  // destructor would end the program.
  struct Finally {
    TMySQLCommand* cmd;
    ~Finally() {
      cmd->SetCursorState(curInactive);
      cmd->ResultKind = rkUnknown;
      try {
        cmd->ReleaseOwnConnection(false);
      } catch (...) {
      }
    }
  } finally{cmd};
  TZqRecordSet::InternalUnprepare();
}

void TMySQLRecordSet::ForceUnprepare() {
  // A text result has no statement to close it, so it is read out and freed here, without walking
  // on to later results.
  if (!UsesPreparedStatement()) ReleaseResult(false, true);
  RefreshConnectionFacts();
  TZqRecordSet::ForceUnprepare();
}

void TMySQLRecordSet::ExecuteCommand(int32_t iters, int32_t offset) {
  TMySQLCommand* cmd = MyCommand();
  // Nothing is known yet about further results; a 2 left by the previous run would make
  // ReleaseResult skip the walk.
  ReleaseOutcome = 0;
  RefreshConnectionFacts();
  // The options may have changed since the command was created.
  cmd->Unbuffered = !FetchAllRows;
  cmd->OwnConnectionOption = SeparateConnection;
  try {
    TZqRecordSet::ExecuteCommand(iters, offset);
    if (cmd->OutcomeOnly && cmd->ResultKind == rkUnknown) cmd->TakeNextResult();
  } catch (...) {
    // Clean up the link as far as possible, then report the original error; each step is tried
    // even if the one before fails.
    try {
      ReleaseResult(false, true);
    } catch (...) {
    }
    try {
      cmd->ReleaseOwnConnection(false);
    } catch (...) {
    }
    throw;
  }
  if (cmd->CurrentResult) {
    cmd->ResultKind = rkResultSet;
    cmd->SetCursorState(curExecuted);
  } else if (!cmd->OutcomeOnly) {
    // The first statement gave no rows, as the SET before a call does. The walk goes on to the
    // first result that has some, which then becomes the current one. In OutcomeOnly mode the
    // results are left for the caller to step through.
    cmd->ResultKind = rkNoResult;
    ReleaseResult(true, true);
    if (cmd->NextResult) {
      cmd->TakeNextResult();
      cmd->ResultKind = rkResultSet;
      cmd->SetCursorState(curExecuted);
    }
  }
  if (cmd->ResultKind != rkResultSet) cmd->SetCursorState(curInactive);
}

void TMySQLRecordSet::InternalOpen() {
  try {
    TZqRecordSet::InternalOpen();
    // The SELECT with the output values arrives after the rows, so it can be read at opening only
    // when all rows are fetched.
    if (FetchAllRows) FetchOutParams();
  } catch (...) {
    try {
      ReleaseResult(false, true);
    } catch (...) {
    }
    throw;
  }
}

void TMySQLRecordSet::InternalClose() {
  TMySQLCommand* cmd = MyCommand();
  // Resets the state and closes the base after the results were released, even if the release
  // throws.
  struct Finally {
    TMySQLRecordSet& rs;
    TMySQLCommand* cmd;
    ~Finally() {
      cmd->SetCursorState(curInactive);
      // A prepared statement keeps its kind, which InternalPrepare found, for the next opening.
      if (!rs.UsesPreparedStatement()) cmd->ResultKind = rkUnknown;
      rs.TZqRecordSet::InternalClose();
    }
  } finally{*this, cmd};
  std::fill(latestTimestamps_.begin(), latestTimestamps_.end(), 0.0);
  // In OutcomeOnly mode only one result is released, leaving later ones to be taken; otherwise the
  // whole answer is read out.
  if (cmd->OutcomeOnly)
    ReleaseResult(true, true);
  else
    ReleaseAllResults();
}

// The vector runs parallel to TablesInfo. An unknown table, or a call before the vector was sized,
// gives 0.
double TMySQLRecordSet::LatestTimestamp(const TZqTableInfo* table) const {
  if (!table || !TablesInfo) return 0;
  const int index = TablesInfo->IndexOf(table);
  return index >= 0 && index < static_cast<int>(latestTimestamps_.size()) ? latestTimestamps_[static_cast<size_t>(index)]
                                                                           : 0;
}

void TMySQLRecordSet::Reopen() {
  // Results left on the link would block the new query, so they go first.
  ReleaseAllResults();
  TZqRecordSet::Reopen();
}

void TMySQLRecordSet::InitFields() {
  TMySQLCommand* cmd = MyCommand();
  // Read before the base call, which may move the cursor state. If the fields were described
  // without an execution, the state is set back below.
  const bool notExecuted = cmd->GetCursorState() <= curPrepared;
  TZqRecordSet::InitFields();
  if (notExecuted) {
    cmd->SetCursorState(curInactive);
    cmd->ResultKind = rkUnknown;
  }
}

void TMySQLRecordSet::SetToEnd() {
  // The last record is known only once all rows have been read.
  FetchAll();
  TZqRecordSet::SetToEnd();
}

bool TMySQLRecordSet::IsCommandIdle() {
  TMySQLCommand* cmd = MyCommand();
  MYRS_ASSERT(cmd->GetConnection() != nullptr);
  if (!TZqRecordSet::IsCommandIdle()) return false;
  if (!HandlerStatements) return true;
  return cmd->MyConnection()->IsClient41() && cmd->MyConnection()->IsServer41();
}

bool TMySQLRecordSet::IsQuery() {
  TMySQLCommand* cmd = MyCommand();
  // A known kind decides. Before that, a result at hand, or a waiting one in OutcomeOnly mode,
  // counts as a query.
  if (cmd->ResultKind != rkUnknown) return cmd->ResultKind == rkResultSet;
  return cmd->CurrentResult != nullptr || (cmd->OutcomeOnly && cmd->NextResult != nullptr);
}

// A broken-off fetch is marked as fetched, so the cursor does not look as if it were still
// reading.
void TMySQLRecordSet::BreakFetch() {
  TZqRecordSet::BreakFetch();
  const uint8_t state = MyCommand()->GetCursorState();
  if (state == curFetching || state == curFetchingAll) MyCommand()->SetCursorState(curFetched);
}

// ---- releasing results ---------------------------------------------------------------

void TMySQLRecordSet::ReleaseAllResults() {
  TMySQLCommand* cmd = MyCommand();
  do {
    ReleaseResult(true, true);
    cmd->TakeNextResult();
  } while (ReleaseOutcome == 1);
}

// Frees the link while keeping the data: the remaining rows go into records first, and only then
// are further results dropped. With no result open and none to come it does nothing.
void TMySQLRecordSet::ReadRestOfAnswer() {
  TMySQLCommand* cmd = MyCommand();
  if (!Active || (!cmd->CurrentResult && !cmd->NextResult && ReleaseOutcome != 1)) return;
  FetchAll();
  ReleaseAllResults();
  cmd->SetCursorState(curFetched);
}

// Frees the current result. With drain its unread rows are read off the link first; with
// lookForNext the walk continues to the next result with rows, left in NextResult. A prepared
// statement takes a branch of its own that only reads out its rows.
void TMySQLRecordSet::ReleaseResult(bool lookForNext, bool drain) {
  TMySQLCommand* cmd = MyCommand();
  TMySQLConnection* conn = cmd->GetConnection() ? cmd->MyConnection() : nullptr;
  // On every way out a cursor still fetching becomes fetched and the connection is unlocked.
  // Release unlocks early and clears the pointer, so the destructor does not unlock a second time.
  struct Lock {
    TMySQLCommand* cmd;
    TMySQLConnection* c = nullptr;
    ~Lock() {
      const uint8_t state = cmd->GetCursorState();
      if (state == curFetching || state == curFetchingAll) cmd->SetCursorState(curFetched);
      if (c) c->Unlock();
    }
    void Release() {
      if (c) c->Unlock();
      c = nullptr;
    }
  } lock{cmd};
  // A private connection is used by this command alone and needs no lock, unless it came from a
  // pool.
  if (conn && (!cmd->UsesOwnConnection() || conn->Pool)) {
    conn->Lock();
    lock.c = conn;
  }
  // The decode columns describe the result being freed, so the next fetch must build them anew.
  fetchStateReady_ = false;
  decodeColumns_.clear();

  if (UsesPreparedStatement()) {
    // A statement that was only prepared, or that returns no rows, has nothing to read out.
    if (!conn || cmd->GetCursorState() == curPrepared || cmd->ResultKind != rkResultSet || !cmd->GetStmt()) return;
    TMySQLAPI* api = conn->API();
    // Rows of a server this process may not use (a forked child's inherited
    // embedded session) are left where they are.
    if (api->ServerOfOtherProcess()) return;
    PMYSQL_STMT stmt = cmd->GetStmt();
    // An error already standing on the statement is raised before any row is read.
    cmd->CheckStmtError(static_cast<int32_t>(api->mysql_stmt_errno(stmt)));
    for (;;) {
      PMYSQL_ROW row = nullptr;
      const int32_t status = api->StmtFetchRow(stmt, row);
      if (status == 100 || status == 101) break;
      cmd->CheckStmtError(status);
    }
    return;
  }

  TMySQLAPI* api = conn ? conn->API() : nullptr;
  PMYSQL handle = conn ? conn->Handle() : nullptr;
  if (!conn || !api || !handle || api->ServerOfOtherProcess()) {
    // With no usable link the answer counts as ended, which also stops the loop in
    // ReleaseAllResults.
    ReleaseOutcome = 2;
    cmd->ResultKind = rkUnknown;
    cmd->SetCursorState(curInactive);
    return;
  }

  bool killed = false;
  if (PMYSQL_RES res = cmd->CurrentResult) {
    if (!FetchAllRows && SeparateConnection && SingleSelect && cmd->UsesOwnConnection()) {
      // An unbuffered reader left rows on its own connection: a few more
      // are read, then the query is stopped from the main connection.
      TMySQLConnection* main = cmd->GetSavedConnection();
      MYRS_ASSERT(main != nullptr);
      int32_t read = 0;
      while (api->mysql_fetch_row(res)) {
        // With FetchRows at 25, KILL is sent once, at the 25th leftover row. It must go over the
        // main connection because this one is still busy delivering. The loop then reads whatever
        // was already under way until the rows stop.
        if (++read == FetchRows && !killed) {
          const std::string kill =
              "KILL " + std::to_string(static_cast<uint32_t>(api->mysql_thread_id(handle)));
          main->API()->mysql_real_query(main->Handle(), kill.data(), kill.size());
          killed = true;
        }
      }
    } else if (drain) {
      // Stopping the query first spares the loop below from reading the rest of a long result.
      if (Canceled) {
        cmd->Executing = true;
        cmd->Cancel();
        cmd->Executing = false;
      }
      while (api->mysql_fetch_row(res)) {
      }
    }
    // The pointer is cleared before the result is freed, so an error raised later leaves no stale
    // pointer in the command.
    cmd->CurrentResult = nullptr;
    api->mysql_free_result(res);
    // Rows read to their end may end in the server's error instead (a
    // procedure stopped by a later statement): that error is the outcome
    // of the statement, never dropped with its rows. A query stopped on
    // purpose ends so too; a link lost meanwhile is the connection's to
    // report (later calls find it closed).
    std::exception_ptr failure;
    if (!killed && !Canceled && IsServerErrorCode(api->mysql_errno(handle))) {
      try {
        CheckError();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // An error ends the answer, so further results are looked for only without one. The failure is
    // kept until the connection has been given back and is raised after that.
    if (!failure && client41_ && api->mysql_more_results(handle)) {
      ReleaseOutcome = 1;
    } else {
      ReleaseOutcome = 2;
      // Unlocked first, because the connection may no longer be this command's once it is
      // released.
      lock.Release();
      cmd->ReleaseOwnConnection(killed);
      if (failure) std::rethrow_exception(failure);
      return;
    }
  } else if (ReleaseOutcome != 2) {
    // There was no result to free, as after a statement without rows. Assume more may follow and
    // let the walk below find out.
    ReleaseOutcome = 1;
  }

  if (ReleaseOutcome != 2 && lookForNext && client41_) {
    // The value -2 marks that no count has been read in this walk yet.
    cmd->NextRowsAffected = -2;
    while (ReleaseOutcome == 1 && !cmd->NextResult) {
      CheckInterrupt();
      // Narrowing to a signed byte makes 255 read as -1, the "no more results" answer. Zero means
      // a result is ready, and a positive value is an error.
      const int32_t status = static_cast<int8_t>(api->mysql_next_result(handle));
      if (status > 0) {
        // The outcome is set before the error is raised, so a later call does not treat the answer
        // as still open.
        ReleaseOutcome = 3;
        cmd->SetCursorState(curInactive);
        cmd->ResultKind = rkUnknown;
        CheckErrorIfTrue(status);
      }
      if (status < 0) {
        ReleaseOutcome = 2;
        break;
      }
      // Keeps the count of the statement before the one just reached. If the first changed 3 rows
      // and the second 5, the first step gives 3 and 5, and the next step moves the 5 into
      // PrevRowsAffected.
      cmd->PrevRowsAffected = cmd->NextRowsAffected == -2 ? cmd->GetRowsAffected() : cmd->NextRowsAffected;
      cmd->NextRowsAffected = cmd->ReadRowsAffected();
      // A null result can mean a statement without rows or a failure; the error check tells them
      // apart. In the first case the loop goes on to the following statement.
      PMYSQL_RES next = api->mysql_use_result(handle);
      try {
        CheckError();
      } catch (...) {
        if (next) api->mysql_free_result(next);
        throw;
      }
      cmd->NextResult = next;
    }
  } else if (ReleaseOutcome == 1 && lookForNext && !client41_) {
    // A client without multiple results has no next result to walk to.
    ReleaseOutcome = 2;
  }
  // Outcome 1 means a result is waiting on the link, so the command's own connection is kept;
  // otherwise it is given back, again after unlocking.
  if (ReleaseOutcome != 1) {
    lock.Release();
    cmd->ReleaseOwnConnection(killed);
  }
}

// ---- fetching ------------------------------------------------------------------------

void TMySQLRecordSet::AllocFetchBuffer() {
  // Built once for each result: ReleaseResult and FreeFetchBuffer clear the flag, and later blocks
  // reuse the columns.
  if (fetchStateReady_) return;
  decodeColumns_.clear();
  TMySQLConnection* connection = MyCommand()->GetConnection() ? MyCommand()->MyConnection() : nullptr;
  const int tables = TablesInfo ? TablesInfo->GetCount() : 0;
  // The vector must have its final size before the loop takes pointers into it; resizing it
  // afterwards would leave them dangling. With an unchanged table count the values read so far are
  // kept.
  if (static_cast<int>(latestTimestamps_.size()) != tables) latestTimestamps_.assign(static_cast<size_t>(tables), 0.0);
  for (TFieldDesc* f : *FieldDescs) {
    auto* mf = dynamic_cast<TMySQLFieldDesc*>(f);
    // Hidden fields and fields with no column in the row have nothing to decode.
    if (!mf || mf->Hidden || mf->ColumnIndex < 0 || mf->FieldKind != fkData) continue;
    TMyDecodeColumn column{mf, static_cast<uint32_t>(mf->ColumnIndex), mf->MySQLType, mf->IsUnsigned};
    // Text is converted by the character set of its own column, while numbers and dates depend on
    // the set of the results.
    if (IsTextDataType(mf->DataType) && connection) column.Converter = connection->ColumnConverter(mf->CharsetNr);
    // Numbers and dates of a text row come as text of the results' set,
    // which in a wide set is no longer ASCII.
    else if (connection && !UsesPreparedStatement() && IsNumberOrDateType(mf->MySQLType))
      column.Converter = connection->WideResultsReader();
    if (mf->IsAutoUpdatedTimestamp && mf->TableInfo) {
      const int index = TablesInfo->IndexOf(mf->TableInfo);
      if (index >= 0 && index < tables) column.LatestTimestamp = &latestTimestamps_[static_cast<size_t>(index)];
    }
    decodeColumns_.push_back(column);
  }
  TMySQLCommand* cmd = MyCommand();
  resultColumnCount_ = cmd->CurrentResult && cmd->GetConnection()
                           ? cmd->MyConnection()->API()->mysql_num_fields(cmd->CurrentResult)
                           : 0;
  decoder_.UseUnicode = useUnicode_;
  decoder_.ZeroDateAsNull = zeroDateAsNull_;
  decoder_.InvalidDateAsNull = InvalidDateAsNull;
  clientRows_.Clear();
  fetchStateReady_ = true;
}

void TMySQLRecordSet::FreeFetchBuffer() {
  TZqRecordSet::FreeFetchBuffer();
  fetchStateReady_ = false;
  clientRows_.Clear();
}

int32_t TMySQLRecordSet::NextBlockRows() {
  // The last test also protects the clamp below, which needs its lower bound not to exceed the
  // upper one.
  if (!FetchAllRows || UniDirectional || SmartFetchState != 0 || FetchRows >= kMaxBlockRows) return FetchRows;
  // Blocks grow with what has been read: at 25 rows a fetch the sizes are 25, 25, 50, 100 and so
  // on, up to kMaxBlockRows. A large result thus needs few blocks while a small one wastes little
  // memory.
  return std::clamp(RecordCount, FetchRows, kMaxBlockRows);
}

// Fills one block with up to its capacity of rows, and count says how many. A row is counted only
// after it was decoded, so after an exception count covers complete records alone.
void TMySQLRecordSet::FetchBlock(TBlockHeader* block, bool, int& count) {
  count = 0;
  TMySQLCommand* cmd = MyCommand();
  const bool prepared = UsesPreparedStatement();
  try {
    TMySQLConnection* conn = cmd->MyConnection();
    TMySQLAPI* api = conn->API();
    // The two kinds of API hand over rows differently: the direct one gives its own cell
    // structures, a client library gives text pointers or writes into bound buffers. The casts of
    // the row below depend on this flag.
    const bool direct = dynamic_cast<TMySQLAPIDirect*>(api) != nullptr;
    AllocFetchBuffer();
    bool end = false;
    PMYSQL_RES res = cmd->CurrentResult;
    PMYSQL_STMT stmt = cmd->GetStmt();
    if (prepared) {
      MYRS_ASSERT(stmt != nullptr);
      if (direct) {
        // The direct API delivers the cells with the row, so it needs no buffers bound.
        TMYSQL_BINDS none;
        if (api->StmtBindResults(stmt, none)) conn->CheckStmtError(stmt, -1, this);
      } else if (clientRows_.Bind(*api, res, stmt)) {
        conn->CheckStmtError(stmt, -1, this);
      }
    } else {
      MYRS_ASSERT(res != nullptr);
    }
    const int capacity = Block::ItemCount(block);
    while (count < capacity) {
      PMYSQL_ROW row = nullptr;
      // A library's row is read while the library is held (its cells are
      // the library's memory).
      TLibraryHold held(direct ? nullptr : api);
      if (prepared) {
        if (!direct && clientRows_.Rebind(*api, stmt)) conn->CheckStmtError(stmt, -1, this);
        const int32_t status = api->StmtFetchRow(stmt, row);
        if (status == 100) {
          end = true;
          break;
        }
        // Status 101 is the library's sign for truncated cells and not an error; the row is
        // decoded like the others.
        if (status != 0 && status != 101) cmd->CheckStmtError(status);
      } else {
        row = api->mysql_fetch_row(res);
        if (!row) {
          // A null row stands for the end and for a failure alike. Without this check a broken
          // link would look like a shorter result.
          CheckError();
          end = true;
          break;
        }
      }
      uint8_t* rec = Item::Record(BlockManager->ItemAt(block, count));
      if (direct) {
        decoder_.ReadRow(decodeColumns_, rec, *static_cast<const TMySqlBinds*>(row), prepared);
      } else if (prepared) {
        // The library wrote the row into the bound buffers.
        if (const int32_t status = clientRows_.Complete(*api, stmt)) cmd->CheckStmtError(status);
        decoder_.ReadCells(decodeColumns_, rec, clientRows_.Values.data(), clientRows_.Lengths.data(),
                           clientRows_.Nulls.data(), static_cast<uint32_t>(clientRows_.Nulls.size()), true);
      } else {
        // The library's row: one text pointer per column, nil for NULL.
        const TMyFieldLength* lengths = api->mysql_fetch_lengths(res);
        MYRS_ASSERT(lengths != nullptr);
        decoder_.ReadCells(decodeColumns_, rec, static_cast<const uint8_t* const*>(row), lengths, nullptr,
                           resultColumnCount_, false);
      }
      ++count;
    }
    if (end || (count == capacity && SmartFetchState == 3)) {
      // The result is released as soon as its last row is read, which frees the link early. Only a
      // text answer can have a next result to look for.
      ReleaseResult(!prepared, true);
      cmd->SetCursorState(curFetched);
    }
  } catch (...) {
    try {
      // After a failure the result is freed without draining or walking on, and the first error is
      // the one reported.
      ReleaseResult(false, false);
    } catch (...) {
    }
    throw;
  }
}

// ---- vectors in records ---------------------------------------------------------------

void TMySQLRecordSet::CreateComplexField(uint8_t* recBuf, const TFieldDesc* field) {
  if (field->DataType != dtFloat32Vector) {
    TZqRecordSet::CreateComplexField(recBuf, field);
    return;
  }
  // The record stores only the pointer; the vector lives on the heap until FreeComplexField drops
  // the record's reference.
  StoreAt<TSharedObject*>(recBuf, field->DataOffset, new TMyFloatVector());
}

void TMySQLRecordSet::FreeComplexField(uint8_t* recBuf, const TFieldDesc* field) {
  if (field->DataType != dtFloat32Vector) {
    TZqRecordSet::FreeComplexField(recBuf, field);
    return;
  }
  auto* v = LoadPtrAt<TSharedObject>(recBuf, field->DataOffset);
  if (!v) return;
  // The count must be read before Release, after which the object may be gone.
  const bool last = v->RefCount() == 1;
  v->Release();
  if (last) StoreAt<void*>(recBuf, field->DataOffset, nullptr);
}

void TMySQLRecordSet::CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc* field) {
  if (field->DataType != dtFloat32Vector) {
    TZqRecordSet::CopyComplexField(source, dest, field);
    return;
  }
  auto* from = LoadPtrAt<TMyFloatVector>(source, field->DataOffset);
  auto* to = LoadPtrAt<TMyFloatVector>(dest, field->DataOffset);
  // The destination keeps an object of its own, created when needed, and takes over the contents,
  // so the two records do not share one vector.
  if (!to) {
    to = new TMyFloatVector();
    StoreAt<TSharedObject*>(dest, field->DataOffset, to);
  }
  if (from) to->Assign(*from);
}

void TMySQLRecordSet::GetMappedFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value,
                                              bool useRollback, bool heapAsInline) {
  if (field->DataType != dtFloat32Vector) {
    TZqRecordSet::GetMappedFieldAsVariant(field, recBuf, value, useRollback, heapAsInline);
    return;
  }
  auto* v = static_cast<TMyFloatVector*>(static_cast<TZqSharedObject*>(LoadPtrAt<TSharedObject>(recBuf, field->DataOffset)));
  value = v ? Variant::String(v->GetAsString()) : Variant();
}

// ---- properties ------------------------------------------------------------------------

bool TMySQLRecordSet::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propFetchAll:
      // While the option is locked the request is dropped, yet the property still counts as
      // handled. A one-way record set never fetches all rows, whatever is asked.
      if (!FetchAllLocked) {
        FetchAllRows = value.ToBool() && !UniDirectional;
        MyCommand()->Unbuffered = !FetchAllRows;
      }
      return true;
    case propAllFieldsAsText:
      AllFieldsAsText = value.ToBool();
      return true;
    case propOutcomeOnly:
      MyCommand()->OutcomeOnly = value.ToBool();
      return true;
    case propCommandTimeout:
      MyCommand()->SetCommandTimeout(value.ToInt32());
      return true;
    case propInvalidDateAsNull:
      InvalidDateAsNull = value.ToBool();
      return true;
    case propNumericFieldsAsText:
      NumericFieldsAsText = value.ToBool();
      return true;
    case propTinyIntAsBoolean:
      TinyIntAsBoolean = value.ToBool();
      MyCommand()->TinyIntAsBoolean = TinyIntAsBoolean;
      return true;
    case propSeparateConnection:
      SeparateConnection = value.ToBool();
      MyCommand()->OwnConnectionOption = SeparateConnection;
      return true;
    case propHandlerStatements:
      HandlerStatements = value.ToBool();
      return true;
    case propBinaryAsText:
      BinaryAsText = value.ToBool();
      return true;
    default:
      return TZqRecordSet::SetProp(id, value);
  }
}

bool TMySQLRecordSet::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propOutcomeOnly:
      value = Variant::Boolean(MyCommand()->OutcomeOnly);
      return true;
    case propCommandTimeout:
      // Gives the timeout in effect, which need not be the value set through SetProp.
      value = Variant::Integer(MyCommand()->EffectiveCommandTimeout());
      return true;
    case propTinyIntAsBoolean:
      value = Variant::Boolean(TinyIntAsBoolean);
      return true;
    case propSeparateConnection:
      value = Variant::Boolean(SeparateConnection);
      return true;
    case propBinaryAsText:
      value = Variant::Boolean(BinaryAsText);
      return true;
    default:
      return TZqRecordSet::GetProp(id, value);
  }
}

TOnDemandConverter* TMySQLRecordSet::GetMapOnDemandConverter(const std::string& name, uint16_t dataType,
                                                             TZqMapRule*& rule, uint16_t dbType, int32_t dbLength,
                                                             int32_t dbScale) {
  // MEDIUMINT UNSIGNED arrives as dtInt32, since its largest value, 16777215, fits. Rules are
  // looked up with the unsigned type instead, which holds the same values.
  if (dbType == myMediumUnsigned && dataType == dtInt32) dataType = dtUInt32;
  return TZqRecordSet::GetMapOnDemandConverter(name, dataType, rule, dbType, dbLength, dbScale);
}

}  // namespace zq
