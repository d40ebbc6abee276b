// Certificate revocation lists fetched over HTTP for the key store: http
// and https addresses only (redirects included), a size ceiling checked
// before and while reading, and one overall time limit enforced by a
// watchdog that aborts the request.
#include <atomic>
#include <thread>

#include "http/ZqHttp.h"
#include "pki/JxCRL.h"
#include "support/NumText.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

bool DownloadScheme(const std::string& address) {
  TJxUrlParts parts;
  TJxHttpParser::ParseURL(address, parts);
  return SameTextAscii(parts.Protocol, "http:") || SameTextAscii(parts.Protocol, "https:");
}

// Aborts the request when the time is up, unless stopped first; stopping
// waits for its thread.
class TWatchdog {
 public:
  TWatchdog(TZqHttpWebRequest& request, int32_t milliseconds)
      : thread_(StartThread([this, &request, milliseconds] {
          if (done_.WaitFor(static_cast<uint32_t>(milliseconds)) != TWaitResult::wrSignaled) {
            fired_ = true;
            request.Abort();
          }
        })) {}
  ~TWatchdog() {
    done_.SetEvent();
    thread_.join();
  }
  bool Fired() const { return fired_.load(); }

 private:
  TEvent done_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace

TBytes HttpDownloadCRL(const std::string& url, const TProxyOptions* proxy, int64_t maxBytes, int32_t timeoutMs) {
  if (!DownloadScheme(url)) throw ArgumentException(Format(zqhttp::SCRLScheme, {url}));
  if (timeoutMs < 1) timeoutMs = 1;
  TZqHttpWebRequest request(url);
  // Each read and write within the whole time (whole seconds, at least 1).
  request.SetReadWriteTimeout((timeoutMs + 999) / 1000);
  request.SetKeepAlive(false);
  request.SetMaximumAutomaticRedirections(10);
  if (proxy) {
    TJxWebProxy p;
    p.Address = proxy->Hostname;
    p.Port = proxy->Port;
    p.Credentials.UserName = proxy->Username;
    p.Credentials.Password = proxy->Password;
    p.SocksVersion = proxy->SocksVersion;
    p.UseSystemSettings = proxy->UseSystemSettings;
    request.SetProxy(p);
  }
  std::string refused;
  request.BeforeSendRequest = [&refused](TZqHttpWebRequest& r) {
    if (!DownloadScheme(r.CurrentAddress())) {
      refused = r.CurrentAddress();
      throw ArgumentException(Format(zqhttp::SCRLScheme, {refused}));
    }
  };

  TWatchdog watchdog(request, timeoutMs);
  try {
    std::unique_ptr<TZqHttpWebResponse> response = request.GetResponse();
    if (response->StatusCode() != 200)
      throw HttpException(Format(zqhttp::SCRLStatus, {response->StatusCode(), response->StatusDescription()}),
                          response->StatusCode());
    if (response->ContentLength() > maxBytes)
      throw HttpException(Format(zqhttp::SCRLTooLarge, {url, static_cast<long long>(maxBytes)}));
    TBytes data;
    int64_t used = 0;
    for (;;) {
      if (data.size() - static_cast<size_t>(used) < 16384) data.resize(data.size() + 65536);
      const int32_t n = response->ReadBuffer(data.data(), static_cast<int32_t>(used),
                                             static_cast<int32_t>(data.size() - static_cast<size_t>(used)));
      if (n <= 0) break;
      used += n;
      if (used > maxBytes) throw HttpException(Format(zqhttp::SCRLTooLarge, {url, static_cast<long long>(maxBytes)}));
    }
    data.resize(static_cast<size_t>(used));
    return data;
  } catch (...) {
    if (!refused.empty()) throw ArgumentException(Format(zqhttp::SCRLScheme, {refused}));
    if (watchdog.Fired()) throw SocketException(Format(zqhttp::SCRLTimeout, {url, timeoutMs}));
    throw;
  }
}

void InstallCRLDownloader() {
  SetCRLDownloader([](const std::string& url, const TJxCRLDownloadLimits& limits) {
    return HttpDownloadCRL(url, nullptr, limits.MaxBytes, limits.TimeoutMs);
  });
}

}  // namespace zq
