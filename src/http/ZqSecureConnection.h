// The connection side of the HTTP client: address and header-value parsing
// (TJxHttpParser), protocol versions (TJxVersion), the credential and proxy
// settings a request carries, the parameters that describe a connection and
// key the pool, the buffered plain-or-TLS connection (TJxSecureConnection),
// and the process-wide connection pool with its validation thread.
//
// Invariants:
// - Text here is byte text (UTF-8 passes through); "trimmed" removes bytes
//   below 33 at both ends; names and tokens compare without regard to ASCII
//   case.
// - A connection is used by one request at a time; Disconnect and Abort
//   close its transport once, whichever comes first, from any thread.
// - Two parameter sets share pooled connections only when IsEqual holds,
//   which includes the TLS settings and the I/O handler, so different trust
//   settings never share a connection.
// - Pool: BusyCount never exceeds MaxPoolSize; an idle connection sits in
//   exactly one ring slot, held by the pool's reference, with Pool() null;
//   a handed-out connection has Pool() set. Lock order: registry, manager,
//   then a pool's connect lock, then its idle lock, then its busy lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/CLRClasses.h"
#include "support/RefCounted.h"
#include "support/ZqFunctions.h"
#include "support/ZqTypes.h"
#include "transport/ZqIOHandler.h"
#include "transport/ZqVioOptions.h"
#include "transport/ZqWebHandler.h"

namespace zq {

namespace zqsecureconnection {
inline constexpr const char* SConnectionActive = "Secure connection is already created";
inline constexpr const char* SSecureConnectionNotAvailable = "Secure connection is not available";
inline constexpr const char* SConnectionClosed =
    "Error on data reading from the connection: \r\nAn existing connection was forcibly closed";
inline constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
inline constexpr const char* SInvalidVersion = "Invalid version format";
inline constexpr const char* SBindNotSupported = "An HTTP connection cannot be bound to a local address";
inline constexpr const char* SConnectionWrite = "Error on data writing to the connection";
}  // namespace zqsecureconnection

// A protocol version such as the 1.1 of "HTTP/1.1"; Build and Revision are
// -1 when absent.
class TJxVersion {
 public:
  TJxVersion() = default;
  TJxVersion(int32_t major, int32_t minor) : Major(major), Minor(minor) {}

  // "Major.Minor", then ".Build" and ".Revision" when each is 0 or more.
  std::string ToString() const;
  // Digits and points, two to four components; EConvertError "Invalid
  // version format" otherwise (components read before the fault stay).
  void Parse(std::string_view text);
  void Assign(const TJxVersion& source) { *this = source; }
  // Component by component; an absent component (-1) sorts first.
  int Compare(const TJxVersion& other) const;
  bool operator==(const TJxVersion& other) const { return Compare(other) == 0; }

  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = -1;
  int32_t Revision = -1;
};

// The pieces of an address as ParseURL splits it. Protocol keeps its colon,
// Port its leading colon, Query its "?", Params its ";", Fragment its "#";
// Path is "/" when the address has none. An IPv6 literal keeps its brackets
// in Host ("[::1]").
struct TJxUrlParts {
  std::string Protocol;
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;
  std::string Path;
  std::string Document;
  std::string Params;
  std::string Query;
  std::string Fragment;
};

class TJxHttpParser {
 public:
  static void ParseURL(std::string_view url, TJxUrlParts& parts);
  // Name before the first ":" (untrimmed), value after it (trimmed).
  static void SplitHeaderLine(std::string_view line, std::string& name, std::string& value);
  // Trimmed pieces between separators; no piece after a final separator.
  static std::vector<std::string> SplitList(std::string_view text, char separator);
  static bool ContainsToken(std::string_view token, std::string_view list);
  // Replaces (or, with an empty newValue, removes) the first element of a
  // comma-separated list equal to token, or appends newValue.
  static std::string SetToken(std::string_view list, std::string_view token, std::string_view newValue);
  // name=value (or name:value) items separated by commas, quotes dropped.
  static std::unique_ptr<TStrValueStringList> ParseParameterList(std::string_view text);
  static std::string Trim(std::string_view text);
};

// The host of an address as the network knows it: an IPv6 literal without
// its brackets.
std::string HostForConnect(std::string_view host);

enum class TJxWebAuthenticationType : uint8_t { watBasic, watDigest, watBearerToken, watOther };

class TJxNetworkCredential {
 public:
  // Copies everything but Token.
  void Assign(const TJxNetworkCredential& source);

  TJxWebAuthenticationType AuthenticationType = TJxWebAuthenticationType::watBasic;
  std::string Domain;
  std::string Password;
  std::string UserName;
  std::string Token;
};

class TJxWebProxy {
 public:
  void Assign(const TJxWebProxy& source);
  // An HTTP proxy (not SOCKS) is configured or was found in the system
  // settings.
  bool HttpProxyInUse() const {
    return (!Address.empty() || SystemProxyUsed) && SocksVersion == TZqSocksVersion::svNoSocks;
  }

  std::string Address;
  TJxNetworkCredential Credentials;
  int32_t Port = 8080;
  TZqSocksVersion SocksVersion = TZqSocksVersion::svNoSocks;
  bool UseSystemSettings = false;
  bool SystemProxyUsed = false;
};

class TJxSecureConnectionParameters {
 public:
  // The pool key.
  bool IsEqual(const TJxSecureConnectionParameters* other) const;
  void Assign(const TJxSecureConnectionParameters& source);

  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifetime = 0;  // milliseconds since the connect; 0 = none
  std::string ConnectionGroupName;
  std::string UserAgent;
  std::string BindAddress;
  std::string Host;
  int32_t Port = 0;
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  int32_t Timeout = 0;  // seconds
  bool IsSecure = false;
  TZqIOHandler* IOHandler = nullptr;  // not owned
  bool BackgroundReceive = true;
};

class TJxConnectionPool;

class TJxSecureConnection : public TZqWebHandler {
 public:
  TJxSecureConnection();
  const char* ClassName() const noexcept override { return "TJxSecureConnection"; }

  // Builds the transport: TCP for plain connections, the I/O handler of the
  // parameters (or the process-wide TLS handler) for secure ones.
  void Init(const TJxSecureConnectionParameters& params);
  // Init over a transport made elsewhere (a tunnel, a test's transport);
  // the connection owns it and counts as connected once it is open.
  void InitWithTransport(std::unique_ptr<TZqVio> vio, bool isSecure);
  void Connect(CancellationToken* token);
  // Starts TLS on the open transport of a secure connection (once);
  // nothing on a plain one.
  void SetIsSecure(bool value);
  void SetTimeout(int32_t seconds);
  // Marks the connection broken and closes its transport (once); a
  // handed-out pooled connection also goes back to its pool, which then
  // drops it, and makes the pool test its other connections.
  void Disconnect();
  // Disconnect without the pool, for another thread to end a blocked
  // exchange.
  void Abort();
  // Whether the connection can carry a request now: not broken, the
  // transport open, and nothing arrived while it was idle (an idle HTTP
  // connection that is readable was closed or confused by its server).
  bool CheckConnected();
  bool ProxyUsed();
  // Back to the pool that handed it out (nothing when none).
  void ReturnToPool();

  bool Connected() const noexcept { return connected_.load(); }
  bool Broken() const noexcept { return broken_.load(); }
  bool IsSecure() const noexcept { return isSecure_; }
  bool IdleInPool() const noexcept { return idleInPool_.load(); }
  TZqVio* Vio() const noexcept { return vio_.get(); }

  [[noreturn]] void RaiseReadError() override;
  bool WaitForData(int32_t timeout) override;

 protected:
  ~TJxSecureConnection() override;

  int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override;
  bool GetConnected() override;
  int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override;

 private:
  friend class TJxConnectionPool;

  // Marks the connection broken and closes its transport; false when it
  // already was.
  bool CloseOnce();

  std::recursive_mutex lock_;
  std::unique_ptr<TZqVio> vio_;
  bool isSecure_ = false;
  bool secureStarted_ = false;
  uint32_t connectTick_ = 0;
  int32_t generation_ = 0;
  TJxConnectionPool* pool_ = nullptr;  // set while handed out
  std::atomic<bool> idleInPool_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> broken_{false};
};

class TJxConnectionPoolManager;

class TJxConnectionPool {
 public:
  TJxConnectionPool(TJxConnectionPoolManager* manager, const TJxSecureConnectionParameters& params);
  ~TJxConnectionPool();
  TJxConnectionPool(const TJxConnectionPool&) = delete;
  TJxConnectionPool& operator=(const TJxConnectionPool&) = delete;

  // A connection with Pool() set, held by the pool's reference: an idle
  // one (connected) or a new one (not yet connected). Waits for a free slot
  // up to the hand-out time-out, then "Maximum connections reached in pool".
  TJxSecureConnection* HandOut();
  // True when the connection went back to the idle ring.
  bool Return(TJxSecureConnection* connection);
  // One validation pass (the validation thread runs one every 30 s).
  void Validate();

  const TJxSecureConnectionParameters& Params() const { return params_; }
  int32_t IdleCount();
  int32_t BusyCount();
  int32_t Generation() const noexcept { return generation_.load(); }
  void RaiseGeneration() noexcept { generation_.fetch_add(1); }

 private:
  friend class TJxConnectionPoolManager;

  bool WithinLifetime(TJxSecureConnection* connection) const;
  // The oldest idle connection (counted busy), or null; null too when the
  // busy count is at its limit.
  TJxSecureConnection* TakeIdle(bool countBusy, int32_t* tag);
  void PutIdle(TJxSecureConnection* connection, int32_t tag);
  void ReleaseBusy();
  // Disconnects and drops the pool's reference; failures swallowed.
  void Discard(TJxSecureConnection* connection, bool keepBusy);

  TJxConnectionPoolManager* manager_;
  TJxSecureConnectionParameters params_;
  std::mutex connectLock_;
  int32_t useCount_ = 0;  // guarded by the manager's lock
  std::vector<TJxSecureConnection*> idle_;
  std::vector<int32_t> idleTags_;
  int32_t idleCount_ = 0;
  int32_t readIndex_ = 0;
  int32_t writeIndex_ = 0;
  int32_t returnCounter_ = 0;
  int32_t returnCounterHistory_[8] = {};
  int32_t surplus_ = 0;
  std::atomic<int32_t> generation_{0};
  TEvent slotEvent_{true};
  std::mutex idleLock_;
  std::mutex busyLock_;
  std::mutex returnLock_;
  int32_t busyCount_ = 0;
};

class TJxConnectionPoolManager {
 public:
  static constexpr uint32_t kValidateInterval = 30000;
  static constexpr int32_t kDefaultHandOutTimeout = 30000;

  ~TJxConnectionPoolManager();

  // The HTTP client's one entry: a connection of the pool for params (made
  // on first use), with Pool() set; the caller adds its own reference.
  static TJxSecureConnection* GetConnection(const TJxSecureConnectionParameters& params);
  // Whether the process-wide registry still exists (false during shut-down).
  static bool RegistryExists();

  // Test seams: run one validation pass over every pool now; the wait for
  // a free slot (milliseconds); the number of pools; destroy the manager
  // (only while no connection is handed out).
  static void ValidateNow();
  static void SetHandOutTimeout(int32_t milliseconds);
  static int32_t HandOutTimeout();
  static int32_t PoolCount();
  static void Shutdown();

 private:
  friend class TJxValidateThread;
  TJxConnectionPoolManager();
  static TJxConnectionPoolManager* Instance();
  // One pass over the pools, last to first, deleting the empty ones;
  // stops early when terminated is set.
  void ValidatePools(const std::atomic<bool>* terminated);

  std::mutex lock_;
  std::vector<std::unique_ptr<TJxConnectionPool>> pools_;
  std::unique_ptr<class TJxValidateThread> validateThread_;
};

}  // namespace zq
