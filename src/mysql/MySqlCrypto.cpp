#include "mysql/MySqlCrypto.h"

#include "mysql/MySqlErrors.h"

namespace zq {

namespace {
[[noreturn]] void RaiseMissing(const char* what) {
  throw EMySqlException(0, Format("%s is not available in this build", {what}));
}
}  // namespace

TBytes MySqlSha1(std::initializer_list<TByteRange>) { RaiseMissing("SHA-1"); }
TBytes MySqlSha256(std::initializer_list<TByteRange>) { RaiseMissing("SHA-256"); }
void MySqlRandomBytes(uint8_t*, size_t) { RaiseMissing("The random generator"); }
TBytes MySqlRsaPublic(const TBytes&, const TBytes&, const TBytes&) { RaiseMissing("Big-integer arithmetic"); }

}  // namespace zq
