// The session's sql_mode as the connection knows it: the flags read by
// whole names, an answer read only where it is a mode, and when the flags
// count as the session's mode now (an answer no statement has followed).
#include <gtest/gtest.h>

#include <string>

#include "mysql/MySqlMode.h"

using namespace zq;

namespace {

struct FlagCase {
  const char* mode;
  bool ansiQuotes, noBackslashEscapes, bracketNames;
};

class SqlModeFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SqlModeFlags, ReadByWholeNames) {
  const FlagCase& c = GetParam();
  const TSqlModeFlags f = TSqlModeFlags::Parse(c.mode);
  EXPECT_EQ(f.AnsiQuotes, c.ansiQuotes) << c.mode;
  EXPECT_EQ(f.NoBackslashEscapes, c.noBackslashEscapes) << c.mode;
  EXPECT_EQ(f.BracketNames, c.bracketNames) << c.mode;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SqlModeFlags,
    ::testing::Values(FlagCase{"", false, false, false},
                      FlagCase{"NO_BACKSLASH_ESCAPES", false, true, false},
                      FlagCase{"no_backslash_escapes", false, true, false},
                      FlagCase{"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES", true, true, false},
                      FlagCase{" ANSI_QUOTES , MSSQL ", true, false, true},
                      // A name that only holds another's is neither.
                      FlagCase{"NO_BACKSLASH_ESCAPESX", false, false, false},
                      FlagCase{"XNO_BACKSLASH_ESCAPES,ANSI_QUOTES_X,MSSQL2", false, false, false},
                      FlagCase{"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ONLY_FULL_GROUP_BY,ANSI", true,
                               false, false},
                      FlagCase{",,NO_BACKSLASH_ESCAPES,", false, true, false}));

struct WellformedCase {
  const char* mode;
  bool wellformed;
};

class SqlModeText : public ::testing::TestWithParam<WellformedCase> {};

// An answer that is no mode as the server writes one (a wide answer of a
// session whose results are UTF-16, cut or garbled bytes) is refused.
TEST_P(SqlModeText, WellformedOnlyAsTheServerWritesIt) {
  const std::string mode(GetParam().mode, std::char_traits<char>::length(GetParam().mode));
  EXPECT_EQ(TSqlModeFlags::Wellformed(mode), GetParam().wellformed) << mode;
}

INSTANTIATE_TEST_SUITE_P(Answers, SqlModeText,
                         ::testing::Values(WellformedCase{"", true}, WellformedCase{"NO_BACKSLASH_ESCAPES", true},
                                           WellformedCase{"STRICT_TRANS_TABLES,ANSI_QUOTES", true},
                                           WellformedCase{"A B", false}, WellformedCase{"ANSI_QUOTES\n", false},
                                           WellformedCase{"\xff\xfe" "A", false}, WellformedCase{"'", false}));

TEST(SqlModeAnswer, WideAnswerIsRefused) {
  const std::string wide("\0A\0N\0S\0I", 8);
  EXPECT_FALSE(TSqlModeFlags::Wellformed(wide));
}

TEST(SqlModeKnowledge, AnAnswerHoldsUntilTheNextStatement) {
  TMySqlMode m;
  EXPECT_FALSE(m.Known(0));
  m.TakeAnswer("NO_BACKSLASH_ESCAPES", "gbk", 4);
  EXPECT_TRUE(m.Known(4));
  EXPECT_TRUE(m.Flags().NoBackslashEscapes);
  EXPECT_EQ(m.AnsweredCharset(), "gbk");
  // Any statement since (a SET the session does not report, a CALL) may
  // have changed the mode unseen.
  EXPECT_FALSE(m.Known(5));
  // The connection's own statements change nothing.
  m.OwnStatements(4, 6);
  EXPECT_TRUE(m.Known(6));
  // ...but only carry what was answered just before them.
  m.OwnStatements(4, 8);
  EXPECT_FALSE(m.Known(8));
  m.OwnStatements(6, 9);
  EXPECT_TRUE(m.Known(9));
}

TEST(SqlModeKnowledge, AReportIsTheModeLastSeenNeverKnown) {
  TMySqlMode m;
  EXPECT_TRUE(m.NewReport(1));
  m.TakeReport("ANSI_QUOTES", 1);
  EXPECT_FALSE(m.NewReport(1));
  EXPECT_TRUE(m.Flags().AnsiQuotes);
  // A later statement of the same text may have changed it unreported.
  EXPECT_FALSE(m.Known(0));
  EXPECT_FALSE(m.Known(1));
}

TEST(SqlModeKnowledge, ResetForgetsTheSessionAndTheHeldSet) {
  TMySqlMode m;
  m.TakeAnswer("NO_BACKSLASH_ESCAPES", "utf8mb4", 1);
  m.Held.Pending = true;
  m.Reset();
  EXPECT_FALSE(m.Known(1));
  EXPECT_FALSE(m.Held.Pending);
  EXPECT_EQ(m.Flags(), TSqlModeFlags{});
}

}  // namespace
