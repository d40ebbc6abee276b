// A record set over rows given as Variants, with a field list of the test's
// choosing, and a generator service that hands out the test's old and new
// record buffers and query texts: the fixture of the SQL generator, smart
// fetch and metadata tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AccessTestKit.h"
#include "access/DASQLGenerator.h"

namespace zqtest {

struct FieldSpec {
  const char* name;
  uint16_t type;
  int length = 0;
  bool key = false;
  bool autoIncrement = false;
  bool readOnly = false;
  int table = 0;  // index in the tables list, -1 for none
  const char* actualName = nullptr;
};

class TRowsRecordSet : public TZqRecordSet {
 public:
  void CreateCommand() override { SetCommand(std::make_unique<TKitCommand>()); }
  void CreateFieldDescs() override {
    int no = 0;
    for (const FieldSpec& s : specs) {
      TFieldDesc* f = CreateFieldDesc();
      f->Name = s.name;
      f->ActualName = s.actualName ? s.actualName : s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      f->FieldNo = static_cast<uint16_t>(++no);
      f->Size = GetFieldDataSize(s.type, s.length);
      f->IsKey = s.key;
      f->IsAutoIncrement = s.autoIncrement;
      f->ReadOnly = s.readOnly;
      if (s.table >= 0 && s.table < GetTablesInfo()->GetCount())
        static_cast<TZqFieldDesc*>(f)->TableInfo = GetTablesInfo()->GetItem(s.table);
      FieldDescs->Add(f);
    }
  }
  void FetchBlock(TBlockHeader* block, bool, int& count) override {
    count = 0;
    while (count < FetchRows) {
      if (next >= rows.size()) {
        GetCommand()->SetCursorState(curFetched);
        return;
      }
      uint8_t* rec = Item::Record(BlockManager->ItemAt(block, count));
      InitRecord(rec);
      Fill(rec, rows[next]);
      ++next;
      ++count;
    }
  }
  // Puts one row's values into rec (Null for a missing value).
  void Fill(uint8_t* rec, const std::vector<Variant>& values) {
    for (int i = 0; i < FieldDescs->Count(); ++i)
      PutFieldAsVariant(FieldDescs->Items(i), rec, i < static_cast<int>(values.size()) ? values[i] : Variant::Null());
  }
  TFieldDesc* Field(const char* name) { return FindField(name); }

  std::vector<FieldSpec> specs;
  std::vector<std::vector<Variant>> rows;
  size_t next = 0;
};

class TTestService : public TSQLGeneratorService {
 public:
  uint8_t* GetOldRecordBuffer() override { return oldRecord; }
  uint8_t* GetNewRecordBuffer() override { return newRecord; }
  std::string GetUserSQL() override { return userSQL; }
  std::string GetFinalSQL() override { return finalSQL; }
  std::string GetFilterSQL() override { return {}; }
  bool ParamNameInUse(const std::string& name) override { return name == inUse; }

  uint8_t* oldRecord = nullptr;
  uint8_t* newRecord = nullptr;
  std::string userSQL;
  std::string finalSQL;
  std::string inUse;
};

inline std::unique_ptr<TSQLGeneratorService> NewTestService() { return std::make_unique<TTestService>(); }

// A record set opened over rows, with the named tables (name, alias) and a
// generator bound to it; old and new buffers owned by the fixture.
struct GenFixture {
  GenFixture(std::vector<FieldSpec> specs, std::vector<std::pair<std::string, std::string>> tables,
             std::vector<std::vector<Variant>> rows = {}) {
    rs = TZqRecordSet::Create<TRowsRecordSet>();
    rs->specs = std::move(specs);
    rs->rows = std::move(rows);
    for (auto& [name, alias] : tables) {
      TZqTableInfo* t = rs->GetTablesInfo()->Add();
      t->SetTableName(name);
      t->SetTableAlias(alias);
    }
    rs->SetSQL("SELECT * FROM t");
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->Open();
    rs->GetUpdatingKeyInfo();
    gen = std::make_unique<TDASQLGenerator>(&NewTestService);
    gen->SetRecordSet(rs.get());
    oldRec = rs->AllocRecBuf();
    newRec = rs->AllocRecBuf();
    rs->InitRecord(oldRec);
    rs->InitRecord(newRec);
    Service().oldRecord = oldRec;
    Service().newRecord = newRec;
  }
  ~GenFixture() {
    rs->FreeComplexFields(oldRec, true);
    rs->FreeComplexFields(newRec, true);
    TData::FreeRecBuf(oldRec);
    TData::FreeRecBuf(newRec);
  }
  TTestService& Service() { return static_cast<TTestService&>(*gen->GetService()); }
  void SetOld(const std::vector<Variant>& v) { rs->Fill(oldRec, v); }
  void SetNew(const std::vector<Variant>& v) { rs->Fill(newRec, v); }
  std::string Generate(int type, bool modifiedOnly = false, int index = -1) {
    return gen->GenerateSQL(params, type, modifiedOnly, index);
  }
  std::vector<std::string> ParamNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i)->ParamName);
    return names;
  }

  std::unique_ptr<TRowsRecordSet> rs;
  std::unique_ptr<TDASQLGenerator> gen;
  TDAParamsInfo params;
  uint8_t* oldRec = nullptr;
  uint8_t* newRec = nullptr;
};

}  // namespace zqtest
