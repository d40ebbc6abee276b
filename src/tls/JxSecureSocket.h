// The secure connection of a TLS client component: a byte stream that
// starts in plain mode and can be switched to TLS at any moment
// (SetIsSecure(true) runs the handshake on the open stream, which is how a
// database connection upgrades in-band).
//
// TCustomSecureConnection holds the settings, the mode flag, the last error
// and, once TLS runs, the secure controller. TSecureSocket carries the
// stream over a transport of its own (a TCP connection, or the HTTP tunnel
// when one is installed and enabled); its controller, TSecureSocketController
// (JxSocketController.h), receives in the background once the handshake is
// done, so that records are taken off the socket as they come and a reader
// waits only for decrypted data. TSecureConnection carries the stream over
// two callbacks of its owner (TLS inside another channel).
//
// Invariants: plain mode reads and writes go straight to the transport;
// TLS mode only through the controller. The controller exists from the
// first SetIsSecure(true) on an open stream until Close; a failure during
// its Start frees it and keeps a copy of the error as the last error. A
// time-out of 0 means none (stored as 2147483647 seconds), and the receive
// time-out in milliseconds is clamped to 2147483647.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "support/CLRClasses.h"
#include "tls/JxLayers.h"
#include "tls/JxSecurityOptions.h"
#include "transport/ZqVio.h"
#include "transport/ZqVioOptions.h"

namespace zq {

class TCustomSecureConnection {
 public:
  using TNotifyEvent = std::function<void(TCustomSecureConnection* sender)>;
  static constexpr int32_t kNoTimeout = 2147483647;

  TCustomSecureConnection();
  virtual ~TCustomSecureConnection();
  TCustomSecureConnection(const TCustomSecureConnection&) = delete;
  TCustomSecureConnection& operator=(const TCustomSecureConnection&) = delete;

  // --- the operations the two carriers differ in ---
  virtual void SetTimeout(int32_t seconds);
  virtual void InitSecure();
  virtual void SetOnAsyncReceive(TNotifyEvent event);
  virtual TNotifyEvent GetOnClose() = 0;
  virtual void SetOnClose(TNotifyEvent event) = 0;
  virtual std::unique_ptr<TSecureController> CreateController(TRecordLayer::THandshakeLayerFactory layerClass);
  virtual void SendData(const uint8_t* buffer, int32_t count) = 0;
  virtual void Disconnected() = 0;
  // Bytes read from the carrier; 0 or less: closed.
  virtual int32_t ReceiveData(uint8_t* buffer, int32_t count) = 0;
  virtual int32_t GetAvailable();
  virtual bool GetConnected() = 0;
  virtual bool HasData();
  virtual void Open(CancellationToken* token) = 0;
  virtual bool WaitForData(int32_t timeoutMs);
  virtual void Shutdown();
  virtual void Close() = 0;
  // The last failure (null when none); the connection keeps it.
  virtual std::exception_ptr GetLastError();

  // --- the same for both ---
  int32_t Write(const uint8_t* buffer, int32_t count);
  int32_t ReadNoWait(uint8_t* buffer, int32_t count);
  // ReadNoWait until count bytes, a result of 0, or the receive time-out.
  int32_t Read(uint8_t* buffer, int32_t count);
  // True on an open stream runs the handshake; false only returns to plain
  // I/O (no close_notify).
  void SetIsSecure(bool value);
  bool IsSecure() const { return isSecure_; }
  void Renegotiate();
  void AssignOptions(const TJxSecurityOptions& options);
  TJxSecurityOptions& Options() { return *options_; }
  int32_t Timeout() const { return timeout_; }
  TSecureController* Controller() const { return controller_.get(); }
  TNotifyEvent OnAsyncReceive() const { return onAsyncReceive_; }

 protected:
  void ForgetLastError() { lastError_ = nullptr; }
  void SetLastError(std::exception_ptr e) { lastError_ = std::move(e); }
  std::exception_ptr LastErrorStored() const { return lastError_; }
  void FreeController();
  // The close callback of the controller.
  void ControllerClosed();

  std::unique_ptr<TJxSecurityOptions> options_;
  std::unique_ptr<TSecureController> controller_;
  TNotifyEvent onAsyncReceive_;

 private:
  std::exception_ptr lastError_;
  bool isSecure_ = false;
  int32_t timeout_ = 0;
};

// Makes the transport of a secure socket whose HTTP options are enabled
// (the HTTP tunnel installs one); without one such a socket raises.
using TSecureSocketTunnelFactory = std::function<std::unique_ptr<TZqVio>(
    const THttpOptions* httpOptions, const TProxyOptions* proxyOptions, const std::string& host, int32_t port,
    TIPVersion ipVersion)>;
void SetSecureSocketTunnelFactory(TSecureSocketTunnelFactory factory);

class TSecureSocket : public TCustomSecureConnection {
 public:
  TSecureSocket(const THttpOptions* httpOptions, const TProxyOptions* proxyOptions, std::string userAgent,
                std::string host, int32_t port, TIPVersion ipVersion, bool backgroundReceive);
  ~TSecureSocket() override;

  void SetTimeout(int32_t seconds) override;
  void InitSecure() override;
  void SetOnAsyncReceive(TNotifyEvent event) override;
  TNotifyEvent GetOnClose() override { return onClose_; }
  void SetOnClose(TNotifyEvent event) override;
  std::unique_ptr<TSecureController> CreateController(TRecordLayer::THandshakeLayerFactory layerClass) override;
  void SendData(const uint8_t* buffer, int32_t count) override;
  void Disconnected() override;
  int32_t ReceiveData(uint8_t* buffer, int32_t count) override;
  int32_t GetAvailable() override;
  bool GetConnected() override;
  bool HasData() override;
  void Open(CancellationToken* token) override;
  bool WaitForData(int32_t timeoutMs) override;
  void Shutdown() override;
  void Close() override;
  std::exception_ptr GetLastError() override;

  // Binds the TCP transport to a local address before Open.
  void Bind(const std::string& address);
  TZqVio& Vio() { return *vio_; }

 private:
  std::unique_ptr<TZqVio> vio_;
  TNotifyEvent onClose_;
};

class TSecureConnection : public TCustomSecureConnection {
 public:
  using TSendEvent = std::function<void(const uint8_t* buffer, int32_t offset, int32_t count)>;
  using TReceiveEvent = std::function<int32_t(uint8_t* buffer, int32_t offset, int32_t count)>;

  TSecureConnection();
  ~TSecureConnection() override;

  TNotifyEvent OnOpen;
  TSendEvent OnSendDataToTarget;
  TReceiveEvent OnReceiveDataFromSource;

  void InitSecure() override;
  TNotifyEvent GetOnClose() override { return onClose_; }
  void SetOnClose(TNotifyEvent event) override { onClose_ = std::move(event); }
  void SendData(const uint8_t* buffer, int32_t count) override;
  void Disconnected() override;
  int32_t ReceiveData(uint8_t* buffer, int32_t count) override;
  bool GetConnected() override { return connected_; }
  void Open(CancellationToken* token) override;
  void Close() override;

 private:
  TNotifyEvent onClose_;
  bool connected_ = false;
};

}  // namespace zq
