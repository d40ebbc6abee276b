// The secure controller of a secure socket (see JxSocketController.h).
#include "tls/JxSocketController.h"

namespace zq {

TSecureSocketController::TSecureSocketController(TJxSecurityOptions* options,
                                                 TRecordLayer::THandshakeLayerFactory handshakeLayerClass,
                                                 TZqVio* vio)
    : TSecureController(options, std::move(handshakeLayerClass)), vio_(vio) {
  if (vio == nullptr) throw EJxError(seInvalidInputArgs);
}

TSecureSocketController::~TSecureSocketController() { StopBackgroundReceive(); }

void TSecureSocketController::StopBackgroundReceive() {
  if (!receiving_.exchange(false)) return;
  vio_->StopAsyncReceive();
}

void TSecureSocketController::Start() {
  TSecureController::Start();
  if (!options_->BackgroundProcessing) return;
  try {
    BeginNextReceive();
  } catch (const std::exception& e) {
    receiving_ = false;
    DoClose(&e);
    throw;
  }
}

void TSecureSocketController::BeginNextReceive() {
  TRecordMessage& m = ReceiveMessage();
  m.EnsureSpace(kReceiveChunk);
  receiving_ = true;
  TAsyncResult ar;
  vio_->BeginReceive(m.Buffer.data(), m.Count, kReceiveChunk, [this](const TAsyncResult&) { ReceiveCompleted(); },
                     nullptr, ar);
}

// On the transport's receive thread.
void TSecureSocketController::ReceiveCompleted() {
  try {
    TRecordMessage& m = ReceiveMessage();
    const int32_t n = vio_->EndReceive(TAsyncResult());
    if (n <= 0) {
      receiving_ = false;
      DoClose(nullptr);
      return;
    }
    m.Count += n;
    const int status = Process();
    if (status == kRecordShutdown) {
      receiving_ = false;
      if (!options_->DisableCloseSocketOnShutdownAlert) {
        DoClose(nullptr);
        return;
      }
      if (m.Unread() > 0) throw EJxError(seDataSentAfterShutdown);
      return;  // the receive is not begun again
    }
    if (Closed()) {
      receiving_ = false;
      return;
    }
    BeginNextReceive();
  } catch (const std::exception& e) {
    receiving_ = false;
    DoClose(&e);
  }
}

}  // namespace zq
