// What the CMS tests share: the messages tests/pki/make_cms.sh writes with
// openssl, python3-asn1crypto and python3-cryptography (made once per build
// tree), their bytes, and the certificates with their private keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/RunCommand.h"
#include "crypto/ErrorCodeOf.h"
#include "pki/JxCMS.h"
#include "pki/RsaDer.h"

namespace zqtest {

inline const std::string& CmsFolder() {
  static const std::string folder = [] {
    if (!HaveTool("openssl")) return std::string();
    return FixtureFolder("tests/pki/make_cms.sh", "cms-messages", {"tests/pki/make_cms.py"});
  }();
  return folder;
}

#define ZQ_REQUIRE_CMS() \
  if (zqtest::CmsFolder().empty()) GTEST_SKIP() << "openssl, python3-asn1crypto or python3-cryptography is missing"

inline std::string CmsFile(const std::string& name) { return CmsFolder() + "/" + name; }
inline zq::TBytes CmsBytes(const std::string& name) { return ReadFileBytes(CmsFile(name)); }

// The certificate name.pem; with withKey its RSA private key (name.pkcs1.der)
// joins it.
inline std::unique_ptr<zq::TJxCertificate> CmsCertificate(const std::string& name, bool withKey = false) {
  auto c = std::make_unique<zq::TJxCertificate>();
  c->ImportFromFile(CmsFile(name + ".pem"));
  if (withKey) {
    zq::TJxRSAParameters p;
    EXPECT_TRUE(RSAParametersFromPKCS1(CmsBytes(name + ".pkcs1.der"), p)) << name;
    zq::TJxKey key;
    key.ImportRSAParameters(p);
    c->GetKey()->Assign(key);
  }
  return c;
}

// The code and message of the EJxError an action raises (seSuccess and
// empty for none).
template <class F>
std::pair<zq::TJxErrorCode, std::string> ErrorOf(F&& f) {
  try {
    f();
  } catch (const zq::EJxError& e) {
    return {e.ErrorCode(), e.what()};
  }
  return {zq::seSuccess, std::string()};
}

}  // namespace zqtest
