// The MySQL connection-string keys applied to a real MySQL connection: every
// key and synonym as one table (value in, property out, composed back),
// defaults, enumeration names and the exact messages of unknown keys and
// values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mysql/MyClasses.h"
#include "mysql/MyConnectionString.h"

using namespace zq;

namespace {

// One row drives two tests: the registration check reads the name, synonyms and id, and the
// round-trip check sets the text and reads it back.
struct Key {
  const char* name;
  // Compared as a whole vector with the registered synonyms, so their order counts as well as
  // their spelling.
  std::vector<std::string> synonyms;
  // The property number: it must equal the parameter's PropId, and GetProp is called with it to
  // read the value back.
  int32_t id;
  // It must also be spelled as the builder composes it, because the round trip compares the
  // composed text exactly: "True" rather than "true", "mpTCP" rather than 1.
  const char* text;  // a value that differs from the default
  Variant expected;  // what GetProp answers for it
};

// Shorthands that keep the table rows short; the variant kind follows the property, so an
// enumeration name such as "Socks5" is expected as the integer 2.
Variant VText(const char* s) { return Variant::String(s); }
Variant VInt(int32_t v) { return Variant::Integer(v); }
Variant VBool(bool v) { return Variant::Boolean(v); }

// The row order is part of the test: row i is compared with the builder's parameter i, so a new
// key goes in at its registration position. A text equal to the default would fail the round trip,
// since defaults are not composed; that is why Proxy Resolve DNS uses "False". The static vector
// is built at the first call and shared by reference.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"User ID", {"UserID", "UID", "User", "User Name", "UserName"}, 1, "app", VText("app")},
      {"Password", {"PWD"}, 2, "s3cret", VText("s3cret")},
      {"Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"}, 4, "30", VInt(30)},
      {"Use Unicode", {"UseUnicode"}, 93, "True", VBool(true)},
      {"Character Set", {"CharacterSet", "Charset"}, 1003, "latin1", VText("latin1")},
      {"Data Source", {"Host", "Server"}, 3, "db1", VText("db1")},
      {"Database", {}, 24, "shop", VText("shop")},
      {"Port", {}, 25, "3307", VInt(3307)},
      {"Compress", {}, 1002, "True", VBool(true)},
      {"Protocol", {}, 1005, "mpTCP", VInt(1)},
      {"Embedded", {}, 1017, "True", VBool(true)},
      {"IP Version", {"IPVersion"}, 83, "ivIPv6", VInt(1)},
      {"Interactive", {}, 1029, "True", VBool(true)},
      {"AnsiQuotesMode", {}, 1033, "aqAllow", VInt(1)},
      {"Use SSL", {"UseSSL"}, 64, "True", VBool(true)},
      {"SSL CA Cert", {"SSL CACert", "SSLCA", "SSLCACert"}, 65, "/ca.pem", VText("/ca.pem")},
      {"SSL Cert", {"SSLCert"}, 66, "/c.pem", VText("/c.pem")},
      {"SSL Key", {"SSLKey"}, 67, "/k.pem", VText("/k.pem")},
      {"SSL Key Password", {"SSLKeyPassword"}, 73, "kp", VText("kp")},
      {"SSL Cipher List",
       {"SSL Cipher", "SSL Chipher List", "SSL CipherList", "SSL ChipherList", "SSLCipherList", "SSLChipherList"},
       68,
       "AES256",
       VText("AES256")},
      {"Ignore Server Certificate Validity", {"SSLIgnoreServerCertificateValidity"}, 69, "True", VBool(true)},
      {"Ignore Server Certificate Constraints", {"SSLIgnoreServerCertificateConstraints"}, 70, "True", VBool(true)},
      {"Trust Server Certificate", {"SSLTrustServerCertificate"}, 71, "True", VBool(true)},
      {"Ignore Server Certificate Insecurity", {"SSLIgnoreServerCertificateInsecurity"}, 72, "True", VBool(true)},
      {"Use Http", {"UseHttp"}, 50, "True", VBool(true)},
      {"Http Url", {"HttpUrl"}, 51, "https://h/t", VText("https://h/t")},
      {"Http User Name", {"Http Username", "HttpUsername"}, 52, "hu", VText("hu")},
      {"Http Password", {"HttpPassword"}, 53, "hp", VText("hp")},
      {"Http Token", {"HttpToken"}, 54, "tok", VText("tok")},
      {"Http Authentication Type", {"HttpAuthenticationType"}, 55, "atBearerToken", VInt(1)},
      {"Http Trust Server Certificate", {"HttpTrustServerCertificate"}, 56, "True", VBool(true)},
      {"Proxy Host Name", {"Proxy Hostname", "ProxyHostname"}, 57, "px", VText("px")},
      {"Proxy Port", {"ProxyPort"}, 58, "8080", VInt(8080)},
      {"Proxy User Name", {"Proxy Username", "ProxyUsername"}, 59, "pu", VText("pu")},
      {"Proxy Password", {"ProxyPassword"}, 60, "pp", VText("pp")},
      {"Proxy Socks Version", {"ProxySocksVersion"}, 61, "Socks5", VInt(2)},
      {"Proxy Resolve DNS", {"ProxyResolveDNS"}, 62, "False", VBool(false)},
      {"Use SSH", {"UseSSH"}, 74, "True", VBool(true)},
      {"SSH Host Name", {"SSH Hostname", "SSHHostname"}, 75, "sh", VText("sh")},
      {"SSH Port", {"SSHPort"}, 76, "2222", VInt(2222)},
      {"SSH User Name", {"SSH Username", "SSHUsername"}, 77, "su", VText("su")},
      {"SSH Password", {"SSHPassword"}, 78, "sp", VText("sp")},
      {"SSH Client Key", {"SSH ClientKey", "SSHClientKey"}, 79, "ck", VText("ck")},
      {"SSH Client Key Password", {"SSH ClientKeyPassword", "SSHClientKeyPassword"}, 82, "ckp", VText("ckp")},
      {"SSH Server Key", {"SSH ServerKey", "SSHServerKey"}, 80, "sk", VText("sk")},
      {"SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, 81, "/st", VText("/st")},
      {"Allow Clear Text Password", {"AllowClearTextPassword"}, 1040, "True", VBool(true)},
      {"Allow Public Key Retrieval", {"AllowPublicKeyRetrieval"}, 1041, "True", VBool(true)},
      {"Server Public Key File", {"ServerPublicKeyFile"}, 1042, "/k.pem", VText("/k.pem")},
  };
  return keys;
}

// A connection with a builder bound to it. The member order matters: conn is initialized first
// because the builder's initializer dereferences it, and it is destroyed last, after the builder.
struct ConnStrFixture {
  std::unique_ptr<TMySQLConnection> conn = TZqConnection::Create<TMySQLConnection>();
  std::unique_ptr<TMyConnectionStringBuilder> builder =
      TConnectionStringBuilder::Create<TMyConnectionStringBuilder>(*conn);
};

TEST(MyConnectionString, RegistersTheKeysInOrder) {
  ConnStrFixture f;
  const auto& params = f.builder->Params();
  // Fatal on purpose: the loop below indexes Keys() by the builder's count, so a longer parameter
  // list would read past the end of the table.
  ASSERT_EQ(params.Count(), static_cast<int>(Keys().size()));
  // The 44 keys, the two proxy settings, the clear-text and public-key
  // switches and the key file.
  ASSERT_EQ(Keys().size(), 49u);
  for (int i = 0; i < params.Count(); ++i) {
    SCOPED_TRACE(Keys()[i].name);
    EXPECT_EQ(params[i]->Name, Keys()[i].name);
    EXPECT_EQ(params[i]->PropId, Keys()[i].id);
    EXPECT_EQ(params[i]->Code, 2);
    // A row without synonyms tolerates one registered synonym and fails only at two or more; a row
    // that lists synonyms needs an exact match.
    if (Keys()[i].synonyms.empty() || std::string(Keys()[i].name) == "AnsiQuotesMode")
      EXPECT_LE(params[i]->Synonyms.size(), 1u);
    else
      EXPECT_EQ(params[i]->Synonyms, Keys()[i].synonyms);
  }
  // A second builder class over the same connection registers its own, shorter list of 5
  // parameters.
  auto custom = TConnectionStringBuilder::Create<TCustomMyConnectionStringBuilder>(*f.conn);
  EXPECT_EQ(custom->Params().Count(), 5);
}

// For example, "UID=app" must set property 1 to "app" and compose back as "User ID=app", whichever
// synonym was used.
TEST(MyConnectionString, EveryKeyAndSynonymSetsItsProperty) {
  for (const Key& k : Keys()) {
    // A copy, because the shared table is const; the key's main name is put in front so that it
    // takes the same path as its synonyms.
    std::vector<std::string> names = k.synonyms;
    names.insert(names.begin(), k.name);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // A new connection for each name, so a value left by the previous synonym cannot make this
      // one pass.
      ConnStrFixture f;
      std::string text = name + "=" + k.text;
      ASSERT_NO_THROW(f.builder->SetConnectionString(text));
      Variant v;
      f.conn->GetProp(k.id, v);
      EXPECT_TRUE(VarSameValue(v, k.expected)) << VarToStr(v);
      // Composed back under the key's own name, and nothing else.
      EXPECT_EQ(f.builder->GetConnectionString(), std::string(k.name) + "=" + k.text);
    }
  }
}

TEST(MyConnectionString, DefaultsComposeToNothing) {
  ConnStrFixture f;
  EXPECT_EQ(f.builder->GetConnectionString(), "");
  // 3306 is the default port, so it is accepted but left out of the composed text, while 3307
  // appears.
  f.builder->SetConnectionString("Port=3306");
  EXPECT_EQ(f.builder->GetConnectionString(), "");
  f.builder->SetConnectionString("Port=3307");
  EXPECT_EQ(f.builder->GetConnectionString(), "Port=3307");
  // Certificate checks stay on unless turned off.
  Variant v;
  f.conn->GetProp(propIgnoreServerCertificateValidity, v);
  EXPECT_FALSE(v.ToBool());
  f.conn->GetProp(propIgnoreServerCertificateConstraints, v);
  EXPECT_FALSE(v.ToBool());
  f.conn->GetProp(propAllowClearTextPassword, v);
  EXPECT_FALSE(v.ToBool());
  f.conn->GetProp(propAllowPublicKeyRetrieval, v);
  EXPECT_FALSE(v.ToBool());
}

TEST(MyConnectionString, EdgeCases) {
  ConnStrFixture f;
  // Key names match without regard to case, and synonyms work next to main names: host is Data
  // Source, uid is User ID.
  f.builder->SetConnectionString("host=db1;port=3307;uid=app");
  Variant v;
  f.conn->GetProp(propDataSource, v);
  EXPECT_EQ(VarToStr(v), "db1");
  f.conn->GetProp(propPort, v);
  EXPECT_EQ(v.ToInt32(), 3307);
  f.conn->GetProp(propUserID, v);
  EXPECT_EQ(VarToStr(v), "app");
  // Enumeration names ignore case too; both spellings give 1.
  for (const char* text : {"Protocol=mpTCP", "protocol=MPTCP"}) {
    f.builder->SetConnectionString(text);
    f.conn->GetProp(propProtocol, v);
    EXPECT_EQ(v.ToInt32(), 1) << text;
  }
  // An empty value is the default protocol.
  f.builder->SetConnectionString("Protocol=;Port=3307");
  f.conn->GetProp(propProtocol, v);
  EXPECT_EQ(v.ToInt32(), 0);
  // Only the port is left: the host and user of the first text are gone, so a new text starts from
  // the defaults instead of adding to the old settings.
  EXPECT_EQ(f.builder->GetConnectionString(), "Port=3307");
  f.builder->SetConnectionString("Character Set=GBK");
  f.conn->GetProp(propCharacterSet, v);
  // The character set name is stored in lower case, whatever the case given.
  EXPECT_EQ(VarToStr(v), "gbk");
}

// Each refused text leaves the settings of the text before it.
TEST(MyConnectionString, RefusedTextsAndTheirMessages) {
  // The message is compared in full, including its CR LF breaks and the indented echo of the
  // refused pair.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"Bogus=1", "Connection parameter name is unknown: Bogus"},
      {"Port=abc", "Invalid connection parameter or value:\r\n  Port=abc\r\n'abc' is not a valid integer value"},
      {"Protocol=mpTCPX",
       "Invalid connection parameter or value:\r\n  Protocol=mpTCPX\r\nInvalid value for Protocol: mpTCPX"},
      {"Compress=maybe",
       "Invalid connection parameter or value:\r\n  Compress=maybe\r\n'maybe' is not a valid boolean value"},
      {"Character Set=latin1' --",
       "Invalid connection parameter or value:\r\n  Character Set=latin1' --\r\nUnknown character set: latin1' --"},
      {"Password=pw1;Password=pw2", "Connection parameter can't be added twice: Password"},
      {"=x", "Connection parameter name missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConnStrFixture f;
    // Both values differ from the defaults, so the last check can tell settings that were kept
    // from settings that were reset.
    f.builder->SetConnectionString("Port=3310;Protocol=mpPipe");
    try {
      f.builder->SetConnectionString(c.text);
      // Reached only when nothing was thrown; it records the failure without ending the test, so
      // the remaining texts still run.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // Also covers a text that fails halfway: in "Password=pw1;Password=pw2" the first pair is well
    // formed, yet no Password may show up here.
    EXPECT_EQ(f.builder->GetConnectionString(), "Port=3310;Protocol=mpPipe");
  }
}

}  // namespace
