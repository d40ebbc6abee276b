// A loopback HTTP peer whose answers a test scripts, recording the exact
// bytes of every request it reads: each accepted connection runs the
// handler on a thread of its own. Used as the origin server, as a CONNECT
// proxy and as the "recording server" of the request tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zqtest {

class ScriptedServer;

class ScriptedConnection {
 public:
  ScriptedConnection(int fd, ScriptedServer* server) : fd_(fd), server_(server) {}

  // One request: the head and a body framed by Content-Length or chunked
  // coding, exactly as received; nothing when the peer closed or went
  // quiet for timeoutMs.
  std::optional<std::string> ReadRequest(int timeoutMs = 5000);
  // The head only (up to the empty line).
  std::optional<std::string> ReadHead(int timeoutMs = 5000);
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits until the peer closes (true) or timeoutMs passes.
  bool WaitPeerClosed(int timeoutMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char c[4096];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
      buf_.append(c, static_cast<size_t>(n));
    }
  }
  void Close() {
    ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }

 private:
  bool Fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c[16384];
    const ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }
  // Bytes up to and including the next line end, consumed.
  std::optional<std::string> Line(int timeoutMs) {
    size_t p;
    while ((p = buf_.find("\r\n")) == std::string::npos)
      if (!Fill(timeoutMs)) return std::nullopt;
    std::string line = buf_.substr(0, p + 2);
    buf_.erase(0, p + 2);
    return line;
  }
  std::optional<std::string> Take(size_t n, int timeoutMs) {
    while (buf_.size() < n)
      if (!Fill(timeoutMs)) return std::nullopt;
    std::string s = buf_.substr(0, n);
    buf_.erase(0, n);
    return s;
  }

  int fd_;
  ScriptedServer* server_;
  std::string buf_;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(ScriptedConnection& connection, int index)>;

  explicit ScriptedServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 128);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    acceptThread_.join();
    ::close(fd_);
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  int port() const { return port_; }
  std::string Origin() const {
    return std::string("http://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_);
  }
  std::string Url(std::string_view path) const { return Origin() + std::string(path); }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  int ConnectionCount() const { return connections_.load(); }
  void Record(const std::string& request) {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(request);
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int index = connections_++;
      std::lock_guard<std::mutex> g(lock_);
      open_.push_back(c);
      threads_.emplace_back([this, c, index] {
        ScriptedConnection connection(c, this);
        try {
          handler_(connection, index);
        } catch (...) {
        }
        {
          std::lock_guard<std::mutex> g2(lock_);
          std::erase(open_, c);
        }
        ::close(c);
      });
    }
  }

  Handler handler_;
  bool ipv6_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

inline std::optional<std::string> ScriptedConnection::ReadHead(int timeoutMs) {
  size_t p;
  while ((p = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(timeoutMs)) return std::nullopt;
  std::string head = buf_.substr(0, p + 4);
  buf_.erase(0, p + 4);
  return head;
}

inline std::optional<std::string> ScriptedConnection::ReadRequest(int timeoutMs) {
  auto head = ReadHead(timeoutMs);
  if (!head) return std::nullopt;
  std::string lower = *head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string request = *head;
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      auto sizeLine = Line(timeoutMs);
      if (!sizeLine) return std::nullopt;
      request += *sizeLine;
      const size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        for (;;) {
          auto trailer = Line(timeoutMs);
          if (!trailer) return std::nullopt;
          request += *trailer;
          if (*trailer == "\r\n") break;
        }
        break;
      }
      auto data = Take(size + 2, timeoutMs);
      if (!data) return std::nullopt;
      request += *data;
    }
  } else if (size_t cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
    const size_t size = std::stoul(lower.substr(cl + 18));
    auto body = Take(size, timeoutMs);
    if (!body) return std::nullopt;
    request += *body;
  }
  server_->Record(request);
  return request;
}

// A whole answer with a Content-Length body.
inline std::string Answer(std::string_view status, std::string_view body = {}, std::string_view fields = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace zqtest
