// The MySQL bulk loader: rows handed in value by value become multi-row
// INSERT (INSERT IGNORE, REPLACE, optionally DELAYED) statements with the
// values inlined as literals, sent straight through the connection's API
// handle. A statement is sent when it would pass 160 KB (size mode) or when
// it holds RowsPerQuery rows; LOCK TABLES ... WRITE may surround the load.
//
// Invariants:
// - The statement buffer always starts with the head (verb, table, column
//   list); a statement is sent only when it holds at least one row.
// - Table and column names reach SQL only through the dialect's name
//   normalisation (quoted where MySQL needs it, every name with property
//   21); values only through the connection's literal writer.
// - Text is built in UTF-8 and converted as a whole by the connection when
//   sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/ZqLoader.h"
#include "support/Variant.h"

namespace zq {

class TMySQLConnection;

// Loader property ids of the MySQL loader.
enum : int32_t {
  propLock = 1024,
  propDelayed = 1025,
  propRowsPerQuery = 1026,
  propDuplicateKeys = 1027,
};

class TMySQLLoader : public TZqLoader {
 public:
  static constexpr size_t kStatementCapacity = 163840;

  TMySQLLoader();
  ~TMySQLLoader() override;

  void SetConnection(TZqConnection* connection) override;
  // A boolean field loads as a 32-bit integer column.
  void CreateColumnFromField(TZqLoaderColumn& column, const TFieldDesc& field) override;
  bool IsPutDataAllowed() override { return !head_.empty(); }
  bool SetProp(int32_t id, const Variant& value) override;
  bool GetProp(int32_t id, Variant& value) override;
  void Prepare() override;
  void Reset() override;
  // Appends the pending row and sends the statement.
  void Flush() override;
  void Finish() override;
  void PutColumnData(int32_t column, int32_t row, const Variant& value) override;

  bool Lock = false;             // property 1024
  bool Delayed = false;          // property 1025
  int32_t RowsPerQuery = 0;      // property 1026
  uint8_t DuplicateKeys = 0;     // property 1027: 0 insert, 1 ignore, 2 replace

  // The statement being built (UTF-8), for tests.
  const std::string& StatementText() const { return statement_; }
  int32_t StatementsSent() const { return statementsSent_; }

 protected:
  void PutColumnValue(TZqLoaderColumn& column, int32_t row, const Variant& value) override;

 private:
  std::string QuotedTable() const;
  void ResetStatement();
  void BuildRowValues();
  void AppendRow();
  void FlushStatement();
  void ExecuteSQL(const std::string& sql);

  TMySQLConnection* myConnection_ = nullptr;  // not owned
  std::string head_;
  std::string statement_;
  std::string row_;
  std::vector<Variant> values_;
  int32_t statementsSent_ = 0;
};

}  // namespace zq
