// Pieces for row-store blocks: the general allocator while a store is
// small, then chunks mapped with their pages present (see ChunkPool.h).
#include "memdata/ChunkPool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "memdata/MemErrors.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZQ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZQ_POISON(p, n) ((void)(p), (void)(n))
#define ZQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zq {

namespace {

// Under the address sanitizer the parts of a chunk no piece owns are
// poisoned, so overruns and use after free are caught as with the general
// allocator. A free piece keeps its header and list links readable.
constexpr size_t kFreeLinks = 2 * sizeof(void*);

constexpr uint32_t kPieceInUse = 0x5EC7A11Cu;
constexpr uint32_t kPieceFree = 0xF4EEF4EEu;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

struct TChunkPool::TChunk {
  TChunk* Prev;
  TChunk* Next;
  size_t Bytes;  // whole mapping
  size_t Live;   // pieces out
  uint8_t* Bump;
  uint8_t* End;
  uint8_t* First() { return reinterpret_cast<uint8_t*>(this) + kChunkHeader; }
  static constexpr size_t kChunkHeader = 64;
};

struct TChunkPool::TPieceHeader {
  TChunk* Chunk;  // null: from the general allocator
  uint32_t Size;  // payload bytes, a multiple of 16
  uint32_t State;
  // Free pieces of a chunk keep their list links in the payload.
  TPieceHeader*& NextFree() { return *reinterpret_cast<TPieceHeader**>(this + 1); }
  TPieceHeader*& PrevFree() { return *(reinterpret_cast<TPieceHeader**>(this + 1) + 1); }
};

TChunkPool::~TChunkPool() {
  static_assert(sizeof(TChunk) <= TChunk::kChunkHeader && sizeof(TPieceHeader) == 16);
  // Whatever is still out of a chunk dies with the pool: its owner has
  // freed its rows by now, and a chunk cannot outlive the pool.
  while (chunks_) DropChunk(chunks_);
}

TChunkPool::TFreeList* TChunkPool::ListFor(size_t size, bool create) {
  for (TFreeList& list : free_)
    if (list.Size == size) return &list;
  if (!create) return nullptr;
  free_.push_back({size, nullptr});
  return &free_.back();
}

void TChunkPool::PushFree(TPieceHeader* piece) {
  TFreeList* list = ListFor(piece->Size, true);
  piece->State = kPieceFree;
  ZQ_UNPOISON(piece + 1, kFreeLinks);
  ZQ_POISON(reinterpret_cast<uint8_t*>(piece + 1) + kFreeLinks, piece->Size - kFreeLinks);
  piece->PrevFree() = nullptr;
  piece->NextFree() = list->Head;
  if (list->Head) list->Head->PrevFree() = piece;
  list->Head = piece;
}

void TChunkPool::UnlinkFree(TPieceHeader* piece) {
  TFreeList* list = ListFor(piece->Size, false);
  if (!list) RaiseInternalError("ChunkPool: free piece without a list");
  TPieceHeader* prev = piece->PrevFree();
  TPieceHeader* next = piece->NextFree();
  if (prev) prev->NextFree() = next;
  else list->Head = next;
  if (next) next->PrevFree() = prev;
}

TChunkPool::TChunk* TChunkPool::MapChunk(size_t minBytes) {
  // An emptied current chunk is not kept behind the new one.
  if (chunks_ && chunks_->Live == 0) DropChunk(chunks_);
  const size_t page = 4096;
  size_t bytes = nextChunk_;
  if (bytes < minBytes + TChunk::kChunkHeader) bytes = minBytes + TChunk::kChunkHeader;
  bytes = RoundUp(bytes, page);
  // Present at once: the chunk is taken because the store is filling.
  void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* chunk = static_cast<TChunk*>(raw);
  chunk->Prev = nullptr;
  chunk->Next = chunks_;
  if (chunks_) chunks_->Prev = chunk;
  chunk->Bytes = bytes;
  chunk->Live = 0;
  chunk->Bump = chunk->First();
  chunk->End = static_cast<uint8_t*>(raw) + bytes;
  ZQ_POISON(chunk->Bump, static_cast<size_t>(chunk->End - chunk->Bump));
  chunks_ = chunk;
  ++chunkCount_;
  mappedBytes_ += bytes;
  if (nextChunk_ < kMaxChunk) nextChunk_ *= 2;
  return chunk;
}

void TChunkPool::DropChunk(TChunk* chunk) {
  // Its free pieces leave their lists before the memory goes.
  for (uint8_t* at = chunk->First(); at < chunk->Bump;) {
    auto* piece = reinterpret_cast<TPieceHeader*>(at);
    if (piece->State == kPieceFree) UnlinkFree(piece);
    at += sizeof(TPieceHeader) + piece->Size;
  }
  if (chunk->Prev) chunk->Prev->Next = chunk->Next;
  else chunks_ = chunk->Next;
  if (chunk->Next) chunk->Next->Prev = chunk->Prev;
  --chunkCount_;
  mappedBytes_ -= chunk->Bytes;
  ZQ_UNPOISON(chunk, chunk->Bytes);
  munmap(chunk, chunk->Bytes);
  if (!chunks_) nextChunk_ = kFirstChunk;
}

TChunkPool::TPieceHeader* TChunkPool::Carve(size_t size) {
  const size_t total = sizeof(TPieceHeader) + size;
  TChunk* chunk = chunks_;
  if (!chunk || static_cast<size_t>(chunk->End - chunk->Bump) < total) chunk = MapChunk(total);
  auto* piece = reinterpret_cast<TPieceHeader*>(chunk->Bump);
  ZQ_UNPOISON(piece, total);
  chunk->Bump += total;
  piece->Chunk = chunk;
  piece->Size = static_cast<uint32_t>(size);
  return piece;
}

void* TChunkPool::Alloc(size_t bytes) {
  const size_t size = RoundUp(bytes < 16 ? 16 : bytes, 16);
  TPieceHeader* piece;
  if (size <= kMaxPiece && (chunks_ || directLive_ + size > kDirectLimit)) {
    // Free pieces exist only while their chunks do.
    TFreeList* list = ListFor(size, false);
    if (list && list->Head) {
      piece = list->Head;
      UnlinkFree(piece);
      ZQ_UNPOISON(piece + 1, piece->Size);
    } else {
      piece = Carve(size);
    }
    ++piece->Chunk->Live;
  } else {
    piece = static_cast<TPieceHeader*>(std::malloc(sizeof(TPieceHeader) + size));
    if (!piece) throw std::bad_alloc();
    piece->Chunk = nullptr;
    piece->Size = static_cast<uint32_t>(size);
    directLive_ += size;
  }
  piece->State = kPieceInUse;
  // The rounding is not the caller's: overrunning into it is reported.
  if (piece->Chunk) ZQ_POISON(reinterpret_cast<uint8_t*>(piece + 1) + bytes, piece->Size - bytes);
  return piece + 1;
}

void TChunkPool::Free(void* p) {
  if (!p) return;
  TPieceHeader* piece = static_cast<TPieceHeader*>(p) - 1;
  if (piece->State != kPieceInUse) RaiseInternalError("ChunkPool: piece freed twice");
  if (!piece->Chunk) {
    directLive_ -= piece->Size;
    std::free(piece);
    return;
  }
  TChunk* chunk = piece->Chunk;
  PushFree(piece);
  if (--chunk->Live == 0 && chunk != chunks_) DropChunk(chunk);
}

void TChunkPool::Trim() {
  for (TChunk* chunk = chunks_; chunk;) {
    TChunk* next = chunk->Next;
    if (chunk->Live == 0) DropChunk(chunk);
    chunk = next;
  }
}

}  // namespace zq
