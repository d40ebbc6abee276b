// Algorithm lists, connection information, terminal settings and size
// texts of the SSH client.
#include <gtest/gtest.h>

#include "crypto/JxAlgorithmSupport.h"
#include "ssh/JxClient.h"
#include "ssh/JxSSHUtils.h"
#include "support/ConvertError.h"

using namespace zq;

namespace {

// Tests the translation between SSH algorithm names and enum values, the connection information
// with its ciphers and TCP wrapper, terminal settings, and size texts. CodeOf runs a callable and
// gives back the code of a thrown EJxError, or seSuccess when nothing is thrown, so a rejected
// name is checked like any other value; exceptions of other types pass through. The item tests set
// a name, then read the enum value and the text back. The connection test uses a real loopback
// socket, because it follows who owns the transport and its close handler.
template <class F>
TJxErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const EJxError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

}  // namespace

TEST(SshAlgorithmLists, ItemsReadAndWriteFactoryNames) {
  TJxSSHCipherItem cipher;
  // Blanks and tabs around a name are dropped before the lookup.
  cipher.SetAsString("  aes128-ctr\t");
  EXPECT_EQ(cipher.Algorithm, TJxSymmetricAlgorithm::saAES128_ctr);
  // Matching ignores case, and the name reads back in its lower-case form.
  cipher.SetAsString("CHACHA20-POLY1305@openssh.com");
  EXPECT_EQ(cipher.GetAsString(), "chacha20-poly1305@openssh.com");
  // A rejected name must leave the item as it was, so the next check still finds the ChaCha20
  // value set before.
  EXPECT_EQ(CodeOf([&] { cipher.SetAsString("aes512-ctr"); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(cipher.Algorithm, TJxSymmetricAlgorithm::saChacha20Poly1305);

  TJxSSHHMacAlgorithmItem mac;
  mac.SetAsString("hmac-sha2-256-etm@openssh.com");
  EXPECT_EQ(mac.Algorithm, TJxHMACAlgorithm::hmacSHA2_256_etm);
  EXPECT_EQ(CodeOf([&] { mac.SetAsString("umac-64@openssh.com"); }), seInvalidHashAlgorithm);

  TJxSSHKeyExchangeAlgorithmItem kex;
  kex.SetAsString("curve25519-sha256@libssh.org");
  // One enum value stands for both spellings, so reading back gives the two joined by a comma
  // although only one was set.
  EXPECT_EQ(kex.GetAsString(), "curve25519-sha256,curve25519-sha256@libssh.org");
  EXPECT_EQ(CodeOf([&] { kex.SetAsString("sntrup761x25519-sha512@openssh.com"); }), seInvalidKeyExchangeAlgorithm);

  // Host keys: the item's own names read back, the signature names map to
  // their key algorithm.
  TJxSSHHostKeyAlgorithmItem host;
  struct {
    const char* name;
    TJxAsymmetricAlgorithm algorithm;
    // What GetAsString gives back can differ from the name set: all EC names read back as "ecdsa",
    // so the curve is not visible there.
    const char* asString;
  } hostCases[] = {
      {"ssh-ed25519", TJxAsymmetricAlgorithm::aaEC, "ecdsa"},
      {"ecdsa-sha2-nistp384", TJxAsymmetricAlgorithm::aaEC, "ecdsa"},
      {"ecdsa", TJxAsymmetricAlgorithm::aaEC, "ecdsa"},
      {"rsa-sha2-512", TJxAsymmetricAlgorithm::aaRSA, "ssh-rsa"},
      {"ssh-rsa", TJxAsymmetricAlgorithm::aaRSA, "ssh-rsa"},
      {"ssh-dss", TJxAsymmetricAlgorithm::aaDSA, "ssh-dss"},
  };
  for (const auto& c : hostCases) {
    host.SetAsString(c.name);
    EXPECT_EQ(host.Algorithm, c.algorithm) << c.name;
    EXPECT_EQ(host.GetAsString(), c.asString) << c.name;
  }
  EXPECT_EQ(CodeOf([&] { host.SetAsString("x509v3-sign-rsa"); }), seInvalidPublicKeyAlgorithm);
}

TEST(SshAlgorithmLists, ListsJoinNamesAndCopy) {
  TJxSSHCiphers ciphers(nullptr);
  for (auto a : {TJxSymmetricAlgorithm::saAES256_ctr, TJxSymmetricAlgorithm::saAES128_gcm,
                 TJxSymmetricAlgorithm::saChacha20Poly1305})
    ciphers.Add(a);
  EXPECT_EQ(ciphers.GetAsString(), "aes256-ctr,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com");
  TJxSSHCiphers copy(nullptr);
  // This entry must vanish: if Assign appended, the copy would hold four ciphers and not three.
  copy.AddName("3des-cbc");
  copy.Assign(ciphers);
  EXPECT_EQ(copy.ToArray(), ciphers.ToArray());

  TJxSSHKeyExchangeAlgorithms kex(nullptr);
  kex.Add(TJxKeyExchangeAlgorithm::keCurve25519Sha256);
  kex.Add(TJxKeyExchangeAlgorithm::keDHGroup14Sha256);
  // Two entries give three names, because the curve25519 entry contributes both of its spellings.
  EXPECT_EQ(kex.GetAsString(), "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group14-sha256");

  TJxSSHHostKeyAlgorithms hosts(nullptr);
  hosts.Add(TJxAsymmetricAlgorithm::aaRSA);
  hosts.Add(TJxAsymmetricAlgorithm::aaEC);
  // RSA expands to three signature names and EC to four, in the order in which the keys were
  // added.
  EXPECT_EQ(hosts.GetSignatureNames(),
            "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
            "ssh-ed25519");
}

TEST(SshAlgorithmLists, InformationAndTerminal) {
  bool destroyed = false;
  {
    TJxSSHClientInfo info;
    info.OnDestroy = [&](TZqListItem*) { destroyed = true; };
    EXPECT_EQ(info.Permissions(), kSSHPermissionsAll);
    TJxSSHCiphers offered(nullptr);
    offered.Add(TJxSymmetricAlgorithm::saAES128_ctr);
    TJxSSHConnectionInfoUtils::SetClientCiphers(info, offered);
    // Source and target are the same list here; clearing the target before reading the source
    // would leave it empty.
    TJxSSHConnectionInfoUtils::SetClientCiphers(info, info.ClientCiphers());  // itself: unchanged
    EXPECT_EQ(info.ClientCiphers().GetAsString(), "aes128-ctr");
  }
  EXPECT_TRUE(destroyed);

  TJxTerminalInfo terminal;
  EXPECT_FALSE(terminal.TerminalTypeStored());
  terminal.TerminalType = "xterm";
  terminal.Cols = 132;
  auto copy = terminal.Clone();
  auto* t = dynamic_cast<TJxTerminalInfo*>(copy.get());
  // Stops the test before the pointer is used if Clone did not produce a TJxTerminalInfo.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Cols, 132);
  EXPECT_TRUE(t->TerminalTypeStored());
  EXPECT_EQ(TSshUtils::GetClientVersion(), "SSH-2.0-Quorix_10.5");
}

TEST(SshAlgorithmLists, InformationKeepsTheTcpConnection) {
  TZqVioTcp listener;
  listener.SetBindAddress("127.0.0.1");
  listener.Bind();
  listener.Listen(1);
  // The port is read back after Bind, so the test needs no fixed number.
  TZqVioTcp vio(nullptr, "", "127.0.0.1", listener.GetLocalPort(), TIPVersion::ivIPv4);
  int closes = 0;
  // Set before the information wraps the transport, so that the end of the test can tell whether
  // this handler was put back.
  vio.SetOnClose([&](TZqVio*) { ++closes; });
  {
    TJxSSHClientInfo info;
    EXPECT_EQ(info.TcpConnection(), nullptr);
    vio.Connect();
    TJxSSHConnectionInfoUtils::SetTcpConnection(info, &vio);
    ASSERT_NE(info.TcpConnection(), nullptr);
    EXPECT_EQ(info.TcpConnection()->GetVio(), &vio);
    EXPECT_EQ(info.TcpConnection()->GetRemotePort(), listener.GetLocalPort());
    EXPECT_EQ(info.TcpConnection()->GetRemoteAddress(), "127.0.0.1");
    TJxSSHConnectionInfoUtils::SetTcpConnection(info, &vio);  // replaces the wrapper
    TJxSSHConnectionInfoUtils::SetTcpConnection(info, nullptr);
    EXPECT_EQ(info.TcpConnection(), nullptr);
    // Attached once more so that the information is destroyed while it still holds a wrapper.
    TJxSSHConnectionInfoUtils::SetTcpConnection(info, &vio);
  }
  // The information is gone and did not own the transport, whose own close
  // handler is back in place.
  EXPECT_TRUE(vio.GetConnected());
  vio.Close();
  // Exactly one call: zero would mean the handler was lost, two that something closed the
  // transport earlier.
  EXPECT_EQ(closes, 1);
}

TEST(SshSizes, ParseSizeAndRekeyLimit) {
  // 1.5 * 1024 * 1024 * 1024 = 1610612736.
  EXPECT_EQ(ParseSize("1.5G"), 1610612736);
  // A number without a suffix counts in units of 1024 bytes: 100 * 1024 = 102400.
  EXPECT_EQ(ParseSize("100"), 102400);
  EXPECT_EQ(ParseSize(""), 0);
  EXPECT_EQ(ParseSize(" 2M"), 2097152);
  EXPECT_EQ(ParseSize("64K"), 65536);
  EXPECT_EQ(ParseSize("0.5K"), 512);
  EXPECT_THROW(ParseSize("abc"), EConvertError);
  // An empty text is 0, but a suffix without a number is an error.
  EXPECT_THROW(ParseSize("G"), EConvertError);
  // An empty option keeps re-keying on at its default of 1 GiB.
  EXPECT_EQ(RekeyLimitFromText(""), 1073741824);
  EXPECT_EQ(RekeyLimitFromText(" "), 1073741824);
  EXPECT_EQ(RekeyLimitFromText("64K"), 65536);
}
