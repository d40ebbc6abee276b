// TBigInteger arithmetic. The values are two's complement word arrays (see
// the header); every operation works on magnitudes (absolute values) through
// the raw routines below and builds its result with FromMagnitude.
//
// The raw routines never allocate. Additions, the long division (Knuth's
// Algorithm D) and the text conversions work on the 32-bit words; products
// and the Barrett reduction convert to 64-bit limbs with 128-bit
// intermediates. Exponentiation keeps its working values in one buffer
// allocated per call and reduces with the modulus's cached Barrett constant.
#include "crypto/JxBigInteger.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/JxConsts.h"
#include "support/ProcessLocks.h"
#include "transport/JxUtils.h"

namespace zq {

void WipeMemory(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

namespace {

using Limb = uint32_t;
using DLimb = uint64_t;
constexpr int kLimbBits = 32;

[[noreturn]] void RaiseBigIntError(TJxErrorCode code) { throw EJxError(code); }

template <class W>
size_t Trim(const W* a, size_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

// Compares two trimmed magnitudes.
template <class W>
int CmpMag(const W* a, size_t na, const W* b, size_t nb) {
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// r[0..na) = a + b (na >= nb); returns the carry out. r may alias a.
Limb AddMag(Limb* r, const Limb* a, size_t na, const Limb* b, size_t nb) {
  DLimb c = 0;
  size_t i = 0;
  for (; i < nb; ++i) {
    c += static_cast<DLimb>(a[i]) + b[i];
    r[i] = static_cast<Limb>(c);
    c >>= kLimbBits;
  }
  for (; i < na; ++i) {
    c += a[i];
    r[i] = static_cast<Limb>(c);
    c >>= kLimbBits;
  }
  return static_cast<Limb>(c);
}

// r[0..na) = a - b (na >= nb); returns the borrow out. r may alias a.
template <class W>
W SubMag(W* r, const W* a, size_t na, const W* b, size_t nb) {
  W borrow = 0;
  size_t i = 0;
  for (; i < nb; ++i) {
    const W ai = a[i], bi = b[i];
    const W d = ai - bi;
    const W out = d - borrow;
    borrow = static_cast<W>((ai < bi) | (d < borrow));
    r[i] = out;
  }
  for (; i < na; ++i) {
    const W ai = a[i];
    r[i] = ai - borrow;
    borrow = static_cast<W>(ai < borrow);
  }
  return borrow;
}

// The products and the Barrett reduction work on 64-bit limbs with 128-bit
// intermediates: a quarter of the multiply steps of 32-bit words. Values are
// converted at the edges (linear cost against the quadratic products).
using L64 = uint64_t;
using U128 = unsigned __int128;

// out[0..(n+1)/2) = the 32-bit words a[0..n) as 64-bit limbs.
size_t To64(const Limb* a, size_t n, L64* out) {
  const size_t n64 = (n + 1) / 2;
  for (size_t i = 0; i < n64; ++i) {
    const L64 lo = a[2 * i];
    const L64 hi = 2 * i + 1 < n ? a[2 * i + 1] : 0;
    out[i] = lo | (hi << 32);
  }
  return n64;
}

// out[0..2n) = the 64-bit limbs a[0..n) as 32-bit words.
void From64(const L64* a, size_t n, Limb* out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<Limb>(a[i]);
    out[2 * i + 1] = static_cast<Limb>(a[i] >> 32);
  }
}

// r[0..n) += a[0..n) * m; returns the carry out of r[n-1]. The inner loop
// of every product.
inline L64 MulAddRow(L64* r, const L64* a, size_t n, L64 m) {
  L64 c = 0;
  size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const U128 t0 = static_cast<U128>(m) * a[j] + r[j] + c;
    r[j] = static_cast<L64>(t0);
    const U128 t1 = static_cast<U128>(m) * a[j + 1] + r[j + 1] + static_cast<L64>(t0 >> 64);
    r[j + 1] = static_cast<L64>(t1);
    c = static_cast<L64>(t1 >> 64);
  }
  if (j < n) {
    const U128 t = static_cast<U128>(m) * a[j] + r[j] + c;
    r[j] = static_cast<L64>(t);
    c = static_cast<L64>(t >> 64);
  }
  return c;
}

// r[0..na+nb) = a * b, schoolbook. r must not alias a or b.
void MulMag(L64* r, const L64* a, size_t na, const L64* b, size_t nb) {
  std::fill(r, r + na + nb, 0);
  for (size_t i = 0; i < na; ++i) {
    if (a[i] != 0) r[i + nb] = MulAddRow(r + i, b, nb, a[i]);
  }
}

// r[0..2n) = a^2: each cross product once, doubled, plus the squares.
void SqrMag(L64* r, const L64* a, size_t n) {
  std::fill(r, r + 2 * n, 0);
  for (size_t i = 0; i + 1 < n; ++i) {
    if (a[i] != 0) r[i + n] = MulAddRow(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  }
  L64 top = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    const L64 w = r[i];
    r[i] = (w << 1) | top;
    top = w >> 63;
  }
  L64 c = 0;
  for (size_t i = 0; i < n; ++i) {
    const U128 sq = static_cast<U128>(a[i]) * a[i];
    U128 t = static_cast<U128>(r[2 * i]) + static_cast<L64>(sq) + c;
    r[2 * i] = static_cast<L64>(t);
    t = static_cast<U128>(r[2 * i + 1]) + static_cast<L64>(sq >> 64) + static_cast<L64>(t >> 64);
    r[2 * i + 1] = static_cast<L64>(t);
    c = static_cast<L64>(t >> 64);
  }
}

// q[0..n) = u / d, returns u mod d. q may alias u.
Limb DivSmall(Limb* q, const Limb* u, size_t n, Limb d) {
  DLimb rem = 0;
  for (size_t i = n; i-- > 0;) {
    DLimb cur = (rem << kLimbBits) | u[i];
    q[i] = static_cast<Limb>(cur / d);
    rem = cur % d;
  }
  return static_cast<Limb>(rem);
}

// Knuth's Algorithm D on trimmed magnitudes, nv >= 2, nu >= nv:
// q[0..nu-nv+1) = u / v, r[0..nv) = u mod v. un (nu + 1 words) and vn (nv
// words) are scratch.
void DivKnuth(Limb* q, Limb* r, const Limb* u, size_t nu, const Limb* v, size_t nv, Limb* un,
              Limb* vn) {
  const int s = std::countl_zero(v[nv - 1]);
  // Normalise: the divisor's top bit set, the dividend shifted alike with
  // one extra top word.
  if (s == 0) {
    std::copy(v, v + nv, vn);
    std::copy(u, u + nu, un);
    un[nu] = 0;
  } else {
    for (size_t i = nv - 1; i > 0; --i) vn[i] = (v[i] << s) | (v[i - 1] >> (kLimbBits - s));
    vn[0] = v[0] << s;
    un[nu] = u[nu - 1] >> (kLimbBits - s);
    for (size_t i = nu - 1; i > 0; --i) un[i] = (u[i] << s) | (u[i - 1] >> (kLimbBits - s));
    un[0] = u[0] << s;
  }
  const DLimb b = DLimb{1} << kLimbBits;
  const DLimb d1 = vn[nv - 1];
  const DLimb d2 = vn[nv - 2];
  for (size_t j = nu - nv + 1; j-- > 0;) {
    // Estimate the digit from the top two words of the remainder and the
    // top word of the divisor, then correct it with the second word: after
    // this it is at most one too large.
    const DLimb num = (static_cast<DLimb>(un[j + nv]) << kLimbBits) | un[j + nv - 1];
    DLimb qhat = num / d1;
    DLimb rhat = num % d1;
    while (qhat >= b || qhat * d2 > ((rhat << kLimbBits) | un[j + nv - 2])) {
      --qhat;
      rhat += d1;
      if (rhat >= b) break;
    }
    // Multiply and subtract.
    int64_t borrow = 0;
    DLimb carry = 0;
    for (size_t i = 0; i < nv; ++i) {
      DLimb p = qhat * vn[i] + carry;
      carry = p >> kLimbBits;
      int64_t t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(p & 0xFFFFFFFFu) + borrow;
      un[i + j] = static_cast<Limb>(t);
      borrow = t >> kLimbBits;  // 0 or -1
    }
    int64_t t = static_cast<int64_t>(un[j + nv]) - static_cast<int64_t>(carry) + borrow;
    un[j + nv] = static_cast<Limb>(t);
    if (t < 0) {
      // The digit was one too large: add the divisor back.
      --qhat;
      DLimb c = 0;
      for (size_t i = 0; i < nv; ++i) {
        c += static_cast<DLimb>(un[i + j]) + vn[i];
        un[i + j] = static_cast<Limb>(c);
        c >>= kLimbBits;
      }
      un[j + nv] = static_cast<Limb>(un[j + nv] + c);
    }
    q[j] = static_cast<Limb>(qhat);
  }
  // Unnormalise the remainder.
  if (s == 0) {
    std::copy(un, un + nv, r);
  } else {
    for (size_t i = 0; i < nv; ++i) r[i] = (un[i] >> s) | (un[i + 1] << (kLimbBits - s));
  }
}

// Barrett reduction (b = 2^64) of x (nx limbs, x < b^(2k)) modulo m (k
// trimmed limbs) with mu = floor(b^(2k) / m) (nmu trimmed limbs). Writes x mod m into
// out[0..k) and returns its trimmed length. Scratch: q2 (nx + nmu limbs, at
// most 2k + 3) and r2 (k + 1 limbs); out needs k + 1 limbs.
size_t BarrettRaw(const L64* x, size_t nx, const L64* m, size_t k, const L64* mu, size_t nmu, L64* out, L64* q2,
                  L64* r2) {
  nx = Trim(x, nx);
  if (nx < k) {
    // Shorter than the modulus, so already below it.
    std::copy(x, x + nx, out);
    std::fill(out + nx, out + k, 0);
    return nx;
  }
  // q2 = q1 * mu where q1 = floor(x / b^(k-1)); only q3 = floor(q2 /
  // b^(k+1)) is used, so the columns below k - 1 are skipped: the carries
  // they would give change q3 by at most one, which step 7 absorbs.
  const L64* q1 = x + (k - 1);
  const size_t nq1 = nx - (k - 1);
  const size_t nq2 = nq1 + nmu;
  std::fill(q2, q2 + nq2, 0);
  for (size_t i = 0; i < nq1; ++i) {
    const size_t j = i >= k - 1 ? 0 : k - 1 - i;
    if (q1[i] == 0 || j >= nmu) continue;
    q2[i + nmu] = MulAddRow(q2 + i + j, mu + j, nmu - j, q1[i]);
  }
  const L64* q3 = q2 + (k + 1);
  const size_t nq3 = nq2 > k + 1 ? Trim(q3, nq2 - (k + 1)) : 0;
  // r2 = (q3 * m) mod b^(k+1), by the product truncated to k + 1 words.
  const size_t kw = k + 1;
  std::fill(r2, r2 + kw, 0);
  for (size_t i = 0; i < nq3 && i < kw; ++i) {
    if (q3[i] == 0) continue;
    const size_t jEnd = std::min(k, kw - i);
    const L64 c = MulAddRow(r2 + i, m, jEnd, q3[i]);
    if (i + jEnd < kw) r2[i + jEnd] = c;
  }
  // r = r1 - r2 modulo b^(k+1), r1 = x mod b^(k+1).
  const size_t nr1 = std::min(kw, nx);
  std::copy(x, x + nr1, out);
  std::fill(out + nr1, out + kw, 0);
  SubMag(out, out, kw, r2, kw);
  // Now r < 4m (q3 is at most three too small); subtract m while r >= m.
  size_t nr = Trim(out, kw);
  while (CmpMag(out, nr, m, k) >= 0) {
    SubMag(out, out, nr, m, k);
    nr = Trim(out, nr);
  }
  return nr;
}

}  // namespace

// The absolute value of a TBigInteger as a trimmed word range: the value's
// own words when it is non-negative, a negated copy otherwise.
class TBigMagnitude {
 public:
  explicit TBigMagnitude(const TBigInteger& x) {
    const size_t used = static_cast<size_t>(x.usedWords_);
    negative = x.IsNegative();
    if (!negative) {
      p = x.words_.data();
      n = Trim(p, used);
      return;
    }
    store.assign(used + 1, 0);
    DLimb c = 1;
    for (size_t i = 0; i < used; ++i) {
      c += static_cast<Limb>(~x.words_[i]);
      store[i] = static_cast<Limb>(c);
      c >>= kLimbBits;
    }
    store[used] = static_cast<Limb>(c);
    p = store.data();
    n = Trim(p, used + 1);
  }

  const Limb* p = nullptr;
  size_t n = 0;
  bool negative = false;
  TBigWords store;
};

using TLimbs64 = std::vector<L64, TWipingAllocator<L64>>;

// Barrett constant and scratch of a modulus m of k 64-bit limbs (b = 2^64).
struct TBigInteger::BarrettCache {
  size_t k = 0;
  TLimbs64 Modulus;    // m, k limbs
  TLimbs64 BarrettMu;  // floor(b^(2k) / m), trimmed
  TLimbs64 BarrettR1;  // scratch: r1 and the result, k + 2 limbs
  TLimbs64 BarrettR2;  // scratch: r2, k + 2 limbs
  TLimbs64 BarrettQ2;  // scratch: q1 * mu, 2k + 3 limbs
  TLimbs64 BarrettX;   // scratch: the value reduced, 2k + 1 limbs
};

// --- lifetime -----------------------------------------------------------------

TBigInteger::TBigInteger() = default;

TBigInteger::TBigInteger(const TBigInteger& other) : words_(other.words_), usedWords_(other.usedWords_) {}

TBigInteger::TBigInteger(TBigInteger&& other) noexcept
    : words_(std::move(other.words_)),
      usedWords_(other.usedWords_),
      barrett_(std::move(other.barrett_)),
      polyExponents_(std::move(other.polyExponents_)) {
  prepared_.store(other.prepared_.load(std::memory_order_acquire), std::memory_order_release);
  polyPrepared_.store(other.polyPrepared_.load(std::memory_order_acquire), std::memory_order_release);
  other.words_.clear();
  other.usedWords_ = 0;
  other.DropCaches();
}

TBigInteger& TBigInteger::operator=(const TBigInteger& other) {
  if (this != &other) Assign(other);
  return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& other) noexcept {
  if (this == &other) return *this;
  words_ = std::move(other.words_);
  usedWords_ = other.usedWords_;
  barrett_ = std::move(other.barrett_);
  polyExponents_ = std::move(other.polyExponents_);
  prepared_.store(other.prepared_.load(std::memory_order_acquire), std::memory_order_release);
  polyPrepared_.store(other.polyPrepared_.load(std::memory_order_acquire), std::memory_order_release);
  other.words_.clear();
  other.usedWords_ = 0;
  other.DropCaches();
  return *this;
}

// The words (and the Barrett caches) are wiped by their allocator as they
// are released.
TBigInteger::~TBigInteger() = default;

void TBigInteger::DropCaches() {
  prepared_.store(false, std::memory_order_release);
  barrett_.reset();
  polyPrepared_.store(false, std::memory_order_release);
  polyExponents_.clear();
}

// --- construction -------------------------------------------------------------

TBigInteger TBigInteger::FromMagnitude(const uint32_t* mag, size_t n, bool negative) {
  TBigInteger r;
  n = Trim(mag, n);
  if (n == 0) {
    r.words_.assign(2, 0);
    r.usedWords_ = 1;
    return r;
  }
  r.words_.resize(n + 1);
  if (!negative) {
    std::copy(mag, mag + n, r.words_.data());
    r.words_[n] = 0;
  } else {
    DLimb c = 1;
    for (size_t i = 0; i < n; ++i) {
      c += static_cast<Limb>(~mag[i]);
      r.words_[i] = static_cast<Limb>(c);
      c >>= kLimbBits;
    }
    r.words_[n] = 0xFFFFFFFFu;
  }
  r.usedWords_ = static_cast<int32_t>(n);
  r.Canonicalize();
  return r;
}

TBigInteger TBigInteger::FromMagnitude(TBigWords&& mag, bool negative) {
  size_t n = Trim(mag.data(), mag.size());
  if (negative || n == 0) return FromMagnitude(mag.data(), n, negative);
  TBigInteger r;
  mag.resize(n + 1);  // shrinking or one more word: the sign word
  mag[n] = 0;
  r.words_ = std::move(mag);
  r.usedWords_ = static_cast<int32_t>(n);
  return r;
}

void TBigInteger::Canonicalize() {
  if (words_.empty()) {
    usedWords_ = 0;
    return;
  }
  const bool negative = IsNegative();
  const Limb sign = negative ? 0xFFFFFFFFu : 0;
  size_t used = std::min(static_cast<size_t>(std::max(usedWords_, 1)), words_.size());
  while (used > 1 && words_[used - 1] == sign) --used;
  usedWords_ = static_cast<int32_t>(used);
  words_.resize(used + 1);
  words_[used] = sign;
}

TBigInteger TBigInteger::CreateFromUInt64(uint64_t value, bool isUnsigned) {
  const bool negative = !isUnsigned && static_cast<int64_t>(value) < 0;
  const uint64_t mag = negative ? ~value + 1 : value;
  const Limb w[2] = {static_cast<Limb>(mag), static_cast<Limb>(mag >> 32)};
  return FromMagnitude(w, 2, negative);
}

TBigInteger TBigInteger::CreateFromInt64(int64_t value) { return CreateFromUInt64(static_cast<uint64_t>(value), false); }

TBigInteger TBigInteger::CreateFromBytes(const uint8_t* data, size_t count) {
  TBigWords w((count + 3) / 4 + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    // Byte i from the end is bits 8*(i mod 4) of word i/4.
    w[i / 4] |= static_cast<Limb>(data[count - 1 - i]) << (8 * (i % 4));
  }
  return FromMagnitude(std::move(w), false);
}

TBigInteger TBigInteger::CreateFromLimbs64(const uint64_t* limbs, size_t n) {
  TBigWords w(2 * n + 1, 0);
  From64(limbs, n, w.data());
  return FromMagnitude(std::move(w), false);
}

TBigInteger TBigInteger::CreateFromBytes(const TBytes& data) { return CreateFromBytes(data.data(), data.size()); }

TBigInteger TBigInteger::CreateFromBytesRange(const TBytes& data, int offset, int count) {
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
    RaiseBigIntError(seInvalidInputArgs);
  return CreateFromBytes(data.data() + offset, static_cast<size_t>(count));
}

namespace {

int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  return -1;
}

// The largest power of radix that fits a word, and its exponent.
void RadixChunk(int radix, Limb& power, int& digits) {
  power = static_cast<Limb>(radix);
  digits = 1;
  while (static_cast<DLimb>(power) * radix <= 0xFFFFFFFFu) {
    power *= radix;
    ++digits;
  }
}

}  // namespace

TBigInteger TBigInteger::CreateFromString(std::string_view text, int radix) {
  if (radix < 2 || radix > 36) RaiseBigIntError(seInvalidBigIntegerRadix);
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) < 33) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return FromMagnitude(nullptr, 0, false);
  bool negative = false;
  size_t pos = 0;
  if (text[0] == '-') {
    negative = true;
    pos = 1;
  }
  while (pos < text.size() && text[pos] == '0') ++pos;
  const std::string_view digits = text.substr(pos);
  for (char ch : digits) {
    int v = DigitValue(ch);
    if (v < 0 || v >= radix) RaiseBigIntError(seInvalidInputArgs);
  }
  Limb chunkPower;
  int chunkDigits;
  RadixChunk(radix, chunkPower, chunkDigits);
  // Horner over chunks of digits: value = value * radix^c + chunk.
  TBigWords w;
  w.reserve(digits.size() * 6 / kLimbBits + 2);
  size_t i = 0;
  while (i < digits.size()) {
    const size_t take = std::min(static_cast<size_t>(chunkDigits), digits.size() - i);
    Limb mul = 1, add = 0;
    for (size_t j = 0; j < take; ++j) {
      mul *= static_cast<Limb>(radix);
      add = add * static_cast<Limb>(radix) + static_cast<Limb>(DigitValue(digits[i + j]));
    }
    i += take;
    DLimb c = add;
    for (Limb& x : w) {
      c += static_cast<DLimb>(x) * mul;
      x = static_cast<Limb>(c);
      c >>= kLimbBits;
    }
    if (c != 0) w.push_back(static_cast<Limb>(c));
  }
  // "-" with no non-zero digit after it names no negative number.
  if (negative && Trim(w.data(), w.size()) == 0) RaiseBigIntError(seNegativeUnderflow);
  return FromMagnitude(std::move(w), negative);
}

// --- queries ------------------------------------------------------------------

bool TBigInteger::IsNegative() const {
  return static_cast<size_t>(usedWords_) < words_.size() && words_[usedWords_] == 0xFFFFFFFFu;
}

bool TBigInteger::IsZero() const {
  return !IsNegative() && Trim(words_.data(), static_cast<size_t>(usedWords_)) == 0;
}

bool TBigInteger::IsNegativeOrZero() const { return IsNegative() || IsZero(); }

bool TBigInteger::IsOdd() const { return !words_.empty() && (words_[0] & 1) != 0; }

uint32_t TBigInteger::GetLowWord() const { return words_.empty() ? 0 : words_[0]; }

bool TBigInteger::TestBit(int n) const {
  if (n < 0 || n / kLimbBits >= usedWords_) return false;
  return ((words_[n / kLimbBits] >> (n % kLimbBits)) & 1) != 0;
}

int TBigInteger::BitCount() const {
  if (IsNegative()) RaiseBigIntError(seNegativeUnderflow);
  const size_t n = Trim(words_.data(), static_cast<size_t>(usedWords_));
  if (n == 0) return 0;
  return static_cast<int>((n - 1) * kLimbBits) + std::bit_width(words_[n - 1]);
}

int TBigInteger::CompareTo(const TBigInteger& other) const {
  TBigMagnitude a(*this), b(other);
  const bool an = a.negative && a.n != 0, bn = b.negative && b.n != 0;
  if (an != bn) return an ? -1 : 1;
  const int c = CmpMag(a.p, a.n, b.p, b.n);
  return an ? -c : c;
}

bool TBigInteger::IsEqual(const TBigInteger* other) const { return other != nullptr && CompareTo(*other) == 0; }
bool TBigInteger::Greater(const TBigInteger& other) const { return CompareTo(other) > 0; }
bool TBigInteger::Less(const TBigInteger& other) const { return CompareTo(other) < 0; }
bool TBigInteger::GreaterOrEqual(const TBigInteger& other) const { return CompareTo(other) >= 0; }

// --- in place -----------------------------------------------------------------

void TBigInteger::SetBit(int n) {
  if (n < 0) RaiseBigIntError(seInvalidInputArgs);
  const size_t w = static_cast<size_t>(n) / kLimbBits;
  if (words_.empty()) words_.assign(2, 0), usedWords_ = 1;
  const Limb sign = IsNegative() ? 0xFFFFFFFFu : 0;
  if (words_.size() < w + 2) words_.resize(w + 2, sign);
  words_[w] |= Limb{1} << (n % kLimbBits);
  usedWords_ = std::max(usedWords_, static_cast<int32_t>(w + 1));
  DropCaches();
  Canonicalize();
}

void TBigInteger::SetZero() {
  DropCaches();
  words_.assign(2, 0);
  usedWords_ = 1;
}

void TBigInteger::Normalize() { Canonicalize(); }

void TBigInteger::Assign(const TBigInteger& source) {
  if (this == &source) return;
  DropCaches();
  words_ = source.words_;
  usedWords_ = source.usedWords_;
}

// --- arithmetic ---------------------------------------------------------------

namespace {

// a + (negateB ? -b : b) on magnitudes.
TBigWords AddSigned(const TBigMagnitude& a, const TBigMagnitude& b, bool negateB, bool& negative) {
  const bool bneg = b.negative != negateB;
  TBigWords r;
  if (a.negative == bneg) {
    const TBigMagnitude& big = a.n >= b.n ? a : b;
    const TBigMagnitude& small = a.n >= b.n ? b : a;
    r.resize(big.n + 1);
    r[big.n] = AddMag(r.data(), big.p, big.n, small.p, small.n);
    negative = a.negative;
  } else if (CmpMag(a.p, a.n, b.p, b.n) >= 0) {
    r.resize(a.n);
    SubMag(r.data(), a.p, a.n, b.p, b.n);
    negative = a.negative;
  } else {
    r.resize(b.n);
    SubMag(r.data(), b.p, b.n, a.p, a.n);
    negative = bneg;
  }
  return r;
}

}  // namespace

TBigInteger TBigInteger::Add(const TBigInteger& other) const {
  bool negative;
  TBigWords r = AddSigned(TBigMagnitude(*this), TBigMagnitude(other), false, negative);
  return FromMagnitude(std::move(r), negative);
}

TBigInteger TBigInteger::AddInt64(int64_t value) const { return Add(CreateFromInt64(value)); }

TBigInteger TBigInteger::Subtract(const TBigInteger& other) const {
  bool negative;
  TBigWords r = AddSigned(TBigMagnitude(*this), TBigMagnitude(other), true, negative);
  return FromMagnitude(std::move(r), negative);
}

TBigInteger TBigInteger::Negate() const {
  TBigMagnitude a(*this);
  return FromMagnitude(a.p, a.n, !a.negative);
}

TBigInteger TBigInteger::Multiply(const TBigInteger& other) const {
  TBigMagnitude a(*this), b(other);
  if (a.n == 0 || b.n == 0) return FromMagnitude(nullptr, 0, false);
  const size_t na = (a.n + 1) / 2, nb = (b.n + 1) / 2;
  TLimbs64 w(2 * (na + nb));
  L64* a64 = w.data();
  L64* b64 = a64 + na;
  L64* r64 = b64 + nb;
  To64(a.p, a.n, a64);
  if (a.p == b.p) {
    SqrMag(r64, a64, na);
  } else {
    To64(b.p, b.n, b64);
    MulMag(r64, a64, na, b64, nb);
  }
  TBigWords r(2 * (na + nb));
  From64(r64, na + nb, r.data());
  return FromMagnitude(std::move(r), a.negative != b.negative);
}

TBigInteger TBigInteger::MultiplyInt64(int64_t value) const { return Multiply(CreateFromInt64(value)); }

void TBigInteger::DivMod(const TBigInteger& a, const TBigInteger& b, TBigInteger* quotient,
                         TBigInteger* remainder) {
  TBigMagnitude u(a), v(b);
  if (v.n == 0) throw EDivByZero();
  const bool qneg = u.negative != v.negative;
  TBigWords q, r;
  if (CmpMag(u.p, u.n, v.p, v.n) < 0) {
    q.assign(1, 0);
    r.assign(u.p, u.p + u.n);
  } else if (v.n == 1) {
    q.resize(u.n);
    r.assign(1, DivSmall(q.data(), u.p, u.n, v.p[0]));
  } else {
    q.resize(u.n - v.n + 1);
    r.resize(v.n);
    TBigWords scratch(u.n + 1 + v.n);
    DivKnuth(q.data(), r.data(), u.p, u.n, v.p, v.n, scratch.data(), scratch.data() + u.n + 1);
  }
  if (quotient) *quotient = FromMagnitude(std::move(q), qneg);
  if (remainder) {
    const size_t nr = Trim(r.data(), r.size());
    if (u.negative && nr != 0) {
      // The remainder of a negative dividend is taken up to abs(divisor).
      TBigWords pr(v.n);
      SubMag(pr.data(), v.p, v.n, r.data(), nr);
      *remainder = FromMagnitude(std::move(pr), false);
    } else {
      *remainder = FromMagnitude(std::move(r), false);
    }
  }
}

TBigInteger TBigInteger::Divide(const TBigInteger& other) const {
  TBigInteger q;
  DivMod(*this, other, &q, nullptr);
  return q;
}

TBigInteger TBigInteger::Mod(const TBigInteger& modulus) const {
  TBigInteger r;
  DivMod(*this, modulus, nullptr, &r);
  return r;
}

TBigInteger TBigInteger::ShiftLeft(int n) const {
  if (n < 0) RaiseBigIntError(seInvalidInputArgs);
  TBigMagnitude a(*this);
  if (a.n == 0) return FromMagnitude(nullptr, 0, false);
  const size_t ws = static_cast<size_t>(n) / kLimbBits;
  const int bs = n % kLimbBits;
  TBigWords r(a.n + ws + 1, 0);
  if (bs == 0) {
    std::copy(a.p, a.p + a.n, r.data() + ws);
  } else {
    Limb carry = 0;
    for (size_t i = 0; i < a.n; ++i) {
      r[i + ws] = (a.p[i] << bs) | carry;
      carry = a.p[i] >> (kLimbBits - bs);
    }
    r[a.n + ws] = carry;
  }
  return FromMagnitude(std::move(r), a.negative);
}

TBigInteger TBigInteger::ShiftRight(int n) const {
  if (n < 0) RaiseBigIntError(seInvalidInputArgs);
  TBigMagnitude a(*this);
  const size_t ws = static_cast<size_t>(n) / kLimbBits;
  const int bs = n % kLimbBits;
  // A negative value rounds down: -ceil(|a| / 2^n).
  bool lostBits = false;
  if (a.negative) {
    for (size_t i = 0; i < std::min(ws, a.n) && !lostBits; ++i) lostBits = a.p[i] != 0;
    if (!lostBits && bs != 0 && ws < a.n) lostBits = (a.p[ws] & ((Limb{1} << bs) - 1)) != 0;
  }
  TBigWords r(ws < a.n ? a.n - ws + 1 : 1, 0);
  if (ws < a.n) {
    const size_t m = a.n - ws;
    for (size_t i = 0; i < m; ++i) {
      Limb lo = a.p[i + ws] >> bs;
      Limb hi = (bs != 0 && i + 1 < m) ? a.p[i + ws + 1] << (kLimbBits - bs) : 0;
      r[i] = lo | hi;
    }
  }
  if (lostBits) {
    const Limb one = 1;
    AddMag(r.data(), r.data(), r.size(), &one, 1);
  }
  return FromMagnitude(std::move(r), a.negative);
}

// --- modular arithmetic -------------------------------------------------------

void TBigInteger::PrepareBarrett() const {
  if (prepared_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (prepared_.load(std::memory_order_relaxed)) return;
  if (IsNegative()) RaiseBigIntError(seInvalidInputArgs);
  const size_t k = Trim(words_.data(), static_cast<size_t>(usedWords_));
  if (k == 0) throw EDivByZero();
  auto cache = std::make_unique<BarrettCache>();
  const size_t k64 = (k + 1) / 2;
  cache->k = k64;
  cache->Modulus.resize(k64);
  To64(words_.data(), k, cache->Modulus.data());
  // mu = b^(2k) div m, b = 2^64: 4k + 1 words of 32 bits, the top one 1.
  TBigInteger b2k;
  b2k.words_.assign(4 * k64 + 2, 0);
  b2k.words_[4 * k64] = 1;
  b2k.usedWords_ = static_cast<int32_t>(4 * k64 + 1);
  const TBigInteger mu = b2k.Divide(*this);
  cache->BarrettMu.resize((static_cast<size_t>(mu.usedWords_) + 1) / 2);
  To64(mu.words_.data(), static_cast<size_t>(mu.usedWords_), cache->BarrettMu.data());
  cache->BarrettMu.resize(Trim(cache->BarrettMu.data(), cache->BarrettMu.size()));
  cache->BarrettR1.assign(k64 + 2, 0);
  cache->BarrettR2.assign(k64 + 2, 0);
  cache->BarrettQ2.assign(2 * k64 + 3, 0);
  cache->BarrettX.assign(2 * k64 + 1, 0);
  barrett_ = std::move(cache);
  prepared_.store(true, std::memory_order_release);
}

void TBigInteger::RegisterCachesForFork() const { RegisterProcessLock(cacheLock_, TProcessLockRank::SharedModuli); }

TBigInteger TBigInteger::BarrettReduce(const TBigInteger& x, const TBigInteger& modulus) {
  if (!modulus.IsPrepared()) RaiseBigIntError(seInvalidInputArgs);
  const size_t k = static_cast<size_t>(modulus.usedWords_);
  TBigMagnitude xm(x);
  // Outside the reduction's range (x < b^(2k), non-negative): plain division.
  if (xm.negative || xm.n > 2 * k) return x.Mod(modulus);
  std::lock_guard<std::mutex> guard(modulus.cacheLock_);
  BarrettCache& c = *modulus.barrett_;
  const size_t nx = To64(xm.p, xm.n, c.BarrettX.data());
  const size_t n = BarrettRaw(c.BarrettX.data(), nx, c.Modulus.data(), c.k, c.BarrettMu.data(), c.BarrettMu.size(),
                              c.BarrettR1.data(), c.BarrettQ2.data(), c.BarrettR2.data());
  TBigWords r(2 * n);
  From64(c.BarrettR1.data(), n, r.data());
  return FromMagnitude(std::move(r), false);
}

TBigInteger TBigInteger::ModMultiply(const TBigInteger& other, const TBigInteger& modulus) const {
  return BarrettReduce(Multiply(other), modulus);
}

TBigInteger TBigInteger::ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const {
  if (exponent.IsNegative() || IsNegative()) RaiseBigIntError(seNotPositiveExponents);
  const TBigInteger* m = &modulus;
  TBigInteger absModulus;
  if (modulus.IsNegative()) {
    absModulus = modulus.Negate();
    m = &absModulus;
  }
  m->PrepareBarrett();
  const BarrettCache& cache = *m->barrett_;
  const size_t k = cache.k;
  const L64* mp = cache.Modulus.data();
  const L64* mu = cache.BarrettMu.data();
  const size_t nmu = cache.BarrettMu.size();
  // Every result lies in [0, m): modulo 1 that is 0.
  if (k == 1 && mp[0] == 1) return FromMagnitude(nullptr, 0, false);
  const TBigMagnitude e(exponent);
  const int bits = e.n == 0 ? 0 : static_cast<int>((e.n - 1) * kLimbBits) + std::bit_width(e.p[e.n - 1]);
  const Limb one = 1;
  if (bits == 0) return FromMagnitude(&one, 1, false);

  // Working limbs, allocated once: base and result (k + 1 each, the
  // reduction's output), the product (2k), and the reduction's scratch.
  TLimbs64 buf((k + 1) * 2 + 2 * k + (2 * k + 3) + (k + 2), 0);
  L64* base = buf.data();
  L64* result = base + (k + 1);
  L64* t = result + (k + 1);
  L64* q2 = t + 2 * k;
  L64* r2 = q2 + (2 * k + 3);

  const TBigInteger b0 = Mod(*m);
  size_t nb = Trim(base, To64(b0.words_.data(), static_cast<size_t>(b0.usedWords_), base));
  size_t nr = 0;  // result is 1, held implicitly until the first multiply
  bool resultIsOne = true;

  int counter = 0;
  for (size_t wi = 0; wi < e.n; ++wi) {
    const Limb word = e.p[wi];
    for (int bit = 0; bit < kLimbBits; ++bit) {
      if ((word >> bit) & 1) {
        if (resultIsOne) {
          std::copy(base, base + nb, result);
          nr = nb;
          resultIsOne = false;
        } else if (nr == 0 || nb == 0) {
          nr = 0;
        } else {
          MulMag(t, result, nr, base, nb);
          nr = BarrettRaw(t, nr + nb, mp, k, mu, nmu, result, q2, r2);
        }
      }
      if (++counter == bits) goto done;
      if (nb != 0) {
        SqrMag(t, base, nb);
        nb = BarrettRaw(t, 2 * nb, mp, k, mu, nmu, base, q2, r2);
      }
      // Once the running square is 1 no further bit changes the result.
      if (nb == 1 && base[0] == 1) goto done;
    }
  }
done:
  if (resultIsOne) return FromMagnitude(&one, 1, false);
  TBigWords r(2 * nr);
  From64(result, nr, r.data());
  return FromMagnitude(std::move(r), false);
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& modulus) const {
  TBigMagnitude mm(modulus);
  if (mm.n == 0) RaiseBigIntError(seValueHasNoInverse);
  const size_t km = mm.n;
  const TBigInteger m = FromMagnitude(mm.p, km, false);
  const TBigInteger a = Mod(m);
  // Extended Euclid on (m, this mod m) over raw words, keeping only the
  // coefficients of this: t_j * this = +-r_j (mod m). Their signs
  // alternate, so only magnitudes are kept: |t_j+1| = |t_j-1| + q_j |t_j|,
  // all at most m.
  const size_t rw = km + 1, tw = 2 * km + 2;
  TBigWords buf(3 * rw + 3 * tw + rw + rw + km, 0);
  Limb* r0 = buf.data();
  Limb* r1 = r0 + rw;
  Limb* r2 = r1 + rw;
  Limb* t0 = r2 + rw;
  Limb* t1 = t0 + tw;
  Limb* t2 = t1 + tw;
  Limb* q = t2 + tw;
  Limb* un = q + rw;
  Limb* vn = un + rw;
  std::copy(mm.p, mm.p + km, r0);
  size_t n0 = km;
  size_t n1 = Trim(a.words_.data(), static_cast<size_t>(a.usedWords_));
  std::copy(a.words_.data(), a.words_.data() + n1, r1);
  size_t nt0 = 0, nt1 = 1;
  t1[0] = 1;
  size_t steps = 0;
  while (n1 != 0) {
    size_t nq, n2;
    if (n1 == 1) {
      nq = n0;
      r2[0] = DivSmall(q, r0, n0, r1[0]);
      n2 = 1;
    } else {
      nq = n0 - n1 + 1;
      DivKnuth(q, r2, r0, n0, r1, n1, un, vn);
      n2 = n1;
    }
    nq = Trim(q, nq);
    n2 = Trim(r2, n2);
    // t2 = t0 + q * t1
    std::fill(t2, t2 + tw, 0);
    std::copy(t0, t0 + nt0, t2);
    for (size_t i = 0; i < nq; ++i) {
      DLimb c = 0;
      size_t j = 0;
      for (; j < nt1; ++j) {
        c += static_cast<DLimb>(q[i]) * t1[j] + t2[i + j];
        t2[i + j] = static_cast<Limb>(c);
        c >>= kLimbBits;
      }
      for (j += i; c != 0; ++j) {
        c += t2[j];
        t2[j] = static_cast<Limb>(c);
        c >>= kLimbBits;
      }
    }
    const size_t nt2 = Trim(t2, tw);
    std::swap(r0, r1), std::swap(r1, r2);
    n0 = n1, n1 = n2;
    std::swap(t0, t1), std::swap(t1, t2);
    nt0 = nt1, nt1 = nt2;
    ++steps;
  }
  // r0 is the gcd; an inverse exists only when it is 1.
  if (n0 != 1 || r0[0] != 1) RaiseBigIntError(seValueHasNoInverse);
  // t_j is positive for odd j, negative for even j.
  return FromMagnitude(t0, nt0, steps % 2 == 0).Mod(m);
}

// --- text and bytes -----------------------------------------------------------

std::string TBigInteger::ToStringRadix(int radix) const {
  if (radix < 2 || radix > 36) RaiseBigIntError(seInvalidBigIntegerRadix);
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  TBigMagnitude a(*this);
  if (a.n == 0) return "0";
  Limb chunkPower;
  int chunkDigits;
  RadixChunk(radix, chunkPower, chunkDigits);
  TBigWords w(a.p, a.p + a.n);
  size_t n = a.n;
  std::string out;  // least significant digit first
  out.reserve(a.n * kLimbBits / 2 + 2);
  while (n != 0) {
    Limb rem = DivSmall(w.data(), w.data(), n, chunkPower);
    n = Trim(w.data(), n);
    for (int i = 0; i < chunkDigits && (n != 0 || rem != 0); ++i) {
      out.push_back(kDigits[rem % radix]);
      rem /= radix;
    }
  }
  if (a.negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

TBytes TBigInteger::GetBytesPadded(int length) const {
  if (length < 1 && length != -1) RaiseBigIntError(seInvalidInputArgs);
  const int bits = BitCount();
  const size_t n = (static_cast<size_t>(bits) + 7) / 8;
  if (n == 0) return TBytes(length == -1 ? 1 : static_cast<size_t>(length), 0);
  const size_t len = length == -1 ? n : static_cast<size_t>(length);
  if (len < n) RaiseBigIntError(seInvalidInputArgs);
  TBytes out(len, 0);
  for (size_t i = 0; i < n; ++i) out[len - 1 - i] = static_cast<uint8_t>(words_[i / 4] >> (8 * (i % 4)));
  return out;
}

TBytes TBigInteger::GetBytesLE() const {
  const size_t n = (static_cast<size_t>(BitCount()) + 7) / 8;
  if (n == 0) return TBytes(1, 0);
  TBytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words_[i / 4] >> (8 * (i % 4)));
  return out;
}

TBytes TBigInteger::LittleEndianToBytes(const TBytes& data, int offset, int count) {
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
    RaiseBigIntError(seInvalidInputArgs);
  int top = count;
  while (top > 1 && data[offset + top - 1] == 0) --top;
  if (top == 0) return TBytes(1, 0);
  TBytes out(static_cast<size_t>(top));
  for (int i = 0; i < top; ++i) out[i] = data[offset + top - 1 - i];
  return out;
}

}  // namespace zq
