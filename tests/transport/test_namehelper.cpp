// The name helper's answer, read back: what the helper writes for a list of
// addresses and for failures, answers that are malformed in each part, a
// mutation loop over a good answer and over a request, look-ups through the
// real helper program (built beside this test program) checked against the
// C library's own answer in this process, and stand-ins for the helper
// that misbehave (scripts written here). The hosts file read in place: a
// table of files and switches, and a mutation loop whose every answer is
// checked against the C library reading the same file (in a private mount
// namespace, where one can be made).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport/ZqNameHelper.h"

using namespace zq;

namespace {

std::string Text(const TLookedUpAddress& a) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (a.addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, buffer, sizeof buffer);
  else if (a.addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr, buffer, sizeof buffer);
  return buffer;
}

// The C library's own answer in this process, as texts.
std::vector<std::string> LookedUpHere(const char* node, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_flags = flags;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::vector<std::string> texts;
  if (::getaddrinfo(node, node ? nullptr : "0", &hints, &list) != 0) return texts;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    TLookedUpAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    texts.push_back(Text(a));
  }
  ::freeaddrinfo(list);
  return texts;
}

// The processes this one has started and not yet reaped.
std::set<int> Children() {
  std::set<int> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return pids;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    int pid;
    while (list >> pid) pids.insert(pid);
  }
  ::closedir(tasks);
  return pids;
}

// Whether pid has ended and waits for its parent's reaper.
bool Zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

}  // namespace

TEST(NameHelper, AnAnswerReadsBackAsTheAddressesItWasWrittenFrom) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  v6.sin6_scope_id = 3;
  addrinfo second{};
  second.ai_family = AF_INET6;
  second.ai_addrlen = sizeof v6;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  addrinfo first{};
  first.ai_family = AF_INET;
  first.ai_addrlen = sizeof v4;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  first.ai_next = &second;

  std::vector<TLookedUpAddress> out;
  ASSERT_EQ(DecodeNameHelperAnswer(EncodeNameHelperAnswer(0, 0, &first), out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Text(out[0]), "192.0.2.7");
  EXPECT_EQ(out[0].len, sizeof(sockaddr_in));
  EXPECT_EQ(Text(out[1]), "fe80::1");
  EXPECT_EQ(out[1].len, sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&out[1].addr)->sin6_scope_id, 3u);

  // Failures carry no address: the resolver's code, or errno for a system
  // error; a success that left no address is no success.
  EXPECT_EQ(DecodeNameHelperAnswer(EncodeNameHelperAnswer(EAI_NONAME, 0, nullptr), out), EAI_NONAME);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(DecodeNameHelperAnswer(EncodeNameHelperAnswer(EAI_SYSTEM, EMFILE, nullptr), out), EMFILE);
  EXPECT_EQ(DecodeNameHelperAnswer(EncodeNameHelperAnswer(0, 0, nullptr), out), EAI_NONAME);
}

TEST(NameHelper, MalformedAnswersAreFailuresWithoutAddresses) {
  const TBytes one = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 127, 0, 0, 1};
  std::vector<TLookedUpAddress> out;
  ASSERT_EQ(DecodeNameHelperAnswer(one, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Text(out[0]), "127.0.0.1");

  auto with = [&one](size_t at, uint8_t value) {
    TBytes b = one;
    b[at] = value;
    return b;
  };
  TBytes trailing = one;
  trailing.push_back(0);
  const TBytes systemWithoutErrno = {0xf5, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0};  // EAI_SYSTEM, errno 0
  const std::vector<TBytes> cases = {
      {},                                              // nothing written
      TBytes(one.begin(), one.begin() + 10),           // the count cut short
      TBytes(one.begin(), one.end() - 1),              // the address cut short
      trailing,                                        // a byte after the last address
      with(10, 5),                                     // a kind neither 4 nor 6
      with(8, 2),                                      // more addresses counted than written
      with(0, 0xfe),                                   // a code the resolver never gives
      with(3, 0xff),                                   // a failure that names an address
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                  // a success with none
      systemWithoutErrno,
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    out.assign(1, TLookedUpAddress{});
    EXPECT_EQ(DecodeNameHelperAnswer(cases[i], out), EAI_FAIL) << "case " << i;
    EXPECT_TRUE(out.empty()) << "case " << i;
  }
}

TEST(NameHelper, MutatedAnswersNeverYieldAddressesWithAFailure) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  addrinfo ai{};
  ai.ai_family = AF_INET6;
  ai.ai_addrlen = sizeof v6;
  ai.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  const TBytes good = EncodeNameHelperAnswer(0, 0, &ai);
  std::mt19937 random(7);
  std::vector<TLookedUpAddress> out;
  for (int round = 0; round < 20000; ++round) {
    TBytes b = good;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      switch (random() % 3) {
        case 0: b[random() % b.size()] = static_cast<uint8_t>(random()); break;
        case 1: b.resize(random() % b.size()); break;
        default: b.insert(b.begin() + static_cast<long>(random() % (b.size() + 1)), static_cast<uint8_t>(random()));
      }
    }
    const int code = DecodeNameHelperAnswer(b, out);
    if (code != 0) ASSERT_TRUE(out.empty()) << "round " << round;
    else ASSERT_FALSE(out.empty()) << "round " << round;
  }
}

TEST(NameHelper, TheHelperAnswersAsTheResolverHere) {
  ASSERT_NE(NameHelperPath()[0], '\0');
  ASSERT_EQ(::access(NameHelperPath(), X_OK), 0) << NameHelperPath();
  const std::set<int> before = Children();
  struct TCase {
    const char* node;
    int family;
    int flags;
  };
  const TCase cases[] = {
      {"localhost", AF_UNSPEC, 0},     {"localhost", AF_INET, 0},       {"127.0.0.1", AF_INET, AI_NUMERICHOST},
      {"::1", AF_INET6, AI_NUMERICHOST}, {nullptr, AF_UNSPEC, AI_PASSIVE}, {"zq-no-such-name.invalid", AF_INET, 0},
      {"localhost", AF_UNSPEC, AI_NUMERICHOST},
  };
  std::set<pid_t> kept;
  {
    TNameHelpers helpers(NameHelperPath());
    for (const TCase& c : cases) {
      addrinfo hints{};
      hints.ai_family = c.family;
      hints.ai_flags = c.flags;
      std::vector<TLookedUpAddress> out;
      std::string failure;
      const int code = helpers.Resolve(c.node, hints, out, TNameHelperWait{}, &failure);
      std::vector<std::string> texts;
      for (const TLookedUpAddress& a : out) texts.push_back(Text(a));
      const std::vector<std::string> here = LookedUpHere(c.node, c.family, c.flags);
      EXPECT_EQ(texts, here) << (c.node ? c.node : "(passive)");
      EXPECT_EQ(code == 0, !here.empty()) << (c.node ? c.node : "(passive)") << " code " << code;
      EXPECT_EQ(failure, "");
      for (const pid_t pid : helpers.IdleHelpers()) kept.insert(pid);
    }
    // One helper answered every look-up, and stays; the program's own
    // waits do not see it.
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(helpers.IdleHelpers().size(), 1u);
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // No helper was ever a child of this process, and the set's end ended
  // its helper.
  EXPECT_EQ(Children(), before);
  for (const pid_t pid : kept) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && !Zombie(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(::kill(pid, 0) != 0 || Zombie(pid)) << pid;
  }
}

namespace {

// A stand-in for the helper: a shell script in a folder of its own.
class TStandIn {
 public:
  explicit TStandIn(const std::string& script, mode_t mode = 0700) {
    char folder[] = "/tmp/zq-namehelper-XXXXXX";
    if (::mkdtemp(folder)) folder_ = folder;
    path_ = folder_ + "/mysql-resolve";
    if (!script.empty()) {
      std::ofstream(path_) << script;
      ::chmod(path_.c_str(), mode);
    }
  }
  ~TStandIn() {
    std::remove(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string folder_, path_;
};

// The answer frame for request 1 (a set's first): 127.0.0.1, or ::1.
constexpr const char* kAnswerV4 = R"(\023\000\000\000\001\000\000\000\000\000\000\000\000\000\000\000\001\000\004\177\000\000\001)";
constexpr const char* kAnswerV6 =
    R"(\043\000\000\000\001\000\000\000\000\000\000\000\000\000\000\000\001\000\006)"
    R"(\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000\000)";

// A stand-in that answers request 1 with 127.0.0.1 and 199 more addresses
// (a frame of 1,018 bytes).
std::string LongAnswer() {
  std::string frame = R"(\366\003\000\000\001\000\000\000\000\000\000\000\000\000\000\000\310\000)";
  for (int i = 0; i < 200; ++i) frame += i == 0 ? R"(\004\177\000\000\001)" : R"(\004\300\000\002\007)";
  return "#!/bin/sh\nprintf '" + frame + "'\nexec sleep 30\n";
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

TEST(NameHelper, StandInsThatMisbehaveCostNoMoreThanTheirBoundAndAreReaped) {
  struct TCase {
    const char* what;
    std::string script;
    int code;
    const char* failure;  // the end of the failure text; null: none
    mode_t mode = 0700;
  };
  const std::string answerThenSleep = std::string("#!/bin/sh\nprintf '") + kAnswerV4 + "'\nexec sleep 30\n";
  const TCase cases[] = {
      // The answer is whole long before the socket ends: it is taken at once.
      {"answers, keeps its socket open", answerThenSleep, 0, nullptr},
      // The helper writes nothing but its answer: a byte past it is
      // malformed, never read as the next look-up's.
      {"answers, then a stray byte", std::string("#!/bin/sh\nprintf '") + kAnswerV4 + "x'\nexec sleep 30\n",
       EAI_FAIL, "gave an answer that could not be read"},
      // An answer longer than the first read's buffer: 200 addresses.
      {"answers with many addresses", LongAnswer(), 0, nullptr},
      {"closes its output and lingers", "#!/bin/sh\nexec 0<&- 1>&-\nexec sleep 30\n", EAI_FAIL,
       "ended without an answer"},
      {"exits without an answer", "#!/bin/sh\nexit 3\n", EAI_FAIL, "ended without an answer"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", EAI_FAIL, "ended without an answer"},
      {"writes garbage", "#!/bin/sh\nprintf 'garbled answer'\nexec sleep 30\n", EAI_FAIL,
       "gave an answer that could not be read"},
      {"answers another request", std::string("#!/bin/sh\nprintf '\\023\\000\\000\\000\\002") +
                                      (kAnswerV4 + 20) + "'\nexec sleep 30\n",
       EAI_FAIL, "gave an answer that could not be read"},
      {"answers another family", std::string("#!/bin/sh\nprintf '") + kAnswerV6 + "'\nexec sleep 30\n", EAI_FAIL,
       "answered with an address of a family not asked for"},
      {"is not executable", "#!/bin/sh\n", EACCES, "could not be started: Permission denied", 0600},
      {"is missing", "", ENOENT, "could not be started: No such file or directory"},
  };
  const std::set<int> before = Children();
  for (const TCase& c : cases) {
    const TStandIn standIn(c.script, c.mode);
    TNameHelpers helpers(standIn.Path());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    std::vector<TLookedUpAddress> out;
    std::string failure;
    TNameHelperWait wait;
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    const int code = helpers.Resolve("zq-stand-in.test", hints, out, wait, &failure);
    EXPECT_EQ(code, c.code) << c.what << ": " << failure;
    // Not a timing bound: a wait for the socket's end would take the stand-
    // in's 30 s, or the 20 s deadline.
    EXPECT_LT(SecondsSince(started), 10) << c.what;
    if (c.failure) {
      EXPECT_EQ(failure, "the name helper " + standIn.Path() + " " + c.failure) << c.what;
      EXPECT_TRUE(out.empty()) << c.what;
      // A helper that failed is not kept: it was killed.
      EXPECT_TRUE(helpers.IdleHelpers().empty()) << c.what;
      EXPECT_EQ(Children(), before) << c.what;
    } else {
      EXPECT_EQ(failure, "") << c.what;
      ASSERT_EQ(out.size(), std::string(c.what) == "answers with many addresses" ? 200u : 1u) << c.what;
      EXPECT_EQ(Text(out[0]), "127.0.0.1") << c.what;
      EXPECT_EQ(helpers.IdleHelpers().size(), 1u) << c.what;
    }
  }
  EXPECT_EQ(Children(), before);
}

TEST(NameHelper, AWaitThatABoundOrAnAbortEndsKillsItsHelper) {
  // A helper that never answers: the deadline ends the wait, and so does
  // another thread's abort; either way the helper is killed and reaped.
  const TStandIn standIn("#!/bin/sh\nexec sleep 30\n");
  const std::set<int> before = Children();
  for (const bool byAbort : {false, true}) {
    TNameHelpers helpers(standIn.Path());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    std::vector<TLookedUpAddress> out;
    std::atomic<bool> aborted{false};
    TNameHelperWait wait;
    wait.aborted = &aborted;
    if (!byAbort) wait.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::thread aborter([&aborted, byAbort] {
      if (!byAbort) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      aborted = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(helpers.Resolve("zq-stand-in.test", hints, out, wait, nullptr), EAI_AGAIN);
    aborter.join();
    EXPECT_LT(SecondsSince(started), 10);
    EXPECT_TRUE(helpers.IdleHelpers().empty());
    EXPECT_EQ(Children(), before);
  }
}

TEST(NameHelper, AForkedChildUsesHelpersOfItsOwn) {
  // The process's set is made anew in a child forked without exec; the
  // parent's helper is left to the parent.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  std::vector<TLookedUpAddress> out;
  ASSERT_EQ(ResolveInNameHelper("localhost", hints, out, TNameHelperWait{}), 0);
  const std::vector<pid_t> parents = ProcessNameHelpers().IdleHelpers();
  ASSERT_EQ(parents.size(), 1u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<TLookedUpAddress> found;
    const bool ok = ResolveInNameHelper("localhost", hints, found, TNameHelperWait{}) == 0 && !found.empty() &&
                    ProcessNameHelpers().Owner() == ::getpid() && ProcessNameHelpers().IdleHelpers().size() == 1 &&
                    ProcessNameHelpers().IdleHelpers() != parents;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ProcessNameHelpers().IdleHelpers(), parents);
}

TEST(NameHelper, MutatedRequestsAreRefusedOrReadAsWritten) {
  TNameHelperRequest request;
  request.number = 9;
  request.family = AF_INET6;
  request.flags = AI_PASSIVE;
  request.hasNode = true;
  request.node = "db.example";
  const TBytes frame = EncodeNameHelperRequest(request);
  ASSERT_GT(frame.size(), 4u);
  const TBytes body(frame.begin() + 4, frame.end());
  TNameHelperRequest read;
  ASSERT_TRUE(DecodeNameHelperRequest(body, read));
  EXPECT_EQ(read.number, 9u);
  EXPECT_EQ(read.family, AF_INET6);
  EXPECT_EQ(read.flags, AI_PASSIVE);
  EXPECT_TRUE(read.hasNode);
  EXPECT_EQ(read.node, "db.example");
  std::mt19937 random(5);
  for (int round = 0; round < 20000; ++round) {
    TBytes b = body;
    switch (random() % 3) {
      case 0: b[random() % b.size()] = static_cast<uint8_t>(random()); break;
      case 1: b.resize(random() % b.size()); break;
      default: b.insert(b.begin() + static_cast<long>(random() % (b.size() + 1)), static_cast<uint8_t>(random()));
    }
    TNameHelperRequest r;
    if (!DecodeNameHelperRequest(b, r)) continue;
    // What is read is what a request with those fields would write.
    const TBytes again = EncodeNameHelperRequest(r);
    ASSERT_EQ(TBytes(again.begin() + 4, again.end()), b) << "round " << round;
    ASSERT_EQ(r.node.find('\0'), std::string::npos);
  }
}

TEST(NameHelper, TheHostsFileAnswersOnlyWhereItAloneDecides) {
  const std::string hosts =
      "# comment localhost\n"
      "127.0.0.1\tlocalhost   Local.Test # trailing comment other.test\n"
      "::1 localhost ip6-localhost\n"
      "192.0.2.1 twice.test\n"
      "192.0.2.2 twice.test\n"
      "fe80::1%eth0 zoned.test\n"
      "127.1 short.test\n"
      "10.0.0.9\n";
  const std::string filesFirst = "passwd: files\nhosts:    files dns\n";
  struct TCase {
    std::string nsswitch;
    const char* node;
    int family;
    const char* answer;  // null: the helper decides
  };
  const TCase cases[] = {
      {filesFirst, "localhost", AF_INET, "127.0.0.1"},
      {filesFirst, "localhost", AF_INET6, "::1"},
      {filesFirst, "LOCAL.test", AF_INET, "127.0.0.1"},  // names match in any case
      {filesFirst, "localhost", AF_UNSPEC, nullptr},     // two families: the resolver orders them
      {filesFirst, "twice.test", AF_INET, nullptr},      // two addresses
      {filesFirst, "other.test", AF_INET, nullptr},      // only in a comment
      {filesFirst, "zoned.test", AF_INET6, nullptr},     // an address with a zone
      {filesFirst, "short.test", AF_INET, nullptr},      // a spelling inet_pton refuses
      {filesFirst, "ip6-localhost", AF_INET, "127.0.0.1"},  // "::1" is 127.0.0.1 for IPv4
      {filesFirst, "twice.test", AF_INET6, nullptr},       // no address of the family
      {filesFirst, "missing.test", AF_INET, nullptr},
      {"hosts:files\n", "localhost", AF_INET, "127.0.0.1"},
      {"hosts: files [NOTFOUND=return] dns\n", "localhost", AF_INET, nullptr},  // an action
      {"hosts: dns files\n", "localhost", AF_INET, nullptr},                    // another service first
      {"hosts: files\nhosts: dns\n", "localhost", AF_INET, nullptr},            // two lines
      {"# hosts: files\n", "localhost", AF_INET, nullptr},                      // none: the default
      {"", "localhost", AF_INET, nullptr},
  };
  for (const TCase& c : cases) {
    std::vector<TLookedUpAddress> out;
    const bool answered = HostsFileAnswer(c.nsswitch, hosts, c.node, c.family, out);
    EXPECT_EQ(answered, c.answer != nullptr) << c.nsswitch << " / " << c.node;
    if (answered && c.answer) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(Text(out[0]), c.answer) << c.node;
      EXPECT_EQ(out[0].len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    } else {
      EXPECT_TRUE(out.empty()) << c.node;
    }
  }
  // Whatever the texts, an answer is one address or none.
  std::mt19937 random(11);
  for (int round = 0; round < 5000; ++round) {
    std::string n = filesFirst, h = hosts;
    for (std::string* t : {&n, &h}) {
      if (t->empty()) continue;
      const size_t at = random() % t->size();
      if (random() % 2)
        (*t)[at] = static_cast<char>(random());
      else
        t->resize(at);
    }
    std::vector<TLookedUpAddress> out;
    const bool answered = HostsFileAnswer(n, h, "localhost", AF_INET, out);
    ASSERT_EQ(out.size(), answered ? 1u : 0u) << "round " << round;
  }
}

TEST(NameHelper, TheHostsFileIsReadAsTheCLibraryReadsIt) {
  const std::string files = "hosts: files\n";
  struct TCase {
    std::string nsswitch;
    std::string hosts;
    const char* node;
    int family;
    const char* answer;  // null: the helper decides
  };
  using namespace std::string_literals;
  const TCase cases[] = {
      // For IPv4, "::1" is 127.0.0.1 and a mapped address its IPv4 address;
      // other IPv6 lines are left out. For IPv6, IPv4 lines are left out.
      {files, "::1 h\n", "h", AF_INET, "127.0.0.1"},
      {files, "::ffff:192.0.2.5 h\n", "h", AF_INET, "192.0.2.5"},
      {files, "::1 h\n10.0.0.35 h\n", "h", AF_INET, nullptr},  // two addresses
      {files, "127.0.0.1 localhost\n::1 localhost\n", "localhost", AF_INET, "127.0.0.1"},  // one, twice
      {files, "::2 h\n10.0.0.35 h\n", "h", AF_INET, "10.0.0.35"},
      {files, "::ffff:192.0.2.5 h\n", "h", AF_INET6, "::ffff:192.0.2.5"},
      {files, "10.0.0.35 h\n::1 h\n", "h", AF_INET6, "::1"},
      // A host the C library reads as a number never reaches the file.
      {files, "10.0.0.1 127.1\n", "127.1", AF_INET, nullptr},
      {files, "10.0.0.1 0x7f.1\n", "0x7f.1", AF_INET, nullptr},
      {files, "10.0.0.1 010.0.0.1\n", "010.0.0.1", AF_INET, nullptr},
      {files, "10.0.0.1 2130706433\n", "2130706433", AF_INET, nullptr},
      {files, "::1 127.0.0.1\n", "127.0.0.1", AF_INET6, nullptr},
      {files, "::1 fe80::1%lo\n", "fe80::1%lo", AF_INET6, nullptr},
      // A NUL ends a line, as a '#' does.
      {files, "10.0.0.1 n\0 h\n"s, "h", AF_INET, nullptr},
      {files, "10.0.0.1 n\0 h\n10.0.0.2 h\n"s, "h", AF_INET, "10.0.0.2"},
      {files, "10.0.0.1 h\0x\n"s, "h", AF_INET, "10.0.0.1"},
      {files, "10.0.0.1 a#h\n10.0.0.2 b # h\n", "h", AF_INET, nullptr},
      // Blanks of every kind part fields; names match in any case, aliases
      // too, and a trailing dot is part of the name.
      {files, "10.0.0.1\tt1\vt2\ft3\r\n", "T3", AF_INET, "10.0.0.1"},
      {files, "10.0.0.1 dot.test\n", "dot.test.", AF_INET, nullptr},
      {files, "10.0.0.1 dot.test.\n", "dot.test.", AF_INET, "10.0.0.1"},
      // Text beyond ASCII splits and compares by the locale's rules.
      {files, "10.0.0.1 caf\xc3\xa9 h\n", "h", AF_INET, nullptr},
      {files, "# caf\xc3\xa9\n10.0.0.1 h\n", "h", AF_INET, "10.0.0.1"},
      {files, "10.0.0.1 h\n", "caf\xc3\xa9", AF_INET, nullptr},
      // The switch: the C library takes the last line of a database and
      // reads its name up to a blank or ':'.
      {"hosts: files\nhosts : dns\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
      {"hosts: files\nHosts: dns\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
      {"hosts: files\nhosts\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
      {"hosts files\n", "10.0.0.1 h\n", "h", AF_INET, "10.0.0.1"},
      {"  hosts::files\n", "10.0.0.1 h\n", "h", AF_INET, "10.0.0.1"},
      {"hosts: files[NOTFOUND=return] dns\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
      {"hosts: files\0[NOTFOUND=continue] dns\n"s, "10.0.0.1 h\n", "h", AF_INET, "10.0.0.1"},
      {"hosts: FILES\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
      {"hosts: filesx\n", "10.0.0.1 h\n", "h", AF_INET, nullptr},
  };
  for (const TCase& c : cases) {
    std::vector<TLookedUpAddress> out;
    const bool answered = HostsFileAnswer(c.nsswitch, c.hosts, c.node, c.family, out);
    EXPECT_EQ(answered, c.answer != nullptr) << c.nsswitch << " / " << c.hosts << " / " << c.node;
    if (answered && c.answer) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(Text(out[0]), c.answer) << c.hosts << " / " << c.node;
      EXPECT_EQ(out[0].len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
  }
}

namespace {

// Whole text to path, over what it held (the same file: a bind mount of it
// stays).
bool WriteWhole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The mutation loop of the hosts file, run in a child in a mount namespace
// of its own whose /etc/hosts and /etc/nsswitch.conf are files of the
// test's: every answer read in place must be the C library's whole answer
// for the same file. Writes each disagreement to `report`; exits 77 where
// no such namespace can be made.
[[noreturn]] void CompareWithTheResolver(int report) {
  char hostsPath[] = "/tmp/zq-hosts-XXXXXX", switchPath[] = "/tmp/zq-nsswitch-XXXXXX";
  const int hostsFd = ::mkstemp(hostsPath), switchFd = ::mkstemp(switchPath);
  const std::string nsswitch = "hosts: files\n";
  const bool isolated = hostsFd >= 0 && switchFd >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
                        ::mount(switchPath, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0 &&
                        WriteWhole("/etc/nsswitch.conf", nsswitch);
  ::unlink(hostsPath);
  ::unlink(switchPath);
  if (!isolated) ::_exit(77);
  const std::string base =
      "127.0.0.1 localhost\n::1 h localhost\n127.0.0.35 h alias\n::ffff:127.0.0.36 m\n"
      "127.0.0.38 127.1\n# 127.0.0.2 c h\n10.0.0.9 x.test X.TEST.\nfe80::1 six\n";
  const char* nodes[] = {"h", "H", "m", "localhost", "alias", "x.test", "x.test.", "127.1", "six", "c"};
  const char alphabet[] = " \t\n\r\v\f#\0:.0127afxhHm%\xc3\xa0";
  std::mt19937 random(13);
  int answered = 0;
  auto fail = [report](const std::string& text) {
    const std::string line = text + "\n";
    if (::write(report, line.data(), line.size()) < 0) ::_exit(1);
  };
  for (int round = 0; round < 500; ++round) {
    std::string hosts = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % hosts.size();
      const char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 3) {
        case 0: hosts[at] = c; break;
        case 1: hosts.insert(hosts.begin() + static_cast<long>(at), c); break;
        default: hosts.erase(at, 1);
      }
    }
    if (!WriteWhole("/etc/hosts", hosts)) ::_exit(1);
    for (const char* node : nodes)
      for (int family : {AF_INET, AF_INET6}) {
        std::vector<TLookedUpAddress> out;
        if (!HostsFileAnswer(nsswitch, hosts, node, family, out)) continue;
        ++answered;
        // The same address on several lines comes back once for each.
        const std::vector<std::string> here = LookedUpHere(node, family, 0);
        if (here.empty() || std::count(here.begin(), here.end(), Text(out[0])) != static_cast<long>(here.size()))
          fail("round " + std::to_string(round) + " node " + node + " family " + std::to_string(family) +
               ": read " + Text(out[0]) + ", the C library " + (here.empty() ? "none" : here[0]) + " (" +
               std::to_string(here.size()) + ")");
      }
  }
  // The loop must have tried answers, not only refusals.
  if (answered < 1000) fail("only " + std::to_string(answered) + " answers read in place");
  ::_exit(0);
}

}  // namespace

TEST(NameHelper, EachAnswerOfTheHostsFileIsTheResolversForTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    CompareWithTheResolver(fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "");
}

TEST(NameHelper, ANameTheHostsFileAnswersAgreesWithTheResolver) {
  // This machine's own files: where they answer "localhost", the answer is
  // the resolver's.
  std::vector<TLookedUpAddress> out;
  if (!HostsFileAnswer("localhost", AF_INET, out)) GTEST_SKIP() << "the hosts file does not decide here";
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::vector<std::string>{Text(out[0])}, LookedUpHere("localhost", AF_INET, 0));
}
