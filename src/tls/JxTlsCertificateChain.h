// The check of the certificate chain a TLS server presents: ordering the
// received certificates from the leaf upward, completing the chain with a
// trust anchor (the configured CA certificate, the system's "Root" and "CA"
// stores, or the connection's trusted storage), the key store's chain check
// (validity, signatures, constraints, revocation), and the TLS rules on the
// leaf: the host name, the key usage and the serverAuth purpose.
//
// The system stores are the key store's "Root" and "CA" storages
// (pki/JxCryptoAPIStorage.h: on this platform the system's CA bundle and an
// in-process store of intermediate authorities).
//
// Path building: at each step the trusted certificates are asked first; a
// certificate issued by one ends the path there, before anything else the
// server sent is followed (a cross-certificate of the anchor, the link
// certificate of its key rollover), as openssl builds paths. A trusted
// certificate is taken by key identifier or signature, never by name
// alone. Otherwise the issuer is chosen among the received certificates by
// one rule (TJxCertificateChain::FindIssuer): the issuer's name, then the
// authority key identifier, then the signature, copies valid now first, so
// that certificates sharing a name (a CA that renewed its key, a re-issued
// copy) are told apart. The received walk ends only at a self-signed
// certificate; a self-issued one signed by another key is an intermediate.
// No certificate is taken twice, so a cycle of issuers ends with the status
// of an unanchored path. The walk's cost is bounded: signature trials per
// link and per walk are capped, and a path of more than 32 certificates is
// refused (raised, with that reason).
//
// Trust: only a trusted certificate (the configured CA certificate, a
// certificate of the system stores or of the trusted storage) ends a path
// as trusted, in the ordered walk and in the order as received alike. A
// certificate the server sent is never an anchor for being self-signed;
// only TrustSelfSignedCertificate trusts a lone self-signed server
// certificate. A bound that runs out (the trials) leaves the path
// unanchored: the chain keeps csUntrustedRoot, never passes.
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
// finding is a status bit (an empty list and a path beyond the bound
// raise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pki/JxCertificate.h"
#include "tls/JxSecurityOptions.h"

namespace zq {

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
  // The certificate of a storage that issued child by key identifier or
  // signature (TJxCertificateChain::FindIssuer over the storage's
  // certificates, never by name alone), or null.
  static TJxCertificate* FindIssuer(TJxStorage* storage, TJxCertificate& child);
};

// The octets of an IPv4 or IPv6 address in text form; empty when the text
// is not one.
TBytes ParseIPAddress(std::string_view text);

}  // namespace zq
