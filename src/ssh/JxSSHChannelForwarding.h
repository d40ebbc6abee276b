// The data pumps of SSH port forwarding. Each forwarded connection is a
// pair of threads between a TCP socket and a direct channel: one copies
// socket to channel, the other channel to socket, 32768 bytes a step. The
// pairs of one forwarding live in a TListRWFlows (one per forwarding
// channel component, one per client for remote forwarding).
//
// Ownership: the channel-to-socket handler owns the socket and the channel
// of its pair; the channel-to-socket thread owns its partner thread and its
// handler; the list owns the channel-to-socket threads. A pair ends when
// either side closes: the socket's end disconnects the channel (which ends
// the other thread), the channel's end stops the partner (closing the
// socket, which wakes its blocked wait) and waits for it. Freeing a thread
// that has not ended stops it the same way first, so nothing is ever freed
// under a running pump.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "support/JxThread.h"
#include "transport/ZqVioTcp.h"

namespace zq {

class TJxSSHChannel;

class TRWHandler {
 public:
  static constexpr int32_t kChunkSize = 32768;

  explicit TRWHandler(TJxSSHChannel* channel) : channel_(channel) {}
  virtual ~TRWHandler() = default;
  TRWHandler(const TRWHandler&) = delete;
  TRWHandler& operator=(const TRWHandler&) = delete;

  virtual void CheckReady();
  virtual void Init() { buffer_.resize(kChunkSize); }
  virtual bool CanContinue() { return true; }
  virtual bool WaitForData() { return true; }
  virtual int32_t ReadChunk() = 0;
  virtual void WriteChunk(int32_t count) = 0;
  // The channel's error dispatch.
  virtual void DoError(const std::exception& e);
  virtual void AfterLoop() {}
  virtual void Stop() {}
  virtual void Done() {}

 protected:
  TJxSSHChannel* channel_;
  TBytes buffer_;
};

class TSocketToChannelTransfer : public TRWHandler {
 public:
  TSocketToChannelTransfer(TJxSSHChannel* channel, TZqVioTcp* socket);
  void CheckReady() override;
  bool CanContinue() override;
  bool WaitForData() override;
  int32_t ReadChunk() override;
  void WriteChunk(int32_t count) override;
  // A socket error after the socket was closed under the pump is the end
  // of the pair, not a failure.
  void DoError(const std::exception& e) override;
  // Reports the peer gone and closes the socket (waking the blocked wait).
  void Stop() override;
  // Disconnects the channel, which ends the other pump.
  void Done() override;

 private:
  TZqVioTcp* socket_;
  TZqSockAddr peer_;
  bool finished_ = false;
};

class TChannelToSocketTransfer : public TRWHandler {
 public:
  // Takes over both.
  TChannelToSocketTransfer(std::unique_ptr<TJxSSHChannel> channel, std::unique_ptr<TZqVioTcp> socket);
  ~TChannelToSocketTransfer() override;
  void CheckReady() override;
  bool CanContinue() override;
  int32_t ReadChunk() override;
  void WriteChunk(int32_t count) override;
  void Stop() override;
  TJxSSHChannel* Channel() const { return ownedChannel_.get(); }
  TZqVioTcp* Socket() const { return socket_.get(); }

 private:
  std::unique_ptr<TJxSSHChannel> ownedChannel_;
  std::unique_ptr<TZqVioTcp> socket_;
};

class TRWThread final : public TThread {
 public:
  static constexpr size_t kStackSize = 4194304;

  // Starts at once.
  TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner);
  // Stops a thread that has not ended (terminate, the handler's Stop) and
  // waits for it; then frees the partner and the handler.
  ~TRWThread() override;
  TRWHandler& Handler() { return *handler_; }

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TRWHandler> handler_;
  std::unique_ptr<TRWThread> partner_;
};

class TListRWFlows {
 public:
  // Forwarded connections one forwarding runs at once at the most.
  static constexpr int kMaxFlows = 20;

  TListRWFlows() = default;
  ~TListRWFlows() { Clear(); }
  TListRWFlows(const TListRWFlows&) = delete;
  TListRWFlows& operator=(const TListRWFlows&) = delete;

  // Starts the two pumps of a connected channel and socket (both taken
  // over; freed here when the pumps cannot start), then drops the flows
  // that have ended.
  void Add(std::unique_ptr<TJxSSHChannel> channel, std::unique_ptr<TZqVioTcp> socket);
  // Stops and frees every flow, the last first.
  void Clear();
  // Frees the flows that have ended.
  void RemoveFinished();
  int Count();

 private:
  std::mutex lock_;  // guards flows_; no flow is stopped or freed under it
  std::vector<std::unique_ptr<TRWThread>> flows_;
};

}  // namespace zq
