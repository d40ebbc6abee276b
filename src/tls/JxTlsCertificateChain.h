// The check of the certificate chain a TLS server presents: ordering the
// received certificates from the leaf upward, completing the chain with a
// trust anchor (the configured CA certificate, the system's "Root" and "CA"
// stores, or the connection's trusted storage), the key store's chain check
// (validity, signatures, constraints, revocation), and the TLS rules on the
// leaf: the host name, the key usage and the serverAuth purpose.
//
// The system stores: "Root" holds the trust anchors of the system, read on
// first use from the PEM bundle named by SSL_CERT_FILE, else
// /etc/ssl/certs/ca-certificates.crt (Debian's bundle of the trusted roots);
// "CA" holds the intermediate authorities the system keeps, none here. A
// missing or unreadable bundle is an empty store.
//
// Name rules (RFC 6125, RFC 2818): a host that is an IP address matches
// only an iPAddress entry of the subjectAltName with the same octets. A DNS
// host matches the dNSName entries; only when the certificate has none is
// the subject's common name tried. Names compare without ASCII case and
// without one trailing dot; "*" may only be the whole left-most label of a
// presented name with at least two labels after it, and matches exactly
// one label of the host.
//
// Invariants: VerifyChain keeps no state and never raises for a finding: a
// finding is a status bit (an empty list alone raises). The stores are
// loaded once under their lock and never change afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCertificate.h"
#include "tls/JxSecurityOptions.h"

namespace zq {

// A system certificate store (see the file comment).
class TJxSystemCertificateStore {
 public:
  // A store read from a PEM bundle on first use; an empty path is a store
  // that holds nothing.
  TJxSystemCertificateStore(std::string name, std::string bundlePath);
  TJxSystemCertificateStore(const TJxSystemCertificateStore&) = delete;
  TJxSystemCertificateStore& operator=(const TJxSystemCertificateStore&) = delete;

  const std::string& Name() const { return name_; }
  // The first certificate whose subject equals name (RFC 5280 comparison),
  // or null. The certificate lives as long as the store.
  TJxCertificate* FindCertificateBySubject(const TJxDistinguishedName& name);
  int GetCount();

 private:
  void Load();

  std::string name_, path_;
  std::mutex lock_;
  bool loaded_ = false;
  std::vector<std::unique_ptr<TJxCertificate>> certificates_;
};

// The process-wide stores (made on first use; either may be absent after
// FreeSystemCertificateStores).
void CreateSystemCertificateStores();
void FreeSystemCertificateStores();
TJxSystemCertificateStore* SystemRootStore();
TJxSystemCertificateStore* SystemCAStore();

class TJxTLSCertificateChain {
 public:
  TJxTLSCertificateChain() = delete;
  // The status of the chain the server sent (leaf first; entries may be
  // exchanged by the ordering). An empty list raises seCertificateNotExists.
  static TJxCertificateStatusSet VerifyChain(TJxTlsCertificateList& certificates, TJxSecurityOptions& options);
  // One presented DNS name against a host name (see the file comment).
  static bool HostNameMatches(std::string_view hostName, std::string_view certificateName);
  // The leaf carries the name (an IP address or a DNS name).
  static bool CertificateMatchesHost(TJxCertificate& leaf, const std::string& hostName);
};

// The octets of an IPv4 or IPv6 address in text form; empty when the text
// is not one.
TBytes ParseIPAddress(std::string_view text);

}  // namespace zq
