// Connection, transaction and property protocol; see ZqAccess.h.
#include "access/ZqAccess.h"

#include <string>

#include "memdata/MemErrors.h"
#include "support/ConvertError.h"
#include "support/ZqFunctions.h"
#include "support/ZqTypes.h"
#include "transport/ZqIOHandler.h"

namespace zq {

// Shared by the SetProp and GetProp switches of transactions and connections. The id is printed in
// decimal beside the operation name, so the message shows which protocol refused which number.
void RaiseInvalidProp(const char* operation, int32_t id) {
  throw Exception(Format(daconsts::SInternalErrorInvalidValue, {operation, "Prop", std::to_string(id)}));
}

namespace {

// Values convert as the run-time library converts Variants; a failed
// conversion raises before anything is stored.
std::string AsText(const Variant& v) { return v.ToAnsiString(); }
bool AsBool(const Variant& v) { return v.ToBool(); }
int32_t AsInt(const Variant& v) { return v.ToInt32(); }
// Goes through a 32-bit integer and keeps the low eight bits, so 2 stays 2 and 258 also becomes 2.
// The enum casts in TZqConnection::SetProp build on this byte.
uint8_t AsByte(const Variant& v) { return static_cast<uint8_t>(v.ToInt32()); }

// Abstract procedures of this unit fail with the general exception.
[[noreturn]] void RaiseMustBeOverriden(const char* name) {
  // Used by the operations a concrete transaction has to supply; the savepoint operations below
  // raise SOperationNotSupported instead, which marks them as a feature a transaction may lack.
  throw Exception(Format(daconsts::SProcedureMustBeOverriden, {name}));
}

}  // namespace

// ---- TZqConnections --------------------------------------------------------

TZqConnection* TZqConnections::Items(int index) const {
  // Accepts 0 to Count() - 1. The check comes before the cast to size_t, because a negative index
  // would turn into a huge unsigned one.
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return items_[static_cast<size_t>(index)];
}

int TZqConnections::IndexOf(const TZqConnection* connection) const {
  // Compares addresses, not settings: two connections to the same server under the same user are
  // still different entries. The result -1 is what AddConnection and RemoveConnection test for.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == connection) return static_cast<int>(i);
  return -1;
}

void TZqConnections::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  // Takes the pointer out of the list without freeing the connection. Entries behind it move down
  // by one, so indexes obtained earlier for them are stale afterwards.
  items_.erase(items_.begin() + index);
}

// ---- TZqTransaction --------------------------------------------------------

TZqTransaction::TZqTransaction() = default;
TZqTransaction::~TZqTransaction() = default;

bool TZqTransaction::AddConnection(TZqConnection* connection) {
  // Keeps the list free of duplicates. SingleConnection counts entries, so the same connection
  // listed twice would be reported as a multi-connection transaction.
  if (connections_.IndexOf(connection) >= 0) return false;
  connections_.Add(connection);
  return true;
}

bool TZqTransaction::RemoveConnection(TZqConnection* connection) {
  int i = connections_.IndexOf(connection);
  // An unknown connection is not an error here; the caller learns from false that nothing was
  // removed.
  if (i < 0) return false;
  connections_.Delete(i);
  return true;
}

bool TZqTransaction::SetProp(int32_t id, const Variant& value) {
  switch (id) {
    case propIsolationLevel:
      // Stores the value and sends nothing to the server, whatever state the transaction is in.
      isolationLevel_ = AsByte(value);
      return true;
    case propReadOnly:
      readOnly_ = AsBool(value);
      return true;
    default:
      RaiseInvalidProp("TZqTransaction.SetProp", id);
  }
}

bool TZqTransaction::GetProp(int32_t id, Variant& value) {
  switch (id) {
    case propIsolationLevel:
      value = Variant::Integer(isolationLevel_);
      return true;
    case propReadOnly:
      value = Variant::Boolean(readOnly_);
      return true;
    default:
      RaiseInvalidProp("TZqTransaction.GetProp", id);
  }
}

void TZqTransaction::AssignConnect(const TZqTransaction& source) {
  active_ = source.active_;
  // The source's transaction is already open, so this object only mirrors its state: with
  // issueStatements_ off, EndTransaction clears active_ without running its statement. An inactive
  // source leaves issueStatements_ as it was.
  if (active_) issueStatements_ = false;
}

void TZqTransaction::StartTransaction() { RaiseMustBeOverriden("TZqTransaction.StartTransaction"); }
void TZqTransaction::Commit() { RaiseMustBeOverriden("TZqTransaction.Commit"); }
void TZqTransaction::Rollback() { RaiseMustBeOverriden("TZqTransaction.Rollback"); }
void TZqTransaction::Savepoint(const std::string&) { throw Exception(daconsts::SOperationNotSupported); }
void TZqTransaction::ReleaseSavepoint(const std::string&) { throw Exception(daconsts::SOperationNotSupported); }
void TZqTransaction::RollbackToSavepoint(const std::string&) { throw Exception(daconsts::SOperationNotSupported); }

// Returns to the state of a transaction that was not started. issueStatements_ must be set again
// as well, or a transaction begun after an AssignConnect would end without its statement being
// sent.
void TZqTransaction::LinkLost() {
  active_ = false;
  issueStatements_ = true;
}

bool TZqTransaction::IsLinkLostError(const std::exception& e) const {
  // The cast is made on the address, so an exception of another type gives null and the answer
  // false rather than std::bad_cast. Of the EZqError codes, just the two listed count as a lost
  // link.
  const auto* err = dynamic_cast<const EZqError*>(&e);
  return err && (err->ErrorCode() == 2006 || err->ErrorCode() == 2013);
}

void TZqTransaction::CheckInactive() const {
  if (GetInTransaction()) throw Exception(daconsts::SInTransaction);
}

void TZqTransaction::CheckActive() const {
  if (!GetInTransaction()) throw Exception(daconsts::SNotInTransaction);
}

// Common ending for an active transaction, with the closing statement passed in by the caller.
// CheckActive runs first, so calling it without an open transaction raises before anything is
// sent.
void TZqTransaction::EndTransaction(const std::function<void()>& statement) {
  CheckActive();
  if (issueStatements_) {
    try {
      statement();
    } catch (const std::exception& e) {
      // After a lost link there is nothing left to end, so the state is reset before the error
      // goes on. With any other error active_ stays true, and the caller can still try to end the
      // transaction again.
      if (IsLinkLostError(e)) LinkLost();
      throw;
    }
  }
  // Reached when the statement succeeded or was not to be issued; a failing statement leaves
  // through the throw above.
  active_ = false;
}

// For operations that work on exactly one connection. The checks go from none, to several, to not
// connected, so the first entry is read only once it is known to exist. The pointer stays owned
// elsewhere.
TZqConnection* TZqTransaction::SingleConnection() const {
  if (connections_.Count() == 0) throw Exception(daconsts::SNoConnectionsInTransaction);
  if (connections_.Count() > 1) throw Exception(daconsts::SMultiConnectionsInTransaction);
  TZqConnection* connection = connections_[0];
  if (!connection->GetConnected()) throw Exception(daconsts::SConnectionInTransactionNotActive);
  return connection;
}

// ---- TZqConnection: life cycle -----------------------------------------------

TZqConnection::TZqConnection()
    : httpOptions_(std::make_unique<THttpOptions>()),
      proxyOptions_(std::make_unique<TProxyOptions>()),
      sshOptions_(std::make_unique<TSSHOptions>()),
      sslOptions_(std::make_unique<TSSLOptions>()) {}

void TZqConnection::Construct() {
  // Second stage of construction, separate from the constructor, which makes just the option
  // objects. The transaction made here lists this connection from the start, so its
  // SingleConnection has an entry to find.
  internalTransaction_ = GetTransactionClass()();
  internalTransaction_->AddConnection(this);
  mapRules_ = CreateMapRules();
}

TZqConnection::~TZqConnection() {
  // The subclass has closed its link in its own destructor. Free in the
  // order the parts were made to depend on each other: the statements
  // first, since they may still refer to the dialect and the map rules.
  cachedCommand_.reset();
  cachedRecordSet_.reset();
  internalTransaction_.reset();
  sqlInfo_.reset();
  sslOptions_.reset();
  sshOptions_.reset();
  httpOptions_.reset();
  proxyOptions_.reset();
  mapRules_.reset();
}

std::unique_ptr<TSQLInfo> TZqConnection::CreateSQLInfo() { return std::make_unique<TSQLInfo>(); }

std::unique_ptr<TZqMapRules> TZqConnection::CreateMapRules() { return GetMapRulesClass()(); }

TZqMapRulesClass TZqConnection::GetMapRulesClass() { return TZqCommand::DefaultMapRulesClass(); }

void TZqConnection::DtcEnlist(void*) { throw Exception(daconsts::SMSDTCNotSupported); }
void TZqConnection::DtcUnenlist(void*) { throw Exception(daconsts::SMSDTCNotSupported); }

void TZqConnection::SetupRecordSet(TZqRecordSet* recordSet) {
  // Applied by CreateRecordSet to new record sets. One taken from the cache does not pass through
  // here again and keeps the settings it came back with.
  recordSet->SetProp(15, Variant::Boolean(false));
  recordSet->SetProp(14, Variant::Boolean(true));
  recordSet->SetProp(12, Variant::Boolean(true));
}

void TZqConnection::Connect(const std::string&) {
  // Keeps the low 32 bits of the millisecond counter, which wrap after about 49.7 days. An age has
  // to be computed as an unsigned 32-bit difference to stay right across the wrap.
  ConnectTime = static_cast<uint32_t>(GetTickCount64());
  IsValid = true;
}

void TZqConnection::LinkClosed() {
  connected_ = false;
  // The transaction is absent before Construct and after the destructor has reset it, hence the
  // test. LinkLost keeps the transaction from appearing active on a link that is gone.
  if (internalTransaction_) internalTransaction_->LinkLost();
}

// Copies login data, the options listed and the handlers. Settings not listed, such as autoCommit_
// and isolationLevel_, keep the target's values, and neither the open link nor the transaction
// state is taken over.
void TZqConnection::Assign(const TZqConnection& source) {
  server_ = source.server_;
  username_ = source.username_;
  password_ = source.password_;
  typeMapOption27_ = source.typeMapOption27_;
  typeMapOption28_ = source.typeMapOption28_;
  flag47_ = source.flag47_;
  timeKind_ = source.timeKind_;
  OnError = source.OnError;
  IOHandler = source.IOHandler;
  // The contents are copied into the target's own option objects. Both connections go on owning
  // separate ones, so a later SetProp on one does not change the other's.
  sslOptions_->Assign(*source.sslOptions_);
  sshOptions_->Assign(*source.sshOptions_);
  httpOptions_->Assign(*source.httpOptions_);
  proxyOptions_->Assign(*source.proxyOptions_);
}

void TZqConnection::ReturnToPool() {
  if (!Pool) throw EAssertionFailed("Assertion failed: Pool <> nil (ZqAccess)");
  // Cleared before the hand-over, so that an error raised while the connection is pooled, or under
  // its next user, does not call the previous user's handler.
  OnError = nullptr;
  // Once the pool holds the connection, another thread (a request or the
  // validation pass) may take, close or free it: read what is needed first.
  TZqIOHandler* handler = IOHandler;
  // From here on no member of this object may be touched, which is why the handler was copied to a
  // local above.
  bool kept = Pool->ReturnConnection(this);
  // A connection the pool does not keep is gone; the handler only records
  // the client's address, it never reads through it.
  if (kept && handler) TZqIOHandlerUtils::RegisterClient(*handler, this);
}

// Builds a quoted SQL literal in which a single quote is doubled: it's becomes 'it''s', and an
// empty value becomes ''. The reserve covers the text and the two outer quotes; doubled quotes may
// make the string grow further.
std::string TZqConnection::EscapeQuoteText(const std::string& value) {
  std::string literal;
  literal.reserve(value.size() + 2);
  literal += '\'';
  for (char c : value) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += '\'';
  return literal;
}

// ---- TZqConnection: property protocol ----------------------------------------

bool TZqConnection::SetProp(int32_t id, const Variant& value) {
  // The value is converted before the assignment, so a value that cannot be converted raises and
  // leaves the old setting in place. Ids handled here return true; an unknown id raises instead of
  // returning false.
  switch (id) {
    case propUserID: SetUsername(AsText(value)); break;
    case propPassword: SetPassword(AsText(value)); break;
    case propDataSource: SetServer(AsText(value)); break;
    case propConnectionTimeout:
    case propDatabase:
    case propPort:
      break;  // kept by the database specialisation
    case propAutoCommitMode: autoCommit_ = AsBool(value); break;
    case propConvertEOL: convertEOL_ = AsBool(value); break;
    case propConnectionFlag19: flag19_ = AsBool(value); break;
    case propIsolationLevel: SetIsolationLevel(AsByte(value)); break;
    case propTypeMapOption27: typeMapOption27_ = AsBool(value); break;
    case propTypeMapOption28: typeMapOption28_ = AsBool(value); break;
    case propSortCaseOption: sortCaseOption_ = AsByte(value); break;
    case propConnectionFlag47: flag47_ = AsBool(value); break;
    case propUseHttp: httpOptions_->Enabled = AsBool(value); break;
    case propHttpUrl: httpOptions_->Url = AsText(value); break;
    case propHttpUserName: httpOptions_->Username = AsText(value); break;
    case propHttpPassword: httpOptions_->Password = AsText(value); break;
    case propHttpToken: httpOptions_->Token = AsText(value); break;
    case propHttpAuthenticationType:
      httpOptions_->AuthenticationType = static_cast<THttpAuthenticationType>(AsByte(value));
      break;
    case propHttpTrustServerCertificate: httpOptions_->TrustServerCertificate = AsBool(value); break;
    case propProxyHostName: proxyOptions_->Hostname = AsText(value); break;
    case propProxyPort: proxyOptions_->Port = AsInt(value); break;
    case propProxyUserName: proxyOptions_->Username = AsText(value); break;
    case propProxyPassword: proxyOptions_->Password = AsText(value); break;
    case propProxySocksVersion: proxyOptions_->SocksVersion = static_cast<TZqSocksVersion>(AsByte(value)); break;
    case propProxyResolveDNS: proxyOptions_->ResolveDNS = AsBool(value); break;
    case propProxyUseSystemSettings: proxyOptions_->UseSystemSettings = AsBool(value); break;
    case propUseSSL: sslOptions_->Enabled = AsBool(value); break;
    case propSSLCACert: sslOptions_->CA = AsText(value); break;
    case propSSLCert: sslOptions_->Cert = AsText(value); break;
    case propSSLKey: sslOptions_->Key = AsText(value); break;
    case propSSLCipherList: sslOptions_->Cipher = AsText(value); break;
    case propIgnoreServerCertificateValidity: sslOptions_->IgnoreServerCertificateValidity = AsBool(value); break;
    case propIgnoreServerCertificateConstraints:
      sslOptions_->IgnoreServerCertificateConstraints = AsBool(value);
      break;
    case propTrustServerCertificate: sslOptions_->TrustServerCertificate = AsBool(value); break;
    case propIgnoreServerCertificateInsecurity:
      sslOptions_->IgnoreServerCertificateInsecurity = AsBool(value);
      break;
    case propSSLKeyPassword: sslOptions_->KeyPassword = AsText(value); break;
    case propUseSSH: sshOptions_->Enabled = AsBool(value); break;
    case propSSHHostName: sshOptions_->Hostname = AsText(value); break;
    case propSSHPort: sshOptions_->Port = AsInt(value); break;
    case propSSHUserName: sshOptions_->Username = AsText(value); break;
    case propSSHPassword: sshOptions_->Password = AsText(value); break;
    case propSSHClientKey: sshOptions_->ClientKey = AsText(value); break;
    case propSSHServerKey: sshOptions_->ServerKey = AsText(value); break;
    case propSSHStoragePath: sshOptions_->Path = AsText(value); break;
    case propSSHClientKeyPassword: sshOptions_->ClientKeyPassword = AsText(value); break;
    case propTimeKind: timeKind_ = static_cast<TTimeKind>(AsByte(value)); break;
    default: RaiseInvalidProp("TZqConnection.SetProp", id);
  }
  return true;
}

bool TZqConnection::GetProp(int32_t id, Variant& value) {
  // The three helpers write through the captured reference to value, so in the switch below a case
  // only names its source. An id without a case raises and leaves value unchanged.
  auto text = [&value](const std::string& s) { value = Variant::String(s); };
  auto flag = [&value](bool b) { value = Variant::Boolean(b); };
  auto number = [&value](int32_t n) { value = Variant::Integer(n); };
  switch (id) {
    case propUserID: text(username_); break;
    case propPassword: text(password_); break;
    case propDataSource: text(server_); break;
    case propConnectionTimeout:
    case propConnectionValue26:
    case propConnectionValue35:
      // Fixed answer, not a stored setting: SetProp above accepts propConnectionTimeout but keeps
      // nothing, so in this class ReconnectStep saves and restores 0.
      number(0);
      break;
    case propAutoCommitMode: flag(autoCommit_); break;
    case propIsolationLevel: number(isolationLevel_); break;
    case propConnectionFlag47: flag(flag47_); break;
    case propUseHttp: flag(httpOptions_->Enabled); break;
    case propHttpUrl: text(httpOptions_->Url); break;
    case propHttpUserName: text(httpOptions_->Username); break;
    case propHttpPassword: text(httpOptions_->Password); break;
    case propHttpToken: text(httpOptions_->Token); break;
    case propHttpAuthenticationType: number(static_cast<uint8_t>(httpOptions_->AuthenticationType)); break;
    case propHttpTrustServerCertificate: flag(httpOptions_->TrustServerCertificate); break;
    case propProxyHostName: text(proxyOptions_->Hostname); break;
    case propProxyPort: number(proxyOptions_->Port); break;
    case propProxyUserName: text(proxyOptions_->Username); break;
    case propProxyPassword: text(proxyOptions_->Password); break;
    case propProxySocksVersion: number(static_cast<uint8_t>(proxyOptions_->SocksVersion)); break;
    case propProxyResolveDNS: flag(proxyOptions_->ResolveDNS); break;
    case propProxyUseSystemSettings: flag(proxyOptions_->UseSystemSettings); break;
    case propUseSSL: flag(sslOptions_->Enabled); break;
    case propSSLCACert: text(sslOptions_->CA); break;
    case propSSLCert: text(sslOptions_->Cert); break;
    case propSSLKey: text(sslOptions_->Key); break;
    case propSSLCipherList: text(sslOptions_->Cipher); break;
    case propIgnoreServerCertificateValidity: flag(sslOptions_->IgnoreServerCertificateValidity); break;
    case propIgnoreServerCertificateConstraints: flag(sslOptions_->IgnoreServerCertificateConstraints); break;
    case propTrustServerCertificate: flag(sslOptions_->TrustServerCertificate); break;
    case propIgnoreServerCertificateInsecurity: flag(sslOptions_->IgnoreServerCertificateInsecurity); break;
    case propSSLKeyPassword: text(sslOptions_->KeyPassword); break;
    case propUseSSH: flag(sshOptions_->Enabled); break;
    case propSSHHostName: text(sshOptions_->Hostname); break;
    case propSSHPort: number(sshOptions_->Port); break;
    case propSSHUserName: text(sshOptions_->Username); break;
    case propSSHPassword: text(sshOptions_->Password); break;
    case propSSHClientKey: text(sshOptions_->ClientKey); break;
    case propSSHServerKey: text(sshOptions_->ServerKey); break;
    case propSSHStoragePath: text(sshOptions_->Path); break;
    case propSSHClientKeyPassword: text(sshOptions_->ClientKeyPassword); break;
    case propTimeKind: number(static_cast<uint8_t>(timeKind_)); break;
    default: RaiseInvalidProp("TZqConnection.GetProp", id);
  }
  return true;
}

// ---- TZqConnection: internal statements --------------------------------------

TSQLInfo* TZqConnection::GetSQLInfo() {
  // Created on first use and then kept; the connection owns it and frees it in its destructor, so
  // callers must not delete the pointer. No lock is taken here, unlike for the cached command and
  // record set.
  if (!sqlInfo_) sqlInfo_ = CreateSQLInfo();
  return sqlInfo_.get();
}

std::unique_ptr<TZqCommand> TZqConnection::CreateCommand() {
  std::unique_ptr<TZqCommand> command = GetInternalCommandClass()();
  // The connection is set before SetupCommand runs. The command is held by a unique_ptr
  // throughout, so an exception from either step frees it.
  command->SetConnection(this);
  SetupCommand(command.get());
  return command;
}

std::unique_ptr<TZqRecordSet> TZqConnection::CreateRecordSet() {
  std::unique_ptr<TZqRecordSet> recordSet = GetRecordSetClass()();
  recordSet->SetConnection(this);
  SetupRecordSet(recordSet.get());
  return recordSet;
}

// Hands out the cached command if it can be reused, otherwise a new one. The caller owns the
// result and gives it back through ReleaseCommand. The cache is a single slot emptied on taking,
// so a nested call gets a different command.
TZqCommand* TZqConnection::GetInternalCommand() {
  std::unique_ptr<TZqCommand> stale;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (cachedCommand_) {
      if (IsCommandReusable(cachedCommand_.get())) return cachedCommand_.release();
      stale = std::move(cachedCommand_);
    }
  }
  // Destroyed after the guard's block has ended, so the destructor of the rejected command runs
  // without lock_ held. The new command is created outside the lock too.
  stale.reset();
  return CreateCommand().release();
}

void TZqConnection::ReleaseCommand(TZqCommand*& command) {
  // Nulls the caller's pointer at once, so it cannot be used or released twice. Being declared
  // before the guard, owned is destroyed after it: a command that finds the slot taken is freed
  // once the lock is released.
  std::unique_ptr<TZqCommand> owned(std::exchange(command, nullptr));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!cachedCommand_) cachedCommand_ = std::move(owned);
}

void TZqConnection::ExecSQL(const std::string& sql) {
  TZqCommand* command = GetInternalCommand();
  try {
    command->SetSQL(sql);
    command->Execute();
  } catch (...) {
    // The command goes back on failure as well, else it would leak. Whether it can serve again is
    // decided by IsCommandReusable at the next GetInternalCommand.
    ReleaseCommand(command);
    throw;
  }
  ReleaseCommand(command);
}

// Same single-slot scheme as GetInternalCommand: the caller owns the record set and returns it
// with ReleaseRecordSet.
TZqRecordSet* TZqConnection::GetInternalRecordSet() {
  std::unique_ptr<TZqRecordSet> stale;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (cachedRecordSet_) {
      if (IsRecordSetReusable(cachedRecordSet_.get())) return cachedRecordSet_.release();
      stale = std::move(cachedRecordSet_);
    }
  }
  stale.reset();
  return CreateRecordSet().release();
}

TZqRecordSet* TZqConnection::OpenSQL(const std::string& sql) {
  // Held by a unique_ptr, so a failing SetSQL or Open frees the record set instead of returning it
  // to the cache.
  std::unique_ptr<TZqRecordSet> recordSet(GetInternalRecordSet());
  recordSet->SetSQL(sql);
  recordSet->Open();
  // An empty result is reported as nullptr and its record set is returned here, so the caller has
  // nothing to release. A non-null result is open and has to go back through ReleaseRecordSet.
  if (recordSet->GetRecordCount() == 0) {
    // ReleaseRecordSet takes a reference to a plain pointer that it sets to null, so ownership
    // must leave the unique_ptr first.
    TZqRecordSet* raw = recordSet.release();
    ReleaseRecordSet(raw);
    return nullptr;
  }
  return recordSet.release();
}

void TZqConnection::ReleaseRecordSet(TZqRecordSet*& recordSet) {
  // Lets callers pass on the nullptr of OpenSQL without a test of their own.
  if (!recordSet) return;
  std::unique_ptr<TZqRecordSet> owned(std::exchange(recordSet, nullptr));
  owned->Close();  // a failing close frees the record set on the way out
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!cachedRecordSet_) cachedRecordSet_ = std::move(owned);
}

// ---- TZqConnection: error hook with fail-over ------------------------------

void TZqConnection::ReconnectStep(bool first) {
  Reconnected = false;
  // Disconnect and Connect may fail and report through DoError themselves. While this flag is set
  // DoError returns without doing anything, which prevents a reconnect inside a reconnect.
  inErrorHandler_ = true;
  if (first) {
    try {
      Variant saved;
      GetProp(propConnectionTimeout, saved);
      // The timeout is lowered just for closing the broken link and restored on both paths, so
      // that Connect below runs with the configured value. Errors of this whole step are dropped,
      // since the link is being given up anyway.
      SetProp(propConnectionTimeout, Variant::Integer(1));
      try {
        Disconnect();
      } catch (...) {
        SetProp(propConnectionTimeout, saved);
        throw;
      }
      SetProp(propConnectionTimeout, saved);
    } catch (...) {
    }
  }
  try {
    Connect(std::string());
    if (OnReconnected) OnReconnected();
    // Set last, so an exception from OnReconnected counts as a failed attempt just like one from
    // Connect. Both are swallowed; DoError reads the outcome from this flag.
    Reconnected = true;
  } catch (...) {
  }
  inErrorHandler_ = false;
}

void TZqConnection::DoError(Exception& e, bool& fail) {
  int attempt = 0;
  while (!inErrorHandler_) {
    // Before the first reconnect the default is false, so without a handler the loop ends at once.
    // On later rounds it is true, and a handler that leaves it alone lets the attempts go on.
    bool reconnect = attempt > 0;
    bool raiseFailOver = false;
    uint8_t retryMode = 0;
    if (OnError) {
      inErrorHandler_ = true;
      try {
        OnError(e, fail, retryMode, attempt, raiseFailOver, reconnect);
      } catch (...) {
        // Must be reset before the exception leaves, otherwise later errors on this connection
        // would skip the loop entirely.
        inErrorHandler_ = false;
        throw;
      }
      inErrorHandler_ = false;
    }
    if (reconnect) {
      ReconnectStep(attempt == 0);
      // Leaves by exception, so the fail-over reaches the code that can repeat the operation, with
      // the handler's retryMode telling how. Without raiseFailOver a successful reconnect simply
      // ends the loop, and fail stays as the handler left it.
      if (raiseFailOver && Reconnected) throw EFailOver(retryMode);
      ++attempt;
    }
    // Give up when the handler stops asking after failures, or when the
    // reconnects allowed for one error are used up.
    bool exhausted = reconnect && !Reconnected && attempt >= kMaxReconnectAttempts;
    // Requires at least one attempt that failed: a handler that declines on the first round does
    // not trigger OnReconnectFailed. If the limit were 3, the third failed reconnect would raise
    // attempt to 3 and end up here.
    if ((!reconnect || exhausted) && attempt > 0 && !Reconnected && OnReconnectFailed) {
      inErrorHandler_ = true;
      // The callback sees the connection marked as connected; the mark is taken back below whether
      // or not it throws.
      connected_ = true;
      try {
        OnReconnectFailed();
      } catch (...) {
      }
      inErrorHandler_ = false;
      connected_ = false;
    }
    if (!reconnect || Reconnected || exhausted) return;
  }
}

}  // namespace zq
