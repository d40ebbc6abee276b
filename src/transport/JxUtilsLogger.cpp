// The process-wide logger and the compression stub; see JxUtils.h.
#include "transport/JxUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

// Both directions throw before touching any argument, so the caller's output buffer keeps its
// contents.
int32_t TJxZCompression::Compress(const uint8_t*, int32_t, int32_t, TBytes&) {
  throw Exception(jxutils::SOperationNotImplemented);
}

bool TJxZCompression::Decompress(const uint8_t*, int32_t, int32_t, TBytes&, int32_t&) {
  throw Exception(jxutils::SOperationNotImplemented);
}

void TJxLogger::Fire(const TTextEvent& event, const std::string& text) {
  // The lock stays held while the handler runs, so handlers never overlap, and a slow one holds up
  // other logging threads. Being recursive, it lets a handler log again from the same thread.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // With no handler set, the text is dropped.
  if (event) event(this, text);
}

void TJxLogger::LogMessage(const std::string& text) { Fire(onMessage_, text); }
void TJxLogger::LogWarning(const std::string& text) { Fire(onWarning_, text); }
void TJxLogger::LogError(const std::string& text) { Fire(onError_, text); }

void TJxLogger::LogData(const std::string& caption, const TBytes& data) {
  // Data events have their own signature and so bypass Fire, but share its lock to stay serialized
  // with text events.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (onData_) onData_(this, caption, data);
}

void TJxLogger::SetOnMessage(TTextEvent event) { Store(onMessage_, std::move(event)); }
void TJxLogger::SetOnWarning(TTextEvent event) { Store(onWarning_, std::move(event)); }
void TJxLogger::SetOnError(TTextEvent event) { Store(onError_, std::move(event)); }
void TJxLogger::SetOnData(TDataEvent event) { Store(onData_, std::move(event)); }

TJxLogger& JxLogger() {
  // Built on the first call, under the language's guard against concurrent initialization, so
  // static initializers elsewhere can already log.
  static TJxLogger logger;
  return logger;
}
ZQ_MAKE_AT_LOAD(kLoggerMade, JxLogger());

}  // namespace zq
