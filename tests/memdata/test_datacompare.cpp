// Field comparison: NULL ordering, numbers, dates within their tolerance,
// decimals, bytes, text (locale, case-insensitive, ordinal, partial, trimmed,
// rendered from other types), BLOBs, and the failures for types without a
// rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <functional>
#include <string>

#include "MemDataFixture.h"
#include "memdata/MemErrors.h"
#include "memdata/ZqVector.h"
#include "support/Bcd.h"
#include "support/Collation.h"
#include "support/Variant.h"
#include "support/ZqFunctions.h"

using namespace zq;
using zqtest::FieldSpec;
using zqtest::RecBuf;
using zqtest::TestMemData;

namespace {

// Only the direction of a comparison matters to these tests, so its magnitude is dropped: a result
// of -7 or -1 both count as -1.
int Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

// One field, two records; values written through the Variant path.
struct Pair {
  // The dataset is opened before the two buffers are built from it. Both buffers share the one
  // field and the one set of dataset options, so a test can change an option on d and compare the
  // same stored values again.
  explicit Pair(FieldSpec spec) : d({spec}) {
    d.OpenWithFields();
    a = std::make_unique<RecBuf>(d);
    b = std::make_unique<RecBuf>(d);
  }
  // Goes through the same conversion as an ordinary field write, so a Null Variant makes that side
  // null and text is parsed into the field's type. It can be called again on the same Pair to
  // replace both values.
  void Set(const Variant& x, const Variant& y) {
    d.PutFieldAsVariant(d.F(0), *a, x);
    d.PutFieldAsVariant(d.F(0), *b, y);
  }
  int Compare(TCompareOptions o = 0) { return Sign(d.CompareFields(*a, *b, d.F(0), o)); }
  // Declared ahead of the buffers on purpose: members are destroyed in reverse order, so the
  // dataset outlives the two buffers made from it.
  TestMemData d;
  std::unique_ptr<RecBuf> a, b;
};

// Turns the outcome of comparing two zeroed values of one type into text. An EConvertError gives
// its bare name, other exceptions give class name and message, and a compare that returns gives
// "", which makes a caller expecting a message fail.
std::string CompareError(TData& d, uint16_t valueType) {
  uint8_t v[64] = {}, f[64] = {};
  try {
    // Both sides carry the same type code and length 0, so the outcome depends on whether that
    // type has a rule and not on a mismatch between the sides.
    d.CompareFieldValue(v, 0, valueType, f, 0, valueType, false, false, 0);
  } catch (const EConvertError&) {
    return "EConvertError";
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "";
}

}  // namespace

TEST(DataCompare, NullOrdering) {
  Pair p({"i", dtInt32});
  // Where both sides are non-null they hold 3, so the last row can give 0 only from the values. A
  // null against 3 gives -1 by default and 1 with coNullsLast; two nulls are equal either way.
  const struct {
    bool aNull, bNull;
    TCompareOptions options;
    int expected;
  } cases[] = {{true, true, 0, 0},   {true, false, 0, -1},           {false, true, 0, 1},
               {true, true, coNullsLast, 0}, {true, false, coNullsLast, 1}, {false, true, coNullsLast, -1},
               {false, false, coNullsLast, 0}};
  for (const auto& c : cases) {
    p.Set(c.aNull ? Variant::Null() : Variant::Integer(3), c.bNull ? Variant::Null() : Variant::Integer(3));
    EXPECT_EQ(p.Compare(c.options), c.expected) << c.aNull << c.bNull << int(c.options);
  }
}

TEST(DataCompare, NumbersByType) {
  // Several rows sit where a signed or careless reading would flip the result: 4000000000 is
  // negative as a 32-bit signed number, and 1 << 63 is negative as a 64-bit one. True equals 7 in
  // a dtBool field because a non-zero value counts as true. In dtFMTBCD, 0.5 equals 0.500, so the
  // number of decimals does not matter, and the negative rows check that the sign is weighed
  // before the digits.
  const struct {
    FieldSpec spec;
    Variant a, b;
    int expected;
  } cases[] = {
      {{"f", dtInt8}, Variant::Integer(-1), Variant::Integer(1), -1},
      {{"f", dtUInt8}, Variant::Integer(255), Variant::Integer(1), 1},
      {{"f", dtInt16}, Variant::Integer(-300), Variant::Integer(-300), 0},
      {{"f", dtUInt16}, Variant::Integer(65535), Variant::Integer(0), 1},
      {{"f", dtInt32}, Variant::Integer(-2), Variant::Integer(7), -1},
      {{"f", dtUInt32}, Variant::Int64(4000000000), Variant::Integer(1), 1},
      {{"f", dtInt64}, Variant::Int64(-5000000000), Variant::Int64(5000000000), -1},
      {{"f", dtUInt64}, Variant::QWord(1ull << 63), Variant::Integer(1), 1},
      {{"f", dtBool}, Variant::Boolean(false), Variant::Boolean(true), -1},
      {{"f", dtBool}, Variant::Boolean(true), Variant::Integer(7), 0},
      {{"f", dtSingle}, Variant::Double(1.5), Variant::Double(1.25), 1},
      {{"f", dtFloat}, Variant::Double(-1e300), Variant::Double(1e-300), -1},
      {{"f", dtCurrency}, Variant::Double(2.5), Variant::Double(2.5), 0},
      {{"f", dtBCD}, Variant::String("-0.0001"), Variant::Integer(0), -1},
      {{"f", dtFMTBCD}, Variant::String("0.25"), Variant::String("0.5"), -1},
      {{"f", dtFMTBCD}, Variant::String("-0.5"), Variant::String("0.25"), -1},
      {{"f", dtFMTBCD}, Variant::String("0.5"), Variant::String("0.500"), 0},
      {{"f", dtFMTBCD}, Variant::String("12345678901234567890.5"), Variant::String("-3"), 1},
      {{"f", dtSQLTimeStamp}, Variant::SQLTimeStamp({2024, 1, 1, 0, 0, 0, 1}),
       Variant::SQLTimeStamp({2024, 1, 1, 0, 0, 0, 0}), 1},
  };
  for (const auto& c : cases) {
    Pair p(c.spec);
    p.Set(c.a, c.b);
    EXPECT_EQ(p.Compare(), c.expected) << c.spec.type << " " << c.a.ToAnsiString();
    // The swapped run must give the negated result, with 0 staying 0. A rule that handled just one
    // operand order would pass the first check and fail here.
    p.Set(c.b, c.a);
    EXPECT_EQ(p.Compare(), -c.expected) << c.spec.type << " reversed";
  }
}

// NaN is neither less nor greater than 1.0, and the expected result for that is 0. The NaN stands
// on the left for dtFloat and on the right for dtSingle. A 0 from these types therefore does not
// prove that the two numbers are equal.
TEST(DataCompare, FloatNaNIsEqual) {
  TestMemData d;
  const double nan = std::nan(""), one = 1.0;
  const float fnan = std::nanf(""), fone = 1.0f;
  EXPECT_EQ(d.CompareFieldValue(&nan, 0, dtFloat, &one, 0, dtFloat, false, false, 0), 0);
  EXPECT_EQ(d.CompareFieldValue(&fone, 0, dtSingle, &fnan, 0, dtSingle, false, false, 0), 0);
}

TEST(DataCompare, DatesWithinTolerance) {
  TestMemData d;
  const double base = 45351.5;
  // One millisecond as a fraction of a day, about 1.157e-8. The last two offsets bracket it:
  // 1.14e-8 is roughly 0.985 ms and compares equal, 1.2e-8 is roughly 1.037 ms and compares
  // greater.
  const double ms = 1.0 / MSecsPerDay;
  const struct {
    double offset;
    int expected;
  } cases[] = {{0.5 * ms, 0}, {-0.5 * ms, 0}, {2 * ms, 1}, {-2 * ms, -1}, {1.14e-8, 0}, {1.2e-8, 1}};
  for (uint16_t type : {dtDate, dtTime, dtDateTime}) {
    for (const auto& c : cases) {
      // Near 45351.5 neighbouring doubles are about 7.3e-12 apart, far less than the gap between
      // the two closest offsets, so adding the offset does not blur which side of the limit a case
      // falls on.
      const double v = base + c.offset;
      EXPECT_EQ(d.CompareFieldValue(&v, 0, type, &base, 0, type, false, false, 0), c.expected) << c.offset;
      // A float value against a date field follows the same rule.
      EXPECT_EQ(d.CompareFieldValue(&v, 0, dtFloat, &base, 0, type, false, false, 0), c.expected);
    }
  }
  // A float against a float has no tolerance.
  const double v = base + 0.5 * ms;
  // The same half millisecond that compared equal against a date field now counts as a difference,
  // so the tolerance comes from the date type and not from the size of the numbers.
  EXPECT_EQ(d.CompareFieldValue(&v, 0, dtFloat, &base, 0, dtFloat, false, false, 0), 1);
}

TEST(DataCompare, TextCaseAndOrdinal) {
  // The four types cover narrow and wide text, each stored inline and on the heap; the
  // expectations are the same for each.
  for (uint16_t type : {dtString, dtExtString, dtWideString, dtExtWideString}) {
    SCOPED_TRACE(type);
    Pair p({"s", type, 10});
    p.Set(Variant::String("abc"), Variant::String("ABC"));
    EXPECT_EQ(p.Compare(coCaseInsensitive), 0);
    // The sign is left open because it depends on which collation locale is in use.
    EXPECT_NE(p.Compare(), 0);
    EXPECT_EQ(p.Compare(coOrdinal), 1);  // 'a' > 'A' by code
    // Ordinal wins when both options are given: 'a' is 97 and 'A' is 65, so the case-insensitive
    // option does not bring the result to 0.
    EXPECT_EQ(p.Compare(coOrdinal | coCaseInsensitive), 1);
    p.Set(Variant::String("abc"), Variant::String("abd"));
    EXPECT_EQ(p.Compare(), -1);
    EXPECT_EQ(p.Compare(coOrdinal), -1);
    p.Set(Variant::String("ab"), Variant::String("abc"));
    EXPECT_EQ(p.Compare(), -1);
    EXPECT_EQ(p.Compare(coOrdinal), -1);
    // Case folding has to reach beyond ASCII here: É and é are different code points and, in
    // UTF-8, different byte pairs, so the ordinal compare still tells them apart.
    p.Set(Variant::String("Été"), Variant::String("été"));
    EXPECT_EQ(p.Compare(coCaseInsensitive), 0);
    EXPECT_NE(p.Compare(coOrdinal), 0);
  }
}

TEST(DataCompare, LocaleOrderIsTheFixedCollation) {
  // The same order whatever the process environment says: the comparison
  // uses the collation locale, never LANG or LC_ALL.
  const std::string name = CollationLocaleName();
  // An ASSERT, since the expected order on the next line is worked out from this name and would
  // mean nothing for a third locale.
  ASSERT_TRUE(name == "en_US.UTF-8" || name == "C.UTF-8") << name;
  // Under C.UTF-8 the order follows the codes: 'a' is 97 and 'B' is 66, which makes 'a' the
  // greater.
  const int expected = name == "en_US.UTF-8" ? -1 : 1;  // 'a' before 'B' in a dictionary order
  EXPECT_EQ(Sign(TData::CompareAnsiStr("a", "B", 0)), expected);
  EXPECT_EQ(Sign(TData::CompareWideStr(u"a", u"B", 0)), expected);
  EXPECT_EQ(Sign(TData::CompareAnsiStr("a", "B", coOrdinal)), 1);
  // With case ignored this is a against b, so the result is -1 under either locale.
  EXPECT_EQ(Sign(TData::CompareAnsiStr("a", "B", coCaseInsensitive)), -1);
}

// For each kind of field the option for the other kind is switched on first and must change
// nothing. With fixed false, SetTrimFixedStrings leaves "ab " different from "ab", and
// SetTrimVarStrings then makes them equal.
TEST(DataCompare, TrimFollowsFixedFlag) {
  for (bool fixed : {false, true}) {
    Pair p({"s", dtString, 6, fkData, 0, fixed});
    p.Set(Variant::String("ab "), Variant::String("ab"));
    EXPECT_NE(p.Compare(), 0);
    if (fixed)
      p.d.SetTrimVarStrings(true);
    else
      p.d.SetTrimFixedStrings(true);
    EXPECT_NE(p.Compare(), 0) << fixed;
    if (fixed)
      p.d.SetTrimFixedStrings(true);
    else
      p.d.SetTrimVarStrings(true);
    EXPECT_EQ(p.Compare(), 0) << fixed;
  }
}

TEST(DataCompare, PartialOptions) {
  // The left operand is the key, so the rows are not run in reverse. With coPartialKey, "ab"
  // matches the start of "abc", but "a" is shorter than the key and gives 1. With coPartialCompare
  // the key may occur anywhere in the value, and a miss gives 1 whatever the order: "b" against
  // "xyz" is 1 although b sorts before x.
  const struct {
    const char *key, *value;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {"ab", "abc", coPartialKey, 0},         {"ab", "a", coPartialKey, 1},
      {"ab", "ac", coPartialKey, -1},         {"AB", "abc", coPartialKey | coCaseInsensitive, 0},
      {"b", "abc", coPartialCompare, 0},
      {"b", "xyz", coPartialCompare, 1},      {"B", "abc", coPartialCompare, 1},
      {"B", "abc", coPartialCompare | coCaseInsensitive, 0},
  };
  for (uint16_t type : {dtString, dtWideString}) {
    Pair p({"s", type, 10});
    for (const auto& c : cases) {
      p.Set(Variant::String(c.key), Variant::String(c.value));
      EXPECT_EQ(p.Compare(c.options), c.expected) << type << " " << c.key << " " << c.value << " " << int(c.options);
    }
  }
}

TEST(DataCompare, TextAgainstOtherFieldTypes) {
  TestMemData d({{"i", dtInt32}, {"f", dtFloat}, {"g", dtGuid, kGuidLength}, {"b", dtBool}, {"dt", dtDate},
                 {"bcd", dtBCD}, {"m", dtMemo}, {"w", dtWideString, 8}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutFieldAsVariant(d.F(0), buf, Variant::Integer(-42));
  d.PutFieldAsVariant(d.F(1), buf, Variant::Double(0.1));
  d.PutFieldAsVariant(d.F(2), buf, Variant::String("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  d.PutFieldAsVariant(d.F(3), buf, Variant::Boolean(true));
  d.PutFieldAsVariant(d.F(4), buf, Variant::Date(45351));
  d.PutFieldAsVariant(d.F(5), buf, Variant::Double(1.5));
  d.PutFieldAsVariant(d.F(6), buf, Variant::String("memo text"));
  d.PutFieldAsVariant(d.F(7), buf, Variant::String("wide"));
  // The text is the left operand and its length is given in bytes; the wide form below passes a
  // count of UTF-16 units.
  auto cmpA = [&](const char* text, int field) {
    return Sign(d.CompareWithField(text, static_cast<uint16_t>(std::strlen(text)), dtString, d.F(field), buf, 0));
  };
  auto cmpW = [&](const char16_t* text, int field) {
    const uint16_t len = static_cast<uint16_t>(std::char_traits<char16_t>::length(text));
    return Sign(d.CompareWithField(text, len, dtWideString, d.F(field), buf, 0));
  };
  EXPECT_EQ(cmpA("-42", 0), 0);
  EXPECT_EQ(cmpW(u"-42", 0), 0);
  EXPECT_EQ(cmpA("0.1", 1), 0);
  EXPECT_EQ(cmpA("{6f9619ff-8b86-d011-b42d-00c04fc964ff}", 2), 0);  // a GUID ignores case
  EXPECT_EQ(cmpA("2024-02-29", 4), 0);
  EXPECT_EQ(cmpW(u"2024-02-29", 4), 0);
  EXPECT_EQ(cmpA("1.5", 5), 0);
  EXPECT_EQ(cmpA("memo text", 6), 0);
  EXPECT_EQ(cmpW(u"memo text", 6), 0);
  EXPECT_EQ(cmpA("wide", 7), 0);
  // "True" is the text a boolean Variant renders to, yet a boolean field refuses a text compare.
  // The next line shows that a GUID field, which accepts narrow text, refuses wide text.
  EXPECT_THROW(cmpA("True", 3), EConvertError);
  EXPECT_THROW(cmpW(u"x", 2), EConvertError);
  // A BLOB value is compared as its text.
  EXPECT_EQ(Sign(d.CompareFields(buf, buf, d.F(6), 0)), 0);
  // The slot inside the record is passed directly as the left value with length 0, so the text
  // length has to come from the BLOB. Its 9 characters are a prefix of the 10 in the other text,
  // which gives -1.
  uint8_t* memoSlot = buf.get() + d.F(6)->DataOffset;
  const char other[] = "memo text!";
  EXPECT_EQ(Sign(d.CompareFieldValue(memoSlot, 0, dtMemo, other, 10, dtString, false, false, 0)), -1);
}

TEST(DataCompare, Bytes) {
  TestMemData d;
  const uint8_t a[] = {1, 2, 0, 0}, b[] = {1, 2}, c[] = {1, 2, 3};
  auto cmp = [&](uint16_t type, const uint8_t* x, int lx, const uint8_t* y, int ly, TCompareOptions o = 0) {
    return Sign(d.CompareFieldValue(x, lx, type, y, static_cast<uint16_t>(ly), type, false, false, o));
  };
  // The trailing zeros of {1,2,0,0} do not count for dtBytes, so it equals {1,2} from either side.
  // The same operands under dtVarBytes compare by length as well and give 1.
  EXPECT_EQ(cmp(dtBytes, a, 4, b, 2), 0);
  EXPECT_EQ(cmp(dtBytes, b, 2, a, 4), 0);
  EXPECT_EQ(cmp(dtBytes, a, 4, a, 3), 0);
  EXPECT_EQ(cmp(dtBytes, c, 3, b, 2), 1);
  EXPECT_EQ(cmp(dtVarBytes, a, 4, b, 2), 1);  // only fixed-length bytes drop trailing zeros
  EXPECT_EQ(cmp(dtVarBytes, b, 2, c, 3), -1);
  EXPECT_EQ(cmp(dtVarBytes, c, 1, c, 1), 0);
  const uint8_t hi[] = {0xFF}, lo[] = {0x01};
  // 0xFF is 255 here; read as a signed byte it would be -1 and sort below 0x01.
  EXPECT_EQ(cmp(dtVarBytes, hi, 1, lo, 1), 1);  // unsigned bytes
  EXPECT_EQ(TData::CompareByteValues(b, 2, c, 3, coPartialKey), 0);
  EXPECT_EQ(TData::CompareByteValues(c, 3, b, 2, coPartialKey), 1);
  // Pointer offsets pick sub-arrays: c + 1 is {2,3}, which occurs inside {1,2,3}, while a + 1 is
  // {2,0}, which does not and so gives 1.
  EXPECT_EQ(TData::CompareByteValues(c + 1, 2, c, 3, coPartialCompare), 0);
  EXPECT_EQ(TData::CompareByteValues(a + 1, 2, c, 3, coPartialCompare), 1);

  // Heap bytes through records.
  Pair p({"x", dtExtVarBytes, 10});
  p.Set(Variant::ByteArray({1, 2, 3}), Variant::ByteArray({1, 2}));
  EXPECT_EQ(p.Compare(), 1);
  // An empty array is a value and not a null, and it sorts before {0}: heap bytes keep their
  // trailing zeros significant.
  p.Set(Variant::ByteArray({}), Variant::ByteArray({0}));
  EXPECT_EQ(p.Compare(), -1);
}

TEST(DataCompare, TypesWithoutARuleRaiseTheInternalError) {
  TestMemData d;
  // The whole message is matched to the letter, including the spelling of the method name and the
  // CR LF before the second sentence.
  const std::string prefix = "Exception: Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: ";
  for (uint16_t code : {uint16_t(5), uint16_t(6), dtExtended, dtExtBytes, uint16_t(35), uint16_t(36), dtArray,
                        uint16_t(38), uint16_t(40), uint16_t(41), dtTimeOfDay, dtTimeStampTime, uint16_t(300)})
    EXPECT_EQ(CompareError(d, code), prefix + std::to_string(code));
  // The loop builds its expected number from the constant itself, so this line pins dtExtended to
  // 17 and would catch a renumbering.
  EXPECT_EQ(CompareError(d, dtExtended), prefix + "17");
}

TEST(DataCompare, CaseModeOptions) {
  EXPECT_EQ(CompareOptionsOfCaseMode(1), coCaseInsensitive);
  EXPECT_EQ(CompareOptionsOfCaseMode(2), coOrdinal);
  // Mode 0 sets no option, which leaves the locale-aware, case-sensitive compare.
  EXPECT_EQ(CompareOptionsOfCaseMode(0), 0);
}

TEST(DataCompare, EmptyPartialKey) {
  // A narrow empty key is measured against the whole value; an empty wide
  // key is a prefix of every value.
  EXPECT_EQ(Sign(TData::CompareAnsiValue("", "xyz", coPartialKey)), -1);
  // Two empty texts are equal under the narrow rule too, as the whole value is then empty as well.
  EXPECT_EQ(TData::CompareAnsiValue("", "", coPartialKey), 0);
  EXPECT_EQ(TData::CompareWideValue(u"", u"xyz", coPartialKey), 0);
}

TEST(DataCompare, VariantFields) {
  // "10" against 9 is the row to watch: as numbers 10 is greater, but a string on one side turns
  // both into text, and '1' sorts before '9'. Byte arrays compare by length before content, so {9}
  // is less than {1,3} although 9 is greater than 1.
  const struct {
    Variant a, b;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {Variant::Integer(3), Variant::Double(2.5), 0, 1},           // numbers across types
      {Variant::Word(3), Variant::Int64(3), 0, 0},
      {Variant::String("abc"), Variant::String("abd"), 0, -1},     // same type: the relational operators
      {Variant::String("10"), Variant::Integer(9), 0, -1},         // a string: both as text
      {Variant::String("ABC"), Variant::OleStr(u"abc"), coCaseInsensitive, 0},
      {Variant::ByteArray({1, 2}), Variant::ByteArray({1, 3}), 0, -1},
      {Variant::ByteArray({9}), Variant::ByteArray({1, 3}), 0, -1},  // the longer array is greater
      {Variant::ByteArray({1, 2}), Variant::ByteArray({1, 2}), 0, 0},
      {Variant::ByteArray({1}), Variant::Boolean(true), 0, 1},       // by type code
      {Variant::Date(1.0), Variant::Boolean(true), 0, -1},
  };
  for (const auto& c : cases) {
    Pair p({"v", dtVariant});
    p.Set(c.a, c.b);
    EXPECT_EQ(p.Compare(c.options), c.expected) << c.a.TypeName() << " " << c.b.TypeName();
    p.Set(c.b, c.a);
    EXPECT_EQ(p.Compare(c.options), -c.expected) << "reversed";
  }
  // A byte array against a Null Variant: the Null sorts first. (Writing a
  // Null through the field makes the field null, so the slot is set here.)
  Pair p({"v", dtVariant});
  // Storing Integer(0) first clears the null flag of b. Replacing just the slot afterwards lets
  // the Null Variant reach the Variant comparison instead of being settled by the field's null
  // flag.
  p.Set(Variant::ByteArray({1}), Variant::Integer(0));
  Variant null = Variant::Null();
  p.d.PutDataAsVariant(p.b->get() + p.d.F(0)->DataOffset, nullptr, dtVariant, 0, 0, false, null, false);
  EXPECT_EQ(p.Compare(), 1);
  // A text compare renders a Variant field as its text.
  TestMemData d({{"v", dtVariant}});
  d.OpenWithFields();
  RecBuf buf(d);
  d.PutFieldAsVariant(d.F(0), buf, Variant::Double(1.5));
  EXPECT_EQ(d.CompareWithField("1.5", 3, dtString, d.F(0), buf, 0), 0);
  EXPECT_EQ(d.CompareWithField(u"1.5", 3, dtWideString, d.F(0), buf, 0), 0);
}

TEST(DataCompare, HeapSlotWithoutBufferIsEmptyText) {
  for (uint16_t type : {dtExtString, dtExtWideString}) {
    Pair p({"x", type, 10});
    // Fresh complex fields hold no heap buffer; mark them not null with a
    // stale length word to show the length is not trusted.
    for (uint8_t* rec : {p.a->get(), p.b->get()}) {
      // Without this both fields would be null and compare equal before their slots were looked
      // at, and the test would prove nothing.
      p.d.SetNull(p.d.F(0), rec, false);
      // The length word sits at Offset, ahead of the data. It claims 5 characters while there is
      // no buffer to hold them, so the compare has to check the buffer first.
      StoreAt<uint16_t>(rec, p.d.F(0)->Offset, 5);
    }
    for (TCompareOptions o : {TCompareOptions(0), coOrdinal, coPartialKey, coPartialCompare})
      EXPECT_EQ(p.Compare(o), 0) << type << " " << int(o);
    p.d.PutFieldAsVariant(p.d.F(0), *p.b, Variant::String("a"));
    // Only b has received a heap buffer; a still has none and sorts before "a" as empty text.
    EXPECT_EQ(p.Compare(), -1) << type;
  }
}

TEST(DataCompare, VectorFields) {
  TestMemData d({{"x", dtString, 10}});
  d.OpenWithFields();
  // Stands in for a record slot holding a vector: bytes contains just the object's pointer. Each
  // Slot releases its vector once when it goes out of scope, so build Slots in place and do not
  // copy them, and do not use bytes after the Slot is gone.
  struct Slot {
    explicit Slot(std::string_view text, bool mine = true)
        : vector(mine ? new TMyFloatVector() : new TZqVector(dtFloat32Vector, 0)) {
      vector->SetAsString(text);
      // The pointer is stored as a TSharedObject*, the type under which it is put in the slot. The
      // constructor body runs after bytes has been zeroed, so the initializer does not wipe it.
      StoreAt<TSharedObject*>(bytes, 0, static_cast<TSharedObject*>(vector->GetHandle()));
    }
    ~Slot() { vector->Release(); }
    TZqVector* vector;
    uint8_t bytes[sizeof(void*)] = {};
  };
  // The element count decides before the elements do: [5,5,5] is greater than [9,9]. A trailing
  // zero counts as an element, unlike in dtBytes, so [1,2] is less than [1,2,0].
  const struct {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"[1,2]", "[1,2]", 0},
      {"[1,2]", "[1,3]", -1},
      {"[1,2]", "[1,2,0]", -1},  // the vector with more elements is greater
      {"[5,5,5]", "[9,9]", 1},
      {"[0]", "[1e-8]", 0},      // within the element tolerance
      {"[]", "[0]", -1},
  };
  for (const auto& c : cases) {
    Slot a(c.a), b(c.b);
    EXPECT_EQ(Sign(d.CompareFieldValue(a.bytes, 0, dtFloat32Vector, b.bytes, 0, dtFloat32Vector, false, false, 0)),
              c.expected)
        << c.a << " " << c.b;
    EXPECT_EQ(Sign(d.CompareFieldValue(b.bytes, 0, dtFloat32Vector, a.bytes, 0, dtFloat32Vector, false, false, 0)),
              -c.expected)
        << "reversed";
  }
  // An empty slot sorts first.
  Slot one("[1]");
  // A zeroed slot holds a null pointer, and the compare must order it without following it.
  uint8_t none[sizeof(void*)] = {};
  EXPECT_EQ(Sign(d.CompareFieldValue(none, 0, dtFloat32Vector, one.bytes, 0, dtFloat32Vector, false, false, 0)), -1);
  // A vector of another kind cannot be compared with the vector's class.
  Slot base("[1]", false);
  try {
    d.CompareFieldValue(one.bytes, 0, dtFloat32Vector, base.bytes, 0, dtFloat32Vector, false, false, 0);
    // Records a failure when the compare returns normally; without it a missing exception would go
    // unnoticed.
    ADD_FAILURE() << "compared";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid compare type");
  }
  // A text against a vector field: the vector's text, case ignored.
  const std::u16string text = Utf8Decode(one.vector->GetAsString());
  EXPECT_EQ(d.CompareFieldValue(text.c_str(), static_cast<int32_t>(text.size()), dtWideString, one.bytes, 0,
                                dtFloat32Vector, false, false, 0),
            0);
}
