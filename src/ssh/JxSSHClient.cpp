// The SSH client component and its options (see JxSSHClient.h).
#include "ssh/JxSSHClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxRNG.h"
#include "pki/JxKey.h"
#include "pki/JxStorage.h"
#include "ssh/JxSSHChannel.h"
#include "ssh/JxSSHChannelForwarding.h"
#include "support/NumText.h"
#include "transport/ZqVioTcp.h"
#include "support/ProcessLocks.h"
#include "support/ZqWait.h"

namespace zq {

// --- options ---------------------------------------------------------------------------

TJxSSHClientOptions::TJxSSHClientOptions(TJxSSHClient* owner) : owner_(owner) {
  // The setters reach the client through owner_ without testing it again, so a null owner is
  // refused here, once.
  if (owner_ == nullptr) throw EJxError(seInvalidInputArgs);
}

// Change calls this after it has found the new value to differ, so storing an equal value while
// connected passes without an error.
void TJxSSHClientOptions::CheckInactive() const { owner_->CheckInactive(); }

// The owner is left out of the copy: an options object stays bound to the client it was made for.
void TJxSSHClientOptions::Assign(const TJxSSHClientOptions& source) {
  if (&source == this) return;
  rekeyLimit_ = source.rekeyLimit_;
  serverAliveCountMax_ = source.serverAliveCountMax_;
  serverAliveInterval_ = source.serverAliveInterval_;
  bindAddress_ = source.bindAddress_;
  tcpKeepAlive_ = source.tcpKeepAlive_;
  ipVersion_ = source.ipVersion_;
  clientVersion_ = source.clientVersion_;
  msgIgnoreRate_ = source.msgIgnoreRate_;
  socketReceiveBufferSize_ = source.socketReceiveBufferSize_;
  socketSendBufferSize_ = source.socketSendBufferSize_;
}

// Brings the text to one form before it is stored: " 512m " becomes "512M". Whatever follows the
// unit letter is cut, so "1gb", if ParseSize takes it, is kept as "1G".
void TJxSSHClientOptions::SetRekeyLimit(std::string_view value) {
  std::string text(TrimControlChars(value));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The result is dropped; the call is here for its exception, which must come before Change so
  // that the old value survives a bad text.
  ParseSize(text);  // raises for a text that is no size
  // The letters are tried in the order G, M, K, and the first one found decides where the text is
  // cut, wherever it stands. A text with none of them is kept whole.
  for (const char letter : {'G', 'M', 'K'}) {
    const size_t at = text.find(letter);
    if (at != std::string::npos) {
      text.resize(at + 1);
      break;
    }
  }
  // The comparison sees the normalised text, so setting "1g" over a stored "1G" is no change and
  // is accepted even while connected.
  Change(rekeyLimit_, text);
}

void TJxSSHClientOptions::SetServerAliveCountMax(int32_t value) { Change(serverAliveCountMax_, value); }

void TJxSSHClientOptions::SetServerAliveInterval(int32_t value) { Change(serverAliveInterval_, value); }

void TJxSSHClientOptions::SetBindAddress(std::string_view value) {
  Change(bindAddress_, std::string(TrimControlChars(value)));
}

void TJxSSHClientOptions::SetTCPKeepAlive(bool value) { Change(tcpKeepAlive_, value); }

void TJxSSHClientOptions::SetIPVersion(TIPVersion value) { Change(ipVersion_, value); }

void TJxSSHClientOptions::SetClientVersion(std::string_view value) { Change(clientVersion_, std::string(value)); }

void TJxSSHClientOptions::SetMsgIgnoreRate(int32_t value) {
  // Widened to 64 bits before the sign is turned, because the negative of the smallest int32_t
  // does not fit in 32 bits. Examples: 150 gives 49, -5 gives 5, 101 gives 0.
  Change(msgIgnoreRate_, static_cast<int32_t>((value < 0 ? -int64_t{value} : int64_t{value}) % 101));
}

// Stored without the inactive check, since a buffer size may change on a live connection. Zero or
// less is stored too but leaves the socket as it is, here and in DoConnect.
void TJxSSHClientOptions::SetSocketReceiveBufferSize(int32_t value) {
  socketReceiveBufferSize_ = value;
  if (value <= 0) return;
  // A null transport or one of another kind, such as a tunnel, gives a null cast; the value is
  // then just kept for the next DoConnect over TCP.
  if (auto* tcp = dynamic_cast<TZqVioTcp*>(owner_->Transport()); tcp != nullptr && owner_->GetConnected())
    tcp->SetReceiveBufferSize(value);
}

// Works as the receive size does: the value is stored first, then passed to the socket if it is
// above 0 and a TCP connection is up.
void TJxSSHClientOptions::SetSocketSendBufferSize(int32_t value) {
  socketSendBufferSize_ = value;
  if (value <= 0) return;
  if (auto* tcp = dynamic_cast<TZqVioTcp*>(owner_->Transport()); tcp != nullptr && owner_->GetConnected())
    tcp->SetSendBufferSize(value);
}

// --- client ----------------------------------------------------------------------------

TJxSSHClient::TJxSSHClient()
    : ciphersClient_(std::make_unique<TJxSSHCiphers>(this)),
      ciphersServer_(std::make_unique<TJxSSHCiphers>(this)),
      hmacAlgorithms_(std::make_unique<TJxSSHHMacAlgorithms>(this)),
      keyExchangeAlgorithms_(std::make_unique<TJxSSHKeyExchangeAlgorithms>(this)),
      hostKeyAlgorithms_(std::make_unique<TJxSSHHostKeyAlgorithms>(this)),
      clientInfo_(std::make_unique<TJxSSHClientInfo>()),
      options_(std::make_unique<TJxSSHClientOptions>(this)),
      httpOptions_(std::make_unique<THttpOptions>()),
      proxyOptions_(std::make_unique<TProxyOptions>()),
      flows_(std::make_unique<TListRWFlows>()) {
  using SA = TJxSymmetricAlgorithm;
  // Both directions start with the same six ciphers, the CTR modes ahead of the GCM modes and
  // ChaCha20-Poly1305.
  for (TJxSSHCiphers* list : {ciphersClient_.get(), ciphersServer_.get()})
    for (SA c : {SA::saAES256_ctr, SA::saAES192_ctr, SA::saAES128_ctr, SA::saAES256_gcm, SA::saAES128_gcm,
                 SA::saChacha20Poly1305})
      list->Add(c);
  hmacAlgorithms_->Add(TJxHMACAlgorithm::hmacSHA2_256);
  hmacAlgorithms_->Add(TJxHMACAlgorithm::hmacSHA2_512);
  using KE = TJxKeyExchangeAlgorithm;
  for (KE k : {KE::keCurve25519Sha256, KE::keECDHSha2Nistp521, KE::keECDHSha2Nistp384, KE::keECDHSha2Nistp256,
               KE::keDHExchSha256, KE::keDHGroup16Sha512, KE::keDHGroup18Sha512, KE::keDHGroup14Sha256})
    keyExchangeAlgorithms_->Add(k);
  hostKeyAlgorithms_->Add(TJxAsymmetricAlgorithm::aaRSA);
  hostKeyAlgorithms_->Add(TJxAsymmetricAlgorithm::aaEC);
  // The HTTP options refer to this client's own proxy options, so one set of proxy settings serves
  // both kinds of transport. Assign has to restore this link.
  httpOptions_->SetProxyOptions(proxyOptions_.get());
  // Editing a list while connected is refused (after the fact, as the
  // lists tell their changes only once made).
  const auto check = [this](TJxCollection*) { CheckInactive(); };
  // Hooked up after the defaults are in, so that filling the lists above does not run the check.
  ciphersClient_->OnChanged = check;
  ciphersServer_->OnChanged = check;
  hmacAlgorithms_->OnChanged = check;
  keyExchangeAlgorithms_->OnChanged = check;
  hostKeyAlgorithms_->OnChanged = check;
}

TJxSSHClient::~TJxSSHClient() {
  std::vector<TObject*> clients;
  {
    // The list is copied and the lock released before the loop, because UnregisterClient takes the
    // same non-recursive mutex and would deadlock under it.
    std::lock_guard<std::mutex> guard(clientsLock_);
    clients = clients_;
  }
  for (TObject* client : clients) {
    // Channels are told to let go of the client themselves; other registered objects are simply
    // struck from the registry.
    if (auto* channel = dynamic_cast<TJxSSHCustomChannel*>(client); channel != nullptr)
      channel->SetClient(nullptr);
    else
      TJxClientUtils::UnregisterClient(*this, client);
  }
  // DoDisconnect is called directly, so BeforeDisconnect and the registered handlers do not run
  // for a client being destroyed. The catch is needed because an exception leaving a destructor
  // ends the process.
  try {
    DoDisconnect();
  } catch (...) {
  }
  // The handlers capture this client. They are removed before the members are destroyed, so a list
  // that reports a change while it is torn down cannot call into a half-destroyed client.
  for (TJxCollection* list : std::initializer_list<TJxCollection*>{
           ciphersClient_.get(), ciphersServer_.get(), hmacAlgorithms_.get(), keyExchangeAlgorithms_.get(),
           hostKeyAlgorithms_.get()})
    list->OnChanged = nullptr;
}

// Copies through the setters, so their rules hold here too: on a connected client a differing host
// name, for example, raises seClientOpened.
void TJxSSHClient::Assign(const TJxSSHClient& source) {
  if (&source == this) return;
  SetCiphersClient(*source.ciphersClient_);
  SetCiphersServer(*source.ciphersServer_);
  SetHMACAlgorithms(*source.hmacAlgorithms_);
  SetKeyExchangeAlgorithms(*source.keyExchangeAlgorithms_);
  SetHostKeyAlgorithms(*source.hostKeyAlgorithms_);
  SetAuthentication(source.authentication_);
  SetOptions(*source.options_);
  SetHttpOptions(*source.httpOptions_);
  SetProxyOptions(*source.proxyOptions_);
  // Sets the link back to this client's own proxy options, whatever the HTTP options' Assign did
  // with it. A pointer to the source's options would dangle once the source is gone.
  httpOptions_->SetProxyOptions(proxyOptions_.get());
  SetHostName(source.hostName_);
  SetPort(source.port_);
  SetUser(source.user_);
  SetPassword(source.password_);
  SetTimeout(source.timeout_);
  SetKeyStorage(source.keyStorage_);
  SetPrivateKeyName(source.privateKeyName_);
  SetHostKeyName(source.hostKeyName_);
  SetKnownHostKeyName(source.knownHostKeyName_);
}

void TJxSSHClient::CheckInactive() {
  // A connection that has closed by itself counts as not connected, so settings can be changed
  // again without calling Disconnect first.
  if (GetConnected()) throw EJxError(seClientOpened);
}

void TJxSSHClient::SetCompressionClient(TJxCompression value) { Change(compressionClient_, value); }
void TJxSSHClient::SetCompressionServer(TJxCompression value) { Change(compressionServer_, value); }
void TJxSSHClient::SetAuthentication(TJxSSHAuthentication value) { Change(authentication_, value); }
void TJxSSHClient::SetHostName(std::string_view value) { Change(hostName_, std::string(TrimControlChars(value))); }
void TJxSSHClient::SetPort(int32_t value) { Change(port_, value); }
void TJxSSHClient::SetUser(std::string_view value) { Change(user_, std::string(TrimControlChars(value))); }
void TJxSSHClient::SetPassword(std::string_view value) { Change(password_, std::string(TrimControlChars(value))); }
void TJxSSHClient::SetTimeout(int32_t value) { Change(timeout_, value); }
void TJxSSHClient::SetPrivateKeyName(std::string_view value) { Change(privateKeyName_, std::string(value)); }
void TJxSSHClient::SetHostKeyName(std::string_view value) { Change(hostKeyName_, std::string(value)); }
void TJxSSHClient::SetKnownHostKeyName(std::string_view value) { Change(knownHostKeyName_, std::string(value)); }
// Compares the pointers, not the keys: setting the same object again does nothing, even if its key
// data has changed since.
void TJxSSHClient::SetPrivateKey(TJxKey* value) { Change(privateKey_, value); }

void TJxSSHClient::SetKeyStorage(TJxStorage* value) {
  if (value == keyStorage_) return;
  // Unlike the setters built on Change, this one disconnects instead of refusing. The disconnect
  // and its events run while keyStorage_ still names the old storage.
  SetConnected(false);
  keyStorage_ = value;
}

bool TJxSSHClient::GetConnected() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The connection object can outlast its session, for instance when the server closes it, so its
  // presence alone does not mean connected.
  return connection_ && !connection_->IsClosed();
}

// The lock is held through the whole change, events included. It is recursive, so GetConnected
// below and handlers that call back on this thread do not block.
void TJxSSHClient::SetConnected(bool value) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Asking for the state the client is already in does nothing and raises no event.
  if (GetConnected() == value) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    // Forgets a key accepted during an earlier connect, so that the retry below can rely only on
    // one accepted in this call.
    keyAccepted_ = false;
    try {
      DoConnect();
    } catch (const EJxError& e) {
      // A key accepted during a failed attempt is expected by the second,
      // unless the failure was the login itself.
      if (GetConnected() || !keyAccepted_ || e.ErrorCode() == seAuthenticationFailed) throw;
      // keyAccepted_ is still set, so this attempt takes acceptedServerKey_ as the expected key.
      // There is no third attempt: a failure here goes to the caller, and BeforeConnect is not
      // raised again.
      DoConnect();
    }
    // Registered objects are told before the owner's AfterConnect, so they have already reacted
    // when that event runs.
    NotifyClients(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    // The owner and then the registered objects hear of the disconnect while the connection still
    // exists, so they can finish their work over it. AfterDisconnect comes from the connection's
    // own callback set in DoConnect.
    if (BeforeDisconnect) BeforeDisconnect(this);
    NotifyClients(false);
    DoDisconnect();
  }
}

namespace {

// Guards gHttpFactory, which the clients of the process share and may read from several threads.
std::mutex gHttpFactoryLock;
const TProcessLockEntry kHttpFactoryLockEntry(gHttpFactoryLock, TProcessLockRank::SshHttpTransportFactory);

// The host-key list with the names of the expected key's type first: a
// server with several host keys then shows the one the client knows,
// instead of failing the check with another.
std::string PreferKeyType(const std::string& list, TJxKey& key) {
  // Splits the list in two and joins it again, keeping the order within each part. For an EC key
  // named ecdsa-sha2-nistp256, the list "rsa-sha2-512,ecdsa-sha2-nistp256,rsa-sha2-256" becomes
  // "ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256".
  std::vector<std::string> first, rest;
  const TJxAsymmetricAlgorithm algorithm = key.GetAlgorithm();
  // For EC keys the curve is part of the SSH name, so the exact name is compared; matching on the
  // algorithm alone would move the other curves forward as well.
  const std::string own =
      algorithm == TJxAsymmetricAlgorithm::aaEC ? CipherFactory::KeyTypeToSSHName(algorithm, key.GetECName()) : "";
  size_t start = 0;
  // The start may equal the length, for an empty list or one ending in a comma; substr then yields
  // an empty name, which is dropped when joining.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool match = false;
    if (!name.empty()) {
      if (algorithm == TJxAsymmetricAlgorithm::aaEC)
        match = name == own;
      else
        try {
          // Several signature names can belong to one RSA key, so the algorithm is compared here.
          // A name the lookup does not know raises, counts as no match and keeps its place among
          // the rest.
          match = CipherFactory::SSHNameToAsymmetricAlgorithm(name) == algorithm;
        } catch (const EJxError&) {
        }
    }
    (match ? first : rest).push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string joined;
  for (const auto* part : {&first, &rest})
    for (const std::string& name : *part) {
      // Skipping empty names keeps stray commas out of the result.
      if (name.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += name;
    }
  return joined;
}
TJxSSHClient::THttpTransportFactory gHttpFactory;

}  // namespace

void TJxSSHClient::SetHttpTransportFactory(THttpTransportFactory factory) {
  std::lock_guard<std::mutex> guard(gHttpFactoryLock);
  gHttpFactory = std::move(factory);
}

std::unique_ptr<TZqVio> TJxSSHClient::CreateTransport() {
  const std::string host = hostName_.empty() ? std::string("localhost") : hostName_;
  if (httpOptions_->Enabled) {
    THttpTransportFactory factory;
    {
      std::lock_guard<std::mutex> guard(gHttpFactoryLock);
      // Copied under the lock and called after it is released, so a slow factory does not hold up
      // other clients, and one that sets the factory itself does not deadlock.
      factory = gHttpFactory;
    }
    if (!factory)
      throw EJxError("SSH connections through the HTTP tunnel are not available in this build", seInternalError);
    return factory(httpOptions_.get(), proxyOptions_.get(), host, port_, options_->IPVersion());
  }
  return std::make_unique<TZqVioTcp>(proxyOptions_.get(), userAgent_, host, port_, options_->IPVersion());
}

TJxKey* TJxSSHClient::FindKey(const std::string& name) {
  // A missing storage or an empty name means no key rather than an error; the callers then go on
  // without one.
  if (keyStorage_ == nullptr || name.empty()) return nullptr;
  return keyStorage_->GetKeys()->FindKey(name);
}

void TJxSSHClient::DoConnect() {
  const std::string host = hostName_.empty() ? std::string("localhost") : hostName_;
  // The default is written back to the property, so Port() reads 22 after a connect with 0.
  if (port_ == 0) port_ = kDefaultPort;
  // The storage is required even when PrivateKey is set or the login uses a password. These checks
  // come before the old connection is dropped and a new transport is made.
  if (keyStorage_ == nullptr) throw EJxError(seStorageNoSet);
  if (user_.empty()) throw EJxError(seEmptyUsername);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Clears what a connection that closed by itself left behind. The connection goes before the
  // transport because it runs over it.
  connection_.reset();
  transport_.reset();
  transport_ = CreateTransport();
  // The handshake and login get the client's time-out as one deadline (an
  // enclosing, earlier one still wins): a server that trickles bytes does
  // not hold the connect past it.
  TWaitDeadline handshakeDeadline(DeadlineAfter(timeout_));
  try {
    transport_->SetTimeout(timeout_);
    // Sends never block for good: a server that stops reading ends a write
    // (the receiving thread's too) within the time-out.
    transport_->SetSendTimeout(timeout_);
    transport_->Connect();
    // The socket settings apply to a plain TCP transport; a transport of another class from the
    // tunnel factory is used as it comes.
    if (auto* tcp = dynamic_cast<TZqVioTcp*>(transport_.get()); tcp != nullptr) {
      TJxSSHConnectionInfoUtils::SetTcpConnection(*clientInfo_, tcp);
      const int keepAlive = options_->TCPKeepAlive() ? 1 : 0;
      ::setsockopt(tcp->GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
      if (options_->SocketReceiveBufferSize() > 0) tcp->SetReceiveBufferSize(options_->SocketReceiveBufferSize());
      if (options_->SocketSendBufferSize() > 0) tcp->SetSendBufferSize(options_->SocketSendBufferSize());
    }

    TJxSSHConnectionInfoUtils::SetClientCiphers(*clientInfo_, *ciphersClient_);
    TJxSSHConnectionInfoUtils::SetServerCiphers(*clientInfo_, *ciphersServer_);
    TJxSSHConnectionInfoUtils::SetMacAlgorithms(*clientInfo_, *hmacAlgorithms_);
    TJxSSHConnectionInfoUtils::SetUser(*clientInfo_, user_);

    TSshConnectionParameters p;
    p.ClientInfo = clientInfo_.get();
    p.HostKeyAlgorithms = hostKeyAlgorithms_->GetSignatureNames();
    p.Random = JxRandomGenerator();
    if (!p.Random) throw Exception("Internal Error");
    p.KeyExchangeAlgorithms = keyExchangeAlgorithms_->GetAsString();
    p.CompressionClientToServer = p.CompressionServerToClient = "none";
    p.Authentication = authentication_;
    p.User = user_;
    p.Password = password_;
    // The keys of the storage are copied: the connection's threads use them
    // for its whole life, whatever the storage does with its lists.
    std::unique_ptr<TJxKey> expected;
    // SetConnected clears keyAccepted_ before the first attempt, so this branch serves the retry,
    // and the accepted key then wins over a stored one.
    if (keyAccepted_ && acceptedServerKey_) {
      p.ExpectedHostKey = acceptedServerKey_.get();
    } else if (TJxKey* stored = FindKey(hostKeyName_.empty() ? host : hostKeyName_); stored != nullptr) {
      // A stored key that is not ready fails the connect here, before the connection is made,
      // instead of being passed over as if no key were known.
      stored->CheckReady();
      // Kept in a member because the parameters carry a bare pointer, which the connection still
      // uses after this method has returned.
      expectedHostKey_ = std::make_unique<TJxKey>();
      expectedHostKey_->Assign(*stored);
      p.ExpectedHostKey = expectedHostKey_.get();
    }
    if (privateKey_ != nullptr) {
      // Used without a copy, so the owner of the key must keep it alive and unchanged as long as
      // the connection lives.
      p.PrivateKey = privateKey_;
    } else if (TJxKey* stored = FindKey(privateKeyName_.empty() ? user_ : privateKeyName_); stored != nullptr) {
      // Reached with the user name as key name when PrivateKeyName is empty: user "bob" looks for
      // a key called "bob".
      stored->CheckReady();
      storedPrivateKey_ = std::make_unique<TJxKey>();
      storedPrivateKey_->Assign(*stored);
      p.PrivateKey = storedPrivateKey_.get();
    }
    // An expected key decides the order of the host key types; failing that, the known key does.
    // The known key is not made the expected one, so the server's key still goes through
    // OnServerKeyValidate.
    if (p.ExpectedHostKey != nullptr) {
      p.HostKeyAlgorithms = PreferKeyType(p.HostKeyAlgorithms, *p.ExpectedHostKey);
    } else if (TJxKey* known = knownHostKeyName_.empty() ? nullptr : FindKey(knownHostKeyName_); known != nullptr) {
      // Only an order: a key that cannot be read is left to the check.
      try {
        known->CheckReady();
        p.HostKeyAlgorithms = PreferKeyType(p.HostKeyAlgorithms, *known);
      } catch (const std::exception&) {
      }
    }
    p.RekeyLimit = RekeyLimitFromText(options_->RekeyLimit());
    p.ServerAliveCountMax = options_->ServerAliveCountMax();
    p.ServerAliveInterval = options_->ServerAliveInterval();
    p.ClientVersion = options_->ClientVersion();
    p.IgnoreMessageRate = options_->MsgIgnoreRate();
    p.IPVersion = options_->IPVersion();
    // Connected only if a handler is set by now: one first assigned after the connect is not
    // called until the next connection. AfterDisconnect below is tested when it fires, so it can
    // be set later.
    if (OnBanner) p.OnBanner = [this](TObject*, const std::string& banner) { OnBanner(this, banner); };
    p.OnServerKeyValidate = [this](TObject*, TJxKey& key, bool& accept) { DoServerKeyValidate(key, accept); };
    p.OnDisconnect = [this](TObject*) {
      if (AfterDisconnect) AfterDisconnect(this);
    };
    p.OnIncomingChannel = [this](const TChannelRequest& request) { HandleIncomingChannel(request); };
    if (OnAuthenticationPrompt)
      p.OnAuthenticationPrompt = [this](TObject*, const std::string& name, const std::string& instruction,
                                        const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                                        std::vector<std::string>& responses) {
        OnAuthenticationPrompt(this, name, instruction, prompts, echo, responses);
      };

    connection_ = std::make_unique<TSsh2Connection>(p);
    // Published before Connect because the server may open a forwarded channel as soon as the
    // receiving thread runs, and HandleIncomingChannel refuses it while this pointer is null.
    incomingConnection_.store(connection_.get());
    try {
      connection_->Connect(transport_.get());
    } catch (...) {
      incomingConnection_.store(nullptr);
      connection_.reset();
      throw;
    }
  } catch (...) {
    // Also covers failures before the connection was made; after the inner catch, clearing again
    // does no harm. The client info drops its pointer to the socket before the transport that owns
    // it is freed. keyAccepted_ is left as it is, as the retry depends on it.
    incomingConnection_.store(nullptr);
    connection_.reset();
    TJxSSHConnectionInfoUtils::SetTcpConnection(*clientInfo_, nullptr);
    transport_.reset();
    throw;
  }
}

void TJxSSHClient::DoDisconnect() {
  // The pumps of remote forwarding stop while their connection still
  // exists; a flow the receiving thread adds meanwhile goes after it.
  flows_->Clear();
  std::unique_ptr<TSsh2Connection> connection;
  std::unique_ptr<TZqVio> transport;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // From here on an incoming channel finds no connection and is refused.
    incomingConnection_.store(nullptr);
    // Moving both into locals makes the client read as not connected at once, before the slower
    // closing below.
    connection = std::move(connection_);
    transport = std::move(transport_);
  }
  if (connection) {
    // Tell the server before the transport goes, so it does not log a lost
    // connection.
    try {
      // The message may fail on a link that is already dead; that must not keep the rest from
      // being freed.
      connection->Disconnect("");
    } catch (...) {
    }
  }
  connection.reset();
  flows_->Clear();
  // The client info lets go of the socket before the transport is freed, which comes last because
  // the connection ran over it.
  TJxSSHConnectionInfoUtils::SetTcpConnection(*clientInfo_, nullptr);
  transport.reset();
}

void TJxSSHClient::DoServerKeyValidate(TJxKey& newServerKey, bool& accept) {
  if (OnServerKeyValidate) OnServerKeyValidate(this, newServerKey, accept);
  // Without a handler the answer the connection passed in stands. A refused key leaves nothing
  // behind, so it cannot become the expected key of a retry.
  if (!accept) return;
  keyAccepted_ = true;
  if (!acceptedServerKey_) acceptedServerKey_ = std::make_unique<TJxKey>();
  // A copy, so that the key outlasts the attempt that presented it; if that attempt fails, the
  // next DoConnect expects exactly this key.
  acceptedServerKey_->Assign(newServerKey);
}

void TJxSSHClient::HandleIncomingChannel(const TChannelRequest& request) {
  TSsh2Connection* connection = incomingConnection_.load();
  if (connection == nullptr) throw EJxError(seConnectionNotDefined);
  std::unique_ptr<TJxSSHChannel> channel = CreateForwardedChannel(request);
  // The channel is cut off from the component and given the connection directly, so that
  // confirming it does not go through the client.
  channel->SetClient(nullptr);
  channel->SetConnection(connection, clientInfo_.get());
  // Made without proxy options: the forwarding's target is reached directly from this machine,
  // even when the SSH connection itself goes through a proxy.
  auto socket = std::make_unique<TZqVioTcp>(nullptr, "", request.Host, request.Port, options_->IPVersion());
  // Bounds the connect below, which runs on the receiving thread and keeps it from reading other
  // traffic meanwhile.
  socket->SetConnectionTimeout(timeout_);
  // The target is reached before the channel is confirmed. If this raises, the server's channel is
  // still unconfirmed and can be refused, and both objects are freed on the way out.
  socket->Connect();
  channel->Connect();
  flows_->Add(std::move(channel), std::move(socket));
}

// The single place that picks the channel class: forwarded channels and
// TJxClientUtils::CreateChannel come through here, so an override changes both.
std::unique_ptr<TJxSSHChannel> TJxSSHClient::CreateChannel() { return std::make_unique<TJxSSHChannel>(); }

std::unique_ptr<TJxSSHChannel> TJxSSHClient::CreateForwardedChannel(const TChannelRequest& request) {
  std::unique_ptr<TJxSSHChannel> channel = CreateChannel();
  channel->SetDirect(true);
  channel->SetTimeout(timeout_);
  channel->SetDestHost(request.Host);
  channel->SetDestPort(request.Port);
  TJxSSHChannelUtils::SetChannelRequest(*channel, request);
  return channel;
}

void TJxSSHClient::NotifyClients(bool connected) {
  std::vector<TClientHandler> handlers;
  {
    // Handlers run on a copy, outside the lock, so they may register or unregister objects. Such
    // changes take effect from the next notification, not in this round.
    std::lock_guard<std::mutex> guard(clientsLock_);
    handlers = clientHandlers_;
  }
  // The last registered is told first, on connect as on disconnect: A, B, C are called as C, B, A.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if (*it) (*it)(this, connected);
}

// --- registration ----------------------------------------------------------------------

void TJxClientUtils::RegisterClient(TJxSSHClient& sshClient, TObject* client, TJxSSHClient::TClientHandler handler) {
  // Both vectors grow under one lock, which keeps a client and its handler at the same index.
  // Duplicates are not looked for: an object registered twice is told twice.
  std::lock_guard<std::mutex> guard(sshClient.clientsLock_);
  sshClient.clients_.push_back(client);
  sshClient.clientHandlers_.push_back(std::move(handler));
}

void TJxClientUtils::UnregisterClient(TJxSSHClient& sshClient, TObject* client) {
  std::lock_guard<std::mutex> guard(sshClient.clientsLock_);
  // Removes the first entry that matches, from both vectors at the same index, so an object
  // registered twice needs two calls. An unknown object is ignored.
  for (size_t i = 0; i < sshClient.clients_.size(); ++i) {
    if (sshClient.clients_[i] == client) {
      sshClient.clients_.erase(sshClient.clients_.begin() + static_cast<long>(i));
      sshClient.clientHandlers_.erase(sshClient.clientHandlers_.begin() + static_cast<long>(i));
      return;
    }
  }
}

std::unique_ptr<TJxSSHChannel> TJxClientUtils::CreateChannel(TJxSSHClient& sshClient) {
  return sshClient.CreateChannel();
}

TSsh2Connection* TJxClientUtils::GetConnection(TJxSSHClient& sshClient) {
  std::lock_guard<std::recursive_mutex> guard(sshClient.lock_);
  // The pointer is not owned and is good until the client disconnects or connects anew. It may
  // name a connection that has already closed, which GetConnected would report as not connected.
  return sshClient.connection_.get();
}

}  // namespace zq
