// The small types the SSH client, its connection and its channels share:
// the four algorithm preference lists (ciphers, MACs, key-exchange methods,
// host-key algorithms) as owned collections whose items read and write SSH
// algorithm names; the connection information (what the client offered and
// what was negotiated); the channel information; the terminal settings of a
// pseudo-terminal; the record of a channel the server opened; and the
// client's default identification string.
//
// Invariants: an item holds one enumeration value and its name always
// comes from the algorithm factory, so a list's AsString is exactly what
// goes into a KEXINIT name-list. Reading a name trims characters 0..32 from
// both ends first; an unknown name raises EJxError with the list's code and
// leaves the item unchanged. The connection information owns its three
// lists; negotiated values are written only through the Utils classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/JxUtils.h"

namespace zq {

// Characters 0..32 removed from both ends (the trimming rule of names,
// host names, users and passwords).
std::string_view TrimControlChars(std::string_view text);

// --- algorithm items and lists ---------------------------------------------------

class TJxSSHCipherItem : public TJxCollectionItem {
  ZQ_CLASS(TJxSSHCipherItem, TJxCollectionItem)
 public:
  TJxSymmetricAlgorithm Algorithm = TJxSymmetricAlgorithm::saAES256_ctr;
  std::string GetAsString() const override;
  // seInvalidCipherAlgorithm for a name the factory does not know.
  void SetAsString(std::string_view name) override;
  void Assign(const TJxSSHCipherItem& source) { Algorithm = source.Algorithm; }
};

class TJxSSHHMacAlgorithmItem : public TJxCollectionItem {
  ZQ_CLASS(TJxSSHHMacAlgorithmItem, TJxCollectionItem)
 public:
  TJxHMACAlgorithm Algorithm = TJxHMACAlgorithm::hmacSHA2_256;
  std::string GetAsString() const override;
  // seInvalidHashAlgorithm for an unknown name.
  void SetAsString(std::string_view name) override;
  void Assign(const TJxSSHHMacAlgorithmItem& source) { Algorithm = source.Algorithm; }
};

class TJxSSHKeyExchangeAlgorithmItem : public TJxCollectionItem {
  ZQ_CLASS(TJxSSHKeyExchangeAlgorithmItem, TJxCollectionItem)
 public:
  TJxKeyExchangeAlgorithm Algorithm = TJxKeyExchangeAlgorithm::keCurve25519Sha256;
  // Curve25519 gives both of its names joined by ",".
  std::string GetAsString() const override;
  // seInvalidKeyExchangeAlgorithm for an unknown name.
  void SetAsString(std::string_view name) override;
  void Assign(const TJxSSHKeyExchangeAlgorithmItem& source) { Algorithm = source.Algorithm; }
};

class TJxSSHHostKeyAlgorithmItem : public TJxCollectionItem {
  ZQ_CLASS(TJxSSHHostKeyAlgorithmItem, TJxCollectionItem)
 public:
  TJxAsymmetricAlgorithm Algorithm = TJxAsymmetricAlgorithm::aaRSA;
  // "ssh-dss", "ssh-rsa" or "ecdsa".
  std::string GetAsString() const override;
  // DSA for "ssh-dss"; RSA for "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512";
  // EC for "ssh-ed25519" and names beginning "ecdsa"; anything else
  // seInvalidPublicKeyAlgorithm.
  void SetAsString(std::string_view name) override;
  void Assign(const TJxSSHHostKeyAlgorithmItem& source) { Algorithm = source.Algorithm; }
};

// A collection of one item class with typed access; copying copies the
// values in order.
template <class TItem, class TValue>
class TJxSSHAlgorithmList : public TJxCollection {
 public:
  explicit TJxSSHAlgorithmList(TObject* owner) : TJxCollection(owner, ItemClassOf<TItem>()) {}
  TItem* Add(TValue value) {
    auto* item = static_cast<TItem*>(TJxCollection::Add());
    item->Algorithm = value;
    return item;
  }
  // Appends an item read from a name (the item's SetAsString rule).
  TItem* AddName(std::string_view name) {
    auto item = std::make_unique<TItem>();
    item->SetAsString(name);
    return static_cast<TItem*>(TJxCollection::Add(std::move(item)));
  }
  TItem* Item(int index) const { return static_cast<TItem*>(Items(index)); }
  std::vector<TValue> ToArray() const {
    std::vector<TValue> values;
    for (int i = 0; i < Count(); ++i) values.push_back(Item(i)->Algorithm);
    return values;
  }
  void Assign(const TJxSSHAlgorithmList& source) {
    if (&source == this) return;
    BeginUpdate();
    Clear();
    for (int i = 0; i < source.Count(); ++i) Add(source.Item(i)->Algorithm);
    EndUpdate();
  }
};

class TJxSSHCiphers : public TJxSSHAlgorithmList<TJxSSHCipherItem, TJxSymmetricAlgorithm> {
  ZQ_CLASS(TJxSSHCiphers, TJxCollection)
 public:
  using TJxSSHAlgorithmList::TJxSSHAlgorithmList;
};

class TJxSSHHMacAlgorithms : public TJxSSHAlgorithmList<TJxSSHHMacAlgorithmItem, TJxHMACAlgorithm> {
  ZQ_CLASS(TJxSSHHMacAlgorithms, TJxCollection)
 public:
  using TJxSSHAlgorithmList::TJxSSHAlgorithmList;
};

class TJxSSHKeyExchangeAlgorithms
    : public TJxSSHAlgorithmList<TJxSSHKeyExchangeAlgorithmItem, TJxKeyExchangeAlgorithm> {
  ZQ_CLASS(TJxSSHKeyExchangeAlgorithms, TJxCollection)
 public:
  using TJxSSHAlgorithmList::TJxSSHAlgorithmList;
};

class TJxSSHHostKeyAlgorithms : public TJxSSHAlgorithmList<TJxSSHHostKeyAlgorithmItem, TJxAsymmetricAlgorithm> {
  ZQ_CLASS(TJxSSHHostKeyAlgorithms, TJxCollection)
 public:
  using TJxSSHAlgorithmList::TJxSSHAlgorithmList;
  // The signature names of every item in order, each from the factory's
  // default list of its algorithm, joined with "," (the host-key list of a
  // KEXINIT).
  std::string GetSignatureNames() const;
};

// --- connection and channel information ------------------------------------------

// Base of the information records: tells its owner when it goes.
class TZqListItem : public TObject {
  ZQ_CLASS(TZqListItem, TObject)
 public:
  using TDestroyEvent = std::function<void(TZqListItem* item)>;
  ~TZqListItem() override;
  TDestroyEvent OnDestroy;
};

// Permission bits of a connection (value 1 is set but not consulted).
enum : uint8_t {
  kSSHPermissionGeneral = 1,
  kSSHPermissionRemoteForwarding = 2,
  kSSHPermissionTerminal = 4,
  kSSHPermissionSftp = 8,
  kSSHPermissionsAll = 15,
};

class TJxSSHConnectionInfo : public TZqListItem {
  ZQ_CLASS(TJxSSHConnectionInfo, TZqListItem)
 public:
  TJxSSHConnectionInfo();
  ~TJxSSHConnectionInfo() override;

  const std::string& ServerVersion() const { return serverVersion_; }
  const std::string& User() const { return user_; }
  TJxAsymmetricAlgorithm HostKeyAlgorithm() const { return hostKeyAlgorithm_; }
  const std::string& HostKeyAlgorithmName() const { return hostKeyAlgorithmName_; }
  TJxSSHCiphers& ClientCiphers() const { return *clientCiphers_; }
  TJxSSHCiphers& ServerCiphers() const { return *serverCiphers_; }
  TJxSSHHMacAlgorithms& MacAlgorithms() const { return *macAlgorithms_; }
  TJxSymmetricAlgorithm CipherClientToServer() const { return cipherCS_; }
  TJxSymmetricAlgorithm CipherServerToClient() const { return cipherSC_; }
  TJxHMACAlgorithm MacClientToServer() const { return macCS_; }
  TJxHMACAlgorithm MacServerToClient() const { return macSC_; }
  // kSSHCompressionNone / Zlib / DelayedZlib (crypto/JxAlgorithmSupport.h).
  uint8_t CompressionClientToServer() const { return compressionCS_; }
  uint8_t CompressionServerToClient() const { return compressionSC_; }
  // Whether the negotiated direction runs with an HMAC (false for the
  // AEAD ciphers, whose MAC value is then meaningless).
  bool MacUsedClientToServer() const { return macUsedCS_; }
  bool MacUsedServerToClient() const { return macUsedSC_; }
  uint8_t Permissions() const { return permissions_; }
  void SetPermissions(uint8_t value) { permissions_ = value; }
  // The TCP transport the connection runs over, as addresses and ports
  // (null when it runs over something else, or before the client set it).
  IJxTCPConnection* TcpConnection() const { return tcpConnection_.get(); }

 private:
  friend class TJxSSHConnectionInfoUtils;
  std::string serverVersion_;
  std::string user_;
  TJxAsymmetricAlgorithm hostKeyAlgorithm_ = TJxAsymmetricAlgorithm::aaRSA;
  std::string hostKeyAlgorithmName_;
  std::unique_ptr<TJxSSHCiphers> clientCiphers_;
  std::unique_ptr<TJxSSHCiphers> serverCiphers_;
  std::unique_ptr<TJxSSHHMacAlgorithms> macAlgorithms_;
  TJxSymmetricAlgorithm cipherCS_ = TJxSymmetricAlgorithm::saAES256_ctr;
  TJxSymmetricAlgorithm cipherSC_ = TJxSymmetricAlgorithm::saAES256_ctr;
  TJxHMACAlgorithm macCS_ = TJxHMACAlgorithm::hmacSHA2_256;
  TJxHMACAlgorithm macSC_ = TJxHMACAlgorithm::hmacSHA2_256;
  bool macUsedCS_ = false;
  bool macUsedSC_ = false;
  uint8_t compressionCS_ = 0;
  uint8_t compressionSC_ = 0;
  uint8_t permissions_ = kSSHPermissionsAll;
  TRef<IJxTCPConnection> tcpConnection_;
};

// The information object of the client component: all permissions, the
// three offered lists.
class TJxSSHClientInfo : public TJxSSHConnectionInfo {
  ZQ_CLASS(TJxSSHClientInfo, TJxSSHConnectionInfo)
 public:
  TJxSSHClientInfo() = default;
};

class TJxSSHCustomChannel;

class TJxSSHChannelInfo : public TZqListItem {
  ZQ_CLASS(TJxSSHChannelInfo, TZqListItem)
 public:
  TJxSSHConnectionInfo* ConnectionInfo() const { return connectionInfo_; }
  bool Accepted() const { return accepted_; }
  // The server opened this TCP/IP channel.
  bool Forwarded() const { return forwarded_; }
  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  TJxSSHCustomChannel* Channel() const { return channel_; }
  bool Session() const { return session_; }

 private:
  friend class TJxSSHChannelInfoUtils;
  TJxSSHConnectionInfo* connectionInfo_ = nullptr;  // not owned
  bool accepted_ = false;
  bool forwarded_ = false;
  std::string host_;
  int32_t port_ = 0;
  TJxSSHCustomChannel* channel_ = nullptr;  // not owned
  bool session_ = false;
};

// Terminal settings of a session channel's pseudo-terminal.
class TJxTerminalInfo : public TJxPersistent {
  ZQ_CLASS(TJxTerminalInfo, TJxPersistent)
 public:
  static constexpr const char* kDefaultTerminalType = "vt100";

  int32_t Cols = 80;
  int32_t Rows = 25;
  int32_t Height = 480;  // pixels
  int32_t Width = 640;   // pixels
  std::string TerminalType = kDefaultTerminalType;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;
  // Whether a settings writer stores TerminalType: only when it differs
  // from the default.
  bool TerminalTypeStored() const { return TerminalType != kDefaultTerminalType; }
};

// A channel the server asked to open.
struct TChannelRequest {
  enum : int32_t { kNone = 0, kTcpip = 1, kOther = 2 };
  int32_t Kind = kNone;
  std::string Host;
  int32_t Port = 0;
  uint32_t SenderChannel = 0;
  uint32_t InitialWindowSize = 0;
  uint32_t MaximumPacketSize = 0;
};

// --- writers of the information --------------------------------------------------

class TJxSSHConnectionInfoUtils {
 public:
  TJxSSHConnectionInfoUtils() = delete;
  static void SetServerVersion(TJxSSHConnectionInfo& info, std::string_view value);
  static void SetUser(TJxSSHConnectionInfo& info, std::string_view value);
  static void SetHostKeyAlgorithm(TJxSSHConnectionInfo& info, TJxAsymmetricAlgorithm value);
  static void SetHostKeyAlgorithmName(TJxSSHConnectionInfo& info, std::string_view value);
  // Each copy only when the list given is not the stored one.
  static void SetClientCiphers(TJxSSHConnectionInfo& info, const TJxSSHCiphers& list);
  static void SetServerCiphers(TJxSSHConnectionInfo& info, const TJxSSHCiphers& list);
  static void SetMacAlgorithms(TJxSSHConnectionInfo& info, const TJxSSHHMacAlgorithms& list);
  static void SetCiphers(TJxSSHConnectionInfo& info, TJxSymmetricAlgorithm clientToServer,
                         TJxSymmetricAlgorithm serverToClient);
  static void SetMacs(TJxSSHConnectionInfo& info, TJxHMACAlgorithm clientToServer, bool usedClientToServer,
                      TJxHMACAlgorithm serverToClient, bool usedServerToClient);
  static void SetCompressions(TJxSSHConnectionInfo& info, uint8_t clientToServer, uint8_t serverToClient);
  // Drops the previous TCP connection and wraps vio (not owned; null
  // leaves none). The owner of vio clears this before it frees vio.
  static void SetTcpConnection(TJxSSHConnectionInfo& info, TZqVioTcp* vio);
};

class TJxSSHChannelInfoUtils {
 public:
  TJxSSHChannelInfoUtils() = delete;
  static void SetConnectionInfo(TJxSSHChannelInfo& info, TJxSSHConnectionInfo* value) { info.connectionInfo_ = value; }
  static void SetHost(TJxSSHChannelInfo& info, std::string_view value) { info.host_ = value; }
  static void SetPort(TJxSSHChannelInfo& info, int32_t value) { info.port_ = value; }
  static void SetAccepted(TJxSSHChannelInfo& info, bool value) { info.accepted_ = value; }
  static void SetForwarded(TJxSSHChannelInfo& info, bool value) { info.forwarded_ = value; }
  static void SetSession(TJxSSHChannelInfo& info, bool value) { info.session_ = value; }
  static void SetChannel(TJxSSHChannelInfo& info, TJxSSHCustomChannel* value) { info.channel_ = value; }
};

class TSshUtils {
 public:
  TSshUtils() = delete;
  static constexpr const char* kClientVersion = "SSH-2.0-Quorix_10.5";
  // The identification line the client sends unless told otherwise.
  static std::string GetClientVersion() { return kClientVersion; }
};

}  // namespace zq
