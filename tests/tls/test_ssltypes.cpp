// Version choice, type codes, sessions and tickets, and the RFC 7919
// primes: against openssl's named DH groups and against the construction
// the RFC gives (2^b - 2^(b-64) + (floor(2^(b-130) e) + X) 2^64 - 1 with the
// RFC's X values, e summed here as a series).
#include <gtest/gtest.h>

#include <sstream>

#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "tls/JxSecurityOptions.h"
#include "tls/JxSSLTypes.h"

using namespace zq;
using P = TJxSSLProtocol;

namespace {

// Folds the listed versions into one bit mask through ProtocolBit; a repeated version changes
// nothing and an empty list gives 0.
TJxSSLProtocols Set(std::initializer_list<P> ps) {
  TJxSSLProtocols s = 0;
  for (P p : ps) s |= ProtocolBit(p);
  return s;
}

}  // namespace

TEST(SSLTypes, ProtocolChoiceAndVersionBytes) {
  P p;
  // The choice is the highest enabled version that does not exceed the one passed in. Here the
  // limit is TLS 1.1: 1.2 is enabled but above it, 1.1 itself is not enabled, so 1.0 is what
  // remains.
  ASSERT_TRUE(TJxSSLVersionHelper::SelectProtocol(Set({P::spTls1, P::spTls12}), P::spTls11, p));
  EXPECT_EQ(p, P::spTls1);
  ASSERT_TRUE(TJxSSLVersionHelper::SelectProtocol(Set({P::spSsl3}), P::spTls12, p));
  EXPECT_EQ(p, P::spSsl3);
  // With TLS 1.3 alone enabled and a limit of 1.2, nothing lies at or below the limit, so the call
  // reports false instead of going above it.
  EXPECT_FALSE(TJxSSLVersionHelper::SelectProtocol(Set({P::spTls13}), P::spTls12, p));
  ASSERT_TRUE(TJxSSLVersionHelper::SelectProtocol(Set({P::spTls12, P::spTls13}), P::spTls13, p));
  EXPECT_EQ(p, P::spTls13);
  // GetProtocol makes the same choice but throws when there is none. FAIL() returns from the test
  // rather than throwing, so the handler below cannot swallow it.
  try {
    TJxSSLVersionHelper::GetProtocol(Set({P::spTls13}), P::spTls12);
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seNotAgreeOnProtocol);
    EXPECT_STREQ(e.what(), "The client and server could not agree on the protocol version to use");
  }
  // The pair 3, 4 is read as TLS 1.2, not 1.3, so these two bytes are no way to detect TLS 1.3. A
  // major version below 3, as in 2, 0 further down, falls to SSL 3.
  EXPECT_EQ(TJxSSLVersionHelper::VersionToProtocol(3, 4), P::spTls12);
  EXPECT_EQ(TJxSSLVersionHelper::VersionToProtocol(3, 2), P::spTls11);
  EXPECT_EQ(TJxSSLVersionHelper::VersionToProtocol(3, 1), P::spTls1);
  EXPECT_EQ(TJxSSLVersionHelper::VersionToProtocol(2, 0), P::spSsl3);
  // TLS 1.3 puts the bytes of TLS 1.2 in the version field, as RFC 8446 requires, so converting a
  // protocol to bytes loses the difference between the two.
  EXPECT_EQ(TJxSSLVersionHelper::ProtocolToVersion(P::spTls13), (TJxVersionBytes{3, 3}));
  EXPECT_EQ(TJxSSLVersionHelper::ProtocolToVersion(P::spSsl3), (TJxVersionBytes{3, 0}));
  EXPECT_EQ(TJxSSLVersionHelper::LowestProtocol(Set({P::spTls11, P::spTls13})), P::spTls11);
  EXPECT_EQ(TJxSSLVersionHelper::HighestProtocol(Set({P::spTls11, P::spTls13})), P::spTls13);
  // An empty set is no error here: it yields the lowest value, which a caller cannot tell from a
  // set that holds just SSL 3.
  EXPECT_EQ(TJxSSLVersionHelper::HighestProtocol(0), P::spSsl3);
}

TEST(SSLTypes, CompressionAndTypeCodes) {
  EXPECT_EQ(TJxCompressionHelper::MethodToCompression(0), 0);
  EXPECT_THROW(TJxCompressionHelper::MethodToCompression(64), EJxError);
  EXPECT_EQ(TJxCompressionHelper::GetCompressionMethods(TJxCompression::csNone), TBytes{0});
  // Compression is not available: DEFLATE is neither offered nor accepted.
  EXPECT_EQ(TJxCompressionHelper::GetCompressionMethods(TJxCompression::csRequired), TBytes{0});
  EXPECT_THROW(TJxCompressionHelper::MethodToCompression(1), EJxError);
  EXPECT_EQ(TJxLayersHelper::ContentTypeFromCode(22), TJxContentType::ctHandshake);
  // TLS content types run from 20 to 24, so 25 and 19 test the first code past each end.
  EXPECT_EQ(TJxLayersHelper::ContentTypeFromCode(25), TJxContentType::ctUnknown);
  EXPECT_EQ(TJxLayersHelper::ContentTypeFromCode(19), TJxContentType::ctUnknown);
  // Every code maps back to itself; every other one to htUnknown.
  int known = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const TJxHandshakeType t = TJxLayersHelper::HandshakeTypeFromCode(static_cast<uint8_t>(c));
    if (t == TJxHandshakeType::htUnknown) continue;
    ++known;
    EXPECT_EQ(TJxLayersHelper::HandshakeTypeToCode(t), c);
  }
  // The loop skips unknown codes, so a code that lost its mapping would go unnoticed there; this
  // total catches it. Supporting another handshake type means raising the number.
  EXPECT_EQ(known, 19);
  EXPECT_EQ(TJxLayersHelper::HandshakeTypeFromCode(20), TJxHandshakeType::htFinished);
  EXPECT_EQ(TJxLayersHelper::HandshakeTypeFromCode(3), TJxHandshakeType::htUnknown);
}

TEST(SSLTypes, CipherSuiteCollection) {
  TJxSSLCipherSuites suites(nullptr);
  suites.Add(TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
  // The qualified call reaches the base class Add, which takes no algorithm and returns an item of
  // the base type, hence the cast. The algorithm is then set through the display name.
  auto* item = static_cast<TJxSSLCipherSuiteItem*>(suites.TJxCollection::Add());
  // Outer blanks and a mixture of hyphens and underscores must not keep a name from resolving. The
  // name refused below throws, and the collection still holds two items afterwards.
  item->SetDisplayName("  TLS_ECDHE-RSA-WITH-AES_128-GCM-SHA256 ");
  EXPECT_EQ(item->CipherAlgorithm, TJxSSLCipherAlgorithm::caECDHE_RSA_AES_128_GCM_SHA256);
  EXPECT_THROW(item->SetDisplayName("NO_SUCH_SUITE"), EJxError);
  const auto arr = suites.ToArray();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0], TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256);
}

TEST(SSLTypes, SessionCopiesAndWipes) {
  TJxSSLSessionInfo s;
  s.Resumable = true;
  s.SetMasterSecret(TBytes(48, 0xAB));
  s.ExtendedMasterSecret = true;
  s.SessionID = TBytes(32, 1);
  auto t = std::make_unique<TJxNewSessionTicket>();
  t->Ticket = TBytes{1, 2, 3};
  t->Lifetime = 600;
  // The list takes ownership of the ticket and t is null from here on, so the test reaches it
  // through Items.
  s.Tickets.Add(std::move(t));

  TJxSSLSessionInfo copy;
  copy.Assign(&s);
  EXPECT_EQ(copy.MasterSecret(), TBytes(48, 0xAB));
  ASSERT_EQ(copy.Tickets.Count(), 1);
  // The pointers must differ: were the ticket shared, clearing the list of s further down would
  // take it from the copy as well.
  EXPECT_NE(copy.Tickets.Items(0), s.Tickets.Items(0));
  EXPECT_EQ(copy.Tickets.Items(0)->Ticket, (TBytes{1, 2, 3}));

  // Resumability is withdrawn through the setter, not the field, because the setter also wipes the
  // secret, its extended flag and the tickets.
  s.SetResumable(false);
  EXPECT_TRUE(s.MasterSecret().empty());
  EXPECT_FALSE(s.ExtendedMasterSecret);
  EXPECT_EQ(s.Tickets.Count(), 0);
  // The copy kept its own secret.
  EXPECT_EQ(copy.MasterSecret().size(), 48u);
  EXPECT_THROW(copy.Tickets.Items(1), EJxError);
}

TEST(SSLTypes, FFDHEIndexOutOfRange) {
  try {
    // The five groups have the indexes 0 to 4, so 5 is the first one out of range.
    GetFFDHEPrime(5);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Internal error in FFDHE_PRIME.\r\nInvalid FFGType: 5");
  }
  EXPECT_EQ(GetFFDHEGenerator().ToString(), "2");
}

// The RFC's construction, with e = sum 1/k! computed in fixed point.
TEST(SSLTypes, FFDHEPrimesFollowRfc7919Construction) {
  const auto rows = zqtest::LoadTable("tls/rfc7919_x.txt");
  // Column 0 of a row holds the size in bits and column 1 the X value. The row number serves as
  // the index for GetFFDHEPrime, so the rows must stand in its order.
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int bits = std::stoi(rows[i][0]);
    SCOPED_TRACE(bits);
    const TBigInteger& p = GetFFDHEPrime(static_cast<int>(i));
    EXPECT_EQ(p.BitCount(), bits);
    // The formula needs e with bits - 130 binary places. For 2048 bits that is 1918, and the guard
    // bits bring the shift to 1982.
    const int shift = bits - 130 + 64;  // 64 guard bits
    TBigInteger term = TBigInteger::CreateFromInt64(1).ShiftLeft(shift), sum;
    // Before each pass term holds 1/(k-1)! in fixed point, and dividing by k gives the next one.
    // The loop ends when the truncated term reaches zero. Each truncation costs less than two
    // units, and even 8192 bits takes under a thousand terms, so the error stays far below the
    // 2^64 that the guard bits cover.
    for (int k = 1; !term.IsZero(); ++k) {
      sum = sum.Add(term);
      term = term.Divide(TBigInteger::CreateFromInt64(k));
    }
    const TBigInteger e = sum.ShiftRight(64);
    const TBigInteger x = TBigInteger::CreateFromString(rows[i][1], 10);
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger expected = one.ShiftLeft(bits)
                                     .Subtract(one.ShiftLeft(bits - 64))
                                     .Add(e.Add(x).ShiftLeft(64))
                                     .Subtract(one);
    EXPECT_TRUE(p.IsEqual(expected));
  }
}

TEST(SSLTypes, FFDHEPrimesMatchOpenssl) {
  if (zqtest::RunCapture("openssl version 2>/dev/null").empty()) GTEST_SKIP() << "openssl not found";
  const int bits[] = {2048, 3072, 4096, 6144, 8192};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(bits[i]);
    const std::string dump = zqtest::RunCapture("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                                std::to_string(bits[i]) + " 2>/dev/null | openssl asn1parse 2>/dev/null");
    std::istringstream lines(dump);
    std::string line, hex;
    // The prime is the first INTEGER of the parameters and the generator follows it, so the loop
    // stops at the first match. The value stands after the last colon, since asn1parse also prints
    // one after the offset.
    while (std::getline(lines, line))
      if (line.find("INTEGER") != std::string::npos) {
        hex = line.substr(line.rfind(':') + 1);
        break;
      }
    // Four bits make one hex digit, so 2048 bits need 512. An openssl that printed no parameters
    // leaves hex empty and fails here, with the dump shown.
    ASSERT_EQ(hex.size(), static_cast<size_t>(bits[i] / 4)) << dump;
    EXPECT_EQ(hex, GetFFDHEPrimeText(i));
  }
}

TEST(SecurityOptions, DefaultsAndAssign) {
  TJxSecurityOptions a;
  EXPECT_EQ(a.TicketLifetime, 600);
  EXPECT_EQ(a.MinDHKeySize, 1024);
  EXPECT_EQ(a.NamedGroups, 0x7FF00F01u);
  EXPECT_EQ(a.ExtendedMasterSecretMode, kEmsWhenOffered);
  a.CipherAlgorithms = {TJxSSLCipherAlgorithm::caAES_128_GCM_SHA256};
  a.Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
  a.HostName = "db.example.com";
  TJxSSLSessionInfo session;
  a.SessionInfo = &session;
  TJxSecurityOptions b;
  b.Assign(&a);
  EXPECT_EQ(b.CipherAlgorithms, a.CipherAlgorithms);
  EXPECT_EQ(b.HostName, "db.example.com");
  EXPECT_EQ(b.SessionInfo, &session);  // references are shared, not copied
  a.CipherAlgorithms.push_back(TJxSSLCipherAlgorithm::caAES_256_GCM_SHA384);
  EXPECT_EQ(b.CipherAlgorithms.size(), 1u);  // the array itself is copied
  TJxSSLSessionInfo other;
  EXPECT_THROW(b.Assign(&other), EJxError);
}
