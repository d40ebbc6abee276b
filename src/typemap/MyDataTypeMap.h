// MySQL in the data-type mapping: the MySQL database type codes 201-236 and
// their registration, the DB type of a result column from its column
// definition (GetDBType), the MySQL converter manager (generic pairs, then
// the fetch converters that pick the storage type of a mapped column, and
// the MySQL default date and time formats) and the MySQL map-rule class.
//
// Start-up: InitMyDataTypeMap() runs after InitDataTypeMap(); it registers
// the types and builds MyConverterManager(). The Python layer adds its own
// pairs to that manager once, later. After that the manager is read-only.
#pragma once

#include <cstdint>

#include "typemap/ZqDataTypeMap.h"

namespace zq {

// MySQL database type codes (235 is not used).
inline constexpr uint16_t myBit = 201;
inline constexpr uint16_t myTiny = 202;
inline constexpr uint16_t myTinyUnsigned = 203;
inline constexpr uint16_t mySmall = 204;
inline constexpr uint16_t mySmallUnsigned = 205;
inline constexpr uint16_t myMedium = 206;
inline constexpr uint16_t myMediumUnsigned = 207;
inline constexpr uint16_t myInt = 208;
inline constexpr uint16_t myIntUnsigned = 209;
inline constexpr uint16_t myBigint = 210;
inline constexpr uint16_t myBigintUnsigned = 211;
inline constexpr uint16_t myFloat = 212;
inline constexpr uint16_t myDouble = 213;
inline constexpr uint16_t myDecimal = 214;
inline constexpr uint16_t myDate = 215;
inline constexpr uint16_t myTime = 216;
inline constexpr uint16_t myDateTime = 217;
inline constexpr uint16_t myTimestamp = 218;
inline constexpr uint16_t myYear = 219;
inline constexpr uint16_t myChar = 220;
inline constexpr uint16_t myVarchar = 221;
inline constexpr uint16_t myBinary = 222;
inline constexpr uint16_t myVarbinary = 223;
inline constexpr uint16_t myTinyBlob = 224;
inline constexpr uint16_t myBlob = 225;
inline constexpr uint16_t myTinyText = 226;
inline constexpr uint16_t myText = 227;
inline constexpr uint16_t myEnum = 228;
inline constexpr uint16_t mySet = 229;
inline constexpr uint16_t myLongBlob = 230;
inline constexpr uint16_t myMediumBlob = 231;
inline constexpr uint16_t myLongText = 232;
inline constexpr uint16_t myMediumText = 233;
inline constexpr uint16_t myJSON = 234;
inline constexpr uint16_t myVector = 236;

// Column flags and the binary character set of the protocol.
inline constexpr uint32_t kMyUnsignedFlag = 0x20;
inline constexpr uint32_t kMyBinaryFlag = 0x80;
inline constexpr uint32_t kMyEnumFlag = 0x100;
inline constexpr uint32_t kMySetFlag = 0x800;
inline constexpr uint16_t kMyBinaryCharset = 63;

namespace detail {
constexpr uint16_t BlobOrText(bool binary, uint16_t blobType, uint16_t textType) {
  return binary ? blobType : textType;
}
}  // namespace detail

class TMyConverterManager : public TConverterManager {
 public:
  // Generic pairs, then the MySQL fetch converters, then the vector pairs.
  TMyConverterManager();

  std::string GetDefaultDateFormat() const override { return "YYYY-MM-DD"; }
  std::string GetDefaultTimeFormat() const override { return "HH:NN:SS"; }
  std::string GetDefaultDateTimeFormat() const override { return "YYYY-MM-DD HH:NN:SS"; }

  // The MySQL DB type of a result column from its column definition
  // (protocol type, column length, flags, character-set number, and whether
  // the server is 4.1 or later); 0 for a protocol type it does not know.
  // Runs for every column of every result: a switch, no allocation.
  static constexpr uint16_t GetDBType(uint16_t protocolType, uint32_t length, uint32_t flags, uint16_t charsetNr,
                                      bool serverHasCharsets) {
    const bool binaryFlag = (flags & kMyBinaryFlag) != 0;
    const bool binaryCharset = charsetNr == kMyBinaryCharset;
    const bool unsignedFlag = (flags & kMyUnsignedFlag) != 0;
    const bool blobBinary = binaryFlag && (!serverHasCharsets || binaryCharset);
    switch (protocolType) {
      case 0:
      case 246: return myDecimal;
      case 1: return unsignedFlag ? myTinyUnsigned : myTiny;
      case 2: return unsignedFlag ? mySmallUnsigned : mySmall;
      case 3: return unsignedFlag ? myIntUnsigned : myInt;
      case 8: return unsignedFlag ? myBigintUnsigned : myBigint;
      case 9: return unsignedFlag ? myMediumUnsigned : myMedium;
      case 4: return myFloat;
      case 5: return myDouble;
      case 6: return myVarchar;
      case 7: return myTimestamp;
      case 10:
      case 14: return myDate;
      case 11: return myTime;
      case 12: return myDateTime;
      case 13: return myYear;
      case 16: return myBit;
      case 15:
      case 253: return binaryFlag && binaryCharset ? myVarbinary : myVarchar;
      case 254:
        if (binaryFlag && binaryCharset) return myBinary;
        if (flags & kMyEnumFlag) return myEnum;
        if (flags & kMySetFlag) return mySet;
        return myChar;
      case 247: return myEnum;
      case 248: return mySet;
      case 245: return myJSON;
      case 242: return myVector;
      case 249: return detail::BlobOrText(blobBinary, myTinyBlob, myTinyText);
      case 250: return detail::BlobOrText(blobBinary, myMediumBlob, myMediumText);
      case 251: return detail::BlobOrText(blobBinary, myLongBlob, myLongText);
      case 252:
      case 255:
        if (length <= 255) return detail::BlobOrText(blobBinary, myTinyBlob, myTinyText);
        if (length <= 65535) return detail::BlobOrText(blobBinary, myBlob, myText);
        if (length <= 16777215) return detail::BlobOrText(blobBinary, myMediumBlob, myMediumText);
        return detail::BlobOrText(blobBinary, myLongBlob, myLongText);
      default: return 0;
    }
  }
};

// The process's MySQL manager; raises before InitMyDataTypeMap().
TMyConverterManager& MyConverterManager();

class TMyMapRules : public TZqMapRules {
 public:
  TConverterManager& GetConverterManager() const override { return MyConverterManager(); }
};

// Unit start-up and shut-down (after / before the generic unit's).
void InitMyDataTypeMap();
void FinalizeMyDataTypeMap();

}  // namespace zq
