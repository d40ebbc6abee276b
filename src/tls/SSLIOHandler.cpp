// The TLS I/O handler of the database connection (see SSLIOHandler.h).
#include "tls/SSLIOHandler.h"

#include <algorithm>

#include "pki/JxFileStorage.h"
#include "pki/JxSsoStorage.h"
#include "tls/JxClientHandshakeLayer.h"

namespace zq {

namespace {

using A = TJxSSLCipherAlgorithm;

// The handler's order: the ChaCha20-Poly1305 suites come last; no 3DES or
// RC4 suite (the cipher list can still ask for them).
const std::vector<A> kDatabaseSuites = {
    A::caAES_256_GCM_SHA384,
    A::caAES_128_GCM_SHA256,
    A::caECDHE_RSA_AES_256_GCM_SHA384,
    A::caECDHE_RSA_AES_128_GCM_SHA256,
    A::caECDHE_ECDSA_AES_256_GCM_SHA384,
    A::caECDHE_ECDSA_AES_128_GCM_SHA256,
    A::caDHE_RSA_AES_256_GCM_SHA384,
    A::caDHE_RSA_AES_128_GCM_SHA256,
    A::caECDHE_RSA_AES_256_CBC_SHA,
    A::caECDHE_RSA_AES_128_CBC_SHA,
    A::caECDHE_RSA_AES_256_CBC_SHA384,
    A::caECDHE_RSA_AES_128_CBC_SHA256,
    A::caECDHE_ECDSA_AES_256_CBC_SHA,
    A::caECDHE_ECDSA_AES_128_CBC_SHA,
    A::caECDHE_ECDSA_AES_256_CBC_SHA384,
    A::caECDHE_ECDSA_AES_128_CBC_SHA256,
    A::caDHE_RSA_AES_256_CBC_SHA,
    A::caDHE_RSA_AES_128_CBC_SHA,
    A::caDHE_RSA_AES_256_CBC_SHA256,
    A::caDHE_RSA_AES_128_CBC_SHA256,
    A::caRSA_AES_256_GCM_SHA384,
    A::caRSA_AES_128_GCM_SHA256,
    A::caRSA_AES_256_CBC_SHA,
    A::caRSA_AES_128_CBC_SHA,
    A::caRSA_AES_256_CBC_SHA256,
    A::caRSA_AES_128_CBC_SHA256,
    A::caCHACHA20_POLY1305_SHA256,
    A::caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
};

// OpenSSL's names of the suites this library has.
struct TOpenSslName {
  // Matched without regard to ASCII case, so "aes128-sha" finds AES128-SHA.
  std::string_view Name;
  A Suite;
};
// OpenSSL leaves the CBC mode out of its names: ECDHE-RSA-AES128-SHA256 is the CBC suite, and the
// GCM one says GCM. The EDH and DHE spellings of the 3DES suite lead to the same value. A name
// that is not here, such as an IANA one, goes on to the library's own lookup in LookUpSuite.
constexpr TOpenSslName kOpenSslNames[] = {
    {"ECDHE-ECDSA-AES256-GCM-SHA384", A::caECDHE_ECDSA_AES_256_GCM_SHA384},
    {"ECDHE-RSA-AES256-GCM-SHA384", A::caECDHE_RSA_AES_256_GCM_SHA384},
    {"DHE-RSA-AES256-GCM-SHA384", A::caDHE_RSA_AES_256_GCM_SHA384},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256},
    {"ECDHE-RSA-CHACHA20-POLY1305", A::caECDHE_RSA_CHACHA20_POLY1305_SHA256},
    {"DHE-RSA-CHACHA20-POLY1305", A::caDHE_RSA_CHACHA20_POLY1305_SHA256},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", A::caECDHE_ECDSA_AES_128_GCM_SHA256},
    {"ECDHE-RSA-AES128-GCM-SHA256", A::caECDHE_RSA_AES_128_GCM_SHA256},
    {"DHE-RSA-AES128-GCM-SHA256", A::caDHE_RSA_AES_128_GCM_SHA256},
    {"ECDHE-ECDSA-AES256-SHA384", A::caECDHE_ECDSA_AES_256_CBC_SHA384},
    {"ECDHE-RSA-AES256-SHA384", A::caECDHE_RSA_AES_256_CBC_SHA384},
    {"DHE-RSA-AES256-SHA256", A::caDHE_RSA_AES_256_CBC_SHA256},
    {"ECDHE-ECDSA-AES128-SHA256", A::caECDHE_ECDSA_AES_128_CBC_SHA256},
    {"ECDHE-RSA-AES128-SHA256", A::caECDHE_RSA_AES_128_CBC_SHA256},
    {"DHE-RSA-AES128-SHA256", A::caDHE_RSA_AES_128_CBC_SHA256},
    {"ECDHE-ECDSA-AES256-SHA", A::caECDHE_ECDSA_AES_256_CBC_SHA},
    {"ECDHE-RSA-AES256-SHA", A::caECDHE_RSA_AES_256_CBC_SHA},
    {"DHE-RSA-AES256-SHA", A::caDHE_RSA_AES_256_CBC_SHA},
    {"ECDHE-ECDSA-AES128-SHA", A::caECDHE_ECDSA_AES_128_CBC_SHA},
    {"ECDHE-RSA-AES128-SHA", A::caECDHE_RSA_AES_128_CBC_SHA},
    {"DHE-RSA-AES128-SHA", A::caDHE_RSA_AES_128_CBC_SHA},
    {"AES256-GCM-SHA384", A::caRSA_AES_256_GCM_SHA384},
    {"AES128-GCM-SHA256", A::caRSA_AES_128_GCM_SHA256},
    {"AES256-SHA256", A::caRSA_AES_256_CBC_SHA256},
    {"AES128-SHA256", A::caRSA_AES_128_CBC_SHA256},
    {"AES256-SHA", A::caRSA_AES_256_CBC_SHA},
    {"AES128-SHA", A::caRSA_AES_128_CBC_SHA},
    {"ECDHE-RSA-DES-CBC3-SHA", A::caECDHE_RSA_3DES_168_CBC_SHA},
    {"ECDHE-ECDSA-DES-CBC3-SHA", A::caECDHE_ECDSA_3DES_168_CBC_SHA},
    {"EDH-RSA-DES-CBC3-SHA", A::caDHE_RSA_3DES_168_CBC_SHA},
    {"DHE-RSA-DES-CBC3-SHA", A::caDHE_RSA_3DES_168_CBC_SHA},
    {"DES-CBC3-SHA", A::caRSA_3DES_168_CBC_SHA},
    {"ECDHE-RSA-RC4-SHA", A::caECDHE_RSA_RC4_128_SHA},
    {"ECDHE-ECDSA-RC4-SHA", A::caECDHE_ECDSA_RC4_128_SHA},
    {"RC4-SHA", A::caRSA_RC4_128_SHA},
    {"RC4-MD5", A::caRSA_RC4_128_MD5},
};

// Compares without regard to case for a to z only and independent of the locale; other bytes must
// be equal as they stand.
bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Lower and upper case lie 32 apart in ASCII: 'a' is 97, 'A' is 65.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Tries the OpenSSL table first, then the library's own names. On false, suite may be unset or
// caNone, so callers may use it only after true.
bool LookUpSuite(std::string_view name, A& suite) {
  for (const auto& n : kOpenSslNames)
    if (SameAscii(n.Name, name)) {
      suite = n.Suite;
      return true;
    }
  // The library lookup can report an unknown name by raising. Here that is an ordinary "no",
  // because the callers decide what it means: ParseCipherList skips the name, while an exclusion
  // is refused.
  try {
    suite = TCipherSuites::NameToCipherAlgorithm(name);
    return suite != A::caNone;
  } catch (const EJxError&) {
    return false;
  }
}

// Cuts blanks and control characters (codes up to 32) from both ends. The cast to unsigned char
// matters: where char is signed, a UTF-8 byte of 128 or more would be negative and would be cut as
// well.
std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return std::string(s);
}

// Lines of text split at sep, each trimmed.
std::vector<std::string> SplitTrimmed(std::string_view text, char sep) {
  // The result has at least one element: empty text gives one empty string, and "a,,b" gives "a",
  // "" and "b". Empty parts are kept, so they count in the comparison of SubjectMatchesList.
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    out.push_back(TrimBlanks(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at)));
    if (next == std::string_view::npos) break;
    // For a separator at the very end this equals the text's size, where substr is still valid and
    // gives an empty last part.
    at = next + 1;
  }
  return out;
}

}  // namespace

const std::vector<TJxSSLCipherAlgorithm>& DefaultDatabaseCipherSuites() { return kDatabaseSuites; }

namespace {

using KX = TJxSuiteKeyExchange;

// The class names an exclusion may use (with their OpenSSL aliases), each
// read off the suite table.
struct TSuiteClass {
  // A class with fewer than four names leaves the other entries empty; FindSuiteClass passes over
  // them, so an empty name cannot match a class.
  std::string_view Names[4];
  // A plain function pointer is enough because the tests capture nothing, and it lets the table be
  // constexpr.
  bool (*Has)(const TJxCipherSuiteInfo&);
};
// Classes may overlap. "RSA" means RSA key exchange only, while "aRSA" takes in the DHE and ECDHE
// suites authenticated with RSA. "DES" does not cover 3DES. The MD5 and SHA1 classes leave AEAD
// suites out, since the hash of such a suite is not its record MAC.
constexpr TSuiteClass kSuiteClasses[] = {
    {{"ALL"}, [](const TJxCipherSuiteInfo&) { return true; }},
    {{"RSA", "kRSA"}, [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::RSA; }},
    {{"DHE", "EDH"}, [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::DHE_RSA; }},
    {{"kDHE", "kEDH"},
     [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::DHE_RSA || i.KeyExchange == KX::DH_anon; }},
    {{"ECDHE", "EECDH", "kECDHE", "kEECDH"},
     [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::ECDHE_RSA || i.KeyExchange == KX::ECDHE_ECDSA; }},
    {{"aRSA"},
     [](const TJxCipherSuiteInfo& i) {
       return i.KeyExchange == KX::RSA || i.KeyExchange == KX::DHE_RSA || i.KeyExchange == KX::ECDHE_RSA;
     }},
    {{"aECDSA", "ECDSA"}, [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::ECDHE_ECDSA; }},
    {{"aNULL", "ADH"}, [](const TJxCipherSuiteInfo& i) { return i.KeyExchange == KX::DH_anon; }},
    {{"eNULL", "NULL"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::None; }},
    {{"RC4"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::RC4; }},
    {{"DES"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::DES; }},
    {{"3DES"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::TripleDES; }},
    {{"AES"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES; }},
    {{"AES128"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.KeyLength == 16; }},
    {{"AES256"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.KeyLength == 32; }},
    {{"AESGCM"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::AES && i.IsAEAD(); }},
    {{"CHACHA20"}, [](const TJxCipherSuiteInfo& i) { return i.Cipher == TJxSuiteCipher::ChaCha20Poly1305; }},
    {{"MD5"}, [](const TJxCipherSuiteInfo& i) { return !i.IsAEAD() && i.Hash == TJxHashKind::hkMD5; }},
    {{"SHA1", "SHA"}, [](const TJxCipherSuiteInfo& i) { return !i.IsAEAD() && i.Hash == TJxHashKind::hkSHA1; }},
};

// The result points into the static table, so it stays valid; null means that no class has the
// name.
const TSuiteClass* FindSuiteClass(std::string_view name) {
  for (const TSuiteClass& c : kSuiteClasses)
    for (std::string_view n : c.Names)
      if (!n.empty() && SameAscii(n, name)) return &c;
  return nullptr;
}

// The suites an exclusion term names: a suite (OpenSSL or IANA form), a
// class, DEFAULT/HIGH, or classes joined with '+' (all must hold). False
// when any part is none of these.
bool ResolveExclusion(std::string_view term, std::vector<bool>& hit) {
  // Starts with every suite and narrows by each part. For "ECDHE+AES256" the first pass leaves the
  // ECDHE suites, the second only those of them that use AES with a 32-byte key. After a false
  // return, hit holds a partial result and must not be used.
  hit.assign(TJxSSLCipherAlgorithmCount, true);
  size_t at = 0;
  for (;;) {
    const size_t plus = term.find('+', at);
    const std::string_view part = term.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at);
    std::vector<bool> mine(TJxSSLCipherAlgorithmCount, false);
    A suite;
    // Refuses an empty term and a stray '+', as in "AES+", "+AES" or "AES++RSA".
    if (part.empty()) return false;
    // Both words stand for the handler's own list here, the same meaning ParseCipherList gives
    // them when they add suites.
    if (SameAscii(part, "DEFAULT") || SameAscii(part, "HIGH")) {
      for (A s : kDatabaseSuites) mine[static_cast<size_t>(s)] = true;
    } else if (const TSuiteClass* c = FindSuiteClass(part)) {
      // The caNone entry is no real suite and must not be marked, whatever the class test says of
      // it.
      for (const auto& info : CipherSuiteTable())
        if (info.Suite != A::caNone && c->Has(info)) mine[static_cast<size_t>(info.Suite)] = true;
    } else if (LookUpSuite(part, suite)) {
      mine[static_cast<size_t>(suite)] = true;
    } else {
      return false;
    }
    // A suite stays only if every part read so far names it.
    for (size_t i = 0; i < hit.size(); ++i) hit[i] = hit[i] && mine[i];
    if (plus == std::string_view::npos) return true;
    at = plus + 1;
  }
}

}  // namespace

// The order of the terms becomes the order of the result. "AES128-SHA:DEFAULT:!kRSA" puts
// AES128-SHA first, adds the rest of the default list without repeating it, then takes out all
// suites with RSA key exchange, AES128-SHA among them.
std::vector<TJxSSLCipherAlgorithm> ParseCipherList(std::string_view list) {
  std::vector<A> out;
  // "!X" takes X out for good: a later term does not bring it back.
  std::vector<bool> banned(TJxSSLCipherAlgorithmCount, false);
  // A suite named twice keeps its first place, so a later DEFAULT or ALL does not disturb the
  // order set by earlier terms.
  auto add = [&](A s) {
    if (!banned[static_cast<size_t>(s)] && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  std::vector<bool> hit;
  size_t at = 0;
  while (at < list.size()) {
    // Each separator ends an item, so "A, B" also yields an empty item between the comma and the
    // blank; empty items are skipped below.
    const size_t end = list.find_first_of(":,; \t\r\n", at);
    const std::string_view item = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Moved on before the item is examined, because the branches below leave the round with
    // continue.
    at = end == std::string_view::npos ? list.size() : end + 1;
    // "+X" (move to the end) and "@STRENGTH" (sort) change only the order.
    if (item.empty() || item[0] == '+' || item[0] == '@') continue;
    if (item[0] == '!' || item[0] == '-') {
      // An exclusion the client cannot read would leave offered what the
      // user meant to keep out: refused before anything is sent.
      if (!ResolveExclusion(item.substr(1), hit))
        throw EJxError(Format("\"SSL Cipher List\" cannot exclude %s: no cipher suite or class this client knows "
                              "has that name",
                              {std::string(item)}),
                       seInvalidCipherAlgorithm);
      // Removes only what has been listed so far and keeps the order of the rest. For "-X" that is
      // all, so a later term can add X again.
      out.erase(std::remove_if(out.begin(), out.end(), [&](A s) { return hit[static_cast<size_t>(s)]; }), out.end());
      // The ban also covers suites not listed yet, so "!RC4:ALL" gives no RC4 suite even though
      // the exclusion comes first.
      if (item[0] == '!')
        for (size_t i = 0; i < hit.size(); ++i) banned[i] = banned[i] || hit[i];
      continue;
    }
    if (SameAscii(item, "DEFAULT") || SameAscii(item, "HIGH")) {
      for (A s : kDatabaseSuites) add(s);
    } else if (SameAscii(item, "ALL")) {
      // ALL takes the general client's list, not the handler's narrower one.
      for (A s : DefaultClientCipherSuites()) add(s);
    } else {
      A s;
      // An unknown name is skipped without an error, so a list written for OpenSSL can name suites
      // this library lacks. That only narrows the offer, unlike an exclusion that cannot be read.
      if (LookUpSuite(item, s)) add(s);
    }
  }
  // Reached when no name was known, when the list held only separators or order terms, and when
  // exclusions took out everything. Raising here keeps an empty offer from reaching the client.
  if (out.empty())
    throw EJxError(Format("\"SSL Cipher List\" names no cipher suite this client supports: %s", {std::string(list)}),
                   seInvalidCipherAlgorithm);
  return out;
}

// The subject "C=US; S=CA; CN=db" matches the list "CN=db, ST=CA, C=US": the ST part becomes S=CA,
// and both sides sort to C=US, CN=db, S=CA.
bool SubjectMatchesList(const std::string& subjectText, const std::string& list) {
  std::vector<std::string> subject = SplitTrimmed(subjectText, ';');
  std::vector<std::string> wanted = SplitTrimmed(list, ',');
  for (std::string& w : wanted) {
    // Only the configured list is rewritten; the certificate's text is expected to write the state
    // as "S=" already.
    const size_t st = w.find("ST=");
    if (st != std::string::npos) w.replace(st, 3, "S=");
  }
  // Sorting both sides makes the order irrelevant while repeated parts still count: two OU entries
  // in the subject need two in the list.
  std::sort(subject.begin(), subject.end());
  std::sort(wanted.begin(), wanted.end());
  // The whole lists must be equal, with case. A list that names only some parts of the subject
  // does not match.
  return subject == wanted;
}

// --- handles ---------------------------------------------------------------------------

TSSLIOHandle::~TSSLIOHandle() {
  // The client ends before the transport it may run over.
  client_.reset();
  innerVio_.reset();
}

// --- the handler -------------------------------------------------------------------------

TSSLIOHandler::TSSLIOHandler()
    : helloExtensions_(std::make_unique<TTLSHelloExtensions>()),
      cipherSuites_(std::make_unique<TJxSSLCipherSuites>(nullptr)) {
  // The starting value of the CipherSuites setting; Connect uses that setting only when the
  // connection gives no cipher string of its own.
  FillDefaultCipherSuites(*cipherSuites_, kDatabaseSuites);
  Protocols = ProtocolBit(TJxSSLProtocol::spTls12);
  // TLS 1.3 is offered only where the handshake layer reports that it speaks it; otherwise the
  // handler stays at TLS 1.2.
  if (TClientHandshakeLayer::SpeaksTls13()) Protocols |= ProtocolBit(TJxSSLProtocol::spTls13);
  // The options receive a bare pointer to the extensions. helloExtensions_ is declared before
  // securityOptions_, so it is destroyed after it; keep that order.
  securityOptions_ = std::make_unique<TJxSSLSecurityOptions>(helloExtensions_.get());
}

TSSLIOHandler::~TSSLIOHandler() = default;

// Every call that takes a handle passes through here. A null handle, a handle of another handler's
// type and one without a client all raise. A disconnected handle still passes, because Disconnect
// keeps the client object.
TJxSSLClient& TSSLIOHandler::ClientOf(TZqIOHandle* handle) {
  auto* h = dynamic_cast<TSSLIOHandle*>(handle);
  if (h == nullptr || !h->client_) throw Exception("Invalid class typecast");
  return *h->client_;
}

// Runs for each server certificate check the client reports. The subject check only adds its bit
// and clears none that are set; a missing certificate counts as a mismatch when a list is
// configured. The user's event comes last, so it sees the outcome of the subject check.
void TSSLIOHandler::ValidationRelay(const std::string& subjectList, TJxCertificate* remote,
                                    const std::vector<TJxCertificate*>& list, TJxCertificateStatusSet& status) {
  if (!subjectList.empty()) {
    if (remote == nullptr || !SubjectMatchesList(remote->GetSubjectName().GetText(), subjectList))
      status |= StatusBit(csInvalidSubjectName);
  }
  if (OnServerCertificateValidation) OnServerCertificateValidation(this, remote, list, status);
}

namespace {

// Runs a file import; a failure names the file and what it was for.
template <class F>
void FromFile(const char* what, const std::string& file, F&& import) {
  try {
    import();
  } catch (const EJxError& e) {
    // Keeps the error's own code, so callers can still tell the causes apart; only the text is
    // widened.
    throw EJxError(Format("The %s file %s cannot be used: %s", {what, file, e.Message()}), e.ErrorCode());
  } catch (const std::exception& e) {
    // Other exceptions carry no library code, so they are reported as invalid input.
    throw EJxError(Format("The %s file %s cannot be used: %s", {what, file, e.what()}), seInvalidInputArgs);
  }
}

}  // namespace

// Needs the client's storage to be in place already, since the files are added to it. A
// certificate name already set on the client wins over the file: the matching file is then not
// read.
void TSSLIOHandler::LoadFiles(TJxSSLClient& client, const TSSLOptions& ssl) {
  TJxCertificateList* list = client.Storage()->GetCertificates();
  // Each file becomes a certificate of the client's storage, named by the
  // count of certificates the list holds at that moment.
  auto add = [&](const char* prefix, std::unique_ptr<TJxCertificate> c) {
    // With both files and an empty storage, the CA becomes "cacert0" and the client certificate
    // "cert1".
    const std::string name = prefix + std::to_string(list->GetCount());
    c->SetName(name);
    // The list takes the certificate over; the client refers to it from here on by name alone.
    list->Add(c.release());
    return name;
  };
  if (client.CACertName().empty() && !ssl.CA.empty()) {
    auto ca = std::make_unique<TJxCertificate>();
    FromFile("CA certificate", ssl.CA, [&] { ca->ImportFromFile(ssl.CA); });
    client.SetCACertName(add("cacert", std::move(ca)));
  }
  if (client.CertName().empty() && !ssl.Cert.empty()) {
    auto cert = std::make_unique<TJxCertificate>();
    FromFile("certificate", ssl.Cert, [&] { cert->ImportFromFile(ssl.Cert); });
    // The key file is read only along with a certificate file. Without one, the private key has to
    // come from the certificate file itself.
    if (!ssl.Key.empty()) FromFile("key", ssl.Key, [&] { cert->GetKey()->ImportFromFile(ssl.Key, ssl.KeyPassword); });
    // Client authentication needs the private key, so a certificate without one is refused here
    // and not later in the handshake.
    if (!cert->GetKey()->GetIsPrivate()) throw EJxError(seCertificateMustBePrivate);
    client.SetCertName(add("cert", std::move(cert)));
  }
}

std::unique_ptr<TZqIOHandle> TSSLIOHandler::Connect(const std::string& server, int32_t port,
                                                    const THttpOptions* httpOptions,
                                                    const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                                    const TSSHOptions* sshOptions, TIPVersion ipVersion) {
  auto handle = std::make_unique<TSSLIOHandle>();
  // The carrying transport is opened first, because the client's connect below already runs over
  // it. If a later step raises, the handle releases both.
  if (InternalIOHandler != nullptr) {
    handle->innerVio_ = std::make_unique<TZqVioHandler>(server, port, InternalIOHandler, httpOptions, proxyOptions,
                                                        sslOptions, sshOptions, ipVersion);
    handle->innerVio_->Connect();
  }
  handle->client_ = std::make_unique<TJxSSLClient>();
  TJxSSLClient& c = *handle->client_;
  if (httpOptions != nullptr) c.HttpOptions().Assign(*httpOptions);
  if (proxyOptions != nullptr) c.ProxyOptions().Assign(*proxyOptions);
  // Points at the client's own proxy options, which live as long as the client, not at the
  // caller's object. Set after both Assign calls so that it has the last word.
  c.HttpOptions().ProxyOptions = &c.ProxyOptions();
  c.SetHostName(server);
  c.SetPort(port);
  // Stands in when the caller passes no TLS options, so the code below needs no null checks.
  const TSSLOptions none;
  const TSSLOptions& ssl = sslOptions != nullptr ? *sslOptions : none;
  // A cipher string replaces the handler's suites and does not add to them. One that cannot be
  // used raises here, before the TLS client connects.
  c.SetCipherSuites(!ssl.Cipher.empty() ? ParseCipherList(ssl.Cipher) : cipherSuites_->ToArray());
  c.SetProtocols(Protocols);
  c.SetEventsCallMode(TJxEventCallMode::ecDirectly);
  // The session reads in its caller's thread and waits on each reply: a
  // background receive thread would only add a hand-over (and its wake-ups)
  // to every round trip, so records are read and decrypted where they are
  // asked for, as on the plain road.
  c.SetBackgroundReceive(false);
  c.SetDisableInsertEmptyFragment(DisableInsertEmptyFragment);
  c.ClientHelloExtensions().Assign(*helloExtensions_);
  TJxSSLSecurityOptions& so = c.SecurityOptions();
  // The handler's options go in first, then the connection's own values replace these fields. They
  // do so even when no TLS options were given; the defaults of TSSLOptions then apply.
  so.Assign(*securityOptions_);
  so.IgnoreServerCertificateValidity = ssl.IgnoreServerCertificateValidity;
  so.IgnoreServerCertificateConstraints = ssl.IgnoreServerCertificateConstraints;
  so.IgnoreServerCertificateInsecurity = ssl.IgnoreServerCertificateInsecurity;
  so.TrustServerCertificate = ssl.TrustServerCertificate;
  so.TrustSelfSignedCertificate = ssl.TrustSelfSignedCertificate;
  so.ServerName = ssl.ServerName;
  so.ServerCertificateDN = ssl.ServerCertDN;
  // Where certificates and keys come from: a wallet, the handler's
  // storage, or a storage of the client's own for the files.
  if (!ssl.WalletFileLocation.empty()) {
    // The first source present wins: wallet file, then registry wallet, then the handler's
    // storage, then an empty one in memory.
    auto wallet = std::make_unique<TSsoFileStorage>();
    wallet->SetWalletLocation(ssl.WalletFileLocation);
    c.SetOwnedStorage(std::move(wallet));
  } else if (!ssl.WalletRegistryLocation.empty()) {
    auto wallet = std::make_unique<TSsoRegStorage>();
    wallet->SetWalletLocation(ssl.WalletRegistryLocation);
    c.SetOwnedStorage(std::move(wallet));
  } else if (Storage != nullptr) {
    c.SetStorage(Storage);
    // The handler's certificate names refer to entries of its Storage, so they are handed over
    // only together with it.
    c.SetCACertName(CACertName);
    c.SetCertName(CertName);
  } else {
    // A storage for this client alone, so certificates read from files are not shared between
    // connections.
    c.SetOwnedStorage(std::make_unique<TJxMemoryStorage>());
  }
  LoadFiles(c, ssl);
  c.SetIPVersion(ipVersion);
  // Captured by value below: the check can run when TLS is switched on, after Connect has returned
  // and the caller's options may be gone.
  const std::string subjectList = ssl.ServerCertDN;
  // The callback holds a bare pointer to the handler, so the handler must outlive the clients it
  // makes.
  c.OnServerCertificateValidation = [this, subjectList](const void*, TJxCertificate* remote,
                                                        const std::vector<TJxCertificate*>& list,
                                                        TJxCertificateStatusSet& status) {
    ValidationRelay(subjectList, remote, list, status);
  };
  if (handle->innerVio_) {
    // The link functions keep this bare pointer; the handle owns the transport and must keep it
    // while the client can still read or write.
    TZqVioHandler* inner = handle->innerVio_.get();
    TJxSSLClientUtils::ConnectOverLink(
        c, [inner](uint8_t* b, int32_t o, int32_t n) { return inner->ReadNoWait(b, o, n); },
        [inner](const uint8_t* b, int32_t o, int32_t n) {
          // A short write is a failed one (a lapsed wait, a closed channel):
          // the records behind it would not make sense to the peer.
          if (inner->Write(b, o, n) != n) throw SocketException(inner->LastError(), inner->LastErrorCode());
        });
  } else {
    c.Connect();
  }
  // Set only once the connection is open; a failed Connect leaves the former value.
  lastClient_ = &c;
  return handle;
}

void TSSLIOHandler::Disconnect(TZqIOHandle* handle) {
  TJxSSLClient& c = ClientOf(handle);
  // The client closes first, while the transport it may write to still exists.
  c.Disconnect();
  // Another connection may have been opened since, and its pointer must stay.
  if (lastClient_ == &c) lastClient_ = nullptr;
  // The cast needs no check of its own, because ClientOf has already raised for any other type.
  // The client object itself lives on until the handle is destroyed.
  static_cast<TSSLIOHandle*>(handle)->innerVio_.reset();
}

void TSSLIOHandler::Renegotiate(TZqIOHandle* handle) { ClientOf(handle).Renegotiate(); }

void TSSLIOHandler::SetIsSecure(TZqIOHandle* handle, bool value) { ClientOf(handle).SetIsSecure(value); }

bool TSSLIOHandler::GetIsSecure(TZqIOHandle* handle) { return ClientOf(handle).GetIsSecure(); }

// The client takes a pointer to the first byte, so the offset is applied here, as in Read and
// Write below. No range is checked: the caller must have offset + count bytes in the buffer.
int32_t TSSLIOHandler::ReadNoWait(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) {
  return ClientOf(handle).ReadNoWait(buffer + offset, count);
}

int32_t TSSLIOHandler::Read(TZqIOHandle* handle, uint8_t* buffer, int32_t offset, int32_t count) {
  return ClientOf(handle).Read(buffer + offset, count);
}

int32_t TSSLIOHandler::Write(TZqIOHandle* handle, const uint8_t* buffer, int32_t offset, int32_t count) {
  return ClientOf(handle).Write(buffer + offset, count);
}

bool TSSLIOHandler::WaitForData(TZqIOHandle* handle, int32_t timeout) { return ClientOf(handle).WaitForData(timeout); }

int32_t TSSLIOHandler::GetTimeout(TZqIOHandle* handle) { return ClientOf(handle).Timeout(); }

void TSSLIOHandler::SetTimeout(TZqIOHandle* handle, int32_t value) { ClientOf(handle).SetTimeout(value); }

std::unique_ptr<TZqIOHandler> CreateSSLIOHandler() { return std::make_unique<TSSLIOHandler>(); }

}  // namespace zq
