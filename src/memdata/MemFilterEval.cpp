// Evaluation of a parsed filter over one record: the data source's filter
// hooks, the node evaluator with its null rules, the equality and LIKE
// matching of "=", LIKE and IN, date equality to the millisecond, the
// built-in functions and the arithmetic operators.
//
// The filter language makes "=" between a text value and a text constant a
// pattern match ("%" and "_" in the constant are wildcards); that is the
// language's rule, kept on purpose.
#include <cmath>
#include <limits>

#include "memdata/MemErrors.h"
#include "memdata/MemFilter.h"
#include "support/DateTime.h"
#include "support/Encoding.h"

namespace zq {

// ---- the data source's filter hooks ----

void TData::ParseFilter() {
  // A missing or empty text returns before anything is built or parsed. Otherwise the filter
  // object is created on first use and reused later, so its Text has to be replaced before Prepare
  // builds the tree from it.
  if (!FilterText || FilterText->empty()) return;
  if (!Filter) Filter = std::make_shared<TFilter>(this, std::string());
  Filter->Text = *FilterText;
  Filter->Prepare();
}

// Clears the condition but keeps the filter object, which the next ParseFilter call reuses.
void TData::ReleaseParsedFilter() {
  if (Filter) Filter->Clear();
}

// The test is for a tree, not just a filter object: blank text or a failed Prepare leaves Root
// null, and EvaluateFilter then accepts the record.
bool TData::FilterParsed() const { return Filter && Filter->Root; }

bool TData::FilterUsesCalcFields() const { return FilterParsed() && Filter->Root->UsesCalcFields; }

// The record reaches the evaluator through the FilterRecBuf member, which FieldValue reads. The
// previous pointer is put back on both the normal and the throwing path, so an evaluation started
// inside another one does not leave the outer one reading the wrong record.
bool TData::EvaluateFilter(uint8_t* recBuf) {
  if (!FilterParsed()) return true;
  uint8_t* saved = FilterRecBuf;
  FilterRecBuf = recBuf;
  bool calcFlag = false;
  Variant result;
  try {
    Eval(Filter->Root, calcFlag, result);
  } catch (...) {
    FilterRecBuf = saved;
    throw;
  }
  FilterRecBuf = saved;
  // A null or empty result rejects the record; any other value is converted to Boolean.
  return !result.IsEmptyOrNull() && result.ToBool();
}

// ---- LIKE ----

namespace {

bool IsAnyRun(char c) { return c == '%' || c == '*'; }

// 1 match, 0 mismatch, 2 text used up while the pattern needs more.
int Match(std::string_view t, size_t i, std::string_view p, size_t j, int& budget) {
  // The budget bounds the work of patterns with many runs.
  if (--budget < 0) throw Exception("Illegal filter expression");
  // Once the text is used up the loop goes on only for a run, since a run can match nothing.
  while (j < p.size() && (i < t.size() || IsAnyRun(p[j]))) {
    if (IsAnyRun(p[j])) {
      // A run at the end of the pattern accepts whatever text is left.
      if (j + 1 == p.size()) return 1;
      for (;;) {
        int r = Match(t, i, p, j + 1, budget);
        if (r == 1) return 1;
        // If the rest of the pattern ran out of text from here, a later start has even less, so
        // the search ends. With "ab" against "%abc", the try at 0 matches "ab", still needs "c"
        // and returns 2; no other start is tried.
        if (r == 2) return 2;
        if (i < t.size())
          ++i;
        else
          return 2;
      }
    }
    bool escaped = false;
    // The backslash is skipped and the next character is compared literally, so "50\%" matches
    // only "50%". Before any other character a backslash is ordinary text.
    if (p[j] == '\\' && j + 1 < p.size() &&
        (p[j + 1] == '%' || p[j + 1] == '*' || p[j + 1] == '_' || p[j + 1] == '\\')) {
      ++j;
      escaped = true;
    }
    if (p[j] == t[i] || (p[j] == '_' && !escaped)) {
      ++i;
      ++j;
    } else {
      return 0;
    }
  }
  // Leftover text is a plain mismatch, which lets an enclosing run try a later start: "abab"
  // against "%ab" fails at 0 and 1 and matches at 2.
  if (i < t.size()) return 0;
  return j >= p.size() ? 1 : 2;
}

}  // namespace

bool MatchLikePattern(std::string_view text, std::string_view pattern) {
  // The budget is shared by reference through the whole recursion and counts calls of Match. Using
  // it up raises an exception instead of reporting a mismatch.
  int budget = 10'000'000;
  return Match(text, 0, pattern, 0, budget) == 1;
}

// ---- evaluation ----

namespace {

bool IsDateType(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }
bool IsTextVariant(const Variant& v) {
  return v.VType() == varString || v.VType() == varOleStr || v.VType() == varUString;
}
// Null counts as False here, which keeps AND, OR and NOT two-valued.
bool Truth(const Variant& v) { return !v.IsEmptyOrNull() && v.ToBool(); }

TDateTime TextOrVariantToDate(const Variant& v) {
  TDateTime dt;
  if (IsTextVariant(v) && TryStrToDateTime(VarToStr(v), dt)) return dt;
  return v.ToDateTime();
}

// Only the 26 ASCII letters change; other bytes, including those of multi-byte characters, pass
// through untouched.
std::string AsciiCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Walks the tree recursively for one TData::Eval call. calcFlag_ refers to the caller's flag and
// is only ever raised, so a calculated field read early still affects arithmetic evaluated later.
class Evaluator {
 public:
  Evaluator(TData& d, bool& calcFlag) : d_(d), calcFlag_(calcFlag) {}

  // A null result becomes False unless this node's own operands allowed null. The permission
  // starts afresh for each node, so one given inside a nested expression does not carry over to
  // its parent.
  Variant Eval(TExpressionNode* n) {
    if (!n) RaiseInternalError("Assertion failure (MemData): missing filter node");
    bool nullAllowed = false;
    Variant r = EvalNode(n, nullAllowed);
    if (r.IsNull() && !nullAllowed) r = Variant::Boolean(false);
    return r;
  }

 private:
  Variant FieldValue(TExpressionNode* n, bool& nullAllowed) {
    Variant v;
    d_.GetMappedFieldAsVariant(n->Field, d_.FilterRecBuf, v, d_.InPost, false);
    // Calculated and lookup fields may stay null in the result; a null from another field kind
    // gets no such permission here.
    if (n->Field->FieldKind == fkCalculated || n->Field->FieldKind == fkLookup) {
      calcFlag_ = true;
      if (v.IsNull()) nullAllowed = true;
    }
    return v;
  }

  // A field or constant with the function hung at it applied.
  Variant ValueWithFunction(TExpressionNode* n, bool& nullAllowed) {
    // For a nested call such as LOWER(TRIM(Name)), the inner argument under SubExpression is
    // evaluated first, giving the trimmed name, and the outer function at Left is then applied to
    // that.
    Variant v = n->Kind == ntField ? FieldValue(n, nullAllowed) : n->SubExpression ? Eval(n->SubExpression) : n->Value;
    if (n->Left) {
      // Functions are not run on null or empty values; the value passes through and is allowed to
      // stay null.
      if (v.IsEmptyOrNull())
        nullAllowed = true;
      else
        v = ApplyFunction(n, v);
    }
    return v;
  }

  Variant ArgumentValue(TExpressionNode* n) {
    bool ignored = false;
    return ValueWithFunction(n, ignored);
  }

  // The node passed in is the value node; the function is read from its Left. The caller has
  // already ruled out null and empty values.
  Variant ApplyFunction(TExpressionNode* n, const Variant& v) {
    uint8_t kind = n->Left->Kind;
    switch (kind) {
      case ntLower:
      case ntUpper:
        return Variant::String(AsciiCase(VarToStr(v), kind == ntUpper));
      case ntYear:
      case ntMonth:
      case ntDay: {
        TDateTime dt = IsTextVariant(v) ? StrToDate(VarToStr(v)) : v.ToDateTime();
        int y, m, dd;
        DecodeDate(dt, y, m, dd);
        return Variant::Word(static_cast<uint16_t>(kind == ntYear ? y : kind == ntMonth ? m : dd));
      }
      case ntHour:
      case ntMinute:
      case ntSecond: {
        TDateTime dt = IsTextVariant(v) ? StrToTime(VarToStr(v)) : v.ToDateTime();
        int h, mi, s, ms;
        DecodeTime(dt, h, mi, s, ms);
        return Variant::Word(static_cast<uint16_t>(kind == ntHour ? h : kind == ntMinute ? mi : s));
      }
      case ntDate:
        if (IsTextVariant(v)) return Variant::Date(StrToDate(VarToStr(v)));
        // Dates are day counts with the time as the fraction, so 2.75 gives 2 here and 0.75
        // (18:00) for the time function below.
        return Variant::Date(std::trunc(v.ToDateTime()));
      case ntTime: {
        if (IsTextVariant(v)) return Variant::Date(StrToTime(VarToStr(v)));
        TDateTime dt = v.ToDateTime();
        return Variant::Date(dt - std::trunc(dt));
      }
      case ntTrim:
      case ntTrimLeft:
      case ntTrimRight: {
        // Trimming works on UTF-16 units and removes everything up to code 32, so tabs and line
        // breaks go as well as blanks. Plain trim passes both tests below and cuts both ends.
        std::u16string w = VarToWideStr(v);
        size_t b = 0, e = w.size();
        if (kind != ntTrimRight)
          while (b < e && w[b] <= 32) ++b;
        if (kind != ntTrimLeft)
          while (e > b && w[e - 1] <= 32) --e;
        return Variant::OleStr(w.substr(b, e - b));
      }
      case ntSubString: {
        std::string s = VarToStr(v);
        if (!n->Right) return Variant::String(s);
        // The start position is 1-based and counts bytes. SUBSTRING('filter', 3, 2) takes
        // substr(2, 2), which is "lt". Without a count the rest of the text is taken.
        int64_t start = ArgumentValue(n->Right).ToInt32();
        int64_t count = n->Right->Right ? ArgumentValue(n->Right->Right).ToInt32()
                                        : static_cast<int64_t>(s.size());
        // A start below 1 is moved to 1 without shortening the count. The range test that follows
        // must come before substr, which throws when the position lies beyond the end.
        if (start < 1) start = 1;
        if (count < 0 || start > static_cast<int64_t>(s.size())) return Variant::String(std::string());
        return Variant::String(s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count)));
      }
      default:
        RaiseInternalError("Assertion failure (MemData): unknown filter function");
    }
  }

  // An operand of a comparison, pattern or arithmetic node.
  Variant Operand(TExpressionNode* n, bool& nullAllowed, bool likeLeft, bool& negate) {
    if (!n) RaiseInternalError("Assertion failure (MemData): missing filter operand");
    switch (n->Kind) {
      case ntField:
      case ntValue:
        return ValueWithFunction(n, nullAllowed);
      case ntNot:
        // A NOT on the left operand of LIKE negates the match, not the operand, so it flips the
        // flag and the operand below it is read; two NOTs cancel out.
        if (likeLeft) {
          negate = !negate;
          return Operand(n->Left, nullAllowed, likeLeft, negate);
        }
        return Eval(n);
      case ntPlus:
      case ntMinus:
      case ntMul:
      case ntDiv:
        return Eval(n);
      default:
        return Variant();
    }
  }

  bool Equal(uint8_t kind, const Variant& v1, const Variant& w, bool leftBool, bool negateLike) {
    // A text left side makes this a pattern match unless the right side is a date, so Name = 'A%'
    // accepts "Abc". A text right side beside a non-text value is a pattern for every kind except
    // "=".
    if ((IsTextVariant(v1) && w.VType() != varDate) || (IsTextVariant(w) && kind != ntEqual)) {
      bool m = MatchLikePattern(VarToStr(v1), VarToStr(w));
      return negateLike ? !m : m;
    }
    if (leftBool) {
      if (v1.IsEmptyOrNull() || w.IsEmptyOrNull()) return VarSameValue(v1, w);
      return v1.ToBool() == w.ToBool();
    }
    if (v1.VType() == varDate && w.VType() == varDate) {
      // Equal times can differ in their last bits after arithmetic, so both are rounded to whole
      // milliseconds: 0.5 and 0.5000000001 days both give 43200000.
      auto ms = [](double d) { return std::trunc(std::fabs(d) * 86400000.0 + 0.5); };
      return ms(v1.RawDouble()) == ms(w.RawDouble());
    }
    return VarSameValue(v1, w);
  }

  // Evaluates both operands, turns text compared with a date field into a date, then computes by
  // node kind.
  Variant Binary(TExpressionNode* n, bool& nullAllowed) {
    const uint8_t kind = n->Kind;
    const bool isLike = kind == ntLike || kind == ntNotLike;
    bool negateLike = false, unused = false;
    Variant v1 = Operand(n->Left, nullAllowed, isLike, negateLike);
    Variant v2 = Operand(n->Right, nullAllowed, false, unused);
    if (!isLike) negateLike = false;
    const bool leftDate = n->Left->Kind == ntField && IsDateType(n->Left->Field->DataType);
    const bool rightDate = n->Right->Kind == ntField && IsDateType(n->Right->Field->DataType);
    const bool leftBool = n->Left->Kind == ntField && n->Left->Field->DataType == dtBool;
    // This must precede the comparison: once the text is a date, Equal takes the millisecond
    // branch instead of pattern matching.
    if (leftDate && IsTextVariant(v2)) v2 = Variant::Date(TextOrVariantToDate(v2));
    if (rightDate && IsTextVariant(v1)) v1 = Variant::Date(TextOrVariantToDate(v1));

    switch (kind) {
      case ntMore:
      case ntLess:
      case ntMoreEqual:
      case ntLessEqual: {
        // A null or empty side makes every ordering comparison False, so such a row fails both x >
        // 5 and x <= 5.
        if (v1.IsEmptyOrNull() || v2.IsEmptyOrNull()) return Variant::Boolean(false);
        TVarCompareResult c = VarCompareValue(v1, v2);
        bool r = kind == ntMore        ? c == TVarCompareResult::GreaterThan
                 : kind == ntLess      ? c == TVarCompareResult::LessThan
                 : kind == ntMoreEqual ? (c == TVarCompareResult::GreaterThan || c == TVarCompareResult::Equal)
                                       : (c == TVarCompareResult::LessThan || c == TVarCompareResult::Equal);
        return Variant::Boolean(r);
      }
      case ntPlus:
      case ntMinus:
      case ntMul:
      case ntDiv: {
        // Both operands have been evaluated by now, so calcFlag_ already covers any calculated
        // field they read.
        if ((v1.IsNull() || v2.IsNull()) && calcFlag_) return Variant::Null();
        if (kind == ntPlus) return VarAdd(v1, v2);
        if (kind == ntMinus) return VarSub(v1, v2);
        if (kind == ntMul) return VarMul(v1, v2);
        // Division by a numeric zero follows floating-point rules: 5/0 gives infinity, -5/0
        // negative infinity and 0/0 NaN. Null or empty operands go to VarDiv.
        if (!v2.IsEmptyOrNull() && v2.IsNumeric() && v2.ToDouble() == 0 && !v1.IsEmptyOrNull()) {
          double a = v1.ToDouble();
          if (a == 0) return Variant::Double(std::numeric_limits<double>::quiet_NaN());
          return Variant::Double(a > 0 ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity());
        }
        return VarDiv(v1, v2);
      }
      default:
        break;
    }
    // "=", "<>", LIKE, NOT LIKE, IN, NOT IN.
    bool result = false;
    // The list is searched up to the first match. An empty list leaves the result False, so IN
    // rejects the row and NOT IN accepts it.
    if ((kind == ntIn || kind == ntNotIn) && v2.IsArray()) {
      const TVarArray* a = v2.Array();
      if (a->ElemType == varVariant) {
        for (const Variant& w : a->Items)
          if ((result = Equal(kind, v1, w, leftBool, negateLike))) break;
      } else {
        for (uint8_t b : a->Bytes)
          if ((result = Equal(kind, v1, Variant::Byte(b), leftBool, negateLike))) break;
      }
    } else {
      result = Equal(kind, v1, v2, leftBool, negateLike);
    }
    // The negated kinds run the same positive match and invert it once here, after the whole list
    // has been searched.
    if (kind == ntNoEqual || kind == ntNotLike || kind == ntNotIn) result = !result;
    return Variant::Boolean(result);
  }

  Variant EvalNode(TExpressionNode* n, bool& nullAllowed) {
    switch (n->Kind) {
      case ntEqual:
      case ntMore:
      case ntLess:
      case ntMoreEqual:
      case ntLessEqual:
      case ntNoEqual:
      case ntLike:
      case ntNotLike:
      case ntIn:
      case ntNotIn:
      case ntPlus:
      case ntMinus:
      case ntMul:
      case ntDiv:
        if (!n->Left || !n->Right) RaiseInternalError("Assertion failure (MemData): missing filter operand");
        return Binary(n, nullAllowed);
      case ntAnd:
        // The right side is skipped when the left is False, so calculated fields there are not
        // read and do not raise calcFlag_.
        return Variant::Boolean(Truth(Eval(n->Left)) && Truth(Eval(n->Right)));
      case ntOr:
        return Variant::Boolean(Truth(Eval(n->Left)) || Truth(Eval(n->Right)));
      case ntNot:
        return Variant::Boolean(!Truth(Eval(n->Left)));
      case ntField:
      case ntValue:
        return ValueWithFunction(n, nullAllowed);
      case 12:
        return Variant::Boolean(true);
      case 13:
        return Variant::Boolean(false);
      default:
        RaiseInternalError("Assertion failure (MemData): unknown filter node kind");
    }
  }

  TData& d_;
  bool& calcFlag_;
};

}  // namespace

// The result is set to False first, so an exception does not leave an old value in it. The flag is
// never reset here; the caller initialises it.
void TData::Eval(TExpressionNode* node, bool& calcFlag, Variant& result) {
  result = Variant::Boolean(false);
  Evaluator e(*this, calcFlag);
  result = e.Eval(node);
}

}  // namespace zq
