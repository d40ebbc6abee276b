// Dialect answers of the base SQL info as tables (quoting, normalising,
// splitting, name lists), a back-quote dialect built on the virtuals, the
// process-wide default instance, and the table list with its two indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/ZqSQLInfo.h"
#include "support/SysUtils.h"

using namespace zq;

namespace {

// Checks how SQL names are quoted, unquoted, split at dots and put in a dialect's letter case,
// mostly by running tables of names through the base TSQLInfo. Two small dialects override its
// virtual methods, which shows that inherited methods such as NormalizeName and QuoteIfNeed work
// through those overrides. Further tests cover the shared default instance, usable only between
// its init and done calls, and the table list. That list answers lookups from indexes that ignore
// case, except between BeginUpdate and EndUpdate, when it scans its entries and CaseSensitive
// applies.
template <int Case>
class TCaseInfo : public TSQLInfo {
 public:
  int IdentCase() override { return Case; }
};

// A dialect quoting with back quotes, doubling the quote character inside
// and accepting back, double or single quotes as quoted; two-part names are
// database.object.
class TBackQuoteInfo : public TSQLInfo {
 public:
  char LeftQuote() override { return '`'; }
  char RightQuote() override { return '`'; }
  bool IsQuoted(const std::string& name) override {
    // A lone quote character would be both first and last, so at least two characters are
    // required.
    if (name.size() < 2) return false;
    char q = name.front();
    if ((q != '`' && q != '"' && q != '\'') || name.back() != q) return false;
    // Only the characters between the outer quotes are checked, and each quote character among
    // them must come as a pair.
    for (size_t i = 1; i + 1 < name.size(); ++i)
      if (name[i] == q) {
        // A quote just before the closing one has no partner left: in "`a``" the one at index 2
        // fails because 2 + 2 reaches the size 4.
        if (i + 2 >= name.size() || name[i + 1] != q) return false;
        // Steps over the partner so that a pair is counted once.
        ++i;
      }
    return true;
  }
  // Ignores the quote characters passed in. A name already quoted in any accepted style comes back
  // unchanged; otherwise inner back quotes are doubled. "`a`b`" has a single inner quote, so it
  // counts as unquoted and all three of its back quotes are doubled before the outer pair is
  // added.
  std::string InternalQuote(const std::string& name, char, char) override {
    if (IsQuoted(name)) return name;
    std::string r = "`";
    for (char c : name) {
      if (c == '`') r += '`';
      r += c;
    }
    return r + "`";
  }
  std::string Unquote(const std::string& name) override {
    if (!IsQuoted(name)) return name;
    char q = name.front();
    std::string r;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      r += name[i];
      // Keeps one quote of each pair: "`a``b`" gives a, then one back quote, then b. This relies
      // on the IsQuoted check above, which ensures that every inner quote has a partner to skip.
      if (name[i] == q) ++i;
    }
    return r;
  }
  TSQLObjectName SplitObjectName(const std::string& name) override {
    TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
    // The base puts the part before the last dot in Schema. It is moved to Catalog and then
    // cleared, so the database is not reported twice.
    parts.Catalog = parts.Schema;
    parts.Schema.clear();
    return parts;
  }
};

// Returns a fixed text when nothing was thrown, so a missing exception shows up as a failed
// comparison. Exceptions not derived from Exception pass through.
std::string SqlInfoMessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "no exception";
}

}  // namespace

TEST(SQLInfo, BaseAnswers) {
  TSQLInfo info;
  EXPECT_EQ(info.LeftQuote(), '"');
  EXPECT_EQ(info.RightQuote(), '"');
  EXPECT_EQ(info.IdentCase(), icMixed);
  EXPECT_TRUE(info.ParamQuoteAllowed());
  EXPECT_EQ(info.ParamPrefix(), ':');
  EXPECT_FALSE(info.IsRowsKeyword(1019));
  EXPECT_FALSE(info.SupportsReturning());
  EXPECT_TRUE(info.DialectFlag3());
  EXPECT_FALSE(info.DialectFlag4());
  EXPECT_EQ(info.DialectValue5("x"), "x");
  EXPECT_FALSE(info.ParserClass());
}

TEST(SQLInfo, QuotingTables) {
  // needed says whether the bare name requires quotes, quoted whether it already counts as quoted.
  // Digits and "$" are fine inside a name but not in front, and a leading underscore needs quotes
  // too. An empty name needs none.
  struct Q {
    std::string name;
    bool needed, quoted;
    std::string quote, unquote;
  };
  const std::vector<Q> cases = {
      {"abc", false, false, "\"abc\"", "abc"},
      {"Abc_1", false, false, "\"Abc_1\"", "Abc_1"},
      {"a$9", false, false, "\"a$9\"", "a$9"},
      {"$x", true, false, "\"$x\"", "$x"},
      {"1abc", true, false, "\"1abc\"", "1abc"},
      {"_a", true, false, "\"_a\"", "_a"},
      {"a b", true, false, "\"a b\"", "a b"},
      {"a-b", true, false, "\"a-b\"", "a-b"},
      {"\xC3\xA9t\xC3\xA9", true, false, "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
      {"", false, false, "\"\"", ""},
      {"\"", true, false, "\"\"\"", "\""},
      {"\"\"", true, true, "\"\"", ""},
      {"\"a b\"", true, true, "\"a b\"", "a b"},
      {"\"a", true, false, "\"\"a\"", "\"a"},
      {"a\"b", true, false, "\"a\"b\"", "a\"b"},  // the base doubles nothing
      {"`a`", true, false, "\"`a`\"", "`a`"},
  };
  TSQLInfo info;
  for (const Q& q : cases) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(info.QuotesNeeded(q.name), q.needed);
    EXPECT_EQ(info.IsQuoted(q.name), q.quoted);
    EXPECT_EQ(info.Quote(q.name), q.quote);
    EXPECT_EQ(info.Unquote(q.name), q.unquote);
    // A name already in quotes also reports that it needs them. That does no harm, because Quote
    // returns it unchanged, so no second pair is added.
    EXPECT_EQ(info.QuoteIfNeed(q.name), q.needed ? q.quote : q.name);
  }
}

TEST(SQLInfo, IdentifierCase) {
  // The three flags are the answers of an upper, a lower and a mixed case dialect. A letter in the
  // case that the dialect would change needs quotes: ABC is plain for upper but not for lower.
  // Digits, "_" and "$" have no case and do not count.
  struct C {
    std::string name;
    bool needUpper, needLower, needMixed;
  };
  TCaseInfo<icUpper> upper;
  TCaseInfo<icLower> lower;
  TCaseInfo<icMixed> mixed;
  for (const C& c : std::vector<C>{{"ABC", false, true, false},
                                   {"abc", true, false, false},
                                   {"Abc", true, true, false},
                                   {"A_1$", false, true, false},
                                   {"a_1$", true, false, false}}) {
    EXPECT_EQ(upper.QuotesNeeded(c.name), c.needUpper) << c.name;
    EXPECT_EQ(lower.QuotesNeeded(c.name), c.needLower) << c.name;
    EXPECT_EQ(mixed.QuotesNeeded(c.name), c.needMixed) << c.name;
  }
  // Case is changed only on unquoted parts and only without quote-names.
  EXPECT_EQ(upper.NormalizeName("db.tbl"), "DB.TBL");
  // Each part is treated on its own: the quoted one keeps its lower case while tbl is raised.
  EXPECT_EQ(upper.NormalizeName("\"db\".tbl"), "\"db\".TBL");
  // Removing the quotes does not expose the part to the case change, so db stays lower.
  EXPECT_EQ(upper.NormalizeName("\"db\".tbl", false, true), "db.TBL");
  EXPECT_EQ(upper.NormalizeName("db.tbl", true, false), "\"db\".\"tbl\"");
  EXPECT_EQ(lower.NormalizeName("DB.Tbl"), "db.tbl");
  EXPECT_EQ(lower.NormalizeName("\"DB\".TBL", false, true), "DB.tbl");
}

TEST(SQLInfo, NormalizeNameTable) {
  struct N {
    std::string name;
    bool quoteNames, unquote;
    std::string result;
  };
  // With unquote alone, all quotes go, even around "a b". With both flags set, they stay where the
  // name needs them: "x y" keeps its quotes and "abc" loses them. Unquoting "my.db".tbl gives
  // my.db.tbl, which no longer shows where the first part ended.
  const std::vector<N> cases = {
      {"", false, false, ""},
      {"", true, true, ""},
      {"db.tbl", false, false, "db.tbl"},
      {"db.my tbl", false, false, "db.\"my tbl\""},
      {"db.tbl", true, false, "\"db\".\"tbl\""},
      {"a.b.c", true, false, "\"a\".\"b\".\"c\""},
      {"\"db\".\"tbl\"", false, false, "\"db\".\"tbl\""},
      {"\"db\".\"tbl\"", false, true, "db.tbl"},
      {"\"my.db\".tbl", false, false, "\"my.db\".tbl"},
      {"\"my.db\".tbl", false, true, "my.db.tbl"},
      {"\"a b\".c", false, true, "a b.c"},
      {"\"x y\"", true, true, "\"x y\""},
      {"abc", true, true, "abc"},
      {"\"abc\"", true, true, "abc"},
      {"a.", false, false, "a."},
      {".a", false, false, ".a"},
      {"a..b", true, false, "\"a\".\"\".\"b\""},
      // No closing quote before a dot: one part, which needs quotes.
      {"\"unterminated.x", false, false, "\"\"unterminated.x\""},
  };
  TSQLInfo info;
  for (const N& n : cases)
    EXPECT_EQ(info.NormalizeName(n.name, n.quoteNames, n.unquote), n.result)
        << n.name << " quoteNames=" << n.quoteNames << " unquote=" << n.unquote;
  // Explicit quote characters: they decide where a part ends and quote
  // what needs it.
  EXPECT_EQ(info.NormalizeName("[a.b].c", '[', ']', true, false), "[a.b].c");
  // s is a plain name and stays bare; only "a b" gets the brackets.
  EXPECT_EQ(info.NormalizeName("s.a b", '[', ']', false, false), "s.[a b]");

  // A name made of many parts is handled part by part without recursion.
  std::string many;
  // Makes 200001 parts, enough that one call level for each part could exhaust the stack.
  for (int i = 0; i < 200000; ++i) many += "a.";
  many += "a";
  EXPECT_EQ(info.NormalizeName(many), many);
}

TEST(SQLInfo, SplitObjectNameTable) {
  struct S {
    std::string name, object, schema, catalog;
  };
  // Parts are assigned from the right: object, schema, catalog. With four parts the leftmost is
  // dropped, so a.b.c.d gives d, c and b. An empty part still takes its place, so a..b has no
  // schema but catalog a. Quotes are kept, and a dot inside them does not split.
  const std::vector<S> cases = {
      {"", "", "", ""},
      {"t", "t", "", ""},
      {"s.t", "t", "s", ""},
      {"c.s.t", "t", "s", "c"},
      {"a.b.c.d", "d", "c", "b"},
      {"\"x.y\".t", "t", "\"x.y\"", ""},
      {"s.\"a.b\"", "\"a.b\"", "s", ""},
      {"a..b", "b", "", "a"},
      {".t", "t", "", ""},
  };
  TSQLInfo info;
  for (const S& s : cases) {
    TSQLObjectName parts = info.SplitObjectName(s.name);
    EXPECT_EQ(parts.Name, s.object) << s.name;
    EXPECT_EQ(parts.Schema, s.schema) << s.name;
    EXPECT_EQ(parts.Catalog, s.catalog) << s.name;
    EXPECT_EQ(parts.DBLink, "") << s.name;
  }
}

TEST(SQLInfo, NameLists) {
  TSQLInfo info;
  EXPECT_EQ(info.JoinNames({"a", "b c", "\"d\""}, false), "a,b c,\"d\"");
  // The flag normalises each name before joining, which here adds quotes to "b c" and leaves the
  // quoted "d" as it is.
  EXPECT_EQ(info.JoinNames({"a", "b c", "\"d\""}, true), "a,\"b c\",\"d\"");
  // Normalising works on each dotted part, so only "y z" is quoted, not the whole "x.y z".
  EXPECT_EQ(info.JoinNames({"x.y z", "w"}, true, "; "), "x.\"y z\"; w");
  EXPECT_EQ(info.JoinNames({}, true), "");

  struct L {
    std::string text;
    bool normalize;
    std::vector<std::string> names;
  };
  // Commas and semicolons both separate names, blanks around them are trimmed and empty entries
  // are dropped. Here normalising removes quotes, the opposite direction to JoinNames.
  for (const L& l : std::vector<L>{{" a , b;;c ", false, {"a", "b", "c"}},
                                   {"", false, {}},
                                   {" ,; ", false, {}},
                                   {"\"x\", y ;\"a b\".c", true, {"x", "y", "a b.c"}},
                                   {"\"x\", y", false, {"\"x\"", "y"}}}) {
    // Starting with an entry shows that the list is replaced, not extended, even when the text
    // holds no names.
    std::vector<std::string> names = {"stale"};
    info.NamesFromList(l.text, names, l.normalize);
    EXPECT_EQ(names, l.names) << l.text;
  }
}

TEST(SQLInfo, BackQuoteDialectOnTheVirtuals) {
  TBackQuoteInfo info;
  EXPECT_EQ(info.Quote("a`b"), "`a``b`");
  EXPECT_EQ(info.Quote("`t`"), "`t`");
  EXPECT_EQ(info.Quote("'x'"), "'x'");
  EXPECT_EQ(info.Quote("`a`b`"), "```a``b```");
  EXPECT_EQ(info.Unquote("`a``b`"), "a`b");
  EXPECT_EQ(info.Unquote("\"c\""), "c");
  EXPECT_FALSE(info.IsQuoted("`"));
  // A quoted first part with a dot inside is one part.
  EXPECT_EQ(info.NormalizeName("`my.db`.t"), "`my.db`.t");
  EXPECT_EQ(info.NormalizeName("`my.db`.t", false, true), "my.db.t");
  // NormalizeName is inherited, so the back quotes show that it reaches the dialect's own quoting.
  EXPECT_EQ(info.NormalizeName("db.my t"), "db.`my t`");
  EXPECT_EQ(info.QuoteIfNeed("a b"), "`a b`");
  // The dot between back quotes does not split the name, and db ends up in Catalog, not Schema.
  TSQLObjectName parts = info.SplitObjectName("db.`my.table`");
  EXPECT_EQ(parts.Catalog, "db");
  EXPECT_EQ(parts.Schema, "");
  EXPECT_EQ(parts.Name, "`my.table`");
}

TEST(SQLInfo, DefaultInstance) {
  // Removes an instance another test may have left, so the failure below does not depend on test
  // order.
  DoneSQLInfoUnit();
  EXPECT_EQ(SqlInfoMessageOf([] { DefaultSQLInfo(); }), "The default SQL info is not initialized");
  InitSQLInfoUnit();
  TSQLInfo& info = DefaultSQLInfo();
  InitSQLInfoUnit();  // a second start keeps the instance
  EXPECT_EQ(&DefaultSQLInfo(), &info);
  EXPECT_EQ(info.Quote("a"), "\"a\"");
  DoneSQLInfoUnit();
  // A second call with nothing left to release is accepted. No instance remains afterwards, so a
  // test that needs one must call InitSQLInfoUnit itself.
  DoneSQLInfoUnit();
}

TEST(TablesInfo, IndexesAndLookups) {
  TZqTablesInfo tables;
  // The returned pointers stay usable while more entries are added; the lookups below still
  // compare against them.
  TZqTableInfo* orders = tables.Add();
  EXPECT_EQ(orders->Index(), 0);
  EXPECT_EQ(orders->Owner(), &tables);
  orders->SetTableName("orders");
  orders->SetTableAlias("o");
  TZqTableInfo* items = tables.Add();
  items->SetTableName("Items");
  TZqTableInfo* orders2 = tables.Add();
  orders2->SetTableName("ORDERS");
  orders2->SetTableAlias("o2");

  EXPECT_EQ(tables.GetCount(), 3);
  EXPECT_EQ(tables.IndexOf(items), 1);
  EXPECT_EQ(tables.IndexByName("ORDERS"), 0);  // the first of equal names
  // The entry is stored as "Items", so this match shows that the index ignores case.
  EXPECT_EQ(tables.IndexByName("items"), 1);
  EXPECT_EQ(tables.IndexByName("none"), -1);
  EXPECT_EQ(tables.IndexByAlias("O2"), 2);
  EXPECT_EQ(tables.IndexByAlias("x"), -1);

  // While updating, the entries are scanned in order; with CaseSensitive
  // the comparison is exact. The indexes catch up at EndUpdate.
  tables.CaseSensitive = true;
  tables.BeginUpdate();
  // The same lookup gave 0 through the index; the exact scan passes over "orders" and stops at
  // entry 2.
  EXPECT_EQ(tables.IndexByName("ORDERS"), 2);
  EXPECT_EQ(tables.IndexByName("orders"), 0);
  EXPECT_EQ(tables.IndexByName("ITEMS"), -1);
  items->SetTableName("lines");
  // The scan reads the entries themselves, so the new name is found before EndUpdate.
  EXPECT_EQ(tables.IndexByName("lines"), 1);
  tables.EndUpdate();
  // The old name must be gone from the rebuilt index as well.
  EXPECT_EQ(tables.IndexByName("ITEMS"), -1);
  EXPECT_EQ(tables.IndexByName("LINES"), 1);  // the index ignores case

  EXPECT_EQ(tables.FindByNameAndAlias("orders", "o", true), orders);
  // Entry 2 has alias o2 but is named "ORDERS", which differs while CaseSensitive is on. The same
  // pair of names matches further down, once it is off.
  EXPECT_EQ(tables.FindByNameAndAlias("orders", "o2", true), nullptr);
  EXPECT_EQ(tables.FindByNameAndAlias("lines", "l", true), nullptr);
  // The last argument says whether the alias must match. This entry has none, so asking for "l"
  // fails when it is true and falls back to the name alone when it is false.
  EXPECT_EQ(tables.FindByNameAndAlias("lines", "l", false), items);
  tables.CaseSensitive = false;
  EXPECT_EQ(tables.FindByNameAndAlias("orders", "O2", true), orders2);

  EXPECT_EQ(tables.GetItem(2), orders2);
  EXPECT_EQ(SqlInfoMessageOf([&] { tables.GetItem(3); }), "List index (3) out of bounds");
  EXPECT_EQ(SqlInfoMessageOf([&] { tables.GetItem(-1); }), "List index (-1) out of bounds");
  tables.Clear();
  EXPECT_EQ(tables.GetCount(), 0);
  // Clear has to empty the name index too, or a removed entry would still be found.
  EXPECT_EQ(tables.IndexByName("orders"), -1);
}

TEST(TablesInfo, EntryClassOfADialect) {
  class TSqlNamedTable : public TZqTableInfo {
   public:
    using TZqTableInfo::TZqTableInfo;
    // Falls back to the plain table name until a full name has been set.
    std::string GetTableName() const override { return sqlName_.empty() ? TableName() : sqlName_; }
    void SetTableNameFull(const std::string& name) override { sqlName_ = name; }

   private:
    std::string sqlName_;
  };
  // Add creates its entries through this function, so the list can hold a dialect's class while
  // callers work with the base pointer.
  TZqTablesInfo tables([](TZqTablesInfo* owner) { return std::make_unique<TSqlNamedTable>(owner); });
  TZqTableInfo* t = tables.Add();
  t->SetTableName("t");
  EXPECT_EQ(t->GetTableName(), "t");
  t->SetTableNameFull("`db`.`t`");
  EXPECT_EQ(t->GetTableName(), "`db`.`t`");
  // The index keeps using the plain name after the full name is set, so lookups do not depend on
  // the dialect's form.
  EXPECT_EQ(tables.IndexByName("T"), 0);
  TZqTableInfo base(nullptr);
  // The base class does not take a full name over: GetTableName below returns only what
  // SetTableName stored.
  base.SetTableNameFull("ignored");
  base.SetTableName("x");  // no owner to tell
  EXPECT_EQ(base.GetTableName(), "x");
}
