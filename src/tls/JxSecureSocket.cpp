// The secure socket and the secure connection (see JxSecureSocket.h).
#include "tls/JxSecureSocket.h"

#include <chrono>
#include <mutex>

#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxServerHandshakeLayer.h"
#include "tls/JxSocketController.h"
#include "transport/ZqVioTcp.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Carries application bytes over a connection that can be switched from plain to TLS while it is
// open. InitSecure builds a controller with the client or server handshake layer chosen here and
// hooks it to the virtual SendData, ReceiveData and Disconnected. Write and ReadNoWait then go
// through the controller while isSecure_ is set, and straight to those virtuals otherwise. One
// subclass maps them to a transport it owns, the other to callbacks of its owner. The controller
// keeps raw pointers to the options, the connection and the transport, so it has to be freed
// before them.
TRecordLayer::THandshakeLayerFactory HandshakeLayerClass(bool server) {
  if (server)
    return [](TRecordLayer* rl, TJxSecurityOptions* o) -> std::unique_ptr<THandshakeLayer> {
      return std::make_unique<TServerHandshakeLayer>(rl, o);
    };
  return [](TRecordLayer* rl, TJxSecurityOptions* o) -> std::unique_ptr<THandshakeLayer> {
    return std::make_unique<TClientHandshakeLayer>(rl, o);
  };
}

// Guards gTunnelFactory, which one thread may replace while another constructs a socket.
std::mutex gTunnelLock;
TSecureSocketTunnelFactory gTunnelFactory;
const TProcessLockEntry kTunnelLockEntry(gTunnelLock, TProcessLockRank::TlsTunnelFactory);

}  // namespace

// Affects only sockets constructed later, as the factory is used in the constructor alone. An
// empty factory makes those that ask for an HTTP tunnel throw.
void SetSecureSocketTunnelFactory(TSecureSocketTunnelFactory factory) {
  std::lock_guard<std::mutex> g(gTunnelLock);
  gTunnelFactory = std::move(factory);
}

// --- base ----------------------------------------------------------------------------

TCustomSecureConnection::TCustomSecureConnection() : options_(std::make_unique<TJxSecurityOptions>()) {}

TCustomSecureConnection::~TCustomSecureConnection() = default;

void TCustomSecureConnection::FreeController() {
  if (!controller_) return;
  // Unhooked first, so that a controller closing itself while it is destroyed cannot call back
  // into this object, which may be in its own destructor.
  controller_->OnClose = nullptr;
  controller_.reset();
}

void TCustomSecureConnection::ControllerClosed() { Disconnected(); }

void TCustomSecureConnection::SetTimeout(int32_t seconds) {
  // Zero stands for no timeout, so it must be replaced before the comparison with the stored
  // value.
  const int32_t t = seconds == 0 ? kNoTimeout : seconds;
  if (t == timeout_) return;
  timeout_ = t;
  // 30 seconds become 30000 ms. The product is 64-bit because 3000000 seconds would give
  // 3000000000, more than int32_t holds; such values end as kNoTimeout.
  const int64_t ms = static_cast<int64_t>(t) * 1000;
  options_->ReceiveTimeout = ms > kNoTimeout ? kNoTimeout : static_cast<int32_t>(ms);
}

void TCustomSecureConnection::InitSecure() {
  // An existing controller keeps its hooks and its role and is only restarted. A changed IsServer
  // takes effect when a new controller is made.
  if (controller_) {
    controller_->Restart();
    return;
  }
  ForgetLastError();
  controller_ = CreateController(HandshakeLayerClass(options_->IsServer));
  // The hooks must be in place before Start, since the handshake sends and receives through them.
  controller_->OnSend = [this](const uint8_t* b, int32_t n) { SendData(b, n); };
  controller_->OnReceive = [this](uint8_t* b, int32_t n) { return ReceiveData(b, n); };
  controller_->OnClose = [this](TSecureController*) { ControllerClosed(); };
  if (onAsyncReceive_) controller_->SetOnDataReceived([this](TReceiveBuffer*) { onAsyncReceive_(this); });
  try {
    controller_->Start();
  } catch (...) {
    // Kept before the clean-up, so that GetLastError can still report the cause once the
    // controller is gone.
    SetLastError(std::current_exception());
    FreeController();
    // A handshake cut short leaves the stream in the middle of a message:
    // the transport goes with it, so that neither side waits on it.
    try {
      // A failure to disconnect is swallowed, and the rethrow below passes on the handshake's own
      // exception.
      Disconnected();
    } catch (...) {
    }
    throw;
  }
}

void TCustomSecureConnection::SetOnAsyncReceive(TNotifyEvent event) { onAsyncReceive_ = std::move(event); }

std::unique_ptr<TSecureController> TCustomSecureConnection::CreateController(
    TRecordLayer::THandshakeLayerFactory layerClass) {
  return std::make_unique<TSecureController>(options_.get(), std::move(layerClass));
}

int32_t TCustomSecureConnection::GetAvailable() {
  return controller_ ? static_cast<int32_t>(std::min<int64_t>(controller_->GetDataLength(), INT32_MAX)) : 0;
}

bool TCustomSecureConnection::HasData() { return controller_ && controller_->GetDataLength() > 0; }

bool TCustomSecureConnection::WaitForData(int32_t timeoutMs) {
  return controller_ ? controller_->WaitForData(1, timeoutMs) : false;
}

void TCustomSecureConnection::Shutdown() {
  if (!GetConnected() || !controller_) return;
  try {
    controller_->Shutdown();
  } catch (const std::exception&) {
    // Closing anyway.
  }
}

std::exception_ptr TCustomSecureConnection::GetLastError() {
  // An error pending in the controller is latched here, and later calls return the same one until
  // ForgetLastError.
  if (!lastError_ && controller_) lastError_ = controller_->PendingError();
  return lastError_;
}

int32_t TCustomSecureConnection::Write(const uint8_t* buffer, int32_t count) {
  if (isSecure_) {
    ForgetLastError();
    // Checked before the connection test, so that an error the controller holds is reported by its
    // own cause and not as the general "Socket error".
    if (controller_) controller_->CheckError();
    if (!GetConnected() || !controller_) throw SocketException("Socket error");
    controller_->Write(buffer, count);
  } else {
    SendData(buffer, count);
  }
  return count;
}

int32_t TCustomSecureConnection::ReadNoWait(uint8_t* buffer, int32_t count) {
  if (!isSecure_) return ReceiveData(buffer, count);
  ForgetLastError();
  return controller_ ? controller_->ReadNoWait(buffer, count) : 0;
}

int32_t TCustomSecureConnection::Read(uint8_t* buffer, int32_t count) {
  const auto start = std::chrono::steady_clock::now();
  int32_t total = 0;
  // Collects partial reads: for 100 bytes, a first read of 60 is followed by a request for 40 at
  // offset 60. If that yields nothing, 60 is returned. The time is checked only after a read that
  // brought data, so one attempt is made even with a very short timeout.
  while (total < count) {
    const int32_t n = ReadNoWait(buffer + total, count - total);
    if (n <= 0) break;
    total += n;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (total < count && ms.count() > options_->ReceiveTimeout) break;
  }
  return total;
}

void TCustomSecureConnection::SetIsSecure(bool value) {
  if (value == isSecure_) return;
  // The flag is set only after InitSecure succeeds, so a failed handshake leaves it false. Without
  // a connection just the flag changes, and Open does the handshake later. False only reroutes
  // reads and writes; the controller stays.
  if (value && GetConnected()) InitSecure();
  isSecure_ = value;
}

void TCustomSecureConnection::Renegotiate() {
  if (!GetConnected() || !controller_) throw EJxError(seConnectionNotSecure);
  controller_->Renegotiate();
}

// Copies into the existing object instead of replacing it, because a live controller holds its raw
// pointer.
void TCustomSecureConnection::AssignOptions(const TJxSecurityOptions& options) { options.AssignTo(*options_); }

// --- over a transport of its own ----------------------------------------------------------

TSecureSocket::TSecureSocket(const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                             std::string userAgent, std::string host, int32_t port, TIPVersion ipVersion,
                             bool backgroundReceive) {
  options_->BackgroundReceive = backgroundReceive;
  options_->BackgroundProcessing = backgroundReceive;
  if (httpOptions != nullptr && httpOptions->Enabled) {
    TSecureSocketTunnelFactory factory;
    {
      // The factory is copied under the lock and called outside it, so a slow factory does not
      // block other threads, and one that calls SetSecureSocketTunnelFactory does not deadlock.
      std::lock_guard<std::mutex> g(gTunnelLock);
      factory = gTunnelFactory;
    }
    if (!factory) throw EJxError("The HTTP tunnel is not available in this build", seInvalidOperation);
    vio_ = factory(httpOptions, proxyOptions, host, port, ipVersion);
  } else {
    vio_ = std::make_unique<TZqVioTcp>(proxyOptions, std::move(userAgent), std::move(host), port, ipVersion);
  }
}

TSecureSocket::~TSecureSocket() {
  try {
    Close();
  } catch (...) {
  }
  // A close the receive thread had begun itself lets Close return before
  // that thread is done: its callbacks still reach the controller, which
  // must outlive it.
  vio_->JoinAsyncReceive();
  // Frees the controller ahead of the transport, whose raw pointer it was given.
  FreeController();
  vio_.reset();
}

void TSecureSocket::SetTimeout(int32_t seconds) {
  // The base returns early when the value is unchanged, but the transport's two timeouts are set
  // in either case.
  TCustomSecureConnection::SetTimeout(seconds);
  vio_->SetTimeout(seconds);
  vio_->SetSendTimeout(seconds);
}

void TSecureSocket::InitSecure() {
  // The plain receive must stop first, or it would compete with the handshake for the same bytes.
  // Afterwards the handler is told of data by the controller.
  vio_->SetAsyncReceive(false);
  TCustomSecureConnection::InitSecure();
}

void TSecureSocket::SetOnAsyncReceive(TNotifyEvent event) {
  onAsyncReceive_ = std::move(event);
  // Once a controller exists, the handler hangs on its received data and the transport's own
  // receive is left alone.
  if (controller_) {
    if (onAsyncReceive_)
      controller_->SetOnDataReceived([this](TReceiveBuffer*) { onAsyncReceive_(this); });
    else
      controller_->SetOnDataReceived(nullptr);
    return;
  }
  if (onAsyncReceive_)
    vio_->OnAsyncReceive = [this](TZqVio*) {
      if (onAsyncReceive_) onAsyncReceive_(this);
    };
  else
    vio_->OnAsyncReceive = nullptr;
  // Switched on after the callback is assigned, so that the first data already finds it.
  vio_->SetAsyncReceive(static_cast<bool>(onAsyncReceive_));
}

void TSecureSocket::SetOnClose(TNotifyEvent event) {
  // The handler hangs on the transport, not on the controller, whose close gets there through
  // Disconnected.
  onClose_ = std::move(event);
  if (onClose_)
    vio_->SetOnClose([this](TZqVio*) {
      if (onClose_) onClose_(this);
    });
  else
    vio_->SetOnClose(nullptr);
}

std::unique_ptr<TSecureController> TSecureSocket::CreateController(TRecordLayer::THandshakeLayerFactory layerClass) {
  // Close casts the controller to this class without a check, so the type made here must stay in
  // step with it.
  return std::make_unique<TSecureSocketController>(options_.get(), std::move(layerClass), vio_.get());
}

void TSecureSocket::SendData(const uint8_t* buffer, int32_t count) {
  int32_t done = 0;
  // The transport may take part of the data: of 1000 bytes, 600 taken leaves 400 from offset 600.
  // A result of 0 or less has to throw, or the loop could spin for ever.
  while (done < count) {
    const int32_t n = vio_->Write(buffer, done, count - done);
    if (n <= 0) {
      if (!vio_->LastError().empty()) throw SocketException(vio_->LastError(), vio_->LastErrorCode());
      throw EJxError(seCannotWriteSocketData);
    }
    done += n;
  }
}

void TSecureSocket::Disconnected() { vio_->Close(); }

int32_t TSecureSocket::ReceiveData(uint8_t* buffer, int32_t count) {
  const int32_t n = vio_->ReadNoWait(buffer, 0, count);
  // Without an error text, a result below 1 is handed back as it is and does not throw.
  if (n < 1 && !vio_->LastError().empty()) throw SocketException(vio_->LastError(), vio_->LastErrorCode());
  return n;
}

int32_t TSecureSocket::GetAvailable() {
  return IsSecure() ? TCustomSecureConnection::GetAvailable() : vio_->GetAvailable();
}

bool TSecureSocket::GetConnected() { return vio_->GetConnected(); }

bool TSecureSocket::HasData() {
  return controller_ ? controller_->GetDataLength() > 0 : vio_->GetConnected();
}

void TSecureSocket::Open(CancellationToken* token) {
  // A controller of the previous connection must go, or InitSecure would restart it instead of
  // making a new one for this stream.
  FreeController();
  ForgetLastError();
  // Cancelling closes the transport to break off Connect. The callback holds a raw pointer to it,
  // so it is unregistered on both ways out.
  const TCancelCallback cancel{[](void* v) { static_cast<TZqVio*>(v)->Close(); }, vio_.get()};
  if (token) token->Register(cancel);
  try {
    vio_->Connect();
  } catch (...) {
    if (token) token->Unregister(cancel);
    throw;
  }
  if (token) {
    token->Unregister(cancel);
    // A cancel may arrive just as Connect succeeds; this check reports it before a handshake
    // begins.
    token->ThrowIfCancellationRequested();
  }
  if (IsSecure()) InitSecure();
}

bool TSecureSocket::WaitForData(int32_t timeoutMs) {
  if (!IsSecure() || !controller_) return vio_->WaitForData(timeoutMs);
  // Decrypted data may be waiting while the socket itself is silent, so it is looked at first.
  if (controller_->GetDataLength() > 0) return true;
  // With the background receive a reader waits for decrypted data; without
  // it, bytes on the socket are what will become data.
  if (Options().BackgroundReceive && !controller_->Closed() && !controller_->HasError())
    return controller_->WaitForData(1, timeoutMs);
  // The length is read again after a wait without result, as data may have been decrypted
  // meanwhile.
  return vio_->WaitForData(timeoutMs) || controller_->GetDataLength() > 0;
}

void TSecureSocket::Shutdown() {
  if (IsSecure() && controller_) {
    TCustomSecureConnection::Shutdown();
    return;
  }
  if (!vio_->GetConnected()) return;
  try {
    vio_->ShutdownSend();
  } catch (const std::exception&) {
    // Closing anyway.
  }
}

void TSecureSocket::Close() {
  ForgetLastError();
  if (controller_) {
    // The background receive is stopped before the controller closes. The controller itself is
    // kept until Open or the destructor frees it.
    static_cast<TSecureSocketController*>(controller_.get())->StopBackgroundReceive();
    controller_->Close();
  }
  vio_->Close();
}

std::exception_ptr TSecureSocket::GetLastError() {
  std::exception_ptr e = TCustomSecureConnection::GetLastError();
  if (!e && !IsSecure() && !vio_->LastError().empty()) {
    e = std::make_exception_ptr(SocketException(vio_->LastError(), vio_->LastErrorCode()));
    // Stored, so that further calls return this same exception instead of building a new one.
    SetLastError(e);
  }
  return e;
}

void TSecureSocket::Bind(const std::string& address) {
  auto* tcp = dynamic_cast<TZqVioTcp*>(vio_.get());
  // A tunnel from the factory that is not a TZqVioTcp ignores the address without an error.
  if (tcp == nullptr) return;
  tcp->SetBindAddress(address);
}

// --- over the owner's callbacks -------------------------------------------------------------

TSecureConnection::TSecureConnection() = default;

TSecureConnection::~TSecureConnection() {
  try {
    Close();
  } catch (...) {
  }
  FreeController();
}

namespace {

[[noreturn]] void RaiseEventMissing(const char* name) {
  throw EJxError(Format(JxErrorMessage(seEventHandlerNotDefined), {name}), seEventHandlerNotDefined);
}

}  // namespace

void TSecureConnection::InitSecure() {
  // Both callbacks are checked before the base makes a controller, so a missing one is named and
  // the failure path with its Disconnected is not entered.
  if (!OnSendDataToTarget) RaiseEventMissing("OnSendDataToTarget");
  if (!OnReceiveDataFromSource) RaiseEventMissing("OnReceiveDataFromSource");
  TCustomSecureConnection::InitSecure();
}

void TSecureConnection::SendData(const uint8_t* buffer, int32_t count) {
  // Checked again, because plain writes never pass InitSecure. No count is read back, so the
  // callback has to take all the bytes or throw.
  if (!OnSendDataToTarget) RaiseEventMissing("OnSendDataToTarget");
  OnSendDataToTarget(buffer, 0, count);
}

int32_t TSecureConnection::ReceiveData(uint8_t* buffer, int32_t count) {
  if (!OnReceiveDataFromSource) RaiseEventMissing("OnReceiveDataFromSource");
  return OnReceiveDataFromSource(buffer, 0, count);
}

void TSecureConnection::Disconnected() {
  // Unhooked before the owner is told, so that a later close of the same controller does not
  // report again.
  if (controller_) controller_->OnClose = nullptr;
  if (onClose_) onClose_(this);
}

void TSecureConnection::Open(CancellationToken* token) {
  FreeController();
  ForgetLastError();
  if (OnOpen) OnOpen(this);
  // Set only once OnOpen has returned; if it throws, the flag stays as it was.
  connected_ = true;
  if (token) token->ThrowIfCancellationRequested();
  if (IsSecure()) InitSecure();
}

void TSecureConnection::Close() {
  ForgetLastError();
  // Cleared first, so the flag is already false when the close handler runs.
  connected_ = false;
  try {
    // With a controller, the owner hears of the close through its OnClose hook and Disconnected;
    // without one, the handler is called directly.
    if (controller_)
      controller_->Close();
    else if (onClose_)
      onClose_(this);
  } catch (...) {
    SetLastError(std::current_exception());
    throw;
  }
}

}  // namespace zq
