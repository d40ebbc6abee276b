// Writing keys: ExportTo's format choice and checks, the PEM armour with its
// Proc-Type/DEK-Info encryption, the DER writers (PKCS#1, the DSA
// sequences, RFC 5915, SubjectPublicKeyInfo, PKCS#8), encrypted PKCS#8 with
// PBES2, and the EC domain parameters. The SSH-family payloads come from
// JxKeySSH.cpp.
//
// Invariants:
// - Nothing reaches the caller's stream unless the whole output was built:
//   ExportTo writes into a buffer first.
// - Curve25519 keys are written under their own RFC 8410 identifiers,
//   X25519 1.3.101.110 and Ed25519 1.3.101.112, public and private alike.
// - Encrypted PKCS#8 names its PBKDF2 pseudo-random function and key length
//   in the PBES2 parameters (the function DefaultPBKDF2Hash picks for the
//   key length and iteration count), so that every PBES2 reader derives the
//   same key; the storage's readers take the function from there too.
// - Derived keys are wiped as soon as the cipher holds them; files holding
//   a private key are written with mode 0600.
// - Lines end in a bare line feed.
#include <algorithm>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"
#include "pki/JxKey.h"
#include "pki/JxKeyData.h"
#include "pki/JxKeyDerivation.h"
#include "pki/JxKeyFiles.h"
#include "pki/JxSecrets.h"
#include "support/ZqBase64.h"

namespace zq {

using namespace keyfile;

namespace {

// Written into the PBES2 parameters and used for the derivation itself, so both sides stay equal.
// At 10000 it is above the 2048 threshold of DefaultPBKDF2Hash, which leaves the key size to
// decide the digest.
constexpr int32_t kPBES2Iterations = 10000;
// Tag 05 with length 0, an explicit ASN.1 NULL. It is not the same as leaving the parameters out,
// which the encoders below do when given an empty array.
const TBytes kDERNull = {0x05, 0x00};

// Borrows the bytes without copying, so the array must outlive the view.
std::string_view AsText(const TBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// These names go into the DEK-Info line, where a reader picks its cipher by them, so they must
// keep OpenSSL's spelling. A cipher without a name here cannot be used for PEM encryption.
std::string_view PemCipherName(TJxSymmetricAlgorithm cipher) {
  switch (cipher) {
    case TJxSymmetricAlgorithm::saAES256_ctr: return "AES-256-CTR";
    case TJxSymmetricAlgorithm::saAES192_ctr: return "AES-192-CTR";
    case TJxSymmetricAlgorithm::saAES128_ctr: return "AES-128-CTR";
    case TJxSymmetricAlgorithm::saAES256_cbc: return "AES-256-CBC";
    case TJxSymmetricAlgorithm::saAES192_cbc: return "AES-192-CBC";
    case TJxSymmetricAlgorithm::saAES128_cbc: return "AES-128-CBC";
    case TJxSymmetricAlgorithm::saTripleDES_cbc: return "DES-EDE3-CBC";
    default: throw EJxError(seCipherNotSupported);
  }
}

// The OID of a PBES2 PRF by its digest.
std::string_view PRFOID(uint8_t hash) { return hash == hkSHA256 ? "1.2.840.113549.2.9" : "1.2.840.113549.2.7"; }

// "Proc-Type" and "DEK-Info" lines and the empty line after them; data
// padded and encrypted in place.
void WritePEMEncryption(MemoryStream& stream, std::string_view passphrase, TBytes& data, TJxSymmetricAlgorithm cipher) {
  // Looked up first, so an unsupported cipher raises before data is touched. The BEGIN line
  // already written sits in ExportTo's own buffer and is dropped with it.
  const std::string_view name = PemCipherName(cipher);
  const int32_t blockSize = CipherFactory::GetBlockSize(cipher);
  // Serves twice: as the cipher's IV and as the salt of DeriveKey, which uses at most its first 8
  // bytes. An AES IV of 16 bytes gives half of itself as salt, a triple DES IV of 8 bytes all of
  // it.
  const TBytes iv = RandomBytes(static_cast<size_t>(blockSize));
  TBytes key;
  TWipeGuard wipe{&key};
  // The header names only the cipher and the IV, so digest and count are fixed by the format: MD5,
  // applied once per link. A 32-byte key takes two 16-byte digests; a 24-byte key takes one and
  // the first 8 bytes of the next.
  TJxKeyDerivationProcessor::DeriveKey(hkMD5, passphrase, key, false, 1, CipherFactory::GetKeySize(cipher), iv);
  TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipher(cipher, key, iv);
  // The guard above repeats this wipe and matters when the derivation or the cipher's creation
  // throws.
  WipeBytes(key);
  // Padded whatever the mode: a CTR body's readers (OpenSSL's and ours)
  // read the DER by its own length and leave the padding.
  TBytes padded = Pkcs7Pad(data, blockSize);
  // Must come before the move: the assignment gives up the old buffer, and the plain key would
  // stay behind in freed memory.
  WipeBytes(data);
  data = std::move(padded);
  // Padding has made the size a whole number of blocks; 32 bytes with a block of 16 become 48,
  // since a full block is added when nothing is missing. From here on data holds only ciphertext,
  // which WriteArmoured then encodes.
  c->Encrypt(data.data(), data.data(), static_cast<int32_t>(data.size()));
  TStreamUtils::WriteLine(stream, "Proc-Type: 4,ENCRYPTED");
  TStreamUtils::WriteLine(stream, "DEK-Info: " + std::string(name) + "," + BytesToLowerHex(iv));
  TStreamUtils::WriteLine(stream, "");
}

// A PKCS#8 PrivateKeyInfo of version 0.
TBytes EncodePKCS8(std::string_view oid, const TBytes& parameters, const TBytes& privateKey) {
  TJxASN1Compiler asn;
  asn.Compile(asn1_PKCS8_KEY_DESC);
  asn.GetLexem("Version")->SetAsInteger(0);
  asn.GetLexem("PrivateKeyAlgorithm")->GetItem("Algorithm")->SetAsOID(oid);
  // Empty means absent, as RFC 8410 demands for Curve25519 keys. Callers that need a NULL pass
  // kDERNull.
  if (!parameters.empty()) asn.GetLexem("Parameters")->SetEncodedValue(parameters);
  asn.GetLexem("PrivateKey")->SetAsBytes(privateKey);
  return asn.Encode();
}

// A SubjectPublicKeyInfo.
TBytes EncodeSPKI(std::string_view oid, const TBytes& parameters, const TBytes& publicKey) {
  TJxASN1Compiler asn;
  asn.Compile(asn1_EC_PUBLIC_KEY_DESC);
  asn.GetLexem("Algorithm")->GetItem("Algorithm")->SetAsOID(oid);
  if (!parameters.empty()) asn.GetLexem("Parameters")->SetEncodedValue(parameters);
  asn.GetLexem("SubjectPublicKey")->SetAsBytes(publicKey);
  return asn.Encode();
}

// Every big number of the RSA and DSA forms passes through here, so a key lacking one of its parts
// raises seBrokenKey instead of being written incomplete. The temporary bytes are wiped for public
// numbers too, because the helper does not know which kind it was given.
void SetBig(TJxASN1Compiler& asn, std::string_view name, const std::unique_ptr<TBigInteger>& value) {
  if (!value) throw EJxError(seBrokenKey);
  TBytes bytes = value->GetBytes();
  asn.GetLexem(name)->SetAsBigInteger(bytes);
  WipeBytes(bytes);
}

}  // namespace

// --- the key's DER forms ------------------------------------------------------------------

TBytes TJxKey::PrivateECBytes() const {
  // The private half is a variant: a big integer is converted by the curve's IntegerToFieldBytes,
  // a 32-byte field is returned as it is stored, and any other content means there is no private
  // half. The result is secret, and the callers put it under a TWipeGuard.
  if (const auto* d = std::get_if<TBigInteger>(&ec_.PrivateKey)) return ec_.ECCryptography->IntegerToFieldBytes(*d);
  if (const auto* x = std::get_if<T32BytesField>(&ec_.PrivateKey)) return x->GetBytes();
  throw EJxError(seKeyNotPrivate);
}

// Writes a named curve as its OID alone and any other curve as explicit parameters: field,
// coefficients, base point and order. Only the big-integer curve class carries these values, so
// the Curve25519 keys must be branched off before this call, as both callers do.
void TJxKey::EncodeECParameters(TBytes& data) {
  const auto* curve = dynamic_cast<const TJxECCryptographyBI*>(ec_.ECCryptography.get());
  if (curve == nullptr) throw EJxError(seUnsupportedECParameters);
  TJxASN1Compiler asn;
  asn.Compile(asn1_EC_DOMAIN_PARAMS_DESC);
  if (curve->NamedCurve) {
    asn.GetLexem("Named")->SetAsOID(TCipherSuites::CurveToOID(ec_.CurveName));
    data = asn.Encode();
    return;
  }
  asn.GetLexem("Version")->SetAsInteger(1);
  if (curve->IsBinaryField()) {
    asn.GetLexem("FieldType")->SetAsOID("1.2.840.10045.1.2");
    // The list has one entry per term, the constant included, so three entries mean a trinomial
    // and the other branch expects five. For x^233 + x^74 + 1 it is 233, 74, 0, giving M 233 and
    // Trinomial 74.
    const std::vector<int32_t>& exponents = curve->P->GetPolynomialExponents();  // highest first
    asn.GetLexem("M")->SetAsInteger(exponents.front());
    if (exponents.size() == 3) {
      asn.GetLexem("Basis")->SetAsOID("1.2.840.10045.1.2.3.2");
      asn.GetLexem("Trinomial")->SetAsInteger(exponents[1]);
    } else {
      asn.GetLexem("Basis")->SetAsOID("1.2.840.10045.1.2.3.3");
      // The standard wants k1 < k2 < k3 while the list descends, hence the reversed indexes: x^163
      // + x^7 + x^6 + x^3 + 1 is listed as 163, 7, 6, 3, 0 and gives k1 3, k2 6, k3 7.
      asn.GetLexem("k1")->SetAsInteger(exponents[3]);
      asn.GetLexem("k2")->SetAsInteger(exponents[2]);
      asn.GetLexem("k3")->SetAsInteger(exponents[1]);
    }
  } else {
    asn.GetLexem("FieldType")->SetAsOID("1.2.840.10045.1.1");
    asn.GetLexem("PrimeP")->SetAsBigInteger(curve->IntegerToFieldBytes(*curve->P));
  }
  asn.GetLexem("A")->SetAsBytes(curve->A->GetBytes());
  asn.GetLexem("B")->SetAsBytes(curve->B->GetBytes());
  if (!curve->Seed.empty()) asn.GetLexem("Seed")->SetAsBytes(curve->Seed);
  asn.GetLexem("Base")->SetAsBytes(curve->EncodePoint(*curve->G));
  asn.GetLexem("Order")->SetAsBigInteger(curve->N->GetBytes());
  // Optional in the structure, like the seed; a value of 0 or less leaves it out.
  if (curve->Cofactor > 0) asn.GetLexem("Cofactor")->SetAsInteger(curve->Cofactor);
  data = asn.Encode();
}

// Builds the body of the traditional forms. The passphrase and cipher reach only the private
// Ed25519 branch, whose OpenSSH container does its own encryption; the RSA, DSA and other EC
// results are plain DER, which WriteArmoured encrypts at the PEM level. The caller wipes data.
void TJxKey::ExportToASN1(bool publicOnly, std::string_view passphrase, TJxSymmetricAlgorithm cipher, TBytes& data) {
  // The mutex has to be recursive: ExportTo holds it when it gets here, and so does ExportToPKCS8
  // when BuildPKCS8 calls back for an RSA key.
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!Ready()) throw EJxError(seKeyNotReady);
  if (!publicOnly && !GetIsPrivate()) throw EJxError(seKeyNotPrivate);
  TJxASN1Compiler asn;
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaRSA: {
      const TRSAData& r = *rsa_;
      asn.Compile(publicOnly ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
      SetBig(asn, "PubMod", r.PubMod);
      SetBig(asn, "PubExp", r.PubExp);
      if (!publicOnly) {
        // Version 0 is the two-prime form of PKCS#1. The public sequence has no version, so it is
        // set only here.
        asn.GetLexem("Version")->SetAsInteger(0);
        SetBig(asn, "D", r.D);
        SetBig(asn, "P", r.P);
        SetBig(asn, "Q", r.Q);
        SetBig(asn, "DP", r.DP);
        SetBig(asn, "DQ", r.DQ);
        SetBig(asn, "U", r.U);
      }
      data = asn.Encode();
      return;
    }
    case TJxAsymmetricAlgorithm::aaDSA: {
      const TDSAData& d = *dsa_;
      asn.Compile(publicOnly ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC);
      SetBig(asn, "P", d.P);
      SetBig(asn, "Q", d.Q);
      SetBig(asn, "G", d.G);
      SetBig(asn, "Y", d.Y);
      if (!publicOnly) {
        asn.GetLexem("Version")->SetAsInteger(0);
        SetBig(asn, "X", d.X);
      }
      data = asn.Encode();
      return;
    }
    case TJxAsymmetricAlgorithm::aaEC: {
      const TBytes point = ec_.ECCryptography->EncodePoint(*ec_.PublicPoint);
      // Curve25519 keys leave before EncodeECParameters, which would refuse them: their OID
      // already names the curve.
      if (IsEd25519() || IsX25519()) {
        if (publicOnly) {
          data = EncodeSPKI(IsEd25519() ? "1.3.101.112" : "1.3.101.110", {}, point);
        } else if (IsEd25519()) {
          ExportOpenSSH(passphrase, cipher, data);
        } else {
          data = BuildPKCS8();
        }
        return;
      }
      TBytes parameters;
      EncodeECParameters(parameters);
      if (publicOnly) {
        data = EncodeSPKI("1.2.840.10045.2.1", parameters, point);
        return;
      }
      TBytes d = PrivateECBytes();
      TWipeGuard wipe{&d};
      asn.Compile(asn1_EC_PRIVATE_KEY_DESC);
      asn.GetLexem("Version")->SetAsInteger(1);
      asn.GetLexem("PrivateKey")->SetAsBytes(d);
      // In this standalone form the curve has to be stated inside the structure, since nothing
      // around it names one.
      asn.GetLexem("Params")->SetEncodedValue(parameters);
      asn.GetLexem("PublicKey")->SetAsBytes(point);
      data = asn.Encode();
      return;
    }
  }
}

// Puts the algorithm and its parameters outside and the bare private key inside. It checks nothing
// and takes no lock: its callers have already done both, and a key without a private half would
// fail only deep inside.
TBytes TJxKey::BuildPKCS8() {
  TJxASN1Compiler inner;
  TBytes privateKey, parameters;
  TWipeGuard wipe{&privateKey};
  std::string_view oid;
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaRSA: {
      // The cipher argument only fills its place; the RSA branch does not use it.
      ExportToASN1(false, {}, TJxSymmetricAlgorithm::saAES256_cbc, privateKey);  // RSAPrivateKey
      // The PKCS#1 body is the same for both kinds of RSA key. Only the OID and its parameters
      // tell that a key is bound to PSS, so losing them would turn it into an ordinary RSA key.
      if (rsa_->PSSOnly) {
        oid = "1.2.840.113549.1.1.10";
        parameters = rsa_->PSSParamsDer;  // absent when the key names none
      } else {
        oid = "1.2.840.113549.1.1.1";
        parameters = kDERNull;
      }
      break;
    }
    case TJxAsymmetricAlgorithm::aaDSA: {
      const TDSAData& d = *dsa_;
      TJxASN1Compiler pqg;
      // P, Q and G become the algorithm's parameters, which leaves only X for the private part; Y
      // is not written in this form.
      pqg.Compile(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC);
      SetBig(pqg, "P", d.P);
      SetBig(pqg, "Q", d.Q);
      SetBig(pqg, "G", d.G);
      parameters = pqg.Encode();
      inner.Compile(asn1_DSA_PRIVATE_KEY_PKCS8_DESC);
      SetBig(inner, "X", d.X);
      privateKey = inner.Encode();
      oid = "1.2.840.10040.4.1";
      break;
    }
    case TJxAsymmetricAlgorithm::aaEC: {
      TBytes d = PrivateECBytes();
      TWipeGuard wipeD{&d};
      if (IsEd25519() || IsX25519()) {
        // RFC 8410 wraps the key twice: the 32 bytes become an OCTET STRING of 34 (04 20 and the
        // key), and that encoding is then the content of the outer PrivateKey field.
        inner.Compile(asn1_EC_POINT_DESC);
        inner.GetRoot()->SetAsBytes(d);
        privateKey = inner.Encode();
        oid = IsEd25519() ? "1.3.101.112" : "1.3.101.110";
        break;
      }
      // The curve goes into the algorithm's parameters here, so Params inside the private
      // structure stays unset, unlike in ExportToASN1.
      EncodeECParameters(parameters);
      inner.Compile(asn1_EC_PRIVATE_KEY_DESC);
      inner.GetLexem("Version")->SetAsInteger(1);
      inner.GetLexem("PrivateKey")->SetAsBytes(d);
      inner.GetLexem("PublicKey")->SetAsBytes(ec_.ECCryptography->EncodePoint(*ec_.PublicPoint));
      privateKey = inner.Encode();
      oid = "1.2.840.10045.2.1";
      break;
    }
  }
  return EncodePKCS8(oid, parameters, privateKey);
}

void TJxKey::ExportToPKCS8(TBytes& data) {
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!Ready()) throw EJxError(seKeyNotReady);
  if (!GetIsPrivate()) throw EJxError(seKeyNotPrivate);
  data = BuildPKCS8();
}

void TJxKey::ExportToEncryptedPKCS8(std::string_view passphrase, TJxSymmetricAlgorithm cipher, TBytes& data) {
  // Done first, so that an unsupported cipher raises before any private bytes are produced.
  const std::string oid(CipherFactory::CipherToOID(cipher));  // seCipherNotSupported for the others
  const int32_t blockSize = CipherFactory::GetBlockSize(cipher), keySize = CipherFactory::GetKeySize(cipher);
  TBytes plain;
  TWipeGuard wipePlain{&plain};
  ExportToPKCS8(plain);
  TBytes padded = Pkcs7Pad(plain, blockSize);
  TWipeGuard wipePadded{&padded};
  // Salt and IV are independent random values, both one block long: 8 bytes for triple DES, 16 for
  // AES.
  const TBytes salt = RandomBytes(static_cast<size_t>(blockSize));
  const TBytes iv = RandomBytes(static_cast<size_t>(blockSize));
  // With 10000 iterations a 32-byte key gets SHA-256, while keys of 16 or 24 bytes get SHA-1.
  const uint8_t prf = TJxKeyDerivationProcessor::DefaultPBKDF2Hash(kPBES2Iterations, keySize);
  TBytes key;
  TWipeGuard wipeKey{&key};
  TJxKeyDerivationProcessor::PBKDF2(passphrase, salt, key, kPBES2Iterations, keySize, prf);
  TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipher(cipher, key, iv);
  WipeBytes(key);
  // Encrypts in place, so padded is ciphertext when it is stored as EncryptedData below.
  c->Encrypt(padded.data(), padded.data(), static_cast<int32_t>(padded.size()));

  TJxASN1Compiler asn;
  asn.Compile(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC);
  asn.GetLexem("Salt")->SetAsBytes(salt);
  asn.GetLexem("Iters")->SetAsInteger(kPBES2Iterations);
  asn.GetLexem("KeyLength")->SetAsInteger(keySize);
  // Must name the digest the key was really derived with. PRFOID knows just the two that
  // DefaultPBKDF2Hash can return and maps everything but SHA-256 to hmacWithSHA1, so a third
  // digest needs an entry there.
  asn.GetLexem("PrfAlgorithm")->SetAsOID(PRFOID(prf));
  asn.GetLexem("PrfParameters")->SetEncodedValue(kDERNull);
  asn.GetLexem("Algo")->SetAsOID(oid);
  asn.GetLexem("IV")->SetAsBytes(iv);
  asn.GetLexem("EncryptedData")->SetAsBytes(padded);
  data = asn.Encode();
}

// --- ExportTo -------------------------------------------------------------------------------

void TJxKey::ExportTo(MemoryStream& stream, bool publicKeyOnly, std::string_view passphrase,
                      TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment) {
  if (!Ready()) throw EJxError(seKeyNotReady);
  // A range check by rank: it relies on kfPEM being the highest format value.
  if (keyFormat > kfPEM) throw EJxError(seInvalidInputArgs);
  if (publicKeyOnly) {
    if (keyFormat != kfDefault && keyFormat != kfIETF && keyFormat != kfPEM)
      throw EJxError(seNotCompatibleFormatWithPublicKeyOnly);
    if (!passphrase.empty()) throw EJxError(seNotCompatibleFormatWithPassphrase);
  } else if (!GetIsPrivate()) {
    throw EJxError(seKeyNotPrivate);
  }
  // The plain PKCS#8 forms refuse a passphrase, so a caller who gave one never gets an unencrypted
  // key without noticing.
  if (!passphrase.empty() && (keyFormat == kfPKCS8DER || keyFormat == kfPKCS8))
    throw EJxError(seNotCompatibleFormatWithPassphrase);
  if (!comment.empty() && !publicKeyOnly && keyFormat != kfIETF) throw EJxError(seNotCompatibleFormatWithComment);

  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  MemoryStream out;
  try {
    WriteArmoured(out, publicKeyOnly, passphrase, cipher, keyFormat, comment);
  } catch (...) {
    // A failed export may already have left key text in the buffer.
    WipeBytes(out.GetBuffer());
    throw;
  }
  stream.Write(out.GetBuffer(), 0, out.Length());
  WipeBytes(out.GetBuffer());
}

// The switch fills data and label and sets the two armour flags; the common tail then writes the
// armour around them. Raw DER and the one-line public key have no armour and return from inside
// the switch.
void TJxKey::WriteArmoured(MemoryStream& stream, bool publicKeyOnly, std::string_view passphrase,
                           TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment) {
  TBytes data;
  TWipeGuard wipe{&data};
  std::string label;
  bool ssh2Armour = false, pemEncryption = false;
  switch (keyFormat) {
    case kfPKCS8DER:
      ExportToPKCS8(data);
      stream.Write(data, 0, static_cast<int64_t>(data.size()));
      return;
    case kfPKCS8:
      ExportToPKCS8(data);
      label = "PRIVATE KEY";
      break;
    case kfPKCS8Encrypted:
      ExportToEncryptedPKCS8(passphrase, cipher, data);
      label = "ENCRYPTED PRIVATE KEY";
      break;
    case kfIETF:
      ssh2Armour = true;
      if (publicKeyOnly) {
        GetSSHBlob(data);
        label = "SSH2 PUBLIC KEY";
      } else {
        if (algorithm_ == TJxAsymmetricAlgorithm::aaEC) throw EJxError(seNotCompatibleFormatWithECKey);
        // The ssh.com form would leave an RSASSA-PSS key an unbound RSA key.
        if (IsPSSKey())
          throw EJxError(std::string("An RSASSA-PSS key has no ssh.com form"), seWrongDataFormat);
        // The cipher counts only when there is a passphrase to encrypt with, so an unencrypted
        // export accepts any value.
        if (!passphrase.empty() && cipher != TJxSymmetricAlgorithm::saTripleDES_cbc)
          throw EJxError(seCipherNotSupported);
        ExportIETF(passphrase, data);
        // The ssh.com format uses this label even when no passphrase was given.
        label = "SSH2 ENCRYPTED PRIVATE KEY";
      }
      break;
    case kfDefault:
      // A public key in the default format is a single line of text; a private one goes on as
      // kfPEM.
      if (publicKeyOnly) {
        GetSSHBlob(data);
        WritePublicKeyLine(stream, data, comment);
        return;
      }
      [[fallthrough]];
    case kfPEM:
      if (!publicKeyOnly && (IsX25519() || IsPSSKey())) {
        // An X25519 key has no traditional or OpenSSH form of its own, nor
        // an RSASSA-PSS key one that keeps its parameters.
        if (passphrase.empty()) {
          ExportToPKCS8(data);
          label = "PRIVATE KEY";
        } else {
          ExportToEncryptedPKCS8(passphrase, cipher, data);
          label = "ENCRYPTED PRIVATE KEY";
        }
        break;
      }
      ExportToASN1(publicKeyOnly, passphrase, cipher, data);
      switch (algorithm_) {
        case TJxAsymmetricAlgorithm::aaRSA: label = publicKeyOnly ? "RSA PUBLIC KEY" : "RSA PRIVATE KEY"; break;
        case TJxAsymmetricAlgorithm::aaDSA: label = publicKeyOnly ? "DSA PUBLIC KEY" : "DSA PRIVATE KEY"; break;
        case TJxAsymmetricAlgorithm::aaEC:
          // A public EC key is labelled without its algorithm because its body is a
          // SubjectPublicKeyInfo, which names the algorithm itself.
          label = publicKeyOnly ? "PUBLIC KEY" : IsEd25519() ? "OPENSSH PRIVATE KEY" : "EC PRIVATE KEY";
          break;
      }
      // Ed25519 is left out because ExportOpenSSH was already given the passphrase; PEM encryption
      // on top would encrypt the body twice.
      pemEncryption = !publicKeyOnly && !passphrase.empty() && !IsEd25519();
      break;
  }

  TStreamUtils::WriteLine(stream, ssh2Armour ? SSH2Line("BEGIN", label) : PemLine("BEGIN", label));
  // Has to stand between the BEGIN line and the encoding: it writes the header lines and replaces
  // data with the ciphertext that is encoded next.
  if (pemEncryption) WritePEMEncryption(stream, passphrase, data, cipher);
  const int32_t lineLength = ssh2Armour && !publicKeyOnly ? 70 : 64;
  if (!comment.empty()) WriteLines(stream, "Comment: " + std::string(comment), true, lineLength);
  // The Base64 text of an unencrypted key is as secret as the key, so it gets a guard too.
  TBytes b64 = TBase64::Encode(data);
  TWipeGuard wipeText{&b64};
  WriteLines(stream, AsText(b64), false, lineLength);
  TStreamUtils::WriteLine(stream, ssh2Armour ? SSH2Line("END", label) : PemLine("END", label));
}

void TJxKey::ExportToFile(const std::string& fileName, bool publicKeyOnly, std::string_view passphrase,
                          TJxSymmetricAlgorithm cipher, TJxKeyFormat keyFormat, std::string_view comment) {
  // The export is finished in memory before the file is opened, so a refused format or a broken
  // key leaves an existing file as it was.
  MemoryStream stream;
  ExportTo(stream, publicKeyOnly, passphrase, cipher, keyFormat, comment);
  TBytes bytes(stream.GetBuffer().begin(), stream.GetBuffer().begin() + stream.Length());
  TWipeGuard wipe{&bytes};
  // Wiped before the write, which can throw; the copy in bytes is covered by its guard.
  WipeBytes(stream.GetBuffer());
  WriteKeyFile(fileName, bytes, !publicKeyOnly);
}

}  // namespace zq
