// Binary-field polynomial operations of TBigInteger against products,
// squares, reductions and inverses computed by Python (tests/vectors/ec/
// gen_gf2m.py) over the SEC 2 reduction polynomials, the polynomial shapes
// and the errors.
#include <gtest/gtest.h>

#include <thread>

#include "BigIntegerText.h"
#include "ErrorCodeOf.h"
#include "common/Vectors.h"
#include "crypto/JxBigInteger.h"
#include "support/JxConsts.h"
#include "transport/JxUtils.h"

using namespace zq;
using zqtest::CodeOf;
using zqtest::H;
using zqtest::Hex;

namespace {

void CheckAgainstPython() {
  const auto rows = zqtest::LoadTable("ec/gf2m_vectors.txt");
  ASSERT_GT(rows.size(), 400u);
  int inverses = 0;
  for (const auto& r : rows) {
    const TBigInteger p = H(r[1]), a = H(r[2]);
    const std::string& op = r[0];
    if (op == "mul") {
      const TBigInteger b = H(r[3]);
      EXPECT_EQ(Hex(a.MulModPoly(b, p)), r[4]) << "mul " << r[2] << " " << r[3];
      EXPECT_EQ(Hex(b.MulModPoly(a, p)), r[4]);
    } else if (op == "sqr") {
      EXPECT_EQ(Hex(a.SqrModPoly(p)), r[3]) << "sqr " << r[2];
      EXPECT_EQ(Hex(a.MulModPoly(a, p)), r[3]);               // the same object squares
      EXPECT_EQ(Hex(a.MulModPoly(TBigInteger(a), p)), r[3]);  // a copy multiplies
    } else if (op == "mod") {
      EXPECT_EQ(Hex(a.ModPoly(p)), r[3]) << "mod " << r[2];
    } else if (op == "inv") {
      const TBigInteger inv = a.InvModPoly(p);
      EXPECT_EQ(Hex(inv), r[3]) << "inv " << r[2];
      EXPECT_EQ(Hex(a.MulModPoly(inv, p)), "1");
      EXPECT_EQ(Hex(H("1").DivModPoly(a, p)), r[3]);
      ++inverses;
    }
  }
  EXPECT_GT(inverses, 100);
}

}  // namespace

// Runs the file once through each carry-less multiply the machine has.
TEST(GF2mPolynomial, AgainstPython) {
  for (bool hardware : {false, true}) {
    if (UseCarrylessInstruction(hardware) != hardware) continue;
    SCOPED_TRACE(hardware ? "carry-less instruction" : "portable");
    CheckAgainstPython();
  }
  UseCarrylessInstruction(true);
}

TEST(GF2mPolynomial, Exponents) {
  EXPECT_EQ(H("800000000000000000000000000000000000000C9").GetPolynomialExponents(),
            (std::vector<int32_t>{163, 7, 6, 3, 0}));
  const TBigInteger p233 = TBigInteger::CreateFromInt64(1).ShiftLeft(233).Add(
      TBigInteger::CreateFromInt64(1).ShiftLeft(74)).AddInt64(1);
  EXPECT_EQ(p233.GetPolynomialExponents(), (std::vector<int32_t>{233, 74, 0}));
  EXPECT_EQ(H("1F").GetPolynomialExponents(), (std::vector<int32_t>{4, 3, 2, 1, 0}));
  // Two or four terms, and a negative value, are no reduction polynomial.
  for (const char* bad : {"21", "F", "-13", "0"})
    EXPECT_EQ(CodeOf([&] { H(bad).GetPolynomialExponents(); }), seInvalidInputArgs) << bad;
  // The exponents go with the value: a changed value has its own.
  TBigInteger p = H("13");
  EXPECT_EQ(p.GetPolynomialExponents(), (std::vector<int32_t>{4, 1, 0}));
  p.Assign(H("25"));
  EXPECT_EQ(p.GetPolynomialExponents(), (std::vector<int32_t>{5, 2, 0}));
}

TEST(GF2mPolynomial, EdgeCases) {
  const TBigInteger p = H("800000000000000000000000000000000000000C9");
  const TBigInteger small = H("123456789ABCDEF");
  EXPECT_EQ(Hex(small.ModPoly(p)), Hex(small));
  EXPECT_EQ(Hex(small.Xor(small)), "0");
  EXPECT_EQ(small.Xor(small).UsedWords(), 1);
  EXPECT_EQ(Hex(H("F0F0").Xor(H("FF00000000000000000F"))), "FF00000000000000F0FF");
  TBigInteger x = H("1");
  x.XorInPlace(H("10000000000000000000000000"));
  EXPECT_EQ(Hex(x), "10000000000000000000000001");
  x.XorInPlace(H("10000000000000000000000000"));
  EXPECT_EQ(Hex(x), "1");
  EXPECT_EQ(x.UsedWords(), 1);
  EXPECT_EQ(CodeOf([&] { H("0").InvModPoly(p); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { p.InvModPoly(p); }), seInvalidInputArgs);  // p is 0 modulo itself
  EXPECT_EQ(CodeOf([&] { H("1").DivModPoly(H("0"), p); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { H("-5").MulModPoly(small, p); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { small.ModPoly(H("3")); }), seInvalidInputArgs);
  // x^4 + x^2 + 1 = (x^2 + x + 1)^2 is reducible: x^2 + x + 1 has no inverse.
  EXPECT_EQ(CodeOf([&] { H("7").InvModPoly(H("15")); }), seInvalidInputArgs);
}

// A shared polynomial's exponents are built once, by whichever thread
// comes first; every thread then reduces with them.
TEST(GF2mPolynomial, SharedPolynomialAcrossThreads) {
  const TBigInteger p = H("800000000000000000000000000000000000000C9");
  const TBigInteger a = H("5864A640683571C83448B88DA7C3140561EC9CC4D");
  const std::string want = Hex(a.InvModPoly(TBigInteger(p)));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (Hex(a.InvModPoly(p)) != want) ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}
