// Smart fetch over a synthetic server table: the field-description and key
// statements, rows read by key as they are visited (parameters in marker
// order, the user's values kept), a row gone from the server, closing back
// to the user's text; state 0 leaves the record set as it was; the
// encryption hook refuses encrypted fields without an encryptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "GenTestKit.h"

namespace zqtest {
namespace {

// Answers the statements smart fetch runs from a table of (id, name, val):
// the key query with ids only, the data query with the rows whose ids are
// bound to its row parameters.
class TSmartRecordSet : public TRowsRecordSet {
 public:
  TSmartRecordSet() { specs = {{"id", dtInt32, 0, true}, {"name", dtString, 20}, {"val", dtInt32}}; }
  void ExecuteCommand(int32_t iters, int32_t offset) override {
    TRowsRecordSet::ExecuteCommand(iters, offset);
    rows.clear();
    next = 0;
    TZqCommand* cmd = GetCommand();
    if (SmartFetchState == 2 || SmartFetchState == 0) {
      for (int id : table) rows.push_back({Variant::Integer(id), SmartFetchState ? Variant::Null() : Name(id)});
    } else if (SmartFetchState == 3) {
      std::set<int> asked;
      for (int i = 0; i < cmd->Params.Count(); ++i)
        if (cmd->Params.Items(i)->GetName().rfind("P_", 0) == 0) asked.insert(cmd->Params.Items(i)->GetValue().ToInt32());
      // Answered in an order of the server's own.
      for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (asked.count(*it)) rows.push_back({Variant::Integer(*it), Name(*it), Variant::Integer(*it * 2)});
    }
  }
  bool SmartFetchResultMatches() override { return !describesOther; }
  bool describesOther = false;
  static Variant Name(int id) { return Variant::String("n" + std::to_string(id)); }
  std::vector<int> table;
};

struct SmartFixture {
  SmartFixture() {
    rs = TZqRecordSet::Create<TSmartRecordSet>();
    for (int i = 0; i < 60; ++i) rs->table.push_back(i);
    rs->SetSQL("SELECT id, name, val FROM t WHERE val >= :v");
    rs->GetCommand()->Params.FindParam("v")->SetValue(Variant::Integer(0));
    rs->SetProp(propKeyFields, Variant::String("id"));
    rs->SetProp(propFetchAll, Variant::Boolean(true));
  }
  TKitCommand& Cmd() { return static_cast<TKitCommand&>(*rs->GetCommand()); }
  // Visits record n (0-based): its values after the refresh by key.
  std::string Visit(int n) {
    rs->SetToBegin();
    for (int i = 0; i <= n; ++i) rs->GetNextRecord(nullptr);
    rs->RefreshRecord(Item::Record(rs->GetCurrentItem()), false);
    uint8_t* rec = rs->AllocRecBuf();
    rs->GetRecord(rec);
    Variant id, name, val;
    rs->GetFieldAsVariant(rs->Field("id"), rec, id);
    rs->GetFieldAsVariant(rs->Field("name"), rec, name);
    rs->GetFieldAsVariant(rs->Field("val"), rec, val);
    rs->FreeComplexFields(rec, true);
    TData::FreeRecBuf(rec);
    return id.ToAnsiString() + "/" + (name.IsNull() ? "null" : name.ToAnsiString()) + "/" +
           (val.IsNull() ? "null" : val.ToAnsiString());
  }
  std::unique_ptr<TSmartRecordSet> rs;
};

TEST(SmartFetch, KeysFirstThenDataByKey) {
  SmartFixture fx;
  fx.rs->SmartFetchState = 1;
  fx.rs->Open();
  EXPECT_EQ(fx.rs->SmartFetchState, 3);
  EXPECT_EQ(fx.rs->SavedSQL, "SELECT id, name, val FROM t WHERE val >= :v");
  ASSERT_EQ(fx.Cmd().executed.size(), 1u);  // the key query; the first statement only describes
  EXPECT_EQ(fx.Cmd().executed[0], "SELECT id FROM t WHERE val >= ?");
  EXPECT_EQ(fx.rs->GetRecordCount(), 60);

  EXPECT_EQ(fx.Visit(0), "0/n0/0");
  ASSERT_EQ(fx.Cmd().executed.size(), 2u);
  std::string expected = "SELECT id, name, val FROM t WHERE (val >= ?) AND (";
  for (int i = 0; i < 25; ++i) expected += (i ? " OR " : "") + std::string("(id=?)");
  EXPECT_EQ(fx.Cmd().executed[1], expected + ") ");
  // The user's parameter first, with its value, then the row keys.
  TParamDescs& params = fx.Cmd().Params;
  ASSERT_EQ(params.Count(), 26);
  EXPECT_EQ(params.Items(0)->GetName(), "v");
  EXPECT_EQ(params.Items(0)->GetValue().ToInt32(), 0);
  EXPECT_EQ(params.Items(25)->GetName(), "P_24_id");
  EXPECT_EQ(params.Items(25)->GetValue().ToInt32(), 24);

  EXPECT_EQ(fx.Visit(24), "24/n24/48");  // loaded with the first run
  EXPECT_EQ(fx.Cmd().executed.size(), 2u);
  EXPECT_EQ(fx.Visit(40), "40/n40/80");  // a new run from row 40
  EXPECT_EQ(fx.Cmd().executed.size(), 3u);
  EXPECT_EQ(params.Count(), 26);  // rows 40 to 59, then back to 35, and the user's parameter
  EXPECT_EQ(params.Items(1)->GetName(), "P_0_id");
  EXPECT_EQ(params.Items(1)->GetValue().ToInt32(), 35);
  EXPECT_EQ(fx.Visit(30), "30/n30/60");  // forward to 34, then back to 25
  EXPECT_EQ(fx.Cmd().executed.size(), 4u);
  EXPECT_EQ(fx.Visit(25), "25/n25/50");
  EXPECT_EQ(fx.Cmd().executed.size(), 4u);

  fx.rs->Close();
  EXPECT_EQ(fx.rs->SmartFetchState, 1);
  EXPECT_EQ(fx.Cmd().UserSQL(), "SELECT id, name, val FROM t WHERE val >= :v");
  EXPECT_EQ(fx.Cmd().SQL, "SELECT id, name, val FROM t WHERE val >= ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Items(0)->GetName(), "v");
  EXPECT_TRUE(fx.rs->SavedSQL.empty());
}

TEST(SmartFetch, RowsGoneFromTheServerAreRemoved) {
  SmartFixture fx;
  fx.rs->SmartFetchState = 1;
  fx.rs->Open();
  int removed = 0;
  fx.rs->OnItemsRemoved = [&](TZqRecordSet&, int n) { removed += n; };
  fx.rs->table.erase(std::remove_if(fx.rs->table.begin(), fx.rs->table.end(), [](int id) { return id == 3 || id == 5; }),
                     fx.rs->table.end());
  EXPECT_EQ(KitMessageOf([&] { fx.Visit(3); }), "ESmartFetchError: Record is not found");
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(fx.rs->GetRecordCount(), 58);
  EXPECT_EQ(fx.Visit(3), "4/n4/8");  // the rows moved up
  fx.rs->describesOther = true;
  EXPECT_EQ(KitMessageOf([&] { fx.Visit(40); }),
            "Exception: Fields of received result set do not correspond to fields of source dataset");
  fx.rs->Close();
}

TEST(SmartFetch, StateErrors) {
  SmartFixture fx;
  fx.rs->SmartFetchState = 7;
  EXPECT_EQ(KitMessageOf([&] { fx.rs->SetSmartFetchSQL(nullptr, 0); }),
            "Exception: Internal error in TZqRecordSet.SetSmartFetchSQL.\r\nInvalid FSmartFetchState: 7");
  fx.rs->SmartFetchState = 1;
  fx.rs->Open();
  fx.rs->SmartFetchState = 3;
  EXPECT_EQ(KitMessageOf([&] { fx.rs->SetSmartFetchSQL(fx.rs->FirstItem, 0); }),
            "ESmartFetchError: There is no data to fetch");
  fx.rs->Close();

  // A statement that is no query has no key query: the open fails and the
  // user's text comes back.
  SmartFixture upd;
  upd.rs->SetSQL("UPDATE t SET val = :v");
  upd.rs->GetCommand()->Params.FindParam("v")->SetValue(Variant::Integer(1));
  upd.rs->SmartFetchState = 1;
  EXPECT_EQ(KitMessageOf([&] { upd.rs->Open(); }), "ESmartFetchError: Only SELECT statement is allowed");
  EXPECT_EQ(upd.Cmd().UserSQL(), "UPDATE t SET val = :v");
  EXPECT_TRUE(upd.rs->SavedSQL.empty());
}

TEST(SmartFetch, StateZeroIsAnOrdinaryOpen) {
  SmartFixture fx;
  fx.rs->Open();
  EXPECT_EQ(fx.rs->SmartFetchState, 0);
  EXPECT_EQ(fx.rs->SmartFetchInfo, nullptr);
  EXPECT_EQ(fx.Cmd().executed, (std::vector<std::string>{"SELECT id, name, val FROM t WHERE val >= ?"}));
  EXPECT_EQ(fx.Visit(7), "7/n7/null");  // no refresh by key: the values as fetched
  EXPECT_EQ(fx.Cmd().executed.size(), 1u);
  fx.rs->Close();
  // The command holds the user's text; the record set keeps no copy.
  EXPECT_TRUE(fx.rs->SavedSQL.empty());
  EXPECT_EQ(fx.Cmd().UserSQL(), "SELECT id, name, val FROM t WHERE val >= :v");
}

TEST(SmartFetch, EncryptedFieldsNeedAnEncryptor) {
  SmartFixture fx;
  fx.rs->SetProp(propEncryptedFields, Variant::String("name"));
  EXPECT_EQ(KitMessageOf([&] { fx.rs->Open(); }),
            "Exception: The record set lists encrypted fields but has no encryptor: name");
  EXPECT_FALSE(fx.rs->Active);
  fx.rs->SetProp(propEncryptedFields, Variant::String(" "));
  fx.rs->Open();
  EXPECT_TRUE(fx.rs->Active);
}

}  // namespace
}  // namespace zqtest
