// Parameter descriptors of statements: TParamDesc (name, internal data type,
// direction, size, and the value: one scalar Variant, or for batch execution
// an array of element Variants), the command's owning list TParamDescs, and
// TDAParamInfo(s), which tie each parameter marker of a generated statement
// to the field it stands for.
//
// Invariants:
// - ArraySize of 2 or more is the array form: exactly ArraySize elements
//   exist, each empty until set; otherwise the scalar Value is used.
//   Changing the data type or the size of an array discards its values
//   (fresh empty elements), never leaves the array form without elements.
// - Object-typed parameters (BLOB, memo, wide memo, data type 35) hold their
//   BLOB objects as shared-object Variants; every element and ObjectRef owns
//   one reference, released when the element is cleared or replaced.
// - Element indexes are checked: below 0, or above 0 and not below
//   ArraySize, raises ERangeError "Array index out of range"; index 0 is the
//   scalar value while ArraySize is 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ZqEncryption.h"
#include "memdata/Blob.h"
#include "support/SysUtils.h"
#include "support/Variant.h"
#include "support/ZqTypes.h"

namespace zq {

class TZqConnection;
class TFieldDesc;

namespace daconsts {
inline constexpr const char* SArrayIndexOutOfRange = "Array index out of range";
}

// An index outside an array's bounds.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERangeError"; }
};

// Parameter directions (ParamType).
enum : uint8_t {
  pdUnknown = 0,
  pdInput = 1,
  pdOutput = 2,
  pdInputOutput = 3,
  pdResult = 4,
};

class TParamDesc {
 public:
  TParamDesc();
  virtual ~TParamDesc();
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  // Value storage.
  virtual void AllocValue();
  virtual void FreeValue();

  // Elements (index 0 is the scalar while ArraySize is 1).
  virtual bool GetItemNull(int index);
  virtual void SetItemNull(int index, bool value);
  virtual TSharedObject* GetItemObject(int index);
  virtual void SetItemObject(int index, TSharedObject* value);
  virtual Variant GetItemValue(int index);
  virtual void SetItemValue(int index, const Variant& value);

  // Copies the description, not the value.
  virtual void Assign(const TParamDesc& source);
  // Back to one scalar value; an owned BLOB is emptied.
  virtual void Clear();
  // The connection's property 26.
  static int32_t GetConnectionValue26(TZqConnection& connection);

  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { subDataType_ = value; }
  virtual void SetParamType(uint8_t value) { paramType_ = value; }
  virtual void SetArraySize(int32_t value);
  virtual void SetSize(int32_t value);

  // The scalar value; in array form a Variant array of the elements.
  virtual Variant GetValue() const;
  // A Variant array becomes the element array (SetValueArr); anything else
  // is the scalar value, null when empty or Null.
  virtual void SetValue(const Variant& value);
  // Takes the elements as the value. Two or more make the array form; one
  // element is the scalar value; none leaves an empty, null scalar.
  virtual void SetValueArr(std::vector<Variant> items);
  // The Variant that holds element index (the scalar Value while ArraySize
  // is 1); valid until the array is resized or replaced.
  virtual Variant* GetItemPtr(int index);

  // Creates the missing BLOB objects of an object-typed parameter (one per
  // element in array form).
  virtual void CreateObject();
  // Drops the BLOB objects of an object-typed parameter.
  virtual void FreeObject();
  virtual bool IsObjectDataType() const { return IsObjectDataType(dataType_); }
  static bool IsObjectDataType(uint16_t dataType);
  // The shared object the scalar Value holds, else nullptr.
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* value);

  virtual bool GetNull() const { return isNull_; }
  // Sets the flag; a scalar that holds no object gets Null (true) or Empty.
  virtual void SetNull(bool value);

  const std::string& GetName() const { return name_; }
  void SetName(std::string value) { name_ = std::move(value); }
  uint16_t GetDataType() const { return dataType_; }
  uint16_t GetSubDataType() const { return subDataType_; }
  uint8_t GetParamType() const { return paramType_; }
  int32_t GetArraySize() const { return arraySize_; }
  int32_t GetSize() const { return size_; }
  bool GetConvertEOL() const { return convertEOL_; }
  void SetConvertEOL(bool value) { convertEOL_ = value; }
  bool GetFlag1() const { return flag1_; }
  void SetFlag1(bool value) { flag1_ = value; }
  bool GetFlag3() const { return flag3_; }
  void SetFlag3(bool value) { flag3_ = value; }
  TSharedObject* GetObjectRef() const { return objectRef_; }

  // Field-value encryption: while set, every value stored into the
  // parameter (SetValue, SetItemValue, SetObject) is first encrypted by it
  // according to the parameter's data type; the encrypted form is what the
  // parameter holds and sends. A Variant array is taken element by element.
  TFieldEncryptMethod EncryptMethod;

 protected:
  // The encrypted form of a value (Empty and Null pass unchanged).
  Variant Encrypted(const Variant& value) const;
  bool IsArray() const { return arraySize_ >= 2; }
  void CheckIndex(int index) const;
  // Element index without a check (the scalar value while not an array).
  Variant& Item(int index) { return IsArray() ? items_[static_cast<size_t>(index)] : value_; }
  // A new BLOB of this parameter's data type (wide text for data type 33).
  TBlob* NewBlob() const;
  static TSharedObject* ObjectOf(const Variant& v);

 private:
  std::string name_;
  uint16_t dataType_ = 0;
  uint16_t subDataType_ = 0;
  uint8_t paramType_ = pdUnknown;
  int32_t size_ = 0;
  Variant value_;
  std::vector<Variant> items_;  // the elements in array form
  bool isNull_ = true;
  bool flag1_ = true;
  bool convertEOL_ = false;
  bool flag3_ = false;
  TSharedObject* objectRef_ = nullptr;  // one reference owned
  int32_t arraySize_ = 1;
};

// The parameters of a command; owns them.
class TParamDescs : public TZqObjectList<TParamDesc> {
 public:
  TParamDesc* GetItems(int index) const { return Items(index); }
  // Index of the first parameter named name (case ignored), -1 when none.
  int IndexOfName(std::string_view name) const;
  TParamDesc* FindParam(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? nullptr : Items(i);
  }
};

// Which field a parameter marker of a generated statement stands for.
class TDAParamInfo {
 public:
  TDAParamInfo() = default;
  TDAParamInfo(const TDAParamInfo&) = default;
  TDAParamInfo& operator=(const TDAParamInfo&) = default;
  virtual ~TDAParamInfo() = default;
  virtual void Assign(const TDAParamInfo& source);

  TFieldDesc* Field = nullptr;
  bool Old = false;  // the marker stands for the field's old value
  std::string ParamName;
  uint8_t ParamType = pdUnknown;
  TParamDesc* ParamRef = nullptr;  // not owned
  AnsiStringBuilder* SQLText = nullptr;  // the text that received the marker; not owned
  int32_t StartPos = 0;
  int32_t EndPos = 0;
};

class TDAParamsInfo : public TZqObjectList<TDAParamInfo> {
 public:
  TDAParamInfo* GetItems(int index) const { return Items(index); }
  // Appends a new, empty entry.
  TDAParamInfo* AddItem() {
    auto* info = new TDAParamInfo();
    Add(info);
    return info;
  }
};

}  // namespace zq
