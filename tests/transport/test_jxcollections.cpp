// Collections and persistent lists of the secure library, stream ranges
// and WriteLine: the name-list of a collection, change notifications,
// class checks with both class names in the message, assignment (also to
// itself) and the bare line feed of key-file lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CLRClasses.h"
#include "transport/JxUtils.h"

using namespace zq;

namespace {

// Checks collections, persistent object lists, stream ranges and line writing through small
// classes made for these tests. TNameItem supplies a collection with named items that report their
// changes. TOid, its descendant TPolicy and the unrelated TName give a list one class it expects,
// one it must accept and one it must refuse. ErrorOf turns a thrown EJxError into its message and,
// on request, its code, so the tests can compare errors as plain values.
class TNameItem : public TJxCollectionItem {
  ZQ_CLASS(TNameItem, TJxCollectionItem)

 public:
  std::string GetAsString() const override { return name_; }
  void SetAsString(std::string_view text) override {
    name_ = text;
    // Called after the name is stored, so a change handler sees the new text. Without it a rename
    // would go unnoticed by the collection.
    Changed();
  }

 private:
  std::string name_;
};

class TOid : public TJxPersistent {
  ZQ_CLASS(TOid, TJxPersistent)

 public:
  explicit TOid(std::string v = {}) : value(std::move(v)) {}
  std::unique_ptr<TJxPersistent> Clone() const override { return std::make_unique<TOid>(value); }
  void Assign(const TJxPersistent* source) override {
    // The cast gives null for a null source and for a wrong class alike, so one test covers both.
    // AssignError has to throw, since the next line reads through `other`.
    auto* other = dynamic_cast<const TOid*>(source);
    if (!other) AssignError(source);
    value = other->value;
  }
  std::string value;
};

class TPolicy : public TOid {
  ZQ_CLASS(TPolicy, TOid)

 public:
  using TOid::TOid;
  // Needed although nothing is added to TOid: the inherited Clone would make a plain TOid, and a
  // copied list would lose the item's class.
  std::unique_ptr<TJxPersistent> Clone() const override { return std::make_unique<TPolicy>(value); }
};

class TName : public TJxPersistent {
  ZQ_CLASS(TName, TJxPersistent)

 public:
  std::unique_ptr<TJxPersistent> Clone() const override { return std::make_unique<TName>(); }
  void Assign(const TJxPersistent* source) override {
    if (!dynamic_cast<const TName*>(source)) AssignError(source);
  }
};

class TOidList : public TJxPersistentObjectList {
  ZQ_CLASS(TOidList, TJxPersistentObjectList)

 public:
  const TClassInfo* GetItemClass() const override { return &TOid::kZqClassInfo; }
  // The unchecked cast relies on the list having refused anything that is not a TOid when it was
  // added.
  const TOid* Oid(int i) const { return static_cast<const TOid*>(GetItem(i)); }
};

// Other exception types pass through. When nothing is thrown `code` keeps its old value, so a code
// is only meaningful together with the message.
template <class F>
std::string ErrorOf(F&& f, TJxErrorCode* code = nullptr) {
  try {
    f();
  } catch (const EJxError& e) {
    if (code) *code = e.ErrorCode();
    return e.Message();
  }
  return "(no error)";
}

}  // namespace

TEST(JxCollection, NameListAndNotifications) {
  TJxCollection ciphers(nullptr, TJxCollection::ItemClassOf<TNameItem>());
  int changes = 0;
  ciphers.OnChanged = [&](TJxCollection* sender) {
    EXPECT_EQ(sender, &ciphers);
    ++changes;
  };
  EXPECT_EQ(ciphers.GetAsString(), "");
  // Every pass notifies twice, once for Add and once for the rename, which gives 3 x 2 = 6
  // changes.
  for (const char* name : {"aes256-ctr", "aes192-ctr", "aes128-ctr"}) ciphers.Add()->SetAsString(name);
  EXPECT_EQ(ciphers.GetAsString(), "aes256-ctr,aes192-ctr,aes128-ctr");
  EXPECT_EQ(changes, 6);  // each add and each rename
  EXPECT_EQ(ciphers.Items(2)->Index(), 2);
  EXPECT_EQ(ciphers.Items(1)->Collection(), &ciphers);
  EXPECT_NE(dynamic_cast<TNameItem*>(ciphers.Items(0)), nullptr);

  // The delete, the add and the rename up to EndUpdate are held back and reported as one change,
  // taking the count from 6 to 7.
  ciphers.BeginUpdate();
  ciphers.Delete(0);
  ciphers.Add()->SetAsString("chacha20-poly1305@openssh.com");
  EXPECT_EQ(changes, 6);
  ciphers.EndUpdate();
  EXPECT_EQ(changes, 7);
  EXPECT_EQ(ciphers.GetAsString(), "aes192-ctr,aes128-ctr,chacha20-poly1305@openssh.com");

  ciphers.Clear();
  // Clearing three items counts as one change, not three.
  EXPECT_EQ(changes, 8);
  EXPECT_EQ(ciphers.Count(), 0);
  EXPECT_THROW(ciphers.Items(0), Exception);
  EXPECT_THROW(ciphers.Delete(-1), Exception);
}

TEST(JxPersistent, ListsCheckClassesAndAssign) {
  TOidList list;
  list.Add(std::make_unique<TOid>("1.2.3"));
  list.Add(std::make_unique<TPolicy>("2.5.29.32.0"));  // a descendant is accepted
  EXPECT_EQ(list.GetCount(), 2);

  std::unique_ptr<TJxPersistent> sibling = std::make_unique<TName>();
  TJxErrorCode code = seSuccess;
  // std::move is only a cast; the pointer leaves `sibling` only if Add takes it, so a refusal must
  // come before that.
  EXPECT_EQ(ErrorOf([&] { list.Add(std::move(sibling)); }, &code),
            "Invalid object class: TOid expected instead of TName");
  EXPECT_EQ(code, seInvalidObjectClass);
  EXPECT_NE(sibling, nullptr);  // refused: the caller still owns it
  EXPECT_EQ(list.GetCount(), 2);
  std::unique_ptr<TJxPersistent> none;
  EXPECT_EQ(ErrorOf([&] { list.Add(std::move(none)); }, &code), "Invalid input arguments");

  // Assignment clones in order; to itself it keeps every item.
  TOidList copy;
  // Must be gone after the assignment: a count of 3 would mean the items were appended.
  copy.Add(std::make_unique<TOid>("old"));
  copy.Assign(&list);
  ASSERT_EQ(copy.GetCount(), 2);
  EXPECT_EQ(copy.Oid(0)->value, "1.2.3");
  EXPECT_STREQ(copy.GetItem(1)->ClassName(), "TPolicy");
  EXPECT_NE(copy.GetItem(0), list.GetItem(0));
  // A list that emptied itself before cloning from its source would end up with 0 items here.
  list.Assign(&list);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(ErrorOf([&] { list.Assign(nullptr); }, &code), "Invalid input arguments");
  EXPECT_EQ(code, seInvalidInputArgs);

  TOid oid;
  TName name;
  EXPECT_EQ(ErrorOf([&] { oid.Assign(&name); }, &code), "Cannot assign a TName to a TOid");
  EXPECT_EQ(code, seAssignError);
  EXPECT_EQ(ErrorOf([&] { oid.Assign(nullptr); }), "Cannot assign a nil to a TOid");
}

TEST(JxStreamInfo, RangesAndWriteLine) {
  MemoryStream stream;
  TJxStreamInfo info(&stream, 5, 10);
  TJxStreamInfo other;
  other.Assign(&info);
  EXPECT_EQ(other.Stream, &stream);
  EXPECT_EQ(other.Position, 5);
  EXPECT_EQ(other.Count, 10);
  other.AssignRecord(TJxStreamRange{nullptr, 1, 2});
  EXPECT_EQ(other.Stream, nullptr);
  EXPECT_EQ(other.Count, 2);
  EXPECT_EQ(ErrorOf([&] { other.Assign(nullptr); }), "Invalid input arguments");

  TStreamUtils::WriteLine(stream, "");
  EXPECT_EQ(stream.Length(), 1);
  TStreamUtils::WriteLine(stream, "-----BEGIN PUBLIC KEY-----");
  TStreamUtils::WriteLine(stream, "caf\xC3\xA9");
  const TBytes& b = stream.GetBuffer();
  // The range stops at Length() instead of taking the whole buffer: 1 + 27 + 6 = 34 bytes, with
  // the two-byte é passed through unchanged.
  EXPECT_EQ(std::string(b.begin(), b.begin() + stream.Length()), "\n-----BEGIN PUBLIC KEY-----\ncaf\xC3\xA9\n");
}
