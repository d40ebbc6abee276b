// Header collections, the status and port tables, and the Basic and Digest
// answers of the HTTP client; see ZqHttp.h.
#include "http/ZqHttp.h"

#include <array>

#include "crypto/JxHash.h"
#include "crypto/JxSystemRandom.h"
#include "support/NumText.h"
#include "support/ZqBase64.h"

namespace zq {

namespace {

// The 64 status codes in the order of the status enumeration.
constexpr std::array<int16_t, 64> kStatusMembers = {
    202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504, 410, 505, 226,  //
    507, 500, 411, 423, 508, 405, 421, 301, 300, 207, 511, 204, 203, 406, 510, 404,  //
    501, 304, 200, 206, 402, 308, 412, 428, 102, 407, 302, 307, 303, 416, 413, 431,  //
    408, 414, 205, 303, 503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305, 506};

// The protocol text carries its trailing colon, so a lookup needs "https:"; plain "https" matches
// no row.
struct TDefaultPort {
  std::string_view protocol;
  std::string_view port;
};
constexpr TDefaultPort kDefaultPorts[] = {
    {"http:", "80"},     {"https:", "443"},  {"ws:", "80"},      {"wss:", "443"},     {"ftp:", "21"},
    {"telnet:", "23"},   {"smtp:", "25"},    {"whois:", "43"},   {"whois++:", "63"},  {"gopher:", "70"},
    {"pop3:", "110"},    {"nntp:", "119"},   {"news:", "119"},   {"imap2:", "143"},   {"irc:", "194"},
    {"wais:", "210"},    {"imap3:", "220"},  {"ldap:", "389"}};

// CheckItem refuses these names as custom headers. BuildHeaderBlock writes most of them from the
// request's own fields, so a custom entry would put a second line of that name in the head.
// "Authorization" is not listed; DigestAuthenticate stores its answer in the collection under that
// name.
constexpr std::string_view kProtectedHeaders[] = {
    "Accept", "Cache-Control", "Connection", "Content-Length", "Content-Type", "Cookie", "Date",
    "Expect", "From", "Host", "If-Modified-Since", "Port", "Pragma", "Proxy-Connection", "Range",
    "Referer", "Transfer-Encoding", "Upgrade", "User-Agent"};

// True for a character that HTTP allows in a header name. The parameter is unsigned so that bytes
// from 0x80 up compare above 0x7E and are refused, where a signed char would turn negative.
bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool IsToken(std::string_view name) {
  // Without this check the loop would pass an empty name, which would give a header line that
  // starts with its colon.
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// The explicit length 3 keeps the NUL in the search set; a view built from the bare literal would
// end before it and look for CR and LF alone.
bool BreaksLine(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

// Text that a quoted header value can carry as it is: no double quote, no
// backslash (which would escape what follows) and no control character.
bool QuotableText(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// Hashes the bytes of the text and returns the digest as hexadecimal text. Digest authentication
// feeds such text, not the raw digest bytes, into its next hash.
std::string HexDigest(THashClass hash, std::string_view text) {
  TRef<THashAlgorithm> h(hash->Create());
  const TBytes digest = h->ComputeHash(TBytes(text.begin(), text.end()));
  return BytesToHexStr(digest);
}

}  // namespace

// Indexes the table with the numeric value of the enumerator, so the names must stay in the order
// of the enumeration. A value past the table gives an empty string rather than a null pointer.
const char* RequestMethodName(TJxRequestMethod method) {
  static constexpr const char* kNames[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT",
                                           "DELETE", "TRACE", "CONNECT", "PATCH"};
  const auto i = static_cast<size_t>(method);
  return i < std::size(kNames) ? kNames[i] : "";
}

// Returns the position of the code in kStatusMembers, or the table size, 64, for a code it lacks.
// Some codes stand there twice and the first position wins: 302 gives 11, not 42, and 404 gives
// 31.
int HttpStatusMember(int32_t statusCode) {
  for (size_t i = 0; i < kStatusMembers.size(); ++i)
    if (kStatusMembers[i] == statusCode) return static_cast<int>(i);
  return static_cast<int>(kStatusMembers.size());
}

// Compares without regard to ASCII case, so "HTTPS:" gives "443". A protocol that is not in the
// table falls back to "80".
std::string GetDefaultPort(std::string_view protocol) {
  for (const TDefaultPort& d : kDefaultPorts)
    if (SameTextAscii(d.protocol, protocol)) return std::string(d.port);
  return "80";
}

// ---------------------------------------------------------------------------
// Collections

std::string TJxWebHeaderCollection::GetTextWith(std::string_view separator) const {
  std::string text;
  text.reserve(1024);
  for (int i = 0; i < GetCount(); ++i) {
    text += GetKey(i);
    text += separator;
    text += GetValueFromIndex(i);
    text += "\r\n";
  }
  return text;
}

// Replaces the collection with "name=value" lines, ended by CR, LF or CRLF. The text is split
// completely before Clear runs, because each value is looked up across the whole list of lines.
void TJxWebHeaderCollection::SetText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == text.npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Takes CRLF as one line end; otherwise the LF would produce an extra empty line.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  // The value of a name is that of its first line.
  auto firstValue = [&lines](std::string_view name) -> std::string {
    // The search restarts at the top for each name and ignores case: for the lines "A=1" and
    // "a=2", both calls of Add receive "1". Just the first '=' splits a line, so "q=a=b" has the
    // value "a=b".
    for (const std::string& line : lines) {
      const size_t eq = line.find('=');
      if (eq != line.npos && SameTextAscii(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
    }
    return {};
  };
  // EndUpdate has to match this call on both ways out. Add may throw, and without the handler
  // below the collection would stay in its updating state.
  BeginUpdate();
  try {
    Clear();
    for (const std::string& line : lines) {
      const size_t eq = line.find('=');
      // A line without '=' is a name with an empty value.
      if (eq == line.npos)
        Add(line, {});
      else
        Add(line.substr(0, eq), firstValue(std::string_view(line).substr(0, eq)));
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

bool TJxWebRequestHeaderCollection::IsProtected(std::string_view name) {
  for (std::string_view p : kProtectedHeaders)
    if (SameTextAscii(p, name)) return true;
  return false;
}

// A protected name is reported first and with the general Exception; a malformed name or a value
// with a line break raises ArgumentException. An empty key fails the token test.
void TJxWebRequestHeaderCollection::CheckItem(const std::string& key, const std::string& value) {
  if (IsProtected(key)) throw Exception(Format(zqhttp::SSetProtectedHeader, {key}));
  if (!IsToken(key)) throw ArgumentException(Format(zqhttp::SInvalidHeaderName, {key}));
  if (BreaksLine(value)) throw ArgumentException(Format(zqhttp::SHeaderLineBreak, {key}));
}

// The value is tested before the base class stores it, so a refused value leaves the collection as
// it was.
void TJxWebRequestHeaderCollection::SetValue(std::string_view key, std::string value) {
  if (BreaksLine(value)) throw ArgumentException(Format(zqhttp::SHeaderLineBreak, {key}));
  TJxWebHeaderCollection::SetValue(key, std::move(value));
}

// The text is the header block of the whole request, not just the entries held here. SendRequest
// gets its header lines through this call, so a change in BuildHeaderBlock changes what is sent.
std::string TJxWebRequestHeaderCollection::GetText() { return owner_->BuildHeaderBlock(); }

// ---------------------------------------------------------------------------
// Authentication

std::string BasicAuthorization(const std::string& userName, const std::string& password) {
  // The first colon separates the two parts for the server, so a user name that contains one would
  // be split in the wrong place. As an example, "a" and "b" give "a:b" and the answer "Basic
  // YTpi".
  const std::string plain = userName + ":" + password;
  const TBytes encoded = TBase64::Encode(TBytes(plain.begin(), plain.end()));
  return "Basic " + std::string(encoded.begin(), encoded.end());
}

bool DigestAuthorization(std::string_view challenge, const std::string& userName, const std::string& password,
                         std::string_view method, std::string_view uri, std::string_view cnonce,
                         std::string& value) {
  // The scheme is the word before the first space. On this and each later refusal the function
  // returns false and leaves the output value untouched.
  const size_t space = challenge.find(' ');
  if (space == challenge.npos || !SameTextAscii(challenge.substr(0, space), "digest")) return false;
  const std::string_view rest = challenge.substr(space + 1);
  if (TJxHttpParser::Trim(rest).empty()) return false;
  const std::unique_ptr<TStrValueStringList> params = TJxHttpParser::ParseParameterList(rest);

  // The client chooses "auth" when the server offers it among its options.
  bool auth = false;
  // The server may offer several options, as in "auth,auth-int"; one match is enough. A challenge
  // without qop yields no match and is refused, since the response below is built in the form that
  // includes qop.
  for (const std::string& option : TJxHttpParser::SplitList(params->GetValue("qop"), ','))
    auth |= SameTextAscii(option, "auth");
  if (!auth) return false;

  const std::string algorithm = params->GetValue("algorithm");
  THashClass hash;
  std::string_view algorithmName;
  if (SameTextAscii(algorithm, "SHA-256")) {
    hash = HashClassOf<THash_SHA2_256>();
    algorithmName = "SHA-256";
  } else if (SameTextAscii(algorithm, "SHA-512-256")) {
    hash = HashClassOf<THash_SHA2_512_256>();
    algorithmName = "SHA-512-256";
  } else if (algorithm.empty() || SameTextAscii(algorithm, "MD5")) {
    // A challenge that names no algorithm means MD5. Any name not matched here, such as
    // "MD5-sess", is refused, because its hash would be built differently.
    hash = HashClassOf<THash_MD5>();
    algorithmName = "MD5";
  } else {
    return false;
  }

  const std::string realm = params->GetValue("realm");
  const std::string nonce = params->GetValue("nonce");
  const std::string opaque = params->GetValue("opaque");
  const bool userHash = SameTextAscii(params->GetValue("userhash"), "true");
  // Every value below goes between double quotes as it is.
  for (std::string_view text : {std::string_view(realm), std::string_view(nonce), std::string_view(opaque), uri,
                                cnonce, std::string_view(userName)})
    if (!QuotableText(text)) return false;

  const std::string user = userHash ? HexDigest(hash, userName + ":" + realm) : userName;
  const std::string ha1 = HexDigest(hash, user + ":" + realm + ":" + password);
  // Ties the answer to one method and one target. The uri must equal the target in the request
  // line, which is why DigestAuthenticate takes it from RequestTarget, as SendRequest does.
  const std::string ha2 = HexDigest(hash, std::string(method) + ":" + std::string(uri));
  // The same count goes into the hash and into the nc field; if the two differed, the server would
  // compute another response.
  constexpr std::string_view kNc = "00000001";
  const std::string response = HexDigest(
      hash, ha1 + ":" + nonce + ":" + std::string(kNc) + ":" + std::string(cnonce) + ":auth:" + ha2);

  // The values of qop, nc and algorithm stand without quotes while the others are quoted. The
  // nonce and opaque texts go back exactly as the server sent them.
  value = "Digest username=\"" + user + "\", realm=\"" + realm + "\", uri=\"" + std::string(uri) + "\", nonce=\"" +
          nonce + "\", qop=auth, nc=" + std::string(kNc) + ", cnonce=\"" + std::string(cnonce) +
          "\", response=\"" + response + "\", opaque=\"" + opaque + "\", algorithm=" + std::string(algorithmName);
  if (userHash) value += ", userhash=true";
  return true;
}

// Answers a Digest challenge for the current method and target and stores the result as the
// Authorization header. On false, neither the headers nor the authentication type has changed.
bool TZqHttpWebRequest::DigestAuthenticate(std::string_view challenge) {
  // The client nonce: the digest of the text of 16 random bytes, so it has
  // the digest's length; the algorithm is re-read by DigestAuthorization.
  uint8_t random[16];
  SystemRandomBytes(random, sizeof random);
  const std::string randomText = BytesToHexStr(random, sizeof random);
  std::string algorithm;
  // Without a space there are no parameters; the algorithm stays empty and DigestAuthorization
  // then refuses the challenge.
  if (const size_t space = challenge.find(' '); space != challenge.npos)
    algorithm = TJxHttpParser::ParseParameterList(challenge.substr(space + 1))->GetValue("algorithm");
  // Any other name falls back to MD5 just for making the client nonce; DigestAuthorization still
  // rejects an algorithm it does not know.
  THashClass hash = SameTextAscii(algorithm, "SHA-256")       ? HashClassOf<THash_SHA2_256>()
                    : SameTextAscii(algorithm, "SHA-512-256") ? HashClassOf<THash_SHA2_512_256>()
                                                              : HashClassOf<THash_MD5>();
  const std::string cnonce = HexDigest(hash, randomText);

  std::string value;
  if (!DigestAuthorization(challenge, credentials_.UserName, credentials_.Password, RequestMethodName(GetMethod()),
                           RequestTarget(), cnonce, value))
    return false;
  headers_.SetValue("Authorization", std::move(value));
  // With this type BuildHeaderBlock adds neither a Basic nor a Bearer line, so the stored Digest
  // answer is not joined by a second Authorization line from the credentials.
  credentials_.AuthenticationType = TJxWebAuthenticationType::watDigest;
  return true;
}

}  // namespace zq
