// Where a field's value lies while it is read: the record's own bytes, or a
// temporary buffer (a child field, a value converted by a map rule) that is
// freed on every way out. Shared by the Variant reads and the comparisons.
#pragma once

#include <cstdint>

#include "memdata/MemData.h"

namespace zq {

// Frees a temporary value buffer when it goes out of scope.
class TempValueBuf {
 public:
  TempValueBuf(uint8_t* buf, bool native) : buf_(native ? nullptr : buf) {}
  ~TempValueBuf() { TData::FreeRecBuf(buf_); }
  TempValueBuf(const TempValueBuf&) = delete;
  TempValueBuf& operator=(const TempValueBuf&) = delete;

 private:
  uint8_t* buf_;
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
    if (!native_) TData::FreeRecBuf(Buf);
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
