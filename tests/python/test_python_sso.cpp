// Kerberos single sign-on from Python when the GSSAPI library cannot be
// loaded: the module has imported and works, and the login fails with a DB
// API error that says what is missing. Needs the MariaDB server with the
// gssapi plugin of tests/server/kerberos.sh (skipped without it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PythonTestUtil.h"
#include "transport/ZqSspi.h"

namespace zq {

TEST(PythonSingleSignOn, MissingLibraryIsAConnectErrorNotAnImportError) {
  const char* host = std::getenv("MYSQL_TEST_GSSAPI_HOST");
  const char* port = std::getenv("MYSQL_TEST_GSSAPI_PORT");
  const char* user = std::getenv("MYSQL_TEST_GSSAPI_USER");
  if (!host || !port || !user) GTEST_SKIP() << "no Kerberos test server (run through scripts/test.sh)";
  std::string old = TZqNTLMAuth::SetLibraryName("libgssapi_zq_missing.so.9");
  TPyRef globals(PyDict_New());
  PyDict_SetItemString(globals.Get(), "__builtins__", PyEval_GetBuiltins());
  const std::string code = std::string("import mysql\nmysql.connect(host='") + host + "', port=" + port +
                           ", user='" + user + "')\n";
  TPyRef result(PyRun_String(code.c_str(), Py_file_input, globals.Get(), globals.Get()));
  TZqNTLMAuth::SetLibraryName(old);
  ASSERT_FALSE(result);
  auto [type, message] = TakeError();
  EXPECT_EQ(type, "MyOperationalError");
  EXPECT_NE(message.find("Authentication plugin auth_gssapi_client reported error: Kerberos single sign-on needs the "
                         "GSSAPI library libgssapi_zq_missing.so.9 (MIT Kerberos), which cannot be loaded"),
            std::string::npos)
      << message;
}

}  // namespace zq
