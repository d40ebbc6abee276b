// The curve classes: the shared prime/binary machinery of
// TJxECCryptographyBI (encodings, key generation, ECDSA with RFC 6979
// nonces, the width-5 NAF), the Jacobian arithmetic of TJxECCryptographyFp,
// the López-Dahab and affine arithmetic of TJxECCryptographyF2m, and
// TJxECCryptographyX25519 over the Curve25519 routines.
//
// The prime curves hand every scalar multiplication to their
// TECPrimeEngine when they have one; the TBigInteger formulas below then
// serve only the public operations of the class (AddPoints, DoublePoint,
// ...) and the curves the engine cannot take.
#include "crypto/JxECCryptography.h"

#include <cstring>

#include "crypto/JxASN1.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxCurve25519.h"
#include "crypto/JxECPrimeEngine.h"
#include "crypto/JxFixedField.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "crypto/JxReaderWriter.h"
#include "crypto/JxSignatureSupport.h"
#include "support/JxConsts.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

[[noreturn]] void Raise(TJxErrorCode code) { throw EJxError(code); }

[[noreturn]] void RaiseCannotAssign(const TObject& source, const TObject& dest) {
  throw Exception(Format("Cannot assign a %s to a %s", {source.ClassName(), dest.ClassName()}));
}

// Handed out by reference, so a caller that stores the value makes its own copy; the static is
// built on the first call and then shared.
const TBigInteger& Zero() {
  static const TBigInteger zero = TBigInteger::CreateFromInt64(0);
  return zero;
}
ZQ_MAKE_AT_LOAD(kZeroMade, Zero());
const TBigInteger& One() {
  static const TBigInteger one = TBigInteger::CreateFromInt64(1);
  return one;
}
ZQ_MAKE_AT_LOAD(kOneMade, One());

// A point's coordinate, 0 when missing.
const TBigInteger& Coord(const std::unique_ptr<TBigInteger>& v) { return v ? *v : Zero(); }

std::unique_ptr<TBigInteger> CopyOf(const std::unique_ptr<TBigInteger>& v) {
  return v ? std::make_unique<TBigInteger>(*v) : nullptr;
}

// Two missing values count as equal, while a missing one differs from a present one, even from a
// present 0.
bool SameValue(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

// --- signature forms ---------------------------------------------------------

// SSH: two mpints, r then s; whatever follows them is not read.
TBytes EncodeSshSignature(const TBigInteger& r, const TBigInteger& s) {
  TSSHDataStream w;
  w.WriteMPInt(r);
  w.WriteMPInt(s);
  return w.ToBytes();
}

void DecodeSshSignature(const TBytes& sig, TBigInteger& r, TBigInteger& s) {
  TSSHDataReader rd(sig);
  // Each value is read as a signed integer, so a negative r or s can come out of here; Verify
  // turns those down with its range test.
  r = SignedFromContent(rd.ReadStringView());  // short data: seUnexpectedEOP
  s = SignedFromContent(rd.ReadStringView());
}

}  // namespace

// --- points ------------------------------------------------------------------------

TJxECPointBI::TJxECPointBI(TBigInteger x, TBigInteger y, TBigInteger z)
    : X(std::make_unique<TBigInteger>(std::move(x))),
      Y(std::make_unique<TBigInteger>(std::move(y))),
      Z(std::make_unique<TBigInteger>(std::move(z))) {}

// Copies the coordinates deeply, so the two points share nothing afterwards. A coordinate missing
// in the source becomes missing here, not 0.
void TJxECPointBI::Assign(const TJxCustomECPoint& source) {
  if (&source == this) return;
  const auto* s = dynamic_cast<const TJxECPointBI*>(&source);
  if (!s) RaiseCannotAssign(source, *this);
  X = CopyOf(s->X);
  Y = CopyOf(s->Y);
  Z = CopyOf(s->Z);
}

// Compares the stored coordinates, not the points they stand for: the same point held with two
// different Z values is unequal here. A coordinate missing in this object is skipped, and a null
// or foreign-class argument gives false.
bool TJxECPointBI::IsEqual(const TJxCustomECPoint* other) const {
  const auto* o = dynamic_cast<const TJxECPointBI*>(other);
  if (!o) return false;
  for (auto [mine, theirs] : {std::pair{&X, &o->X}, std::pair{&Y, &o->Y}, std::pair{&Z, &o->Z}})
    if (*mine && (!*theirs || !(*mine)->IsEqual(**theirs))) return false;
  return true;
}

bool TJxECPointBI::IsAffine() const { return Z && Z->IsEqual(One()); }

// Infinity is stored as Z = 0 with zero X and Y, which keeps the coordinates present for code that
// reads them.
void TJxECPointBI::SetInfinity() {
  X = std::make_unique<TBigInteger>(Zero());
  Y = std::make_unique<TBigInteger>(Zero());
  Z = std::make_unique<TBigInteger>(Zero());
}

void TJxECPointX25519::Assign(const TJxCustomECPoint& source) {
  const auto* s = dynamic_cast<const TJxECPointX25519*>(&source);
  if (!s) RaiseCannotAssign(source, *this);
  // memmove rather than memcpy, because without a self-assignment test the two buffers may be the
  // same.
  std::memmove(Value, s->Value, sizeof Value);
}

bool TJxECPointX25519::IsEqual(const TJxCustomECPoint* other) const {
  const auto* o = dynamic_cast<const TJxECPointX25519*>(other);
  return o && std::memcmp(Value, o->Value, sizeof Value) == 0;
}

// Private keys are held in this type, so a local such as the key in GenerateKeyPair is cleared on
// each way out, an exception included.
T32BytesField::~T32BytesField() { WipeMemory(Value, sizeof Value); }

T32BytesField T32BytesField::CreateFromBytes(const TBytes& data) {
  T32BytesField f;
  // Takes the first 32 bytes and ignores the rest. Shorter data copies nothing and raises nothing,
  // so a caller that needs a full key has to check the length itself.
  if (data.size() >= 32) std::memcpy(f.Value, data.data(), 32);
  return f;
}

void T32BytesField::Assign(const TObject& source) {
  const auto* s = dynamic_cast<const T32BytesField*>(&source);
  if (!s) RaiseCannotAssign(source, *this);
  std::memmove(Value, s->Value, sizeof Value);
}

bool T32BytesField::IsEqual(const T32BytesField& other) const {
  return std::memcmp(Value, other.Value, sizeof Value) == 0;
}

// --- the base class ----------------------------------------------------------------

void TJxCustomECCryptography::Assign(const TJxCustomECCryptography* source) {
  if (!source || source == this) return;
  // The classes must match exactly, not just be related. The derived Assign relies on this for its
  // static_cast after calling here.
  if (source->ClassType() != ClassType()) RaiseCannotAssign(*source, *this);
  NamedCurve = source->NamedCurve;
  FieldSize = source->FieldSize;
}

void TJxCustomECCryptography::InitWithParameters(const TJxECParameters& params) {
  NamedCurve = true;
  FieldSize = params.FieldSize;
}

// Big-endian bytes, padded in front to FieldSize: with a FieldSize of 32, a 30-byte value gets two
// zero bytes. A longer value is returned at its full length without an error, so a caller that
// needs an exact width tests the size.
TBytes TJxCustomECCryptography::IntegerToFieldBytes(const TBigInteger& value) const {
  TBytes b = value.GetBytes();
  if (static_cast<int32_t>(b.size()) < FieldSize) b.insert(b.begin(), static_cast<size_t>(FieldSize) - b.size(), 0);
  return b;
}

// --- prime and binary curves: shared part -----------------------------------------------

void TJxECCryptographyBI::SetParameters(int32_t fieldSize, std::string_view p, std::string_view a,
                                        std::string_view b, std::string_view gx, std::string_view gy,
                                        std::string_view n, bool namedCurve) {
  NamedCurve = namedCurve;
  FieldSize = fieldSize;
  P = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(p, 16));
  A = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(a, 16));
  B = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(b, 16));
  N = std::make_unique<TBigInteger>(TBigInteger::CreateFromString(n, 16));
  G = std::make_unique<TJxECPointBI>(TBigInteger::CreateFromString(gx, 16), TBigInteger::CreateFromString(gy, 16),
                                     TBigInteger::CreateFromInt64(1));
  // Must come last. The prime version hands P, A, B, G and N to the engine lookup and the binary
  // one reads P and A, so values derived earlier would belong to the previous curve.
  PrepareField();
}

void TJxECCryptographyBI::InitWithParameters(const TJxECParameters& params) {
  SetParameters(params.FieldSize, params.P, params.A, params.B, params.Gx, params.Gy, params.N, true);
}

// For a binary curve P is the reduction polynomial, so this gives m + 1 and not m: 164 for a field
// of degree 163.
int TJxECCryptographyBI::GetBitCount() const { return P ? P->BitCount() : 0; }

void TJxECCryptographyBI::Assign(const TJxCustomECCryptography* source) {
  if (!source || source == this) return;
  TJxCustomECCryptography::Assign(source);
  const auto& s = static_cast<const TJxECCryptographyBI&>(*source);
  Seed = s.Seed;
  Cofactor = s.Cofactor;
  P = CopyOf(s.P);
  A = CopyOf(s.A);
  B = CopyOf(s.B);
  N = CopyOf(s.N);
  G = s.G ? std::make_unique<TJxECPointBI>(*s.G) : nullptr;
  // The engine and the class of the coefficient a are derived again from the copied parameters
  // instead of being copied. A source without P therefore makes this raise
  // seECCryptographyNotInitialized.
  PrepareField();
}

// Compares the mathematical parameters. NamedCurve, Seed and Cofactor do not take part, so a named
// curve equals one set up by hand with the same numbers.
bool TJxECCryptographyBI::IsEqual(const TJxCustomECCryptography* other) const {
  if (!other || other->ClassType() != ClassType() || other->FieldSize != FieldSize) return false;
  const auto& o = static_cast<const TJxECCryptographyBI&>(*other);
  if (!SameValue(P, o.P) || !SameValue(A, o.A) || !SameValue(B, o.B) || !SameValue(N, o.N)) return false;
  if (!G || !o.G) return !G && !o.G;
  return G->IsEqual(o.G.get());
}

void TJxECCryptographyBI::RequireParameters() const {
  if (!P || !A || !B || !N || !G) Raise(seECCryptographyNotInitialized);
}

// Handles the sums that need no formula. True means result is already complete and the caller must
// return; false means both points are finite and result is untouched.
bool TJxECCryptographyBI::AddWithInfinity(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) {
  if (p1.IsInfinity()) {
    result = p2;
    return true;
  }
  if (p2.IsInfinity()) {
    result = p1;
    return true;
  }
  return false;
}

// Demands Z = 1 because IsOnCurve reads X and Y as affine values and does not look at Z. This also
// excludes the point at infinity.
bool TJxECCryptographyBI::IsValidPublicPoint(const TJxECPointBI& point) const {
  return point.IsAffine() && point.X && point.Y && IsOnCurve(point);
}

// Returns signed digits, least significant first, each 0 or odd and between -15 and 15. That range
// is what lets MulPointWNAF work with a table of eight odd multiples.
std::vector<int8_t> TJxECCryptographyBI::ComputeWNAF(const TBigInteger& k) {
  if (k.IsNegative()) Raise(seInvalidInputArgs);
  const TBytes b = k.GetBytes();
  const size_t limbs = (b.size() + 7) / 8;
  // The fixed buffer holds 16 limbs, that is scalars of up to 1024 bits.
  if (limbs > 16) Raise(sewNAFError);
  uint64_t l[16] = {};
  // The bytes are big-endian and the limbs little-endian, so i counts from the last byte. Of nine
  // bytes, the last lands in the low byte of l[0] and the first in the low byte of l[1].
  for (size_t i = 0; i < b.size(); ++i) l[i / 8] |= static_cast<uint64_t>(b[b.size() - 1 - i]) << (8 * (i % 8));
  // One digit more than there are bits, because recoding can carry out of the top: 31 becomes 32 -
  // 1, six digits for a five-bit number.
  std::vector<int8_t> digits(64 * limbs + 1);
  digits.resize(static_cast<size_t>(zq::ComputeWNAF(l, static_cast<int>(limbs), 5, digits.data())));
  WipeMemory(l, sizeof l);
  return digits;
}

// Returns the product in projective form, or infinity for k = 0; callers that need coordinates run
// ToAffine afterwards. The sequence of operations depends on the digits of k.
TJxECPointBI TJxECCryptographyBI::MulPointWNAF(const TJxECPointBI& point, const TBigInteger& k) const {
  TJxECPointBI r;
  r.SetInfinity();
  if (k.IsZero()) return r;
  const std::vector<int8_t> digits = ComputeWNAF(k);
  // table[i] holds (2i + 1) times the point: 1, 3, 5 and so on up to 15. Each entry is the one
  // before it plus twice the point.
  TJxECPointBI table[8], twice;
  table[0] = point;
  DoublePoint(point, twice);
  // The binary addition takes an affine second summand, so each multiple
  // is made affine before it serves as one.
  for (int i = 1; i < 8; ++i) {
    AddPoints(twice, table[i - 1], table[i]);
    if (IsBinaryField() && !table[i].IsInfinity()) ToAffine(table[i]);
  }
  // Digits are taken from the most significant end, one doubling per digit. For 31 the top digit 1
  // loads the point, five doublings make 32 times it, and the last digit -1 subtracts it once.
  for (size_t i = digits.size(); i-- > 0;) {
    DoublePoint(r, r);
    const int d = digits[i];
    if (d == 0) continue;
    if (d > 0) {
      // Halving an odd digit gives its table index: 5 / 2 is 2, and table[2] is five times the
      // point.
      AddPoints(r, table[d / 2], r);
    } else {
      // The minus applies before the division, so -7 gives index 3, seven times the point. A copy
      // is negated because NegatePoint works in place and the entry may be needed again.
      TJxECPointBI neg = table[-d / 2];
      NegatePoint(neg);
      AddPoints(r, neg, r);
    }
  }
  return r;
}

std::unique_ptr<TJxCustomECPoint> TJxECCryptographyBI::MulPoint(const TJxCustomECPoint& point,
                                                               TJxECPrivateKeyRef key) const {
  const auto* pt = dynamic_cast<const TJxECPointBI*>(&point);
  if (!pt || !key.BigInteger || !pt->IsAffine() || key.BigInteger->IsNegative()) Raise(seInvalidInputArgs);
  RequireParameters();
  // The prime-curve formulas for adding and doubling do not use b, so a point off this curve would
  // be multiplied on a different curve without any error. The test has to come before both paths
  // below.
  if (!IsValidPublicPoint(*pt)) Raise(seWrongECPointFormat);
  const TBigInteger& k = *key.BigInteger;
  if (engine_) {
    // A fixed-length scalar, so that the engine's work does not vary with
    // the key's leading zero bytes (an oversized key is reduced first).
    const int len = static_cast<int>(engine_->ScalarBytes());
    // With ScalarBytes() of 32, a key of up to 256 bits is padded to 32 bytes, while a 257-bit key
    // is first reduced modulo n.
    TBytes kb = k.BitCount() <= 8 * len ? k.GetBytesPadded(len) : k.Mod(*N).GetBytesPadded(len);
    const TBytes x = IntegerToFieldBytes(*pt->X), y = IntegerToFieldBytes(*pt->Y);
    TBytes rx(engine_->FieldBytes()), ry(engine_->FieldBytes());
    const bool ok = engine_->Multiply(kb.data(), kb.size(), x.data(), y.data(), rx.data(), ry.data());
    // Wiped before the result is examined, so that the raise below does not skip it.
    WipeMemory(kb.data(), kb.size());
    if (!ok) Raise(sePointInfinitive);
    return std::make_unique<TJxECPointBI>(TBigInteger::CreateFromBytes(rx), TBigInteger::CreateFromBytes(ry), One());
  }
  auto r = std::make_unique<TJxECPointBI>(MulPointWNAF(*pt, k));
  ToAffine(*r);  // raises sePointInfinitive for a product at infinity
  return r;
}

std::unique_ptr<TJxCustomECPoint> TJxECCryptographyBI::DecodePoint(const TBytes& data, int offset, int count) const {
  RequireParameters();
  // Both numbers are widened before they are added, so a large offset and count cannot overflow an
  // int and slip past the bound.
  if (offset < 0 || count < 1 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
    Raise(seWrongECPointFormat);
  const uint8_t* p = data.data() + offset;
  auto pt = std::make_unique<TJxECPointBI>();
  if (count == 1 && p[0] == 0x00) {
    pt->SetInfinity();
    return pt;
  }
  // Besides the single zero byte, the uncompressed form is accepted: 0x04, then x and y at full
  // field width. For a FieldSize of 32 that makes 65 bytes.
  if (count != 1 + 2 * FieldSize || p[0] != 0x04) Raise(seWrongECPointFormat);
  TBigInteger x = TBigInteger::CreateFromBytes(p + 1, static_cast<size_t>(FieldSize));
  TBigInteger y = TBigInteger::CreateFromBytes(p + 1 + FieldSize, static_cast<size_t>(FieldSize));
  const bool infinity = x.IsZero() && y.IsZero();
  pt = std::make_unique<TJxECPointBI>(std::move(x), std::move(y), infinity ? Zero() : One());
  // Checked with the coordinates as affine values, so the all-zero form of
  // the point at infinity is refused too (it is on no curve with b != 0).
  TJxECPointBI asAffine(*pt);
  asAffine.Z = std::make_unique<TBigInteger>(One());
  if (!IsOnCurve(asAffine)) Raise(seWrongECPointFormat);
  return pt;
}

// Writes X and Y as they are stored and does not divide by Z, so a finite point must already be
// affine. A missing coordinate is written as 0.
TBytes TJxECCryptographyBI::EncodePoint(const TJxCustomECPoint& point) const {
  const auto* pt = dynamic_cast<const TJxECPointBI*>(&point);
  if (!pt) Raise(seInvalidInputArgs);
  if (pt->IsInfinity()) return TBytes{0x00};
  TBytes out;
  out.reserve(1 + 2 * static_cast<size_t>(FieldSize));
  out.push_back(0x04);
  for (const auto* c : {&pt->X, &pt->Y}) {
    const TBytes b = Coord(*c).GetBytesPadded(FieldSize);  // raises when longer
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TBigInteger TJxECCryptographyBI::GeneratePrivateKey(IJxRandom* random) const {
  RequireParameters();
  // 64 bits more than n, reduced: the bias is below 2^-64.
  TBytes buf(static_cast<size_t>((N->BitCount() + 7) / 8 + 8));
  FillRandom(random, buf.data(), buf.size());
  // Reducing modulo n - 1 and then adding 1 gives the range 1 to n - 1 and excludes 0. For n = 7
  // the remainder is 0 to 5 and the key 1 to 6.
  TBigInteger d = TBigInteger::CreateFromBytes(buf).Mod(N->Subtract(One())).Add(One());
  WipeMemory(buf.data(), buf.size());
  return d;
}

void TJxECCryptographyBI::GenerateKeyPair(TJxECKeyData& keyData, IJxRandom* random) const {
  TBigInteger d = GeneratePrivateKey(random);
  auto pub = MulPoint(*G, d);
  // A generator or coefficients that do not fit together show up here as a product off the curve.
  // keyData is filled afterwards, so a failure leaves the caller's old pair in place.
  if (!IsOnCurve(static_cast<const TJxECPointBI&>(*pub))) Raise(seWrongEllipticCurvesParameters);
  keyData.PublicPoint = std::move(pub);
  keyData.PrivateKey = std::move(d);
}

TBigInteger TJxECCryptographyBI::DigestToInteger(const TBytes& digest) const {
  TBigInteger e = TBigInteger::CreateFromBytes(digest);
  // Keeps the leftmost bits of the digest when it is longer than n: 64 bytes against a 256-bit n
  // are shifted right by 256. The digest's own length counts, not the bit count of e, since
  // leading zero bits belong to the digest. The result may still be n or more.
  const int excess = static_cast<int>(digest.size()) * 8 - N->BitCount();
  return excess > 0 ? e.ShiftRight(excess) : e;
}

// One signing attempt with the nonce k. False means that r or s came out as 0, or that the product
// was at infinity; r and s are then unusable and the caller must try another nonce.
bool TJxECCryptographyBI::SignWithNonce(const TBigInteger& e, const TBigInteger& d, const TBigInteger& k,
                                        TBigInteger& r, TBigInteger& s) const {
  if (engine_) {
    const size_t len = engine_->ScalarBytes();
    TBytes eb = e.GetBytes(), db = d.GetBytesPadded(static_cast<int>(len)), kb = k.GetBytesPadded(static_cast<int>(len));
    TBytes rb(len), sb(len);
    const bool ok =
        engine_->Sign(eb.data(), eb.size(), db.data(), db.size(), kb.data(), kb.size(), rb.data(), sb.data());
    // Both the key and the nonce are wiped, as anyone who knows the nonce of a signature can
    // compute the key from it.
    WipeMemory(db.data(), db.size());
    WipeMemory(kb.data(), kb.size());
    r = TBigInteger::CreateFromBytes(rb);
    s = TBigInteger::CreateFromBytes(sb);
    return ok;
  }
  TJxECPointBI q = MulPointWNAF(*G, k);
  if (q.IsInfinity()) return false;
  ToAffine(q);
  r = q.X->Mod(*N);
  if (r.IsZero()) return false;
  // s = (e + d r) / k modulo n. With n = 7, e = 3, d = 2, r = 5 and k = 3: d r is 3, the sum is 6,
  // the inverse of 3 is 5, and 30 mod 7 gives s = 2.
  s = k.ModInverse(*N).Multiply(e.Add(d.Multiply(r).Mod(*N))).Mod(*N);
  return !s.IsZero();
}

// data is the finished digest, not the message. The public key argument is not used, since the
// equation needs just d, the nonce and the digest.
void TJxECCryptographyBI::Sign(const TBytes& data, TJxECPrivateKeyRef key, const TJxCustomECPoint*,
                               TBytes& signature) const {
  if (!key.BigInteger) Raise(seInvalidInputArgs);
  RequireParameters();
  const TBigInteger& d = *key.BigInteger;
  if (d.IsNegativeOrZero() || !d.Less(*N)) Raise(seInvalidInputArgs);
  const TBigInteger e = DigestToInteger(data);
  TBytes extra;
  // Without DeterministicSignatures, 32 random bytes enter the nonce derivation, so signing the
  // same digest twice gives different signatures. Otherwise extra stays empty and the signature
  // depends on key and digest alone.
  if (!DeterministicSignatures) {
    extra.resize(32);
    FillRandom(nullptr, extra.data(), extra.size());
  }
  TDeterministicNonces nonces(*N, d, data, extra);
  TBigInteger r, s;
  // Each round must take a fresh nonce from the same generator: repeating a refused one would fail
  // in the same way for ever.
  for (;;) {
    const TBigInteger k = nonces.Next();
    if (SignWithNonce(e, d, k, r, s)) break;
  }
  signature = SSHSignatureForm ? EncodeSshSignature(r, s) : EncodeDerSignature(r, s);
}

// A public key of the wrong class and missing parameters raise, and so can a signature that does
// not decode. Values that decode but do not fit return false, so callers must expect both
// outcomes.
bool TJxECCryptographyBI::Verify(const TBytes& data, const TBytes& signature, const TJxCustomECPoint& publicKey) const {
  const auto* q = dynamic_cast<const TJxECPointBI*>(&publicKey);
  if (!q) Raise(seInvalidInputArgs);
  RequireParameters();
  const TBigInteger e = DigestToInteger(data);
  TBigInteger r, s;
  if (SSHSignatureForm)
    DecodeSshSignature(signature, r, s);
  else
    DecodeDerSignature(signature, r, s);
  // Both values must lie in 1 to n - 1. An s of 0 has no inverse, and allowing r + n or s + n
  // would give one signature several encodings.
  if (r.IsNegativeOrZero() || s.IsNegativeOrZero() || !r.Less(*N) || !s.Less(*N)) return false;
  if (!IsValidPublicPoint(*q)) return false;
  if (engine_) {
    const TBytes eb = e.GetBytes(), rb = r.GetBytes(), sb = s.GetBytes();
    const TBytes x = IntegerToFieldBytes(*q->X), y = IntegerToFieldBytes(*q->Y);
    return engine_->Verify(eb.data(), eb.size(), rb.data(), rb.size(), sb.data(), sb.size(), x.data(), y.data());
  }
  const TBigInteger w = s.ModInverse(*N);
  // The check computes u1 G + u2 Q. Continuing the numbers from SignWithNonce, s = 2 gives w = 4,
  // u1 = 12 mod 7 = 5 and u2 = 20 mod 7 = 6; with d = 2 the sum is 5 + 12 = 17, which is 3 modulo
  // 7, the nonce that was used.
  const TBigInteger u1 = e.Multiply(w).Mod(*N), u2 = r.Multiply(w).Mod(*N);
  TJxECPointBI p1 = MulPointWNAF(*G, u1), p2 = MulPointWNAF(*q, u2);
  if (IsBinaryField()) {  // the binary addition takes an affine second summand
    if (!p2.IsInfinity()) ToAffine(p2);
  }
  TJxECPointBI sum;
  AddPoints(p1, p2, sum);
  // Infinity has no x coordinate to compare, and ToAffine would raise on it.
  if (sum.IsInfinity()) return false;
  ToAffine(sum);
  // x is a field element and may exceed n, so it is reduced just as r was when signing.
  return sum.X->Mod(*N).IsEqual(r);
}

// --- prime fields (Jacobian) -----------------------------------------------------------

namespace {

// Arithmetic modulo the prepared prime p of a curve.
struct TFp {
  // Held by reference, so the helper must not outlive the curve's P.
  const TBigInteger& p;
  TBigInteger Mul(const TBigInteger& a, const TBigInteger& b) const { return a.ModMultiply(b, p); }
  TBigInteger Sqr(const TBigInteger& a) const { return a.ModMultiply(a, p); }
  // Both operands must already lie in 0 to p - 1, which is why one correction is enough here and
  // in Sub. For p = 7, 5 + 6 = 11 becomes 4, and 2 - 5 = -3 becomes 4.
  TBigInteger Add(const TBigInteger& a, const TBigInteger& b) const {
    TBigInteger s = a.Add(b);
    return s.GreaterOrEqual(p) ? s.Subtract(p) : s;
  }
  TBigInteger Sub(const TBigInteger& a, const TBigInteger& b) const {
    TBigInteger d = a.Subtract(b);
    return d.IsNegative() ? d.Add(p) : d;
  }
  TBigInteger Small(const TBigInteger& a, int64_t k) const { return a.MultiplyInt64(k).Mod(p); }
};

}  // namespace

void TJxECCryptographyFp::PrepareField() {
  if (!P) Raise(seECCryptographyNotInitialized);
  P->PrepareBarrett();
  // A null engine_ is a regular state: the callers test it and fall back to the TBigInteger
  // formulas.
  engine_ = (A && B && N && G && G->X && G->Y) ? TECPrimeEngine::For(*P, *A, *B, *G->X, *G->Y, *N) : nullptr;
}

void TJxECCryptographyFp::NegatePoint(TJxECPointBI& point) const {
  // A y of 0 is its own negative; subtracting it would store p itself, which is not a reduced
  // field element.
  if (point.IsInfinity() || !point.Y || point.Y->IsZero()) return;
  point.Y = std::make_unique<TBigInteger>(P->Subtract(*point.Y));
}

// Jacobian doubling, where x = X / Z^2 and y = Y / Z^3. On y^2 = x^3 + 2x + 3 modulo 97, the point
// (3, 6) gives m = 29, s = 44, x3 = 74, y3 = 14 and z3 = 12, which is the affine point (80, 10). A
// y of 0 leads to z3 = 0.
void TJxECCryptographyFp::DoublePoint(const TJxECPointBI& pt, TJxECPointBI& result) const {
  if (pt.IsInfinity()) {
    result.SetInfinity();
    return;
  }
  const TFp f{*P};
  const TBigInteger &x = Coord(pt.X), &y = Coord(pt.Y), &z = *pt.Z;
  const bool zOne = z.IsEqual(One());
  const TBigInteger x2 = f.Sqr(x);
  TBigInteger m = f.Add(f.Small(x2, 3), zOne ? A->Mod(*P) : f.Mul(*A, f.Sqr(f.Sqr(z))));
  TBigInteger z3 = zOne ? f.Small(y, 2) : f.Small(f.Mul(y, z), 2);
  const TBigInteger y2 = f.Sqr(y);
  const TBigInteger s = f.Small(f.Mul(x, y2), 4);
  TBigInteger x3 = f.Sub(f.Sqr(m), f.Small(s, 2));
  const TBigInteger t = f.Small(f.Sqr(y2), 8);
  TBigInteger y3 = f.Sub(f.Mul(m, f.Sub(s, x3)), t);
  // Assigned at the very end because result may be pt itself, as in MulPointWNAF, and x, y and z
  // refer into it.
  result = TJxECPointBI(std::move(x3), std::move(y3), std::move(z3));
}

void TJxECCryptographyFp::AddPoints(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const {
  // The addition formula breaks down for equal points, as h and rr would both be 0. This catches
  // equal coordinates cheaply; the same point under another Z is found further down.
  if (&p1 == &p2 || p1.IsEqual(&p2)) {
    DoublePoint(p1, result);
    return;
  }
  if (AddWithInfinity(p1, p2, result)) return;
  const TFp f{*P};
  const TBigInteger &x1 = Coord(p1.X), &y1 = Coord(p1.Y), &z1 = *p1.Z;
  const TBigInteger &x2 = Coord(p2.X), &y2 = Coord(p2.Y), &z2 = *p2.Z;
  const bool z1One = z1.IsEqual(One()), z2One = z2.IsEqual(One());
  // Brings both points to a common denominator: u1 and s1 are x1 and y1 scaled by z2^2 and z2^3,
  // u2 and s2 the reverse. A Z of 1 needs no scaling, so those multiplications are skipped.
  TBigInteger u1 = x1, s1 = y1, u2 = x2, s2 = y2;
  if (!z2One) {
    const TBigInteger zz = f.Sqr(z2);
    u1 = f.Mul(x1, zz);
    s1 = f.Mul(y1, f.Mul(zz, z2));
  }
  if (!z1One) {
    const TBigInteger zz = f.Sqr(z1);
    u2 = f.Mul(x2, zz);
    s2 = f.Mul(y2, f.Mul(zz, z1));
  }
  const TBigInteger h = f.Sub(u1, u2), rr = f.Sub(s1, s2);
  // Equal x leaves two cases. With different y the points are opposite and the sum is infinity;
  // with equal y they are the same point and must be doubled.
  if (h.IsZero()) {
    if (!rr.IsZero()) {
      result.SetInfinity();
    } else {
      const TJxECPointBI copy(p1);
      DoublePoint(copy, result);
    }
    return;
  }
  TBigInteger z3 = z1One ? (z2One ? h : f.Mul(z2, h)) : (z2One ? f.Mul(z1, h) : f.Mul(f.Mul(z1, z2), h));
  const TBigInteger h2 = f.Sqr(h), tt = f.Add(u1, u2), mm = f.Add(s1, s2);
  const TBigInteger th2 = f.Mul(tt, h2);
  TBigInteger x3 = f.Sub(f.Sqr(rr), th2);
  const TBigInteger v = f.Sub(th2, f.Small(x3, 2));
  TBigInteger y3 = f.Sub(f.Mul(v, rr), f.Mul(mm, f.Mul(h2, h)));
  // Halves modulo p. Adding the odd p makes an odd value even without changing its residue: for p
  // = 7, 3 becomes 10 and then 5, and twice 5 is again 3.
  if (y3.IsOdd()) y3 = y3.Add(*P);
  y3 = y3.ShiftRight(1);
  result = TJxECPointBI(std::move(x3), std::move(y3), std::move(z3));
}

void TJxECCryptographyFp::ToAffine(TJxECPointBI& point) const {
  if (point.IsInfinity()) Raise(sePointInfinitive);
  if (point.IsAffine()) return;
  const TFp f{*P};
  // A single inversion serves both coordinates, x = X / Z^2 and y = Y / Z^3. In the example of
  // DoublePoint, Z = 12 has the inverse 89 modulo 97, and (74, 14) turns into (80, 10).
  const TBigInteger zi = point.Z->ModInverse(*P), zi2 = f.Sqr(zi);
  point.X = std::make_unique<TBigInteger>(f.Mul(Coord(point.X), zi2));
  point.Y = std::make_unique<TBigInteger>(f.Mul(Coord(point.Y), f.Mul(zi2, zi)));
  point.Z = std::make_unique<TBigInteger>(One());
}

bool TJxECCryptographyFp::IsOnCurve(const TJxECPointBI& point) const {
  RequireParameters();
  const TBigInteger &x = Coord(point.X), &y = Coord(point.Y);
  // Field elements only: a coordinate of p or more names no point.
  if (x.IsNegative() || y.IsNegative() || !x.Less(*P) || !y.Less(*P)) return false;
  if (engine_) {
    // The engine reads fixed-width buffers. When the padded length differs from its own field
    // width, the formula below decides instead.
    const TBytes xb = IntegerToFieldBytes(x), yb = IntegerToFieldBytes(y);
    if (xb.size() == engine_->FieldBytes() && yb.size() == engine_->FieldBytes())
      return engine_->IsOnCurve(xb.data(), yb.data());
  }
  const TFp f{*P};
  // Tests y^2 = x^3 + a x + b with Horner-free terms: for (3, 6) on the example curve 27 + 6 + 3 =
  // 36, the square of 6.
  const TBigInteger rhs = f.Add(f.Add(f.Mul(f.Sqr(x), x), f.Mul(A->Mod(*P), x)), B->Mod(*P));
  return rhs.IsEqual(f.Sqr(y));
}

// --- binary fields (López-Dahab and affine) --------------------------------------------

namespace {

// Arithmetic in GF(2^m) modulo the curve's reduction polynomial.
struct TF2m {
  const TBigInteger& p;
  TBigInteger Mul(const TBigInteger& a, const TBigInteger& b) const { return a.MulModPoly(b, p); }
  TBigInteger Sqr(const TBigInteger& a) const { return a.SqrModPoly(p); }
  // Addition is a bitwise exclusive or, without carry or reduction, and it is its own inverse.
  // This is why the formulas below contain no subtraction.
  TBigInteger Add(const TBigInteger& a, const TBigInteger& b) const { return a.Xor(b); }
  TBigInteger Div(const TBigInteger& a, const TBigInteger& b) const { return a.DivModPoly(b, p); }
};

}  // namespace

void TJxECCryptographyF2m::PrepareField() {
  if (!P || !A) Raise(seECCryptographyNotInitialized);
  P->GetPolynomialExponents();  // raises seInvalidInputArgs for another shape
  // 0 stands for a = 0, 1 for a = 1, and more for any other a. The projective formulas cover the
  // first two cases; for the rest, AddPoints and DoublePoint switch to affine arithmetic.
  ACoefficientBits = A->BitCount();
  engine_ = nullptr;
}

void TJxECCryptographyF2m::NegatePoint(TJxECPointBI& point) const {
  if (point.IsInfinity()) return;
  // The negative of (x, y) is (x, x + y), which holds for affine coordinates, so the point is
  // converted first. The caller's point stays affine, as AddPoints requires of its second summand.
  if (!point.IsAffine()) ToAffine(point);
  point.Y = std::make_unique<TBigInteger>(Coord(point.X).Xor(Coord(point.Y)));
}

// Adds with one field division per call and ignores Z apart from infinity, so finite inputs must
// be affine. The result has Z = 1 or is infinity, which keeps a chain of such additions valid.
void TJxECCryptographyF2m::AddAffine(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const {
  if (AddWithInfinity(p1, p2, result)) return;
  const TF2m f{*P};
  const TBigInteger &x1 = Coord(p1.X), &y1 = Coord(p1.Y), &x2 = Coord(p2.X), &y2 = Coord(p2.Y);
  TBigInteger x3, y3;
  if (x1.IsEqual(x2)) {
    // With equal x, a different y means opposite points. A point with x = 0 is its own negative,
    // so doubling it also gives infinity, and the division by x1 below is never reached with 0.
    if (!y1.IsEqual(y2) || x2.IsZero()) {
      result.SetInfinity();
      return;
    }
    const TBigInteger l = f.Add(x1, f.Div(y1, x1));
    x3 = f.Add(f.Add(f.Sqr(l), l), *A);
    y3 = f.Add(f.Sqr(x1), f.Mul(f.Add(l, One()), x3));
  } else {
    const TBigInteger l = f.Div(f.Add(y1, y2), f.Add(x1, x2));
    x3 = f.Add(f.Add(f.Add(f.Add(f.Sqr(l), l), x1), x2), *A);
    y3 = f.Add(f.Add(f.Mul(l, f.Add(x1, x3)), x3), y1);
  }
  result = TJxECPointBI(std::move(x3), std::move(y3), One());
}

void TJxECCryptographyF2m::AddPoints(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const {
  if (ACoefficientBits > 1) {
    AddAffine(p1, p2, result);
    return;
  }
  if (AddWithInfinity(p1, p2, result)) return;
  // The formula is a mixed addition with Z2 taken as 1 and z2 does not appear in it, so a
  // projective second summand would give a wrong sum.
  if (!p2.IsAffine()) Raise(seInvalidInputArgs);
  const TF2m f{*P};
  const TBigInteger &x1 = Coord(p1.X), &y1 = Coord(p1.Y), &z1 = *p1.Z;
  const TBigInteger &x2 = Coord(p2.X), &y2 = Coord(p2.Y);
  // In these coordinates x = X / Z and y = Y / Z^2, unlike the Jacobian ones. Hence x2 is scaled
  // by z1 and y2 by its square before they are compared with the first point.
  const TBigInteger z1s = f.Sqr(z1);
  const TBigInteger a = f.Add(f.Mul(y2, z1s), y1);
  const TBigInteger bv = f.Add(f.Mul(x2, z1), x1);
  const TBigInteger c = f.Mul(z1, bv);
  // bv is 0 when both points have the same x. A non-zero a then means opposite points, otherwise
  // the second point is doubled.
  if (bv.IsZero()) {
    if (!a.IsZero()) {
      result.SetInfinity();
    } else {
      const TJxECPointBI copy(p2);
      DoublePoint(copy, result);
    }
    return;
  }
  TBigInteger z3 = f.Sqr(c);
  const TBigInteger e = f.Mul(a, c);
  // The term a z1^2 of the formula shrinks to z1^2 or to nothing, since a is 1 or 0 here.
  const TBigInteger d = f.Mul(f.Sqr(bv), ACoefficientBits == 1 ? f.Add(c, z1s) : c);
  TBigInteger x3 = f.Add(f.Add(f.Sqr(a), d), e);
  const TBigInteger ff = f.Add(x3, f.Mul(x2, z3));
  TBigInteger y3 = f.Add(f.Mul(f.Add(e, z3), ff), f.Mul(f.Add(x2, y2), f.Sqr(z3)));
  result = TJxECPointBI(std::move(x3), std::move(y3), std::move(z3));
}

void TJxECCryptographyF2m::DoublePoint(const TJxECPointBI& pt, TJxECPointBI& result) const {
  if (ACoefficientBits > 1) {
    const TJxECPointBI copy(pt);
    AddAffine(copy, copy, result);
    return;
  }
  if (pt.IsInfinity()) {
    result.SetInfinity();
    return;
  }
  const TF2m f{*P};
  const TBigInteger &x1 = Coord(pt.X), &y1 = Coord(pt.Y), &z1 = *pt.Z;
  const TBigInteger x1s = f.Sqr(x1), z1s = f.Sqr(z1);
  // z3 = x1^2 z1^2, so a point with x = 0 doubles to Z = 0.
  TBigInteger z3 = f.Mul(x1s, z1s);
  const TBigInteger bz4 = f.Mul(*B, f.Sqr(z1s));
  TBigInteger x3 = f.Add(f.Sqr(x1s), bz4);
  TBigInteger inner = f.Add(f.Sqr(y1), bz4);
  if (ACoefficientBits == 1) inner = f.Add(inner, z3);
  TBigInteger y3 = f.Add(f.Mul(bz4, z3), f.Mul(x3, inner));
  result = TJxECPointBI(std::move(x3), std::move(y3), std::move(z3));
}

void TJxECCryptographyF2m::ToAffine(TJxECPointBI& point) const {
  if (point.IsInfinity()) Raise(sePointInfinitive);
  if (point.IsAffine()) return;
  const TF2m f{*P};
  // x is divided by Z and y by Z^2; the prime-field version uses Z^2 and Z^3, so the two are not
  // interchangeable.
  const TBigInteger zi = point.Z->InvModPoly(*P);
  point.X = std::make_unique<TBigInteger>(f.Mul(Coord(point.X), zi));
  point.Y = std::make_unique<TBigInteger>(f.Mul(Coord(point.Y), f.Sqr(zi)));
  point.Z = std::make_unique<TBigInteger>(One());
}

bool TJxECCryptographyF2m::IsOnCurve(const TJxECPointBI& point) const {
  RequireParameters();
  const TBigInteger &x = Coord(point.X), &y = Coord(point.Y);
  // Field elements only: degree below m.
  const int m = P->BitCount() - 1;
  // P has m + 1 bits, so for a 164-bit P a coordinate may have up to 163. A longer one would be an
  // unreduced second name for a field element.
  if (x.IsNegative() || y.IsNegative() || x.BitCount() > m || y.BitCount() > m) return false;
  const TF2m f{*P};
  // ((x + a) x + y) x + b + y^2 = 0
  const TBigInteger lhs = f.Add(f.Add(f.Mul(f.Add(f.Mul(f.Add(x, *A), x), y), x), *B), f.Sqr(y));
  return lhs.IsZero();
}

// --- Curve25519 ---------------------------------------------------------------------------

bool TJxECCryptographyX25519::IsEqual(const TJxCustomECCryptography* other) const {
  // The curve constants live in the Curve25519 routines, so there are no parameters to compare
  // here.
  return other && other->ClassType() == ClassType() && other->FieldSize == FieldSize;
}

std::unique_ptr<TJxCustomECPoint> TJxECCryptographyX25519::MulPoint(const TJxCustomECPoint& point,
                                                                   TJxECPrivateKeyRef key) const {
  const auto* pt = dynamic_cast<const TJxECPointX25519*>(&point);
  if (!pt || !key.Bytes32) Raise(seInvalidInputArgs);
  auto r = std::make_unique<TJxECPointX25519>();
  X25519(r->Value, key.Bytes32->Value, pt->Value);
  // X25519 hands back an all-zero result without complaint, so the refusal has to happen here. The
  // bytes are combined without an early exit, so the loop does not reveal where the first non-zero
  // byte of the secret is.
  uint8_t any = 0;
  for (uint8_t b : r->Value) any |= b;
  if (any == 0) Raise(seWrongECPointFormat);  // a low-order peer point
  return r;
}

// Takes the 32 bytes as they are, without a curve test: X25519 accepts every u, and Ed25519Verify
// checks the encoding of its key itself.
std::unique_ptr<TJxCustomECPoint> TJxECCryptographyX25519::DecodePoint(const TBytes& data, int offset,
                                                                      int count) const {
  if (count != 32 || offset < 0 || static_cast<size_t>(offset) + 32 > data.size()) Raise(seWrongECPointFormat);
  auto pt = std::make_unique<TJxECPointX25519>();
  std::memcpy(pt->Value, data.data() + offset, 32);
  return pt;
}

// The raw 32 bytes without a leading format byte, unlike the prime and binary curves.
TBytes TJxECCryptographyX25519::EncodePoint(const TJxCustomECPoint& point) const {
  const auto* pt = dynamic_cast<const TJxECPointX25519*>(&point);
  if (!pt) Raise(seInvalidInputArgs);
  return TBytes(pt->Value, pt->Value + 32);
}

// Mode decides what the same 32 private bytes mean: an X25519 scalar or an Ed25519 seed. The two
// public keys differ, so Mode must be set before a key pair is generated.
std::unique_ptr<TJxECPointX25519> TJxECCryptographyX25519::ComputePublicKey(const T32BytesField& privateKey) const {
  auto pt = std::make_unique<TJxECPointX25519>();
  if (Mode == kModeX25519) {
    // The base point u = 9 in little-endian order: the first byte is 9 and the initialiser sets
    // the others to 0.
    uint8_t base[32] = {9};
    X25519(pt->Value, privateKey.Value, base);
  } else if (Mode == kModeEd25519) {
    Ed25519PublicKey(privateKey.Value, pt->Value);
  } else {
    Raise(sePreHashTypeNotSupported);
  }
  return pt;
}

void TJxECCryptographyX25519::GenerateKeyPair(TJxECKeyData& keyData, IJxRandom* random) const {
  T32BytesField key;
  // Any 32 bytes form a valid private key, so there is no range test or retry. They are stored
  // unclamped, since the clamping happens inside the routines at each use.
  FillRandom(random, key.Value, sizeof key.Value);
  keyData.PublicPoint = ComputePublicKey(key);
  keyData.PrivateKey = key;
}

// data is the message itself and not a digest, as Ed25519 hashes it internally. publicKey is
// checked for its class but otherwise unused, because the routine derives the key from the seed.
void TJxECCryptographyX25519::Sign(const TBytes& data, TJxECPrivateKeyRef key, const TJxCustomECPoint* publicKey,
                                   TBytes& signature) const {
  if (!key.Bytes32 || (publicKey && !dynamic_cast<const TJxECPointX25519*>(publicKey))) Raise(seInvalidInputArgs);
  signature = Ed25519Sign(data.data(), data.size(), key.Bytes32->Value);
}

// A signature of the wrong length gives false like any other bad one; a key of the wrong class
// raises.
bool TJxECCryptographyX25519::Verify(const TBytes& data, const TBytes& signature,
                                     const TJxCustomECPoint& publicKey) const {
  const auto* pt = dynamic_cast<const TJxECPointX25519*>(&publicKey);
  if (!pt) Raise(seInvalidInputArgs);
  return Ed25519Verify(data.data(), data.size(), signature.data(), signature.size(), pt->Value);
}

// --- curves from their records ------------------------------------------------------------

std::unique_ptr<TJxCustomECCryptography> CreateECCryptography(const TJxECParameters& params) {
  std::unique_ptr<TJxCustomECCryptography> c;
  // Without a default branch, a value outside the three kinds leaves c null and is refused below.
  switch (params.CryptographyClass) {
    case TJxECCryptographyKind::Fp: c = std::make_unique<TJxECCryptographyFp>(); break;
    case TJxECCryptographyKind::F2m: c = std::make_unique<TJxECCryptographyF2m>(); break;
    case TJxECCryptographyKind::X25519: c = std::make_unique<TJxECCryptographyX25519>(); break;
  }
  if (!c) Raise(seInvalidInputArgs);
  // Called through the base pointer after construction, so that each class loads the parameters it
  // needs; for the prime and binary curves this also runs PrepareField.
  c->InitWithParameters(params);
  return c;
}

std::unique_ptr<TJxCustomECCryptography> CreateECCryptography(TJxECName curve) {
  // Tested before the name is used to look up its record.
  if (static_cast<int>(curve) >= TJxECNameCount) Raise(seInvalidEllipticCurveName);
  return CreateECCryptography(CurveInfo(curve));
}

}  // namespace zq
