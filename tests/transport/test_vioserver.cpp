// The server side of the TCP transport over loopback: binding (defaults,
// ports in use, a second bind), listening, accepting with the options an
// accepted transport carries, socket options, the addresses as text, a
// close from another thread that wakes a blocked accept, and the host name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/RunCommand.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"

using namespace zq;
using namespace zqtest;

namespace {

// Runs a TZqVioTcp as a loopback server and plays the client with plain sockets, so that what the
// transport reports can be compared with what the kernel says. The usual path is bind, listen, a
// raw client connecting to the port read back from the listener, Accept filling a descriptor and a
// peer address, and CreateAcceptedVio making a second transport from those two. Port 0 lets the
// kernel pick a free port. Expected failures are reduced to the text of their SocketException and
// compared as strings.
std::unique_ptr<TZqVioTcp> Listening(const std::string& bindAddress, TIPVersion ipVersion, int port = 0) {
  auto vio = std::make_unique<TZqVioTcp>();
  vio->SetBindAddress(bindAddress);
  vio->SetBindPort(port);
  vio->SetIPVersion(ipVersion);
  vio->Bind();
  vio->Listen(3);
  return vio;
}

// A plain client socket connected to host:port (IPv4 or IPv6 literal).
int ConnectTo(const std::string& host, int port) {
  sockaddr_storage a{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
    len = sizeof *a4;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    // Nothing is left for the caller to release after -1; any other result is a descriptor the
    // caller has to close.
    return -1;
  }
  return fd;
}

int LocalPortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return TZqSockAddr{a, len}.Port();
}

// Binds ::1 for real, since a system may create IPv6 sockets and still have no loopback address.
// The port stays 0, so the probe cannot collide with one in use.
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Other exception types pass through and fail the test. A call that raises nothing gives a marker
// text, so a missing exception shows up as a mismatch.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SocketException& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(VioTcpListen, EmptyBindAddressTakesTheFamilysAnyAddress) {
  // The loop sets no bind address: bindAddress is what TryBind must have filled in itself, and
  // localText is the bound address as formatted. For IPv6 the two differ, "::" against eight
  // groups of zeros.
  struct Case {
    TIPVersion version;
    const char* bindAddress;
    const char* localText;
  } cases[] = {
      {TIPVersion::ivIPv4, "0.0.0.0", "0.0.0.0"},
      {TIPVersion::ivIPBoth, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {TIPVersion::ivIPv6, "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
  };
  for (const Case& c : cases) {
    if (c.version != TIPVersion::ivIPv4 && !HaveIPv6Loopback()) continue;
    TZqVioTcp vio;
    vio.SetIPVersion(c.version);
    ASSERT_TRUE(vio.TryBind()) << vio.LastError();
    EXPECT_EQ(vio.GetBindAddress(), c.bindAddress);
    EXPECT_TRUE(vio.ConnectMode());  // restored after the bind
    EXPECT_EQ(vio.GetLocalAddress(), c.localText);
    EXPECT_EQ(vio.GetRemoteAddress(), c.localText);  // the address bound to
    EXPECT_GT(vio.GetLocalPort(), 0);
    // A socket exists now: a second bind is refused before anything else.
    EXPECT_EQ(MessageOf([&] { vio.TryBind(); }), "Socket error");
  }
}

TEST(VioTcpListen, PortInUseAndNoSocket) {
  auto first = Listening("127.0.0.1", TIPVersion::ivIPv4);
  const int port = first->GetLocalPort();
  TZqVioTcp second;
  second.SetBindAddress("127.0.0.1");
  second.SetBindPort(port);
  EXPECT_FALSE(second.TryBind());
  EXPECT_EQ(second.LastErrorCode(), EADDRINUSE);
  EXPECT_EQ(second.LastError(), FormatSocketError(zqviotcp::SCannotBind, "127.0.0.1", EADDRINUSE));
  // Bind raises the text that TryBind only records. The failed TryBind must have left no socket
  // behind, or this call would meet the refusal that a second bind gets.
  EXPECT_EQ(MessageOf([&] { second.Bind(); }), second.LastError());
  EXPECT_FALSE(second.GetConnected());

  // Everything that needs a socket says so.
  TZqVioTcp none;
  int s;
  TZqSockAddr a;
  for (auto f : std::vector<std::function<void()>>{[&] { none.Listen(3); }, [&] { none.Accept(s, a); },
                                                   [&] { none.GetSocketOption(SOL_SOCKET, SO_KEEPALIVE); },
                                                   [&] { none.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1); },
                                                   [&] { none.GetLocalSockAddr(); },
                                                   [&] { none.GetRemoteAddress(); }})
    EXPECT_EQ(MessageOf(f), "Socket not connected");
  none.Shutdown(SHUT_RDWR);  // nothing to shut down: no failure
}

TEST(VioTcpListen, AcceptedTransportCarriesAddressesAndOptions) {
  auto listener = Listening("127.0.0.1", TIPVersion::ivIPv4);
  // Both settings are made on the listener alone, so the expectations on the accepted transport
  // hold only if the time-out and the keep-alive option are carried over to it.
  listener->SetReceiveTimeout(7);
  listener->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1);
  int client = ConnectTo("127.0.0.1", listener->GetLocalPort());
  ASSERT_GE(client, 0);
  // The limit of five seconds makes a connection that never arrives fail here instead of blocking
  // in Accept.
  ASSERT_TRUE(listener->WaitForData(5000));
  int s = -1;
  TZqSockAddr peer;
  listener->Accept(s, peer);
  auto accepted = listener->CreateAcceptedVio(s, peer);

  EXPECT_EQ(accepted->GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(accepted->GetRemotePort(), LocalPortOf(client));
  EXPECT_EQ(accepted->GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(accepted->GetLocalPort(), listener->GetLocalPort());
  EXPECT_EQ(accepted->GetIPVersion(), TIPVersion::ivIPv4);
  EXPECT_EQ(accepted->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(accepted->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(accepted->GetReceiveTimeout(), 7);
  // Asks the kernel as well, because the getter would also be satisfied by a stored 7 that never
  // reached the socket.
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(accepted->GetSocket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 7);

  // Bytes flow both ways; Shutdown of the sending side is an end of stream
  // for the peer.
  SendAll(client, "ping", 4);
  uint8_t buf[8] = {};
  EXPECT_EQ(accepted->Read(buf, 0, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  EXPECT_EQ(accepted->Write(reinterpret_cast<const uint8_t*>("pong"), 0, 4), 4);
  accepted->Shutdown(SHUT_WR);
  char got[8] = {};
  // Eight bytes are requested with MSG_WAITALL but four were sent, so recv returns 4 only because
  // SHUT_WR ended the stream. Without the shutdown it would go on waiting.
  EXPECT_EQ(::recv(client, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  ::close(client);
}

TEST(VioTcpListen, IPv6AddressesAsEightGroups) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto listener = Listening("::1", TIPVersion::ivIPv6);
  EXPECT_EQ(listener->GetLocalAddress(), "0000:0000:0000:0000:0000:0000:0000:0001");
  int client = ConnectTo("::1", listener->GetLocalPort());
  ASSERT_GE(client, 0);
  int s = -1;
  TZqSockAddr peer;
  listener->Accept(s, peer);
  auto accepted = listener->CreateAcceptedVio(s, peer);
  EXPECT_EQ(accepted->GetRemoteAddress(), "0000:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(accepted->GetRemotePort(), LocalPortOf(client));
  EXPECT_EQ(accepted->GetIPVersion(), TIPVersion::ivIPv6);
  ::close(client);

  // One address covers the formatting rules: upper-case digits, leading zeros kept (00 0f gives
  // 000F) and zero groups written out, not shortened to "::".
  const uint8_t mixed[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0f};
  EXPECT_EQ(IPv6GroupsText(mixed), "2001:0DB8:0000:0000:0000:0000:ABCD:000F");
  TZqSockAddr unix{};
  unix.addr.ss_family = AF_UNIX;
  EXPECT_EQ(MessageOf([&] { unix.AddressText(); }), "Unknown socket error");
  EXPECT_EQ(MessageOf([&] { unix.AddressPort(); }), "Unknown socket error");
}

TEST(VioTcpListen, CloseFromAnotherThreadWakesABlockedAccept) {
  const int before = CountOpenFds();
  {
    auto listener = Listening("127.0.0.1", TIPVersion::ivIPv4);
    std::atomic<bool> woke{false};
    std::string raised;
    std::thread acceptor([&] {
      int s;
      TZqSockAddr a;
      // The string is not atomic; it is read only after the join, which orders the write before
      // the read. The flag is read while this thread still runs and so has to be atomic.
      raised = MessageOf([&] { listener->Accept(s, a); });
      woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(woke.load());
    const auto t0 = std::chrono::steady_clock::now();
    listener->Close();
    acceptor.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(raised, FormatSocketError(jxviotcp::SErrorOnAccepting, EINVAL));
    EXPECT_FALSE(listener->GetConnected());
  }
  EXPECT_EQ(WaitForFdCount(before), before);
}

// The accepted transport is the one owner of the descriptor that Accept returns. In each round
// Close is followed by the destructor, which must not close the number again, as another socket
// may have it by then. If no round released its descriptor, the final count would be five too
// high.
TEST(VioTcpListen, AcceptedDescriptorIsOwnedOnce) {
  const int before = CountOpenFds();
  {
    auto listener = Listening("127.0.0.1", TIPVersion::ivIPv4);
    for (int i = 0; i < 5; ++i) {
      int client = ConnectTo("127.0.0.1", listener->GetLocalPort());
      int s;
      TZqSockAddr a;
      listener->Accept(s, a);
      auto accepted = listener->CreateAcceptedVio(s, a);
      accepted->Close();
      ::close(client);
    }
  }
  EXPECT_EQ(WaitForFdCount(before), before);
}

TEST(VioTcpListen, LocalHostName) {
  const std::string name = GetLocalHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 63u);
  // Zeroed and passed one byte short, so the text stays terminated even when the name is cut. The
  // result is limited to 63 characters: a name of 70 is compared by its first 63.
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(name, std::string(expected).substr(0, 63));
}
