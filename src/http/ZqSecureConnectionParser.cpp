// Address and header-value parsing and protocol versions of the HTTP
// client; see ZqSecureConnection.h. Every routine works on string_view
// positions found by searching, so no byte outside the text is ever read.
#include "http/ZqSecureConnection.h"

#include "support/ConvertError.h"
#include "support/NumText.h"

namespace zq {

namespace {

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and be
// trimmed as if they were control characters.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) < 33; }

// Narrower than IsTrimmed: other control bytes stay in parameter names and values.
bool IsWhite(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Moves text from position pos to the end out of rest.
std::string CutFrom(std::string& rest, size_t pos) {
  std::string tail = rest.substr(pos);
  rest.erase(pos);
  return tail;
}

// Drops at most one quote at each end, independently of the other. The second empty test is needed
// because a lone quote is already gone after the first step.
std::string_view DropQuotes(std::string_view s) {
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJxVersion

std::string TJxVersion::ToString() const {
  std::string s = std::to_string(Major) + "." + std::to_string(Minor);
  if (Build >= 0) s += "." + std::to_string(Build);
  if (Revision >= 0) s += "." + std::to_string(Revision);
  return s;
}

// Each point stores the component before it, and the switch after the loop stores the last one.
// For "1.1" the point sets Major to 1 and the end sets Minor to 1, with Build and Revision reset
// to -1. A text without a point, such as "1", throws.
void TJxVersion::Parse(std::string_view text) {
  constexpr int32_t kMaxComponent = 134217727;
  int points = 0;
  int32_t value = 0;
  for (char c : text) {
    if (c == '.') {
      switch (points) {
        case 0: Major = value; break;
        case 1: Minor = value; break;
        case 2: Build = value; break;
        default: throw EConvertError(zqsecureconnection::SInvalidVersion);
      }
      ++points;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Checking after every digit keeps the arithmetic in range: the largest accepted value,
      // 134217727, times 10 plus 9 is 1342177279, which still fits in int32_t.
      if (value > kMaxComponent) throw EConvertError(zqsecureconnection::SInvalidVersion);
    } else {
      throw EConvertError(zqsecureconnection::SInvalidVersion);
    }
  }
  switch (points) {
    case 1:
      Minor = value;
      Build = -1;
      Revision = -1;
      break;
    case 2:
      Build = value;
      Revision = -1;
      break;
    case 3: Revision = value; break;
    default: throw EConvertError(zqsecureconnection::SInvalidVersion);
  }
}

// The first differing component decides. 1.1 sorts before 1.1.0, because the absent Build is -1
// against 0.
int TJxVersion::Compare(const TJxVersion& other) const {
  const int32_t a[] = {Major, Minor, Build, Revision};
  const int32_t b[] = {other.Major, other.Minor, other.Build, other.Revision};
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// TJxHttpParser

std::string TJxHttpParser::Trim(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Cuts pieces off a working copy in a fixed order: scheme, fragment, query, host, params,
// document. What is left is the path, so moving a step changes which piece a delimiter belongs to.
void TJxHttpParser::ParseURL(std::string_view url, TJxUrlParts& parts) {
  parts = TJxUrlParts();
  std::string rest(url);

  // The scan stops two bytes before the end so that rest[i + 1] exists. The slash after the colon
  // tells a scheme from a port: in "localhost:8080/x" the colon is followed by 8, so no protocol
  // is taken.
  if (rest.size() >= 3) {
    size_t i = 0;
    while (i < rest.size() - 2 && IsSchemeChar(rest[i])) ++i;
    if (rest[i] == ':' && rest[i + 1] == '/') {
      parts.Protocol = rest.substr(0, i + 1);
      rest.erase(0, i + 1);
    }
  }
  // The fragment goes first, so a "?" behind "#" stays in the fragment.
  if (size_t p = rest.find('#'); p != std::string::npos) parts.Fragment = CutFrom(rest, p);
  if (size_t p = rest.find('?'); p != std::string::npos) parts.Query = CutFrom(rest, p);

  std::string host;
  // With "//" the host runs to the next slash. Without it, text before the first slash is the
  // host, as in "example.com/a", and an address starting with a single slash has a path only.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  } else {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      host = std::move(rest);
      rest.clear();
    } else if (slash > 0) {
      host = rest.substr(0, slash);
      rest.erase(0, slash);
    }
  }

  // Query and host are already gone, so only a ";" in the path starts the params.
  if (size_t p = rest.find(';'); p != std::string::npos) parts.Params = CutFrom(rest, p);
  // A dot anywhere in the path makes the part after the last slash the document: "/a/b.html" gives
  // Path "/a/" and Document "b.html", while "/a/b" stays whole as the path.
  if (rest.find('.') != std::string::npos) {
    const size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
      parts.Document = rest.substr(slash + 1);
      rest.erase(slash + 1);
    }
  }
  parts.Path = rest.empty() ? std::string("/") : rest;

  if (!host.empty()) {
    if (size_t at = host.find('@'); at != std::string::npos) {
      parts.User = host.substr(0, at);
      host.erase(0, at + 1);
      // Splits at the first colon, so a password may itself contain colons.
      if (size_t colon = parts.User.find(':'); colon != std::string::npos) {
        parts.Password = parts.User.substr(colon + 1);
        parts.User.erase(colon);
      }
    }
    // An IPv6 literal is bracketed; its colons are not the port's.
    size_t portStart = std::string::npos;
    if (host.starts_with('[')) {
      // In "[::1]:8080" the bracket closes at 4, so the port starts at 5: Port is ":8080" and Host
      // "[::1]". With nothing behind the bracket there is no port.
      const size_t close = host.find(']');
      if (close != std::string::npos && close + 1 < host.size()) portStart = close + 1;
    } else {
      portStart = host.find(':');
    }
    if (portStart != std::string::npos) {
      parts.Port = host.substr(portStart);
      host.erase(portStart);
    }
    parts.Host = std::move(host);
  }
}

// Only the first colon splits, so "Host: a:80" gives the value "a:80". A line without a colon
// becomes the name, with an empty value.
void TJxHttpParser::SplitHeaderLine(std::string_view line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    name = std::string(line);
    value.clear();
    return;
  }
  name = std::string(line.substr(0, colon));
  value = Trim(line.substr(colon + 1));
}

// Empty pieces between separators are kept: "a,,b" gives three items, while "a,b," gives two and
// an empty text none.
std::vector<std::string> TJxHttpParser::SplitList(std::string_view text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    const size_t sep = text.find(separator, start);
    if (sep == std::string_view::npos) {
      items.push_back(Trim(text.substr(start)));
      break;
    }
    items.push_back(Trim(text.substr(start, sep - start)));
    start = sep + 1;
  }
  return items;
}

bool TJxHttpParser::ContainsToken(std::string_view token, std::string_view list) {
  for (const std::string& piece : SplitList(list, ','))
    if (SameTextAscii(piece, token)) return true;
  return false;
}

// Walks the raw list instead of using SplitList, so the text around the replaced element keeps its
// spacing. It returns at the first match, leaving later duplicates in place.
std::string TJxHttpParser::SetToken(std::string_view list, std::string_view token, std::string_view newValue) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string_view::npos ? list.size() : comma;
    if (SameTextAscii(Trim(list.substr(start, end - start)), token)) {
      std::string result;
      if (comma != std::string_view::npos) {
        if (!newValue.empty()) {
          if (start == 0) {
            result.assign(newValue);
          } else {
            result.assign(list.substr(0, start));
            result += ' ';
            result += newValue;
          }
          result += list.substr(comma);
        } else {
          // Taking out a middle element drops its comma as well: for "a, b, c" without b, "a," and
          // " c" join to "a, c".
          result.assign(list.substr(0, start));
          result += list.substr(comma + 1);
        }
      } else if (start == 0) {
        result.assign(newValue);
      } else if (!newValue.empty()) {
        result.assign(list.substr(0, start));
        result += ' ';
        result += newValue;
      } else {
        // Removing the last element also drops the comma before it, so "gzip, deflate" becomes
        // "gzip". Here start is above 0, so start - 1 is valid.
        result.assign(list.substr(0, start - 1));
      }
      return result;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // No element matched: newValue is appended after ", ", and an empty side adds no stray
  // separator.
  if (list.empty()) return std::string(newValue);
  if (newValue.empty()) return std::string(list);
  return std::string(list) + ", " + std::string(newValue);
}

std::unique_ptr<TStrValueStringList> TJxHttpParser::ParseParameterList(std::string_view text) {
  auto list = std::make_unique<TStrValueStringList>();
  auto trimWhite = [](std::string_view& s) {
    while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  };
  trimWhite(text);
  // One pair of enclosing braces is taken off, and the white space inside them is trimmed again.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
    trimWhite(text);
  }
  size_t i = 0;
  while (i < text.size()) {
    const size_t itemStart = i;
    size_t separator = std::string_view::npos;
    size_t valueStart = std::string_view::npos;
    while (i < text.size()) {
      const char c = text[i];
      // A quoted stretch is jumped over whole, so separators inside it do not count: realm="a,b"
      // stays one item with the value a,b. Without a closing quote the item runs to the end of the
      // text.
      if (c == '"') {
        const size_t close = text.find('"', i + 1);
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else if (c == '=' || c == ':') {
        separator = i++;
        while (i < text.size() && IsWhite(text[i])) ++i;
        valueStart = i;
      } else if (c == ',') {
        break;
      } else {
        ++i;
      }
    }
    const size_t itemEnd = i;
    const std::string_view name =
        DropQuotes(text.substr(itemStart, (separator == std::string_view::npos ? itemEnd : separator) - itemStart));
    std::string_view value;
    if (separator != std::string_view::npos && valueStart < itemEnd)
      value = DropQuotes(text.substr(valueStart, itemEnd - valueStart));
    // Items with an empty name are skipped, as between two commas. A name without a separator is
    // added with an empty value.
    if (!name.empty()) list->Add(std::string(name), std::string(value));
    if (i < text.size()) {
      ++i;
      while (i < text.size() && IsWhite(text[i])) ++i;
    }
  }
  return list;
}

// "[::1]" becomes "::1", and text without both brackets comes back unchanged. The size test keeps
// front and back from being called on an empty host.
std::string HostForConnect(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace zq
