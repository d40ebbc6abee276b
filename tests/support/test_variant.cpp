// Variant storage, reference counting, conversions, comparison, arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include "support/Variant.h"

namespace zq {
namespace {

// A reference-counted object that reports its own life through an outside counter, so a test can
// see both the current count and whether the object was destroyed. It starts with one reference,
// which belongs to whoever called new.
class Counted : public IRefCounted {
 public:
  explicit Counted(int* live) : live_(live) { ++*live_; }
  void AddRef() noexcept override { ++refs_; }
  // The object may be gone when this returns, so a caller must not touch it after giving up its
  // own reference.
  void Release() noexcept override {
    if (--refs_ == 0) delete this;
  }
  int refs() const { return refs_; }

 private:
  // Being private, the destructor rules out stack objects and outside deletes; the last Release is
  // the way to end one.
  ~Counted() override { --*live_; }
  int refs_ = 1;
  // Not owned: the counter must outlive the object, because the destructor writes to it.
  int* live_;
};

TEST(Variant, SharedObjectsAreCountedPerVariant) {
  int live = 0;
  // The count runs 1 for this pointer, 2 with a, 3 with b, still 3 after the move to c, and 2 once
  // c is overwritten. Leaving the block destroys a and brings it back to 1.
  auto* obj = new Counted(&live);
  {
    Variant a = Variant::SharedObject(obj);
    EXPECT_EQ(a.VType(), 0x400D);
    EXPECT_EQ(obj->refs(), 2);
    Variant b = a;
    EXPECT_EQ(obj->refs(), 3);
    Variant c = std::move(b);
    EXPECT_EQ(obj->refs(), 3);
    // Reading b after the move is deliberate: the source must end up empty, or its destructor
    // would release a reference that c now holds.
    EXPECT_TRUE(b.IsEmpty());
    c = Variant::Integer(1);
    EXPECT_EQ(obj->refs(), 2);
    EXPECT_EQ(a.RawSharedObject(), obj);
    a = a;  // self-assignment keeps the reference
    EXPECT_EQ(obj->refs(), 2);
  }
  // obj can still be read here only because the reference from new has not been released yet.
  EXPECT_EQ(obj->refs(), 1);
  obj->Release();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(Variant::SharedObject(nullptr).RawSharedObject(), nullptr);
}

TEST(Variant, TypeCodesAndPayloads) {
  EXPECT_EQ(Variant().VType(), varEmpty);
  EXPECT_EQ(Variant::Null().VType(), varNull);
  EXPECT_EQ(Variant::ShortInt(-5).VType(), 16);
  EXPECT_EQ(Variant::Byte(200).VType(), 17);
  EXPECT_EQ(Variant::Int64(1).VType(), 20);
  EXPECT_EQ(Variant::QWord(1).VType(), 21);
  EXPECT_EQ(Variant::String("a").VType(), 256);
  EXPECT_EQ(Variant::UString(u"a").VType(), 258);
  Variant bytes = Variant::ByteArray({1, 2, 3});
  // 8209 is 0x2000 plus 17, the code that Byte shows above.
  EXPECT_EQ(bytes.VType(), 8209);
  ASSERT_NE(bytes.Array(), nullptr);
  EXPECT_EQ(bytes.Array()->Count(), 3);
  EXPECT_EQ(bytes.Array()->HighBound(), 2);
  // The second argument is the low bound: two items from 1 give a high bound of 2. Items itself is
  // still indexed from 0, so Items[1] is the second one.
  Variant items = Variant::VariantArray({Variant::Integer(1), Variant::String("x")}, 1);
  EXPECT_EQ(items.Array()->HighBound(), 2);
  EXPECT_EQ(items.Array()->Items[1].ToAnsiString(), "x");
  Variant target = Variant::Integer(7);
  // The variant refers to target instead of holding a value, and ToInt32 reads through it to get
  // 7.
  Variant ref = Variant::ByRef(&target);
  EXPECT_EQ(ref.VType(), 16396);
  EXPECT_EQ(ref.ToInt32(), 7);
  // The Raw accessors do not convert; asking for the wrong type throws, even though ToAnsiString
  // could turn an integer into text.
  EXPECT_THROW(Variant::Integer(1).RawString(), EVariantTypeCastError);
}

TEST(Variant, ConversionsToNumbers) {
  EXPECT_EQ(Variant::Double(2.5).ToInt32(), 2);  // half to even
  EXPECT_EQ(Variant::Double(3.5).ToInt32(), 4);
  EXPECT_EQ(Variant::Double(-2.5).ToInt64(), -2);
  EXPECT_EQ(Variant::Boolean(true).ToInt32(), -1);
  // Blanks on both sides are accepted here, whereas TryStrToInt64 refuses trailing ones.
  EXPECT_EQ(Variant::String(" 42 ").ToInt32(), 42);
  EXPECT_EQ(Variant::String("$10").ToInt32(), 16);
  EXPECT_EQ(Variant::String("12.5").ToInt32(), 12);
  EXPECT_EQ(Variant::String("18446744073709551615").ToUInt64(), UINT64_MAX);
  EXPECT_THROW(Variant::String("abc").ToInt32(), EVariantTypeCastError);
  // A number that does not fit the target raises the overflow error; text that is no number, or
  // Null, raises the type cast error.
  EXPECT_THROW(Variant::Int64(1LL << 40).ToInt32(), EVariantOverflowError);
  EXPECT_THROW(Variant::Null().ToInt32(), EVariantTypeCastError);
  EXPECT_THROW(Variant::Int64(-1).ToUInt64(), EVariantOverflowError);
  // Currency is an integer count of ten-thousandths: 125000 is 12.5, and 1.23456 becomes 12345.6,
  // rounded to 12346.
  EXPECT_EQ(Variant::CurrencyScaled(125000).ToDouble(), 12.5);
  EXPECT_EQ(Variant::Double(1.23456).ToCurrencyScaled(), 12346);
  EXPECT_EQ(Variant::Integer(7).ToCurrencyScaled(), 70000);
  EXPECT_EQ(Variant::FMTBcd(StrToBcd("-12.50")).ToDouble(), -12.5);
  EXPECT_EQ(Variant::String("1e3").ToDouble(), 1000.0);
  EXPECT_TRUE(Variant::String("true").ToBool());
  EXPECT_TRUE(Variant::String("2").ToBool());
  EXPECT_FALSE(Variant::Double(0).ToBool());
  EXPECT_THROW(Variant::String("maybe").ToBool(), EVariantTypeCastError);
  // Days are the whole part and the time is the fraction, so noon adds 0.5.
  EXPECT_EQ(Variant::String("2024-03-05 12:00:00").ToDateTime(),
            EncodeDate(2024, 3, 5) + 0.5);
  TSQLTimeStamp ts{2024, 3, 5, 12, 0, 0, 0};
  EXPECT_EQ(Variant::SQLTimeStamp(ts).ToDateTime(), EncodeDate(2024, 3, 5) + 0.5);
}

TEST(Variant, ConversionsToText) {
  EXPECT_EQ(Variant::Integer(-12).ToAnsiString(), "-12");
  EXPECT_EQ(Variant::QWord(UINT64_MAX).ToAnsiString(), "18446744073709551615");
  EXPECT_EQ(Variant::Double(0.1).ToAnsiString(), "0.1");
  EXPECT_EQ(Variant::Single(0.1f).ToAnsiString(), "0.1000000015");
  EXPECT_EQ(Variant::Double(1e20).ToAnsiString(), "1E20");
  EXPECT_EQ(Variant::CurrencyScaled(-5000).ToAnsiString(), "-0.5");
  // These 19 digits are more than a double can carry, so the text has to come from the scaled
  // integer itself.
  EXPECT_EQ(Variant::CurrencyScaled(INT64_MIN).ToAnsiString(), "-922337203685477.5808");
  EXPECT_EQ(Variant::Boolean(false).ToAnsiString(), "False");
  EXPECT_EQ(Variant::Date(EncodeDate(2024, 3, 5) + 0.5).ToAnsiString(), "2024-03-05 12:00:00");
  EXPECT_EQ(Variant::FMTBcd(StrToBcd("12.50")).ToAnsiString(), "12.50");
  TSQLTimeStamp ts{2024, 3, 5, 0, 0, 0, 0};
  // At midnight the time is left out of the text.
  EXPECT_EQ(Variant::SQLTimeStamp(ts).ToAnsiString(), "2024-03-05");
  // The emoji is a surrogate pair in UTF-16 and must be joined into one four-byte UTF-8 sequence.
  EXPECT_EQ(Variant::OleStr(u"h\u00e9llo \U0001F600").ToAnsiString(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(Variant::String("h\xc3\xa9").ToWideString(), u"h\u00e9");
  // The byte 0xFF cannot occur in UTF-8 and is replaced by a question mark instead of raising an
  // error.
  EXPECT_EQ(Variant::String("a\xff").ToWideString(), u"a?");
  // VarToStr turns Null into empty text, while ToAnsiString throws for it.
  EXPECT_EQ(VarToStr(Variant::Null()), "");
  EXPECT_THROW(Variant::Null().ToAnsiString(), EVariantTypeCastError);
  EXPECT_THROW(Variant::ByteArray({1}).ToAnsiString(), EVariantTypeCastError);
}

TEST(Variant, Comparison) {
  using R = TVarCompareResult;
  EXPECT_EQ(VarCompareValue(Variant::Integer(1), Variant::Double(1.5)), R::LessThan);
  // Converting -1 to unsigned would make the two equal, so the sign has to be considered first.
  EXPECT_EQ(VarCompareValue(Variant::Int64(-1), Variant::QWord(UINT64_MAX)), R::LessThan);
  // As doubles both values round to 2^64 and would compare equal, so this needs an integer
  // comparison.
  EXPECT_EQ(VarCompareValue(Variant::QWord(UINT64_MAX), Variant::QWord(UINT64_MAX - 1)), R::GreaterThan);
  EXPECT_EQ(VarCompareValue(Variant::String("b"), Variant::String("a")), R::GreaterThan);
  // Against a number the text is compared by value; as text, "10" would sort before "9".
  EXPECT_EQ(VarCompareValue(Variant::String("10"), Variant::Integer(9)), R::GreaterThan);
  EXPECT_EQ(VarCompareValue(Variant::Null(), Variant::Integer(0)), R::LessThan);
  EXPECT_EQ(VarCompareValue(Variant::Null(), Variant::Null()), R::Equal);
  // NaN has no order, so the result is NotEqual, neither less nor greater.
  EXPECT_EQ(VarCompareValue(Variant::Double(std::nan("")), Variant::Double(1)), R::NotEqual);
  EXPECT_EQ(VarCompareValue(Variant::FMTBcd(StrToBcd("0.1")), Variant::Double(0.1)), R::Equal);
  EXPECT_EQ(VarCompareValue(Variant::FMTBcd(StrToBcd("10.5")), Variant::Integer(10)), R::GreaterThan);
  // Day 0 is 1899-12-30, so day 1.0 matches this text once it is read as a date.
  EXPECT_EQ(VarCompareValue(Variant::Date(1.0), Variant::String("1899-12-31")), R::Equal);
  TSQLTimeStamp a{2024, 1, 1, 0, 0, 0, 1}, b{2024, 1, 1, 0, 0, 0, 2};
  EXPECT_EQ(VarCompareValue(Variant::SQLTimeStamp(a), Variant::SQLTimeStamp(b)), R::LessThan);
  EXPECT_TRUE(VarSameValue(Variant::Integer(3), Variant::Double(3.0)));
  EXPECT_FALSE(VarSameValue(Variant::Null(), Variant::Integer(0)));
  EXPECT_THROW(VarCompareValue(Variant::ByteArray({1}), Variant::Integer(1)), EVariantError);
}

TEST(Variant, Arithmetic) {
  Variant r = VarAdd(Variant::Integer(2), Variant::Smallint(3));
  EXPECT_EQ(r.VType(), varInteger);
  EXPECT_EQ(r.ToInt32(), 5);
  // The product 4294967294 does not fit 32 bits, so the result widens to Int64 instead of
  // wrapping; the Int64 product below goes on to Double in the same way.
  r = VarMul(Variant::Integer(INT32_MAX), Variant::Integer(2));
  EXPECT_EQ(r.VType(), varInt64);
  EXPECT_EQ(r.ToInt64(), 2LL * INT32_MAX);
  r = VarMul(Variant::Int64(INT64_MAX), Variant::Integer(2));
  EXPECT_EQ(r.VType(), varDouble);
  r = VarDiv(Variant::Integer(1), Variant::Integer(4));
  EXPECT_EQ(r.VType(), varDouble);
  EXPECT_EQ(r.ToDouble(), 0.25);
  // Two strings are joined, but a string and a number are added, so "2" and 3 give 5.
  r = VarAdd(Variant::String("ab"), Variant::String("cd"));
  EXPECT_EQ(r.ToAnsiString(), "abcd");
  r = VarAdd(Variant::String("2"), Variant::Integer(3));
  EXPECT_EQ(r.ToInt32(), 5);
  r = VarSub(Variant::Date(10.0), Variant::Integer(3));
  EXPECT_EQ(r.VType(), varDate);
  EXPECT_EQ(r.ToDouble(), 7.0);
  // The scaled 15000 is 1.5, and adding 1 gives 2.5, stored as 25000.
  r = VarAdd(Variant::CurrencyScaled(15000), Variant::Integer(1));
  EXPECT_EQ(r.VType(), varCurrency);
  EXPECT_EQ(r.ToCurrencyScaled(), 25000);
  r = VarAdd(Variant::FMTBcd(StrToBcd("0.10")), Variant::FMTBcd(StrToBcd("0.2")));
  EXPECT_EQ(r.VType(), varFMTBcd);
  // The sum keeps the two decimals of "0.10", hence the trailing zero.
  EXPECT_EQ(r.ToAnsiString(), "0.30");
  // Null passes through arithmetic as Null, though converting it with ToInt32 throws.
  EXPECT_TRUE(VarAdd(Variant::Null(), Variant::Integer(1)).IsNull());
  EXPECT_THROW(VarAdd(Variant::String("x"), Variant::Integer(1)), EVariantTypeCastError);
}

}  // namespace
}  // namespace zq
