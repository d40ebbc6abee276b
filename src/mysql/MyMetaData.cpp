// Catalogue questions for MySQL servers; see MyMetaData.h.
#include "mysql/MyMetaData.h"

#include "memdata/MemErrors.h"
#include "mysql/MyClasses.h"
#include "mysql/MyProcCall.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlInfo.h"

namespace zq {

namespace {

// Answers catalogue questions about tables, columns, routines, indexes, constraints and databases
// on a MySQL server. Where information_schema is used, a SELECT shaped like the expected result is
// opened and its record set is returned directly. Otherwise a result is started, the rows of a
// SHOW statement or a parsed routine definition are copied into it through ResultHelper by field
// number, and the result is finished. These queries go through OpenQuery, which reuses one record
// set, so opening the next one discards the rows of the last. Servers below version 5 get SHOW
// statements for tables and columns, and empty results for routines and constraints.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Blanks and control characters off both ends.
std::string TrimControl(const std::string& s) {
  // The casts to unsigned char matter: with a signed char, the bytes of UTF-8 letters would be
  // negative, compare below a blank and be cut off. A string of blanks only comes back empty.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string ValueText(const Variant& v) { return v.IsEmptyOrNull() ? std::string() : v.ToAnsiString(); }

}  // namespace

std::unique_ptr<TZqRecordSet> TMySQLMetaData::CreateRecordSet() {
  std::unique_ptr<TZqRecordSet> rs = TZqRecordSet::Create<TMySQLRecordSet>();
  rs->SetTrimFixedStrings(true);
  return rs;
}

// Throws instead of returning null, so callers use the pointer without a check of their own.
TMySQLConnection* TMySQLMetaData::Connection() {
  auto* c = dynamic_cast<TMySQLConnection*>(GetRecordSet()->GetCommand()->GetConnection());
  if (!c) throw Exception("The MySQL metadata needs a MySQL connection");
  return c;
}

std::string TMySQLMetaData::Value(const TRestrictions& restrictions, const char* name) {
  return TrimControl(RestrictionValue(restrictions, name));
}

// Puts the condition in place of the first %s, which the format must contain. An empty condition
// leaves no WHERE behind, so the query covers everything. The condition is spliced in and never
// read as a format, so percent signs inside it are harmless to this step.
std::string TMySQLMetaData::WithWhere(const std::string& format, const std::string& where) {
  const size_t at = format.find("%s");
  return format.substr(0, at) + (where.empty() ? std::string() : "WHERE " + where) + format.substr(at + 2);
}

std::string TMySQLMetaData::CurrentDatabase() {
  TMySQLConnection* c = Connection();
  // The name known to the connection wins, and the server is asked only when there is none. A NULL
  // answer, which means that no database is selected, becomes an empty string.
  if (!c->GetDatabase().empty()) return c->GetDatabase();
  auto rows = c->QueryText("SELECT DATABASE()", 1);
  return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
}

void TMySQLMetaData::OpenQuery(const std::string& sql) {
  TZqRecordSet* rs = GetRecordSet();
  // The record set is shared by the catalogue queries, so the previous one is closed before its
  // SQL is replaced. The buffer is allocated only after Open, and the final step puts the cursor
  // before the rows for whoever reads them next.
  rs->Close();
  rs->SetSQL(sql);
  rs->Open();
  GetQueryHelper().AllocBuffer();
  rs->SetToBegin();
}

// Builds the inside of an IN (...) condition: items table and view become 'TABLE', 'VIEW'. Blank
// items are dropped, and if none remain the list is empty. Callers must then leave the condition
// out, since IN () is not valid SQL.
std::string TMySQLMetaData::BuildQuotedList(const std::string& value) {
  std::vector<std::string> items;
  ParseNameList(value, items);
  TMySQLConnection* c = Connection();
  std::string list;
  for (const std::string& raw : items) {
    const std::string item = UpperAscii(TrimControl(raw));
    if (item.empty()) continue;
    if (!list.empty()) list += ", ";
    list += c->EscapeQuoteText(item);
  }
  return list;
}

// ---- tables -------------------------------------------------------------------------

TData* TMySQLMetaData::GetTables(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  const std::string schema = Value(r, "TABLE_SCHEMA");
  const std::string table = Value(r, "TABLE_NAME");
  const std::string types = Value(r, "TABLE_TYPE");
  const std::string scope = UpperAscii(Value(r, "SCOPE"));
  if (c->ServerMajor() >= 5) {
    std::string where;
    // LOCAL takes the place of the schema restriction: only the server's current database is
    // searched, whatever TABLE_SCHEMA says.
    if (scope == "LOCAL")
      where = "TABLE_SCHEMA = DATABASE()";
    else
      AddRestrictionCondition(where, "TABLE_SCHEMA", false, schema);
    AddRestrictionCondition(where, "TABLE_NAME", false, table);
    std::string list = BuildQuotedList(types);
    // information_schema calls an ordinary table BASE TABLE, so the short name is translated. The
    // replacement is 12 characters long, and the search resumes right behind it: 'TABLE', 'VIEW'
    // becomes 'BASE TABLE', 'VIEW' and the next search starts at offset 12. An item already given
    // as 'BASE TABLE' does not match, as no quote stands directly before its TABLE.
    for (size_t at = list.find("'TABLE'"); at != std::string::npos; at = list.find("'TABLE'", at + 12))
      list.replace(at, 7, "'BASE TABLE'");
    if (!list.empty()) where += (where.empty() ? "" : " AND ") + std::string("TABLE_TYPE IN (") + list + ")";
    OpenQuery(WithWhere("SELECT cast('' as char(1)) TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM "
                        "information_schema.TABLES %s ORDER BY TABLE_SCHEMA, TABLE_NAME COLLATE utf8_unicode_ci ",
                        where));
    return GetRecordSet();
  }
  StartResult(&TZqMetaData::CreateTablesFields);
  if (!CurrentDatabase().empty()) {
    std::string sql = "SHOW TABLES";
    if (!schema.empty()) sql += " FROM " + c->MyInfo().NormalizeName(schema, false, false);
    OpenQuery(sql);
    CopyTablesData(schema);
  }
  return FinishResult();
}

void TMySQLMetaData::CopyTablesData(const std::string& schema) {
  TMySQLConnection* c = Connection();
  // SHOW TABLES returns only names, so the schema of each record comes from the restriction or,
  // without one, from the current database. The last argument of NormalizeName differs by use:
  // true here for the plain name stored as data, false where the name goes into SQL text.
  const std::string plainSchema = schema.empty() ? CurrentDatabase() : c->MyInfo().NormalizeName(schema, false, true);
  TDataHelper& q = GetQueryHelper();
  Variant v;
  while (q.NextRecord()) {
    ResultHelper->InitRecord();
    ResultHelper->SetFieldValue(2, Variant::String(plainSchema));
    q.GetFieldValue(1, v);
    ResultHelper->SetFieldValue(3, v);
    ResultHelper->AppendRecord();
  }
  // The copied records live in the result being built, so the source query can be closed before
  // FinishResult.
  GetRecordSet()->Close();
}

// ---- columns ------------------------------------------------------------------------

TData* TMySQLMetaData::GetColumns(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  const std::string schema = Value(r, "TABLE_SCHEMA");
  const std::string table = Value(r, "TABLE_NAME");
  const std::string column = Value(r, "COLUMN_NAME");
  const std::string scope = Value(r, "SCOPE");
  if (c->ServerMajor() >= 5) {
    std::string where;
    if (scope == "LOCAL")
      where = "TABLE_SCHEMA = DATABASE()";
    else
      AddRestrictionCondition(where, "TABLE_SCHEMA", false, schema);
    AddRestrictionCondition(where, "TABLE_NAME", false, table);
    AddRestrictionCondition(where, "COLUMN_NAME", false, column);
    const bool datetimePrecision = c->ServerMajor() == 5 && c->ServerMinor() >= 6;
    const std::string precision = datetimePrecision
                                      ? "IF(DATETIME_PRECISION IS NULL, NUMERIC_PRECISION, DATETIME_PRECISION)"
                                      : "NUMERIC_PRECISION";
    // The order of the select list matches the field numbers that CopyColumnsData fills, such as 4
    // for the column name, 5 for the position, 6 for the type, 10 for nullability and 11 for the
    // default. Change both together, or the result will differ between server versions.
    OpenQuery(WithWhere(
        "SELECT cast('' as char(1)) TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION "
        "POSITION, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH DATA_LENGTH, " +
            precision +
            " DATA_PRECISION, NUMERIC_SCALE DATA_SCALE, (case IS_NULLABLE when 'YES' then 1 else 0 end) NULLABLE, "
            "COLUMN_DEFAULT DEFAULT_VALUE FROM information_schema.COLUMNS %s ORDER BY TABLE_SCHEMA, TABLE_NAME, "
            "ORDINAL_POSITION ",
        where));
    return GetRecordSet();
  }
  // SHOW COLUMNS works on a single table, so this path requires a table name, while the
  // information_schema query above can run without one.
  if (table.empty()) throw Exception(Format(daconsts::SRestrictionMustBeSet, {"TABLE_NAME"}));
  StartResult(&TZqMetaData::CreateColumnsFields);
  std::string sql = "SHOW COLUMNS FROM " + c->MyInfo().NormalizeName(table, false, false);
  if (!schema.empty()) sql += " FROM " + c->MyInfo().NormalizeName(schema, false, false);
  OpenQuery(sql);
  CopyColumnsData(schema, table);
  return FinishResult();
}

void TMySQLMetaData::CopyColumnsData(const std::string& schema, const std::string& table) {
  TMySQLConnection* c = Connection();
  const std::string plainSchema = schema.empty() ? CurrentDatabase() : c->MyInfo().NormalizeName(schema, false, true);
  const std::string plainTable = c->MyInfo().NormalizeName(table, false, true);
  TDataHelper& q = GetQueryHelper();
  Variant v;
  int position = 0;
  while (q.NextRecord()) {
    ResultHelper->InitRecord();
    // SHOW COLUMNS gives Field, Type, Null, Key, Default and Extra, of which 1, 2 and 5 are copied
    // unchanged. Length, precision and scale have no columns of their own there; they appear only
    // inside the type text, as in varchar(20).
    CopyRecord({1, 2, 5}, {4, 6, 11});
    ResultHelper->SetFieldValue(2, Variant::String(plainSchema));
    ResultHelper->SetFieldValue(3, Variant::String(plainTable));
    // SHOW COLUMNS lists columns in table order without numbering them, so the position is counted
    // here, starting at 1.
    ResultHelper->SetFieldValue(5, Variant::Integer(++position));
    q.GetFieldValue(3, v);
    const std::string null = UpperAscii(ValueText(v));
    ResultHelper->SetFieldValue(10, Variant::Integer(null == "Y" || null == "YES" ? 1 : 0));
    ResultHelper->AppendRecord();
  }
  GetRecordSet()->Close();
}

// ---- routines -------------------------------------------------------------------------

TData* TMySQLMetaData::GetProcedures(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  // Stored routines arrived with MySQL 5, so an older server gets an empty result that still has
  // the expected fields, not an error.
  if (c->ServerMajor() < 5) {
    StartResult(&TZqMetaData::CreateProceduresFields);
    return FinishResult();
  }
  std::string where;
  if (UpperAscii(Value(r, "SCOPE")) == "LOCAL")
    where = "ROUTINE_SCHEMA = DATABASE()";
  else
    AddRestrictionCondition(where, "ROUTINE_SCHEMA", false, Value(r, "PROCEDURE_SCHEMA"));
  AddRestrictionCondition(where, "ROUTINE_NAME", false, Value(r, "PROCEDURE_NAME"));
  const std::string list = BuildQuotedList(Value(r, "PROCEDURE_TYPE"));
  if (!list.empty()) where += (where.empty() ? "" : " AND ") + std::string("ROUTINE_TYPE IN (") + list + ")";
  OpenQuery(WithWhere("SELECT cast('' as char(1)) PROCEDURE_CATALOG, ROUTINE_SCHEMA PROCEDURE_SCHEMA, ROUTINE_NAME "
                      "PROCEDURE_NAME, ROUTINE_TYPE PROCEDURE_TYPE FROM information_schema.ROUTINES %s ORDER BY "
                      "ROUTINE_SCHEMA, ROUTINE_NAME ",
                      where));
  return GetRecordSet();
}

TData* TMySQLMetaData::GetProcedureParameters(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  if (c->ServerMajor() < 5) {
    StartResult(&TZqMetaData::CreateProcedureParametersFields);
    return FinishResult();
  }
  const std::string schema = Value(r, "PROCEDURE_SCHEMA");
  const std::string name = Value(r, "PROCEDURE_NAME");
  if (name.empty()) throw Exception(Format(daconsts::SRestrictionMustBeSet, {"PROCEDURE_NAME"}));
  TZqRecordSet* rs = GetRecordSet();
  // The lookup below runs on the command of this record set, so an earlier query is closed first.
  rs->Close();
  auto* command = dynamic_cast<TMySQLCommand*>(rs->GetCommand());
  if (!command) throw EAssertionFailed("The MySQL metadata needs a MySQL command (MyMetaData)");
  TMySQLInfo& info = c->MyInfo();
  // Each part is reduced to its plain name and then quoted separately, which keeps the dot between
  // them a separator: schema shop and routine add_item give shop.add_item. Quoting the joined text
  // would make it one identifier.
  const std::string routine =
      schema.empty() ? info.QuoteIfNeed(info.NormalizeName(name, false, true))
                     : info.QuoteIfNeed(info.NormalizeName(schema, false, true)) + "." +
                           info.QuoteIfNeed(info.NormalizeName(name, false, true));
  const TMyProcInfo proc = MyGetProcInfo(*command, routine);
  std::vector<TMyProcParamEntry> entries;
  // The return value is described before the arguments because the numbering of positions below
  // relies on it being the first entry.
  if (proc.IsFunction)
    MyDescribeProcParams(*command, proc.ReturnsText, true, command->TinyIntAsBoolean, nullptr, entries);
  MyDescribeProcParams(*command, proc.ParamText, false, command->TinyIntAsBoolean, nullptr, entries);

  // The result is started only after the routine has been looked up and its parameters parsed, so
  // an exception from either leaves no half-built result.
  StartResult(&TZqMetaData::CreateProcedureParametersFields);
  const std::string plainSchema = schema.empty() ? CurrentDatabase() : info.NormalizeName(schema, false, true);
  const std::string plainName = info.NormalizeName(name, false, true);
  for (size_t i = 0; i < entries.size(); ++i) {
    const TMyProcParamEntry& e = entries[i];
    ResultHelper->InitRecord();
    ResultHelper->SetFieldValue(2, Variant::String(plainSchema));
    ResultHelper->SetFieldValue(3, Variant::String(plainName));
    ResultHelper->SetFieldValue(4, Variant::String(e.Name));
    // For a function, entry 0 is the return value and gets position 0, so its first argument gets
    // 1. A procedure has no such entry, and its first parameter gets 1 through i + 1.
    ResultHelper->SetFieldValue(5, Variant::Integer(static_cast<int32_t>(proc.IsFunction ? i : i + 1)));
    const char* direction = e.Direction == pdInputOutput ? "IN/OUT"
                            : (e.Direction == pdOutput || e.Direction == pdResult) ? "OUT"
                                                                                    : "IN";
    ResultHelper->SetFieldValue(6, Variant::String(direction));
    ResultHelper->SetFieldValue(7, Variant::String(e.TypeText));
    // A negative size means that no length is known, and the field is then left unset.
    if (e.Size >= 0) ResultHelper->SetFieldValue(8, Variant::Integer(e.Size));
    ResultHelper->AppendRecord();
  }
  return FinishResult();
}

// ---- indexes ----------------------------------------------------------------------------

TData* TMySQLMetaData::GetIndexes(const TRestrictions& r) { return GetIndexData(r, false); }
TData* TMySQLMetaData::GetIndexColumns(const TRestrictions& r) { return GetIndexData(r, true); }

// Serves both index questions from the same SHOW INDEX rows, which come one per indexed column.
// The flag must choose the field layout and the copy routine together, because each routine fills
// the field numbers of its own layout.
TData* TMySQLMetaData::GetIndexData(const TRestrictions& r, bool columns) {
  TMySQLConnection* c = Connection();
  const std::string schema = Value(r, "TABLE_SCHEMA");
  const std::string table = Value(r, "TABLE_NAME");
  if (table.empty()) throw Exception(Format(daconsts::SRestrictionMustBeSet, {"TABLE_NAME"}));
  StartResult(columns ? &TZqMetaData::CreateIndexColumnsFields : &TZqMetaData::CreateIndexesFields);
  std::string sql = "SHOW INDEX FROM " + c->MyInfo().NormalizeName(table, false, false);
  if (!schema.empty()) sql += " FROM " + c->MyInfo().NormalizeName(schema, false, false);
  OpenQuery(sql);
  if (columns)
    CopyIndexColumnsData(schema);
  else
    CopyIndexesData(schema);
  return FinishResult();
}

void TMySQLMetaData::CopyIndexesData(const std::string& schema) {
  TMySQLConnection* c = Connection();
  const std::string plainSchema = schema.empty() ? CurrentDatabase() : c->MyInfo().NormalizeName(schema, false, true);
  TDataHelper& q = GetQueryHelper();
  Variant v;
  std::string previous;
  bool first = true;
  while (q.NextRecord()) {
    q.GetFieldValue(3, v);
    const std::string key = ValueText(v);
    // Rows of one index follow each other, so only the first is kept: PRIMARY, PRIMARY, by_name
    // gives two records. The first flag is needed because previous starts out empty and would
    // otherwise swallow a first row with an empty key name.
    if (!first && key == previous) continue;
    first = false;
    previous = key;
    ResultHelper->InitRecord();
    CopyRecord({1, 3}, {3, 6});
    ResultHelper->SetFieldValue(2, Variant::String(plainSchema));
    ResultHelper->SetFieldValue(5, Variant::String(plainSchema));
    q.GetFieldValue(2, v);
    // Column 2 of SHOW INDEX is Non_unique, so the sense is turned round: 0 is stored as 1 for
    // unique, and any other number or a null as 0.
    ResultHelper->SetFieldValue(7, Variant::Integer(!v.IsEmptyOrNull() && v.ToInt32() == 0 ? 1 : 0));
    ResultHelper->AppendRecord();
  }
  GetRecordSet()->Close();
}

void TMySQLMetaData::CopyIndexColumnsData(const std::string& schema) {
  TMySQLConnection* c = Connection();
  const std::string plainSchema = schema.empty() ? CurrentDatabase() : c->MyInfo().NormalizeName(schema, false, true);
  TDataHelper& q = GetQueryHelper();
  Variant v;
  while (q.NextRecord()) {
    ResultHelper->InitRecord();
    // No rows are skipped here, so an index over two columns gives two records. Source column 5 is
    // the column name, and column 4, read next, is its place within the index.
    CopyRecord({1, 3, 5}, {3, 6, 7});
    q.GetFieldValue(4, v);
    ResultHelper->SetFieldValue(8, Variant::Integer(v.IsEmptyOrNull() ? 0 : v.ToInt32()));
    ResultHelper->SetFieldValue(2, Variant::String(plainSchema));
    ResultHelper->SetFieldValue(5, Variant::String(plainSchema));
    q.GetFieldValue(6, v);
    const std::string collation = ValueText(v);
    // The server reports A for ascending and D for descending order. Anything else passes through
    // unchanged, and a null, meaning not sorted, ends up as empty text.
    ResultHelper->SetFieldValue(9, Variant::String(collation == "A" ? "ASC" : collation == "D" ? "DESC" : collation));
    ResultHelper->AppendRecord();
  }
  GetRecordSet()->Close();
}

// ---- constraints ------------------------------------------------------------------------

TData* TMySQLMetaData::GetConstraints(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  if (c->ServerMajor() < 5) {
    StartResult(&TZqMetaData::CreateConstraintsFields);
    return FinishResult();
  }
  std::string where;
  AddRestrictionCondition(where, "TABLE_SCHEMA", false, Value(r, "TABLE_SCHEMA"));
  AddRestrictionCondition(where, "TABLE_NAME", false, Value(r, "TABLE_NAME"));
  AddRestrictionCondition(where, "CONSTRAINT_NAME", false, Value(r, "CONSTRAINT_NAME"));
  const std::string list = BuildQuotedList(Value(r, "CONSTRAINT_TYPE"));
  if (!list.empty()) where += (where.empty() ? "" : " AND ") + std::string("CONSTRAINT_TYPE IN (") + list + ")";
  // table_constraints says nothing about a supporting index, so constant columns stand in for the
  // three INDEX fields and keep the result in the expected shape.
  OpenQuery(WithWhere("SELECT cast('' as char(1)) TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, "
                      "CONSTRAINT_TYPE, cast('' as char(1)) INDEX_CATALOG, cast('' as char(1)) INDEX_OWNER, "
                      "cast('' as char(1)) INDEX_NAME FROM information_schema.table_constraints %s ORDER BY "
                      "TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME",
                      where));
  return GetRecordSet();
}

TData* TMySQLMetaData::GetConstraintColumns(const TRestrictions& r) {
  TMySQLConnection* c = Connection();
  if (c->ServerMajor() < 5) {
    StartResult(&TZqMetaData::CreateConstraintColumnsFields);
    return FinishResult();
  }
  std::string where;
  AddRestrictionCondition(where, "TABLE_SCHEMA", false, Value(r, "TABLE_SCHEMA"));
  AddRestrictionCondition(where, "TABLE_NAME", false, Value(r, "TABLE_NAME"));
  AddRestrictionCondition(where, "CONSTRAINT_NAME", false, Value(r, "CONSTRAINT_NAME"));
  AddRestrictionCondition(where, "COLUMN_NAME", false, Value(r, "COLUMN_NAME"));
  // KEY_COLUMN_USAGE holds one row per key column, so a primary key over two columns gives two
  // rows, with COLUMN_POSITION 1 and 2.
  OpenQuery(WithWhere("SELECT cast('' as char(1)) TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, "
                      "COLUMN_NAME, ORDINAL_POSITION AS COLUMN_POSITION FROM information_schema.KEY_COLUMN_USAGE %s "
                      "ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME",
                      where));
  return GetRecordSet();
}

// ---- databases --------------------------------------------------------------------------

TData* TMySQLMetaData::GetDatabases(const TRestrictions&) {
  // Restrictions are ignored here: the result holds whatever databases SHOW DATABASES lists for
  // the connected user.
  StartResult(&TZqMetaData::CreateDatabasesFields);
  OpenQuery("SHOW DATABASES");
  CopyDatabasesData();
  return FinishResult();
}

void TMySQLMetaData::CopyDatabasesData() {
  TDataHelper& q = GetQueryHelper();
  while (q.NextRecord()) {
    ResultHelper->InitRecord();
    CopyRecord({1}, {1});
    ResultHelper->AppendRecord();
  }
  GetRecordSet()->Close();
}

}  // namespace zq
