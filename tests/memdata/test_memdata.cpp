// Row store: navigation, record numbers with hidden rows, insertion before
// the current row, deletion, bookmarks across a reopen, clones, posting and
// cancelling records with heap text and BLOBs, and releasing everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemDataFixture.h"
#include "memdata/MemErrors.h"
#include "support/ZqTypes.h"

using namespace zq;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// Tests the row store through its navigation, editing, bookmark, clone, BLOB and release calls.
// The fixture opens an id and a heap text column, and its helpers append rows and read ids back in
// either direction, so that tests can compare plain lists. Calls act on one shared current
// position, which tests place with SetRecordNo or SetToBegin before they read, insert or delete.
// The later tests open stores with other columns, and FetchingData supplies its rows in batches.
class RowStore : public ::testing::Test {
 protected:
  RowStore() : d({{"id", dtInt32}, {"name", dtExtString, 20}}) { d.OpenWithFields(); }

  void Append(int32_t id, const std::string& name = "") {
    RecBuf buf(d);
    d.PutField(d.F(0), buf, &id, 0);
    // An empty name is not written at all, so the field stays as the new buffer had it.
    if (!name.empty()) d.PutField(d.F(1), buf, name.data(), static_cast<int>(name.size()));
    d.AppendRecord(buf);
    buf.Release();  // the row owns the heap text now
  }
  int32_t CurrentId() {
    RecBuf buf(d, false);
    d.GetRecord(buf);
    // No row is given the id -1, so a read that stores nothing would show up in the comparison.
    int32_t v = -1;
    int len = 0;
    d.GetField(d.F(0), buf, &v, len);
    return v;
  }
  std::vector<int32_t> Forward() { return zqtest::FirstFieldInts(d); }
  std::vector<int32_t> Backward() {
    std::vector<int32_t> ids;
    RecBuf buf(d, false);
    d.SetToEnd();
    for (d.GetPriorRecord(buf); !d.GetBOF(); d.GetPriorRecord(buf)) {
      int32_t v = 0;
      int len = 0;
      d.GetField(d.F(0), buf, &v, len);
      ids.push_back(v);
    }
    return ids;
  }
  std::vector<int32_t> RecordNumbers() {
    std::vector<int32_t> nos;
    d.SetToBegin();
    // A null buffer moves the position without copying the record out.
    for (d.GetNextRecord(nullptr); !d.GetEOF(); d.GetNextRecord(nullptr)) nos.push_back(d.GetRecordNo());
    return nos;
  }

  TestMemData d;
};

}  // namespace

TEST_F(RowStore, EmptyListNavigation) {
  d.SetToBegin();
  d.GetNextRecord(nullptr);
  EXPECT_TRUE(d.GetEOF());
  EXPECT_EQ(d.GetCurrentItem(), nullptr);
  d.GetPriorRecord(nullptr);
  EXPECT_TRUE(d.GetBOF());
  EXPECT_EQ(d.GetRecordNo(), 0);
  EXPECT_EQ(d.GetRecordCount(), 0);
  // Neither deleting nor writing is allowed without a current row; both raise an assertion error
  // instead of doing nothing.
  EXPECT_THROW(d.DeleteRecord(), EAssertionFailed);
  RecBuf buf(d);
  EXPECT_THROW(d.PutRecord(buf), EAssertionFailed);
}

TEST_F(RowStore, AppendNavigateAndNumber) {
  for (int i = 1; i <= 60; ++i) Append(i, "row" + std::to_string(i));
  EXPECT_EQ(d.GetRecordCount(), 60);
  std::vector<int32_t> want;
  for (int i = 1; i <= 60; ++i) want.push_back(i);
  EXPECT_EQ(Forward(), want);
  EXPECT_EQ(RecordNumbers(), want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Backward(), want);
  // The jumps go to both ends and the middle, each starting where the last one stopped. The final
  // 31 is also the position that the out-of-range call below must leave alone.
  for (int n : {1, 60, 30, 2, 59, 31}) {
    d.SetRecordNo(n);
    EXPECT_EQ(d.GetRecordNo(), n);
    EXPECT_EQ(CurrentId(), n);
  }
  d.SetRecordNo(61);  // beyond the end: position unchanged
  EXPECT_EQ(d.GetRecordNo(), 31);
  RecBuf buf(d, false);
  d.GetRecord(buf);
  char name[32];
  int len = 0;
  d.GetField(d.F(1), buf, name, len);
  EXPECT_STREQ(name, "row31");
}

TEST_F(RowStore, HiddenRowsAndSetRecordNo) {
  Append(1);
  Append(2);
  Append(3);
  d.OnRecordFilterA = [this](uint8_t* rec) { return LoadAt<int32_t>(rec, d.F(0)->DataOffset) != 2; };
  // The rows were stored before the hook was set, so their filter states must be worked out again.
  d.FilterUpdated();
  EXPECT_TRUE(d.IsFiltered());
  EXPECT_EQ(d.GetRecordCount(), 2);
  // Order holds the visible record number, and 0 marks a hidden row: ids 1, 2 and 3 carry 1, 0 and
  // 2. SetRecordNo(2) therefore lands on id 3.
  EXPECT_EQ(Item::Order(d.FirstItem), 1);
  EXPECT_EQ(Item::Order(Item::Next(d.FirstItem)), 0);
  EXPECT_EQ(Item::Order(d.LastItem), 2);
  d.SetRecordNo(2);
  EXPECT_EQ(CurrentId(), 3);
  EXPECT_EQ(Forward(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Backward(), (std::vector<int32_t>{3, 1}));

  // The stored answer is reused unless filter states are uncached.
  int calls = 0;
  // The hook is swapped without a FilterUpdated call, so the rows still carry the answers of the
  // previous hook.
  d.OnRecordFilterA = [&](uint8_t*) { return ++calls, true; };
  d.OmitRecord(d.FirstItem);
  EXPECT_EQ(calls, 0);
  d.FilterStateUncached = true;
  d.OmitRecord(d.FirstItem);
  d.OmitRecord(d.FirstItem);
  EXPECT_EQ(calls, 2);
}

TEST_F(RowStore, InsertBeforeCurrentAndDelete) {
  for (int i = 1; i <= 10; ++i) Append(i * 10);
  // InsertRecord puts the new row before the current one and makes it current, so 5 takes number 1
  // and 10 moves to number 2.
  d.SetRecordNo(1);
  RecBuf buf(d);
  int32_t v = 5;
  d.PutField(d.F(0), buf, &v, 0);
  d.InsertRecord(buf);
  buf.Release();
  EXPECT_EQ(d.GetRecordNo(), 1);
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(d.GetRecordCount(), 11);
  std::vector<int32_t> nos;
  for (int i = 1; i <= 11; ++i) nos.push_back(i);
  EXPECT_EQ(RecordNumbers(), nos);
  EXPECT_EQ(Forward(), (std::vector<int32_t>{5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));

  // Insert in the middle, then delete around: numbers stay 1..n.
  d.SetRecordNo(6);
  // Row 6 is 50 at this point, so 45 goes between 40 and 50.
  RecBuf mid(d);
  v = 45;
  d.PutField(d.F(0), mid, &v, 0);
  d.InsertRecord(mid);
  mid.Release();
  EXPECT_EQ(d.GetRecordNo(), 6);
  // Each number refers to the list left by the previous deletion. From twelve rows this removes 5,
  // then 100 as the last of eleven, then 30, then 70.
  for (int no : {1, 11, 3, 7}) {
    d.SetRecordNo(no);
    d.DeleteRecord();
    nos.clear();
    for (int i = 1; i <= d.GetRecordCount(); ++i) nos.push_back(i);
    EXPECT_EQ(RecordNumbers(), nos) << "after deleting " << no;
  }
  EXPECT_EQ(Forward(), (std::vector<int32_t>{10, 20, 40, 45, 50, 60, 80, 90}));
}

TEST_F(RowStore, DeletingTheOnlyRow) {
  Append(1, "x");
  d.SetRecordNo(1);
  d.DeleteRecord();
  EXPECT_TRUE(d.GetBOF());
  EXPECT_TRUE(d.GetEOF());
  EXPECT_EQ(d.GetCurrentItem(), nullptr);
  EXPECT_EQ(d.GetRecordCount(), 0);
  EXPECT_EQ(d.BlockManager->FirstBlock(), nullptr);  // the block went back
}

TEST_F(RowStore, UpdateAndPostRecord) {
  Append(1, "one");
  Append(2, "two");
  d.SetRecordNo(2);
  RecBuf buf(d, false);
  d.GetRecord(buf);
  // Source and target are the same buffer. This must come before PutField, because the buffer just
  // read from the store still refers to the text held by the row.
  d.CopyComplexFields(buf, buf, false);  // the edit buffer gets its own heap text
  d.PutField(d.F(1), buf, "changed", 7);
  d.PostRecord(buf);
  EXPECT_FALSE(d.InPost);
  RecBuf back(d, false);
  d.GetRecord(back);
  char name[32];
  int len = 0;
  d.GetField(d.F(1), back, name, len);
  EXPECT_STREQ(name, "changed");
}

TEST_F(RowStore, BookmarksAcrossReopen) {
  for (int i = 1; i <= 5; ++i) Append(i);
  d.SetRecordNo(4);
  TRecBookmark bm;
  d.GetBookmark(&bm);
  EXPECT_EQ(bm.RecNo(), 4);
  EXPECT_EQ(bm.DataId(), d.DataId);
  EXPECT_TRUE(d.BookmarkValid(&bm));
  d.SetRecordNo(1);
  d.SetToBookmark(&bm);
  EXPECT_EQ(CurrentId(), 4);
  TRecBookmark first;
  d.SetRecordNo(1);
  d.GetBookmark(&first);
  // Bookmarks compare by position, so row 1 against row 4 gives -1. A null bookmark against a real
  // one gives 1, and two null ones are equal.
  EXPECT_EQ(d.CompareBookmarks(&first, &bm), -1);
  EXPECT_EQ(d.CompareBookmarks(&bm, &first), 1);
  EXPECT_EQ(d.CompareBookmarks(&bm, &bm), 0);
  EXPECT_EQ(d.CompareBookmarks(nullptr, &bm), 1);
  EXPECT_EQ(d.CompareBookmarks(nullptr, nullptr), 0);

  const int32_t oldId = d.DataId;
  d.Close();
  d.OpenWithFields();
  // Each opening gets a new DataId, which is how a bookmark from an earlier opening can be told
  // apart.
  EXPECT_NE(d.DataId, oldId);
  for (int i = 101; i <= 105; ++i) Append(i);
  d.SetRecordNo(1);
  // bm still holds record number 4, and the new ids start at 101, so it leads to 104.
  d.SetToBookmark(&bm);  // the item is gone: falls back to the record number
  EXPECT_EQ(CurrentId(), 104);

  TRecBookmark none;
  // Before the first row there is no current item to mark, and the bookmark records -1 as its
  // number.
  d.SetToBegin();
  d.GetBookmark(&none);
  EXPECT_EQ(none.RecNo(), -1);
  EXPECT_FALSE(d.BookmarkValid(nullptr));
  EXPECT_EQ(TRecBookmark::kSize, 8 + static_cast<int>(sizeof(void*)));
}

TEST_F(RowStore, Clones) {
  for (int i = 1; i <= 3; ++i) Append(i, "n" + std::to_string(i));
  TestMemData clone;
  // The clone is never opened itself: attaching makes it active and gives it the parent's
  // descriptors, rows and DataId.
  clone.AttachParentData(&d);
  EXPECT_TRUE(clone.HasParentData());
  EXPECT_TRUE(clone.Active);
  EXPECT_EQ(clone.FieldDescs, d.FieldDescs);
  EXPECT_EQ(clone.GetRecordCount(), 3);
  EXPECT_EQ(clone.DataId, d.DataId);
  // The clone moves on its own.
  clone.SetToBegin();
  clone.GetNextRecord(nullptr);
  clone.GetNextRecord(nullptr);
  EXPECT_EQ(clone.GetRecordNo(), 2);
  d.SetRecordNo(3);
  EXPECT_EQ(clone.GetRecordNo(), 2);
  // Filter text is the parent's.
  clone.SetFilterText("x");
  EXPECT_EQ(d.GetFilterText(), "");
  // Rows appended by the parent reach the clone.
  Append(4);
  EXPECT_EQ(clone.GetRecordCount(), 4);
  // Both ends are the same item, which shows that the rows are shared and not copied.
  EXPECT_EQ(clone.LastItem, d.LastItem);
  // Closing the parent closes the clone.
  d.Close();
  EXPECT_FALSE(clone.Active);
  EXPECT_FALSE(clone.HasParentData());
}

TEST_F(RowStore, CloneDetachesOnDestruction) {
  Append(1);
  {
    // The inner scope destroys the clone while the parent is still open. A parent that kept a
    // pointer to it would reach a dead object in Close.
    TestMemData clone;
    clone.AttachParentData(&d);
  }
  d.Close();  // no clone left to close
  EXPECT_FALSE(d.Active);
}

TEST(RowStoreBlobs, PostCommitsCancelRestores) {
  TestMemData d({{"id", dtInt32}, {"b", dtBlob}});
  d.OpenWithFields();
  {
    RecBuf buf(d);
    int32_t id = 1;
    d.PutField(d.F(0), buf, &id, 0);
    // The BLOB belongs to the buffer until AppendRecord; after that the row owns it, and Release
    // lets the buffer go without freeing it.
    d.GetBlob(d.F(1), buf)->SetAsString("first");
    d.AppendRecord(buf);
    buf.Release();
  }
  d.SetRecordNo(1);
  RecBuf row(d, false);
  d.GetRecord(row);
  TBlob* blob = d.GetBlob(d.F(1), row);
  EXPECT_FALSE(blob->HasRollback());  // committed on insert
  // The first change after a commit sets the committed value aside, which is what CancelRecord
  // brings back.
  blob->SetAsString("second");
  EXPECT_TRUE(blob->HasRollback());
  // With true as the last argument the size is that of the value set aside: 5 for "first", not 6
  // for "second".
  EXPECT_EQ(d.GetBlobSize(d.F(1), row, true), 5u);
  d.CancelRecord(row);
  EXPECT_EQ(blob->GetAsString(), "first");
  blob->SetAsString("third");
  d.PostRecord(row);
  EXPECT_FALSE(blob->HasRollback());
  EXPECT_EQ(blob->GetAsString(), "third");
}

TEST(RowStoreRelease, LargeHeapBuffersAndBlobsAreFreedOnClose) {
  // Runs clean under LeakSanitizer only when every row's values are freed.
  TestMemData d({{"s", dtExtString, 60000}, {"b", dtMemo}, {"w", dtExtWideString, 3000}});
  d.OpenWithFields();
  const std::string big(5000, 'z');
  const std::u16string wide(2500, u'w');
  for (int i = 0; i < 40; ++i) {
    RecBuf buf(d);
    // Odd rows store 5000 characters and even rows 10, so the heap holds both large and small
    // buffers when it is closed.
    d.PutField(d.F(0), buf, big.data(), i % 2 ? 5000 : 10);
    // The length counts characters, not bytes: 2500 UTF-16 units take 5000 bytes.
    d.PutField(d.F(2), buf, wide.data(), 2500);
    d.GetBlob(d.F(1), buf)->SetAsString(big);
    d.AppendRecord(buf);
    buf.Release();
  }
  EXPECT_TRUE(d.StringHeap->HasLargeBuffers());
  d.Close();
  EXPECT_EQ(d.BlockManager->FirstBlock(), nullptr);
  EXPECT_TRUE(d.StringHeap->Empty());
}

TEST(RowStoreRelease, HeapOnlyRowsClearTheHeapAtOnce) {
  TestMemData d({{"s", dtExtString, 100}});
  d.OpenWithFields();
  for (int i = 0; i < 1000; ++i) {
    RecBuf buf(d);
    d.PutField(d.F(0), buf, "abcdef", 6);
    d.AppendRecord(buf);
    buf.Release();
  }
  // Reopening drops the rows together with their texts, so the store is active again but empty.
  d.Reopen();
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.StringHeap->Empty());
  EXPECT_EQ(d.GetRecordCount(), 0);
}

namespace {
// A row store that fetches rows in batches when navigation runs past the end,
// the way a record set does: items are appended and numbered.
class FetchingData : public TestMemData {
 public:
  FetchingData() : TestMemData({{"id", dtInt32}}) {}
  // Adds up to four rows per call, giving ids 1 to 4, 5 to 8, then 9 and 10, and returns false
  // once none are left, which ends the caller's search for more.
  bool Fetch(bool) override {
    if (next_ > total_) return false;
    TItemHeader* first = nullptr;
    for (int i = 0; i < 4 && next_ <= total_; ++i, ++next_) {
      TItemHeader* item = AppendItem();
      InitRecord(GetItemRecord(item));
      PutField(F(0), GetItemRecord(item), &next_, 0);
      if (!first) first = item;
    }
    // Numbering starts at the first item of this batch, so rows from earlier batches are not
    // visited again.
    NumberItems(first, false, false);
    return true;
  }
  int32_t next_ = 1;
  int32_t total_ = 10;
};
}  // namespace

TEST(RowStoreFetch, SetRecordNoFetchesMoreRows) {
  FetchingData d;
  d.OpenWithFields();
  d.Fetch(false);
  EXPECT_EQ(d.GetRecordCount(), 4);
  d.SetRecordNo(9);  // beyond the fetched rows: two more batches arrive
  EXPECT_EQ(d.GetRecordNo(), 9);
  EXPECT_EQ(d.GetRecordCount(), 10);
  RecBuf buf(d, false);
  d.GetRecord(buf);
  int32_t v = 0;
  int len = 0;
  d.GetField(d.F(0), buf, &v, len);
  EXPECT_EQ(v, 9);
  // Fetch has nothing left to give, so row 11 cannot be reached and the position must stay on 9.
  d.SetRecordNo(11);  // past everything: stays
  EXPECT_EQ(d.GetRecordNo(), 9);
  EXPECT_EQ(d.GetRecordCount(), 10);
}
