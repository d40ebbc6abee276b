// Credentials, proxy settings, connection parameters and the buffered
// plain-or-TLS connection of the HTTP client; see ZqSecureConnection.h.
#include "http/ZqSecureConnection.h"

#include <tuple>

#include "support/NumText.h"
#include "transport/ZqVioTcp.h"

namespace zq {

// ---------------------------------------------------------------------------
// Settings

void TJxNetworkCredential::Assign(const TJxNetworkCredential& source) {
  if (&source == this) return;
  AuthenticationType = source.AuthenticationType;
  Domain = source.Domain;
  Password = source.Password;
  UserName = source.UserName;
}

// SystemProxyUsed is not copied, so the target keeps its own value and HttpProxyInUse can answer
// differently on the copy when Address is empty. Credentials go through their own Assign, which
// leaves the target's Token alone.
void TJxWebProxy::Assign(const TJxWebProxy& source) {
  if (&source == this) return;
  Address = source.Address;
  Port = source.Port;
  SocksVersion = source.SocksVersion;
  Credentials.Assign(source.Credentials);
  UseSystemSettings = source.UseSystemSettings;
}

// Null equals nothing. Timeout is not compared, so two sets that differ only in it count as equal,
// while the pool sizes and lifetime do count. IOHandler compares by pointer: two handlers set up
// alike are still different keys.
bool TJxSecureConnectionParameters::IsEqual(const TJxSecureConnectionParameters* other) const {
  if (!other) return false;
  const TProxyOptions& p = ProxyOptions;
  const TProxyOptions& q = other->ProxyOptions;
  // Secrets and trust settings compare exactly: a connection opened (or a
  // tunnel authorised) under one of them never serves another.
  return std::tie(MinPoolSize, MaxPoolSize, ConnectionLifetime, Port, IPVersion, BackgroundReceive, IsSecure,
                  IOHandler, p.Port, p.SocksVersion, p.UseSystemSettings, p.Password) ==
             std::tie(other->MinPoolSize, other->MaxPoolSize, other->ConnectionLifetime, other->Port,
                      other->IPVersion, other->BackgroundReceive, other->IsSecure, other->IOHandler, q.Port,
                      q.SocksVersion, q.UseSystemSettings, q.Password) &&
         SameTextAscii(ConnectionGroupName, other->ConnectionGroupName) &&
         SameTextAscii(BindAddress, other->BindAddress) && SameTextAscii(Host, other->Host) &&
         SameTextAscii(UserAgent, other->UserAgent) && SameTextAscii(p.Hostname, q.Hostname) &&
         SameTextAscii(p.Username, q.Username) && SSLOptions.IsEqual(&other->SSLOptions);
}

// Both tie lists must name the fields in the same order. Port and Timeout are both int32_t, so
// swapping them on one side would still compile and mix them up. A new field has to be added to
// both lists, and to IsEqual if it should separate pools.
void TJxSecureConnectionParameters::Assign(const TJxSecureConnectionParameters& source) {
  if (&source == this) return;
  ProxyOptions.Assign(source.ProxyOptions);
  SSLOptions.Assign(source.SSLOptions);
  std::tie(MinPoolSize, MaxPoolSize, ConnectionLifetime, ConnectionGroupName, UserAgent, BindAddress, Host, Port,
           IPVersion, Timeout, IsSecure, IOHandler, BackgroundReceive) =
      std::tie(source.MinPoolSize, source.MaxPoolSize, source.ConnectionLifetime, source.ConnectionGroupName,
               source.UserAgent, source.BindAddress, source.Host, source.Port, source.IPVersion, source.Timeout,
               source.IsSecure, source.IOHandler, source.BackgroundReceive);
}

// ---------------------------------------------------------------------------
// TJxSecureConnection

TJxSecureConnection::TJxSecureConnection() = default;

// An exception leaving a destructor would end the process, so a failing Close is swallowed. The
// pool is not told from here.
TJxSecureConnection::~TJxSecureConnection() {
  try {
    if (vio_) vio_->Close();
  } catch (...) {
  }
}

// Only builds the transport; Connect must follow to open it, and SetIsSecure(true) to start TLS on
// a secure one. A second call throws instead of replacing the transport. If a check or a
// constructor throws, vio_ stays null.
void TJxSecureConnection::Init(const TJxSecureConnectionParameters& params) {
  if (vio_) throw Exception(zqsecureconnection::SConnectionActive);
  if (!params.BindAddress.empty()) throw Exception(zqsecureconnection::SBindNotSupported);
  broken_ = false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  isSecure_ = params.IsSecure;
  // A host written as an IPv6 literal is reached over IPv6 whatever family
  // the caller chose.
  const std::string host = HostForConnect(params.Host);
  TIPVersion ipVersion = params.IPVersion;
  // Only the ivIPv4 choice is overridden: "[::1]" arrives here as "::1" and switches to ivIPv6,
  // while other family settings stand.
  if (ipVersion == TIPVersion::ivIPv4 && IsIPv6Literal(host)) ipVersion = TIPVersion::ivIPv6;
  if (isSecure_) {
    TZqIOHandler* handler = params.IOHandler ? params.IOHandler : DefaultSecureIOHandler();
    if (!handler) throw Exception(zqsecureconnection::SSecureConnectionNotAvailable);
    vio_ = std::make_unique<TZqVioHandler>(host, params.Port, handler, nullptr, &params.ProxyOptions,
                                           &params.SSLOptions, nullptr, ipVersion);
  } else {
    vio_ = std::make_unique<TZqVioTcp>(&params.ProxyOptions, params.UserAgent, host, params.Port, ipVersion);
  }
  // Has to come after vio_ is set, because SetTimeout does nothing without a transport.
  SetTimeout(params.Timeout);
}

// Takes ownership of vio. Unlike Init it applies no timeout, so the transport keeps its own until
// SetTimeout is called.
void TJxSecureConnection::InitWithTransport(std::unique_ptr<TZqVio> vio, bool isSecure) {
  if (vio_) throw Exception(zqsecureconnection::SConnectionActive);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  broken_ = false;
  isSecure_ = isSecure;
  vio_ = std::move(vio);
}

void TJxSecureConnection::SetTimeout(int32_t seconds) {
  if (!vio_) return;
  vio_->SetTimeout(seconds);
  // Writes are bounded by the same time as reads.
  vio_->SetSendTimeout(seconds);
}

void TJxSecureConnection::Connect(CancellationToken* token) {
  connectTick_ = GetTickCount();
  if (vio_) {
    TZqVio* vio = vio_.get();
    // Cancelling closes the transport from outside, which is what ends a blocked Connect. The
    // callback object is a local, so it must be unregistered on both the success and the failure
    // path before this scope ends.
    TCancelCallback closeOnCancel{[](void* v) { static_cast<TZqVio*>(v)->Close(); }, vio};
    // Registering with a token that is already cancelled closes at once;
    // the Connect below then fails.
    if (token) token->Register(closeOnCancel);
    try {
      vio->Connect();
    } catch (...) {
      if (token) token->Unregister(closeOnCancel);
      throw;
    }
    if (token) token->Unregister(closeOnCancel);
    // A cancel can land just as Connect succeeds, with the transport already closed by the
    // callback. Throwing here keeps such a connection from being marked connected.
    if (token) token->ThrowIfCancellationRequested();
  }
  // Reached only on success. Clearing secureStarted_ lets the next SetIsSecure(true) start TLS
  // again, and clearing broken_ rearms CloseOnce for the new transport session.
  secureStarted_ = false;
  broken_ = false;
  connected_ = true;
}

void TJxSecureConnection::SetIsSecure(bool value) {
  if (!isSecure_ || value == secureStarted_) return;
  if (auto* handler = dynamic_cast<TZqVioHandler*>(vio_.get())) {
    // A proxy's CONNECT reply is read through this connection's buffer:
    // anything behind it came in clear, not from the server through TLS.
    if (value && Buffered() > 0) {
      const int32_t buffered = Buffered();
      Disconnect();
      RefuseReadAhead(buffered);
    }
    handler->SetIsSecure(value);
    // Set only after the handler call returns, so a failed TLS start is not recorded as started.
    secureStarted_ = value;
  }
}

bool TJxSecureConnection::CloseOnce() {
  {
    // The flag is tested and set under the lock, so of several threads only one gets past this
    // block. Close runs after the lock is released, so a slow close does not hold up the others.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (broken_) return false;
    broken_ = true;
    connected_ = false;
  }
  try {
    if (vio_) vio_->Close();
  } catch (...) {
  }
  return true;
}

void TJxSecureConnection::Disconnect() {
  // CloseOnce stands first so the transport closes even when there is no pool. If Abort closed it
  // earlier, this does nothing more and the pool still awaits ReturnToPool. The registry check
  // avoids using a pool during shut-down.
  if (CloseOnce() && pool_ && TJxConnectionPoolManager::RegistryExists()) {
    TJxConnectionPool* pool = pool_;
    pool->RaiseGeneration();
    pool->Return(this);
  }
}

void TJxSecureConnection::Abort() { CloseOnce(); }

// Tests the connection without closing it; a failed test only clears connected_. The zero timeout
// makes the wait a poll, and readable data or an exception both count as not alive.
bool TJxSecureConnection::CheckConnected() {
  bool alive = !broken_ && vio_ && vio_->GetConnected() && Buffered() == 0;
  if (alive) {
    try {
      alive = !vio_->WaitForData(0);
    } catch (...) {
      alive = false;
    }
  }
  connected_ = alive;
  return alive;
}

// False for a connection over the I/O handler and before Init, since the cast then gives null.
bool TJxSecureConnection::ProxyUsed() {
  if (auto* tcp = dynamic_cast<TZqVioTcp*>(vio_.get())) return tcp->ProxyOptions().SystemProxyFound;
  return false;
}

void TJxSecureConnection::ReturnToPool() {
  if (pool_ && TJxConnectionPoolManager::RegistryExists()) pool_->Return(this);
}

int32_t TJxSecureConnection::InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!vio_) throw SocketException(zqviosocket::SSocketNotConnected);
  const int32_t written = vio_->Write(buffer, offset, count);
  // A short write is an error even when the transport reports no code, so a normal return means
  // all count bytes were written.
  if (vio_->LastErrorCode() != 0 || written < count) {
    const std::string& text = vio_->LastError();
    throw SocketException(text.empty() ? std::string(zqsecureconnection::SConnectionWrite) : text,
                          vio_->LastErrorCode());
  }
  return written;
}

// Reads only the flag and the pointer, so it is already true between Init and Connect.
// CheckConnected is the one that probes the transport.
bool TJxSecureConnection::GetConnected() { return !broken_ && vio_ != nullptr; }

int32_t TJxSecureConnection::InternalRead(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!vio_) throw SocketException(zqviosocket::SSocketNotConnected);
  return vio_->ReadNoWait(buffer, offset, count);
}

bool TJxSecureConnection::WaitForData(int32_t timeout) {
  if (TZqWebHandler::WaitForData(timeout)) return true;
  return vio_ && vio_->GetConnected() && vio_->WaitForData(timeout);
}

// The transport's own error text and code win; the general closed message covers an end without
// one. Both paths throw, as the noreturn declaration requires.
void TJxSecureConnection::RaiseReadError() {
  if (vio_ && !vio_->LastError().empty()) throw SocketException(vio_->LastError(), vio_->LastErrorCode());
  throw SocketException(zqsecureconnection::SConnectionClosed);
}

}  // namespace zq
