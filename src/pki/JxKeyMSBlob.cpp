// Microsoft key blobs of RSA and DSS keys: PUBLICKEYBLOB (type 6) and
// PRIVATEKEYBLOB (type 7) with the RSAPUBKEY ("RSA1"/"RSA2") and DSSPUBKEY
// ("DSS1"/"DSS2") headers; every number little-endian, zero-padded to the
// width the header's bit length gives.
//
// Invariants: the reader stays inside the blob (a field beyond its end
// raises seInvalidInputArgs) and checks a private key as every key-file
// reader does; the writer refuses a key whose parts do not fit the widths
// of the layout (an RSA modulus whose bit length is not a multiple of 16 or
// whose primes are unbalanced, a DSA key with a Q over 160 bits or a P not
// a whole number of bytes) rather than write a blob that reads back as
// another key.
#include "pki/JxKey.h"
#include "pki/JxKeyData.h"
#include "pki/JxSecrets.h"
#include "support/ByteIO.h"

namespace zq {

namespace {

constexpr uint8_t kPublicKeyBlob = 6, kPrivateKeyBlob = 7;
constexpr uint32_t kAlgRSASign = 0x2400, kAlgRSAKeyExchange = 0xA400, kAlgDSS = 0x2200;
constexpr uint32_t kMagicRSA1 = 0x31415352, kMagicRSA2 = 0x32415352, kMagicDSS1 = 0x31535344,
                   kMagicDSS2 = 0x32535344;
constexpr size_t kDSSQBytes = 20;

// A little-endian field of width bytes.
TBigInteger ReadLE(ByteReader& r, size_t width) {
  if (!r.Has(width)) throw EJxError(seInvalidInputArgs);
  const auto field = r.Bytes(width);
  TBytes bigEndian(field.rbegin(), field.rend());
  TBigInteger value = TBigInteger::CreateFromBytes(bigEndian);
  WipeBytes(bigEndian);
  return value;
}

void WriteLE(ByteWriter& w, const TBigInteger& value, size_t width) {
  TBytes le = value.GetBytesLE();
  TWipeGuard wipe{&le};
  while (le.size() > width && le.back() == 0) le.pop_back();
  if (le.size() > width) throw EJxError(seInvalidInputArgs);
  w.Bytes(le.data(), le.size()).Zeros(width - le.size());
}

}  // namespace

void TJxKey::ImportMSBlob(const TBytes& data) {
  if (data.size() < 16) throw EJxError(seBrokenKey);
  ByteReader r(data.data(), data.size());
  const uint8_t type = r.U8();
  if (type != kPublicKeyBlob && type != kPrivateKeyBlob) throw EJxError(seWrongDataFormat);
  const bool isPrivate = type == kPrivateKeyBlob;
  r.U8();     // version
  r.U16LE();  // reserved
  const uint32_t algorithm = r.U32LE(), magic = r.U32LE(), bits = r.U32LE();
  const size_t width = bits / 8, half = bits / 16;
  FreeData();
  SetReadyFlag(false);
  if (algorithm == kAlgRSASign || algorithm == kAlgRSAKeyExchange) {
    if (magic != (isPrivate ? kMagicRSA2 : kMagicRSA1)) throw EJxError(seBrokenKey);
    if (!r.Has(4)) throw EJxError(seInvalidInputArgs);
    TJxRSAParameters p;
    p.PubExp = TBigInteger::CreateFromUInt64(r.U32LE(), true);
    p.PubMod = ReadLE(r, width);
    if (p.PubMod->IsZero()) throw EJxError(seBrokenKey);
    if (!isPrivate) {
      ImportRSAParameters(p);
      return;
    }
    p.P = ReadLE(r, half);
    p.Q = ReadLE(r, half);
    ReadLE(r, half);  // exponent1 and exponent2 are recomputed from D
    ReadLE(r, half);
    p.U = ReadLE(r, half);
    p.D = ReadLE(r, width);
    ImportRSAPrivateChecked(p);
  } else if (algorithm == kAlgDSS) {
    if (magic != (isPrivate ? kMagicDSS2 : kMagicDSS1)) throw EJxError(seBrokenKey);
    TJxDSAParameters p;
    p.P = ReadLE(r, width);
    p.Q = ReadLE(r, kDSSQBytes);
    p.G = ReadLE(r, width);
    if (p.P->IsZero() || p.Q->IsZero()) throw EJxError(seBrokenKey);
    if (isPrivate) {
      p.X = ReadLE(r, kDSSQBytes);
      ImportDSAPrivateChecked(p);
    } else {
      p.Y = ReadLE(r, width);
      ImportDSAParameters(p);
    }
  } else {
    throw EJxError(seWrongDataFormat);
  }
}

void TJxKey::ExportToMSBlob(TBytes& data) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!Ready()) throw EJxError(seKeyNotReady);
  if (algorithm_ == TJxAsymmetricAlgorithm::aaEC) throw EJxError(seNotCompatibleFormatWithECKey);
  const uint32_t bits = static_cast<uint32_t>(GetBitCount());
  const bool isPrivate = GetIsPrivate();
  const size_t width = bits / 8, half = bits / 16;
  ByteWriter w;
  w.U8(isPrivate ? kPrivateKeyBlob : kPublicKeyBlob).U8(2).U16LE(0);
  if (algorithm_ == TJxAsymmetricAlgorithm::aaRSA) {
    if (bits % 16 != 0) throw EJxError(seInvalidInputArgs);
    const TRSAData& k = *rsa_;
    if (k.PubExp->BitCount() > 32) throw EJxError(seLargeExpLength);
    w.U32LE(kAlgRSAKeyExchange).U32LE(isPrivate ? kMagicRSA2 : kMagicRSA1).U32LE(bits);
    w.U32LE(k.PubExp->GetLowWord());
    WriteLE(w, *k.PubMod, width);
    if (isPrivate) {
      for (const auto* v : {&k.P, &k.Q, &k.DP, &k.DQ, &k.U}) WriteLE(w, **v, half);
      WriteLE(w, *k.D, width);
    }
  } else {
    if (bits % 8 != 0) throw EJxError(seInvalidInputArgs);
    const TDSAData& k = *dsa_;
    w.U32LE(kAlgDSS).U32LE(isPrivate ? kMagicDSS2 : kMagicDSS1).U32LE(bits);
    WriteLE(w, *k.P, width);
    WriteLE(w, *k.Q, kDSSQBytes);
    WriteLE(w, *k.G, width);
    if (isPrivate)
      WriteLE(w, *k.X, kDSSQBytes);
    else
      WriteLE(w, *k.Y, width);
    w.U32LE(0xFFFFFFFF).Zeros(20);  // no seed
  }
  TBytes out = w.Take();
  data.swap(out);
  WipeBytes(out);
}

// --- key utilities -----------------------------------------------------------------------

void TJxKeyUtils::ImportMicrosoftKeyBlob(TJxKey& key, const TBytes& data) {
  key.SetReady(false);
  try {
    key.ImportFromBytes(data, kdMSBlob);
  } catch (...) {
    key.FreeData();
    key.SetReady(false);
    throw;
  }
  key.SaveToStorage();
}

TBytes TJxKeyUtils::ExportMicrosoftKeyBlob(TJxKey& key) {
  TBytes data;
  key.ExportToMSBlob(data);
  return data;
}

}  // namespace zq
