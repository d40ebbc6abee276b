// The session's sql_mode as the connection knows it: the flags read by
// whole names, and when the flags count as the session's mode now (reports
// that flow, an answer no statement has followed, tracking in doubt).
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

struct ListCase {
  const char* list;
  bool tracks;
};

class TrackedList : public ::testing::TestWithParam<ListCase> {};

TEST_P(TrackedList, NamesSqlModeAsAnItem) {
  EXPECT_EQ(TMySqlMode::ListTracks(GetParam().list, "SQL_MODE"), GetParam().tracks) << GetParam().list;
}

INSTANTIATE_TEST_SUITE_P(Lists, TrackedList,
                         ::testing::Values(ListCase{"", false}, ListCase{"*", true}, ListCase{"sql_mode", true},
                                           ListCase{"autocommit,SQL_MODE,time_zone", true},
                                           ListCase{"autocommit, sql_mode", true}, ListCase{"sql_modes", false},
                                           ListCase{"my_sql_mode,autocommit", false}, ListCase{"**", false}));

TEST(SqlModeKnowledge, AnAnswerHoldsUntilTheNextStatementWithoutReports) {
  TMySqlMode m;
  EXPECT_FALSE(m.Known(0));
  m.TakeAnswer("NO_BACKSLASH_ESCAPES", 4);
  EXPECT_TRUE(m.Known(4));
  EXPECT_TRUE(m.Flags().NoBackslashEscapes);
  // Any statement since (a CALL, a SELECT of a function, a trigger) may
  // have changed the mode unseen.
  EXPECT_FALSE(m.Known(5));
  // The connection's own statements change nothing.
  m.OwnStatements(4, 6);
  EXPECT_TRUE(m.Known(6));
  // ...but only carry what was known just before them.
  m.OwnStatements(4, 8);
  EXPECT_FALSE(m.Known(8));
}

TEST(SqlModeKnowledge, ReportsKeepItKnownUntilTrackingIsInDoubt) {
  TMySqlMode m;
  EXPECT_TRUE(m.NewReport(1));
  m.TakeReport("ANSI_QUOTES", 1, 2);
  EXPECT_FALSE(m.NewReport(1));
  EXPECT_TRUE(m.Tracked());
  EXPECT_TRUE(m.Known(9));
  EXPECT_TRUE(m.Flags().AnsiQuotes);
  // A text names the tracking settings: until the session says what it
  // tracks, the reports count for nothing.
  m.DoubtTracking();
  EXPECT_TRUE(m.TrackingInDoubt());
  EXPECT_FALSE(m.Known(9));
  m.TakeReport("", 2, 10);
  EXPECT_FALSE(m.Tracked());
  EXPECT_TRUE(m.Known(10));
  EXPECT_FALSE(m.Known(11));
  m.TakeAnswer("", 11);
  m.TakeTracking(false);
  EXPECT_FALSE(m.TrackingInDoubt());
  EXPECT_FALSE(m.Known(12));
  m.TakeTracking(true);
  EXPECT_TRUE(m.Known(12));
}

TEST(SqlModeKnowledge, TrackingNeedsReportsThatArrive) {
  // A list that names sql_mode behind a proxy that strips every report
  // does not make the mode followed.
  TMySqlMode m;
  m.TakeAnswer("", 1);
  m.DoubtTracking();
  m.TakeTracking(true);
  EXPECT_FALSE(m.Tracked());
  EXPECT_FALSE(m.Known(2));
}

TEST(SqlModeKnowledge, ResetForgetsTheSessionAndTheHeldSet) {
  TMySqlMode m;
  m.TakeReport("NO_BACKSLASH_ESCAPES", 3, 1);
  m.Held.Pending = true;
  m.Held.Text = "SET x";
  m.Reset();
  EXPECT_FALSE(m.Known(1));
  EXPECT_FALSE(m.Tracked());
  EXPECT_FALSE(m.Held.Pending);
  EXPECT_TRUE(m.Held.Text.empty());
  EXPECT_EQ(m.Flags(), TSqlModeFlags{});
}

}  // namespace
