// The key formats of the SSH world: the SSH public-key blob (RFC 4253) and
// its one-line text, the ssh.com private key ("SSH2 ENCRYPTED PRIVATE KEY"
// body), OpenSSH's "openssh-key-v1" private key (PROTOCOL.key) and PuTTY's
// key files of versions 2 and 3.
//
// Invariants:
// - An X25519 key has no SSH form: its blob would name it "ssh-ed25519",
//   which it is not (seNotCompatibleFormatWithECKey); nor does an EC key on
//   explicit parameters, which have no SSH curve name.
// - Private keys read from these files are checked against the public key
//   stored beside them (the OpenSSH and PuTTY public blob, the Ed25519
//   public half): a file whose halves disagree is refused (seBrokenKey)
//   instead of giving a key that signs for another public key.
// - Costs read from files are checked before any work: bcrypt rounds must
//   be 1 .. kMaxBCryptRounds, Argon2 parameters within TArgon2Limits.
// - A PuTTY file's MAC is checked before any of its key material is taken
//   (and over the decrypted private blob, as PuTTY defines it).
// - A wrong password shows as the one wrong-password error of the key
//   files whatever detects it: OpenSSH's check integers, PuTTY's MAC, the
//   structure of an ssh.com key.
#include <algorithm>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipherSuites.h"
#include "crypto/JxHMAC.h"
#include "crypto/JxHash.h"
#include "crypto/JxReaderWriter.h"
#include "crypto/JxWordHelpers.h"
#include "pki/JxArgon2.h"
#include "pki/JxKey.h"
#include "pki/JxKeyData.h"
#include "pki/JxKeyDerivation.h"
#include "pki/JxKeyFiles.h"
#include "pki/JxSecrets.h"
#include "support/CLRClasses.h"
#include "support/NumText.h"
#include "support/ZqBase64.h"

namespace zq {

using namespace keyfile;

namespace {

// The length is given by hand because the trailing NUL belongs to the magic: 14 letters plus one
// zero byte make 15. Built from the bare literal, the view would stop before that byte.
constexpr std::string_view kOpenSSHMagic("openssh-key-v1\0", 15);
constexpr uint32_t kSSHComMagic = 0x3F6FF9EB;
constexpr std::string_view kSSHComRSA = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr std::string_view kSSHComDSA = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
// Used both to derive the key and as the number written into the KDF options. The two must stay
// equal, or the file could not be opened again.
constexpr uint32_t kOpenSSHWriteRounds = 16;

// The view borrows the bytes it is given, so a caller that keeps a name beyond the next steps
// copies it into a std::string.
std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The cipher of an OpenSSH key file by its SSH name, with the key and IV
// lengths it takes. ChaCha20-Poly1305 keys its two instances from one 64-byte
// key and is not offered for key files here.
TJxSymmetricAlgorithm KeyFileCipher(std::string_view name) {
  TJxSymmetricAlgorithm cipher;
  try {
    // Whatever error the name lookup raises, callers see one error, seCipherNotSupported.
    cipher = CipherFactory::SSHNameToCipher(name);
  } catch (const EJxError&) {
    throw EJxError(seCipherNotSupported);
  }
  if (cipher == TJxSymmetricAlgorithm::saChacha20Poly1305) throw EJxError(seCipherNotSupported);
  return cipher;
}

// These modes carry a tag of their own. OpenSSH files store it after the private section, while
// PuTTY import refuses such ciphers because its format has no place for a tag.
bool IsAuthenticated(TJxSymmetricAlgorithm cipher) {
  return cipher == TJxSymmetricAlgorithm::saAES256_gcm || cipher == TJxSymmetricAlgorithm::saAES128_gcm;
}

// bcrypt_pbkdf key and IV of an OpenSSH key file, in one ready cipher.
TRef<TSymmetricAlgorithm> OpenSSHCipher(TJxSymmetricAlgorithm cipher, std::string_view password, const TBytes& salt,
                                        uint32_t rounds) {
  // Key and IV are cut from one derived run of bytes, the key first. With a 32-byte key and a
  // 16-byte IV, 48 bytes are derived: 0 to 31 are the key and 32 to 47 the IV.
  const int32_t keySize = CipherFactory::GetKeySize(cipher), ivSize = CipherFactory::GetIVSize(cipher);
  TBytes material, key, iv;
  TWipeGuard wipe{&material, &key, &iv};
  TJxKeyDerivationProcessor::BCryptPBKDF(password, salt, material, keySize + ivSize, static_cast<int32_t>(rounds));
  key.assign(material.begin(), material.begin() + keySize);
  iv.assign(material.begin() + keySize, material.end());
  return CipherFactory::CreateCipher(cipher, key, iv);
}

// The MAC PuTTY puts over a key file: each field as an SSH string.
TBytes PuTTYMacInput(std::string_view algorithm, std::string_view encryption, std::string_view comment,
                     const TBytes& publicBlob, const TBytes& privateBlob) {
  // An SSH string starts with its length, so moving a character from one field to its neighbour
  // changes the MAC input. The order of the fields is part of the format.
  TSSHDataStream s;
  s.WriteAString(algorithm);
  s.WriteAString(encryption);
  s.WriteAString(comment);
  s.WriteString(publicBlob);
  s.WriteString(privateBlob);
  return s.ToBytes();
}

// A decimal header value; 0 when it is no number (as PuTTY's own reader).
int64_t HeaderNumber(std::string_view value) {
  int64_t n = 0;
  // Twelve digits at most keep n below 10^12, so the multiplication cannot overflow. "8192" builds
  // up as 8, 81, 819, 8192, while "-1" or "12a" gives 0. Callers test a lower bound of at least 1,
  // so 0 is refused where the value is used.
  if (value.empty() || value.size() > 12) return 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The names are matched exactly as the Key-Derivation header spells them, and anything else is
// refused. hashLength is the number of bytes the caller will cut into keys.
std::unique_ptr<TArgon2> CreateArgon2(std::string_view name, int32_t hashLength) {
  if (name == "Argon2i") return std::make_unique<TArgon2i>(hashLength);
  if (name == "Argon2d") return std::make_unique<TArgon2d>(hashLength);
  if (name == "Argon2id") return std::make_unique<TArgon2id>(hashLength);
  throw EJxError(seUnsupportedKeyEncryption);
}

}  // namespace

// --- blobs -------------------------------------------------------------------------------

bool TJxKey::IsEd25519() const {
  // Ed25519 and X25519 share one class and differ only in Mode, so the curve name alone does not
  // tell them apart. The cast gives null for other curves and for a key without EC data.
  const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(ec_.ECCryptography.get());
  return algorithm_ == TJxAsymmetricAlgorithm::aaEC && x && x->Mode == TJxECCryptographyX25519::kModeEd25519;
}

bool TJxKey::IsX25519() const {
  const auto* x = dynamic_cast<const TJxECCryptographyX25519*>(ec_.ECCryptography.get());
  return algorithm_ == TJxAsymmetricAlgorithm::aaEC && x && x->Mode == TJxECCryptographyX25519::kModeX25519;
}

void TJxKey::GetSSHPublicKeyBlob(TBytes& blob) {
  CheckReady();
  GetSSHBlob(blob);
}

void TJxKey::ImportSSHPublicKeyBlob(const TBytes& blob) { RunImport(true, [&] { ImportSSHBlob(blob); }); }

void TJxKey::GetSSHBlob(TBytes& blob) {
  // The ready state is tested under the lock, so the key cannot pass the test and then be changed
  // by another holder of the lock while its fields are written. The mutex is recursive, so a
  // thread that already holds it may call this.
  std::lock_guard<std::recursive_mutex> guard(ItemLock());
  if (!Ready()) throw EJxError(seKeyNotReady);
  TSSHDataStream s;
  switch (algorithm_) {
    case TJxAsymmetricAlgorithm::aaDSA:
      s.WriteAString("ssh-dss");
      for (const auto* v : {&dsa_->P, &dsa_->Q, &dsa_->G, &dsa_->Y}) s.WriteMPInt(**v);
      break;
    case TJxAsymmetricAlgorithm::aaRSA:
      s.WriteAString("ssh-rsa");
      // In the public blob the exponent comes before the modulus. The OpenSSH private section has
      // them the other way round, so the two field lists cannot be shared.
      s.WriteMPInt(*rsa_->PubExp);
      s.WriteMPInt(*rsa_->PubMod);
      break;
    case TJxAsymmetricAlgorithm::aaEC: {
      if (IsX25519() || !ec_.ECCryptography) throw EJxError(seNotCompatibleFormatWithECKey);
      const TBytes point = ec_.ECCryptography->EncodePoint(*ec_.PublicPoint);
      if (IsEd25519()) {
        s.WriteAString("ssh-ed25519");
        // Ed25519 has just a type name and the point. The ECDSA form below also carries the curve
        // name between them, for instance "ecdsa-sha2-nistp256", "nistp256", point.
        s.WriteString(point);
        break;
      }
      if (!ec_.ECCryptography->NamedCurve) throw EJxError(seNotCompatibleFormatWithECKey);
      s.WriteAString(CipherFactory::KeyTypeToSSHName(algorithm_, ec_.CurveName));
      s.WriteAString(TCipherSuites::CurveToSSHName(ec_.CurveName));
      s.WriteString(point);
      break;
    }
  }
  // The result is assigned only once everything has been written, so a refusal above leaves the
  // caller's buffer as it was.
  blob = s.ToBytes();
}

void TJxKey::ImportSSHBlob(const TBytes& blob) {
  // The old key is dropped before anything is parsed. A blob that fails to read therefore cannot
  // leave the previous key in use.
  FreeData();
  SetReadyFlag(false);
  TSSHDataReader r(blob);
  const std::string type(AsText(r.ReadStringView()));
  const TJxAsymmetricAlgorithm algorithm = CipherFactory::SSHNameToAsymmetricAlgorithm(type);
  switch (algorithm) {
    case TJxAsymmetricAlgorithm::aaRSA: {
      TJxRSAParameters p;
      p.PubExp = r.ReadMPInt();
      p.PubMod = r.ReadMPInt();
      // Bytes after the last field mean the blob is not what its type name says, so they are
      // refused rather than ignored. The other key types apply the same rule.
      if (r.RemainingCount() != 0) throw EJxError(seBrokenKey);
      ImportRSAParameters(p);
      break;
    }
    case TJxAsymmetricAlgorithm::aaDSA: {
      TJxDSAParameters p;
      p.P = r.ReadMPInt();
      p.Q = r.ReadMPInt();
      p.G = r.ReadMPInt();
      p.Y = r.ReadMPInt();
      if (r.RemainingCount() != 0) throw EJxError(seBrokenKey);
      ImportDSAParameters(p);
      break;
    }
    case TJxAsymmetricAlgorithm::aaEC: {
      // This must come before the curve name is read: an Ed25519 blob has no such field, and its
      // point would be taken for a name.
      if (SameTextAscii(type, "ssh-ed25519")) {
        const TBytes value = r.ReadString();
        if (r.RemainingCount() != 0) throw EJxError(seBrokenKey);
        ImportECPublicKey(TJxECName::x25519, value, true);
        break;
      }
      const TJxECName curve = TCipherSuites::SSHNameToCurve(AsText(r.ReadStringView()));
      // The 25519 curve is accepted only under its own type name above, not as the curve of an
      // ECDSA-style blob.
      if (curve == TJxECName::x25519) throw EJxError(seUnknownEllipticCurveId);
      const TBytes point = r.ReadString();
      if (r.RemainingCount() != 0) throw EJxError(seBrokenKey);
      ImportECPublicKey(curve, point);
      break;
    }
  }
}

// Rebuilds the blob from the key just imported and compares it byte for byte with the stored one.
// It must run after the private import, since it tests what that import produced. On a mismatch
// the key is emptied before the error leaves, so a caller that catches it holds no usable key.
void TJxKey::CheckStoredPublic(const TBytes& storedBlob) {
  TBytes mine;
  GetSSHBlob(mine);
  if (mine != storedBlob) {
    FreeData();
    SetReadyFlag(false);
    throw EJxError(seBrokenKey);
  }
}

TBytes TJxKeyUtils::GetSSHPublicKeyBlob(TJxKey& key) {
  TBytes blob;
  key.GetSSHPublicKeyBlob(blob);
  return blob;
}

// --- one-line keys -------------------------------------------------------------------------

void TJxKey::WritePublicKeyLine(MemoryStream& stream, const TBytes& blob, std::string_view comment) {
  if (blob.empty()) throw EJxError(seInvalidInputArgs);
  TSSHDataReader r(blob);
  // The leading type word is taken from the blob itself, so the text and the encoded key cannot
  // name different types.
  std::string line(AsText(r.ReadStringView()));
  const TBytes b64 = TBase64::Encode(blob);
  line.append(" ").append(AsText(b64)).append(" ").append(comment);
  TStreamUtils::WriteLine(stream, line);
}

void TJxKey::ParsePublicKeyLine(std::string_view line, std::string& comment, TBytes& blob) {
  comment.clear();
  std::string_view encoded;
  // The line is cut at its first two spaces only, so a comment may contain spaces. "ssh-rsa AAAA
  // me at home" gives the encoded part "AAAA" and the comment "me at home". The leading type word
  // is skipped because the blob carries its own, and a line without a space leaves the encoded
  // part empty.
  const size_t first = line.find(' ');
  if (first != std::string_view::npos) {
    encoded = line.substr(first + 1);
    const size_t second = encoded.find(' ');
    if (second != std::string_view::npos) {
      comment = std::string(encoded.substr(second + 1));
      encoded = encoded.substr(0, second);
    }
  }
  blob = TBase64::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
}

// --- ssh.com private keys -------------------------------------------------------------------

namespace {

// 3DES-CBC of the ssh.com format: key MD5(P) || MD5(P || MD5(P)), IV zero.
TRef<TSymmetricAlgorithm> SSHComCipher(std::string_view password) {
  TBytes key;
  TWipeGuard wipe{&key};
  // MD5 gives 16 bytes, so the 24-byte key takes the whole first digest and the first 8 bytes of
  // the second.
  TJxKeyDerivationProcessor::DeriveKey(hkMD5, password, key, true, 1, 24, {});
  return CipherFactory::CreateCipher(TJxSymmetricAlgorithm::saTripleDES_cbc, key, TBytes(8, 0));
}

}  // namespace

void TJxKey::ImportIETF(const TBytes& data, std::string_view password) {
  FreeData();
  SetReadyFlag(false);
  TSSHDataReader r(data);
  // Data with another magic number, key type or cipher name returns without an error. The key is
  // then empty and not ready, and that state is the caller's only sign that nothing was imported.
  if (r.ReadUInt32() != kSSHComMagic) return;
  r.ReadUInt32();  // total length, not needed
  const std::string type(AsText(r.ReadStringView()));
  const std::string cipherName(AsText(r.ReadStringView()));
  TBytes blob = r.ReadString();
  TWipeGuard wipe{&blob};
  TJxAsymmetricAlgorithm algorithm;
  // The prefix is enough to choose the field layout. Names with another hash or encryption scheme
  // after it are read in the same way.
  if (type == kSSHComRSA || StartsWith(type, "if-modn{sign{rsa")) {
    algorithm = TJxAsymmetricAlgorithm::aaRSA;
  } else if (type == kSSHComDSA || StartsWith(type, "dl-modp{sign{dsa")) {
    algorithm = TJxAsymmetricAlgorithm::aaDSA;
  } else {
    return;
  }
  const bool encrypted = cipherName == "3des-cbc";
  if (!encrypted && cipherName != "none") return;
  if (encrypted) {
    if (password.empty()) throw EJxError(sePasswordNotSpecified);
    // 3DES-CBC works on whole 8-byte blocks. The length is checked before decryption, and a bad
    // one is reported like a wrong password.
    if (blob.empty() || blob.size() % 8 != 0) RaiseWrongPassword();
    SSHComCipher(password)->Decrypt(blob.data(), blob.data(), static_cast<int32_t>(blob.size()));
  }
  try {
    TSSHDataReader k(blob);
    // The blob holds a four-byte length, the fields and perhaps padding. Limiting the second
    // reader to that length keeps padding out of the fields. The length is compared with the bytes
    // left first, because after a wrong password it can be any number and the span would run past
    // the blob.
    const uint32_t length = k.ReadUInt32();
    if (length > static_cast<uint32_t>(k.RemainingCount())) throw EJxError(seBrokenKey);
    TSSHDataReader f(std::span<const uint8_t>(blob.data() + 4, length));
    // The fields in the layout's order (see ExportIETF).
    if (algorithm == TJxAsymmetricAlgorithm::aaRSA) {
      TJxRSAParameters p;
      for (auto* v : {&p.PubExp, &p.D, &p.PubMod, &p.U, &p.Q, &p.P}) *v = f.ReadBitLengthMPInt();
      ImportRSAPrivateChecked(p);
    } else {
      // A DSA body opens with a zero word, which ExportIETF writes too. Another value is refused,
      // since the fields below are read only for this layout.
      if (f.ReadUInt32() != 0) throw EJxError(seBrokenKey);
      TJxDSAParameters p;
      for (auto* v : {&p.P, &p.G, &p.Q, &p.Y, &p.X}) *v = f.ReadBitLengthMPInt();
      ImportDSAPrivateChecked(p);
    }
  } catch (const EJxError&) {
    // The import may have stored part of the key before it failed, so the key is emptied before
    // the error goes on.
    FreeData();
    SetReadyFlag(false);
    // Without any check value of its own, an ssh.com key shows a wrong
    // password as key data that does not read or does not fit together.
    if (encrypted) RaiseWrongPassword();
    throw;
  }
}

void TJxKey::ExportIETF(std::string_view password, TBytes& data) {
  if (algorithm_ == TJxAsymmetricAlgorithm::aaEC) throw EJxError(seNotCompatibleFormatWithECKey);
  TSSHDataStream fields;
  if (algorithm_ == TJxAsymmetricAlgorithm::aaRSA) {
    // The key's Q first: the stored u is the inverse of the first prime
    // modulo the second.
    for (const auto* v : {&rsa_->PubExp, &rsa_->D, &rsa_->PubMod, &rsa_->U, &rsa_->Q, &rsa_->P})
      fields.WriteBitLengthMPInt(**v);
  } else {
    fields.WriteUInt32(0);
    for (const auto* v : {&dsa_->P, &dsa_->G, &dsa_->Q, &dsa_->Y, &dsa_->X}) fields.WriteBitLengthMPInt(**v);
  }
  TBytes plain = fields.ToBytes();
  TWipeGuard wipe{&plain};
  // Twelve spare bytes cover the four-byte length and the padding added below, which is at most
  // seven bytes.
  ByteWriter keyData(plain.size() + 12);
  keyData.U32BE(static_cast<uint32_t>(plain.size())).Bytes(plain.data(), plain.size());
  TBytes blob = keyData.Take();
  TWipeGuard wipeBlob{&blob};
  if (!password.empty()) {
    // Padding is added only when needed, and each byte holds the number added. A 25-byte blob
    // leaves a rest of 1 and gets seven bytes of value 7, making 32. A 24-byte blob gets none,
    // which the reader can handle because it goes by the inner length.
    if (const size_t rest = blob.size() % 8; rest != 0) blob.insert(blob.end(), 8 - rest, static_cast<uint8_t>(8 - rest));
    SSHComCipher(password)->Encrypt(blob.data(), blob.data(), static_cast<int32_t>(blob.size()));
  }
  TSSHDataStream out;
  out.WriteUInt32(kSSHComMagic);
  out.WriteUInt32(0);  // total length, filled in below
  out.WriteAString(algorithm_ == TJxAsymmetricAlgorithm::aaRSA ? kSSHComRSA : kSSHComDSA);
  out.WriteAString(password.empty() ? "none" : "3des-cbc");
  out.WriteString(blob);
  data = out.ToBytes();
  // The total covers the whole output, including the magic and this field itself, so it is known
  // only now. It goes big-endian into bytes 4 to 7, with shifts of 24, 16, 8 and 0.
  const uint32_t total = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
}

// --- OpenSSH private keys ---------------------------------------------------------------------

void TJxKey::ImportOpenSSH(const TBytes& data, std::string_view password) {
  FreeData();
  SetReadyFlag(false);
  TSSHDataReader r(data);
  if (r.RemainingCount() < static_cast<int32_t>(kOpenSSHMagic.size()) ||
      AsText(r.ReadBytes(static_cast<int64_t>(kOpenSSHMagic.size()))) != kOpenSSHMagic)
    throw EJxError(seWrongDataFormat);
  const std::string cipherName(AsText(r.ReadStringView()));
  const std::string kdfName(AsText(r.ReadStringView()));
  const TBytes kdfOptions = r.ReadString();
  // The format has a count of keys here. Only files with exactly one key are read, so the single
  // public blob and private section that follow belong together.
  if (r.ReadUInt32() != 1) throw EJxError(seWrongDataFormat);
  const TBytes publicBlob = r.ReadString();
  TBytes section = r.ReadString();
  TWipeGuard wipe{&section};

  // The KDF name decides whether the file is encrypted. With "none" the cipher must be "none" as
  // well, and a KDF other than these two is refused.
  const bool encrypted = kdfName == "bcrypt";
  if (encrypted) {
    if (password.empty()) throw EJxError(sePasswordNotSpecified);
    TSSHDataReader options(kdfOptions);
    const TBytes salt = options.ReadString();
    const uint32_t rounds = options.ReadUInt32();
    // Zero rounds would derive an all-zero key; very many, hours of work.
    if (rounds == 0 || rounds > kMaxBCryptRounds) throw EJxError(seUnsupportedBCryptParameters);
    const TJxSymmetricAlgorithm cipher = KeyFileCipher(cipherName);
    const int32_t blockSize = CipherFactory::GetBlockSize(cipher);
    // The length does not depend on the password, so a bad one is a format error and not a wrong
    // password. It is tested before the slow bcrypt derivation on the next line.
    if (section.empty() || section.size() % static_cast<size_t>(blockSize) != 0) throw EJxError(seWrongDataFormat);
    TRef<TSymmetricAlgorithm> c = OpenSSHCipher(cipher, password, salt, rounds);
    if (IsAuthenticated(cipher)) {
      // The tag follows the private section, outside its string.
      const TBytes tag = r.ReadBytes(TSymmetricAlgorithm::kTagSize);
      // The tag has to be set before Decrypt, which checks against it. A failure there is reported
      // as a wrong password.
      c->SetTag(tag.data(), 0, static_cast<int32_t>(tag.size()));
      try {
        c->Decrypt(section.data(), section.data(), static_cast<int32_t>(section.size()));
      } catch (const Exception&) {
        RaiseWrongPassword();
      }
    } else {
      // Without a tag, decryption succeeds under any password and may yield garbage. The pair of
      // check integers below detects that.
      c->Decrypt(section.data(), section.data(), static_cast<int32_t>(section.size()));
    }
  } else if (kdfName == "none") {
    if (cipherName != "none") throw EJxError(seWrongDataFormat);
  } else {
    throw EJxError(seUnsupportedKeyEncryption);
  }

  TSSHDataReader k(section);
  // The writer stores the same random number twice. After a wrong password the two agree only by
  // chance, about once in 2^32. Which read runs first does not matter, as they are only compared
  // for equality.
  if (k.ReadUInt32() != k.ReadUInt32()) {
    if (encrypted) RaiseWrongPassword();
    throw EJxError(seWrongDataFormat);
  }
  const std::string type(AsText(k.ReadStringView()));
  if (type == "ssh-rsa") {
    TJxRSAParameters p;
    // The order here is modulus, exponent, D, U, P, Q. It differs from the public blob and from
    // PuTTY's private blob, so each format needs its own list.
    p.PubMod = k.ReadMPInt();
    p.PubExp = k.ReadMPInt();
    p.D = k.ReadMPInt();
    p.U = k.ReadMPInt();
    p.P = k.ReadMPInt();
    p.Q = k.ReadMPInt();
    ImportRSAPrivateChecked(p);
  } else if (StartsWith(type, "ecdsa-sha2-")) {
    const TJxECName curve = TCipherSuites::SSHNameToCurve(AsText(k.ReadStringView()));
    if (curve == TJxECName::x25519) throw EJxError(seWrongDataFormat);
    const TBytes point = k.ReadString();
    TBytes d = k.ReadMPInt().GetBytes();
    TWipeGuard wipeD{&d};
    // Only the private number is imported, and the public point is worked out from it. Comparing
    // that point with the stored one shows whether the file's two halves belong together.
    ImportECPrivateKey(curve, d);
    if (ec_.ECCryptography->EncodePoint(*ec_.PublicPoint) != point) {
      FreeData();
      SetReadyFlag(false);
      throw EJxError(seBrokenKey);
    }
  } else if (type == "ssh-ed25519") {
    const TBytes value = k.ReadString();
    TBytes secret = k.ReadString();
    TWipeGuard wipeSecret{&secret};
    // The 64 bytes are the 32-byte seed followed by the 32-byte public key. Both sizes are checked
    // first because the lines below use fixed offsets into them.
    if (value.size() != 32 || secret.size() != 64) throw EJxError(seWrongDataFormat);
    // The seed and the public key that goes with it; the file's own copies
    // of the public key must be that one.
    ImportECPrivateKey(TJxECName::x25519, TBytes(secret.begin(), secret.begin() + 32), true);
    const TBytes derived = ec_.ECCryptography->EncodePoint(*ec_.PublicPoint);
    if (derived != value || !std::equal(value.begin(), value.end(), secret.begin() + 32)) {
      FreeData();
      SetReadyFlag(false);
      throw EJxError(seBrokenKey);
    }
  } else {
    throw EJxError(seWrongDataFormat);
  }
  // The outer public blob lies outside the encrypted section, so it is compared last with the key
  // that came out of that section.
  CheckStoredPublic(publicBlob);
}

void TJxKey::ExportOpenSSH(std::string_view password, TJxSymmetricAlgorithm cipher, TBytes& data) {
  if (algorithm_ == TJxAsymmetricAlgorithm::aaEC && IsX25519()) throw EJxError(seNotCompatibleFormatWithECKey);
  // Only an Ed25519 private key is written here. Another kind reaching this point is a caller's
  // mistake and not a user error, hence the plain exception.
  if (!IsEd25519() || !GetIsPrivate()) throw Exception("Internal Error");
  const TBytes check = RandomBytes(4);
  const TBytes value = ec_.ECCryptography->EncodePoint(*ec_.PublicPoint);
  TBytes secret = std::get<T32BytesField>(ec_.PrivateKey).GetBytes();
  secret.insert(secret.end(), value.begin(), value.end());
  TWipeGuard wipeSecret{&secret};

  TSSHDataStream section;
  // The same four random bytes are written twice, and ImportOpenSSH compares the pair to recognise
  // a wrong password.
  section.WriteBytes(check);
  section.WriteBytes(check);
  section.WriteAString("ssh-ed25519");
  section.WriteString(value);
  section.WriteString(secret);
  section.WriteAString("eddsa-key");
  TBytes plain = section.ToBytes();
  TWipeGuard wipePlain{&plain};
  // Padding counts up 1, 2, 3 and so on, and is added even when the size already fits, so it is 1
  // to 16 bytes long. The fields take 8 + 15 + 36 + 68 + 13 = 140 bytes here, which leaves a rest
  // of 12, so four bytes 1, 2, 3, 4 make 144.
  const size_t pad = 16 - plain.size() % 16;
  for (size_t i = 1; i <= pad; ++i) plain.push_back(static_cast<uint8_t>(i));

  TBytes publicBlob;
  GetSSHBlob(publicBlob);
  TSSHDataStream out;
  out.WriteBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kOpenSSHMagic.data()), kOpenSSHMagic.size()));
  TBytes tag;
  if (!password.empty()) {
    // Going through the SSH name puts the cipher through the same test as on import, so a cipher
    // that ImportOpenSSH would refuse is not written.
    const TJxSymmetricAlgorithm algorithm = KeyFileCipher(CipherFactory::CipherToSSHName(cipher));
    if (plain.size() % static_cast<size_t>(CipherFactory::GetBlockSize(algorithm)) != 0)
      throw EJxError(seCipherNotSupported);
    const TBytes salt = RandomBytes(16);
    TSSHDataStream options;
    options.WriteString(salt);
    options.WriteUInt32(kOpenSSHWriteRounds);
    TRef<TSymmetricAlgorithm> c = OpenSSHCipher(algorithm, password, salt, kOpenSSHWriteRounds);
    c->Encrypt(plain.data(), plain.data(), static_cast<int32_t>(plain.size()));
    // The tag exists only after Encrypt. For other ciphers it stays empty, and writing it below
    // adds nothing.
    if (IsAuthenticated(algorithm)) tag = c->GetTag();
    out.WriteAString(CipherFactory::CipherToSSHName(algorithm));
    out.WriteAString("bcrypt");
    out.WriteString(options.ToBytes());
  } else {
    out.WriteAString("none");
    out.WriteAString("none");
    out.WriteString(TBytes());
  }
  out.WriteUInt32(1);
  out.WriteString(publicBlob);
  out.WriteString(plain);
  // The tag is written raw, without a length and after the section's string, which is where
  // ImportOpenSSH reads it.
  out.WriteBytes(tag);
  data = out.ToBytes();
}

// --- PuTTY key files ------------------------------------------------------------------------

void TJxKey::ImportPuTTY(const std::vector<std::string>& lines, std::string_view password, std::string& comment) {
  FreeData();
  SetReadyFlag(false);
  int version = 0;
  std::string algorithmName, encryption, keyDerivation, fileComment;
  int64_t memory = 0, passes = 0, parallelism = 0;
  TBytes salt, publicBlob, privateBlob, mac;
  TWipeGuard wipePrivate{&privateBlob};

  // Joins the body lines that follow a header and decodes them as one Base64 text. The index is
  // taken by reference and ends on the last body line, so the main loop goes on with the next
  // header. With 10 lines and the header at index 4, five lines remain: a count of 5 is accepted
  // and 6 is refused.
  auto readLines = [&](size_t& i, std::string_view value) {
    const int64_t count = HeaderNumber(value);
    if (count < 1 || static_cast<uint64_t>(count) > lines.size() - i - 1) throw EJxError(seBrokenKey);
    std::string text;
    for (int64_t n = 0; n < count; ++n) text.append(Trim(lines[++i]));
    return TBase64::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The split is at the first colon, so a value such as a comment may contain more of them.
    // Lines without a colon are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (name == "PuTTY-User-Key-File-3" || name == "PuTTY-User-Key-File-2") {
      version = name.back() - '0';
      algorithmName = std::string(value);
      if (value == "ssh-dss") {
        algorithm_ = TJxAsymmetricAlgorithm::aaDSA;
      } else if (value == "ssh-rsa") {
        algorithm_ = TJxAsymmetricAlgorithm::aaRSA;
      } else if (value == "ssh-ed25519" || StartsWith(value, "ecdsa")) {
        algorithm_ = TJxAsymmetricAlgorithm::aaEC;
      } else {
        throw EJxError(JxErrorMessage(seUnknownAlgorithm), {value}, seUnknownAlgorithm);
      }
    } else if (name == "Encryption") {
      encryption = std::string(value);
    } else if (name == "Comment") {
      fileComment = std::string(value);
    } else if (name == "Key-Derivation") {
      keyDerivation = std::string(value);
    } else if (name == "Argon2-Memory") {
      memory = HeaderNumber(value);
    } else if (name == "Argon2-Passes") {
      passes = HeaderNumber(value);
    } else if (name == "Argon2-Parallelism") {
      parallelism = HeaderNumber(value);
    } else if (name == "Argon2-Salt") {
      salt = ParseHex(value);
    } else if (name == "Public-Lines") {
      publicBlob = readLines(i, value);
    } else if (name == "Private-Lines") {
      privateBlob = readLines(i, value);
    } else if (name == "Private-MAC") {
      mac = ParseHex(value);
    }
  }
  // The version line and a public key are required. Private lines are optional, and a file without
  // them gives a public key only.
  if (version == 0 || publicBlob.empty()) throw EJxError(seBrokenKey);

  if (!privateBlob.empty()) {
    // Any value other than "none" counts as encrypted and must then name a cipher that
    // KeyFileCipher knows.
    const bool encrypted = encryption != "none";
    TBytes cipherKey, iv, macKey, material;
    TWipeGuard wipe{&cipherKey, &iv, &macKey, &material};
    if (encrypted) {
      if (password.empty()) throw EJxError(sePasswordNotSpecified);
      const TJxSymmetricAlgorithm cipher = KeyFileCipher(encryption);
      // Both derivations below produce exactly a 32-byte key and a 16-byte IV, so a cipher of
      // another shape cannot be used.
      if (CipherFactory::GetKeySize(cipher) != 32 || CipherFactory::GetIVSize(cipher) != 16 ||
          IsAuthenticated(cipher))
        throw EJxError(seUnsupportedKeyEncryption);
      if (privateBlob.size() % static_cast<size_t>(CipherFactory::GetBlockSize(cipher)) != 0)
        throw EJxError(seBrokenKey);
      if (version == 3) {
        // The 80 bytes are cut below into 32 for the cipher key, 16 for the IV and 32 for the MAC
        // key.
        std::unique_ptr<TArgon2> argon2 = CreateArgon2(keyDerivation, 80);
        // The file sets the cost; the library's ceilings bound it before any
        // memory is taken.
        if (memory < 8 || memory > TArgon2Limits::MaxMemorySizeKiB || passes < 1 ||
            passes > TArgon2Limits::MaxIterations || parallelism < 1 ||
            parallelism > TArgon2Limits::MaxDegreeOfParallelism)
          throw EJxError(seUnsupportedKeyEncryption);
        argon2->MemorySize = static_cast<int32_t>(memory);
        argon2->Iterations = static_cast<int32_t>(passes);
        argon2->DegreeOfParallelism = static_cast<int32_t>(parallelism);
        argon2->Salt = salt;
        try {
          argon2->Hash(password, material);
        } catch (const InvalidOperationException&) {
          throw EJxError(seUnsupportedKeyEncryption);
        }
        cipherKey.assign(material.begin(), material.begin() + 32);
        iv.assign(material.begin() + 32, material.begin() + 48);
        macKey.assign(material.begin() + 48, material.begin() + 80);
      } else {
        THash_SHA1 sha1;
        // Version 2 hashes a four-byte counter and the password twice. All 20 bytes of the first
        // SHA-1 and 12 of the second make the 32-byte key, and the IV is zero.
        for (uint8_t counter : {0, 1}) {
          TBytes input = ByteWriter(4 + password.size()).U32BE(counter).Str(password).Take();
          TBytes digest = sha1.ComputeHash(input);
          WipeBytes(input);
          cipherKey.insert(cipherKey.end(), digest.begin(), digest.begin() + (counter == 0 ? 20 : 12));
          WipeBytes(digest);
        }
        iv.assign(16, 0);
      }
      CipherFactory::CreateCipher(cipher, cipherKey, iv)
          ->Decrypt(privateBlob.data(), privateBlob.data(), static_cast<int32_t>(privateBlob.size()));
      WipeBytes(cipherKey);
    }
    // Version 2 derives its MAC key from a fixed label, followed by the password only if the file
    // is encrypted. In an encrypted version 3 file the MAC key came from Argon2 above.
    if (version == 2) {
      ByteWriter keyInput;
      keyInput.Str("putty-private-key-file-mac-key");
      if (encrypted) keyInput.Str(password);
      TBytes input = keyInput.Take();
      macKey = THash_SHA1().ComputeHash(input);
      WipeBytes(input);
    }
    // The private blob must already be decrypted here. The header values go in as they were read,
    // so a changed comment or encryption name fails the MAC too.
    TBytes macInput = PuTTYMacInput(algorithmName, encryption, fileComment, publicBlob, privateBlob);
    TWipeGuard wipeMac{&macInput};
    const TBytes expected =
        version == 3 ? THMAC(HashClassOf<THash_SHA2_256>(), macKey).ComputeHash(macInput)
                     : THMAC(HashClassOf<THash_SHA1>(), macKey).ComputeHash(macInput);
    // The sizes are compared first so that the comparison stays within both buffers. A missing or
    // short Private-MAC line fails at this step. The compare takes constant time, so its duration
    // does not tell how many bytes matched.
    if (mac.size() != expected.size() ||
        ConstantTimeCompare(mac.data(), expected.data(), static_cast<int32_t>(expected.size())) != 0) {
      if (encrypted) RaiseWrongPassword();
      throw EJxError(seBrokenKey);
    }
  }

  // The public half comes first because the private blob lacks the public numbers, which the cases
  // below take from the imported key.
  ImportSSHBlob(publicBlob);
  // The header line and the blob each name an algorithm. They must agree, because the private
  // fields are read according to it.
  if (algorithm_ != CipherFactory::SSHNameToAsymmetricAlgorithm(algorithmName)) throw EJxError(seBrokenKey);
  if (!privateBlob.empty()) {
    TSSHDataReader k(privateBlob);
    switch (algorithm_) {
      case TJxAsymmetricAlgorithm::aaDSA: {
        // PuTTY's private blob for DSA holds X alone. P, Q, G and Y come from the public key just
        // imported.
        TJxDSAParameters p = GetDSAParameters();
        p.X = k.ReadMPInt();
        ImportDSAPrivateChecked(p);
        break;
      }
      case TJxAsymmetricAlgorithm::aaRSA: {
        TJxRSAParameters p = GetRSAParameters();
        p.D = k.ReadMPInt();
        p.P = k.ReadMPInt();
        p.Q = k.ReadMPInt();
        p.U = k.ReadMPInt();
        ImportRSAPrivateChecked(p);
        break;
      }
      case TJxAsymmetricAlgorithm::aaEC: {
        // Both values are copied before ImportECPrivateKey replaces the EC data they are read
        // from.
        const TJxECName curve = ec_.CurveName;
        const bool ed25519 = IsEd25519();
        TBytes value = ed25519 ? k.ReadString() : k.ReadMPInt().GetBytes();
        TWipeGuard wipeValue{&value};
        if (ed25519) {
          // Only the first 32 bytes, the seed, are used. A shorter value is refused, as resize
          // would otherwise fill it up with zeros.
          if (value.size() < 32) throw EJxError(seBrokenKey);
          value.resize(32);
        }
        ImportECPrivateKey(curve, value, ed25519);
        break;
      }
    }
    CheckStoredPublic(publicBlob);
  }
  // The caller's comment is set only after the whole import has succeeded.
  comment = fileComment;
}

}  // namespace zq
