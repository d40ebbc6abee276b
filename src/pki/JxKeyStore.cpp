// The key-store unit's start-up and shut-down (see the header).
#include "pki/JxKeyStore.h"

#include <unistd.h>

#include <mutex>

#include "pki/JxCryptoAPIStorage.h"
#include "transport/JxUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

struct TKeyStoreState {
  std::mutex lock;
  bool initialized = false;
  std::string loadFolder;  // captured at load, kept across Finalize/Initialize
  std::string startupFolder;
  std::string crlCacheFolder;
  TRef<IJxRandom> random;
};

// A function-local static is built on first use, so the load-time constants below can use it
// whatever order the program's units start in.
TKeyStoreState& State() {
  static TKeyStoreState state;
  return state;
}
const TProcessLockEntry kStateLockEntry(State().lock, TProcessLockRank::KeyStoreState);

std::string CurrentFolder() {
  std::string buffer(4096, '\0');
  // If the path cannot be read or does not fit in the buffer, "." stands in for it.
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The unit's initialisation at load time records the working folder, as the
// library's start-up does; the rest waits for the first use.
const bool kLoadFolderCaptured = [] {
  State().loadFolder = CurrentFolder();
  return true;
}();

}  // namespace

void InitializeKeyStore() {
  TKeyStoreState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.initialized) return;
  s.random = JxRandomGenerator();
  s.startupFolder = s.loadFolder.empty() ? CurrentFolder() : s.loadFolder;
  const std::string home = GetHomePath();
  // A home of "/home/u" gives "/home/u/CRL" and "/" gives "/CRL". Without a home the folder stays
  // empty.
  s.crlCacheFolder = home.empty() ? std::string() : home + (home.back() == '/' ? "CRL" : "/CRL");
  // This runs with the lock held, and the mutex is not recursive, so it must not call back into
  // the functions here that take it. The flag is set afterwards, so a failure lets the next call
  // try again.
  CreateSystemCertificateStores();
  s.initialized = true;
}

void FinalizeKeyStore() {
  FreeSystemCertificateStores();
  TKeyStoreState& s = State();
  // Declared outside the block so that the reference is released after the lock.
  TRef<IJxRandom> random;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    random.swap(s.random);
    s.startupFolder.clear();
    s.crlCacheFolder.clear();
    s.initialized = false;
  }
}

std::string KeyStoreStartupFolder() {
  InitializeKeyStore();
  std::lock_guard<std::mutex> guard(State().lock);
  return State().startupFolder;
}

std::string ResolveStoragePath(std::string_view path) {
  // Only paths starting with a dot are resolved. With the folder "/srv/app", "./keys" becomes
  // "/srv/app/keys" and "../keys" becomes "/srv/app/../keys".
  if (path.empty() || path.front() != '.') return std::string(path);
  std::string folder = KeyStoreStartupFolder();
  if (path == ".") return folder;
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + std::string(path);
}

std::string CRLCacheFolder() {
  InitializeKeyStore();
  std::lock_guard<std::mutex> guard(State().lock);
  return State().crlCacheFolder;
}

TRef<IJxRandom> KeyStoreRandom() {
  InitializeKeyStore();
  std::lock_guard<std::mutex> guard(State().lock);
  return State().random;
}

}  // namespace zq
