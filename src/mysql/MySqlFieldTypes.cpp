// Column mapping, long-data parameters and the bounded UTF-8 copy.
#include "mysql/MySqlFieldTypes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "memdata/MemData.h"
#include "memdata/MemErrors.h"
#include "support/ZqFunctions.h"

namespace zq {

namespace {

// Picks the type of a DECIMAL column. Without BCDByPrecision the switches alone decide, and
// dtFMTBCD wins over dtBCD when both are on. With it, dtBCD is kept for values of at most 14
// digits and 4 decimals.
uint16_t DecimalType(int length, int scale, const TMyTypeSwitches& s) {
  if (s.BCDByPrecision) {
    // The length includes a sign and, when there are decimals, a point. Length 12 with scale 2
    // gives 12 - 1 - 1 = 10 digits, which is dtBCD if enabled; length 17 with scale 2 gives 15 and
    // goes to dtFMTBCD or dtFloat.
    int digits = length - 1;
    if (scale >= 1) --digits;
    if (s.EnableBCD && digits >= 0 && digits <= 14 && scale <= 4) return dtBCD;
    return s.EnableFMTBCD ? dtFMTBCD : dtFloat;
  }
  if (s.EnableFMTBCD) return dtFMTBCD;
  return s.EnableBCD ? dtBCD : dtFloat;
}

}  // namespace

void MySQLTypeToDataType(uint16_t dbType, int length, int scale, const TMyTypeSwitches& s, uint16_t& dataType,
                         bool& fixed) {
  fixed = false;
  switch (dbType) {
    // Strictly below 32, so 31 bits at most reach the signed 32-bit type and the sign bit stays
    // clear.
    case 201: dataType = length < 32 && s.SmallBigIntAsInt32 ? dtInt32 : dtInt64; break;
    case 202: dataType = length == 1 && s.TinyIntAsBoolean ? dtBool : dtInt8; break;
    case 203: dataType = length == 1 && s.TinyIntAsBoolean ? dtBool : dtUInt8; break;
    case 204: dataType = dtInt16; break;
    case 205: dataType = dtUInt16; break;
    case 206:
    case 207:
    case 208: dataType = dtInt32; break;
    case 209: dataType = dtUInt32; break;
    case 210:
    case 211: dataType = length <= 11 && s.SmallBigIntAsInt32 ? dtInt32 : dtInt64; break;
    case 212:
    case 213: dataType = dtFloat; break;
    case 214: dataType = DecimalType(length, scale, s); break;
    case 215: dataType = dtDate; break;
    case 216: dataType = dtTimeStampTime; break;
    // TIMESTAMP as DATETIME: a time stamp keeps its microseconds (a
    // date-time number holds milliseconds).
    case 217:
    case 218: dataType = dtSQLTimeStamp; break;
    case 219: dataType = dtUInt16; break;
    case 220:
      dataType = dtString;
      fixed = true;
      break;
    case 221: dataType = dtString; break;
    case 222:
      dataType = s.BinaryAsText ? dtString : dtBytes;
      fixed = true;
      break;
    case 223: dataType = s.BinaryAsText ? dtString : dtVarBytes; break;
    case 224:
    case 225:
    case 230:
    case 231: dataType = dtBlob; break;
    case 226:
    case 227:
    case 232:
    case 233:
    case 234: dataType = dtMemo; break;
    case 228:
    case 229:
    case 235: dataType = dtString; break;
    case 236: dataType = s.EnableVectors ? dtFloat32Vector : dtBlob; break;
    default: RaiseInternalError("Unknown MySQL datatype (" + std::to_string(dbType) + ")");
  }
  // Done after the switch so that binary columns turned into text by BinaryAsText are widened as
  // well; dtBytes, dtVarBytes and dtBlob stay as they are.
  if (s.UseUnicode) {
    if (dataType == dtString)
      dataType = dtWideString;
    else if (dataType == dtMemo)
      dataType = dtWideMemo;
  }
}

bool IsBlobParam(uint16_t dataType) {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo || dataType == dtFloat32Vector;
}

size_t Utf8ToUtf16Buffer(void* dest, size_t destSize, const uint8_t* src, bool terminate, size_t srcLen) noexcept {
  const size_t maxUnits = destSize / 2;
  if (maxUnits == 0) return 0;
  // Units never outnumber bytes, so a prefix of at most `room` bytes cut at
  // a character boundary always fits; repeat while room is left.
  auto* out = static_cast<uint8_t*>(dest);
  size_t units = 0;
  // One unit is held back even when terminate is false, so a 2-byte dest takes no text at all.
  size_t room = maxUnits - 1;
  char16_t chunk[256];
  while (srcLen > 0 && room > 0) {
    size_t take = std::min({srcLen, room, sizeof chunk / sizeof chunk[0]});
    // Cut back to a character boundary only while more source follows; an incomplete character at
    // the very end goes to the converter as it is.
    if (take < srcLen) take -= Utf8IncompleteTailLength(src, take);
    if (take == 0) {
      // The next character has more bytes than room is left in units: it
      // may still fit (a 3-byte character is one unit).
      const uint8_t lead = src[0];
      // With room 1, a 3-byte character is taken whole and gives one unit. A byte that can't lead
      // a character counts as one, so take is never 0 here and the loop moves on.
      take = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
      take = std::min(take, srcLen);
    }
    const size_t n = Utf8ToUtf16(src, take, chunk);
    // A 4-byte character needs two units; with room 1 it ends the copy here, before half a
    // surrogate pair is stored.
    if (n > room) break;
    std::memcpy(out + 2 * units, chunk, 2 * n);
    units += n;
    room -= n;
    src += take;
    srcLen -= take;
  }
  if (!terminate) return 2 * units;
  std::memset(out + 2 * units, 0, 2);
  return 2 * units + 2;
}

}  // namespace zq
