// SQL literals of the MySQL connection: every data-type form, both escaping
// modes, and the conversion to and from the connection character sets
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

std::string Lit(uint16_t type, const Variant& v, bool backslash = true, const std::string& charset = "utf8mb4",
                int major = 10, uint16_t sub = 0, bool certain = true) {
  TMyLiteralContext c;
  c.BackslashEscapes = backslash;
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
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(true), true, "utf8mb4", 5), "b'1'");
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(false), true, "utf8mb4", 5), "b'0'");
  EXPECT_EQ(Lit(dtBool, Variant::Boolean(true), true, "utf8mb4", 4), "1");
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

TEST(MyLiterals, EscapingModes) {
  // Backslash mode: a backslash pair for each of the seven characters.
  EXPECT_EQ(Lit(dtString, Variant::String("O'Brien")), "'O\\'Brien'");
  EXPECT_EQ(Lit(dtString, Variant::String(std::string("a\nb\\c\"d\re\x1A" "f\0g", 13))),
            std::string("'a\\nb\\\\c\\\"d\\re\\Zf\\0g'"));
  // Quote-doubling mode: only the quote changes, every byte is kept.
  EXPECT_EQ(Lit(dtString, Variant::String("O'Brien"), false), "'O''Brien'");
  EXPECT_EQ(Lit(dtString, Variant::String(std::string("a\nb\\c\0d", 7)), false), std::string("'a\nb\\c\0d'", 9));
  EXPECT_EQ(Lit(dtString, Variant::String("")), "''");
  EXPECT_EQ(Lit(dtWideString, Variant::UString(u"\u00e9'\\")), "'\xc3\xa9\\'\\\\'");
  EXPECT_EQ(EscapeQuoteWide(u"a'\\", true), u"'a\\'\\\\'");
  EXPECT_EQ(EscapeQuoteWide(u"a'\\", false), u"'a''\\'");
}

TEST(MyLiterals, BytesAndBlobs) {
  TBytes raw = {0x00, 0x27, 0x5C, 0xBF, 0xFF};
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray(raw)), std::string("'\\0\\'\\\\\xBF\xFF'"));
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray(raw), true, "binary"), std::string("'\\0\\'\\\\\xBF\xFF'"));
  // Where the connection's multi-byte characters could swallow an escape,
  // bytes travel as a hex literal.
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray(raw), true, "gbk"), "X'00275CBFFF'");
  EXPECT_EQ(Lit(dtBlob, Variant::ByteArray(raw), true, "latin1"), "X'00275CBFFF'");
  auto* blob = new TBlob(false);
  blob->SetAsString("");
  Variant empty = Variant::SharedObject(blob);
  blob->Release();
  EXPECT_EQ(Lit(dtBlob, empty), "''");
  auto* memo = new TBlob(false);
  memo->SetAsString("x'y");
  Variant memoValue = Variant::SharedObject(memo);
  memo->Release();
  EXPECT_EQ(Lit(dtMemo, memoValue), "'x\\'y'");
}

TEST(MyLiterals, FormsWhereTheSessionCharsetIsNotCertain) {
  // Only ASCII goes as it is; the rest in forms no character set misreads.
  const std::string gbkTrail = "\xe4\xb9\x97";  // U+4E57, 0x81 0x5C in GBK
  EXPECT_EQ(Lit(dtString, Variant::String("O'Brien"), true, "utf8mb4", 10, 0, false), "'O\\'Brien'");
  EXPECT_EQ(Lit(dtString, Variant::String(gbkTrail + "'"), true, "utf8mb4", 10, 0, false), "_utf8mb4 X'E4B99727'");
  EXPECT_EQ(Lit(dtMemo, Variant::String("\xc3\xa9"), false, "gbk", 10, 0, false), "_utf8mb4 X'C3A9'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({0xBF, 0x27}), true, "utf8mb4", 10, 0, false), "X'BF27'");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({0xBF, 0x27}), true, "utf8mb4", 10, 0, true), "'\xBF\\''");
  EXPECT_EQ(Lit(dtVarBytes, Variant::ByteArray({}), true, "gbk", 10, 0, false), "''");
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
  EXPECT_EQ(out, "'a\\\\'");
  EXPECT_THROW(AppendTextLiteral(out, "\xc4\x80", sjis), EMyCharsetError);  // U+0100
  // A set without a conversion takes no text at all, ASCII neither.
  TMyLiteralContext swe7;
  swe7.NoConversion = "swe7";
  EXPECT_THROW(AppendTextLiteral(out, "[x]", swe7), EMyCharsetError);
}

TEST(MyLiterals, StatementsThatMayChangeTheCharset) {
  struct Case {
    const char* sql;
    bool may;
  } cases[] = {
      {"UPDATE t SET v = ? WHERE id = ?", false},
      {"UPDATE t SET v = ? WHERE id = ?;", false},
      {"DELETE FROM t WHERE id = ? ; \n", false},
      {"SET NAMES gbk; UPDATE t SET v = ?", true},
      {"UPDATE t SET v = ?; UPDATE u SET w = ?", true},
      {"set character_set_client = big5", true},
      {"SET CHARACTER SET sjis", true},
      {"SET CHARSET gbk", true},
      {"SET session_track_system_variables = ''", true},
      {"SELECT names FROM t", true},  // on the safe side
  };
  for (const Case& c : cases) EXPECT_EQ(StatementMayChangeCharset(c.sql), c.may) << c.sql;
}

TEST(MyLiterals, Vectors) {
  EXPECT_EQ(Lit(dtString, Variant::String("[1,2]"), true, "utf8mb4", 11, dtFloat32Vector), "TO_VECTOR('[1,2]')");
  EXPECT_EQ(Lit(dtFloat32Vector, Variant::String("[1']"), true), "TO_VECTOR('[1\\']')");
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
