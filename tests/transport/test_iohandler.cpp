// I/O-handler contract and the handler transport, with a handler that
// carries bytes in memory.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/ZqIOHandler.h"

using namespace zq;

namespace {

// Runs the handler transport and the handler base class against handlers that keep their traffic
// in memory. BareHandler overrides Connect alone, so its other calls reach the base class, while
// MemoryHandler adds the I/O calls, records what Connect was given and serves a scripted run of
// bytes. State of one connection sits in a MemoryHandle, created by Connect and then owned by
// whoever called it. Each handle counts itself in and out of its handler's `live`, which is how
// the tests see that a handle was freed. The handle's destructor writes through that pointer, so a
// handler must outlive its handles; the tests declare it first for that reason.
struct MemoryHandle : TZqIOHandle {
  explicit MemoryHandle(int* live) : live(live) { ++*live; }
  ~MemoryHandle() override { --*live; }
  int* live;
  TBytes incoming;
  // Index of the next unread byte of `incoming`. ReadNoWait never moves it past the end, so the
  // unsigned subtraction there cannot wrap.
  size_t pos = 0;
  TBytes outgoing;
  int32_t timeout = 0;
  bool secure = false;
  bool disconnected = false;
};

// Supplies only what a minimal handler must; the rest stays the base's.
class BareHandler : public TZqIOHandler {
 public:
  std::unique_ptr<TZqIOHandle> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                       const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
    return std::make_unique<MemoryHandle>(&live);
  }
  int live = 0;
};

class MemoryHandler : public BareHandler {
 public:
  // Records its arguments for the tests to compare, except the IP version, which is ignored.
  std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port, const THttpOptions* http,
                                       const TProxyOptions* proxy, const TSSLOptions* ssl, const TSSHOptions* ssh,
                                       TIPVersion) override {
    seenServer = server;
    seenPort = port;
    // A null options pointer is recorded as an empty name or as false, so these fields cannot tell
    // absent options from blank ones.
    seenSshHost = ssh ? ssh->Hostname : "";
    seenProxyHost = proxy ? proxy->Hostname : "";
    seenSsl = ssl && ssl->Enabled;
    seenHttp = http && http->Enabled;
    ++connects;
    auto h = std::make_unique<MemoryHandle>(&live);
    // Each connection gets its own copy of the script with `pos` at 0, so a reconnect reads the
    // same bytes from the start.
    h->incoming = script;
    return h;
  }
  std::string GetHandlerType() const override { return "mem"; }
  // Only sets a flag and leaves the handle alive, so a test can still inspect it after the
  // transport was closed.
  void Disconnect(TZqIOHandle* h) override { static_cast<MemoryHandle*>(h)->disconnected = true; }
  void SetIsSecure(TZqIOHandle* h, bool v) override { static_cast<MemoryHandle*>(h)->secure = v; }
  int32_t ReadNoWait(TZqIOHandle* h, uint8_t* b, int32_t off, int32_t n) override {
    auto* m = static_cast<MemoryHandle*>(h);
    ++readCalls;
    // Cuts the request to what is left: with 8 scripted bytes and `pos` at 2, a request for 10
    // yields 6, and the next one yields 0.
    int32_t k = static_cast<int32_t>(std::min<size_t>(n, m->incoming.size() - m->pos));
    std::memcpy(b + off, m->incoming.data() + m->pos, static_cast<size_t>(k));
    m->pos += static_cast<size_t>(k);
    return k;
  }
  int32_t Write(TZqIOHandle* h, const uint8_t* b, int32_t off, int32_t n) override {
    auto* m = static_cast<MemoryHandle*>(h);
    m->outgoing.insert(m->outgoing.end(), b + off, b + off + n);
    return n;
  }
  // Answers at once and ignores the timeout; with the script used up the result is false rather
  // than a wait.
  bool WaitForData(TZqIOHandle* h, int32_t) override {
    auto* m = static_cast<MemoryHandle*>(h);
    return m->pos < m->incoming.size();
  }
  int32_t GetTimeout(TZqIOHandle* h) override { return static_cast<MemoryHandle*>(h)->timeout; }
  void SetTimeout(TZqIOHandle* h, int32_t v) override { static_cast<MemoryHandle*>(h)->timeout = v; }

  TBytes script;
  std::string seenServer, seenSshHost, seenProxyHost;
  int32_t seenPort = 0;
  bool seenSsl = false, seenHttp = false;
  int connects = 0, readCalls = 0;
};

}  // namespace

TEST(IOHandler, UnimplementedOperationsNameThemselves) {
  BareHandler h;
  auto handle = h.Connect("x", 1, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
  uint8_t b[1];
  // Pairs a call with the exact text its exception must carry; the lambdas borrow `h`, `handle`
  // and `b` from the test.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { h.Renegotiate(handle.get()); }, "The TZqIOHandler.Renegotiate procedure must be overriden"},
      {[&] { h.Disconnect(handle.get()); }, "The TZqIOHandler.Disconnect procedure must be overriden"},
      {[&] { h.ReadNoWait(handle.get(), b, 0, 1); }, "The TZqIOHandler.ReadNoWait function must be overriden"},
      {[&] { h.Read(handle.get(), b, 0, 1); }, "The TZqIOHandler.Read function must be overriden"},
      {[&] { h.Write(handle.get(), b, 0, 1); }, "The TZqIOHandler.Write function must be overriden"},
      {[&] { h.WaitForData(handle.get(), 0); }, "The TZqIOHandler.WaitForData function must be overriden"},
      {[&] { h.GetTimeout(handle.get()); }, "The TZqIOHandler.GetTimeout function must be overriden"},
      {[&] { h.SetTimeout(handle.get(), 1); }, "The TZqIOHandler.SetTimeout procedure must be overriden"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned without throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The operations with a harmless default.
  EXPECT_FALSE(h.GetIsSecure(handle.get()));
  // Neither this call nor the next has a result to check; they pass by not throwing.
  h.SetIsSecure(handle.get(), true);
  h.ConnectionChanged(handle.get());
  EXPECT_EQ(h.GetHandlerType(), "");
  // Only its address matters here: it serves as the client to register.
  int client = 0;
  TZqIOHandlerUtils::RegisterClient(h, &client);
  EXPECT_EQ(h.Clients().size(), 1u);
}

// Follows one transport through its life: calls before Connect, the forwarded options, reading and
// writing, a reconnect and Close. The checks build on each other, so their order matters.
TEST(VioHandler, ForwardsToTheHandlerWithItsOwnOptionCopies) {
  MemoryHandler h;
  h.script = {1, 2, 3, 4, 5, 6, 7, 8};
  TSSHOptions ssh;
  ssh.Hostname = "gateway";
  TSSLOptions ssl;
  ssl.Enabled = true;
  TProxyOptions proxy;
  proxy.Hostname = "proxy";
  TZqVioHandler vio("db", 3306, &h, nullptr, &proxy, &ssl, &ssh, TIPVersion::ivIPv4);
  ssh.Hostname = "changed later";  // the transport keeps its own copy

  // Before Connect: nothing to forward to.
  uint8_t b[8] = {};
  EXPECT_EQ(vio.Read(b, 0, 4), 0);
  EXPECT_EQ(vio.Write(b, 0, 4), 0);
  EXPECT_FALSE(vio.WaitForData(0));
  vio.Close();
  // Set while there is no handle, so the transport has to remember the value and pass it on when
  // it connects.
  vio.SetTimeout(15);
  EXPECT_EQ(vio.GetTimeout(), 15);

  vio.Connect();
  EXPECT_EQ(h.seenServer, "db");
  EXPECT_EQ(h.seenPort, 3306);
  EXPECT_EQ(h.seenSshHost, "gateway");
  EXPECT_EQ(h.seenProxyHost, "proxy");
  EXPECT_TRUE(h.seenSsl);
  EXPECT_FALSE(h.seenHttp);
  // Borrowed from the transport and dangling once the second Connect below replaces the handle,
  // which is why the last checks ask for vio.Handle() again.
  auto* handle = static_cast<MemoryHandle*>(vio.Handle());
  EXPECT_EQ(handle->timeout, 15);  // applied right after connecting
  vio.SetReceiveTimeout(20);
  EXPECT_EQ(handle->timeout, 20);
  EXPECT_EQ(vio.GetReceiveTimeout(), 20);

  EXPECT_TRUE(vio.WaitForData(-1));
  EXPECT_EQ(vio.Read(b, 0, 2), 2);  // buffered: one handler read serves both
  EXPECT_EQ(vio.Read(b, 2, 6), 6);
  // The first call wanted only 2 bytes but the transport fetched all 8, so the following 6 came
  // without another handler call.
  EXPECT_EQ(h.readCalls, 1);
  EXPECT_EQ(TBytes(b, b + 8), h.script);

  EXPECT_EQ(vio.Write(b, 0, 8), 8);
  EXPECT_EQ(handle->outgoing, h.script);

  vio.SetIsSecure(true);
  EXPECT_TRUE(handle->secure);
  vio.NotifyConnectionChanged();

  // A second Connect frees the first handle first.
  vio.Connect();
  EXPECT_EQ(h.connects, 2);
  // Two handles were made and one is alive, so the first was freed. A leak would show 2 here.
  EXPECT_EQ(h.live, 1);

  vio.Close();
  EXPECT_TRUE(static_cast<MemoryHandle*>(vio.Handle())->disconnected);
  EXPECT_FALSE(vio.Closed());  // the base close sequence does not run
}

TEST(VioHandler, HandleIsFreedWithTheTransport) {
  // Adds a count, because the flag on the handle disappears together with the handle. `h` is
  // declared outside the block below so that it is still there when the transport's destructor
  // calls it.
  struct CountingHandler : MemoryHandler {
    void Disconnect(TZqIOHandle* handle) override {
      ++disconnects;
      // Writes to the handle, so the transport has to call Disconnect before freeing it.
      MemoryHandler::Disconnect(handle);
    }
    int disconnects = 0;
  } h;
  {
    TZqVioHandler vio("db", 1, &h, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    vio.Connect();
    EXPECT_EQ(h.live, 1);
  }
  // The handler's connection was ended before its handle went.
  EXPECT_EQ(h.disconnects, 1);
  EXPECT_EQ(h.live, 0);
  {
    // Never connected: nothing to end.
    TZqVioHandler vio("db", 1, &h, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
  }
  // Still 1 from the first transport: the one that never connected added nothing.
  EXPECT_EQ(h.disconnects, 1);
}

TEST(VioHandler, AsynchronousReceiveIsNotOffered) {
  MemoryHandler h;
  TZqVioHandler vio("db", 1, &h, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
  vio.Connect();
  uint8_t buffer[4];
  TAsyncResult result;
  try {
    vio.BeginReceive(buffer, 0, 4, [](const TAsyncResult&) {}, nullptr, result);
    ADD_FAILURE() << "began";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Input/Output error");
  }
  // No receive was started, so `result` is as it was constructed, and ending it has to throw as
  // well.
  EXPECT_THROW(vio.EndReceive(result), Exception);
}
