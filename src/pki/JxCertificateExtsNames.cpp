// Distinguished and general names (see the header).
#include "pki/JxCertificateExtsNames.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "crypto/JxOidNames.h"
#include "support/Collation.h"
#include "support/NumText.h"

namespace zq {

namespace {

struct TShortName {
  const char* Oid;
  const char* Key;
};

// The X.500 keys names are written with (RFC 4514, and S and E where the
// library's subject lists have always used them).
constexpr TShortName kShortNames[] = {
    {"2.5.4.3", "CN"},          {"2.5.4.4", "SN"},  {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},           {"2.5.4.8", "S"},   {"2.5.4.9", "STREET"},       {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},         {"2.5.4.12", "T"},  {"2.5.4.42", "G"},           {"2.5.4.43", "I"},
    {"2.5.4.46", "DNQUALIFIER"}, {"1.2.840.113549.1.9.1", "E"},
    {"0.9.2342.19200300.100.1.25", "DC"}, {"0.9.2342.19200300.100.1.1", "UID"},
};

const char* ShortKey(std::string_view oid) {
  for (const auto& s : kShortNames)
    if (oid == s.Oid) return s.Key;
  return nullptr;
}

bool AttributeMatches(const TJxASN1Attribute& a, std::string_view nameOrOId) {
  const TJxOId& oid = a.OId();
  if (SameTextAscii(oid.Value(), nameOrOId)) return true;
  if (const char* key = ShortKey(oid.Value()); key && SameTextAscii(key, nameOrOId)) return true;
  return SameTextAscii(oid.GetDisplayName(), nameOrOId);
}

// --- RFC 4518 preparation of string values -------------------------------------

// Strict decoding of a character-string value into code points; false for
// bytes that are not well-formed in their type (compared as bytes then).
bool DecodeCodePoints(TJxASN1DataType kind, const TBytes& v, std::u32string& out) {
  // Cleared here but filled as the loop goes, so after a false return it may hold the start of the
  // value and must not be used.
  out.clear();
  switch (kind) {
    case dtUTF8String:
      for (size_t i = 0; i < v.size();) {
        const uint8_t b = v[i];
        char32_t cp;
        size_t n;
        if (b < 0x80) {
          cp = b;
          n = 1;
        } else if ((b & 0xE0) == 0xC0) {
          // The lead byte gives the sequence length and its own payload bits; each continuation
          // byte then adds six bits. C3 89 starts with 3 and becomes (3 << 6) | 9 = 0xC9.
          cp = b & 0x1F;
          n = 2;
        } else if ((b & 0xF0) == 0xE0) {
          cp = b & 0x0F;
          n = 3;
        } else if ((b & 0xF8) == 0xF0) {
          cp = b & 0x07;
          n = 4;
        } else {
          return false;
        }
        // A sequence cut off by the end of the value is rejected before its continuation bytes are
        // read.
        if (i + n > v.size()) return false;
        for (size_t k = 1; k < n; ++k) {
          if ((v[i + k] & 0xC0) != 0x80) return false;
          cp = (cp << 6) | (v[i + k] & 0x3F);
        }
        // Smallest code point that needs n bytes, indexed by n; the first two entries are fillers,
        // as one byte has no lower limit. It rejects overlong forms: C0 80 decodes to 0, which is
        // below 0x80. Without it one character could have several accepted encodings.
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += n;
      }
      return true;
    case dtBMPString:
      if (v.size() % 2) return false;
      for (size_t i = 0; i < v.size(); i += 2) {
        const char32_t cp = (char32_t(v[i]) << 8) | v[i + 1];
        // Surrogates are refused rather than paired, so a BMPString holds only characters below
        // 0x10000, two bytes each, high byte first.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        out.push_back(cp);
      }
      return true;
    case dtUniversalString:
      if (v.size() % 4) return false;
      for (size_t i = 0; i < v.size(); i += 4) {
        // Each byte is widened before the shift, so a top byte of 0x80 or more does not overflow a
        // signed int and simply fails the range test below.
        const char32_t cp = (char32_t(v[i]) << 24) | (char32_t(v[i + 1]) << 16) | (char32_t(v[i + 2]) << 8) | v[i + 3];
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
      }
      return true;
    case dtTeletexString:
      // Taken as Latin-1, as certificates in the wild use it.
      for (uint8_t b : v) out.push_back(b);
      return true;
    case dtPrintableString:
    case dtIA5String:
    case dtVisibleString:
    case dtNumericString:
      for (uint8_t b : v) {
        // Only the seven-bit limit is enforced; the narrower alphabets of PrintableString and
        // NumericString are not checked here.
        if (b >= 0x80) return false;
        out.push_back(b);
      }
      return true;
    default:
      // Any other data type has no text form, so its values can be equal only through
      // IsEqualValue.
      return false;
  }
}

// What happens to a code point in the prepared text: copied, removed without leaving a gap, or
// treated as a space.
enum class TMap { Keep, Drop, Space };

// RFC 4518 section 2.2 (the mapping step).
TMap MapCodePoint(char32_t c) {
  // Tab, the line breaks and U+0085 separate words, so they become spaces, unlike the other
  // control characters, which vanish on the next line.
  if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return TMap::Space;
  if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x84) || (c >= 0x86 && c <= 0x9F)) return TMap::Drop;
  switch (c) {
    case 0xAD: case 0x1806: case 0x034F: case 0xFFFC: case 0x200B: case 0x06DD: case 0x070F: case 0x180E:
    case 0xFEFF:
      return TMap::Drop;
    case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000: case 0x2028: case 0x2029:
      return TMap::Space;
    default:
      break;
  }
  if ((c >= 0x180B && c <= 0x180D) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x200C && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2063) || (c >= 0x206A && c <= 0x206F) ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
      (c >= 0xE0020 && c <= 0xE007F))
    return TMap::Drop;
  // Stops at U+200A because U+200B to U+200F were already dropped above: they have no width and
  // must not split a word.
  if (c >= 0x2000 && c <= 0x200A) return TMap::Space;
  return TMap::Keep;
}

// The comparison form of a value: prepared and upper-cased text for the
// character-string types, nothing for the others.
std::optional<std::u16string> PreparedText(const TJxASN1Attribute& a) {
  std::u32string cps;
  // Malformed text gives no value, which is different from an empty text: an empty or all-space
  // string is prepared to "" and can equal another such string.
  if (!DecodeCodePoints(a.DataType(), a.Value(), cps)) return std::nullopt;
  std::u32string mapped;
  mapped.reserve(cps.size());
  for (char32_t c : cps) {
    switch (MapCodePoint(c)) {
      case TMap::Drop:
        // Nothing is added, so spaces on both sides of a dropped character still meet and collapse
        // into one.
        break;
      case TMap::Space:
        // Insignificant space handling: one space between words, none at
        // either end.
        if (!mapped.empty() && mapped.back() != U' ') mapped.push_back(U' ');
        break;
      case TMap::Keep:
        mapped.push_back(c);
        break;
    }
  }
  while (!mapped.empty() && mapped.back() == U' ') mapped.pop_back();
  std::u16string w;
  w.reserve(mapped.size());
  for (char32_t c : mapped) {
    // UpperCaseUtf16 takes UTF-16, so code points from 0x10000 up are split into a surrogate pair.
    // U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D and 0xDE00. Decoding has
    // already excluded lone surrogates and values above 0x10FFFF, so both halves stay in range.
    if (c < 0x10000) {
      w.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      w.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return UpperCaseUtf16(w);
}

// Tries the attributes' own equality first and prepares text only when that fails. A
// PrintableString "Foo  Bar" and a UTF8String "foo bar" both prepare to "FOO BAR" and are equal.
// If either value has no prepared form, the first test was the final answer.
bool SameAttributeValue(const TJxASN1Attribute& a, const TJxASN1Attribute& b) {
  if (a.IsEqualValue(b)) return true;
  const auto ta = PreparedText(a);
  if (!ta) return false;
  const auto tb = PreparedText(b);
  return tb && *ta == *tb;
}

}  // namespace

std::string NameAttributeDisplayName(const TJxOId& oid) {
  if (const char* key = ShortKey(oid.Value())) return key;
  return oid.GetDisplayName();
}

// --- TJxRelativeDistinguishedName -------------------------------------------------

TJxRelativeDistinguishedName::TJxRelativeDistinguishedName() : attributes_(std::make_unique<TJxASN1Attributes>()) {}
TJxRelativeDistinguishedName::~TJxRelativeDistinguishedName() = default;

std::unique_ptr<TJxPersistent> TJxRelativeDistinguishedName::Clone() const {
  auto copy = std::make_unique<TJxRelativeDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TJxRelativeDistinguishedName::Assign(const TJxPersistent* source) {
  // The class test must come before the cast below, which does not check the type itself.
  if (!IsClassOf<TJxRelativeDistinguishedName>(source)) AssignError(source);
  if (source == this) return;
  attributes_->Assign(static_cast<const TJxRelativeDistinguishedName*>(source)->attributes_.get());
}

// Replaces the attributes. A null node or one that is null in the data leaves the RDN empty, and
// TJxDistinguishedName relies on this when it passes on the result of FindLexem untested.
void TJxRelativeDistinguishedName::DecodeFromNode(TJxLexemInfo* node) {
  attributes_->Clear();
  if (!node || node->IsNull()) return;
  for (int i = 0; i < node->GetElementCount(); ++i) {
    TJxLexemInfo* attr = node->GetElement(i);
    attributes_->Add(TJxASN1Attribute::FromNode(attr->GetItem("AttrType")->GetAsOID(), *attr->GetItem("AttrValue")));
  }
}

// Builds the set from a compiled format: the element count is fixed first, then each slot receives
// a ready-made encoding. The format failing to compile raises seWrongDataFormat.
TBytes TJxRelativeDistinguishedName::Encode() const {
  TJxASN1Compiler compiler;
  if (!compiler.Compile(asn1_RDN_FORMAT)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo* root = compiler.GetRoot();
  const int count = GetCount();
  root->SetElementCount(count);
  // With no elements to fill in, the root is given empty content explicitly.
  if (count == 0) root->SetAsBytes(TBytes());
  // The attribute's own encoding is wrapped in an element with tag 0x30, a DER SEQUENCE, before it
  // is placed in the slot.
  for (int i = 0; i < count; ++i)
    root->GetElement(i)->GetItem("Attr")->SetEncodedValue(
        TJxASN1Writer::WriteElement(0x30, attributes_->GetAttribute(i)->Encode()));
  return compiler.Encode();
}

std::string TJxRelativeDistinguishedName::GetValue(int index) const {
  return attributes_->GetAttribute(index)->GetValueAsString();
}

// Returns the first match, or -1; a later attribute of the same type in this RDN is not reported.
int TJxRelativeDistinguishedName::IndexOf(std::string_view nameOrOId) const {
  for (int i = 0; i < GetCount(); ++i)
    if (AttributeMatches(*attributes_->GetAttribute(i), nameOrOId)) return i;
  return -1;
}

// With equal counts, pairing each attribute with an unused partner is enough to prove the sets
// equal, whatever their order. Marking partners as used matters for duplicates: {CN=a, CN=a}
// against {CN=a, CN=b} pairs the first CN=a, then finds nothing left for the second.
bool TJxRelativeDistinguishedName::IsEqual(const TJxRelativeDistinguishedName* other) const {
  if (!other || other->GetCount() != GetCount()) return false;
  // A set: every attribute of this RDN takes a distinct partner of the
  // other with the same type and an equal value.
  std::vector<bool> used(static_cast<size_t>(GetCount()), false);
  for (int i = 0; i < GetCount(); ++i) {
    const TJxASN1Attribute& a = *attributes_->GetAttribute(i);
    bool found = false;
    for (int j = 0; j < other->GetCount() && !found; ++j) {
      if (used[static_cast<size_t>(j)]) continue;
      const TJxASN1Attribute& b = *other->attributes_->GetAttribute(j);
      // The types are compared by OID first, so values are prepared only for attributes that could
      // match.
      if (a.OId().Value() == b.OId().Value() && SameAttributeValue(a, b)) {
        used[static_cast<size_t>(j)] = true;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string TJxRelativeDistinguishedName::GetText() const {
  std::string text;
  for (int i = 0; i < GetCount(); ++i) {
    const TJxASN1Attribute& a = *attributes_->GetAttribute(i);
    if (i) text += ", ";
    text += NameAttributeDisplayName(a.OId());
    text += '=';
    text += a.GetValueAsString();
  }
  return text;
}

// --- TJxDistinguishedName -------------------------------------------------------

TJxDistinguishedName::TJxDistinguishedName() = default;
TJxDistinguishedName::~TJxDistinguishedName() = default;

std::unique_ptr<TJxPersistent> TJxDistinguishedName::Clone() const {
  auto copy = std::make_unique<TJxDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TJxDistinguishedName::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxDistinguishedName>(source)) AssignError(source);
  // Without this test, assigning a name to itself would clear the source before it is copied.
  if (source == this) return;
  const auto* other = static_cast<const TJxDistinguishedName*>(source);
  rdns_.Clear();
  for (int i = 0; i < other->GetCount(); ++i) {
    auto copy = std::make_unique<TJxRelativeDistinguishedName>();
    // RDNs are deep copies, so later changes to either name do not reach the other.
    copy->Assign(other->GetRDN(i));
    rdns_.Add(std::move(copy));
  }
}

void TJxDistinguishedName::DecodeFromNode(TJxLexemInfo* node) {
  rdns_.Clear();
  if (!node || node->IsNull()) return;
  for (int i = 0; i < node->GetElementCount(); ++i) {
    auto rdn = std::make_unique<TJxRelativeDistinguishedName>();
    rdn->DecodeFromNode(node->GetElement(i)->FindLexem("Attrs"));
    rdns_.Add(std::move(rdn));
  }
}

// Parses a range of bytes as strict DER. Parse failures, whether returned or raised as EJxError,
// give false and leave the current name untouched, since it is replaced only after a successful
// parse. Errors raised while the attributes are then built are not caught here.
bool TJxDistinguishedName::Decode(const TBytes& bytes, int64_t offset, int64_t count) {
  TJxASN1Compiler compiler;
  try {
    if (!compiler.ParseRange(asn1_DISTINGUISHED_NAMES, bytes, offset, count, TJxASN1Mode::StrictDER)) return false;
  } catch (const EJxError&) {
    return false;
  }
  DecodeFromNode(compiler.GetLexem("Names"));
  return true;
}

TBytes TJxDistinguishedName::Encode() const {
  TJxASN1Compiler compiler;
  if (!compiler.Compile(asn1_DISTINGUISHED_NAME_FORMAT)) throw EJxError(seWrongDataFormat);
  TJxLexemInfo* root = compiler.GetRoot();
  const int count = GetCount();
  root->SetElementCount(count);
  if (count == 0) root->SetAsBytes(TBytes());
  // Each RDN encodes itself and the result goes in whole, in list order, which is significant in a
  // distinguished name.
  for (int i = 0; i < count; ++i) root->GetElement(i)->FindLexem("Attrs")->SetEncodedValue(GetRDN(i)->Encode());
  return compiler.Encode();
}

void TJxDistinguishedName::Clear() { rdns_.Clear(); }

// Takes ownership of the attribute and appends it as an RDN of its own; it never joins an existing
// RDN. A null pointer raises seInvalidInputArgs.
void TJxDistinguishedName::AddRDN(std::unique_ptr<TJxASN1Attribute> attribute) {
  if (!attribute) throw EJxError(seInvalidInputArgs);
  auto rdn = std::make_unique<TJxRelativeDistinguishedName>();
  rdn->Attributes().Add(std::move(attribute));
  rdns_.Add(std::move(rdn));
}

// Counts attributes, not RDNs. The total is larger than GetCount when an RDN has several
// attributes, and it bounds the indexes that GetValue accepts.
int TJxDistinguishedName::GetAttributeCount() const {
  int total = 0;
  for (int i = 0; i < GetCount(); ++i) total += GetRDN(i)->GetCount();
  return total;
}

// The result is a position in the flat sequence of attributes across all RDNs, the numbering
// GetValue uses, not an RDN index. With RDNs of 2 and 1 attributes, a match in the second gives 2
// + 0 = 2.
int TJxDistinguishedName::IndexOf(std::string_view nameOrOId) const {
  int base = 0;
  for (int i = 0; i < GetCount(); ++i) {
    const TJxRelativeDistinguishedName* rdn = GetRDN(i);
    const int k = rdn->IndexOf(nameOrOId);
    if (k >= 0) return base + k;
    base += rdn->GetCount();
  }
  return -1;
}

std::string TJxDistinguishedName::GetValue(int index) const {
  // Walks the flat index down through the RDNs. With RDNs of 2 and 1 attributes, index 2 passes
  // the first, leaves 0 and reads the first attribute of the second. A negative index skips the
  // walk.
  int rest = index;
  if (rest >= 0) {
    for (int i = 0; i < GetCount(); ++i) {
      const TJxRelativeDistinguishedName* rdn = GetRDN(i);
      if (rest < rdn->GetCount()) return rdn->GetValue(rest);
      rest -= rdn->GetCount();
    }
  }
  throw Exception(Format("List index out of bounds (%d)", {index < 0 ? index : rest}));
}

// Gives the first matching value in RDN order. Unlike IndexOf, a missing attribute raises
// seDistinguishedNameNotFound, so callers for whom it is optional should ask IndexOf first.
std::string TJxDistinguishedName::GetValueByOId(std::string_view nameOrOId) const {
  for (int i = 0; i < GetCount(); ++i) {
    const TJxRelativeDistinguishedName* rdn = GetRDN(i);
    const int k = rdn->IndexOf(nameOrOId);
    if (k >= 0) return rdn->GetValue(k);
  }
  throw EJxError(JxErrorMessage(seDistinguishedNameNotFound), {nameOrOId}, seDistinguishedNameNotFound);
}

// RDNs are compared position by position, so the same RDNs in another order make a different name;
// only the attributes inside one RDN may change places.
bool TJxDistinguishedName::IsEqual(const TJxDistinguishedName* other) const {
  if (!other || other->GetCount() != GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (!GetRDN(i)->IsEqual(other->GetRDN(i))) return false;
  return true;
}

// RDNs are separated by "; " and attributes within one RDN by ", ", so the grouping stays visible:
// "CN=a, OU=b; O=c" is two RDNs.
std::string TJxDistinguishedName::GetText() const {
  std::string text;
  for (int i = 0; i < GetCount(); ++i) {
    if (i) text += "; ";
    text += GetRDN(i)->GetText();
  }
  return text;
}

// --- TJxGeneralName ---------------------------------------------------------------

TJxGeneralName::TJxGeneralName() : directoryName_(std::make_unique<TJxDistinguishedName>()) {}

// Fills only the type and the text; the directory name starts empty and is not parsed from the
// value.
TJxGeneralName::TJxGeneralName(std::string nameType, std::string value)
    : NameType(std::move(nameType)), Value(std::move(value)), directoryName_(std::make_unique<TJxDistinguishedName>()) {}

TJxGeneralName::~TJxGeneralName() = default;

std::unique_ptr<TJxPersistent> TJxGeneralName::Clone() const {
  auto copy = std::make_unique<TJxGeneralName>();
  copy->Assign(this);
  return copy;
}

void TJxGeneralName::Assign(const TJxPersistent* source) {
  if (!IsClassOf<TJxGeneralName>(source)) AssignError(source);
  if (source == this) return;
  const auto* other = static_cast<const TJxGeneralName*>(source);
  NameType = other->NameType;
  Value = other->Value;
  RawValue = other->RawValue;
  directoryName_->Assign(other->directoryName_.get());
}

void TJxGeneralName::DecodeFromNode(TJxLexemInfo& node) {
  // The name of the chosen node becomes the type, and it selects the decoding below as well as the
  // text form and the comparison later.
  NameType = std::string(node.GetName());
  // Cleared for reuse of the object: not every branch below sets these, and data from an earlier
  // decode would otherwise remain.
  RawValue.clear();
  directoryName_->Clear();
  // An absent or null part becomes empty text but the "=" is still written, so an EdiPartyName
  // without a NameAssigner reads "=party".
  auto text = [](TJxLexemInfo* n) { return n && !n->IsNull() ? n->ResolveChoice()->GetAsString() : std::string(); };
  if (SameTextAscii(NameType, "OtherName")) {
    Value = text(node.FindInside("TypeId")) + "=" + text(node.FindInside("Value"));
  } else if (SameTextAscii(NameType, "DirectoryName")) {
    directoryName_->DecodeFromNode(&node);
    Value = directoryName_->GetText();
  } else if (SameTextAscii(NameType, "EdiPartyName")) {
    Value = text(node.FindInside("NameAssigner")) + "=" + text(node.FindInside("PartyName"));
  } else {
    Value = node.GetAsString();
    if (SameTextAscii(NameType, "IPAddress")) {
      // The address octets are kept beside the text, so they can be used without parsing Value
      // back.
      const auto content = node.Content();
      RawValue.assign(content.begin(), content.end());
    }
  }
}

std::string TJxGeneralName::GetText() const {
  // A name without a type is shown as its bare value, with no separator.
  if (NameType.empty()) return Value;
  if (SameTextAscii(NameType, "DirectoryName")) return "Directory Address: " + Value;
  if (SameTextAscii(NameType, "OtherName") || SameTextAscii(NameType, "EdiPartyName") ||
      SameTextAscii(NameType, "Relative Name"))
    return NameType + ": " + Value;
  return NameType + "=" + Value;
}

// Two directory names are compared by structure, so differences in string type, case or spacing
// that attribute comparison ignores do not matter here either. Other pairs compare their Value
// texts.
bool TJxGeneralName::IsEqual(const TJxGeneralName* other) const {
  if (!other) return false;
  if (SameTextAscii(NameType, "DirectoryName") && SameTextAscii(other->NameType, "DirectoryName"))
    return directoryName_->IsEqual(other->directoryName_.get());
  return SameTextAscii(Value, other->Value);
}

bool TJxGeneralName::HasDirectoryName(const TJxDistinguishedName* name) const {
  return name && directoryName_->IsEqual(name);
}

// --- TJxGeneralNames --------------------------------------------------------------

void TJxGeneralNames::DecodeFromNode(TJxLexemInfo* node) {
  // Names are added to those already held, so one list can collect from several nodes; a caller
  // that wants only this node's names must clear it first. A null node adds nothing.
  if (!node || node->IsNull()) return;
  for (int i = 0; i < node->GetElementCount(); ++i) {
    auto name = std::make_unique<TJxGeneralName>();
    name->DecodeFromNode(*node->GetElement(i)->GetItem("Name"));
    Add(std::move(name));
  }
}

// Compares position by position, so equal names in a different order make unequal lists.
bool TJxGeneralNames::IsEqual(const TJxGeneralNames* other) const {
  if (!other || other->GetCount() != GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (!GetGeneralName(i)->IsEqual(other->GetGeneralName(i))) return false;
  return true;
}

// One match anywhere in the list is enough, in contrast to IsEqual; a null name matches nothing.
bool TJxGeneralNames::HasDirectoryName(const TJxDistinguishedName* name) const {
  if (!name) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (GetGeneralName(i)->HasDirectoryName(name)) return true;
  return false;
}

std::string TJxGeneralNames::GetText() const {
  std::string text;
  for (int i = 0; i < GetCount(); ++i) {
    if (i) text += "; ";
    text += GetGeneralName(i)->GetText();
  }
  return text;
}

}  // namespace zq
