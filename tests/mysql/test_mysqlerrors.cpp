// Client error texts and the message composition rule of the wire layer's
// exceptions.
#include <gtest/gtest.h>

#include "mysql/MySqlErrors.h"

using namespace zq;

// Client error texts exist for the codes 2000 to 2047. A code just past either end, 1999 or 2048,
// gives an empty string rather than an error.
TEST(MySqlErrors, TableBounds) {
  EXPECT_EQ(GetClientErrorText(1999), "");
  EXPECT_EQ(GetClientErrorText(2048), "");
  EXPECT_EQ(GetClientErrorText(2000), "Unknown MySQL error");
  EXPECT_EQ(GetClientErrorText(2027), "Malformed packet");
  EXPECT_EQ(GetClientErrorText(2047), "Invalid connection handle");
  // Walks the whole range so that a gap in the middle shows up too; the streamed code names the
  // missing entry.
  for (int code = 2000; code <= 2047; ++code) EXPECT_FALSE(GetClientErrorText(code).empty()) << code;
}

// The detail follows the table text after CR LF, an empty detail adds nothing, and 1156 and 1045,
// outside the table, give the detail alone. Code 2003 with a detail also gives just the detail,
// while its format arguments fill the template. Without arguments, 2016 keeps its %s marks.
TEST(MySqlErrors, MessageComposition) {
  struct Case {
    EMySqlException e;
    int32_t code;
    std::string message;
  } cases[] = {
      {EMySqlException(2014), 2014, "Commands out of sync;  You can't run this command now"},
      {EMySqlException::CreateMsg(2013, ""), 2013, "Lost connection to MySQL server during query"},
      {EMySqlException::CreateMsg(2013, "Connection reset by peer"), 2013,
       "Lost connection to MySQL server during query\r\nConnection reset by peer"},
      {EMySqlException::CreateMsg(1156, "X"), 1156, "X"},
      {EMySqlException::CreateMsg(1045, "#28000Access denied"), 1045, "#28000Access denied"},
      {EMySqlException::CreateFmt(2007, {9, 10}, ""), 2007,
       "Protocol mismatch. Server Version = 9 Client Version = 10"},
      {EMySqlException::CreateMsg(2046, "X"), 2046, "Wrong or unknown protocol\r\nX"},
      {EMySqlException::CreateMsg(2003, "Connection refused"), 2003, "Connection refused"},
      {EMySqlException::CreateFmt(2003, {"db.example", 10061}, ""), 2003,
       "Can't connect to MySQL server on 'db.example' (10061)"},
      {EMySqlException(2016), 2016, "Can't wait for named pipe to host: %s  pipe: %s (%s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.ErrorCode(), c.code);
    EXPECT_EQ(c.e.Message(), c.message);
    EXPECT_EQ(c.e.ServerError(), 0);
  }
}

TEST(MySqlErrors, NetExceptionCarriesServerFlag) {
  // The third argument becomes the server flag. Code 1096 has no client text, so the server's
  // message stays whole, "#HY000" included.
  EMySqlNetException server(1096, "#HY000No tables used", 1);
  EXPECT_EQ(server.ServerError(), 1);
  EXPECT_EQ(server.Message(), "#HY000No tables used");
  EMySqlNetException lost(2013, "", 0);
  EXPECT_EQ(lost.ServerError(), 0);
  EXPECT_EQ(lost.Message(), "Lost connection to MySQL server during query");
  // Read through a base reference, the name must still be that of the derived class.
  const EMySqlException& base = lost;
  EXPECT_STREQ(base.ClassName(), "EMySqlNetException");
}
