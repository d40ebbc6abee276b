// User authentication of the SSH-2 connection (RFC 4252, 4256, 8332): the
// TAuthState machine of TSsh2Connection (see JxSSH2Connection.h).
//
// A pass sends the request of the current state and reads answers until
// one of them ends the pass: "none" first, then the method of the
// parameters; a public key is first offered without a signature and signed
// only after the server's PK_OK; an RSA key's signature algorithm comes
// from the server's "server-sig-algs" and moves from ssh-rsa to
// rsa-sha2-256 to rsa-sha2-512 while the server refuses it.
#include <algorithm>
#include <cctype>

#include "crypto/JxAlgorithmSupport.h"
#include "pki/JxKey.h"
#include "ssh/JxSSH2Connection.h"
#include "support/NumText.h"

namespace zq {

namespace {

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Plain search at each start position, comparing byte by byte without regard to case. An empty
// word is found in any text, because the inner loop then has nothing to disprove.
bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < word.size() && same; ++j)
      same = std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(word[j]));
    if (same) return true;
  }
  return false;
}

// Whether a name-list holds name (whole names, compared exactly as RFC
// 4251 names are).
bool NameListHolds(std::string_view list, std::string_view name) {
  size_t start = 0;
  // "<=" rather than "<" so that the piece after a trailing comma is looked at too. For
  // "password,publickey" the comma is at 8 and the second piece starts at 9. An empty list gives
  // one empty piece, which equals no method name.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece == name) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// The list comes from the latest USERAUTH_FAILURE, so nothing counts as offered until the server
// has refused a first request. That refusal is what the "none" request is for.
bool TSsh2Connection::MethodOffered(std::string_view method) const { return NameListHolds(failureText_, method); }

void TSsh2Connection::DoAuthentication() { Authenticate(); }

// Each round sends one request and reads its answers. Only the last round decides the result: a
// PK_OK also yields failed == false, but the state is then asKeyAccepted and the loop goes on to
// the signed request. The exception text ends with the server's last method list.
void TSsh2Connection::Authenticate() {
  failureText_.clear();
  publicKeyAlgorithm_.clear();
  authState_ = asStart;
  bool failed = false;
  do {
    // A request that could not be sent, because its method is not offered, counts as a failure.
    // Those paths set asFinished before they return false, so the loop ends.
    failed = SendAuthenticationRequest() ? ProcessAuthenticationAnswers() : true;
  } while (authState_ != asFinished);
  if (failed)
    throw EJxError(std::string(JxErrorMessage(seAuthenticationFailed)) + "\r\n" + failureText_, seAuthenticationFailed);
}

// Builds both forms of the public key request, which differ in the boolean and in the signature at
// the end. publicKeyAlgorithm_ must be set already, since it is written into the request and, for
// the signed form, also picks the hash.
void TSsh2Connection::SendPublicKeyQuery(bool signedRequest) {
  TSshConnectionParameters& p = *parameters_;
  TJxKey& key = *p.PrivateKey;
  TBytes blob;
  key.GetSSHPublicKeyBlob(blob);
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_USERAUTH_REQUEST);
  w.WriteAString(p.User);
  w.WriteAString("ssh-connection");
  w.WriteAString("publickey");
  w.WriteBoolean(signedRequest);
  w.WriteAString(publicKeyAlgorithm_);
  w.WriteString(blob);
  if (signedRequest) {
    // RFC 4252 section 7: the session identifier and the request so far.
    TSSH2DataStream data;
    data.WriteString(sessionId_);
    // The request goes in raw, without a length of its own, and must be complete up to the key
    // blob here: any field written to w between this point and the signature would not be covered
    // by it.
    data.WriteBytes(std::span<const uint8_t>(w.Buffer(), static_cast<size_t>(w.Length())));
    if (key.GetAlgorithm() == TJxAsymmetricAlgorithm::aaEC) key.GetECCryptography()->SSHSignatureForm = true;
    // The hash follows the algorithm name and not the key, because one RSA key can sign under
    // several names, such as rsa-sha2-256 and rsa-sha2-512.
    const TJxHashKind hash = CipherFactory::SSHSignatureNameToHash(publicKeyAlgorithm_);
    const TBytes signature = key.Sign(data.ToBytes(), hash);
    // The signature field is a string that itself holds two strings, the algorithm name and the
    // signature bytes, hence the separate stream.
    TSSH2DataStream sig;
    sig.WriteAString(publicKeyAlgorithm_);
    sig.WriteString(signature);
    w.WriteString(std::span<const uint8_t>(sig.Buffer(), static_cast<size_t>(sig.Length())));
  }
  SendPayload(w.Buffer(), 0, w.Length());
}

// Sends the request that belongs to authState_ and returns whether one went out. For a last
// attempt the state becomes asFinished before sending, so whatever the server answers,
// Authenticate does not come back for another round.
bool TSsh2Connection::SendAuthenticationRequest() {
  TSshConnectionParameters& p = *parameters_;
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_USERAUTH_REQUEST);
  w.WriteAString(p.User);
  w.WriteAString("ssh-connection");
  // Both lambdas append to the header already in w, so one call can use at most one of them. The
  // public key path builds its own stream and leaves w unsent.
  const auto sendPassword = [&] {
    // A password goes only to a server that asked for this method.
    if (!MethodOffered("password")) return false;
    w.WriteAString("password");
    // False marks an ordinary login; true would announce a password change.
    w.WriteBoolean(false);
    w.WriteAString(p.Password);
    SendPayload(w.Buffer(), 0, w.Length());
    return true;
  };
  const auto sendKeyboardInteractive = [&] {
    if (!MethodOffered("keyboard-interactive")) return false;
    w.WriteAString("keyboard-interactive");
    w.WriteAString("");
    w.WriteAString("");
    SendPayload(w.Buffer(), 0, w.Length());
    return true;
  };
  switch (authState_) {
    case asStart:
      w.WriteAString("none");
      SendPayload(w.Buffer(), 0, w.Length());
      // From here on the state stands for "a query is out". With a public key it stays so over
      // several rounds, one for each algorithm name tried.
      authState_ = asQuerySent;
      return true;
    case asQuerySent:
      switch (p.Authentication) {
        case TJxSSHAuthentication::atPassword:
          authState_ = asFinished;
          return sendPassword();
        case TJxSSHAuthentication::atKeyboardInteractive:
          authState_ = asFinished;
          return sendKeyboardInteractive();
        case TJxSSHAuthentication::atPublicKey: {
          if (p.PrivateKey == nullptr) throw EJxError(sePrivateKeyNotFound);
          p.PrivateKey->CheckReady();
          if (!MethodOffered("publickey")) {
            authState_ = asFinished;
            return false;
          }
          // Runs only before the first key offer, while no name is chosen. The smaller hash is
          // preferred: a list with both RSA names gives rsa-sha2-256, one with only rsa-sha2-512
          // gives that.
          if (publicKeyAlgorithm_.empty() && p.PrivateKey->GetAlgorithm() == TJxAsymmetricAlgorithm::aaRSA &&
              !serverSigAlgs_.empty()) {
            if (NameListHolds(serverSigAlgs_, "rsa-sha2-256"))
              publicKeyAlgorithm_ = "rsa-sha2-256";
            else if (NameListHolds(serverSigAlgs_, "rsa-sha2-512"))
              publicKeyAlgorithm_ = "rsa-sha2-512";
          }
          // Reached with an empty name by keys other than RSA, and by RSA keys when the server
          // sent no list or one without either SHA-2 name. GetECName is asked only of an EC key.
          if (publicKeyAlgorithm_.empty()) {
            const TJxAsymmetricAlgorithm a = p.PrivateKey->GetAlgorithm();
            publicKeyAlgorithm_ =
                CipherFactory::KeyTypeToSSHName(a, a == TJxAsymmetricAlgorithm::aaEC ? p.PrivateKey->GetECName()
                                                                                      : TJxECName::x25519);
          }
          SendPublicKeyQuery(false);
          return true;
        }
      }
      break;
    case asKeyAccepted:
      if (publicKeyAlgorithm_.empty()) throw EJxError(seInternalError);
      SendPublicKeyQuery(true);
      authState_ = asSignedSent;
      return true;
    // The server refused the signed request or wants a further step. ProcessAuthenticationAnswers
    // has by now changed p.Authentication to one of the two methods chosen between here, and this
    // is the last attempt.
    case asSignedSent:
      authState_ = asFinished;
      return p.Authentication == TJxSSHAuthentication::atKeyboardInteractive ? sendKeyboardInteractive()
                                                                            : sendPassword();
    case asFinished:
      break;
  }
  return false;
}

// The fields must be read in this order, as the reader only moves forward. A request without
// prompts still gets a response, with a count of 0.
void TSsh2Connection::AnswerInfoRequest(TSSH2DataReader& r) {
  TSshConnectionParameters& p = *parameters_;
  const std::string name = Text(r.ReadStringView());
  const std::string instruction = Text(r.ReadStringView());
  r.ReadStringView();  // language
  const uint32_t count = r.ReadUInt32();
  std::vector<std::string> prompts;
  std::vector<bool> echo;
  // Each prompt takes at least five bytes, so the count is bounded by the
  // packet before anything is reserved.
  for (uint32_t i = 0; i < count; ++i) {
    prompts.push_back(Text(r.ReadStringView()));
    echo.push_back(r.ReadBoolean());
  }
  // One empty answer for each prompt, so a prompt that nobody answers is sent back as an empty
  // string and the number of answers still matches.
  std::vector<std::string> responses(prompts.size());
  if (p.OnAuthenticationPrompt) {
    p.OnAuthenticationPrompt(this, name, instruction, prompts, echo, responses);
  } else if (prompts.size() == 1 && !echo[0] && ContainsNoCase(prompts[0], "password")) {
    // The password answers only a single hidden prompt that asks for it,
    // never a one-time code or an echoed question.
    responses[0] = p.Password;
  }
  TSSH2DataStream w;
  w.WriteMessageType(SSH_MSG_USERAUTH_INFO_RESPONSE);
  w.WriteUInt32(static_cast<uint32_t>(responses.size()));
  for (const std::string& response : responses) w.WriteAString(response);
  SendPayload(w.Buffer(), 0, w.Length());
}

// Returns true after a refusal and false after success or PK_OK. Banners, extension info and
// answered prompts do not end the pass; the loop waits for the next message.
bool TSsh2Connection::ProcessAuthenticationAnswers() {
  TSshConnectionParameters& p = *parameters_;
  for (;;) {
    TSsh2Packet& packet = ReceivePacket();
    TSSH2DataReader r = packet.Reader();
    const uint8_t type = r.ReadMessageType();
    try {
      switch (type) {
        case SSH_MSG_USERAUTH_FAILURE: {
          failureText_ = Text(r.ReadStringView());
          if (p.Authentication == TJxSSHAuthentication::atPublicKey) {
            // An empty name means that this failure answers "none" and no key was offered yet. The
            // state then stays asQuerySent, and the next pass makes the first offer.
            if (authState_ == asQuerySent && !publicKeyAlgorithm_.empty()) {
              const bool rsa = p.PrivateKey != nullptr && p.PrivateKey->GetAlgorithm() == TJxAsymmetricAlgorithm::aaRSA;
              // Starting from ssh-rsa, three refusals end the attempt: the first moves to
              // rsa-sha2-256, the second to rsa-sha2-512, the third finishes. Starting from
              // rsa-sha2-512, the first refusal finishes.
              if (rsa && publicKeyAlgorithm_ == "ssh-rsa")
                publicKeyAlgorithm_ = "rsa-sha2-256";
              else if (rsa && publicKeyAlgorithm_ == "rsa-sha2-256")
                publicKeyAlgorithm_ = "rsa-sha2-512";
              else
                authState_ = asFinished;
            } else if (authState_ == asSignedSent) {
              // Keyboard-interactive is taken when it is the whole list;
              // "password,keyboard-interactive" leads to the password. The choice is written into
              // the connection's parameters and stays there afterwards.
              p.Authentication = SameTextAscii(failureText_, "keyboard-interactive")
                                     ? TJxSSHAuthentication::atKeyboardInteractive
                                     : TJxSSHAuthentication::atPassword;
              // Neither the password nor keyboard-interactive is
              // offered: nothing more to try.
              if (!MethodOffered("password") && !MethodOffered("keyboard-interactive")) authState_ = asFinished;
            }
          }
          return true;
        }
        case SSH_MSG_USERAUTH_SUCCESS:
          authState_ = asFinished;
          return false;
        case SSH_MSG_USERAUTH_BANNER: {
          const std::string banner = Text(r.ReadStringView());
          if (p.OnBanner) p.OnBanner(this, banner);
          break;
        }
        case SSH_MSG_EXT_INFO:
          // RFC 8308 section 2.4: a second list may come before success.
          ReadExtInfo(std::span<const uint8_t>(packet.Payload(), static_cast<size_t>(packet.PayloadLength())),
                      serverSigAlgs_);
          break;
        // The same message number has two meanings, so method and state decide. Reading both
        // strings of a PK_OK makes a truncated one fail as an invalid message.
        case SSH_MSG_USERAUTH_PK_OK:  // also INFO_REQUEST
          if (p.Authentication == TJxSSHAuthentication::atPublicKey && authState_ == asQuerySent) {
            r.ReadStringView();
            r.ReadStringView();
            authState_ = asKeyAccepted;
            return false;
          }
          if (p.Authentication == TJxSSHAuthentication::atKeyboardInteractive) {
            AnswerInfoRequest(r);
            // The loop goes on because the server may ask again, for instance for a second factor,
            // before it accepts or refuses.
            authState_ = asFinished;
            break;
          }
          throw EJxError(seUnexpectedPacketType);
        default:
          throw EJxError(std::string(JxErrorMessage(seUnexpectedPacketType)) + " (message " + std::to_string(type) +
                             " during user authentication)",
                         seUnexpectedPacketType);
      }
    } catch (const EJxError& e) {
      // A packet that ends in the middle of a field is reported as an invalid message; other
      // errors pass unchanged.
      if (e.ErrorCode() == seUnexpectedEOP) throw EJxError(seInvalidMessage);
      throw;
    }
  }
}

}  // namespace zq
