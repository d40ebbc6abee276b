// The base of bulk loaders and the record helper of data sets.
//
// TZqLoader inserts rows into one table column by column: the caller
// describes the columns, prepares, then hands values with PutColumnData
// (rows numbered from 1, filled in order: a value belongs to the row being
// filled or to the next one). The database loader (the MySQL one) stores the
// values, builds and sends the statements; the base fixes the checks, the
// reset and preparation steps and the properties 21 and 98.
//
// TDataHelper is one record buffer over a data set, for reading rows and
// appending rows by 1-based field number (the metadata object uses two).
//
// Invariants:
// - LastRow is the 0-based number of the row being filled, -1 before the
//   first value; LoadedRows counts rows loaded since Reset.
// - A column number outside 0..Count-1 and a row number other than the
//   current or the next one (and at least 1) are refused before anything
//   is stored.
// - A TDataHelper buffer owns the complex values (BLOBs, variants) that
//   InitRecord created until AppendRecord hands them to the data set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/ZqAccess.h"
#include "memdata/MemData.h"
#include "support/Variant.h"
#include "support/ZqTypes.h"

namespace zq {

namespace daconsts {
inline constexpr const char* SInvalidColumnNumber = "Invalid column number";
inline constexpr const char* SInvalidRowNumber = "Invalid row number";
inline constexpr const char* SPutDataOutsideEvent = "The PutColumnData method must be called from the OnPutData event only";
inline constexpr const char* STableNameNotDefined = "TableName must be defined";
}  // namespace daconsts

// Loader property ids.
enum : int32_t { propClearValuesAfterRow = 98 };

class TZqLoaderColumn {
 public:
  TZqLoaderColumn() = default;
  TZqLoaderColumn(const TZqLoaderColumn&) = delete;
  TZqLoaderColumn& operator=(const TZqLoaderColumn&) = delete;
  virtual ~TZqLoaderColumn() = default;

  virtual void SetDataType(uint16_t value) { DataType = value; }

  int32_t Index = -1;
  std::string Name;
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  int32_t Size = 0;
  int32_t DataSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
};

class TZqLoaderColumns : public TZqObjectList<TZqLoaderColumn> {
 public:
  TZqLoaderColumn* GetItems(int index) const { return Items(index); }
};

using TZqLoaderColumnClass = std::unique_ptr<TZqLoaderColumn> (*)();

class TZqLoader {
 public:
  TZqLoader();
  TZqLoader(const TZqLoader&) = delete;
  TZqLoader& operator=(const TZqLoader&) = delete;
  virtual ~TZqLoader();

  virtual void SetConnection(TZqConnection* connection) { Connection = connection; }
  virtual void SetTransaction(TZqTransaction* transaction) { Transaction = transaction; }
  // Index (the field's 0-based number), name and types from a record set
  // field; precision and scale for numeric types, sizes for the others.
  virtual void CreateColumnFromField(TZqLoaderColumn& column, const TFieldDesc& field);
  virtual void BeforePrepare() {}
  // Stores one value; the base keeps nothing.
  virtual void PutColumnValue(TZqLoaderColumn& /*column*/, int32_t /*row*/, const Variant& /*value*/) {}
  // Whether values may be handed now (the database loader answers whether
  // it runs inside its put-data callback).
  virtual bool IsPutDataAllowed() { return true; }
  virtual bool SetProp(int32_t id, const Variant& value);
  virtual bool GetProp(int32_t id, Variant& value);
  virtual TZqLoaderColumnClass GetColumnClass() { return &NewObjectOf<TZqLoaderColumn, TZqLoaderColumn>; }
  // Checks the table name, resets the counters, then BeforePrepare.
  virtual void Prepare();
  virtual void DoPrepare() { Prepare(); }
  virtual void Reset();
  virtual void Flush() {}
  virtual void Finish() {}
  // column: 0-based; row: 1-based.
  virtual void PutColumnData(int32_t column, int32_t row, const Variant& value);

  // A new column of the loader's column class, appended.
  TZqLoaderColumn* AddColumn();
  // A value that holds a shared object keeps one more reference of it.
  void AddRefSharedValue(const Variant& value);
  void ReleaseSharedValue(const Variant& value);

  TZqConnection* Connection = nullptr;    // not owned
  TZqTransaction* Transaction = nullptr;  // not owned
  std::string TableName;
  TZqLoaderColumns Columns;
  int32_t LastRow = -1;
  int32_t LoadedRows = 0;
  bool HasSharedValues = false;
  bool QuoteNames = false;           // property 21
  bool ClearValuesAfterRow = true;   // property 98
};

class TDataHelper {
 public:
  explicit TDataHelper(TData* data) : Data(data) {}
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;
  ~TDataHelper();

  void AllocBuffer();
  void InitRecord();
  void AppendRecord();
  // The next record into the buffer; False at the end.
  bool NextRecord();
  // fieldNo: 1-based.
  void GetFieldValue(int fieldNo, Variant& value);
  void SetFieldValue(int fieldNo, const Variant& value);
  uint8_t* RecBuf() const { return recBuf_; }

  TData* Data;  // not owned

 private:
  TFieldDesc* FieldOf(int fieldNo) const;
  void FreeBuffer();
  void ReleaseOwnValues();

  uint8_t* recBuf_ = nullptr;
  bool ownsValues_ = false;
};

}  // namespace zq
