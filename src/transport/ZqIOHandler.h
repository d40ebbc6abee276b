// The plug-in point through which a connection is carried over another
// channel (TLS, SSH), and the transport that forwards to such a handler.
//
// Invariants: handler operations that take a handle keep no per-connection
// state in the handler, so one handler may serve many connections; an
// operation an implementation does not supply raises "The %s function must
// be overriden" / "The %s procedure must be overriden". TZqVioHandler owns
// its handle and its four option copies; without a handle its forwarding
// operations answer 0 or false instead of raising. Like every transport,
// its reads and writes report a failure of the handler as a short count
// with LastError and LastErrorCode set, never as an exception.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/ZqVio.h"
#include "transport/ZqVioOptions.h"

namespace zq {

// What one connection opened through a handler is; the handler decides the
// concrete type.
class TZqIOHandle {
 public:
  virtual ~TZqIOHandle() = default;
};

class TZqIOHandler {
 public:
  TZqIOHandler() = default;
  TZqIOHandler(const TZqIOHandler&) = delete;
  TZqIOHandler& operator=(const TZqIOHandler&) = delete;
  virtual ~TZqIOHandler() = default;

  virtual void SetIsSecure(TZqIOHandle* handle, bool value);
  virtual bool GetIsSecure(TZqIOHandle* handle);
  virtual void Renegotiate(TZqIOHandle* handle);
  // Runs this handler's connections inside those of another (not owned; it
  // must outlive this handler's connections), as TLS inside an SSH tunnel.
  // A handler that cannot be layered raises.
  virtual void SetInternalIOHandler(TZqIOHandler* handler);
  virtual std::string GetHandlerType() const { return {}; }
  virtual std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port,
                                               const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                               const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                               TIPVersion ipVersion) = 0;
  virtual void Disconnect(TZqIOHandle* handle);
  virtual void ConnectionChanged(TZqIOHandle* handle);
  virtual int32_t ReadNoWait(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count);
  virtual int32_t Read(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count);
  virtual int32_t Write(TZqIOHandle* handle, const uint8_t* buffer, int32_t offset, int32_t count);
  // Milliseconds, -1 = no limit.
  virtual bool WaitForData(TZqIOHandle* handle, int32_t timeout);
  // Seconds.
  virtual int32_t GetTimeout(TZqIOHandle* handle);
  virtual void SetTimeout(TZqIOHandle* handle, int32_t value);

  void RegisterClient(const void* client) { clients_.push_back(client); }
  const std::vector<const void*>& Clients() const { return clients_; }

 private:
  std::vector<const void*> clients_;  // not owned, never read by the handler
};

class TZqIOHandlerUtils {
 public:
  static void RegisterClient(TZqIOHandler& handler, const void* client) { handler.RegisterClient(client); }
};

// Raises EJxError (seUnexpectedPacket) when buffered > 0: at a switch to
// TLS, bytes already read ahead in clear are refused, never taken as data.
void RefuseReadAhead(int32_t buffered);

class TZqVioHandler : public TZqVio {
 public:
  TZqVioHandler(std::string host, int32_t port, TZqIOHandler* ioHandler, const THttpOptions* httpOptions,
                const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                TIPVersion ipVersion);
  ~TZqVioHandler() override;

  using TZqVio::Read;
  using TZqVio::Write;

  int32_t GetTimeout() override;
  void SetTimeout(int32_t value) override;
  int32_t GetReceiveTimeout() override { return GetTimeout(); }
  void SetReceiveTimeout(int32_t value) override { SetTimeout(value); }
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  bool WaitForData(int32_t timeout) override;
  // Not offered over a handler: "Input/Output error".
  void BeginReceive(uint8_t* buffer, int32_t offset, int32_t count, TAsyncCallback callback, void* state,
                    TAsyncResult& asyncResult) override;
  int32_t EndReceive(const TAsyncResult& asyncResult) override;

  // Starts (or stops) TLS on the open connection; nothing without one.
  // Starting raises EJxError (seUnexpectedPacket) when bytes wait in the
  // read-ahead: they came in clear, and the connection must not go on.
  void SetIsSecure(bool value);
  void NotifyConnectionChanged();

  TZqIOHandle* Handle() const { return handle_.get(); }
  TZqIOHandler* IOHandler() const { return ioHandler_; }
  const THttpOptions& HttpOptions() const { return httpOptions_; }
  const TProxyOptions& ProxyOptions() const { return proxyOptions_; }
  const TSSLOptions& SSLOptions() const { return sslOptions_; }
  const TSSHOptions& SSHOptions() const { return sshOptions_; }

 private:
  template <class F>
  int32_t Guarded(F&& f);

  TZqIOHandler* ioHandler_;
  std::unique_ptr<TZqIOHandle> handle_;
  std::string host_;
  int32_t port_;
  int32_t timeout_ = 0;
  TIPVersion ipVersion_;
  THttpOptions httpOptions_;
  TProxyOptions proxyOptions_;
  TSSLOptions sslOptions_;
  TSSHOptions sshOptions_;
};

}  // namespace zq
