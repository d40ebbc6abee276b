// AES (FIPS 197) with the four 32-bit round tables per direction, and GCM
// (SP 800-38D) over it. The tables are derived from GF(2^8) arithmetic at
// compile time. On processors with the AES and carry-less multiply
// instructions the bulk of every mode runs there (JxCipherAccel); single
// blocks, partial blocks and other processors use the tables here.
#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/JxCipher.h"
#include "crypto/JxCipherAccel.h"
#include "crypto/JxWordHelpers.h"
#include "support/JxConsts.h"

namespace zq {

namespace {

// Multiplies by x in GF(2^8): a bit shifted out of the top is folded back as 0x1B, so 0x80 becomes
// 0x1B while 0x40 simply becomes 0x80.
constexpr uint8_t XTime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add product: a doubles at each step and the bits of b select which doublings are
// summed, so b = 3 gives a ^ XTime(a). The loop stops after b's highest set bit, and b = 0 yields
// 0.
constexpr uint8_t GfMul8(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

// Tables 1 to 3 of te and td are table 0 rotated right by that many bytes. This lets each byte
// position of a column have its own lookup, with no rotation in the round loops.
struct AesTables {
  uint8_t sbox[256]{};
  uint8_t inv[256]{};
  uint32_t te[4][256]{};
  uint32_t td[4][256]{};
};

// The n == 0 case is separate because x << 32 is undefined for a 32-bit value, and a constant
// expression may not contain it.
constexpr uint32_t Ror8(uint32_t x, int n) { return n == 0 ? x : (x >> (8 * n)) | (x << (32 - 8 * n)); }

constexpr AesTables MakeTables() {
  AesTables t;
  for (int x = 0; x < 256; ++x) {
    // Multiplicative inverse as x^254, then the affine map.
    uint8_t inv = 0;
    if (x != 0) {
      uint8_t r = 1, base = static_cast<uint8_t>(x);
      // Square-and-multiply over the bits of 254. A non-zero x satisfies x^255 = 1, so x^254 is
      // its inverse; zero has none and keeps inv = 0.
      for (int e = 254; e > 0; e >>= 1) {
        if (e & 1) r = GfMul8(r, base);
        base = GfMul8(base, base);
      }
      inv = r;
    }
    uint8_t s = inv;
    // XORs the inverse with its left rotations by 1 to 4 bits. For x = 1 the inverse is 1, the sum
    // is 0x1F, and adding 0x63 gives the S-box entry 0x7C.
    for (int i = 1; i <= 4; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
    s ^= 0x63;
    t.sbox[x] = s;
    t.inv[s] = static_cast<uint8_t>(x);
  }
  // This needs a second pass because inv is filled in S-box output order and is complete only when
  // the first loop has ended.
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.sbox[x], i = t.inv[x];
    // One entry joins SubBytes with the MixColumns column (2, 1, 1, 3), top byte first. For x = 0,
    // s is 0x63 and the word is 0xC66363A5. The decryption word below does the same with the
    // inverse S-box and (14, 9, 13, 11).
    const uint32_t e = (uint32_t{GfMul8(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | GfMul8(s, 3);
    const uint32_t d = (uint32_t{GfMul8(i, 14)} << 24) | (uint32_t{GfMul8(i, 9)} << 16) |
                       (uint32_t{GfMul8(i, 13)} << 8) | GfMul8(i, 11);
    for (int n = 0; n < 4; ++n) {
      t.te[n][x] = Ror8(e, n);
      t.td[n][x] = Ror8(d, n);
    }
  }
  return t;
}

constexpr AesTables kAes = MakeTables();

// 60 is 4 * (14 + 1), the words of a 256-bit key's schedule. Shorter keys fill less, 44 words for
// 128 bits, but the decryption half still starts here.
constexpr size_t kDecOffset = 60;  // decryption keys follow the 60 encryption words

inline uint32_t SubWord(uint32_t w) {
  return (uint32_t{kAes.sbox[w >> 24]} << 24) | (uint32_t{kAes.sbox[(w >> 16) & 0xFF]} << 16) |
         (uint32_t{kAes.sbox[(w >> 8) & 0xFF]} << 8) | kAes.sbox[w & 0xFF];
}

// The td tables apply the inverse S-box before multiplying, so each byte first goes through sbox
// to cancel that, leaving InvMixColumns alone.
inline uint32_t InvMixColumn(uint32_t w) {
  return kAes.td[0][kAes.sbox[w >> 24]] ^ kAes.td[1][kAes.sbox[(w >> 16) & 0xFF]] ^
         kAes.td[2][kAes.sbox[(w >> 8) & 0xFF]] ^ kAes.td[3][kAes.sbox[w & 0xFF]];
}

// GHASH by 4-bit tables (Shoup): the multiples of H by each nibble, and the
// reduction of the four bits shifted out per step.
struct GhashReduce {
  // r[v] is what the four bits v shifted out of the low end add back at the top. Bit 0 leaves
  // first and is shifted three more times, so r[1] is 0xE1 << 56 moved right by 3, while r[8] is
  // the unshifted constant.
  uint64_t r[16]{};
  constexpr GhashReduce() {
    for (int v = 0; v < 16; ++v)
      for (int p = 0; p < 4; ++p)
        if (v & (1 << p)) r[v] ^= 0xE100000000000000ull >> (3 - p);
  }
};
constexpr GhashReduce kGhashReduce;

// Replaces x by x * H, where t holds the multiples of H built by PrepareAuthKey. GCM's bit order
// puts the highest powers in the last byte's low nibble, so Horner's rule starts there; each right
// shift by 4 multiplies the running sum by x^4.
void GhashMulPortable(const uint64_t (&t)[16][2], uint8_t x[16]) {
  uint64_t zh = 0, zl = 0;
  for (int i = 15; i >= 0; --i) {
    for (int half = 0; half < 2; ++half) {
      const uint8_t nib = half == 0 ? (x[i] & 0x0F) : (x[i] >> 4);
      // The outgoing bits must be taken before zl is shifted, and zl must be shifted before zh
      // because it receives zh's low four bits.
      const uint8_t rem = static_cast<uint8_t>(zl & 0x0F);
      zl = (zl >> 4) | (zh << 60);
      zh = (zh >> 4) ^ kGhashReduce.r[rem];
      zh ^= t[nib][0];
      zl ^= t[nib][1];
    }
  }
  WriteUInt64BE(zh, x, 0);
  WriteUInt64BE(zl, x, 8);
}

}  // namespace

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(GetCipherInfo()) {
  useAesNi_ = cipheraccel::UseAesNi();
  // Carry-less multiply is enabled only together with AES instructions, so a path that tests
  // useClmul_ alone, such as AuthEncryptBlocks, may use both.
  useClmul_ = useAesNi_ && cipheraccel::UseClmul();
}

TCipher_Rijndael::~TCipher_Rijndael() {
  SecureZero(niKeys_, sizeof niKeys_);
  SecureZero(ghashKey_, sizeof ghashKey_);
  SecureZero(ghashTable_, sizeof ghashTable_);
  SecureZero(ghashValue_, sizeof ghashValue_);
  SecureZero(j0_, sizeof j0_);
  SecureZero(nonce_.data(), nonce_.size());
}

void TCipher_Rijndael::ExpandKey(const TBytes& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  SecureZero(niKeys_, sizeof niKeys_);
  SecureZero(ghashKey_, sizeof ghashKey_);
  SecureZero(ghashTable_, sizeof ghashTable_);
  SecureZero(nonce_.data(), nonce_.size());
  nonce_.clear();
  // H and J0 both depend on the key, so neither may survive a key change. The old nonce is dropped
  // too; unless a new one is set, DeriveJ0 falls back to twelve zero bytes.
  j0Ready_ = authKeyReady_ = false;
  const int nk = static_cast<int>(key.size() / 4);
  // Keys of 16, 24 and 32 bytes give nk = 4, 6 and 8, hence 10, 12 and 14 rounds and 44, 52 and 60
  // schedule words.
  rounds_ = nk + 6;
  const int total = 4 * (rounds_ + 1);
  uint32_t* ek = keySchedule_.data();
  uint32_t* dk = ek + kDecOffset;
  for (int i = 0; i < nk; ++i) ek[i] = ReadUInt32BE(key.data(), 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = ek[i - 1];
    if (i % nk == 0) {
      // Rotates left by one byte, substitutes, then adds the round constant to the top byte. A
      // 128-bit key uses ten constants: 1, 2, 4 and so on to 0x80, then 0x1B and 0x36 through
      // XTime's folding.
      t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys reach this: their eight-word groups get an extra substitution halfway,
      // without rotation or constant.
      t = SubWord(t);
    }
    ek[i] = ek[i - nk] ^ t;
  }
  // The equivalent inverse cipher: round keys in reverse order, the middle
  // ones through InvMixColumns.
  for (int r = 0; r <= rounds_; ++r)
    for (int c = 0; c < 4; ++c) {
      const uint32_t w = ek[4 * (rounds_ - r) + c];
      // In the middle rounds the td lookups apply InvMixColumns before the key is added, so the
      // key must be transformed to match. The first and last keys are added outside that step and
      // stay plain.
      dk[4 * r + c] = (r == 0 || r == rounds_) ? w : InvMixColumn(w);
    }
  for (int r = 0; r <= rounds_; ++r)
    for (int c = 0; c < 4; ++c) {
      WriteUInt32BE(ek[4 * r + c], niKeys_[0][r], 4 * c);
      WriteUInt32BE(dk[4 * r + c], niKeys_[1][r], 4 * c);
    }
  // Comes last, once the word schedules and their byte-order copies are complete for the new key.
  FinishKeySetup(ivSource);
}

// Encrypts 16 bytes in place. wordIndex counts 32-bit words, so 4 addresses the second block;
// count is ignored, and callers here pass 0.
void TCipher_Rijndael::EncryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* block = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  if (useAesNi_) {
    cipheraccel::AesEncryptBlocks(niKeys_[0], rounds_, block, block, 1);
    return;
  }
  const uint32_t* rk = keySchedule_.data();
  const auto& te = kAes.te;
  uint32_t s0 = ReadUInt32BE(block, 0) ^ rk[0], s1 = ReadUInt32BE(block, 4) ^ rk[1],
           s2 = ReadUInt32BE(block, 8) ^ rk[2], s3 = ReadUInt32BE(block, 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    // Taking the four bytes from successive columns performs ShiftRows within the lookups. The
    // results go to temporaries because each new column needs all four old ones.
    const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* sb = kAes.sbox;
  // The final round has no MixColumns, so it uses the plain S-box instead of te, with the same
  // column order for ShiftRows.
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t{sb[a >> 24]} << 24) | (uint32_t{sb[(b >> 16) & 0xFF]} << 16) |
            (uint32_t{sb[(c >> 8) & 0xFF]} << 8) | sb[d & 0xFF]) ^ k;
  };
  WriteUInt32BE(last(s0, s1, s2, s3, rk[0]), block, 0);
  WriteUInt32BE(last(s1, s2, s3, s0, rk[1]), block, 4);
  WriteUInt32BE(last(s2, s3, s0, s1, rk[2]), block, 8);
  WriteUInt32BE(last(s3, s0, s1, s2, rk[3]), block, 12);
}

void TCipher_Rijndael::DecryptBlock(uint8_t* data, int32_t wordIndex, int32_t /*count*/) {
  uint8_t* block = data + 4 * static_cast<ptrdiff_t>(wordIndex);
  if (useAesNi_) {
    cipheraccel::AesDecryptBlocks(niKeys_[1], rounds_, block, block, 1);
    return;
  }
  // The decryption keys are already stored in order of use, so rk moves forward here just as in
  // EncryptBlock.
  const uint32_t* rk = keySchedule_.data() + kDecOffset;
  const auto& td = kAes.td;
  uint32_t s0 = ReadUInt32BE(block, 0) ^ rk[0], s1 = ReadUInt32BE(block, 4) ^ rk[1],
           s2 = ReadUInt32BE(block, 8) ^ rk[2], s3 = ReadUInt32BE(block, 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    // Columns are taken in the opposite direction, s0, s3, s2, s1, which undoes ShiftRows.
    const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^ td[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^ td[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^ td[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^ td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* ib = kAes.inv;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t{ib[a >> 24]} << 24) | (uint32_t{ib[(b >> 16) & 0xFF]} << 16) |
            (uint32_t{ib[(c >> 8) & 0xFF]} << 8) | ib[d & 0xFF]) ^ k;
  };
  WriteUInt32BE(last(s0, s3, s2, s1, rk[0]), block, 0);
  WriteUInt32BE(last(s1, s0, s3, s2, rk[1]), block, 4);
  WriteUInt32BE(last(s2, s1, s0, s3, rk[2]), block, 8);
  WriteUInt32BE(last(s3, s2, s1, s0, rk[3]), block, 12);
}

void TCipher_Rijndael::EcbBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) {
  if (!useAesNi_) return TSymmetricAlgorithm::EcbBlocks(in, out, blocks, encrypt);
  if (encrypt)
    cipheraccel::AesEncryptBlocks(niKeys_[0], rounds_, in, out, blocks);
  else
    cipheraccel::AesDecryptBlocks(niKeys_[1], rounds_, in, out, blocks);
}

void TCipher_Rijndael::CbcBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) {
  if (!useAesNi_) return TSymmetricAlgorithm::CbcBlocks(in, out, blocks, encrypt);
  if (encrypt)
    cipheraccel::AesCbcEncrypt(niKeys_[0], rounds_, in, out, blocks, chain_.data());
  else
    cipheraccel::AesCbcDecrypt(niKeys_[1], rounds_, in, out, blocks, chain_.data());
}

bool TCipher_Rijndael::CounterFits(size_t blocks) const {
  if (GetMode() == ModeAuthenticated) return true;  // inc32 wraps within the low word by definition
  const uint64_t low = ReadUInt32BE(iv_.data(), 12);
  // The sum is formed in 64 bits so that it cannot wrap itself. With low = 0xFFFFFFFE one block
  // fits, but two would carry into the next word and are refused.
  return low + blocks <= 0xFFFFFFFFull;
}

void TCipher_Rijndael::CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  // A run that would carry out of the low word goes to the base as a whole, since the fast path
  // would lose the carry.
  if (!useAesNi_ || !CounterFits(blocks)) return TSymmetricAlgorithm::CtrBlocks(in, out, blocks);
  cipheraccel::AesCtr(niKeys_[0], rounds_, in, out, blocks, iv_.data());
}

void TCipher_Rijndael::AuthEncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (!useClmul_) return TSymmetricAlgorithm::AuthEncryptBlocks(in, out, blocks);
  cipheraccel::AesGcmEncrypt(niKeys_[0], rounds_, ghashKey_, in, out, blocks, iv_.data(), ghashValue_);
}

// GCM's counter steps only its last 32 bits (inc32); the other modes step
// the whole block.
void TCipher_Rijndael::IncrementCounter() {
  if (GetMode() != ModeAuthenticated) return TSymmetricAlgorithm::IncrementCounter();
  // The unsigned addition turns 0xFFFFFFFF into 0 and leaves the first 12 bytes untouched.
  WriteUInt32BE(ReadUInt32BE(iv_.data(), 12) + 1, iv_.data(), 12);
}

void TCipher_Rijndael::IncrementNonce() {
  TSymmetricAlgorithm::IncrementNonce();
  if (nonce_.empty()) nonce_.assign(12, 0);
  if (nonce_.size() < 12) return;
  // Steps bytes 4 to 11 as a big-endian counter, stopping at the first byte that does not wrap: a
  // tail of 00 FF becomes 01 00. Bytes 0 to 3 stay fixed even when all eight wrap.
  for (size_t i = 12; i-- > 4;)
    if (++nonce_[i] != 0) break;
  j0Ready_ = false;
}

// Any non-empty IV in GCM (the standard allows 1 to 2^61 bytes); the other
// modes keep the base's rule. The IV is kept as given: J0 is derived from it
// under the current key when a message starts.
void TCipher_Rijndael::SetIV(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (GetMode() == ModeAuthenticated) {
    if (count <= 0 || buffer == nullptr) throw Exception(std::string(SInvalidIV));
  } else {
    TSymmetricAlgorithm::SetIV(buffer, offset, count);
  }
  // The old bytes are wiped first because assign may release the buffer or leave a longer nonce's
  // tail behind.
  SecureZero(nonce_.data(), nonce_.size());
  nonce_.assign(buffer + offset, buffer + offset + count);
  j0Ready_ = false;
  if (GetMode() == ModeAuthenticated && KeySet()) {
    // PrepareAuthKey clears j0Ready_, so it has to run before DeriveJ0. Without a key both wait
    // until BeginAuthentication.
    if (!authKeyReady_) PrepareAuthKey();
    DeriveJ0();
    std::memcpy(iv_.data(), j0_, 16);
    chain_ = iv_;
  }
}

void TCipher_Rijndael::PrepareAuthKey() {
  if (!KeySet()) throw Exception(Format(SNotInitialized, {ClassName()}));
  uint8_t h[16] = {};
  // The hash subkey H is the encryption of the all-zero block.
  EncryptBlock(h, 0, 0);
  // Portable table: M[8] = H, M[4] = H*x, M[2] = H*x^2, M[1] = H*x^3.
  uint64_t vh = ReadUInt64BE(h, 0), vl = ReadUInt64BE(h, 8);
  std::memset(ghashTable_, 0, sizeof ghashTable_);
  // In GCM's bit order multiplying by x is a right shift, and a bit leaving the low end is folded
  // back at the top with 0xE1. This fills entries 8, 4, 2 and 1.
  for (int bit = 8; bit >= 1; bit >>= 1) {
    ghashTable_[bit][0] = vh;
    ghashTable_[bit][1] = vl;
    const bool carry = vl & 1;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (carry ? 0xE100000000000000ull : 0);
  }
  // The other entries follow by linearity, for example M[6] = M[4] ^ M[2]; j stays below i, so
  // both terms are already filled. M[0] remains zero.
  for (int i = 2; i < 16; i <<= 1)
    for (int j = 1; j < i; ++j) {
      ghashTable_[i + j][0] = ghashTable_[i][0] ^ ghashTable_[j][0];
      ghashTable_[i + j][1] = ghashTable_[i][1] ^ ghashTable_[j][1];
    }
  if (useClmul_) cipheraccel::GhashInit(h, ghashKey_);
  SecureZero(h, sizeof h);
  vh = vl = 0;
  authKeyReady_ = true;
  j0Ready_ = false;
}

// For each block the accumulator becomes (accumulator ^ block) * H, so the result carries over
// between calls until ghashValue_ is cleared.
void TCipher_Rijndael::GhashBlocks(const uint8_t* data, size_t blocks) {
  if (useClmul_) return cipheraccel::GhashBlocks(ghashKey_, ghashValue_, data, blocks);
  for (size_t i = 0; i < blocks; ++i) {
    for (int j = 0; j < 16; ++j) ghashValue_[j] ^= data[16 * i + static_cast<size_t>(j)];
    GhashMulPortable(ghashTable_, ghashValue_);
  }
}

// A 12-byte nonce is used directly with a counter of 1. Any other length is hashed, which needs
// the authentication key ready and overwrites ghashValue_, so this cannot run in the middle of a
// message.
void TCipher_Rijndael::DeriveJ0() {
  if (nonce_.empty()) nonce_.assign(12, 0);  // a key without an IV: the zero nonce
  if (nonce_.size() == 12) {
    std::memcpy(j0_, nonce_.data(), 12);
    WriteUInt32BE(1, j0_, 12);
  } else {
    // J0 = GHASH(IV || 0-pad || [0]64 || [len(IV) in bits]64).
    std::memset(ghashValue_, 0, 16);
    UpdateAuthentication(nonce_.data(), static_cast<int32_t>(nonce_.size()));
    uint8_t len[16] = {};
    WriteUInt64BE(static_cast<uint64_t>(nonce_.size()) * 8, len, 8);
    GhashBlocks(len, 1);
    std::memcpy(j0_, ghashValue_, 16);
  }
  j0Ready_ = true;
}

// The order matters: PrepareAuthKey invalidates J0, and DeriveJ0 may use the accumulator, so that
// is cleared only afterwards. The tag mask waits in tag_ until FinishAuthentication, and the AAD
// is hashed before any message data.
void TCipher_Rijndael::BeginAuthentication() {
  if (!authKeyReady_) PrepareAuthKey();
  if (!j0Ready_) DeriveJ0();
  std::memcpy(iv_.data(), j0_, 16);
  std::memcpy(tag_.data(), j0_, 16);
  EncryptBlock(tag_.data(), 0, 0);  // the tag mask E(K, J0)
  std::memset(ghashValue_, 0, 16);
  if (!aad_.empty()) UpdateAuthentication(aad_.data(), static_cast<int32_t>(aad_.size()));
}

// A partial tail is zero-padded to a full block at once: 20 bytes become one block plus 4 bytes
// with 12 zeros. Data split over several calls must therefore break at multiples of 16, except in
// the last call.
void TCipher_Rijndael::UpdateAuthentication(const uint8_t* data, int32_t count) {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  GhashBlocks(data, n / 16);
  if (n % 16 != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, data + (n & ~size_t{15}), n % 16);
    GhashBlocks(last, 1);
  }
}

// Hashes the closing block of AAD and text lengths in bits, so 13 AAD bytes and a count of 32 give
// 104 and 256. XORing the hash into the mask left by BeginAuthentication completes the tag, so
// this may run only once per message.
void TCipher_Rijndael::FinishAuthentication(int32_t count) {
  uint8_t len[16];
  WriteUInt64BE(static_cast<uint64_t>(aad_.size()) * 8, len, 0);
  WriteUInt64BE(static_cast<uint64_t>(static_cast<uint32_t>(count)) * 8, len, 8);
  GhashBlocks(len, 1);
  for (int i = 0; i < 16; ++i) tag_[static_cast<size_t>(i)] ^= ghashValue_[i];
}

}  // namespace zq
