// Parameter descriptors; see ZqParams.h.
#include "access/ZqParams.h"

#include "access/ZqAccess.h"
#include "crypto/JxWordHelpers.h"
#include "memdata/MemData.h"

namespace zq {

namespace {
// Holds a statement parameter's value as one scalar Variant or, from two elements up, as a vector
// of Variants, and moves between the two forms. Changes of size, data type or element count
// discard an array's elements through FreeValue and then make empty ones through AllocValue.
// SetValue, SetItemValue and SetObject pass their input through Encrypted while EncryptMethod is
// set. BLOB objects are reference counted and can be held by objectRef_ as well as by the
// Variants. A name lookup over the parameter list closes the code.
constexpr uint16_t kWideMemoType = 33;
}

TParamDesc::TParamDesc() = default;

// Virtual calls in a destructor stop at this class, so an override of FreeObject or FreeValue in a
// derived class is not reached from here.
TParamDesc::~TParamDesc() {
  FreeObject();
  FreeValue();
}

bool TParamDesc::IsObjectDataType(uint16_t dataType) {
  return dataType == 31 || dataType == 32 || dataType == 33 || dataType == 35;
}

void TParamDesc::CheckIndex(int index) const {
  // Index 0 passes whatever arraySize_ is, since the scalar is addressed as element 0. With
  // arraySize_ 3, indexes 0 to 2 pass and 3 throws.
  if (index < 0 || (index > 0 && index >= arraySize_)) throw ERangeError(daconsts::SArrayIndexOutOfRange);
}

TSharedObject* TParamDesc::ObjectOf(const Variant& v) {
  if (v.VType() != varSharedObject) return nullptr;
  return dynamic_cast<TSharedObject*>(v.RawSharedObject());
}

TBlob* TParamDesc::NewBlob() const { return new TBlob(dataType_ == kWideMemoType); }

void TParamDesc::AllocValue() {
  if (!IsArray()) return;
  value_.Clear();
  items_.assign(static_cast<size_t>(arraySize_), Variant());
}

void TParamDesc::FreeValue() {
  // Runs while arraySize_ and dataType_ still describe the stored value, because FreeObject uses
  // them to choose between the elements and objectRef_. A scalar value_ survives FreeValue, as
  // items_ is empty then.
  FreeObject();
  if (!items_.empty()) {
    value_.Clear();
    items_.clear();
  }
}

bool TParamDesc::GetItemNull(int index) {
  CheckIndex(index);
  if (!IsArray()) return GetNull();
  const Variant& v = items_[static_cast<size_t>(index)];
  // A BLOB element answers with the BLOB's own null state, and a shared object of another class
  // counts as not null. An element without a shared object falls through to the Variant test.
  if (IsObjectDataType() && v.VType() == varSharedObject) {
    TSharedObject* obj = ObjectOf(v);
    if (!obj) return true;
    if (auto* blob = dynamic_cast<TBlob*>(obj)) return blob->IsNull();
    return false;
  }
  return v.IsEmptyOrNull();
}

void TParamDesc::SetItemNull(int index, bool value) {
  // False changes nothing: an element stops being null by receiving a value.
  if (!value) return;
  CheckIndex(index);
  if (!IsArray()) {
    SetNull(true);
    return;
  }
  Variant& v = items_[static_cast<size_t>(index)];
  if (IsObjectDataType()) {
    // The element keeps its BLOB object and loses only the content, so CreateObject has nothing to
    // replace later.
    if (auto* blob = dynamic_cast<TBlob*>(ObjectOf(v))) blob->Clear();
  } else {
    v = Variant::Null();
  }
}

TSharedObject* TParamDesc::GetItemObject(int index) {
  CheckIndex(index);
  return ObjectOf(Item(index));
}

void TParamDesc::SetItemObject(int index, TSharedObject* value) {
  CheckIndex(index);
  Variant& v = Item(index);
  if (value)
    v = Variant::SharedObject(value);  // the old object's reference goes with the old value
  else
    v.Clear();
}

Variant TParamDesc::GetItemValue(int index) {
  CheckIndex(index);
  return Item(index);
}

void TParamDesc::SetItemValue(int index, const Variant& value) {
  CheckIndex(index);
  Item(index) = EncryptMethod ? Encrypted(value) : value;
  // Tests the plain value, not the encrypted one. For an array the flag stays as it is, and
  // GetItemNull answers for each element.
  if (arraySize_ == 1) isNull_ = value.IsEmptyOrNull();
}

void TParamDesc::Assign(const TParamDesc& source) {
  name_ = source.name_;
  dataType_ = source.dataType_;
  subDataType_ = source.subDataType_;
  paramType_ = source.paramType_;
  size_ = source.size_;
  isNull_ = source.isNull_;
  flag1_ = source.flag1_;
  convertEOL_ = source.convertEOL_;
  flag3_ = source.flag3_;
}

void TParamDesc::Clear() {
  if (IsArray()) SetArraySize(1);
  if (auto* blob = dynamic_cast<TBlob*>(objectRef_)) blob->Clear();
}

int32_t TParamDesc::GetConnectionValue26(TZqConnection& connection) {
  Variant v;
  connection.GetProp(propConnectionValue26, v);
  return v.ToInt32();
}

void TParamDesc::SetDataType(uint16_t value) {
  if (value == dataType_) return;
  // Must come before dataType_ changes: FreeObject does nothing for a type that is not an object
  // type, so the BLOB references would stay behind.
  FreeObject();
  bool array = IsArray();
  if (array) FreeValue();
  dataType_ = value;
  // The array form keeps its element count; its values are gone.
  if (array) AllocValue();
}

void TParamDesc::SetArraySize(int32_t value) {
  if (value == arraySize_) return;
  // Frees under the old count; with the new one already set, FreeObject could look for the objects
  // in the wrong form.
  FreeValue();
  arraySize_ = value;
  AllocValue();
}

void TParamDesc::SetSize(int32_t value) {
  if (value == size_) return;
  if (IsArray()) FreeValue();
  size_ = value;
  if (IsArray()) AllocValue();
}

Variant TParamDesc::GetValue() const {
  if (IsArray()) return Variant::VariantArray(items_);
  return value_;
}

void TParamDesc::SetValue(const Variant& value) {
  if (value.VType() == varVariantArray) {
    // A copy, so encrypting the elements leaves the caller's array unchanged.
    std::vector<Variant> items = value.Array()->Items;
    if (EncryptMethod)
      for (Variant& item : items) item = Encrypted(item);
    SetValueArr(std::move(items));
    return;
  }
  value_ = EncryptMethod ? Encrypted(value) : value;
  isNull_ = value.IsEmptyOrNull();
}

void TParamDesc::SetValueArr(std::vector<Variant> items) {
  FreeValue();
  if (items.size() >= 2) {
    items_ = std::move(items);
    arraySize_ = static_cast<int32_t>(items_.size());
    isNull_ = false;
    return;
  }
  // Fewer than two elements: the scalar form.
  arraySize_ = 1;
  value_ = items.empty() ? Variant() : std::move(items[0]);
  isNull_ = value_.IsEmptyOrNull();
}

Variant* TParamDesc::GetItemPtr(int index) {
  CheckIndex(index);
  return &Item(index);
}

void TParamDesc::CreateObject() {
  if (!IsObjectDataType()) return;
  if (IsArray()) {
    for (int i = 0; i < arraySize_; ++i) {
      if (ObjectOf(items_[static_cast<size_t>(i)])) continue;
      TBlob* blob = NewBlob();
      SetItemObject(i, blob);
      blob->Release();  // the element holds it now
    }
    return;
  }
  if (!objectRef_) {
    // objectRef_ keeps the reference the BLOB was created with, and FreeObject gives it up.
    objectRef_ = NewBlob();
    SetObject(objectRef_);
  }
}

void TParamDesc::FreeObject() {
  if (!IsObjectDataType()) return;
  if (IsArray()) {
    for (Variant& v : items_)
      if (v.VType() == varSharedObject) v.Clear();
    return;
  }
  if (objectRef_) {
    // The pointer is nulled before Release runs, so a second call finds nothing to release.
    std::exchange(objectRef_, nullptr)->Release();
  }
}

TSharedObject* TParamDesc::GetObject() const { return ObjectOf(value_); }

void TParamDesc::SetObject(TSharedObject* value) {
  if (EncryptMethod && value != nullptr) {
    auto* blob = dynamic_cast<TBlob*>(value);
    if (blob == nullptr) throw Exception(Format(daconsts::SEncryptionNotSupported, {std::to_string(dataType_)}));
    // The parameter then holds what EncryptMethod makes of the BLOB's bytes, not the object
    // itself.
    value_ = Encrypted(Variant::ByteArray(blob->GetAsBytes()));
    isNull_ = false;
    return;
  }
  value_ = Variant::SharedObject(value);
}

Variant TParamDesc::Encrypted(const Variant& value) const {
  if (value.IsEmptyOrNull()) return value;
  TBytes plain;
  uint16_t form;
  switch (dataType_) {
    case dtString:
    case dtExtString:
    case dtMemo: {
      const std::string text = value.ToAnsiString();
      plain.assign(text.begin(), text.end());
      // dtExtString is passed on as dtString; a memo keeps its own form.
      form = dataType_ == dtMemo ? dtMemo : dtString;
      break;
    }
    case dtWideString:
    case dtExtWideString:
    case dtWideMemo: {
      const std::u16string text = value.ToWideString();
      // Each UTF-16 unit gives two bytes, low byte first, whatever the machine's byte order:
      // 0x0416 becomes 16 04.
      for (char16_t c : text) {
        plain.push_back(static_cast<uint8_t>(c));
        plain.push_back(static_cast<uint8_t>(c >> 8));
      }
      form = dataType_ == dtWideMemo ? dtWideMemo : dtWideString;
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtBytes:
    case dtExtVarBytes:
    case dtBlob: {
      // Byte arrays are taken unchanged; other values go in as the bytes of their text.
      if (value.IsArray() && value.Array()->ElemType == varByte) {
        plain = value.Array()->Bytes;
      } else {
        const std::string text = value.ToAnsiString();
        plain.assign(text.begin(), text.end());
      }
      form = dtBytes;
      break;
    }
    default:
      throw Exception(Format(daconsts::SEncryptionNotSupported, {std::to_string(dataType_)}));
  }
  uint32_t size = static_cast<uint32_t>(plain.size());
  Variant out;
  EncryptMethod(plain.data(), form, size, out);
  // This buffer held the unencrypted value, so it is overwritten before the vector gives its
  // memory back.
  SecureZero(plain.data(), plain.size());
  return out;
}

void TParamDesc::SetNull(bool value) {
  isNull_ = value;
  // An array keeps its elements and a scalar keeps its object; for these only the flag changes.
  if (!IsArray() && !GetObject()) value_ = value ? Variant::Null() : Variant();
}

// ---- lists -----------------------------------------------------------------

int TParamDescs::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    TParamDesc* p = Items(i);
    if (p && SameFieldName(p->GetName(), name)) return i;
  }
  return -1;
}

void TDAParamInfo::Assign(const TDAParamInfo& source) { *this = source; }

}  // namespace zq
