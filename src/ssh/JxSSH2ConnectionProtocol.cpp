// The connection-protocol side of TSsh2Connection (see JxSSH2Connection.h):
// Connect, the dispatcher of connection messages, channel opens in both
// directions, global requests (ours with their answers, the server's with
// our replies), remote forwarding requests and keep-alive.
#include <algorithm>

#include "ssh/JxSSH2Channel.h"
#include "ssh/JxSSH2Connection.h"
#include "support/JxThread.h"
#include "support/ZqWait.h"
#include "transport/ZqVio.h"

namespace zq {

namespace {

// Runs an SSH connection from login onwards: Connect brings the transport up, and
// DispatchConnectionMessage then takes incoming messages to a waiting request, to a channel or to
// the handlers that decide on what the server asks for. Our global requests meet their answers in
// pendingRequests_, a queue in wire order, because those answers carry no number. requestLock_
// guards that queue and remoteForwardings_, while requestSendLock_ keeps queueing and sending
// together as one step. A successful RequestRemoteForwarding adds the entry by which
// HandleChannelOpen later finds the target of a forwarded channel.
std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reasons of a refused channel open (RFC 4254 section 5.1).
enum : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
};

}  // namespace

// --- connecting ------------------------------------------------------------------------

void TSsh2Connection::Connect(TZqVio* vio) {
  OpenTransport(vio);
  RequestUserAuthService();
  DoAuthentication();
  SetClosed(false);
  connected_ = true;
  // What arrived behind the last answer (the server may send its first
  // global requests right after USERAUTH_SUCCESS) is dispatched here, before
  // receiving moves to the transport's thread.
  TDataPacket& data = socket_->ReceivePacket();
  if (data.HasData()) {
    int32_t needed = 0;
    packetHandler_->ProcessData(data, needed);
  }
  StartReceiving();
  // The handler runs with receiving already started, so it can send a request and wait for the
  // answer.
  if (parameters_->OnAfterConnect) parameters_->OnAfterConnect(this);
  StartKeepAlive();
}

// --- dispatcher ------------------------------------------------------------------------

bool TSsh2Connection::DispatchConnectionMessage(TSsh2Packet& packet) {
  const uint8_t type = packet.MessageType();
  TSSH2DataReader r = packet.Reader();
  r.ReadMessageType();
  switch (type) {
    case SSH_MSG_REQUEST_SUCCESS:
    case SSH_MSG_REQUEST_FAILURE: {
      bool answered = false;
      {
        std::lock_guard<std::mutex> guard(requestLock_);
        // An answer that finds the queue empty is taken as a sign of life, like the answer to a
        // request queued as null.
        if (!pendingRequests_.empty()) {
          TPortForwardingEvent* request = pendingRequests_.front();
          pendingRequests_.pop_front();
          // The request lives on the stack of RequestRemoteForwarding, which takes requestLock_
          // again before it returns. Setting the event inside this lock therefore keeps the object
          // alive until SetEvent is done. Success is written first because the waiter reads it
          // once woken.
          if (request != nullptr) {
            request->Success = type == SSH_MSG_REQUEST_SUCCESS;
            request->Event->SetEvent();
            answered = true;
          }
        }
      }
      // Any other answer shows the server is alive.
      if (!answered) keepAliveCounter_ = 0;
      return true;
    }
    case SSH_MSG_CHANNEL_OPEN:
      HandleChannelOpen(r);
      return true;
    case SSH_MSG_GLOBAL_REQUEST:
      HandleGlobalRequest(r);
      return true;
    default:
      break;
  }
  if (type >= SSH_MSG_CHANNEL_OPEN_CONFIRMATION && type <= SSH_MSG_CHANNEL_FAILURE) {
    const uint32_t number = r.ReadUInt32();
    TSshChannel* channel = FindChannel(number);
    if (channel == nullptr) return true;  // a channel that is gone
    // A successful FindChannel is paired with ReleaseSemaphore. The destructor sees to that even
    // when HandleMessage throws, and it is set up after the null check so that a failed lookup
    // releases nothing.
    struct TRelease {
      TSsh2Connection* c;
      ~TRelease() { c->ReleaseSemaphore(); }
    } release{this};
    static_cast<TSsh2Channel*>(channel)->HandleMessage(type, r);
    return true;
  }
  // Authentication messages after the connection is open are ignored.
  return type >= SSH_MSG_USERAUTH_REQUEST && type < SSH_MSG_GLOBAL_REQUEST;
}

// --- channels the server opens ---------------------------------------------------------

void TSsh2Connection::HandleChannelOpen(TSSH2DataReader& r) {
  // Refusal is the starting point: a failure message goes out unless a branch sets reason to 0.
  // With 0 nothing is sent from here, since the accepting side confirms the channel itself, as
  // ConfirmForwardedChannel does.
  TChannelRequest request;
  const std::string type = Text(r.ReadStringView());
  request.SenderChannel = r.ReadUInt32();
  request.InitialWindowSize = r.ReadUInt32();
  request.MaximumPacketSize = r.ReadUInt32();
  uint32_t reason = kOpenUnknownChannelType;
  if (type == "direct-tcpip" || type == "forwarded-tcpip") {
    r.ReadStringView();  // connected address
    const int32_t connectedPort = static_cast<int32_t>(r.ReadUInt32());
    r.ReadStringView();  // originator address
    r.ReadUInt32();      // originator port
    request.Kind = TChannelRequest::kTcpip;
    reason = kOpenAdministrativelyProhibited;
    // A direct-tcpip open passes false as the first argument, so it finds no target and is refused
    // as prohibited.
    if (FindRemoteForwarding(type == "forwarded-tcpip", connectedPort, request.Host, request.Port)) {
      try {
        if (parameters_->OnIncomingChannel) parameters_->OnIncomingChannel(request);
        reason = 0;
      } catch (const SocketException&) {
        // A socket failure in the handler is reported as a failed connection, other exceptions as
        // a refusal. Neither travels further up, so the server still gets its answer.
        reason = kOpenConnectFailed;
      } catch (...) {
        reason = kOpenAdministrativelyProhibited;
      }
    }
  } else if (type == "session") {
    request.Kind = TChannelRequest::kOther;
    reason = kOpenAdministrativelyProhibited;
    try {
      if (AcceptSessionChannel()) reason = 0;
    } catch (...) {
    }
  }
  if (reason == 0) return;
  TSSH2DataStream w(64);
  w.WriteMessageType(SSH_MSG_CHANNEL_OPEN_FAILURE);
  w.WriteUInt32(request.SenderChannel);
  w.WriteUInt32(reason);
  w.WriteAString("");
  w.WriteAString("");
  SendPayload(w.Buffer(), 0, w.Length());
}

bool TSsh2Connection::FindRemoteForwarding(bool forwarded, int32_t connectedPort, std::string& targetHost,
                                           int32_t& targetPort) {
  // Cancelled entries stay in the list with RemotePort -1. Without the test for a positive port, a
  // channel open naming port 0xFFFFFFFF, which is -1 after the cast, would match one of them.
  if (!forwarded || connectedPort <= 0) return false;
  std::lock_guard<std::mutex> guard(requestLock_);
  for (const TRemoteForwarding& f : remoteForwardings_) {
    if (f.RemotePort == connectedPort) {
      targetHost = f.TargetHost;
      targetPort = f.TargetPort;
      return true;
    }
  }
  return false;
}

void TSsh2Connection::HandleGlobalRequest(TSSH2DataReader& r) {
  const std::string name = Text(r.ReadStringView());
  const bool wantReply = r.ReadBoolean();
  uint8_t reply = SSH_MSG_REQUEST_FAILURE;
  // An exception is held back until the reply is out. The server matches replies to its requests
  // by order alone, so leaving one out would shift the answers that follow.
  std::exception_ptr error;
  try {
    TSshConnectionParameters& p = *parameters_;
    if (name == "tcpip-forward") {
      const std::string address = Text(r.ReadStringView());
      const uint32_t port = r.ReadUInt32();
      // The client's permission is only the proposal handed to OnRemoteForwardingCheck, which may
      // change it. Without that handler the request fails even when the permission is there.
      bool allow = p.ClientInfo != nullptr && (p.ClientInfo->Permissions() & kSSHPermissionRemoteForwarding) != 0;
      if (p.OnRemoteForwardingCheck) {
        p.OnRemoteForwardingCheck(this, address, port, allow);
        if (allow) {
          if (!p.OnForwardingStart) throw EJxError(seInternalError);
          p.OnForwardingStart(this, address, port);
          reply = SSH_MSG_REQUEST_SUCCESS;
        }
      }
    } else if (name == "cancel-tcpip-forward") {
      const std::string address = Text(r.ReadStringView());
      const uint32_t port = r.ReadUInt32();
      if (p.OnCancelForwardingCheck) {
        bool allow = true;
        p.OnCancelForwardingCheck(this, address, port, allow);
        if (allow && p.OnForwardingCancel) {
          p.OnForwardingCancel(this, address, port);
          reply = SSH_MSG_REQUEST_SUCCESS;
        }
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (wantReply) SendPayload(&reply, 0, 1);
  if (error) std::rethrow_exception(error);
}

// --- channels the client opens ---------------------------------------------------------

namespace {

[[noreturn]] void RaiseClosed() {
  throw EJxError(std::string(JxErrorMessage(seSocketClosed)) + " (the SSH connection is closed)", seSocketClosed);
}

}  // namespace

std::unique_ptr<TSsh2Channel> TSsh2Connection::SendChannelOpen(uint8_t kind, std::string_view type,
                                                               const TSSH2DataStream* typeFields) {
  // The channel is made first because its local number goes into the message and the answer is
  // addressed to it. The remote number and both sizes are placeholders until the server confirms,
  // which has not happened yet when the caller gets the channel. If sending throws, the unique_ptr
  // frees it.
  auto channel = std::make_unique<TSsh2Channel>(this, kind, 0xFFFFFFFFu, 0, 0);
  if (channel->LocalChannel() == 0) RaiseClosed();
  TSSH2DataStream w(128);
  w.WriteMessageType(SSH_MSG_CHANNEL_OPEN);
  w.WriteAString(type);
  w.WriteUInt32(channel->LocalChannel());
  w.WriteUInt32(parameters_->InitialWindowSize);
  w.WriteUInt32(parameters_->MaximumPacketSize);
  if (typeFields != nullptr)
    w.WriteBytes(std::span<const uint8_t>(typeFields->Buffer(), static_cast<size_t>(typeFields->Length())));
  SendPayload(w.Buffer(), 0, w.Length());
  return channel;
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenSessionChannel() {
  return SendChannelOpen(kSshChannelSession, "session", nullptr);
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenDirectTcpipChannel(const std::string& host, int32_t port,
                                                                      const std::string& originatorAddress,
                                                                      int32_t originatorPort) {
  if (host.empty()) throw EJxError(seWrongHostname);
  TSSH2DataStream target(64);
  target.WriteAString(host);
  target.WriteUInt32(static_cast<uint32_t>(port));
  target.WriteAString(originatorAddress);
  target.WriteUInt32(static_cast<uint32_t>(originatorPort));
  return SendChannelOpen(kSshChannelDirectTcpip, "direct-tcpip", &target);
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::ConfirmForwardedChannel(const TChannelRequest& request) {
  auto channel = std::make_unique<TSsh2Channel>(
      this, request.Kind == TChannelRequest::kTcpip ? kSshChannelForwarded : kSshChannelSession, request.SenderChannel,
      request.InitialWindowSize, request.MaximumPacketSize);
  if (channel->LocalChannel() == 0) RaiseClosed();
  // The upper limit keeps the size positive as a signed 32-bit number. The check comes before the
  // confirmation is sent, so when OnIncomingChannel lets the exception through, HandleChannelOpen
  // can still refuse the channel.
  if (request.MaximumPacketSize == 0 || request.MaximumPacketSize > 0x7FFFFFFFu)
    throw EJxError(std::string(JxErrorMessage(seInvalidMessage)) + " (the server's maximum packet size of the channel)",
                   seInvalidMessage);
  TSSH2DataStream w(64);
  w.WriteMessageType(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  w.WriteUInt32(request.SenderChannel);
  w.WriteUInt32(channel->LocalChannel());
  w.WriteUInt32(parameters_->InitialWindowSize);
  w.WriteUInt32(parameters_->MaximumPacketSize);
  SendPayload(w.Buffer(), 0, w.Length());
  // The server sends no confirmation for a channel it opened itself, so the channel object is told
  // here.
  channel->OpenConfirmed();
  return channel;
}

// --- global requests of ours -----------------------------------------------------------

void TSsh2Connection::SendGlobalRequest(std::string_view name, TPortForwardingEvent* request, std::string_view address,
                                        int32_t port) {
  TSSH2DataStream w(64);
  w.WriteMessageType(SSH_MSG_GLOBAL_REQUEST);
  w.WriteAString(name);
  // An answer is always asked for, since each place in pendingRequests_ stands for one answer to
  // come.
  w.WriteBoolean(true);
  if (!address.empty()) {
    w.WriteAString(address);
    w.WriteUInt32(static_cast<uint32_t>(port));
  }
  // The queue order must be the wire order: one request at a time goes
  // through both. The receiving thread never takes this lock. A close the
  // failed send reports runs once it is released.
  const TPlainSocket::TSendScope scope(socket_.get());
  std::lock_guard<std::mutex> sending(requestSendLock_);
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    // Queued before sending, because the answer may reach the receiving thread before SendPayload
    // returns. A null request takes a place too, which keeps the answers behind it in step.
    pendingRequests_.push_back(request);
  }
  try {
    SendPayload(w.Buffer(), 0, w.Length());
  } catch (...) {
    std::lock_guard<std::mutex> guard(requestLock_);
    // Not sent: no answer will come for it.
    if (!pendingRequests_.empty() && pendingRequests_.back() == request) pendingRequests_.pop_back();
    throw;
  }
}

bool TSsh2Connection::RequestRemoteForwarding(const std::string& host, int32_t port, uint32_t timeoutMs,
                                              int32_t targetPort, const std::string& targetHost) {
  if (host.empty()) throw EJxError(seWrongHostname);
  TPortForwardingEvent request;
  SendGlobalRequest("tcpip-forward", &request, host, port);
  // Its answer may still come after the wait gave up: the place stays,
  // without the request (which lives on this frame).
  auto forget = [this, &request] {
    for (TPortForwardingEvent*& pending : pendingRequests_)
      if (pending == &request) pending = nullptr;
  };
  bool answered;
  try {
    // The thread's wait: a deadline bounds it and an interrupt ends it.
    answered = WaitEvent(*request.Event, timeoutMs);
  } catch (...) {
    std::lock_guard<std::mutex> guard(requestLock_);
    forget();
    throw;
  }
  std::lock_guard<std::mutex> guard(requestLock_);
  // With A and B queued and A timed out, the queue becomes null, B. The first answer then removes
  // the null and the second still reaches B.
  if (!answered) {
    forget();
    return false;
  }
  if (request.Success) remoteForwardings_.push_back({port, targetHost, targetPort});
  return request.Success;
}

void TSsh2Connection::CancelRemoteForwarding(const std::string& host, int32_t port) {
  if (host.empty()) throw EJxError(seWrongHostname);
  // Nobody waits for this answer; the null place just absorbs it. Once the request is sent, the
  // entries for the port are disabled whatever the server replies, and whatever host they were
  // requested with.
  SendGlobalRequest("cancel-tcpip-forward", nullptr, host, port);
  std::lock_guard<std::mutex> guard(requestLock_);
  for (TRemoteForwarding& f : remoteForwardings_)
    if (f.RemotePort == port) f.RemotePort = -1;
}

std::vector<TRemoteForwarding> TSsh2Connection::RemoteForwardings() {
  std::lock_guard<std::mutex> guard(requestLock_);
  // The copy is made under the lock, so the caller can walk it without one. Cancelled entries are
  // still in it, with RemotePort -1.
  return remoteForwardings_;
}

// --- keep-alive ------------------------------------------------------------------------

void TSsh2Connection::StartKeepAlive() {
  const int32_t interval = parameters_->ServerAliveInterval;
  if (interval < 1) return;
  if (!keepAliveTimer_) keepAliveTimer_ = std::make_unique<TJxIntervalProcessor>();
  // The product is formed in 64 bits and then capped: 3,000,000 seconds would be 3,000,000,000 ms,
  // above the limit of 2,147,483,647.
  keepAliveTimer_->SetInterval(static_cast<uint32_t>(std::min<int64_t>(int64_t{interval} * 1000, 0x7FFFFFFF)));
  keepAliveTimer_->SetOnTimer(TNotifyEvent::Of<&TSsh2Connection::OnKeepAliveTick>(this));
  keepAliveTimer_->SetEnabled(true);
}

void TSsh2Connection::OnKeepAliveTick(TObject*) { KeepAliveTimer(); }

void TSsh2Connection::KeepAliveTimer() {
  if (IsClosed()) return;
  // Counts the ticks since the last sign of life. With ServerAliveCountMax at 3, three unanswered
  // ticks each send a request and the fourth disconnects.
  if (++keepAliveCounter_ > parameters_->ServerAliveCountMax) {
    keepAliveCounter_ = 0;
    Disconnect(JxErrorMessage(seTimeoutSession));
    return;
  }
  try {
    // Queued as null, so that either answer, success or failure, resets the counter in the
    // dispatcher.
    SendGlobalRequest(kKeepAliveRequest, nullptr);
  } catch (const std::exception&) {
    // A transport that fails closes the connection by itself.
  }
}

}  // namespace zq
