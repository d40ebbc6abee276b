// TZqSharedObject: the reference-counted value with a null flag that the
// data-access core and the row store's vectors derive from. A new object has
// one reference and is NULL; setting a value from text clears the flag.
#pragma once

#include <string>
#include <string_view>

#include "memdata/Blob.h"

namespace zq {

class TZqSharedObject : public TSharedObject {
 public:
  TZqSharedObject() = default;
  const char* ClassName() const override { return "TZqSharedObject"; }

  virtual bool GetIsNull() const { return isNull_; }
  virtual void SetIsNull(bool value) { isNull_ = value; }
  // The value's text; every value class gives its own.
  virtual std::string GetAsString() const;
  // A value was set from text; the base only marks it not NULL.
  virtual void SetAsString(std::string_view text);
  virtual void Assign(const TZqSharedObject& source) { isNull_ = source.isNull_; }

 private:
  bool isNull_ = true;
};

}  // namespace zq
