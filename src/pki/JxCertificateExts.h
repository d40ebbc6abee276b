// Building blocks of certificates, CRLs and CMS messages. Here: the
// RSASSA-PSS and RSAES-OAEP parameter records that every key owns (RFC
// 8017 appendix A.2.1 and A.2.3), with their defaults and the PSS decoder.
//
// Invariants: plain value records without virtuals. The OAEP label hash is
// the digest of the label (empty unless SetLabel gave one) with
// HashAlgorithm, computed on first request and kept (recomputed only if
// HashAlgorithm or the label has changed since).
#pragma once

#include <cstdint>
#include <string>

#include "crypto/JxAlgorithmKinds.h"
#include "support/SysUtils.h"

namespace zq {

inline constexpr const char* kJxMGF1OID = "1.2.840.113549.1.1.8";
inline constexpr const char* kJxPSpecifiedOID = "1.2.840.113549.1.1.9";

class TJxPSSParams {
 public:
  TJxPSSParams() { Init(); }
  // SHA-1, MGF1 with SHA-1, salt 20, trailer field 0.
  void Init();
  // Copies the five fields; null raises seInvalidInputArgs.
  void Assign(const TJxPSSParams* source);
  // Reads RSASSA-PSS-params (DER): empty bytes raise seInvalidInputArgs,
  // bytes that do not parse seWrongDataFormat, a digest OID it does not know
  // seUnknownHashAlgorithm, a mask generation other than MGF1
  // seUnknownMGFId. Absent fields take the defaults. A negative salt length
  // or a trailer field other than 1 (trailerFieldBC, the only one RFC 4055
  // 3.1 allows) is no parameter set of any key or signature:
  // seWrongDataFormat.
  void Decode(const TBytes& bytes);
  // Whether a key bound by these parameters (those of its id-RSASSA-PSS
  // SubjectPublicKeyInfo) may make a signature with the parameters given:
  // the same hash and MGF1 hash and a salt at least as long (RFC 4055 3.1).
  // A key without parameters (HashAlgorithm hkNone) is bound to nothing.
  bool Permits(const TJxPSSParams& signature) const;

  uint8_t HashAlgorithm = hkSHA1;
  std::string MGFAlgorithm = kJxMGF1OID;
  uint8_t MGFHashAlgorithm = hkSHA1;
  int32_t SaltLength = 20;
  int32_t TrailerField = 0;
};

class TJxOAEPParams {
 public:
  TJxOAEPParams() = default;
  // Reads RSAES-OAEP-params (DER) into the hashes and the label: empty
  // bytes raise seInvalidInputArgs, bytes that do not parse or a label
  // source other than id-pSpecified seWrongDataFormat, a digest OID it does
  // not know seUnknownHashAlgorithm, a mask generation other than MGF1
  // seUnknownMGFId. Absent fields take the defaults (SHA-1, MGF1 with
  // SHA-1, empty label).
  void Decode(const TBytes& bytes);
  // The digest of the label with HashAlgorithm (kept once computed).
  const TBytes& GetLabelHash();
  void GetLabelHash(TBytes& hash) { hash = GetLabelHash(); }
  // The label of RSAES-OAEP (empty by default, as every user of this
  // library has it).
  void SetLabel(const TBytes& label) {
    label_ = label;
    labelHash_.clear();
  }
  const TBytes& Label() const { return label_; }

  uint8_t HashAlgorithm = hkSHA1;
  std::string MGFAlgorithm = kJxMGF1OID;
  uint8_t MGFHashAlgorithm = hkSHA1;

 private:
  TBytes label_;
  TBytes labelHash_;
  uint8_t labelHashKind_ = hkNone;
};

}  // namespace zq
