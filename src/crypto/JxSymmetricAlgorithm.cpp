// Key checks, IV handling, the four modes of the cipher base, the
// interface's transforms and the PKCS#7 helper.
#include "crypto/JxSymmetricAlgorithm.h"

#include <algorithm>
#include <cstring>

#include "crypto/JxSystemRandom.h"
#include "crypto/JxWordHelpers.h"
#include "support/JxConsts.h"

namespace zq {

namespace {

// Blocks per piece of the default authenticated encryption: the keystream
// pass and the authentication pass meet the data while it is in cache.
constexpr size_t kAuthPieceBytes = 16384;

// Shared by the tag check and the padding check, so both failures carry the same text.
[[noreturn]] void RaiseCorrupt() { throw Exception(std::string(SInvalidEncData)); }

// True only for a partial overlap: equal addresses return false because the modes can run in
// place. With n = 16, places 8 bytes apart overlap and places 16 apart do not.
bool Overlap(const void* a, const void* b, size_t n) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa != pb && pa < pb + n && pb < pa + n;
}

}  // namespace

// The schedule size is rounded up to whole 32-bit words, and each vector holds one block.
// keyLength_ starts at the longest legal key, so GenerateKey works before any SetKey.
TSymmetricAlgorithm::TSymmetricAlgorithm(const TCipherInfo& info)
    : keySchedule_(static_cast<size_t>(info.contextSize + 3) / 4, 0),
      iv_(static_cast<size_t>(info.blockSize), 0),
      chain_(static_cast<size_t>(info.blockSize), 0),
      workBlock_(static_cast<size_t>(info.blockSize), 0),
      tag_(kTagSize, 0),
      keySizes_(info.keySizes),
      contextSize_(info.contextSize),
      keyLength_(info.keySizes.MaxSize / 8),
      blockSize_(info.blockSize),
      blockWords_(info.blockSize / 4) {}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  SecureZero(iv_.data(), iv_.size());
  SecureZero(chain_.data(), chain_.size());
  SecureZero(workBlock_.data(), workBlock_.size());
  SecureZero(keySchedule_.data(), keySchedule_.size() * sizeof(uint32_t));
  SecureZero(tag_.data(), tag_.size());
  keySet_ = false;
}

void TSymmetricAlgorithm::CheckKeySize(int32_t length) {
  // Cleared before the length is judged, so a refused key leaves the object without a usable key
  // and RequireKey then throws.
  keySet_ = false;
  SecureZero(iv_.data(), iv_.size());
  SecureZero(chain_.data(), chain_.size());
  SecureZero(workBlock_.data(), workBlock_.size());
  SecureZero(keySchedule_.data(), keySchedule_.size() * sizeof(uint32_t));
  SecureZero(tag_.data(), tag_.size());
  // Widened to 64 bits so that length * 8 cannot overflow.
  const int64_t bits = static_cast<int64_t>(length) * 8;
  const TKeySizes& k = keySizes_;
  bool legal;
  // A zero step means a single legal size and must not reach the modulo below. With 128 to 256 in
  // steps of 64, 24 bytes (192 bits) pass, while 20 bytes (160 bits) leave a remainder of 32 and
  // fail.
  if (k.SkipSize == 0)
    legal = bits == k.MinSize;
  else
    legal = bits >= k.MinSize && bits <= k.MaxSize && (bits - k.MinSize) % k.SkipSize == 0;
  if (!legal) throw Exception(Format(SInvalidKeySize, {ClassName(), k.MinSize / 8, k.MaxSize / 8}));
}

void TSymmetricAlgorithm::FinishKeySetup(const uint8_t* ivSource) {
  // Needs the finished schedule and the zero IV left by CheckKeySize, since the block is encrypted
  // in place. When ivSource is iv_ itself there is nothing to copy.
  if (ivSource == nullptr)
    EncryptBlock(iv_.data(), 0, 0);
  else if (ivSource != iv_.data())
    std::memcpy(iv_.data(), ivSource, iv_.size());
  chain_ = iv_;
  keySet_ = true;
  // Covers a mode chosen before the key; SetMode covers the other order, so the authentication key
  // is prepared either way.
  if (mode_ == ModeAuthenticated) PrepareAuthKey();
}

void TSymmetricAlgorithm::SetKey(const TBytes& key) {
  keyLength_ = static_cast<int32_t>(key.size());
  ExpandKey(key, iv_.data());
}

void TSymmetricAlgorithm::SetIVBytes(const TBytes& value) {
  // An empty value keeps the present IV instead of raising the invalid IV error.
  if (value.empty()) return;
  SetIV(value.data(), 0, static_cast<int32_t>(value.size()));
}

void TSymmetricAlgorithm::SetIV(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Asks the virtual GetBlockSize rather than blockSize_, so a cipher that reports a block of 1
  // may be given no IV at all.
  if (GetBlockSize() == 1 && count == 0) return;
  if (count <= 0 || count > blockSize_ || buffer == nullptr) throw Exception(std::string(SInvalidIV));
  // A short IV replaces only the leading bytes; the rest of iv_ keeps what it held. chain_ then
  // follows, so the next CBC call starts from the new IV.
  std::memcpy(iv_.data(), buffer + offset, static_cast<size_t>(count));
  chain_ = iv_;
}

void TSymmetricAlgorithm::SetMode(uint8_t value) {
  // Choosing the current mode again is a no-op and does not prepare the authentication key anew.
  if (value == mode_) return;
  if (value == ModeAuthenticated) {
    if (blockSize_ % 16 != 0) throw Exception(std::string(SGCMCannotBeUsed));
    if (keySet_) PrepareAuthKey();
  }
  // Assigned last, so a cipher whose block does not suit the authenticated mode keeps its old mode
  // when this throws.
  mode_ = value;
}

void TSymmetricAlgorithm::SetAADRange(const uint8_t* buffer, int32_t offset, int32_t count) {
  // A null buffer or a count of zero or less drops the earlier data, which would otherwise stay in
  // force for later messages.
  if (count <= 0 || buffer == nullptr)
    aad_.clear();
  else
    aad_.assign(buffer + offset, buffer + offset + count);
}

// Stores the tag a later decryption must match. Its length is not checked here: RunAuthenticated
// rejects whatever is not kTagSize bytes. It stays set until replaced or cleared.
void TSymmetricAlgorithm::SetTag(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (count <= 0 || buffer == nullptr)
    expectedTag_.clear();
  else
    expectedTag_.assign(buffer + offset, buffer + offset + count);
}

TBytes TSymmetricAlgorithm::GetTag() const {
  if (mode_ != ModeAuthenticated) throw Exception(std::string(SGCMModeMustBeUsed));
  return tag_;
}

void TSymmetricAlgorithm::Reset() {
  // Must come before the next line, which overwrites the chaining value saved here. The counter
  // modes advance iv_ itself, so Reset does not rewind them.
  workBlock_ = chain_;
  chain_ = iv_;
}

void TSymmetricAlgorithm::ResetVectors() {
  std::fill(iv_.begin(), iv_.end(), 0);
  std::fill(chain_.begin(), chain_.end(), 0);
  std::fill(tag_.begin(), tag_.end(), 0);
}

void TSymmetricAlgorithm::IncrementCounter() {
  // Carries from the last byte towards the first: a tail of 00 FF becomes 01 00, and an IV of all
  // FF wraps to zero.
  for (size_t i = iv_.size(); i-- > 0;)
    if (++iv_[i] != 0) break;
}

void TSymmetricAlgorithm::IncrementNonce() {
  if (iv_.size() < 12) return;
  // The carry stops at byte 4, so the first four bytes stay fixed and the 64-bit number wraps
  // within its own field. An IV shorter than 12 bytes is left alone.
  for (size_t i = 12; i-- > 4;)
    if (++iv_[i] != 0) break;
}

void TSymmetricAlgorithm::GenerateIV() {
  TBytes iv(static_cast<size_t>(blockSize_));
  SystemRandomBytes(iv.data(), iv.size());
  // Going through SetIVBytes also sets chain_, which a direct write to iv_ would leave stale.
  SetIVBytes(iv);
  SecureZero(iv.data(), iv.size());
}

void TSymmetricAlgorithm::GenerateKey() {
  // The length is that of the last key given to SetKey, or the longest legal one at first. Setting
  // the key resets the IV, so call GenerateIV after this, not before.
  TBytes key(static_cast<size_t>(keyLength_));
  SystemRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key.data(), key.size());
}

void TSymmetricAlgorithm::Encrypt(const void* source, void* dest, int32_t count) { RunPlaced(source, dest, count, true); }

void TSymmetricAlgorithm::Decrypt(const void* source, void* dest, int32_t count) { RunPlaced(source, dest, count, false); }

// Out of place when the two places are apart; a partial overlap is first
// moved to the destination and run in place there.
void TSymmetricAlgorithm::RunPlaced(const void* source, void* dest, int32_t count, bool encrypt) {
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(dest);
  // The test on count keeps a negative value from turning into a huge size_t here and in the move.
  if (count > 0 && Overlap(in, out, static_cast<size_t>(count))) {
    std::memmove(out, in, static_cast<size_t>(count));
    in = out;
  }
  if (encrypt)
    InternalEncrypt(in, out, count);
  else
    InternalDecrypt(in, out, count);
}

void TSymmetricAlgorithm::EncryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                                        int32_t outputOffset) {
  Encrypt(input + inputOffset, output + outputOffset, count);
}

void TSymmetricAlgorithm::DecryptBuffer(const uint8_t* input, int32_t inputOffset, int32_t count, uint8_t* output,
                                        int32_t outputOffset) {
  Decrypt(input + inputOffset, output + outputOffset, count);
}

void TSymmetricAlgorithm::EncryptAndReset(void* buffer, int32_t count) {
  Encrypt(buffer, buffer, count);
  Reset();
}

TRef<ICryptoTransform> TSymmetricAlgorithm::CreateEncryptor() {
  // Returns this same object, not a copy, so the direction is shared: an encryptor obtained
  // earlier decrypts once CreateDecryptor has been called.
  decrypting_ = false;
  return TRef<ICryptoTransform>(this);
}

TRef<ICryptoTransform> TSymmetricAlgorithm::CreateDecryptor() {
  decrypting_ = true;
  return TRef<ICryptoTransform>(this);
}

void TSymmetricAlgorithm::Process(uint8_t* buffer, int32_t offset, int32_t count) {
  TransformBlock(buffer, offset, count, buffer, offset);
}

int32_t TSymmetricAlgorithm::TransformBlock(const uint8_t* input, int32_t inputOffset, int32_t inputCount,
                                            uint8_t* output, int32_t outputOffset) {
  if (decrypting_)
    DecryptBuffer(input, inputOffset, inputCount, output, outputOffset);
  else
    EncryptBuffer(input, inputOffset, inputCount, output, outputOffset);
  return inputCount;
}

TBytes TSymmetricAlgorithm::ComputeTag(const uint8_t* buffer, int32_t offset, int32_t count) {
  RequireKey();
  BeginAuthentication();
  // Steps the counter past its start as an encryption would, so the IV ends up one on although no
  // data is encrypted. The mode is not checked here, only the key.
  IncrementCounter();
  if (count > 0) UpdateAuthentication(buffer + offset, count);
  FinishAuthentication(std::max(count, 0));
  return tag_;
}

void TSymmetricAlgorithm::RequireKey() const {
  if (!keySet_) throw Exception(Format(SNotInitialized, {ClassName()}));
}

void TSymmetricAlgorithm::XorKeystreamTail(const uint8_t* in, uint8_t* out, int32_t n, const TBytes& from) {
  // Copies a whole block, so from must be at least as long as workBlock_. The full keystream block
  // remains in workBlock_ afterwards, and the CBC tail in RunMode relies on that.
  std::memcpy(workBlock_.data(), from.data(), workBlock_.size());
  EncryptBlock(workBlock_.data(), 0, 0);
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ workBlock_[static_cast<size_t>(i)]);
}

void TSymmetricAlgorithm::InternalEncrypt(const uint8_t* in, uint8_t* out, int32_t count) {
  RunMode(in, out, count, true);
}

void TSymmetricAlgorithm::InternalDecrypt(const uint8_t* in, uint8_t* out, int32_t count) {
  RunMode(in, out, count, false);
}

void TSymmetricAlgorithm::EcbBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) {
  const size_t b = static_cast<size_t>(blockSize_);
  // The block functions work in place, so the data is moved to the output first and transformed
  // there.
  if (in != out) std::memcpy(out, in, blocks * b);
  for (size_t i = 0; i < blocks; ++i) {
    if (encrypt)
      EncryptBlock(out + i * b, 0, 0);
    else
      DecryptBlock(out + i * b, 0, 0);
  }
}

void TSymmetricAlgorithm::CbcBlocks(const uint8_t* in, uint8_t* out, size_t blocks, bool encrypt) {
  const size_t b = static_cast<size_t>(blockSize_);
  uint8_t saved[64];  // the largest block of any cipher
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* src = in + i * b;
    uint8_t* dst = out + i * b;
    if (encrypt) {
      // The input is mixed with the previous ciphertext block, and the result becomes the chain
      // for the next one; chain_ therefore carries over to the next call.
      for (size_t j = 0; j < b; ++j) dst[j] = static_cast<uint8_t>(src[j] ^ chain_[j]);
      EncryptBlock(dst, 0, 0);
      std::memcpy(chain_.data(), dst, b);
    } else {
      // When in and out are equal, decryption overwrites the ciphertext that the next block needs
      // as its chain, so it is saved first.
      std::memcpy(saved, src, b);
      if (dst != src) std::memcpy(dst, src, b);
      DecryptBlock(dst, 0, 0);
      XorWords(dst, 0, chain_.data(), static_cast<int32_t>(b));
      std::memcpy(chain_.data(), saved, b);
    }
  }
}

void TSymmetricAlgorithm::CtrBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  const size_t b = static_cast<size_t>(blockSize_);
  for (size_t i = 0; i < blocks; ++i) {
    // iv_ is the counter itself, so the next call continues where this one stopped.
    XorKeystreamTail(in + i * b, out + i * b, static_cast<int32_t>(b), iv_);
    IncrementCounter();
  }
}

void TSymmetricAlgorithm::AuthEncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
  const size_t b = static_cast<size_t>(blockSize_);
  // With 16-byte blocks a piece is 1024 blocks, with 64-byte blocks 256. The lower bound of 1
  // keeps the loop advancing even if a block were larger than a piece.
  const size_t piece = std::max<size_t>(1, kAuthPieceBytes / b);
  for (size_t done = 0; done < blocks;) {
    const size_t n = std::min(piece, blocks - done);
    CtrBlocks(in + done * b, out + done * b, n);
    // Feeds the ciphertext, after encryption. Pieces are whole blocks, so only the tail fed by
    // RunAuthenticated can be short.
    UpdateAuthentication(out + done * b, static_cast<int32_t>(n * b));
    done += n;
  }
}

// The modes in one place: only the whole blocks of ECB and CBC differ by
// direction; tails and CTR are the same both ways.
void TSymmetricAlgorithm::RunMode(const uint8_t* in, uint8_t* out, int32_t count, bool encrypt) {
  RequireKey();
  if (mode_ == ModeAuthenticated) {
    // Runs even for a count of zero, because an empty message still has a tag; the other modes
    // simply return.
    RunAuthenticated(in, out, std::max(count, 0), encrypt);
    return;
  }
  if (count <= 0) return;
  const int32_t b = blockSize_;
  const size_t blocks = static_cast<size_t>(count / b);
  const int32_t n = count % b;
  const size_t whole = blocks * static_cast<size_t>(b);
  switch (mode_) {
    case ModeECB:
      EcbBlocks(in, out, blocks, encrypt);
      if (n > 0) {
        // The tail passes through workBlock_ so that a block function writing a full block cannot
        // run past the caller's n bytes.
        std::memcpy(workBlock_.data(), in + whole, static_cast<size_t>(n));
        EncryptBlock(workBlock_.data(), 0, n);
        std::memcpy(out + whole, workBlock_.data(), static_cast<size_t>(n));
      }
      break;
    case ModeCBC:
      CbcBlocks(in, out, blocks, encrypt);
      if (n > 0) {
        // For 20 bytes and a 16-byte block, the last 4 are XORed with the encrypted chain value,
        // so the output keeps the input's length.
        XorKeystreamTail(in + whole, out + whole, n, chain_);
        // The chain is mixed with the keystream block, not with the data, so it ends up equal in
        // both directions and the next call stays in step.
        XorWords(chain_.data(), 0, workBlock_.data(), b);
      }
      break;
    case ModeCTR:
      CtrBlocks(in, out, blocks);
      if (n > 0) {
        XorKeystreamTail(in + whole, out + whole, n, iv_);
        // A partial block uses up a whole counter value and its leftover keystream is dropped.
        // Splitting a stream between calls at anything but a block boundary therefore changes the
        // result.
        IncrementCounter();
      }
      break;
    default:
      throw Exception(std::string(JxErrorMessage(seCipherNotSupported)));
  }
}

// One call is one message. The counter is advanced once before the data,
// so every block sees "increment, then encrypt the counter".
void TSymmetricAlgorithm::RunAuthenticated(const uint8_t* in, uint8_t* out, int32_t count, bool encrypt) {
  const int32_t b = blockSize_;
  const size_t blocks = static_cast<size_t>(count / b);
  const int32_t n = count % b;
  const size_t whole = blocks * static_cast<size_t>(b);
  // Puts the counter back to its start, so it has to precede the increment and any feeding of
  // data.
  BeginAuthentication();
  if (encrypt) {
    IncrementCounter();
    AuthEncryptBlocks(in, out, blocks);
    if (n > 0) {
      XorKeystreamTail(in + whole, out + whole, n, iv_);
      // The tail goes last, since a short piece may only end a message.
      UpdateAuthentication(out + whole, n);
    }
    FinishAuthentication(count);
    return;
  }
  // Decrypting: authenticate the ciphertext first; nothing is written
  // unless the tag matches.
  // The counter start (ChaCha20's whole state, key included) kept on the
  // stack and wiped after use.
  uint8_t start[64];
  // Taken after BeginAuthentication, so that decryption starts from the same counter as encryption
  // whatever the authentication hooks do to iv_. The IV must fit in these 64 bytes.
  std::memcpy(start, iv_.data(), iv_.size());
  if (count > 0) UpdateAuthentication(in, count);
  FinishAuthentication(count);
  // The length is tested first, so a missing or short tag fails before the comparison reads
  // kTagSize bytes from it.
  const bool ok = expectedTag_.size() == static_cast<size_t>(kTagSize) &&
                  ConstantTimeCompare(expectedTag_.data(), tag_.data(), kTagSize) == 0;
  if (!ok) {
    SecureZero(start, sizeof start);
    // Keeps the correct tag for a rejected message from being read through GetTag or TagData.
    SecureZero(tag_.data(), tag_.size());
    RaiseCorrupt();
  }
  std::memcpy(iv_.data(), start, iv_.size());
  SecureZero(start, sizeof start);
  // Matches the single increment made before encrypting; without it the keystream would be one
  // block off.
  IncrementCounter();
  CtrBlocks(in, out, blocks);
  if (n > 0) XorKeystreamTail(in + whole, out + whole, n, iv_);
}

TBytes Pkcs7Pad(const uint8_t* data, size_t count, int32_t blockSize) {
  // The pad length is stored in one byte, which limits the block to 255.
  if (blockSize < 1 || blockSize > 255) throw Exception(std::string(SInvalidEncData));
  const size_t b = static_cast<size_t>(blockSize);
  // Never zero: 20 bytes with a block of 16 get 12 bytes of value 12, and 16 bytes get a full
  // extra block of 16, so the padding can always be recognised.
  const size_t pad = b - count % b;
  TBytes out(count + pad, static_cast<uint8_t>(pad));
  if (count > 0) std::memcpy(out.data(), data, count);
  return out;
}

size_t Pkcs7Unpad(const uint8_t* data, size_t count, int32_t blockSize) {
  // These checks look only at the length and the pointer, and they guarantee that a whole last
  // block exists before it is read.
  if (blockSize < 1 || blockSize > 255 || count == 0 || count % static_cast<size_t>(blockSize) != 0 ||
      data == nullptr)
    RaiseCorrupt();
  const size_t b = static_cast<size_t>(blockSize);
  const uint8_t* last = data + count - b;
  // The byte is untrusted until the checks below: 0 makes pad - 1 wrap and set the top bit, and 17
  // with a block of 16 does the same to b - pad.
  const uint32_t pad = last[b - 1];
  // bad != 0 when pad is 0 or above the block; then every byte i from the
  // end that lies inside the pad must equal pad. Masks, no branches.
  uint32_t bad = ((pad - 1u) >> 31) | ((static_cast<uint32_t>(b) - pad) >> 31);
  for (size_t i = 0; i < b; ++i) {
    const uint32_t fromEnd = static_cast<uint32_t>(b - 1 - i);      // 0 for the last byte
    // The unsigned subtraction wraps exactly when fromEnd is below pad. With pad 4, positions 0 to
    // 3 give 1 and position 4 gives 0, so data bytes are read but not judged.
    const uint32_t inPad = ((fromEnd - pad) >> 31) & 1u;             // fromEnd < pad
    bad |= inPad & static_cast<uint32_t>((last[i] ^ pad) != 0);
    // Makes bad opaque to the compiler, so it cannot turn the loop into one that stops at the
    // first mismatch.
    __asm__ volatile("" : "+r"(bad));
  }
  // The only branch on the result comes after the whole block has been read, so the place of a
  // wrong byte does not show in the timing.
  if (bad != 0) RaiseCorrupt();
  return count - pad;
}

}  // namespace zq
