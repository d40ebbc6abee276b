// The shared pieces of the key-file units (see JxKeyFiles.h).
#include "pki/JxKeyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/JxRNG.h"
#include "crypto/JxSignatureSupport.h"
#include "pki/JxKey.h"

namespace zq {

namespace keyfile {

std::string PemLine(std::string_view beginOrEnd, std::string_view label) {
  std::string s = "-----";
  s.append(beginOrEnd).append(" ").append(label).append("-----");
  return s;
}

std::string SSH2Line(std::string_view beginOrEnd, std::string_view label) {
  std::string s = "---- ";
  s.append(beginOrEnd).append(" ").append(label).append(" ----");
  return s;
}

// Empty lines inside the text are kept: "a", LF, LF, "b" gives three lines, the middle one empty.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The result points into text and is valid only as long as its characters are. Text made of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// substr cuts at the end of a short text, so a text shorter than the prefix compares unequal
// without raising.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

TBytes ParseHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw EJxError(seBrokenKey);
  };
  TBytes out;
  out.reserve(hex.size() / 2);
  // Stops when no full pair is left: "4fa" gives the single byte 0x4F, and its last character is
  // not even checked.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return out;
}

std::string BytesToLowerHex(const TBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

void RaiseWrongPassword() { throw EJxError(std::string(TJxKey::WrongPasswordMessage()), seBrokenKey); }

// The two error codes let a caller tell a missing password from a wrong one.
void RaiseDecryptionFailed(std::string_view password) {
  if (password.empty()) throw EJxError(sePasswordNotSpecified);
  RaiseWrongPassword();
}

TBytes RandomBytes(size_t count) {
  TRef<IJxRandom> random = JxRandomGenerator();
  // The array starts out as zeros, so going on without a generator would hand out predictable keys
  // and IVs.
  if (!random) throw Exception("Internal Error");
  TBytes b(count);
  if (count) FillRandom(random.get(), b.data(), count);
  return b;
}

TBigInteger BigOf(TJxLexemInfo* node) { return TBigInteger::CreateFromBytes(node->GetAsBigInteger()); }

bool ParseDER(TJxASN1Compiler& asn, TJxASN1Description description, std::span<const uint8_t> data) {
  if (data.empty()) return false;
  try {
    return asn.Parse(description, data);
  } catch (const EJxError& e) {
    // Only these two codes mean that the data does not fit the description; any other error is
    // passed on.
    if (e.ErrorCode() == seWrongDataFormat || e.ErrorCode() == seCannotConvert) return false;
    throw;
  }
}

TBytes ReadKeyFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception(Format("Cannot open file \"%s\". %s", {fileName, std::strerror(errno)}));
  TBytes data;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int error = errno;
      ::close(fd);
      throw Exception(Format("Cannot read file \"%s\". %s", {fileName, std::strerror(error)}));
    }
    if (n == 0) break;
    // Cuts the last chunk at the limit: with 100 bytes of room left, a read of 65536 adds just
    // 100.
    const size_t take = std::min<size_t>(static_cast<size_t>(n), static_cast<size_t>(kMaxKeyFileSize) - data.size());
    data.insert(data.end(), buffer, buffer + take);
    if (data.size() >= static_cast<size_t>(kMaxKeyFileSize)) break;
  }
  ::close(fd);
  return data;
}

// The old content is gone once open succeeds, so a write failing later leaves a partial file.
void WriteKeyFile(const std::string& fileName, const TBytes& bytes, bool secret) {
  const mode_t mode = secret ? 0600 : 0644;
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // Raises in every case, so the code after a call runs only on success. It reads errno first and
  // closes the descriptor only if there is one.
  auto fail = [&](const char* what) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw Exception(Format("Cannot %s file \"%s\". %s", {what, fileName, std::strerror(error)}));
  };
  if (fd < 0) fail("create");
  // O_CREAT's mode applies only to a new file; an existing one is narrowed
  // before the key goes into it.
  if (secret && ::fchmod(fd, 0600) != 0) fail("create");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close. The descriptor must not be closed a
  // second time, so this does not go through fail.
  if (::close(fd) != 0) {
    const int error = errno;
    throw Exception(Format("Cannot write file \"%s\". %s", {fileName, std::strerror(error)}));
  }
}

}  // namespace keyfile

}  // namespace zq
