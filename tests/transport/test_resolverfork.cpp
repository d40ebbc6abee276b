// A fork while threads resolve names: the fork does not wait for a look-up
// that waits on a name server, and a child resolves names as any process
// does. The name server is a UDP socket on a loopback address that takes
// queries and never answers. The machine's resolver configuration is not
// touched: the scenario runs in a process of its own with a private mount
// namespace (root only, the way CI runs), where a resolv.conf naming that
// socket and a hosts file are bound over the real ones; where such a
// namespace cannot be made the test is skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/ZqVioTcp.h"

using namespace zq;

namespace {

// A runner that could not make its namespace or its name server exits so.
constexpr int kCannotSetUp = 77;
constexpr auto kChildDeadline = std::chrono::seconds(20);
constexpr int kForks = 35;

// The sanitizer runtime's allocator takes no care of fork(): a child forked
// while another thread allocates may wait on its lock for good. Threads that
// resolve without pause beside the forks therefore run in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBusyResolvers = 0;
#else
constexpr int kBusyResolvers = 3;
#endif

struct TScenario {
  std::string nameServer;  // a loopback address; the name server listens on its port 53
  std::string resolvConf;
  std::string hosts;
};

// What the runner reports through its pipe.
struct TOutcome {
  int forks = 0;
  int exited0 = 0;
  int hung = 0;
  int failed = 0;
  int forksWhileLookingUp = 0;  // forks that returned while the look-up still waited
  double maxForkMs = 0;
  double medianForkMs = 0;
};

bool Resolves(const std::string& host, TIPVersion version, const char* expected) {
  TZqSockAddr first;
  if (ResolveFirstAddress(host, version, first) != 0) return false;
  return !expected || first.HostText() == expected;
}

// In a grandchild: the names its parent's threads were resolving at the
// fork, and a numeric host.
int ChildResolves() {
  const bool ok = Resolves("zq-fork-child.test", TIPVersion::ivIPv4, "127.0.0.1") &&
                  Resolves("localhost", TIPVersion::ivIPBoth, nullptr) &&
                  Resolves("127.0.0.1", TIPVersion::ivIPv4, "127.0.0.1") &&
                  Resolves("::1", TIPVersion::ivIPv6, "::1");
  return ok ? 0 : 1;
}

// Waits for pid until the deadline; kills it there. True when it exited 0.
bool Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& hung) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      hung = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The runner: makes the namespace and the silent name server, starts a
// look-up that waits on it, forks while that waits, and reports.
[[noreturn]] void RunScenario(const TScenario& s, int reportFd) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(s.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      mount(s.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    _exit(kCannotSetUp);
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, s.nameServer.c_str(), &at.sin_addr);
  if (silent < 0 || bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) _exit(kCannotSetUp);

  std::atomic<bool> lookUpOver{false};
  std::thread([&lookUpOver] {
    TZqSockAddr first;
    ResolveFirstAddress("zq-silent-name.invalid", TIPVersion::ivIPBoth, first);
    lookUpOver = true;
  }).detach();
  // The look-up is under way once its first query arrives (never answered).
  pollfd query{silent, POLLIN, 0};
  if (poll(&query, 1, 10000) != 1) _exit(kCannotSetUp);

  std::atomic<bool> stop{false};
  for (int i = 0; i < kBusyResolvers; ++i)
    std::thread([&stop, i] {
      while (!stop.load()) Resolves(i % 2 ? "localhost" : "zq-fork-child.test", TIPVersion::ivIPBoth, nullptr);
    }).detach();

  TOutcome out;
  std::vector<double> waits;
  // Forks until kForks are made or the look-up ends (it gives up after 30 s).
  for (int i = 0; i < kForks && !lookUpOver.load(); ++i) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(ChildResolves());
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (pid < 0) continue;
    if (!lookUpOver.load()) ++out.forksWhileLookingUp;
    ++out.forks;
    bool hung = false;
    if (Reap(pid, std::chrono::steady_clock::now() + kChildDeadline, hung))
      ++out.exited0;
    else
      ++(hung ? out.hung : out.failed);
  }
  stop = true;
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    out.maxForkMs = waits.back();
    out.medianForkMs = waits[waits.size() / 2];
  }
  const bool written = write(reportFd, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  // The look-up still waits on the name server: leave without it.
  _exit(written ? 0 : 1);
}

std::string WriteFile(const std::string& dir, const char* name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(ResolverFork, AForkDoesNotWaitForASilentNameServerAndChildrenResolve) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace and a name server on port 53";
  char dirTemplate[] = "/tmp/zq-resolverfork-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> octet(2, 254);
  TScenario s;
  s.nameServer = "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
                 std::to_string(octet(random));
  // The look-up waits 30 s (the longest the resolver allows) for an answer
  // that never comes.
  s.resolvConf = WriteFile(dir, "resolv.conf", "nameserver " + s.nameServer + "\noptions timeout:30 attempts:1\n");
  s.hosts = WriteFile(dir, "hosts", "127.0.0.1 localhost zq-fork-child.test\n::1 localhost ip6-localhost\n");

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    close(report[0]);
    RunScenario(s, report[1]);
  }
  close(report[1]);
  TOutcome out;
  const ssize_t got = read(report[0], &out, sizeof out);
  close(report[0]);
  int status = 0;
  waitpid(runner, &status, 0);
  std::remove(s.resolvConf.c_str());
  std::remove(s.hosts.c_str());
  rmdir(dir.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSetUp)
    GTEST_SKIP() << "no private mount namespace with a name server on " << s.nameServer << ":53";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "runner status " << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out));
  std::printf("forks: %d (%d while the look-up waited), fork wait max %.2f ms, median %.2f ms\n", out.forks,
              out.forksWhileLookingUp, out.maxForkMs, out.medianForkMs);
  EXPECT_GE(out.forks, 5);
  EXPECT_EQ(out.hung, 0);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.exited0, out.forks);
  // The forks came while the look-up waited on the name server, and none
  // waited for it (that would take its whole 30 s time-out).
  EXPECT_GE(out.forksWhileLookingUp, 1);
  EXPECT_LT(out.maxForkMs, 5000.0);
}
