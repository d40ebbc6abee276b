// Mapped reads of MySQL record-set fields into the memo types, against the
// server: a rule turns a text column into dtMemo or dtWideMemo read on
// demand; the converted value lives in a BLOB of a
// temporary buffer that is released after the read (the ASan build's leak
// check sees one that is not).
#include <gtest/gtest.h>

#include <string>

#include "common/TestServer.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MyServerFixture.h"

using namespace zq;

namespace {

class MyRecordSetMapping : public zqtest::MyServerTest {};

TEST_F(MyRecordSetMapping, ReadsIntoBlobTypes) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  c->ExecuteDirect("DROP TABLE IF EXISTS my_map_t");
  c->ExecuteDirect("CREATE TABLE my_map_t (m VARCHAR(20), w VARCHAR(20))");
  c->ExecuteDirect("INSERT INTO my_map_t SELECT CONCAT('m', seq), "
                   "CONCAT('w', seq, ' caf\xC3\xA9') FROM seq_1_to_30");
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->GetMapRules()->AddRule("m", 0, -1, -1, -1, -1, dtMemo, -1, -1, false, "");
    rs->GetMapRules()->AddRule("w", 0, -1, -1, -1, -1, dtWideMemo, -1, -1, false, "");
    rs->SetSQL("SELECT m, w FROM my_map_t ORDER BY LENGTH(m), m");
    if (prepared) rs->Prepare();
    rs->Open();
    for (int i = 0; i < 2; ++i) {
      const auto* f = static_cast<const TZqFieldDesc*>(rs->FieldDescs->Items(i));
      SCOPED_TRACE(f->Name);
      ASSERT_NE(f->OnDemandConverter, nullptr) << "stored as " << f->DataType;
    }
    EXPECT_EQ(rs->FieldDescs->Items(0)->GetDataType(), dtMemo);
    EXPECT_EQ(rs->FieldDescs->Items(1)->GetDataType(), dtWideMemo);
    uint8_t* rec = rs->AllocRecBuf();
    rs->SetToBegin();
    for (int n = 1; n <= 30; ++n) {
      rs->GetNextRecord(rec);
      ASSERT_FALSE(rs->GetEOF());
      Variant m, w;
      rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(0), rec, m);
      rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(1), rec, w);
      EXPECT_EQ(m.ToAnsiString(), "m" + std::to_string(n));
      EXPECT_EQ(w.VType(), varOleStr);
      EXPECT_EQ(w.ToAnsiString(), "w" + std::to_string(n) + " caf\xC3\xA9");
    }
    TData::FreeRecBuf(rec);
    rs->Close();
  }
}

}  // namespace
