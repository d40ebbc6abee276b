// Cached updates: sequences of inserts, updates, deletes, apply, commit,
// cancel, revert and restore as a table (rows shown, pending flag and the
// rows the apply hook saw), and Apply's suspend/retry semantics.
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

}  // namespace
