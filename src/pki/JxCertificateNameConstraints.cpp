// Name constraints of a certification path (RFC 5280 4.2.1.10 and 6.1):
// the permitted and excluded subtrees that a CA's nameConstraints extension
// places on the names of every certificate below it.
//
// Invariants:
// - Names checked: the subject (a directory name, unless empty), every
//   subjectAltName entry, and, for the end entity without a DNS name in its
//   subjectAltName, each subject common name that reads as a host name (a
//   TLS client would take that name for the host).
// - Forms processed: dNSName, iPAddress, directoryName. A constraint of any
//   other form that meets a name of that form refuses the path when the
//   extension is critical (the rule for what cannot be honoured) and is
//   passed over when it is not.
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

// "example.com" holds itself and every name below it; ".example.com" only
// the names below it; an empty base holds every name.
bool DnsWithin(std::string_view name, std::string_view base) {
  if (base.empty()) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (base.front() == '.') return name.size() > base.size() && SameText(name.substr(name.size() - base.size()), base);
  if (SameText(name, base)) return true;
  return name.size() > base.size() && name[name.size() - base.size() - 1] == '.' &&
         SameText(name.substr(name.size() - base.size()), base);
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

enum class TForm : uint8_t { Dns, Address, Directory, Other };

TForm FormOf(const std::string& type) {
  if (SameText(type, "DNSName")) return TForm::Dns;
  if (SameText(type, "IPAddress")) return TForm::Address;
  if (SameText(type, "DirectoryName")) return TForm::Directory;
  return TForm::Other;
}

// One name of a certificate, of a processed form.
struct TName {
  TForm form;
  std::string text;                                // Dns
  TBytes address;                                  // Address
  const TJxDistinguishedName* directory = nullptr;  // Directory
  std::string type;                                // Other: the GeneralName type
};

bool Within(const TName& name, const TJxGeneralName& base) {
  switch (name.form) {
    case TForm::Dns: return DnsWithin(name.text, base.Value);
    case TForm::Address: return AddressWithin(name.address, base.RawValue);
    case TForm::Directory: return DirectoryWithin(*name.directory, base.DirectoryName());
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

std::vector<TName> NamesOf(TJxCertificate& certificate, bool endEntity) {
  std::vector<TName> names;
  TJxDistinguishedName& subject = certificate.GetSubjectName();
  if (subject.GetCount() > 0) names.push_back({TForm::Directory, {}, {}, &subject, {}});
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
      }
      names.push_back(std::move(n));
    }
  }
  if (endEntity && !hasDns) {
    for (int r = 0; r < subject.GetCount(); ++r) {
      const TJxRelativeDistinguishedName& rdn = *subject.GetRDN(r);
      for (int a = 0; a < rdn.GetCount(); ++a) {
        const TJxASN1Attribute& attr = *rdn.Attributes().GetAttribute(a);
        if (attr.OId().Value() != "2.5.4.3") continue;
        const std::string cn = rdn.GetValue(a);
        if (LooksLikeHostName(cn)) names.push_back({TForm::Dns, cn, {}, nullptr, "DNSName"});
      }
    }
  }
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
    bool anyPermittedOfForm = false, permitted = false, unprocessed = false;
    for (int i = 0; i < c.permitted.GetCount(); ++i) {
      const TJxGeneralName& base = *c.permitted.GetGeneralName(i);
      if (!SameForm(name, base)) continue;
      if (name.form == TForm::Other) {
        unprocessed = true;
        continue;
      }
      anyPermittedOfForm = true;
      permitted = permitted || Within(name, base);
    }
    if (anyPermittedOfForm && !permitted) status |= StatusBit(csInvalidSubjectName);
    for (int i = 0; i < c.excluded.GetCount(); ++i) {
      const TJxGeneralName& base = *c.excluded.GetGeneralName(i);
      if (!SameForm(name, base)) continue;
      if (name.form == TForm::Other) unprocessed = true;
      else if (Within(name, base)) status |= StatusBit(csInvalidSubjectName);
    }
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
