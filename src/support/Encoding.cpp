// The encodings. Narrow text is UTF-8 already, so UTF8Encoding mostly copies
// and the UTF-16 forms go through the SSE2 codec of ZqFunctions; the ANSI
// forms decode narrow text to UTF-16 first and hand it to the code page's
// converter. Range checks happen before anything is written.
#include "support/Encoding.h"

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Guards the default encodings of the code pages other than the built-in ones.
std::mutex gDefaultsLock;
const TProcessLockEntry kDefaultsLockEntry(gDefaultsLock, TProcessLockRank::DefaultEncodings);

// Lengths and byte counts are reported as int, so a size above INT_MAX throws here instead of
// wrapping to a negative number: 2147483647 passes, 2147483648 does not.
int ToInt(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) throw EEncodingError("Text too long to encode");
  return static_cast<int>(n);
}

// charIndex (1-based) and charCount > 0 inside a text of len units.
void CheckChars(size_t len, int charIndex, int charCount) {
  // Checking the index first keeps charIndex - 1 within 0 .. len - 1, so the unsigned subtraction
  // in the count check cannot wrap. An empty text rejects every index.
  if (charIndex < 1 || static_cast<size_t>(charIndex) > len)
    throw EEncodingError(Format("Character index out of range (%d)", {charIndex}));
  // The count is compared with what is left after the start. With len 5 and charIndex 4, 5 - 3 = 2
  // units remain, so a count of 2 passes and 3 throws.
  if (charCount < 0 || static_cast<size_t>(charCount) > len - static_cast<size_t>(charIndex - 1))
    throw EEncodingError(Format("Character count out of range (%d)", {charCount}));
}

// Room for n bytes at byteIndex of an array of size bytes.
void CheckDest(size_t size, int byteIndex, size_t n) {
  // byteIndex may equal size: that is the end of the array, where a write of zero bytes still
  // fits.
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > size)
    throw EEncodingError(Format("Byte index out of range (%d)", {byteIndex}));
  // Comparing n with the remaining room avoids the sum byteIndex + n, which could overflow. The
  // check above guarantees that the subtraction does not go below zero.
  if (n > size - static_cast<size_t>(byteIndex)) throw EEncodingError("Destination array too small");
}

// index and count > 0 inside an array of size bytes.
void CheckSource(size_t size, int index, int count) {
  if (index < 0 || static_cast<size_t>(index) > size)
    throw EEncodingError(Format("Byte index out of range (%d)", {index}));
  if (count < 0 || static_cast<size_t>(count) > size - static_cast<size_t>(index))
    throw EEncodingError(Format("Byte count out of range (%d)", {count}));
}

struct SharedEncodings {
  ASCIIEncoding ascii;
  UnicodeEncoding unicode;
  BigEndianUnicodeEncoding bigEndian;
  UTF8Encoding utf8;
};

// Initialization of a function-local static is thread-safe, so concurrent first callers get the
// same object. Since it is never deleted, references handed out stay usable even while other
// statics are being destroyed.
const SharedEncodings& Shared() {
  static const SharedEncodings* shared = new SharedEncodings();  // lives until exit
  return *shared;
}
ZQ_MAKE_AT_LOAD(kSharedEncodingsMade, Shared());

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

std::string Encoding::GetAnsiString(const TBytes& bytes) const { return GetAnsiString(bytes, 0, ToInt(bytes.size())); }

// Forwards to the virtual ranged form, so a descendant that overrides only that one also changes
// the whole-array result.
std::u16string Encoding::GetWideString(const TBytes& bytes) const {
  return GetWideString(bytes, 0, ToInt(bytes.size()));
}

const Encoding& Encoding::UTF8() { return Shared().utf8; }
const Encoding& Encoding::ASCII() { return Shared().ascii; }
const Encoding& Encoding::Unicode() { return Shared().unicode; }
const Encoding& Encoding::BigEndianUnicode() { return Shared().bigEndian; }

namespace {
// Made at load time (see ZQ_MAKE_AT_LOAD); lives until exit.
auto* const gByCodePage = new std::map<uint32_t, std::unique_ptr<ANSIEncoding>>();
}  // namespace

const Encoding& Encoding::Default() {
  const uint32_t cp = GetAnsiCodePage();
  switch (cp) {
    case 1200: return Unicode();
    case 1201: return BigEndianUnicode();
    case 20127: return ASCII();
    case 65001: return UTF8();
    default: break;
  }
  // The built-in code pages have returned by now without locking. For the rest, even a lookup may
  // insert into the shared map, so both the lookup and the creation need the lock.
  std::lock_guard<std::mutex> lk(gDefaultsLock);
  auto& slot = (*gByCodePage)[cp];
  // One object per code page, created on first request. The map owns it through a pointer and no
  // entry is erased here, so the returned reference survives later insertions. The single-byte
  // flag is fixed at construction, while conversions ask for the current code page at each call.
  if (!slot) slot = std::make_unique<ANSIEncoding>();
  return *slot;
}

// ---------------------------------------------------------------------------
// ANSIEncoding

ANSIEncoding::ANSIEncoding() : Encoding(AnsiCodePageEncoding().IsSingleByte()) {}

TBytes ANSIEncoding::GetBytes(std::string_view chars) const {
  std::string raw = AnsiCodePageEncoding().Encode(Utf8Decode(chars));
  return TBytes(raw.begin(), raw.end());
}

int ANSIEncoding::GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  // Returns before any check, so with no characters requested the indexes are not examined.
  if (charCount < 1) return 0;
  const std::u16string wide = Utf8Decode(chars);
  // charIndex and charCount are UTF-16 units of the decoded text, not UTF-8 bytes: an "é" takes
  // two bytes in chars but counts as one.
  CheckChars(wide.size(), charIndex, charCount);
  const std::string raw = AnsiCodePageEncoding().Encode(
      std::u16string_view(wide).substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount)));
  // The number of bytes is known only after encoding, as a code page may use more than one byte
  // per character. The room is therefore checked here, still ahead of the copy.
  CheckDest(bytes.size(), byteIndex, raw.size());
  if (!raw.empty()) std::memcpy(bytes.data() + byteIndex, raw.data(), raw.size());
  return ToInt(raw.size());
}

// The temporary UTF-8 string lives until the end of the full expression, so the view stays valid
// throughout the call.
TBytes ANSIEncoding::GetBytes(std::u16string_view chars) const { return GetBytes(std::string_view(Utf8Encode(chars))); }

int ANSIEncoding::GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  return GetBytes(std::string_view(Utf8Encode(chars)), charIndex, charCount, bytes, byteIndex);
}

std::string ANSIEncoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  return Utf8Encode(GetWideString(bytes, index, count));
}

std::u16string ANSIEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckSource(bytes.size(), index, count);
  return AnsiCodePageEncoding().Decode(bytes.data() + index, static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// UnicodeEncoding

TBytes UnicodeEncoding::GetBytes(std::string_view chars) const { return GetBytes(std::u16string_view(Utf8Decode(chars))); }

int UnicodeEncoding::GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes,
                              int byteIndex) const {
  return GetBytes(std::u16string_view(Utf8Decode(chars)), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytes(std::u16string_view chars) const {
  TBytes bytes(chars.size() * 2);
  // This virtual call is what gives the big-endian descendant its byte order, because it inherits
  // this method and overrides only the ranged form.
  if (!chars.empty()) GetBytes(chars, 1, ToInt(chars.size()), bytes, 0);
  return bytes;
}

int UnicodeEncoding::GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes,
                              int byteIndex) const {
  // A count of zero or less skips the checks and writes nothing. A negative count comes back
  // doubled, so -3 returns -6.
  if (charCount <= 0) return 2 * charCount;
  CheckChars(chars.size(), charIndex, charCount);
  CheckDest(bytes.size(), byteIndex, 2 * static_cast<size_t>(charCount));
  // Units are copied exactly as they lie in memory, low byte first: U+20AC becomes AC 20.
  std::memcpy(bytes.data() + byteIndex, chars.data() + (charIndex - 1), 2 * static_cast<size_t>(charCount));
  return 2 * charCount;
}

std::string UnicodeEncoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  // GetWideString is virtual, so big-endian bytes are swapped before the conversion to UTF-8.
  return Utf8Encode(GetWideString(bytes, index, count));
}

std::u16string UnicodeEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckSource(bytes.size(), index, count);
  // Integer division drops a final odd byte: a count of 5 gives 2 units and copies 4 bytes. Using
  // memcpy also lets index be odd, as no alignment is needed.
  std::u16string out(static_cast<size_t>(count) / 2, u'\0');
  std::memcpy(out.data(), bytes.data() + index, out.size() * 2);
  return out;
}

// ---------------------------------------------------------------------------
// BigEndianUnicodeEncoding

int BigEndianUnicodeEncoding::GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes,
                                       int byteIndex) const {
  // The qualified call runs the base checks and copy; an unqualified one would call this override
  // again without end.
  int n = UnicodeEncoding::GetBytes(chars, charIndex, charCount, bytes, byteIndex);
  // Swaps only the bytes just written. The test also keeps a negative result from being cast to a
  // huge size.
  if (n > 0) SwapWordBytes(bytes.data() + byteIndex, static_cast<size_t>(n));
  return n;
}

std::u16string BigEndianUnicodeEncoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckSource(bytes.size(), index, count);
  std::u16string out(static_cast<size_t>(count) / 2, u'\0');
  CopySwapWordBytes(bytes.data() + index, out.data(), out.size() * 2);
  return out;
}

// ---------------------------------------------------------------------------
// UTF8Encoding

TBytes UTF8Encoding::GetBytes(std::string_view chars) const { return TBytes(chars.begin(), chars.end()); }

int UTF8Encoding::GetBytes(std::string_view chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  if (charCount <= 0) return charCount;
  // Units here are UTF-8 bytes, so a range can split a character: in "aé" (3 bytes), charIndex 2
  // with charCount 1 copies only the first byte of "é".
  CheckChars(chars.size(), charIndex, charCount);
  CheckDest(bytes.size(), byteIndex, static_cast<size_t>(charCount));
  std::memcpy(bytes.data() + byteIndex, chars.data() + (charIndex - 1), static_cast<size_t>(charCount));
  return charCount;
}

TBytes UTF8Encoding::GetBytes(std::u16string_view chars) const {
  // Three bytes per UTF-16 unit is the worst case, since a surrogate pair needs four bytes for its
  // two units. The array is then cut to the length really written.
  TBytes bytes(chars.size() * 3);
  bytes.resize(Utf16ToUtf8(chars.data(), chars.size(), bytes.data()));
  return bytes;
}

int UTF8Encoding::GetBytes(std::u16string_view chars, int charIndex, int charCount, TBytes& bytes,
                           int byteIndex) const {
  // The range is cut to the text, as a substring would be.
  const size_t start = charIndex < 1 ? 0 : static_cast<size_t>(charIndex - 1);
  std::u16string_view part;
  // Testing charCount first keeps a negative value out of the cast, and testing start keeps substr
  // from throwing. substr shortens an overlong count: 5 units, charIndex 4 and charCount 10 give 2
  // units.
  if (charCount > 0 && start < chars.size()) part = chars.substr(start, static_cast<size_t>(charCount));
  const std::string utf8 = Utf8Encode(part);
  // byteIndex is checked even when part is empty. The type thrown is Exception, not the
  // EEncodingError of the other range checks, which matters to callers that catch by type.
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size() ||
      utf8.size() > bytes.size() - static_cast<size_t>(byteIndex))
    throw Exception("Invalid buffer length");
  if (!utf8.empty()) std::memcpy(bytes.data() + byteIndex, utf8.data(), utf8.size());
  return ToInt(utf8.size());
}

std::string UTF8Encoding::GetAnsiString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckSource(bytes.size(), index, count);
  // The bytes are copied unchanged, so malformed UTF-8 reaches the result as it is, whereas
  // GetWideString passes it through the decoder.
  return std::string(reinterpret_cast<const char*>(bytes.data()) + index, static_cast<size_t>(count));
}

std::u16string UTF8Encoding::GetWideString(const TBytes& bytes, int index, int count) const {
  if (count == 0) return {};
  CheckSource(bytes.size(), index, count);
  return Utf8Decode(bytes.data() + index, static_cast<size_t>(count));
}

}  // namespace zq
