// The filter lexer and grammar: lexeme tables, trees of accepted texts
// (printed as fully bracketed expressions) and the exact errors of rejected
// ones.
#include <gtest/gtest.h>

#include "MemDataFixture.h"
#include "memdata/MemFilter.h"
#include "support/NumText.h"

namespace zq {
namespace {

using zqtest::FieldSpec;
using zqtest::TestMemData;

// An unknown kind prints as "?", so it shows up as a wrong tree in the comparison. ntNot isn't
// listed because Dump handles it before asking for a name.
const char* OpName(uint8_t k) {
  switch (k) {
    case ntEqual: return "=";
    case ntMore: return ">";
    case ntLess: return "<";
    case ntMoreEqual: return ">=";
    case ntLessEqual: return "<=";
    case ntNoEqual: return "<>";
    case ntAnd: return "AND";
    case ntOr: return "OR";
    case ntLike: return "LIKE";
    case ntNotLike: return "NOT LIKE";
    case ntIn: return "IN";
    case ntNotIn: return "NOT IN";
    case ntPlus: return "+";
    case ntMinus: return "-";
    case ntMul: return "*";
    case ntDiv: return "/";
    default: return "?";
  }
}

// Writes each value so that its type shows: strings in quotes, without doubling inner ones, and
// doubles with a leading f, so 2.5 prints as f2.5. A date prints as "now" because the clock value
// can't be compared with fixed text. In a list the size test leaves out the comma before the first
// item, giving [1,-2,'a',f2.5].
std::string ValueText(const Variant& v) {
  if (v.IsNull()) return "NULL";
  if (v.VType() == varBoolean) return v.RawInt() ? "TRUE" : "FALSE";
  if (v.VType() == varString) return "'" + v.RawString() + "'";
  if (v.VType() == varInt64) return IntToStr(v.RawInt());
  if (v.VType() == varDouble) return "f" + FloatToStr(v.RawDouble());
  if (v.VType() == varDate) return "now";
  if (v.IsArray()) {
    std::string s = "[";
    for (const Variant& item : v.Array()->Items) s += (s.size() > 1 ? "," : "") + ValueText(item);
    return s + "]";
  }
  return "?";
}

// Declared ahead because Dump and DumpValue call each other.
std::string Dump(const TExpressionNode* n);

// In a field or value node, Left holds the function name and the Right chain holds the further
// arguments. For SUBSTR(Name, 2, 3) the base is Name and the loop adds 2 and 3. A nested call such
// as LOWER(TRIM(Name)) has its inner part in SubExpression.
std::string DumpValue(const TExpressionNode* n) {
  std::string base = n->Kind == ntField ? n->Field->Name
                     : n->SubExpression ? Dump(n->SubExpression)
                                        : ValueText(n->Value);
  if (!n->Left) return base;
  std::string s = n->Left->Value.RawString() + "(" + base;
  for (const TExpressionNode* r = n->Right; r; r = r->Right) s += "," + DumpValue(r);
  return s + ")";
}

// Field and value nodes are taken out first, since their Left and Right are a function and its
// arguments, not operands. A null node is what an empty filter gives.
std::string Dump(const TExpressionNode* n) {
  if (!n) return "<none>";
  if (n->Kind == ntField || n->Kind == ntValue) return DumpValue(n);
  if (n->Kind == ntNot) return "(NOT " + Dump(n->Left) + ")";
  return "(" + Dump(n->Left) + " " + OpName(n->Kind) + " " + Dump(n->Right) + ")";
}

class BoolParserTest : public ::testing::Test {
 protected:
  // Some names are awkward on purpose: one with a space, one with a dot, and DATE, which is also a
  // function name. The store is opened with its fields because the parser looks names up in it.
  BoolParserTest()
      : data_({{"A", dtInt32}, {"B", dtInt32}, {"C", dtInt32}, {"X", dtInt32}, {"Y", dtInt32},
               {"Name", dtString, 20}, {"Order Date", dtDateTime}, {"DATE", dtInt32}, {"D", dtDateTime},
               {"T.U", dtInt32}, {"Calc", dtInt32, 0, fkCalculated}}) {
    data_.OpenWithFields();
  }
  std::string Parse(const std::string& text) {
    TFilter f(&data_, text);
    f.Prepare();
    // The text is built while f still exists, so no node pointer leaves this method.
    return Dump(f.Root);
  }
  // Besides the message, a failed Prepare must leave no partial tree: no root and a node count of
  // 0. If the text is accepted after all, the returned tree can't match an expected message, so
  // the case fails and shows what was parsed.
  std::string ErrorOf(const std::string& text) {
    TFilter f(&data_, text);
    try {
      f.Prepare();
    } catch (const Exception& e) {
      EXPECT_EQ(f.Root, nullptr);
      EXPECT_EQ(f.NodeCount(), 0u);
      return e.Message();
    }
    return "accepted: " + Dump(f.Root);
  }
  TestMemData data_;
};

TEST(BoolParserLexer, Tables) {
  TBoolParser p("a>=1 AND b<>'x''y' or [c d] Substr TRIMRIGHT in - \"q'\" ;");
  std::vector<std::pair<int32_t, std::string>> got;
  std::string text;
  for (int32_t code; (code = p.GetNext(text)) != LexEnd;) got.emplace_back(code, text);
  // Identifiers keep their case, while keywords come back in capitals, so Substr gives SUBSTR. A
  // doubled quote is still doubled at this stage and is reduced only in the tree. The lexer passes
  // ";" on as a plain symbol; it is the grammar that rejects it.
  std::vector<std::pair<int32_t, std::string>> want = {
      {LexIdentifier, "a"}, {blGreaterOrEqual, ">="}, {LexNumber, "1"}, {blAND, "AND"},
      {LexIdentifier, "b"}, {blNotEqual, "<>"},        {LexString, "x''y"}, {blOR, "OR"},
      {blLeftSquare, "["},  {LexIdentifier, "c"},      {LexIdentifier, "d"}, {blRightSquare, "]"},
      {blSUBSTRING, "SUBSTR"}, {blTRIMRIGHT, "TRIMRIGHT"}, {blIN, "IN"}, {blMinus, "-"},
      {LexString, "q'"},    {LexSymbol, ";"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(BoolKeywordLexems().GetCount(), 26);
  EXPECT_EQ(BoolSymbolLexems().GetCount(), 14);
}

TEST_F(BoolParserTest, Trees) {
  // Several forms are rewritten and have no node kind of their own: BETWEEN becomes two
  // comparisons joined by AND, NOT BETWEEN the opposite ones joined by OR, and IS NULL a
  // comparison with NULL. A minus becomes a product with -1, except in an IN list, where -2 is
  // stored as the value itself. DATE is a function only when a bracket follows, otherwise the
  // field.
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"A = 1 OR B = 2 AND C = 3", "((A = 1) OR ((B = 2) AND (C = 3)))"},
      {"NOT A = 1 AND B = 2", "((NOT (A = 1)) AND (B = 2))"},
      {"X BETWEEN 1 AND 5", "((X >= 1) AND (X <= 5))"},
      {"X NOT BETWEEN 1 AND 5", "((X < 1) OR (X > 5))"},
      {"X BETWEEN Y AND -5", "((X >= Y) AND (X <= (-1 * 5)))"},
      {"X IN (1, -2, 'a', 2.5)", "(X IN [1,-2,'a',f2.5])"},
      {"X NOT IN (+3)", "(X NOT IN [3])"},
      {"[Order Date] > '2024-01-01'", "(Order Date > '2024-01-01')"},
      {"Name = 'O''Brien'", "(Name = 'O'Brien')"},
      {"Name = \"it's\"", "(Name = 'it's')"},
      {"Name = ''", "(Name = '')"},
      {"DATE > 5", "(DATE > 5)"},
      {"DATE(D) > 5", "(DATE(D) > 5)"},
      {"SUBSTRING(Name, 2) = 'b'", "(SUBSTRING(Name,2) = 'b')"},
      {"substr(Name, 2, 3) = 'b'", "(SUBSTR(Name,2,3) = 'b')"},
      {"UPPER((Name)) LIKE 'A%'", "(UPPER(Name) LIKE 'A%')"},
      {"LOWER(TRIM(Name)) = 'x'", "(LOWER(TRIM(Name)) = 'x')"},
      {"-X", "(-1 * X)"},
      {"+-X = 1", "((-1 * X) = 1)"},
      {"X IS NOT NULL", "(X <> NULL)"},
      {"X IS NULL", "(X = NULL)"},
      {"A + B * C - 1 / 2 >= 0", "(((A + (B * C)) - (1 / 2)) >= 0)"},
      {"Name NOT LIKE 'a_'", "(Name NOT LIKE 'a_')"},
      {"T.U = 1", "(T.U = 1)"},
      {"TRUE", "TRUE"},
      {"(A = 1) = FALSE", "((A = 1) = FALSE)"},
      {"NOT TRUE", "(NOT TRUE)"},
      {"a = 12345678901234", "(A = 12345678901234)"},
      {"A = 1.5", "(A = f1.5)"},
      {"D < GETDATE", "(D < now)"},
      {"", "<none>"},
      {"   ", "<none>"},
  };
  for (const auto& c : cases) {
    // Caught case by case, so one rejected text is reported and the rest still run.
    try {
      EXPECT_EQ(Parse(c.text), c.tree) << c.text;
    } catch (const Exception& e) {
      ADD_FAILURE() << c.text << ": " << e.Message();
    }
  }
}

TEST_F(BoolParserTest, Errors) {
  const std::string illegal = "Illegal filter expression";
  // Two kinds of failure are told apart: text that breaks the grammar gives the general message,
  // while an unknown name is reported by that name. UPPER without a bracket counts as a name, so
  // it falls in the second group. The last case nests 300 brackets, which are balanced but still
  // refused.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"X BETWEEN 1 AND Y", illegal},
      {"X NOT BETWEEN Y AND 5", illegal},
      {"X BETWEEN 1 OR 5", illegal},
      {"X IN ()", illegal},
      {"X IN 1", illegal},
      {"X IN (1, 2", illegal},
      {"X IN (Y)", illegal},
      {"SUBSTRING(Name)", illegal},
      {"LOWER(Name, 1)", illegal},
      {"LOWER(5)", illegal},
      {"LOWER((Name)", illegal},
      {"A = 1 )", illegal},
      {"(A = 1", illegal},
      {"X IS 5", illegal},
      {"X IS NOT 5", illegal},
      {"X NOT 5", illegal},
      {"X TRUE", illegal},
      {"A = ", illegal},
      {"- 'a'", illegal},
      {"[Order Date", illegal},
      {"A = ;", illegal},
      {"T. = 1", illegal},
      {"Nope = 1", "Field Nope not found"},
      {"[No Such] = 1", "Field No Such not found"},
      {"UPPER = 1", "Field UPPER not found"},
      {std::string(300, '(') + "A" + std::string(300, ')'), illegal},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
}

TEST_F(BoolParserTest, CalcFieldsMarked) {
  TFilter f(&data_, "Calc > 1");
  f.Prepare();
  // The mark has to travel from the field operand up to the root, so a caller can tell from the
  // root alone that calculated fields are needed.
  EXPECT_TRUE(f.Root->UsesCalcFields);
  TFilter g(&data_, "A > 1");
  g.Prepare();
  EXPECT_FALSE(g.Root->UsesCalcFields);
  // Clear drops the tree of a prepared filter and leaves Root null, as with an empty filter text.
  g.Clear();
  EXPECT_EQ(g.Root, nullptr);
}

}  // namespace
}  // namespace zq
