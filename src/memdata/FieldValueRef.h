// Where a field's value lies while it is read: the record's own bytes, or a
// temporary buffer (a child field, a value converted by a map rule) that is
// freed on every way out. Shared by the Variant reads and the comparisons.
//
// A converted value of a BLOB type (dtBlob, dtMemo, dtWideMemo) holds one
// reference to its BLOB in the temporary buffer: it is released before the
// buffer is freed as raw memory. A child field's buffer holds no reference
// of its own and is only freed.
#pragma once

#include <cstdint>

#include "memdata/Blob.h"
#include "memdata/MemData.h"

namespace zq {

// Frees a temporary value buffer of a converted value of type dataType,
// releasing the BLOB reference its slot holds for the BLOB types.
inline void FreeConvertedValueBuf(uint8_t* buf, uint16_t dataType) noexcept {
  if (!buf) return;
  if (dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo)
    if (auto* blob = LoadPtrAt<TBlob>(buf)) blob->Release();
  TData::FreeRecBuf(buf);
}

// Frees a temporary value buffer when it goes out of scope. dataType: the
// type of a converted value in it (0 for a child field's buffer).
class TempValueBuf {
 public:
  TempValueBuf(uint8_t* buf, bool native, uint16_t dataType = 0) : buf_(native ? nullptr : buf), type_(dataType) {}
  ~TempValueBuf() { FreeConvertedValueBuf(buf_, type_); }
  TempValueBuf(const TempValueBuf&) = delete;
  TempValueBuf& operator=(const TempValueBuf&) = delete;

 private:
  uint8_t* buf_;
  uint16_t type_;
};

// A field's value in a record. With mapped, through the data source's
// value-buffer hook (which may convert it and change its type); otherwise
// the stored value, read only when it is not null.
class FieldValueRef {
 public:
  FieldValueRef(TData& data, const TFieldDesc* field, uint8_t* recBuf, bool mapped)
      : Fixed(field->Fixed), HasParent(field->HasParent), Type(field->DataType) {
    if (mapped) {
      Buf = data.GetFieldBuf(recBuf, field, native_, IsNull, Fixed, HasParent, Type, Len);
      return;
    }
    IsNull = data.GetNull(field, recBuf);
    if (IsNull) return;
    if (field->HasParent) {
      Buf = data.GetChildField(field, recBuf, native_, Len);
    } else {
      if (field->HasValueLen) Len = LoadAt<uint16_t>(recBuf, field->Offset);
      Buf = recBuf + field->DataOffset;
    }
  }
  ~FieldValueRef() {
    // Only a converted value (never a child field's buffer) owns a BLOB.
    if (!native_) FreeConvertedValueBuf(Buf, HasParent ? 0 : Type);
  }
  FieldValueRef(const FieldValueRef&) = delete;
  FieldValueRef& operator=(const FieldValueRef&) = delete;

  uint8_t* Buf = nullptr;
  int Len = 0;
  bool IsNull = true;
  bool Fixed;
  bool HasParent;
  uint16_t Type;

 private:
  bool native_ = true;
};

}  // namespace zq
