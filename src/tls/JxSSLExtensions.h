// Hello extensions: one class per extension the handshakes write or read
// (ClientHello, ServerHello, HelloRetryRequest, EncryptedExtensions,
// NewSessionTicket), each with its wire form, and TTLSHelloExtensions, the
// ordered list of one message's extensions.
//
// Invariants:
// - ServerSide is set by the list before every write and read: a server
//   writes the server form and reads the client form, a client the reverse.
// - While ReadData runs, the message's end limit is the extension's end; the
//   list then requires the read to have stopped exactly there (an inner
//   list length that disagrees with the extension length, an odd-length
//   list, trailing bytes: EJxError(seInvalidMessage)), and every extension
//   to lie inside the extension block.
// - A list holds at most one extension of each type (unknown extensions:
//   one per code); a second GREASE extension is dropped, any other
//   duplicate raises seExtensionClassDuplicated.
// - Write puts a GREASE extension first and pre_shared_key last, filters
//   TLS 1.3 ServerHello / EncryptedExtensions contents, and pads a client's
//   hello to 512 bytes (RFC 7685) unless it carries pre_shared_key.
// - Secrets held by extensions (key-share private values) are wiped when the
//   entry goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/JxECCryptography.h"
#include "tls/JxHandshakeMessage.h"
#include "tls/JxSSLTypes.h"

namespace zq {

enum class TTLSExtensionType : uint8_t {
  etUnknown,
  etServerName,
  etMaxFragmentLength,
  etRecordSizeLimit,
  etExtendedMasterSecret,
  etSessionTicket,
  etSignatureAlgorithms,
  etStatusRequest,
  etSignedCertificateTimestamp,
  etApplicationLayerProtocolNegotiation,
  etChannelId,
  etSupportedGroups,
  etECPointFormats,
  etRenegotiationInfo,
  etPadding,
  etSupportedVersions,
  etPskKeyExchangeModes,
  etPreSharedKey,
  etEarlyData,
  etCookie,
  etSignatureAlgorithmsCert,
  etKeyShare,
  etPostHandshakeAuth,
  etGrease,
};
inline constexpr int TTLSExtensionTypeCount = 24;

// The wire code of an extension type (65535 for etUnknown, 0x7A7A for
// etGrease: objects carry their own codes).
uint16_t ExtensionTypeCode(TTLSExtensionType type);
// GREASE values (RFC 8701): index 1 to 16; 0 means none.
uint16_t GreaseCode(int index);
bool IsGreaseCode(uint16_t code);
// The IANA code of a named group / signature scheme.
uint16_t NamedGroupCode(TJxKExNamedGroupType group);
uint16_t SignatureSchemeCode(TJxSSLSignatureScheme scheme);
// The group of a code; false when unknown (FFDHE groups included).
bool NamedGroupFromCode(uint16_t code, TJxKExNamedGroupType& group);
inline bool IsFFDHEGroup(TJxKExNamedGroupType g) { return static_cast<int>(g) >= 26; }

class TTLSHelloExtension {
 public:
  virtual ~TTLSHelloExtension() = default;

  bool ServerSide = false;

  virtual TTLSExtensionType GetExtensionType() const = 0;
  virtual uint16_t GetExtensionCode() const { return ExtensionTypeCode(GetExtensionType()); }
  virtual void WriteData(THandshakeMessage& message) = 0;
  virtual void ReadData(THandshakeMessage& message) = 0;
  // A new object of the same class (the list's virtual constructor).
  virtual std::unique_ptr<TTLSHelloExtension> CreateSame() const = 0;
  // Copies this object's fields into dest, which must be of the same
  // class (else EJxError(seAssignError)).
  virtual void AssignTo(TTLSHelloExtension& dest) const = 0;
  void Assign(const TTLSHelloExtension& source) { source.AssignTo(*this); }
  virtual const char* ClassName() const = 0;

 protected:
  // The same class as this object; else seAssignError.
  template <class T>
  T& SameClass(TTLSHelloExtension& dest) const;
};

// The common shape of every extension class.
#define ZQ_TLS_EXTENSION(Name, Type)                                                         \
 public:                                                                                     \
  static constexpr TTLSExtensionType kType = TTLSExtensionType::Type;                        \
  static constexpr const char* kClassName = #Name;                                           \
  TTLSExtensionType GetExtensionType() const override { return kType; }                      \
  const char* ClassName() const override { return kClassName; }                              \
  std::unique_ptr<TTLSHelloExtension> CreateSame() const override { return std::make_unique<Name>(); } \
  void AssignTo(TTLSHelloExtension& dest) const override;                                    \
  void WriteData(THandshakeMessage& message) override;                                       \
  void ReadData(THandshakeMessage& message) override;

class TTLSUnknownExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSUnknownExtension, etUnknown)
 public:
  uint16_t Code = 0xFFFF;
  TBytes Data;
  uint16_t GetExtensionCode() const override { return Code; }
};

class TTLSServerNameExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSServerNameExtension, etServerName)
 public:
  std::vector<std::string> ServerNames;  // UTF-8
};

class TTLSMaxFragmentLengthExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSMaxFragmentLengthExtension, etMaxFragmentLength)
 public:
  uint8_t MaxFragmentLength = 0;  // 0..3: 512, 1024, 2048, 4096
  int32_t GetMaxFragmentSize() const;
};

class TTLSRecordSizeLimitExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSRecordSizeLimitExtension, etRecordSizeLimit)
 public:
  uint16_t GetRecordSizeLimit() const { return limit_; }
  // 64 to 16385, else EJxError(seWrongExtensionData).
  void SetRecordSizeLimit(uint32_t value);

 private:
  uint16_t limit_ = 16384;
};

class TTLSExtendedMasterSecretExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSExtendedMasterSecretExtension, etExtendedMasterSecret)
};

class TTLSPostHandshakeAuthExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSPostHandshakeAuthExtension, etPostHandshakeAuth)
};

class TTLSSignedCertificateTimestampExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSSignedCertificateTimestampExtension, etSignedCertificateTimestamp)
};

class TTLSChannelIdExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSChannelIdExtension, etChannelId)
};

class TTLSSessionTicketExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSSessionTicketExtension, etSessionTicket)
 public:
  TBytes Ticket;
};

class TTLSCertificateStatusRequestExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSCertificateStatusRequestExtension, etStatusRequest)
};

class TTLSApplicationLayerProtocolNegotiationExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSApplicationLayerProtocolNegotiationExtension, etApplicationLayerProtocolNegotiation)
 public:
  std::vector<std::string> Protocols;
};

class TTLSSignatureAlgorithmsExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSSignatureAlgorithmsExtension, etSignatureAlgorithms)
 public:
  static constexpr int kCapacity = TJxSSLSignatureSchemeCount;
  std::array<TJxSSLSignatureScheme, kCapacity> Schemes{};
  int32_t Count = 0;
  // 0 <= index < Count, else "List index out of bounds (%d)".
  TJxSSLSignatureScheme GetScheme(int index) const;
  void Add(TJxSSLSignatureScheme scheme);
  // The 15 schemes in the default order (Ed25519 last).
  static std::unique_ptr<TTLSSignatureAlgorithmsExtension> CreateDefault();
};

class TTLSSignatureAlgorithmsCertExtension : public TTLSSignatureAlgorithmsExtension {
 public:
  static constexpr TTLSExtensionType kType = TTLSExtensionType::etSignatureAlgorithmsCert;
  static constexpr const char* kClassName = "TTLSSignatureAlgorithmsCertExtension";
  TTLSExtensionType GetExtensionType() const override { return kType; }
  const char* ClassName() const override { return kClassName; }
  std::unique_ptr<TTLSHelloExtension> CreateSame() const override {
    return std::make_unique<TTLSSignatureAlgorithmsCertExtension>();
  }
};

class TTLSEllipticCurvePointFormatsExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSEllipticCurvePointFormatsExtension, etECPointFormats)
 public:
  enum : uint8_t { kUncompressed = 1, kCompressedPrime = 2, kCompressedChar2 = 4 };
  uint8_t PointFormats = kUncompressed;
};

class TTLSSupportedGroupsExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSSupportedGroupsExtension, etSupportedGroups)
 public:
  static constexpr int kCapacity = TJxKExNamedGroupTypeCount;
  std::array<TJxKExNamedGroupType, kCapacity> Groups{};
  int32_t Count = 0;
  uint8_t GreaseIndex = 0;
  // A group already present raises seDuplicateKExNamedGroup.
  void Add(TJxKExNamedGroupType group);
  void AddFFDHE(int index);
  void Clear() { Count = 0, GreaseIndex = 0; }
  TJxKExNamedGroupType GetGroup(int index) const;
  bool Contains(TJxKExNamedGroupType group) const;
};

struct TJxKeyShareEntry {
  TJxKExNamedGroupType Group = TJxKExNamedGroupType::kex_x25519;
  std::unique_ptr<TJxECKeyData> Key;              // own EC key pair
  std::unique_ptr<TJxCustomECPoint> PeerPoint;    // the peer's EC share
  std::unique_ptr<TBigInteger> DHPrivate;         // own FFDHE private value
  std::unique_ptr<TBigInteger> DHPublic;          // own or the peer's FFDHE value
  TBytes KeyExchange;                             // the bytes last written or read
  void Clear();
  ~TJxKeyShareEntry() { Clear(); }
};

class TTLSKeyShareExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSKeyShareExtension, etKeyShare)
 public:
  static constexpr int kCapacity = TJxKExNamedGroupTypeCount;
  std::array<TJxKeyShareEntry, kCapacity> Entries;
  int32_t Count = 0;
  bool HelloRetryRequest = false;
  uint8_t GreaseIndex = 0;

  void Clear();
  // A new entry with a fresh key pair (EC) or private value (FFDHE); a
  // group already present raises seDuplicateKExNamedGroup.
  void Add(TJxKExNamedGroupType group);
  void AddEC(TJxKExNamedGroupType group) { Add(group); }
  TJxKExNamedGroupType GetGroup(int index) const { return Entry(index).Group; }
  const TJxECKeyData* GetKey(int index) const { return Entry(index).Key.get(); }
  const TJxCustomECPoint* GetPeerPoint(int index) const { return Entry(index).PeerPoint.get(); }
  const TBigInteger* GetDHPrivate(int index) const { return Entry(index).DHPrivate.get(); }
  const TBigInteger* GetDHPublic(int index) const { return Entry(index).DHPublic.get(); }
  const TJxKeyShareEntry& Entry(int index) const;

 private:
  static void MakeKeys(TJxKeyShareEntry& entry);
  static TBytes KeyExchangeBytes(TJxKeyShareEntry& entry);
};

class TTLSPskKeyExchangeModesExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSPskKeyExchangeModesExtension, etPskKeyExchangeModes)
 public:
  enum : uint8_t { kPskKe = 1, kPskDheKe = 2 };
  uint8_t Modes = kPskKe | kPskDheKe;
};

class TTLSHelloExtensions;

// A session ticket with the extensions of its NewSessionTicket message.
class TJxNewSessionTicketExt : public TJxNewSessionTicket {
  ZQ_CLASS(TJxNewSessionTicketExt, TJxNewSessionTicket)

 public:
  TJxNewSessionTicketExt();
  ~TJxNewSessionTicketExt() override;
  std::unique_ptr<TTLSHelloExtensions> Extensions;
  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;
};

class TTLSPreSharedKeyExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSPreSharedKeyExtension, etPreSharedKey)
 public:
  TJxNewSessionTicketList Identities;
  uint16_t SelectedIdentity = 0;
  TJxHashKind HashAlgorithm = hkSHA256;  // its digest size is the binder length
  void AddIdentity(const TJxNewSessionTicket& ticket);
  int GetIdentityCount() const { return Identities.Count(); }
  TJxNewSessionTicket* GetIdentity(int index) const { return Identities.Items(index); }
  // Where the binders begin in the message last written (the TLS 1.3
  // protocol overwrites the reserved bytes); -1 before a client write.
  int32_t BindersOffset = -1;
};

class TTLSClientHelloPaddingExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSClientHelloPaddingExtension, etPadding)
 public:
  int32_t PaddingLength = 0;
};

class TTLSGreaseExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSGreaseExtension, etGrease)
 public:
  TTLSGreaseExtension();  // a random one of the 16 GREASE codes
  uint16_t Code;
  uint16_t GetExtensionCode() const override { return Code; }
};

class TTLSEarlyDataExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSEarlyDataExtension, etEarlyData)
 public:
  uint32_t MaxEarlyDataSize = 0;
};

class TTLSSupportedVersionsExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSSupportedVersionsExtension, etSupportedVersions)
 public:
  TJxSSLProtocol SelectedVersion = TJxSSLProtocol::spSsl3;  // server form
  bool HasSelectedVersion = false;
  TJxSSLProtocols Versions = 0;  // client form
};

class TTLSCookieExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSCookieExtension, etCookie)
 public:
  TBytes Cookie;
};

class TTLSRenegotiationIndicationExtension : public TTLSHelloExtension {
  ZQ_TLS_EXTENSION(TTLSRenegotiationIndicationExtension, etRenegotiationInfo)
 public:
  bool Renegotiating = false;
  TBytes ClientVerifyData;
  TBytes ServerVerifyData;
  TBytes ReceivedClientVerifyData;
  TBytes ReceivedServerVerifyData;
  bool SecureRenegotiation = false;
  void SetClientVerifyData(const uint8_t* data, size_t count);
  void SetServerVerifyData(const uint8_t* data, size_t count);
  // Checks the extension received in the peer's hello against this
  // side's record (RFC 5746); verify data compare in constant time.
  void Check(const TTLSRenegotiationIndicationExtension& received);
};

#undef ZQ_TLS_EXTENSION

// The ordered extension list of one hello message.
class TTLSHelloExtensions {
 public:
  TTLSHelloExtensions() = default;
  TTLSHelloExtensions(const TTLSHelloExtensions&) = delete;
  TTLSHelloExtensions& operator=(const TTLSHelloExtensions&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  TTLSHelloExtension* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
  void Clear() { items_.clear(); }

  // The first extension of T's type, or null.
  template <class T>
  T* Find() const {
    for (const auto& e : items_)
      if (e->GetExtensionType() == T::kType) return static_cast<T*>(e.get());
    return nullptr;
  }
  template <class T>
  T* FindOrAdd() {
    if (T* e = Find<T>()) return e;
    auto n = std::make_unique<T>();
    T* p = n.get();
    Add(std::move(n));
    return p;
  }
  template <class T>
  void Remove() {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if ((*it)->GetExtensionType() == T::kType) {
        items_.erase(it);
        return;
      }
  }
  TTLSHelloExtension* FindByType(TTLSExtensionType type) const;

  // Appends and returns the index; a second GREASE extension is not added
  // (-1, and the extension is freed); other duplicates raise
  // seExtensionClassDuplicated.
  int Add(std::unique_ptr<TTLSHelloExtension> extension);
  // Clears, then adds a copy of every source item in order.
  void Assign(const TTLSHelloExtensions& source);

  // Appends the extension block (nothing at all for an empty list).
  void Write(THandshakeMessage& message, bool serverSide, TJxSSLProtocol protocol);
  // Adds the extensions of the rest of the message (nothing when no bytes
  // remain).
  void Parse(THandshakeMessage& message, bool serverSide);

 private:
  std::vector<std::unique_ptr<TTLSHelloExtension>> items_;
};

// The class of an extension code (the code table, then the GREASE codes,
// else the unknown extension).
std::unique_ptr<TTLSHelloExtension> CreateExtensionForCode(uint16_t code);

}  // namespace zq
