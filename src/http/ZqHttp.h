// The HTTP/1.1 client: header collections with the request's protected
// names, Basic, Bearer and Digest authentication, the response (status
// line, header fields, cookies, Content-Length, chunked and close-delimited
// bodies), the request (properties, request line and header block, bodies)
// and its execution (proxies through CONNECT, TLS, redirects, retries, one
// Digest answer), and the certificate revocation list download.
//
// Invariants:
// - Nothing a caller or a server supplies can add a line to a request: a
//   carriage return, line feed or NUL in a header value, a header name that
//   is no token, and a control character in the request target are refused
//   before anything is sent.
// - Credentials (Authorization lines, Basic, Bearer and Digest) and cookies
//   go only to the origin (scheme, host, port) they were given for; after a
//   redirect to another origin they are left out.
// - Proxy-Authorization goes only to the proxy, in the CONNECT that opens
//   the tunnel, never through it.
// - A response reads exactly its own body: the next response on a pooled
//   connection starts at its status line, or the connection is dropped.
// - Peer input is bounded: head lines, header fields per head, interim
//   responses, chunk sizes, redirects, authentication rounds, the server
//   message kept from an error answer and the bytes drained on release.
// - A request serves one thread at a time; Abort may come from another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/ZqSecureConnection.h"

namespace zq {

namespace zqhttp {
inline constexpr const char* SRequestExecuted = "The operation is not allowed when the request is executed";
inline constexpr const char* SCannotSendContent = "Cannot send a content-body with the %s verb-type";
inline constexpr const char* SContentLengthNotSet = "ContentLength must be set for POST or PUT requests";
inline constexpr const char* SRequestStreamIsNotAssigned = "RequestStream must be assigned when SendChunked is set";
inline constexpr const char* SBufferedDataIsWrote = "Buffered data should not be wrote when SendChunked is set";
inline constexpr const char* SRequestStreamIsAssigned = "RequestStream should not be assigned when SendChunked is set";
inline constexpr const char* SInvalidContentBuffer =
    "You must write ContentLength bytes to the request buffer before calling GetResponse";
inline constexpr const char* SSendChunkedAndTransferEncoding = "SendChunked must be set when TransferEncoding is set";
inline constexpr const char* SBinaryTransferEncodingAndSendChunked =
    "TransferEncoding can not be 'binary' when SendChunked is set";
inline constexpr const char* SCannotWriteDataWhenSendChunked = "You can not write buffered data when SendChunked is set";
inline constexpr const char* SDataSendingCanceled = "Data sending canceled";
inline constexpr const char* SUnknownProtocol = "Unknown protocol";
inline constexpr const char* SInvalidMessageLength = "Protocol error: message length is invalid";
inline constexpr const char* SInvalidMessage = "Protocol error: message is invalid";
inline constexpr const char* SDataReadingCanceled = "Data reading canceled";
inline constexpr const char* SSetProtectedHeader =
    "The '%s' header must be modified using the appropriate property or method";
inline constexpr const char* SOperationCanceled = "Operation canceled";
inline constexpr const char* SHeaderLineBreak =
    "The '%s' header holds a carriage return, line feed or NUL character, which an HTTP request cannot carry";
inline constexpr const char* SInvalidHeaderName = "'%s' is not a valid HTTP header name";
inline constexpr const char* SRequestTargetControl =
    "The address '%s' holds a control character, which an HTTP request line cannot carry";
inline constexpr const char* SNoHostName = "The address '%s' names no host";
inline constexpr const char* SInvalidPort = "'%s' is not a valid port number";
inline constexpr const char* STooManyHeaderFields = "Protocol error: more than %d header fields";
inline constexpr const char* STooManyInterimResponses = "Protocol error: more than %d interim responses";
inline constexpr const char* SChunkSizeTooLarge = "Protocol error: chunk size is too large";
inline constexpr const char* SInvalidChunkSize = "Protocol error: '%s' is not a valid chunk size";
inline constexpr const char* SCRLScheme =
    "A certificate revocation list is downloaded over http or https only, not from '%s'";
inline constexpr const char* SCRLTooLarge = "The certificate revocation list at '%s' is larger than %d bytes";
inline constexpr const char* SCRLTimeout = "The certificate revocation list at '%s' did not arrive within %d ms";
inline constexpr const char* SCRLStatus = "The server answered %d %s instead of the certificate revocation list";
}  // namespace zqhttp

enum class TJxRequestMethod : uint8_t { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };
const char* RequestMethodName(TJxRequestMethod method);

enum class TJxRequestCacheLevel : uint8_t { clDefault, clNoCacheNoStore, clReload };

class TJxRequestCachePolicy {
 public:
  explicit TJxRequestCachePolicy(TJxRequestCacheLevel level = TJxRequestCacheLevel::clDefault) : Level(level) {}
  void Assign(const TJxRequestCachePolicy& source) { Level = source.Level; }
  TJxRequestCacheLevel Level;
};

// The place of a status code in the status enumeration (0 to 63), 64 for a
// code that is not listed.
int HttpStatusMember(int32_t statusCode);
// The default port of a scheme given with its colon ("https:" -> "443");
// "80" for an unknown scheme or none.
std::string GetDefaultPort(std::string_view protocol);

// ---------------------------------------------------------------------------
// Header collections

class TJxWebHeaderCollection : public TStrValueStringList {
 public:
  // One line per pair: name, separator, value, carriage return, line feed.
  std::string GetTextWith(std::string_view separator) const;
  virtual std::string GetText() { return GetTextWith(": "); }
  // Lines of "name=value" (the first value of a repeated name) or of a
  // bare name.
  void SetText(std::string_view text);
};

class TZqHttpWebRequest;
class TZqHttpWebResponse;

// The request's own headers: the 19 names the request writes from its
// properties are refused, and so are names that are no token and values
// that would break the line.
class TJxWebRequestHeaderCollection : public TJxWebHeaderCollection {
 public:
  explicit TJxWebRequestHeaderCollection(TZqHttpWebRequest* owner) : owner_(owner) {}
  // The request's header block.
  std::string GetText() override;
  void SetValue(std::string_view key, std::string value) override;
  static bool IsProtected(std::string_view name);

 protected:
  void CheckItem(const std::string& key, const std::string& value) override;

 private:
  TZqHttpWebRequest* owner_;
};

class TJxWebResponseHeaderCollection : public TJxWebHeaderCollection {
 public:
  explicit TJxWebResponseHeaderCollection(TZqHttpWebResponse* owner) : owner_(owner) {}
  TZqHttpWebResponse* Owner() const { return owner_; }

 private:
  TZqHttpWebResponse* owner_;
};

// ---------------------------------------------------------------------------
// Authentication

// "Basic " and the Base64 of the UTF-8 of user ":" password.
std::string BasicAuthorization(const std::string& userName, const std::string& password);

// The Authorization value answering a Digest challenge (qop auth; MD5,
// SHA-256 or SHA-512-256; optional user-name hashing) with the given client
// nonce; false for a challenge it does not answer (another scheme, no
// "auth" qop, another algorithm, a parameter or credential that a quoted
// header value cannot carry).
bool DigestAuthorization(std::string_view challenge, const std::string& userName, const std::string& password,
                         std::string_view method, std::string_view uri, std::string_view cnonce,
                         std::string& value);

// ---------------------------------------------------------------------------
// Response

using TJxDataProgressEvent = std::function<void(void* sender, int64_t offset, int64_t count, bool& cancel)>;

class TZqHttpWebResponse {
 public:
  static constexpr int32_t kMaxHeadLine = 65536;
  static constexpr int32_t kMaxHeaderFields = 500;
  static constexpr int32_t kMaxInterimResponses = 16;
  // Bytes of an unread body read and discarded to keep a pooled
  // connection; a longer rest closes it instead.
  static constexpr int64_t kMaxDrain = 4 * 1024 * 1024;

  TZqHttpWebResponse();
  // Drains the rest of the body and gives the connection back to its pool
  // (or drops it when it cannot carry another exchange).
  ~TZqHttpWebResponse();
  TZqHttpWebResponse(const TZqHttpWebResponse&) = delete;
  TZqHttpWebResponse& operator=(const TZqHttpWebResponse&) = delete;

  // Reads the status line and header fields of the answer to a request of
  // requestMethod, skipping interim (1xx but 101) answers.
  void ReadHeaders(CancellationToken* token, TJxRequestMethod requestMethod = TJxRequestMethod::rmGET);
  // Body bytes into buffer[offset]; 0 at the end of the body.
  int32_t ReadBuffer(uint8_t* buffer, int32_t offset, int32_t count);
  bool WaitForData(int32_t timeout);
  std::string ReadAsString();
  int64_t ReadToStream(MemoryStream& stream);

  const std::vector<std::string>& Cookies() const { return cookies_; }
  TJxWebResponseHeaderCollection& Headers() { return headers_; }
  const TJxVersion& ProtocolVersion() const { return protocolVersion_; }
  const std::string& Location() const { return location_; }
  const std::string& WwwAuthenticate() const { return wwwAuthenticate_; }
  int32_t StatusCode() const { return statusCode_; }
  void SetStatusCode(int32_t value) { statusCode_ = value; }
  // Forgets the status line read last (a proxy's CONNECT answer), so a
  // failure after it is reported by its own reason.
  void ClearStatus() {
    statusCode_ = 0;
    statusDescription_.clear();
  }
  const std::string& StatusDescription() const { return statusDescription_; }
  const std::string& ResponseUri() const { return responseUri_; }
  void SetResponseUri(std::string value) { responseUri_ = std::move(value); }
  int32_t RetryAfter() const { return retryAfter_; }
  int64_t ContentLength() const { return contentLength_; }
  int64_t BytesRead() const { return bytesRead_; }
  bool Chunked() const { return chunked_; }
  // The server lets the connection carry another exchange.
  bool KeepAlive() const { return keepAlive_; }

  TJxDataProgressEvent OnReadData;

  TJxSecureConnection* Connection() const { return connection_.get(); }
  void SetConnection(TRef<TJxSecureConnection> connection) { connection_ = std::move(connection); }
  // Drops the reference without giving the connection back.
  void DetachConnection() { connection_.reset(); }

 private:
  void ReadHead(CancellationToken* token, TJxRequestMethod requestMethod);
  int32_t ReadRaw(uint8_t* buffer, int32_t offset, int32_t count, bool wholeRequired);
  void ReadChunkSize();
  void ReadTrailer();
  // Reads what is left of a framed body; false when the connection cannot
  // carry another exchange afterwards.
  bool Drain();

  std::vector<std::string> cookies_;
  TJxWebResponseHeaderCollection headers_{this};
  TJxVersion protocolVersion_;
  std::string location_;
  std::string wwwAuthenticate_;
  int32_t statusCode_ = 0;
  std::string statusDescription_;
  std::string responseUri_;
  int32_t retryAfter_ = 0;
  int64_t contentLength_ = -1;
  int64_t bytesRead_ = 0;
  bool chunked_ = false;
  bool keepAlive_ = false;
  TBytes textBuffer_;
  TRef<TJxSecureConnection> connection_;
};

// ---------------------------------------------------------------------------
// Request

class TZqHttpWebRequest {
 public:
  using TNotifyEvent = std::function<void(TZqHttpWebRequest& sender)>;
  using TBeforeSendDataEvent =
      std::function<void(TZqHttpWebRequest& sender, int64_t offset, int64_t count, bool& cancel)>;
  using TGetNextChunkEvent = std::function<void(TZqHttpWebRequest& sender, TBytes& buffer, int32_t& count)>;
  // The source of a chunked body: fills up to count bytes, answers how many
  // (0 at the end).
  using TRequestStream = std::function<int32_t(uint8_t* buffer, int32_t count)>;

  // Rounds of OnAuthenticationNeeded within one GetResponse.
  static constexpr int kMaxAuthenticationRounds = 10;
  // Bytes of an error answer kept as the exception's server message.
  static constexpr int32_t kMaxServerMessage = 65536;

  explicit TZqHttpWebRequest(std::string url);
  // Gives up the connection (the reference only).
  ~TZqHttpWebRequest();
  TZqHttpWebRequest(const TZqHttpWebRequest&) = delete;
  TZqHttpWebRequest& operator=(const TZqHttpWebRequest&) = delete;

  // Runs the exchange to its final answer; the caller owns the response.
  std::unique_ptr<TZqHttpWebResponse> GetResponse(CancellationToken* token = nullptr);
  void WriteBuffer(const uint8_t* buffer, int32_t offset, int32_t count);
  void WriteBuffer(const TBytes& buffer) {
    WriteBuffer(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
  }
  // From any thread: ends a running exchange and every later one.
  void Abort();
  // Gives the connection up (closing it unless it already went back to its
  // pool) and forgets the buffered body.
  void ReleaseConnection();

  // Published properties; every setter refuses while the request is
  // executed.
#define ZQ_HTTP_PROPERTY(Type, Name, Default)            \
 public:                                                  \
  const Type& Get##Name() const { return f##Name; }       \
  void Set##Name(Type value) {                            \
    CheckNotExecuted();                                   \
    f##Name = std::move(value);                           \
  }                                                       \
                                                          \
 private:                                                 \
  Type f##Name = Default;

  ZQ_HTTP_PROPERTY(std::string, Accept, {})
  ZQ_HTTP_PROPERTY(std::string, Connection, {})
  ZQ_HTTP_PROPERTY(std::string, ConnectionGroupName, {})
  ZQ_HTTP_PROPERTY(int64_t, ContentLength, -1)
  ZQ_HTTP_PROPERTY(std::string, ContentType, {})
  ZQ_HTTP_PROPERTY(double, Date, 0)
  ZQ_HTTP_PROPERTY(std::string, Expect, {})
  ZQ_HTTP_PROPERTY(std::string, From, {})
  ZQ_HTTP_PROPERTY(std::string, Host, {})
  ZQ_HTTP_PROPERTY(double, IfModifiedSince, 0)
  ZQ_HTTP_PROPERTY(TJxRequestMethod, Method, TJxRequestMethod::rmGET)
  ZQ_HTTP_PROPERTY(std::string, Range, {})
  ZQ_HTTP_PROPERTY(std::string, Referer, {})
  ZQ_HTTP_PROPERTY(std::string, Upgrade, {})
  ZQ_HTTP_PROPERTY(std::string, UserAgent, {})
  ZQ_HTTP_PROPERTY(TIPVersion, IPVersion, TIPVersion::ivIPv4)
  ZQ_HTTP_PROPERTY(int32_t, MaximumAutomaticRedirections, 50)
  ZQ_HTTP_PROPERTY(int32_t, MaximumAutomaticReconnections, 10)
  ZQ_HTTP_PROPERTY(int32_t, SendBlockSize, 16384)
#undef ZQ_HTTP_PROPERTY

 public:
  bool GetKeepAlive() const { return keepAlive_; }
  void SetKeepAlive(bool value);
  bool GetSendChunked() const { return sendChunked_; }
  void SetSendChunked(bool value);
  const std::string& GetTransferEncoding() const { return transferEncoding_; }
  void SetTransferEncoding(std::string value);
  int32_t GetReadWriteTimeout() const { return readWriteTimeout_; }
  void SetReadWriteTimeout(int32_t value);
  const std::string& GetRequestUri() const { return requestUri_; }
  void SetRequestUri(std::string value);

  // Owned settings, changed in place or copied in by the setters.
  TJxRequestCachePolicy& CachePolicy() { return cachePolicy_; }
  void SetCachePolicy(const TJxRequestCachePolicy& value);
  std::vector<std::string>& Cookies() { return cookies_; }
  void SetCookies(std::vector<std::string> value);
  TJxNetworkCredential& Credentials() { return credentials_; }
  void SetCredentials(const TJxNetworkCredential& value);
  TJxWebRequestHeaderCollection& Headers() { return headers_; }
  void SetHeaders(const TStrValueStringList& value);
  TJxVersion& ProtocolVersion() { return protocolVersion_; }
  void SetProtocolVersion(const TJxVersion& value);
  TJxWebProxy& Proxy() { return proxy_; }
  void SetProxy(const TJxWebProxy& value);
  TSSLOptions& SSLOptions() { return sslOptions_; }
  void SetSSLOptions(const TSSLOptions& value);
  // The extra headers as "name=value" lines, as the request is stored.
  std::string GetHeadersText() const { return headers_.GetTextWith("="); }
  void SetHeadersText(std::string_view text) { headers_.SetText(text); }

  TNotifyEvent OnConnected;
  TNotifyEvent OnAuthenticationNeeded;
  TNotifyEvent BeforeSendRequest;
  TNotifyEvent AfterSendRequest;
  TNotifyEvent AfterRetrieveHeaders;
  TBeforeSendDataEvent BeforeSendData;
  TGetNextChunkEvent OnGetNextChunk;
  TRequestStream RequestStream;
  // When set, secure connections are made through it (not owned).
  TZqIOHandler* IOHandler = nullptr;
  bool BackgroundReceive = true;

  // The last failed exchange: its status as a member of the status
  // enumeration, its code and its description.
  int StatusCode() const { return HttpStatusMember(lastStatusCode_); }
  int32_t LastStatusCode() const { return lastStatusCode_; }
  const std::string& StatusDescription() const { return lastStatusDescription_; }
  const std::string& CurrentAddress() const { return currentAddress_; }
  const TJxUrlParts& AddressParts() const { return parts_; }
  int32_t Port() const { return port_; }
  TJxSecureConnection* GetConnectionObject() const { return connection_.get(); }
  bool Executed() const { return static_cast<bool>(connection_); }
  // Called by the request's own header collection.
  std::string BuildHeaderBlock();
  // The Digest answer to a challenge for the current address, stored as
  // the "Authorization" header; false when the challenge is not answered.
  bool DigestAuthenticate(std::string_view challenge);

 private:
  struct TOrigin {
    std::string scheme;
    std::string host;
    int32_t port = 0;
    bool operator==(const TOrigin&) const = default;
  };

  void CheckNotExecuted() const;
  void CheckCanceled();
  void CheckBeforeSending();
  void UpdateConnectionToken();
  void ParseCurrentAddress();
  TOrigin OriginOf(const std::string& address) const;
  TOrigin CurrentOrigin() const;
  std::string RequestTarget() const;
  void AddLine(std::string& block, std::string_view name, std::string_view value) const;
  void SendRequest(CancellationToken* token);
  void SendBody(CancellationToken* token);
  // One write of size bytes that carries bodyBytes of the body.
  void WritePiece(const uint8_t* data, int32_t size, int32_t bodyBytes, CancellationToken* token);
  void RunAttempts(TZqHttpWebResponse& response, CancellationToken* token);
  void SetConnection(TRef<TJxSecureConnection> connection);
  void DropConnection();
  // Closes the current connection under a blocked exchange and ends a
  // retry wait (a cancelled token).
  void AbortConnection();
  // A redirect target resolved against the current address.
  std::string ResolveLocation(const std::string& location) const;
  // Waits unless Abort or the token's cancellation comes first.
  void Wait(int32_t seconds, CancellationToken* token);

  TJxRequestCachePolicy cachePolicy_;
  std::vector<std::string> cookies_;
  TJxNetworkCredential credentials_;
  TJxWebRequestHeaderCollection headers_{this};
  TJxVersion protocolVersion_{1, 1};
  TJxWebProxy proxy_;
  TSSLOptions sslOptions_;
  bool keepAlive_ = true;
  bool sendChunked_ = false;
  std::string transferEncoding_;
  int32_t readWriteTimeout_ = 15;
  std::string requestUri_;

  TJxRequestMethod savedMethod_ = TJxRequestMethod::rmGET;
  int64_t bytesSent_ = 0;
  int32_t lastStatusCode_ = 0;
  std::string lastStatusDescription_;
  TBytes bufferedBody_;
  bool aborted_ = false;
  std::mutex lock_;  // guards aborted_ and connection_ against Abort
  TEvent wakeEvent_{false};  // ends a retry wait: Abort, a cancelled token
  TRef<TJxSecureConnection> connection_;
  std::string currentAddress_;
  TJxUrlParts parts_;
  int32_t port_ = 0;
  // Where the credentials and the cookies may be sent.
  TOrigin credentialsOrigin_;
  TOrigin cookiesOrigin_;
};

// ---------------------------------------------------------------------------
// Certificate revocation lists

// The body of the 200 answer to a GET of an http or https address
// (redirects to other schemes refused), at most maxBytes long, within
// timeoutMs overall; through the proxy when one is given.
TBytes HttpDownloadCRL(const std::string& url, const TProxyOptions* proxy, int64_t maxBytes, int32_t timeoutMs);
// Makes HttpDownloadCRL the key store's downloader of revocation lists.
void InstallCRLDownloader();

}  // namespace zq
