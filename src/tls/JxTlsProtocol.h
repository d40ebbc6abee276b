// TLS 1.0 to 1.2 key derivation and the protocol objects of those versions:
// P_hash (TExpansionDeriveBytes), the PRFs of TLS 1.0/1.1 (MD5 xor SHA-1)
// and TLS 1.2 (SHA-256, or SHA-384 for SHA-384 suites), the master secret
// (RFC 5246 and the extended one of RFC 7627), the key block, Finished, the
// TLS 1.2 signature-scheme choice, and the MD5+SHA-1 transcript hash.
//
// Invariants: every intermediate secret (P_hash state, PRF halves, key
// block) is overwritten with zeros before it is released; Finished values
// are compared in constant time. A PRF stream is one stream: reading 12
// bytes then 20 gives what reading 32 at once gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/JxHMAC.h"
#include "tls/JxHandshakeProtocol.h"

namespace zq {

// A key-derivation output stream made of blocks (P_hash, HKDF-Expand, the
// SSL 3.0 expansion): the current block is handed out and NextBlock makes
// the next; a negative count raises seInvalidInputArgs. The block is wiped
// when replaced and when the stream goes.
class TBlockDeriveBytes {
 public:
  virtual ~TBlockDeriveBytes();
  TBytes GetBytes(int32_t count);
  void GetBytes(uint8_t* out, int32_t count);

 protected:
  // Replaces block_ and sets blockPosition_ to 0.
  virtual void NextBlock() = 0;
  TBytes block_;
  int32_t blockPosition_ = 0;
};

// P_hash (RFC 5246 section 5) over one HMAC digest.
class TExpansionDeriveBytes : public TBlockDeriveBytes {
 public:
  // A missing hash class or an empty seed raises seInvalidInputArgs.
  TExpansionDeriveBytes(THashClass hashClass, std::span<const uint8_t> secret, std::span<const uint8_t> seed);
  ~TExpansionDeriveBytes() override;

 private:
  void NextBlock() override;
  TRef<THMAC> hmac_;
  TBytes seed_, a_;
};

class TPseudoRandomDeriveBytes {
 public:
  virtual ~TPseudoRandomDeriveBytes() = default;
  virtual TBytes GetBytes(int32_t count) = 0;
};

// TLS 1.0 and 1.1: P_MD5(S1) xor P_SHA1(S2), the halves sharing the middle
// byte of an odd-length secret.
class TPseudoRandomDeriveBytes1 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes1(const TBytes& secret, std::string_view label, std::span<const uint8_t> seed);
  TBytes GetBytes(int32_t count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> md5_, sha1_;
};

// TLS 1.2: P_SHA384 for hash kind SHA-384, else P_SHA256.
class TPseudoRandomDeriveBytes12 : public TPseudoRandomDeriveBytes {
 public:
  TPseudoRandomDeriveBytes12(const TBytes& secret, TJxHashKind hashKind, std::string_view label,
                             std::span<const uint8_t> seed);
  TBytes GetBytes(int32_t count) override;

 private:
  std::unique_ptr<TExpansionDeriveBytes> expansion_;
};

// The transcript hash of TLS 1.0 and 1.1: MD5 then SHA-1, 36 bytes.
class TMD5SHA1CryptoServiceProvider : public THashAlgorithm {
 public:
  static constexpr const char* kClassName = "TMD5SHA1CryptoServiceProvider";
  static constexpr int32_t kHashSize = 36;
  TMD5SHA1CryptoServiceProvider();
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;
  int32_t HashSize() const override { return kHashSize; }
  const char* ClassName() const override { return kClassName; }

 private:
  TRef<THashAlgorithm> md5_, sha1_;
};

class TTlsCustomHandshakeProtocol : public THandshakeProtocolService {
 public:
  using THandshakeProtocolService::THandshakeProtocolService;

  std::unique_ptr<TCipherSuite> CreateCipherSuite(TJxSSLCipherAlgorithm suite, int direction) override;
  void ComputeMasterSecret(const TBytes& preMasterSecret, const TBytes& seed, std::string_view label) override;
  void WriteFinished(THandshakeMessage& message) override;
  void CheckFinished(const uint8_t* data, int32_t count) override;

  // The version's PRF over (secret, label, seed) with the session suite's
  // hash kind.
  virtual std::unique_ptr<TPseudoRandomDeriveBytes> CreatePRF(const TBytes& secret, std::string_view label,
                                                              std::span<const uint8_t> seed) const = 0;
  // The 12 verify_data bytes of this (or the peer's) side.
  TBytes ComputeFinished(bool clientSide);
};

class TTls10HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;
  TRef<THashAlgorithm> CreateHandshakeHash() override;
  TJxSSLProtocol GetProtocol() const override { return TJxSSLProtocol::spTls1; }
  std::unique_ptr<TPseudoRandomDeriveBytes> CreatePRF(const TBytes& secret, std::string_view label,
                                                      std::span<const uint8_t> seed) const override;
};

class TTls11HandshakeProtocol : public TTls10HandshakeProtocol {
 public:
  using TTls10HandshakeProtocol::TTls10HandshakeProtocol;
  TJxSSLProtocol GetProtocol() const override { return TJxSSLProtocol::spTls11; }
};

class TTls12HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;
  TRef<THashAlgorithm> CreateHandshakeHash() override;
  TJxSSLProtocol GetProtocol() const override { return TJxSSLProtocol::spTls12; }
  std::unique_ptr<TPseudoRandomDeriveBytes> CreatePRF(const TBytes& secret, std::string_view label,
                                                      std::span<const uint8_t> seed) const override;

  void WriteSignatureSchemes(THandshakeMessage& message) override;
  void ReadSignatureSchemes(THandshakeMessage& message) override;
  void WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void VerifyCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void SignServerKeyExchange(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void VerifyServerKeyExchange(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;

  // The schemes the peer named in its CertificateRequest.
  std::vector<TJxSSLSignatureScheme> PeerSignatureSchemes;
  // The scheme CertificateVerify uses for a certificate: the first of the
  // peer's list that the key signs with (ed25519 for an Ed25519 key, and
  // for RSA-PSS the padding of the certificate's own signature). False
  // when none fits.
  bool ChooseSignatureScheme(const TJxTlsCertificate& certificate, TJxSSLSignatureScheme& scheme) const;
};

// The local scheme list of TLS 1.2 (ordinals 0 to 12: no SHA-1 scheme).
inline constexpr int kTls12LocalSchemeCount = 13;
// The hash kind a TLS 1.2 PRF and transcript use for a suite.
TJxHashKind Tls12PrfHash(TJxSSLCipherAlgorithm suite);

}  // namespace zq
