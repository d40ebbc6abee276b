// The RSA public-key helper against keys and decryptions of the openssl
// command-line tool: PEM and DER loading (1024 to 4096 bits), PKCS#1 v1.5
// and OAEP encryption decrypted by openssl, and the refusal of broken keys
// and over-long messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "common/RsaBoundsKeys.h"
#include "mysql/MySqlRSA.h"

using namespace zq;
using zqtest::ExponentHexOfBits;
using zqtest::TempDir;
using zqtest::WriteRsaBoundsKeys;

namespace {

// The redirect is added after the whole command, so openssl's progress text stays out of the
// returned output. The status handed back is the raw value of pclose, which callers only compare
// with 0. When popen fails it is left untouched, so callers start it at -1 to see that failure
// too.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// A file that cannot be opened gives an empty string instead of an error, so a missing key file
// shows up later as a key that does not load.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is closed when the function returns, so the bytes are on disk before openssl is
// started to read them.
void WriteFile(const std::string& path, const TBytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Upper case because the result is compared with the text of openssl's -modulus, which prints
// capital digits.
std::string HexUpper(const TBytes& b) {
  std::string h;
  char x[3];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02X", c);
    h += x;
  }
  return h;
}

// Turns a refusal into text that can be compared. Only Exception is caught; another type reaches
// the test framework. The marker text makes a call that wrongly succeeds fail the comparison.
std::string ErrorTextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The tests share one directory and the keys in it, because making RSA keys is slow. An entry in
// modulus_ also records that the files of that size exist.
class MySqlRSA : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zqrsaXXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable array. On failure dir_ stays
    // empty, which SetUp takes as the sign to skip.
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  // Makes the key of that size on first use; false when openssl cannot.
  static bool MakeKey(int bits) {
    if (modulus_.count(bits)) return true;
    std::string base = dir_ + "/k" + std::to_string(bits);
    int rc = -1;
    Shell("openssl genrsa -out " + base + ".key " + std::to_string(bits), &rc);
    if (rc != 0) return false;
    Shell("openssl rsa -in " + base + ".key -pubout -out " + base + ".pem");
    Shell("openssl rsa -in " + base + ".key -pubout -outform DER -out " + base + ".der");
    std::string mod = Shell("openssl rsa -pubin -in " + base + ".pem -noout -modulus");
    // openssl prints "Modulus=" and the digits, and the part after the sign is kept. Without a
    // sign, find gives npos, npos + 1 wraps to 0 and the text stays whole.
    mod = mod.substr(mod.find('=') + 1);
    while (!mod.empty() && (mod.back() == '\n' || mod.back() == '\r')) mod.pop_back();
    // Entered after the files were written, so a size whose genrsa failed is tried again on the
    // next call.
    modulus_[bits] = mod;
    return true;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  void SetUp() override {
    if (dir_.empty() || !MakeKey(2048)) GTEST_SKIP() << "openssl could not make the test keys";
  }
  // ADD_FAILURE is used because the fatal assertions need a void function. The path is returned
  // even then, and the load that follows fails as well.
  static std::string Base(int bits) {
    if (!MakeKey(bits)) ADD_FAILURE() << "openssl could not make a " << bits << "-bit key";
    return dir_ + "/k" + std::to_string(bits);
  }
  static TRSAKey Pem(int bits) {
    TRSAKey k;
    k.LoadFromPEM(TRSAKey::SplitLines(ReadFile(Base(bits) + ".pem")));
    return k;
  }

  static std::string dir_;
  static std::map<int, std::string> modulus_;
};

std::string MySqlRSA::dir_;
std::map<int, std::string> MySqlRSA::modulus_;

}  // namespace

TEST_F(MySqlRSA, LoadsPemAndDerKeys) {
  for (int bits : {1024, 2048, 3072, 4096}) {
    SCOPED_TRACE(bits);
    TRSAKey pem = Pem(bits);
    // In DER a number with its top bit set carries a leading zero byte. Equality with openssl's
    // digits shows that Modulus() leaves it out: 1024 bits give 256 digits.
    EXPECT_EQ(HexUpper(pem.Modulus()), modulus_.at(bits));
    EXPECT_EQ(pem.Exponent(), (TBytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(pem.ModulusSize(), static_cast<size_t>(bits / 8));
    TRSAKey der;
    der.LoadFromDER(Bytes(ReadFile(Base(bits) + ".der")));
    EXPECT_EQ(der.Modulus(), pem.Modulus());
    EXPECT_EQ(der.Exponent(), pem.Exponent());
  }
}

TEST_F(MySqlRSA, CiphertextsDecryptWithOpenssl) {
  // Several lengths are the largest that fit. PKCS#1 v1.5 costs 11 bytes, so 2048 bits take 256 -
  // 11 = 245. OAEP with SHA-1 costs 42, so the limits are 86, 214 and 470.
  struct Case {
    int bits;
    int mode;
    size_t length;
  } cases[] = {{1024, TRSAKey::kPkcs1, 1},   {1024, TRSAKey::kOaep, 86},  {2048, TRSAKey::kPkcs1, 245},
               {2048, TRSAKey::kOaep, 214},  {3072, TRSAKey::kOaep, 20},  {4096, TRSAKey::kPkcs1, 100},
               {4096, TRSAKey::kOaep, 470}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.mode ? " OAEP " : " PKCS#1 ") + std::to_string(c.length));
    TBytes data(c.length);
    // The pattern has a zero byte at index 73 (73 * 7 + 1 = 512), so the longer messages would
    // show a cut at a zero.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    TBytes block = Pem(c.bits).Encrypt(data, c.mode);
    ASSERT_EQ(block.size(), static_cast<size_t>(c.bits / 8));
    WriteFile(Base(c.bits) + ".bin", block);
    std::string padding = c.mode == TRSAKey::kOaep ? "oaep" : "pkcs1";
    int rc = -1;
    std::string plain = Shell("openssl pkeyutl -decrypt -inkey " + Base(c.bits) + ".key -in " + Base(c.bits) +
                                ".bin -pkeyopt rsa_padding_mode:" + padding,
                            &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Bytes(plain), data);
  }
}

TEST_F(MySqlRSA, RefusesOverlongMessagesAndUnknownModes) {
  // Both lengths are one byte over the limit of a 2048-bit key, 214 and 245. The unknown mode gets
  // a one-byte message, so length cannot be the reason for that refusal.
  TRSAKey k = Pem(2048);
  EXPECT_EQ(ErrorTextOf([&] { k.Encrypt(TBytes(215), TRSAKey::kOaep); }),
            "An error occurred when encrypting data: Message too long");
  EXPECT_EQ(ErrorTextOf([&] { k.Encrypt(TBytes(246), TRSAKey::kPkcs1); }),
            "An error occurred when encrypting data: Message too long");
  EXPECT_EQ(ErrorTextOf([&] { k.Encrypt(TBytes(1), 2); }), "Invalid input arguments");
}

TEST_F(MySqlRSA, RefusesBrokenKeys) {
  std::string pem = ReadFile(Base(2048) + ".pem");
  TBytes der = Bytes(ReadFile(Base(2048) + ".der"));
  std::string privatePem = ReadFile(Base(2048) + ".key");
  std::string rsaLabel = pem;
  // Only the first match changes, so the BEGIN line names another label while the END line keeps
  // the old one.
  rsaLabel.replace(rsaLabel.find("BEGIN PUBLIC"), 12, "BEGIN RSA PUBLIC");
  TBytes badAlgorithm = der;
  badAlgorithm[10] ^= 1;  // inside the rsaEncryption OID
  TBytes shortLength = der;
  // For this key byte 1 is 0x82, announcing two length bytes. 0x80 is the indefinite form, which
  // DER does not allow.
  shortLength[1] = 0x80;
  struct Case {
    const char* what;
    std::function<void()> load;
    const char* message;
  } cases[] = {
      {"blank line after END", [&] { TRSAKey().LoadFromPEM(TRSAKey::SplitLines(pem + "\n")); }, "Key is broken"},
      {"other label", [&] { TRSAKey().LoadFromPEM(TRSAKey::SplitLines(rsaLabel)); }, "Key is broken"},
      {"private key", [&] { TRSAKey().LoadFromPEM(TRSAKey::SplitLines(privatePem)); }, "Key is broken"},
      {"empty text", [&] { TRSAKey().LoadFromPEM(TRSAKey::SplitLines("")); }, "Key is broken"},
      {"cut DER", [&] { TRSAKey().LoadFromDER(TBytes(der.begin(), der.begin() + 100)); },
       "Unexpected end of data packet"},
      {"cut header", [&] { TRSAKey().LoadFromDER(TBytes(der.begin(), der.begin() + 3)); },
       "Unexpected end of data packet"},
      {"other algorithm", [&] { TRSAKey().LoadFromDER(badAlgorithm); }, "Key is broken"},
      {"short-form length", [&] { TRSAKey().LoadFromDER(shortLength); }, "Key is broken"},
      {"no data", [&] { TRSAKey().LoadFromDER({}); }, "Unexpected end of data packet"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorTextOf(c.load), c.message) << c.what;
  // The server chooses its key: one beyond the bounds of every RSA key
  // from outside is refused before it encrypts anything (keys written by
  // Python's cryptography).
  TempDir keys;
  const std::string e3000 = ExponentHexOfBits(3000);
  // Each line gives a name, the modulus bits and the exponent in hex. The exponents sit on both
  // sides of the 64-bit limit, and 16392 is one byte beyond 16384 bits.
  const auto written = WriteRsaBoundsKeys(
      keys.Path(), "e64 4096 ffffffffffffffff\ne65 4096 10000000000000001\ne3000 3072 " + e3000 +
                       "\nn16392 16392 10001\n");
  ASSERT_EQ(written.size(), 4u) << "python3 with cryptography is needed to write the keys";
  const auto load = [&](const std::string& name) {
    TRSAKey k;
    k.LoadFromPEM(TRSAKey::SplitLines(ReadFile(keys.File(name + ".spki.pem"))));
    return k;
  };
  EXPECT_EQ(HexUpper(load("e64").Exponent()), "FFFFFFFFFFFFFFFF");
  // The largest accepted exponent must also work in an encryption; the block has the modulus size,
  // 4096 / 8 = 512.
  EXPECT_EQ(load("e64").Encrypt(TBytes(20, 1), TRSAKey::kOaep).size(), 512u);
  EXPECT_EQ(ErrorTextOf([&] { load("e65"); }),
            "Key is broken: the RSA public exponent has 65 bits, at most 64 are accepted");
  EXPECT_EQ(ErrorTextOf([&] { load("e3000"); }),
            "Key is broken: the RSA public exponent has 3000 bits, at most 64 are accepted");
  EXPECT_EQ(ErrorTextOf([&] { load("n16392"); }),
            "Key is broken: the RSA modulus has 16392 bits, at most 16384 are accepted");
  // CR LF line ends are fine.
  std::string crlf;
  for (char ch : pem) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  TRSAKey k;
  k.LoadFromPEM(TRSAKey::SplitLines(crlf));
  EXPECT_EQ(HexUpper(k.Modulus()), modulus_[2048]);
}
