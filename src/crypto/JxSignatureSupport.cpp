// The shared pieces of the DSA and ECDSA signers (see the header).
#include "crypto/JxSignatureSupport.h"

#include "crypto/JxASN1.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "transport/JxUtils.h"

namespace zq {

// --- RFC 6979 nonces --------------------------------------------------------------

TDeterministicNonces::TDeterministicNonces(const TBigInteger& n, const TBigInteger& d, const TBytes& digest,
                                           const TBytes& extra)
    : n_(n) {
  // The curve or group order sets both lengths: an order of 521 bits gives qlen_ 521 and rlen_ 66.
  // n_ is a reference, so the caller's n must outlive this object.
  qlen_ = n.BitCount();
  rlen_ = (qlen_ + 7) / 8;
  hash_ = digest.size() <= 20   ? HashClassOf<THash_SHA1>()
          : digest.size() <= 28 ? HashClassOf<THash_SHA2_224>()
          : digest.size() <= 32 ? HashClassOf<THash_SHA2_256>()
          : digest.size() <= 48 ? HashClassOf<THash_SHA2_384>()
                                : HashClassOf<THash_SHA2_512>();
  const size_t hlen = static_cast<size_t>(hash_->hashSize);
  v_.assign(hlen, 0x01);
  k_.assign(hlen, 0x00);
  TBytes x = d.GetBytesPadded(rlen_);
  // The digest is reduced mod n and padded to the same width as x, since the HMAC input needs
  // fixed lengths.
  TBytes h = Bits2Int(digest).Mod(n).GetBytesPadded(rlen_);
  // Two rounds that differ only in the separator byte; k_ must be renewed before v_, because the
  // new v_ is computed under the new k_.
  for (uint8_t sep : {uint8_t{0x00}, uint8_t{0x01}}) {
    TBytes m = v_;
    m.push_back(sep);
    m.insert(m.end(), x.begin(), x.end());
    m.insert(m.end(), h.begin(), h.end());
    m.insert(m.end(), extra.begin(), extra.end());
    k_ = Hmac(k_, m);
    v_ = Hmac(k_, v_);
    WipeMemory(m.data(), m.size());
  }
  WipeMemory(x.data(), x.size());
}

TDeterministicNonces::~TDeterministicNonces() {
  WipeMemory(k_.data(), k_.size());
  WipeMemory(v_.data(), v_.size());
}

TBigInteger TDeterministicNonces::Next() {
  for (;;) {
    // The first call uses the state the constructor left. Later calls, and each rejected
    // candidate, step k_ and v_ first, so a new candidate never repeats the old state.
    if (!first_) {
      TBytes m = v_;
      m.push_back(0x00);
      k_ = Hmac(k_, m);
      v_ = Hmac(k_, v_);
    }
    first_ = false;
    TBytes t;
    // One HMAC output may be too short: with 521 bits and a 64-byte hash, 512 < 521 forces a
    // second block.
    while (static_cast<int>(t.size()) * 8 < qlen_) {
      v_ = Hmac(k_, v_);
      t.insert(t.end(), v_.begin(), v_.end());
    }
    TBigInteger k = Bits2Int(t);
    WipeMemory(t.data(), t.size());
    // Out-of-range candidates are dropped, not reduced mod n, which would bias the nonce.
    if (!k.IsZero() && k.Less(n_)) return k;
  }
}

TBigInteger TDeterministicNonces::Bits2Int(const TBytes& b) const {
  TBigInteger v = TBigInteger::CreateFromBytes(b);
  // A 32-byte value against a 160-bit order has an excess of 96 and loses its low 96 bits; a
  // shorter value is returned unshifted.
  const int excess = static_cast<int>(b.size()) * 8 - qlen_;
  return excess > 0 ? v.ShiftRight(excess) : v;
}

TBytes TDeterministicNonces::Hmac(const TBytes& key, const TBytes& data) const {
  THMAC h(hash_, key);
  return h.ComputeHash(data);
}

// --- signature forms -----------------------------------------------------------

TBigInteger SignedFromContent(std::span<const uint8_t> c) {
  if (c.empty()) return TBigInteger::CreateFromInt64(0);
  TBigInteger v = TBigInteger::CreateFromBytes(c.data(), c.size());
  // A set top bit means negative, so 2^(8*size) is subtracted: FF gives 255 - 256 = -1, while 00
  // 80 stays 128.
  if (c[0] & 0x80) v = v.Subtract(TBigInteger::CreateFromInt64(1).ShiftLeft(static_cast<int>(8 * c.size())));
  return v;
}

TBytes EncodeDerSignature(const TBigInteger& r, const TBigInteger& s) {
  TJxASN1Compiler c;
  c.Compile(asn1_EC_SIGN_DESC);
  c.GetLexem("R")->SetAsBigInteger(r.GetBytes());
  c.GetLexem("S")->SetAsBigInteger(s.GetBytes());
  return c.Encode();
}

void DecodeDerSignature(const TBytes& signature, TBigInteger& r, TBigInteger& s) {
  TJxASN1Compiler c;
  if (!c.Parse(asn1_EC_SIGN_DESC, signature, TJxASN1Mode::StrictDER)) throw EJxError(seWrongDataFormat);
  r = SignedFromContent(c.GetLexem("R")->Content());
  s = SignedFromContent(c.GetLexem("S")->Content());
}

// --- random ------------------------------------------------------------------------

void FillRandom(IJxRandom* random, uint8_t* buffer, size_t count) {
  if (random) {
    random->Random(buffer, static_cast<int32_t>(count));
    return;
  }
  TRef<IJxRandom> global = JxRandomGenerator();
  if (!global) throw Exception("Internal Error");
  global->Random(buffer, static_cast<int32_t>(count));
}

}  // namespace zq
