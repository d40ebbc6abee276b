// Local-socket transport: the real server's socket, the open/wait/state
// errors, a peer that goes away, and the size of single writes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/TestServer.h"
#include "mysql/MySqlNet.h"
#include "mysql/MySqlVioPipe.h"

using namespace zq;

namespace {

// The struct is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
// zero-terminated; a longer path is cut silently.
sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A listening Unix socket in a fresh temporary folder.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/zqpipeXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/srv.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = UnixAddress(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() {
    ::close(fd_);
    // Closing a bound Unix socket leaves its file behind. Removing the whole folder also takes any
    // other socket file a test put there.
    std::filesystem::remove_all(dir_);
  }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  // A client connection that sits in the listen queue.
  int Enqueue() {
    // Non-blocking, so that a full listen queue makes connect fail at once and Enqueue return -1,
    // instead of hanging the test.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = UnixAddress(path_);
    int r = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Returns 0 when Connect succeeds, leaving *message as it was. Exceptions of other types pass
// through to the test.
int32_t ErrorCodeOfConnect(TMySqlVioPipe& vio, std::string* message = nullptr) {
  try {
    vio.Connect();
  } catch (const EMySqlException& e) {
    if (message) *message = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(MySqlVioPipe, LocalHostNamesAndDefaultPath) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {{"", true}, {".", true}, {"localhost", true}, {"LocalHost", true},
               {"LOCALHOST", true}, {"127.0.0.1", false}, {"dbserver", false}, {"localhost2", false}};
  // The whole name has to match, in any letter case: "localhost2" is not local, and neither is the
  // loopback address 127.0.0.1.
  for (const auto& c : cases) EXPECT_EQ(TMySqlVioPipe::IsLocalHost(c.host), c.local) << c.host;
  EXPECT_EQ(TMySqlVioPipe("LOCALHOST", 0, "").SocketPath(), "/run/mysqld/mysqld.sock");
  EXPECT_EQ(TMySqlVioPipe("", 3306, "/tmp/other.sock").SocketPath(), "/tmp/other.sock");
}

TEST(MySqlVioPipe, ReadsTheServerGreeting) {
  ZQ_REQUIRE_SERVER();
  if (server.socket.empty()) GTEST_SKIP() << "the test server has no socket (MYSQL_TEST_SOCKET)";
  TMySqlNet net;
  auto vio = std::make_unique<TMySqlVioPipe>("localhost", 0, server.socket, 10);
  vio->Connect();
  net.SetVio(std::move(vio));
  net.SetSequence(0);
  net.ReadPacket();
  EXPECT_EQ(net.Sequence(), 1);  // the greeting carried sequence 0
  // The greeting starts with the protocol version byte, then the zero-terminated server version,
  // so these two reads must stay in this order.
  EXPECT_EQ(net.ReadByte(), 10);
  std::string version(net.ReadString());
  EXPECT_NE(version.find("MariaDB"), std::string::npos) << version;
  net.Close();
}

TEST(MySqlVioPipe, OpenFailuresNameHostAndPath) {
  std::string message;
  TMySqlVioPipe missing("localhost", 0, "/nonexistent-dir/zq.sock");
  EXPECT_EQ(ErrorCodeOfConnect(missing, &message), CR_NAMEDPIPEOPEN_ERROR);
  EXPECT_EQ(message,
            "Can't open named pipe to host: localhost  pipe: /nonexistent-dir/zq.sock "
            "(/nonexistent-dir/zq.sock)\r\n" +
                std::string(std::strerror(ENOENT)));
  EXPECT_EQ(missing.LastErrorCode(), ENOENT);

  // A socket file nobody listens on any more.
  std::string stale;
  {
    Listener l;
    stale = l.Path() + ".stale";
    // Bound but never listening: after the close the file still exists, so connecting gives
    // ECONNREFUSED rather than the ENOENT of the case above. The connect has to happen inside this
    // block, because the listener's destructor deletes the folder.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = UnixAddress(stale);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    TMySqlVioPipe refused("", 0, stale);
    EXPECT_EQ(ErrorCodeOfConnect(refused, &message), CR_NAMEDPIPEOPEN_ERROR);
    EXPECT_NE(message.find(std::strerror(ECONNREFUSED)), std::string::npos) << message;
  }

  // A host that isn't local fails even with the default path, and the second line of the message
  // is an explanation instead of a system error text.
  TMySqlVioPipe remote("dbserver", 3306, "");
  EXPECT_EQ(ErrorCodeOfConnect(remote, &message), CR_NAMEDPIPEOPEN_ERROR);
  EXPECT_EQ(message,
            "Can't open named pipe to host: dbserver  pipe: /run/mysqld/mysqld.sock (/run/mysqld/mysqld.sock)\r\n"
            "A local socket reaches only a server on this computer; connect to another host over TCP/IP");
}

TEST(MySqlVioPipe, BusyServerIsWaitedForThenFailsWith2016) {
  Listener l(0);
  // With a backlog of 0, Linux still queues one client. This one fills the queue, and the failed
  // second attempt proves it before the transport is tried.
  int queued = l.Enqueue();
  ASSERT_NE(queued, -1);
  ASSERT_EQ(l.Enqueue(), -1) << "the listen queue should be full";

  TMySqlVioPipe busy("", 0, l.Path(), 1);
  std::string message;
  EXPECT_EQ(ErrorCodeOfConnect(busy, &message), CR_NAMEDPIPEWAIT_ERROR);
  // rfind with position 0 tests for a prefix. The empty host appears as "localhost" in the
  // message.
  EXPECT_EQ(message.rfind("Can't wait for named pipe to host: localhost  pipe: " + l.Path(), 0), 0u) << message;

  // Once the server takes the queued client, the waiting connect gets in.
  std::thread server([&] {
    // The pause gives Connect time to meet the full queue first. Accepting then removes the queued
    // client and frees its place; the waiting connection itself is never accepted, since a Unix
    // connect completes once it is queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int a = l.Accept();
    ::close(a);
  });
  TMySqlVioPipe waits("", 0, l.Path(), 30);
  EXPECT_NO_THROW(waits.Connect());
  EXPECT_TRUE(waits.GetConnected());
  server.join();
  ::close(queued);
}

TEST(MySqlVioPipe, ClosedPeerGivesLostConnection) {
  Listener l;
  TMySqlNet net;
  auto vio = std::make_unique<TMySqlVioPipe>("", 0, l.Path(), 5);
  // Ownership moves to net below, so this pointer is only borrowed. It must not be used after the
  // failing ReadPacket, which leaves net without a transport.
  TMySqlVioPipe* raw = vio.get();
  vio->Connect();
  net.SetVio(std::move(vio));
  ::close(l.Accept());

  // Writing to it fails with an error recorded, so the write loop stops.
  std::vector<uint8_t> data(100000, 0x41);
  int32_t written = raw->Write(data.data(), 0, static_cast<int32_t>(data.size()));
  EXPECT_LT(written, static_cast<int32_t>(data.size()));
  EXPECT_EQ(raw->LastErrorCode(), EPIPE);
  try {
    net.ReadPacket();
    FAIL() << "read from a closed peer succeeded";
  } catch (const EMySqlException& e) {
    EXPECT_EQ(e.ErrorCode(), CR_SERVER_LOST);
  }
  // The broken transport is gone; nothing more is sent.
  EXPECT_EQ(net.Vio(), nullptr);
  net.StartPacket();
  net.WriteString("select 1");
  EXPECT_THROW(net.Send(), EMySqlException);
}

TEST(MySqlVioPipe, WritesPassAtMost65535BytesPerCall) {
  Listener l;
  TMySqlVioPipe vio("", 0, l.Path(), 5);
  vio.Connect();
  int peer = l.Accept();
  std::vector<uint8_t> data(100000);
  // The pattern repeats every 256 bytes (index 37 gives 259, stored as 3), so a piece sent from a
  // wrong offset, such as one byte early, shows up in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got;
  // The peer is drained while the writes run; otherwise a full socket buffer could block Write
  // forever.
  std::thread reader([&] {
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
  });
  int32_t first = vio.WriteNoWait(data.data(), 0, static_cast<int32_t>(data.size()));
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 65535);
  // Continues where the first call stopped. As that took at most 65535 bytes, at least 34465
  // remain, and Write must deliver them all.
  EXPECT_EQ(vio.Write(data.data(), first, static_cast<int32_t>(data.size()) - first),
            static_cast<int32_t>(data.size()) - first);
  // Closing ends the reader's loop, as recv then returns 0; joining first would hang. Only after
  // the join may got be read without a race.
  vio.Close();
  reader.join();
  ::close(peer);
  EXPECT_EQ(got, data);
}
