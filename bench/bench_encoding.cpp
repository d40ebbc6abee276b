// UTF-8 decoding and encoding throughput (bytes of UTF-8 per second) for
// ASCII, mostly-Latin and CJK text, beside memcpy of the same bytes as the
// ceiling; both the raw codec into a ready buffer and the allocating forms
// that text values use on their way to Python.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ZqFunctions.h"

namespace {

// The values travel as plain integers through the benchmark arguments: Sizes registers them and
// each benchmark casts state.range(1) back to Kind.
enum Kind { kAscii, kLatin, kCjk };

// UTF-8 text of about n bytes of the given kind.
std::string MakeText(Kind kind, size_t n) {
  static const char* const kWords[] = {"select", "value", "row", "column", "name", "text"};
  std::u16string w;
  std::string out;
  size_t i = 0;
  // The whole text is encoded again after each added word, because the loop's limit counts UTF-8
  // bytes while w grows in UTF-16 units. This is setup work, outside the timed loops.
  while (out.size() < n) {
    switch (kind) {
      case kAscii: w += std::u16string(kWords[i % 6], kWords[i % 6] + std::strlen(kWords[i % 6])); w += u' '; break;
      // One word in five carries two accented letters of two bytes each. Both words take 6 bytes
      // in UTF-8, so five words make 30 bytes from 28 characters.
      case kLatin: w += (i % 5 == 0) ? u"\u00e9t\u00e9 " : u"ville "; break;
      // Eight characters of three bytes each, so a round adds 24 bytes.
      case kCjk: w += u"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"; break;
    }
    ++i;
    out = zq::Utf8Encode(w);
  }
  // Cutting at n bytes can split a character. For CJK text and n = 64, three rounds give 72 bytes,
  // the cut leaves 21 characters and one stray byte, and the next step drops that byte, leaving
  // 63.
  out.resize(n);
  // Cut back to a whole character.
  out.resize(out.size() - zq::Utf8IncompleteTailLength(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return out;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string text = MakeText(kAscii, static_cast<size_t>(state.range(0)));
  std::vector<char> dest(text.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), text.data(), text.size());
    // These two calls make the compiler treat the copied bytes as used; otherwise it could drop
    // the copy as dead work.
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  // The rate uses text.size(), not the requested size, because MakeText may return slightly less.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string text = MakeText(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
  // One UTF-16 unit per UTF-8 byte is enough: sequences of one to three bytes give one unit, and
  // four bytes give two.
  std::vector<char16_t> dest(text.size());
  for (auto _ : state) {
    size_t n = zq::Utf8ToUtf16(reinterpret_cast<const uint8_t*>(text.data()), text.size(), dest.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf16ToUtf8(benchmark::State& state) {
  const std::string text = MakeText(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
  const std::u16string wide = zq::Utf8Decode(text);
  // A UTF-16 unit needs at most three bytes; a surrogate pair takes four bytes for its two units.
  std::vector<uint8_t> dest(wide.size() * 3);
  for (auto _ : state) {
    size_t n = zq::Utf16ToUtf8(wide.data(), wide.size(), dest.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // The rate counts the UTF-8 side, here the output, so it can be compared with the decoding
  // figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8Decode(benchmark::State& state) {
  const std::string text = MakeText(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zq::Utf8Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8Encode(benchmark::State& state) {
  const std::string text = MakeText(static_cast<Kind>(state.range(1)), static_cast<size_t>(state.range(0)));
  const std::u16string wide = zq::Utf8Decode(text);
  for (auto _ : state) benchmark::DoNotOptimize(zq::Utf8Encode(wide));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Registers the cross product of sizes and kinds, six runs for each benchmark; the argument order
// must match range(0) and range(1).
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 64 * 1024})
    for (int64_t kind : {kAscii, kLatin, kCjk}) b->Args({size, kind});
  b->ArgNames({"bytes", "kind"});
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_Utf8ToUtf16)->Apply(Sizes);
BENCHMARK(BM_Utf16ToUtf8)->Apply(Sizes);
BENCHMARK(BM_Utf8Decode)->Apply(Sizes);
BENCHMARK(BM_Utf8Encode)->Apply(Sizes);
