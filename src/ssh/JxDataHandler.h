// The receive buffer of an SSH transport (TDataPacket) and the abstract
// consumer that the packet socket feeds (TDataHandler).
//
// Invariants of TDataPacket: 4 <= ReadOffset <= EndOffset <= Data.size();
// the bytes in [ReadOffset, EndOffset) are received and not consumed yet.
// Offsets never go below 4, so the 4 bytes in front of a packet can hold
// its sequence number while its MAC is computed in place. Compact moves
// bytes only when it is worth it (more than 2048 to move, or the read
// offset beyond 2048), so small packets are consumed without copying.
#pragma once

#include <cstdint>
#include <exception>

#include "support/SysUtils.h"

namespace zq {

class TDataPacket {
 public:
  static constexpr int32_t kInitialSize = 264192;
  static constexpr int32_t kStartOffset = 4;
  static constexpr int32_t kCompactThreshold = 2048;

  TDataPacket() : Data(kInitialSize) {}

  // Grows Data so that count bytes fit after EndOffset.
  void EnsureSpace(int32_t count);
  void Compact();
  bool HasData() const { return ReadOffset < EndOffset; }
  int32_t Unconsumed() const { return EndOffset - ReadOffset; }
  // Bytes free after EndOffset.
  int32_t FreeSpace() const { return static_cast<int32_t>(Data.size()) - EndOffset; }

  TBytes Data;
  int32_t ReadOffset = kStartOffset;
  int32_t EndOffset = kStartOffset;
};

class TDataHandler {
 public:
  virtual ~TDataHandler() = default;
  // Consumes what it can of the packet's unconsumed bytes; needed is the
  // number of further bytes the next step waits for (0: none known).
  virtual void ProcessData(TDataPacket& packet, int32_t& needed) = 0;
  virtual void HandleError(const std::exception& error) = 0;
  virtual void HandleClose() = 0;
};

}  // namespace zq
