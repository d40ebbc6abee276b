// Metadata kinds, restrictions, result layouts; see ZqMetaData.h.
#include "access/ZqMetaData.h"

#include <algorithm>

#include "memdata/MemErrors.h"

namespace zq {

namespace {

// Works on a copy and changes only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8
// characters pass unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool SameAscii(std::string_view a, std::string_view b) {
  // Unequal lengths decide at once, which also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr uint16_t kText = dtString;
constexpr uint16_t kInteger = dtInt32;
constexpr uint16_t kMemo = dtMemo;

}  // namespace

std::string RestrictionValue(const TRestrictions& restrictions, std::string_view name) {
  for (const std::string& line : restrictions) {
    const size_t eq = line.find('=');
    // Splits at the first equals sign, so "TABLE_NAME=a=b" yields "a=b". A line without one is
    // skipped, and names are not trimmed, so "TABLE_NAME =x" does not match.
    if (eq != std::string::npos && SameAscii(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  // A missing restriction and one with nothing after the equals sign look the same to the caller.
  return {};
}

TZqMetaData::TZqMetaData() : ResultData(std::make_unique<TMemData>()) {
  ResultData->AutoInitFields = false;
  // The helper keeps a plain pointer to ResultData, so the data set must exist first and outlive
  // it.
  ResultHelper = std::make_unique<TDataHelper>(ResultData.get());
}

TZqMetaData::~TZqMetaData() {
  // The helpers hold buffers of their data sets: they go first.
  QueryHelper.reset();
  ResultHelper.reset();
  RecordSet.reset();
  ResultData.reset();
}

// Not pure virtual: a subclass without an override compiles but fails at its first GetRecordSet,
// even for the self-describing kinds, since the public GetMetaData fetches the record set before
// it dispatches.
std::unique_ptr<TZqRecordSet> TZqMetaData::CreateRecordSet() { RaiseAbstractFunction("TZqMetaData.CreateRecordSet"); }

TZqRecordSet* TZqMetaData::GetRecordSet() {
  if (!RecordSet) {
    std::unique_ptr<TZqRecordSet> rs = CreateRecordSet();
    if (!rs) throw EAssertionFailed("CreateRecordSet made no record set (ZqAccess)");
    rs->GetMapRules()->Enabled = false;  // catalogue queries keep the server's types
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->SetProp(propFlatBuffers, Variant::Boolean(false));
    // Stored only once configured: if a step above throws, RecordSet stays empty and the next call
    // starts over.
    RecordSet = std::move(rs);
  }
  return RecordSet.get();
}

TDataHelper& TZqMetaData::GetQueryHelper() {
  if (!QueryHelper) QueryHelper = std::make_unique<TDataHelper>(GetRecordSet());
  return *QueryHelper;
}

[[noreturn]] void TZqMetaData::RaiseUnsupported() { throw Exception(daconsts::SUnsupportedMetaDataKind); }

// ---- dispatch -----------------------------------------------------------------

TData* TZqMetaData::GetMetaData(TZqConnection* connection, TZqTransaction* transaction, const std::string& kind,
                                const TRestrictions& restrictions) {
  // Answers are built in this one ResultData, so a data set returned by an earlier call is closed
  // here, even if the new kind then proves unsupported.
  ResultData->Close();
  TZqRecordSet* rs = GetRecordSet();
  rs->Close();
  rs->SetConnection(connection);
  rs->SetTransaction(transaction);
  return GetMetaData(LowerAscii(TrimBlanks(kind)), restrictions);
}

TData* TZqMetaData::GetMetaData(const std::string& kind, const TRestrictions& r) {
  // An empty kind asks for the list of kinds. The comparisons are exact, so whoever calls this
  // overload directly must pass lower case.
  if (kind.empty() || kind == "metadatakinds") return GetMetaDataKinds();
  if (kind == "restrictions") return GetRestrictions(r);
  if (kind == "tables") return GetTables(r);
  if (kind == "columns") return GetColumns(r);
  if (kind == "procedures") return GetProcedures(r);
  if (kind == "procedureparameters") return GetProcedureParameters(r);
  if (kind == "indexes") return GetIndexes(r);
  if (kind == "indexcolumns") return GetIndexColumns(r);
  if (kind == "constraints") return GetConstraints(r);
  if (kind == "constraintcolumns") return GetConstraintColumns(r);
  if (kind == "databases") return GetDatabases(r);
  if (kind == "datatypes") return GetDataTypes(r);
  if (kind == "users") return GetUsers(r);
  if (kind == "roles") return GetRoles(r);
  if (kind == "userdefinedtypes") return GetUDTs(r);
  if (kind == "packages") return GetPackages(r);
  RaiseUnsupported();
}

// ---- layouts --------------------------------------------------------------------

void TZqMetaData::AddField(const std::string& name, uint16_t dataType, int length) {
  // Through the public GetMetaData the record set already exists and its data class is used; the
  // result set's class serves when fields are added before that.
  const TDataClassInfo& dataClass = RecordSet ? RecordSet->DataClass() : ResultData->DataClass();
  auto field = std::make_unique<TZqFieldDesc>(&dataClass);
  field->Name = field->ActualName = name;
  field->SetDataType(dataType);
  // Slot sizes come from the data class: pointer-holding types (the memo
  // column) take a full pointer on this platform.
  field->Size = dataClass.GetFieldDataSize(dataType, length);
  if (length > 0) field->Length = static_cast<uint16_t>(length);
  ResultData->FieldDescs->Add(std::move(field));
  // Numbered after the field is added, so the first gets 1, which TDataHelper turns back into item
  // 0. The order of AddField calls therefore fixes the numbers that SetFieldValue and CopyRecord
  // take.
  ResultData->FieldDescs->Last()->FieldNo = static_cast<uint16_t>(ResultData->FieldDescs->Count());
}

// The order matters: the old data is closed before its field descriptions go, and the record is
// laid out only after build has added all the new ones. build points to a virtual method, so a
// subclass's override of the layout is the one that runs.
void TZqMetaData::StartResult(void (TZqMetaData::*build)()) {
  ResultData->Close();
  ResultData->FieldDescs->Clear();
  (this->*build)();
  ResultData->InternalInitFields();
  ResultData->Open();
  // The layout has just changed, so the row buffer of the previous answer is replaced by one made
  // for the new fields.
  ResultHelper->AllocBuffer();
}

TData* TZqMetaData::FinishResult() {
  ResultData->SetToBegin();
  return ResultData.get();
}

void TZqMetaData::CreateMetaDataKindsFields() { AddField("METADATA_NAME", kText, 50); }

void TZqMetaData::CreateRestrictionsFields() {
  AddField("METADATA_NAME", kText, 50);
  AddField("RESTRICTION_NAME", kText, 50);
}

void TZqMetaData::CreateTablesFields() {
  AddField("TABLE_CATALOG", kText, 100);
  AddField("TABLE_SCHEMA", kText, 100);
  AddField("TABLE_NAME", kText, 100);
  AddField("TABLE_TYPE", kText, 50);
}

// The names are fields 1 to 4, POSITION is 5, NULLABLE 10 and DEFAULT_VALUE 11. A field inserted
// in the middle would shift the numbers used by code that fills the rows.
void TZqMetaData::CreateColumnsFields() {
  AddField("TABLE_CATALOG", kText, 100);
  AddField("TABLE_SCHEMA", kText, 100);
  AddField("TABLE_NAME", kText, 100);
  AddField("COLUMN_NAME", kText, 100);
  AddField("POSITION", kInteger);
  AddField("DATA_TYPE", kText, 50);
  AddField("DATA_LENGTH", kInteger);
  AddField("DATA_PRECISION", kInteger);
  AddField("DATA_SCALE", kInteger);
  AddField("NULLABLE", kInteger);
  AddField("DEFAULT_VALUE", kMemo);
}

void TZqMetaData::CreateProceduresFields() {
  AddField("PROCEDURE_CATALOG", kText, 100);
  AddField("PROCEDURE_SCHEMA", kText, 100);
  AddField("PROCEDURE_NAME", kText, 100);
  AddField("PROCEDURE_TYPE", kText, 50);
}

// DIRECTION stands as field 6, so the type fields are one higher than in the columns layout:
// DATA_TYPE is 7 here and 6 there.
void TZqMetaData::CreateProcedureParametersFields() {
  AddField("PROCEDURE_CATALOG", kText, 100);
  AddField("PROCEDURE_SCHEMA", kText, 100);
  AddField("PROCEDURE_NAME", kText, 100);
  AddField("PARAMETER_NAME", kText, 100);
  AddField("POSITION", kInteger);
  AddField("DIRECTION", kText, 10);
  AddField("DATA_TYPE", kText, 50);
  AddField("DATA_LENGTH", kInteger);
  AddField("DATA_PRECISION", kInteger);
  AddField("DATA_SCALE", kInteger);
}

void TZqMetaData::CreateIndexesFields() {
  AddField("TABLE_CATALOG", kText, 100);
  AddField("TABLE_SCHEMA", kText, 100);
  AddField("TABLE_NAME", kText, 100);
  AddField("INDEX_CATALOG", kText, 100);
  AddField("INDEX_SCHEMA", kText, 100);
  AddField("INDEX_NAME", kText, 100);
  AddField("UNIQUE", kInteger);
}

// Fields 1 to 6 match the indexes layout; from 7 on they differ, with COLUMN_NAME here where that
// layout has UNIQUE.
void TZqMetaData::CreateIndexColumnsFields() {
  AddField("TABLE_CATALOG", kText, 100);
  AddField("TABLE_SCHEMA", kText, 100);
  AddField("TABLE_NAME", kText, 100);
  AddField("INDEX_CATALOG", kText, 100);
  AddField("INDEX_SCHEMA", kText, 100);
  AddField("INDEX_NAME", kText, 100);
  AddField("COLUMN_NAME", kText, 100);
  AddField("COLUMN_POSITION", kInteger);
  AddField("SORT_ORDER", kText, 4);
}

void TZqMetaData::CreateConstraintsFields() {
  // The order of the names gives the field numbers: CONSTRAINT_NAME is 4 and INDEX_NAME is 8.
  for (const char* name : {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE",
                           "INDEX_CATALOG", "INDEX_SCHEMA", "INDEX_NAME"})
    AddField(name, kText, 100);
}

void TZqMetaData::CreateConstraintColumnsFields() {
  AddField("TABLE_CATALOG", kText, 100);
  AddField("TABLE_SCHEMA", kText, 100);
  AddField("TABLE_NAME", kText, 100);
  AddField("CONSTRAINT_NAME", kText, 100);
  AddField("COLUMN_NAME", kText, 100);
  AddField("COLUMN_POSITION", kInteger);
}

void TZqMetaData::CreateDatabasesFields() { AddField("DATABASE_NAME", kText, 100); }

// ---- the self-describing kinds ---------------------------------------------------------

void TZqMetaData::GetMetaDataKindsList(std::vector<std::string>& list) {
  // Only ten of the kinds the dispatcher knows are listed. "databases" or "users", for example,
  // are absent, and a subclass that answers them can add them by overriding this method.
  list = {"MetaDataKinds", "Restrictions", "Tables", "Columns", "Procedures",
          "ProcedureParameters", "Indexes", "IndexColumns", "Constraints", "ConstraintColumns"};
  std::sort(list.begin(), list.end(),
            [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
}

void TZqMetaData::GetRestrictionsList(std::vector<std::string>& list, const std::string& kind) {
  // A kind without a branch, "metadatakinds" among them, leaves the list empty instead of raising,
  // so GetRestrictions then returns an open data set with no rows.
  list.clear();
  if (kind == "restrictions") {
    list = {"METADATA_NAME"};
  } else if (kind == "tables") {
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"};
  } else if (kind == "columns") {
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"};
  } else if (kind == "procedures") {
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"};
  } else if (kind == "procedureparameters") {
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"};
  } else if (kind == "indexes" || kind == "indexcolumns") {
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"};
  } else if (kind == "constraints") {
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"};
  } else if (kind == "constraintcolumns") {
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"};
  }
}

TData* TZqMetaData::GetMetaDataKinds() {
  std::vector<std::string> kinds;
  GetMetaDataKindsList(kinds);
  StartResult(&TZqMetaData::CreateMetaDataKindsFields);
  for (const std::string& kind : kinds) {
    // Each row starts afresh, because AppendRecord has handed the previous row's complex values to
    // the data set.
    ResultHelper->InitRecord();
    ResultHelper->SetFieldValue(1, Variant::String(kind));
    ResultHelper->AppendRecord();
  }
  return FinishResult();
}

TData* TZqMetaData::GetRestrictions(const TRestrictions& restrictions) {
  const std::string kind = LowerAscii(TrimBlanks(RestrictionValue(restrictions, "METADATA_NAME")));
  StartResult(&TZqMetaData::CreateRestrictionsFields);
  std::vector<std::string> names;
  // The kind comes twice, as shown in the row and as looked up. With a METADATA_NAME restriction
  // both are lowered, so "Tables" is shown as "tables"; without one, the spelling of the kinds
  // list is shown.
  auto addRows = [&](const std::string& shownKind, const std::string& kindKey) {
    GetRestrictionsList(names, kindKey);
    for (const std::string& name : names) {
      ResultHelper->InitRecord();
      ResultHelper->SetFieldValue(1, Variant::String(shownKind));
      ResultHelper->SetFieldValue(2, Variant::String(name));
      ResultHelper->AppendRecord();
    }
  };
  if (!kind.empty()) {
    addRows(kind, kind);
  } else {
    std::vector<std::string> kinds;
    GetMetaDataKindsList(kinds);
    // With the lists of this class this gives 35 rows: 1 for Restrictions, 4 for each of six
    // kinds, 5 for each of the two constraint kinds and none for MetaDataKinds.
    for (const std::string& k : kinds) addRows(k, LowerAscii(k));
  }
  return FinishResult();
}

// ---- catalogue kinds of the subclass --------------------------------------------------

TData* TZqMetaData::GetTables(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetTables"); }
TData* TZqMetaData::GetColumns(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetColumns"); }
TData* TZqMetaData::GetProcedures(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetProcedures"); }
TData* TZqMetaData::GetProcedureParameters(const TRestrictions&) {
  RaiseAbstractFunction("TZqMetaData.GetProcedureParameters");
}
TData* TZqMetaData::GetIndexes(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetIndexes"); }
TData* TZqMetaData::GetIndexColumns(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetIndexColumns"); }
TData* TZqMetaData::GetConstraints(const TRestrictions&) { RaiseAbstractFunction("TZqMetaData.GetConstraints"); }
// From here on a kind that the subclass does not override is reported just like an unknown kind,
// while the methods above raise the abstract function error.
TData* TZqMetaData::GetConstraintColumns(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetDatabases(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetDataTypes(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetUsers(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetRoles(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetUDTs(const TRestrictions&) { RaiseUnsupported(); }
TData* TZqMetaData::GetPackages(const TRestrictions&) { RaiseUnsupported(); }

// ---- helpers of subclasses ------------------------------------------------------------

void TZqMetaData::CopyRecord(const std::vector<int>& sourceFieldNos, const std::vector<int>& destFieldNos) {
  // Fields pair up by position: {1, 3} and {3, 4} put query field 1 into result field 3 and query
  // field 3 into result field 4. Both helpers need a buffer by then, so NextRecord on the query
  // and InitRecord on the result come first.
  if (sourceFieldNos.size() != destFieldNos.size())
    throw ArgumentException("CopyRecord needs as many target fields as source fields");
  TDataHelper& query = GetQueryHelper();
  Variant value;
  for (size_t i = 0; i < sourceFieldNos.size(); ++i) {
    query.GetFieldValue(sourceFieldNos[i], value);
    ResultHelper->SetFieldValue(destFieldNos[i], value);
  }
}

void TZqMetaData::ParseNameList(const std::string& text, std::vector<std::string>& list) {
  list.clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last name comma is npos, and the huge count that results is cut at the end of the
    // text by substr. " b, a,,B" gives B, A, an empty part that is dropped, and B, and ends as A,
    // B.
    std::string name = UpperAscii(TrimBlanks(std::string_view(text).substr(start, comma - start)));
    if (!name.empty()) list.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // The list is thus never empty, and a loop over it runs at least once, with an empty name
  // standing for no name given.
  if (list.empty()) list.emplace_back();
}

void TZqMetaData::AddRestrictionCondition(std::string& where, const std::string& column, bool allowNull,
                                          const std::string& value) {
  // An empty value without allowNull means no restriction, so where stays as it was.
  if (value.empty() && !allowNull) return;
  TZqRecordSet* rs = GetRecordSet();
  TZqCommand* cmd = rs->GetCommand();
  const std::string normalized = cmd->GetSQLInfo()->NormalizeName(value, false, true);
  // A value that is not empty can still normalise to nothing; without allowNull it adds no
  // condition either.
  if (!allowNull && normalized.empty()) return;
  if (!where.empty()) where += " AND ";
  // Tests the value as given, not the normalised one. With where holding "A = 'x'", column B and
  // an empty value, the result is "A = 'x' AND B IS NULL". This branch needs no connection.
  if (value.empty()) {
    where += column + " IS NULL";
    return;
  }
  TZqConnection* connection = cmd->GetConnection();
  // The literal can only be written by the connection, so there is no unescaped fallback. Only the
  // value is escaped: column and Operator enter the SQL as they are and must not come from
  // restriction values.
  if (!connection) throw Exception("A restriction condition needs the connection's literal escaping");
  where += column + " " + Operator + " " + connection->EscapeQuoteText(normalized);
}

}  // namespace zq
