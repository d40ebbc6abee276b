// Matching DER/BER input against a compiled tree, and the two-pass DER
// encoder (see JxASN1.h for the modes and the engine's invariants).
//
// Matching reads identifier and length octets only (and the content of
// fixed OIDs, and every OID in StrictDER); nodes record where their element
// lies. Children of a structure are taken in order: an OPTIONAL child whose
// tag does not fit the element at hand is skipped, a required one fails the
// match; an untagged ANY takes whatever comes; a CHOICE takes the element
// one of its alternatives fits (an exact tag first, then a simple choice or
// nested CHOICE, then an untagged ANY).
//
// Every position is checked against the end of the range it belongs to
// before it is read; recursion carries the nesting depth and stops at
// kJxASN1MaxDepth.
//
// Encoding sizes the whole output bottom-up first (each node keeps its
// content and total size), then writes every byte once into one buffer.
#include <algorithm>

#include "crypto/JxASN1.h"
#include "support/ByteIO.h"
#include "transport/JxUtils.h"

namespace zq {

namespace asn1detail {

int LengthSize(uint64_t n) {
  if (n < 0x80) return 1;
  int k = 0;
  while (n) ++k, n >>= 8;
  return 1 + k;
}

void AppendLength(TBytes& out, uint64_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  const int k = LengthSize(n) - 1;
  out.push_back(static_cast<uint8_t>(0x80 + k));
  for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

}  // namespace asn1detail

namespace {

[[noreturn]] void Malformed() { throw EJxError(seWrongDataFormat); }

struct TTlv {
  int64_t start = 0;
  uint8_t tag = 0;
  int32_t header = 0;
  int64_t length = 0;  // content octets; for the indefinite form: to the end of the range
  bool indefinite = false;
  bool Constructed() const { return (tag & 0x20) != 0; }
  bool Universal() const { return (tag & 0xC0) == 0; }
  int64_t ContentStart() const { return start + header; }
};

// String kinds BER may send in chunks (constructed form).
bool IsChunkable(TJxASN1DataType k) { return k == dtBit || k == dtOctetString || ASN1IsStringKind(k); }

bool IsComplex(const TJxLexemInfo& n) {
  const auto c = n.LexemClass();
  return c != TJxLexemClass::Plain && c != TJxLexemClass::Oid;
}

}  // namespace

class TJxASN1Matcher {
 public:
  TJxASN1Matcher(TJxRootLexemInfo& root, int64_t maxJoined)
      : root_(root), strict_(root.mode_ == TJxASN1Mode::StrictDER), ber_(root.mode_ == TJxASN1Mode::BER),
        maxJoined_(maxJoined) {}

  bool Run() {
    const Buffer& b = root_.dataStream_;
    root_.elements_.clear();
    root_.offset_ = 0;
    root_.headerLength_ = 0;
    root_.length_ = static_cast<int64_t>(b->size());
    root_.src_ = b;
    int64_t end = 0;
    if (!MatchChildren(root_, b, 0, root_.length_, false, 0, false, end)) return false;
    if (strict_ && end < root_.length_) Malformed();  // trailing bytes
    root_.flags_ &= static_cast<uint8_t>(~lfNull);
    return true;
  }

 private:
  using Buffer = std::shared_ptr<const TBytes>;
  enum class TRead { Ok, TooLong };

  static const uint8_t* Data(const Buffer& b) { return b->data(); }

  static bool AtEndOfContents(const Buffer& b, int64_t pos, int64_t end) {
    return end - pos >= 2 && Data(b)[pos] == 0 && Data(b)[pos + 1] == 0;
  }

  // Identifier and length octets at pos, inside [pos, end).
  TRead ReadTlv(const Buffer& b, int64_t pos, int64_t end, TTlv& t) const {
    const uint8_t* d = Data(b);
    int64_t p = pos;
    if (p >= end) Malformed();
    t.start = pos;
    t.tag = d[p++];
    if ((t.tag & 0x1F) == 0x1F) {  // tag number above 30: skip its octets
      int n = 0;
      do {
        if (p >= end || ++n > 4) Malformed();
        if (strict_ && n == 1 && d[p] == 0x80) Malformed();
      } while (d[p++] & 0x80);
    }
    if (p >= end) Malformed();
    const uint8_t l0 = d[p++];
    t.indefinite = false;
    uint64_t len = l0;
    if (l0 == 0x80) {
      if (strict_ || !t.Constructed()) Malformed();
      t.indefinite = true;
    } else if (l0 > 0x80) {
      const int k = l0 & 0x7F;
      if (k > 8 || end - p < k) Malformed();
      len = 0;
      for (int i = 0; i < k; ++i) len = (len << 8) | d[p + i];
      if (strict_ && (d[p] == 0 || len < 0x80)) Malformed();  // not the minimal form
      p += k;
    }
    t.header = static_cast<int32_t>(p - pos);
    if (t.indefinite) {
      t.length = end - p;
      return TRead::Ok;
    }
    if (len > static_cast<uint64_t>(end - p)) return TRead::TooLong;
    t.length = static_cast<int64_t>(len);
    return TRead::Ok;
  }

  // The kind of a universal identifier, a chunked string's kind for its
  // constructed form under BER.
  TJxASN1DataType UniversalKind(uint8_t tag) const {
    if (ber_ && (tag & 0x20)) {
      const TJxASN1DataType k = ASN1KindOfTag(static_cast<uint8_t>(tag & ~0x20));
      if (IsChunkable(k) && ASN1KindTag(k) == (tag & ~0x20)) return k;
    }
    return ASN1KindOfTag(tag);
  }

  // Whether the element with identifier `tag` fits node n taken without
  // its own context tag.
  bool AcceptsUntagged(const TJxLexemInfo& n, uint8_t tag) const {
    if (n.typeSet_) return (tag & 0xC0) == 0 && (n.typeSet_ & ASN1TypeBit(UniversalKind(tag))) != 0;
    switch (n.dataType_) {
      case dtAny:
        return true;
      case dtChoice:
        return Pick(static_cast<const TJxComplexLexemInfo&>(n), tag) >= 0;
      default: {
        const uint8_t own = ASN1KindTag(n.dataType_);
        return tag == own || (ber_ && IsChunkable(n.dataType_) && tag == (own | 0x20));
      }
    }
  }

  bool Accepts(const TJxLexemInfo& n, uint8_t tag) const {
    if (!n.IsTagged()) return AcceptsUntagged(n, tag);
    if (tag == n.tag_) return true;
    return ber_ && n.IsImplicit() && IsChunkable(n.dataType_) && tag == (n.tag_ | 0x20);
  }

  // The alternative of a CHOICE that the element fits, -1 for none.
  int Pick(const TJxComplexLexemInfo& choice, uint8_t tag) const {
    const auto& alts = choice.children_;
    for (size_t i = 0; i < alts.size(); ++i)
      if ((alts[i]->IsTagged() || alts[i]->dataType_ != dtAny) && Accepts(*alts[i], tag)) return static_cast<int>(i);
    for (size_t i = 0; i < alts.size(); ++i)
      if (!alts[i]->IsTagged() && alts[i]->dataType_ == dtAny) return static_cast<int>(i);
    return -1;
  }

  static void Record(TJxLexemInfo& n, const Buffer& b, const TTlv& t) {
    n.offset_ = t.start;
    n.headerLength_ = t.header;
    n.length_ = t.length;
    n.outerHeader_ = 0;
    n.trailer_ = 0;
    n.indefinite_ = t.indefinite;
    n.src_ = b;
    n.joined_.reset();
  }

  // The element of the indefinite form after t, with its end-of-contents.
  int64_t SkipElement(const Buffer& b, const TTlv& t, int64_t end, int depth) const {
    if (depth > kJxASN1MaxDepth) Malformed();
    if (!t.indefinite) return t.ContentStart() + t.length;
    int64_t pos = t.ContentStart();
    for (;;) {
      if (end - pos < 2) Malformed();  // no end-of-contents before the end
      if (AtEndOfContents(b, pos, end)) return pos + 2;
      TTlv inner;
      if (ReadTlv(b, pos, end, inner) == TRead::TooLong) Malformed();
      pos = SkipElement(b, inner, end, depth + 1);
    }
  }

  // After the described content of a range: in the indefinite form, skips
  // what is left up to the end-of-contents mark and answers its position;
  // otherwise answers the end (leftover content: StrictDER refuses it).
  int64_t FinishRange(const Buffer& b, int64_t pos, int64_t end, bool indefinite, int depth) const {
    if (!indefinite) {
      if (strict_ && pos < end) Malformed();
      return end;
    }
    for (;;) {
      if (end - pos < 2) Malformed();
      if (AtEndOfContents(b, pos, end)) return pos;
      TTlv t;
      if (ReadTlv(b, pos, end, t) == TRead::TooLong) Malformed();
      pos = SkipElement(b, t, end, depth + 1);
    }
  }

  // Chunks of a constructed string into out; answers the position after
  // the element.
  int64_t JoinChunks(const Buffer& b, const TTlv& t, int64_t rangeEnd, uint8_t chunkTag, bool bit, TBytes& out,
                     uint8_t& unused, int depth) {
    if (depth > kJxASN1MaxDepth) Malformed();
    int64_t pos = t.ContentStart();
    const int64_t end = t.indefinite ? rangeEnd : pos + t.length;
    for (;;) {
      if (t.indefinite) {
        if (end - pos < 2) Malformed();
        if (AtEndOfContents(b, pos, end)) return pos + 2;
      } else if (pos == end) {
        return end;
      }
      TTlv c;
      if (ReadTlv(b, pos, end, c) == TRead::TooLong) Malformed();
      if ((c.tag & ~0x20) != chunkTag) Malformed();
      if (c.Constructed()) {
        pos = JoinChunks(b, c, end, chunkTag, bit, out, unused, depth + 1);
        continue;
      }
      const uint8_t* d = Data(b) + c.ContentStart();
      int64_t n = c.length;
      if (bit) {
        // Only the last chunk may leave bits unused.
        if (n < 1 || unused != 0 || d[0] > 7) Malformed();
        unused = d[0];
        ++d, --n;
      }
      joinedTotal_ += n;
      if (joinedTotal_ > maxJoined_) Malformed();
      out.insert(out.end(), d, d + n);
      pos = c.ContentStart() + c.length;
    }
  }

  // Content rules of a primitive kind, and StrictDER's canonical forms.
  bool CheckContent(TJxLexemInfo& n, TJxASN1DataType kind, std::span<const uint8_t> c) const {
    switch (kind) {
      case dtBoolean:
        if (c.size() != 1) return false;
        if (strict_ && c[0] != 0 && c[0] != 0xFF) Malformed();
        return true;
      case dtNull:
        return c.empty();
      case dtInteger:
      case dtEnumerated:
        if (c.empty()) return false;
        if (strict_ && c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
          Malformed();
        return true;
      case dtBit:
        if (c.empty()) return false;
        if (strict_ && (c[0] > 7 || (c.size() == 1 && c[0] != 0))) Malformed();
        return true;
      case dtObjectIdentifier:
        if (c.empty()) return false;
        if (n.LexemClass() == TJxLexemClass::Oid) {
          const auto& fixed = static_cast<const TJxOidLexemInfo&>(n).fixedContent_;
          if (!fixed.empty() && !std::equal(c.begin(), c.end(), fixed.begin(), fixed.end())) return false;
        }
        if (strict_) TJxASN1Reader::ReadOID(c, true);
        return true;
      case dtUTCTime:
      case dtGeneralizedTime:
        return !c.empty();
      default:
        return true;
    }
  }

  bool MatchNode(TJxLexemInfo& n, const Buffer& b, const TTlv& t, int64_t rangeEnd, int depth, int64_t& pos) {
    if (depth > kJxASN1MaxDepth) Malformed();
    if (!n.IsExplicitlyTagged()) return MatchCore(n, b, t, rangeEnd, depth, pos);
    if (!t.Constructed()) return false;
    const int64_t cs = t.ContentStart();
    const int64_t innerEnd = t.indefinite ? rangeEnd : cs + t.length;
    if (innerEnd - cs < 2 || (t.indefinite && AtEndOfContents(b, cs, innerEnd))) return false;
    TTlv inner;
    if (ReadTlv(b, cs, innerEnd, inner) == TRead::TooLong) return false;
    if (!AcceptsUntagged(n, inner.tag)) return false;
    int64_t p = 0;
    if (!MatchCore(n, b, inner, innerEnd, depth, p)) return false;
    // Widen the record from the inner element to the whole tagged one.
    n.offset_ = t.start;
    n.headerLength_ += t.header;
    n.outerHeader_ = t.header;
    pos = t.indefinite ? FinishRange(b, p, innerEnd, true, depth) + 2 : FinishRange(b, p, innerEnd, false, depth);
    return true;
  }

  // Node n against the element t as n's own kind (an explicit tag is
  // already taken off).
  bool MatchCore(TJxLexemInfo& n, const Buffer& b, const TTlv& t, int64_t rangeEnd, int depth, int64_t& pos) {
    if (n.dataType_ == dtChoice && IsComplex(n)) {
      auto& choice = static_cast<TJxComplexLexemInfo&>(n);
      const int alt = Pick(choice, t.tag);
      if (alt < 0) return false;
      choice.chosen_ = alt;
      TJxLexemInfo& a = *choice.children_[static_cast<size_t>(alt)];
      if (!MatchNode(a, b, t, rangeEnd, depth + 1, pos)) return false;
      n.offset_ = a.offset_;
      n.headerLength_ = a.headerLength_;
      n.length_ = a.length_;
      n.outerHeader_ = a.outerHeader_;
      n.trailer_ = a.trailer_;
      n.src_ = a.src_;
      n.joined_ = a.joined_;
      n.flags_ &= static_cast<uint8_t>(~lfNull);
      return true;
    }

    TJxASN1DataType kind;
    if (n.IsImplicit()) {
      kind = n.dataType_;
    } else if (n.typeSet_) {
      kind = UniversalKind(t.tag);
      if (!t.Universal() || !(n.typeSet_ & ASN1TypeBit(kind))) return false;
      n.dataType_ = kind;
    } else if (n.dataType_ == dtAny) {
      // A context- or application-tagged element is held raw.
      kind = t.Universal() ? UniversalKind(t.tag) : dtPrintableString;
      n.dataType_ = kind;
    } else {
      kind = n.dataType_;
    }
    Record(n, b, t);
    const int64_t cs = t.ContentStart();
    int64_t p = 0;

    // A string sent in chunks.
    if (t.Constructed() && IsChunkable(kind) && (n.IsImplicit() || t.Universal())) {
      if (!ber_) return false;
      auto joined = std::make_shared<TBytes>();
      uint8_t unused = 0;
      if (kind == dtBit) joined->push_back(0);
      p = JoinChunks(b, t, rangeEnd, ASN1KindTag(kind), kind == dtBit, *joined, unused, depth + 1);
      if (kind == dtBit) (*joined)[0] = unused;
      n.length_ = p - cs - (t.indefinite ? 2 : 0);
      n.trailer_ = t.indefinite ? 2 : 0;
      n.joined_ = joined;
      int64_t stop = 0;
      if (!CheckContent(n, kind, *joined)) return false;
      if (HasBody(n) && !MatchBody(static_cast<TJxComplexLexemInfo&>(n), kind, joined, 0,
                                   static_cast<int64_t>(joined->size()), false, depth, stop))
        return false;
      n.flags_ &= static_cast<uint8_t>(~lfNull);
      pos = p;
      return true;
    }

    const int64_t end = t.indefinite ? rangeEnd : cs + t.length;
    if (!t.indefinite &&
        !CheckContent(n, kind, std::span<const uint8_t>(Data(b) + cs, static_cast<size_t>(t.length))))
      return false;
    if (t.indefinite && kind != dtSequence && kind != dtSet && n.dataType_ != dtPrintableString &&
        kind != dtImplicitArray)
      return false;  // only structures take the indefinite form

    if (HasBody(n)) {
      int64_t stop = 0;
      if (!MatchBody(static_cast<TJxComplexLexemInfo&>(n), kind, b, cs, end, t.indefinite, depth, stop)) return false;
      p = t.indefinite ? stop : end;
    } else if (t.indefinite) {
      TTlv whole = t;
      p = SkipElement(b, whole, rangeEnd, depth + 1) - 2;
    } else {
      p = end;
    }
    if (t.indefinite) {
      n.length_ = p - cs;
      n.trailer_ = 2;
      n.indefinite_ = false;
      p += 2;
    }
    n.flags_ &= static_cast<uint8_t>(~lfNull);
    pos = p;
    return true;
  }

  // Children (or list elements) of n over its content [begin, end) in b;
  // stop is where they ended (the end-of-contents mark in the indefinite
  // form). Contents of OCTET and BIT STRINGs that are not the encapsulated
  // structure make the match fail rather than raise.
  bool MatchBody(TJxComplexLexemInfo& c, TJxASN1DataType kind, const Buffer& b, int64_t begin, int64_t end,
                 bool indefinite, int depth, int64_t& stop) {
    const bool list = c.LexemClass() == TJxLexemClass::Array;
    auto run = [&] {
      return list ? MatchList(static_cast<TJxArrayLexemInfo&>(c), b, begin, end, indefinite, depth + 1, stop)
                  : MatchChildren(c, b, begin, end, indefinite, depth + 1, true, stop);
    };
    if (kind != dtOctetString && kind != dtBit) return run();
    if (kind == dtBit) ++begin;
    try {
      return run();
    } catch (const EJxError& e) {
      if (e.ErrorCode() == seWrongDataFormat) return false;
      throw;
    }
  }

  static bool HasBody(const TJxLexemInfo& n) {
    return IsComplex(n) && (n.LexemClass() == TJxLexemClass::Array ||
                            !static_cast<const TJxComplexLexemInfo&>(n).children_.empty());
  }

  bool MatchList(TJxArrayLexemInfo& list, const Buffer& b, int64_t begin, int64_t end, bool indefinite, int depth,
                 int64_t& out) {
    if (depth > kJxASN1MaxDepth) Malformed();
    list.elements_.clear();
    int64_t pos = begin;
    while (end - pos >= 2 && !(indefinite && AtEndOfContents(b, pos, end))) {
      std::unique_ptr<TJxComplexLexemInfo> e(static_cast<TJxComplexLexemInfo*>(list.Clone(TJxLexemClass::Complex).release()));
      e->element_ = true;
      e->offset_ = pos;
      e->headerLength_ = 0;
      e->outerHeader_ = 0;
      e->trailer_ = 0;
      e->src_ = b;
      e->joined_.reset();
      int64_t q = pos;
      if (!MatchChildren(*e, b, pos, end, indefinite, depth + 1, false, q)) return false;
      if (q == pos) break;  // nothing of the template fits what follows
      e->length_ = q - pos;
      e->flags_ &= static_cast<uint8_t>(~lfNull);
      list.elements_.push_back(std::move(e));
      pos = q;
    }
    out = FinishRange(b, pos, end, indefinite, depth);
    return true;
  }

  bool MatchChildren(TJxComplexLexemInfo& parent, const Buffer& b, int64_t begin, int64_t end, bool indefinite,
                     int depth, bool wholeRange, int64_t& out) {
    if (depth > kJxASN1MaxDepth) Malformed();
    auto& kids = parent.children_;
    const size_t n = kids.size();
    int64_t pos = begin;
    size_t i = 0;
    while (i < n) {
      TJxLexemInfo& c = *kids[i];
      if (c.dataType_ == dtImplicitArray && !c.IsTagged()) {
        // An ARRAY spans the rest of its parent's content.
        c.offset_ = pos;
        c.headerLength_ = 0;
        c.src_ = b;
        int64_t q = pos;
        bool ok;
        if (c.LexemClass() == TJxLexemClass::Array)
          ok = MatchList(static_cast<TJxArrayLexemInfo&>(c), b, pos, end, indefinite, depth + 1, q);
        else
          ok = MatchChildren(static_cast<TJxComplexLexemInfo&>(c), b, pos, end, indefinite, depth + 1, true, q);
        if (!ok) return false;
        c.length_ = q - pos;
        c.flags_ &= static_cast<uint8_t>(~lfNull);
        pos = q;
        ++i;
        continue;
      }
      if (end - pos < 2 || (indefinite && AtEndOfContents(b, pos, end))) break;
      TTlv t;
      if (ReadTlv(b, pos, end, t) == TRead::TooLong) return false;
      while (i < n && !Accepts(*kids[i], t.tag)) {
        if (!kids[i]->IsOptional()) return false;
        ++i;
      }
      if (i == n) break;
      if (!MatchNode(*kids[i], b, t, end, depth, pos)) return false;
      ++i;
    }
    for (; i < n; ++i)
      if (!kids[i]->IsOptional() && kids[i]->dataType_ != dtImplicitArray) return false;
    out = wholeRange ? FinishRange(b, pos, end, indefinite, depth) : pos;
    return true;
  }

  TJxRootLexemInfo& root_;
  const bool strict_;
  const bool ber_;
  const int64_t maxJoined_;
  int64_t joinedTotal_ = 0;
};

// ---------------------------------------------------------------------------
// Encoder

class TJxASN1Encoder {
 public:
  // Size of n's encoding (0 when it is left out); fills the scratch fields.
  static int64_t Size(const TJxLexemInfo& n) {
    n.encContent_ = 0;
    n.encSize_ = 0;
    if (n.IsNull()) return 0;
    if (n.flags_ & lfEncoded) {
      const int64_t v = static_cast<int64_t>(n.value_.size());
      n.encContent_ = v;
      n.encSize_ = n.IsExplicitlyTagged() ? Wrapped(v) : v;
      return n.encSize_;
    }
    if (n.dataType_ == dtChoice && IsComplex(n)) {
      const auto& c = static_cast<const TJxComplexLexemInfo&>(n);
      if (c.chosen_ < 0 || static_cast<size_t>(c.chosen_) >= c.children_.size()) throw EJxError(seChoiceLexemNotDefined);
      const int64_t inner = Size(*c.children_[static_cast<size_t>(c.chosen_)]);
      n.encContent_ = inner;
      n.encSize_ = n.IsExplicitlyTagged() ? Wrapped(inner) : inner;
      return n.encSize_;
    }
    if (IsComplex(n) && static_cast<const TJxComplexLexemInfo&>(n).element_) {
      n.encContent_ = n.encSize_ = ChildrenSize(static_cast<const TJxComplexLexemInfo&>(n));
      return n.encSize_;
    }
    int64_t content = 0;
    if (n.flags_ & lfExternal) {
      content = n.length_;
    } else if (n.flags_ & lfHasValue) {
      content = static_cast<int64_t>(n.value_.size());
    } else if (n.LexemClass() == TJxLexemClass::Array || n.LexemClass() == TJxLexemClass::Root) {
      for (const auto& e : static_cast<const TJxArrayLexemInfo&>(n).elements_) content += Size(*e);
    } else if (IsComplex(n) && !static_cast<const TJxComplexLexemInfo&>(n).children_.empty()) {
      content = ChildrenSize(static_cast<const TJxComplexLexemInfo&>(n));
      if (n.dataType_ == dtBit) ++content;
    } else if (n.dataType_ == dtInteger || n.dataType_ == dtEnumerated) {
      content = 1;
    } else if (n.LexemClass() == TJxLexemClass::Oid) {
      content = static_cast<int64_t>(static_cast<const TJxOidLexemInfo&>(n).fixedContent_.size());
    }
    n.encContent_ = content;
    if (n.dataType_ == dtImplicitArray && !n.IsTagged()) {
      n.encSize_ = content;
      return content;
    }
    Identifier(n);  // raises for a kind that has no identifier
    const int64_t element = Wrapped(content);
    n.encSize_ = n.IsExplicitlyTagged() ? Wrapped(element) : element;
    return n.encSize_;
  }

  // Writes n as sized by Size; bare leaves out an explicit tag's wrapper.
  static void Write(const TJxLexemInfo& n, ByteWriter& w, bool bare = false) {
    if (n.IsNull()) return;
    const bool wrap = n.IsExplicitlyTagged() && !bare;
    if (n.flags_ & lfEncoded) {
      if (wrap) Header(w, n.tag_, n.encContent_);
      w.Bytes(n.value_.data(), n.value_.size());
      return;
    }
    if (n.dataType_ == dtChoice && IsComplex(n)) {
      const auto& c = static_cast<const TJxComplexLexemInfo&>(n);
      if (wrap) Header(w, n.tag_, n.encContent_);
      Write(*c.children_[static_cast<size_t>(c.chosen_)], w);
      return;
    }
    if (IsComplex(n) && static_cast<const TJxComplexLexemInfo&>(n).element_) {
      for (const auto& child : static_cast<const TJxComplexLexemInfo&>(n).children_) Write(*child, w);
      return;
    }
    if (!(n.dataType_ == dtImplicitArray && !n.IsTagged())) {
      if (wrap) Header(w, n.tag_, Wrapped(n.encContent_));
      Header(w, Identifier(n), n.encContent_);
    }
    if (n.flags_ & lfExternal) return;
    if (n.flags_ & lfHasValue) {
      w.Bytes(n.value_.data(), n.value_.size());
    } else if (n.LexemClass() == TJxLexemClass::Array || n.LexemClass() == TJxLexemClass::Root) {
      for (const auto& e : static_cast<const TJxArrayLexemInfo&>(n).elements_) Write(*e, w);
    } else if (IsComplex(n) && !static_cast<const TJxComplexLexemInfo&>(n).children_.empty()) {
      if (n.dataType_ == dtBit) w.U8(0);
      for (const auto& child : static_cast<const TJxComplexLexemInfo&>(n).children_) Write(*child, w);
    } else if (n.dataType_ == dtInteger || n.dataType_ == dtEnumerated) {
      w.U8(0);
    } else if (n.LexemClass() == TJxLexemClass::Oid) {
      const auto& f = static_cast<const TJxOidLexemInfo&>(n).fixedContent_;
      w.Bytes(f.data(), f.size());
    }
  }

  static int64_t ChildrenSize(const TJxComplexLexemInfo& c) {
    int64_t s = 0;
    for (const auto& child : c.children_) s += Size(*child);
    return s;
  }

  static int64_t Wrapped(int64_t content) { return 1 + asn1detail::LengthSize(static_cast<uint64_t>(content)) + content; }

  static uint8_t Identifier(const TJxLexemInfo& n) {
    if (n.IsImplicit()) return n.tag_;
    const TJxASN1DataType k = n.WriteKind();
    const uint8_t tag = ASN1KindTag(k);
    if (tag == 0x3F) throw EJxError(seCannotConvert);  // an ANY whose kind was never set
    return tag;
  }

  static void Header(ByteWriter& w, uint8_t tag, int64_t length) {
    w.U8(tag);
    TBytes len;
    asn1detail::AppendLength(len, static_cast<uint64_t>(length));
    w.Bytes(len.data(), len.size());
  }

  // DER of one node (of its inner element for an explicitly tagged node
  // when innerOfExplicit is set).
  static TBytes EncodeOne(const TJxLexemInfo& node, bool innerOfExplicit) {
    const int64_t total = Size(node);
    ByteWriter w(static_cast<size_t>(std::max<int64_t>(0, total - ExternalSize(node))));
    Write(node, w, innerOfExplicit);
    return w.Take();
  }

  // External contents are counted in their headers, not in the output.
  static int64_t ExternalSize(const TJxLexemInfo& n) {
    if (n.IsNull()) return 0;
    if (n.flags_ & lfExternal) return n.length_;
    if (!IsComplex(n) || (n.flags_ & (lfEncoded | lfHasValue))) return 0;
    const auto& c = static_cast<const TJxComplexLexemInfo&>(n);
    int64_t s = 0;
    if (n.dataType_ == dtChoice) {
      if (c.chosen_ >= 0) s += ExternalSize(*c.children_[static_cast<size_t>(c.chosen_)]);
      return s;
    }
    if (c.LexemClass() == TJxLexemClass::Array || c.LexemClass() == TJxLexemClass::Root)
      for (const auto& e : static_cast<const TJxArrayLexemInfo&>(c).elements_) s += ExternalSize(*e);
    else
      for (const auto& child : c.children_) s += ExternalSize(*child);
    return s;
  }
};

namespace asn1detail {

bool MatchTree(TJxRootLexemInfo& root, int64_t maxJoined) { return TJxASN1Matcher(root, maxJoined).Run(); }

TBytes EncodeNode(const TJxLexemInfo& node, bool innerOfExplicit) {
  return TJxASN1Encoder::EncodeOne(node, innerOfExplicit);
}

TBytes EncodeTopLevel(const TJxRootLexemInfo& root) {
  int64_t total = 0, external = 0;
  for (int i = 0; i < root.GetChildCount(); ++i) {
    total += TJxASN1Encoder::Size(*root.GetChild(i));
    external += TJxASN1Encoder::ExternalSize(*root.GetChild(i));
  }
  ByteWriter w(static_cast<size_t>(std::max<int64_t>(0, total - external)));
  for (int i = 0; i < root.GetChildCount(); ++i) TJxASN1Encoder::Write(*root.GetChild(i), w);
  return w.Take();
}

}  // namespace asn1detail

}  // namespace zq
