// Registry, map rules and the converter manager; see ZqDataTypeMap.h.
#include "typemap/ZqDataTypeMap.h"

#include <algorithm>
#include <initializer_list>

#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "typemap/ZqDataConverters.h"
#include "support/ProcessLocks.h"

namespace zq {

// ---- conversion contract ---------------------------------------------------

const std::array<const char*, kConvertStatusCount> ConvertStatusMessages{
    "",
    daconsts::SBinaryTooLong,
    daconsts::SStringTooLong,
    daconsts::SDataTruncated,
    daconsts::SFractionTruncated,
    daconsts::SInvalidBinaryValue,
    daconsts::SInvalidBlobValue,
    daconsts::SInvalidDataMapping,
    daconsts::SInvalidValueScale,
    daconsts::SValueTooLong,
    daconsts::SValueOutOfRange,
    daconsts::SInvalidBooleanValue,
    daconsts::SInvalidGuidValue,
    daconsts::SInvalidIntervalValue,
    daconsts::SInvalidDateTimeValue,
    daconsts::SInvalidSQLTimeStampValue,
    daconsts::SInvalidIntegerValue,
    daconsts::SInvalidNumericValue,
};

// An out-of-range status yields an empty string instead of an index past the end of the table, so
// a caller can't tell it from csSuccess by the text alone.
std::string ConvertStatusMessage(TConvertStatus status, std::string_view value) {
  if (status >= kConvertStatusCount) return {};
  return Format(ConvertStatusMessages[status], {value});
}

// The table index is the status itself, so csInvalidIntegerValue (16) with the value "abc" on a
// field named Qty reads "Field: Qty", a line break, then "abc is an invalid integer value".
EDataMappingError::EDataMappingError(std::string_view fieldName, TConvertStatus status, std::string_view value)
    : EDataTypeMappingError("Field: " + std::string(fieldName) + "\r\n" + ConvertStatusMessage(status, value)) {}

// ---- start-up objects --------------------------------------------------------

namespace {

// Both pointers are null before InitDataTypeMap() and after FinalizeDataTypeMap(); the accessors
// below take null to mean "not initialised".
struct UnitState {
  std::unique_ptr<TDBTypeInfos> typeInfos;
  std::unique_ptr<TFormatSettings> convertSettings;
};

// A function-local static is built on first use, so start-up code in another unit can call in here
// whatever the order of static initialisation. The language guards only its construction; later
// changes to the members have no lock.
UnitState& State() {
  static UnitState state;
  return state;
}

[[noreturn]] void NotInitialised() {
  throw EDataTypeMappingError("The data type map is not initialised");
}

}  // namespace

// The reference stays valid until FinalizeDataTypeMap() destroys the registry, so it must not be
// kept beyond that.
TDBTypeInfos& DBTypeInfos() {
  TDBTypeInfos* infos = State().typeInfos.get();
  if (!infos) NotInitialised();
  return *infos;
}

const TFormatSettings& ConvertFormatSettings() {
  const TFormatSettings* fs = State().convertSettings.get();
  if (!fs) NotInitialised();
  return *fs;
}

// Takes a snapshot of the default settings: changing those afterwards does not alter what
// ConvertFormatSettings() returns.
void InitDataTypeMap() {
  UnitState& st = State();
  // A repeated call does nothing, which keeps types already registered and references already
  // handed out intact.
  if (st.typeInfos) return;
  const TFormatSettings& def = DefaultFormatSettings();
  // The unused members are blanked explicitly, so the result does not depend on what the
  // TFormatSettings constructor fills in.
  auto fs = std::make_unique<TFormatSettings>();
  // Only what the date, time and number parsers read is taken over.
  fs->CurrencyString.clear();
  fs->ThousandSeparator = '\0';
  fs->LongDateFormat.clear();
  fs->ShortTimeFormat.clear();
  for (auto& n : fs->ShortMonthNames) n.clear();
  for (auto& n : fs->LongMonthNames) n.clear();
  for (auto& n : fs->ShortDayNames) n.clear();
  for (auto& n : fs->LongDayNames) n.clear();
  fs->ShortDateFormat = def.ShortDateFormat;
  fs->LongTimeFormat = def.LongTimeFormat;
  fs->DateSeparator = def.DateSeparator;
  fs->TimeSeparator = def.TimeSeparator;
  fs->DecimalSeparator = def.DecimalSeparator;
  fs->TimeAMString = def.TimeAMString;
  fs->TimePMString = def.TimePMString;
  fs->TwoDigitYearCenturyWindow = def.TwoDigitYearCenturyWindow;
  st.convertSettings = std::move(fs);
  // Stored last because typeInfos is the marker tested at the top: if an allocation throws
  // earlier, the next call starts over instead of returning with half the state.
  st.typeInfos = std::make_unique<TDBTypeInfos>();
}

// A later InitDataTypeMap() starts with an empty registry, so database types have to be registered
// again after it.
void FinalizeDataTypeMap() {
  UnitState& st = State();
  st.typeInfos.reset();
  st.convertSettings.reset();
}

// ---- database type registry ------------------------------------------------

TDBTypeInfo* TDBTypeInfos::Add(uint16_t dbType, std::string name, bool lengthAllowed, bool scaleAllowed) {
  // The first registration wins. A second call with the same code ignores its name and flags and
  // returns the existing entry, so several callers may register one type.
  if (TDBTypeInfo* found = FindTypeInfo(dbType)) return found;
  auto* info = new TDBTypeInfo(dbType, std::move(name), lengthAllowed, scaleAllowed);
  // The qualification is required: this class's four-argument Add hides the base's, and an
  // unqualified call would not find the one taking a pointer.
  TZqObjectList::Add(info);
  return info;
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t dbType) const {
  for (TDBTypeInfo* info : *this)
    if (info->DBType == dbType) return info;
  return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckTypeMapping(uint16_t dbType, int32_t dbLengthMin,
                                                                      int32_t dbLengthMax, int32_t dbScaleMin,
                                                                      int32_t dbScaleMax,
                                                                      bool fieldNameIsEmpty) const {
  // Type 0 means the rule is not tied to a database type, which is acceptable only if a field name
  // identifies the column. Length and scale bounds are not examined in that case.
  if (dbType == 0) {
    if (fieldNameIsEmpty) return std::make_unique<EInvalidDBTypeMapping>(daconsts::SNotDefinedDBType);
    return nullptr;
  }
  const TDBTypeInfo* info = FindTypeInfo(dbType);
  if (!info)
    return std::make_unique<EInvalidDBTypeMapping>(Format(daconsts::SUnsupportedDBType, {unsigned(dbType)}));
  // -1 stands for "no bound given". For a type without length support, even one bound, such as min
  // -1 and max 20, is an error. Length is tested before scale, so a rule wrong in both reports the
  // length.
  if (!info->LengthAllowed && (dbLengthMin != -1 || dbLengthMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>(Format(daconsts::SInvalidDBLength, {info->Name}));
  if (info->ScaleAllowed || (dbScaleMin == -1 && dbScaleMax == -1)) return nullptr;
  return std::make_unique<EInvalidDBTypeMapping>(Format(daconsts::SInvalidDBScale, {info->Name}));
}

// ---- dictionaries --------------------------------------------------------------

void TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter> entry) {
  // The reference stays good after the move below, because only ownership of the heap object
  // changes hands. Both the hash and the comparison use it, and Insert runs the comparison before
  // it stores the entry.
  const TFetchConverter& e = *entry;
  Insert(ConverterHashCode(e.DBType, e.FieldType), std::move(entry), [&](const TFetchConverter& c) {
    // Only identical bounds count as a duplicate; overlapping ranges are accepted. With lengths
    // 1..10 added first and 1..20 second, Find normally gives the first entry for length 5 and the
    // second for length 15, so register narrower ranges first.
    return c.DBType == e.DBType && c.FieldType == e.FieldType && c.DBLengthMin == e.DBLengthMin &&
           c.DBLengthMax == e.DBLengthMax && c.DBScaleMin == e.DBScaleMin && c.DBScaleMax == e.DBScaleMax;
  });
}

void TOnDemandConverterDictionary::Add(std::unique_ptr<TOnDemandConverter> entry) {
  // The two types alone form the key, so a pair cannot be registered again with other functions.
  // Direction matters: (a, b) and (b, a) are separate entries.
  const TOnDemandConverter& e = *entry;
  Insert(ConverterHashCode(e.SourceType, e.DestType), std::move(entry), [&](const TOnDemandConverter& c) {
    return c.SourceType == e.SourceType && c.DestType == e.DestType;
  });
}

// ---- the generic registration table -------------------------------------------

namespace {

using Types = std::initializer_list<uint16_t>;

constexpr uint16_t kInts[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};
constexpr uint16_t kFloats[] = {dtSingle, dtFloat, dtCurrency, dtExtended};
constexpr uint16_t kTexts[] = {dtString, dtExtString, dtWideString, dtExtWideString};
// The same four types as kTexts in another order. This one drives the source loop and kTexts the
// destinations, so each affects the registration order of the pairs.
constexpr uint16_t kTextSources[] = {dtString, dtWideString, dtExtString, dtExtWideString};
// Unlike kBytes4 this leaves out dtExtBytes, which is a generic destination only for the memo and
// byte sources.
constexpr uint16_t kBytes3[] = {dtBytes, dtVarBytes, dtExtVarBytes};
constexpr uint16_t kBytes4[] = {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
constexpr uint16_t kDates[] = {dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset};

// The parts are appended left to right and duplicates are kept, so callers must pass disjoint
// parts. The longest list built below has 31 entries (a text or byte source), which fits the 32
// reserved.
template <class... Parts>
std::vector<uint16_t> Join(const Parts&... parts) {
  std::vector<uint16_t> out;
  out.reserve(32);
  auto append = [&out](const auto& part) {
    for (uint16_t t : part) out.push_back(t);
  };
  (append(parts), ...);
  return out;
}

// Works on its own by-value copy, so the caller's list is unaffected.
std::vector<uint16_t> Without(std::vector<uint16_t> v, uint16_t t) {
  v.erase(std::remove(v.begin(), v.end(), t), v.end());
  return v;
}

template <size_t N>
bool In(uint16_t t, const uint16_t (&set)[N]) {
  return std::find(std::begin(set), std::end(set), t) != std::end(set);
}

// Each pair may occur only once: the manager's constructor registers them all and the dictionary
// throws on a repeat. When a destination is added to a shared list, check every source that uses
// it, and the number of pairs stated in the header.
std::vector<std::pair<uint16_t, uint16_t>> BuildGenericPairs() {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  auto add = [&](uint16_t s, const std::vector<uint16_t>& dests) {
    for (uint16_t d : dests) pairs.emplace_back(s, d);
  };
  const Types one_bool = {dtBool};
  const Types one_variant = {dtVariant};
  const Types bcds = {dtBCD, dtFMTBCD};
  add(dtBool, Join(kInts, kFloats, bcds, kTexts, kBytes3, one_variant));
  // An integer type gets no pair to itself, hence Without: 1 + 7 + 4 + 2 + 4 + 3 + 1 = 22
  // destinations for each.
  for (uint16_t s : kInts) add(s, Join(one_bool, Without(Join(kInts), s), kFloats, bcds, kTexts, kBytes3, one_variant));
  for (uint16_t s : kFloats)
    add(s, Join(one_bool, kInts, Without(Join(kFloats), s), bcds, kTexts, kBytes3, one_variant));
  // Here the list of BCD types is kept whole, so dtBCD to dtBCD and dtFMTBCD to dtFMTBCD are real
  // pairs. They serve columns that keep the type but may change size.
  for (uint16_t s : {dtBCD, dtFMTBCD}) add(s, Join(one_bool, kInts, kFloats, bcds, kTexts, kBytes3, one_variant));
  const Types stamps = {dtSQLTimeStamp, dtSQLTimeStampOffset};
  // Date and time have no pair between them; each converts to dtDateTime and the timestamp types
  // instead.
  for (uint16_t s : {dtDate, dtTime}) add(s, Join(Types{dtDateTime}, stamps, kTexts, kBytes3, one_variant));
  add(dtDateTime, Join(Types{dtDate, dtTime}, stamps, kTexts, kBytes3, one_variant));
  // The timestamp types have no pair with dtVariant in either direction, unlike dtDate, dtTime and
  // dtDateTime.
  add(dtSQLTimeStamp, Join(Types{dtDate, dtTime, dtDateTime, dtSQLTimeStampOffset}, kTexts, kBytes3));
  add(dtSQLTimeStampOffset, Join(Types{dtDate, dtTime, dtDateTime, dtSQLTimeStamp}, kTexts, kBytes3));
  const Types memos = {dtMemo, dtWideMemo};
  for (uint16_t s : kTextSources)
    add(s, Join(one_bool, kInts, kFloats, bcds, kDates, kTexts, memos, kBytes3, one_variant, Types{dtGuid}));
  add(dtMemo, Join(one_bool, kInts, kFloats, bcds, kDates, kTexts, Types{dtWideMemo}, kBytes4));
  add(dtWideMemo, Join(one_bool, kInts, kFloats, bcds, kDates, kTexts, Types{dtMemo}, kBytes4));
  add(dtBlob, Join(one_bool, kInts, kFloats, bcds, kDates, kTexts, memos, kBytes3, one_variant));
  // Byte sources reach dtBlob and dtGuid but not the memo types, and like the text sources they
  // include a pair to themselves.
  for (uint16_t s : kBytes4)
    add(s, Join(one_bool, kInts, kFloats, bcds, kDates, kTexts, kBytes4, one_variant, Types{dtBlob, dtGuid}));
  add(dtVariant, Join(one_bool, kInts, kFloats, bcds, Types{dtDate, dtTime, dtDateTime}, kTexts, kBytes3));
  add(dtGuid, Join(kTexts, kBytes3));
  return pairs;
}

}  // namespace

// Built on the first call and shared from then on; the reference is valid for the life of the
// process's static objects.
const std::vector<std::pair<uint16_t, uint16_t>>& GenericOnDemandPairs() {
  static const std::vector<std::pair<uint16_t, uint16_t>> pairs = BuildGenericPairs();
  return pairs;
}
ZQ_MAKE_AT_LOAD(kOnDemandPairsMade, GenericOnDemandPairs());

// Both outputs are cleared first, so any path that assigns nothing reports "no size converter" and
// never leaves the caller's old values.
void GenericSizeConverters(uint16_t s, uint16_t d, TSizeConvertFunc& length, TSizeConvertFunc& scale) {
  length = nullptr;
  scale = nullptr;
  const bool sText = In(s, kTexts), dText = In(d, kTexts);
  const bool sBytes = In(s, kBytes4), dBytes = In(d, kBytes4);
  const bool sBcd = s == dtBCD || s == dtFMTBCD, dBcd = d == dtBCD || d == dtFMTBCD;
  // BCD destinations are the only ones that get a scale converter. BCD to BCD keeps both sizes, so
  // length 18 and scale 4 stay 18 and 4, while a dtInt32 source gives 0 and 0. Other sources, such
  // as dtVariant or a memo, get neither.
  if (dBcd) {
    if (sBcd) {
      length = scale = &TSizeConverters::CopySize;
    } else if (s == dtBool || In(s, kInts) || In(s, kFloats) || sText || sBytes) {
      length = scale = &TSizeConverters::ZeroSize;
    }
    return;
  }
  if (d == dtGuid) {
    if (sText || sBytes) length = &TSizeConverters::GuidSize;
    return;
  }
  // Testing kBytes3 is enough, since no generic pair leads from dtGuid to dtExtBytes.
  if (s == dtGuid) {
    if (dText || In(d, kBytes3)) length = &TSizeConverters::GuidSize;
    return;
  }
  // Lengths count characters for text and bytes for binary data. A narrow string therefore keeps
  // its length as bytes, while a wide string of 10 characters needs 20 bytes; going back, 20 bytes
  // make 10 wide characters.
  if (s == dtString || s == dtExtString) {
    if (dText || In(d, kBytes3)) length = &TSizeConverters::CopySize;
  } else if (s == dtWideString || s == dtExtWideString) {
    if (dText) length = &TSizeConverters::CopySize;
    else if (In(d, kBytes3)) length = &TSizeConverters::DoubleSize;
  } else if (sBytes) {
    if (d == dtString || d == dtExtString || dBytes) length = &TSizeConverters::CopySize;
    else if (d == dtWideString || d == dtExtWideString) length = &TSizeConverters::HalfSize;
  }
}

// ---- converter manager ---------------------------------------------------------

TConverterManager::TConverterManager()
    : FetchConverters(std::make_unique<TFetchConverterDictionary>(256)),
      OnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(1024)) {
  // The expected 1024 entries give 2048 slots and a growth threshold of 1024, so the 756 generic
  // pairs go in without a rehash and 268 more fit before the first one.
  const TConverterCatalog& catalog = GenericConverterCatalog();
  for (auto [s, d] : GenericOnDemandPairs()) {
    TSizeConvertFunc length, scale;
    GenericSizeConverters(s, d, length, scale);
    // The Put function is looked up with the types swapped, because it carries a value from the
    // destination type back to the source type.
    AddOnDemandConverter(s, d, catalog.Resolve(s, d, TConverterCatalog::TRole::Get),
                         catalog.Resolve(d, s, TConverterCatalog::TRole::Put), length, scale);
  }
}

TConverterManager::~TConverterManager() {
  FetchConverters.reset();
  OnDemandConverters.reset();
}

// Nothing here checks dbType against DBTypeInfos(). The storage type is not part of the key, so
// the same type, bounds and field type with another storage type raises the duplicate error.
void TConverterManager::AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                          int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType,
                                          uint16_t storageType) {
  auto c = std::make_unique<TFetchConverter>();
  c->DBType = dbType;
  c->DBLengthMin = dbLengthMin;
  c->DBLengthMax = dbLengthMax;
  c->DBScaleMin = dbScaleMin;
  c->DBScaleMax = dbScaleMax;
  c->FieldType = fieldType;
  c->StorageType = storageType;
  FetchConverters->Add(std::move(c));
}

// A null size converter means that the pair defines no conversion for that length or scale.
void TConverterManager::AddOnDemandConverter(uint16_t sourceType, uint16_t destType, TConvertFunc getConverter,
                                             TConvertFunc putConverter, TSizeConvertFunc lengthConverter,
                                             TSizeConvertFunc scaleConverter) {
  auto c = std::make_unique<TOnDemandConverter>();
  c->SourceType = sourceType;
  c->DestType = destType;
  c->GetConverter = getConverter;
  c->PutConverter = putConverter;
  c->LengthConverter = lengthConverter;
  c->ScaleConverter = scaleConverter;
  OnDemandConverters->Add(std::move(c));
}

// ---- map rules ---------------------------------------------------------------------

void TMapRule::AssignTo(TMapRule& dest) const {
  if (&dest == this) return;
  dest.FieldName = FieldName;
  dest.DBType = DBType;
  dest.DBLengthMin = DBLengthMin;
  dest.DBLengthMax = DBLengthMax;
  dest.DBScaleMin = DBScaleMin;
  dest.DBScaleMax = DBScaleMax;
  dest.FieldLength = FieldLength;
  dest.FieldScale = FieldScale;
  dest.Format = Format;
  dest.IgnoreErrors = IgnoreErrors;
}

void TZqMapRule::AssignTo(TMapRule& dest) const {
  TMapRule::AssignTo(dest);
  // A plain TMapRule has no FieldType and returns null here; it still receives the common members
  // copied above.
  if (TZqMapRule* zq = dest.AsZqMapRule()) zq->FieldType = FieldType;
}

// A descendant has to override this before it can take date or time rules without an explicit
// format, because GetDefaultFormat asks the manager for one.
TConverterManager& TZqMapRules::GetConverterManager() const {
  throw Exception(Format(daconsts::SFunctionMustBeOverriden, {"TZqMapRules.GetConverterManager"}));
}

TZqMapRule* TZqMapRules::AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin,
                                 int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType,
                                 int32_t fieldLength, int32_t fieldScale, bool ignoreErrors,
                                 const std::string& format) {
  // Checked before anything is created, so a rejected rule leaves the collection as it was.
  // CheckTypeMapping returns its error instead of throwing, and a copy of it is thrown here.
  if (auto error = DBTypeInfos().CheckTypeMapping(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax,
                                                  fieldName.empty()))
    throw EInvalidDBTypeMapping(*error);
  // Virtual, so a descendant can supply its own rule class. It must derive from TZqMapRule, since
  // Items() casts without a check.
  std::unique_ptr<TZqMapRule> rule = CreateMapRule();
  rule->FieldName = fieldName;
  rule->DBType = dbType;
  rule->DBLengthMin = dbLengthMin;
  rule->DBLengthMax = dbLengthMax;
  rule->DBScaleMin = dbScaleMin;
  rule->DBScaleMax = dbScaleMax;
  rule->FieldType = fieldType;
  rule->FieldLength = fieldLength;
  rule->FieldScale = fieldScale;
  rule->IgnoreErrors = ignoreErrors;
  // The default format may raise (no DBMS manager): the rule is added only
  // once it is complete.
  rule->Format = GetDefaultFormat(*rule, format);
  // Taken before the move empties the unique_ptr. The collection owns the rule, so the returned
  // pointer is valid only until the rule is deleted or the collection cleared.
  TZqMapRule* raw = rule.get();
  Append(std::move(rule));
  return raw;
}

// Bounds are inclusive, and a column length or scale of -1 passes any range. With length bounds
// 10..20, columns of 10, 20 and -1 match and one of 21 does not.
bool TZqMapRules::MatchesDBType(const TMapRule& rule, uint16_t dbType, int32_t dbLength, int32_t dbScale) {
  return rule.DBType == dbType && TFetchConverter::InRange(dbLength, rule.DBLengthMin, rule.DBLengthMax) &&
         TFetchConverter::InRange(dbScale, rule.DBScaleMin, rule.DBScaleMax);
}

// The first match in collection order wins, so a specific rule has to stand before a general one
// for the same field; Move() changes which one applies.
TZqMapRule* TZqMapRules::FindRuleByFieldName(std::string_view fieldName, uint16_t dbType, int32_t dbLength,
                                             int32_t dbScale) const {
  for (int i = 0; i < Count(); ++i) {
    TZqMapRule* rule = Items(i);
    if (rule->FieldName.empty() || !SameFieldName(rule->FieldName, fieldName)) continue;
    // A rule with type 0 matches on the name alone, whatever its length and scale bounds say.
    if (rule->DBType == 0 || MatchesDBType(*rule, dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

TZqMapRule* TZqMapRules::FindRuleByDBType(uint16_t dbType, int32_t dbLength, int32_t dbScale) const {
  for (int i = 0; i < Count(); ++i) {
    TZqMapRule* rule = Items(i);
    // Without the test for 0, a column whose type code is 0 would match rules that name a field
    // but no database type.
    if (rule->DBType != 0 && MatchesDBType(*rule, dbType, dbLength, dbScale)) return rule;
  }
  return nullptr;
}

std::string TZqMapRules::GetDefaultFormat(const TZqMapRule& rule, const std::string& format) const {
  // An explicit format is used as given and the manager is not consulted, so even the base class
  // accepts date rules that bring their own.
  if (!format.empty()) return format;
  switch (rule.FieldType) {
    case dtDate:
      return GetConverterManager().GetDefaultDateFormat();
    case dtTime:
      return GetConverterManager().GetDefaultTimeFormat();
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
      return GetConverterManager().GetDefaultDateTimeFormat();
    // Other field types have no default format and never touch the manager, so such rules can be
    // added where none exists.
    default:
      return {};
  }
}

}  // namespace zq
