/*
 * Loads an RSA public key from PEM text and encrypts short messages with it. LoadFromPEM strips
 * the marker lines and passes the decoded Base64 body to LoadFromDER, which walks it through a
 * TDataReader and stores modulus and exponent once its checks pass. Encrypt pads the data to the
 * modulus length with Pad and hands that block to MySqlRsaPublic, so a key must be loaded first.
 */
#include "mysql/MySqlRSA.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxPublicKeyBounds.h"
#include "mysql/MySqlCrypto.h"
#include "support/ZqBase64.h"

namespace zq {

namespace {

[[noreturn]] void RaiseBrokenKey() { throw Exception(myrsakey::SBrokenKey); }

constexpr uint8_t kRsaAlgorithmId[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr size_t kSha1Size = 20;

// A SEQUENCE header with a long-form length of one or two bytes.
void ReadSequenceHeader(TDataReader& r) {
  if (r.ReadByte() != 0x30) RaiseBrokenKey();
  // A short-form length, below 0x80, is refused here. The length value is dropped, as the reads
  // that follow are bounded by the reader's end.
  uint8_t form = r.ReadByte();
  if (form == 0x81) r.ReadByte();
  else if (form == 0x82) r.ReadUInt16BE();
  else RaiseBrokenKey();
}

// Returns the number big-endian without leading zeros: DER puts a 00 before a value whose top bit
// is set, and keeping it would make the modulus one byte too long. Tag 4 and a value of zero both
// come back empty, which LoadFromDER refuses.
TBytes ReadUnsignedInteger(TDataReader& r) {
  uint8_t tag = r.ReadByte();
  if (tag == 4) {
    r.ReadByte();
    return {};
  }
  if (tag != 2) RaiseBrokenKey();
  // Below 0x80 the byte is the length itself; 82 01 01 gives 257, a 00 and the 256 bytes of a
  // 2048-bit modulus.
  size_t length = r.ReadByte();
  if (length == 0x81) length = r.ReadByte();
  else if (length == 0x82) length = r.ReadUInt16BE();
  TBytes value = r.ReadBytes(length);
  auto first = std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; });
  value.erase(value.begin(), first);
  return value;
}

// MGF1 with SHA-1.
TBytes Mgf1(const uint8_t* seed, size_t seedLength, size_t length) {
  // Whole 20-byte hashes are appended and the excess cut: a length of 235 takes 12 rounds, 240
  // bytes, less 5.
  TBytes mask;
  mask.reserve(length + kSha1Size);
  for (uint32_t counter = 0; mask.size() < length; ++counter) {
    uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                    static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    TBytes h = MySqlSha1({TByteRange(seed, seedLength), TByteRange(c, 4)});
    mask.insert(mask.end(), h.begin(), h.end());
  }
  mask.resize(length);
  return mask;
}

}  // namespace

// ---- TDataReader ----

void TDataReader::Need(size_t count) const {
  // Comparing with the bytes left, not with Position + count, cannot overflow. Readers call this
  // before moving, so a failed read leaves Position alone.
  if (Position > Size || count > Size - Position) throw Exception(myrsakey::SUnexpectedEOP);
}

uint8_t TDataReader::ReadByte() {
  Need(1);
  return Data[Position++];
}

uint8_t TDataReader::PeekByte() const {
  Need(1);
  return Data[Position];
}

uint16_t TDataReader::ReadUInt16BE() {
  Need(2);
  uint16_t v = static_cast<uint16_t>((Data[Position] << 8) | Data[Position + 1]);
  Position += 2;
  return v;
}

TBytes TDataReader::ReadBytes(size_t count) {
  Need(count);
  TBytes out(Data.begin() + static_cast<std::ptrdiff_t>(Position),
             Data.begin() + static_cast<std::ptrdiff_t>(Position + count));
  Position += count;
  return out;
}

// ---- TRSAKey ----

std::vector<std::string> TRSAKey::SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // CR LF ends one line, not two. A final line break adds no empty line, so the end marker stays
    // last for LoadFromPEM.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

void TRSAKey::LoadFromPEM(const std::vector<std::string>& lines) {
  if (lines.size() < 2 || lines.front() != "-----BEGIN PUBLIC KEY-----" ||
      lines.back() != "-----END PUBLIC KEY-----")
    RaiseBrokenKey();
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view l = lines[i];
    while (!l.empty() && static_cast<uint8_t>(l.front()) <= ' ') l.remove_prefix(1);
    while (!l.empty() && static_cast<uint8_t>(l.back()) <= ' ') l.remove_suffix(1);
    body += l;
  }
  LoadFromDER(TBase64::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
}

void TRSAKey::LoadFromDER(const TBytes& der) {
  TDataReader r(der);
  ReadSequenceHeader(r);
  TBytes algorithm = r.ReadBytes(sizeof kRsaAlgorithmId);
  if (std::memcmp(algorithm.data(), kRsaAlgorithmId, sizeof kRsaAlgorithmId) != 0) RaiseBrokenKey();
  r.ReadByte();  // BIT STRING
  uint8_t form = r.ReadByte();
  if (form == 0x81) r.ReadByte();
  else if (form == 0x82) r.ReadUInt16BE();
  else RaiseBrokenKey();
  while (r.PeekByte() == 0) r.ReadByte();
  // The loop above passed the bit string's zero count of unused bits and stopped at the inner
  // sequence.
  ReadSequenceHeader(r);
  TBytes modulus = ReadUnsignedInteger(r);
  TBytes exponent = ReadUnsignedInteger(r);
  // A key without a modulus or exponent cannot encrypt anything.
  if (modulus.empty() || exponent.empty()) RaiseBrokenKey();
  // The server chooses the key: one beyond the bounds every RSA key from
  // outside keeps would set the price of the encryption.
  const std::string fault =
      RSAPublicKeyFault(TBigInteger::CreateFromBytes(modulus), TBigInteger::CreateFromBytes(exponent));
  if (!fault.empty()) throw Exception(std::string(myrsakey::SBrokenKey) + ": " + fault);
  // Assigned last, so a refused key leaves the previous one in place.
  modulus_ = std::move(modulus);
  exponent_ = std::move(exponent);
}

TBytes TRSAKey::Pad(const TBytes& data, int mode) const {
  const size_t k = ModulusSize();
  if (mode == kPkcs1) {
    // Three fixed bytes and at least eight random ones: a 256-byte modulus takes up to 245 bytes
    // of data. Testing k first keeps the subtraction from wrapping.
    if (k < 11 || k - 11 < data.size()) throw Exception(myrsakey::SErrorEncryptingData);
    TBytes em(k);
    // The leading zero keeps the block, read as a number, below the modulus.
    em[0] = 0x00;
    em[1] = 0x02;
    size_t fill = k - data.size() - 3;
    uint8_t* ps = em.data() + 2;
    MySqlRandomBytes(ps, fill);
    // A zero inside the filler would be read as the separator before the data, so each one is
    // drawn again.
    for (size_t i = 0; i < fill; ++i)
      while (ps[i] == 0) MySqlRandomBytes(ps + i, 1);
    em[2 + fill] = 0x00;
    std::copy(data.begin(), data.end(), em.begin() + static_cast<std::ptrdiff_t>(3 + fill));
    return em;
  }
  if (mode == kOaep) {
    // For a 256-byte modulus the limit is 214 bytes.
    if (k < 2 * kSha1Size + 2 || k - (2 * kSha1Size + 2) < data.size())
      throw Exception(myrsakey::SErrorEncryptingData);
    const size_t dbLength = k - kSha1Size - 1;
    TBytes db(dbLength, 0);
    TBytes labelHash = MySqlSha1({});
    std::copy(labelHash.begin(), labelHash.end(), db.begin());
    // With 10 bytes of data and dbLength 235, the marker is at 224 and the data starts at 225; the
    // zeros before it are padding.
    db[dbLength - data.size() - 1] = 0x01;
    std::copy(data.begin(), data.end(), db.end() - static_cast<std::ptrdiff_t>(data.size()));
    uint8_t seed[kSha1Size];
    MySqlRandomBytes(seed, kSha1Size);
    TBytes dbMask = Mgf1(seed, kSha1Size, dbLength);
    for (size_t i = 0; i < dbLength; ++i) db[i] ^= dbMask[i];
    // The seed is masked from the already masked block, so the receiver can recover the seed first
    // and then the block.
    TBytes seedMask = Mgf1(db.data(), dbLength, kSha1Size);
    TBytes em(k);
    em[0] = 0x00;
    for (size_t i = 0; i < kSha1Size; ++i) em[1 + i] = seed[i] ^ seedMask[i];
    std::copy(db.begin(), db.end(), em.begin() + 1 + kSha1Size);
    return em;
  }
  throw Exception(myrsakey::SInvalidInputArgs);
}

TBytes TRSAKey::Encrypt(const TBytes& data, int mode) const {
  if (modulus_.empty()) throw Exception(myrsakey::SBrokenKey);
  TBytes em = Pad(data, mode);
  return MySqlRsaPublic(em, exponent_, modulus_);
}

}  // namespace zq
