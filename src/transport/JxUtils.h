// Error raising and small utilities of the secure-communication library.
//
// EJxError is the one exception the library fails with: a message plus a
// TJxErrorCode (seInternalError when made from a bare message).
// CloneException copies an exception captured on one thread so that another
// thread can raise it later; the copy shares nothing with the original.
// Every lock of the library is a std::recursive_mutex (re-entrant for its
// owner), taken through Lock/Unlock or, preferably, a scoped guard, so
// that it is released on every path.
//
// Also the enumerations of the library's algorithm choices, which the
// cipher factory, the curve tables, keys, TLS and SSH take as settings.
// Their ordinals are part of the contract (stored keys and session data
// carry them): a value is only ever appended, never inserted or moved.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/JxConsts.h"
#include "support/JxThread.h"
#include "support/SysUtils.h"

namespace zq {

// Each list names the values of one enumeration in ordinal order; the
// enumeration and its name table are both made from it.
#define ZQ_JX_SYMMETRIC_ALGORITHMS(X)                                                                      \
  X(saAES256_ctr) X(saAES192_ctr) X(saAES128_ctr) X(saAES256_gcm) X(saAES128_gcm) X(saAES256_cbc)         \
  X(saAES192_cbc) X(saAES128_cbc) X(saChacha20Poly1305) X(saBlowfish_ctr) X(saBlowfish_cbc) X(saCast128_cbc) \
  X(saTripleDES_ctr) X(saTripleDES_cbc)
#define ZQ_JX_HMAC_ALGORITHMS(X)                                                                \
  X(hmacSHA2_256) X(hmacSHA2_512) X(hmacSHA2_224) X(hmacSHA2_384) X(hmacSHA2_256_etm)            \
  X(hmacSHA2_512_etm) X(hmacSHA2_224_etm) X(hmacSHA2_384_etm) X(hmacSHA1) X(hmacSHA1_etm) X(hmacMD5)
#define ZQ_JX_KEY_EXCHANGE_ALGORITHMS(X)                                                               \
  X(keCurve25519Sha256) X(keECDHSha2Nistp521) X(keECDHSha2Nistp384) X(keECDHSha2Nistp256) X(keDHExchSha256) \
  X(keDHGroup16Sha512) X(keDHGroup18Sha512) X(keDHGroup14Sha256) X(keDHGroup14Sha1) X(keDHGroup1Sha1)      \
  X(keDHExchSha1)
#define ZQ_JX_ASYMMETRIC_ALGORITHMS(X) X(aaDSA) X(aaRSA) X(aaEC)
#define ZQ_JX_EC_NAMES(X)                                                                                 \
  X(x25519) X(secp160r1) X(secp160r2) X(secp160k1) X(secp192r1) X(secp192k1) X(secp224r1) X(secp224k1)     \
  X(secp256r1) X(secp256k1) X(secp384r1) X(secp521r1) X(sect163r1) X(sect163r2) X(sect163k1) X(sect193r1) \
  X(sect193r2) X(sect233r1) X(sect233k1) X(sect239k1) X(sect283r1) X(sect283k1) X(sect409r1) X(sect409k1) \
  X(sect571r1) X(sect571k1)
#define ZQ_JX_COMPRESSIONS(X) X(csNone) X(csAllowed) X(csRequired)

#define ZQ_JX_ENUM_VALUE(name) name,
#define ZQ_JX_ENUM_COUNT(name) +1
#define ZQ_JX_DECLARE_ENUM(Type, LIST)                                        \
  enum class Type : uint8_t { LIST(ZQ_JX_ENUM_VALUE) };                       \
  inline constexpr int Type##Count = 0 LIST(ZQ_JX_ENUM_COUNT);                \
  /* The value's name as written above ("secp256r1"); empty when out of */ \
  /* range. */                                                                \
  std::string_view JxEnumName(Type value) noexcept;

ZQ_JX_DECLARE_ENUM(TJxSymmetricAlgorithm, ZQ_JX_SYMMETRIC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxHMACAlgorithm, ZQ_JX_HMAC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxKeyExchangeAlgorithm, ZQ_JX_KEY_EXCHANGE_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxAsymmetricAlgorithm, ZQ_JX_ASYMMETRIC_ALGORITHMS)
ZQ_JX_DECLARE_ENUM(TJxECName, ZQ_JX_EC_NAMES)
// Whether TLS or SSH may compress. Compression is not available in this
// library (TJxZCompression fails on the first packet), so neither side may
// offer anything but "none" whatever this says.
ZQ_JX_DECLARE_ENUM(TJxCompression, ZQ_JX_COMPRESSIONS)

#undef ZQ_JX_DECLARE_ENUM

// TJxEventCallMode (ecAsynchronous, ecSynchronous, ecDirectly) lives with
// the asynchronous event queue in support/JxThread.h.

class EJxError : public Exception {
 public:
  // The code's own text, placeholders unfilled, and the code.
  explicit EJxError(TJxErrorCode code) : Exception(std::string(JxErrorMessage(code))), errorCode_(code) {}
  // A format text filled with its arguments, and the code.
  EJxError(std::string_view fmt, std::initializer_list<FormatArg> args, TJxErrorCode code)
      : Exception(Format(fmt, args)), errorCode_(code) {}
  // A message built by the caller (for example a code's text followed by
  // details), and the code.
  EJxError(std::string message, TJxErrorCode code) : Exception(std::move(message)), errorCode_(code) {}
  // A bare message; the code is seInternalError.
  explicit EJxError(std::string message) : Exception(std::move(message)), errorCode_(seInternalError) {}

  TJxErrorCode ErrorCode() const noexcept { return errorCode_; }
  void SetErrorCode(TJxErrorCode code) noexcept { errorCode_ = code; }

  const char* ClassName() const noexcept override { return "EJxError"; }

 private:
  TJxErrorCode errorCode_;
};

// A copy of E that a handler cannot tell from E: same class (for the
// classes the library re-raises across threads), message and the class's
// own data. Any other class, subclasses of those included, becomes a plain
// zq::Exception with E's message; a non-zq exception likewise, with its
// what(). Null for null. Never raises for a non-null E (short of memory).
std::exception_ptr CloneException(const std::exception* e);
// The same for an exception held as a pointer (for example from
// std::current_exception()).
std::exception_ptr CloneException(const std::exception_ptr& e);

inline void Lock(std::recursive_mutex& cs) { cs.lock(); }
inline void Unlock(std::recursive_mutex& cs) { cs.unlock(); }

// The value of the environment variable HOME; empty when it is not set.
std::string GetHomePath();

// Clears list and appends the non-empty pieces of text between separators.
// With trim, tabs, line feeds, carriage returns and blanks around each piece
// are removed first, and a piece made only of them is dropped.
void SplitString(std::vector<std::string>& list, std::string_view text, char separator, bool trim);

// Local time minus UTC now, in whole minutes (east of Greenwich positive).
int GetLocalUTCOffsetMinutes();
// The same as a date-time difference: a fraction of a day.
double GetLocalUTCOffset();

// Seconds since 1970-01-01 00:00 UTC, milliseconds dropped. UTC, not the
// local clock: the TLS hello and ticket times it feeds are defined in UTC.
int64_t GetUnixTime();
// Whole seconds from 1970-01-01 00:00 to a date-time value (days since
// 1899-12-30, time of day as the fraction), in the value's own time scale.
int64_t UnixTimeFromDateTime(double dateTime);

}  // namespace zq
