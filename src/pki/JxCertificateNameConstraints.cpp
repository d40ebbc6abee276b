// Name constraints of a certification path (RFC 5280 4.2.1.10 and 6.1):
// the permitted and excluded subtrees that a CA's nameConstraints extension
// places on the names of every certificate below it.
//
// Invariants:
// - Names checked: the subject (a directory name, unless empty), each
//   emailAddress attribute of the subject (as an rfc822Name, whether or not
//   the subjectAltName has one: the attribute names a mailbox all the
//   same), every subjectAltName entry, and, for the end entity without a
//   DNS name in its subjectAltName, each subject common name that reads as
//   a host name (a TLS client would take that name for the host).
// - Forms processed: dNSName, iPAddress, directoryName, rfc822Name and
//   uniformResourceIdentifier. A constraint of any other form that meets a
//   name of that form refuses the path when the extension is critical (the
//   rule for what cannot be honoured) and is passed over when it is not.
// - rfc822Name: a constraint with "@" is a mailbox (local part exact, host
//   without ASCII case), "@host" or "host" every mailbox at exactly that
//   host, ".domain" every mailbox at a host below the domain.
// - URI: the constraint is a host ("host", exactly) or a domain
//   (".domain", the hosts below it) and meets the host of the URI's
//   authority (RFC 3986: after "//" up to "/", "?" or "#", without userinfo
//   and port).
// - A name of a processed form that cannot be read as one (a mailbox
//   without "@" or without a host name, a URI without a host name: no
//   authority, an IP address, anything but letters, digits, hyphens and
//   dots) refuses the path wherever a constraint of its form applies,
//   permitted or excluded: nothing can be said to lie outside a subtree.
// - A constraint that cannot be read, or a subtree with a minimum or
//   maximum (the profile fixes them at 0 and absent), refuses the path: a
//   CA meant to restrict the names below it, and nothing may slip through.
// - Self-issued certificates are exempt, except the end entity.
// - Every violation adds csInvalidSubjectName; nothing else is added but
//   csUnknownCriticalExtension for the unprocessed forms above.
#include <algorithm>

#include "crypto/JxASN1.h"
#include "pki/JxCertificate.h"
#include "pki/JxCertificateExtsList.h"
#include "support/NumText.h"

namespace zq {

namespace {

constexpr std::string_view kNameConstraintsOID = "2.5.29.30";

bool SameText(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

// ".example.com" holds the names below it, not itself.
bool BelowDomain(std::string_view name, std::string_view domain) {
  return name.size() > domain.size() && SameText(name.substr(name.size() - domain.size()), domain);
}

// "example.com" holds itself and every name below it; ".example.com" only
// the names below it; an empty base holds every name.
bool DnsWithin(std::string_view name, std::string_view base) {
  if (base.empty()) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (base.front() == '.') return BelowDomain(name, base);
  if (SameText(name, base)) return true;
  return name.size() > base.size() && name[name.size() - base.size() - 1] == '.' &&
         SameText(name.substr(name.size() - base.size()), base);
}

// The host of a mailbox or of a URI: ".example.com" holds the hosts below
// it; any other base only that host.
bool HostWithin(std::string_view host, std::string_view base) {
  if (!base.empty() && base.front() == '.') return BelowDomain(host, base);
  return SameText(host, base);
}

// A mailbox ("local@host", read) against an rfc822Name constraint.
bool MailboxWithin(std::string_view mailbox, std::string_view base) {
  const size_t at = mailbox.rfind('@');
  const std::string_view local = mailbox.substr(0, at), host = mailbox.substr(at + 1);
  const size_t baseAt = base.rfind('@');
  if (baseAt == std::string_view::npos) return HostWithin(host, base);
  // A mailbox: the local part is compared exactly (only the host is
  // case-blind); "@host" names the host alone.
  if (baseAt > 0 && base.substr(0, baseAt) != local) return false;
  return SameText(host, base.substr(baseAt + 1));
}

// Letters, digits and hyphens in non-empty labels, the last not all digits
// (which would make an IPv4 address).
bool IsHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
    return false;
  const bool letters = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  const std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  return letters && !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The base is an address and a mask of the same family, twice the length
// of the address it holds.
bool AddressWithin(const TBytes& address, const TBytes& base) {
  if (base.size() != 2 * address.size()) return false;
  const size_t n = address.size();
  for (size_t i = 0; i < n; ++i)
    if ((address[i] & base[n + i]) != (base[i] & base[n + i])) return false;
  return true;
}

// The base's RDNs begin the name's, each equal by the name rules.
bool DirectoryWithin(const TJxDistinguishedName& name, const TJxDistinguishedName& base) {
  if (base.GetCount() > name.GetCount()) return false;
  for (int i = 0; i < base.GetCount(); ++i)
    if (!name.GetRDN(i)->IsEqual(base.GetRDN(i))) return false;
  return true;
}

enum class TForm : uint8_t { Dns, Address, Directory, Email, Uri, Other };

TForm FormOf(const std::string& type) {
  if (SameText(type, "DNSName")) return TForm::Dns;
  if (SameText(type, "IPAddress")) return TForm::Address;
  if (SameText(type, "DirectoryName")) return TForm::Directory;
  if (SameText(type, "Rfc822Name")) return TForm::Email;
  if (SameText(type, "URL")) return TForm::Uri;
  return TForm::Other;
}

// One name of a certificate.
struct TName {
  TForm form;
  std::string text;                                // Dns, Email: the name; Uri: its host
  TBytes address;                                  // Address
  const TJxDistinguishedName* directory = nullptr;  // Directory
  std::string type;                                // Other: the GeneralName type
  bool readable = true;                            // Email, Uri: see the file comment
};

TName Mailbox(std::string text) {
  TName n{TForm::Email, std::move(text), {}, nullptr, {}};
  const size_t at = n.text.rfind('@');
  n.readable = at != std::string::npos && IsHostName(std::string_view(n.text).substr(at + 1)) &&
               std::all_of(n.text.begin(), n.text.end(), [](char c) { return c > ' ' && c < 0x7F; });
  return n;
}

// The host of a URI's authority (RFC 3986 3.2).
TName UriName(std::string_view uri) {
  TName n{TForm::Uri, {}, {}, nullptr, {}};
  n.readable = false;
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || uri.substr(colon + 1, 2) != "//") return n;
  std::string_view authority = uri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (const size_t portAt = authority.rfind(':'); portAt != std::string_view::npos) {
    const std::string_view port = authority.substr(portAt + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return n;
    host = authority.substr(0, portAt);
  }
  n.readable = IsHostName(host);
  n.text = std::string(host);
  return n;
}

bool Within(const TName& name, const TJxGeneralName& base) {
  switch (name.form) {
    case TForm::Dns: return DnsWithin(name.text, base.Value);
    case TForm::Address: return AddressWithin(name.address, base.RawValue);
    case TForm::Directory: return DirectoryWithin(*name.directory, base.DirectoryName());
    case TForm::Email: return MailboxWithin(name.text, base.Value);
    case TForm::Uri: return HostWithin(name.text, base.Value);
    case TForm::Other: return false;
  }
  return false;
}

// A common name a TLS client would take for a host name: letters, digits,
// hyphens and at least one dot.
bool LooksLikeHostName(std::string_view s) {
  if (s.empty() || s.find('.') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '*';
  });
}

// The values of the subject's attributes of one OID.
std::vector<std::string> SubjectValues(const TJxDistinguishedName& subject, std::string_view oid) {
  std::vector<std::string> values;
  for (int r = 0; r < subject.GetCount(); ++r) {
    const TJxRelativeDistinguishedName& rdn = *subject.GetRDN(r);
    for (int a = 0; a < rdn.GetCount(); ++a)
      if (rdn.Attributes().GetAttribute(a)->OId().Value() == oid) values.push_back(rdn.GetValue(a));
  }
  return values;
}

std::vector<TName> NamesOf(TJxCertificate& certificate, bool endEntity) {
  std::vector<TName> names;
  TJxDistinguishedName& subject = certificate.GetSubjectName();
  if (subject.GetCount() > 0) names.push_back({TForm::Directory, {}, {}, &subject, {}});
  for (std::string& email : SubjectValues(subject, "1.2.840.113549.1.9.1")) names.push_back(Mailbox(std::move(email)));
  bool hasDns = false;
  if (const auto* san = certificate.GetExtensions().Find<TJxCertSubjectAlternativeNameExtension>()) {
    for (int i = 0; i < san->Names().GetCount(); ++i) {
      const TJxGeneralName& g = *san->Names().GetGeneralName(i);
      TName n{FormOf(g.NameType), {}, {}, nullptr, g.NameType};
      if (n.form == TForm::Dns) {
        n.text = g.Value;
        hasDns = true;
      } else if (n.form == TForm::Address) {
        n.address = g.RawValue;
      } else if (n.form == TForm::Directory) {
        n.directory = &g.DirectoryName();
      } else if (n.form == TForm::Email) {
        n = Mailbox(g.Value);
      } else if (n.form == TForm::Uri) {
        n = UriName(g.Value);
      }
      names.push_back(std::move(n));
    }
  }
  if (endEntity && !hasDns)
    for (std::string& cn : SubjectValues(subject, "2.5.4.3"))
      if (LooksLikeHostName(cn)) names.push_back({TForm::Dns, std::move(cn), {}, nullptr, "DNSName"});
  return names;
}

struct TSubtrees {
  TJxGeneralNames permitted, excluded;
  bool readable = true;
};

void ReadSubtrees(TJxLexemInfo* node, TJxGeneralNames& into, bool& readable) {
  if (!node || node->IsNull()) return;
  for (int i = 0; i < node->GetElementCount(); ++i) {
    TJxLexemInfo* subtree = node->GetElement(i);
    TJxLexemInfo* minimum = subtree->GetItem("Minimum");
    TJxLexemInfo* maximum = subtree->GetItem("Maximum");
    if ((minimum && !minimum->IsNull() && minimum->GetAsInteger() != 0) || (maximum && !maximum->IsNull()))
      readable = false;
    auto name = std::make_unique<TJxGeneralName>();
    name->DecodeFromNode(*subtree->GetItem("Name")->ResolveChoice());
    into.Add(std::move(name));
  }
}

void ReadConstraints(const TJxCertificateExtension& extension, TSubtrees& s) {
  try {
    TJxASN1Compiler asn;
    if (!asn.Parse(asn1_NAME_CONSTRAINTS_EXTENSION_DESC, extension.Value(), TJxASN1Mode::StrictDER)) {
      s.readable = false;
      return;
    }
    ReadSubtrees(asn.GetLexem("Permitted"), s.permitted, s.readable);
    ReadSubtrees(asn.GetLexem("Excluded"), s.excluded, s.readable);
  } catch (const Exception&) {
    s.readable = false;
  }
}

bool SameForm(const TName& name, const TJxGeneralName& base) {
  return name.form == TForm::Other ? SameText(name.type, base.NameType) : FormOf(base.NameType) == name.form;
}

// What one CA's constraints say of one certificate's names.
void CheckNames(const std::vector<TName>& names, const TSubtrees& c, bool critical, TJxCertificateStatusSet& status) {
  for (const TName& name : names) {
    bool anyOfForm = false, anyPermittedOfForm = false, permitted = false, excluded = false, unprocessed = false;
    for (int i = 0; i < c.permitted.GetCount(); ++i) {
      const TJxGeneralName& base = *c.permitted.GetGeneralName(i);
      if (!SameForm(name, base)) continue;
      if (name.form == TForm::Other) {
        unprocessed = true;
        continue;
      }
      anyOfForm = anyPermittedOfForm = true;
      permitted = permitted || (name.readable && Within(name, base));
    }
    for (int i = 0; i < c.excluded.GetCount(); ++i) {
      const TJxGeneralName& base = *c.excluded.GetGeneralName(i);
      if (!SameForm(name, base)) continue;
      if (name.form == TForm::Other) {
        unprocessed = true;
        continue;
      }
      anyOfForm = true;
      excluded = excluded || (name.readable && Within(name, base));
    }
    if ((anyPermittedOfForm && !permitted) || excluded || (anyOfForm && !name.readable))
      status |= StatusBit(csInvalidSubjectName);
    if (unprocessed && critical) status |= StatusBit(csUnknownCriticalExtension);
  }
}

}  // namespace

bool IsNameConstraintsExtension(const TJxCertificateExtension& extension) {
  return extension.OId().Value() == kNameConstraintsOID;
}

void CheckNameConstraints(const std::vector<TJxCertificate*>& certificates, TJxCertificateStatusSet& status) {
  const size_t n = certificates.size();
  for (size_t j = 1; j < n; ++j) {
    TJxExtensions* extensions = nullptr;
    try {
      extensions = &certificates[j]->GetExtensions();
    } catch (const EJxError&) {
      continue;  // already refused as an extension that cannot be read
    }
    for (int e = 0; e < extensions->GetCount(); ++e) {
      const TJxCertificateExtension& extension = *extensions->GetExtension(e);
      if (!IsNameConstraintsExtension(extension)) continue;
      TSubtrees constraints;
      ReadConstraints(extension, constraints);
      if (!constraints.readable) {
        status |= StatusBit(csInvalidSubjectName);
        continue;
      }
      for (size_t k = 0; k < j; ++k) {
        if (k > 0 && certificates[k]->IsSelfIssued()) continue;
        try {
          CheckNames(NamesOf(*certificates[k], k == 0), constraints, extension.Critical(), status);
        } catch (const EJxError&) {
          status |= StatusBit(csInvalidSubjectName);
        }
      }
    }
  }
}

}  // namespace zq
