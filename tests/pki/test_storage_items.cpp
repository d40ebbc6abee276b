// Storage items and lists over a small storage back end that keeps copies
// of the items it is given and counts its calls: lazy loading, adding with
// its checks, moving between lists, renaming, removing, clearing, the
// read-only refusal, the PEM body reader and the line writer, and two
// threads moving items between two lists in opposite directions (the fixed
// lock order keeps them from deadlocking).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "crypto/ErrorCodeOf.h"
#include "pki/JxStorage.h"

using namespace zq;
using namespace zqtest;

namespace {

// Keeps a detached copy of every saved item under its name (names compare
// without letter case, as the lists do).
class TCopyStorage : public TJxStorage {
 public:
  ~TCopyStorage() override { Invalidate(); }

  int Loads = 0, Saves = 0, Deletes = 0, Renames = 0;
  std::map<std::string, std::unique_ptr<TJxStorageItem>> Stored;

 protected:
  static std::string Fold(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  void InternalLoad(TJxStorageItem* item) override {
    ++Loads;
    auto it = Stored.find(Fold(item->Name()));
    if (it == Stored.end()) return;
    item->SetLoading(true);
    item->InternalAssign(*it->second);
    item->SetLoading(false);
  }
  void InternalSave(TJxStorageItem* item) override {
    ++Saves;
    Stored[Fold(item->Name())] = item->Clone();
  }
  void InternalDelete(TJxStorageItem* item) override {
    ++Deletes;
    Stored.erase(Fold(item->Name()));
  }
  void InternalRename(TJxStorageItem* item, const std::string& newName, bool mustExist) override {
    ++Renames;
    auto it = Stored.find(Fold(item->Name()));
    if (it == Stored.end()) {
      if (mustExist) throw EJxError(seObjectNotFound);
      return;
    }
    std::unique_ptr<TJxStorageItem> moved = std::move(it->second);
    Stored.erase(it);
    Stored[Fold(newName)] = std::move(moved);
  }
  void InternalGetNames(TJxStorageItemClass itemClass, TJxStorageNames& names) override {
    for (const auto& [name, item] : Stored)
      if (IsClass(item.get(), itemClass->Info)) names.push_back({item->Name(), nullptr});
  }
  void InternalClear() override { Stored.clear(); }
};

class TNotAKey : public TJxStorageItem {
  ZQ_CLASS(TNotAKey, TJxStorageItem)
 public:
  using TJxStorageItem::TJxStorageItem;
  TJxStorageItemClass GetItemClass() const override { return StorageItemClassOf<TNotAKey>(); }
};

std::unique_ptr<TJxKey> NewKey(const std::string& name) {
  auto key = std::make_unique<TJxKey>();
  key->GenerateEC(TJxECName::x25519);
  key->SetName(name);
  return key;
}

}  // namespace

TEST(StorageList, AddFindAndLazyLoad) {
  TCopyStorage storage;
  TJxKeyList* keys = storage.GetKeys();
  auto owned = NewKey("Alpha");
  TJxKey* alpha = owned.get();
  keys->Add(owned.release());
  EXPECT_EQ(storage.Saves, 1);
  EXPECT_EQ(keys->FindKey("ALPHA"), alpha);  // letter case ignored
  EXPECT_EQ(alpha->List(), keys);

  // A fresh set of lists lists the name only; the first access loads it.
  storage.Invalidate();
  keys = storage.GetKeys();
  ASSERT_EQ(keys->GetCount(), 1);
  EXPECT_EQ(keys->GetName(0), "Alpha");
  const int loads = storage.Loads;
  TJxKey* loaded = keys->FindKey("alpha");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(storage.Loads, loads + 1);
  EXPECT_TRUE(loaded->Ready());
  EXPECT_TRUE(loaded->GetIsPrivate());
  EXPECT_EQ(keys->FindKey("alpha"), loaded);  // loaded once
  EXPECT_EQ(storage.Loads, loads + 1);
  EXPECT_EQ(keys->FindKey("beta"), nullptr);
}

TEST(StorageList, AddChecks) {
  TCopyStorage storage;
  TJxKeyList* keys = storage.GetKeys();
  // A key without data cannot be made ready: refused, list unchanged.
  TJxKey empty;
  empty.SetName("empty");
  try {
    keys->Add(&empty);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seStorageNoSet);
    EXPECT_STREQ(e.what(), "Storage is no set");
  }
  EXPECT_EQ(keys->GetCount(), 0);
  EXPECT_EQ(empty.List(), nullptr);

  auto unnamed = NewKey("");
  EXPECT_EQ(CodeOf([&] { keys->Add(unnamed.get()); }), seObjNameMissing);
  auto first = NewKey("dup");
  keys->Add(first.release());
  auto second = NewKey("DUP");
  EXPECT_EQ(CodeOf([&] { keys->Add(second.get()); }), seDuplicateObjName);

  TNotAKey other;
  try {
    keys->Add(&other);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seInvalidObjectClass);
    EXPECT_STREQ(e.what(), "Invalid object class: TJxKey expected instead of TNotAKey");
  }
  EXPECT_EQ(keys->GetCount(), 1);

  storage.SetReadOnly(true);
  keys = storage.GetKeys();
  auto third = NewKey("third");
  EXPECT_EQ(CodeOf([&] { keys->Add(third.get()); }), seChangingReadOnlyStorage);
}

TEST(StorageList, MoveBetweenListsLeavesACopy) {
  TCopyStorage a, b;
  auto owned = NewKey("moving");
  TJxKey* key = owned.get();
  a.GetKeys()->Add(owned.release());
  key->SetList(b.GetKeys());
  EXPECT_EQ(key->List(), b.GetKeys());
  EXPECT_EQ(b.GetKeys()->FindKey("moving"), key);
  TJxKey* copy = a.GetKeys()->FindKey("moving");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, key);
  EXPECT_TRUE(copy->IsEqual(key));
  EXPECT_EQ(copy->List(), a.GetKeys());
}

TEST(StorageList, RenameRemoveAndClear) {
  TCopyStorage storage;
  TJxKeyList* keys = storage.GetKeys();
  auto k1 = NewKey("one");
  auto k2 = NewKey("two");
  TJxKey* one = k1.get();
  TJxKey* two = k2.get();
  keys->Add(k1.release());
  keys->Add(k2.release());

  one->SetName("one");  // same name: nothing
  EXPECT_EQ(storage.Renames, 0);
  EXPECT_EQ(CodeOf([&] { one->SetName("TWO"); }), seDuplicateObjName);
  EXPECT_EQ(one->Name(), "one");
  one->SetName("uno");
  EXPECT_EQ(storage.Renames, 1);
  EXPECT_EQ(keys->FindKey("uno"), one);
  EXPECT_EQ(keys->IndexOfName("one"), -1);
  EXPECT_EQ(storage.Stored.count("uno"), 1u);

  // Removing deletes the stored item and detaches the object.
  keys->Remove(two);
  EXPECT_EQ(storage.Deletes, 1);
  EXPECT_EQ(two->List(), nullptr);
  EXPECT_EQ(keys->GetCount(), 1);
  std::unique_ptr<TJxKey> detached(two);
  // An item that is not listed only loses its list reference.
  keys->Remove(detached.get());
  EXPECT_EQ(storage.Deletes, 1);

  // Detaching keeps the name: the list loads a fresh object on next access.
  one->SetList(nullptr);
  std::unique_ptr<TJxKey> gone(one);
  TJxKey* again = keys->FindKey("uno");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, one);
  EXPECT_TRUE(again->IsEqual(one));

  keys->Clear();
  EXPECT_EQ(keys->GetCount(), 0);
  EXPECT_TRUE(storage.Stored.empty());
}

TEST(StorageItem, ReadPEMBody) {
  std::string body;
  size_t end = 99;
  TJxStorageItem::ReadPEMBody("CERTIFICATE", "no armour here", body, end);
  EXPECT_EQ(body, "");
  EXPECT_EQ(end, 0u);
  const std::string text = "junk\n-----BEGIN X-----\r\n  Proc-Type: 4\nQUJD\n \n-----END X-----\ntail";
  TJxStorageItem::ReadPEMBody("X", text, body, end);
  EXPECT_EQ(body, "Proc-Type: 4\nQUJD");
  EXPECT_EQ(text.substr(end - 1), "\ntail");
  EXPECT_EQ(CodeOf([&] { TJxStorageItem::ReadPEMBody("X", "-----BEGIN X-----\nQUJD\n", body, end); }),
            seUnexpectedEndStorageContent);
  // The label is matched exactly.
  TJxStorageItem::ReadPEMBody("x", text, body, end);
  EXPECT_EQ(end, 0u);
}

TEST(StorageItem, WriteLines) {
  TJxKey item;
  const std::string text(130, 'A');
  MemoryStream plain;
  item.WriteLines(plain, text, false, 64);
  MemoryStream cont;
  item.WriteLines(cont, text, true, 64);
  auto contents = [](MemoryStream& s) {
    std::string out(static_cast<size_t>(s.Length()), '\0');
    s.SetPosition(0);
    s.Read(out.data(), 0, s.Length());
    return out;
  };
  EXPECT_EQ(contents(plain), std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n" + "AA\n");
  EXPECT_EQ(contents(cont), std::string(63, 'A') + "\\\n" + std::string(63, 'A') + "\\\n" + "AAAA\n");
  // Far more than the 64 KiB buffer.
  MemoryStream big;
  item.WriteLines(big, std::string(200000, 'B'), false, 64);
  EXPECT_EQ(big.Length(), 200000 + (200000 + 63) / 64);
}

// Two threads move items between two lists in opposite directions: each
// move locks both lists and then the item, so neither waits for the other
// forever.
TEST(StorageList, OppositeMovesDoNotDeadlock) {
  TCopyStorage a, b;
  auto ka = NewKey("ka");
  auto kb = NewKey("kb");
  TJxKey* fromA = ka.get();
  TJxKey* fromB = kb.get();
  a.GetKeys()->Add(ka.release());
  b.GetKeys()->Add(kb.release());
  auto mover = [](TJxKey* key, TJxKeyList* x, TJxKeyList* y) {
    for (int i = 0; i < 200; ++i) {
      // The copy left behind takes the name, so drop it before moving back.
      TJxKeyList* to = (i % 2 == 0) ? y : x;
      if (TJxStorageItem* copy = to->FindItem(key->Name())) {
        to->Remove(copy);
        delete copy;
      }
      key->SetList(to);
    }
  };
  std::thread t1(mover, fromA, a.GetKeys(), b.GetKeys());
  std::thread t2(mover, fromB, b.GetKeys(), a.GetKeys());
  t1.join();
  t2.join();
  EXPECT_EQ(fromA->List(), a.GetKeys());
  EXPECT_EQ(fromB->List(), b.GetKeys());
}
