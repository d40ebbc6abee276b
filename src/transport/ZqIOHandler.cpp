// I/O-handler contract and the transport that forwards to a handler.
#include "transport/ZqIOHandler.h"

#include <cassert>

#include "support/ZqWait.h"
#include "transport/JxUtils.h"

namespace zq {

void TZqIOHandler::SetIsSecure(TZqIOHandle*, bool) {}

bool TZqIOHandler::GetIsSecure(TZqIOHandle*) { return false; }

void TZqIOHandler::Renegotiate(TZqIOHandle*) { RaiseProcedureMustBeOverriden("TZqIOHandler.Renegotiate"); }

void TZqIOHandler::SetInternalIOHandler(TZqIOHandler*) {
  RaiseProcedureMustBeOverriden("TZqIOHandler.SetInternalIOHandler");
}

void TZqIOHandler::Disconnect(TZqIOHandle*) { RaiseProcedureMustBeOverriden("TZqIOHandler.Disconnect"); }

void TZqIOHandler::ConnectionChanged(TZqIOHandle*) {}

int32_t TZqIOHandler::ReadNoWait(TZqIOHandle*, uint8_t*, int32_t, int32_t) {
  RaiseFunctionMustBeOverriden("TZqIOHandler.ReadNoWait");
}

int32_t TZqIOHandler::Read(TZqIOHandle*, uint8_t*, int32_t, int32_t) {
  RaiseFunctionMustBeOverriden("TZqIOHandler.Read");
}

int32_t TZqIOHandler::Write(TZqIOHandle*, const uint8_t*, int32_t, int32_t) {
  RaiseFunctionMustBeOverriden("TZqIOHandler.Write");
}

bool TZqIOHandler::WaitForData(TZqIOHandle*, int32_t) { RaiseFunctionMustBeOverriden("TZqIOHandler.WaitForData"); }

int32_t TZqIOHandler::GetTimeout(TZqIOHandle*) { RaiseFunctionMustBeOverriden("TZqIOHandler.GetTimeout"); }

void TZqIOHandler::SetTimeout(TZqIOHandle*, int32_t) { RaiseProcedureMustBeOverriden("TZqIOHandler.SetTimeout"); }

TZqVioHandler::TZqVioHandler(std::string host, int32_t port, TZqIOHandler* ioHandler,
                             const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                             const TSSLOptions* sslOptions, const TSSHOptions* sshOptions, TIPVersion ipVersion)
    : ioHandler_(ioHandler), host_(std::move(host)), port_(port), ipVersion_(ipVersion) {
  assert(ioHandler_ && "a handler transport needs its handler");
  if (!ioHandler_) throw Exception(zqvio::SInvalidInputArgs);
  if (httpOptions) httpOptions_.Assign(*httpOptions);
  if (proxyOptions) proxyOptions_.Assign(*proxyOptions);
  if (sslOptions) sslOptions_.Assign(*sslOptions);
  if (sshOptions) sshOptions_.Assign(*sshOptions);
}

TZqVioHandler::~TZqVioHandler() {
  // The handler's connection ends with the transport (the base destructor
  // cannot reach this class's Close).
  try {
    Close();
  } catch (...) {
  }
}

int32_t TZqVioHandler::GetTimeout() { return handle_ ? ioHandler_->GetTimeout(handle_.get()) : timeout_; }

void TZqVioHandler::SetTimeout(int32_t value) {
  if (handle_)
    ioHandler_->SetTimeout(handle_.get(), value);
  else
    timeout_ = value;
}

void TZqVioHandler::Connect() {
  TZqVio::TryConnect();
  handle_.reset();
  handle_ = ioHandler_->Connect(host_, port_, &httpOptions_, &proxyOptions_, &sslOptions_, &sshOptions_, ipVersion_);
  if (handle_ && timeout_ > 0) ioHandler_->SetTimeout(handle_.get(), timeout_);
}

void RefuseReadAhead(int32_t buffered) {
  if (buffered <= 0) return;
  throw EJxError("The connection was closed: " + std::to_string(buffered) +
                     " bytes arrived in clear before the switch to TLS",
                 seUnexpectedPacket);
}

// The handler's connection ends; the transport's own close sequence does not
// run, so Closed and OnClose stay as they are.
void TZqVioHandler::Close() {
  if (handle_) ioHandler_->Disconnect(handle_.get());
}

// A handler's failure (a TLS alert, a lapsed read, a closed channel) is a
// short count with the reason kept, as every transport reports it.
template <class F>
int32_t TZqVioHandler::Guarded(F&& f) {
  if (!handle_) return 0;
  // What the last error says is this transfer's failure, not an earlier one.
  ClearLastError();
  try {
    return f();
  } catch (const EInterrupted&) {
    throw;  // the interrupt ends the call as it is, never as a short count
  } catch (const SocketException& e) {
    SetLastError(e.Message(), e.ErrorCode());
  } catch (const std::exception& e) {
    SetLastError(e.what(), 0);
  }
  return 0;
}

int32_t TZqVioHandler::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  return Guarded([&] { return ioHandler_->ReadNoWait(handle_.get(), buffer, offset, count); });
}

int32_t TZqVioHandler::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  return Guarded([&] { return ioHandler_->Write(handle_.get(), buffer, offset, count); });
}

int32_t TZqVioHandler::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  return handle_ ? BufferedRead(buffer, offset, count) : 0;
}

int32_t TZqVioHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return Guarded([&] { return ioHandler_->Write(handle_.get(), buffer, offset, count); });
}

bool TZqVioHandler::WaitForData(int32_t timeout) {
  return handle_ ? ioHandler_->WaitForData(handle_.get(), timeout) : false;
}

void TZqVioHandler::BeginReceive(uint8_t*, int32_t, int32_t, TAsyncCallback, void*, TAsyncResult&) {
  throw Exception(zqvio::SVioError);
}

int32_t TZqVioHandler::EndReceive(const TAsyncResult&) { throw Exception(zqvio::SVioError); }

void TZqVioHandler::SetIsSecure(bool value) {
  if (!handle_) return;
  // Bytes read ahead in clear before the switch came from whoever is on the
  // path, not through TLS: handed out after the handshake they would pass
  // for the peer's. As STARTTLS clients do, the connection ends instead.
  if (value) RefuseReadAhead(Buffered());
  ioHandler_->SetIsSecure(handle_.get(), value);
}

void TZqVioHandler::NotifyConnectionChanged() {
  if (handle_) ioHandler_->ConnectionChanged(handle_.get());
}

}  // namespace zq
