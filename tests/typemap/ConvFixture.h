// Values of any internal type in their converter storage form (inline
// bytes, heap buffers, BLOB and variant objects), and one call of the
// catalog's converter between two such values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemLayout.h"
#include "memdata/StringHeap.h"
#include "support/NumText.h"
#include "support/ZqFunctions.h"
#include "typemap/ConvertStatusText.h"
#include "typemap/ZqDataConverters.h"


namespace zqtest {

using namespace zq;

// Holds single values in the raw form converters read and write, and runs one converter between
// two of them. Set or SetText fills the source Slot, Convert passes both buffers, the length and
// the options to the function the catalog resolves, and Text or FixedValueText turns the
// destination into a string to compare. A Slot owns what its buffer points to and disposes of heap
// buffers on the TStringHeap it was built with, so both slots and the Convert call should share
// one heap, and that heap must outlive the slots.
inline bool IsBlobType(uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }
// The buffer of these types holds just a pointer to heap storage. A type listed here by mistake
// would have its inline bytes taken for a pointer when the slot is destroyed.
inline bool IsExtType(uint16_t t) {
  return t == dtExtString || t == dtExtWideString || t == dtExtBytes || t == dtExtVarBytes;
}

// One value slot. Blob and variant slots hold a fresh object; heap slots
// start without a buffer.
class Slot {
 public:
  Slot(uint16_t type, TStringHeap& heap) : type_(type), heap_(heap) {
    // Zeroing makes a heap slot start with a null pointer, which the destructor and Text both test
    // for.
    std::memset(buf_, 0, sizeof buf_);
    // The address is stored as TBlob* and read back as TSharedObject* in the destructor, so that
    // base has to sit at the start of the object.
    if (IsBlobType(type)) StoreAt<TBlob*>(buf_, 0, new TBlob(type == dtWideMemo));
    if (type == dtVariant) StoreAt<TSharedObject*>(buf_, 0, new TVariantObject());
  }
  // Releases whatever pointer the buffer holds last, including one a converter put there. The
  // choice goes by type code alone, so a pointer slot must end with either null or a valid
  // pointer.
  ~Slot() {
    if (IsBlobType(type_) || type_ == dtVariant) {
      if (auto* o = LoadPtrAt<TSharedObject>(buf_)) o->Free();
    } else if (IsExtType(type_)) {
      if (void* p = LoadPtrAt<void>(buf_)) heap_.DisposeBuf(p);
    }
  }
  // A copy would hold the same pointer, and both destructors would release it.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void* Ptr() { return buf_; }
  uint16_t Type() const { return type_; }
  int32_t Len = 0;  // SourceLen when used as a source

  // Copies the raw bytes of v to the start of the buffer. T must be trivially copyable, match the
  // storage form of the slot's type and fit the buffer; Len keeps its old value.
  template <class T>
  void Set(const T& v) {
    std::memcpy(buf_, &v, sizeof v);
  }
  template <class T>
  T Get() const {
    T v;
    std::memcpy(&v, buf_, sizeof v);
    return v;
  }
  // Overwrites stored pointers too, so a pointer slot needs a valid one again before it is read or
  // destroyed.
  void Fill(uint8_t b) { std::memset(buf_, b, sizeof buf_); }

  // Text or bytes of a text, byte or BLOB slot (narrow text is UTF-8; wide
  // types get its UTF-16 form).
  void SetText(const std::string& s) {
    const std::u16string w = Utf8Decode(s);
    switch (type_) {
      case dtString: case dtGuid:
        // The length is not checked here: with the terminator, 2047 narrow bytes or 1023 wide
        // units are the longest inline text that fits.
        std::memcpy(buf_, s.data(), s.size());
        buf_[s.size()] = 0;
        Len = static_cast<int32_t>(s.size());
        break;
      case dtWideString:
        std::memcpy(buf_, w.data(), 2 * w.size());
        StoreAt<char16_t>(buf_, 2 * w.size(), 0);
        // Wide lengths count UTF-16 units, so a character that needs a surrogate pair adds 2 to
        // Len and takes 4 bytes.
        Len = static_cast<int32_t>(w.size());
        break;
      case dtExtString:
        // The new pointer replaces the old one without disposing of it, so a heap slot should be
        // given its text once.
        StoreAt<char*>(buf_, 0, heap_.AllocStr(s.data(), static_cast<int>(s.size())));
        Len = static_cast<int32_t>(s.size());
        break;
      case dtExtWideString:
        StoreAt<char16_t*>(buf_, 0, heap_.AllocWideStr(w.data(), static_cast<int>(w.size())));
        Len = static_cast<int32_t>(w.size());
        break;
      case dtBytes:
        std::memcpy(buf_, s.data(), s.size());
        // This form has neither terminator nor count; Len is the one record of how many bytes are
        // valid.
        Len = static_cast<int32_t>(s.size());
        break;
      case dtVarBytes:
        // A two-byte count precedes the data: "abc" is stored as 3 and then three bytes, five in
        // all, while Len is 3.
        StoreAt<uint16_t>(buf_, 0, static_cast<uint16_t>(s.size()));
        std::memcpy(buf_ + 2, s.data(), s.size());
        Len = static_cast<int32_t>(s.size());
        break;
      case dtExtBytes: {
        // The extra byte keeps the requested size above zero for an empty text.
        auto* p = static_cast<uint8_t*>(heap_.NewBuf(static_cast<int>(s.size()) + 1));
        std::memcpy(p, s.data(), s.size());
        StoreAt<uint8_t*>(buf_, 0, p);
        Len = static_cast<int32_t>(s.size());
        break;
      }
      case dtExtVarBytes: {
        auto* p = static_cast<uint8_t*>(heap_.NewBuf(static_cast<int>(s.size()) + 2));
        StoreAt<uint16_t>(p, 0, static_cast<uint16_t>(s.size()));
        std::memcpy(p + 2, s.data(), s.size());
        StoreAt<uint8_t*>(buf_, 0, p);
        Len = static_cast<int32_t>(s.size());
        break;
      }
      case dtMemo: case dtBlob:
        Blob()->SetAsString(s);
        break;
      case dtWideMemo:
        Blob()->SetAsWideString(w);
        break;
      default:
        ADD_FAILURE() << "no text form for type " << type_;
    }
  }
  // The text (UTF-8) or bytes a text, byte or BLOB destination holds;
  // `destLen` is the length a converter reported where the type has none.
  std::string Text(int32_t destLen = -1) const {
    switch (type_) {
      case dtString: return std::string(reinterpret_cast<const char*>(buf_));
      case dtWideString: return Utf8Encode(reinterpret_cast<const char16_t*>(buf_));
      case dtExtString: {
        auto* p = LoadPtrAt<char>(buf_);
        return p ? std::string(p) : std::string();
      }
      case dtExtWideString: {
        auto* p = LoadPtrAt<char16_t>(buf_);
        return p ? Utf8Encode(p) : std::string();
      }
      // The caller must pass destLen here and for a filled dtExtBytes slot: the default -1 turns
      // into a huge size_t, which std::string rejects with an exception.
      case dtBytes: return std::string(reinterpret_cast<const char*>(buf_), static_cast<size_t>(destLen));
      case dtVarBytes: return std::string(reinterpret_cast<const char*>(buf_) + 2, LoadAt<uint16_t>(buf_));
      case dtExtBytes: {
        auto* p = LoadPtrAt<char>(buf_);
        return p ? std::string(p, static_cast<size_t>(destLen)) : std::string();
      }
      case dtExtVarBytes: {
        auto* p = LoadPtrAt<char>(buf_);
        return p ? std::string(p + 2, LoadAt<uint16_t>(p)) : std::string();
      }
      case dtMemo: case dtBlob: return Blob()->GetAsString();
      case dtWideMemo: return Utf8Encode(Blob()->GetAsWideString());
      default: return {};
    }
  }
  TBlob* Blob() const { return LoadPtrAt<TBlob>(buf_); }
  Variant& Var() { return LoadPtrAt<TVariantObject>(buf_)->Value; }

 private:
  uint16_t type_;
  TStringHeap& heap_;
  alignas(16) uint8_t buf_[2048];
};

// The type code of a data-type name without its "dt" prefix.
inline uint16_t TypeNamed(const std::string& name) {
  static const std::pair<const char*, uint16_t> kTypes[] = {
      {"Int8", dtInt8}, {"UInt8", dtUInt8}, {"Int16", dtInt16}, {"UInt16", dtUInt16}, {"Int32", dtInt32},
      {"UInt32", dtUInt32}, {"Int64", dtInt64}, {"UInt64", dtUInt64}, {"Single", dtSingle}, {"Float", dtFloat},
      {"Currency", dtCurrency}, {"Extended", dtExtended}, {"BCD", dtBCD}, {"FMTBCD", dtFMTBCD}, {"Bool", dtBool},
      {"Date", dtDate}, {"Time", dtTime}, {"DateTime", dtDateTime}, {"SQLTimeStamp", dtSQLTimeStamp},
      {"SQLTimeStampOffset", dtSQLTimeStampOffset}, {"Guid", dtGuid}, {"String", dtString},
      {"ExtString", dtExtString}, {"WideString", dtWideString}, {"ExtWideString", dtExtWideString}};
  for (auto [n, t] : kTypes)
    if (name == n) return t;
  // An unknown name fails the running test but does not stop it; the caller goes on with
  // dtUnknown.
  ADD_FAILURE() << "unknown type " << name;
  return dtUnknown;
}

// A fixed-size destination's value as text, "-" when its first bytes
// still hold the 0x5A filler of Slot::Fill.
inline std::string FixedValueText(Slot& s) {
  // Bytes to compare with the filler, indexed by type code. A zero entry, or a code past the end,
  // skips the filler check.
  static const int kSizes[] = {0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 8, 35, 4, 4, 8, 16, 20, 2};
  const uint16_t t = s.Type();
  // One byte is enough for a GUID, because 0x5A is the letter Z, which is neither a brace nor a
  // hex digit.
  const int n = t == dtGuid ? 1 : t < std::size(kSizes) ? kSizes[t] : 0;
  const auto* b = static_cast<const uint8_t*>(s.Ptr());
  bool untouched = n > 0;
  // Each byte must still be filler, so a partly written value is printed as a value. A genuine
  // result made of filler bytes, such as 90 in an Int8 or 1515870810 in an Int32, would also read
  // as "-".
  for (int i = 0; i < n; ++i) untouched &= b[i] == 0x5A;
  if (untouched) return "-";
  char buf[128];
  switch (t) {
    case dtInt8: return std::to_string(s.Get<int8_t>());
    case dtUInt8: return std::to_string(s.Get<uint8_t>());
    case dtInt16: case dtBool: return std::to_string(s.Get<int16_t>());
    case dtUInt16: return std::to_string(s.Get<uint16_t>());
    case dtInt32: case dtDate: case dtTime: return std::to_string(s.Get<int32_t>());
    case dtUInt32: return std::to_string(s.Get<uint32_t>());
    case dtInt64: case dtBCD: return std::to_string(s.Get<int64_t>());
    case dtUInt64: return std::to_string(s.Get<uint64_t>());
    case dtSingle: case dtFloat: case dtCurrency: case dtExtended: {
      const long double x = t == dtSingle ? s.Get<float>()
                            : t == dtExtended ? ExtendedFromBytes(static_cast<const uint8_t*>(s.Ptr()))
                                              : s.Get<double>();
      // Handled before printing because the C library may add a sign to a NaN.
      if (std::isnan(x)) return "nan";
      // Six significant digits are kept, so 1234567 prints as 1.23457e+06 and finer differences do
      // not show.
      std::snprintf(buf, sizeof buf, "%Lg", x);
      return buf;
    }
    case dtDateTime: std::snprintf(buf, sizeof buf, "%.0f", s.Get<double>()); return buf;
    case dtFMTBCD: return BcdToStr(s.Get<TBcd>());
    case dtSQLTimeStamp: case dtSQLTimeStampOffset: {
      // The larger structure is read for both types. For a plain time stamp the offset fields are
      // leftover buffer bytes, and they are not printed.
      const auto r = s.Get<TSQLTimeStampOffset>();
      // Nothing is padded: a Fraction of 45 prints as ".45", and the month of May as "5".
      std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d.%u", r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second,
                    r.Fraction);
      std::string out = buf;
      // The sign comes from the hour alone and the minute is printed as it stands, so -5 and 30
      // give "-5:30".
      if (t == dtSQLTimeStampOffset)
        out += std::string(" ") + (r.OffsetHour < 0 ? "-" : "+") + std::to_string(std::abs(r.OffsetHour)) + ":" +
               std::to_string(r.OffsetMinute);
      return out;
    }
    case dtGuid: return std::string(static_cast<const char*>(s.Ptr()), 38);
    default: return "?";
  }
}

// Everything a test can vary in one call. With Ignore set, a converter may write a cut or
// substitute value although it still reports the error.
struct CallOptions {
  int32_t DestLen = 64;
  int32_t DestScale = 0;
  int32_t DestOffset = 0;
  int32_t SourceOffset = 0;
  int32_t SourceScale = 0;
  bool Ignore = false;
  std::string Format;
};

// The catalog's converter from src's type to dst's type (the get role).
inline TConvertStatus Convert(Slot& src, Slot& dst, TStringHeap& heap, const CallOptions& o = {},
                              int32_t* destLenOut = nullptr) {
  TConvertFunc f = GenericConverterCatalog().Resolve(src.Type(), dst.Type(), TConverterCatalog::TRole::Get);
  TConvertInfo info;
  info.StringHeap = &heap;
  info.Source = src.Ptr();
  // Only SetText sets Len, so a source filled through Set passes 0 unless the test assigns it.
  info.SourceLen = src.Len;
  info.SourceOffset = o.SourceOffset;
  info.SourceScale = o.SourceScale;
  info.Dest = dst.Ptr();
  info.DestLen = o.DestLen;
  info.DestScale = o.DestScale;
  info.DestOffset = o.DestOffset;
  info.IgnoreConvertErrors = o.Ignore;
  info.Format = o.Format;
  const TConvertStatus st = f(info);
  // DestLen goes in as the room available and is read back after the call, which gives Text the
  // length that byte types lack.
  if (destLenOut) *destLenOut = info.DestLen;
  return st;
}

}  // namespace zqtest
