// Metadata: dispatch by kind name, the restriction table, result layouts,
// the two self-describing kinds, copying query rows into a layout, name
// lists, and restriction conditions written through the connection's
// literal escaping (checked on the server against bound parameters).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GenTestKit.h"
#include "TestPaths.h"
#include "access/ZqMetaData.h"
#include "common/TestServer.h"

namespace zqtest {
namespace {

// Answers "tables" from the record set's rows (catalogue, schema, name,
// type) and records the kind that reached it.
class TKitMetaData : public TZqMetaData {
 public:
  // The four text columns stand in the order the copy in GetTables relies on. The rows are copied
  // here, so a test must fill them before the record set is created.
  std::unique_ptr<TZqRecordSet> CreateRecordSet() override {
    auto rs = TZqRecordSet::Create<TRowsRecordSet>();
    rs->specs = {{"cat", dtString, 20}, {"sch", dtString, 20}, {"nam", dtString, 20}, {"typ", dtString, 20}};
    rs->rows = rows;
    return rs;
  }
  // The path of a kind answered by a query: build the condition, run the query, lay out the
  // result, copy row by row, and hand back the finished data. The condition is also kept for the
  // test to inspect.
  TData* GetTables(const TRestrictions& restrictions) override {
    reached = "tables";
    std::string where;
    AddRestrictionCondition(where, "TABLE_NAME", false, RestrictionValue(restrictions, "TABLE_NAME"));
    lastWhere = where;
    TZqRecordSet* rs = GetRecordSet();
    // The record set is closed before its SQL is replaced, so that this method can run again on
    // the same object.
    rs->Close();
    rs->SetSQL("SELECT * FROM tables " + where);
    rs->Open();
    // The layout has to exist before the result helper can initialise a record in it.
    StartResult(&TZqMetaData::CreateTablesFields);
    TDataHelper& query = GetQueryHelper();
    query.AllocBuffer();
    rs->SetToBegin();
    while (query.NextRecord()) {
      GetResultHelper().InitRecord();
      // Fields are matched by number, not by name: the query's "nam" is field 3 and lands in
      // TABLE_NAME. InitRecord must come before the copy and AppendRecord after it, once for each
      // row.
      CopyRecord({1, 2, 3, 4}, {1, 2, 3, 4});
      GetResultHelper().AppendRecord();
    }
    return FinishResult();
  }
  using TZqMetaData::StartResult;
  std::vector<std::vector<Variant>> rows;
  std::string reached;
  std::string lastWhere;
};

// A connection whose literals escape like a server with backslash escapes.
class TBackslashConnection : public TKitConnection {
 public:
  // The result includes the enclosing quotes, so callers add none. Both the quote and the
  // backslash get a backslash in front: O'Brien becomes 'O\'Brien'.
  std::string EscapeQuoteText(const std::string& value) override {
    std::string out = "'";
    for (char c : value) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
};

// Returns one field of every row as text, with fields numbered from 1. It rewinds the data first,
// so a test can read several columns of the same result one after another.
std::vector<std::string> Column(TData* data, int fieldNo) {
  std::vector<std::string> out;
  TDataHelper h(data);
  h.AllocBuffer();
  data->SetToBegin();
  while (h.NextRecord()) {
    Variant v;
    h.GetFieldValue(fieldNo, v);
    out.push_back(v.ToAnsiString());
  }
  return out;
}

TEST(MetaData, KindsAndDispatch) {
  auto conn = TZqConnection::Create<TKitConnection>();
  TKitMetaData md;
  // The kinds come back in alphabetical order, and the comparison is exact, so a new kind has to
  // be inserted at its sorted place.
  const std::vector<std::string> sortedKinds = {"Columns", "ConstraintColumns", "Constraints", "IndexColumns",
                                                "Indexes", "MetaDataKinds", "ProcedureParameters", "Procedures",
                                                "Restrictions", "Tables"};
  // An empty kind means the list of kinds itself. Letter case and surrounding blanks or tabs do
  // not matter.
  for (const char* kind : {"", "metadatakinds", "  MetaDataKinds\t"}) {
    TData* d = md.GetMetaData(conn.get(), nullptr, kind, {});
    ASSERT_EQ(d->FieldDescs->Count(), 1);
    EXPECT_EQ(d->FieldDescs->Items(0)->Name, "METADATA_NAME");
    EXPECT_EQ(Column(d, 1), sortedKinds) << kind;
  }
  md.GetMetaData(conn.get(), nullptr, " Tables ", {});
  EXPECT_EQ(md.reached, "tables");
  // Being in the list of kinds does not mean that a name is dispatched: ConstraintColumns appears
  // above and is still refused here. "table" shows that a near match is not accepted.
  for (const char* kind : {"constraintcolumns", "databases", "datatypes", "users", "roles", "userdefinedtypes",
                           "packages", "nosuchkind", "table"})
    EXPECT_EQ(KitMessageOf([&] { md.GetMetaData(conn.get(), nullptr, kind, {}); }),
              "Exception: Unsupported metadata kind")
        << kind;
  // This kind is dispatched, but the kit class overrides only GetTables, so the base method
  // answers. The different exception class tells this case from an unknown kind.
  EXPECT_EQ(KitMessageOf([&] { md.GetMetaData(conn.get(), nullptr, "columns", {}); }),
            "EZqError: The TZqMetaData.GetColumns function must be overriden");
}

TEST(MetaData, Restrictions) {
  auto conn = TZqConnection::Create<TKitConnection>();
  TKitMetaData md;
  TData* all = md.GetMetaData(conn.get(), nullptr, "restrictions", {});
  const std::vector<std::string> kinds = Column(all, 1);
  // The table has one row for each pair of kind and restriction, so a kind's name repeats in field
  // 1, and adding a restriction changes this count.
  EXPECT_EQ(kinds.size(), 35u);
  EXPECT_EQ(kinds.front(), "Columns");
  EXPECT_EQ(Column(all, 2).front(), "TABLE_CATALOG");

  // The restriction's name is matched without regard to case, its value is trimmed, and the
  // unrelated OTHER entry is ignored. With this filter field 1 holds the kind in lower case,
  // unlike the full table, which starts with "Columns".
  TData* one = md.GetMetaData(conn.get(), nullptr, "restrictions", {"OTHER=x", "metadata_name= Constraints "});
  EXPECT_EQ(Column(one, 1), std::vector<std::string>(5, "constraints"));
  EXPECT_EQ(Column(one, 2), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME",
                                                      "CONSTRAINT_NAME", "CONSTRAINT_TYPE"}));
  // A kind that takes no restrictions gives an empty result, not an error.
  TData* none = md.GetMetaData(conn.get(), nullptr, "restrictions", {"METADATA_NAME=MetaDataKinds"});
  EXPECT_EQ(Column(none, 1).size(), 0u);
}

TEST(MetaData, ResultLayouts) {
  TKitMetaData md;
  // Pairs a layout builder with the fields it must produce, each written as name, data type number
  // and length, the form the loop below assembles.
  struct Layout {
    void (TZqMetaData::*build)();
    std::vector<std::string> columns;
  };
  const Layout layouts[] = {
      {&TZqMetaData::CreateColumnsFields,
       {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "COLUMN_NAME:1:100", "POSITION:9:0",
        "DATA_TYPE:1:50", "DATA_LENGTH:9:0", "DATA_PRECISION:9:0", "DATA_SCALE:9:0", "NULLABLE:9:0",
        "DEFAULT_VALUE:32:0"}},
      {&TZqMetaData::CreateProcedureParametersFields,
       {"PROCEDURE_CATALOG:1:100", "PROCEDURE_SCHEMA:1:100", "PROCEDURE_NAME:1:100", "PARAMETER_NAME:1:100",
        "POSITION:9:0", "DIRECTION:1:10", "DATA_TYPE:1:50", "DATA_LENGTH:9:0", "DATA_PRECISION:9:0",
        "DATA_SCALE:9:0"}},
      {&TZqMetaData::CreateIndexColumnsFields,
       {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "INDEX_CATALOG:1:100",
        "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100", "COLUMN_NAME:1:100", "COLUMN_POSITION:9:0", "SORT_ORDER:1:4"}},
      {&TZqMetaData::CreateIndexesFields,
       {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "INDEX_CATALOG:1:100",
        "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100", "UNIQUE:9:0"}},
      {&TZqMetaData::CreateConstraintsFields,
       {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "CONSTRAINT_NAME:1:100",
        "CONSTRAINT_TYPE:1:100", "INDEX_CATALOG:1:100", "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100"}},
      {&TZqMetaData::CreateConstraintColumnsFields,
       {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "CONSTRAINT_NAME:1:100",
        "COLUMN_NAME:1:100", "COLUMN_POSITION:9:0"}},
      {&TZqMetaData::CreateProceduresFields,
       {"PROCEDURE_CATALOG:1:100", "PROCEDURE_SCHEMA:1:100", "PROCEDURE_NAME:1:100", "PROCEDURE_TYPE:1:50"}},
      {&TZqMetaData::CreateDatabasesFields, {"DATABASE_NAME:1:100"}},
  };
  for (const Layout& l : layouts) {
    // All layouts are built on one object, so each StartResult must drop the fields of the one
    // before; leftovers would make the list longer than expected.
    md.StartResult(l.build);
    std::vector<std::string> got;
    int no = 0;
    for (TFieldDesc* f : *md.GetResultData()->FieldDescs) {
      got.push_back(f->Name + ":" + std::to_string(f->DataType) + ":" + std::to_string(f->Length));
      // Field numbers run from 1 without gaps, in layout order. The helpers address fields by
      // these numbers, so moving a field in a layout breaks the numbered copies.
      EXPECT_EQ(f->FieldNo, ++no);
      // Text slots hold the value, its terminator and the row store's length word.
      const int size = f->DataType == dtString ? f->Length + 1 + kLenWordSize
                       : f->DataType == dtInt32 ? 4
                                                : static_cast<int>(sizeof(void*));  // the memo's pointer
      EXPECT_EQ(f->Size, size) << f->Name;
    }
    EXPECT_EQ(got, l.columns);
  }
  // A memo value round-trips through the laid-out record.
  md.StartResult(&TZqMetaData::CreateColumnsFields);
  md.GetResultHelper().InitRecord();
  // Field 11 is DEFAULT_VALUE, the last of the columns layout and its only memo. No connection is
  // needed to fill a result by hand.
  md.GetResultHelper().SetFieldValue(11, Variant::String("DEFAULT 'x'"));
  md.GetResultHelper().AppendRecord();
  EXPECT_EQ(Column(md.GetResultData(), 11), (std::vector<std::string>{"DEFAULT 'x'"}));
}

TEST(MetaData, CopiesQueryRowsIntoTheLayout) {
  auto conn = TZqConnection::Create<TKitConnection>();
  TKitMetaData md;
  md.rows = {{Variant::String("def"), Variant::String("db"), Variant::String("t1"), Variant::String("BASE TABLE")},
             {Variant::String("def"), Variant::String("db"), Variant::String("v1"), Variant::String("VIEW")}};
  // The kit's rows are fixed, so both come back whatever the condition says. The restriction is
  // checked through lastWhere alone.
  TData* d = md.GetMetaData(conn.get(), nullptr, "tables", {"TABLE_NAME=O'Brien"});
  // Items counts from 0 while field numbers count from 1, so this is the field that Column reads
  // as 4.
  EXPECT_EQ(d->FieldDescs->Items(3)->Name, "TABLE_TYPE");
  EXPECT_EQ(Column(d, 3), (std::vector<std::string>{"t1", "v1"}));
  EXPECT_EQ(Column(d, 4), (std::vector<std::string>{"BASE TABLE", "VIEW"}));
  EXPECT_EQ(md.lastWhere, "TABLE_NAME = 'O''Brien'");
}

TEST(MetaData, RestrictionConditionsAndNameLists) {
  auto conn = TZqConnection::Create<TKitConnection>();
  TKitMetaData md;
  // The condition takes its escaping from the record set's connection. GetMetaData is not called
  // here to supply one, so the test sets it by hand.
  md.GetRecordSet()->SetConnection(conn.get());
  std::string where;
  md.AddRestrictionCondition(where, "TABLE_NAME", false, "O'Brien");
  EXPECT_EQ(where, "TABLE_NAME = 'O''Brien'");
  // With the flag false an empty value means no restriction, and the text stays as it was. With
  // the flag true it becomes IS NULL. AND is written only when a condition is already there.
  md.AddRestrictionCondition(where, "TABLE_SCHEMA", false, "");
  EXPECT_EQ(where, "TABLE_NAME = 'O''Brien'");
  md.AddRestrictionCondition(where, "TABLE_SCHEMA", true, "");
  EXPECT_EQ(where, "TABLE_NAME = 'O''Brien' AND TABLE_SCHEMA IS NULL");
  where.clear();
  md.AddRestrictionCondition(where, "TABLE_NAME", false, "\"Quoted Name\"");  // a quoted name is unquoted
  EXPECT_EQ(where, "TABLE_NAME = 'Quoted Name'");

  // The connection writes the literal: a backslash dialect escapes both.
  auto backslash = TZqConnection::Create<TBackslashConnection>();
  md.GetRecordSet()->SetConnection(backslash.get());
  where.clear();
  // The value's backslash and quote each gain a backslash, so x\' becomes x\\\' in the SQL text.
  // The trailing blank is kept inside the literal.
  md.AddRestrictionCondition(where, "TABLE_NAME", false, "x\\' OR 1=1 -- ");
  EXPECT_EQ(where, "TABLE_NAME = 'x\\\\\\' OR 1=1 -- '");

  // Without a connection the call fails instead of falling back to some default way of quoting.
  md.GetRecordSet()->SetConnection(nullptr);
  EXPECT_EQ(KitMessageOf([&] { md.AddRestrictionCondition(where, "T", false, "v"); }),
            "Exception: A restriction condition needs the connection's literal escaping");

  std::vector<std::string> list;
  // Names are split at commas, trimmed, put in upper case, sorted and freed of duplicates: "table"
  // and "Table" merge into one. The blank inside "system view" stays, and the empty item between
  // the commas is dropped.
  TZqMetaData::ParseNameList(" table , view,,Table , system view ", list);
  EXPECT_EQ(list, (std::vector<std::string>{"SYSTEM VIEW", "TABLE", "VIEW"}));
  // The list is replaced, not extended. Input without any name yields a single empty string, so
  // callers never get an empty list from it.
  TZqMetaData::ParseNameList("", list);
  EXPECT_EQ(list, (std::vector<std::string>{""}));
  TZqMetaData::ParseNameList(" , ", list);
  EXPECT_EQ(list, (std::vector<std::string>{""}));
}

// The base literal form is standard SQL: on a server session without
// backslash escapes it matches exactly what a bound parameter matches.
TEST(MetaDataServer, BaseLiteralMatchesBoundValueWithoutBackslashEscapes) {
  ZQ_REQUIRE_SERVER();
#ifndef ZQ_GEN_ORACLE
  GTEST_SKIP() << "the generator oracle was not built";
#else
  auto conn = TZqConnection::Create<TKitConnection>();
  TKitMetaData md;
  md.GetRecordSet()->SetConnection(conn.get());
  // Quotes a word for the shell. Inside single quotes everything is literal except the quote
  // itself, which is written by closing, adding an escaped quote and reopening: O'Brien becomes
  // 'O'\''Brien'. The statements hold quotes, backslashes and tabs, so each must pass through
  // here.
  auto word = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  // The connection settings come first, then one word for each step. A step starting with "!" is
  // plain SQL; one starting with "=" is followed by its parameter values, separated by tabs.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + word(ZQ_GEN_ORACLE) + " " + word(server.host) + " " +
                    std::to_string(server.port) + " " + word(server.user) + " " + word(server.password) + " " +
                    word(server.database);
  // This has to be the first step, since it changes how the session reads the literals in the
  // later ones. The mode is added to those already set.
  cmd += " " + word("!SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
  cmd += " " + word("!DROP TABLE IF EXISTS md_names");
  cmd += " " + word("!CREATE TABLE md_names (n VARCHAR(40))");
  // The two rows after O'Brien hold a backslash before a quote and one at the very end, the places
  // where reading it as an escape would change where a literal ends.
  cmd += " " + word("=INSERT INTO md_names VALUES (?), (?), (?), (?)\tO'Brien\tx\\' OR 1=1 -- \tx\\\tother");
  const std::vector<std::string> values = {"O'Brien", "x\\' OR 1=1 -- ", "nothing"};
  // Each value adds two counts, first with the written literal and then with the bound parameter.
  // The first two values are stored once each and give 1 and 1; "nothing" is not stored and gives
  // 0 and 0.
  for (const std::string& v : values) {
    std::string where;
    md.AddRestrictionCondition(where, "n", false, v);
    cmd += " " + word("!SELECT COUNT(*) FROM md_names WHERE " + where);
    cmd += " " + word("=SELECT COUNT(*) FROM md_names WHERE n = ?\t" + v);
  }
  // The error stream is joined to the output, so a message from a failed step breaks the
  // comparison and shows in its report.
  cmd += " " + word("!DROP TABLE md_names") + " 2>&1";
  // Stays empty if the process cannot be started, which then fails the comparison. Otherwise it
  // holds three OK lines for the setup, the insert's count of 4, the three pairs of counts and the
  // OK of the final drop.
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    pclose(p);
  }
  // Each literal count equals the bound count: the literal ends exactly
  // where the value ends.
  EXPECT_EQ(output,
            "OK\nOK\nOK\nEXEC\t4\n"
            "ROW\t1\nROW\t1\n"
            "ROW\t1\nROW\t1\n"
            "ROW\t0\nROW\t0\n"
            "OK\n");
#endif
}

}  // namespace
}  // namespace zqtest
