// Catalogue questions as data sets: TZqMetaData names the metadata kinds,
// the restriction names of each kind and the fixed column layout of each
// answer, answers the two self-describing kinds ("metadatakinds",
// "restrictions") itself, and builds WHERE conditions from restriction
// values. A database specialisation (the MySQL metadata class) answers the
// catalogue kinds by running its own queries through the record set.
//
// Invariants:
// - Kinds are matched trimmed and lower-cased by the public GetMetaData;
//   a kind outside the table, and a kind the class does not support,
//   raise the general Exception "Unsupported metadata kind".
// - Restrictions are lines "NAME=value"; names match ignoring ASCII case.
// - A restriction value reaches SQL only as a string literal written by the
//   connection's EscapeQuoteText, so the literal ends where the value ends
//   whatever the value holds; never by doubling quotes alone on a dialect
//   with backslash escapes.
// - The record set (made by the subclass's CreateRecordSet) is created on
//   first need, since a constructor cannot reach the subclass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/ZqAccess.h"
#include "access/ZqLoader.h"
#include "memdata/MemData.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind";
inline constexpr const char* SRestrictionMustBeSet = "%s restriction must be set";
}  // namespace daconsts

// Lines "NAME=value".
using TRestrictions = std::vector<std::string>;
// The value of the first line whose name matches (ASCII case ignored); empty
// when none.
std::string RestrictionValue(const TRestrictions& restrictions, std::string_view name);

class TZqMetaData {
 public:
  TZqMetaData();
  TZqMetaData(const TZqMetaData&) = delete;
  TZqMetaData& operator=(const TZqMetaData&) = delete;
  virtual ~TZqMetaData();

  // The public entry: closes the previous answer, gives the record set the
  // connection and transaction, and dispatches on the trimmed, lower-cased
  // kind. The answer belongs to this object.
  TData* GetMetaData(TZqConnection* connection, TZqTransaction* transaction, const std::string& kind,
                     const TRestrictions& restrictions);

  virtual std::unique_ptr<TZqRecordSet> CreateRecordSet();
  // kind arrives lower-cased.
  virtual TData* GetMetaData(const std::string& kind, const TRestrictions& restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void GetMetaDataKindsList(std::vector<std::string>& list);
  virtual TData* GetMetaDataKinds();
  virtual void CreateRestrictionsFields();
  virtual void GetRestrictionsList(std::vector<std::string>& list, const std::string& kind);
  virtual TData* GetRestrictions(const TRestrictions& restrictions);
  virtual void CreateTablesFields();
  virtual TData* GetTables(const TRestrictions& restrictions);
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(const TRestrictions& restrictions);
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(const TRestrictions& restrictions);
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(const TRestrictions& restrictions);
  virtual void CreateIndexesFields();
  virtual TData* GetIndexes(const TRestrictions& restrictions);
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(const TRestrictions& restrictions);
  virtual void CreateConstraintsFields();
  virtual TData* GetConstraints(const TRestrictions& restrictions);
  virtual void CreateConstraintColumnsFields();
  virtual TData* GetConstraintColumns(const TRestrictions& restrictions);
  virtual TData* GetDatabases(const TRestrictions& restrictions);
  virtual void CreateDatabasesFields();
  virtual TData* GetDataTypes(const TRestrictions& restrictions);
  virtual TData* GetUsers(const TRestrictions& restrictions);
  virtual TData* GetRoles(const TRestrictions& restrictions);
  virtual TData* GetUDTs(const TRestrictions& restrictions);
  virtual TData* GetPackages(const TRestrictions& restrictions);

  // ---- for subclasses ----
  // A column of the result layout: data type 1 (text of length), 9
  // (integer) or 32 (memo).
  void AddField(const std::string& name, uint16_t dataType, int length = 0);
  // Values of the record set's current row (through QueryHelper) into
  // ResultHelper's buffer; field numbers are 1-based.
  void CopyRecord(const std::vector<int>& sourceFieldNos, const std::vector<int>& destFieldNos);
  // Comma-separated names, trimmed and upper-cased, sorted, duplicates
  // dropped; one empty entry when none.
  static void ParseNameList(const std::string& text, std::vector<std::string>& list);
  // Appends "column = '<value>'" (or "column IS NULL" for an empty value
  // with allowNull) to where, joined with " AND ". The value is normalised
  // as a plain name and written by the connection's EscapeQuoteText.
  void AddRestrictionCondition(std::string& where, const std::string& column, bool allowNull,
                               const std::string& value);

  TZqRecordSet* GetRecordSet();
  TMemData* GetResultData() const { return ResultData.get(); }
  TDataHelper& GetResultHelper() { return *ResultHelper; }
  TDataHelper& GetQueryHelper();

  std::string Operator = "=";

 protected:
  // Clears the layout, runs build, lays the records out and opens the
  // result with an allocated row buffer.
  void StartResult(void (TZqMetaData::*build)());
  TData* FinishResult();
  [[noreturn]] static void RaiseUnsupported();

  std::unique_ptr<TMemData> ResultData;
  std::unique_ptr<TDataHelper> ResultHelper;
  std::unique_ptr<TZqRecordSet> RecordSet;
  std::unique_ptr<TDataHelper> QueryHelper;
};

}  // namespace zq
