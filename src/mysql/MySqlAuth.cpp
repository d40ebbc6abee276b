// The authentication exchange after the handshake response: switch
// requests, more-data packets and the lone 0xFE of old servers, and the
// answers of the password plugins.
//
// The packet being written shares its buffer with the packet just read, so
// every step takes what it needs from the server's packet (seed, question,
// key text) before it starts its answer with ResetPacket.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "mysql/MySqlCrypto.h"
#include "mysql/MySqlRSA.h"
#include "mysql/MySqlSession.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

constexpr uint8_t kOldScrambleLength = 8;

struct TOldHash {
  uint32_t h0;
  uint32_t h1;
};

// The pre-4.1 password hash; blanks and tabs do not count.
TOldHash OldHashPassword(const uint8_t* data, size_t count) {
  uint32_t nr = 1345345333u, add = 7, nr2 = 0x12345671u;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = data[i];
    if (c == ' ' || c == '\t') continue;
    nr ^= (((nr & 63) + add) * c) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += c;
  }
  return {nr & 0x7FFFFFFFu, nr2 & 0x7FFFFFFFu};
}

class TOldRandom {
 public:
  TOldRandom(uint32_t s1, uint32_t s2) : seed1_(s1 % kMax), seed2_(s2 % kMax) {}
  double Next() {
    seed1_ = (seed1_ * 3 + seed2_) % kMax;
    seed2_ = (seed1_ + seed2_ + 33) % kMax;
    return static_cast<double>(seed1_) / 1073741823.0;
  }

 private:
  static constexpr uint64_t kMax = 0x3FFFFFFF;
  uint64_t seed1_, seed2_;
};

[[noreturn]] void RaiseUnknownPacket(const TMySqlNet& net) {
  if (net.Length() == 0) TMySqlNet::RaiseMalformed();
  throw EMySqlException(0, Format("Unknown paket type: %d", {net.Data()[0]}));
}

[[noreturn]] void RaisePluginError(const std::string& plugin, std::string_view text) {
  throw EMySqlException(0, Format("Authentication plugin %s reported error: %s", {plugin, text}));
}

bool AboveMySql804(const std::string& version) {
  try {
    TServerVersion v = ParseServerVersion(version);
    if (v.Major != 8) return v.Major > 8;
    if (v.Minor != 0) return v.Minor > 0;
    return v.Release > 4;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

TMySqlAuthPluginKind GetAuthPluginKind(std::string_view pluginName) {
  static const struct {
    std::string_view name;
    TMySqlAuthPluginKind kind;
  } kPlugins[] = {{"mysql_native_password", apNative},
                  {"mysql_old_password", apOld},
                  {"mysql_clear_password", apClear},
                  {"sha256_password", apSha256},
                  {"caching_sha2_password", apCachingSha2},
                  {"authentication_windows_client", apWindows},
                  {"auth_gssapi_client", apGssapi},
                  {"dialog", apDialog}};
  for (const auto& p : kPlugins)
    if (pluginName == p.name) return p.kind;
  return apUnknown;
}
ZQ_MAKE_AT_LOAD(kPluginsMade, GetAuthPluginKind(""));

bool TMySqlSession::ClearTextAllowed() const {
  return AllowClearTextPassword || TlsInEffect() || SSHEnabled() || Protocol == MYSQL_PROTOCOL_PIPE;
}

void TMySqlSession::RequireClearText(std::string_view plugin) const {
  if (ClearTextAllowed()) return;
  throw EMySqlException(
      0, Format("Authentication plugin %s sends the password in clear text, which is allowed only over TLS, SSH "
                "or a local connection, or when clear-text passwords are enabled for the connection",
                {std::string(plugin)}));
}

bool TMySqlSession::RsaKeyAvailable() const {
  // Through SSH the key comes over the authenticated tunnel.
  return !ServerPublicKeyFile.empty() || AllowPublicKeyRetrieval || SSHEnabled();
}

void TMySqlSession::RequireRsaKey() const {
  if (RsaKeyAvailable()) return;
  throw EMySqlException(
      0, Format("Authentication plugin %s sends the password encrypted to the server's RSA public key when the "
                "connection has no TLS, and the key the server sends could come from anyone on the path: set "
                "\"Allow Public Key Retrieval=True\" to use it, or give the server's key in \"Server Public Key "
                "File\"",
                {AuthPluginName}));
}

std::string TMySqlSession::RsaKeyText(std::string_view offered) const {
  RequireRsaKey();
  if (ServerPublicKeyFile.empty()) return std::string(offered);
  std::ifstream f(ServerPublicKeyFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.good() && !f.eof())
    throw EMySqlException(0, Format("Cannot read the server public key file '%s'", {ServerPublicKeyFile}));
  if (text.empty())
    throw EMySqlException(0, Format("Cannot read the server public key file '%s': %s",
                                    {ServerPublicKeyFile, f.is_open() ? "the file is empty" : std::strerror(errno)}));
  return text;
}

// ---- scrambles ----

void TMySqlSession::WriteOldScramble(std::string_view password) {
  TMySqlNet& n = *Net;
  if (password.empty()) {
    n.WriteByte(0);
    return;
  }
  TOldHash hp = OldHashPassword(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  TOldHash hm = OldHashPassword(Scramble.data(), kOldScrambleLength);
  TOldRandom rnd(hp.h0 ^ hm.h0, hp.h1 ^ hm.h1);
  uint8_t out[kOldScrambleLength];
  for (uint8_t& b : out) b = static_cast<uint8_t>(std::floor(rnd.Next() * 31) + 64);
  uint8_t extra = static_cast<uint8_t>(std::floor(rnd.Next() * 31));
  for (uint8_t& b : out) b ^= extra;
  n.WriteRaw(out, kOldScrambleLength);
  n.WriteByte(0);
}

void TMySqlSession::WriteNativeScramble(std::string_view password) {
  TBytes h1 = MySqlSha1({password});
  TBytes h2 = MySqlSha1({h1});
  TBytes r = MySqlSha1({Scramble, h2});
  for (size_t i = 0; i < r.size(); ++i) r[i] ^= h1[i];
  Net->WriteRaw(r.data(), r.size());
}

void TMySqlSession::WriteSha2Scramble(std::string_view password) {
  TBytes h1 = MySqlSha256({password});
  TBytes h2 = MySqlSha256({h1});
  TBytes r = MySqlSha256({h2, Scramble});
  for (size_t i = 0; i < r.size(); ++i) r[i] ^= h1[i];
  Net->WriteRaw(r.data(), r.size());
}

void TMySqlSession::WriteClearPassword(std::string_view password, bool withCount) {
  if (withCount) {
    if (password.size() + 1 > 255)
      throw EMySqlException(0, "The password is too long for this authentication method");
    Net->WriteByte(static_cast<uint8_t>(password.size() + 1));
  }
  Net->WriteRaw(password.data(), password.size());
  Net->WriteByte(0);
}

void TMySqlSession::WriteSha256Response(std::string_view password) {
  if (TlsInEffect()) {
    WriteClearPassword(password, true);
  } else if (!password.empty()) {
    Net->WriteByte(1);
    Net->WriteByte(1);
  } else {
    Net->WriteByte(0);
  }
}

void TMySqlSession::WriteRsaPassword(std::string_view password, std::string_view keyText, bool oaep) {
  TBytes data(password.begin(), password.end());
  data.push_back(0);
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= Scramble[i % kScrambleLength];
  TRSAKey key;
  key.LoadFromPEM(TRSAKey::SplitLines(keyText));
  TBytes block = key.Encrypt(data, oaep ? TRSAKey::kOaep : TRSAKey::kPkcs1);
  Net->WriteRaw(block.data(), block.size());
}

// The authentication data of the handshake response. With
// SECURE_CONNECTION the server reads it as one count byte and that many
// bytes, so every plugin's data goes behind its count.
void TMySqlSession::WriteAuthData(std::string_view password) {
  TMySqlNet& n = *Net;
  if (!(ServerCapabilities & CLIENT_SECURE_CONNECTION)) {
    WriteOldScramble(password);
    return;
  }
  TMySqlAuthPluginKind kind = GetAuthPluginKind(AuthPluginName);
  // The server's default plugin is only a proposal: for one this client
  // does not know, or sha256_password where no RSA key may be used, the
  // answer is for mysql_native_password (a scramble that gives nothing
  // away). A server that insists sends a switch request, refused then.
  if ((kind == apUnknown && !AuthPluginName.empty()) ||
      (kind == apSha256 && !password.empty() && !TlsInEffect() && !RsaKeyAvailable())) {
    AuthPluginName = "mysql_native_password";
    kind = apNative;
  }
  if (password.empty()) {
    n.WriteByte(0);
    return;
  }
  if (kind == apSha256) {  // carries its own count
    WriteSha256Response(password);
    return;
  }
  if (kind == apClear) RequireClearText(AuthPluginName);
  size_t countAt = n.Length();
  n.WriteByte(0);
  switch (kind) {
    case apNative: WriteNativeScramble(password); break;
    case apCachingSha2: WriteSha2Scramble(password); break;
    case apOld: WriteOldScramble(password); break;
    case apClear: WriteClearPassword(password, false); break;
    default:
      n.WriteFill('x', 8);
      n.WriteByte(0);
      break;
  }
  size_t count = n.Length() - countAt - 1;
  if (count > 255) throw EMySqlException(0, "The password is too long for this authentication method");
  n.MutableData()[countAt] = static_cast<uint8_t>(count);
}

// ---- the exchange ----

int TMySqlSession::ReadAuthPacketKind() {
  TMySqlNet& n = *Net;
  int kind = n.ClassifyPacket(true);
  // No EOF packet occurs while authenticating: any 0xFE packet longer than
  // one byte is a switch request, also one naming a plugin without data.
  if (n.Length() > 1 && n.Data()[0] == 0xFE) kind = pkAuthSwitch;
  if (kind == pkAuthSwitch) {
    n.SetPosition(1);
    AuthPluginName = std::string(n.ReadString());
  }
  return kind;
}

void TMySqlSession::Authenticate(std::string_view password) {
  TMySqlNet& n = *Net;
  n.ReadPacket();
  int kind = ReadAuthPacketKind();
  AuthPacketKind = static_cast<uint8_t>(kind);
  if (!(ServerCapabilities & CLIENT_SECURE_CONNECTION) || kind == pkOK) return;
  switch (kind) {
    case pkAuthSwitch:
      switch (GetAuthPluginKind(AuthPluginName)) {
        case apNative: NativeSwitch(password); break;
        case apOld: OldSwitch(password, true); break;
        case apClear: ClearSwitch(password); break;
        case apSha256: Sha256Switch(password); break;
        case apCachingSha2: CachingSha2Switch(password); break;
        case apDialog: DialogAuth(password); break;
        case apWindows: SspiAuth(true); break;
        case apGssapi: SspiAuth(false); break;
        default: throw EMySqlException(0, Format("Unsupported auth method: %s", {AuthPluginName}));
      }
      break;
    case pkAuthMoreData:
      switch (GetAuthPluginKind(AuthPluginName)) {
        case apCachingSha2: CachingSha2MoreData(password); break;
        case apSha256: Sha256MoreData(password); break;
        default: break;
      }
      break;
    case pkOldAuthSwitch: OldSwitch(password, false); break;
    default: RaiseUnknownPacket(n);
  }
  // Whatever the plugin, the exchange ends with the server's OK; anything
  // else means the login did not complete.
  if (n.ClassifyPacket(true) != pkOK) RaiseUnknownPacket(n);
}

void TMySqlSession::TakeSwitchSeed() {
  const TMySqlNet& n = *Net;
  size_t p = n.Position(), length = n.Length();
  if (p >= length || length - p - 1 != kScrambleLength) TMySqlNet::RaiseMalformed();
  std::memcpy(Scramble.data(), n.Data() + p, kScrambleLength);
}

void TMySqlSession::NativeSwitch(std::string_view password) {
  TMySqlNet& n = *Net;
  size_t p = n.Position(), length = n.Length();
  // A legacy challenge (24-byte packet, nonzero byte after the name) carries
  // 24 bytes after the plugin name, which a 24-byte packet cannot hold.
  if (length == 24 && p < length && n.Data()[p] != 0) TMySqlNet::RaiseMalformed();
  TakeSwitchSeed();
  n.ResetPacket();
  if (password.empty()) {
    n.SendEmptyPacket();
  } else {
    WriteNativeScramble(password);
    n.Send();
  }
  ReadReply();
}

void TMySqlSession::OldSwitch(std::string_view password, bool newSeed) {
  TMySqlNet& n = *Net;
  if (newSeed) {
    size_t p = n.Position(), length = n.Length();
    size_t seed = p < length ? length - p - 1 : 0;
    if (p >= length || (seed != kOldScrambleLength && seed != kScrambleLength)) TMySqlNet::RaiseMalformed();
    Scramble.fill(0);
    std::memcpy(Scramble.data(), n.Data() + p, seed);
  }
  n.ResetPacket();
  WriteOldScramble(password);
  n.Send();
  ReadReply();
}

void TMySqlSession::ClearSwitch(std::string_view password) {
  RequireClearText(AuthPluginName);
  Net->ResetPacket();
  WriteClearPassword(password, false);
  Net->Send();
  ReadReply();
}

void TMySqlSession::Sha256Switch(std::string_view password) {
  TMySqlNet& n = *Net;
  if (password.empty()) {
    n.ResetPacket();
    n.WriteByte(0);
    n.Send();
    ReadReply();
    return;
  }
  if (TlsInEffect()) {
    n.ResetPacket();
    WriteClearPassword(password, false);
    n.Send();
    ReadReply();
    return;
  }
  TakeSwitchSeed();
  if (!ServerPublicKeyFile.empty()) {
    // The key is known: the encrypted password goes at once.
    const std::string key = RsaKeyText({});
    n.ResetPacket();
    WriteRsaPassword(password, key, true);
    n.Send();
    ReadReply();
    return;
  }
  RequireRsaKey();
  n.ResetPacket();
  n.WriteByte(1);  // asks for the server's public key
  n.Send();
  ReadReply();
  int kind = ReadAuthPacketKind();
  AuthPacketKind = static_cast<uint8_t>(kind);
  if (kind == pkAuthMoreData && GetAuthPluginKind(AuthPluginName) == apSha256) Sha256MoreData(password);
}

void TMySqlSession::CachingSha2Switch(std::string_view password) {
  TMySqlNet& n = *Net;
  TakeSwitchSeed();
  n.ResetPacket();
  WriteSha2Scramble(password);
  n.Send();
  ReadReply();
  int kind = ReadAuthPacketKind();
  AuthPacketKind = static_cast<uint8_t>(kind);
  if (kind == pkAuthMoreData) CachingSha2MoreData(password);
}

void TMySqlSession::CachingSha2MoreData(std::string_view password) {
  TMySqlNet& n = *Net;
  if (n.Length() != 2) return;
  uint8_t step = n.Data()[1];
  if (step == 3) {  // fast authentication succeeded
    ReadReply();
  } else if (step == 4) {  // full authentication
    // The server takes the password as it is over TLS and over its local
    // socket; elsewhere only encrypted to its public key.
    if (TlsInEffect() || Protocol == MYSQL_PROTOCOL_PIPE) {
      n.ResetPacket();
      n.WriteRaw(password.data(), password.size());
      n.WriteByte(0);
      n.Send();
      ReadReply();
      return;
    }
    const bool oaep = AboveMySql804(ServerVersion);
    if (!ServerPublicKeyFile.empty()) {
      const std::string key = RsaKeyText({});
      n.ResetPacket();
      WriteRsaPassword(password, key, oaep);
      n.Send();
      ReadReply();
      return;
    }
    RequireRsaKey();
    n.ResetPacket();
    n.WriteByte(2);  // asks for the server's public key
    n.Send();
    ReadReply();
    if (n.ClassifyPacket(true) != pkAuthMoreData) return;
    std::string keyText(reinterpret_cast<const char*>(n.Data()) + 1, n.Length() - 1);
    n.ResetPacket();
    WriteRsaPassword(password, RsaKeyText(keyText), oaep);
    n.Send();
    ReadReply();
  }
}

void TMySqlSession::Sha256MoreData(std::string_view password) {
  TMySqlNet& n = *Net;
  if (n.Length() == 0) TMySqlNet::RaiseMalformed();
  std::string keyText = RsaKeyText(std::string_view(reinterpret_cast<const char*>(n.Data()) + 1, n.Length() - 1));
  n.ResetPacket();
  WriteRsaPassword(password, keyText, true);
  n.Send();
  ReadReply();
}

void TMySqlSession::DialogAuth(std::string_view password) {
  RequireClearText(AuthPluginName);
  TMySqlNet& n = *Net;
  if (n.Position() >= n.Length()) {
    // No question in the switch request: it follows an empty answer.
    n.ResetPacket();
    n.SendEmptyPacket();
    ReadReply();
  }
  for (;;) {
    uint8_t q = n.ReadByte();
    if (q != 4 && q != 5)
      RaisePluginError(AuthPluginName, Format("Unsupported dialog plugin question: %d", {q}));
    std::string question(n.ReadView(n.Remaining()));
    std::string answer = OnDialog ? OnDialog(question) : std::string(password);
    n.ResetPacket();
    WriteClearPassword(answer, false);
    n.Send();
    ReadReply();
    if (n.Length() > 0 && n.Data()[0] == 0) break;
  }
}

// The switch data names the service principal and, from servers that run
// over the Windows security packages, the package ("Kerberos" or
// "Negotiate"). The Windows plugin negotiates (SPNEGO); without a named
// principal the target is the host-based service "mysql@" and the host.
// Tokens go as they are; the server escapes a token whose first byte would
// read as a packet kind with a 0x01 in front, which is taken off here.
void TMySqlSession::SspiAuth(bool windows) {
  TMySqlNet& n = *Net;
  std::string principal, package;
  if (n.Remaining() > 0) principal = std::string(n.ReadString());
  if (n.Remaining() > 0) package = std::string(n.ReadString());
  for (char& c : package)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);

  NtlmAuth = std::make_unique<TZqNTLMAuth>();
  TZqNTLMAuth& auth = *NtlmAuth;
  auth.Package = windows || package == "negotiate" ? TZqSecurityPackage::Negotiate : TZqSecurityPackage::Kerberos;
  auth.HostBasedTarget = principal.empty();
  auth.TargetName = principal.empty() ? "mysql@" + Host : principal;
  auto check = [&](uint32_t status) {
    if (status != 0) RaisePluginError(AuthPluginName, auth.ErrorText(status));
  };
  TBytes token;
  check(auth.Initialize());
  check(auth.GetInitialToken(token));
  // The mechanism decides the number of legs; a server that keeps the
  // exchange going past any real mechanism's count is refused.
  constexpr int kMaxLegs = 16;
  for (int leg = 0;; ++leg) {
    if (!token.empty()) {
      n.ResetPacket();
      n.WriteRaw(token.data(), token.size());
      n.Send();
    }
    ReadReply();
    if (auth.Complete()) return;  // the reply is the server's verdict
    if (leg == kMaxLegs)
      RaisePluginError(AuthPluginName, "the server did not end the security-context exchange");
    size_t length = n.Length();
    const uint8_t* data = n.Data();
    if (length == 0) TMySqlNet::RaiseMalformed();
    if (data[0] == 0x00)
      RaisePluginError(AuthPluginName,
                       "the server accepted the login before it authenticated itself; the security-context "
                       "exchange is incomplete");
    if (data[0] == 0x01) {
      ++data;
      --length;
    }
    check(auth.GetNextToken(data, length, token));
  }
}

}  // namespace zq
