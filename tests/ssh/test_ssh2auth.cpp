// User authentication of the SSH-2 connection against a scripted server:
// the requests each answer leads to (none, password, keyboard-interactive,
// public key with its signature algorithm), where the password may go, the
// signed request checked with the key's public half, and the failures.
#include <gtest/gtest.h>

#include "SshScriptKit.h"
#include "TestPaths.h"
#include "common/MutationFuzz.h"
#include "crypto/JxAlgorithmSupport.h"
#include "pki/JxKey.h"

using namespace zq;
using namespace zqtest;

namespace {

// USERAUTH_FAILURE: the methods that can continue, and a partial-success flag that is false
// throughout these tests.
TBytes Failure(std::string_view methods) { return Msg(51).Str(methods).Bool(false); }
TBytes Success() { return Msg(52); }
// USERAUTH_INFO_REQUEST with empty name, instruction and language tag, then the number of prompts
// and, for each, its text and whether the typing may be shown.
TBytes InfoRequest(const std::vector<std::pair<std::string, bool>>& prompts) {
  Msg m(60);
  m.Str("").Str("").Str("").U32(static_cast<uint32_t>(prompts.size()));
  for (const auto& [text, echo] : prompts) m.Str(text).Bool(echo);
  return m;
}

// The method name of a USERAUTH_REQUEST and the fields behind it.
std::string Method(Fields& f) {
  // The fields are read in wire order, and the cursor is left on the first field that belongs to
  // the method. Call it once per request, before reading anything else from it.
  EXPECT_EQ(f.Type(), 50);
  EXPECT_EQ(f.Str(), "alice");
  EXPECT_EQ(f.Str(), "ssh-connection");
  return f.Str();
}

std::unique_ptr<TJxKey> RsaKey() {
  auto key = std::make_unique<TJxKey>();
  key->ImportFromFile(std::string(ZQ_TEST_VECTORS_DIR) + "/keyfiles/openssh-rsa.key", "");
  return key;
}

// A new random key on each call, so nothing may depend on its value, only on the curve.
std::unique_ptr<TJxKey> EcKey(TJxECName curve) {
  auto key = std::make_unique<TJxKey>();
  key->GenerateEC(curve);
  return key;
}

// The curve passed is x25519, yet with the last argument true the key signs as ssh-ed25519, which
// SignedRequestVerifies checks. The fixed bytes give the same key on each run.
std::unique_ptr<TJxKey> Ed25519Key() {
  auto key = std::make_unique<TJxKey>();
  key->ImportECPrivateKey(TJxECName::x25519, TBytes(32, 0x42), true);
  return key;
}

// Runs the whole login, so the answers must be queued and the peer started before the call. It
// returns the error text for the caller to compare. A wrong error code is recorded but the text
// still comes back; a login that succeeds is recorded as a failure and gives an empty string.
std::string AuthError(ScriptedPeer& peer) {
  try {
    peer.connection->Authenticate();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), seAuthenticationFailed);
    return e.what();
  }
  ADD_FAILURE() << "authentication succeeded";
  return {};
}

}  // namespace

TEST(SshAuthentication, PasswordGoesOnlyWhereTheServerAsksForIt) {
  struct Case {
    std::string methods;  // the server's answer to "none"
    bool sent;
  };
  // "passwords" shows that the list is matched by whole names: a search for the substring
  // "password" would send the secret to a server that never offered that method.
  for (const Case& c : std::vector<Case>{{"publickey,password", true},
                                         {"password", true},
                                         {"publickey,keyboard-interactive", false},
                                         {"passwords", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.methods);
    ScriptedPeer peer;
    peer.Queue(Failure(c.methods));
    if (c.sent) peer.Queue(Success());
    peer.Start();
    if (c.sent) {
      EXPECT_NO_THROW(peer.connection->Authenticate());
    } else {
      // The error ends with the server's own list, so for the empty list it stops right after the
      // line break.
      EXPECT_EQ(AuthError(peer), "Authentication failed \r\n" + c.methods);
    }
    const auto sent = peer.Sent();
    // With one request sent, the "none" probe, the password cannot have left the client.
    ASSERT_EQ(sent.size(), c.sent ? 2u : 1u);
    Fields none(sent[0]);
    EXPECT_EQ(Method(none), "none");
    if (c.sent) {
      Fields pw(sent[1]);
      EXPECT_EQ(Method(pw), "password");
      // False marks a plain login and not a password change, which would carry a second password.
      EXPECT_FALSE(pw.Bool());
      EXPECT_EQ(pw.Str(), "s3cret");
      EXPECT_EQ(pw.Remaining(), 0);
    }
    // The state is finished after a refusal as well as after a success.
    EXPECT_EQ(peer.connection->AuthenticationState(), TSsh2Connection::asFinished);
  }
}

TEST(SshAuthentication, WrongPasswordNamesTheServersMethods) {
  ScriptedPeer peer;
  // The first failure answers "none". The banner and the second failure both come after the
  // password request, so the login must read past the banner to find its answer.
  peer.Queue(Failure("publickey,password"));
  peer.Queue(Msg(53).Str("Welcome\r\n").Str(""));  // a banner does not end the pass
  peer.Queue(Failure("publickey,password"));
  std::string banner;
  peer.params.OnBanner = [&](TObject*, const std::string& text) { banner = text; };
  peer.Start();
  EXPECT_EQ(AuthError(peer), "Authentication failed \r\npublickey,password");
  EXPECT_EQ(banner, "Welcome\r\n");
  EXPECT_EQ(peer.connection->AuthenticationFailureText(), "publickey,password");
}

TEST(SshAuthentication, ServerThatTakesNoneEndsAtOnce) {
  ScriptedPeer peer;
  peer.Queue(Success());
  peer.Start();
  EXPECT_NO_THROW(peer.connection->Authenticate());
  // Only the "none" request went out, so the password is not sent to a server that does not need
  // it.
  EXPECT_EQ(peer.Sent().size(), 1u);
}

TEST(SshAuthentication, KeyboardInteractiveAnswersOnlyAHiddenPasswordPrompt) {
  struct Case {
    std::vector<std::pair<std::string, bool>> prompts;
    std::vector<std::string> answers;
  };
  // The password is given only for a single hidden prompt that asks for one. Any other prompt gets
  // an empty answer, so the number of answers still equals the number of prompts, as the protocol
  // requires.
  const std::vector<Case> table = {
      {{{"Password: ", false}}, {"s3cret"}},
      {{{"password for alice@db: ", false}}, {"s3cret"}},
      {{{"Password: ", true}}, {""}},                          // shown as typed
      {{{"Verification code: ", false}}, {""}},                // not a password
      {{{"Password: ", false}, {"Token: ", false}}, {"", ""}},  // two prompts
      {{}, {}},
  };
  for (const Case& c : table) {
    ScriptedPeer peer;
    peer.params.Authentication = TJxSSHAuthentication::atKeyboardInteractive;
    peer.Queue(Failure("keyboard-interactive"));
    peer.Queue(InfoRequest(c.prompts));
    peer.Queue(Success());
    peer.Start();
    EXPECT_NO_THROW(peer.connection->Authenticate());
    const auto sent = peer.Sent();
    // The row without prompts also comes to three messages, because a request with no prompts
    // still has to be answered, with a count of 0.
    ASSERT_EQ(sent.size(), 3u);
    Fields request(sent[1]);
    EXPECT_EQ(Method(request), "keyboard-interactive");
    EXPECT_EQ(request.Str(), "");  // language
    EXPECT_EQ(request.Str(), "");  // submethods
    Fields response(sent[2]);
    EXPECT_EQ(response.Type(), 61);
    // Stops the case if the count is wrong, since the reads below would then run over the wrong
    // fields.
    ASSERT_EQ(response.U32(), c.answers.size());
    for (const std::string& answer : c.answers) EXPECT_EQ(response.Str(), answer);
  }
}

TEST(SshAuthentication, KeyboardInteractivePromptEventDecides) {
  ScriptedPeer peer;
  peer.params.Authentication = TJxSSHAuthentication::atKeyboardInteractive;
  std::vector<bool> seenEcho;
  // The handler finds one response slot per prompt already there and may replace the whole list.
  // It is called for the round without prompts too.
  peer.params.OnAuthenticationPrompt = [&](TObject*, const std::string& name, const std::string&,
                                           const std::vector<std::string>& prompts, const std::vector<bool>& echo,
                                           std::vector<std::string>& responses) {
    EXPECT_EQ(name, "");
    EXPECT_EQ(responses.size(), prompts.size());
    // Without this return the closing round would overwrite seenEcho with an empty list and give
    // two answers to no question.
    if (prompts.empty()) return;
    seenEcho = echo;
    responses = {"one", "two"};
  };
  peer.Queue(Failure("keyboard-interactive"));
  peer.Queue(InfoRequest({{"A: ", true}, {"B: ", false}}));
  peer.Queue(InfoRequest({}));  // PAM's closing round
  peer.Queue(Success());
  peer.Start();
  EXPECT_NO_THROW(peer.connection->Authenticate());
  EXPECT_EQ(seenEcho, (std::vector<bool>{true, false}));
  const auto sent = peer.Sent();
  // These are "none", the method request, the reply with two answers and the empty reply to the
  // closing round.
  ASSERT_EQ(sent.size(), 4u);
  Fields response(sent[2]);
  EXPECT_EQ(response.Type(), 61);
  EXPECT_EQ(response.U32(), 2u);
  EXPECT_EQ(response.Str(), "one");
  EXPECT_EQ(response.Str(), "two");
}

TEST(SshAuthentication, RsaAlgorithmFollowsServerSigAlgs) {
  struct Case {
    std::string sigAlgs;  // "" = no EXT_INFO
    std::string first;
  };
  // SHA-256 is preferred when the server takes both hashes, even if it lists SHA-512 first;
  // SHA-512 is used when it is the only one of the two. Without either, or without any list, the
  // name stays ssh-rsa.
  for (const Case& c : std::vector<Case>{{"ssh-ed25519,rsa-sha2-512", "rsa-sha2-512"},
                                         {"rsa-sha2-512,rsa-sha2-256", "rsa-sha2-256"},
                                         {"ssh-rsa", "ssh-rsa"},
                                         {"", "ssh-rsa"}}) {
    SCOPED_TRACE(c.sigAlgs);
    ScriptedPeer peer;
    auto key = RsaKey();
    peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
    peer.params.PrivateKey = key.get();
    // EXT_INFO stands ahead of the service accept in the queue, so it has been read before the
    // login chooses its algorithm.
    if (!c.sigAlgs.empty()) peer.Queue(Msg(7).U32(1).Str("server-sig-algs").Str(c.sigAlgs));
    peer.Queue(Msg(6).Str("ssh-userauth"));
    peer.Queue(Failure("publickey"));
    // Type 60 means that the key is acceptable when it answers a public-key query, while
    // InfoRequest uses the same number for keyboard-interactive. The meaning depends on the method
    // in progress.
    peer.Queue(Msg(60).Str(c.first).Bytes({}));
    peer.Queue(Success());
    peer.Start();
    // This takes the messages up to the service accept off the queue. It also sends a message of
    // its own, so the indexes into the sent list are one higher than in tests that go straight to
    // Authenticate.
    peer.connection->RequestUserAuthService();
    EXPECT_NO_THROW(peer.connection->Authenticate());
    EXPECT_EQ(peer.connection->PublicKeyAlgorithm(), c.first);
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 4u);  // service request, none, query, signed request
    Fields query(sent[2]);
    EXPECT_EQ(Method(query), "publickey");
    // False marks a query: it asks whether the key would do and carries no signature.
    EXPECT_FALSE(query.Bool());
    EXPECT_EQ(query.Str(), c.first);
  }
}

TEST(SshAuthentication, RefusedRsaQueryMovesToStrongerHashesThenFails) {
  ScriptedPeer peer;
  auto key = RsaKey();
  peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
  peer.params.PrivateKey = key.get();
  // One refusal answers "none" and the other three answer one query for each RSA algorithm name.
  for (int i = 0; i < 4; ++i) peer.Queue(Failure("publickey,password"));
  peer.Start();
  EXPECT_EQ(AuthError(peer), "Authentication failed \r\npublickey,password");
  const auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> offered;
  for (size_t i = 1; i < sent.size(); ++i) {
    Fields f(sent[i]);
    EXPECT_EQ(Method(f), "publickey");
    EXPECT_FALSE(f.Bool());
    offered.push_back(f.Str());
  }
  // No EXT_INFO came, so the offers begin with ssh-rsa, and each refusal moves on to the next
  // hash. No signature is made, because no query was accepted.
  EXPECT_EQ(offered, (std::vector<std::string>{"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}));
}

TEST(SshAuthentication, RefusedEcKeyFailsAfterOneQuery) {
  ScriptedPeer peer;
  auto key = EcKey(TJxECName::secp384r1);
  peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
  peer.params.PrivateKey = key.get();
  peer.Queue(Failure("publickey"));
  peer.Queue(Failure("publickey"));
  peer.Start();
  EXPECT_EQ(AuthError(peer), "Authentication failed \r\npublickey");
  // The curve fixes the one algorithm name an EC key can use, so after the refusal there is
  // nothing else to try: "none" and one query.
  EXPECT_EQ(peer.Sent().size(), 2u);
  EXPECT_EQ(peer.connection->PublicKeyAlgorithm(), "ecdsa-sha2-nistp384");
}

TEST(SshAuthentication, NoPrivateKeyIsAClearError) {
  ScriptedPeer peer;
  peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
  peer.Queue(Failure("publickey"));
  peer.Start();
  // AuthError would not fit here, as it expects the code of a refused login, and this error comes
  // from the client's own settings.
  try {
    peer.connection->Authenticate();
    FAIL();
  } catch (const EJxError& e) {
    EXPECT_EQ(e.ErrorCode(), sePrivateKeyNotFound);
    EXPECT_STREQ(e.what(), "Private key not found");
  }
}

// The signed request (RFC 4252 section 7) verifies under the key's public
// half, with the hash of the algorithm name, for each kind of key.
TEST(SshAuthentication, SignedRequestVerifies) {
  struct Case {
    std::string name;
    // A function and not a key, so each key is made only when its row runs.
    std::function<std::unique_ptr<TJxKey>()> make;
    std::string algorithm;
  };
  const std::vector<Case> table = {
      {"rsa", RsaKey, "rsa-sha2-256"},
      {"p256", [] { return EcKey(TJxECName::secp256r1); }, "ecdsa-sha2-nistp256"},
      {"p384", [] { return EcKey(TJxECName::secp384r1); }, "ecdsa-sha2-nistp384"},
      {"p521", [] { return EcKey(TJxECName::secp521r1); }, "ecdsa-sha2-nistp521"},
      {"ed25519", Ed25519Key, "ssh-ed25519"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    auto key = c.make();
    peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
    peer.params.PrivateKey = key.get();
    // This decides the RSA row, which would otherwise sign as ssh-rsa. The other keys have one
    // algorithm name each.
    peer.Queue(Msg(7).U32(1).Str("server-sig-algs").Str("rsa-sha2-256,rsa-sha2-512"));
    peer.Queue(Msg(6).Str("ssh-userauth"));
    peer.Queue(Failure("publickey"));
    peer.Queue(Msg(60).Str(c.algorithm).Bytes({}));
    peer.Queue(Success());
    peer.Start();
    peer.connection->RequestUserAuthService();
    peer.connection->Authenticate();
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 4u);
    const TBytes& request = sent[3];
    Fields f(request);
    EXPECT_EQ(Method(f), "publickey");
    // True marks the request that carries a signature, as opposed to the query before it.
    EXPECT_TRUE(f.Bool());
    EXPECT_EQ(f.Str(), c.algorithm);
    const TBytes blob = f.Bytes();
    // Must be taken between the two reads: the signature covers the request from its type byte to
    // the end of the key blob, and this is where that part ends.
    const int32_t signedEnd = f.Position();
    const TBytes signatureBlob = f.Bytes();
    EXPECT_EQ(f.Remaining(), 0);
    TBytes expectedBlob;
    key->GetSSHPublicKeyBlob(expectedBlob);
    EXPECT_EQ(blob, expectedBlob);

    // The signature field is a blob with two strings of its own, the algorithm name again and then
    // the signature bytes.
    Fields sig(signatureBlob);
    EXPECT_EQ(sig.Str(), c.algorithm);
    const TBytes signature = sig.Bytes();
    TSSH2DataStream data;
    // The signed data begins with the session identifier as an SSH string: 00 00 00 20 and 32
    // bytes of 0x5A, which must be the identifier the scripted connection has. The request bytes
    // follow without a length, so they start at offset 36.
    data.WriteString(TBytes(32, 0x5A));
    data.WriteBytes(std::span<const uint8_t>(request.data(), static_cast<size_t>(signedEnd)));
    // The check uses a key built from the blob in the request alone, as a server would, so a blob
    // that does not belong to the signing key fails.
    TJxKey publicKey;
    publicKey.ImportSSHPublicKeyBlob(blob);
    // SSH writes an ECDSA signature as the two mpints r and s and not in DER, so the verifying key
    // has to be told which form to read.
    if (publicKey.GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC)
      publicKey.GetECCryptography()->SSHSignatureForm = true;
    EXPECT_TRUE(publicKey.Verify(data.ToBytes(), signature, CipherFactory::SSHSignatureNameToHash(c.algorithm)));
    TBytes tampered = data.ToBytes();
    // Changes the last byte of the key blob inside the signed data, which shows that the signature
    // covers the request to its very end.
    tampered.back() ^= 1;
    EXPECT_FALSE(publicKey.Verify(tampered, signature, CipherFactory::SSHSignatureNameToHash(c.algorithm)));
  }
}

TEST(SshAuthentication, RefusedSignatureFallsBackToAnOfferedPasswordMethod) {
  struct Case {
    std::string methods;
    std::string next;  // "" = nothing more is sent
  };
  // The fallback follows the newest list and not the first one. In the last row the answer to
  // "none" had offered a password, but the refusal of the signature offers only publickey, so
  // nothing more is sent.
  for (const Case& c : std::vector<Case>{{"publickey,password", "password"},
                                         {"keyboard-interactive", "keyboard-interactive"},
                                         {"publickey", ""}}) {
    SCOPED_TRACE(c.methods);
    ScriptedPeer peer;
    auto key = Ed25519Key();
    peer.params.Authentication = TJxSSHAuthentication::atPublicKey;
    peer.params.PrivateKey = key.get();
    peer.Queue(Failure("publickey,password,keyboard-interactive"));
    peer.Queue(Msg(60).Str("ssh-ed25519").Bytes({}));
    peer.Queue(Failure(c.methods));
    // Refuses the fallback too, so each row ends in an authentication error that names the last
    // list.
    if (!c.next.empty()) peer.Queue(Failure(c.methods));
    peer.Start();
    EXPECT_EQ(AuthError(peer), "Authentication failed \r\n" + c.methods);
    const auto sent = peer.Sent();
    // These are "none", the query, the signed request and, where a fallback was offered, that one.
    ASSERT_EQ(sent.size(), c.next.empty() ? 3u : 4u);
    if (!c.next.empty()) {
      Fields f(sent[3]);
      EXPECT_EQ(Method(f), c.next);
    }
  }
}

TEST(SshAuthentication, DisconnectAndStrangeAnswersEndTheLogin) {
  {
    ScriptedPeer peer;
    // A disconnect: reason code, description and language tag. The description must reach the user
    // in the error text.
    peer.Queue(Msg(1).U32(2).Str("too many authentication failures").Str(""));
    peer.Start();
    try {
      peer.connection->Authenticate();
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seConnectionClosedWithMessage);
      EXPECT_NE(std::string(e.what()).find("too many authentication failures"), std::string::npos);
    }
  }
  {
    ScriptedPeer peer;
    // Channel data, which belongs to the phase after login and so cannot answer an authentication
    // request.
    peer.Queue(Msg(94).U32(0).Str("data"));
    peer.Start();
    try {
      peer.connection->Authenticate();
      FAIL();
    } catch (const EJxError& e) {
      EXPECT_EQ(e.ErrorCode(), seUnexpectedPacketType);
    }
  }
  {
    // PK_OK for a password login: not an answer that login can take.
    ScriptedPeer peer;
    peer.Queue(Failure("password"));
    peer.Queue(Msg(60).Str("x").Str(""));
    peer.Start();
    // Only the type of the exception is fixed here, not its code.
    EXPECT_THROW(peer.connection->Authenticate(), EJxError);
  }
  {
    // The server's transport closes in the middle.
    ScriptedPeer peer;
    // The script runs dry after this answer, so the password request goes out and the wait for its
    // reply meets the close.
    peer.Queue(Failure("password"));
    peer.Start();
    try {
      peer.connection->Authenticate();
      FAIL();
    } catch (const EJxError& e) {
      // The close is reported as such and not as a refused password.
      EXPECT_EQ(e.ErrorCode(), seSocketClosed);
    }
  }
}

// Every answer a server may give during the login, mutated: only the
// connection's documented errors come out.
TEST(SshAuthentication, FuzzedAnswers) {
  // Loaded once and lent to all the peers below, which spares reading the key file for each
  // mutant.
  auto rsa = RsaKey();
  // Each message is paired with a login that can meet it, so the mutants reach the code that reads
  // that kind of answer.
  const std::vector<std::pair<TJxSSHAuthentication, TBytes>> seeds = {
      {TJxSSHAuthentication::atPassword, Failure("publickey,password,keyboard-interactive")},
      {TJxSSHAuthentication::atPassword, Msg(53).Str("banner").Str("en")},
      {TJxSSHAuthentication::atKeyboardInteractive, InfoRequest({{"Password: ", false}, {"x", true}})},
      {TJxSSHAuthentication::atPublicKey, Msg(60).Str("rsa-sha2-256").Bytes(TBytes(40, 1))},
      {TJxSSHAuthentication::atPassword, Msg(7).U32(2).Str("server-sig-algs").Str("rsa-sha2-512").Str("x").Str("")},
  };
  for (const auto& [kind, seed] : seeds) {
    Fuzz("auth answer", seed,
         {seAuthenticationFailed, seUnexpectedPacketType, seInvalidMessage, seSocketClosed,
          seConnectionClosedWithMessage, seNoPacketReceived, seInvalidPacketSize, seInvalidPaddingSize},
         [&, kind = kind](const TBytes& input) {
           // An empty input has no message type byte and so is not a message at all.
           if (input.empty()) return;
           ScriptedPeer peer;
           peer.params.Authentication = kind;
           peer.params.PrivateKey = rsa.get();
           // Answers "none" with all three methods, so that each kind of login goes on and reads
           // the mutant as the reply to its next request.
           peer.Queue(Failure("publickey,password,keyboard-interactive"));
           peer.Queue(input);
           // Gives a login that reads past the mutant, as it does past a banner, one more answer
           // to take.
           peer.Queue(Failure("password"));
           peer.Start();
           // A mutant may also let the login succeed; the test demands only that an error, if one
           // comes, is among the listed codes.
           peer.connection->Authenticate();
         },
         300);
  }
}
