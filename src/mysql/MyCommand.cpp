// The MySQL command; see MyCommand.h.
#include "mysql/MyCommand.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "memdata/Blob.h"
#include "memdata/ZqVector.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlApiDirect.h"
#include "mysql/MySqlErrors.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlSession.h"
#include "mysql/MySqlStmt.h"
#include "support/CLRClasses.h"
#include "support/ConvertError.h"
#include "support/ZqFunctions.h"
#include "support/ZqWait.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {

namespace {

constexpr const char* kUnit = "MyCommand";

// Server errors that mean "prepare the statement again".
constexpr uint32_t kErrUnknownStmtHandler = 1243;
constexpr uint32_t kErrNeedReprepare = 1615;
// The server's limit on prepared statements (max_prepared_stmt_count).
constexpr uint32_t kErrMaxPreparedStmtCount = 1461;
// The server's refusal of a text it cannot parse (ER_PARSE_ERROR).
constexpr int32_t kErrParse = 1064;

#define MYCMD_ASSERT(cond) \
  do {                     \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

// Bytes kept free in a batch packet for the command's own header, the NULL
// bitmap and the statement text around the repeated rows.
constexpr uint64_t kBatchPacketReserve = 4096;

// Bytes a parameter value takes in a statement, without its length prefix;
// a text literal may take twice that once escaped.
size_t ValueSize(TParamDesc* p, int item) {
  if (p->GetItemNull(item)) return 0;
  if (p->IsObjectDataType()) {
    TSharedObject* object = p->GetItemObject(item);
    if (auto* blob = dynamic_cast<TBlob*>(object)) return static_cast<size_t>(blob->GetSize());
    if (auto* vector = dynamic_cast<TZqVector*>(static_cast<TZqSharedObject*>(object)))
      return static_cast<size_t>(vector->Count()) * 16;
  }
  const Variant* v = p->GetItemPtr(item);
  if (!v) return 0;
  switch (v->VType()) {
    case varString: return v->RawString().size();
    case varOleStr:
    case varUString: return v->RawWideString().size() * 3;
    case varByteArray: return v->Array()->Bytes.size();
    default: return 32;  // numbers, dates and the like
  }
}

// For each marker of a command, the index among its parameters of the
// parameter the marker binds (its own position when it names none);
// UINT32_MAX for a parameter not in the list.
std::vector<uint32_t> MarkerParamIndexes(TZqCommand& cmd) {
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(cmd.ParamsInfo.Count()));
  for (int k = 0; k < cmd.ParamsInfo.Count(); ++k) {
    TParamDesc* p = cmd.ParamsInfo.Items(k)->ParamRef;
    int index = p ? -1 : k;
    for (int i = 0; p && i < cmd.Params.Count(); ++i) {
      if (cmd.Params.Items(i) == p) {
        index = i;
        break;
      }
    }
    out.push_back(index < 0 ? UINT32_MAX : static_cast<uint32_t>(index));
  }
  return out;
}

// The row count of the API (2^64 - 1 for "not known") as a signed count.
int64_t RowCount(uint64_t n) {
  return n == std::numeric_limits<uint64_t>::max() ? -1 : static_cast<int64_t>(n);
}

// Where a text's statements lie: from its first character above blank to
// just after its last lexeme that is not a blank, a comment or a `;`. A
// comment the server runs (`/*! ... */`, `/*M! ... */`) is statement text,
// and so is a comment left open.
// What follows that end can only harm a text that goes on after it: a line
// comment would swallow the next statement, a `;` would leave an empty one.
// Several: a `;` ends a statement before that end, at FirstEnd.
struct TStatementExtent {
  size_t Begin = 0;
  size_t End = 0;
  bool Several = false;
  size_t FirstEnd = 0;
};

TStatementExtent StatementExtent(const std::string& text, TSQLParserClass parserClass) {
  TStatementExtent extent;
  while (extent.Begin < text.size() && static_cast<unsigned char>(text[extent.Begin]) < 33) ++extent.Begin;
  std::unique_ptr<TSQLParser> p = parserClass(text);
  p->SkipBlanks = true;
  p->SkipComments = false;
  p->KeepQuotes = true;
  std::string lexeme;
  bool semicolon = false;
  for (;;) {
    const int32_t code = p->GetNext(lexeme);
    if (code == LexEnd) break;
    const auto end = static_cast<size_t>(p->CurrPos());
    if (code == lxSemicolon) {
      if (!semicolon && !extent.Several) extent.FirstEnd = end;
      semicolon = true;
      continue;
    }
    if (code == LexComment) {
      const std::string_view comment =
          std::string_view(text).substr(end - std::min(end, lexeme.size()), std::min(end, lexeme.size()));
      // The closing "*/" of a comment the server runs comes as a comment
      // of its own (a plain comment starts with "/*").
      const bool runs = comment.rfind("/*!", 0) == 0 || comment.rfind("/*M!", 0) == 0 || comment == "*/";
      // An unclosed one stays for the server to refuse.
      const bool open =
          comment.rfind("/*", 0) == 0 && (comment.size() < 4 || comment.substr(comment.size() - 2) != "*/");
      if (!runs && !open) continue;
    }
    extent.Several = extent.Several || semicolon;
    semicolon = false;
    extent.End = end;
  }
  extent.End = std::max(extent.End, extent.Begin);
  return extent;
}

// Bytes of an execution packet besides its values: the command's header,
// NULL bitmap and types, counted generously with the text's size.
size_t BoundRowOverhead(const std::string& sql) { return sql.size() + 64; }

// A MySQL lexer over text: blanks returned, comments skipped, quotes kept.
std::unique_ptr<TMyParser> TextParser(std::string_view text, const TMyLexMode& mode) {
  auto p = std::make_unique<TMyParser>(text, mode);
  p->SkipBlanks = false;
  p->SkipComments = true;
  p->KeepQuotes = true;
  p->DecimalSeparator = '.';
  return p;
}

// The connection's lock held for a scope; Handover moves it to another
// connection (the new lock first, then the old one let go).
class ConnectionLock {
 public:
  explicit ConnectionLock(TMySQLConnection* c) : c_(c) {
    if (c_) c_->Lock();
  }
  ~ConnectionLock() {
    if (c_) c_->Unlock();
  }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;
  void Handover(TMySQLConnection* next) {
    if (next == c_) return;
    if (next) next->Lock();
    if (c_) c_->Unlock();
    c_ = next;
  }

 private:
  TMySQLConnection* c_;
};

}  // namespace

bool IsMyLabelKeyword(int32_t code) {
  return code == lxBEGIN || code == lxLOOP || code == lxREPEAT || code == lxWHILE;
}

std::string MySetLimit0(const std::string& text, const TMyLexMode& mode) {
  auto p = TextParser(text, mode);
  std::string lexeme;
  if (p->ToLexemOf({lxSELECT, lxSET, lxSemicolon}) != lxSELECT) return text;
  const int32_t code = p->ToLexemOf({lxLIMIT, lxPROCEDURE, lxFOR, lxLOCK, lxSemicolon});
  if (code == LexEnd) return text + " LIMIT 0";
  if (code == lxLIMIT) {
    if (p->GetNext(lexeme) != LexBlank) return text;
    int64_t start = p->CurrPos();
    if (p->GetNext(lexeme) != LexNumber) return text;
    int64_t end = p->CurrPos();
    // "LIMIT offset, count": the count is the number that becomes 0 (a zero
    // offset would still return count rows).
    int32_t next = p->GetNext(lexeme);
    if (next == LexBlank) next = p->GetNext(lexeme);
    if (next == lxComma) {
      next = p->GetNext(lexeme);
      if (next == LexBlank) next = p->GetNext(lexeme);
      if (next == LexNumber) {
        end = p->CurrPos();
        start = end - static_cast<int64_t>(p->LexemText().size());
      }
    }
    return text.substr(0, static_cast<size_t>(start)) + "0" + text.substr(static_cast<size_t>(end));
  }
  const auto at = static_cast<size_t>(p->CurrPos()) - p->LexemText().size();
  return text.substr(0, at) + " LIMIT 0 " + text.substr(at);
}

bool FindBatchRowGroup(const std::string& text, size_t& open, size_t& close, const TMyLexMode& mode) {
  auto p = TextParser(text, mode);
  std::string lexeme;
  // Top-level groups: the one holding every placeholder is the row. A
  // placeholder outside any group, or groups split between two top-level
  // groups, leaves no row to repeat.
  int depth = 0;
  size_t groupOpen = 0;
  bool groupHasPlaceholder = false;
  bool found = false;
  bool any = false;
  for (;;) {
    const int32_t code = p->GetNext(lexeme);
    if (code == LexEnd) break;
    const size_t pos = static_cast<size_t>(p->CurrPos()) - p->LexemText().size();
    if (code == lxLeftBracket) {
      if (depth == 0) {
        groupOpen = pos;
        groupHasPlaceholder = false;
      }
      ++depth;
    } else if (code == lxRightBracket) {
      if (depth == 0) return false;
      if (--depth == 0 && groupHasPlaceholder) {
        if (found) return false;  // a second group with placeholders
        found = true;
        open = groupOpen;
        close = pos;
      }
    } else if (code == lxQuestion) {
      any = true;
      if (depth == 0) return false;
      groupHasPlaceholder = true;
    }
  }
  return found && any && depth == 0;
}

std::vector<std::string> SplitAtPlaceholders(const std::string& text, const TMyLexMode& mode) {
  std::vector<std::string> pieces;
  auto p = TextParser(text, mode);
  std::string lexeme;
  size_t start = 0;
  for (;;) {
    const int32_t code = p->GetNext(lexeme);
    if (code == LexEnd) break;
    if (code == lxQuestion) {
      const size_t at = static_cast<size_t>(p->CurrPos()) - 1;
      pieces.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  pieces.push_back(text.substr(std::min(start, text.size())));
  return pieces;
}

// ---- parameters ----------------------------------------------------------------

bool TMySQLParamDesc::IsObjectDataType() const {
  return GetDataType() == dtFloat32Vector || TParamDesc::IsObjectDataType();
}

void TMySQLParamDesc::CreateObject() {
  if (GetDataType() != dtFloat32Vector) {
    TParamDesc::CreateObject();
    return;
  }
  if (GetArraySize() > 1) {
    for (int i = 0; i < GetArraySize(); ++i) {
      if (GetItemObject(i)) continue;
      auto* v = new TMyFloatVector();
      SetItemObject(i, v);
      v->Release();
    }
  } else if (!GetObject()) {
    auto* v = new TMyFloatVector();
    SetObject(v);
    v->Release();
  }
}

// The values of one execution of a prepared statement: the command's own
// parameters, or for a batch command the parent's items, placeholder k
// taking the parent's parameter k mod n of row BatchOffset + k div n (or,
// when the parent holds its sets encoded, that row's slot of the
// parameter).
class TMySQLCommand::ParamSource : public TMySqlParamSource {
 public:
  explicit ParamSource(TMySQLCommand& c) : c_(c) {
    if (c.bindFromParent_ && c.ParentCommand) {
      TZqCommand* parent = c.ParentCommand;
      const int n = parent->ParamsInfo.Count();
      auto* myParent = dynamic_cast<TMySQLCommand*>(parent);
      if (myParent && myParent->EncodedBatch && n > 0) {
        encoded_ = myParent->EncodedBatch.get();
        markers_ = static_cast<uint32_t>(n);
        offset_ = static_cast<uint32_t>(c.BatchOffset);
        markerParams_ = MarkerParamIndexes(*parent);
        for (uint32_t index : markerParams_) MYCMD_ASSERT(index < encoded_->Params);
        count_ = markers_ * static_cast<uint32_t>(std::max(c.BatchIters, 1));
        MYCMD_ASSERT(offset_ + count_ / markers_ <= encoded_->Rows());
        return;
      }
      // The batch text repeats the row group, every marker of the parent
      // in it, once per row of the chunk.
      const int total = n * std::max(c.BatchIters, 1);
      refs_.reserve(static_cast<size_t>(total));
      for (int k = 0; k < total && n > 0; ++k) {
        TParamDesc* p = parent->ParamsInfo.Items(k % n)->ParamRef;
        if (!p) p = k % n < parent->Params.Count() ? parent->Params.Items(k % n) : nullptr;
        MYCMD_ASSERT(p != nullptr);
        refs_.push_back({p, c.BatchOffset + k / n});
      }
    } else if (!c.StoredProcCall && c.ParamsInfo.Count() > 0) {
      // One value per marker: a name written twice binds its parameter twice.
      for (int i = 0; i < c.ParamsInfo.Count(); ++i) {
        TParamDesc* p = c.ParamsInfo.Items(i)->ParamRef;
        if (!p) p = i < c.Params.Count() ? c.Params.Items(i) : nullptr;
        MYCMD_ASSERT(p != nullptr);
        refs_.push_back({p, 0});
      }
    } else {
      for (int i = 0; i < c.Params.Count(); ++i) {
        TParamDesc* p = c.Params.Items(i);
        refs_.push_back({p, 0});
      }
    }
  }
  bool Encoded() const override { return encoded_ != nullptr; }
  TMySqlEncodedValue EncodedValue(uint32_t i) const override {
    return encoded_->Value(offset_ + i / markers_, markerParams_[i % markers_]);
  }
  uint32_t Count() const override { return encoded_ ? count_ : static_cast<uint32_t>(refs_.size()); }
  bool FirstIsResult() const override {
    return !encoded_ && !refs_.empty() && refs_[0].param->GetParamType() == pdResult;
  }
  uint16_t DataType(uint32_t i) const override { return refs_.at(i).param->GetDataType(); }
  const Variant& Value(uint32_t i) const override {
    const Ref& r = refs_.at(i);
    if (r.param->GetItemNull(r.item)) return null_;
    return *r.param->GetItemPtr(r.item);
  }

 private:
  struct Ref {
    TParamDesc* param;
    int item;
  };
  TMySQLCommand& c_;
  std::vector<Ref> refs_;
  Variant null_ = Variant::Null();
  const TMySqlEncodedParams* encoded_ = nullptr;
  std::vector<uint32_t> markerParams_;
  uint32_t markers_ = 0;
  uint32_t offset_ = 0;
  uint32_t count_ = 0;
};

// ---- command -------------------------------------------------------------------

TMySQLCommand::TMySQLCommand() = default;

TMySQLCommand::~TMySQLCommand() {
  try {
    if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
  } catch (...) {
  }
  try {
    if (prepared_) Unprepare();
  } catch (...) {
  }
  try {
    ReleaseOwnConnection(false);
  } catch (...) {
  }
}

bool TMySQLCommand::IsLabelColon(int32_t code, int32_t prevCode) {
  return prevCode == LexIdentifier && IsMyLabelKeyword(code);
}

TTableInfoClass TMySQLCommand::GetTableInfoClass() { return &NewMyTableInfo; }

TSQLInfoClass TMySQLCommand::GetSQLInfoClass() {
  return [](TSQLParserClass) -> std::unique_ptr<TSQLInfo> { return std::make_unique<TMySQLInfo>(); };
}

// The scan must end literals, comments and statements where the server
// does: its parsers read the text in the session's modes as they are now
// (NO_BACKSLASH_ESCAPES, ANSI_QUOTES, the server's version for executable
// comments).
TSQLParserClass TMySQLCommand::GetParserClass() {
  const auto* c = dynamic_cast<const TMySQLConnection*>(GetConnection());
  // The mode is taken for each text as it is read: one that reads alike in
  // every mode needs no question.
  return [c](std::string_view text) -> std::unique_ptr<TSQLParser> {
    return std::make_unique<TMyParser>(text, c ? c->LexMode(text) : TMyLexMode{});
  };
}

// A text that reads alike in every mode is scanned without asking the
// session for its mode first.
TSQLParserClass TMySQLCommand::GetParserClassFor(const std::string& text) {
  const auto* c = dynamic_cast<const TMySQLConnection*>(GetConnection());
  const TMyLexMode mode = c ? c->LexMode(text) : TMyLexMode{};
  return [mode](std::string_view t) -> std::unique_ptr<TSQLParser> { return std::make_unique<TMyParser>(t, mode); };
}

void TMySQLCommand::TakeSentMode(TMySQLConnection* c, bool prepared) {
  // The LOCAL INFILE names a text may request are read from it in the mode
  // it goes in, asked for where some mode reads it otherwise; any other
  // text is looked at (its columns) in the mode last seen, which asks
  // nothing.
  if (!prepared || !sentMode_) sentMode_ = ContainsNoCase(SQL, "infile") ? c->LexMode(SQL) : c->KnownLexMode();
  if (IsDirectAPI())
    static_cast<TMySqlSession*>(c->Handle())->TextNoBackslashEscapes = sentMode_->BackslashEscapes ? 0 : 1;
}

TMyLexMode TMySQLCommand::TextLexMode() {
  if (sentMode_) return *sentMode_;
  return connection_ ? MyConnection()->LexMode(SQL) : TMyLexMode{};
}

TParamDescClass TMySQLCommand::GetParamDescClass() { return &NewObjectOf<TParamDesc, TMySQLParamDesc>; }

TZqMapRulesClass TMySQLCommand::GetMapRulesClass() { return &NewObjectOf<TZqMapRules, TMyMapRules>; }

bool TMySQLCommand::IsSupportedDataType(uint16_t dataType) {
  return TZqCommand::IsSupportedDataType(dataType) || dataType == dtFloat32Vector;
}

bool TMySQLCommand::InlinesParams() {
  if (StoredProcCall || ParamsInfo.Count() == 0) return false;
  // The scan that found the markers typed the statement by its first
  // keyword (comments, blanks and opening parentheses passed over); the
  // dialect's rows keyword is SHOW.
  if (SQLType == stUnknown) DetectSQLType();
  return SQLType == stDialectQuery;
}

TMySQLConnection* TMySQLCommand::MyConnection() const {
  MYCMD_ASSERT(connection_ != nullptr);
  return static_cast<TMySQLConnection*>(connection_);
}

bool TMySQLCommand::IsDirectAPI() const {
  return connection_ && dynamic_cast<TMySQLAPIDirect*>(MyConnection()->API()) != nullptr;
}

void TMySQLCommand::SetConnection(TZqConnection* connection) {
  if (connection == connection_) return;
  MYCMD_ASSERT(connection == nullptr || dynamic_cast<TMySQLConnection*>(connection) != nullptr);
  TZqCommand::SetConnection(connection);
}

void TMySQLCommand::SetSQL(std::string text) {
  TZqCommand::SetSQL(std::move(text));
  placeholderPieces_.clear();
  sentMode_.reset();
  scanMode_.reset();
  OutParamSelect.clear();
  // The scan just read the text in the mode the session answered (asked
  // where the text reads by mode): no question here.
  if (connection_ && ParamsInfo.Count() > 0 && TMySQLConnection::ReadsByMode(UserSQL()))
    scanMode_ = MyConnection()->LexMode(UserSQL());
}

bool TMySQLCommand::ScanOutdated() {
  return scanMode_ && connection_ && *scanMode_ != MyConnection()->LexMode(UserSQL());
}

// CreateProcCall lives with the stored-procedure calls (MyProcCall.cpp).

int32_t TMySQLCommand::EffectiveCommandTimeout() const {
  if (CommandTimeoutSet || !connection_) return CommandTimeout;
  return static_cast<const TMySQLConnection*>(connection_)->GetConnectionTimeout();
}

void TMySQLCommand::ApplyTimeouts(TMySQLConnection* c) {
  MYCMD_ASSERT(c->API() != nullptr && c->Handle() != nullptr);
  MySQLSetTimeouts(*c->API(), c->Handle(), EffectiveCommandTimeout());
}

// ---- checks --------------------------------------------------------------------

void TMySQLCommand::CheckErrorIfFalse(bool ok) { MyConnection()->CheckErrorIfFalse(ok, this); }
void TMySQLCommand::CheckErrorIfTrue(int32_t status) { MyConnection()->CheckErrorIfTrue(status, this); }
void TMySQLCommand::CheckError() { MyConnection()->CheckError(this); }
void TMySQLCommand::CheckStmtError(int32_t status) {
  if (status != 0) MyConnection()->CheckStmtError(stmt_, status, this);
}

// ---- prepare -------------------------------------------------------------------

void TMySQLCommand::Prepare() {
  const bool executesNext = std::exchange(ExecutesNextOnce, false);
  if (prepared_) return;
  TMySQLConnection* first = MyConnection();
  if (!first->IsClient41()) RaiseError(myconsts::SPrepareNotSupportedC);
  if (!first->IsServer41()) RaiseError(myconsts::SPrepareNotSupportedS);
  {
    ConnectionLock lock(first);
    if (OwnConnectionOption && Unbuffered) SwitchToOwnConnection();
    TMySQLConnection* c = MyConnection();
    lock.Handover(c);
    c->NoteStatementText(SQL);
    TakeSentMode(c, false);
    // A long text is sent from SQL itself and its statement is not kept: a
    // copy of it would cost as much as the prepare saves, and each kept
    // statement holds its text.
    const bool keptSize = SQL.size() <= TMyStatementCache::kMaxKeptText;
    if (!keptSize && c->SendsAsIs(SQL))
      preparedText_.clear();
    else
      preparedText_ = c->EncodeSQL(SQL);
    // A statement of the same text kept by the connection saves the
    // server's prepare round trip.
    stmt_ = keptSize ? c->StatementCache().Take(preparedText_) : nullptr;
    if (stmt_) {
      stmtGeneration_ = c->StatementCache().Generation();
      preparedFieldCount_ = c->API()->mysql_stmt_field_count(stmt_);
    } else {
      PrepareOnServer(c, executesNext);
    }
    prepared_ = true;
  }
  TZqCommand::Prepare();
}

void TMySQLCommand::PrepareOnServer(TMySQLConnection* c, bool executesNext) {
  TMySQLAPI* api = c->API();
  stmtGeneration_ = c->StatementCache().Generation();
  for (bool retried = false;; retried = true) {
    stmt_ = api->mysql_stmt_init(c->Handle());
    CheckErrorIfFalse(stmt_ != nullptr);
    try {
      ApplyTimeouts(c);
      const int32_t status =
          executesNext && !retried ? api->StmtPrepareExecutingNext(stmt_, PreparedText().data(), PreparedText().size())
                                   : api->mysql_stmt_prepare(stmt_, PreparedText().data(), PreparedText().size());
      if (status != 0 && !retried && api->mysql_stmt_errno(stmt_) == kErrMaxPreparedStmtCount &&
          c->StatementCache().Count() > 0) {
        // The server's limit on statements is reached: the kept ones make
        // room.
        api->mysql_stmt_close(stmt_);
        stmt_ = nullptr;
        c->StatementCache().CloseKept(*api);
        continue;
      }
      CheckStmtError(status);
    } catch (...) {
      if (stmt_) api->mysql_stmt_close(stmt_);
      stmt_ = nullptr;
      throw;
    }
    preparedFieldCount_ = api->mysql_stmt_field_count(stmt_);
    return;
  }
}

void TMySQLCommand::Reprepare(TMySQLConnection* c) {
  TMySQLAPI* api = c->API();
  if (stmt_) {
    // The record set's result of the statement goes with it.
    if (CurrentResult && CurrentResult == api->mysql_stmt_result_metadata(stmt_)) CurrentResult = nullptr;
    api->mysql_stmt_close(stmt_);
    stmt_ = nullptr;
  }
  PrepareOnServer(c);
}

void TMySQLCommand::Unprepare() {
  if (prepared_ && stmt_) {
    struct Finally {
      TMySQLCommand& c;
      ~Finally() {
        c.stmt_ = nullptr;
        c.prepared_ = false;
      }
    } finally{*this};
    {
      ConnectionLock lock(MyConnection());
      TMySQLConnection* c = MyConnection();
      TMySQLAPI* api = c->API();
      // Statements from Python stay prepared: the connection keeps this
      // one, idle, for the next prepare of its text.
      PMYSQL_STMT stmt = std::exchange(stmt_, nullptr);
      if (c->GetConnected() && c->Handle()) {
        const bool failed = api->mysql_stmt_free_result(stmt);
        if (!failed && api->mysql_stmt_errno(stmt) == 0 && api->mysql_stmt_field_count(stmt) == preparedFieldCount_ &&
            PreparedText().size() <= TMyStatementCache::kMaxKeptText) {
          // The text goes with the statement: the next prepare sets it anew.
          c->StatementCache().GiveBack(*api, std::move(preparedText_), stmt, stmtGeneration_);
          preparedText_.clear();
          stmt = nullptr;
        }
      }
      if (stmt) api->mysql_stmt_close(stmt);
    }
    TZqCommand::Unprepare();
    return;
  }
  TZqCommand::Unprepare();
  prepared_ = false;
}

// ---- execute -------------------------------------------------------------------

void TMySQLCommand::Execute() {
  if (cursorState_ != curInactive && cursorState_ != curPrepared) return;
  TMySQLConnection* first = MyConnection();
  ConnectionLock lock(first);
  if (OwnConnectionOption && Unbuffered) SwitchToOwnConnection();
  TMySQLConnection* c = MyConnection();
  lock.Handover(c);

  // The statement's warnings go to the handler whatever happened; with the
  // native protocol the statement's own warning count survives the query
  // that reads them.
  struct Warnings {
    TMySQLCommand& cmd;
    ~Warnings() {
      try {
        TMySQLConnection* conn = cmd.MyConnection();
        if (!conn->OnWarning || !conn->Handle() || conn->GetWarningCount() == 0) return;
        TMySqlSession* session =
            dynamic_cast<TMySQLAPIDirect*>(conn->API()) ? static_cast<TMySqlSession*>(conn->Handle()) : nullptr;
        const uint32_t saved = session ? session->WarningCount : 0;
        std::unique_ptr<TMyErrors> list = conn->ReadWarnings();
        if (session) session->WarningCount = saved;
        if (list) conn->OnWarning(*list);
      } catch (...) {
        // Warnings never replace the statement's own outcome.
      }
    }
  } warnings{*this};

  const uint8_t savedState = cursorState_;
  try {
    InternalExecute();
  } catch (...) {
    if (cursorState_ != curInactive) cursorState_ = savedState;
    if (AfterExecute) AfterExecute(false);
    if (wasCanceled_) throw EAbort();
    throw;
  }
  if (AfterExecute) AfterExecute(true);
}

void TMySQLCommand::InternalExecute() {
  OutParamResult = false;
  PriorRowsAffected = false;
  wasCanceled_ = false;
  TMySQLConnection* c = MyConnection();
  ApplyTimeouts(c);
  if (IsDirectAPI()) static_cast<TMySqlSession*>(c->Handle())->IsProcCall = StoredProcCall;
  {
    std::lock_guard<std::mutex> g(cancelLock_);
    Executing = true;
    canceled_ = false;
  }
  cursorState_ = curExecuting;
  auto finish = [this] {
    if (!CurrentResult) cursorState_ = curInactive;
    std::lock_guard<std::mutex> g(cancelLock_);
    wasCanceled_ = canceled_;
    Executing = false;
    canceled_ = false;
  };
  // A statement that may change the session's database, character set or
  // sql_mode (however its text hides it) ends the reuse of the connection's
  // statements prepared before it, once it has run (its answer read). A
  // query the server prepared with columns changes none.
  const bool mayChangeState = c->API() && !(prepared_ && preparedFieldCount_ > 0) && !rowsKeepPrepareState_ &&
                              !KeepsPrepareState(SQL, prepared_);
  struct Note {
    TMySQLConnection* c;
    ~Note() {
      if (c) c->NewStatementGeneration();
    }
  } note{mayChangeState ? c : nullptr};
  // A prepared text was read at its prepare.
  TakeSentMode(c, prepared_);
  try {
    if (prepared_)
      ExecutePrepared();
    else
      ExecuteText();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

int64_t TMySQLCommand::ReadRowsAffected() {
  TMySQLConnection* c = MyConnection();
  TMySQLAPI* api = c->API();
  int64_t rows;
  uint32_t fields;
  if (prepared_ && stmt_) {
    rows = RowCount(api->mysql_stmt_affected_rows(stmt_));
    fields = api->mysql_stmt_field_count(stmt_);
  } else {
    rows = RowCount(api->mysql_affected_rows(c->Handle()));
    fields = api->mysql_field_count(c->Handle());
  }
  cursorState_ = fields != 0 ? curExecuted : curInactive;
  return rows;
}

void TMySQLCommand::SkipEmptyResults(int32_t status) {
  TMySQLConnection* c = MyConnection();
  TMySQLAPI* api = c->API();
  PMYSQL h = c->Handle();
  int64_t count = rowsAffected_;
  while (!CurrentResult && status == 0) {
    CheckInterrupt();
    RefuseSurplusAnswer();
    status = static_cast<int8_t>(api->mysql_next_result(h));
    if (status > 0) {
      cursorState_ = curInactive;
      CheckErrorIfTrue(status);
    }
    if (status < 0) break;
    ++resultsRead_;
    PrevRowsAffected = count;
    count = ReadRowsAffected();
    if (count > 0) rowsAffected_ = std::max<int64_t>(rowsAffected_, 0) + count;
    CurrentResult = api->mysql_use_result(h);
    CheckError();
  }
}

void TMySQLCommand::ExecuteText() {
  TMySQLConnection* c = MyConnection();
  TMySQLAPI* api = c->API();
  PMYSQL h = c->Handle();
  MYCMD_ASSERT(api != nullptr && h != nullptr);
  if (!OutcomeOnly) {
    c->NoteStatementText(SQL);
    std::string built;
    bool inlined = false;
    // The command's own text goes as it is when it needs no conversion.
    const std::string* sent = &built;
    if (Params.Count() > 0 && SQL.find('?') != std::string::npos) {
      built.reserve(SQL.size() + 64);
      if (InlinesParams()) {
        RefuseSeveralStatements(SQL);
        BuildPlainLiteralText(built);
        inlined = true;
      } else {
        // Values after a statement of the text that may change the mode or
        // the set take the forms every mode and set read alike; a routine
        // call's own statements (user variables, the CALL) change neither.
        BuildStatementText(built, c->LiteralContextFor(!StoredProcCall &&
                                                        StatementExtent(SQL, GetParserClassFor(SQL)).Several));
      }
      built = c->EncodeSQL(std::move(built));
    } else if (c->SendsAsIs(SQL)) {
      sent = &SQL;
    } else {
      built = c->EncodeSQL(SQL);
    }
    const std::string& text = *sent;
    // A text the server's packet cannot hold would make it drop the
    // connection (the limit is asked only for long texts).
    if (text.size() > 65536) {
      const uint64_t limit = c->MaxAllowedPacket();
      if (text.size() + 1 > limit) RaisePacketTooLarge(BatchOffset, BatchOffset + 1, limit);
    }
    // Values written into a statement's text: should the server ever read
    // that text otherwise than the lexer did, it still runs no second
    // statement, for it refuses them. Texts of several statements (batches,
    // routine calls) need them; any other runs in the state it finds, so
    // that the state changes only when a statement needs the other one.
    if (inlined)
      c->SetMultiStatements(false);
    else if (HoldsSeveralStatements(text))
      c->SetMultiStatements(true);
    CheckErrorIfTrue(api->mysql_real_query(h, text.data(), text.size()));
    resultsRead_ = 1;
  }
  PrevRowsAffected = rowsAffected_;
  rowsAffected_ = ReadRowsAffected();
  if (OpensResults) {
    if (!OutcomeOnly) {
      MYCMD_ASSERT(CurrentResult == nullptr);
      CurrentResult = api->mysql_use_result(h);
      CheckError();
    }
    if (c->IsClient41() && api->mysql_more_results(h)) SkipEmptyResults(0);
    return;
  }
  if (IsBatchSlice()) {
    MYCMD_ASSERT(CurrentResult == nullptr);
    CurrentResult = api->mysql_use_result(h);
    CheckError();
    if (c->IsClient41() && api->mysql_more_results(h)) SkipEmptyResults(0);
  }
  DiscardResults();
}

void TMySQLCommand::ExecutePrepared() {
  TMySQLConnection* c = MyConnection();
  TMySQLAPI* api = c->API();
  // A statement prepared before a USE or a change of sql_mode or character
  // set would still run as it was prepared then.
  if (!stmt_ || stmtGeneration_ != c->StatementCache().Generation()) Reprepare(c);
  MYCMD_ASSERT(stmt_ != nullptr);
  // A value the server's packet cannot hold would make it drop the
  // connection: refused before anything is sent (a batch checked its rows).
  if (!bindFromParent_ && BatchIters <= 1) CheckBoundRowsFit(1, BatchOffset);
  ParamSource params(*this);
  params.TextConverter = c->ClientConverter();
  params.TextUnconvertible = c->ClientUnconvertible();
  if (params.TextUnconvertible) params.TextCharset = c->EffectiveCharset();
  int32_t status = api->StmtExecuteParams(stmt_, params, c->GetUseUnicode());
  if (status != 0) {
    // The server forgot the statement, or could not bring it up to date
    // after a table change: it did not run, so it is prepared again and
    // runs once more.
    const uint32_t code = api->mysql_stmt_errno(stmt_);
    if (code == kErrUnknownStmtHandler || code == kErrNeedReprepare) {
      Reprepare(c);
      status = api->StmtExecuteParams(stmt_, params, c->GetUseUnicode());
    }
  }
  CheckStmtError(status);
  PrevRowsAffected = rowsAffected_;
  rowsAffected_ = ReadRowsAffected();
  if (OpensResults) {
    CurrentResult = cursorState_ == curExecuted ? api->mysql_stmt_result_metadata(stmt_) : nullptr;
    CheckError();
  } else {
    DiscardResults();
  }
}

void TMySQLCommand::DiscardResults() {
  TMySQLConnection* c = MyConnection();
  TMySQLAPI* api = c->API();
  if (prepared_ && stmt_) {
    api->mysql_stmt_free_result(stmt_);
    CurrentResult = nullptr;
    return;
  }
  PMYSQL h = c->Handle();
  PMYSQL_RES res = CurrentResult ? CurrentResult : api->mysql_use_result(h);
  CurrentResult = nullptr;
  if (IsDirectAPI()) static_cast<TMySqlSession*>(h)->IsProcCall = false;
  // Rows skipped to their end may end in the server's error (a procedure
  // stopped by a later statement): the statement's outcome, raised.
  if (res) {
    api->mysql_free_result(res);
    if (IsServerErrorCode(api->mysql_errno(h))) CheckError();
  }
  if (!c->IsClient41()) return;
  RefuseSurplusAnswer();
  int32_t status = static_cast<int8_t>(api->mysql_next_result(h));
  while (status == 0) {
    ++resultsRead_;
    CheckInterrupt();
    if (PMYSQL_RES r = api->mysql_use_result(h)) {
      api->mysql_free_result(r);
      if (IsServerErrorCode(api->mysql_errno(h))) CheckError();
    }
    RefuseSurplusAnswer();
    status = static_cast<int8_t>(api->mysql_next_result(h));
  }
  if (status > 0) CheckError();
}

void TMySQLCommand::TakeNextResult() {
  CurrentResult = NextResult;
  rowsAffected_ = NextRowsAffected;
  NextResult = nullptr;
}

// ---- statement text ----------------------------------------------------------------

void TMySQLCommand::AppendParamValue(std::string& out, TParamDesc* param, int item,
                                     const TMyLiteralContext& context) {
  const bool isNull = param->GetItemNull(item);
  AppendValueToSQL(out, context, param->GetDataType(), param->GetSubDataType(), *param->GetItemPtr(item), isNull,
                   MyConnection()->GetUseUnicode());
}

TParamDesc* TMySQLCommand::GetCallParam(int n, int& inOutCount) {
  if (!StoredProcCall) return n >= 0 && n < Params.Count() ? Params.Items(n) : nullptr;
  if (inOutCount < 0) {
    inOutCount = 0;
    for (int i = 0; i < Params.Count(); ++i)
      if (Params.Items(i)->GetParamType() == pdInputOutput) ++inOutCount;
  }
  const uint8_t kind = n < inOutCount ? pdInputOutput : pdInput;
  int k = n < inOutCount ? n : n - inOutCount;
  for (int i = 0; i < Params.Count(); ++i) {
    if (Params.Items(i)->GetParamType() != kind) continue;
    if (k-- == 0) return Params.Items(i);
  }
  return nullptr;
}

void TMySQLCommand::RefuseSeveralStatements(const std::string& text, const char* why) {
  const TStatementExtent extent = StatementExtent(text, GetParserClassFor(text));
  if (!extent.Several) return;
  // Named as the server names the place of a syntax error: the text from
  // there on.
  size_t at = extent.FirstEnd;
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 33) ++at;
  throw EMyError(kErrParse, std::string("You have an error in your SQL syntax: ") +
                                (why ? why : "a statement with parameters sent as text is one statement") +
                                "; the text goes on near '" + text.substr(at, 80) + "'");
}

void TMySQLCommand::RefuseBatchOfSeveral(const std::string& text) {
  // Its answers are counted as the sets' rows, and every statement of it
  // would run once per set.
  RefuseSeveralStatements(text, "executemany runs its statement once per parameter set, and a text of several "
                                "statements cannot be run per set; nothing was sent");
}

void TMySQLCommand::BuildPlainLiteralText(std::string& out) {
  // One statement (RefuseSeveralStatements): nothing changes the session's
  // mode or set before its values are read. A value that needs them (SHOW
  // ... LIKE takes no hex form) has them asked for once, just before the
  // text goes.
  BuildStatementText(out, MyConnection()->LiteralContextFor(false));
}

void TMySQLCommand::BuildStatementText(std::string& out, const TMyLiteralContext& context) {
  out.clear();
  int inOutCount = -1;
  if (ParamsInfo.Count() > 0) {
    if (!StoredProcCall && ParamsInfo.Count() != Params.Count()) {
      // Markers that share a named parameter are not missing values.
      for (int i = 0; i < ParamsInfo.Count(); ++i)
        if (!ParamsInfo.Items(i)->ParamRef)
          RaiseErrorFmt(myconsts::SIncorrectParamCount, {ParamsInfo.Count(), Params.Count()});
    }
    size_t from = 0;
    for (int i = 0; i < ParamsInfo.Count(); ++i) {
      TDAParamInfo* info = ParamsInfo.Items(i);
      const size_t at = static_cast<size_t>(info->StartPos - 1);
      MYCMD_ASSERT(at >= from && at < SQL.size());
      out.append(SQL, from, at - from);
      TParamDesc* p = (info->ParamRef && !StoredProcCall) ? info->ParamRef : GetCallParam(i, inOutCount);
      if (p) AppendParamValue(out, p, 0, context);
      from = static_cast<size_t>(info->EndPos - 1);
    }
    if (from < SQL.size()) out.append(SQL, from, std::string::npos);
    return;
  }
  if (placeholderPieces_.empty()) placeholderPieces_ = SplitAtPlaceholders(SQL, MyConnection()->LexMode(SQL));
  int n = 0;
  for (size_t i = 0; i < placeholderPieces_.size(); ++i) {
    out += placeholderPieces_[i];
    if (i + 1 == placeholderPieces_.size()) break;
    TParamDesc* p = GetCallParam(n, inOutCount);
    if (p && p->GetParamType() == pdResult) p = GetCallParam(++n, inOutCount);
    if (p) AppendParamValue(out, p, 0, context);
    ++n;
  }
}

// ---- batches -----------------------------------------------------------------------

std::string TMySQLCommand::GetBatchSQL(int32_t iters, int32_t offset) {
  // Each row's statement ends where its text does, closed by a `;` of its
  // own: a trailing comment or `;` would swallow or empty the next row's.
  const TStatementExtent extent = StatementExtent(SQL, GetParserClassFor(SQL));
  const size_t b = extent.Begin;
  const std::string text = SQL.substr(b, extent.End - b);
  std::string out;
  out.reserve((text.size() + 1) * static_cast<size_t>(std::max(iters, 1)));
  const bool named = ParamsInfo.Count() > 0;
  const bool server41 = MyConnection()->IsServer41();
  // The statement goes again and again: an INSERT, UPDATE or DELETE
  // changes neither the mode nor the set (a routine or trigger it runs
  // restores both), so each reads its values as the first does; where the
  // text holds another statement, values take the forms every mode and
  // set read alike.
  const TMyLiteralContext context = MyConnection()->LiteralContextFor(extent.Several);

  // Copies text[from, to) with each placeholder in it replaced for row.
  auto appendRow = [&](size_t from, size_t to, int row) {
    size_t at = from;
    for (int k = 0; k < ParamsInfo.Count(); ++k) {
      TDAParamInfo* info = ParamsInfo.Items(k);
      const size_t q = static_cast<size_t>(info->StartPos - 1) - b;
      if (q < from || q >= to) continue;
      out.append(text, at, q - at);
      if (SQLType == stInsert && server41) {
        // Bound from this command's parameters by position: the batch
        // command scans nothing.
        out += '?';
      } else {
        TParamDesc* p = info->ParamRef ? info->ParamRef : (k < Params.Count() ? Params.Items(k) : nullptr);
        MYCMD_ASSERT(p != nullptr);
        AppendParamValue(out, p, offset + row, context);
      }
      at = static_cast<size_t>(info->EndPos - 1) - b;
    }
    out.append(text, at, to - at);
  };

  if (SQLType == stInsert && named) {
    size_t open = 0, close = 0;
    if (FindBatchRowGroup(text, open, close, MyConnection()->LexMode(text))) {
      out.append(text, 0, open);
      for (int i = 0; i < iters; ++i) {
        if (i > 0) out += ',';
        appendRow(open, close + 1, i);
      }
      out.append(text, close + 1, std::string::npos);
      return out;
    }
    // No single row group: one statement per row.
    for (int i = 0; i < iters; ++i) {
      appendRow(0, text.size(), i);
      if (iters > 1) out += ';';
    }
    return out;
  }
  if (SQLType == stInsert) {
    for (int i = 0; i < iters; ++i) {
      out += text;
      out += ';';
    }
    return out;
  }
  if (SQLType == stUpdate || SQLType == stDelete) {
    for (int i = 0; i < iters; ++i) {
      if (named)
        appendRow(0, text.size(), i);
      else
        out += text;
      out += ';';
    }
    return out;
  }
  return {};
}

size_t TMySQLCommand::LargestBatchRow(int32_t iters, int32_t offset, bool asText) {
  const int n = ParamsInfo.Count();
  size_t largest = 0;
  // Encoded sets: each marker's parameter index.
  std::vector<uint32_t> encodedIndex;
  if (EncodedBatch) {
    encodedIndex = MarkerParamIndexes(*this);
    for (uint32_t index : encodedIndex) MYCMD_ASSERT(index < EncodedBatch->Params);
  }
  for (int32_t row = 0; row < iters; ++row) {
    size_t bytes = 0;
    for (int k = 0; k < n; ++k) {
      if (EncodedBatch) {
        const size_t value = EncodedBatch->ValueLength(static_cast<uint32_t>(offset + row), encodedIndex[k]);
        bytes += asText ? 2 * value + 16 : value + 11;
        continue;
      }
      TDAParamInfo* info = ParamsInfo.Items(k);
      TParamDesc* p = info->ParamRef ? info->ParamRef : (k < Params.Count() ? Params.Items(k) : nullptr);
      if (!p) continue;
      const size_t value = ValueSize(p, offset + row);
      // A bound value: its length prefix and its type; a literal: hex at
      // worst, with its introducer and a separator.
      bytes += asText ? 2 * value + 16 : value + 11;
    }
    largest = std::max(largest, bytes);
  }
  return largest;
}

bool TMySQLCommand::BoundRowFits(int32_t item, uint64_t limit) {
  return LargestBatchRow(1, item, false) + BoundRowOverhead(SQL) <= limit;
}

void TMySQLCommand::CheckBoundRowsFit(int32_t iters, int32_t offset) {
  if (ParamsInfo.Count() == 0) return;
  // Rows this small fit any server's packet as it is normally set: the
  // limit is asked only for large values.
  constexpr size_t kSmallRow = 65536;
  if (LargestBatchRow(iters, offset, false) + BoundRowOverhead(SQL) <= kSmallRow) return;
  const uint64_t limit = MyConnection()->MaxAllowedPacket();
  for (int32_t row = 0; row < iters; ++row)
    if (!BoundRowFits(offset + row, limit)) RaisePacketTooLarge(offset + row, offset + row + 1, limit);
}

void TMySQLCommand::ExecuteBoundRow(int32_t item) {
  auto* batch = static_cast<TMySQLCommand*>(BatchCommand.get());
  // The statement with its markers, as the server prepares it: one
  // statement, so without the closing semicolons of the text batches.
  const TStatementExtent extent = StatementExtent(SQL, GetParserClassFor(SQL));
  // Left unprepared whatever happens: a text batch after it must not run
  // as this statement.
  struct Unprepare {
    TMySQLCommand* batch;
    ~Unprepare() {
      batch->bindFromParent_ = false;
      try {
        if (batch->GetPrepared()) batch->Unprepare();
      } catch (...) {
        // The connection's failure is the execution's to report.
      }
    }
  } unprepare{batch};
  if (batch->GetPrepared()) batch->Unprepare();
  const bool saved = batch->DisableParamScan;
  batch->DisableParamScan = true;
  batch->SetSQL(SQL.substr(extent.Begin, extent.End - extent.Begin));
  batch->DisableParamScan = saved;
  batch->bindFromParent_ = true;
  batch->BatchIters = 1;
  batch->BatchOffset = item;
  batch->Value91 = 0;
  batch->Prepare();
  batch->Execute();
}

void TMySQLCommand::RaisePacketTooLarge(int32_t item, int32_t rowNumber, uint64_t limit) {
  // The parameter with the largest value is the one that does not fit.
  std::string name;
  size_t largest = 0;
  auto consider = [&](size_t size, const std::string& paramName) {
    if (name.empty() || size > largest) {
      largest = size;
      name = paramName;
    }
  };
  // Sets held in their wire form: the sizes come from there.
  const std::vector<uint32_t> encodedIndex = EncodedBatch ? MarkerParamIndexes(*this) : std::vector<uint32_t>();
  for (int k = 0; k < ParamsInfo.Count(); ++k) {
    TDAParamInfo* info = ParamsInfo.Items(k);
    if (EncodedBatch) {
      consider(EncodedBatch->ValueLength(static_cast<uint32_t>(item), encodedIndex[static_cast<size_t>(k)]),
               info->ParamName);
    } else if (TParamDesc* p = info->ParamRef ? info->ParamRef : (k < Params.Count() ? Params.Items(k) : nullptr)) {
      consider(ValueSize(p, item), info->ParamName);
    }
  }
  // A routine call writes its parameters without markers.
  if (ParamsInfo.Count() == 0)
    for (int k = 0; k < Params.Count(); ++k) consider(ValueSize(Params.Items(k), item), Params.Items(k)->GetName());
  const std::string text = Format("Got packet bigger than 'max_allowed_packet' (%d bytes)", {static_cast<int64_t>(limit)});
  if (name.empty()) throw EMyError(CR_NET_PACKET_TOO_LARGE, text);
  throw EMyError(CR_NET_PACKET_TOO_LARGE,
                 text + Format(": parameter `%s`, row %d", {name, static_cast<int64_t>(rowNumber)}));
}

void TMySQLCommand::RaiseBatchMisread(int32_t ran, int32_t rows, int32_t first) {
  std::string text = Format(myconsts::SBatchMisread, {static_cast<int64_t>(rows), static_cast<int64_t>(ran)});
  text += Format(myconsts::SBatchMisreadSets, {static_cast<int64_t>(first + rows)});
  if (first > 0) text += Format(myconsts::SBatchMisreadBefore, {static_cast<int64_t>(first)});
  throw EMyError(CR_UNKNOWN_ERROR, text);
}

void TMySQLCommand::RefuseSurplusAnswer() {
  if (answersOwed_ <= 0 || resultsRead_ < answersOwed_) return;
  TMySQLConnection* c = MyConnection();
  if (!c->API()->mysql_more_results(c->Handle())) return;
  // One answer more than the text held statements is a misread already:
  // what the server sends after it (for as long as it likes) is not read.
  c->AbandonPendingResults();
  RaiseBatchMisread(answersOwed_ + 1, answersOwed_, BatchOffset);
}

int32_t TMySQLCommand::BatchRowsThatFit(size_t rowBytes) {
  const uint64_t limit = MyConnection()->MaxAllowedPacket();
  const uint64_t fixed = kBatchPacketReserve + SQL.size();
  const uint64_t room = limit > fixed ? limit - fixed : 0;
  return static_cast<int32_t>(std::clamp<uint64_t>(room / std::max<size_t>(rowBytes, 1), 1, INT32_MAX));
}

bool TMySQLCommand::TakesEncodedBatch() {
  if (SQLType != stInsert || StoredProcCall || ParamsInfo.Count() == 0 || Params.Count() == 0) return false;
  if (!IsBatchAllowed() || !IsDirectAPI()) return false;
  TMySQLConnection* c = MyConnection();
  if (!c->IsServer41()) return false;
  const auto* session = static_cast<const TMySqlSession*>(c->Handle());
  if (!session || session->ClientConverter || session->ClientUnconvertible) return false;
  for (int i = 0; i < Params.Count(); ++i) {
    TParamDesc* p = Params.Items(i);
    const uint8_t direction = p->GetParamType();
    if ((direction != pdUnknown && direction != pdInput) || p->EncryptMethod) return false;
  }
  return true;
}

int32_t TMySQLCommand::BatchRowsPerStatement(int32_t iters, int32_t offset) {
  iters = std::max(iters, 1);
  if (SQLType != stInsert || !MyConnection()->IsServer41()) return iters;
  const int n = ParamsInfo.Count();
  size_t open = 0, close = 0;
  // No row group: the statement runs once per row.
  if (n > 0 && !FindBatchRowGroup(SQL, open, close, MyConnection()->LexMode(SQL))) return 1;
  int32_t most = n > 0 ? 65535 / n : iters;
  most = std::min(most, BatchRowsThatFit(LargestBatchRow(iters, offset, false) + (close - open + 2)));
  return std::clamp(most, 1, iters);
}

int32_t TMySQLCommand::BatchStatementRows(int32_t iters, int32_t offset) {
  int32_t chunk = BatchRowsPerStatement(iters, offset);
  if (chunk > 1 && chunk < iters) {
    const auto d =
        static_cast<int32_t>(LargestSmoothDivisor(static_cast<uint32_t>(iters), static_cast<uint32_t>(chunk)));
    if (d > 1 && d >= chunk / 5) chunk = d;
  }
  return chunk;
}

int32_t TMySQLCommand::HeldParamSets() {
  return EncodedBatch ? static_cast<int32_t>(EncodedBatch->Rows()) : 0;
}

void TMySQLCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  TMySQLConnection* c = MyConnection();
  MYCMD_ASSERT(BatchCommand != nullptr);
  RefuseBatchOfSeveral(SQL);
  auto* batch = static_cast<TMySQLCommand*>(BatchCommand.get());
  int64_t total = 0;
  int32_t done = 0;
  // What ran before a failure stays counted: the rows the executions that
  // succeeded wrote are there.
  struct Progress {
    TMySQLCommand& cmd;
    int64_t& total;
    int32_t& done;
    ~Progress() {
      cmd.rowsAffected_ = total;
      cmd.Value91 = done;
    }
  } progress{*this, total, done};
  if (SQLType == stInsert && c->IsServer41()) {
    CheckBoundRowsFit(iters, offset);
    const int32_t chunk = BatchStatementRows(iters, offset);
    int32_t previous = batch->GetPrepared() ? BatchChunkSize : 0;
    batch->rowsAffected_ = 0;
    batch->Value91 = 0;
    batch->bindFromParent_ = true;
    while (done < iters) {
      const int32_t rows = std::min(chunk, iters - done);
      if (rows != previous) {
        if (batch->GetPrepared()) batch->Unprepare();
        // Its markers are plain "?": a scan would make a parameter of each
        // of the tens of thousands of them, to bind none of them.
        const bool saved = batch->DisableParamScan;
        batch->DisableParamScan = true;
        batch->SetSQL(GetBatchSQL(rows, offset));
        batch->DisableParamScan = saved;
        previous = rows;
        BatchChunkSize = rows;
      }
      batch->BatchIters = rows;
      batch->BatchOffset = offset + done;
      batch->Value91 = 0;
      if (!batch->GetPrepared()) batch->Prepare();
      batch->Execute();
      total += std::max<int64_t>(batch->rowsAffected_, 0);
      done += rows;
    }
    if (!prepared_ && batch->GetPrepared()) batch->Unprepare();
  } else if (SQLType != stInsert && c->IsServer41()) {
    // One text of the rows' statements, cut where what is sent (the values
    // as literals: bytes as hex, text escaped) would pass the server's
    // packet limit. A row whose text cannot fit alone while its values fit
    // bound runs on its own as a bound execution, in its place among the
    // others; a row that fits neither way is refused before anything of
    // the call is sent, and the connection stays usable.
    if (batch->GetPrepared()) batch->Unprepare();
    batch->bindFromParent_ = false;
    const uint64_t limit = c->MaxAllowedPacket();
    std::string text;
    int32_t rows = 0;
    struct Owed {
      TMySQLCommand* batch;
      ~Owed() { batch->answersOwed_ = 0; }
    } owed{batch};
    // One INSERT, UPDATE or DELETE again and again changes neither the
    // session's mode nor its set (a routine or trigger it runs restores
    // both): an answer before the batch's statements holds after them, so
    // that the runs of one call ask at most once.
    const bool several = StatementExtent(SQL, GetParserClassFor(SQL)).Several;
    const auto keepAnswer = [&](auto&& execute) {
      const uint32_t before = c->StatementCount();
      execute();
      if (!several) c->KeepAnswer(before);
    };
    // Nor do its rows change what statements are prepared in, when the
    // statement itself cannot: the kept statements stay, unless the server
    // read the text otherwise (then, or on a failure, they go).
    const bool rowsKeep = !several && KeepsPrepareState(SQL, true);
    auto run = [&] {
      batch->SetSQL(text);
      batch->BatchIters = rows;
      batch->BatchOffset = offset + done;
      batch->Value91 = 0;
      batch->answersOwed_ = rows;
      batch->rowsKeepPrepareState_ = rowsKeep;
      try {
        keepAnswer([&] { batch->Execute(); });
      } catch (...) {
        batch->rowsKeepPrepareState_ = false;
        if (rowsKeep) c->NewStatementGeneration();
        throw;
      }
      batch->rowsKeepPrepareState_ = false;
      batch->answersOwed_ = 0;
      // Each row is one statement of the text: an answer for another
      // number of statements means the server read the text otherwise than
      // the lexer did (an sql_mode it was not told of), and what ran is not
      // known.
      if (batch->resultsRead_ != rows) {
        if (rowsKeep) c->NewStatementGeneration();
        RaiseBatchMisread(batch->resultsRead_, rows, offset + done);
      }
      total += std::max<int64_t>(batch->rowsAffected_, 0);
      done += rows;
      text.clear();
      rows = 0;
    };
    // Every row's statement first: a row that cannot fit is refused before
    // any row of the call runs.
    std::vector<std::string> statements(static_cast<size_t>(iters));
    std::vector<bool> bound(static_cast<size_t>(iters), false);
    for (int32_t i = 0; i < iters; ++i) {
      std::string& row = statements[static_cast<size_t>(i)];
      row = GetBatchSQL(1, offset + i);
      // The command byte; the text is sent in the session's character set,
      // never longer than its UTF-8.
      if (row.size() + 1 <= limit) continue;
      if (!BoundRowFits(offset + i, limit)) RaisePacketTooLarge(offset + i, offset + i + 1, limit);
      std::string().swap(row);
      bound[static_cast<size_t>(i)] = true;
    }
    for (int32_t i = 0; i < iters; ++i) {
      if (bound[static_cast<size_t>(i)]) {
        if (rows > 0) run();
        keepAnswer([&] { ExecuteBoundRow(offset + i); });
        total += std::max<int64_t>(batch->rowsAffected_, 0);
        ++done;
        continue;
      }
      std::string& row = statements[static_cast<size_t>(i)];
      if (rows > 0 && text.size() + row.size() + 2 > limit) run();
      if (!text.empty() && text.back() != ';') text += ';';
      text += row;
      std::string().swap(row);
      ++rows;
    }
    if (rows > 0) run();
  } else if (SQLType == stInsert || c->IsServer41()) {
    // One text of all the rows' statements, cut where it would pass the
    // server's packet limit.
    batch->bindFromParent_ = false;
    const int32_t chunk = BatchRowsThatFit(LargestBatchRow(iters, offset, true) + SQL.size() + 1);
    while (done < iters) {
      const int32_t rows = std::min(chunk, iters - done);
      TZqCommand::InternalExecuteBatch(rows, offset + done);
      total += std::max<int64_t>(batch->rowsAffected_, 0);
      done += rows;
    }
  } else {
    batch->bindFromParent_ = false;
    for (; done < iters; ++done) {
      TZqCommand::InternalExecuteBatch(1, offset + done);
      total += std::max<int64_t>(batch->rowsAffected_, 0);
    }
  }
}

// ---- own connection and cancel ---------------------------------------------------------

void TMySQLCommand::SwitchToOwnConnection() {
  if (cursorState_ == curExecuted || savedConnection_) return;
  TMySQLConnection* first = MyConnection();
  ApplyTimeouts(first);
  if (!CurrentResult) CheckErrorIfTrue(first->API()->mysql_ping(first->Handle()));
  std::unique_ptr<TZqConnection> own;
  if (first->ConnectionFactory) {
    own = first->ConnectionFactory();
  } else {
    own = TZqConnection::Create<TMySQLConnection>();
    own->Assign(*first);
  }
  MYCMD_ASSERT(dynamic_cast<TMySQLConnection*>(own.get()) != nullptr);
  own->Connect(std::string());
  own->IsOwnConnection = true;
  TZqTransaction* t = first->GetInternalTransaction();
  if (t && t->GetInTransaction()) {
    TZqTransaction* ownT = own->GetInternalTransaction();
    ownT->SetProp(propReadOnly, Variant::Boolean(t->GetReadOnly()));
    ownT->StartTransaction();
  }
  savedConnection_ = first;
  ownConnection_ = std::move(own);
  connection_ = ownConnection_.get();
}

void TMySQLCommand::ReleaseOwnConnection(bool keepTransaction) {
  if (!savedConnection_) return;
  std::unique_ptr<TZqConnection> own = std::move(ownConnection_);
  connection_ = savedConnection_;
  savedConnection_ = nullptr;
  if (!own) return;
  own->IsOwnConnection = true;
  TZqTransaction* t = own->GetInternalTransaction();
  if (t && t->GetInTransaction() && !keepTransaction) {
    if (t->GetReadOnly())
      t->Rollback();
    else
      t->Commit();
  }
  own->Disconnect();
}

void TMySQLCommand::Cancel() {
  std::lock_guard<std::mutex> g(cancelLock_);
  canceled_ = true;
  if (!Executing || !connection_) return;
  try {
    TMySQLConnection* c = MyConnection();
    const uint64_t threadId = c->API()->mysql_thread_id(c->Handle());
    std::unique_ptr<TMySQLConnection> temp = TZqConnection::Create<TMySQLConnection>();
    temp->Assign(*c);
    temp->Connect(std::string());
    const std::string kill = "KILL " + std::to_string(static_cast<uint32_t>(threadId));
    temp->API()->mysql_real_query(temp->Handle(), kill.data(), kill.size());
    temp->Disconnect();
  } catch (...) {
    // A failed KILL leaves the statement running; nothing else to do.
  }
}

// ---- properties --------------------------------------------------------------------

bool TMySQLCommand::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propOutParamResult:
      OutParamResult = value.ToBool();
      return true;
    case propCommandTimeout:
      SetCommandTimeout(value.ToInt32());
      return true;
    case propOutcomeOnly:
      OutcomeOnly = value.ToBool();
      return true;
    default:
      return TZqCommand::SetProp(id, value);
  }
}

bool TMySQLCommand::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propRowsAffected: {
      const int64_t rows = PriorRowsAffected ? PrevRowsAffected : rowsAffected_;
      value = Variant::Int64(rows < 0 ? 0 : rows);
      return true;
    }
    case propOutParamResult:
      value = Variant::Boolean(OutParamResult);
      return true;
    case propPriorRowsAffected:
      value = Variant::Boolean(PriorRowsAffected);
      return true;
    case propOutcomeOnly:
      value = Variant::Boolean(OutcomeOnly);
      return true;
    case propCommandTimeout:
      value = Variant::Integer(EffectiveCommandTimeout());
      return true;
    default:
      return TZqCommand::GetProp(id, value);
  }
}

}  // namespace zq
