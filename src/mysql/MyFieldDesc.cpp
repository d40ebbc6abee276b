// Column typing rules of MySQL result columns; see MyFieldDesc.h.
#include "mysql/MyFieldDesc.h"

#include <algorithm>
#include <cctype>

#include "memdata/MemData.h"
#include "mysql/MySqlInfo.h"
#include "mysql/MySqlResultSet.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {

namespace {

// The open-ended test from MYSQL_TYPE_ENUM up covers the top of the protocol's type codes: ENUM,
// SET, the BLOB family, VAR_STRING, STRING and GEOMETRY. A type in this set still needs a text
// character set before its length is divided.
bool IsCharCountedType(uint8_t type) {
  return type == MYSQL_TYPE_NULL || type == MYSQL_TYPE_VARCHAR || type == MYSQL_TYPE_VECTOR ||
         type == MYSQL_TYPE_JSON || type >= MYSQL_TYPE_ENUM;
}

bool IsTemporalType(uint8_t type) {
  return type == MYSQL_TYPE_TIMESTAMP || type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_TIME ||
         type == MYSQL_TYPE_DATETIME;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 0x7F.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fixed lengths of SHOW results whose reported lengths are too small.
uint32_t ShowLength(const std::string& name, uint32_t length, const TMyStatementFacts& f) {
  // The first rule that fits wins, and names must arrive in lower case, as GetColumnDisplayLength
  // passes them. A "status" column of length 10 becomes 65535 here, while one of length 11 goes on
  // to the rules below.
  if (name == "status" && length < 11 && f.HasStatus) return 65535;
  if ((name == "privilege" || name == "context") && length < 30 && f.HasPrivileges) return 40;
  if ((name == "state" || name == "command") && f.HasProcessList) return 3 * length;
  if (f.HasSlave && f.HasStatus) {
    if (name == "slave_io_state" && length < 80) return 80;
    if ((name == "slave_io_running" || name == "slave_sql_running") && length < 3) return 3 * length;
    if ((name == "last_error" || name == "last_io_error" || name == "last_sql_error") && length < 80) return 2048;
  }
  if (f.ServerMajor == 4 || f.ServerMajor == 5) {
    if (name == "create table" && f.HasCreate) return 65535;
    if (f.ServerMajor == 5) {
      if ((name == "create procedure" || name == "create function") && f.HasCreate) return 65535;
      // No keyword flag is tested for these two names: any SHOW on such a server gets the fixed
      // widths, whatever length was reported.
      if (f.ServerRelease > 51) {
        if (name == "user") return 16;
        if (name == "host") return 60;
      }
    }
  }
  // Reached by the columns that no rule above has answered: a reported length of 10 becomes 31.
  if (f.ServerMajor == 5 && f.ServerMinor == 0 && f.HasEngines) return length * 3 + 1;
  return length;
}

}  // namespace

// Works in two steps: byte lengths are first turned into character counts where the type and
// character set allow it, then SHOW and EXPLAIN replace the display length alone. With 4 bytes per
// character, a VARCHAR reported as 40 bytes gives 10 and 10 under UseUnicode, but display 40 and
// charLength 10 without it.
void GetColumnDisplayLength(const TMYSQL_FIELD& c, const TMyStatementFacts& f, uint32_t& display,
                            uint32_t& charLength) {
  // The lower bound of 1 keeps the divisions below from dividing by zero.
  const uint32_t perChar = std::max<uint32_t>(f.MaxBytesPerChar, 1);
  const bool textCharset = c.CharsetNr != kMyBinaryCharset;
  // Servers report 1023 bytes for some expressions without a table: that
  // length is not a character count.
  const bool charCounted = IsCharCountedType(c.Type) && textCharset && !f.IsShow &&
                           !(c.Length == 1023 && c.OrgTable.empty());
  if ((charCounted && f.UseUnicode) || (IsTemporalType(c.Type) && textCharset)) {
    display = charLength = c.Length / perChar;
  } else {
    display = c.Length;
    // A BLOB type reported with the full 32-bit length keeps it undivided, since that value is the
    // ceiling of the length field and not a count of bytes to convert.
    charLength = (charCounted && !(c.Type == MYSQL_TYPE_BLOB && c.Length == 4294967295u)) ? c.Length / perChar
                                                                                          : c.Length;
  }
  // The rules see the display length computed above, not the raw one, and charLength keeps its
  // value.
  if (f.IsShow) display = ShowLength(Lower(c.Name), display, f);
  if (f.IsExplain && Lower(c.Name) == "type") display = 65534;
}

uint32_t ColumnByteBound(const TMYSQL_FIELD& c, uint32_t display, bool resultsMayBeBinary) {
  const bool textType = c.Type == MYSQL_TYPE_VARCHAR || c.Type == MYSQL_TYPE_VAR_STRING ||
                        c.Type == MYSQL_TYPE_STRING || c.Type == MYSQL_TYPE_ENUM || c.Type == MYSQL_TYPE_SET;
  if (!textType || c.CharsetNr != kMyBinaryCharset) return display;
  // The column is binary in its own right and the results are known not to be, so the reported
  // length already counts bytes.
  if ((c.Flags & kMyBinaryFlag) != 0 && !resultsMayBeBinary) return display;
  // Saturates instead of wrapping: a display of 1073741824 times 4 would be 2^32 and come out as
  // 0.
  return display > UINT32_MAX / kMaxCharsetBytes ? UINT32_MAX : display * kMaxCharsetBytes;
}

// The order of the steps matters: the data type is settled first (map rule, text switches or
// default mapping, then promotion to a memo), next the subtype, then the extended types, and last
// length and scale, which depend on the final data type.
TMyFieldType DetectFieldType(uint16_t dbType, int32_t length, int32_t decimals, bool hasTable, uint16_t mappedType,
                             const TMyTypeOptions& o) {
  TMyFieldType r;
  const bool charOrBinary = dbType == myChar || dbType == myBinary;
  // A map rule bypasses the text switches and the memo promotion, but the subtype, extended-type
  // and length steps below still apply to it.
  if (mappedType != 0) {
    r.DataType = mappedType;
    // This subtype survives, because the switch on dbType below has no case for myTime.
    if (dbType == myTime && mappedType == dtDateTime) r.SubDataType = dtTime;
    r.Fixed = charOrBinary;
  } else {
    if (o.AllFieldsAsText) {
      switch (dbType) {
        case myTinyBlob:
        case myBlob:
        case myTinyText:
        case myText:
        case myLongBlob:
        case myMediumBlob:
        case myLongText:
        case myMediumText:
        case myJSON:
          // Large text, binary and JSON columns keep their usual mapping even when all fields are
          // wanted as text; the other types become strings.
          MySQLTypeToDataType(dbType, length, decimals, o.Switches, r.DataType, r.Fixed);
          break;
        default:
          r.DataType = dtString;
          r.Fixed = charOrBinary;
      }
    } else if (o.NumericFieldsAsText && dbType >= myBit && dbType <= myYear) {
      r.DataType = dtString;
    } else {
      MySQLTypeToDataType(dbType, length, decimals, o.Switches, r.DataType, r.Fixed);
      if (dbType == myFloat) r.SubDataType = dtSingle;
    }
    // A string expression of the largest VARCHAR length, or longer (a bare
    // parameter reports its value's length), has no real limit: a string
    // field would cut it at 65535 bytes.
    if ((dbType == myVarchar || dbType == myVarbinary) && length >= 65535 && !hasTable) {
      if (dbType == myVarbinary)
        r.DataType = dtBlob;
      else
        r.DataType = o.Switches.UseUnicode ? dtWideMemo : dtMemo;
    }
    // With LongStrings off, a string column of length 300 becomes a memo, and so does one of
    // length 0 under either setting. Its Length is then set to 0 further down.
    if ((!o.LongStrings && length > 255) || length == 0) {
      if (r.DataType == dtString) r.DataType = dtMemo;
      if (r.DataType == dtWideString) r.DataType = dtWideMemo;
    }
  }
  // Must come before the switch, whose cases overwrite it. It stays for myChar and myBinary, which
  // have no case there, unless the extended-type step replaces it.
  if (r.Fixed) r.SubDataType = 5;
  switch (dbType) {
    // BIT is unsigned: all 64 bits of BIT(64) are its value.
    case myBit:
      // A BIT(63) value still fits a signed 64-bit integer, so it keeps its subtype.
      if (r.DataType == dtInt64 && length > 63) r.SubDataType = dtUInt64;
      break;
    case myTinyUnsigned: r.SubDataType = dtUInt8; break;
    case mySmallUnsigned: r.SubDataType = dtUInt16; break;
    case myMedium: r.SubDataType = 101; break;
    case myMediumUnsigned: r.SubDataType = 102; break;
    case myInt: r.SubDataType = dtInt32; break;
    case myIntUnsigned: r.SubDataType = dtUInt32; break;
    case myBigint: r.SubDataType = dtInt64; break;
    case myBigintUnsigned: r.SubDataType = dtUInt64; break;
    case myFloat: r.SubDataType = dtSingle; break;
    case myDouble: r.SubDataType = dtFloat; break;
    case myDateTime:
      // Keeps DATETIME apart from TIMESTAMP when both are held as dtSQLTimeStamp: one gets the
      // subtype dtDateTime, the other dtSQLTimeStamp.
      if (r.DataType == dtSQLTimeStamp) r.SubDataType = dtDateTime;
      break;
    case myTimestamp: r.SubDataType = dtSQLTimeStamp; break;
    case myYear: r.SubDataType = length == 2 ? 104 : 103; break;
    case myTinyBlob:
    case myTinyText: r.SubDataType = 107; break;
    case myBlob:
    case myText: r.SubDataType = 108; break;
    case myEnum: r.SubDataType = 105; break;
    case mySet: r.SubDataType = 106; break;
    case myMediumBlob:
    case myMediumText: r.SubDataType = 109; break;
    case myVector: r.SubDataType = dtFloat32Vector; break;
    default: break;
  }
  // Runs after the memo promotion, so a string already turned into a memo is left alone. Both byte
  // types end as dtExtVarBytes, and the subtype records which of the two the column was.
  if (!o.FlatBuffers && length >= 32) {
    switch (r.DataType) {
      case dtString: r.DataType = dtExtString; break;
      case dtWideString: r.DataType = dtExtWideString; break;
      case dtBytes:
        r.DataType = dtExtVarBytes;
        r.SubDataType = dtBytes;
        break;
      case dtVarBytes:
        r.DataType = dtExtVarBytes;
        r.SubDataType = dtVarBytes;
        break;
      default: break;
    }
  }
  r.Length = (r.DataType == dtBlob || r.DataType == dtMemo || r.DataType == dtWideMemo) ? 0 : length;
  // The reported length of a number may be too short for its text, so integers get room for their
  // longest value with sign: -128 takes 4 characters, -2147483648 takes 11 and
  // 18446744073709551615 takes 20.
  if (r.DataType == dtString && (o.AllFieldsAsText || o.NumericFieldsAsText)) {
    switch (dbType) {
      case myTiny:
      case myTinyUnsigned: r.Length = 4; break;
      case mySmall:
      case mySmallUnsigned: r.Length = 6; break;
      case myMedium:
      case myMediumUnsigned: r.Length = 9; break;
      case myInt:
      case myIntUnsigned: r.Length = 11; break;
      case myBigint:
      case myBigintUnsigned: r.Length = 20; break;
      case myFloat: r.Length = 24; break;
      case myDouble: r.Length = 34; break;
      default: break;
    }
  }
  switch (r.DataType) {
    case dtExtString:
    case dtExtWideString:
      // A length of 0 can get here when a map rule gives an extended string, since that path skips
      // the memo promotion.
      if (r.Length == 0 && dbType != 235) r.Length = 65530;
      break;
    case dtSingle:
    case dtFloat:
    case dtBCD: r.Scale = decimals; break;
    case dtFMTBCD:
      r.Length = std::min(r.Length, kMaxBcdDigits);
      r.Scale = decimals;
      break;
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtTimeStampTime:
      // Scale stays 0 when the server keeps no fractions, whatever decimals says.
      if (o.FractionalSeconds) r.Scale = decimals;
      break;
    default: break;
  }
  // Keeps the result within the descriptor's 16-bit Length: 100000 becomes 65535, and a negative
  // length becomes 0.
  r.Length = std::clamp(r.Length, 0, 65535);
  return r;
}

// ---- table references ------------------------------------------------------------

namespace {

// One token of the statement; text is filled for names and keywords and left empty for everything
// else.
struct Lexeme {
  int32_t code;
  std::string text;
};

// A closing bracket also ends a list, but FromList tests for it separately.
bool EndsFromList(int32_t code) {
  return code == lxWHERE || code == lxGROUP || code == lxHAVING || code == lxORDER || code == lxLIMIT ||
         code == lxUNION || code == lxSemicolon || code == lxPROCEDURE || code == lxFOR || code == lxLOCK ||
         code == lxINTO;
}

// Keywords count as names, so that a table or qualifier spelled like a keyword is still read.
// Callers must therefore check for structural keywords themselves where one may follow.
bool IsNamePart(int32_t code) { return code == LexIdentifier || code >= lxSQLKeywordFirst; }

// A name and its qualifiers ("db.t", "`d`.`t`") from i: the index after its
// last part. A dot not followed by a name ends it before the dot, so a text
// cut short or malformed ("a.", "a.'x'") names "a" and never "a.".
size_t QualifiedName(const std::vector<Lexeme>& t, size_t i, std::string& name) {
  // With no name at i, the index comes back unchanged and name stays as it was; Reference reads
  // the empty name as "no reference here".
  if (i >= t.size() || !IsNamePart(t[i].code)) return i;
  name += t[i].text;
  ++i;
  while (i + 1 < t.size() && t[i].code == lxDot && IsNamePart(t[i + 1].code)) {
    name += '.';
    name += t[i + 1].text;
    i += 2;
  }
  return i;
}

// Index after the ")" matching the "(" at i (the end when unmatched).
size_t SkipGroup(const std::vector<Lexeme>& t, size_t i) {
  // The index must stand on the opening bracket. For "(a(b)c)" the depth runs 1, 2, 1, 0, and the
  // index after the last bracket is returned.
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i].code == lxLeftBracket) ++depth;
    if (t[i].code == lxRightBracket && --depth == 0) return i + 1;
  }
  return t.size();
}

// Leading brackets are stepped over, so "((SELECT ..." counts as a query too.
bool GroupIsQuery(const std::vector<Lexeme>& t, size_t open) {
  size_t i = open + 1;
  while (i < t.size() && t[i].code == lxLeftBracket) ++i;
  return i < t.size() && (t[i].code == lxSELECT || t[i].code == lxWITH);
}

// Collects table references from a token list in one pass. Statement looks for FROM, FromList
// walks the references after it, and Reference reads one of them, handing a bracketed group to a
// new scanner over a copy of its inner tokens and appending what that finds. Indexes are valid for
// the scanner's own list alone.
class RefScanner {
 public:
  explicit RefScanner(std::vector<Lexeme> t) : t_(std::move(t)) {}

  // Reads the references of the FROM list starting at i; returns the index
  // where the list ended.
  size_t FromList(size_t i) {
    for (;;) {
      i = Reference(i);
      // Up to the next "," or JOIN at this level, or the end of the list.
      for (;;) {
        if (i >= t_.size()) return i;
        const int32_t c = t_[i].code;
        // The ending token is not consumed: Statement resumes on it, and so gets past a UNION to
        // the FROM of the next part.
        if (c == lxRightBracket || EndsFromList(c)) return i;
        if (c == lxComma || c == lxJOIN || c == lxSTRAIGHT_JOIN) {
          ++i;
          break;
        }
        if (c == lxLeftBracket) {
          // Skipped whole, so that the comma in a group such as "USING (a, b)" does not start a
          // new reference.
          i = SkipGroup(t_, i);
          continue;
        }
        ++i;
      }
    }
  }

  // The whole statement: FROM lists at the top level, in UNION parts and
  // in queries of FROM lists.
  void Statement(size_t i) {
    while (i < t_.size()) {
      const int32_t c = t_[i].code;
      if (c == lxFROM) {
        i = FromList(i + 1);
        continue;
      }
      // Groups outside FROM lists (subqueries of the select list or of
      // WHERE) name no table of the result.
      if (c == lxLeftBracket && !GroupIsQueryUnion(i)) {
        // This also hides a FROM inside a function call, as in EXTRACT(YEAR FROM d).
        i = SkipGroup(t_, i);
        continue;
      }
      // For a bracketed UNION part this steps just inside the bracket, so its FROM is met by the
      // same loop.
      ++i;
    }
  }

  // The references of a derived table come before the entry for the derived table itself.
  std::vector<TMyTableRef> Refs;

 private:
  // "(SELECT ...) UNION (SELECT ...)" at the top: the parts are read.
  bool GroupIsQueryUnion(size_t open) {
    if (!GroupIsQuery(t_, open)) return false;
    const size_t after = SkipGroup(t_, open);
    const bool unionNext = after < t_.size() && t_[after].code == lxUNION;
    const bool unionBefore = open > 0 && (t_[open - 1].code == lxUNION || t_[open - 1].code == lxALL);
    // The last test admits a statement that opens with a bracketed query even when no UNION
    // follows, such as "(SELECT ...) LIMIT 1".
    return unionNext || unionBefore || open == 0;
  }

  size_t Reference(size_t i) {
    if (i >= t_.size()) return i;
    if (t_[i].code == lxLeftBracket) {
      // The inner tokens run from i + 1 up to the closing bracket. When the opening bracket is the
      // last token, end equals i + 1 and is used unreduced, which gives an empty range instead of
      // one that ends before it starts.
      const size_t end = SkipGroup(t_, i);
      if (GroupIsQuery(t_, i)) {
        // A derived table: its own FROM lists count, its alias names it.
        RefScanner inner(std::vector<Lexeme>(t_.begin() + static_cast<long>(i) + 1,
                                             t_.begin() + static_cast<long>(end > i + 1 ? end - 1 : end)));
        inner.Statement(0);
        Refs.insert(Refs.end(), inner.Refs.begin(), inner.Refs.end());
        size_t j = end;
        TMyTableRef ref;
        ref.Subquery = true;
        j = Alias(j, ref.Alias);
        // Without an alias the derived table gets no entry of its own, though the tables inside it
        // are still listed.
        if (!ref.Alias.empty()) Refs.push_back(ref);
        return j;
      }
      // A parenthesised join: its references are a FROM list of their own.
      RefScanner inner(std::vector<Lexeme>(t_.begin() + static_cast<long>(i) + 1,
                                           t_.begin() + static_cast<long>(end > i + 1 ? end - 1 : end)));
      inner.FromList(0);
      Refs.insert(Refs.end(), inner.Refs.begin(), inner.Refs.end());
      return end;
    }
    TMyTableRef ref;
    size_t j = QualifiedName(t_, i, ref.Name);
    // Nothing is recorded and the index has not moved; the inner loop of FromList takes the scan
    // onward.
    if (ref.Name.empty()) return j;
    j = Alias(j, ref.Alias);
    Refs.push_back(std::move(ref));
    return j;
  }

  size_t Alias(size_t j, std::string& alias) {
    // After AS a keyword may serve as the alias. Without AS a plain identifier is required, or the
    // WHERE or JOIN after a table would be taken for its alias.
    if (j < t_.size() && t_[j].code == lxAS && j + 1 < t_.size() && IsNamePart(t_[j + 1].code)) {
      alias = t_[j + 1].text;
      return j + 2;
    }
    if (j < t_.size() && t_[j].code == LexIdentifier) {
      alias = t_[j].text;
      return j + 1;
    }
    return j;
  }

  std::vector<Lexeme> t_;
};

}  // namespace

// Splits the whole statement into tokens first, because the scanner looks ahead and behind by
// index. Blanks and comments are dropped so that neighbouring tokens are neighbours in the list,
// and quotes are kept so that names come out as written.
std::vector<TMyTableRef> ParseTableRefs(const std::string& sql, bool handlerStatements, const TMyLexMode& mode) {
  TMyParser p(sql, mode);
  p.SkipBlanks = true;
  p.SkipComments = true;
  p.KeepQuotes = true;
  std::vector<Lexeme> t;
  for (;;) {
    const int32_t code = p.GetNextCode();
    if (code == LexEnd) break;
    // Only names are read back: a long literal is not copied.
    t.push_back({code, IsNamePart(code) ? std::string(p.LexemText()) : std::string()});
  }
  if (handlerStatements) {
    // The first HANDLER followed by a name decides the result, a single reference without alias.
    // If there is none, the text is treated as a SELECT.
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].code != lxHANDLER || !IsNamePart(t[i + 1].code)) continue;
      TMyTableRef ref;
      QualifiedName(t, i + 1, ref.Name);
      return {ref};
    }
  }
  // Without this test the FROM of a statement such as "DELETE FROM t" would be read as a result's
  // table.
  if (std::none_of(t.begin(), t.end(), [](const Lexeme& l) { return l.code == lxSELECT; })) return {};
  RefScanner s(std::move(t));
  s.Statement(0);
  // Refs is a member, so without std::move the return would copy it.
  return std::move(s.Refs);
}

}  // namespace zq
