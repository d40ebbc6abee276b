// Vector values: fixed-length arrays of numbers of one element type, as the
// MySQL VECTOR column carries them. A record refers to a TZqVector by handle
// (like a BLOB); the vector owns an element store (TZqVectorValue and its six
// element classes) and, for sparse vectors, the ascending positions of the
// stored values.
//
// Class-level settings (precision of float texts, the largest dimension
// count, brackets, separator, which element store a type uses) live in a
// TZqVectorClass object, one per vector class, so that a derived vector class
// (the MySQL client's TMyFloatVector) changes them by overriding a query and
// the base constructor already sees the derived answers.
//
// Element data is little-endian; half floats are IEEE binary16. Writing an
// element past the end grows the store. Errors are plain Exceptions with the
// messages below; element texts that do not parse raise EConvertError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memdata/ZqSharedObject.h"
#include "support/FormatSettings.h"
#include "support/Variant.h"

namespace zq {

class TZqVector;

// binary32 bit pattern -> binary16 bit pattern; half a unit of the last kept
// place is added (ties away from zero), finite values beyond the half range
// become infinity, a NaN stays a NaN.
uint16_t FloatToHalf(uint32_t floatBits);
inline uint16_t FloatToHalf(float value) {
  uint32_t bits;
  static_assert(sizeof bits == sizeof value);
  __builtin_memcpy(&bits, &value, sizeof bits);
  return FloatToHalf(bits);
}
// binary16 bit pattern -> binary32 value (exact).
float HalfToFloat(uint16_t half);
// a > b on two binary16 patterns; false when either is a NaN; zeros of
// either sign are equal.
bool HalfGreater(uint16_t a, uint16_t b);

// The element store of one vector.
class TZqVectorValue {
 public:
  TZqVectorValue(TZqVector* owner, int32_t elementSize) : owner_(owner), elementSize_(elementSize) {}
  virtual ~TZqVectorValue() = default;
  TZqVectorValue(const TZqVectorValue&) = delete;
  TZqVectorValue& operator=(const TZqVectorValue&) = delete;

  TZqVector* Owner() const { return owner_; }
  int32_t Count() const { return count_; }
  int32_t ElementSize() const { return elementSize_; }

  virtual void SetCount(int32_t n);
  // Element access by index; the base store has no elements of its own.
  virtual std::string GetAsString(int32_t /*index*/) { return std::string(); }
  virtual void SetAsString(int32_t /*index*/, std::string_view /*text*/) {}
  virtual Variant GetAsVariant(int32_t /*index*/) { return Variant(); }
  virtual void SetAsVariant(int32_t /*index*/, const Variant& /*value*/) {}
  // Replaces the elements by `size` bytes of element data (no data: none).
  virtual void SetData(const void* data, size_t size);
  virtual void Swap(int32_t i, int32_t j) = 0;
  virtual int CompareElement(const TZqVectorValue& other, int32_t index) const = 0;

  // The element data: Count × ElementSize bytes (bytes of bits for the bit
  // store); nullptr and 0 for an empty store.
  const uint8_t* Data() const { return DataSize() ? data_.data() : nullptr; }
  virtual size_t DataSize() const { return static_cast<size_t>(count_) * static_cast<size_t>(elementSize_); }
  // The address of element i; an index at or past the end grows the store.
  uint8_t* GetElementPtr(int32_t index);
  void CopyTo(TZqVectorValue& other) const { other.SetData(Data(), DataSize()); }
  // More elements is greater; equal counts compare element by element.
  int Compare(const TZqVectorValue& other) const;

 protected:
  // The store grows to hold element `index`.
  virtual void GrowFor(int32_t index) { SetCount(index + 1); }
  TZqVector* owner_;
  TBytes data_;
  int32_t count_ = 0;
  int32_t elementSize_;
};

using TZqVectorValueFactory = std::unique_ptr<TZqVectorValue> (*)(TZqVector* owner);

// The class-level operations of a vector class. A derived vector class
// derives its own TZqVectorClass and names the base's as Parent().
class TZqVectorClass {
 public:
  virtual ~TZqVectorClass() = default;
  virtual const char* ClassName() const { return "TZqVector"; }
  virtual const TZqVectorClass* Parent() const { return nullptr; }
  // Whether this class is `other` or derives from it.
  bool InheritsFrom(const TZqVectorClass& other) const;

  // Fraction digits of float element texts.
  virtual int32_t GetPrecision(uint16_t /*vectorType*/) const { return 0; }
  virtual int32_t GetMaxDimensions(uint16_t /*vectorType*/) const { return 65535; }
  // A per-class value the vector keeps; nothing reads it yet.
  virtual int32_t GetClassTag(uint16_t /*vectorType*/) const { return 1; }
  virtual char GetOpenBracket() const { return '['; }
  virtual char GetCloseBracket() const { return ']'; }
  virtual char GetSeparator() const { return ','; }
  virtual char GetDecimalSeparator() const { return '.'; }
  virtual bool IsSparseType(uint16_t vectorType) const;
  // "Float16", "Float32", ..., "Variant" for the untyped codes; empty for
  // codes that are no vector type.
  virtual std::string GetElementTypeName(uint16_t vectorType) const;
  // "Unsupported vector type" for codes without an element store.
  virtual TZqVectorValueFactory GetValueClass(uint16_t vectorType) const;

  static const TZqVectorClass& Base();
};

class TZqVector : public TZqSharedObject {
 public:
  TZqVector(uint16_t vectorType, int32_t dimensions) : TZqVector(TZqVectorClass::Base(), vectorType, dimensions) {}
  ~TZqVector() override;
  const char* ClassName() const override { return cls_->ClassName(); }
  const TZqVectorClass& VectorClass() const { return *cls_; }

  bool GetIsNull() const override { return values_->Count() == 0; }
  void SetIsNull(bool value) override;
  std::string GetAsString() const override;
  void SetAsString(std::string_view text) override;
  void Assign(const TZqSharedObject& source) override;

  uint16_t VectorType() const { return vectorType_; }
  bool IsSparse() const { return sparse_; }
  int32_t Dimensions() const { return dimensions_; }
  int32_t Precision() const { return precision_; }
  const TFormatSettings& FormatSettings() const { return formatSettings_; }
  TZqVectorValue& Values() const { return *values_; }
  const std::vector<uint32_t>& Indexes() const { return indexes_; }
  // Number of stored values.
  int32_t Count() const { return values_->Count(); }

  void SetDimensions(int32_t n);
  void ClearValues();
  void SetElementAsString(int32_t position, std::string_view text);
  // The element data (address, byte size); the dimensions stay as they are
  // when it is set.
  const uint8_t* GetData(size_t& size) const {
    size = values_->DataSize();
    return values_->Data();
  }
  void SetData(const void* data, size_t size) { values_->SetData(data, size); }
  // -1, 0, 1; "Invalid compare type" unless `other` is of this class or one
  // derived from it. Positions of sparse vectors are not compared.
  int Compare(const TZqVector& other) const;

 protected:
  TZqVector(const TZqVectorClass& cls, uint16_t vectorType, int32_t dimensions);

 private:
  // Slot of position p in Indexes, or -(insertion point + 1).
  int32_t FindIndex(uint32_t position) const;
  void AddIndex(uint32_t position);
  void SortIndexes();

  const TZqVectorClass* cls_;
  uint16_t vectorType_;
  bool sparse_;
  int32_t dimensions_ = 0;
  int32_t precision_;
  int32_t classTag_;
  char openBracket_, closeBracket_, separator_;
  bool parsing_ = false;
  TFormatSettings formatSettings_;
  std::unique_ptr<TZqVectorValue> values_;
  std::vector<uint32_t> indexes_;
};

// The MySQL VECTOR value: 32-bit float elements, five fraction digits in its
// text, at most 16383 dimensions.
class TMyFloatVector : public TZqVector {
 public:
  class Class : public TZqVectorClass {
   public:
    const char* ClassName() const override { return "TMyFloatVector"; }
    const TZqVectorClass* Parent() const override { return &TZqVectorClass::Base(); }
    int32_t GetPrecision(uint16_t /*vectorType*/) const override { return 5; }
    int32_t GetMaxDimensions(uint16_t /*vectorType*/) const override { return 16383; }
  };
  static const Class& MyClass();

  explicit TMyFloatVector(int32_t dimensions = 0);
};

}  // namespace zq
