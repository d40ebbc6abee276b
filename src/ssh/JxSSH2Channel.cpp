// SSH-2 channel: windows, data, requests, end of file and close (see
// JxSSH2Channel.h).
#include "ssh/JxSSH2Channel.h"

#include <algorithm>
#include <cctype>

#include "ssh/JxSSH2Connection.h"
#include "support/ZqWait.h"

namespace zq {

namespace {

constexpr uint32_t kMaxWindow = 0xFFFFFFFFu;

std::string LowerAscii(std::span<const uint8_t> bytes) {
  std::string s(bytes.begin(), bytes.end());
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The channel requests that only ask whether the peer is alive.
bool IsAliveProbe(std::string_view name) {
  // rfind with position 0 tests for a prefix, so any domain after "keepalive@" is accepted.
  return name.rfind("keepalive@", 0) == 0 || name == "simple@putty.projects.tartarus.org";
}

}  // namespace

TSsh2Channel::TSsh2Channel(TSsh2Connection* connection, uint8_t kind, uint32_t remoteChannel, uint32_t remoteWindow,
                           uint32_t remoteMaxPacket)
    : TSshChannel(kind, connection),
      owner_(connection),
      initialWindow_(connection->Parameters().InitialWindowSize),
      localWindow_(connection->Parameters().InitialWindowSize),
      remoteWindow_(remoteWindow),
      remoteMaxPacket_(remoteMaxPacket),
      dataBuilder_(16384),
      windowEvent_(CreateEventObject(false)),
      terminalInfo_(std::make_unique<TJxTerminalInfo>()) {
  remoteChannel_ = remoteChannel;
}

TSsh2Channel::~TSsh2Channel() {
  // Close may throw when its message cannot be sent, and an exception that leaves a destructor
  // ends the program.
  try {
    Close();
  } catch (...) {
  }
}

TSsh2Connection& TSsh2Channel::Connection2() {
  std::lock_guard<std::recursive_mutex> guard(channelLock_);
  if (connection_ == nullptr) throw EJxError(seConnectionNotDefined);
  return static_cast<TSsh2Connection&>(*connection_);
}

void TSsh2Channel::SendMessage(TSSH2DataStream& stream) {
  // Clears the stream on each way out, also when the connection is gone or sending throws. Send
  // reuses dataBuilder_ for message after message, and leftover bytes would end up in front of the
  // next one.
  struct TClearOnExit {
    TSSH2DataStream& s;
    ~TClearOnExit() { s.Clear(); }
  } clear{stream};
  TSsh2Connection& connection = Connection2();
  connection.SendPayload(stream.Buffer(), 0, stream.Length());
}

int64_t TSsh2Channel::LocalWindow() {
  std::lock_guard<std::mutex> guard(receiveLock_);
  return localWindow_;
}

uint32_t TSsh2Channel::RemoteWindow() {
  std::lock_guard<std::mutex> guard(remoteWindowLock_);
  return remoteWindow_;
}

void TSsh2Channel::SetClosedCallback(TClosedCallback callback) {
  std::lock_guard<std::mutex> guard(closedCallbackLock_);
  closedCallback_ = std::move(callback);
}

// --- sending ---------------------------------------------------------------------------

int32_t TSsh2Channel::Send(const uint8_t* buffer, int32_t offset, int32_t count) {
  // Cuts the data into messages that fit the peer's window and waits while that window is 0. The
  // result is less than count when the channel closes or the socket fails on the way; SendFailure
  // then tells a socket failure from a close.
  if (IsClosed()) return 0;
  int32_t sent = 0;
  while (sent < count) {
    uint32_t window;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(remoteWindowLock_);
        window = remoteWindow_;
        // Reset under the lock that guards the window. HandleMessage raises the window under the
        // same lock and sets the event afterwards, so an adjustment that arrives between this
        // check and the wait still wakes it.
        if (window == 0) windowEvent_->ResetEvent();
      }
      if (window > 0) break;
      // Close sets closeSent_ before it sets the event. A sender woken by it finds the window
      // still 0, resets the event and leaves here instead of waiting again.
      if (closeSent_ || closed_) return sent;
      // The thread's wait: a deadline bounds it and an interrupt ends it.
      if (!WaitEvent(*windowEvent_, timeout_ > 0 ? timeout_ : -1)) throw EJxError(seTimeoutSession);
    }
    // Checked again because the loop above leaves without this test when the window is open.
    if (closeSent_ || closed_) return sent;
    // With a window of 1000, 300 bytes left and the other two limits higher, n is 300 and the
    // window falls to 700.
    const uint32_t n = std::min({window, remoteMaxPacket_, kMaxDataPerMessage, static_cast<uint32_t>(count - sent)});
    {
      // dataBuilder_ is shared by all senders of the channel, so the lock covers building the
      // message and sending it.
      std::lock_guard<std::mutex> guard(dataLock_);
      dataBuilder_.WriteMessageType(SSH_MSG_CHANNEL_DATA);
      dataBuilder_.WriteUInt32(remoteChannel_);
      dataBuilder_.WriteString(std::span<const uint8_t>(buffer + offset + sent, n));
      try {
        // A server that stops reading leaves the bytes in the socket: each
        // message goes out within the channel's time-out, or the write ends
        // (and the connection with it: a message cut short cannot be taken
        // back).
        TWaitDeadline messageDeadline(
            timeout_ > 0 ? std::optional<TWaitClock::time_point>(TWaitClock::now() + std::chrono::milliseconds(timeout_))
                         : std::nullopt);
        SendMessage(dataBuilder_);
      } catch (const SocketException& e) {
        // A socket failure ends as a short count and not as an exception. The first message is
        // kept, since later failures tend to be mere results of it.
        std::lock_guard<std::mutex> failure(sendFailureLock_);
        if (sendFailure_.empty()) {
          sendFailure_ = e.Message();
          sendFailureCode_ = e.ErrorCode();
        }
        return sent;
      }
    }
    sent += static_cast<int32_t>(n);
    std::lock_guard<std::mutex> guard(remoteWindowLock_);
    // Another sender may have charged the window since it was read. The min stops the unsigned
    // count at 0, where a plain subtraction could wrap to almost 2^32.
    remoteWindow_ -= std::min(remoteWindow_, n);
  }
  return sent;
}

std::string TSsh2Channel::SendFailure(int32_t& code) {
  std::lock_guard<std::mutex> guard(sendFailureLock_);
  // The text is empty as long as no socket failure was recorded.
  code = sendFailureCode_;
  return sendFailure_;
}

void TSsh2Channel::SendEnv(std::string_view name, std::string_view value) {
  TSSH2DataStream w(64);
  w.WriteMessageType(SSH_MSG_CHANNEL_REQUEST);
  w.WriteUInt32(remoteChannel_);
  w.WriteAString("env");
  // No reply is wanted, so a refusal by the peer goes unnoticed.
  w.WriteBoolean(false);
  w.WriteAString(name);
  w.WriteAString(value);
  SendMessage(w);
}

void TSsh2Channel::SendExitStatus(int32_t status) {
  TSSH2DataStream w(64);
  w.WriteMessageType(SSH_MSG_CHANNEL_REQUEST);
  w.WriteUInt32(remoteChannel_);
  w.WriteAString("exit-status");
  w.WriteBoolean(false);
  w.WriteUInt32(static_cast<uint32_t>(status));
  // A status other than 0 that is already known, such as one from the server's own "exit-status",
  // is kept. The message carries the given status in either case.
  if (exitStatus_ == 0) exitStatus_ = status;
  SendMessage(w);
}

void TSsh2Channel::SendReply(bool success) {
  TSSH2DataStream w(16);
  w.WriteMessageType(success ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE);
  w.WriteUInt32(remoteChannel_);
  SendMessage(w);
}

// --- flow control ----------------------------------------------------------------------

int32_t TSsh2Channel::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  const int32_t n = receiveBuffer_->Read(buffer, offset, count);
  // Window is given back when the reader takes bytes, not when they arrive, so a slow reader slows
  // the server down and the buffered data stays within the window.
  if (n > 0) DiscardData(n);
  return n;
}

void TSsh2Channel::DiscardData(int64_t count) {
  {
    std::lock_guard<std::mutex> guard(receiveLock_);
    consumed_ += count;
  }
  // Called after the guard is released, because AdjustWindow takes receiveLock_ itself and a
  // std::mutex cannot be locked twice by one thread.
  AdjustWindow();
}

void TSsh2Channel::AdjustWindow() {
  // Not under the channel lock: the connection calls this with its
  // registry lock held, and IsClosed takes the two the other way round.
  TSsh2Connection* connection = owner_.load();
  // Nothing is lost by returning here: consumed_ keeps its value, and a later call announces the
  // whole sum, for example once a re-key is over.
  if (connection == nullptr || !openResult_ || closeSent_ || connection->IsRekeying()) return;
  int64_t amount;
  {
    std::lock_guard<std::mutex> guard(receiveLock_);
    // Half the window: the server keeps sending the other half while the
    // adjustment travels.
    const int64_t threshold = std::max(kMinAdjustThreshold, initialWindow_ / 2);
    // The min matters for a window smaller than kMinAdjustThreshold: consumed_ could never reach
    // the threshold and the server would stall for good. With it, the window is renewed once it is
    // used up.
    if (consumed_ < std::min(threshold, initialWindow_) || consumed_ <= 0) return;
    // The message has room for 32 bits; anything above that stays in consumed_ for the next call.
    amount = std::min<int64_t>(consumed_, kMaxWindow);
    consumed_ -= amount;
    // Raised before the message goes out, because the server may use the new window at once and
    // HandleData would take its data for an overrun.
    localWindow_ += amount;
  }
  TSSH2DataStream w(16);
  w.WriteMessageType(SSH_MSG_CHANNEL_WINDOW_ADJUST);
  w.WriteUInt32(remoteChannel_);
  w.WriteUInt32(static_cast<uint32_t>(amount));
  // Sent through the connection directly, since SendMessage would take the channel lock by way of
  // Connection2.
  connection->SendPayload(w.Buffer(), 0, w.Length());
}

// --- closing ---------------------------------------------------------------------------

void TSsh2Channel::Close() {
  // The first caller does the work and later ones return at once, so the destructor may call this
  // on a closed channel. Without a confirmed open no message is sent, but the channel is still
  // marked closed and waiting senders are woken.
  bool send;
  {
    std::lock_guard<std::mutex> guard(remoteWindowLock_);
    if (closeSent_) return;
    send = !IsClosed() && openResult_;
    closeSent_ = true;
  }
  // Sent outside the lock: the message may wait at the re-key gate, and the
  // receiving thread that opens it takes the remote-window lock.
  struct TFinish {
    // The work sits in a destructor so that it also happens when SendMessage throws. Otherwise a
    // failed send would leave senders waiting on a channel that cannot be closed again, as
    // closeSent_ is already set.
    TSsh2Channel* c;
    ~TFinish() {
      c->MarkClosed();
      c->windowEvent_->SetEvent();
    }
  } finish{this};
  if (send) {
    TSSH2DataStream w(16);
    w.WriteMessageType(SSH_MSG_CHANNEL_CLOSE);
    w.WriteUInt32(remoteChannel_);
    SendMessage(w);
  }
}

void TSsh2Channel::DoClosed() {
  // From now on AdjustWindow returns early and no longer touches the connection.
  owner_ = nullptr;
  TClosedCallback callback;
  {
    std::lock_guard<std::mutex> guard(closedCallbackLock_);
    // Moved out under the lock and called outside it, so the callback runs once and may itself
    // call SetClosedCallback without a deadlock.
    callback = std::move(closedCallback_);
    closedCallback_ = nullptr;
  }
  if (callback) callback(this);
}

// --- received messages -----------------------------------------------------------------

void TSsh2Channel::HandleMessage(uint8_t messageType, TSSH2DataReader& reader) {
  // Until the open request is answered, whatever arrives is taken as its answer, including types
  // that do not fit, which count as a refusal.
  if (!openResult_ && !closed_) {
    HandleOpenReply(messageType, reader);
    return;
  }
  switch (messageType) {
    case SSH_MSG_CHANNEL_WINDOW_ADJUST: {
      const uint32_t add = reader.ReadUInt32();
      {
        std::lock_guard<std::mutex> guard(remoteWindowLock_);
        // Added in 64 bits and capped: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, where 32-bit
        // arithmetic would wrap to 0x10 and nearly shut the window.
        remoteWindow_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{remoteWindow_} + add, kMaxWindow));
      }
      windowEvent_->SetEvent();
      break;
    }
    case SSH_MSG_CHANNEL_DATA:
      HandleData(reader, false);
      break;
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
      HandleData(reader, true);
      break;
    case SSH_MSG_CHANNEL_EOF:
      if (kind_ == kSshChannelSession) {
        int32_t status = 0;
        if (exitStatusProvider_) exitStatusProvider_(status);
        // The status has to go out before Close, since nothing may follow the close message on a
        // channel. Without a provider it is 0.
        SendExitStatus(status);
      }
      Close();
      break;
    case SSH_MSG_CHANNEL_CLOSE:
      // Close comes before Detach because its answer to the server still needs the connection.
      Close();
      Detach();
      break;
    case SSH_MSG_CHANNEL_REQUEST:
      HandleRequest(reader);
      break;
    case SSH_MSG_CHANNEL_FAILURE:
      // On a session channel a refused request leaves nothing to go on with; other kinds ignore
      // the message.
      if (kind_ == kSshChannelSession) Close();
      break;
    default:
      break;
  }
}

void TSsh2Channel::HandleOpenReply(uint8_t messageType, TSSH2DataReader& reader) {
  if (messageType == SSH_MSG_CHANNEL_OPEN_CONFIRMATION) {
    const uint32_t remoteChannel = reader.ReadUInt32();
    const uint32_t window = reader.ReadUInt32();
    const uint32_t maxPacket = reader.ReadUInt32();
    // A maximum packet of 0 would make every send loop without progress;
    // read as the design's signed value, above 2^31 - 1 is negative.
    if (maxPacket == 0 || maxPacket > 0x7FFFFFFFu) {
      // The cast shows the value as signed: 0x80000000 appears as -2147483648.
      const std::string text = std::string(JxErrorMessage(seInvalidMessage)) +
                               " (the server's maximum packet size of the channel is " +
                               std::to_string(static_cast<int32_t>(maxPacket)) + ")";
      OpenRefused(text);
      closeSent_ = true;  // nothing to close on the server's side we could talk to
      MarkClosed();
      windowEvent_->SetEvent();
      // Unlike an ordinary refusal, which just closes the channel, a broken confirmation is also
      // reported to the caller that handed in the message.
      throw EJxError(text, seInvalidMessage);
    }
    remoteChannel_ = remoteChannel;
    {
      std::lock_guard<std::mutex> guard(remoteWindowLock_);
      remoteWindow_ = window;
      remoteMaxPacket_ = maxPacket;
    }
    // Comes after the number, the window and the packet size are stored, so that whoever acts on
    // the confirmation can send at once.
    OpenConfirmed();
    windowEvent_->SetEvent();
    return;
  }
  std::string text;
  if (messageType == SSH_MSG_CHANNEL_OPEN_FAILURE) {
    const uint32_t reason = reader.ReadUInt32();
    const std::string description = Text(reader.ReadStringView());
    switch (reason) {
      case 1: text = "Opening channel is administratively prohibited"; break;
      case 2: text = "Opening channel failed - connection failed"; break;
      case 3: text = "Opening channel failed - unknown channel type"; break;
      // Reason 4, for example, gives "Opening channel failed with error code 4", followed by the
      // server's description if there is one.
      default: text = Format("Opening channel failed with error code %d", {static_cast<int64_t>(reason)}); break;
    }
    // The server's own words ("open failed", "connect failed: Connection
    // refused") say little without the reason they go with.
    if (!description.empty()) text += ": " + description;
  } else {
    text = Format("Opening channel failed; packet type = %d", {messageType});
  }
  OpenRefused(text);
  Close();
}

void TSsh2Channel::HandleData(TSSH2DataReader& reader, bool extended) {
  if (extended) reader.ReadUInt32();  // data type code
  const std::span<const uint8_t> data = reader.ReadStringView();
  const int64_t n = static_cast<int64_t>(data.size());
  bool overrun = false;
  {
    std::lock_guard<std::mutex> guard(receiveLock_);
    // Exactly the remaining window is still accepted: with 100 left, 100 bytes bring it to 0 and
    // one more byte is an overrun.
    if (n > localWindow_) {
      overrun = true;
    } else {
      localWindow_ -= n;
      // Extended data (a stderr stream) has no reader here: consumed at once.
      if (extended) consumed_ += n;
    }
  }
  if (overrun) {
    // Storing it would let a server grow our memory without bound.
    std::string text = std::string(JxErrorMessage(seInvalidMessage)) + " (channel data beyond the receive window)";
    // The reason is set first so that it is in place when Close marks the channel closed.
    SetCloseReason("SSH: " + text);
    Close();
    throw EJxError(std::move(text), seInvalidMessage);
  }
  if (extended) {
    AdjustWindow();
    return;
  }
  receiveBuffer_->Write(data.data(), 0, static_cast<int32_t>(n));
}

// closeAfter is set before each throw because the caller looks at it after catching the exception.
void TSsh2Channel::CheckTerminalPermission(const std::string& request, bool& closeAfter) {
  TSshConnectionParameters& params = Connection2().Parameters();
  if (!params.OnSessionOpen) {
    closeAfter = true;
    throw EJxError(JxErrorMessage(seUnsupportedRequestType), {request}, seUnsupportedRequestType);
  }
  if (params.ClientInfo == nullptr || (params.ClientInfo->Permissions() & kSSHPermissionTerminal) == 0) {
    closeAfter = true;
    throw EJxError(seChannelFailedAdministrativelyProhibited);
  }
}

// An error is held back until the reply and the close are done, then thrown on. A name that is
// unknown on a channel other than a session causes no error, just a failure reply if one is
// wanted.
void TSsh2Channel::HandleRequest(TSSH2DataReader& reader) {
  const std::string name = LowerAscii(reader.ReadStringView());
  const bool wantReply = reader.ReadBoolean();
  bool success = false;
  bool closeAfter = false;
  std::exception_ptr error;
  try {
    if (name == "env") {
      // Refused: nothing in the client takes variables from the server.
    } else if (name == "pty-req") {
      CheckTerminalPermission(name, closeAfter);
      terminalInfo_->TerminalType = Text(reader.ReadStringView());
      terminalInfo_->Cols = reader.ReadInt32();
      terminalInfo_->Rows = reader.ReadInt32();
      terminalInfo_->Width = reader.ReadInt32();
      terminalInfo_->Height = reader.ReadInt32();
      // Set after the last read, so a truncated request is answered with a failure.
      success = true;
    } else if (name == "exit-status") {
      exitStatus_ = reader.ReadInt32();
    } else if (IsAliveProbe(name)) {
      success = true;
    } else if (kind_ == kSshChannelSession) {
      if (name == "shell" || name == "exec") {
        CheckTerminalPermission(name, closeAfter);
      } else if (name == "subsystem") {
        const std::string subsystem = Text(reader.ReadStringView());
        // Another subsystem is refused with the channel left open, as closeAfter is still false; a
        // missing sftp permission closes it.
        if (subsystem != "sftp")
          throw EJxError(JxErrorMessage(seUnsupportedSessionType), {name + " : " + subsystem},
                         seUnsupportedSessionType);
        TSshConnectionParameters& params = Connection2().Parameters();
        if (params.ClientInfo == nullptr || (params.ClientInfo->Permissions() & kSSHPermissionSftp) == 0) {
          closeAfter = true;
          throw EJxError(seChannelFailedAdministrativelyProhibited);
        }
      } else {
        throw EJxError(JxErrorMessage(seUnsupportedSessionType), {name}, seUnsupportedSessionType);
      }
      // The client serves no sessions: there is no session handler.
      closeAfter = true;
      throw EJxError(seUnexpectedPacketType);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The reply must precede Close, after which the channel can carry no more messages.
  if (wantReply) SendReply(success);
  if (closeAfter) Close();
  if (error) std::rethrow_exception(error);
}

}  // namespace zq
