// File-system helpers of the storages that keep files (the folder storage,
// the wallet reader and the certificate-store stand-in's bundle files):
// bounded whole-file reads, replacing a file atomically, creating folders,
// listing a folder, and the operating-system error they raise.
//
// Invariants: a file is replaced by writing a temporary file in the same
// folder, flushing it to the disk and renaming it over the old one, so a
// reader sees the old or the new content, never a mix, and a failed write
// leaves the old file as it was (the temporary file is removed). Files that
// hold secrets are created with mode 0600; others with 0666 less the umask.
// Errors carry the operating system's text and the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/SysUtils.h"

namespace zq::storagefile {

// The most any storage reads of one file.
inline constexpr int64_t kMaxStorageFileSize = int64_t(256) << 20;

// Raises zq::Exception: what, the path in double quotes, then the text of
// the error number.
[[noreturn]] void RaiseOSError(std::string_view what, const std::string& path, int error);

// The whole file. False (with error set to errno, or EFBIG for a file over
// kMaxStorageFileSize) when it cannot be read.
bool TryReadFile(const std::string& path, TBytes& data, int& error);
// The same, raising "Cannot open file" with the system's text.
TBytes ReadFile(const std::string& path);

// Writes data to path through a temporary file and a rename (see the file
// comment); secret: mode 0600. Raises on any failure.
void ReplaceFile(const std::string& path, const TBytes& data, bool secret);

// Creates the folder and its missing parents; raises on failure.
void CreateFolders(const std::string& folder);

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);

// The names of the regular files (symbolic links followed) in a folder; an
// empty list when it cannot be read.
std::vector<std::string> ListFiles(const std::string& folder);

// folder + "/" + name, without doubling a trailing slash.
std::string JoinPath(const std::string& folder, std::string_view name);

}  // namespace zq::storagefile
