// The one bounds-checked byte reader and writer under every wire and file
// format of the system (MySQL packets, SSH, TLS, ASN.1, key files). Parsers
// read through ByteReader and never index a buffer by hand; builders append
// through ByteWriter.
//
// Invariants: a ByteReader never yields a byte outside [data, data + size);
// any read that would cross the end raises EReadPastEnd and leaves the
// position unchanged. Format layers catch EReadPastEnd and report it as
// their own "malformed" error. The reader does not own its bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zq {

class EReadPastEnd : public Exception {
 public:
  EReadPastEnd() : Exception("Read past end of data") {}
  const char* ClassName() const noexcept override { return "EReadPastEnd"; }
};

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::span<const uint8_t> s) : p_(s.data()), size_(s.size()) {}
  explicit ByteReader(std::string_view s) : p_(reinterpret_cast<const uint8_t*>(s.data())), size_(s.size()) {}

  size_t Size() const { return size_; }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }
  bool Has(size_t n) const { return n <= size_ - pos_; }
  const uint8_t* Data() const { return p_; }

  void Seek(size_t pos) {
    if (pos > size_) throw EReadPastEnd();
    pos_ = pos;
  }
  void Skip(size_t n) { Need(n), pos_ += n; }

  uint8_t PeekU8() const {
    Need(1);
    return p_[pos_];
  }
  uint8_t U8() {
    Need(1);
    return p_[pos_++];
  }
  uint16_t U16LE() { return static_cast<uint16_t>(LE(2)); }
  uint32_t U24LE() { return static_cast<uint32_t>(LE(3)); }
  uint32_t U32LE() { return static_cast<uint32_t>(LE(4)); }
  uint64_t U48LE() { return LE(6); }
  uint64_t U64LE() { return LE(8); }
  uint16_t U16BE() { return static_cast<uint16_t>(BE(2)); }
  uint32_t U24BE() { return static_cast<uint32_t>(BE(3)); }
  uint32_t U32BE() { return static_cast<uint32_t>(BE(4)); }
  uint64_t U64BE() { return BE(8); }
  // Little- or big-endian unsigned integer of 1..8 bytes.
  uint64_t LE(size_t n) {
    Need(n);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | p_[pos_ + i];
    pos_ += n;
    return v;
  }
  uint64_t BE(size_t n) {
    Need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> Bytes(size_t n) {
    Need(n);
    std::span<const uint8_t> s(p_ + pos_, n);
    pos_ += n;
    return s;
  }
  TBytes CopyBytes(size_t n) {
    auto s = Bytes(n);
    return TBytes(s.begin(), s.end());
  }
  void Read(void* dst, size_t n) {
    Need(n);
    if (n) std::memcpy(dst, p_ + pos_, n);
    pos_ += n;
  }
  std::string_view Str(size_t n) {
    auto s = Bytes(n);
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  }
  // Text up to a NUL byte, which is consumed; raises when none follows.
  std::string_view NulStr() {
    const void* z = Remaining() ? std::memchr(p_ + pos_, 0, Remaining()) : nullptr;
    if (!z) throw EReadPastEnd();
    size_t n = static_cast<const uint8_t*>(z) - (p_ + pos_);
    std::string_view s(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n + 1;
    return s;
  }
  std::span<const uint8_t> Rest() { return Bytes(Remaining()); }
  std::string_view RestStr() { return Str(Remaining()); }
  // A sub-reader over the next n bytes, which this reader skips.
  ByteReader Sub(size_t n) {
    auto s = Bytes(n);
    return ByteReader(s);
  }

 private:
  void Need(size_t n) const {
    if (n > size_ - pos_) throw EReadPastEnd();
  }

  const uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  size_t Size() const { return buf_.size(); }
  const uint8_t* Data() const { return buf_.data(); }
  uint8_t* MutableData() { return buf_.data(); }
  const TBytes& Buffer() const { return buf_; }
  TBytes Take() { return std::move(buf_); }
  void Clear() { buf_.clear(); }
  void Reserve(size_t n) { buf_.reserve(n); }

  ByteWriter& U8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  ByteWriter& U16LE(uint16_t v) { return LE(v, 2); }
  ByteWriter& U24LE(uint32_t v) { return LE(v, 3); }
  ByteWriter& U32LE(uint32_t v) { return LE(v, 4); }
  ByteWriter& U64LE(uint64_t v) { return LE(v, 8); }
  ByteWriter& U16BE(uint16_t v) { return BE(v, 2); }
  ByteWriter& U24BE(uint32_t v) { return BE(v, 3); }
  ByteWriter& U32BE(uint32_t v) { return BE(v, 4); }
  ByteWriter& U64BE(uint64_t v) { return BE(v, 8); }
  ByteWriter& LE(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& BE(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& Bytes(const void* p, size_t n) {
    if (n) buf_.insert(buf_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
  ByteWriter& Bytes(std::span<const uint8_t> s) { return Bytes(s.data(), s.size()); }
  ByteWriter& Str(std::string_view s) { return Bytes(s.data(), s.size()); }
  ByteWriter& NulStr(std::string_view s) { return Str(s).U8(0); }
  ByteWriter& Zeros(size_t n) {
    buf_.insert(buf_.end(), n, 0);
    return *this;
  }
  // Room for a value written later (a length prefix); returns its offset.
  size_t Placeholder(size_t n) {
    size_t at = buf_.size();
    Zeros(n);
    return at;
  }
  void PatchBE(size_t at, uint64_t v, size_t n) {
    if (at > buf_.size() || n > buf_.size() - at) throw EReadPastEnd();
    for (size_t i = 0; i < n; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }
  void PatchLE(size_t at, uint64_t v, size_t n) {
    if (at > buf_.size() || n > buf_.size() - at) throw EReadPastEnd();
    for (size_t i = 0; i < n; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  TBytes buf_;
};

}  // namespace zq
