// The SSH packet socket (see JxSSHSocket.h).
#include "ssh/JxSSHSocket.h"

#include <algorithm>
#include <vector>

#include "ssh/JxSSH2DataHandler.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

// The sockets this thread is inside a send scope of, once per scope.
thread_local std::vector<const TPlainSocket*> tSendScopes;

bool InSendScope(const TPlainSocket* socket) {
  return std::find(tSendScopes.begin(), tSendScopes.end(), socket) != tSendScopes.end();
}

}  // namespace

TPlainSocket::TSendScope::TSendScope(TPlainSocket* socket) : socket_(socket) {
  if (socket_ != nullptr) tSendScopes.push_back(socket_);
}

TPlainSocket::TSendScope::~TSendScope() {
  if (socket_ == nullptr) return;
  tSendScopes.erase(std::find(tSendScopes.begin(), tSendScopes.end(), socket_));
  if (InSendScope(socket_)) return;
  try {
    socket_->RunDeferredClose();
  } catch (...) {
    // The send that failed reports the failure; the close has no one to
    // tell.
  }
}

TPlainSocket::TPlainSocket(TZqVio* vio, TDataHandler* dataHandler) : vio_(vio), dataHandler_(dataHandler) {
  if (vio_ == nullptr) throw EJxError(seInvalidInputArgs);
  previousOnClose_ = vio_->GetOnClose();
  vio_->SetOnClose([this](TZqVio*) { TransportClosed(); });
}

void TPlainSocket::TransportClosed() {
  if (InSendScope(this)) {
    closeDeferred_.store(true);
    return;
  }
  Close();
}

void TPlainSocket::RunDeferredClose() {
  if (closeDeferred_.exchange(false)) Close();
}

TPlainSocket::~TPlainSocket() {
  try {
    Close();
  } catch (...) {
  }
  AwaitTransportCallbacks();
  dataHandler_ = nullptr;
}

void TPlainSocket::AwaitTransportCallbacks() {
  // Close has unhooked the close handler and stopped new receives; what
  // is left is a receive step or a close already under way. The receive
  // thread is ended (a close of the transport may have left it running:
  // one inside a write does not wait for it, nor does one that finds
  // another thread closing).
  vio_->JoinAsyncReceive();
  vio_->AwaitCloseHandlers();
}

void TPlainSocket::ClearDataHandler() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  dataHandler_ = nullptr;
}

void TPlainSocket::Send(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (vio_->Write(buffer, offset, count) != count) throw SocketException(vio_->LastError(), vio_->LastErrorCode());
}

void TPlainSocket::RaiseReadError() {
  if (!vio_->LastError().empty()) throw SocketException(vio_->LastError(), vio_->LastErrorCode());
  throw EJxError(seSocketClosed);
}

void TPlainSocket::ReadExactly(int32_t needed) {
  packet_.EnsureSpace(needed);
  while (needed > 0) {
    const int32_t n = vio_->ReadNoWait(packet_.Data.data(), packet_.EndOffset, needed);
    if (n < 1) RaiseReadError();
    packet_.EndOffset += n;
    needed -= n;
  }
}

TDataPacket& TPlainSocket::ReadData(int32_t needed) {
  if (needed > 0) {
    ReadExactly(needed);
  } else if (!packet_.HasData()) {
    packet_.EnsureSpace(4096);
    const int32_t n = vio_->ReadNoWait(packet_.Data.data(), packet_.EndOffset, packet_.FreeSpace());
    if (n < 1) RaiseReadError();
    packet_.EndOffset += n;
  }
  return packet_;
}

bool TPlainSocket::IsConnected() { return vio_->GetConnected(); }

void TPlainSocket::BeginReceive() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (closed_) return;
  packet_.EnsureSpace(4096);
  TAsyncResult pending;
  vio_->BeginReceive(
      packet_.Data.data(), packet_.EndOffset, packet_.FreeSpace(),
      [this](const TAsyncResult& result) {
        int32_t count = 0;
        try {
          count = vio_->EndReceive(result);
        } catch (const std::exception&) {
          count = 0;
        }
        OnReceive(count);
      },
      nullptr, pending);
}

void TPlainSocket::OnReceive(int32_t count) {
  bool failed = false;
  {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    try {
      if (count < 1 || dataHandler_ == nullptr) {
        guard.unlock();
        Close();
        return;
      }
      packet_.EndOffset += count;
      int32_t needed = 0;
      dataHandler_->ProcessData(packet_, needed);
      while (needed > 0) {
        if (needed > TSsh2Packet::kMaxPacketSize)
          throw EJxError(JxErrorMessage(seInvalidPacketSize), {FormatArg(needed)}, seInvalidPacketSize);
        ReadExactly(needed);
        dataHandler_->ProcessData(packet_, needed);
      }
      if (!vio_->GetConnected()) {
        failed = true;
      } else {
        BeginReceive();
      }
    } catch (const SocketException&) {
      failed = true;
    } catch (const std::exception& e) {
      failed = true;
      if (!closed_ && dataHandler_ != nullptr) dataHandler_->HandleError(e);
    }
  }
  if (failed) Close();
}

void TPlainSocket::Close() {
  vio_->SetOnClose(nullptr);
  TDataHandler* handler = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (closed_) return;
    closed_ = true;
    handler = dataHandler_;
  }
  if (handler != nullptr) handler->HandleClose();
  vio_->Close();
  if (previousOnClose_) previousOnClose_(vio_);
}

}  // namespace zq
