// Column mapping from MySQL DB types to internal data types under every
// switch, the buffer type of each internal data type, long-data
// parameters, and the bounded UTF-8 to UTF-16 copy (cuts at whole
// characters, terminator handling).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memdata/MemData.h"
#include "mysql/MySqlFieldTypes.h"
#include "support/SysUtils.h"
#include "support/ZqFunctions.h"

using namespace zq;

namespace {

// One bit per switch, so a table row can hold any combination in a single number: kBCD | kByPrec
// is 16 + 64 = 80.
enum : unsigned {
  kBool = 1, kSmallBig = 2, kBinText = 4, kUnicode = 8, kBCD = 16, kFMTBCD = 32, kByPrec = 64, kVectors = 128,
};

// Writes all eight switches from the mask, so a bit missing from f turns its switch off whatever
// default the struct has. A new switch needs a bit in the enum and a line here.
TMyTypeSwitches Switches(unsigned f) {
  TMyTypeSwitches s;
  s.TinyIntAsBoolean = f & kBool;
  s.SmallBigIntAsInt32 = f & kSmallBig;
  s.BinaryAsText = f & kBinText;
  s.UseUnicode = f & kUnicode;
  s.EnableBCD = f & kBCD;
  s.EnableFMTBCD = f & kFMTBCD;
  s.BCDByPrecision = f & kByPrec;
  s.EnableVectors = f & kVectors;
  return s;
}

// Rows come in pairs around a limit. With kSmallBig, type 201 is dtInt32 up to length 31 and
// dtInt64 from 32, and type 210 changes between 11 and 12. For type 214 under kByPrec the length
// counts sign and point: 16 with scale 4 leaves 14 digits and fits dtBCD, 17 leaves 15 and goes to
// dtFMTBCD if enabled, else dtFloat. Scale 5 is too fine for dtBCD even at length 12.
TEST(MySqlFieldTypes, ColumnMapping) {
  struct Case {
    uint16_t dbType;
    int length, scale;
    unsigned switches;
    uint16_t dataType;
    bool fixed;
  };
  const std::vector<Case> cases = {
      {201, 31, 0, kSmallBig, dtInt32, false},  {201, 32, 0, kSmallBig, dtInt64, false},
      {201, 1, 0, 0, dtInt64, false},           {202, 1, 0, kBool, dtBool, false},
      {202, 2, 0, kBool, dtInt8, false},        {202, 1, 0, 0, dtInt8, false},
      {203, 1, 0, kBool, dtBool, false},        {203, 3, 0, kBool, dtUInt8, false},
      {204, 6, 0, 0, dtInt16, false},           {205, 5, 0, 0, dtUInt16, false},
      {206, 9, 0, 0, dtInt32, false},           {207, 8, 0, 0, dtInt32, false},
      {208, 11, 0, 0, dtInt32, false},          {209, 10, 0, 0, dtUInt32, false},
      {210, 11, 0, kSmallBig, dtInt32, false},  {210, 12, 0, kSmallBig, dtInt64, false},
      {211, 20, 0, kSmallBig, dtInt64, false},  {211, 20, 0, 0, dtInt64, false},
      {212, 12, 31, 0, dtFloat, false},         {213, 22, 31, 0, dtFloat, false},
      // DECIMAL(14,4) reported with sign and point: 16.
      {214, 16, 4, kBCD | kByPrec, dtBCD, false},
      {214, 17, 4, kBCD | kFMTBCD | kByPrec, dtFMTBCD, false},
      {214, 17, 4, kBCD | kByPrec, dtFloat, false},
      {214, 12, 5, kBCD | kByPrec, dtFloat, false},
      {214, 1, 0, kBCD | kByPrec, dtBCD, false},  // 0 digits
      {214, 16, 4, kBCD | kFMTBCD, dtFMTBCD, false},
      {214, 16, 4, kBCD, dtBCD, false},
      {214, 16, 4, 0, dtFloat, false},
      {215, 10, 0, 0, dtDate, false},           {216, 10, 0, 0, dtTimeStampTime, false},
      {217, 19, 0, 0, dtSQLTimeStamp, false},   {218, 19, 0, 0, dtSQLTimeStamp, false},
      {219, 4, 0, 0, dtUInt16, false},          {220, 10, 0, 0, dtString, true},
      {220, 10, 0, kUnicode, dtWideString, true}, {221, 10, 0, 0, dtString, false},
      {222, 10, 0, 0, dtBytes, true},           {222, 10, 0, kBinText, dtString, true},
      {222, 10, 0, kBinText | kUnicode, dtWideString, true},
      {223, 10, 0, 0, dtVarBytes, false},       {223, 10, 0, kBinText, dtString, false},
      {224, 255, 0, kUnicode, dtBlob, false},   {225, 0, 0, 0, dtBlob, false},
      {230, 0, 0, 0, dtBlob, false},            {231, 0, 0, 0, dtBlob, false},
      {226, 0, 0, 0, dtMemo, false},            {227, 0, 0, kUnicode, dtWideMemo, false},
      {232, 0, 0, 0, dtMemo, false},            {233, 0, 0, 0, dtMemo, false},
      {234, 0, 0, 0, dtMemo, false},            {234, 0, 0, kUnicode, dtWideMemo, false},
      {228, 1, 0, 0, dtString, false},          {229, 1, 0, kUnicode, dtWideString, false},
      {235, 1, 0, 0, dtString, false},          {236, 0, 0, kVectors, dtFloat32Vector, false},
      {236, 0, 0, 0, dtBlob, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dbType << " length " << c.length << " switches " << c.switches);
    // Both outputs start with values that differ from the expected ones, so a mapping that leaves
    // either one unset fails the row.
    uint16_t dt = 999;
    bool fixed = !c.fixed;
    MySQLTypeToDataType(c.dbType, c.length, c.scale, Switches(c.switches), dt, fixed);
    EXPECT_EQ(dt, c.dataType);
    EXPECT_EQ(fixed, c.fixed);
  }
  // The neighbours of the known range 201 to 236, plus both ends of uint16_t.
  for (uint16_t bad : {0, 200, 237, 65535}) {
    uint16_t dt;
    bool fixed;
    try {
      MySQLTypeToDataType(bad, 1, 0, {}, dt, fixed);
      // Reached when no exception came; without it a silently accepted type would pass the test.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Unknown MySQL datatype (" + std::to_string(bad) + ")");
      EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
    }
  }
}

// Unsigned types share the code of the next wider signed type: dtUInt8 goes as 2 like dtInt16, so
// that 200, too large for a signed byte, still fits. dtUInt64 has no wider type and shares 8 with
// dtInt64.
TEST(MySqlFieldTypes, BufferTypesAndLongData) {
  struct Case {
    uint16_t dataType;
    uint8_t bufferType;
    bool blob;
  };
  const std::vector<Case> cases = {
      {0, 253, false},           {dtString, 253, false},     {dtExtString, 253, false},
      {dtWideString, 253, false}, {dtExtWideString, 253, false}, {dtInt8, 1, false},
      {dtBool, 1, false},        {dtInt16, 2, false},        {dtUInt8, 2, false},
      {dtInt32, 3, false},       {dtUInt16, 3, false},       {dtInt64, 8, false},
      {dtUInt32, 8, false},      {dtUInt64, 8, false},       {dtSingle, 5, false},
      {dtFloat, 5, false},       {dtCurrency, 5, false},     {dtBCD, 246, false},
      {dtFMTBCD, 246, false},    {dtDate, 10, false},        {dtTime, 11, false},
      {dtTimeStampTime, 11, false}, {dtDateTime, 12, false}, {dtSQLTimeStamp, 12, false},
      // Bytes go as BLOB, which the server takes as binary (never converted).
      {dtBytes, 252, false},     {dtVarBytes, 252, false},   {dtExtVarBytes, 252, false},
      {dtBlob, 252, true},       {dtMemo, 253, true},        {dtWideMemo, 253, true},
      {dtFloat32Vector, 242, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataType);
    EXPECT_EQ(DataTypeToMySQLType(c.dataType), c.bufferType);
    // Whether a parameter is sent as long data can't be told from the buffer type: dtBytes and
    // dtBlob both use 252, dtString and dtMemo both use 253, and in each pair just the second is a
    // blob.
    EXPECT_EQ(IsBlobParam(c.dataType), c.blob);
  }
  // Internal types with no MySQL buffer type must raise an error instead of falling back to some
  // default code.
  for (uint16_t bad : {dtFixedString, dtFixedWideString, dtExtended, dtSQLTimeStampOffset, dtExtBytes, dtVariant,
                       dtGuid, dtFloat16Vector, dtFloat64Vector, dtTimeOfDay}) {
    SCOPED_TRACE(bad);
    try {
      DataTypeToMySQLType(bad);
      ADD_FAILURE();
    } catch (const Exception& e) {
      // The same code is printed twice, in hex and in decimal, hence the repeated argument: 26
      // would read "$1A (26)".
      EXPECT_EQ(e.Message(), Format("Invalid internal field type $%X (%d)", {bad, bad}));
    }
  }
  EXPECT_FALSE(IsBlobParam(dtString));
  EXPECT_FALSE(IsBlobParam(dtExtVarBytes));
}

// Runs one conversion into a guarded buffer and returns the text without its terminator; bytes
// receives the converter's own count, terminator included.
std::u16string Converted(const std::string& src, size_t destSize, bool terminate, size_t& bytes) {
  // The buffer has four units more than destSize covers, all filled with '#'. The fill shows
  // writes past the end and also proves that a terminator was really written, since zeroed memory
  // would hide its absence.
  std::vector<char16_t> buf(destSize / 2 + 4, u'#');
  bytes = Utf8ToUtf16Buffer(buf.data(), destSize, reinterpret_cast<const uint8_t*>(src.data()), terminate,
                            src.size());
  size_t units = bytes / 2;
  // A destination under two bytes has no room for a terminator and gives 0 bytes; without the
  // units check, buf[units - 1] would index before the buffer.
  if (terminate && units > 0) {
    EXPECT_EQ(buf[units - 1], 0);
    --units;
  }
  // For destSize 15 this looks at unit 7, which starts at byte 14, so a write into the odd last
  // byte is caught as well.
  EXPECT_EQ(buf[destSize / 2], u'#') << "wrote past the buffer";
  return std::u16string(buf.data(), units);
}

TEST(MySqlFieldTypes, Utf8ToUtf16Buffer) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::u16string whole = Utf8Decode(text);
  // The first three characters take one unit each, the emoji a surrogate pair and z one more: 3 +
  // 2 + 1 = 6.
  ASSERT_EQ(whole.size(), 6u);
  size_t bytes;
  EXPECT_EQ(Converted(text, 100, true, bytes), whole);
  // Six units of text and one for the terminator, 7 * 2 bytes; the call without a terminator below
  // reports 12.
  EXPECT_EQ(bytes, 14u);
  EXPECT_EQ(Converted(text, 100, false, bytes), whole);
  EXPECT_EQ(bytes, 12u);
  // Room for n units less the terminator position; the emoji's pair is
  // never split.
  struct Cut {
    size_t destSize;
    size_t units;
  };
  // The terminator's place is kept free even when none is written. Size 10 holds 5 units, so 4 are
  // usable; three go to the first characters and the one left can't take the pair, giving 3. Size
  // 12 has 5 usable units and takes the pair whole.
  for (Cut c : {Cut{0, 0}, Cut{1, 0}, Cut{2, 0}, Cut{4, 1}, Cut{6, 2}, Cut{8, 3}, Cut{10, 3}, Cut{12, 5},
                Cut{14, 6}, Cut{15, 6}}) {
    SCOPED_TRACE(c.destSize);
    std::u16string got = Converted(text, c.destSize, false, bytes);
    EXPECT_EQ(got, whole.substr(0, c.units));
    EXPECT_EQ(bytes, 2 * c.units);
    got = Converted(text, c.destSize, true, bytes);
    EXPECT_EQ(got, whole.substr(0, c.units));
    // Sizes 0 and 1 can't hold even the terminator, so the count is 0; from size 2 on, the
    // terminator adds two bytes to the text.
    EXPECT_EQ(bytes, c.destSize < 2 ? 0 : 2 * c.units + 2);
  }
  // Long text crosses the converter's chunks without losing characters.
  std::string longText;
  // Each round adds 8 bytes of UTF-8 that become 4 units, so the result is 1200 units, or 2402
  // bytes with the terminator. That fits in 4000, so any loss comes from the conversion and not
  // from a cut.
  for (int i = 0; i < 300; ++i) longText += "\xE2\x82\xAC\xF0\x9F\x98\x80x";
  EXPECT_EQ(Converted(longText, 4000, true, bytes), Utf8Decode(longText));
  // Malformed bytes come out as the lenient decoder gives them.
  const std::string bad = "a\xFF\xC3z";
  EXPECT_EQ(Converted(bad, 100, false, bytes), Utf8Decode(bad));
}

}  // namespace
