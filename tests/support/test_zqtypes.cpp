// Errors, owning lists and value maps: ownership on every way out of the
// list, the key comparison, duplicates in sorted maps, Find on both kinds of
// map, exact messages and batched change events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ZqTypes.h"

using namespace zq;

namespace {

// Records its own destruction so the tests can see who freed what and when.
struct Tracked {
  // Keeps a reference to the log, so the vector must outlive every Tracked, those still held by a
  // list included.
  Tracked(std::vector<int>& log, int id) : log(log), id(id) {}
  ~Tracked() { log.push_back(id); }
  std::vector<int>& log;
  int id;
};

// Catching by reference keeps the real class, so the text tells an EListError from a plain
// Exception. When nothing is thrown, the returned text fails the caller's comparison. Exceptions
// of other types pass through.
template <class F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

}  // namespace

TEST(EZqError, CarriesCodeAndMessage) {
  EZqError e(1045, "Access denied");
  EXPECT_EQ(e.ErrorCode(), 1045);
  EXPECT_STREQ(e.what(), "Access denied");
  EXPECT_STREQ(e.ClassName(), "EZqError");
  EZqError negative(-1, "50% done %s");  // no formatting of its own
  EXPECT_EQ(negative.Message(), "50% done %s");
}

TEST(TZqObjectList, FreesOnDeleteRemoveReplaceClearAndDestruction) {
  std::vector<int> log;
  {
    TZqObjectList<Tracked> list;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list.Add(new Tracked(log, i)), i);
    EXPECT_EQ(list.Count(), 6);

    // Leaves the ids 0, 2, 3, 4, 5, which is why index 2 below holds id 3.
    list.Delete(1);
    EXPECT_EQ(log, (std::vector<int>{1}));
    Tracked* third = list[2];  // id 3
    // Remove returns the index the item had, and frees it.
    EXPECT_EQ(list.Remove(third), 2);
    EXPECT_EQ(log, (std::vector<int>{1, 3}));
    // Lives on the stack. Remove must leave an item it does not hold alone, or this one would be
    // destroyed twice.
    Tracked stranger(log, 99);
    EXPECT_EQ(list.Remove(&stranger), -1);
    EXPECT_EQ(log, (std::vector<int>{1, 3}));

    // The new item takes the place and the old one, id 0, is freed at once. The list is now 10, 2,
    // 4, 5.
    list.SetItem(0, std::make_unique<Tracked>(log, 10));
    EXPECT_EQ(log, (std::vector<int>{1, 3, 0}));

    // Ownership moves to out, so the log must not grow although the list gets shorter.
    std::unique_ptr<Tracked> out = list.Extract(list[1]);  // id 2, alive
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, 2);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(log, (std::vector<int>{1, 3, 0}));

    list.Clear();  // 10, 4, 5 freed last to first
    EXPECT_EQ(log, (std::vector<int>{1, 3, 0, 5, 4, 10}));
    EXPECT_EQ(list.Count(), 0);
    list.Add(new Tracked(log, 20));
    // A null entry is allowed and takes a place; freeing it logs nothing.
    list.Add(nullptr);
    list.Add(new Tracked(log, 21));
    // Emptied here so that the check after the block sees only what leaving the scope destroys.
    log.clear();
  }  // locals go in reverse: out, the stranger, then the list frees 21, (null), 20
  EXPECT_EQ(log, (std::vector<int>{2, 99, 21, 20}));
}

TEST(TZqObjectList, IndexErrors) {
  TZqObjectList<int> list;
  list.Add(new int(7));
  EXPECT_EQ(MessageOf([&] { list.Items(1); }), "EListError: List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { list.Delete(-1); }), "EListError: List index out of bounds (-1)");
  // An insert may go up to Count, which appends. With one item 1 is still valid and 3 is not.
  EXPECT_EQ(MessageOf([&] { list.Insert(3, std::make_unique<int>(1)); }),
            "EListError: List index out of bounds (3)");
  // The failed calls must not have changed the list.
  EXPECT_EQ(list.Count(), 1);
  list.Insert(1, std::make_unique<int>(8));
  list.Move(1, 0);
  std::vector<int> seen;
  for (int* p : list) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<int>{8, 7}));
}

TEST(TZqObjectList, NotifyHookSeesAddsExtractsAndDeletes) {
  struct Hooked : TZqObjectList<int> {
    std::vector<std::pair<int, TListNotification>> events;
    // Clears here because once this destructor is done, virtual calls from the base no longer
    // reach this Notify and events is gone.
    ~Hooked() override { Clear(); }
    // Reads the item, so the list has to call this for a deletion while the item still exists.
    void Notify(int* item, TListNotification action) override { events.emplace_back(*item, action); }
  } list;
  list.Add(new int(1));
  list.Add(new int(2));
  auto two = list.ExtractAt(1);
  list.Delete(0);
  using N = TListNotification;
  EXPECT_EQ(list.events, (std::vector<std::pair<int, N>>{{1, N::Added}, {2, N::Added}, {2, N::Extracted}, {1, N::Deleted}}));
}

// Letters fold to capitals, which also fixes the order around characters between the two cases:
// "a" against "_" is 0x41 - 0x5F = -30, while folding to small letters would give 2 and sort the
// other way. When one key is the start of the other, the shorter comes first.
TEST(CompareKeys, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(CompareKeys("abc", "ABC"), 0);
  EXPECT_LT(CompareKeys("ab", "abc"), 0);
  EXPECT_GT(CompareKeys("abc", "ab"), 0);
  EXPECT_EQ(CompareKeys("", ""), 0);
  // '_' (0x5F) lies between the folded capitals and the small letters.
  EXPECT_EQ(CompareKeys("a", "_"), 'A' - '_');
  EXPECT_NE(CompareKeys("\xC3\x89", "\xC3\xA9"), 0);  // "É" and "é" differ
  EXPECT_GT(CompareKeys("\xFF", "z"), 0);             // bytes compare unsigned
}

TEST(TIntValueStringList, SortedAddKeepsOrderAndRefusesDuplicates) {
  TIntValueStringList map;
  int index = 123;
  // On a miss Find still sets index: -1 in an unsorted map, the place where the key belongs in a
  // sorted one.
  EXPECT_FALSE(map.Find("x", index));
  EXPECT_EQ(index, -1);
  map.Sort();
  EXPECT_FALSE(map.Find("x", index));
  EXPECT_EQ(index, 0);

  // In a sorted map Add returns the place it chose: "from" goes before "select" at 0, "where" to
  // the end at 2, "group" between "from" and "select" at 1.
  EXPECT_EQ(map.Add("select", 1), 0);
  EXPECT_EQ(map.Add("from", 2), 0);
  EXPECT_EQ(map.Add("where", 3), 2);
  EXPECT_EQ(map.Add("group", 4), 1);
  EXPECT_EQ(map.Add("abc", 5), 0);
  // The key differs from "abc" only in case, so it counts as the same. The message shows it as
  // passed in.
  EXPECT_EQ(MessageOf([&] { map.Add("ABC", 6); }), "Exception: String \"ABC\" is already in the list");
  EXPECT_EQ(map.GetCount(), 5);
  std::vector<std::string> keys;
  for (int i = 0; i < map.GetCount(); ++i) keys.push_back(map.GetKey(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"abc", "from", "group", "select", "where"}));

  EXPECT_TRUE(map.Find("GROUP", index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(map.GetValue(index), 4);
  // "into" belongs after "group" at 2 and before "select" at 3, so the insertion point is 3.
  EXPECT_FALSE(map.Find("into", index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(MessageOf([&] { map.GetValue(5); }), "EListError: List index out of bounds (5)");
}

// Without sorting, Add appends and checks no keys. Find then goes by position, so the first of
// several equal keys wins.
TEST(TIntValueStringList, UnsortedKeepsDuplicatesAndFindsTheFirst) {
  TIntValueStringList map;
  EXPECT_EQ(map.Add("abc", 1), 0);
  EXPECT_EQ(map.Add("ABC", 2), 1);
  EXPECT_EQ(map.Add("\xC3\x89", 3), 2);
  EXPECT_EQ(map.Add("\xC3\xA9", 4), 3);
  int index;
  EXPECT_TRUE(map.Find("Abc", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(map.Find("\xC3\xA9", index));
  EXPECT_EQ(index, 3);

  // Sorting a map with duplicates: Find lands on one of them, Add refuses.
  map.Sort();
  EXPECT_TRUE(map.Find("abc", index));
  // Which of two equal keys the search meets is left open; callers must not count on the first one
  // once the map is sorted.
  EXPECT_TRUE(index == 0 || index == 1);
  EXPECT_EQ(CompareKeys(map.GetKey(index), "abc"), 0);
  EXPECT_EQ(MessageOf([&] { map.Add("aBc", 9); }), "Exception: String \"aBc\" is already in the list");
  EXPECT_EQ(map.GetCount(), 4);
}

// Sort counts as a change here, unlike in TStrValueStringList, where it reports nothing. The keys
// go from a, to b a, to a b when sorted, to b after the delete; "c" then follows at 1.
TEST(TIntValueStringList, ChangedAfterEveryChangeAndAssign) {
  struct Counting : TIntValueStringList {
    int changes = 0;
    void Changed() override { ++changes; }
  } map, copy;
  map.Add("a", 1);
  map.Insert(0, "b", 2);
  map.Sort();
  map.Delete(0);
  EXPECT_EQ(map.changes, 4);
  map.Add("c", 3);
  copy.Add("old", 0);
  // Drops "old" first, so only the two entries of map remain.
  copy.Assign(map);
  EXPECT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(copy.GetKey(0), "b");
  EXPECT_EQ(copy.GetValue(1), 3);
  EXPECT_FALSE(copy.Sorted());  // Assign adds; it does not copy the sorted flag
  copy.Clear();
  EXPECT_EQ(copy.GetCount(), 0);
}

TEST(TStrValueStringList, ValuesByKey) {
  TStrValueStringList map;
  map.Add("Content-Type", "text/html");
  map.Add("Host", "example.com");
  EXPECT_EQ(map.IndexOf("host"), 1);
  EXPECT_EQ(map.IndexOf("Accept"), -1);
  EXPECT_EQ(map.GetValue("CONTENT-TYPE"), "text/html");
  // A missing key and an empty value look the same here; IndexOf tells them apart.
  EXPECT_EQ(map.GetValue("missing"), "");
  // Changes the value of the entry found and keeps the key as first written, "Host".
  map.SetValue("host", "example.org");
  EXPECT_EQ(map.GetValueFromIndex(1), "example.org");
  EXPECT_EQ(map.GetKey(1), "Host");
  map.SetValue("Accept", "*/*");
  EXPECT_EQ(map.GetCount(), 3);
  EXPECT_EQ(map.GetKey(2), "Accept");

  map.Sort();
  EXPECT_EQ(map.GetKey(0), "Accept");
  EXPECT_EQ(MessageOf([&] { map.Add("accept", "x"); }), "Exception: String \"accept\" is already in the list");
  // SetValue of a new key appends even to a sorted map.
  map.SetValue("Age", "5");
  // By order "Age" would belong at 1, right after "Accept"; it lands at 3 instead.
  EXPECT_EQ(map.GetKey(3), "Age");
  map.Delete(3);
  EXPECT_EQ(MessageOf([&] { map.Delete(3); }), "EListError: List index out of bounds (3)");
}

TEST(TStrValueStringList, BatchedChangesFireOnce) {
  // Declared outside the block because the handler writes to it and the count is read after the
  // map is gone.
  int calls = 0;
  const TStrValueStringList* sender = nullptr;
  {
    TStrValueStringList map;
    map.OnChange = [&](TStrValueStringList& s) {
      ++calls;
      sender = &s;
    };
    map.Add("a", "1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sender, &map);
    map.Sort();  // no notification
    EXPECT_EQ(calls, 1);

    calls = 0;
    // Holds notifications back until EndUpdate. The three changes leave just "b", which is what
    // target receives below.
    map.BeginUpdate();
    map.Add("b", "2");
    map.SetValue("a", "3");
    map.Delete(0);
    EXPECT_EQ(calls, 0);
    map.EndUpdate();
    EXPECT_EQ(calls, 1);

    TStrValueStringList target;
    int targetCalls = 0;
    target.OnChange = [&](TStrValueStringList&) { ++targetCalls; };
    target.Add("stale", "x");
    // Reset after the setup, so the 1 below covers the whole of AssignTo, removal of "stale"
    // included.
    targetCalls = 0;
    map.AssignTo(target);
    EXPECT_EQ(targetCalls, 1);
    ASSERT_EQ(target.GetCount(), 1);
    EXPECT_EQ(target.GetKey(0), "b");
    // The map still holds "b" here, so its destruction has something to drop.
    calls = 0;
  }
  EXPECT_EQ(calls, 0);  // destruction reports nothing
}

TEST(TStrValueStringList, CheckItemVetoesAndAssignStillEndsTheBatch) {
  struct NoEmpty : TStrValueStringList {
    // Runs before an entry is stored, so throwing keeps the entry out and the count unchanged.
    void CheckItem(const std::string& key, const std::string&) override {
      if (key.empty()) throw Exception("empty key");
    }
  } target;
  int calls = 0;
  target.OnChange = [&](TStrValueStringList&) { ++calls; };
  EXPECT_EQ(MessageOf([&] { target.Add("", "v"); }), "Exception: empty key");
  EXPECT_EQ(target.GetCount(), 0);

  // A plain map without the veto, so it accepts the empty key that target refuses.
  TStrValueStringList source;
  source.Add("k", "v");
  source.Add("", "bad");
  EXPECT_EQ(MessageOf([&] { target.Assign(source); }), "Exception: empty key");
  // Assign does not roll back: "k" was added before the second entry was refused, and it stays.
  EXPECT_EQ(target.GetCount(), 1);
  EXPECT_EQ(calls, 1);  // the batch ended despite the veto
  target.Add("after", "x");
  EXPECT_EQ(calls, 2);  // and the counter is back at zero
}
