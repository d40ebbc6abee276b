// The filter lexer and the filter grammar; see MemFilter.h.
#include "memdata/MemFilter.h"

#include <chrono>
#include <ctime>

#include "memdata/MemErrors.h"
#include "support/DateTime.h"
#include "support/NumText.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 256;

// Shifts the UTC clock by the zone offset valid at that same instant, then turns milliseconds into
// days. A local time of 43200000 ms after the epoch, which is noon of the first day, gives
// 25569.5.
TDateTime NowLocal() {
  using namespace std::chrono;
  auto now = system_clock::now();
  int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int32_t offset = GetTimeZoneOffsetAtUtc(secs);  // seconds east of UTC
  int64_t localMs = ms + static_cast<int64_t>(offset) * 1000;
  // 1970-01-01 is day 25569 of the floating date-time scale.
  return 25569.0 + static_cast<double>(localMs) / 86400000.0;
}

}  // namespace

// The list is built on the first call and never freed, so parsers may keep the pointer that
// InitParser hands them for the life of the process.
const TLexemList& BoolSymbolLexems() {
  static const TLexemList* list = [] {
    auto* l = new TLexemList();
    l->AddLexems({{"=", blEqual}, {">", blGreater}, {"<", blLess}, {">=", blGreaterOrEqual},
                  {"<=", blLessOrEqual}, {"<>", blNotEqual}, {"(", blLeftBracket}, {")", blRightBracket},
                  {"-", blMinus}, {"+", blPlus}, {"*", blAsterisk}, {"/", blSlash}, {"[", blLeftSquare},
                  {"]", blRightSquare}});
    return l;
  }();
  return *list;
}
ZQ_MAKE_AT_LOAD(kSymbolLexemsMade, BoolSymbolLexems());

// SUBSTRING and SUBSTR share one code, so the grammar sees a single function under two spellings.
const TLexemList& BoolKeywordLexems() {
  static const TLexemList* list = [] {
    auto* l = new TLexemList();
    l->AddLexems({{"AND", blAND},         {"FALSE", blFALSE},       {"IS", blIS},
                  {"LIKE", blLIKE},       {"NOT", blNOT},           {"NULL", blNULL},
                  {"OR", blOR},           {"TRUE", blTRUE},         {"IN", blIN},
                  {"LOWER", blLOWER},     {"UPPER", blUPPER},       {"BETWEEN", blBETWEEN},
                  {"YEAR", blYEAR},       {"MONTH", blMONTH},       {"DAY", blDAY},
                  {"HOUR", blHOUR},       {"MINUTE", blMINUTE},     {"SECOND", blSECOND},
                  {"GETDATE", blGETDATE}, {"DATE", blDATE},         {"TIME", blTIME},
                  {"TRIM", blTRIM},       {"TRIMLEFT", blTRIMLEFT}, {"TRIMRIGHT", blTRIMRIGHT},
                  {"SUBSTRING", blSUBSTRING}, {"SUBSTR", blSUBSTRING}});
    return l;
  }();
  return *list;
}
ZQ_MAKE_AT_LOAD(kKeywordLexemsMade, BoolKeywordLexems());

// ---- TBoolParser ----

TBoolParser::TBoolParser(std::string_view text) : TParser(text) { TBoolParser::InitParser(); }

void TBoolParser::InitParser() {
  TParser::InitParser();
  SetSymbolLexems(&BoolSymbolLexems());
  SetKeywordLexems(&BoolKeywordLexems());
  CommentBegin.clear();
  CommentEnd.clear();
  // Comments are switched off altogether, so no part of a filter text is skipped as one.
  NoLineComments = true;
  // Numbers outside an IN list follow the default format settings. NumberValue converts with the
  // same settings, so the two must stay in step.
  DecimalSeparator = DefaultFormatSettings().DecimalSeparator;
}

// Between square brackets a quote is an ordinary character, which lets a field name contain one.
bool TBoolParser::IsStringQuote(char c) const { return !InBrackets && (c == '\'' || c == '"'); }

// Stops on the closing quote without stepping over it, or just past Limit when the string is not
// closed. A doubled quote stays in the lexeme as two characters, and Unquote reduces it later.
void TBoolParser::ScanToQuote(char quote) {
  // Two single quotes inside a single-quoted string are one quote.
  for (;;) {
    if (Pos() > Limit()) return;
    char c = Ch(Pos());
    if (c == quote) {
      if (quote == '\'' && Pos() + 1 <= Limit() && Ch(Pos() + 1) == '\'') {
        SetPos(Pos() + 2);
        continue;
      }
      return;
    }
    SetPos(Pos() + 1);
  }
}

// ---- the grammar ----

class TConditionGrammar {
 public:
  TConditionGrammar(TCondition& cond, TBoolParser& parser) : c_(cond), p_(parser) {}

  // The first Next fills code_, since the parsing methods expect their first lexeme to be read
  // already and leave the first one they don't use in code_. Anything left after the expression is
  // an error, such as the second operator in "A = B = C".
  TExpressionNode* Parse() {
    Next();
    TExpressionNode* root = Expression();
    if (code_ != LexEnd) Fail();
    return root;
  }

 private:
  void Next() { code_ = p_.GetNext(lexeme_); }
  [[noreturn]] void Fail() {
    c_.Error();
    throw Exception("Illegal filter expression");  // an Error() that returned
  }
  // The condition owns the nodes, so Left and Right are plain links. One node may therefore hang
  // under two parents, as Between does with its left operand.
  TExpressionNode* Node(uint8_t kind, TExpressionNode* left = nullptr, TExpressionNode* right = nullptr) {
    TExpressionNode* n = c_.NewNode(kind);
    n->Left = left;
    n->Right = right;
    return n;
  }
  TExpressionNode* Constant(Variant v) {
    TExpressionNode* n = Node(ntValue);
    n->Value = std::move(v);
    return n;
  }
  TExpressionNode* FieldNode(const std::string& name) {
    TExpressionNode* n = Node(ntField);
    n->Field = c_.FindField(name);
    return n;
  }
  // Counts nesting for the life of a scope. Expression, Primary and FunctionCall each hold one,
  // and every recursion passes through them. A round bracket costs two levels (Expression and
  // Primary), so around a plain field 127 brackets give 2 + 2 * 127 = 256 and pass, while 128 are
  // refused.
  struct Depth {
    int& d;
    TCondition& c;
    Depth(int& depth, TCondition& cond) : d(depth), c(cond) {
      if (++d > kMaxDepth) {
        c.Error();
        throw Exception("Illegal filter expression");
      }
    }
    ~Depth() { --d; }
  };

  // OR binds weakest and AND tighter, because each level calls the next tighter one for its
  // operands. "A = 1 OR B = 2 AND C = 3" becomes Or(A = 1, And(B = 2, C = 3)).
  TExpressionNode* Expression() {
    Depth guard(depth_, c_);
    TExpressionNode* left = AndExpr();
    while (code_ == blOR) {
      Next();
      left = Node(ntOr, left, AndExpr());
    }
    return left;
  }
  TExpressionNode* AndExpr() {
    TExpressionNode* left = NotExpr();
    while (code_ == blAND) {
      Next();
      left = Node(ntAnd, left, NotExpr());
    }
    return left;
  }
  // A leading NOT covers the whole comparison that follows: "NOT A = 1" becomes Not(A = 1).
  TExpressionNode* NotExpr() {
    if (code_ == blNOT) {
      Next();
      return Node(ntNot, Comparison());
    }
    return Comparison();
  }
  bool StartsBound() const { return code_ == blMinus || code_ == LexNumber || code_ == LexString; }

  TExpressionNode* Between(TExpressionNode* left, bool negated) {
    // code_ is the lexeme after BETWEEN.
    if (negated && !StartsBound()) Fail();
    // Additive never consumes AND, so the AND between the bounds is still in code_ here and can't
    // be mistaken for the logical operator.
    TExpressionNode* low = Additive();
    if (code_ != blAND) Fail();
    Next();
    if (!StartsBound()) Fail();
    TExpressionNode* high = Additive();
    // BETWEEN has no node kind of its own. "X NOT BETWEEN 1 AND 5" becomes Or(X < 1, X > 5), and
    // the plain form And(X >= 1, X <= 5), with both comparisons sharing the node of X.
    if (negated) return Node(ntOr, Node(ntLess, left, low), Node(ntMore, left, high));
    return Node(ntAnd, Node(ntMoreEqual, left, low), Node(ntLessEqual, left, high));
  }

  TExpressionNode* Comparison() {
    TExpressionNode* left = Additive();
    switch (code_) {
      case blEqual:
      case blGreater:
      case blLess:
      case blGreaterOrEqual:
      case blLessOrEqual:
      case blNotEqual: {
        // The lexeme code is used directly as the node kind, so these six bl codes must keep the
        // same numbers as the matching nt kinds.
        uint8_t kind = static_cast<uint8_t>(code_);
        Next();
        return Node(kind, left, Additive());
      }
      case blIS:
        Next();
        if (code_ == blNULL) {
          Next();
          // IS NULL is stored as an equality with a Null constant, the same tree that "A = NULL"
          // gives. IS NOT NULL uses ntNoEqual in the same way.
          return Node(ntEqual, left, Constant(Variant::Null()));
        }
        if (code_ == blNOT) {
          Next();
          if (code_ != blNULL) Fail();
          Next();
          return Node(ntNoEqual, left, Constant(Variant::Null()));
        }
        // Fail does not return, so control can't run on into the LIKE case.
        Fail();
      case blLIKE:
        Next();
        return Node(ntLike, left, Additive());
      case blIN:
        Next();
        if (code_ != blLeftBracket) Fail();
        return Node(ntIn, left, InList());
      case blBETWEEN:
        Next();
        return Between(left, false);
      case blNOT:
        Next();
        if (code_ == blLIKE) {
          Next();
          return Node(ntNotLike, left, Additive());
        }
        if (code_ == blIN) {
          Next();
          if (code_ != blLeftBracket) Fail();
          return Node(ntNotIn, left, InList());
        }
        if (code_ == blBETWEEN) {
          Next();
          return Between(left, true);
        }
        Fail();
      // An operand without an operator is a complete condition when one of these lexemes follows
      // it. This is how a lone Boolean field or a bracketed group passes through.
      case LexEnd:
      case blRightBracket:
      case blAND:
      case blOR:
        return left;
      default:
        Fail();
    }
  }

  // The loop folds to the left, so "10 - 3 - 2" is (10 - 3) - 2. Term binds tighter and does the
  // same for * and /.
  TExpressionNode* Additive() {
    TExpressionNode* left = Term();
    while (code_ == blMinus || code_ == blPlus) {
      uint8_t kind = code_ == blMinus ? ntMinus : ntPlus;
      Next();
      left = Node(kind, left, Term());
    }
    return left;
  }
  TExpressionNode* Term() {
    TExpressionNode* left = Primary();
    while (code_ == blAsterisk || code_ == blSlash) {
      uint8_t kind = code_ == blAsterisk ? ntMul : ntDiv;
      Next();
      left = Node(kind, left, Primary());
    }
    return left;
  }

  static std::string Unquote(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      // The first quote of a pair has just been copied, so the index skips the second: it''s
      // becomes it's.
      if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
    }
    return out;
  }
  // Plain digits give an Int64 as long as they fit. "12" is an Int64, while 9223372036854775808,
  // one above the largest value, falls through to Double, as does any text with a decimal
  // separator.
  static Variant NumberValue(const std::string& text) {
    int64_t i;
    bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digitsOnly && TryStrToInt64(text, i)) return Variant::Int64(i);
    return Variant::Double(static_cast<double>(StrToFloat(text, DefaultFormatSettings())));
  }

  TExpressionNode* Primary() {
    Depth guard(depth_, c_);
    switch (code_) {
      case LexString: {
        TExpressionNode* n = Constant(Variant::String(Unquote(lexeme_)));
        Next();
        return n;
      }
      case LexNumber: {
        TExpressionNode* n = Constant(NumberValue(lexeme_));
        Next();
        return n;
      }
      case LexIdentifier: {
        std::string name = lexeme_;
        Next();
        // A dot has no code in the symbol list, so it is recognised by its text. The joined name,
        // such as T.F, goes to the field lookup as one string.
        while (code_ == LexSymbol && lexeme_ == ".") {
          Next();
          if (code_ != LexIdentifier) Fail();
          name += ".";
          name += lexeme_;
          Next();
        }
        return FieldNode(name);
      }
      case blLeftSquare:
        return BracketedName();
      case blLeftBracket: {
        Next();
        TExpressionNode* n = Expression();
        if (code_ != blRightBracket) Fail();
        Next();
        return n;
      }
      case blMinus: {
        Next();
        if (code_ != LexIdentifier && code_ != LexNumber && code_ != blLeftBracket && code_ != blPlus) Fail();
        // A sign is not folded into the number: "-5" becomes Mul(-1, 5), and "-A * 2" becomes
        // Mul(Mul(-1, A), 2).
        TExpressionNode* minusOne = Constant(Variant::Int64(-1));
        return Node(ntMul, minusOne, Primary());
      }
      case blPlus:
        Next();
        if (code_ != LexIdentifier && code_ != LexNumber && code_ != blLeftBracket && code_ != blPlus &&
            code_ != blMinus)
          Fail();
        return Primary();
      case blNOT:
        Next();
        // Inside an operand NOT covers only the next primary, unlike in NotExpr, so "A = NOT B"
        // compares A with Not(B).
        return Node(ntNot, Primary());
      case blTRUE:
        Next();
        return Constant(Variant::Boolean(true));
      case blFALSE:
        Next();
        return Constant(Variant::Boolean(false));
      case blNULL:
        Next();
        return Constant(Variant::Null());
      case blGETDATE:
        Next();
        // The clock is read while parsing, so the filter keeps this moment until Prepare runs
        // again.
        return Constant(Variant::Date(NowLocal()));
      default:
        if (FunctionKind(code_)) return FunctionCall();
        Fail();
    }
  }

  TExpressionNode* BracketedName() {
    // Every lexeme up to "]" joins the name, blanks included; quotes and
    // keywords mean nothing here.
    p_.InBrackets = true;
    // Both modes must be set before the next lexeme is read, and be reset on every way out,
    // because the same parser goes on with the rest of the text.
    p_.SkipBlanks = false;
    std::string name;
    try {
      for (;;) {
        code_ = p_.GetNextWithoutKeywords(lexeme_);
        if (code_ == LexEnd) Fail();
        if (code_ == blRightSquare) break;
        name += lexeme_;
      }
    } catch (...) {
      p_.InBrackets = false;
      p_.SkipBlanks = true;
      throw;
    }
    p_.InBrackets = false;
    p_.SkipBlanks = true;
    // Read only after the modes are back to normal, so the lexeme behind "]" again has blanks
    // skipped and keywords recognised.
    Next();
    return FieldNode(name);
  }

  // Serves as both map and test: 0 means that the code is no function, so no function kind may
  // have the value 0.
  static uint8_t FunctionKind(int32_t code) {
    switch (code) {
      case blLOWER: return ntLower;
      case blUPPER: return ntUpper;
      case blYEAR: return ntYear;
      case blMONTH: return ntMonth;
      case blDAY: return ntDay;
      case blHOUR: return ntHour;
      case blMINUTE: return ntMinute;
      case blSECOND: return ntSecond;
      case blDATE: return ntDate;
      case blTIME: return ntTime;
      case blTRIM: return ntTrim;
      case blTRIMLEFT: return ntTrimLeft;
      case blTRIMRIGHT: return ntTrimRight;
      case blSUBSTRING: return ntSubString;
      default: return 0;
    }
  }

  // Returns the first argument, not the function. The function node hangs on that argument's Left,
  // and further arguments are chained through Right. SUBSTR(Name, 2, 3) yields the field node Name
  // with Left = ntSubString and Right = 2, whose own Right is 3.
  TExpressionNode* FunctionCall() {
    Depth guard(depth_, c_);
    uint8_t kind = FunctionKind(code_);
    std::string keyword = lexeme_;
    int minArgs = kind == ntSubString ? 2 : 1;
    int maxArgs = kind == ntSubString ? 3 : 1;
    Next();
    int opened = 0;
    // Extra brackets around the argument are counted here and must be closed in equal number at
    // the end, as in TRIM((Name)).
    while (code_ == blLeftBracket) {
      ++opened;
      Next();
    }
    if (opened == 0) return FieldNode(keyword);  // a field named like the function
    TExpressionNode* func = Node(kind);
    func->Value = Variant::String(keyword);
    TExpressionNode* arg = nullptr;
    if (FunctionKind(code_)) {
      TExpressionNode* inner = FunctionCall();
      // A nested call comes back as an argument node whose Left is already taken by its own
      // function. An empty constant wraps it in SubExpression, leaving a free Left for the outer
      // one: in UPPER(TRIM(Name)) the wrapper carries UPPER.
      arg = Constant(Variant());
      arg->SubExpression = inner;
    } else if (code_ == LexString || code_ == LexIdentifier) {
      arg = Primary();
    } else {
      Fail();
    }
    arg->Left = func;
    TExpressionNode* last = arg;
    int count = 1;
    while (count < minArgs || code_ != blRightBracket) {
      if (count == maxArgs) Fail();
      Next();  // the separator
      if (code_ != LexString && code_ != LexNumber && code_ != LexIdentifier) Fail();
      TExpressionNode* next = Primary();
      last->Right = next;
      last = next;
      ++count;
    }
    for (; opened > 0; --opened) {
      if (code_ != blRightBracket) Fail();
      Next();
    }
    return arg;
  }

  TExpressionNode* InList() {
    // code_ is the "(" of the list.
    char savedSeparator = p_.DecimalSeparator;
    // Set before the first item is read. With a comma as decimal separator, "1,2" in a list could
    // otherwise be read as one number instead of two items.
    p_.DecimalSeparator = '.';
    std::vector<Variant> items;
    try {
      Next();
      if (code_ == blRightBracket || code_ == LexEnd) Fail();
      while (code_ != blRightBracket) {
        if (code_ == LexEnd) Fail();  // an unclosed list
        if (code_ == LexSymbol && lexeme_ == ",") {
          Next();
          continue;
        }
        bool negative = false;
        if (code_ == blMinus || code_ == blPlus) {
          negative = code_ == blMinus;
          Next();
        }
        if (code_ == LexString) {
          std::string text = Unquote(lexeme_);
          items.push_back(Variant::String(negative ? "-" + text : text));
        } else if (code_ == LexNumber) {
          std::string text = lexeme_;
          char dec = DefaultFormatSettings().DecimalSeparator;
          // NumberValue expects the separator of the default settings, so the point is changed
          // back. Where that is a comma, 1.5 becomes "1,5" and converts to 1.5.
          for (char& ch : text)
            if (ch == '.') ch = dec;
          Variant v = NumberValue(text);
          // The sign is applied to the value in its own type, so -3 stays an Int64. For a string,
          // a minus is put in front of the text instead.
          if (negative) v = v.VType() == varInt64 ? Variant::Int64(-v.RawInt()) : Variant::Double(-v.RawDouble());
          items.push_back(std::move(v));
        } else {
          Fail();
        }
        Next();
      }
    } catch (...) {
      p_.DecimalSeparator = savedSeparator;
      throw;
    }
    p_.DecimalSeparator = savedSeparator;
    // The separator is restored first, because this call may already read a number that follows
    // the list.
    Next();
    return Constant(Variant::VariantArray(std::move(items)));
  }

  TCondition& c_;
  TBoolParser& p_;
  // The current lexeme, one ahead of what has been consumed. Next replaces code_ and lexeme_
  // together, so a text needed later must be copied before calling it.
  int32_t code_ = LexEnd;
  std::string lexeme_;
  int depth_ = 0;
};

// ---- conditions ----

TFieldDesc* TCondition::FindField(std::string_view name) {
  // A condition without an Owner has no fields, so any name in its text ends in the same "not
  // found" error.
  TFieldDesc* f = Owner ? Owner->FindField(name) : nullptr;
  if (!f) throw Exception(Format(daconsts::SFieldNotFound, {std::string(name)}));
  return f;
}

TExpressionNode* TCondition::NewNode(uint8_t kind) {
  // Each node is allocated separately, so the pointers held by the tree stay valid when the vector
  // grows.
  nodes_.push_back(std::make_unique<TExpressionNode>());
  nodes_.back()->Kind = kind;
  return nodes_.back().get();
}

// Frees the whole tree at once. Any node pointer taken from Root earlier is invalid afterwards.
void TCondition::Clear() {
  Root = nullptr;
  nodes_.clear();
}

// Rebuilds the tree from Text. Empty text or spaces alone leave Root null, meaning no condition. A
// failed parse also ends with Root null, because the partly built nodes are cleared before the
// exception goes on.
void TCondition::Prepare() {
  Clear();
  if (Text.find_first_not_of(' ') == std::string::npos) return;
  try {
    TBoolParser parser(Text);
    TConditionGrammar grammar(*this, parser);
    Root = grammar.Parse();
    // Scanning the flat node list finds fields at any depth, including those under SubExpression,
    // without walking the tree. The result is kept on Root alone.
    for (const auto& n : nodes_)
      if (n->Kind == ntField && n->Field &&
          (n->Field->FieldKind == fkCalculated || n->Field->FieldKind == fkLookup))
        Root->UsesCalcFields = true;
  } catch (...) {
    Clear();
    throw;
  }
}

void TFilter::Error() { throw Exception("Illegal filter expression"); }

}  // namespace zq
