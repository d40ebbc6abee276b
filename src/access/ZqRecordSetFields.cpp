// Record-set fields: TZqFieldDesc, the record layout with the changed-bit
// area, the choice of map rule and converter per column, and field values
// read and written through a converter (all conversion goes through the
// converter manager's look-up; no second path).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "access/ZqRecordSet.h"
#include "memdata/Blob.h"
#include "memdata/FieldValueRef.h"
#include "memdata/MemErrors.h"

namespace zq {

namespace {

// Answers nullptr both for a null field and for a descriptor that is not a TZqFieldDesc, so one
// test in the callers covers both cases and sends them down the unmapped path.
const TZqFieldDesc* AsZq(const TFieldDesc* field) { return field ? field->AsZqFieldDesc() : nullptr; }

bool IsDateType(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }

// Any type other than dtDate and dtTime comes out as dkDateTime, so callers test IsDateType first.
int DateKindOf(uint16_t t) { return t == dtDate ? dkDate : t == dtTime ? dkTime : dkDateTime; }

int ExternalDateSize(uint16_t t) { return t == dtDateTime ? 8 : 4; }

// For these types the value slot holds a TBlob pointer instead of the data itself, so zeroing the
// slot would lose the BLOB.
bool IsBlobSlotType(uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }

// A rule leaves a data type alone when it names the same kind of text.
bool SameRuleType(uint16_t ruleType, uint16_t dataType) {
  // Either string type satisfies a dtString rule, and likewise for the wide pair. The test is
  // one-way: a rule that names dtExtString matches just dtExtString.
  if (ruleType == dtString) return dataType == dtString || dataType == dtExtString;
  if (ruleType == dtWideString) return dataType == dtWideString || dataType == dtExtWideString;
  return ruleType == dataType;
}

}  // namespace

// ---- TZqFieldDesc -------------------------------------------------------------

void TZqFieldDesc::Assign(const TFieldDesc& source) {
  const auto* src = AsZq(&source);
  if (!src) throw EAssertionFailed("TZqFieldDesc.Assign: the source is not a TZqFieldDesc (ZqAccess)");
  TFieldDesc::Assign(source);
  DBType = src->DBType;
  DBLength = src->DBLength;
  DBScale = src->DBScale;
  MapRule = src->MapRule;
  // Takes the effective length, not the raw member. With a converter that is the source's
  // MappedLength; without one it is its plain Length, so the copy's MappedLength is then no longer
  // -1.
  MappedLength = src->GetLength();
  MappedScale = src->MappedScale;
  MappedHasValueLen = src->MappedHasValueLen;
  OnDemandConverter = src->OnDemandConverter;
  EncryptMethod = src->EncryptMethod;
  DecryptMethod = src->DecryptMethod;
  EncryptedPosition = src->EncryptedPosition;
}

// An empty cache slot means the name has not been worked out yet. An index outside 0 and 1 is
// treated as 1, the form that is quoted in every case.
std::string TZqFieldDesc::GetQuotedName(TSQLInfo& sqlInfo, int index) {
  if (index < 0 || index > 1) index = 1;
  std::string& cached = QuotedNames[static_cast<size_t>(index)];
  if (!cached.empty()) return cached;
  if (index == 1 || sqlInfo.QuotesNeeded(ActualName))
    cached = sqlInfo.Quote(ActualName);
  else
    cached = ActualName;
  return cached;
}

// ---- record layout and changed bits ---------------------------------------------

void TZqRecordSet::InitRecordSize() {
  TMemData::InitRecordSize();  // data area, then the null indicators
  const int end = DataSize + GetIndicatorSize();
  // One changed bit per field goes behind the null indicators. With 10 fields and end = 41, the
  // area starts at 41 and takes (10 - 1) / 8 + 1 = 2 bytes, giving 43, which the rounding below
  // makes 44.
  if (TrackChanges && FieldDescs->Count() > 0) {
    ChangedBitsOffset = end;
    RecordSize = end + (FieldDescs->Count() - 1) / 8 + 1;
  } else {
    // Offset 0 stands for "no changed-bit area"; GetChanged, SetChanged and InitRecord all test
    // for it before touching the record.
    ChangedBitsOffset = 0;
    RecordSize = end;
  }
  // Rounds an odd size up by one, so records have an even length.
  RecordSize += RecordSize & 1;
}

// FieldNo counts from 1 and bits from 0: field 10 is bit 9, found in byte 1 of the area under mask
// 2. Without tracking, or for a field numbered below 1, the answer is false. SetChanged must keep
// the same arithmetic.
bool TZqRecordSet::GetChanged(const TFieldDesc* field, uint8_t* recBuf) {
  if (!TrackChanges || ChangedBitsOffset == 0 || field->FieldNo < 1) return false;
  const int bit = field->FieldNo - 1;
  return (recBuf[ChangedBitsOffset + bit / 8] >> (bit % 8)) & 1;
}

void TZqRecordSet::SetChanged(const TFieldDesc* field, uint8_t* recBuf, bool value) {
  if (!TrackChanges || ChangedBitsOffset == 0 || field->FieldNo < 1) return;
  const int bit = field->FieldNo - 1;
  uint8_t& byte = recBuf[ChangedBitsOffset + bit / 8];
  if (value)
    byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
  else
    byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
}

void TZqRecordSet::InitRecord(uint8_t* recBuf) {
  TMemData::InitRecord(recBuf);
  // Clears up to RecordSize, so the padding byte, if there is one, is zeroed together with the
  // bits.
  if (TrackChanges && ChangedBitsOffset > 0)
    std::memset(recBuf + ChangedBitsOffset, 0, static_cast<size_t>(RecordSize - ChangedBitsOffset));
}

// ---- rules and converters -------------------------------------------------------

TZqMapRule* TZqRecordSet::FindMapRule(const std::string& name, uint16_t dbType, int32_t dbLength,
                                      int32_t dbScale) {
  // GetMapRules makes the command if it does not exist yet, so looking up a rule can trigger
  // CreateCommand.
  TZqMapRules* own = GetMapRules();
  TZqConnection* connection = GetCommand()->GetConnection();
  TZqMapRules* shared = connection ? connection->GetMapRules() : nullptr;
  // A match by field name outranks a match by database type, and within each kind the record set
  // comes before the connection. A connection rule for the column's name therefore beats a
  // record-set rule for its type. Reordering these four look-ups changes which mapping users get.
  if (own)
    if (TZqMapRule* r = own->FindRuleByFieldName(name, dbType, dbLength, dbScale)) return r;
  if (shared)
    if (TZqMapRule* r = shared->FindRuleByFieldName(name, dbType, dbLength, dbScale)) return r;
  if (own)
    if (TZqMapRule* r = own->FindRuleByDBType(dbType, dbLength, dbScale)) return r;
  if (shared)
    if (TZqMapRule* r = shared->FindRuleByDBType(dbType, dbLength, dbScale)) return r;
  return nullptr;
}

TFetchConverter* TZqRecordSet::GetMapFetchConverter(const std::string& name, uint16_t dbType, int32_t dbLength,
                                                    int32_t dbScale) {
  TZqMapRule* rule = FindMapRule(name, dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  return GetMapRules()->GetConverterManager().GetFetchConverter(dbType, dbLength, dbScale, rule->FieldType);
}

TOnDemandConverter* TZqRecordSet::GetFieldMapConverter(const TFieldDesc* field, TZqMapRule*& rule) {
  const TZqFieldDesc* zf = AsZq(field);
  return GetMapOnDemandConverter(field->Name, field->DataType, rule, zf ? zf->DBType : 0, zf ? zf->DBLength : 0,
                                 zf ? zf->DBScale : 0);
}

TOnDemandConverter* TZqRecordSet::GetMapOnDemandConverter(const std::string& name, uint16_t dataType,
                                                          TZqMapRule*& rule, uint16_t dbType, int32_t dbLength,
                                                          int32_t dbScale) {
  rule = FindMapRule(name, dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  // A length or scale of -1 in the rule means "any". For a dtString column with dbLength 20, a
  // dtString rule of length -1 or 20 changes nothing and is dropped, while one of length 10 goes
  // on to the converter look-up. Clearing rule tells the caller that no rule applies, which
  // differs from a rule without a converter.
  if (SameRuleType(rule->FieldType, dataType) && (rule->FieldLength == -1 || rule->FieldLength == dbLength) &&
      (rule->FieldScale == -1 || rule->FieldScale == dbScale)) {
    rule = nullptr;
    return nullptr;
  }
  // The variable-length byte types share the converters of their fixed counterparts; this affects
  // the look-up key, not the field's own type.
  uint16_t source = dataType;
  if (source == dtVarBytes) source = dtBytes;
  if (source == dtExtVarBytes) source = dtExtBytes;
  return GetMapRules()->GetConverterManager().GetOnDemandConverter(source, rule->FieldType);
}

void TZqRecordSet::InitFieldDescs() {
  TMemData::InitFieldDescs();
  ApplyFieldMapRules();
  SetupFieldEncryption();  // after the mapping: it checks the types fields end up with
}

void TZqRecordSet::ApplyFieldMapRules() {
  TZqMapRules* own = GetMapRules();
  TZqConnection* connection = GetCommand()->GetConnection();
  TZqMapRules* shared = connection ? connection->GetMapRules() : nullptr;
  // Enabled on the record set's own rules governs the whole step: switching it off also keeps the
  // connection's rules from being applied here.
  if (!own || !own->Enabled) return;
  if (own->Count() == 0 && (!shared || shared->Count() == 0)) return;
  for (TFieldDesc* f : *FieldDescs) {
    auto* zf = f ? f->AsZqFieldDesc() : nullptr;
    if (!zf) continue;
    // Drops the result of an earlier pass, so a field that no longer matches a rule does not keep
    // its old converter.
    zf->MapRule = nullptr;
    zf->OnDemandConverter = nullptr;
    TZqMapRule* rule = nullptr;
    TOnDemandConverter* converter = GetFieldMapConverter(zf, rule);
    if (!rule) continue;
    // GetMapOnDemandConverter compared the rule with the database length; this second check uses
    // the descriptor's own Length and Scale. With dbLength 40, Length 20 and a rule of the same
    // type and length 20, the first check lets the rule through and this one leaves the field
    // unmapped.
    if (rule->FieldType == zf->DataType) {
      bool same;
      switch (zf->DataType) {
        case dtString:
        case dtExtString:
        case dtWideString:
        case dtExtWideString:
        case dtBytes:
        case dtVarBytes:
        case dtExtVarBytes:
          same = rule->FieldLength == -1 || rule->FieldLength == zf->Length;
          break;
        case dtBCD:
        case dtFMTBCD:
          same = (rule->FieldLength == -1 || rule->FieldLength == zf->Length) &&
                 (rule->FieldScale == -1 || rule->FieldScale == zf->Scale);
          break;
        // For the remaining types an equal type is enough; a length or scale in the rule does not
        // bring in a converter.
        default:
          same = true;
      }
      if (same) continue;
    }
    zf->MapRule = rule;
    if (!converter) continue;  // the rule's format and error flag still apply
    zf->OnDemandConverter = converter;
    zf->MappedHasValueLen = HasValueLen(converter->DestType);
    // The rule's explicit length wins, and 0 counts as explicit. Next comes the converter's own
    // calculation from the source length, then 32 for types that carry a value length, and last
    // the unmapped length. GetLength reports the result from here on, and the conversions size
    // their buffers by it.
    if (rule->FieldLength >= 0)
      zf->MappedLength = rule->FieldLength;
    else if (converter->LengthConverter)
      zf->MappedLength = converter->LengthConverter(zf->Length);
    else if (zf->MappedHasValueLen)
      zf->MappedLength = 32;
    else
      zf->MappedLength = zf->Length;
    if (rule->FieldScale >= 0)
      zf->MappedScale = rule->FieldScale;
    else if (converter->ScaleConverter)
      zf->MappedScale = converter->ScaleConverter(zf->Scale);
    else
      zf->MappedScale = zf->Scale;
  }
}

// ---- values with conversion -----------------------------------------------------

void TZqRecordSet::RaiseConvertError(const TFieldDesc* field, TConvertStatus status, const void* value,
                                     uint16_t dataType, int valueLen) {
  std::string text;
  // Rendering the value is best effort: if it raises as well, text stays empty and the mapping
  // error below is still the one thrown.
  try {
    Variant v;
    GetDataAsVariant(value, static_cast<uint16_t>(valueLen), dataType, field->SubDataType, false, field->Fixed, v,
                     false);
    text = v.ToAnsiString();
  } catch (...) {
    // The message still names the field and the failure.
  }
  throw EDataMappingError(field->Name, status, text);
}

// valueLen works both ways: on entry it is the length of the stored value, on return that of the
// mapped value, or 0 if the mapped type has no value length.
void TZqRecordSet::GetConvertedFieldData(const TFieldDesc* field, const uint8_t* source, void* dest,
                                         int& valueLen) {
  const TZqFieldDesc* zf = AsZq(field);
  if (!zf || !zf->OnDemandConverter) {
    TMemData::GetFieldData(field, source, true, dest, valueLen);
    return;
  }
  const TOnDemandConverter* conv = zf->OnDemandConverter;
  const uint16_t mappedType = conv->DestType;
  const int mappedLength = zf->GetLength();
  uint8_t external[8] = {};
  const void* from = source;
  // Converters do not read the record's date-time form, so the value is first translated into a
  // local buffer and the source pointer redirected there. The record itself is not changed.
  if (IsDateType(field->DataType)) {
    ConvertDateToExternal(source, external, DateKindOf(field->DataType));
    from = external;
  }
  // A BLOB slot holds the caller's BLOB, which the converter fills (or
  // replaces by reference): it is not wiped.
  if (!IsBlobSlotType(mappedType))
    std::memset(dest, 0, static_cast<size_t>(GetFieldDataSize(mappedType, mappedLength)));
  // Reads and writes share this one ConvertInfo, so each call must set every field again. That is
  // why Format is cleared when there is no rule; otherwise the previous field's format would apply
  // to this one.
  TConvertInfo& ci = ConvertInfo;
  ci.StringHeap = StringHeap.get();
  ci.Source = const_cast<void*>(from);
  ci.SourceOffset = 0;
  ci.SourceLen = field->HasValueLen ? valueLen : field->Length;
  ci.SourceScale = field->Scale;
  ci.Dest = dest;
  ci.DestOffset = 0;
  // Goes in as the room available in dest and is read back after the call as the length of the
  // value written.
  ci.DestLen = mappedLength;
  ci.DestScale = zf->MappedScale;
  ci.IgnoreConvertErrors = zf->MapRule && zf->MapRule->IgnoreErrors;
  if (zf->MapRule)
    ci.Format = zf->MapRule->Format;
  else
    ci.Format.clear();
  ci.FormatSettings = nullptr;
  // A converter entry without a read function counts as an invalid mapping, so it raises or is
  // ignored like any other failed conversion.
  const TConvertStatus status = conv->GetConverter ? conv->GetConverter(ci) : csInvalidDataMapping;
  if (status == csSuccess || ci.IgnoreConvertErrors) {
    valueLen = zf->MappedHasValueLen ? ci.DestLen : 0;
    return;
  }
  RaiseConvertError(field, status, source, field->DataType, valueLen);
}

// The reverse of GetConvertedFieldData: source and its length are in the mapped type, while the
// destination length and scale are those of the stored field.
void TZqRecordSet::PutConvertedFieldData(const TFieldDesc* field, uint8_t* dest, uint8_t* lenWord,
                                         const void* source, int valueLen, int& outLen) {
  const TZqFieldDesc* zf = AsZq(field);
  if (!zf || !zf->OnDemandConverter) {
    TMemData::PutFieldData(field, dest, lenWord, source, valueLen);
    outLen = valueLen;
    return;
  }
  const TOnDemandConverter* conv = zf->OnDemandConverter;
  uint8_t external[8] = {};
  const bool isDate = IsDateType(field->DataType);
  // For date types the converter writes to the local buffer, and the record receives the date
  // after the error check. A conversion that raises therefore leaves the stored date as it was.
  void* target = isDate ? static_cast<void*>(external) : static_cast<void*>(dest);
  TConvertInfo& ci = ConvertInfo;
  ci.StringHeap = StringHeap.get();
  ci.Source = const_cast<void*>(source);
  ci.SourceOffset = 0;
  ci.SourceLen = zf->MappedHasValueLen ? valueLen : zf->GetLength();
  ci.SourceScale = zf->MappedScale;
  ci.Dest = target;
  ci.DestOffset = 0;
  ci.DestLen = field->Length;
  ci.DestScale = field->Scale;
  ci.IgnoreConvertErrors = zf->MapRule && zf->MapRule->IgnoreErrors;
  if (zf->MapRule)
    ci.Format = zf->MapRule->Format;
  else
    ci.Format.clear();
  ci.FormatSettings = nullptr;
  const TConvertStatus status = conv->PutConverter ? conv->PutConverter(ci) : csInvalidDataMapping;
  // Raising here comes before the length word is stored, so the record keeps its old length. With
  // IgnoreErrors the code carries on and stores whatever the converter left, which for a date it
  // did not write is the zeroed buffer.
  if (status != csSuccess && !ci.IgnoreConvertErrors)
    RaiseConvertError(field, status, source, conv->DestType, valueLen);
  if (field->HasValueLen) {
    outLen = ci.DestLen;
    // The length word has 16 bits, so the length is clamped before the cast: 70000 is stored as
    // 65535 instead of wrapping to 4464. outLen keeps the unclamped figure.
    if (lenWord) StoreAt<uint16_t>(lenWord, 0, static_cast<uint16_t>(std::clamp(ci.DestLen, 0, 65535)));
  } else {
    outLen = 0;
  }
  if (isDate) ConvertDateFromExternal(dest, external, DateKindOf(field->DataType));
}

uint8_t* TZqRecordSet::GetFieldBufHook(const TFieldDesc* field, uint8_t* source, bool& nativeBuffer, bool& fixed,
                                       bool& hasParent, uint16_t& dataType, int& valueLen) {
  const TZqFieldDesc* zf = AsZq(field);
  // Returning source itself, with the output arguments untouched, tells the caller that nothing
  // was allocated.
  if (!zf || !zf->OnDemandConverter) return source;
  const uint16_t mappedType = zf->OnDemandConverter->DestType;
  // At least 16 bytes are allocated even when the mapped type needs fewer. calloc zeroes them, so
  // a BLOB slot starts out as a null pointer.
  const int size = std::max(GetFieldDataSize(mappedType, zf->GetLength()), 16);
  auto* buf = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (!buf) throw std::bad_alloc();
  // The conversion works on a copy of the length, and the output arguments are set after it
  // succeeds, so an exception leaves the caller's variables unchanged.
  int len = valueLen;
  try {
    // The converters write BLOB types into the BLOB of the slot: the
    // temporary slot gets a fresh one, released with the buffer.
    if (IsBlobSlotType(mappedType)) {
      auto* blob = new TBlob(mappedType == dtWideMemo);
      blob->SetCached();
      StoreAt<TBlob*>(buf, 0, blob);
    }
    GetConvertedFieldData(field, source, buf, len);
  } catch (...) {
    // The caller has not received the buffer yet, so it is released here, together with a BLOB
    // stored in its slot, before the exception goes on.
    FreeConvertedValueBuf(buf, mappedType);
    throw;
  }
  nativeBuffer = false;
  fixed = false;
  hasParent = false;
  dataType = mappedType;
  valueLen = len;
  return buf;
}

uint8_t* TZqRecordSet::DateTimeToInternalBuf(void* value, uint16_t dataType, bool allocate, bool fill) const {
  if (!IsDateType(dataType)) return static_cast<uint8_t*>(value);
  uint8_t external[8] = {};
  // The value is converted into a local buffer first because out may be value itself, and the
  // memset below would otherwise wipe the input before it was read.
  if (fill && value) ConvertDateToExternal(value, external, DateKindOf(dataType));
  uint8_t* out;
  if (allocate) {
    out = static_cast<uint8_t*>(std::malloc(8));
    if (!out) throw std::bad_alloc();
  } else {
    out = static_cast<uint8_t*>(value);
  }
  std::memset(out, 0, 8);
  // dtDate and dtTime fill the first 4 bytes and leave the other 4 zero; dtDateTime fills all 8.
  std::memcpy(out, external, static_cast<size_t>(ExternalDateSize(dataType)));
  return out;
}

void TZqRecordSet::InternalBufToDateTime(const void* external, void* recordValue, uint16_t dataType) const {
  if (!IsDateType(dataType)) return;
  uint8_t copy[8] = {};
  // Reads 4 bytes for dtDate and dtTime, since the caller's value may be no longer than that. The
  // zeroed copy gives ConvertDateFromExternal a full 8-byte buffer and lets external and
  // recordValue be the same address.
  std::memcpy(copy, external, static_cast<size_t>(ExternalDateSize(dataType)));
  ConvertDateFromExternal(recordValue, copy, DateKindOf(dataType));
}

}  // namespace zq
