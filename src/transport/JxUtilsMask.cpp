// Wildcard masks: compiling a mask into states and matching text against
// them; see TJxMask in JxUtils.h.
#include <string>

#include "transport/JxUtils.h"

namespace zq {

namespace {

constexpr int kMaxSkipStates = 30;

uint8_t UpperAscii(char c) {
  auto b = static_cast<uint8_t>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - ('a' - 'A')) : b;
}

[[noreturn]] void RaiseInvalidMask(std::string_view mask, size_t position) {
  throw Exception(Format(jxutils::SInvalidMask, {std::string(mask), static_cast<long long>(position)}));
}

}  // namespace

TJxMask::State TJxMask::StateOf(Kind kind, uint8_t literal) {
  State s;
  s.kind = kind;
  s.literal = literal;
  return s;
}

TJxMask::TJxMask(std::string_view mask) {
  const size_t n = mask.size();
  bool skipTo = false;
  int skipStates = 0;
  // Writes one state; position is the 1-based place of its element.
  auto add = [&](State state, size_t position) {
    state.skipTo = skipTo;
    if (skipTo && ++skipStates > kMaxSkipStates) RaiseInvalidMask(mask, position);
    skipTo = false;
    states_.push_back(state);
  };

  size_t i = 0;
  while (i < n) {
    const char c = mask[i];
    if (c == '*') {
      skipTo = true;
      ++i;
    } else if (c == '?') {
      if (!skipTo) add(StateOf(Kind::AnyChar), i + 1);
      ++i;
    } else if (c == '[') {
      State set = StateOf(Kind::CharSet);
      size_t pos = i + 1;
      if (pos < n && mask[pos] == '!') {
        set.negate = true;
        ++pos;
      }
      int last = -1;  // the last single member: the start of a range
      bool closed = false;
      while (pos < n) {
        const char m = mask[pos];
        if (m == ']') {
          closed = true;
          break;
        }
        if (m == '-') {
          if (last < 0) RaiseInvalidMask(mask, pos + 1);
          if (pos + 1 >= n) RaiseInvalidMask(mask, n + 1);
          for (int b = last, end = UpperAscii(mask[pos + 1]); b <= end; ++b) set.set.set(static_cast<size_t>(b));
          pos += 2;
          continue;
        }
        last = UpperAscii(m);
        set.set.set(static_cast<size_t>(last));
        ++pos;
      }
      if (!closed) RaiseInvalidMask(mask, n + 1);
      if (set.set.none()) RaiseInvalidMask(mask, pos + 1);
      add(set, i + 1);
      i = pos + 1;
    } else {
      add(StateOf(Kind::Literal, UpperAscii(c)), i + 1);
      ++i;
    }
  }
  add(StateOf(Kind::End), n + 1);
}

bool TJxMask::Fits(const State& state, std::string_view text, size_t pos) const {
  if (state.kind == Kind::End) return pos == text.size();
  if (pos >= text.size()) return false;
  switch (state.kind) {
    case Kind::Literal: return UpperAscii(text[pos]) == state.literal;
    case Kind::AnyChar: return true;
    default: return state.set.test(UpperAscii(text[pos])) != state.negate;
  }
}

bool TJxMask::Matches(std::string_view text) const {
  // Every element but the end takes exactly one character, so resuming from
  // the latest '*' alone (one more character given to it) explores every
  // assignment that could still succeed.
  size_t pos = 0, si = 0;
  size_t resumeState = states_.size(), resumePos = 0;
  for (;;) {
    const State& st = states_[si];
    if (st.skipTo) {
      resumeState = si;
      resumePos = pos;
    }
    if (Fits(st, text, pos)) {
      if (st.kind == Kind::End) return true;
      ++pos;
      ++si;
      continue;
    }
    if (resumeState == states_.size() || resumePos >= text.size()) return false;
    si = resumeState;
    pos = resumePos + 1;
  }
}

bool MatchesMask(std::string_view text, std::string_view mask) { return TJxMask(mask).Matches(text); }

}  // namespace zq
