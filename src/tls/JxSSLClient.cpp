// The TLS client component and its options (see JxSSLClient.h).
#include "tls/JxSSLClient.h"

#include "tls/JxClientHandshakeLayer.h"
#include "tls/JxTlsCertificateChain.h"

namespace zq {

namespace {

using A = TJxSSLCipherAlgorithm;

// Ordered by preference group: the TLS 1.3 suites, then AEAD suites with ephemeral key exchange,
// then their CBC forms, and last the plain RSA key exchange suites. Within each CBC group 3DES
// closes the list. kDefaultProtocols does not enable TLS 1.3, so the first three entries matter
// only after a caller turns that version on.
const std::vector<A> kDefaultClientSuites = {
    A::caAES_256_GCM_SHA384,
    A::caAES_128_GCM_SHA256,
    A::caCHACHA20_POLY1305_SHA256,
    A::caECDHE_RSA_AES_256_GCM_SHA384,
    A::caECDHE_RSA_AES_128_GCM_SHA256,
    A::caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    A::caECDHE_ECDSA_AES_256_GCM_SHA384,
    A::caECDHE_ECDSA_AES_128_GCM_SHA256,
    A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    A::caDHE_RSA_AES_256_GCM_SHA384,
    A::caDHE_RSA_AES_128_GCM_SHA256,
    A::caECDHE_RSA_AES_256_CBC_SHA,
    A::caECDHE_RSA_AES_128_CBC_SHA,
    A::caECDHE_RSA_AES_256_CBC_SHA384,
    A::caECDHE_RSA_AES_128_CBC_SHA256,
    A::caECDHE_RSA_3DES_168_CBC_SHA,
    A::caECDHE_ECDSA_AES_256_CBC_SHA,
    A::caECDHE_ECDSA_AES_128_CBC_SHA,
    A::caECDHE_ECDSA_AES_256_CBC_SHA384,
    A::caECDHE_ECDSA_AES_128_CBC_SHA256,
    A::caECDHE_ECDSA_3DES_168_CBC_SHA,
    A::caDHE_RSA_AES_256_CBC_SHA,
    A::caDHE_RSA_AES_128_CBC_SHA,
    A::caDHE_RSA_AES_256_CBC_SHA256,
    A::caDHE_RSA_AES_128_CBC_SHA256,
    A::caDHE_RSA_3DES_168_CBC_SHA,
    A::caRSA_AES_256_GCM_SHA384,
    A::caRSA_AES_128_GCM_SHA256,
    A::caRSA_AES_256_CBC_SHA,
    A::caRSA_AES_128_CBC_SHA,
    A::caRSA_AES_256_CBC_SHA256,
    A::caRSA_AES_128_CBC_SHA256,
    A::caRSA_3DES_168_CBC_SHA,
};

// Without leading and trailing characters of code 32 and below.
std::string TrimText(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return std::string(s);
}

// Shared by the client and its options object, so both start from the same versions. TLS 1.3 has
// to be asked for through SetProtocols or the options.
constexpr TJxSSLProtocols kDefaultProtocols =
    ProtocolBit(TJxSSLProtocol::spTls11) | ProtocolBit(TJxSSLProtocol::spTls12);

// The security switches are the presence of their hello extension.
template <class E>
bool HasExtension(TTLSHelloExtensions& extensions) {
  // No separate flag is kept, so adding or removing the extension directly in the collection
  // changes what the option reports.
  return extensions.Find<E>() != nullptr;
}
// Switching off drops the extension object with whatever it carried, such as a session ticket;
// switching on again does not bring that content back.
template <class E>
void SwitchExtension(TTLSHelloExtensions& extensions, bool on) {
  if (on)
    extensions.FindOrAdd<E>();
  else
    extensions.Remove<E>();
}

}  // namespace

const std::vector<TJxSSLCipherAlgorithm>& DefaultClientCipherSuites() { return kDefaultClientSuites; }

// Replaces the set rather than extending it, and adds the suites in list order. SetCipherSuites
// uses it too, so the list need not be a default one; an empty list leaves no suites.
void FillDefaultCipherSuites(TJxSSLCipherSuites& suites, const std::vector<TJxSSLCipherAlgorithm>& list) {
  suites.Clear();
  for (TJxSSLCipherAlgorithm s : list) suites.Add(s);
}

// --- security options ---------------------------------------------------------------------

TJxSSLSecurityOptions::TJxSSLSecurityOptions(TTLSHelloExtensions* extensions) : extensions_(extensions) {
  // Checked before the switches below, since each of them dereferences the pointer. The collection
  // is borrowed: the client passes its own hello extensions and has to keep them alive as long as
  // this object.
  if (extensions == nullptr) throw EJxError(seInvalidInputArgs);
  SetUseExtendedMasterSecret(true);
  SetUseSecureSessionResumption(false);
  SetUseSecureRenegotiation(true);
  SetUseSignatureAlgorithmsExtension(true);
}

bool TJxSSLSecurityOptions::GetUseExtendedMasterSecret() const { return HasExtension<TTLSExtendedMasterSecretExtension>(*extensions_); }
void TJxSSLSecurityOptions::SetUseExtendedMasterSecret(bool value) { SwitchExtension<TTLSExtendedMasterSecretExtension>(*extensions_, value); }
bool TJxSSLSecurityOptions::GetUseSecureSessionResumption() const { return HasExtension<TTLSSessionTicketExtension>(*extensions_); }
void TJxSSLSecurityOptions::SetUseSecureSessionResumption(bool value) { SwitchExtension<TTLSSessionTicketExtension>(*extensions_, value); }
bool TJxSSLSecurityOptions::GetUseSecureRenegotiation() const { return HasExtension<TTLSRenegotiationIndicationExtension>(*extensions_); }
void TJxSSLSecurityOptions::SetUseSecureRenegotiation(bool value) { SwitchExtension<TTLSRenegotiationIndicationExtension>(*extensions_, value); }
bool TJxSSLSecurityOptions::GetUseSignatureAlgorithmsExtension() const {
  return HasExtension<TTLSSignatureAlgorithmsExtension>(*extensions_);
}
// Differs from the other switches in that a new extension comes from CreateDefault(). One that is
// already there stays untouched, so switching on twice keeps a customised algorithm list.
void TJxSSLSecurityOptions::SetUseSignatureAlgorithmsExtension(bool value) {
  if (!value) {
    extensions_->Remove<TTLSSignatureAlgorithmsExtension>();
    return;
  }
  if (extensions_->Find<TTLSSignatureAlgorithmsExtension>() == nullptr)
    extensions_->Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
}

// The four extension switches are copied by presence only: a ticket or a customised algorithm list
// held by the source does not come along. The extensions_ pointer is left alone, so each object
// stays bound to its own collection.
void TJxSSLSecurityOptions::Assign(const TJxSSLSecurityOptions& s) {
  if (&s == this) return;
  SetUseExtendedMasterSecret(s.GetUseExtendedMasterSecret());
  SetUseSecureSessionResumption(s.GetUseSecureSessionResumption());
  SetUseSecureRenegotiation(s.GetUseSecureRenegotiation());
  SetUseSignatureAlgorithmsExtension(s.GetUseSignatureAlgorithmsExtension());
  AllowLoadCRLByHttp = s.AllowLoadCRLByHttp;
  DisableCRLValidation = s.DisableCRLValidation;
  IgnoreServerCertificateConstraints = s.IgnoreServerCertificateConstraints;
  IgnoreServerCertificateInsecurity = s.IgnoreServerCertificateInsecurity;
  IgnoreServerCertificateValidity = s.IgnoreServerCertificateValidity;
  TrustSelfSignedCertificate = s.TrustSelfSignedCertificate;
  TrustServerCertificate = s.TrustServerCertificate;
  TrustStorageCertificates = s.TrustStorageCertificates;
  UseClientInitiatedRenegotiation = s.UseClientInitiatedRenegotiation;
  ServerName = s.ServerName;
  ServerCertificateDN = s.ServerCertificateDN;
}

// --- client options -------------------------------------------------------------------------

TJxSSLClientOptions::TJxSSLClientOptions()
    : CipherSuites(kDefaultClientSuites), Protocols(kDefaultProtocols),
      extensions_(std::make_unique<TTLSHelloExtensions>()) {}

// Storage is copied as a pointer, so both option objects then refer to the same storage.
void TJxSSLClientOptions::Assign(const TJxSSLClientOptions& s) {
  if (&s == this) return;
  CipherSuites = s.CipherSuites;
  Protocols = s.Protocols;
  Storage = s.Storage;
  ClientCertificateName = s.ClientCertificateName;
  CACertificateName = s.CACertificateName;
  AllowLoadCRLByHttp = s.AllowLoadCRLByHttp;
  DisableCRLValidation = s.DisableCRLValidation;
  IgnoreServerCertificateConstraints = s.IgnoreServerCertificateConstraints;
  IgnoreServerCertificateInsecurity = s.IgnoreServerCertificateInsecurity;
  IgnoreServerCertificateValidity = s.IgnoreServerCertificateValidity;
  TrustSelfSignedCertificate = s.TrustSelfSignedCertificate;
  TrustServerCertificate = s.TrustServerCertificate;
  TrustStorageCertificates = s.TrustStorageCertificates;
  UseClientInitiatedRenegotiation = s.UseClientInitiatedRenegotiation;
  ServerName = s.ServerName;
  UseSecureSessionResumption = s.UseSecureSessionResumption;
  DisableInsertEmptyFragment = s.DisableInsertEmptyFragment;
  // Copies into this object's existing collection instead of replacing the pointer, so the two
  // option objects never share one.
  extensions_->Assign(*s.extensions_);
  OnServerCertificateValidation = s.OnServerCertificateValidation;
  OnObtainCRL = s.OnObtainCRL;
}

// --- the client -------------------------------------------------------------------------------

TJxSSLClient::TJxSSLClient()
    : proxyOptions_(std::make_unique<TProxyOptions>()),
      httpOptions_(std::make_unique<THttpOptions>()),
      cipherSuites_(std::make_unique<TJxSSLCipherSuites>(nullptr)),
      protocols_(kDefaultProtocols),
      helloExtensions_(std::make_unique<TTLSHelloExtensions>()),
      serverHelloExtensions_(std::make_unique<TTLSHelloExtensions>()) {
  // The HTTP options hold a bare pointer to the proxy options of the same client. AssignTo has to
  // set it again for its target for the same reason.
  httpOptions_->ProxyOptions = proxyOptions_.get();
  FillDefaultCipherSuites(*cipherSuites_, kDefaultClientSuites);
  // Needs helloExtensions_ to exist already, because the constructor puts the default security
  // extensions into it.
  securityOptions_ = std::make_unique<TJxSSLSecurityOptions>(helloExtensions_.get());
}

// Goes straight to DoDisconnect, so BeforeDisconnect does not run here, while AfterDisconnect
// still can through the close hook. Exceptions, including those from handlers, are swallowed
// because one leaving a destructor would end the process.
TJxSSLClient::~TJxSSLClient() {
  try {
    DoDisconnect();
  } catch (...) {
  }
  // Comes after the disconnect so that a relay posted while closing is removed too. One left in
  // the queue would later call into a destroyed client.
  RemoveAsyncEvent(TMethod::Of<&TJxSSLClient::RelayAsyncReceive>(this));
  // Destroyed explicitly while the other members still exist: the connection's options and
  // callbacks point back at this client's extensions, session info and storage.
  connection_.reset();
}

// Guards settings that are read when the connection is created, such as host, port and address; a
// change made later would not reach the open socket.
void TJxSSLClient::CheckNotConnected() const {
  if (GetConnected()) throw EJxError(seClientOpened);
}

// Guards the TLS settings. They may still change on an open plain connection, because
// SetIsSecure(true) reads them only when the handshake is about to start.
void TJxSSLClient::CheckNotSecure() const {
  if (GetConnected() && GetIsSecure()) throw EJxError(seClientOpened);
}

void TJxSSLClient::SetBindAddress(const std::string& value) {
  CheckNotConnected();
  bindAddress_ = TrimText(value);
}
void TJxSSLClient::SetHostName(const std::string& value) {
  CheckNotConnected();
  hostName_ = TrimText(value);
}
void TJxSSLClient::SetPort(int32_t value) {
  CheckNotConnected();
  port_ = value;
}
// The value is in seconds (SetIsSecure multiplies it by 1000) and may change at any time; a
// connection that exists gets it at once.
void TJxSSLClient::SetTimeout(int32_t value) {
  timeout_ = value;
  if (connection_) connection_->SetTimeout(value);
}
void TJxSSLClient::SetBackgroundReceive(bool value) {
  CheckNotConnected();
  backgroundReceive_ = value;
}
void TJxSSLClient::SetCertName(const std::string& value) {
  CheckNotSecure();
  certName_ = value;
}
void TJxSSLClient::SetCACertName(const std::string& value) {
  CheckNotSecure();
  caCertName_ = value;
}
// A live connection may hold the old storage as its trusted storage and reach it from callbacks,
// so a real change disconnects first. Setting the same pointer again leaves the connection up.
void TJxSSLClient::SetStorage(TJxStorage* value) {
  if (value == storage_) return;
  Disconnect();
  storage_ = value;
}
void TJxSSLClient::SetOwnedStorage(std::unique_ptr<TJxStorage> storage) {
  // Must run before the move below: the old owned storage has to stay alive while SetStorage
  // disconnects, and the move then destroys it.
  SetStorage(storage.get());
  ownedStorage_ = std::move(storage);
}
void TJxSSLClient::SetCACertificate(std::unique_ptr<TJxCertificate> certificate) {
  CheckNotSecure();
  caCertificate_ = std::move(certificate);
}
void TJxSSLClient::SetCertificate(std::unique_ptr<TJxCertificate> certificate) {
  CheckNotSecure();
  // A client certificate has to sign during the handshake, so one without a private key is refused
  // here. Null is accepted and clears the setting.
  if (certificate && !certificate->GetKey()->GetIsPrivate()) throw EJxError(seCertificateMustBePrivate);
  certificate_ = std::move(certificate);
}
void TJxSSLClient::SetCipherSuites(const std::vector<TJxSSLCipherAlgorithm>& suites) {
  CheckNotSecure();
  FillDefaultCipherSuites(*cipherSuites_, suites);
}
void TJxSSLClient::SetCompression(TJxCompression value) {
  CheckNotSecure();
  compression_ = value;
}
void TJxSSLClient::SetProtocols(TJxSSLProtocols value) {
  CheckNotSecure();
  protocols_ = value;
}
void TJxSSLClient::SetDisableInsertEmptyFragment(bool value) {
  CheckNotSecure();
  disableInsertEmptyFragment_ = value;
}
void TJxSSLClient::SetDisableCloseSocketOnShutdownAlert(bool value) {
  disableCloseSocketOnShutdownAlert_ = value;
  if (connection_) connection_->Options().DisableCloseSocketOnShutdownAlert = value;
}
void TJxSSLClient::SetMinDHKeySize(int32_t bits) {
  CheckNotSecure();
  minDHKeySize_ = bits;
}
void TJxSSLClient::SetEventsCallMode(TJxEventCallMode value) {
  CheckNotConnected();
  eventsCallMode_ = value;
}
void TJxSSLClient::SetIPVersion(TIPVersion value) {
  CheckNotConnected();
  ipVersion_ = value;
}

// Also called by DoConnect and ConnectOverLink with the stored handler, to hook it to a new
// connection. The event is taken by value, so passing onAsyncReceive_ itself works. The event
// processor starts here only when already connected; otherwise connecting starts it.
void TJxSSLClient::SetOnAsyncReceive(TNotifyEvent event) {
  onAsyncReceive_ = std::move(event);
  if (onAsyncReceive_ && eventsCallMode_ == TJxEventCallMode::ecAsynchronous && GetConnected())
    StartAsyncEventProcessor();
  if (connection_) {
    if (onAsyncReceive_)
      connection_->SetOnAsyncReceive([this](TCustomSecureConnection*) { NotifyAsyncReceive(); });
    else
      connection_->SetOnAsyncReceive(nullptr);
  }
}

void TJxSSLClient::NotifyAsyncReceive() {
  if (eventsCallMode_ == TJxEventCallMode::ecAsynchronous) {
    // Collapses bursts: if three notifications arrive before the relay runs, only the first finds
    // the flag false and posts, so a single event is queued.
    if (!relayPosted_.exchange(true)) PostAsyncEvent(TMethod::Of<&TJxSSLClient::RelayAsyncReceive>(this));
    return;
  }
  RelayAsyncReceive();
}

void TJxSSLClient::RelayAsyncReceive() {
  // Cleared before the handler runs. Data arriving during the handler then posts a new relay;
  // clearing afterwards would lose that notification.
  relayPosted_ = false;
  // Works on a copy, so the handler may replace or clear onAsyncReceive_ without destroying the
  // function that is being executed.
  TNotifyEvent handler = onAsyncReceive_;
  if (!handler) return;
  try {
    handler(this);
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    // EAbort ends the handler silently in every mode, while other standard exceptions are reported
    // here first.
    if (OnAsyncError) OnAsyncError(this, e);
    // Only in direct mode is the notifying code on the stack to receive the exception; in the
    // other modes it stops here.
    if (eventsCallMode_ == TJxEventCallMode::ecDirectly) throw;
  }
}

bool TJxSSLClient::GetConnected() const { return connection_ && connection_->GetConnected(); }

// Does nothing, events included, when the state already matches. An exception from BeforeConnect
// prevents the connection. AfterDisconnect is not raised here because the close hook from
// PrepareConnection does it.
void TJxSSLClient::SetConnected(bool value, CancellationToken* token) {
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect(token);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    DoDisconnect();
  }
}

// Lets a bad configuration fail before a connection object is created. A client certificate name
// that finds nothing passes; the server is then offered no certificate under that name.
void TJxSSLClient::CheckCertificates() {
  if (!caCertName_.empty()) {
    if (storage_ == nullptr) throw EJxError(seStorageNoSet);
    storage_->GetCertificates()->FindCertificate(caCertName_);
  }
  if (!certName_.empty()) {
    if (storage_ == nullptr) throw EJxError(seStorageNoSet);
    if (TJxCertificate* c = storage_->GetCertificates()->FindCertificate(certName_))
      if (!c->GetKey()->GetIsPrivate()) throw EJxError(seCertificateMustBePrivate);
  }
}

// Common to socket and link connections; it has to run before Open so that the timeout and the
// close hook are in place from the start.
void TJxSSLClient::PrepareConnection(TCustomSecureConnection& c) {
  c.SetTimeout(timeout_);
  c.SetOnClose([this](TCustomSecureConnection*) {
    if (AfterDisconnect) AfterDisconnect(this);
  });
}

// All checks come before the old connection is dropped, so a call rejected for its settings leaves
// that object, and data still unread in it, in place.
void TJxSSLClient::DoConnect(CancellationToken* token) {
  if (hostName_.empty()) throw EJxError(seWrongHostname);
  if (port_ == 0) throw EJxError(seWrongPort);
  CheckCertificates();
  if (eventsCallMode_ == TJxEventCallMode::ecAsynchronous && onAsyncReceive_) StartAsyncEventProcessor();
  connection_.reset();
  auto socket = std::make_unique<TSecureSocket>(httpOptions_.get(), proxyOptions_.get(), userAgent_, hostName_, port_,
                                                ipVersion_, backgroundReceive_);
  TSecureSocket* s = socket.get();
  connection_ = std::move(socket);
  try {
    PrepareConnection(*s);
    if (!bindAddress_.empty()) s->Bind(bindAddress_);
    s->Open(token);
    // Hooks the handler to the new connection; the one set on an earlier connection went away with
    // it.
    if (onAsyncReceive_) SetOnAsyncReceive(onAsyncReceive_);
  } catch (...) {
    // A half-opened connection is not kept, so the client reads as disconnected and
    // GetLastException has nothing to report; the caller learns the cause from the rethrown
    // exception.
    connection_.reset();
    throw;
  }
}

// The connection object is kept after closing, so buffered data, the last error and the session
// info can still be asked for. It goes with the next connect or the destructor.
void TJxSSLClient::DoDisconnect() {
  if (!connection_) return;
  if (connection_->GetConnected()) {
    try {
      // Only tried while still connected. A failure here must not keep Close below from running.
      connection_->Shutdown();
    } catch (const std::exception&) {
      // Closing anyway.
    }
  }
  connection_->Close();
}

// Sources are tried in a fixed order: the certificate object, the named one, then a search by
// issuer. The first that is configured decides, even when it yields nothing usable; the chain then
// stays as it was. At most one certificate is added.
void TJxSSLClient::SelectClientCertificate(const std::vector<TBytes>& authorities, TJxTlsCertificateList& chain) {
  auto usable = [](TJxCertificate* c) { return c != nullptr && c->GetKey()->GetIsPrivate(); };
  if (certificate_) {
    if (usable(certificate_.get())) chain.push_back(TJxTlsX509Certificate::Wrap(certificate_.get()));
    return;
  }
  if (storage_ == nullptr) return;
  TJxCertificateList* list = storage_->GetCertificates();
  if (!certName_.empty()) {
    TJxCertificate* c = list->FindCertificate(certName_);
    if (usable(c)) chain.push_back(TJxTlsX509Certificate::Wrap(c));
    return;
  }
  // The server's order of authorities wins over the storage order. With authorities A, B and a
  // storage holding first a certificate issued by B and then one by A, the second is chosen. Only
  // the direct issuer is compared, and an empty list selects nothing.
  for (const TBytes& der : authorities) {
    TJxDistinguishedName name;
    if (!name.Decode(der)) continue;
    for (int i = 0; i < list->GetCount(); ++i) {
      TJxCertificate* c = list->GetCertificate(i);
      if (c->GetIssuerName().IsEqual(&name) && usable(c)) {
        chain.push_back(TJxTlsX509Certificate::Wrap(c));
        return;
      }
    }
  }
}

// Gathers the client's current settings into one options object and hands it to the connection
// before the handshake. Settings copied by value are fixed from then on, while the pointers and
// callbacks keep referring to this client.
void TJxSSLClient::SetIsSecure(bool value) {
  if (!connection_) throw EJxError(seClientClosed);
  if (value == GetIsSecure()) return;
  if (!value) {
    connection_->SetIsSecure(false);
    return;
  }
  TJxSSLSecurityOptions& so = *securityOptions_;
  TJxSecurityOptions o;
  // The name the certificate must carry: the one asked for, else the host
  // connected to. It goes into server_name unless it is an address.
  const std::string expected = !so.ServerName.empty() ? so.ServerName : hostName_;
  if (!expected.empty() && ParseIPAddress(expected).empty()) {
    auto* sni = helloExtensions_->FindOrAdd<TTLSServerNameExtension>();
    // The extension outlives the connection, so without this check securing a second connection to
    // the same host would list the name twice.
    bool present = false;
    for (const auto& n : sni->ServerNames) present = present || n == expected;
    if (!present) sni->ServerNames.push_back(expected);
  }
  o.HostName = expected;
  o.Protocols = protocols_;
  o.CipherAlgorithms = cipherSuites_->ToArray();
  o.Compression = compression_;
  o.IgnoreServerCertificateConstraints = so.IgnoreServerCertificateConstraints;
  o.IgnoreServerCertificateInsecurity = so.IgnoreServerCertificateInsecurity;
  o.IgnoreServerCertificateValidity = so.IgnoreServerCertificateValidity;
  o.TrustSelfSignedCertificate = so.TrustSelfSignedCertificate;
  o.TrustServerCertificate = so.TrustServerCertificate;
  o.UseClientInitiatedRenegotiation = so.UseClientInitiatedRenegotiation;
  // Passed as bare pointers, not copies, so both collections must outlive the connection's use of
  // them.
  o.ClientHelloExtensions = helloExtensions_.get();
  o.ServerHelloExtensions = serverHelloExtensions_.get();
  o.DisableInsertEmptyFragment = disableInsertEmptyFragment_;
  o.DisableCloseSocketOnShutdownAlert = disableCloseSocketOnShutdownAlert_;
  o.MinDHKeySize = minDHKeySize_;
  o.BackgroundReceive = o.BackgroundProcessing = backgroundReceive_;
  // Widened before multiplying: 3000000 seconds is 3000000000 ms, which does not fit into 32 bits.
  // A timeout of 0, or a product above kNoTimeout, becomes kNoTimeout.
  const int64_t ms = static_cast<int64_t>(timeout_) * 1000;
  o.ReceiveTimeout = timeout_ == 0 || ms > TCustomSecureConnection::kNoTimeout ? TCustomSecureConnection::kNoTimeout
                                                                              : static_cast<int32_t>(ms);
  o.SessionInfo = sessionInfo_.get();
  // SetSessionInfo turns the resumption switch on itself, so this takes effect when the switch was
  // turned off again afterwards. TLS 1.3 is exempt because it does not resume through the session
  // ticket extension.
  if (sessionInfo_ && sessionInfo_->Protocol != TJxSSLProtocol::spTls13 && !so.GetUseSecureSessionResumption())
    sessionInfo_->SetResumable(false);
  // Repeats the test made at connect time, since the certificate name may be changed while the
  // connection is still plain.
  if (storage_ != nullptr && !certName_.empty()) {
    TJxCertificate* c = storage_->GetCertificates()->FindCertificate(certName_);
    if (c != nullptr && !c->GetKey()->GetIsPrivate()) throw EJxError(seCertificateMustBePrivate);
  }
  // Set only when there is a possible source. The choice is made when the server asks, from the
  // client's state at that moment.
  if (storage_ != nullptr || certificate_)
    o.OnCertificateRequest = [this](TObject*, const std::vector<TBytes>& authorities, TJxTlsCertificateList& chain) {
      SelectClientCertificate(authorities, chain);
    };
  // The certificate object wins over the name. A name that finds nothing leaves the option unset
  // rather than failing.
  if (caCertificate_) {
    o.CACertificate = TJxTlsX509Certificate::Wrap(caCertificate_.get());
  } else if (storage_ != nullptr && !caCertName_.empty()) {
    if (TJxCertificate* ca = storage_->GetCertificates()->FindCertificate(caCertName_))
      o.CACertificate = TJxTlsX509Certificate::Wrap(ca);
  }
  if (storage_ != nullptr && so.TrustStorageCertificates) o.TrustedStorage = storage_;
  o.OnRemoteCertificateValidation = [this](TObject*, const TJxTlsCertificate* remote,
                                           const TJxTlsCertificateList& chain, TJxCertificateStatusSet& status) {
    if (!OnServerCertificateValidation) return;
    // Holds borrowed pointers into the chain, valid for the handler's call. Entries for which
    // X509Of gives null are left out, so the list can be shorter than the chain.
    std::vector<TJxCertificate*> list;
    for (const auto& c : chain)
      if (TJxCertificate* x = X509Of(c.get())) list.push_back(x);
    OnServerCertificateValidation(this, X509Of(remote), list, status);
  };
  if (!so.DisableCRLValidation) {
    // Captured by value, so changing AllowLoadCRLByHttp later does not affect this connection;
    // storage_ and OnObtainCRL are read at each call. A download needs both this switch and the
    // caller's allowDownload.
    const bool http = so.AllowLoadCRLByHttp;
    o.OnObtainCRL = [this, http](TJxCertificate* sender, TJxCertificate* issuer, TJxGeneralNames& names, bool update,
                                 bool allowDownload) {
      return TJxCRLList::ObtainCRL(sender, issuer, storage_, update, names, OnObtainCRL, allowDownload && http);
    };
  }
  // Has to precede SetIsSecure(true), which starts securing the connection with these options.
  connection_->AssignOptions(o);
  connection_->SetIsSecure(true);
}

bool TJxSSLClient::GetIsSecure() const { return connection_ && connection_->IsSecure(); }

void TJxSSLClient::Renegotiate() {
  if (!GetConnected() || !GetIsSecure()) return;
  connection_->Renegotiate();
}

// A closed connection still counts as readable while it holds received data, so what came in
// before the close is not lost.
bool TJxSSLClient::ClosedForReading() const {
  return !connection_ || (!connection_->GetConnected() && !connection_->HasData());
}

int32_t TJxSSLClient::Read(uint8_t* buffer, int32_t count) {
  // Reading after the end gives 0 instead of an exception, also when there never was a connection.
  if (ClosedForReading()) return 0;
  return connection_->Read(buffer, count);
}

int32_t TJxSSLClient::ReadNoWait(uint8_t* buffer, int32_t count) {
  if (ClosedForReading()) return 0;
  return connection_->ReadNoWait(buffer, count);
}

int32_t TJxSSLClient::Write(const uint8_t* buffer, int32_t count) {
  // Unlike reading, writing depends on the connection alone: buffered incoming data does not
  // matter once it is closed.
  if (!GetConnected()) return 0;
  return connection_->Write(buffer, count);
}

bool TJxSSLClient::WaitForData(int32_t timeoutMs) {
  if (ClosedForReading()) return false;
  return connection_->WaitForData(timeoutMs);
}

// Takes a copy of the session and narrows the client to its suite, compression and protocol, since
// a session resumes only under its own parameters. These settings stay in force for later
// connections until they are set again.
void TJxSSLClient::SetSessionInfo(const TJxSSLSessionInfo* value) {
  if (value == nullptr) throw EJxError(seInvalidInputArgs);
  if (!sessionInfo_) sessionInfo_ = std::make_unique<TJxSSLSessionInfo>();
  value->AssignTo(*sessionInfo_);
  sessionInfo_->Resumable = true;
  SetCipherSuites({sessionInfo_->CipherAlgorithm});
  SetCompression(sessionInfo_->Compression ? TJxCompression::csRequired : TJxCompression::csNone);
  SetProtocols(ProtocolBit(sessionInfo_->Protocol));
  SetDisableInsertEmptyFragment(sessionInfo_->DisableInsertEmptyFragment);
  // TLS 1.3 offers its tickets through pre_shared_key, so the session ticket extension is prepared
  // only for earlier versions.
  if (sessionInfo_->Protocol != TJxSSLProtocol::spTls13) {
    securityOptions_->SetUseSecureSessionResumption(true);
    auto* ticket = helloExtensions_->Find<TTLSSessionTicketExtension>();
    if (ticket == nullptr) throw EJxError(seMissingExtension);
    // The first stored ticket is used. Without one the field is set empty, which also clears a
    // ticket left from an earlier session.
    ticket->Ticket = sessionInfo_->Tickets.Count() > 0 ? sessionInfo_->Tickets.Items(0)->Ticket : TBytes();
  }
}

namespace {

// Gives null when there is no connection or no controller yet; callers treat that as no session.
THandshakeLayer* LiveLayer(TCustomSecureConnection* c) {
  if (c == nullptr || c->Controller() == nullptr) return nullptr;
  return c->Controller()->RecordLayer().HandshakeLayer();
}

}  // namespace

std::unique_ptr<TJxSSLSessionInfo> TJxSSLClient::GetSessionInfo() const {
  THandshakeLayer* layer = LiveLayer(connection_.get());
  if (layer == nullptr) return nullptr;
  // Held during the copy so that record layer work under the same lock cannot change the session
  // halfway through. The caller owns the result, which stays valid after the connection is gone.
  std::lock_guard<std::recursive_mutex> g(connection_->Controller()->RecordLayer().ProtectLock());
  auto copy = std::make_unique<TJxSSLSessionInfo>();
  layer->SessionInfo().AssignTo(*copy);
  return copy;
}

bool TJxSSLClient::SessionResumed() const {
  // The cast gives null both for a missing layer and for one of another type, so either case reads
  // as not resumed.
  const auto* layer = dynamic_cast<const TClientHandshakeLayer*>(LiveLayer(connection_.get()));
  return layer != nullptr && layer->SessionResumed();
}

std::exception_ptr TJxSSLClient::GetLastException() const {
  return connection_ ? connection_->GetLastError() : nullptr;
}

void TJxSSLClient::AssignOptions(const TJxSSLClientOptions& options) {
  // Checked up front, so a secure client is refused before any option has been applied.
  CheckNotSecure();
  SetCipherSuites(options.CipherSuites);
  SetProtocols(options.Protocols);
  // A storage different from the current one disconnects a plain connection as well.
  SetStorage(options.Storage);
  SetCertName(options.ClientCertificateName);
  SetCACertName(options.CACertificateName);
  TJxSSLSecurityOptions& so = *securityOptions_;
  so.AllowLoadCRLByHttp = options.AllowLoadCRLByHttp;
  so.DisableCRLValidation = options.DisableCRLValidation;
  so.IgnoreServerCertificateConstraints = options.IgnoreServerCertificateConstraints;
  so.IgnoreServerCertificateInsecurity = options.IgnoreServerCertificateInsecurity;
  so.IgnoreServerCertificateValidity = options.IgnoreServerCertificateValidity;
  so.TrustSelfSignedCertificate = options.TrustSelfSignedCertificate;
  so.TrustServerCertificate = options.TrustServerCertificate;
  so.TrustStorageCertificates = options.TrustStorageCertificates;
  so.UseClientInitiatedRenegotiation = options.UseClientInitiatedRenegotiation;
  so.ServerName = options.ServerName;
  so.SetUseSecureSessionResumption(options.UseSecureSessionResumption);
  SetDisableInsertEmptyFragment(options.DisableInsertEmptyFragment);
  OnServerCertificateValidation = options.OnServerCertificateValidation;
  OnObtainCRL = options.OnObtainCRL;
  // The options' extensions are merged last and therefore win over the switches above: with
  // resumption off but a ticket extension in the options, the ticket extension is put back. Types
  // missing from the options stay as they are in the client.
  TTLSHelloExtensions& source = const_cast<TJxSSLClientOptions&>(options).HelloExtensions();
  for (int i = 0; i < source.Count(); ++i) {
    TTLSHelloExtension* e = source.Items(i);
    TTLSHelloExtension* mine = helloExtensions_->FindByType(e->GetExtensionType());
    if (mine == nullptr) {
      auto fresh = e->CreateSame();
      // The raw pointer is taken before the move, which leaves fresh null while the object lives
      // on in the collection.
      mine = fresh.get();
      helloExtensions_->Add(std::move(fresh));
    }
    e->AssignTo(*mine);
  }
}

// Works through the target's setters, so a connected target is refused with an exception.
// Certificate objects, session info and event handlers are not copied.
void TJxSSLClient::AssignTo(TJxSSLClient& d) const {
  d.SetBindAddress(bindAddress_);
  d.SetHostName(hostName_);
  d.SetPort(port_);
  d.SetTimeout(timeout_);
  d.SetIPVersion(ipVersion_);
  d.SetCipherSuites(cipherSuites_->ToArray());
  d.SetCompression(compression_);
  d.SetProtocols(protocols_);
  d.SetDisableInsertEmptyFragment(disableInsertEmptyFragment_);
  d.SetDisableCloseSocketOnShutdownAlert(disableCloseSocketOnShutdownAlert_);
  d.SetMinDHKeySize(minDHKeySize_);
  d.SetEventsCallMode(eventsCallMode_);
  // Passes the bare pointer even when this client owns the storage, so the owner has to outlive
  // the target's use of it.
  d.SetStorage(storage_);
  d.SetCertName(certName_);
  d.SetCACertName(caCertName_);
  httpOptions_->AssignTo(*d.httpOptions_);
  proxyOptions_->AssignTo(*d.proxyOptions_);
  // Points the target back at its own proxy options, so that it cannot end up using the source's.
  d.httpOptions_->ProxyOptions = d.proxyOptions_.get();
  d.securityOptions_->Assign(*securityOptions_);
}

// Follows the steps of DoConnect, but the caller's two callbacks carry the bytes instead of a
// socket. Host and port are not checked and the connect events are not raised. SetIsSecure still
// takes hostName_ as the expected name when no ServerName is set.
void TJxSSLClientUtils::ConnectOverLink(TJxSSLClient& client, TSecureConnection::TReceiveEvent onReceive,
                                        TSecureConnection::TSendEvent onSend) {
  client.CheckCertificates();
  if (client.eventsCallMode_ == TJxEventCallMode::ecAsynchronous && client.onAsyncReceive_)
    StartAsyncEventProcessor();
  client.connection_.reset();
  auto link = std::make_unique<TSecureConnection>();
  TSecureConnection* c = link.get();
  client.connection_ = std::move(link);
  try {
    client.PrepareConnection(*c);
    // Both callbacks are in place before Open, so the link can move data from the moment it opens.
    c->OnReceiveDataFromSource = std::move(onReceive);
    c->OnSendDataToTarget = std::move(onSend);
    c->Open(nullptr);
    if (client.onAsyncReceive_) client.SetOnAsyncReceive(client.onAsyncReceive_);
  } catch (...) {
    client.connection_.reset();
    throw;
  }
}

}  // namespace zq
