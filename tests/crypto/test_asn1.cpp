// The ASN.1 engine: DER primitives against X.690 (and OID encodings against
// openssl), the description compiler and its cache, matching in the three
// modes against a table of malformed encodings, BER chunked strings, and
// the encoder.
#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/ErrorCodeOf.h"
#include "crypto/JxASN1.h"
#include "support/DateTime.h"
#include "transport/JxUtils.h"

using namespace zq;
using namespace zqtest;

namespace {

// Translates the kind names used in the JSON vectors. Note that "BitString" becomes dtBit. A name
// not listed throws, so a new kind in the vectors has to be added here.
TJxASN1DataType KindByName(const std::string& name) {
  static const std::pair<const char*, TJxASN1DataType> kinds[] = {
      {"Boolean", dtBoolean},         {"Integer", dtInteger},
      {"BitString", dtBit},           {"OctetString", dtOctetString},
      {"Null", dtNull},               {"ObjectIdentifier", dtObjectIdentifier},
      {"Enumerated", dtEnumerated},   {"UTF8String", dtUTF8String},
      {"PrintableString", dtPrintableString}, {"UniversalString", dtUniversalString},
      {"BMPString", dtBMPString},     {"UTCTime", dtUTCTime},
      {"GeneralizedTime", dtGeneralizedTime}, {"Sequence", dtSequence}};
  for (const auto& [n, k] : kinds)
    if (name == n) return k;
  throw std::runtime_error("unknown kind " + name);
}

// Every name other than the first two gives Lenient, so a misspelt mode in a vector file is not
// reported, unlike an unknown kind, error code or description.
TJxASN1Mode ModeByName(const std::string& name) {
  if (name == "StrictDER") return TJxASN1Mode::StrictDER;
  if (name == "BER") return TJxASN1Mode::BER;
  return TJxASN1Mode::Lenient;
}

// Finds a code by comparing the library's own name for each value, so the vectors can state errors
// by name and stay valid if the numbers change.
TJxErrorCode CodeByName(const std::string& name) {
  for (int c = 0; c < JxErrorCodeCount; ++c)
    if (JxErrorCodeName(static_cast<TJxErrorCode>(c)) == name) return static_cast<TJxErrorCode>(c);
  throw std::runtime_error("unknown error code " + name);
}

TJxASN1Description DescByName(const std::string& name) {
  for (int d = 0; d < kJxASN1DescriptionCount; ++d)
    if (ASN1DescriptionName(static_cast<TJxASN1Description>(d)) == name) return static_cast<TJxASN1Description>(d);
  throw std::runtime_error("unknown description " + name);
}

// In this format "mm" is the month and "nn" the minutes.
std::string UtcText(TDateTime v) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", v); }

// Reads fixed columns of "yyyy-mm-dd hh:mm:ss" and sets the milliseconds to 0. The separators are
// not checked; "2050-01-01 00:00:00" has its hour at position 11 and its minutes at 14.
TDateTime UtcValue(const std::string& text) {
  const int y = std::stoi(text.substr(0, 4)), mo = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  const int h = std::stoi(text.substr(11, 2)), mi = std::stoi(text.substr(14, 2)), s = std::stoi(text.substr(17, 2));
  return CombineDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, 0));
}


// A one-node tree of a kind, parsed from its content: the getters then read
// what a parsed certificate field would give.
struct ParsedValue {
  // The compiler is kept beside the node because the node comes from its tree and is read after
  // the constructor has returned.
  TJxASN1Compiler c;
  TJxLexemInfo* node = nullptr;
  // Puts the tag of the kind and a length in front of the content and parses the result as ANY, so
  // the node learns its kind from the tag as it would in real input.
  ParsedValue(TJxASN1DataType kind, const TBytes& content, TJxASN1Mode mode = TJxASN1Mode::Lenient) {
    // EXPECT is used because the ASSERT macros cannot return from a constructor. A failed parse is
    // recorded, but the following lines still run.
    EXPECT_TRUE(c.ParseText("\"V\" ANY", TJxASN1Writer::WriteElement(ASN1KindTag(kind), content), mode));
    node = c.GetLexem("V");
  }
};

}  // namespace

// Each vector gives the content octets of an INTEGER and what three getters make of them. The
// writers are then checked against content octets as well, without tag and length.
TEST(ASN1Primitives, IntegersAreUnsignedMagnitudes) {
  const json v = LoadVectors("asn1/primitives.json");
  for (const auto& c : v.at("integers")) {
    ParsedValue p(dtInteger, BytesField(c, "content"));
    SCOPED_TRACE(c.at("content").get<std::string>());
    // A null "int" marks a value that GetAsInteger cannot return. It must raise there and not
    // truncate, while the text and big-integer forms below still have to work for the same node.
    if (c.at("int").is_null()) {
      EXPECT_EQ(CodeOf([&] { p.node->GetAsInteger(); }), seCannotConvert);
    } else {
      EXPECT_EQ(p.node->GetAsInteger(), c.at("int").get<int64_t>());
    }
    EXPECT_EQ(p.node->GetAsString(), c.at("text").get<std::string>());
    EXPECT_EQ(ToHex(p.node->GetAsBigInteger()), c.at("big").get<std::string>());
  }
  for (const auto& c : v.at("integer_writes"))
    EXPECT_EQ(ToHex(TJxASN1Writer::WriteInteger(c.at("value").get<int64_t>())), c.at("content").get<std::string>());
  for (const auto& c : v.at("bigint_writes"))
    EXPECT_EQ(ToHex(TJxASN1Writer::WriteBigInteger(BytesField(c, "magnitude"))), c.at("content").get<std::string>());
}

// The second argument of ReadOID turns strict checking on. Good encodings have to pass strictly
// and be written back octet for octet.
TEST(ASN1Primitives, ObjectIdentifiersBothWays) {
  const json v = LoadVectors("asn1/primitives.json");
  for (const auto& c : v.at("oids")) {
    const std::string oid = c.at("oid");
    EXPECT_EQ(ToHex(TJxASN1Writer::WriteOID(oid)), c.at("content").get<std::string>()) << oid;
    EXPECT_EQ(TJxASN1Reader::ReadOID(BytesField(c, "content"), true), oid);
  }
  for (const auto& t : v.at("bad_oid_texts"))
    EXPECT_EQ(CodeOf([&] { TJxASN1Writer::WriteOID(t.get<std::string>()); }), seCannotConvert) << t;
  for (const auto& c : v.at("bad_oid_contents")) {
    const TBytes content = BytesField(c, "content");
    EXPECT_EQ(CodeOf([&] { TJxASN1Reader::ReadOID(content, true); }), seWrongDataFormat) << ToHex(content);
    // A row with "strict" set is only required to fail under strict reading; the other rows are
    // malformed enough to fail in both.
    if (!c.at("strict").get<bool>()) {
      EXPECT_EQ(CodeOf([&] { TJxASN1Reader::ReadOID(content, false); }), seWrongDataFormat) << ToHex(content);
    }
  }
  // An encoding over 128 octets is refused.
  std::string longOid = "1.2";
  // Each added arc is 2^64 - 1, which takes ten octets of seven bits. Thirty of them and the one
  // octet for "1.2" make 301 octets, well over the limit, although each arc by itself fits in 64
  // bits.
  for (int i = 0; i < 30; ++i) longOid += ".18446744073709551615";
  EXPECT_EQ(CodeOf([&] { TJxASN1Writer::WriteOID(longOid); }), seCannotConvert);
}

// Every OID the library looks up, and the edge cases, encode as openssl
// encodes them and read back unchanged.
TEST(ASN1Primitives, ObjectIdentifiersMatchOpenSSL) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  std::vector<std::string> oids;
  for (const auto& row : LoadTable("asn1/used_oids.txt")) oids.push_back(row.at(0));
  const json v = LoadVectors("asn1/primitives.json");
  for (const auto& c : v.at("oids")) oids.push_back(c.at("oid"));
  TempDir dir;
  // Builds an openssl generation file: one SEQUENCE whose section lists the OIDs as o0, o1 and so
  // on. The order is kept, so element i of the result belongs to oids[i].
  std::string conf = "asn1=SEQUENCE:oids\n[oids]\n";
  for (size_t i = 0; i < oids.size(); ++i) conf += "o" + std::to_string(i) + "=OBJECT:" + oids[i] + "\n";
  {
    FILE* f = fopen(dir.File("oids.cnf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(conf.c_str(), f);
    fclose(f);
  }
  ASSERT_EQ(RunCommand("openssl asn1parse -genconf " + dir.File("oids.cnf") + " -noout -out " + dir.File("oids.der")).status, 0);
  const CommandResult der = RunCommand("cat " + dir.File("oids.der"));
  TJxASN1Compiler c;
  // `SEQ[]` describes a list, each element here being one OID named "O". Strict mode is used
  // because openssl writes DER.
  ASSERT_TRUE(c.ParseText("\"L\" SEQ[] {\"O\" OID}", TBytes(der.output.begin(), der.output.end()), TJxASN1Mode::StrictDER));
  TJxLexemInfo* list = c.GetLexem("L");
  // An ASSERT, because the loop below indexes the list by the number of OIDs.
  ASSERT_EQ(list->GetElementCount(), static_cast<int>(oids.size()));
  for (size_t i = 0; i < oids.size(); ++i) {
    TJxLexemInfo* node = list->GetElement(static_cast<int>(i))->FindLexem("O");
    EXPECT_EQ(node->GetAsOID(), oids[i]);
    // Compares content octets, so our encoding is checked against openssl's and not just against
    // our own reader.
    EXPECT_EQ(TJxASN1Writer::WriteOID(oids[i]), node->GetAsBytes()) << oids[i];
  }
}

// The first group must survive both directions exactly, so its vectors have to be in the form the
// writer produces. Each bad time names the error it expects, and the write group mixes successes
// with dates that the kind cannot hold.
TEST(ASN1Primitives, TimesAreUtc) {
  const json v = LoadVectors("asn1/primitives.json");
  for (const auto& c : v.at("times")) {
    const TJxASN1DataType kind = KindByName(c.at("kind"));
    const TBytes content = BytesField(c, "content");
    EXPECT_EQ(UtcText(TJxASN1Reader::ReadDateTime(kind, content)), c.at("utc").get<std::string>());
    EXPECT_EQ(TJxASN1Writer::WriteDateTime(kind, UtcValue(c.at("utc"))), content);
  }
  for (const auto& c : v.at("bad_times")) {
    const TBytes content = BytesField(c, "content");
    EXPECT_EQ(CodeOf([&] { TJxASN1Reader::ReadDateTime(KindByName(c.at("kind")), content); }),
              CodeByName(c.at("error")))
        << c.at("content_ascii");
  }
  for (const auto& c : v.at("time_writes")) {
    const TJxASN1DataType kind = KindByName(c.at("kind"));
    if (c.contains("error")) {
      EXPECT_EQ(CodeOf([&] { TJxASN1Writer::WriteDateTime(kind, UtcValue(c.at("utc"))); }), CodeByName(c.at("error")));
    } else {
      EXPECT_EQ(TJxASN1Writer::WriteDateTime(kind, UtcValue(c.at("utc"))), BytesField(c, "content"));
    }
  }
  // Empty content is read as the zero date and raises nothing, so a caller cannot rely on an error
  // to notice it.
  EXPECT_EQ(TJxASN1Reader::ReadDateTime(dtUTCTime, {}), 0.0);
}

// The text of each vector is stored as hex bytes, so that characters outside ASCII are compared
// exactly. ReadString must give that text, and WriteString must turn it back into the same
// content.
TEST(ASN1Primitives, TextFormsByKind) {
  const json v = LoadVectors("asn1/primitives.json");
  for (const auto& c : v.at("strings")) {
    const TJxASN1DataType kind = KindByName(c.at("kind"));
    const TBytes content = BytesField(c, "content");
    const TBytes text = BytesField(c, "text");
    const std::string s(text.begin(), text.end());
    EXPECT_EQ(TJxASN1Reader::ReadString(kind, content), s) << c.at("kind");
    // A BIT STRING whose content is a single octet has just the count of unused bits and no data.
    // It is checked for reading but not for writing back.
    if (kind != dtBit || content.size() > 1) {
      EXPECT_EQ(TJxASN1Writer::WriteString(kind, s), content) << c.at("kind");
    }
  }
  // Hex text of structures: pairs, each optionally followed by a blank or a
  // colon; a non-hex character in a pair counts as 0.
  EXPECT_EQ(ToHex(TJxASN1Writer::WriteString(dtOctetString, "01:ab cd")), "01abcd");
  EXPECT_EQ(ToHex(TJxASN1Writer::WriteString(dtOctetString, "0g")), "00");
  EXPECT_EQ(CodeOf([] { TJxASN1Writer::WriteString(dtBoolean, "maybe"); }), seCannotConvert);
  // TRUE is written as FF, the one value DER allows for it.
  EXPECT_EQ(ToHex(TJxASN1Writer::WriteString(dtBoolean, "true")), "ff");
}

// Asking a node for a value of another kind gives seCannotConvert, and list or choice operations
// on a plain node give seInvalidInputArgs. A kind fixed by parsing cannot be replaced.
TEST(ASN1Nodes, TypedAccessorsCheckTheKind) {
  ParsedValue p(dtOctetString, {1, 2});
  EXPECT_EQ(CodeOf([&] { p.node->GetAsInteger(); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { p.node->GetAsOID(); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { p.node->GetAsDateTime(); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { p.node->GetAsBoolean(); }), seCannotConvert);
  EXPECT_EQ(CodeOf([&] { p.node->GetElement(0); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { p.node->SelectChoice("x"); }), seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { p.node->SetDataType(dtInteger); }), seDataTypeIsSet);
  TJxASN1Compiler c;
  c.Compile(asn1_EC_SIGN_DESC);
  // Done by hand and not with CodeOf, because the message is checked too. FAIL() catches the case
  // where a missing name raises nothing.
  try {
    c.GetLexem("Nope");
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seLexemNotFound);
    EXPECT_STREQ(e.what(), "Lexem 'Nope' not found");
  }
}

// A mistake in a built-in description shows when it is compiled, so each one is compiled here,
// with its name printed on failure.
TEST(ASN1Compiler, EveryDescriptionCompiles) {
  for (int d = 0; d < kJxASN1DescriptionCount; ++d) {
    TJxASN1Compiler c;
    EXPECT_NO_THROW(c.Compile(static_cast<TJxASN1Description>(d))) << ASN1DescriptionName(static_cast<TJxASN1Description>(d));
    EXPECT_NE(c.GetRoot(), nullptr);
  }
}

// A CHOICE made of plain primitives becomes a single node that carries the allowed kinds as a bit
// set. It needs no SelectChoice, since the tag read from the input settles the kind.
TEST(ASN1Compiler, SimpleChoiceIsOneNode) {
  TJxASN1Compiler c;
  c.CompileText("\"T\" CHOICE {UTCTIME, GENTIME}");
  TJxLexemInfo* t = c.GetRoot();
  EXPECT_EQ(t->GetDataType(), dtSimpleChoice);
  EXPECT_EQ(t->GetTypeSet(), ASN1TypeBit(dtUTCTime) | ASN1TypeBit(dtGeneralizedTime));
  EXPECT_EQ(t->LexemClass(), TJxLexemClass::Plain);
  // Both kinds are accepted and fix the node's kind.
  for (const char* der : {"170d3439313233313233353935395a", "180f32303530303130313132303030305a"}) {
    ASSERT_TRUE(c.ParseText("\"T\" CHOICE {UTCTIME, GENTIME}", FromHex(der)));
    // The second hex digit tells the two inputs apart: tag 17 is a UTCTime and tag 18 a
    // GeneralizedTime.
    EXPECT_EQ(c.GetRoot()->GetDataType(), der[1] == '7' ? dtUTCTime : dtGeneralizedTime);
  }
  // A CHOICE with a structure keeps its alternatives.
  c.CompileText("CHOICE {\"A\" INT, \"B\" SEQ {INT}}");
  EXPECT_EQ(c.GetRoot()->GetDataType(), dtChoice);
}

// Each text is compiled twice because a failed compile must not leave anything behind that a
// second call would take for a finished description.
TEST(ASN1Compiler, SyntaxErrorsRaiseEveryTime) {
  const char* bad[] = {
      "SEQ {\"A\" INT",         // unclosed brace
      "FOO",                    // unknown keyword
      "seq {INT}",              // keywords are upper case
      "IMPLICIT INT",           // IMPLICIT without a tag
      "[0] IMPLICIT ANY",       // IMPLICIT on ANY
      "[0] IMPLICIT CHOICE {INT}",
      "\"A INT",                // unclosed quote
      "[0 INT",                 // unclosed bracket
      "[31] INT",               // tag out of range
      "SEQ[ {INT}",             // [ not followed by ]
      "OID(1.2.3",              // unclosed parenthesis
      "OID(1.2.x)",             // bad fixed OID
      "SEQ",                    // SEQ without body
      "INT {INT}",              // body on a primitive
      "INT }",                  // stray brace
  };
  for (const char* text : bad)
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(CodeOf([&] { CompileASN1Description(text); }), seWrongDataFormat) << text;
}

TEST(ASN1Compiler, ConcurrentFirstUseCompilesOnce) {
  const TJxASN1Description d = asn1_EC_PK_RESTRICTIONS_DESC;
  // The count may already be 1 here if another test in the same process compiled this description
  // first, so the check allows for either start and fixes just the end value.
  const int before = asn1detail::DescriptionCompileCount(d);
  std::vector<std::thread> threads;
  // Eight threads compile the same description 50 times each, every time with a compiler of their
  // own. What they share is the library's cache, and 400 requests together must leave its count at
  // 1.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([d] {
      for (int k = 0; k < 50; ++k) {
        TJxASN1Compiler c;
        c.Compile(d);
      }
    });
  // All threads have to finish before the count is read, otherwise it could still change.
  for (auto& t : threads) t.join();
  EXPECT_LE(asn1detail::DescriptionCompileCount(d), 1);
  EXPECT_GE(asn1detail::DescriptionCompileCount(d), before);
  EXPECT_EQ(asn1detail::DescriptionCompileCount(d), 1);
}

// The malformed-encoding table: each case in each mode matches, does not
// match, or raises the stated code; nothing else may happen.
TEST(ASN1Match, MalformedEncodingTable) {
  const json v = LoadVectors("asn1/malformed.json");
  for (const auto& c : v.at("cases")) {
    const TBytes der = FromHex(c.at("der").get<std::string>());
    // The "expect" object names the modes to try, so a case may leave out a mode.
    for (const auto& [mode, expect] : c.at("expect").items()) {
      SCOPED_TRACE(c.at("name").get<std::string>() + " / " + mode);
      TJxASN1Compiler comp;
      std::string got;
      try {
        // A case uses either a built-in description, by name, or a description text of its own.
        const bool ok = c.contains("desc") ? comp.Parse(DescByName(c.at("desc")), der, ModeByName(mode))
                                           : comp.ParseText(c.at("text").get<std::string>(), der, ModeByName(mode));
        // The three outcomes are folded into one string, so "match", "mismatch" and an error name
        // can be compared with the table in the same way. An exception of another type is not
        // caught and fails the test.
        got = ok ? "match" : "mismatch";
      } catch (const EJxError& e) {
        got = std::string(JxErrorCodeName(e.ErrorCode()));
      }
      EXPECT_EQ(got, expect.get<std::string>());
    }
  }
}

// Builds a small certificate with the encoder, reads it back strictly, and then checks how one
// extra byte at the end is treated in the two modes.
TEST(ASN1Match, OptionalVersionAbsentAndTrailingBytes) {
  // A certificate without the [0] version: Version stays null.
  TJxASN1Compiler enc;
  enc.Compile(asn1_CERTIFICATE_DESC);
  enc.GetLexem("SerialNumber")->SetAsInteger(5);
  // "Algorithm" occurs at several places in a certificate. GetLexem searches from the root, so the
  // path is walked with FindLexem from a parent whose name is unique.
  enc.GetLexem("TBSCertificate")->FindLexem("Signature")->FindLexem("Algorithm")->SetAsOID("1.2.840.113549.1.1.11");
  // The two dates lie on either side of 2050. Certificates use UTCTime, with its two-digit year,
  // through 2049 and GeneralizedTime from 2050 on; the caller sets a date and the node takes the
  // fitting kind, as the checks below confirm.
  enc.GetLexem("NotBefore")->SetAsDateTime(UtcValue("2020-01-01 00:00:00"));
  enc.GetLexem("NotAfter")->SetAsDateTime(UtcValue("2050-01-01 00:00:00"));
  // Empty content is enough for an empty name; no list elements have to be created for it.
  enc.GetLexem("Issuer")->SetAsBytes(TBytes());
  enc.GetLexem("Subject")->SetAsBytes(TBytes());
  enc.GetLexem("SubjectPublicKeyInfo")->FindLexem("Algorithm")->FindLexem("Algorithm")->SetAsOID("1.2.840.10045.2.1");
  enc.GetLexem("SubjectPublicKey")->SetAsBytes(TBytes{4, 1, 2});
  enc.GetLexem("SignatureAlgorithm")->FindLexem("Algorithm")->SetAsOID("1.2.840.113549.1.1.11");
  enc.GetLexem("SignatureValue")->SetAsBytes(TBytes{9});
  TBytes der = enc.Encode();
  EXPECT_EQ(enc.GetLexem("NotAfter")->GetDataType(), dtGeneralizedTime);

  TJxASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER));
  EXPECT_TRUE(c.GetLexem("Version")->IsNull());
  // An absent version reads as 0, the same as an encoded 0, so IsNull is what tells the two apart.
  EXPECT_EQ(c.GetLexem("Version")->GetAsInteger(), 0);
  EXPECT_EQ(c.GetLexem("SerialNumber")->GetAsInteger(), 5);
  EXPECT_TRUE(c.GetLexem("Extensions")->IsNull());
  EXPECT_EQ(UtcText(c.GetLexem("NotAfter")->GetAsDateTime()), "2050-01-01 00:00:00");
  EXPECT_EQ(c.GetLexem("NotBefore")->GetDataType(), dtUTCTime);

  der.push_back(0);  // PEM and padding leave bytes after the structure
  // The default mode ignores the extra byte and still matches. Strict mode raises an error instead
  // of answering false, so callers of the strict mode have to handle both.
  EXPECT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, der));
  EXPECT_EQ(CodeOf([&] { c.Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER); }), seWrongDataFormat);
}

// As two's complement numbers, ff7f is -129 and 80 is -128. Such serial numbers occur and must be
// read in strict mode, with their text being the content octets in upper-case hex and without a
// sign.
TEST(ASN1Match, SerialNumberZeroAndNegativeStayReadable) {
  for (const char* serial : {"00", "ff7f", "80"}) {
    TJxASN1Compiler c;
    // Builds the structure by hand: an empty issuer, then the INTEGER, then the outer SEQUENCE.
    // For "00" this gives 3005 3000 020100.
    const TBytes der = TJxASN1Writer::WriteElement(0x30, [&] {
      TBytes s = TJxASN1Writer::WriteElement(0x30, {});
      TBytes i = TJxASN1Writer::WriteElement(0x02, FromHex(serial));
      i.insert(i.begin(), s.begin(), s.end());
      return i;
    }());
    ASSERT_TRUE(c.Parse(asn1_ISSUER_AND_SERIAL_NUMBER_DESC, der, TJxASN1Mode::StrictDER)) << serial;
    EXPECT_EQ(c.GetLexem("SerialNumber")->GetAsString(), [&] {
      std::string up = serial;
      for (auto& ch : up) ch = static_cast<char>(toupper(ch));
      return up;
    }());
  }
}

TEST(ASN1Match, ChoicesAndExplicitTags) {
  // A general name list: IMPLICIT alternatives and an explicit [4] Name.
  TJxASN1Compiler enc;
  enc.Compile(asn1_ALTERNATIVE_NAME_EXTENSION_DESC);
  TJxLexemInfo* names = enc.GetLexem("GeneralNames");
  names->SetElementCount(3);
  TJxLexemInfo* dns = names->GetElement(0)->FindLexem("Name");
  // One way to fill a CHOICE: select the alternative by name, then set the value on the node that
  // ResolveChoice returns. The IPAddress element below shows the short way, where setting a value
  // on the alternative selects it.
  dns->SelectChoice("DNSName");
  dns->ResolveChoice()->SetAsString("db.example.com");
  names->GetElement(1)->FindLexem("IPAddress")->SetAsBytes(FromHex("7f000001"));
  TJxLexemInfo* dir = names->GetElement(2)->FindLexem("DirectoryName");
  dir->SetElementCount(1);
  TJxLexemInfo* rdn = dir->GetElement(0)->FindLexem("Attrs");
  rdn->SetElementCount(1);
  rdn->GetElement(0)->FindLexem("AttrType")->SetAsOID("2.5.4.3");
  TJxLexemInfo* value = rdn->GetElement(0)->FindLexem("AttrValue");
  // The kind is set before the text because the text is encoded according to it; it supplies the
  // 0c tag seen near the end of the expected bytes.
  value->SetDataType(dtUTF8String);
  value->SetAsString("x");
  const TBytes der = enc.Encode();
  // The elements take 16, 6 and 16 bytes, which makes the outer length 38, or 26 in hex. The
  // IMPLICIT names replace the usual tag with 82 and 87, while the explicit a4 is put around a
  // complete SEQUENCE.
  EXPECT_EQ(ToHex(der),
            "3026"
            "820e64622e6578616d706c652e636f6d"
            "87047f000001"
            "a40e300c310a300806035504030c0178");

  TJxASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, der, TJxASN1Mode::StrictDER));
  TJxLexemInfo* list = c.GetLexem("GeneralNames");
  ASSERT_EQ(list->GetElementCount(), 3);
  // GetItem goes through the CHOICE and returns the alternative that was matched, so its name
  // tells which one it is. FindLexem was used above to reach the CHOICE node itself.
  TJxLexemInfo* first = list->GetElement(0)->GetItem("Name");
  EXPECT_EQ(first->GetName(), "DNSName");
  EXPECT_EQ(first->GetAsString(), "db.example.com");
  EXPECT_EQ(list->GetElement(1)->GetItem("Name")->GetName(), "IPAddress");
  TJxLexemInfo* dirName = list->GetElement(2)->GetItem("Name");
  EXPECT_EQ(dirName->GetName(), "DirectoryName");
  // The explicit [4] node's encoded value is the Name inside it.
  EXPECT_EQ(ToHex(dirName->GetEncodedValue()), "300c310a300806035504030c0178");
  // The outer header and the first two elements take 2 + 16 + 6 bytes, so this one starts at 24.
  // Its header length of 4 covers both a40e and 300c, which puts the content at 28, with 12 bytes
  // up to the end of the 40-byte encoding.
  EXPECT_EQ(dirName->GetOffset(), 24);
  EXPECT_EQ(dirName->GetHeaderLength(), 4);
  EXPECT_EQ(dirName->GetLength(), 12);
  TJxDataLocation loc = dirName->GetDataLocation();
  EXPECT_EQ(loc.Position, 28);
  EXPECT_EQ(loc.Length, 12);
  // A CHOICE takes no content of its own; one marked present with nothing
  // chosen cannot be encoded.
  TJxASN1Compiler e2;
  e2.Compile(asn1_EC_DOMAIN_PARAMS_DESC);
  EXPECT_EQ(CodeOf([&] { e2.GetRoot()->SetAsBytes(TBytes()); }), seCannotConvert);
  // This call is what marks the node as present. Without it Encode would return empty bytes, as it
  // does for a tree in which nothing is set.
  e2.GetRoot()->SetExternalContent(0);
  EXPECT_EQ(CodeOf([&] { e2.Encode(); }), seChoiceLexemNotDefined);
}

TEST(ASN1Encode, EcSignatureAndDefaults) {
  TJxASN1Compiler c;
  c.Compile(asn1_EC_SIGN_DESC);
  c.GetLexem("R")->SetAsInteger(1);
  // 128 needs a leading zero octet, because a lone 80 would be a negative number. That makes the
  // second INTEGER four bytes and the whole content seven.
  c.GetLexem("S")->SetAsInteger(128);
  EXPECT_EQ(ToHex(c.Encode()), "3007020101020200" "80");
  // Fixed OIDs and NULLs are written without being set; PKCS#8 RSA.
  TJxASN1Compiler k;
  k.Compile(asn1_RSA_PKCS8_KEY_DESC);
  k.GetLexem("Version")->SetAsInteger(0);
  // The octet c5 has its top bit set and is written as 00c5 for the same reason. PubMod lies
  // inside the OCTET STRING of the key, so the lengths of all the structures around it have to
  // count the added zero.
  k.GetLexem("PubMod")->SetAsBigInteger(FromHex("c5"));
  TBytes der = k.Encode();
  EXPECT_EQ(ToHex(der), "301a020100300d06092a864886f70d0101010500040630040202" "00c5");
  // A tree without anything set, and a compiler without a tree.
  TJxASN1Compiler none;
  EXPECT_EQ(CodeOf([&] { none.Encode(); }), seInternalError);
  TJxASN1Compiler choice;
  choice.Compile(asn1_EC_DOMAIN_PARAMS_DESC);
  EXPECT_TRUE(choice.Encode().empty());
  // Setting the value of one alternative also selects it, so the CHOICE is encoded without a call
  // to SelectChoice.
  choice.GetLexem("Named")->SetAsOID("1.2.840.10045.3.1.7");
  EXPECT_EQ(ToHex(choice.Encode()), "06082a8648ce3d030107");
  // Lengths of every size class are minimal.
  for (size_t n : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    TJxASN1Compiler o;
    o.Compile(asn1_EC_POINT_DESC);
    o.GetRoot()->SetAsBytes(TBytes(n, 7));
    const TBytes out = o.Encode();
    const size_t header = n < 128 ? 2 : n < 256 ? 3 : n < 65536 ? 4 : 5;
    EXPECT_EQ(out.size(), header + n) << n;
    TJxASN1Compiler back;
    // Reading back in strict mode checks the headers independently of the size computed above.
    ASSERT_TRUE(back.Parse(asn1_EC_POINT_DESC, out, TJxASN1Mode::StrictDER)) << n;
    EXPECT_EQ(back.GetRoot()->GetAsBytes(), TBytes(n, 7));
  }
}

TEST(ASN1Encode, ExplicitTagsAndEncodedValues) {
  // "Params" [0] ANY of an EC private key: the caller sets the inner
  // ECParameters; the encoder adds the [0].
  TJxASN1Compiler c;
  c.Compile(asn1_EC_PRIVATE_KEY_DESC);
  c.GetLexem("Version")->SetAsInteger(1);
  c.GetLexem("PrivateKey")->SetAsBytes(FromHex("0102"));
  // SetEncodedValue takes a complete element with its own tag and length, whereas SetAsBytes takes
  // the content and leaves the header to the encoder.
  c.GetLexem("Params")->SetEncodedValue(FromHex("06082a8648ce3d030107"));
  // PublicKey is a BIT STRING, so the encoder puts the octet for the unused bits in front: 04
  // becomes 03020004, and its explicit tag adds a104 around that.
  c.GetLexem("PublicKey")->SetAsBytes(FromHex("04"));
  const TBytes der = c.Encode();
  EXPECT_EQ(ToHex(der), "3019020101040201" "02a00a06082a8648ce3d030107a10403020004");
  TJxASN1Compiler p;
  ASSERT_TRUE(p.Parse(asn1_EC_PRIVATE_KEY_DESC, der, TJxASN1Mode::StrictDER));
  EXPECT_EQ(ToHex(p.GetLexem("Params")->GetEncodedValue()), "06082a8648ce3d030107");
  // After parsing, an ANY has the kind of the element found inside the [0], so the typed getters
  // work on it.
  EXPECT_EQ(p.GetLexem("Params")->GetDataType(), dtObjectIdentifier);
  EXPECT_EQ(p.GetLexem("Params")->GetAsOID(), "1.2.840.10045.3.1.7");
  EXPECT_EQ(ToHex(p.GetLexem("PublicKey")->GetAsBytes()), "04");
  // GetEncodedValue of a node set through setters encodes it.
  EXPECT_EQ(ToHex(c.GetLexem("Version")->GetEncodedValue()), "020101");
  // The explicit tag is left out here too: the value is the BIT STRING without the a104 in front
  // of it.
  EXPECT_EQ(ToHex(c.GetLexem("PublicKey")->GetEncodedValue()), "03020004");
}

// List elements can be given as finished encodings, for instance to copy parts of a name
// unchanged. The encoder then adds just the header of the list.
TEST(ASN1Encode, ListElementsAsReadyDer) {
  TJxASN1Compiler c;
  c.Compile(asn1_DISTINGUISHED_NAME_FORMAT);
  TJxLexemInfo* list = c.GetRoot();
  list->SetElementCount(2);
  list->GetElement(0)->SetEncodedValue(FromHex("310b300906035504061302555a"));
  list->GetElement(1)->SetEncodedValue(FromHex("3100"));
  EXPECT_EQ(ToHex(c.Encode()), "300f310b300906035504061302555a3100");
  // Shrinking a list drops elements from its end and keeps the earlier ones with their values, so
  // the same tree can be encoded again.
  list->SetElementCount(1);
  EXPECT_EQ(ToHex(c.Encode()), "300d310b300906035504061302555a");
  list->SetElementCount(0);
  EXPECT_EQ(list->GetElementCount(), 0);
  // An element count is refused on a node that is not a list.
  EXPECT_EQ(CodeOf([&] { c.GetLexem("AttrType")->SetElementCount(1); }), seCannotConvert);
}

TEST(ASN1Encode, ExternalContent) {
  TJxASN1Compiler c;
  c.CompileText("SEQ {\"T\" OID, \"C\" OCTSTR}");
  c.GetLexem("T")->SetAsOID("1.2.840.113549.1.7.1");
  // Announces 300 content bytes without supplying them, so that large content need not be held in
  // memory. Encode then writes headers alone for this node.
  c.GetLexem("C")->SetExternalContent(300);
  const TBytes head = c.Encode();
  // Headers count the 300 content bytes the caller streams after them.
  EXPECT_EQ(ToHex(head), "3082013b06092a864886f70d010701" "0482012c");
}

// BER as streaming writers produce it: indefinite lengths and strings in
// chunks, the chunks joined under a cap.
TEST(ASN1Ber, ChunkedStringsAreJoined) {
  const std::string text = "SEQ {\"T\" OID, \"C\" [0] OCTSTR, \"E\" OPTIONAL [1] IMPLICIT OCTSTR, \"B\" BIT}";
  // Each 80 opens an indefinite length that a later 0000 closes. The first string also has a chunk
  // nested inside another constructed one (2403). In the second, the chunk 04020000 has two zero
  // bytes as its data, which must not be taken for an end marker. The BIT STRING chunks each begin
  // with their own count of unused bits.
  const TBytes der = FromHex(
      "3080"
      "0603550403"
      "a080" "2480" "0402aabb" "2403" "0401cc" "0000" "0000"
      "a1800401dd04020000" "0000"
      "2380" "030200ff" "030207c0" "0000"
      "0000");
  TJxASN1Compiler c;
  // The default mode answers false for this input and raises nothing, so a caller can try again in
  // BER mode.
  EXPECT_FALSE(c.ParseText(text, der));
  ASSERT_TRUE(c.ParseText(text, der, TJxASN1Mode::BER));
  EXPECT_EQ(ToHex(c.GetLexem("C")->GetAsBytes()), "aabbcc");
  EXPECT_EQ(ToHex(c.GetLexem("E")->GetAsBytes()), "dd0000");
  // GetAsBytes leaves out the unused-bits octet of each chunk, while Content() keeps a single one
  // at the front for the joined string.
  EXPECT_EQ(ToHex(c.GetLexem("B")->GetAsBytes()), "ffc0");
  EXPECT_EQ(c.GetLexem("B")->Content()[0], 7);  // the last chunk's unused bits
  TJxDataLocation loc = c.GetLexem("C")->GetDataLocation();
  EXPECT_EQ(loc.Length, 3);
  // The stream holds the joined string and not the original input, so positions in it cannot be
  // used as offsets into the BER data.
  EXPECT_EQ(loc.Stream->size(), 3u);
  // The element's encoding is the original BER.
  EXPECT_EQ(ToHex(c.GetLexem("C")->GetEncodedValue()), "24800402aabb24030401cc0000");
  // Over the cap.
  TJxASN1Compiler capped;
  // The first string joins to three bytes and so exceeds a cap of two. Going over the cap raises
  // an error and does not cut the string short.
  capped.SetMaxJoinedSize(2);
  EXPECT_EQ(CodeOf([&] { capped.ParseText(text, der, TJxASN1Mode::BER); }), seWrongDataFormat);
}

// Has openssl sign about 100 KB as a CMS stream and reads the result from the outer structure down
// to the signer's certificate.
TEST(ASN1Ber, OpensslCmsStreamIsRead) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  const std::string d = dir.Path();
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + " of the streamed content\n";
  {
    FILE* f = fopen((d + "/in.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // The three steps depend on each other, so they are joined with && and one status covers them
  // all. -stream makes openssl write indefinite lengths, -nodetach keeps the content inside the
  // message, and -binary stops it from changing the line ends, without which the comparison with
  // the content below would fail.
  ASSERT_EQ(RunCommand("cd " + d +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                       " -out c.pem -subj /CN=streamer -days 2 2>/dev/null"
                       " && openssl cms -sign -nodetach -stream -binary -in in.txt -signer c.pem -inkey k.pem"
                       " -outform DER -out s.der 2>/dev/null")
                .status,
            0);
  const CommandResult der = RunCommand("cat " + d + "/s.der");
  ASSERT_FALSE(der.output.empty());
  const TBytes bytes(der.output.begin(), der.output.end());
  TJxASN1Compiler c;
  EXPECT_FALSE(c.Parse(asn1_SIGNED_DATA_DESC, bytes));
  ASSERT_TRUE(c.Parse(asn1_SIGNED_DATA_DESC, bytes, TJxASN1Mode::BER));
  EXPECT_EQ(c.GetLexem("ContentType")->GetAsOID(), "1.2.840.113549.1.7.2");
  const TBytes joined = c.GetLexem("eContent")->GetAsBytes();
  EXPECT_EQ(std::string(joined.begin(), joined.end()), content);
  TJxLexemInfo* certs = c.GetLexem("Certificates");
  ASSERT_EQ(certs->GetElementCount(), 1);
  // An entry in the certificate list is a CHOICE, and GetItem returns the alternative that was
  // found.
  TJxLexemInfo* cert = certs->GetElement(0)->GetItem("CertificateDesc");
  EXPECT_EQ(cert->GetName(), "Certificate");
  TJxASN1Compiler x509;
  // The signed message is BER, but the certificate in it is still DER, so its original bytes must
  // pass the strict parser unchanged.
  ASSERT_TRUE(x509.Parse(asn1_CERTIFICATE_DESC, cert->GetEncodedValue(), TJxASN1Mode::StrictDER));
  // FindLexem searches down through the nested sets of the first name element; the request above
  // gave the subject a single common name.
  EXPECT_EQ(x509.GetLexem("Subject")->GetElement(0)->FindLexem("AttrValue")->GetAsString(), "streamer");
  TJxLexemInfo* signers = c.GetLexem("SignerInfos");
  ASSERT_EQ(signers->GetElementCount(), 1);
  EXPECT_EQ(signers->GetElement(0)->GetItem("Sid")->GetName(), "IssuerAndSerialNumber");
  // The OID is ECDSA with SHA-256.
  EXPECT_EQ(signers->GetElement(0)->FindLexem("SignatureAlgorithm")->FindLexem("Algorithm")->GetAsOID(),
            "1.2.840.10045.4.3.2");
  // The signed attributes are optional in the format, but openssl adds them unless told otherwise,
  // so a null node here would mean that the parser had passed over them.
  EXPECT_FALSE(signers->GetElement(0)->FindLexem("SignedAttrs")->IsNull());
}
