// The single-sign-on layer: its token loop, failures and releases against
// the scripted GSSAPI library, the loader's failures, and real Kerberos and
// SPNEGO contexts with MIT Kerberos against an acceptor of the same library
// in a throwaway realm (tests/server/kerberos.sh; skipped without it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/FakeGssapi.h"
#include "TestPaths.h"
#include "transport/ZqGssapi.h"
#include "transport/ZqSspi.h"

using namespace zq;

namespace {

// Drives TZqNTLMAuth in three settings: over a scripted library whose log and count of live
// handles can be inspected, over libraries that cannot be used, and over real Kerberos with an
// acceptor in the same process. The client calls keep one order: Package and TargetName are set,
// Initialize runs, GetInitialToken gives the first token, and GetNextToken takes each server
// answer until the context is complete. A non-zero status ends that sequence, and ErrorText on the
// same object turns it into a message. In the real realm, Exchange carries the tokens between the
// client and the Acceptor.
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Writes two lower-case digits per byte, high half first, to match the OIDs in the fake library's
// log: 0x2a gives digits[2] and digits[10], "2a".
std::string HexOf(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (size_t i = 0; i < n; ++i) {
    h += digits[p[i] >> 4];
    h += digits[p[i] & 15];
  }
  return h;
}

// Taking the table by array reference lets the compiler supply its length, so no caller has to
// state it.
template <size_t N>
std::string HexOf(uint8_t (&oid)[N]) {
  return HexOf(oid, N);
}

class FakeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.Ready()) GTEST_SKIP() << "scripted GSSAPI library not built";
  }
  // As a fixture member it outlives the locals of a test body, so a TZqNTLMAuth declared there is
  // destroyed while the fake still exists.
  zqtest::FakeGssapi fake_;
};

}  // namespace

TEST_F(FakeLibrary, LoopsUntilTheMechanismCompletes) {
  struct Case {
    TZqSecurityPackage package;
    std::string mechHex;
    int legs;
  } cases[] = {
      {TZqSecurityPackage::Kerberos, HexOf(gss::kKerberosOid), 1},
      {TZqSecurityPackage::Kerberos, HexOf(gss::kKerberosOid), 2},
      {TZqSecurityPackage::Negotiate, HexOf(gss::kSpnegoOid), 3},
      {TZqSecurityPackage::Negotiate, HexOf(gss::kSpnegoOid), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.legs) + " legs, " + SecurityPackageName(c.package));
    fake_.Script(c.legs);
    {
      // The inner scope destroys auth before Live() is read, so the count also covers what its
      // destructor releases.
      TZqNTLMAuth auth;
      auth.Package = c.package;
      auth.TargetName = "svc/host@REALM";
      ASSERT_EQ(auth.Initialize(), 0u);
      TBytes token;
      ASSERT_EQ(auth.GetInitialToken(token), 0u);
      EXPECT_EQ(Text(token), "leg0:");
      // GetInitialToken was leg 0, so this loop runs legs - 1 times: with 3 legs it handles 1 and
      // 2, and with 1 leg it is skipped because the first token already completes the context.
      for (int leg = 1; leg < c.legs; ++leg) {
        EXPECT_FALSE(auth.Complete());
        // The fake repeats its input in its output, so "s1" must come back as "leg1:s1". That
        // shows the server's token reached the library unchanged.
        TBytes server = {'s', static_cast<uint8_t>('0' + leg)};
        ASSERT_EQ(auth.GetNextToken(server, token), 0u);
        EXPECT_EQ(Text(token), "leg" + std::to_string(leg) + ":s" + std::to_string(leg));
      }
      EXPECT_TRUE(auth.Complete());
      // Past completion a server token is out of turn.
      EXPECT_NE(auth.GetNextToken(TBytes{1}, token), 0u);
      const std::string log = fake_.Log();
      EXPECT_NE(log.find("acquire usage 1 name none mech " + c.mechHex), std::string::npos) << log;
      EXPECT_NE(log.find("import svc/host@REALM type " + HexOf(gss::kKerberosPrincipalOid)), std::string::npos)
          << log;
      // Mutual authentication is asked for on every leg.
      EXPECT_NE(log.find("init leg 0 flags 2 mech " + c.mechHex + " input none"), std::string::npos) << log;
    }
    EXPECT_EQ(fake_.Live(), 0) << "handles or buffers left unreleased";
  }
}

TEST_F(FakeLibrary, HostBasedTargetName) {
  fake_.Script(1);
  TZqNTLMAuth auth;
  auth.Package = TZqSecurityPackage::Negotiate;
  auth.TargetName = "mysql@db.example";
  // Changes the name type given to the import from Kerberos principal to host-based service. The
  // import happens within Initialize, so the log can be checked without asking for a token.
  auth.HostBasedTarget = true;
  ASSERT_EQ(auth.Initialize(), 0u);
  EXPECT_NE(fake_.Log().find("import mysql@db.example type " + HexOf(gss::kHostBasedServiceOid)), std::string::npos);
}

TEST_F(FakeLibrary, FailuresCarryTheLibraryTexts) {
  struct Case {
    const char* what;
    // Here -1 means that no leg is made to fail. In the last case both legs run, and the error
    // comes from the missing mutual authentication, not from a library failure.
    int failLeg;
    bool failAcquire;
    bool noMutual;
    std::string text;
  } cases[] = {
      {"no credentials", -1, true, false, "GSSAPI: No credentials were supplied: Fake credentials cache not found"},
      {"first leg fails", 0, false, false, "GSSAPI: Fake ticket expired"},
      {"second leg fails", 1, false, false, "GSSAPI: Fake ticket expired"},
      {"server never proves itself", -1, false, true,
       "GSSAPI: the server did not authenticate itself (no mutual authentication)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Script(2, c.failLeg, c.failAcquire, c.noMutual);
    {
      TZqNTLMAuth auth;
      auth.Package = TZqSecurityPackage::Kerberos;
      auth.TargetName = "svc/host@REALM";
      // Each later call runs only while status is 0, so status keeps the first failure, whichever
      // of the three calls it came from.
      uint32_t status = auth.Initialize();
      TBytes token;
      if (status == 0) status = auth.GetInitialToken(token);
      if (status == 0) status = auth.GetNextToken(TBytes{'x'}, token);
      ASSERT_NE(status, 0u);
      EXPECT_EQ(auth.ErrorText(status), c.text);
      EXPECT_FALSE(auth.Complete());
      // When the second leg fails, token still holds the first leg's output on entry to
      // GetNextToken, so the failing call has to empty it.
      EXPECT_TRUE(token.empty());
    }
    EXPECT_EQ(fake_.Live(), 0);
  }
}

TEST(SspiLoader, MissingLibraryOrFunctionIsAnErrorNotACrash) {
  struct Case {
    std::string library;
    std::string text;
  } cases[] = {
      {"libgssapi_zq_missing.so.9",
       "Kerberos single sign-on needs the GSSAPI library libgssapi_zq_missing.so.9 (MIT Kerberos), which cannot be "
       "loaded: libgssapi_zq_missing.so.9: cannot open shared object file"},
      {ZQ_FAKE_GSSAPI_INCOMPLETE,
       std::string("The GSSAPI library ") + ZQ_FAKE_GSSAPI_INCOMPLETE + " has no function gss_display_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // The library name is static and thus shared by all TZqNTLMAuth objects. The old name is put
    // back at the end of each case, or later tests would try to load the broken library.
    std::string old = TZqNTLMAuth::SetLibraryName(c.library);
    {
      TZqNTLMAuth auth;
      auth.TargetName = "svc/host@REALM";
      uint32_t status = auth.Initialize();
      EXPECT_EQ(status, TZqNTLMAuth::kUnavailable);
      // Only the beginning is compared, as the dynamic loader may add its own wording after the
      // expected text.
      EXPECT_EQ(auth.ErrorText(status).substr(0, c.text.size()), c.text);
      TBytes token;
      // Going on after a failed Initialize must give an error status, not a call through a
      // function that was never loaded.
      EXPECT_NE(auth.GetInitialToken(token), 0u);
    }
    TZqNTLMAuth::SetLibraryName(old);
  }
}

// ---- real contexts in the test realm ----

namespace {

// The server side of a context: MIT's acceptor with the service key from
// the realm's test keytab (KRB5_KTNAME).
class Acceptor {
  using OM_uint32 = gss::OM_uint32;
  using TBuffer = gss::TBuffer;
  using TContext = gss::TContext;
  using TCredentials = gss::TCredentials;
  using TName = gss::TName;
  using TOid = gss::TOid;

 public:
  // A library or function that cannot be found leaves null pointers behind, which Ready() reports.
  // Check it before calling Step, which uses the pointers untested.
  Acceptor() {
    lib_ = ::dlopen(TZqNTLMAuth::kDefaultLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    accept_ = reinterpret_cast<decltype(accept_)>(::dlsym(lib_, "gss_accept_sec_context"));
    displayName_ = reinterpret_cast<decltype(displayName_)>(::dlsym(lib_, "gss_display_name"));
    releaseName_ = reinterpret_cast<decltype(releaseName_)>(::dlsym(lib_, "gss_release_name"));
    releaseBuffer_ = reinterpret_cast<decltype(releaseBuffer_)>(::dlsym(lib_, "gss_release_buffer"));
    deleteContext_ = reinterpret_cast<decltype(deleteContext_)>(::dlsym(lib_, "gss_delete_sec_context"));
  }
  // The context and the name must be released before dlclose, since the functions that release
  // them live in the library.
  ~Acceptor() {
    OM_uint32 minor;
    if (context_) deleteContext_(&minor, &context_, nullptr);
    if (client_) releaseName_(&minor, &client_);
    if (lib_) ::dlclose(lib_);
  }
  bool Ready() const { return accept_ && displayName_ && releaseName_ && releaseBuffer_ && deleteContext_; }
  // Takes the client's token; the answer (possibly empty) goes to reply.
  // Returns the major status.
  OM_uint32 Step(const TBytes& token, TBytes& reply) {
    // The library allocates the output buffer, so it is copied into reply and then given back
    // through releaseBuffer_. With no answer the length is 0 and reply ends up empty.
    TBuffer in{token.size(), const_cast<uint8_t*>(token.data())}, out{0, nullptr};
    OM_uint32 minor = 0;
    // The next accept call overwrites client_, so the name from the previous step is released
    // first or it would leak.
    if (client_) releaseName_(&minor, &client_);
    // context_ starts null and is passed by address: the first call creates the context and later
    // calls continue it. The null credentials select the default ones, found through KRB5_KTNAME.
    OM_uint32 major = accept_(&minor, &context_, nullptr, &in, nullptr, &client_, nullptr, &out, nullptr, nullptr,
                              nullptr);
    reply.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    releaseBuffer_(&minor, &out);
    return major;
  }
  // Returns an empty string when no client name is known or it cannot be displayed. The copy goes
  // by length and does not rely on a terminating zero.
  std::string Client() {
    TBuffer name{0, nullptr};
    OM_uint32 minor;
    if (!client_ || gss::IsError(displayName_(&minor, client_, &name, nullptr))) return {};
    std::string s(static_cast<char*>(name.value), name.length);
    releaseBuffer_(&minor, &name);
    return s;
  }

 private:
  void* lib_ = nullptr;
  TContext context_ = nullptr;
  TName client_ = nullptr;
  // dlsym returns an untyped address, so the compiler cannot check these hand-written signatures
  // against the library's.
  OM_uint32 (*accept_)(OM_uint32*, TContext*, TCredentials, TBuffer*, void*, TName*, TOid**, TBuffer*, OM_uint32*,
                       OM_uint32*, TCredentials*) = nullptr;
  OM_uint32 (*displayName_)(OM_uint32*, TName, TBuffer*, TOid**) = nullptr;
  OM_uint32 (*releaseName_)(OM_uint32*, TName*) = nullptr;
  OM_uint32 (*releaseBuffer_)(OM_uint32*, TBuffer*) = nullptr;
  OM_uint32 (*deleteContext_)(OM_uint32*, TContext*, TBuffer*) = nullptr;
};

class Realm : public ::testing::Test {
 protected:
  // Client and acceptor share one process and so one environment: KRB5CCNAME serves the client,
  // KRB5_KTNAME the acceptor. Setting them before every test also undoes the cache changes made by
  // FailuresNameTheCause.
  void SetUp() override {
    for (const char* v : {"KRB5_TEST_CONFIG", "KRB5_TEST_CCACHE", "KRB5_TEST_SERVICE", "KRB5_TEST_KEYTAB",
                          "KRB5_TEST_CLIENT"})
      if (!std::getenv(v)) GTEST_SKIP() << "no test realm: " << v << " not set (run through scripts/test.sh)";
    ::setenv("KRB5_CONFIG", std::getenv("KRB5_TEST_CONFIG"), 1);
    ::setenv("KRB5CCNAME", std::getenv("KRB5_TEST_CCACHE"), 1);
    ::setenv("KRB5_KTNAME", std::getenv("KRB5_TEST_KEYTAB"), 1);
    service_ = std::getenv("KRB5_TEST_SERVICE");
    client_ = std::getenv("KRB5_TEST_CLIENT");
  }
  std::string service_, client_;
};

// Runs the whole exchange; returns the client's legs, or -1 on a failure
// (described in *why).
int Exchange(TZqNTLMAuth& auth, Acceptor& acceptor, std::string* why, bool tamper = false) {
  TBytes token, reply;
  uint32_t status = auth.Initialize();
  if (status == 0) status = auth.GetInitialToken(token);
  // Counts the tokens the client sends. If the acceptor answers the first one and the client has
  // nothing to add, the loop ends with 1.
  int legs = 1;
  while (status == 0 && !token.empty()) {
    gss::OM_uint32 major = acceptor.Step(token, reply);
    if (gss::IsError(major)) return *why = "acceptor refused the token", -1;
    // Emptied so that the loop condition sees only what GetNextToken produces for this answer.
    token.clear();
    if (reply.empty()) break;
    // Flips one bit in the middle byte, for example byte 50 of a 100-byte answer, leaving the
    // length as it was.
    if (tamper) reply[reply.size() / 2] ^= 0x40;
    status = auth.GetNextToken(reply, token);
    if (!token.empty()) ++legs;
  }
  if (status != 0) return *why = auth.ErrorText(status), -1;
  return legs;
}

}  // namespace

TEST_F(Realm, KerberosAndSpnegoContextsComplete) {
  for (TZqSecurityPackage package : {TZqSecurityPackage::Kerberos, TZqSecurityPackage::Negotiate}) {
    SCOPED_TRACE(SecurityPackageName(package));
    Acceptor acceptor;
    ASSERT_TRUE(acceptor.Ready());
    TZqNTLMAuth auth;
    auth.Package = package;
    auth.TargetName = service_;
    std::string why;
    int legs = Exchange(auth, acceptor, &why);
    // The number of legs depends on the mechanism, so only a successful exchange is required here.
    ASSERT_GE(legs, 1) << why;
    EXPECT_TRUE(auth.Complete());
    // The acceptor's view of the client must be the principal whose tickets are in the test cache.
    EXPECT_EQ(acceptor.Client(), client_);
  }
}

TEST_F(Realm, FailuresNameTheCause) {
  struct Case {
    const char* what;
    std::string ccache, service;
    bool tamper;
    // For the tampered answer only the prefix is expected. It still tells a refusal by the client
    // from the "acceptor refused the token" that Exchange reports for the other side.
    std::string text;
  } cases[] = {
      {"no ticket", "FILE:/nonexistent/zq-ccache", service_, false, "No Kerberos credentials available"},
      {"unknown service", std::getenv("KRB5_TEST_CCACHE"), "nosuch/localhost@ZQ.TEST", false,
       "GSSAPI: Server nosuch/localhost@ZQ.TEST not found in Kerberos database"},
      // The server's proof is checked: a changed answer is refused.
      {"tampered answer", std::getenv("KRB5_TEST_CCACHE"), service_, true, "GSSAPI: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("KRB5CCNAME", c.ccache.c_str(), 1);
    Acceptor acceptor;
    TZqNTLMAuth auth;
    auth.Package = TZqSecurityPackage::Kerberos;
    auth.TargetName = c.service;
    std::string why;
    EXPECT_EQ(Exchange(auth, acceptor, &why, c.tamper), -1);
    EXPECT_NE(why.find(c.text), std::string::npos) << why;
    EXPECT_FALSE(auth.Complete());
  }
}
