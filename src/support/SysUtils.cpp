// Format: a small, allocation-light printf over typed arguments. Each
// directive is rebuilt as a C format spec and handed to snprintf with the
// argument widened to its 64-bit or double form, so no varargs type can
// mismatch.
#include "support/SysUtils.h"

#include <cinttypes>
#include <cstdio>

namespace zq {

// Turns typed arguments into text. Format walks the format string once, copies literal characters,
// and passes each complete directive with the next unused argument to AppendSpec. AppendSpec picks
// the accessor by the conversion letter rather than by the kind of the argument, so the As methods
// have to convert between kinds. Arguments are consumed strictly from left to right, and nothing
// is kept between calls.
int64_t FormatArg::AsSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned: return static_cast<int64_t>(u_);
    case Kind::Float: return static_cast<int64_t>(f_);
    case Kind::Text: return 0;
  }
  return 0;
}

uint64_t FormatArg::AsUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<uint64_t>(i_);
    case Kind::Unsigned: return u_;
    case Kind::Float: return static_cast<uint64_t>(f_);
    case Kind::Text: return 0;
  }
  return 0;
}

double FormatArg::AsFloat() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Float: return f_;
    case Kind::Text: return 0;
  }
  return 0;
}

std::string FormatArg::AsText() const {
  switch (kind_) {
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Float: {
      // With 15 significant digits the longest results look like -1.23456789012345e-308, far below
      // 64 characters, so the result needs no length check.
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.15g", f_);
      return buf;
    }
    case Kind::Text: return std::string(s_);
  }
  return {};
}

namespace {

void AppendSpec(std::string& out, const std::string& spec, const FormatArg& arg, char conv) {
  char buf[128];
  int n = 0;
  switch (conv) {
    case 'd':
    case 'i':
      // Text under %d is appended as it is, so flags, width and precision have no effect on it.
      if (arg.kind() == FormatArg::Kind::Text) {
        out += arg.AsText();
        return;
      }
      // spec holds the percent sign, flags, width and precision but no letter. PRId64 adds the
      // length modifier and the letter that match int64_t on this platform.
      n = std::snprintf(buf, sizeof buf, (spec + PRId64).c_str(), arg.AsSigned());
      break;
    case 'u':
      n = std::snprintf(buf, sizeof buf, (spec + PRIu64).c_str(), arg.AsUnsigned());
      break;
    case 'x':
      n = std::snprintf(buf, sizeof buf, (spec + PRIx64).c_str(), arg.AsUnsigned());
      break;
    case 'X':
      n = std::snprintf(buf, sizeof buf, (spec + PRIX64).c_str(), arg.AsUnsigned());
      break;
    case 'f':
    case 'g':
    case 'e':
    case 'G':
    case 'E':
      n = std::snprintf(buf, sizeof buf, (spec + conv).c_str(), arg.AsFloat());
      break;
    default: {  // 's' and anything else: text, honouring width and precision
      std::string text = arg.AsText();
      // A spec of one character is a bare percent sign, so there is nothing to pad or cut and
      // snprintf can be skipped.
      if (spec.size() == 1) {
        out += text;
        return;
      }
      // The first call only measures. For "%-10s" with "abc" need is 10, the buffer gets 11 bytes
      // for the terminator, and the resize drops that byte again.
      int need = std::snprintf(nullptr, 0, (spec + 's').c_str(), text.c_str());
      if (need < 0) return;
      std::string tmp(static_cast<size_t>(need) + 1, '\0');
      std::snprintf(tmp.data(), tmp.size(), (spec + 's').c_str(), text.c_str());
      tmp.resize(static_cast<size_t>(need));
      out += tmp;
      return;
    }
  }
  // snprintf returns the length it would have needed, which a large width can push past the
  // buffer. The clamp keeps append inside buf and leaves out the terminator.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) ++j;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    }
    // Either the text ended inside a directive or the arguments ran out. The directive is copied
    // verbatim, so "%d %s" with the single argument 5 gives "5 %s".
    if (j >= fmt.size() || next == args.end()) {
      out.append(fmt.substr(i, j < fmt.size() ? j - i + 1 : j - i));
      i = j + 1;
      continue;
    }
    std::string spec(fmt.substr(i, j - i));
    // For "%-10s" spec is "%-10" and the letter s travels separately, because AppendSpec may need
    // a length modifier between them.
    AppendSpec(out, spec, *next++, fmt[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace zq
