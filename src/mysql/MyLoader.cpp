// The MySQL bulk loader; see MyLoader.h.
#include "mysql/MyLoader.h"

#include "memdata/MemErrors.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlInfo.h"

namespace zq {

// Turns values put column by column into multi-row INSERT or REPLACE text and sends it to the
// server. Prepare builds the fixed head and must come first, because a non-empty head_ is what
// marks the loader as ready. Values wait in values_ until a value for the next row arrives; then
// the finished row is written to row_ and joined to statement_. Nothing signals the end of the
// last row, so Flush has to add it and send the rest. Finish sends no buffered rows, so Flush must
// come before it.
TMySQLLoader::TMySQLLoader() {
  statement_.reserve(kStatementCapacity);
  row_.reserve(1000);
}

TMySQLLoader::~TMySQLLoader() {
  for (const Variant& v : values_) ReleaseSharedValue(v);
}

void TMySQLLoader::SetConnection(TZqConnection* connection) {
  TZqLoader::SetConnection(connection);
  myConnection_ = dynamic_cast<TMySQLConnection*>(connection);
}

void TMySQLLoader::CreateColumnFromField(TZqLoaderColumn& column, const TFieldDesc& field) {
  TZqLoader::CreateColumnFromField(column, field);
  if (field.DataType == dtBool) column.SetDataType(dtInt32);
}

bool TMySQLLoader::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propLock: Lock = value.ToBool(); return true;
    case propDelayed: Delayed = value.ToBool(); return true;
    case propRowsPerQuery: RowsPerQuery = value.ToInt32(); return true;
    case propDuplicateKeys: DuplicateKeys = static_cast<uint8_t>(value.ToInt32()); return true;
    default: return TZqLoader::SetProp(id, value);
  }
}

bool TMySQLLoader::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propLock: value = Variant::Boolean(Lock); return true;
    case propDelayed: value = Variant::Boolean(Delayed); return true;
    case propRowsPerQuery: value = Variant::Integer(RowsPerQuery); return true;
    case propDuplicateKeys: value = Variant::Integer(DuplicateKeys); return true;
    default: return TZqLoader::GetProp(id, value);
  }
}

std::string TMySQLLoader::QuotedTable() const {
  return MySQLInfo().NormalizeName(TableName, QuoteNames, false);
}

void TMySQLLoader::Prepare() {
  if (!myConnection_) throw Exception("The MySQL loader needs a MySQL connection");
  TZqLoader::Prepare();
  TMySQLInfo& info = MySQLInfo();
  std::string columns;
  for (int i = 0; i < Columns.Count(); ++i) {
    if (i > 0) columns += ", ";
    const std::string& name = Columns.Items(i)->Name;
    columns += QuoteNames ? info.Quote(name) : info.QuoteIfNeed(name);
  }
  static constexpr const char* kVerbs[3][2] = {
      {"INSERT INTO ", "INSERT DELAYED INTO "},
      {"INSERT IGNORE INTO ", "INSERT DELAYED IGNORE INTO "},
      {"REPLACE INTO ", "REPLACE DELAYED INTO "},
  };
  // DuplicateKeys picks the row and Delayed the column of kVerbs, and a value above 2 falls back
  // to plain INSERT. With 2 and Delayed set, the head starts with REPLACE DELAYED INTO.
  const int verb = DuplicateKeys <= 2 ? DuplicateKeys : 0;
  head_ = std::string(kVerbs[verb][Delayed ? 1 : 0]) + QuotedTable() + " (" + columns + ") VALUES ";
  ResetStatement();
  for (const Variant& v : values_) ReleaseSharedValue(v);
  values_.assign(static_cast<size_t>(Columns.Count()), Variant());
  if (Lock) ExecuteSQL("LOCK TABLES " + QuotedTable() + " WRITE");
}

void TMySQLLoader::ResetStatement() {
  statement_.clear();
  statement_ += head_;
}

void TMySQLLoader::Reset() {
  head_.clear();
  ResetStatement();
  TZqLoader::Reset();
}

void TMySQLLoader::BuildRowValues() {
  row_.clear();
  const bool utf8 = myConnection_->GetUseUnicode();
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) row_ += ", ";
    const TZqLoaderColumn* column = Columns.Items(static_cast<int>(i));
    Variant& v = values_[i];
    const bool isNull = v.IsEmpty() || v.IsNull();
    myConnection_->AppendValueToSQL(row_, column->DataType, column->SubDataType, v, isNull, utf8);
    ReleaseSharedValue(v);
    if (ClearValuesAfterRow) v = Variant::Null();
  }
}

void TMySQLLoader::AppendRow() {
  if (statement_.size() > head_.size()) statement_ += ", ";
  statement_ += "(";
  statement_ += row_;
  statement_ += ")";
  ++LoadedRows;
}

void TMySQLLoader::FlushStatement() {
  if (statement_.empty() || statement_.size() <= head_.size()) return;
  ExecuteSQL(statement_);
  ResetStatement();
}

void TMySQLLoader::PutColumnData(int32_t column, int32_t row, const Variant& value) {
  // Rows count from 1 while LastRow is one lower. With row 1 pending LastRow is 0, so a value for
  // row 2 completes row 1, and a value for row 3 would skip a row and throws.
  if (LastRow != -1 && row > LastRow + 1) {
    if (row != LastRow + 2) throw Exception(daconsts::SInvalidRowNumber);
    BuildRowValues();
    if (RowsPerQuery > 0) {
      AppendRow();
      // row - 1 is the row just appended. With RowsPerQuery 2, the first value of row 3 sends rows
      // 1 and 2.
      if ((row - 1) % RowsPerQuery == 0) FlushStatement();
    } else {
      // Size mode sends before appending, so the new row opens a fresh statement. The second test
      // keeps a bare head from being sent when one row alone is over the limit.
      if (statement_.size() + row_.size() + 10 > kStatementCapacity && statement_.size() > head_.size())
        FlushStatement();
      AppendRow();
    }
  }
  TZqLoader::PutColumnData(column, row, value);
}

void TMySQLLoader::PutColumnValue(TZqLoaderColumn& column, int32_t /*row*/, const Variant& value) {
  const int i = Columns.IndexOf(&column);
  if (i < 0 || static_cast<size_t>(i) >= values_.size()) throw Exception(daconsts::SInvalidColumnNumber);
  Variant& slot = values_[static_cast<size_t>(i)];
  ReleaseSharedValue(slot);
  slot = value;
  AddRefSharedValue(slot);
}

void TMySQLLoader::Flush() {
  if (head_.empty()) return;
  // LoadedRows counts appended rows. With row 3 pending, LastRow and LoadedRows are both 2, so it
  // is appended; with nothing put, LastRow is -1 and the step is skipped.
  if (LastRow >= LoadedRows) {
    BuildRowValues();
    AppendRow();
  }
  FlushStatement();
}

void TMySQLLoader::Finish() {
  if (Lock && myConnection_ && myConnection_->GetConnected()) ExecuteSQL("UNLOCK TABLES");
  Reset();
}

void TMySQLLoader::ExecuteSQL(const std::string& sql) {
  TMySQLConnection* c = myConnection_;
  if (!c || !c->API() || !c->Handle()) throw Exception("The MySQL loader needs a connected MySQL connection");
  TMySQLAPI& api = *c->API();
  MySQLSetTimeouts(api, c->Handle(), c->GetConnectionTimeout());
  const std::string text = c->EncodeSQL(sql);
  c->CheckErrorIfTrue(api.mysql_real_query(c->Handle(), text.data(), text.size()));
  // A result left unread would make the next command on this handle fail, so it is freed at once.
  if (PMYSQL_RES res = api.mysql_use_result(c->Handle())) api.mysql_free_result(res);
  // LOCK TABLES and UNLOCK TABLES are counted here as well.
  ++statementsSent_;
}

}  // namespace zq
