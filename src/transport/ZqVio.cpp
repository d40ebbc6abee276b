// Transport contract: buffered reads, retrying writes, once-only close.
#include "transport/ZqVio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace zq {

void RaiseFunctionMustBeOverriden(const char* qualifiedName) {
  throw Exception(Format(zqvio::SFunctionMustBeOverriden, {qualifiedName}));
}

void RaiseProcedureMustBeOverriden(const char* qualifiedName) {
  throw Exception(Format(zqvio::SProcedureMustBeOverriden, {qualifiedName}));
}

TZqVio::TZqVio() = default;

TZqVio::~TZqVio() = default;

int32_t TZqVio::GetTimeout() { return GetReceiveTimeout(); }

void TZqVio::SetTimeout(int32_t value) {
  SetReceiveTimeout(value);
  SetConnectionTimeout(value);
}

int32_t TZqVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

bool TZqVio::TryConnect() {
  closed_.store(false);
  readCount_ = 0;
  readPos_ = 0;
  readBuffer_.resize(kReadBufferSize);
  return false;
}

bool TZqVio::WaitForData(int32_t) { RaiseFunctionMustBeOverriden("TZqVio.WaitForData"); }

void TZqVio::SetOnClose(TNotifyEvent event) {
  std::lock_guard<std::mutex> guard(lock_);
  onClose_ = std::move(event);
}

void TZqVio::FireOnClose() {
  TNotifyEvent event;
  {
    std::lock_guard<std::mutex> guard(lock_);
    event.swap(onClose_);
  }
  if (!event) return;
  try {
    event(this);
  } catch (...) {
    // A close notification must not turn a close into a failure.
  }
}

void TZqVio::Close() {
  struct FireOnExit {
    TZqVio* vio;
    ~FireOnExit() { vio->FireOnClose(); }
  } fire{this};

  if (closed_.load()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  ShutdownSend();
  DoClose();
}

int32_t TZqVio::ServeBuffered(uint8_t* buffer, int32_t& offset, int32_t& count) {
  int32_t n = std::min(readCount_ - readPos_, count);
  if (n <= 0) return 0;
  std::memcpy(buffer + offset, readBuffer_.data() + readPos_, static_cast<size_t>(n));
  readPos_ += n;
  offset += n;
  count -= n;
  if (readPos_ == readCount_) {
    readPos_ = 0;
    readCount_ = 0;
  }
  return n;
}

int32_t TZqVio::BufferedRead(uint8_t* buffer, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  int32_t result = ServeBuffered(buffer, offset, count);
  if (count == 0) return result;
  // The read-ahead buffer is empty here.
  if (count < kDirectReadThreshold) {
    if (readBuffer_.size() < static_cast<size_t>(kReadBufferSize)) readBuffer_.resize(kReadBufferSize);
    int32_t got = ReadNoWait(readBuffer_.data(), 0, kReadBufferSize);
    readCount_ = std::max(got, 0);
    readPos_ = 0;
    if (readCount_ == 0 && lastErrorCode_ != 0) return result;
    result += ServeBuffered(buffer, offset, count);
  }
  while (count > 0) {
    int32_t n = ReadNoWait(buffer, offset, count);
    if (n <= 0) return result;
    result += n;
    offset += n;
    count -= n;
  }
  return result;
}

int32_t TZqVio::RetryingWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t result = 0;
  int tries = 3;
  while (count > 0) {
    int32_t n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      result += n;
      offset += n;
      count -= n;
      tries = 3;
      continue;
    }
    if (lastErrorCode_ != 0) break;
    if (--tries == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result;
}

int32_t TZqVio::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  return BufferedRead(buffer, offset, count);
}

int32_t TZqVio::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return RetryingWrite(buffer, offset, count);
}

namespace {
void CheckRange(size_t size, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > size)
    throw Exception(zqvio::SInvalidInputArgs);
}
}  // namespace

int32_t TZqVio::Read(TBytes& buffer, int32_t offset, int32_t count) {
  CheckRange(buffer.size(), offset, count);
  return count == 0 ? 0 : Read(buffer.data(), offset, count);
}

int32_t TZqVio::Write(const TBytes& buffer, int32_t offset, int32_t count) {
  CheckRange(buffer.size(), offset, count);
  return count == 0 ? 0 : Write(buffer.data(), offset, count);
}

}  // namespace zq
