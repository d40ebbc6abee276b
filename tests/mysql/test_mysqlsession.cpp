// The session against a scripted server (tests/mysql/peers/mysql_peer.py):
// the handshake response, every authentication plugin path this platform
// supports, the TLS negotiation rules, clear-text password rules and the
// faults of a lying or broken peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/FakeGssapi.h"
#include "mysql/ScriptedPeer.h"
#include "mysql/MySqlSession.h"
#include "transport/LoopbackPeer.h"
#include "transport/ZqVioTcp.h"

using namespace zq;

namespace {

// An I/O handler standing in for the TLS channel: plain TCP underneath, and
// the switch to TLS only counted.
int gSecureSwitches = 0;

// The handle owns its connection, so giving up the handle also gives up the socket.
struct PlainHandle : TZqIOHandle {
  std::unique_ptr<TZqVioTcp> vio;
};

// Each session gets its own instance from the factory, but the instance keeps no state: what
// belongs to a connection lives in the handle, and the calls below pass straight to its TZqVioTcp.
class PlainIOHandler : public TZqIOHandler {
 public:
  // The options are ignored, so proxy, TLS and SSH settings have no effect here. The connection is
  // open when the handle is returned; if Connect throws, the half-made handle is freed on the way
  // out.
  std::unique_ptr<TZqIOHandle> Connect(const std::string& server, int32_t port, const THttpOptions*,
                                       const TProxyOptions*, const TSSLOptions*, const TSSHOptions*,
                                       TIPVersion ipVersion) override {
    auto h = std::make_unique<PlainHandle>();
    h->vio = std::make_unique<TZqVioTcp>(nullptr, std::string(), server, port, ipVersion);
    h->vio->Connect();
    return h;
  }
  // The cast is unchecked. It holds because Connect above returns nothing but PlainHandle objects.
  static TZqVioTcp& V(TZqIOHandle* h) { return *static_cast<PlainHandle*>(h)->vio; }
  // Only switching on is counted. The bytes stay plain afterwards, so a scripted peer without TLS
  // can still read what the session sends after the switch.
  void SetIsSecure(TZqIOHandle*, bool value) override { gSecureSwitches += value ? 1 : 0; }
  void Disconnect(TZqIOHandle* h) override { V(h).Close(); }
  int32_t ReadNoWait(TZqIOHandle* h, uint8_t* b, int32_t o, int32_t c) override { return V(h).ReadNoWait(b, o, c); }
  int32_t Read(TZqIOHandle* h, uint8_t* b, int32_t o, int32_t c) override { return V(h).Read(b, o, c); }
  int32_t Write(TZqIOHandle* h, const uint8_t* b, int32_t o, int32_t c) override { return V(h).Write(b, o, c); }
  bool WaitForData(TZqIOHandle* h, int32_t t) override { return V(h).WaitForData(t); }
  int32_t GetTimeout(TZqIOHandle* h) override { return V(h).GetTimeout(); }
  void SetTimeout(TZqIOHandle* h, int32_t v) override { V(h).SetTimeout(v); }
};

// Registers the stand-in TLS handler for one test.
struct PlainTls {
  TMySqlIOHandlerFactory old;
  // The counter starts again at zero, so a test may compare it with absolute numbers. The factory
  // in force before is kept for the destructor.
  PlainTls() {
    gSecureSwitches = 0;
    old = TMySqlSession::SetSSLIOHandlerFactory([] { return std::make_unique<PlainIOHandler>(); });
  }
  // Restoring in the destructor also covers a test that leaves early through a fatal assertion.
  ~PlainTls() { TMySqlSession::SetSSLIOHandlerFactory(old); }
};

// Both ends of one played scenario: the peer's own judgement and what the session reported. A code
// of -1 means that nothing was thrown or that the exception was not an EMySqlException; connected
// tells the two apart.
struct Outcome {
  std::string verdict;  // the peer's
  bool connected = false;
  int32_t code = -1;
  std::string message;
  std::string authPlugin;
  std::string database;
};

using SessionSetup = std::function<void(TMySqlSession&)>;

// One peer process serves the tests of this suite in turn. They talk to it over a line protocol,
// so a scenario that is sent must have its answer read before the next one goes out.
class MySqlSessionPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new zqtest::ScriptedPeer();
    // A peer that does not start is no failure of the suite: the pointer goes back to null, the
    // reason stays in startError_, and SetUp skips each test with it.
    if (!peer_->Start(startError_)) {
      delete peer_;
      peer_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "scripted peer unavailable: " << startError_;
  }


  // Sends the scenario, lets a fresh session connect against it, and then reads the peer's
  // verdict. The setup callback runs before Connect, so that its options take part in the
  // handshake. Exceptions derived from Exception end up in the Outcome, which leaves the caller to
  // decide whether a refusal was right.
  static Outcome Play(const std::string& scenario, const std::string& password, const SessionSetup& setup = {},
                      const std::string& db = "", uint32_t flags = 0, const std::string& socketPath = "") {
    // Big keys are made before the client connects, so that key generation
    // never counts against the client's read time-out.
    if (scenario.find(R"("bits":4096)") != std::string::npos) {
      // The condition looks for the exact text "bits":4096, so a scenario written with a space
      // after the colon would miss this warm-up. Its OK is read at once, to keep it from being
      // taken for the verdict.
      peer_->Send(R"({"name":"warm","warm":[4096]})");
      EXPECT_EQ(peer_->ReadLine(), "OK");
    }
    peer_->Send(scenario);
    Outcome out;
    {
      // The session lives only in this block. It is gone before the verdict is read, so a peer
      // that waits for the connection to end is not held up by a client still in scope.
      TMySqlSession s;
      s.ConnectTimeout = 10;
      if (setup) setup(s);
      try {
        // The local socket goes with the name localhost; TCP uses the numeric address. The user
        // name is fixed at "u", which scenarios that check it have to repeat.
        s.Connect(socketPath.empty() ? "127.0.0.1" : "localhost", "u", password, db, peer_->Port(), socketPath, flags);
        out.connected = true;
      } catch (const Exception& e) {
        // Errors of other helpers, such as the RSA key's, are not EMySqlException and keep the
        // code -1. PasswordTooLongForTheKey relies on this to tell a key error from a protocol
        // error.
        auto* my = dynamic_cast<const EMySqlException*>(&e);
        out.code = my ? my->ErrorCode() : -1;
        out.message = e.what();
      }
      // Copied after success and failure alike, while the session still exists.
      out.authPlugin = s.AuthPluginName;
      out.database = s.Database;
    }
    out.verdict = peer_->ReadLine();
    return out;
  }

  static zqtest::ScriptedPeer* peer_;
  static std::string startError_;
};

zqtest::ScriptedPeer* MySqlSessionPeer::peer_ = nullptr;
std::string MySqlSessionPeer::startError_;

// A frame of one packet with sequence 0, as hex, around a hex payload.
std::string Frame(const std::string& hexPayload) {
  // Two hex digits make one byte. The length takes three bytes, lowest first, followed by the
  // sequence byte: "ff01" has n = 2 and becomes "02000000ff01".
  size_t n = hexPayload.size() / 2;
  char head[16];
  snprintf(head, sizeof head, "%02x%02x%02x00", static_cast<unsigned>(n & 0xFF), static_cast<unsigned>((n >> 8) & 0xFF),
           static_cast<unsigned>(n >> 16));
  return head + hexPayload;
}

// The view's length counts, so zero bytes inside a std::string are kept, while a plain literal
// ends at its first zero. The loop variable is unsigned because a negative char would be widened:
// 0xCC would print as ffffffcc and be cut to "ff".
std::string LowerHex(std::string_view text) {
  std::string h;
  char b[3];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// The flags HandshakeResponse tells the peer to expect. They stay the same when the caller asks
// for CLIENT_COMPRESS, which is not among them, and when the server does not offer
// CLIENT_CONNECT_WITH_DB, which is.
constexpr uint32_t kSentFlags = 0x3A285 | CLIENT_PLUGIN_AUTH | CLIENT_CONNECT_WITH_DB;

void AllowKeyRetrieval(TMySqlSession& s) { s.AllowPublicKeyRetrieval = true; }

}  // namespace

TEST_F(MySqlSessionPeer, HandshakeResponse) {
  // With an empty charset setting the session picks the number from the server version: 45 for
  // 8.0.36, but 33 for 5.5.2. A set name wins over that, and an unknown name is sent as 8, the
  // same number as latin1.
  struct Case {
    const char* what;
    std::string version;
    uint32_t caps;
    std::string charset;  // session setting
    int charsetId;        // sent
    std::string password;
    std::string db;
    uint32_t requested;
    uint32_t ext = 0;      // MariaDB's further capabilities offered
    uint32_t extSent = 0;  // and taken up (bit 0 then left out of the flags)
  } cases[] = {
      {"default charset, MySQL 8", "8.0.36", 0xA20B, "", 45, "pw", "db1", 0},
      {"default charset, MySQL before utf8mb4", "5.5.2", 0xA20B, "", 33, "pw", "", 0},
      {"default charset, MariaDB prefix", "5.5.5-10.4.12-MariaDB", 0xA20B, "", 45, "pw", "", 0},
      {"explicit utf8", "8.0.36", 0xA20B, "utf8", 33, "pw", "", 0},
      {"explicit latin1", "8.0.36", 0xA20B, "latin1", 8, "pw", "", 0},
      {"unknown charset", "8.0.36", 0xA20B, "nosuch", 8, "pw", "", 0},
      {"empty password", "8.0.36", 0xA20B, "", 45, "", "", 0},
      {"multi statements, compress asked and offered", "8.0.36", 0xA22B, "", 45, "pw", "",
       CLIENT_MULTI_STATEMENTS | CLIENT_COMPRESS},
      {"server without CONNECT_WITH_DB", "8.0.36", 0xA203, "", 45, "pw", "db1", 0},
      // The metadata cache offered is not taken up (it does not see the
      // session's results set move).
      {"MariaDB offering the metadata cache", "5.5.5-10.11.6-MariaDB", 0xA20A, "", 45, "pw", "", 0, 0x1D, 0},
      {"MariaDB without it", "5.5.5-10.4.12-MariaDB", 0xA20A, "", 45, "pw", "", 0, 0x0D, 0},
      {"further capabilities from a server with bit 0", "8.0.36", 0xA20B, "", 45, "pw", "", 0, 0x10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Added to every row, so the caps in the table leave the plugin flag out.
    uint32_t caps = c.caps | CLIENT_PLUGIN_AUTH;
    char json[512];
    // Taking up MariaDB's further capabilities is signalled by a cleared bit 0. No row has a
    // nonzero extSent, so at present the peer is told to expect kSentFlags whole.
    const uint32_t sent = c.extSent ? kSentFlags & ~CLIENT_LONG_PASSWORD : kSentFlags;
    snprintf(json, sizeof json,
             R"({"name":"native","version":"%s","caps":%u,"password":"%s","user":"u","charset":%d,"flags":%u,)"
             R"("db":"%s","ext":%u,"extSent":%u})",
             c.version.c_str(), caps, c.password.c_str(), c.charsetId, sent, c.db.c_str(), c.ext, c.extSent);
    std::string charset = c.charset;
    Outcome o = Play(json, c.password, [&](TMySqlSession& s) { s.CharsetName = charset; }, c.db, c.requested);
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
    // The database counts as selected only if the server could take it in the handshake. In the
    // row with 0xA203 the caller asks for db1, yet Database must stay empty.
    EXPECT_EQ(o.database, (caps & CLIENT_CONNECT_WITH_DB) ? c.db : "");
  }
}

TEST_F(MySqlSessionPeer, ResponseToServerWithoutProtocol41) {
  Outcome o = Play(R"({"name":"native","caps":32773,"password":"pw"})", "pw");  // no PROTOCOL_41
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_TRUE(o.connected) << o.message;
}

TEST_F(MySqlSessionPeer, CachingSha2FastPath) {
  // No setup is passed, so key retrieval is not allowed. The login must work all the same, because
  // the fast path checks a hash and needs no public key.
  Outcome o = Play(R"({"name":"caching","plugin":"caching_sha2_password","fast":true,"password":"secret"})", "secret");
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_TRUE(o.connected) << o.message;
}

TEST_F(MySqlSessionPeer, CachingSha2FullPathPaddingByVersion) {
  // The padding changes at 8.0.5: 8.0.4 still gets PKCS#1 v1.5, 8.0.5 gets OAEP. The MariaDB row
  // shows that the leading 5.5.5 is not taken as the version, since 5.7.44 gets the older padding
  // and this server does not.
  struct Case {
    const char* version;
    bool oaep;
    int bits;
  } cases[] = {{"8.0.4", false, 2048},
               {"8.0.5", true, 2048},
               {"5.5.5-10.4.12-MariaDB", true, 2048},
               {"8.0.36", true, 4096},
               {"5.7.44", false, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    char json[256];
    snprintf(json, sizeof json,
             R"({"name":"caching","plugin":"caching_sha2_password","version":"%s","oaep":%s,"bits":%d,"password":"p\u00e4ss w\u00f6rd"})",
             c.version, c.oaep ? "true" : "false", c.bits);
    Outcome o = Play(json, "p\xC3\xA4ss w\xC3\xB6rd", AllowKeyRetrieval);
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
  }
}

TEST_F(MySqlSessionPeer, SwitchRequests) {
  // The plugin column is what AuthPluginName must hold after the login. Where the server switches,
  // that is the plugin switched to, not the one in the greeting.
  struct Case {
    const char* json;
    const char* password;
    const char* plugin;
  } cases[] = {
      {R"({"name":"caching_switch","oaep":true,"password":"pw1"})", "pw1", "caching_sha2_password"},
      {R"({"name":"sha256","plugin":"sha256_password","password":"pw3"})", "pw3", "sha256_password"},
      {R"({"name":"sha256_switch","password":"pw4","bits":4096})", "pw4", "sha256_password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Outcome o = Play(c.json, c.password, AllowKeyRetrieval);
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
    EXPECT_EQ(o.authPlugin, c.plugin);
  }
}

TEST_F(MySqlSessionPeer, PublicKeyOnlyWhenAllowedOrHeld) {
  // The process number keeps two test runs on one machine from using the same key file or socket.
  const std::string tag = std::to_string(getpid());
  const std::string keyFile = ::testing::TempDir() + "zq_server_key_" + tag + ".pem";
  const std::string socketPath = ::testing::TempDir() + "zq_peer_" + tag + ".sock";
  // A socket file left over from an earlier run would keep the peer from listening at this path,
  // so it goes before the request below.
  std::remove(socketPath.c_str());
  // Besides warming both key sizes, the peer writes its 2048-bit public key to keyFile and opens
  // the local socket. The cases need both, so its OK is a fatal condition.
  peer_->Send(R"({"name":"warm","warm":[2048,4096],"public_key":[2048,")" + keyFile + R"("],"unix":")" + socketPath +
              R"("})");
  ASSERT_EQ(peer_->ReadLine(), "OK");
  // How the client may come by the server's key: not at all, by asking the server, from a local
  // file, or from a file path that does not exist.
  enum Access { kNone, kRetrieval, kKeyFile, kMissingKeyFile };
  // The ok column is the client's result. A refused login still expects the verdict OK, because
  // the scenario itself says that the client should break off. The socket flag defaults to false
  // and is given in one row only.
  struct Case {
    const char* what;
    std::string json;
    Access access;
    bool ok;
    bool socket = false;
  } cases[] = {
      {"caching_sha2 full path without a way to the key",
       R"({"name":"caching","plugin":"caching_sha2_password","oaep":true,"password":"pw","refused":true})", kNone,
       false},
      {"sha256 switch without a way to the key", R"({"name":"sha256_switch","password":"pw","refused":true})", kNone,
       false},
      {"sha256 as the server's plugin: answered as native",
       R"({"name":"sha256","plugin":"sha256_password","password":"pw","expect_native":true})", kNone, true},
      {"sha256 as the server's plugin, then insisted on",
       R"({"name":"sha256","plugin":"sha256_password","password":"pw","expect_native":true,"switch":true})", kNone,
       false},
      {"caching_sha2 full path, key retrieval allowed",
       R"({"name":"caching","plugin":"caching_sha2_password","oaep":true,"password":"pw"})", kRetrieval, true},
      {"caching_sha2 full path with the key file: no request",
       R"({"name":"caching","plugin":"caching_sha2_password","oaep":true,"password":"pw","client_key":true})",
       kKeyFile, true},
      {"sha256 switch with the key file: no request",
       R"({"name":"sha256_switch","password":"pw","client_key":true})", kKeyFile, true},
      {"sha256 with the key file: the key the server offers is not used",
       R"({"name":"sha256","plugin":"sha256_password","password":"pw","offered_bits":4096})", kKeyFile, true},
      {"caching_sha2 full path over the local socket: no RSA",
       R"({"name":"caching","plugin":"caching_sha2_password","password":"pw","clear":true,"via":"unix"})", kNone,
       true, true},
      {"key file missing",
       R"({"name":"caching","plugin":"caching_sha2_password","oaep":true,"password":"pw","refused":true})",
       kMissingKeyFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Access access = c.access;
    const bool socket = c.socket;
    Outcome o = Play(
        c.json, "pw",
        [&](TMySqlSession& s) {
          // Assigned in every case, false included, so the outcome does not rest on the session's
          // default.
          s.AllowPublicKeyRetrieval = access == kRetrieval;
          if (access == kKeyFile) s.ServerPublicKeyFile = keyFile;
          if (access == kMissingKeyFile) s.ServerPublicKeyFile = keyFile + ".missing";
          if (socket) s.Protocol = MYSQL_PROTOCOL_PIPE;
        },
        "", 0, socket ? socketPath : "");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_EQ(o.connected, c.ok) << o.message;
    // The row with "switch":true is left out: it fails too, but its message is not compared here.
    // The name sha256_switch does not match this search, as its quote is followed by a comma.
    if (!c.ok && access == kNone && c.json.find("switch\":true") == std::string::npos) {
      // The refusal names both ways to the key.
      EXPECT_NE(o.message.find("Allow Public Key Retrieval"), std::string::npos) << o.message;
      EXPECT_NE(o.message.find("Server Public Key File"), std::string::npos) << o.message;
    }
    if (access == kMissingKeyFile) {
      // The path has to be in the message, so that the user can see which file was looked for.
      EXPECT_NE(o.message.find(keyFile + ".missing"), std::string::npos) << o.message;
    }
  }
  std::remove(keyFile.c_str());
}

TEST_F(MySqlSessionPeer, UnknownServerPluginIsAnsweredAsNativeAndRefusedOnASwitch) {
  // The last name differs from a supported plugin in case alone and still counts as unknown, so
  // plugin names are compared exactly.
  for (const char* plugin : {"golden_auth", "my_native_plugin", "MYSQL_NATIVE_PASSWORD"}) {
    SCOPED_TRACE(plugin);
    Outcome o = Play(std::string(R"({"name":"unknown_plugin","password":"pw","plugin":")") + plugin + "\"}", "pw");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
    // The same name, now in a switch request. In the greeting an unknown name still allows a
    // native answer; in a switch the server insists on the plugin, so the login must end with its
    // name in the message.
    o = Play(std::string(R"({"name":"unknown_plugin","password":"pw","switch":true,"plugin":")") + plugin + "\"}",
             "pw");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.message, std::string("Unsupported auth method: ") + plugin);
  }
}

TEST_F(MySqlSessionPeer, NativeSwitchUsesTheNewSeed) {
  // The empty password is played as well, since it has no hash that could depend on the seed and
  // takes its own way through the plugin.
  for (const char* pw : {"pw2", ""}) {
    SCOPED_TRACE(pw);
    Outcome o = Play(std::string(R"({"name":"native_switch","password":")") + pw + "\"}", pw);
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
  }
}

TEST_F(MySqlSessionPeer, OldScramble) {
  // The two capability values differ by 0x8000, the CLIENT_SECURE_CONNECTION bit. With it the old
  // scramble is asked for later by a lone 0xFE; without it the client has to answer that way at
  // once.
  struct Case {
    const char* what;
    uint32_t caps;
    const char* password;
  } cases[] = {
      {"lone 0xFE", 0x8A20B, "old pw"},
      {"lone 0xFE, empty password", 0x8A20B, ""},
      {"server without SECURE_CONNECTION", 0x8220B, "old\tpw"},
      {"server without SECURE_CONNECTION, empty password", 0x8220B, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char json[160];
    // The client gets a real tab, but JSON does not allow one inside a string, so the peer's copy
    // is written as an escape. Blanks and tabs matter here because the old password hash skips
    // them.
    snprintf(json, sizeof json, R"({"name":"old","caps":%u,"password":"%s"})", c.caps,
             std::string(c.password) == "old\tpw" ? "old\\tpw" : c.password);
    Outcome o = Play(json, c.password);
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
  }
}

TEST_F(MySqlSessionPeer, PasswordTooLongForTheKey) {
  // 2048-bit key with OAEP: at most 214 bytes, the password's zero byte
  // included.
  std::string fits(213, 'a'), tooLong(214, 'a');
  std::string json = R"({"name":"sha256_switch","password":")" + fits + R"("})";
  Outcome o = Play(json, fits, AllowKeyRetrieval);
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_TRUE(o.connected) << o.message;
  json = R"({"name":"sha256_switch","password":")" + tooLong + R"("})";
  o = Play(json, tooLong, AllowKeyRetrieval);
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.code, -1);  // a key error, not a protocol one
  EXPECT_EQ(o.message, "An error occurred when encrypting data: Message too long");
}

TEST_F(MySqlSessionPeer, ClearTextNeedsASafeChannelOrTheOption) {
  std::string pw = "clear pw";
  // The packet the peer must receive: the password's bytes and a closing zero, here
  // 636c65617220707700 for "clear pw".
  std::string sendPw = R"(,"then":[{"expect":")" + LowerHex(pw) + R"(00"}])";
  // A dialog packet starts with a byte for the kind of question, followed by the prompt. The
  // second question's literal is split in two, because \x05 directly before "Again" would take the
  // A as a further hex digit.
  struct Case {
    const char* what;
    std::string json;
    bool allow;
    bool ok;
  } cases[] = {
      {"clear switch refused", R"({"name":"switch_to","to":"mysql_clear_password","closed":true})", false, false},
      {"clear switch allowed", R"({"name":"switch_to","to":"mysql_clear_password")" + sendPw + "}", true, true},
      {"dialog refused",
       R"({"name":"switch_to","to":"dialog","data":")" + LowerHex("\x04Password: ") + R"(","closed":true})", false,
       false},
      {"dialog, question in the switch",
       R"({"name":"switch_to","to":"dialog","data":")" + LowerHex("\x04Password: ") + "\"" + sendPw + "}", true, true},
      {"dialog, question after an empty answer",
       R"({"name":"switch_to","to":"dialog","then":[{"expect":"","send":")" + LowerHex("\x04Password: ") +
           R"("},{"expect":")" + LowerHex(pw) + R"(00"}]})",
       true, true},
      {"dialog, two questions",
       R"({"name":"switch_to","to":"dialog","data":")" + LowerHex("\x04Password: ") + R"(","then":[{"expect":")" +
           LowerHex(pw) + R"(00","send":")" +
           LowerHex("\x05"
                    "Again: ") +
           R"("},{"expect":")" + LowerHex(pw) + R"(00"}]})",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool allow = c.allow;
    Outcome o = Play(c.json, pw, [&](TMySqlSession& s) { s.AllowClearTextPassword = allow; });
    EXPECT_EQ(o.connected, c.ok) << o.message;
    if (c.ok) {
      EXPECT_EQ(o.verdict, "OK");
    } else {
      // The refusal is an EMySqlException with the number 0, unlike the -1 of other exceptions. It
      // comes from the client itself, so there is no server error number to report.
      EXPECT_EQ(o.code, 0);
      EXPECT_NE(o.message.find("sends the password in clear text"), std::string::npos) << o.message;
      // The refused scenarios carry "closed":true instead of an expected password, so this OK
      // speaks for the wire: the client went away without answering.
      EXPECT_EQ(o.verdict, "OK");
    }
  }
}

TEST_F(MySqlSessionPeer, DialogAnswersThroughTheCallback) {
  // The peer waits for "1234" and a zero byte although the session's password is "pw", so the test
  // passes only if the callback's answer replaces the password.
  std::string json = R"({"name":"switch_to","to":"dialog","data":")" + LowerHex("\x04PIN: ") +
                     R"(","then":[{"expect":")" + LowerHex("1234") + R"(00"}]})";
  std::string asked;
  Outcome o = Play(json, "pw", [&](TMySqlSession& s) {
    // The option is needed here too, since a dialog answer travels in clear text whether it is the
    // password or not.
    s.AllowClearTextPassword = true;
    s.OnDialog = [&](std::string_view q) {
      // The view is copied into a string of the test's own, because it is compared after the
      // session is gone. The kind byte 0x04 must already be off: the callback sees "PIN: ".
      asked = q;
      return std::string("1234");
    };
  });
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_TRUE(o.connected) << o.message;
  EXPECT_EQ(asked, "PIN: ");
}

TEST_F(MySqlSessionPeer, RefusedPluginsAndPackets) {
  // The sequence row follows from counting: the greeting is packet 0, the client's response 1, so
  // the reply must be 2 and a 5 is out of order. The last row replaces the greeting itself, with
  // protocol 9 in its first byte.
  struct Case {
    std::string json;
    int32_t code;
    std::string message;
  } cases[] = {
      {R"({"name":"switch_to","to":"client_ed25519","data":"00","then":[]})", 0,
       "Unsupported auth method: client_ed25519"},
      {R"({"name":"switch_to","to":"dialog","data":")" + LowerHex("\x02Name: ") + R"(","then":[]})", 0,
       "Authentication plugin dialog reported error: Unsupported dialog plugin question: 2"},
      {R"({"name":"raw","after_handshake":true,"reply":"02"})", 0, "Unknown paket type: 2"},
      {R"({"name":"raw","after_handshake":true,"reply":"00","reply_seq":5})", 1156,
       "ReceiveHeader: Net packets out of order: received[5], expected[2]"},
      {R"({"name":"raw","bytes":")" + Frame("09" + LowerHex("8.0.0") + "00") + R"("})", 2007,
       "Protocol mismatch. Server Version = 9 Client Version = 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Without this option the dialog row would stop at the clear-text refusal and never reach its
    // unsupported question.
    Outcome o = Play(c.json, "pw", [](TMySqlSession& s) { s.AllowClearTextPassword = true; });
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
  }
}

// Single sign-on through the scripted GSSAPI library: the switch data names
// the target and package, tokens go back and forth until the library
// completes, and the escaping 0x01 of a server token is taken off.
TEST_F(MySqlSessionPeer, SingleSignOnTokenLoop) {
  zqtest::FakeGssapi fake;
  ASSERT_TRUE(fake.Ready());
  // Object identifiers as the hex of their encoded bytes, without tag and length, the form the
  // fake library's log is searched for. The first two name mechanisms, the next two kinds of
  // names.
  const std::string kerberos = "2a864886f712010202", spnego = "2b0601050502";
  const std::string principal = "2a864886f71201020201", hostBased = "2a864886f71201020104";
  // The fake's token is "legN:" followed by what it was given, so the expected bytes show what the
  // session passed in: 0101aa must arrive as 01aa, while bb has no prefix to lose. The strings
  // have explicit lengths (8 + 2 = 10 and 8 + 1 + 9 + 1 = 19) because a literal would end at its
  // first zero. An empty package name means Kerberos, "Negotiate" means SPNEGO.
  struct Case {
    const char* what;
    int legs;
    std::string json;
    std::string import, mech;
  } cases[] = {
      {"gssapi, three legs, an escaped token", 3,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" + LowerHex(std::string("svc/db@R\0\0", 10)) +
           R"(","then":[{"expect":")" + LowerHex("leg0:") + R"(","send":"0101aa"},{"expect":")" +
           LowerHex("leg1:\x01\xaa") + R"(","send":"bb"},{"expect":")" + LowerHex("leg2:\xbb") + R"("}]})",
       "import svc/db@R type " + principal, kerberos},
      {"gssapi, done in one leg", 1,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" + LowerHex(std::string("svc/db@R\0\0", 10)) +
           R"(","then":[{"expect":")" + LowerHex("leg0:") + R"("}]})",
       "import svc/db@R type " + principal, kerberos},
      {"gssapi from a server naming the negotiate package", 2,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" +
           LowerHex(std::string("svc/db@R\0Negotiate\0", 19)) + R"(","then":[{"expect":")" + LowerHex("leg0:") +
           R"(","send":"cc"},{"expect":")" + LowerHex("leg1:\xcc") + R"("}]})",
       "import svc/db@R type " + principal, spnego},
      {"windows without a principal: SPNEGO to mysql@host, every token prefixed", 2,
       R"({"name":"switch_to","to":"authentication_windows_client","then":[{"expect":")" + LowerHex("leg0:") +
           R"(","send":"01cc"},{"expect":")" + LowerHex("leg1:\xcc") + R"("}]})",
       "import mysql@127.0.0.1 type " + hostBased, spnego},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(c.legs);
    Outcome o = Play(c.json, "");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
    const std::string log = fake.Log();
    EXPECT_NE(log.find(c.import), std::string::npos) << log;
    // "input none" belongs to the opening leg, for which no server token exists yet; it shows that
    // the chosen mechanism was used from the start.
    EXPECT_NE(log.find("mech " + c.mech + " input none"), std::string::npos) << log;
    // Checked after Play, when the session is destroyed, so nothing taken from the library may be
    // outstanding by then.
    EXPECT_EQ(fake.Live(), 0);
  }
}

TEST_F(MySqlSessionPeer, SingleSignOnFailures) {
  zqtest::FakeGssapi fake;
  ASSERT_TRUE(fake.Ready());
  const std::string spn = LowerHex(std::string("svc/db@R\0\0", 10));
  // Left without its closing brace, so that each case can add what the server sends back.
  const std::string first = R"({"expect":")" + LowerHex("leg0:") + R"(")";
  // failLeg is the leg in which the fake library fails, and -1 means none. The premature OK
  // arrives after one of three legs, so the context is not complete. The server's error packet
  // carries its number lowest byte first: 15 04 is 0x0415, or 1045.
  struct Case {
    const char* what;
    int failLeg;
    std::string json;
    int32_t code;
    std::string message;
  } cases[] = {
      {"the library refuses the server's token", 1,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" + spn + R"(","then":[)" + first +
           R"(,"send":"dd"}],"closed":true})",
       0, "Authentication plugin auth_gssapi_client reported error: GSSAPI: Fake ticket expired"},
      {"the first token cannot be made", 0,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" + spn + R"(","then":[],"closed":true})", 0,
       "Authentication plugin auth_gssapi_client reported error: GSSAPI: Fake ticket expired"},
      {"OK before the server authenticated itself", -1,
       R"({"name":"switch_to","to":"auth_gssapi_client","data":")" + spn + R"(","then":[)" + first +
           R"(,"send":"00000002000000"}],"closed":true})",
       0,
       "Authentication plugin auth_gssapi_client reported error: the server accepted the login before it "
       "authenticated itself; the security-context exchange is incomplete"},
      {"the server's error ends the exchange", -1,
       R"({"name":"switch_to","to":"authentication_windows_client","then":[)" + first + R"(,"send":")" +
           LowerHex("\xff\x15\x04#28000Access denied") + R"("}],"closed":true})",
       1045, "#28000Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(3, c.failLeg);
    Outcome o = Play(c.json, "");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    // A failed exchange has to release as much as a completed one, also when the very first token
    // could not be made.
    EXPECT_EQ(fake.Live(), 0);
  }
}

TEST_F(MySqlSessionPeer, SingleSignOnWithoutTheLibrary) {
  // The setter returns the name in force before. Play catches the login's exception, so the name
  // is put back before the checks run and later tests find the usual library.
  std::string old = TZqNTLMAuth::SetLibraryName("libgssapi_zq_missing.so.9");
  Outcome o = Play(R"({"name":"switch_to","to":"auth_gssapi_client","data":"00","then":[],"closed":true})", "");
  TZqNTLMAuth::SetLibraryName(old);
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_FALSE(o.connected);
  EXPECT_NE(o.message.find("Authentication plugin auth_gssapi_client reported error: Kerberos single sign-on needs "
                           "the GSSAPI library libgssapi_zq_missing.so.9"),
            std::string::npos)
      << o.message;
}

// Real contexts: MIT Kerberos on both sides in the test realm
// (tests/server/kerberos.sh), the Windows plugin negotiating through SPNEGO.
TEST_F(MySqlSessionPeer, SingleSignOnWithKerberos) {
  // All five variables are checked before use, because a null pointer from getenv must not reach
  // the string building below.
  for (const char* v : {"KRB5_TEST_CONFIG", "KRB5_TEST_CCACHE", "KRB5_TEST_SERVICE", "KRB5_TEST_KEYTAB",
                        "KRB5_TEST_CLIENT"})
    if (!std::getenv(v)) GTEST_SKIP() << "no test realm: " << v << " not set (run through scripts/test.sh)";
  ::setenv("KRB5_CONFIG", std::getenv("KRB5_TEST_CONFIG"), 1);
  ::setenv("KRB5CCNAME", std::getenv("KRB5_TEST_CCACHE"), 1);
  // The members both scenarios share, without the outer braces. A comma before it and a brace
  // after it complete the object.
  const std::string common = std::string(R"("config":")") + std::getenv("KRB5_TEST_CONFIG") + R"(","keytab":")" +
                             std::getenv("KRB5_TEST_KEYTAB") + R"(","client":")" + std::getenv("KRB5_TEST_CLIENT") +
                             R"(","service":")" + std::getenv("KRB5_TEST_SERVICE") + "\"";
  for (std::string json : {R"({"name":"sso","plugin":"auth_gssapi_client",)" + common + "}",
                           R"({"name":"sso","plugin":"authentication_windows_client","always_prefix":true,)" +
                               common + "}"}) {
    SCOPED_TRACE(json);
    Outcome o = Play(json, "");
    EXPECT_EQ(o.verdict, "OK");
    EXPECT_TRUE(o.connected) << o.message;
  }
}

TEST_F(MySqlSessionPeer, MalformedPacketsRaise2027) {
  // A full seed has 20 bytes, split as in the greeting into 8 and 12. The cases combine the parts
  // into wrong sizes: 8 alone is too short for a native switch, 12 + 12 = 24 is too long.
  const std::string version = LowerHex("8.0.36") + "00";
  const std::string seed8 = "0102030405060708";
  const std::string seed12 = "090a0b0c0d0e0f1011121314";
  // protocol, version, thread id, scramble part 1, filler, caps low, charset,
  // status, caps high, auth length ...
  auto greeting = [&](const std::string& authLength, const std::string& part2) {
    // Numbers are written lowest byte first, so 0ba2 is 0xA20B and 4d000000 is thread id 77. Only
    // the announced length and the second scramble part vary; "29" announces 41 bytes.
    return "0a" + version + "4d000000" + seed8 + "00" + "0ba2" + "2d" + "0200" + "0800" + authLength +
           "00000000000000000000" + part2;
  };
  std::string pluginName = LowerHex("mysql_native_password") + "00";
  struct Case {
    const char* what;
    std::string json;
  } cases[] = {
      {"version without its end", R"({"name":"raw","bytes":")" + Frame("0a" + LowerHex("8.0")) + R"("})"},
      {"greeting cut in scramble part 1",
       R"({"name":"raw","bytes":")" + Frame("0a" + version + "4d00000001") + R"("})"},
      {"over-long scramble announced",
       R"({"name":"raw","bytes":")" + Frame(greeting("29", std::string(64, 'a') + "00" + pluginName)) + R"("})"},
      {"cut error packet", R"({"name":"raw","bytes":")" + Frame("ff01") + R"("})"},
      {"switch with a short seed",
       R"({"name":"raw","after_handshake":true,"reply":"fe)" + pluginName + seed8 + R"(00"})"},
      {"switch with a long seed",
       R"({"name":"raw","after_handshake":true,"reply":"fe)" + pluginName + seed12 + seed12 + R"(00"})"},
      {"legacy 24-byte challenge", R"({"name":"raw","after_handshake":true,"reply":"fe)" + pluginName + R"(2a"})"},
      {"caching_sha2 switch with a long seed", R"({"name":"raw","after_handshake":true,"reply":"fe)" +
                                                   LowerHex("caching_sha2_password") + "00" + seed12 + seed12 +
                                                   R"(00"})"},
      {"old switch with an odd seed", R"({"name":"raw","after_handshake":true,"reply":"fe)" +
                                          LowerHex("mysql_old_password") + "00" + seed12 + R"(00"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Play(c.json, "pw");
    EXPECT_FALSE(o.connected);
    // One code for the whole table: whichever length is wrong, the client must notice it while
    // reading and report the packet, not a failed login.
    EXPECT_EQ(o.code, 2027) << o.message;
    EXPECT_EQ(o.message, "Malformed packet");
  }
}

TEST_F(MySqlSessionPeer, TlsIsNegotiatedOrRefused) {
  // Sessions are given a pointer to these options, so the object stands at the top of the test and
  // outlives them.
  TSSLOptions ssl;
  ssl.Enabled = true;
  {
    // Nothing supplies TLS: a clear error, no plain connection.
    TMySqlIOHandlerFactory old = TMySqlSession::SetSSLIOHandlerFactory(nullptr);
    // No scenario is sent for the sessions in these two blocks, so there is no verdict to read.
    // They are expected to fail before they need the peer.
    TMySqlSession s;
    s.SSLOptions = &ssl;
    try {
      s.Connect("127.0.0.1", "u", "pw", "", peer_->Port(), "", 0);
      FAIL() << "connected";
    } catch (const EMySqlException& e) {
      EXPECT_EQ(e.ErrorCode(), 2046);
      EXPECT_STREQ(e.what(), "Wrong or unknown protocol\r\nTLS connections are not available in this build");
    }
    // A certificate, key or CA file alone asks for TLS too.
    for (std::string TSSLOptions::*file : {&TSSLOptions::CA, &TSSLOptions::Cert, &TSSLOptions::Key}) {
      TSSLOptions files;
      // One of the three file options is set in each round while Enabled keeps its default. The
      // file need not exist: 2046 is the error for the missing TLS handler, raised whatever the
      // path holds.
      files.*file = "/nonexistent/file.pem";
      TMySqlSession fs;
      fs.SSLOptions = &files;
      try {
        fs.Connect("127.0.0.1", "u", "pw", "", peer_->Port(), "", 0);
        FAIL() << "connected in clear";
      } catch (const EMySqlException& e) {
        EXPECT_EQ(e.ErrorCode(), 2046);
      }
    }
    // The former factory is back before the next block, which asks for TLS through Protocol alone
    // and expects a different message.
    TMySqlSession::SetSSLIOHandlerFactory(old);
  }
  {
    TMySqlSession s;
    s.Protocol = MYSQL_PROTOCOL_SSL;
    try {
      s.Connect("127.0.0.1", "u", "pw", "", peer_->Port(), "", 0);
      FAIL() << "connected";
    } catch (const EMySqlException& e) {
      EXPECT_EQ(e.ErrorCode(), 2046);
      EXPECT_STREQ(e.what(), "Wrong or unknown protocol\r\nCan't create SSL connection");
    }
  }
  // From here on TLS can be had, so the refusals that follow come from what the server offers and
  // not from a missing handler.
  PlainTls tls;
  // Asked for TLS, server without SSL: fails before anything is sent.
  Outcome o = Play(R"({"name":"expect_nothing"})", "pw", [&](TMySqlSession& s) { s.SSLOptions = &ssl; });
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.code, 2026);
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_EQ(gSecureSwitches, 0);
  // Also when TLS is asked only through the flags.
  o = Play(R"({"name":"expect_nothing"})", "pw", {}, "", CLIENT_SSL);
  // The setup is empty, so the flag in the last argument is the sole request for TLS. It must
  // weigh as much as the options: no falling back to a plain login.
  EXPECT_EQ(o.code, 2026);
  EXPECT_EQ(o.verdict, "OK");
  // Server with SSL: SSL request (sequence 1), switch, full response
  // (sequence 2), and caching_sha2's full path sends the password as is.
  o = Play(R"({"name":"ssl","password":"tls pw"})", "tls pw", [&](TMySqlSession& s) { s.SSLOptions = &ssl; });
  EXPECT_EQ(o.verdict, "OK");
  EXPECT_TRUE(o.connected) << o.message;
  // The counter has stood at zero since PlainTls was made, as the refused logins did not switch,
  // so 1 means exactly one switch in this login.
  EXPECT_EQ(gSecureSwitches, 1);
}

TEST(MySqlSessionUnit, PluginKinds) {
  // Only the exact name counts: another case, a longer name, a part of a name and the empty string
  // give apUnknown. So does client_ed25519, a real plugin that the session does not support.
  struct Case {
    const char* name;
    TMySqlAuthPluginKind kind;
  } cases[] = {{"mysql_native_password", apNative},   {"MySQL_NATIVE_password", apUnknown},
               {"mysql_old_password", apOld},         {"mysql_clear_password", apClear},
               {"sha256_password", apSha256},         {"caching_sha2_password", apCachingSha2},
               {"authentication_windows_client", apWindows}, {"auth_gssapi_client", apGssapi},
               {"dialog", apDialog},                  {"client_ed25519", apUnknown},
               {"golden_auth", apUnknown},            {"native", apUnknown},
               {"mysql_native_password2", apUnknown}, {"", apUnknown}};
  for (const Case& c : cases) EXPECT_EQ(GetAuthPluginKind(c.name), c.kind) << c.name;
}

TEST(MySqlSessionUnit, ScramblesMatchPublishedAlgorithms) {
  // Reference values computed with Python's hashlib for the seed 01..14.
  TMySqlSession s;
  // The seed is set by hand to the 20 bytes 01 to 14 hex. The session never connects; the writers
  // are called directly and their output is taken from its packet buffer.
  for (size_t i = 0; i < TMySqlSession::kScrambleLength; ++i) s.Scramble[i] = static_cast<uint8_t>(i + 1);
  // Resets the packet, lets one writer fill it and returns the payload. The first 4 bytes are the
  // header, three for the length and one for the sequence, and Length() counts them too.
  auto written = [&](auto write) {
    s.Net->ResetPacket();
    write();
    return std::string(reinterpret_cast<const char*>(s.Net->Data()) + 4, s.Net->Length() - 4);
  };
  auto hex = [](const std::string& b) { return LowerHex(b); };
  EXPECT_EQ(hex(written([&] { s.WriteNativeScramble("secret"); })), "b3a9479d408e6fcd6ea8613849b7e83a550c1eae");
  // The two hashes mix the seed in differently: the native one puts it before the double SHA-1 of
  // the password, this one after the double SHA-256. The results have 20 and 32 bytes.
  EXPECT_EQ(hex(written([&] { s.WriteSha2Scramble("secret"); })),
            "746ebe205d56a0707acb3e796e834e0dd7b1d61743b26bd5202c7a623230c7c9");
  EXPECT_EQ(written([&] { s.WriteOldScramble(""); }), std::string(1, '\0'));
  // With true a length byte leads, and it counts the closing zero: "ab" gives 03 61 62 00. With
  // false the same bytes go out without it.
  EXPECT_EQ(hex(written([&] { s.WriteClearPassword("ab", true); })), "03616200");
  EXPECT_EQ(hex(written([&] { s.WriteClearPassword("ab", false); })), "616200");
}

TEST(MySqlSessionUnit, DefaultsToLocalhostPort3306) {
  // An HTTP CONNECT proxy of the test's own hears where the session would
  // go, so whatever listens on this machine's port 3306 is never reached.
  zqtest::LoopbackListener proxy;
  TProxyOptions options;
  options.Hostname = "127.0.0.1";
  options.Port = proxy.port();
  // Written by the peer thread and read here only after join, so it needs no lock.
  std::string request;
  std::thread peer([&] {
    const int fd = proxy.Accept();
    if (fd == -1) return;
    char buf[256];
    // A read may deliver just part of the request, so the loop goes on until the blank line that
    // ends an HTTP header, or until the connection ends.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);  // no reply: the session's connect fails
  });
  TMySqlSession s;
  s.ConnectTimeout = 2;
  s.ProxyOptions = &options;
  // The empty host and port 0 are what the test is about. The connect has to fail, since the proxy
  // closes without a reply; what counts is the request it received.
  EXPECT_THROW(s.Connect("", "u", "p", "", 0, "", 0), Exception);
  peer.join();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "CONNECT localhost:3306 HTTP/1.0");
  // Set although the connect failed, so the text is made from the host name in use and not from a
  // server's answer.
  EXPECT_EQ(s.HostInfo, "localhost via TCP/IP");
  // The value 2 is the autocommit bit of the server status. No server has reported one here, so
  // this is the state a session starts from.
  EXPECT_EQ(s.ServerStatus, 2u);
}
