// Running a request to its final answer: connections made or borrowed from
// the pool, the proxy's CONNECT tunnel, TLS, redirects, retries after 502,
// 503 and 504, one Digest answer and the authentication event; see ZqHttp.h.
#include "http/ZqHttp.h"

#include <algorithm>
#include <cctype>

#include "support/ConvertError.h"
#include "support/NumText.h"

namespace zq {

namespace {

// Origins are compared with plain string equality, so schemes and hosts pass through here first to
// make "Example.COM" and "example.com" one origin.
std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a signed char yields for bytes above 127.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  // Each pass either drops a dot segment from the front of path or moves one segment to out.
  // "/a/b/../c" moves "/a" and "/b", then "/../c" becomes "/c" and takes "/b" back out of out,
  // giving "/a/c".
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Cutting three characters keeps the slash that starts the next segment; a bare "/.."
      // becomes "/", so the result still ends in a slash.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const size_t slash = out.rfind('/');
      // Removes the last segment together with its slash. With out already empty nothing is
      // removed, so "/../d" ends as "/d" and cannot climb above the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search skips a leading slash, so a segment moves as "/name" without the slash after
      // it. At least one character moves each time, even for "/" alone, which guarantees that the
      // loop ends.
      const size_t next = path.find('/', path.front() == '/' ? 1 : 0);
      const size_t n = next == path.npos ? path.size() : next;
      out += path.substr(0, n);
      path.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

void TZqHttpWebRequest::CheckCanceled() {
  std::lock_guard<std::mutex> guard(lock_);
  if (aborted_) throw OperationCanceledException(zqhttp::SOperationCanceled);
}

// The lock keeps the connection from being swapped or released while it is being aborted. If no
// connection is set yet, the flag alone does the work: RunAttempts calls CheckCanceled again after
// storing a new one.
void TZqHttpWebRequest::Abort() {
  std::lock_guard<std::mutex> guard(lock_);
  if (connection_) connection_->Abort();
  aborted_ = true;
  wakeEvent_.SetEvent();
}

// Runs as the token's callback. It leaves aborted_ alone, so the exchange learns of the
// cancellation from the token itself and a later GetResponse is still possible.
void TZqHttpWebRequest::AbortConnection() {
  std::lock_guard<std::mutex> guard(lock_);
  if (connection_) connection_->Abort();
  wakeEvent_.SetEvent();
}

void TZqHttpWebRequest::SetConnection(TRef<TJxSecureConnection> connection) {
  std::lock_guard<std::mutex> guard(lock_);
  connection_ = std::move(connection);
}

// The reference is taken out under the lock but disconnected outside it, so Abort never waits for
// a disconnect. Failures are swallowed because this also runs while another exception is being
// handled.
void TZqHttpWebRequest::DropConnection() {
  TRef<TJxSecureConnection> c;
  {
    std::lock_guard<std::mutex> guard(lock_);
    c = std::move(connection_);
    connection_.reset();
  }
  if (c) {
    try {
      c->Disconnect();
    } catch (...) {
    }
  }
}

void TZqHttpWebRequest::ReleaseConnection() {
  TRef<TJxSecureConnection> c;
  {
    std::lock_guard<std::mutex> guard(lock_);
    c = std::move(connection_);
    connection_.reset();
  }
  // A connection that its response already gave back to the pool is idle
  // there and stays open for the next request.
  if (c && !c->IdleInPool()) c->Disconnect();
  bufferedBody_.clear();
}

// The result of the wait is ignored, since a wake-up and a timeout look alike here; the two checks
// afterwards decide whether the exchange goes on.
void TZqHttpWebRequest::Wait(int32_t seconds, CancellationToken* token) {
  wakeEvent_.WaitFor(static_cast<uint32_t>(seconds) * 1000u);
  if (token) token->ThrowIfCancellationRequested();
  CheckCanceled();
}

TZqHttpWebRequest::TOrigin TZqHttpWebRequest::OriginOf(const std::string& address) const {
  TJxUrlParts p;
  TJxHttpParser::ParseURL(address, p);
  TOrigin o;
  o.scheme = Lower(p.Protocol.empty() ? "http:" : p.Protocol);
  o.host = Lower(p.Host);
  int32_t port = 0;
  const std::string portText = p.Port.empty() ? GetDefaultPort(o.scheme) : p.Port.substr(1);
  // An unreadable port becomes -1, which equals no port that ParseCurrentAddress accepts, so
  // credentials and cookies tied to such an origin match nothing.
  o.port = TryStrToInt(portText, port) ? port : -1;
  return o;
}

// Valid only after ParseCurrentAddress has run for the current address, since it reads parts_ and
// port_.
TZqHttpWebRequest::TOrigin TZqHttpWebRequest::CurrentOrigin() const {
  TOrigin o;
  o.scheme = Lower(parts_.Protocol);
  o.host = Lower(parts_.Host);
  o.port = port_;
  return o;
}

void TZqHttpWebRequest::ParseCurrentAddress() {
  TJxHttpParser::ParseURL(currentAddress_, parts_);
  if (parts_.Protocol.empty()) parts_.Protocol = "http:";
  if (parts_.Host.empty()) throw ArgumentException(Format(zqhttp::SNoHostName, {currentAddress_}));
  const std::string portText = parts_.Port.empty() ? GetDefaultPort(parts_.Protocol) : parts_.Port.substr(1);
  int32_t port = 0;
  // The digit check comes on top of the conversion, so a form such as "+80" is refused even if the
  // number parser takes it.
  if (!TryStrToInt(portText, port) || port < 1 || port > 65535 || portText.find_first_not_of("0123456789") != std::string::npos)
    throw EConvertError(Format(zqhttp::SInvalidPort, {portText}));
  port_ = port;
  if (!parts_.User.empty() || !parts_.Password.empty()) {
    // Credentials written in an address belong to that address.
    credentials_.UserName = parts_.User;
    credentials_.Password = parts_.Password;
    credentialsOrigin_ = CurrentOrigin();
  }
}

std::string TZqHttpWebRequest::ResolveLocation(const std::string& location) const {
  // Built from host and port only, so a user name or password in the current address is not copied
  // into the redirect target.
  const std::string authority = parts_.Protocol + "//" + parts_.Host + parts_.Port;
  // Must come before the test for a single slash, which "//host/path" would also pass and then be
  // taken for a path on the current host.
  if (location.starts_with("//")) return parts_.Protocol + location;
  TJxUrlParts target;
  TJxHttpParser::ParseURL(location, target);
  if (!target.Protocol.empty()) return location;
  if (location.starts_with('/')) return authority + RemoveDotSegments(location);
  const std::string document = parts_.Path + parts_.Document + parts_.Params;
  // A query-only target keeps the current document and replaces its query; a fragment-only target,
  // handled next, keeps the query too.
  if (location.empty() || location.starts_with('?')) return authority + document + location;
  if (location.starts_with('#')) return authority + document + parts_.Query + location;
  // A relative path replaces the last segment of the current one.
  return authority + RemoveDotSegments(parts_.Path + location);
}

// On success the request keeps its reference to the connection, so Executed stays true until
// ReleaseConnection. On failure RunAttempts has already detached the response, whose destructor
// then has no connection to give back.
std::unique_ptr<TZqHttpWebResponse> TZqHttpWebRequest::GetResponse(CancellationToken* token) {
  CheckCanceled();
  CheckNotExecuted();
  CheckBeforeSending();
  lastStatusCode_ = 0;
  lastStatusDescription_.clear();
  auto response = std::make_unique<TZqHttpWebResponse>();
  RunAttempts(*response, token);
  return response;
}

void TZqHttpWebRequest::RunAttempts(TZqHttpWebResponse& r, CancellationToken* token) {
  int32_t redirects = 0;
  int32_t reconnects = 0;
  int authenticationRounds = 0;
  bool digestTried = false;
  bool socketFailure = false;
  std::string serverMessage;
  currentAddress_ = requestUri_;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Clears a signal left by an earlier cancelled run, which would cut every retry wait short.
    // After Abort the signal stays; testing the flag under the lock keeps a concurrent Abort from
    // being lost.
    if (!aborted_) wakeEvent_.ResetEvent();
  }
  // A cancelled token ends a blocked exchange at once, as Abort does,
  // without making the request unusable.
  TCancelCallback cancel{[](void* self) { static_cast<TZqHttpWebRequest*>(self)->AbortConnection(); }, this};
  // Unregisters on every way out, exceptions included, because the callback holds a raw pointer to
  // this request.
  struct TRegistration {
    CancellationToken* token;
    TCancelCallback callback;
    ~TRegistration() {
      if (token) token->Unregister(callback);
    }
  } registration{token, cancel};
  if (token) token->Register(cancel);
  // The caller's credentials and cookies are for the address asked for.
  credentialsOrigin_ = OriginOf(requestUri_);
  cookiesOrigin_ = credentialsOrigin_;

  try {
    bool retry;
    do {
      retry = false;
      // Runs before the address is parsed and on every pass, so a handler can inspect
      // CurrentAddress and throw to refuse a redirect target before anything connects to it.
      // AddressParts still describes the previous address at this point.
      if (BeforeSendRequest) BeforeSendRequest(*this);
      ParseCurrentAddress();
      const bool secure = SameTextAscii(parts_.Protocol, "https:") || SameTextAscii(parts_.Protocol, "wss:");
      std::string targetHost = parts_.Host;
      int32_t targetPort = port_;
      // With an HTTP proxy the socket goes to the proxy itself; with SOCKS the target remains the
      // real host and the proxy appears only in ProxyOptions.
      if (!proxy_.Address.empty() && proxy_.SocksVersion == TZqSocksVersion::svNoSocks) {
        targetHost = proxy_.Address;
        targetPort = proxy_.Port;
      }
      // Set again on each pass so that it follows redirects, and taken from the address rather
      // than targetHost, which may be the proxy.
      sslOptions_.ServerName = HostForConnect(parts_.Host);

      const bool pooled = !fConnectionGroupName.empty() && keepAlive_;
      {
        TJxSecureConnectionParameters params;
        params.ConnectionGroupName = fConnectionGroupName;
        params.Host = targetHost;
        params.Port = targetPort;
        params.IPVersion = fIPVersion;
        params.Timeout = readWriteTimeout_;
        params.IsSecure = secure;
        params.SSLOptions.Assign(sslOptions_);
        params.BackgroundReceive = BackgroundReceive;
        TProxyOptions& po = params.ProxyOptions;
        po.Hostname = proxy_.Address;
        po.Port = proxy_.Port;
        po.Username = proxy_.Credentials.UserName;
        po.Password = proxy_.Credentials.Password;
        po.SocksVersion = proxy_.SocksVersion;
        po.IsHttpRequest = true;
        po.UseSystemSettings = proxy_.UseSystemSettings;
        // The callback captures copies, so it depends neither on this request's lifetime nor on
        // the address changing in a later redirect.
        const TZqSocksVersion socks = proxy_.SocksVersion;
        const std::string protocol = parts_.Protocol;
        po.OnGetProxyType = [socks, protocol](TZqProxyType& kind) {
          if (socks != TZqSocksVersion::svNoSocks)
            kind = TZqProxyType::ptSocks;
          else if (SameTextAscii(protocol, "http:"))
            kind = TZqProxyType::ptHttp;
          else if (SameTextAscii(protocol, "https:"))
            kind = TZqProxyType::ptHttps;
          else
            kind = TZqProxyType::ptSocks;
        };
        params.IOHandler = IOHandler;

        CheckCanceled();
        if (pooled) {
          SetConnection(TRef<TJxSecureConnection>(TJxConnectionPoolManager::GetConnection(params)));
          connection_->SetTimeout(readWriteTimeout_);
        } else {
          SetConnection(AdoptWebHandler(new TJxSecureConnection()));
          connection_->Init(params);
        }
      }

      r.SetConnection(connection_);
      // Zero marks that no answer has been read in this pass. It stays zero unless a proxy answers
      // a CONNECT below.
      r.SetStatusCode(0);
      if (token) token->ThrowIfCancellationRequested();
      CheckCanceled();

      // A connection borrowed from the pool may already be connected; then both connecting and the
      // CONNECT exchange are skipped.
      if (!connection_->Connected()) {
        connection_->Connect(token);
        proxy_.SystemProxyUsed = connection_->ProxyUsed();
        if (proxy_.HttpProxyInUse() && GetMethod() != TJxRequestMethod::rmCONNECT) {
          savedMethod_ = GetMethod();
          try {
            CheckCanceled();
            // SendRequest takes the method from this field, so it is switched for the tunnel
            // request and restored on both the normal and the failing path. The setter cannot be
            // used, as it refuses while a connection is set.
            fMethod = TJxRequestMethod::rmCONNECT;
            SendRequest(token);
            CheckCanceled();
            r.ReadHeaders(token, TJxRequestMethod::rmCONNECT);
          } catch (...) {
            fMethod = savedMethod_;
            throw;
          }
          fMethod = savedMethod_;
        }
      }

      try {
        // Any other status is the proxy's refusal of the tunnel: the real request is not sent, and
        // the status handling below deals with the refusal.
        if (r.StatusCode() == 0 || r.StatusCode() == 200) {
          r.ClearStatus();
          if (secure) {
            CheckCanceled();
            // TLS starts only after the CONNECT answer, because the handshake has to travel
            // through the open tunnel to the real host.
            connection_->SetIsSecure(true);
          }
          savedMethod_ = GetMethod();
          CheckCanceled();
          SendRequest(token);
          if (AfterSendRequest) AfterSendRequest(*this);
          if (OnConnected) OnConnected(*this);
          CheckCanceled();
          r.ReadHeaders(token, GetMethod());
          if (AfterRetrieveHeaders) AfterRetrieveHeaders(*this);
        }
      } catch (const SocketException&) {
        if (!pooled) throw;
        // The server closed a kept connection: try again on another.
        socketFailure = true;
        // Posing as a gateway timeout sends the failure through the retry branch below, with the
        // same limit and waits.
        r.SetStatusCode(504);
      }

      const int32_t s = r.StatusCode();
      if (s == 502 || s == 503 || s == 504) {
        if (++reconnects > fMaximumAutomaticReconnections) {
          if (socketFailure) connection_->RaiseReadError();
          throw HttpException(r.StatusDescription(), s);
        }
        if (s == 503) {
          // The server's delay is honoured only from 1 second up to the read/write timeout. With
          // the default of 15, a value of 20 fails at once.
          if (r.RetryAfter() < 1 || r.RetryAfter() > readWriteTimeout_) throw HttpException(r.StatusDescription(), s);
          Wait(r.RetryAfter(), token);
        } else {
          // The wait grows by a second per attempt: with the default limit of 10, repeated 502
          // answers wait 1, 2, up to 10 seconds, 55 in all, and the eleventh throws.
          Wait(reconnects, token);
        }
        retry = true;
      } else if (s >= 300 && s <= 308) {
        // A 305 would hand the choice of proxy to the server: not followed.
        if (++redirects > fMaximumAutomaticRedirections || r.Location().empty() || s == 305)
          throw HttpException(r.StatusDescription(), s);
        const std::string next = ResolveLocation(r.Location());
        // A redirect to the same address would only repeat itself; longer cycles are ended by the
        // redirect limit.
        if (r.Location() == currentAddress_ || next == currentAddress_) throw HttpException(r.StatusDescription(), s);
        if (!r.Cookies().empty()) {
          // The cookies belong to the server that set them.
          cookies_ = r.Cookies();
          cookiesOrigin_ = CurrentOrigin();
        }
        currentAddress_ = next;
        if (GetMethod() == TJxRequestMethod::rmCONNECT) fMethod = TJxRequestMethod::rmGET;
        retry = true;
      } else if (s >= 400) {
        CheckCanceled();
        // A body that ends only when the connection closes is not read, so its server message
        // stays empty.
        if (r.ContentLength() > 0 || r.Chunked()) {
          // Kept short: the text is for a message.
          TBytes text(static_cast<size_t>(kMaxServerMessage));
          int32_t used = 0;
          while (used < kMaxServerMessage) {
            const int32_t n = r.ReadBuffer(text.data(), used, kMaxServerMessage - used);
            if (n <= 0) break;
            used += n;
          }
          serverMessage.assign(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(used));
        }
        if (s == 401) {
          // The stored credentials answer a challenge once per GetResponse, and only at the origin
          // they belong to. After that, or if the challenge cannot be answered, the event handler
          // gets its turn, for at most 10 rounds.
          if (!digestTried && credentialsOrigin_ == CurrentOrigin() && DigestAuthenticate(r.WwwAuthenticate())) {
            digestTried = true;
            retry = true;
          } else if (OnAuthenticationNeeded && authenticationRounds < kMaxAuthenticationRounds) {
            ++authenticationRounds;
            OnAuthenticationNeeded(*this);
            // What the handler set is this server's answer.
            credentialsOrigin_ = CurrentOrigin();
            retry = true;
          }
        }
        if (!retry) throw HttpException(r.StatusDescription(), s, serverMessage);
      }

      if (retry) {
        // The unread rest of the answer makes this connection unfit for the next pass, so it is
        // closed instead of drained, and the response lets go of it too.
        DropConnection();
        r.DetachConnection();
        CheckCanceled();
      }
    } while (retry);
  } catch (...) {
    if (OnConnected) {
      try {
        OnConnected(*this);
      } catch (...) {
      }
    }
    // Saved first, so that the status survives the cleanup and can select the exception thrown at
    // the end.
    lastStatusCode_ = r.StatusCode();
    lastStatusDescription_ = r.StatusDescription();
    std::string message;
    try {
      // Rethrowing inside a nested handler is just a way to read the message. Once that handler
      // ends, the outer exception is current again, and the final throw passes it on unchanged.
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (lastStatusDescription_.empty()) lastStatusDescription_ = message;
    DropConnection();
    r.DetachConnection();
    bool aborted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      aborted = aborted_;
    }
    // A connection closed under a blocked read fails with some socket
    // error; the reason is the cancellation.
    if (aborted || (token && token->IsCancellationRequested()))
      throw OperationCanceledException(zqhttp::SOperationCanceled);
    // A failing HTTP status is reported with the server's message. After a socket failure the 504
    // is not a real answer, and 0 or 200 explains nothing, so in those cases the original
    // exception goes out.
    if (!socketFailure && lastStatusCode_ != 0 && lastStatusCode_ != 200)
      throw HttpException(lastStatusDescription_, lastStatusCode_, serverMessage);
    throw;
  }
  if (OnConnected) OnConnected(*this);
  // After redirects this is the last address asked, not the one the caller set.
  r.SetResponseUri(currentAddress_);
}

}  // namespace zq
