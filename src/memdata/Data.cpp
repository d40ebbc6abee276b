// TData: record layout, typed field access, complex-field life cycle,
// open/close/prepare and clones. Slot contents are packed: every multi-byte
// value is moved with LoadAt/StoreAt.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "memdata/MemData.h"
#include "memdata/MemErrors.h"

namespace zq {

namespace {

// Types whose slot holds a pointer to a StringHeap buffer instead of the value itself; the record
// code creates, copies and frees them apart from TSharedObject fields.
bool IsHeapType(uint16_t t) { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }

// A range test, so it depends on the text types being numbered without a gap from dtString to
// dtExtWideString.
bool IsTextType(uint16_t t) { return t >= dtString && t <= dtExtWideString; }

// Copies text up to len units or the first zero unit, writing a bare LF as CR LF and leaving an
// existing CR LF pair as it is. limit leaves out the terminator, so dest needs room for limit + 1
// units. Returns the units written, which can be more than were read: "a", LF, "b" with a limit of
// 4 gives 4 units.
template <typename Ch>
int CopyConvertingEOL(const Ch* src, int len, Ch* dest, int limit) {
  int out = 0;
  for (int i = 0; i < len && out < limit;) {
    const Ch c = LoadAt<Ch>(src, static_cast<std::ptrdiff_t>(i) * sizeof(Ch));
    if (c == 0) break;
    if (c == Ch('\r') && i + 1 < len && LoadAt<Ch>(src, static_cast<std::ptrdiff_t>(i + 1) * sizeof(Ch)) == Ch('\n')) {
      // A pair is written whole or not at all. With limit 2, "a" followed by LF stops after "a",
      // since the pair would need units 1 and 2 and only unit 1 is left.
      if (out + 2 > limit) break;
      StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out++) * sizeof(Ch), Ch('\r'));
      StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out++) * sizeof(Ch), Ch('\n'));
      i += 2;
    } else if (c == Ch('\n')) {
      if (out + 2 > limit) break;
      StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out++) * sizeof(Ch), Ch('\r'));
      StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out++) * sizeof(Ch), Ch('\n'));
      ++i;
    } else {
      StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out++) * sizeof(Ch), c);
      ++i;
    }
  }
  StoreAt<Ch>(dest, static_cast<std::ptrdiff_t>(out) * sizeof(Ch), Ch(0));
  return out;
}

// Length without trailing blanks of len units at p.
template <typename Ch>
int TrimmedLength(const void* p, int len) {
  while (len > 0 && LoadAt<Ch>(p, static_cast<std::ptrdiff_t>(len - 1) * sizeof(Ch)) == Ch(' ')) --len;
  return len;
}

// Brings a length into 0..limit: with limit 5, 8 becomes 5 and -1 becomes 0. A negative limit
// counts as 0, which also keeps the bounds given to std::clamp in order.
int ClampLen(int len, int limit) { return std::clamp(len, 0, std::max(limit, 0)); }

}  // namespace

// Rounds half away from zero at scale decimals: 1.25 at scale 1 becomes 12.5, then 13, then 1.3,
// and -1.25 becomes -1.3. A scale of 0 or less changes nothing, and zero, subnormal, infinite and
// NaN values are returned as they came.
double RoundToScale(double value, int scale) {
  if (scale <= 0 || std::fpclassify(value) != FP_NORMAL) return value;
  int exp = 0;
  std::frexp(value, &exp);
  // From 2^50 upwards a double has hardly any fraction bits left, so scaling could only disturb
  // the value.
  if (exp > 50) return value;
  const double m = std::pow(10.0, scale);
  double d = value * m;
  // A product that is already whole gets no half added: for a large odd one the sum itself could
  // round to the next number.
  if (d != std::trunc(d)) d += value >= 0 ? 0.5 : -0.5;
  return std::trunc(d) / m;
}

void (*StartHookProc)(int) = nullptr;
void (*EndHookProc)(void*) = nullptr;

void CallStartHook(int value) {
  if (StartHookProc) StartHookProc(value);
}

void CallEndHook(void* value) {
  if (EndHookProc) EndHookProc(value);
}

// ---- life cycle ------------------------------------------------------------

TData::TData() { TData::CreateDataObjects(); }

// Exceptions are swallowed, because one leaving a destructor would end the program. Closing comes
// first, while the data objects and the clone list still exist.
TData::~TData() {
  try {
    Close();
  } catch (...) {
  }
  if (Clones) {
    while (!Clones->empty()) {
      TData* clone = Clones->back();
      try {
        clone->Close();
      } catch (...) {
      }
      // An active clone normally takes itself off the list while closing. One that was already
      // closed returns from Close at once and is still last here, so it is removed by hand and its
      // Parent cleared; without this the loop would not end and the clone would keep a dangling
      // pointer.
      if (!Clones->empty() && Clones->back() == clone) {
        Clones->pop_back();
        clone->Parent = nullptr;
      }
    }
  }
  // A clone that was not active still has its Parent after Close, and the parent must not keep a
  // pointer to it.
  if (Parent) Parent->RemoveClone(this);
}

void TData::SetCachedUpdates(bool value) { CachedUpdates = value; }

// The state of an empty set: the position is at the beginning and at the end at once.
void TData::InitData() {
  BOF_ = EOF_ = true;
  RecNoOffset = 0;
  RecordCount = 0;
}

void TData::CreateDataObjects() {
  FieldDescs = std::make_shared<TFieldDescs>();
  StringHeap = std::make_shared<TStringHeap>();
  FilterText = std::make_shared<std::string>();
}

// A clone's descriptors, heap and filter text are shared with its parent, so for a clone nothing
// is dropped here.
void TData::FreeDataObjects() {
  if (Parent) return;
  FieldDescs.reset();
  StringHeap.reset();
  FilterText.reset();
}

// Takes over the parent's position flags and row count, then passes the change on to this object's
// own clones, so it reaches a whole tree of clones.
void TData::SyncWithParent() {
  if (Parent) {
    BOF_ = Parent->BOF_;
    EOF_ = Parent->EOF_;
    RecordCount = Parent->RecordCount;
  }
  SyncClones();
}

void TData::Prepare() {
  InternalPrepare();
  Prepared = true;
}

void TData::Unprepare() {
  if (!Prepared) return;
  Prepared = false;
  if (AutoInitFields) ClearFields();
  InternalUnprepare();
}

void TData::Reopen() {
  Close();
  Open();
}

// Does nothing when already open. Active is set last, so a failure at any step leaves the object
// closed, with its data and parsed filter released, and Open can be called again.
void TData::Open() {
  if (Active) return;
  try {
    InitData();
    InternalOpen();
    if (FilterText && !FilterText->empty()) {
      try {
        ParseFilter();
      } catch (...) {
        // The rows were opened successfully before the filter failed, so they are closed here; the
        // outer handler then does the cleanup common to both kinds of failure.
        InternalClose();
        throw;
      }
    }
  } catch (...) {
    FreeData();
    ReleaseParsedFilter();
    throw;
  }
  Active = true;
}

// Clones go first because they work on this object's data. A clone then detaches from its parent,
// while an object without a parent closes its own rows. Whether or not an exception occurs, finish
// marks the object closed and releases its data; the exception is then passed on.
void TData::Close() {
  if (!Active) return;
  auto finish = [this] {
    Active = false;
    FreeData();
    if (AutoInitFields && !Prepared) ClearFields();
    ReleaseParsedFilter();
  };
  try {
    if (std::recursive_mutex* lock = LockClones()) {
      // LockClones returns the mutex already locked, hence adopt_lock. It is recursive because a
      // closing clone calls RemoveClone, which locks it again on the same thread.
      std::lock_guard<std::recursive_mutex> guard(*lock, std::adopt_lock);
      // Goes backwards because a closing clone erases itself from the list. The index is tested
      // again on each turn, since a callback may remove more than one clone: with 3 clones, if the
      // call for index 2 removes two, index 1 is past the end and is skipped.
      for (size_t i = Clones->size(); i-- > 0;) {
        if (i >= Clones->size()) continue;
        TData* clone = (*Clones)[i];
        if (clone->OnParentClose)
          clone->OnParentClose();
        else
          clone->Close();
      }
    }
    if (Parent)
      DetachParentData();
    else
      InternalClose();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// ---- fields and layout -----------------------------------------------------

// Places a field's slot at base + used (a dtWideString slot at an even
// offset, the pad byte counted) and returns the bytes it takes.
static int PlaceSlot(TFieldDesc* f, int base, int used) {
  // With base 0 and used 5, a dtWideString slot moves to offset 6 and the pad byte is added to the
  // result, so the next slot starts behind it. Size has to include the length word, because only
  // Size and the pad advance the position.
  int pad = 0;
  f->Offset = base + used;
  if (f->DataType == dtWideString && (f->Offset & 1)) {
    ++f->Offset;
    pad = 1;
  }
  f->DataOffset = f->Offset + (f->HasValueLen ? kLenWordSize : 0);
  return f->Size + pad;
}

// Lays out the stored part of a record: the slots of ordinary fields, then the null indicators,
// then a byte if needed to make the size even. 10 data bytes and 3 indicator bytes give 13,
// rounded to 14. Calculated fields and fields inside a parent field get no slot here.
void TData::InitRecordSize() {
  DataSize = 0;
  for (TFieldDesc* f : *FieldDescs)
    if (!IsCalcField(f) && !f->HasParent) DataSize += PlaceSlot(f, 0, DataSize);
  RecordSize = DataSize + GetIndicatorSize();
  RecordSize += RecordSize & 1;
}

// Puts the calculated fields behind the stored part, their slots first and their null indicators
// after them. RecordSize must be final by now, as their offsets are counted from the start of the
// whole buffer. CalcIndex starts at 1, which NullByte relies on. Returns the number of calculated
// fields.
int TData::NumberCalcFields() {
  CalcDataSize = 0;
  int count = 0;
  for (TFieldDesc* f : *FieldDescs) {
    if (!IsCalcField(f) || f->HasParent) continue;
    CalcDataSize += PlaceSlot(f, RecordSize, CalcDataSize);
    f->CalcIndex = ++count;
  }
  CalcRecordSize = count * GetIndicatorItemSize() + CalcDataSize;
  if (CalcRecordSize > 0) CalcRecordSize += CalcRecordSize & 1;
  return count;
}

void TData::CreateFieldDescs() { RaiseAbstractProcedure("TData.CreateFieldDescs"); }

// The order matters: the layout needs the descriptors, and the calculated part starts where the
// stored part ends. Listeners are told last, when all offsets are valid.
void TData::InternalInitFields() {
  InitFieldDescs();
  InitRecordSize();
  NumberCalcFields();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::ClearFields() {
  if (FieldDescs) FieldDescs->Clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TData::InitFieldDescs() {
  if (AutoInitFields) {
    // ClearFields would announce an empty field list in the middle of the rebuild. The callback is
    // set aside for that call and put back even if it throws; InternalInitFields announces the
    // finished list.
    TDataNotify saved = std::move(OnFieldsChanged);
    OnFieldsChanged = nullptr;
    try {
      ClearFields();
    } catch (...) {
      OnFieldsChanged = std::move(saved);
      throw;
    }
    OnFieldsChanged = std::move(saved);
    CreateFieldDescs();
    if (OnFieldsCreated) OnFieldsCreated();
    MakeFieldNamesUnique();
  }
  // These flags let the record routines skip their field loops, so they are worked out again
  // whenever the descriptors may have changed.
  HasBlobFields = false;
  HasComplexFields = false;
  for (TFieldDesc* f : *FieldDescs) {
    HasBlobFields |= f->IsBlob;
    HasComplexFields |= f->IsComplex;
  }
}

// Cached updates count as filtering by themselves, even with no filter text and no callback set.
bool TData::IsFiltered() const {
  return CachedUpdates || static_cast<bool>(OnRecordFilterA) || FilterParsed() || static_cast<bool>(OnRecordFilterB);
}

// ---- hooks -----------------------------------------------------------------

void TData::DoInsertRecord(uint8_t* recBuf) {
  if (OnInsertRecord) OnInsertRecord(recBuf);
}
void TData::DoDeleteRecord() {
  if (OnDeleteRecord) OnDeleteRecord();
}
void TData::DoUpdateRecord(uint8_t* recBuf) {
  if (OnUpdateRecord) OnUpdateRecord(recBuf);
}
void TData::DoRevertRecord() {
  if (OnRevertRecord) OnRevertRecord();
}
void TData::DoAfterApplyUpdates() {
  if (OnAfterApplyUpdates) OnAfterApplyUpdates();
}
void TData::DoCancelUpdates() {
  if (OnCancelUpdates) OnCancelUpdates();
}
void TData::DoApplyRecord(TItemStatus kind, TUpdateRecAction& action, bool lastOfKind) {
  if (OnApplyRecord) OnApplyRecord(kind, action, lastOfKind);
}

// ---- filter expression -----------------------------------------------------

void TData::SetFilterText(const std::string& text) {
  // The text object is shared with the parent, so setting it through a clone would change the
  // parent's filter as well.
  if (Parent) return;
  *FilterText = text;
  if (Active) {
    ReleaseParsedFilter();
    ParseFilter();
  }
}


// ---- records ---------------------------------------------------------------

uint8_t* TData::AllocRecBuf() const {
  // One buffer holds the stored and the calculated part. At least one byte is asked for, since
  // malloc(0) may return null and would look like a lack of memory. The contents are undefined
  // until InitRecord or a row read fills them.
  const size_t size = static_cast<size_t>(std::max(1, RecordSize + CalcRecordSize));
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  if (!buf) throw std::bad_alloc();
  return buf;
}

// Gives back only the bytes. Strings and objects the slots point to must be released before this,
// with FreeComplexFields.
void TData::FreeRecBuf(uint8_t* recBuf) { std::free(recBuf); }

// Sets the stored fields to null. The zeroing must come first: SetNull follows the pointer in a
// BLOB slot, and in a fresh buffer that would be garbage. Because the pointers are simply
// overwritten, a used buffer has to give up its complex values beforehand. Null bytes of
// calculated fields are not touched.
void TData::InitRecord(uint8_t* recBuf) {
  if (HasComplexFields) std::memset(recBuf, 0, static_cast<size_t>(RecordSize));
  for (TFieldDesc* f : *FieldDescs)
    if (!IsCalcField(f) && !f->HasParent) SetNull(f, recBuf, true);
}

// One byte per field, with numbers counted from 1. With DataSize 10, field number 3 has byte 12.
// With RecordSize 14 and CalcDataSize 8, the first calculated field has byte 22.
uint8_t* TData::NullByte(const TFieldDesc* field, uint8_t* recBuf) const {
  if (IsCalcField(field)) return recBuf + RecordSize + CalcDataSize + field->CalcIndex - 1;
  return recBuf + DataSize + field->FieldNo - 1;
}

bool TData::GetNull(const TFieldDesc* field, uint8_t* recBuf) {
  if (field->HasParent) return GetChildFieldIsNull(field, recBuf);
  const bool isNull = *NullByte(field, recBuf) == 1;
  // A BLOB can be filled through its own object while the record still says null. Data found there
  // wins and the null byte is corrected, so this query may write to recBuf.
  if (isNull && field->IsBlob) {
    auto* obj = LoadPtrAt<TSharedObject>(recBuf, field->DataOffset);
    if (obj && static_cast<TBlob*>(obj)->GetSize() != 0) {
      SetNull(field, recBuf, false);
      return false;
    }
  }
  return isNull;
}

void TData::SetNull(const TFieldDesc* field, uint8_t* recBuf, bool value) {
  if (field->HasParent) {
    PutChildField(field, recBuf, nullptr, 0);
    return;
  }
  *NullByte(field, recBuf) = value ? 1 : 0;
  // This empties the BLOB object itself, so another buffer holding the same pointer sees it empty
  // too. For other types the slot keeps its old bytes, and a heap buffer stays attached until the
  // field is freed or written again.
  if (value && field->IsBlob) {
    if (auto* obj = LoadPtrAt<TSharedObject>(recBuf, field->DataOffset)) static_cast<TBlob*>(obj)->Clear();
  }
}

// Copies the value into dest and returns whether the field is null. With dest null it answers only
// the null question. valueLen is set to 0 first, then to the stored length, in characters for
// text.
bool TData::GetField(const TFieldDesc* field, uint8_t* recBuf, void* dest, int& valueLen, bool nativeBuffer) {
  valueLen = 0;
  const bool isNull = GetNull(field, recBuf);
  if (!dest) return isNull;
  const uint16_t dt = field->DataType;
  // A null field leaves dest untouched, except that BLOB-like fields go on: their caller needs the
  // object even when it is empty.
  if (isNull && !(field->IsComplex && !IsHeapType(dt) && dt != dtVariant)) return isNull;
  if (field->HasParent) {
    bool ownedElsewhere = false;
    int childLen = 0;
    uint8_t* tmp = GetChildField(field, recBuf, ownedElsewhere, childLen);
    valueLen = childLen;
    try {
      GetFieldData(field, tmp, nativeBuffer, dest, valueLen);
    } catch (...) {
      // A child value not owned elsewhere is a temporary buffer handed over to this method, so it
      // is freed on both paths, and it must come from the allocator that FreeRecBuf gives back to.
      if (!ownedElsewhere) FreeRecBuf(tmp);
      throw;
    }
    if (!ownedElsewhere) FreeRecBuf(tmp);
  } else {
    if (field->HasValueLen) valueLen = LoadAt<uint16_t>(recBuf, field->Offset);
    GetFieldData(field, recBuf + field->DataOffset, nativeBuffer, dest, valueLen);
  }
  if (!isNull && valueLen > 0) {
    // Trimming works on the copy in dest; the record keeps its blanks. The terminator moves down,
    // so "ab  " of length 4 becomes "ab" of length 2.
    const bool trim = field->Fixed ? TrimFixedChar : TrimVarChar;
    switch (field->GetDataType()) {
      case dtString:
      case dtExtString:
        if (trim) {
          valueLen = TrimmedLength<char>(dest, valueLen);
          static_cast<char*>(dest)[valueLen] = 0;
        }
        break;
      case dtWideString:
      case dtExtWideString:
        if (trim) {
          valueLen = TrimmedLength<char16_t>(dest, valueLen);
          StoreAt<char16_t>(dest, static_cast<std::ptrdiff_t>(valueLen) * 2, u'\0');
        }
        break;
      case dtBytes:
        // Fixed binary data is delivered at full length: 3 stored bytes in a field of Length 8 are
        // followed by 5 zero bytes.
        if (field->GetLength() > valueLen)
          std::memset(static_cast<uint8_t*>(dest) + valueLen, 0, static_cast<size_t>(field->GetLength() - valueLen));
        break;
      default:
        break;
    }
  }
  return isNull;
}

// Turns slot contents into the form callers use, which can be larger than the slot. Text needs
// room for a terminator, dtUInt32 and dtSingle need eight bytes, and variable binary data gets a
// length word in front. valueLen is the stored length on entry and may change, for instance when
// line ends are converted.
void TData::GetFieldData(const TFieldDesc* field, const uint8_t* source, bool /*nativeBuffer*/, void* dest,
                         int& valueLen) {
  auto* out = static_cast<uint8_t*>(dest);
  switch (field->DataType) {
    case dtString:
    case dtExtString: {
      const void* text = field->DataType == dtString ? source : LoadPtrAt<const uint8_t>(source);
      // A heap slot may hold no buffer. The length is then forced to 0, and the branch without
      // conversion writes just the terminator.
      if (!text) valueLen = 0;
      if (GetConvertEOL() && text) {
        valueLen = CopyConvertingEOL(static_cast<const char*>(text), valueLen, reinterpret_cast<char*>(out),
                                     field->Length);
      } else {
        if (valueLen > 0) std::memcpy(out, text, static_cast<size_t>(valueLen));
        out[valueLen] = 0;
      }
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const void* text = field->DataType == dtWideString ? source : LoadPtrAt<const uint8_t>(source);
      if (!text) valueLen = 0;
      if (GetConvertEOL() && text) {
        valueLen = CopyConvertingEOL(static_cast<const char16_t*>(text), valueLen,
                                     reinterpret_cast<char16_t*>(out), field->Length);
      } else {
        if (valueLen > 0) std::memcpy(out, text, 2 * static_cast<size_t>(valueLen));
        StoreAt<char16_t>(out, static_cast<std::ptrdiff_t>(valueLen) * 2, u'\0');
      }
      break;
    }
    case dtInt8:
    case dtUInt8:
      // The value is the slot's first byte; callers hold it in one byte.
      out[0] = source[0];
      break;
    case dtUInt32:
      StoreAt<uint64_t>(out, 0, LoadAt<uint32_t>(source));
      break;
    case dtSingle:
      StoreAt<double>(out, 0, static_cast<double>(LoadAt<float>(source)));
      break;
    case dtFMTBCD:
      std::memcpy(out, source, sizeof(TBcd));
      break;
    case dtDate:
      ConvertDateToExternal(source, out, dkDate);
      break;
    case dtTime:
      ConvertDateToExternal(source, out, dkTime);
      break;
    case dtDateTime:
      ConvertDateToExternal(source, out, dkDateTime);
      break;
    case dtBytes:
      if (valueLen > 0) std::memcpy(out, source, static_cast<size_t>(valueLen));
      break;
    case dtVarBytes:
    case dtExtVarBytes: {
      const void* bytes = field->DataType == dtVarBytes ? source : LoadPtrAt<const uint8_t>(source);
      if (!bytes) valueLen = 0;
      StoreAt<uint16_t>(out, 0, static_cast<uint16_t>(valueLen));
      if (valueLen > 0) std::memcpy(out + kLenWordSize, bytes, static_cast<size_t>(valueLen));
      break;
    }
    case dtVariant: {
      // dest is a Variant of the caller's.
      auto* obj = static_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(source));
      *static_cast<Variant*>(dest) = obj ? obj->Value : Variant();
      break;
    }
    case dtGuid:
      if (valueLen > 0) std::memcpy(out, source, static_cast<size_t>(valueLen));
      out[valueLen] = 0;
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      // The caller gets the object's pointer, not its contents, and no reference is added for it.
      std::memcpy(out, source, kPtrSlotSize);
      break;
    default:
      std::memcpy(out, source, static_cast<size_t>(field->Size));
      break;
  }
}

// Stores a value, then sets the null byte and the changed mark to match. A null source means a
// null field. Fields inside a parent field are handed to PutChildField whole.
void TData::PutField(const TFieldDesc* field, uint8_t* recBuf, const void* source, int valueLen, bool nativeBuffer,
                     bool exact) {
  if (!source) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  if (field->HasParent) {
    PutChildField(field, recBuf, source, valueLen);
    return;
  }
  uint8_t* lenWord = field->HasValueLen ? recBuf + field->Offset : nullptr;
  PutFieldData(field, recBuf + field->DataOffset, lenWord, source, valueLen, nativeBuffer, exact);
  // The length is read back after storing, so it is the clamped one. Empty text turns into null
  // when one of the two options is on.
  const bool makeNull = IsTextType(field->DataType) && lenWord && LoadAt<uint16_t>(lenWord) == 0 &&
                        (EmptyStrToNull || EmptyWideStrToNull);
  SetNull(field, recBuf, makeNull);
  SetChanged(field, recBuf, true);
}

// Writes slot contents and, where there is one, the length word. Text and binary data longer than
// the field are cut without an error: 8 characters for Length 5 store 5, a terminator at index 5
// and a length of 5. memmove is used because the source may lie in the slot itself.
void TData::PutFieldData(const TFieldDesc* field, uint8_t* dest, uint8_t* lenWord, const void* source, int valueLen,
                         bool /*nativeBuffer*/, bool exact) {
  auto setLen = [lenWord](int len) {
    if (lenWord) StoreAt<uint16_t>(lenWord, 0, static_cast<uint16_t>(len));
  };
  switch (field->DataType) {
    case dtString: {
      const int len = ClampLen(valueLen, field->Length);
      if (len) std::memmove(dest, source, static_cast<size_t>(len));
      dest[len] = 0;
      setLen(len);
      break;
    }
    case dtExtString: {
      const int len = ClampLen(valueLen, field->Length);
      // The new copy is made first: the source may be the old buffer.
      void* fresh = StringHeap->AllocStr(static_cast<const char*>(source), len);
      StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
      StoreAt<void*>(dest, 0, fresh);
      setLen(len);
      break;
    }
    case dtWideString: {
      const int len = ClampLen(valueLen, field->Length);
      if (len) std::memmove(dest, source, 2 * static_cast<size_t>(len));
      StoreAt<char16_t>(dest, static_cast<std::ptrdiff_t>(len) * 2, u'\0');
      setLen(len);
      break;
    }
    case dtExtWideString: {
      const int len = ClampLen(valueLen, field->Length);
      void* fresh = StringHeap->AllocWideStr(static_cast<const char16_t*>(source), len);
      StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
      StoreAt<void*>(dest, 0, fresh);
      setLen(len);
      break;
    }
    case dtInt8:
    case dtUInt8:
      dest[0] = *static_cast<const uint8_t*>(source);
      // The slot has a second byte, cleared so that it does not keep a leftover of an earlier
      // value.
      dest[1] = 0;
      break;
    case dtSingle:
      StoreAt<float>(dest, 0, static_cast<float>(LoadAt<double>(source)));
      break;
    case dtFloat: {
      const double v = LoadAt<double>(source);
      // exact stores the double bit for bit; otherwise it is rounded to the field's Scale.
      StoreAt<double>(dest, 0, exact ? v : RoundToScale(v, field->Scale));
      break;
    }
    case dtDate:
      ConvertDateFromExternal(dest, source, dkDate);
      break;
    case dtTime:
      ConvertDateFromExternal(dest, source, dkTime);
      break;
    case dtDateTime:
      ConvertDateFromExternal(dest, source, dkDateTime);
      break;
    case dtBytes: {
      const int len = ClampLen(valueLen, field->Length);
      if (len) std::memmove(dest, source, static_cast<size_t>(len));
      setLen(len);
      break;
    }
    case dtGuid: {
      // The slot holds kGuidLength characters whatever Length says.
      const int len = ClampLen(valueLen, std::min<int>(field->Length, kGuidLength));
      if (len) std::memmove(dest, source, static_cast<size_t>(len));
      dest[len] = 0;
      setLen(len);
      break;
    }
    case dtVarBytes: {
      // Variable binary data brings its own length word, so valueLen is ignored here and for
      // dtExtVarBytes.
      const int len = source ? ClampLen(LoadAt<uint16_t>(source), field->Length) : 0;
      if (len) std::memmove(dest, static_cast<const uint8_t*>(source) + kLenWordSize, static_cast<size_t>(len));
      setLen(len);
      break;
    }
    case dtExtVarBytes: {
      const int len = source ? ClampLen(LoadAt<uint16_t>(source), field->Length) : 0;
      void* fresh = StringHeap->NewBuf(len);
      if (len) std::memcpy(fresh, static_cast<const uint8_t*>(source) + kLenWordSize, static_cast<size_t>(len));
      StringHeap->DisposeBuf(LoadPtrAt<void>(dest));
      StoreAt<void*>(dest, 0, fresh);
      setLen(len);
      break;
    }
    case dtVariant: {
      // source is a Variant of the caller's.
      SlotVariantObject(dest).Value = *static_cast<const Variant*>(source);
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
      // Replaces the pointer only. The object that was in the slot is not released and the new one
      // gets no extra reference; the caller has to balance the counts.
      std::memcpy(dest, source, kPtrSlotSize);
      break;
    default:
      std::memmove(dest, source, static_cast<size_t>(field->Size));
      break;
  }
}

// Gives direct access to a value without copying it: for an ordinary field the result points into
// recBuf and is valid as long as that is. For a field inside a parent, nativeBuffer false means
// the buffer is a temporary one that the caller must release. A derived class can change the
// result in GetFieldBufHook.
uint8_t* TData::GetFieldBuf(uint8_t* recBuf, const TFieldDesc* field, bool& nativeBuffer, bool& isNull, bool& fixed,
                            bool& hasParent, uint16_t& dataType, int& valueLen) {
  nativeBuffer = true;
  fixed = field->Fixed;
  hasParent = field->HasParent;
  dataType = field->DataType;
  valueLen = 0;
  uint8_t* source;
  if (field->HasParent) {
    bool ownedElsewhere = false;
    source = GetChildField(field, recBuf, ownedElsewhere, valueLen);
    nativeBuffer = ownedElsewhere;
    isNull = GetChildFieldIsNull(field, recBuf);
  } else {
    isNull = GetNull(field, recBuf);
    if (field->HasValueLen) valueLen = LoadAt<uint16_t>(recBuf, field->Offset);
    source = recBuf + field->DataOffset;
  }
  return GetFieldBufHook(field, source, nativeBuffer, fixed, hasParent, dataType, valueLen);
}

uint8_t* TData::GetFieldBufHook(const TFieldDesc*, uint8_t* source, bool&, bool&, bool&, uint16_t&, int&) {
  return source;
}

TSharedObject* TData::GetFieldObject(const TFieldDesc* field, uint8_t* recBuf) {
  // A heap slot points to raw characters or bytes; treating that as a TSharedObject would read a
  // wrong object.
  if (!field->IsComplex || IsHeapType(field->DataType)) RaiseInternalError("GetFieldObject: field holds no object");
  if (field->IsBlob || field->HasParent) {
    TSharedObject* obj = nullptr;
    int len = 0;
    GetField(field, recBuf, &obj, len);
    return obj;
  }
  // A variant field delivers its value, not its holder: read the slot.
  return LoadPtrAt<TSharedObject>(recBuf, field->DataOffset);
}

uint8_t* TData::GetChildField(const TFieldDesc*, uint8_t*, bool&, int&) {
  RaiseAbstractFunction("TData.GetChildField");
}

// Answering null here lets GetField return for simple child fields before it reaches the abstract
// GetChildField.
bool TData::GetChildFieldIsNull(const TFieldDesc*, uint8_t*) { return true; }

void TData::PutChildField(const TFieldDesc*, uint8_t*, const void*, int) {
  RaiseAbstractProcedure("TData.PutChildField");
}

// ---- dates -----------------------------------------------------------------

void TData::ConvertDateToExternal(const void* source, void* dest, int kind) const {
  if (kind == dkRaw) {
    std::memcpy(dest, source, sizeof(double));
    return;
  }
  const TDayMSecs ts = DateTimeToTimeStamp(LoadAt<double>(source));
  switch (kind) {
    case dkDateTime:
      // Milliseconds as one number: day 2 and time 1000 give 2 * 86400000 + 1000 = 172801000. The
      // day is made a double first, because the product would overflow 32 bits.
      StoreAt<double>(dest, 0, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
      break;
    case dkTime:
      StoreAt<int32_t>(dest, 0, ts.Time);
      break;
    case dkDate:
      StoreAt<int32_t>(dest, 0, ts.Date);
      break;
    default:
      break;
  }
}

void TData::ConvertDateFromExternal(void* dest, const void* source, int kind) const {
  double value = 0;
  switch (kind) {
    case dkDateTime: {
      const double ms = std::trunc(LoadAt<double>(source));
      // Beyond the day numbers a date-time can name the value stays 0.
      if (std::isfinite(ms) && std::fabs(ms) < 1.0e15) {
        const auto total = static_cast<int64_t>(ms);
        // The reverse split: 172801000 gives time 1000 and day 2. The limit of 1.0e15 keeps the
        // day number below about 11.6 million, well within int32_t.
        value = TimeStampToDateTimeRaw({static_cast<int32_t>(total % MSecsPerDay),
                                        static_cast<int32_t>(total / MSecsPerDay)});
      }
      break;
    }
    case dkRaw:
      value = LoadAt<double>(source);
      break;
    case dkTime:
      // A time alone has no day, so DateDelta is used as its day part; a date alone gets time 0.
      value = TimeStampToDateTimeRaw({LoadAt<int32_t>(source), DateDelta});
      break;
    case dkDate:
      value = TimeStampToDateTimeRaw({0, LoadAt<int32_t>(source)});
      break;
    default:
      break;
  }
  StoreAt<double>(dest, 0, value);
}

// ---- BLOBs -----------------------------------------------------------------

TBlob* TData::GetBlob(const TFieldDesc* field, uint8_t* recBuf) {
  if (!field->IsBlob) RaiseDataError(daconsts::SNeedBlobType);
  TSharedObject* obj = nullptr;
  int len = 0;
  GetField(field, recBuf, &obj, len);
  if (!obj)
    RaiseInternalError("Object for field " + field->Name + " (" + std::to_string(field->FieldNo - 1) + ") = nil");
  auto* blob = dynamic_cast<TBlob*>(obj);
  if (!blob) RaiseDataError(daconsts::SInvalidBlob);
  return blob;
}

// The pointer is stored as TSharedObject*, the type the slot is read back as. An object already in
// the slot is overwritten without being released, so it must be freed before. A null blob empties
// the slot.
void TData::SetBlob(const TFieldDesc* field, uint8_t* recBuf, TBlob* blob) {
  TSharedObject* handle = blob ? static_cast<TSharedObject*>(blob->GetHandle()) : nullptr;
  StoreAt<TSharedObject*>(recBuf, field->DataOffset, handle);
}

// Size in the text form asked for: a Unicode BLOB asked for with asUnicode false reports its ANSI
// size. A null field has size 0.
uint64_t TData::GetBlobSize(const TFieldDesc* field, uint8_t* recBuf, bool fromRollback, bool asUnicode) {
  if (GetNull(field, recBuf)) return 0;
  TBlob* blob = GetBlob(field, recBuf);
  // The rollback view is a switch on the shared object, so it is turned on just for the measuring.
  // It is turned off again, also on an exception, unless it was already on before the call.
  const bool viewing = blob->GetUseRollback();
  if (fromRollback) blob->SetUseRollback(true);
  uint64_t size;
  try {
    if (asUnicode == blob->IsUnicode())
      size = blob->GetSize();
    else if (blob->IsUnicode())
      size = blob->GetSizeAnsi();
    else
      size = blob->GetSizeUnicode();
  } catch (...) {
    if (fromRollback && !viewing) blob->SetUseRollback(false);
    throw;
  }
  if (fromRollback && !viewing) blob->SetUseRollback(false);
  return size;
}

// ---- complex fields --------------------------------------------------------

void TData::ForEachComplexField(bool withBlobs, const std::function<void(const TFieldDesc*)>& fn) const {
  for (TFieldDesc* f : *FieldDescs) {
    // Calculated fields and fields inside a parent are passed over; their values are not managed
    // as complex values of the stored record.
    if (!f->IsComplex || IsCalcField(f) || f->HasParent) continue;
    if (f->IsBlob && !withBlobs) continue;
    fn(f);
  }
}

void TData::ForEachBlob(uint8_t* recBuf, const std::function<void(TBlob*)>& fn) const {
  if (!HasBlobFields) return;
  for (TFieldDesc* f : *FieldDescs)
    if (f->IsBlob && !IsCalcField(f) && !f->HasParent)
      if (auto* obj = LoadPtrAt<TSharedObject>(recBuf, f->DataOffset)) fn(static_cast<TBlob*>(obj));
}

// Gives a slot its starting value: no buffer for heap types, a new object for BLOBs and variants.
// The old slot contents are not looked at, so a value still held there would be lost.
void TData::CreateComplexField(uint8_t* recBuf, const TFieldDesc* field) {
  const uint16_t dt = field->DataType;
  if (IsHeapType(dt)) {
    StoreAt<void*>(recBuf, field->DataOffset, nullptr);
  } else if (field->IsBlob) {
    auto* blob = new TCompressedBlob(false);
    if (dt == dtWideMemo) blob->SetIsUnicode(true);
    blob->SetCached();
    SetBlob(field, recBuf, blob);
  } else if (dt == dtVariant) {
    auto* obj = new TVariantObject();
    StoreAt<TSharedObject*>(recBuf, field->DataOffset, static_cast<TSharedObject*>(obj->GetHandle()));
  }
}

void TData::FreeComplexField(uint8_t* recBuf, const TFieldDesc* field) {
  const uint16_t dt = field->DataType;
  if (IsHeapType(dt)) {
    // An empty heap has no buffers out, so a pointer left in the slot must not be followed.
    if (StringHeap->Empty()) return;
    void* p = LoadPtrAt<void>(recBuf, field->DataOffset);
    if (!p) return;
    // The count is read before the release, as the buffer may be gone afterwards. The slot is
    // cleared only when this was the last reference; otherwise the pointer stays, though this
    // buffer's share is given up, and must not be released a second time.
    const bool last = TStringHeap::RefWord(p) == TStringHeap::kRefOne;
    StringHeap->DisposeBuf(p);
    if (last) StoreAt<void*>(recBuf, field->DataOffset, nullptr);
  } else if (dt >= dtBlob && dt <= dtVariant) {
    auto* obj = LoadPtrAt<TSharedObject>(recBuf, field->DataOffset);
    if (!obj) return;
    const bool last = obj->RefCount() == 1;
    obj->Free();
    if (last) StoreAt<TSharedObject*>(recBuf, field->DataOffset, nullptr);
  }
}

// Makes an independent copy of a heap value or a variant. BLOB fields match neither branch and
// stay as they are. A heap pointer already in dest is overwritten, not released, so that slot must
// be empty; a variant needs an object on both sides.
void TData::CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc* field) {
  const uint16_t dt = field->DataType;
  if (IsHeapType(dt)) {
    const void* p = LoadPtrAt<const void>(source, field->DataOffset);
    const int len = LoadAt<uint16_t>(source, field->Offset);
    void* fresh = nullptr;
    int newLen = 0;
    if (p) {
      // Bytes with the terminator where the type has one: for length 3, dtExtString takes 4,
      // dtExtWideString 8 and dtExtVarBytes 3.
      const int bytes = dt == dtExtString ? len + 1 : dt == dtExtWideString ? 2 * (len + 1) : len;
      fresh = StringHeap->NewBuf(bytes);
      if (bytes) std::memcpy(fresh, p, static_cast<size_t>(bytes));
      newLen = len;
    }
    StoreAt<uint16_t>(dest, field->Offset, static_cast<uint16_t>(newLen));
    StoreAt<void*>(dest, field->DataOffset, fresh);
  } else if (dt == dtVariant) {
    auto* from = static_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(source, field->DataOffset));
    auto* to = static_cast<TVariantObject*>(LoadPtrAt<TSharedObject>(dest, field->DataOffset));
    if (from && to && from != to) to->Value = from->Value;
  }
}

void TData::AddRefComplexFields(uint8_t* recBuf, bool createMissing) {
  // Reference counts are left to the parent: for a clone, adding, creating and freeing complex
  // values all do nothing.
  if (!HasComplexFields || Parent) return;
  ForEachComplexField(true, [&](const TFieldDesc* f) {
    if (IsHeapType(f->DataType)) {
      StringHeap->AddRefStr(LoadPtrAt<void>(recBuf, f->DataOffset));
    } else if (auto* obj = LoadPtrAt<TSharedObject>(recBuf, f->DataOffset)) {
      obj->AddRef();
    } else if (createMissing) {
      CreateComplexField(recBuf, f);
    }
  });
}

void TData::CreateComplexFields(uint8_t* recBuf, bool withBlobs) {
  if (!HasComplexFields || Parent) return;
  ForEachComplexField(withBlobs, [&](const TFieldDesc* f) { CreateComplexField(recBuf, f); });
}

void TData::FreeComplexFields(uint8_t* recBuf, bool withBlobs) {
  if (!HasComplexFields || Parent) return;
  ForEachComplexField(withBlobs, [&](const TFieldDesc* f) { FreeComplexField(recBuf, f); });
}

void TData::CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs) {
  if (!HasComplexFields) return;
  ForEachComplexField(withBlobs, [&](const TFieldDesc* f) { CopyComplexField(source, dest, f); });
}

// ---- rows: the row store supplies them -------------------------------------

void TData::GetRecord(uint8_t*) { RaiseAbstractProcedure("TData.GetRecord"); }
void TData::GetNextRecord(uint8_t*) { RaiseAbstractProcedure("TData.GetNextRecord"); }
void TData::GetPriorRecord(uint8_t*) { RaiseAbstractProcedure("TData.GetPriorRecord"); }
void TData::PutRecord(uint8_t*) { RaiseAbstractProcedure("TData.PutRecord"); }
void TData::AppendRecord(uint8_t*) { RaiseAbstractProcedure("TData.AppendRecord"); }
void TData::InsertRecord(uint8_t*) { RaiseAbstractProcedure("TData.InsertRecord"); }
void TData::UpdateRecord(uint8_t*) { RaiseAbstractProcedure("TData.UpdateRecord"); }
void TData::DeleteRecord() { RaiseAbstractProcedure("TData.DeleteRecord"); }

void TData::RefreshCurrentRecord(uint8_t* recBuf) {
  uint8_t* tmp = AllocRecBuf();
  try {
    RefreshRecord(recBuf, false);
    GetRecord(tmp);
    // GetRecord fills tmp with a row whose slots may point to values in use. New holders are put
    // in first, so that the copy writes into them and not into those values. BLOBs are left out of
    // both steps.
    CreateComplexFields(tmp, false);
    CopyComplexFields(recBuf, tmp, false);
    PutRecord(tmp);
  } catch (...) {
    FreeRecBuf(tmp);
    throw;
  }
  FreeRecBuf(tmp);
}

// The old row is read into tmp before the update, because afterwards its string and variant
// pointers could not be found. They are released only when the update and the BLOB commits have
// succeeded; after a failure they are left alone.
void TData::PostRecord(uint8_t* recBuf) {
  uint8_t* tmp = AllocRecBuf();
  auto finish = [&] {
    // InPost is reset on both paths, so a failed update does not leave the object marked as
    // posting.
    InPost = false;
    FreeRecBuf(tmp);
  };
  try {
    GetRecord(tmp);
    InPost = true;
    UpdateRecord(recBuf);
    ForEachBlob(recBuf, [](TBlob* b) { b->Commit(); });
    FreeComplexFields(tmp, false);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// BLOBs drop their pending changes but stay in the buffer; the other complex values are released.
void TData::CancelRecord(uint8_t* recBuf) {
  ForEachBlob(recBuf, [](TBlob* b) { b->Cancel(); });
  FreeComplexFields(recBuf, false);
}

// ---- positions and bookmarks -----------------------------------------------

void TData::SetToBegin() {
  BOF_ = true;
  EOF_ = false;
}

void TData::SetToEnd() {
  EOF_ = true;
  BOF_ = false;
}

void TData::GetBookmark(TRecBookmark* bookmark) { bookmark->SetRecNo(GetRecordNo()); }

void TData::SetToBookmark(const TRecBookmark* bookmark) {
  // Record number -1 stands for no position, and such a bookmark leaves the current one unchanged.
  if (bookmark->RecNo() != -1) SetRecordNo(bookmark->RecNo());
}

bool TData::BookmarkValid(const TRecBookmark* bookmark) { return bookmark && bookmark->RecNo() != -1; }

// Orders by record number. A missing bookmark sorts behind an existing one, and two missing ones
// are equal.
int TData::CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) {
  if (a && b) {
    const int x = a->RecNo(), y = b->RecNo();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (!a && !b) return 0;
  return a ? -1 : 1;
}

// ---- clones ----------------------------------------------------------------

void TData::AttachParentData(TData* parent) {
  Close();
  if (!parent) return;
  try {
    // Must run before Parent is set, since FreeDataObjects does nothing for a clone.
    FreeDataObjects();
    FieldDescs = parent->FieldDescs;
    StringHeap = parent->StringHeap;
    FilterText = parent->FilterText;
    Prepared = parent->Prepared;
    HasBlobFields = parent->HasBlobFields;
    HasComplexFields = parent->HasComplexFields;
    DataSize = parent->DataSize;
    RecordSize = parent->RecordSize;
    CalcDataSize = parent->CalcDataSize;
    CalcRecordSize = parent->CalcRecordSize;
    RecNoOffset = parent->RecNoOffset;
    RecordCount = parent->RecordCount;
    BOF_ = parent->BOF_;
    EOF_ = parent->EOF_;
    // Set before AddClone, so that DetachParentData can undo the link if adding to the list fails.
    Parent = parent;
    parent->AddClone(this);
  } catch (...) {
    DetachParentData();
    throw;
  }
}

void TData::DetachParentData() {
  if (!Parent) return;
  TData* parent = Parent;
  Parent = nullptr;
  parent->RemoveClone(this);
  // The shared objects stay with the parent; this object gets new, empty ones and can be used by
  // itself again.
  CreateDataObjects();
}

void TData::AddClone(TData* clone) {
  if (!Clones) Clones = std::make_unique<std::vector<TData*>>();
  std::recursive_mutex* lock = LockClones();
  Clones->push_back(clone);
  if (lock) lock->unlock();
}

void TData::RemoveClone(TData* clone) {
  if (!Clones) return;
  std::recursive_mutex* lock = LockClones();
  auto it = std::find(Clones->begin(), Clones->end(), clone);
  if (it != Clones->end()) Clones->erase(it);
  if (lock) lock->unlock();
}

// The size is read again on each turn, so the loop stays within the list if it becomes shorter on
// the way.
void TData::SyncClones() {
  if (!Clones) return;
  for (size_t i = 0; i < Clones->size(); ++i) (*Clones)[i]->SyncWithParent();
}

// Returns the mutex already locked, and the caller must unlock it. Without clones nothing is
// locked and the result is null, which callers have to test. The mutex is created at first need.
std::recursive_mutex* TData::LockClones() {
  if (!Clones || Clones->empty()) return nullptr;
  if (!ClonesLock) ClonesLock = std::make_unique<std::recursive_mutex>();
  ClonesLock->lock();
  return ClonesLock.get();
}

}  // namespace zq
