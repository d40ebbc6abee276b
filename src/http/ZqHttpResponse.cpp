// The HTTP response: the head (status line and header fields), body
// framing (Content-Length, chunked, or up to the connection's close) and
// the hand-back of its connection; see ZqHttp.h.
#include "http/ZqHttp.h"

#include <climits>

#include "support/ConvertError.h"
#include "support/NumText.h"

namespace zq {

namespace {

// A decimal number of at most maxDigits digits, or -1.
int64_t StrictDecimal(std::string_view text, size_t maxDigits) {
  // The digit limit is what prevents overflow: 9 digits fit an int32_t and 18 an int64_t. Signs,
  // spaces and empty text give -1 as well.
  if (text.empty() || text.size() > maxDigits) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TZqHttpWebResponse::TZqHttpWebResponse() = default;

// Hands the connection back for reuse if the rest of the body could be read, and otherwise closes
// it. Exceptions are caught because one leaving a destructor would end the program.
TZqHttpWebResponse::~TZqHttpWebResponse() {
  if (!connection_) return;
  bool reusable = false;
  try {
    reusable = Drain();
  } catch (...) {
    reusable = false;
  }
  TJxSecureConnection* c = connection_.get();
  try {
    if (reusable && keepAlive_ && TJxConnectionPoolManager::RegistryExists())
      c->ReturnToPool();
    else if (!c->Broken() && !c->IdleInPool())
      // Unread bytes (or a server about to close) would meet the next
      // request on this connection: it ends here.
      c->Disconnect();
  } catch (...) {
  }
  connection_.reset();
}

// Reads away what is left of the body, so that the next response on this connection starts at its
// status line. True means the body was read to its end.
bool TZqHttpWebResponse::Drain() {
  TJxSecureConnection* c = connection_.get();
  if (c->Broken()) return false;
  if (contentLength_ == -1 && !chunked_) {
    // Up to the connection's close: whatever is buffered goes, and the
    // connection cannot serve another exchange.
    c->ReadBuffered(nullptr, 0, INT32_MAX);
    return false;
  }
  const int64_t start = bytesRead_;
  // A body of known length takes one pass. A chunked one repeats until ReadBuffer meets the last
  // chunk and clears chunked_.
  do {
    if (!chunked_ && bytesRead_ >= contentLength_) break;
    // Measured from where draining began, so bytes the caller had already read do not count
    // against the limit.
    if (bytesRead_ - start > kMaxDrain) return false;
    const int64_t left = chunked_ ? INT32_MAX : contentLength_ - bytesRead_;
    // A remainder known to be too long is given up before any of it is read; closing costs less
    // than reading it.
    if (!chunked_ && left > kMaxDrain) return false;
    ReadBuffer(nullptr, 0, static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)));
  } while (chunked_);
  return true;
}

void TZqHttpWebResponse::ReadHeaders(CancellationToken* token, TJxRequestMethod requestMethod) {
  // Drops bytes left in the read buffer, which would otherwise be parsed as the start of this
  // response.
  if (connection_) connection_->ResetReadBuffer();
  for (int interim = 0;; ++interim) {
    ReadHead(token, requestMethod);
    // An interim answer announces the final one, which follows on the
    // same connection; a protocol switch (101) is final.
    if (statusCode_ < 100 || statusCode_ > 199 || statusCode_ == 101) return;
    // The counter starts at 0, so kMaxInterimResponses interim answers are accepted and the next
    // one throws.
    if (interim >= kMaxInterimResponses)
      throw HttpException(Format(zqhttp::STooManyInterimResponses, {kMaxInterimResponses}));
  }
}

// Reads one status line and its fields, then derives the body framing and the keep-alive state.
// The state is reset first, so nothing of an interim answer carries over into the final one.
void TZqHttpWebResponse::ReadHead(CancellationToken* token, TJxRequestMethod requestMethod) {
  statusCode_ = 0;
  statusDescription_.clear();
  retryAfter_ = 0;
  // -1 stands for an unknown length: the body then runs to the close of the connection.
  contentLength_ = -1;
  bytesRead_ = 0;
  chunked_ = false;
  keepAlive_ = false;
  headers_.Clear();
  // Each answer brings its own redirect and challenge, or none.
  location_.clear();
  wwwAuthenticate_.clear();

  TJxSecureConnection* c = connection_.get();
  // A missing connection gives an empty line and so ends in the exception below, before c is used
  // again.
  const std::string line = c ? c->ReadLine(token, kMaxHeadLine) : std::string();
  if (line.size() < 5 || !SameTextAscii(std::string_view(line).substr(0, 5), "HTTP/"))
    throw HttpException(zqhttp::SUnknownProtocol);
  const std::string_view rest = std::string_view(line).substr(5);
  const size_t space = rest.find(' ');
  protocolVersion_.Parse(TJxHttpParser::Trim(rest.substr(0, space)));
  // For "HTTP/1.1 200 OK" this leaves "200 OK", which splits into the code 200 and the description
  // "OK".
  const std::string_view after = space == rest.npos ? std::string_view() : rest.substr(space + 1);
  const size_t space2 = after.find(' ');
  if (space2 == after.npos) {
    // "HTTP/1.1 404" without a reason phrase still says 404.
    const int64_t code = StrictDecimal(TJxHttpParser::Trim(after), 3);
    if (code >= 100) {
      statusCode_ = static_cast<int32_t>(code);
    } else {
      // Text that is not a three-digit code from 100 up is kept as the description, and the status
      // stays 0.
      statusDescription_ = std::string(after);
    }
  } else {
    const int64_t code = StrictDecimal(after.substr(0, space2), 9);
    statusCode_ = code < 0 ? 0 : static_cast<int32_t>(code);
    statusDescription_ = std::string(after.substr(space2 + 1));
  }

  for (int fields = 0;;) {
    const std::string field = TJxHttpParser::Trim(c->ReadLine(token, kMaxHeadLine));
    if (field.empty()) break;
    // Bounds the memory that an endless list of fields could take.
    if (++fields > kMaxHeaderFields) throw HttpException(Format(zqhttp::STooManyHeaderFields, {kMaxHeaderFields}));
    std::string name, value;
    TJxHttpParser::SplitHeaderLine(field, name, value);
    headers_.Add(std::move(name), std::move(value));
  }

  cookies_.clear();
  if (int i = headers_.IndexOf("Set-Cookie"); i >= 0 && !headers_.GetValueFromIndex(i).empty()) {
    cookies_ = TJxHttpParser::SplitList(headers_.GetValueFromIndex(i), ';');
    // A closing semicolon leaves an empty last item, which is dropped.
    if (!cookies_.empty() && cookies_.back().empty()) cookies_.pop_back();
  }
  if (int i = headers_.IndexOf("Location"); i >= 0) location_ = headers_.GetValueFromIndex(i);
  if (int i = headers_.IndexOf("WWW-Authenticate"); i >= 0) wwwAuthenticate_ = headers_.GetValueFromIndex(i);
  if (int i = headers_.IndexOf("Retry-After"); i >= 0) {
    // Retry-After may also hold a date; that is not a plain number and gives 0.
    const int64_t v = StrictDecimal(headers_.GetValueFromIndex(i), 9);
    retryAfter_ = v < 0 ? 0 : static_cast<int32_t>(v);
  }

  // Transfer-Encoding takes precedence, and Content-Length is not looked at when both are present.
  // In chunked mode contentLength_ is a running total of the chunk sizes, hence the start at 0.
  if (int i = headers_.IndexOf("Transfer-Encoding"); i >= 0) {
    if (TJxHttpParser::ContainsToken("chunked", headers_.GetValueFromIndex(i))) {
      chunked_ = true;
      contentLength_ = 0;
    }
  } else if (int j = headers_.IndexOf("Content-Length"); j >= 0) {
    const int64_t v = StrictDecimal(headers_.GetValueFromIndex(j), 18);
    contentLength_ = v < 0 ? 0 : v;
  }
  // Answers that never carry a body, whatever their fields say.
  const bool connectAccepted = requestMethod == TJxRequestMethod::rmCONNECT && statusCode_ >= 200 && statusCode_ < 300;
  if (requestMethod == TJxRequestMethod::rmHEAD || (statusCode_ >= 100 && statusCode_ < 200 && statusCode_ != 101) ||
      statusCode_ == 204 || statusCode_ == 304 || connectAccepted) {
    chunked_ = false;
    contentLength_ = 0;
  }

  // HTTP/1.1 keeps a connection open unless told otherwise, while an older version needs an
  // explicit "keep-alive". A "close" token wins in both cases.
  const std::string connection = headers_.GetValue("Connection");
  if (TJxHttpParser::ContainsToken("close", connection))
    keepAlive_ = false;
  else
    keepAlive_ = protocolVersion_.Compare(TJxVersion(1, 1)) >= 0 ||
                 TJxHttpParser::ContainsToken("keep-alive", connection);
}

// Reads without regard to chunk framing and returns the number of bytes, or 0 at the end. Buffered
// bytes come first, then the connection.
int32_t TZqHttpWebResponse::ReadRaw(uint8_t* buffer, int32_t offset, int32_t count, bool wholeRequired) {
  TJxSecureConnection* c = connection_.get();
  if (!c || c->Broken() || count <= 0) return 0;
  const bool known = contentLength_ != -1;
  if (known) {
    if (bytesRead_ >= contentLength_) return 0;
    // Stops at the end of the body or of the current chunk, so the bytes that follow stay unread.
    count = static_cast<int32_t>(std::min<int64_t>(count, contentLength_ - bytesRead_));
  }
  int32_t total = c->ReadBuffered(buffer, offset, count);
  // With a known length the loop goes on until count is reached. With an unknown one it insists
  // just on the first bytes and then continues while more are ready, so a slow server does not
  // hold back data that has arrived.
  while (total < count && (total == 0 || known || c->WaitForData(0))) {
    const int32_t n = c->ReadNoWait(buffer, offset + total, count - total);
    if (n <= 0) {
      // A body that ends before its length, or a read that failed (a
      // time-out, a reset), is an error, never a short body.
      if (wholeRequired && known) c->RaiseReadError();
      if (c->Vio() && c->Vio()->LastErrorCode() != 0) c->RaiseReadError();
      break;
    }
    total += n;
  }
  bytesRead_ += total;
  if (OnReadData) {
    bool cancel = false;
    // Runs after the bytes were taken and counted, so a cancel here loses them for the caller.
    OnReadData(this, bytesRead_, contentLength_, cancel);
    if (cancel) throw OperationCanceledException(zqhttp::SDataReadingCanceled);
  }
  return total;
}

// Reads a size line and adds the size to contentLength_. An extension after ';' is ignored:
// "1A;x=1" gives 1 * 16 + 10 = 26. A size of 0 is the last chunk and clears chunked_.
void TZqHttpWebResponse::ReadChunkSize() {
  const std::string line = connection_->ReadLine(nullptr, kMaxHeadLine);
  if (line.empty()) {
    chunked_ = false;
    return;
  }
  const std::string text = TJxHttpParser::Trim(std::string_view(line).substr(0, line.find(';')));
  // At most 15 hexadecimal digits: sizes stay far from overflowing the
  // running total.
  if (text.empty()) throw EConvertError(Format(zqhttp::SInvalidChunkSize, {text}));
  if (text.size() > 15) throw HttpException(zqhttp::SChunkSizeTooLarge);
  int64_t size = 0;
  for (char ch : text) {
    const int d = HexDigit(ch);
    if (d < 0) throw EConvertError(Format(zqhttp::SInvalidChunkSize, {text}));
    size = size * 16 + d;
  }
  if (size == 0) {
    chunked_ = false;
    return;
  }
  if (contentLength_ > INT64_MAX - size) throw HttpException(zqhttp::SChunkSizeTooLarge);
  contentLength_ += size;
}

// Reads the fields after the last chunk up to the blank line and appends them to headers_, so they
// can be seen there once the body has been read.
void TZqHttpWebResponse::ReadTrailer() {
  for (int fields = 0;;) {
    const std::string field = TJxHttpParser::Trim(connection_->ReadLine(nullptr, kMaxHeadLine));
    if (field.empty()) return;
    if (++fields > kMaxHeaderFields) throw HttpException(Format(zqhttp::STooManyHeaderFields, {kMaxHeaderFields}));
    std::string name, value;
    TJxHttpParser::SplitHeaderLine(field, name, value);
    headers_.Add(std::move(name), std::move(value));
  }
}

// Returns body bytes without their framing, from at most one chunk per call, so a short result
// does not mean the end; 0 does.
int32_t TZqHttpWebResponse::ReadBuffer(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!chunked_) return ReadRaw(buffer, offset, count, true);
  if (!connection_ || count < 1) return 0;
  // Equal totals mean that the current chunk is used up, or that none has begun, and a size line
  // comes next.
  if (bytesRead_ == contentLength_) {
    ReadChunkSize();
    if (!chunked_) {
      // The trailer has to be read too, or its lines would stand before the next response on this
      // connection.
      ReadTrailer();
      return 0;
    }
  }
  // For a chunk of 100 bytes and a count of 40, successive calls return 40, 40 and 20.
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(count, contentLength_ - bytesRead_));
  const int32_t n = ReadRaw(buffer, offset, want, false);
  if (n < want) throw HttpException(zqhttp::SInvalidMessageLength);
  // The line end after the data is consumed together with the last bytes of the chunk, so the next
  // call starts at the size line.
  if (bytesRead_ == contentLength_) {
    uint8_t crlf[2] = {0, 0};
    int32_t got = 0;
    while (got < 2) {
      const int32_t r = connection_->ReadNoWait(crlf, got, 2 - got);
      if (r <= 0) break;
      got += r;
    }
    if (got < 2 || crlf[0] != '\r' || crlf[1] != '\n') {
      chunked_ = false;
      throw HttpException(zqhttp::SInvalidMessage);
    }
  }
  return n;
}

// The timeout matters just for a body of unknown length with nothing buffered. For a chunked body
// the answer is true without a look at the connection; the following read finds out whether data
// remains.
bool TZqHttpWebResponse::WaitForData(int32_t timeout) {
  if (!connection_) return false;
  if (chunked_ || connection_->Buffered() > 0) return true;
  if (contentLength_ != -1) return bytesRead_ < contentLength_;
  return connection_->WaitForData(timeout);
}

// Collects the rest of the body and returns its bytes unchanged, without converting a character
// set. textBuffer_ keeps its size for later calls.
std::string TZqHttpWebResponse::ReadAsString() {
  constexpr size_t kStep = 32768;
  size_t used = 0;
  for (;;) {
    // Grows the buffer when fewer than 1024 bytes are free: with 32000 of 32768 used, 768 remain
    // and it becomes 65536.
    if (textBuffer_.size() - used < 1024) textBuffer_.resize(textBuffer_.size() + kStep);
    const size_t room = std::min<size_t>(textBuffer_.size() - used, INT32_MAX);
    const int32_t n = ReadBuffer(textBuffer_.data(), static_cast<int32_t>(used), static_cast<int32_t>(room));
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  return std::string(reinterpret_cast<const char*>(textBuffer_.data()), used);
}

// Reuses the start of textBuffer_ for each read, so the memory needed here does not grow with the
// body. Returns the number of bytes copied.
int64_t TZqHttpWebResponse::ReadToStream(MemoryStream& stream) {
  if (textBuffer_.size() < 32768) textBuffer_.resize(32768);
  int64_t total = 0;
  for (;;) {
    const int32_t n = ReadBuffer(textBuffer_.data(), 0, static_cast<int32_t>(textBuffer_.size()));
    stream.Write(textBuffer_.data(), 0, n > 0 ? n : 0);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

}  // namespace zq
