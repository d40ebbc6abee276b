// Connection and channel bases, identification exchange, size texts (see
// JxClient.h).
#include "ssh/JxClient.h"

#include <cmath>
#include <cstring>

#include "support/NumText.h"
#include "support/ZqWait.h"

namespace zq {

// --- sizes ---------------------------------------------------------------------------

int64_t ParseSize(std::string_view text) {
  if (text.empty()) return 0;
  double multiplier = 1024;
  size_t cut = std::string_view::npos;
  // The search is case-sensitive and everything from the letter on is dropped: "10MB" is cut to
  // "10" and gives 10485760, "1.5M" gives 1572864. With no letter found the multiplier stays 1024,
  // so "512" gives 524288.
  for (const auto& [letter, factor] : {std::pair{'G', 1073741824.0}, {'M', 1048576.0}, {'K', 1024.0}}) {
    cut = text.find(letter);
    if (cut != std::string_view::npos) {
      multiplier = factor;
      break;
    }
  }
  const std::string_view number = TrimControlChars(cut == std::string_view::npos ? text : text.substr(0, cut));
  return static_cast<int64_t>(std::llround(static_cast<double>(StrToFloat(number)) * multiplier));
}

int64_t RekeyLimitFromText(std::string_view text) {
  // Text that trims to nothing takes the default too, while "0" goes through ParseSize and yields
  // 0.
  if (TrimControlChars(text).empty()) return TSshConnectionParameters::kDefaultRekeyLimit;
  return ParseSize(text);
}

// --- connection ----------------------------------------------------------------------

TSshConnection::TSshConnection(const TSshConnectionParameters& parameters)
    : semaphore_(new TJxSemaphore()), parameters_(std::make_unique<TSshConnectionParameters>(parameters)) {}

// The qualified call runs this class's own Dispose, since the derived part is already gone here.
// After an earlier Dispose it does nothing.
TSshConnection::~TSshConnection() { TSshConnection::Dispose(); }

void TSshConnection::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Closing comes first: AddChannel and FindChannel then refuse, so the list can only shrink while
  // CloseAllChannels empties it.
  SetClosed(true);
  CloseAllChannels();
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  channels_.clear();
}

void TSshConnection::SetClosed(bool value) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  closed_ = value;
}

std::string TSshConnection::CloseReason() {
  std::lock_guard<std::mutex> guard(closeReasonLock_);
  return closeReason_;
}

void TSshConnection::SetCloseReason(std::string reason) {
  std::lock_guard<std::mutex> guard(closeReasonLock_);
  // An empty reason leaves the slot open for a later one.
  if (closeReason_.empty()) closeReason_ = std::move(reason);
}

// True without a socket or with the flag set; otherwise the socket decides, asked after the
// registry lock is released.
bool TSshConnection::IsClosed() {
  {
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    if (!socket_ || closed_) return true;
  }
  return !socket_->IsConnected();
}

int32_t TSshConnection::AddChannel(TSshChannel* channel) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  if (closed_) return 0;
  ++channelCounter_;
  // The number is the channel's before the receive thread, which looks
  // channels up by it under this lock, can see the channel.
  channel->localChannel_ = static_cast<uint32_t>(channelCounter_);
  channels_.push_back(channel);
  return channelCounter_;
}

// Returns the semaphore by reference so that Detach can still wait on it after dropping its
// connection pointer. A channel that is not listed, such as one numbered 0, is no error.
TRef<IJxSemaphore> TSshConnection::RemoveChannel(TSshChannel* channel) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (*it == channel) {
      channels_.erase(it);
      break;
    }
  }
  return semaphore_;
}

TSshChannel* TSshConnection::FindChannel(uint32_t number) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  if (closed_) return nullptr;
  for (TSshChannel* channel : channels_) {
    if (channel->LocalChannel() == number) {
      // Acquired while the registry lock is still held: a Detach on another thread cannot
      // unregister the channel between lookup and acquire, so its later wait covers this caller. A
      // null result leaves nothing to release.
      semaphore_->Acquire();
      return channel;
    }
  }
  return nullptr;
}

void TSshConnection::ReleaseSemaphore() { semaphore_->Relinquish(); }

void TSshConnection::CloseAllChannels() {
  semaphore_->Acquire();
  // The front is fetched anew each round because Detach changes the list. The registry lock is
  // dropped before the channel is called: Detach takes the channel lock and then the registry
  // lock, and the opposite order here could deadlock.
  for (;;) {
    TSshChannel* channel = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(registryLock_);
      if (channels_.empty()) break;
      channel = channels_.front();
    }
    // The reason goes to the channel before its end wakes a reader, who
    // would otherwise see a bare end of data.
    channel->SetCloseReason(CloseReason());
    // Close and Detach are guarded separately, so a failing Close still lets the channel detach.
    try {
      channel->Close();
    } catch (...) {
    }
    try {
      channel->Detach();
    } catch (...) {
    }
    // A channel that failed to leave the list must not stop the loop.
    std::lock_guard<std::recursive_mutex> guard(registryLock_);
    if (!channels_.empty() && channels_.front() == channel) channels_.erase(channels_.begin());
  }
  semaphore_->Relinquish();
}

void TSshConnection::ResumeChannels() {
  // The lock stays held across the walk, so no other thread can remove a channel meanwhile. It is
  // recursive, so an AdjustWindow that added or removed channels would get through and invalidate
  // the iteration.
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  if (closed_) return;
  for (TSshChannel* channel : channels_) channel->AdjustWindow();
}

// --- identification ------------------------------------------------------------------

void TSshConnection::SendVersion(TPlainSocket& socket, std::string_view version) {
  std::string line(version);
  line += "\r\n";
  socket.Send(reinterpret_cast<const uint8_t*>(line.data()), 0, static_cast<int32_t>(line.size()));
}

void TSshConnection::ReadVersion(TPlainSocket& socket, std::string& line) {
  TDataPacket& packet = socket.ReceivePacket();
  // Marks the beginning of the line being gathered; ReadOffset cannot serve for that, as it moves
  // to the end before each read.
  int32_t start = packet.ReadOffset;
  int32_t lines = 0;
  line.clear();
  for (;;) {
    // Everything buffered counts as consumed, so the read appends.
    packet.ReadOffset = packet.EndOffset;
    socket.ReadData(0);
    // One read may bring several lines or only part of one: complete lines are checked here, and a
    // partial one waits for the next read.
    for (;;) {
      const uint8_t* begin = packet.Data.data() + start;
      const auto* lf = static_cast<const uint8_t*>(std::memchr(begin, '\n', static_cast<size_t>(packet.EndOffset - start)));
      if (lf == nullptr) {
        // Bounds a line whose end has not come yet, which would otherwise grow the buffer without
        // limit.
        if (packet.EndOffset - start > kMaxLineLength)
          throw EJxError(Format("Server identification line is longer than %d bytes", {kMaxLineLength}),
                         seInvalidServerVersion);
        break;
      }
      // The length includes the line feed, so 8192 bytes with it pass and 8193 raise.
      const int32_t length = static_cast<int32_t>(lf - begin) + 1;
      if (length > kMaxLineLength)
        throw EJxError(Format("Server identification line is longer than %d bytes", {kMaxLineLength}),
                       seInvalidServerVersion);
      line.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(length));
      start += length;
      if (CheckServerVersion(line)) {
        packet.ReadOffset = start;
        packet.Compact();
        return;
      }
      if (++lines >= kMaxPreVersionLines)
        throw EJxError(Format("Server sent more than %d lines before its version line", {kMaxPreVersionLines}),
                       seInvalidServerVersion);
    }
    // Drop the lines already read, so a long greeting does not pile up.
    packet.ReadOffset = start;
    packet.Compact();
    // Compacting may shift the kept bytes, so the old position no longer holds.
    start = packet.ReadOffset;
  }
}

bool TSshConnection::CheckServerVersion(std::string& line) {
  if (line.size() < 9) return false;
  if (!SameTextAscii(std::string_view(line).substr(0, 4), "ssh-")) return false;
  // Line feed first, then carriage return, so both CRLF and a bare LF are stripped.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Starts after the dash of "SSH-". For "SSH-2.0-demo" the dash found is at 7, the protocol is
  // "2.0", major 2 and minor 0.
  const size_t dash = line.find('-', 4);
  if (dash == std::string::npos)
    throw EJxError(JxErrorMessage(seInvalidServerVersion), {line}, seInvalidServerVersion);
  const std::string_view protocol = std::string_view(line).substr(4, dash - 4);
  const size_t dot = protocol.find('.');
  if (dot == std::string_view::npos)
    throw EJxError(JxErrorMessage(seInvalidServerVersion), {line}, seInvalidServerVersion);
  const int32_t major = StrToInt(protocol.substr(0, dot));
  const int32_t minor = StrToInt(protocol.substr(dot + 1));
  // 1.99 is how a server announces that it speaks 2.0 as well as older versions; "SSH-1.5-x" falls
  // through and raises.
  if (major == 2 || (major == 1 && minor == 99)) return true;
  throw EJxError(JxErrorMessage(seNotCompatibleServerVersion), {2}, seNotCompatibleServerVersion);
}

// --- channel -------------------------------------------------------------------------

TSshChannel::TSshChannel(uint8_t kind, TSshConnection* connection)
    : openEvent_(CreateEventObject(false)),
      kind_(kind),
      connection_(connection),
      receiveBuffer_(std::make_unique<TReceiveBuffer>(kReceiveChunkSize)) {
  if (connection_ == nullptr) throw EJxError(seInvalidInputArgs);
  connection_->AddChannel(this);
}

// A channel freed without Detach must not stay in the registry, where the
// connection would later call into the freed object.
TSshChannel::~TSshChannel() {
  // Only unregisters: DoClosed belongs to the derived part, already destroyed, and nothing waits
  // for a dispatching thread. Detach must therefore come first where one may be active; afterwards
  // this does nothing.
  std::lock_guard<std::recursive_mutex> guard(channelLock_);
  if (connection_ != nullptr) connection_->RemoveChannel(this);
}

void TSshChannel::Detach() {
  // Kept outside the locked block because the wait must follow the lock's release: a dispatching
  // thread may need channelLock_ before it can release the semaphore. A repeated Detach leaves
  // this empty and returns at once.
  TRef<IJxSemaphore> semaphore;
  {
    std::lock_guard<std::recursive_mutex> guard(channelLock_);
    if (connection_ != nullptr) {
      try {
        DoClosed();
      } catch (...) {
        // A failing DoClosed must not leave the channel registered, so it is removed before the
        // exception goes on.
        semaphore = connection_->RemoveChannel(this);
        connection_ = nullptr;
        throw;
      }
      // Copied while the connection is still reachable; a reason the channel already has stays.
      SetCloseReason(connection_->CloseReason());
      semaphore = connection_->RemoveChannel(this);
      connection_ = nullptr;
    }
  }
  if (semaphore) semaphore->Wait();
}

// The channel's own reason wins, then that of a closed connection. The reason lock is released
// before channelLock_ is taken, because Detach nests them the other way round.
std::string TSshChannel::CloseReason() {
  {
    std::lock_guard<std::mutex> guard(closeReasonLock_);
    if (!closeReason_.empty()) return closeReason_;
  }
  std::lock_guard<std::recursive_mutex> guard(channelLock_);
  return connection_ != nullptr && connection_->IsClosed() ? connection_->CloseReason() : std::string();
}

void TSshChannel::SetCloseReason(std::string reason) {
  std::lock_guard<std::mutex> guard(closeReasonLock_);
  if (closeReason_.empty()) closeReason_ = std::move(reason);
}

void TSshChannel::MarkClosed() {
  // IsClosed does not read this flag; it goes by closeSent_ and the connection.
  closed_ = true;
  receiveBuffer_->SetClosed();
}

void TSshChannel::OpenConfirmed() {
  openErrorText_.clear();
  openResult_ = true;
  // Signalled last, so the woken thread finds the result and text already set; OpenRefused keeps
  // the same order.
  openEvent_->SetEvent();
}

void TSshChannel::OpenRefused(std::string_view text) {
  openErrorText_ = text;
  openResult_ = false;
  openEvent_->SetEvent();
}

// The thread's wait: a connect's deadline bounds it, an interrupt ends it.
bool TSshChannel::WaitForOpen(uint32_t timeoutMs) {
  // Widening to 64 bits keeps timeouts above 2147483647 positive, distinct from the -1 passed for
  // kInfinite.
  return WaitEvent(*openEvent_, timeoutMs == kInfinite ? -1 : static_cast<int64_t>(timeoutMs));
}

bool TSshChannel::IsClosed() {
  // Keeps Detach from clearing connection_ between the null test and the call.
  std::lock_guard<std::recursive_mutex> guard(channelLock_);
  return closeSent_ || connection_ == nullptr || connection_->IsClosed();
}

}  // namespace zq
