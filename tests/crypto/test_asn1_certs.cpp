// The ASN.1 engine against the system's CA bundle: every certificate parses
// as strict DER and re-encodes byte for byte through the setters alone; the
// element positions of a sample agree with `openssl asn1parse`; and a
// bounded mutation loop over real certificates (run under the sanitizers in
// CI) never gets anything but a match, a mismatch or EJxError.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>

#include "common/PemBundle.h"
#include "common/RunCommand.h"
#include "common/Vectors.h"
#include "crypto/JxASN1.h"
#include "transport/JxUtils.h"

using namespace zq;
using namespace zqtest;

namespace {

// Loaded on the first call and kept for the whole run, so the references to single certificates
// taken in the tests stay valid. An empty vector is what REQUIRE_BUNDLE treats as a missing
// bundle.
const std::vector<TBytes>& Bundle() {
  static const std::vector<TBytes> certs = LoadPemBlocks(kSystemCaBundle);
  return certs;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper. It has to come first in a test: the fuzz loop takes rng() modulo the
// bundle size, which must not be zero.
#define REQUIRE_BUNDLE() \
  if (Bundle().empty()) GTEST_SKIP() << kSystemCaBundle << " missing (package ca-certificates)"

struct CopyStats {
  int typed = 0;    // values copied through a typed setter
  int encoded = 0;  // context-tagged ANY values copied as ready DER
};

// Copies every value of a parsed tree into a freshly compiled one through
// the setters: the encoder then has to rebuild the whole certificate.
void CopyBySetters(TJxLexemInfo& from, TJxLexemInfo& to, CopyStats& st) {
  // A null node, such as an absent OPTIONAL field, stays unset in the target too; setting it would
  // add bytes the original does not have.
  if (from.IsNull()) return;
  // Null for a plain leaf. ct is used just where cf has children, which relies on both trees
  // coming from the same description.
  auto* cf = dynamic_cast<TJxComplexLexemInfo*>(&from);
  auto* ct = dynamic_cast<TJxComplexLexemInfo*>(&to);
  if (from.LexemClass() == TJxLexemClass::Array) {
    // The target has no elements until the count is set, so this must precede the GetElement calls
    // on it.
    to.SetElementCount(from.GetElementCount());
    for (int i = 0; i < from.GetElementCount(); ++i) {
      auto* ef = static_cast<TJxComplexLexemInfo*>(from.GetElement(i));
      auto* et = static_cast<TJxComplexLexemInfo*>(to.GetElement(i));
      for (int k = 0; k < ef->GetChildCount(); ++k) CopyBySetters(*ef->GetChild(k), *et->GetChild(k), st);
    }
    if (to.IsNull()) to.SetAsBytes(TBytes());  // an empty list (an empty Name)
    return;
  }
  // A constructed node has no value of its own to copy, its bytes come from its children. ANY is
  // kept out and is copied as a value below.
  if (cf && cf->GetChildCount() > 0 && from.GetDataType() != dtAny) {
    for (int k = 0; k < cf->GetChildCount(); ++k) CopyBySetters(*cf->GetChild(k), *ct->GetChild(k), st);
    return;
  }
  // Taken from the parsed side, because the target may still be an open ANY or choice with no
  // concrete type.
  const TJxASN1DataType kind = from.GetDataType();
  if (to.GetDataType() == dtAny || to.IsSimpleChoice()) {
    const TBytes enc = from.GetEncodedValue();
    // Compares the real first tag byte with the one the kind implies. A UTF8String starts with
    // 0x0C and passes; a value starting with 0xA0 does not, and its tag could not be rebuilt from
    // the kind, so the encoding goes over whole.
    if (enc.at(0) != ASN1KindTag(kind)) {  // context-tagged: held raw
      to.SetEncodedValue(enc);
      ++st.encoded;
      return;
    }
    // Fixes the open type before the typed setter below writes the value.
    to.SetDataType(kind);
  }
  ++st.typed;
  switch (kind) {
    case dtInteger: {
      const TBytes big = from.GetAsBigInteger();
      // Content octets carry their own sign, so copying them unchanged is right for a value with
      // the top bit set. big[0] needs a non-empty result; zero is expected as the single byte 0,
      // as the serial count below also assumes.
      if (big[0] & 0x80) to.SetAsBytes(from.Content());  // a negative serial number
      else to.SetAsBigInteger(big);
      break;
    }
    case dtObjectIdentifier:
      to.SetAsOID(from.GetAsOID());
      break;
    case dtBoolean:
      to.SetAsBoolean(from.GetAsBoolean());
      break;
    case dtUTCTime:
    case dtGeneralizedTime:
      to.SetAsDateTime(from.GetAsDateTime());
      break;
    case dtBit:
      // The first content byte of a BIT STRING counts unused bits, and SetAsBytes is given no such
      // count, so just 0 can be copied. A failure here returns from this call alone; the callers
      // carry on copying.
      ASSERT_EQ(from.Content()[0], 0) << "unused bits";
      to.SetAsBytes(from.GetAsBytes());
      break;
    case dtNull:
      // NULL has no content, but it still has to be marked as present.
      to.SetAsBytes(TBytes());
      break;
    default:
      // Strings go through text, so any character conversion has to come back to the same bytes.
      if (ASN1IsStringKind(kind)) to.SetAsString(from.GetAsString());
      else to.SetAsBytes(from.GetAsBytes());
  }
}

// Every node that matched an element: (offset, header, length) of the
// elements openssl lists, by offset.
struct Element {
  // Size of the tag and length octets, openssl's "hl="; the length below is the content alone, its
  // "l=".
  int header;
  int64_t length;
  std::string name;
};

// Flattens the tree, parents before children. The pointers lead into the compiler's tree, so the
// compiler must outlive the list.
void CollectNodes(const TJxLexemInfo& n, std::vector<const TJxLexemInfo*>& out) {
  if (n.IsNull()) return;
  const auto* c = dynamic_cast<const TJxComplexLexemInfo*>(&n);
  // A choice is encoded as its chosen alternative, so listing both would check one element twice,
  // once under a type that OpensslName cannot name.
  if (n.LexemClass() != TJxLexemClass::Root && n.GetDataType() != dtChoice) out.push_back(&n);
  if (!c) return;
  if (n.LexemClass() == TJxLexemClass::Array || n.LexemClass() == TJxLexemClass::Root) {
    for (int i = 0; i < n.GetElementCount(); ++i) {
      const auto* e = static_cast<const TJxComplexLexemInfo*>(n.GetElement(i));
      for (int k = 0; k < e->GetChildCount(); ++k) CollectNodes(*e->GetChild(k), out);
    }
    // A list is finished here. The root goes on, since it may hold elements, as with the extension
    // list, or children, as with a certificate.
    if (n.LexemClass() != TJxLexemClass::Root) return;
  }
  if (n.GetDataType() == dtChoice) {
    // A negative index means no alternative was chosen, and there is nothing to follow.
    if (c->GetChosen() >= 0) CollectNodes(*c->GetChild(c->GetChosen()), out);
    return;
  }
  for (int k = 0; k < c->GetChildCount(); ++k) CollectNodes(*c->GetChild(k), out);
}

std::string OpensslName(TJxASN1DataType kind) {
  switch (kind) {
    case dtSequence: return "SEQUENCE";
    case dtSet: return "SET";
    case dtInteger: return "INTEGER";
    case dtObjectIdentifier: return "OBJECT";
    case dtBit: return "BIT STRING";
    case dtOctetString: return "OCTET STRING";
    case dtNull: return "NULL";
    case dtBoolean: return "BOOLEAN";
    case dtUTCTime: return "UTCTIME";
    case dtGeneralizedTime: return "GENERALIZEDTIME";
    case dtPrintableString: return "PRINTABLESTRING";
    case dtUTF8String: return "UTF8STRING";
    case dtIA5String: return "IA5STRING";
    case dtTeletexString: return "T61STRING";
    case dtBMPString: return "BMPSTRING";
    case dtUniversalString: return "UNIVERSALSTRING";
    // An unmapped kind gives a name openssl does not print, so it shows up as a failed comparison.
    default: return "?";
  }
}

}  // namespace

TEST(ASN1Certificates, BundleParsesStrictAndReencodesThroughSetters) {
  REQUIRE_BUNDLE();
  CopyStats st;
  int serialZero = 0;
  for (size_t i = 0; i < Bundle().size(); ++i) {
    const TBytes& der = Bundle()[i];
    SCOPED_TRACE("certificate " + std::to_string(i));
    TJxASN1Compiler parsed;
    ASSERT_TRUE(parsed.Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER));
    if (parsed.GetLexem("SerialNumber")->GetAsBigInteger() == TBytes{0}) ++serialZero;
    TJxASN1Compiler fresh;
    // Built from the description alone, so the bytes encoded below can come from nowhere but the
    // setters.
    fresh.Compile(asn1_CERTIFICATE_DESC);
    CopyBySetters(*parsed.GetRoot(), *fresh.GetRoot(), st);
    EXPECT_EQ(fresh.Encode(), der);
    // Every extension value parses on its own through its node's encoding.
    TJxLexemInfo* exts = parsed.GetLexem("Extensions");
    // Extensions are optional, and a version 1 certificate has none.
    if (!exts->IsNull()) {
      TJxASN1Compiler list;
      ASSERT_TRUE(list.Parse(asn1_EXTENSIONS_DESC, exts->GetEncodedValue(), TJxASN1Mode::StrictDER));
      EXPECT_EQ(list.GetRoot()->GetElementCount(), exts->GetElementCount());
    }
  }
  EXPECT_GT(st.typed, 1000);
  std::printf("[          ] %zu certificates, %d values through typed setters, %d raw, %d with serial 0\n",
              Bundle().size(), st.typed, st.encoded, serialZero);
}

TEST(ASN1Certificates, ElementPositionsAgreeWithOpenssl) {
  REQUIRE_BUNDLE();
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  // For "4:d=1  hl=4 l= 500 cons: SEQUENCE" the groups give offset 4, header 4, length 500 and
  // name SEQUENCE; the last, optional group takes a printed value after the colon.
  const std::regex line(R"(^\s*(\d+):d=\s*\d+\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s*(.*?)\s*(:.*)?$)");
  // 140 certificates give a step of 23 and so 7 samples, 0 to 138. The minimum of 1 keeps the loop
  // moving when there are fewer than 6.
  const size_t step = std::max<size_t>(1, Bundle().size() / 6);
  int compared = 0;
  for (size_t i = 0; i < Bundle().size(); i += step) {
    const TBytes& der = Bundle()[i];
    const std::string file = dir.File("c" + std::to_string(i) + ".der");
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(der.data(), 1, der.size(), f);
    // Flushes the buffered bytes before openssl opens the file.
    fclose(f);
    const CommandResult r = RunCommand("openssl asn1parse -inform DER -in " + file);
    ASSERT_EQ(r.status, 0);
    std::map<int64_t, Element> ssl;
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      std::string name = m[5];
      name = name.substr(0, name.find("  "));  // before openssl's "[HEX DUMP]" and padding
      ssl[std::stoll(m[1])] = {std::stoi(m[2]), std::stoll(m[3]), name};
    }
    TJxASN1Compiler c;
    ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, der, TJxASN1Mode::StrictDER));
    std::vector<const TJxLexemInfo*> nodes;
    CollectNodes(*c.Tree(), nodes);
    for (const TJxLexemInfo* n : nodes) {
      if (n->GetHeaderLength() == 0) continue;  // a list element: no element of its own
      const int outer = n->GetOuterHeaderLength();
      // An explicit tag puts two headers before the content, which openssl lists as two elements.
      // A version field A0 03 02 01 02 at offset 8 has outer 2 and inner 10; of its 4 header
      // bytes, 2 belong to the INTEGER.
      const int64_t inner = n->GetOffset() + outer;
      SCOPED_TRACE(std::string(n->GetName()) + " at " + std::to_string(n->GetOffset()));
      // Checked first because operator[] on the map would quietly insert an empty entry for a
      // missing offset.
      ASSERT_TRUE(ssl.count(n->GetOffset()));
      ASSERT_TRUE(ssl.count(inner));
      if (outer) {
        EXPECT_EQ(ssl[n->GetOffset()].header, outer);
        EXPECT_EQ(ssl[n->GetOffset()].name.rfind("cont [", 0), 0u);
      }
      const Element& e = ssl[inner];
      EXPECT_EQ(e.header, n->GetHeaderLength() - outer);
      EXPECT_EQ(e.length, n->GetLength());
      // An implicit tag replaces the type's own, so openssl can show just the context tag.
      if (n->IsImplicit()) {
        EXPECT_EQ(e.name.rfind("cont [", 0), 0u) << e.name;
      } else {
        EXPECT_EQ(e.name, OpensslName(n->GetDataType()));
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

// Bit flips, byte changes, truncation and insertion on real certificates,
// parsed in all three modes; getters run on whatever matched.
TEST(ASN1Certificates, MutationFuzzNeverCrashes) {
  REQUIRE_BUNDLE();
  // A fixed seed, used through plain modulo, repeats the same mutations for the same bundle, so a
  // failure can be reproduced.
  std::mt19937 rng(20240531);
  const TJxASN1Description descs[] = {asn1_CERTIFICATE_DESC, asn1_PARTIAL_CERTIFICATE_LIST_DESC,
                                      asn1_SIGNED_DATA_DESC, asn1_EC_DOMAIN_PARAMS_DESC};
  const TJxASN1Mode modes[] = {TJxASN1Mode::Lenient, TJxASN1Mode::StrictDER, TJxASN1Mode::BER};
  int matched = 0, raised = 0, runs = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    TBytes d = Bundle()[rng() % Bundle().size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Truncation at position 0 empties the buffer, and the next edit would then take a remainder
    // by zero.
    for (int e = 0; e < edits && !d.empty(); ++e) {
      const size_t at = rng() % d.size();
      switch (rng() % 5) {
        case 0: d[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: d[at] = static_cast<uint8_t>(rng()); break;
        case 2: d.resize(at); break;
        case 3: d.insert(d.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        // Gives 0x80 to 0x89: the indefinite form, then long forms claiming 1 to 9 length octets,
        // the last wider than 64 bits.
        default: d[at] = static_cast<uint8_t>(0x80 | (rng() % 0x0A)); break;  // a length form
      }
    }
    for (TJxASN1Description desc : descs)
      for (TJxASN1Mode mode : modes) {
        ++runs;
        TJxASN1Compiler c;
        try {
          if (!c.Parse(desc, d, mode)) continue;
          ++matched;
          std::vector<const TJxLexemInfo*> nodes;
          CollectNodes(*c.Tree(), nodes);
          for (const TJxLexemInfo* n : nodes) {
            // An error from one node's getters must neither stop the walk nor count as a failed
            // parse. Any other exception type escapes both handlers and fails the test.
            try {
              (void)n->GetAsString();
              (void)n->GetEncodedValue();
            } catch (const EJxError&) {
            }
          }
        } catch (const EJxError&) {
          ++raised;
        }
      }
  }
  // Both outcomes have to occur, or the mutations would be too weak or too destructive to exercise
  // the parser.
  EXPECT_GT(matched, 0);
  EXPECT_GT(raised, 0);
  std::printf("[          ] %d parses: %d matched, %d raised\n", runs, matched, raised);
}
