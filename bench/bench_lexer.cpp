// Lexer throughput (MB/s) over a generated 10 MB SQL script: text mode
// with blanks skipped, text mode returning every blank and comment, and
// stream mode reading 64 KB blocks from memory.
#include <benchmark/benchmark.h>

#include <string>

#include "memdata/ZqParser.h"
#include "support/CLRClasses.h"

using namespace zq;

namespace {

// The script is built on the first call and shared by the benchmarks. They fetch it before their
// timed loops, so building it is not measured.
const std::string& Script() {
  static const std::string script = [] {
    std::string s;
    s.reserve(10u << 20);
    // The number i changes names, literals and comments from round to round. The size is tested
    // before a round is added, so the text may end a little above 10,485,760 bytes; the rates
    // therefore use script.size().
    for (int i = 0; s.size() < (10u << 20); ++i) {
      std::string n = std::to_string(i);
      s += "SELECT c.id, c.name AS \"Customer\", SUM(o.total) * 1.25 FROM customers c\n"
           "  INNER JOIN orders o ON o.customer_id = c.id -- only joined rows\n"
           "WHERE c.created >= '2024-01-" + n + "' AND o.note <> 'caf\xC3\xA9 /* not a comment */'\n"
           "/* grouped by customer " + n + " */ GROUP BY c.id, c.name HAVING COUNT(*) > " + n + "\n"
           "ORDER BY 3 DESC, c.name;\n"
           "INSERT INTO log_" + n + " (id, msg) VALUES (" + n + ", 'done');\n";
    }
    return s;
  }();
  return script;
}

// Reads until LexEnd and publishes the count. The counter is assigned, not added to, so it shows
// the lexemes of one pass however many iterations run.
void Drain(TParser& p, benchmark::State& state) {
  int64_t lexemes = 0;
  while (p.GetNextCode() != LexEnd) ++lexemes;
  benchmark::DoNotOptimize(lexemes);
  state.counters["lexemes"] = static_cast<double>(lexemes);
}

void BM_LexerText(benchmark::State& state) {
  const std::string& script = Script();
  for (auto _ : state) {
    TSQLParser p(script);
    Drain(p, state);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_LexerText)->Unit(benchmark::kMillisecond);

void BM_LexerTextAllLexemes(benchmark::State& state) {
  const std::string& script = Script();
  for (auto _ : state) {
    TSQLParser p(script);
    // Both switches are set before Drain asks for the first lexeme, so the whole pass returns
    // blanks and comments, and its lexeme count is higher than in BM_LexerText.
    p.SkipBlanks = false;
    p.SkipComments = false;
    Drain(p, state);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_LexerTextAllLexemes)->Unit(benchmark::kMillisecond);

void BM_LexerStream(benchmark::State& state) {
  const std::string& script = Script();
  MemoryStream ms;
  ms.Write(script.data(), 0, static_cast<int64_t>(script.size()));
  for (auto _ : state) {
    // The stream is filled once and shared by the iterations, so it has to be rewound: the
    // previous pass, or the initial Write, leaves the position at the end.
    ms.SetPosition(0);
    TMemoryParserStream source(ms);
    TSQLParser p(source, nullptr, -1);
    Drain(p, state);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_LexerStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
