// The MySQL statement generator; see MySQLGenerator.h.
#include "mysql/MySQLGenerator.h"

#include <algorithm>

#include "memdata/MemErrors.h"
#include "mysql/MyClasses.h"
#include "mysql/MyFieldDesc.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// Builds MySQL's own forms of the statements a record set needs: row counts, whole-table reads
// through SELECT or HANDLER, and the conditions for refreshing, updating, deleting and locking
// rows. The count and table statements are made as text, with a lexer finding the places to cut,
// while conditions are appended to builders and mostly handed to the base class once the MySQL
// cases are dealt with. Fields that belong to no table are left out of SET lists, refresh selects
// and field conditions. Row limits, handler use, lock mode and full comparison are settings that
// must be in place before a statement is generated.
constexpr int32_t kNoRowLimit = 2147483647;

// Throws for a descriptor of another kind; FindTimestampField does its own cast because it passes
// over such fields.
TMySQLFieldDesc* AsMy(TFieldDesc* field) {
  auto* f = dynamic_cast<TMySQLFieldDesc*>(field);
  if (!f) throw EAssertionFailed("A MySQL statement needs MySQL field descriptors (MySQLGenerator)");
  return f;
}

bool HasTable(TFieldDesc* field) { return AsMy(field)->TableInfo != nullptr; }

}  // namespace

TCustomMySQLGenerator::TCustomMySQLGenerator(TSQLGeneratorServiceClass serviceClass)
    : TDASQLGenerator(serviceClass) {
  // -1 stands for no limit, while 0 is a real limit that gives no rows.
  RowLimit = -1;
  RowOffset = 0;
}

// The copy works on the same record set and takes over the settings, not text already generated. A
// setting added to this class must be copied here too.
std::unique_ptr<TSQLGenerator> TCustomMySQLGenerator::Clone() {
  auto copy = std::make_unique<TCustomMySQLGenerator>(GetServiceClass());
  copy->SetRecordSet(RecordSet);
  copy->RowLimit = RowLimit;
  copy->RowOffset = RowOffset;
  copy->UseHandler = UseHandler;
  copy->HandlerIndex = HandlerIndex;
  copy->CompareAllFields = CompareAllFields;
  copy->LockMode = LockMode;
  return copy;
}

// Without a MySQL connection the default lexer mode applies.
TMyLexMode TCustomMySQLGenerator::LexMode() const {
  auto* c = dynamic_cast<TMySQLConnection*>(GetConnection());
  return c ? c->LexMode() : TMyLexMode{};
}

// ---- record count ------------------------------------------------------------------

std::string TCustomMySQLGenerator::RecCountSQL(const std::string& sql, const TMyLexMode& mode) {
  // Rewrites the first SELECT of the text into a count of its rows. Text before that SELECT stays
  // in front, and an empty answer means there is no SELECT or no FROM to count from.
  TMyParser parser(sql, mode);
  parser.SkipComments = true;

  int32_t code = parser.GetNextCode();
  while (code != LexEnd && code != lxSELECT) code = parser.GetNextCode();
  if (code == LexEnd) return {};
  const int64_t selectEnd = parser.CurrPos();

  // The select list: DISTINCT and an AS inside it, then FROM at the
  // SELECT's own depth.
  bool distinct = false, alias = false;
  int depth = 0;
  code = parser.GetNextCode();
  if (code == lxDISTINCT || code == lxDISTINCTROW) {
    distinct = true;
    // Stops at the first AS or FROM at any depth. The bracket depth carries over, so if that FROM
    // was inside brackets the next loop goes on to the outer one.
    for (code = parser.GetNextCode(); code != LexEnd && code != lxAS && code != lxFROM; code = parser.GetNextCode()) {
      if (code == lxLeftBracket) ++depth;
      else if (code == lxRightBracket) --depth;
    }
    alias = code == lxAS;
  }
  // The depth test passes over a FROM inside the select list, as in "SELECT (SELECT MAX(x) FROM u)
  // FROM t" or EXTRACT(YEAR FROM d).
  while (code != LexEnd && !(code == lxFROM && depth == 0)) {
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
    code = parser.GetNextCode();
  }
  if (code == LexEnd) return {};
  const int64_t fromStart = parser.CurrPos() - static_cast<int64_t>(parser.LexemText().size());

  // After FROM, up to the end of this statement: a LIMIT at any depth, and
  // the clauses that make the query's rows differ from the matching rows.
  bool derived = alias || distinct;
  int64_t semicolon = -1;
  depth = 0;
  for (code = parser.GetNextCode(); code != LexEnd; code = parser.GetNextCode()) {
    if (code == lxSemicolon) {
      // CurrPos is just behind the semicolon, so this is the offset of the semicolon itself.
      semicolon = parser.CurrPos() - 1;
      break;
    }
    // GROUP, HAVING and UNION matter only outside brackets: inside a subquery they do not change
    // how many rows the outer query gives.
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
    else if (code == lxLIMIT) derived = true;
    else if (depth == 0 && (code == lxGROUP || code == lxHAVING || code == lxUNION)) derived = true;
  }

  const std::string_view text(sql);
  const auto s = static_cast<size_t>(selectEnd);
  std::string result(text.substr(0, s));
  // The query has to be counted from outside: in "SELECT COUNT(*) FROM t LIMIT 5" the LIMIT would
  // apply to the single count row. So "SELECT a FROM t LIMIT 5;" is wrapped as a derived table
  // named q, and the text from the semicolon on follows the closing bracket.
  if (derived) {
    const size_t end = semicolon < 0 ? text.size() : static_cast<size_t>(semicolon);
    result += " COUNT(*) FROM (SELECT ";
    result += text.substr(s, end - s);
    result += ") q";
    if (semicolon >= 0) result += text.substr(end);
  } else {
    result += " COUNT(*)";
    // Starts one character before FROM to keep the separating blank: "SELECT a, b FROM t WHERE a >
    // 1" becomes "SELECT COUNT(*) FROM t WHERE a > 1".
    result += text.substr(static_cast<size_t>(fromStart) - 1);
  }
  return result;
}

std::string TCustomMySQLGenerator::GenerateRecCountSQL(bool useUserSQL) {
  // Drops the parts of the statement generated before, to which the count would otherwise be
  // appended.
  Clear();
  std::string sql = useUserSQL ? Service->GetUserSQL() : Service->GetFinalSQL();
  sql = SetOrderBy(sql, "");
  HeadText.Append(RecCountSQL(sql, LexMode()));
  return AssembleSQL();
}

// ---- whole-table statements ----------------------------------------------------------

std::string TCustomMySQLGenerator::GenerateTableSQL(const std::string& tableName, const std::string& orderFields) {
  const std::string name = MySQLInfo().NormalizeName(tableName, GetQuoteNames(), false);
  const int32_t count = RowLimit == -1 ? kNoRowLimit : RowLimit;
  std::string sql;
  if (!UseHandler) {
    sql = "SELECT * FROM " + name;
    if (!orderFields.empty()) sql += " ORDER BY " + orderFields;
    // MySQL has no offset without a count, so an offset of 10 with no limit gives "LIMIT 10,
    // 2147483647".
    if (RowLimit != -1 || RowOffset != 0)
      sql += " LIMIT " + std::to_string(RowOffset) + ", " + std::to_string(count);
    return sql;
  }

  auto* c = dynamic_cast<TMySQLConnection*>(GetConnection());
  // OPEN and CLOSE travel with the READ as several statements in one text, which needs 4.1 on both
  // sides; otherwise only the READ is generated. The order fields are not used for a HANDLER.
  const bool openClose = c && c->IsClient41() && c->IsServer41();
  if (openClose) sql += "HANDLER " + name + " OPEN; ";
  sql += "HANDLER " + name + " READ";
  HandlerIndex = TrimBlanks(HandlerIndex);
  if (!HandlerIndex.empty()) {
    sql += " " + HandlerIndex;
    TMyParser parser(HandlerIndex, LexMode());
    parser.SkipComments = true;
    parser.GetNextCode();
    // The second lexeme is the one behind the index name. "idx = (5)" already says where to start
    // reading, whereas "idx" alone needs FIRST.
    parser.GetNextCode();
    const std::string_view op = parser.LexemText();
    if (op != "=" && op != "<" && op != ">") sql += " FIRST";
  } else {
    sql += " FIRST";
  }
  const std::string filter = Service->GetFilterSQL();
  if (!filter.empty()) sql += " WHERE " + filter;
  // Written even when no limit is set, because HANDLER READ without LIMIT returns a single row.
  sql += " LIMIT " + std::to_string(RowOffset) + ", " + std::to_string(count);
  if (openClose) sql += "; HANDLER " + name + " CLOSE";
  return sql;
}

// TRUNCATE commits implicitly, so it cannot be rolled back like a DELETE.
std::string TCustomMySQLGenerator::GenerateEmptyTableSQL(const std::string& tableName) {
  return "TRUNCATE TABLE " + MySQLInfo().NormalizeName(tableName, GetQuoteNames(), false);
}

std::string TCustomMySQLGenerator::GenerateFalseCondition() { return RecordSetSQL(); }

// ---- field lists and conditions --------------------------------------------------------

void TCustomMySQLGenerator::AddFieldToUpdateSet(TDAParamsInfo& params, TFieldDesc* field, int index) {
  if (HasTable(field)) TDASQLGenerator::AddFieldToUpdateSet(params, field, index);
}

void TCustomMySQLGenerator::AddFieldToRefreshSelect(TFieldDesc* field) {
  if (HasTable(field)) TDASQLGenerator::AddFieldToRefreshSelect(field);
}

void TCustomMySQLGenerator::AddFieldToCondition(TDAParamsInfo& params, AnsiStringBuilder& builder,
                                                TFieldDesc* field, int statementType, int index) {
  TMySQLFieldDesc* f = AsMy(field);
  if (!f->TableInfo) return;
  // A TIMESTAMP key that is null in the record set is looked up as the zero date. AND is added
  // only when a condition already precedes it.
  if (statementType == _stRefresh && f->MySQLType == MYSQL_TYPE_TIMESTAMP && FieldIsNull(field, true)) {
    if (builder.Length() > 0) builder.Append(" AND ");
    builder.Append(GetActualFieldName(field, QualifyRefreshKeys()));
    builder.Append(" = '00000000'");
    return;
  }
  TDASQLGenerator::AddFieldToCondition(params, builder, field, statementType, index);
}

TFieldDesc* TCustomMySQLGenerator::FindTimestampField(const TFieldDescArray& dataFields) {
  TFieldDesc* found = nullptr;
  for (TFieldDesc* f : dataFields) {
    auto* my = dynamic_cast<TMySQLFieldDesc*>(f);
    // With several such columns the last one is taken.
    if (my && my->IsAutoUpdatedTimestamp) found = f;
  }
  return found;
}

// Walks all rows held in the record set and skips nulls. When it answers false, value is left as
// it was.
bool TCustomMySQLGenerator::LatestTimestamp(TFieldDesc* field, double& value) {
  bool any = false;
  for (TItemHeader* item = RecordSet->FirstItem; item; item = Item::Next(item)) {
    uint8_t* record = RecordSet->GetItemRecord(item);
    if (RecordSet->GetNull(field, record)) continue;
    Variant v;
    RecordSet->GetFieldAsVariant(field, record, v);
    const double d = v.ToDouble();
    // The first value is taken whatever value held before, so the caller's starting number does
    // not take part in the comparison.
    if (!any || d > value) value = d;
    any = true;
  }
  return any;
}

void TCustomMySQLGenerator::GenerateConditions(TDAParamsInfo& params, AnsiStringBuilder& builder,
                                               int statementType, const TKeyAndDataFields& fields, int index) {
  if (statementType == _stRefreshQuick) {
    TFieldDesc* ts = FindTimestampField(fields.DataFieldDescs);
    if (!ts) Service->RaiseError(myconsts::STimestampFieldRequired);
    builder.Append(GetActualFieldName(ts, true));
    // Not a plain greater-than: another row may have been changed within the same second as the
    // latest one seen. Rows with exactly that stamp are therefore read again.
    builder.Append(" >= ");
    double latest = ZeroDateValue;
    std::string literal;
    if (!LatestTimestamp(ts, latest)) {
      // None seen yet: from the zero date on, before every value.
      literal = "'0000-00-00 00:00:00'";
    } else if (auto* c = dynamic_cast<TMySQLConnection*>(GetConnection())) {
      c->AppendValueToSQL(literal, dtDateTime, 0, Variant::Date(latest), false, false);
    } else {
      zq::AppendValueToSQL(literal, TMyLiteralContext{}, dtDateTime, 0, Variant::Date(latest), false, false);
    }
    builder.Append(literal);
    return;
  }
  if ((statementType == _stUpdate || statementType == _stDelete) && CompareAllFields) {
    std::vector<int> keyNumbers;
    for (TFieldDesc* f : fields.KeyFieldDescs) {
      AddFieldToCondition(params, builder, f, statementType, index);
      keyNumbers.push_back(f->FieldNo);
    }
    TFieldDesc* ts = FindTimestampField(fields.DataFieldDescs);
    // A server-updated timestamp that is not null stands in for comparing every data field, since
    // it changes with the row.
    if (ts && !FieldIsNull(ts, false)) {
      AddFieldToCondition(params, builder, ts, statementType, index);
      return;
    }
    if (fields.DataFieldDescs.empty())
      throw EAssertionFailed("Comparing all fields needs data fields (MySQLGenerator)");
    for (TFieldDesc* f : fields.DataFieldDescs) {
      if (f->IsBlob) continue;
      // A key column can also be among the data fields; its condition was added above and is not
      // repeated. BLOB fields are not compared at all.
      if (std::find(keyNumbers.begin(), keyNumbers.end(), f->FieldNo) != keyNumbers.end()) continue;
      AddFieldToCondition(params, builder, f, statementType, index);
    }
    return;
  }
  TDASQLGenerator::GenerateConditions(params, builder, statementType, fields, index);
}

// Selects the row like a refresh does, with conditions of the lock kind, and lets the locking
// clause at the end hold it.
void TCustomMySQLGenerator::GenerateLockSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index) {
  GenerateRefreshSelectSQL(fields);
  MidText.Append(" FROM ");
  MidText.Append(TableName(TableInfo));
  MidText.Append("\r\nWHERE\r\n  ");
  GenerateConditions(params, CondText, _stLock, fields, index);
  TailText.Append("\r\n");
  // Mode 0 locks for writing and mode 1 for shared reading; any other value gives a plain SELECT
  // without a lock clause.
  if (LockMode == 0) TailText.Append("FOR UPDATE");
  else if (LockMode == 1) TailText.Append("LOCK IN SHARE MODE");
}

}  // namespace zq
