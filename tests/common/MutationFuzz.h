// Bounded mutation fuzzing for the parsers of outside input: mutants of a
// valid seed (bit flips, random bytes, cuts, appended bytes, extreme length
// and tag octets, deleted bytes) are fed to a parser, and only EJxError with
// one of the documented codes may escape. Runs in the plain and sanitizer
// builds; the seed of each run is fixed by its name, so failures repeat.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "support/SysUtils.h"
#include "transport/JxUtils.h"

namespace zqtest {

using zq::TBytes;
using zq::EJxError;
using zq::TJxErrorCode;

inline TBytes Mutate(std::mt19937_64& rng, const TBytes& seed) {
  TBytes b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:
        for (int i = static_cast<int>(rng() % 8); i >= 0; --i) b.push_back(static_cast<uint8_t>(rng()));
        break;
      case 4:  // lengths and tags at their extremes
        if (!b.empty()) b[rng() % std::min<size_t>(b.size(), 8)] = (rng() & 1) ? 0xFF : 0x80;
        break;
      default:
        if (b.size() > 2) b.erase(b.begin() + static_cast<long>(rng() % b.size()));
        break;
    }
  }
  return b;
}

// Runs f on mutants of seed; an exception may escape only when allowed
// says it is one of the parser's documented failures.
inline void FuzzAllowing(const char* what, const TBytes& seed, const std::function<bool(const std::exception&)>& allowed,
                         const std::function<void(const TBytes&)>& f, int rounds = 1500) {
  std::mt19937_64 rng(std::hash<std::string>()(what));
  for (int i = 0; i < rounds; ++i) {
    const TBytes input = Mutate(rng, seed);
    try {
      f(input);
    } catch (const std::exception& e) {
      ASSERT_TRUE(allowed(e)) << what << ": unexpected exception " << e.what();
    }
  }
}

// Runs f on mutants of seed; only EJxError with one of the codes may escape.
inline void Fuzz(const char* what, const TBytes& seed, std::initializer_list<TJxErrorCode> codes,
                 const std::function<void(const TBytes&)>& f, int rounds = 1500) {
  const std::vector<TJxErrorCode> known(codes);
  FuzzAllowing(
      what, seed,
      [&known](const std::exception& e) {
        const auto* jx = dynamic_cast<const EJxError*>(&e);
        return jx && std::find(known.begin(), known.end(), jx->ErrorCode()) != known.end();
      },
      f, rounds);
}

}  // namespace zqtest
