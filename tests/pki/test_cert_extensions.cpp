// Certificate, CRL and CRL-entry extensions and certificate timestamps:
// a table of extension values (tests/vectors/certs/extensions.json) with the
// class each one makes and its text or its error; the extensions of real
// certificates against openssl's reading of them; the certificate timestamps
// of real certificates against openssl's; the rules of the extension list.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <nlohmann/json.hpp>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "pki/CertTestKit.h"
#include "pki/JxCertificateExtsCRL.h"

using namespace zq;
using namespace zqtest;

// Each row holds an OID, a value in hex and a critical flag. If it has an "error" key, decoding
// must fail; otherwise "class" and "text" say what must come out. Only the presence of "error" is
// used, so each failing row expects the same code and message.
TEST(CertExtensions, ValueTable) {
  const json vectors = LoadVectors("certs/extensions.json");
  for (const json& v : vectors["extensions"]) {
    const std::string what = v["what"];
    const TBytes value = FromHex(v["value"].get<std::string>());
    if (v.contains("error")) {
      try {
        TJxExtensions::CreateExtension(v["oid"].get<std::string>(), value, v["critical"]);
        // Non-fatal on purpose of the loop: the failure is recorded and the remaining rows still
        // run.
        ADD_FAILURE() << what << ": no error";
      } catch (const EJxError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongExtensionData) << what;
        EXPECT_STREQ(e.what(), "Wrong extension data") << what;
      }
      continue;
    }
    std::unique_ptr<TJxCertificateExtension> e;
    // Fatal, unlike the checks below it: after a throw e would stay null and the next lines
    // dereference it.
    ASSERT_NO_THROW(e = TJxExtensions::CreateExtension(v["oid"].get<std::string>(), value, v["critical"])) << what;
    EXPECT_STREQ(e->ClassName(), v["class"].get<std::string>().c_str()) << what;
    EXPECT_EQ(e->GetText(), v["text"].get<std::string>()) << what;
    EXPECT_EQ(e->Critical(), v["critical"].get<bool>()) << what;
    // A clone and an assigned copy decode the value again.
    auto clone = e->Clone();
    EXPECT_STREQ(clone->ClassName(), e->ClassName()) << what;
    EXPECT_EQ(static_cast<TJxCertificateExtension*>(clone.get())->GetText(), e->GetText()) << what;
    // The OID given here is only a placeholder. Assign has to replace it with the source's OID,
    // while the object stays a base-class extension, so its text is the plain hex of the value.
    TJxCertificateExtension plain("1.2.3", TBytes{}, false);
    plain.Assign(e.get());
    EXPECT_EQ(plain.OId().Value(), e->OId().Value()) << what;
    EXPECT_EQ(plain.GetText(), ToHex(value)) << what;  // decoded by its own (base) class
  }
}

TEST(CertExtensions, TypedFields) {
  // SEQUENCE { BOOLEAN true, INTEGER 0 }. A path length of 0 is a real limit and not the same as
  // an absent one, so the presence flag and the number are checked separately.
  auto bc = TJxExtensions::CreateExtension("2.5.29.19", FromHex("30060101ff020100"), true);
  auto* b = static_cast<TJxCertBasicConstraintsExtension*>(bc.get());
  EXPECT_TRUE(b->CA);
  EXPECT_TRUE(b->HasPathLenConstraint);
  EXPECT_EQ(b->PathLenConstraint, 0);
  // A BIT STRING with 5 unused bits and the byte a0 = 1010 0000. Bits count from the top, so bits
  // 0 and 2 are set: digital signature and key encipherment.
  auto ku = TJxExtensions::CreateExtension("2.5.29.15", FromHex("030205a0"), true);
  EXPECT_EQ(static_cast<TJxCertKeyUsageExtension*>(ku.get())->KeyUsage,
            KeyUsageBit(kuDigitalSignature) | KeyUsageBit(kuKeyEncipherment));
  // Nine bits need a second byte: 7 unused bits, then 80 80. The top bit of the second byte is bit
  // 8, decipher only, which a reader that stops after one byte would miss.
  auto ku2 = TJxExtensions::CreateExtension("2.5.29.15", FromHex("0303078080"), true);
  EXPECT_TRUE(static_cast<TJxCertKeyUsageExtension*>(ku2.get())->Has(kuDecipherOnly));
  // ENUMERATED 8, the reason code for removal from the CRL.
  auto reason = TJxExtensions::CreateExtension("2.5.29.21", FromHex("0a0108"), false);
  EXPECT_EQ(static_cast<TJxCRLReasonCodeExtension*>(reason.get())->Reason, crRemoveFromCRL);
  // The sequence holds just the field tagged [1] with the value true. The other fields are absent,
  // and the checks below require them to read as false, zero and an empty list.
  auto idp = TJxExtensions::CreateExtension("2.5.29.28", FromHex("30038101ff"), true);
  const auto* i = static_cast<TJxCRLIssuingDistributionPointExtension*>(idp.get());
  EXPECT_TRUE(i->OnlyContainsUserCerts);
  EXPECT_FALSE(i->OnlyContainsCACerts || i->IndirectCRL || i->OnlyContainsAttributeCerts);
  EXPECT_EQ(i->OnlySomeReasons, 0);
  EXPECT_EQ(i->DistributionPointName().GetCount(), 0);
}

TEST(CertExtensions, ListDecodingAndClassLookup) {
  ZQ_REQUIRE_X509_VECTORS();
  auto cert = LoadCertificate(X509Vector("cryptography-scts.pem"));
  const TJxExtensions& list = cert->GetExtensions();
  // The exact count shows that no extension is dropped or added while the list is decoded.
  ASSERT_EQ(list.GetCount(), 9);
  EXPECT_NE(list.Find<TJxCertSubjectAlternativeNameExtension>(), nullptr);
  // The class must be the extension's own: a base class finds nothing.
  EXPECT_EQ(list.Find<TJxCertAlternativeNameExtension>(), nullptr);
  EXPECT_EQ(list.Find<TJxCertIssuerAlternativeNameExtension>(), nullptr);
  EXPECT_EQ(list.Find<TJxCertFreshestCRLExtension>(), nullptr);
  EXPECT_TRUE(list.Find<TJxCertKeyUsageExtension>()->Critical());
  EXPECT_TRUE(list.Find<TJxCertExtendedKeyUsageExtension>()->HasPurpose("1.3.6.1.5.5.7.3.1"));

  // One malformed value of a known extension fails the whole list.
  auto bad = std::make_unique<TJxCertificate>();
  // The import stands outside the try block, so it has to succeed: the error must come from
  // GetExtensions, when the list is asked for.
  bad->ImportFromFile(X509Vector("custom/cp_invalid2.der"));
  try {
    bad->GetExtensions();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seWrongExtensionData);
  }
  // An EDIPartyName whose party name is not tagged as the module says.
  auto edi = std::make_unique<TJxCertificate>();
  edi->ImportFromFile(X509Vector("san_edipartyname.der"));
  EXPECT_THROW(edi->GetExtensions(), EJxError);
  // In contrast to the EDIPartyName above, an X.400 address does not fail the list; it is kept as
  // an entry with its own name type.
  auto x400 = LoadCertificate(X509Vector("san_x400address.der"));
  EXPECT_EQ(x400->GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>()->Names().GetGeneralName(0)->NameType,
            "X400Address");
}

namespace {

// openssl's key usage names in our bit order.
const char* const kOpensslKeyUsage[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                        "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                        "CRL Sign",          "Encipher Only",   "Decipher Only"};

// Returns the line below the first one that contains header, without its leading spaces. The rest
// of the header line is skipped, so "X509v3 Key Usage: critical" works as well as the form without
// "critical". A header that is not found gives an empty string, which then fails the comparison
// with a non-empty text of ours. "X509v3 Key Usage" does not match the extended key usage header,
// because there "Extended" follows "X509v3".
std::string After(const std::string& text, const std::string& header) {
  const size_t at = text.find(header);
  if (at == std::string::npos) return {};
  const size_t start = text.find('\n', at);
  const size_t end = text.find('\n', start + 1);
  std::string line = text.substr(start + 1, end - start - 1);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

}  // namespace

// Builds openssl's wording from our decoded fields and compares it with the text openssl prints
// for the same file. Files that either side cannot read are skipped, and the counters show at the
// end that enough was really compared.
TEST(CertExtensions, RealCertificatesAsOpensslReadsThem) {
  ZQ_REQUIRE_X509_VECTORS();
  ZQ_REQUIRE_OPENSSL();
  int keyUsages = 0, constraints = 0, dnsNames = 0, points = 0;
  for (const auto& entry : std::filesystem::directory_iterator(X509Vector("custom"))) {
    const std::string file = entry.path().string();
    if (!file.ends_with(".pem") || file.find("crl_") != std::string::npos) continue;
    // Declared outside the try block because list refers to extensions obtained from this
    // certificate and is used until the end of the loop body.
    std::unique_ptr<TJxCertificate> cert;
    const TJxExtensions* list = nullptr;
    try {
      cert = LoadCertificate(file);
      list = &cert->GetExtensions();
    } catch (const Exception&) {
      continue;
    }
    const std::string text = RunCapture("openssl x509 -in '" + file + "' -noout -text 2>/dev/null");
    // openssl's error output is discarded, so a file it cannot read shows up here as empty text.
    if (text.empty()) continue;
    if (const auto* ku = list->Find<TJxCertKeyUsageExtension>()) {
      std::string ours;
      // k serves both as the TJxKeyUsage value and as the index into the name table, so the two
      // must keep the same order. Bits 5 and 6, for example, give "Certificate Sign, CRL Sign".
      for (int k = 0; k < 9; ++k)
        if (ku->Has(static_cast<TJxKeyUsage>(k))) ours += std::string(ours.empty() ? "" : ", ") + kOpensslKeyUsage[k];
      EXPECT_EQ(ours, After(text, "X509v3 Key Usage")) << file;
      ++keyUsages;
    }
    if (const auto* bc = list->Find<TJxCertBasicConstraintsExtension>()) {
      std::string ours = bc->CA ? "CA:TRUE" : "CA:FALSE";
      // Written only when the field is present, so a limit of zero still gives "CA:TRUE,
      // pathlen:0".
      if (bc->HasPathLenConstraint) ours += ", pathlen:" + std::to_string(bc->PathLenConstraint);
      EXPECT_EQ(ours, After(text, "X509v3 Basic Constraints")) << file;
      ++constraints;
    }
    if (const auto* san = list->Find<TJxCertSubjectAlternativeNameExtension>()) {
      // openssl prints the alternative names on one line, separated by commas. Each of our names
      // is searched for within that line, so the order does not matter; name types without a
      // branch below are passed over.
      const std::string line = After(text, "X509v3 Subject Alternative Name");
      for (int k = 0; k < san->Names().GetCount(); ++k) {
        const TJxGeneralName* n = san->Names().GetGeneralName(k);
        if (n->NameType == "DNSName") {
          EXPECT_NE(line.find("DNS:" + n->Value), std::string::npos) << file << " " << n->Value;
          ++dnsNames;
        } else if (n->NameType == "URL") {
          EXPECT_NE(line.find("URI:" + n->Value), std::string::npos) << file << " " << n->Value;
        } else if (n->NameType == "Rfc822Name") {
          EXPECT_NE(line.find("email:" + n->Value), std::string::npos) << file << " " << n->Value;
        }
      }
    }
    if (const auto* dp = list->Find<TJxCertCRLDistributionPointsExtension>()) {
      for (int k = 0; k < dp->DistributionPoints().GetCount(); ++k) {
        const TJxGeneralNames& names = dp->DistributionPoints().GetDistributionPoint(k)->DistributionPointName();
        for (int m = 0; m < names.GetCount(); ++m)
          if (names.GetGeneralName(m)->NameType == "URL") {
            // Searched in the whole text rather than with After, since openssl spreads
            // distribution points over several lines.
            EXPECT_NE(text.find("URI:" + names.GetGeneralName(m)->Value), std::string::npos) << file;
            ++points;
          }
      }
    }
  }
  // Without these minimums the test would pass even if the loop had skipped each file.
  EXPECT_GT(keyUsages, 3);
  EXPECT_GT(constraints, 3);
  EXPECT_GT(dnsNames, 3);
  EXPECT_GT(points, 3);
}

TEST(CertExtensions, TimestampsAsOpensslReadsThem) {
  ZQ_REQUIRE_X509_VECTORS();
  ZQ_REQUIRE_OPENSSL();
  for (const char* name : {"cryptography-scts.pem", "badssl-sct.pem"}) {
    const std::string file = X509Vector(name);
    auto cert = LoadCertificate(file);
    const auto* ext = cert->GetExtensions().Find<TJxCertSignedCertificateTimestampListExtension>();
    ASSERT_NE(ext, nullptr) << name;
    const std::string text = RunCapture("openssl x509 -in '" + file + "' -noout -text 2>/dev/null");
    // openssl: "Log ID    : 29:3C:...", continued on following lines, and
    // "Timestamp : Sep 26 20:56:33.986 2018 GMT".
    std::vector<std::string> logIds, times;
    std::istringstream in(text);
    std::string line, pending;
    // A log ID runs over several lines. It is collected in pending from its "Log ID" line on, and
    // lines without " : " continue it. The next line with " : " starts another field and completes
    // the ID.
    bool inLog = false;
    while (std::getline(in, line)) {
      const size_t colon = line.find(" : ");
      if (line.find("Log ID    :") != std::string::npos) {
        inLog = true;
        pending = line.substr(colon + 3);
      } else if (inLog && colon == std::string::npos) {
        line.erase(0, line.find_first_not_of(' '));
        pending += line;
      } else {
        if (inLog) logIds.push_back(pending);
        inLog = false;
      }
      // Stands outside the chain above because the Timestamp line may be the very line that
      // completes a log ID. Adding 3 steps over the separator " : ".
      if (line.find("Timestamp :") != std::string::npos) times.push_back(line.substr(colon + 3));
    }
    const TJxSignedCertificateTimestampList& scts = ext->Timestamps();
    // Fatal, because the loop below uses one index for our timestamps, the log IDs and the times.
    ASSERT_EQ(scts.GetCount(), static_cast<int>(logIds.size())) << name;
    ASSERT_EQ(times.size(), logIds.size()) << name;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < scts.GetCount(); ++i) {
      const TJxSignedCertificateTimestamp* s = scts.GetTimestamp(i);
      std::string hex;
      // Brings openssl's form to that of ToHex: "29:3C" becomes "293c".
      for (char c : logIds[i])
        if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(ToHex(s->LogID), hex) << name;
      const TDateTimeParts p = DecodeDateTime(s->Timestamp);
      char expected[64];
      // Month counts from 1 and the table from 0. The day is padded with a space, and the
      // milliseconds come from the raw count: a TimestampMs ending in 986 gives ".986".
      std::snprintf(expected, sizeof expected, "%s %2d %02d:%02d:%02d.%03d %d GMT", kMonths[p.Month - 1], p.Day, p.Hour,
                    p.Minute, p.Second, static_cast<int>(s->TimestampMs % 1000), p.Year);
      EXPECT_EQ(times[i], expected) << name;
      EXPECT_EQ(s->HashAlgorithm, hkSHA256) << name;
      EXPECT_EQ(s->SignatureAlgorithm, TJxAsymmetricAlgorithm::aaEC) << name;
      // A DER-encoded ECDSA signature varies in length with its two integers, so a lower bound is
      // checked instead of an exact size.
      EXPECT_GT(s->Signature.size(), 60u) << name;
    }
  }
}

// Two kinds of damage with different results: a wrong length inside the list makes the whole
// extension list fail, while an unknown timestamp version is accepted and reported.
TEST(CertExtensions, MalformedTimestampListsInCertificates) {
  ZQ_REQUIRE_X509_VECTORS();
  for (const char* name : {"custom/invalid-sct-length.der"}) {
    auto cert = std::make_unique<TJxCertificate>();
    cert->ImportFromFile(X509Vector(name));
    try {
      cert->GetExtensions();
      ADD_FAILURE() << name;
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongExtensionData) << name;
    }
  }
  // A version this library does not know keeps only its version.
  auto cert = std::make_unique<TJxCertificate>();
  cert->ImportFromFile(X509Vector("custom/invalid-sct-version.der"));
  const auto* ext = cert->GetExtensions().Find<TJxCertSignedCertificateTimestampListExtension>();
  ASSERT_NE(ext, nullptr);
  EXPECT_NE(ext->Timestamps().GetTimestamp(0)->Version, 0);
  // The encoded version counts from 0, so the text shows one more: a stored 1 reads "v2".
  // Comparing two characters is enough while that number has one digit.
  EXPECT_EQ(ext->GetText().substr(0, 2), "v" + std::to_string(ext->Timestamps().GetTimestamp(0)->Version + 1));
}

// Mutated extension values: a decode either succeeds or fails with
// EJxError, never anything else.
TEST(CertExtensions, MutatedValuesFailCleanly) {
  const json vectors = LoadVectors("certs/extensions.json");
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(39);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 40; ++round)
    for (const json& v : vectors["extensions"]) {
      TBytes value = FromHex(v["value"].get<std::string>());
      // An empty value has no position to edit, and the remainder by its size below would divide
      // by zero.
      if (value.empty()) continue;
      // One to three edits; each overwrites, removes or inserts one byte. An insertion goes before
      // an existing byte, so nothing is appended at the end.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        const size_t at = rng() % value.size();
        switch (rng() % 3) {
          case 0: value[at] = static_cast<uint8_t>(rng()); break;
          case 1: value.erase(value.begin() + static_cast<ptrdiff_t>(at)); break;
          default: value.insert(value.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        }
        // Leaves the edit loop once a removal has taken the last byte. The empty value is still
        // passed to the decoder below.
        if (value.empty()) break;
      }
      try {
        auto e = TJxExtensions::CreateExtension(v["oid"].get<std::string>(), value, false);
        (void)e->GetText();
        ++decoded;
      } catch (const EJxError&) {
        // Only EJxError counts as a refusal; another exception escapes the loop and fails the
        // test.
        ++refused;
      }
    }
  // Both results must occur, or the mutations would be exercising just one side of the decoder.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}
