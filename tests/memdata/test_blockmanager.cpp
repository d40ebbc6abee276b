// Block manager: item slots, the free list, block release, the size limit
// and the consistency checks.
#include <gtest/gtest.h>

#include "memdata/BlockManager.h"
#include "memdata/MemErrors.h"
#include "support/ZqTypes.h"

using namespace zq;

TEST(BlockManager, LayoutSizes) {
  constexpr int p = sizeof(void*);
  // Both sizes are plain sums without padding. With 8-byte pointers that is 4 + 16 = 20 and 32 +
  // 12 = 44, although 44 is no multiple of 8.
  EXPECT_EQ(BlockHeaderSize(), 4 + 2 * p);
  EXPECT_EQ(ItemHeaderSize(), 4 * p + 12);
  if (p == 8) {
    EXPECT_EQ(BlockHeaderSize(), 20);
    EXPECT_EQ(ItemHeaderSize(), 44);
  }
}

TEST(BlockManager, FreeBlockOf25AndSlotOrder) {
  TBlockManager bm;
  bm.RecordSize = 100;
  EXPECT_EQ(bm.DefaultItemCount, 25);
  // No block exists before this call; the first item brings in a whole block of DefaultItemCount
  // slots.
  TItemHeader* first = bm.AllocItem();
  TBlockHeader* block = Item::GetBlock(first);
  ASSERT_EQ(bm.FirstBlock(), block);
  EXPECT_EQ(Block::ItemCount(block), 25);
  EXPECT_EQ(Block::UsedItems(block), 1);
  // The last slot is handed out first: (RecordSize + item header) x 24 past
  // the block header.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(first),
            reinterpret_cast<uint8_t*>(block) + BlockHeaderSize() + 24 * (100 + ItemHeaderSize()));
  // With 8-byte pointers the offset is 20 + 24 x 144 = 3476, and ItemAt has to reach the same
  // address from the index.
  EXPECT_EQ(first, bm.ItemAt(block, 24));
  EXPECT_EQ(Item::Marker(first), kItemMarkerInUse);
  EXPECT_EQ(TBlockManager::GetRecordPtr(first), reinterpret_cast<uint8_t*>(first) + ItemHeaderSize());

  std::vector<TItemHeader*> items{first};
  // Slots are handed out from the end downwards, so the 25th item is slot 0 and the free list is
  // then empty.
  for (int i = 1; i < 25; ++i) items.push_back(bm.AllocItem());
  EXPECT_EQ(items[24], bm.ItemAt(block, 0));
  EXPECT_EQ(bm.FirstFreeItem(), nullptr);
  TItemHeader* next = bm.AllocItem();  // 26th: a second block
  EXPECT_NE(Item::GetBlock(next), block);
  bm.FreeItem(next);                    // its block goes away again
  EXPECT_EQ(bm.FirstBlock(), block);
  // The block goes only with its last used item, so earlier rounds of this loop leave it in place.
  for (TItemHeader* it : items) bm.FreeItem(it);
  EXPECT_EQ(bm.FirstBlock(), nullptr);
  EXPECT_EQ(bm.FirstFreeItem(), nullptr);
}

TEST(BlockManager, LastItemFreesBlockAndItsFreeSlots) {
  TBlockManager bm;
  bm.RecordSize = 8;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  TBlockHeader* block = Item::GetBlock(a);
  bm.FreeItem(a);
  EXPECT_EQ(Block::UsedItems(block), 1);
  // A freed slot goes to the head of the free list and is the next one to be handed out.
  EXPECT_EQ(bm.FirstFreeItem(), a);
  // The block is released with its last item, so its slots, a among them, must leave the free list
  // too. A slot left there would point into freed memory, and the next AllocItem would use it.
  bm.FreeItem(b);
  EXPECT_EQ(bm.FirstBlock(), nullptr);
  EXPECT_EQ(bm.FirstFreeItem(), nullptr);
  TItemHeader* c = bm.AllocItem();
  EXPECT_NE(bm.FirstBlock(), nullptr);
  bm.FreeItem(c);
}

TEST(BlockManager, RecordCopies) {
  TBlockManager bm;
  bm.RecordSize = 6;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  const uint8_t rec[6] = {1, 2, 3, 4, 5, 6};
  bm.PutRecord(a, rec);
  // The source comes first, the target second.
  bm.CopyRecord(a, b);
  uint8_t out[6] = {};
  bm.GetRecord(b, out);
  EXPECT_EQ(0, std::memcmp(rec, out, 6));
  bm.FreeItem(a);
  bm.FreeItem(b);
}

TEST(BlockManager, SizeLimitAndItemCount) {
  TBlockManager bm;
  bm.RecordSize = 40000;
  TBlockHeader* ok = bm.AllocBlock(200, true);
  EXPECT_EQ(Block::ItemCount(ok), 200);
  bm.FreeBlock(ok, true);
  try {
    // The records alone would take 65535 x 40000 = 2,621,400,000 bytes. The refusal must come as
    // this error and leave no block in the list.
    bm.AllocBlock(65535);
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Memory can't be allocated for 65535 rows, size of 40000 each");
  }
  EXPECT_EQ(bm.FirstBlock(), nullptr);
  // The item count is 16 bits: more items than it can count are refused,
  // never wrapped.
  bm.RecordSize = 4;
  try {
    bm.AllocBlock(65536);
    FAIL();
  } catch (const EZqError& e) {
    EXPECT_STREQ(e.what(), "Memory can't be allocated for 65536 rows, size of 4 each");
  }
  TBlockHeader* max = bm.AllocBlock(65535);
  EXPECT_EQ(Block::ItemCount(max), 65535);
  TBlockHeader* fresh = max;
  // The block may move, so the pointer passed in is updated. After this call only fresh may be
  // used, not max.
  bm.ReAllocBlock(fresh, 10);
  EXPECT_EQ(Block::ItemCount(fresh), 10);
  EXPECT_EQ(bm.FirstBlock(), fresh);
  // Growing a block is held to the same 16-bit item count as allocating one.
  EXPECT_THROW(bm.ReAllocBlock(fresh, 70000), EZqError);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.FirstBlock(), nullptr);
}

TEST(BlockManager, ListedBlocksLinkBothWays) {
  TBlockManager bm;
  bm.RecordSize = 2;
  TBlockHeader* a = bm.AllocBlock(3);
  TBlockHeader* b = bm.AllocBlock(3);
  TBlockHeader* c = bm.AllocBlock(3);
  // New blocks go to the head, so the list runs c, b, a.
  EXPECT_EQ(bm.FirstBlock(), c);
  EXPECT_EQ(Block::Next(c), b);
  EXPECT_EQ(Block::Prev(a), b);
  // The middle block may get a new address, and then both neighbours must be relinked to it. That
  // is why c and a are checked and not b itself.
  bm.ReAllocBlock(b, 5);
  EXPECT_EQ(Block::Next(c), b);
  EXPECT_EQ(Block::Prev(a), b);
  bm.FreeBlock(b);
  EXPECT_EQ(Block::Next(c), a);
  EXPECT_EQ(Block::Prev(a), c);
  bm.FreeBlock(c);
  EXPECT_EQ(bm.FirstBlock(), a);
}

TEST(BlockManager, MarkerChecks) {
  TBlockManager bm;
  bm.RecordSize = 4;
  TItemHeader* a = bm.AllocItem();
  // Keeps the block alive: without a second used item, freeing a would release the block, and the
  // checks below would read freed memory.
  TItemHeader* b = bm.AllocItem();
  bm.FreeItem(a);
  TItemHeader* head = bm.FirstFreeItem();
  // The marker of a already says free, so a second free is refused before the list head or the
  // used count changes.
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);  // already free
  EXPECT_EQ(bm.FirstFreeItem(), head);
  EXPECT_EQ(Block::UsedItems(Item::GetBlock(b)), 1);
  // A corrupted free-list head is refused before any list changes.
  Item::SetMarker(head, 0);
  EXPECT_THROW(bm.AllocItem(), EAssertionFailed);
  EXPECT_EQ(bm.FirstFreeItem(), head);
  // The marker is put back so that the free list is whole again when the last item releases the
  // block.
  Item::SetMarker(head, kItemMarkerFree);
  bm.FreeItem(b);
}
