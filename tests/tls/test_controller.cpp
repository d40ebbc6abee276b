// The secure controller over a socket pair: the handshake loop, protected
// application data both ways, close_notify, the closed state, time-outs,
// start checks and errors carried from the receive path to the next caller.
// The handshake is a small stand-in (hello, ChangeCipherSpec, Finished with
// fixed keys); the real client and server handshakes drive the same loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TlsTestKit.h"

using namespace zq;
using namespace tlstest;
using A = TJxSSLCipherAlgorithm;

namespace {

constexpr A kSuite = A::caRSA_AES_128_GCM_SHA256;

// Client: hello -> (server hello, CCS, Finished) -> CCS, Finished.
// Server: on hello: hello, CCS, Finished; on the client's Finished: done.
class TMiniLayer : public TTestHandshakeLayer {
 public:
  TMiniLayer(TRecordLayer* rl, TJxSecurityOptions* o) : TTestHandshakeLayer(rl, o) {
    OnStart = [this] { Send(TJxHandshakeType::htClientHello); };
    OnHandshake = [this](std::span<const uint8_t> r) { return Handle(r); };
    OnChangeCipherSpec = [this](std::span<const uint8_t>) {
      InstallRead(*RecordLayer(), kSuite, MakeKeys(kSuite, IsServer() ? 0x10 : 0x20));
      return kRecordHandled;
    };
  }

 private:
  void Send(TJxHandshakeType t) {
    OutMessage().Init(t);
    OutMessage().WriteInt8(1);
    OutMessage().Complete();
    RecordLayer()->SendHandshakeMessage(OutMessage());
  }
  void SendFinished() {
    const uint8_t ccs = 1;
    RecordLayer()->WriteRecords(&ccs, 1, TJxContentType::ctChangeCipherSpec);
    InstallWrite(*RecordLayer(), kSuite, MakeKeys(kSuite, IsServer() ? 0x20 : 0x10));
    Send(TJxHandshakeType::htFinished);
  }
  int Handle(std::span<const uint8_t> r) {
    const TJxHandshakeType t = TJxLayersHelper::HandshakeTypeFromCode(r[0]);
    if (IsServer() && t == TJxHandshakeType::htClientHello) {
      Send(TJxHandshakeType::htServerHello);
      SendFinished();
    } else if (t == TJxHandshakeType::htFinished) {
      if (!IsServer()) SendFinished();
      SetHandshaking(false);
    }
    return kRecordContinue;
  }
};

TRecordLayer::THandshakeLayerFactory MiniClass() {
  return [](TRecordLayer* rl, TJxSecurityOptions* o) { return std::make_unique<TMiniLayer>(rl, o); };
}

struct Endpoint {
  TJxSecurityOptions options;
  std::unique_ptr<TSecureController> controller;
  int fd;
  std::atomic<int> closes{0};

  Endpoint(int socket, bool server) : fd(socket) {
    options.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
    options.CipherAlgorithms = {kSuite};
    options.IsServer = server;
    if (server) options.OnCertificateRequest = [](TObject*, const std::vector<TBytes>&, TJxTlsCertificateList&) {};
    controller = std::make_unique<TSecureController>(&options, MiniClass());
    controller->OnSend = [this](const uint8_t* p, int32_t n) {
      while (n > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
        if (w <= 0) throw EJxError(seCannotSendData);
        p += w, n -= static_cast<int32_t>(w);
      }
    };
    controller->OnReceive = [this](uint8_t* p, int32_t n) { return static_cast<int32_t>(::read(fd, p, static_cast<size_t>(n))); };
    controller->OnClose = [this](TSecureController*) { ++closes; };
  }
  std::string Read(size_t n) {
    std::string s;
    uint8_t buf[256];
    while (s.size() < n) {
      const int32_t got = controller->ReadNoWait(buf, sizeof buf);
      if (got == 0) break;
      s.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
    }
    return s;
  }
  void Write(const std::string& s) {
    controller->Write(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
  }
};

struct Connected {
  int fds[2];
  std::unique_ptr<Endpoint> client, server;
  Connected() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = std::make_unique<Endpoint>(fds[0], false);
    server = std::make_unique<Endpoint>(fds[1], true);
    std::thread s([this] { server->controller->Start(); });
    client->controller->Start();
    s.join();
  }
  ~Connected() {
    client.reset();
    server.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

}  // namespace

TEST(SecureController, HandshakeThenDataBothWays) {
  Connected c;
  EXPECT_FALSE(c.client->controller->RecordLayer().IsHandshaking());
  EXPECT_FALSE(c.server->controller->RecordLayer().IsHandshaking());
  c.client->Write("ping over the record layer");
  EXPECT_EQ(c.server->Read(26), "ping over the record layer");
  const std::string big(100000, 'q');
  std::thread w([&] { c.server->Write(big); });
  EXPECT_EQ(c.client->Read(big.size()), big);
  w.join();
  EXPECT_GE(c.client->controller->RecordLayer().ReadSequenceNumber(), 7u);  // Finished + 7 data records
}

TEST(SecureController, CloseNotifyEndsReading) {
  Connected c;
  c.client->Write("last words");
  c.client->controller->Shutdown();
  // The server reads what came before close_notify, then 0, and is closed.
  EXPECT_EQ(c.server->Read(100), "last words");
  EXPECT_TRUE(c.server->controller->Closed());
  EXPECT_EQ(c.server->closes.load(), 1);
  // It answered with its own close_notify: the client's read ends too.
  uint8_t b[8];
  EXPECT_EQ(c.client->controller->ReadNoWait(b, 8), 0);
  EXPECT_TRUE(c.client->controller->Closed());
  // Closed is final: writing fails, and Close twice calls OnClose once.
  EXPECT_EQ(CodeOf([&] { c.client->Write("x"); }), seConnectionClosed);
  c.client->controller->Close();
  c.client->controller->Close();
  EXPECT_EQ(c.client->closes.load(), 1);
}

TEST(SecureController, WriteWaitsForTheHandshakeThenTimesOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Endpoint client(fds[0], false);
  client.options.ReceiveTimeout = 50;
  // No handshake ever runs: the write waits its time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { client.Write("early"); }), seTimeoutSession);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(CodeOf([&] { client.controller->Renegotiate(); }), seInvalidOperation);
  EXPECT_EQ(CodeOf([&] { client.controller->Shutdown(); }), seInvalidOperation);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SecureController, StartChecks) {
  TJxSecurityOptions o;
  TSecureController c(&o, MiniClass());
  EXPECT_EQ(CodeOf([&] { c.Start(); }), seInvalidInputArgs);
  c.OnSend = [](const uint8_t*, int32_t) {};
  c.OnReceive = [](uint8_t*, int32_t) { return 0; };
  EXPECT_EQ(CodeOf([&] { c.Start(); }), seNormalConnectionIsNotSupported);
  o.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
  EXPECT_EQ(CodeOf([&] { c.Start(); }), seInvalidCipherAlgorithm);
  o.CipherAlgorithms = {kSuite};
  o.IsServer = true;
  EXPECT_EQ(CodeOf([&] { c.Start(); }), seServerCertificateNotSpecified);
  o.IsServer = false;
  // The transport closes at once.
  EXPECT_EQ(CodeOf([&] { c.Start(); }), seConnectionClosed);
}

TEST(SecureController, ErrorsReachTheNextCaller) {
  Connected c;
  // Garbage where a record should be: the reader raises the alert error.
  uint8_t junk[5 + 40] = {23, 3, 3, 0, 40};
  for (int i = 5; i < 45; ++i) junk[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(::write(c.fds[0], junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  uint8_t b[8];
  try {
    c.server->controller->ReadNoWait(b, 8);
    FAIL();
  } catch (const EJxAlertError& e) {
    EXPECT_EQ(e.ErrorCode(), seCorruptMessage);
    // As a background receive would: the owner closes with the error, and
    // the next caller gets the same class and message.
    c.server->controller->DoClose(&e);
  }
  try {
    c.server->controller->CheckError();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_STREQ(e.ClassName(), "EJxAlertError");
    EXPECT_STREQ(e.what(), "Protocol error: message is corrupt");
  }
  c.server->controller->CheckError();  // raised once, then forgotten
  EXPECT_EQ(CodeOf([&] { c.server->Write("x"); }), seConnectionClosed);
}
