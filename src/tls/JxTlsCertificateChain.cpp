// The server certificate chain check and the system stores (see
// JxTlsCertificateChain.h).
#include "tls/JxTlsCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "pki/JxCertificateExtsList.h"
#include "pki/JxStorage.h"

namespace zq {

// --- system stores ------------------------------------------------------------------

TJxSystemCertificateStore::TJxSystemCertificateStore(std::string name, std::string bundlePath)
    : name_(std::move(name)), path_(std::move(bundlePath)) {}

void TJxSystemCertificateStore::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  for (;;) {
    const size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    const size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    at = end + kEnd.size();
    const std::string_view block(text.data() + begin, at - begin);
    auto c = std::make_unique<TJxCertificate>();
    try {
      c->ImportFromBytes(TBytes(block.begin(), block.end()));
      c->GetSubjectName();
    } catch (const std::exception&) {
      continue;  // one broken entry does not empty the store
    }
    certificates_.push_back(std::move(c));
  }
}

TJxCertificate* TJxSystemCertificateStore::FindCertificateBySubject(const TJxDistinguishedName& name) {
  std::lock_guard<std::mutex> g(lock_);
  Load();
  for (auto& c : certificates_)
    if (c->GetSubjectName().IsEqual(&name)) return c.get();
  return nullptr;
}

int TJxSystemCertificateStore::GetCount() {
  std::lock_guard<std::mutex> g(lock_);
  Load();
  return static_cast<int>(certificates_.size());
}

namespace {

std::mutex gStoresLock;
std::unique_ptr<TJxSystemCertificateStore> gRootStore, gCAStore;
bool gStoresMade = false;

std::string RootBundlePath() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace

void CreateSystemCertificateStores() {
  std::lock_guard<std::mutex> g(gStoresLock);
  gRootStore = std::make_unique<TJxSystemCertificateStore>("Root", RootBundlePath());
  gCAStore = std::make_unique<TJxSystemCertificateStore>("CA", std::string());
  gStoresMade = true;
}

void FreeSystemCertificateStores() {
  std::lock_guard<std::mutex> g(gStoresLock);
  gRootStore.reset();
  gCAStore.reset();
}

TJxSystemCertificateStore* SystemRootStore() {
  {
    std::lock_guard<std::mutex> g(gStoresLock);
    if (gStoresMade) return gRootStore.get();
  }
  CreateSystemCertificateStores();
  std::lock_guard<std::mutex> g(gStoresLock);
  return gRootStore.get();
}

TJxSystemCertificateStore* SystemCAStore() {
  SystemRootStore();
  std::lock_guard<std::mutex> g(gStoresLock);
  return gCAStore.get();
}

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

// The certificate's DER is the same as one of the store's anchors.
bool IsAnchor(TJxCertificate& c, TJxCertificate* anchor) {
  return anchor != nullptr && anchor->GetRawData() == c.GetRawData();
}

}  // namespace

TJxCertificateStatusSet TJxTLSCertificateChain::VerifyChain(TJxTlsCertificateList& certificates,
                                                           TJxSecurityOptions& options) {
  if (certificates.empty()) throw EJxError(seCertificateNotExists);
  for (const auto& c : certificates)
    if (X509Of(c.get()) == nullptr) return StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
  TJxCertificate* leaf = X509Of(certificates.front().get());
  std::vector<TJxCertificate*> chain{leaf};
  TJxCertificate* current = leaf;
  if (options.CheckReceivedChain) {
    if (!leaf->IsSelfIssued())
      for (size_t i = 1; i < certificates.size(); ++i) {
        size_t j = i;
        while (j < certificates.size() &&
               !X509Of(certificates[j].get())->GetSubjectName().IsEqual(&current->GetIssuerName()))
          ++j;
        if (j == certificates.size()) break;
        std::swap(certificates[i], certificates[j]);
        TJxCertificate* next = X509Of(certificates[i].get());
        // A root the server sends along is not taken as an anchor.
        if (next->IsSelfIssued()) break;
        chain.push_back(next);
        current = next;
      }
  } else {
    for (size_t i = 1; i < certificates.size(); ++i) chain.push_back(X509Of(certificates[i].get()));
  }
  if (chain.size() > 1 && chain.back()->GetIssuer() == "DST Root CA X3" && chain.back()->GetSubject() == "ISRG Root X1")
    chain.pop_back();

  TJxCertificate* ca = X509Of(options.CACertificate.get());
  TJxSystemCertificateStore* root = SystemRootStore();
  TJxCertificateStatusSet status = 0;
  if (chain.size() == 1 && leaf->IsSelfSigned()) {
    // A self-signed server certificate is trusted when it is itself the
    // configured CA certificate or a system root, or when self-signed
    // certificates are trusted outright.
    if (options.TrustSelfSignedCertificate) {
      status = 0;
    } else if (IsAnchor(*leaf, ca) || IsAnchor(*leaf, root ? root->FindCertificateBySubject(leaf->GetSubjectName())
                                                             : nullptr)) {
      status = StatusBit(csUntrustedRoot);
      TJxCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
    } else {
      status = StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
    }
  } else if (ca != nullptr) {
    // The configured CA anchors the chain only when it issued its top; a
    // chain that leads elsewhere reaches no anchor.
    const bool issuedByCA = ca->GetSubjectName().IsEqual(&chain.back()->GetIssuerName());
    if (issuedByCA) chain.push_back(ca);
    status = StatusBit(csUntrustedRoot);
    TJxCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
    if (issuedByCA) chain.pop_back();
  } else {
    TJxDistinguishedName& issuer = chain.back()->GetIssuerName();
    TJxCertificate* anchor = root ? root->FindCertificateBySubject(issuer) : nullptr;
    if (anchor == nullptr) {
      TJxSystemCertificateStore* caStore = SystemCAStore();
      if (TJxCertificate* intermediate = caStore ? caStore->FindCertificateBySubject(issuer) : nullptr) {
        chain.push_back(intermediate);
        anchor = root ? root->FindCertificateBySubject(intermediate->GetIssuerName()) : nullptr;
      }
    }
    if (anchor != nullptr) {
      chain.push_back(anchor);
    } else if (options.TrustedStorage != nullptr) {
      if (TJxCertificate* trusted = options.TrustedStorage->GetCertificates()->FindCertificateBySubject(issuer)) {
        chain.push_back(trusted);
        if (!trusted->IsSelfSigned())
          if (TJxCertificate* r = root ? root->FindCertificateBySubject(trusted->GetIssuerName()) : nullptr)
            chain.push_back(r);
      }
    }
    status = StatusBit(csUntrustedRoot);
    TJxCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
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
