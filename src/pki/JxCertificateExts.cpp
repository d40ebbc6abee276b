// The PSS and OAEP parameter records (see the header).
#include "pki/JxCertificateExts.h"

#include "crypto/JxASN1.h"
#include "crypto/JxAlgorithmSupport.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

// The MGF1 hash of a MaskGenAlgorithm node (SHA-1 when it is absent).
uint8_t MGF1Hash(TJxLexemInfo* mgf) {
  if (mgf->IsNull()) return hkSHA1;
  if (mgf->GetItem("Algorithm")->GetAsOID() != kJxMGF1OID) throw EJxError(seUnknownMGFId);
  TJxLexemInfo* params = mgf->GetItem("Parameters");
  return params->IsNull() ? hkSHA1 : CipherFactory::OIDToHashAlgorithm(params->GetItem("Algorithm")->GetAsOID());
}

}  // namespace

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
  MGFHashAlgorithm = MGF1Hash(mgf);
  // The reader takes INTEGER contents as unsigned: a negative salt is
  // told by its sign bit.
  const bool negativeSalt = !salt->IsNull() && !salt->Content().empty() && (salt->Content()[0] & 0x80) != 0;
  const int64_t saltLength = salt->IsNull() ? 20 : salt->GetAsInteger();
  const int64_t trailerField = trailer->IsNull() ? 0 : trailer->GetAsInteger();
  if (negativeSalt || saltLength < 0 || saltLength > INT32_MAX) throw EJxError(seWrongDataFormat);
  if (!trailer->IsNull() && trailerField != 1) throw EJxError(seWrongDataFormat);
  // DER, and nothing after the fields RFC 4055 3.1 names: parameters with
  // more in them would bind a key to what nobody reads (and be written
  // back with it). (Asked after the fields, so an unknown mask generation
  // function is named as such.)
  bool strict = false;
  try {
    TJxASN1Compiler der;
    strict = der.Parse(asn1_RSASSA_PSS_PARAMS_DESC, bytes, TJxASN1Mode::StrictDER);
  } catch (const EJxError&) {
    strict = false;
  }
  if (!strict) throw EJxError(seWrongDataFormat);
  SaltLength = static_cast<int32_t>(saltLength);
  TrailerField = static_cast<int32_t>(trailerField);
}

bool TJxPSSParams::Permits(const TJxPSSParams& signature) const {
  if (HashAlgorithm == hkNone) return true;
  return signature.HashAlgorithm == HashAlgorithm && signature.MGFAlgorithm == MGFAlgorithm &&
         signature.MGFHashAlgorithm == MGFHashAlgorithm && signature.SaltLength >= SaltLength;
}

void TJxOAEPParams::Decode(const TBytes& bytes) {
  if (bytes.empty()) throw EJxError(seInvalidInputArgs);
  TJxASN1Compiler asn;
  if (!asn.Parse(asn1_RSAES_OAEP_PARAMS_DESC, bytes)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo* hash = asn.GetLexem("HashAlgorithm");
  TJxLexemInfo* source = asn.GetLexem("PSourceAlgorithm");
  const uint8_t hashAlgorithm =
      hash->IsNull() ? hkSHA1 : CipherFactory::OIDToHashAlgorithm(hash->GetItem("Algorithm")->GetAsOID());
  const uint8_t mgfHash = MGF1Hash(asn.GetLexem("MaskGenAlgorithm"));
  TBytes label;
  if (!source->IsNull()) {
    if (source->GetItem("Algorithm")->GetAsOID() != kJxPSpecifiedOID) throw EJxError(seWrongDataFormat);
    TJxLexemInfo* value = source->GetItem("Parameters");
    if (!value->IsNull()) label = value->GetAsBytes();
  }
  HashAlgorithm = hashAlgorithm;
  MGFAlgorithm = kJxMGF1OID;
  MGFHashAlgorithm = mgfHash;
  SetLabel(label);
}

const TBytes& TJxOAEPParams::GetLabelHash() {
  if (labelHash_.empty() || labelHashKind_ != HashAlgorithm) {
    labelHash_ = CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(label_);
    labelHashKind_ = HashAlgorithm;
  }
  return labelHash_;
}

}  // namespace zq
