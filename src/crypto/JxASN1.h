// The ASN.1 engine of the secure library. Every DER structure the library
// reads or writes (certificates, CRLs, keys in PKCS#1, PKCS#8 and SEC 1
// forms, EC parameters and signatures, CMS, PKCS#12, extensions) goes
// through it: a textual description (JxASN1Descriptions.cpp) is compiled
// once into a tree of nodes ("lexemes"), DER input is matched against a
// clone of that tree, and callers read or set values by node name.
//
// Units:
//   - this header: the node classes, the DER primitive conversions
//     (TJxASN1Reader / TJxASN1Writer) and the compiler front end;
//   - JxASN1.cpp: nodes, primitives, lookups;
//   - JxASN1Match.cpp: matching input against a tree, and the DER encoder;
//   - JxASN1Descriptions.cpp: the description language and the 80 cached
//     descriptions.
//
// Invariants:
//   - A tree owns its nodes: a complex node owns its children, a list node
//     also its elements. A parsed node never copies its content: it keeps
//     the position of its element in a shared, immutable byte buffer (the
//     root's input, or the joined content of a chunked BER string) and
//     values are decoded on demand.
//   - Every length is checked against the bytes that remain before it is
//     used; nesting deeper than kJxASN1MaxDepth raises; no input makes the
//     matcher read outside its buffer, recurse without bound or allocate
//     more than the input holds (joined strings are capped as well).
//   - Modes (chosen by the caller of Parse):
//       Lenient (default): DER, plus BER indefinite lengths; trailing bytes
//         after the last top-level element and content a description does
//         not describe are ignored (PEM padding, block-cipher padding of
//         decrypted PKCS#12 safes and bare-DER detection rely on that).
//       StrictDER: certificates, signatures, TLS and SSH structures: refuses
//         trailing bytes, leftover content, indefinite and non-minimal
//         lengths, non-minimal INTEGERs, BOOLEANs other than 00/FF, BIT
//         STRING unused-bit counts above 7 and malformed OID arcs.
//       BER: Lenient, and string elements sent in chunks (constructed form,
//         definite or indefinite, as streaming CMS and some PKCS#12 writers
//         produce them) are joined into one content, up to a size cap.
//   - Malformed encodings (length octets beyond the data or more than 8 of
//     them, indefinite length on a primitive element, nesting beyond the
//     cap, a joined string over the cap, any StrictDER violation) raise
//     EJxError seWrongDataFormat; data that is well formed but does not fit
//     the description makes Parse answer false (the tree is then partly
//     filled and must not be used).
//   - INTEGER getters are unsigned: content octets read as a big-endian
//     magnitude, no sign extension (serial numbers 0 and negative ones stay
//     readable as their octets).
//   - OBJECT IDENTIFIER arcs are base-128 both ways, the first two arcs too
//     (2.999 is 88 37); arcs of any size are kept as decimal text.
//   - UTCTime and GeneralizedTime values are UTC date-times (TDateTime); no
//     local-time shift is applied in either direction.
//   - Explicitly tagged nodes ([n] without IMPLICIT): GetEncodedValue and
//     SetEncodedValue work on the inner element (the value of the tagged
//     type, e.g. the SignedData SEQUENCE inside "Content" [0]); the encoder
//     puts the [n] wrapper around it. Offset and HeaderLength still describe
//     the outer element as a whole.
//   - The encoder writes only what was set through the setters (or marked
//     always-present in the description: NULL, fixed OIDs and the
//     non-optional structures that contain them); a node that was merely
//     parsed counts as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/DateTime.h"
#include "support/SysUtils.h"

namespace zq {

// Kinds of node, in the order of the keyword table.
enum TJxASN1DataType : uint8_t {
  dtAny,
  dtImplicitArray,
  dtChoice,
  dtSimpleChoice,
  dtBoolean,
  dtInteger,
  dtBit,
  dtOctetString,
  dtNull,
  dtObjectIdentifier,
  dtEnumerated,
  dtUTF8String,
  dtNumericString,
  dtPrintableString,
  dtTeletexString,
  dtVideotexString,
  dtIA5String,
  dtGraphicString,
  dtVisibleString,
  dtGeneralString,
  dtUniversalString,
  dtBMPString,
  dtUTCTime,
  dtGeneralizedTime,
  dtSequence,
  dtSet,
};
inline constexpr int kJxASN1DataTypeCount = 26;

// A set of kinds, bit n for kind n.
using TJxASN1DataTypes = uint32_t;
constexpr TJxASN1DataTypes ASN1TypeBit(TJxASN1DataType t) { return TJxASN1DataTypes(1) << t; }

// Identifier octet of a kind (0x3F for the kinds without one of their own)
// and the kind of a universal identifier octet (dtSet for octets outside the
// table, as for any unknown universal type).
uint8_t ASN1KindTag(TJxASN1DataType kind);
TJxASN1DataType ASN1KindOfTag(uint8_t tag);
// Character-string kinds (dtUTF8String .. dtBMPString).
bool ASN1IsStringKind(TJxASN1DataType kind);

enum class TJxASN1Mode : uint8_t { Lenient, StrictDER, BER };

inline constexpr int kJxASN1MaxDepth = 64;
// Largest content a chunked BER string may be joined into.
inline constexpr int64_t kJxASN1DefaultMaxJoined = int64_t(64) << 20;

// Node flags.
enum : uint8_t {
  lfEncoded = 0x01,   // Value holds a complete encoding
  lfNull = 0x02,      // no value: an absent OPTIONAL element or a field never set
  lfImplicit = 0x04,  // IMPLICIT tag
  lfOptional = 0x08,  // OPTIONAL
  lfExternal = 0x10,  // content written by the caller after Encode's output
  lfTagged = 0x20,    // a context tag [n] was given
  lfHasValue = 0x40,  // Value holds content octets set through a setter
};

// Where a node's content lies: Stream[Position, Position + Length).
struct TJxDataLocation {
  std::shared_ptr<const TBytes> Stream;
  int64_t Position = 0;
  int64_t Length = 0;
};

class TJxComplexLexemInfo;
class TJxArrayLexemInfo;
class TJxRootLexemInfo;
class TJxOidLexemInfo;

// Class of a node (the virtual constructors of the tree).
enum class TJxLexemClass : uint8_t { Same, Plain, Oid, Complex, Array, Root };

class TJxLexemInfo {
 public:
  TJxLexemInfo();
  virtual ~TJxLexemInfo();
  TJxLexemInfo(const TJxLexemInfo&) = delete;
  TJxLexemInfo& operator=(const TJxLexemInfo&) = delete;

  virtual TJxLexemClass LexemClass() const { return TJxLexemClass::Plain; }

  // --- virtual slots ---------------------------------------------------------
  // Element Index of a list node; seInvalidInputArgs on any other node or
  // outside the list.
  virtual TJxLexemInfo* GetElement(int index) const;
  virtual int GetElementCount() const { return 0; }
  // Resizes a list node (dtImplicitArray, dtSequence or dtSet kinds): drops
  // elements from the end or appends clones of the template; count <= 0
  // frees the list. seCannotConvert elsewhere.
  virtual void SetElementCount(int count);
  // Copies Offset, Length, HeaderLength, DataType, Name, Tag, Flags and
  // TypeSet (and the subclass fields), not Value, Parent or children.
  virtual void AssignTo(TJxLexemInfo& dest) const;
  // A copy of this node (of class cls, or its own class) whose Parent is
  // this node; a complex node clones its children too.
  virtual std::unique_ptr<TJxLexemInfo> Clone(TJxLexemClass cls = TJxLexemClass::Same) const;
  // The node of that name (case-insensitive) in this subtree; raises
  // "Lexem '%s' not found" (seLexemNotFound).
  TJxLexemInfo* FindLexem(std::string_view name);
  // The chosen alternative of a CHOICE, or the node itself.
  virtual TJxLexemInfo* ResolveChoice() { return this; }
  // Chooses the alternative of that name (case-insensitive) of a CHOICE;
  // seInvalidInputArgs for any other node or an unknown name.
  virtual void SelectChoice(std::string_view name);

  // --- typed access (see the .cpp for each conversion) ------------------------
  TBytes GetAsBytes() const;
  void SetAsBytes(std::span<const uint8_t> value);
  std::string GetAsString() const;
  void SetAsString(std::string_view text);
  bool GetAsBoolean() const;
  void SetAsBoolean(bool value);
  int64_t GetAsInteger() const;
  void SetAsInteger(int64_t value);
  // Unsigned big-endian magnitude (leading zero octets removed, one kept).
  TBytes GetAsBigInteger() const;
  void SetAsBigInteger(std::span<const uint8_t> magnitude);
  std::string GetAsOID() const;
  void SetAsOID(std::string_view dotted);
  TDateTime GetAsDateTime() const;
  void SetAsDateTime(TDateTime utc);
  // The element's complete encoding (for an explicitly tagged node: the
  // inner element); a node set through setters is encoded on the fly.
  TBytes GetEncodedValue() const;
  void SetEncodedValue(std::span<const uint8_t> der);
  // Marks the node's content as written by the caller after Encode's output
  // (a large CMS content streamed separately): its header carries `length`.
  void SetExternalContent(int64_t length);

  TJxLexemInfo* GetItem(std::string_view name) { return FindLexem(name)->ResolveChoice(); }
  // FindLexem without the error: null when the subtree has no such node.
  virtual TJxLexemInfo* FindInside(std::string_view name) { (void)name; return nullptr; }
  TJxDataLocation GetDataLocation() const;
  std::shared_ptr<const TBytes> GetRootStream() const;

  bool IsNull() const { return (flags_ & lfNull) != 0; }
  bool IsOptional() const { return (flags_ & lfOptional) != 0; }
  bool IsImplicit() const { return (flags_ & lfImplicit) != 0; }
  bool IsTagged() const { return (flags_ & lfTagged) != 0; }
  bool IsExplicitlyTagged() const { return (flags_ & (lfTagged | lfImplicit)) == lfTagged; }
  bool IsSimpleChoice() const { return typeSet_ != 0; }
  TJxASN1DataType GetDataType() const { return dataType_; }
  // Fixes the kind of an ANY node (or of a simple choice, to one of its
  // kinds); seDataTypeIsSet otherwise.
  void SetDataType(TJxASN1DataType kind);
  std::string_view GetName() const { return name_; }
  uint8_t GetFlags() const { return flags_; }
  uint8_t GetTag() const { return tag_; }
  TJxASN1DataTypes GetTypeSet() const { return typeSet_; }
  int64_t GetOffset() const { return offset_; }
  int64_t GetLength() const { return length_; }
  int32_t GetHeaderLength() const { return headerLength_; }
  // Identifier and length octets of an explicit tag before its inner element.
  int32_t GetOuterHeaderLength() const { return outerHeader_; }
  bool GetIndefinite() const { return indefinite_; }
  TJxLexemInfo* GetParent() const { return parent_; }
  const TBytes& GetValue() const { return value_; }

  // The content octets of the element: a setter's value, the content inside
  // a complete encoding, a joined BER string or the bytes in the input.
  std::span<const uint8_t> Content() const;

 protected:
  friend class TJxASN1Matcher;
  friend class TJxASN1Encoder;
  friend class TJxASN1DescriptionParser;
  friend class TJxComplexLexemInfo;
  friend class TJxArrayLexemInfo;
  friend class TJxASN1Compiler;

  // Stores content octets: Value := bytes, null flag cleared here and up.
  void StoreValue(TBytes bytes);
  // Clears the null flag of this node and of every ancestor; a CHOICE
  // passed on the way selects the branch it is reached from when it has no
  // alternative chosen yet.
  void MarkSet();
  // The kind the setters and the encoder write: the node's kind, or for a
  // simple choice still open the first kind of its set.
  TJxASN1DataType WriteKind() const;
  const TJxRootLexemInfo* Root() const;

  TBytes value_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  int32_t headerLength_ = 0;
  // Octets of an explicit tag's own identifier and length before the inner
  // element, and the end-of-contents marks (0 or 2) of the inner element.
  int32_t outerHeader_ = 0;
  int32_t trailer_ = 0;
  TJxASN1DataType dataType_ = dtAny;
  bool indefinite_ = false;
  uint8_t flags_ = lfNull;
  uint8_t tag_ = 0xFF;
  TJxASN1DataTypes typeSet_ = 0;
  TJxLexemInfo* parent_ = nullptr;
  std::string_view name_;
  // Buffer the element's encoding lies in, and the joined content of a
  // chunked BER string.
  std::shared_ptr<const TBytes> src_;
  std::shared_ptr<const TBytes> joined_;
  // Encoder scratch: the node's content and total encoded size.
  mutable int64_t encContent_ = 0;
  mutable int64_t encSize_ = 0;
};

class TJxOidLexemInfo : public TJxLexemInfo {
 public:
  TJxLexemClass LexemClass() const override { return TJxLexemClass::Oid; }
  void AssignTo(TJxLexemInfo& dest) const override;
  const std::string& FixedOID() const { return fixedOID_; }

 protected:
  friend class TJxASN1Matcher;
  friend class TJxASN1Encoder;
  friend class TJxASN1DescriptionParser;
  std::string fixedOID_;
  TBytes fixedContent_;  // fixedOID_ encoded
};

class TJxComplexLexemInfo : public TJxLexemInfo {
 public:
  TJxComplexLexemInfo() = default;
  ~TJxComplexLexemInfo() override;
  TJxLexemClass LexemClass() const override { return TJxLexemClass::Complex; }
  void AssignTo(TJxLexemInfo& dest) const override;
  std::unique_ptr<TJxLexemInfo> Clone(TJxLexemClass cls = TJxLexemClass::Same) const override;
  TJxLexemInfo* ResolveChoice() override;
  void SelectChoice(std::string_view name) override;

  int GetChildCount() const { return static_cast<int>(children_.size()); }
  TJxLexemInfo* GetChild(int index) const { return children_.at(static_cast<size_t>(index)).get(); }
  int GetChosen() const { return chosen_; }

 protected:
  friend class TJxASN1Matcher;
  friend class TJxASN1Encoder;
  friend class TJxASN1DescriptionParser;
  friend class TJxLexemInfo;
  friend class TJxArrayLexemInfo;
  TJxLexemInfo* FindAmongChildren(std::string_view name);

 public:
  TJxLexemInfo* FindInside(std::string_view name) override;

 protected:

  std::vector<std::unique_ptr<TJxLexemInfo>> children_;
  int32_t chosen_ = -1;
  // One occurrence of a list's template (an entry of its Elements): it has
  // no element of its own, only its children's.
  bool element_ = false;
};

class TJxArrayLexemInfo : public TJxComplexLexemInfo {
 public:
  ~TJxArrayLexemInfo() override;
  TJxLexemClass LexemClass() const override { return TJxLexemClass::Array; }
  TJxLexemInfo* GetElement(int index) const override;
  int GetElementCount() const override { return static_cast<int>(elements_.size()); }
  void SetElementCount(int count) override;

 protected:
  friend class TJxASN1Matcher;
  friend class TJxASN1Encoder;
  std::vector<std::unique_ptr<TJxComplexLexemInfo>> elements_;

 public:
  TJxLexemInfo* FindInside(std::string_view name) override;
};

// Top of every tree: its children are the description's top-level elements.
class TJxRootLexemInfo : public TJxArrayLexemInfo {
 public:
  TJxLexemClass LexemClass() const override { return TJxLexemClass::Root; }
  void AssignTo(TJxLexemInfo& dest) const override;
  const std::shared_ptr<const TBytes>& DataStream() const { return dataStream_; }
  TJxASN1Mode Mode() const { return mode_; }

 protected:
  friend class TJxASN1Matcher;
  friend class TJxASN1Compiler;
  friend class TJxASN1DescriptionParser;
  std::shared_ptr<const TBytes> dataStream_;
  // The description text the node names point into, kept alive with every
  // tree cloned from it (the cached descriptions are process-long anyway).
  std::shared_ptr<const std::string> text_;
  TJxASN1Mode mode_ = TJxASN1Mode::Lenient;
};

// DER content octets to values, by kind. All class functions.
class TJxASN1Reader {
 public:
  // Text form of a value (see the .cpp for each kind).
  static std::string ReadString(TJxASN1DataType kind, std::span<const uint8_t> content);
  static bool ReadBoolean(std::span<const uint8_t> content);
  // At most 8 octets, unsigned; seCannotConvert otherwise.
  static int64_t ReadInteger(std::span<const uint8_t> content);
  static TBytes ReadBigInteger(std::span<const uint8_t> content);
  // Dotted text; seWrongDataFormat for content ending inside an arc (and,
  // with strict, for an arc with a leading 0x80 octet or empty content).
  static std::string ReadOID(std::span<const uint8_t> content, bool strict = false);
  // UTC date-time of a UTCTime or GeneralizedTime; empty content is 0.
  static TDateTime ReadDateTime(TJxASN1DataType kind, std::span<const uint8_t> content);
};

// Values to DER content octets. All class functions.
class TJxASN1Writer {
 public:
  static TBytes WriteString(TJxASN1DataType kind, std::string_view text);
  static TBytes WriteBoolean(bool value);
  static TBytes WriteInteger(int64_t value);
  static TBytes WriteBigInteger(std::span<const uint8_t> magnitude);
  // seCannotConvert for text that is not a valid OID (at most 32 arcs, first
  // arc 0..2, second below 40 under arcs 0 and 1, at most 128 octets).
  static TBytes WriteOID(std::string_view dotted);
  // seCannotConvert for a UTCTime outside 1950..2049 or a year outside
  // 1..9999.
  static TBytes WriteDateTime(TJxASN1DataType kind, TDateTime utc);
  // A complete DER element: identifier, minimal length, content.
  static TBytes WriteElement(uint8_t tag, std::span<const uint8_t> content);
};

// The descriptions the library holds, compiled once per process.
enum TJxASN1Description : uint8_t {
  asn1_CERTIFICATE_DESC,
  asn1_EC_SIGN_DESC,
  asn1_X25519_PUBLIC_KEY_PARAMS_DESC,
  asn1_EC_DOMAIN_PARAMS_DESC,
  asn1_RSA_PUBLIC_KEY_PKCS1_DESC,
  asn1_RSA_PRIVATE_KEY_PKCS1_DESC,
  asn1_DSA_PUBLIC_KEY_PKCS1_DESC,
  asn1_DSA_PRIVATE_KEY_PKCS1_DESC,
  asn1_EC_PUBLIC_KEY_DESC,
  asn1_EC_POINT_DESC,
  asn1_EC_PRIVATE_KEY_DESC,
  asn1_RSA_PKCS8_KEY_DESC,
  asn1_DSA_PKCS8_KEY_DESC,
  asn1_Ed25519_PKCS8_KEY_DESC,
  asn1_EC_PKCS8_KEY_DESC,
  asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC,
  asn1_RSAES_OAEP_PARAMS_DESC,
  asn1_RSASSA_PSS_PARAMS_DESC,
  asn1_ATTR_AND_VALUE_DESC,
  asn1_ATTRIBUTE_DESC,
  asn1_RDN_FORMAT,
  asn1_DISTINGUISHED_NAME_FORMAT,
  asn1_ISSUER_AND_SERIAL_NUMBER_DESC,
  asn1_SUBJECT_KEY_IDENTIFIER_DESC,
  asn1_RECIPIENT_KEY_IDENTIFIER_DESC,
  asn1_PUBLIC_KEY_DESC,
  asn1_SMIME_ATTRIBUTE_DESC,
  asn1_SIGNER_INFO_DESC,
  asn1_SIGNED_DATA_DESC,
  asn1_KEY_TRANS_RECIPIENT_INFO_DESC,
  asn1_KEY_AGREE_RECIPIENT_INFO_DESC,
  asn1_KEK_RECIPIENT_INFO_DESC,
  asn1_PASSWORD_RECIPIENT_INFO_DESC,
  asn1_ENVELOPED_DATA_DESC,
  asn1_DISTINGUISHED_NAMES,
  asn1_EC_PK_RESTRICTIONS_DESC,
  asn1_RSA_PUBLIC_KEY_OPENSSL_DESC,
  asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2,
  asn1_DSA_PUBLIC_KEY_OPENSSL_DESC,
  asn1_RSA_PRIVATE_KEY_OPENSSL_DESC,
  asn1_DSA_PRIVATE_KEY_OPENSSL_DESC,
  asn1_DSA_CERT_PUBLIC_KEY_DESC,
  asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC,
  asn1_PKCS8_KEY_DESC,
  asn1_DSA_PRIVATE_KEY_PKCS8_DESC,
  asn1_PRIVATE_KEY_PKCS8ENC_DESC,
  asn1_PBES2_PARAMS_DESC,
  asn1_PBES1_PARAMS_DESC,
  asn1_PKCS12_PBE_PARAMS_DESC,
  asn1_BASIC_CONSTRAINTS_EXTENSION_DESC,
  asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC,
  asn1_KEY_USAGE_EXTENSION_DESC,
  asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC,
  asn1_SUBJECT_KEY_ID_EXTENSION_DESC,
  asn1_CERTIFICATE_POLICIES_EXTENSION_DESC,
  asn1_POLICY_MAPPINGS_EXTENSION_DESC,
  asn1_ALTERNATIVE_NAME_EXTENSION_DESC,
  asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC,
  asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
  asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC,
  asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC,
  asn1_CRL_NUMBER_EXTENSION_DESC,
  asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC,
  asn1_CRL_REASON_EXTENSION_DESC,
  asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC,
  asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC,
  asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC,
  asn1_CERTIFICATE_LIST_DESC,
  asn1_PARTIAL_CERTIFICATE_LIST_DESC,
  asn1_EXTENSIONS_DESC,
  asn1_AUTHORITY_KEY_ID_EXTENSION_DESC,
  asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2,
  asn1_ATTRIBUTES_DESC,
  asn1_SIGNED_ATTRS_DESC,
  asn1_UNSIGNED_ATTRS_DESC,
  asn1_PFX_DESC,
  asn1_AUTH_SAFE_DESC_EX,
  asn1_ENCRYPTED_DATA_DESC,
  asn1_SAFE_CONTENTS_DESC_EX,
  asn1_SAFE_BAG_VALUE_DESC,
  asn1_NAME_CONSTRAINTS_EXTENSION_DESC,
};
inline constexpr int kJxASN1DescriptionCount = 81;

// The text of a description and the name of its enumeration value.
std::string_view ASN1DescriptionText(TJxASN1Description d);
std::string_view ASN1DescriptionName(TJxASN1Description d);

// Compiles description text into a fresh root (uncached); raises
// seWrongDataFormat for a syntax error.
std::unique_ptr<TJxRootLexemInfo> CompileASN1Description(std::string_view text);

// The front end: one tree at a time, used by one thread.
class TJxASN1Compiler {
 public:
  TJxASN1Compiler();
  ~TJxASN1Compiler();
  TJxASN1Compiler(const TJxASN1Compiler&) = delete;
  TJxASN1Compiler& operator=(const TJxASN1Compiler&) = delete;

  // An empty tree of the description, to fill and Encode. Always true.
  bool Compile(TJxASN1Description d);
  // Copies data and matches it; false when it does not fit the description.
  bool Parse(TJxASN1Description d, std::span<const uint8_t> data, TJxASN1Mode mode = TJxASN1Mode::Lenient);
  bool ParseRange(TJxASN1Description d, const TBytes& data, int64_t offset, int64_t count,
                  TJxASN1Mode mode = TJxASN1Mode::Lenient);
  // Matches a shared buffer without copying it; nodes keep it alive.
  bool ParseStream(TJxASN1Description d, std::shared_ptr<const TBytes> stream,
                   TJxASN1Mode mode = TJxASN1Mode::Lenient);
  // The same with description text of the language (compiled each call).
  bool CompileText(std::string_view text);
  bool ParseText(std::string_view text, std::span<const uint8_t> data, TJxASN1Mode mode = TJxASN1Mode::Lenient);

  // First top-level node (null before Compile or Parse).
  TJxLexemInfo* GetRoot() const;
  // GetItem of the tree; null without a tree.
  TJxLexemInfo* GetLexem(std::string_view name) const;
  TJxRootLexemInfo* Tree() const { return tree_.get(); }
  // DER of the top-level nodes; seInternalError without a tree or with an
  // empty one.
  TBytes Encode() const;

  // Cap of a joined BER string (and of all joined strings of one parse).
  void SetMaxJoinedSize(int64_t bytes) { maxJoined_ = bytes; }

 private:
  bool Use(std::unique_ptr<TJxRootLexemInfo> tree, std::shared_ptr<const TBytes> stream, TJxASN1Mode mode);

  std::unique_ptr<TJxRootLexemInfo> tree_;
  int64_t maxJoined_ = kJxASN1DefaultMaxJoined;
};

// Internal pieces shared by the units of the engine.
namespace asn1detail {

// A clone of the cached compiled description (compiled on first use).
std::unique_ptr<TJxRootLexemInfo> CloneDescription(TJxASN1Description d);
// Deep copy of a compiled root with its parent cleared.
std::unique_ptr<TJxRootLexemInfo> CloneRoot(const TJxRootLexemInfo& root);

// Matches the root's children against root.DataStream(); false on mismatch.
bool MatchTree(TJxRootLexemInfo& root, int64_t maxJoined);
// DER of a node (of its inner element when it is explicitly tagged and
// innerOfExplicit is set), or of the top-level children of a root.
TBytes EncodeNode(const TJxLexemInfo& node, bool innerOfExplicit = false);
TBytes EncodeTopLevel(const TJxRootLexemInfo& root);

// How often a description was compiled into the cache (once at most).
int DescriptionCompileCount(TJxASN1Description d);

// DER length octets of n.
void AppendLength(TBytes& out, uint64_t n);
int LengthSize(uint64_t n);

}  // namespace asn1detail

}  // namespace zq
