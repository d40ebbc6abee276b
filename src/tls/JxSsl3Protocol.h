// The SSL 3.0 protocol object (RFC 6101) and its constructions: the
// MD5/SHA-1 key expansion (TSsl3DeriveBytes), the record MAC
// (TSsl3RecordMAC) and the keyed hash of Finished and CertificateVerify
// (TSsl3HandshakeMac). SSL 3.0 is negotiated only when a connection's
// Protocols name it; nothing enables it by default.
//
// Invariants: a TSsl3DeriveBytes yields at most 26 blocks of 16 bytes (the
// labels "A" to "Z"); every secret it or the MACs hold is overwritten with
// zeros when the object goes; Finished values compare in constant time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/JxHMAC.h"
#include "tls/JxTlsProtocol.h"

namespace zq {

class TSsl3DeriveBytes : public TBlockDeriveBytes {
 public:
  static constexpr int32_t kMaxBytes = 26 * 16;

  // random: client_random then server_random (64 bytes, else
  // seInvalidInputArgs); inOrder false swaps the halves (server_random
  // first, as the key block wants).
  TSsl3DeriveBytes(const TBytes& secret, bool inOrder, std::span<const uint8_t> random);
  ~TSsl3DeriveBytes() override;
  TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
  TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;

  // Back to the first block. Past 416 bytes GetBytes raises
  // seSsl3PseudoRandomError.
  void Reset();

 private:
  void NextBlock() override;
  TBytes secret_;
  uint8_t random_[64] = {};
  TRef<THashAlgorithm> md5_, sha1_;
  int32_t counter_ = 1;
};

// The SSL 3.0 record MAC: hash(secret + pad2 + hash(secret + pad1 + data)),
// MD5 (48-byte pads) or SHA-1 (40-byte pads).
class TSsl3RecordMAC : public TKeyedHashAlgorithm {
 public:
  static constexpr const char* kClassName = "TSsl3RecordMAC";
  // hashKind hkMD5 or hkSHA1; another kind raises "Internal error in
  // TSsl3RecordMAC.Create ... HashAlg"; an empty key seInvalidInputArgs.
  TSsl3RecordMAC(const TBytes& key, TJxHashKind hashKind);
  ~TSsl3RecordMAC() override;
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  int32_t GetHashSize() override { return hash_->GetHashSize(); }
  int32_t HashSize() const override { return hash_->HashSize(); }
  void Initialize() override;
  const char* ClassName() const override { return kClassName; }

 private:
  void Start();
  TRef<THashAlgorithm> hash_;
  bool started_ = false;
  int32_t padLength_;
};

// The keyed hash of SSL 3.0 Finished and CertificateVerify over a running
// hash given by the caller: hash(master + pad2 + hash(data + master +
// pad1)).
class TSsl3HandshakeMac : public TKeyedHashAlgorithm {
 public:
  static constexpr const char* kClassName = "TSsl3HandshakeMac";
  TSsl3HandshakeMac(const TBytes& masterSecret, TJxHashKind hashKind, TRef<THashAlgorithm> hash);
  ~TSsl3HandshakeMac() override;
  void HashCore(const uint8_t* buffer, int32_t offset, int32_t count) override;
  TBytes HashFinal() override;
  int32_t GetHashSize() override { return hash_->GetHashSize(); }
  void Initialize() override { hash_->Initialize(); }
  const char* ClassName() const override { return kClassName; }

 private:
  TRef<THashAlgorithm> hash_;
  int32_t padLength_;
};

class TSsl3HandshakeProtocol : public TTls10HandshakeProtocol {
 public:
  using TTls10HandshakeProtocol::TTls10HandshakeProtocol;

  std::unique_ptr<TCipherSuite> CreateCipherSuite(TJxSSLCipherAlgorithm suite, int direction) override;
  void ComputeMasterSecret(const TBytes& preMasterSecret, const TBytes& seed, std::string_view label) override;
  void WriteFinished(THandshakeMessage& message) override;
  void CheckFinished(const uint8_t* data, int32_t count) override;
  void WriteCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  void VerifyCertificateVerify(THandshakeMessage& message, const TJxTlsCertificate* certificate) override;
  TJxSSLProtocol GetProtocol() const override { return TJxSSLProtocol::spSsl3; }

  // MD5 then SHA-1 keyed hash of the transcript with the master secret,
  // followed by the sender text when one is given ("CLNT", "SRVR"): 36
  // bytes, the Finished value and the CertificateVerify digest.
  TBytes KeyedTranscriptHash(std::string_view sender);
};

}  // namespace zq
