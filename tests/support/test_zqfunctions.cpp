// General routines: class test by name, events, hexadecimal text, byte
// swaps, tokens, tick arithmetic, time-zone offset and HTTP dates (against
// Python's email.utils and the RFC 7231 example).
#include <gtest/gtest.h>

#include "common/Vectors.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ZqFunctions.h"

using namespace zq;

// Two separately built copies of one class family, and a class whose name
// differs only in letter case.
namespace buildA {
// Same class name and parent as buildB::TBase but a class info object of its own, so a test by
// name matches across the two copies while a test by reference does not.
class TBase : public TObject {
  ZQ_CLASS(TBase, TObject)
};
class TDerived : public TBase {
  ZQ_CLASS(TDerived, TBase)
};
}  // namespace buildA
namespace buildB {
class TBase : public TObject {
  ZQ_CLASS(TBase, TObject)
};
// Its parent chain holds only "Tbase" and "TObject". A comparison that ignored letter case would
// confuse it with TBase.
class Tbase : public TObject {
  ZQ_CLASS(Tbase, TObject)
};
}  // namespace buildB

// The chain walked for derived is TDerived, TBase, TObject, starting with the object's own class.
// A match at any step is enough, and a null object or null class info gives false instead of a
// crash.
TEST(ZqFunctions, ClassTestComparesNamesAlongTheParentChain) {
  buildA::TDerived derived;
  buildB::Tbase lower;
  EXPECT_STREQ(derived.ClassName(), "TDerived");
  EXPECT_TRUE(IsClassByName(&derived, &buildB::TBase::kZqClassInfo));
  EXPECT_FALSE(IsClassByRef(&derived, &buildB::TBase::kZqClassInfo));
  EXPECT_TRUE(IsClassByRef(&derived, &buildA::TBase::kZqClassInfo));
  EXPECT_TRUE(IsClassByName(&derived, "TObject"));
  EXPECT_TRUE(IsClassByName(&derived, "TDerived"));
  EXPECT_FALSE(IsClassByName(&derived, "tbase"));
  EXPECT_FALSE(IsClassByName(&lower, &buildB::TBase::kZqClassInfo));
  EXPECT_FALSE(IsClassByName(&derived, &buildB::Tbase::kZqClassInfo));
  EXPECT_FALSE(IsClassByName(nullptr, &buildB::TBase::kZqClassInfo));
  EXPECT_FALSE(IsClassByRef(nullptr, &TObject::kZqClassInfo));
  // The cast picks the overload that takes class info, since a bare nullptr does not say which one
  // is meant.
  EXPECT_FALSE(IsClassByName(&derived, static_cast<const TClassInfo*>(nullptr)));
  // The class test in use compares names.
  EXPECT_TRUE(IsClass(&derived, &buildB::TBase::kZqClassInfo));
  EXPECT_TRUE(IsClassOf<buildB::TBase>(&derived));
  EXPECT_FALSE(IsClassOf<buildA::TDerived>(&lower));
}

TEST(ZqFunctions, ManualResetEvent) {
  // The argument is the initial state: true starts signalled, and the last check of this test
  // shows false starts unset.
  auto ev = CreateEventObject(true);
  EXPECT_EQ(ev->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(ev->WaitFor(0), TWaitResult::wrSignaled);  // stays signalled
  ev->ResetEvent();
  EXPECT_EQ(ev->WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_EQ(ev->WaitFor(5), TWaitResult::wrTimeout);
  // The event is unset here, so the wait below can only end through this thread. It does not
  // matter which of the two runs first, because the signal stays set until it is reset. The lambda
  // holds ev by reference, so the join has to come before ev goes away.
  std::thread setter([&] { ev->SetEvent(); });
  EXPECT_EQ(ev->WaitFor(static_cast<uint32_t>(-1)), TWaitResult::wrSignaled);
  setter.join();
  EXPECT_TRUE(ev->IsSet());
  EXPECT_FALSE(CreateEventObject(false)->IsSet());
}

TEST(ZqFunctions, MethodsCompareByCodeAndData) {
  struct Counter {
    int n = 0;
    void Up() { ++n; }
    void Down() { --n; }
  } a, b;
  // The member function is a template argument and the object a run-time one. SameMethod needs
  // both to agree: the same function on b, or another function on a, is a different method.
  TMethod up = TMethod::Of<&Counter::Up>(&a);
  EXPECT_TRUE(SameMethod(up, TMethod::Of<&Counter::Up>(&a)));
  EXPECT_FALSE(SameMethod(up, TMethod::Of<&Counter::Up>(&b)));
  EXPECT_FALSE(SameMethod(up, TMethod::Of<&Counter::Down>(&a)));
  up();
  up();
  EXPECT_EQ(a.n, 2);
  EXPECT_FALSE(TMethod{}.Assigned());
  EXPECT_TRUE(IsMainThread());
  // Starts as true so that the false checked below must have been written by the thread. The join
  // makes that write visible before the check.
  bool other = true;
  std::thread([&] { other = IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(ZqFunctions, HexText) {
  TBytes all(256);
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<uint8_t>(i);
    // Two digits and the closing zero. The width in "%02x" keeps the leading zero, so 10 becomes
    // "0a".
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", i);
    expected += buf;
  }
  EXPECT_EQ(BytesToHexStr(all), expected);
  EXPECT_EQ(HexToBytes(expected), all);
  EXPECT_EQ(BytesToHexStr(TBytes{}), "");
  // Only the first character of the separator is used, and it stands between bytes, not after the
  // last one.
  EXPECT_EQ(BytesToHexStr(TBytes{0xAB, 0x01, 0xFF}, ":-"), "ab:01:ff");
  EXPECT_EQ(BytesToHexStr(TBytes{}, " "), "");
  EXPECT_EQ(BytesToHexStr(TBytes{0x10}, " "), "10");
  // Written out instead of EXPECT_THROW so that the message can be compared. An explicitly empty
  // separator is an error, unlike leaving the argument out.
  try {
    BytesToHexStr(TBytes{1}, "");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid input arguments");
  }
  struct Case {
    const char* text;
    TBytes bytes;
  };
  // The result has one byte per pair, rounded up, even when conversion stops early; the rest stays
  // zero. An odd length makes the first digit a byte of its own: "123" gives 01 23. In "12zz34"
  // the first pair gives 12, "zz" stops the work, and the last two of the three bytes remain 0.
  const Case cases[] = {
      {"", {}},
      {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"a", {0x0A}},
      {"0G1", {0x00, 0x01}},          // G lies in "0".."f" and counts as 0
      {"0x1F", {0x00, 0x00}},         // x stops the conversion at the first pair
      {"12zz34", {0x12, 0x00, 0x00}},
      {"123", {0x01, 0x23}},
      {"z12", {0x00, 0x00}},          // an odd first character outside the range stops at once
  };
  for (const Case& c : cases) EXPECT_EQ(HexToBytes(c.text), c.bytes) << c.text;
}

TEST(ZqFunctions, ByteSwaps) {
  // An odd length leaves the last byte without a partner, so 7 stays where it is.
  uint8_t buf[7] = {1, 2, 3, 4, 5, 6, 7};
  SwapWordBytes(buf, 7);
  EXPECT_EQ(TBytes(buf, buf + 7), (TBytes{2, 1, 4, 3, 6, 5, 7}));
  uint8_t dst[7] = {};
  // Swapping the already swapped bytes restores the original order, and the odd last byte is
  // copied as it is.
  CopySwapWordBytes(buf, dst, 7);
  EXPECT_EQ(TBytes(dst, dst + 7), (TBytes{1, 2, 3, 4, 5, 6, 7}));
  // Source and destination may be the same buffer.
  CopySwapWordBytes(dst, dst, 6);
  EXPECT_EQ(TBytes(dst, dst + 7), (TBytes{2, 1, 4, 3, 6, 5, 7}));
  SwapWordBytes(buf, 1);
  EXPECT_EQ(buf[0], 2);
}

TEST(ZqFunctions, Utf8IncompleteTail) {
  struct Case {
    const char* hex;
    size_t tail;
  };
  // The tail is the count of final bytes that start a sequence but do not finish it. In "41e282",
  // e2 announces three bytes and two are there, so 2. Continuation bytes with no lead byte count
  // as 0, and the old lead fc announces six bytes, so five present give 5.
  const Case cases[] = {{"", 0},           {"41e282", 2},       {"41e282ac", 0}, {"4142", 0},
                        {"c3", 1},         {"f09f98", 3},       {"f09f9880", 0}, {"8080808080808080", 0},
                        {"41fc8080", 3},   {"fc80808080", 5},   {"e2", 1}};
  for (const Case& c : cases) {
    TBytes b = HexToBytes(c.hex);
    EXPECT_EQ(Utf8IncompleteTailLength(b.data(), b.size()), c.tail) << c.hex;
  }
}

TEST(ZqFunctions, StringsAndTokens) {
  // Positions count from 1 and 0 means not found. The third argument is where the search starts:
  // from 3 in "abcb" it skips the b at 2 and finds the one at 4. An empty search text is never
  // found.
  EXPECT_EQ(PosEx("b", "abcb"), 2u);
  EXPECT_EQ(PosEx("b", "abcb", 3), 4u);
  EXPECT_EQ(PosEx("B", "abcb"), 0u);
  EXPECT_EQ(PosEx("", "abc"), 0u);
  EXPECT_EQ(PosEx("c", "abc", 4), 0u);

  // A doubled quote inside stands for one. Text without an opening or a closing quote comes back
  // unchanged, and anything after the closing quote is dropped.
  EXPECT_EQ(AnsiDequotedStr("'ab''c'", '\''), "ab'c");
  EXPECT_EQ(AnsiDequotedStr("'abc", '\''), "'abc");
  EXPECT_EQ(AnsiDequotedStr("abc", '\''), "abc");
  EXPECT_EQ(AnsiDequotedStr("'ab'cd", '\''), "ab");
  EXPECT_EQ(AnsiDequotedStr("''", '\''), "");
  EXPECT_EQ(AnsiDequotedStr("", '\''), "");
  EXPECT_EQ(AnsiDequotedStr("\"x\"", '"'), "x");

  std::string text = "key=value=more";
  // The token and the separator after it are removed from text. The separator matches as a whole,
  // so "==" does not split at a single "=": the entire rest is returned and text becomes empty.
  EXPECT_EQ(ExtractFirstToken(text, "="), "key");
  EXPECT_EQ(text, "value=more");
  EXPECT_EQ(ExtractFirstToken(text, "=="), "value=more");
  EXPECT_EQ(text, "");
  text = "a; b";
  EXPECT_EQ(ExtractFirstToken(text, "; "), "a");
  EXPECT_EQ(text, "b");
  EXPECT_EQ(GetFirstToken("a,b", ","), "a");
  EXPECT_EQ(GetFirstToken("ab", ","), "ab");

  EXPECT_EQ(LeftStr("abcdef", 3), "abc");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(LeftStr("ab", -1), "");
  EXPECT_EQ(AnsiStringOfChar('9', 3), "999");
  EXPECT_EQ(AnsiStringOfChar('9', 0), "");
  TCharSet digits;
  for (char c = '0'; c <= '9'; ++c) digits.set(static_cast<uint8_t>(c));
  EXPECT_TRUE(CharInSet('5', digits));
  EXPECT_FALSE(CharInSet('a', digits));
  uint8_t block[8] = {};
  // Starting in the middle keeps the result of the negative offset inside the block: 4 - 3 = 1.
  EXPECT_EQ(PtrOffset(block + 4, -3), static_cast<void*>(block + 1));
}

TEST(ZqFunctions, LargestSmoothDivisor) {
  struct Case {
    uint32_t n, limit, result;
  };
  // 100 with limit 30 must give 25; multiplying the smallest primes while they fit would stop at 2
  // * 2 * 5 = 20. Zero gives 1, so the result can be used as a divisor.
  const Case cases[] = {{100, 30, 25}, {7, 10, 7},    {11, 10, 1},    {12, 6, 6},      {1000, 100, 100},
                        {7, 5, 1},     {1, 10, 1},    {0, 10, 1},     {210, 1000, 210}, {64, 10, 8}};
  for (const Case& c : cases) EXPECT_EQ(LargestSmoothDivisor(c.n, c.limit), c.result) << c.n << " " << c.limit;
  // Always a divisor not above the limit.
  for (uint32_t n = 1; n <= 600; ++n)
    for (uint32_t limit : {1u, 2u, 9u, 50u, 128u}) {
      uint32_t d = LargestSmoothDivisor(n, limit);
      EXPECT_EQ(n % d, 0u) << n << " " << limit;
      EXPECT_LE(d, std::max(limit, 1u)) << n << " " << limit;
    }
}

TEST(ZqFunctions, GuidText) {
  TGUID g;
  // Digits may be in either case. The first three groups are read as numbers, and the last two
  // together fill the eight bytes of D4 in text order.
  ASSERT_TRUE(TryStrToGUID("{00112233-4455-6677-8899-AABBccddeeff}", g));
  EXPECT_EQ(g.D1, 0x00112233u);
  EXPECT_EQ(g.D2, 0x4455);
  EXPECT_EQ(g.D3, 0x6677);
  const uint8_t d4[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(TBytes(g.D4, g.D4 + 8), TBytes(d4, d4 + 8));
  // Besides the empty text, each entry breaks one rule: no braces, a digit short, a wrong last
  // separator, a character that is not hexadecimal.
  for (const char* bad : {"", "00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-AABBCCDDEEF}",
                          "{00112233-4455-6677-8899_AABBCCDDEEFF}", "{0011223G-4455-6677-8899-AABBCCDDEEFF}"})
    EXPECT_FALSE(TryStrToGUID(bad, g)) << bad;
}

TEST(ZqFunctions, TickArithmetic) {
  // The 32-bit counter wraps between the two points: 16 ticks up to the wrap and 16 after it make
  // 32. The 64-bit call below spans the same distance without wrapping.
  EXPECT_EQ(GetTickInterval(uint32_t(0xFFFFFFF0u), uint32_t(16)), 32u);
  EXPECT_EQ(GetTickInterval(uint32_t(5), uint32_t(9)), 4u);
  EXPECT_EQ(GetTickInterval(uint64_t(0xFFFFFFF0u), uint64_t(0x100000010ull)), 32u);
  uint64_t a = GetTickCount64();
  uint64_t b = GetTickCount64();
  EXPECT_LE(a, b);
  // The low half of the 64-bit count must run along with the 32-bit one; taking the interval keeps
  // this true across a wrap.
  EXPECT_EQ(GetTickInterval(uint32_t(a), GetTickCount()) < 60000u, true);
}

TEST(ZqFunctions, TimeZoneOffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int minutes;
  };
  // The sign in TZ is the reverse of the result: "XYZ-2" lies two hours east and gives 120,
  // "IST-5:30" gives 5 * 60 + 30 = 330.
  for (Case c : {Case{"UTC0", 0}, Case{"XYZ-2", 120}, Case{"EST5", -300}, Case{"IST-5:30", 330}}) {
    setenv("TZ", c.tz, 1);  // read again on every call
    EXPECT_EQ(GetTimeZoneOffset(), c.minutes) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone, so later tests do not run in the last one
  // tried.
  tzset();
}

TEST(ZqFunctions, HttpDateMatchesPython) {
  // Whole days plus the fraction of a day; 86400.0 forces floating-point division, since an
  // integer one would drop the time.
  EXPECT_EQ(DateTimeToHttpDate(38719 + (3 * 3600 + 4 * 60 + 5) / 86400.0), "Mon, 02 Jan 2006 03:04:05 GMT");
  EXPECT_EQ(DateTimeToHttpDate(25569 + 784111777 / 86400.0), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 7231
  int n = 0;
  for (const auto& row : zqtest::LoadTable("http_dates.txt", 0, 2)) {
    ASSERT_EQ(row.size(), 2u);
    long long seconds = std::stoll(row[0]);
    EXPECT_EQ(DateTimeToHttpDate(25569 + static_cast<double>(seconds) / 86400.0), row[1]) << seconds;
    ++n;
  }
  // Without this a table that loaded empty would pass unnoticed.
  EXPECT_GT(n, 300);
}
