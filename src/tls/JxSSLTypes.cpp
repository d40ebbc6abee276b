// Version choice, type-code tables, the cipher-suite collection, sessions
// and tickets, and the FFDHE primes (see JxSSLTypes.h).
#include "tls/JxSSLTypes.h"

#include <array>

#include "crypto/JxWordHelpers.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

#include "tls/JxFFDHEPrimes.inc"

// Turns protocol ordinals, wire codes and suite names into one another, and holds the state that
// outlives a handshake: sessions with their tickets, and the finite-field primes. The lookups keep
// no state and work on bit sets or on tables fixed at compile time. Sessions and tickets are
// copied by one route: Clone makes an empty object, Assign checks the class, and both end in
// AssignTo, so a new field has to be added there. The primes are parsed once from this text into a
// shared table, and the getters return references into it.
constexpr const char* kFFDHEText[kFFDHEGroupCount] = {kFFDHE2048, kFFDHE3072, kFFDHE4096, kFFDHE6144, kFFDHE8192};

// Indexed by the ordinal of TJxHandshakeType, so both lists must keep the same order: ordinal 3,
// htNewSessionTicket, has code 4.
constexpr uint8_t kHandshakeCodes[TJxHandshakeTypeCount] = {0, 1, 2, 4, 5, 8, 11, 12, 13, 14,
                                                            15, 16, 20, 24, 254, 201, 202, 203, 204, 255};

constexpr std::array<TJxHandshakeType, 256> MakeHandshakeTable() {
  std::array<TJxHandshakeType, 256> t{};
  // A value-initialised array holds ordinal 0, which is htHelloRequest; without this fill an
  // unassigned code such as 3 would read as that message.
  for (auto& v : t) v = TJxHandshakeType::htUnknown;
  for (int i = 0; i < TJxHandshakeTypeCount; ++i) t[kHandshakeCodes[i]] = static_cast<TJxHandshakeType>(i);
  return t;
}
constexpr std::array<TJxHandshakeType, 256> kHandshakeTable = MakeHandshakeTable();

bool InSet(TJxSSLProtocols set, int ordinal) { return (set >> ordinal) & 1u; }

}  // namespace

// --- versions ----------------------------------------------------------------

bool TJxSSLVersionHelper::SelectProtocol(TJxSSLProtocols allowed, TJxSSLProtocol requested,
                                         TJxSSLProtocol& protocol) {
  // Walks down the ordinals, so the TLS versions must stay numbered upwards from spTls1. With TLS
  // 1.0 and 1.2 allowed and 1.1 requested, 1.1 fails the test and 1.0 is chosen; 1.2 is never
  // looked at.
  for (int p = static_cast<int>(requested); p >= static_cast<int>(TJxSSLProtocol::spTls1); --p) {
    if (InSet(allowed, p)) {
      protocol = static_cast<TJxSSLProtocol>(p);
      return true;
    }
  }
  if (InSet(allowed, static_cast<int>(TJxSSLProtocol::spSsl3))) {
    protocol = TJxSSLProtocol::spSsl3;
    return true;
  }
  return false;
}

TJxSSLProtocol TJxSSLVersionHelper::GetProtocol(TJxSSLProtocols allowed, TJxSSLProtocol requested) {
  TJxSSLProtocol p;
  // SelectProtocol leaves its output untouched when nothing fits, so p may be read only after it
  // returned true.
  if (!SelectProtocol(allowed, requested, p)) throw EJxError(seNotAgreeOnProtocol);
  return p;
}

TJxSSLProtocol TJxSSLVersionHelper::VersionToProtocol(uint8_t major, uint8_t minor) {
  // Version 3.1 gives 31 and 3.3 gives 33. A 3.4 gives 34 and counts as TLS 1.2 too, so TLS 1.3
  // never comes out of here.
  const int v = major * 10 + minor;
  if (v > 32) return TJxSSLProtocol::spTls12;
  if (v == 32) return TJxSSLProtocol::spTls11;
  if (v == 31) return TJxSSLProtocol::spTls1;
  return TJxSSLProtocol::spSsl3;
}

TJxVersionBytes TJxSSLVersionHelper::ProtocolToVersion(TJxSSLProtocol protocol) {
  switch (protocol) {
    case TJxSSLProtocol::spSsl3: return {3, 0};
    case TJxSSLProtocol::spTls1: return {3, 1};
    case TJxSSLProtocol::spTls11: return {3, 2};
    // TLS 1.3 shares 3.3 with TLS 1.2, as its standard keeps the old version field at that value.
    // The bytes do not lead back: VersionToProtocol reads them as TLS 1.2.
    default: return {3, 3};
  }
}

TJxSSLProtocol TJxSSLVersionHelper::LowestProtocol(TJxSSLProtocols set) {
  for (int p = 0; p < TJxSSLProtocolCount; ++p)
    if (InSet(set, p)) return static_cast<TJxSSLProtocol>(p);
  // An empty set ends here as well, so the result alone does not tell it from a set that holds
  // only SSL 3.0.
  return TJxSSLProtocol::spSsl3;
}

TJxSSLProtocol TJxSSLVersionHelper::HighestProtocol(TJxSSLProtocols set) {
  for (int p = TJxSSLProtocolCount - 1; p >= 0; --p)
    if (InSet(set, p)) return static_cast<TJxSSLProtocol>(p);
  return TJxSSLProtocol::spSsl3;
}

// Record compression is not available (and would expose secrets to length
// attacks): only "none" is offered, and a server's choice of DEFLATE is
// refused like any unknown method.
uint8_t TJxCompressionHelper::MethodToCompression(uint8_t method) {
  if (method == 0) return 0;
  if (method == 1 && kJxCompressionAvailable) return 2;
  throw EJxError(seInvalidCompressionAlgorithm);
}

TBytes TJxCompressionHelper::GetCompressionMethods(TJxCompression compression) {
  if (compression == TJxCompression::csNone || !kJxCompressionAvailable) return TBytes{0};
  return TBytes{0, 1};
}

TJxContentType TJxLayersHelper::ContentTypeFromCode(uint8_t code) {
  // Relies on the enum following the wire order: code 22 gives ordinal 2, ctHandshake, while 19
  // and 25 are outside the range.
  return code >= 20 && code <= 24 ? static_cast<TJxContentType>(code - 20) : TJxContentType::ctUnknown;
}

uint8_t TJxLayersHelper::ContentTypeToCode(TJxContentType type) {
  // ctUnknown is ordinal 5, and the plain sum would give 25, which looks like a real code; hence
  // its own value.
  return type == TJxContentType::ctUnknown ? 255 : static_cast<uint8_t>(static_cast<uint8_t>(type) + 20);
}

TJxHandshakeType TJxLayersHelper::HandshakeTypeFromCode(uint8_t code) { return kHandshakeTable[code]; }

uint8_t TJxLayersHelper::HandshakeTypeToCode(TJxHandshakeType type) {
  const auto i = static_cast<size_t>(type);
  return i < TJxHandshakeTypeCount ? kHandshakeCodes[i] : 255;
}

// --- cipher suites --------------------------------------------------------------

std::string TJxSSLCipherSuiteItem::GetDisplayName() const {
  return std::string(TCipherSuites::CipherAlgorithmToName(CipherAlgorithm));
}

// Spaces and control characters are trimmed from both ends. The unsigned comparison keeps bytes
// from 0x80 up, which would be negative as signed chars and be cut off.
void TJxSSLCipherSuiteItem::SetDisplayName(std::string_view name) {
  while (!name.empty() && static_cast<unsigned char>(name.front()) <= ' ') name.remove_prefix(1);
  while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ') name.remove_suffix(1);
  // An unknown name throws before the assignment, so the item keeps its old suite and Changed is
  // not called.
  CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(name);
  Changed();
}

TJxSSLCipherSuiteItem* TJxSSLCipherSuites::Add(TJxSSLCipherAlgorithm suite) {
  // The cast holds because the constructor hands the base collection TJxSSLCipherSuiteItem as its
  // item class.
  auto* item = static_cast<TJxSSLCipherSuiteItem*>(TJxCollection::Add());
  item->CipherAlgorithm = suite;
  return item;
}

std::vector<TJxSSLCipherAlgorithm> TJxSSLCipherSuites::ToArray() const {
  std::vector<TJxSSLCipherAlgorithm> out;
  out.reserve(static_cast<size_t>(Count()));
  for (int i = 0; i < Count(); ++i) out.push_back(static_cast<TJxSSLCipherSuiteItem*>(Items(i))->CipherAlgorithm);
  return out;
}

// --- tickets ----------------------------------------------------------------------

std::unique_ptr<TJxPersistent> TJxNewSessionTicket::Clone() const {
  auto t = std::make_unique<TJxNewSessionTicket>();
  AssignTo(*t);
  return t;
}

void TJxNewSessionTicket::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxNewSessionTicket>(source)) AssignError(source);
  static_cast<const TJxNewSessionTicket*>(source)->AssignTo(*this);
}

void TJxNewSessionTicket::AssignTo(TJxNewSessionTicket& dest) const {
  dest.CreationTime = CreationTime;
  dest.Lifetime = Lifetime;
  dest.AgeAdd = AgeAdd;
  dest.Nonce = Nonce;
  dest.Ticket = Ticket;
  dest.Binder = Binder;
}

TJxNewSessionTicket* TJxNewSessionTicketList::Items(int index) const {
  if (index < 0 || index >= Count()) throw EJxError(seInvalidInputArgs);
  return items_[static_cast<size_t>(index)].get();
}

void TJxNewSessionTicketList::Add(std::unique_ptr<TJxNewSessionTicket> ticket) {
  if (!ticket) throw EJxError(seInvalidInputArgs);
  items_.push_back(std::move(ticket));
}

void TJxNewSessionTicketList::Assign(const TJxNewSessionTicketList& source) {
  // Assigning a list to itself would only replace the tickets with copies and break pointers
  // obtained from Items.
  if (&source == this) return;
  // The copies are built aside, so a Clone that throws leaves the present tickets in place.
  std::vector<std::unique_ptr<TJxNewSessionTicket>> copy;
  copy.reserve(source.items_.size());
  for (const auto& t : source.items_) {
    std::unique_ptr<TJxPersistent> c = t->Clone();
    // The reserve above means emplace_back does not reallocate here, so the released pointer
    // cannot be lost to a failed allocation.
    copy.emplace_back(static_cast<TJxNewSessionTicket*>(c.release()));
  }
  items_ = std::move(copy);
}

// --- sessions ----------------------------------------------------------------------

void WipeBytes(TBytes& bytes) noexcept {
  // Zeroing has to come before clear, which sets the size to 0 and leaves the old bytes in the
  // buffer.
  if (!bytes.empty()) SecureZero(bytes.data(), bytes.size());
  bytes.clear();
}

TJxSSLSessionInfo::~TJxSSLSessionInfo() { WipeBytes(masterSecret_); }

void TJxSSLSessionInfo::SetMasterSecret(const TBytes& secret) {
  // Given its own secret, the wipe below would empty the source before it is copied.
  if (&secret == &masterSecret_) return;
  // A longer secret makes the vector reallocate and free its old buffer, so the old bytes must be
  // zeroed while still reachable.
  WipeBytes(masterSecret_);
  masterSecret_ = secret;
}

void TJxSSLSessionInfo::SetResumable(bool value) {
  Resumable = value;
  // True only sets the flag; a secret or tickets wiped earlier do not come back.
  if (value) return;
  WipeBytes(masterSecret_);
  ExtendedMasterSecret = false;
  Tickets.Clear();
}

std::unique_ptr<TJxPersistent> TJxSSLSessionInfo::Clone() const {
  auto s = std::make_unique<TJxSSLSessionInfo>();
  AssignTo(*s);
  return s;
}

void TJxSSLSessionInfo::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxSSLSessionInfo>(source)) AssignError(source);
  static_cast<const TJxSSLSessionInfo*>(source)->AssignTo(*this);
}

void TJxSSLSessionInfo::AssignTo(TJxSSLSessionInfo& dest) const {
  if (&dest == this) return;
  dest.Resumable = Resumable;
  dest.CipherAlgorithm = CipherAlgorithm;
  dest.Compression = Compression;
  dest.Protocol = Protocol;
  // The certificate is shared between both sessions, not duplicated.
  dest.PeerCertificate = PeerCertificate;
  dest.DisableInsertEmptyFragment = DisableInsertEmptyFragment;
  dest.SessionID = SessionID;
  // Goes through the setter so that the secret dest held before is zeroed.
  dest.SetMasterSecret(masterSecret_);
  dest.ExtendedMasterSecret = ExtendedMasterSecret;
  dest.TicketNonce = TicketNonce;
  dest.Tickets.Assign(Tickets);
  dest.TicketCounter = TicketCounter;
}

// --- FFDHE -----------------------------------------------------------------------------

namespace {

struct TFFDHETable {
  TBigInteger Generator = TBigInteger::CreateFromInt64(2);
  std::array<TBigInteger, kFFDHEGroupCount> Primes;
  TFFDHETable() {
    for (int i = 0; i < kFFDHEGroupCount; ++i) Primes[static_cast<size_t>(i)] = TBigInteger::CreateFromString(kFFDHEText[i], 16);
  }
};

// Shared by every thread; made at load time (by kFFDHETableMade), so that a
// fork never meets it half made, and its primes' reduction caches registered
// with the fork's locks.
const TFFDHETable& FFDHETable() {
  static const TFFDHETable table;
  return table;
}

[[maybe_unused]] const bool kFFDHETableMade = [] {
  // The call to FFDHETable builds the table during static initialisation; kFFDHEText is constexpr
  // and so is ready by then.
  for (const TBigInteger& p : FFDHETable().Primes) p.RegisterCachesForFork();
  return true;
}();

// Valid indexes are 0 to 4. Both prime getters call this before they touch an array, so -1 or 5
// throws and reads nothing.
void CheckFFDHEIndex(int index) {
  if (index < 0 || index >= kFFDHEGroupCount)
    throw Exception(Format(SInternalErrorInvalidValue, {"FFDHE_PRIME", "FFGType", std::to_string(index)}));
}

}  // namespace

const TBigInteger& GetFFDHEPrime(int index) {
  CheckFFDHEIndex(index);
  return FFDHETable().Primes[static_cast<size_t>(index)];
}

const TBigInteger& GetFFDHEGenerator() { return FFDHETable().Generator; }

const char* GetFFDHEPrimeText(int index) {
  CheckFFDHEIndex(index);
  return kFFDHEText[index];
}

}  // namespace zq
