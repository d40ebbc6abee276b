// TBigInteger throughput: modular exponentiation at RSA/DH sizes with the
// public exponent 65537 and with full-size exponents, plus the products and
// divisions under it. BM_OpensslReference runs `openssl speed` for RSA at
// the same sizes in the same run and reports its times per operation: its
// "verify" is the public-exponent case; its "sign" works on CRT halves, so
// a full-size exponent here compares with about 3-4 of its signs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "OpensslSpeed.h"
#include "crypto/JxBigInteger.h"
#include "crypto/JxMontgomery.h"

using zq::TBigInteger;
using zq::TBytes;

namespace {

TBigInteger RandomBits(int bits, uint64_t seed, bool odd) {
  std::mt19937_64 rng(seed);
  TBytes b(static_cast<size_t>(bits / 8));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] |= 0x80;
  if (odd) b.back() |= 1;
  return TBigInteger::CreateFromBytes(b);
}

void BM_ModPowPublic(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const TBigInteger m = RandomBits(bits, 1, true);
  const TBigInteger x = RandomBits(bits, 2, false).Mod(m);
  const TBigInteger e = TBigInteger::CreateFromInt64(65537);
  for (auto _ : state) benchmark::DoNotOptimize(x.ModPow(e, m));
}
BENCHMARK(BM_ModPowPublic)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ModPowFullExponent(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const TBigInteger m = RandomBits(bits, 3, true);
  const TBigInteger x = RandomBits(bits, 4, false).Mod(m);
  const TBigInteger e = RandomBits(bits, 5, false);
  for (auto _ : state) benchmark::DoNotOptimize(x.ModPow(e, m));
}
BENCHMARK(BM_ModPowFullExponent)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kMillisecond);

// The constant-time exponentiation of private keys and Diffie-Hellman: one
// modulus (second argument: 1 = AVX-512 IFMA digits where the processor has
// them, 0 = 64-bit limbs), and RSA's two CRT halves side by side (third
// argument 1).
void BM_PowSecret(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const bool ifma = state.range(1) != 0, pair = state.range(2) != 0;
  zq::UseMontgomeryIfma(ifma);
  const zq::TMontgomeryModulus a(RandomBits(bits, 6, true)), b(RandomBits(bits, 7, true));
  zq::UseMontgomeryIfma(true);
  const TBigInteger x = RandomBits(bits, 8, false);
  const TBigInteger e = RandomBits(bits, 9, false);
  TBigInteger ra, rb;
  for (auto _ : state) {
    if (pair) {
      zq::TMontgomeryModulus::PowSecretPair(a, x, e, bits, b, x, e, bits, ra, rb);
    } else {
      ra = a.PowSecret(x, e, bits);
    }
    benchmark::DoNotOptimize(ra);
  }
}
BENCHMARK(BM_PowSecret)
    ->ArgsProduct({{1024, 1536, 2048}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_Multiply(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const TBigInteger a = RandomBits(bits, 6, false), b = RandomBits(bits, 7, false);
  for (auto _ : state) benchmark::DoNotOptimize(a.Multiply(b));
}
BENCHMARK(BM_Multiply)->Arg(2048)->Arg(4096);

void BM_Mod(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const TBigInteger a = RandomBits(2 * bits, 8, false), m = RandomBits(bits, 9, true);
  for (auto _ : state) benchmark::DoNotOptimize(a.Mod(m));
}
BENCHMARK(BM_Mod)->Arg(2048)->Arg(4096);

void BM_ModInverse(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const TBigInteger m = RandomBits(bits, 11, true), a = RandomBits(bits - 8, 12, false);
  for (auto _ : state) benchmark::DoNotOptimize(a.ModInverse(m));
}
BENCHMARK(BM_ModInverse)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_ToDecimal(benchmark::State& state) {
  const TBigInteger a = RandomBits(static_cast<int>(state.range(0)), 10, false);
  for (auto _ : state) benchmark::DoNotOptimize(a.ToString());
}
BENCHMARK(BM_ToDecimal)->Arg(4096);

void BM_OpensslReference(benchmark::State& state) {
  std::map<std::string, double> rates;
  for (auto _ : state) rates = OpenSslRsaRates("2048 3072 4096", 1);
  int found = 0;
  for (const char* bits : {"2048", "3072", "4096"}) {
    const double sign = rates["sign " + std::string(bits)], verify = rates["verify " + std::string(bits)];
    if (sign <= 0 || verify <= 0) continue;
    state.counters["rsa" + std::string(bits) + "_sign_us"] = 1e6 / sign;
    state.counters["rsa" + std::string(bits) + "_verify_us"] = 1e6 / verify;
    ++found;
  }
  if (found == 0) state.SkipWithError("openssl speed gave no RSA figures");
}
BENCHMARK(BM_OpensslReference)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
