// The HTTP client's buffered connection base and its seams; see
// ZqWebHandler.h.
#include "transport/ZqWebHandler.h"

#include <algorithm>
#include <cstring>

#include "support/ConvertError.h"
#include "transport/ZqIOHandler.h"

namespace zq {

namespace {

constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';

std::atomic<TZqIOHandler*> gSecureIOHandler{nullptr};

}  // namespace

TZqWebHandler::TZqWebHandler() : encodeBuffer_(kBufferSize), readBuffer_(kBufferSize) {}

void TZqWebHandler::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release ordering makes writes done by other threads before their own release visible
  // to the thread that deletes.
  const int32_t before = refCount_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    // No member may be touched after this, hence the immediate return.
    delete this;
    return;
  }
  if (before <= 0) {
    refCount_.fetch_add(1, std::memory_order_relaxed);
    throw EAssertionFailed(std::string(ClassName()) + ".Free RefCount = " + std::to_string(before));
  }
}

int32_t TZqWebHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return InternalWrite(buffer, offset, count);
}

void TZqWebHandler::WriteLine(std::string_view text) {
  const size_t need = text.size() + 2;
  if (encodeBuffer_.size() < need) encodeBuffer_.resize(need);
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!text.empty()) std::memcpy(encodeBuffer_.data(), text.data(), text.size());
  encodeBuffer_[text.size()] = kCR;
  encodeBuffer_[text.size() + 1] = kLF;
  Write(encodeBuffer_.data(), 0, static_cast<int32_t>(need));
}

void TZqWebHandler::ResetReadBuffer() {
  readBuffer_.assign(kBufferSize, 0);
  readPos_ = 0;
  readCount_ = 0;
}

// Reclaims consumed space. Bytes move only once a full kBufferSize has been consumed, so small
// reads don't each pay for a move: readPos_ 32768 and readCount_ 33000 become 0 and 232. Indexes
// into the buffer taken before this call are stale after it.
void TZqWebHandler::Compact() {
  if (readPos_ == readCount_) {
    readPos_ = 0;
    readCount_ = 0;
  } else if (readPos_ >= kBufferSize) {
    std::memmove(readBuffer_.data(), readBuffer_.data() + readPos_, static_cast<size_t>(readCount_ - readPos_));
    readCount_ -= readPos_;
    readPos_ = 0;
  }
}

int32_t TZqWebHandler::ReadBuffered(uint8_t* buffer, int32_t offset, int32_t count) {
  const int32_t n = std::min(count, readCount_ - readPos_);
  if (count <= 0 || n <= 0) return 0;
  if (buffer) std::memcpy(buffer + offset, readBuffer_.data() + readPos_, static_cast<size_t>(n));
  readPos_ += n;
  Compact();
  return n;
}

int32_t TZqWebHandler::FillReadBuffer(int32_t count, int32_t timeout) {
  if (readCount_ - readPos_ >= count) return readCount_ - readPos_;
  if (timeout < 0 || WaitForData(timeout)) {
    // The buffer grows by one step, so a large count may still not fit and the result can be below
    // count. With readCount_ 32000 and count 1000 it grows from 32768 to 65536. The 64-bit sum
    // cannot overflow for a huge count.
    if (static_cast<int64_t>(readCount_) + count > static_cast<int64_t>(readBuffer_.size()) ||
        readCount_ == static_cast<int32_t>(readBuffer_.size()))
      readBuffer_.resize(readBuffer_.size() + kBufferSize);
    const int32_t n =
        InternalRead(readBuffer_.data(), readCount_, static_cast<int32_t>(readBuffer_.size()) - readCount_);
    if (n > 0) readCount_ += n;
  }
  return readCount_ - readPos_;
}

int32_t TZqWebHandler::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t r = ReadBuffered(buffer, offset, count);
  offset += r;
  count -= r;
  if (count > 0) {
    // Bytes are still wanted, so ReadBuffered must have drained the buffer and Compact reset both
    // indexes. Reading now with bytes left over would deliver data out of order.
    if (readPos_ != 0 || readCount_ != 0) throw Exception(zqvio::SReadNoWaitInternalError);
    // Small reads fill the buffer so that later ones need no call to the connection; skipping
    // needs it too, as InternalRead must have somewhere to write. Larger reads go straight to the
    // caller and save a copy.
    if (!buffer || count < TZqVio::kDirectReadThreshold) {
      const int32_t n = InternalRead(readBuffer_.data(), 0, static_cast<int32_t>(readBuffer_.size()));
      if (n > 0) {
        readCount_ = n;
        r += ReadBuffered(buffer, offset, count);
      }
    } else {
      const int32_t n = InternalRead(buffer, offset, count);
      if (n > 0) r += n;
    }
  }
  return r;
}

std::string TZqWebHandler::ReadLine(const CancellationToken* token, int32_t maxBuffer) {
  if (!GetConnected()) return {};
  // scan and previous survive each refill, so no byte is examined twice and a line end split
  // between two reads is still found.
  int32_t scan = readPos_;
  uint8_t previous = 0;
  int32_t lineEnd = -1;  // index of the line feed
  for (;;) {
    for (; scan < readCount_; ++scan) {
      const uint8_t c = readBuffer_[static_cast<size_t>(scan)];
      if (previous == kCR && c == kLF) {
        lineEnd = scan;
        break;
      }
      previous = c;
    }
    if (lineEnd >= 0) break;
    if (readCount_ - readPos_ > maxBuffer) throw Exception(zqvio::SStringIsTooLarge);
    if (readCount_ == static_cast<int32_t>(readBuffer_.size())) readBuffer_.resize(readBuffer_.size() + kBufferSize);
    const int32_t n =
        InternalRead(readBuffer_.data(), readCount_, static_cast<int32_t>(readBuffer_.size()) - readCount_);
    if (n > 0)
      readCount_ += n;
    else
      RaiseReadError();
    // Bytes already read stay buffered on cancellation, because readPos_ has not moved yet.
    if (token) token->ThrowIfCancellationRequested();
  }
  // lineEnd is the line feed and the carriage return sits just before it: "OK" starting at 10 has
  // its line feed at 13, giving 13 - 1 - 10 = 2.
  const int32_t length = lineEnd - 1 - readPos_;
  // A single read can bring in an overlong line complete with its end, which the check inside the
  // loop does not see.
  if (length > maxBuffer) throw Exception(zqvio::SStringIsTooLarge);
  std::string line(reinterpret_cast<const char*>(readBuffer_.data()) + readPos_, static_cast<size_t>(length));
  readPos_ = lineEnd + 1;
  Compact();
  return line;
}

bool TZqWebHandler::WaitForData(int32_t) { return readCount_ > readPos_; }

void SetDefaultSecureIOHandler(TZqIOHandler* handler) noexcept { gSecureIOHandler.store(handler); }
TZqIOHandler* DefaultSecureIOHandler() noexcept { return gSecureIOHandler.load(); }

}  // namespace zq
