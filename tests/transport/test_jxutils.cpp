// Secure library error raising and utilities: the exception's constructors,
// cloning by exact class name, string splitting and the clock helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "support/CLRClasses.h"
#include "common/Vectors.h"
#include "transport/JxUtils.h"
#include "transport/ZqVio.h"

using namespace zq;

namespace {

// A TLS-style subclass the clone table does not name.
class EJxAlertError : public EJxError {
 public:
  using EJxError::EJxError;
  // CloneException goes by this name and not by the C++ type, so the override alone makes an alert
  // come back as a plain Exception although it is an EJxError.
  const char* ClassName() const noexcept override { return "EJxAlertError"; }
};

// Raises a cloned exception and reports what a handler sees.
struct Seen {
  std::string className;
  std::string message;
  // Stays -1 for a plain Exception, which has no code to report.
  int code = -1;
};

// The handlers run from the specific classes to the Exception base; with the base first, the other
// two would never be reached and every code would be lost. The pointer must not be null, since
// rethrowing a null exception_ptr is undefined.
Seen Raise(const std::exception_ptr& p) {
  Seen s;
  try {
    std::rethrow_exception(p);
  } catch (const EJxError& e) {
    s = {e.ClassName(), e.Message(), e.ErrorCode()};
  } catch (const SocketException& e) {
    s = {e.ClassName(), e.Message(), e.ErrorCode()};
  } catch (const Exception& e) {
    s = {e.ClassName(), e.Message(), -1};
  }
  return s;
}

}  // namespace

TEST(EJxError, Constructors) {
  // Built from a code alone, the message is the raw template, with its %s still unfilled.
  EJxError byCode(seInvalidInputArg);
  EXPECT_STREQ(byCode.what(), "Invalid input argument: %s");
  EXPECT_EQ(byCode.ErrorCode(), seInvalidInputArg);

  EJxError fmt(JxErrorMessage(seAssignError), {"TFoo", "TBar"}, seAssignError);
  EXPECT_EQ(fmt.Message(), "Cannot assign a TFoo to a TBar");
  EXPECT_EQ(fmt.ErrorCode(), seAssignError);

  // Text without a code counts as an internal error.
  EJxError bare("something broke");
  EXPECT_EQ(bare.Message(), "something broke");
  EXPECT_EQ(bare.ErrorCode(), seInternalError);

  EJxError success(seSuccess);
  EXPECT_EQ(success.Message(), "");

  // The template is stored unformatted here, so the caller can fill in the peer's text later with
  // Format.
  EJxError closed(std::string(JxErrorMessage(seConnectionClosedWithMessage)), seConnectionClosedWithMessage);
  EXPECT_EQ(Format(closed.Message(), {"bye"}), "Connection was closed by the other side with message: \r\nbye");

  // Read through the base reference, the name must still be that of the derived class; cloning
  // relies on this when it is handed a base pointer.
  const Exception& asBase = byCode;
  EXPECT_STREQ(asBase.ClassName(), "EJxError");
  EXPECT_EQ(sizeof(TJxErrorCode), 2u);
}

TEST(CloneException, KeepsClassMessageAndCode) {
  EJxError timeout(seConnectionTimeout);
  Seen s = Raise(CloneException(&timeout));
  EXPECT_EQ(s.className, "EJxError");
  EXPECT_EQ(s.message, "Connection timeout expired");
  EXPECT_EQ(s.code, seConnectionTimeout);

  // A transport failure stays a SocketException with its code.
  const SocketException refused("Connection refused", 111);
  s = Raise(CloneException(&refused));
  EXPECT_EQ(s.className, "SocketException");
  EXPECT_EQ(s.message, "Connection refused");
  EXPECT_EQ(s.code, 111);

  // No exact match for the name means the fallback: the text survives, but the class becomes
  // Exception and the code is dropped.
  EJxAlertError alert("alert 40", seFailureAlert);
  s = Raise(CloneException(&alert));
  EXPECT_EQ(s.className, "Exception");
  EXPECT_EQ(s.message, "alert 40");

  const ArgumentException arg("bad arg");
  const InvalidDataException data("bad data");
  const InvalidOperationException op("bad op");
  const JSONException json("bad json");
  const OperationCanceledException cancel("Operation canceled");
  const NotSupportedException notSupported("nope");
  const Exception plain("plain");
  struct Case {
    const Exception* e;
    const char* expectClass;
  };
  // Each case is passed as a base pointer, so only the virtual class name can tell them apart.
  // NotSupportedException is expected as Exception, the same fallback the alert takes.
  for (const Case& c : {Case{&arg, "ArgumentException"}, Case{&data, "InvalidDataException"},
                        Case{&op, "InvalidOperationException"}, Case{&json, "JSONException"},
                        Case{&cancel, "OperationCanceledException"}, Case{&notSupported, "Exception"},
                        Case{&plain, "Exception"}}) {
    s = Raise(CloneException(c.e));
    EXPECT_EQ(s.className, c.expectClass);
    EXPECT_EQ(s.message, c.e->Message());
  }

  // An exception from outside the Exception family has no ClassName; its what() text becomes the
  // message of a plain Exception.
  std::runtime_error foreign("from elsewhere");
  s = Raise(CloneException(&foreign));
  EXPECT_EQ(s.className, "Exception");
  EXPECT_EQ(s.message, "from elsewhere");

  // Null gives null in both overloads. The results are compared directly because Raise cannot take
  // a null pointer.
  EXPECT_EQ(CloneException(static_cast<const std::exception*>(nullptr)), nullptr);
  EXPECT_EQ(CloneException(std::exception_ptr()), nullptr);
}

TEST(CloneException, CopyOutlivesOriginalAndCrossesThreads) {
  std::exception_ptr copy;
  {
    // The original's last owner ends with this block, so what is rethrown below can only be the
    // copy.
    std::exception_ptr original;
    try {
      throw EJxError(seSocketClosed);
    } catch (...) {
      original = std::current_exception();
    }
    copy = CloneException(original);
  }
  Seen s;
  std::thread t([&] { s = Raise(copy); });
  // The join must come before s is read, as the other thread writes it.
  t.join();
  EXPECT_EQ(s.className, "EJxError");
  EXPECT_EQ(s.message, "Socket closed. Cannot receive data");
  EXPECT_EQ(s.code, seSocketClosed);
}

TEST(JxUtils, LockIsReentrantForTheOwner) {
  std::recursive_mutex cs;
  Lock(cs);
  Lock(cs);
  // Starts as true so that the false expected below can only come from the failed try_lock.
  bool otherGotIt = true;
  // The attempt needs a second thread: the owner's own try_lock on a recursive mutex would
  // succeed.
  std::thread t([&] { otherGotIt = cs.try_lock(); });
  t.join();
  EXPECT_FALSE(otherGotIt);
  Unlock(cs);
  Unlock(cs);
  std::thread t2([&] {
    otherGotIt = cs.try_lock();
    // The thread that took the lock must release it, or the mutex would be destroyed while still
    // held.
    if (otherGotIt) cs.unlock();
  });
  t2.join();
  EXPECT_TRUE(otherGotIt);
}

TEST(JxUtils, SplitString) {
  struct Case {
    const char* text;
    char sep;
    bool trim;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", ',', false, {}},
      {",aes128-ctr,,aes256-ctr,", ',', false, {"aes128-ctr", "aes256-ctr"}},
      {"www.example.com", '.', false, {"www", "example", "com"}},
      {" a ,\t b\r\n, \t\r\n ,c", ',', true, {"a", "b", "c"}},
      {" a ,\t b\r\n, \t\r\n ,c", ',', false, {" a ", "\t b\r\n", " \t\r\n ", "c"}},
      {",,,", ',', true, {}},
      {"single", ',', false, {"single"}},
  };
  for (const Case& c : cases) {
    // The old entry shows that the list is replaced, not appended to. Empty pieces are dropped,
    // and with trim on so is a piece of blanks alone, which is why the same text gives three
    // pieces trimmed and four untrimmed.
    std::vector<std::string> list = {"stale"};
    SplitString(list, c.text, c.sep, c.trim);
    EXPECT_EQ(list, c.pieces) << '"' << c.text << '"';
  }
}

TEST(JxUtils, HomePath) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(GetHomePath(), "/home/tester");
  unsetenv("HOME");
  EXPECT_EQ(GetHomePath(), "");
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(JxUtils, UnixTime) {
  // 1970-01-02 00:00:01 as a date-time value.
  EXPECT_EQ(UnixTimeFromDateTime(25570.0 + 1.0 / 86400.0), 86401);
  EXPECT_EQ(UnixTimeFromDateTime(25569.0), 0);
  // Half a day before day 25569, the Unix epoch, so the result is negative: -0.5 * 86400 = -43200.
  EXPECT_EQ(UnixTimeFromDateTime(25568.5), -43200);
  // 2000-01-01 00:00:00 is day 36526.
  EXPECT_EQ(UnixTimeFromDateTime(36526.0), 946684800);

  int64_t before = std::time(nullptr);
  int64_t now = GetUnixTime();
  int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(JxUtils, LocalUTCOffsetFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tz;
    int minutes;
  };
  // Zones without daylight time, so the answer does not depend on the date.
  for (const Case& c : {Case{"UTC0", 0}, Case{"IST-5:30", 330}, Case{"HST10", -600}, Case{"NPT-5:45", 345}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(GetLocalUTCOffsetMinutes(), c.minutes) << c.tz;
    // The same offset as a fraction of a day: 330 minutes is 330 / 1440, about 0.229.
    EXPECT_DOUBLE_EQ(GetLocalUTCOffset(), c.minutes / 1440.0) << c.tz;
  }
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library reread TZ, so later tests see the restored zone.
  tzset();
}

namespace {

// Collects names from value 0 up to the first value without one, so a gap in an enumeration would
// cut its list short.
template <class T>
std::vector<std::string> NamesOf() {
  std::vector<std::string> names;
  for (int i = 0; i < 256; ++i) {
    std::string_view n = JxEnumName(static_cast<T>(i));
    if (n.empty()) break;
    names.emplace_back(n);
  }
  return names;
}

}  // namespace

TEST(JxUtils, AlgorithmEnumerationsKeepTheirOrder) {
  std::map<std::string, std::vector<std::string>> actual = {
      {"TJxSymmetricAlgorithm", NamesOf<TJxSymmetricAlgorithm>()},
      {"TJxHMACAlgorithm", NamesOf<TJxHMACAlgorithm>()},
      {"TJxKeyExchangeAlgorithm", NamesOf<TJxKeyExchangeAlgorithm>()},
      {"TJxAsymmetricAlgorithm", NamesOf<TJxAsymmetricAlgorithm>()},
      {"TJxECName", NamesOf<TJxECName>()},
      {"TJxCompression", NamesOf<TJxCompression>()},
  };
  auto rows = zqtest::LoadTable("transport/algorithm_enums.txt");
  ASSERT_EQ(rows.size(), actual.size());
  // Column 0 of a row is the enumeration's name and the rest are its values in order; at() throws
  // for a name the map lacks.
  for (const auto& row : rows) {
    std::vector<std::string> expected(row.begin() + 1, row.end());
    EXPECT_EQ(actual.at(row[0]), expected) << row[0];
  }
  EXPECT_EQ(TJxECNameCount, 26);
  EXPECT_EQ(TJxSymmetricAlgorithmCount, 14);
  EXPECT_EQ(static_cast<int>(TJxKeyExchangeAlgorithm::keDHExchSha1), 10);
  EXPECT_EQ(static_cast<int>(TJxECName::secp256r1), 8);
  // A value past the last has an empty name, which is what ends the loop in NamesOf.
  EXPECT_EQ(JxEnumName(static_cast<TJxAsymmetricAlgorithm>(3)), "");
}
