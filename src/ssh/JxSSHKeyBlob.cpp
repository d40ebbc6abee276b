// SSH public-key blobs into key objects (see JxSSHKeyBlob.h).
#include "ssh/JxSSHKeyBlob.h"

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxReaderWriter.h"
#include "support/NumText.h"
#include "support/ZqBase64.h"

namespace zq {

namespace {

// Raises with seBadKeyData, the one code that Import's handler passes on unchanged, so a reason
// given here is not wrapped a second time.
[[noreturn]] void BadBlob(std::string_view why) {
  throw EJxError(JxErrorMessage(seBadKeyData), {std::string("bad SSH public-key blob: ") + std::string(why)},
                 seBadKeyData);
}

std::string AsText(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The named curve whose SSH name is name ("nistp256", ...).
bool CurveOfSSHName(std::string_view name, TJxECName& curve) {
  for (int i = 0; i < TJxECNameCount; ++i) {
    // x25519 is passed over because Ed25519 blobs have a type name and a branch of their own in
    // Import; an ecdsa-sha2 name must not lead to it. When nothing matches, curve stays unset and
    // the caller must not read it.
    const auto c = static_cast<TJxECName>(i);
    if (c != TJxECName::x25519 && TCipherSuites::CurveToSSHName(c) == name) {
      curve = c;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TSshKeyBlob::TypeName(std::span<const uint8_t> blob) {
  try {
    TSSHDataReader r(blob);
    // A blob too short for its first string makes the reader raise; the handler turns that into
    // the same seBadKeyData as any other malformed blob.
    return AsText(r.ReadStringView());
  } catch (const EJxError&) {
    BadBlob("no key type");
  }
}

void TSshKeyBlob::Import(TJxKey& key, std::span<const uint8_t> blob) {
  const std::string type = TypeName(blob);
  TSSHDataReader r(blob);
  try {
    // TypeName worked on a reader of its own, so the name still lies ahead of r and has to be
    // skipped before the key fields.
    r.ReadStringView();
    if (type == "ssh-rsa") {
      TJxRSAParameters p;
      p.PubExp = r.ReadMPInt();
      p.PubMod = r.ReadMPInt();
      // Checked before the import, here and in the other branches, so that a blob with extra bytes
      // never reaches the key.
      if (r.RemainingCount() != 0) BadBlob("bytes after the key");
      key.ImportRSAParameters(p);
    } else if (type == "ssh-dss") {
      TJxDSAParameters p;
      p.P = r.ReadMPInt();
      p.Q = r.ReadMPInt();
      p.G = r.ReadMPInt();
      p.Y = r.ReadMPInt();
      if (r.RemainingCount() != 0) BadBlob("bytes after the key");
      key.ImportDSAParameters(p);
    } else if (type == "ssh-ed25519") {
      const TBytes point = r.ReadString();
      if (r.RemainingCount() != 0) BadBlob("bytes after the key");
      if (point.size() != 32) BadBlob("Ed25519 key of " + IntToStr(static_cast<int64_t>(point.size())) + " bytes");
      key.ImportECPublicKey(TJxECName::x25519, point, true);
    } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
      const std::string curveName = AsText(r.ReadStringView());
      const TBytes point = r.ReadString();
      if (r.RemainingCount() != 0) BadBlob("bytes after the key");
      TJxECName curve;
      // substr(11) drops "ecdsa-sha2-", so "ecdsa-sha2-nistp256" must carry the inner name
      // "nistp256". The lookup runs only when both names agree, and BadBlob does not return, so
      // curve is set whenever the import below is reached.
      if (curveName != type.substr(11) || !CurveOfSSHName(curveName, curve)) BadBlob("curve " + curveName);
      key.ImportECPublicKey(curve, point);
      key.GetECCryptography()->SSHSignatureForm = true;
    } else {
      BadBlob("key type " + type);
    }
  } catch (const EJxError& e) {
    // An import may fail after it has filled part of the key, so the data is dropped before the
    // error goes on. Errors with another code are reworded as seBadKeyData with their text kept as
    // the reason.
    key.FreeData();
    if (e.ErrorCode() == seBadKeyData) throw;
    BadBlob(e.what());
  }
}

std::string TSshKeyBlob::Fingerprint(std::span<const uint8_t> blob) {
  TRef<THashAlgorithm> sha256 = CipherFactory::CreateHash(hkSHA256);
  const TBytes digest = sha256->ComputeHash(TBytes(blob.begin(), blob.end()));
  std::string text = "SHA256:";
  // The 32 digest bytes encode to 44 characters ending in one "=", so 43 follow the prefix once
  // the padding is stripped.
  const TBytes base64 = TBase64::Encode(digest);
  text.append(base64.begin(), base64.end());
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool TSshKeyBlob::Verify(TJxKey& key, const TBytes& data, const TBytes& signature, TJxHashKind hash) {
  if (hash == hkNone) {
    // The curve is asked for only when the key is an EC key; for other algorithms x25519 merely
    // fills the argument.
    const TJxECName curve = key.GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC ? key.GetECName() : TJxECName::x25519;
    hash = CipherFactory::GetSSHSignatureHash(key.GetAlgorithm(), curve);
  }
  if (key.GetAlgorithm() == TJxAsymmetricAlgorithm::aaRSA) {
    // RFC 8332: the signature has the modulus's length; a shorter one
    // lost its leading zero bytes on the way.
    const size_t size = static_cast<size_t>(key.GetKeySize());
    if (signature.size() < size) {
      // With a key size of 256 and a signature of 255 bytes, one zero byte goes in front.
      // Signatures of full length or longer are passed on unchanged below.
      TBytes padded(size - signature.size(), 0);
      padded.insert(padded.end(), signature.begin(), signature.end());
      return key.Verify(data, padded, hash);
    }
  }
  try {
    return key.Verify(data, signature, hash);
  } catch (const EJxError&) {
    return false;  // an undecodable signature is a wrong one
  }
}

}  // namespace zq
