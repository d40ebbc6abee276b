// The SSH receive buffer (see JxDataHandler.h).
#include "ssh/JxDataHandler.h"

#include <cstring>

namespace zq {

void TDataPacket::EnsureSpace(int32_t count) {
  // Growth can move the storage, so pointers into Data taken before the call must not be used
  // after it.
  if (count > FreeSpace()) Data.resize(static_cast<size_t>(EndOffset) + static_cast<size_t>(count));
}

void TDataPacket::Compact() {
  if (ReadOffset == EndOffset) {
    ReadOffset = EndOffset = kStartOffset;
    return;
  }
  const int32_t rest = Unconsumed();
  if (rest > kCompactThreshold || ReadOffset > kCompactThreshold) {
    // memmove, because the two ranges may overlap: 3000 bytes at offset 100 move down to offset 4.
    std::memmove(Data.data() + kStartOffset, Data.data() + ReadOffset, static_cast<size_t>(rest));
    ReadOffset = kStartOffset;
    EndOffset = kStartOffset + rest;
  }
}

}  // namespace zq
