// Helpers of the key-file tests: files in and out, keys imported from
// files or texts, exports as text, and the external tools (openssl,
// ssh-keygen, puttygen) run on a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/RunCommand.h"
#include "crypto/ErrorCodeOf.h"
#include "pki/JxKey.h"
#include "support/CLRClasses.h"

namespace zqtest {

inline zq::TBytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return zq::TBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  const zq::TBytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

inline void WriteBytes(const std::string& path, const zq::TBytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, zq::TBytes(text.begin(), text.end()));
}

// The key of a file (any format the detection knows).
inline std::unique_ptr<zq::TJxKey> ImportFile(const std::string& path, const std::string& password = {}) {
  auto key = std::make_unique<zq::TJxKey>();
  key->ImportFromFile(path, password);
  return key;
}

// The key of a text or byte string, with the comment it carries.
inline std::unique_ptr<zq::TJxKey> ImportData(const zq::TBytes& data, const std::string& password = {},
                                              std::string* comment = nullptr) {
  zq::MemoryStream stream;
  stream.Write(data, 0, static_cast<int64_t>(data.size()));
  stream.SetPosition(0);
  auto key = std::make_unique<zq::TJxKey>();
  std::string c;
  key->ImportFromStream(stream, password, c);
  if (comment) *comment = c;
  return key;
}

inline std::unique_ptr<zq::TJxKey> ImportText(const std::string& text, const std::string& password = {},
                                              std::string* comment = nullptr) {
  return ImportData(zq::TBytes(text.begin(), text.end()), password, comment);
}

inline zq::TBytes ExportBytes(zq::TJxKey& key, bool publicOnly, zq::TJxKeyFormat format,
                              const std::string& passphrase = {},
                              zq::TJxSymmetricAlgorithm cipher = zq::TJxSymmetricAlgorithm::saAES256_cbc,
                              const std::string& comment = {}) {
  zq::MemoryStream stream;
  key.ExportTo(stream, publicOnly, passphrase, cipher, format, comment);
  return zq::TBytes(stream.GetBuffer().begin(), stream.GetBuffer().begin() + stream.Length());
}

inline std::string ExportText(zq::TJxKey& key, bool publicOnly, zq::TJxKeyFormat format,
                              const std::string& passphrase = {},
                              zq::TJxSymmetricAlgorithm cipher = zq::TJxSymmetricAlgorithm::saAES256_cbc,
                              const std::string& comment = {}) {
  const zq::TBytes b = ExportBytes(key, publicOnly, format, passphrase, cipher, comment);
  return std::string(b.begin(), b.end());
}

// A protected key file read with a wrong password gives the one
// wrong-password error, and read without one "Password not specified".
inline void ExpectPasswordErrors(const std::string& path) {
  try {
    ImportFile(path, "not the password");
    ADD_FAILURE() << "a wrong password was taken: " << path;
  } catch (const zq::EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), zq::seBrokenKey) << path;
    EXPECT_STREQ(e.what(), zq::TJxKey::WrongPasswordMessage()) << path;
  }
  EXPECT_EQ(CodeOf([&] { ImportFile(path); }), zq::sePasswordNotSpecified) << path;
}

// Runs a shell command in dir; true when it exits with 0. Standard error is
// dropped.
inline bool RunIn(const TempDir& dir, const std::string& command) {
  return RunCommand("cd '" + dir.Path() + "' && " + command + " 2>/dev/null").status == 0;
}

// The same, answering what it printed (empty on failure).
inline std::string OutputIn(const TempDir& dir, const std::string& command) {
  const CommandResult r = RunCommand("cd '" + dir.Path() + "' && " + command + " 2>/dev/null");
  return r.status == 0 ? r.output : std::string();
}

}  // namespace zqtest
