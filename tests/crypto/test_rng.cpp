// Random generators: the register generator itself, seeding and the count
// edge cases through the whitening, independence of generators created
// together, and concurrent draws from one generator (run under
// ThreadSanitizer in the tsan build).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/JxRNG.h"

using namespace zq;

namespace {

TBytes Draw(IJxRandom& r, size_t n) {
  TBytes b(n);
  r.Random(b.data(), static_cast<int32_t>(n));
  return b;
}

// Opens the register generator to the tests.
class OpenLFSR : public TJxRandomLFSR {
 public:
  using TJxRandomLFSR::feedback_;
  using TJxRandomLFSR::Generate128;
  using TJxRandomLFSR::register_;
  using TJxRandomLFSR::registerIndex_;
};

}  // namespace

TEST(RandomLFSR, RegisterGenerator) {
  OpenLFSR r;
  EXPECT_EQ(r.RegisterBits(), 128);
  EXPECT_EQ(r.feedback_[0], 0);
  EXPECT_EQ(r.feedback_[1], 0x87);  // reversed tap 0xE1
  EXPECT_EQ(r.feedback_[0x80], 0x87 << 7);
  EXPECT_EQ(r.feedback_[3], 0x87 ^ (0x87 << 1));

  r.registerIndex_ = 0;
  for (int i = 0; i < 16; ++i) r.register_[i] = static_cast<uint8_t>(i + 1);
  uint8_t out[3];
  r.Generate128(out, 3);
  // Written from the end of the buffer toward its start.
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(r.registerIndex_, 3);
  // Byte 0 was replaced by the low byte of its feedback and then took the
  // high byte of byte 1's feedback.
  EXPECT_EQ(r.register_[0], static_cast<uint8_t>(r.feedback_[1] ^ (r.feedback_[2] >> 8)));
  EXPECT_EQ(r.register_[1], static_cast<uint8_t>(r.feedback_[2] ^ (r.feedback_[3] >> 8)));
  EXPECT_EQ(r.register_[2], static_cast<uint8_t>(r.feedback_[3]));
  uint8_t more[13];
  r.Generate128(more, 13);
  EXPECT_EQ(r.registerIndex_, 0);  // 16 bytes per register cycle
}

TEST(RandomLFSR, CountBelowOneChangesNothing) {
  TJxRandomLFSR a;
  const TBytes seed = {1, 2, 3};
  a.Seed(seed);
  const TBytes first = Draw(a, 16);
  a.Seed(seed);
  TBytes untouched(4, 0xEE);
  a.Random(untouched.data(), 0);
  a.Random(untouched.data(), -5);
  EXPECT_EQ(untouched, TBytes(4, 0xEE));
  EXPECT_EQ(Draw(a, 16), first);
}

TEST(RandomLFSR, Seeding) {
  TJxRandomLFSR a, b;
  const TBytes seed = {9, 8, 7, 6, 5};
  a.Seed(seed);
  const TBytes x = Draw(a, 32);
  a.Seed(seed);
  EXPECT_EQ(Draw(a, 32), x);  // same data, same output
  b.Seed(seed);
  EXPECT_NE(Draw(b, 32), x);  // another whitening key
  a.Seed(nullptr, 0, 0);
  const TBytes d1 = Draw(a, 24);
  a.Seed(nullptr, 0, 0);
  EXPECT_EQ(Draw(a, 24), d1);  // the default seed twice: the same state
  a.Seed(nullptr, 0, -1);
  EXPECT_NE(Draw(a, 24), d1);  // fresh operating-system bytes
}

TEST(RandomLFSR, ShortAndOddLengthsAreWhitened) {
  TJxRandomLFSR a;
  std::set<TBytes> seen;
  for (int n : {1, 3, 7, 8, 13, 16, 100}) {
    for (int rep = 0; rep < 4; ++rep) {
      TBytes b = Draw(a, static_cast<size_t>(n));
      EXPECT_EQ(b.size(), static_cast<size_t>(n));
      if (n >= 3) {
        EXPECT_TRUE(seen.insert(b).second) << n;
      }
    }
  }
  EXPECT_EQ(a.TotalBytes(), 4 * (1 + 3 + 7 + 8 + 13 + 16 + 100));
}

TEST(RandomLFSR, GeneratorsCreatedTogetherDiffer) {
  // Back to back, well inside one millisecond: the seeds must still differ.
  TJxRandomLFSR a, b, c;
  TJxRandom base1, base2;
  const TBytes da = Draw(a, 32), db = Draw(b, 32), dc = Draw(c, 32);
  EXPECT_NE(da, db);
  EXPECT_NE(db, dc);
  EXPECT_NE(da, dc);
  EXPECT_NE(Draw(base1, 32), Draw(base2, 32));
}

TEST(RandomBase, SeedAndDraw) {
  TJxRandom r;
  EXPECT_EQ(r.RegisterBits(), 32);
  const TBytes seed = {0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  r.Seed(seed);
  const TBytes x = Draw(r, 13);
  r.Seed(seed);
  TBytes same(13);
  r.Random(same.data(), 0, 13);
  EXPECT_EQ(same, x);
  r.Random(same.data(), -1);
  EXPECT_EQ(same, x);
}

TEST(RandomLFSR, ConcurrentDrawsFromOneGenerator) {
  TRef<IJxRandom> shared = JxRandomGenerator();
  constexpr int kThreads = 8, kDraws = 300;
  std::vector<std::vector<TBytes>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        TBytes b(16);
        shared->Random(b.data(), 16);
        results[t].push_back(std::move(b));
        if (i % 50 == 0) shared->Seed(TBytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
      }
    });
  for (auto& th : threads) th.join();
  std::set<TBytes> all;
  for (const auto& r : results)
    for (const auto& b : r) all.insert(b);
  // Draws between reseeds are distinct 16-byte values.
  EXPECT_GT(all.size(), static_cast<size_t>(kThreads * kDraws) * 9 / 10);
}

TEST(RandomGenerators, ProcessWide) {
  InitializeRandomGenerators();
  TRef<IJxRandom> jx = JxRandomGenerator(), zq = ZqRandomGenerator();
  EXPECT_NE(jx.get(), zq.get());
  EXPECT_EQ(JxRandomGenerator().get(), jx.get());
  FinalizeRandomGenerators();
  // Still usable through the reference held here; a new one comes on demand.
  EXPECT_EQ(Draw(*jx, 8).size(), 8u);
  EXPECT_NE(JxRandomGenerator().get(), nullptr);
  FinalizeRandomGenerators();
}
