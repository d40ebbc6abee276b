// Data-type classification and slot sizes, field descriptors, the
// descriptor list and making field names unique.
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "support/ProcessLocks.h"

namespace zq {

// ---- classification --------------------------------------------------------

bool TDataClassInfo::IsBlobDataType(uint16_t t) const { return t == dtBlob || t == dtMemo || t == dtWideMemo; }

bool TDataClassInfo::IsObjectDataType(uint16_t) const { return false; }

bool TDataClassInfo::IsSharedObjectDataType(uint16_t t) const { return IsBlobDataType(t) || IsObjectDataType(t); }

// Complex covers the shared-object types plus the strings, bytes and variants whose slot refers to
// data kept outside the record, so copying such a slot needs reference handling and not just a
// byte copy.
bool TDataClassInfo::IsComplexDataType(uint16_t t) const {
  return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes || t == dtVariant ||
         IsSharedObjectDataType(t);
}

// The range test relies on dtString through dtFixedWideString being consecutive values. For a true
// result, FieldValueRef reads a 16-bit length at the field's Offset, so a type added here must
// store one there.
bool TDataClassInfo::HasValueLen(uint16_t t) const {
  return (t >= dtString && t <= dtFixedWideString) || t == dtBytes || t == dtVarBytes || t == dtExtVarBytes ||
         t == dtGuid;
}

// Returns the bytes a value takes inside the record, not the size of data it points to. Length
// matters only for the inline types: with length 10, dtString takes 13 bytes, dtWideString 24 and
// dtBytes 12.
int TDataClassInfo::GetFieldDataSize(uint16_t t, int length) const {
  switch (t) {
    case dtString: return length + 3;
    case dtWideString: return 2 * length + 4;
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes: return kHeapSlotSize;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    case dtBool: return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle: return 4;
    case dtInt64:
    case dtUInt64:
    case dtFloat:
    case dtCurrency:
    case dtBCD:
    case dtDate:
    case dtTime:
    case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtFMTBCD: return sizeof(TBcd);
    case dtSQLTimeStamp: return 16;
    case dtSQLTimeStampOffset: return 20;
    case dtBytes:
    case dtVarBytes: return length + 2;
    case dtExtBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant:
    case dtArray: return kPtrSlotSize;
    case dtGuid: return kGuidLength + 3;
    case dtTimeOfDay: return 12;
    case dtTimeStampTime: return 16;
    default:
      // The vector types are recognised by range, so they must stay consecutive in the
      // enumeration. A type matched nowhere gets 4 bytes.
      if (t >= dtVector && t <= dtSparseUInt8Vector) return kPtrSlotSize;
      return 4;
  }
}

const TDataClassInfo& TDataClassInfo::Base() {
  static const TDataClassInfo base;
  return base;
}
ZQ_MAKE_AT_LOAD(kBaseClassInfoMade, TDataClassInfo::Base());

// ---- descriptors -----------------------------------------------------------

TFieldDesc::TFieldDesc(const TDataClassInfo* dataClass) : DataClass(dataClass ? dataClass : &TDataClassInfo::Base()) {}

TFieldDesc::~TFieldDesc() { FreeShared(ObjectType); }

// The flags are derived from the type by this descriptor's own DataClass. Changing DataType
// directly would leave them describing the previous type.
void TFieldDesc::SetDataType(uint16_t value) {
  DataType = value;
  IsBlob = DataClass->IsBlobDataType(value);
  IsObject = DataClass->IsObjectDataType(value);
  IsSharedObject = DataClass->IsSharedObjectDataType(value);
  IsComplex = DataClass->IsComplexDataType(value);
  HasValueLen = DataClass->HasValueLen(value);
}

// Copies the definition and layout but not the link to a parent field, HasParent or Fixed, which
// keep the values they had in the target.
void TFieldDesc::Assign(const TFieldDesc& source) {
  Name = source.Name;
  ActualName = source.ActualName;
  SetDataType(source.DataType);
  SetSubDataType(source.SubDataType);
  Length = source.Length;
  Scale = source.Scale;
  Size = source.Size;
  Offset = source.Offset;
  DataOffset = source.DataOffset;
  Required = source.Required;
  FieldNo = source.FieldNo;
  // SetDataType has just derived these flags from the target's DataClass. They are overwritten
  // because the source may use another class that judges the same type differently.
  IsBlob = source.IsBlob;
  IsObject = source.IsObject;
  IsSharedObject = source.IsSharedObject;
  IsComplex = source.IsComplex;
  HasValueLen = source.HasValueLen;
}

// ---- names -----------------------------------------------------------------

namespace {

// One code point of UTF-8 text at s[i], advancing i; a malformed sequence
// reads as '?'.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). Each return path moves i forward by at least one byte, so
  // a loop over the text ends even on malformed input.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms, and F5 and above would
  // exceed U+10FFFF. Here min is the smallest code point that needs this many bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return U'?';
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      // The byte that broke the sequence is not consumed, so it is decoded on the next call: C3 41
      // yields '?' and then 'A'.
      i = j;
      return U'?';
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 and then to
    // 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  // Rejects overlong forms, surrogates and values past the Unicode range. The whole sequence has
  // been consumed by now, so E0 80 80 gives a single '?'.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'?';
  return cp;
}

locale_t FoldLocale() {
  // Created once and kept for the life of the process. newlocale can fail and return null, in
  // which case Fold lowers ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
ZQ_MAKE_AT_LOAD(kFoldLocaleMade, FoldLocale());

char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = FoldLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Orders by folded code points, and a name that is a prefix of the other sorts first: "ID" against
// "id2" gives -1. Malformed sequences all read as '?', so names that differ only in these compare
// equal.
int CompareFieldNames(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = Fold(NextCodePoint(a, i));
    const char32_t y = Fold(NextCodePoint(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool SameFieldName(std::string_view a, std::string_view b) {
  // Identical bytes need no decoding or folding, which spares the common case.
  if (a.size() == b.size() && a == b) return true;
  return CompareFieldNames(a, b) == 0;
}

// ---- TFieldDescs -----------------------------------------------------------

TFieldDesc* TFieldDescs::FindField(std::string_view name) const {
  // Top-level names take precedence over the whole list. Only when none matches does the second
  // pass consider names of child fields and the ActualName of any field, so a match there cannot
  // hide a top-level field.
  for (TFieldDesc* f : *this)
    if (f && !f->HasParent && SameFieldName(f->Name, name)) return f;
  for (TFieldDesc* f : *this) {
    if (!f) continue;
    if (f->HasParent && SameFieldName(f->Name, name)) return f;
    if (SameFieldName(f->ActualName, name)) return f;
  }
  return nullptr;
}

// ---- unique names ----------------------------------------------------------

void TData::MakeFieldNamesUnique() {
  std::vector<TFieldDesc*> list;
  for (TFieldDesc* f : *FieldDescs)
    if (f && !f->ParentField) {
      // Flags from an earlier run are cleared first, since the sort below only ever sets them.
      f->NameDuplicated = false;
      list.push_back(f);
    }
  // The comparison also marks duplicates. This works because two neighbours in the sorted result
  // can only have been ordered by comparing them directly, so each member of a group of equal
  // names is marked. Within a group the lowest FieldNo comes first.
  std::stable_sort(list.begin(), list.end(), [](TFieldDesc* a, TFieldDesc* b) {
    if (a == b) return false;
    const int c = CompareFieldNames(a->Name, b->Name);
    if (c != 0) return c < 0;
    a->NameDuplicated = true;
    b->NameDuplicated = true;
    return a->FieldNo < b->FieldNo;
  });
  int j = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* d = list[i];
    if (!d->NameDuplicated && !d->Name.empty()) {
      j = 0;
      continue;
    }
    if (j > 1) {
      // The previous name already carries its number, and j was raised after it was given, so j -
      // 1 rebuilds that suffix. What remains is compared with this name to tell whether the same
      // group continues.
      const std::string suffix = std::string(TFieldNameSeparator) + std::to_string(j - 1);
      const std::string& prev = list[i - 1]->Name;
      const std::string stem = prev.size() >= suffix.size() ? prev.substr(0, prev.size() - suffix.size()) : "";
      if (!SameAsciiNoCase(stem, d->Name)) j = 0;
    }
    // For three fields named "A", the first has j = 0 and keeps its name, and the others get the
    // separator followed by 1 and 2. An empty name is numbered even at j = 0.
    if (j != 0 || d->Name.empty()) {
      auto candidate = [&] { return d->Name + TFieldNameSeparator + std::to_string(j); };
      std::string name = candidate();
      // A candidate may already belong to another field, including a child field or an ActualName,
      // so j rises until FindField finds nothing.
      while (FindField(name)) {
        ++j;
        name = candidate();
      }
      d->Name = name;
    }
    ++j;
  }
}

}  // namespace zq
