// A scripted SSH peer for the connection-protocol tests: the connection
// runs over a memory transport with no keys in force (as before the first
// NEWKEYS), the server's messages are queued in advance or handed straight
// to the dispatcher, and what the client sent is read back as payloads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/MemoryVio.h"
#include "SshPacketKit.h"
#include "crypto/JxRNG.h"
#include "ssh/JxSSH2Channel.h"
#include "ssh/JxSSH2Connection.h"

namespace zqtest {

// The SSH-2 connection without key exchange: the socket is attached to the
// transport directly.
class ScriptedConnection : public zq::TSsh2Connection {
 public:
  using TSsh2Connection::TSsh2Connection;
  void Connect(zq::TZqVio*) override {}
  void Attach(zq::TZqVio* vio) { socket_ = std::make_unique<zq::TPlainSocket>(vio, &PacketHandler()); }
  // Open for channels, as after a successful Connect.
  void Open() {
    SetClosed(false);
    SetConnected(true);
  }
};

// A message built field by field.
class Msg {
 public:
  explicit Msg(uint8_t type) { w_.WriteMessageType(type); }
  Msg& U8(uint8_t v) {
    w_.WriteByte(v);
    return *this;
  }
  Msg& U32(uint32_t v) {
    w_.WriteUInt32(v);
    return *this;
  }
  Msg& Bool(bool v) {
    w_.WriteBoolean(v);
    return *this;
  }
  Msg& Str(std::string_view s) {
    w_.WriteAString(s);
    return *this;
  }
  Msg& Bytes(const zq::TBytes& b) {
    w_.WriteString(b);
    return *this;
  }
  zq::TBytes Done() const { return w_.ToBytes(); }
  operator zq::TBytes() const { return Done(); }

 private:
  zq::TSSH2DataStream w_;
};

// The unkeyed wire form of a payload.
inline zq::TBytes Wire(const zq::TBytes& payload) {
  zq::TSsh2Packet sender;
  zq::TRef<zq::IJxRandom> random = zq::JxRandomGenerator();
  sender.Build(payload, *random);
  return zq::TBytes(sender.WireData(), sender.WireData() + sender.WireLength());
}

// Hands one server message to the connection's dispatcher, as the
// receiving thread would (errors go to the error event).
inline void DispatchTo(ScriptedConnection& connection, const zq::TBytes& payload) {
  zq::TSsh2Packet receiver;
  zq::TDataPacket& data = EmptyDataPacket(PacketBufferUse::Dispatch);
  const zq::TBytes w = Wire(payload);
  data.EnsureSpace(static_cast<int32_t>(w.size()));
  std::copy(w.begin(), w.end(), data.Data.begin() + data.EndOffset);
  data.EndOffset += static_cast<int32_t>(w.size());
  int32_t needed = 0;
  ASSERT_TRUE(receiver.TryParse(data, needed));
  connection.PacketHandler().HandlePacket(receiver);
}

// The memory transport with its output guarded: requests may be sent from
// another thread while the test reads what went out.
class LockedMemoryVio : public MemoryVio {
 public:
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    std::lock_guard<std::mutex> guard(lock);
    return MemoryVio::WriteNoWait(buffer, offset, count);
  }
  zq::TBytes Output() {
    std::lock_guard<std::mutex> guard(lock);
    return out;
  }
  std::mutex lock;
};

struct ScriptedPeer {
  zq::TJxSSHClientInfo info;
  zq::TSshConnectionParameters params;
  LockedMemoryVio vio;
  std::unique_ptr<ScriptedConnection> connection;
  size_t taken = 0;  // client payloads already returned by Sent

  ScriptedPeer() {
    params.Random = zq::JxRandomGenerator();
    params.User = "alice";
    params.Password = "s3cret";
    params.ClientInfo = &info;
    params.RekeyLimit = 0;
    vio.chunk = 1 << 20;
  }
  // Makes the connection from the parameters as they stand.
  ScriptedConnection& Start() {
    connection = std::make_unique<ScriptedConnection>(params);
    connection->Attach(&vio);
    connection->SetSessionId(zq::TBytes(32, 0x5A));
    return *connection;
  }
  // Queues server messages for the synchronous reads.
  void Queue(const zq::TBytes& payload) {
    const zq::TBytes w = Wire(payload);
    vio.in.insert(vio.in.end(), w.begin(), w.end());
  }
  // Hands one server message to the dispatcher, as the receiving thread
  // would (errors go to the error event).
  void Dispatch(const zq::TBytes& payload) { DispatchTo(*connection, payload); }
  // The payloads the client sent since the last call.
  std::vector<zq::TBytes> Sent() {
    zq::TSsh2Packet receiver;
    const zq::TBytes out = vio.Output();
    std::vector<zq::TBytes> all = ParseStream(receiver, out, out.size() + 1);
    std::vector<zq::TBytes> fresh(all.begin() + static_cast<long>(std::min(taken, all.size())), all.end());
    taken = all.size();
    return fresh;
  }
};

// Fields of a sent payload, read in order.
class Fields {
 public:
  explicit Fields(const zq::TBytes& payload) : bytes_(payload), r_(bytes_) {}
  uint8_t Type() { return r_.ReadByte(); }
  uint32_t U32() { return r_.ReadUInt32(); }
  bool Bool() { return r_.ReadBoolean(); }
  std::string Str() {
    const auto s = r_.ReadStringView();
    return std::string(s.begin(), s.end());
  }
  zq::TBytes Bytes() { return r_.ReadString(); }
  int32_t Remaining() const { return r_.RemainingCount(); }
  int32_t Position() const { return r_.Position(); }

 private:
  zq::TBytes bytes_;
  zq::TSSHDataReader r_;
};

}  // namespace zqtest
