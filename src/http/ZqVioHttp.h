// The HTTP tunnel: a transport that carries a byte stream to a TCP endpoint
// through a script on a web server, one HTTP request per operation. The
// script opens the TCP connection on the driver's behalf ("c", polled with
// "t" until it reports the tunnel port and its keep-alive time), hands out
// what the host sent ("r"), forwards what the driver sends ("w"), reports
// waiting data ("s"), is kept alive while the stream is idle ("l") and
// closes the tunnel ("x"). Every reply body starts with "OK:" or "ER:".
//
// Owns: the connector thread of the connect request (THttpConnector), the
// keep-alive timer thread (TTimerThread), the reply that still holds body
// bytes for later reads, and the keep-alive failure waiting for the owner.
//
// Invariants:
// - A tunnel request is never retried nor redirected by the HTTP client: a
//   request sent twice would duplicate or lose bytes of the stream.
// - Once an exchange of the stream ("r", "w") or a reply check fails, the
//   tunnel is closed: bytes of a lost reply or of a partly forwarded write
//   leave the stream in a state nobody can resume.
// - A failing script is polled with growing pauses and given up after the
//   connection time-out; the connect attempts end when the connect request
//   does, each attempt with a request (and a connection id) of its own.
// - Connection ids come from the system's random source; the target host
//   is percent-encoded in the request.
// Threads: one owner drives the tunnel (a second may wait for data while it
// writes); the timer thread sends keep-alives in parallel. Close may come
// from any of them; it aborts the requests still running, and a close on
// the timer's own thread leaves that thread to be joined by the owner. A
// write that fails closes the tunnel without waiting for the receive
// thread (the writer may hold what that thread needs); a close that comes
// back into the tunnel on the thread already closing it does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/ZqHttp.h"
#include "support/ZqWait.h"
#include "transport/ZqIOHandler.h"
#include "transport/ZqVio.h"
#include "transport/ZqVioOptions.h"

namespace zq {

namespace zqviohttp {
inline constexpr const char* SCannotEstablishConnection = "Cannot establish HTTP connection";
inline constexpr const char* SInvalidHttpResponse = "Invalid HTTP script response on connection";
inline constexpr const char* SInvalidScriptResponse = "Invalid script response. Failed to read success flag";
inline constexpr const char* SScriptReportedError = "HTTP script reported error";
inline constexpr const char* SUnknownError = "HTTP script unknown error: ";
}  // namespace zqviohttp

// Reads up to count body bytes into buffer; fewer only at the body's end.
using TTunnelBodyReader = std::function<int32_t(uint8_t* buffer, int32_t count)>;

// Runs the connect request on a thread of its own while the connecting
// thread polls for its result.
class THttpConnector {
 public:
  THttpConnector(std::function<void()> onExecute, std::function<void()> onCancel);
  // Cancels the work (failures swallowed) and waits for the thread.
  ~THttpConnector();
  THttpConnector(const THttpConnector&) = delete;
  THttpConnector& operator=(const THttpConnector&) = delete;

  bool Finished() const { return finished_.IsSet(); }
  // Waits up to timeoutMs for the work to end; true when it has. The
  // thread's wait: a deadline bounds it and an interrupt ends it.
  bool WaitFinished(uint32_t timeoutMs) { return WaitEvent(finished_, timeoutMs); }

 private:
  std::function<void()> onCancel_;
  TEvent finished_{false};
  std::thread thread_;
};

// Calls OnTimer once the activity tick has stood still for an interval,
// waiting in tenths of it. The activity tick is the owner's (it notes
// activity without reaching the timer), and each call counts as activity.
class TTimerThread {
 public:
  TTimerThread(uint32_t intervalMs, std::atomic<uint32_t>& lastTick, std::function<void()> onTimer);
  // Terminates the thread and waits for it; never on the thread itself.
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  // Ends the loop once OnTimer returns; does not wait.
  void Terminate();
  bool IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void Execute();

  const uint32_t interval_;
  std::atomic<uint32_t>& lastTick_;
  std::function<void()> onTimer_;
  std::atomic<bool> terminated_{false};
  TEvent wake_{false};
  std::thread thread_;
};

class TZqVioHttp : public TZqVio {
 public:
  static constexpr int32_t kWriteChunk = 2097152;
  static constexpr int32_t kWaitPollTimeout = 15;
  static constexpr int32_t kKeepAliveTimeout = 30;
  static constexpr int32_t kCloseTimeout = 1;
  static constexpr int kConnectAttempts = 3;

  // ioHandler (not owned, may be null) makes the TLS connections of an
  // https script address; the option objects are copied (null keeps the
  // defaults). Sends nothing.
  TZqVioHttp(TZqIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
             std::string host, int32_t port, TIPVersion ipVersion);
  ~TZqVioHttp() override;

  using TZqVio::Read;
  using TZqVio::Write;

  int32_t GetConnectionTimeout() override { return connectionTimeout_.load(); }
  void SetConnectionTimeout(int32_t value) override { connectionTimeout_.store(value); }
  int32_t GetSendTimeout() override { return sendTimeout_.load(); }
  void SetSendTimeout(int32_t value) override { sendTimeout_.store(value); }
  int32_t GetReceiveTimeout() override { return receiveTimeout_.load(); }
  void SetReceiveTimeout(int32_t value) override { receiveTimeout_.store(value); }

  bool GetConnected() override { return !tunnelClosed_.load(); }
  // Opens the tunnel or raises HttpException "Cannot establish HTTP
  // connection[: reason]" (also kept as LastError).
  void Connect() override;
  // Tells the script "x" (one second at most, failures ignored) and ends
  // the tunnel.
  void Close() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // As WriteNoWait: a write is never repeated.
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Milliseconds: 0 only tells whether a held reply has bytes left; a
  // negative time-out polls until data waits or the tunnel closes (true
  // then, so the following read ends the stream).
  bool WaitForData(int32_t timeout) override;

  const std::string& Url() const { return url_; }
  const std::string& ConnectionId() const { return connectionId_; }
  int32_t TunnelPort() const { return tunnelPort_.load(); }
  // Milliseconds; 0 before the connect.
  int32_t KeepAliveInterval() const { return keepAliveInterval_; }
  // HTTP requests made, and stream bytes read, since construction.
  int64_t RequestCount() const { return requestCount_.load(); }
  int64_t BytesRead() const { return bytesRead_.load(); }

  // The script address as requests use it: trimmed of characters below 33,
  // "/" appended unless it ends with "/" or ".php" (compared as written).
  static std::string NormalizeUrl(std::string_view url);
  // Two decimal numbers of 0..999999 joined by "_", from the system's
  // random source.
  static std::string NewConnectionId();
  // Percent-encoding of a query value (RFC 3986: all but the unreserved
  // characters).
  static std::string EncodeQueryValue(std::string_view text);
  // Passes when the body starts with "OK:" (any case), leaving the reader
  // at the payload; otherwise raises HttpException with the script's text.
  static void CheckReply(const TTunnelBodyReader& read);
  // The payload of the "t" reply: the tunnel port and the script's
  // keep-alive time in seconds, on two lines.
  static void ReadConnectResult(const TTunnelBodyReader& read, int32_t& tunnelPort, int32_t& keepAliveSeconds);
  // Milliseconds between keep-alives for the script's time and the receive
  // time-out, both in seconds.
  static int32_t ComputeKeepAliveInterval(int32_t scriptSeconds, int32_t receiveTimeout);

 private:
  class TInFlight;

  std::unique_ptr<TZqHttpWebRequest> PrepareRequest(const std::string& baseUrl, char command);
  // GetResponse, abortable by Close while it runs.
  std::unique_ptr<TZqHttpWebResponse> Exchange(TZqHttpWebRequest& request);
  std::unique_ptr<TZqHttpWebResponse> SendCommand(const std::string& baseUrl, char command, bool checkPending,
                                                  int32_t timeout);
  // The reply check of an open tunnel's reply: a failure closes the tunnel
  // (inWrite: without waiting for the receive thread, see CloseTunnel).
  void CheckResponse(TZqHttpWebResponse& response, bool inWrite = false);
  int32_t ReadBody(TZqHttpWebResponse& response, uint8_t* buffer, int32_t count);
  void RaisePendingError();
  void KeepAlive();
  void NoteActivity() { lastTick_.store(GetTickCount()); }
  void BuildConnectUrls();
  // One connect attempt: true when the tunnel opened; finished tells
  // whether the connect request ended on its own.
  bool ConnectAttempt(int64_t budgetMs, bool& finished);
  // Records the failure as the tunnel's last error unless the tunnel is
  // closed already (then it is the close's doing).
  void NoteFailure(const std::exception& e);
  // Records a failed exchange of the stream and closes the tunnel (inWrite:
  // without waiting for the receive thread, as CheckResponse).
  void FailStream(const std::exception& e, bool inWrite = false);
  std::unique_ptr<TZqHttpWebResponse> TakePending();
  bool HasPending();
  void AbortInFlight();
  // Close, waiting for one that runs on another thread when wait is set
  // (otherwise that one finishes the job). Without joinReceiveThread the
  // receive thread is told to end but not waited for (a later Close or the
  // destructor waits): for a close inside a write. A close that comes back
  // on the closing thread itself (the "x" reply check, the close handler
  // of the layer above) returns at once: the outer one finishes.
  void CloseTunnel(bool wait, bool joinReceiveThread = true);
  void ReleaseRetiredTimer();
  // Milliseconds a failing script is polled before the tunnel is given up;
  // 0 for no limit.
  int64_t FailureLimitMs();

  TZqIOHandler* ioHandler_;
  THttpOptions httpOptions_;
  TProxyOptions proxyOptions_;
  std::string host_;
  int32_t port_;
  TIPVersion ipVersion_;
  std::string url_;
  std::string connectionId_;
  std::string connectUrl_;
  std::string connectResultUrl_;
  std::atomic<int32_t> tunnelPort_{0};
  std::atomic<bool> tunnelClosed_{true};
  std::atomic<int32_t> connectionTimeout_{30};
  std::atomic<int32_t> sendTimeout_{0};
  std::atomic<int32_t> receiveTimeout_{30};
  int32_t keepAliveInterval_ = 0;
  std::atomic<uint32_t> lastTick_{0};
  std::atomic<int64_t> requestCount_{0};
  std::atomic<int64_t> bytesRead_{0};

  std::mutex pendingLock_;  // guards pendingResponse_
  std::unique_ptr<TZqHttpWebResponse> pendingResponse_;
  std::mutex requestLock_;  // guards pendingError_
  std::exception_ptr pendingError_;
  TEvent connectedEvent_{false};
  TEvent closedEvent_{false};  // ends the pauses between polls
  std::mutex closeLock_;       // held while a Close runs
  std::atomic<std::thread::id> closingThread_{};  // the thread that holds closeLock_
  std::mutex timerLock_;       // guards timer_ and retiredTimer_
  std::unique_ptr<TTimerThread> timer_;
  std::unique_ptr<TTimerThread> retiredTimer_;
  std::mutex inFlightLock_;  // guards inFlight_
  std::vector<TInFlight*> inFlight_;
};

// The tunnel as the layers below the HTTP client take a transport through
// their factory hooks (the session, the TLS secure socket, the SSH client).
std::unique_ptr<TZqVio> CreateHttpTunnel(TZqIOHandler* ioHandler, const THttpOptions* httpOptions,
                                         const TProxyOptions* proxyOptions, const std::string& host, int32_t port,
                                         TIPVersion ipVersion);

}  // namespace zq
