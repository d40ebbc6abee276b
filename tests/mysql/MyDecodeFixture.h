// A row store laid out for decoded MySQL columns and one canonical text per
// stored value, so decoded records compare with values an independent
// oracle (Python, the mariadb client) prints in the same form.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>

#include "memdata/MemDataFixture.h"
#include "memdata/ZqVector.h"
#include "support/Bcd.h"
#include "support/DateTime.h"
#include "support/ZqFunctions.h"

namespace zqtest {

// The row store as a MySQL record set lays it out: vector slots hold shared
// objects (so a new record starts them nil), freed by FreeVectors.
class MyDecodeData : public TestMemData {
 public:
  using TestMemData::TestMemData;
  const zq::TDataClassInfo& DataClass() const override {
    struct Info : zq::TDataClassInfo {
      bool IsSharedObjectDataType(uint16_t t) const override {
        return t == zq::dtFloat32Vector || zq::TDataClassInfo::IsSharedObjectDataType(t);
      }
    };
    static const Info info;
    return info;
  }
  void FreeVectors(uint8_t* rec) {
    for (zq::TFieldDesc* f : *FieldDescs)
      if (f->DataType == zq::dtFloat32Vector) {
        zq::FreeShared(zq::LoadPtrAt<zq::TSharedObject>(rec, f->DataOffset));
        zq::StoreAt<void*>(rec, f->DataOffset, nullptr);
      }
  }
};

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string Wide(const uint8_t* p, size_t units) {
  std::u16string w(units, u'\0');
  std::memcpy(w.data(), p, 2 * units);
  return zq::Utf8Encode(w);
}

// The stored value of field f as text: integers in decimal, floats with
// 17 (single: 9) significant digits, currency as its scaled integer,
// decimals with their digits, date-times as "YYYY-MM-DD HH:MM:SS.mmm",
// time stamps with microseconds, narrow text as is, wide text as UTF-8,
// bytes and BLOBs in hex ("t:" and the text for memos), vectors as text.
// "NULL" for a null field.
inline std::string Render(zq::TData& d, const zq::TFieldDesc* f, uint8_t* rec) {
  using namespace zq;
  if (rec[d.DataSize + f->FieldNo - 1]) return "NULL";
  const uint8_t* s = rec + f->DataOffset;
  const uint16_t len = f->HasValueLen ? LoadAt<uint16_t>(rec, f->Offset) : 0;
  char buf[128];
  switch (f->DataType) {
    case dtInt8: return std::to_string(static_cast<int8_t>(s[0]));
    case dtUInt8: return std::to_string(s[0]);
    case dtInt16: return std::to_string(LoadAt<int16_t>(s));
    case dtUInt16: return std::to_string(LoadAt<uint16_t>(s));
    case dtInt32: return std::to_string(LoadAt<int32_t>(s));
    case dtUInt32: return std::to_string(LoadAt<uint32_t>(s));
    case dtInt64: return std::to_string(LoadAt<int64_t>(s));
    case dtUInt64: return std::to_string(LoadAt<uint64_t>(s));
    case dtBool: return std::to_string(LoadAt<int16_t>(s));
    case dtSingle: std::snprintf(buf, sizeof buf, "%.9g", LoadAt<float>(s)); return buf;
    case dtFloat: std::snprintf(buf, sizeof buf, "%.17g", LoadAt<double>(s)); return buf;
    case dtBCD: return std::to_string(LoadAt<int64_t>(s));
    case dtFMTBCD: return BcdToStr(LoadAt<TBcd>(s));
    case dtDate:
    case dtTime:
    case dtDateTime: {
      const TDateTimeParts p = DecodeDateTime(LoadAt<double>(s));
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                    p.Second, p.MSec);
      return buf;
    }
    case dtSQLTimeStamp:
    case dtTimeStampTime: {
      const auto t = LoadAt<TSQLTimeStamp>(s);
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                    t.Second, t.Fraction);
      return buf;
    }
    case dtString: return std::string(reinterpret_cast<const char*>(s), len);
    case dtExtString: return std::string(LoadPtrAt<const char>(s), len);
    case dtWideString: return Wide(s, len);
    case dtExtWideString: return Wide(LoadPtrAt<const uint8_t>(s), len);
    case dtBytes:
    case dtVarBytes: return Hex(s, len);
    case dtExtVarBytes: return Hex(LoadPtrAt<const uint8_t>(s), len);
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      auto* blob = static_cast<TBlob*>(LoadPtrAt<TSharedObject>(s));
      if (f->DataType == dtWideMemo) return "t:" + Utf8Encode(blob->GetAsWideString());
      TBytes b = blob->GetAsBytes();
      if (f->DataType == dtMemo) return "t:" + std::string(b.begin(), b.end());
      return Hex(b.data(), b.size());
    }
    case dtFloat32Vector:
      return static_cast<TZqVector*>(static_cast<TZqSharedObject*>(LoadPtrAt<TSharedObject>(s)))->GetAsString();
    default: return "?type " + std::to_string(f->DataType);
  }
}

}  // namespace zqtest
