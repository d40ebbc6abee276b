// Data-type mapping: the conversion contract every value converter obeys
// (TConvertInfo, TConvertStatus and its messages, the size converters), the
// process-wide registry of database types (DBTypeInfos), user map rules, and
// the converter manager with its two open-addressing dictionaries (fetch
// converters: which internal type a mapped column is stored in; on-demand
// pairs: how values go between two internal types).
//
// Start-up: InitDataTypeMap() creates DBTypeInfos and the conversion format
// settings; a DBMS unit registers its types and builds its manager after it
// (see docs/ARCHITECTURE.md). After start-up everything here is read-only,
// so lookups take no lock.
//
// Invariants of the dictionaries: capacity is 0 or a power of two >= 4,
// Count <= capacity / 2 after every add, a slot whose HashCode is 0 is empty,
// and entries with one key lie on its probe path in the order they were
// added (unless the path wrapped past the last slot).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memdata/StringHeap.h"
#include "support/FormatSettings.h"
#include "support/SysUtils.h"
#include "support/ZqTypes.h"

namespace zq {

// ---- conversion contract ---------------------------------------------------

// Result of a value converter; the order is the order of precedence the
// converter families follow and indexes ConvertStatusMessages.
enum TConvertStatus : uint8_t {
  csSuccess = 0,
  csBinaryTruncated,
  csStringTruncated,
  csDataTruncated,
  csFractionTruncated,
  csInvalidBinaryValue,
  csInvalidBlobValue,
  csInvalidDataMapping,
  csInvalidValueScale,
  csValueOverflow,
  csValueOutOfRange,
  csInvalidBooleanValue,
  csInvalidGUIDValue,
  csInvalidIntervalValue,
  csInvalidDateTimeValue,
  csInvalidSQLTimeStampValue,
  csInvalidIntegerValue,
  csInvalidNumericValue,
};
inline constexpr int kConvertStatusCount = 18;

// Message format of each status (one "%s" for the offending value as text);
// csSuccess has the empty text.
extern const std::array<const char*, kConvertStatusCount> ConvertStatusMessages;
// The message of a status with the value filled in.
std::string ConvertStatusMessage(TConvertStatus status, std::string_view value);

// The one argument of every value converter. Source and Dest point at values
// in their storage form (see the converter families for each type); lengths
// are in characters for text and bytes for bytes.
struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;
  void* Source = nullptr;
  int32_t SourceOffset = 0;
  int32_t SourceLen = 0;
  int32_t SourceScale = 0;
  void* Dest = nullptr;
  int32_t DestOffset = 0;
  int32_t DestLen = 0;
  int32_t DestScale = 0;
  bool IgnoreConvertErrors = false;
  std::string Format;
  // Settings for text produced from numbers and dates; nullptr means the
  // process's default settings.
  const TFormatSettings* FormatSettings = nullptr;

  const TFormatSettings& Settings() const { return FormatSettings ? *FormatSettings : DefaultFormatSettings(); }
};

using TConvertFunc = TConvertStatus (*)(TConvertInfo& info);
using TSizeConvertFunc = int32_t (*)(int32_t value);

// The five size converters: the length or scale a converted column gets.
class TSizeConverters {
 public:
  static int32_t CopySize(int32_t value) { return value; }
  static int32_t DoubleSize(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) << 1); }
  static int32_t HalfSize(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) >> 1); }
  static int32_t ZeroSize(int32_t) { return 0; }
  static int32_t GuidSize(int32_t) { return 38; }
};

// ---- errors ---------------------------------------------------------------

namespace daconsts {
inline constexpr const char* SBinaryTooLong = "Binary value is too long: %s";
inline constexpr const char* SStringTooLong = "String value is too long: %s";
inline constexpr const char* SDataTruncated = "Date or time value was truncated: %s";
inline constexpr const char* SFractionTruncated = "Fractional part was truncated: %s";
inline constexpr const char* SInvalidBinaryValue = "Invalid binary value: %s";
inline constexpr const char* SInvalidBlobValue = "Invalid blob value: %s";
inline constexpr const char* SInvalidDataMapping = "Value can't be converted: %s";
inline constexpr const char* SInvalidValueScale = "%s has invalid scale";
inline constexpr const char* SValueTooLong = "Value is too long: %s";
inline constexpr const char* SValueOutOfRange = "Value is out of range: %s";
inline constexpr const char* SInvalidBooleanValue = "%s is an invalid boolean value";
inline constexpr const char* SInvalidGuidValue = "%s is an invalid GUID value";
inline constexpr const char* SInvalidIntervalValue = "%s is an invalid Interval value";
inline constexpr const char* SInvalidDateTimeValue = "%s is an invalid date or time value";
inline constexpr const char* SInvalidSQLTimeStampValue = "%s is an invalid SQLTimeStamp value";
inline constexpr const char* SInvalidIntegerValue = "%s is an invalid integer value";
inline constexpr const char* SInvalidNumericValue = "%s is an invalid numeric value";
inline constexpr const char* SNotDefinedDBType = "Database type is not defined";
inline constexpr const char* SUnsupportedDBType = "Unsupported database type: %s";
inline constexpr const char* SInvalidDBLength = "Length can't be specified for the \"%s\" database type";
inline constexpr const char* SInvalidDBScale = "Scale can't be specified for the \"%s\" database type";
}  // namespace daconsts

inline constexpr const char* SListCapacityError = "List capacity out of bounds";
inline constexpr const char* SDuplicateConverter = "List does not allow duplicates";

// Base of this unit's errors; the converter dictionaries raise it as such.
class EDataTypeMappingError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDataTypeMappingError"; }
};

// The DB-type part of a map rule is invalid.
class EInvalidDBTypeMapping : public EDataTypeMappingError {
 public:
  using EDataTypeMappingError::EDataTypeMappingError;
  const char* ClassName() const noexcept override { return "EInvalidDBTypeMapping"; }
};

// A mapped value cannot be converted (raised by record sets).
class EDataMappingError : public EDataTypeMappingError {
 public:
  using EDataTypeMappingError::EDataTypeMappingError;
  // "Field: <name>\r\n" and the status's message with the value as text.
  EDataMappingError(std::string_view fieldName, TConvertStatus status, std::string_view value);
  const char* ClassName() const noexcept override { return "EDataMappingError"; }
};

// ---- database type registry ------------------------------------------------

class TDBTypeInfo {
 public:
  TDBTypeInfo(uint16_t dbType, std::string name, bool lengthAllowed, bool scaleAllowed)
      : DBType(dbType), Name(std::move(name)), LengthAllowed(lengthAllowed), ScaleAllowed(scaleAllowed) {}
  uint16_t DBType;
  std::string Name;
  bool LengthAllowed;
  bool ScaleAllowed;
};

class TDBTypeInfos : public TZqObjectList<TDBTypeInfo> {
 public:
  // The entry of dbType; a code registered before keeps its first name and
  // flags.
  TDBTypeInfo* Add(uint16_t dbType, std::string name, bool lengthAllowed, bool scaleAllowed);
  // Linear search in registration order; nullptr when absent.
  TDBTypeInfo* FindTypeInfo(uint16_t dbType) const;
  // The error a rule with these DB-type values would raise, or nullptr.
  std::unique_ptr<EInvalidDBTypeMapping> CheckTypeMapping(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                                          int32_t dbScaleMin, int32_t dbScaleMax,
                                                          bool fieldNameIsEmpty) const;
};

// The process-wide registry; raises EDataTypeMappingError before
// InitDataTypeMap() and after FinalizeDataTypeMap().
TDBTypeInfos& DBTypeInfos();

// The settings the text-to-date routines start from: the default settings'
// short date format, long time format, date, time and decimal separators
// and AM/PM texts; every other member empty. Immutable: each routine works
// on its own copy (see ZqDataConverters.h).
const TFormatSettings& ConvertFormatSettings();

// Unit start-up and shut-down (fixed order: docs/ARCHITECTURE.md).
void InitDataTypeMap();
void FinalizeDataTypeMap();

// ---- converter manager ----------------------------------------------------

class TFetchConverter {
 public:
  uint16_t DBType = 0;
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  uint16_t FieldType = 0;
  uint16_t StorageType = 0;

  // Whether a column of this length and scale (-1: not given) lies in the
  // entry's bounds.
  bool Admits(int32_t dbLength, int32_t dbScale) const {
    return InRange(dbLength, DBLengthMin, DBLengthMax) && InRange(dbScale, DBScaleMin, DBScaleMax);
  }
  static bool InRange(int32_t v, int32_t lo, int32_t hi) {
    return v == -1 || ((lo == -1 || v >= lo) && (hi == -1 || v <= hi));
  }
};

class TOnDemandConverter {
 public:
  uint16_t SourceType = 0;
  uint16_t DestType = 0;
  TSizeConvertFunc LengthConverter = nullptr;
  TSizeConvertFunc ScaleConverter = nullptr;
  TConvertFunc GetConverter = nullptr;
  TConvertFunc PutConverter = nullptr;
};

// Hash of a key of two 16-bit values; never 0.
constexpr int32_t ConverterHashCode(uint16_t a, uint16_t b) {
  uint32_t h;
  if (a == 0 && b == 0) {
    h = 42;
  } else {
    uint32_t A = a, B = b;
    h = (A ^ B) ^ (B << 3) ^ (A << 6) ^ (B << 9) ^ (A << 12);
  }
  return static_cast<int32_t>(((h & 0x7FFFFFFFu) + 1) & 0x7FFFFFFFu);
}

// Open-addressing table of converter entries, which it owns.
template <class TEntry>
class TConverterDictionary {
 public:
  struct Item {
    int32_t HashCode = 0;  // 0: empty slot
    TEntry* Converter = nullptr;
  };

  TConverterDictionary() = default;
  // Raises "List capacity out of bounds" for a negative count.
  explicit TConverterDictionary(int expectedCount) {
    if (expectedCount < 0) throw EDataTypeMappingError(SListCapacityError);
    SetCapacity(expectedCount);
  }
  TConverterDictionary(const TConverterDictionary&) = delete;
  TConverterDictionary& operator=(const TConverterDictionary&) = delete;
  virtual ~TConverterDictionary() { Clear(); }

  int Count() const { return count_; }
  int Capacity() const { return static_cast<int>(items_.size()); }
  int GrowThreshold() const { return growThreshold_; }
  const std::vector<Item>& Items() const { return items_; }

  // Frees every entry; no slots remain.
  void Clear() {
    for (Item& it : items_) delete it.Converter;
    items_.clear();
    count_ = 0;
    growThreshold_ = 0;
  }

  void SetCapacity(int n) {
    if (n == Capacity()) return;
    if (n < count_) throw EDataTypeMappingError(SListCapacityError);
    if (n == 0) {
      Clear();
      return;
    }
    int c = 4;
    while (n > c) c *= 2;
    if (c / 2 + c / 4 < n) c *= 2;
    Rehash(c);
  }

 protected:
  int Mask() const { return Capacity() - 1; }

  // Slots on the probe path of hashCode, starting at its home slot; stops
  // after a full turn so a lookup always ends.
  template <class Visit>
  TEntry* Probe(int32_t hashCode, Visit&& visit) const {
    const int cap = Capacity();
    if (cap == 0) return nullptr;
    const int mask = cap - 1;
    int i = hashCode & mask;
    for (int n = 0; n < cap; ++n) {
      const Item& it = items_[i];
      if (it.HashCode == 0) return nullptr;
      if (it.HashCode == hashCode && visit(*it.Converter)) return it.Converter;
      i = (i + 1) & mask;
    }
    return nullptr;
  }

  // Stores an entry unless isDuplicate finds one on its path.
  template <class IsDuplicate>
  void Insert(int32_t hashCode, std::unique_ptr<TEntry> entry, IsDuplicate&& isDuplicate) {
    if (count_ >= growThreshold_) Grow();
    if (Probe(hashCode, isDuplicate)) throw EDataTypeMappingError(SDuplicateConverter);
    const int mask = Mask();
    int i = hashCode & mask;
    while (items_[i].HashCode != 0) i = (i + 1) & mask;
    items_[i].HashCode = hashCode;
    items_[i].Converter = entry.release();
    ++count_;
  }

  void Grow() { Rehash(Capacity() == 0 ? 4 : Capacity() * 2); }

  virtual void Rehash(int newCapacity) {
    std::vector<Item> old(static_cast<size_t>(newCapacity));
    old.swap(items_);
    growThreshold_ = newCapacity / 2;
    const int mask = newCapacity - 1;
    for (const Item& it : old) {
      if (it.HashCode == 0) continue;
      int i = it.HashCode & mask;
      while (items_[i].HashCode != 0) i = (i + 1) & mask;
      items_[i] = it;
    }
  }

 private:
  std::vector<Item> items_;
  int count_ = 0;
  int growThreshold_ = 0;
};

class TFetchConverterDictionary : public TConverterDictionary<TFetchConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;
  // Raises "List does not allow duplicates" for an entry equal in all six
  // key values to one held.
  void Add(std::unique_ptr<TFetchConverter> entry);
  TFetchConverter* Find(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t fieldType) const {
    return Probe(ConverterHashCode(dbType, fieldType), [&](const TFetchConverter& c) {
      return c.DBType == dbType && c.FieldType == fieldType && c.Admits(dbLength, dbScale);
    });
  }
};

class TOnDemandConverterDictionary : public TConverterDictionary<TOnDemandConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;
  // Raises "List does not allow duplicates" for a second (source, dest).
  void Add(std::unique_ptr<TOnDemandConverter> entry);
  TOnDemandConverter* Find(uint16_t sourceType, uint16_t destType) const {
    return Probe(ConverterHashCode(sourceType, destType), [&](const TOnDemandConverter& c) {
      return c.SourceType == sourceType && c.DestType == destType;
    });
  }
};

// The generic on-demand pairs in registration order (756 of them).
const std::vector<std::pair<uint16_t, uint16_t>>& GenericOnDemandPairs();
// The size converters registered for a generic pair (nullptr: none).
void GenericSizeConverters(uint16_t sourceType, uint16_t destType, TSizeConvertFunc& length,
                           TSizeConvertFunc& scale);

class TConverterManager {
 public:
  // Both dictionaries (256 and 1024 expected entries) and the generic pairs.
  TConverterManager();
  virtual ~TConverterManager();
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;

  virtual std::string GetDefaultDateFormat() const { return {}; }
  virtual std::string GetDefaultTimeFormat() const { return {}; }
  virtual std::string GetDefaultDateTimeFormat() const { return {}; }

  void AddFetchConverter(uint16_t dbType, uint16_t fieldType) { AddFetchConverter(dbType, fieldType, fieldType); }
  void AddFetchConverter(uint16_t dbType, uint16_t fieldType, uint16_t storageType) {
    AddFetchConverter(dbType, -1, -1, -1, -1, fieldType, storageType);
  }
  void AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                         int32_t dbScaleMax, uint16_t fieldType, uint16_t storageType);
  void AddOnDemandConverter(uint16_t sourceType, uint16_t destType, TConvertFunc getConverter,
                            TConvertFunc putConverter, TSizeConvertFunc lengthConverter = nullptr,
                            TSizeConvertFunc scaleConverter = nullptr);

  // -1 for dbLength or dbScale skips that range test.
  TFetchConverter* GetFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t fieldType) const {
    return FetchConverters->Find(dbType, dbLength, dbScale, fieldType);
  }
  TOnDemandConverter* GetOnDemandConverter(uint16_t sourceType, uint16_t destType) const {
    return OnDemandConverters->Find(sourceType, destType);
  }

  std::unique_ptr<TFetchConverterDictionary> FetchConverters;
  std::unique_ptr<TOnDemandConverterDictionary> OnDemandConverters;
};

// ---- map rules ------------------------------------------------------------

class TMapRule {
 public:
  virtual ~TMapRule() = default;
  // Copies this rule's members onto dest (a TZqMapRule also copies
  // FieldType when dest is one).
  virtual void AssignTo(TMapRule& dest) const;
  void Assign(const TMapRule& source) { source.AssignTo(*this); }
  // This rule as a TZqMapRule, or nullptr.
  virtual class TZqMapRule* AsZqMapRule() { return nullptr; }

  std::string FieldName;
  uint16_t DBType = 0;
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  int32_t FieldLength = -1;
  int32_t FieldScale = -1;
  std::string Format;
  bool IgnoreErrors = false;
};

class TZqMapRule : public TMapRule {
 public:
  void AssignTo(TMapRule& dest) const override;
  TZqMapRule* AsZqMapRule() override { return this; }
  uint16_t FieldType = 0;
};

// A collection of rules in insertion order (index 0 first), which it owns.
class TMapRules {
 public:
  virtual ~TMapRules() = default;
  int Count() const { return items_.Count(); }
  void Clear() { items_.Clear(); }
  void Delete(int index) { items_.Delete(index); }
  // Moves the rule at `from` to index `to`.
  void Move(int from, int to) { items_.Move(from, to); }
  int IndexOf(const TMapRule* rule) const { return items_.IndexOf(rule); }

 protected:
  TMapRule* ItemAt(int index) const { return items_.Items(index); }
  void Append(std::unique_ptr<TMapRule> rule) { items_.Add(std::move(rule)); }

 private:
  TZqObjectList<TMapRule> items_;
};

class TZqMapRules : public TMapRules {
 public:
  // The item class: a new, empty rule.
  virtual std::unique_ptr<TZqMapRule> CreateMapRule() const { return std::make_unique<TZqMapRule>(); }
  // The DBMS's converter manager; this base has none and raises
  // "The %s function must be overriden".
  virtual TConverterManager& GetConverterManager() const;

  TZqMapRule* Items(int index) const { return static_cast<TZqMapRule*>(ItemAt(index)); }
  TZqMapRule* operator[](int index) const { return Items(index); }

  // Raises the EInvalidDBTypeMapping of CheckTypeMapping (nothing added).
  TZqMapRule* AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                      int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType, int32_t fieldLength,
                      int32_t fieldScale, bool ignoreErrors, const std::string& format);
  TZqMapRule* FindRuleByFieldName(std::string_view fieldName, uint16_t dbType, int32_t dbLength,
                                  int32_t dbScale) const;
  TZqMapRule* FindRuleByDBType(uint16_t dbType, int32_t dbLength, int32_t dbScale) const;
  static bool MatchesDBType(const TMapRule& rule, uint16_t dbType, int32_t dbLength, int32_t dbScale);
  std::string GetDefaultFormat(const TZqMapRule& rule, const std::string& format) const;

  bool Enabled = true;
};

}  // namespace zq
