// Hello extensions and the extension list: the wire form of every
// extension we write, ClientHellos captured from openssl and gnutls parsed
// (and re-written byte for byte where our model holds the whole content),
// the list's ordering, filtering and padding rules, a table of malformed
// extension blocks with the error each raises, and a mutation loop.
#include <gtest/gtest.h>

#include <random>

#include "TlsTestKit.h"
#include "common/Vectors.h"
#include "tls/JxSSLExtensions.h"

using namespace zq;
using namespace tlstest;
using zqtest::FromHex;
using zqtest::ToHex;

namespace {

// The extension data as the extension writes it.
std::string DataOf(TTLSHelloExtension& e, bool serverSide = false) {
  // Only the extension's own data comes back, without the type code and length that the list adds.
  // The message type is ClientHello even for the server form, because ServerSide picks the form
  // here. The flag stays set on e after the call.
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htClientHello);
  e.ServerSide = serverSide;
  e.WriteData(m);
  return ToHex(TBytes(m.Body().begin(), m.Body().end()));
}

// Reads one extension's data the way the list does (limit, exact end).
template <class T>
std::shared_ptr<T> ReadOne(const std::string& hex, bool serverSide) {
  // Wraps the data in two lengths so it goes through the list parser: for data "0017" under
  // key_share the body becomes 0006 0033 0002 0017. Both lengths are 16 bits, so data must stay
  // under 65532 bytes.
  const uint16_t code = ExtensionTypeCode(T::kType);
  const TBytes data = FromHex(hex);
  TBytes ext = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(data.size() >> 8),
                static_cast<uint8_t>(data.size())};
  ext.insert(ext.end(), data.begin(), data.end());
  TBytes body = {static_cast<uint8_t>(ext.size() >> 8), static_cast<uint8_t>(ext.size())};
  body.insert(body.end(), ext.begin(), ext.end());
  const TBytes msg = HandshakeBytes(body);
  auto m = THandshakeMessage::CreateFromData(msg, 0);
  auto list = std::make_shared<TTLSHelloExtensions>();
  list->Parse(m, serverSide);
  EXPECT_EQ(list->Count(), 1);
  // The returned pointer shares ownership of the whole list, while pointing at the one extension
  // inside it. A plain pointer from Find would dangle once the list goes out of scope here.
  return std::shared_ptr<T>(list, list->Find<T>());
}

// The message bytes sit beside both views of them: extensions is the decoded list, raw the
// undecoded reference it is checked against. Entry i of one is compared with entry i of the other.
struct ParsedHello {
  TBytes message;
  TTLSHelloExtensions extensions;
  std::vector<std::pair<uint16_t, TBytes>> raw;  // each extension as sent
};

// A ClientHello cut by hand into its fields (the handshake layer's job),
// the extension block parsed by the list.
void ParseClientHello(ParsedHello& h) {
  // The function returns void because the ASSERT macros leave it with a bare return. On such a
  // failure the caller still runs on, with whatever h holds by then.
  auto m = THandshakeMessage::CreateFromData(h.message, 0);
  ASSERT_EQ(m.MessageType(), TJxHandshakeType::htClientHello);
  // In order: version (2 bytes), random (32), session id with an 8-bit length, cipher suites with
  // a 16-bit length, compression methods with an 8-bit length. Each Skip takes its count from the
  // length just read.
  m.ReadInt16();
  m.Skip(32);
  m.Skip(m.ReadInt8());
  m.Skip(m.ReadInt16());
  m.Skip(m.ReadInt8());
  // Taken before Parse moves the position, so it marks the 2-byte length of the extension block,
  // not the first extension.
  const int32_t blockStart = m.Position();
  // The flag names the reader's side, not the sender's: true means a server reading what a client
  // wrote.
  h.extensions.Parse(m, true);
  ASSERT_EQ(m.RestCount(), 0);
  // The same block walked raw, for the byte comparisons.
  auto r = THandshakeMessage::CreateFromData(h.message, 0);
  // A new reader does not start at offset zero, so the skip is the difference between the two
  // positions.
  r.Skip(blockStart - r.Position());
  r.ReadInt16();
  while (r.RestCount() > 0) {
    // The code is read in its own statement because the evaluation order of function arguments is
    // unspecified. Reading both inside emplace_back could take the length before the code.
    const uint16_t code = static_cast<uint16_t>(r.ReadInt16());
    h.raw.emplace_back(code, r.ReadBytes(r.ReadInt16()));
  }
}

}  // namespace

TEST(HelloExtensions, WireFormsWeWrite) {
  TTLSServerNameExtension sni;
  EXPECT_EQ(DataOf(sni), "0003000000");  // one empty host name
  sni.ServerNames = {"db.example.com"};
  // The list length counts type, name length and name: 1 + 2 + 14 = 17 = 0x11.
  EXPECT_EQ(DataOf(sni), "0011" "00" "000e" + ToHex(TBytes{'d', 'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}));
  // A server only acknowledges the name, so its form has no data at all, although ServerNames is
  // still filled.
  EXPECT_EQ(DataOf(sni, true), "");

  TTLSSupportedVersionsExtension sv;
  // Versions is a bit set, but not every bit is written: with TLS 1.1 and 1.2 the list holds 0303
  // alone.
  sv.Versions = ProtocolBit(TJxSSLProtocol::spTls11) | ProtocolBit(TJxSSLProtocol::spTls12);
  EXPECT_EQ(DataOf(sv), "020303");
  sv.Versions = ProtocolBit(TJxSSLProtocol::spTls12) | ProtocolBit(TJxSSLProtocol::spTls13);
  // Three 2-byte entries after a 1-byte length of 6, highest version first. The server form below
  // is a single chosen version with no length in front.
  EXPECT_EQ(DataOf(sv), "0603047f1c0303");
  EXPECT_EQ(DataOf(sv, true), "0304");

  TTLSEllipticCurvePointFormatsExtension pf;
  // Three bits are set, yet the wire form lists one format, 0 (uncompressed).
  pf.PointFormats = 7;
  EXPECT_EQ(DataOf(pf), "0100");

  TTLSPskKeyExchangeModesExtension psk;
  // Bit n of Modes stands for wire mode n, so 1 writes mode 0, 2 writes mode 1, and 3 writes both
  // after a count of 2.
  psk.Modes = 1;
  EXPECT_EQ(DataOf(psk), "0100");
  psk.Modes = 2;
  EXPECT_EQ(DataOf(psk), "0101");
  psk.Modes = 3;
  EXPECT_EQ(DataOf(psk), "020001");

  TTLSCertificateStatusRequestExtension status;
  // Status type 1 (OCSP), then two empty lists, responder ids and request extensions, each as a
  // 16-bit zero length.
  EXPECT_EQ(DataOf(status), "0100000000");
  TTLSMaxFragmentLengthExtension mfl;
  // The field counts from zero while the wire code counts from one: 2 is written as 03 and means
  // 512 << 2 = 2048 bytes. Value 4 would need code 5, which does not exist, so writing raises an
  // error.
  mfl.MaxFragmentLength = 2;
  EXPECT_EQ(DataOf(mfl), "03");
  EXPECT_EQ(mfl.GetMaxFragmentSize(), 2048);
  mfl.MaxFragmentLength = 4;
  EXPECT_EQ(CodeOf([&] { DataOf(mfl); }), seInvalidInputArgs);

  auto sig = TTLSSignatureAlgorithmsExtension::CreateDefault();
  // 0x1e is 30 bytes, that is 15 schemes of 2 bytes. Their order is the order of preference, so
  // moving one changes what a peer may pick.
  EXPECT_EQ(DataOf(*sig), "001e" "0401050106010403050306030804080508060809080a080b020102030807");
  TTLSSupportedGroupsExtension groups;
  groups.Add(TJxKExNamedGroupType::kex_x25519);
  groups.Add(TJxKExNamedGroupType::kex_secp256r1);
  groups.AddFFDHE(0);
  // A group may be added once. The failed Add must leave the list as it was, since the length
  // below counts four entries: GREASE, x25519, P-256 and the first FFDHE group.
  EXPECT_EQ(CodeOf([&] { groups.Add(TJxKExNamedGroupType::kex_secp256r1); }), seDuplicateKExNamedGroup);
  groups.GreaseIndex = 3;
  // The GREASE value follows from the index: 3 gives 2a2a here, and 1 gives 0a0a in the key share
  // test. It goes in front of the real groups.
  EXPECT_EQ(DataOf(groups), "0008" "2a2a" "001d" "0017" "0100");

  TTLSApplicationLayerProtocolNegotiationExtension alpn;
  alpn.Protocols = {"mysql", "h2"};
  // The outer length is 9: 1 + 5 for "mysql" and 1 + 2 for "h2".
  EXPECT_EQ(DataOf(alpn), "0009" "056d7973716c" "026832");

  TTLSRenegotiationIndicationExtension reneg;
  EXPECT_EQ(DataOf(reneg), "00");
  reneg.Renegotiating = true;
  // The temporary vector dies at the end of this statement, so the test relies on the setter
  // taking the bytes during the call.
  reneg.SetClientVerifyData(FromHex("0102").data(), 2);
  reneg.SetServerVerifyData(FromHex("0304").data(), 2);
  // A client sends its own verify data only; the server answers with the client's followed by its
  // own under one length, 2 + 2 = 4.
  EXPECT_EQ(DataOf(reneg), "020102");
  EXPECT_EQ(DataOf(reneg, true), "0401020304");

  TTLSEarlyDataExtension early;
  // With no size set the data is empty. A set size turns it into the 4-byte form: 16384 =
  // 0x00004000.
  EXPECT_EQ(DataOf(early), "");
  early.MaxEarlyDataSize = 16384;
  EXPECT_EQ(DataOf(early), "00004000");
  TTLSRecordSizeLimitExtension rsl;
  EXPECT_EQ(DataOf(rsl), "4000");
  // The setter itself refuses a bad limit, before anything is written. The two values probe just
  // outside either end of the range.
  EXPECT_EQ(CodeOf([&] { rsl.SetRecordSizeLimit(63); }), seWrongExtensionData);
  EXPECT_EQ(CodeOf([&] { rsl.SetRecordSizeLimit(16386); }), seWrongExtensionData);
  TTLSCookieExtension cookie;
  cookie.Cookie = {9, 9};
  EXPECT_EQ(DataOf(cookie), "00020909");
}

TEST(HelloExtensions, KeyShareForms) {
  TTLSKeyShareExtension ks;
  // Add is all it takes to have a public value to send; the entries written below carry
  // full-length keys.
  ks.Add(TJxKExNamedGroupType::kex_x25519);
  ks.Add(TJxKExNamedGroupType::kex_secp256r1);
  EXPECT_EQ(CodeOf([&] { ks.Add(TJxKExNamedGroupType::kex_x25519); }), seDuplicateKExNamedGroup);
  ks.GreaseIndex = 1;
  // Written once and kept, because the checks below slice this one string. Offsets are in hex
  // digits, two per byte: 4 digits of list length, then 10 for the 5-byte GREASE entry, then
  // x25519. The length works out as 5 + 36 + 69 = 110 = 0x6e.
  const std::string client = DataOf(ks);
  // list length, GREASE entry, x25519 (32 bytes), P-256 (65 bytes)
  EXPECT_EQ(client.substr(0, 4), ToHex(TBytes{0, static_cast<uint8_t>(5 + 4 + 32 + 4 + 65)}));
  EXPECT_EQ(client.substr(4, 10), "0a0a000100");
  EXPECT_EQ(client.substr(14, 8), "001d0020");
  // A server reads the client's list and skips the GREASE entry.
  auto read = ReadOne<TTLSKeyShareExtension>(client, true);
  // With GREASE skipped, the indexes close up: x25519 is 0 and P-256 is 1.
  ASSERT_EQ(read->Count, 2);
  EXPECT_EQ(read->GetGroup(1), TJxKExNamedGroupType::kex_secp256r1);
  EXPECT_NE(read->GetPeerPoint(1), nullptr);
  // The server form is one entry; a client reads exactly one.
  const std::string server = DataOf(ks, true);
  EXPECT_EQ(server.substr(0, 8), "001d0020");
  auto one = ReadOne<TTLSKeyShareExtension>(server, false);
  EXPECT_EQ(one->Count, 1);
  // HelloRetryRequest: the group alone.
  ks.HelloRetryRequest = true;
  EXPECT_EQ(DataOf(ks, true), "001d");
  // Two bytes of data are enough for a client to take this as the retry form, so the entry has a
  // group but no peer point.
  auto hrr = ReadOne<TTLSKeyShareExtension>("0017", false);
  EXPECT_EQ(hrr->GetGroup(0), TJxKExNamedGroupType::kex_secp256r1);
  EXPECT_EQ(hrr->GetPeerPoint(0), nullptr);
  // FFDHE: the public value padded to the prime's length.
  TTLSKeyShareExtension dh;
  dh.Add(TJxKExNamedGroupType::kex_ffDHE2048);
  const std::string dhServer = DataOf(dh, true);
  // The two halves look alike but differ in meaning: group code 0x0100, then a length of 0x0100 =
  // 256 bytes. Padding keeps that length fixed even when the value has leading zero bytes.
  EXPECT_EQ(dhServer.substr(0, 8), "01000100");
  auto dhRead = ReadOne<TTLSKeyShareExtension>(dhServer, false);
  EXPECT_TRUE(dhRead->GetDHPublic(0)->IsEqual(*dh.GetDHPublic(0)));
  EXPECT_THROW(dh.GetGroup(1), EListError);
}

TEST(HelloExtensions, PreSharedKeyAgeIsWrapSafe) {
  TTLSPreSharedKeyExtension psk;
  TJxNewSessionTicket t;
  t.Ticket = {1, 2, 3};
  t.Lifetime = 600;
  // Adding 0xFFFFFFF0 equals subtracting 16 modulo 2^32, so an age of 2000 ms goes out as 1984.
  t.AgeAdd = 0xFFFFFFF0u;  // the obfuscated age wraps
  // Creation time has whole seconds only, so the age in ms can be checked just within a window.
  // 1000 to 4000 leaves room for a clock tick around the nominal 2000.
  t.CreationTime = static_cast<uint32_t>(GetUnixTime()) - 2;
  psk.AddIdentity(t);
  const std::string data = DataOf(psk);
  // identities: ticket 000303 010203, then the age in ms plus AgeAdd mod 2^32
  ASSERT_EQ(data.substr(0, 4), "0009");
  // Digits 0 to 3 are the list length (2 + 3 + 4 = 9), 4 to 13 the ticket with its length, and 14
  // to 21 the age.
  const uint32_t obfuscated = static_cast<uint32_t>(std::stoul(data.substr(14, 8), nullptr, 16));
  // The unsigned subtraction wraps back and recovers the true age.
  const uint32_t ageMs = obfuscated - t.AgeAdd;
  EXPECT_GE(ageMs, 1000u);
  EXPECT_LE(ageMs, 4000u);
  // The binder list is 0x21 = 33 bytes: a length byte of 0x20 and 32 zero bytes, since no binder
  // has been set.
  EXPECT_EQ(data.substr(22), "0021" "20" + std::string(64, '0'));
  // A server reads identities and binders back.
  auto read = ReadOne<TTLSPreSharedKeyExtension>(data, true);
  ASSERT_EQ(read->GetIdentityCount(), 1);
  EXPECT_EQ(read->GetIdentity(0)->Lifetime, obfuscated);
  EXPECT_EQ(read->GetIdentity(0)->Binder.size(), 32u);
  // A ticket older than its lifetime, and one whose creation time lies
  // across the wrap of the 32-bit clock from now.
  t.CreationTime = static_cast<uint32_t>(GetUnixTime()) - 601;
  TTLSPreSharedKeyExtension old;
  old.AddIdentity(t);
  EXPECT_EQ(CodeOf([&] { DataOf(old); }), seSesionTicketTimeExpired);
  // Now minus creation is -5, which as an unsigned 32-bit value is 4294967291, far above 600. The
  // ticket counts as expired instead of brand new.
  t.CreationTime = static_cast<uint32_t>(GetUnixTime()) + 5;  // "from the future": age wraps to ~2^32
  TTLSPreSharedKeyExtension future;
  future.AddIdentity(t);
  EXPECT_EQ(CodeOf([&] { DataOf(future); }), seSesionTicketTimeExpired);
  // The server form is only the 2-byte index of the identity it chose.
  EXPECT_EQ(DataOf(psk, true), "0000");
}

TEST(HelloExtensions, RenegotiationCheck) {
  TTLSRenegotiationIndicationExtension mine, got;
  // The object holding our own verify data does the checking, and the argument carries what the
  // peer sent in its Received fields.
  mine.Check(got);  // initial handshake, empty answer
  EXPECT_TRUE(mine.SecureRenegotiation);
  got.ReceivedClientVerifyData = {1};
  // On an initial handshake there is no earlier verify data, so even one received byte is an
  // error.
  EXPECT_EQ(CodeOf([&] { mine.Check(got); }), seInvalidMessage);
  mine.Renegotiating = true;
  mine.SetClientVerifyData(FromHex("a1a2").data(), 2);
  mine.SetServerVerifyData(FromHex("b1b2").data(), 2);
  got.ReceivedClientVerifyData = FromHex("a1a2");
  got.ReceivedServerVerifyData = FromHex("b1b2");
  mine.Check(got);
  got.ReceivedServerVerifyData = FromHex("b1b3");
  // Both halves have to match; here the client half is right and only the last server byte
  // differs.
  EXPECT_EQ(CodeOf([&] { mine.Check(got); }), seInvalidRenegotiationInfo);
  got.ReceivedClientVerifyData = FromHex("a1");
  EXPECT_EQ(CodeOf([&] { mine.Check(got); }), seInvalidRenegotiationInfo);
  mine.SecureRenegotiation = false;
  // The data in got still mismatches, yet the error is a denial: the missing secure renegotiation
  // flag is tested before the contents.
  EXPECT_EQ(CodeOf([&] { mine.Check(got); }), seRenegotiationDenied);
}

TEST(HelloExtensions, ListOrderingAndPadding) {
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htClientHello);
  m.WriteBuf(TBytes(300 - 2, 0));  // the hello body before the extensions
  TTLSHelloExtensions empty;
  empty.Write(m, false, TJxSSLProtocol::spTls12);
  // An empty list leaves out even the 2-byte block length, and adds no padding.
  EXPECT_EQ(m.EndPosition() - m.BodyStart(), 298);  // no block at all

  TTLSHelloExtensions list;
  list.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  list.Add(std::make_unique<TTLSPreSharedKeyExtension>());
  list.Add(std::make_unique<TTLSSessionTicketExtension>());
  list.Add(std::make_unique<TTLSGreaseExtension>());
  // A second GREASE is turned away with -1, while a duplicate of an ordinary class raises an
  // error.
  EXPECT_EQ(list.Add(std::make_unique<TTLSGreaseExtension>()), -1);
  EXPECT_EQ(CodeOf([&] { list.Add(std::make_unique<TTLSSessionTicketExtension>()); }), seExtensionClassDuplicated);
  // Removed because a hello with pre_shared_key gets no padding, which is what the next steps
  // measure.
  list.Remove<TTLSPreSharedKeyExtension>();
  // 298 + 2 (block) + 4 + 4 + 4 = 312 written: padding brings the body to 508.
  list.Write(m, false, TJxSSLProtocol::spTls12);
  // Write reorders the list itself. GREASE changes places with the first entry, so
  // extended_master_secret, added first, ends up at index 2.
  EXPECT_EQ(list.Items(0)->GetExtensionType(), TTLSExtensionType::etGrease);
  EXPECT_EQ(list.Items(2)->GetExtensionType(), TTLSExtensionType::etExtendedMasterSecret);
  auto* pad = list.Find<TTLSClientHelloPaddingExtension>();
  ASSERT_NE(pad, nullptr);
  // 504 is 512 less the 4-byte handshake header and the 4-byte header of the padding extension.
  // That leaves 192 bytes: 312 + 4 + 192 + 4 = 512.
  EXPECT_EQ(pad->PaddingLength, 504 - 312);
  m.Complete();
  EXPECT_EQ(m.Bytes().size(), 512u);
  // Writing again (a second ClientHello) replaces the padding.
  m.Init(TJxHandshakeType::htClientHello);
  m.WriteBuf(TBytes(298, 0));
  list.Write(m, false, TJxSSLProtocol::spTls12);
  m.Complete();
  EXPECT_EQ(m.Bytes().size(), 512u);
  // 503 bytes before padding: one padding byte; 504: none; a server: none.
  // (raw bytes + 2 block length + 4 for the one extension)
  for (int raw : {497, 498}) {
    TTLSHelloExtensions l;
    l.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
    THandshakeMessage h;
    h.Init(TJxHandshakeType::htClientHello);
    h.WriteBuf(TBytes(static_cast<size_t>(raw), 0));
    l.Write(h, false, TJxSSLProtocol::spTls12);
    auto* p = l.Find<TTLSClientHelloPaddingExtension>();
    if (raw == 497) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->PaddingLength, 1);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  // pre_shared_key goes last, and a hello carrying it is not padded.
  TTLSHelloExtensions withPsk;
  auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
  withPsk.Add(std::move(psk));
  withPsk.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  THandshakeMessage h;
  h.Init(TJxHandshakeType::htClientHello);
  withPsk.Write(h, false, TJxSSLProtocol::spTls12);
  // It was added first and moved by Write. TLS 1.3 needs it last because the binders cover the
  // hello up to them.
  EXPECT_EQ(withPsk.Items(1)->GetExtensionType(), TTLSExtensionType::etPreSharedKey);
  EXPECT_EQ(withPsk.Find<TTLSClientHelloPaddingExtension>(), nullptr);
  // A server never pads.
  TTLSHelloExtensions server;
  server.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
  THandshakeMessage s;
  s.Init(TJxHandshakeType::htServerHello);
  server.Write(s, true, TJxSSLProtocol::spTls12);
  EXPECT_EQ(ToHex(TBytes(s.Body().begin(), s.Body().end())), "000400170000");
}

TEST(HelloExtensions, Tls13ServerHelloFilter) {
  TTLSHelloExtensions list;
  auto sv = std::make_unique<TTLSSupportedVersionsExtension>();
  list.Add(std::move(sv));
  auto ks = std::make_unique<TTLSKeyShareExtension>();
  ks->Add(TJxKExNamedGroupType::kex_x25519);
  list.Add(std::move(ks));
  list.Add(std::make_unique<TTLSServerNameExtension>());
  THandshakeMessage hello;
  hello.Init(TJxHandshakeType::htServerHello);
  // The message type decides which extensions go out. ServerHello gets supported_versions (6
  // bytes) and key_share (4 + 2 + 2 + 32 = 40), so the block is 46 = 0x2e bytes.
  list.Write(hello, true, TJxSSLProtocol::spTls13);
  const std::string body = ToHex(TBytes(hello.Body().begin(), hello.Body().end()));
  EXPECT_EQ(body.substr(0, 20), "002e" "002b00020304" "0033");
  THandshakeMessage ee;
  ee.Init(TJxHandshakeType::htEncryptedExtensions);
  // The same list written again for EncryptedExtensions gives the rest, here only the empty server
  // name. Filtering must therefore not remove entries from the list.
  list.Write(ee, true, TJxSSLProtocol::spTls13);
  EXPECT_EQ(ToHex(TBytes(ee.Body().begin(), ee.Body().end())), "000400000000");
}

TEST(HelloExtensions, AssignMakesIndependentCopies) {
  TTLSHelloExtensions a, b;
  auto sni = std::make_unique<TTLSServerNameExtension>();
  sni->ServerNames = {"one"};
  a.Add(std::move(sni));
  auto unk = std::make_unique<TTLSUnknownExtension>();
  unk->Code = 0x1234;
  unk->Data = {5, 6};
  a.Add(std::move(unk));
  b.Assign(a);
  // Changing the copy proves the name vector is not shared between the lists.
  b.Find<TTLSServerNameExtension>()->ServerNames[0] = "two";
  EXPECT_EQ(a.Find<TTLSServerNameExtension>()->ServerNames[0], "one");
  THandshakeMessage m;
  m.Init(TJxHandshakeType::htServerHello);
  b.Write(m, true, TJxSSLProtocol::spTls12);
  // The unknown extension is copied with its code and data. The block is 4 + 6 = 10 bytes; the
  // changed name does not show, because a server sends it empty.
  EXPECT_EQ(ToHex(TBytes(m.Body().begin(), m.Body().end())), "000a" "00000000" "123400020506");
  TTLSServerNameExtension x;
  // Assignment works only between matching classes; an unknown extension cannot fill a server name
  // one.
  EXPECT_EQ(CodeOf([&] { a.Items(1)->AssignTo(x); }), seAssignError);
}

TEST(HelloExtensions, ReadsEmptyListsAndServerForms) {
  // Data of zero length is accepted as an empty list, so callers must allow for no entries after a
  // successful parse.
  EXPECT_TRUE(ReadOne<TTLSServerNameExtension>("", false)->ServerNames.empty());
  EXPECT_TRUE(ReadOne<TTLSApplicationLayerProtocolNegotiationExtension>("", true)->Protocols.empty());
  EXPECT_EQ(ReadOne<TTLSSignatureAlgorithmsExtension>("", true)->Count, 0);
  EXPECT_EQ(ReadOne<TTLSSupportedGroupsExtension>("", true)->Count, 0);
  EXPECT_EQ(ReadOne<TTLSEllipticCurvePointFormatsExtension>("", true)->PointFormats, 0);
  EXPECT_EQ(ReadOne<TTLSPskKeyExchangeModesExtension>("", true)->Modes, 0);
  // A client reads one bare version, and 7f1c is taken as TLS 1.3 just like 0304.
  auto sv = ReadOne<TTLSSupportedVersionsExtension>("7f1c", false);
  EXPECT_EQ(sv->SelectedVersion, TJxSSLProtocol::spTls13);
  auto svs = ReadOne<TTLSSupportedVersionsExtension>("080304030303020301", true);
  // Four versions set four bits, 1 to 4: 2 + 4 + 8 + 16 = 0x1E. Bit 0 stays clear.
  EXPECT_EQ(svs->Versions, 0x1E);
  auto sig = ReadOne<TTLSSignatureAlgorithmsExtension>("0006" "0401" "0808" "0403", true);
  // 0808 is not in the model and is dropped without an error, so 0403 moves up to index 1.
  ASSERT_EQ(sig->Count, 2);
  EXPECT_EQ(sig->GetScheme(1), TJxSSLSignatureScheme::ssECDSA_SECP256r1_SHA256);
  EXPECT_THROW(sig->GetScheme(2), EListError);
  EXPECT_EQ(ReadOne<TTLSCertificateStatusRequestExtension>("", false)->GetExtensionType(),
            TTLSExtensionType::etStatusRequest);  // a server's acknowledgement
}

// Malformed extension blocks (the data after a 2-byte block length) and
// the error each raises.
TEST(HelloExtensions, MalformedBlocks) {
  // The string pieces follow the layout: block length, extension code and length, then data. In
  // "sigalgs odd length" the outer lengths agree (9 = 4 + 5), but the list claims 3 bytes, which
  // does not divide into 2-byte schemes. Keep outer lengths right when adding a row, or an earlier
  // check raises the error.
  const struct {
    std::string name;
    bool serverSide;
    std::string block;
    // seInvalidMessage goes with lengths that do not add up; seWrongExtensionData with a
    // well-framed extension whose value or fixed size is refused. The ffdhe row shows the second:
    // all 256 bytes are there, but the number is 1.
    TJxErrorCode code;
  } cases[] = {
      {"block longer than the message", true, "0010" "00170000", seInvalidMessage},
      {"extension past the block", true, "0004" "00170001" "00", seInvalidMessage},
      {"short extension header", true, "0002" "0017", seInvalidMessage},
      {"sni list length lies (short)", true, "0009" "00000005" "0002000000", seInvalidMessage},
      {"sni trailing bytes", true, "000a" "00000006" "000300000000" "", seInvalidMessage},
      {"sni name type 1", true, "0009" "00000005" "0003010000", seWrongExtensionData},
      {"sni name past the list", true, "000a" "00000006" "000400000500", seInvalidMessage},
      {"sigalgs odd length", true, "0009" "000d0005" "0003040105", seInvalidMessage},
      {"sigalgs length beyond data", true, "0008" "000d0004" "00040401", seInvalidMessage},
      {"groups odd length", true, "0009" "000a0005" "0003001d00", seInvalidMessage},
      {"point formats count lies", true, "0007" "000b0003" "030001", seInvalidMessage},
      {"alpn name past the list", true, "0009" "00100005" "0003056832", seInvalidMessage},
      {"alpn trailing", true, "000a" "00100006" "000202683200", seInvalidMessage},
      {"renegotiation trailing", true, "0006" "ff010002" "0000", seInvalidMessage},
      {"renegotiation length lies", true, "0006" "ff010002" "0301", seInvalidMessage},
      {"renegotiation server form odd", false, "0008" "ff010004" "03010203", seInvalidMessage},
      {"psk modes count lies", true, "0007" "002d0003" "0100" "01", seInvalidMessage},
      {"status request short", true, "0007" "00050003" "010000", seInvalidMessage},
      {"status request trailing", true, "000a" "00050006" "010000000000", seInvalidMessage},
      {"ems with data", true, "0005" "00170001" "00", seWrongExtensionData},
      {"grease with two bytes", true, "0006" "0a0a0002" "0000", seWrongExtensionData},
      {"early data of 2 bytes", true, "0006" "002a0002" "0000", seWrongExtensionData},
      {"record size limit 63", true, "0006" "001c0002" "003f", seWrongExtensionData},
      {"max fragment 5", true, "0005" "00010001" "05", seWrongExtensionData},
      {"server supported_versions 0303", false, "0006" "002b0002" "0303", seWrongExtensionData},
      {"client supported_versions odd", true, "0008" "002b0004" "03030403", seInvalidMessage},
      {"two server names", true, "0008" "00000000" "00000000", seExtensionClassDuplicated},
      {"key share unknown group (client)", false, "0008" "00330004" "99990000", seInvalidEllipticCurveName},
      {"key share duplicate group", true,
       "004e" "0033004a" "0048" "001d0020" + std::string(64, '9') + "001d0020" + std::string(64, '9'),
       seDuplicateKExNamedGroup},
      {"key share entry past the list", true, "000a" "00330006" "0004" "001d0005", seInvalidMessage},
      {"key share x25519 wrong size", false, "0009" "00330005" "001d0001" "09", seWrongECPointFormat},
      {"key share ffdhe value 1", false, "0108" "00330104" "01000100" + std::string(2 * 255, '0') + "01",
       seWrongExtensionData},
      {"psk binders without identity", true,
       "0015" "00290011" "0009" "0003010203" "00000000" "0004" "03010203", seSuccess},
      {"psk identities length lies", true, "000c" "00290008" "0009" "000301020300", seInvalidMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = c.block;
    // This row needs its own path because it ends in a list-index error, which has no TJxErrorCode
    // to compare; the row's block and code are not used.
    if (c.name == "psk binders without identity") {
      // One identity, two binders: the second has no identity.
      block = "0019" "00290015" "0009" "0003010203" "00000000" "0008" "03010203" "03040506";
      const TBytes msg = HandshakeBytes(FromHex(block));
      auto m = THandshakeMessage::CreateFromData(msg, 0);
      TTLSHelloExtensions list;
      EXPECT_THROW(list.Parse(m, true), EListError);
      continue;
    }
    const TBytes msg = HandshakeBytes(FromHex(block));
    auto m = THandshakeMessage::CreateFromData(msg, 0);
    // A new list for each row, since entries left from an earlier one would raise duplicate
    // errors.
    TTLSHelloExtensions list;
    EXPECT_EQ(CodeOf([&] { list.Parse(m, c.serverSide); }), c.code);
  }
}

TEST(HelloExtensions, CapturedClientHellosParse) {
  const auto rows = zqtest::LoadTable("tls/client_hellos.txt");
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    ParsedHello h;
    h.message = FromHex(row[1]);
    ParseClientHello(h);
    // Unknown types need an entry too, otherwise the counts differ and index i would pair the
    // wrong extensions below.
    ASSERT_EQ(static_cast<size_t>(h.extensions.Count()), h.raw.size());
    // Every extension as we model it, re-written.
    for (int i = 0; i < h.extensions.Count(); ++i) {
      TTLSHelloExtension* e = h.extensions.Items(i);
      SCOPED_TRACE(e->ClassName());
      EXPECT_EQ(e->GetExtensionCode(), h.raw[static_cast<size_t>(i)].first);
      const TBytes& sent = h.raw[static_cast<size_t>(i)].second;
      // A lambda, so that only the cases that can match the sent bytes re-write the extension. It
      // uses the client form.
      auto ours = [&] { return DataOf(*e); };
      switch (e->GetExtensionType()) {
        case TTLSExtensionType::etKeyShare: {
          auto* ks = static_cast<TTLSKeyShareExtension*>(e);
          ASSERT_GE(ks->Count, 1);
          for (int k = 0; k < ks->Count; ++k) {
            const auto& entry = ks->Entry(k);
            // Entries without a decoded curve point are passed over here.
            if (entry.PeerPoint) {
              // The decoded point encodes back to the bytes sent.
              auto curve = CreateECCryptography(TCipherSuites::NamedGroupToCurve(entry.Group));
              EXPECT_EQ(curve->EncodePoint(*entry.PeerPoint), entry.KeyExchange);
            }
          }
          break;
        }
        case TTLSExtensionType::etSupportedVersions:
          EXPECT_NE(static_cast<TTLSSupportedVersionsExtension*>(e)->Versions & ProtocolBit(TJxSSLProtocol::spTls12), 0);
          break;
        case TTLSExtensionType::etPskKeyExchangeModes:  // the same set in either order
          // Three bytes are a count and two modes, so both bits are set. Two bytes hold a single
          // mode, expected to be mode 1, which is bit value 2.
          EXPECT_EQ(static_cast<TTLSPskKeyExchangeModesExtension*>(e)->Modes, sent.size() == 3 ? 3 : 2);
          break;
        case TTLSExtensionType::etECPointFormats:
          EXPECT_NE(static_cast<TTLSEllipticCurvePointFormatsExtension*>(e)->PointFormats & 1, 0);
          break;
        case TTLSExtensionType::etSignatureAlgorithms:
        case TTLSExtensionType::etSignatureAlgorithmsCert: {
          auto* s = static_cast<TTLSSignatureAlgorithmsExtension*>(e);
          // Codes outside the model are dropped on reading, so bytes can be compared only if none
          // were. With three sent and one dropped, 2 * 2 + 2 = 6 differs from 8 and the comparison
          // is skipped.
          if (static_cast<size_t>(s->Count * 2 + 2) == sent.size()) {
            EXPECT_EQ(ours(), ToHex(sent));
          }
          EXPECT_GT(s->Count, 0);
          break;
        }
        case TTLSExtensionType::etSupportedGroups: {
          auto* g = static_cast<TTLSSupportedGroupsExtension*>(e);
          // Same test as for the signature schemes: equal sizes mean every group sent was kept.
          if (static_cast<size_t>(g->Count * 2 + 2) == sent.size()) {
            EXPECT_EQ(ours(), ToHex(sent));
          }
          EXPECT_TRUE(g->Contains(TJxKExNamedGroupType::kex_x25519) || g->Contains(TJxKExNamedGroupType::kex_secp256r1));
          break;
        }
        default:
          EXPECT_EQ(ours(), ToHex(sent));  // everything else is held whole
      }
    }
    if (row[0] != "openssl_noext") {
      auto* sni = h.extensions.Find<TTLSServerNameExtension>();
      ASSERT_NE(sni, nullptr);
      EXPECT_EQ(sni->ServerNames, std::vector<std::string>{"db.example.com"});
    }
    if (row[0] == "openssl_tls13") {
      auto* alpn = h.extensions.Find<TTLSApplicationLayerProtocolNegotiationExtension>();
      ASSERT_NE(alpn, nullptr);
      EXPECT_EQ(alpn->Protocols, (std::vector<std::string>{"mysql", "h2"}));
      EXPECT_NE(h.extensions.Find<TTLSCertificateStatusRequestExtension>(), nullptr);
    }
  }
}

// Mutations of the captured hellos: parsing either succeeds or raises an
// EJxError (or the list-index error); nothing crashes or reads outside.
TEST(HelloExtensions, MutationFuzz) {
  const auto rows = zqtest::LoadTable("tls/client_hellos.txt");
  // A fixed seed makes each run repeat the same mutations, so a failing round can be reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    TBytes d = FromHex(rows[static_cast<size_t>(round) % rows.size()][1]);
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) {
      // The header, version and random end at byte 38, so offsets from 40 also spare the session
      // id length. The captures must be longer than 40 bytes for the modulo to work.
      const size_t at = 40 + rng() % (d.size() - 40);  // past the fixed fields mostly
      // One time in three a single bit flips, which keeps lengths close to valid; otherwise the
      // byte becomes random.
      d[at] = rng() % 3 == 0 ? static_cast<uint8_t>(d[at] ^ (1u << (rng() % 8))) : static_cast<uint8_t>(rng());
    }
    if (rng() % 5 == 0) {
      d.resize(4 + rng() % (d.size() - 4));
      const size_t n = d.size() - 4;
      // The 24-bit length in the header is set to the cut size, so the message passes as complete
      // and the shortage shows up in the fields inside.
      d[1] = static_cast<uint8_t>(n >> 16), d[2] = static_cast<uint8_t>(n >> 8), d[3] = static_cast<uint8_t>(n);
    }
    try {
      ParsedHello h;
      h.message = d;
      auto m = THandshakeMessage::CreateFromData(h.message, 0);
      // The fields are cut here again instead of through ParseClientHello, whose ASSERTs would
      // report a rejected mutation as a test failure.
      m.ReadInt16();
      m.Skip(32);
      m.Skip(m.ReadInt8());
      m.Skip(m.ReadInt16());
      m.Skip(m.ReadInt8());
      // The random side sends client data through the client's reading code as well, which expects
      // other forms. An exception of a type not caught below fails the test.
      h.extensions.Parse(m, rng() % 2 == 0);
    } catch (const EJxError&) {
    } catch (const EListError&) {
    }
  }
}
