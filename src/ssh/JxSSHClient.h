// TJxSSHClient: the component through which an SSH-2 connection is opened.
// It holds the server address, the user's credentials, the algorithm
// preferences, the key storage with the expected host key and the private
// key, the transport settings (TJxSSHClientOptions, HTTP tunnel and proxy
// options) and the events by which its owner validates a server key the
// client does not know or answers keyboard-interactive prompts. Connecting
// makes the transport (TCP, through a proxy when asked), fills a
// TSshConnectionParameters from the properties and runs a TSsh2Connection
// over it. Channel components (TJxSSHChannel) register with the client and
// run over its connection.
//
// Invariants:
//   - Settings that shape a connection change only while the client is not
//     connected (seClientOpened otherwise); host name, user and password are
//     stored trimmed of characters 0..32.
//   - The expected host key is the key accepted through OnServerKeyValidate
//     during this connect, else the key named HostKeyName (or the host
//     name) in KeyStorage; a server key that matches none is accepted only
//     by OnServerKeyValidate.
//   - The private key is the PrivateKey object when one is set (kept in
//     memory by its owner, never stored), else the key named PrivateKeyName
//     (or User) in KeyStorage.
//   - The lock guards connect, disconnect and the connection state; the
//     connection's threads call back (disconnect, incoming channels, key
//     validation during re-keys) without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/JxSSH2Connection.h"
#include "ssh/JxSSHConnectionParameter.h"
#include "ssh/JxSSHUtils.h"
#include "transport/ZqVio.h"
#include "transport/ZqVioOptions.h"

namespace zq {

class TJxKey;
class TJxStorage;
class TJxSSHClient;
class TJxSSHChannel;
class TListRWFlows;


class TJxSSHClientOptions {
 public:
  explicit TJxSSHClientOptions(TJxSSHClient* owner);
  TJxSSHClientOptions(const TJxSSHClientOptions&) = delete;
  TJxSSHClientOptions& operator=(const TJxSSHClientOptions&) = delete;

  // Copies all ten settings.
  void Assign(const TJxSSHClientOptions& source);

  // A byte size with an optional unit letter (ParseSize); stored trimmed,
  // upper-cased and cut after the letter. A text that does not parse raises
  // EConvertError and the old value stays. Empty keeps the default limit.
  const std::string& RekeyLimit() const { return rekeyLimit_; }
  void SetRekeyLimit(std::string_view value);
  int32_t ServerAliveCountMax() const { return serverAliveCountMax_; }
  void SetServerAliveCountMax(int32_t value);
  // Seconds between keep-alive requests; 0: none.
  int32_t ServerAliveInterval() const { return serverAliveInterval_; }
  void SetServerAliveInterval(int32_t value);
  const std::string& BindAddress() const { return bindAddress_; }
  void SetBindAddress(std::string_view value);
  bool TCPKeepAlive() const { return tcpKeepAlive_; }
  void SetTCPKeepAlive(bool value);
  TIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion value);
  const std::string& ClientVersion() const { return clientVersion_; }
  void SetClientVersion(std::string_view value);
  // 0..100: the absolute value modulo 101.
  int32_t MsgIgnoreRate() const { return msgIgnoreRate_; }
  void SetMsgIgnoreRate(int32_t value);
  // Applied at once to a connected TCP transport when above 0.
  int32_t SocketReceiveBufferSize() const { return socketReceiveBufferSize_; }
  void SetSocketReceiveBufferSize(int32_t value);
  int32_t SocketSendBufferSize() const { return socketSendBufferSize_; }
  void SetSocketSendBufferSize(int32_t value);

 private:
  void CheckInactive() const;
  template <class T>
  void Change(T& field, const T& value) {
    if (field == value) return;
    CheckInactive();
    field = value;
  }

  TJxSSHClient* owner_;
  std::string rekeyLimit_;
  int32_t serverAliveCountMax_ = 3;
  int32_t serverAliveInterval_ = 0;
  std::string bindAddress_;
  bool tcpKeepAlive_ = true;
  TIPVersion ipVersion_ = TIPVersion::ivIPv4;
  std::string clientVersion_ = TSshUtils::GetClientVersion();
  int32_t msgIgnoreRate_ = 0;
  int32_t socketReceiveBufferSize_ = 32768;
  int32_t socketSendBufferSize_ = 32768;
};

class TJxSSHClient : public TObject {
  ZQ_CLASS(TJxSSHClient, TObject)

 public:
  using TNotifyEvent = std::function<void(TJxSSHClient* sender)>;
  using TBannerEvent = std::function<void(TJxSSHClient* sender, const std::string& banner)>;
  using TServerKeyValidateEvent = std::function<void(TJxSSHClient* sender, TJxKey& newServerKey, bool& accept)>;
  using TAuthenticationPromptEvent =
      std::function<void(TJxSSHClient* sender, const std::string& name, const std::string& instruction,
                         const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                         std::vector<std::string>& responses)>;
  // What a registered object is told when the client connects or goes.
  using TClientHandler = std::function<void(TJxSSHClient* sender, bool connected)>;

  // Makes the HTTP tunnel transport of a client whose HttpOptions are
  // enabled (the tunnel's layer registers it; it sits above this one).
  using THttpTransportFactory = std::function<std::unique_ptr<TZqVio>(
      const THttpOptions* httpOptions, const TProxyOptions* proxyOptions, const std::string& host, int32_t port,
      TIPVersion ipVersion)>;
  static void SetHttpTransportFactory(THttpTransportFactory factory);

  static constexpr int32_t kDefaultPort = 22;
  static constexpr int32_t kDefaultTimeout = 30;

  TJxSSHClient();
  ~TJxSSHClient() override;
  TJxSSHClient(const TJxSSHClient&) = delete;
  TJxSSHClient& operator=(const TJxSSHClient&) = delete;

  // The copy of settings (not the compression settings, not the events).
  void Assign(const TJxSSHClient& source);

  virtual bool GetConnected();
  virtual void SetConnected(bool value);
  void Connect() { SetConnected(true); }
  void Disconnect() { SetConnected(false); }

  TJxSSHCiphers& CiphersClient() { return *ciphersClient_; }
  TJxSSHCiphers& CiphersServer() { return *ciphersServer_; }
  TJxSSHHMacAlgorithms& HMACAlgorithms() { return *hmacAlgorithms_; }
  TJxSSHKeyExchangeAlgorithms& KeyExchangeAlgorithms() { return *keyExchangeAlgorithms_; }
  TJxSSHHostKeyAlgorithms& HostKeyAlgorithms() { return *hostKeyAlgorithms_; }
  void SetCiphersClient(const TJxSSHCiphers& value) { ciphersClient_->Assign(value); }
  void SetCiphersServer(const TJxSSHCiphers& value) { ciphersServer_->Assign(value); }
  void SetHMACAlgorithms(const TJxSSHHMacAlgorithms& value) { hmacAlgorithms_->Assign(value); }
  void SetKeyExchangeAlgorithms(const TJxSSHKeyExchangeAlgorithms& value) { keyExchangeAlgorithms_->Assign(value); }
  void SetHostKeyAlgorithms(const TJxSSHHostKeyAlgorithms& value) { hostKeyAlgorithms_->Assign(value); }

  // Kept for settings that name them; every connection offers "none" only.
  TJxCompression CompressionClient() const { return compressionClient_; }
  void SetCompressionClient(TJxCompression value);
  TJxCompression CompressionServer() const { return compressionServer_; }
  void SetCompressionServer(TJxCompression value);
  TJxSSHAuthentication Authentication() const { return authentication_; }
  void SetAuthentication(TJxSSHAuthentication value);
  // Empty: "localhost" at connect time.
  const std::string& HostName() const { return hostName_; }
  void SetHostName(std::string_view value);
  // 0 becomes 22 at connect time.
  int32_t Port() const { return port_; }
  void SetPort(int32_t value);
  const std::string& User() const { return user_; }
  void SetUser(std::string_view value);
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view value);
  // Seconds.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  const std::string& PrivateKeyName() const { return privateKeyName_; }
  void SetPrivateKeyName(std::string_view value);
  const std::string& HostKeyName() const { return hostKeyName_; }
  void SetHostKeyName(std::string_view value);
  // The storage's name of a key known for this host that OnServerKeyValidate
  // checks (no HostKeyName): its type is asked of the server first, so
  // that a server with several host keys shows the one that is known.
  const std::string& KnownHostKeyName() const { return knownHostKeyName_; }
  void SetKnownHostKeyName(std::string_view value);
  // Not owned. A change disconnects first.
  TJxStorage* KeyStorage() const { return keyStorage_; }
  void SetKeyStorage(TJxStorage* value);
  // The client's private key held in memory by its owner (not owned); when
  // set it is used in place of a key looked up in KeyStorage.
  TJxKey* PrivateKey() const { return privateKey_; }
  void SetPrivateKey(TJxKey* value);

  TJxSSHClientOptions& Options() { return *options_; }
  void SetOptions(const TJxSSHClientOptions& value) { options_->Assign(value); }
  THttpOptions& HttpOptions() { return *httpOptions_; }
  void SetHttpOptions(const THttpOptions& value) { httpOptions_->Assign(value); }
  TProxyOptions& ProxyOptions() { return *proxyOptions_; }
  void SetProxyOptions(const TProxyOptions& value) { proxyOptions_->Assign(value); }
  // What the last connection offered and negotiated.
  TJxSSHClientInfo& ClientInfo() { return *clientInfo_; }

  // Raises seClientOpened while connected.
  void CheckInactive();

  // Events.
  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TBannerEvent OnBanner;
  TServerKeyValidateEvent OnServerKeyValidate;
  TAuthenticationPromptEvent OnAuthenticationPrompt;

  // The open transport and connection (null when not connected).
  TZqVio* Transport() const { return transport_.get(); }
  TSsh2Connection* Connection() const { return connection_.get(); }

 protected:
  // TCP (through the proxy options), or the HTTP tunnel when HttpOptions
  // are enabled.
  virtual std::unique_ptr<TZqVio> CreateTransport();
  virtual void DoConnect();
  virtual void DoDisconnect();
  // A channel the server opened under a remote forwarding (on the
  // connection's receiving thread): a TCP connection to the forwarding's
  // target, the channel confirmed over the connection itself (never
  // through this component's lock, which a disconnect holds while it waits
  // for the receiving thread), and both handed to the forwarding flows. A
  // failure raises, and the connection refuses the server's channel.
  virtual void HandleIncomingChannel(const TChannelRequest& request);
  virtual std::unique_ptr<TJxSSHChannel> CreateChannel();
  // CreateChannel made a direct channel that confirms the server's
  // request when connected.
  virtual std::unique_ptr<TJxSSHChannel> CreateForwardedChannel(const TChannelRequest& request);

 private:
  friend class TJxClientUtils;
  void DoServerKeyValidate(TJxKey& newServerKey, bool& accept);
  void NotifyClients(bool connected);
  TJxKey* FindKey(const std::string& name);
  template <class T>
  void Change(T& field, const T& value) {
    if (field == value) return;
    CheckInactive();
    field = value;
  }

  std::recursive_mutex lock_;
  std::mutex clientsLock_;
  std::vector<TObject*> clients_;             // registered objects, not owned
  std::vector<TClientHandler> clientHandlers_;  // parallel to clients_
  std::unique_ptr<TJxSSHCiphers> ciphersClient_;
  std::unique_ptr<TJxSSHCiphers> ciphersServer_;
  std::unique_ptr<TJxSSHHMacAlgorithms> hmacAlgorithms_;
  std::unique_ptr<TJxSSHKeyExchangeAlgorithms> keyExchangeAlgorithms_;
  std::unique_ptr<TJxSSHHostKeyAlgorithms> hostKeyAlgorithms_;
  TJxCompression compressionClient_ = TJxCompression::csAllowed;
  TJxCompression compressionServer_ = TJxCompression::csAllowed;
  TJxSSHAuthentication authentication_ = TJxSSHAuthentication::atPassword;
  std::string hostName_;
  int32_t port_ = kDefaultPort;
  std::string user_;
  std::string password_;
  int32_t timeout_ = kDefaultTimeout;
  std::unique_ptr<TJxSSHClientInfo> clientInfo_;
  std::unique_ptr<TJxSSHClientOptions> options_;
  std::unique_ptr<THttpOptions> httpOptions_;
  std::unique_ptr<TProxyOptions> proxyOptions_;
  std::string userAgent_;
  bool keyAccepted_ = false;
  std::unique_ptr<TJxKey> acceptedServerKey_;
  std::string privateKeyName_;
  std::string hostKeyName_;
  std::string knownHostKeyName_;
  TJxStorage* keyStorage_ = nullptr;
  TJxKey* privateKey_ = nullptr;
  // Copies of the storage's keys for the connection in use.
  std::unique_ptr<TJxKey> expectedHostKey_;
  std::unique_ptr<TJxKey> storedPrivateKey_;
  std::unique_ptr<TZqVio> transport_;
  std::unique_ptr<TSsh2Connection> connection_;
  // The connection for the receiving thread, which must not take the lock:
  // set before it starts, cleared before the connection goes.
  std::atomic<TSsh2Connection*> incomingConnection_{nullptr};
  // The pumps of remote forwarding (JxSSHChannelForwarding.h).
  std::unique_ptr<TListRWFlows> flows_;
};

class TJxClientUtils {
 public:
  TJxClientUtils() = delete;
  static void RegisterClient(TJxSSHClient& sshClient, TObject* client, TJxSSHClient::TClientHandler handler);
  static void UnregisterClient(TJxSSHClient& sshClient, TObject* client);
  static TSsh2Connection* GetConnection(TJxSSHClient& sshClient);
  // The client's CreateChannel.
  static std::unique_ptr<TJxSSHChannel> CreateChannel(TJxSSHClient& sshClient);
};

}  // namespace zq
