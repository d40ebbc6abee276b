// The secure controller (see JxLayers.h).
#include <algorithm>
#include <cerrno>

#include "support/CLRClasses.h"
#include "support/ZqWait.h"
#include "tls/JxLayers.h"
#include "transport/ZqVio.h"

namespace zq {

TSecureController::TSecureController(TJxSecurityOptions* options,
                                     TRecordLayer::THandshakeLayerFactory handshakeLayerClass)
    : options_(options),
      recordLayer_(std::make_unique<TRecordLayer>(options, std::move(handshakeLayerClass))),
      receiveBuffer_(std::make_unique<TReceiveBuffer>(16384)) {}

TSecureController::~TSecureController() {
  try {
    DoClose(nullptr);
  } catch (...) {
  }
}

void TSecureController::Start() {
  if (!OnSend || !OnReceive) throw EJxError(seInvalidInputArgs);
  if (options_->Protocols == 0) throw EJxError(seNormalConnectionIsNotSupported);
  if (options_->CipherAlgorithms.empty()) throw EJxError(seInvalidCipherAlgorithm);
  if (options_->IsServer && !options_->OnCertificateRequest) throw EJxError(seServerCertificateNotSpecified);
  if (options_->IsServer && options_->BackgroundProcessing) return;
  if (!options_->IsServer) {
    recordLayer_->StartHandshake();
    Flush();
  }
  while (recordLayer_->IsHandshaking()) {
    Fill(0);
    Process();
  }
}

void TSecureController::Restart() {
  recordLayer_->Reset();
  Start();
}

void TSecureController::Fill(int32_t minCount) {
  if (minCount < 1) {
    if (receiveMessage_.Unread() > 0) return;
    if (Closed()) throw EJxError(seConnectionClosed);
    receiveMessage_.EnsureSpace(kReceiveChunk);
    const int32_t n = OnReceive(receiveMessage_.Buffer.data() + receiveMessage_.Count, kReceiveChunk);
    if (n < 1) throw EJxError(seConnectionClosed);
    receiveMessage_.Count += n;
    return;
  }
  // Each read takes whatever the transport holds, up to the free space:
  // a record's header and body (and the records behind it) usually arrive
  // together, and asking for exactly the bytes still missing would cost a
  // system call for the header and another for the body.
  receiveMessage_.EnsureSpace(std::max(minCount, kReceiveChunk));
  int32_t got = 0;
  while (got < minCount) {
    if (Closed()) throw EJxError(seConnectionClosed);
    const auto room = static_cast<int32_t>(receiveMessage_.Buffer.size()) - receiveMessage_.Count;
    const int32_t n = OnReceive(receiveMessage_.Buffer.data() + receiveMessage_.Count, room);
    if (n < 1) throw EJxError(seConnectionClosed);
    receiveMessage_.Count += n;
    got += n;
  }
}

int TSecureController::Process() {
  int status;
  int32_t needed = 0;
  try {
    for (;;) {
      status = recordLayer_->ProcessRecords(receiveMessage_, *receiveBuffer_, needed);
      if (needed <= 0 || status == kRecordShutdown) break;
      // Data for the reader ends the pass: the record begun stays for the
      // next one. Reading on until the bytes end on a record's boundary
      // would decrypt all a fast sender sends, however much, before the
      // reader takes any of it.
      if (receiveBuffer_->GetDataLength() > 0) break;
      Fill(needed);
    }
  } catch (const EJxAlertError&) {
    // The alert that tells the peer why is written already: it goes out
    // before the error ends the connection.
    try {
      if (!Closed()) Flush();
    } catch (const std::exception&) {
      // The transport is gone; the error below says what happened first.
    }
    throw;
  }
  if (!Closed()) Flush();
  return status;
}

void TSecureController::Flush() {
  std::lock_guard<std::recursive_mutex> g(recordLayer_->SendLock());
  TJxPipeReader& reader = recordLayer_->Pipe().Reader();
  TJxReadResult r;
  if (!reader.TryRead(r)) return;
  try {
    r.Buffer.Enumerate([&](const uint8_t* p, int32_t n) { OnSend(p, n); });
  } catch (...) {
    reader.AdvanceTo(r.Buffer.End());
    throw;
  }
  reader.AdvanceTo(r.Buffer.End());
}

int32_t TSecureController::Write(const uint8_t* buffer, int32_t count) {
  CheckError();
  if (Closed()) throw EJxError(seConnectionClosed);
  // Without a background receive nothing else moves a later handshake (a
  // renegotiation) forward: the writer reads until it is done.
  while (recordLayer_->IsHandshaking() && recordLayer_->HandshakeLayer()->Established() &&
         !BackgroundReceiveRunning() && !Closed()) {
    Fill(0);
    Process();
  }
  if (recordLayer_->IsHandshaking()) {
    const int32_t timeout = options_->ReceiveTimeout;
    // The thread's wait: a connect's deadline bounds it, an interrupt ends it.
    const bool idle = WaitEvent(recordLayer_->HandshakeIdleEvent(), timeout > 0 ? timeout : -1);
    if (!idle || Closed() || recordLayer_->IsHandshaking()) throw EJxError(seTimeoutSession);
  }
  recordLayer_->WriteRecords(buffer, count, TJxContentType::ctApplicationData);
  Flush();
  CheckError();
  return count;
}

int32_t TSecureController::ReadNoWait(uint8_t* buffer, int32_t count) {
  if (options_->BackgroundReceive && BackgroundReceiveRunning()) {
    CheckError();
    const int32_t timeout = options_->ReceiveTimeout;
    TJxErrorCode code = seSuccess;
    // A lapsed wait carries the system's time-out code, as the socket
    // transport reports one, so that callers tell it from a lost link.
    if (!receiveBuffer_->WaitForDataWithError(1, timeout > 0 ? timeout : -1, code) && code == seConnectionTimeout)
      throw SocketException(Format("The reading timed out after %d milliseconds", {timeout}), ETIMEDOUT);
    const int32_t n = receiveBuffer_->Read(buffer, 0, count);
    CheckError();
    return n;
  }
  int32_t n = receiveBuffer_->Read(buffer, 0, count);
  while (n == 0) {
    CheckError();
    if (Closed()) return 0;
    Fill(5);
    const int status = Process();
    n = receiveBuffer_->Read(buffer, 0, count);
    if (status == kRecordShutdown) {
      DoClose(nullptr);
      break;
    }
  }
  return n;
}

void TSecureController::Renegotiate() {
  if (Closed() || recordLayer_->IsHandshaking()) throw EJxError(seInvalidOperation);
  recordLayer_->Renegotiate();
  Flush();
  CheckError();
}

void TSecureController::Shutdown() {
  CheckError();
  if (Closed()) return;
  if (recordLayer_->IsHandshaking()) throw EJxError(seInvalidOperation);
  recordLayer_->SendShutdown();
  Flush();
}

void TSecureController::DoClose(const std::exception* error) {
  // The handler is taken under the lock: Close on the owner's thread may
  // drop it while the receive thread closes on a failure.
  TCloseEvent onClose;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    closed_ = true;
    onClose = OnClose;
    if (error != nullptr && !pendingError_) {
      // The alert error is this layer's own class, unknown below it.
      if (const auto* alert = dynamic_cast<const EJxAlertError*>(error))
        pendingError_ = std::make_exception_ptr(EJxAlertError(alert->Message(), alert->ErrorCode()));
      else
        pendingError_ = CloneException(error);
    }
  }
  if (onClose) {
    try {
      onClose(this);
    } catch (...) {
    }
  }
  recordLayer_->SetHandshaking(false);
  receiveBuffer_->SetClosed();
}

// The close handler runs once, from the first DoClose; Close then drops
// it so that nothing calls back into a closing owner.
void TSecureController::Close() {
  DoClose(nullptr);
  std::lock_guard<std::mutex> g(lock_);
  OnClose = nullptr;
}

void TSecureController::CheckError() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> g(lock_);
    e = std::move(pendingError_);
    pendingError_ = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

std::exception_ptr TSecureController::PendingError() {
  std::lock_guard<std::mutex> g(lock_);
  return pendingError_;
}

bool TSecureController::HasError() {
  std::lock_guard<std::mutex> g(lock_);
  return pendingError_ != nullptr;
}

bool TSecureController::Closed() {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

}  // namespace zq
