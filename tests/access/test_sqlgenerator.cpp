// The SQL generator's statements: exact texts of every form, parameter
// names and positions, key-field rules, quoting with property 21, the
// record-count wrapper, refresh of several rows and its parameter order,
// and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GenTestKit.h"

namespace zqtest {
namespace {

// Compares generated SQL, down to line breaks and spacing, with exact strings for records loaded
// into a GenFixture. Generate returns the text and refills fx.params, so each parameter check
// reads the latest call. Record values matter as much as field lists, because nulls and
// differences between the old and new record change the text. Key fields, quoting and the
// service's SQL texts stay set on a fixture, so later checks in a test depend on earlier lines.
// Refreshing several rows takes two calls in order: one splits the query into prefix and suffix,
// the other puts the row conditions between them.
const std::vector<FieldSpec> kIdentityFields = {
    {"id", dtInt32, 0, true, true}, {"a", dtInt32}, {"b", dtString, 20}};

TEST(SQLGenerator, InsertUpdateDeleteTexts) {
  GenFixture fx(kIdentityFields, {{"t", ""}});
  fx.SetOld({Variant::Integer(7), Variant::Integer(1), Variant::String("x")});
  fx.SetNew({Variant::Integer(7), Variant::Integer(2), Variant::String("y")});

  // The identity column is the key and is not written.
  EXPECT_EQ(fx.Generate(_stInsert), "INSERT INTO t\r\n  (a, b)\r\nVALUES\r\n  (?, ?)");
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"a", "b"}));
  // Old tells a caller which record to bind from; an INSERT takes its values from the new one.
  EXPECT_FALSE(fx.params.Items(0)->Old);
  EXPECT_EQ(fx.params.Items(0)->Field, fx.rs->Field("a"));

  const std::string update = fx.Generate(_stUpdate);
  EXPECT_EQ(update, "UPDATE t\r\nSET\r\n  a = ?, b = ?\r\nWHERE\r\n  id = ?");
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"a", "b", "Old_id"}));
  // The WHERE value comes from the old record, so the row is found by the key it had before the
  // edit.
  EXPECT_TRUE(fx.params.Items(2)->Old);
  // Positions: each marker's place in the assembled text (1-based).
  for (int i = 0; i < fx.params.Count(); ++i) {
    const TDAParamInfo* p = fx.params.Items(i);
    // StartPos counts within one piece of the statement, and GetParamOffset adds where that piece
    // begins. The marker after "a = " must come out as 22, which is index 21 of the string.
    const int32_t at = p->StartPos + fx.gen->GetParamOffset(*p);
    EXPECT_EQ(update.substr(static_cast<size_t>(at - 1), 1), "?") << i;
    // EndPos lies one past the marker, so a single "?" spans 1.
    EXPECT_EQ(p->EndPos - p->StartPos, 1);
  }

  EXPECT_EQ(fx.Generate(_stDelete), "DELETE FROM t\r\nWHERE\r\n  id = ?");
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"Old_id"}));

  // An index prefixes every name.
  fx.Generate(_stUpdate, false, 3);
  // The index goes in front of the Old_ prefix as well, giving P_3_Old_id and not Old_P_3_id.
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"P_3_a", "P_3_b", "P_3_Old_id"}));
}

TEST(SQLGenerator, NullKeysAndModifiedFieldsOnly) {
  GenFixture fx({{"k", dtInt32}, {"c", dtString, 10}, {"v", dtInt32}}, {{"t", ""}});
  fx.rs->SetProp(propKeyFields, Variant::String("k;c"));
  fx.SetOld({Variant::Integer(1), Variant::Null(), Variant::Integer(5)});
  fx.SetNew({Variant::Integer(1), Variant::Null(), Variant::Integer(5)});
  // In SQL "c = NULL" matches no row, so a null key is written as IS NULL. It takes no marker,
  // which leaves one parameter for two key columns.
  EXPECT_EQ(fx.Generate(_stDelete), "DELETE FROM t\r\nWHERE\r\n  k = ? AND c IS NULL");
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"Old_k"}));

  // Nothing changed: no UPDATE, no parameters.
  EXPECT_EQ(fx.Generate(_stUpdate, true), "");
  // The preceding DELETE left Old_k in the list, so a count of 0 shows that the list is emptied
  // even when no text results.
  EXPECT_EQ(fx.params.Count(), 0);
  fx.SetNew({Variant::Integer(1), Variant::Null(), Variant::Integer(6)});
  // Only v differs (5 to 6). The keys k and c are unchanged and stay out of SET, but still form
  // the condition.
  EXPECT_EQ(fx.Generate(_stUpdate, true), "UPDATE t\r\nSET\r\n  v = ?\r\nWHERE\r\n  k = ? AND c IS NULL");
  // A null that gets a value, and a value that becomes null, are changes.
  fx.SetNew({Variant::Integer(1), Variant::String("x"), Variant::Null()});
  // SET follows the new record and WHERE the old one, so c is assigned a value while the condition
  // still says c IS NULL. The new null in v is bound through a marker, not written as a literal.
  EXPECT_EQ(fx.Generate(_stUpdate, true), "UPDATE t\r\nSET\r\n  c = ?, v = ?\r\nWHERE\r\n  k = ? AND c IS NULL");

  // INSERT of modified fields leaves out null values.
  fx.SetNew({Variant::Integer(1), Variant::Null(), Variant::Integer(6)});
  // k is 1 in both records and is still listed: for an INSERT the flag drops nulls, not fields
  // that equal the old record.
  EXPECT_EQ(fx.Generate(_stInsert, true), "INSERT INTO t\r\n  (k, v)\r\nVALUES\r\n  (?, ?)");
}

TEST(SQLGenerator, AssignedNullFieldIsInserted) {
  GenFixture fx({{"k", dtInt32}, {"c", dtString, 10}}, {{"t", ""}});
  fx.rs->Close();
  fx.rs->SetProp(propTrackChanges, Variant::Boolean(true));
  fx.rs->SetProp(propKeyFields, Variant::String("k"));
  fx.rs->Open();
  uint8_t* rec = fx.rs->AllocRecBuf();
  fx.rs->InitRecord(rec);
  fx.rs->Fill(rec, {Variant::Integer(1), Variant::Null()});
  fx.rs->SetChanged(fx.rs->Field("c"), rec, false);  // only k was assigned
  // The generator gets its record through the service, so pointing it at rec leaves the fixture's
  // own new record untouched.
  fx.Service().newRecord = rec;
  EXPECT_EQ(fx.Generate(_stInsert, true), "INSERT INTO t\r\n  (k)\r\nVALUES\r\n  (?)");
  // c is null in both calls and only its changed mark differs. With change tracking on, the mark
  // separates an explicit NULL from a column left to the server's default.
  fx.rs->SetChanged(fx.rs->Field("c"), rec, true);
  EXPECT_EQ(fx.Generate(_stInsert, true), "INSERT INTO t\r\n  (k, c)\r\nVALUES\r\n  (?, ?)");
  // The service must let go of rec before it is freed, or it would keep a dangling pointer.
  fx.Service().newRecord = fx.newRec;
  TData::FreeRecBuf(rec);
}

TEST(SQLGenerator, ConditionWithoutKeysUsesNonBlobDataFields) {
  GenFixture fx({{"a", dtInt32}, {"m", dtMemo}, {"b", dtString, 10}}, {{"t", ""}});
  // The handler adds no names and no field is declared a key, so the generator has to build the
  // condition from the data fields.
  fx.rs->OnGetKeyFieldNames = [](TZqTableInfo*, std::vector<std::string>&) {};
  fx.SetOld({Variant::Integer(1), Variant::Null(), Variant::String("q")});
  // m is null in the old record, yet no "m IS NULL" appears, because memo fields are left out
  // whatever they hold.
  EXPECT_EQ(fx.Generate(_stDelete), "DELETE FROM t\r\nWHERE\r\n  a = ? AND b = ?");

  GenFixture blobs({{"m", dtMemo}, {"n", dtBlob}}, {{"t", ""}});
  blobs.rs->OnGetKeyFieldNames = [](TZqTableInfo*, std::vector<std::string>&) {};
  // With blob fields alone there is nothing to compare. Raising here matters, since a DELETE
  // without WHERE would remove every row.
  EXPECT_EQ(KitMessageOf([&] { blobs.Generate(_stDelete); }), "Exception: Key fields not found");
}

TEST(SQLGenerator, QuotedNames) {
  GenFixture fx({{"id", dtInt32, 0, true, true}, {"my col", dtString, 10}, {"b", dtInt32}}, {{"t", ""}});
  fx.SetOld({Variant::Integer(1), Variant::String("p"), Variant::Integer(2)});
  fx.SetNew({Variant::Integer(1), Variant::String("p"), Variant::Integer(3)});
  // A name that needs quotes is always quoted, name and parameter.
  EXPECT_EQ(fx.Generate(_stInsert), "INSERT INTO t\r\n  (\"my col\", b)\r\nVALUES\r\n  (?, ?)");
  // The quotes are part of the parameter name, so a lookup by name has to include them.
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"\"my col\"", "b"}));

  fx.rs->GetCommand()->SetProp(propQuoteNames, Variant::Boolean(true));
  // Empties the quoted names held by each descriptor, so the next text cannot reuse a form made
  // before the property changed.
  for (TFieldDesc* f : *fx.rs->FieldDescs) static_cast<TZqFieldDesc*>(f)->QuotedNames = {};
  // "my col" holds p in both records and is still assigned: without the modified-only argument,
  // unchanged fields are written too.
  EXPECT_EQ(fx.Generate(_stUpdate),
            "UPDATE \"t\"\r\nSET\r\n  \"my col\" = ?, \"b\" = ?\r\nWHERE\r\n  \"id\" = ?");
  // The Old_ prefix goes inside the quotes, giving "Old_id" as one quoted name.
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"\"my col\"", "\"b\"", "\"Old_id\""}));
}

TEST(SQLGenerator, NamedMarkersWhenUnnamedParamsAreOff) {
  GenFixture fx(kIdentityFields, {{"t", ""}});
  fx.SetOld({Variant::Integer(7), Variant::Integer(1), Variant::String("x")});
  fx.gen->UseUnnamedParams = false;
  // Index 0 counts as an index and yields P_0_, unlike a call that leaves the argument out, which
  // yields plain Old_id.
  EXPECT_EQ(fx.Generate(_stDelete, false, 0), "DELETE FROM t\r\nWHERE\r\n  id = :P_0_Old_id");
}

TEST(SQLGenerator, RefreshForms) {
  GenFixture fx({{"a", dtInt32}, {"b", dtString, 10}, {"k", dtInt32, 0, true, false, true}}, {{"t", "x"}});
  fx.rs->SetProp(propKeyFields, Variant::String("k"));
  fx.SetOld({Variant::Integer(1), Variant::String("o"), Variant::Integer(9)});
  fx.SetNew({Variant::Integer(1), Variant::String("o"), Variant::Integer(9)});
  // Each selected column gets an alias made of an underscore and its number, which
  // GetFieldIndexFromAlias turns back into an index. k serves the condition but is not selected.
  EXPECT_EQ(fx.Generate(_stRefresh), "SELECT a AS _0, b AS _1 FROM t x\r\nWHERE\r\n  k = ?");
  ASSERT_EQ(fx.params.Count(), 1);
  EXPECT_FALSE(fx.params.Items(0)->Old);  // the current value without cached updates
  EXPECT_EQ(fx.params.Items(0)->ParamName, "k");
  // A name the owner already uses gets index 1.
  fx.Service().inUse = "k";
  fx.Generate(_stRefresh);
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"P_1_k"}));
  fx.Service().inUse.clear();

  fx.Service().finalSQL = "SELECT a, b, k FROM t x WHERE a > 0 ORDER BY a";
  // The existing condition is put in parentheses before the key is added. Otherwise a condition
  // such as "a > 0 OR b = 1" would bind the key to its last term only, as AND binds tighter than
  // OR. This form starts from finalSQL and binds the old key.
  EXPECT_EQ(fx.Generate(_stRefreshQuick), "SELECT a, b, k FROM t x WHERE (a > 0) AND k = ?  ORDER BY a");
  EXPECT_EQ(fx.ParamNames(), (std::vector<std::string>{"Old_k"}));

  // Qualified refresh keys: the user's query with the key condition.
  fx.rs->SetProp(propQualifyRefreshKeys, Variant::Boolean(true));
  fx.Service().userSQL = "SELECT a, b, k FROM t x";
  // The same statement type now starts from userSQL, keeps its select list and adds no numbered
  // aliases.
  EXPECT_EQ(fx.Generate(_stRefresh), "SELECT a, b, k FROM t x\r\nWHERE k = ? ");

  // An alias counts only as an underscore followed by nothing but digits. A missing digit, a
  // missing underscore or a trailing letter gives -1, so such a column is not taken for a field
  // number.
  EXPECT_EQ(fx.gen->GetFieldIndexFromAlias("_12"), 12);
  for (const char* bad : {"_", "_x", "a1", "", "_1a"}) EXPECT_EQ(fx.gen->GetFieldIndexFromAlias(bad), -1) << bad;
}

TEST(SQLGenerator, KeySelectQualifiesOverSeveralTables) {
  // Field n is column k2 of the second table, so its name in the result differs from its name in
  // the table.
  GenFixture fx({{"k1", dtInt32, 0, true}, {"n", dtInt32, 0, true, false, false, 1, "k2"}, {"v", dtInt32}},
                {{"t", "a"}, {"u", ""}});
  fx.rs->SetProp(propKeyFields, Variant::String("k1;n"));
  fx.Service().finalSQL = "SELECT a.k1, u.k2 AS n, v FROM t a JOIN u ON u.k2 = a.k1 WHERE v > 1";
  // Table t is qualified by its alias a, while u has none and is qualified by its own name. v
  // leaves the select list but stays in WHERE, and ORDER BY uses the column u.k2, not the alias n.
  EXPECT_EQ(fx.Generate(_stKeySelect),
            "SELECT a.k1, u.k2 AS n FROM t a JOIN u ON u.k2 = a.k1 WHERE v > 1 ORDER BY a.k1, u.k2");
  EXPECT_EQ(fx.params.Count(), 0);
}

TEST(SQLGenerator, RecordCountAndTableStatements) {
  GenFixture fx(kIdentityFields, {{"t", ""}});
  fx.Service().userSQL = "SELECT * FROM t";
  fx.Service().finalSQL = "SELECT * FROM t WHERE id > ?";
  // The argument picks the source: true wraps userSQL, false wraps finalSQL. The _stRecCount
  // statement gives the same text as true.
  EXPECT_EQ(fx.gen->GenerateRecCountSQL(true), "SELECT COUNT(*) FROM (SELECT * FROM t)");
  EXPECT_EQ(fx.gen->GenerateRecCountSQL(false), "SELECT COUNT(*) FROM (SELECT * FROM t WHERE id > ?)");
  EXPECT_EQ(fx.Generate(_stRecCount), "SELECT COUNT(*) FROM (SELECT * FROM t)");
  fx.Service().userSQL.clear();
  // finalSQL is still set here, so an empty user text raises and does not fall back to it.
  EXPECT_EQ(KitMessageOf([&] { fx.gen->GenerateRecCountSQL(true); }), "Exception: No SQL statement provided");

  // A sort list of blanks counts as empty and adds no ORDER BY; otherwise its outer blanks are
  // trimmed.
  EXPECT_EQ(fx.gen->GenerateTableSQL("t", "  "), "SELECT * FROM t\r\n");
  EXPECT_EQ(fx.gen->GenerateTableSQL("my t", " a, b "), "SELECT * FROM \"my t\"\r\nORDER BY a, b\r\n");
  EXPECT_EQ(fx.gen->GenerateEmptyTableSQL("t"), "DELETE FROM t");
  EXPECT_EQ(fx.gen->GenerateSelectValues("1, 2"), "SELECT 1, 2");
  // No row meets 1=0, so the query yields the table's columns without data.
  EXPECT_EQ(fx.gen->GenerateFalseCondition(), "SELECT * FROM t\r\nWHERE 1=0 ");
  // The new list replaces the existing ORDER BY, and its semicolons become commas.
  EXPECT_EQ(fx.gen->SetOrderBy("SELECT * FROM t ORDER BY a", "b;c"), "SELECT * FROM t ORDER BY b,c");
}

TEST(SQLGenerator, Failures) {
  GenFixture fx(kIdentityFields, {{"t", ""}});
  for (int type : {6, 9, 0, 11})
    EXPECT_EQ(KitMessageOf([&] { fx.Generate(type); }), "Exception: Bad statement type") << type;
  // The table entry stays but has no name, which raises. A fixture with no table at all returns an
  // empty text instead.
  fx.rs->GetTablesInfo()->GetItem(0)->SetTableName("");
  EXPECT_EQ(KitMessageOf([&] { fx.Generate(_stInsert); }), "Exception: TableInfo name must be provided");

  TDAParamInfo stray;
  AnsiStringBuilder other;
  // The parameter points to a text builder that is not one of the generator's own, so no offset
  // exists for it and an exception is raised instead of a wrong position.
  stray.SQLText = &other;
  EXPECT_EQ(KitMessageOf([&] { fx.gen->GetParamOffset(stray); }),
            "Exception: Internal error in TDASQLGenerator.GetParamOffset.\r\nInvalid ParamInfo.SB: Unknown");

  // Without an updating table nothing is generated.
  GenFixture none(kIdentityFields, {});
  EXPECT_EQ(none.Generate(_stInsert), "");

  TDASQLGenerator unbound(&NewTestService);
  EXPECT_EQ(KitMessageOf([&] { unbound.GenerateSQL(fx.params, _stInsert, false); }),
            "EAssertionFailed: The SQL generator has no record set (DASQLGenerator)");
  EXPECT_EQ(KitMessageOf([] { TSQLGeneratorService().GetUserSQL(); }),
            "EZqError: The TSQLGeneratorService.GetUserSQL function must be overriden");
}

TEST(SQLGenerator, CloneKeepsServiceClassAndRecordSet) {
  GenFixture fx(kIdentityFields, {{"t", ""}});
  std::unique_ptr<TSQLGenerator> copy = fx.gen->Clone();
  auto* g = static_cast<TDASQLGenerator*>(copy.get());
  // The copy shares the record set but gets its own service object of the same class, so changing
  // one service does not affect the other.
  EXPECT_EQ(g->GetRecordSet(), fx.rs.get());
  EXPECT_NE(dynamic_cast<TTestService*>(g->GetService()), nullptr);
  EXPECT_NE(g->GetService(), fx.gen->GetService());
}

// ---- smart fetch statements ----------------------------------------------------------

TEST(SQLGenerator, SmartFetchKeySelect) {
  GenFixture fx({{"k", dtInt32, 0, true}, {"a", dtInt32}, {"b", dtString, 10, false, false, false, 0, "bb"}},
                {{"t", ""}});
  fx.rs->SetProp(propKeyFields, Variant::String("k"));
  // The SELECT inside the WITH clause must be left alone; only the main one gets a new list. That
  // list is rebuilt from the given fields, so the comment and column a disappear.
  fx.rs->GetCommand()->SetSQL("WITH w AS (SELECT 1 AS x) SELECT /* list */ k, a, bb AS b FROM t WHERE a > 1");
  TFieldDescArray data = {fx.rs->Field("k"), fx.rs->Field("b")};
  EXPECT_EQ(fx.gen->GenerateSmartFetchKeySQL(data),
            "WITH w AS (SELECT 1 AS x) SELECT k, bb AS b FROM t WHERE a > 1");
  fx.rs->GetCommand()->SetSQL("UPDATE t SET a = 1");
  // A statement that is not a SELECT gives an empty text here, whereas PrepareRefreshRowsSQL
  // raises for one.
  EXPECT_EQ(fx.gen->GenerateSmartFetchKeySQL(data), "");

  GenFixture nokeys({{"a", dtInt32}}, {{"t", ""}});
  nokeys.rs->OnGetKeyFieldNames = [](TZqTableInfo*, std::vector<std::string>&) {};
  EXPECT_EQ(KitMessageOf([&] { nokeys.gen->GenerateSmartFetchKeySQL({}); }),
            "ESmartFetchError: Key fields not found");
}

TEST(SQLGenerator, RefreshOfSeveralRows) {
  GenFixture fx({{"a", dtInt32}, {"b", dtString, 10}, {"v", dtInt32}}, {{"t", ""}},
                {{Variant::Integer(1), Variant::String("x"), Variant::Integer(0)},
                 {Variant::Integer(2), Variant::Null(), Variant::Integer(0)},
                 {Variant::Integer(3), Variant::String("z"), Variant::Integer(0)}});
  TRowsInfo rows;
  rows.KeyFields = {fx.rs->Field("a"), fx.rs->Field("b")};
  // The query's own parameters: one in its WHERE, one in HAVING.
  const std::string sql = "SELECT a, b, v FROM t WHERE v = ? GROUP BY a, b, v HAVING COUNT(*) > ?";
  TZqCommand* cmd = fx.rs->GetCommand();
  cmd->SetProp(propDisableParamScan, Variant::Boolean(true));
  cmd->Params.Clear();
  for (const char* name : {"pv", "pc"}) {
    cmd->AddParam()->SetName(name);
  }
  for (size_t at : {sql.find('?'), sql.rfind('?')}) {
    TDAParamInfo* p = rows.Params.AddItem();
    // AddItem has already raised the count, so count minus 1 pairs the first marker with pv and
    // the second with pc.
    p->ParamRef = cmd->Params.Items(rows.Params.Count() - 1);
    // find gives a 0-based index and StartPos is 1-based, hence the added 1.
    p->StartPos = static_cast<int32_t>(at + 1);
    p->EndPos = p->StartPos + 1;
  }
  // The recorded positions refer to the original text and must move with it. The first marker is
  // at 33 in the query and at 34 once "(" stands before "v".
  fx.gen->PrepareRefreshRowsSQL(sql, rows);
  EXPECT_EQ(rows.RowsPrefix, "SELECT a, b, v FROM t WHERE (v = ?) AND ");
  EXPECT_EQ(rows.RowsSuffix, " GROUP BY a, b, v HAVING COUNT(*) > ?");

  TDAParamsInfo params;
  // 5 is an upper limit: the fixture holds three rows from FirstItem on, so three conditions are
  // made.
  const std::string text = fx.gen->GenerateRefreshRowsSQL(rows, params, 5, fx.rs->FirstItem);
  EXPECT_EQ(text,
            "SELECT a, b, v FROM t WHERE (v = ?) AND "
            "(((a=?) AND (b=?)) OR ((a=?) AND (b IS NULL)) OR ((a=?) AND (b=?))) "
            " GROUP BY a, b, v HAVING COUNT(*) > ?");
  // Parameter order is marker order: the query's first, the rows', then
  // the one behind the condition, in the list and in the command.
  std::vector<std::string> names;
  for (int i = 0; i < params.Count(); ++i) {
    const TDAParamInfo* p = params.Items(i);
    names.push_back(p->ParamRef ? p->ParamRef->GetName() : "?");
    // These positions already count from the start of the whole text, so GetParamOffset is not
    // needed as it was for single statements.
    const int32_t at = p->StartPos;
    EXPECT_EQ(text.substr(static_cast<size_t>(at - 1), 1), "?") << i;
  }
  // The number in each name is the row's place, from 0. Row 1 has a null b, so P_1_b is missing
  // and the total is 2 + 1 + 2 for the rows plus the query's own 2, or 7.
  EXPECT_EQ(names, (std::vector<std::string>{"pv", "P_0_a", "P_0_b", "P_1_a", "P_2_a", "P_2_b", "pc"}));
  ASSERT_EQ(cmd->Params.Count(), 7);
  // pc moves from place 1 to place 6 in the command. Markers are filled by position, so leaving it
  // second would bind it to the first row's key.
  EXPECT_EQ(cmd->Params.Items(6)->GetName(), "pc");
  EXPECT_EQ(cmd->Params.Items(3)->GetName(), "P_1_a");
  EXPECT_EQ(cmd->Params.Items(3)->GetValue().ToInt32(), 2);
  EXPECT_EQ(cmd->Params.Items(2)->GetValue().ToAnsiString(), "x");
  EXPECT_EQ(cmd->Params.Items(2)->GetDataType(), dtString);

  // Without a WHERE the condition opens one; no place at all is refused.
  TRowsInfo plain;
  fx.gen->PrepareRefreshRowsSQL("SELECT a FROM t ORDER BY a", plain);
  EXPECT_EQ(plain.RowsPrefix, "SELECT a FROM t\r\nWHERE ");
  EXPECT_EQ(plain.RowsSuffix, " ORDER BY a");
  EXPECT_EQ(KitMessageOf([&] { fx.gen->PrepareRefreshRowsSQL("DELETE FROM t", plain); }),
            "ESmartFetchError: Only SELECT statement is allowed");
}

}  // namespace
}  // namespace zqtest
