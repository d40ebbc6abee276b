// SSH-2 packet protection throughput at 16 KB payloads (sealing: padding,
// encryption and MAC or tag in place; opening: length, check, decryption,
// payload copy), beside `openssl speed` for the same primitives in the same
// run; and the time of a key exchange per method against the test sshd
// (ZQ_TEST_SSHD_PORT, see tests/server/sshd.sh), beside OpenSSH's own client
// reaching the same point (the server's answer after the service request).
//
// Usage: bench_ssh [seconds per case, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "OpensslSpeed.h"
#include "crypto/JxAlgorithmSupport.h"
#include "crypto/JxCipher.h"
#include "crypto/JxRNG.h"
#include "pki/JxKey.h"
#include "ssh/JxSSH2Connection.h"
#include "transport/ZqVioTcp.h"

using namespace zq;

namespace {

// Matches the 16 KB block size of the openssl figures, so the columns printed by main can be
// divided by each other.
constexpr int32_t kPayload = 16384;
using SA = TJxSymmetricAlgorithm;
using HA = TJxHMACAlgorithm;

// The steady clock never runs backwards, so a change of the system time cannot distort a
// measurement.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keys one end of a packet pair. Key and IV bytes are constants, so a sender and a receiver given
// the same cipher and mac agree without a key exchange; outgoing only picks encryptor or
// decryptor.
void Key(TSsh2Packet& packet, SA cipher, HA mac, bool outgoing) {
  const auto direct = [outgoing](TSymmetricAlgorithm& c) { return outgoing ? c.CreateEncryptor() : c.CreateDecryptor(); };
  if (cipher == SA::saChacha20Poly1305) {
    // This protection takes two independent 32-byte keys, one for the packet length and one for
    // the payload, so two cipher objects are made and both transforms handed over. The mac
    // argument is not used on this path.
    TRef<TSymmetricAlgorithm> header = CipherFactory::CreateCipher(cipher, TBytes(32, 1), {});
    TRef<TSymmetricAlgorithm> body = CipherFactory::CreateCipher(cipher, TBytes(32, 2), {});
    dynamic_cast<TCipher_Chacha20Poly1305&>(*header).RawPoly1305 = true;
    dynamic_cast<TCipher_Chacha20Poly1305&>(*body).RawPoly1305 = true;
    packet.SetKeys(direct(*header), direct(*body), true, nullptr);
    return;
  }
  TRef<TSymmetricAlgorithm> c =
      CipherFactory::CreateCipher(cipher, TBytes(static_cast<size_t>(CipherFactory::GetKeySize(cipher)), 3),
                                  TBytes(static_cast<size_t>(CipherFactory::GetIVSize(cipher)), 4));
  // GCM makes its own tag, so no HMAC is passed and mac is ignored.
  if (cipher == SA::saAES128_gcm || cipher == SA::saAES256_gcm) {
    packet.SetKeys(direct(*c), nullptr, true, nullptr);
  } else {
    packet.SetKeys(direct(*c), nullptr, true,
                   CipherFactory::CreateHMAC(mac, TBytes(static_cast<size_t>(CipherFactory::GetHMACSize(mac)), 5)));
  }
}

// Heap allocations of one sealed and opened packet of payload bytes, in
// steady state (the goal is none).
double AllocsPerPacket(SA cipher, HA mac, int32_t payloadSize) {
  // The copy below goes straight to EndOffset without asking for space, unlike Measure, so
  // payloadSize has to fit what the buffer already holds; main passes 64.
  TSsh2Packet sender, receiver;
  Key(sender, cipher, mac, true);
  Key(receiver, cipher, mac, false);
  TRef<IJxRandom> random = JxRandomGenerator();
  const TBytes payload(static_cast<size_t>(payloadSize), 0x5A);
  TDataPacket data;
  const auto roundTrip = [&] {
    sender.Build(payload, *random);
    std::copy(sender.WireData(), sender.WireData() + sender.WireLength(), data.Data.begin() + data.EndOffset);
    data.EndOffset += sender.WireLength();
    int32_t needed = 0;
    // A whole packet has just been appended, so one call per round is enough. Both ends must see
    // the packets in the same order, since SSH ties each one to a sequence number.
    receiver.TryParse(data, needed);
    data.Compact();
  };
  // Sixteen uncounted rounds let buffers reach their final size, so that one-time growth is not
  // charged to the 1000 counted packets. A total of 2000 allocations would be returned as 2.0.
  for (int i = 0; i < 16; ++i) roundTrip();
  const uint64_t before = gAllocs.load();
  for (int i = 0; i < 1000; ++i) roundTrip();
  return static_cast<double>(gAllocs.load() - before) / 1000.0;
}

// Packets per second of payload bytes, sealed and opened.
double PacketsPerSecond(SA cipher, HA mac, int32_t payloadSize, double seconds) {
  TSsh2Packet sender, receiver;
  Key(sender, cipher, mac, true);
  Key(receiver, cipher, mac, false);
  TRef<IJxRandom> random = JxRandomGenerator();
  const TBytes payload(static_cast<size_t>(payloadSize), 0x5A);
  TDataPacket data;
  uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  double t;
  do {
    // The clock is read once per 64 packets, which keeps its cost out of the figure even for tiny
    // payloads.
    for (int i = 0; i < 64; ++i) {
      sender.Build(payload, *random);
      std::copy(sender.WireData(), sender.WireData() + sender.WireLength(), data.Data.begin() + data.EndOffset);
      data.EndOffset += sender.WireLength();
      int32_t needed = 0;
      receiver.TryParse(data, needed);
      data.Compact();
    }
    n += 64;
  } while ((t = Seconds(start)) < seconds);
  // Divides by the time really taken, since the last batch may run past the limit: 640000 packets
  // in 0.5 s give 1280000 per second.
  return static_cast<double>(n) / t;
}

// Seal and open figures in MB/s of payload.
std::pair<double, double> Measure(SA cipher, HA mac, double seconds) {
  TSsh2Packet sender, receiver;
  Key(sender, cipher, mac, true);
  Key(receiver, cipher, mac, false);
  TRef<IJxRandom> random = JxRandomGenerator();
  const TBytes payload(kPayload, 0x5A);
  // Sealing alone.
  uint64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  double t;
  do {
    // Packets are overwritten one after another and never opened, so sender's sequence number runs
    // ahead of any receiver's.
    for (int i = 0; i < 32; ++i) sender.Build(payload, *random);
    n += 32;
  } while ((t = Seconds(start)) < seconds);
  // For example, 61036 packets in one second are 61036 * 16384 bytes, about 1000 MB/s.
  const double seal = static_cast<double>(n) * kPayload / t / 1e6;
  // Opening: batches sealed untimed, then opened from the receive buffer.
  TSsh2Packet batchSender;
  // A fresh pair is needed: sender has already sealed many packets, and a receiver starting from
  // its first sequence number would reject whatever sender made next.
  Key(batchSender, cipher, mac, true);
  TSsh2Packet batchReceiver;
  Key(batchReceiver, cipher, mac, false);
  TDataPacket data;
  double opening = 0;
  n = 0;
  do {
    // The previous batch was read to its end, so the buffer is simply rewound and its storage
    // reused.
    data.ReadOffset = data.EndOffset = TDataPacket::kStartOffset;
    for (int i = 0; i < 16; ++i) {
      batchSender.Build(payload, *random);
      data.EnsureSpace(batchSender.WireLength());
      std::copy(batchSender.WireData(), batchSender.WireData() + batchSender.WireLength(),
                data.Data.begin() + data.EndOffset);
      data.EndOffset += batchSender.WireLength();
    }
    // Restarted after the batch is sealed, so only the parsing loop is added to opening. The outer
    // loop runs until that sum reaches seconds, and therefore takes longer than that in real time.
    start = std::chrono::steady_clock::now();
    int32_t needed = 0;
    while (batchReceiver.TryParse(data, needed)) ++n;
    opening += Seconds(start);
  } while (opening < seconds);
  return {seal, static_cast<double>(n) * kPayload / opening / 1e6};
}

// The transport up to the accepted "ssh-userauth" service.
class BenchConnection : public TSsh2Connection {
 public:
  using TSsh2Connection::TSsh2Connection;
  void Connect(TZqVio* vio) override {
    OpenTransport(vio);
    // Nothing follows this request: no login is attempted, so the time ends at the server's
    // answer.
    RequestUserAuthService();
  }
};

double ExchangeMs(const std::string& method, int port, int rounds) {
  TJxSSHClientInfo info;
  // One cipher, one MAC and one host key type are offered, the same as on the command line in
  // OpenSshMs, so the key exchange method is the only thing that varies between rows.
  for (SA c : {SA::saAES128_ctr}) {
    info.ClientCiphers().Add(c);
    info.ServerCiphers().Add(c);
  }
  info.MacAlgorithms().Add(HA::hmacSHA2_256_etm);
  TSshConnectionParameters params;
  params.ClientInfo = &info;
  params.KeyExchangeAlgorithms = method;
  params.HostKeyAlgorithms = "ssh-ed25519";
  params.CompressionClientToServer = params.CompressionServerToClient = "none";
  // Accepts whatever key the server shows, as StrictHostKeyChecking=no does for the ssh client, so
  // no stored host key is needed.
  params.OnServerKeyValidate = [](TObject*, TJxKey&, bool& accept) { accept = true; };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Declared before connection, which keeps a pointer to it, so it is destroyed after
    // connection. Opening and closing the TCP connection count towards each round.
    TZqVioTcp vio(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4);
    vio.Connect();
    BenchConnection connection(params);
    connection.Connect(&vio);
  }
  return Seconds(start) * 1000 / rounds;
}

// OpenSSH's client to the point where the server refuses the login.
double OpenSshMs(const std::string& method, int port, int rounds) {
  // Authentication method none makes the server refuse the login right after the service request,
  // the point where ExchangeMs stops. BatchMode keeps ssh from prompting. The time also includes
  // starting a shell and the ssh program.
  const std::string cmd = "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                          "-o PreferredAuthentications=none -o HostKeyAlgorithms=ssh-ed25519 -o Ciphers=aes128-ctr "
                          "-o MACs=hmac-sha2-256-etm@openssh.com -o KexAlgorithms=" +
                          method + " -p " + std::to_string(port) + " nobody@127.0.0.1 true >/dev/null 2>&1";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The refused login makes ssh exit with an error, which is expected and ignored; -1 means the
    // command could not be run at all. The 0 returned then makes main print a ratio of 0.00.
    if (std::system(cmd.c_str()) == -1) return 0;
  }
  return Seconds(start) * 1000 / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, and the do-while loops of Measure and PacketsPerSecond
  // then run a single batch.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // In the GCM and ChaCha20 entries mac only fills the field, as Key never uses it for those
  // ciphers.
  struct Case {
    const char* name;
    SA cipher;
    HA mac;
    std::vector<std::string> openssl;  // primitives whose times add up
  } cases[] = {
      {"aes128-ctr+hmac-sha2-256-etm", SA::saAES128_ctr, HA::hmacSHA2_256_etm, {"-evp aes-128-ctr", "-hmac sha256"}},
      {"aes256-gcm@openssh.com", SA::saAES256_gcm, HA::hmacSHA2_256, {"-evp aes-256-gcm"}},
      {"chacha20-poly1305@openssh.com", SA::saChacha20Poly1305, HA::hmacSHA2_256, {"-evp chacha20-poly1305"}},
  };
  std::printf("SSH-2 packets of 16384 payload bytes (MB = 10^6 bytes); openssl: the same primitives at 16 KB\n");
  std::printf("%-30s %10s %10s %10s %10s %10s\n", "protection", "seal MB/s", "open MB/s", "openssl", "seal/ossl",
              "open/ossl");
  for (const Case& c : cases) {
    const auto [seal, open] = Measure(c.cipher, c.mac, seconds);
    double perByte = 0;  // seconds per MB through all primitives
    for (const std::string& what : c.openssl) {
      const double mbps = OpenSslSpeedMBps(what, seconds);
      // Times per MB add up, not speeds: 2000 and 1000 MB/s give 0.0005 + 0.001 = 0.0015 s, or
      // about 667 MB/s together. One missing figure sets -1, which the perByte >= 0 test keeps
      // through the remaining primitives, so the row shows n/a instead of a partial sum.
      perByte = mbps > 0 && perByte >= 0 ? perByte + 1 / mbps : -1;
    }
    const double ossl = perByte > 0 ? 1 / perByte : 0;
    if (ossl > 0)
      std::printf("%-30s %10.0f %10.0f %10.0f %10.2f %10.2f\n", c.name, seal, open, ossl, seal / ossl, open / ossl);
    else
      std::printf("%-30s %10.0f %10.0f %10s\n", c.name, seal, open, "n/a");
    // A case takes seconds to measure, so each line is pushed out at once, even into a pipe or
    // file.
    std::fflush(stdout);
  }

  std::printf("\nSmall packets (sealed and opened; thousands per second) and heap allocations per packet\n");
  std::printf("%-30s %10s %10s %10s\n", "protection", "64 B", "512 B", "allocs");
  for (const Case& c : cases) {
    // Each size gets half the time, so the two together take about as long as one seconds period;
    // dividing by 1000 gives thousands per second.
    std::printf("%-30s %10.0f %10.0f %10.1f\n", c.name, PacketsPerSecond(c.cipher, c.mac, 64, seconds / 2) / 1000,
                PacketsPerSecond(c.cipher, c.mac, 512, seconds / 2) / 1000, AllocsPerPacket(c.cipher, c.mac, 64));
    std::fflush(stdout);
  }

  const char* port = std::getenv("ZQ_TEST_SSHD_PORT");
  // The key exchange part needs a running sshd; without its port the program still succeeds with
  // the throughput tables alone.
  if (port == nullptr) {
    std::printf("\nkey exchange: set ZQ_TEST_SSHD_PORT (tests/server/sshd.sh) to time it\n");
    return 0;
  }
  std::printf("\nKey exchange against sshd on 127.0.0.1:%s, to the accepted service request (ms per connection)\n",
              port);
  std::printf("%-38s %10s %12s %8s\n", "method", "ours", "ssh client", "ratio");
  const int rounds = 20;
  for (const char* method : {"curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                             "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
                             "diffie-hellman-group18-sha512", "diffie-hellman-group-exchange-sha256"}) {
    const double ours = ExchangeMs(method, std::atoi(port), rounds);
    const double theirs = OpenSshMs(method, std::atoi(port), rounds);
    // A ratio below 1 means our connection took less time than the ssh client; 0.00 stands for no
    // client time to compare with.
    std::printf("%-38s %10.2f %12.2f %8.2f\n", method, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
