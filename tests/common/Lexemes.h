// Reading a lexer's whole output as (code, text) pairs, for tests of the
// SQL lexer and of the dialect lexers built on it. Header only: the lexer
// lives above the common test library's dependencies.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "memdata/ZqParser.h"

namespace zq::testing {

struct Lexeme {
  int32_t code;
  std::string text;
  bool operator==(const Lexeme&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Lexeme& l) {
  return os << "{" << l.code << ", \"" << l.text << "\"}";
}

// Every lexeme up to the end; a lexer that never ends stops the read
// rather than the test run.
inline std::vector<Lexeme> ReadAll(TParser& p) {
  std::vector<Lexeme> out;
  std::string text;
  for (int guard = 0; guard < 100000; ++guard) {
    int32_t code = p.GetNext(text);
    if (code == LexEnd) break;
    out.push_back({code, text});
  }
  return out;
}

}  // namespace zq::testing
