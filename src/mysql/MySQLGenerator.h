// The MySQL statement generator of record sets: the record-count statement
// of a query (COUNT over the select list, or over a derived table where the
// rows of the query are not one per matching row), the statement that reads
// a whole table (SELECT with LIMIT paging, or HANDLER ... READ), TRUNCATE
// TABLE, the lock statement (FOR UPDATE / LOCK IN SHARE MODE) and the key
// conditions, with TIMESTAMP columns and expression columns (no table) in
// MySQL's terms.
//
// Invariants:
// - Table names reach the text only through the dialect's name
//   normalisation (quoted where MySQL needs it, always with property 21);
//   the one inlined value (the latest TIMESTAMP of a quick refresh) is
//   written by the connection's literal writer.
// - HandlerIndex and the order-by text are SQL written by the program
//   (index names, comparisons), never values from outside.
// - The record-count statement is empty when the text has no SELECT or no
//   FROM after it; nothing raises there.
#pragma once

#include <cstdint>
#include <string>

#include "access/DASQLGenerator.h"
#include "mysql/MySqlInfo.h"

namespace zq {

namespace myconsts {
inline constexpr const char* STimestampFieldRequired = "Timestamp field required";
}  // namespace myconsts

class TCustomMySQLGenerator : public TDASQLGenerator {
 public:
  explicit TCustomMySQLGenerator(TSQLGeneratorServiceClass serviceClass);

  std::unique_ptr<TSQLGenerator> Clone() override;
  std::string GenerateTableSQL(const std::string& tableName, const std::string& orderFields) override;
  std::string GenerateRecCountSQL(bool useUserSQL) override;
  std::string GenerateEmptyTableSQL(const std::string& tableName) override;
  std::string GenerateFalseCondition() override;
  void AddFieldToUpdateSet(TDAParamsInfo& params, TFieldDesc* field, int index) override;
  void AddFieldToRefreshSelect(TFieldDesc* field) override;
  void AddFieldToCondition(TDAParamsInfo& params, AnsiStringBuilder& builder, TFieldDesc* field,
                           int statementType, int index) override;
  void GenerateLockSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index) override;
  void GenerateConditions(TDAParamsInfo& params, AnsiStringBuilder& builder, int statementType,
                          const TKeyAndDataFields& fields, int index) override;

  // The last data field that is an auto-updated TIMESTAMP; nullptr when none.
  static TFieldDesc* FindTimestampField(const TFieldDescArray& dataFields);

  // The record-count statement of a query text (empty when it is none).
  static std::string RecCountSQL(const std::string& sql, const TMyLexMode& mode = {});

  int32_t RowLimit = -1;   // rows of the table statement; -1: no limit
  int32_t RowOffset = 0;   // first row (from 0) of the table statement
  bool UseHandler = false;
  std::string HandlerIndex;
  bool CompareAllFields = false;
  uint8_t LockMode = 0;    // 0 FOR UPDATE, 1 LOCK IN SHARE MODE, other: neither

 private:
  // How the connection's session reads text now (defaults without one).
  TMyLexMode LexMode() const;
  // The largest value of the TIMESTAMP field among the fetched rows.
  bool LatestTimestamp(TFieldDesc* field, double& value);
};

}  // namespace zq
