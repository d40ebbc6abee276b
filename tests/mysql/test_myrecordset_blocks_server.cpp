// The MySQL record set's block-by-block fetch against the server, with the
// checks of the synthetic-fetch tests: SELECT seq, CONCAT('r', seq),
// seq * 1.5 for row counts around the block size (FetchRows 25), every row
// in order with its values, AllRowsFetched (a last full block is followed by
// a step that reads no row) and the cursor state, fetched at once (in
// growing blocks) or on demand, as text and as a prepared statement;
// unidirectional keeps one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/TestServer.h"
#include "mysql/MyServerFixture.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

class MyRecordSetBlocks : public zqtest::MyServerTest {
 protected:
  // seq_1_to_0 counts down (1, 0): no rows come from an empty filter.
  static std::string Sql(int n) {
    const std::string from = n == 0 ? "seq_1_to_10 WHERE FALSE" : "seq_1_to_" + std::to_string(n);
    return "SELECT seq, CONCAT('r', seq), seq * 1.5 FROM " + from;
  }

  static int BlockCount(const TMemData& data) {
    int n = 0;
    for (TBlockHeader* b = data.BlockManager->FirstBlock(); b; b = Block::Next(b)) ++n;
    return n;
  }

  // Walks forward from the start, checking each row's values; the rows seen.
  static int Walk(TMySQLRecordSet& rs, int* maxBlocks = nullptr) {
    uint8_t* rec = rs.AllocRecBuf();
    rs.SetToBegin();
    int n = 0;
    for (;;) {
      rs.GetNextRecord(rec);
      if (rs.GetEOF()) break;
      ++n;
      Variant seq, text, half;
      rs.GetFieldAsVariant(rs.FieldDescs->Items(0), rec, seq);
      rs.GetFieldAsVariant(rs.FieldDescs->Items(1), rec, text);
      rs.GetFieldAsVariant(rs.FieldDescs->Items(2), rec, half);
      EXPECT_EQ(seq.ToInt64(), n);
      EXPECT_EQ(text.ToAnsiString(), "r" + std::to_string(n));
      EXPECT_EQ(half.ToDouble(), n * 1.5);
      if (maxBlocks) *maxBlocks = std::max(*maxBlocks, BlockCount(rs));
      if (seq.ToInt64() != n) break;  // one report, not a thousand
    }
    TData::FreeRecBuf(rec);
    return n;
  }
};

struct BlockCase {
  int n;
  bool allFetched;  // AllRowsFetched once the cursor is exhausted
  // Read whole, blocks grow (25, 25, 50, 100, ... rows): AllRowsFetched and
  // the blocks taken then.
  bool allFetchedWhole;
  int blocksWhole;
};

const BlockCase kBlockCases[] = {{0, false, false, 0},  {24, true, true, 1},  {25, false, false, 1},
                                 {26, true, true, 2},   {50, false, false, 2}, {51, true, true, 3},
                                 {1000, false, true, 7}};

TEST_F(MyRecordSetBlocks, RowCountsAroundTheBlockSize) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  for (bool prepared : {false, true}) {
    for (bool fetchAll : {true, false}) {
      for (const BlockCase& bc : kBlockCases) {
        SCOPED_TRACE(Sql(bc.n) + (prepared ? " prepared" : " text") + (fetchAll ? " fetch all" : " on demand"));
        auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
        rs->SetConnection(c.get());
        rs->SetProp(propFetchAll, Variant::Boolean(fetchAll));
        rs->SetSQL(Sql(bc.n));
        ASSERT_EQ(rs->FetchRows, 25);
        if (prepared) rs->Prepare();
        rs->Open();
        ASSERT_EQ(rs->FieldDescs->Count(), 3);
        const bool allFetched = fetchAll ? bc.allFetchedWhole : bc.allFetched;
        if (fetchAll) {
          EXPECT_EQ(rs->GetRecordCount(), bc.n);
          EXPECT_EQ(rs->AllRowsFetched, allFetched);
          EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetched);
          EXPECT_EQ(BlockCount(*rs), bc.blocksWhole);
        } else {
          // One block on opening; a short one ends the cursor at once.
          EXPECT_EQ(rs->GetRecordCount(), std::min(bc.n, 25));
          EXPECT_EQ(rs->GetCommand()->GetCursorState(), bc.n < 25 ? curFetched : curFetching);
        }
        EXPECT_EQ(Walk(*rs), bc.n);
        EXPECT_EQ(rs->GetRecordCount(), bc.n);
        EXPECT_EQ(rs->AllRowsFetched, allFetched);
        // On demand every block holds FetchRows.
        if (!fetchAll) {
          EXPECT_EQ(BlockCount(*rs), (bc.n + 24) / 25);
        }
        EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetched);
        EXPECT_EQ(rs->FetchBuffer, nullptr);  // freed with the end of the cursor
        rs->Close();
        if (prepared) rs->Unprepare();
      }
    }
  }
}

TEST_F(MyRecordSetBlocks, UniDirectionalKeepsOneBlock) {
  ZQ_REQUIRE_SERVER();
  auto c = Open(server);
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    auto rs = TZqRecordSet::Create<TMySQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(propUniDirectional, Variant::Boolean(true));
    rs->SetSQL(Sql(1000));
    if (prepared) rs->Prepare();
    rs->Open();
    int maxBlocks = 0;
    EXPECT_EQ(Walk(*rs, &maxBlocks), 1000);
    EXPECT_EQ(maxBlocks, 1);
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetched);
    rs->Close();
  }
}

}  // namespace
