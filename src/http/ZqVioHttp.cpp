// The HTTP tunnel transport, its connector and keep-alive threads, and the
// parsing of the script's replies; see ZqVioHttp.h.
#include "http/ZqVioHttp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "crypto/JxSystemRandom.h"
#include "support/Encoding.h"
#include "support/NumText.h"
#include "support/ProcessLocks.h"
#include "transport/JxUtils.h"

namespace zq {

namespace {

constexpr std::string_view kReplyOk = "OK:";
constexpr std::string_view kReplyError = "ER:";
constexpr int32_t kFlagLength = 3;
constexpr int32_t kErrorTextBlock = 1024;
constexpr int32_t kConnectResultBlock = 64;
// Pauses between polls of a script that failed or answered at once.
constexpr uint32_t kFirstPauseMs = 10;
constexpr uint32_t kLongestPauseMs = 1000;
constexpr uint32_t kLongestConnectPauseMs = 200;
// A wait poll answered sooner than this is followed by a pause.
constexpr int64_t kQuickPollMs = 100;

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Up to count bytes: a body may come in pieces (chunks) shorter than asked.
int32_t ReadUpTo(const TTunnelBodyReader& read, uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    const int32_t n = read(buffer + total, count - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

std::string Decode(const uint8_t* bytes, int32_t count) {
  return Encoding::UTF8().GetString(TBytes(bytes, bytes + count));
}

std::string TrimBelow33(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  return std::string(s.substr(b, e - b));
}

// A decimal integer with an optional sign, nothing else.
bool ParseDecimal(std::string_view text, int32_t& value) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size() || text.size() - i > 10) return false;
  int64_t v = 0;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + (text[k] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

TTunnelBodyReader ReaderOf(TZqHttpWebResponse& response) {
  return [&response](uint8_t* buffer, int32_t count) { return response.ReadBuffer(buffer, 0, count); };
}

// The body may still hold bytes (or its end has not been seen).
bool BodyMayContinue(const TZqHttpWebResponse& r) {
  return r.Chunked() || r.ContentLength() == -1 || r.BytesRead() < r.ContentLength();
}

int32_t ErrorCodeOf(const std::exception& e) {
  const auto* s = dynamic_cast<const SocketException*>(&e);
  return s ? s->ErrorCode() : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Threads

THttpConnector::THttpConnector(std::function<void()> onExecute, std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)) {
  thread_ = StartThread([this, work = std::move(onExecute)] {
    try {
      if (work) work();
    } catch (...) {
    }
    finished_.SetEvent();
  });
}

THttpConnector::~THttpConnector() {
  try {
    if (onCancel_) onCancel_();
  } catch (...) {
  }
  if (thread_.joinable()) thread_.join();
}

TTimerThread::TTimerThread(uint32_t intervalMs, std::atomic<uint32_t>& lastTick, std::function<void()> onTimer)
    : interval_(intervalMs), lastTick_(lastTick), onTimer_(std::move(onTimer)) {
  thread_ = StartThread([this] { Execute(); });
}

TTimerThread::~TTimerThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TTimerThread::Terminate() {
  terminated_.store(true);
  wake_.SetEvent();
}

void TTimerThread::Execute() {
  const uint32_t slice = std::max<uint32_t>(interval_ / 10, 1);
  while (!terminated_.load()) {
    for (;;) {
      // Signed 64-bit difference of the 32-bit ticks: a tick noted by
      // another thread after this one was read counts as "just now".
      const int64_t idle = static_cast<int64_t>(GetTickCount()) - static_cast<int64_t>(lastTick_.load());
      if (terminated_.load() || idle + slice >= interval_) break;
      wake_.WaitFor(slice);
    }
    if (terminated_.load()) break;
    try {
      onTimer_();
    } catch (...) {
    }
    lastTick_.store(GetTickCount());
  }
}

// ---------------------------------------------------------------------------
// Requests in flight, which Close aborts

class TZqVioHttp::TInFlight {
 public:
  TInFlight(TZqVioHttp& owner, std::function<void()> abort) : owner_(owner), abort_(std::move(abort)) {
    std::lock_guard<std::mutex> g(owner_.inFlightLock_);
    owner_.inFlight_.push_back(this);
  }
  // The reading of a reply's body: aborted by closing its connection.
  TInFlight(TZqVioHttp& owner, TZqHttpWebResponse& response)
      : TInFlight(owner, [&response] {
          if (response.Connection()) response.Connection()->Abort();
        }) {}
  ~TInFlight() {
    std::lock_guard<std::mutex> g(owner_.inFlightLock_);
    auto& list = owner_.inFlight_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  TInFlight(const TInFlight&) = delete;
  TInFlight& operator=(const TInFlight&) = delete;
  void Abort() {
    try {
      abort_();
    } catch (...) {
    }
  }

 private:
  TZqVioHttp& owner_;
  std::function<void()> abort_;
};

void TZqVioHttp::AbortInFlight() {
  std::lock_guard<std::mutex> g(inFlightLock_);
  for (TInFlight* f : inFlight_) f->Abort();
}

// ---------------------------------------------------------------------------
// Protocol helpers

std::string TZqVioHttp::NormalizeUrl(std::string_view url) {
  std::string u = TrimBelow33(url);
  if (!u.ends_with('/') && !u.ends_with(".php")) u += '/';
  return u;
}

std::string TZqVioHttp::NewConnectionId() {
  auto draw = [] {
    // Uniform over 0..999999: draws above the last whole multiple of a
    // million are drawn again.
    constexpr uint32_t kLimit = 4294000000u;
    for (;;) {
      uint32_t v = 0;
      SystemRandomBytes(&v, sizeof v);
      if (v < kLimit) return v % 1000000u;
    }
  };
  return std::to_string(draw()) + "_" + std::to_string(draw());
}

std::string TZqVioHttp::EncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void TZqVioHttp::CheckReply(const TTunnelBodyReader& read) {
  uint8_t buffer[kErrorTextBlock];
  const int32_t n = ReadUpTo(read, buffer, kFlagLength);
  if (n < kFlagLength) throw HttpException(zqviohttp::SInvalidScriptResponse);
  const std::string flag = Decode(buffer, n);
  if (SameTextAscii(flag, kReplyOk)) return;
  std::string text = SameTextAscii(flag, kReplyError) ? std::string() : zqviohttp::SUnknownError + flag;
  const int32_t more = ReadUpTo(read, buffer, kErrorTextBlock);
  text += Decode(buffer, more);
  throw HttpException(text.empty() ? std::string(zqviohttp::SScriptReportedError) : text);
}

void TZqVioHttp::ReadConnectResult(const TTunnelBodyReader& read, int32_t& tunnelPort, int32_t& keepAliveSeconds) {
  uint8_t buffer[kConnectResultBlock];
  const int32_t n = ReadUpTo(read, buffer, kConnectResultBlock);
  if (n < 4) throw HttpException(zqviohttp::SInvalidHttpResponse);
  const std::string_view bytes(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  // The first line has at least one byte.
  const size_t first = bytes.find('\n', 1);
  if (first == bytes.npos) throw HttpException(zqviohttp::SInvalidHttpResponse);
  const size_t second = bytes.find('\n', first + 1);
  if (second == bytes.npos) throw HttpException(zqviohttp::SInvalidHttpResponse);
  int32_t port = 0, keepAlive = 0;
  if (!ParseDecimal(TrimBelow33(Decode(buffer, static_cast<int32_t>(first))), port) ||
      !ParseDecimal(TrimBelow33(Decode(buffer + first + 1, static_cast<int32_t>(second - first - 1))), keepAlive))
    throw HttpException(zqviohttp::SInvalidHttpResponse);
  tunnelPort = port;
  keepAliveSeconds = keepAlive;
}

int32_t TZqVioHttp::ComputeKeepAliveInterval(int32_t scriptSeconds, int32_t receiveTimeout) {
  const int64_t r = receiveTimeout > 0 ? receiveTimeout : 7;
  const int64_t k = scriptSeconds;
  int64_t interval = 2 * r < k ? k - r : k / 2;
  if (interval < 1) interval = 1;
  return static_cast<int32_t>(std::min<int64_t>(interval * 1000, INT32_MAX));
}

// ---------------------------------------------------------------------------
// The tunnel

TZqVioHttp::TZqVioHttp(TZqIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                       std::string host, int32_t port, TIPVersion ipVersion)
    : ioHandler_(ioHandler), host_(std::move(host)), port_(port), ipVersion_(ipVersion) {
  if (httpOptions) httpOptions_.Assign(*httpOptions);
  // The copy must not point at the caller's proxy object.
  httpOptions_.ProxyOptions = nullptr;
  if (proxyOptions) proxyOptions_.Assign(*proxyOptions);
  url_ = NormalizeUrl(httpOptions_.Url);
  BuildConnectUrls();
}

TZqVioHttp::~TZqVioHttp() {
  try {
    // Waits for a close running on another thread: its parts go next.
    CloseTunnel(true);
  } catch (...) {
  }
  ReleaseRetiredTimer();
}

void TZqVioHttp::BuildConnectUrls() {
  connectionId_ = NewConnectionId();
  const std::string query =
      "&s=" + EncodeQueryValue(host_) + "&p=" + std::to_string(port_) + "&id=" + connectionId_;
  connectUrl_ = url_ + "?a=c" + query;
  connectResultUrl_ = url_ + "?a=t" + query;
}

std::unique_ptr<TZqHttpWebRequest> TZqVioHttp::PrepareRequest(const std::string& baseUrl, char command) {
  std::string url = baseUrl;
  if (command != 't' && command != 'c') {
    url += "?a=";
    url += command;
  }
  url += "&port=" + std::to_string(tunnelPort_.load());
  auto r = std::make_unique<TZqHttpWebRequest>(std::move(url));
  r->IOHandler = ioHandler_;
  TSSLOptions& ssl = r->SSLOptions();
  ssl.IgnoreServerCertificateValidity = httpOptions_.TrustServerCertificate;
  ssl.IgnoreServerCertificateConstraints = httpOptions_.TrustServerCertificate;
  ssl.TrustServerCertificate = httpOptions_.TrustServerCertificate;
  r->SetIPVersion(ipVersion_);
  r->SetReadWriteTimeout(receiveTimeout_.load());
  r->SetContentType("application/octet-stream");
  r->CachePolicy().Level = TJxRequestCacheLevel::clNoCacheNoStore;
  // A tunnel request sent twice would duplicate or lose bytes of the
  // stream, and a redirect could send them elsewhere.
  r->SetMaximumAutomaticRedirections(0);
  r->SetMaximumAutomaticReconnections(0);
  // A write's body goes out in one piece.
  r->SetSendBlockSize(0);
  TJxNetworkCredential& c = r->Credentials();
  c.UserName = httpOptions_.Username;
  c.Password = httpOptions_.Password;
  c.Token = httpOptions_.Token;
  c.AuthenticationType = httpOptions_.AuthenticationType == THttpAuthenticationType::atBearerToken
                             ? TJxWebAuthenticationType::watBearerToken
                             : TJxWebAuthenticationType::watBasic;
  TJxWebProxy& p = r->Proxy();
  p.Address = proxyOptions_.Hostname;
  p.Port = proxyOptions_.Port;
  p.Credentials.UserName = proxyOptions_.Username;
  p.Credentials.Password = proxyOptions_.Password;
  // A SOCKS proxy is spoken to as one, not as an HTTP proxy.
  p.SocksVersion = proxyOptions_.SocksVersion;
  p.UseSystemSettings = proxyOptions_.UseSystemSettings;
  return r;
}

std::unique_ptr<TZqHttpWebResponse> TZqVioHttp::Exchange(TZqHttpWebRequest& request) {
  TInFlight flight(*this, [&request] { request.Abort(); });
  requestCount_.fetch_add(1);
  return request.GetResponse();
}

std::unique_ptr<TZqHttpWebResponse> TZqVioHttp::SendCommand(const std::string& baseUrl, char command,
                                                            bool checkPending, int32_t timeout) {
  if (checkPending) RaisePendingError();
  std::unique_ptr<TZqHttpWebRequest> request = PrepareRequest(baseUrl, command);
  if (timeout >= 0) request->SetReadWriteTimeout(timeout);
  request->SetMethod(TJxRequestMethod::rmGET);
  std::unique_ptr<TZqHttpWebResponse> response = Exchange(*request);
  if (command == 't') {
    // While connecting there is no open tunnel to close.
    TInFlight flight(*this, *response);
    CheckReply(ReaderOf(*response));
  } else {
    CheckResponse(*response);
  }
  return response;
}

void TZqVioHttp::CheckResponse(TZqHttpWebResponse& response, bool inWrite) {
  try {
    TInFlight flight(*this, response);
    CheckReply(ReaderOf(response));
  } catch (...) {
    // Noted before the close, after which it would pass for one the close
    // caused.
    try {
      throw;
    } catch (const std::exception& e) {
      NoteFailure(e);
    } catch (...) {
    }
    try {
      // A writer may hold a lock of the layer above (TLS's send lock) that
      // the receive thread is waiting for: waiting for that thread here
      // would wait for ever.
      if (inWrite)
        CloseTunnel(false, false);
      else
        Close();
    } catch (...) {
    }
    throw;
  }
}

int32_t TZqVioHttp::ReadBody(TZqHttpWebResponse& response, uint8_t* buffer, int32_t count) {
  TInFlight flight(*this, response);
  return response.ReadBuffer(buffer, 0, count);
}

void TZqVioHttp::RaisePendingError() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> g(requestLock_);
    e = std::move(pendingError_);
    pendingError_ = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

std::unique_ptr<TZqHttpWebResponse> TZqVioHttp::TakePending() {
  std::lock_guard<std::mutex> g(pendingLock_);
  return std::move(pendingResponse_);
}

bool TZqVioHttp::HasPending() {
  std::lock_guard<std::mutex> g(pendingLock_);
  return static_cast<bool>(pendingResponse_);
}

int64_t TZqVioHttp::FailureLimitMs() {
  const int64_t connect = connectionTimeout_.load();
  const int64_t receive = receiveTimeout_.load();
  if (connect > 0) return connect * 1000;
  if (receive > 0) return receive * 1000;
  return 0;
}

void TZqVioHttp::NoteFailure(const std::exception& e) {
  // The failure that closes the tunnel is the reason; an exchange that its
  // close aborts on another thread (a read beside a failed write) would
  // only put "Operation canceled" in its place.
  if (!tunnelClosed_.load()) SetLastError(e.what(), ErrorCodeOf(e));
}

void TZqVioHttp::FailStream(const std::exception& e, bool inWrite) {
  NoteFailure(e);
  try {
    if (inWrite)
      CloseTunnel(false, false);
    else
      Close();
  } catch (...) {
  }
}

void TZqVioHttp::ReleaseRetiredTimer() {
  std::unique_ptr<TTimerThread> retired;
  {
    std::lock_guard<std::mutex> g(timerLock_);
    retired = std::move(retiredTimer_);
  }
  retired.reset();  // joins its thread, outside the lock
}

// ---------------------------------------------------------------------------
// Connect

bool TZqVioHttp::ConnectAttempt(int64_t budgetMs, bool& finished) {
  BuildConnectUrls();
  std::unique_ptr<TZqHttpWebRequest> request = PrepareRequest(connectUrl_, 'c');
  const int32_t timeout = connectionTimeout_.load() > 0 ? connectionTimeout_.load() : 30;
  request->SetReadWriteTimeout(timeout);
  request->SetMethod(TJxRequestMethod::rmGET);
  request->OnConnected = [this](TZqHttpWebRequest&) { connectedEvent_.SetEvent(); };
  std::string scriptError;  // the "ER:" text of a failed connect request
  // The connect request's own read ran out of time: the script gave no
  // answer, so this attempt says nothing about the next one.
  bool unanswered = false;
  connectedEvent_.ResetEvent();
  const Clock::time_point start = Clock::now();
  bool connected = false;
  finished = false;
  {
    THttpConnector connector(
        [this, &request, &scriptError, &unanswered] {
          requestCount_.fetch_add(1);
          try {
            // A script that answers at once has failed; its "ER:" text says why.
            std::unique_ptr<TZqHttpWebResponse> response = request->GetResponse();
            CheckReply(ReaderOf(*response));
          } catch (const HttpException& e) {
            if (scriptError.empty() && e.StatusCode() == 0) scriptError = e.Message();
            const std::string& body = e.ServerMessage();
            if (body.size() > kReplyError.size() && SameTextAscii(body.substr(0, kReplyError.size()), kReplyError))
              scriptError = TrimBelow33(body.substr(kReplyError.size()));
          } catch (const SocketException& e) {
            unanswered = e.ErrorCode() == ETIMEDOUT;
          } catch (...) {
          }
          try {
            request->ReleaseConnection();
          } catch (...) {
          }
          // The wait for the request to go out ends with the request too.
          connectedEvent_.SetEvent();
        },
        [&request] { request->Abort(); });
    // The connect's waits are the thread's: its deadline bounds them and an
    // interrupt ends them (the connector's request is aborted on the way).
    WaitEvent(connectedEvent_, -1);

    uint32_t pause = kFirstPauseMs;
    while ((budgetMs == 0 || MillisecondsSince(start) < budgetMs) && !ThreadDeadlinePassed()) {
      try {
        std::unique_ptr<TZqHttpWebResponse> response = SendCommand(connectResultUrl_, 't', true,
                                                                   std::max(connectionTimeout_.load(), 1));
        int32_t port = 0, keepAlive = 0;
        ReadConnectResult(ReaderOf(*response), port, keepAlive);
        tunnelPort_.store(port);
        keepAliveInterval_ = ComputeKeepAliveInterval(keepAlive, receiveTimeout_.load());
        connected = true;
        break;
      } catch (const EInterrupted&) {
        throw;
      } catch (...) {
        // Not open yet, or not at all: the connect request tells.
      }
      if (connector.Finished()) {
        // A request that timed out had no answer: the next attempt asks
        // again, within its own budget.
        finished = !unanswered;
        // The status's description, and what the script said (web servers
        // replace the reason phrase a script gives with their own).
        std::string reason = request->LastStatusCode() == 200 ? std::string() : request->StatusDescription();
        if (!scriptError.empty()) {
          if (reason.empty() || scriptError.starts_with(reason))
            reason = scriptError;
          else
            reason += ": " + scriptError;
        }
        SetLastError(reason, 0);
        break;
      }
      // Not at once again: the script has had no time to open the tunnel.
      connector.WaitFinished(pause);
      pause = std::min(pause * 2, kLongestConnectPauseMs);
    }
  }
  return connected;
}

void TZqVioHttp::Connect() {
  // A close still running on the timer's thread ends first.
  { std::lock_guard<std::mutex> g(closeLock_); }
  TZqVio::TryConnect();
  ClearLastError();
  ReleaseRetiredTimer();
  {
    std::lock_guard<std::mutex> g(requestLock_);
    pendingError_ = nullptr;
  }
  closedEvent_.ResetEvent();
  tunnelPort_.store(0);
  const int64_t budget = std::min<int64_t>(static_cast<int64_t>(std::max(connectionTimeout_.load(), 0)) * 1000,
                                           INT32_MAX);
  bool connected = false;
  try {
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
      bool finished = false;
      connected = ConnectAttempt(budget, finished);
      // The connect request has had its answer (not a time-out): another
      // one would get the same.
      if (finished) break;
    }
  } catch (const std::exception& e) {
    SetLastError(e.what(), 0);
    throw;
  }
  if (!connected) {
    std::string text = zqviohttp::SCannotEstablishConnection;
    if (const std::string reason = LastError(); !reason.empty()) text += ": " + reason;
    SetLastError(text, 0);
    throw HttpException(text);
  }
  tunnelClosed_.store(false);
  NoteActivity();
  std::lock_guard<std::mutex> g(timerLock_);
  timer_ = std::make_unique<TTimerThread>(static_cast<uint32_t>(keepAliveInterval_), lastTick_,
                                          [this] { KeepAlive(); });
}

// ---------------------------------------------------------------------------
// Close

void TZqVioHttp::Close() { CloseTunnel(false); }

void TZqVioHttp::CloseTunnel(bool wait, bool joinReceiveThread) {
  const auto closeTransport = [&] {
    if (joinReceiveThread)
      TZqVio::Close();
    else
      CloseLeavingReceiveThread();
  };
  // Back on the thread that is closing (its lock is not taken twice).
  if (closingThread_.load() == std::this_thread::get_id()) return;
  std::unique_lock<std::mutex> closing(closeLock_, std::defer_lock);
  if (wait) {
    closing.lock();
  } else if (!closing.try_lock()) {
    // Another thread is closing the tunnel (the keep-alive's, or the
    // owner's while this is the receive thread it waits for): it finishes.
    return;
  }
  // Declared after the lock: cleared before it is released.
  struct TClosingThread {
    std::atomic<std::thread::id>& id;
    explicit TClosingThread(std::atomic<std::thread::id>& i) : id(i) { id.store(std::this_thread::get_id()); }
    ~TClosingThread() { id.store(std::thread::id()); }
  } closingThread(closingThread_);
  bool mine = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    mine = !tunnelClosed_.exchange(true);
  }
  if (!mine) {
    closeTransport();
    return;
  }
  closedEvent_.SetEvent();
  try {
    SendCommand(url_, 'x', false, kCloseTimeout).reset();
  } catch (...) {
  }
  // Requests still waiting on the script (a long read, a wait poll, a
  // keep-alive) end now rather than at their time-outs.
  AbortInFlight();
  closeTransport();
  {
    std::lock_guard<std::mutex> g(requestLock_);
    pendingError_ = nullptr;
  }
  std::unique_ptr<TTimerThread> timer;
  {
    std::lock_guard<std::mutex> g(timerLock_);
    timer = std::move(timer_);
    if (timer && timer->IsCurrentThread()) {
      // Closing on the timer's own thread: it ends when its handler
      // returns, and the owner joins it later.
      timer->Terminate();
      retiredTimer_ = std::move(timer);
    }
  }
  timer.reset();
  if (std::unique_ptr<TZqHttpWebResponse> pending = TakePending(); pending && pending->Connection()) {
    // Its unread rest is nobody's: not drained from the script.
    pending->Connection()->Abort();
  }
}

// ---------------------------------------------------------------------------
// Reading, writing, waiting

int32_t TZqVioHttp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  if (tunnelClosed_.load() || count <= 0) return 0;
  ClearLastError();
  int32_t result = 0;
  try {
    std::unique_ptr<TZqHttpWebResponse> response = TakePending();
    for (;;) {
      const bool fresh = !response;
      if (fresh) {
        response = SendCommand(url_, 'r', true, -1);
        NoteActivity();
      }
      result = ReadBody(*response, buffer + offset, count);
      // A held reply that had reached its end is followed by a new read; a
      // new reply without bytes is the end of the stream.
      if (result > 0 || fresh) break;
      response.reset();
    }
    // Bytes left in the reply (or an end not yet seen) serve later reads.
    if (BodyMayContinue(*response) && !tunnelClosed_.load()) {
      std::lock_guard<std::mutex> g(pendingLock_);
      pendingResponse_ = std::move(response);
    }
  } catch (const std::exception& e) {
    FailStream(e);
  }
  bytesRead_.fetch_add(result);
  return result;
}

int32_t TZqVioHttp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (tunnelClosed_.load()) return 0;
  int32_t written = 0;
  while (written < count) {
    const int32_t chunk = std::min(count - written, kWriteChunk);
    ClearLastError();
    try {
      RaisePendingError();
      std::unique_ptr<TZqHttpWebRequest> request = PrepareRequest(url_, 'w');
      request->SetMethod(TJxRequestMethod::rmPOST);
      request->SetContentLength(chunk);
      request->WriteBuffer(buffer, offset + written, chunk);
      std::unique_ptr<TZqHttpWebResponse> response = Exchange(*request);
      CheckResponse(*response, true);
      NoteActivity();
    } catch (const std::exception& e) {
      // The writer may hold a lock of the layer above that the receive
      // thread waits for (an SSH connection's send lock, TLS's): the close
      // leaves that thread to a later Close.
      FailStream(e, true);
      break;
    }
    written += chunk;
  }
  return written;
}

int32_t TZqVioHttp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return WriteNoWait(buffer, offset, count);
}

bool TZqVioHttp::WaitForData(int32_t timeout) {
  if (HasPending()) return true;
  if (timeout == 0) return false;
  const Clock::time_point start = Clock::now();
  Clock::time_point failingSince{};
  bool failing = false;
  uint32_t pause = kFirstPauseMs;
  while (!tunnelClosed_.load()) {
    const Clock::time_point poll = Clock::now();
    std::unique_ptr<TZqHttpWebResponse> response;
    try {
      std::unique_ptr<TZqHttpWebRequest> request = PrepareRequest(url_, 's');
      request->SetReadWriteTimeout(kWaitPollTimeout);
      request->SetMethod(TJxRequestMethod::rmGET);
      response = Exchange(*request);
    } catch (const EInterrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (tunnelClosed_.load()) break;
      // The script does not answer: polled again after a pause, and given
      // up once it has failed for the connection time-out.
      if (!failing) {
        failing = true;
        failingSince = poll;
      }
      const int64_t limit = FailureLimitMs();
      if (limit > 0 && MillisecondsSince(failingSince) >= limit) {
        FailStream(e);
        return true;
      }
    }
    if (response) {
      failing = false;
      uint8_t flag[kFlagLength];
      const int32_t n = ReadUpTo(ReaderOf(*response), flag, kFlagLength);
      if (n < kFlagLength) throw HttpException(zqviohttp::SInvalidScriptResponse);
      const std::string text = Decode(flag, n);
      if (SameTextAscii(text, kReplyOk)) {
        NoteActivity();
        return true;
      }
      if (SameTextAscii(text, kReplyError)) {
        // The script cannot serve this tunnel any more: waiting on would
        // poll it for ever.
        uint8_t more[kErrorTextBlock];
        const std::string reason = Decode(more, ReadUpTo(ReaderOf(*response), more, kErrorTextBlock));
        FailStream(HttpException(reason.empty() ? std::string(zqviohttp::SScriptReportedError) : reason));
        return true;
      }
      // "Not yet": a script that holds the poll is asked again at once.
      if (MillisecondsSince(poll) >= kQuickPollMs) pause = kFirstPauseMs;
    }
    if (timeout > 0 && MillisecondsSince(start) >= timeout) return false;
    if (ThreadDeadlinePassed()) return false;
    if (!response || MillisecondsSince(poll) < kQuickPollMs) {
      WaitEvent(closedEvent_, pause);
      pause = std::min(pause * 2, kLongestPauseMs);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Keep-alive

void TZqVioHttp::KeepAlive() {
  if (tunnelClosed_.load()) {
    std::lock_guard<std::mutex> g(timerLock_);
    if (timer_) timer_->Terminate();
    return;
  }
  try {
    SendCommand(url_, 'l', false, kKeepAliveTimeout).reset();
  } catch (const std::exception& e) {
    // Handed to the owner's next command, as an exception of the same kind.
    std::exception_ptr copy = CloneException(&e);
    std::lock_guard<std::mutex> g(requestLock_);
    pendingError_ = copy;
  }
}

std::unique_ptr<TZqVio> CreateHttpTunnel(TZqIOHandler* ioHandler, const THttpOptions* httpOptions,
                                         const TProxyOptions* proxyOptions, const std::string& host, int32_t port,
                                         TIPVersion ipVersion) {
  return std::make_unique<TZqVioHttp>(ioHandler, httpOptions, proxyOptions, host, port, ipVersion);
}

}  // namespace zq
