// The MySQL manager's vector pairs: registration, and each get converter
// (vector to text, bytes, Variant, memo) read back through its put converter
// into a second vector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/MemLayout.h"
#include "memdata/StringHeap.h"
#include "memdata/ZqVector.h"
#include "support/ZqFunctions.h"
#include "typemap/ConvertStatusText.h"
#include "typemap/MyDataConverters.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;

namespace {

// All four values are exact in binary floating point, so parsing them rounds nothing. The tests
// compare against what GetAsString returns for this text, not against the literal itself, so the
// vector's own formatting is not pinned here.
const char* const kText = "[1.5,-2,0.25,1000]";

// A vector in a record slot, as a vector field holds it.
struct VectorSlot {
  TMyFloatVector* vector = new TMyFloatVector();
  // Converters are given the address of this pointer, not the vector's own address. It must stay
  // declared after vector, because members are initialised in declaration order and this one
  // copies the other.
  void* slot = vector;
  // Releases the one reference taken by new. A copied VectorSlot would free the same vector twice,
  // so keep it as a local and never copy it.
  ~VectorSlot() { vector->Free(); }
};

struct Pair {
  uint16_t dest;
  TConvertFunc get;
  TConvertFunc put;
  // True where the pair must be registered with CopySize as its length converter, false where it
  // must have none.
  bool copySize;
};

using C = TMyDataConverters;
// One row per expected registration, twelve in all, matching the count checked below. dtBlob
// shares the narrow memo converters, so it has no functions of its own.
const Pair kPairs[] = {
    {dtString, &C::Float32VectorToString, &C::StringToFloat32Vector, true},
    {dtExtString, &C::Float32VectorToExtString, &C::ExtStringToFloat32Vector, true},
    {dtWideString, &C::Float32VectorToWideString, &C::WideStringToFloat32Vector, true},
    {dtExtWideString, &C::Float32VectorToExtWideString, &C::ExtWideStringToFloat32Vector, true},
    {dtBytes, &C::Float32VectorToBytes, &C::BytesToFloat32Vector, true},
    {dtExtBytes, &C::Float32VectorToExtBytes, &C::ExtBytesToFloat32Vector, true},
    {dtVarBytes, &C::Float32VectorToVarBytes, &C::VarBytesToFloat32Vector, true},
    {dtExtVarBytes, &C::Float32VectorToExtVarBytes, &C::ExtVarBytesToFloat32Vector, true},
    {dtVariant, &C::Float32VectorToVariant, &C::VariantToFloat32Vector, false},
    {dtMemo, &C::Float32VectorToMemo, &C::MemoToFloat32Vector, false},
    {dtWideMemo, &C::Float32VectorToWideMemo, &C::WideMemoToFloat32Vector, false},
    {dtBlob, &C::Float32VectorToMemo, &C::MemoToFloat32Vector, false},
};

TEST(MyVectorPairs, RegisteredAfterTheGenericAndFetchPairs) {
  TMyConverterManager& m = MyConverterManager();
  // Exact total: adding or dropping a vector pair changes the 12 here and needs a matching row in
  // kPairs.
  EXPECT_EQ(m.OnDemandConverters->Count(), int(GenericOnDemandPairs().size()) + 12);
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    const TOnDemandConverter* c = m.GetOnDemandConverter(dtFloat32Vector, p.dest);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetConverter, p.get);
    EXPECT_EQ(c->PutConverter, p.put);
    EXPECT_EQ(c->LengthConverter, p.copySize ? &TSizeConverters::CopySize : nullptr);
    EXPECT_EQ(c->ScaleConverter, nullptr);
    // Only one direction is registered: the reverse look-up finds nothing.
    EXPECT_EQ(m.GetOnDemandConverter(p.dest, dtFloat32Vector), nullptr);
  }
  // A source and destination pair can be registered only once; a second attempt raises, even with
  // the same converters.
  EXPECT_THROW(m.AddOnDemandConverter(dtFloat32Vector, dtString, &C::Float32VectorToString,
                                      &C::StringToFloat32Vector),
               Exception);
}

// Get into `dest`, then put from it into a fresh vector: the texts match.
void RoundTrip(TConvertFunc get, TConvertFunc put, void* dest, int32_t capacity, TStringHeap* heap = nullptr) {
  // The second vector starts fresh, so a match at the end can only come from what put wrote. A
  // failed ASSERT in this helper leaves only the helper, and the calling test carries on.
  VectorSlot from, to;
  from.vector->SetAsString(kText);
  const std::string expected = from.vector->GetAsString();
  ASSERT_EQ(expected.front(), '[');

  TConvertInfo g;
  g.StringHeap = heap;
  g.Source = &from.slot;
  g.Dest = dest;
  g.DestLen = capacity;
  ASSERT_EQ(get(g), csSuccess);
  // The source length is reported in characters of the text, also when the destination is wide and
  // takes two bytes for each.
  EXPECT_EQ(g.SourceLen, int32_t(expected.size()));

  TConvertInfo p;
  p.Source = dest;
  // DestLen goes into get as the capacity; its value after the call is what put takes as the
  // length to read.
  p.SourceLen = g.DestLen;
  p.Dest = &to.slot;
  ASSERT_EQ(put(p), csSuccess);
  EXPECT_EQ(to.vector->GetAsString(), expected);
  EXPECT_EQ(to.vector->Dimensions(), 4);
}

TEST(MyVectorPairs, InlineTextAndBytesRoundTrip) {
  {
    // A capacity of 63 in a 64-element buffer keeps one element free for the terminator. The byte
    // buffers below need none and offer all 64.
    char buf[64] = {};
    RoundTrip(&C::Float32VectorToString, &C::StringToFloat32Vector, buf, 63);
    EXPECT_EQ(buf[0], '[');
  }
  {
    char16_t buf[64] = {};
    RoundTrip(&C::Float32VectorToWideString, &C::WideStringToFloat32Vector, buf, 63);
    EXPECT_EQ(buf[0], u'[');
  }
  {
    uint8_t buf[64] = {};
    RoundTrip(&C::Float32VectorToBytes, &C::BytesToFloat32Vector, buf, 64);
    EXPECT_EQ(buf[0], '[');
  }
  {
    // Two bytes of length prefix plus 64 of data, which is why the text is expected to start at
    // index 2.
    uint8_t buf[66] = {};
    RoundTrip(&C::Float32VectorToVarBytes, &C::VarBytesToFloat32Vector, buf, 64);
    VectorSlot v;
    v.vector->SetAsString(kText);
    EXPECT_EQ(LoadAt<uint16_t>(buf), v.vector->GetAsString().size());
    EXPECT_EQ(buf[2], '[');
  }
}

TEST(MyVectorPairs, HeapTextAndBytesRoundTrip) {
  TStringHeap heap;
  const std::pair<TConvertFunc, TConvertFunc> heapPairs[] = {
      {&C::Float32VectorToExtString, &C::ExtStringToFloat32Vector},
      {&C::Float32VectorToExtWideString, &C::ExtWideStringToFloat32Vector},
      {&C::Float32VectorToExtBytes, &C::ExtBytesToFloat32Vector},
      {&C::Float32VectorToExtVarBytes, &C::ExtVarBytesToFloat32Vector},
  };
  for (const auto& [get, put] : heapPairs) {
    // For the Ext types the record holds only a pointer: get stores a heap buffer's address here,
    // and the test hands it back to the same heap afterwards.
    void* slot = nullptr;
    RoundTrip(get, put, &slot, 64, &heap);
    ASSERT_NE(slot, nullptr);
    heap.DisposeBuf(slot);
  }
}

TEST(MyVectorPairs, VariantRoundTrip) {
  auto* obj = new TVariantObject();
  void* slot = obj;
  // Capacity 0 must not count as "no room" here: the whole text is still expected to arrive.
  RoundTrip(&C::Float32VectorToVariant, &C::VariantToFloat32Vector, &slot, 0);
  EXPECT_EQ(obj->Value.VType(), varString);
  obj->Free();
}

TEST(MyVectorPairs, MemoRoundTripSetsTheBlobKind) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    TBlob* blob = new TBlob(!wide);  // empty: takes the converter's kind
    void* slot = blob;
    RoundTrip(wide ? &C::Float32VectorToWideMemo : &C::Float32VectorToMemo,
              wide ? &C::WideMemoToFloat32Vector : &C::MemoToFloat32Vector, &slot, 0);
    EXPECT_EQ(blob->IsUnicode(), wide);
    VectorSlot v;
    v.vector->SetAsString(kText);
    const std::string text = v.vector->GetAsString();
    // Size is in bytes, so wide text takes two for each character.
    EXPECT_EQ(blob->GetSize(), text.size() * (wide ? 2 : 1));

    // A non-empty BLOB of the other kind is refused both ways.
    TConvertInfo g;
    g.Source = &v.slot;
    g.Dest = &slot;
    // Flips the kind while the data stays in place, giving the non-empty mismatch that both
    // directions must refuse.
    blob->SetIsUnicode(!wide);
    ASSERT_FALSE(blob->IsEmpty());
    EXPECT_EQ((wide ? C::Float32VectorToWideMemo : C::Float32VectorToMemo)(g), csInvalidBlobValue);
    TConvertInfo p;
    p.Source = &slot;
    p.Dest = &v.slot;
    EXPECT_EQ((wide ? C::WideMemoToFloat32Vector : C::MemoToFloat32Vector)(p), csInvalidBlobValue);
    blob->Free();
  }
}

TEST(MyVectorPairs, ShortRoomTruncates) {
  VectorSlot v;
  v.vector->SetAsString(kText);
  const std::string text = v.vector->GetAsString();
  ASSERT_GT(text.size(), 5u);
  {
    char buf[16] = "untouched";
    TConvertInfo g;
    g.Source = &v.slot;
    g.Dest = buf;
    g.DestLen = 5;
    EXPECT_EQ(C::Float32VectorToString(g), csStringTruncated);
    // Without IgnoreConvertErrors, truncation is reported before anything is written.
    EXPECT_STREQ(buf, "untouched");
    // Set again because DestLen may have been changed by the previous call.
    g.DestLen = 5;
    g.IgnoreConvertErrors = true;
    EXPECT_EQ(C::Float32VectorToString(g), csStringTruncated);
    // Also proves a terminator at index 5: without it the string would run on into "ched", left
    // over from "untouched".
    EXPECT_EQ(std::string(buf), text.substr(0, 5));
  }
  {
    uint8_t buf[16] = {};
    TConvertInfo g;
    g.Source = &v.slot;
    g.Dest = buf;
    g.DestLen = 5;
    EXPECT_EQ(C::Float32VectorToBytes(g), csBinaryTruncated);
  }
  for (bool wide : {false, true}) {
    TBlob* blob = new TBlob(false);
    void* slot = blob;
    TConvertInfo g;
    g.Source = &v.slot;
    g.Dest = &slot;
    g.DestLen = 5;
    EXPECT_EQ((wide ? C::Float32VectorToWideMemo : C::Float32VectorToMemo)(g), csStringTruncated);
    EXPECT_TRUE(blob->IsEmpty());
    g.DestLen = 5;
    g.IgnoreConvertErrors = true;
    EXPECT_EQ((wide ? C::Float32VectorToWideMemo : C::Float32VectorToMemo)(g), csStringTruncated);
    // The room of 5 counts characters, so the wide memo holds 5 * 2 = 10 bytes.
    EXPECT_EQ(blob->GetSize(), wide ? 10u : 5u);
    blob->Free();
  }
}

TEST(MyVectorPairs, TextThatIsNoVectorRaises) {
  VectorSlot v;
  char text[] = "not a vector";
  TConvertInfo p;
  p.Source = text;
  p.SourceLen = int32_t(std::strlen(text));
  p.Dest = &v.slot;
  // Caught by hand because the message is checked too, which EXPECT_THROW alone would not do.
  try {
    C::StringToFloat32Vector(p);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid vector string");
  }
  // The closing bracket is missing, so an unfinished list must raise rather than yield two values.
  const std::u16string wide = u"[1,2";
  p.Source = const_cast<char16_t*>(wide.c_str());
  p.SourceLen = int32_t(wide.size());
  EXPECT_THROW(C::WideStringToFloat32Vector(p), Exception);
}

TEST(MyVectorPairs, SlotWithoutAVectorIsRefused) {
  // The slot itself exists but holds a null pointer. Both directions must answer with a status
  // code instead of raising or dereferencing it.
  void* empty = nullptr;
  char buf[16] = {};
  TConvertInfo g;
  g.Source = &empty;
  g.Dest = buf;
  g.DestLen = 15;
  EXPECT_EQ(C::Float32VectorToString(g), csInvalidDataMapping);
  TConvertInfo p;
  p.Source = buf;
  p.Dest = &empty;
  EXPECT_EQ(C::StringToFloat32Vector(p), csInvalidDataMapping);
}

}  // namespace
