// The record set over a synthetic cursor: block-by-block fetching for row
// counts around the block size, unidirectional mode, cancel, a failure in
// the middle of a block, properties, changed bits, map-rule conversion and
// the updating table and key fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "AccessTestKit.h"
#include "common/PythonOracle.h"
#include "typemap/MyDataTypeMap.h"
#include "typemap/ZqDataTypeMap.h"

namespace zqtest {
namespace {

// Rows (i, "r<i>", i * 1.5, a date, a heap string) from a counter.
class TSynthRecordSet : public TZqRecordSet {
 public:
  // TKitCommand stands in for a server command. The rows come from FetchBlock below, so the SQL
  // text the tests set has no effect on the data.
  void CreateCommand() override { SetCommand(std::make_unique<TKitCommand>()); }
  // The order of the specs is part of the contract: the tests reach fields by position, as
  // Items(0) for id, Items(1) for name, Items(2) for val, Items(3) for stamp and Items(4) for
  // note. Both autoIncrementId and tableOfFields are read here, so a test must set them before
  // Open.
  void CreateFieldDescs() override {
    struct Spec {
      const char* name;
      uint16_t type;
      int length;
    };
    const Spec specs[] = {{"id", dtInt32, 0},
                          {"name", dtString, 20},
                          {"val", dtFloat, 0},
                          {"stamp", dtDateTime, 0},
                          {"note", dtExtString, 100}};
    int no = 0;
    for (const Spec& s : specs) {
      TFieldDesc* f = CreateFieldDesc();
      f->Name = f->ActualName = s.name;
      f->SetDataType(s.type);
      f->Length = static_cast<uint16_t>(s.length);
      // Field numbers start at 1, while positions in FieldDescs start at 0: id has FieldNo 1 but
      // is Items(0).
      f->FieldNo = static_cast<uint16_t>(++no);
      f->Size = GetFieldDataSize(s.type, s.length);
      if (std::string(s.name) == "id") {
        static_cast<TZqFieldDesc*>(f)->DBType = 208;  // MySQL INT
        f->IsKey = true;
        f->IsAutoIncrement = autoIncrementId;
      }
      static_cast<TZqFieldDesc*>(f)->TableInfo = tableOfFields;
      FieldDescs->Add(f);
    }
  }
  // FetchBlock writes straight into the records, so these 64 bytes carry no row data. They exist
  // so that tests can see from the pointer when the record set drops its buffer.
  void AllocFetchBuffer() override {
    FetchBuffer = static_cast<uint8_t*>(std::malloc(64));
    FetchBufferSize = 64;
  }
  // Fills up to FetchRows slots of the block and reports in count how many hold a row. The end is
  // noticed only when a further row is wanted, so a total that is a multiple of the block size
  // costs one more step that returns nothing: 50 rows take steps of 25, 25 and 0.
  void FetchBlock(TBlockHeader* block, bool, int& count) override {
    ++fetchSteps;
    count = 0;
    while (count < FetchRows) {
      if (next >= total) {
        // Rows already put into this block still count. With 24 rows and blocks of 25, a single
        // step delivers count 24 and also marks the cursor as fetched.
        GetCommand()->SetCursorState(curFetched);
        return;
      }
      uint8_t* rec = Item::Record(BlockManager->ItemAt(block, count));
      InitRecord(rec);
      const int32_t id = next;
      PutField(FieldDescs->Items(0), rec, &id, 0);
      const std::string name = "r" + std::to_string(id);
      PutField(FieldDescs->Items(1), rec, name.c_str(), static_cast<int>(name.size()));
      const double val = id * 1.5;
      PutField(FieldDescs->Items(2), rec, &val, 0);
      // External form: milliseconds since day 1 (noon of day 45000 + id of
      // the date-time scale).
      const double stamp = (693594.0 + 45000 + id) * 86400000.0 + 43200000.0;
      PutField(FieldDescs->Items(3), rec, &stamp, 0);
      const std::string note = "note of row " + std::to_string(id);
      PutField(FieldDescs->Items(4), rec, note.c_str(), static_cast<int>(note.size()));
      // Thrown after the row is written but before next and count move on. The row is therefore
      // not counted, and next stays at failAt, so a repeated fetch meets the same failure at once.
      if (id == failAt) throw EZqError(2013, "Lost connection to MySQL server during query");
      ++next;
      ++count;
    }
  }

  int total = 0;
  // The cursor position. Nothing in this class rewinds it, so a test that opens the set a second
  // time has to put it back to 0 itself.
  int next = 0;
  // Ids start at 0, so -1 matches no row and switches the failure off.
  int failAt = -1;
  int fetchSteps = 0;
  bool autoIncrementId = false;
  TZqTableInfo* tableOfFields = nullptr;
};

int BlockCount(const TMemData& data) {
  int n = 0;
  for (TBlockHeader* b = data.BlockManager->FirstBlock(); b; b = Block::Next(b)) ++n;
  return n;
}

int32_t IdOf(TZqRecordSet& rs, uint8_t* rec) {
  // No synthetic row has the id -1, so a read that leaves the variable alone shows up in the
  // comparison.
  int32_t id = -1;
  int len = 0;
  rs.GetField(rs.FieldDescs->Items(0), rec, &id, len);
  return id;
}

// Walks forward from the start; the ids seen.
std::vector<int32_t> Walk(TZqRecordSet& rs, int* maxBlocks = nullptr) {
  std::vector<int32_t> ids;
  uint8_t* rec = rs.AllocRecBuf();
  rs.SetToBegin();
  for (;;) {
    // Reading on past the last fetched row pulls in the next block, so a walk over a partly
    // fetched set also fetches the rest. The end shows up only after a step that finds no row,
    // which is why GetEOF is asked before the id is read.
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    ids.push_back(IdOf(rs, rec));
    // Measured after each row, because blocks come and go during the walk and the count at its end
    // would miss the peak.
    if (maxBlocks) *maxBlocks = std::max(*maxBlocks, BlockCount(rs));
  }
  TData::FreeRecBuf(rec);
  return ids;
}

std::vector<int32_t> Range(int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

std::unique_ptr<TSynthRecordSet> MakeRecordSet(int total) {
  auto rs = TZqRecordSet::Create<TSynthRecordSet>();
  rs->total = total;
  rs->SetSQL("SELECT seq, CONCAT('r', seq), seq * 1.5 FROM seq_1_to_N");
  return rs;
}

struct FetchCase {
  int n;
  bool allFetched;  // AllRowsFetched after the last step
  int steps;        // FetchBlock calls
};

// With blocks of 25 the step count is n / 25 + 1 in whole numbers: 24 gives 1, 25 gives 2, 1000
// gives 41. AllRowsFetched ends up true when the last step brought some rows but not a full block
// (24, 26), and false when it brought none (0, 25, 50, 1000).
TEST(RecordSetFetch, RowCountsAroundTheBlockSize) {
  const FetchCase cases[] = {{0, false, 1}, {24, true, 1}, {25, false, 2}, {26, true, 2}, {50, false, 3},
                             {1000, false, 41}};
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.n);
    auto rs = MakeRecordSet(c.n);
    // Makes Open run the cursor to its end, so the counts below are final before the walk starts.
    rs->SetProp(propFetchAll, Variant::Boolean(true));
    rs->Open();
    EXPECT_EQ(rs->fetchSteps, c.steps);
    EXPECT_EQ(rs->AllRowsFetched, c.allFetched);
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetched);
    EXPECT_EQ(rs->GetRecordCount(), c.n);
    EXPECT_EQ(rs->FetchBuffer, nullptr);  // freed with the end of the cursor
    EXPECT_EQ(Walk(*rs), Range(c.n));
    // Outside smart fetch the command holds the text; no copy is kept.
    EXPECT_TRUE(rs->SavedSQL.empty());
    rs->Close();
  }
}

TEST(RecordSetFetch, OnDemandAndValues) {
  auto rs = MakeRecordSet(60);
  rs->Open();
  // Without propFetchAll, Open reads one block of the default 25 rows and leaves the cursor open.
  // The walk below then brings in 25 and 10 more.
  EXPECT_EQ(rs->GetRecordCount(), 25);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetching);
  uint8_t* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  int n = 0;
  for (;; ++n) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    Variant v;
    rs->GetFieldAsVariant(rs->FieldDescs->Items(1), rec, v);
    EXPECT_EQ(v.ToAnsiString(), "r" + std::to_string(n));
    rs->GetFieldAsVariant(rs->FieldDescs->Items(4), rec, v);
    EXPECT_EQ(v.ToAnsiString(), "note of row " + std::to_string(n));
  }
  TData::FreeRecBuf(rec);
  // The loop leaves n at the number of rows seen, since the step that meets the end breaks out
  // before the increment.
  EXPECT_EQ(n, 60);
  EXPECT_EQ(rs->GetRecordCount(), 60);
  EXPECT_TRUE(rs->AllRowsFetched);
}

TEST(RecordSetFetch, UniDirectionalKeepsOneBlock) {
  auto rs = MakeRecordSet(110);
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  EXPECT_FALSE(rs->FetchAllRows);  // unidirectional forces it off
  // Asked for again after the mode is set, so both orders of the two properties are covered.
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  EXPECT_FALSE(rs->FetchAllRows);
  rs->Open();
  int maxBlocks = 0;
  std::vector<int32_t> ids;
  uint8_t* rec = rs->AllocRecBuf();
  // Walk is not used here because it begins with SetToBegin; this loop goes on directly from where
  // Open left the set.
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    ids.push_back(IdOf(*rs, rec));
    maxBlocks = std::max(maxBlocks, BlockCount(*rs));
  }
  TData::FreeRecBuf(rec);
  EXPECT_EQ(ids, Range(110));
  // 110 rows need five blocks, yet no more than one exists at a time, because the block is reused
  // for the next rows.
  EXPECT_EQ(maxBlocks, 1);
  rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(rs->GetBOF());
  EXPECT_EQ(KitMessageOf([&] { rs->SetProp(propIndexFieldNames, Variant::String("id")); }),
            "Exception: IndexFieldNames must be empty when UniDirectional is True");
}

TEST(RecordSetFetch, UniDirectionalDeleteThenNextBlock) {
  auto rs = MakeRecordSet(60);
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  rs->Open();
  rs->GetNextRecord(nullptr);
  rs->DeleteRecord();  // its slot goes to the free list
  // 30 steps carry the cursor past the 25-row boundary, so the block that contains the deleted
  // slot is filled again. If the free list still named that slot, AllocItem below would hand out
  // memory that now belongs to a live row.
  for (int i = 0; i < 30; ++i) rs->GetNextRecord(nullptr);  // the block is reused
  // A new item never comes from a slot that holds a fetched row.
  TItemHeader* item = rs->BlockManager->AllocItem();
  for (TItemHeader* it = rs->FirstItem; it; it = Item::Next(it)) EXPECT_NE(it, item);
  // Gives the probe item back before the set reads on to its end.
  rs->BlockManager->FreeItem(item);
  while (!rs->GetEOF()) rs->GetNextRecord(nullptr);
}

TEST(RecordSetFetch, FailureInsideABlockKeepsTheRows) {
  auto rs = MakeRecordSet(60);
  // The first block holds rows 0 to 24. The second gets rows 25 to 29 and then fails on row 30, so
  // five rows are already written when the exception leaves FetchBlock.
  rs->failAt = 30;
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 25);
  uint8_t* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  std::string message;
  std::vector<int32_t> ids;
  try {
    for (;;) {
      rs->GetNextRecord(rec);
      if (rs->GetEOF()) break;
      ids.push_back(IdOf(*rs, rec));
    }
  } catch (const Exception& e) {
    message = e.Message();
  }
  TData::FreeRecBuf(rec);
  EXPECT_EQ(message, "Lost connection to MySQL server during query");
  // Rows 25 to 29 are dropped together with their block, and what was fetched before the failure
  // stays readable.
  EXPECT_EQ(ids, Range(25));
  EXPECT_EQ(rs->GetRecordCount(), 25);
  EXPECT_EQ(BlockCount(*rs), 1);
  // The list runs from the first to the last kept row in both directions.
  int n = 0;
  TItemHeader* prev = nullptr;
  for (TItemHeader* it = rs->FirstItem; it; it = Item::Next(it)) {
    EXPECT_EQ(Item::Prev(it), prev);
    // Item orders count from 1 while ids count from 0, so row 0 has order 1 and row 24 has order
    // 25.
    EXPECT_EQ(Item::Order(it), n + 1);
    EXPECT_EQ(IdOf(*rs, Item::Record(it)), n);
    prev = it;
    ++n;
  }
  EXPECT_EQ(n, 25);
  // After the loop prev is the last item reached going forward, so this ties the end of the chain
  // to LastItem.
  EXPECT_EQ(prev, rs->LastItem);
  // The cursor is still open: the next step meets the same failure.
  rs->SetToEnd();
  EXPECT_FALSE(KitMessageOf([&] { rs->FetchAll(); }).empty());
  EXPECT_EQ(rs->GetRecordCount(), 25);
  rs->Close();
}

TEST(RecordSetFetch, FailureWhileOpeningResetsTheCursor) {
  auto rs = MakeRecordSet(60);
  // Row 3 lies in the first block, so the failure happens inside Open itself and not in a later
  // step.
  rs->failAt = 3;
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  std::vector<bool> outcomes;
  rs->AfterExecute = [&](TZqRecordSet&, bool ok) { outcomes.push_back(ok); };
  EXPECT_EQ(KitMessageOf([&] { rs->Open(); }), "EZqError: Lost connection to MySQL server during query");
  EXPECT_FALSE(rs->Active);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), curInactive);
  // AfterExecute is called once, with false: the failed open is reported, and no success is
  // reported before it.
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_EQ(BlockCount(*rs), 0);
}

TEST(RecordSetFetch, FailureInAUniDirectionalBlock) {
  auto rs = MakeRecordSet(60);
  rs->failAt = 30;
  rs->SetProp(propUniDirectional, Variant::Boolean(true));
  rs->Open();
  EXPECT_EQ(KitMessageOf([&] {
              for (;;) {
                rs->GetNextRecord(nullptr);
                if (rs->GetEOF()) break;
              }
            }),
            "EZqError: Lost connection to MySQL server during query");
  // Unlike the two-way case above, no earlier rows survive: this mode keeps one block and the
  // failed fetch was reusing it.
  EXPECT_EQ(rs->FirstItem, nullptr);
  EXPECT_EQ(BlockCount(*rs), 0);
  rs->Close();
}

TEST(RecordSetFetch, CancelRaisesAtTheNextStep) {
  auto rs = MakeRecordSet(100);
  rs->Open();
  // The call itself raises nothing; it leaves a request that the following fetch turns into the
  // exception. The 25 rows from Open stay.
  rs->BreakFetch();
  EXPECT_EQ(KitMessageOf([&] { rs->FetchAll(); }), "Exception: Query opening was canceled during data fetching");
  EXPECT_EQ(rs->GetRecordCount(), 25);
  // The state is set back by hand so that the command can run again. Executing is what clears
  // Canceled.
  rs->GetCommand()->SetCursorState(curPrepared);
  rs->ExecuteCommand();
  EXPECT_FALSE(rs->Canceled);
}

TEST(RecordSetFetch, ReopenRunsTheStatementAgain) {
  auto rs = MakeRecordSet(30);
  rs->Open();
  EXPECT_EQ(Walk(*rs), Range(30));
  int reopened = 0;
  rs->OnReopen = [&](TZqRecordSet& r) {
    ++reopened;
    // The synthetic cursor does not rewind, so the handler does it. Without this the second run
    // would start at row 30 and deliver nothing.
    static_cast<TSynthRecordSet&>(r).next = 0;
  };
  TFieldDesc* first = rs->FieldDescs->Items(0);
  rs->Reopen();
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(rs->FieldDescs->Items(0), first);  // descriptors kept
  EXPECT_EQ(Walk(*rs), Range(30));
  auto* cmd = static_cast<TKitCommand*>(rs->GetCommand());
  // One execution from Open and one from Reopen.
  EXPECT_EQ(cmd->executed.size(), 2u);
}

TEST(RecordSetFetch, SortingFetchesTheRestFirst) {
  auto rs = MakeRecordSet(60);
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 25);
  // Sorting just the 25 rows at hand would give 24 down to 0. The expected 59 down to 0 shows that
  // the other 35 rows were read before the sort.
  rs->SetProp(propIndexFieldNames, Variant::String("id DESC"));
  std::vector<int32_t> expected = Range(60);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Walk(*rs), expected);
}

TEST(RecordSetFetch, BeforeFetchMayStopTheCursor) {
  auto rs = MakeRecordSet(100);
  rs->Open();
  // In contrast to BreakFetch, stopping through this event raises nothing: Fetch returns false and
  // the cursor counts as fetched, although 75 rows were left.
  rs->BeforeFetch = [](TZqRecordSet&, bool& cancel) { cancel = true; };
  EXPECT_FALSE(rs->Fetch(false));
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), curFetched);
}

TEST(RecordSetProps, TableOfIds) {
  auto rs = MakeRecordSet(0);
  // While this lock is on, a request to fetch everything is ignored without an error.
  rs->SetProp(propFetchAllLocked, Variant::Boolean(true));
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  EXPECT_FALSE(rs->FetchAllRows);
  rs->AllocFetchBuffer();
  uint8_t* buffer = rs->FetchBuffer;
  // 25 is the value already in force, so the buffer stays. A different value such as 10 drops it,
  // and a value of 0 is refused.
  rs->SetProp(propFetchRows, Variant::Integer(25));
  EXPECT_EQ(rs->FetchBuffer, buffer);
  rs->SetProp(propFetchRows, Variant::Integer(10));
  EXPECT_EQ(rs->FetchBuffer, nullptr);
  EXPECT_EQ(rs->FetchRows, 10);
  EXPECT_NE(KitMessageOf([&] { rs->SetProp(propFetchRows, Variant::Integer(0)); }), "");
  Variant v;
  // This property can be set but not read back, so GetProp treats it like an unknown one.
  EXPECT_EQ(KitMessageOf([&] { rs->GetProp(propFetchRows, v); }),
            "Exception: Internal error in TZqRecordSet.GetProp.\r\nInvalid Prop: 11");
  EXPECT_EQ(KitMessageOf([&] { rs->SetProp(1234, v); }),
            "Exception: Internal error in TZqRecordSet.SetProp.\r\nInvalid Prop: 1234");
  rs->SetProp(propRecordSetValue39, Variant::Integer(7));
  rs->GetProp(propRecordSetValue39, v);
  EXPECT_EQ(v.ToInt32(), 7);
  rs->SetProp(propRecordSetIgnored41, Variant::Integer(1));
}

TEST(RecordSetFields, ChangedBits) {
  auto rs = MakeRecordSet(3);
  rs->SetProp(propTrackChanges, Variant::Boolean(true));
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->Open();
  // The record is laid out as field data, then null indicators, then the changed bits, so a change
  // in the size of either earlier part moves this offset.
  EXPECT_EQ(rs->ChangedBitsOffset, rs->DataSize + rs->GetIndicatorSize());
  EXPECT_EQ(rs->RecordSize % 2, 0);
  uint8_t* rec = rs->AllocRecBuf();
  rs->InitRecord(rec);
  for (TFieldDesc* f : *rs->FieldDescs) EXPECT_FALSE(rs->GetChanged(f, rec));
  const double val = 2.5;
  // PutField is what marks a field as changed. InitRecord alone leaves the bits clear, and
  // SetChanged below takes the mark off again without touching the value.
  rs->PutField(rs->FieldDescs->Items(2), rec, &val, 0);
  for (TFieldDesc* f : *rs->FieldDescs) EXPECT_EQ(rs->GetChanged(f, rec), f->Name == "val") << f->Name;
  rs->SetChanged(rs->FieldDescs->Items(2), rec, false);
  EXPECT_FALSE(rs->GetChanged(rs->FieldDescs->Items(2), rec));
  TData::FreeRecBuf(rec);
}

// ---- conversion -----------------------------------------------------------

TConvertStatus IntToText(TConvertInfo& ci) {
  const std::string text = std::to_string(LoadAt<int32_t>(ci.Source, 0));
  // DestLen comes in as the room for characters. For the id 1 and a length of 0, one digit does
  // not fit: the result is csStringTruncated, or, with errors ignored, a cut to n = 0 and an empty
  // text.
  if (static_cast<int>(text.size()) > ci.DestLen) {
    if (!ci.IgnoreConvertErrors) return csStringTruncated;
  }
  const int n = std::min(static_cast<int>(text.size()), ci.DestLen);
  std::memcpy(ci.Dest, text.data(), static_cast<size_t>(n));
  // The terminator goes in after the text, so the destination must have DestLen + 1 bytes. DestLen
  // then goes back as the length really written.
  static_cast<char*>(ci.Dest)[n] = 0;
  ci.DestLen = n;
  return csSuccess;
}
TConvertStatus TextToInt(TConvertInfo& ci) {
  // Takes exactly SourceLen bytes, so the source needs no terminator.
  const int32_t v = std::stoi(std::string(static_cast<const char*>(ci.Source), static_cast<size_t>(ci.SourceLen)));
  std::memcpy(ci.Dest, &v, 4);
  return csSuccess;
}
// Writes nothing on failure, as the converter families do.
TConvertStatus FloatToInt(TConvertInfo& ci) {
  const double d = LoadAt<double>(ci.Source, 0);
  // The range has to be checked before the cast, because converting a double that does not fit
  // into int32_t is undefined behaviour in C++.
  if (d > INT32_MAX || d < INT32_MIN) return csValueOutOfRange;
  const auto v = static_cast<int32_t>(d);
  std::memcpy(ci.Dest, &v, 4);
  return csSuccess;
}
// The day number of the external date-time form (milliseconds).
TConvertStatus DateTimeToDays(TConvertInfo& ci) {
  // The cast drops the half day that noon adds: row 1 holds 738595.5 days and gives 738595.
  const auto days = static_cast<int32_t>(LoadAt<double>(ci.Source, 0) / 86400000.0);
  std::memcpy(ci.Dest, &days, 4);
  return csSuccess;
}

// Answers the status the test asks for, writing nothing.
TConvertStatus gForcedStatus = csSuccess;
TConvertStatus IntToInt64Forced(TConvertInfo&) { return gForcedStatus; }

class TTestManager : public TConverterManager {
 public:
  TTestManager() {
    // Starts from an empty list, so a conversion in these tests can come only from the four pairs
    // added below.
    OnDemandConverters->Clear();
    AddOnDemandConverter(dtInt32, dtInt64, &IntToInt64Forced, nullptr);
    AddOnDemandConverter(dtInt32, dtString, &IntToText, &TextToInt);
    AddOnDemandConverter(dtFloat, dtInt32, &FloatToInt, nullptr);
    AddOnDemandConverter(dtDateTime, dtInt32, &DateTimeToDays, nullptr);
  }
};

class TTestRules : public TZqMapRules {
 public:
  TConverterManager& GetConverterManager() const override {
    // One manager serves every rules object of this class and lives until the program ends, so
    // pointers to its converters outlast the record sets.
    static TTestManager manager;
    return manager;
  }
};

class TMappedCommand : public TKitCommand {
 public:
  // Returns a factory function, not an object, so that the record set can make its own TTestRules
  // on demand.
  TZqMapRulesClass GetMapRulesClass() override { return &NewObjectOf<TZqMapRules, TTestRules>; }
};

class TMappedRecordSet : public TSynthRecordSet {
 public:
  void CreateCommand() override { SetCommand(std::make_unique<TMappedCommand>()); }
};

class RecordSetConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDataTypeMap();
    rs = TZqRecordSet::Create<TMappedRecordSet>();
    rs->total = 3;
    rs->SetSQL("SELECT 1");
    rs->SetProp(propFetchAll, Variant::Boolean(true));
  }
  // Builds a rule that selects its column by name, with 0 in place of a DB type. A length of -1
  // sets no length, whereas 0 is a real length.
  TZqMapRule* Rule(const char* field, uint16_t type, int length = -1, bool ignore = false) {
    return rs->GetMapRules()->AddRule(field, 0, -1, -1, -1, -1, type, length, -1, ignore, "");
  }
  Variant Mapped(int row, int field) {
    uint8_t* rec = rs->AllocRecBuf();
    rs->SetToBegin();
    // SetToBegin stands before the first row, so reaching the zero-based row takes row + 1 steps.
    for (int i = 0; i <= row; ++i) rs->GetNextRecord(rec);
    Variant v;
    try {
      rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(field), rec, v);
    } catch (...) {
      // Several tests expect the conversion to throw, so the buffer is released here before the
      // exception goes on.
      TData::FreeRecBuf(rec);
      throw;
    }
    TData::FreeRecBuf(rec);
    return v;
  }
  std::unique_ptr<TMappedRecordSet> rs;
};

TEST_F(RecordSetConversion, OnDemandConverterAndMappedAttributes) {
  Rule("id", dtString);
  Rule("stamp", dtInt32);
  rs->Open();
  auto* id = static_cast<TZqFieldDesc*>(rs->FieldDescs->Items(0));
  ASSERT_NE(id->OnDemandConverter, nullptr);
  EXPECT_EQ(id->GetDataType(), dtString);
  EXPECT_EQ(id->GetLength(), 32);  // no length rule, no length function
  // DataType keeps the type the column is stored with, while GetDataType and GetLength answer with
  // the mapped view.
  EXPECT_EQ(id->DataType, dtInt32);
  EXPECT_EQ(Mapped(2, 0).ToAnsiString(), "2");
  // Dates reach the converter in the external form (day number).
  EXPECT_EQ(Mapped(1, 3).ToInt32(), 45001 + 693594);
}

TEST_F(RecordSetConversion, RuleLookUpOrder) {
  InitMyDataTypeMap();  // the MySQL type codes for rules by DB type
  // The record set belongs to the fixture and would outlive this local connection, hence the
  // explicit reset at the end of the test.
  auto conn = TZqConnection::Create<TKitConnection>();
  rs->SetConnection(conn.get());
  TZqMapRules* shared = conn->GetMapRules();
  // By DB type: the record set's rule wins over the connection's.
  shared->AddRule("", 208, -1, -1, -1, -1, dtInt64, -1, -1, false, "");
  TZqMapRule* ownByType = rs->GetMapRules()->AddRule("", 208, -1, -1, -1, -1, dtString, -1, -1, false, "");
  rs->Open();
  auto* id = static_cast<TZqFieldDesc*>(rs->FieldDescs->Items(0));
  EXPECT_EQ(id->MapRule, ownByType);
  rs->Close();
  // By name beats by DB type, even the connection's name rule.
  TZqMapRule* sharedByName = shared->AddRule("ID", 0, -1, -1, -1, -1, dtInt64, -1, -1, false, "");
  // Rules are matched to the fields when the set opens. Each new rule therefore needs another
  // Open, with the cursor rewound and the command set back so that the statement runs again.
  rs->next = 0;
  rs->GetCommand()->SetCursorState(curInactive);
  rs->Open();
  id = static_cast<TZqFieldDesc*>(rs->FieldDescs->Items(0));
  EXPECT_EQ(id->MapRule, sharedByName);
  EXPECT_EQ(id->GetDataType(), dtInt64);
  rs->Close();
  // The record set's name rule beats the connection's.
  TZqMapRule* ownByName = rs->GetMapRules()->AddRule("id", 0, -1, -1, -1, -1, dtString, -1, -1, false, "");
  rs->next = 0;
  rs->GetCommand()->SetCursorState(curInactive);
  rs->Open();
  id = static_cast<TZqFieldDesc*>(rs->FieldDescs->Items(0));
  EXPECT_EQ(id->MapRule, ownByName);
  EXPECT_EQ(id->GetDataType(), dtString);
  rs.reset();  // before the connection it uses
}

TEST_F(RecordSetConversion, RuleEqualToTheColumnChangesNothing) {
  Rule("val", dtFloat);
  rs->Open();
  auto* val = static_cast<TZqFieldDesc*>(rs->FieldDescs->Items(2));
  EXPECT_EQ(val->MapRule, nullptr);
  EXPECT_EQ(val->OnDemandConverter, nullptr);
}

TEST_F(RecordSetConversion, FailuresNameTheFieldOrGiveTheSubstitute) {
  rs->total = 2;
  Rule("id", dtString, 0);  // a length of 0 cuts every text
  rs->Open();
  EXPECT_EQ(KitMessageOf([&] { Mapped(1, 0); }), "EDataMappingError: Field: id\r\nString value is too long: 1");
  rs->Close();
  // The flag to ignore errors is part of the rule, so the old rule has to go before the same one
  // is added with the flag set.
  rs->GetMapRules()->Clear();
  Rule("id", dtString, 0, true);
  rs->next = 0;
  rs->GetCommand()->SetCursorState(curInactive);
  rs->Open();
  EXPECT_EQ(Mapped(1, 0).ToAnsiString(), "");
}

TEST_F(RecordSetConversion, ConverterThatWritesNothingLeavesZeros) {
  auto* r = Rule("val", dtInt32, -1, true);
  (void)r;
  rs->total = 1;
  rs->Open();
  // Row 0 holds 0.0; force an out-of-range value into the row.
  uint8_t* item = Item::Record(rs->FirstItem);
  const double huge = 1e20;
  // Written into the stored row itself and not into a copy, so the record that Mapped reads
  // carries the value.
  rs->PutField(rs->FieldDescs->Items(2), item, &huge, 0);
  // FloatToInt returns before it writes, so the 0 comes from the cleared destination and not from
  // a conversion of 1e20.
  EXPECT_EQ(Mapped(0, 2).ToInt32(), 0);
  // The flag is looked up at each read, so the change takes effect without opening the set again.
  rs->GetMapRules()->Items(0)->IgnoreErrors = false;
  // rfind with position 0 tests for a prefix. The digits of the huge value after it are left open.
  EXPECT_EQ(KitMessageOf([&] { Mapped(0, 2); }).rfind("EDataMappingError: Field: val\r\nValue is out of range: ", 0),
            0u);
}

TEST_F(RecordSetConversion, EveryStatusMessageNamesTheField) {
  Rule("id", dtInt64);
  rs->Open();
  for (int status = csBinaryTruncated; status < kConvertStatusCount; ++status) {
    SCOPED_TRACE(status);
    gForcedStatus = static_cast<TConvertStatus>(status);
    // The "2" is the source value as text: Mapped(2, 0) reads the id of row 2.
    EXPECT_EQ(KitMessageOf([&] { Mapped(2, 0); }),
              "EDataMappingError: Field: id\r\n" + ConvertStatusMessage(gForcedStatus, "2"));
  }
  // The status is a global, so it has to go back to success or later reads through this converter
  // would fail too.
  gForcedStatus = csSuccess;
  EXPECT_EQ(Mapped(2, 0).ToInt64(), 0);  // nothing written: the zero-filled destination
}

// ---- updating table and key fields ------------------------------------------

TEST(RecordSetKeys, IdentityAndKeyFieldsAndUpdatingTable) {
  auto rs = MakeRecordSet(1);
  TZqTablesInfo* tables = rs->GetTablesInfo();
  TZqTableInfo* t = tables->Add();
  t->SetTableName("t");
  t->SetTableAlias("a");
  // Must come before Open, because the descriptors take their table from it when they are built.
  rs->tableOfFields = t;
  rs->autoIncrementId = true;
  rs->Open();
  TFieldDescArray keys;
  rs->GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->Name, "id");
  TFieldDescArray data;
  rs->GetDataFieldDescs(data);
  // Five fields less the auto-increment id.
  EXPECT_EQ(data.size(), 4u);  // the identity is left out

  // The list may be split by semicolons with spaces or by commas, and the key fields come back in
  // the order listed.
  rs->SetProp(propKeyFields, Variant::String("name; val"));
  rs->GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->Name, "name");
  EXPECT_EQ(keys[1]->Name, "val");
  rs->SetProp(propKeyFields, Variant::String("name,nope"));
  // A wrong name in the list is accepted by SetProp and reported when the fields are looked up.
  EXPECT_EQ(KitMessageOf([&] { rs->GetKeyFieldDescs(keys); }), "Exception: Field nope not found");

  rs->SetProp(propUpdatingTable, Variant::String("a"));  // an alias
  EXPECT_EQ(rs->UpdatingTableIndex, 0);
  EXPECT_EQ(KitMessageOf([&] { rs->SetProp(propUpdatingTable, Variant::String("zz")); }),
            "Exception: Wrong UpdatingTable value - table zz is unknown");
}

TEST(RecordSetKeys, CachesFollowRebuiltDescriptors) {
  auto rs = MakeRecordSet(2);
  TZqTableInfo* t = rs->GetTablesInfo()->Add();
  t->SetTableName("t");
  rs->tableOfFields = t;
  rs->autoIncrementId = true;
  rs->SetProp(propUpdatingTable, Variant::String("t"));  // before the fields exist
  rs->Open();
  EXPECT_EQ(rs->UpdatingTableIndex, 0);
  TFieldDescArray keys;
  rs->GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 1u);
  rs->Close();
  rs->next = 0;
  rs->GetCommand()->SetCursorState(curInactive);
  // Opening after Close builds new descriptors, whereas Reopen keeps the old ones. A key list
  // cached from the first open would now point to freed objects.
  rs->Open();
  rs->GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], rs->FieldDescs->Items(0));  // the new descriptor, not a freed one
  EXPECT_EQ(keys[0]->Name, "id");
}

TEST(RecordSetKeys, UpdatingTableOfAQueryWithoutTables) {
  auto rs = MakeRecordSet(1);
  rs->Open();
  // The query has no table list to search, so the name is added as a table of its own. With tables
  // present, an unknown name is an error.
  rs->SetProp(propUpdatingTable, Variant::String("u"));
  EXPECT_TRUE(rs->UpdatingTableAdded);
  ASSERT_NE(rs->GetUpdatingTableInfo(), nullptr);
  EXPECT_EQ(rs->GetUpdatingTableInfo()->TableName(), "u");
}

}  // namespace
}  // namespace zqtest
// ---- the MySQL manager's converters against Python --------------------------

namespace zqtest {
namespace {

class TMyMappedCommand : public TKitCommand {
 public:
  TZqMapRulesClass GetMapRulesClass() override { return &NewObjectOf<TZqMapRules, TMyMapRules>; }
};

class TMyMappedRecordSet : public TSynthRecordSet {
 public:
  void CreateCommand() override { SetCommand(std::make_unique<TMyMappedCommand>()); }
};

// Expects lines of "day value" and answers "date|number". Quantizing and normalizing strip
// trailing zeros, so 1.500000 becomes 1.5. The 'f' format matters for round numbers: 30 normalizes
// to 3E+1 and has to print as 30.
const char* kDateDecimalOracle = R"PY(
import sys, datetime, decimal
for line in sys.stdin:
    ordinal, x = line.split()
    d = datetime.datetime.combine(datetime.date.fromordinal(int(ordinal)), datetime.time(12))
    q = decimal.Decimal(x).quantize(decimal.Decimal('0.01')).normalize()
    print(d.strftime('%Y-%m-%d %H:%M:%S') + '|' + format(q, 'f'))
)PY";

TEST(RecordSetMapping, DatesAndDecimalsAgainstPython) {
  InitDataTypeMap();
  InitMyDataTypeMap();
  auto rs = TZqRecordSet::Create<TMyMappedRecordSet>();
  rs->total = 40;
  rs->SetSQL("SELECT 1");
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->GetMapRules()->AddRule("stamp", 0, -1, -1, -1, -1, dtString, -1, -1, false, "yyyy-mm-dd hh:nn:ss");
  rs->GetMapRules()->AddRule("val", 0, -1, -1, -1, -1, dtFMTBCD, 10, 2, false, "");
  // Texts such as r0 are no numbers, so this rule fails on every row by design.
  rs->GetMapRules()->AddRule("name", 0, -1, -1, -1, -1, dtInt32, -1, -1, false, "");
  rs->Open();
  std::string input;
  // Row i gives the same day and value that FetchBlock stores. Row 0 is "738594 0.000000", which
  // is 15 March 2023.
  for (int i = 0; i < 40; ++i) input += std::to_string(693594 + 45000 + i) + " " + std::to_string(i * 1.5) + "\n";
  const std::vector<std::string> expected = RunPythonOracle(kDateDecimalOracle, input);
  // Has to stop the test on a mismatch, because the loop below indexes expected without a check.
  ASSERT_EQ(expected.size(), 40u);
  uint8_t* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  for (int i = 0; i < 40; ++i) {
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->GetEOF());
    Variant stamp, val;
    rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(3), rec, stamp);
    rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(2), rec, val);
    EXPECT_EQ(stamp.ToAnsiString() + "|" + val.ToAnsiString(), expected[static_cast<size_t>(i)]);
    Variant name;
    const std::string message =
        KitMessageOf([&] { rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(1), rec, name); });
    EXPECT_EQ(message.rfind("EDataMappingError: Field: name\r\n", 0), 0u) << message;
  }
  TData::FreeRecBuf(rec);
  // With errors ignored the text that is no number reads as the substitute 0.
  rs->Close();
  // Rules keep the order in which they were added, so Items(2) is the one for name.
  rs->GetMapRules()->Items(2)->IgnoreErrors = true;
  rs->next = 0;
  rs->GetCommand()->SetCursorState(curInactive);
  rs->Open();
  rec = rs->AllocRecBuf();
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  Variant name;
  rs->GetMappedFieldAsVariant(rs->FieldDescs->Items(1), rec, name);
  EXPECT_EQ(name.ToInt32(), 0);
  TData::FreeRecBuf(rec);
}

// A rule into a memo type: the converter writes into a BLOB of the
// temporary value, which is released with it (LeakSanitizer sees a BLOB that
// is not). Both mapped reads: the field of a record and a value buffer.
// (dtBlob destinations, from byte columns, are read on the server in
// tests/mysql.)
TEST(RecordSetMapping, ReadsIntoBlobAndMemoTypes) {
  InitDataTypeMap();
  InitMyDataTypeMap();
  auto rs = TZqRecordSet::Create<TMyMappedRecordSet>();
  // 30 rows reach into a second block, so the memo reads cover records from more than one block.
  rs->total = 30;
  rs->SetSQL("SELECT 1");
  rs->SetProp(propFetchAll, Variant::Boolean(true));
  rs->GetMapRules()->AddRule("name", 0, -1, -1, -1, -1, dtMemo, -1, -1, false, "");
  rs->GetMapRules()->AddRule("note", 0, -1, -1, -1, -1, dtWideMemo, -1, -1, false, "");
  rs->Open();
  const TFieldDesc* name = rs->FieldDescs->Items(1);
  const TFieldDesc* note = rs->FieldDescs->Items(4);
  ASSERT_EQ(name->GetDataType(), dtMemo);
  ASSERT_EQ(note->GetDataType(), dtWideMemo);
  uint8_t* rec = rs->AllocRecBuf();
  rs->SetToBegin();
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    rs->GetNextRecord(rec);
    ASSERT_FALSE(rs->GetEOF());
    Variant v;
    rs->GetMappedFieldAsVariant(name, rec, v);
    EXPECT_EQ(v.ToAnsiString(), "r" + std::to_string(i));
    rs->GetMappedFieldAsVariant(note, rec, v);
    EXPECT_EQ(v.VType(), varOleStr);
    EXPECT_EQ(v.ToAnsiString(), "note of row " + std::to_string(i));
    // The stored string has its 16-bit length at Offset and its characters from DataOffset on.
    // Passing both by hand tests the value-buffer read apart from the record read above.
    uint16_t len = LoadAt<uint16_t>(rec, name->Offset);
    rs->GetMappedDataAsVariant(name, rec + name->DataOffset, len, v);
    EXPECT_EQ(v.ToAnsiString(), "r" + std::to_string(i));
  }
  TData::FreeRecBuf(rec);
}

}  // namespace
}  // namespace zqtest
