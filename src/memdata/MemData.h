// In-memory data: the internal data-type codes and their record slot sizes,
// field descriptors, TData (the abstract data source: record layout, typed
// field access, complex-field life cycle, open/close/prepare, clones) and
// TMemData (rows kept in memory as items of a doubly linked list).
//
// Record layout: the data area holds the slots of the top-level data
// fields, packed in field order (a dtWideString slot starts at an even
// offset); then one null byte per field (1 = NULL); RecordSize is rounded up
// to even. Calculated fields follow at RecordSize in the same way. Slots of
// pointer-holding types take sizeof(void*) bytes for the pointer. Slot
// contents are packed and read through LoadAt/StoreAt.
//
// Plug-in points: sorting, cached updates, filter expressions and field
// comparison live in later units that override the virtuals marked below;
// here only the default paths run (no sort fields, no cached updates, no
// filter expression) and asking for the others raises a "not available"
// error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memdata/Blob.h"
#include "memdata/BlockManager.h"
#include "memdata/MemLayout.h"
#include "memdata/StringHeap.h"
#include "support/DateTime.h"
#include "support/ZqTypes.h"

namespace zq {

// ---- internal data-type codes ----------------------------------------------

inline constexpr uint16_t dtUnknown = 0;
inline constexpr uint16_t dtString = 1;
inline constexpr uint16_t dtExtString = 2;
inline constexpr uint16_t dtWideString = 3;
inline constexpr uint16_t dtExtWideString = 4;
inline constexpr uint16_t dtFixedString = 5;
inline constexpr uint16_t dtFixedWideString = 6;
inline constexpr uint16_t dtInt8 = 7;
inline constexpr uint16_t dtInt16 = 8;
inline constexpr uint16_t dtInt32 = 9;
inline constexpr uint16_t dtInt64 = 10;
inline constexpr uint16_t dtUInt8 = 11;
inline constexpr uint16_t dtUInt16 = 12;
inline constexpr uint16_t dtUInt32 = 13;
inline constexpr uint16_t dtUInt64 = 14;
inline constexpr uint16_t dtSingle = 15;
inline constexpr uint16_t dtFloat = 16;
inline constexpr uint16_t dtExtended = 17;
inline constexpr uint16_t dtCurrency = 18;
inline constexpr uint16_t dtBCD = 19;
inline constexpr uint16_t dtFMTBCD = 20;
inline constexpr uint16_t dtDate = 21;
inline constexpr uint16_t dtTime = 22;
inline constexpr uint16_t dtDateTime = 23;
inline constexpr uint16_t dtSQLTimeStamp = 24;
inline constexpr uint16_t dtSQLTimeStampOffset = 25;
inline constexpr uint16_t dtBool = 26;
inline constexpr uint16_t dtBytes = 27;
inline constexpr uint16_t dtVarBytes = 28;
inline constexpr uint16_t dtExtBytes = 29;
inline constexpr uint16_t dtExtVarBytes = 30;
inline constexpr uint16_t dtBlob = 31;
inline constexpr uint16_t dtMemo = 32;
inline constexpr uint16_t dtWideMemo = 33;
inline constexpr uint16_t dtVariant = 34;
inline constexpr uint16_t dtArray = 37;
inline constexpr uint16_t dtGuid = 39;
inline constexpr uint16_t dtVector = 42;
inline constexpr uint16_t dtFloat16Vector = 43;
inline constexpr uint16_t dtFloat32Vector = 44;
inline constexpr uint16_t dtFloat64Vector = 45;
inline constexpr uint16_t dtInt8Vector = 46;
inline constexpr uint16_t dtUInt8Vector = 47;
inline constexpr uint16_t dtBitVector = 48;
inline constexpr uint16_t dtSparseVector = 49;
inline constexpr uint16_t dtSparseFloat16Vector = 50;
inline constexpr uint16_t dtSparseFloat32Vector = 51;
inline constexpr uint16_t dtSparseFloat64Vector = 52;
inline constexpr uint16_t dtSparseInt8Vector = 53;
inline constexpr uint16_t dtSparseUInt8Vector = 54;
inline constexpr uint16_t dtTimeOfDay = 251;
inline constexpr uint16_t dtTimeStampTime = 252;

// Record slot sizes that depend on the platform.
inline constexpr int kLenWordSize = 2;                 // 16-bit value length
inline constexpr int kPtrSlotSize = kPtrSize;          // BLOB, variant, vector, array, dtExtBytes
inline constexpr int kHeapSlotSize = kLenWordSize + kPtrSize;  // dtExtString, dtExtWideString, dtExtVarBytes
inline constexpr int kGuidLength = 38;                 // "{...}" text

// Kind argument of the date conversions.
enum TDateKind : int { dkDateTime = 0, dkRaw = 1, dkTime = 2, dkDate = 3 };

// Class-level questions of a data source class: the classification of data
// types and their slot sizes. A record set class answers through its own
// instance (static lifetime), which descriptors remember as DataClass.
class TDataClassInfo {
 public:
  virtual ~TDataClassInfo() = default;
  virtual bool IsBlobDataType(uint16_t dataType) const;
  virtual bool IsObjectDataType(uint16_t dataType) const;
  virtual bool IsSharedObjectDataType(uint16_t dataType) const;
  virtual bool IsComplexDataType(uint16_t dataType) const;
  virtual bool HasValueLen(uint16_t dataType) const;
  virtual int GetFieldDataSize(uint16_t dataType, int length) const;
  // The base data source class.
  static const TDataClassInfo& Base();
};

enum TFieldKind : uint8_t { fkData = 0, fkCalculated = 2, fkLookup = 3 };

class TZqFieldDesc;

class TFieldDesc {
 public:
  explicit TFieldDesc(const TDataClassInfo* dataClass);
  virtual ~TFieldDesc();
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;

  virtual int GetLength() const { return Length; }
  virtual uint16_t GetDataType() const { return DataType; }
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { SubDataType = value; }
  virtual void Assign(const TFieldDesc& source);
  // The data-access layer's descriptor when this is one, else null: read
  // for every value of a row, where a dynamic_cast would compare class
  // names at each level of the hierarchy.
  virtual const TZqFieldDesc* AsZqFieldDesc() const { return nullptr; }
  virtual TZqFieldDesc* AsZqFieldDesc() { return nullptr; }

  const TDataClassInfo* DataClass;
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  TSharedObject* ObjectType = nullptr;  // one reference held; released on destruction
  TFieldDesc* ParentField = nullptr;
  bool Updateable = true;
  std::string Name;
  std::string ActualName;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  uint16_t FieldNo = 0;
  int32_t CalcIndex = -1;
  int32_t Size = 0;
  int32_t Offset = 0;
  int32_t DataOffset = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool IsKey = false;
  bool Fixed = false;
  bool Hidden = false;
  bool NameDuplicated = false;
  TFieldKind FieldKind = fkData;
  bool IsAutoIncrement = false;
  bool IsBlob = false;
  bool IsObject = false;
  bool IsSharedObject = false;
  bool IsComplex = false;
  bool HasValueLen = false;
  bool HasParent = false;
};

// Field names compare case-insensitively (Unicode simple case folding of the
// UTF-8 text).
int CompareFieldNames(std::string_view a, std::string_view b);
bool SameFieldName(std::string_view a, std::string_view b);

// The ordered, owning list of a data source's descriptors.
class TFieldDescs : public TZqObjectList<TFieldDesc> {
 public:
  // Raises the list index error outside 0..Count-1.
  TFieldDesc* GetItems(int index) const { return Items(index); }
  TFieldDesc* FindField(std::string_view name) const;
};

inline constexpr const char* TFieldNameSeparator = "_";

// Bookmark: DataId (32-bit), item (pointer), record number (32-bit, -1 when
// there is no current row), packed.
struct TRecBookmark {
  static constexpr int kDataId = 0;
  static constexpr int kItem = 4;
  static constexpr int kRecNo = 4 + kPtrSize;
  static constexpr int kSize = 8 + kPtrSize;

  uint8_t Bytes[kSize] = {};

  int32_t DataId() const { return LoadAt<int32_t>(Bytes, kDataId); }
  void SetDataId(int32_t v) { StoreAt(Bytes, kDataId, v); }
  TItemHeader* Item() const { return LoadPtrAt<TItemHeader>(Bytes, kItem); }
  void SetItem(TItemHeader* v) { StoreAt(Bytes, kItem, v); }
  int32_t RecNo() const { return LoadAt<int32_t>(Bytes, kRecNo); }
  void SetRecNo(int32_t v) { StoreAt(Bytes, kRecNo, v); }
};

class TData;
class Variant;
class TFilter;
struct TExpressionNode;

// Options of field comparisons, one byte.
using TCompareOptions = uint8_t;
inline constexpr TCompareOptions coCaseInsensitive = 1;
inline constexpr TCompareOptions coPartialKey = 2;      // the first value must start the second
inline constexpr TCompareOptions coPartialCompare = 4;  // the first value must occur in the second
inline constexpr TCompareOptions coOrdinal = 8;         // by code, wins over coCaseInsensitive
inline constexpr TCompareOptions coNullsLast = 16;
// Options of a sort column's case mode: 1 (CIS) case-insensitive, 2 (BIN)
// ordinal, others none.
TCompareOptions CompareOptionsOfCaseMode(int caseMode);

// A float value rounded to `scale` decimal places the way dtFloat fields
// store it: halves away from zero; scale 0 or less, zero, and magnitudes of
// 2^50 and more unchanged.
double RoundToScale(double value, int scale);

using TRecordFilter = std::function<bool(uint8_t* recBuf)>;
using TDataNotify = std::function<void()>;
using TRecordNotify = std::function<void(uint8_t* recBuf)>;
using TCalcFieldsFill = std::function<void(uint8_t* dest, uint8_t* source)>;
using TApplyRecordHook = std::function<void(TItemStatus kind, TUpdateRecAction& action, bool lastOfKind)>;

class TData {
 public:
  TData();
  virtual ~TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;

  // ---- class-level questions ----
  virtual const TDataClassInfo& DataClass() const { return TDataClassInfo::Base(); }
  bool IsBlobDataType(uint16_t t) const { return DataClass().IsBlobDataType(t); }
  bool IsObjectDataType(uint16_t t) const { return DataClass().IsObjectDataType(t); }
  bool IsSharedObjectDataType(uint16_t t) const { return DataClass().IsSharedObjectDataType(t); }
  bool IsComplexDataType(uint16_t t) const { return DataClass().IsComplexDataType(t); }
  bool HasValueLen(uint16_t t) const { return DataClass().HasValueLen(t); }
  int GetFieldDataSize(uint16_t t, int length) const { return DataClass().GetFieldDataSize(t, length); }
  // A new descriptor of this data source's descriptor class.
  virtual TFieldDesc* CreateFieldDesc() { return new TFieldDesc(&DataClass()); }

  // ---- settings ----
  virtual void SetTrimFixedStrings(bool value) { TrimFixedChar = value; }
  virtual void SetTrimVarStrings(bool value) { TrimVarChar = value; }
  // Cached updates are not part of this build: only False is accepted.
  virtual void SetCachedUpdates(bool value);

  // ---- life cycle ----
  virtual void InternalPrepare() {}
  virtual void InternalUnprepare() {}
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData() { InitData(); }
  virtual void CreateDataObjects();
  virtual void FreeDataObjects();
  virtual void RefreshRecord(uint8_t* /*recBuf*/, bool /*flag*/) {}
  virtual void SyncWithParent();
  virtual void ParentDataChanged() { SyncWithParent(); }
  virtual void Prepare();
  virtual void Unprepare();
  virtual void Reopen();
  void Open();
  void Close();

  // ---- fields and layout ----
  virtual void InitRecordSize();
  virtual void CreateFieldDescs();
  virtual std::string GetArrayElementName(int index) const { return "[" + std::to_string(index) + "]"; }
  virtual int GetIndicatorItemSize() const { return 1; }
  virtual int GetIndicatorSize() const { return FieldDescs->Count() * GetIndicatorItemSize(); }
  virtual void InternalInitFields();
  virtual void InitFields() { InternalInitFields(); }
  virtual void ClearFields();
  virtual void InitFieldDescs();
  void MakeFieldNamesUnique();
  TFieldDesc* FindField(std::string_view name) const { return FieldDescs->FindField(name); }

  // ---- navigation state ----
  virtual bool GetEOF() const { return EOF_; }
  virtual bool GetBOF() const { return BOF_; }
  virtual int GetRecordCount() const { return RecordCount; }
  virtual int GetRecordNo() const { return -1; }
  virtual void SetRecordNo(int /*recNo*/) {}
  virtual bool GetUpdatesPending() const { return false; }
  virtual void SetUpdateRecordFilter(uint8_t value) { UpdateRecordFilter = value; }
  virtual bool GetConvertEOL() const { return false; }
  virtual bool IsFiltered() const;

  // ---- row change hooks ----
  virtual void DoInsertRecord(uint8_t* recBuf);
  virtual void DoDeleteRecord();
  virtual void DoUpdateRecord(uint8_t* recBuf);
  virtual void DoRevertRecord();
  virtual void DoAfterApplyUpdates();
  virtual void DoCancelUpdates();
  virtual void DoApplyRecord(TItemStatus kind, TUpdateRecAction& action, bool lastOfKind);

  // ---- filter expression (plug-in) ----
  virtual void SetFilterText(const std::string& text);
  const std::string& GetFilterText() const { return *FilterText; }
  // Parses FilterText; nothing to do for an empty text (MemFilterEval.cpp).
  virtual void ParseFilter();
  virtual void ReleaseParsedFilter();
  virtual bool FilterParsed() const;
  virtual bool FilterUsesCalcFields() const;
  virtual bool EvaluateFilter(uint8_t* recBuf);
  // The value of a filter tree node over FilterRecBuf; calcFlag is set when
  // a calculated or lookup field was read.
  void Eval(TExpressionNode* node, bool& calcFlag, Variant& result);
  std::shared_ptr<TFilter> Filter;

  // ---- records ----
  uint8_t* AllocRecBuf() const;
  static void FreeRecBuf(uint8_t* recBuf);
  virtual void InitRecord(uint8_t* recBuf);
  virtual bool GetNull(const TFieldDesc* field, uint8_t* recBuf);
  virtual void SetNull(const TFieldDesc* field, uint8_t* recBuf, bool value);
  virtual bool GetChanged(const TFieldDesc* /*field*/, uint8_t* /*recBuf*/) { return false; }
  virtual void SetChanged(const TFieldDesc* /*field*/, uint8_t* /*recBuf*/, bool /*value*/) {}
  // Reads one field into dest in its external form; returns the null state.
  // With dest nullptr only the null state is answered.
  virtual bool GetField(const TFieldDesc* field, uint8_t* recBuf, void* dest, int& valueLen,
                        bool nativeBuffer = true);
  // Copies a value from its place in a record (source = record + DataOffset)
  // into the caller's form.
  virtual void GetFieldData(const TFieldDesc* field, const uint8_t* source, bool nativeBuffer, void* dest,
                            int& valueLen);
  // Writes one field; source nullptr writes NULL. exact keeps dtFloat values
  // unrounded.
  virtual void PutField(const TFieldDesc* field, uint8_t* recBuf, const void* source, int valueLen,
                        bool nativeBuffer = true, bool exact = false);
  // Copies a caller value into its place (dest = record + DataOffset,
  // lenWord = record + Offset or nullptr).
  virtual void PutFieldData(const TFieldDesc* field, uint8_t* dest, uint8_t* lenWord, const void* source,
                            int valueLen, bool nativeBuffer = true, bool exact = false);
  // The value of a field in place and its attributes; the record set's hook
  // may replace it by a converted temporary buffer (nativeBuffer False: the
  // caller frees it with FreeRecBuf).
  uint8_t* GetFieldBuf(uint8_t* recBuf, const TFieldDesc* field, bool& nativeBuffer, bool& isNull, bool& fixed,
                       bool& hasParent, uint16_t& dataType, int& valueLen);
  virtual uint8_t* GetFieldBufHook(const TFieldDesc* field, uint8_t* source, bool& nativeBuffer, bool& fixed,
                                   bool& hasParent, uint16_t& dataType, int& valueLen);
  TSharedObject* GetFieldObject(const TFieldDesc* field, uint8_t* recBuf);

  // Sub-fields of object fields: no object field types exist in this
  // system, so these route to an object interface a later extension gives.
  virtual uint8_t* GetChildField(const TFieldDesc* field, uint8_t* recBuf, bool& ownedElsewhere, int& valueLen);
  virtual bool GetChildFieldIsNull(const TFieldDesc* field, uint8_t* recBuf);
  virtual void PutChildField(const TFieldDesc* field, uint8_t* recBuf, const void* source, int valueLen);

  // Date-time values between the record form and the external forms.
  virtual void ConvertDateToExternal(const void* source, void* dest, int kind) const;
  virtual void ConvertDateFromExternal(void* dest, const void* source, int kind) const;

  // ---- values as variants (DataVariant.cpp) ----
  // A value buffer (a field's value in a record) as a Variant by data type.
  virtual void GetDataAsVariant(const void* dataBuf, uint16_t dataLen, uint16_t dataType, uint16_t subDataType,
                                bool hasParent, bool fixed, Variant& value, bool useRollback);
  // A field of a record: Null, or its value.
  void GetFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value, bool useRollback = false);
  virtual void GetMappedFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, Variant& value,
                                       bool useRollback = false, bool heapAsInline = false);
  virtual void GetMappedDataAsVariant(const TFieldDesc* field, const void* dataBuf, uint16_t& dataLen,
                                      Variant& value, bool useRollback = false, bool heapAsInline = false);
  // Empty or Null makes the field null.
  virtual void PutFieldAsVariant(const TFieldDesc* field, uint8_t* recBuf, const Variant& value,
                                 bool unrounded = false);
  // lenPtr addresses the value's 16-bit length word (nullptr for types
  // without one); it may be unaligned.
  virtual void PutDataAsVariant(void* dataBuf, uint8_t* lenPtr, uint16_t dataType, uint16_t length, int scale,
                                bool hasParent, const Variant& value, bool unrounded);

  // ---- comparison (DataCompare.cpp) ----
  // Results order the first value against the second by their sign.
  int CompareFields(uint8_t* recBuf1, uint8_t* recBuf2, const TFieldDesc* field, TCompareOptions options,
                    bool mapped = false);
  int CompareWithField(const void* value, uint16_t valueLen, uint16_t valueType, const TFieldDesc* field,
                       uint8_t* recBuf, TCompareOptions options, bool mapped = false);
  virtual int CompareFieldValue(const void* value, int32_t valueLen, uint16_t valueType, const void* fieldValue,
                                uint16_t fieldValueLen, uint16_t fieldType, bool hasParent, bool fixed,
                                TCompareOptions options);
  // Narrow texts are UTF-8; wide texts UTF-16.
  static int CompareAnsiZ(const char* a, const char* b, TCompareOptions options);
  static int CompareAnsiStr(std::string_view a, std::string_view b, TCompareOptions options);
  static int CompareAnsiValue(std::string_view a, std::string_view b, TCompareOptions options);
  static int CompareWideValue(std::u16string_view a, std::u16string_view b, TCompareOptions options);
  static int CompareWidePrefix(std::u16string_view a, std::u16string_view b, TCompareOptions options);
  static int CompareWideStr(std::u16string_view a, std::u16string_view b, TCompareOptions options);
  static int CompareByteValues(const void* a, int32_t lenA, const void* b, int32_t lenB, TCompareOptions options);

  // ---- BLOBs ----
  TBlob* GetBlob(const TFieldDesc* field, uint8_t* recBuf);
  void SetBlob(const TFieldDesc* field, uint8_t* recBuf, TBlob* blob);
  uint64_t GetBlobSize(const TFieldDesc* field, uint8_t* recBuf, bool fromRollback = false, bool asUnicode = false);

  // ---- complex fields ----
  virtual void CreateComplexField(uint8_t* recBuf, const TFieldDesc* field);
  virtual void FreeComplexField(uint8_t* recBuf, const TFieldDesc* field);
  virtual void CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc* field);
  virtual void AddRefComplexFields(uint8_t* recBuf, bool createMissing = false);
  void CreateComplexFields(uint8_t* recBuf, bool withBlobs);
  void FreeComplexFields(uint8_t* recBuf, bool withBlobs);
  void CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs);

  // ---- rows (the row store gives them) ----
  virtual void GetRecord(uint8_t* recBuf);
  virtual void GetNextRecord(uint8_t* recBuf);
  virtual void GetPriorRecord(uint8_t* recBuf);
  virtual void PutRecord(uint8_t* recBuf);
  virtual void AppendRecord(uint8_t* recBuf);
  virtual void InsertRecord(uint8_t* recBuf);
  virtual void UpdateRecord(uint8_t* recBuf);
  virtual void DeleteRecord();
  virtual void RefreshCurrentRecord(uint8_t* recBuf);
  virtual void PostRecord(uint8_t* recBuf);
  virtual void CancelRecord(uint8_t* recBuf);

  // ---- positions and bookmarks ----
  virtual void SetToBegin();
  virtual void SetToEnd();
  virtual void GetBookmark(TRecBookmark* bookmark);
  virtual void SetToBookmark(const TRecBookmark* bookmark);
  virtual bool BookmarkValid(const TRecBookmark* bookmark);
  virtual int CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b);

  // ---- cached updates (plug-in; empty without them) ----
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual bool GetUpdatedOrDeletedPending() { return false; }
  virtual void SetCacheRecBufs(uint8_t* /*newBuf*/, uint8_t* /*oldBuf*/) {}
  virtual void ApplyUpdates(uint8_t /*kinds*/) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void GetOldRecord(uint8_t* /*recBuf*/) {}
  virtual void FilterUpdated() {}
  virtual void SetFilterRecBuf(uint8_t* /*recBuf*/) {}

  // ---- clones ----
  virtual void AttachParentData(TData* parent);
  virtual void DetachParentData();
  bool HasParentData() const { return Parent != nullptr; }
  void AddClone(TData* clone);
  void RemoveClone(TData* clone);
  void SyncClones();
  // Enters and returns the clone-list lock; nullptr without clones.
  std::recursive_mutex* LockClones();

  // ---- state (names as the data-access layers know them) ----
  bool Active = false;
  bool Prepared = false;
  bool CachedUpdates = false;
  bool LocalUpdate = false;
  bool InCacheProcessing = false;
  uint8_t* NewCacheRecBuf = nullptr;
  uint8_t* OldCacheRecBuf = nullptr;
  TDataNotify OnParentClose;
  TRecordNotify OnInsertRecord;
  TDataNotify OnDeleteRecord;
  TRecordNotify OnUpdateRecord;
  TDataNotify OnRevertRecord;
  TDataNotify OnAfterApplyUpdates;
  TDataNotify OnCancelUpdates;
  TApplyRecordHook OnApplyRecord;
  TDataNotify OnUpdatesApplied;
  bool AutoInitFields = true;
  bool TrimFixedChar = false;
  bool TrimVarChar = false;
  TDataNotify OnFieldsChanged;
  TRecordFilter OnRecordFilterA;
  TRecordFilter OnRecordFilterB;
  TRecordFilter OnPostFilter;
  uint8_t UpdateRecordFilter = 0x07;  // unmodified, updated, appended
  bool InPost = false;
  bool FilterStateUncached = false;
  std::shared_ptr<std::string> FilterText;
  bool HasBlobFields = false;
  bool HasComplexFields = false;
  TDataNotify OnFieldsCreated;
  TCalcFieldsFill OnCalcFieldsFill;
  int DataSize = 0;
  int RecordSize = 0;
  int CalcDataSize = 0;
  int CalcRecordSize = 0;
  uint8_t* FilterRecBuf = nullptr;
  std::shared_ptr<TStringHeap> StringHeap;
  bool EmptyStrToNull = false;
  bool EmptyWideStrToNull = false;
  int RecNoOffset = 0;
  int RecordCount = 0;
  bool BOF_ = true;
  bool EOF_ = true;
  std::shared_ptr<TFieldDescs> FieldDescs;
  TData* Parent = nullptr;

 protected:
  bool IsCalcField(const TFieldDesc* f) const { return f->FieldKind == fkCalculated; }
  uint8_t* NullByte(const TFieldDesc* field, uint8_t* recBuf) const;
  void ForEachComplexField(bool withBlobs, const std::function<void(const TFieldDesc*)>& fn) const;
  // Every BLOB object of a record's top-level data fields.
  void ForEachBlob(uint8_t* recBuf, const std::function<void(TBlob*)>& fn) const;
  int NumberCalcFields();

  std::unique_ptr<std::vector<TData*>> Clones;
  std::unique_ptr<std::recursive_mutex> ClonesLock;
};

// Process-wide hooks around closing a pooled connection; unassigned.
extern void (*StartHookProc)(int);
extern void (*EndHookProc)(void*);
void CallStartHook(int value);
void CallEndHook(void* value);

// One column of IndexFieldNames (sorting lives in MemSort.cpp).
struct TSortColumn {
  TFieldDesc* Field = nullptr;
  bool Descending = false;
  uint8_t SortKind = 0;  // 0 case-sensitive text, 1 case-insensitive (CIS), 2 binary (BIN)
};

class TMemData : public TData {
 public:
  TMemData();
  ~TMemData() override;

  // ---- own operations ----
  virtual void InitItem(TItemHeader* item);
  virtual void RemoveItem(TItemHeader* item);
  virtual void CheckIndexFieldNames() {}
  virtual bool Fetch(bool /*flag*/) { return false; }
  // ---- sorting (MemSort.cpp) ----
  virtual void SetIndexFieldNames(const std::string& text);
  virtual void InitSortColumn(TSortColumn& column);
  virtual void SortItems();
  virtual int GetSortColumnCount() const { return static_cast<int>(SortColumns.size()); }
  virtual TCompareOptions GetSortOptions(const TSortColumn& column) const;
  void ParseIndexFieldNames();
  int CompareRecords(uint8_t* rec1, uint8_t* rec2);
  // Moves the current row toward the end (direction > 0) or the head
  // (direction < 0) while it is out of sort order.
  void MoveItem(int direction);
  // The same for any row.
  void MoveRow(TItemHeader* item, int direction);
  void ExchangeItems(TItemHeader* i, TItemHeader* j);

  // ---- overrides ----
  void InitData() override;
  void FreeData() override;
  void CreateDataObjects() override;
  void FreeDataObjects() override;
  void SyncWithParent() override;
  bool GetEOF() const override { return !CurrentItem && EOF_; }
  bool GetBOF() const override { return !CurrentItem && BOF_; }
  int GetRecordNo() const override;
  void SetRecordNo(int recNo) override;
  // ---- cached updates (MemCachedUpdates.cpp) ----
  bool GetUpdatesPending() const override;
  bool GetUpdatedOrDeletedPending() override;
  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  void SetCacheRecBufs(uint8_t* newBuf, uint8_t* oldBuf) override;
  void SetUpdateRecordFilter(uint8_t value) override;
  void ApplyUpdates(uint8_t kinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(uint8_t* recBuf) override;
  // Recording under CachedUpdates: a new row, a row about to change, the
  // current row deleted.
  void CacheInsertedItem(TItemHeader* item);
  void CacheUpdatingItem(TItemHeader* item);
  void CacheDeleteCurrent();
  void RevertItem(TItemHeader* item);
  void RestoreRollback(TItemHeader* item);
  // Frees every entry with its saved copies and rollback items.
  void ReleaseUpdateCache();
  void Reopen() override;
  void AttachParentData(TData* parent) override;
  void DetachParentData() override;
  void InternalInitFields() override;
  void ClearFields() override;
  void GetRecord(uint8_t* recBuf) override;
  void GetNextRecord(uint8_t* recBuf) override;
  void GetPriorRecord(uint8_t* recBuf) override;
  void PutRecord(uint8_t* recBuf) override;
  void AppendRecord(uint8_t* recBuf) override;
  void InsertRecord(uint8_t* recBuf) override;
  void UpdateRecord(uint8_t* recBuf) override;
  void DeleteRecord() override;
  void PostRecord(uint8_t* recBuf) override;
  void SetToBegin() override;
  void SetToEnd() override;
  void GetBookmark(TRecBookmark* bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  bool BookmarkValid(const TRecBookmark* bookmark) override;
  int CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) override;
  void FilterUpdated() override;

  // ---- item list ----
  bool OmitRecord(TItemHeader* item);
  void ReorderItems(TItemHeader* item, int mode);
  void NumberItems(TItemHeader* first, bool noCount, bool backward);
  bool SetToItem(TItemHeader* item);
  TItemHeader* GetCurrentItem() const { return CurrentItem; }
  // Links a new item before the current row (at BOF before the first one,
  // at EOF after the last one) and makes it current.
  TItemHeader* InsertItem();
  // Links a new item after the last one (fetching) without moving.
  TItemHeader* AppendItem();
  void CallRecordEvent(TItemHeader* first = nullptr, TItemHeader* last = nullptr);
  void RemoveCurrentRecord();
  uint8_t* GetItemRecord(TItemHeader* item) const { return Item::Record(item); }

  // ---- state ----
  void* FirstCacheItem = nullptr;
  void* LastCacheItem = nullptr;
  int32_t DataId = 0;
  uint8_t* SortBuf1 = nullptr;
  uint8_t* SortBuf2 = nullptr;
  std::vector<TItemHeader*> RecNoCache;
  std::string IndexFieldNames;
  std::vector<TSortColumn> SortColumns;
  int32_t FetchCounter = 0;
  bool OrderSaved = false;
  TItemHeader* FirstItem = nullptr;
  TItemHeader* LastItem = nullptr;
  TItemHeader* CurrentItem = nullptr;
  std::shared_ptr<TBlockManager> BlockManager;

 protected:
  bool IsVisible(TItemHeader* item) { return !OmitRecord(item); }
  void LinkItemAfter(TItemHeader* item, TItemHeader* after);
  void LinkItemBefore(TItemHeader* item, TItemHeader* before);
  void FreeScratchBufs();
  // Unlinks and frees the current row, renumbering after it.
  void DropCurrentItem();
  // Gives the rollback copy of a row its own BLOB wherever it shares one
  // with the row that holds an open cached change.
  void SplitSharedBlobs(TItemHeader* item);
};

}  // namespace zq
