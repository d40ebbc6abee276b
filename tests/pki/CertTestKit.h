// What the certificate tests share: the certificate corpora they read (the
// x509 folder of python3-cryptography-vectors, the chains openssl builds
// through make_chains.sh), loading certificates and CRLs, and openssl as the
// oracle.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/RunCommand.h"
#include "pki/JxCRL.h"
#include "support/ZqBase64.h"

namespace zqtest {

// A file of the x509 corpus of python3-cryptography-vectors.
inline std::string X509Vector(const std::string& relative) {
  return "/usr/lib/python3/dist-packages/cryptography_vectors/x509/" + relative;
}
inline bool HaveX509Vectors() { return std::filesystem::exists(X509Vector("PKITS_data/ReadMe.txt")); }

#define ZQ_REQUIRE_X509_VECTORS() \
  if (!zqtest::HaveX509Vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed"
#define ZQ_REQUIRE_OPENSSL() \
  if (!zqtest::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed"

inline std::unique_ptr<zq::TJxCertificate> LoadCertificate(const std::string& path) {
  auto c = std::make_unique<zq::TJxCertificate>();
  c->ImportFromFile(path);
  return c;
}

inline std::shared_ptr<zq::TJxCRL> LoadCRL(const std::string& path) {
  auto c = std::make_shared<zq::TJxCRL>();
  c->ImportFromFile(path);
  return c;
}

// The chains of make_chains.sh, built once for the build tree (a changed
// script builds afresh).
inline const std::string& ChainFolder() {
  static const std::string folder = [] {
    if (!HaveTool("openssl") || !HaveTool("faketime")) return std::string();
    return FixtureFolder("tests/pki/make_chains.sh", "cert-chains", {"tests/pki/make_decoys.py"});
  }();
  return folder;
}

#define ZQ_REQUIRE_CHAINS()                                                      \
  if (zqtest::ChainFolder().empty()) GTEST_SKIP() << "openssl or faketime is missing"

inline std::string ChainFile(const std::string& name) { return ChainFolder() + "/" + name; }

// Certificates by name from the chain folder (name without ".pem"), loaded
// once and kept for the test program.
inline zq::TJxCertificate* ChainCert(const std::string& name) {
  static std::map<std::string, std::unique_ptr<zq::TJxCertificate>> loaded;
  auto& slot = loaded[name];
  if (!slot) slot = LoadCertificate(ChainFile(name + ".pem"));
  return slot.get();
}

// Runs one test of this program in a child whose clock faketime sets to
// the given second since 1970 (UTC), with extra environment settings
// ("NAME=value ..."); the child's output and exit status. The clock starts
// at that second and runs on, unless `frozen`: a check a second or two from
// an edge needs the clock to stay put, since a sanitizer process on a busy
// machine can take seconds to reach it.
inline CommandResult RunAtTime(const std::string& epoch, const std::string& testFilter, const std::string& env,
                               bool frozen = false) {
  // libfaketime is preloaded: a sanitizer build must not insist on coming
  // first.
  return RunCommand("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 FAKETIME_FMT=%s " + env +
                    " faketime -f '" + (frozen ? "" : "@") + epoch + "' /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=" + testFilter + " 2>&1");
}

// The RSA private key of a chain file, read from the PKCS#1 form openssl
// converts it to.
inline std::unique_ptr<zq::TJxKey> ChainPrivateKey(const std::string& keyName) {
  const std::string pkcs1 = RunCapture("openssl rsa -in " + ChainFile(keyName) + " -traditional 2>/dev/null");
  const size_t begin = pkcs1.find('\n') + 1, end = pkcs1.find("-----END");
  zq::TBytes b64;
  for (size_t i = begin; i < end; ++i)
    if (!std::isspace(static_cast<unsigned char>(pkcs1[i]))) b64.push_back(static_cast<uint8_t>(pkcs1[i]));
  zq::TJxASN1Compiler asn;
  EXPECT_TRUE(asn.Parse(zq::asn1_RSA_PRIVATE_KEY_PKCS1_DESC, zq::TBase64::Decode(b64))) << keyName;
  auto big = [&](const char* n) { return zq::TBigInteger::CreateFromBytes(asn.GetLexem(n)->GetAsBigInteger()); };
  zq::TJxRSAParameters p;
  p.PubMod = big("PubMod");
  p.PubExp = big("PubExp");
  p.D = big("D");
  p.P = big("P");
  p.Q = big("Q");
  p.U = big("U");
  auto key = std::make_unique<zq::TJxKey>();
  key->ImportRSAParameters(p);
  return key;
}

// A CRL callback answering from a map of URL to list, recording what it was
// asked. byUrl may hold the DER of a list instead (Serve): one that does not
// decode is answered as ObtainCRL answers a download of it, by raising
// seWrongCRLContext.
struct CRLSource {
  std::map<std::string, std::shared_ptr<zq::TJxCRL>> byUrl;
  std::map<std::string, zq::TBytes> undecodable;
  std::vector<std::string> asked;
  std::vector<bool> downloadsAllowed;

  void Serve(const std::string& url, const zq::TBytes& der) {
    auto crl = std::make_shared<zq::TJxCRL>();
    try {
      crl->SetRawData(der);
      byUrl[url] = crl;
    } catch (const zq::EJxError&) {
      undecodable[url] = der;
    }
  }

  zq::TJxObtainCRLEvent Event() {
    return [this](zq::TJxCertificate*, zq::TJxCertificate*, zq::TJxGeneralNames& names, bool, bool allowDownload) {
      for (int i = 0; i < names.GetCount(); ++i) {
        asked.push_back(names.GetGeneralName(i)->Value);
        downloadsAllowed.push_back(allowDownload);
        auto it = byUrl.find(names.GetGeneralName(i)->Value);
        if (it != byUrl.end()) return it->second;
        if (undecodable.count(names.GetGeneralName(i)->Value)) throw zq::EJxError(zq::seWrongCRLContext);
      }
      return std::shared_ptr<zq::TJxCRL>();
    };
  }
};

}  // namespace zqtest
