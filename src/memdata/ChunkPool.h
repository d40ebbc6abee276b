// TChunkPool: where a row store takes its blocks. A store that stays small
// gets them from the general allocator, as any object would; once it has
// taken more than a threshold, further blocks are carved from large chunks
// mapped with their pages already present. Filling a big result touches
// every page of it at once, and taking those pages one fault at a time
// costs more than copying the rows (by far so on virtual machines).
//
// Invariants: every piece carries a 16-byte header naming its chunk (null
// for a piece of the general allocator) and its size; a freed piece of a
// chunk goes on the free list of its exact size, and a chunk whose last
// piece is freed is unmapped at once (its free pieces are taken off their
// lists first), except the chunk being carved from, which is kept for the
// next pieces until Trim; so the pool never holds much more than its peak
// use, and a store that grows and shrinks by a block at a chunk boundary
// does not map and unmap a chunk each time.
// A pool serves one owner and is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

class TChunkPool {
 public:
  // Bytes a pool hands out through the general allocator before it starts
  // mapping chunks.
  static constexpr size_t kDirectLimit = 256 * 1024;
  static constexpr size_t kFirstChunk = 256 * 1024;
  static constexpr size_t kMaxChunk = 4 * 1024 * 1024;
  // Larger pieces always come from the general allocator.
  static constexpr size_t kMaxPiece = 256 * 1024;

  TChunkPool() = default;
  ~TChunkPool();
  TChunkPool(const TChunkPool&) = delete;
  TChunkPool& operator=(const TChunkPool&) = delete;

  // Memory for bytes (16-byte aligned); throws std::bad_alloc.
  void* Alloc(size_t bytes);
  // Gives back a piece of this pool (null is ignored).
  void Free(void* piece);
  // Unmaps every chunk no piece is out of (the current one included).
  void Trim();

  size_t ChunkCount() const { return chunkCount_; }
  size_t MappedBytes() const { return mappedBytes_; }

 private:
  struct TChunk;
  struct TPieceHeader;
  struct TFreeList {
    size_t Size;
    TPieceHeader* Head;
  };

  TPieceHeader* Carve(size_t size);
  TChunk* MapChunk(size_t minBytes);
  void DropChunk(TChunk* chunk);
  TFreeList* ListFor(size_t size, bool create);
  void PushFree(TPieceHeader* piece);
  void UnlinkFree(TPieceHeader* piece);

  TChunk* chunks_ = nullptr;  // newest first; the first is the one carved from
  size_t chunkCount_ = 0;
  size_t mappedBytes_ = 0;
  size_t nextChunk_ = kFirstChunk;
  size_t directLive_ = 0;  // bytes out from the general allocator
  std::vector<TFreeList> free_;
};

}  // namespace zq
