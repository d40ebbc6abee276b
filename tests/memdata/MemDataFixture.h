// A row store whose fields are given as a list of (name, type, length,
// kind), laid out the way a record set lays out its result columns.
#pragma once

#include <string>
#include <vector>

#include "memdata/MemData.h"

namespace zqtest {

struct FieldSpec {
  std::string name;
  uint16_t type;
  int length = 0;
  zq::TFieldKind kind = zq::fkData;
  int scale = 0;
  bool fixed = false;
};

class TestMemData : public zq::TMemData {
 public:
  explicit TestMemData(std::vector<FieldSpec> specs = {}) : specs_(std::move(specs)) {}

  void CreateFieldDescs() override {
    int no = 0;
    for (const FieldSpec& s : specs_) {
      zq::TFieldDesc* f = CreateFieldDesc();
      f->Name = s.name;
      f->ActualName = s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      f->Scale = static_cast<uint16_t>(s.scale);
      f->Fixed = s.fixed;
      f->FieldKind = s.kind;
      f->FieldNo = static_cast<uint16_t>(++no);
      f->Size = GetFieldDataSize(s.type, s.length);
      FieldDescs->Add(f);
    }
  }
  // Opens with the fields laid out.
  void OpenWithFields() {
    Open();
    InitFields();
  }
  zq::TFieldDesc* F(int i) const { return FieldDescs->GetItems(i); }

  std::vector<FieldSpec> specs_;
};

// A record buffer freed with its complex values.
class RecBuf {
 public:
  explicit RecBuf(zq::TData& d, bool complex = true) : d_(d), buf_(d.AllocRecBuf()) {
    d_.InitRecord(buf_);
    if (complex) d_.CreateComplexFields(buf_, true);
    complex_ = complex;
  }
  ~RecBuf() {
    if (complex_) d_.FreeComplexFields(buf_, true);
    zq::TData::FreeRecBuf(buf_);
  }
  RecBuf(const RecBuf&) = delete;
  RecBuf& operator=(const RecBuf&) = delete;
  uint8_t* get() const { return buf_; }
  operator uint8_t*() const { return buf_; }
  // Ownership of the complex values passed to the row store.
  void Release() { complex_ = false; }

 private:
  zq::TData& d_;
  uint8_t* buf_;
  bool complex_ = false;
};

// The int32 values of the first field of every visible row, in walking order.
inline std::vector<int32_t> FirstFieldInts(TestMemData& d) {
  std::vector<int32_t> ids;
  RecBuf buf(d, false);
  d.SetToBegin();
  for (d.GetNextRecord(buf); !d.GetEOF(); d.GetNextRecord(buf)) {
    int32_t v = 0;
    int len = 0;
    d.GetField(d.F(0), buf, &v, len);
    ids.push_back(v);
  }
  return ids;
}

}  // namespace zqtest
