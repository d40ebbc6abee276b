// SQL literals of the MySQL connection and the conversion of text to and
// from the connection character set; see MyClasses.h.
//
// A quote inside a plain literal is doubled, never escaped: every mode
// reads '' as one quote, and no character set has a quote as a byte of a
// multi-byte character. A backslash, which NO_BACKSLASH_ESCAPES turns from
// an escape into a character and a multi-byte set may take as the second
// byte of a character, enters a plain literal only where the session
// answered its mode and the set it reads statements in with no statement
// sent since (AskedBackslashEscapes); elsewhere the value goes as hex. So
// no change the connection was not told of (a SET the session does not
// report, one in an executable comment, a routine, a stale status flag)
// can make a value end its literal: at worst unreported text of another
// set is decoded otherwise.
//
// Literal forms, by internal data type (NULL for a null value):
// - byte types (0, dtBytes, dtVarBytes, dtExtVarBytes, dtBlob): plain text
//   in quotes when every byte is printable ASCII other than the backslash,
//   on a UTF-8 (or binary) session whose character set the connection
//   follows for sure; X'..' for any other;
// - text types and memos: the text in quotes (quotes doubled); in a
//   session of another set than UTF-8 on its bytes in that set; a text
//   holding a backslash or a control character (other than tab, line feed
//   and carriage return) in the bytes the server reads goes as
//   _<set> X'..' of those bytes, unless the session answered its mode and
//   set just before the text (then quoted, escaped for that mode); where
//   the session answered another set than the one statements are
//   converted to, or a statement before the value may change it, text
//   beyond ASCII goes as _<set> X'..' of its bytes in the set the
//   connection knows (the bytes the bound path sends), _utf8mb4 X'..'
//   where that set is UTF-8; a session of a set
//   without a conversion (swe7) takes no text at all; a dtFloat32Vector
//   value as TO_VECTOR(<text literal>);
// - date and time types: quoted literals with four-digit years (the server
//   reads a two-digit year as one of 1970-2069); 0001-01-01, which also
//   stands for the zero date in records, is written as the date it is,
//   as the binary protocol sends it; dtBool: b'1' / b'0' (1 / 0 before
//   MySQL 5);
// - numbers: digits only, from the number the value converts to, so that
//   a text value of a numeric parameter can never become SQL; dtFMTBCD with
//   all its digits, dtBCD as a currency amount;
// - any other type: a text literal.
//
// Why this is safe in every character set a session can use: bytes below
// 0x80 never continue a multi-byte character that starts in an ASCII-only
// literal, a hex literal has no quote or backslash to swallow, and text
// beyond ASCII in any set but UTF-8 is converted first and written on the
// converted bytes: a backslash byte anywhere in them (also the second byte
// of a gbk, big5 or sjis character) sends the value as hex, and the rest is
// walked character by character as the server's lexer walks them
// (TMyByteForms): a byte the server would join with the next one (perhaps
// the closing quote) is refused. So no table, right or wrong, can make a
// value end its literal.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/ZqSharedObject.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlStmt.h"
#include "support/DateTime.h"
#include "support/NumText.h"

namespace zq {

namespace {

const char kHex[] = "0123456789ABCDEF";

// The second character of a backslash pair, 0 for a byte written as is. A
// quote is doubled in every mode, never written as a backslash pair: ''
// means one quote whichever way the server reads a backslash.
inline char EscapeOf(uint32_t c) {
  switch (c) {
    case 0: return '0';
    case 10: return 'n';
    case 13: return 'r';
    case 26: return 'Z';
    case 34: return '"';
    case 92: return '\\';
    default: return 0;
  }
}

bool IsByteType(uint16_t t) {
  return t == 0 || t == dtBytes || t == dtVarBytes || t == dtExtVarBytes || t == dtBlob;
}

bool IsTextType(uint16_t t) {
  return t == dtString || t == dtExtString || t == dtWideString || t == dtExtWideString || t == dtMemo ||
         t == dtWideMemo || t == dtFloat32Vector;
}

const Variant& Deref(const Variant& v) {
  const Variant* p = &v;
  while (p->VType() == varByRefVariant && p->RefTarget()) p = p->RefTarget();
  return *p;
}

// The bytes a value stands for: raw bytes for byte arrays and byte BLOBs,
// UTF-8 for every form of text.
std::string ValueBytes(const Variant& v) {
  if (v.VType() == varByteArray) {
    const TBytes& b = v.Array()->Bytes;
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (v.VType() == varSharedObject) {
    IRefCounted* obj = v.RawSharedObject();
    if (auto* blob = dynamic_cast<TBlob*>(obj)) {
      if (blob->IsUnicode()) return Variant::UString(blob->GetAsWideString()).ToAnsiString();
      // Read straight into the text: a long value is not held twice.
      std::string out(blob->GetSize(), '\0');
      out.resize(blob->Read(0, out.size(), out.data()));
      return out;
    }
    if (auto* shared = dynamic_cast<TZqSharedObject*>(obj)) return shared->GetAsString();
    throw EAssertionFailed("Assertion failure (MyLiterals: BLOB value expected)");
  }
  return v.ToAnsiString();
}

void Pad2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDateTimeLiteral(std::string& out, const Variant& v) {
  TSQLTimeStamp ts{};
  if (v.VType() == varSQLTimeStamp) {
    ts = v.RawSQLTimeStamp();
  } else {
    TDateTime dt = v.ToDateTime();
    ts = DateTimeToSQLTimeStamp(dt);
    int h, m, s, ms;
    DecodeTime(dt, h, m, s, ms);
    ts.Fraction = static_cast<uint32_t>(ms) * 1000;
  }
  char year[8];
  std::snprintf(year, sizeof year, "'%04u-", static_cast<unsigned>(ts.Year));
  out += year;
  Pad2(out, ts.Month);
  out += '-';
  Pad2(out, ts.Day);
  out += ' ';
  Pad2(out, ts.Hour);
  out += ':';
  Pad2(out, ts.Minute);
  out += ':';
  Pad2(out, ts.Second);
  if (ts.Fraction > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06u", static_cast<unsigned>(ts.Fraction % 1000000000u));
    out += frac;
  }
  out += '\'';
}

void AppendTimeLiteral(std::string& out, const Variant& v) {
  double days = v.ToDouble();
  if (!std::isfinite(days)) throw Exception("Invalid time value");
  long double totalMs = std::llround(std::fabs(static_cast<long double>(days)) * 86400000.0L);
  auto total = static_cast<uint64_t>(totalMs);
  uint64_t secs = total / 1000;
  unsigned ms = static_cast<unsigned>(total % 1000);
  out += '\'';
  if (days < 0 && total > 0) out += '-';
  out += std::to_string(secs / 3600);
  out += ':';
  Pad2(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  Pad2(out, static_cast<unsigned>(secs % 60));
  if (ms > 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03u", ms);
    out += frac;
  }
  out += '\'';
}

}  // namespace

// ---- character sets ----------------------------------------------------------

const TCharset* FindCharset(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const TCharset& c : CharsetTable()) {
    std::string_view n = c.Name;
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    if (n == name) return &c;
  }
  return nullptr;
}

bool IsUtf8Charset(std::string_view name) { return name == "utf8" || name == "utf8mb3" || name == "utf8mb4"; }

std::string Utf8ToCharset(std::string_view text, std::string_view charset) {
  // Plain ASCII reads the same in every set a session can use.
  if (IsAsciiText(text)) return std::string(text);
  const TMyTextConverter* converter = MyTextConverter(charset);
  if (!converter) return std::string(text);
  std::string out;
  converter->FromUtf8(text, out);
  return out;
}

std::string CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsAsciiText(bytes)) return std::string(bytes);
  const TMyTextConverter* converter = MyTextConverter(charset);
  if (!converter) return std::string(bytes);
  std::string out;
  converter->ToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

// ---- escaping ----------------------------------------------------------------

namespace {

void EscapeByte(std::string& out, char c, bool backslashEscapes) {
  if (c == '\'') {
    out += '\'';
  } else if (backslashEscapes) {
    const char e = EscapeOf(static_cast<unsigned char>(c));
    if (e) {
      out += '\\';
      c = e;
    }
  }
  out += c;
}

// A byte a plain literal cannot carry alike in every sql_mode (the
// backslash), or a control character other than tab, line feed and
// carriage return (kept out of plain literals, so that the server's logs
// stay readable): a value holding one goes as hex.
inline bool IsControl(unsigned char b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }
inline bool NeedsHexForm(unsigned char b) { return b == '\\' || IsControl(b); }

bool AnyNeedsHexForm(std::string_view bytes) {
  for (char c : bytes)
    if (NeedsHexForm(static_cast<unsigned char>(c))) return true;
  return false;
}

// Whether a value holding a backslash or a control character may go
// quoted: only escaped for the mode the session reported or gave (asked
// here, once, where the context may ask).
void Learn(const TMyLiteralContext& context) {
  if (!context.Learn) return;
  const auto learn = std::exchange(context.Learn, nullptr);
  learn(context);
}

bool QuotedForAskedMode(const TMyLiteralContext& context) {
  if (context.AskedBackslashEscapes < 0) Learn(context);
  return context.AskedBackslashEscapes >= 0;
}

// "'" + the bytes with each quote doubled + "'": every sql_mode reads it as
// those bytes, as long as none is a backslash.
void QuoteDoubled(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '\'';
  for (size_t from = 0;;) {
    const size_t quote = bytes.find('\'', from);
    if (quote == std::string_view::npos) {
      out.append(bytes.data() + from, bytes.size() - from);
      break;
    }
    out.append(bytes.data() + from, quote + 1 - from);
    out += '\'';
    from = quote + 1;
  }
  out += '\'';
}

// "_<set> X'..'": the bytes as a string of the set, in a form with no quote
// or backslash for any mode or character set to misread.
void IntroducedHexLiteral(std::string& out, std::string_view set, std::string_view bytes) {
  out += '_';
  out += set;
  out += ' ';
  HexLiteral(out, bytes);
}

// The quoted literal of bytes of the set: a multi-byte character goes as
// it is, every other byte escaped for the mode (with neither a backslash
// nor a control character among them, only quotes are doubled, which every
// mode reads alike).
void QuoteSetBytes(std::string& out, std::string_view bytes, const TMyTextConverter& set, bool backslashEscapes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '\'';
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = set.Forms().CharLength(data + i, bytes.size() - i);
    if (length == 0)
      throw EMyCharsetError(Format(myconsts::SCharsetNotConvertible,
                                   {set.Name(), "a byte would start a character the text does not complete"}));
    if (length > 1)
      out.append(bytes.data() + i, length);
    else
      EscapeByte(out, bytes[i], backslashEscapes);
    i += length;
  }
  out += '\'';
}

// A text literal for a session reading another set than UTF-8: converted,
// and written on the converted bytes (as hex when one of them needs it);
// a plain literal goes into the statement (which is converted as a whole
// when sent) as the text that converts back to exactly those bytes; a
// text that does not is refused.
void AppendSetTextLiteral(std::string& sql, std::string_view text, const TMyTextConverter& set,
                          const TMyLiteralContext& context) {
  std::string bytes;
  set.FromUtf8(text, bytes);
  // The answer may show that the session reads another set: then hex.
  if (AnyNeedsHexForm(bytes) && !(QuotedForAskedMode(context) && context.CharsetCertain)) {
    IntroducedHexLiteral(sql, set.Name(), bytes);
    return;
  }
  std::string quoted;
  QuoteSetBytes(quoted, bytes, set, context.AskedBackslashEscapes == 1);
  std::string back;
  set.ToUtf8(reinterpret_cast<const uint8_t*>(quoted.data()), quoted.size(), back);
  std::string again;
  set.FromUtf8(back, again);
  if (again != quoted)
    throw EMyCharsetError(
        Format(myconsts::SCharsetNotConvertible, {set.Name(), "its bytes do not read back as the same text"}));
  sql += back;
}

}  // namespace

void EscapeQuoteBytes(std::string& out, std::string_view bytes, bool backslashEscapes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '\'';
  for (char c : bytes) EscapeByte(out, c, backslashEscapes);
  out += '\'';
}

std::string EscapeQuoteBytes(std::string_view bytes, bool backslashEscapes) {
  std::string out;
  EscapeQuoteBytes(out, bytes, backslashEscapes);
  return out;
}

std::u16string EscapeQuoteWide(std::u16string_view text, bool backslashEscapes) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out += u'\'';
  for (char16_t c : text) {
    if (c == u'\'') {
      out += u'\'';
    } else if (backslashEscapes) {
      char e = EscapeOf(c);
      if (e) {
        out += u'\\';
        out += static_cast<char16_t>(e);
        continue;
      }
    }
    out += c;
  }
  out += u'\'';
  return out;
}

void HexLiteral(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() * 2 + 3);
  out += "X'";
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\'';
}

std::string FormatFloatLiteral(const Variant& value) {
  const Variant& v = Deref(value);
  if (v.VType() == varCurrency) return CurrencyToStr(v.RawInt(), '.');
  double d = v.ToDouble();
  if (!std::isfinite(d)) throw Exception("The value cannot be written as an SQL number: " + FloatToStrGeneral(d, 15));
  // The shortest text that reads back as the same value (17 significant
  // digits at most), as Python's repr writes it: a fixed number of digits
  // would change 1/3 and refuse the largest DOUBLE.
  char buf[64];
  const auto r = v.VType() == varSingle ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                        : std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// ---- literal forms -----------------------------------------------------------

bool ContainsNoCase(std::string_view text, std::string_view lowerWord) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (lowerWord.empty() || text.size() < lowerWord.size()) return lowerWord.empty();
  // Candidates start with the word's first letter in either case: each
  // case is found by the library's search (a long text is not walked a
  // byte at a time), the nearer of the two tried next.
  const char lowerFirst = lowerWord[0];
  const char upperFirst = lowerFirst >= 'a' && lowerFirst <= 'z' ? static_cast<char>(lowerFirst - 32) : lowerFirst;
  const size_t last = text.size() - lowerWord.size();
  size_t nextLower = text.find(lowerFirst), nextUpper = text.find(upperFirst);
  for (;;) {
    const size_t i = std::min(nextLower, nextUpper);
    if (i == std::string_view::npos || i > last) return false;
    size_t k = 1;
    while (k < lowerWord.size() && lower(text[i + k]) == lowerWord[k]) ++k;
    if (k == lowerWord.size()) return true;
    if (nextLower == i) nextLower = text.find(lowerFirst, i + 1);
    if (nextUpper == i) nextUpper = text.find(upperFirst, i + 1);
  }
}

bool HoldsSeveralStatements(std::string_view sql) {
  size_t end = sql.size();
  while (end > 0 && (static_cast<unsigned char>(sql[end - 1]) <= ' ' || sql[end - 1] == ';')) --end;
  return sql.substr(0, end).find(';') != std::string_view::npos;
}

void AppendTextLiteral(std::string& sql, std::string_view text, const TMyLiteralContext& context) {
  if (!context.NoConversion.empty())
    throw CharsetNoConversionError(context.NoConversion);
  // ASCII reads the same in every set a session can use; UTF-8 text in a
  // UTF-8 session the connection is sure of goes as it is.
  const bool ascii = IsAsciiText(text);
  if (!ascii && !context.CharsetCertain) Learn(context);
  const bool asItIs = ascii || (context.CharsetCertain && !context.Converter);
  if (asItIs && !AnyNeedsHexForm(text)) {
    QuoteDoubled(sql, text);
    return;
  }
  // Text beyond ASCII only where the answer shows the set it goes in.
  if (asItIs && QuotedForAskedMode(context) && (ascii || context.CharsetCertain)) {
    EscapeQuoteBytes(sql, text, context.AskedBackslashEscapes == 1);
    return;
  }
  if (!asItIs && context.CharsetCertain) {
    AppendSetTextLiteral(sql, text, *context.Converter, context);
    return;
  }
  // A backslash or control character, or a session whose set may differ
  // from what the connection knows, or change within the statement: the
  // literal names its own set. Text is written in the set the connection
  // knows, as on the bound path, so one value has one byte form whatever
  // the path (the server's table would write an sjis backslash as 0x815F
  // from UTF-8, where the session sends 0x5C), and a character that set has
  // no form for is refused, never stored as '?'.
  if (context.Converter) {
    std::string bytes;
    context.Converter->FromUtf8(text, bytes);
    IntroducedHexLiteral(sql, context.Converter->Name(), bytes);
    return;
  }
  if (context.CharsetCertain && context.BinarySession)
    HexLiteral(sql, text);
  else
    IntroducedHexLiteral(sql, context.Utf8mb4 ? "utf8mb4" : "utf8", text);
}

void AppendBytesLiteral(std::string& sql, std::string_view bytes, const TMyLiteralContext& context) {
  if (bytes.empty()) {
    sql += "''";
    return;
  }
  // Plain only where the bytes are text every mode and set reads as them:
  // printable ASCII on a session known to read UTF-8 (binary bytes would be
  // taken as text of the session's set).
  bool plain = context.Utf8Session && context.CharsetCertain;
  for (size_t i = 0; plain && i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    plain = b < 0x7F && (!NeedsHexForm(b) || QuotedForAskedMode(context));
  }
  if (plain)
    EscapeQuoteBytes(sql, bytes, context.AskedBackslashEscapes == 1);
  else
    HexLiteral(sql, bytes);
}

// ---- AppendValueToSQL ------------------------------------------------------------

void AppendValueToSQL(std::string& sql, const TMyLiteralContext& context, uint16_t dataType, uint16_t subDataType,
                      const Variant& value, bool isNull, bool /*utf8*/) {
  const Variant& v = Deref(value);
  if (isNull || v.IsEmptyOrNull()) {
    sql += "NULL";
    return;
  }
  if (IsByteType(dataType)) {
    AppendBytesLiteral(sql, ValueBytes(v), context);
    return;
  }
  if (IsTextType(dataType)) {
    // Text stays UTF-8 here; the statement is converted as a whole when
    // it is sent (TMySQLConnection::EncodeSQL).
    if (dataType == dtFloat32Vector || subDataType == dtFloat32Vector) {
      bool isText = v.IsStringType();
      bool isObject = v.VType() == varSharedObject && dynamic_cast<TZqSharedObject*>(v.RawSharedObject());
      if (!isText && !isObject)
        throw Exception(Format(daconsts::SInternalErrorInvalidValue,
                               {"TMySQLConnection.AppendValueToSQL", "DataType", std::to_string(dataType)}));
      sql += "TO_VECTOR(";
      AppendTextLiteral(sql, ValueBytes(v), context);
      sql += ')';
      return;
    }
    AppendTextLiteral(sql, ValueBytes(v), context);
    return;
  }
  switch (dataType) {
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtTimeStampTime: AppendDateTimeLiteral(sql, v); return;
    case dtDate: {
      int y, m, d;
      DecodeDate(v.ToDateTime(), y, m, d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d'", y, m, d);
      sql += buf;
      return;
    }
    case dtTime: AppendTimeLiteral(sql, v); return;
    case dtSingle:
    case dtFloat:
    case dtExtended:
    case dtCurrency: sql += FormatFloatLiteral(v); return;
    case dtBCD:
    case dtFMTBCD: sql += FormatDecimalParam(dataType, v); return;
    case dtBool:
      if (context.ServerMajor >= 5)
        sql += v.ToBool() ? "b'1'" : "b'0'";
      else
        sql += v.ToBool() ? "1" : "0";
      return;
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64:
    case dtUInt8:
    case dtUInt16:
    case dtUInt32: sql += std::to_string(v.ToInt64()); return;
    case dtUInt64: sql += std::to_string(v.ToUInt64()); return;
    default:
      // Unknown kinds are never inlined unquoted.
      AppendTextLiteral(sql, ValueBytes(v), context);
      return;
  }
}

}  // namespace zq
