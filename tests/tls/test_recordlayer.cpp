// The record layer: round trips for every cipher kind and version,
// fragmentation and size limits, nonce handling, the TLS 1.3 record form,
// a table of malformed records each answered with its alert, the empty
// record rule, and a bounded mutation loop over protected records.
#include <gtest/gtest.h>

#include <random>

#include "TlsTestKit.h"
#include "common/Vectors.h"

using namespace zq;
using namespace tlstest;
using zqtest::ToHex;
using A = TJxSSLCipherAlgorithm;
using P = TJxSSLProtocol;

namespace {

// A writer and a reader record layer of one version.
struct Pair {
  // wo belongs to the writer and ro to the reader. The record layers are built from pointers to
  // them, so the options are declared first and outlive the layers when a Pair is destroyed.
  TJxSecurityOptions wo, ro;
  std::unique_ptr<TRecordLayer> writer, reader;
  TRecordMessage message;
  TReceiveBuffer appData{16384};

  explicit Pair(P protocol) {
    // TLS 1.3 is not put in the options here. Such a Pair is set up as TLS 1.2 and then switched
    // with SetProvisionalVersion on both layers.
    for (TJxSecurityOptions* o : {&wo, &ro}) o->Protocols = ProtocolBit(protocol == P::spTls13 ? P::spTls12 : protocol);
    ro.IsServer = true;
    writer = std::make_unique<TRecordLayer>(&wo, TestLayerClass());
    reader = std::make_unique<TRecordLayer>(&ro, TestLayerClass());
    if (protocol == P::spTls13) {
      TestLayer(*writer).SetProvisionalVersion(P::spTls13);
      TestLayer(*reader).SetProvisionalVersion(P::spTls13);
    }
    // Application data is refused with seErrorHandshakeProcedure while a layer still counts as
    // handshaking, so both sides are moved past the handshake before a test sends anything.
    writer->SetHandshaking(false);
    reader->SetHandshaking(false);
  }
  void Keys(A suite, bool tls13 = false) {
    // Both sides derive from the same seed 0x11, so what the writer protects the reader can open.
    // Only this direction gets keys: the reader has no write keys, so its alerts leave in
    // plaintext and the tests can read them.
    const TKeys k = MakeKeys(suite, 0x11, tls13);
    InstallWrite(*writer, suite, k);
    InstallRead(*reader, suite, k);
  }
  // Moves everything the writer has queued to the reader in one go. A refused record surfaces as
  // an exception from here; otherwise the result is the one Feed returns for the whole run.
  int Pass(int32_t* needed = nullptr) { return Feed(*reader, message, appData, Drain(*writer), needed); }
};

// The plaintext lengths of a run of records, read by unprotecting each.
TBytes Pattern(size_t n) {
  TBytes b(n);
  // The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, 256 neighbouring positions hold
  // 256 different values, so lost or reordered bytes within a block show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// The alert description of the single plaintext alert record in bytes.
}  // namespace

TEST(RecordLayer, RoundTripsEveryCipherKind) {
  const struct {
    P protocol;
    A suite;
  } cases[] = {
      {P::spTls1, A::caRSA_AES_128_CBC_SHA},        {P::spTls11, A::caRSA_AES_256_CBC_SHA},
      {P::spTls12, A::caRSA_AES_128_CBC_SHA256},    {P::spTls12, A::caECDHE_RSA_AES_256_CBC_SHA384},
      {P::spTls12, A::caRSA_3DES_168_CBC_SHA},      {P::spTls1, A::caRSA_3DES_168_CBC_SHA},
      {P::spTls12, A::caRSA_RC4_128_SHA},           {P::spTls1, A::caRSA_RC4_128_MD5},
      {P::spTls12, A::caRSA_AES_128_GCM_SHA256},    {P::spTls12, A::caRSA_AES_256_GCM_SHA384},
      {P::spTls12, A::caECDHE_RSA_CHACHA20_POLY1305_SHA256},
      {P::spTls13, A::caAES_128_GCM_SHA256},        {P::spTls13, A::caAES_256_GCM_SHA384},
      {P::spTls13, A::caCHACHA20_POLY1305_SHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(JxEnumName(c.suite)) + " " + std::string(JxEnumName(c.protocol)));
    // One Pair serves all the lengths of a case, so sequence numbers and cipher state must also
    // stay in step from one write to the next.
    Pair p(c.protocol);
    p.Keys(c.suite, c.protocol == P::spTls13);
    // The lengths sit on edges: nothing at all, one byte, both sides of a 16-byte cipher block,
    // both sides of the 16384-byte fragment limit, and a write that needs several records.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{16383}, size_t{16384}, size_t{40000}}) {
      const TBytes data = Pattern(n);
      p.writer->WriteRecords(data.data(), static_cast<int32_t>(n), TJxContentType::ctApplicationData);
      const TBytes wire = Drain(*p.writer);
      const auto records = SplitRecords(wire);
      // Rounding up gives (40000 + 16383) / 16384 = 3 records, and exactly 1 for 16384. An empty
      // write still makes one record. TLS 1.0 CBC follows the same count, so no extra record is
      // split off there.
      ASSERT_EQ(records.size(), n == 0 ? 1u : (n + 16383) / 16384);
      for (auto& [type, body] : records) EXPECT_EQ(type, 23);
      ASSERT_EQ(Feed(*p.reader, p.message, p.appData, wire), kRecordContinue);
      ASSERT_EQ(ReadAll(p.appData), data);
    }
    // Another content type goes through to the handshake layer.
    const TBytes hs = {14, 0, 0, 0};
    p.writer->WriteRecords(hs.data(), 4, TJxContentType::ctHandshake);
    p.Pass();
    ASSERT_EQ(TestLayer(*p.reader).HandshakeRecords.size(), 1u);
    EXPECT_EQ(TestLayer(*p.reader).HandshakeRecords[0], hs);
    // Ten records have passed by now: nine from the seven lengths, as 40000 bytes take three, and
    // the handshake record. Each side must have counted the same ones, or the next MAC or nonce
    // would not match.
    EXPECT_EQ(p.reader->ReadSequenceNumber(), p.writer->WriteSequenceNumber());
  }
}

TEST(RecordLayer, FragmentsAtTheSendLimit) {
  // No keys are installed, so each record body is bare plaintext and its size is the fragment size
  // itself.
  Pair p(P::spTls12);
  const TBytes data = Pattern(40000);
  p.writer->WriteRecords(data.data(), 40000, TJxContentType::ctApplicationData);
  std::vector<size_t> sizes;
  for (auto& [t, body] : SplitRecords(Drain(*p.writer))) sizes.push_back(body.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  // record_size_limit: the peer's limit bounds what goes out; in TLS 1.3 it
  // counts the content type byte.
  p.writer->SetRecordSizeLimits(1000, 16385, false);
  p.writer->WriteRecords(data.data(), 2500, TJxContentType::ctApplicationData);
  sizes.clear();
  for (auto& [t, body] : SplitRecords(Drain(*p.writer))) sizes.push_back(body.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  // With the last argument true both limits lose one byte for the content type: 1000 becomes 999
  // for sending and 16385 becomes 16384 for receiving.
  p.writer->SetRecordSizeLimits(1000, 16385, true);
  EXPECT_EQ(p.writer->SendFragmentLimit(), 999);
  EXPECT_EQ(p.writer->ReceiveFragmentLimit(), 16384);
  // 64 is the smallest limit RFC 8449 allows, so 63 is refused as a bad argument.
  EXPECT_EQ(CodeOf([&] { p.writer->SetRecordSizeLimits(63, 1000, false); }), seInvalidInputArgs);
  p.writer->ResetLimits();
  EXPECT_EQ(p.writer->SendFragmentLimit(), 16384);
  // What this side announced bounds what it accepts.
  Pair q(P::spTls12);
  // The first argument is the limit for sending and the second the one for receiving. The writer
  // knows nothing of the 512, so it sends 513 bytes in one record, one more than the reader
  // accepts.
  q.reader->SetRecordSizeLimits(16384, 512, false);
  q.writer->WriteRecords(data.data(), 513, TJxContentType::ctApplicationData);
  EXPECT_EQ(CodeOf([&] { q.Pass(); }), seInvalidMessageLength);
  EXPECT_EQ(AlertIn(Drain(*q.reader)), 22);  // record_overflow
}

TEST(RecordLayer, GcmExplicitNonceCountsUp) {
  Pair p(P::spTls12);
  p.Keys(A::caRSA_AES_128_GCM_SHA256);
  // The first 4 bytes of the nonce are the fixed part and never go on the wire; the other 8 are
  // the explicit part sent with each record. The copy is taken before any write, because writing
  // moves the counter on.
  const TBytes start(p.writer->WriteNonce().begin() + 4, p.writer->WriteNonce().end());
  const TBytes one = {1};
  p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
  p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
  const auto records = SplitRecords(Drain(*p.writer));
  ASSERT_EQ(records.size(), 2u);
  // The first record carries the starting value itself, so the counter is advanced after a record
  // has used it and not before.
  EXPECT_EQ(TBytes(records[0].second.begin(), records[0].second.begin() + 8), start);
  TBytes next = start;
  // Adds one to a big-endian number: start at the last byte and carry to the left only while a
  // byte wraps to zero. An ending of 00 FF becomes 01 00, and 01 02 becomes 01 03 with no carry.
  for (size_t i = 8; i-- > 0;)
    if (++next[i] != 0) break;
  EXPECT_EQ(TBytes(records[1].second.begin(), records[1].second.begin() + 8), next);
  // The body is the 8-byte explicit nonce, 1 byte of ciphertext and the 16-byte tag, 25 in all.
  EXPECT_EQ(records[0].second.size(), 8u + 1 + 16);
}

TEST(RecordLayer, Tls13RecordForm) {
  Pair p(P::spTls13);
  // Pair has ended the handshake on both sides. The writer goes back into it, as the plaintext
  // ChangeCipherSpec checked next belongs to that phase.
  TestLayer(*p.writer).SetHandshaking(true);
  p.Keys(A::caAES_128_GCM_SHA256, true);
  // ChangeCipherSpec during the handshake stays plaintext.
  const uint8_t ccs = 1;
  p.writer->WriteRecords(&ccs, 1, TJxContentType::ctChangeCipherSpec);
  // Type 0x14, version 0303 and length 1: a TLS 1.3 record keeps the TLS 1.2 version number in its
  // header, and keys being installed changes nothing for this record.
  EXPECT_EQ(ToHex(Drain(*p.writer)), "1403030001" "01");
  const TBytes hs = {20, 0, 0, 0};
  p.writer->WriteRecords(hs.data(), 4, TJxContentType::ctHandshake);
  const TBytes wire = Drain(*p.writer);
  // The outer type is 0x17, application data, though a handshake message is inside; the real type
  // is encrypted with it. The length is 4 + 1 + 16 = 21, or 0x15.
  EXPECT_EQ(ToHex(TBytes(wire.begin(), wire.begin() + 5)), "1703030015");  // 4 + type + tag
  // The ChangeCipherSpec was drained and is not fed to the reader. The reader still opens this
  // record as its number 0, so the plaintext record used up no sequence number at the writer.
  Feed(*p.reader, p.message, p.appData, wire);
  ASSERT_EQ(TestLayer(*p.reader).HandshakeRecords.size(), 1u);
  // A record whose inner plaintext is all zeros (no content type).
  TRef<TSymmetricAlgorithm> c = MakeCipher(A::caAES_128_GCM_SHA256, MakeKeys(A::caAES_128_GCM_SHA256, 0x11, true));
  TBytes nonce = MakeKeys(A::caAES_128_GCM_SHA256, 0x11, true).IV;
  // A TLS 1.3 nonce is the IV with the sequence number XORed into its low end, so number 1 flips
  // just the lowest bit of the last of the 12 bytes.
  nonce[11] ^= 1;  // the reader's sequence number is 1 now
  TBytes record = {23, 3, 3, 0, 5 + 16};
  TBytes inner(5, 0);
  c->SetIV(nonce.data(), 0, 12);
  // The five header bytes are authenticated along with the ciphertext, so the header must already
  // hold the final length, 5 + 16 = 21, before the encryption runs.
  c->SetAADRange(record.data(), 0, 5);
  c->EncryptBuffer(inner.data(), 0, 5, inner.data(), 0);
  record.insert(record.end(), inner.begin(), inner.end());
  record.insert(record.end(), c->TagData(), c->TagData() + 16);
  // Key, nonce, header and tag are all right, so the record decrypts. The refusal comes from the
  // search for the content type, the last nonzero byte, which finds only zeros.
  EXPECT_EQ(CodeOf([&] { Feed(*p.reader, p.message, p.appData, record); }), seCorruptMessage);
}

// One plaintext alert record is written before each of these errors.
TEST(RecordLayer, MalformedRecordsRaiseTheirAlerts) {
  // record builds the bytes to feed and may use or change the Pair it is given. code is the
  // expected error, with seSuccess for a record that must pass. An alert of -1 means that none is
  // looked for.
  struct Case {
    const char* name;
    P protocol;
    A suite;
    std::function<TBytes(Pair&)> record;
    TJxErrorCode code;
    int alert;
  };
  // Makes a genuine record with the writer's current keys, for a case to damage afterwards.
  // Draining keeps it from being sent a second time.
  auto protect = [](Pair& p, TJxContentType type, size_t n) {
    const TBytes d = Pattern(n);
    p.writer->WriteRecords(d.data(), static_cast<int32_t>(n), type);
    return Drain(*p.writer);
  };
  // fromEnd counts back from the last byte, so 0 is the last byte itself. The argument is a copy,
  // and the length stays as it was, so only the contents are wrong.
  auto flip = [](TBytes b, size_t fromEnd) {
    b[b.size() - 1 - fromEnd] ^= 0x01;
    return b;
  };
  // A CBC record built by hand: plaintext, a correct MAC, then padding.
  auto cbc = [](Pair& p, size_t plain, int padLength, bool goodPadding) {
    const A suite = A::caRSA_AES_128_CBC_SHA256;
    const TKeys k = MakeKeys(suite, 0x11);
    TRef<THashAlgorithm> mac = MakeMac(suite, k);
    TBytes body = Pattern(plain);
    // The TLS MAC covers 13 bytes before the data: an 8-byte sequence number, the type, the
    // version and the plaintext length. The number is zero, so the record is right only as the
    // first one the reader gets under its keys.
    uint8_t head[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, static_cast<uint8_t>(plain >> 8), static_cast<uint8_t>(plain)};
    mac->HashCore(head, 0, 13);
    mac->HashCore(body.data(), 0, static_cast<int32_t>(plain));
    const TBytes m = mac->HashFinal();
    body.insert(body.end(), m.begin(), m.end());
    // Writes padLength + 1 bytes, all of value padLength, as the last of them is the length byte.
    // The total must be a multiple of 16: 20 + 32 + 12 = 64 for one caller, 0 + 32 + 16 = 48 for
    // the other.
    for (int i = 0; i <= padLength; ++i) body.push_back(static_cast<uint8_t>(padLength));
    // Changes the padding byte just before the length byte. The MAC and the stated padding length
    // stay right, so only a check of the padding contents can refuse the record.
    if (!goodPadding) body[body.size() - 2] ^= 0x40;
    TBytes iv(16, 0x33);
    TRef<TSymmetricAlgorithm> c = MakeCipher(suite, k);
    c->SetIV(iv.data(), 0, 16);
    c->EncryptBuffer(body.data(), 0, static_cast<int32_t>(body.size()), body.data(), 0);
    // The length counts the 16-byte IV too, since in TLS 1.2 it travels in the clear ahead of the
    // ciphertext: a body of 64 bytes gives 80.
    TBytes record = {23, 3, 3, static_cast<uint8_t>((body.size() + 16) >> 8), static_cast<uint8_t>(body.size() + 16)};
    record.insert(record.end(), iv.begin(), iv.end());
    record.insert(record.end(), body.begin(), body.end());
    (void)p;
    return record;
  };
  // The three length cases send a header alone, each one byte over what its state allows: 0x4801
  // is 16384 + 2048 + 1, 0x4401 is 16384 + 1024 + 1 and 0x4101 is 16384 + 256 + 1. They must fail
  // before any body arrives.
  const std::vector<Case> cases = {
      {"unknown content type", P::spTls12, A::caNone, [](Pair&) { return TBytes{30, 3, 3, 0, 1, 0}; },
       seUnknownMessageType, 10},
      {"application data during the first handshake", P::spTls12, A::caNone,
       [](Pair& p) {
         p.reader->Reset();  // a new connection's layer: no handshake done yet
         return TBytes{23, 3, 3, 0, 1, 0};
       },
       seErrorHandshakeProcedure, 10},
      {"length beyond the allowance (no keys)", P::spTls12, A::caNone,
       [](Pair&) { return TBytes{23, 3, 3, 0x48, 0x01}; }, seInvalidMessageLength, 22},
      {"length beyond the allowance (keys)", P::spTls12, A::caRSA_AES_128_GCM_SHA256,
       [](Pair&) { return TBytes{23, 3, 3, 0x44, 0x01}; }, seInvalidMessageLength, 22},
      {"TLS 1.3 length beyond the allowance", P::spTls13, A::caAES_128_GCM_SHA256,
       [](Pair&) { return TBytes{23, 3, 3, 0x41, 0x01}; }, seInvalidMessageLength, 22},
      {"plaintext beyond the limit", P::spTls12, A::caNone,
       [](Pair&) {
         // 0x4001 is 16385. That is within the header allowance of 18432, so the whole body has to
         // be supplied before the plaintext limit of 16384 can refuse it.
         TBytes r = {23, 3, 3, 0x40, 0x01};
         r.resize(5 + 16385);
         return r;
       },
       seInvalidMessageLength, 22},
      {"CBC not a block multiple", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [&](Pair& p) {
         TBytes r = protect(p, TJxContentType::ctApplicationData, 10);
         r.push_back(0);
         // The header has to claim the added byte, or the reader would take it for the start of
         // another record. The low length byte is far from 255 for so short a record, so there is
         // no carry.
         r[4] += 1;
         return r;
       },
       seInvalidMessageLength, 20},
      {"CBC shorter than IV + MAC + padding", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [](Pair&) {
         // 48 is a multiple of 16, so the block check passes. But the IV takes 16 and the SHA-256
         // MAC 32, which leaves no room for even the padding length byte.
         TBytes r = {23, 3, 3, 0, 48};
         r.resize(5 + 48);
         return r;
       },
       seInvalidMessageLength, 20},
      {"CBC bad MAC", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 100), 40); }, seCorruptMessage, 20},
      {"CBC last block altered", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 100), 0); }, seCorruptMessage, 20},
      {"CBC one wrong padding byte", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [&](Pair& p) { return cbc(p, 20, 11, false); }, seCorruptMessage, 20},
      {"CBC with a whole block of padding (valid)", P::spTls12, A::caRSA_AES_128_CBC_SHA256,
       [&](Pair& p) {
         // The counterpart to the case above: a record built by the same helper with correct
         // padding is accepted, so the wrong padding byte alone explains the other refusal. Its
         // plaintext is empty.
         TBytes r = cbc(p, 0, 15, true);
         return r;
       },
       seSuccess, -1},
      {"GCM shorter than nonce + tag", P::spTls12, A::caRSA_AES_128_GCM_SHA256,
       [](Pair&) {
         // 8 bytes of explicit nonce and 16 of tag make 24, so 23 is one short even for an empty
         // plaintext.
         TBytes r = {23, 3, 3, 0, 23};
         r.resize(5 + 23);
         return r;
       },
       seInvalidMessageLength, 20},
      {"GCM bad tag", P::spTls12, A::caRSA_AES_128_GCM_SHA256,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 30), 3); }, seCorruptMessage, 20},
      {"GCM altered explicit nonce", P::spTls12, A::caRSA_AES_128_GCM_SHA256,
       [&](Pair& p) {
         TBytes r = protect(p, TJxContentType::ctApplicationData, 30);
         // The header is 5 bytes long, so index 6 is the second byte of the explicit nonce. The
         // reader decrypts with the nonce it finds there, and the tag no longer matches.
         r[6] ^= 0x80;
         return r;
       },
       seCorruptMessage, 20},
      {"GCM header type changed", P::spTls12, A::caRSA_AES_128_GCM_SHA256,
       [&](Pair& p) {
         TBytes r = protect(p, TJxContentType::ctApplicationData, 30);
         // The type is part of the authenticated data. Turning 23 into 22 leaves the ciphertext
         // alone but fails the tag, so a record cannot be passed off as another type.
         r[0] = 22;
         return r;
       },
       seCorruptMessage, 20},
      {"ChaCha20 shorter than the tag", P::spTls12, A::caECDHE_RSA_CHACHA20_POLY1305_SHA256,
       [](Pair&) {
         // This suite sends no explicit nonce, so the smallest body is the 16-byte tag, and 15 is
         // one short.
         TBytes r = {23, 3, 3, 0, 15};
         r.resize(5 + 15);
         return r;
       },
       seInvalidMessageLength, 20},
      {"ChaCha20 bad ciphertext", P::spTls12, A::caECDHE_RSA_CHACHA20_POLY1305_SHA256,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 30), 20); }, seCorruptMessage, 20},
      {"TLS 1.3 shorter than the tag", P::spTls13, A::caAES_256_GCM_SHA384,
       [](Pair&) {
         // 16 bytes would hold a tag but not the content type byte that each TLS 1.3 plaintext
         // ends with; the smallest body is 17.
         TBytes r = {23, 3, 3, 0, 16};
         r.resize(5 + 16);
         return r;
       },
       seInvalidMessageLength, 20},
      {"TLS 1.3 bad tag", P::spTls13, A::caCHACHA20_POLY1305_SHA256,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 30), 0); }, seCorruptMessage, 20},
      {"RC4 bad MAC", P::spTls12, A::caRSA_RC4_128_SHA,
       [&](Pair& p) { return flip(protect(p, TJxContentType::ctApplicationData, 30), 0); }, seCorruptMessage, 20},
      {"RC4 shorter than the MAC", P::spTls12, A::caRSA_RC4_128_SHA,
       [](Pair&) { return TBytes{23, 3, 3, 0, 3, 1, 2, 3}; }, seInvalidMessageLength, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Pair for each case: hand-built records count on sequence number 0, and a layer that
    // has just raised an error must not carry its state into the next case.
    Pair p(c.protocol);
    if (c.suite != A::caNone) {
      const TKeys k = MakeKeys(c.suite, 0x11, c.protocol == P::spTls13);
      InstallWrite(*p.writer, c.suite, k);
      InstallRead(*p.reader, c.suite, k);
    }
    // The record is built after the keys are in, because several builders write through p.writer
    // and need its protection.
    const TBytes record = c.record(p);
    EXPECT_EQ(CodeOf([&] { Feed(*p.reader, p.message, p.appData, record); }), c.code);
    if (c.alert >= 0) {
      EXPECT_EQ(AlertIn(Drain(*p.reader)), c.alert);
    }
  }
}

TEST(RecordLayer, CbcPaddingLongerThanDataIsCorrupt) {
  // A padding length byte larger than the data fails like a bad MAC.
  Pair p(P::spTls12);
  const A suite = A::caRSA_AES_128_CBC_SHA;
  const TKeys k = MakeKeys(suite, 0x11);
  InstallRead(*p.reader, suite, k);
  // 48 bytes leave room for the 20-byte SHA-1 MAC and some padding, so the record gets past the
  // length checks and fails only on what the decrypted last byte claims.
  TBytes body(48, 0xFF);  // 3 blocks; the last byte claims 255 bytes of padding
  TBytes iv(16, 1);
  TRef<TSymmetricAlgorithm> c = MakeCipher(suite, k);
  c->SetIV(iv.data(), 0, 16);
  c->EncryptBuffer(body.data(), 0, 48, body.data(), 0);
  TBytes record = {23, 3, 3, 0, 64};
  record.insert(record.end(), iv.begin(), iv.end());
  record.insert(record.end(), body.begin(), body.end());
  EXPECT_EQ(CodeOf([&] { Feed(*p.reader, p.message, p.appData, record); }), seCorruptMessage);
}

TEST(RecordLayer, HeaderChecksBeforeTheBody) {
  Pair p(P::spTls12);
  p.Keys(A::caRSA_AES_128_GCM_SHA256);
  int32_t needed = 0;
  // 17408 = 16384 + 1024 passes the header check: the layer asks for the body.
  EXPECT_EQ(Feed(*p.reader, p.message, p.appData, TBytes{23, 3, 3, 0x44, 0x00}, &needed), kRecordHandled);
  // The count is what is still missing, without the header already given.
  EXPECT_EQ(needed, 17408);
  Pair q(P::spTls12);
  q.Keys(A::caRSA_AES_128_GCM_SHA256);
  // 0x4401 is 17409, one over the allowance. The error comes with only the header fed, so the
  // reader never waits for a body it would refuse.
  EXPECT_EQ(CodeOf([&] { Feed(*q.reader, q.message, q.appData, TBytes{23, 3, 3, 0x44, 0x01}); }),
            seInvalidMessageLength);
  // A partial header asks for the rest of it.
  Pair r(P::spTls12);
  EXPECT_EQ(Feed(*r.reader, r.message, r.appData, TBytes{23, 3}, &needed), kRecordHandled);
  // The header has 5 bytes and 2 were given.
  EXPECT_EQ(needed, 3);
}

TEST(RecordLayer, EmptyRecordsAndTheirLimit) {
  Pair p(P::spTls12);
  p.Keys(A::caRSA_AES_128_CBC_SHA256);
  // Each call makes one record with no data. It still carries an IV, a MAC and padding on the
  // wire, so it is empty only once it has been opened.
  for (int i = 0; i < 32; ++i) p.writer->WriteRecords(nullptr, 0, TJxContentType::ctApplicationData);
  const TBytes one = {7};
  p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
  EXPECT_EQ(p.Pass(), kRecordContinue);  // 32 empty ones, then data: fine
  EXPECT_EQ(ReadAll(p.appData), one);
  // The data byte ended the earlier run, so the count starts again from zero: 32 of these pass and
  // the 33rd raises the error.
  for (int i = 0; i < 33; ++i) p.writer->WriteRecords(nullptr, 0, TJxContentType::ctApplicationData);
  EXPECT_EQ(CodeOf([&] { p.Pass(); }), seUnexpectedPacketType);
}

TEST(RecordLayer, AeadIvLengthAndResetChecks) {
  Pair p(P::spTls12);
  const TKeys k = MakeKeys(A::caRSA_AES_128_GCM_SHA256, 0x11);
  // GCM in TLS 1.2 takes a fixed nonce part of 4 bytes, so 3 are refused. The alert comes from the
  // writer itself, the layer on which the call was made.
  EXPECT_EQ(CodeOf([&] { p.writer->SetWriteProtection(MakeCipher(A::caRSA_AES_128_GCM_SHA256, k), TBytes(3, 0), nullptr); }),
            seInvalidInputArgs);
  EXPECT_EQ(AlertIn(Drain(*p.writer)), 50);  // decode_error
  EXPECT_EQ(CodeOf([&] { p.writer->SetWriteProtection(nullptr, TBytes(), nullptr); }), seInvalidInputArgs);
  // A CBC cipher without its MAC would leave records unauthenticated.
  const TKeys cbc = MakeKeys(A::caRSA_AES_128_CBC_SHA, 0x11);
  EXPECT_EQ(CodeOf([&] { p.reader->SetReadProtection(MakeCipher(A::caRSA_AES_128_CBC_SHA, cbc), TBytes(), nullptr); }),
            seInvalidInputArgs);
  p.Keys(A::caRSA_AES_128_GCM_SHA256);
  const TBytes one = {1};
  p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
  EXPECT_EQ(p.writer->WriteSequenceNumber(), 1u);
  Drain(*p.writer);
  p.writer->Reset();
  EXPECT_EQ(p.writer->WriteSequenceNumber(), 0u);
  // Reset also takes the layer back to the handshake, in addition to dropping the keys and the
  // sequence number. SetHandshaking(false) would be needed again before application data is
  // exchanged.
  EXPECT_TRUE(p.writer->IsHandshaking());
  p.writer->WriteRecords(one.data(), 1, TJxContentType::ctHandshake);
  EXPECT_EQ(ToHex(Drain(*p.writer)), "160303000101");  // plaintext again
}

TEST(RecordLayer, AlertsAndCloseNotify) {
  Pair p(P::spTls12);
  const TBytes warning = {1, 90};  // user_canceled: ignored
  const TBytes closeNotify = {1, 0};
  const TBytes fatal = {2, 40};
  p.writer->WriteRecords(warning.data(), 2, TJxContentType::ctAlert);
  EXPECT_EQ(p.Pass(), kRecordContinue);
  p.writer->WriteRecords(closeNotify.data(), 2, TJxContentType::ctAlert);
  EXPECT_EQ(p.Pass(), kRecordShutdown);
  // The expected value depends on the actual one: htShutdownReceived and htShutdownComplete both
  // pass, and anything else is compared with htShutdownComplete and fails.
  EXPECT_EQ(TestLayer(*p.reader).LastMessage, TJxHandshakeType::htShutdownReceived == TestLayer(*p.reader).LastMessage
                                                  ? TJxHandshakeType::htShutdownReceived
                                                  : TJxHandshakeType::htShutdownComplete);
  EXPECT_EQ(ToHex(Drain(*p.reader)), "15030300020100");  // answered once
  // The reader already sent its close_notify as the answer, so asking for one again must write
  // nothing.
  TestLayer(*p.reader).SendCloseNotify();
  EXPECT_TRUE(Drain(*p.reader).empty());
  // A fatal alert is still read after the close and raises an error that carries the peer's alert
  // number, here 40.
  p.writer->WriteRecords(fatal.data(), 2, TJxContentType::ctAlert);
  try {
    p.Pass();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seFailureAlert);
    EXPECT_STREQ(e.what(), "The other side has sent a failure alert: [40]");
  }
  Pair q(P::spTls12);
  // An alert is exactly two bytes, level and description. The third byte makes the record
  // malformed, though the first two would be a valid close_notify.
  const TBytes three = {1, 0, 0};
  q.writer->WriteRecords(three.data(), 3, TJxContentType::ctAlert);
  EXPECT_EQ(CodeOf([&] { q.Pass(); }), seInvalidMessage);
  EXPECT_EQ(AlertIn(Drain(*q.reader)), 50);
}

// Random damage to protected records of every kind: the reader either
// takes the record or raises EJxError; it never reads outside the record.
TEST(RecordLayer, MutationFuzz) {
  const struct {
    P protocol;
    A suite;
  } kinds[] = {{P::spTls1, A::caRSA_AES_128_CBC_SHA},
               {P::spTls12, A::caRSA_AES_128_CBC_SHA256},
               {P::spTls12, A::caRSA_AES_128_GCM_SHA256},
               {P::spTls12, A::caECDHE_RSA_CHACHA20_POLY1305_SHA256},
               {P::spTls13, A::caAES_256_GCM_SHA384},
               {P::spTls12, A::caRSA_RC4_128_SHA}};
  // The fixed seed gives the same 3000 rounds on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto& k = kinds[static_cast<size_t>(round) % std::size(kinds)];
    // Each round gets new layers, so damage in one cannot throw off the sequence numbers or cipher
    // state of the next. The six kinds get 500 rounds each.
    Pair p(k.protocol);
    p.Keys(k.suite, k.protocol == P::spTls13);
    const TBytes d = Pattern(rng() % 200);
    p.writer->WriteRecords(d.data(), static_cast<int32_t>(d.size()), TJxContentType::ctApplicationData);
    TBytes wire = Drain(*p.writer);
    const int flips = static_cast<int>(rng() % 3);
    // The flips may land in the header as well as in the body, and two of them may hit the same
    // bit and cancel out.
    for (int i = 0; i < flips; ++i) wire[rng() % wire.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 4 == 0) {
      // A lying length: the record shortened or stretched.
      const uint16_t len = static_cast<uint16_t>(rng() % (wire.size() + 40));
      wire[3] = static_cast<uint8_t>(len >> 8), wire[4] = static_cast<uint8_t>(len);
    }
    try {
      Feed(*p.reader, p.message, p.appData, wire);
      // Counts the rounds that end without an error. This includes a stretched length, where the
      // reader simply asks for more bytes.
      ++accepted;
    } catch (const EJxError&) {
    }
  }
  // About a quarter of the rounds leave the record whole: no flips in one of three, and no new
  // length in three of four. Zero accepted would mean the loop tests nothing but refusals.
  EXPECT_GT(accepted, 0);
}

TEST(RecordLayer, RunsOfRecordsWithoutProgressAreBounded) {
  const TBytes warning = {1, 90};  // user_canceled
  const TBytes one = {7};
  const TBytes keyUpdate = HandshakeBytes({0}, 24);
  // Five warnings in a row pass and data ends the run; a sixth in a row is
  // refused, whatever came before the run.
  {
    Pair p(P::spTls12);
    for (int i = 0; i < 5; ++i) p.writer->WriteRecords(warning.data(), 2, TJxContentType::ctAlert);
    p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
    for (int i = 0; i < 5; ++i) p.writer->WriteRecords(warning.data(), 2, TJxContentType::ctAlert);
    EXPECT_EQ(p.Pass(), kRecordContinue);
    // The five warnings before this one came in an earlier Pass, so the count must be kept across
    // calls, not started anew for each batch of input.
    p.writer->WriteRecords(warning.data(), 2, TJxContentType::ctAlert);
    EXPECT_EQ(CodeOf([&] { p.Pass(); }), seUnexpectedPacketType);
  }
  // Established, records without application data (post-handshake messages,
  // warnings between them) are bounded as a run; data ends the run.
  {
    Pair p(P::spTls12);
    ASSERT_TRUE(p.reader->HandshakeLayer()->Established());
    for (int i = 0; i < 32; ++i) p.writer->WriteRecords(keyUpdate.data(), 4 + 1, TJxContentType::ctHandshake);
    p.writer->WriteRecords(one.data(), 1, TJxContentType::ctApplicationData);
    EXPECT_EQ(p.Pass(), kRecordContinue);
    // Mixing the two kinds gives 32 records without data. The handshake records break up the
    // warnings, so the bound of five is not reached, yet both kinds add to the longer run.
    for (int i = 0; i < 16; ++i) {
      p.writer->WriteRecords(warning.data(), 2, TJxContentType::ctAlert);
      p.writer->WriteRecords(keyUpdate.data(), 5, TJxContentType::ctHandshake);
    }
    EXPECT_EQ(p.Pass(), kRecordContinue);  // 32: warnings never five in a row
    p.writer->WriteRecords(keyUpdate.data(), 5, TJxContentType::ctHandshake);
    EXPECT_EQ(CodeOf([&] { p.Pass(); }), seUnexpectedPacketType);
  }
}

TEST(RecordLayer, SessionTicketsAndTls13ChangeCipherSpecRuns) {
  // The error of a run bound, with its text.
  auto refusal = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EJxError& e) {
      return std::make_pair(int(e.ErrorCode()), std::string(e.what()));
    }
    // Returned when nothing was raised, so a missing refusal shows up as a mismatch against the
    // expected code and text.
    return std::make_pair(0, std::string());
  };
  // Established, records that hold only session tickets (whole, begun or
  // ended there) are no run without data: a server may send many. Other
  // post-handshake records still are, and the error names the bound.
  {
    Pair p(P::spTls12);
    // Hands the records to the library's own handling in place of the test layer's. The qualified
    // name calls THandshakeLayer's version directly, without virtual dispatch.
    TestLayer(*p.reader).OnHandshake = [&p](std::span<const uint8_t> r) {
      return p.reader->HandshakeLayer()->THandshakeLayer::ProcessHandshakeRecord(r);
    };
    const TBytes ticket = HandshakeBytes(TBytes(40, 7), 4);
    const auto size = static_cast<int32_t>(ticket.size());
    for (int i = 0; i < 100; ++i) p.writer->WriteRecords(ticket.data(), size, TJxContentType::ctHandshake);
    // One ticket in two records: the first holds the 4-byte header and 6 bytes of the body, the
    // second the remaining 34. Neither may count as a record without progress.
    p.writer->WriteRecords(ticket.data(), 10, TJxContentType::ctHandshake);
    p.writer->WriteRecords(ticket.data() + 10, size - 10, TJxContentType::ctHandshake);
    EXPECT_EQ(p.Pass(), kRecordContinue);
    const TBytes keyUpdate = HandshakeBytes({0}, 24);
    // The 102 ticket records just before must have added nothing, or these 32 would already exceed
    // the bound.
    for (int i = 0; i < 32; ++i) p.writer->WriteRecords(keyUpdate.data(), 5, TJxContentType::ctHandshake);
    EXPECT_EQ(p.Pass(), kRecordContinue);
    p.writer->WriteRecords(keyUpdate.data(), 5, TJxContentType::ctHandshake);
    EXPECT_EQ(refusal([&] { p.Pass(); }),
              std::make_pair(int(seUnexpectedPacketType),
                             std::string("Protocol error: more than 32 records in a row without application data")));
  }
  // TLS 1.3 change_cipher_spec records are dropped unread, and counted as
  // empty records: 32 in a row pass, the next is refused.
  {
    Pair p(P::spTls13);
    const TBytes one = {1};
    for (int i = 0; i < 32; ++i) p.writer->WriteRecords(one.data(), 1, TJxContentType::ctChangeCipherSpec);
    // The result is kRecordHandled and not kRecordContinue, as no record in the batch delivered
    // anything.
    EXPECT_EQ(p.Pass(), kRecordHandled);
    p.writer->WriteRecords(one.data(), 1, TJxContentType::ctChangeCipherSpec);
    EXPECT_EQ(refusal([&] { p.Pass(); }),
              std::make_pair(int(seUnexpectedPacketType),
                             std::string("Protocol error: more than 32 empty or change_cipher_spec records in a row")));
  }
}
