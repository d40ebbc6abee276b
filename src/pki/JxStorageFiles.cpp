// File-system helpers of the storages (see the header).
#include "pki/JxStorageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "transport/JxUtils.h"

namespace zq::storagefile {

namespace {

// Closes a descriptor at the end of the scope.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    // A failed close goes unnoticed here, so a writer that must know its data arrived calls Close
    // instead.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // Closes now; false (errno set) when closing reports a failure.
  bool Close() {
    // Cleared before closing so that the destructor does not close it again, even after a failure.
    // A second Close returns true.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The name stays in the target's folder because rename cannot cross file systems: "/w/a.pem" gives
// "/w/.a.pem.tmp" and 16 hex digits.
std::string TempName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return folder + "." + base + ".tmp" + suffix;
}

bool WriteAll(int fd, const TBytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; on failure errno is
    // left for the caller.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void RaiseOSError(std::string_view what, const std::string& path, int error) {
  throw Exception(Format("%s \"%s\". %s", {what, path, std::strerror(error)}));
}

bool TryReadFile(const std::string& path, TBytes& data, int& error) {
  data.clear();
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  // Asking the open descriptor rather than the path ties the checks to the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) {
    error = errno;
    return false;
  }
  // Opening a folder read-only succeeds, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  // Checked before the buffer is sized, so that a huge file cannot force a huge allocation.
  if (st.st_size > kMaxStorageFileSize) {
    error = EFBIG;
    return false;
  }
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      data.clear();
      return false;
    }
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<size_t>(n);
  }
  // Drops the unread tail: if 100 bytes were expected and the file ended after 60, data holds 60
  // and the call still succeeds.
  data.resize(done);
  return true;
}

TBytes ReadFile(const std::string& path) {
  TBytes data;
  int error = 0;
  if (!TryReadFile(path, data, error)) RaiseOSError("Cannot open file", path, error);
  return data;
}

// Writes a temporary file and renames it over path, so a reader finds either the old content or
// the new, and a failure before the rename leaves the old file untouched.
void ReplaceFile(const std::string& path, const TBytes& data, bool secret) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = TempName(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    // Only a name collision is retried, with a new random name; the tenth collision (attempt 9)
    // raises.
    if (fd < 0 && (errno != EEXIST || attempt > 8)) RaiseOSError("Cannot create file", path, errno);
  }
  TFd file(fd);
  // The error number is passed by value because closing and unlinking may change errno before the
  // message is built.
  auto fail = [&](int error) {
    file.Close();
    ::unlink(temp.c_str());
    RaiseOSError("Cannot write file", path, error);
  };
  // Synced before the rename, so that after a crash path does not name a file whose content never
  // reached the disk.
  if (!WriteAll(file.Get(), data) || ::fsync(file.Get()) != 0) fail(errno);
  // Some file systems report a write error only on close, so this too is checked before the old
  // file is replaced.
  if (!file.Close()) {
    const int error = errno;
    ::unlink(temp.c_str());
    RaiseOSError("Cannot write file", path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    RaiseOSError("Cannot replace file", path, error);
  }
}

void CreateFolders(const std::string& folder) {
  if (folder.empty() || FolderExists(folder)) return;
  // Creates each level in turn: "a/b/c" makes "a", "a/b", then "a/b/c". Searching from 1 skips the
  // leading "/" of an absolute path.
  for (size_t pos = folder.find('/', 1); ; pos = folder.find('/', pos + 1)) {
    const std::string part = pos == std::string::npos ? folder : folder.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      RaiseOSError("Cannot create folder", part, errno);
    if (pos == std::string::npos) break;
  }
  // EEXIST is accepted above even when a plain file has the name; this check catches that for the
  // last part.
  if (!FolderExists(folder)) RaiseOSError("Cannot create folder", folder, ENOTDIR);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (FileExists(JoinPath(folder, name))) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  // Without this an empty folder would turn "a" into "/a", a path from the root instead of the
  // current folder.
  if (folder.empty()) return std::string(name);
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path.append(name);
  return path;
}

}  // namespace zq::storagefile
