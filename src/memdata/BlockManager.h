// TBlockManager: rows of the in-memory row store are items (an item header
// followed by one record) carved from blocks, recycled through a free list,
// and a block goes back to the general allocator when its last item is
// freed. The data-access core also takes whole blocks for a fetch batch.
// Blocks come from the manager's chunk pool: the general allocator while the
// store is small, pre-faulted chunks once it grows.
//
// Packed layouts (no padding; P = sizeof(void*)):
//   block header: ItemCount u16 @0, UsedItems u16 @2, Prev @4, Next @4+P
//                 -> BlockHeaderSize() = 4 + 2P
//   item header:  Block @0, Prev @P, Next @2P, Rollback @3P, Status u8 @4P,
//                 UpdateResult u8 @4P+1, Order i32 @4P+2, SavedOrder i32
//                 @4P+6, Marker u8 @4P+10, FilterState u8 @4P+11
//                 -> ItemHeaderSize() = 4P + 12; the record follows.
// Item i of a block starts at BlockHeaderSize() + i * (RecordSize +
// ItemHeaderSize()). ItemCount is 16 bits: a request for more items than
// that is refused with the size error, never wrapped.
#pragma once

#include <cstdint>

#include "memdata/ChunkPool.h"
#include "memdata/MemLayout.h"

namespace zq {

// Opaque handles of the packed layouts; only the accessors below read them.
struct TBlockHeader;
struct TItemHeader;

enum TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };
enum TUpdateRecAction : uint8_t {
  urFail = 0, urAbort = 1, urSkip = 2, urRetry = 3, urApplied = 4, urNone = 5, urSuspended = 6
};
enum TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

inline constexpr uint8_t kItemMarkerFree = 0xDD;   // 221
inline constexpr uint8_t kItemMarkerInUse = 0xEE;  // 238

// Block header accessors.
struct Block {
  static constexpr int kItemCount = 0;
  static constexpr int kUsedItems = 2;
  static constexpr int kPrev = 4;
  static constexpr int kNext = 4 + kPtrSize;
  static constexpr int kSize = 4 + 2 * kPtrSize;

  static uint16_t ItemCount(const TBlockHeader* b) { return LoadAt<uint16_t>(b, kItemCount); }
  static void SetItemCount(TBlockHeader* b, uint16_t v) { StoreAt(b, kItemCount, v); }
  static uint16_t UsedItems(const TBlockHeader* b) { return LoadAt<uint16_t>(b, kUsedItems); }
  static void SetUsedItems(TBlockHeader* b, uint16_t v) { StoreAt(b, kUsedItems, v); }
  static TBlockHeader* Prev(const TBlockHeader* b) { return LoadPtrAt<TBlockHeader>(b, kPrev); }
  static void SetPrev(TBlockHeader* b, TBlockHeader* v) { StoreAt(b, kPrev, v); }
  static TBlockHeader* Next(const TBlockHeader* b) { return LoadPtrAt<TBlockHeader>(b, kNext); }
  static void SetNext(TBlockHeader* b, TBlockHeader* v) { StoreAt(b, kNext, v); }
};

inline constexpr int BlockHeaderSize() { return Block::kSize; }

// Item header accessors.
struct Item {
  static constexpr int kBlock = 0;
  static constexpr int kPrev = kPtrSize;
  static constexpr int kNext = 2 * kPtrSize;
  static constexpr int kRollback = 3 * kPtrSize;
  static constexpr int kStatus = 4 * kPtrSize;
  static constexpr int kUpdateResult = 4 * kPtrSize + 1;
  static constexpr int kOrder = 4 * kPtrSize + 2;
  static constexpr int kSavedOrder = 4 * kPtrSize + 6;
  static constexpr int kMarker = 4 * kPtrSize + 10;
  static constexpr int kFilterState = 4 * kPtrSize + 11;
  static constexpr int kSize = 4 * kPtrSize + 12;

  static TBlockHeader* GetBlock(const TItemHeader* i) { return LoadPtrAt<TBlockHeader>(i, kBlock); }
  static void SetBlock(TItemHeader* i, TBlockHeader* v) { StoreAt(i, kBlock, v); }
  static TItemHeader* Prev(const TItemHeader* i) { return LoadPtrAt<TItemHeader>(i, kPrev); }
  static void SetPrev(TItemHeader* i, TItemHeader* v) { StoreAt(i, kPrev, v); }
  static TItemHeader* Next(const TItemHeader* i) { return LoadPtrAt<TItemHeader>(i, kNext); }
  static void SetNext(TItemHeader* i, TItemHeader* v) { StoreAt(i, kNext, v); }
  static TItemHeader* Rollback(const TItemHeader* i) { return LoadPtrAt<TItemHeader>(i, kRollback); }
  static void SetRollback(TItemHeader* i, TItemHeader* v) { StoreAt(i, kRollback, v); }
  static TItemStatus Status(const TItemHeader* i) { return static_cast<TItemStatus>(LoadAt<uint8_t>(i, kStatus)); }
  static void SetStatus(TItemHeader* i, TItemStatus v) { StoreAt<uint8_t>(i, kStatus, v); }
  static TUpdateRecAction UpdateResult(const TItemHeader* i) {
    return static_cast<TUpdateRecAction>(LoadAt<uint8_t>(i, kUpdateResult));
  }
  static void SetUpdateResult(TItemHeader* i, TUpdateRecAction v) { StoreAt<uint8_t>(i, kUpdateResult, v); }
  static int32_t Order(const TItemHeader* i) { return LoadAt<int32_t>(i, kOrder); }
  static void SetOrder(TItemHeader* i, int32_t v) { StoreAt(i, kOrder, v); }
  static int32_t SavedOrder(const TItemHeader* i) { return LoadAt<int32_t>(i, kSavedOrder); }
  static void SetSavedOrder(TItemHeader* i, int32_t v) { StoreAt(i, kSavedOrder, v); }
  static uint8_t Marker(const TItemHeader* i) { return LoadAt<uint8_t>(i, kMarker); }
  static void SetMarker(TItemHeader* i, uint8_t v) { StoreAt(i, kMarker, v); }
  static TItemFilterState FilterState(const TItemHeader* i) {
    return static_cast<TItemFilterState>(LoadAt<uint8_t>(i, kFilterState));
  }
  static void SetFilterState(TItemHeader* i, TItemFilterState v) { StoreAt<uint8_t>(i, kFilterState, v); }

  // The record that follows the header.
  static uint8_t* Record(TItemHeader* i) { return reinterpret_cast<uint8_t*>(i) + kSize; }
  static const uint8_t* Record(const TItemHeader* i) { return reinterpret_cast<const uint8_t*>(i) + kSize; }
};

inline constexpr int ItemHeaderSize() { return Item::kSize; }

class TBlockManager {
 public:
  static constexpr int kMaxItemCount = UINT16_MAX;
  static constexpr int64_t kMaxBlockBytes = 2147483647;

  TBlockManager() = default;
  ~TBlockManager();
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  int RecordSize = 0;
  uint16_t DefaultItemCount = 25;

  TItemHeader* FirstFreeItem() const { return firstFreeItem_; }
  TBlockHeader* FirstBlock() const { return firstBlock_; }
  void ForgetFreeItems() { firstFreeItem_ = nullptr; }

  // Bytes of one item slot (header and record).
  int ItemSize() const { return RecordSize + ItemHeaderSize(); }
  // Address of item slot index of a block.
  TItemHeader* ItemAt(TBlockHeader* block, int index) const {
    return reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(block) + BlockHeaderSize() +
                                          static_cast<std::ptrdiff_t>(index) * ItemSize());
  }

  // A new block of itemCount slots (UsedItems 0). A stand-alone block is not
  // listed and is the caller's to free. Raises the size error for counts a
  // block cannot hold or sizes above 2 GB, before taking any memory.
  TBlockHeader* AllocBlock(int itemCount, bool standAlone = false);
  // Replaces a listed block by one of itemCount slots; item contents are not
  // kept.
  void ReAllocBlock(TBlockHeader*& block, int itemCount);
  void FreeBlock(TBlockHeader* block, bool standAlone = false);
  void FreeAllBlocks();

  TItemHeader* AllocItem();
  void FreeItem(TItemHeader* item);

  void PutRecord(TItemHeader* item, const void* source) const;
  void GetRecord(const TItemHeader* item, void* dest) const;
  void CopyRecord(const TItemHeader* source, TItemHeader* dest) const;
  static uint8_t* GetRecordPtr(TItemHeader* item) { return Item::Record(item); }

 private:
  size_t CheckedBlockSize(int itemCount) const;
  void AddFreeBlock();

  TItemHeader* firstFreeItem_ = nullptr;
  TBlockHeader* firstBlock_ = nullptr;
  TChunkPool pool_;
};

}  // namespace zq
