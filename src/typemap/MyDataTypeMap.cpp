// MySQL types, fetch converters and the process's MySQL manager; see
// MyDataTypeMap.h.
#include "typemap/MyDataTypeMap.h"

#include <initializer_list>
#include <memory>

#include "memdata/MemData.h"
#include "typemap/MyDataConverters.h"
#include "support/ProcessLocks.h"

namespace zq {

namespace {

// Registers the MySQL type names and builds the one converter manager the process uses for them.
// InitMyDataTypeMap enters the type rows into the shared registry and then creates the manager,
// whose constructor adds the fetch converters and the vector pairs. The manager lives in
// ManagerSlot(), which the accessor, start-up and shut-down share. MyConverterManager() works only
// between start-up and shut-down and raises otherwise.
struct MyTypeRow {
  uint16_t code;
  const char* name;
  bool lengthAllowed;
  // Set for Decimal alone in the table below.
  bool scaleAllowed;
};

// Registration order is part of the registry's behaviour.
constexpr MyTypeRow kMyTypes[] = {
    {myBit, "Bit", true, false},
    {myTiny, "Tinyint", true, false},
    {myTinyUnsigned, "Tinyint Unsigned", true, false},
    {mySmall, "Smallint", false, false},
    {mySmallUnsigned, "Smallint Unsigned", false, false},
    {myMedium, "Mediumint", false, false},
    {myMediumUnsigned, "Mediumint Unsigned", false, false},
    {myInt, "Integer", false, false},
    {myIntUnsigned, "Integer Unsigned", false, false},
    {myBigint, "Bigint", true, false},
    {myBigintUnsigned, "Bigint Unsigned", true, false},
    {myFloat, "Float", false, false},
    {myDouble, "Double", false, false},
    {myDecimal, "Decimal", true, true},
    {myDate, "Date", false, false},
    {myTime, "Time", false, false},
    {myDateTime, "Datetime", false, false},
    {myTimestamp, "Timestamp", true, false},
    {myYear, "Year", true, false},
    {myChar, "Char", true, false},
    {myVarchar, "Varchar", true, false},
    {myBinary, "Binary", true, false},
    {myVarbinary, "Varbinary", true, false},
    {myTinyBlob, "TinyBlob", false, false},
    {myMediumBlob, "MediumBlob", false, false},
    {myBlob, "Blob", false, false},
    {myLongBlob, "LongBlob", false, false},
    {myTinyText, "TinyText", false, false},
    {myMediumText, "MediumText", false, false},
    {myText, "Text", false, false},
    {myLongText, "LongText", false, false},
    {myEnum, "Enum", false, false},
    {mySet, "Set", false, false},
    {myJSON, "JSON", false, false},
    {myVector, "Vector", false, false},
};

using Types = std::initializer_list<uint16_t>;

// Returned by reference so that start-up can fill the slot and shut-down can empty it.
std::unique_ptr<TMyConverterManager>& ManagerSlot() {
  static std::unique_ptr<TMyConverterManager> manager;
  return manager;
}
ZQ_MAKE_AT_LOAD(kManagerSlotMade, ManagerSlot());

}  // namespace

TMyConverterManager::TMyConverterManager() {
  const Types seven = {dtBool, dtInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64};
  // Differs from `seven` only by dtBool: Bit and Tinyint columns can be mapped to a boolean
  // through these lists, Bigint and Decimal cannot.
  const Types six = {dtInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64};
  // Enters one converter per field type, all sharing one storage type; -1 fills the bounds a rule
  // leaves out.
  auto rows = [&](uint16_t dbType, int32_t lenMin, int32_t lenMax, int32_t scaleMin, int32_t scaleMax,
                  Types fieldTypes, uint16_t storage) {
    for (uint16_t f : fieldTypes) AddFetchConverter(dbType, lenMin, lenMax, scaleMin, scaleMax, f, storage);
  };
  // One row per field type, each stored as the type asked for.
  auto asAsked = [&](uint16_t dbType, Types fieldTypes) {
    for (uint16_t f : fieldTypes) AddFetchConverter(dbType, f);
  };

  // The declared bit count picks the storage: Bit(12) falls in the 9 to 32 row and is kept as
  // dtUInt32.
  rows(myBit, 1, 8, -1, -1, seven, dtUInt16);
  rows(myBit, 9, 32, -1, -1, seven, dtUInt32);
  rows(myBit, 33, 64, -1, -1, seven, dtInt64);
  // Four characters are enough for -128, so lengths up to 4 are kept in 8 bits and longer ones in
  // 16. The unsigned rows switch after 3, the width of 255.
  rows(myTiny, 1, 4, -1, -1, seven, dtInt8);
  rows(myTiny, 5, -1, -1, -1, seven, dtInt16);
  rows(myMediumUnsigned, -1, -1, -1, -1, {dtUInt32}, dtUInt32);
  rows(myTinyUnsigned, 1, 3, -1, -1, seven, dtUInt8);
  rows(myTinyUnsigned, 4, -1, -1, -1, seven, dtUInt16);
  // Nine digits always fit 32 bits (999999999 is below 2147483647), while ten may not, so length
  // 10 moves to dtInt64.
  rows(myBigint, 1, 9, -1, -1, six, dtInt32);
  rows(myBigint, 10, 20, -1, -1, six, dtInt64);
  rows(myBigintUnsigned, 1, 9, -1, -1, six, dtInt32);
  rows(myBigintUnsigned, 10, 20, -1, -1, six, dtInt64);
  asAsked(myBigintUnsigned, {dtFMTBCD, dtString});
  // These three rows apply to scale 0 only. Four digits reach 9999, which fits 16 bits, but five
  // can reach 99999, which does not.
  rows(myDecimal, 1, 4, 0, 0, six, dtInt16);
  rows(myDecimal, 5, 9, 0, 0, six, dtInt32);
  rows(myDecimal, 10, -1, 0, 0, six, dtInt64);
  asAsked(myDecimal, {dtString, dtFloat, dtBCD, dtFMTBCD});
  // Each of these is stored as dtDateTime, even when bytes are asked for.
  rows(myTime, -1, -1, -1, -1, {dtDateTime, dtDate, dtBytes, dtVarBytes}, dtDateTime);
  rows(myChar, -1, -1, -1, -1, {dtBytes, dtVarBytes}, dtVarBytes);
  // The fixed-length types are stored as their variable-length counterparts.
  rows(myChar, -1, -1, -1, -1, {dtString, dtFixedString}, dtString);
  rows(myChar, -1, -1, -1, -1, {dtWideString, dtFixedWideString}, dtWideString);
  rows(myVarchar, -1, -1, -1, -1, {dtBytes, dtVarBytes}, dtVarBytes);
  asAsked(myVarchar, {dtString, dtWideString});
  for (uint16_t t : {myBinary, myVarbinary}) asAsked(t, {dtBytes, dtVarBytes, dtString, dtWideString});
  for (uint16_t t : {myEnum, mySet}) asAsked(t, {dtString, dtWideString});
  const Types lobs = {myTinyBlob, myMediumBlob, myLongBlob, myBlob,   myTinyText,
                      myMediumText, myLongText, myText,     myJSON};
  for (uint16_t t : lobs) {
    // A string asked of a BLOB, text or JSON column is still stored as a memo; only the wide forms
    // use dtWideMemo.
    rows(t, -1, -1, -1, -1, {dtMemo, dtString}, dtMemo);
    rows(t, -1, -1, -1, -1, {dtWideMemo, dtWideString}, dtWideMemo);
  }
  AddMyVectorConverters(*this);
}

TMyConverterManager& MyConverterManager() {
  // After shut-down the slot is empty again, so this raises then too, and references handed out
  // earlier are no longer valid.
  TMyConverterManager* m = ManagerSlot().get();
  if (!m) throw EDataTypeMappingError("The MySQL data type map is not initialised");
  return *m;
}

void InitMyDataTypeMap() {
  // A repeated call while the manager exists does nothing, so the types are not registered twice.
  if (ManagerSlot()) return;
  TDBTypeInfos& infos = DBTypeInfos();
  for (const MyTypeRow& row : kMyTypes) infos.Add(row.code, row.name, row.lengthAllowed, row.scaleAllowed);
  // The slot is filled last: if a registration or the constructor throws, it stays empty and
  // MyConverterManager() keeps raising.
  ManagerSlot() = std::make_unique<TMyConverterManager>();
}

void FinalizeMyDataTypeMap() { ManagerSlot().reset(); }

}  // namespace zq
