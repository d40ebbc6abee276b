// Sorting by IndexFieldNames: a large mixed-key sort against Python's sorted
// with the same key rules (NULL first, descending columns reversed), undoing
// the sort, the column list syntax and its errors, and the refusal of the
// owner's check hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "MemDataFixture.h"
#include "common/PythonOracle.h"
#include "memdata/MemErrors.h"

using namespace zq;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// Sorts rows by IndexFieldNames texts and compares the resulting id order with an expected one.
// MemSort holds its rows in a ForwardOnlyData, whose overridden check can refuse a sort; Append
// fills the columns, Ids reads the order back and ErrorOf turns an exception into text. The large
// test hands the same rows to a Python script, while the others use a few rows that can be
// followed by hand. Setting an empty text undoes the sort and restores the fetch order.
class ForwardOnlyData : public TestMemData {
 public:
  using TestMemData::TestMemData;
  bool UniDirectional = false;
  void CheckIndexFieldNames() override {
    if (UniDirectional) throw Exception("IndexFieldNames must be empty when UniDirectional is True");
  }
};

struct SortRow {
  int32_t id;
  bool aNull;
  int32_t a;
  bool nameNull;
  std::string name;
  double val;
};

class MemSort : public ::testing::Test {
 protected:
  MemSort()
      : d({{"ID", dtInt32}, {"A", dtInt32}, {"NAME", dtString, 8}, {"VAL", dtFloat}, {"ORDER DATE", dtInt32},
           {"DATE", dtInt32}}) {
    d.OpenWithFields();
  }
  void Append(const SortRow& r) {
    RecBuf buf(d);
    d.PutField(d.F(0), buf, &r.id, 0);
    // A null data pointer stores NULL, which keeps it distinct from the value 0 here and from an
    // empty name in the next column.
    d.PutField(d.F(1), buf, r.aNull ? nullptr : &r.a, 0);
    d.PutField(d.F(2), buf, r.nameNull ? nullptr : r.name.data(), static_cast<int>(r.name.size()));
    d.PutField(d.F(3), buf, &r.val, 0, true, true);
    // Both date columns repeat the id, so sorting by them has a known result. Their names are
    // there for the syntax tests: one contains a space, and the other is refused unless bracketed.
    d.PutField(d.F(4), buf, &r.id, 0);
    d.PutField(d.F(5), buf, &r.id, 0);
    d.AppendRecord(buf);
    buf.Release();
  }
  std::vector<int32_t> Ids() { return zqtest::FirstFieldInts(d); }
  std::string ErrorOf(const std::string& text) {
    try {
      d.SetIndexFieldNames(text);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "accepted";
  }
  ForwardOnlyData d;
};

// Python sorts the same rows with the same key rules.
const char* kSortScript = R"PY(
import sys, functools
cols = sys.stdin.readline().split()
rows = []
for line in sys.stdin:
    f = line.rstrip('\n').split('|')
    rows.append({'ID': int(f[0]), 'A': None if f[1] == 'N' else int(f[1]),
                 'NAME': None if f[2] == 'N' else f[2][1:], 'VAL': float(f[3])})
def cmp(x, y):
    for c in cols:
        name, desc = c.split(':')
        a, b = x[name], y[name]
        if a is None or b is None:
            r = 0 if a is None and b is None else (-1 if a is None else 1)
        elif name == 'NAME':
            ea, eb = a.encode(), b.encode()
            r = (ea > eb) - (ea < eb)
        else:
            r = (a > b) - (a < b)
        if r:
            return -r if desc == '1' else r
    return 0
for r in sorted(rows, key=functools.cmp_to_key(cmp)):
    print(r['ID'])
)PY";

TEST_F(MemSort, MixedKeysAgainstPython) {
  // The fixed seed produces the same rows on each run, so a mismatch can be reproduced.
  std::mt19937 rng(42);
  std::vector<SortRow> rows;
  const int n = 2000;  // with many ties on every key; more rows find nothing new
  std::string input;
  for (int i = 0; i < n; ++i) {
    SortRow r;
    r.id = i + 1;
    r.aNull = rng() % 10 == 0;
    r.a = static_cast<int32_t>(rng() % 50) - 25;
    r.nameNull = rng() % 20 == 0;
    int len = static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k) r.name += "aBbC_z"[rng() % 6];
    // Values are multiples of 1/8 from -125 to 124.875, which a double holds exactly, so there are
    // many ties and no rounding between the two sides.
    r.val = static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8.0;
    Append(r);
    char line[96];
    // The leading "s" separates names from the NULL mark: an empty name travels as "s" and NULL as
    // "N". The script cuts the first character off again.
    std::snprintf(line, sizeof line, "%d|%s|%s|%.17g\n", r.id, r.aNull ? "N" : std::to_string(r.a).c_str(),
                  r.nameNull ? "N" : ("s" + r.name).c_str(), r.val);
    input += line;
  }
  struct Case {
    const char* index;
    // The same keys in the script's notation, where 1 after the colon means descending.
    const char* pythonCols;
  } cases[] = {
      {"NAME BIN DESC; A; VAL DESC; ID", "NAME:1 A:0 VAL:1 ID:0"},
      {"a desc, val asc, id", "A:1 VAL:0 ID:0"},
      {"VAL;ID DESC", "VAL:0 ID:1"},
  };
  for (const auto& c : cases) {
    // Each sort starts from the order the previous case left. All key lists end in the unique ID,
    // so no tie remains and the starting order cannot affect the result.
    d.SetIndexFieldNames(c.index);
    std::vector<std::string> want = zqtest::RunPythonOracle(kSortScript, std::string(c.pythonCols) + "\n" + input);
    std::vector<int32_t> got = Ids();
    ASSERT_EQ(got.size(), want.size()) << c.index;
    size_t mismatches = 0;
    // Only the first five mismatches are reported one by one; the rest are just counted, so a
    // broken sort does not flood the output.
    for (size_t i = 0; i < got.size(); ++i)
      if (std::to_string(got[i]) != want[i] && mismatches++ < 5)
        ADD_FAILURE() << c.index << " at " << i << ": " << got[i] << " != " << want[i];
    EXPECT_EQ(mismatches, 0u) << c.index;
    EXPECT_EQ(d.GetRecordCount(), n);
  }
  // Back to fetch order.
  d.SetIndexFieldNames("");
  std::vector<int32_t> ids = Ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ids[static_cast<size_t>(i)], i + 1);
}

TEST_F(MemSort, ColumnSyntax) {
  // Rows 1 to 4 get A = 10, 0, 10, 0 and NAME = b, b, a, a. "A;ID" thus puts 2 and 4 before 1 and
  // 3.
  for (int i = 1; i <= 4; ++i) Append({i, false, (i % 2) * 10, false, i <= 2 ? "b" : "a", double(i)});
  struct Case {
    const char* index;
    std::vector<int32_t> ids;
  } cases[] = {
      {"NAME DESC;ID", {1, 2, 3, 4}},
      {"name, id desc", {4, 3, 2, 1}},
      {"A;ID", {2, 4, 1, 3}},
      {"[ORDER DATE] DESC BIN", {4, 3, 2, 1}},
      {"[DATE] desc", {4, 3, 2, 1}},
      {"'NAME' CS, \"ID\"", {3, 4, 1, 2}},
      {"A desc cis;;ID", {1, 3, 2, 4}},
  };
  for (const auto& c : cases) {
    d.SetIndexFieldNames(c.index);
    EXPECT_EQ(Ids(), c.ids) << c.index;
    EXPECT_EQ(d.GetSortColumnCount() > 0, true);
  }
  const std::string bad = "Invalid IndexFieldNames format!";
  // Refused in turn: a bare DATE, two directions, two comparison modes, an operator between
  // columns, an unknown word, a direction without a column and an unclosed bracket. A well-formed
  // text with an unknown field gets its own message instead.
  EXPECT_EQ(ErrorOf("DATE"), bad);
  EXPECT_EQ(ErrorOf("NAME DESC ASC"), bad);
  EXPECT_EQ(ErrorOf("NAME CIS BIN"), bad);
  EXPECT_EQ(ErrorOf("NAME + ID"), bad);
  EXPECT_EQ(ErrorOf("NAME UP"), bad);
  EXPECT_EQ(ErrorOf("DESC"), bad);
  EXPECT_EQ(ErrorOf("[NAME"), bad);
  EXPECT_EQ(ErrorOf("NOPE"), "Field NOPE not found");
  EXPECT_EQ(d.IndexFieldNames, "NOPE");  // the text stays, the rows are not sorted
  d.SetIndexFieldNames("");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.GetSortColumnCount(), 0);
}

TEST_F(MemSort, RefusedForForwardOnly) {
  Append({1, false, 1, false, "x", 1});
  d.UniDirectional = true;
  EXPECT_EQ(ErrorOf("ID DESC"), "IndexFieldNames must be empty when UniDirectional is True");
  EXPECT_EQ(d.GetSortColumnCount(), 0);
  // The hook throws without looking at the text, so clearing the sort must be accepted without its
  // refusal.
  EXPECT_EQ(ErrorOf(""), "accepted");
}

TEST_F(MemSort, SameTextDoesNotSortAgainAndMoveItem) {
  for (int i = 1; i <= 5; ++i) Append({i, false, 0, false, "n", double(i)});
  d.SetIndexFieldNames("ID DESC");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  // Change the first row's ID under the sort: it moves to its place only
  // when asked to.
  RecBuf buf(d, false);
  d.SetToBegin();
  d.GetNextRecord(buf);
  // The first row under ID DESC is 5; with 0 it belongs at the very end.
  int32_t id = 0;
  d.PutField(d.F(0), buf, &id, 0);
  d.PutRecord(buf);
  // The text is unchanged, so this must not sort again, and the row with 0 stays in front.
  d.SetIndexFieldNames("ID DESC");
  EXPECT_EQ(Ids().front(), 0);
  d.SetToBegin();
  d.GetNextRecord(buf);
  d.MoveItem(1);
  d.ReorderItems(nullptr, 2);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{4, 3, 2, 1, 0}));
}

TEST_F(MemSort, InsertedAndUpdatedRowsTakeSortedPlaces) {
  for (int i : {10, 20, 30, 40}) Append({i, false, 0, false, "n", double(i)});
  d.SetIndexFieldNames("ID");
  // The position only decides where the row enters the list; the sort decides where it ends up.
  // The checks run after each insertion, so a failure points to the step that caused it.
  auto insertAt = [&](int recNo, int32_t id) {  // 0: at BOF, -1: at EOF
    if (recNo == 0)
      d.SetToBegin();
    else if (recNo < 0)
      d.SetToEnd();
    else
      d.SetRecordNo(recNo);
    RecBuf buf(d);
    d.PutField(d.F(0), buf, &id, 0);
    d.InsertRecord(buf);
    int32_t got = 0;
    int len = 0;
    RecBuf cur(d, false);
    d.GetRecord(cur);
    d.GetField(d.F(0), cur, &got, len);
    EXPECT_EQ(got, id);  // the new row stays current
    // Taken before Ids walks the store, so that it is the number of the new row. Numbers start at
    // 1, hence the - 1 in the lookup below.
    const int recNoOfNew = d.GetRecordNo();
    std::vector<int32_t> ids = Ids();
    EXPECT_EQ(ids[static_cast<size_t>(recNoOfNew - 1)], id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  };
  insertAt(0, 35);   // from the head
  insertAt(-1, 5);   // from the tail
  // The rows are 5, 10, 20, 30, 35, 40 by now, so row 2 is 10 and 45 has to pass all the rows
  // after it.
  insertAt(2, 45);   // before row 2, belongs far after it
  insertAt(6, 15);   // before row 6, belongs far before it
  insertAt(3, 20);   // equal to its neighbour
  EXPECT_EQ(Ids(), (std::vector<int32_t>{5, 10, 15, 20, 20, 30, 35, 40, 45}));
  EXPECT_EQ(d.GetRecordCount(), 9);
  // An update moves the row and renumbers every row.
  d.SetRecordNo(1);
  RecBuf buf(d, false);
  d.GetRecord(buf);
  // Row 1 holds 5. As 33 it follows 10, 15, 20, 20 and 30, which makes it number 6.
  int32_t id = 33;
  d.PutField(d.F(0), buf, &id, 0);
  d.UpdateRecord(buf);
  EXPECT_EQ(d.GetRecordNo(), 6);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{10, 15, 20, 20, 30, 33, 35, 40, 45}));
  for (int n = 1; n <= 9; ++n) {
    d.SetRecordNo(n);
    EXPECT_EQ(d.GetRecordNo(), n);
  }
}

TEST_F(MemSort, RestoreOrderPutsRowsHiddenWhenSavedLast) {
  // Rows 2 and 5 are hidden when fetched and when the fetch order is saved
  // by the first sort.
  d.OnRecordFilterA = [this](uint8_t* rec) {
    int32_t v = 0;
    int len = 0;
    d.GetField(d.F(0), rec, &v, len);
    return v != 2 && v != 5;
  };
  // The hook is in place before the rows arrive, so 2 and 5 are hidden from the start without a
  // FilterUpdated call.
  for (int i = 1; i <= 6; ++i) Append({i, false, 0, false, "n", double(i)});
  d.SetIndexFieldNames("ID DESC");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{6, 4, 3, 1}));
  d.OnRecordFilterA = nullptr;
  d.FilterUpdated();
  EXPECT_EQ(Ids(), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  // The saved order covers 1, 3, 4 and 6. Rows 5 and 2 had no number to save, so they follow at
  // the end, here in the order they had under ID DESC.
  d.SetIndexFieldNames("");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 3, 4, 6, 5, 2}));
}

}  // namespace
