// The command: parameter scan, statement types, batches; see ZqCommand.h.
#include "access/ZqCommand.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memdata/MemErrors.h"
#include "support/ConvertError.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

[[noreturn]] void RaiseFunctionMustBeOverriden(const char* name) {
  throw Exception(Format(daconsts::SFunctionMustBeOverriden, {name}));
}

// The keyword code of a lexeme read without keyword recognition (0 when
// its text is no keyword of the lexer's table).
int32_t KeywordCodeOf(const TParser& parser, int32_t code, std::string_view text) {
  if (code != LexIdentifier) return code;
  const TLexemList* keywords = parser.KeywordLexems();
  if (!keywords || text.empty() || text.front() == '"' || text.front() == '`') return 0;
  int index = keywords->FindLexem(text);
  return index >= 0 ? keywords->GetValue(index) : 0;
}

}  // namespace

TZqCommand::TZqCommand() = default;

TZqCommand::~TZqCommand() = default;

std::unique_ptr<TSQLInfo> TZqCommand::CreateSQLInfo() { return GetSQLInfoClass()(GetParserClass()); }

bool TZqCommand::IsLabelColon(int32_t, int32_t) { return false; }

TTableInfoClass TZqCommand::GetTableInfoClass() {
  return [](TZqTablesInfo* owner) { return std::make_unique<TZqTableInfo>(owner); };
}

TSQLParserClass TZqCommand::GetParserClass() { RaiseFunctionMustBeOverriden("TZqCommand.GetParserClass"); }

TSQLInfo* TZqCommand::GetSQLInfo() {
  if (connection_) return connection_->GetSQLInfo();
  if (!sqlInfo_) sqlInfo_ = CreateSQLInfo();
  return sqlInfo_.get();
}

void TZqCommand::Unprepare() {
  SetCursorState(curInactive);
  if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
}

TParamDesc* TZqCommand::AddParam(TParamDescs* list) {
  std::unique_ptr<TParamDesc> param = GetParamDescClass()();
  TParamDesc* raw = param.get();
  (list ? list : &Params)->Add(std::move(param));
  return raw;
}

// ---- text and parameter scan ------------------------------------------------

namespace {

// Two searches of one character each: the library's search for either of
// two walks a long text a byte at a time.
bool MayHoldMarkers(const std::string& text) {
  return text.find(':') != std::string::npos || text.find('?') != std::string::npos;
}

}  // namespace

void TZqCommand::SetSQL(std::string text) {
  SQLType = stUnknown;
  BatchIters = 1;
  BatchOffset = 0;
  // A scan that fails leaves no stale text to send.
  SQL.clear();
  userSQL_.clear();
  userIsSQL_ = false;
  if (!DisableParamScan && MayHoldMarkers(text)) {
    userSQL_ = std::move(text);
    SQL = ParseSQL(userSQL_, &Params);
    return;
  }
  // A text without markers still drops the parameters of the last one.
  if (!DisableParamScan) ClearScannedParams(&Params);
  // Sent as set: one text serves both.
  SQL = std::move(text);
  userIsSQL_ = true;
}

void TZqCommand::ClearScannedParams(TParamDescs* params) {
  ParamsInfo.Clear();
  if (ParamCheck && params) params->Clear();
}

struct TZqCommand::ScanState {
  const std::string& text;
  TParamDescs* params;
  const std::string& renamePrefix;
  TSQLParser& parser;
  std::string out;
  int64_t cut = 0;       // 0-based start of the text not yet copied
  int32_t prevCode = LexBlank;  // last non-blank lexeme before the marker
  int32_t index = 0;     // markers met so far
  char leftQuote;
  char rightQuote;
  // The parameters this scan added, by name, so a name written again finds
  // its parameter without walking the list (batch texts carry tens of
  // thousands of markers). ASCII names are keyed lower-cased; the few others
  // are compared one by one with the field-name rule.
  std::unordered_map<std::string, int> asciiNames{};
  std::vector<int> otherNames{};
};

namespace {

bool AsciiKey(std::string_view name, std::string& key) {
  key.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return false;
    key[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return true;
}

}  // namespace

std::string TZqCommand::ParseSQL(const std::string& text, TParamDescs* params, const std::string& renamePrefix) {
  ClearScannedParams(params);
  if (!MayHoldMarkers(text)) return text;

  SQLType = stOther;
  TSQLInfo* info = GetSQLInfo();
  const bool returning = info->SupportsReturning();
  std::unique_ptr<TSQLParser> parser = GetParserClassFor(text)(text);
  parser->SkipBlanks = false;
  parser->SkipComments = true;
  parser->KeepQuotes = true;
  parser->DecimalSeparator = '.';

  ScanState s{text, params, renamePrefix, *parser, {}, 0, LexBlank, 0, info->LeftQuote(), info->RightQuote()};
  s.out.reserve(text.size() + text.size() / 2);
  bool withSeen = false;
  // The statement's type comes from its first keyword (after any opening
  // parentheses), as for a text without markers: a SELECT further on (in
  // CREATE VIEW ... AS SELECT, or in a procedure's body) does not make a
  // statement that returns no rows a query.
  bool firstSeen = false, selectFirst = false;
  std::string lexeme;
  for (;;) {
    const int32_t code = parser->GetNext(lexeme);
    if (code == LexEnd) break;
    if (code == lxColon || code == lxQuestion) {
      ProcessMarker(s);
      s.prevCode = code;
      firstSeen = true;
      continue;
    }
    const bool first = !firstSeen && code != LexBlank && code != lxLeftBracket;
    if (first) firstSeen = true;
    // SELECT ... INTO returns no rows, with markers or without.
    if (code == lxINTO && SQLType == stQuery && selectFirst) SQLType = stSelectInto;
    if (first && code == lxSELECT) selectFirst = true;
    if (SQLType == stOther && (first || withSeen)) {
      switch (code) {
        case lxSELECT:
          SQLType = stQuery;
          break;
        case lxINSERT:
          SQLType = stInsert;
          break;
        case lxUPDATE:
          SQLType = stUpdate;
          break;
        case lxDELETE:
          SQLType = stDelete;
          break;
        case lxWITH:
          withSeen = true;
          break;
        case lxAS:
          if (withSeen) SQLType = stQuery;
          break;
        default:
          if (code != LexBlank && info->IsRowsKeyword(code)) SQLType = stDialectQuery;
      }
    } else if (code == lxRETURNING && returning) {
      if (SQLType == stInsert) SQLType = stInsertReturning;
      if (SQLType == stUpdate) SQLType = stUpdateReturning;
    }
    if (code != LexBlank) s.prevCode = code;
  }
  s.out.append(text, static_cast<size_t>(s.cut), std::string::npos);
  return std::move(s.out);
}

void TZqCommand::ProcessMarker(ScanState& s) {
  TSQLParser& p = s.parser;
  const int64_t markerPos = p.CurrPos() - 1;
  const char marker = s.text[static_cast<size_t>(markerPos)];
  const int32_t index = s.index++;

  std::string next;
  int32_t code = p.GetNextWithoutKeywords(next);
  bool at = false;
  if (code == lxAt) {
    at = true;
    code = p.GetNextWithoutKeywords(next);
  }
  bool isParam = code == LexIdentifier || code == LexNumber || code == lxComma || code == lxRightBracket ||
                 code == LexBlank || code == LexEnd || code == lxSemicolon;
  // A '?' is a placeholder wherever the lexer meets it; the name rules below
  // still apply.
  if (marker == '?' && !at) isParam = true;
  bool stepBack = code != LexIdentifier && code != LexNumber;
  if (isParam && marker == ':') {
    // Labels of stored programs ("l1: BEGIN", "l1:BEGIN"): the hook sees the
    // keyword code of the next non-blank lexeme.
    int32_t keyword;
    if (code == LexBlank) {
      std::string after;
      const int32_t afterCode = p.GetNextWithoutKeywords(after);
      keyword = KeywordCodeOf(p, afterCode, after);
      p.Back();  // that lexeme is read again by the scan
      stepBack = false;
    } else {
      keyword = KeywordCodeOf(p, code, next);
    }
    if (IsLabelColon(keyword, s.prevCode)) {
      if (code == LexIdentifier) p.Back();  // the keyword still counts for the scan
      return;  // the text stays as written (copied from cut later)
    }
  }
  if (!isParam) return;

  std::string name;
  if (code == LexIdentifier || code == LexNumber) {
    name = at ? "@" + next : next;
    if (code == LexNumber) {
      // ":1abc" names the parameter "1abc".
      std::string tail;
      if (p.GetNextWithoutKeywords(tail) == LexIdentifier)
        name += tail;
      else
        p.Back();
    }
  } else {
    name = "p" + std::to_string(index);
    if (stepBack && code != LexEnd) p.Back();
  }
  if (name.size() >= 2 && name.front() == s.leftQuote && name.back() == s.rightQuote)
    name = name.substr(1, name.size() - 2);

  s.out.append(s.text, static_cast<size_t>(s.cut), static_cast<size_t>(markerPos - s.cut));
  // A generated name replaces the marker alone: what follows stays text.
  const bool named = code == LexIdentifier || code == LexNumber;
  s.cut = named ? p.CurrPos() : markerPos + 1;
  if (!s.params) {
    s.out += s.renamePrefix;
    s.out += name;
    return;
  }
  TParamDesc* desc = nullptr;
  if (ParamCheck) {
    // A name written twice is one parameter: every marker of it takes the
    // one value.
    std::string key;
    const bool ascii = AsciiKey(name, key);
    int existing = -1;
    if (named) {
      if (ascii) {
        auto it = s.asciiNames.find(key);
        if (it != s.asciiNames.end()) existing = it->second;
      }
      // A non-ASCII name may still fold onto any name (the Kelvin sign is k).
      for (size_t i = 0; existing < 0 && i < s.otherNames.size(); ++i)
        if (SameFieldName(s.params->Items(s.otherNames[i])->GetName(), name)) existing = s.otherNames[i];
      if (existing < 0 && !ascii) existing = s.params->IndexOfName(name);
    }
    if (existing >= 0) {
      desc = s.params->Items(existing);
    } else {
      const int added = s.params->Count();
      desc = AddParam(s.params);
      desc->SetName(name);
      if (ascii)
        s.asciiNames.emplace(std::move(key), added);
      else
        s.otherNames.push_back(added);
    }
  } else if (ParamsInfo.Count() < s.params->Count()) {
    desc = s.params->Items(ParamsInfo.Count());
  }
  TDAParamInfo* info = ParamsInfo.AddItem();
  info->ParamName = name;
  info->ParamRef = desc;
  info->StartPos = static_cast<int32_t>(s.out.size()) + 1;
  s.out += '?';
  info->EndPos = static_cast<int32_t>(s.out.size()) + 1;
}

void TZqCommand::ParseSQLType(const std::string& text) {
  SQLType = stOther;
  TSQLInfo* info = GetSQLInfo();
  std::unique_ptr<TSQLParser> parser = GetParserClass()(text);
  parser->SkipBlanks = true;
  parser->SkipComments = true;
  parser->DecimalSeparator = '.';
  const int32_t code = parser->GetNextCode();
  switch (code) {
    case lxDELETE:
      SQLType = stDelete;
      break;
    case lxINSERT:
      SQLType = stInsert;
      if (info->SupportsReturning() && parser->ToLexem(lxRETURNING) == lxRETURNING) SQLType = stInsertReturning;
      break;
    case lxUPDATE:
      SQLType = stUpdate;
      if (info->SupportsReturning() && parser->ToLexem(lxRETURNING) == lxRETURNING) SQLType = stUpdateReturning;
      break;
    case lxWITH:
      SQLType = stQuery;
      break;
    case lxSELECT: {
      SQLType = stQuery;
      const int32_t found = parser->ToLexemOf({lxFROM, lxINTO});
      if (found == LexEnd)
        SQLType = stSelectNoFrom;
      else if (found == lxINTO)
        SQLType = stSelectInto;
      else if (parser->ToLexem(lxINTO) == lxINTO)
        SQLType = stSelectInto;
      break;
    }
    default:
      if (code != LexEnd && info->IsRowsKeyword(code)) SQLType = stDialectQuery;
  }
}

bool TZqCommand::IsBatchAllowed() {
  if (SQLType == stUnknown) DetectSQLType();
  return SQLType >= stInsert && SQLType <= stUpdateReturning;
}

// ---- batches ----------------------------------------------------------------

std::string TZqCommand::GetBatchSQL(int32_t, int32_t) { return SQL; }

void TZqCommand::CreateBatchCommand() {
  if (BatchCommand) return;
  if (!connection_) throw EAssertionFailed("A batch command needs a connection (ZqAccess)");
  BatchCommand = connection_->GetCommandClass()();
  BatchCommand->ParentCommand = this;
  BatchCommand->SetConnection(connection_);
  BatchCommand->SetProp(propDisableParamScan, Variant::Boolean(true));
  BatchCommand->TrimFixedStrings = TrimFixedStrings;
}

void TZqCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  if (!BatchCommand) throw EAssertionFailed("Batch command not created (ZqAccess)");
  const std::string text = GetBatchSQL(iters, offset);
  BatchCommand->SetSQL(text);
  BatchCommand->BatchIters = iters;
  BatchCommand->BatchOffset = offset;
  BatchCommand->Value91 = 0;
  BatchCommand->Execute();
}

std::string TZqCommand::NewBatchSavepointName() {
  static std::atomic<uint32_t> counter{0};
  char buf[32];
  std::snprintf(buf, sizeof buf, "SAVEPOINT_BU_%08X", counter.fetch_add(1) + 1);
  return buf;
}

void TZqCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  if (!IsBatchAllowed()) throw Exception(daconsts::SInvalidBatchOperation);
  // A negative count or offset would reach outside the arrays just the same.
  if (iters < 1 || offset < 0) throw Exception(daconsts::SInvalidBatchParameters);
  if (Params.Count() > 0 &&
      static_cast<int64_t>(iters) + offset >
          std::max<int64_t>(Params.Items(0)->GetArraySize(), HeldParamSets()))
    throw Exception(daconsts::SInvalidBatchParameters);
  CreateBatchCommand();

  TZqTransaction* t = connection_ ? connection_->GetInternalTransaction() : nullptr;
  const bool wasActive = t && t->GetInTransaction();
  struct LockGuard {
    TZqTransaction* t;
    explicit LockGuard(TZqTransaction* tr) : t(tr) {
      if (t) t->Lock();
    }
    ~LockGuard() {
      if (t) t->Unlock();
    }
  } lock(wasActive ? t : nullptr);

  std::string savepoint;
  const bool needsTransaction = NeedsBatchTransaction();
  const bool useSavepoint = UseBatchSavepoint();
  try {
    if (t && needsTransaction && !wasActive) t->StartTransaction();
    if (t && useSavepoint && t->GetInTransaction() && wasActive) {
      savepoint = NewBatchSavepointName();
      t->Savepoint(savepoint);
    }
    InternalExecuteBatch(iters, offset);
    if (t && t->GetInTransaction() && !wasActive) t->Commit();
  } catch (...) {
    if ((needsTransaction || useSavepoint) && t && t->GetInTransaction()) {
      // The batch's own failure is the one the caller sees.
      try {
        if (!savepoint.empty())
          t->RollbackToSavepoint(savepoint);
        else if (!wasActive)
          t->Rollback();
      } catch (...) {
      }
    }
    if (AfterBatchExecute) AfterBatchExecute(false);
    throw;
  }
  if (AfterBatchExecute) AfterBatchExecute(true);
}

// ---- properties -------------------------------------------------------------

bool TZqCommand::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propAutoCommitMode:
      Flag5 = value.ToBool();
      return true;
    case propParamCheck: {
      const bool v = value.ToBool();
      const bool rescan = v && !ParamCheck && !UserSQL().empty();
      ParamCheck = v;
      if (rescan) {
        DetachUserSQL();
        SQL = ParseSQL(userSQL_, &Params);
      }
      return true;
    }
    case propDisableParamScan:
      DisableParamScan = value.ToBool();
      return true;
    case propQuoteNames:
      QuoteNames = value.ToBool();
      return true;
    case propTypeMapOption27:
      TypeMapOption27 = value.ToBool();
      return true;
    case propTypeMapOption28:
      TypeMapOption28 = value.ToBool();
      return true;
    case propCommandFlag31:
      StoredProcCall = value.ToBool();
      return true;
    case propCommandFlag29:
    case propCommandValue49:
    case propCommandValue91:
    case propCommandValue92:
    case propCommandFlag95:
      return true;
    case propBatchIters:
      BatchIters = value.ToInt32();
      return true;
    case propBatchOffset:
      BatchOffset = value.ToInt32();
      return true;
    default:
      RaiseInvalidProp("TZqCommand.SetProp", id);
  }
}

bool TZqCommand::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propParamCheck:
      value = Variant::Boolean(ParamCheck);
      return true;
    case propDisableParamScan:
      value = Variant::Boolean(DisableParamScan);
      return true;
    case propQuoteNames:
      value = Variant::Boolean(QuoteNames);
      return true;
    case propCommandFlag29:
      value = Variant::Boolean(true);
      return true;
    case propCommandFlag31:
      value = Variant::Boolean(StoredProcCall);
      return true;
    case propCommandFlag32:
    case propCommandFlag40:
    case propCommandFlag95:
      value = Variant::Boolean(false);
      return true;
    case propCommandValue49:
      value = Variant::Integer(2);
      return true;
    case propCommandValue91:
      value = Variant::Integer(Value91);
      return true;
    case propCommandValue92:
      value = Variant::Integer(0);
      return true;
    default:
      RaiseInvalidProp("TZqCommand.GetProp", id);
  }
}

}  // namespace zq
