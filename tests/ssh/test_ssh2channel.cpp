// Channels and the connection-protocol dispatcher against a scripted
// server: open replies, data cut to the peer's limits, both windows (ours
// returned only as the reader consumes), channel requests, close, channels
// and global requests from the server, our global requests with their
// answers, keep-alive.
#include <gtest/gtest.h>

#include <thread>

#include "SshScriptKit.h"
#include "common/MutationFuzz.h"

using namespace zq;
using namespace zqtest;

namespace {

// Differs from the numbers our side gives out, which start at 1, so a message addressed with our
// own number instead of the server's fails the checks.
constexpr uint32_t kPeerChannel = 7;

// A channel the server has already confirmed, with the open message drained, so a test sees only
// what it causes itself. `peer` is declared before `channel` and so outlives it: members are
// destroyed in reverse order.
struct OpenChannel {
  ScriptedPeer peer;
  std::unique_ptr<TSsh2Channel> channel;

  // Both arguments are the server's limits on what we send. Our own receive window comes from
  // `peer.params` and is not touched here.
  explicit OpenChannel(uint32_t window = 1 << 20, uint32_t maxPacket = 32768) {
    peer.Start().Open();
    channel = peer.connection->OpenDirectTcpipChannel("db.example", 3306, "localhost", 4000);
    peer.Dispatch(Msg(91).U32(channel->LocalChannel()).U32(kPeerChannel).U32(window).U32(maxPacket));
    peer.Sent();  // the open
  }
  // Data from the server is addressed by our number for the channel; `kPeerChannel` appears only
  // in the messages going the other way.
  void Data(const TBytes& bytes) { peer.Dispatch(Msg(94).U32(channel->LocalChannel()).Bytes(bytes)); }
};

// The data sizes of CHANNEL_DATA messages among sent payloads.
std::vector<size_t> DataSizes(const std::vector<TBytes>& sent) {
  std::vector<size_t> sizes;
  for (const TBytes& p : sent) {
    // `Fields` is a cursor: each call reads the next field, so the calls must follow the wire
    // order of type, recipient, data.
    Fields f(p);
    if (f.Type() != 94) continue;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(f.U32(), kPeerChannel);
    sizes.push_back(f.Bytes().size());
  }
  return sizes;
}

// The amounts of WINDOW_ADJUST messages among sent payloads.
std::vector<uint32_t> Adjustments(const std::vector<TBytes>& sent) {
  std::vector<uint32_t> amounts;
  for (const TBytes& p : sent) {
    Fields f(p);
    if (f.Type() != 93) continue;
    EXPECT_EQ(f.U32(), kPeerChannel);
    // The second number of the message is the amount; the first, read just above, was the
    // recipient channel.
    amounts.push_back(f.U32());
  }
  return amounts;
}

}  // namespace

TEST(SshChannel, DirectTcpipOpenCarriesTheTarget) {
  ScriptedPeer peer;
  peer.params.InitialWindowSize = 65536;
  peer.params.MaximumPacketSize = 32768;
  peer.Start().Open();
  auto channel = peer.connection->OpenDirectTcpipChannel("db.example", 3306, "localhost", 4000);
  // Numbering starts at 1. The fuzz seeds at the end of the file rely on this and address channel
  // 1 directly.
  EXPECT_EQ(channel->LocalChannel(), 1u);
  const auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Fields f(sent[0]);
  EXPECT_EQ(f.Type(), 90);
  EXPECT_EQ(f.Str(), "direct-tcpip");
  EXPECT_EQ(f.U32(), 1u);
  EXPECT_EQ(f.U32(), 65536u);
  EXPECT_EQ(f.U32(), 32768u);
  EXPECT_EQ(f.Str(), "db.example");
  EXPECT_EQ(f.U32(), 3306u);
  EXPECT_EQ(f.Str(), "localhost");
  EXPECT_EQ(f.U32(), 4000u);
  // Nothing may follow the originator's port; a surplus field would otherwise go unnoticed.
  EXPECT_EQ(f.Remaining(), 0);
  // An empty host is refused before a number is taken: the next channel opened below gets 2, not
  // 3.
  EXPECT_THROW(peer.connection->OpenDirectTcpipChannel("", 1, "localhost", 4000), EJxError);
  EXPECT_EQ(peer.connection->OpenSessionChannel()->LocalChannel(), 2u);
}

TEST(SshChannel, ChannelOnAClosedConnectionIsRefused) {
  ScriptedPeer peer;
  peer.Start();  // not open
  // Written as try and catch because EXPECT_THROW checks only the type, and here the error code
  // matters too. FAIL() is reached only if the open goes through.
  try {
    peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seSocketClosed);
  }
}

// Reasons 1 to 3 have their own text, another such as 9 is shown by its number, and a description
// from the server is appended after a colon. The last row is data arriving before the open is
// answered, which fails the open as well.
TEST(SshChannel, OpenRepliesAndTheirTexts) {
  struct Case {
    TBytes reply;  // without the recipient channel
    std::string text;
  };
  const std::vector<Case> table = {
      {Msg(92).U32(1).Str("").Str(""), "Opening channel is administratively prohibited"},
      {Msg(92).U32(2).Str("").Str(""), "Opening channel failed - connection failed"},
      {Msg(92).U32(3).Str("").Str(""), "Opening channel failed - unknown channel type"},
      {Msg(92).U32(9).Str("").Str(""), "Opening channel failed with error code 9"},
      {Msg(92).U32(2).Str("connect failed: Connection refused").Str("en"),
       "Opening channel failed - connection failed: connect failed: Connection refused"},
      {Msg(94).Str("early"), "Opening channel failed; packet type = 94"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    ScriptedPeer peer;
    peer.Start().Open();
    // The channel number exists only after this call, which is why the table leaves it out and the
    // reply is put together per case.
    auto channel = peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
    // The reply with the recipient channel put in behind the type.
    TBytes reply = {c.reply[0]};
    TSSH2DataStream number;
    number.WriteUInt32(channel->LocalChannel());
    // An SSH uint32 takes exactly four bytes on the wire, so these four are the whole recipient
    // field.
    reply.insert(reply.end(), number.Buffer(), number.Buffer() + 4);
    reply.insert(reply.end(), c.reply.begin() + 1, c.reply.end());
    peer.Dispatch(reply);
    // True means that an answer came, not that the channel opened; `OpenResult` tells the two
    // apart. A timeout of 0 is enough because `Dispatch` has already handled the reply on this
    // thread.
    EXPECT_TRUE(channel->WaitForOpen(0));
    EXPECT_FALSE(channel->OpenResult());
    EXPECT_EQ(channel->OpenErrorText(), c.text);
    EXPECT_TRUE(channel->IsClosed());
    // Sending on a channel that failed to open reports 0 bytes taken; it neither throws nor waits
    // for a window.
    EXPECT_EQ(channel->Send(reinterpret_cast<const uint8_t*>("x"), 0, 1), 0);
  }
}

TEST(SshChannel, ZeroMaximumPacketIsAProtocolError) {
  // Zero would cut data into empty pieces for ever. The other two turn negative if read as a
  // signed 32-bit number: 0x80000000 is the smallest int32 and 0xFFFFFFFF is -1.
  for (const uint32_t maxPacket : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    ScriptedPeer peer;
    peer.Start().Open();
    auto channel = peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
    peer.Sent();
    std::string reported;
    // Set after the open, so that only the error from the confirmation below is caught in
    // `reported`.
    peer.connection->Parameters().OnError = [&](TObject*, const std::exception& e) { reported = e.what(); };
    peer.Dispatch(Msg(91).U32(channel->LocalChannel()).U32(kPeerChannel).U32(1 << 20).U32(maxPacket));
    EXPECT_NE(reported.find("maximum packet size"), std::string::npos) << reported;
    EXPECT_FALSE(channel->OpenResult());
    EXPECT_NE(channel->OpenErrorText().find("Protocol error"), std::string::npos);
    // Nothing is ever sent on it: no loop without progress.
    EXPECT_EQ(channel->Send(reinterpret_cast<const uint8_t*>("abc"), 0, 3), 0);
    EXPECT_TRUE(DataSizes(peer.Sent()).empty());
  }
}

TEST(SshChannel, DataIsCutToThePeersMaximumPacketAndWindow) {
  OpenChannel c(1 << 20, 16384);
  const TBytes data = Pattern(36864, 3);
  // 36864 is 2 * 16384 + 4096, hence two full messages and a rest. The window of 1048576 is far
  // larger, so only the packet limit cuts here; the next test has the window do it.
  EXPECT_EQ(c.channel->Send(data.data(), 0, 36864), 36864);
  const auto sent = c.peer.Sent();
  EXPECT_EQ(DataSizes(sent), (std::vector<size_t>{16384, 16384, 4096}));
  // The bytes arrive in order.
  TBytes joined;
  for (const TBytes& p : sent) {
    Fields f(p);
    // Type and recipient are read only to move the cursor on to the data.
    f.Type();
    f.U32();
    const TBytes part = f.Bytes();
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, data);
  // Only data bytes count against the window, not the message headers: 1048576 - 36864 leaves
  // 1011712.
  EXPECT_EQ(c.channel->RemoteWindow(), (1u << 20) - 36864);
}

TEST(SshChannel, SenderWaitsForWindowAndGivesUpAfterItsTimeout) {
  // The window of 1000 is the tighter limit: of 3000 bytes the first 1000 go out and the sender
  // then waits for the rest.
  OpenChannel c(1000, 32768);
  // Room for a busy machine: the adjustment below comes only once the
  // sender is out of window, however late this thread runs.
  c.channel->SetTimeout(60000);
  const TBytes data = Pattern(3000, 1);
  // Taken before the sender starts. The output has grown by 1000 or more once the first message is
  // written, which tells the other thread that the window is used up.
  const size_t before = c.peer.vio.Output().size();
  // The window grows from another thread once the sender has used it up
  // and waits. A joining thread: the test may leave by an exception.
  std::jthread adjust([&] {
    // At most 30000 polls of 2 ms, about a minute. After that the adjustment is sent anyway, so
    // the thread ends and the join below cannot hang.
    for (int i = 0; i < 30000 && c.peer.vio.Output().size() < before + 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.peer.Dispatch(Msg(93).U32(c.channel->LocalChannel()).U32(2000));
  });
  EXPECT_EQ(c.channel->Send(data.data(), 0, 3000), 3000);
  // Joined before `Sent` is called, so that no other thread is still dispatching on the peer.
  adjust.join();
  // The 2000 bytes granted fit one message of up to 32768, and 1000 + 2000 uses the window up
  // exactly.
  EXPECT_EQ(DataSizes(c.peer.Sent()), (std::vector<size_t>{1000, 2000}));
  // The window is now 0, so even one byte has to wait. The short timeout keeps that wait brief.
  c.channel->SetTimeout(200);
  try {
    c.channel->Send(data.data(), 0, 1);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seTimeoutSession);
  }
  // A window adjustment saturates instead of wrapping.
  c.peer.Dispatch(Msg(93).U32(c.channel->LocalChannel()).U32(0xFFFFFFF0u));
  // The window stands at 0xFFFFFFF0; adding 0x100 in 32 bits would wrap to 0xF0 and stall a sender
  // that has plenty of room.
  c.peer.Dispatch(Msg(93).U32(c.channel->LocalChannel()).U32(0x100u));
  EXPECT_EQ(c.channel->RemoteWindow(), 0xFFFFFFFFu);
}

TEST(SshChannel, OurWindowGrowsOnlyAsTheReaderConsumes) {
  OpenChannel c;
  const int64_t window = c.channel->InitialWindowSize();
  ASSERT_EQ(window, 1 << 20);
  // The server fills the window to 16384: nothing is returned on arrival.
  const TBytes chunk = Pattern(32768, 9);
  int64_t received = 0;
  // With a window of 1048576 the loop runs 31 times: 31 * 32768 = 1015808 bytes received, which
  // leaves 32768 of the window.
  while (received + 32768 <= window - 16384) {
    c.Data(chunk);
    received += 32768;
  }
  EXPECT_EQ(c.channel->LocalWindow(), window - received);
  EXPECT_TRUE(Adjustments(c.peer.Sent()).empty());
  EXPECT_EQ(c.channel->GetDataLength(), received);

  // Reading less than half the window returns nothing yet.
  TBytes buffer(static_cast<size_t>(received));
  // Half the window is 524288. 400000 stays below it, so the amount is only remembered.
  EXPECT_EQ(c.channel->Read(buffer.data(), 0, 400000), 400000);
  EXPECT_TRUE(Adjustments(c.peer.Sent()).empty());
  // Past half the window, what was read goes back in one adjustment.
  EXPECT_EQ(c.channel->Read(buffer.data(), 0, 200000), 200000);
  // 400000 + 200000 passes 524288, and the whole 600000 is returned, not just the last read. Small
  // reads thus do not cost a message each.
  EXPECT_EQ(Adjustments(c.peer.Sent()), (std::vector<uint32_t>{600000}));
  EXPECT_EQ(c.channel->LocalWindow(), window - received + 600000);
  // The bytes come out as they went in.
  c.channel->Read(buffer.data(), 0, static_cast<int32_t>(received - 600000));
  // The stream repeats `chunk`, so stream offset 600000 lies at 600000 % 32768 = 10176 within it.
  // Comparing from there shows that the earlier reads neither lost nor repeated bytes.
  EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + 100), TBytes(chunk.begin() + (600000 % 32768),
                                                                   chunk.begin() + (600000 % 32768) + 100));
}

TEST(SshChannel, DataBeyondOurWindowClosesTheChannel) {
  ScriptedPeer peer;
  // Our receive window, the one the server must respect. The 65536 in the confirmation below is
  // the server's and plays no part here.
  peer.params.InitialWindowSize = 4096;
  peer.Start().Open();
  auto channel = peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
  peer.Dispatch(Msg(91).U32(channel->LocalChannel()).U32(kPeerChannel).U32(65536).U32(32768));
  peer.Sent();
  std::string reported;
  peer.connection->Parameters().OnError = [&](TObject*, const std::exception& e) { reported = e.what(); };
  peer.Dispatch(Msg(94).U32(channel->LocalChannel()).Bytes(Pattern(4000, 1)));
  EXPECT_TRUE(reported.empty());
  // 4000 of 4096 bytes are used, so 96 are left and 200 are too many. The message is dropped
  // whole: not even the 96 that would fit are stored.
  peer.Dispatch(Msg(94).U32(channel->LocalChannel()).Bytes(Pattern(200, 1)));
  EXPECT_NE(reported.find("beyond the receive window"), std::string::npos);
  EXPECT_EQ(channel->GetDataLength(), 4000);  // the excess was not stored
  EXPECT_TRUE(channel->IsClosed());
  const auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Fields close(sent[0]);
  // The one message sent is CLOSE; the channel ends while the connection stays up.
  EXPECT_EQ(close.Type(), 97);
}

TEST(SshChannel, ExtendedDataIsReturnedAtOnce) {
  ScriptedPeer peer;
  peer.params.InitialWindowSize = 65536;
  peer.Start().Open();
  auto channel = peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
  peer.Dispatch(Msg(91).U32(channel->LocalChannel()).U32(kPeerChannel).U32(65536).U32(32768));
  peer.Sent();
  peer.Dispatch(Msg(95).U32(channel->LocalChannel()).U32(1).Bytes(Pattern(40000, 2)));
  EXPECT_EQ(channel->GetDataLength(), 0);
  // Extended data is not kept for the reader, so no later read could give its 40000 bytes back.
  // Without this adjustment the window would stay at 25536.
  EXPECT_EQ(Adjustments(peer.Sent()), (std::vector<uint32_t>{40000}));
  EXPECT_EQ(channel->LocalWindow(), 65536);
}

// Keep-alive requests are matched by the part before the @, in either letter case, and succeed
// like the PuTTY one. Others are refused, even well-known ones such as pty-req, and a request that
// wants no reply gets none.
TEST(SshChannel, ChannelRequestsAndTheirReplies) {
  struct Case {
    TBytes request;  // name, want reply and the fields, after the channel
    int reply;       // 99, 100, or 0 for none
  };
  const std::vector<Case> table = {
      {Msg(98).Str("keepalive@openssh.com").Bool(true), 99},
      {Msg(98).Str("KeepAlive@example.org").Bool(true), 99},
      {Msg(98).Str("simple@putty.projects.tartarus.org").Bool(true), 99},
      {Msg(98).Str("env").Bool(true).Str("LANG").Str("C"), 100},
      {Msg(98).Str("x-unknown").Bool(true), 100},
      {Msg(98).Str("x-unknown").Bool(false), 0},
      {Msg(98).Str("exit-status").Bool(false).U32(3), 0},
      {Msg(98).Str("pty-req").Bool(true).Str("xterm").U32(80).U32(24).U32(0).U32(0).Str(""), 100},
  };
  for (const Case& c : table) {
    OpenChannel open;
    TBytes message = {98};
    TSSH2DataStream number;
    number.WriteUInt32(open.channel->LocalChannel());
    message.insert(message.end(), number.Buffer(), number.Buffer() + 4);
    // Skips the type byte of the table entry, which has already been written in front of the
    // channel number.
    message.insert(message.end(), c.request.begin() + 1, c.request.end());
    open.peer.Dispatch(message);
    const auto sent = open.peer.Sent();
    std::vector<int> replies;
    for (const TBytes& p : sent) {
      Fields f(p);
      const int type = f.Type();
      if (type == 99 || type == 100) {
        EXPECT_EQ(f.U32(), kPeerChannel);
        replies.push_back(type);
      }
    }
    // Comparing the whole list also catches a reply sent twice, or one sent when none was wanted.
    EXPECT_EQ(replies, c.reply == 0 ? std::vector<int>{} : std::vector<int>{c.reply});
  }
  OpenChannel open;
  open.peer.Dispatch(Msg(98).U32(open.channel->LocalChannel()).Str("exit-status").Bool(false).U32(3));
  EXPECT_EQ(open.channel->ExitStatus(), 3);
}

TEST(SshChannel, EndOfFileAndCloseFromTheServer) {
  OpenChannel c;
  int closedCalls = 0;
  c.channel->SetClosedCallback([&](TSsh2Channel*) { ++closedCalls; });
  c.Data(Pattern(10, 0));
  // The server's EOF is answered with CLOSE, but the closed callback and the release from the
  // connection wait for the server's own CLOSE further down.
  c.peer.Dispatch(Msg(96).U32(c.channel->LocalChannel()));  // EOF: we close our side
  auto sent = c.peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Fields close(sent[0]);
  EXPECT_EQ(close.Type(), 97);
  EXPECT_EQ(close.U32(), kPeerChannel);
  EXPECT_TRUE(c.channel->IsClosed());
  // What arrived before can still be read; then the reader sees the end.
  uint8_t buffer[32];
  // Asked for 32 bytes, the read returns the 10 there are instead of waiting for more.
  EXPECT_EQ(c.channel->Read(buffer, 0, 32), 10);
  // False here means the end of the data.
  EXPECT_FALSE(c.channel->WaitForData(1, 1000));

  c.peer.Dispatch(Msg(97).U32(c.channel->LocalChannel()));
  EXPECT_EQ(closedCalls, 1);
  EXPECT_TRUE(c.peer.Sent().empty());  // CLOSE went once
  EXPECT_EQ(c.channel->Connection(), nullptr);
  // The number is free of the registry: messages for it are dropped.
  c.peer.Dispatch(Msg(94).U32(c.channel->LocalChannel()).Str("late"));
  // Detaching a channel that is already off its connection must be harmless: the callback has run
  // and must not run again.
  c.channel->Detach();
  EXPECT_EQ(closedCalls, 1);
}

// An unknown type is refused with reason 3. Types that are known but not accepted here get reason
// 1, including forwarded-tcpip, as no forwarding has been requested.
TEST(SshChannel, ChannelsTheServerOpensAreRefused) {
  struct Case {
    TBytes open;
    uint32_t reason;
  };
  const std::vector<Case> table = {
      {Msg(90).Str("x11").U32(11).U32(65536).U32(16384).Str("127.0.0.1").U32(6000), 3},
      {Msg(90).Str("forwarded-tcpip").U32(11).U32(65536).U32(16384).Str("0.0.0.0").U32(8080).Str("1.2.3.4").U32(5), 1},
      {Msg(90).Str("direct-tcpip").U32(11).U32(65536).U32(16384).Str("h").U32(80).Str("1.2.3.4").U32(5), 1},
      {Msg(90).Str("session").U32(11).U32(65536).U32(16384), 1},
  };
  for (const Case& c : table) {
    ScriptedPeer peer;
    peer.Start().Open();
    peer.Dispatch(c.open);
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    Fields f(sent[0]);
    EXPECT_EQ(f.Type(), 92);
    // 11 is the server's number for the channel, sent back as the recipient so that it can match
    // the refusal to its open.
    EXPECT_EQ(f.U32(), 11u);
    EXPECT_EQ(f.U32(), c.reason);
    EXPECT_EQ(f.Str(), "");
    EXPECT_EQ(f.Str(), "");
  }
}

// Two requests want a reply and get a failure, the third wants none. The keep-alive is refused
// too, unlike its channel counterpart: any answer shows the server that we are alive.
TEST(SshChannel, GlobalRequestsFromTheServer) {
  ScriptedPeer peer;
  peer.Start().Open();
  peer.Dispatch(Msg(80).Str("tcpip-forward").Bool(true).Str("0.0.0.0").U32(8080));
  peer.Dispatch(Msg(80).Str("keepalive@openssh.com").Bool(true));
  peer.Dispatch(Msg(80).Str("hostkeys-00@openssh.com").Bool(false).Bytes(TBytes(10, 1)));
  const auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The reply is the type byte alone. It names no request, so replies must go out in the order the
  // requests came.
  EXPECT_EQ(sent[0], TBytes{82});
  EXPECT_EQ(sent[1], TBytes{82});
}

TEST(SshChannel, KeepAliveCountsUnansweredRequestsAndDisconnects) {
  ScriptedPeer peer;
  peer.params.ServerAliveCountMax = 3;
  peer.Start().Open();
  ScriptedConnection& c = *peer.connection;
  c.KeepAliveTimer();
  c.KeepAliveTimer();
  EXPECT_EQ(c.KeepAliveCounter(), 2);
  peer.Dispatch(Msg(82));  // any answer shows the server is alive
  EXPECT_EQ(c.KeepAliveCounter(), 0);
  // Three ticks bring the counter to the limit of 3 and the connection stays open. The next tick
  // finds the limit reached and disconnects instead of sending another request.
  for (int i = 0; i < 3; ++i) c.KeepAliveTimer();
  EXPECT_FALSE(c.IsClosed());
  c.KeepAliveTimer();  // the fourth tick without an answer
  EXPECT_TRUE(c.IsClosed());
  const auto sent = peer.Sent();
  // Two requests before the answer, three after it, and the disconnect message: 6 in all.
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    Fields f(sent[i]);
    EXPECT_EQ(f.Type(), 80);
    EXPECT_EQ(f.Str(), "keepalive@com");
    // Without the wish for a reply the server could stay silent, and the counter would climb on a
    // healthy connection.
    EXPECT_TRUE(f.Bool());
  }
  Fields bye(sent[5]);
  EXPECT_EQ(bye.Type(), 1);
  EXPECT_EQ(bye.U32(), 0u);
  EXPECT_EQ(bye.Str(), "Timeout expired, session has not responded");
}

TEST(SshChannel, GlobalRequestAnswersGoToTheirRequests) {
  ScriptedPeer peer;
  peer.Start().Open();
  ScriptedConnection& c = *peer.connection;
  // Its place at the head of the queue is the point: global answers carry no identifier and are
  // matched by order alone.
  c.KeepAliveTimer();  // an answer nobody waits for comes first
  bool granted = false;
  // The request blocks until it is answered, so it needs its own thread while this one plays the
  // server. `granted` is read only after the join.
  std::thread requester([&] { granted = c.RequestRemoteForwarding("0.0.0.0", 8080, 5000, 80, "web"); });
  // Wait until the request is out.
  for (int i = 0; i < 500 && peer.vio.Output().size() < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Were this failure given to the forwarding, `granted` would come out false.
  peer.Dispatch(Msg(82));  // the keep-alive's answer
  peer.Dispatch(Msg(81));  // the forwarding's
  requester.join();
  EXPECT_TRUE(granted);
  ASSERT_EQ(c.RemoteForwardings().size(), 1u);
  std::string host;
  int32_t port = 0;
  EXPECT_TRUE(c.FindRemoteForwarding(true, 8080, host, port));
  EXPECT_EQ(host, "web");
  EXPECT_EQ(port, 80);
  EXPECT_FALSE(c.FindRemoteForwarding(false, 8080, host, port));

  // A request that times out keeps its place: its late answer does not
  // answer the next one.
  peer.Sent();
  // The timeout of 20 runs out because nothing is dispatched; the result is false, not an
  // exception.
  EXPECT_FALSE(c.RequestRemoteForwarding("0.0.0.0", 9090, 20, 80, "web"));
  // Also drains the 9090 request, so the polling below ends only when the 9191 request is out.
  EXPECT_EQ(peer.Sent().size(), 1u);
  std::thread second([&] { granted = c.RequestRemoteForwarding("0.0.0.0", 9191, 5000, 81, "web"); });
  for (int i = 0; i < 500 && peer.Sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // If this success went to 9191, `granted` would be true. It is still true from the first
  // request, so the false expected below also shows that the second one wrote its result.
  peer.Dispatch(Msg(81));  // late answer of 9090
  peer.Dispatch(Msg(82));  // 9191 refused
  second.join();
  EXPECT_FALSE(granted);
  c.CancelRemoteForwarding("0.0.0.0", 8080);
  // A cancelled forwarding keeps its place in the list and is marked with port -1.
  EXPECT_EQ(c.RemoteForwardings()[0].RemotePort, -1);
}

// Every connection message, mutated, dispatched to an open connection with
// an open channel: nothing but the dispatcher's errors comes out (the
// receiving thread reports those and goes on).
TEST(SshChannel, FuzzedConnectionMessages) {
  // Channel 1 is the first number a new connection gives out, so an unmutated seed reaches the
  // channel opened below.
  const std::vector<TBytes> seeds = {
      Msg(91).U32(1).U32(7).U32(65536).U32(32768),
      Msg(92).U32(1).U32(2).Str("connect failed").Str("en"),
      Msg(93).U32(1).U32(4096),
      Msg(94).U32(1).Str("some data"),
      Msg(95).U32(1).U32(1).Str("stderr"),
      Msg(96).U32(1),
      Msg(97).U32(1),
      Msg(98).U32(1).Str("pty-req").Bool(true).Str("xterm").U32(80).U32(24).U32(0).U32(0).Str(""),
      Msg(98).U32(1).Str("exit-status").Bool(false).U32(1),
      Msg(90).Str("forwarded-tcpip").U32(11).U32(65536).U32(16384).Str("0.0.0.0").U32(8080).Str("h").U32(5),
      Msg(80).Str("tcpip-forward").Bool(true).Str("0.0.0.0").U32(8080),
      Msg(81),
  };
  for (const TBytes& seed : seeds) {
    FuzzAllowing(
        "connection message", seed, [](const std::exception& e) { return dynamic_cast<const EJxError*>(&e) != nullptr; },
        [](const TBytes& input) {
          // The first byte is read further down to choose the setup, so an empty input has to
          // leave here.
          if (input.empty()) return;
          // A new connection for each input, so that no result depends on what an earlier mutation
          // left behind.
          ScriptedPeer peer;
          peer.params.InitialWindowSize = 4096;
          peer.Start().Open();
          auto channel = peer.connection->OpenDirectTcpipChannel("db", 3306, "localhost", 4000);
          // Open replies need a channel still waiting for its answer; the rest need one that is
          // open. The choice follows the mutated byte, not the seed: a 91 turned into 94 gets an
          // open channel.
          if (input[0] != 91 && input[0] != 92)
            peer.Dispatch(Msg(91).U32(channel->LocalChannel()).U32(kPeerChannel).U32(65536).U32(32768));
          peer.Dispatch(input);
          uint8_t buffer[64];
          // Also runs the reading side on whatever state the input left, be it stored data, a
          // closed channel or a failed open.
          channel->Read(buffer, 0, 64);
        },
        400);
  }
}
