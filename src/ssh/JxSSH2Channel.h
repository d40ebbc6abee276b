// One channel of the SSH-2 connection protocol (RFC 4254) inside a
// TSsh2Connection: both flow-control windows, outgoing bytes cut into
// CHANNEL_DATA messages no larger than the peer allows, incoming data queued
// in the receive buffer, window adjustments, channel requests, end of file
// and close.
//
// Flow control. The local window is what the server may still send; it
// shrinks as data arrives and grows again only as the reader takes bytes
// out of the receive buffer (Read, or DiscardData for bytes nobody reads):
// a WINDOW_ADJUST returns what was consumed once that reaches half the
// initial window. So buffered + in-flight data never exceed the initial
// window, however fast the server sends and however slowly the reader
// reads. Data beyond the window is a protocol violation that closes the
// channel (the bytes are not stored).
//
// Invariants:
//   - A data message carries at most min(remote window, remote maximum
//     packet, kMaxDataPerMessage) bytes; a remote maximum packet of 0 (or
//     above 2^31 - 1, read as a signed value) is refused when the channel
//     opens, so Send never loops without progress.
//   - The remote window only grows by WINDOW_ADJUST and saturates at
//     2^32 - 1.
//   - Window adjustments are held back while the connection re-keys; the
//     connection calls AdjustWindow again when the exchange has finished.
//   - CHANNEL_CLOSE is sent at most once; DoClosed runs at most once.
//
// Locks: the data lock guards the reused data-message builder (other
// messages are built on the stack); the remote-window lock guards the
// remote window and the close-sent test of Close; the receive lock guards
// the local window and the consumed count. No channel lock is held while a
// message waits at the connection's re-key gate, so the receiving thread,
// which finishes the re-key, never waits for a sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/JxReaderWriter.h"
#include "ssh/JxClient.h"
#include "ssh/JxSSHUtils.h"

namespace zq {

class TSsh2Connection;

// Connection-protocol message numbers (RFC 4254).
enum : uint8_t {
  SSH_MSG_GLOBAL_REQUEST = 80,
  SSH_MSG_REQUEST_SUCCESS = 81,
  SSH_MSG_REQUEST_FAILURE = 82,
  SSH_MSG_CHANNEL_OPEN = 90,
  SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
  SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
  SSH_MSG_CHANNEL_DATA = 94,
  SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
  SSH_MSG_CHANNEL_EOF = 96,
  SSH_MSG_CHANNEL_CLOSE = 97,
  SSH_MSG_CHANNEL_REQUEST = 98,
  SSH_MSG_CHANNEL_SUCCESS = 99,
  SSH_MSG_CHANNEL_FAILURE = 100,
};

class TSsh2Channel : public TSshChannel {
  ZQ_CLASS(TSsh2Channel, TSshChannel)

 public:
  // The least consumed data a window adjustment is sent for (the whole
  // initial window when that is smaller): the peer gets no message for
  // every small read, and room of less than this is little use to it.
  static constexpr int64_t kMinAdjustThreshold = 16384;
  // Our own ceiling on the data of one message, whatever the peer allows.
  static constexpr uint32_t kMaxDataPerMessage = 131072;

  using TClosedCallback = std::function<void(TSsh2Channel* sender)>;
  using TExitStatusProvider = std::function<void(int32_t& status)>;

  // remoteChannel, remoteWindow and remoteMaxPacket: the peer's values for
  // a channel the server opened; for one the client opens they arrive with
  // the confirmation (pass 0xFFFFFFFF, 0, 0).
  TSsh2Channel(TSsh2Connection* connection, uint8_t kind, uint32_t remoteChannel, uint32_t remoteWindow,
               uint32_t remoteMaxPacket);
  ~TSsh2Channel() override;

  // Writes count bytes as data messages; returns how many went out (fewer
  // when the channel closes meanwhile or the transport fails). Waiting for
  // window longer than the time-out raises seTimeoutSession.
  int32_t Send(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Why a Send came back short because the transport failed (the first
  // such failure), with the transport's error code; empty when none did.
  std::string SendFailure(int32_t& code);
  void Close() override;
  // Returns consumed bytes to the server once enough have gathered.
  void AdjustWindow() override;
  void DoClosed() override;

  // Takes up to count buffered bytes (the base Read) and counts them as
  // consumed for the window.
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // Bytes that arrived for nobody (for example an extended-data stream the
  // caller does not read) count as consumed at once.
  void DiscardData(int64_t count);

  // A channel message addressed to this channel (on the receiving thread);
  // reader stands after the recipient channel number.
  void HandleMessage(uint8_t messageType, TSSH2DataReader& reader);

  void SendEnv(std::string_view name, std::string_view value);
  void SendExitStatus(int32_t status);
  void SetOnDataReceived(TReceiveBuffer::TNotifyEvent callback) { receiveBuffer_->SetOnDataReceived(std::move(callback)); }
  // Fired once by DoClosed (the channel left the connection), then cleared.
  void SetClosedCallback(TClosedCallback callback);
  void SetExitStatusProvider(TExitStatusProvider provider) { exitStatusProvider_ = std::move(provider); }

  void SetTimeout(int32_t milliseconds) { timeout_ = milliseconds; }
  int32_t Timeout() const { return timeout_; }
  bool Closed() const { return closed_; }
  int64_t InitialWindowSize() const { return initialWindow_; }
  int64_t LocalWindow();
  uint32_t RemoteWindow();
  uint32_t RemoteMaxPacket() const { return remoteMaxPacket_; }
  int32_t ExitStatus() const { return exitStatus_; }
  const TJxTerminalInfo& TerminalInfo() const { return *terminalInfo_; }

 private:
  TSsh2Connection& Connection2();
  // Hands the built message to the connection's send path and empties the
  // builder (also on error); seConnectionNotDefined without a connection.
  void SendMessage(TSSH2DataStream& stream);
  void HandleOpenReply(uint8_t messageType, TSSH2DataReader& reader);
  void HandleData(TSSH2DataReader& reader, bool extended);
  void HandleRequest(TSSH2DataReader& reader);
  void SendReply(bool success);
  // Permission test of terminal, shell and exec requests: raises, with
  // closeAfter set, when the request is not allowed.
  void CheckTerminalPermission(const std::string& request, bool& closeAfter);

  // The connection while the channel belongs to it (cleared by DoClosed),
  // read without the channel lock.
  std::atomic<TSsh2Connection*> owner_;
  int64_t initialWindow_;
  int64_t localWindow_;
  int64_t consumed_ = 0;  // read by the caller, not yet returned to the server
  uint32_t remoteWindow_;
  uint32_t remoteMaxPacket_;
  std::mutex dataLock_;
  TSSH2DataStream dataBuilder_;
  std::unique_ptr<TEvent> windowEvent_;
  std::mutex remoteWindowLock_;
  std::mutex receiveLock_;
  std::unique_ptr<TJxTerminalInfo> terminalInfo_;
  int32_t exitStatus_ = 0;
  std::mutex sendFailureLock_;
  std::string sendFailure_;
  int32_t sendFailureCode_ = 0;
  std::mutex closedCallbackLock_;
  TClosedCallback closedCallback_;
  TExitStatusProvider exitStatusProvider_;
};

}  // namespace zq
