// Data-type classification, slot sizes, descriptors and unique field names.
#include <gtest/gtest.h>

#include "MemDataFixture.h"
#include "support/ZqTypes.h"

using namespace zq;
using zqtest::FieldSpec;
using zqtest::TestMemData;

// Checks how a data type code becomes a slot size and a set of descriptor flags, and how
// descriptors get unique names and are found by them. The first three tests ask a data class
// directly or through a TFieldDesc bound to one. The last two open a TestMemData on a list of
// field specs first, then read the descriptors by index and by name.
TEST(DataTypes, SlotSizes) {
  const TDataClassInfo& c = TDataClassInfo::Base();
  const int p = sizeof(void*);
  struct Case {
    uint16_t type;
    int length;
    // Expected slot bytes, terminator and length prefix included where the type has them: dtString
    // of length 10 expects 13 and dtWideString of length 10 expects 24, which is 2 * (10 + 1) + 2.
    // The bare codes 35, 40 and 1000 expect 4, as dtUnknown does.
    int size;
  } cases[] = {
      {dtString, 10, 13},     {dtWideString, 10, 24}, {dtGuid, 0, 41},         {dtFMTBCD, 0, 35},
      {dtExtended, 0, 10},    {dtInt8, 0, 2},         {dtUInt8, 0, 2},         {dtInt32, 0, 4},
      {dtInt64, 0, 8},        {dtSingle, 0, 4},       {dtFloat, 0, 8},         {dtBCD, 0, 8},
      {dtDate, 0, 8},         {dtSQLTimeStamp, 0, 16}, {dtSQLTimeStampOffset, 0, 20},
      {dtBool, 0, 2},         {dtBytes, 5, 7},        {dtVarBytes, 5, 7},      {dtTimeOfDay, 0, 12},
      {dtTimeStampTime, 0, 16}, {dtUnknown, 0, 4},    {dtFixedString, 9, 4},   {35, 0, 4},
      {40, 0, 4},             {1000, 0, 4},
      // pointer-holding slots
      {dtExtString, 10, 2 + p}, {dtExtWideString, 10, 2 + p}, {dtExtVarBytes, 10, 2 + p},
      {dtExtBytes, 0, p},     {dtBlob, 0, p},         {dtMemo, 0, p},          {dtWideMemo, 0, p},
      {dtVariant, 0, p},      {dtArray, 0, p},        {dtFloat16Vector, 0, p}, {dtSparseUInt8Vector, 0, p},
  };
  for (const Case& k : cases) EXPECT_EQ(c.GetFieldDataSize(k.type, k.length), k.size) << k.type;
}

TEST(DataTypes, Classification) {
  TFieldDesc f(nullptr);
  EXPECT_EQ(f.CalcIndex, -1);
  EXPECT_TRUE(f.Updateable);
  EXPECT_FALSE(f.IsBlob || f.IsComplex || f.HasValueLen || f.IsSharedObject || f.IsObject);
  struct Case {
    uint16_t type;
    bool blob, shared, complex, len;
  } cases[] = {
      {dtWideMemo, true, true, true, false}, {dtExtString, false, false, true, true},
      {dtExtBytes, false, false, false, false}, {dtVariant, false, false, true, false},
      {dtString, false, false, false, true}, {dtGuid, false, false, false, true},
      {dtVarBytes, false, false, false, true}, {dtExtVarBytes, false, false, true, true},
      {dtFloat32Vector, false, false, false, false}, {dtFixedWideString, false, false, false, true},
  };
  for (const Case& k : cases) {
    // One descriptor serves all the cases, so SetDataType has to clear flags as well as set them:
    // dtWideMemo turns IsBlob on and dtExtString, next in the table, expects it off.
    f.SetDataType(k.type);
    EXPECT_EQ(f.IsBlob, k.blob) << k.type;
    EXPECT_EQ(f.IsSharedObject, k.shared) << k.type;
    EXPECT_EQ(f.IsComplex, k.complex) << k.type;
    EXPECT_EQ(f.HasValueLen, k.len) << k.type;
    EXPECT_FALSE(f.IsObject);
  }
}

namespace {
// A record set class that also holds 32-bit float vectors as shared objects.
struct VectorClass : TDataClassInfo {
  bool IsSharedObjectDataType(uint16_t t) const override {
    return t == dtFloat32Vector || TDataClassInfo::IsSharedObjectDataType(t);
  }
};
}  // namespace

TEST(DataTypes, DescriptorAsksItsDataClass) {
  static const VectorClass cls;
  TFieldDesc f(&cls);
  f.SetDataType(dtFloat32Vector);
  // The answer comes from cls, because a descriptor with a null data class expects the same type
  // to be neither shared nor complex.
  EXPECT_TRUE(f.IsSharedObject);
  EXPECT_TRUE(f.IsComplex);
  TFieldDesc g(nullptr);
  g.Name = "copy";
  g.Assign(f);
  EXPECT_TRUE(g.IsSharedObject);  // flags copied as computed by the source
  EXPECT_TRUE(g.IsComplex);
}

TEST(FieldDescs, UniqueNames) {
  TestMemData d({{"ID", dtInt32}, {"id", dtInt32}, {"Id", dtInt32}});
  d.OpenWithFields();
  EXPECT_EQ(d.F(0)->Name, "ID");
  EXPECT_EQ(d.F(1)->Name, "id_1");
  EXPECT_EQ(d.F(2)->Name, "Id_2");

  // Names already present in the list are reserved even when they come later: the fourth field
  // holds id_1, so the second moves on to id_2 and the third to Id_3.
  TestMemData e({{"ID", dtInt32}, {"id", dtInt32}, {"Id", dtInt32}, {"id_1", dtInt32}});
  e.OpenWithFields();
  EXPECT_EQ(e.F(0)->Name, "ID");
  EXPECT_EQ(e.F(1)->Name, "id_2");
  EXPECT_EQ(e.F(2)->Name, "Id_3");
  EXPECT_EQ(e.F(3)->Name, "id_1");

  // Empty names are numbered from _0, while repeated names are numbered from _1.
  TestMemData g({{"", dtInt32}, {"a", dtInt32}, {"", dtInt32}, {"\xc3\x84x", dtInt32}, {"\xc3\xa4X", dtInt32}});
  g.OpenWithFields();
  EXPECT_EQ(g.F(0)->Name, "_0");
  EXPECT_EQ(g.F(2)->Name, "_1");
  EXPECT_EQ(g.F(1)->Name, "a");
  EXPECT_EQ(g.F(3)->Name, "\xc3\x84x");
  EXPECT_EQ(g.F(4)->Name, "\xc3\xa4X_1");  // non-ASCII letters fold too
}

TEST(FieldDescs, FindFieldPrefersNames) {
  TestMemData d({{"a", dtInt32}, {"x", dtInt32}});
  d.OpenWithFields();
  // "X" now fits the ActualName of field 0 and, ignoring case, the Name of field 1; the Name has
  // to win.
  d.F(0)->ActualName = "X";
  EXPECT_EQ(d.FindField("X"), d.F(1));
  EXPECT_EQ(d.FindField("A"), d.F(0));
  d.F(1)->Name = "renamed";
  EXPECT_EQ(d.FindField("x"), d.F(0));  // by ActualName now, first in order
  EXPECT_EQ(d.FindField("nothing"), nullptr);
  try {
    d.FieldDescs->GetItems(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
}
