// A transport that fails a write and closes itself on the writing thread
// (as the HTTP tunnel does: its close handler runs inside the failed write,
// while the sender holds the connection's send lock). Whoever sends - a
// channel writer, the dispatcher answering the server, a global request of
// ours - gets its failure back (a channel writer with the transport's
// reason), and the connection closes once, after the send lock is
// released; nothing waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "SshScriptKit.h"

using namespace zq;
using namespace zqtest;

namespace {

// Fails every write from the given one on (counted from 1), closing
// itself first, as a transport does when its connection broke.
class FailingVio : public LockedMemoryVio {
 public:
  std::atomic<int> failFrom{1 << 30};
  // Closes as a transport that leaves its receive thread to a later close.
  bool leaveReceiveThread = false;

  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    if (++writes_ < failFrom.load()) return LockedMemoryVio::WriteNoWait(buffer, offset, count);
    SetLastError("Broken pipe", EPIPE);
    if (leaveReceiveThread)
      CloseLeavingReceiveThread();
    else
      Close();
    return 0;
  }
  int Writes() const { return writes_.load(); }

 private:
  std::atomic<int> writes_{0};
};

// A connection over the failing transport, open, with one channel open.
struct Rig {
  TJxSSHClientInfo info;
  TSshConnectionParameters params;
  FailingVio vio;
  std::unique_ptr<ScriptedConnection> connection;
  std::unique_ptr<TSsh2Channel> channel;
  std::atomic<int> disconnects{0};

  explicit Rig(bool leaveReceiveThread) {
    params.Random = JxRandomGenerator();
    params.User = "alice";
    params.ClientInfo = &info;
    params.RekeyLimit = 0;
    params.OnDisconnect = [this](TObject*) { ++disconnects; };
    vio.leaveReceiveThread = leaveReceiveThread;
    connection = std::make_unique<ScriptedConnection>(params);
    connection->Attach(&vio);
    connection->SetSessionId(TBytes(32, 0x5A));
    connection->Open();
    channel = connection->OpenDirectTcpipChannel("db.example", 3306, "localhost", 4000);
    Dispatch(Msg(91).U32(channel->LocalChannel()).U32(7).U32(1 << 20).U32(32768));
    channel->SetTimeout(5000);
  }
  // One server message handed to the dispatcher, as the receiving thread
  // would.
  void Dispatch(const TBytes& payload) { DispatchTo(*connection, payload); }
};

// Runs body on a thread of its own and tells whether it ended within 20 s.
// A body that deadlocks is left behind with the rig it uses (leaked, never
// freed under it), so the test fails instead of hanging the run.
bool EndsInTime(std::unique_ptr<Rig>& rig, std::function<void(Rig&)> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  Rig* r = rig.get();
  std::thread worker([r, body = std::move(body), done] {
    body(*r);
    done->set_value();
  });
  if (ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    worker.join();
    return true;
  }
  worker.detach();
  (void)rig.release();
  return false;
}

}  // namespace

TEST(SshSendFailure, TheSenderGetsItsFailureAndTheConnectionClosesOnce) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> send;
  };
  const Case cases[] = {
      {"a channel writer",
       [](Rig& r) {
         const TBytes data(100000, 'd');
         // The first message goes out, the second one's write fails.
         EXPECT_EQ(r.channel->Send(data.data(), 0, static_cast<int32_t>(data.size())), 32768);
       }},
      {"the dispatcher answering a global request",
       [](Rig& r) { r.Dispatch(Msg(80).Str("keepalive@openssh.com").Bool(true)); }},
      {"the dispatcher answering a channel request",
       [](Rig& r) { r.Dispatch(Msg(98).U32(r.channel->LocalChannel()).Str("keepalive@openssh.com").Bool(true)); }},
      {"a global request of ours",
       [](Rig& r) { EXPECT_THROW(r.connection->CancelRemoteForwarding("127.0.0.1", 8080), SocketException); }},
  };
  for (const Case& c : cases) {
    for (bool leaveReceiveThread : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (leaveReceiveThread ? ", receive thread left" : ", receive thread joined"));
      auto rig = std::make_unique<Rig>(leaveReceiveThread);
      const int before = rig->vio.Writes();
      rig->vio.failFrom = before + (std::string(c.what) == "a channel writer" ? 2 : 1);
      ASSERT_TRUE(EndsInTime(rig, c.send)) << "the send did not end: deadlock";
      EXPECT_TRUE(rig->vio.Closed());
      EXPECT_TRUE(rig->connection->IsClosed());
      EXPECT_TRUE(rig->channel->IsClosed());
      EXPECT_EQ(rig->disconnects.load(), 1);
      // A channel writer keeps the transport's reason for its caller.
      int32_t code = 0;
      const bool writer = std::string(c.what) == "a channel writer";
      EXPECT_EQ(rig->channel->SendFailure(code), writer ? "Broken pipe" : "");
      EXPECT_EQ(code, writer ? EPIPE : 0);
      // Nothing is tried on the broken stream any more, from any thread.
      const int writes = rig->vio.Writes();
      ASSERT_TRUE(EndsInTime(rig, [](Rig& r) {
        const uint8_t byte = 'x';
        EXPECT_EQ(r.channel->Send(&byte, 0, 1), 0);
      })) << "a later send did not end";
      EXPECT_EQ(rig->vio.Writes(), writes);
      EXPECT_EQ(rig->disconnects.load(), 1);
    }
  }
}
