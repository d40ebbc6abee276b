// The abstract result set of the data-access core: TZqRecordSet ties the
// in-memory row store (TMemData) to a command. It executes the command,
// has the subclass describe the result's columns, fills the row store block
// by block from the command's cursor (all at once or on demand), applies the
// data-type map rules of the record set and the connection to its fields
// (TZqFieldDesc), and answers which table generated statements update and
// which fields identify a row there.
//
// Invariants:
// - The command is made by the subclass's CreateCommand on first need (the
//   constructor cannot reach a virtual); Create<T>() makes it at once.
//   Destructors cannot reach the subclass's InternalClose either: a
//   subclass that frees server-side handles there closes in its own
//   destructor.
// - Rows enter the item list only through InternalFetch: a block of
//   FetchRows slots is filled by FetchBlock and then linked. A step that
//   raises leaves the list exactly as it was (first and last item restored,
//   the block's complex values released, the block returned).
// - A short block (fewer than FetchRows rows) sets AllRowsFetched; a full
//   last block is followed by a step that fetches 0 rows and ends the cursor.
// - With UniDirectional only one block is kept: each step reuses it.
// - Converted reads and writes zero the destination before the converter
//   runs, so a converter that writes nothing leaves zeros, never old bytes;
//   a failure names the field ("Field: <name>\r\n...").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/ZqAccess.h"
#include "access/ZqCommand.h"
#include "access/ZqSQLInfo.h"
#include "crypto/ZqEncryption.h"
#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

class TDASQLGenerator;
class TSmartFetchInfo;
class TZqValueEncryptor;
// Frees the smart-fetch state (defined with it, in ZqRecordSetSmartFetch.cpp).
struct TSmartFetchInfoDeleter {
  void operator()(TSmartFetchInfo* info) const;
};

namespace daconsts {
inline constexpr const char* SFetchCanceled = "Query opening was canceled during data fetching";
inline constexpr const char* SUniDirectionalIndexFieldNames = "IndexFieldNames must be empty when UniDirectional is True";
inline constexpr const char* SWrongUpdatingTable = "Wrong UpdatingTable value - table %s is unknown";
}  // namespace daconsts

// Record-set property ids.
enum : int32_t {
  propUniDirectional = 10,
  propFetchRows = 11,
  propFetchAll = 12,
  propLongStrings = 14,
  propFlatBuffers = 15,
  propIndexFieldNames = 17,
  propQualifyRefreshKeys = 30,
  propFetchAllLocked = 33,
  propRecordSetFlag37 = 37,
  propRecordSetFlag38 = 38,
  propRecordSetValue39 = 39,
  propRecordSetIgnored41 = 41,
  propEncryptedFields = 42,
  propKeysOfAllTables = 84,
  propTableFieldsOnly = 85,
  propKeyFields = 86,
  propUpdatingTable = 87,
  propRecordSetText89 = 89,
  propRecordSetFlag90 = 90,
  propTrackChanges = 94,
};

// A column of a record set: its database type and its mapping state.
class TZqFieldDesc : public TFieldDesc {
 public:
  explicit TZqFieldDesc(const TDataClassInfo* dataClass) : TFieldDesc(dataClass) {}

  // The mapped length and type while an on-demand converter is set.
  int GetLength() const override { return OnDemandConverter ? MappedLength : Length; }
  uint16_t GetDataType() const override { return OnDemandConverter ? OnDemandConverter->DestType : DataType; }
  // The source must be a TZqFieldDesc.
  void Assign(const TFieldDesc& source) override;
  const TZqFieldDesc* AsZqFieldDesc() const override { return this; }
  TZqFieldDesc* AsZqFieldDesc() override { return this; }
  // index 0: quoted only where the dialect needs it; 1: always quoted.
  // Cached per index.
  virtual std::string GetQuotedName(TSQLInfo& sqlInfo, int index);

  uint16_t DBType = 0;
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  TZqMapRule* MapRule = nullptr;  // not owned
  int32_t MappedLength = -1;
  int32_t MappedScale = -1;
  bool MappedHasValueLen = false;
  TOnDemandConverter* OnDemandConverter = nullptr;  // not owned
  TZqTableInfo* TableInfo = nullptr;                // not owned
  std::array<std::string, 2> QuotedNames;
  // Field-value encryption: the two operations bound to the record set's
  // encryptor, and the field's position among the encrypted fields (bit
  // position mod 8 of byte position div 8); -1 when not encrypted.
  TFieldEncryptMethod EncryptMethod;
  TFieldDecryptMethod DecryptMethod;
  int32_t EncryptedPosition = -1;
};

using TFieldDescArray = std::vector<TFieldDesc*>;

// What generated statements receive: the key fields, then the data fields.
struct TKeyAndDataFields {
  TFieldDescArray KeyFieldDescs;
  TFieldDescArray DataFieldDescs;
};

class TZqRecordSet : public TMemData {
 public:
  using TExecuteNotify = std::function<void(TZqRecordSet& recordSet, bool success)>;
  using TBeforeFetchNotify = std::function<void(TZqRecordSet& recordSet, bool& cancel)>;
  using TRecordSetNotify = std::function<void(TZqRecordSet& recordSet)>;
  // Names of the key fields of a table (the base GetTableKeyFields asks it).
  using TKeyFieldNamesHandler = std::function<void(TZqTableInfo* table, std::vector<std::string>& names)>;

  // Makes a record set with its command.
  template <class T>
  static std::unique_ptr<T> Create() {
    std::unique_ptr<T> r(new T());
    static_cast<TZqRecordSet*>(r.get())->GetCommand();
    return r;
  }
  template <class T>
  static std::unique_ptr<TZqRecordSet> NewRecordSet() {
    return Create<T>();
  }

  TZqRecordSet();
  ~TZqRecordSet() override;

  // ---- overrides of the row store ----
  void SetTrimFixedStrings(bool value) override;
  void InternalPrepare() override;
  void InternalUnprepare() override;
  void InternalOpen() override { InternalOpen(false); }
  void InternalClose() override;
  void CreateDataObjects() override;
  void FreeDataObjects() override;
  void InitRecordSize() override;
  void CreateFieldDescs() override {}
  void Prepare() override;
  void Unprepare() override;
  void Reopen() override;
  bool GetConvertEOL() const override;
  void AttachParentData(TData* parent) override;
  TFieldDesc* CreateFieldDesc() override { return new TZqFieldDesc(&DataClass()); }
  void InitFieldDescs() override;
  // The record set's and the connection's data-type mapping rules applied
  // to the descriptors.
  void ApplyFieldMapRules();
  // Both drop the key and data field caches and the identity field, which
  // point at the descriptors being replaced; after a rebuild the updating
  // table and identity are worked out again.
  void InternalInitFields() override;
  void ClearFields() override;
  // The converted value of a mapped field in a new buffer (the caller frees
  // it with FreeConvertedValueBuf and the mapped type, which releases the
  // BLOB of a BLOB-typed value); the record value itself for any other field.
  uint8_t* GetFieldBufHook(const TFieldDesc* field, uint8_t* source, bool& nativeBuffer, bool& fixed,
                           bool& hasParent, uint16_t& dataType, int& valueLen) override;
  bool GetChanged(const TFieldDesc* field, uint8_t* recBuf) override;
  void SetChanged(const TFieldDesc* field, uint8_t* recBuf, bool value) override;
  void InitRecord(uint8_t* recBuf) override;
  void GetNextRecord(uint8_t* recBuf) override;
  void GetPriorRecord(uint8_t* recBuf) override;
  void DeleteRecord() override;
  void FilterUpdated() override;
  void CheckIndexFieldNames() override;
  void InitSortColumn(TSortColumn& column) override;
  bool Fetch(bool fetchBack) override;
  void SortItems() override;

  // ---- field values with conversion ----
  // source: the field's value in a record (record + DataOffset); dest is
  // written in the mapped type (zero-filled first; for dtBlob, dtMemo and
  // dtWideMemo it must hold a BLOB, which the converter fills or replaces by
  // reference). Without an on-demand converter these are
  // the row store's GetFieldData / PutFieldData.
  virtual void GetConvertedFieldData(const TFieldDesc* field, const uint8_t* source, void* dest, int& valueLen);
  // dest: the field's place in a record; lenWord its length word or nullptr;
  // source a value of the mapped type.
  virtual void PutConvertedFieldData(const TFieldDesc* field, uint8_t* dest, uint8_t* lenWord, const void* source,
                                     int valueLen, int& outLen);
  // The other name of GetFieldBufHook.
  uint8_t* GetConvertedFieldBuf(const TFieldDesc* field, uint8_t* source, bool& nativeBuffer, bool& fixed,
                                bool& hasParent, uint16_t& dataType, int& valueLen) {
    return GetFieldBufHook(field, source, nativeBuffer, fixed, hasParent, dataType, valueLen);
  }
  // Date values between the record's 8-byte date-time and the converters'
  // form (4 bytes for dtDate and dtTime, 8 for dtDateTime). For other types
  // value is answered unchanged. allocate: a new 8-byte buffer (free it with
  // FreeRecBuf); otherwise value itself is rewritten in place (it must hold
  // 8 bytes). fill True: the value is converted into the buffer; fill False:
  // the buffer is only zeroed, for a converter to write into (callers that
  // need the value in the converters' form pass True).
  uint8_t* DateTimeToInternalBuf(void* value, uint16_t dataType, bool allocate = true, bool fill = true) const;
  // external (converter form) into the record's date-time at recordValue.
  void InternalBufToDateTime(const void* external, void* recordValue, uint16_t dataType) const;

  // ---- own operations ----
  virtual void CreateCommand() = 0;
  virtual void SetCommand(std::unique_ptr<TZqCommand> command);
  virtual bool IsKeyOfAllTables() { return false; }
  virtual bool IdentityInKeys() { return false; }
  virtual void GetTableKeyFields(TFieldDescArray& list, bool allTables);
  virtual void GetTableDataFields(TFieldDescArray& list, bool allTables);
  virtual int FindTableForName(const std::string& /*name*/) { return -1; }
  virtual bool CommandReturnsRows();
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer();
  // Reads up to FetchRows rows of the open cursor into the block's item
  // slots (TBlockManager::ItemAt); count := rows written. At the end of the
  // cursor the subclass sets the command's cursor state to curFetched.
  virtual void FetchBlock(TBlockHeader* block, bool fetchBack, int& count);
  virtual void AfterFetchBlock(TBlockHeader* /*block*/, bool /*fetchBack*/) {}
  // Slots of the next block InternalFetch allocates (FetchRows here).
  virtual int32_t NextBlockRows() { return FetchRows; }
  virtual bool InternalFetch(bool fetchBack);
  virtual void ClearBlockComplexFields(TBlockHeader* block);
  virtual void CountFetchedRows(TBlockHeader* block, int count, bool fetchBack);
  virtual void DoBeforeFetch(bool& cancel);
  virtual void DoAfterFetch();
  virtual bool NeedInitFieldDescs() { return FieldDescs->Count() == 0; }
  virtual bool ResultShapeChanged() { return false; }
  virtual void ForceUnprepare();
  virtual void ExecuteCommand(int32_t iters = 1, int32_t offset = 0);
  virtual void GetUpdatingKeyInfo();
  virtual void InternalExecute(bool disableInitFields);
  virtual void FetchAll();
  virtual void BreakFetch() { Canceled = true; }
  virtual bool IsCommandIdle();
  virtual bool IsQuery() { return CommandReturnsRows(); }
  virtual void SetConnection(TZqConnection* connection);
  virtual void SetTransaction(TZqTransaction* transaction);
  virtual void SetSQL(std::string text);
  virtual bool SetProp(int32_t id, const Variant& value);
  virtual bool GetProp(int32_t id, Variant& value);
  virtual TOnDemandConverter* GetFieldMapConverter(const TFieldDesc* field, TZqMapRule*& rule);
  virtual TOnDemandConverter* GetMapOnDemandConverter(const std::string& name, uint16_t dataType,
                                                      TZqMapRule*& rule, uint16_t dbType, int32_t dbLength,
                                                      int32_t dbScale);

  // ---- non-virtual ----
  void InternalOpen(bool disableInitFields);
  void CheckFieldDescs();
  // The command, made on first need.
  TZqCommand* GetCommand() {
    if (!command_) MakeCommand();
    return command_.get();
  }
  TFetchConverter* GetMapFetchConverter(const std::string& name, uint16_t dbType, int32_t dbLength,
                                        int32_t dbScale);
  TZqTableInfo* GetUpdatingTableInfo();
  // Links count filled slots of block into the item list.
  void LinkFetchedBlock(TBlockHeader* block, int count, bool fetchBack);
  void GetKeyFieldDescs(TFieldDescArray& list, bool allTables = false);
  void GetDataFieldDescs(TFieldDescArray& list, bool allTables = false);
  void GetKeyAndDataFieldDescs(TKeyAndDataFields& fields, bool allTables = false);
  TZqMapRules* GetMapRules() {
    GetCommand();
    return MapRules.get();
  }
  TZqTablesInfo* GetTablesInfo() {
    if (!TablesInfo) CreateTablesInfo();
    return TablesInfo;
  }

  // ---- state ----
  bool UniDirectional = false;      // property 10
  int32_t FetchRows = 25;           // property 11 (the subclass sets its own)
  bool FetchAllRows = false;        // property 12
  bool FetchAllLocked = false;      // property 33
  bool AllRowsFetched = false;
  bool LongStrings = true;          // property 14
  bool FlatBuffers = true;          // property 15
  bool Flag37 = false;
  bool Flag38 = false;
  int8_t Value39 = 0;
  bool QualifyRefreshKeys = false;  // property 30
  bool KeysOfAllTables = false;     // property 84
  bool TableFieldsOnly = false;     // property 85
  std::string KeyFields;            // property 86
  std::string UpdatingTable;        // property 87
  std::string Text89;               // property 89
  bool Flag90 = true;               // property 90
  std::string EncryptedFields;      // property 42
  uint8_t* FetchBuffer = nullptr;   // the subclass's; malloc'ed, freed by FreeFetchBuffer
  int32_t FetchBufferSize = 0;
  TExecuteNotify AfterExecute;
  TBeforeFetchNotify BeforeFetch;
  TRecordSetNotify AfterFetch;
  TRecordSetNotify OnReopen;
  bool Canceled = false;
  int32_t RowsFetched = 0;
  bool TrackChanges = false;        // property 94
  int32_t ChangedBitsOffset = 0;
  bool InFetchBlock = false;
  TConvertInfo ConvertInfo;
  std::unique_ptr<TZqMapRules> MapRules;
  // The command's user text, kept while smart fetch runs generated
  // statements on the command (empty otherwise: the command holds it).
  std::string SavedSQL;
  // 3: stop after the current block (smart fetch).
  uint8_t SmartFetchState = 0;
  // Updating table and key fields.
  int32_t UpdatingTableIndex = 0;
  bool UpdatingTableAdded = false;
  TFieldDesc* IdentityField = nullptr;
  bool IdentityAmongKeys = false;
  TKeyFieldNamesHandler OnGetKeyFieldNames;

  // ---- smart fetch, record refresh, field encryption (ZqRecordSetSmartFetch.cpp) ----
  // SmartFetchState: 0 off (the default: nothing in this system switches
  // it on), 1 field description, 2 key query, 3 data rows by key.
  using TPrefetchSQLHandler = std::function<std::string(TZqRecordSet& recordSet)>;
  using TItemsRemovedNotify = std::function<void(TZqRecordSet& recordSet, int removed)>;
  // State 3: loads the data of the visited record's run of items by key.
  void RefreshRecord(uint8_t* recBuf, bool flag) override;
  // The command's SQL for the current smart-fetch state (rows from
  // firstRow for state 3).
  virtual void SetSmartFetchSQL(TItemHeader* firstRow, int rowCount);
  // The generator of smart-fetch statements; the base makes a
  // TDASQLGenerator whose service reads this record set's texts.
  virtual std::unique_ptr<TDASQLGenerator> CreateSQLGenerator();
  // Whether the result of a smart-fetch data query describes the same
  // fields as this record set; the base trusts the generated statement.
  virtual bool SmartFetchResultMatches() { return true; }
  void SmartFetchOpen();
  void SmartFetchClose();
  // Gives each field named in EncryptedFields the encryptor's operations;
  // refuses fields of other kinds or types, and names without an encryptor.
  void SetupFieldEncryption();
  // Decrypts in place the encrypted fields of the first count records of a
  // block just fetched.
  void DecryptFetchedRecords(TBlockHeader* block, int count);
  void DecryptFieldInRecord(TZqFieldDesc* field, uint8_t* recBuf);
  TSmartFetchInfo* GetSmartFetchInfo();
  TPrefetchSQLHandler PrefetchSQLHandler;
  TFieldDescArray PrefetchFields;
  TItemsRemovedNotify OnItemsRemoved;
  TZqValueEncryptor* Encryptor = nullptr;  // not owned
  std::unique_ptr<TSmartFetchInfo, TSmartFetchInfoDeleter> SmartFetchInfo;

 protected:
  // Resolves UpdatingTable against the tables list (active record set).
  void ResolveUpdatingTable();
  void ClearFieldCaches();
  // Releases the complex values of a block's first count slots.
  void FreeBlockComplexFields(TBlockHeader* block, int count);
  void CreateTablesInfo();
  void MakeCommand();
  // The rule of a column by name, then DB type (record set's, connection's).
  TZqMapRule* FindMapRule(const std::string& name, uint16_t dbType, int32_t dbLength, int32_t dbScale);
  [[noreturn]] void RaiseConvertError(const TFieldDesc* field, TConvertStatus status, const void* value,
                                      uint16_t dataType, int valueLen);

  std::unique_ptr<TZqCommand> command_;
  TZqTablesInfo* TablesInfo = nullptr;  // owned unless this is a clone
  bool ownsTablesInfo_ = false;
  std::array<TFieldDescArray, 2> keyFieldsCache_;
  std::array<bool, 2> keyFieldsFilled_{};
  std::array<TFieldDescArray, 2> dataFieldsCache_;
  std::array<bool, 2> dataFieldsFilled_{};
};

}  // namespace zq
