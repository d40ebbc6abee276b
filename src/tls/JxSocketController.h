// TSecureSocketController: the secure controller of a secure socket. After
// the handshake (run in the caller's thread) it receives in the background
// on the transport's receive thread: each chunk that arrives is appended to
// the receive message and processed there (records opened, application
// data into the receive buffer, alerts answered), so a reader only waits
// for decrypted data.
//
// Invariants: while a background receive is pending, only the receive
// thread touches the receive message; the caller's thread reads the
// receive buffer. A failure on the receive thread closes the controller and
// is kept for the next reader or writer; it goes no further. After the
// peer's close_notify nothing more is read, and bytes that followed it in
// the same chunk are a protocol error.
#pragma once

#include <atomic>

#include "tls/JxLayers.h"
#include "transport/ZqVio.h"

namespace zq {

class TSecureSocketController : public TSecureController {
 public:
  TSecureSocketController(TJxSecurityOptions* options, TRecordLayer::THandshakeLayerFactory handshakeLayerClass,
                          TZqVio* vio);
  ~TSecureSocketController() override;

  void Start() override;
  // Ends the background receive (waits for the receive thread unless
  // called on it).
  void StopBackgroundReceive();

 protected:
  bool BackgroundReceiveRunning() const override { return receiving_.load(); }

 private:
  void BeginNextReceive();
  void ReceiveCompleted();

  TZqVio* vio_;  // not owned
  std::atomic<bool> receiving_{false};
};

}  // namespace zq
