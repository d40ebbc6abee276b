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

// On the transport's receive thread. Where the connection ends here, it is
// closed before receiving_ drops: a reader that sees the receive stopped
// turns to the transport itself, and must find the connection closed (its
// data and any error in place) rather than a socket the close is taking
// away under it, which it would report as a lost connection.
void TSecureSocketController::ReceiveCompleted() {
  try {
    TRecordMessage& m = ReceiveMessage();
    const int32_t n = vio_->EndReceive(TAsyncResult());
    if (n <= 0) {
      DoClose(nullptr);
      receiving_ = false;
      return;
    }
    m.Count += n;
    const int status = Process();
    if (status == kRecordShutdown) {
      if (!options_->DisableCloseSocketOnShutdownAlert) {
        DoClose(nullptr);
        receiving_ = false;
        return;
      }
      receiving_ = false;
      if (m.Unread() > 0) throw EJxError(seDataSentAfterShutdown);
      return;  // the receive is not begun again
    }
    if (Closed()) {
      receiving_ = false;
      return;
    }
    BeginNextReceive();
  } catch (const std::exception& e) {
    DoClose(&e);
    receiving_ = false;
  }
}

}  // namespace zq
