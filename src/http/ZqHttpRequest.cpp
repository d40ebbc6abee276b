// The HTTP request: property rules, the checks before sending, the request
// line and header block, and the body in Content-Length or chunked framing;
// see ZqHttp.h.
#include "http/ZqHttp.h"

#include <cmath>
#include <cstdio>

#include "support/DateTime.h"
#include "support/NumText.h"

namespace zq {

namespace {

// SendRequest asks this before it sends a body, and BuildHeaderBlock before it writes Content-Type
// and Content-Length, so head and body agree. GET, HEAD and CONNECT fall to the default.
bool SendsBody(TJxRequestMethod m) {
  switch (m) {
    case TJxRequestMethod::rmOPTIONS:
    case TJxRequestMethod::rmPOST:
    case TJxRequestMethod::rmPUT:
    case TJxRequestMethod::rmDELETE:
    case TJxRequestMethod::rmTRACE:
    case TJxRequestMethod::rmPATCH:
      return true;
    default:
      return false;
  }
}

// Leading and trailing spaces and control characters removed.
std::string CleanAddress(std::string_view url) { return TJxHttpParser::Trim(url); }

// A date-time of the local clock as the GMT text an HTTP date must be.
std::string HttpDateOfLocal(double local) {
  // The offset is local time minus UTC in minutes, and a date-time counts days of 1440 minutes.
  // With an offset of 120, 12:00 local becomes 10:00 GMT.
  const double utc = local - GetTimeZoneOffsetForLocal(local) / 1440.0;
  return DateTimeToHttpDate(utc);
}

// Puts quotes around an item that holds a space, a control character, a double quote or a
// semicolon, and doubles the inner quotes: a"b becomes "a""b". Other items are returned unchanged.
std::string QuotedCookie(const std::string& item) {
  bool quote = false;
  for (char c : item) quote |= static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ';';
  if (!quote) return item;
  std::string q = "\"";
  for (char c : item) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// Both addresses start out equal. The Connection token is set here as well, because SetKeepAlive
// returns early when the value does not change and so would not set it for the default.
TZqHttpWebRequest::TZqHttpWebRequest(std::string url) {
  requestUri_ = CleanAddress(url);
  currentAddress_ = requestUri_;
  UpdateConnectionToken();
}

TZqHttpWebRequest::~TZqHttpWebRequest() = default;

// An assigned connection marks the request as executed. The setters call this first, so the
// settings cannot change under an exchange that has begun.
void TZqHttpWebRequest::CheckNotExecuted() const {
  if (connection_) throw HttpException(zqhttp::SRequestExecuted);
}

void TZqHttpWebRequest::SetKeepAlive(bool value) {
  // Setting the value it already has is accepted even after execution, since the check comes after
  // this line.
  if (value == keepAlive_) return;
  CheckNotExecuted();
  keepAlive_ = value;
  UpdateConnectionToken();
}

void TZqHttpWebRequest::SetSendChunked(bool value) {
  CheckNotExecuted();
  sendChunked_ = value;
  // Chunked sending and "binary" exclude each other. Here the encoding gives way, while
  // SetTransferEncoding throws if "binary" is set afterwards.
  if (value && SameTextAscii(transferEncoding_, "binary")) transferEncoding_ = "chunked";
}

void TZqHttpWebRequest::SetTransferEncoding(std::string value) {
  CheckNotExecuted();
  if (sendChunked_ && SameTextAscii(value, "binary"))
    throw ArgumentException(zqhttp::SBinaryTransferEncodingAndSendChunked);
  transferEncoding_ = std::move(value);
}

void TZqHttpWebRequest::SetReadWriteTimeout(int32_t value) {
  if (value == readWriteTimeout_) return;
  CheckNotExecuted();
  readWriteTimeout_ = value;
}

// The current address is reset along with the request address, so both name the same target again.
void TZqHttpWebRequest::SetRequestUri(std::string value) {
  CheckNotExecuted();
  requestUri_ = CleanAddress(value);
  currentAddress_ = requestUri_;
}

void TZqHttpWebRequest::SetCachePolicy(const TJxRequestCachePolicy& value) {
  CheckNotExecuted();
  cachePolicy_.Assign(value);
}

void TZqHttpWebRequest::SetCookies(std::vector<std::string> value) {
  CheckNotExecuted();
  cookies_ = std::move(value);
}

void TZqHttpWebRequest::SetCredentials(const TJxNetworkCredential& value) {
  CheckNotExecuted();
  credentials_.Assign(value);
}

void TZqHttpWebRequest::SetHeaders(const TStrValueStringList& value) {
  CheckNotExecuted();
  headers_.Assign(value);
}

void TZqHttpWebRequest::SetProtocolVersion(const TJxVersion& value) {
  CheckNotExecuted();
  protocolVersion_.Assign(value);
}

void TZqHttpWebRequest::SetProxy(const TJxWebProxy& value) {
  CheckNotExecuted();
  proxy_.Assign(value);
}

void TZqHttpWebRequest::SetSSLOptions(const TSSLOptions& value) {
  CheckNotExecuted();
  sslOptions_.Assign(value);
}

// Collects body bytes in memory; nothing goes to the connection until SendBody runs. Calls append,
// so a body can be written in pieces. A count of zero or less is ignored, even in chunked mode,
// where other calls throw.
void TZqHttpWebRequest::WriteBuffer(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  if (sendChunked_) throw HttpException(zqhttp::SCannotWriteDataWhenSendChunked);
  bufferedBody_.insert(bufferedBody_.end(), buffer + offset, buffer + offset + count);
}

// Brings the Connection list in line with keepAlive_. The opposite token is removed before the
// wanted one is set, so the list does not ask for both "close" and "keep-alive".
void TZqHttpWebRequest::UpdateConnectionToken() {
  std::string list = fConnection;
  if (keepAlive_) {
    list = TJxHttpParser::SetToken(list, "close", "");
    list = TJxHttpParser::SetToken(list, "keep-alive", "keep-alive");
  } else {
    list = TJxHttpParser::SetToken(list, "keep-alive", "");
    list = TJxHttpParser::SetToken(list, "close", "close");
  }
  fConnection = std::move(list);
}

// Tests that method, length, encoding and body source fit together, and throws on the first
// conflict. It writes nothing to the connection.
void TZqHttpWebRequest::CheckBeforeSending() {
  const TJxRequestMethod m = GetMethod();
  // A length of -1 means not set, so an explicit 0 already counts as content and is refused for
  // GET and HEAD.
  if ((m == TJxRequestMethod::rmGET || m == TJxRequestMethod::rmHEAD) && (fContentLength >= 0 || sendChunked_))
    throw HttpException(Format(zqhttp::SCannotSendContent, {RequestMethodName(m)}));
  // A POST or PUT with an empty body must set the length to 0 explicitly or use chunked mode.
  if ((m == TJxRequestMethod::rmPOST || m == TJxRequestMethod::rmPUT) && fContentLength == -1 && !sendChunked_)
    throw HttpException(zqhttp::SContentLengthNotSet);
  if (sendChunked_) {
    // Chunked data comes from one of the two callbacks. Bytes from WriteBuffer would never be sent
    // in this mode, so they are refused as well.
    if (!RequestStream && !OnGetNextChunk) throw HttpException(zqhttp::SRequestStreamIsNotAssigned);
    if (!bufferedBody_.empty()) throw HttpException(zqhttp::SBufferedDataIsWrote);
    return;
  }
  if (RequestStream) throw HttpException(zqhttp::SRequestStreamIsAssigned);
  // The buffer may hold more than the length but not less: with a length of 10, 8 bytes throw,
  // while of 12 bytes SendBody sends the first 10.
  if (fContentLength > 0 && static_cast<int64_t>(bufferedBody_.size()) < fContentLength)
    throw HttpException(zqhttp::SInvalidContentBuffer);
  // The header would announce chunks while SendBody wrote the plain bytes, and the server could
  // not find the end of the body.
  if (transferEncoding_ == "chunked") throw HttpException(zqhttp::SSendChunkedAndTransferEncoding);
}

std::string TZqHttpWebRequest::RequestTarget() const {
  std::string target;
  // CONNECT names an endpoint instead of a resource, for example "host:443".
  if (GetMethod() == TJxRequestMethod::rmCONNECT) {
    target = parts_.Host + ":" + std::to_string(port_);
  } else {
    // The fragment names a place inside the answer; it is never sent.
    target = parts_.Path + parts_.Document + parts_.Params + parts_.Query;
  }
  // A space would end the target early in the request line, so "/a b" is sent as "/a+b".
  for (char& c : target)
    if (c == ' ') c = '+';
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) throw ArgumentException(Format(zqhttp::SRequestTargetControl, {currentAddress_}));
  }
  return target;
}

// The test comes before the first append, so a refused value leaves the block unchanged. A CR or
// LF inside a value would start a header line of its own.
void TZqHttpWebRequest::AddLine(std::string& block, std::string_view name, std::string_view value) const {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos)
    throw ArgumentException(Format(zqhttp::SHeaderLineBreak, {name}));
  block += name;
  block += ": ";
  block += value;
  block += "\r\n";
}

// Builds the header lines, each ended by CRLF, without the blank line that closes the head;
// SendRequest adds that. It also refreshes fConnection, so it is not a pure query.
std::string TZqHttpWebRequest::BuildHeaderBlock() {
  std::string block;
  block.reserve(1024);
  // Nothing is put between host and port here, so parts_.Port has to bring its own colon when it
  // is not empty.
  AddLine(block, "Host", fHost.empty() ? parts_.Host + parts_.Port : fHost);

  const TJxRequestMethod m = GetMethod();
  // Lines for the proxy ride only on the CONNECT, which the proxy itself
  // answers; through the tunnel they would reach the origin server.
  if (m == TJxRequestMethod::rmCONNECT && proxy_.HttpProxyInUse()) {
    if (keepAlive_) AddLine(block, "Proxy-Connection", "keep-alive");
    AddLine(block, "Port", std::to_string(port_));
    const TJxNetworkCredential& pc = proxy_.Credentials;
    if (!pc.UserName.empty() && !pc.Password.empty())
      AddLine(block, "Proxy-Authorization", BasicAuthorization(pc.UserName, pc.Password));
  }
  // This CONNECT just opens a tunnel for another method. Leaving here keeps the Authorization
  // line, the cookies and the custom headers away from the proxy, which reads this head.
  if (m == TJxRequestMethod::rmCONNECT && savedMethod_ != TJxRequestMethod::rmCONNECT) {
    if (!fUserAgent.empty()) AddLine(block, "User-Agent", fUserAgent);
    return block;
  }

  switch (cachePolicy_.Level) {
    case TJxRequestCacheLevel::clNoCacheNoStore:
      AddLine(block, "Cache-Control", "no-store,no-cache");
      AddLine(block, "Pragma", "no-cache");
      break;
    case TJxRequestCacheLevel::clReload:
      AddLine(block, "Cache-Control", "no-cache");
      AddLine(block, "Pragma", "no-cache");
      break;
    case TJxRequestCacheLevel::clDefault:
      break;
  }
  // Credentials belong to the origin recorded for them. When the current address has another
  // origin, neither they nor a custom Authorization header are sent.
  const bool credentialsHere = credentialsOrigin_ == CurrentOrigin();
  if (credentialsHere) {
    if (credentials_.AuthenticationType == TJxWebAuthenticationType::watBasic && !credentials_.UserName.empty() &&
        !credentials_.Password.empty())
      AddLine(block, "Authorization", BasicAuthorization(credentials_.UserName, credentials_.Password));
    if (credentials_.AuthenticationType == TJxWebAuthenticationType::watBearerToken && !credentials_.Token.empty())
      AddLine(block, "Authorization", "Bearer " + credentials_.Token);
  }
  if (!fUpgrade.empty()) AddLine(block, "Upgrade", fUpgrade);
  // The list may have changed since keepAlive_ was last applied, so it is corrected just before
  // the line is written.
  UpdateConnectionToken();
  if (!fConnection.empty()) AddLine(block, "Connection", fConnection);
  if (fDate != 0) AddLine(block, "Date", HttpDateOfLocal(fDate));
  if (!transferEncoding_.empty()) AddLine(block, "Transfer-Encoding", transferEncoding_);
  if (!fAccept.empty()) AddLine(block, "Accept", fAccept);
  if (!fExpect.empty()) AddLine(block, "Expect", fExpect);
  if (!fFrom.empty()) AddLine(block, "From", fFrom);
  if (fIfModifiedSince != 0) AddLine(block, "If-Modified-Since", HttpDateOfLocal(fIfModifiedSince));
  if (!fRange.empty()) AddLine(block, "Range", fRange);
  if (!fReferer.empty()) AddLine(block, "Referer", fReferer);
  // Cookies have an origin of their own, tested apart from that of the credentials.
  if (!cookies_.empty() && cookiesOrigin_ == CurrentOrigin()) {
    std::string value;
    for (size_t i = 0; i < cookies_.size(); ++i) {
      if (i > 0) value += ';';
      value += QuotedCookie(cookies_[i]);
    }
    AddLine(block, "Cookie", value);
  }
  if (SendsBody(m)) {
    if (!fContentType.empty()) AddLine(block, "Content-Type", fContentType);
    // In chunked mode the chunks mark the end of the body, and a Content-Length beside them would
    // state a second, conflicting framing.
    if (fContentLength >= 0 && !sendChunked_) AddLine(block, "Content-Length", std::to_string(fContentLength));
  }
  for (int i = 0; i < headers_.GetCount(); ++i) {
    // Covers an Authorization entry in the collection, such as the one DigestAuthenticate stores.
    if (!credentialsHere && SameTextAscii(headers_.GetKey(i), "Authorization")) continue;
    AddLine(block, headers_.GetKey(i), headers_.GetValueFromIndex(i));
  }
  if (!fUserAgent.empty()) AddLine(block, "User-Agent", fUserAgent);
  return block;
}

// Sends the request line, the header block and, for methods that carry one, the body. The
// connection must be assigned before the call.
void TZqHttpWebRequest::SendRequest(CancellationToken* token) {
  // Must come before the header block is built, because the Transfer-Encoding line is written from
  // this field.
  if (sendChunked_ && transferEncoding_.empty()) transferEncoding_ = "chunked";
  std::string head = RequestMethodName(GetMethod());
  head += ' ';
  head += RequestTarget();
  head += " HTTP/";
  head += protocolVersion_.ToString();
  head += "\r\n";
  head += headers_.GetText();
  head += "\r\n";
  // The whole head goes out in one write. An exception from RequestTarget or BuildHeaderBlock
  // therefore arises before a single byte is sent.
  connection_->Write(reinterpret_cast<const uint8_t*>(head.data()), 0, static_cast<int32_t>(head.size()));
  if (token) token->ThrowIfCancellationRequested();
  if (SendsBody(GetMethod())) SendBody(token);
}

// Writes one piece and counts the body bytes in it, which differ from the size when there is
// framing: a chunk of 16 bytes is written as 22, with "10", CRLF, the data and CRLF, yet counts as
// 16.
void TZqHttpWebRequest::WritePiece(const uint8_t* data, int32_t size, int32_t bodyBytes, CancellationToken* token) {
  if (BeforeSendData) {
    bool cancel = false;
    // The callback runs before the write and sees the bytes sent so far, so a cancel keeps this
    // piece from going out.
    BeforeSendData(*this, bytesSent_, fContentLength, cancel);
    if (cancel) throw OperationCanceledException(zqhttp::SDataSendingCanceled);
  }
  connection_->Write(data, 0, size);
  bytesSent_ += bodyBytes;
  if (token) token->ThrowIfCancellationRequested();
}

void TZqHttpWebRequest::SendBody(CancellationToken* token) {
  bytesSent_ = 0;
  const int32_t block = fSendBlockSize;
  if (!sendChunked_) {
    // A length of -1 makes the minimum negative; the loop does not run and no body is sent.
    const int64_t length = std::min<int64_t>(fContentLength, static_cast<int64_t>(bufferedBody_.size()));
    while (bytesSent_ < length) {
      int64_t piece = length - bytesSent_;
      // With 2500 bytes and a block of 1000 the pieces are 1000, 1000 and 500. A block size of 0
      // or less means no splitting, apart from the int32 limit below.
      if (block > 0 && block < piece) piece = block;
      piece = std::min<int64_t>(piece, INT32_MAX);
      WritePiece(bufferedBody_.data() + bytesSent_, static_cast<int32_t>(piece), static_cast<int32_t>(piece), token);
    }
    return;
  }

  if (!RequestStream && !OnGetNextChunk) throw HttpException(zqhttp::SRequestStreamIsNotAssigned);
  // The chunk buffer: the block size, else the whole body up to 1 MB, else
  // 16 KB.
  constexpr int64_t kMaxChunk = 1 << 20;
  // Without a block size, a known length of 300 gives a buffer of 300 bytes and one of 5000000
  // gives 1048576.
  int64_t size = block > 0 ? block : fContentLength > 0 ? std::min(fContentLength, kMaxChunk) : 16384;
  // With OnGetNextChunk the buffer starts empty, and the handler must size and fill it.
  TBytes buffer(RequestStream ? static_cast<size_t>(size) : 0);
  TBytes frame;
  for (;;) {
    if (fContentLength != -1 && bytesSent_ >= fContentLength) break;
    int32_t count = 0;
    if (!RequestStream) {
      OnGetNextChunk(*this, buffer, count);
      // A count outside the buffer is taken as the end of the data; using it would read past the
      // buffer when the frame is built.
      if (count < 0 || static_cast<size_t>(count) > buffer.size()) count = 0;
    } else {
      int64_t want = static_cast<int64_t>(buffer.size());
      // Near the end, the request to the stream shrinks to what the stated length still allows.
      if (fContentLength != -1) want = std::min(want, fContentLength - bytesSent_);
      count = RequestStream(buffer.data(), static_cast<int32_t>(want));
      if (count < 0 || count > want) count = 0;
    }
    if (count == 0) break;
    // Size line, data and line end in one write.
    char sizeLine[24];
    // The size line is hexadecimal: 255 bytes give "FF".
    const int n = std::snprintf(sizeLine, sizeof sizeLine, "%X\r\n", static_cast<unsigned>(count));
    frame.assign(sizeLine, sizeLine + n);
    frame.insert(frame.end(), buffer.begin(), buffer.begin() + count);
    frame.push_back('\r');
    frame.push_back('\n');
    WritePiece(frame.data(), static_cast<int32_t>(frame.size()), count, token);
  }
  // The zero size line and the empty line after it end the body, even if the source delivered
  // nothing. It bypasses WritePiece, since it holds no body bytes to report.
  static constexpr uint8_t kLastChunk[] = {'0', '\r', '\n', '\r', '\n'};
  connection_->Write(kLastChunk, 0, sizeof kLastChunk);
}

}  // namespace zq
