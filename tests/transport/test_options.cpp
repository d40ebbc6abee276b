// Option objects: defaults, copying between objects, and the fields that
// decide equality (pool keys).
#include <gtest/gtest.h>

#include <functional>

#include "transport/ZqVioOptions.h"

using namespace zq;

// Exercises the option classes by comparing newly built objects, copies made with Assign, and
// copies with one field changed. For the proxy, HTTP and SSL classes the work is driven by tables
// of FieldCase rows: a loop copies a base object, applies the row's change, compares with IsEqual
// and then copies the changed object once more. Fields that equality ignores need their own check
// after that second copy, since IsEqual cannot reveal their loss. The SSH options are compared
// field by field, and assignment across classes must raise.
TEST(Options, Defaults) {
  TProxyOptions p;
  EXPECT_EQ(p.Hostname, "");
  EXPECT_EQ(p.Port, 0);
  EXPECT_EQ(p.SocksVersion, TZqSocksVersion::svNoSocks);
  EXPECT_TRUE(p.ResolveDNS);
  EXPECT_FALSE(p.IsHttpRequest);
  EXPECT_FALSE(p.UseSystemSettings);
  EXPECT_FALSE(p.SystemProxyFound);
  THttpOptions h;
  EXPECT_FALSE(h.Enabled);
  EXPECT_EQ(h.AuthenticationType, THttpAuthenticationType::atBasic);
  EXPECT_EQ(h.ProxyOptions, nullptr);
  TSSLOptions s;
  EXPECT_FALSE(s.Enabled || s.IgnoreServerCertificateValidity || s.IgnoreServerCertificateConstraints ||
               s.IgnoreServerCertificateInsecurity || s.TrustServerCertificate || s.TrustSelfSignedCertificate);
  TSSHOptions ssh;
  EXPECT_FALSE(ssh.Enabled);
  EXPECT_EQ(ssh.Port, 0);
  const char* names[] = {"all", "http", "https", "ftp", "socks"};
  // The cast ties the numeric order of TZqProxyType to these names, so value 2 must give "https";
  // reordering the enum fails here.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(ProxyTypeName(static_cast<TZqProxyType>(i)), names[i]);
}

// Each row changes one field of a copy; `equal` says whether the objects
// still compare equal.
template <class T>
struct FieldCase {
  const char* field;
  std::function<void(T&)> change;
  // False marks a field that takes part in equality, true one that IsEqual must ignore.
  bool equal;
};

TEST(Options, ProxyEqualityAndAssign) {
  std::vector<FieldCase<TProxyOptions>> cases = {
      {"Hostname", [](auto& o) { o.Hostname = "Proxy"; }, false},
      {"Port", [](auto& o) { o.Port = 1080; }, false},
      {"Username", [](auto& o) { o.Username = "u"; }, false},
      {"Password", [](auto& o) { o.Password = "p"; }, false},
      {"SocksVersion", [](auto& o) { o.SocksVersion = TZqSocksVersion::svSocks5; }, false},
      {"IsHttpRequest", [](auto& o) { o.IsHttpRequest = true; }, false},
      {"UseSystemSettings", [](auto& o) { o.UseSystemSettings = true; }, false},
      {"ResolveDNS", [](auto& o) { o.ResolveDNS = false; }, true},
      {"SystemProxyFound", [](auto& o) { o.SystemProxyFound = true; }, true},
  };
  TProxyOptions base;
  // With this lower-case name the Hostname row differs by case alone, "proxy" against "Proxy", so
  // the comparison has to be case-sensitive.
  base.Hostname = "proxy";
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each row starts from a new object, so changes do not pile up from one row to the next.
    TProxyOptions changed;
    changed.Assign(base);
    EXPECT_TRUE(changed.IsEqual(&base));
    c.change(changed);
    EXPECT_EQ(changed.IsEqual(&base), c.equal);
    // Asked from the other side as well, because equality has to be symmetric.
    EXPECT_EQ(base.IsEqual(&changed), c.equal);
    TProxyOptions copy;
    copy.Assign(changed);
    EXPECT_TRUE(copy.IsEqual(&changed));
    // ResolveDNS is outside equality, so the IsEqual check before this would pass even if Assign
    // dropped the field.
    EXPECT_EQ(copy.ResolveDNS, changed.ResolveDNS);
    EXPECT_FALSE(copy.SystemProxyFound);  // a lookup result, never copied
  }
  EXPECT_FALSE(base.IsEqual(nullptr));

  int calls = 0;
  base.OnGetProxyType = [&](TZqProxyType& t) {
    ++calls;
    t = TZqProxyType::ptHttps;
  };
  TProxyOptions withEvent;
  // Assign carries the handler along: it is set on base alone, yet the call through withEvent
  // raises the counter to 1.
  withEvent.Assign(base);
  // The non-default values show that a failed look-up still overwrites both outputs, "stale" with
  // an empty string and 9 with 0.
  std::string host = "stale";
  int32_t port = 9;
  EXPECT_FALSE(withEvent.GetSystemProxy(host, port));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(withEvent.SystemProxyFound);
}

TEST(Options, HttpEqualityAndAssign) {
  std::vector<FieldCase<THttpOptions>> cases = {
      {"Url", [](auto& o) { o.Url = "https://h/t.php"; }, false},
      {"Username", [](auto& o) { o.Username = "U"; }, false},
      {"Password", [](auto& o) { o.Password = "P"; }, false},
      {"Token", [](auto& o) { o.Token = "t"; }, false},
      {"AuthenticationType", [](auto& o) { o.AuthenticationType = THttpAuthenticationType::atBearerToken; }, false},
      {"TrustServerCertificate", [](auto& o) { o.TrustServerCertificate = true; }, false},
      {"Enabled", [](auto& o) { o.Enabled = true; }, true},
  };
  THttpOptions base;
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    THttpOptions changed;
    changed.Assign(base);
    c.change(changed);
    EXPECT_EQ(changed.IsEqual(&base), c.equal);
    THttpOptions copy;
    copy.Assign(changed);
    EXPECT_TRUE(copy.IsEqual(&changed));
    // Enabled does not count for equality here, so its copying has to be checked directly.
    EXPECT_EQ(copy.Enabled, changed.Enabled);
  }
  // The proxy options are copied into the target's own, never shared.
  TProxyOptions srcProxy, dstProxy;
  srcProxy.Hostname = "p";
  THttpOptions src, dst;
  src.SetProxyOptions(&srcProxy);
  dst.SetProxyOptions(&dstProxy);
  dst.Assign(src);
  // Assign keeps dst's own pointer and fills the object behind it, so dstProxy receives "p" and
  // later changes to srcProxy cannot reach dst.
  EXPECT_EQ(dst.ProxyOptions, &dstProxy);
  EXPECT_EQ(dstProxy.Hostname, "p");
  THttpOptions noProxy;
  noProxy.Assign(src);
  // A target without a proxy object stays without one: Assign neither creates one nor borrows the
  // source's.
  EXPECT_EQ(noProxy.ProxyOptions, nullptr);
}

TEST(Options, SslEveryFieldCountsAndCopies) {
  std::vector<FieldCase<TSSLOptions>> cases = {
      {"Enabled", [](auto& o) { o.Enabled = true; }, false},
      {"CA", [](auto& o) { o.CA = "other.pem"; }, false},
      {"Cert", [](auto& o) { o.Cert = "c.pem"; }, false},
      {"Key", [](auto& o) { o.Key = "k.pem"; }, false},
      {"KeyPassword", [](auto& o) { o.KeyPassword = "x"; }, false},
      {"Cipher", [](auto& o) { o.Cipher = "AES"; }, false},
      {"Validity", [](auto& o) { o.IgnoreServerCertificateValidity = true; }, false},
      {"Constraints", [](auto& o) { o.IgnoreServerCertificateConstraints = true; }, false},
      {"Insecurity", [](auto& o) { o.IgnoreServerCertificateInsecurity = true; }, false},
      {"Trust", [](auto& o) { o.TrustServerCertificate = true; }, false},
      {"SelfSigned", [](auto& o) { o.TrustSelfSignedCertificate = true; }, false},
      {"WalletFile", [](auto& o) { o.WalletFileLocation = "w"; }, false},
      {"WalletRegistry", [](auto& o) { o.WalletRegistryLocation = "r"; }, false},
      {"ServerCertDN", [](auto& o) { o.ServerCertDN = "CN=x"; }, false},
      {"ServerName", [](auto& o) { o.ServerName = "db"; }, false},
      {"case matters", [](auto& o) { o.CA = "CA.PEM"; }, false},
  };
  TSSLOptions base;
  // The last row changes this value to "CA.PEM", a difference in case only, and must still make
  // the objects unequal.
  base.CA = "ca.pem";
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    TSSLOptions changed;
    changed.Assign(base);
    EXPECT_TRUE(changed.IsEqual(&base));
    c.change(changed);
    EXPECT_EQ(changed.IsEqual(&base), c.equal);
    TSSLOptions copy;
    copy.Assign(changed);
    // Each row's field counts for equality, so this one comparison also proves that Assign copied
    // the changed field.
    EXPECT_TRUE(copy.IsEqual(&changed));
  }
}

TEST(Options, SshAssignCopiesEveryField) {
  TSSHOptions src;
  src.Enabled = true;
  src.Hostname = "gw";
  src.Port = 22;
  src.Username = "u";
  src.Password = "p";
  src.ClientKey = "ck";
  src.ClientKeyPassword = "ckp";
  src.ServerKey = "sk";
  src.Path = "/keys";
  TSSHOptions dst;
  dst.Assign(src);
  EXPECT_TRUE(dst.Enabled);
  // Joining distinct values checks seven strings at once; a field that was dropped or swapped with
  // another would alter the result.
  EXPECT_EQ(dst.Hostname + dst.Username + dst.Password + dst.ClientKey + dst.ClientKeyPassword + dst.ServerKey +
                dst.Path,
            "gwupckckpsk/keys");
  EXPECT_EQ(dst.Port, 22);
}

TEST(Options, AssigningBetweenClassesRaises) {
  TProxyOptions p;
  TSSLOptions s;
  THttpOptions h;
  TSSHOptions ssh;
  try {
    s.Assign(p);
    // Reached only when Assign did not raise; it records the failure without ending the test.
    ADD_FAILURE();
  } catch (const Exception& e) {
    // The message names the source class first and the target second.
    EXPECT_STREQ(e.what(), "Cannot assign a TProxyOptions to a TSSLOptions");
  }
  EXPECT_THROW(h.Assign(ssh), Exception);
  EXPECT_THROW(ssh.Assign(h), Exception);
  EXPECT_THROW(p.Assign(s), Exception);
}
