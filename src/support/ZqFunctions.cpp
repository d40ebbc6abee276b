// The general routines. The UTF-8 codec is the hot path under every text
// value that crosses to Python: both directions first move 16 ASCII bytes at
// a time through SSE2 and fall back to the scalar decoder only at the first
// byte that needs it. Code pages other than UTF-8 go through iconv with one
// descriptor per call (iconv descriptors are not thread-safe and these code
// pages are rare here).
#include "support/ZqFunctions.h"

#include <emmintrin.h>
#include <iconv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

#include "support/ProcessLocks.h"

namespace zq {

// ---------------------------------------------------------------------------
// Class test.

bool IsClassByRef(const TObject* obj, const TClassInfo* cls) noexcept {
  // A null object or class matches nothing, so callers need not test first.
  if (!obj || !cls) return false;
  for (const TClassInfo* c = obj->ClassType(); c; c = c->Parent)
    if (c == cls) return true;
  return false;
}

bool IsClassByName(const TObject* obj, std::string_view className) noexcept {
  if (!obj) return false;
  // Compares names up the parent chain, so two distinct TClassInfo records with the same name
  // count as the same class, unlike in IsClassByRef.
  for (const TClassInfo* c = obj->ClassType(); c; c = c->Parent)
    if (className == c->Name) return true;
  return false;
}

bool IsClassByName(const TObject* obj, const TClassInfo* cls) noexcept {
  return cls && IsClassByName(obj, std::string_view(cls->Name));
}

namespace {
bool IsClassByNameFn(const TObject* obj, const TClassInfo* cls) noexcept { return IsClassByName(obj, cls); }
}  // namespace

// Callers going through this pointer get the comparison by name, not by the identity of the class
// record.
const TIsClassFunc IsClass = &IsClassByNameFn;

// ---------------------------------------------------------------------------
// Events.

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lk(mu_);
  signalled_ = true;
  // The flag stays set until ResetEvent, so every waiter is woken and later waits return at once.
  cv_.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(mu_);
  signalled_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lk(mu_);
  return signalled_;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  if (timeoutMs == kInfinite) {
    // The predicate makes an already set event return without blocking and sends spurious wake-ups
    // back to sleep.
    cv_.wait(lk, [this] { return signalled_; });
    return TWaitResult::wrSignaled;
  }
  // Returns the flag as it stands at the end, so an event set just at the deadline still counts as
  // signalled, and a timeout of 0 only polls.
  bool ok = cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
  return ok ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

std::unique_ptr<TEvent> CreateEventObject(bool initialState) {
  try {
    return std::make_unique<TEvent>(initialState);
  } catch (const std::system_error& e) {
    // Turns the system error into the library's own exception type, keeping its message and code.
    throw Exception(Format("Cannot create event:\r\n%s.\r\nError Code: %d", {e.code().message(), e.code().value()}));
  }
}

namespace {

// Whether the calling thread is the process's first one, asked of the kernel
// once per thread: the interpreter lock is released around every exchange,
// and two system calls there would cost a point query more than its own.
// 0 not yet known, 1 yes, 2 no. Only a fork changes the answer, for the one
// thread a child keeps (it is the child's first): its child step forgets it.
thread_local uint8_t tMainThread = 0;

void ForgetMainThread() { tMainThread = 0; }

const TProcessLockEntry kMainThreadEntry(TProcessLockRank::ThreadIdentity, {nullptr, nullptr, &ForgetMainThread});

}  // namespace

bool IsMainThread() noexcept {
  // On Linux the first thread's id equals the process id; the answer is cached per thread, so the
  // system calls run only while the value is 0.
  if (tMainThread == 0) tMainThread = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 2;
  return tMainThread == 1;
}

void SynchronizeMethod(const TMethod& method) {
  if (method.Assigned()) method();
}

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16.

namespace {

// The UTF-8 bytes of one code point; returns their number (1 to 4).
inline size_t PutUtf8(uint32_t c, uint8_t* o) noexcept {
  if (c < 0x80) {
    o[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    o[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    o[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // Three-byte form: U+20AC becomes E2 82 AC. Surrogates are not refused here; TakeCodePoint has
    // already filtered them out for the callers.
    o[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    o[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  // Relies on c being at most 0x10FFFF, the highest value TakeCodePoint can build from a pair.
  o[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  o[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  o[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  o[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// The code point of the UTF-16 unit at *s (with its low surrogate, which is
// consumed); kNoCodePoint for an unpaired surrogate.
constexpr uint32_t kNoCodePoint = 0xFFFFFFFFu;
inline uint32_t TakeCodePoint(const char16_t*& s, const char16_t* end) noexcept {
  uint32_t c = *s++;
  if (c < 0xD800 || c > 0xDFFF) return c;
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on s is tested before *s
  // is read, so a high surrogate at the end is simply unpaired.
  if (c <= 0xDBFF && s < end && *s >= 0xDC00 && *s <= 0xDFFF) return 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00u);
  // Only the lone unit has been consumed; whatever follows it is read afresh by the next call.
  return kNoCodePoint;
}

}  // namespace

// The caller must provide room for n units: no sequence yields more units than it has bytes, a
// four-byte one giving two. Malformed input becomes '?' and does not stop the conversion.
size_t Utf8ToUtf16(const uint8_t* s, size_t n, char16_t* d) noexcept {
  const uint8_t* const end = s + n;
  char16_t* o = d;
  while (s < end) {
    // A block of 16 bytes stores 16 units, which still fits since output units never outnumber the
    // bytes read.
    if (end - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // The mask collects the top bit of each byte; zero means that all 16 are ASCII.
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i z = _mm_setzero_si128();
        // Interleaving with zero bytes widens each character to a little-endian 16-bit unit.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, z));
        s += 16;
        o += 16;
        continue;
      }
    }
    const uint8_t b = *s;
    if (b < 0x80) {
      *o++ = b;
      ++s;
      continue;
    }
    // Whole two- and three-byte sequences (most non-ASCII text) first; the
    // general walk below gives the same answer for them, only slower.
    const size_t left = static_cast<size_t>(end - s);
    if ((b & 0xE0) == 0xC0 && left >= 2 && (s[1] & 0xC0) == 0x80) {
      // A value below 0x80 is an overlong form, such as C0 80, and both its bytes together become
      // one '?'.
      const uint32_t v = (uint32_t(b & 0x1F) << 6) | (s[1] & 0x3F);
      *o++ = v < 0x80 ? u'?' : static_cast<char16_t>(v);
      s += 2;
      continue;
    }
    if ((b & 0xF0) == 0xE0 && left >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
      // Refuses overlong forms, encoded surrogates and U+FFFE and U+FFFF: ED A0 80 works out to
      // 0xD800 and becomes one '?'.
      const uint32_t v = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
      *o++ = (v < 0x800 || v > 0xFFFD || (v >= 0xD800 && v <= 0xDFFF)) ? u'?' : static_cast<char16_t>(v);
      s += 3;
      continue;
    }
    // The count of leading one bits is the length the lead byte announces; a stray continuation
    // byte counts 1 and lands in the default case.
    size_t len = static_cast<size_t>(std::countl_one(b));
    // Too few bytes left: only the lead byte is consumed here, and the bytes after it are judged
    // on their own. E2 82 at the end therefore gives two '?'.
    if (len - 1 > static_cast<size_t>(end - s - 1)) len = 1;
    size_t k = 1;
    while (k < len && (s[k] & 0xC0) == 0x80) ++k;
    // E2 82 41 stops at k = 2, giving one '?' for the first two bytes, and 41 is then read as 'A'.
    if (k < len) {  // cut by a byte that is not a continuation: resume there
      *o++ = u'?';
      s += k;
      continue;
    }
    uint32_t v;
    switch (len) {
      case 2:
        v = (uint32_t(b & 0x1F) << 6) | (s[1] & 0x3F);
        *o++ = v < 0x80 ? u'?' : static_cast<char16_t>(v);
        break;
      case 3:
        v = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        *o++ = (v < 0x800 || v > 0xFFFD || (v >= 0xD800 && v <= 0xDFFF)) ? u'?' : static_cast<char16_t>(v);
        break;
      case 4:
        v = (uint32_t(b & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) |
            (s[3] & 0x3F);
        // Four bytes can encode overlong values and values past U+10FFFF; both are replaced. For
        // U+1F600, v becomes 0xF600, which splits into D83D and DE00.
        if (v >= 0x10000 && v <= 0x10FFFF) {
          v -= 0x10000;
          *o++ = static_cast<char16_t>(0xD800 + (v >> 10));
          *o++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
          *o++ = u'?';
        }
        break;
      default:  // a stray continuation byte, a cut sequence, or 5 bytes and more
        *o++ = u'?';
        break;
    }
    s += len;
  }
  return static_cast<size_t>(o - d);
}

// The caller must provide three bytes per unit: one unit needs at most three, and a surrogate pair
// needs four for its two units.
size_t Utf16ToUtf8(const char16_t* s, size_t n, uint8_t* d) noexcept {
  const char16_t* const end = s + n;
  uint8_t* o = d;
  // The bits set in this mask are zero in every unit below 0x80, so one AND finds non-ASCII units.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i z = _mm_setzero_si128();
  while (s < end) {
    if (end - s >= 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
      __m128i any = _mm_or_si128(_mm_and_si128(a, high), _mm_and_si128(b, high));
      // All 16 mask bits are set only if each of the eight lanes is zero, that is, if both loads
      // are pure ASCII.
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, z)) == 0xFFFF) {
        // Packing saturates, but values below 0x80 pass unchanged.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
        s += 16;
        o += 16;
        continue;
      }
    }
    const uint32_t c = TakeCodePoint(s, end);
    // An unpaired surrogate becomes U+FFFD (EF BF BD), whereas Utf8ToUtf16 marks bad input with
    // '?'.
    o += PutUtf8(c == kNoCodePoint ? 0xFFFD : c, o);
  }
  return static_cast<size_t>(o - d);
}

std::u16string Utf8Decode(const uint8_t* data, size_t n) {
  std::u16string out;
  if (n == 0) return out;
  // Sized for the worst case first, as the codec does no bounds checks, then cut to the units
  // really written.
  out.resize(n);
  out.resize(Utf8ToUtf16(data, n, out.data()));
  return out;
}

std::u16string Utf8Decode(std::string_view text) {
  return Utf8Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Utf8Encode(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  // Three bytes per unit is the bound Utf16ToUtf8 requires; the second resize drops the excess.
  out.resize(text.size() * 3);
  out.resize(Utf16ToUtf8(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// Returns the bytes written including the terminator, so 1 means empty text and 0 means that
// nothing was written, not even a terminator.
size_t Utf16ToUtf8Buffer(char* dest, size_t destSize, const char16_t* src, size_t srcUnits) noexcept {
  if (!src || !dest || destSize == 0) return 0;
  const size_t room = destSize - 1;  // the terminator always fits
  size_t count = 0;
  const char16_t* const end = src + srcUnits;
  for (const char16_t* p = src; p < end;) {
    const uint32_t c = TakeCodePoint(p, end);
    // Unpaired surrogates are dropped here, not replaced as in Utf16ToUtf8.
    if (c == kNoCodePoint) continue;
    uint8_t buf[4];
    const size_t len = PutUtf8(c, buf);
    // Stops before a character that does not fit whole, so no sequence is cut. With destSize 4,
    // 'a' followed by U+20AC needs 1 + 3 bytes against a room of 3; only 'a' is kept and 2 is
    // returned.
    if (count + len > room) break;
    std::memcpy(dest + count, buf, len);
    count += len;
  }
  dest[count] = '\0';
  return count + 1;
}

// Tells how many bytes at the end belong to a sequence that is not yet complete, so that a caller
// reading in pieces can hold them back for the next piece.
size_t Utf8IncompleteTailLength(const uint8_t* buf, size_t len) noexcept {
  if (len == 0) return 0;
  // Six bytes are enough because lead bytes announcing up to six are recognised.
  const size_t window = len < 6 ? len : 6;
  for (size_t back = 1; back <= window; ++back) {
    const uint8_t b = buf[len - back];
    if (b < 0x80) return 0;
    // Continuation bytes say nothing about the length; go on back to their lead byte.
    if ((b & 0xC0) == 0x80) continue;
    size_t need = static_cast<size_t>(std::countl_one(b));
    if (need > 6) return 0;
    // For a buffer ending in E2 82 the lead is found at back = 2 and needs 3, so the result is 2;
    // with the third byte present it is 0.
    return back < need ? back : 0;
  }
  // Only continuation bytes in the window: no lead to wait for, so nothing is held back.
  return 0;
}

// ---------------------------------------------------------------------------
// Code pages.

namespace {

class Utf8CodePage final : public CodePageEncoding {
 public:
  Utf8CodePage() : CodePageEncoding(65001, false) {}
  std::u16string Decode(const uint8_t* data, size_t n) const override { return Utf8Decode(data, n); }
  std::string Encode(std::u16string_view text) const override { return Utf8Encode(text); }
};

// Gives the iconv name for a code page number. Whether iconv knows that name is found out only in
// Make.
std::string IconvName(uint32_t cp) {
  switch (cp) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 50220: return "ISO-2022-JP";
    case 54936: return "GB18030";
    case 10000: return "MACINTOSH";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    default: break;
  }
  // The numbers run in step with the parts of the standard: 28592 gives ISO-8859-2.
  if (cp >= 28591 && cp <= 28599) return "ISO-8859-" + std::to_string(cp - 28590);
  return "CP" + std::to_string(cp);
}

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    // A failed iconv_open leaves the value -1, which must not be closed.
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  size_t operator()(const char** in, size_t* inLeft, char** out, size_t* outLeft) {
    // The cast is needed because iconv declares its input pointer without const.
    return iconv(cd_, const_cast<char**>(in), inLeft, out, outLeft);
  }

 private:
  iconv_t cd_;
};

// Runs one iconv conversion, growing out as needed. On an input sequence the
// target cannot take (or a cut one at the end), onBad appends the
// replacement and tells how many input bytes to skip (0: stop there).
template <class OnBad>
void IconvRun(IconvHandle& cd, const char* in, size_t inLeft, std::string& out, OnBad onBad) {
  // From here on used is the length of real text, while out.size() is the space available; the
  // bytes between hold nothing until the final resize.
  size_t used = out.size();
  bool flushing = false;  // the last call writes out a pending shift state
  for (;;) {
    if (out.size() - used < inLeft * 2 + 16) out.resize(used + inLeft * 2 + 16);
    char* op = out.data() + used;
    size_t outLeft = out.size() - used;
    // A call without input makes iconv write the sequence that returns to the initial state, which
    // stateful encodings such as ISO-2022-JP need at the end.
    size_t r = flushing ? cd(nullptr, nullptr, &op, &outLeft) : cd(&in, &inLeft, &op, &outLeft);
    // Saved at once, since the string operations below may change errno.
    const int err = errno;
    used = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      if (inLeft == 0) flushing = true;
      continue;
    }
    // Out of room: iconv has already moved in and inLeft past what it converted, so the next call
    // resumes there.
    if (err == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    if (flushing) break;
    // Trimmed to the real text so that onBad appends directly behind it.
    out.resize(used);
    const size_t skip = onBad(in, inLeft, out);
    used = out.size();
    // A cut sequence (EINVAL), a skip of 0 or one that reaches the end leaves nothing more to
    // convert; the replacement stays and only the flush remains.
    if (err != EILSEQ || skip == 0 || skip >= inLeft) {
      inLeft = 0;
      flushing = true;
    } else {
      in += skip;
      inLeft -= skip;
    }
  }
  out.resize(used);
}

class IconvCodePage final : public CodePageEncoding {
 public:
  IconvCodePage(uint32_t cp, std::string name, bool singleByte, std::string question)
      : CodePageEncoding(cp, singleByte), name_(std::move(name)), question_(std::move(question)) {}

  std::u16string Decode(const uint8_t* data, size_t n) const override {
    if (n == 0) return {};
    IconvHandle cd("UTF-16LE", name_.c_str());
    if (!cd.ok()) throw EEncodingError("No converter for code page " + std::to_string(CodePage()));
    std::string raw;
    IconvRun(cd, reinterpret_cast<const char*>(data), n, raw, [](const char*, size_t, std::string& out) -> size_t {
      // The two bytes are '?' in UTF-16LE. Skipping a single byte lets decoding pick up again at
      // the next possible character.
      out.append("?\0", 2);
      return 1;
    });
    std::u16string result(raw.size() / 2, u'\0');
    // The raw bytes are little-endian units, which matches the memory layout of the x86 targets
    // that the SSE2 code implies.
    std::memcpy(result.data(), raw.data(), result.size() * 2);
    return result;
  }

  std::string Encode(std::u16string_view text) const override {
    if (text.empty()) return {};
    IconvHandle cd(name_.c_str(), "UTF-16LE");
    if (!cd.ok()) throw EEncodingError("No converter for code page " + std::to_string(CodePage()));
    std::string out;
    IconvRun(cd, reinterpret_cast<const char*>(text.data()), text.size() * 2, out,
             [this](const char* in, size_t inLeft, std::string& o) -> size_t {
               // The replacement is already in the target's encoding, as Make prepared it.
               o += question_;
               if (inLeft < 2) return 0;
               uint16_t u;
               std::memcpy(&u, in, 2);
               // A valid surrogate pair is skipped whole, so one character outside the target page
               // yields one replacement and not two.
               if (u >= 0xD800 && u <= 0xDBFF && inLeft >= 4) {
                 uint16_t lo;
                 std::memcpy(&lo, in + 2, 2);
                 if (lo >= 0xDC00 && lo <= 0xDFFF) return 4;
               }
               return 2;
             });
    return out;
  }

  // Returns nullptr unless iconv can convert in both directions; CodePageEncodingFor turns that
  // into an error.
  static std::unique_ptr<CodePageEncoding> Make(uint32_t cp) {
    std::string name = IconvName(cp);
    IconvHandle probe(name.c_str(), "UTF-16LE");
    IconvHandle back("UTF-16LE", name.c_str());
    if (!probe.ok() || !back.ok()) return nullptr;
    // Single-byte when no byte value is the start of a longer sequence.
    bool single = true;
    for (int b = 0; b < 256 && single; ++b) {
      // A fresh descriptor for each byte keeps any shift state from carrying over to the next
      // test.
      IconvHandle dec("UTF-16LE", name.c_str());
      char in = static_cast<char>(b);
      const char* ip = &in;
      size_t inLeft = 1;
      char buf[16];
      char* op = buf;
      size_t outLeft = sizeof buf;
      // EINVAL means that the input ended inside a sequence. A byte that is merely invalid reports
      // EILSEQ and does not make the page multi-byte.
      if (dec(&ip, &inLeft, &op, &outLeft) == static_cast<size_t>(-1) && errno == EINVAL) single = false;
    }
    const char16_t q = u'?';
    const char* ip = reinterpret_cast<const char*>(&q);
    size_t inLeft = 2;
    char buf[16];
    char* op = buf;
    size_t outLeft = sizeof buf;
    std::string question = "?";
    // The question mark is converted too, because its bytes differ by page: UTF-16BE needs 00 3F.
    // If that fails, the plain "?" stays.
    if (probe(&ip, &inLeft, &op, &outLeft) != static_cast<size_t>(-1))
      question.assign(buf, sizeof buf - outLeft);
    return std::make_unique<IconvCodePage>(cp, std::move(name), single, std::move(question));
  }

 private:
  std::string name_;
  std::string question_;
};

std::mutex& CodePageLock() {
  // A function-local static is constructed on first use, so the lock entry below can take it
  // during static initialisation.
  static std::mutex m;
  return m;
}
const TProcessLockEntry kCodePageLockEntry(CodePageLock(), TProcessLockRank::CodePages);

std::atomic<const CodePageEncoding*> gAnsi{nullptr};
std::atomic<uint32_t> gAnsiCodePage{65001};

}  // namespace

const CodePageEncoding& CodePageEncodingFor(uint32_t codePage) {
  // Entries are neither erased nor replaced, so the references handed out stay valid and
  // AnsiCodePageEncoding may keep a bare pointer.
  static std::map<uint32_t, std::unique_ptr<CodePageEncoding>>* cache =
      new std::map<uint32_t, std::unique_ptr<CodePageEncoding>>();  // kept until exit
  // Held while the encoding is built as well, so two threads asking for the same new page do not
  // both create it.
  std::lock_guard<std::mutex> lk(CodePageLock());
  auto it = cache->find(codePage);
  if (it != cache->end()) return *it->second;
  std::unique_ptr<CodePageEncoding> enc;
  if (codePage == 65001)
    enc = std::make_unique<Utf8CodePage>();
  else
    enc = IconvCodePage::Make(codePage);
  // A failure is not stored; the next request for that page tries again.
  if (!enc) throw EEncodingError(Format("Code page %u is not supported", {codePage}));
  return *cache->emplace(codePage, std::move(enc)).first->second;
}

uint32_t GetAnsiCodePage() noexcept { return gAnsiCodePage.load(std::memory_order_acquire); }

const CodePageEncoding& AnsiCodePageEncoding() {
  const CodePageEncoding* e = gAnsi.load(std::memory_order_acquire);
  // The page number and the pointer are separate atomics and may be seen out of step during a
  // change. The cached encoding is used only if its number matches; otherwise the map decides.
  if (e && e->CodePage() == GetAnsiCodePage()) return *e;
  const CodePageEncoding& made = CodePageEncodingFor(GetAnsiCodePage());
  gAnsi.store(&made, std::memory_order_release);
  return made;
}

void SetAnsiCodePage(uint32_t codePage) {
  const CodePageEncoding& enc = CodePageEncodingFor(codePage);  // raises for an unknown one
  // Reached only once the encoding exists, so an unsupported page leaves the current setting as it
  // was.
  gAnsiCodePage.store(codePage, std::memory_order_release);
  gAnsi.store(&enc, std::memory_order_release);
}

std::u16string AnsiToWideStr(std::string_view text) {
  if (text.empty()) return {};
  return AnsiCodePageEncoding().Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// ---------------------------------------------------------------------------
// Bytes and hexadecimal text.

void SwapWordBytes(void* buf, size_t len) noexcept { CopySwapWordBytes(buf, buf, len); }

void CopySwapWordBytes(const void* src, void* dest, size_t len) noexcept {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint8_t* d = static_cast<uint8_t*>(dest);
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t v;
    std::memcpy(&v, s + i, 4);
    // Swaps two words at once: bytes 01 02 03 04 load as 0x04030201, become 0x03040102 and are
    // stored as 02 01 04 03. The memcpy calls allow unaligned buffers.
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    std::memcpy(d + i, &v, 4);
  }
  if (i + 2 <= len) {
    uint8_t a = s[i], b = s[i + 1];
    d[i] = b;
    d[i + 1] = a;
    i += 2;
  }
  // The last byte of an odd length has no partner and is copied unchanged; in place it is already
  // there.
  if (i < len && d != s) d[i] = s[i];
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

struct HexTable {
  char pairs[512];
  constexpr HexTable() : pairs() {
    for (int i = 0; i < 256; ++i) {
      // The two digits of value b stand at 2 * b, so 0xAF is found at 350 and 351.
      pairs[2 * i] = kHexDigits[i >> 4];
      pairs[2 * i + 1] = kHexDigits[i & 15];
    }
  }
};
constexpr HexTable kHexTable;

// Worth of a character in "0".."f" (0x30..0x66), or -1 outside that range.
int HexWorth(char ch) noexcept {
  auto c = static_cast<unsigned char>(ch);
  if (c < 0x30 || c > 0x66) return -1;
  if (c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a') return c - 'a' + 10;
  // The characters between the digit groups, such as ':' or 'G', count as 0 and do not stop
  // HexToBytes.
  return 0;
}
}  // namespace

std::string BytesToHexStr(const uint8_t* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) std::memcpy(&out[2 * i], &kHexTable.pairs[2 * data[i]], 2);
  return out;
}

std::string BytesToHexStr(const TBytes& bytes) { return BytesToHexStr(bytes.data(), bytes.size()); }

std::string BytesToHexStr(const TBytes& bytes, std::string_view separator) {
  // Only the first character of the separator is used, so an empty one cannot be accepted.
  if (separator.empty()) throw Exception("Invalid input arguments");
  if (bytes.empty()) return {};
  // Prefilled with separators, of which the loop overwrites all but every third character: two
  // bytes take 2 * 3 - 1 = 5 characters. The empty case has to leave earlier, or the size would
  // wrap around.
  std::string out(bytes.size() * 3 - 1, separator[0]);
  for (size_t i = 0; i < bytes.size(); ++i) std::memcpy(&out[3 * i], &kHexTable.pairs[2 * bytes[i]], 2);
  return out;
}

TBytes HexToBytes(std::string_view text) {
  const bool odd = text.size() % 2 != 0;
  // The length depends on the text alone; when a character stops the conversion, the remaining
  // bytes stay 0.
  TBytes out(text.size() / 2 + (odd ? 1 : 0), 0);
  size_t pos = 0, o = 0;
  // With an odd number of digits the first one forms a byte by itself: "123" gives 01 23.
  if (odd) {
    int w = HexWorth(text[0]);
    if (w < 0) return out;
    out[o++] = static_cast<uint8_t>(w);
    pos = 1;
  }
  for (; pos + 1 < text.size(); pos += 2) {
    int hi = HexWorth(text[pos]), lo = HexWorth(text[pos + 1]);
    if (hi < 0 || lo < 0) break;
    out[o++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string AnsiStringOfChar(char c, int count) { return std::string(count > 0 ? static_cast<size_t>(count) : 0, c); }

bool TryStrToGUID(std::string_view t, TGUID& guid) noexcept {
  // The length is tested first, which makes the fixed positions readable; the form is 8-4-4-4-12
  // digits within braces.
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-')
    return false;
  auto hex = [&](size_t pos, size_t digits, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = t[pos + i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t d1, d2, d3, d4, d5;
  // All groups are parsed before guid is touched, so a failure leaves it unchanged.
  if (!hex(1, 8, d1) || !hex(10, 4, d2) || !hex(15, 4, d3) || !hex(20, 4, d4) || !hex(25, 12, d5)) return false;
  guid.D1 = static_cast<uint32_t>(d1);
  guid.D2 = static_cast<uint16_t>(d2);
  guid.D3 = static_cast<uint16_t>(d3);
  guid.D4[0] = static_cast<uint8_t>(d4 >> 8);
  guid.D4[1] = static_cast<uint8_t>(d4);
  // The last group holds 48 bits, taken from the highest byte (shift 40) down to the lowest (shift
  // 0).
  for (int i = 0; i < 6; ++i) guid.D4[2 + i] = static_cast<uint8_t>(d5 >> (40 - 8 * i));
  return true;
}

// ---------------------------------------------------------------------------
// Strings and tokens.

size_t PosEx(std::string_view sub, std::string_view text, size_t offset) noexcept {
  // Positions count from 1 and 0 means not found: "b" in "abcb" from offset 3 gives 4.
  if (sub.empty() || offset < 1 || offset > text.size()) return 0;
  size_t p = text.find(sub, offset - 1);
  return p == std::string_view::npos ? 0 : p + 1;
}

std::string AnsiDequotedStr(std::string_view text, char quote) {
  std::string result;
  size_t pos = 0;
  if (!text.empty() && text[0] == quote) {
    pos = 1;
    while (pos < text.size()) {
      if (text[pos] == quote) {
        // A doubled quote inside stands for one quote character and does not close the text.
        if (pos + 1 < text.size() && text[pos + 1] == quote) {
          result += quote;
          pos += 2;
          continue;
        }
        ++pos;  // the closing quote
        break;
      }
      result += text[pos++];
    }
  }
  const bool stoppedBeforeEnd = pos < text.size();
  // Text without proper quoting comes back unchanged: abc and 'abc both do. 'ab'cd stops before
  // its end with a result and gives ab, dropping the rest.
  if ((result.empty() || !stoppedBeforeEnd) && !text.empty() && (text.front() != quote || text.back() != quote))
    return std::string(text);
  return result;
}

std::string ExtractFirstToken(std::string& text, std::string_view delimiter) {
  // An empty delimiter would be found at position 0 and consume nothing, so a caller's loop would
  // not advance; the whole text is taken instead.
  size_t p = delimiter.empty() ? std::string::npos : text.find(delimiter);
  std::string token;
  if (p == std::string::npos) {
    token.swap(text);
    text.clear();
  } else {
    token = text.substr(0, p);
    // The delimiter goes too: "a;b" returns "a" and leaves "b".
    text.erase(0, p + delimiter.size());
  }
  return token;
}

std::string GetFirstToken(std::string_view text, std::string_view delimiter) {
  size_t p = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  return std::string(p == std::string_view::npos ? text : text.substr(0, p));
}

std::string LeftStr(std::string_view text, int count) {
  if (count <= 0) return {};
  // Counts bytes, not characters, so a multi-byte UTF-8 character can be cut; substr limits the
  // count to the text's length.
  return std::string(text.substr(0, static_cast<size_t>(count)));
}

uint32_t LargestSmoothDivisor(uint32_t n, uint32_t limit) noexcept {
  static constexpr uint32_t kPrimes[] = {7, 5, 3, 2};
  // 64 bits wide, so that p * result cannot overflow when compared with a large limit.
  uint64_t result = 1;
  size_t i = 0;
  while (n > 1 && i < std::size(kPrimes)) {
    const uint32_t p = kPrimes[i];
    if (n % p == 0) {
      // Greedy from 7 down to 2, and a factor once taken is kept. For n = 360 and limit 50 it
      // takes 5, 3 and 3, then refuses 2 because 90 exceeds 50, and returns 45.
      if (p * result < limit) {
        n /= p;
        result *= p;
        continue;
      }
      if (p * result == limit) return limit;
    }
    ++i;
  }
  return static_cast<uint32_t>(result);
}

// ---------------------------------------------------------------------------
// Time.

uint64_t GetTickCount64() noexcept {
  // The steady clock does not follow changes to the system time; its origin is arbitrary, so only
  // differences between two readings mean anything.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Wraps around after 2^32 ms, about 49.7 days; an unsigned difference of two readings still comes
// out right across one wrap.
uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(GetTickCount64()); }

int GetTimeZoneOffset() {
  tzset();  // localtime_r alone keeps the zone it read first; a changed TZ counts
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return 0;
  // Minutes east of UTC, daylight saving included: 3600 seconds give 60, and zones west of UTC are
  // negative.
  return static_cast<int>(local.tm_gmtoff / 60);
}

// Prints the value as it stands with "GMT" behind it; no zone shift is applied, so the caller must
// pass UTC.
std::string DateTimeToHttpDate(double dateTime) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr int64_t kMsPerDay = 86400000;
  // Milliseconds, rounded; the day is the whole part (towards zero) and the
  // time of day the fraction's size, as floating date-time values define.
  const int64_t total = std::llround(dateTime * static_cast<double>(kMsPerDay));
  const int64_t day = total / kMsPerDay;  // days since 1899-12-30
  int64_t ms = total % kMsPerDay;
  // For -1.25 the day is -1 and the rest -21600000 ms, which reads as 06:00 on 1899-12-29.
  if (ms < 0) ms = -ms;
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  int64_t z = day - 25569 + 719468;
  // An era is 400 years or 146097 days; the adjustment makes the division round down for negative
  // day counts too.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Years are counted from 1 March, which puts the leap day last. Day 25569 gives doe 135080, yoe
  // 369 and doy 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. A doy of 306 gives mp 10, day 306 - 306 + 1 = 1 and month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: 369 + 4 * 400 + 1 = 1970.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  int64_t wd = (day + 6) % 7;  // 1899-12-30 was a Saturday
  // The remainder is negative for early dates: day -10 gives -4, corrected to 3, a Wednesday.
  if (wd < 0) wd += 7;
  const int64_t secs = ms / 1000;
  char buf[64];
  // Fixed name tables keep the text independent of the locale; 25569.5 prints as "Thu, 01 Jan 1970
  // 12:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %lld %02d:%02d:%02d GMT", kDays[wd], static_cast<int>(d),
                kMonths[m - 1], static_cast<long long>(y), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace zq
