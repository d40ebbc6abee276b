// Catalogue questions for MySQL servers: tables, columns, routines and
// their parameters, indexes, constraints and databases. On servers of major
// version 5 and later most kinds are one information_schema SELECT whose
// column aliases are the result layout (the record set is the answer);
// indexes, databases and every kind on older servers run SHOW statements
// whose rows are copied into the in-memory result.
//
// Invariants:
// - Restriction values reach SQL only as string literals written by the
//   connection's escaping (backslash mode of the server at that moment);
//   table and schema names of SHOW statements only through the dialect's
//   identifier quoting.
// - A missing required restriction raises "%s restriction must be set".
#pragma once

#include <memory>
#include <string>

#include "access/ZqMetaData.h"

namespace zq {

class TMySQLConnection;

class TMySQLMetaData : public TZqMetaData {
 public:
  std::unique_ptr<TZqRecordSet> CreateRecordSet() override;
  TData* GetTables(const TRestrictions& restrictions) override;
  TData* GetColumns(const TRestrictions& restrictions) override;
  TData* GetProcedures(const TRestrictions& restrictions) override;
  TData* GetProcedureParameters(const TRestrictions& restrictions) override;
  TData* GetIndexes(const TRestrictions& restrictions) override;
  TData* GetIndexColumns(const TRestrictions& restrictions) override;
  TData* GetConstraints(const TRestrictions& restrictions) override;
  TData* GetConstraintColumns(const TRestrictions& restrictions) override;
  TData* GetDatabases(const TRestrictions& restrictions) override;

  // ", "-joined string literals of the comma-separated, upper-cased items.
  std::string BuildQuotedList(const std::string& value);

 protected:
  virtual void CopyTablesData(const std::string& schema);
  virtual void CopyColumnsData(const std::string& schema, const std::string& table);
  virtual void CopyIndexesData(const std::string& schema);
  virtual void CopyIndexColumnsData(const std::string& schema);
  void CopyDatabasesData();

 private:
  TMySQLConnection* Connection();
  // Closes the record set, sets the text and opens it.
  void OpenQuery(const std::string& sql);
  TData* GetIndexData(const TRestrictions& restrictions, bool columns);
  std::string CurrentDatabase();
  static std::string Value(const TRestrictions& restrictions, const char* name);
  // The format's "%s" replaced by "WHERE " + where, or by nothing.
  static std::string WithWhere(const std::string& format, const std::string& where);
};

}  // namespace zq
