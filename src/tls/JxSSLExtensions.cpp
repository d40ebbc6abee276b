// Hello extensions and the extension list (see JxSSLExtensions.h).
#include "tls/JxSSLExtensions.h"

#include <typeinfo>

#include "crypto/JxRNG.h"
#include "crypto/JxWordHelpers.h"
#include "support/ZqTypes.h"

namespace zq {

namespace {

// Wire codes indexed by TTLSExtensionType, so the order must match the enumeration and kFactories
// below. The first and last entries stand for no single code: unknown and GREASE extensions carry
// their own Code, and CreateExtensionForCode leaves both rows out of its search.
constexpr uint16_t kExtensionCodes[TTLSExtensionTypeCount] = {
    0xFFFF, 0, 1, 28, 23, 35, 13, 5, 18, 16, 0x7550, 10, 11, 0xFF01, 21, 43, 45, 41, 42, 44, 50, 51, 49, 0x7A7A};

using ExtensionFactory = std::unique_ptr<TTLSHelloExtension> (*)();
template <class T>
std::unique_ptr<TTLSHelloExtension> Make() {
  return std::make_unique<T>();
}
// Runs parallel to kExtensionCodes: row i must build the class whose code is in row i there. A new
// extension type needs a row in both tables at the same index, or parsed data would go to the
// wrong reader.
constexpr ExtensionFactory kFactories[TTLSExtensionTypeCount] = {
    &Make<TTLSUnknownExtension>,
    &Make<TTLSServerNameExtension>,
    &Make<TTLSMaxFragmentLengthExtension>,
    &Make<TTLSRecordSizeLimitExtension>,
    &Make<TTLSExtendedMasterSecretExtension>,
    &Make<TTLSSessionTicketExtension>,
    &Make<TTLSSignatureAlgorithmsExtension>,
    &Make<TTLSCertificateStatusRequestExtension>,
    &Make<TTLSSignedCertificateTimestampExtension>,
    &Make<TTLSApplicationLayerProtocolNegotiationExtension>,
    &Make<TTLSChannelIdExtension>,
    &Make<TTLSSupportedGroupsExtension>,
    &Make<TTLSEllipticCurvePointFormatsExtension>,
    &Make<TTLSRenegotiationIndicationExtension>,
    &Make<TTLSClientHelloPaddingExtension>,
    &Make<TTLSSupportedVersionsExtension>,
    &Make<TTLSPskKeyExchangeModesExtension>,
    &Make<TTLSPreSharedKeyExtension>,
    &Make<TTLSEarlyDataExtension>,
    &Make<TTLSCookieExtension>,
    &Make<TTLSSignatureAlgorithmsCertExtension>,
    &Make<TTLSKeyShareExtension>,
    &Make<TTLSPostHandshakeAuthExtension>,
    &Make<TTLSGreaseExtension>,
};

[[noreturn]] void WrongData() { throw EJxError(seWrongExtensionData); }
[[noreturn]] void Malformed() { throw EJxError(seInvalidMessage); }

// A vector inside an extension must fill the rest of it exactly.
uint32_t ReadListLength16(THandshakeMessage& m) {
  // RestCount is measured against the end limit that Parse sets to the end of the current
  // extension, so this compares the list length with the bytes left in that one extension, not in
  // the whole message. Callers with two-byte elements also use the returned length for a parity
  // check.
  const uint32_t n = m.ReadInt16();
  if (static_cast<int64_t>(n) != m.RestCount()) Malformed();
  return n;
}

uint32_t ReadListLength8(THandshakeMessage& m) {
  const uint32_t n = m.ReadInt8();
  if (static_cast<int64_t>(n) != m.RestCount()) Malformed();
  return n;
}

// Writes a 2-byte length then whatever body() appends, patching the length.
template <class F>
void WriteLength16(THandshakeMessage& m, F&& body) {
  // The start is kept in a local, so calls can nest: Write wraps a whole extension this way while
  // its WriteData wraps an inner list. If body() appends 6 bytes, the end moves by 8 and 8 - 2 = 6
  // is patched in at the start. A body above 65535 bytes throws, as the field could not hold its
  // length.
  const int32_t at = m.EndPosition();
  m.AddSpace(2);
  body();
  const int32_t n = m.EndPosition() - at - 2;
  if (n > 0xFFFF) throw EJxError(seInvalidInputArgs);
  m.SetInt16(static_cast<uint32_t>(n), at);
}

std::string ToString(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// Cut to 32 bits on purpose of the age calculation in TTLSPreSharedKeyExtension::WriteData, which
// subtracts 32-bit times and relies on unsigned wrap-around.
uint32_t NowSeconds() { return static_cast<uint32_t>(GetUnixTime()); }

}  // namespace

uint16_t ExtensionTypeCode(TTLSExtensionType type) { return kExtensionCodes[static_cast<size_t>(type)]; }

// Maps 1..16 to the sixteen GREASE values 0x0A0A, 0x1A1A up to 0xFAFA; index 3 gives 0x0A0A + 2 *
// 0x1010 = 0x2A2A. Index 0 is refused because GreaseIndex fields use 0 for "no GREASE".
uint16_t GreaseCode(int index) {
  if (index < 1 || index > 16) throw EJxError(seInvalidInputArgs);
  return static_cast<uint16_t>(0x0A0A + (index - 1) * 0x1010);
}

// Both low nibbles must be A and both high nibbles equal: 0x2A2A passes, while 0x2A3A passes the
// mask but fails on 2 against 3.
bool IsGreaseCode(uint16_t code) { return (code & 0x0F0F) == 0x0A0A && (code >> 12) == ((code >> 4) & 0x0F); }

// Indexes the table directly by the enumeration value, so its rows must stay in enumeration order.
// NamedGroupFromCode goes the other way by searching the Code column.
uint16_t NamedGroupCode(TJxKExNamedGroupType group) { return NamedGroupTable()[static_cast<size_t>(group)].Code; }

uint16_t SignatureSchemeCode(TJxSSLSignatureScheme scheme) {
  return SignatureSchemeTable()[static_cast<size_t>(scheme)].Code;
}

// Leaves group untouched when the code is unknown, so callers may read it only after a true
// result.
bool NamedGroupFromCode(uint16_t code, TJxKExNamedGroupType& group) {
  for (const auto& row : NamedGroupTable())
    if (row.Code == code) {
      group = row.Group;
      return true;
    }
  return false;
}

std::unique_ptr<TTLSHelloExtension> CreateExtensionForCode(uint16_t code) {
  // Starts at 1 to pass over the unknown row, whose table code must not match a received one.
  for (int i = 1; i < TTLSExtensionTypeCount; ++i) {
    // Without this skip a received 0x7A7A would match the table row and get an object with a
    // randomly drawn Code. The GREASE branch below stores the code that was really received.
    if (i == static_cast<int>(TTLSExtensionType::etGrease)) continue;
    if (kExtensionCodes[i] == code) return kFactories[i]();
  }
  if (IsGreaseCode(code)) {
    auto g = std::make_unique<TTLSGreaseExtension>();
    g->Code = code;
    return g;
  }
  // An unrecognised code is not an error: the extension keeps its code and raw bytes, so the list
  // can still hold it and write it back unchanged.
  auto u = std::make_unique<TTLSUnknownExtension>();
  u->Code = code;
  return u;
}

template <class T>
T& TTLSHelloExtension::SameClass(TTLSHelloExtension& dest) const {
  auto* d = dynamic_cast<T*>(&dest);
  // The cast alone would accept a class derived from T; comparing the dynamic types demands that
  // source and destination are exactly the same class. Otherwise a copy could drop the fields of a
  // derived class unnoticed.
  if (d == nullptr || typeid(dest) != typeid(*this))
    throw EJxError(Format(JxErrorMessage(seAssignError), {ClassName(), dest.ClassName()}), seAssignError);
  return *d;
}

// --- unknown -----------------------------------------------------------------------

void TTLSUnknownExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSUnknownExtension>(dest);
  d.Code = Code;
  d.Data = Data;
}
void TTLSUnknownExtension::WriteData(THandshakeMessage& m) { m.WriteBuf(Data); }
void TTLSUnknownExtension::ReadData(THandshakeMessage& m) { Data = m.ReadBytes(m.RestCount()); }

// --- server_name ----------------------------------------------------------------------

void TTLSServerNameExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSServerNameExtension>(dest).ServerNames = ServerNames;
}

void TTLSServerNameExtension::WriteData(THandshakeMessage& m) {
  // A server answers server_name with an empty body, so only the client's form carries the list.
  if (ServerSide) return;
  if (ServerNames.empty()) ServerNames.emplace_back();
  // Each entry is a type byte, a two-byte length and the name. A single "a.com" takes 1 + 2 + 5 =
  // 8 bytes, so the list length is 8 and the extension body 10 bytes.
  WriteLength16(m, [&] {
    for (const std::string& name : ServerNames) {
      m.WriteInt8(0);
      m.WriteBuf16({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    }
  });
}

void TTLSServerNameExtension::ReadData(THandshakeMessage& m) {
  ServerNames.clear();
  // An empty body is the server's acknowledgement and leaves ServerNames empty.
  if (m.RestCount() == 0) return;
  ReadListLength16(m);
  while (m.RestCount() > 0) {
    // Type 0 is a host name. Another type is refused rather than skipped, since the length format
    // after it is not known here.
    if (m.ReadInt8() != 0) WrongData();
    ServerNames.push_back(ToString(m.ReadSpan(m.ReadInt16())));
  }
}

// --- max_fragment_length ------------------------------------------------------------------

int32_t TTLSMaxFragmentLengthExtension::GetMaxFragmentSize() const {
  // The stored value is a shift count: 0 gives 512 bytes, 3 gives 4096. A value above 3 means that
  // no limit was negotiated, and yields the ordinary 16384.
  return MaxFragmentLength <= 3 ? 512 << MaxFragmentLength : 16384;
}
void TTLSMaxFragmentLengthExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSMaxFragmentLengthExtension>(dest).MaxFragmentLength = MaxFragmentLength;
}
void TTLSMaxFragmentLengthExtension::WriteData(THandshakeMessage& m) {
  if (MaxFragmentLength > 3) throw EJxError(seInvalidInputArgs);
  // The wire value is one higher than the stored one, so 512 bytes (0) is sent as 1 and 4096 bytes
  // (3) as 4. ReadData takes the one off again after checking for 1..4.
  m.WriteInt8(MaxFragmentLength + 1u);
}
void TTLSMaxFragmentLengthExtension::ReadData(THandshakeMessage& m) {
  const uint32_t v = m.ReadInt8();
  if (v < 1 || v > 4) WrongData();
  MaxFragmentLength = static_cast<uint8_t>(v - 1);
}

// --- record_size_limit --------------------------------------------------------------------

void TTLSRecordSizeLimitExtension::SetRecordSizeLimit(uint32_t value) {
  if (value < 64 || value > 16385) WrongData();
  limit_ = static_cast<uint16_t>(value);
}
void TTLSRecordSizeLimitExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSRecordSizeLimitExtension>(dest).limit_ = limit_;
}
void TTLSRecordSizeLimitExtension::WriteData(THandshakeMessage& m) { m.WriteInt16(limit_); }
void TTLSRecordSizeLimitExtension::ReadData(THandshakeMessage& m) {
  // Cleared first so that a value refused by SetRecordSizeLimit leaves 0 behind instead of the
  // limit from an earlier read.
  limit_ = 0;
  SetRecordSizeLimit(m.ReadInt16());
}

// --- empty extensions ------------------------------------------------------------------------

void TTLSExtendedMasterSecretExtension::AssignTo(TTLSHelloExtension& dest) const {
  // There is nothing to copy; the call is made for its class check, which throws when dest is of
  // another class.
  SameClass<TTLSExtendedMasterSecretExtension>(dest);
}
void TTLSExtendedMasterSecretExtension::WriteData(THandshakeMessage&) {}
void TTLSExtendedMasterSecretExtension::ReadData(THandshakeMessage& m) {
  if (m.RestCount() != 0) WrongData();
}
void TTLSPostHandshakeAuthExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSPostHandshakeAuthExtension>(dest);
}
void TTLSPostHandshakeAuthExtension::WriteData(THandshakeMessage&) {}
void TTLSPostHandshakeAuthExtension::ReadData(THandshakeMessage& m) {
  if (m.RestCount() != 0) WrongData();
}
void TTLSSignedCertificateTimestampExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSSignedCertificateTimestampExtension>(dest);
}
void TTLSSignedCertificateTimestampExtension::WriteData(THandshakeMessage&) {}
// The content is not used but must still be consumed, because Parse rejects an extension whose
// reader stops before its end.
void TTLSSignedCertificateTimestampExtension::ReadData(THandshakeMessage& m) { m.Skip(m.RestCount()); }
void TTLSChannelIdExtension::AssignTo(TTLSHelloExtension& dest) const { SameClass<TTLSChannelIdExtension>(dest); }
void TTLSChannelIdExtension::WriteData(THandshakeMessage&) {}
void TTLSChannelIdExtension::ReadData(THandshakeMessage& m) { m.Skip(m.RestCount()); }

// --- session ticket, status request ------------------------------------------------------------

void TTLSSessionTicketExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSSessionTicketExtension>(dest).Ticket = Ticket;
}
// The ticket is the whole body and has no length field of its own, which is why ReadData takes
// everything up to the end limit.
void TTLSSessionTicketExtension::WriteData(THandshakeMessage& m) { m.WriteBuf(Ticket); }
void TTLSSessionTicketExtension::ReadData(THandshakeMessage& m) { Ticket = m.ReadBytes(m.RestCount()); }

void TTLSCertificateStatusRequestExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSCertificateStatusRequestExtension>(dest);
}
void TTLSCertificateStatusRequestExtension::WriteData(THandshakeMessage& m) {
  m.WriteInt8(1);  // ocsp
  m.WriteInt32(0);  // no responder ids, no request extensions
}
// CertificateStatusRequest: status type, responder ids and request
// extensions (RFC 6066); none of it is used. A server's acknowledgement in
// its hello is empty.
void TTLSCertificateStatusRequestExtension::ReadData(THandshakeMessage& m) {
  // On the client an empty body is the server's acknowledgement; on the server the same empty body
  // goes on to the reads below.
  if (!ServerSide && m.RestCount() == 0) return;
  m.ReadInt8();
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt16());
}

// --- ALPN ------------------------------------------------------------------------------------

void TTLSApplicationLayerProtocolNegotiationExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSApplicationLayerProtocolNegotiationExtension>(dest).Protocols = Protocols;
}
void TTLSApplicationLayerProtocolNegotiationExtension::WriteData(THandshakeMessage& m) {
  // Each name has a one-byte length: "h2" and "http/1.1" take 3 + 9 = 12 bytes, so the list length
  // is 12. The order of Protocols is the order on the wire.
  WriteLength16(m, [&] {
    for (const std::string& p : Protocols) m.WriteBuf8({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  });
}
void TTLSApplicationLayerProtocolNegotiationExtension::ReadData(THandshakeMessage& m) {
  Protocols.clear();
  if (m.RestCount() == 0) return;
  ReadListLength16(m);
  while (m.RestCount() > 0) Protocols.push_back(ToString(m.ReadSpan(m.ReadInt8())));
}

// --- signature_algorithms ------------------------------------------------------------------------

TJxSSLSignatureScheme TTLSSignatureAlgorithmsExtension::GetScheme(int index) const {
  if (index < 0 || index >= Count) RaiseListIndexError(index);
  return Schemes[static_cast<size_t>(index)];
}

// Throws when the fixed array is full, unlike ReadData, which silently drops what does not fit.
// Local settings thus fail loudly while a peer's long list is tolerated.
void TTLSSignatureAlgorithmsExtension::Add(TJxSSLSignatureScheme scheme) {
  if (Count >= kCapacity) throw EJxError(seInvalidInputArgs);
  Schemes[static_cast<size_t>(Count++)] = scheme;
}

std::unique_ptr<TTLSSignatureAlgorithmsExtension> TTLSSignatureAlgorithmsExtension::CreateDefault() {
  using S = TJxSSLSignatureScheme;
  auto e = std::make_unique<TTLSSignatureAlgorithmsExtension>();
  // The array order is the order sent, which a peer reads as preference, so moving an entry
  // changes what may be negotiated. These are 15 schemes; kCapacity must hold at least that many
  // or Add throws here.
  for (S s : {S::ssRSA_PKCS1_SHA256, S::ssRSA_PKCS1_SHA384, S::ssRSA_PKCS1_SHA512, S::ssECDSA_SECP256r1_SHA256,
              S::ssECDSA_SECP384r1_SHA384, S::ssECDSA_SECP521r1_SHA512, S::ssRSA_PSS_RSAE_SHA256,
              S::ssRSA_PSS_RSAE_SHA384, S::ssRSA_PSS_RSAE_SHA512, S::ssRSA_PSS_PSS_SHA256, S::ssRSA_PSS_PSS_SHA384,
              S::ssRSA_PSS_PSS_SHA512, S::ssRSA_PKCS1_SHA1, S::ssECDSA_SHA1, S::ssEd25519})
    e->Add(s);
  return e;
}

void TTLSSignatureAlgorithmsExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSSignatureAlgorithmsExtension>(dest);
  d.Schemes = Schemes;
  d.Count = Count;
}

void TTLSSignatureAlgorithmsExtension::WriteData(THandshakeMessage& m) {
  m.WriteInt16(static_cast<uint32_t>(Count * 2));
  for (int i = 0; i < Count; ++i) m.WriteInt16(SignatureSchemeCode(Schemes[static_cast<size_t>(i)]));
}

void TTLSSignatureAlgorithmsExtension::ReadData(THandshakeMessage& m) {
  Count = 0;
  if (m.RestCount() == 0) return;
  // Schemes take two bytes each, so an odd list length would leave half an entry at the end.
  if (ReadListLength16(m) % 2 != 0) Malformed();
  while (m.RestCount() > 0) {
    const uint8_t s = TCipherSuites::CodeToSignatureScheme(static_cast<uint16_t>(m.ReadInt16()));
    // Schemes this side does not know are dropped, as a peer may offer newer ones. Count can
    // therefore end up below half the list length, even 0 for a list that was not empty.
    if (s != kNoSignatureScheme && Count < kCapacity) Schemes[static_cast<size_t>(Count++)] = static_cast<TJxSSLSignatureScheme>(s);
  }
}

// --- ec_point_formats ------------------------------------------------------------------------------

void TTLSEllipticCurvePointFormatsExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSEllipticCurvePointFormatsExtension>(dest).PointFormats = PointFormats;
}
void TTLSEllipticCurvePointFormatsExtension::WriteData(THandshakeMessage& m) {
  if (PointFormats == 0) PointFormats = kUncompressed;
  // The bytes sent are fixed: one format, code 0 (uncompressed). Bits that ReadData collected from
  // a peer do not change what is written.
  m.WriteInt8(1);
  m.WriteInt8(0);
}
void TTLSEllipticCurvePointFormatsExtension::ReadData(THandshakeMessage& m) {
  PointFormats = 0;
  if (m.RestCount() == 0) return;
  ReadListLength8(m);
  while (m.RestCount() > 0) {
    const uint32_t f = m.ReadInt8();
    // PointFormats is a bit set indexed by format code: format 0 sets bit value 1, format 1 sets 2
    // and format 2 sets 4. Higher codes are ignored; the bound also keeps the shift within the
    // byte.
    if (f <= 2) PointFormats |= static_cast<uint8_t>(1u << f);
  }
}

// --- supported_groups ------------------------------------------------------------------------------

void TTLSSupportedGroupsExtension::Add(TJxKExNamedGroupType group) {
  if (Contains(group)) throw EJxError(seDuplicateKExNamedGroup);
  if (Count >= kCapacity) throw EJxError(seInvalidInputArgs);
  Groups[static_cast<size_t>(Count++)] = group;
}

// The FFDHE groups follow one another in TJxKExNamedGroupType from value 26, so index 0 is group
// 26. TTLSKeyShareExtension subtracts the same 26 to find the prime; the two must change together
// if the enumeration does.
void TTLSSupportedGroupsExtension::AddFFDHE(int index) {
  if (index < 0 || index >= kFFDHEGroupCount) throw EJxError(seInvalidInputArgs);
  Add(static_cast<TJxKExNamedGroupType>(index + 26));
}

bool TTLSSupportedGroupsExtension::Contains(TJxKExNamedGroupType group) const {
  for (int i = 0; i < Count; ++i)
    if (Groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

TJxKExNamedGroupType TTLSSupportedGroupsExtension::GetGroup(int index) const {
  if (index < 0 || index >= Count) RaiseListIndexError(index);
  return Groups[static_cast<size_t>(index)];
}

void TTLSSupportedGroupsExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSSupportedGroupsExtension>(dest);
  d.Groups = Groups;
  d.Count = Count;
  d.GreaseIndex = GreaseIndex;
}

void TTLSSupportedGroupsExtension::WriteData(THandshakeMessage& m) {
  // The GREASE value counts as a group: with three groups and a GreaseIndex the length is (3 + 1)
  // * 2 = 8. It is written first, ahead of the real groups.
  m.WriteInt16(static_cast<uint32_t>((Count + (GreaseIndex ? 1 : 0)) * 2));
  if (GreaseIndex) m.WriteInt16(GreaseCode(GreaseIndex));
  for (int i = 0; i < Count; ++i) m.WriteInt16(NamedGroupCode(Groups[static_cast<size_t>(i)]));
}

void TTLSSupportedGroupsExtension::ReadData(THandshakeMessage& m) {
  Count = 0;
  // Received GREASE values are dropped like other unknown codes, so a list that was read does not
  // write one back.
  GreaseIndex = 0;
  if (m.RestCount() == 0) return;
  if (ReadListLength16(m) % 2 != 0) Malformed();
  while (m.RestCount() > 0) {
    TJxKExNamedGroupType g;
    if (NamedGroupFromCode(static_cast<uint16_t>(m.ReadInt16()), g) && Count < kCapacity)
      Groups[static_cast<size_t>(Count++)] = g;
  }
}

// --- key_share ---------------------------------------------------------------------------------------

void TJxKeyShareEntry::Clear() {
  Key.reset();
  PeerPoint.reset();
  // The private exponent is set to zero before it is released, since nothing can reach its memory
  // afterwards.
  if (DHPrivate) DHPrivate->SetZero();
  DHPrivate.reset();
  DHPublic.reset();
  KeyExchange.clear();
}

void TTLSKeyShareExtension::Clear() {
  // Clears the whole array and not just the first Count entries, so that no key material stays in
  // unused slots. HelloRetryRequest keeps its value.
  for (auto& e : Entries) e.Clear();
  Count = 0;
  GreaseIndex = 0;
}

const TJxKeyShareEntry& TTLSKeyShareExtension::Entry(int index) const {
  if (index < 0 || index >= Count) RaiseListIndexError(index);
  return Entries[static_cast<size_t>(index)];
}

void TTLSKeyShareExtension::MakeKeys(TJxKeyShareEntry& entry) {
  if (IsFFDHEGroup(entry.Group)) {
    const TBigInteger& p = GetFFDHEPrime(static_cast<int>(entry.Group) - 26);
    // The exponent gets half as many bits as the prime: for a 2048-bit p, 2048 / 16 = 128 bytes,
    // or 1024 bits. That makes ModPow cheaper than a full-length exponent would. The raw bytes are
    // wiped once the number has been built from them.
    TBytes x(static_cast<size_t>(p.BitCount() / 16));
    JxRandomGenerator()->Random(x.data(), static_cast<int32_t>(x.size()));
    entry.DHPrivate = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(x));
    SecureZero(x.data(), x.size());
    entry.DHPublic = std::make_unique<TBigInteger>(GetFFDHEGenerator().ModPow(*entry.DHPrivate, p));
  } else {
    auto key = std::make_unique<TJxECKeyData>();
    key->CurveName = TCipherSuites::NamedGroupToCurve(entry.Group);
    // The key keeps the curve implementation because KeyExchangeBytes later needs it to encode the
    // public point.
    key->ECCryptography = std::shared_ptr<TJxCustomECCryptography>(CreateECCryptography(key->CurveName));
    key->ECCryptography->GenerateKeyPair(*key, nullptr);
    entry.Key = std::move(key);
  }
}

void TTLSKeyShareExtension::Add(TJxKExNamedGroupType group) {
  for (int i = 0; i < Count; ++i)
    if (Entries[static_cast<size_t>(i)].Group == group) throw EJxError(seDuplicateKExNamedGroup);
  if (Count >= kCapacity) throw EJxError(seInvalidInputArgs);
  TJxKeyShareEntry& e = Entries[static_cast<size_t>(Count)];
  // The slot may still hold keys or peer data from earlier use; they must go before the new group
  // is set.
  e.Clear();
  e.Group = group;
  MakeKeys(e);
  // Counted last: if key generation throws, the half-filled slot stays outside Count and is
  // cleared on its next use.
  ++Count;
}

// Makes the key pair on first use, which is how entries copied by AssignTo with just their group
// get keys. An FFDHE entry read from a peer has a DHPublic but no DHPrivate, so calling this on it
// creates a new pair and replaces the peer's value.
TBytes TTLSKeyShareExtension::KeyExchangeBytes(TJxKeyShareEntry& e) {
  if (IsFFDHEGroup(e.Group)) {
    if (!e.DHPrivate) MakeKeys(e);
    const TBigInteger& p = GetFFDHEPrime(static_cast<int>(e.Group) - 26);
    // Padded to the length of the prime, 256 bytes for 2048 bits, because a public value with
    // leading zero bytes would otherwise come out shorter. ReadData on the other side demands
    // exactly this length.
    return e.DHPublic->GetBytesPadded(p.BitCount() / 8);
  }
  if (!e.Key) MakeKeys(e);
  return e.Key->ECCryptography->EncodePoint(*e.Key->PublicPoint);
}

// Copies the groups but not the keys: private keys are not shared between extension objects, and
// the copy makes its own pairs when it is written.
void TTLSKeyShareExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSKeyShareExtension>(dest);
  d.Clear();
  d.GreaseIndex = GreaseIndex;
  d.Count = Count;
  d.HelloRetryRequest = HelloRetryRequest;
  for (int i = 0; i < Count; ++i) d.Entries[static_cast<size_t>(i)].Group = Entries[static_cast<size_t>(i)].Group;
}

void TTLSKeyShareExtension::WriteData(THandshakeMessage& m) {
  // A server answers with one share at most, while a client offers one for each of its entries.
  const int n = ServerSide ? std::min(Count, 1) : Count;
  // The encoded key is kept in the entry as well as being sent. A HelloRetryRequest names just a
  // group, so no key is generated or encoded for it.
  if (!HelloRetryRequest)
    for (int i = 0; i < n; ++i) Entries[static_cast<size_t>(i)].KeyExchange = KeyExchangeBytes(Entries[static_cast<size_t>(i)]);
  auto entries = [&] {
    for (int i = 0; i < n; ++i) {
      const TJxKeyShareEntry& e = Entries[static_cast<size_t>(i)];
      m.WriteInt16(NamedGroupCode(e.Group));
      if (!HelloRetryRequest) m.WriteBuf16(e.KeyExchange);
    }
  };
  // The server's form is a bare entry without a list length; ReadData mirrors this by reading the
  // length only when ServerSide is set.
  if (ServerSide) {
    entries();
    return;
  }
  WriteLength16(m, [&] {
    // The GREASE share comes first with a one-byte key, 2 + 2 + 1 = 5 bytes. With one real 32-byte
    // share of 2 + 2 + 32 = 36 bytes the list length is 41.
    if (GreaseIndex) {
      m.WriteInt16(GreaseCode(GreaseIndex));
      m.WriteBuf16(TBytes{0});
    }
    entries();
  });
}

void TTLSKeyShareExtension::ReadData(THandshakeMessage& m) {
  Clear();
  if (m.RestCount() == 0) return;
  // ServerSide tells which side is reading: a server reads the client's list, a client reads the
  // server's single entry.
  if (ServerSide) ReadListLength16(m);  // a client's list fills the extension
  while (m.RestCount() > 0) {
    const uint16_t code = static_cast<uint16_t>(m.ReadInt16());
    TJxKExNamedGroupType g;
    const bool known = NamedGroupFromCode(code, g);
    if (!known) {
      // A client gets an answer to its own offer, so a group it does not know cannot be valid
      // there, whereas a server must pass over unknown offers.
      if (!ServerSide) throw EJxError(seInvalidEllipticCurveName);
      m.Skip(m.ReadInt16());  // a group this side does not know (GREASE among them)
      continue;
    }
    for (int i = 0; i < Count; ++i)
      if (Entries[static_cast<size_t>(i)].Group == g) throw EJxError(seDuplicateKExNamedGroup);
    if (Count >= kCapacity) WrongData();
    TJxKeyShareEntry& e = Entries[static_cast<size_t>(Count)];
    e.Clear();
    e.Group = g;
    ++Count;
    // The entry then has a Group but neither key bytes nor a peer value; that is how a retry
    // request differs from a real share after reading.
    if (!ServerSide && m.RestCount() == 0) break;  // HelloRetryRequest: the group alone
    e.KeyExchange = m.ReadBytes(m.ReadInt16());
    if (IsFFDHEGroup(g)) {
      const TBigInteger& p = GetFFDHEPrime(static_cast<int>(g) - 26);
      // The value must have the full length of the prime, the padded form that KeyExchangeBytes
      // writes.
      if (e.KeyExchange.size() != static_cast<size_t>(p.BitCount() / 8)) WrongData();
      auto y = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(e.KeyExchange));
      if (y->BitCount() <= 1 || !y->Less(p)) WrongData();
      e.DHPublic = std::move(y);
    } else {
      auto curve = CreateECCryptography(TCipherSuites::NamedGroupToCurve(g));
      // A decoding Exception is turned into seWrongECPointFormat, so callers see one error for a
      // share that is not a point of the curve.
      try {
        e.PeerPoint = curve->DecodePoint(e.KeyExchange);
      } catch (const Exception&) {
        throw EJxError(seWrongECPointFormat);
      }
      if (auto* bi = dynamic_cast<TJxECPointBI*>(e.PeerPoint.get()); bi && (!bi->X || bi->X->BitCount() == 0))
        throw EJxError(seWrongECPointFormat);
    }
  }
  // The loop reads as many entries as there are; a second one in a server's answer is caught here.
  // An empty body returned earlier with Count 0.
  if (!ServerSide && Count != 1) throw EJxError(seInvalidEllipticCurveName);
}

// --- psk_key_exchange_modes ----------------------------------------------------------------------------

void TTLSPskKeyExchangeModesExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSPskKeyExchangeModesExtension>(dest).Modes = Modes;
}
void TTLSPskKeyExchangeModesExtension::WriteData(THandshakeMessage& m) {
  // With both bits set the body is a count of 2 and the modes 0 and 1. Otherwise one mode is sent:
  // 1 when Modes is exactly kPskDheKe, else 0.
  if ((Modes & 3) == 3) {
    m.WriteInt8(2);
    m.WriteInt8(0);
    m.WriteInt8(1);
  } else {
    m.WriteInt8(1);
    m.WriteInt8(Modes == kPskDheKe ? 1 : 0);
  }
}
void TTLSPskKeyExchangeModesExtension::ReadData(THandshakeMessage& m) {
  Modes = 0;
  if (m.RestCount() == 0) return;
  ReadListLength8(m);
  while (m.RestCount() > 0) {
    const uint32_t v = m.ReadInt8();
    // Mode numbers become bits, and other numbers are ignored, so Modes can be 0 even after a list
    // that was not empty.
    if (v == 0) Modes |= kPskKe;
    if (v == 1) Modes |= kPskDheKe;
  }
}

// --- tickets with extensions ------------------------------------------------------------------------------

TJxNewSessionTicketExt::TJxNewSessionTicketExt() : Extensions(std::make_unique<TTLSHelloExtensions>()) {}
TJxNewSessionTicketExt::~TJxNewSessionTicketExt() = default;

std::unique_ptr<TJxPersistent> TJxNewSessionTicketExt::Clone() const {
  auto t = std::make_unique<TJxNewSessionTicketExt>();
  t->Assign(this);
  return t;
}

void TJxNewSessionTicketExt::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxNewSessionTicket>(source)) AssignError(source);
  // A plain TJxNewSessionTicket has no extensions to copy, and this object then keeps those it
  // already has. The fields of the base class are copied in both cases.
  if (const auto* ext = dynamic_cast<const TJxNewSessionTicketExt*>(source)) Extensions->Assign(*ext->Extensions);
  static_cast<const TJxNewSessionTicket*>(source)->AssignTo(*this);
}

// --- pre_shared_key --------------------------------------------------------------------------------------

void TTLSPreSharedKeyExtension::AddIdentity(const TJxNewSessionTicket& ticket) {
  std::unique_ptr<TJxPersistent> c = ticket.Clone();
  Identities.Add(std::unique_ptr<TJxNewSessionTicket>(static_cast<TJxNewSessionTicket*>(c.release())));
}

void TTLSPreSharedKeyExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSPreSharedKeyExtension>(dest);
  d.Identities.Assign(Identities);
  d.SelectedIdentity = SelectedIdentity;
  d.HashAlgorithm = HashAlgorithm;
}

void TTLSPreSharedKeyExtension::WriteData(THandshakeMessage& m) {
  // The server's answer is just the index of the identity it accepted.
  if (ServerSide) {
    m.WriteInt16(SelectedIdentity);
    return;
  }
  const uint32_t now = NowSeconds();
  WriteLength16(m, [&] {
    for (int i = 0; i < Identities.Count(); ++i) {
      const TJxNewSessionTicket* t = Identities.Items(i);
      // Unsigned 32-bit arithmetic throughout: exact across the wrap of
      // the clock and of the obfuscated age.
      const uint32_t age = now - t->CreationTime;
      // An expired ticket fails the whole write rather than being left out. A CreationTime one
      // second ahead of the clock gives an age of 0xFFFFFFFF, which fails here for every smaller
      // Lifetime.
      if (age > t->Lifetime) throw EJxError(seSesionTicketTimeExpired);
      m.WriteBuf16(t->Ticket);
      // Lifetimes and ages are in seconds, the wire value in milliseconds: a ticket made 10
      // seconds ago is sent as 10000 + AgeAdd.
      m.WriteInt32(age * 1000u + t->AgeAdd);
    }
  });
  const int32_t h = static_cast<int32_t>(HashKindClass(HashAlgorithm)->hashSize);
  // Marks where the binder list starts, at its length field. Binders are computed over the hello
  // up to this point, so they can be filled in only after the rest has been written; the loop
  // below reserves their space. With a 32-byte hash and one identity that is 2 + 1 + 32 = 35
  // bytes.
  BindersOffset = m.EndPosition();
  WriteLength16(m, [&] {
    for (int i = 0; i < Identities.Count(); ++i) {
      m.WriteInt8(static_cast<uint32_t>(h));
      m.AddSpace(h);
    }
  });
}

void TTLSPreSharedKeyExtension::ReadData(THandshakeMessage& m) {
  if (!ServerSide) {
    SelectedIdentity = static_cast<uint16_t>(m.ReadInt16());
    return;
  }
  Identities.Clear();
  // identities<7..2^16-1>, then binders<33..2^16-1>: both lengths must
  // match their contents exactly.
  const uint32_t identitiesLength = m.ReadInt16();
  const int32_t identitiesEnd = m.Position() + static_cast<int32_t>(identitiesLength);
  // Checked before any identity is read, so that the loop's end lies inside the extension.
  if (identitiesLength > static_cast<uint32_t>(m.RestCount())) Malformed();
  while (m.Position() < identitiesEnd) {
    auto t = std::make_unique<TJxNewSessionTicketExt>();
    t->Ticket = m.ReadBytes(m.ReadInt16());
    t->Lifetime = m.ReadInt32();  // the obfuscated ticket age
    Identities.Add(std::move(t));
  }
  // The end limit is that of the extension, so an identity may run past the identity list into the
  // binders without a read error. The position then overshoots and is caught here.
  if (m.Position() != identitiesEnd) Malformed();
  ReadListLength16(m);
  for (int i = 0; m.RestCount() > 0; ++i) {
    // Binders belong to identities by position, so one without an identity at its index is an
    // error.
    if (i >= Identities.Count()) RaiseListIndexError(i);
    Identities.Items(i)->Binder = m.ReadBytes(m.ReadInt8());
  }
}

// --- padding, GREASE, early_data ----------------------------------------------------------------------------

void TTLSClientHelloPaddingExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSClientHelloPaddingExtension>(dest).PaddingLength = PaddingLength;
}
void TTLSClientHelloPaddingExtension::WriteData(THandshakeMessage& m) { m.AddSpace(PaddingLength); }
void TTLSClientHelloPaddingExtension::ReadData(THandshakeMessage& m) {
  PaddingLength = m.RestCount();
  m.Skip(PaddingLength);
}

TTLSGreaseExtension::TTLSGreaseExtension() {
  uint8_t r = 0;
  ZqRandomGenerator()->Random(&r, 1);
  // The low four bits pick one of the sixteen codes, each equally likely: a byte of 0x2C gives 12,
  // index 13 and code 0xCACA.
  Code = GreaseCode(1 + (r & 15));
}
// Code is not copied: the destination keeps the value drawn in its own constructor, so a copied
// list has a GREASE code of its own.
void TTLSGreaseExtension::AssignTo(TTLSHelloExtension& dest) const { SameClass<TTLSGreaseExtension>(dest); }
void TTLSGreaseExtension::WriteData(THandshakeMessage&) {}
void TTLSGreaseExtension::ReadData(THandshakeMessage& m) {
  if (m.RestCount() > 1) WrongData();
  m.Skip(m.RestCount());
}

void TTLSEarlyDataExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSEarlyDataExtension>(dest).MaxEarlyDataSize = MaxEarlyDataSize;
}
void TTLSEarlyDataExtension::WriteData(THandshakeMessage& m) {
  // The size is present in a session ticket but not in a hello, where the extension is empty; 0
  // stands for the empty form. ReadData accepts exactly these two lengths.
  if (MaxEarlyDataSize != 0) m.WriteInt32(MaxEarlyDataSize);
}
void TTLSEarlyDataExtension::ReadData(THandshakeMessage& m) {
  if (m.RestCount() == 0)
    MaxEarlyDataSize = 0;
  else if (m.RestCount() == 4)
    MaxEarlyDataSize = m.ReadInt32();
  else
    WrongData();
}

// --- supported_versions -------------------------------------------------------------------------------------

void TTLSSupportedVersionsExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSSupportedVersionsExtension>(dest);
  d.SelectedVersion = SelectedVersion;
  d.HasSelectedVersion = HasSelectedVersion;
  d.Versions = Versions;
}

void TTLSSupportedVersionsExtension::WriteData(THandshakeMessage& m) {
  if (ServerSide) {
    m.WriteInt16(0x0304);
    return;
  }
  const bool v13 = (Versions & ProtocolBit(TJxSSLProtocol::spTls13)) != 0;
  const bool v12 = (Versions & ProtocolBit(TJxSSLProtocol::spTls12)) != 0;
  // The length byte is computed ahead of the entries and must match the writes below: TLS 1.3 adds
  // two codes (4 bytes), TLS 1.2 one (2 bytes), so both together give 6. Other versions in
  // Versions are not sent.
  m.WriteInt8((v13 ? 4u : 0u) + (v12 ? 2u : 0u));
  if (v13) {
    m.WriteInt16(0x0304);
    m.WriteInt16(0x7F1C);
  }
  if (v12) m.WriteInt16(0x0303);
}

void TTLSSupportedVersionsExtension::ReadData(THandshakeMessage& m) {
  // This is a placeholder and not a result; HasSelectedVersion tells whether a version was really
  // read.
  SelectedVersion = TJxSSLProtocol::spSsl3;
  HasSelectedVersion = false;
  Versions = 0;
  if (!ServerSide) {
    const uint32_t v = m.ReadInt16();
    // Accepts the same two codes that WriteData offers for TLS 1.3 and maps both to spTls13.
    if (v != 0x0304 && v != 0x7F1C) WrongData();
    SelectedVersion = TJxSSLProtocol::spTls13;
    HasSelectedVersion = true;
    return;
  }
  if (ReadListLength8(m) % 2 != 0) Malformed();
  while (m.RestCount() > 0) {
    // The initialisers run from left to right, so the major byte is read first.
    const uint32_t major = m.ReadInt8(), minor = m.ReadInt8();
    // Unknown versions, GREASE among them, are skipped. The cast below relies on enumeration
    // values equal to the minor byte: 0x0303 has minor 3 and sets the bit of TLS 1.2.
    if (major != 3 || minor < 1 || minor > 4) continue;
    Versions |= ProtocolBit(static_cast<TJxSSLProtocol>(minor));
  }
}

// --- cookie ---------------------------------------------------------------------------------------------------

void TTLSCookieExtension::AssignTo(TTLSHelloExtension& dest) const {
  SameClass<TTLSCookieExtension>(dest).Cookie = Cookie;
}
void TTLSCookieExtension::WriteData(THandshakeMessage& m) { m.WriteBuf16(Cookie); }
void TTLSCookieExtension::ReadData(THandshakeMessage& m) { Cookie = m.ReadBytes(m.ReadInt16()); }

// --- renegotiation_info -------------------------------------------------------------------------------------------

void TTLSRenegotiationIndicationExtension::SetClientVerifyData(const uint8_t* data, size_t count) {
  ClientVerifyData.assign(data, data + count);
  // What the peer sent last belongs to the previous handshake and must not be compared with the
  // new value.
  ReceivedClientVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::SetServerVerifyData(const uint8_t* data, size_t count) {
  ServerVerifyData.assign(data, data + count);
  ReceivedServerVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::AssignTo(TTLSHelloExtension& dest) const {
  auto& d = SameClass<TTLSRenegotiationIndicationExtension>(dest);
  d.Renegotiating = Renegotiating;
  d.ClientVerifyData = ClientVerifyData;
  d.ServerVerifyData = ServerVerifyData;
  d.ReceivedClientVerifyData = ReceivedClientVerifyData;
  d.ReceivedServerVerifyData = ReceivedServerVerifyData;
  d.SecureRenegotiation = SecureRenegotiation;
}

void TTLSRenegotiationIndicationExtension::WriteData(THandshakeMessage& m) {
  // In a first handshake there is no verify data yet, so the body is a single zero length byte.
  if (!Renegotiating) {
    m.WriteInt8(0);
    return;
  }
  if (!ServerSide) {
    m.WriteBuf8(ClientVerifyData);
    return;
  }
  // The server returns the client's value followed by its own; with 12 bytes each the length byte
  // is 24. ReadData on the client splits it again in the middle.
  TBytes both = ClientVerifyData;
  both.insert(both.end(), ServerVerifyData.begin(), ServerVerifyData.end());
  m.WriteBuf8(both);
}

void TTLSRenegotiationIndicationExtension::ReadData(THandshakeMessage& m) {
  const uint32_t n = ReadListLength8(m);
  if (ServerSide) {
    ReceivedClientVerifyData = m.ReadBytes(n);
    return;
  }
  // The server's form: client then server verify data, of equal length.
  if (n % 2 != 0) Malformed();
  ReceivedClientVerifyData = m.ReadBytes(n / 2);
  ReceivedServerVerifyData = m.ReadBytes(n / 2);
}

namespace {

bool SameBytes(const TBytes& a, const TBytes& b) {
  // The lengths are compared first, as the comparison takes one length for both. Two empty arrays
  // count as equal, so Check has to refuse an empty value itself.
  return a.size() == b.size() &&
         (a.empty() || ConstantTimeCompare(a.data(), b.data(), static_cast<int32_t>(a.size())) == 0);
}

}  // namespace

// Called on this side's own extension with the one the peer sent. The first handshake sets
// SecureRenegotiation; a later one requires it and compares the received values with the verify
// data stored here.
void TTLSRenegotiationIndicationExtension::Check(const TTLSRenegotiationIndicationExtension& received) {
  ReceivedClientVerifyData = received.ReceivedClientVerifyData;
  ReceivedServerVerifyData = received.ReceivedServerVerifyData;
  if (!Renegotiating) {
    if (!ReceivedClientVerifyData.empty() || !ReceivedServerVerifyData.empty()) throw EJxError(seInvalidMessage);
    SecureRenegotiation = true;
    return;
  }
  if (!SecureRenegotiation) throw EJxError(seRenegotiationDenied);
  // Needed ahead of the comparison, because SameBytes would accept an empty value if nothing were
  // stored on this side.
  if (ReceivedClientVerifyData.empty()) throw EJxError(seInvalidMessage);
  if (!SameBytes(ReceivedClientVerifyData, ClientVerifyData)) throw EJxError(seInvalidRenegotiationInfo);
  // Only a client checks this half, as a client's own message holds no server verify data.
  if (!ServerSide && !SameBytes(ReceivedServerVerifyData, ServerVerifyData)) throw EJxError(seInvalidRenegotiationInfo);
}

// --- the list ----------------------------------------------------------------------------------------------------

TTLSHelloExtension* TTLSHelloExtensions::FindByType(TTLSExtensionType type) const {
  for (const auto& e : items_)
    if (e->GetExtensionType() == type) return e.get();
  return nullptr;
}

// Takes ownership and returns the index, or -1 for a dropped second GREASE extension. The index
// holds only until the next Write, which may reorder the list.
int TTLSHelloExtensions::Add(std::unique_ptr<TTLSHelloExtension> extension) {
  if (!extension) throw EJxError(seInvalidInputArgs);
  const TTLSExtensionType type = extension->GetExtensionType();
  for (const auto& e : items_) {
    // All unknown extensions share one type, so they are told apart by code: two different unknown
    // codes may coexist, the same code twice may not.
    const bool duplicate = type == TTLSExtensionType::etUnknown
                               ? e->GetExtensionType() == type && e->GetExtensionCode() == extension->GetExtensionCode()
                               : e->GetExtensionType() == type;
    if (!duplicate) continue;
    if (type == TTLSExtensionType::etGrease) return -1;
    throw EJxError(Format(JxErrorMessage(seExtensionClassDuplicated), {extension->ClassName()}),
                   seExtensionClassDuplicated);
  }
  items_.push_back(std::move(extension));
  return static_cast<int>(items_.size()) - 1;
}

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& source) {
  if (&source == this) return;
  // The copies are built aside first, so an exception while copying leaves the present list as it
  // was.
  std::vector<std::unique_ptr<TTLSHelloExtension>> copy;
  copy.reserve(source.items_.size());
  for (const auto& e : source.items_) {
    auto c = e->CreateSame();
    e->AssignTo(*c);
    copy.push_back(std::move(c));
  }
  items_ = std::move(copy);
}

void TTLSHelloExtensions::Write(THandshakeMessage& message, bool serverSide, TJxSSLProtocol protocol) {
  // The padding from an earlier Write was sized for that message; it is removed here and worked
  // out anew below.
  Remove<TTLSClientHelloPaddingExtension>();
  // With no extensions nothing is written, not even the block length. Parse accepts a message that
  // ends here.
  if (items_.empty()) return;
  const int32_t blockAt = message.EndPosition();
  message.AddSpace(2);
  // Puts GREASE first by a swap, so the extension it displaces moves to the GREASE extension's old
  // place.
  for (size_t i = 1; i < items_.size(); ++i)
    if (items_[i]->GetExtensionType() == TTLSExtensionType::etGrease) {
      std::swap(items_[0], items_[i]);
      break;
    }
  // TLS 1.3 wants pre_shared_key last, since its binders cover all that comes before them. For A,
  // PSK, B the order becomes A, B, PSK. A GREASE extension at the front is not moved by this.
  for (size_t j = 0; j + 1 < items_.size(); ++j)
    if (items_[j]->GetExtensionType() == TTLSExtensionType::etPreSharedKey) {
      std::swap(items_[j], items_.back());
      break;
    }
  // Bits numbered by TTLSExtensionType: supported_versions (15), pre_shared_key (17), cookie (19)
  // and key_share (21). In TLS 1.3 these go into the ServerHello and the others into
  // EncryptedExtensions; other message types are not filtered. Renumbering the enumeration breaks
  // this mask.
  constexpr uint32_t kServerHelloOnly = (1u << 15) | (1u << 17) | (1u << 19) | (1u << 21);
  bool pskWritten = false;
  for (const auto& e : items_) {
    // Must be set before WriteData, as many extensions have different forms for client and server.
    e->ServerSide = serverSide;
    if (protocol == TJxSSLProtocol::spTls13) {
      const bool helloOnly = (kServerHelloOnly >> static_cast<int>(e->GetExtensionType())) & 1u;
      if (message.MessageType() == TJxHandshakeType::htServerHello && !helloOnly) continue;
      if (message.MessageType() == TJxHandshakeType::htEncryptedExtensions && helloOnly) continue;
    }
    if (e->GetExtensionType() == TTLSExtensionType::etPreSharedKey) pskWritten = true;
    message.WriteInt16(e->GetExtensionCode());
    WriteLength16(message, [&] { e->WriteData(message); });
  }
  // Padding is left out when a pre_shared_key was written, because it would then come after the
  // extension that has to be last.
  if (!serverSide && !pskWritten) {
    const int32_t written = message.EndPosition() - message.BodyStart();
    // A body of 200 bytes gets 304 bytes of padding; with the 4-byte extension header it ends at
    // 508. From 504 bytes on none is added.
    const int32_t padding = 504 - written;
    if (padding > 0) {
      auto pad = std::make_unique<TTLSClientHelloPaddingExtension>();
      pad->PaddingLength = padding;
      // Add moves the owning pointer into the list but the object stays where it is, so p remains
      // valid.
      TTLSClientHelloPaddingExtension* p = pad.get();
      Add(std::move(pad));
      message.WriteInt16(p->GetExtensionCode());
      WriteLength16(message, [&] { p->WriteData(message); });
    }
  }
  const int32_t blockLength = message.EndPosition() - blockAt - 2;
  if (blockLength > 0xFFFF) throw EJxError(seInvalidInputArgs);
  message.SetInt16(static_cast<uint32_t>(blockLength), blockAt);
}

// Adds to what the list already holds, so an extension type that is present beforehand counts as a
// duplicate in Add. Bytes after the block are left for the caller to read.
void TTLSHelloExtensions::Parse(THandshakeMessage& message, bool serverSide) {
  if (message.RestCount() == 0) return;
  const uint32_t blockLength = message.ReadInt16();
  if (blockLength > static_cast<uint32_t>(message.RestCount())) throw EJxError(seInvalidMessage);
  const int32_t blockEnd = message.Position() + static_cast<int32_t>(blockLength);
  const int32_t savedEnd = message.EndPosition();
  while (message.Position() < blockEnd) {
    // Confines the two header reads to the block; each path out of the loop body puts the
    // message's own end limit back, so the caller can go on reading or handle the error.
    message.SetEndLimit(blockEnd);
    uint32_t code, length;
    try {
      code = message.ReadInt16();
      length = message.ReadInt16();
    } catch (...) {
      message.SetEndLimit(savedEnd);
      throw;
    }
    // An extension that runs past the block is malformed.
    if (length > static_cast<uint32_t>(message.RestCount())) {
      message.SetEndLimit(savedEnd);
      throw EJxError(seInvalidMessage);
    }
    auto e = CreateExtensionForCode(static_cast<uint16_t>(code));
    // Set before ReadData, which picks the client's or the server's form by it.
    e->ServerSide = serverSide;
    const int32_t dataEnd = message.Position() + static_cast<int32_t>(length);
    try {
      // With the limit at the end of this extension, RestCount inside ReadData means the bytes
      // left in the extension, which the readers rely on for lists and empty bodies.
      message.SetEndLimit(dataEnd);
      e->ReadData(message);
      // A reader that stops early has met surplus bytes, so formats without a length check of
      // their own, such as the cookie, are covered here.
      if (message.Position() != dataEnd) throw EJxError(seInvalidMessage);
    } catch (...) {
      message.SetEndLimit(savedEnd);
      throw;
    }
    // Restored before Add, which throws on a duplicate extension outside the try blocks.
    message.SetEndLimit(savedEnd);
    Add(std::move(e));
  }
}

}  // namespace zq
