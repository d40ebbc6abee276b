// MySQL column types and internal data types: the data type a result column
// is stored as (from its MySQL DB type 201-236 and the record set's
// switches), the MySQL buffer type a parameter is sent as (DataTypeToMySQLType,
// declared with the prepared statement that uses it), which parameters are
// sent as long data, and the bounded UTF-8 to UTF-16 copy the decoders use.
//
// All of them are pure functions of their arguments; an unknown code is an
// internal assertion (EAssertionFailed naming the code), never a guess.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mysql/MySqlStmt.h"

namespace zq {

// The switches of the column mapping, gathered by the record set from
// itself, its command and its connection.
struct TMyTypeSwitches {
  bool TinyIntAsBoolean = false;    // TINYINT(1) is a boolean
  bool SmallBigIntAsInt32 = false;  // BIGINT(<=11) and BIT(<32) are 32-bit
  bool BinaryAsText = false;        // BINARY/VARBINARY are text
  bool UseUnicode = false;          // text is UTF-16
  bool EnableBCD = false;
  bool EnableFMTBCD = false;
  bool BCDByPrecision = false;      // DECIMAL picks dtBCD by its digits
  bool EnableVectors = false;       // VECTOR is a vector, else a BLOB
};

// The internal data type of a column of MySQL DB type dbType (201-236).
// length: the display length (for DECIMAL the precision with sign and
// point); scale: the decimals. fixed is true for CHAR and BINARY.
void MySQLTypeToDataType(uint16_t dbType, int length, int scale, const TMyTypeSwitches& switches,
                         uint16_t& dataType, bool& fixed);

// True for the data types whose parameter values go out as long data.
bool IsBlobParam(uint16_t dataType);

// Converts srcLen bytes of UTF-8 into dest (destSize bytes, so at most
// destSize / 2 UTF-16 units counting a terminator position; a character
// that does not fit whole ends the conversion). With terminate, a NUL unit
// is stored after the text and the result counts it; the result is the
// byte count written. 0 when dest has no room for the terminator position.
size_t Utf8ToUtf16Buffer(void* dest, size_t destSize, const uint8_t* src, bool terminate, size_t srcLen) noexcept;

}  // namespace zq
