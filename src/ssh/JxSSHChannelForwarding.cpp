// SSH port forwarding: the pumps and their list (see
// JxSSHChannelForwarding.h), and the forwarding modes of the channel
// component: local and dynamic forwarding (a listener thread accepts local
// connections and gives each a direct channel), remote forwarding (the
// server listens and opens channels, which the client connects).
//
// Safety: a listener binds to the loopback address unless GatewayPorts is
// set, and a remote forwarding asks the server for the loopback address
// unless GatewayPorts is set; dynamic forwarding is a SOCKS server without
// authentication, so it must stay local. The listener's receive time-out
// (the channel's Timeout) bounds the reading of a SOCKS request; BIND, UDP
// ASSOCIATE and malformed requests end only their own connection.
//
// Threads: the listener thread accepts, reads the SOCKS request, opens the
// direct channel and starts the pumps; errors there and on the pumps go to
// the channel's error dispatch, never to the caller of Connect. A
// forwarding runs on the SSH connection its client had when it started,
// and the channels of forwarded connections on that connection itself (not
// through the client component): no forwarding thread ever takes the
// client's lock, which a disconnect holds while it waits for them, and a
// connection arriving while the client disconnects cannot connect it
// again. The client stops the forwarding (through its registration) before
// it frees that connection.
#include "ssh/JxSSHChannelForwarding.h"

#include "ssh/JxSSH2Connection.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHClient.h"
#include "transport/JxUtils.h"
#include "transport/ZqVioTcpSocks.h"

namespace zq {

// --- handlers -----------------------------------------------------------------------------

void TRWHandler::CheckReady() {
  if (channel_ == nullptr) throw EJxError(seInternalError);
}

void TRWHandler::DoError(const std::exception& e) { channel_->DispatchError(e); }

TSocketToChannelTransfer::TSocketToChannelTransfer(TJxSSHChannel* channel, TZqVioTcp* socket)
    : TRWHandler(channel), socket_(socket) {
  try {
    peer_ = socket->GetRemoteSockAddr();
  } catch (const SocketException&) {
    // A socket without a peer address still pumps; it is reported as none.
  }
}

void TSocketToChannelTransfer::CheckReady() {
  TRWHandler::CheckReady();
  if (socket_ == nullptr) throw EJxError(seInternalError);
}

bool TSocketToChannelTransfer::CanContinue() { return socket_->GetConnected() && !finished_; }

bool TSocketToChannelTransfer::WaitForData() { return socket_->WaitForData(-1); }

int32_t TSocketToChannelTransfer::ReadChunk() {
  const int32_t n = socket_->ReadNoWait(buffer_.data(), 0, kChunkSize);
  if (n <= 0) {
    finished_ = true;
    if (socket_->LastErrorCode() != 0) throw SocketException(socket_->LastError(), socket_->LastErrorCode());
  }
  return n;
}

void TSocketToChannelTransfer::WriteChunk(int32_t count) {
  if (count > 0 && channel_->Write(buffer_.data(), count) < count) throw EJxError(seCannotSendData);
}

void TSocketToChannelTransfer::DoError(const std::exception& e) {
  if (const auto* s = dynamic_cast<const SocketException*>(&e);
      s != nullptr && (!socket_->GetConnected() || s->ErrorCode() == EBADF || s->ErrorCode() == ENOTSOCK))
    return;
  TRWHandler::DoError(e);
}

void TSocketToChannelTransfer::Stop() {
  channel_->SocketDisconnected(peer_);
  socket_->Close();
}

void TSocketToChannelTransfer::Done() { channel_->Disconnect(); }

TChannelToSocketTransfer::TChannelToSocketTransfer(std::unique_ptr<TJxSSHChannel> channel,
                                                   std::unique_ptr<TZqVioTcp> socket)
    : TRWHandler(channel.get()), ownedChannel_(std::move(channel)), socket_(std::move(socket)) {}

TChannelToSocketTransfer::~TChannelToSocketTransfer() {
  // The channel first: it may still name the socket's peer in its events.
  ownedChannel_.reset();
  socket_.reset();
}

void TChannelToSocketTransfer::CheckReady() {
  TRWHandler::CheckReady();
  if (!socket_) throw EJxError(seInternalError);
}

bool TChannelToSocketTransfer::CanContinue() { return channel_->GetConnected() || channel_->InCount() > 0; }

int32_t TChannelToSocketTransfer::ReadChunk() {
  const int32_t n = channel_->ReadAvailable(buffer_);
  if (n <= 0) {
    TSsh2Channel* ssh = channel_->SshChannel();
    if ((ssh == nullptr || ssh->Closed()) && channel_->InCount() == 0) channel_->Disconnect();
  }
  return n;
}

void TChannelToSocketTransfer::WriteChunk(int32_t count) {
  if (count > 0 && socket_->Write(buffer_.data(), 0, count) < count)
    throw SocketException(socket_->LastError(), socket_->LastErrorCode());
}

void TChannelToSocketTransfer::Stop() { channel_->Disconnect(); }

// --- threads and the list -------------------------------------------------------------------

TRWThread::TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner)
    : TThread(kStackSize), handler_(std::move(handler)), partner_(std::move(partner)) {
  Start();
}

TRWThread::~TRWThread() {
  if (!Terminated()) {
    Terminate();
    try {
      handler_->Stop();
    } catch (...) {
      // Stopping only closes; the thread ends either way.
    }
  }
  WaitFor();
  partner_.reset();
  handler_.reset();
}

void TRWThread::Execute() {
  try {
    handler_->CheckReady();
    handler_->Init();
    while (!Terminated() && handler_->CanContinue()) {
      if (handler_->WaitForData() && !Terminated()) handler_->WriteChunk(handler_->ReadChunk());
    }
    handler_->AfterLoop();
  } catch (const std::exception& e) {
    handler_->DoError(e);
  }
  Terminate();
  try {
    handler_->Done();
    if (partner_) {
      partner_->Terminate();
      partner_->Handler().Stop();
      partner_->WaitFor();
    }
  } catch (const std::exception& e) {
    handler_->DoError(e);
  }
}

void TListRWFlows::Add(std::unique_ptr<TJxSSHChannel> channel, std::unique_ptr<TZqVioTcp> socket) {
  auto toSocket = std::make_unique<TChannelToSocketTransfer>(std::move(channel), std::move(socket));
  auto toChannel = std::make_unique<TSocketToChannelTransfer>(toSocket->Channel(), toSocket->Socket());
  auto first = std::make_unique<TRWThread>(std::move(toChannel), nullptr);
  // Should the second thread not start, its unwinding stops and frees the
  // first before the socket and channel go.
  auto second = std::make_unique<TRWThread>(std::move(toSocket), std::move(first));
  {
    std::lock_guard<std::mutex> guard(lock_);
    flows_.push_back(std::move(second));
  }
  RemoveFinished();
}

void TListRWFlows::Clear() {
  for (;;) {
    std::unique_ptr<TRWThread> last;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (flows_.empty()) return;
      last = std::move(flows_.back());
      flows_.pop_back();
    }
    last.reset();  // stops it when it still runs, and waits
  }
}

void TListRWFlows::RemoveFinished() {
  std::vector<std::unique_ptr<TRWThread>> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      if ((*it)->Terminated()) {
        finished.push_back(std::move(*it));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed outside the lock: each waits for its threads.
}

int TListRWFlows::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(flows_.size());
}

// --- the forwarding modes of the channel component -----------------------------------------

void TJxSSHChannel::DispatchError(const std::exception& e) {
  if (OnChannelError)
    OnChannelError(this, ChannelInfo(), e);
  else if (OnError)
    OnError(this, e);
}

void TJxSSHChannel::SocketDisconnected(const TZqSockAddr& peer) {
  if (OnSocketDisconnect) OnSocketDisconnect(this, peer);
}

void TJxSSHChannel::TakeForwardingConnection() {
  forwardConnection_ = client_ != nullptr ? TJxClientUtils::GetConnection(*client_) : connection_;
  forwardInfo_ = client_ != nullptr ? &client_->ClientInfo() : connectionInfo_;
  if (forwardConnection_ == nullptr) throw EJxError(seConnectionNotDefined);
  if (client_ == nullptr) return;
  // The forwarding ends before the client frees its connection: the
  // client tells its registered objects first.
  TJxClientUtils::UnregisterClient(*client_, this);
  TJxClientUtils::RegisterClient(*client_, this, [this](TJxSSHClient*, bool connected) {
    if (connected || direct_) return;
    try {
      DoDisconnect();
    } catch (const std::exception& e) {
      DispatchError(e);
    }
  });
}

bool TJxSSHChannel::ConnectionGone() { return forwardConnection_ == nullptr || forwardConnection_->IsClosed(); }

std::string TJxSSHChannel::RemoteBindAddress() const {
  if (gatewayPorts_) return ipVersion_ == TIPVersion::ivIPv6 ? "::" : "0.0.0.0";
  switch (ipVersion_) {
    case TIPVersion::ivIPv6: return "::1";
    case TIPVersion::ivIPBoth: return "localhost";
    default: return "127.0.0.1";
  }
}

void TJxSSHChannel::StartRemoteForwarding() {
  TakeForwardingConnection();
  const std::string bindAddress = RemoteBindAddress();
  if (!forwardConnection_->RequestRemoteForwarding(bindAddress, sourcePort_, static_cast<uint32_t>(TimeoutMs()), destPort_,
                                           destHost_))
    throw EJxError(seCannotListenPF);
  remoteBindAddress_ = bindAddress;
  remoteActive_ = true;
}

void TJxSSHChannel::StopRemoteForwarding() {
  if (!remoteActive_) return;
  remoteActive_ = false;
  if (!ConnectionGone()) {
    try {
      forwardConnection_->CancelRemoteForwarding(remoteBindAddress_, sourcePort_);
    } catch (const SocketException&) {
      // The connection went meanwhile: so did the server's listener.
    }
  }
  FireForwardingClosed();
}

void TJxSSHChannel::StartLocalForwarding() {
  listener_.reset();
  TakeForwardingConnection();
  TJxTCPServerEvents events;
  events.OnStop = [this](TJxTCPServerThread*) { flows_->Clear(); };
  events.OnAccept = [this](TJxTCPServerThread*, std::unique_ptr<TZqVioTcp> socket) { AcceptSocket(std::move(socket)); };
  events.OnCheckStop = [this](TJxTCPServerThread*, bool& stop) { stop = ConnectionGone(); };
  events.OnException = [this](TJxTCPServerThread*, const std::exception& e) { DispatchError(e); };
  // Without GatewayPorts only this machine may connect: an empty address
  // would be every interface.
  listener_ = std::make_unique<TJxTCPServerThread>(events, gatewayPorts_ ? std::string() : std::string("localhost"),
                                                   sourcePort_, ipVersion_, Timeout(), true, 3, 0);
  listener_->StartAccepting();
}

void TJxSSHChannel::StopLocalForwarding() {
  if (!listener_) return;
  listener_->Stop();
  listener_.reset();  // waits for the accept loop, whose end clears the flows
  flows_->Clear();
  FireForwardingClosed();
}

void TJxSSHChannel::FireForwardingClosed() {
  if (OnDisconnect) OnDisconnect(this);
  if (OnChannelClosed) OnChannelClosed(this, ChannelInfo());
}

bool TJxSSHChannel::ForwardingActive() {
  if (remote_) return remoteActive_;
  return listener_ && !listener_->Finished() && !listener_->AcceptLoopEnded();
}

void TJxSSHChannel::AcceptSocket(std::unique_ptr<TZqVioTcp> socket) {
  flows_->RemoveFinished();
  TZqSockAddr peer;
  try {
    peer = socket->GetRemoteSockAddr();
  } catch (const SocketException&) {
  }
  if (OnSocketConnect) OnSocketConnect(this, peer);
  if (flows_->Count() >= TListRWFlows::kMaxFlows || ConnectionGone()) {
    SocketDisconnected(peer);
    return;  // the socket is closed as it goes
  }
  std::string host = destHost_;
  int32_t port = destPort_;
  bool requestRead = false;
  std::unique_ptr<TJxSSHChannel> channel;
  try {
    if (dynamic_) {
      socket->ReadSocksRequest(host, port);
      requestRead = true;
    }
    channel = client_ != nullptr ? TJxClientUtils::CreateChannel(*client_) : std::make_unique<TJxSSHChannel>();
    channel->SetDirect(true);
    channel->SetDestHost(host);
    channel->SetDestPort(port);
    channel->SetIPVersion(ipVersion_);
    channel->SetTimeout(Timeout());
    channel->SetConnection(forwardConnection_, forwardInfo_);
    channel->OnChannelError = OnChannelError;
    channel->OnError = [this](TJxSSHCustomChannel*, const std::exception& e) {
      if (OnError) OnError(this, e);
    };
    channel->OnSocketDisconnect = [this](TJxSSHChannel*, const TZqSockAddr& a) { SocketDisconnected(a); };
    channel->Connect();
    if (dynamic_) socket->SendSocksReply(host, port);
  } catch (...) {
    // A request the SOCKS reader refused was answered there already.
    if (requestRead) socket->SendSocksFailure(socks::kReplyGeneralFailure);
    SocketDisconnected(peer);
    throw;
  }
  flows_->Add(std::move(channel), std::move(socket));
}

}  // namespace zq
