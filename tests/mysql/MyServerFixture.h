// A fixture for tests of the MySQL data-access classes against the test
// server: the units they need started once, and a connection opened with the
// server's settings.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/TestServer.h"
#include "mysql/MyClasses.h"
#include "mysql/MySqlApi.h"
#include "mysql/MySqlInfo.h"
#include "typemap/MyDataTypeMap.h"

namespace zqtest {

class MyServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zq::InitParserTables();
    zq::InitDataTypeMap();
    zq::InitMyDataTypeMap();
    zq::InitMySQLInfoUnit();
    zq::InitMySqlApi();
  }

  static std::unique_ptr<zq::TMySQLConnection> Open(const ServerSettings& s) {
    using zq::Variant;
    auto c = zq::TZqConnection::Create<zq::TMySQLConnection>();
    c->SetProp(zq::propUserID, Variant::String(s.user));
    c->SetProp(zq::propPassword, Variant::String(s.password));
    c->SetProp(zq::propDataSource, Variant::String(s.host));
    c->SetProp(zq::propPort, Variant::Integer(s.port));
    c->SetProp(zq::propDatabase, Variant::String(s.database));
    c->Connect("");
    return c;
  }
};

}  // namespace zqtest
