// The description language of the ASN.1 engine and the library's 80
// descriptions, each compiled once per process and cloned for every use.
//
// Language: a list of elements separated by blanks and commas; an element
// is, in order: an optional "name" in double quotes, the word OPTIONAL, a
// context tag [n] (0..30), the word IMPLICIT (only with a tag; not for ANY,
// ARRAY or CHOICE), a keyword (ANY ARRAY CHOICE BOOL INT BIT OCTSTR NULL OID
// ENUM UTF8STR NUMERICSTR PRINTABLESTR TELETEXSTR VIDEOTEXSTR IA5STR
// GRAPHICSTR VISIBLESTR GENERALSTR UNIVERSALSTR BMPSTR UTCTIME GENTIME SEQ
// SET), "[]" for a list (SEQUENCE OF / SET OF; ARRAY[] a list without an
// enclosing element), a fixed value OID(1.2.3) and a body {...} (required
// for SEQ, SET, CHOICE and ARRAY; for OCTSTR and BIT an encapsulated
// structure). Anything else raises seWrongDataFormat before anything is
// cached.
//
// Invariants: a cache slot is written once, under the cache lock, with a
// fully compiled tree that is never changed afterwards; readers clone it
// without the lock once the slot is published.
//
// The descriptions whose texts the library has always carried are kept
// verbatim; the others follow the published modules they are named after
// (RFC 5280 certificates, CRLs and extensions, RFC 5652 CMS, RFC 5208 and
// 5958 PKCS#8, RFC 8018 PBES2, RFC 8017 OAEP and PSS parameters, SEC 1 and
// RFC 5915 EC parameters and keys, RFC 5480 restrictions), with member
// names in the library's style: the module's field names with a capital
// first letter. CMS modules use IMPLICIT tags, so their [n] tags are
// IMPLICIT except where the module says EXPLICIT or the tagged type is a
// CHOICE.
#include <array>
#include <atomic>
#include <mutex>

#include "crypto/JxASN1.h"
#include "transport/JxUtils.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// --- pieces shared by several descriptions ---------------------------------
#define ALG_ID R"(SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY})"
// The body of a list describes a single entry, which repeats; it is not a sequence of fields. Here
// a name is any number of "Attrs" sets, each holding any number of "Attr" pairs. "AttrValue" is
// ANY because its type depends on the OID in front of it.
#define NAME R"(SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})"
// One entry level of NAME without the outer SEQ[]. It is kept separate because a distribution
// point may give only this part of a name.
#define RDN R"(SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}})"
// Both alternatives are untagged simple kinds, so CollapseChoice turns this into one
// dtSimpleChoice node whose type set holds the two time kinds. Adding a tag or a structure to
// either alternative would keep it a real CHOICE and change the shape of the tree.
#define TIME R"(CHOICE {UTCTIME, GENTIME})"
// The language has no way to write a default value, so "Critical", which the standard gives a
// default of FALSE, is marked OPTIONAL. The tree only shows that it is absent; supplying the
// default is left to whoever reads it.
#define EXTENSIONS R"(SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}})"
#define ATTRIBUTE R"(SEQ {"Type" OID, "Values" SET[] {"Value" ANY}})"
// Each raw literal closes before the backslash that continues the macro. Inside a raw string a
// backslash and line break are kept as text, so a literal running over the line end would put a
// backslash into the description and ParseElement would refuse it. "DirectoryName" has no IMPLICIT
// because a Name is a CHOICE in the module, so its [4] wraps the whole name as an outer 0xA4
// element.
#define GENERAL_NAME                                                                              \
  R"(CHOICE {"OtherName" [0] IMPLICIT SEQ {"TypeId" OID, "Value" [0] ANY},)"                      \
  R"("Rfc822Name" [1] IMPLICIT IA5STR,"DNSName" [2] IMPLICIT IA5STR,)"                            \
  R"("X400Address" [3] IMPLICIT SEQ {ANY},"DirectoryName" [4] )" NAME                             \
  R"(,"EdiPartyName" [5] IMPLICIT SEQ {"NameAssigner" OPTIONAL [0] ANY, "PartyName" [1] ANY},)"   \
  R"("URL" [6] IMPLICIT IA5STR,"IPAddress" [7] IMPLICIT OCTSTR,"RegisteredID" [8] IMPLICIT OID})"
// Both alternatives are lists with IMPLICIT tags, so they are told apart by 0xA0 and 0xA1 alone.
// Descriptions that use this piece put an explicit [0] in front of it, since a CHOICE cannot take
// an IMPLICIT tag.
#define DIST_POINT_NAME                                                           \
  R"(CHOICE {"FullName" [0] IMPLICIT SEQ[] {"Name" )" GENERAL_NAME R"(},)"        \
  R"( "NameRelativeToCRLIssuer" [1] IMPLICIT )" RDN R"(})"
// The outer alternatives differ by their own universal tags (OID, SEQ, NULL), so none needs a
// context tag. In "NULL" NULL the quoted word is the member name and the second is the keyword.
// The ANY alternative "Other" stands last because it has no tag that would set it apart from those
// before it.
#define EC_PARAMETERS                                                                                     \
  R"(CHOICE {"Named" OID, "Specified" SEQ {"Version" INT,)"                                               \
  R"( "FieldID" SEQ {"FieldType" OID, "Params" CHOICE {"PrimeP" INT,)"                                    \
  R"( "CharacteristicTwo" SEQ {"M" INT, "Basis" OID, "Params" CHOICE {"NULL" NULL, "Trinomial" INT,)"     \
  R"( "Pentanomial" SEQ {"k1" INT, "k2" INT, "k3" INT}, "Other" ANY}}}},)"                                \
  R"( "Curve" SEQ {"A" OCTSTR, "B" OCTSTR, "Seed" OPTIONAL BIT}, "Base" OCTSTR, "Order" INT,)"            \
  R"( "Cofactor" OPTIONAL INT, "Hash" OPTIONAL )" ALG_ID R"(}, "ImplicitCA" NULL})"
// Shared by the CMS pieces below; it carries no name and no tag, so the place that uses it
// supplies both.
#define ISSUER_AND_SERIAL R"(SEQ {"Issuer" )" NAME R"(, "SerialNumber" INT})"
#define OTHER_KEY_ATTRIBUTE R"(SEQ {"KeyAttrId" OID, "KeyAttr" OPTIONAL ANY})"
#define RSA_PRIVATE_KEY \
  R"(SEQ {"Version" INT, "PubMod" INT, "PubExp" INT, "D" INT, "P" INT, "Q" INT, "DP" INT, "DQ" INT, "U" INT})"
// "Params" and "PublicKey" have no IMPLICIT, so each is an outer 0xA0 or 0xA1 element around the
// complete inner one. "Params" is ANY, which leaves the curve parameters for a separate decoding,
// for example with EC_PARAMETERS.
#define EC_PRIVATE_KEY R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Params" OPTIONAL [0] ANY, "PublicKey" OPTIONAL [1] BIT})"
// Certificates and CRLs inside CMS are kept as whole elements (loaded by the
// certificate and CRL classes from their encodings), not decoded here.
#define SIGNED_ELEMENT R"(SEQ {SEQ[] {ANY}, SEQ[] {ANY}, BIT})"
// The plain certificate is recognised by its universal SEQ tag and the other formats by context
// tags 0 to 3. The entries of the three obsolete or attribute formats are lists of ANY, so their
// contents are delimited without being interpreted.
#define CERTIFICATE_CHOICE                                                                         \
  R"(CHOICE {"Certificate" )" SIGNED_ELEMENT R"(, "ExtendedCertificate" [0] IMPLICIT SEQ[] {ANY},)" \
  R"( "v1AttrCert" [1] IMPLICIT SEQ[] {ANY}, "v2AttrCert" [2] IMPLICIT SEQ[] {ANY},)"               \
  R"( "Other" [3] IMPLICIT SEQ {"OtherCertFormat" OID, "OtherCert" ANY}})"
// The only context tag here is [1]. An ordinary CRL keeps its universal SEQ tag, so the two
// alternatives cannot be confused.
#define CRL_CHOICE \
  R"(CHOICE {"Crl" )" SIGNED_ELEMENT R"(, "Other" [1] IMPLICIT SEQ {"OtherRevInfoFormat" OID, "OtherRevInfo" ANY}})"
// "SignedAttrs" is tagged 0xA0 in the message because of [0] IMPLICIT. CMS computes the signature
// over the same attributes encoded with the universal SET tag 0x31, so the bytes found under this
// node are not, as they stand, the signed bytes.
#define SIGNER_INFO                                                                                             \
  R"(SEQ {"Version" INT, "Sid" CHOICE {"IssuerAndSerialNumber" )" ISSUER_AND_SERIAL                             \
  R"(, "SubjectKeyIdentifier" [0] IMPLICIT OCTSTR}, "DigestAlgorithm" )" ALG_ID                                 \
  R"(, "SignedAttrs" OPTIONAL [0] IMPLICIT SET[] {)" ATTRIBUTE R"(}, "SignatureAlgorithm" )" ALG_ID             \
  R"(, "Signature" OCTSTR, "UnsignedAttrs" OPTIONAL [1] IMPLICIT SET[] {)" ATTRIBUTE R"(}})"
// Carries no context tag because this is the one recipient kind that CMS leaves untagged in its
// CHOICE. The pieces for the other kinds are also written without a tag, and each user puts [1],
// [2] or [3] in front.
#define KTRI                                                                                              \
  R"(SEQ {"Version" INT, "RecipientIdentifier" CHOICE {"IssuerAndSerialNumber" )" ISSUER_AND_SERIAL       \
  R"(, "SubjectKeyIdentifier" [0] IMPLICIT OCTSTR}, "KeyEncryptionAlgorithm" )" ALG_ID R"(, "EncryptedKey" OCTSTR})"
// Two different [0] tags meet in "Originator". The outer one is explicit because it tags a CHOICE,
// and the inner one is IMPLICIT on an octet string, so a key identifier arrives as an 0x80 element
// inside an 0xA0 element. "Ukm" is also explicit: 0xA1 around a complete octet string.
#define KARI                                                                                                      \
  R"(SEQ {"Version" INT, "Originator" [0] CHOICE {"IssuerAndSerialNumber" )" ISSUER_AND_SERIAL                    \
  R"(, "SubjectKeyIdentifier" [0] IMPLICIT OCTSTR, "PublicKey" [1] IMPLICIT SEQ {"Algorithm" )" ALG_ID            \
  R"(, "PublicKey" BIT}}, "Ukm" OPTIONAL [1] OCTSTR, "KeyEncryptionAlgorithm" )" ALG_ID                           \
  R"(, "RecipientEncryptedKeys" SEQ[] {"RecipientEncryptedKey" SEQ {"Rid" CHOICE {"IssuerAndSerialNumber" )"      \
  ISSUER_AND_SERIAL R"(, "KeyId" [0] IMPLICIT SEQ {"SubjectKeyIdentifier" OCTSTR, "Date" OPTIONAL GENTIME,)"      \
  R"( "OtherKeyAttribute" OPTIONAL )" OTHER_KEY_ATTRIBUTE R"(}}, "EncryptedKey" OCTSTR}}})"
// "Date" and "OtherKeyAttribute" are both optional and untagged. They can still be told apart
// because one is a GeneralizedTime and the other a SEQ.
#define KEKRI                                                                                            \
  R"(SEQ {"Version" INT, "KEKIdentifier" SEQ {"KeyIdentifier" OCTSTR, "Date" OPTIONAL GENTIME,)"         \
  R"( "OtherKeyAttribute" OPTIONAL )" OTHER_KEY_ATTRIBUTE R"(}, "KeyEncryptionAlgorithm" )" ALG_ID       \
  R"(, "EncryptedKey" OCTSTR})"
// The key derivation algorithm is an ordinary algorithm identifier whose SEQ tag is replaced by
// 0xA0. It is optional, since the key may come from somewhere other than a password derivation.
#define PWRI                                                                                              \
  R"(SEQ {"Version" INT, "KeyDerivationAlgorithm" OPTIONAL [0] IMPLICIT SEQ {"Algorithm" OID,)"           \
  R"( "Parameters" OPTIONAL ANY}, "KeyEncryptionAlgorithm" )" ALG_ID R"(, "EncryptedKey" OCTSTR})"
// Leaves two braces open, the outer SEQ and "TBSCertList", and stops after "NextUpdate". It must
// be followed by the revoked entries and then TBS_CERT_LIST_TAIL, which closes both; on its own it
// is an unclosed body and would not compile.
#define TBS_CERT_LIST_HEAD                                                                      \
  R"(SEQ {"TBSCertList" SEQ {"Version" OPTIONAL INT, "Signature" )" ALG_ID R"(, "Issuer" )" NAME \
  R"(, "ThisUpdate" )" TIME R"(, "NextUpdate" OPTIONAL )" TIME
// The first closing brace ends "TBSCertList" and the last one ends the outer SEQ opened by
// TBS_CERT_LIST_HEAD. The signature algorithm therefore sits beside the signed part, not inside
// it.
#define TBS_CERT_LIST_TAIL                                                                      \
  R"(, "CrlExtensions" OPTIONAL [0] )" EXTENSIONS R"(}, "SignatureAlgorithm" )" ALG_ID          \
  R"(, "SignatureValue" BIT})"
// ISSUER is pasted between string literals, so the argument must itself be a sequence of literals.
// It describes one entry of the issuer list. Commas inside a literal do not split the macro
// argument.
#define AUTHORITY_KEY_ID(ISSUER)                                                       \
  R"(SEQ {"KeyID" OPTIONAL [0] IMPLICIT OCTSTR, "Issuer" OPTIONAL [1] IMPLICIT SEQ[] {)" ISSUER \
  R"(}, "SerialNumber" OPTIONAL [2] IMPLICIT INT})"

// --- the descriptions written from their modules ----------------------------
#define EC_DOMAIN_PARAMS_DESC EC_PARAMETERS
#define EC_PRIVATE_KEY_DESC EC_PRIVATE_KEY
// The fixed OID makes the algorithm part of the format, so it needs no value from the caller. The
// private key is an integer wrapped in an octet string, which the body after OCTSTR expresses.
#define DSA_PKCS8_KEY_DESC                                                                                    \
  R"(SEQ {"Version" INT,"PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.10040.4.1),)"                       \
  R"( "Parameters" SEQ {"P" INT, "Q" INT, "G" INT}},"PrivateKey" OCTSTR {"X" INT}})"
// The algorithm SEQ holds only the OID and no "Parameters" member, not even a NULL. The key is an
// octet string inside an octet string, so two headers stand before the raw key bytes.
#define Ed25519_PKCS8_KEY_DESC                                                   \
  R"(SEQ {"Version" INT,"PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.3.101.112)},)" \
  R"("PrivateKey" OCTSTR {"PrivateKeyPoint" OCTSTR}})"
// "Parameters" is required here, while the inner key has its own optional "Params". The curve is
// therefore expected at the algorithm level.
#define EC_PKCS8_KEY_DESC                                                                                 \
  R"(SEQ {"Version" INT,"PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.10045.2.1), "Parameters" ANY},)" \
  R"("PrivateKey" OCTSTR {"ECPrivateKey" )" EC_PRIVATE_KEY R"(}})"
// Describes only the PBES2 form with a PBKDF2 key derivation, because both OIDs are fixed. The
// unnamed elements hold those fixed values or pure nesting; the members that vary all have names.
#define PRIVATE_KEY_PKCS8_PBES2ENC_DESC                                                                   \
  R"(SEQ {"EncryptionAlgorithm" SEQ {OID(1.2.840.113549.1.5.13), "Parameters" SEQ {"KeyDerivationFunc")"  \
  R"( SEQ {OID(1.2.840.113549.1.5.12), SEQ {"Salt" OCTSTR, "Iters" INT, "KeyLength" OPTIONAL INT,)"        \
  R"( "Prf" OPTIONAL SEQ {"PrfAlgorithm" OID, "PrfParameters" OPTIONAL ANY}}},)"                          \
  R"( "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}}}, "EncryptedData" OCTSTR})"
// Each member has an explicit tag and is optional, so an empty SEQ is a valid value that means all
// the standard's defaults. The mask generator's own parameters are again an algorithm identifier,
// naming the hash it uses.
#define RSAES_OAEP_PARAMS_DESC                                                                            \
  R"(SEQ {"HashAlgorithm" OPTIONAL [0] )" ALG_ID R"(, "MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID,)" \
  R"( "Parameters" OPTIONAL )" ALG_ID R"(}, "PSourceAlgorithm" OPTIONAL [2] SEQ {"Algorithm" OID,)"        \
  R"( "Parameters" OPTIONAL OCTSTR}})"
// The tags are explicit, so a salt length of 20 is encoded as A2 03 02 01 14: the 0xA2 wrapper of
// length 3 around the complete INTEGER. With IMPLICIT it would be 82 01 14, which other
// implementations would not accept.
#define RSASSA_PSS_PARAMS_DESC                                                                            \
  R"(SEQ {"HashAlgorithm" OPTIONAL [0] )" ALG_ID R"(, "MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID,)" \
  R"( "Parameters" OPTIONAL )" ALG_ID R"(}, "SaltLength" OPTIONAL [2] INT, "TrailerField" OPTIONAL [3] INT})"
// The leading [0] IMPLICIT replaces the SEQ tag, so this text matches the element as it appears
// inside a recipient's "Rid" choice, not a free-standing SEQ.
#define RECIPIENT_KEY_IDENTIFIER_DESC                                                              \
  R"([0] IMPLICIT SEQ {"SubjectKeyIdentifier" OCTSTR, "Date" OPTIONAL GENTIME, "OtherKeyAttribute")" \
  R"( OPTIONAL )" OTHER_KEY_ATTRIBUTE R"(})"
#define SIGNER_INFO_DESC SIGNER_INFO
// Starts at the ContentInfo level: the content type OID, then an explicit [0] around the signed
// data. "eContent" is optional so that a detached signature, which carries no content, also fits.
#define SIGNED_DATA_DESC                                                                                       \
  R"(SEQ {"ContentType" OID, "Content" [0] SEQ {"Version" INT, "DigestAlgorithms" SET[] {)" ALG_ID            \
  R"(}, "EncapContentInfo" SEQ {"eContentType" OID, "eContent" OPTIONAL [0] OCTSTR},)"                         \
  R"( "Certificates" OPTIONAL [0] IMPLICIT SET[] {"CertificateDesc" )" CERTIFICATE_CHOICE                      \
  R"(}, "Crls" OPTIONAL [1] IMPLICIT SET[] {"CrlDesc" )" CRL_CHOICE R"(}, "SignerInfos" SET[] {)" SIGNER_INFO \
  R"(}}})"
#define KEY_TRANS_RECIPIENT_INFO_DESC KTRI
// The blank at the end of the literal matters. Without it the pasted text would read IMPLICITSEQ,
// which TakeWord does not accept as IMPLICIT and which is no keyword either, so the description
// would not compile.
#define KEY_AGREE_RECIPIENT_INFO_DESC "[1] IMPLICIT " KARI
#define KEK_RECIPIENT_INFO_DESC "[2] IMPLICIT " KEKRI
#define PASSWORD_RECIPIENT_INFO_DESC "[3] IMPLICIT " PWRI
// The [1] to [3] in front of the recipient pieces must stay the same as in the stand-alone
// recipient descriptions above, because both describe the same elements. "EncryptedContent" is
// IMPLICIT on an octet string, giving 0x80, unlike "eContent" in the signed data, which is
// explicit and gives 0xA0.
#define ENVELOPED_DATA_DESC                                                                                      \
  R"(SEQ {"ContentType" OID, "Content" [0] SEQ {"Version" INT, "OriginatorInfo" OPTIONAL [0] IMPLICIT SEQ {)"    \
  R"("Certificates" OPTIONAL [0] IMPLICIT SET[] {"CertificateDesc" )" CERTIFICATE_CHOICE                         \
  R"(}, "Crls" OPTIONAL [1] IMPLICIT SET[] {"CrlDesc" )" CRL_CHOICE R"(}},)"                                     \
  R"( "RecipientInfos" SET[] {"RecipientInfo" CHOICE {"ktri" )" KTRI R"(, "kari" [1] IMPLICIT )" KARI            \
  R"(, "kekri" [2] IMPLICIT )" KEKRI R"(, "pwri" [3] IMPLICIT )" PWRI                                            \
  R"(, "ori" [4] IMPLICIT SEQ {"OriType" OID, "OriValue" ANY}}},)"                                               \
  R"( "EncryptedContentInfo" SEQ {"ContentType" OID, "ContentEncryptionAlgorithm" )" ALG_ID                      \
  R"(, "EncryptedContent" OPTIONAL [0] IMPLICIT OCTSTR},)"                                                       \
  R"( "UnprotectedAttributes" OPTIONAL [1] IMPLICIT SET[] {)" ATTRIBUTE R"(}}})"
#define EC_PK_RESTRICTIONS_DESC R"(SEQ {"EcDomain" )" EC_PARAMETERS R"(, "EccAlgorithms" SEQ[] {)" ALG_ID R"(}})"
// The inner SEQ of fixed OID and NULL has a value from the start, and so does the SEQ around it,
// by the rule at the end of ParseElement. The key fields still have to be set by the caller.
#define RSA_PRIVATE_KEY_OPENSSL_DESC R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {)" RSA_PRIVATE_KEY R"(}})"
// The same structure as the "Parameters" part of PRIVATE_KEY_PKCS8_PBES2ENC_DESC, but with names
// on the members that are unnamed there. Paths by name therefore differ between the two.
#define PBES2_PARAMS_DESC                                                                                     \
  R"(SEQ {"KeyDerivationFunc" SEQ {"KDFAlgorithm" OID(1.2.840.113549.1.5.12), "KDFParams" SEQ {"Salt" OCTSTR,)" \
  R"( "Iters" INT, "KeyLength" OPTIONAL INT, "Prf" OPTIONAL SEQ {"PrfAlgorithm" OID,)"                         \
  R"( "PrfParameters" OPTIONAL ANY}}}, "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}})"
// "Qualifier" remains a real CHOICE because "UserNotice" is a SEQ. The display texts are choices
// of untagged string types, so they are candidates for collapsing into one node.
#define CERTIFICATE_POLICIES_EXTENSION_DESC                                                                   \
  R"("Policies" SEQ[] {SEQ {"Identifier" OID, "Qualifiers" OPTIONAL SEQ[] {SEQ {"QualifierId" OID,)"          \
  R"( "Qualifier" CHOICE {"CPSuri" IA5STR, "UserNotice" SEQ {"NoticeRef" OPTIONAL SEQ {"Organization")"       \
  R"( CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}, "NoticeNumbers" SEQ[] {INT}},)"                           \
  R"( "ExplicitText" OPTIONAL CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}}}}}}})"
#define ALTERNATIVE_NAME_EXTENSION_DESC R"("GeneralNames" SEQ[] {"Name" )" GENERAL_NAME R"(})"
// RFC 5280 4.2.1.10: GeneralSubtrees, each a base name with a minimum and
// maximum that the profile fixes at 0 and absent.
#define GENERAL_SUBTREES R"(SEQ[] {SEQ {"Name" )" GENERAL_NAME R"(, "Minimum" OPTIONAL [0] IMPLICIT INT, "Maximum" OPTIONAL [1] IMPLICIT INT}})"
// Both members are lists, so the IMPLICIT tags keep the constructed bit: 0xA0 for the permitted
// subtrees and 0xA1 for the excluded ones.
#define NAME_CONSTRAINTS_EXTENSION_DESC \
  R"(SEQ {"Permitted" OPTIONAL [0] IMPLICIT )" GENERAL_SUBTREES R"(, "Excluded" OPTIONAL [1] IMPLICIT )" GENERAL_SUBTREES R"(})"
// "DistributionPoint" has an explicit [0] because DIST_POINT_NAME is a CHOICE. A full name is
// therefore an 0xA0 element directly inside another 0xA0 element.
#define CRL_DISTRIBUTION_POINTS_EXTENSION_DESC                                                          \
  R"("CRLDistributionPoints" SEQ[] {SEQ {"DistributionPoint" OPTIONAL [0] )" DIST_POINT_NAME            \
  R"(, "Reasons" OPTIONAL [1] IMPLICIT BIT, "CRLIssuer" OPTIONAL [2] IMPLICIT SEQ[] {"Name" )" GENERAL_NAME \
  R"(}}})"
#define AUTHORITY_INFO_ACCESS_EXTENSION_DESC \
  R"("AuthorityInfoAccess" SEQ[] {"AccessDescription" SEQ {"AccessMethod" OID, "AccessLocation" )" GENERAL_NAME R"(}})"
#define SUBJECT_INFO_ACCESS_EXTENSION_DESC \
  R"("SubjectInfoAccess" SEQ[] {"AccessDescription" SEQ {"AccessMethod" OID, "AccessLocation" )" GENERAL_NAME R"(}})"
// The BOOL members default to FALSE in the standard and are OPTIONAL here, so an absent flag and
// one encoded as FALSE look different in the tree though they mean the same.
#define CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC                                                    \
  R"("IssuingDistributionPoint" SEQ {"DistributionPoint" OPTIONAL [0] )" DIST_POINT_NAME                 \
  R"(, "OnlyContainsUserCerts" OPTIONAL [1] IMPLICIT BOOL, "OnlyContainsCACerts" OPTIONAL [2] IMPLICIT BOOL,)" \
  R"( "OnlySomeReasons" OPTIONAL [3] IMPLICIT BIT, "IndirectCRL" OPTIONAL [4] IMPLICIT BOOL,)"           \
  R"( "OnlyContainsAttributeCerts" OPTIONAL [5] IMPLICIT BOOL})"
// Fully decodes each revoked entry, so the tree grows with the number of entries.
// "RevokedCertificates" is optional because a CRL that revokes nothing leaves the list out.
#define CERTIFICATE_LIST_DESC                                                                       \
  TBS_CERT_LIST_HEAD R"(, "RevokedCertificates" OPTIONAL SEQ[] {SEQ {"UserCertificate" INT,)"      \
  R"( "RevocationDate" )" TIME R"(, "CrlEntryExtensions" OPTIONAL )" EXTENSIONS R"(}})" TBS_CERT_LIST_TAIL
// The revoked entries are only delimited (one element per entry), not
// decoded.
#define PARTIAL_CERTIFICATE_LIST_DESC \
  TBS_CERT_LIST_HEAD R"(, "RevokedCertificates" OPTIONAL SEQ[] {"Entry" ANY})" TBS_CERT_LIST_TAIL
#define AUTHORITY_KEY_ID_EXTENSION_DESC AUTHORITY_KEY_ID(R"("Name" )" GENERAL_NAME)
// Reads the issuer entries directly as names, without the [4] wrapper that the GENERAL_NAME form
// expects around a directory name. The two descriptions therefore accept different encodings of
// the same member.
#define AUTHORITY_KEY_ID_EXTENSION_DESC2 AUTHORITY_KEY_ID(R"("DirectoryName" )" NAME)

// Indexed by TJxASN1Description, so the entries must stand in the order of that enumeration and of
// kNames. Neighbouring literals are pasted together by the compiler: a lost comma between two
// entries would join them and shift all that follow by one. Too many entries do not compile, but
// too few leave null pointers at the end.
constexpr const char* kTexts[kJxASN1DescriptionCount] = {
    /* asn1_CERTIFICATE_DESC */
    R"(SEQ {"TBSCertificate" SEQ {"Version" OPTIONAL [0] INT,"SerialNumber" INT,"Signature" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"Issuer" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"Validity" SEQ {"NotBefore" CHOICE {UTCTIME, GENTIME}, "NotAfter" CHOICE {UTCTIME, GENTIME}},"Subject" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"SubjectPublicKeyInfo" SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "SubjectPublicKey" BIT},"IssuerUniqueID" OPTIONAL [1] IMPLICIT BIT,"SubjectUniqueID" OPTIONAL [2] IMPLICIT BIT,"Extensions" OPTIONAL [3] SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}}},"SignatureAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"SignatureValue" BIT})",
    /* asn1_EC_SIGN_DESC */
    R"(SEQ {"R" INT, "S" INT})",
    /* asn1_X25519_PUBLIC_KEY_PARAMS_DESC */
    R"("Parameters" ENUM)",
    /* asn1_EC_DOMAIN_PARAMS_DESC */
    EC_DOMAIN_PARAMS_DESC,
    /* asn1_RSA_PUBLIC_KEY_PKCS1_DESC */
    R"(SEQ {"PubMod" INT, "PubExp" INT})",
    /* asn1_RSA_PRIVATE_KEY_PKCS1_DESC */
    R"(SEQ {"Version" INT, "PubMod" INT, "PubExp" INT, "D" INT, "P" INT, "Q" INT, "DP" INT, "DQ" INT, "U" INT})",
    /* asn1_DSA_PUBLIC_KEY_PKCS1_DESC */
    R"(SEQ {"P" INT, "Q" INT, "G" INT, "Y" INT})",
    /* asn1_DSA_PRIVATE_KEY_PKCS1_DESC */
    R"(SEQ {"Version" INT, "P" INT, "Q" INT, "G" INT, "Y" INT, "X" INT})",
    /* asn1_EC_PUBLIC_KEY_DESC */
    R"(SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"SubjectPublicKey" BIT})",
    /* asn1_EC_POINT_DESC */
    R"(OCTSTR)",
    /* asn1_EC_PRIVATE_KEY_DESC */
    EC_PRIVATE_KEY_DESC,
    /* asn1_RSA_PKCS8_KEY_DESC */
    R"(SEQ {"Version" INT,"PrivateKeyAlgorithm" SEQ {"Algorithm" OID(1.2.840.113549.1.1.1), "Parameters" NULL},"PrivateKey" OCTSTR {SEQ {"Version" INT, "PubMod" INT, "PubExp" INT, "D" INT, "P" INT, "Q" INT, "DP" INT, "DQ" INT, "U" INT}}})",
    /* asn1_DSA_PKCS8_KEY_DESC */
    DSA_PKCS8_KEY_DESC,
    /* asn1_Ed25519_PKCS8_KEY_DESC */
    Ed25519_PKCS8_KEY_DESC,
    /* asn1_EC_PKCS8_KEY_DESC */
    EC_PKCS8_KEY_DESC,
    /* asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC */
    PRIVATE_KEY_PKCS8_PBES2ENC_DESC,
    /* asn1_RSAES_OAEP_PARAMS_DESC */
    RSAES_OAEP_PARAMS_DESC,
    /* asn1_RSASSA_PSS_PARAMS_DESC */
    RSASSA_PSS_PARAMS_DESC,
    /* asn1_ATTR_AND_VALUE_DESC */
    R"("AttrType" OID, "AttrValue" ANY)",
    /* asn1_ATTRIBUTE_DESC */
    R"(SEQ {"Type" OID, "Values" SET[] {"Value" ANY}})",
    /* asn1_RDN_FORMAT */
    R"(SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}})",
    /* asn1_DISTINGUISHED_NAME_FORMAT */
    R"(SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})",
    /* asn1_ISSUER_AND_SERIAL_NUMBER_DESC */
    R"(SEQ {"Issuer" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},  "SerialNumber" INT})",
    /* asn1_SUBJECT_KEY_IDENTIFIER_DESC */
    R"([0] IMPLICIT OCTSTR)",
    /* asn1_RECIPIENT_KEY_IDENTIFIER_DESC */
    RECIPIENT_KEY_IDENTIFIER_DESC,
    /* asn1_PUBLIC_KEY_DESC */
    R"([1] SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"PublicKey" BIT})",
    /* asn1_SMIME_ATTRIBUTE_DESC */
    R"("Attrs" ARRAY[] {SEQ {"AttrType" OID, "AttrValue" OPTIONAL ANY}})",
    /* asn1_SIGNER_INFO_DESC */
    SIGNER_INFO_DESC,
    /* asn1_SIGNED_DATA_DESC */
    SIGNED_DATA_DESC,
    /* asn1_KEY_TRANS_RECIPIENT_INFO_DESC */
    KEY_TRANS_RECIPIENT_INFO_DESC,
    /* asn1_KEY_AGREE_RECIPIENT_INFO_DESC */
    KEY_AGREE_RECIPIENT_INFO_DESC,
    /* asn1_KEK_RECIPIENT_INFO_DESC */
    KEK_RECIPIENT_INFO_DESC,
    /* asn1_PASSWORD_RECIPIENT_INFO_DESC */
    PASSWORD_RECIPIENT_INFO_DESC,
    /* asn1_ENVELOPED_DATA_DESC */
    ENVELOPED_DATA_DESC,
    /* asn1_DISTINGUISHED_NAMES */
    R"("Names" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})",
    /* asn1_EC_PK_RESTRICTIONS_DESC */
    EC_PK_RESTRICTIONS_DESC,
    /* asn1_RSA_PUBLIC_KEY_OPENSSL_DESC */
    R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {SEQ {"Version" INT, "PubMod" INT, "PubExp" INT}}})",
    /* asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2 */
    R"(SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},BIT {SEQ {"PubMod" INT, "PubExp" INT}}})",
    /* asn1_DSA_PUBLIC_KEY_OPENSSL_DESC */
    R"(SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {"P" INT, "Q" INT, "G" INT}}BIT {"Y" INT}})",
    /* asn1_RSA_PRIVATE_KEY_OPENSSL_DESC */
    RSA_PRIVATE_KEY_OPENSSL_DESC,
    /* asn1_DSA_PRIVATE_KEY_OPENSSL_DESC */
    R"(SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {"P" INT, "Q" INT, "G" INT}},OCTSTR {"X" INT}})",
    /* asn1_DSA_CERT_PUBLIC_KEY_DESC */
    R"("Y" INT)",
    /* asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC */
    R"(SEQ {"P" INT, "Q" INT, "G" INT})",
    /* asn1_PKCS8_KEY_DESC */
    R"(SEQ {"Version" INT,"PrivateKeyAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"PrivateKey" OCTSTR })",
    /* asn1_DSA_PRIVATE_KEY_PKCS8_DESC */
    R"("X" INT)",
    /* asn1_PRIVATE_KEY_PKCS8ENC_DESC */
    R"(SEQ {"EncryptionAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"EncryptedData" OCTSTR})",
    /* asn1_PBES2_PARAMS_DESC */
    PBES2_PARAMS_DESC,
    /* asn1_PBES1_PARAMS_DESC */
    R"(SEQ {"Salt" OCTSTR,"Iters" INT})",
    /* asn1_PKCS12_PBE_PARAMS_DESC */
    R"(SEQ {"Salt" OCTSTR,"Iters" INT})",
    /* asn1_BASIC_CONSTRAINTS_EXTENSION_DESC */
    R"("Info" SEQ {"SubjectType" OPTIONAL BIT, "Len" OPTIONAL INT})",
    /* asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC */
    R"("Info" SEQ {"CA" OPTIONAL BOOL, "Len" OPTIONAL INT})",
    /* asn1_KEY_USAGE_EXTENSION_DESC */
    R"("Data" BIT)",
    /* asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC */
    R"("Usage" SEQ[] {"ID" OID})",
    /* asn1_SUBJECT_KEY_ID_EXTENSION_DESC */
    R"("Data" OCTSTR)",
    /* asn1_CERTIFICATE_POLICIES_EXTENSION_DESC */
    CERTIFICATE_POLICIES_EXTENSION_DESC,
    /* asn1_POLICY_MAPPINGS_EXTENSION_DESC */
    R"("PolicyMappings" SEQ[] {SEQ {"IssuerDomainPolicy" OID,"SubjectDomainPolicy" OID}})",
    /* asn1_ALTERNATIVE_NAME_EXTENSION_DESC */
    ALTERNATIVE_NAME_EXTENSION_DESC,
    /* asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC */
    R"("Attributes" SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})",
    /* asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC */
    CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
    /* asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC */
    AUTHORITY_INFO_ACCESS_EXTENSION_DESC,
    /* asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC */
    SUBJECT_INFO_ACCESS_EXTENSION_DESC,
    /* asn1_CRL_NUMBER_EXTENSION_DESC */
    R"("CRLNumber" INT)",
    /* asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC */
    CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC,
    /* asn1_CRL_REASON_EXTENSION_DESC */
    R"("CRLReason" ENUM)",
    /* asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC */
    R"("InvalidityDate" CHOICE {UTCTIME, GENTIME})",
    /* asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC */
    R"("CertificateIssuer" SEQ[] {"Name" CHOICE {"OtherName" [0] IMPLICIT SEQ {"TypeId" OID, "Value" [0] ANY},"Rfc822Name" [1] IMPLICIT IA5STR,"DNSName" [2] IMPLICIT IA5STR,"X400Address" [3] IMPLICIT SEQ {ANY},"DirectoryName" [4] SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"EdiPartyName" [5] IMPLICIT SEQ {"NameAssigner" OPTIONAL [0] ANY, "PartyName" [1] ANY},"URL" [6] IMPLICIT IA5STR,"IPAddress" [7] IMPLICIT OCTSTR,"RegisteredID" [8] IMPLICIT OID}})",
    /* asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC */
    R"(OCTSTR)",
    /* asn1_CERTIFICATE_LIST_DESC */
    CERTIFICATE_LIST_DESC,
    /* asn1_PARTIAL_CERTIFICATE_LIST_DESC */
    PARTIAL_CERTIFICATE_LIST_DESC,
    /* asn1_EXTENSIONS_DESC */
    R"(SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}})",
    /* asn1_AUTHORITY_KEY_ID_EXTENSION_DESC */
    AUTHORITY_KEY_ID_EXTENSION_DESC,
    /* asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2 */
    AUTHORITY_KEY_ID_EXTENSION_DESC2,
    /* asn1_ATTRIBUTES_DESC */
    R"(SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})",
    /* asn1_SIGNED_ATTRS_DESC */
    R"([0] IMPLICIT SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})",
    /* asn1_UNSIGNED_ATTRS_DESC */
    R"([1] IMPLICIT SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})",
    /* asn1_PFX_DESC */
    R"(SEQ {"Version" INT,"AuthSafe" SEQ {"ContentType" OID,"Content" [0] ANY},"MacData" OPTIONAL SEQ {"Mac" SEQ {"DigestAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"Digest" OCTSTR},"MacSalt" OCTSTR,"Iters" OPTIONAL INT}})",
    /* asn1_AUTH_SAFE_DESC_EX */
    R"(CHOICE {OCTSTR {"AuthSafes" SEQ[] {"AuthSafei"SEQ {"ContentType" OID,"Content" [0] ANY}}}, "AuthSafes" SEQ[] {"AuthSafei"SEQ {"ContentType" OID,"Content" [0] ANY}}})",
    /* asn1_ENCRYPTED_DATA_DESC */
    R"(SEQ {"Version" INT,"EncryptedContentInfo" SEQ {"ContentType" OID,"ContentEncryptionAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"EncryptedContent" OPTIONAL [0] IMPLICIT OCTSTR}})",
    /* asn1_SAFE_CONTENTS_DESC_EX */
    R"(CHOICE {OCTSTR {"SafeBags" SEQ[] { SEQ {"BagID" OID,"BagValue" [0] ANY,"BagAttributes" OPTIONAL SET[] { SEQ {"AttrId" OID,"AttrValues" SET[] {"AttrValue" ANY}}}}}}, "SafeBags" SEQ[] { SEQ {"BagID" OID,"BagValue" [0] ANY,"BagAttributes" OPTIONAL SET[] { SEQ {"AttrId" OID,"AttrValues" SET[] {"AttrValue" ANY}}}}}})",
    /* asn1_SAFE_BAG_VALUE_DESC */
    R"(SEQ {"TypeID" OID,"Value" [0] CHOICE{OCTSTR, IA5STR, ANY}})",
    /* asn1_NAME_CONSTRAINTS_EXTENSION_DESC */
    NAME_CONSTRAINTS_EXTENSION_DESC,
};

// Must keep the same order as kTexts; nothing at compile time ties a name to its text, so a new
// description needs an entry at the same position in both.
constexpr const char* kNames[kJxASN1DescriptionCount] = {
    "asn1_CERTIFICATE_DESC",
    "asn1_EC_SIGN_DESC",
    "asn1_X25519_PUBLIC_KEY_PARAMS_DESC",
    "asn1_EC_DOMAIN_PARAMS_DESC",
    "asn1_RSA_PUBLIC_KEY_PKCS1_DESC",
    "asn1_RSA_PRIVATE_KEY_PKCS1_DESC",
    "asn1_DSA_PUBLIC_KEY_PKCS1_DESC",
    "asn1_DSA_PRIVATE_KEY_PKCS1_DESC",
    "asn1_EC_PUBLIC_KEY_DESC",
    "asn1_EC_POINT_DESC",
    "asn1_EC_PRIVATE_KEY_DESC",
    "asn1_RSA_PKCS8_KEY_DESC",
    "asn1_DSA_PKCS8_KEY_DESC",
    "asn1_Ed25519_PKCS8_KEY_DESC",
    "asn1_EC_PKCS8_KEY_DESC",
    "asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC",
    "asn1_RSAES_OAEP_PARAMS_DESC",
    "asn1_RSASSA_PSS_PARAMS_DESC",
    "asn1_ATTR_AND_VALUE_DESC",
    "asn1_ATTRIBUTE_DESC",
    "asn1_RDN_FORMAT",
    "asn1_DISTINGUISHED_NAME_FORMAT",
    "asn1_ISSUER_AND_SERIAL_NUMBER_DESC",
    "asn1_SUBJECT_KEY_IDENTIFIER_DESC",
    "asn1_RECIPIENT_KEY_IDENTIFIER_DESC",
    "asn1_PUBLIC_KEY_DESC",
    "asn1_SMIME_ATTRIBUTE_DESC",
    "asn1_SIGNER_INFO_DESC",
    "asn1_SIGNED_DATA_DESC",
    "asn1_KEY_TRANS_RECIPIENT_INFO_DESC",
    "asn1_KEY_AGREE_RECIPIENT_INFO_DESC",
    "asn1_KEK_RECIPIENT_INFO_DESC",
    "asn1_PASSWORD_RECIPIENT_INFO_DESC",
    "asn1_ENVELOPED_DATA_DESC",
    "asn1_DISTINGUISHED_NAMES",
    "asn1_EC_PK_RESTRICTIONS_DESC",
    "asn1_RSA_PUBLIC_KEY_OPENSSL_DESC",
    "asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2",
    "asn1_DSA_PUBLIC_KEY_OPENSSL_DESC",
    "asn1_RSA_PRIVATE_KEY_OPENSSL_DESC",
    "asn1_DSA_PRIVATE_KEY_OPENSSL_DESC",
    "asn1_DSA_CERT_PUBLIC_KEY_DESC",
    "asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC",
    "asn1_PKCS8_KEY_DESC",
    "asn1_DSA_PRIVATE_KEY_PKCS8_DESC",
    "asn1_PRIVATE_KEY_PKCS8ENC_DESC",
    "asn1_PBES2_PARAMS_DESC",
    "asn1_PBES1_PARAMS_DESC",
    "asn1_PKCS12_PBE_PARAMS_DESC",
    "asn1_BASIC_CONSTRAINTS_EXTENSION_DESC",
    "asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC",
    "asn1_KEY_USAGE_EXTENSION_DESC",
    "asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC",
    "asn1_SUBJECT_KEY_ID_EXTENSION_DESC",
    "asn1_CERTIFICATE_POLICIES_EXTENSION_DESC",
    "asn1_POLICY_MAPPINGS_EXTENSION_DESC",
    "asn1_ALTERNATIVE_NAME_EXTENSION_DESC",
    "asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC",
    "asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC",
    "asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC",
    "asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC",
    "asn1_CRL_NUMBER_EXTENSION_DESC",
    "asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC",
    "asn1_CRL_REASON_EXTENSION_DESC",
    "asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC",
    "asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC",
    "asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC",
    "asn1_CERTIFICATE_LIST_DESC",
    "asn1_PARTIAL_CERTIFICATE_LIST_DESC",
    "asn1_EXTENSIONS_DESC",
    "asn1_AUTHORITY_KEY_ID_EXTENSION_DESC",
    "asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2",
    "asn1_ATTRIBUTES_DESC",
    "asn1_SIGNED_ATTRS_DESC",
    "asn1_UNSIGNED_ATTRS_DESC",
    "asn1_PFX_DESC",
    "asn1_AUTH_SAFE_DESC_EX",
    "asn1_ENCRYPTED_DATA_DESC",
    "asn1_SAFE_CONTENTS_DESC_EX",
    "asn1_SAFE_BAG_VALUE_DESC",
    "asn1_NAME_CONSTRAINTS_EXTENSION_DESC",
};

// The words must be unique and made only of characters IsWordChar accepts, because the parser
// collects such a run first and then compares it as a whole.
struct TKeyword {
  std::string_view word;
  TJxASN1DataType kind;
};
// The keyword table in kind order; the second CHOICE (dtSimpleChoice) is
// made by collapsing, never found by name.
constexpr TKeyword kKeywords[] = {
    {"ANY", dtAny},          {"ARRAY", dtImplicitArray},  {"CHOICE", dtChoice},
    {"BOOL", dtBoolean},     {"INT", dtInteger},          {"BIT", dtBit},
    {"OCTSTR", dtOctetString}, {"NULL", dtNull},          {"OID", dtObjectIdentifier},
    {"ENUM", dtEnumerated},  {"UTF8STR", dtUTF8String},   {"NUMERICSTR", dtNumericString},
    {"PRINTABLESTR", dtPrintableString}, {"TELETEXSTR", dtTeletexString},
    {"VIDEOTEXSTR", dtVideotexString},   {"IA5STR", dtIA5String},
    {"GRAPHICSTR", dtGraphicString},     {"VISIBLESTR", dtVisibleString},
    {"GENERALSTR", dtGeneralString},     {"UNIVERSALSTR", dtUniversalString},
    {"BMPSTR", dtBMPString},  {"UTCTIME", dtUTCTime},     {"GENTIME", dtGeneralizedTime},
    {"SEQ", dtSequence},      {"SET", dtSet},
};

// Kinds a CHOICE may hold and still collapse into one simple-choice node.
constexpr bool IsSimpleKind(TJxASN1DataType k) {
  // Decides by kind only. CollapseChoice also checks the tag and the node class, so a kind
  // accepted here may still keep its CHOICE from collapsing.
  return k == dtBoolean || k == dtInteger || k == dtNull || k == dtEnumerated || ASN1IsStringKind(k) ||
         k == dtUTCTime || k == dtGeneralizedTime;
}

// Looks at the class of the node, not at its data type, because a list is an array node whatever
// kind it was written with. It is tested before nodes are cast to the complex class to reach their
// children.
bool IsComplexClass(const TJxLexemInfo& n) {
  const auto c = n.LexemClass();
  return c != TJxLexemClass::Plain && c != TJxLexemClass::Oid;
}

}  // namespace

// A recursive descent parser with one cursor and one character of lookahead. ParseList handles the
// elements between braces, ParseElement handles one element and calls ParseList for its body, and
// every failure leaves by exception, so the half-built tree is freed by its owners. Node names are
// views into the parsed text, so that text must outlive the tree.
class TJxASN1DescriptionParser {
 public:
  // Keeps a view and copies nothing; the two static methods below settle who keeps the characters
  // alive.
  explicit TJxASN1DescriptionParser(std::string_view text) : s_(text) {}

  // A root holding the compiled text (whose storage the node names use).
  static std::unique_ptr<TJxRootLexemInfo> Compile(std::shared_ptr<const std::string> text) {
    // The root is a list without an element of its own in the encoding. This is what lets a text
    // such as "AttrType" OID, "AttrValue" ANY describe two elements side by side: both become
    // children of the root.
    auto root = std::make_unique<TJxRootLexemInfo>();
    root->dataType_ = dtImplicitArray;
    root->tag_ = 0x3F;
    root->flags_ = 0;
    TJxASN1DescriptionParser parser(*text);
    // Moving the shared pointer does not move the string it points to, so the parser's view, taken
    // one line earlier, stays valid. The parser has to be built first, because afterwards text is
    // empty.
    root->text_ = std::move(text);
    parser.ParseList(*root, false, 0);
    return root;
  }
  // A compiled text that lives as long as the process.
  static std::unique_ptr<TJxRootLexemInfo> CompileStatic(std::string_view text) {
    // Unlike Compile, it stores no text in the root. Call it only with characters of static
    // storage duration, such as the literals in kTexts; with a temporary string the node names
    // would dangle.
    auto root = std::make_unique<TJxRootLexemInfo>();
    root->dataType_ = dtImplicitArray;
    root->tag_ = 0x3F;
    root->flags_ = 0;
    TJxASN1DescriptionParser(text).ParseList(*root, false, 0);
    return root;
  }
  // A root has no enclosing node, so its parent must be null for a walk upwards to stop there.
  // CloneRoot calls it on each copy.
  static void Detach(TJxLexemInfo& node) { node.parent_ = nullptr; }

 private:
  // All syntax errors share this one code and carry no position. Being marked noreturn, it also
  // lets the code after a check rely on the checked condition, as with the keyword pointer in
  // ParseElement.
  [[noreturn]] static void Error() { throw EJxError(seWrongDataFormat); }

  bool AtEnd() const { return i_ >= s_.size(); }
  // Returns a zero character at the end of the text, which equals none of the characters the
  // parser tests for. Callers can therefore look ahead without a separate end check.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Digits belong to the set because of words such as UTF8STR and IA5STR. Lower-case letters do
  // not, so a keyword in lower case is read as an empty word and refused.
  static bool IsWordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(s_[i_])) ++i_;
  }
  // The exact word at the cursor, not followed by another keyword character.
  bool TakeWord(std::string_view w) {
    // The cursor never passes the end of the text, so substr cannot throw; at the end it yields an
    // empty view, which matches no word.
    if (s_.substr(i_, w.size()) != w) return false;
    // Refuses a match that is only the beginning of a longer word. Without this, OPTIONALSEQ would
    // be read as OPTIONAL followed by SEQ.
    if (i_ + w.size() < s_.size() && IsWordChar(s_[i_ + w.size()])) return false;
    // The cursor moves only on success, so callers can try an optional word and go on from the
    // same place if it is not there.
    i_ += w.size();
    return true;
  }

  // Reads elements into parent until the list ends. With inBody set the end is a closing brace,
  // which is consumed here; otherwise it is the end of the text. An empty body is accepted at this
  // level, and CollapseChoice refuses it for a CHOICE.
  void ParseList(TJxComplexLexemInfo& parent, bool inBody, int depth) {
    // The top level is depth 0 and each body adds one, so bodies may nest kJxASN1MaxDepth deep.
    // The limit bounds the recursion between ParseList and ParseElement for texts supplied by a
    // caller.
    if (depth > kJxASN1MaxDepth) Error();
    // Any run of blanks and commas counts as a separator, and so does none at all. A text such as
    // }}BIT {"Y" INT} therefore parses without a comma, and doubled commas are harmless. Each pass
    // either ends or consumes at least a keyword, so the loop terminates.
    for (;;) {
      while (!AtEnd() && (IsBlank(s_[i_]) || s_[i_] == ',')) ++i_;
      if (AtEnd()) {
        if (inBody) Error();  // unclosed brace
        return;
      }
      if (s_[i_] == '}') {
        // A closing brace at the top level has no opening partner; accepting it would silently
        // drop the rest of the text.
        if (!inBody) Error();
        ++i_;
        return;
      }
      ParseElement(parent, depth);
    }
  }

  // Reads one element and appends its node to parent. The parts have a fixed order, so [0]
  // OPTIONAL SEQ is refused: after the tag, OPTIONAL is looked up as a keyword and not found. For
  // "Extensions" OPTIONAL [3] SEQ[] {...} it yields an array node of kind dtSequence, named
  // Extensions, with tag 0xA3 and the null, optional and tagged flags.
  void ParseElement(TJxComplexLexemInfo& parent, int depth) {
    std::string_view name;
    if (Peek() == '"') {
      // There are no escapes, so a name runs to the next quote and cannot contain one. An element
      // without a name keeps an empty view.
      const size_t close = s_.find('"', i_ + 1);
      if (close == std::string_view::npos) Error();
      name = s_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
      SkipBlanks();
    }
    const bool optional = TakeWord("OPTIONAL");
    SkipBlanks();
    // Zero is a valid tag number, so a negative value marks the absence of a tag.
    int tag = -1;
    if (Peek() == '[') {
      ++i_;
      int n = 0, digits = 0;
      while (!AtEnd() && s_[i_] >= '0' && s_[i_] <= '9' && digits < 3) n = n * 10 + (s_[i_++] - '0'), ++digits;
      // At most three digits are read, so n stays below 1000 and cannot overflow; a fourth digit
      // is then found where the closing bracket should be. The limit of 30 comes from the one-byte
      // tag form, whose low five bits use 31 to announce a longer tag.
      if (!digits || Peek() != ']' || n > 30) Error();
      ++i_;
      tag = n;
      SkipBlanks();
    }
    const bool implicit = TakeWord("IMPLICIT");
    // IMPLICIT replaces the element's own tag, so it has no meaning unless a context tag is given.
    if (implicit && tag < 0) Error();
    SkipBlanks();
    // Takes the longest run of keyword characters and compares it whole, so INTEGER is not read as
    // INT. If no such character stands here the word is empty and matches nothing.
    const size_t kwStart = i_;
    while (!AtEnd() && IsWordChar(s_[i_])) ++i_;
    const std::string_view word = s_.substr(kwStart, i_ - kwStart);
    const TKeyword* kw = nullptr;
    for (const auto& k : kKeywords)
      if (k.word == word) kw = &k;
    if (!kw) Error();
    const TJxASN1DataType kind = kw->kind;
    // These kinds have no single tag of their own that could be replaced. Losing it would leave a
    // decoder unable to tell which alternative or type was encoded.
    if (implicit && (kind == dtAny || kind == dtImplicitArray || kind == dtChoice)) Error();
    bool list = false;
    // The brackets must follow the keyword directly, since blanks are skipped only afterwards. SEQ
    // [] fails because the required body is not found, and after a simple keyword the bracket
    // would be taken for the start of a tagged element without a number.
    if (Peek() == '[') {
      if (i_ + 1 >= s_.size() || s_[i_ + 1] != ']') Error();
      i_ += 2;
      list = true;
    }
    SkipBlanks();

    std::unique_ptr<TJxLexemInfo> node;
    // The list case comes first because it overrides the kind: SEQ[] and INT[] both become array
    // nodes. Kinds that may have a body must get a complex node here, since the body is later
    // parsed through a cast to that class.
    if (list) node = std::make_unique<TJxArrayLexemInfo>();
    else if (kind == dtAny || kind == dtImplicitArray || kind == dtChoice || kind == dtBit ||
             kind == dtOctetString || kind == dtSequence || kind == dtSet)
      node = std::make_unique<TJxComplexLexemInfo>();
    else if (kind == dtObjectIdentifier) node = std::make_unique<TJxOidLexemInfo>();
    else node = std::make_unique<TJxLexemInfo>();
    node->dataType_ = kind;
    node->name_ = name;
    // A plain pointer without ownership. It stays valid when the parent's child vector grows,
    // because each node is a separate heap object and only the owning pointers move.
    node->parent_ = &parent;
    // A node starts without a value; the null flag is taken away below only for elements whose
    // value the description itself fixes.
    uint8_t flags = lfNull;
    if (optional) flags |= lfOptional;
    if (tag >= 0) flags |= lfTagged;
    if (implicit) flags |= lfImplicit;
    // Three cases. Without a context tag the kind's universal tag is used, or 0xFF for ANY, which
    // has none. IMPLICIT on a primitive kind gives 0x80 plus the number, so [2] IMPLICIT IA5STR is
    // 0x82. An explicit tag, or IMPLICIT on SEQ or SET, has the constructed bit as well, so [0]
    // IMPLICIT SET[] and [0] ANY are both 0xA0; the lfImplicit flag tells them apart.
    if (tag < 0) node->tag_ = kind == dtAny ? 0xFF : ASN1KindTag(kind);
    else if (implicit && kind != dtSequence && kind != dtSet) node->tag_ = static_cast<uint8_t>(0x80 + tag);
    else node->tag_ = static_cast<uint8_t>(0xA0 + tag);

    if (kind == dtObjectIdentifier && Peek() == '(') {
      // Looks for the closing bracket before anything is stored; a missing one raises instead of
      // taking the rest of the text as the OID.
      const size_t close = s_.find(')', i_);
      if (close == std::string_view::npos) Error();
      auto* oid = static_cast<TJxOidLexemInfo*>(node.get());
      oid->fixedOID_ = std::string(s_.substr(i_ + 1, close - i_ - 1));
      try {
        // The encoding is made once here and kept beside the dotted text, so a malformed OID is
        // found when the description compiles and not when it is first used.
        oid->fixedContent_ = TJxASN1Writer::WriteOID(oid->fixedOID_);
      } catch (const EJxError&) {
        // Gives the failure the same code as any other mistake in the text, whatever code WriteOID
        // raised.
        Error();
      }
      i_ = close + 1;
      // The value is known from the description, so the element counts as present without the
      // caller setting it. The cast is needed because the complement is computed as an int.
      flags &= static_cast<uint8_t>(~lfNull);
      SkipBlanks();
    }
    // A NULL has no content that a caller could supply, so it too counts as having a value. This
    // holds even for an optional one, which is why the check on the children below also tests
    // IsOptional.
    if (kind == dtNull) flags &= static_cast<uint8_t>(~lfNull);
    node->flags_ = flags;

    // OCTSTR and BIT may have a body but need none: with one they wrap an encoded structure,
    // without one they hold plain bytes. They are therefore missing from bodyRequired. ANY is
    // missing from both, because its content is not described.
    const bool bodyAllowed = list || kind == dtSequence || kind == dtSet || kind == dtChoice ||
                             kind == dtImplicitArray || kind == dtOctetString || kind == dtBit;
    const bool bodyRequired = list || kind == dtSequence || kind == dtSet || kind == dtChoice || kind == dtImplicitArray;
    if (Peek() == '{') {
      // Refuses a body on simple kinds and on ANY before the cast below, which is valid only for
      // nodes created as complex or array nodes.
      if (!bodyAllowed) Error();
      ++i_;
      // The body is parsed into this node before the node joins its parent, so the children are
      // complete when the collapsing and the value check below look at them.
      ParseList(static_cast<TJxComplexLexemInfo&>(*node), true, depth + 1);
    } else if (bodyRequired) {
      Error();
    }

    // Done after the body, since it depends on all alternatives. A CHOICE[] is left alone because
    // its children describe the repeated entry and not the alternatives of a single value.
    if (kind == dtChoice && !list) node = CollapseChoice(std::move(node));
    // A structure that always holds a value (a NULL or a fixed OID that is
    // not optional) always has one itself, so the encoder writes it even
    // when the caller sets nothing inside.
    if (!list && !optional && (kind == dtSequence || kind == dtSet) && IsComplexClass(*node)) {
      // Children are finished before their parent, so the value spreads outwards one level at a
      // time. In SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL}, ...} the inner SEQ loses its null
      // flag through the OID, and the outer one through the inner. An optional structure stops the
      // spread and stays absent until something is set in it.
      for (const auto& c : static_cast<TJxComplexLexemInfo&>(*node).children_)
        if (!c->IsNull() && !c->IsOptional()) node->flags_ &= static_cast<uint8_t>(~lfNull);
    }
    // Children are kept in the order of the text, which is the order of the fields in the
    // encoding.
    parent.children_.push_back(std::move(node));
  }

  // Replaces a CHOICE of untagged simple types by one leaf with a set of permitted kinds;
  // otherwise it returns the node it was given, unchanged. CHOICE {UTCTIME, GENTIME} becomes a
  // leaf, while CHOICE {"PrimeP" INT, "CharacteristicTwo" SEQ {...}} is returned as it came
  // because of the SEQ. Names given to collapsed alternatives are lost.
  static std::unique_ptr<TJxLexemInfo> CollapseChoice(std::unique_ptr<TJxLexemInfo> node) {
    auto& choice = static_cast<TJxComplexLexemInfo&>(*node);
    // A CHOICE without alternatives could match nothing, and the loop below would otherwise turn
    // it into a leaf with an empty type set.
    if (choice.children_.empty()) Error();
    TJxASN1DataTypes set = 0;
    for (const auto& c : choice.children_) {
      // The type set records only kinds, so a context tag or a structure would be lost in it. One
      // such alternative is enough to keep the whole CHOICE.
      if (IsComplexClass(*c) || c->IsTagged() || !IsSimpleKind(c->dataType_)) return node;
      set |= ASN1TypeBit(c->dataType_);
    }
    // The new leaf takes the place of the CHOICE, so it inherits the name, tag, flags and parent.
    // An outer tag or OPTIONAL written before CHOICE is kept this way. The old node is still owned
    // by the parameter, so the reference to it remains valid until the return.
    auto simple = std::make_unique<TJxLexemInfo>();
    simple->dataType_ = dtSimpleChoice;
    simple->typeSet_ = set;
    simple->name_ = choice.name_;
    simple->tag_ = choice.tag_;
    simple->flags_ = static_cast<uint8_t>(choice.flags_ | lfNull);
    simple->parent_ = choice.parent_;
    return simple;
  }

  // Not owned; names handed to the nodes are parts of this view.
  std::string_view s_;
  // Index of the next unread character, at most the length of the text.
  size_t i_ = 0;
};

// Copies the text into a string the root keeps, so the caller's buffer may go away after the call.
// Nothing is cached: each call compiles again.
std::unique_ptr<TJxRootLexemInfo> CompileASN1Description(std::string_view text) {
  return TJxASN1DescriptionParser::Compile(std::make_shared<const std::string>(text));
}

// The returned view refers to a literal and stays valid for the whole run of the program. The text
// is handed out uncompiled.
std::string_view ASN1DescriptionText(TJxASN1Description d) {
  if (d >= kJxASN1DescriptionCount) throw EJxError(seInvalidInputArgs);
  return kTexts[d];
}

// Meant for the same range of values as ASN1DescriptionText and raises the same error outside it.
std::string_view ASN1DescriptionName(TJxASN1Description d) {
  if (d >= kJxASN1DescriptionCount) throw EJxError(seInvalidInputArgs);
  return kNames[d];
}

namespace asn1detail {

namespace {

// For each description, the slot is the published pointer that readers load without the lock, and
// owned holds the tree that the slot points to. The lock serialises compiling and covers both
// arrays when they are written.
struct TDescriptionCache {
  std::mutex lock;
  // The empty braces set every pointer to null, which means not compiled yet.
  std::array<std::atomic<const TJxRootLexemInfo*>, kJxASN1DescriptionCount> slots{};
  // Touched only under the lock. Entries are never replaced or reset, so a pointer read from a
  // slot stays valid as long as the cache exists.
  std::array<std::unique_ptr<TJxRootLexemInfo>, kJxASN1DescriptionCount> owned;
  std::array<std::atomic<int>, kJxASN1DescriptionCount> compiles{};
};

// A local static is created on first use, and the language makes that creation thread-safe. Code
// that runs during static initialisation elsewhere can therefore ask for a description before this
// source's own globals are ready.
TDescriptionCache& Cache() {
  static TDescriptionCache cache;
  return cache;
}
// Its initialiser calls Cache(), so the cache is complete before this entry is and is destroyed
// after it. The reference to the lock held here therefore never outlives the lock.
const TProcessLockEntry kCacheLockEntry(Cache().lock, TProcessLockRank::Asn1Descriptions);

}  // namespace

// Clone returns a pointer to the base node class, so the result is cast back to a root; this
// relies on a root cloning into a root. The caller owns the copy and may change it without
// touching the cached tree.
std::unique_ptr<TJxRootLexemInfo> CloneRoot(const TJxRootLexemInfo& root) {
  std::unique_ptr<TJxRootLexemInfo> copy(static_cast<TJxRootLexemInfo*>(root.Clone().release()));
  TJxASN1DescriptionParser::Detach(*copy);
  return copy;
}

// Returns a private copy of a built-in description, compiling it on first use. The slot is checked
// once without the lock and once with it, so the lock is taken only until the description has been
// published.
std::unique_ptr<TJxRootLexemInfo> CloneDescription(TJxASN1Description d) {
  if (d >= kJxASN1DescriptionCount) throw EJxError(seInvalidInputArgs);
  TDescriptionCache& c = Cache();
  // Pairs with the release store below: a thread that sees the pointer also sees the finished tree
  // behind it.
  const TJxRootLexemInfo* tree = c.slots[d].load(std::memory_order_acquire);
  if (!tree) {
    std::lock_guard<std::mutex> guard(c.lock);
    // Another thread may have compiled the description while this one waited for the lock. Relaxed
    // order is enough here because the lock already orders the two threads.
    tree = c.slots[d].load(std::memory_order_relaxed);
    if (!tree) {
      // A text that does not compile raises here and leaves the slot empty.
      auto root = TJxASN1DescriptionParser::CompileStatic(kTexts[d]);
      // Counts only successful compiles, since a failing one has already left by exception. With
      // the second check above, the count for a description does not go beyond one.
      c.compiles[d].fetch_add(1);
      tree = root.get();
      c.owned[d] = std::move(root);
      // Publishing comes last. The tree must be complete and owned before another thread can find
      // it, because that thread will use it without taking the lock.
      c.slots[d].store(tree, std::memory_order_release);
    }
  }
  return CloneRoot(*tree);
}

// An index out of range raises std::out_of_range from at(), not the EJxError that the other
// functions raise. A result of 0 means the description has not been compiled yet in this process.
int DescriptionCompileCount(TJxASN1Description d) { return Cache().compiles.at(d).load(); }

}  // namespace asn1detail

}  // namespace zq
