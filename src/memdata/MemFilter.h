// Filter expressions: the filter lexer (TBoolParser), the expression tree
// (TExpressionNode) and the parsed condition of a data source (TCondition,
// TFilter). The same lexer splits IndexFieldNames for sorting.
//
// Invariants:
// - Every node of a condition is owned by its node list; the tree may share
//   a node between two parents (BETWEEN shares its left operand), so nodes
//   are never freed through the tree.
// - After a failed Prepare the condition has no tree.
// - A function applied to a value hangs at that value node's Left; further
//   function arguments chain down the argument's Right; a nested call's
//   result is a constant node whose SubExpression is the inner argument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memdata/MemData.h"
#include "memdata/ZqParser.h"
#include "support/Variant.h"

namespace zq {

// Lexeme codes of the filter language.
enum : int32_t {
  blEqual = 1, blGreater = 2, blLess = 3, blGreaterOrEqual = 4, blLessOrEqual = 5, blNotEqual = 6,
  blLeftBracket = 7, blInList = 8, blRightBracket = 9, blMinus = 10, blPlus = 11, blAsterisk = 12,
  blSlash = 13, blLeftSquare = 14, blRightSquare = 15,
  blAND = 16, blFALSE = 17, blIS = 18, blLIKE = 19, blNOT = 20, blNULL = 21, blOR = 22, blTRUE = 23,
  blIN = 24, blLOWER = 25, blUPPER = 26, blBETWEEN = 27, blYEAR = 28, blMONTH = 29, blDAY = 30,
  blHOUR = 31, blMINUTE = 32, blSECOND = 33, blGETDATE = 34, blDATE = 35, blTIME = 36, blTRIM = 37,
  blTRIMLEFT = 38, blTRIMRIGHT = 39, blSUBSTRING = 40,
};

// Node kinds.
enum : uint8_t {
  ntEqual = 1, ntMore = 2, ntLess = 3, ntMoreEqual = 4, ntLessEqual = 5, ntNoEqual = 6,
  ntAnd = 7, ntOr = 8, ntNot = 9, ntField = 10, ntValue = 11, ntLike = 14, ntNotLike = 15,
  ntIn = 16, ntNotIn = 17, ntLower = 18, ntUpper = 19, ntBetween = 20, ntNotBetween = 21,
  ntYear = 22, ntMonth = 23, ntDay = 24, ntHour = 25, ntMinute = 26, ntSecond = 27, ntDate = 28,
  ntTime = 29, ntTrim = 30, ntTrimLeft = 31, ntTrimRight = 32, ntSubString = 33,
  ntPlus = 34, ntMinus = 35, ntMul = 36, ntDiv = 37,
};

inline bool IsFunctionNodeKind(uint8_t kind) {
  return kind == ntLower || kind == ntUpper || (kind >= ntYear && kind <= ntSubString);
}

// The filter language's symbol and keyword tables (filled once, read-only).
const TLexemList& BoolSymbolLexems();
const TLexemList& BoolKeywordLexems();

class TBoolParser : public TParser {
 public:
  explicit TBoolParser(std::string_view text);
  explicit TBoolParser(const char* text) : TBoolParser(std::string_view(text)) {}
  TBoolParser(std::string&&) = delete;

  // While set, quotes do not start strings (a bracketed name is read).
  bool InBrackets = false;

 protected:
  void InitParser() override;
  bool IsStringQuote(char c) const override;
  void ScanToQuote(char quote) override;
  void ScanToQuoteFast(char quote) override { ScanToQuote(quote); }
  void ScanToQuoteCountingLines(char quote) override { ScanToQuote(quote); }
};

struct TExpressionNode {
  uint8_t Kind = 0;
  TExpressionNode* Left = nullptr;
  TExpressionNode* Right = nullptr;
  TExpressionNode* SubExpression = nullptr;
  TFieldDesc* Field = nullptr;
  // A constant's value; for a function node, the function's keyword.
  Variant Value;
  bool UsesCalcFields = false;
};

class TCondition {
 public:
  TCondition(TData* owner, std::string text) : Owner(owner), Text(std::move(text)) {}
  virtual ~TCondition() = default;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  [[noreturn]] virtual void Error() = 0;
  virtual TFieldDesc* FindField(std::string_view name);
  // Parses Text into Root (none for a blank text).
  virtual void Prepare();
  virtual void Clear();

  TData* Owner;
  TExpressionNode* Root = nullptr;
  std::string Text;
  size_t NodeCount() const { return nodes_.size(); }

 protected:
  TExpressionNode* NewNode(uint8_t kind);

 private:
  friend class TConditionGrammar;
  std::vector<std::unique_ptr<TExpressionNode>> nodes_;
};

class TFilter : public TCondition {
 public:
  using TCondition::TCondition;
  // "Illegal filter expression".
  [[noreturn]] void Error() override;
};


// Case-sensitive LIKE match: "%" or "*" any run, "_" one character, a
// backslash before "%", "*", "_" or a backslash makes it literal.
bool MatchLikePattern(std::string_view text, std::string_view pattern);

}  // namespace zq
