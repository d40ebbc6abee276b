// Helpers of the cipher tests: the message of a raised exception, one-call
// encryption of a copy, AEAD seal and open through the authenticated mode,
// and running a check once on the processor's accelerated code and once on
// the portable code.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "crypto/JxCipher.h"
#include "crypto/JxCipherAccel.h"
#include "common/Vectors.h"

namespace zqtest {

inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zq::Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

inline zq::TBytes EncryptedCopy(zq::TSymmetricAlgorithm& c, zq::TBytes data) {
  c.Encrypt(data.data(), data.data(), static_cast<int32_t>(data.size()));
  return data;
}

inline zq::TBytes DecryptedCopy(zq::TSymmetricAlgorithm& c, zq::TBytes data) {
  c.Decrypt(data.data(), data.data(), static_cast<int32_t>(data.size()));
  return data;
}

// Runs f with the accelerated code (when the processor has it) and with
// the portable code; `label` names the pass for failure messages.
inline void OnEveryPath(const std::function<void(const char* label)>& f) {
  zq::cipheraccel::ForcePortable(false);
  f("accelerated");
  zq::cipheraccel::ForcePortable(true);
  f("portable");
  zq::cipheraccel::ForcePortable(false);
}

// Authenticated encryption in mode 3: ciphertext, tag into `tag`.
inline zq::TBytes Seal(zq::TSymmetricAlgorithm& c, const zq::TBytes& key, const zq::TBytes& iv,
                       const zq::TBytes& aad, const zq::TBytes& plain, zq::TBytes& tag) {
  c.SetMode(zq::TSymmetricAlgorithm::ModeAuthenticated);
  c.SetKey(key);
  c.SetIVBytes(iv);
  c.SetAAD(aad);
  zq::TBytes out = EncryptedCopy(c, plain);
  tag = c.GetTag();
  return out;
}

// Authenticated decryption out of place; false when the cipher refuses the
// IV or the tag. On refusal `plain` must come back as it went in.
inline bool Open(zq::TSymmetricAlgorithm& c, const zq::TBytes& key, const zq::TBytes& iv, const zq::TBytes& aad,
                 const zq::TBytes& cipher, const zq::TBytes& tag, zq::TBytes& plain) {
  c.SetMode(zq::TSymmetricAlgorithm::ModeAuthenticated);
  c.SetKey(key);
  try {
    if (iv.empty()) c.SetIV(iv.data(), 0, 0);
    c.SetIVBytes(iv);
  } catch (const zq::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Initialization Vector");
    return false;
  }
  c.SetAAD(aad);
  c.SetTag(tag.data(), 0, static_cast<int32_t>(tag.size()));
  const zq::TBytes before(cipher.size(), 0xEE);
  plain = before;
  try {
    c.Decrypt(cipher.data(), plain.data(), static_cast<int32_t>(cipher.size()));
  } catch (const zq::Exception& e) {
    EXPECT_STREQ(e.what(), "Encrypted data is corrupt");
    EXPECT_EQ(plain, before) << "output written before the tag was checked";
    return false;
  }
  return true;
}

// Every case of a Wycheproof AEAD file on the cipher `make` creates: valid
// cases open to their message and seal to their ciphertext and tag, invalid
// ones are refused.
inline void CheckWycheproofAead(const json& v, const std::function<zq::TSymmetricAlgorithm*()>& make,
                                const char* path) {
  int checked = 0;
  for (const auto& g : v.at("testGroups"))
    for (const auto& t : g.at("tests")) {
      const zq::TBytes key = FromHex(t.at("key").get<std::string>()), iv = FromHex(t.at("iv").get<std::string>()),
                       aad = FromHex(t.at("aad").get<std::string>()), msg = FromHex(t.at("msg").get<std::string>()),
                       ct = FromHex(t.at("ct").get<std::string>()), tag = FromHex(t.at("tag").get<std::string>());
      const bool valid = t.at("result") == "valid";
      std::unique_ptr<zq::TSymmetricAlgorithm> d(make()), e(make());
      zq::TBytes plain, sealedTag;
      ASSERT_EQ(Open(*d, key, iv, aad, ct, tag, plain), valid) << path << " tcId " << t.at("tcId");
      if (valid) {
        ASSERT_EQ(plain, msg) << path << " tcId " << t.at("tcId");
        ASSERT_EQ(Seal(*e, key, iv, aad, msg, sealedTag), ct) << path << " tcId " << t.at("tcId");
        ASSERT_EQ(sealedTag, tag) << path << " tcId " << t.at("tcId");
      }
      ++checked;
    }
  EXPECT_EQ(checked, v.at("numberOfTests").get<int>());
}

}  // namespace zqtest
