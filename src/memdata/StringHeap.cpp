// String heap: small buffers are a list pop or a pointer bump inside the
// current 16 KB block; large buffers go to the general allocator. Counters
// change only after an allocation succeeded, so an out-of-memory failure
// leaves the heap consistent. A block is taken lazily: the request that
// does not fit the current block starts the next one. Blocks come from a
// chunk pool, so a heap that grows big takes its pages in whole chunks.
#include "memdata/StringHeap.h"

#include <cstdlib>
#include <new>

#include "memdata/MemErrors.h"

namespace zq {

int TStringHeap::blockSize_ = 16384;

void TStringHeap::SetBlockSize(int size) {
  if (size < 4096) RaiseInternalError("StringHeap block size too small");
  blockSize_ = size;
}

TStringHeap::TStringHeap() : freeSpace_(BlockSpace()) {}

TStringHeap::~TStringHeap() { Clear(); }

void TStringHeap::SetHeader(uint8_t* data, int32_t size, uint16_t ref) {
  StoreAt<int32_t>(data, -kBufHeaderSize, size);
  StoreAt<uint16_t>(data, -2, ref);
}

void TStringHeap::PushFree(uint8_t* data, int cls) {
  StoreAt<uint8_t*>(data, 0, smallTab_[cls]);
  smallTab_[cls] = data;
}

uint8_t* TStringHeap::NewBlock() {
  auto* block = static_cast<uint8_t*>(pool_.Alloc(static_cast<size_t>(blockSize_)));
  StoreAt<uint8_t*>(block, 0, root_);
  return block;
}

void* TStringHeap::NewBuf(int size) {
  if (size <= 0) return nullptr;
  const int64_t cls = (static_cast<int64_t>(size) + 7) / 8;
  uint8_t* data;
  if (cls <= kSmallClassCount) {
    if (uint8_t* head = smallTab_[cls]) {
      smallTab_[cls] = LoadPtrAt<uint8_t>(head, 0);
      StoreAt<uint16_t>(head, -2, kRefOne);
      empty_ = false;
      return head;
    }
    int32_t sz = static_cast<int32_t>(cls * 8);
    const int space = BlockSpace();
    if (!root_ || sz + kBufHeaderSize > freeSpace_) {
      uint8_t* block = NewBlock();
      if (root_ && freeSpace_ >= kMinBufferSpace) {
        // The tail of the old block becomes a free buffer of its class.
        int restCls = (freeSpace_ - kBufHeaderSize) / 8;
        uint8_t* rest = root_ + kBlockLinkSize + (space - freeSpace_) + kBufHeaderSize;
        SetHeader(rest, restCls * 8, kRefFree);
        PushFree(rest, restCls);
      }
      root_ = block;
      freeSpace_ = space;
    }
    data = root_ + kBlockLinkSize + (space - freeSpace_) + kBufHeaderSize;
    freeSpace_ -= sz + kBufHeaderSize;
    if (freeSpace_ < kMinBufferSpace) {
      // Too little left for any buffer: this one takes the rest.
      int extra = freeSpace_ & ~7;
      if (sz + extra <= kSmallLimit) {
        sz += extra;
        freeSpace_ -= extra;
      }
    }
    SetHeader(data, sz, kRefOne);
  } else {
    auto* raw = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + kBufHeaderSize));
    if (!raw) throw std::bad_alloc();
    data = raw + kBufHeaderSize;
    SetHeader(data, size, kRefOne);
    hasLargeBuffers_ = true;
  }
  empty_ = false;
  return data;
}

void TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return;
  auto* data = static_cast<uint8_t*>(buf);
  const uint16_t ref = RefWord(data);
  if (ref < kRefOne) RaiseInternalError("DisposeBuf failed");
  if (ref > kRefOne) {
    StoreAt<uint16_t>(data, -2, static_cast<uint16_t>(ref - 1));
    return;
  }
  const int64_t cls = (static_cast<int64_t>(SizeField(data)) + 7) / 8;
  if (cls <= 0) RaiseInternalError("SmallTab in DisposeBuf failed");
  StoreAt<uint16_t>(data, -2, kRefFree);
  if (cls <= kSmallClassCount)
    PushFree(data, static_cast<int>(cls));
  else
    std::free(data - kBufHeaderSize);
}

void TStringHeap::AddRefStr(void* buf) {
  if (!buf) return;
  const uint16_t ref = RefWord(buf);
  // A full word would wrap to a value that reads as a free buffer.
  if (ref < kRefOne || ref == UINT16_MAX) RaiseInternalError("AddRefStr failed");
  StoreAt<uint16_t>(buf, -2, static_cast<uint16_t>(ref + 1));
}

char* TStringHeap::AllocStr(const char* text, int len) {
  if (!text) return nullptr;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  auto* buf = static_cast<char*>(NewBuf(len + 1));
  if (len) std::memcpy(buf, text, static_cast<size_t>(len));
  buf[len] = 0;
  return buf;
}

char* TStringHeap::AllocTrimmedStr(const char* text, int& len) {
  if (!text) return nullptr;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) --len;
  return AllocStr(text, len);
}

static int WideLen(const char16_t* text) {
  int n = 0;
  while (text[n]) ++n;
  return n;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* text, int len) {
  if (!text) return nullptr;
  if (len < 0) len = WideLen(text);
  auto* buf = static_cast<char16_t*>(NewBuf(2 * len + 2));
  if (len) std::memcpy(buf, text, 2 * static_cast<size_t>(len));
  StoreAt<char16_t>(buf, 2 * static_cast<std::ptrdiff_t>(len), u'\0');
  return buf;
}

char16_t* TStringHeap::AllocTrimmedWideStr(const char16_t* text, int& len) {
  if (!text) return nullptr;
  if (len < 0) len = WideLen(text);
  while (len > 0) {
    char16_t c = LoadAt<char16_t>(text, 2 * static_cast<std::ptrdiff_t>(len - 1));
    if (c != u' ' && c != 0) break;
    --len;
  }
  return AllocWideStr(text, len);
}

void TStringHeap::Clear() {
  if (empty_) return;
  // Oldest first, so the top of the process heap is not shrunk per block:
  // the links are turned around in place, then followed.
  uint8_t* reversed = nullptr;
  for (uint8_t* block = root_; block;) {
    uint8_t* older = LoadPtrAt<uint8_t>(block, 0);
    StoreAt<uint8_t*>(block, 0, reversed);
    reversed = block;
    block = older;
  }
  while (reversed) {
    uint8_t* newer = LoadPtrAt<uint8_t>(reversed, 0);
    pool_.Free(reversed);
    reversed = newer;
  }
  pool_.Trim();
  root_ = nullptr;
  freeSpace_ = BlockSpace();
  for (auto& head : smallTab_) head = nullptr;
  empty_ = true;
  hasLargeBuffers_ = false;
}

}  // namespace zq
