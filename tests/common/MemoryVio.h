// A transport over memory for the protocol tests: reads hand out `in` in
// pieces of at most `chunk` bytes (a reset connection at its end, or an
// orderly close with endIsClose); writes append to `out`, which
// SplitPackets cuts into packets.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/ByteIO.h"

#include "support/SysUtils.h"
#include "transport/ZqVio.h"

namespace zqtest {

class MemoryVio : public zq::TZqVio {
 public:
  zq::TBytes in;
  size_t readPos = 0;
  size_t chunk = 1000;
  zq::TBytes out;
  bool endIsClose = false;

  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    size_t n = std::min({static_cast<size_t>(count), chunk, in.size() - readPos});
    if (n == 0) {
      if (endIsClose)
        ClearLastError();
      else
        SetLastError("Connection reset by peer", 104);
      return 0;
    }
    std::memcpy(buffer + offset, in.data() + readPos, n);
    readPos += n;
    return static_cast<int32_t>(n);
  }
  // Data is ready, and so is the end of the stream (as a socket reports a
  // close).
  bool WaitForData(int32_t) override { return true; }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    out.insert(out.end(), buffer + offset, buffer + offset + count);
    return count;
  }
};

// One packet of a written byte stream; its payload starts at offset.
struct WirePacket {
  uint32_t length;
  uint8_t seq;
  size_t offset;
};

inline std::vector<WirePacket> SplitPackets(const zq::TBytes& stream) {
  std::vector<WirePacket> packets;
  zq::ByteReader r(stream);
  while (!r.AtEnd()) {
    WirePacket p{r.U24LE(), r.U8(), 0};
    p.offset = r.Position();
    r.Skip(p.length);
    packets.push_back(p);
  }
  return packets;
}

}  // namespace zqtest
