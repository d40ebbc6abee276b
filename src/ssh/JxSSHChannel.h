// The channel components through which data flows over an SSH connection.
// TJxSSHCustomChannel holds the link to the client (or to a connection of
// its own), the time-out, the receive events and the byte-stream
// operations (Read, ReadNoWait, ReadAvailable, Write, InCount) over one
// SSH-2 channel. TJxSSHChannel in direct mode opens a "direct-tcpip" channel
// to DestHost:DestPort: the database tunnel, a byte stream with receive
// events. In its other modes it controls a port forwarding
// (JxSSHChannelForwarding.cpp): local forwarding (a listener on SourcePort
// gives each accepted connection a direct channel to DestHost:DestPort),
// dynamic forwarding (the destination comes from each connection's SOCKS
// request) and remote forwarding (the server listens on SourcePort and the
// client connects the channels it opens to DestHost:DestPort). Listeners,
// local and remote, are on the loopback address unless GatewayPorts.
//
// Receive events: each arrival of data fires OnAsyncReceive, by
// EventsCallMode queued on the process-wide asynchronous event processor
// (ecAsynchronous, the default; one queued event at a time), or run on the
// connection's receiving thread (ecSynchronous, ecDirectly: this process has
// no main-thread loop to hand it to). EAbort from the handler is swallowed,
// any other exception goes to OnAsyncError.
//
// Invariants: the component owns its SSH-2 channel; destroying it closes
// and detaches the channel first (Detach waits until the receiving thread
// no longer dispatches to it) and takes back a queued receive event, so no
// callback reaches a destroyed component. A component registers with its
// client while it has one.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/JxSSH2Channel.h"
#include "ssh/JxSSHUtils.h"
#include "support/JxThread.h"
#include "transport/ZqVioOptions.h"

namespace zq {

class TJxSSHClient;
class TSsh2Connection;
class TListRWFlows;

class TJxSSHCustomChannel : public TObject {
  ZQ_CLASS(TJxSSHCustomChannel, TObject)

 public:
  using TNotifyEvent = std::function<void(TJxSSHCustomChannel* sender)>;
  using TErrorEvent = std::function<void(TJxSSHCustomChannel* sender, const std::exception& error)>;
  using TDataEvent = std::function<void(TJxSSHCustomChannel* sender, TJxSSHChannelInfo& info, int32_t count,
                                        int32_t offset, const uint8_t* buffer)>;
  using TChannelErrorEvent =
      std::function<void(TJxSSHCustomChannel* sender, TJxSSHChannelInfo& info, const std::exception& error)>;
  using TOpenQueryEvent = std::function<void(TJxSSHCustomChannel* sender, TJxSSHChannelInfo& info, bool& accept)>;
  using TChannelNotifyEvent = std::function<void(TJxSSHCustomChannel* sender, TJxSSHChannelInfo& info)>;

  static constexpr int32_t kDefaultTimeout = 30;  // seconds
  static constexpr int32_t kMaxWaitMs = 2147483647;
  // What a direct channel names as its originator.
  static constexpr const char* kOriginatorAddress = "localhost";
  static constexpr int32_t kOriginatorPort = 4000;

  TJxSSHCustomChannel();
  ~TJxSSHCustomChannel() override;
  TJxSSHCustomChannel(const TJxSSHCustomChannel&) = delete;
  TJxSSHCustomChannel& operator=(const TJxSSHCustomChannel&) = delete;

  virtual bool GetConnected() { return false; }
  virtual void SetConnected(bool value);
  void Connect() { SetConnected(true); }
  void Disconnect() { SetConnected(false); }

  // --- byte stream -----------------------------------------------------------------
  // Waits until count bytes are buffered or the time-out passes, then takes
  // up to count; 0 when nothing came.
  int32_t Read(uint8_t* buffer, int32_t count);
  // The same, waiting only for the first byte.
  int32_t ReadNoWait(uint8_t* buffer, int32_t count);
  // Waits without limit for a byte, then takes up to bytes.size().
  int32_t ReadAvailable(TBytes& bytes);
  // 0 when not connected; else what the SSH-2 channel sent.
  int32_t Write(const uint8_t* buffer, int32_t count);
  int32_t InCount();

  TJxSSHClient* Client() const { return client_; }
  // Leaves the old client, disconnects, registers with the new one.
  void SetClient(TJxSSHClient* value);
  // Seconds; the SSH-2 channel waits value x 1000 ms, at most 2^31 - 1.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  TJxEventCallMode EventsCallMode() const { return eventsCallMode_; }
  void SetEventsCallMode(TJxEventCallMode value);
  // name=value lines, sent as "env" requests once the channel is open.
  std::vector<std::string>& Environment() { return environment_; }
  const std::vector<std::string>& Environment() const { return environment_; }
  TJxSSHChannelInfo& ChannelInfo() { return *channelInfo_; }
  TSsh2Channel* SshChannel() const { return sshChannel_.get(); }
  // Used when no client is set (a connection handed over by other code).
  void SetConnection(TSsh2Connection* connection, TJxSSHConnectionInfo* info) {
    connection_ = connection;
    connectionInfo_ = info;
  }

  TNotifyEvent OnAsyncReceive;
  TErrorEvent OnAsyncError;
  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;
  TDataEvent OnDataRead;
  TDataEvent OnDataWrite;
  TChannelErrorEvent OnChannelError;
  TOpenQueryEvent OnChannelOpenQuery;
  TChannelNotifyEvent OnChannelClosed;

 protected:
  friend class TJxSSHChannelUtils;

  virtual void CheckReadable() {}
  virtual void CheckWritable() {}
  virtual void DoConnect();
  virtual void DoDisconnect();
  // Opens (or, for a channel the server opened, confirms) the SSH-2
  // channel: a session for an empty host with port -1, else direct-tcpip
  // to host:port; waits for the open reply.
  void OpenChannel(const std::string& host, int32_t port);
  // Raises seClientOpened when connected and the value changes.
  template <class T>
  void ChangeOption(T& field, const T& value) {
    if (field == value) return;
    if (GetConnected()) throw EJxError(seClientOpened);
    field = value;
  }
  int32_t TimeoutMs() const;

  TJxSSHClient* client_ = nullptr;
  TSsh2Connection* connection_ = nullptr;
  TJxSSHConnectionInfo* connectionInfo_ = nullptr;
  TChannelRequest channelRequest_;
  std::unique_ptr<TSsh2Channel> sshChannel_;

 private:
  int32_t ReadWaiting(uint8_t* buffer, int32_t count, int64_t waitFor);
  void DataArrived();
  void RunAsyncReceive();
  void ChannelClosed();

  int32_t timeout_ = kDefaultTimeout;
  TJxEventCallMode eventsCallMode_ = TJxEventCallMode::ecAsynchronous;
  std::vector<std::string> environment_;
  std::unique_ptr<TJxSSHChannelInfo> channelInfo_;
};

class TJxSSHChannel : public TJxSSHCustomChannel {
  ZQ_CLASS(TJxSSHChannel, TJxSSHCustomChannel)

 public:
  using TSocketEvent = std::function<void(TJxSSHChannel* sender, const TZqSockAddr& peer)>;

  TJxSSHChannel();
  ~TJxSSHChannel() override;

  // The copy of settings: modes, ends, IP version, client, time-out, call
  // mode and environment.
  void Assign(const TJxSSHChannel& source);

  // Direct: the SSH-2 channel is open and not closed (waits for the open
  // reply when it is still coming). Remote: the server granted the
  // forwarding. Local and dynamic: the listener's accept loop runs.
  bool GetConnected() override;

  int32_t SourcePort() const { return sourcePort_; }
  void SetSourcePort(int32_t value) { ChangeOption(sourcePort_, value); }
  const std::string& DestHost() const { return destHost_; }
  void SetDestHost(std::string_view value) { ChangeOption(destHost_, std::string(value)); }
  int32_t DestPort() const { return destPort_; }
  void SetDestPort(int32_t value) { ChangeOption(destPort_, value); }
  bool GatewayPorts() const { return gatewayPorts_; }
  void SetGatewayPorts(bool value) { ChangeOption(gatewayPorts_, value); }
  bool Remote() const { return remote_; }
  void SetRemote(bool value) { ChangeOption(remote_, value); }
  bool Direct() const { return direct_; }
  void SetDirect(bool value) { ChangeOption(direct_, value); }
  bool Dynamic() const { return dynamic_; }
  void SetDynamic(bool value) { ChangeOption(dynamic_, value); }
  TIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion value) { ChangeOption(ipVersion_, value); }

  // Errors of the listener and the pumps (never raised to the caller of
  // Connect); OnChannelError takes precedence.
  TErrorEvent OnError;
  // A local connection accepted, with its peer's address; and its end (or
  // its refusal: over the limit of forwarded connections, the SSH
  // connection gone, a failed SOCKS request or channel open).
  TSocketEvent OnSocketConnect;
  TSocketEvent OnSocketDisconnect;

  // The forwarded connections of a local or dynamic forwarding.
  TListRWFlows& Flows() { return *flows_; }
  // The listener of a local or dynamic forwarding (null otherwise).
  TJxTCPServerThread* Listener() const { return listener_.get(); }
  // OnChannelError when set, else OnError.
  void DispatchError(const std::exception& e);
  void SocketDisconnected(const TZqSockAddr& peer);

 protected:
  // seNotDirectChannel unless Direct.
  void CheckReadable() override;
  void CheckWritable() override;
  void DoConnect() override;
  void DoDisconnect() override;

 private:
  // JxSSHChannelForwarding.cpp.
  // The connection (and its information) a forwarding runs on; registers
  // with the client so that its disconnect stops the forwarding first.
  void TakeForwardingConnection();
  bool ConnectionGone();
  // The address the server is asked to listen on.
  std::string RemoteBindAddress() const;
  void StartRemoteForwarding();
  void StopRemoteForwarding();
  void StartLocalForwarding();
  void StopLocalForwarding();
  void FireForwardingClosed();
  bool ForwardingActive();
  // Steps of one accepted local connection (on the listener thread).
  void AcceptSocket(std::unique_ptr<TZqVioTcp> socket);

  int32_t sourcePort_ = 0;
  std::string destHost_;
  int32_t destPort_ = 0;
  bool gatewayPorts_ = false;
  bool remote_ = false;
  bool direct_ = false;
  bool dynamic_ = false;
  TIPVersion ipVersion_ = TIPVersion::ivIPv4;
  bool remoteActive_ = false;
  std::string remoteBindAddress_;
  TSsh2Connection* forwardConnection_ = nullptr;
  TJxSSHConnectionInfo* forwardInfo_ = nullptr;
  std::unique_ptr<TListRWFlows> flows_;
  // Declared after the flows: it goes first, its end clearing them.
  std::unique_ptr<TJxTCPServerThread> listener_;
};

class TJxSSHChannelUtils {
 public:
  TJxSSHChannelUtils() = delete;
  static void SetChannelRequest(TJxSSHCustomChannel& channel, const TChannelRequest& request) {
    channel.channelRequest_ = request;
  }
  // Whether count bytes are buffered within timeoutMs (false without an
  // SSH-2 channel).
  static bool WaitForData(TJxSSHCustomChannel& channel, int64_t count, int32_t timeoutMs);
};

}  // namespace zq
