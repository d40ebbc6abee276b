// String heap: size classes, reference words, recycling, block geometry,
// large buffers and Clear.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "memdata/MemErrors.h"
#include "memdata/StringHeap.h"

using namespace zq;

TEST(StringHeap, SizeClassesAndHeader) {
  TStringHeap heap;
  struct Case {
    int request;
    int sizeField;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {2000, 2000}, {2001, 2001}, {100000, 100000}};
  std::vector<void*> bufs;
  for (const Case& c : cases) {
    void* p = heap.NewBuf(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TStringHeap::SizeField(p), c.sizeField) << c.request;
    EXPECT_EQ(TStringHeap::RefWord(p), 101) << c.request;
    std::memset(p, 0xAB, static_cast<size_t>(c.request));  // the whole request is writable
    bufs.push_back(p);
  }
  EXPECT_TRUE(heap.HasLargeBuffers());
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-5), nullptr);
  for (void* p : bufs) heap.DisposeBuf(p);
}

TEST(StringHeap, ReferenceCountingAndRecycling) {
  TStringHeap heap;
  void* p = heap.NewBuf(5);
  heap.AddRefStr(p);
  EXPECT_EQ(TStringHeap::RefWord(p), 102);
  heap.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::RefWord(p), 101);  // still allocated
  heap.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::RefWord(p), 100);  // on the free list of class 1
  // Any size of the same class gets the same buffer back.
  void* q = heap.NewBuf(8);
  EXPECT_EQ(q, p);
  EXPECT_EQ(TStringHeap::RefWord(q), 101);
  // A different class does not.
  heap.DisposeBuf(q);
  void* r = heap.NewBuf(9);
  EXPECT_NE(r, p);
  heap.DisposeBuf(r);
  heap.DisposeBuf(nullptr);
  heap.AddRefStr(nullptr);
}

TEST(StringHeap, BrokenReferenceWordsRaise) {
  TStringHeap heap;
  void* p = heap.NewBuf(4);
  heap.DisposeBuf(p);
  try {
    heap.DisposeBuf(p);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "DisposeBuf failed");
  }
  EXPECT_EQ(TStringHeap::RefWord(p), 100);  // left as it was
  try {
    heap.AddRefStr(p);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "AddRefStr failed");
  }
  // A reference word never wraps into the free range.
  void* q = heap.NewBuf(4);
  for (int i = 101; i < 0xFFFF; ++i) heap.AddRefStr(q);
  EXPECT_THROW(heap.AddRefStr(q), EAssertionFailed);
  EXPECT_EQ(TStringHeap::RefWord(q), 0xFFFF);
}

TEST(StringHeap, BlockGeometry) {
  // Each 1..8 byte request takes its 8 bytes plus the 6-byte header; a block
  // serves BlockSpace / 14 of them, the last taking the leftover bytes.
  EXPECT_EQ(TStringHeap::BlockSize(), 16384);
  EXPECT_EQ(TStringHeap::BlockSpace(), 16384 - static_cast<int>(sizeof(void*)));
  const int perBlock = TStringHeap::BlockSpace() / 14;
  TStringHeap heap;
  uint8_t* first = static_cast<uint8_t*>(heap.NewBuf(1 + 0));
  uint8_t* prev = first;
  for (int i = 1; i < perBlock; ++i) {
    auto* p = static_cast<uint8_t*>(heap.NewBuf(1 + i % 8));
    ASSERT_EQ(p, prev + 14) << i;  // consecutive inside one block
    prev = p;
  }
  auto* next = static_cast<uint8_t*>(heap.NewBuf(3));
  EXPECT_TRUE(next < first || next > prev + 14) << "request after a full block starts a new block";
}

TEST(StringHeap, TailOfBlockBecomesFreeBuffer) {
  TStringHeap heap;
  const int space = TStringHeap::BlockSpace();
  auto* first = static_cast<uint8_t*>(heap.NewBuf(2000));
  int used = 2006;
  while (space - used >= 2006) {
    heap.NewBuf(2000);
    used += 2006;
  }
  const int tail = space - used;
  ASSERT_GE(tail, 14);
  void* big = heap.NewBuf(2000);  // does not fit: new block
  EXPECT_NE(big, first + used);
  // The tail went to the free list of class (tail - 6) / 8.
  const int cls = (tail - 6) / 8;
  void* fromTail = heap.NewBuf(cls * 8);
  EXPECT_EQ(fromTail, first + used);
  EXPECT_EQ(TStringHeap::SizeField(fromTail), cls * 8);
  EXPECT_EQ(TStringHeap::RefWord(fromTail), 101);
}

TEST(StringHeap, ClearReleasesBlocks) {
  TStringHeap heap;
  EXPECT_TRUE(heap.Empty());
  heap.Clear();  // never allocated: nothing happens
  EXPECT_TRUE(heap.Empty());
  for (int i = 0; i < 5000; ++i) heap.NewBuf(1 + i % 300);
  void* large = heap.NewBuf(5000);
  EXPECT_FALSE(heap.Empty());
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_FALSE(heap.HasLargeBuffers());
  // Large buffers stay with their owner.
  EXPECT_EQ(TStringHeap::RefWord(large), 101);
  heap.DisposeBuf(large);
  void* p = heap.NewBuf(10);
  EXPECT_NE(p, nullptr);
  EXPECT_FALSE(heap.Empty());
}

TEST(StringHeap, TextCopies) {
  TStringHeap heap;
  char* s = heap.AllocStr("hello", -1);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(TStringHeap::SizeField(s), 8);
  EXPECT_EQ(heap.AllocStr(nullptr, 3), nullptr);

  int len = 4;
  char* t = heap.AllocTrimmedStr("AB  ", len);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::string(t, 3), std::string("AB\0", 3));
  len = 3;
  t = heap.AllocTrimmedStr("   ", len);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(t[0], 0);
  len = 5;
  const char withNul[] = {'x', ' ', 0, ' ', 0};
  t = heap.AllocTrimmedStr(withNul, len);
  EXPECT_EQ(len, 1);

  char16_t* w = heap.AllocWideStr(u"wide", -1);
  EXPECT_EQ(std::u16string(w), u"wide");
  EXPECT_EQ(TStringHeap::SizeField(w), 16);  // 2 * 4 + 2 = 10 -> class 2
  len = 6;
  w = heap.AllocTrimmedWideStr(u"ab \0  ", len);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::u16string(w), u"ab");
}
