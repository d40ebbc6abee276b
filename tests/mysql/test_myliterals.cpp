// SQL literals of the MySQL connection: every data-type form, forms that
// read alike in every sql_mode, and the conversion to and from the connection character sets
// (checked against glibc's iconv through the bytes of known characters).
#include <gtest/gtest.h>

#include <string>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "mysql/MyClasses.h"
#include "mysql/MyCommand.h"
#include "mysql/MyLoader.h"
#include "mysql/MyMetaData.h"
#include "mysql/MyRecordSet.h"
#include "mysql/MySqlApiClient.h"
#include "mysql/MySqlApiDirect.h"
#include "support/Bcd.h"
#include "support/DateTime.h"

using namespace zq;

namespace {

std::string Lit(uint16_t type, const Variant& v, const std::string& charset = "utf8mb4", int major = 10,
                uint16_t sub = 0, bool certain = true) {
  TMyLiteralContext c;
  c.Utf8Session = IsPassThroughCharset(charset);
  c.CharsetCertain = certain;
  c.ServerMajor = major;
  std::string out;
  AppendValueToSQL(out, c, type, sub, v, false, true);
  return out;
}

TEST(MyLiterals, NullAndZeroDate) {
  TMyLiteralContext c;
  std::string out;
  AppendValueToSQL(out, c, dtString, 0, Variant::String("x"), true, true);
  EXPECT_EQ(out, "NULL");
  EXPECT_EQ(Lit(dtInt32, Variant::Null()), "NULL");
  // 0001-01-01 is written as that date (as the binary protocol sends it),
  // and years with four digits: the server reads '99-01-02' as 1999.
  EXPECT_EQ(Lit(dtDateTime, Variant::Date(ZeroDateValue)), "'0001-01-01 00:00:00'");
  EXPECT_EQ(Lit(dtDate, Variant::Date(ZeroDateValue)), "'0001-01-01'");
  EXPECT_EQ(Lit(dtTimeStampTime, Variant::SQLTimeStamp(TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0})),
            "'0001-01-01 00:00:00'");
  EXPECT_EQ(Lit(dtSQLTimeStamp, Variant::SQLTimeStamp(TSQLTimeStamp{99, 1, 2, 3, 4, 5, 6})),
            "'0099-01-02 03:04:05.000006'");
}

TEST(MyLiterals, DatesAndTimes) {
  TSQLTimeStamp ts{2024, 2, 3, 4, 5, 6, 0};
  EXPECT_EQ(Lit(dtSQLTimeStamp, Variant::SQLTimeStamp(ts)), "'2024-02-03 04:05:06'");
  ts.Fraction = 1234;
  EXPECT_EQ(Lit(dtSQLTimeStamp, Variant::SQLTimeStamp(ts)), "'2024-02-03 04:05:06.001234'");
  EXPECT_EQ(Lit(dtTimeStampTime, Variant::SQLTimeStamp(TSQLTimeStamp{1, 1, 1, 12, 34, 56, 500000})),
            "'0001-01-01 12:34:56.500000'");
  EXPECT_EQ(Lit(dtTime, Variant::Double(1.5)), "'36:00:00'");
  EXPECT_EQ(Lit(dtTime, Variant::Double(-0.25)), "'-6:00:00'");
  EXPECT_EQ(Lit(dtTime, Variant::Double(0.5 + 5.0 / 86400000.0)), "'12:00:00.005'");
  EXPECT_EQ(Lit(dtDate, Variant::Date(EncodeDate(2024, 2, 3))), "'2024-02-03'");
  EXPECT_EQ(Lit(dtDateTime, Variant::Date(EncodeDate(2024, 2, 3) + EncodeTime(4, 5, 6, 7))),
            "'2024-02-03 04:05:06.007000'");
}

TEST(MyLiterals, NumbersAreDigitsOnly) {
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(true), "utf8mb4", 5), "b'1'");
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(false), "utf8mb4", 5), "b'0'");
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(true), "utf8mb4", 4), "1");
  EXPECT_EQ(Lit(dtFloat, Variant::Double(2.5)), "2.5");
  EXPECT_EQ(Lit(dtInt32, Variant::Integer(-42)), "-42");
  EXPECT_EQ(Lit(dtUInt64, Variant::QWord(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(Lit(dtFMTBCD, Variant::FMTBcd(StrToBcd("12345678901234567890.123456789"))),
            "12345678901234567890.123456789");
  EXPECT_EQ(Lit(dtBCD, Variant::CurrencyScaled(12345)), "1.2345");
  // A text value of a numeric parameter is converted, never inlined.
  EXPECT_EQ(Lit(dtInt32, Variant::String("17")), "17");
  EXPECT_THROW(Lit(dtInt32, Variant::String("1 OR 1=1")), Exception);
  EXPECT_THROW(Lit(dtFloat, Variant::String("1e1 OR 1")), Exception);
}

TEST(MyLiterals, FormsEveryModeReadsAlike) {
  // A quote is doubled (one quote with or without NO_BACKSLASH_ESCAPES); a
  // backslash or a control character other than tab, line feed and
  // carriage return sends the whole value as hex of its set.
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"O'Brien", "'O''Brien'"},
      {"", "''"},
      {"a\nb\tc\rd\"e`f;g#h-- i/*j", "'a\nb\tc\rd\"e`f;g#h-- i/*j'"},
      {"\\", "_utf8mb4 X'5C'"},
      {"\\'; DROP TABLE victim; -- ", "_utf8mb4 X'5C273B2044524F50205441424C452076696374696D3B202D2D20'"},
      {std::string("a\0b", 3), "_utf8mb4 X'610062'"},
      {"\x1A", "_utf8mb4 X'1A'"},
      {"\xc3\xa9'", "'\xc3\xa9'''"},
      {"\xc3\xa9\\", "_utf8mb4 X'C3A95C'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lit(dtString, Variant::String(c.text)), c.literal) << c.text;
    EXPECT_EQ(Lit(dtMemo, Variant::String(c.text)), c.literal) << c.text;
  }
  EXPECT_EQ(Lit(dtWideString, Variant::UString(u"\u00e9'\\")), "_utf8mb4 X'C3A9275C'");
  // With the mode the session gave just before the statement, a backslash
  // or a control character goes quoted, escaped for that mode (SHOW ...
  // LIKE takes no hex form).
  for (int8_t asked : {1, 0}) {
    TMyLiteralContext c;
    c.AskedBackslashEscapes = asked;
    std::string out;
    AppendTextLiteral(out, "a\\'", c);
    EXPECT_EQ(out, asked ? "'a\\\\'''" : "'a\\'''");
    out.clear();
    AppendBytesLiteral(out, "b\\", c);
    EXPECT_EQ(out, asked ? "'b\\\\'" : "'b\\'");
    out.clear();
    AppendTextLiteral(out, std::string("\\\0", 2), c);
    EXPECT_EQ(out, asked ? std::string("'\\\\\\0'") : std::string("'\\\0'", 4));
    c.Converter = MyTextConverter("sjis");
    out.clear();
    AppendTextLiteral(out, "\xe3\x82\xbd\\", c);  // U+30BD (83 5C) and a backslash
    std::string bytes;
    c.Converter->FromUtf8(out, bytes);
    EXPECT_EQ(bytes, asked ? "'\x83\x5c\\\\'" : "'\x83\x5c\\'");
  }
  // The escaping helpers themselves keep both modes.
  EXPECT_EQ(EscapeQuoteWide(u"a'\\", true), u"'a''\\\\'");
  EXPECT_EQ(EscapeQuoteWide(u"a'\\", false), u"'a''\\'");
  EXPECT_EQ(EscapeQuoteBytes("a'\\", true), "'a''\\\\'");
  EXPECT_EQ(EscapeQuoteBytes("a'\\", false), "'a''\\'");
}

TEST(MyLiterals, BytesAndBlobs) {
  TBytes raw = {0x00, 0x27, 0x5C, 0xBF, 0xFF};
  // Bytes other than printable ASCII are no text of any set: hex.
  for (const char* set : {"utf8mb4", "binary", "gbk", "latin1"}) {
    EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray(raw), set), "X'00275CBFFF'") << set;
    EXPECT_EQ(Lit(dtBlob, Variant::ByteArray({0xBF}), set), "X'BF'") << set;
  }
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({'a', '\'', 'b'})), "'a''b'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({'a', '\\'})), "X'615C'");
  // Where the connection's multi-byte characters could take ASCII along,
  // bytes travel as a hex literal whatever they hold.
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({'a', 'b'}), "gbk"), "X'6162'");
  auto* blob = new TBlob(false);
  blob->SetAsString("");
  Variant empty = Variant::SharedObject(blob);
  blob->Release();
  EXPECT_EQ(Lit(dtBlob, empty), "''");
  auto* memo = new TBlob(false);
  memo->SetAsString("x'y");
  Variant memoValue = Variant::SharedObject(memo);
  memo->Release();
  EXPECT_EQ(Lit(dtMemo, memoValue), "'x''y'");
}

TEST(MyLiterals, FormsWhereTheSessionCharsetIsNotCertain) {
  // Only ASCII goes as it is; the rest in forms no character set misreads.
  const std::string gbkTrail = "\xe4\xb9\x97";  // U+4E57, 0x81 0x5C in GBK
  EXPECT_EQ(Lit(dtString, Variant::String("O'Brien"), "utf8mb4", 10, 0, false), "'O''Brien'");
  EXPECT_EQ(Lit(dtString, Variant::String(gbkTrail + "'"), "utf8mb4", 10, 0, false), "_utf8mb4 X'E4B99727'");
  EXPECT_EQ(Lit(dtMemo, Variant::String("\xc3\xa9"), "gbk", 10, 0, false), "_utf8mb4 X'C3A9'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({0xBF, 0x27}), "utf8mb4", 10, 0, false), "X'BF27'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({'a', 0x27}), "utf8mb4", 10, 0, false), "X'6127'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({'a', 0x27}), "utf8mb4", 10, 0, true), "'a'''");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({}), "gbk", 10, 0, false), "''");
  TMyLiteralContext old;
  old.CharsetCertain = false;
  old.Utf8mb4 = false;
  std::string out;
  AppendTextLiteral(out, "\xc3\xa9", old);
  EXPECT_EQ(out, "_utf8 X'C3A9'");
  // A set the connection knows: its bytes under its name, as the bound
  // path sends them (the sjis backslash stays 0x5C), and a character the
  // set lacks refused.
  TMyLiteralContext sjis;
  sjis.CharsetCertain = false;
  sjis.Converter = MyTextConverter("sjis");
  out.clear();
  AppendTextLiteral(out, "\xe6\x97\xa5\\", sjis);  // U+65E5 and a backslash
  EXPECT_EQ(out, "_sjis X'93FA5C'");
  out.clear();
  AppendTextLiteral(out, "a\\", sjis);
  EXPECT_EQ(out, "_sjis X'615C'");
  EXPECT_THROW(AppendTextLiteral(out, "\xc4\x80", sjis), EMyCharsetError);  // U+0100
  // Sure of the set, a character whose second byte is 0x5C goes as hex
  // too: the form does not rest on the server walking the set's
  // characters as the connection does.
  sjis.CharsetCertain = true;
  out.clear();
  AppendTextLiteral(out, "\xe3\x82\xbd", sjis);  // U+30BD: sjis 83 5C
  EXPECT_EQ(out, "_sjis X'835C'");
  out.clear();
  AppendTextLiteral(out, "\xe6\x97\xa5'", sjis);
  EXPECT_EQ(out, "'\xe6\x97\xa5'''");
  // A set without a conversion takes no text at all, ASCII neither.
  TMyLiteralContext swe7;
  swe7.NoConversion = "swe7";
  EXPECT_THROW(AppendTextLiteral(out, "[x]", swe7), EMyCharsetError);
}

TEST(MyLiterals, ContainsNoCase) {
  struct Case {
    std::string text;
    const char* word;
    bool found;
  } cases[] = {
      {"SET SQL_MODE = ''", "sql_mode", true},
      {"sql_mode", "sql_mode", true},
      {"x sql_mod", "sql_mode", false},
      // A first letter met often, in both cases, before the word.
      {"sSsSsS sqL_MoDe", "sql_mode", true},
      {"sssss sql_mod", "sql_mode", false},
      {std::string(1 << 20, 'S') + "ql_modE", "sql_mode", true},
      {std::string(1 << 20, 'a'), "infile", false},
      {"", "x", false},
      {"abc", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsNoCase(c.text, c.word), c.found) << c.text.substr(0, 40);
}

TEST(MyLiterals, Vectors) {
  EXPECT_EQ(Lit(dtString, Variant::String("[1,2]"), "utf8mb4", 11, dtFloat32Vector), "TO_VECTOR('[1,2]')");
  EXPECT_EQ(Lit(dtFloat32Vector, Variant::String("[1']")), "TO_VECTOR('[1'']')");
  EXPECT_THROW(Lit(dtFloat32Vector, Variant::Integer(1)), Exception);
}

TEST(MyLiterals, CharsetTable) {
  ASSERT_NE(FindCharset("eucjpms"), nullptr);  // the table's name has a trailing blank
  EXPECT_EQ(FindCharset("eucjpms")->Id, 97);
  EXPECT_EQ(FindCharset("latin1; DROP"), nullptr);
  EXPECT_EQ(FindCharset(""), nullptr);
}

TEST(MyLiterals, CharsetConversion) {
  struct Case {
    const char* charset;
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {"latin1", "caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \x80"},
      {"gbk", "\xe4\xb8\xad", "\xd6\xd0"},
      // U+4E57 is 0x81 0x5C in GBK: a trailing backslash byte.
      {"gbk", "\xe4\xb9\x97", "\x81\x5c"},
      {"big5", "\xe5\x8a\x9f", "\xa5\x5c"},
      {"sjis", "\xe3\x82\xbd\\", "\x83\x5c\x5c"},
      {"cp932", "\xe8\xa1\xa8", "\x95\x5c"},
      {"utf8mb4", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"binary", std::string("\xff\x00", 2), std::string("\xff\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(Utf8ToCharset(c.utf8, c.charset), c.bytes);
    EXPECT_EQ(CharsetToUtf8(c.bytes, c.charset), c.utf8);
  }
  EXPECT_THROW(Utf8ToCharset("\xf0\x9f\x98\x80", "gbk"), Exception);
  EXPECT_THROW(Utf8ToCharset("\xc3\xa9", "swe7"), Exception);
  EXPECT_EQ(Utf8ToCharset("plain", "swe7"), "plain");
}

TEST(MyLiterals, QuoteTableName) {
  InitMySQLInfoUnit();
  EXPECT_EQ(TMySQLConnection::QuoteTableName("", "T1", "db"), "T1");
  EXPECT_EQ(TMySQLConnection::QuoteTableName("db", "a b", "db"), "`a b`");
  EXPECT_EQ(TMySQLConnection::QuoteTableName("other", "a`b", "db"), "other.`a``b`");
  EXPECT_EQ(TMySQLConnection::QuoteTableName("X", "t`; DROP TABLE y; --", ""), "X.`t``; DROP TABLE y; --`");
}

TEST(MyErrors, ErrorClass) {
  EMyError e(1045, "Access denied");
  EXPECT_EQ(e.Level, "Error");
  EXPECT_EQ(e.ErrorCode(), 1045);
  EXPECT_STREQ(e.ClassName(), "EMyError");
  EMyError w = EMyError::CreateWithLevel(1365, "Division by 0", "Warning");
  EXPECT_EQ(w.Level, "Warning");
  TMyErrors list;
  list.Add(std::make_unique<EMyError>(w));
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace

namespace {

TEST(MyConnection, WithoutAServer) {
  auto c = TZqConnection::Create<TMySQLConnection>();
  EXPECT_EQ(c->API(), static_cast<TMySQLAPI*>(MyAPIDirect()));
  c->SetProp(propDirect, Variant::Boolean(false));
  EXPECT_EQ(c->API(), static_cast<TMySQLAPI*>(MyAPIClient()));
  c->SetProp(propEmbedded, Variant::Boolean(true));
  EXPECT_EQ(c->API(), static_cast<TMySQLAPI*>(MyAPIEmbedded()));
  c->SetProp(propEmbedded, Variant::Boolean(false));
  c->SetProp(propDirect, Variant::Boolean(true));
  // No handle: not valid, and the API is not asked.
  c->CheckIsValid();
  EXPECT_FALSE(c->IsValid);
  c->SetIsolationLevel(2);
  EXPECT_THROW(c->SetIsolationLevel(4), Exception);
  EXPECT_EQ(c->GetIsolationLevel(), 2);
  EXPECT_THROW(c->SetProp(propProtocol, Variant::Integer(7)), Exception);
  EXPECT_THROW(c->SetProp(propCharacterSet, Variant::String("klingon")), Exception);
  c->SetProp(propCharacterSet, Variant::String(" GBK "));
  Variant v;
  c->GetProp(propCharacterSet, v);
  EXPECT_EQ(VarToStr(v), "gbk");
  c->SetProp(propEmbeddedParams, Variant::String("  --datadir=/x\r\n\r\n--language=/y  "));
  // The connection's class answers make the MySQL command, record set,
  // loader and metadata.
  EXPECT_NE(dynamic_cast<TMySQLCommand*>(c->GetCommandClass()().get()), nullptr);
  EXPECT_NE(dynamic_cast<TMySQLRecordSet*>(c->GetRecordSetClass()().get()), nullptr);
  EXPECT_NE(dynamic_cast<TMySQLLoader*>(c->GetLoaderClass()().get()), nullptr);
  EXPECT_NE(dynamic_cast<TMySQLMetaData*>(c->GetMetaDataClass()().get()), nullptr);
  // The transaction needs a connected member.
  TZqTransaction& tx = *c->GetInternalTransaction();
  try {
    tx.StartTransaction();
    ADD_FAILURE() << "started without a link";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "One of the connections in the transaction is not active");
  }
  EXPECT_THROW(tx.Commit(), Exception);
}

}  // namespace
