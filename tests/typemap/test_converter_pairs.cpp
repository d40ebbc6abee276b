// Every on-demand pair of the MySQL manager, walked in both roles with a
// sample value of its source type: each pair has a real converter in each
// role, and each converter accepts a well-formed value of its type.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ConvFixture.h"
#include "TypeMapEnvironment.h"
#include "memdata/MemData.h"
#include "typemap/MyDataTypeMap.h"

using namespace zq;
using namespace zqtest;

namespace {

// Checks the converter table in three ways: by calling what it holds, by comparing function
// addresses, and by sending values out to text and back. SetSample fills a slot according to the
// slot's own type, so one helper serves either direction of a pair. Tests that use slots declare
// their TStringHeap first, so the heap outlives them. A converter that reports bad data passes the
// walk over the pairs; one that throws or reports csInvalidDataMapping does not.
const auto* const kConverterPairsEnv = ::testing::AddGlobalTestEnvironment(new TypeMapEnvironment);

// A sample value of each generic type.
void SetSample(Slot& s) {
  switch (s.Type()) {
    // Signed and unsigned types of one width share a setter, as 42 has the same bits in both.
    case dtInt8: case dtUInt8: s.Set<uint8_t>(42); break;
    case dtInt16: case dtUInt16: s.Set<uint16_t>(42); break;
    case dtInt32: case dtUInt32: s.Set<uint32_t>(42); break;
    case dtInt64: case dtUInt64: s.Set<uint64_t>(42); break;
    case dtSingle: s.Set<float>(2.5f); break;
    case dtFloat: case dtCurrency: s.Set<double>(2.5); break;
    case dtExtended: { uint8_t b[10]; ExtendedToBytes(2.5L, b); s.Set(b); break; }
    // The value is scaled by 10000, so 25000 stands for 2.5, like the samples of the other decimal
    // types.
    case dtBCD: s.Set<int64_t>(25000); break;
    case dtFMTBCD: s.Set(StrToBcd("2.5")); break;
    case dtBool: s.Set<int16_t>(-1); break;
    // Day number counted from 0001-01-01 as day 1; 738886 is 2024-01-01.
    case dtDate: s.Set<int32_t>(738886); break;
    // Milliseconds since midnight: 12:34:56.789 is ((12 * 60 + 34) * 60 + 56) * 1000 + 789.
    case dtTime: s.Set<int32_t>(45296789); break;
    // Day number times the milliseconds of a day plus the time; the sum stays far below 2^53, so
    // the double holds it exactly.
    case dtDateTime: s.Set<double>(738886.0 * 86400000 + 45296789); break;
    case dtSQLTimeStamp: s.Set(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 6000}); break;
    case dtSQLTimeStampOffset: {
      TSQLTimeStampOffset t{};
      static_cast<TSQLTimeStamp&>(t) = TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 6000};
      t.OffsetHour = 2;
      s.Set(t);
      break;
    }
    case dtVariant: s.Var() = Variant::Integer(42); break;
    case dtGuid: s.SetText("{00112233-4455-6677-8899-AABBCCDDEEFF}"); break;
    case dtBytes: case dtVarBytes: case dtExtBytes: case dtExtVarBytes: case dtBlob: {
      const int32_t v = 42;
      // The length is passed because three of the four bytes of 42 are zero, and a string built
      // without it would stop at the first.
      s.SetText(std::string(reinterpret_cast<const char*>(&v), 4));
      break;
    }
    default: s.SetText("42"); break;  // text and memo types
  }
}

TEST(ConverterPairs, EveryPairHasRealConvertersInBothRoles) {
  TConverterManager& m = MyConverterManager();
  TStringHeap heap;
  int calls = 0;
  std::map<TConvertStatus, int> statuses;
  for (auto [s, d] : GenericOnDemandPairs()) {
    TOnDemandConverter* c = m.GetOnDemandConverter(s, d);
    ASSERT_NE(c, nullptr);
    for (bool get : {true, false}) {
      // The get role converts s to d and the put role d to s, so the source and destination types
      // swap along with the function.
      const TConvertFunc f = get ? c->GetConverter : c->PutConverter;
      const uint16_t from = get ? s : d, to = get ? d : s;
      EXPECT_NE(f, &TDataConverters::NoConverter) << from << " -> " << to;
      Slot src(from, heap), dst(to, heap);
      SetSample(src);
      TConvertInfo info;
      info.StringHeap = &heap;
      info.Source = src.Ptr();
      info.SourceLen = src.Len;
      info.Dest = dst.Ptr();
      info.DestLen = 64;
      // A converter that throws leaves csSuccess here, but EXPECT_NO_THROW has then already
      // recorded the failure.
      TConvertStatus st = csSuccess;
      EXPECT_NO_THROW(st = f(info)) << from << " -> " << to;
      // This is the status NoConverter returns, so it catches a converter that runs but does not
      // handle the pair.
      EXPECT_NE(st, csInvalidDataMapping) << from << " -> " << to;
      ++statuses[st];
      ++calls;
    }
  }
  // One call for each role makes 1512 calls for 756 pairs; a pair dropped from the list would
  // otherwise pass unnoticed.
  EXPECT_EQ(calls, 2 * 756);
  // Most samples convert cleanly; the rest are data statuses (a 4-byte
  // BLOB is no 8-byte value, "42" no GUID, ...).
  EXPECT_GT(statuses[csSuccess], 1100);
}

// Compares addresses rather than results, since a wrong converter could still give a plausible
// value. The direction alone does not fix the function: currency to BCD is CurrencyToBCD as the
// getter of one pair, but FloatToBCD as the putter of the reverse pair.
TEST(ConverterPairs, NamedConvertersServeTheirPairs) {
  TConverterManager& m = MyConverterManager();
  struct Case {
    uint16_t s, d;
    TConvertFunc get, put;
  } cases[] = {
      {dtInt16, dtInt8, &TDataConverters::Int16ToInt8, &TDataConverters::Int8ToInt16},
      {dtCurrency, dtBCD, &TDataConverters::CurrencyToBCD, &TDataConverters::BCDToFloat},
      {dtBCD, dtCurrency, &TDataConverters::BCDToFloat, &TDataConverters::FloatToBCD},
      {dtString, dtCurrency, &TDataConverters::StringToFloat, &TDataConverters::FloatToString},
      {dtBlob, dtString, &TDataConverters::MemoToString, &TDataConverters::StringToMemo},
      {dtBlob, dtWideString, &TDataConverters::BlobToWideString, &TDataConverters::WideStringToBlob},
      {dtMemo, dtWideString, &TDataConverters::MemoToWideString, &TDataConverters::WideStringToMemo},
      {dtString, dtWideMemo, &TDataConverters::StringToWideMemo, &TDataConverters::WideMemoToString},
      {dtMemo, dtBytes, &TDataConverters::BlobToBytes, &TDataConverters::BytesToBlob},
      {dtWideMemo, dtExtBytes, &TDataConverters::BlobToExtBytes, &TDataConverters::ExtBytesToBlob},
      {dtExtBytes, dtInt8, &TDataConverters::ExtBytesToInt8, &TDataConverters::Int8ToExtBytes},
      {dtBlob, dtVariant, &TDataConverters::BlobToVariant, &TDataConverters::VariantToBlob},
      {dtGuid, dtExtVarBytes, &TDataConverters::GuidToExtVarBytes, &TDataConverters::ExtVarBytesToGuid},
      {dtSQLTimeStampOffset, dtDate, &TDataConverters::SQLTimeStampOffsetToDate,
       &TDataConverters::DateToSQLTimeStampOffset},
      {dtMemo, dtSQLTimeStamp, &TDataConverters::MemoToSQLTimeStamp, &TDataConverters::SQLTimeStampToMemo},
  };
  for (const Case& c : cases) {
    TOnDemandConverter* p = m.GetOnDemandConverter(c.s, c.d);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetConverter, c.get) << c.s << " -> " << c.d;
    EXPECT_EQ(p->PutConverter, c.put) << c.s << " -> " << c.d;
  }
}

TEST(ConverterPairs, RoundTripsThroughText) {
  // Every number and date type written as dtString and read back gives the
  // value it started from.
  TStringHeap heap;
  for (uint16_t t : {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64, dtSingle, dtFloat,
                     dtExtended, dtBCD, dtFMTBCD, dtBool, dtDate, dtTime, dtDateTime, dtSQLTimeStamp}) {
    Slot a(t, heap), text(dtString, heap), b(t, heap);
    SetSample(a);
    // Milliseconds travel only where the format shows them.
    CallOptions out;
    out.Format = t == dtTime ? "hh:nn:ss.zzz" : t == dtDateTime ? "yyyy-mm-dd hh:nn:ss.zzz" : "";
    ASSERT_EQ(Convert(a, text, heap, out), csSuccess) << t;
    text.Len = static_cast<int32_t>(text.Text().size());
    CallOptions whole = out;
    whole.DestLen = 0;  // no precision or scale to fit for the decimals
    ASSERT_EQ(Convert(text, b, heap, whole), csSuccess) << t << " " << text.Text();
    const int n = t == dtFMTBCD ? 1 : t == dtExtended ? 10 : t == dtSQLTimeStamp ? 16 : 8;
    if (t == dtFMTBCD) {
      // Compared by value, as equal decimals may be stored with different digit counts.
      EXPECT_EQ(BcdCompare(a.Get<TBcd>(), b.Get<TBcd>()), 0);
    } else if (t == dtTime || t == dtDate || t == dtInt32 || t == dtUInt32 || t == dtSingle) {
      // Same 32 bits, which for dtSingle means the identical float; 2.5 has an exact binary form
      // and survives the text.
      EXPECT_EQ(a.Get<uint32_t>(), b.Get<uint32_t>()) << t << " " << text.Text();
    } else if (t == dtInt8 || t == dtUInt8) {
      EXPECT_EQ(a.Get<uint8_t>(), b.Get<uint8_t>());
    } else if (t == dtInt16 || t == dtUInt16 || t == dtBool) {
      EXPECT_EQ(a.Get<uint16_t>(), b.Get<uint16_t>());
    } else if (t == dtSQLTimeStamp) {
      // The text keeps whole seconds (no fraction digits asked for).
      auto x = a.Get<TSQLTimeStamp>(), y = b.Get<TSQLTimeStamp>();
      x.Fraction = 0;
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << text.Text();
    } else {
      EXPECT_EQ(std::memcmp(a.Ptr(), b.Ptr(), static_cast<size_t>(n)), 0) << t << " " << text.Text();
    }
  }
}

}  // namespace
