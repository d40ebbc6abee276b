// Table-driven Base64: three bytes to four digits per step when encoding;
// when decoding, four digits at a time while the input is clean, one
// character at a time (skipping foreign characters) otherwise.
#include "support/ZqBase64.h"

#include <array>

#include "support/CLRClasses.h"

namespace zq {

namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPad = '=';

constexpr int8_t kSkip = -1;
constexpr int8_t kEnd = -2;

// Digit value of every byte; kSkip outside the alphabet, kEnd for the pad.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  // Marking every byte first means only the 64 digits and the pad need setting; both marks are
  // negative so that one sign test tells them from digit values 0 to 63.
  for (auto& v : t) v = kSkip;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  t[kPad] = kEnd;
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

TBytes TBase64::Encode(std::span<const uint8_t> data) {
  const size_t n = data.size();
  // Each group of up to three bytes takes four digits: 4 bytes give (4 + 2) / 3 * 4 = 8.
  TBytes out((n + 2) / 3 * 4);
  const uint8_t* in = data.data();
  uint8_t* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (size_t rest = n - i) {
    // The absent bytes count as zero bits, so one byte yields two digits and two pads, two bytes
    // yield three digits and one pad.
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    o[3] = kPad;
  }
  return out;
}

TBytes TBase64::Encode(const TBytes& data, int64_t offset, int64_t count) {
  // The check must come first, because subspan does not test its arguments.
  CheckArrayRange(data.size(), offset, count);
  return Encode(std::span<const uint8_t>(data).subspan(offset, count));
}

TBytes TBase64::Decode(std::span<const uint8_t> text) {
  const size_t n = text.size();
  // An upper bound, since a digit carries six bits; skipped characters leave it too large and the
  // final resize trims it.
  TBytes out(n * 3 / 4);
  const uint8_t* in = text.data();
  uint8_t* o = out.data();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  while (i < n) {
    // Whole groups may be written only while no bits are pending, or bytes would come out in the
    // wrong order.
    if (bits == 0) {
      // Clean run: four digits make three bytes.
      while (i + 4 <= n) {
        int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        // One negative value makes the OR negative; nothing has been consumed yet, so the loop
        // below takes the group singly.
        if ((a | b | c | d) < 0) break;
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    int v = kDecode[in[i++]];
    if (v == kEnd) break;
    if (v == kSkip) continue;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>(acc >> bits);
      // Keeps only the unwritten bits. "QQ" gives 16, then 16 << 6 | 16 = 1040 with 12 bits; 1040
      // >> 4 is 65 and four zero bits remain.
      acc &= (1u << bits) - 1;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

TBytes TBase64::Decode(const TBytes& text, int64_t offset, int64_t count) {
  CheckArrayRange(text.size(), offset, count);
  return Decode(std::span<const uint8_t>(text).subspan(offset, count));
}

}  // namespace zq
