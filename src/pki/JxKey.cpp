// The key object: its data per algorithm, its life cycle with the storage,
// EC key generation, equality, sizes, the completion of imported RSA and
// DSA keys, the imports of parameter values, and TJxKeyUtils.
#include "pki/JxKey.h"

#include <algorithm>

#include "crypto/JxCipherSuites.h"
#include "crypto/JxPublicKeyBounds.h"
#include "crypto/JxSignatureSupport.h"
#include "pki/JxKeyData.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// The value is built on the first call, so initialisers of other static objects may use it
// whatever order they run in.
const TBigInteger& One() {
  static const TBigInteger one = TBigInteger::CreateFromInt64(1);
  return one;
}
ZQ_MAKE_AT_LOAD(kOneMade, One());

// An absent value equals nothing, not even another absent one: two keys that both lack a needed
// value therefore compare as different.
bool Same(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
  return a && a->IsEqual(b.get());
}

std::unique_ptr<TBigInteger> FromOptional(const std::optional<TBigInteger>& v) {
  return v ? std::make_unique<TBigInteger>(*v) : nullptr;
}

std::optional<TBigInteger> ToOptional(const std::unique_ptr<TBigInteger>& v) {
  return v ? std::optional<TBigInteger>(*v) : std::nullopt;
}

// Every RSA and DSA key, whatever it was read from, passes here before it
// holds a value: a key beyond the bounds is refused before any arithmetic
// runs with it (seBrokenKey, the reason in the message).
void RefuseKey(const std::string& fault) {
  if (!fault.empty()) throw EJxError(std::string(JxErrorMessage(seBrokenKey)) + ": " + fault, seBrokenKey);
}

// A fresh curve object of the same class with the same parameters and
// settings.
std::shared_ptr<TJxCustomECCryptography> CopyCurve(const TJxCustomECCryptography& source) {
  // The shared pointer takes over the object that CreateSame hands out. The settings below are set
  // one by one after Assign; the cast of source to the X25519 class relies on CreateSame giving an
  // object of the source's own class.
  std::shared_ptr<TJxCustomECCryptography> copy(source.CreateSame().release());
  copy->Assign(&source);
  copy->SSHSignatureForm = source.SSHSignatureForm;
  copy->DeterministicSignatures = source.DeterministicSignatures;
  if (auto* x = dynamic_cast<TJxECCryptographyX25519*>(copy.get()))
    x->Mode = static_cast<const TJxECCryptographyX25519&>(source).Mode;
  return copy;
}

}  // namespace

// Both parameter objects exist for the whole life of the key, which is why PSSParams() and
// OAEPParams() dereference them without a check.
TJxKey::TJxKey(TJxStorageList* list)
    : TJxStorageItem(list),
      pssParams_(std::make_unique<TJxPSSParams>()),
      oaepParams_(std::make_unique<TJxOAEPParams>()) {}

// The qualified call names the version that runs, as virtual dispatch no longer reaches a derived
// class here. The base part still exists at this point, so the item lock that FreeData takes is
// usable.
TJxKey::~TJxKey() { TJxKey::FreeData(); }

void TJxKey::SetList(TJxStorageList* list) {
  // Setting the list the key already has passes without asking the dependents. They are asked
  // before the base class moves anything, so a refusal leaves the key where it was.
  if (list != List()) {
    for (TJxKeyDependent* d : dependents_)
      if (d->PinsKeyList()) throw EJxError(seCertStorageCannotBeChanged);
  }
  TJxStorageItem::SetList(list);
}

void TJxKey::SaveToStorage() {
  TJxStorageItem::SaveToStorage();
  // The loop runs over a copy because KeyChanged may add or remove dependents, and that would
  // invalidate the iterators of dependents_.
  const std::vector<TJxKeyDependent*> dependents = dependents_;
  for (TJxKeyDependent* d : dependents) d->KeyChanged(*this);
}

void TJxKey::InternalAssign(const TJxStorageItem& source) {
  const auto* src = dynamic_cast<const TJxKey*>(&source);
  if (src == nullptr)
    throw EJxError(std::string_view("Invalid object class: %s expected instead of %s"),
                   {ClassName(), source.ClassName()}, seInvalidObjectClass);
  // Must come before FreeData, which would otherwise destroy the very values that are to be
  // copied.
  if (src == this) return;
  // Both locks are taken in one step that avoids deadlock, so two threads assigning two keys to
  // each other cannot block one another. FreeData takes the item lock again, which works because
  // the mutex is recursive.
  std::scoped_lock guard(ItemLock(), src->ItemLock());
  FreeData();
  algorithm_ = src->algorithm_;
  if (src->dsa_) {
    dsa_ = std::make_unique<TDSAData>();
    dsa_->X = CopyBigInteger(src->dsa_->X);
    dsa_->G = CopyBigInteger(src->dsa_->G);
    dsa_->P = CopyBigInteger(src->dsa_->P);
    dsa_->Q = CopyBigInteger(src->dsa_->Q);
    dsa_->Y = CopyBigInteger(src->dsa_->Y);
  }
  if (src->rsa_) {
    rsa_ = std::make_unique<TRSAData>();
    const TRSAData& s = *src->rsa_;
    // Each number is copied into an object of its own, so either key can be freed without touching
    // the other. MontP and MontQ are not carried over.
    rsa_->D = CopyBigInteger(s.D);
    rsa_->P = CopyBigInteger(s.P);
    rsa_->Q = CopyBigInteger(s.Q);
    rsa_->U = CopyBigInteger(s.U);
    rsa_->DP = CopyBigInteger(s.DP);
    rsa_->DQ = CopyBigInteger(s.DQ);
    rsa_->PubExp = CopyBigInteger(s.PubExp);
    rsa_->PubMod = CopyBigInteger(s.PubMod);
    rsa_->PSSOnly = s.PSSOnly;
    rsa_->PSSBound.Assign(&s.PSSBound);
    rsa_->PSSParamsDer = s.PSSParamsDer;
  }
  ec_.CurveName = src->ec_.CurveName;
  if (src->hasEC_) {
    // The curve object is copied and not shared: GetECCryptography hands out the key's own object,
    // so a setting changed through one key would otherwise show up in the other.
    if (src->ec_.ECCryptography) ec_.ECCryptography = CopyCurve(*src->ec_.ECCryptography);
    if (src->ec_.PublicPoint) ec_.PublicPoint = src->ec_.PublicPoint->Clone();
    ec_.PrivateKey = src->ec_.PrivateKey;
    hasEC_ = true;
  }
  // Set last, once all values are in place; a source that is not Ready gives a key that is not
  // Ready.
  SetReadyFlag(src->Ready());
}

bool TJxKey::IsPSSKey(TJxPSSParams* restriction) const {
  if (algorithm_ != TJxAsymmetricAlgorithm::aaRSA || !rsa_ || !rsa_->PSSOnly) return false;
  // Filled only for an RSASSA-PSS key; on a false answer the caller's object keeps what it held.
  if (restriction != nullptr) restriction->Assign(&rsa_->PSSBound);
  return true;
}

bool TJxKey::PermitsPSS(const TJxPSSParams& signature) const {
  TJxPSSParams bound;
  // The bound is consulted only when IsPSSKey has filled it; for every other key the answer is
  // true at once.
  return !IsPSSKey(&bound) || bound.Permits(signature);
}

// Drops the key values only: algorithm_, the curve name, the dependents and the padding settings
// stay, and the Ready flag is not touched here. The imports therefore call SetReady(false) before
// they can reach this in their error path.
void TJxKey::FreeData() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  dsa_.reset();
  rsa_.reset();
  ec_.ECCryptography.reset();
  ec_.PublicPoint.reset();
  ec_.PrivateKey = std::monostate{};
  hasEC_ = false;
}

bool TJxKey::IsEqual(const TJxStorageItem* item) {
  auto* other = dynamic_cast<TJxKey*>(const_cast<TJxStorageItem*>(item));
  if (other == nullptr) return false;
  // Readiness is checked before the identity test, so it also applies to a key compared with
  // itself.
  CheckReady();
  other->CheckReady();
  if (other == this) return true;
  std::scoped_lock guard(ItemLock(), other->ItemLock());
  if (algorithm_ != other->algorithm_) return false;
  // A private key equals the public-only key of the same pair; the private values count only when
  // both sides have them.
  const bool bothPrivate = GetIsPrivate() && other->GetIsPrivate();
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaDSA: {
      if (!dsa_ || !other->dsa_) return false;
      const TDSAData &a = *dsa_, &b = *other->dsa_;
      if (!Same(a.G, b.G) || !Same(a.P, b.P) || !Same(a.Q, b.Q) || !Same(a.Y, b.Y)) return false;
      return !bothPrivate || Same(a.X, b.X);
    }
    case TJxAsymmetricAlgorithm::aaRSA: {
      if (!rsa_ || !other->rsa_) return false;
      const TRSAData &a = *rsa_, &b = *other->rsa_;
      if (!Same(a.PubExp, b.PubExp) || !Same(a.PubMod, b.PubMod)) return false;
      // The order of the primes matters: P = 11, Q = 3, U = 4 and P = 3, Q = 11, U = 2 describe
      // the same modulus 33 but compare as different.
      return !bothPrivate || (Same(a.D, b.D) && Same(a.P, b.P) && Same(a.Q, b.Q) && Same(a.U, b.U));
    }
    case TJxAsymmetricAlgorithm::aaEC: {
      const TJxECKeyData &a = ec_, &b = other->ec_;
      if (!a.ECCryptography || !b.ECCryptography || !a.PublicPoint || !b.PublicPoint) return false;
      if (!a.ECCryptography->IsEqual(b.ECCryptography.get()) || !a.PublicPoint->IsEqual(b.PublicPoint.get()))
        return false;
      if (!bothPrivate) return true;
      // The two private values must be of the same kind, a big integer or a 32-byte field;
      // different kinds are unequal.
      if (const auto* x = std::get_if<TBigInteger>(&a.PrivateKey)) {
        const auto* y = std::get_if<TBigInteger>(&b.PrivateKey);
        return y && x->IsEqual(*y);
      }
      if (const auto* x = std::get_if<T32BytesField>(&a.PrivateKey)) {
        const auto* y = std::get_if<T32BytesField>(&b.PrivateKey);
        return y && x->IsEqual(*y);
      }
      return false;
    }
  }
  return false;
}

void TJxKey::RaiseInvalidAlgorithm(const char* where) const {
  throw Exception(Format(SInternalErrorInvalidValue,
                         {where, "FAlgorithm", std::to_string(static_cast<int>(algorithm_))}));
}

int32_t TJxKey::GetKeySize() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaDSA:
    // Rounds up to whole bytes: 2047 and 2048 bits both give 256, while 2049 bits give 257.
    case TJxAsymmetricAlgorithm::aaRSA: return (GetBitCount() + 7) / 8;
    case TJxAsymmetricAlgorithm::aaEC: return ec_.ECCryptography ? ec_.ECCryptography->FieldSize : 0;
  }
  // Reached only when algorithm_ holds a value outside the enumeration. The call throws, so the
  // return after it merely gives the function a formal result.
  RaiseInvalidAlgorithm("TJxKey.GetKeySize");
  return 0;
}

int32_t TJxKey::GetBitCount() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    // A DSA key is measured by P, not by Q; a missing value counts as 0 bits.
    case TJxAsymmetricAlgorithm::aaDSA: return dsa_ && dsa_->P ? dsa_->P->BitCount() : 0;
    case TJxAsymmetricAlgorithm::aaRSA: return rsa_ && rsa_->PubMod ? rsa_->PubMod->BitCount() : 0;
    case TJxAsymmetricAlgorithm::aaEC: return ec_.ECCryptography ? ec_.ECCryptography->GetBitCount() : 0;
  }
  RaiseInvalidAlgorithm("TJxKey.GetBitCount");
  return 0;
}

bool TJxKey::GetIsPrivate() const {
  if (!Ready()) return false;
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaDSA: return dsa_ && dsa_->X;
    case TJxAsymmetricAlgorithm::aaRSA: return rsa_ && rsa_->D;
    // The empty alternative, which FreeData sets, stands for a key without a private part.
    case TJxAsymmetricAlgorithm::aaEC: return !std::holds_alternative<std::monostate>(ec_.PrivateKey);
  }
  RaiseInvalidAlgorithm("TJxKey.GetIsPrivate");
  return false;
}

void TJxKey::GenerateEC(TJxECName curve, IJxRandom* random) {
  {
    std::lock_guard<std::recursive_mutex> guard(ItemLock());
    SetReady(false);
    try {
      ec_.CurveName = curve;
      ec_.ECCryptography = CreateECCryptography(curve);
      hasEC_ = true;
      ec_.ECCryptography->GenerateKeyPair(ec_, random);
    } catch (...) {
      FreeData();
      throw;
    }
    // Changed only after the pair was generated, so a failure leaves the old algorithm value on a
    // key without data.
    algorithm_ = TJxAsymmetricAlgorithm::aaEC;
    SetReadyFlag(true);
  }
  // Runs after the block has released its lock, so this function does not hold the item lock while
  // the dependents' KeyChanged is called.
  SaveToStorage();
}

void TJxKey::AddDependent(TJxKeyDependent* dependent) {
  if (dependent == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  // A dependent is entered once however often it is added, so it is told once per save and a
  // single RemoveDependent takes it out.
  if (std::find(dependents_.begin(), dependents_.end(), dependent) == dependents_.end())
    dependents_.push_back(dependent);
}

void TJxKey::RemoveDependent(TJxKeyDependent* dependent) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  dependents_.erase(std::remove(dependents_.begin(), dependents_.end(), dependent), dependents_.end());
}

void TJxKey::CheckImported() {
  if (!Ready()) throw EJxError(seBrokenKey);
}

void TJxKey::CompleteRSAPrivate() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!rsa_ || !rsa_->D || !rsa_->P || !rsa_->Q || !rsa_->U) throw EJxError(seBrokenKey);
  TRSAData& r = *rsa_;
  // Example: P = 3, Q = 11, U = 4. The inverse of 11 modulo 3 is 2, not 4, but the inverse of 3
  // modulo 11 is 4, so the primes are swapped to P = 11, Q = 3 and U fits as it stands.
  if (!r.Q->ModInverse(*r.P).IsEqual(*r.U)) {
    if (!r.P->ModInverse(*r.Q).IsEqual(*r.U)) throw EJxError(seBrokenKey);
    std::swap(r.P, r.Q);
  }
  // Needs the final order of the primes, hence after the swap. With P = 11, Q = 3 and D = 7, DP is
  // 7 mod 10 = 7 and DQ is 7 mod 2 = 1.
  r.DP = std::make_unique<TBigInteger>(r.D->Mod(r.P->Subtract(One())));
  r.DQ = std::make_unique<TBigInteger>(r.D->Mod(r.Q->Subtract(One())));
  // These belong to the primes as they were before, which may just have changed places, so they
  // must not outlive this step.
  r.MontP.reset();
  r.MontQ.reset();
}

void TJxKey::ComputeDSAPublic() {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!dsa_ || !dsa_->G || !dsa_->X || !dsa_->P) throw EJxError(seBrokenKey);
  TMontgomeryModulus p(*dsa_->P);  // X is secret: constant-time exponentiation
  // The exponent length passed is the bit count of P, not that of X. In small numbers: P = 23, G =
  // 2, X = 7 gives Y = 128 mod 23 = 13, with a length of 5 bits although X has 3.
  dsa_->Y = std::make_unique<TBigInteger>(p.PowSecret(*dsa_->G, *dsa_->X, dsa_->P->BitCount()));
}

// --- imports of parameter values ---------------------------------------------------

void TJxKey::ImportRSAParameters(const TJxRSAParameters& params) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  try {
    // Both values must be present before the bounds check dereferences them.
    if (!params.PubMod || !params.PubExp) throw EJxError(seBrokenKey);
    RefuseKey(RSAPublicKeyFault(*params.PubMod, *params.PubExp));
    rsa_ = std::make_unique<TRSAData>();
    rsa_->PubMod = FromOptional(params.PubMod);
    rsa_->PubExp = FromOptional(params.PubExp);
    // Without D the key is public only, and any P, Q or U in the record is ignored. DP and DQ of
    // the record are not read in either case.
    if (params.D) {
      rsa_->D = FromOptional(params.D);
      rsa_->P = FromOptional(params.P);
      rsa_->Q = FromOptional(params.Q);
      rsa_->U = FromOptional(params.U);
      // A U computed here already fits the order of P and Q, so CompleteRSAPrivate does not swap
      // them. If a prime is missing nothing is computed and that call raises.
      if (rsa_->P && rsa_->Q && !rsa_->U) rsa_->U = std::make_unique<TBigInteger>(rsa_->Q->ModInverse(*rsa_->P));
      CompleteRSAPrivate();
    }
    algorithm_ = TJxAsymmetricAlgorithm::aaRSA;
    SetReadyFlag(true);
  } catch (...) {
    // Discards whatever part was already filled in; the key was marked not Ready at the start and
    // stays so.
    FreeData();
    throw;
  }
}

void TJxKey::ImportDSAParameters(const TJxDSAParameters& params) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  try {
    if (!params.G || !params.P || !params.Q || (!params.Y && !params.X)) throw EJxError(seBrokenKey);
    RefuseKey(DSADomainFault(*params.P, *params.Q));
    dsa_ = std::make_unique<TDSAData>();
    dsa_->X = FromOptional(params.X);
    dsa_->G = FromOptional(params.G);
    dsa_->P = FromOptional(params.P);
    dsa_->Q = FromOptional(params.Q);
    dsa_->Y = FromOptional(params.Y);
    // Runs after G, P and X are stored, since it works on the members. A Y that was given is
    // stored as it is.
    if (!dsa_->Y) ComputeDSAPublic();
    algorithm_ = TJxAsymmetricAlgorithm::aaDSA;
    SetReadyFlag(true);
  } catch (...) {
    FreeData();
    throw;
  }
}

void TJxKey::ImportECPrivateKey(TJxECName curve, const TBytes& privateValue, bool ed25519) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  try {
    ec_.CurveName = curve;
    ec_.ECCryptography = CreateECCryptography(curve);
    hasEC_ = true;
    if (auto* x = dynamic_cast<TJxECCryptographyX25519*>(ec_.ECCryptography.get())) {
      if (privateValue.size() != 32) throw EJxError(seBrokenKey);
      // Set before ComputePublicKey, which runs on the same object: the mode says whether the 32
      // bytes are an X25519 scalar or an Ed25519 seed.
      x->Mode = ed25519 ? TJxECCryptographyX25519::kModeEd25519 : TJxECCryptographyX25519::kModeX25519;
      const T32BytesField key = T32BytesField::CreateFromBytes(privateValue);
      ec_.PublicPoint = x->ComputePublicKey(key);
      ec_.PrivateKey = key;
    } else {
      auto* bi = dynamic_cast<TJxECCryptographyBI*>(ec_.ECCryptography.get());
      const TBigInteger d = TBigInteger::CreateFromBytes(privateValue);
      // Accepts 1 to N-1 only. Zero or N would give the point at infinity, and N+1 the same public
      // point as 1.
      if (bi == nullptr || !bi->N || d.IsZero() || !d.Less(*bi->N)) throw EJxError(seBrokenKey);
      ec_.PublicPoint = bi->MulPoint(*bi->G, d);
      ec_.PrivateKey = d;
    }
    algorithm_ = TJxAsymmetricAlgorithm::aaEC;
    SetReadyFlag(true);
  } catch (...) {
    FreeData();
    throw;
  }
}

void TJxKey::ImportECPublicKey(TJxECName curve, const TBytes& encodedPoint, bool ed25519) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  SetReady(false);
  try {
    ec_.CurveName = curve;
    ec_.ECCryptography = CreateECCryptography(curve);
    hasEC_ = true;
    // On the other curves the cast gives null and ed25519 has no effect.
    if (auto* x = dynamic_cast<TJxECCryptographyX25519*>(ec_.ECCryptography.get()))
      x->Mode = ed25519 ? TJxECCryptographyX25519::kModeEd25519 : TJxECCryptographyX25519::kModeX25519;
    ec_.PublicPoint = ec_.ECCryptography->DecodePoint(encodedPoint);
    // The point at infinity is 0 times the base point, which no permitted private value produces,
    // so it is refused even though it decoded.
    if (auto* pt = dynamic_cast<TJxECPointBI*>(ec_.PublicPoint.get()); pt && pt->IsInfinity())
      throw EJxError(seWrongECPointFormat);
    algorithm_ = TJxAsymmetricAlgorithm::aaEC;
    SetReadyFlag(true);
  } catch (...) {
    FreeData();
    throw;
  }
}

// --- parameter values --------------------------------------------------------------

TJxRSAParameters TJxKey::GetRSAParameters() {
  CheckReady();
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxRSAParameters p;
  // A key of another algorithm answers with a record in which every value is absent; it does not
  // raise.
  if (algorithm_ != TJxAsymmetricAlgorithm::aaRSA || !rsa_) return p;
  p.D = ToOptional(rsa_->D);
  p.P = ToOptional(rsa_->P);
  p.Q = ToOptional(rsa_->Q);
  p.U = ToOptional(rsa_->U);
  p.DP = ToOptional(rsa_->DP);
  p.DQ = ToOptional(rsa_->DQ);
  p.PubExp = ToOptional(rsa_->PubExp);
  p.PubMod = ToOptional(rsa_->PubMod);
  return p;
}

TJxDSAParameters TJxKey::GetDSAParameters() {
  CheckReady();
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  TJxDSAParameters p;
  if (algorithm_ != TJxAsymmetricAlgorithm::aaDSA || !dsa_) return p;
  p.X = ToOptional(dsa_->X);
  p.G = ToOptional(dsa_->G);
  p.P = ToOptional(dsa_->P);
  p.Q = ToOptional(dsa_->Q);
  p.Y = ToOptional(dsa_->Y);
  return p;
}

TJxECName TJxKey::GetECName() {
  CheckReady();
  return ec_.CurveName;
}

std::shared_ptr<TJxCustomECCryptography> TJxKey::GetECCryptography() {
  CheckReady();
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  // The caller shares the key's own curve object, not a copy. It stays alive for the caller even
  // after FreeData lets go of it.
  return ec_.ECCryptography;
}

TBytes TJxKey::GetECPublicPoint() {
  CheckReady();
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!ec_.ECCryptography || !ec_.PublicPoint) return {};
  return ec_.ECCryptography->EncodePoint(*ec_.PublicPoint);
}

// --- TJxKeyUtils -------------------------------------------------------------------

void TJxKeyUtils::SetRSAParameters(TJxKey& key, const TJxRSAParameters& params) {
  // If the import raises, nothing is saved and no dependent is told. The import has given up its
  // lock by the time the save starts.
  key.ImportRSAParameters(params);
  key.SaveToStorage();
}

void TJxKeyUtils::SetDSAParameters(TJxKey& key, const TJxDSAParameters& params) {
  key.ImportDSAParameters(params);
  key.SaveToStorage();
}

TBytes TJxKeyUtils::DSASignatureFromDER(const TBytes& der, size_t fieldLength) {
  TBigInteger r, s;
  DecodeDerSignature(der, r, s);
  // Checked before padding, so both numbers are known to fit. With fieldLength 20 the limit is 160
  // bits; with fieldLength 2, r = 5 and s = 7 become the bytes 00 05 00 07.
  if (r.IsNegative() || s.IsNegative() || r.BitCount() > static_cast<int>(8 * fieldLength) ||
      s.BitCount() > static_cast<int>(8 * fieldLength))
    throw EJxError(seWrongDataFormat);
  TBytes out = r.GetBytesPadded(static_cast<int>(fieldLength));
  const TBytes sb = s.GetBytesPadded(static_cast<int>(fieldLength));
  out.insert(out.end(), sb.begin(), sb.end());
  return out;
}

TBytes TJxKeyUtils::DSASignatureToDER(const TBytes& signature) {
  // The field length is not passed in but taken as half of the input: 40 bytes are read as r from
  // the first 20 and s from the last 20. An odd or zero length cannot be split that way.
  if (signature.empty() || signature.size() % 2 != 0) throw EJxError(seWrongDataFormat);
  const int half = static_cast<int>(signature.size() / 2);
  return EncodeDerSignature(TBigInteger::CreateFromBytes(signature, 0, half),
                            TBigInteger::CreateFromBytes(signature, half, half));
}

}  // namespace zq
