// Distinguished and general names: the (type, value) lists of real
// certificates against what openssl prints for them; the RFC 5280 comparison
// rule (string types, case, insignificant spaces, attribute order inside an
// RDN); lookups, text forms and the DER a name encodes back to.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/PemBundle.h"
#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "pki/CertTestKit.h"
#include "pki/JxCertificateExtsNames.h"

using namespace zq;
using namespace zqtest;

namespace {

// openssl's RFC 2253 value: \XX is a byte, \c the character c; a leading
// '#' gives the DER of a value that is no string.
std::string Unescape2253(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    // The hex form is tried first, so "\C3\A4" becomes the two UTF-8 bytes of "ä", while "\,"
    // fails this test and gives a plain comma below.
    if (i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the backslash and both digits.
      i += 2;
    } else {
      out += v[++i];
    }
  }
  return out;
}

// Splits at separators that are not escaped.
std::vector<std::string> SplitUnescaped(const std::string& s, char sep) {
  // Starting with one empty part means that n separators give n + 1 parts, and an empty string
  // gives one empty part.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The backslash is kept, since the parts are unescaped later. With '+' as separator,
      // "a\+b+c" gives "a\+b" and "c"; unescaping first would make the two plus signs look alike.
      parts.back() += s[i];
      parts.back() += s[++i];
    } else if (s[i] == sep) {
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  return parts;
}

// "oid=value" for every attribute, RDNs last to first (RFC 2253 order) and
// attributes of one RDN joined with "+", as openssl prints them.
std::vector<std::string> OurLines(const TJxDistinguishedName& name) {
  std::vector<std::string> lines;
  // Our names store the RDNs in encoded order, so the walk goes backwards to match the RFC 2253
  // order. Attributes inside one RDN keep their order.
  for (int i = name.GetCount() - 1; i >= 0; --i) {
    const TJxRelativeDistinguishedName* rdn = name.GetRDN(i);
    std::string line;
    for (int k = 0; k < rdn->GetCount(); ++k) {
      const TJxASN1Attribute* a = rdn->Attributes().GetAttribute(k);
      if (k) line += "+";
      line += a->OId().Value() + "=";
      if (ASN1IsStringKind(a->DataType()))
        line += a->GetValueAsString();
      else
        line += "#" + jxcertexts::UpperHex(a->EncodedValue());
    }
    lines.push_back(line);
  }
  return lines;
}

// Brings openssl's raw lines to the form OurLines gives, so the two vectors can be compared
// directly. The steps must run in this order: split at '+', cut at '=', then unescape the value.
std::vector<std::string> OpensslLines(const std::vector<std::string>& raw) {
  std::vector<std::string> lines;
  for (const std::string& l : raw) {
    std::string line;
    const auto avas = SplitUnescaped(l, '+');
    for (size_t k = 0; k < avas.size(); ++k) {
      // The first '=' ends the type; later ones belong to the value.
      const size_t eq = avas[k].find('=');
      if (k) line += "+";
      std::string value = avas[k].substr(eq + 1);
      // The '#' is looked for before unescaping. A text that really begins with '#' arrives as
      // "\#" and so starts with a backslash, while a bare '#' marks hex DER that must stay
      // untouched.
      line += avas[k].substr(0, eq) + "=" + (value.rfind('#', 0) == 0 ? value : Unescape2253(value));
    }
    lines.push_back(line);
  }
  return lines;
}

// Holds the lines as printed, without the indent but still escaped; callers pass them through
// OpensslLines before comparing.
struct NameCase {
  std::string file;
  std::vector<std::string> subject, issuer;  // openssl's lines
};

// One openssl run over all files: each file's subject and issuer lines.
std::vector<NameCase> OpensslNames(const std::vector<std::string>& files) {
  // The script lives in this directory, so the object has to outlast the RunCapture call.
  TempDir dir;
  const std::string script = dir.File("names.sh");
  {
    // The enclosing block closes the stream, so the script is completely written before bash reads
    // it.
    std::ofstream s(script);
    s << "for f in";
    // Paths are put in single quotes, which copes with spaces but requires that no path contains a
    // single quote itself.
    for (const auto& f : files) s << " '" << f << "'";
    // The "@@" line is printed before openssl runs, so a file openssl refuses still yields a case,
    // with both lists empty. Cases therefore match the input files in number and order. The format
    // is chosen by the file ending, DER for .der and PEM otherwise, and sep_multiline puts each
    // RDN on its own indented line.
    s << "; do echo \"@@ $f\"; inf=PEM; case $f in *.der) inf=DER;; esac; "
         "openssl x509 -inform $inf -in \"$f\" -noout -subject -issuer "
         "-nameopt RFC2253,sep_multiline,oid,utf8 2>/dev/null; done\n";
  }
  const std::string out = RunCapture("bash " + script);
  std::vector<NameCase> cases;
  std::istringstream in(out);
  std::string line;
  // Points at the list being filled inside the last case. Adding a case may move the vector's
  // elements, so the pointer is reset there and set again at the next "subject=" or "issuer="
  // line.
  std::vector<std::string>* target = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("@@ ", 0) == 0) {
      cases.push_back({line.substr(3), {}, {}});
      target = nullptr;
    } else if (line == "subject=" && !cases.empty()) {
      target = &cases.back().subject;
    } else if (line == "issuer=" && !cases.empty()) {
      target = &cases.back().issuer;
    } else if (target && line.rfind("    ", 0) == 0) {
      target->push_back(line.substr(4));
    }
  }
  return cases;
}

// The iterator does not descend into subfolders, so "custom" has to be named beside the folder
// that holds it. The result is sorted because the order of a directory listing is unspecified.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"custom", ""})
    for (const auto& e : std::filesystem::directory_iterator(X509Vector(dir))) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && (p.ends_with(".pem") || p.ends_with(".der"))) files.push_back(p);
    }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Compares subject and issuer of each corpus file that both openssl and this library read. A
// refusal by this library is accepted only with the error code for a wrong certificate context.
TEST(CertNames, AttributeListsAsOpensslPrintsThem) {
  ZQ_REQUIRE_X509_VECTORS();
  ZQ_REQUIRE_OPENSSL();
  int compared = 0;
  for (const NameCase& c : OpensslNames(CorpusFiles())) {
    if (c.subject.empty() && c.issuer.empty()) continue;  // not a certificate openssl reads
    // openssl shows an empty name as one empty line.
    auto lines = [](std::vector<std::string> l) {
      // OurLines gives no lines for an empty name, whereas OpensslLines would turn the one empty
      // line into "=", so that line is dropped first.
      if (l.size() == 1 && l[0].empty()) l.clear();
      return OpensslLines(l);
    };
    std::unique_ptr<TJxCertificate> cert;
    try {
      cert = LoadCertificate(c.file);
    } catch (const EJxError& e) {
      // Refused by the strict reader: only files that break DER may be.
      EXPECT_EQ(e.ErrorCode(), seWrongCertContext) << c.file;
      continue;
    }
    EXPECT_EQ(OurLines(cert->GetSubjectName()), lines(c.subject)) << c.file;
    EXPECT_EQ(OurLines(cert->GetIssuerName()), lines(c.issuer)) << c.file;
    ++compared;
  }
  // Guards against a run in which nearly all files were skipped and nothing was compared.
  EXPECT_GT(compared, 80);
}

TEST(CertNames, SystemBundleAsOpensslPrintsIt) {
  ZQ_REQUIRE_OPENSSL();
  const auto bundle = LoadPemBlocks(kSystemCaBundle);
  if (bundle.empty()) GTEST_SKIP() << "no system CA bundle";
  TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < bundle.size(); ++i) {
    // The ending matters: the script in OpensslNames picks the DER format by it.
    const std::string f = dir.File(std::to_string(i) + ".der");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl opens it.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bundle[i].data()),
                                             static_cast<std::streamsize>(bundle[i].size()));
    files.push_back(f);
  }
  const auto cases = OpensslNames(files);
  // Cases and certificates are paired by index below, so a missing case would shift the pairs that
  // follow.
  ASSERT_EQ(cases.size(), bundle.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    TJxCertificate cert;
    cert.SetRawData(bundle[i]);
    EXPECT_EQ(OurLines(cert.GetSubjectName()), OpensslLines(cases[i].subject)) << i;
    // A self-signed root's names compare equal whatever their encoding.
    EXPECT_TRUE(cert.GetSubjectName().IsEqual(&cert.GetIssuerName()) || !cert.IsSelfSigned()) << i;
  }
}

namespace {

// A name built from (OID, type, value) RDNs; "+" in a row's OID field
// joins it to the RDN before it.
struct Ava {
  std::string oid;
  TJxASN1DataType type;
  std::string value;  // UTF-8; written in the type's form
  // When true, the attribute joins the RDN of the row before it. The first row must leave it
  // false, since Build would otherwise ask for the RDN at index -1.
  bool sameRdn = false;
};

TBytes InType(TJxASN1DataType type, const std::string& utf8) {
  return TJxASN1Writer::WriteString(type, utf8);
}

// Goes through the rows in order: a row either opens a new RDN or is added to the last one. Rows
// a, b (joined), c therefore give two RDNs with two attributes and one.
std::unique_ptr<TJxDistinguishedName> Build(const std::vector<Ava>& avas) {
  auto name = std::make_unique<TJxDistinguishedName>();
  for (const Ava& a : avas) {
    auto attr = std::make_unique<TJxASN1Attribute>(a.oid, a.type, InType(a.type, a.value));
    if (a.sameRdn) name->GetRDN(name->GetCount() - 1)->Attributes().Add(std::move(attr));
    else name->AddRDN(std::move(attr));
  }
  return name;
}

constexpr auto P = dtPrintableString;
constexpr auto U = dtUTF8String;
constexpr auto B = dtBMPString;
constexpr auto I = dtIA5String;
constexpr auto T = dtTeletexString;

}  // namespace

TEST(CertNames, ComparisonFollowsRfc5280) {
  // A row states one rule of the comparison; equal is the result expected in both directions.
  struct Case {
    const char* what;
    std::vector<Ava> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same bytes", {{"2.5.4.3", P, "Test"}}, {{"2.5.4.3", P, "Test"}}, true},
      {"PrintableString and UTF8String", {{"2.5.4.3", P, "Test CA"}}, {{"2.5.4.3", U, "Test CA"}}, true},
      {"BMPString and UTF8String", {{"2.5.4.10", B, "Ärzte GmbH"}}, {{"2.5.4.10", U, "Ärzte GmbH"}}, true},
      {"TeletexString as Latin-1", {{"2.5.4.10", T, "Caf\xe9"}}, {{"2.5.4.10", U, "Caf\xc3\xa9"}}, true},
      {"letter case", {{"2.5.4.3", U, "chain TEST root"}}, {{"2.5.4.3", P, "Chain Test Root"}}, true},
      {"non-ASCII letter case", {{"2.5.4.3", U, "ärzte"}}, {{"2.5.4.3", U, "ÄRZTE"}}, true},
      {"insignificant spaces", {{"2.5.4.3", P, "  Chain   Test "}}, {{"2.5.4.3", U, "Chain Test"}}, true},
      {"e-mail in IA5String", {{"1.2.840.113549.1.9.1", I, "CA@Example.ORG"}}, {{"1.2.840.113549.1.9.1", I, "ca@example.org"}}, true},
      {"other text", {{"2.5.4.3", P, "Test"}}, {{"2.5.4.3", P, "Tost"}}, false},
      {"space inside a word", {{"2.5.4.3", P, "ChainTest"}}, {{"2.5.4.3", P, "Chain Test"}}, false},
      {"other type OID", {{"2.5.4.3", P, "Test"}}, {{"2.5.4.10", P, "Test"}}, false},
      {"RDNs in another order", {{"2.5.4.6", P, "US"}, {"2.5.4.10", P, "O"}}, {{"2.5.4.10", P, "O"}, {"2.5.4.6", P, "US"}}, false},
      {"attributes of one RDN in another order",
       {{"2.5.4.3", P, "a"}, {"2.5.4.10", P, "b", true}},
       {{"2.5.4.10", P, "b"}, {"2.5.4.3", P, "a", true}},
       true},
      {"one RDN of two against two RDNs",
       {{"2.5.4.3", P, "a"}, {"2.5.4.10", P, "b", true}},
       {{"2.5.4.3", P, "a"}, {"2.5.4.10", P, "b"}},
       false},
      {"repeated type inside an RDN",
       {{"2.5.4.11", P, "x"}, {"2.5.4.11", P, "y", true}},
       {{"2.5.4.11", P, "y"}, {"2.5.4.11", P, "x", true}},
       true},
      {"empty against one RDN", {}, {{"2.5.4.3", P, "a"}}, false},
      {"both empty", {}, {}, true},
  };
  for (const Case& c : cases) {
    auto a = Build(c.a), b = Build(c.b);
    // Both directions are checked because equality has to be symmetric, even where one side has
    // fewer RDNs or another string type.
    EXPECT_EQ(a->IsEqual(b.get()), c.equal) << c.what;
    EXPECT_EQ(b->IsEqual(a.get()), c.equal) << c.what;
  }
  EXPECT_FALSE(Build({{"2.5.4.3", P, "a"}})->IsEqual(nullptr));
  // A malformed UTF8String is compared by its bytes, not read leniently.
  TJxDistinguishedName bad, good;
  // The bytes are given directly instead of through InType, so the invalid FF reaches the name
  // unchanged. A reader that replaced it with '?' would find the two names equal.
  bad.AddRDN(std::make_unique<TJxASN1Attribute>("2.5.4.3", U, TBytes{'a', 0xFF}));
  good.AddRDN(std::make_unique<TJxASN1Attribute>("2.5.4.3", U, TBytes{'a', '?'}));
  EXPECT_FALSE(bad.IsEqual(&good));
}

TEST(CertNames, LookupsAndTexts) {
  // Three RDNs with four attributes, as b joins the RDN of a. The text separates RDNs with "; "
  // and attributes of one RDN with ", ", and keeps the stored order, unlike OurLines.
  auto name = Build({{"2.5.4.6", P, "US"}, {"2.5.4.10", U, "Chain Test"}, {"2.5.4.3", P, "a"}, {"2.5.4.11", P, "b", true}});
  EXPECT_EQ(name->GetText(), "C=US; O=Chain Test; CN=a, OU=b");
  EXPECT_EQ(name->GetAttributeCount(), 4);
  // The index counts attributes across the RDNs, so CN is 2 and OU, in the same RDN, is 3. The
  // dotted OID, the short key in either case and the long name lead to the same attribute.
  EXPECT_EQ(name->IndexOf("2.5.4.3"), 2);
  EXPECT_EQ(name->IndexOf("cn"), 2);
  EXPECT_EQ(name->IndexOf("commonName"), 2);
  EXPECT_EQ(name->IndexOf("OU"), 3);
  // A missing type gives -1 here, while GetValueByOId below throws for it.
  EXPECT_EQ(name->IndexOf("2.5.4.7"), -1);
  EXPECT_EQ(name->GetValueByOId("cn"), "a");
  EXPECT_EQ(name->GetValueByOId("2.5.4.3"), "a");
  EXPECT_EQ(name->GetValue(3), "b");
  try {
    name->GetValueByOId("2.5.4.7");
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seDistinguishedNameNotFound);
    EXPECT_STREQ(e.what(), "Distinguished name 2.5.4.7 not found");
  }
  try {
    // The message reports 2, not the 6 asked for: it is what remains after the four attributes of
    // the name are counted off.
    name->GetValue(6);
    FAIL();
  } catch (const EJxError&) {
    // Has to come before the handler for Exception, so that an EJxError is told apart from the
    // plain list error expected here.
    FAIL() << "not an EJxError";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (2)");
  }
  EXPECT_EQ(TJxDistinguishedName().GetText(), "");
  // An attribute type without a short key shows the OID table's name, or
  // the dotted OID.
  EXPECT_EQ(Build({{"2.5.4.17", P, "12345"}})->GetText(), "postalCode=12345");
  EXPECT_EQ(Build({{"1.3.6.1.4.1.99999.5", U, "x"}})->GetText(), "1.3.6.1.4.1.99999.5=x");
}

// Two round trips for each readable certificate: the subject must encode to the bytes found in the
// certificate, and the issuer must survive encoding, decoding into a fresh name and encoding
// again.
TEST(CertNames, EncodesToTheBytesItWasReadFrom) {
  ZQ_REQUIRE_X509_VECTORS();
  int checked = 0;
  for (const std::string& f : CorpusFiles()) {
    std::unique_ptr<TJxCertificate> cert;
    try {
      cert = LoadCertificate(f);
    } catch (const Exception&) {
      continue;
    }
    TJxASN1Compiler tree;
    // A separate parse of the raw certificate supplies the expected bytes, so the subject's
    // encoder is not checked against its own output.
    ASSERT_TRUE(tree.Parse(asn1_CERTIFICATE_DESC, cert->GetRawData()));
    EXPECT_EQ(ToHex(cert->GetSubjectName().Encode()), ToHex(tree.GetLexem("Subject")->GetEncodedValue())) << f;
    TJxDistinguishedName again;
    const TBytes der = cert->GetIssuerName().Encode();
    ASSERT_TRUE(again.Decode(der)) << f;
    EXPECT_TRUE(again.IsEqual(&cert->GetIssuerName())) << f;
    EXPECT_EQ(ToHex(again.Encode()), ToHex(der)) << f;
    ++checked;
  }
  EXPECT_GT(checked, 80);
  // Bytes that are no Name leave the name as it was.
  auto name = Build({{"2.5.4.3", P, "kept"}});
  // The sequence announces three content bytes but only two follow. Decode must report this by its
  // result and leave the name's earlier content in place.
  EXPECT_FALSE(name->Decode(TBytes{0x30, 0x03, 0x02, 0x01}));
  EXPECT_EQ(name->GetText(), "CN=kept");
}

TEST(CertNames, GeneralNames) {
  ZQ_REQUIRE_X509_VECTORS();
  auto cert = LoadCertificate(X509Vector("custom/san_email_dns_ip_dirname_uri.pem"));
  const auto* san = cert->GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>();
  ASSERT_NE(san, nullptr);
  const TJxGeneralNames& names = san->Names();
  // Fatal, since the checks below index entries up to 5.
  ASSERT_EQ(names.GetCount(), 6);
  EXPECT_EQ(names.GetGeneralName(0)->GetText(), "Rfc822Name=user@cryptography.io");
  EXPECT_EQ(names.GetGeneralName(1)->GetText(), "DNSName=cryptography.io");
  EXPECT_EQ(names.GetGeneralName(2)->GetText(), "IPAddress=7f 00 00 01");
  EXPECT_EQ(ToHex(names.GetGeneralName(2)->RawValue), "7f000001");
  EXPECT_EQ(names.GetGeneralName(4)->NameType, "DirectoryName");
  EXPECT_EQ(names.GetGeneralName(4)->GetText(), "Directory Address: CN=dirCN; O=Cryptographic Authority");
  EXPECT_EQ(names.GetGeneralName(5)->GetText(), "URL=https://cryptography.io");

  // Equality: directory names by the name rule, the rest by text without
  // letter case (types not compared).
  TJxGeneralName dns("DNSName", "Host.Example"), dns2("DNSName", "host.example"), mail("Rfc822Name", "host.example");
  EXPECT_TRUE(dns.IsEqual(&dns2));
  // A DNS name and a mail name with the same text count as equal, so a caller that cares about the
  // kind must compare NameType too.
  EXPECT_TRUE(dns.IsEqual(&mail));
  EXPECT_FALSE(dns.IsEqual(nullptr));
  TJxGeneralName dir;
  // The type is set by hand because this name was not decoded. It has to say that the value is a
  // directory name before the name rule can apply.
  dir.NameType = "DirectoryName";
  dir.DirectoryName().Assign(&names.GetGeneralName(4)->DirectoryName());
  EXPECT_TRUE(dir.IsEqual(names.GetGeneralName(4)));
  EXPECT_TRUE(names.HasDirectoryName(&dir.DirectoryName()));
  EXPECT_FALSE(names.HasDirectoryName(nullptr));

  auto other = LoadCertificate(X509Vector("custom/san_other_name.pem"));
  const auto* otherSan = other->GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>();
  ASSERT_NE(otherSan, nullptr);
  EXPECT_EQ(otherSan->Names().GetGeneralName(0)->NameType, "OtherName");
  // A prefix test: the type OID must come right after the label, and what follows '=' is left
  // open.
  EXPECT_EQ(otherSan->Names().GetGeneralName(0)->GetText().rfind("OtherName: 1.2.3.4=", 0), 0u);
  auto rid = LoadCertificate(X509Vector("custom/san_registered_id.pem"));
  EXPECT_EQ(rid->GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>()->Names().GetText(),
            "RegisteredID=1.2.3.4");
}
