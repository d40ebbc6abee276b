// Exception cloning by class name, string splitting, home path and clock
// helpers of the secure library.
//
// Cloning compares the class name of the exact class (not of its ancestors),
// so that either build of a class that exists in two builds is accepted,
// and a subclass the table does not name degrades to the base exception.
#include "transport/JxUtils.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>

#include "support/CLRClasses.h"
#include "transport/ZqVio.h"
#include "transport/ZqWebHandler.h"

namespace zq {

namespace {

using Cloner = std::exception_ptr (*)(const Exception& e);

template <class T>
std::exception_ptr CloneWithMessage(const Exception& e) {
  return std::make_exception_ptr(T(e.Message()));
}

std::exception_ptr CloneJxError(const Exception& e) {
  EJxError copy(e.Message());
  if (auto* jx = dynamic_cast<const EJxError*>(&e)) copy.SetErrorCode(jx->ErrorCode());
  return std::make_exception_ptr(copy);
}

// A transport failure keeps its socket error code.
std::exception_ptr CloneSocketException(const Exception& e) {
  const auto* socket = dynamic_cast<const SocketException*>(&e);
  return std::make_exception_ptr(SocketException(e.Message(), socket ? socket->ErrorCode() : 0));
}

struct ClonerEntry {
  std::string_view className;
  Cloner clone;
};

// The HTTP client's failure keeps its status code and server message.
std::exception_ptr CloneHttpException(const Exception& e) {
  const auto* http = dynamic_cast<const HttpException*>(&e);
  if (!http) return std::make_exception_ptr(HttpException(e.Message()));
  return std::make_exception_ptr(HttpException(e.Message(), http->StatusCode(), http->ServerMessage()));
}

// In matching order.
const ClonerEntry kCloners[] = {
    {"EJxError", &CloneJxError},
    {"SocketException", &CloneSocketException},
    {"HttpException", &CloneHttpException},
    {"ArgumentException", &CloneWithMessage<ArgumentException>},
    {"InvalidDataException", &CloneWithMessage<InvalidDataException>},
    {"InvalidOperationException", &CloneWithMessage<InvalidOperationException>},
    {"JSONException", &CloneWithMessage<JSONException>},
    {"OperationCanceledException", &CloneWithMessage<OperationCanceledException>},
};

#define ZQ_JX_ENUM_NAME(name) #name,
#define ZQ_JX_DEFINE_ENUM_NAMES(Type, LIST)                                    \
  constexpr std::string_view k##Type##Names[] = {LIST(ZQ_JX_ENUM_NAME)};      \
  static_assert(std::size(k##Type##Names) == static_cast<size_t>(Type##Count));

ZQ_JX_DEFINE_ENUM_NAMES(TJxSymmetricAlgorithm, ZQ_JX_SYMMETRIC_ALGORITHMS)
ZQ_JX_DEFINE_ENUM_NAMES(TJxHMACAlgorithm, ZQ_JX_HMAC_ALGORITHMS)
ZQ_JX_DEFINE_ENUM_NAMES(TJxKeyExchangeAlgorithm, ZQ_JX_KEY_EXCHANGE_ALGORITHMS)
ZQ_JX_DEFINE_ENUM_NAMES(TJxAsymmetricAlgorithm, ZQ_JX_ASYMMETRIC_ALGORITHMS)
ZQ_JX_DEFINE_ENUM_NAMES(TJxECName, ZQ_JX_EC_NAMES)
ZQ_JX_DEFINE_ENUM_NAMES(TJxCompression, ZQ_JX_COMPRESSIONS)

template <class T, size_t N>
std::string_view NameOf(const std::string_view (&names)[N], T value) {
  auto i = static_cast<size_t>(value);
  return i < N ? names[i] : std::string_view();
}

bool IsTrimmed(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::string_view JxEnumName(TJxSymmetricAlgorithm v) noexcept { return NameOf(kTJxSymmetricAlgorithmNames, v); }
std::string_view JxEnumName(TJxHMACAlgorithm v) noexcept { return NameOf(kTJxHMACAlgorithmNames, v); }
std::string_view JxEnumName(TJxKeyExchangeAlgorithm v) noexcept { return NameOf(kTJxKeyExchangeAlgorithmNames, v); }
std::string_view JxEnumName(TJxAsymmetricAlgorithm v) noexcept { return NameOf(kTJxAsymmetricAlgorithmNames, v); }
std::string_view JxEnumName(TJxECName v) noexcept { return NameOf(kTJxECNameNames, v); }
std::string_view JxEnumName(TJxCompression v) noexcept { return NameOf(kTJxCompressionNames, v); }

std::exception_ptr CloneException(const std::exception* e) {
  if (!e) return nullptr;
  auto* zqe = dynamic_cast<const Exception*>(e);
  if (!zqe) return std::make_exception_ptr(Exception(e->what()));
  std::string_view name = zqe->ClassName();
  for (const ClonerEntry& entry : kCloners)
    if (entry.className == name) return entry.clone(*zqe);
  return std::make_exception_ptr(Exception(zqe->Message()));
}

std::exception_ptr CloneException(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return CloneException(&ex);
  } catch (...) {
    return std::make_exception_ptr(Exception("Unknown exception"));
  }
}

std::string GetHomePath() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

void SplitString(std::vector<std::string>& list, std::string_view text, char separator, bool trim) {
  list.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    size_t b = start, e = end;
    if (trim) {
      while (b < e && IsTrimmed(text[b])) ++b;
      while (e > b && IsTrimmed(text[e - 1])) --e;
    }
    if (e > b) list.emplace_back(text.substr(b, e - b));
    start = end + 1;
  }
}

int GetLocalUTCOffsetMinutes() {
  time_t now = std::time(nullptr);
  struct tm local {};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

double GetLocalUTCOffset() { return GetLocalUTCOffsetMinutes() / 1440.0; }

int64_t GetUnixTime() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t UnixTimeFromDateTime(double dateTime) {
  constexpr int64_t kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30
  constexpr int64_t kMSecsPerDay = 86400000;
  // Round to the millisecond first, as date-time decoding does, so that a
  // value meant as hh:mm:ss is not read as one millisecond short of it.
  auto msecs = static_cast<int64_t>(std::llround(dateTime * kMSecsPerDay)) - kUnixEpochDay * kMSecsPerDay;
  int64_t secs = msecs / 1000;
  if (msecs % 1000 < 0) --secs;
  return secs;
}

}  // namespace zq
