// The single-sign-on exchange over a memory transport: a bounded mutation
// loop over the server's side of it (switch request, tokens, verdict),
// with the scripted GSSAPI library in the system library's place. Every
// variant ends in a login or a clear error, and every handle and buffer
// the library handed out is released.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/FakeGssapi.h"
#include "common/MemoryVio.h"
#include "mysql/MySqlSession.h"
#include "support/ByteIO.h"

using namespace zq;

namespace {

TBytes TextBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Runs the exchange against the server's packets (sequence numbers from 1,
// after a first client packet); "" for a login, else the error text.
std::string Exchange(const std::vector<TBytes>& server) {
  TMySqlSession s;
  auto vio = std::make_unique<zqtest::MemoryVio>();
  uint8_t seq = 1;
  for (const TBytes& p : server) {
    ByteWriter w;
    w.U24LE(static_cast<uint32_t>(p.size())).U8(seq).Bytes(p);
    seq = static_cast<uint8_t>(seq + 2);
    vio->in.insert(vio->in.end(), w.Buffer().begin(), w.Buffer().end());
  }
  s.Net->SetVio(std::move(vio));
  s.ServerCapabilities = s.ClientFlags = CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION | CLIENT_PLUGIN_AUTH;
  s.Host = "127.0.0.1";
  try {
    s.Net->ResetPacket();
    s.Net->WriteByte(0);  // stands for the handshake response
    s.Net->Send();
    s.Authenticate("");
  } catch (const Exception& e) {
    return e.what()[0] ? e.what() : "(empty message)";
  }
  return "";
}

}  // namespace

TEST(MySqlSingleSignOn, ServerPacketMutations) {
  zqtest::FakeGssapi fake;
  ASSERT_TRUE(fake.Ready());
  const std::vector<TBytes> good = {
      TextBytes(std::string("\xfe"
                            "auth_gssapi_client\0svc/db@R\0\0",
                            30)),
      {0x01, 0x01, 0xAA},
      {0xBB},
      {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
  };
  fake.Script(3);
  ASSERT_EQ(Exchange(good), "");
  uint32_t seed = 4242;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int logins = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<TBytes> packets = good;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      TBytes& p = packets[next() % packets.size()];
      if (!p.empty()) p[next() % p.size()] = static_cast<uint8_t>(next() >> 8);
    }
    if (next() % 4 == 0) {
      TBytes& p = packets[next() % packets.size()];
      p.resize(next() % (p.size() + 1));
    }
    if (next() % 8 == 0) packets.resize(next() % packets.size());
    fake.Script(static_cast<int>(1 + next() % 4), next() % 5 == 0 ? static_cast<int>(next() % 3) : -1);
    if (Exchange(packets).empty()) ++logins;
    ASSERT_EQ(fake.Live(), 0) << "round " << round;
  }
  EXPECT_GT(logins, 0);
}
