// The abstract server connection and transaction of the data-access core,
// and the integer property protocol through which the connection string,
// the pool and the Python layer configure them.
//
// TZqConnection owns the four channel option objects, the data-type map
// rules, the dialect object, its internal transaction and a one-slot cache
// each of an internal command and an internal record set (ExecSQL,
// OpenSQL). A database specialisation derives from it and supplies the link
// to the server and the classes of its command, record set, transaction,
// loader and metadata as factories.
//
// Invariants:
// - Every configurable object answers SetProp/GetProp with True for the
//   ids it handles; an id nobody in the class chain handles raises the
//   general Exception "Internal error in %s.\r\nInvalid %s: %s". A subclass
//   handles its own ids first and passes the rest to its base.
// - Connections are made through TZqConnection::Create<T>() (two-phase:
//   the transaction and map rules come from virtual factories, which a C++
//   constructor cannot reach). Destructors cannot reach the subclass's
//   Disconnect either: a subclass's destructor disconnects its own link.
// - The internal transaction has its connection as member from
//   construction on. A transaction whose link is lost is not active: the
//   subclass's Disconnect calls LinkClosed, and a COMMIT or ROLLBACK that
//   fails with a lost link resets the transaction before the error leaves.
// - DoError runs at most kMaxReconnectAttempts reconnects per error, never
//   re-entered for one connection.
// TZqCommand and TZqRecordSet are in ZqCommand.h and ZqRecordSet.h, both
// included at the end of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/ZqConnectionPool.h"
#include "access/ZqConnectionString.h"
#include "access/ZqSQLInfo.h"
#include "memdata/MemData.h"
#include "support/SysUtils.h"
#include "support/Variant.h"
#include "support/ZqFunctions.h"
#include "transport/ZqVioOptions.h"
#include "typemap/ZqDataTypeMap.h"

namespace zq {

class TZqIOHandler;
class TZqConnection;
class TZqTransaction;
class TZqCommand;
class TZqRecordSet;
class TZqLoader;
class TZqMetaData;

namespace daconsts {
inline constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
inline constexpr const char* SMSDTCNotSupported = "MS DTC transactions not supported";
inline constexpr const char* SOperationNotSupported = "Operation is not supported by the database";
inline constexpr const char* SInTransaction = "Can't perform operation on active transaction";
inline constexpr const char* SNotInTransaction = "Can't perform operation on inactive transaction";
inline constexpr const char* SNoConnectionsInTransaction = "There are no connections in the transaction";
inline constexpr const char* SMultiConnectionsInTransaction = "There are more than one connection in the transaction";
inline constexpr const char* SConnectionInTransactionNotActive =
    "One of the connections in the transaction is not active";
inline constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
}  // namespace daconsts

// Property ids: one numbering space shared by every configurable object.
enum : int32_t {
  propUserID = 1,
  propPassword = 2,
  propDataSource = 3,
  propConnectionTimeout = 4,
  propAutoCommitMode = 5,
  propParamCheck = 7,
  propConvertEOL = 16,
  propConnectionFlag19 = 19,
  propDisableParamScan = 20,
  propQuoteNames = 21,
  propIsolationLevel = 22,
  propReadOnly = 23,
  propDatabase = 24,
  propPort = 25,
  propConnectionValue26 = 26,
  propTypeMapOption27 = 27,
  propTypeMapOption28 = 28,
  propCommandFlag29 = 29,
  propCommandFlag31 = 31,
  propCommandFlag32 = 32,
  propSortCaseOption = 34,
  propConnectionValue35 = 35,
  propCommandFlag40 = 40,
  propConnectionFlag47 = 47,
  propCommandValue49 = 49,
  propUseHttp = 50,
  propHttpUrl = 51,
  propHttpUserName = 52,
  propHttpPassword = 53,
  propHttpToken = 54,
  propHttpAuthenticationType = 55,
  propHttpTrustServerCertificate = 56,
  propProxyHostName = 57,
  propProxyPort = 58,
  propProxyUserName = 59,
  propProxyPassword = 60,
  propProxySocksVersion = 61,
  propProxyResolveDNS = 62,
  propProxyUseSystemSettings = 63,
  propUseSSL = 64,
  propSSLCACert = 65,
  propSSLCert = 66,
  propSSLKey = 67,
  propSSLCipherList = 68,
  propIgnoreServerCertificateValidity = 69,
  propIgnoreServerCertificateConstraints = 70,
  propTrustServerCertificate = 71,
  propIgnoreServerCertificateInsecurity = 72,
  propSSLKeyPassword = 73,
  propUseSSH = 74,
  propSSHHostName = 75,
  propSSHPort = 76,
  propSSHUserName = 77,
  propSSHPassword = 78,
  propSSHClientKey = 79,
  propSSHServerKey = 80,
  propSSHStoragePath = 81,
  propSSHClientKeyPassword = 82,
  propCommandValue91 = 91,
  propCommandValue92 = 92,
  propCommandFlag95 = 95,
  propBatchIters = 96,
  propBatchOffset = 97,
  propTimeKind = 101,
};

// The answer to a property id that no class in the chain handles:
// "Internal error in <operation>.\r\nInvalid Prop: <id>".
[[noreturn]] void RaiseInvalidProp(const char* operation, int32_t id);

enum class TTimeKind : uint8_t { tkLocal = 0, tkUTC = 1 };

// Raised by DoError so that the interrupted operation's caller starts over
// after a reconnect; empty message.
class EFailOver : public Exception {
 public:
  explicit EFailOver(uint8_t retryMode) : Exception(std::string()), RetryMode(retryMode) {}
  const char* ClassName() const noexcept override { return "EFailOver"; }
  uint8_t RetryMode;
};

// Class references are factories of new objects of the class.
using TZqCommandClass = std::unique_ptr<TZqCommand> (*)();
using TZqRecordSetClass = std::unique_ptr<TZqRecordSet> (*)();
using TZqTransactionClass = std::unique_ptr<TZqTransaction> (*)();
using TZqLoaderClass = std::unique_ptr<TZqLoader> (*)();
using TZqMetaDataClass = std::unique_ptr<TZqMetaData> (*)();
using TZqMapRulesClass = std::unique_ptr<TZqMapRules> (*)();

template <class Base, class T>
std::unique_ptr<Base> NewObjectOf() {
  return std::make_unique<T>();
}

// ---------------------------------------------------------------------------

// The member connections of a transaction (not owned).
class TZqConnections {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TZqConnection* Items(int index) const;
  TZqConnection* operator[](int index) const { return Items(index); }
  int IndexOf(const TZqConnection* connection) const;
  void Add(TZqConnection* connection) { items_.push_back(connection); }
  void Delete(int index);

 private:
  std::vector<TZqConnection*> items_;
};

class TZqTransaction {
 public:
  TZqTransaction();
  virtual ~TZqTransaction();
  TZqTransaction(const TZqTransaction&) = delete;
  TZqTransaction& operator=(const TZqTransaction&) = delete;

  // True when appended (False when already a member).
  virtual bool AddConnection(TZqConnection* connection);
  // True when it was a member.
  virtual bool RemoveConnection(TZqConnection* connection);
  virtual bool SetProp(int32_t id, const Variant& value);
  virtual bool GetProp(int32_t id, Variant& value);
  virtual bool GetInTransaction() const { return active_; }
  // Follows the source's state; an active source makes this one a mirror
  // that sends no COMMIT or ROLLBACK of its own.
  virtual void AssignConnect(const TZqTransaction& source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual void Savepoint(const std::string& name);
  virtual void ReleaseSavepoint(const std::string& name);
  virtual void RollbackToSavepoint(const std::string& name);
  // Inactive, without any statement.
  virtual void ResetActive() { active_ = false; }
  // The link to the server is gone, and with it any server-side
  // transaction: inactive, and the next transaction sends its own
  // statements again.
  virtual void LinkLost();
  // True when e reports a lost link to the server (error numbers 2006
  // "server has gone away" and 2013 "lost connection during query").
  virtual bool IsLinkLostError(const std::exception& e) const;

  void Lock() { guard_.lock(); }
  void Unlock() { guard_.unlock(); }
  void CheckInactive() const;
  void CheckActive() const;

  TZqConnections& Connections() { return connections_; }
  const TZqConnections& Connections() const { return connections_; }
  uint8_t GetIsolationLevel() const { return isolationLevel_; }
  bool GetReadOnly() const { return readOnly_; }
  bool GetIssueStatements() const { return issueStatements_; }

 protected:
  // The subclass's COMMIT or ROLLBACK: CheckActive, the statement when this
  // transaction issues its own, then inactive. A statement that fails with
  // a lost link resets the transaction (LinkLost) before the error leaves;
  // any other failure leaves it active.
  void EndTransaction(const std::function<void()>& statement);
  // The single member connection, connected, for StartTransaction.
  TZqConnection* SingleConnection() const;
  // After the subclass's begin statement succeeded.
  void MarkStarted() {
    active_ = true;
    issueStatements_ = true;
  }

  std::recursive_mutex guard_;
  bool active_ = false;
  TZqConnections connections_;
  uint8_t isolationLevel_ = 0;
  bool readOnly_ = false;
  bool issueStatements_ = true;
};

// ---------------------------------------------------------------------------

class TZqConnection : public IConnectionStringOwner {
 public:
  // OnError(E, Fail, RetryMode, Attempt, RaiseFailOver, Reconnect).
  using TErrorEvent = std::function<void(Exception& e, bool& fail, uint8_t& retryMode, int attempt,
                                         bool& raiseFailOver, bool& reconnect)>;
  using TNotify = std::function<void()>;
  // Makes a new connection for a command's own use.
  using TConnectionFactory = std::function<std::unique_ptr<TZqConnection>()>;

  static constexpr int kMaxReconnectAttempts = 10;

  // The only way to make a connection: constructs T, then creates the
  // internal transaction and the map rules through T's factories.
  template <class T>
  static std::unique_ptr<T> Create() {
    std::unique_ptr<T> c(new T());
    static_cast<TZqConnection*>(c.get())->Construct();
    return c;
  }
  // The class reference of T.
  template <class T>
  static std::unique_ptr<TZqConnection> NewConnection() {
    return Create<T>();
  }

  TZqConnection(const TZqConnection&) = delete;
  TZqConnection& operator=(const TZqConnection&) = delete;
  virtual ~TZqConnection();

  // ---- factories ----
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual std::unique_ptr<TZqMapRules> CreateMapRules();
  virtual void DtcEnlist(void* arg);
  virtual void DtcUnenlist(void* arg);
  virtual TZqCommandClass GetInternalCommandClass() { return GetCommandClass(); }
  virtual bool IsCommandReusable(TZqCommand* /*command*/) { return true; }
  virtual void SetupCommand(TZqCommand* /*command*/) {}
  virtual bool IsRecordSetReusable(TZqRecordSet* /*recordSet*/) { return true; }
  virtual void SetupRecordSet(TZqRecordSet* recordSet);
  virtual TZqCommandClass GetCommandClass() = 0;
  virtual TZqRecordSetClass GetRecordSetClass() = 0;
  virtual TZqTransactionClass GetTransactionClass() = 0;
  virtual TZqLoaderClass GetLoaderClass() = 0;
  virtual TZqMetaDataClass GetMetaDataClass() = 0;
  virtual TZqMapRulesClass GetMapRulesClass();

  // ---- errors ----
  // The error hook with fail-over; see the source for the passes.
  virtual void DoError(Exception& e, bool& fail);
  // The error protocol of a subclass: e goes to DoError when OnError is
  // set; then e is raised when the failure stands, the silent EAbort when a
  // handler cleared it. An EFailOver from DoError propagates instead.
  template <class E>
  [[noreturn]] void RaiseError(E e) {
    bool fail = true;
    if (OnError) DoError(e, fail);
    if (fail) throw e;
    throw EAbort();
  }

  // ---- link ----
  // Base step after the subclass opened its link: stamps ConnectTime and
  // marks the connection valid.
  virtual void Connect(const std::string& connectString);
  virtual void Disconnect() = 0;
  virtual void Ping() = 0;
  virtual void Assign(const TZqConnection& source);
  virtual void AssignConnect(TZqConnection* source) = 0;
  virtual TZqTransaction* GetInternalTransaction() { return internalTransaction_.get(); }
  virtual void SetIsolationLevel(uint8_t value) { isolationLevel_ = value; }
  virtual void SetUsername(const std::string& value) { username_ = value; }
  virtual void SetPassword(const std::string& value) { password_ = value; }
  virtual void SetServer(const std::string& value) { server_ = value; }
  virtual void CheckIsValid() = 0;
  // Hands a pooled connection back to its pool; requires Pool.
  virtual void ReturnToPool();
  virtual std::string GetServerVersion() = 0;
  virtual std::string GetServerVersionFull() = 0;
  virtual std::string GetClientVersion() = 0;
  // A text value as an SQL string literal that ends exactly where the
  // value ends. The base writes standard SQL (enclosed in single quotes,
  // an embedded single quote doubled), which is safe only where a
  // backslash is an ordinary character; a dialect with backslash escapes
  // overrides it (the MySQL connection: EscapeQuoteBytes).
  virtual std::string EscapeQuoteText(const std::string& value);
  virtual bool SetProp(int32_t id, const Variant& value);
  virtual bool GetProp(int32_t id, Variant& value);

  // Connection-string owner.
  void GetParam(int32_t propId, Variant& value) override { GetProp(propId, value); }
  void SetParam(int32_t propId, const Variant& value) override { SetProp(propId, value); }

  // ---- internal statements ----
  TSQLInfo* GetSQLInfo();
  bool GetConnected() const { return connected_; }
  // Runs one statement on the cached internal command.
  void ExecSQL(const std::string& sql);
  // Opens sql on the cached internal record set; nullptr when it returned
  // no row. A result is given back with ReleaseRecordSet.
  TZqRecordSet* OpenSQL(const std::string& sql);
  // Closes the record set and returns it to the cache (or frees it).
  void ReleaseRecordSet(TZqRecordSet*& recordSet);

  // ---- state ----
  TErrorEvent OnError;
  TNotify OnReconnectFailed;
  TNotify OnReconnected;
  TConnectionFactory ConnectionFactory;
  uint32_t ConnectTime = 0;
  bool IsValid = true;
  TZqConnectionPool* Pool = nullptr;  // not owned
  int32_t PoolVersion = 0;
  TZqIOHandler* IOHandler = nullptr;  // not owned
  // The connection owns its server link (False while sharing another's).
  bool OwnsHandle = true;
  // Made by a command for its own use (no fail-over on errors).
  bool IsOwnConnection = false;
  bool Reconnected = false;

  const std::string& GetUsername() const { return username_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetServer() const { return server_; }
  const std::string& GetDatabase() const { return database_; }
  void SetDatabase(const std::string& value) { database_ = value; }
  bool GetAutoCommit() const { return autoCommit_; }
  void SetAutoCommit(bool value) { autoCommit_ = value; }
  bool GetConvertEOL() const { return convertEOL_; }
  uint8_t GetIsolationLevel() const { return isolationLevel_; }
  bool GetTypeMapOption27() const { return typeMapOption27_; }
  bool GetTypeMapOption28() const { return typeMapOption28_; }
  bool GetFlag19() const { return flag19_; }
  bool GetFlag47() const { return flag47_; }
  TTimeKind GetTimeKind() const { return timeKind_; }
  uint8_t GetSortCaseOption() const { return sortCaseOption_; }
  bool GetInErrorHandler() const { return inErrorHandler_; }
  TZqMapRules* GetMapRules() const { return mapRules_.get(); }
  THttpOptions& HttpOptions() { return *httpOptions_; }
  TProxyOptions& ProxyOptions() { return *proxyOptions_; }
  TSSHOptions& SSHOptions() { return *sshOptions_; }
  TSSLOptions& SSLOptions() { return *sslOptions_; }

 protected:
  TZqConnection();
  // Second construction phase (see Create).
  virtual void Construct();
  // Base step of the subclass's Disconnect, after its link is closed:
  // Connected := False, and the internal transaction is reset.
  void LinkClosed();
  void SetConnected(bool value) { connected_ = value; }

  TZqCommand* GetInternalCommand();
  void ReleaseCommand(TZqCommand*& command);
  TZqRecordSet* GetInternalRecordSet();
  std::unique_ptr<TZqCommand> CreateCommand();
  std::unique_ptr<TZqRecordSet> CreateRecordSet();

  std::string username_;
  std::string password_;
  std::string server_;
  std::string database_;

 private:
  void ReconnectStep(bool first);

  std::unique_ptr<TSQLInfo> sqlInfo_;
  std::unique_ptr<TZqMapRules> mapRules_;
  std::unique_ptr<TZqCommand> cachedCommand_;
  std::unique_ptr<TZqRecordSet> cachedRecordSet_;
  std::recursive_mutex lock_;
  std::unique_ptr<TZqTransaction> internalTransaction_;
  bool connected_ = false;
  bool autoCommit_ = false;
  bool convertEOL_ = false;
  bool flag19_ = false;
  uint8_t isolationLevel_ = 0;
  bool typeMapOption27_ = false;
  bool typeMapOption28_ = false;
  bool flag47_ = true;
  TTimeKind timeKind_ = TTimeKind::tkLocal;
  bool inErrorHandler_ = false;
  uint8_t sortCaseOption_ = 0;
  std::unique_ptr<THttpOptions> httpOptions_;
  std::unique_ptr<TProxyOptions> proxyOptions_;
  std::unique_ptr<TSSHOptions> sshOptions_;
  std::unique_ptr<TSSLOptions> sslOptions_;
};

}  // namespace zq

#include "access/ZqCommand.h"    // IWYU pragma: export
#include "access/ZqRecordSet.h"  // IWYU pragma: export
