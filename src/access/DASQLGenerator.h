// The SQL generator of record sets: the statements a record set needs
// besides the user's own query (INSERT, UPDATE and DELETE of one row of the
// updating table, refresh by key, quick refresh, the key select of smart
// fetch, refresh of several rows) and the record-count wrapper that the
// Python cursor runs for its row count. Each statement comes with its list
// of generated parameters (TDAParamsInfo), which says which field value,
// old or new, binds to which marker.
//
// Invariants:
// - A statement is written into six builders (head, fields, middle, values,
//   condition, tail) and joined once by AssembleSQL; every form supplies its
//   own line breaks and blanks. Each statement starts with Clear.
// - Names reach the text only through the dialect (NormalizeName, the field
//   descriptor's quoted name, Quote): with property 21 of the command every
//   identifier is quoted. Field values never reach the text: every value is
//   a parameter marker ("?" while UseUnnamedParams, as the constructor sets
//   it); a null key value is written as IS NULL without a parameter.
// - StartPos/EndPos of a generated parameter are 1-based positions in the
//   builder that received its marker (SQLText); GetParamOffset turns them
//   into positions in the assembled text.
// - The texts the record set owns (its SQL, the rows prefix and suffix)
//   are code the program built or the user wrote; the clause routines of
//   the lexer splice only the generator's own conditions into them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/ZqAccess.h"
#include "access/ZqParams.h"
#include "access/ZqRecordSet.h"
#include "access/ZqSQLInfo.h"
#include "support/CLRClasses.h"
#include "support/SysUtils.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SNoKeyFields = "Key fields not found";
inline constexpr const char* SBadTableInfoName = "TableInfo name must be provided";
inline constexpr const char* SBadStatementType = "Bad statement type";
inline constexpr const char* SEmptySQLStatement = "No SQL statement provided";
inline constexpr const char* SOnlySelectAllowed = "Only SELECT statement is allowed";
inline constexpr const char* SNoDataToFetch = "There is no data to fetch";
inline constexpr const char* SRecordNotFound = "Record is not found";
inline constexpr const char* SFieldsNotCorresponding =
    "Fields of received result set do not correspond to fields of source dataset";
}  // namespace daconsts

// Failures of smart fetch and of the statements it needs.
class ESmartFetchError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ESmartFetchError"; }
};

// Statement types of GenerateSQL.
enum : int {
  _stInsert = 1,
  _stUpdate = 2,
  _stDelete = 3,
  _stLock = 4,
  _stRefresh = 5,
  _stRefreshCheckDeleted = 6,  // parameters of a refresh of several rows
  _stRefreshQuick = 7,
  _stKeySelect = 8,
  _stRecCount = 10,
};

// What the generator asks of its owner: the record buffers and the query
// texts. The base answers of the hooks are those of the table; the
// abstract ones raise "must be overriden".
class TSQLGeneratorService {
 public:
  TSQLGeneratorService() = default;
  TSQLGeneratorService(const TSQLGeneratorService&) = delete;
  TSQLGeneratorService& operator=(const TSQLGeneratorService&) = delete;
  virtual ~TSQLGeneratorService() = default;

  // A general Exception with msg.
  [[noreturn]] virtual void RaiseError(const std::string& msg);
  virtual uint8_t* GetOldRecordBuffer();
  virtual uint8_t* GetNewRecordBuffer();
  virtual bool IsBlobDataChanged(TFieldDesc* /*field*/) { return false; }
  // Hooks the generator does not call.
  virtual int32_t GetHookValue1() { return 0; }
  virtual int32_t GetHookValue2() { return 0; }
  virtual std::string GetHookText() { return {}; }
  virtual bool ParamNameInUse(const std::string& /*name*/) { return false; }
  virtual std::string GetUserSQL();
  virtual std::string GetFinalSQL();
  // The filter text of a table statement; only a dialect's generator reads
  // it (the Python service answers the empty text).
  virtual std::string GetFilterSQL();
};

using TSQLGeneratorServiceClass = std::unique_ptr<TSQLGeneratorService> (*)();

// The record set's information for refreshing several rows by key.
struct TRowsInfo {
  // Parameters of the query itself, positions 1-based in the query text
  // (no builder); PrepareRefreshRowsSQL moves those behind the place of
  // the key condition to the tail.
  TDAParamsInfo Params;
  TFieldDescArray KeyFields;
  std::string RowsPrefix;
  std::string RowsSuffix;
};

// The abstract generator interface of record sets.
class TSQLGenerator {
 public:
  TSQLGenerator() = default;
  TSQLGenerator(const TSQLGenerator&) = delete;
  TSQLGenerator& operator=(const TSQLGenerator&) = delete;
  virtual ~TSQLGenerator() = default;

  virtual std::unique_ptr<TSQLGenerator> Clone() = 0;
  virtual std::string GenerateTableSQL(const std::string& tableName, const std::string& orderFields) = 0;
  virtual std::string GenerateRecCountSQL(bool useUserSQL) = 0;
  virtual std::string GenerateSelectValues(const std::string& values) = 0;
  virtual std::string GenerateEmptyTableSQL(const std::string& tableName) = 0;
  virtual std::string GenerateFalseCondition() = 0;
  virtual std::string GenerateSmartFetchKeySQL(const TFieldDescArray& dataFields) = 0;
  // rowCount rows of the item list from firstRow (fewer at its end).
  virtual std::string GenerateRefreshRowsSQL(TRowsInfo& rowsInfo, TDAParamsInfo& params, int rowCount,
                                             TItemHeader* firstRow) = 0;
  virtual void PrepareRefreshRowsSQL(const std::string& sql, TRowsInfo& rowsInfo) = 0;
};

class TDASQLGenerator;
using TSQLGeneratorClass = std::unique_ptr<TDASQLGenerator> (*)(TSQLGeneratorServiceClass serviceClass);

template <class G>
std::unique_ptr<TDASQLGenerator> NewSQLGenerator(TSQLGeneratorServiceClass serviceClass) {
  return std::make_unique<G>(serviceClass);
}

class TDASQLGenerator : public TSQLGenerator {
 public:
  static constexpr int kBuilderCapacity = 100;

  explicit TDASQLGenerator(TSQLGeneratorServiceClass serviceClass);
  ~TDASQLGenerator() override;

  // ---- the TSQLGenerator interface ----
  std::unique_ptr<TSQLGenerator> Clone() override;
  // orderFields is written into the statement as SQL: a list of names the
  // program built, never a value.
  std::string GenerateTableSQL(const std::string& tableName, const std::string& orderFields) override;
  std::string GenerateRecCountSQL(bool useUserSQL) override;
  std::string GenerateSelectValues(const std::string& values) override { return "SELECT " + values; }
  std::string GenerateEmptyTableSQL(const std::string& tableName) override;
  std::string GenerateFalseCondition() override;
  std::string GenerateSmartFetchKeySQL(const TFieldDescArray& dataFields) override;
  std::string GenerateRefreshRowsSQL(TRowsInfo& rowsInfo, TDAParamsInfo& params, int rowCount,
                                     TItemHeader* firstRow) override;
  void PrepareRefreshRowsSQL(const std::string& sql, TRowsInfo& rowsInfo) override;

  // ---- virtual operations ----
  virtual void Clear();
  virtual bool IsFieldNull(TFieldDesc* field, bool useOld, uint8_t* newRecord, uint8_t* oldRecord,
                           TZqRecordSet* recordSet);
  virtual bool FieldIsNull(TFieldDesc* field, bool useOld);
  virtual bool IsFieldChanged(TFieldDesc* field, TZqRecordSet* recordSet, uint8_t* newRecord, uint8_t* oldRecord);
  virtual bool FieldChanged(TFieldDesc* field);
  virtual std::string GetFieldTableName(TFieldDesc* field);
  virtual std::string GenerateFieldAlias(const std::string& text) { return "_" + text; }
  virtual int32_t MaxParamNameLength() { return 2147483647; }
  virtual char ParamMarker() { return ':'; }
  virtual bool GetUseUnnamedParams() { return UseUnnamedParams; }
  virtual std::string GetUnnamedParamMarker() { return "?"; }
  virtual TDAParamInfo* AddParam(TDAParamsInfo& params, AnsiStringBuilder& builder, TFieldDesc* field,
                                 int statementType, uint8_t direction, int index, bool old, bool allowDuplicate);
  virtual void AddFieldToInsert(TDAParamsInfo& params, TFieldDesc* field, int index);
  virtual void AddFieldToUpdateSet(TDAParamsInfo& params, TFieldDesc* field, int index);
  virtual void AddFieldToRefreshSelect(TFieldDesc* field);
  virtual void AddFieldToCondition(TDAParamsInfo& params, AnsiStringBuilder& builder, TFieldDesc* field,
                                   int statementType, int index);
  virtual void GenerateInsertSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index,
                                 bool modifiedFieldsOnly);
  virtual void GenerateUpdateSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index,
                                 bool modifiedFieldsOnly);
  virtual void GenerateDeleteSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields, int index);
  virtual void GenerateLockSQL(TDAParamsInfo& /*params*/, const TKeyAndDataFields& /*fields*/, int /*index*/) {}
  virtual void GenerateRefreshSelectSQL(const TKeyAndDataFields& fields);
  virtual void GenerateRefreshFromSQL();
  virtual void GenerateRefreshSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields);
  virtual void GenerateRefreshQuickSQL(TDAParamsInfo& params, const TKeyAndDataFields& fields);
  virtual void GenerateKeySelectSQL(const TKeyAndDataFields& fields);
  virtual void GenerateConditions(TDAParamsInfo& params, AnsiStringBuilder& builder, int statementType,
                                  const TKeyAndDataFields& fields, int index);
  // The field index a generated alias encodes ("_<n>"), -1 for any other.
  virtual int GetFieldIndexFromAlias(const std::string& alias);
  // Entry point: Params is cleared and filled; empty text without an
  // updating table, for the lock of the base class and for an UPDATE
  // without changed fields.
  virtual std::string GenerateSQL(TDAParamsInfo& params, int statementType, bool modifiedFieldsOnly, int index = -1);

  // ---- non-virtual ----
  void SetRecordSet(TZqRecordSet* recordSet);
  TZqRecordSet* GetRecordSet() const { return RecordSet; }
  TZqCommand* GetCommand() const { return Command; }
  TSQLGeneratorService* GetService() const { return Service.get(); }
  TSQLGeneratorServiceClass GetServiceClass() const { return serviceClass_; }
  TZqConnection* GetConnection() const;
  TSQLInfo* GetSQLInfo() const;
  bool GetQuoteNames() const;
  bool QualifyRefreshKeys() const;
  // The field's quoted name, with the table's alias (or name) and "." when
  // qualify is set, the query reads more than one table and the field
  // belongs to one.
  std::string GetActualFieldName(TFieldDesc* field, bool qualify);
  std::string AssembleSQL() const;
  // Length of the builders before the parameter's builder.
  int32_t GetParamOffset(const TDAParamInfo& paramInfo) const;
  // sql with its ORDER BY list replaced (removed when fields is empty).
  std::string SetOrderBy(const std::string& sql, const std::string& fields);

  bool UseUnnamedParams = true;

 protected:
  // The text that follows " AS ": unchanged when it needs no quotes and
  // names are not all quoted, else quoted by the dialect.
  std::string AliasName(const std::string& name);
  // The table entry as written in statements (NormalizeName).
  std::string TableName(TZqTableInfo* table);
  // The record set's own SQL text: the user's text kept while smart fetch
  // runs a generated statement, else the command's text.
  std::string RecordSetSQL() const;
  TSQLParserClass ParserClass() const;
  uint8_t* OldRecord();
  uint8_t* NewRecord();
  // The key condition of a field with its row value, for several rows.
  void AddRowCondition(TDAParamsInfo& params, TFieldDesc* field, uint8_t* record, int rowIndex);

  std::unique_ptr<TSQLGeneratorService> Service;
  TZqRecordSet* RecordSet = nullptr;  // not owned
  TZqCommand* Command = nullptr;      // not owned
  TZqTableInfo* TableInfo = nullptr;  // not owned
  AnsiStringBuilder HeadText{kBuilderCapacity};
  AnsiStringBuilder FieldsText{kBuilderCapacity};
  AnsiStringBuilder MidText{kBuilderCapacity};
  AnsiStringBuilder ValuesText{kBuilderCapacity};
  AnsiStringBuilder CondText{kBuilderCapacity};
  AnsiStringBuilder TailText{kBuilderCapacity};

 private:
  TSQLGeneratorServiceClass serviceClass_;
  uint8_t* oldRecord_ = nullptr;
  uint8_t* newRecord_ = nullptr;
  bool oldRecordTaken_ = false;
  bool newRecordTaken_ = false;
};

}  // namespace zq
