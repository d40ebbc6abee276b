// The transport side of the SSH-2 connection (see JxSSH2Connection.h):
// identification and first key exchange, the send path with the re-key
// gate, synchronous receiving while connecting, the transport messages of
// the dispatcher and the "ssh-userauth" service request.
#include "ssh/JxSSH2Connection.h"

#include "crypto/JxAlgorithmSupport.h"
#include "support/JxThread.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

// Set while this thread hands a received packet to the dispatcher: what it
// sends during a re-key is held instead of waiting for the gate, which only
// this very thread could open.
thread_local bool tDispatching = false;

struct TDispatchScope {
  bool previous;
  TDispatchScope() : previous(tDispatching) { tDispatching = true; }
  ~TDispatchScope() { tDispatching = previous; }
};

// RFC 4253 section 7.1: what may be sent between KEXINIT and NEWKEYS.
bool AllowedDuringKex(uint8_t type) {
  return (type >= 1 && type <= 49) && type != SSH_MSG_SERVICE_REQUEST && type != SSH_MSG_SERVICE_ACCEPT &&
         type != SSH_MSG_EXT_INFO;
}

}  // namespace

// --- packet handler ------------------------------------------------------------------------

void TCallbackSsh2PacketHandler::HandlePacket(TSsh2Packet& packet) {
  try {
    connection_->HandlePacket(packet);
  } catch (const std::exception& e) {
    // Said to whoever reads the channels next, who would see only an end.
    connection_->SetCloseReason(std::string("SSH: ") + e.what());
    if (!connection_->IsClosed() && connection_->Parameters().OnError) connection_->Parameters().OnError(connection_, e);
  }
}

void TCallbackSsh2PacketHandler::HandleError(const std::exception& error) {
  connection_->SetCloseReason(std::string("SSH: ") + error.what());
  if (connection_->Parameters().OnError) connection_->Parameters().OnError(connection_, error);
}

void TCallbackSsh2PacketHandler::HandleClose() {
  // A transport that failed (a tunnel whose script died, a reset) leaves
  // its reason: the channels' readers and writers say it rather than a
  // bare end.
  if (TPlainSocket* socket = connection_->Socket()) {
    if (std::string reason = socket->Vio()->LastError(); !reason.empty()) connection_->SetCloseReason(reason);
  }
  connection_->CloseConnection();
  if (connection_->Connected() && connection_->Parameters().OnDisconnect)
    connection_->Parameters().OnDisconnect(connection_);
}

// --- connection ----------------------------------------------------------------------------

TSsh2Connection::TSsh2Connection(const TSshConnectionParameters& parameters)
    : TSshConnection(parameters),
      sendPacket_(std::make_unique<TSsh2Packet>()),
      packetHandler_(std::make_unique<TCallbackSsh2PacketHandler>(this)) {
  if (!parameters_->Random) parameters_->Random = JxRandomGenerator();
}

TSsh2Connection::~TSsh2Connection() { TSsh2Connection::Dispose(); }

void TSsh2Connection::Dispose() {
  // The timer's thread calls into the connection: it goes first.
  keepAliveTimer_.reset();
  if (socket_) {
    try {
      socket_->Close();
    } catch (...) {
    }
    try {
      socket_->Vio()->Close();
    } catch (...) {
    }
    // What the transport's threads still run in the socket reaches this
    // connection: it ends before anything here goes.
    socket_->AwaitTransportCallbacks();
  }
  {
    std::lock_guard<std::recursive_mutex> guard(rekeyLock_);
    rekeyExchanger_.reset();
  }
  OpenGate();
  TSshConnection::Dispose();
  if (socket_) socket_->ClearDataHandler();
  socket_.reset();
}

void TSsh2Connection::ExchangeVersions() {
  TSshConnectionParameters& p = *parameters_;
  if (p.ClientVersion.empty()) p.ClientVersion = TSshUtils::GetClientVersion();
  std::string line;
  try {
    SendVersion(*socket_, p.ClientVersion);
    ReadVersion(*socket_, line);
  } catch (const SocketException& e) {
    if (p.ClientInfo != nullptr) TJxSSHConnectionInfoUtils::SetServerVersion(*p.ClientInfo, line);
    throw EJxError(e.what(), seSocketClosed);
  } catch (...) {
    if (p.ClientInfo != nullptr) TJxSSHConnectionInfoUtils::SetServerVersion(*p.ClientInfo, line);
    throw;
  }
  if (p.ClientInfo != nullptr) TJxSSHConnectionInfoUtils::SetServerVersion(*p.ClientInfo, line);
  p.ServerVersion = line;
}

TDataPacket& TSsh2Connection::ReadData(int32_t needed) {
  try {
    return socket_->ReadData(needed);
  } catch (const SocketException& e) {
    throw EJxError(e.what(), seSocketClosed);
  }
}

void TSsh2Connection::OpenTransport(TZqVio* vio) {
  socket_ = std::make_unique<TPlainSocket>(vio, packetHandler_.get());
  ExchangeVersions();
  initialKex_ = true;
  sawNonKexMessage_ = false;
  const std::unique_ptr<TKeyExchanger> exchanger = CreateKeyExchanger(TBytes());
  exchanger->Run();
  sessionId_ = exchanger->SessionId();
  initialKex_ = false;
}

void TSsh2Connection::StartReceiving() { socket_->BeginReceive(); }

void TSsh2Connection::RequestUserAuthService() {
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_SERVICE_REQUEST);
  w.WriteAString("ssh-userauth");
  SendPayload(w.ToBytes());
  TSsh2Packet* packet = &ReceivePacket();
  try {
    if (packet->MessageType() == SSH_MSG_EXT_INFO) {
      ReadExtInfo(std::span<const uint8_t>(packet->Payload(), static_cast<size_t>(packet->PayloadLength())),
                  serverSigAlgs_);
      packet = &ReceivePacket();
    }
    if (packet->MessageType() != SSH_MSG_SERVICE_ACCEPT) throw EJxError(seUnexpectedPacketType);
    TSSH2DataReader r = packet->Reader();
    r.ReadMessageType();
    const auto service = r.ReadStringView();
    if (std::string_view(reinterpret_cast<const char*>(service.data()), service.size()) != "ssh-userauth")
      throw EJxError(seInvalidMessage);
  } catch (const EJxError& e) {
    if (e.ErrorCode() == seUnexpectedEOP) throw EJxError(seInvalidMessage);
    throw;
  }
}

void TSsh2Connection::ReadExtInfo(std::span<const uint8_t> payload, std::string& serverSigAlgs) {
  try {
    TSSH2DataReader r(payload);
    if (r.ReadMessageType() != SSH_MSG_EXT_INFO) throw EJxError(seUnexpectedPacketType);
    const uint32_t count = r.ReadUInt32();
    for (uint32_t i = 0; i < count; ++i) {
      const auto name = r.ReadStringView();
      const auto value = r.ReadStringView();
      if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == "server-sig-algs")
        serverSigAlgs.assign(value.begin(), value.end());
    }
    if (r.RemainingCount() != 0) throw EJxError(seInvalidMessage);
  } catch (const EJxError& e) {
    if (e.ErrorCode() == seUnexpectedEOP) throw EJxError(seInvalidMessage);
    throw;
  }
}

// --- sending -------------------------------------------------------------------------------

void TSsh2Connection::SendLocked(const uint8_t* payload, int32_t offset, int32_t count) {
  if (!socket_ || !socket_->IsConnected()) return;
  if (sendBroken_) throw SocketException("The SSH connection is broken: an earlier packet was sent only in part");
  sendPacket_->Build(payload, offset, *parameters_->Random, count);
  // The socket's write is bounded (the transport's send time-out, the
  // calling thread's deadline) and may be interrupted.
  try {
    sendPacket_->SendTo(*socket_);
  } catch (...) {
    sendBroken_ = true;
    throw;
  }
  sentBytes_ += count;
}

void TSsh2Connection::SendPacket(const uint8_t* payload, int32_t offset, int32_t count) {
  // A close the transport reports from a failed write waits until the
  // locks below are released (see TPlainSocket::TSendScope).
  const TPlainSocket::TSendScope scope(socket_.get());
  bool rekey = false;
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    SendLocked(payload, offset, count);
    if (parameters_->RekeyLimit > 0 && sentBytes_ >= parameters_->RekeyLimit) {
      sentBytes_ = 0;
      rekey = true;
    }
  }
  if (rekey) StartRekey();
}

void TSsh2Connection::SendPayload(const uint8_t* payload, int32_t offset, int32_t count) {
  const TPlainSocket::TSendScope scope(socket_.get());
  const uint8_t type = count > 0 ? payload[offset] : 0;
  if (AllowedDuringKex(type)) {
    SendPacket(payload, offset, count);
  } else {
    bool rekey = false;
    {
      std::unique_lock<std::mutex> guard(sendLock_);
      while (gateClosed_) {
        if (tDispatching) {
          heldPayloads_.emplace_back(payload + offset, payload + offset + count);
          return;
        }
        // A key exchange the server never finishes holds the gate shut:
        // the wait is bounded by the thread's deadline (a channel write
        // sets one) and ended by an interrupt.
        gateChanged_.wait_for(guard, std::chrono::milliseconds(kInterruptSliceMs));
        if (gateClosed_ && ThreadDeadlinePassed())
          throw SocketException("The SSH key exchange did not finish in time", ETIMEDOUT);
        if (gateClosed_ && ThreadInterruptible()) {
          guard.unlock();
          CheckInterrupt();
          guard.lock();
        }
      }
      SendLocked(payload, offset, count);
      if (parameters_->RekeyLimit > 0 && sentBytes_ >= parameters_->RekeyLimit) {
        sentBytes_ = 0;
        rekey = true;
      }
    }
    if (rekey) StartRekey();
  }
  const int32_t rate = parameters_->IgnoreMessageRate;
  if (rate > 0 && keysInEffect_) {
    uint8_t r = 0;
    parameters_->Random->Random(&r, 0, 1);
    if (rate >= r % 101) {
      TSSH2DataStream w;
      w.WriteMessageType(SSH_MSG_IGNORE);
      w.WriteString(std::span<const uint8_t>(payload + offset, static_cast<size_t>(count)));
      SendPacket(w.Buffer(), 0, w.Length());
    }
  }
}

void TSsh2Connection::SendKexInit(const TBytes& payload) {
  const TPlainSocket::TSendScope scope(socket_.get());
  std::lock_guard<std::mutex> guard(sendLock_);
  SendLocked(payload.data(), 0, static_cast<int32_t>(payload.size()));
  gateClosed_ = true;
}

void TSsh2Connection::SendNewKeys(TSshDirectionKeys keys) {
  const TPlainSocket::TSendScope scope(socket_.get());
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    const uint8_t newKeys = SSH_MSG_NEWKEYS;
    SendLocked(&newKeys, 0, 1);
    sendPacket_->SetKeys(keys.Cipher, keys.ChaChaBodyCipher, keys.LengthInClear, keys.Mac);
    sendPacket_->SetCompressor(keys.Compressor);
    if (strictKex_) sendPacket_->ResetSequenceNumber();
    keysInEffect_ = true;
    std::vector<TBytes> held = std::move(heldPayloads_);
    heldPayloads_.clear();
    gateClosed_ = false;
    for (const TBytes& p : held) SendLocked(p.data(), 0, static_cast<int32_t>(p.size()));
  }
  gateChanged_.notify_all();
}

void TSsh2Connection::OpenGate() {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    gateClosed_ = false;
    heldPayloads_.clear();
  }
  gateChanged_.notify_all();
}

void TSsh2Connection::SetIncomingKeys(TSshDirectionKeys keys) {
  // Incoming packets are always checked: the parameters' switch to skip the
  // MAC is not honoured, since a connection without integrity checks would
  // accept forged data.
  packetHandler_->SetKeys(keys.Cipher, keys.ChaChaBodyCipher, keys.LengthInClear, keys.Mac);
  packetHandler_->SetCompressor(keys.Compressor);
  if (strictKex_) packetHandler_->Packet().ResetSequenceNumber();
}

// --- receiving -----------------------------------------------------------------------------

std::string TSsh2Connection::DisconnectReason(const TSsh2Packet& packet) {
  uint32_t code = 0;
  std::string description;
  try {
    TSSH2DataReader r = packet.Reader();
    r.ReadMessageType();
    code = r.ReadUInt32();
    const auto text = r.ReadStringView();
    description.assign(text.begin(), text.end());
  } catch (const EJxError&) {
  }
  // The description is the server's text: keep it printable and short.
  for (char& c : description)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (description.size() > 256) description.resize(256);
  return Format("SSH: the server disconnected (reason %u): %s", {code, description});
}

void TSsh2Connection::RaiseIfDisconnect(const TSsh2Packet& packet) {
  if (packet.MessageType() != SSH_MSG_DISCONNECT) return;
  std::string description;
  try {
    TSSH2DataReader r = packet.Reader();
    r.ReadMessageType();
    r.ReadUInt32();
    const auto text = r.ReadStringView();
    description.assign(text.begin(), text.end());
  } catch (const EJxError&) {
  }
  // Readers of the channels, on other threads, see only the end otherwise.
  SetCloseReason(DisconnectReason(packet));
  throw EJxError(JxErrorMessage(seConnectionClosedWithMessage), {description}, seConnectionClosedWithMessage);
}

TSsh2Packet& TSsh2Connection::ReceivePacket() {
  for (;;) {
    int32_t needed = 0;
    TSsh2Packet* packet = nullptr;
    do {
      TDataPacket& data = ReadData(needed);
      packet = packetHandler_->TryGetPacket(data, needed);
    } while (packet == nullptr && needed > 0);
    if (packet == nullptr) throw EJxError(seNoPacketReceived);
    const uint8_t type = packet->MessageType();
    if (type == SSH_MSG_IGNORE || type == SSH_MSG_DEBUG) {
      if (initialKex_) {
        if (strictKex_)
          throw EJxError(std::string(JxErrorMessage(seUnexpectedPacketType)) + " (message " + std::to_string(type) +
                             " during a strict key exchange)",
                         seUnexpectedPacketType);
        sawNonKexMessage_ = true;
      }
      continue;
    }
    RaiseIfDisconnect(*packet);
    return *packet;
  }
}

void TSsh2Connection::SetStrictKex(bool value) {
  strictKex_ = value;
  if (strictKex_ && sawNonKexMessage_)
    throw EJxError(std::string(JxErrorMessage(seUnexpectedPacketType)) +
                       " (message before the server's KEXINIT in a strict key exchange)",
                   seUnexpectedPacketType);
}

std::unique_ptr<TKeyExchanger> TSsh2Connection::CreateKeyExchanger(const TBytes& sessionId) {
  return std::make_unique<TKeyExchanger>(this, sessionId);
}

void TSsh2Connection::HandlePacket(TSsh2Packet& packet) {
  // The replies and key exchange messages sent from here go out under the
  // re-key lock too.
  const TPlainSocket::TSendScope scope(socket_.get());
  TDispatchScope dispatching;
  const uint8_t type = packet.MessageType();
  if (type == SSH_MSG_DISCONNECT) {
    SetCloseReason(DisconnectReason(packet));
    CloseConnection();
    return;
  }
  if (DispatchConnectionMessage(packet)) return;
  if (type == SSH_MSG_IGNORE || type == SSH_MSG_UNIMPLEMENTED || type == SSH_MSG_DEBUG) return;
  std::lock_guard<std::recursive_mutex> guard(rekeyLock_);
  if (rekeyExchanger_) {
    StepRekey(packet);
  } else if (type == SSH_MSG_KEXINIT) {
    rekeyExchanger_ = CreateKeyExchanger(sessionId_);
    StepRekey(packet);
  }
}

void TSsh2Connection::StepRekey(TSsh2Packet& packet) {
  try {
    rekeyExchanger_->Step(packet);
  } catch (const std::exception& e) {
    // A key exchange that failed cannot be resumed: the peer waits for
    // messages that will never come and our senders wait at the gate.
    rekeyExchanger_.reset();
    if (parameters_->OnError) parameters_->OnError(this, e);
    CloseConnection();
    if (socket_) socket_->Close();
    return;
  }
  if (rekeyExchanger_->State() == TKeyExchanger::ksFinished) {
    rekeyExchanger_.reset();
    ++completedRekeys_;
    ResumeChannels();
  }
}

bool TSsh2Connection::IsRekeying() {
  std::lock_guard<std::recursive_mutex> guard(rekeyLock_);
  return rekeyExchanger_ != nullptr;
}

void TSsh2Connection::StartRekey() {
  const TPlainSocket::TSendScope scope(socket_.get());
  std::lock_guard<std::recursive_mutex> guard(rekeyLock_);
  if (rekeyExchanger_ || !keysInEffect_ || initialKex_) return;
  rekeyExchanger_ = CreateKeyExchanger(sessionId_);
  rekeyExchanger_->Start();
}

void TSsh2Connection::CloseConnection() {
  bool wasOpen;
  {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    wasOpen = !closed_;
  }
  if (wasOpen) {
    if (keepAliveTimer_) keepAliveTimer_->SetEnabled(false);
    CloseAllChannels();
    SetClosed(true);
  }
  OpenGate();
}

void TSsh2Connection::Disconnect(std::string_view message) {
  if (IsClosed()) return;
  CloseConnection();
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_DISCONNECT);
  w.WriteUInt32(0);
  w.WriteAString(message);
  w.WriteAString("");
  try {
    SendPacket(w.Buffer(), 0, w.Length());
  } catch (...) {
  }
  if (socket_) socket_->Close();
}

}  // namespace zq
