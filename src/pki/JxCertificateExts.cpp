// The PSS and OAEP parameter records (see the header).
#include "pki/JxCertificateExts.h"

#include "crypto/JxASN1.h"
#include "crypto/JxAlgorithmSupport.h"
#include "transport/JxUtils.h"

namespace zq {

void TJxPSSParams::Init() {
  HashAlgorithm = hkSHA1;
  MGFAlgorithm = kJxMGF1OID;
  MGFHashAlgorithm = hkSHA1;
  SaltLength = 20;
  TrailerField = 0;
}

void TJxPSSParams::Assign(const TJxPSSParams* source) {
  if (source == nullptr) throw EJxError(seInvalidInputArgs);
  HashAlgorithm = source->HashAlgorithm;
  MGFAlgorithm = source->MGFAlgorithm;
  MGFHashAlgorithm = source->MGFHashAlgorithm;
  SaltLength = source->SaltLength;
  TrailerField = source->TrailerField;
}

void TJxPSSParams::Decode(const TBytes& bytes) {
  if (bytes.empty()) throw EJxError(seInvalidInputArgs);
  TJxASN1Compiler asn;
  if (!asn.Parse(asn1_RSASSA_PSS_PARAMS_DESC, bytes)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo* hash = asn.GetLexem("HashAlgorithm");
  TJxLexemInfo* mgf = asn.GetLexem("MaskGenAlgorithm");
  TJxLexemInfo* salt = asn.GetLexem("SaltLength");
  TJxLexemInfo* trailer = asn.GetLexem("TrailerField");

  HashAlgorithm = hash->IsNull() ? hkSHA1 : CipherFactory::OIDToHashAlgorithm(hash->GetItem("Algorithm")->GetAsOID());
  MGFHashAlgorithm = hkSHA1;
  if (!mgf->IsNull()) {
    if (mgf->GetItem("Algorithm")->GetAsOID() != kJxMGF1OID) throw EJxError(seUnknownMGFId);
    TJxLexemInfo* mgfParams = mgf->GetItem("Parameters");
    if (!mgfParams->IsNull())
      MGFHashAlgorithm = CipherFactory::OIDToHashAlgorithm(mgfParams->GetItem("Algorithm")->GetAsOID());
  }
  const int64_t saltLength = salt->IsNull() ? 20 : salt->GetAsInteger();
  const int64_t trailerField = trailer->IsNull() ? 0 : trailer->GetAsInteger();
  if (saltLength > INT32_MAX || trailerField > INT32_MAX) throw EJxError(seWrongDataFormat);
  SaltLength = static_cast<int32_t>(saltLength);
  TrailerField = static_cast<int32_t>(trailerField);
}

const TBytes& TJxOAEPParams::GetLabelHash() {
  if (labelHash_.empty() || labelHashKind_ != HashAlgorithm) {
    labelHash_ = CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(label_);
    labelHashKind_ = HashAlgorithm;
  }
  return labelHash_;
}

}  // namespace zq
