// The MySQL record set's field descriptors: the columns of the current
// result (or of a query described without its rows) typed into
// TMySQLFieldDesc, and the table entries of the statement; see
// MyRecordSet.h and MyFieldDesc.h.
#include <algorithm>
#include <climits>

#include "mysql/MyClasses.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "support/ConvertError.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {

namespace {

// Turns the column metadata of a MySQL result into field descriptors and links them to entries in
// the statement's table list. CreateFieldDescs picks the result, running the statement with LIMIT
// 0 when the result kind is still unknown, and BuildFieldDescs walks its columns and passes each
// to FillFieldDesc. RegisterTableRefs then corrects the table entries from the statement's text,
// so it has to run after the columns. BuildFieldDescs also keeps the raw columns and the metadata
// id in members, which NeedInitFieldDescs compares with a later result to tell whether the
// descriptors still fit.
constexpr const char* kUnit = "MyRecordSetFields";

// The do/while makes the macro one statement, so it can stand in an unbraced if; __LINE__ expands
// to the line of the failed check.
#define MYRSF_ASSERT(cond) \
  do {                     \
    if (!(cond)) RaiseMySqlApiAssertion(kUnit, __LINE__); \
  } while (0)

// Keywords of a statement, read once per description.
struct StatementWords {
  bool select = false, semicolonAfterSelect = false, show = false, explain = false, describe = false,
       status = false, privileges = false, processList = false, slave = false, create = false, engines = false,
       columns = false;
};

// One pass over the whole text; flags are only ever set, and brackets are not tracked, so a SELECT
// inside a subquery counts like an outer one.
StatementWords ReadWords(const std::string& sql, const TMyLexMode& mode) {
  StatementWords w;
  TMyParser p(sql, mode);
  p.SkipComments = true;
  for (;;) {
    // Codes only: a long literal's text is not copied.
    const int32_t code = p.GetNextCode();
    if (code == LexEnd) break;
    switch (code) {
      case lxSELECT: w.select = true; break;
      case lxSemicolon:
        // Only a semicolon behind a SELECT counts: "SELECT 1; SELECT 2" sets the flag, while the
        // first semicolon of "SET @a = 1; SELECT @a" does not.
        if (w.select) w.semicolonAfterSelect = true;
        break;
      case lxSHOW: w.show = true; break;
      case lxEXPLAIN: w.explain = true; break;
      case lxDESCRIBE:
      case lxDESC: w.describe = true; break;
      case lxSTATUS: w.status = true; break;
      case lxPRIVILEGES: w.privileges = true; break;
      case lxPROCESSLIST: w.processList = true; break;
      case lxSLAVE: w.slave = true; break;
      case lxCREATE: w.create = true; break;
      case lxENGINES: w.engines = true; break;
      case lxCOLUMNS: w.columns = true; break;
      default: break;
    }
  }
  return w;
}

bool SameText(const std::string& a, const std::string& b) { return CompareFieldNames(a, b) == 0; }

std::string NormalizeMyName(const std::string& name) { return MySQLInfo().NormalizeName(name); }

}  // namespace

// The connection may be missing: the type-map options then come from the command alone, BCD by
// precision is off and fractional seconds are taken as supported.
TMyTypeOptions TMySQLRecordSet::TypeOptions() {
  TMySQLCommand* cmd = MyCommand();
  TZqConnection* c = cmd->GetConnection();
  TMyTypeOptions o;
  o.Switches.TinyIntAsBoolean = TinyIntAsBoolean;
  o.Switches.SmallBigIntAsInt32 = smallBigIntAsInt32_;
  o.Switches.BinaryAsText = BinaryAsText;
  o.Switches.UseUnicode = useUnicode_;
  o.Switches.EnableBCD = cmd->TypeMapOption27 || (c && c->GetTypeMapOption27());
  o.Switches.EnableFMTBCD = cmd->TypeMapOption28 || (c && c->GetTypeMapOption28());
  o.Switches.BCDByPrecision = c && cmd->MyConnection()->GetBCDByPrecision();
  o.Switches.EnableVectors = enableVectors_;
  o.AllFieldsAsText = AllFieldsAsText;
  o.NumericFieldsAsText = NumericFieldsAsText;
  o.LongStrings = LongStrings;
  o.FlatBuffers = FlatBuffers;
  o.FractionalSeconds = !c || cmd->MyConnection()->SupportsFractionalSeconds();
  return o;
}

// Answers the entry's index, or -1 when nothing matches or there is no connection. A table name
// wins over an alias; byAlias is reset first, so it is defined on every return.
int TMySQLRecordSet::FindTable(const std::string& name, bool* byAlias) {
  if (byAlias) *byAlias = false;
  if (!MyCommand()->GetConnection()) return -1;
  const std::string n = NormalizeMyName(name);
  TZqTablesInfo* tables = GetTablesInfo();
  int i = tables->IndexByName(n);
  if (i < 0) {
    i = tables->IndexByAlias(n);
    if (i >= 0 && byAlias) *byAlias = true;
  }
  return i;
}

// An alias match also reuses an entry. For "t a JOIN t b" the columns ask for "a" and "b", which
// gives two entries; a later column of "a" finds the first one by its alias.
int TMySQLRecordSet::FindOrAddTable(const std::string& name, bool) {
  const std::string n = NormalizeMyName(name);
  TZqTablesInfo* tables = GetTablesInfo();
  MYRSF_ASSERT(tables != nullptr);
  const int i = FindTable(n);
  if (i >= 0) return i;
  TZqTableInfo* t = tables->Add();
  t->SetTableName(n);
  return tables->IndexOf(t);
}

// Leaves at least one descriptor or throws. Result kinds other than the two handled here build
// nothing and pass only if descriptors already exist.
void TMySQLRecordSet::CreateFieldDescs() {
  TMySQLCommand* cmd = MyCommand();
  SingleSelect = false;
  RefreshConnectionFacts();
  switch (cmd->ResultKind) {
    case rkUnknown: {
      // Describe: the query runs with LIMIT 0, its columns are kept.
      const std::string savedSQL = cmd->SQL;
      // Puts the command back on every way out, also when Execute throws. It refers to savedSQL,
      // which is declared earlier and therefore destroyed later.
      struct Restore {
        TMySQLRecordSet& rs;
        TMySQLCommand* cmd;
        const std::string& sql;
        ~Restore() {
          // A destructor must not let an exception out, as that would end the program; the SQL
          // text is restored even if releasing fails.
          try {
            rs.ReleaseAllResults();
          } catch (...) {
          }
          if (!rs.UsesPreparedStatement()) cmd->SetCursorState(curInactive);
          cmd->SQL = sql;
        }
      } restore{*this, cmd, savedSQL};
      // A stored-procedure call gets no LIMIT 0, so describing it runs the procedure as it is.
      if (!cmd->StoredProcCall) cmd->SetLimit0();
      MYRSF_ASSERT(cmd->CurrentResult == nullptr && cmd->NextResult == nullptr);
      cmd->Execute();
      // The first statement may give no columns, as in "SET @a = 1; SELECT @a"; one further result
      // is tried, and if that has none either, the count check below throws.
      if (!cmd->CurrentResult) {
        ReleaseResult(true, true);
        cmd->TakeNextResult();
      }
      if (cmd->CurrentResult) BuildFieldDescs();
      break;
    }
    case rkResultSet: {
      BuildFieldDescs();
      if (cmd->UsesOwnConnection()) {
        const StatementWords w = ReadWords(cmd->SQL, cmd->TextLexMode());
        // Even a trailing semicolon clears this: "SELECT * FROM t" answers true, "SELECT * FROM
        // t;" false.
        SingleSelect = w.select && !w.semicolonAfterSelect;
      }
      break;
    }
    default: break;
  }
  if (FieldDescs->Count() == 0) {
    ReleaseResult(false, true);
    throw Exception(myconsts::SNotRows);
  }
}

void TMySQLRecordSet::BuildFieldDescs() {
  TMySQLCommand* cmd = MyCommand();
  // A prepared command keeps the descriptors it already has; they must be removed before this call
  // if the result's columns changed.
  if (cmd->GetPrepared() && FieldDescs->Count() > 0) return;
  TMySQLConnection* conn = cmd->MyConnection();
  TMySQLAPI* api = conn->API();
  PMYSQL_RES res = cmd->CurrentResult;
  MYRSF_ASSERT(res != nullptr);

  const StatementWords w = ReadWords(cmd->SQL, cmd->TextLexMode());
  TMyStatementFacts facts;
  facts.UseUnicode = useUnicode_;
  facts.MaxBytesPerChar = conn->MaxBytesPerChar();
  facts.ResultsMayBeBinary = conn->ResultsMayBeBinary();
  facts.IsShow = w.show;
  facts.IsExplain = serverMajor_ <= 4 && (w.explain || w.describe);
  facts.ServerMajor = serverMajor_;
  facts.ServerMinor = serverMinor_;
  facts.ServerRelease = serverRelease_;
  facts.HasStatus = w.status;
  facts.HasPrivileges = w.privileges;
  facts.HasProcessList = w.processList;
  facts.HasSlave = w.slave;
  facts.HasCreate = w.create;
  facts.HasEngines = w.engines;

  // The entries are rebuilt from this result. The cache of the last table holds a pointer into the
  // list, so it starts empty after the clearing.
  GetTablesInfo()->Clear();
  TLastTable last;
  const uint32_t n = api->mysql_num_fields(res);
  // The id and the columns must come from the same result, since NeedInitFieldDescs skips the
  // column comparison when the id matches.
  builtMetadataId_ = api->ResultMetadataId(res);
  builtColumns_.clear();
  builtColumns_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    TMYSQL_FIELD& column = builtColumns_.emplace_back();
    api->GetFieldInfo(res, i, useUnicode_, column);
    // Owned here until Add takes it over, so a throw while filling does not leak the descriptor.
    std::unique_ptr<TFieldDesc> owned(CreateFieldDesc());
    auto* f = static_cast<TMySQLFieldDesc*>(owned.get());
    // FieldNo counts from 1, ColumnIndex from 0.
    f->FieldNo = static_cast<uint16_t>(i + 1);
    f->ColumnIndex = static_cast<int32_t>(i);
    FillFieldDesc(*f, column, facts, last);
    FieldDescs->Add(std::move(owned));
  }
  RegisterTableRefs();
  // SHOW COLUMNS and DESC give the column type as a long text.
  if (!w.select && ((w.show && w.columns) || w.describe)) {
    // The check for SELECT is needed because DESC is also a sort direction: "SELECT Type FROM t
    // ORDER BY Type DESC" sets the describe flag, yet its Type column must keep its own type.
    if (TFieldDesc* type = FindField("Type")) {
      type->Length = 256;
      if (!LongStrings) type->SetDataType(dtMemo);
    }
  }
}

// The steps build on each other: the display length feeds the type, the type gives the first
// Length, the text cases below widen it, and Size is computed last from the final Length.
void TMySQLRecordSet::FillFieldDesc(TMySQLFieldDesc& f, const TMYSQL_FIELD& c, const TMyStatementFacts& facts,
                                    TLastTable& last) {
  TMySQLConnection* conn = MyCommand()->MyConnection();
  auto text = [&](const std::string& s) { return utf8_ ? s : conn->DecodeText(s); };
  f.Name = text(c.Name);
  f.ActualName = text(c.OrgName);
  const bool hasTable = !c.Table.empty();
  // Compares the names as the server sent them, so a run of columns from one table needs neither
  // decoding nor a search.
  if (hasTable && last.Entry && c.Table == last.Table && c.OrgTable == last.OrgTable) {
    // Named as for the column before: the same names again change nothing.
    f.TableInfo = last.Entry;
  } else if (hasTable) {
    const std::string table = text(c.Table);
    // Looked up by the name the query uses, then given the original name: a column of "orders o"
    // leaves an entry with table name orders and alias o.
    const int index = FindOrAddTable(table, false);
    TZqTableInfo* entry = GetTablesInfo()->GetItem(index);
    if (!c.OrgTable.empty()) entry->SetTableName(NormalizeMyName(text(c.OrgTable)));
    entry->SetTableAlias(NormalizeMyName(table));
    f.TableInfo = entry;
    last = TLastTable{c.Table, c.OrgTable, entry};
  }
  uint32_t display = 0, charLength = 0;
  GetColumnDisplayLength(c, facts, display, charLength);
  f.IsUnsigned = (c.Flags & kMyUnsignedFlag) != 0;
  if ((c.Type == MYSQL_TYPE_DECIMAL || c.Type == MYSQL_TYPE_NEWDECIMAL) && !NumericFieldsAsText) {
    // The reported length counts the sign and the point.
    const uint32_t cut = c.Decimals == 0 ? 1 : 2;
    // DECIMAL(10,2) reports 12, less 2 is 10. Unsigned it reports 11 because there is no sign, so
    // 11 - 2 + 1 is again 10. The test before the subtraction keeps a short length from wrapping
    // around.
    const uint32_t precision = (c.Length > cut ? c.Length - cut : 0) + (f.IsUnsigned ? 1 : 0);
    display = charLength = precision;
  }
  f.MySQLType = c.Type;
  f.CharsetNr = c.CharsetNr;
  f.DBType = TMyConverterManager::GetDBType(c.Type, charLength, c.Flags, static_cast<uint16_t>(c.CharsetNr),
                                            server41_);
  // DBLength holds the display length only while the mapping rule and the type are chosen; further
  // down the character length replaces it. The cap is needed because a LONGTEXT length of
  // 4294967295 does not fit a signed 32-bit field.
  f.DBLength = static_cast<int32_t>(std::min<uint32_t>(display, INT32_MAX));
  f.DBScale = static_cast<int32_t>(c.Decimals);
  TFetchConverter* rule = GetMapFetchConverter(f.Name, f.DBType, f.DBLength, f.DBScale);
  // The field holds the column's longest value whole: in the binary results
  // set the reported length counts characters, not the bytes sent.
  const auto room = static_cast<int32_t>(
      std::min<uint32_t>(ColumnByteBound(c, display, facts.ResultsMayBeBinary), INT32_MAX));
  const TMyFieldType t = DetectFieldType(f.DBType, room, f.DBScale, hasTable, rule ? rule->FieldType : 0,
                                         TypeOptions());
  f.DBLength = static_cast<int32_t>(std::min<uint32_t>(charLength, INT32_MAX));
  f.SetDataType(t.DataType);
  f.SetSubDataType(t.SubDataType);
  f.Length = static_cast<uint16_t>(t.Length);
  if ((c.Type == MYSQL_TYPE_DECIMAL || c.Type == MYSQL_TYPE_NEWDECIMAL) &&
      (t.DataType == dtString || t.DataType == dtExtString || t.DataType == dtWideString ||
       t.DataType == dtExtWideString)) {
    // As text a decimal needs the reported width: the digits plus sign and
    // point.
    f.Length = static_cast<uint16_t>(std::clamp<uint32_t>(std::max<uint32_t>(c.Length, t.Length), 0, 65535));
  }
  if ((t.DataType == dtString || t.DataType == dtExtString) && conn->ColumnConverter(c.CharsetNr)) {
    // Stored as UTF-8: room for three bytes per character of the column.
    const TMyTextConverter* converter = conn->ColumnConverter(c.CharsetNr);
    // At least 1, because the next line divides by it.
    const uint32_t perChar = std::max<uint32_t>(GetCharsetMaxLen(converter->Name()), 1);
    // With two bytes per character, a Length of 40 is 20 characters and becomes 60. With four
    // bytes the product would be 30, so the maximum keeps the 40.
    const uint32_t utf8 = std::max<uint32_t>(f.Length, f.Length / perChar * 3);
    f.Length = static_cast<uint16_t>(std::min<uint32_t>(utf8, 65535));
  }
  f.Scale = static_cast<uint16_t>(std::clamp(t.Scale, 0, 65535));
  f.Fixed = t.Fixed;

  f.ReadOnly = c.Type == MYSQL_TYPE_NULL;
  f.IsAutoIncrement = (c.Flags & kMyAutoIncrementFlag) != 0;
  // An auto-increment or TIMESTAMP column may be left without a value although it is NOT NULL;
  // IsNotNull keeps the plain flag.
  f.Required = (c.Flags & kMyNotNullFlag) != 0 && !f.IsAutoIncrement && c.Type != MYSQL_TYPE_TIMESTAMP;
  f.IsNotNull = (c.Flags & kMyNotNullFlag) != 0;
  f.IsKey = (c.Flags & (kMyPriKeyFlag | kMyUniqueKeyFlag | kMyMultipleKeyFlag | kMyPartKeyFlag)) != 0;
  f.IsBinary = (c.Flags & kMyBinaryFlag) != 0;
  f.IsPrimaryKey = (c.Flags & kMyPriKeyFlag) != 0;
  // True from 5.1.23 on. There a column needs both the timestamp and the on-update flag to count
  // as updated by the server; before, the timestamp flag alone decides.
  const bool newer = serverMajor_ > 5 || (serverMajor_ == 5 && serverMinor_ > 1) ||
                     (serverMajor_ == 5 && serverMinor_ == 1 && serverRelease_ > 22);
  f.IsAutoUpdatedTimestamp = newer ? (c.Flags & kMyTimestampFlag) && (c.Flags & kMyOnUpdateNowFlag)
                                   : (c.Flags & kMyTimestampFlag) != 0;
  f.Size = GetFieldDataSize(f.DataType, f.Length);
}

// Matches the tables named in the SQL text with the entries made from the columns. The text
// supplies what the column metadata lacks: the qualified name, and whether an alias was really
// written.
void TMySQLRecordSet::RegisterTableRefs() {
  TMySQLCommand* cmd = MyCommand();
  TZqTablesInfo* tables = GetTablesInfo();
  std::vector<TMyTableRef> refs = ParseTableRefs(cmd->SQL, HandlerStatements, cmd->TextLexMode());
  std::vector<bool> named(static_cast<size_t>(tables->GetCount()), false);
  // The loop below can add entries, so the list of marks grows on demand.
  auto markNamed = [&](int index) {
    if (index >= static_cast<int>(named.size())) named.resize(static_cast<size_t>(index) + 1, false);
    named[static_cast<size_t>(index)] = true;
  };
  for (const TMyTableRef& ref : refs) {
    if (ref.Subquery) continue;
    const std::string full = NormalizeMyName(ref.Name);
    // For "db.t" the search uses "t", while the whole "db.t" is stored as the full name.
    const size_t dot = full.rfind('.');
    const std::string tableName = dot == std::string::npos ? full : full.substr(dot + 1);
    if (tableName.empty()) throw Exception(myconsts::STableNameEmpty);
    int index;
    if (ref.Alias.empty()) {
      index = FindTable(tableName);
      if (index >= 0) {
        TZqTableInfo* entry = tables->GetItem(index);
        // The entry was found through its alias, but its table name is a different one. Its
        // columns then go by the names they have in the result, not by those of the other table.
        if (!SameText(entry->TableName(), entry->TableAlias()) && SameText(entry->TableAlias(), tableName)) {
          for (TFieldDesc* f : *FieldDescs)
            if (static_cast<TZqFieldDesc*>(f)->TableInfo == entry) f->ActualName = f->Name;
        }
        // FillFieldDesc stored the reported table name as alias; the text has none, so it is
        // removed again.
        entry->SetTableAlias(std::string());
      } else if (serverMajor_ >= 5) {
        // A table without columns in the result still gets an entry from server 5 on. For older
        // servers the index stays -1 and the reference is skipped.
        index = FindOrAddTable(tableName, true);
      }
    } else {
      index = FindOrAddTable(ref.Alias, false);
      TZqTableInfo* entry = tables->GetItem(index);
      entry->SetTableName(NormalizeMyName(tableName));
      entry->SetTableAlias(NormalizeMyName(ref.Alias));
    }
    if (index < 0) continue;
    tables->GetItem(index)->SetTableNameFull(full);
    markNamed(index);
  }
  // Entries that no reference marked fall back to their plain table name as the full name, where
  // GetTableName is still empty.
  for (int i = 0; i < tables->GetCount(); ++i) {
    if (i < static_cast<int>(named.size()) && named[static_cast<size_t>(i)]) continue;
    TZqTableInfo* entry = tables->GetItem(i);
    if (entry->GetTableName().empty()) entry->SetTableNameFull(entry->TableName());
  }
}

// Beyond the base class's own reasons, only a prepared statement with a current result is checked.
bool TMySQLRecordSet::NeedInitFieldDescs() {
  if (TZqRecordSet::NeedInitFieldDescs()) return true;
  TMySQLCommand* cmd = MyCommand();
  if (!UsesPreparedStatement() || !cmd->CurrentResult || !cmd->GetConnection()) return false;
  // The server describes the result again on every execution: after a
  // table change or with parameters of other types the columns may differ
  // from those the descriptors were made for.
  TMySQLAPI* api = cmd->MyConnection()->API();
  // The same columns as the descriptors were made from, as the API knows.
  const uint64_t id = api->ResultMetadataId(cmd->CurrentResult);
  // An id of 0 identifies nothing, so the columns are then compared one by one.
  if (id != 0 && id == builtMetadataId_) return false;
  const uint32_t n = api->mysql_num_fields(cmd->CurrentResult);
  // Equal counts are also what keeps the index into builtColumns_ in range below.
  if (n != builtColumns_.size()) return true;
  for (uint32_t i = 0; i < n; ++i) {
    api->GetFieldInfo(cmd->CurrentResult, i, useUnicode_, scratchColumn_);
    if (!(scratchColumn_ == builtColumns_[i])) return true;
  }
  return false;
}

// Compares only the number of columns: another procedure result with as many columns of other
// types answers false, and so does a recorded count of 0.
bool TMySQLRecordSet::ResultShapeChanged() {
  TMySQLCommand* cmd = MyCommand();
  if (!cmd->StoredProcCall || !cmd->CurrentResult || !cmd->GetConnection() || resultColumnCount_ == 0) return false;
  return resultColumnCount_ != cmd->MyConnection()->API()->mysql_num_fields(cmd->CurrentResult);
}

}  // namespace zq
