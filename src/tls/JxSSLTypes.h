// The small shared types of the TLS layer: protocol-version choice and
// version bytes, compression methods, record content types and handshake
// type codes, the cipher-suite collection of the components, a saved
// session with its tickets, and the RFC 7919 finite-field group primes.
// The suite, scheme, group and protocol enumerations themselves live with
// their tables in crypto/JxCipherSuites.h.
//
// Invariants: ordinals of TJxContentType and TJxHandshakeType are what the
// layers store; the wire codes map both ways through fixed tables (every
// unknown code maps to the "unknown" ordinal). A session's master secret is
// overwritten with zeros whenever it is replaced, wiped or the session goes.
// The FFDHE primes are built once per process and never change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/JxBigInteger.h"
#include "crypto/JxCipherSuites.h"
#include "transport/JxUtils.h"

namespace zq {

class TJxTlsCertificate;

// --- versions, compression, type codes -------------------------------------

struct TJxVersionBytes {
  uint8_t Major = 3;
  uint8_t Minor = 0;
  bool operator==(const TJxVersionBytes&) const = default;
};

class TJxSSLVersionHelper {
 public:
  // The highest protocol of allowed not above requested (TLS 1.3 only when
  // requested), looking down to TLS 1.0; else SSL 3.0 when allowed; else
  // false.
  static bool SelectProtocol(TJxSSLProtocols allowed, TJxSSLProtocol requested, TJxSSLProtocol& protocol);
  // SelectProtocol or EJxError(seNotAgreeOnProtocol).
  static TJxSSLProtocol GetProtocol(TJxSSLProtocols allowed, TJxSSLProtocol requested);
  // major * 10 + minor: above 32 TLS 1.2, 32 TLS 1.1, 31 TLS 1.0, else SSL 3.0.
  static TJxSSLProtocol VersionToProtocol(uint8_t major, uint8_t minor);
  static TJxVersionBytes ProtocolToVersion(TJxSSLProtocol protocol);
  static TJxSSLProtocol LowestProtocol(TJxSSLProtocols set);
  static TJxSSLProtocol HighestProtocol(TJxSSLProtocols set);
};

class TJxCompressionHelper {
 public:
  // 0 gives 0 (none); 1 (DEFLATE) would give 2, but compression is not
  // available, so it raises EJxError(seInvalidCompressionAlgorithm) like any
  // other value.
  static uint8_t MethodToCompression(uint8_t method);
  // The ClientHello's method list: {0} (with compression available, {0, 1}
  // when it is allowed or required).
  static TBytes GetCompressionMethods(TJxCompression compression);
};

// Record content types (ordinals; wire codes 20 to 24).
enum class TJxContentType : uint8_t {
  ctChangeCipherSpec = 0,
  ctAlert = 1,
  ctHandshake = 2,
  ctApplicationData = 3,
  ctHeartbeat = 4,
  ctUnknown = 5,
};

// Handshake message types (ordinals) with their wire codes; 15 to 18 are
// the handshake layer's markers of the close and ChangeCipherSpec states,
// never sent.
enum class TJxHandshakeType : uint8_t {
  htHelloRequest,
  htClientHello,
  htServerHello,
  htNewSessionTicket,
  htEndOfEarlyData,
  htEncryptedExtensions,
  htCertificate,
  htServerKeyExchange,
  htCertificateRequest,
  htServerHelloDone,
  htCertificateVerify,
  htClientKeyExchange,
  htFinished,
  htKeyUpdate,
  htMessageHash,
  htShutdownSent,
  htShutdownReceived,
  htShutdownComplete,
  htChangeCipherSpec,
  htUnknown,
};
inline constexpr int TJxHandshakeTypeCount = 20;

class TJxLayersHelper {
 public:
  static TJxContentType ContentTypeFromCode(uint8_t code);
  static uint8_t ContentTypeToCode(TJxContentType type);
  static TJxHandshakeType HandshakeTypeFromCode(uint8_t code);
  static uint8_t HandshakeTypeToCode(TJxHandshakeType type);
};

// --- cipher-suite collection --------------------------------------------------

class TJxSSLCipherSuiteItem : public TJxCollectionItem {
  ZQ_CLASS(TJxSSLCipherSuiteItem, TJxCollectionItem)

 public:
  TJxSSLCipherAlgorithm CipherAlgorithm = TJxSSLCipherAlgorithm::caNone;

  // The suite's short name from the suite table.
  std::string GetDisplayName() const;
  // The trimmed name looked up; EJxError(seInvalidCipherAlgorithm) when
  // unknown.
  void SetDisplayName(std::string_view name);
  std::string GetAsString() const override { return GetDisplayName(); }
  void SetAsString(std::string_view name) override { SetDisplayName(name); }
  void AssignTo(TJxSSLCipherSuiteItem& dest) const { dest.CipherAlgorithm = CipherAlgorithm; }
};

class TJxSSLCipherSuites : public TJxCollection {
  ZQ_CLASS(TJxSSLCipherSuites, TJxCollection)

 public:
  explicit TJxSSLCipherSuites(TObject* owner) : TJxCollection(owner, ItemClassOf<TJxSSLCipherSuiteItem>()) {}
  TJxSSLCipherSuiteItem* Add(TJxSSLCipherAlgorithm suite);
  std::vector<TJxSSLCipherAlgorithm> ToArray() const;
};

// --- tickets and sessions -------------------------------------------------------

// A session ticket as received (client) or issued (server). Times are
// Unix seconds; the age arithmetic on them is unsigned 32-bit (wraps).
class TJxNewSessionTicket : public TJxPersistent {
  ZQ_CLASS(TJxNewSessionTicket, TJxPersistent)

 public:
  uint32_t CreationTime = 0;
  uint32_t Lifetime = 0;
  uint32_t AgeAdd = 0;
  TBytes Nonce;
  TBytes Ticket;
  TBytes Binder;

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;
  // Copies the six ticket fields into dest.
  void AssignTo(TJxNewSessionTicket& dest) const;
};

class TJxNewSessionTicketList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // EJxError(seInvalidInputArgs) outside 0..Count-1.
  TJxNewSessionTicket* Items(int index) const;
  // Takes the ticket over.
  void Add(std::unique_ptr<TJxNewSessionTicket> ticket);
  void Clear() { items_.clear(); }
  // Clears, then appends a copy (same class) of every source ticket.
  void Assign(const TJxNewSessionTicketList& source);

 private:
  std::vector<std::unique_ptr<TJxNewSessionTicket>> items_;
};

class TJxSSLSessionInfo : public TJxPersistent {
  ZQ_CLASS(TJxSSLSessionInfo, TJxPersistent)

 public:
  ~TJxSSLSessionInfo() override;

  bool Resumable = false;
  TJxSSLCipherAlgorithm CipherAlgorithm = TJxSSLCipherAlgorithm::caNone;
  uint8_t Compression = 0;
  TJxSSLProtocol Protocol = TJxSSLProtocol::spSsl3;
  std::shared_ptr<TJxTlsCertificate> PeerCertificate;
  bool DisableInsertEmptyFragment = false;
  TBytes SessionID;
  bool ExtendedMasterSecret = false;
  TBytes TicketNonce;
  TJxNewSessionTicketList Tickets;
  uint32_t TicketCounter = 0;

  const TBytes& MasterSecret() const { return masterSecret_; }
  // Stores a copy; the old secret is wiped first.
  void SetMasterSecret(const TBytes& secret);
  // False also wipes the master secret, clears ExtendedMasterSecret and the
  // tickets.
  void SetResumable(bool value);

  std::unique_ptr<TJxPersistent> Clone() const override;
  void Assign(const TJxPersistent* source) override;
  void AssignTo(TJxSSLSessionInfo& dest) const;

 private:
  TBytes masterSecret_;
};

// Overwrites the array with zeros and empties it.
void WipeBytes(TBytes& bytes) noexcept;

// --- FFDHE groups (RFC 7919) ---------------------------------------------------

inline constexpr int kFFDHEGroupCount = 5;
// The prime of ffdhe2048 (0) to ffdhe8192 (4); another index raises
// "Internal error in FFDHE_PRIME.\r\nInvalid FFGType: <index>".
const TBigInteger& GetFFDHEPrime(int index);
// The generator of all five groups: 2.
const TBigInteger& GetFFDHEGenerator();
// The prime's hexadecimal text (upper case, no separators).
const char* GetFFDHEPrimeText(int index);

}  // namespace zq
