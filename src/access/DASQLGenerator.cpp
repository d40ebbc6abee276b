// The SQL generator of record sets; see DASQLGenerator.h.
#include "access/DASQLGenerator.h"

#include <algorithm>
#include <charconv>

#include "memdata/MemErrors.h"
#include "memdata/ZqParser.h"
#include "support/ConvertError.h"

namespace zq {

namespace {

// Gives null for a field of another class, so callers test the result before they use table or
// quoting details.
TZqFieldDesc* AsZq(TFieldDesc* field) { return dynamic_cast<TZqFieldDesc*>(field); }

// Compares pointers, so two descriptors with equal names count as different fields.
bool Contains(const TFieldDescArray& list, const TFieldDesc* field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

// Parameter data types: the heap forms of strings and bytes bind as their
// inline forms.
uint16_t ParamDataTypeOf(uint16_t dataType) {
  switch (dataType) {
    case dtExtString: return dtString;
    case dtExtWideString: return dtWideString;
    case dtExtVarBytes: return dtVarBytes;
    default: return dataType;
  }
}

}  // namespace

// ---- TSQLGeneratorService -----------------------------------------------------

void TSQLGeneratorService::RaiseError(const std::string& msg) { throw Exception(msg); }

// This and the four accessors below have no default behaviour: each raises. A service class has to
// override those that its statements reach, for example GetUserSQL for a refresh that extends the
// user's query.
uint8_t* TSQLGeneratorService::GetOldRecordBuffer() {
  RaiseAbstractFunction("TSQLGeneratorService.GetOldRecordBuffer");
}

uint8_t* TSQLGeneratorService::GetNewRecordBuffer() {
  RaiseAbstractFunction("TSQLGeneratorService.GetNewRecordBuffer");
}

std::string TSQLGeneratorService::GetUserSQL() { RaiseAbstractFunction("TSQLGeneratorService.GetUserSQL"); }

std::string TSQLGeneratorService::GetFinalSQL() { RaiseAbstractFunction("TSQLGeneratorService.GetFinalSQL"); }

std::string TSQLGeneratorService::GetFilterSQL() { RaiseAbstractFunction("TSQLGeneratorService.GetFilterSQL"); }

// ---- TDASQLGenerator: binding and names ------------------------------------------

TDASQLGenerator::TDASQLGenerator(TSQLGeneratorServiceClass serviceClass) : serviceClass_(serviceClass) {
  if (!serviceClass_) throw ArgumentException("The SQL generator needs a service class");
  Service = serviceClass_();
  UseUnnamedParams = true;
}

TDASQLGenerator::~TDASQLGenerator() = default;

// The copy gets its own service object from the same class and is bound to the same record set.
// Builder texts, cached record buffers and TableInfo are not carried over.
std::unique_ptr<TSQLGenerator> TDASQLGenerator::Clone() {
  auto copy = std::make_unique<TDASQLGenerator>(serviceClass_);
  copy->SetRecordSet(RecordSet);
  return copy;
}

// The command is read from the record set once, here; the getters below work from that stored
// pointer and fall back to defaults when it is null.
void TDASQLGenerator::SetRecordSet(TZqRecordSet* recordSet) {
  RecordSet = recordSet;
  Command = recordSet ? recordSet->GetCommand() : nullptr;
}

TZqConnection* TDASQLGenerator::GetConnection() const { return Command ? Command->GetConnection() : nullptr; }

TSQLInfo* TDASQLGenerator::GetSQLInfo() const { return Command ? Command->GetSQLInfo() : &DefaultSQLInfo(); }

bool TDASQLGenerator::GetQuoteNames() const { return Command && Command->QuoteNames; }

bool TDASQLGenerator::QualifyRefreshKeys() const {
  return RecordSet && (RecordSet->KeysOfAllTables || RecordSet->QualifyRefreshKeys);
}

TSQLParserClass TDASQLGenerator::ParserClass() const {
  return Command ? Command->GetParserClass() : &NewSQLParser<TSQLParser>;
}

// While smart fetch is active, the saved SQL takes precedence over the command's text, provided
// that it is not empty. Without a record set or a command the result is an empty string.
std::string TDASQLGenerator::RecordSetSQL() const {
  if (!RecordSet) return {};
  if (RecordSet->SmartFetchState != 0 && !RecordSet->SavedSQL.empty()) return RecordSet->SavedSQL;
  return Command ? Command->UserSQL() : std::string();
}

std::string TDASQLGenerator::TableName(TZqTableInfo* table) {
  return GetSQLInfo()->NormalizeName(table->GetTableName(), GetQuoteNames(), false);
}

std::string TDASQLGenerator::AliasName(const std::string& name) {
  TSQLInfo* info = GetSQLInfo();
  if (!GetQuoteNames() && !info->QuotesNeeded(name)) return name;
  return info->Quote(name);
}

// A qualifier is added only if the caller asks, the field knows its table and the query has more
// than one table. Field id of table orders with alias o becomes o.id in a join and plain id
// otherwise. The alias wins over the table name because SQL hides the name of an aliased table.
std::string TDASQLGenerator::GetActualFieldName(TFieldDesc* field, bool qualify) {
  TSQLInfo* info = GetSQLInfo();
  TZqFieldDesc* zf = AsZq(field);
  std::string name;
  if (zf) {
    name = zf->GetQuotedName(*info, GetQuoteNames() ? 1 : 0);
  } else {
    name = (GetQuoteNames() || info->QuotesNeeded(field->ActualName)) ? info->Quote(field->ActualName)
                                                                       : field->ActualName;
  }
  if (qualify && zf && zf->TableInfo && RecordSet && RecordSet->GetTablesInfo()->GetCount() > 1) {
    const std::string& owner = zf->TableInfo->TableAlias().empty() ? zf->TableInfo->GetTableName()
                                                                   : zf->TableInfo->TableAlias();
    return info->NormalizeName(owner, GetQuoteNames(), false) + "." + name;
  }
  return name;
}

std::string TDASQLGenerator::GetFieldTableName(TFieldDesc* field) {
  TZqFieldDesc* zf = AsZq(field);
  return (zf && zf->TableInfo) ? TableName(zf->TableInfo) : std::string();
}

// Accepts an underscore followed by a number and nothing else: "_12" gives 12, while "12", "_" and
// "_12x" give -1. A number too large for int also gives -1.
int TDASQLGenerator::GetFieldIndexFromAlias(const std::string& alias) {
  if (alias.size() < 2 || alias[0] != '_') return -1;
  int value = 0;
  const char* first = alias.data() + 1;
  const char* last = alias.data() + alias.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return -1;
  return value;
}

// ---- builders --------------------------------------------------------------------

void TDASQLGenerator::Clear() {
  // The builders only ever append, so each statement has to start from here. The cached record
  // buffers are dropped too, which makes the next statement ask the service for the current ones.
  // Parameter lists belong to the caller and are not touched.
  for (AnsiStringBuilder* b : {&HeadText, &FieldsText, &MidText, &ValuesText, &CondText, &TailText}) b->SetLength(0);
  oldRecord_ = newRecord_ = nullptr;
  oldRecordTaken_ = newRecordTaken_ = false;
}

std::string TDASQLGenerator::AssembleSQL() const {
  std::string sql;
  sql.reserve(static_cast<size_t>(HeadText.Length() + FieldsText.Length() + MidText.Length() + ValuesText.Length() +
                                  CondText.Length() + TailText.Length()));
  // GetParamOffset adds up lengths in this same order, so a change to one must be made in the
  // other.
  for (const AnsiStringBuilder* b : {&HeadText, &FieldsText, &MidText, &ValuesText, &CondText, &TailText})
    sql.append(b->View());
  return sql;
}

// Returns the length of the text that precedes the parameter's builder in the assembled statement.
// With 10 characters in HeadText, 5 in FieldsText and 8 in MidText, a parameter in ValuesText gets
// 23. HeadText, MidText and a null SQLText have no branch and end in the exception, so callers
// skip parameters without a builder. The result is right only once the preceding builders are
// complete.
int32_t TDASQLGenerator::GetParamOffset(const TDAParamInfo& paramInfo) const {
  const AnsiStringBuilder* sb = paramInfo.SQLText;
  int32_t offset = HeadText.Length();
  if (sb == &FieldsText) return offset;
  offset += FieldsText.Length() + MidText.Length();
  if (sb == &ValuesText) return offset;
  offset += ValuesText.Length();
  if (sb == &CondText) return offset;
  offset += CondText.Length();
  if (sb == &TailText) return offset;
  throw Exception(
      Format(daconsts::SInternalErrorInvalidValue, {"TDASQLGenerator.GetParamOffset", "ParamInfo.SB", "Unknown"}));
}

std::string TDASQLGenerator::SetOrderBy(const std::string& sql, const std::string& fields) {
  return SetOrderByClause(sql, fields, ParserClass());
}

// A separate flag records that the service was asked, so a null buffer is remembered as an answer
// as well and not requested again until Clear.
uint8_t* TDASQLGenerator::OldRecord() {
  if (!oldRecordTaken_) {
    oldRecord_ = Service->GetOldRecordBuffer();
    oldRecordTaken_ = true;
  }
  return oldRecord_;
}

uint8_t* TDASQLGenerator::NewRecord() {
  if (!newRecordTaken_) {
    newRecord_ = Service->GetNewRecordBuffer();
    newRecordTaken_ = true;
  }
  return newRecord_;
}

// ---- field tests -----------------------------------------------------------------

bool TDASQLGenerator::IsFieldNull(TFieldDesc* field, bool useOld, uint8_t* newRecord, uint8_t* oldRecord,
                                  TZqRecordSet* recordSet) {
  uint8_t* record = useOld ? oldRecord : newRecord;
  if (!record) throw EAssertionFailed("The SQL generator got no record buffer (DASQLGenerator)");
  // A field with children has no null state of its own here: it is null only when all its children
  // are, checked recursively. The record's null flag is read for fields without children.
  bool hasChildren = false;
  for (TFieldDesc* child : *recordSet->FieldDescs) {
    if (child->ParentField != field) continue;
    hasChildren = true;
    if (!IsFieldNull(child, useOld, newRecord, oldRecord, recordSet)) return false;
  }
  if (hasChildren) return true;
  return recordSet->GetNull(field, record);
}

// Only the buffer that the test needs is requested, so a service that cannot supply the other one
// is not asked for it.
bool TDASQLGenerator::FieldIsNull(TFieldDesc* field, bool useOld) {
  return IsFieldNull(field, useOld, useOld ? nullptr : NewRecord(), useOld ? OldRecord() : nullptr, RecordSet);
}

bool TDASQLGenerator::IsFieldChanged(TFieldDesc* field, TZqRecordSet* recordSet, uint8_t* newRecord,
                                     uint8_t* oldRecord) {
  // During cache processing the two records are compared by the blob object they hold, not by
  // content. Outside it, the new record's blob counts as changed if it has rollback data or if the
  // service reports a change.
  if (field->IsBlob) {
    if (recordSet->InCacheProcessing) return recordSet->GetBlob(field, newRecord) != recordSet->GetBlob(field, oldRecord);
    TBlob* blob = recordSet->GetBlob(field, newRecord);
    return (blob && blob->HasRollback()) || Service->IsBlobDataChanged(field);
  }
  // As with the null test, a parent field is judged by its children alone: one changed child is
  // enough, and the parent itself is not compared.
  bool hasChildren = false;
  for (TFieldDesc* child : *recordSet->FieldDescs) {
    if (child->ParentField != field) continue;
    hasChildren = true;
    if (IsFieldChanged(child, recordSet, newRecord, oldRecord)) return true;
  }
  if (hasChildren) return false;
  return recordSet->CompareFields(newRecord, oldRecord, field, coOrdinal) != 0;
}

bool TDASQLGenerator::FieldChanged(TFieldDesc* field) {
  return IsFieldChanged(field, RecordSet, NewRecord(), OldRecord());
}

// ---- parameters and statement parts ------------------------------------------------

TDAParamInfo* TDASQLGenerator::AddParam(TDAParamsInfo& params, AnsiStringBuilder& builder, TFieldDesc* field,
                                        int statementType, uint8_t direction, int index, bool old,
                                        bool allowDuplicate) {
  TSQLInfo* info = GetSQLInfo();
  const bool quoteAllowed = info->ParamQuoteAllowed();
  std::string name = field->Name;
  // Spaces are replaced only when the name will appear in the text and cannot be quoted there.
  if (!quoteAllowed && !GetUseUnnamedParams()) std::replace(name.begin(), name.end(), ' ', '_');

  std::string prefix = old ? "Old_" : "";
  // A refresh parameter whose name is already taken gets index 1, so its P_1_ prefix keeps it
  // apart from the existing one. In general, the old value of field Name with index 2 becomes
  // P_2_Old_Name, and a negative index adds no P_ part.
  if (statementType == _stRefresh && Service->ParamNameInUse(name)) index = 1;
  if (index >= 0) prefix = "P_" + std::to_string(index) + "_" + prefix;

  std::string paramName;
  bool byNumber = false;
  // Names that are too long, or that would need quotes where parameters may not have them, fall
  // back to the field number. Field number 7 with index 0 then becomes P_0_7.
  if (static_cast<int64_t>(prefix.size() + name.size()) > MaxParamNameLength() ||
      (!quoteAllowed && info->QuotesNeeded(name))) {
    paramName = prefix + std::to_string(field->FieldNo);
    byNumber = true;
  } else {
    paramName = prefix + name;
  }
  // The quotes go around prefix and name together, as both form one identifier. Names built from
  // the field number are left bare.
  if (quoteAllowed && !byNumber && (GetQuoteNames() || info->QuotesNeeded(field->Name)))
    paramName = info->Quote(paramName);

  // Positions count from 1 within this builder, and the end lies one past the marker. If the
  // builder holds "id = " and the marker is "?", start is 6 and end is 7. They become positions in
  // the whole statement only after GetParamOffset is added.
  const int32_t start = builder.Length() + 1;
  if (GetUseUnnamedParams()) {
    builder.Append(GetUnnamedParamMarker());
  } else {
    builder.Append(ParamMarker());
    builder.Append(paramName);
  }
  const int32_t end = builder.Length() + 1;

  if (!allowDuplicate) {
    // The marker is already in the text at this point. A repeated field under the same name shares
    // the first entry, which keeps its own positions and is widened to input/output if this use
    // asks for it.
    for (int i = 0; i < params.Count(); ++i) {
      TDAParamInfo* existing = params.Items(i);
      if (existing->Field == field && existing->ParamName == paramName) {
        if (direction == pdInputOutput) existing->ParamType = pdInputOutput;
        return existing;
      }
    }
  }
  TDAParamInfo* p = params.AddItem();
  p->Field = field;
  p->Old = old;
  p->ParamName = paramName;
  p->ParamType = direction;
  // Ties the positions to their builder; a null here later means that the parameter sits in text
  // outside the builders' own markers.
  p->SQLText = &builder;
  p->StartPos = start;
  p->EndPos = end;
  return p;
}

void TDASQLGenerator::AddFieldToInsert(TDAParamsInfo& params, TFieldDesc* field, int index) {
  // Column list and value list grow in step, so the nth marker always belongs to the nth column.
  if (FieldsText.Length() > 0) {
    FieldsText.Append(", ");
    ValuesText.Append(", ");
  }
  FieldsText.Append(GetActualFieldName(field, false));
  AddParam(params, ValuesText, field, _stInsert, pdInput, index, false, true);
}

void TDASQLGenerator::AddFieldToUpdateSet(TDAParamsInfo& params, TFieldDesc* field, int index) {
  if (FieldsText.Length() > 0) FieldsText.Append(", ");
  FieldsText.Append(GetActualFieldName(field, false));
  FieldsText.Append(" = ");
  AddParam(params, FieldsText, field, _stUpdate, pdInput, index, false, true);
}

// The alias carries the field's position in FieldDescs instead of its name, so a result column can
// be matched to its field even when names repeat or need quoting.
void TDASQLGenerator::AddFieldToRefreshSelect(TFieldDesc* field) {
  if (FieldsText.Length() > 0) FieldsText.Append(", ");
  FieldsText.Append(GetActualFieldName(field, false));
  FieldsText.Append(" AS ");
  FieldsText.Append(GenerateFieldAlias(std::to_string(RecordSet->FieldDescs->IndexOf(field))));
}

void TDASQLGenerator::AddFieldToCondition(TDAParamsInfo& params, AnsiStringBuilder& builder, TFieldDesc* field,
                                          int statementType, int index) {
  if (!field) throw EAssertionFailed("A key condition needs a field (DASQLGenerator)");
  if (builder.Length() > 0) builder.Append(" AND ");
  const bool refresh = statementType == _stRefresh;
  builder.Append(GetActualFieldName(field, refresh && QualifyRefreshKeys()));
  // In SQL, "= NULL" is never true, so a null key value becomes IS NULL and adds no parameter. The
  // value tested comes from the old record, except for a full refresh, which looks at the new one.
  // A quick refresh does not count as a full refresh here and uses the old record.
  if (FieldIsNull(field, !refresh)) {
    builder.Append(" IS NULL");
    return;
  }
  builder.Append(" = ");
  // For a full refresh the parameter is marked as old only with cached updates outside cache
  // processing; for the other statements it always is.
  const bool old = !refresh || (RecordSet->CachedUpdates && !RecordSet->InCacheProcessing);
  AddParam(params, builder, field, statementType, pdInput, index, old, true);
}

void TDASQLGenerator::GenerateConditions(TDAParamsInfo& params, AnsiStringBuilder& builder, int statementType,
                                         const TKeyAndDataFields& fields, int index) {
  // The row is identified by the first source that is available: the key fields, then the identity
  // field, then all data fields except blobs. The last choice compares the whole row as it was
  // read.
  if (!fields.KeyFieldDescs.empty()) {
    for (TFieldDesc* f : fields.KeyFieldDescs) AddFieldToCondition(params, builder, f, statementType, index);
    return;
  }
  if (RecordSet->IdentityField) {
    AddFieldToCondition(params, builder, RecordSet->IdentityField, statementType, index);
    return;
  }
  if (fields.DataFieldDescs.empty()) Service->RaiseError(daconsts::SNoKeyFields);
  for (TFieldDesc* f : fields.DataFieldDescs)
    if (!f->IsBlob) AddFieldToCondition(params, builder, f, statementType, index);
  // A list made up of blobs alone adds no condition. This raises then, so that an UPDATE or DELETE
  // does not end in a bare WHERE.
  if (builder.Length() == 0) Service->RaiseError(daconsts::SNoKeyFields);
}

// ---- the statements -----------------------------------------------------------------

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index,
                                        bool modifiedFieldsOnly) {
  // With modifiedFieldsOnly, a field that is null and was not set is left out, and the column's
  // default applies on the server. A null that was set explicitly counts as changed and is sent.
  for (TFieldDesc* f : fields.DataFieldDescs) {
    if (!modifiedFieldsOnly || !FieldIsNull(f, false) || RecordSet->GetChanged(f, NewRecord()))
      AddFieldToInsert(params, f, index);
  }
  HeadText.Append("INSERT INTO ");
  HeadText.Append(TableName(TableInfo));
  HeadText.Append("\r\n  (");
  MidText.Append(")\r\nVALUES\r\n  (");
  TailText.Append(")");
}

void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index,
                                        bool modifiedFieldsOnly) {
  for (TFieldDesc* f : fields.DataFieldDescs)
    if (!modifiedFieldsOnly || FieldChanged(f)) AddFieldToUpdateSet(params, f, index);
  // With nothing to set there is no statement: everything is cleared and GenerateSQL returns an
  // empty string, which the caller has to take as no update needed.
  if (FieldsText.Length() == 0) {
    Clear();
    params.Clear();
    return;
  }
  HeadText.Append("UPDATE ");
  HeadText.Append(TableName(TableInfo));
  HeadText.Append("\r\nSET\r\n  ");
  MidText.Append("\r\nWHERE\r\n  ");
  // The conditions come after the SET list both in the text and in params. Unnamed markers are
  // matched by order alone, so the two must not be swapped.
  GenerateConditions(params, CondText, _stUpdate, fields, index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index) {
  HeadText.Append("DELETE FROM ");
  HeadText.Append(TableName(TableInfo));
  HeadText.Append("\r\nWHERE\r\n  ");
  GenerateConditions(params, CondText, _stDelete, fields, index);
}

void TDASQLGenerator::GenerateRefreshSelectSQL(const TKeyAndDataFields& fields) {
  HeadText.Append("SELECT ");
  // Without data fields the key fields are selected, which keeps the select list from being empty.
  const TFieldDescArray& list = fields.DataFieldDescs.empty() ? fields.KeyFieldDescs : fields.DataFieldDescs;
  for (TFieldDesc* f : list) AddFieldToRefreshSelect(f);
}

void TDASQLGenerator::GenerateRefreshFromSQL() {
  MidText.Append(TableName(TableInfo));
  if (!TableInfo->TableAlias().empty()) {
    MidText.Append(" ");
    MidText.Append(GetSQLInfo()->NormalizeName(TableInfo->TableAlias(), GetQuoteNames(), false));
  }
}

void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields) {
  // The index of -1 leaves names without a P_ prefix unless the service reports a clash. The
  // conditions are built first because the qualified form below merges them into the user's query.
  GenerateConditions(params, CondText, _stRefresh, fields, -1);
  // Unqualified keys allow a plain SELECT from the updating table alone. Otherwise the user's own
  // query is run with the key condition added, so joined columns are refreshed too.
  if (!QualifyRefreshKeys()) {
    GenerateRefreshSelectSQL(fields);
    MidText.Append(" FROM ");
    GenerateRefreshFromSQL();
    MidText.Append("\r\nWHERE\r\n  ");
    return;
  }
  std::string head;
  if (CondText.Length() > 0) {
    head = AddWhereCondition(Service->GetUserSQL(), "\r\n  " + CondText.ToString(), ParserClass());
    // The condition's markers now sit inside the head text; only their
    // order stays meaningful.
    for (int i = 0; i < params.Count(); ++i) {
      TDAParamInfo* p = params.Items(i);
      if (p->SQLText == &CondText) {
        p->SQLText = nullptr;
        p->StartPos = p->EndPos = 0;
      }
    }
    // The head already contains the condition, and AssembleSQL would append it a second time if it
    // stayed here.
    CondText.SetLength(0);
  } else {
    head = Service->GetFinalSQL();
  }
  HeadText.Append(head);
}

void TDASQLGenerator::GenerateRefreshQuickSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields) {
  // GenerateConditions either fills CondText or raises, so the condition is merged below without a
  // test for empty text.
  GenerateConditions(params, CondText, _stRefreshQuick, fields, -1);
  HeadText.Append(AddWhereCondition(Service->GetFinalSQL(), CondText.View(), ParserClass()));
  for (int i = 0; i < params.Count(); ++i) {
    TDAParamInfo* p = params.Items(i);
    if (p->SQLText == &CondText) {
      // As in GenerateRefreshSQL, these markers are now inside the merged query, and their
      // positions within CondText no longer apply.
      p->SQLText = nullptr;
      p->StartPos = p->EndPos = 0;
    }
  }
  CondText.SetLength(0);
}

// The key columns are written twice: FieldsText collects the select list and TailText the ORDER BY
// list. Keys a and b give SELECT a, b FROM ... ORDER BY a, b. Only the select list gets aliases;
// the ordering uses the actual names.
void TDASQLGenerator::GenerateKeySelectSQL(const TKeyAndDataFields& fields) {
  HeadText.Append("SELECT ");
  for (TFieldDesc* f : fields.KeyFieldDescs) {
    if (FieldsText.Length() > 0) {
      FieldsText.Append(", ");
      TailText.Append(", ");
    }
    const std::string actual = GetActualFieldName(f, true);
    FieldsText.Append(actual);
    TailText.Append(actual);
    if (f->Name != f->ActualName) {
      FieldsText.Append(" AS ");
      FieldsText.Append(AliasName(f->Name));
    }
  }
  // Only the FROM and WHERE parts of the final query are taken over, so its own select list and
  // ordering do not reach the result.
  const std::string finalSQL = Service->GetFinalSQL();
  MidText.Append(" FROM ");
  MidText.Append(GetFromClause(finalSQL, ParserClass()));
  const std::string where = GetWhereClause(finalSQL, ParserClass());
  if (!where.empty()) {
    MidText.Append(" WHERE ");
    MidText.Append(where);
  }
  MidText.Append(" ORDER BY ");
}

// Wraps the whole query instead of replacing its select list, so grouping or DISTINCT inside it
// still affects the count. The text is assembled here, which is why GenerateSQL returns the result
// directly.
std::string TDASQLGenerator::GenerateRecCountSQL(bool useUserSQL) {
  const std::string sql = useUserSQL ? Service->GetUserSQL() : Service->GetFinalSQL();
  if (sql.empty()) Service->RaiseError(daconsts::SEmptySQLStatement);
  Clear();
  HeadText.Append("SELECT COUNT(*) FROM (");
  MidText.Append(sql);
  TailText.Append(")");
  return AssembleSQL();
}

std::string TDASQLGenerator::GenerateTableSQL(const std::string& tableName, const std::string& orderFields) {
  std::string sql = "SELECT * FROM " + GetSQLInfo()->NormalizeName(tableName, GetQuoteNames(), false) + "\r\n";
  const std::string order = TrimBlanks(orderFields);
  if (!order.empty()) sql += "ORDER BY " + order + "\r\n";
  return sql;
}

std::string TDASQLGenerator::GenerateEmptyTableSQL(const std::string& tableName) {
  return "DELETE FROM " + GetSQLInfo()->NormalizeName(tableName, GetQuoteNames(), false);
}

// The condition is false for every row, so the query still describes its columns but returns no
// rows.
std::string TDASQLGenerator::GenerateFalseCondition() {
  return AddWhereCondition(RecordSetSQL(), "1=0", ParserClass());
}

std::string TDASQLGenerator::GenerateSQL(TDAParamsInfo& params, int statementType, bool modifiedFieldsOnly,
                                         int index) {
  if (!RecordSet) throw EAssertionFailed("The SQL generator has no record set (DASQLGenerator)");
  TZqTableInfo* table = RecordSet->GetUpdatingTableInfo();
  // Without an updating table the result is an empty string, and params keeps whatever it held
  // before.
  if (!table) return {};
  TKeyAndDataFields fields;
  RecordSet->GetKeyAndDataFieldDescs(
      fields, statementType == _stRefresh && QualifyRefreshKeys() && RecordSet->GetTablesInfo()->GetCount() > 1);
  if (table->GetTableName().empty()) Service->RaiseError(daconsts::SBadTableInfoName);
  // Both are cleared before any part is generated, as the builders and the list only append and
  // would otherwise mix in the previous statement.
  Clear();
  params.Clear();
  // The INSERT, UPDATE, DELETE and refresh builders read the table from this member, so it is set
  // before the switch.
  TableInfo = table;
  switch (statementType) {
    case _stInsert: GenerateInsertSQL(params, fields, index, modifiedFieldsOnly); break;
    case _stUpdate: GenerateUpdateSQL(params, fields, index, modifiedFieldsOnly); break;
    case _stDelete: GenerateDeleteSQL(params, fields, index); break;
    case _stLock: GenerateLockSQL(params, fields, index); break;
    case _stRefresh: GenerateRefreshSQL(params, fields); break;
    case _stRefreshQuick: GenerateRefreshQuickSQL(params, fields); break;
    case _stKeySelect: GenerateKeySelectSQL(fields); break;
    case _stRecCount: return GenerateRecCountSQL(true);
    default: Service->RaiseError(daconsts::SBadStatementType);
  }
  return AssembleSQL();
}

// ---- smart fetch: key select and refresh of several rows -----------------------------

std::string TDASQLGenerator::GenerateSmartFetchKeySQL(const TFieldDescArray& dataFields) {
  // Swaps the select list of the record set's SQL for the key fields plus dataFields and keeps
  // everything from FROM onwards. With key id, SELECT * FROM t WHERE x > 1 becomes SELECT id FROM
  // t WHERE x > 1.
  Clear();
  TKeyAndDataFields fields;
  RecordSet->GetKeyAndDataFieldDescs(fields);
  // The remaining columns are fetched later by key, through GenerateRefreshRowsSQL, so a query
  // without keys cannot be used.
  if (fields.KeyFieldDescs.empty()) throw ESmartFetchError(daconsts::SNoKeyFields);
  auto add = [&](TFieldDesc* f) {
    if (FieldsText.Length() > 0) FieldsText.Append(", ");
    FieldsText.Append(GetActualFieldName(f, true));
    if (f->Name != f->ActualName) {
      FieldsText.Append(" AS ");
      FieldsText.Append(AliasName(f->Name));
    }
  };
  for (TFieldDesc* f : fields.KeyFieldDescs) add(f);
  // A data field that is also a key is already in the list and is not selected twice.
  for (TFieldDesc* f : dataFields)
    if (!Contains(fields.KeyFieldDescs, f)) add(f);

  const std::string sql = RecordSetSQL();
  std::unique_ptr<TSQLParser> parser = ParserClass()(sql);
  parser->SkipComments = true;
  // Keywords count only outside brackets. In SELECT (SELECT MAX(x) FROM u) m FROM t the inner
  // SELECT and FROM are at depth 1 and are passed over.
  int depth = 0;
  int64_t selectEnd = -1, fromStart = -1;
  bool afterWith = false;
  for (int32_t code = parser->GetNextCode(); code != LexEnd; code = parser->GetNextCode()) {
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      --depth;
    } else if (depth == 0) {
      if (selectEnd < 0) {
        // After WITH, the names and commas of the common table expressions are skipped until the
        // main SELECT; their bodies are in brackets and ignored by depth. Without WITH, the first
        // word has to be SELECT.
        if (code == lxWITH) {
          afterWith = true;
        } else if (code == lxSELECT) {
          selectEnd = parser->CurrPos();
        } else if (!afterWith) {
          break;  // not a query
        }
      } else if (code == lxFROM) {
        // The parser stands behind the word, so its length is taken off to find where it begins.
        // In SELECT * FROM t the position after FROM is 13, which gives 9.
        fromStart = parser->CurrPos() - static_cast<int64_t>(parser->LexemText().size());
        break;
      }
    }
  }
  // Text without a top-level SELECT and FROM gives an empty string, so the caller must be ready
  // for that.
  if (selectEnd < 0 || fromStart < 0) {
    Clear();
    return {};
  }
  HeadText.Append(std::string_view(sql).substr(0, static_cast<size_t>(selectEnd)));
  HeadText.Append(" ");
  MidText.Append(" ");
  MidText.Append(std::string_view(sql).substr(static_cast<size_t>(fromStart)));
  return AssembleSQL();
}

// Splits the query once, at the place where a row condition belongs, into RowsPrefix and
// RowsSuffix. GenerateRefreshRowsSQL can then insert a new condition for each batch of rows
// without parsing again. The query's own parameters are adjusted to the split.
void TDASQLGenerator::PrepareRefreshRowsSQL(const std::string& sql, TRowsInfo& rowsInfo) {
  // The connecting text is what PrepareAddWhere puts before a condition.
  static constexpr char kSentinel = '\x01';
  // PrepareAddWhere changes this string in place, so whatever stands before the marker character
  // afterwards is the connecting text.
  std::string condition(1, kSentinel);
  int64_t endPos = -1, conditionStart = -1;
  PrepareAddWhere(sql, condition, ParserClass(), endPos, conditionStart);
  if (conditionStart == -1) throw ESmartFetchError(daconsts::SOnlySelectAllowed);
  const std::string connecting = condition.substr(0, condition.find(kSentinel));
  // If the query already has a condition, it runs from conditionStart to endPos and gets an
  // opening bracket, so that an OR in it cannot combine with the new condition. No closing bracket
  // is added here; it has to come with the connecting text.
  const bool bracket = endPos >= conditionStart;

  std::string prefix = sql.substr(0, static_cast<size_t>(endPos));
  // The prefix is cut before the bracket goes in, since the insertion shifts later positions.
  // conditionStart counts from 1, hence the subtraction.
  if (bracket) prefix.insert(static_cast<size_t>(conditionStart - 1), 1, '(');
  rowsInfo.RowsPrefix = prefix + connecting;
  rowsInfo.RowsSuffix = sql.substr(static_cast<size_t>(endPos));

  for (int i = 0; i < rowsInfo.Params.Count(); ++i) {
    TDAParamInfo* p = rowsInfo.Params.Items(i);
    if (p->SQLText) continue;  // moved already
    // Parameters behind the split are tied to TailText and counted from the start of the suffix:
    // with endPos at 40, a start of 45 becomes 5. Those inside a bracketed condition move by one
    // for the added bracket, and those before it stay as they are.
    if (p->StartPos > endPos) {
      p->SQLText = &TailText;
      p->StartPos -= static_cast<int32_t>(endPos);
      p->EndPos -= static_cast<int32_t>(endPos);
    } else if (bracket && p->StartPos >= conditionStart) {
      ++p->StartPos;
      ++p->EndPos;
    }
  }
}

// Adds one comparison in its own brackets, such as (id=?) or (id IS NULL). The row index goes into
// the parameter name, so the same key in rows 0 and 1 is named P_0_id and P_1_id. The null test
// reads the given record directly, because each call may concern another row.
void TDASQLGenerator::AddRowCondition(TDAParamsInfo& params, TFieldDesc* field, uint8_t* record, int rowIndex) {
  CondText.Append("(");
  CondText.Append(GetActualFieldName(field, true));
  if (RecordSet->GetNull(field, record)) {
    CondText.Append(" IS NULL");
  } else {
    CondText.Append("=");
    TDAParamInfo* info = AddParam(params, CondText, field, _stRefreshCheckDeleted, pdInput, rowIndex, false, true);
    // With a command present, its parameter is created and filled at once, in the same order as
    // the markers. ParamRef keeps the link that GenerateRefreshRowsSQL needs to reorder
    // parameters.
    if (Command) {
      TParamDesc* param = Command->AddParam();
      param->SetName(info->ParamName);
      param->SetParamType(pdInput);
      param->SetDataType(ParamDataTypeOf(field->DataType));
      param->SetSubDataType(field->SubDataType);
      param->SetSize(field->Length);
      // Blobs and shared objects are handed over as objects; other values pass through a Variant.
      if (field->IsSharedObject || field->IsBlob) {
        param->SetObject(RecordSet->GetFieldObject(field, record));
      } else {
        Variant value;
        RecordSet->GetFieldAsVariant(field, record, value);
        param->SetValue(value);
      }
      info->ParamRef = param;
    }
  }
  CondText.Append(")");
}

// Builds one query that reads several rows by key. Two rows with key id give ((id=?) OR (id=?))
// between prefix and suffix; with several key fields, each row's comparisons are joined by AND in
// a further pair of brackets. The caller must pass at least one row, since the outer brackets are
// written regardless.
std::string TDASQLGenerator::GenerateRefreshRowsSQL(TRowsInfo& rowsInfo, TDAParamsInfo& params, int rowCount,
                                                    TItemHeader* firstRow) {
  Clear();
  // This stays set on the generator after the call. Binding here goes by marker order, which the
  // reordering at the end takes care of.
  UseUnnamedParams = true;
  params.Clear();
  // The entries are copied because their positions are shifted below, while rowsInfo has to stay
  // unchanged for the next batch.
  for (int i = 0; i < rowsInfo.Params.Count(); ++i) params.AddItem()->Assign(*rowsInfo.Params.Items(i));
  // The query's own parameters occupy the first places of the list; row parameters are added
  // behind them.
  int recorded = params.Count();

  const TFieldDescArray& keys = rowsInfo.KeyFields;
  if (keys.empty()) throw ESmartFetchError(daconsts::SNoKeyFields);
  const bool several = keys.size() > 1;
  CondText.Append("(");
  TItemHeader* item = firstRow;
  // Stops at the end of the item list even if fewer than rowCount rows remain.
  for (int row = 0; row < rowCount && item; ++row, item = Item::Next(item)) {
    if (row > 0) CondText.Append(" OR ");
    if (several) CondText.Append("(");
    uint8_t* record = Item::Record(item);
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) CondText.Append(" AND ");
      AddRowCondition(params, keys[k], record, row);
    }
    if (several) CondText.Append(")");
  }
  CondText.Append(") ");
  HeadText.Append(rowsInfo.RowsPrefix);
  TailText.Append(rowsInfo.RowsSuffix);

  // This has to wait until all builders are filled, as the offsets are their lengths. With a
  // prefix of 30 characters, a marker at 6 in CondText moves to 36. Parameters without a builder
  // lie in the prefix, which opens the statement, so their positions already hold.
  for (int i = 0; i < params.Count(); ++i) {
    TDAParamInfo* p = params.Items(i);
    if (!p->SQLText) continue;
    const int32_t offset = GetParamOffset(*p);
    p->StartPos += offset;
    p->EndPos += offset;
  }
  // The query's own parameters behind the place of the condition bind after
  // the row parameters, in the command and in the list.
  std::vector<std::unique_ptr<TDAParamInfo>> tail;
  // The index moves on only when nothing is taken out, because the next entry slides into the
  // freed place. Lowering recorded keeps the loop away from the row parameters.
  for (int i = 0; i < recorded;) {
    if (params.Items(i)->SQLText == &TailText) {
      TDAParamInfo* p = params.Items(i);
      // Taking the parameter out and adding it again puts it last in the command. As this happens
      // one by one, the suffix parameters keep their order among themselves, and the command ends
      // up ordered like the markers in the text.
      if (Command && p->ParamRef && Command->Params.IndexOf(p->ParamRef) >= 0)
        Command->Params.Add(Command->Params.Extract(p->ParamRef));
      tail.push_back(params.ExtractAt(i));
      --recorded;
    } else {
      ++i;
    }
  }
  for (auto& p : tail) params.Add(std::move(p));
  return AssembleSQL();
}

}  // namespace zq
