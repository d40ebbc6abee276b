// Cached updates: sequences of inserts, updates, deletes, apply, commit,
// cancel, revert and restore as a table (rows shown, pending flag and the
// rows the apply hook saw), Apply's suspend/retry semantics, the same
// sequences under a sort (rows keep their sorted places), BLOBs edited under
// cached updates (old content kept apart, identity kept on revert), and
// local updates (nothing recorded).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MemDataFixture.h"
#include "memdata/BlockManager.h"
#include "memdata/MemErrors.h"

using namespace zq;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

class Cached : public ::testing::Test {
 protected:
  Cached() : d({{"ID", dtInt32}, {"VAL", dtInt32}}) {
    d.OpenWithFields();
    newBuf = d.AllocRecBuf();  // record-sized once the fields are laid out
    oldBuf = d.AllocRecBuf();
    for (int i = 1; i <= 3; ++i) Insert(i, i * 10);
    d.SetCachedUpdates(true);
    d.SetCacheRecBufs(newBuf, oldBuf);
    d.OnApplyRecord = [this](TItemStatus kind, TUpdateRecAction& action, bool) {
      int32_t id = 0, old = 0;
      int len = 0;
      d.GetField(d.F(0), newBuf, &id, len);
      d.GetField(d.F(1), oldBuf, &old, len);
      static const char* kinds = "UIDX";
      log += std::string(log.empty() ? "" : " ") + kinds[kind == isUpdated ? 0 : kind == isAppended ? 1 : 2] +
             std::to_string(id) + "/" + std::to_string(old);
      action = answers.empty() ? urApplied : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
    };
  }
  ~Cached() override {
    d.Close();
    TData::FreeRecBuf(newBuf);
    TData::FreeRecBuf(oldBuf);
  }
  // Rows 1:10 2:20 3:30 fetched again, nothing cached.
  void Reset() {
    d.SetCachedUpdates(false);
    d.Close();
    d.OpenWithFields();
    for (int i = 1; i <= 3; ++i) Insert(i, i * 10);
    d.SetCachedUpdates(true);
    log.clear();
  }
  void Insert(int32_t id, int32_t val) {
    RecBuf buf(d);
    d.PutField(d.F(0), buf, &id, 0);
    d.PutField(d.F(1), buf, &val, 0);
    d.SetToEnd();
    d.InsertRecord(buf);
  }
  bool Locate(int32_t id) {
    RecBuf buf(d, false);
    d.SetToBegin();
    for (d.GetNextRecord(buf); !d.GetEOF(); d.GetNextRecord(buf)) {
      int32_t v = 0;
      int len = 0;
      d.GetField(d.F(0), buf, &v, len);
      if (v == id) return true;
    }
    return false;
  }
  void Update(int32_t id, int32_t val) {
    ASSERT_TRUE(Locate(id)) << id;
    RecBuf buf(d, false);
    d.GetRecord(buf);
    d.PutField(d.F(1), buf, &val, 0);
    d.UpdateRecord(buf);
  }
  std::string Rows() {
    std::string s;
    RecBuf buf(d, false);
    d.SetToBegin();
    for (d.GetNextRecord(buf); !d.GetEOF(); d.GetNextRecord(buf)) {
      int32_t id = 0, val = 0;
      int len = 0;
      d.GetField(d.F(0), buf, &id, len);
      d.GetField(d.F(1), buf, &val, len);
      s += (s.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(val);
    }
    return s;
  }
  // Steps: U<id>=<val>, D<id>, I<id>=<val>, A[kinds], C, X (cancel),
  // R<id> (revert), S (restore).
  void Run(const std::string& steps) {
    std::istringstream in(steps);
    for (std::string st; in >> st;) {
      char op = st[0];
      std::string rest = st.substr(1);
      size_t eq = rest.find('=');
      int32_t id = rest.empty() ? 0 : std::stoi(rest.substr(0, eq));
      int32_t val = eq == std::string::npos ? 0 : std::stoi(rest.substr(eq + 1));
      switch (op) {
        case 'U': Update(id, val); break;
        case 'I': Insert(id, val); break;
        case 'D':
          ASSERT_TRUE(Locate(id)) << st;
          d.DeleteRecord();
          break;
        case 'A': d.ApplyUpdates(rest.empty() ? 7 : static_cast<uint8_t>(id)); break;
        case 'C': d.CommitUpdates(); break;
        case 'X': d.CancelUpdates(); break;
        case 'R':
          ASSERT_TRUE(Locate(id)) << st;
          d.RevertRecord();
          break;
        case 'S': d.RestoreUpdates(); break;
        default: FAIL() << st;
      }
    }
  }
  TestMemData d;
  uint8_t* newBuf = nullptr;
  uint8_t* oldBuf = nullptr;
  std::string log;
  std::vector<TUpdateRecAction> answers;
};

TEST_F(Cached, Sequences) {
  struct Case {
    const char* steps;
    const char* rows;
    bool pending;
    const char* applied;  // what the apply hook saw: kind, id / old value
  } cases[] = {
      {"", "1:10 2:20 3:30", false, ""},
      {"U2=21 U2=22", "1:10 2:22 3:30", true, ""},
      {"U2=21 U2=22 R2", "1:10 2:20 3:30", false, ""},
      {"U2=21 X", "1:10 2:20 3:30", false, ""},
      {"D2", "1:10 3:30", true, ""},
      {"D2 X", "1:10 2:20 3:30", false, ""},
      {"I9=90 D9", "1:10 2:20 3:30", false, ""},
      {"I9=90 D9 X", "1:10 2:20 3:30", false, ""},
      {"U2=21 D2 X", "1:10 2:20 3:30", false, ""},
      {"U2=21 D2 A", "1:10 3:30", false, "D2/20"},  // the deletion applies to the original row
      {"U2=21 I9=90 D3 A2", "1:10 2:21 9:90", true, "I9/90"},
      {"U2=21 I9=90 D3 A", "1:10 2:21 9:90", false, "U2/20 I9/90 D3/30"},
      {"U2=21 I9=90 D3 C", "1:10 2:21 9:90", false, "U2/20 I9/90 D3/30"},
      {"U2=21 C X", "1:10 2:21 3:30", false, "U2/20"},
      {"U2=21 A S", "1:10 2:21 3:30", true, "U2/20"},
      {"U2=21 A S X", "1:10 2:20 3:30", false, "U2/20"},
      {"U2=21 A U2=22 A", "1:10 2:22 3:30", false, "U2/20 U2/21"},
      {"U2=21 A U2=22 A S X", "1:10 2:20 3:30", false, "U2/20 U2/21"},
      {"I9=90 A U9=91 X", "1:10 2:20 3:30 9:90", false, "I9/90"},  // the applied insert stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Reset();
    Run(c.steps);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(d.GetUpdatesPending(), c.pending);
    EXPECT_EQ(log, c.applied);
  }
}

TEST_F(Cached, StatusAndOldRecord) {
  Run("U2=21 U2=22");
  ASSERT_TRUE(Locate(2));
  EXPECT_EQ(d.GetUpdateStatus(), isUpdated);
  EXPECT_EQ(d.GetUpdateResult(), urNone);
  EXPECT_TRUE(d.GetUpdatedOrDeletedPending());
  RecBuf old(d, false);
  d.GetOldRecord(old);
  int32_t v = 0;
  int len = 0;
  d.GetField(d.F(1), old, &v, len);
  EXPECT_EQ(v, 20);  // from before the first change
  Run("A S");
  ASSERT_TRUE(Locate(2));
  d.GetOldRecord(old);
  d.GetField(d.F(1), old, &v, len);
  EXPECT_EQ(v, 20);
  EXPECT_TRUE(d.GetUpdatesPending());
  // Deleted rows show again through the update-record filter.
  Run("D1");
  d.SetUpdateRecordFilter(0x0F);
  EXPECT_EQ(Rows(), "1:10 2:22 3:30");
  ASSERT_TRUE(Locate(1));
  EXPECT_EQ(d.GetUpdateStatus(), isDeleted);
}

TEST_F(Cached, SuspendAndRetry) {
  Run("U1=11 U2=21 U3=31");
  answers = {urSuspended, urSuspended, urApplied};
  Run("A");
  EXPECT_EQ(log, "U1/10 U2/20 U3/30");
  EXPECT_FALSE(d.GetUpdatesPending());  // the whole suspended run took the final answer

  Reset();
  Run("U1=11 U2=21 U3=31");
  answers = {urSuspended, urSuspended, urRetry, urApplied, urApplied, urApplied};
  Run("A");
  // From row 1 again; every answer but a skip moved the rows' old values on.
  EXPECT_EQ(log, "U1/10 U2/20 U3/30 U1/11 U2/21 U3/31");
  EXPECT_FALSE(d.GetUpdatesPending());

  log.clear();
  Run("U1=12 U2=22");
  answers = {urSkip, urApplied};
  Run("C");
  EXPECT_EQ(log, "U1/11 U2/21");
  EXPECT_TRUE(d.GetUpdatesPending());  // the skipped row stays in the cache
  ASSERT_TRUE(Locate(1));
  EXPECT_EQ(d.GetUpdateResult(), urSkip);
}

TEST_F(Cached, HookExceptionEndsApply) {
  Run("U1=11 U2=21");
  d.OnApplyRecord = [](TItemStatus, TUpdateRecAction&, bool) { throw Exception("server refused"); };
  EXPECT_THROW(d.ApplyUpdates(7), Exception);
  EXPECT_FALSE(d.InCacheProcessing);
  EXPECT_THROW(d.CommitUpdates(), Exception);
  EXPECT_TRUE(d.GetUpdatesPending());
  d.CancelUpdates();
  EXPECT_EQ(Rows(), "1:10 2:20 3:30");
}

TEST_F(Cached, SequencesKeepSortedPlaces) {
  // Sorted by VAL descending: every change puts the row where it belongs.
  struct Case {
    const char* steps;
    const char* rows;
  } cases[] = {
      {"", "3:30 2:20 1:10"},
      {"U1=40", "1:40 3:30 2:20"},
      {"U1=40 R1", "3:30 2:20 1:10"},
      {"U1=40 U3=5 X", "3:30 2:20 1:10"},
      {"I9=25", "3:30 9:25 2:20 1:10"},
      {"I9=25 I8=99 I7=0", "8:99 3:30 9:25 2:20 1:10 7:0"},
      {"U3=15 D3", "2:20 1:10"},
      {"U3=15 D3 X", "3:30 2:20 1:10"},
      {"U2=35 A S X", "3:30 2:20 1:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Reset();
    d.SetIndexFieldNames("VAL DESC");
    Run(c.steps);
    EXPECT_EQ(Rows(), c.rows);
    std::vector<int32_t> order;
    for (TItemHeader* it = d.FirstItem; it; it = Item::Next(it))
      if (Item::Order(it) > 0) order.push_back(Item::Order(it));
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int32_t>(i + 1));
    d.SetIndexFieldNames("");
  }
  // The apply hook changing a value (a server default) moves the row too.
  Reset();
  d.SetIndexFieldNames("VAL");
  Run("U1=15");
  EXPECT_EQ(Rows(), "1:15 2:20 3:30");
  d.OnApplyRecord = [this](TItemStatus, TUpdateRecAction& action, bool) {
    int32_t val = 50;
    d.PutField(d.F(1), newBuf, &val, 0);
    action = urApplied;
  };
  Run("A");
  EXPECT_EQ(Rows(), "2:20 3:30 1:50");
  ASSERT_TRUE(Locate(1));
  EXPECT_EQ(d.GetRecordNo(), 3);
}

TEST_F(Cached, HookRemovingTheCurrentRow) {
  Run("U1=11 I9=90");
  ASSERT_TRUE(Locate(9));
  d.OnApplyRecord = [this](TItemStatus kind, TUpdateRecAction& action, bool) {
    if (kind == isAppended) d.RevertRecord();  // takes the inserted row away
    action = urApplied;
  };
  d.ApplyUpdates(7);
  EXPECT_EQ(d.GetCurrentItem(), nullptr);  // the row that was current is gone
  EXPECT_EQ(Rows(), "1:11 2:20 3:30");
  EXPECT_FALSE(d.GetUpdatesPending());
}

TEST_F(Cached, OldRecordOfHiddenRow) {
  Run("U3=31");
  ASSERT_TRUE(Locate(2));
  d.DeleteRecord();  // stays on the deleted, now hidden row
  RecBuf old(d, false);
  d.GetOldRecord(old);  // steps on to row 3
  int32_t id = 0, val = 0;
  int len = 0;
  d.GetField(d.F(0), old, &id, len);
  d.GetField(d.F(1), old, &val, len);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(val, 30);
}

TEST_F(Cached, LocalUpdatesRecordNothing) {
  d.LocalUpdate = true;
  Run("U2=21 I9=90 D1");
  EXPECT_EQ(Rows(), "2:21 3:30 9:90");
  EXPECT_FALSE(d.GetUpdatesPending());
  Run("A X");
  EXPECT_EQ(log, "");
  EXPECT_EQ(Rows(), "2:21 3:30 9:90");
  d.LocalUpdate = false;
  // A row changed under cached updates and then removed by its owner
  // loses its pending change first.
  Run("U2=22 I8=80");
  ASSERT_TRUE(Locate(8));
  d.RemoveCurrentRecord();
  ASSERT_TRUE(Locate(2));
  d.RemoveCurrentRecord();
  EXPECT_EQ(Rows(), "3:30 9:90");
  EXPECT_FALSE(d.GetUpdatesPending());
  EXPECT_EQ(d.GetRecordCount(), 2);
}

// A BLOB edited through an edit buffer the way a record set does it: the
// buffer shares the row's BLOB object, the write opens a cached change.
class CachedBlobs : public ::testing::Test {
 protected:
  CachedBlobs() : d({{"ID", dtInt32}, {"B", dtBlob}}) {
    d.OpenWithFields();
    newBuf = d.AllocRecBuf();
    oldBuf = d.AllocRecBuf();
    for (int32_t i = 1; i <= 2; ++i) {
      RecBuf buf(d);
      d.PutField(d.F(0), buf, &i, 0);
      d.GetBlob(d.F(1), buf)->SetAsString(i == 1 ? "one" : "two");
      d.AppendRecord(buf);
      buf.Release();
    }
    d.SetCachedUpdates(true);
    d.SetCacheRecBufs(newBuf, oldBuf);
    d.OnApplyRecord = [this](TItemStatus, TUpdateRecAction& action, bool) {
      seen += Text(oldBuf) + ">" + Text(newBuf) + " ";
      action = urApplied;
    };
  }
  ~CachedBlobs() override {
    d.Close();
    TData::FreeRecBuf(newBuf);
    TData::FreeRecBuf(oldBuf);
  }
  std::string Text(uint8_t* rec) { return d.GetBlob(d.F(1), rec)->GetAsString(); }
  TBlob* RowBlob(int recNo) {
    d.SetRecordNo(recNo);
    return d.GetBlob(d.F(1), Item::Record(d.GetCurrentItem()));
  }
  void Edit(int recNo, const std::string& text) {
    d.SetRecordNo(recNo);
    RecBuf buf(d, false);
    d.GetRecord(buf);
    d.GetBlob(d.F(1), buf)->SetAsString(text);
    d.PostRecord(buf);
  }
  std::string OldText(int recNo) {
    d.SetRecordNo(recNo);
    RecBuf old(d, false);
    d.GetOldRecord(old);
    return Text(old);
  }
  TestMemData d;
  uint8_t* newBuf = nullptr;
  uint8_t* oldBuf = nullptr;
  std::string seen;
};

TEST_F(CachedBlobs, EditKeepsOldContentApart) {
  TBlob* blob = RowBlob(1);
  Edit(1, "uno");
  EXPECT_EQ(RowBlob(1), blob);
  EXPECT_EQ(blob->GetAsString(), "uno");
  EXPECT_FALSE(blob->HasRollback());  // committed: the old content lives in the rollback copy
  EXPECT_EQ(OldText(1), "one");
  Edit(1, "eins");  // a second edit keeps the content from before the first
  EXPECT_EQ(OldText(1), "one");
  d.ApplyUpdates(7);
  EXPECT_EQ(seen, "one>eins ");
  Edit(1, "un");
  EXPECT_EQ(OldText(1), "eins");
  d.RestoreUpdates();
  EXPECT_EQ(OldText(1), "one");
  d.RevertRecord();
  EXPECT_EQ(RowBlob(1), blob);  // the same object, its old content back
  EXPECT_EQ(blob->GetAsString(), "one");
  EXPECT_FALSE(d.GetUpdatesPending());
}

TEST_F(CachedBlobs, CancelAndDeleteRestoreContent) {
  TBlob* one = RowBlob(1);
  TBlob* two = RowBlob(2);
  Edit(1, "uno");
  Edit(2, "dos");
  d.CancelUpdates();
  EXPECT_EQ(RowBlob(1), one);
  EXPECT_EQ(RowBlob(2), two);
  EXPECT_EQ(one->GetAsString(), "one");
  EXPECT_EQ(two->GetAsString(), "two");
  Edit(2, "dos");
  d.SetRecordNo(2);
  d.DeleteRecord();  // the deletion applies to the original row
  d.ApplyUpdates(7);
  EXPECT_EQ(seen, "two>two ");
  d.CommitUpdates();
  EXPECT_EQ(d.GetRecordCount(), 1);
  EXPECT_EQ(RowBlob(1)->GetAsString(), "one");
}

}  // namespace
