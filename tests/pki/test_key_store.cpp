// The key store's start-up: the folder current at load time is the base of
// "." paths even after the working directory changes, the CRL cache folder
// follows HOME and does not exist without it, and the random generator
// reference is held between Initialize and Finalize.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/RunCommand.h"
#include "pki/JxKeyStore.h"

using namespace zq;
using namespace zqtest;

namespace {

// Restores the working directory and HOME, and re-runs the start-up.
class KeyStoreStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    const char* home = std::getenv("HOME");
    hadHome_ = home != nullptr;
    if (hadHome_) home_ = home;
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    if (hadHome_) {
      setenv("HOME", home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    FinalizeKeyStore();
    InitializeKeyStore();
  }
  std::string cwd_, home_;
  bool hadHome_ = false;
};

}  // namespace

TEST_F(KeyStoreStartup, StartupFolderIsTheLoadFolder) {
  const std::string folder = KeyStoreStartupFolder();
  EXPECT_FALSE(folder.empty());
  TempDir elsewhere;
  ASSERT_EQ(chdir(elsewhere.Path().c_str()), 0);
  FinalizeKeyStore();
  InitializeKeyStore();
  EXPECT_EQ(KeyStoreStartupFolder(), folder);
  EXPECT_EQ(ResolveStoragePath("."), folder);
  EXPECT_EQ(ResolveStoragePath("./keys"), folder + "/keys");
  EXPECT_EQ(ResolveStoragePath(".hidden"), folder + "/.hidden");
  EXPECT_EQ(ResolveStoragePath("/abs/path"), "/abs/path");
  EXPECT_EQ(ResolveStoragePath("relative"), "relative");
}

TEST_F(KeyStoreStartup, CrlCacheFolderFollowsHome) {
  setenv("HOME", "/home/someone", 1);
  FinalizeKeyStore();
  EXPECT_EQ(CRLCacheFolder(), "/home/someone/CRL");
  unsetenv("HOME");
  FinalizeKeyStore();
  EXPECT_EQ(CRLCacheFolder(), "");  // no cache, never "/CRL"
  setenv("HOME", "/", 1);
  FinalizeKeyStore();
  EXPECT_EQ(CRLCacheFolder(), "/CRL");  // HOME itself is the root: its CRL folder
}

TEST_F(KeyStoreStartup, RandomReference) {
  TRef<IJxRandom> r = KeyStoreRandom();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.get(), JxRandomGenerator().get());
  FinalizeKeyStore();
  EXPECT_TRUE(KeyStoreRandom());  // taken again on the next use
}
