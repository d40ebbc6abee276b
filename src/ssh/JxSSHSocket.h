// The packet socket of an SSH connection over a transport (TZqVio): whole
// writes, synchronous reads into its receive buffer while the connection
// is being set up, and afterwards the asynchronous receive loop that feeds
// the data handler on the transport's receive thread.
//
// Invariants:
//   - Send writes all bytes or raises SocketException; ReadData appends at
//     least one byte or raises (SocketException with the transport's error,
//     or EJxError seSocketClosed when the transport gives no reason).
//   - The socket lock is held for a whole receive step and for the closed
//     test of Close, so packet processing and closing never overlap.
//   - Close runs once: it unhooks itself from the transport, tells the data
//     handler, closes the transport and then calls the close handler the
//     transport had before.
//   - A transport may report its close from inside a write that failed, on
//     the writing thread, which then holds the locks its sender writes
//     under (the connection's send and re-key locks). While that thread is
//     inside a TSendScope of the socket, the close is only noted, and runs
//     when the thread's outermost scope of the socket ends, outside those
//     locks: the close takes them itself, and the receiving thread may hold
//     the socket lock while it waits for one of them.
//   - The socket does not own the transport nor the data handler. Its
//     callbacks run on the transport's threads (the receive thread, a
//     thread that closes the transport), so it is not freed, nor its data
//     handler, while one runs: AwaitTransportCallbacks, which the
//     destructor calls too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ssh/JxDataHandler.h"
#include "transport/ZqVio.h"

namespace zq {

class TPlainSocket {
 public:
  // Made by a sender before it takes the locks it writes under, and ended
  // after it has let go of them (see the file comment); nests.
  class TSendScope {
   public:
    explicit TSendScope(TPlainSocket* socket);
    ~TSendScope();
    TSendScope(const TSendScope&) = delete;
    TSendScope& operator=(const TSendScope&) = delete;

   private:
    TPlainSocket* socket_;
  };

  TPlainSocket(TZqVio* vio, TDataHandler* dataHandler);
  ~TPlainSocket();
  TPlainSocket(const TPlainSocket&) = delete;
  TPlainSocket& operator=(const TPlainSocket&) = delete;

  void Send(const uint8_t* buffer, int32_t offset, int32_t count);
  // Needed > 0: until that many further bytes arrived; 0: one read when
  // nothing unconsumed is buffered. Returns the receive packet.
  TDataPacket& ReadData(int32_t needed);
  // Starts the asynchronous receive loop.
  void BeginReceive();
  bool IsConnected();
  void Close();
  // After Close: waits until no callback of the transport (a receive step,
  // the close handler) still runs in the socket on another thread; none
  // starts after. Before the socket, or the data handler, goes.
  void AwaitTransportCallbacks();
  bool Closed() const { return closed_; }
  // The close the transport reported inside a send scope, if any (done by
  // the outermost scope; also safe from any thread outside the locks).
  void RunDeferredClose();

  TDataPacket& ReceivePacket() { return packet_; }
  TZqVio* Vio() const { return vio_; }
  // Detaches the data handler (it is going away).
  void ClearDataHandler();

  // One step of the receive loop with count bytes just received at the end
  // offset (the completion of a pending receive).
  void OnReceive(int32_t count);

 private:
  // Reads until `needed` more bytes arrived.
  void ReadExactly(int32_t needed);
  [[noreturn]] void RaiseReadError();
  // The transport's close handler.
  void TransportClosed();

  TDataPacket packet_;
  std::recursive_mutex lock_;
  TZqVio* vio_;
  TZqVio::TNotifyEvent previousOnClose_;
  TDataHandler* dataHandler_;
  bool closed_ = false;
  std::atomic<bool> closeDeferred_{false};
};

}  // namespace zq
