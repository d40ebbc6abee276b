// TStringHeap: reference-counted storage for the text and bytes a record
// does not keep inline (dtExtString, dtExtWideString, dtExtVarBytes,
// dtExtBytes). A record holds a raw pointer to the data of a heap buffer.
//
// Buffer layout (data pointer p): int32 size class at p - 6, uint16
// reference word at p - 2, data at p. The reference word counts with an
// offset of 100 (101 = one reference; 100 = on a free list).
// Small buffers (up to 2000 bytes, 250 classes of 8 bytes) are cut from
// 16 KB blocks whose first pointer-sized word links to the previous block;
// a free small buffer's first pointer-sized data word links to the next free
// buffer of its class. Large buffers come from the general allocator one by
// one and are never released by Clear. Buffers never move.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memdata/ChunkPool.h"
#include "memdata/MemLayout.h"

namespace zq {

class TStringHeap {
 public:
  static constexpr int kBufHeaderSize = 6;          // size word + reference word
  static constexpr uint16_t kRefFree = 100;         // on a free list
  static constexpr uint16_t kRefOne = 101;          // one reference
  static constexpr int kSmallClassCount = 250;      // classes 1..250
  static constexpr int kSmallLimit = kSmallClassCount * 8;  // 2000 bytes
  static constexpr int kBlockLinkSize = kPtrSize;   // link to the previous block
  static constexpr int kMinBufferSpace = kBufHeaderSize + 8;  // header + smallest class

  // Process-wide block geometry (StringHeapBlockSize / StringHeapBlockSpace).
  static int BlockSize() { return blockSize_; }
  static int BlockSpace() { return blockSize_ - kBlockLinkSize; }
  // Changes the block size of heaps created afterwards (at least 4096 bytes).
  static void SetBlockSize(int size);

  TStringHeap();
  ~TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;

  // A new buffer of Size bytes with one reference; nullptr for Size <= 0.
  void* NewBuf(int size);
  // Drops one reference; frees or recycles the buffer at the last one.
  void DisposeBuf(void* buf);
  // Adds one reference.
  void AddRefStr(void* buf);

  // Heap copy of 8-bit text with a NUL after it; len < 0 measures up to NUL.
  char* AllocStr(const char* text, int len = -1);
  // As AllocStr without trailing blanks and NULs; len becomes the kept length.
  char* AllocTrimmedStr(const char* text, int& len);
  // The same for UTF-16 text; lengths in code units.
  char16_t* AllocWideStr(const char16_t* text, int len = -1);
  char16_t* AllocTrimmedWideStr(const char16_t* text, int& len);

  // Releases every block at once (large buffers stay with their owners).
  void Clear();

  bool Empty() const { return empty_; }
  bool HasLargeBuffers() const { return hasLargeBuffers_; }

  // Header fields of a buffer.
  static int32_t SizeField(const void* buf) { return LoadAt<int32_t>(buf, -kBufHeaderSize); }
  static uint16_t RefWord(const void* buf) { return LoadAt<uint16_t>(buf, -2); }

 private:
  uint8_t* NewBlock();
  static void SetHeader(uint8_t* data, int32_t size, uint16_t ref);
  void PushFree(uint8_t* data, int cls);

  uint8_t* smallTab_[kSmallClassCount + 1] = {};  // index 1..250
  int freeSpace_ = 0;
  uint8_t* root_ = nullptr;
  bool empty_ = true;
  bool hasLargeBuffers_ = false;
  TChunkPool pool_;

  static int blockSize_;
};

}  // namespace zq
