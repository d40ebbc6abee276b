// The two abstract bases of the SSH client and the identification
// exchange that opens every connection.
//
// TSshConnection owns the packet socket, its private copy of the
// parameters and the registry of open channels; TSshChannel is the base of
// every channel (number, open handshake, receive buffer). The
// identification exchange sends the client's version line and reads the
// server's lines until its version line arrives.
//
// Invariants:
//   - Channel numbers start at 1 and are never reused within a connection;
//     a channel made while the connection is closed gets 0 and is not
//     registered. The registry lock guards the list, the counter and the
//     closed flag and is never held while a channel method runs.
//   - The connection semaphore is held by whoever dispatches a message to
//     a channel (from FindChannel until the caller releases it) and by
//     CloseAllChannels; Detach waits for it, so a channel is never finished
//     under a thread that is still handing it a message.
//   - Reading the server's identification is bounded: at most
//     kMaxPreVersionLines lines before the version line and kMaxLineLength
//     bytes per line; beyond that the exchange fails. The bytes that follow
//     the version line stay in the receive buffer for the packet layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/JxSSHConnectionParameter.h"
#include "ssh/JxSSHSocket.h"
#include "support/ZqFunctions.h"
#include "transport/JxReceiveBuffer.h"
#include "transport/JxUtils.h"

namespace zq {

class TSshChannel;

// A byte size with an optional unit letter: "" is 0; the first of G, M, K
// found (in that order) multiplies by 2^30, 2^20, 2^10 the number before
// it; a number without a letter counts kibibytes. The number is trimmed and
// read as a decimal (EConvertError when it is none); the product rounds to
// the nearest integer.
int64_t ParseSize(std::string_view text);
// The re-key limit of a size option: ParseSize, except that an empty text
// keeps the default limit (1 GiB) rather than turning re-keying off.
int64_t RekeyLimitFromText(std::string_view text);

class TSshConnection : public TObject {
  ZQ_CLASS(TSshConnection, TObject)

 public:
  static constexpr int32_t kMaxPreVersionLines = 1024;
  static constexpr int32_t kMaxLineLength = 8192;

  explicit TSshConnection(const TSshConnectionParameters& parameters);
  ~TSshConnection() override;
  TSshConnection(const TSshConnection&) = delete;
  TSshConnection& operator=(const TSshConnection&) = delete;

  virtual void ExchangeVersions() = 0;
  virtual TDataPacket& ReadData(int32_t needed) = 0;
  // Closes every channel and lets go of the registry; runs once.
  virtual void Dispose();
  virtual void Connect(TZqVio* vio) = 0;
  virtual void Disconnect(std::string_view message) = 0;

  bool IsClosed();
  // Why the connection ended after it was set up, when that is known: the
  // server's disconnect message, or a packet that broke the connection.
  // The first reason recorded stays; empty while none is.
  std::string CloseReason();
  void SetCloseReason(std::string reason);
  int32_t AddChannel(TSshChannel* channel);
  TRef<IJxSemaphore> RemoveChannel(TSshChannel* channel);
  // The registered channel of that local number with the semaphore
  // acquired (the caller releases it), or null.
  TSshChannel* FindChannel(uint32_t number);
  void CloseAllChannels();
  // AdjustWindow of every channel (after a key re-exchange).
  void ResumeChannels();
  void ReleaseSemaphore();

  const TBytes& SessionId() const { return sessionId_; }
  TSshConnectionParameters& Parameters() { return *parameters_; }
  TPlainSocket* Socket() const { return socket_.get(); }

  // --- identification exchange ----------------------------------------------------
  // The version followed by CRLF, in one write.
  static void SendVersion(TPlainSocket& socket, std::string_view version);
  // Reads until a line passes CheckServerVersion; line receives it without
  // its line end. When the check raises, line holds the offending line.
  static void ReadVersion(TPlainSocket& socket, std::string& line);
  // False for a line that is not a version line (shorter than 9 bytes, or
  // not starting with "SSH-" in any case); for a version line, strips the
  // line end and checks the protocol version (2.x or 1.99), raising
  // seInvalidServerVersion or seNotCompatibleServerVersion.
  static bool CheckServerVersion(std::string& line);

 protected:
  void SetClosed(bool value);

  std::vector<TSshChannel*> channels_;  // not owned
  int32_t channelCounter_ = 0;
  TRef<IJxSemaphore> semaphore_;
  std::recursive_mutex registryLock_;
  bool closed_ = true;
  TBytes sessionId_;
  std::unique_ptr<TPlainSocket> socket_;
  std::unique_ptr<TSshConnectionParameters> parameters_;

 private:
  bool disposed_ = false;
  std::mutex closeReasonLock_;
  std::string closeReason_;
};

// Channel kinds the creators pass.
enum : uint8_t { kSshChannelDirectTcpip = 0, kSshChannelForwarded = 1, kSshChannelSession = 2 };

class TSshChannel : public TObject {
  ZQ_CLASS(TSshChannel, TObject)

 public:
  static constexpr int32_t kReceiveChunkSize = 65536;

  // The connection is required (EJxError seInvalidInputArgs without one).
  TSshChannel(uint8_t kind, TSshConnection* connection);
  ~TSshChannel() override;

  virtual int32_t Send(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual void Close() = 0;
  virtual void AdjustWindow() = 0;
  virtual void DoClosed() = 0;

  // Leaves the connection (DoClosed, then unregistered), then waits until
  // no other thread still dispatches a message to this channel.
  void Detach();
  void MarkClosed();
  void OpenConfirmed();
  void OpenRefused(std::string_view text);
  bool WaitForOpen(uint32_t timeoutMs);
  bool IsClosed();

  int64_t GetDataLength() { return receiveBuffer_->GetDataLength(); }
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count) { return receiveBuffer_->Read(buffer, offset, count); }
  bool WaitForData(int64_t count, int32_t timeoutMs) { return receiveBuffer_->WaitForData(count, timeoutMs); }

  uint8_t Kind() const { return kind_; }
  uint32_t LocalChannel() const { return localChannel_; }
  uint32_t RemoteChannel() const { return remoteChannel_; }
  bool OpenResult() const { return openResult_; }
  const std::string& OpenErrorText() const { return openErrorText_; }
  TSshConnection* Connection() const { return connection_; }
  TReceiveBuffer& ReceiveBuffer() const { return *receiveBuffer_; }
  // Why the channel ended when that is more than an end of data: the
  // connection's close reason (kept when the channel leaves it) or a
  // protocol fault of the channel itself. Empty otherwise.
  std::string CloseReason();
  void SetCloseReason(std::string reason);

 protected:
  int32_t timeout_ = 0;  // milliseconds
  // The three flags are read by the application's and the receiving thread.
  std::atomic<bool> closed_{false};
  std::unique_ptr<TEvent> openEvent_;
  std::atomic<bool> openResult_{false};
  std::string openErrorText_;
  std::mutex closeReasonLock_;
  std::string closeReason_;
  uint8_t kind_;
  // Set by TSshConnection::AddChannel under the registry's lock, before
  // the receive thread can find the channel there.
  uint32_t localChannel_ = 0;
  friend class TSshConnection;
  uint32_t remoteChannel_ = 0;
  std::atomic<bool> closeSent_{false};
  TSshConnection* connection_;
  std::recursive_mutex channelLock_;
  std::unique_ptr<TReceiveBuffer> receiveBuffer_;
};

}  // namespace zq
