// The server certificate chain check and the system stores (see
// JxTlsCertificateChain.h).
#include "tls/JxTlsCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <string>

#include "pki/JxCertificateExtsList.h"
#include "pki/JxCryptoAPIStorage.h"
#include "pki/JxStorage.h"

namespace zq {

// --- names ------------------------------------------------------------------------------

TBytes ParseIPAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return {};
  const std::string s(text);
  uint8_t out[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), out) == 1) return TBytes(out, out + 4);
    return {};
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return TBytes(out, out + 16);
  return {};
}

namespace {

std::vector<std::string_view> Labels(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::string_view> labels;
  size_t at = 0;
  for (;;) {
    const size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return labels;
}

bool SameLabel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool TJxTLSCertificateChain::HostNameMatches(std::string_view hostName, std::string_view certificateName) {
  if (hostName.empty() || certificateName.empty()) return false;
  const std::vector<std::string_view> host = Labels(hostName), presented = Labels(certificateName);
  if (host.size() != presented.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i].empty() || presented[i].empty()) return false;
    if (presented[i] == "*") {
      // The whole left-most label only, and never standing for a name
      // right below a public suffix.
      if (i != 0 || presented.size() < 3) return false;
      continue;
    }
    if (!SameLabel(host[i], presented[i])) return false;
  }
  return true;
}

bool TJxTLSCertificateChain::CertificateMatchesHost(TJxCertificate& leaf, const std::string& hostName) {
  const auto* san = leaf.GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>();
  const TBytes address = ParseIPAddress(hostName);
  if (!address.empty()) {
    if (san == nullptr) return false;
    for (int i = 0; i < san->Names().GetCount(); ++i) {
      const TJxGeneralName* n = san->Names().GetGeneralName(i);
      if (n->NameType == "IPAddress" && n->RawValue == address) return true;
    }
    return false;
  }
  bool anyDns = false;
  if (san != nullptr)
    for (int i = 0; i < san->Names().GetCount(); ++i) {
      const TJxGeneralName* n = san->Names().GetGeneralName(i);
      if (n->NameType != "DNSName") continue;
      anyDns = true;
      if (HostNameMatches(hostName, n->Value)) return true;
    }
  if (anyDns) return false;
  try {
    return HostNameMatches(hostName, leaf.GetSubjectName().GetValueByOId("2.5.4.3"));
  } catch (const EJxError&) {
    return false;  // no common name either: nothing names the host
  }
}

// --- the chain ----------------------------------------------------------------------------

namespace {

// The certificate's DER is the same as the anchor's.
bool SameCertificate(TJxCertificate& c, TJxCertificate* anchor) {
  return anchor != nullptr && anchor->GetRawData() == c.GetRawData();
}

// The storage's certificate with the same DER as c, or null.
TJxCertificate* FindSame(TJxStorage* storage, TJxCertificate& c) {
  if (storage == nullptr) return nullptr;
  TJxCertificateList* list = storage->GetCertificates();
  std::lock_guard<std::recursive_mutex> guard(list->ListLock());
  const TBytes der = c.GetRawData();
  for (int i = 0; i < list->GetCount(); ++i) {
    try {
      TJxCertificate* candidate = list->GetCertificate(i);
      if (candidate != nullptr && candidate->GetRawData() == der) return candidate;
    } catch (const EJxError&) {
      // A store entry that does not load is trusted for nothing.
    }
  }
  return nullptr;
}

// Whether c is itself one of the trusted certificates (the same DER): the
// configured CA certificate when one is set, else a root of the system
// store or a certificate of the trusted storage, the sources the anchors
// come from.
bool IsTrustedCertificate(TJxCertificate& c, TJxCertificate* ca, TJxStorage* trusted) {
  if (ca != nullptr) return SameCertificate(c, ca);
  return FindSame(SystemRootStore(), c) != nullptr || FindSame(trusted, c) != nullptr;
}

}  // namespace

TJxCertificate* TJxTLSCertificateChain::FindIssuer(TJxStorage* storage, TJxCertificate& child) {
  if (storage == nullptr) return nullptr;
  TJxCertificateList* list = storage->GetCertificates();
  std::lock_guard<std::recursive_mutex> guard(list->ListLock());
  std::vector<TJxCertificate*> candidates;
  for (int i = 0; i < list->GetCount(); ++i) {
    try {
      candidates.push_back(list->GetCertificate(i));
    } catch (const EJxError&) {
      // A store entry that does not load is no anchor.
    }
  }
  return TJxCertificateChain::FindIssuer(child, candidates, nullptr, false);
}

namespace {

// The path the server sends, its own certificate first, holds at most this
// many certificates; a longer one is refused with that reason rather than
// followed (real paths hold a handful; openssl's default bound is 100).
constexpr size_t kMaxReceivedPath = 32;
// Signature trials of the whole received walk, over all its links (each
// link also within TJxCertificateChain::kMaxSignatureTrialsPerLink): a path
// whose certificates name their issuers' keys needs none, so the budget
// only serves certificates without key identifiers and the self-signed test
// of self-issued ones; once it is spent the walk ends there, unanchored,
// and the chain is refused as untrusted (the top it reached is no anchor).
// Without it a sender of decoys of one name would set the count of
// public-key operations, and with their keys the price of each.
constexpr int kMaxSignatureTrialsPerWalk = 8;

// The trusted certificates that complete a path above top, the anchor
// last, or none: the configured CA certificate when one is set, else a root
// of the system store, an intermediate of the system's CA store with its
// root, or a certificate of the trusted storage (with its root unless it is
// self-signed). Each is taken by key identifier or signature, never by name
// alone: a CA that renewed its key keeps its name.
std::vector<TJxCertificate*> AnchorsAbove(TJxCertificate& top, TJxCertificate* ca, TJxStorage* trusted) {
  if (ca != nullptr) {
    if (TJxCertificateChain::FindIssuer(top, {ca}, nullptr, false) == ca) return {ca};
    return {};
  }
  TJxStorage* root = SystemRootStore();
  if (TJxCertificate* r = TJxTLSCertificateChain::FindIssuer(root, top)) return {r};
  if (TJxCertificate* intermediate = TJxTLSCertificateChain::FindIssuer(SystemCAStore(), top))
    if (TJxCertificate* r = TJxTLSCertificateChain::FindIssuer(root, *intermediate)) return {intermediate, r};
  if (TJxCertificate* t = TJxTLSCertificateChain::FindIssuer(trusted, top)) {
    if (t->IsSelfSigned()) return {t};
    if (TJxCertificate* r = TJxTLSCertificateChain::FindIssuer(root, *t)) return {t, r};
  }
  return {};
}

using TAnchorsAbove = std::function<std::vector<TJxCertificate*>(TJxCertificate& top)>;

// Orders the received certificates from the leaf upward (entries exchanged
// in place) and returns the path they make, leaf first; anchors gets the
// trusted certificates above it, or none. At each step the trusted
// certificates are asked first: a certificate issued by one ends the path
// there, before anything else the server sent (a cross-certificate of the
// anchor, the link certificate of its key rollover) is followed. Otherwise
// the issuer is chosen among the received certificates by the one rule of
// TJxCertificateChain::FindIssuer. The walk ends at a self-signed
// certificate, which is left out (a root the server sends along is not
// taken as an anchor); a self-issued certificate of another key is an
// intermediate like any other. A question the trials leave open (which
// certificate issued this one, whether that one is self-signed) ends the
// walk where it stands, never read as "no". A certificate already in the
// path is never taken again, so a cycle of issuers ends.
std::vector<TJxCertificate*> ReceivedPath(TJxTlsCertificateList& certificates, const TAnchorsAbove& anchorsAbove,
                                          std::vector<TJxCertificate*>& anchors) {
  TJxCertificate* leaf = X509Of(certificates.front().get());
  std::vector<TJxCertificate*> path{leaf};
  anchors.clear();
  if (leaf->IsSelfSigned()) return path;
  TJxSignatureTrials trials(kMaxSignatureTrialsPerWalk);
  std::vector<TBytes> taken{leaf->GetRawData()};
  for (size_t i = 1;; ++i) {
    anchors = anchorsAbove(*path.back());
    // Once the trials are spent the walk goes no further.
    if (!anchors.empty() || i >= certificates.size() || trials.Spent()) break;
    std::vector<TJxCertificate*> rest;
    for (size_t j = i; j < certificates.size(); ++j) {
      TJxCertificate* c = X509Of(certificates[j].get());
      if (std::find(taken.begin(), taken.end(), c->GetRawData()) == taken.end()) rest.push_back(c);
    }
    // Null also when the trials ran out with the issuer still unknown.
    TJxCertificate* next = TJxCertificateChain::FindIssuer(*path.back(), rest, &trials);
    if (next == nullptr) break;
    size_t j = i;
    while (X509Of(certificates[j].get()) != next) ++j;
    std::swap(certificates[i], certificates[j]);
    // A root the server sent, or a certificate the trials could not test,
    // goes no further into the path.
    if (next->IsSelfSigned(trials) != TJxBoundedAnswer::No) break;
    if (path.size() == kMaxReceivedPath)
      throw EJxError(std::string(JxErrorMessage(seCertNotTrusted)) + ": the chain has more than " +
                         std::to_string(kMaxReceivedPath) + " certificates",
                     seCertNotTrusted);
    path.push_back(next);
    taken.push_back(next->GetRawData());
  }
  return path;
}

bool IsCrossSignedIsrgRoot(TJxCertificate& c) {
  return c.GetIssuer() == "DST Root CA X3" && c.GetSubject() == "ISRG Root X1";
}

}  // namespace

TJxCertificateStatusSet TJxTLSCertificateChain::VerifyChain(TJxTlsCertificateList& certificates,
                                                           TJxSecurityOptions& options) {
  if (certificates.empty()) throw EJxError(seCertificateNotExists);
  for (const auto& c : certificates)
    if (X509Of(c.get()) == nullptr) return StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
  TJxCertificate* leaf = X509Of(certificates.front().get());
  TJxCertificate* ca = X509Of(options.CACertificate.get());
  const TAnchorsAbove anchorsAbove = [&](TJxCertificate& top) {
    return AnchorsAbove(top, ca, options.TrustedStorage);
  };
  std::vector<TJxCertificate*> chain, anchors;
  if (options.CheckReceivedChain) {
    chain = ReceivedPath(certificates, anchorsAbove, anchors);
  } else {
    for (const auto& c : certificates) chain.push_back(X509Of(c.get()));
  }
  if (anchors.empty() && chain.size() > 1 && IsCrossSignedIsrgRoot(*chain.back())) chain.pop_back();

  TJxCertificateStatusSet status = 0;
  if (chain.size() == 1 && leaf->IsSelfSigned()) {
    // A self-signed server certificate is trusted when it is itself the
    // configured CA certificate or a system root, or when self-signed
    // certificates are trusted outright.
    if (options.TrustSelfSignedCertificate) {
      status = 0;
    } else if (SameCertificate(*leaf, ca) || FindSame(SystemRootStore(), *leaf) != nullptr) {
      status = StatusBit(csUntrustedRoot);
      TJxCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
    } else {
      status = StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
    }
  } else {
    // A path that met no anchor on its way may still end below one (the
    // order as received, or the cross-signed root cut off).
    if (anchors.empty()) anchors = anchorsAbove(*chain.back());
    // Only a trusted certificate ends the path as trusted: an anchor above
    // it, or a last certificate (in the order as received) that is itself
    // one. A certificate the server sent is never an anchor for being
    // self-signed.
    const TJxChainEnd end = !anchors.empty() || IsTrustedCertificate(*chain.back(), ca, options.TrustedStorage)
                                ? TJxChainEnd::TrustAnchor
                                : TJxChainEnd::Untrusted;
    const size_t received = chain.size();
    chain.insert(chain.end(), anchors.begin(), anchors.end());
    status = StatusBit(csUntrustedRoot);
    TJxCertificateChain::VerifyChain(options.OnObtainCRL, chain, status, end);
    chain.resize(received);
  }

  if (!options.HostName.empty() && !CertificateMatchesHost(*leaf, options.HostName))
    status |= StatusBit(csInvalidSubjectName);
  const TJxExtensions& extensions = leaf->GetExtensions();
  if (const auto* usage = extensions.Find<TJxCertKeyUsageExtension>())
    if (!usage->Has(kuDigitalSignature)) status |= StatusBit(csInvalidKeyUsage);
  // A certificate that names its purposes may serve only those (RFC 5280
  // 4.2.1.12), critical extension or not: a client certificate of the same
  // authority is no server certificate.
  if (const auto* purposes = extensions.Find<TJxCertExtendedKeyUsageExtension>())
    if (!purposes->HasPurpose("1.3.6.1.5.5.7.3.1") && !purposes->HasPurpose("2.5.29.37.0"))
      status |= StatusBit(csInvalidKeyUsage);
  if (options.OnRemoteCertificateValidation) {
    TJxTlsCertificateList chainList;
    for (TJxCertificate* c : chain)
      for (const auto& t : certificates)
        if (X509Of(t.get()) == c) chainList.push_back(t);
    options.OnRemoteCertificateValidation(nullptr, certificates.front().get(), chainList, status);
  }
  return status;
}

}  // namespace zq
