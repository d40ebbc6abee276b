// Chunk pool: small use stays with the general allocator, growth maps
// chunks, freed pieces are reused, emptied chunks go back, misuse raises.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memdata/ChunkPool.h"
#include "memdata/MemErrors.h"

using namespace zq;

namespace {

// Every piece gets its own byte pattern; overlapping pieces would break it.
void Fill(void* p, size_t n, int seed) { std::memset(p, seed & 0xFF, n); }
bool Holds(const void* p, size_t n, int seed) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != (seed & 0xFF)) return false;
  return true;
}

}  // namespace

TEST(ChunkPool, SmallUseStaysWithTheGeneralAllocator) {
  TChunkPool pool;
  std::vector<void*> pieces;
  for (int i = 0; i < 50; ++i) {
    pieces.push_back(pool.Alloc(3000));
    Fill(pieces.back(), 3000, i);
  }
  EXPECT_EQ(pool.ChunkCount(), 0u);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Holds(pieces[i], 3000, i));
  for (void* p : pieces) pool.Free(p);
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

TEST(ChunkPool, GrowthMapsChunksReusesPiecesAndGivesChunksBack) {
  TChunkPool pool;
  const std::vector<size_t> sizes = {3333, 16384, 1, 48, 200000};
  std::vector<std::pair<void*, size_t>> pieces;
  for (int i = 0; i < 3000; ++i) {
    const size_t n = sizes[i % sizes.size()] + (i % sizes.size() == 2 ? i % 7 : 0);
    void* p = pool.Alloc(n);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    Fill(p, n, i);
    pieces.emplace_back(p, n);
  }
  ASSERT_GT(pool.ChunkCount(), 1u);
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_TRUE(Holds(pieces[i].first, pieces[i].second, int(i))) << i;

  // Half freed and taken again at the same sizes: nothing new is mapped.
  const size_t mapped = pool.MappedBytes();
  for (size_t i = 0; i < pieces.size(); i += 2) pool.Free(pieces[i].first);
  for (size_t i = 0; i < pieces.size(); i += 2) {
    pieces[i].first = pool.Alloc(pieces[i].second);
    Fill(pieces[i].first, pieces[i].second, int(i));
  }
  EXPECT_LE(pool.MappedBytes(), mapped);
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_TRUE(Holds(pieces[i].first, pieces[i].second, int(i))) << i;

  // Freed oldest first: every chunk but the current one goes as it empties.
  for (auto& piece : pieces) pool.Free(piece.first);
  EXPECT_LE(pool.ChunkCount(), 1u);
  pool.Trim();
  EXPECT_EQ(pool.ChunkCount(), 0u);
  EXPECT_EQ(pool.MappedBytes(), 0u);

  // And it starts over cleanly.
  void* again = pool.Alloc(100);
  Fill(again, 100, 7);
  pool.Free(again);
}

TEST(ChunkPool, LargePiecesAndTrimKeepsLivePieces) {
  TChunkPool pool;
  std::vector<void*> filler;
  for (int i = 0; i < 200; ++i) filler.push_back(pool.Alloc(4000));  // past the direct limit
  ASSERT_GE(pool.ChunkCount(), 1u);
  const size_t chunks = pool.ChunkCount();
  void* big = pool.Alloc(TChunkPool::kMaxPiece + 1);
  Fill(big, TChunkPool::kMaxPiece + 1, 3);
  EXPECT_EQ(pool.ChunkCount(), chunks);
  pool.Trim();  // every chunk still has pieces out
  EXPECT_EQ(pool.ChunkCount(), chunks);
  for (void* p : filler) Fill(p, 4000, 9);
  pool.Free(big);
  for (void* p : filler) pool.Free(p);
  pool.Trim();
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

TEST(ChunkPool, PieceOfAChunkFreedTwiceRaises) {
  TChunkPool pool;
  std::vector<void*> filler;
  for (int i = 0; i < 100; ++i) filler.push_back(pool.Alloc(4000));
  void* p = pool.Alloc(64);
  ASSERT_GE(pool.ChunkCount(), 1u);
  pool.Free(p);
  EXPECT_THROW(pool.Free(p), EAssertionFailed);
  for (void* f : filler) pool.Free(f);
}
