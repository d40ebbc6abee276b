// Elliptic-curve cryptography: points, private-key holders and one class
// per kind of curve that generates key pairs, multiplies points (ECDH),
// encodes and decodes points, and signs and verifies (ECDSA on the SEC 2
// curves, Ed25519 on Curve25519).
//
//   TJxECCryptographyFp     y^2 = x^3 + ax + b over GF(p)
//   TJxECCryptographyF2m    y^2 + xy = x^3 + ax^2 + b over GF(2^m)
//   TJxECCryptographyX25519 X25519 (mode 0) and Ed25519 (mode 1)
//
// Timing. Operations with a secret scalar (MulPoint, GenerateKeyPair, Sign)
// run in constant time with respect to it on every prime curve of cofactor
// 1 up to 576 bits (all SEC 2 prime curves: P-256, P-384, P-521, secp256k1,
// ...) through TECPrimeEngine, and on Curve25519 through JxCurve25519. The
// binary-field curves (sect*) and prime curves outside the engine's reach
// (explicit parameters with a larger field or cofactor) compute with
// TBigInteger and the width-5 NAF, in variable time.
//
// Safety. Points are checked when they come in: DecodePoint refuses
// encodings that are not on the curve (the point at infinity only as the
// single byte 0x00), and MulPoint and Verify refuse points off the curve or
// at infinity. X25519 agreement refuses an all-zero result. ECDSA nonces are
// RFC 6979 values with 32 fresh random bytes mixed in (section 3.6), so a
// weak generator cannot leak the key and two signatures of one digest still
// differ; DeterministicSignatures drops the random part. Digests are cut to
// the bit length of n (SEC 1). Verification answers false for anything
// mathematically wrong and raises only for an undecodable signature.
//
// Concurrency: a curve object holds no per-operation state; many threads
// may use one object as long as none changes its parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "crypto/JxBigInteger.h"
#include "crypto/JxRNG.h"
#include "support/ZqFunctions.h"
#include "transport/JxUtils.h"

namespace zq {

class TECPrimeEngine;
class TJxCustomECCryptography;
struct TJxECParameters;

// --- points and private keys --------------------------------------------------

class TJxCustomECPoint : public TObject {
  ZQ_CLASS(TJxCustomECPoint, TObject)
 public:
  // Copies a point of the same class; any other raises "Cannot assign a %s
  // to a %s".
  virtual void Assign(const TJxCustomECPoint& source) = 0;
  virtual bool IsEqual(const TJxCustomECPoint* other) const = 0;
  virtual std::unique_ptr<TJxCustomECPoint> Clone() const = 0;
};

// X, Y, Z: Z = 1 affine, Z = 0 the point at infinity, otherwise projective
// in the curve's coordinates (Jacobian for prime fields, López-Dahab for
// binary fields). A missing value stays missing through Assign.
class TJxECPointBI : public TJxCustomECPoint {
  ZQ_CLASS(TJxECPointBI, TJxCustomECPoint)
 public:
  TJxECPointBI() = default;
  TJxECPointBI(TBigInteger x, TBigInteger y, TBigInteger z);
  TJxECPointBI(const TJxECPointBI& other) { Assign(other); }
  TJxECPointBI& operator=(const TJxECPointBI& other) {
    Assign(other);
    return *this;
  }

  void Assign(const TJxCustomECPoint& source) override;
  bool IsEqual(const TJxCustomECPoint* other) const override;
  std::unique_ptr<TJxCustomECPoint> Clone() const override { return std::make_unique<TJxECPointBI>(*this); }

  bool IsInfinity() const { return !Z || Z->IsZero(); }
  bool IsAffine() const;
  void SetInfinity();

  std::unique_ptr<TBigInteger> X, Y, Z;
};

// A Curve25519 u-coordinate (X25519) or an encoded Ed25519 public key.
class TJxECPointX25519 : public TJxCustomECPoint {
  ZQ_CLASS(TJxECPointX25519, TJxCustomECPoint)
 public:
  void Assign(const TJxCustomECPoint& source) override;
  bool IsEqual(const TJxCustomECPoint* other) const override;
  std::unique_ptr<TJxCustomECPoint> Clone() const override { return std::make_unique<TJxECPointX25519>(*this); }

  uint8_t Value[32] = {};
};

// The private key of the Curve25519 class: the X25519 scalar or the Ed25519
// seed. Wiped when it goes.
class T32BytesField : public TObject {
  ZQ_CLASS(T32BytesField, TObject)
 public:
  T32BytesField() = default;
  T32BytesField(const T32BytesField& other) = default;
  T32BytesField& operator=(const T32BytesField& other) = default;
  ~T32BytesField() override;

  // The first 32 bytes of data; shorter data leaves the value all zero.
  static T32BytesField CreateFromBytes(const TBytes& data);
  // Copies another T32BytesField; any other class raises "Cannot assign".
  void Assign(const TObject& source);
  bool IsEqual(const T32BytesField& other) const;
  TBytes GetBytes() const { return TBytes(Value, Value + 32); }

  uint8_t Value[32] = {};
};

// A private key as TJxECKeyData holds it.
using TJxECPrivateKey = std::variant<std::monostate, TBigInteger, T32BytesField>;

// The private key an operation is given, without a copy: a TBigInteger
// (prime and binary curves) or a T32BytesField (Curve25519); the wrong kind
// raises seInvalidInputArgs.
struct TJxECPrivateKeyRef {
  TJxECPrivateKeyRef(const TBigInteger& key) : BigInteger(&key) {}
  TJxECPrivateKeyRef(const T32BytesField& key) : Bytes32(&key) {}
  TJxECPrivateKeyRef(const TJxECPrivateKey& key)
      : BigInteger(std::get_if<TBigInteger>(&key)), Bytes32(std::get_if<T32BytesField>(&key)) {}
  const TBigInteger* BigInteger = nullptr;
  const T32BytesField* Bytes32 = nullptr;
};

// A key pair as the key storage keeps it; GenerateKeyPair writes the last
// two fields.
struct TJxECKeyData {
  TJxECName CurveName = TJxECName::x25519;
  std::shared_ptr<TJxCustomECCryptography> ECCryptography;
  std::unique_ptr<TJxCustomECPoint> PublicPoint;
  TJxECPrivateKey PrivateKey;
};

// --- curves -----------------------------------------------------------------

class TJxCustomECCryptography : public TObject {
  ZQ_CLASS(TJxCustomECCryptography, TObject)
 public:
  // True when made from a named-curve record (the key storage then writes
  // the curve's OID rather than explicit parameters).
  bool NamedCurve = false;
  int32_t FieldSize = 0;  // bytes per field element
  // Sign produces and Verify expects the SSH form (two mpints) when set,
  // the DER SEQUENCE of two INTEGERs otherwise.
  bool SSHSignatureForm = false;
  // RFC 6979 nonces without the random part (for known-answer tests and
  // callers that want reproducible signatures).
  bool DeterministicSignatures = false;

  virtual int GetBitCount() const = 0;
  // A new object of this same class without parameters (the class's
  // virtual constructor).
  virtual std::unique_ptr<TJxCustomECCryptography> CreateSame() const = 0;
  // Takes the parameters of a named-curve record (the constructor from a
  // record): NamedCurve and FieldSize here, the domain parameters in the
  // prime and binary classes; the Curve25519 class ignores the record.
  virtual void InitWithParameters(const TJxECParameters& params);
  // Source of exactly this class copies its parameters; nil does nothing;
  // another class raises "Cannot assign a %s to a %s".
  virtual void Assign(const TJxCustomECCryptography* source);
  virtual bool IsEqual(const TJxCustomECCryptography* other) const = 0;
  virtual const TClassInfo* GetPointClass() const = 0;
  // "TBigInteger" or "T32BytesField".
  virtual const char* GetPrivateKeyClass() const = 0;

  // key * point (the ECDH primitive).
  virtual std::unique_ptr<TJxCustomECPoint> MulPoint(const TJxCustomECPoint& point, TJxECPrivateKeyRef key) const = 0;
  virtual std::unique_ptr<TJxCustomECPoint> DecodePoint(const TBytes& data, int offset, int count) const = 0;
  std::unique_ptr<TJxCustomECPoint> DecodePoint(const TBytes& data) const {
    return DecodePoint(data, 0, static_cast<int>(data.size()));
  }
  virtual TBytes EncodePoint(const TJxCustomECPoint& point) const = 0;
  // Random null: the library's global generator.
  virtual void GenerateKeyPair(TJxECKeyData& keyData, IJxRandom* random) const = 0;
  // ECDSA: data is the message digest, publicKey unused. Ed25519: data is
  // the message, and the public key is derived from the seed (publicKey is
  // not used: a seed paired with another key would leak through it).
  virtual void Sign(const TBytes& data, TJxECPrivateKeyRef key, const TJxCustomECPoint* publicKey,
                    TBytes& signature) const = 0;
  virtual bool Verify(const TBytes& data, const TBytes& signature, const TJxCustomECPoint& publicKey) const = 0;

  // The value's big-endian bytes left-padded with zeros to FieldSize.
  TBytes IntegerToFieldBytes(const TBigInteger& value) const;
};

class TJxECCryptographyBI : public TJxCustomECCryptography {
  ZQ_CLASS(TJxECCryptographyBI, TJxCustomECCryptography)
 public:
  std::unique_ptr<TBigInteger> P;  // the prime, or the reduction polynomial
  std::unique_ptr<TBigInteger> A, B, N;
  std::unique_ptr<TJxECPointBI> G;  // affine
  TBytes Seed;                      // of explicit parameters from a key file
  int32_t Cofactor = 0;             // of explicit parameters from a key file

  // Sets the domain parameters from hexadecimal texts (a curve record's
  // form) and prepares the field.
  void SetParameters(int32_t fieldSize, std::string_view p, std::string_view a, std::string_view b,
                     std::string_view gx, std::string_view gy, std::string_view n, bool namedCurve);

  int GetBitCount() const override;
  void InitWithParameters(const TJxECParameters& params) override;
  void Assign(const TJxCustomECCryptography* source) override;
  bool IsEqual(const TJxCustomECCryptography* other) const override;
  const TClassInfo* GetPointClass() const override { return &TJxECPointBI::kZqClassInfo; }
  const char* GetPrivateKeyClass() const override { return "TBigInteger"; }
  std::unique_ptr<TJxCustomECPoint> MulPoint(const TJxCustomECPoint& point, TJxECPrivateKeyRef key) const override;
  std::unique_ptr<TJxCustomECPoint> DecodePoint(const TBytes& data, int offset, int count) const override;
  using TJxCustomECCryptography::DecodePoint;
  TBytes EncodePoint(const TJxCustomECPoint& point) const override;
  void GenerateKeyPair(TJxECKeyData& keyData, IJxRandom* random) const override;
  void Sign(const TBytes& data, TJxECPrivateKeyRef key, const TJxCustomECPoint* publicKey,
            TBytes& signature) const override;
  bool Verify(const TBytes& data, const TBytes& signature, const TJxCustomECPoint& publicKey) const override;

  virtual void NegatePoint(TJxECPointBI& point) const = 0;
  // result := p1 + p2 (result may be p1 or p2).
  virtual void AddPoints(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const = 0;
  virtual void DoublePoint(const TJxECPointBI& p, TJxECPointBI& result) const = 0;
  virtual void ToAffine(TJxECPointBI& point) const = 0;
  virtual bool IsBinaryField() const { return false; }
  // The curve equation for X and Y taken as affine coordinates.
  virtual bool IsOnCurve(const TJxECPointBI& point) const = 0;
  virtual void PrepareField() = 0;

  // Width-5 NAF digits of k >= 0, least significant first.
  static std::vector<int8_t> ComputeWNAF(const TBigInteger& k);

  // A uniform private key in [1, n - 1] (also a valid nonce).
  TBigInteger GeneratePrivateKey(IJxRandom* random) const;

 protected:
  // k * point by the width-5 NAF over TBigInteger (variable time); the
  // point at infinity for a zero product.
  TJxECPointBI MulPointWNAF(const TJxECPointBI& point, const TBigInteger& k) const;
  // The digest as an integer cut to the bit length of n.
  TBigInteger DigestToInteger(const TBytes& digest) const;
  // One ECDSA signature with the nonce k; false when r or s came out 0.
  bool SignWithNonce(const TBigInteger& e, const TBigInteger& d, const TBigInteger& k, TBigInteger& r,
                     TBigInteger& s) const;
  // The checks every incoming point passes: affine, on the curve, not at
  // infinity.
  bool IsValidPublicPoint(const TJxECPointBI& point) const;
  // result := the other summand when one is the point at infinity; false
  // (result untouched) when neither is.
  static bool AddWithInfinity(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result);
  void RequireParameters() const;

  // The constant-time engine of a prime curve within its reach, else null.
  std::shared_ptr<const TECPrimeEngine> engine_;
};

class TJxECCryptographyFp : public TJxECCryptographyBI {
  ZQ_CLASS(TJxECCryptographyFp, TJxECCryptographyBI)
 public:
  std::unique_ptr<TJxCustomECCryptography> CreateSame() const override {
    return std::make_unique<TJxECCryptographyFp>();
  }
  void NegatePoint(TJxECPointBI& point) const override;
  void AddPoints(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const override;
  void DoublePoint(const TJxECPointBI& p, TJxECPointBI& result) const override;
  void ToAffine(TJxECPointBI& point) const override;
  bool IsOnCurve(const TJxECPointBI& point) const override;
  void PrepareField() override;
  // Whether the constant-time engine serves this curve.
  bool IsConstantTime() const { return engine_ != nullptr; }
};

class TJxECCryptographyF2m : public TJxECCryptographyBI {
  ZQ_CLASS(TJxECCryptographyF2m, TJxECCryptographyBI)
 public:
  int32_t ACoefficientBits = 0;

  std::unique_ptr<TJxCustomECCryptography> CreateSame() const override {
    return std::make_unique<TJxECCryptographyF2m>();
  }
  void NegatePoint(TJxECPointBI& point) const override;
  void AddPoints(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const override;
  void DoublePoint(const TJxECPointBI& p, TJxECPointBI& result) const override;
  void ToAffine(TJxECPointBI& point) const override;
  bool IsBinaryField() const override { return true; }
  bool IsOnCurve(const TJxECPointBI& point) const override;
  void PrepareField() override;

 private:
  void AddAffine(const TJxECPointBI& p1, const TJxECPointBI& p2, TJxECPointBI& result) const;
};

class TJxECCryptographyX25519 : public TJxCustomECCryptography {
  ZQ_CLASS(TJxECCryptographyX25519, TJxCustomECCryptography)
 public:
  static constexpr uint8_t kModeX25519 = 0;
  static constexpr uint8_t kModeEd25519 = 1;

  TJxECCryptographyX25519() { FieldSize = 32; }
  uint8_t Mode = kModeX25519;

  int GetBitCount() const override { return FieldSize * 8; }
  std::unique_ptr<TJxCustomECCryptography> CreateSame() const override {
    return std::make_unique<TJxECCryptographyX25519>();
  }
  // The record is not used: the object stays as made (NamedCurve false).
  void InitWithParameters(const TJxECParameters&) override {}
  bool IsEqual(const TJxCustomECCryptography* other) const override;
  const TClassInfo* GetPointClass() const override { return &TJxECPointX25519::kZqClassInfo; }
  const char* GetPrivateKeyClass() const override { return "T32BytesField"; }
  // X25519 in both modes; an all-zero result (a low-order peer point)
  // raises seWrongECPointFormat.
  std::unique_ptr<TJxCustomECPoint> MulPoint(const TJxCustomECPoint& point, TJxECPrivateKeyRef key) const override;
  std::unique_ptr<TJxCustomECPoint> DecodePoint(const TBytes& data, int offset, int count) const override;
  using TJxCustomECCryptography::DecodePoint;
  TBytes EncodePoint(const TJxCustomECPoint& point) const override;
  void GenerateKeyPair(TJxECKeyData& keyData, IJxRandom* random) const override;
  void Sign(const TBytes& data, TJxECPrivateKeyRef key, const TJxCustomECPoint* publicKey,
            TBytes& signature) const override;
  bool Verify(const TBytes& data, const TBytes& signature, const TJxCustomECPoint& publicKey) const override;

  // Mode 0: X25519(key, 9); mode 1: the Ed25519 public key of the seed.
  std::unique_ptr<TJxECPointX25519> ComputePublicKey(const T32BytesField& privateKey) const;
};

// The curve object of a named-curve record: an object of the record's
// class initialised from it (TJxECCryptographyX25519 for x25519).
std::unique_ptr<TJxCustomECCryptography> CreateECCryptography(const TJxECParameters& params);
std::unique_ptr<TJxCustomECCryptography> CreateECCryptography(TJxECName curve);

}  // namespace zq
