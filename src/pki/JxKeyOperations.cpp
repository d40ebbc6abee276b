// The cryptographic operations of TJxKey: RSA (RFC 8017) signatures with
// EMSA-PKCS1-v1_5 and EMSA-PSS, encryption with EME-PKCS1-v1_5, EME-OAEP or
// none; DSA (FIPS 186-4); ECDSA and Ed25519 through the key's curve object.
// See JxKey.h for the private-key safety measures these implement.
#include <algorithm>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxSignatureSupport.h"
#include "crypto/JxWordHelpers.h"
#include "pki/JxKey.h"
#include "pki/JxKeyData.h"
#include "pki/JxSecrets.h"
#include "support/ByteIO.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Decrypt's length check and EncodeSignatureBlock raise through here too, so seErrorEncryptingData
// does not by itself mean that Encrypt was running.
[[noreturn]] void RaiseEncrypting(const char* detail) {
  throw EJxError(std::string_view("An error occurred when encrypting data: %s"), {detail}, seErrorEncryptingData);
}

[[noreturn]] void RaiseSigning(const char* detail) {
  throw EJxError(std::string_view("An error occurred when signing data: %s"), {detail}, seErrorSigningData);
}

TBytes RandomBytes(size_t count) {
  TBytes b(count);
  if (count) FillRandom(nullptr, b.data(), count);
  return b;
}

// With hkNone the data passes through unchanged, so the caller's bytes take the place of the
// digest in whatever follows.
TBytes Digest(uint8_t hashAlgorithm, const TBytes& data) {
  return hashAlgorithm == hkNone ? data : CipherFactory::CreateHash(hashAlgorithm)->ComputeHash(data);
}

// Constant-time helpers over bytes: all-ones (0xFF...) when true, else 0.
inline uint32_t MaskIfZero(uint32_t x) { return ((x | (0u - x)) >> 31) - 1u; }
// XOR gives 0 exactly when a and b are equal. For a difference of 5, (5 | -5) has its top bit set,
// giving 1 - 1 = 0; for 0 it is 0 - 1, all ones.
inline uint32_t MaskIfEqual(uint32_t a, uint32_t b) { return MaskIfZero(a ^ b); }
// Below 2^31 the top bit of a - b is set just when the subtraction wraps, that is when a < b: 9
// against 10 gives 1 - 1 = 0, 10 against 10 gives 0 - 1, all ones. Larger operands would break
// this.
inline uint32_t MaskIfGreaterOrEqual(uint32_t a, uint32_t b) {  // a, b < 2^31
  return ((a - b) >> 31) - 1u;
}

// Number of private operations served by one drawn blinding pair: the first uses it as drawn, the
// next 31 use successive squares, and the 33rd call draws again.
constexpr int kBlindingRenewal = 32;

// H = Hash(8 zero bytes || mHash || salt) of EMSA-PSS.
TBytes PSSDigest(uint8_t hashAlgorithm, const TBytes& hash, const uint8_t* salt, size_t saltLength) {
  // The signer passes its fresh salt and CheckSignatureBlock the salt recovered from the block, so
  // a change of this layout changes both sides together.
  ByteWriter m(8 + hash.size() + saltLength);
  m.Zeros(8).Bytes(hash.data(), hash.size()).Bytes(salt, saltLength);
  return CipherFactory::CreateHash(hashAlgorithm)->ComputeHash(m.Buffer());
}

}  // namespace

// Returns the bytes that EncodeSignatureBlock puts before the digest. The table is indexed by the
// algorithm number itself, so an entry must stand at the position of its constant; index 0 gives
// an empty prefix, and a number past the end raises seInvalidHashAlgorithm.
TBytes TJxKey::GetDigestInfoPrefix(uint8_t hashAlgorithm) {
  static const TBytes kPrefixes[] = {
      {},
      {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
      {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
       0x20},
      {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
       0x40},
      {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
       0x1c},
      {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
       0x30},
      {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
      {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10},
      {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10},
  };
  if (hashAlgorithm >= std::size(kPrefixes)) throw EJxError(seInvalidHashAlgorithm);
  return kPrefixes[hashAlgorithm];
}
// Index 0 is within the table, so this call cannot raise seInvalidHashAlgorithm; what matters is
// that the first call builds the function's static table.
ZQ_MAKE_AT_LOAD(kDigestInfoPrefixesMade, TJxKey::GetDigestInfoPrefix(0));

// --- entry points ---------------------------------------------------------------------

TBytes TJxKey::Sign(const TBytes& data, uint8_t hashAlgorithm, TJxPaddingMode padding) {
  // hashAlgorithm serves twice: it makes the digest here and then, for RSA, goes into the padding
  // block, so both have to come from the same value.
  return SignHash(Digest(hashAlgorithm, data), hashAlgorithm, padding);
}

TBytes TJxKey::SignHash(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding) {
  CheckReady();
  if (!GetIsPrivate()) throw EJxError(seCannotSignData);
  // Signing changes the key: it creates cached Montgomery moduli and advances the RSA blinding
  // pair. The lock therefore spans the whole operation.
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  switch (algorithm_) {
    // hashAlgorithm and padding matter to RSA alone; the DSA and EC branches sign the given bytes
    // and ignore both.
    case TJxAsymmetricAlgorithm::aaRSA: return SignRSA(hash, hashAlgorithm, padding);
    case TJxAsymmetricAlgorithm::aaDSA: return SignDSA(hash);
    case TJxAsymmetricAlgorithm::aaEC: return SignEC(hash);
  }
  RaiseInvalidAlgorithm("TJxKey.SignHash");
  return {};
}

bool TJxKey::Verify(const TBytes& data, const TBytes& signature, uint8_t hashAlgorithm, TJxPaddingMode padding) {
  return VerifyHash(Digest(hashAlgorithm, data), signature, hashAlgorithm, padding);
}

bool TJxKey::VerifyHash(const TBytes& hash, const TBytes& signature, uint8_t hashAlgorithm,
                        TJxPaddingMode padding) {
  CheckReady();
  // Verification needs the lock as well, since RSAPublicOperation may create the cached MontN on
  // first use.
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaRSA: return VerifyRSA(hash, signature, padding, hashAlgorithm);
    case TJxAsymmetricAlgorithm::aaDSA: return VerifyDSA(hash, signature);
    case TJxAsymmetricAlgorithm::aaEC: return VerifyEC(hash, signature);
  }
  RaiseInvalidAlgorithm("TJxKey.VerifyHash");
  return false;
}

TBytes TJxKey::Encrypt(const TBytes& data, TJxPaddingMode padding) {
  CheckReady();
  if (algorithm_ == TJxAsymmetricAlgorithm::aaDSA) throw EJxError(seDSACannotEncrypt);
  if (algorithm_ == TJxAsymmetricAlgorithm::aaEC) throw EJxError(seECCannotEncrypt);
  // An RSASSA-PSS key signs and does nothing else (RFC 4055 1.2).
  if (IsPSSKey()) throw EJxError(seInvalidPublicKeyAlgorithm);
  // The signature modes are refused here, before a block is built.
  if (padding != pmPKCS1 && padding != pmOAEP && padding != pmNone) throw EJxError(seImproperPaddingMode);
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TBytes em = EncodeEncryptionBlock(data, padding);
  TWipeGuard wipe{&em};
  // A raw block has k bytes of the caller's choice and can reach the modulus; it would then be
  // reduced, and n + 5 would decrypt to 5. PKCS1 and OAEP blocks begin with a zero byte, which
  // keeps them below a k-byte modulus.
  if (padding == pmNone && !TBigInteger::CreateFromBytes(em).Less(*rsa_->PubMod)) RaiseEncrypting(SMessageTooLong.data());
  return RSAPublicOperation(em);
}

TBytes TJxKey::Decrypt(const TBytes& data, TJxPaddingMode padding) {
  CheckReady();
  if (algorithm_ == TJxAsymmetricAlgorithm::aaDSA) throw EJxError(seDSACannotEncrypt);
  if (algorithm_ == TJxAsymmetricAlgorithm::aaEC) throw EJxError(seECCannotEncrypt);
  if (IsPSSKey()) throw EJxError(seInvalidPublicKeyAlgorithm);
  if (!GetIsPrivate()) throw EJxError(seCannotDecryptData);
  if (padding != pmPKCS1 && padding != pmOAEP && padding != pmNone) throw EJxError(seImproperPaddingMode);
  // A ciphertext has exactly the key's length, leading zeros included, as RSAPublicOperation pads
  // its result; a shorter or longer one is refused before any arithmetic.
  if (static_cast<int32_t>(data.size()) != GetKeySize()) RaiseEncrypting(SInvalidLength.data());
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  // A ciphertext at or above the modulus is malformed: the same error as a
  // bad padding (its size is public, so this adds nothing for an attacker).
  if (!TBigInteger::CreateFromBytes(data).Less(*rsa_->PubMod)) throw EJxError(seIPCorruptData);
  // Nothing later compares this result with the public key, so the operation is told to do it.
  // SignRSA passes false because it verifies the finished signature itself.
  TBytes em = RSAPrivateOperation(data, true);
  TWipeGuard wipe{&em};
  return DecodeEncryptionBlock(em, padding);
}

// --- RSA primitives ---------------------------------------------------------------------

TBytes TJxKey::RSAPublicOperation(const TBytes& x) {
  TRSAData& r = *rsa_;
  const TBigInteger c = TBigInteger::CreateFromBytes(x);
  TBigInteger m;
  // Montgomery arithmetic needs an odd modulus, hence the plain ModPow for an even one. MontN is
  // kept in the key data for later calls, so callers hold the item lock.
  if (r.PubMod->IsOdd()) {
    if (!r.MontN) r.MontN = std::make_unique<TMontgomeryModulus>(*r.PubMod);
    m = r.MontN->PowPublic(c, *r.PubExp);
  } else {
    m = c.ModPow(*r.PubExp, *r.PubMod);  // not a working key; the result will not verify
  }
  // Padding to k bytes restores leading zeros lost in the integer. The block checks go by position
  // and expect, for example, 00 01 at the front.
  return m.GetBytesPadded(GetKeySize());
}

// Computes x^D mod PubMod without using D: x is blinded, raised modulo P and Q separately,
// recombined and unblinded. The caller must hold the item lock, since the cached moduli and
// blinding state change here, and must pass a value below the modulus.
TBytes TJxKey::RSAPrivateOperation(const TBytes& x, bool checkResult) {
  TRSAData& r = *rsa_;
  // There is no fallback to D, so a key lacking any CRT part cannot be used. The three moduli must
  // be odd for the Montgomery objects built next.
  if (!r.P || !r.Q || !r.U || !r.DP || !r.DQ || !r.P->IsOdd() || !r.Q->IsOdd() || !r.PubMod->IsOdd())
    throw EJxError(seBrokenKey);
  if (!r.MontN) r.MontN = std::make_unique<TMontgomeryModulus>(*r.PubMod);
  if (!r.MontP) r.MontP = std::make_unique<TMontgomeryModulus>(*r.P);
  if (!r.MontQ) r.MontQ = std::make_unique<TMontgomeryModulus>(*r.Q);
  const TBigInteger& n = *r.PubMod;

  // Blinding pair (r^e, r^-1): drawn afresh every kBlindingRenewal uses,
  // squared in between.
  if (!r.BlindA || r.BlindUses >= kBlindingRenewal) {
    for (;;) {
      // Eight bytes more than the modulus make the bias left by the reduction modulo n negligible.
      TBytes rnd = RandomBytes(static_cast<size_t>(GetKeySize()) + 8);
      const TBigInteger blind = TBigInteger::CreateFromBytes(rnd).Mod(n);
      WipeBytes(rnd);
      // Rejects 0, which has no inverse, and 1, which would blind nothing.
      if (blind.BitCount() < 2) continue;
      try {
        // This is the inverse of the drawn value itself, not of BlindA, which holds that value
        // raised to the public exponent.
        r.BlindAInverse = std::make_unique<TBigInteger>(blind.ModInverse(n));
      } catch (const EJxError&) {
        continue;  // shares a factor with n: practically never
      }
      r.BlindA = std::make_unique<TBigInteger>(r.MontN->PowPublic(blind, *r.PubExp));
      r.BlindUses = 0;
      break;
    }
  } else {
    // Squaring both halves keeps them a pair: (r^e)^2 = (r^2)^e and (r^-1)^2 = (r^2)^-1. Updating
    // one without the other would make the unblinding below give a wrong result.
    r.BlindA = std::make_unique<TBigInteger>(r.MontN->MulMod(*r.BlindA, *r.BlindA));
    r.BlindAInverse = std::make_unique<TBigInteger>(r.MontN->MulMod(*r.BlindAInverse, *r.BlindAInverse));
  }
  ++r.BlindUses;

  const TBigInteger c = TBigInteger::CreateFromBytes(x);
  // Multiplying by r^e makes the exponentiation yield c^D * r, so one multiplication by r^-1 at
  // the end removes the blinding.
  const TBigInteger blinded = r.MontN->MulMod(c, *r.BlindA);
  // CRT: m1 = c^DP mod P, m2 = c^DQ mod Q, h = U (m1 - m2) mod P, m = m2 + h Q.
  TBigInteger m1, m2;
  // The lengths given are those of P and Q, not the bit counts of DP and DQ themselves, so a short
  // exponent does not show in these arguments.
  TMontgomeryModulus::PowSecretPair(*r.MontP, blinded, *r.DP, r.P->BitCount(), *r.MontQ, blinded, *r.DQ,
                                    r.Q->BitCount(), m1, m2);
  // m2 is reduced first because Q may exceed P; the difference then lies between -P and P, and one
  // addition makes it non-negative. With P = 61, Q = 53, U = 38, m1 = 4 and m2 = 12: h = -8, then
  // 53, then 38 * 53 mod 61 = 1, and m = 12 + 1 * 53 = 65.
  TBigInteger h = m1.Subtract(m2.Mod(*r.P));
  if (h.IsNegative()) h = h.Add(*r.P);
  h = r.MontP->MulMod(*r.U, h);
  // h is at most P - 1 and m2 at most Q - 1, so the sum stays below P * Q and needs no reduction.
  const TBigInteger mBlinded = m2.Add(h.Multiply(*r.Q));
  const TBigInteger m = r.MontN->MulMod(mBlinded, *r.BlindAInverse);
  // A fault in one CRT half would reveal a prime through the result: check
  // it against the public key before it leaves.
  if (checkResult && !r.MontN->PowPublic(m, *r.PubExp).IsEqual(c.Mod(n))) throw EJxError(seBrokenKey);
  return m.GetBytesPadded(GetKeySize());
}

// Hashes seed || counter for counter = 0, 1, 2 and so on, joins the results and cuts them to
// length. With a 20-byte hash, a length of 107 takes six blocks, 120 bytes, of which 13 are
// dropped.
TBytes TJxKey::MGF1(const TBytes& seed, size_t length, uint8_t hashAlgorithm) const {
  TRef<THashAlgorithm> h = CipherFactory::CreateHash(hashAlgorithm);
  TBytes out, input = seed;
  // The four added bytes hold the counter, rewritten in each round while the seed before them
  // stays.
  input.resize(seed.size() + 4);
  out.reserve(length + 64);
  for (uint32_t counter = 0; out.size() < length; ++counter) {
    WriteUInt32BE(counter, input.data(), static_cast<int32_t>(seed.size()));
    const TBytes block = h->ComputeHash(input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// --- encryption blocks -----------------------------------------------------------------

TBytes TJxKey::EncodeEncryptionBlock(const TBytes& m, TJxPaddingMode padding) {
  const size_t k = static_cast<size_t>(GetKeySize());
  switch (padding) {
    case pmPKCS1: {
      // The 11 bytes are three fixed ones and at least eight of padding. Testing k < 11 first
      // keeps the unsigned subtraction from wrapping.
      if (k < 11 || m.size() > k - 11) RaiseEncrypting(SMessageTooLong.data());
      // The vector starts zeroed, so the leading byte and the separator after the padding need no
      // writing. For k = 128 and a 16-byte message, psLength is 109: padding fills 2 to 110, the
      // separator is byte 111 and the message starts at 112.
      TBytes em(k);
      em[1] = 2;
      const size_t psLength = k - m.size() - 3;
      FillRandom(nullptr, em.data() + 2, psLength);
      // The decoder takes the first zero as the end of the padding, so a zero drawn here would cut
      // it short; just that byte is drawn again.
      for (size_t i = 2; i < 2 + psLength; ++i)
        while (em[i] == 0) FillRandom(nullptr, &em[i], 1);
      std::copy(m.begin(), m.end(), em.begin() + static_cast<ptrdiff_t>(3 + psLength));
      return em;
    }
    case pmOAEP: {
      TJxOAEPParams& p = *oaepParams_;
      const size_t hLen = static_cast<size_t>(CipherFactory::GetHashSize(p.HashAlgorithm));
      // For k = 256 and a 32-byte hash the longest message is 190 bytes. The first test guards the
      // subtraction in the second from wrapping.
      if (k < 2 * hLen + 2 || m.size() > k - 2 * hLen - 2) RaiseEncrypting(SMessageTooLong.data());
      TBytes db = p.GetLabelHash();
      // Extends the label hash with zeros so that, with the 0x01 and the message, db comes to k -
      // hLen - 1 bytes. For k = 256, hLen = 32 and a 16-byte message: 206 + 1 + 16 = 223.
      db.resize(k - m.size() - hLen - 2, 0);
      db.push_back(0x01);
      db.insert(db.end(), m.begin(), m.end());
      TBytes seed = RandomBytes(hLen);
      TBytes dbMask = MGF1(seed, k - hLen - 1, p.MGFHashAlgorithm);
      TWipeGuard wipe{&db, &seed, &dbMask};
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      // The seed mask comes from db after masking, which is the form the decoder sees; computing
      // it earlier would make the block undecodable.
      const TBytes seedMask = MGF1(db, hLen, p.MGFHashAlgorithm);
      for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
      TBytes em(1, 0);
      em.insert(em.end(), seed.begin(), seed.end());
      em.insert(em.end(), db.begin(), db.end());
      return em;
    }
    case pmNone:
      if (m.size() != k) RaiseEncrypting(SInvalidLength.data());
      return m;
    default:
      throw EJxError(seInvalidInputArgs);
  }
}

// Every malformed block ends in the one error seIPCorruptData, raised after
// the whole block has been examined with the same operations whatever it
// holds: the outcome of each check is kept in a mask, never branched on.
TBytes TJxKey::DecodeEncryptionBlock(const TBytes& em, TJxPaddingMode padding) {
  const uint32_t k = static_cast<uint32_t>(em.size());
  switch (padding) {
    case pmPKCS1: {
      // The length is public, so it may be branched on, unlike the contents.
      if (k < 12) throw EJxError(seIPCorruptData);
      uint32_t good = MaskIfEqual(em[0], 0) & MaskIfEqual(em[1], 2);
      uint32_t found = 0, zeroIndex = 0;
      for (uint32_t i = 2; i < k; ++i) {
        const uint32_t isZero = MaskIfZero(em[i]);
        // Takes i at the first zero alone: with zeros at 10 and 15, found is still 0 at 10 and all
        // ones by 15, so zeroIndex stays 10. found must be updated after this line.
        zeroIndex |= i & isZero & ~found;
        found |= isZero;
      }
      good &= found;
      // Padding starts at index 2, so a separator at 10 leaves bytes 2 to 9, exactly eight.
      good &= MaskIfGreaterOrEqual(zeroIndex, 10);  // at least 8 padding bytes (RFC 8017 7.2.2)
      if (good == 0) throw EJxError(seIPCorruptData);
      // A separator in the last byte gives an empty message, which is a valid result.
      return TBytes(em.begin() + zeroIndex + 1, em.end());
    }
    case pmOAEP: {
      TJxOAEPParams& p = *oaepParams_;
      const uint32_t hLen = static_cast<uint32_t>(CipherFactory::GetHashSize(p.HashAlgorithm));
      if (k < 2 * hLen + 2) throw EJxError(seIPCorruptData);
      const TBytes& lHash = p.GetLabelHash();
      TBytes maskedDB(em.begin() + 1 + hLen, em.end());
      TBytes seed(em.begin() + 1, em.begin() + 1 + hLen);
      // Unmasking runs in the reverse order of the encoder: the masked db yields the seed, and
      // only the recovered seed yields the mask for db.
      const TBytes seedMask = MGF1(maskedDB, hLen, p.MGFHashAlgorithm);
      for (uint32_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
      TBytes db = std::move(maskedDB);
      const TBytes dbMask = MGF1(seed, db.size(), p.MGFHashAlgorithm);
      TWipeGuard wipe{&seed, &db};
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      // A nonzero leading byte is recorded and not raised here, so it ends in the same error,
      // after the same work, as a wrong label hash or a missing 0x01.
      uint32_t good = MaskIfZero(em[0]);
      for (uint32_t i = 0; i < hLen; ++i) good &= MaskIfEqual(db[i], lHash[i]);
      uint32_t found = 0, oneIndex = 0, stray = 0;
      for (uint32_t i = hLen; i < db.size(); ++i) {
        const uint32_t isOne = MaskIfEqual(db[i], 1), isZero = MaskIfZero(db[i]);
        oneIndex |= i & isOne & ~found;
        // Marks any byte before the first 0x01 that is neither 0 nor 1. Bytes after it belong to
        // the message and may hold any value, which ~found lets through.
        stray |= ~found & ~isOne & ~isZero;
        found |= isOne;
      }
      good &= found & ~stray;
      if (good == 0) throw EJxError(seIPCorruptData);
      return TBytes(db.begin() + oneIndex + 1, db.end());
    }
    case pmNone:
      return em;
    default:
      throw EJxError(seInvalidInputArgs);
  }
}

// --- signature blocks --------------------------------------------------------------------

TBytes TJxKey::EncodeSignatureBlock(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding) {
  const size_t k = static_cast<size_t>(GetKeySize());
  switch (padding) {
    case pmPKCS1Signature: {
      TBytes t = GetDigestInfoPrefix(hashAlgorithm);
      t.insert(t.end(), hash.begin(), hash.end());
      if (k < 11 || t.size() > k - 11) RaiseEncrypting(SMessageTooLong.data());
      // Everything starts as 0xFF and the fixed bytes are then written over it. With k = 256 and a
      // 51-byte t, the zero goes to index 204 and 0xFF remains in 2 to 203.
      TBytes em(k, 0xFF);
      em[0] = 0;
      em[1] = 1;
      em[k - t.size() - 1] = 0;
      std::copy(t.begin(), t.end(), em.end() - static_cast<ptrdiff_t>(t.size()));
      return em;
    }
    case pmPSS: {
      // EMSA-PSS over emBits = modBits - 1 (RFC 8017 9.1.1): the block is
      // emLen bytes, one byte less than k when modBits - 1 is a multiple of 8.
      const size_t emBits = static_cast<size_t>(rsa_->PubMod->BitCount()) - 1;
      // A 2048-bit modulus gives emBits = 2047 and emLen = 256 = k; a 2049-bit one gives emBits =
      // 2048 and emLen = 256 while k is 257.
      const size_t emLen = (emBits + 7) / 8;
      const size_t hLen = hash.size();
      const int32_t saltLength = pssParams_->SaltLength;
      // The 2 stands for the 0x01 before the salt and the closing 0xBC. A negative SaltLength is
      // refused before it is converted to an unsigned size.
      if (saltLength < 0 || emLen < hLen + static_cast<size_t>(saltLength) + 2) RaiseEncrypting(SInvalidSaltLength.data());
      const size_t sLen = static_cast<size_t>(saltLength);
      const TBytes salt = RandomBytes(sLen);
      const TBytes h = PSSDigest(hashAlgorithm, hash, salt.data(), salt.size());
      TBytes db(emLen - sLen - hLen - 2, 0);
      db.push_back(0x01);
      db.insert(db.end(), salt.begin(), salt.end());
      const TBytes dbMask = MGF1(h, emLen - hLen - 1, pssParams_->MGFHashAlgorithm);
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      // Clears the bits above emBits so the block's value stays below the modulus: 0xFF >> 1 =
      // 0x7F for 2048 bits, and no change for 2049, where the extra zero byte in front does that
      // work.
      db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
      TBytes em(k - emLen, 0);
      em.insert(em.end(), db.begin(), db.end());
      em.insert(em.end(), h.begin(), h.end());
      em.push_back(0xBC);
      return em;
    }
    default:
      throw EJxError(seInvalidInputArgs);
  }
}

bool TJxKey::CheckSignatureBlock(const TBytes& hash, const TBytes& em, TJxPaddingMode padding,
                                 uint8_t hashAlgorithm) {
  switch (padding) {
    case pmPKCS1Signature:
      // The block the signer must have made, compared whole: no parsing of
      // what the signature holds.
      return em == EncodeSignatureBlock(hash, hashAlgorithm, padding);
    case pmPSS: {
      const size_t k = em.size();
      const size_t emBits = static_cast<size_t>(rsa_->PubMod->BitCount()) - 1;
      const size_t emLen = (emBits + 7) / 8;
      const size_t hLen = hash.size();
      const int32_t saltLength = pssParams_->SaltLength;
      // VerifyRSA turns this error into false, so a salt length that cannot fit the key reads as a
      // failed verification.
      if (saltLength < 0 || emLen < hLen + static_cast<size_t>(saltLength) + 2) throw EJxError(seIPCorruptData);
      const size_t sLen = static_cast<size_t>(saltLength);
      for (size_t i = 0; i < k - emLen; ++i)
        if (em[i] != 0) return false;
      const uint8_t* block = em.data() + (k - emLen);
      if (block[emLen - 1] != 0xBC) return false;
      TBytes db(block, block + emLen - hLen - 1);
      const TBytes h(block + emLen - hLen - 1, block + emLen - 1);
      // The complement of the signer's mask: 0xFF << 7 cut to a byte is 0x80 for a 2048-bit
      // modulus, and 0xFF << 8 becomes 0 for 2049 bits, where no bit has to be clear.
      const uint8_t topMask = static_cast<uint8_t>(0xFF << (8 - (8 * emLen - emBits)));
      if ((db[0] & topMask) != 0) return false;
      const TBytes dbMask = MGF1(h, db.size(), pssParams_->MGFHashAlgorithm);
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      // The signer cleared these bits after masking, so the XOR has just put mask bits there; they
      // must go before the zero check.
      db[0] &= static_cast<uint8_t>(~topMask);
      // The position of the 0x01 follows from the configured SaltLength, so a signature made with
      // another salt length is refused.
      const size_t zeros = emLen - hLen - sLen - 2;
      for (size_t i = 0; i < zeros; ++i)
        if (db[i] != 0) return false;
      if (db[zeros] != 0x01) return false;
      return PSSDigest(hashAlgorithm, hash, db.data() + db.size() - sLen, sLen) == h;
    }
    case pmNone:
      return em == hash;
    default:
      throw EJxError(seInvalidInputArgs);
  }
}

// --- RSA signatures -----------------------------------------------------------------------

TBytes TJxKey::SignRSA(const TBytes& hash, uint8_t hashAlgorithm, TJxPaddingMode padding) {
  if (padding != pmPKCS1Signature && padding != pmPSS) throw EJxError(seImproperPaddingMode);
  // An RSASSA-PSS key is bound to PSS and its parameters (RFC 4055 1.2,
  // 3.1), whoever asks.
  if (rsa_->PSSOnly) {
    if (padding != pmPSS)
      throw EJxError(std::string("An RSASSA-PSS key makes PSS signatures only"), seImproperPaddingMode);
    TJxPSSParams made;
    // Tests what this call would really use: the key's current PSS settings, but with the hash
    // algorithm of the call, which is the one EncodeSignatureBlock hashes with.
    made.Assign(pssParams_.get());
    made.HashAlgorithm = hashAlgorithm;
    if (!rsa_->PSSBound.Permits(made))
      throw EJxError(std::string("The signature is outside the parameters of the RSASSA-PSS key"),
                     seImproperPaddingMode);
  }
  RequireRandom();
  const TBytes em = EncodeSignatureBlock(hash, hashAlgorithm, padding);
  TBytes signature = RSAPrivateOperation(em, false);
  // This stands in for the check skipped above: a wrong result from either CRT half fails here,
  // before the signature is returned.
  if (!VerifyRSA(hash, signature, padding, hashAlgorithm)) RaiseSigning("the signature does not verify");
  return signature;
}

bool TJxKey::VerifyRSA(const TBytes& hash, const TBytes& signature, TJxPaddingMode padding,
                       uint8_t hashAlgorithm) {
  // A wrong padding mode is a caller's mistake and raises; an EJxError inside the try, such as an
  // unknown hash algorithm, comes back as false.
  if (padding != pmPKCS1Signature && padding != pmPSS) throw EJxError(seImproperPaddingMode);
  try {
    // A signature must be k bytes and its value below the modulus (else s
    // and s + n would both verify).
    if (static_cast<int32_t>(signature.size()) != GetKeySize()) return false;
    if (!TBigInteger::CreateFromBytes(signature).Less(*rsa_->PubMod)) return false;
    return CheckSignatureBlock(hash, RSAPublicOperation(signature), padding, hashAlgorithm);
  } catch (const EJxError&) {
    return false;
  }
}

void TJxKey::RequireRandom() const {
  if (!JxRandomGenerator()) throw Exception("Internal Error");
}

// --- DSA -----------------------------------------------------------------------------------

TBigInteger TJxKey::DSADigestToInteger(const TBytes& hash) const {
  TBigInteger z = TBigInteger::CreateFromBytes(hash);
  // Keeps the leftmost bits of the digest, as many as Q has: a 32-byte digest with a 160-bit Q is
  // shifted right by 96. A shorter digest is used whole.
  const int excess = static_cast<int>(hash.size()) * 8 - dsa_->Q->BitCount();
  return excess > 0 ? z.ShiftRight(excess) : z;
}

TBytes TJxKey::SignDSA(const TBytes& hash) {
  TDSAData& d = *dsa_;
  const TBigInteger& q = *d.Q;
  // The signature is twice the digest's length, so a 32-byte digest with a 160-bit Q gives 64
  // bytes, r and s each padded with leading zeros.
  const size_t field = hash.size();
  // r and s go into fields as long as the digest; a subgroup order longer
  // than that could not be written.
  if (field == 0 || static_cast<size_t>(q.BitCount() + 7) / 8 > field)
    RaiseSigning("the digest is shorter than the subgroup order");
  if (!d.P->IsOdd() || !q.IsOdd()) throw EJxError(seBrokenKey);
  if (!d.MontP) d.MontP = std::make_unique<TMontgomeryModulus>(*d.P);
  const TMontgomeryModulus montQ(q);
  const TBigInteger z = DSADigestToInteger(hash);
  // By Fermat's theorem k^(q-2) is the inverse of k modulo a prime q, so a fixed, public exponent
  // replaces an inversion algorithm run on the secret k.
  const TBigInteger qMinus2 = q.Subtract(TBigInteger::CreateFromInt64(2));
  TBytes extra = RandomBytes(32);
  TWipeGuard wipe{&extra};
  // A nonce used for two different digests would give away X, so each turn of the loop takes the
  // next one.
  TDeterministicNonces nonces(q, *d.X, hash, extra);
  for (;;) {
    const TBigInteger k = nonces.Next();
    const TBigInteger r = d.MontP->PowSecret(*d.G, k, q.BitCount()).Mod(q);
    if (r.IsZero()) continue;
    const TBigInteger kInverse = montQ.PowSecret(k, qMinus2, q.BitCount());  // q is prime
    // With P = 23, q = 11, G = 4, X = 3, z = 8 and k = 2: r = 16 mod 11 = 5, the inverse of k is
    // 6, and s = 6 * (8 + 3 * 5) mod 11 = 6.
    const TBigInteger s = montQ.MulMod(kInverse, z.Add(montQ.MulMod(*d.X, r)));
    if (s.IsZero()) continue;
    TBytes out = r.GetBytesPadded(static_cast<int>(field));
    const TBytes sb = s.GetBytesPadded(static_cast<int>(field));
    out.insert(out.end(), sb.begin(), sb.end());
    return out;
  }
}

bool TJxKey::VerifyDSA(const TBytes& hash, const TBytes& signature) {
  const TDSAData& d = *dsa_;
  const TBigInteger& q = *d.Q;
  // The halves are taken from the signature's own length, so it need not match the digest's; an
  // odd length or a key without Y gives false.
  if (signature.empty() || signature.size() % 2 != 0 || !d.Y) return false;
  const int half = static_cast<int>(signature.size() / 2);
  const TBigInteger r = TBigInteger::CreateFromBytes(signature, 0, half);
  const TBigInteger s = TBigInteger::CreateFromBytes(signature, half, half);
  // 0 < r < q and 0 < s < q (FIPS 186-4 4.7).
  if (r.IsZero() || s.IsZero() || !r.Less(q) || !s.Less(q)) return false;
  // The range check above matters here: with q prime, every s from 1 to q - 1 has an inverse.
  const TBigInteger w = s.ModInverse(q);
  const TBigInteger u1 = DSADigestToInteger(hash).Multiply(w).Mod(q);
  const TBigInteger u2 = r.Multiply(w).Mod(q);
  TBigInteger v;
  if (d.P->IsOdd()) {
    const TMontgomeryModulus p(*d.P);
    // For P = 23, q = 11, G = 4, Y = 18, z = 8 and the signature r = 5, s = 6: w = 2, u1 = 5, u2 =
    // 10, and 12 * 9 mod 23 = 16, which modulo 11 is 5 again.
    v = p.MulMod(p.PowPublic(*d.G, u1), p.PowPublic(*d.Y, u2)).Mod(q);
  } else {
    v = d.G->ModPow(u1, *d.P).Multiply(d.Y->ModPow(u2, *d.P)).Mod(*d.P).Mod(q);
  }
  return v.IsEqual(r);
}

// --- EC -------------------------------------------------------------------------------------

TBytes TJxKey::SignEC(const TBytes& hash) {
  // Signing requires the public point too, since it is handed to the curve object along with the
  // private key.
  if (!ec_.ECCryptography || !ec_.PublicPoint) throw EJxError(seECCryptographyNotInitialized);
  // One class serves both X25519 and Ed25519, so its type alone does not tell whether the key can
  // sign; Mode does.
  if (const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(ec_.ECCryptography.get());
      x && x->Mode != TJxECCryptographyX25519::kModeEd25519)
    throw EJxError(std::string_view("Algorithm of key %s is not %s"), {"X25519", "Ed25519"}, seBadKeyAlgorithm);
  TBytes signature;
  ec_.ECCryptography->Sign(hash, TJxECPrivateKeyRef(ec_.PrivateKey), ec_.PublicPoint.get(), signature);
  return signature;
}

bool TJxKey::VerifyEC(const TBytes& hash, const TBytes& signature) {
  if (!ec_.ECCryptography || !ec_.PublicPoint) throw EJxError(seECCryptographyNotInitialized);
  // The split of the signature and its range checks are left to the curve object; nothing about
  // its length is tested here.
  return ec_.ECCryptography->Verify(hash, signature, *ec_.PublicPoint);
}

}  // namespace zq
