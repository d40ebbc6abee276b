// The identification exchange against a scripted peer: greeting lines
// before the version, protocol 1.99, lower-case prefixes, reads split down
// to single bytes, the bytes of the first packet kept, and the bounds on
// what a server may send before its version line.
#include <gtest/gtest.h>

#include "common/MemoryVio.h"
#include "common/MutationFuzz.h"
#include "ssh/JxClient.h"
#include "support/ConvertError.h"

using namespace zq;

namespace {

struct Outcome {
  std::string line;
  TJxErrorCode code = seSuccess;
  std::string message;
  std::string rest;  // unread bytes after the version line
};

Outcome ReadFrom(const std::string& stream, size_t chunk) {
  zqtest::MemoryVio vio;
  vio.in.assign(stream.begin(), stream.end());
  vio.chunk = chunk;
  TPlainSocket socket(&vio, nullptr);
  Outcome o;
  try {
    TSshConnection::ReadVersion(socket, o.line);
    const TDataPacket& p = socket.ReceivePacket();
    o.rest.assign(p.Data.begin() + p.ReadOffset, p.Data.begin() + p.EndOffset);
  } catch (const EJxError& e) {
    o.code = e.ErrorCode();
    o.message = e.what();
  } catch (const SocketException& e) {
    // The scripted peer hangs up when its lines are used up.
    o.code = seSocketClosed;
    o.message = e.what();
  }
  return o;
}

}  // namespace

TEST(SshIdentification, VersionLineTable) {
  struct Case {
    const char* name;
    std::string stream;
    std::string line;
    TJxErrorCode code;
    std::string message;
  } cases[] = {
      {"plain", "SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2", seSuccess, ""},
      {"bare LF", "SSH-2.0-x y\n", "SSH-2.0-x y", seSuccess, ""},
      {"greeting lines first", "Welcome\r\nto the host\r\n\r\nSSH-2.0-srv\r\n", "SSH-2.0-srv", seSuccess, ""},
      {"short ssh- line skipped", "SSH-2\r\nSSH-2.0-late\r\n", "SSH-2.0-late", seSuccess, ""},
      {"lower case prefix", "ssh-2.0-lower\r\n", "ssh-2.0-lower", seSuccess, ""},
      {"both protocols", "SSH-1.99-Compat\r\n", "SSH-1.99-Compat", seSuccess, ""},
      {"protocol 1.5", "SSH-1.5-Old\r\n", "", seNotCompatibleServerVersion,
       "The protocol version of server is not compatible for SSH2"},
      {"no second dash", "SSH-2.0_nodash\r\n", "", seInvalidServerVersion,
       "Format of server version is invalid (SSH-2.0_nodash)"},
      {"no point", "SSH-20-x comment\r\n", "", seInvalidServerVersion,
       "Format of server version is invalid (SSH-20-x comment)"},
      {"closed before a version", "banner only\r\n", "", seSocketClosed, ""},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
      const Outcome o = ReadFrom(c.stream, chunk);
      EXPECT_EQ(o.code, c.code) << c.name << " chunk " << chunk << ": " << o.message;
      if (c.code == seSuccess) {
        EXPECT_EQ(o.line, c.line) << c.name;
      }
      if (!c.message.empty()) {
        EXPECT_EQ(o.message, c.message) << c.name;
      }
    }
  }
  // A version whose numbers are no numbers fails with the conversion error.
  zqtest::MemoryVio vio;
  const std::string bad = "SSH-2.x-odd\r\n";
  vio.in.assign(bad.begin(), bad.end());
  TPlainSocket socket(&vio, nullptr);
  std::string line;
  EXPECT_THROW(TSshConnection::ReadVersion(socket, line), EConvertError);
}

TEST(SshIdentification, BytesAfterTheVersionStayForThePacketLayer) {
  const std::string packetStart("\x00\x00\x01\x0c\x0a\x14", 6);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}}) {
    const Outcome o = ReadFrom("hello\r\nSSH-2.0-srv\r\n" + packetStart, chunk);
    ASSERT_EQ(o.code, seSuccess);
    EXPECT_EQ(o.line, "SSH-2.0-srv");
    // With small chunks the read stops at the line; the rest follows later.
    if (chunk == 1000) {
      EXPECT_EQ(o.rest, packetStart);
    }
  }
}

TEST(SshIdentification, PreVersionLinesAreBounded) {
  std::string many;
  for (int i = 0; i < TSshConnection::kMaxPreVersionLines; ++i) many += "line\r\n";
  Outcome o = ReadFrom(many + "SSH-2.0-late\r\n", 4096);
  EXPECT_EQ(o.code, seInvalidServerVersion);
  EXPECT_EQ(o.message, "Server sent more than 1024 lines before its version line");
  // One line short of the limit still works, and the reader's buffer does
  // not keep the lines it dropped.
  std::string fewer;
  for (int i = 0; i < TSshConnection::kMaxPreVersionLines - 1; ++i) fewer += std::string(200, 'x') + "\r\n";
  o = ReadFrom(fewer + "SSH-2.0-late\r\n", 4096);
  EXPECT_EQ(o.code, seSuccess);
  EXPECT_EQ(o.line, "SSH-2.0-late");

  o = ReadFrom(std::string(TSshConnection::kMaxLineLength + 1, 'y'), 1000);
  EXPECT_EQ(o.code, seInvalidServerVersion);
  EXPECT_EQ(o.message, "Server identification line is longer than 8192 bytes");
  o = ReadFrom(std::string(TSshConnection::kMaxLineLength + 10, 'y') + "\n", 100000);
  EXPECT_EQ(o.code, seInvalidServerVersion);
}

TEST(SshIdentification, SendVersionWritesOneLine) {
  zqtest::MemoryVio vio;
  TPlainSocket socket(&vio, nullptr);
  TSshConnection::SendVersion(socket, "SSH-2.0-Quorix_10.5");
  EXPECT_EQ(std::string(vio.out.begin(), vio.out.end()), "SSH-2.0-Quorix_10.5\r\n");
}

TEST(SshIdentification, FuzzedGreetings) {
  const std::string seed = "Hello\r\nSSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\x00\x00\x00\x0c";
  zqtest::Fuzz("ssh identification", TBytes(seed.begin(), seed.end()),
               {seInvalidServerVersion, seNotCompatibleServerVersion, seSocketClosed}, [](const TBytes& input) {
                 zqtest::MemoryVio vio;
                 vio.in = input;
                 vio.chunk = 5;
                 TPlainSocket socket(&vio, nullptr);
                 std::string line;
                 try {
                   TSshConnection::ReadVersion(socket, line);
                 } catch (const EConvertError&) {
                   // a mangled number in the protocol version
                 } catch (const SocketException&) {
                 }
               });
}
