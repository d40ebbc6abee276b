// Reading keys: the format detection of ImportFromStream, the PEM armour
// with its Proc-Type/DEK-Info encryption, the DER structures (PKCS#1, the
// DSA sequences, RFC 5915, SubjectPublicKeyInfo, PKCS#8 plain and
// encrypted), EC domain parameters, the Curve25519 forms of RFC 8410, and
// the public keys of certificates. The SSH-family payloads are read in
// JxKeySSH.cpp, the Microsoft blobs in JxKeyMSBlob.cpp.
//
// Invariants: every reader frees the key's data first and ends with the key
// Ready or without data. An encrypted body whose plain text does not check
// out (padding, DER shape) is a wrong password, reported once and alike for
// every format (keyfile::RaiseDecryptionFailed). Private keys read from
// files are checked for consistency before they become Ready: an RSA key's
// modulus must be the product of its odd primes and its exponents inverse
// modulo each prime minus one, a DSA key's stored Y must be G^X mod P. A
// Weierstrass EC key's public point is not read from the file at all: it
// is computed again as the private value times G, so a stored point that
// disagrees is simply not used; a Curve25519 key's optional PKCS#8 public
// key must be the one its private value gives.
// Explicit EC domain parameters (kMaxExplicitFieldBits), RSA moduli and DSA
// primes (kMaxKeyFieldBits) are bounded so that a crafted file cannot make
// the arithmetic on them run for hours.
#include <algorithm>
#include <atomic>
#include <functional>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"
#include "pki/JxKey.h"
#include "pki/JxKeyData.h"
#include "pki/JxKeyDerivation.h"
#include "pki/JxKeyFiles.h"
#include "pki/JxSecrets.h"
#include "support/ByteIO.h"
#include "support/ZqBase64.h"

namespace zq {

using namespace keyfile;

namespace {

std::atomic<TJxKey::TEnvelopeReader> gEnvelopeReader{nullptr};

// Larger explicit fields than any standard curve (sect571 is the largest).
constexpr int kMaxExplicitFieldBits = 1024;
// The largest RSA modulus and DSA prime a key file may hold (OpenSSL's own
// limit for RSA): a file cannot make the completion of a key run for hours.
constexpr int kMaxKeyFieldBits = 16384;

constexpr std::string_view kOIDRSA = "1.2.840.113549.1.1.1";
constexpr std::string_view kOIDRSASSAPSS = "1.2.840.113549.1.1.10";
constexpr std::string_view kOIDDSA = "1.2.840.10040.4.1";
constexpr std::string_view kOIDEC = "1.2.840.10045.2.1";
constexpr std::string_view kOIDECRestricted = "1.2.840.10045.2.2";
constexpr std::string_view kOIDCurve25519 = "1.3.101.100";
constexpr std::string_view kOIDX25519 = "1.3.101.110";
constexpr std::string_view kOIDEd25519 = "1.3.101.112";
constexpr std::string_view kOIDPrimeField = "1.2.840.10045.1.1";
constexpr std::string_view kOIDBinaryField = "1.2.840.10045.1.2";

std::string_view AsText(const TBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The encoded value of an optional node; empty when absent.
TBytes EncodedOrEmpty(TJxLexemInfo* node) { return node && !node->IsNull() ? node->GetEncodedValue() : TBytes(); }

// Whether decrypted bytes begin with a DER SEQUENCE whose end lies within
// them and leaves at most maxTrailing bytes (block padding kept in the
// text) after it: what every decrypted key body must look like.
bool LooksLikeDER(const TBytes& data, size_t maxTrailing) {
  try {
    ByteReader r(data.data(), data.size());
    if (r.U8() != 0x30) return false;
    size_t length = r.U8();
    if (length & 0x80) {
      const size_t n = length & 0x7F;
      if (n == 0 || n > 4) return false;
      length = static_cast<size_t>(r.BE(n));
    }
    if (length > r.Remaining()) return false;
    return r.Remaining() - length <= maxTrailing;
  } catch (const EReadPastEnd&) {
    return false;
  }
}

// The DEK-Info cipher names of traditional PEM encryption.
struct TPemCipher {
  std::string_view name;
  TJxSymmetricAlgorithm algorithm;
};
constexpr TPemCipher kPemCiphers[] = {
    {"DES-EDE3-CBC", TJxSymmetricAlgorithm::saTripleDES_cbc}, {"AES-128-CBC", TJxSymmetricAlgorithm::saAES128_cbc},
    {"AES-192-CBC", TJxSymmetricAlgorithm::saAES192_cbc},     {"AES-256-CBC", TJxSymmetricAlgorithm::saAES256_cbc},
    {"AES-128-CTR", TJxSymmetricAlgorithm::saAES128_ctr},     {"AES-192-CTR", TJxSymmetricAlgorithm::saAES192_ctr},
    {"AES-256-CTR", TJxSymmetricAlgorithm::saAES256_ctr},
};

// The body of an armoured block from the line after lines[begin] up to the
// line that starts with endMarker: header lines (with ":", continued by a
// trailing "\") are skipped but for "Comment:", the rest is Base64.
TBytes ReadKeyArmourBody(const std::vector<std::string>& lines, size_t begin, std::string_view endMarker,
                      std::string& comment) {
  std::string body;
  for (size_t i = begin + 1; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (StartsWith(line, endMarker)) {
      const TBytes data = TBase64::Decode(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      return data;
    }
    if (line.find(':') != std::string_view::npos) {
      std::string header(line);
      while (!header.empty() && header.back() == '\\' && i + 1 < lines.size()) {
        header.pop_back();
        header.append(Trim(lines[++i]));
      }
      if (StartsWith(header, "Comment:")) comment = std::string(Trim(std::string_view(header).substr(8)));
      continue;
    }
    body.append(line).push_back('\n');
  }
  throw EJxError(seBrokenKey);
}

// ReadArmourBody, decrypting a body under "Proc-Type: 4,ENCRYPTED" and
// "DEK-Info: <cipher>,<IV>". Answers whether the body was encrypted; the
// caller reports a plain text that does not parse as a wrong password.
bool ReadKeyPEMBody(const std::vector<std::string>& lines, size_t begin, std::string_view password, TBytes& data,
                 std::string& comment, std::string_view endMarker) {
  if (lines.size() - begin < 4 || !StartsWith(Trim(lines[begin + 1]), "Proc-Type: 4,ENCRYPTED")) {
    data = ReadKeyArmourBody(lines, begin, endMarker, comment);
    return false;
  }
  const std::string_view dek = Trim(lines[begin + 2]);
  if (!StartsWith(dek, "DEK-Info: ")) throw EJxError(seCipherNotSupported);
  const size_t comma = dek.find(',');
  if (comma == std::string_view::npos) throw EJxError(seBrokenKey);
  const std::string_view name = Trim(dek.substr(10, comma - 10));
  const TPemCipher* cipher = nullptr;
  for (const auto& c : kPemCiphers)
    if (c.name == name) cipher = &c;
  if (cipher == nullptr) throw EJxError(seCipherNotSupported);
  const TBytes iv = ParseHex(Trim(dek.substr(comma + 1)));
  const int32_t blockSize = CipherFactory::GetBlockSize(cipher->algorithm);
  if (static_cast<int32_t>(iv.size()) != blockSize) throw EJxError(seBrokenKey);

  TBytes key;
  TWipeGuard wipe{&key};
  TJxKeyDerivationProcessor::DeriveKey(hkMD5, password, key, false, 1, CipherFactory::GetKeySize(cipher->algorithm),
                                       iv);
  TRef<TSymmetricAlgorithm> c = CipherFactory::CreateCipher(cipher->algorithm, key, iv);
  WipeBytes(key);
  data = ReadKeyArmourBody(lines, begin, endMarker, comment);
  if (data.empty()) RaiseDecryptionFailed(password);
  c->Decrypt(data.data(), data.data(), static_cast<int32_t>(data.size()));
  // CBC bodies carry PKCS#7 padding; OpenSSL's CTR bodies none, ours one
  // block at most.
  if (c->GetMode() == TSymmetricAlgorithm::ModeCBC) {
    try {
      const size_t plain = Pkcs7Unpad(data.data(), data.size(), blockSize);
      WipeMemory(data.data() + plain, data.size() - plain);
      data.resize(plain);
    } catch (const Exception&) {
      WipeBytes(data);
      RaiseDecryptionFailed(password);
    }
  }
  if (!LooksLikeDER(data, static_cast<size_t>(blockSize))) {
    WipeBytes(data);
    RaiseDecryptionFailed(password);
  }
  return true;
}

// A SubjectPublicKeyInfo's key is a whole number of octets: a BIT STRING
// with unused bits holds no DER key.
bool WholeOctets(const TJxLexemInfo* bitString) {
  const auto content = bitString->Content();
  return !content.empty() && content[0] == 0;
}

// The BIT STRING of a parsed SubjectPublicKeyInfo (the second element of
// its top-level SEQUENCE).
const TJxLexemInfo* SPKIBitString(const TJxASN1Compiler& asn) {
  const auto* top = dynamic_cast<const TJxComplexLexemInfo*>(asn.GetRoot());
  return top && top->GetChildCount() > 1 ? top->GetChild(1) : nullptr;
}

// The RSA and DSA values of a parsed structure, by the engine's field names;
// the private ones when asked for.
TJxRSAParameters RSAParametersOf(TJxASN1Compiler& asn, bool withPrivate) {
  TJxRSAParameters p;
  p.PubMod = BigOf(asn.GetLexem("PubMod"));
  p.PubExp = BigOf(asn.GetLexem("PubExp"));
  if (withPrivate) {
    p.D = BigOf(asn.GetLexem("D"));
    p.P = BigOf(asn.GetLexem("P"));
    p.Q = BigOf(asn.GetLexem("Q"));
    p.U = BigOf(asn.GetLexem("U"));
  }
  return p;
}

TJxDSAParameters DSAParametersOf(TJxASN1Compiler& asn, bool withY, bool withX) {
  TJxDSAParameters p;
  p.P = BigOf(asn.GetLexem("P"));
  p.Q = BigOf(asn.GetLexem("Q"));
  p.G = BigOf(asn.GetLexem("G"));
  if (withY) p.Y = BigOf(asn.GetLexem("Y"));
  if (withX) p.X = BigOf(asn.GetLexem("X"));
  return p;
}

TJxECCryptographyBI* AsWeierstrass(const std::shared_ptr<TJxCustomECCryptography>& curve) {
  return dynamic_cast<TJxECCryptographyBI*>(curve.get());
}

}  // namespace

const char* TJxKey::WrongPasswordMessage() { return "Key is broken: the password is wrong or the key is damaged"; }

TJxKey::TEnvelopeReader TJxKey::SetEnvelopeReader(TEnvelopeReader reader) { return gEnvelopeReader.exchange(reader); }

// --- format detection ---------------------------------------------------------------

void TJxKey::ImportFromStream(MemoryStream& stream, std::string_view password) {
  std::string comment;
  ImportFromStream(stream, password, comment);
}

void TJxKey::ImportFromStream(MemoryStream& stream, std::string_view password, std::string& comment) {
  comment.clear();
  RunImport(true, [&] { ImportFromStreamLocked(stream, password, comment); });
}

void TJxKey::RunImport(bool lockAndSave, const std::function<void()>& read) {
  {
    std::unique_lock<std::recursive_mutex> guard(ItemLock(), std::defer_lock);
    if (lockAndSave) guard.lock();
    SetReady(false);
    try {
      read();
      CheckImported();
      CheckPublicValues();
    } catch (...) {
      FreeData();
      SetReadyFlag(false);
      throw;
    }
  }
  if (lockAndSave) SaveToStorage();
}

void TJxKey::ImportFromFile(const std::string& fileName, std::string_view password) {
  std::string comment;
  ImportFromFileWithComment(fileName, password, comment);
}

void TJxKey::ImportFromFileWithComment(const std::string& fileName, std::string_view password, std::string& comment) {
  TBytes bytes = ReadKeyFile(fileName);
  TWipeGuard wipe{&bytes};
  MemoryStream stream;
  stream.Write(bytes, 0, static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  try {
    ImportFromStream(stream, password, comment);
  } catch (...) {
    WipeBytes(stream.GetBuffer());
    throw;
  }
  WipeBytes(stream.GetBuffer());
}

void TJxKey::ImportFromStreamLocked(MemoryStream& stream, std::string_view password, std::string& comment) {
  if (stream.Position() >= stream.Length())
    throw EJxError(std::string(JxErrorMessage(seBrokenKey)) + ": Stream.Position = Stream.Size", seBrokenKey);
  const int64_t start = stream.Position();
  TBytes bytes(static_cast<size_t>(std::min(stream.Length() - start, kMaxKeyFileSize)));
  TWipeGuard wipeBytes{&bytes};
  stream.Read(bytes, 0, static_cast<int64_t>(bytes.size()));

  std::string_view text = AsText(bytes);
  size_t at = text.find("-----BEGIN ");
  if (at == std::string_view::npos) at = text.find("---- BEGIN ");
  if (at != std::string_view::npos) text = text.substr(at);
  // Only texts are split into lines: binary DER needs its first line alone.
  const size_t firstEnd = text.find_first_of("\r\n");
  const std::string first(Trim(text.substr(0, firstEnd)));

  std::vector<std::string> lines;
  auto allLines = [&]() -> const std::vector<std::string>& {
    if (lines.empty()) lines = SplitLines(text);
    return lines;
  };
  TBytes data;
  TWipeGuard wipeData{&data};

  if (StartsWith(first, "PuTTY-User-Key-File-3") || StartsWith(first, "PuTTY-User-Key-File-2")) {
    ImportPuTTY(allLines(), password, comment);
    return;
  }
  if (StartsWith(first, "ssh-rsa") || StartsWith(first, "ssh-dss") || StartsWith(first, "ecdsa") ||
      StartsWith(first, "ssh-ed25519")) {
    ParsePublicKeyLine(first, comment, data);
    ImportSSHBlob(data);
    return;
  }

  // A traditional PEM key: ReadPEMBody, then the DER reader; a decrypted
  // body that does not read is a wrong password.
  auto pemKey = [&](std::string_view label, const std::function<void()>& read) {
    const bool encrypted = ReadKeyPEMBody(allLines(), 0, password, data, comment, PemLine("END", label));
    try {
      read();
    } catch (const EJxError&) {
      if (encrypted && !Ready()) RaiseDecryptionFailed(password);
      throw;
    }
    if (encrypted && !Ready()) RaiseDecryptionFailed(password);
  };
  auto armour = [&](std::string_view endMarker) { data = ReadKeyArmourBody(allLines(), 0, endMarker, comment); };

  using AA = TJxAsymmetricAlgorithm;
  struct TTraditional {
    std::string_view label;
    AA algorithm;
    bool publicOnly;
  };
  static constexpr TTraditional kTraditional[] = {
      {"RSA PRIVATE KEY", AA::aaRSA, false}, {"RSA PUBLIC KEY", AA::aaRSA, true},
      {"DSA PRIVATE KEY", AA::aaDSA, false}, {"DSA PUBLIC KEY", AA::aaDSA, true},
      {"EC PRIVATE KEY", AA::aaEC, false},
  };
  for (const auto& t : kTraditional) {
    if (first != PemLine("BEGIN", t.label)) continue;
    if (t.publicOnly) {
      armour(PemLine("END", t.label));
      ImportFromASN1(data, t.algorithm, true);
    } else {
      pemKey(t.label, [&] { ImportFromASN1(data, t.algorithm, false); });
    }
    return;
  }
  if (first == PemLine("BEGIN", "OPENSSH PRIVATE KEY")) {
    ReadKeyPEMBody(allLines(), 0, password, data, comment, PemLine("END", "OPENSSH PRIVATE KEY"));
    ImportOpenSSH(data, password);
    return;
  }
  if (first == PemLine("BEGIN", "EC PARAMETERS")) {
    const std::vector<std::string>& all = allLines();
    std::string ignored;
    const TBytes parameters = ReadKeyArmourBody(all, 0, PemLine("END", "EC PARAMETERS"), ignored);
    size_t next = 1;
    while (next < all.size() && !StartsWith(Trim(all[next]), PemLine("END", "EC PARAMETERS"))) ++next;
    ++next;
    if (next >= all.size() || Trim(all[next]) != PemLine("BEGIN", "EC PRIVATE KEY")) throw EJxError(seBrokenKey);
    const bool encrypted = ReadKeyPEMBody(all, next, password, data, comment, PemLine("END", "EC PRIVATE KEY"));
    try {
      ImportECPrivate(data, parameters);
    } catch (const EJxError&) {
      if (encrypted && !Ready()) RaiseDecryptionFailed(password);
      throw;
    }
    if (encrypted && !Ready()) RaiseDecryptionFailed(password);
    return;
  }
  if (first == PemLine("BEGIN", "PUBLIC KEY")) {
    armour(PemLine("END", "PUBLIC KEY"));
    ImportFromOpenSSLDER(data, true);
    for (AA a : {AA::aaRSA, AA::aaDSA, AA::aaEC})
      if (!Ready()) ImportFromASN1(data, a, true);
    return;
  }
  if (first == PemLine("BEGIN", "PRIVATE KEY")) {
    armour(PemLine("END", "PRIVATE KEY"));
    ImportFromPKCS8(data);
    return;
  }
  if (first == PemLine("BEGIN", "ENCRYPTED PRIVATE KEY")) {
    armour(PemLine("END", "ENCRYPTED PRIVATE KEY"));
    ImportFromEncryptedPKCS8(data, password);
    return;
  }
  if (first == SSH2Line("BEGIN", "SSH2 ENCRYPTED PRIVATE KEY")) {
    armour(SSH2Line("END", "SSH2 ENCRYPTED PRIVATE KEY"));
    ImportIETF(data, password);
    return;
  }
  if (first == SSH2Line("BEGIN", "SSH2 PUBLIC KEY")) {
    armour(SSH2Line("END", "SSH2 PUBLIC KEY"));
    ImportSSHBlob(data);
    return;
  }
  ImportBareDER(stream, start, bytes, password);
}

// Bare DER: the traditional structures by shape, then the SubjectPublicKeyInfo
// and PKCS#8 forms (encrypted ones with the password), last the storage's
// envelope.
void TJxKey::ImportBareDER(MemoryStream& stream, int64_t start, const TBytes& bytes, std::string_view password) {
  using AA = TJxAsymmetricAlgorithm;
  struct TShape {
    TJxASN1Description description;
    AA algorithm;
    bool publicOnly;
  };
  static constexpr TShape kShapes[] = {
      {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, AA::aaRSA, false}, {asn1_DSA_PRIVATE_KEY_PKCS1_DESC, AA::aaDSA, false},
      {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, AA::aaDSA, true},   {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, AA::aaRSA, true},
      {asn1_EC_PRIVATE_KEY_DESC, AA::aaEC, false},         {asn1_EC_PUBLIC_KEY_DESC, AA::aaEC, true},
  };
  auto quietly = [&](const std::function<void()>& read) {
    if (Ready()) return;
    try {
      read();
    } catch (const EJxError&) {
      FreeData();
      SetReadyFlag(false);
    }
  };
  for (const auto& shape : kShapes) {
    TJxASN1Compiler asn;
    if (!ParseDER(asn, shape.description, bytes)) continue;
    quietly([&] { ImportFromASN1(bytes, shape.algorithm, shape.publicOnly); });
    break;
  }
  quietly([&] { ImportFromOpenSSLDER(bytes, true); });
  quietly([&] { ImportFromOpenSSLDER(bytes, false); });
  quietly([&] { ImportFromPKCS8(bytes); });
  if (Ready()) return;
  {
    // An EncryptedPrivateKeyInfo is read with the password, and its errors
    // (a wrong password above all) are the answer.
    TJxASN1Compiler asn;
    if (ParseDER(asn, asn1_PRIVATE_KEY_PKCS8ENC_DESC, bytes)) {
      ImportFromEncryptedPKCS8(bytes, password);
      if (Ready()) return;
    }
  }
  if (bytes.size() < 5) throw EJxError(seWrongDataFormat);
  stream.SetPosition(start);
  const TEnvelopeReader reader = gEnvelopeReader.load();
  if (reader == nullptr || !reader(stream, *this)) throw EJxError(seBrokenKey);
}

// --- byte formats ---------------------------------------------------------------------

void TJxKey::ImportFromBytes(const TBytes& data, TJxKeyDataFormat format, bool publicOnly,
                             TJxAsymmetricAlgorithm algorithm) {
  RunImport(false, [&] {
    switch (format) {
      case kdASN1: ImportFromASN1(data, algorithm, publicOnly); break;
      case kdPKCS8: ImportFromPKCS8(data); break;
      case kdMSBlob: ImportMSBlob(data); break;
      default: throw EJxError(seWrongDataFormat);
    }
  });
}

// --- consistency of private keys read from files ---------------------------------------

void TJxKey::CheckPublicValues() {
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  bool sound = true;
  if (algorithm_ == TJxAsymmetricAlgorithm::aaRSA && rsa_) {
    // An odd modulus and an odd exponent above 1: what any RSA key has and
    // what its arithmetic (Montgomery, blinding) takes for granted.
    sound = rsa_->PubMod && rsa_->PubExp && rsa_->PubMod->IsOdd() && rsa_->PubMod->Greater(one) &&
            rsa_->PubMod->BitCount() <= kMaxKeyFieldBits && rsa_->PubExp->IsOdd() && rsa_->PubExp->Greater(one);
  } else if (algorithm_ == TJxAsymmetricAlgorithm::aaDSA && dsa_) {
    const TDSAData& d = *dsa_;
    sound = d.P && d.Q && d.G && d.Y && d.P->IsOdd() && d.P->Greater(one) && d.P->BitCount() <= kMaxKeyFieldBits &&
            d.Q->Greater(one) && d.G->Greater(one) && d.G->Less(*d.P) && d.Y->Greater(one) && d.Y->Less(*d.P);
  }
  if (!sound) {
    FreeData();
    SetReadyFlag(false);
    throw EJxError(seBrokenKey);
  }
}

void TJxKey::ImportRSAPrivateChecked(const TJxRSAParameters& params) {
  // The completion inverts and divides by the primes: no work on values no
  // key has.
  for (const auto* v : {&params.PubMod, &params.D, &params.P, &params.Q, &params.U})
    if (!*v || (*v)->BitCount() > kMaxKeyFieldBits) throw EJxError(seBrokenKey);
  try {
    ImportRSAParameters(params);
  } catch (const EJxError& e) {
    // Primes that share a factor have no U; a damaged key.
    if (e.ErrorCode() == seValueHasNoInverse) throw EJxError(seBrokenKey);
    throw;
  }
  CheckPublicValues();
  const TRSAData& r = *rsa_;
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  // Odd primes whose product is the modulus, and exponents inverse modulo
  // each prime minus one: anything else signs wrongly or leaks.
  bool sound = r.P->IsOdd() && r.Q->IsOdd() && r.P->BitCount() > 1 && r.Q->BitCount() > 1 &&
               r.P->Multiply(*r.Q).IsEqual(*r.PubMod) && r.PubExp->IsOdd() && r.PubExp->BitCount() > 1;
  if (sound) {
    const TBigInteger ed = r.PubExp->Multiply(*r.D);
    sound = ed.Mod(r.P->Subtract(one)).IsEqual(one) && ed.Mod(r.Q->Subtract(one)).IsEqual(one);
  }
  if (!sound) {
    FreeData();
    SetReadyFlag(false);
    throw EJxError(seBrokenKey);
  }
}

void TJxKey::ImportDSAPrivateChecked(const TJxDSAParameters& params) {
  TJxDSAParameters computed = params;
  computed.Y.reset();
  // Y is computed modulo P: P must be an odd value of a key's size, X a
  // value below Q.
  const TBigInteger one = TBigInteger::CreateFromInt64(1);
  if (!params.X || !params.Q || !params.P || !params.G || params.X->IsZero() || !params.X->Less(*params.Q) ||
      !params.P->IsOdd() || !params.P->Greater(one) || params.P->BitCount() > kMaxKeyFieldBits ||
      !params.G->Greater(one) || !params.G->Less(*params.P))
    throw EJxError(seBrokenKey);
  ImportDSAParameters(computed);
  if (params.Y && !dsa_->Y->IsEqual(*params.Y)) {
    FreeData();
    SetReadyFlag(false);
    throw EJxError(seBrokenKey);
  }
}

// --- traditional DER ------------------------------------------------------------------

void TJxKey::ImportFromASN1(const TBytes& data, TJxAsymmetricAlgorithm algorithm, bool publicOnly) {
  FreeData();
  SetReadyFlag(false);
  algorithm_ = algorithm;
  TJxASN1Compiler asn;
  switch (algorithm) {
    case TJxAsymmetricAlgorithm::aaRSA:
      if (!ParseDER(asn, publicOnly ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC, data)) return;
      if (publicOnly)
        ImportRSAParameters(RSAParametersOf(asn, false));
      else
        ImportRSAPrivateChecked(RSAParametersOf(asn, true));
      return;
    case TJxAsymmetricAlgorithm::aaDSA:
      if (!ParseDER(asn, publicOnly ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC, data)) return;
      if (publicOnly)
        ImportDSAParameters(DSAParametersOf(asn, true, false));
      else
        ImportDSAPrivateChecked(DSAParametersOf(asn, true, true));
      return;
    case TJxAsymmetricAlgorithm::aaEC: {
      if (!publicOnly) {
        ImportECPrivate(data, {});
        if (!Ready()) ImportCurve25519Private(data, TJxECCryptographyX25519::kModeX25519);
        return;
      }
      if (!ParseDER(asn, asn1_EC_PUBLIC_KEY_DESC, data)) return;
      const std::string oid = asn.GetLexem("Algorithm")->GetItem("Algorithm")->GetAsOID();
      const TBytes parameters = EncodedOrEmpty(asn.GetLexem("Parameters"));
      if (!WholeOctets(asn.GetLexem("SubjectPublicKey"))) return;
      const TBytes point = asn.GetLexem("SubjectPublicKey")->GetAsBytes();
      if (oid == kOIDEC) {
        DecodeECParameters(parameters);
      } else if (oid == kOIDECRestricted) {
        TJxASN1Compiler restrictions;
        if (!ParseDER(restrictions, asn1_EC_PK_RESTRICTIONS_DESC, parameters))
          throw EJxError(seUnknownECParametersFormat);
        DecodeECParameters(restrictions.GetLexem("EcDomain")->GetEncodedValue());
      } else if (oid == kOIDCurve25519) {
        DecodeCurve25519Parameters(parameters, TJxECCryptographyX25519::kModeX25519, false);
      } else if (oid == kOIDX25519 || oid == kOIDEd25519) {
        DecodeCurve25519Parameters(parameters,
                                   oid == kOIDEd25519 ? TJxECCryptographyX25519::kModeEd25519
                                                      : TJxECCryptographyX25519::kModeX25519,
                                   true);
      } else {
        throw EJxError(seUnknownECParametersFormat);
      }
      SetECPublicPoint(point);
      return;
    }
  }
}

void TJxKey::ImportFromOpenSSLDER(const TBytes& data, bool publicOnly) {
  FreeData();
  SetReadyFlag(false);
  TJxASN1Compiler asn;
  if (publicOnly) {
    const auto wholeKey = [&] {
      const TJxLexemInfo* bits = SPKIBitString(asn);
      return bits && WholeOctets(bits);
    };
    if (ParseDER(asn, asn1_RSA_PUBLIC_KEY_OPENSSL_DESC, data) ||
        (ParseDER(asn, asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, data) && wholeKey())) {
      ImportRSAParameters(RSAParametersOf(asn, false));
    } else if (ParseDER(asn, asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, data) && wholeKey()) {
      ImportDSAParameters(DSAParametersOf(asn, true, false));
    }
    return;
  }
  if (ParseDER(asn, asn1_RSA_PRIVATE_KEY_OPENSSL_DESC, data)) {
    ImportRSAPrivateChecked(RSAParametersOf(asn, true));
  } else if (ParseDER(asn, asn1_DSA_PRIVATE_KEY_OPENSSL_DESC, data)) {
    ImportDSAPrivateChecked(DSAParametersOf(asn, false, true));
  }
}

// --- PKCS#8 -------------------------------------------------------------------------------

void TJxKey::ImportFromPKCS8(const TBytes& data) {
  FreeData();
  SetReadyFlag(false);
  TJxASN1Compiler asn;
  if (!ParseDER(asn, asn1_PKCS8_KEY_DESC, data)) return;
  const std::string oid = asn.GetLexem("PrivateKeyAlgorithm")->GetItem("Algorithm")->GetAsOID();
  const TBytes parameters = EncodedOrEmpty(asn.GetLexem("Parameters"));
  TBytes octets = asn.GetLexem("PrivateKey")->GetAsBytes();
  TWipeGuard wipe{&octets};
  if (oid == kOIDRSA) {
    ImportFromASN1(octets, TJxAsymmetricAlgorithm::aaRSA, false);
  } else if (oid == kOIDRSASSAPSS) {
    // An RSA key bound to PSS, by parameters when it has them (RFC 4055
    // 3.1; they must decode, or the key could sign past them).
    TJxPSSParams bound;
    if (parameters.empty()) {
      bound.HashAlgorithm = bound.MGFHashAlgorithm = hkNone;
    } else {
      bound.Decode(parameters);
    }
    ImportFromASN1(octets, TJxAsymmetricAlgorithm::aaRSA, false);
    if (Ready()) {
      rsa_->PSSOnly = true;
      rsa_->PSSBound.Assign(&bound);
      rsa_->PSSParamsDer = parameters;
    }
  } else if (oid == kOIDDSA) {
    TJxASN1Compiler pqg, x;
    if (!ParseDER(pqg, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, parameters) ||
        !ParseDER(x, asn1_DSA_PRIVATE_KEY_PKCS8_DESC, octets))
      return;
    TJxDSAParameters p = DSAParametersOf(pqg, false, false);
    p.X = BigOf(x.GetLexem("X"));
    ImportDSAPrivateChecked(p);
  } else if (oid == kOIDEC) {
    ImportECPrivate(octets, parameters);
  } else if (oid == kOIDX25519 || oid == kOIDEd25519 || oid == kOIDCurve25519) {
    uint8_t mode = oid == kOIDEd25519 ? TJxECCryptographyX25519::kModeEd25519 : TJxECCryptographyX25519::kModeX25519;
    if (oid == kOIDCurve25519) {
      DecodeCurve25519Parameters(parameters, mode, false);
      mode = static_cast<TJxECCryptographyX25519&>(*ec_.ECCryptography).Mode;
    } else if (!parameters.empty()) {
      throw EJxError(seUnknownECParametersFormat);
    }
    ImportCurve25519Private(octets, mode);
    if (Ready()) CheckPKCS8PublicKey(data);
  }
}

// A OneAsymmetricKey (RFC 5958) may carry the public key after the private
// one; a Curve25519 key's must be the one its private value gives.
void TJxKey::CheckPKCS8PublicKey(const TBytes& data) {
  TJxASN1Compiler asn;
  if (!asn.ParseText(R"(SEQ {"Version" INT, "Algorithm" SEQ {OID, "Parameters" OPTIONAL ANY},)"
                     R"( "PrivateKey" OCTSTR, "Attributes" OPTIONAL [0] IMPLICIT SET[] {ANY},)"
                     R"( "PublicKey" OPTIONAL [1] IMPLICIT BIT})",
                     data))
    return;
  TJxLexemInfo* publicKey = asn.GetLexem("PublicKey");
  if (publicKey->IsNull()) return;
  if (publicKey->GetAsBytes() != ec_.ECCryptography->EncodePoint(*ec_.PublicPoint)) {
    FreeData();
    SetReadyFlag(false);
    throw EJxError(seBrokenKey);
  }
}

void TJxKey::ImportFromEncryptedPKCS8(const TBytes& data, std::string_view password) {
  FreeData();
  SetReadyFlag(false);
  TJxASN1Compiler asn;
  if (!ParseDER(asn, asn1_PRIVATE_KEY_PKCS8ENC_DESC, data)) return;
  const std::string oid = asn.GetLexem("EncryptionAlgorithm")->GetItem("Algorithm")->GetAsOID();
  TRef<TSymmetricAlgorithm> cipher =
      TJxKeyDerivationProcessor::CreatePBECipher(oid, EncodedOrEmpty(asn.GetLexem("Parameters")), password);
  if (!cipher) throw EJxError(seUnsupportedKeyEncryption);
  TBytes plain = asn.GetLexem("EncryptedData")->GetAsBytes();
  TWipeGuard wipe{&plain};
  if (plain.empty()) RaiseDecryptionFailed(password);
  cipher->Decrypt(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
  if (cipher->GetMode() == TSymmetricAlgorithm::ModeCBC && cipher->GetBlockSize() > 1) {
    try {
      plain.resize(Pkcs7Unpad(plain.data(), plain.size(), cipher->GetBlockSize()));
    } catch (const Exception&) {
      RaiseDecryptionFailed(password);
    }
  }
  if (!LooksLikeDER(plain, 0)) RaiseDecryptionFailed(password);
  ImportFromPKCS8(plain);
}

// --- EC forms -------------------------------------------------------------------------------

void TJxKey::ImportECPrivate(const TBytes& data, const TBytes& outsideParameters) {
  FreeData();
  SetReadyFlag(false);
  algorithm_ = TJxAsymmetricAlgorithm::aaEC;
  TJxASN1Compiler asn;
  if (!ParseDER(asn, asn1_EC_PRIVATE_KEY_DESC, data)) return;
  TJxLexemInfo* params = asn.GetLexem("Params");
  if (params->IsNull()) {
    if (outsideParameters.empty()) throw EJxError(seUnknownECParametersFormat);
    DecodeECParameters(outsideParameters);
  } else {
    DecodeECParameters(params->GetEncodedValue());
  }
  TBytes d = asn.GetLexem("PrivateKey")->GetAsBytes();
  TWipeGuard wipe{&d};
  SetECPrivateValue(d);
}

void TJxKey::SetECPrivateValue(const TBytes& value) {
  auto* curve = AsWeierstrass(ec_.ECCryptography);
  if (curve == nullptr) throw EJxError(seUnknownECParametersFormat);
  TBigInteger d = TBigInteger::CreateFromBytes(value);
  if (d.IsZero() || !curve->N || !d.Less(*curve->N)) throw EJxError(seBrokenKey);
  ec_.PublicPoint = curve->MulPoint(*curve->G, d);
  ec_.PrivateKey = std::move(d);
  algorithm_ = TJxAsymmetricAlgorithm::aaEC;
  SetReadyFlag(true);
}

void TJxKey::SetECPublicPoint(const TBytes& encoded) {
  ec_.PublicPoint = ec_.ECCryptography->DecodePoint(encoded);
  if (auto* pt = dynamic_cast<TJxECPointBI*>(ec_.PublicPoint.get()); pt && pt->IsInfinity())
    throw EJxError(seWrongECPointFormat);
  algorithm_ = TJxAsymmetricAlgorithm::aaEC;
  SetReadyFlag(true);
}

void TJxKey::DecodeECParameters(const TBytes& data) {
  TJxASN1Compiler asn;
  if (!ParseDER(asn, asn1_EC_DOMAIN_PARAMS_DESC, data)) throw EJxError(seUnknownECParametersFormat);
  LoadECDomain(*asn.GetRoot()->ResolveChoice());
}

void TJxKey::LoadECDomain(TJxLexemInfo& choice) {
  if (ec_.ECCryptography) throw EJxError(seUnknownECParametersFormat);
  hasEC_ = true;
  const std::string_view kind = choice.GetName();
  if (kind == "Named") {
    const TJxECName curve = TCipherSuites::OIDToCurve(choice.GetAsOID());
    if (curve == TJxECName::x25519) throw EJxError(seUnknownECParametersFormat);
    ec_.CurveName = curve;
    ec_.ECCryptography = CreateECCryptography(curve);
    return;
  }
  if (kind != "Specified") throw EJxError(seUnknownECParametersFormat);

  const std::string fieldType = choice.FindLexem("FieldType")->GetAsOID();
  TJxLexemInfo* fieldParams = choice.FindLexem("FieldID")->FindLexem("Params")->ResolveChoice();
  std::shared_ptr<TJxECCryptographyBI> curve;
  if (fieldType == kOIDPrimeField) {
    if (fieldParams->GetName() != "PrimeP") throw EJxError(seUnknownECParametersFormat);
    TBigInteger p = BigOf(fieldParams);
    if (p.BitCount() < 3 || p.BitCount() > kMaxExplicitFieldBits || !p.IsOdd())
      throw EJxError(seUnknownECParametersFormat);
    curve = std::make_shared<TJxECCryptographyFp>();
    curve->P = std::make_unique<TBigInteger>(std::move(p));
  } else if (fieldType == kOIDBinaryField) {
    if (fieldParams->GetName() != "CharacteristicTwo") throw EJxError(seUnknownECParametersFormat);
    const int64_t m = fieldParams->FindLexem("M")->GetAsInteger();
    if (m < 2 || m > kMaxExplicitFieldBits) throw EJxError(seUnknownECParametersFormat);
    TBigInteger poly = TBigInteger::CreateFromInt64(1);
    poly.SetBit(static_cast<int>(m));
    TJxLexemInfo* basis = fieldParams->FindLexem("Params")->ResolveChoice();
    std::vector<int64_t> middle;
    if (basis->GetName() == "Trinomial") {
      middle.push_back(basis->GetAsInteger());
    } else if (basis->GetName() == "Pentanomial") {
      for (const char* k : {"k1", "k2", "k3"}) middle.push_back(basis->FindLexem(k)->GetAsInteger());
    } else {
      throw EJxError(seUnknownECParametersFormat);
    }
    for (int64_t k : middle) {
      if (k < 1 || k >= m || poly.TestBit(static_cast<int>(k))) throw EJxError(seUnknownECParametersFormat);
      poly.SetBit(static_cast<int>(k));
    }
    curve = std::make_shared<TJxECCryptographyF2m>();
    curve->P = std::make_unique<TBigInteger>(std::move(poly));
  } else {
    throw EJxError(seUnknownECParametersFormat);
  }
  curve->FieldSize = (curve->P->BitCount() + 7) / 8;
  curve->NamedCurve = false;
  curve->A = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(choice.FindLexem("A")->GetAsBytes()));
  curve->B = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(choice.FindLexem("B")->GetAsBytes()));
  if (TJxLexemInfo* seed = choice.FindLexem("Seed"); !seed->IsNull()) curve->Seed = seed->GetAsBytes();
  curve->N = std::make_unique<TBigInteger>(BigOf(choice.FindLexem("Order")));
  if (TJxLexemInfo* cofactor = choice.FindLexem("Cofactor"); !cofactor->IsNull()) {
    const TBigInteger h = BigOf(cofactor);
    if (h.BitCount() > 31) throw EJxError(seUnknownECParametersFormat);
    curve->Cofactor = static_cast<int32_t>(h.GetLowWord());
  }
  if (curve->N->BitCount() < 2 || curve->N->BitCount() > kMaxExplicitFieldBits + 1)
    throw EJxError(seUnknownECParametersFormat);
  // The base point: uncompressed and on the curve (the curve object's own
  // decoder needs the base point already set).
  const TBytes base = choice.FindLexem("Base")->GetAsBytes();
  const size_t fieldSize = static_cast<size_t>(curve->FieldSize);
  if (base.size() != 1 + 2 * fieldSize || base[0] != 0x04) throw EJxError(seWrongECPointFormat);
  curve->G = std::make_unique<TJxECPointBI>(TBigInteger::CreateFromBytes(base.data() + 1, fieldSize),
                                            TBigInteger::CreateFromBytes(base.data() + 1 + fieldSize, fieldSize),
                                            TBigInteger::CreateFromInt64(1));
  try {
    curve->PrepareField();
  } catch (const EJxError&) {
    throw EJxError(seUnknownECParametersFormat);
  }
  if (!curve->IsOnCurve(*curve->G)) throw EJxError(seWrongECPointFormat);
  ec_.ECCryptography = curve;
}

void TJxKey::SetCurve25519(uint8_t mode) {
  auto curve = std::make_shared<TJxECCryptographyX25519>();
  curve->Mode = mode;
  ec_.CurveName = TJxECName::x25519;
  ec_.ECCryptography = curve;
  hasEC_ = true;
  algorithm_ = TJxAsymmetricAlgorithm::aaEC;
}

void TJxKey::DecodeCurve25519Parameters(const TBytes& data, uint8_t mode, bool modeFixed) {
  if (!data.empty()) {
    TJxASN1Compiler asn;
    if (!ParseDER(asn, asn1_X25519_PUBLIC_KEY_PARAMS_DESC, data)) throw EJxError(seUnknownECParametersFormat);
    const int64_t value = asn.GetRoot()->GetAsInteger();
    if (value != 1 && value != 2) throw EJxError(seUnknownECParametersFormat);
    const uint8_t named = value == 2 ? TJxECCryptographyX25519::kModeEd25519 : TJxECCryptographyX25519::kModeX25519;
    if (modeFixed && named != mode) throw EJxError(seUnknownECParametersFormat);
    mode = named;
  }
  SetCurve25519(mode);
}

void TJxKey::ImportCurve25519Private(const TBytes& data, uint8_t mode) {
  TJxASN1Compiler asn;
  if (!ParseDER(asn, asn1_EC_POINT_DESC, data)) return;
  TBytes value = asn.GetRoot()->GetAsBytes();
  TWipeGuard wipe{&value};
  if (value.size() != 32) return;
  ImportECPrivateKey(TJxECName::x25519, value, mode == TJxECCryptographyX25519::kModeEd25519);
}

// --- certificate keys ------------------------------------------------------------------------

void TJxKey::ImportDSAFromCertificate(const TBytes& subjectPublicKey, const TBytes& parameters) {
  FreeData();
  SetReadyFlag(false);
  algorithm_ = TJxAsymmetricAlgorithm::aaDSA;
  TJxASN1Compiler y, pqg;
  if (!ParseDER(y, asn1_DSA_CERT_PUBLIC_KEY_DESC, subjectPublicKey) ||
      !ParseDER(pqg, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, parameters))
    throw EJxError(seBrokenKey);
  TJxDSAParameters p = DSAParametersOf(pqg, false, false);
  p.Y = BigOf(y.GetRoot());
  ImportDSAParameters(p);
  CheckPublicValues();
}

void TJxKey::ImportECFromCertificate(const TBytes& subjectPublicKey, const TBytes& parameters) {
  FreeData();
  SetReadyFlag(false);
  algorithm_ = TJxAsymmetricAlgorithm::aaEC;
  try {
    DecodeECParameters(parameters);
    SetECPublicPoint(subjectPublicKey);
  } catch (...) {
    FreeData();
    SetReadyFlag(false);
    throw;
  }
}

void TJxKey::ImportCurve25519Public(const TBytes& value, uint8_t mode) {
  ImportECPublicKey(TJxECName::x25519, value, mode == TJxECCryptographyX25519::kModeEd25519);
}

// --- key utilities ---------------------------------------------------------------------------

void TJxKeyUtils::ImportKey(TJxKey& key, const TBytes& data, TJxKeyDataFormat format, bool publicOnly,
                            TJxAsymmetricAlgorithm algorithm) {
  key.ImportFromBytes(data, format, publicOnly, algorithm);
  key.SaveToStorage();
}

}  // namespace zq
