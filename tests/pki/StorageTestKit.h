// What the storage tests share: the fixture folder make_storage_fixtures.sh
// builds with openssl once per build tree (keys, certificates, a CRL,
// PKCS#12 files in every form the tests read, auto-login wallets), and
// running this test program again as a child process (a fresh process for
// round trips, another user for permission cases). Files are loaded with
// the key-file and certificate test kits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/MessageOf.h"
#include "common/RunCommand.h"
#include "crypto/ErrorCodeOf.h"
#include "pki/CertTestKit.h"
#include "pki/JxFileStorage.h"
#include "pki/KeyFileTestKit.h"

namespace zqtest {

// The fixture folder (made once per build tree); a child process
// (RunChildTests) uses its parent's.
inline const std::string& StorageFixtures() {
  static const std::string folder = [] {
    if (const char* parent = std::getenv("ZQ_STORAGE_FIXTURES")) return std::string(parent);
    if (!HaveTool("openssl")) return std::string();
    return FixtureFolder("tests/pki/make_storage_fixtures.sh", "storage-fixtures");
  }();
  return folder;
}

#define ZQ_REQUIRE_STORAGE_FIXTURES() \
  if (zqtest::StorageFixtures().empty()) GTEST_SKIP() << "openssl is not installed"

inline std::string Fixture(const std::string& relative) { return StorageFixtures() + "/" + relative; }

// Adds a detached item to a list, which owns it from then on.
template <class T>
T* AddTo(zq::TJxStorageList* list, std::unique_ptr<T> item, const std::string& name) {
  item->SetName(name);
  list->Add(item.get());
  return item.release();
}

// Runs the tests matching filter in a new process of this program, with
// the environment variable ZQ_STORAGE_CHILD set to value (a child test
// skips itself without it). prefix goes before the command (for example
// setpriv to run as another user).
inline CommandResult RunChildTests(const std::string& filter, const std::string& value,
                                   const std::string& prefix = {}) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return RunCommand(prefix + " env ZQ_STORAGE_CHILD='" + value + "' ZQ_STORAGE_FIXTURES='" + StorageFixtures() +
                    "' '" + std::string(self, static_cast<size_t>(n)) + "' --gtest_filter='" + filter + "' 2>&1");
}

// The value handed to a child test, or empty in the parent.
inline std::string ChildValue() {
  const char* v = std::getenv("ZQ_STORAGE_CHILD");
  return v ? v : "";
}

#define ZQ_CHILD_ONLY() \
  if (zqtest::ChildValue().empty()) GTEST_SKIP() << "run by its parent test only"

}  // namespace zqtest
