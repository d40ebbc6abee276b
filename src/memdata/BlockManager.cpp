// Block manager: constant-time item allocation from a free list fed 25
// items at a time; a block is returned when its last used item is freed.
#include "memdata/BlockManager.h"

#include <cstdlib>
#include <new>

#include "memdata/MemErrors.h"

namespace zq {

// Carves fixed-size item slots out of blocks and hands them out from one free list that runs
// across the blocks. AllocItem pops the list's head, calling AddFreeBlock when the list is empty;
// FreeItem pushes the slot back or, for a block's last used item, unlinks its other slots and
// frees the block. UsedItems and the item markers must agree for this to work. RecordSize sets the
// slot stride, so it must not change while blocks exist.
TBlockManager::~TBlockManager() { FreeAllBlocks(); }

// Widening to 64 bits before multiplying keeps large requests from wrapping. With 8-byte pointers,
// 25 records of 100 bytes need 25 * 144 + 20 = 3620 bytes.
size_t TBlockManager::CheckedBlockSize(int itemCount) const {
  const int64_t bytes = static_cast<int64_t>(ItemSize()) * itemCount + BlockHeaderSize();
  if (itemCount < 0 || itemCount > kMaxItemCount || RecordSize < 0 || bytes > kMaxBlockBytes)
    RaiseDataError(Format(daconsts::SMemoryCantBeAllocated, {itemCount, RecordSize}));
  return static_cast<size_t>(bytes);
}

// Only the block header is filled in; the slots stay uninitialized and off the free list.
TBlockHeader* TBlockManager::AllocBlock(int itemCount, bool standAlone) {
  const size_t bytes = CheckedBlockSize(itemCount);
  auto* block = static_cast<TBlockHeader*>(pool_.Alloc(bytes));
  Block::SetItemCount(block, static_cast<uint16_t>(itemCount));
  Block::SetUsedItems(block, 0);
  Block::SetPrev(block, nullptr);
  if (standAlone) {
    Block::SetNext(block, nullptr);
  } else {
    Block::SetNext(block, firstBlock_);
    if (firstBlock_) Block::SetPrev(firstBlock_, block);
    firstBlock_ = block;
  }
  return block;
}

// The copied header carries Prev and Next, so only the neighbours and the list head need
// repointing. No slot of the old block may be on the free list, which is not adjusted here.
void TBlockManager::ReAllocBlock(TBlockHeader*& block, int itemCount) {
  const size_t bytes = CheckedBlockSize(itemCount);
  auto* fresh = static_cast<TBlockHeader*>(pool_.Alloc(bytes));
  std::memcpy(fresh, block, BlockHeaderSize());
  Block::SetItemCount(fresh, static_cast<uint16_t>(itemCount));
  Block::SetUsedItems(fresh, 0);
  if (TBlockHeader* prev = Block::Prev(fresh)) Block::SetNext(prev, fresh);
  if (TBlockHeader* next = Block::Next(fresh)) Block::SetPrev(next, fresh);
  if (firstBlock_ == block) firstBlock_ = fresh;
  pool_.Free(block);
  block = fresh;
}

// standAlone must match the value given to AllocBlock, or the neighbours keep pointers to freed
// memory.
void TBlockManager::FreeBlock(TBlockHeader* block, bool standAlone) {
  if (!block) return;
  if (!standAlone) {
    TBlockHeader* prev = Block::Prev(block);
    TBlockHeader* next = Block::Next(block);
    if (prev) Block::SetNext(prev, next);
    if (next) Block::SetPrev(next, prev);
    if (firstBlock_ == block) firstBlock_ = next;
  }
  pool_.Free(block);
}

// Items still in use go with their blocks; stand-alone blocks are not reached.
void TBlockManager::FreeAllBlocks() {
  // Oldest first: freeing the newest block first would shrink the top of the
  // process heap once per block.
  TBlockHeader* block = firstBlock_;
  while (block && Block::Next(block)) block = Block::Next(block);
  while (block) {
    TBlockHeader* prev = Block::Prev(block);
    pool_.Free(block);
    block = prev;
  }
  firstBlock_ = nullptr;
  firstFreeItem_ = nullptr;
  pool_.Trim();
}

void TBlockManager::AddFreeBlock() {
  TBlockHeader* block = AllocBlock(DefaultItemCount);
  // Each slot is pushed at the head, so the highest index is handed out first.
  for (int i = 0; i < DefaultItemCount; ++i) {
    TItemHeader* item = ItemAt(block, i);
    Item::SetBlock(item, block);
    Item::SetPrev(item, nullptr);
    Item::SetMarker(item, kItemMarkerFree);
    Item::SetNext(item, firstFreeItem_);
    if (firstFreeItem_) Item::SetPrev(firstFreeItem_, item);
    firstFreeItem_ = item;
  }
  Block::SetUsedItems(block, 0);
}

// The caller must set the other header fields and the record: they, and the item's own Next, keep
// their old content.
TItemHeader* TBlockManager::AllocItem() {
  if (!firstFreeItem_) AddFreeBlock();
  TItemHeader* item = firstFreeItem_;
  if (Item::Marker(item) != kItemMarkerFree) RaiseInternalError("AllocItem failed: item is not free");
  Item::SetMarker(item, kItemMarkerInUse);
  firstFreeItem_ = Item::Next(item);
  if (firstFreeItem_) Item::SetPrev(firstFreeItem_, nullptr);
  TBlockHeader* block = Item::GetBlock(item);
  Block::SetUsedItems(block, static_cast<uint16_t>(Block::UsedItems(block) + 1));
  return item;
}

void TBlockManager::FreeItem(TItemHeader* item) {
  if (Item::Marker(item) != kItemMarkerInUse) RaiseInternalError("FreeItem failed: item is not in use");
  TBlockHeader* block = Item::GetBlock(item);
  const uint16_t used = Block::UsedItems(block);
  if (used > 1) {
    Item::SetMarker(item, kItemMarkerFree);
    Item::SetPrev(item, nullptr);
    Item::SetNext(item, firstFreeItem_);
    if (firstFreeItem_) Item::SetPrev(firstFreeItem_, item);
    firstFreeItem_ = item;
    Block::SetUsedItems(block, static_cast<uint16_t>(used - 1));
    return;
  }
  // Last used item: check every other slot before touching the free list.
  const int count = Block::ItemCount(block);
  // Raising here leaves the markers and the free list unchanged.
  for (int i = 0; i < count; ++i) {
    TItemHeader* other = ItemAt(block, i);
    if (other != item && Item::Marker(other) != kItemMarkerFree)
      RaiseInternalError("FreeItem failed: block holds an item that is not free");
  }
  Item::SetMarker(item, kItemMarkerFree);
  for (int i = 0; i < count; ++i) {
    TItemHeader* other = ItemAt(block, i);
    // The item being freed was in use, so it is not on the free list.
    if (other == item) continue;
    TItemHeader* prev = Item::Prev(other);
    TItemHeader* next = Item::Next(other);
    if (prev) Item::SetNext(prev, next);
    if (next) Item::SetPrev(next, prev);
    if (firstFreeItem_ == other) firstFreeItem_ = next;
  }
  FreeBlock(block);
}

// Copies raw bytes: pointers inside the record are duplicated without touching any reference
// count.
void TBlockManager::PutRecord(TItemHeader* item, const void* source) const {
  std::memcpy(Item::Record(item), source, static_cast<size_t>(RecordSize));
}

void TBlockManager::GetRecord(const TItemHeader* item, void* dest) const {
  std::memcpy(dest, Item::Record(item), static_cast<size_t>(RecordSize));
}

// The destination's item header, with its links and status, stays as it was.
void TBlockManager::CopyRecord(const TItemHeader* source, TItemHeader* dest) const {
  std::memcpy(Item::Record(dest), Item::Record(source), static_cast<size_t>(RecordSize));
}

}  // namespace zq
