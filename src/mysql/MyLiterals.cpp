// SQL literals of the MySQL connection and the conversion of text to and
// from the connection character set; see MyClasses.h.
//
// Literal forms, by internal data type (NULL for a null value):
// - byte types (0, dtBytes, dtVarBytes, dtExtVarBytes, dtBlob): the escaped
//   bytes in quotes on UTF-8 and binary connections, X'..' on any other;
// - text types and memos: the text as UTF-8, escaped, in quotes; a
//   dtFloat32Vector value as TO_VECTOR('..');
// - date and time types: quoted literals with four-digit years (the server
//   reads a two-digit year as one of 1970-2069); 0001-01-01, which also
//   stands for the zero date in records, is written as the date it is,
//   as the binary protocol sends it; dtBool: b'1' / b'0' (1 / 0 before
//   MySQL 5);
// - numbers: digits only, from the number the value converts to, so that
//   a text value of a numeric parameter can never become SQL; dtFMTBCD with
//   all its digits, dtBCD as a currency amount;
// - any other type: a quoted text literal.
#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/ZqSharedObject.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlStmt.h"
#include "support/DateTime.h"
#include "support/NumText.h"

namespace zq {

namespace {

bool NameIs(std::string_view a, std::string_view b) { return a == b; }

// The iconv name of a MySQL character set; empty when glibc has none.
const char* IconvName(std::string_view cs) {
  static const struct {
    const char* my;
    const char* iconv;
  } kNames[] = {
      {"big5", "BIG5"},       {"cp850", "CP850"},          {"hp8", "HP-ROMAN8"},    {"koi8r", "KOI8-R"},
      // MySQL's latin1 is the Windows code page 1252.
      {"latin1", "CP1252"},   {"latin2", "ISO-8859-2"},    {"ascii", "ASCII"},      {"ujis", "EUC-JP"},
      // MySQL's sjis keeps 0x5C as the backslash, as CP932 does (glibc's
      // SJIS reads it as the yen sign).
      {"sjis", "CP932"},      {"hebrew", "ISO-8859-8"},    {"tis620", "TIS-620"},   {"euckr", "EUC-KR"},
      {"koi8u", "KOI8-U"},    {"gb2312", "GB2312"},        {"greek", "ISO-8859-7"}, {"cp1250", "CP1250"},
      {"gbk", "GBK"},         {"latin5", "ISO-8859-9"},    {"armscii8", "ARMSCII-8"}, {"cp866", "CP866"},
      {"macce", "MAC-CENTRALEUROPE"}, {"macroman", "MACINTOSH"}, {"cp852", "CP852"}, {"latin7", "ISO-8859-13"},
      {"cp1251", "CP1251"},   {"cp1256", "CP1256"},        {"cp1257", "CP1257"},    {"geostd8", "GEORGIAN-PS"},
      {"cp932", "CP932"},     {"eucjpms", "EUC-JP-MS"},    {"gb18030", "GB18030"},
  };
  for (const auto& n : kNames)
    if (NameIs(cs, n.my)) return n.iconv;
  return "";
}

bool NoConversion(std::string_view cs) { return cs.empty() || IsUtf8Charset(cs) || cs == "binary"; }

std::string Convert(std::string_view text, const char* to, const char* from, std::string_view charset) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw Exception(Format(myconsts::SCharsetNoConversion, {std::string(charset)}));
  std::string out;
  out.resize(text.size() * 4 + 16);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  for (;;) {
    char* dst = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t rc = iconv(cd, inLeft ? &in : nullptr, &inLeft, &dst, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    iconv_close(cd);
    throw Exception(Format(myconsts::SCharsetNotConvertible, {std::string(charset)}));
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

const char kHex[] = "0123456789ABCDEF";

// The second character of a backslash pair, 0 for a byte written as is.
inline char EscapeOf(uint32_t c) {
  switch (c) {
    case 0: return '0';
    case 10: return 'n';
    case 13: return 'r';
    case 26: return 'Z';
    case 34: return '"';
    case 39: return '\'';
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
      TBytes b = blob->GetAsBytes();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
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

bool IsAsciiTrailCharset(std::string_view name) {
  return name == "big5" || name == "cp932" || name == "gbk" || name == "sjis" || name == "gb18030";
}

std::string Utf8ToCharset(std::string_view text, std::string_view charset) {
  if (NoConversion(charset)) return std::string(text);
  // Plain ASCII reads the same in every character set a client can use.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  const char* name = IconvName(charset);
  if (!*name) throw Exception(Format(myconsts::SCharsetNoConversion, {std::string(charset)}));
  return Convert(text, name, "UTF-8", charset);
}

std::string CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  if (NoConversion(charset)) return std::string(bytes);
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(bytes);
  const char* name = IconvName(charset);
  if (!*name) throw Exception(Format(myconsts::SCharsetNoConversion, {std::string(charset)}));
  return Convert(bytes, "UTF-8", name, charset);
}

// ---- escaping ----------------------------------------------------------------

void EscapeQuoteBytes(std::string& out, std::string_view bytes, bool backslashEscapes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '\'';
  if (backslashEscapes) {
    for (char c : bytes) {
      char e = EscapeOf(static_cast<unsigned char>(c));
      if (e) {
        out += '\\';
        out += e;
      } else {
        out += c;
      }
    }
  } else {
    for (char c : bytes) {
      if (c == '\'') out += '\'';
      out += c;
    }
  }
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
    if (backslashEscapes) {
      char e = EscapeOf(c);
      if (e) {
        out += u'\\';
        out += static_cast<char16_t>(e);
        continue;
      }
    } else if (c == u'\'') {
      out += u'\'';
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
  return FloatToStrGeneral(d, v.VType() == varSingle ? 7 : 15, '.');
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
    std::string bytes = ValueBytes(v);
    if (NoConversion(context.Charset))
      EscapeQuoteBytes(sql, bytes, context.BackslashEscapes);
    else
      HexLiteral(sql, bytes);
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
      EscapeQuoteBytes(sql, ValueBytes(v), context.BackslashEscapes);
      sql += ')';
      return;
    }
    EscapeQuoteBytes(sql, ValueBytes(v), context.BackslashEscapes);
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
      EscapeQuoteBytes(sql, ValueBytes(v), context.BackslashEscapes);
      return;
  }
}

}  // namespace zq
