// The SSH channel components (see JxSSHChannel.h).
#include "ssh/JxSSHChannel.h"

#include <algorithm>

#include "ssh/JxSSH2Connection.h"
#include "ssh/JxSSHChannelForwarding.h"
#include "ssh/JxSSHClient.h"
#include "transport/ZqVio.h"

namespace zq {

// --- custom channel --------------------------------------------------------------------

TJxSSHCustomChannel::TJxSSHCustomChannel() : channelInfo_(std::make_unique<TJxSSHChannelInfo>()) {}

// The qualified call makes plain that only this class's DoDisconnect runs here, since a derived
// override is already out of reach. Exceptions are swallowed because one leaving a destructor
// would end the process.
TJxSSHCustomChannel::~TJxSSHCustomChannel() {
  try {
    TJxSSHCustomChannel::DoDisconnect();
  } catch (...) {
  }
  // The order matters: the channel is detached first so that no further arrival queues an event,
  // then the queued event is taken back, and only then is the channel freed.
  RemoveAsyncEvent(TMethod::Of<&TJxSSHCustomChannel::RunAsyncReceive>(this));
  sshChannel_.reset();
  if (client_ != nullptr) TJxClientUtils::UnregisterClient(*client_, this);
}

void TJxSSHCustomChannel::SetConnected(bool value) {
  if (!value)
    DoDisconnect();
  else if (!GetConnected())
    DoConnect();
}

void TJxSSHCustomChannel::SetClient(TJxSSHClient* value) {
  if (value == client_) return;
  if (client_ != nullptr) TJxClientUtils::UnregisterClient(*client_, this);
  try {
    // The registration is already gone at this point. If disconnecting throws, client_ must be
    // nulled, or the destructor would unregister from the old client a second time.
    Disconnect();
  } catch (...) {
    client_ = nullptr;
    throw;
  }
  client_ = value;
  // Registers without a callback; TakeForwardingConnection later replaces this with one that stops
  // the forwarding when the client disconnects.
  if (client_ != nullptr) TJxClientUtils::RegisterClient(*client_, this, nullptr);
}

int32_t TJxSSHCustomChannel::TimeoutMs() const {
  // The product is formed in 64 bits because 3,000,000 s would be 3,000,000,000 ms, beyond
  // int32_t; the cap makes it 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(int64_t{timeout_} * 1000, kMaxWaitMs));
}

void TJxSSHCustomChannel::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  if (sshChannel_) sshChannel_->SetTimeout(TimeoutMs());
}

void TJxSSHCustomChannel::SetEventsCallMode(TJxEventCallMode value) { ChangeOption(eventsCallMode_, value); }

void TJxSSHCustomChannel::DoConnect() {
  // Fires before the connection is attempted, so a handler being called does not mean that
  // connecting succeeded.
  if (OnConnect) OnConnect(this);
  if (client_ != nullptr)
    client_->SetConnected(true);
  else if (connection_ == nullptr)
    throw EJxError(seClientNotDefined);
}

void TJxSSHCustomChannel::DoDisconnect() {
  // The closed SSH-2 channel object stays in sshChannel_ afterwards, so reads and InCount can
  // still ask it; the next OpenChannel or the destructor frees it.
  if (!sshChannel_) return;
  try {
    sshChannel_->Close();
    sshChannel_->Detach();
  } catch (const SocketException&) {
    // The transport is gone already: the channel is closed all the same.
    sshChannel_->Detach();
  }
}

void TJxSSHCustomChannel::OpenChannel(const std::string& host, int32_t port) {
  TSsh2Connection* connection = client_ != nullptr ? TJxClientUtils::GetConnection(*client_) : connection_;
  if (connection == nullptr) throw EJxError(seConnectionNotDefined);
  TJxSSHConnectionInfo* info = client_ != nullptr ? &client_->ClientInfo() : connectionInfo_;
  // A component can be opened again, so the previous channel goes first, in the same order as in
  // the destructor.
  TJxSSHCustomChannel::DoDisconnect();
  RemoveAsyncEvent(TMethod::Of<&TJxSSHCustomChannel::RunAsyncReceive>(this));
  sshChannel_.reset();

  // Both conditions on the address are needed: an empty host with port 22 still counts as
  // direct-tcpip, not as a session.
  const bool session = channelRequest_.Kind == TChannelRequest::kOther || (host.empty() && port == -1);
  TJxSSHChannelInfoUtils::SetConnectionInfo(*channelInfo_, info);
  TJxSSHChannelInfoUtils::SetHost(*channelInfo_, host);
  TJxSSHChannelInfoUtils::SetPort(*channelInfo_, port);
  TJxSSHChannelInfoUtils::SetForwarded(*channelInfo_, channelRequest_.Kind == TChannelRequest::kTcpip);
  TJxSSHChannelInfoUtils::SetSession(*channelInfo_, session);
  TJxSSHChannelInfoUtils::SetChannel(*channelInfo_, this);
  TJxSSHChannelInfoUtils::SetAccepted(*channelInfo_, false);
  if (OnChannelOpenQuery) {
    bool accept = false;
    OnChannelOpenQuery(this, *channelInfo_, accept);
    TJxSSHChannelInfoUtils::SetAccepted(*channelInfo_, accept);
  }
  if (eventsCallMode_ == TJxEventCallMode::ecAsynchronous) StartAsyncEventProcessor();

  // A request stored through SetChannelRequest takes precedence; host and port then only fill the
  // channel information.
  if (channelRequest_.Kind != TChannelRequest::kNone)
    sshChannel_ = connection->ConfirmForwardedChannel(channelRequest_);
  else if (host.empty() && port == -1)
    sshChannel_ = connection->OpenSessionChannel();
  else
    sshChannel_ = connection->OpenDirectTcpipChannel(host, port, kOriginatorAddress, kOriginatorPort);
  // The callbacks are set before the wait for the open reply, so data or a close that follows it
  // closely finds them in place.
  sshChannel_->SetOnDataReceived([this](TReceiveBuffer*) { DataArrived(); });
  sshChannel_->SetClosedCallback([this](TSsh2Channel*) { ChannelClosed(); });
  sshChannel_->SetTimeout(TimeoutMs());

  // No reply in time and a refusal are separate errors; the refusal carries the server's text.
  // Either way sshChannel_ stays set until the next open or destruction.
  if (!sshChannel_->WaitForOpen(static_cast<uint32_t>(TimeoutMs()))) throw EJxError(seConnectionTimeout);
  if (!sshChannel_->OpenResult()) throw EJxError(sshChannel_->OpenErrorText(), seOpenChannelError);

  for (const std::string& line : environment_) {
    // Only the first '=' splits: "A=b=c" sends A with "b=c", "A" alone sends an empty value, and
    // "=x" is skipped for want of a name.
    const size_t eq = line.find('=');
    const std::string name(TrimControlChars(std::string_view(line).substr(0, eq)));
    const std::string value(eq == std::string::npos ? std::string() : std::string(TrimControlChars(line.substr(eq + 1))));
    if (!name.empty()) sshChannel_->SendEnv(name, value);
  }
}

void TJxSSHCustomChannel::ChannelClosed() {
  if (OnDisconnect) OnDisconnect(this);
  if (OnChannelClosed) OnChannelClosed(this, *channelInfo_);
}

// --- receive events --------------------------------------------------------------------

void TJxSSHCustomChannel::DataArrived() {
  // Checked here to avoid queueing needless events, and again in RunAsyncReceive because the
  // handler may be cleared while an event is queued.
  if (!OnAsyncReceive) return;
  if (eventsCallMode_ == TJxEventCallMode::ecAsynchronous)
    PostAsyncEvent(TMethod::Of<&TJxSSHCustomChannel::RunAsyncReceive>(this));
  else
    RunAsyncReceive();
}

void TJxSSHCustomChannel::RunAsyncReceive() {
  try {
    if (OnAsyncReceive) OnAsyncReceive(this);
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    if (OnAsyncError) OnAsyncError(this, e);
  }
}

// --- byte stream -----------------------------------------------------------------------

int32_t TJxSSHCustomChannel::ReadWaiting(uint8_t* buffer, int32_t count, int64_t waitFor) {
  CheckReadable();
  if (buffer == nullptr) throw EJxError(seInvalidInputArgs);
  if (!sshChannel_ || count <= 0) return 0;
  // The result is ignored on purpose: if 40 of 100 requested bytes are there when the time-out
  // passes, those 40 are still returned.
  sshChannel_->WaitForData(waitFor, sshChannel_->Timeout());
  const int32_t n = sshChannel_->Read(buffer, 0, count);
  if (n > 0 && OnDataRead) OnDataRead(this, *channelInfo_, n, 0, buffer);
  // Zero alone does not tell a time-out from an end of data; only a non-empty close reason turns
  // it into an exception.
  if (n == 0) {
    // An end with a reason (the server's disconnect message, a protocol
    // fault) is reported with it, not as a bare end of data.
    std::string reason = sshChannel_->CloseReason();
    if (!reason.empty()) throw EJxError(reason, seConnectionClosedWithMessage);
  }
  return n;
}

int32_t TJxSSHCustomChannel::Read(uint8_t* buffer, int32_t count) { return ReadWaiting(buffer, count, count); }

int32_t TJxSSHCustomChannel::ReadNoWait(uint8_t* buffer, int32_t count) { return ReadWaiting(buffer, count, 1); }

int32_t TJxSSHCustomChannel::ReadAvailable(TBytes& bytes) {
  CheckReadable();
  if (!sshChannel_ || bytes.empty()) return 0;
  // The vector's size is the limit and is left unchanged. Unlike ReadWaiting, this fires no
  // OnDataRead and ignores the close reason, so the caller has to check for the end itself, as
  // TChannelToSocketTransfer does.
  sshChannel_->WaitForData(1, kMaxWaitMs);
  return sshChannel_->Read(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

int32_t TJxSSHCustomChannel::Write(const uint8_t* buffer, int32_t count) {
  CheckWritable();
  if (buffer == nullptr) throw EJxError(seInvalidInputArgs);
  if (!GetConnected() || !sshChannel_ || !sshChannel_->OpenResult()) return 0;
  // Fires before sending, with the requested count, which may exceed what Send returns.
  if (OnDataWrite) OnDataWrite(this, *channelInfo_, count, 0, buffer);
  return sshChannel_->Send(buffer, 0, count);
}

int32_t TJxSSHCustomChannel::InCount() {
  CheckReadable();
  return sshChannel_ ? static_cast<int32_t>(std::min<int64_t>(sshChannel_->GetDataLength(), 0x7FFFFFFF)) : 0;
}

bool TJxSSHChannelUtils::WaitForData(TJxSSHCustomChannel& channel, int64_t count, int32_t timeoutMs) {
  return channel.sshChannel_ && channel.sshChannel_->WaitForData(count, timeoutMs);
}

// --- channel ---------------------------------------------------------------------------

TJxSSHChannel::TJxSSHChannel() : flows_(std::make_unique<TListRWFlows>()) {}

TJxSSHChannel::~TJxSSHChannel() {
  try {
    // The base destructor would run only its own DoDisconnect, so a forwarding has to be stopped
    // here, while the listener and flows still exist.
    TJxSSHChannel::DoDisconnect();
  } catch (...) {
  }
  // The listener goes before the flows because its OnStop handler uses flows_.
  listener_.reset();
  flows_.reset();
}

// The option setters raise if this component is connected and a value differs, leaving the earlier
// ones copied. Event handlers and a connection given by SetConnection are not copied.
void TJxSSHChannel::Assign(const TJxSSHChannel& source) {
  if (&source == this) return;
  SetSourcePort(source.sourcePort_);
  SetDestHost(source.destHost_);
  SetDestPort(source.destPort_);
  SetRemote(source.remote_);
  SetDirect(source.direct_);
  SetDynamic(source.dynamic_);
  SetGatewayPorts(source.gatewayPorts_);
  SetIPVersion(source.ipVersion_);
  SetClient(source.Client());
  SetTimeout(source.Timeout());
  SetEventsCallMode(source.EventsCallMode());
  Environment() = source.Environment();
}

void TJxSSHChannel::CheckReadable() {
  if (!direct_) throw EJxError(seNotDirectChannel);
}

void TJxSSHChannel::CheckWritable() {
  if (!direct_) throw EJxError(seNotDirectChannel);
}

bool TJxSSHChannel::GetConnected() {
  if (!direct_) return ForwardingActive();
  if (!sshChannel_) return false;
  if (sshChannel_->IsClosed()) return false;
  // May block up to the time-out while the open reply is pending, and so may Write and the option
  // setters, which ask GetConnected.
  if (!sshChannel_->OpenResult()) sshChannel_->WaitForOpen(static_cast<uint32_t>(TimeoutMs()));
  return sshChannel_->OpenResult() && !sshChannel_->IsClosed();
}

void TJxSSHChannel::DoConnect() {
  // Must come first: it connects the client, whose connection the opening steps below then fetch.
  TJxSSHCustomChannel::DoConnect();
  if (direct_ && remote_) throw EJxError(seRemoteAndDirectSet);
  if (direct_ && dynamic_) throw EJxError(seDynamicAndDirectSet);
  if (remote_ && dynamic_) throw EJxError(seRemoteAndDynamicSet);
  if (direct_)
    OpenChannel(destHost_, destPort_);
  else if (remote_)
    StartRemoteForwarding();
  else
    StartLocalForwarding();
}

// The mode flags choose what to stop, which is why ChangeOption refuses to change them while
// connected.
void TJxSSHChannel::DoDisconnect() {
  if (direct_)
    TJxSSHCustomChannel::DoDisconnect();
  else if (remote_)
    StopRemoteForwarding();
  else
    StopLocalForwarding();
}

}  // namespace zq
