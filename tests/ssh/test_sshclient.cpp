// The client and channel components without a server: option rules, the
// checks before connecting, and the direct channel over a scripted
// connection (mode checks, time-outs, environment requests, receive
// events).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SshScriptKit.h"
#include "pki/JxFileStorage.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"

using namespace zq;
using namespace zqtest;

TEST(SshClientOptions, RulesOfTheSettings) {
  TJxSSHClient client;
  TJxSSHClientOptions& o = client.Options();
  o.SetRekeyLimit(" 2m ");
  EXPECT_EQ(o.RekeyLimit(), "2M");
  EXPECT_EQ(ParseSize(o.RekeyLimit()), 2 * 1048576);
  o.SetRekeyLimit("1.5Gbytes");
  EXPECT_EQ(o.RekeyLimit(), "1.5G");
  EXPECT_THROW(o.SetRekeyLimit("abc"), std::exception);
  EXPECT_EQ(o.RekeyLimit(), "1.5G");
  EXPECT_EQ(ParseSize("100"), 102400);
  EXPECT_EQ(ParseSize(""), 0);
  o.SetMsgIgnoreRate(-250);
  EXPECT_EQ(o.MsgIgnoreRate(), 48);
  o.SetBindAddress(" \t10.0.0.1 ");
  EXPECT_EQ(o.BindAddress(), "10.0.0.1");
  EXPECT_EQ(o.ClientVersion(), "SSH-2.0-Quorix_10.5");

  client.SetHostName("  db.example \n");
  client.SetUser(" alice ");
  client.SetPassword(" pw\t");
  EXPECT_EQ(client.HostName(), "db.example");
  EXPECT_EQ(client.User(), "alice");
  EXPECT_EQ(client.Password(), "pw");
  EXPECT_EQ(client.Port(), 22);
  EXPECT_EQ(client.Timeout(), 30);
  EXPECT_EQ(client.Authentication(), TJxSSHAuthentication::atPassword);
  EXPECT_EQ(client.KeyExchangeAlgorithms().GetAsString(),
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
            "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
            "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256");
  EXPECT_EQ(client.CiphersClient().GetAsString(),
            "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
            "chacha20-poly1305@openssh.com");
  EXPECT_EQ(client.HMACAlgorithms().GetAsString(), "hmac-sha2-256,hmac-sha2-512");
  EXPECT_EQ(client.HostKeyAlgorithms().GetSignatureNames(),
            "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
            "ssh-ed25519");

  TJxSSHClient copy;
  copy.Assign(client);
  EXPECT_EQ(copy.HostName(), "db.example");
  EXPECT_EQ(copy.Options().MsgIgnoreRate(), 48);
}

TEST(SshClientOptions, WhatConnectingNeedsFirst) {
  TJxSSHClient client;
  client.SetUser("alice");
  try {
    client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seStorageNoSet);
    EXPECT_STREQ(e.what(), "Storage is no set");
  }
  TJxMemoryStorage storage;
  client.SetKeyStorage(&storage);
  client.SetUser("");
  try {
    client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seEmptyUsername);
  }
  // An HTTP tunnel transport is made by the tunnel's layer; without it the
  // connection fails clearly.
  TJxSSHClient::SetHttpTransportFactory(nullptr);
  client.SetUser("alice");
  client.HttpOptions().Enabled = true;
  try {
    client.Connect();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP tunnel are not available"), std::string::npos);
  }
  // The port 0 becomes 22 at connect time.
  client.SetPort(0);
  EXPECT_THROW(client.Connect(), EJxError);
  EXPECT_EQ(client.Port(), 22);
}

namespace {

// A channel component over a scripted connection; the server's answer to
// its open comes from another thread once the open is out.
struct ScriptedChannel {
  ScriptedPeer peer;
  TJxSSHChannel channel;
  std::thread server;

  ScriptedChannel() {
    peer.Start().Open();
    channel.SetConnection(peer.connection.get(), &peer.info);
    channel.SetDirect(true);
    channel.SetDestHost("db");
    channel.SetDestPort(3306);
    channel.SetTimeout(5);
    channel.SetEventsCallMode(TJxEventCallMode::ecDirectly);
  }
  ~ScriptedChannel() {
    if (server.joinable()) server.join();
  }
  // Answers the open with reply (without the recipient number).
  void AnswerOpen(std::function<TBytes(uint32_t)> reply) {
    server = std::thread([this, reply] {
      for (int i = 0; i < 1000 && peer.vio.Output().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The sender channel of the open.
      TSsh2Packet receiver;
      const std::vector<TBytes> sent = ParseStream(receiver, peer.vio.Output(), 1 << 20);
      if (sent.empty()) return;
      Fields open(sent[0]);
      open.Type();
      open.Str();
      peer.Dispatch(reply(open.U32()));
    });
  }
};

}  // namespace

TEST(SshChannelComponent, ModeChecksAndOpenFailures) {
  {
    ScriptedChannel c;
    bool connectEvent = false;
    c.channel.OnConnect = [&](TJxSSHCustomChannel*) { connectEvent = true; };
    c.channel.SetRemote(true);
    try {
      c.channel.Connect();
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seRemoteAndDirectSet);
      EXPECT_STREQ(e.what(), "Remote must be False when Direct is set");
    }
    EXPECT_TRUE(connectEvent);  // the checks come after the event
    c.channel.SetRemote(false);
    c.channel.SetDynamic(true);
    EXPECT_THROW(c.channel.Connect(), EJxError);
    c.channel.SetDirect(false);
    // Neither direct nor remote: a dynamic forwarding, listening on the
    // loopback address (SourcePort 0: a port the system picks).
    c.channel.Connect();
    ASSERT_NE(c.channel.Listener(), nullptr);
    EXPECT_EQ(c.channel.Listener()->Listener().GetLocalAddress(), "127.0.0.1");
    uint8_t b[4];
    try {
      c.channel.Read(b, 4);
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_STREQ(e.what(), "Direct mode must be set");
    }
    EXPECT_THROW(c.channel.Write(b, 4), EJxError);
    c.channel.Disconnect();
    EXPECT_EQ(c.channel.Listener(), nullptr);
  }
  {
    ScriptedChannel c;
    c.AnswerOpen([](uint32_t n) -> TBytes { return Msg(92).U32(n).U32(1).Str("open failed").Str(""); });
    try {
      c.channel.Connect();
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seOpenChannelError);
      EXPECT_STREQ(e.what(), "Opening channel is administratively prohibited: open failed");
    }
  }
  {
    ScriptedChannel c;  // no answer at all
    c.channel.SetTimeout(1);
    try {
      c.channel.Connect();
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seConnectionTimeout);
    }
  }
  {
    TJxSSHChannel lone;
    lone.SetDirect(true);
    EXPECT_THROW(lone.Connect(), EJxError);  // neither client nor connection
  }
}

TEST(SshChannelComponent, StreamEnvironmentAndReceiveEvents) {
  ScriptedChannel c;
  c.channel.Environment() = {" LANG = C ", "=nothing", "EMPTY", ""};
  std::atomic<int> events{0};
  c.channel.OnAsyncReceive = [&](TJxSSHCustomChannel*) { ++events; };
  c.AnswerOpen([](uint32_t n) -> TBytes { return Msg(91).U32(n).U32(9).U32(1 << 20).U32(32768); });
  c.channel.Connect();
  EXPECT_TRUE(c.channel.GetConnected());
  // The open, then "env" for LANG=C and EMPTY= only.
  auto sent = c.peer.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    Fields f(sent[i]);
    EXPECT_EQ(f.Type(), 98);
    EXPECT_EQ(f.U32(), 9u);
    EXPECT_EQ(f.Str(), "env");
    EXPECT_FALSE(f.Bool());
    EXPECT_EQ(f.Str(), i == 1 ? "LANG" : "EMPTY");
    EXPECT_EQ(f.Str(), i == 1 ? "C" : "");
  }
  // Ten bytes arrive and nothing more: a read of 100 gives them after the
  // time-out.
  const uint32_t local = c.channel.SshChannel()->LocalChannel();
  c.peer.Dispatch(Msg(94).U32(local).Str("0123456789"));
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(c.channel.InCount(), 10);
  c.channel.SetTimeout(1);
  uint8_t buffer[100];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.channel.Read(buffer, 100), 10);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(std::string(buffer, buffer + 10), "0123456789");
  // Writes go out as channel data.
  EXPECT_EQ(c.channel.Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
  sent = c.peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  Fields data(sent[0]);
  EXPECT_EQ(data.Type(), 94);
  EXPECT_EQ(data.U32(), 9u);
  EXPECT_EQ(data.Str(), "abc");
  // A handler that fails reports to OnAsyncError; EAbort is quiet.
  std::string reported;
  c.channel.OnAsyncError = [&](TJxSSHCustomChannel*, const std::exception& e) { reported = e.what(); };
  c.channel.OnAsyncReceive = [&](TJxSSHCustomChannel*) { throw EAbort(); };
  c.peer.Dispatch(Msg(94).U32(local).Str("x"));
  EXPECT_TRUE(reported.empty());
  c.channel.OnAsyncReceive = [&](TJxSSHCustomChannel*) { throw Exception("handler failed"); };
  c.peer.Dispatch(Msg(94).U32(local).Str("y"));
  EXPECT_EQ(reported, "handler failed");
  // A long time-out is capped for the SSH-2 channel.
  c.channel.SetTimeout(3000000);
  EXPECT_EQ(c.channel.SshChannel()->Timeout(), 2147483647);
  // The server closes: the component sees it and its readers end.
  bool disconnected = false;
  c.channel.OnDisconnect = [&](TJxSSHCustomChannel*) { disconnected = true; };
  c.peer.Dispatch(Msg(97).U32(local));
  EXPECT_TRUE(disconnected);
  EXPECT_FALSE(c.channel.GetConnected());
  EXPECT_EQ(c.channel.Write(reinterpret_cast<const uint8_t*>("z"), 1), 0);
}
