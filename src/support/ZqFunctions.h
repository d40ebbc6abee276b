// Free-standing routines shared by the whole system: the name-based class
// test, manual-reset events, UTF-8/UTF-16 conversion (the lenient decoder
// every narrow-to-wide conversion goes through), the process ANSI code page
// and its converter, byte-order swaps, hexadecimal text, tokens, HTTP dates,
// time-zone offset and tick arithmetic.
//
// Invariants:
// - Utf8Decode never fails: each malformed UTF-8 sequence becomes exactly
//   one '?' and decoding goes on after it; a wide text never holds more
//   units than the UTF-8 input had bytes.
// - Utf8Encode writes an unpaired surrogate as U+FFFD, so its output is
//   always well-formed UTF-8.
// - The ANSI code page is a process setting (65001 unless changed at
//   start-up); AnsiCodePageEncoding() always answers for the current one and
//   a converter once handed out stays valid until process exit.
// - Tick counts are monotonic; the 32-bit form wraps every 49.7 days and
//   GetTickInterval of two 32-bit ticks is exact across one wrap.
#pragma once

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/SysUtils.h"

namespace zq {

// ---------------------------------------------------------------------------
// Class test by name.
//
// Every class that takes part in class tests derives from TObject and states
// its name and parent with ZQ_CLASS(Name, Parent). The class info is a chain
// of constant records (name, parent), so a test can compare names along the
// parent chain: two copies of one class built into separate libraries still
// count as the same class.

struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;
};

class TObject {
 public:
  static inline constexpr TClassInfo kZqClassInfo{"TObject", nullptr};

  virtual ~TObject() = default;
  virtual const TClassInfo* ClassType() const noexcept { return &kZqClassInfo; }
  const char* ClassName() const noexcept { return ClassType()->Name; }
};

#define ZQ_CLASS(Name, Parent)                                                            \
 public:                                                                                  \
  static inline constexpr ::zq::TClassInfo kZqClassInfo{#Name, &Parent::kZqClassInfo};    \
  const ::zq::TClassInfo* ClassType() const noexcept override { return &kZqClassInfo; }   \
                                                                                          \
 private:

// Ordinary inheritance test along the chain (class info identity); False for
// a null object or class.
bool IsClassByRef(const TObject* obj, const TClassInfo* cls) noexcept;
// True when the object's class or one of its ancestors carries the class's
// name (exact, case-sensitive); False for a null object or class.
bool IsClassByName(const TObject* obj, const TClassInfo* cls) noexcept;
bool IsClassByName(const TObject* obj, std::string_view className) noexcept;

// The class test every unit goes through. This system is always loaded as a
// library, so it compares by name; constant-initialised, never changed.
using TIsClassFunc = bool (*)(const TObject*, const TClassInfo*) noexcept;
extern const TIsClassFunc IsClass;

template <class T>
bool IsClassOf(const TObject* obj) noexcept {
  return IsClass(obj, &T::kZqClassInfo);
}

// ---------------------------------------------------------------------------
// Methods: a code address and a data pointer, comparable as a pair. Queues
// that must not hold one method twice (the asynchronous event processor)
// and settings that signal only on a change compare them.

template <class... Args>
struct TMethodOf {
  void (*Code)(void* data, Args... args) = nullptr;
  void* Data = nullptr;

  bool Assigned() const noexcept { return Code != nullptr; }
  void operator()(Args... args) const { Code(Data, args...); }
  bool operator==(const TMethodOf&) const = default;

  // The method M of object obj; one code address per (class, member).
  template <auto M, class T>
  static TMethodOf Of(T* obj) noexcept {
    return TMethodOf{&Thunk<T, M>, obj};
  }

 private:
  template <class T, auto M>
  static void Thunk(void* data, Args... args) {
    (static_cast<T*>(data)->*M)(args...);
  }
};

using TMethod = TMethodOf<>;
using TNotifyEvent = TMethodOf<TObject*>;

template <class... Args>
bool SameMethod(const TMethodOf<Args...>& a, const TMethodOf<Args...>& b) noexcept {
  return a == b;
}

// The silent exception: a worker that catches it reports nothing.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  explicit EAbort(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "EAbort"; }
};

// ---------------------------------------------------------------------------
// Events: manual-reset, on a mutex and a condition variable.

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class TEvent {
 public:
  explicit TEvent(bool initialState) : signalled_(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  // Waits until the event is signalled or timeoutMs elapses (kInfinite, or
  // -1 converted, waits without limit).
  TWaitResult WaitFor(uint32_t timeoutMs);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_;
};

// A new unnamed manual-reset event; "Cannot create event:..." when the
// system refuses one.
std::unique_ptr<TEvent> CreateEventObject(bool initialState);

bool IsMainThread() noexcept;
// Runs the method on the calling thread: there is no main-thread message
// loop to hand it to.
void SynchronizeMethod(const TMethod& method);

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16.

// Lenient UTF-8 decoding into dest, which must have room for n units;
// returns the number of units written.
size_t Utf8ToUtf16(const uint8_t* src, size_t n, char16_t* dest) noexcept;
// UTF-16 to UTF-8 into dest, which must have room for 3 * n bytes; returns
// the number of bytes written.
size_t Utf16ToUtf8(const char16_t* src, size_t n, uint8_t* dest) noexcept;

std::u16string Utf8Decode(std::string_view text);
std::u16string Utf8Decode(const uint8_t* data, size_t n);
std::string Utf8Encode(std::u16string_view text);

// Zero-terminated UTF-8 into a caller's buffer of destSize bytes; a
// character that does not fit whole ends the conversion; an unpaired
// surrogate is skipped. Returns bytes written plus one for the terminator,
// 0 for a null source or a buffer without room for the terminator.
size_t Utf16ToUtf8Buffer(char* dest, size_t destSize, const char16_t* src, size_t srcUnits) noexcept;

// Bytes at the end of buf that start a UTF-8 sequence not yet complete (a
// block reader keeps them for the next block); 0 when the tail is whole.
size_t Utf8IncompleteTailLength(const uint8_t* buf, size_t len) noexcept;

// ---------------------------------------------------------------------------
// The process ANSI code page and its converter.

// The conversion object of one code page: UTF-8 (65001) through the lenient
// decoder above, every other code page through iconv. Characters the code
// page cannot hold, and bytes it cannot decode, become '?'.
class CodePageEncoding {
 public:
  virtual ~CodePageEncoding() = default;
  uint32_t CodePage() const noexcept { return codePage_; }
  // At most one byte per character.
  bool IsSingleByte() const noexcept { return singleByte_; }
  virtual std::u16string Decode(const uint8_t* data, size_t n) const = 0;
  virtual std::string Encode(std::u16string_view text) const = 0;

 protected:
  CodePageEncoding(uint32_t codePage, bool singleByte) : codePage_(codePage), singleByte_(singleByte) {}

 private:
  uint32_t codePage_;
  bool singleByte_;
};

// Raised for a code page that the system has no converter for.
class EEncodingError : public Exception {
 public:
  explicit EEncodingError(std::string message) : Exception(std::move(message)) {}
  const char* ClassName() const noexcept override { return "EEncodingError"; }
};

// A converter for any code page (cached; never freed before exit).
const CodePageEncoding& CodePageEncodingFor(uint32_t codePage);

uint32_t GetAnsiCodePage() noexcept;
// Start-up setting; raises EEncodingError for an unknown code page and
// leaves the setting unchanged. Encoding::Default() follows it.
void SetAnsiCodePage(uint32_t codePage);
const CodePageEncoding& AnsiCodePageEncoding();

// The bytes of the text decoded as the ANSI code page.
std::u16string AnsiToWideStr(std::string_view text);

// ---------------------------------------------------------------------------
// Bytes and hexadecimal text.

void SwapWordBytes(void* buf, size_t len) noexcept;
void CopySwapWordBytes(const void* src, void* dest, size_t len) noexcept;

std::string BytesToHexStr(const uint8_t* data, size_t n);
std::string BytesToHexStr(const TBytes& bytes);
// With the first character of separator between bytes; an empty separator
// raises "Invalid input arguments".
std::string BytesToHexStr(const TBytes& bytes, std::string_view separator);
TBytes HexToBytes(std::string_view text);

std::string AnsiStringOfChar(char c, int count);

using TCharSet = std::bitset<256>;
inline bool CharInSet(uint8_t c, const TCharSet& set) noexcept { return set[c]; }

inline void* PtrOffset(void* p, ptrdiff_t offset) noexcept { return static_cast<uint8_t*>(p) + offset; }
inline const void* PtrOffset(const void* p, ptrdiff_t offset) noexcept {
  return static_cast<const uint8_t*>(p) + offset;
}

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", either case; False on anything
// else (never raises).
bool TryStrToGUID(std::string_view text, TGUID& guid) noexcept;

// ---------------------------------------------------------------------------
// Strings and tokens.

// 1-based position of sub in text at or after offset (>= 1); 0 when absent
// or sub is empty.
size_t PosEx(std::string_view sub, std::string_view text, size_t offset = 1) noexcept;
std::string AnsiDequotedStr(std::string_view text, char quote);
// Token before the first delimiter; text keeps what follows it (or becomes
// empty when there is no delimiter).
std::string ExtractFirstToken(std::string& text, std::string_view delimiter);
std::string GetFirstToken(std::string_view text, std::string_view delimiter);
std::string LeftStr(std::string_view text, int count);
// The largest product of the primes 7, 5, 3, 2 dividing n and not above
// limit, found greedily from the largest prime.
uint32_t LargestSmoothDivisor(uint32_t n, uint32_t limit) noexcept;

// ---------------------------------------------------------------------------
// Time.

uint32_t GetTickCount() noexcept;
uint64_t GetTickCount64() noexcept;
inline uint32_t GetTickInterval(uint32_t startTick, uint32_t finishTick) noexcept { return finishTick - startTick; }
inline uint64_t GetTickInterval(uint64_t startTick, uint64_t finishTick) noexcept { return finishTick - startTick; }

// Minutes east of UTC now (local = UTC + offset).
int GetTimeZoneOffset();

// "Mon, 02 Jan 2006 03:04:05 GMT" of a floating date-time value (days since
// 1899-12-30), taken as UTC.
std::string DateTimeToHttpDate(double dateTime);

}  // namespace zq
