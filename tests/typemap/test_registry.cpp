// The type registry, map rules, the converter dictionaries and the
// registrations of the generic and the MySQL managers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "TypeMapEnvironment.h"
#include "memdata/MemData.h"
#include "typemap/MyDataTypeMap.h"
#include "typemap/ZqDataConverters.h"
#include "typemap/ZqDataTypeMap.h"

using namespace zq;

namespace {

// Initialising this variable registers the environment during static initialisation, before the
// tests run. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const kRegistryEnv = ::testing::AddGlobalTestEnvironment(new zqtest::TypeMapEnvironment);

// Runs fn and turns a thrown Exception into "ClassName: Message", so one string comparison checks
// both the dynamic class and the text. Catching by const reference keeps the derived object
// intact. An exception of an unrelated type is not caught and fails the calling test.
template <class Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  // Reached when fn returns normally. The text differs from each expected error, so a missing
  // throw shows up as a failed comparison.
  return "no error";
}

TEST(ConvertContract, StatusMessagesInOrder) {
  // Indexed by the numeric value of the status, so the position of each text matters as much as
  // its wording. Index 0 is the success status, whose message is empty even though a value is
  // passed in.
  const char* expected[] = {"",
                            "Binary value is too long: v",
                            "String value is too long: v",
                            "Date or time value was truncated: v",
                            "Fractional part was truncated: v",
                            "Invalid binary value: v",
                            "Invalid blob value: v",
                            "Value can't be converted: v",
                            "v has invalid scale",
                            "Value is too long: v",
                            "Value is out of range: v",
                            "v is an invalid boolean value",
                            "v is an invalid GUID value",
                            "v is an invalid Interval value",
                            "v is an invalid date or time value",
                            "v is an invalid SQLTimeStamp value",
                            "v is an invalid integer value",
                            "v is an invalid numeric value"};
  // Must be an ASSERT: the loop below uses the constant as its bound, and a value above 18 would
  // read past the end of the array.
  ASSERT_EQ(kConvertStatusCount, 18);
  EXPECT_EQ(int(csInvalidNumericValue), 17);
  for (int i = 0; i < kConvertStatusCount; ++i)
    EXPECT_EQ(ConvertStatusMessage(TConvertStatus(i), "v"), expected[i]) << i;
}

TEST(ConvertContract, DataMappingErrorText) {
  EDataMappingError e("PRICE", csValueOutOfRange, "300");
  // The field name comes first, then a CR LF pair, then the ordinary status message with the value
  // filled in.
  EXPECT_EQ(e.Message(), "Field: PRICE\r\nValue is out of range: 300");
  EXPECT_STREQ(e.ClassName(), "EDataMappingError");
  // Binding to the base reference compiles only while EDataMappingError derives publicly from
  // EDataTypeMappingError, which handlers catching the base depend on.
  const EDataTypeMappingError& base = e;
  EXPECT_EQ(base.Message(), e.Message());
}

// Halving rounds down, so 7 gives 3. The negative case works on the bit pattern: -2 is 0xFFFFFFFE,
// and shifting that right by one gives 0x7FFFFFFF instead of -1.
TEST(ConvertContract, SizeConverters) {
  EXPECT_EQ(TSizeConverters::HalfSize(7), 3);
  EXPECT_EQ(TSizeConverters::DoubleSize(7), 14);
  // The result does not follow the argument: 123 gives 38 here, and the manager test gets 38 from
  // a length of 5.
  EXPECT_EQ(TSizeConverters::GuidSize(123), 38);
  EXPECT_EQ(TSizeConverters::ZeroSize(9), 0);
  EXPECT_EQ(TSizeConverters::CopySize(9), 9);
  // Unsigned halving: a negative length is treated as its 32-bit pattern.
  EXPECT_EQ(TSizeConverters::HalfSize(-2), 0x7FFFFFFF);
}

// Adding a known number again returns the existing entry and drops the new name and flags. A
// caller must therefore read the returned object and not assume that its own arguments were
// stored.
TEST(DBTypeInfos, FirstRegistrationWins) {
  TDBTypeInfos infos;
  TDBTypeInfo* a = infos.Add(900, "First", true, false);
  TDBTypeInfo* b = infos.Add(900, "Second", false, true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(infos.Count(), 1);
  EXPECT_EQ(b->Name, "First");
  EXPECT_TRUE(b->LengthAllowed);
  EXPECT_FALSE(b->ScaleAllowed);
  EXPECT_EQ(infos.FindTypeInfo(901), nullptr);
}

// Checks the registration order as well as the content. The order is not numeric: 231 stands
// between 224 and 225, for example, so sorting the registrations by number would break this test.
TEST(DBTypeInfos, MySqlTypesRegisteredInOrder) {
  TDBTypeInfos& infos = DBTypeInfos();
  const std::vector<std::pair<uint16_t, std::string>> expected = {
      {201, "Bit"},         {202, "Tinyint"},           {203, "Tinyint Unsigned"}, {204, "Smallint"},
      {205, "Smallint Unsigned"}, {206, "Mediumint"},   {207, "Mediumint Unsigned"}, {208, "Integer"},
      {209, "Integer Unsigned"},  {210, "Bigint"},      {211, "Bigint Unsigned"},  {212, "Float"},
      {213, "Double"},      {214, "Decimal"},           {215, "Date"},             {216, "Time"},
      {217, "Datetime"},    {218, "Timestamp"},         {219, "Year"},             {220, "Char"},
      {221, "Varchar"},     {222, "Binary"},            {223, "Varbinary"},        {224, "TinyBlob"},
      {231, "MediumBlob"},  {225, "Blob"},              {230, "LongBlob"},         {226, "TinyText"},
      {233, "MediumText"},  {227, "Text"},              {232, "LongText"},         {228, "Enum"},
      {229, "Set"},         {234, "JSON"},              {236, "Vector"}};
  // Stops the test on a wrong count, because the loop indexes infos up to the expected size.
  ASSERT_EQ(infos.Count(), int(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(infos[int(i)]->DBType, expected[i].first);
    EXPECT_EQ(infos[int(i)]->Name, expected[i].second);
  }
  // The numbers have a gap between 234 and 236, and a lookup inside the gap gives null, not a
  // neighbouring entry.
  EXPECT_EQ(infos.FindTypeInfo(235), nullptr);
  EXPECT_TRUE(infos.FindTypeInfo(214)->ScaleAllowed);
  EXPECT_TRUE(infos.FindTypeInfo(218)->LengthAllowed);
  EXPECT_FALSE(infos.FindTypeInfo(204)->LengthAllowed);
}

TEST(DBTypeInfos, CheckTypeMappingMessages) {
  // In the cases -1 means "not given", so a scale of 0 counts as given and is refused for Tinyint.
  // One bound is enough to trigger the length check, as in {204, 1, -1}. With both length and
  // scale present, {204, 1, 2, 0, 0} reports the length. Type 0 is an error only when noName is
  // true; with a field name, even its length and scale bounds pass.
  const TDBTypeInfos& infos = DBTypeInfos();
  struct Case {
    uint16_t type;
    int32_t lmin, lmax, smin, smax;
    bool noName;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {0, -1, -1, -1, -1, true, "Database type is not defined"},
      {0, 5, 7, 1, 1, false, nullptr},
      {999, -1, -1, -1, -1, true, "Unsupported database type: 999"},
      {204, 1, -1, -1, -1, true, "Length can't be specified for the \"Smallint\" database type"},
      {204, -1, -1, -1, -1, true, nullptr},
      {202, -1, -1, 0, 0, true, "Scale can't be specified for the \"Tinyint\" database type"},
      {204, 1, 2, 0, 0, true, "Length can't be specified for the \"Smallint\" database type"},
      {214, 1, 10, 0, 2, true, nullptr},
  };
  for (const Case& c : cases) {
    // The error comes back as an object and is not thrown, so the caller decides whether to raise
    // it. Null means the mapping is accepted.
    auto e = infos.CheckTypeMapping(c.type, c.lmin, c.lmax, c.smin, c.smax, c.noName);
    if (!c.message) {
      EXPECT_EQ(e, nullptr) << c.type;
    } else {
      ASSERT_NE(e, nullptr) << c.type;
      EXPECT_EQ(e->Message(), c.message);
      EXPECT_STREQ(e->ClassName(), "EInvalidDBTypeMapping");
    }
  }
}

// AddRule validates before it stores: both refused calls leave the collection empty. An empty
// format on a date or time rule is replaced by the manager's default for that kind of field, while
// an explicit format is kept.
TEST(MapRules, AddRuleChecksAndDefaults) {
  TMyMapRules rules;
  EXPECT_EQ(ErrorOf([&] { rules.AddRule("", 0, -1, -1, -1, -1, dtInt32, -1, -1, true, ""); }),
            "EInvalidDBTypeMapping: Database type is not defined");
  EXPECT_EQ(ErrorOf([&] { rules.AddRule("", 999, -1, -1, -1, -1, dtInt32, -1, -1, true, ""); }),
            "EInvalidDBTypeMapping: Unsupported database type: 999");
  EXPECT_EQ(rules.Count(), 0);

  EXPECT_EQ(rules.AddRule("", myDate, -1, -1, -1, -1, dtDate, -1, -1, true, "")->Format, "YYYY-MM-DD");
  EXPECT_EQ(rules.AddRule("", myTime, -1, -1, -1, -1, dtTime, -1, -1, true, "")->Format, "HH:NN:SS");
  for (uint16_t t : {dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset})
    EXPECT_EQ(rules.AddRule("", myDateTime, -1, -1, -1, -1, t, -1, -1, true, "")->Format, "YYYY-MM-DD HH:NN:SS");
  // Integer rules get no default, so the empty format stays empty.
  EXPECT_EQ(rules.AddRule("", myInt, -1, -1, -1, -1, dtInt64, -1, -1, true, "")->Format, "");
  EXPECT_EQ(rules.AddRule("", myDate, -1, -1, -1, -1, dtDate, -1, -1, false, "DD.MM.YYYY")->Format, "DD.MM.YYYY");
  // Seven successful calls: one date, one time, three date-time kinds, one integer and one date
  // with its own format. The two failures at the top add nothing.
  EXPECT_EQ(rules.Count(), 7);

  // The generic collection has no manager: date rules need one for their format.
  TZqMapRules generic;
  EXPECT_EQ(ErrorOf([&] { generic.AddRule("", myDate, -1, -1, -1, -1, dtDate, -1, -1, true, ""); }),
            "Exception: The TZqMapRules.GetConverterManager function must be overriden");
  // The failure happens while the default format is being looked up, and no half-initialised rule
  // may stay behind. The integer rule after it succeeds because it needs no manager.
  EXPECT_EQ(generic.Count(), 0);
  EXPECT_NE(generic.AddRule("", myInt, -1, -1, -1, -1, dtInt64, -1, -1, true, ""), nullptr);
}

// Covers both lookups on one collection. Collection order decides between several matching rules,
// so the results below depend on the order of the three AddRule calls and on the later Move.
TEST(MapRules, LookupOrderAndRanges) {
  TMyMapRules rules;
  TZqMapRule* byType = rules.AddRule("", myVarchar, 1, 4, -1, -1, dtString, -1, -1, true, "");
  // Type 0 leaves the database type open, so this rule matches "price" for both myInt and
  // myDecimal.
  TZqMapRule* any = rules.AddRule("price", 0, -1, -1, -1, -1, dtFloat, -1, -1, true, "");
  TZqMapRule* second = rules.AddRule("PRICE", myDecimal, -1, -1, -1, -1, dtString, -1, -1, true, "");
  // Range test, and -1 skips it.
  for (int len : {1, 4, -1}) EXPECT_EQ(rules.FindRuleByDBType(myVarchar, len, -1), byType) << len;
  // The range 1 to 4 includes both ends; 5 and 0 lie just outside it. Only -1 switches the test
  // off, so a length of 0 is compared like any other.
  EXPECT_EQ(rules.FindRuleByDBType(myVarchar, 5, -1), nullptr);
  EXPECT_EQ(rules.FindRuleByDBType(myVarchar, 0, -1), nullptr);
  // A rule naming a field is still found by its DB type.
  EXPECT_EQ(rules.FindRuleByDBType(myDecimal, 10, 2), second);
  // Names compare without case; the lower index wins; moved to 0 it wins.
  EXPECT_EQ(rules.FindRuleByFieldName("PRICE", myInt, -1, -1), any);
  // Both named rules fit a myDecimal column here. The one added first wins, although the second
  // names the type explicitly.
  EXPECT_EQ(rules.FindRuleByFieldName("Price", myDecimal, 8, 2), any);
  // IndexOf is taken at the time of the call, since a stored index goes stale once rules move.
  // After the move the specific rule precedes the open one, and the same query returns it.
  rules.Move(rules.IndexOf(second), 0);
  EXPECT_EQ(rules.FindRuleByFieldName("price", myDecimal, 8, 2), second);
  // The DB type of a named rule must match when given.
  EXPECT_EQ(rules.FindRuleByFieldName("price", myInt, -1, -1), any);
  EXPECT_EQ(rules.FindRuleByFieldName("other", myInt, -1, -1), nullptr);
}

TEST(MapRules, AssignCopiesFieldTypeOnlyBetweenZqRules) {
  TZqMapRule a;
  a.FieldName = "x";
  a.DBType = myInt;
  a.FieldType = dtInt64;
  a.Format = "f";
  a.IgnoreErrors = true;
  TZqMapRule b;
  b.Assign(a);
  EXPECT_EQ(b.FieldName, "x");
  EXPECT_EQ(b.FieldType, dtInt64);
  EXPECT_TRUE(b.IgnoreErrors);
  // Assigning to a plain TMapRule has to accept the derived source and still carry over the common
  // fields, such as DBType and Format.
  TMapRule plain;
  plain.Assign(a);
  EXPECT_EQ(plain.DBType, myInt);
  EXPECT_EQ(plain.Format, "f");
}

// Pins exact hash values, so a change to the hash arithmetic is noticed. The loops try 43 by 28
// combinations, including 0 with 0, and none may hash to 0. The largest key pair must stay above
// zero too, which a result wrapping to a negative number would fail.
TEST(Dictionary, HashCodes) {
  EXPECT_EQ(ConverterHashCode(0, 0), 43);
  EXPECT_EQ(ConverterHashCode(26, 7), 108710);
  for (uint32_t a = 0; a < 300; a += 7)
    for (uint32_t b = 0; b < 300; b += 11) EXPECT_NE(ConverterHashCode(uint16_t(a), uint16_t(b)), 0);
  EXPECT_GT(ConverterHashCode(0xFFFF, 0xFFFF), 0);
}

// The table columns are the expected entry count, the resulting slot count and the fill limit,
// which is half the slots. The numbers fit taking three halves of the expected count, rounded
// down, and going up to a power of two: 5 gives 7 and then 8 slots, 7 gives 10 and then 16.
TEST(Dictionary, Capacities) {
  struct Case {
    int expected, capacity, threshold;
  } cases[] = {{256, 512, 256}, {1024, 2048, 1024}, {5, 8, 4}, {0, 0, 0}, {3, 4, 2}, {4, 8, 4}, {7, 16, 8}};
  for (const Case& c : cases) {
    TOnDemandConverterDictionary d(c.expected);
    EXPECT_EQ(d.Capacity(), c.capacity) << c.expected;
    EXPECT_EQ(d.GrowThreshold(), c.threshold) << c.expected;
  }
  EXPECT_EQ(ErrorOf([] { TOnDemandConverterDictionary d(-1); }),
            "EDataTypeMappingError: List capacity out of bounds");
  TOnDemandConverterDictionary empty(0);
  // Fills in just the two key fields. The converter pointers play no part in whether an entry is a
  // duplicate.
  auto pair = [](uint16_t s, uint16_t d) {
    auto c = std::make_unique<TOnDemandConverter>();
    c->SourceType = s;
    c->DestType = d;
    return c;
  };
  // A dictionary created for zero entries has no slots, so the first Add has to allocate before it
  // can place anything.
  empty.Add(pair(dtInt8, dtInt16));
  EXPECT_EQ(empty.Capacity(), 4);
  EXPECT_EQ(empty.Count(), 1);
  EXPECT_EQ(ErrorOf([&] { empty.Add(pair(dtInt8, dtInt16)); }),
            "EDataTypeMappingError: List does not allow duplicates");
  // A refused duplicate must leave the count alone. The entry passed in was moved into Add, so the
  // caller no longer holds it.
  EXPECT_EQ(empty.Count(), 1);
  // One entry is present, so a capacity of 0 would lose it and is rejected.
  EXPECT_EQ(ErrorOf([&] { empty.SetCapacity(0); }), "EDataTypeMappingError: List capacity out of bounds");
}

// Inserts 560 keys, 40 sources by 14 targets, starting from no slots, so the table has to be
// rebuilt several times. Each rebuild must place the existing entries again, because their
// positions depend on the table size.
TEST(Dictionary, GrowingKeepsEveryEntry) {
  TOnDemandConverterDictionary d(0);
  std::vector<std::pair<uint16_t, uint16_t>> keys;
  for (uint16_t s = 0; s < 40; ++s)
    for (uint16_t t = 0; t < 40; t += 3) keys.emplace_back(s, t);
  for (auto [s, t] : keys) {
    auto c = std::make_unique<TOnDemandConverter>();
    c->SourceType = s;
    c->DestType = t;
    d.Add(std::move(c));
    // Holds after each single Add, not just at the end. At least half the slots stay free, which
    // keeps a search for an absent key able to stop at an empty one.
    EXPECT_LE(d.Count(), d.Capacity() / 2);
  }
  EXPECT_EQ(d.Count(), int(keys.size()));
  for (auto [s, t] : keys) {
    TOnDemandConverter* c = d.Find(s, t);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SourceType, s);
    EXPECT_EQ(c->DestType, t);
  }
  // No source 41 was inserted, so this search has to end with null and neither loop nor return a
  // colliding entry.
  EXPECT_EQ(d.Find(41, 0), nullptr);
  d.SetCapacity(d.Count());  // shrinking to the count keeps a free slot
  for (auto [s, t] : keys) EXPECT_NE(d.Find(s, t), nullptr);
}

// A fetch entry is keyed by database type, field type and four range bounds. The entries here
// share both types, so the ranges alone tell them apart. A bound of -1 in an entry leaves that
// side open, and -1 in a query skips the test for that dimension.
TEST(Dictionary, FetchRangesAndDuplicates) {
  TFetchConverterDictionary d(8);
  auto entry = [](int32_t lmin, int32_t lmax, int32_t smin, int32_t smax, uint16_t storage) {
    auto c = std::make_unique<TFetchConverter>();
    c->DBType = 201;
    c->FieldType = dtBool;
    c->DBLengthMin = lmin;
    c->DBLengthMax = lmax;
    c->DBScaleMin = smin;
    c->DBScaleMax = smax;
    c->StorageType = storage;
    return c;
  };
  d.Add(entry(1, 8, -1, -1, dtUInt16));
  d.Add(entry(9, 32, 0, 0, dtUInt32));
  EXPECT_EQ(d.Find(201, 20, 0, dtBool)->StorageType, dtUInt32);
  // Length 5 falls in 1 to 8, and the open scale bounds of that entry accept 3.
  EXPECT_EQ(d.Find(201, 5, 3, dtBool)->StorageType, dtUInt16);
  // With the length unknown both entries remain candidates; scale 3 then rules out the second,
  // whose scale range is 0 to 0.
  EXPECT_EQ(d.Find(201, -1, 3, dtBool)->StorageType, dtUInt16);
  EXPECT_EQ(d.Find(201, 40, -1, dtBool), nullptr);
  // Length 20 fits the second entry, but scale 1 does not. Both dimensions have to match.
  EXPECT_EQ(d.Find(201, 20, 1, dtBool), nullptr);
  EXPECT_EQ(d.Find(201, 20, -1, dtBool)->StorageType, dtUInt32);
  EXPECT_EQ(d.Find(201, 5, -1, dtInt8), nullptr);
  // The storage type differs from the stored entry, yet this is still a duplicate: it is the
  // result of a lookup, not part of the key.
  EXPECT_EQ(ErrorOf([&] { d.Add(entry(9, 32, 0, 0, dtInt64)); }),
            "EDataTypeMappingError: List does not allow duplicates");
  // Overlapping ranges are accepted, since only identical bounds count as duplicates. A query such
  // as length 20, scale 0 now fits two entries.
  d.Add(entry(9, 32, 0, 1, dtInt64));  // one bound differs: a new entry
  EXPECT_EQ(d.Count(), 3);
}

// Checks the pair list by its overall shape. Equal set and list sizes prove that no pair occurs
// twice, which matters because the manager's dictionary refuses duplicates.
TEST(GenericPairs, TableShape) {
  const auto& pairs = GenericOnDemandPairs();
  EXPECT_EQ(pairs.size(), 756u);
  std::set<std::pair<uint16_t, uint16_t>> set(pairs.begin(), pairs.end());
  EXPECT_EQ(set.size(), pairs.size());
  std::map<uint16_t, int> perSource;
  // Counts pairs whose reverse direction is not in the list. Adding or removing one direction of a
  // conversion changes this number as well as the total.
  int unmirrored = 0;
  for (auto [s, d] : pairs) {
    ++perSource[s];
    if (!set.count({d, s})) ++unmirrored;
    if (d == dtExtBytes) {
      EXPECT_TRUE(s == dtMemo || s == dtWideMemo || s == dtBytes || s == dtVarBytes || s == dtExtBytes ||
                  s == dtExtVarBytes);
    }
  }
  EXPECT_EQ(unmirrored, 102);
  const std::map<uint16_t, int> counts = {
      {dtBool, 22}, {dtInt8, 22},   {dtUInt64, 22},  {dtSingle, 22},       {dtCurrency, 22},
      {dtBCD, 23},  {dtFMTBCD, 23}, {dtDate, 11},    {dtTime, 11},         {dtDateTime, 12},
      {dtSQLTimeStamp, 11},         {dtSQLTimeStampOffset, 11},            {dtString, 31},
      {dtExtWideString, 31},        {dtMemo, 29},    {dtWideMemo, 29},     {dtBlob, 30},
      {dtBytes, 31},                {dtExtBytes, 31}, {dtVariant, 25},     {dtGuid, 7}};
  // The map's operator[] yields 0 for a source without pairs, so a missing type fails the
  // comparison instead of being skipped.
  for (auto [s, n] : counts) EXPECT_EQ(perSource[s], n) << s;
}

TEST(GenericPairs, ManagerRegistration) {
  TConverterManager m;
  EXPECT_EQ(m.OnDemandConverters->Count(), 756);
  // These are the slots that an expected count of 1024 produces. The fill limit is then 1024, so
  // the 756 pairs fit without a rebuild.
  EXPECT_EQ(m.OnDemandConverters->Capacity(), 2048);
  EXPECT_EQ(m.FetchConverters->Count(), 0);
  EXPECT_EQ(m.GetDefaultDateFormat(), "");
  for (auto [s, d] : GenericOnDemandPairs()) {
    TOnDemandConverter* c = m.GetOnDemandConverter(s, d);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->GetConverter, nullptr);
    EXPECT_NE(c->PutConverter, nullptr);
  }
  // The relation is not symmetric: dtBlob to dtMemo is registered, as checked further down, but
  // the reverse pair is not.
  EXPECT_EQ(m.GetOnDemandConverter(dtMemo, dtBlob), nullptr);
  EXPECT_EQ(m.GetOnDemandConverter(dtGuid, dtGuid), nullptr);

  TOnDemandConverter* guid = m.GetOnDemandConverter(dtString, dtGuid);
  ASSERT_NE(guid->LengthConverter, nullptr);
  EXPECT_EQ(guid->LengthConverter(5), 38);
  EXPECT_EQ(guid->ScaleConverter, nullptr);

  // Expected size functions per pair, where null means the pair has none. Wide text to bytes
  // doubles the length, so 10 characters become 20 bytes, and bytes to wide text halves it again.
  // Conversions to dtBCD differ by source: dtInt32 gets ZeroSize, while dtMemo and dtVariant get
  // no function at all.
  struct SizeCase {
    uint16_t s, d;
    TSizeConvertFunc length, scale;
  } sizes[] = {
      {dtInt32, dtBCD, &TSizeConverters::ZeroSize, &TSizeConverters::ZeroSize},
      {dtExtVarBytes, dtFMTBCD, &TSizeConverters::ZeroSize, &TSizeConverters::ZeroSize},
      {dtBCD, dtFMTBCD, &TSizeConverters::CopySize, &TSizeConverters::CopySize},
      {dtMemo, dtBCD, nullptr, nullptr},
      {dtVariant, dtBCD, nullptr, nullptr},
      {dtString, dtVarBytes, &TSizeConverters::CopySize, nullptr},
      {dtWideString, dtBytes, &TSizeConverters::DoubleSize, nullptr},
      {dtExtWideString, dtString, &TSizeConverters::CopySize, nullptr},
      {dtBytes, dtWideString, &TSizeConverters::HalfSize, nullptr},
      {dtExtBytes, dtExtBytes, &TSizeConverters::CopySize, nullptr},
      {dtGuid, dtExtVarBytes, &TSizeConverters::GuidSize, nullptr},
      {dtInt32, dtString, nullptr, nullptr},
      {dtString, dtMemo, nullptr, nullptr},
  };
  for (const SizeCase& c : sizes) {
    TOnDemandConverter* p = m.GetOnDemandConverter(c.s, c.d);
    ASSERT_NE(p, nullptr) << c.s << "->" << c.d;
    EXPECT_EQ(p->LengthConverter, c.length) << c.s << "->" << c.d;
    EXPECT_EQ(p->ScaleConverter, c.scale) << c.s << "->" << c.d;
  }

  // The shared converters of the table.
  EXPECT_EQ(m.GetOnDemandConverter(dtFloat, dtCurrency)->GetConverter, &TDataConverters::FloatCurrencyCopy);
  EXPECT_EQ(m.GetOnDemandConverter(dtCurrency, dtFloat)->PutConverter, &TDataConverters::FloatCurrencyCopy);
  // Get and put share one function for these four pairs, so the same converter must work in both
  // directions.
  for (auto [s, d] : {std::pair{dtBlob, dtMemo}, {dtBlob, dtWideMemo}, {dtMemo, dtWideMemo}, {dtWideMemo, dtMemo}}) {
    EXPECT_EQ(m.GetOnDemandConverter(s, d)->GetConverter, &TDataConverters::CopyBlobRef);
    EXPECT_EQ(m.GetOnDemandConverter(s, d)->PutConverter, &TDataConverters::CopyBlobRef);
  }
}

// Uses its own manager, because the added pair would otherwise change the count that the MySQL
// manager test checks on the shared object.
TEST(GenericPairs, SecondRegistrationIsRefused) {
  TConverterManager m;
  EXPECT_EQ(ErrorOf([&] {
              m.AddOnDemandConverter(dtInt8, dtInt16, &TDataConverters::NoConverter, &TDataConverters::NoConverter);
            }),
            "EDataTypeMappingError: List does not allow duplicates");
  EXPECT_EQ(m.OnDemandConverters->Count(), 756);
  // This pair is not among the generic ones, so the first call succeeds and the second is refused.
  // Pairs added later are thus protected in the same way as those from the constructor.
  m.AddOnDemandConverter(dtTimeOfDay, dtString, &TDataConverters::NoConverter, &TDataConverters::NoConverter);
  EXPECT_EQ(ErrorOf([&] {
              m.AddOnDemandConverter(dtTimeOfDay, dtString, &TDataConverters::NoConverter,
                                     &TDataConverters::NoConverter);
            }),
            "EDataTypeMappingError: List does not allow duplicates");
  EXPECT_EQ(m.OnDemandConverters->Count(), 757);
}

TEST(MyManager, FetchConverters) {
  TMyConverterManager& m = MyConverterManager();
  EXPECT_EQ(m.FetchConverters->Count(), 160);
  EXPECT_EQ(m.OnDemandConverters->Count(), 756 + 12);  // generic pairs and the vector pairs
  EXPECT_EQ(m.GetDefaultDateFormat(), "YYYY-MM-DD");
  EXPECT_EQ(m.GetDefaultTimeFormat(), "HH:NN:SS");
  EXPECT_EQ(m.GetDefaultDateTimeFormat(), "YYYY-MM-DD HH:NN:SS");
  // Walks the length limits where the storage type changes: Bit uses dtUInt16 up to length 8,
  // dtUInt32 from 9, dtInt64 at 64 and nothing at 65. For Decimal the scale matters too: (4, 0)
  // read as dtInt32 is stored as dtInt16, (30, 0) as dtInt64, while (8, 2) has no integer route.
  struct Case {
    uint16_t db;
    int32_t len, scale;
    uint16_t field;
    uint16_t storage;  // 0: no fetch converter
  } cases[] = {
      {myBit, 1, -1, dtBool, dtUInt16},         {myBit, 8, -1, dtInt64, dtUInt16},
      {myBit, 9, -1, dtInt32, dtUInt32},        {myBit, 64, -1, dtInt16, dtInt64},
      {myBit, 65, -1, dtInt16, 0},              {myBit, -1, -1, dtBool, dtUInt16},
      {myTiny, 1, -1, dtBool, dtInt8},          {myTiny, 6, -1, dtBool, dtInt16},
      {myTiny, 4, 0, dtUInt32, dtInt8},         {myTinyUnsigned, 3, -1, dtInt64, dtUInt8},
      {myTinyUnsigned, 4, -1, dtInt64, dtUInt16}, {myMediumUnsigned, 8, -1, dtUInt32, dtUInt32},
      {myMediumUnsigned, 8, -1, dtInt32, 0},    {myBigint, 9, -1, dtInt8, dtInt32},
      {myBigint, 20, -1, dtInt64, dtInt64},     {myBigint, 21, -1, dtInt64, 0},
      {myBigint, 5, -1, dtBool, 0},             {myBigintUnsigned, 20, -1, dtUInt32, dtInt64},
      {myBigintUnsigned, 20, -1, dtFMTBCD, dtFMTBCD}, {myBigintUnsigned, 20, -1, dtString, dtString},
      {myDecimal, 4, 0, dtInt32, dtInt16},      {myDecimal, 9, 0, dtInt32, dtInt32},
      {myDecimal, 30, 0, dtInt32, dtInt64},     {myDecimal, 8, 2, dtInt32, 0},
      {myDecimal, 8, 2, dtFloat, dtFloat},      {myDecimal, 8, 2, dtBCD, dtBCD},
      {myDecimal, 65, 30, dtFMTBCD, dtFMTBCD},  {myTime, 10, 6, dtDate, dtDateTime},
      {myTime, 10, 6, dtVarBytes, dtDateTime},  {myTime, 10, 6, dtString, 0},
      {myChar, 10, -1, dtBytes, dtVarBytes},    {myChar, 10, -1, dtFixedString, dtString},
      {myChar, 10, -1, dtFixedWideString, dtWideString}, {myVarchar, 10, -1, dtVarBytes, dtVarBytes},
      {myVarchar, 10, -1, dtWideString, dtWideString}, {myVarchar, 10, -1, dtFixedString, 0},
      {myBinary, 16, -1, dtString, dtString},   {myVarbinary, 16, -1, dtBytes, dtBytes},
      {myEnum, 3, -1, dtWideString, dtWideString}, {mySet, 3, -1, dtString, dtString},
      {myTinyBlob, -1, -1, dtString, dtMemo},   {myLongText, -1, -1, dtWideString, dtWideMemo},
      {myJSON, -1, -1, dtMemo, dtMemo},         {myText, -1, -1, dtWideMemo, dtWideMemo},
      {myInt, 11, -1, dtInt64, 0},              {myDate, -1, -1, dtString, 0},
      {myVector, -1, -1, dtString, 0},
  };
  for (const Case& c : cases) {
    TFetchConverter* f = m.GetFetchConverter(c.db, c.len, c.scale, c.field);
    if (c.storage == 0) {
      EXPECT_EQ(f, nullptr) << c.db << " " << c.len << " " << c.field;
    } else {
      ASSERT_NE(f, nullptr) << c.db << " " << c.len << " " << c.field;
      EXPECT_EQ(f->StorageType, c.storage) << c.db << " " << c.len << " " << c.field;
    }
  }
  // Works on the shared manager, so the refusal also matters for the other tests: a successful add
  // would leave an extra converter behind.
  EXPECT_EQ(ErrorOf([&] { m.AddFetchConverter(myTime, dtDate, dtDateTime); }),
            "EDataTypeMappingError: List does not allow duplicates");
}

// Each row feeds one column description through GetDBType. Protocol 252 is split by length: up to
// 255 gives 224, up to 65535 gives 225, up to 16777215 gives 231, and anything longer 230. Lengths
// are unsigned, so 4294967295 takes the longest type and is not read as -1.
TEST(MyManager, GetDBTypeTable) {
  struct Case {
    uint16_t protocol;
    uint32_t length, flags;
    uint16_t charset;
    // When false, the charset no longer turns a blob into text: protocol 249 with flags 0x90 and
    // charset 8 gives 226 with true but 224 with false.
    bool charsets;
    // The number of the registered type; 0 marks protocol codes that have no mapping.
    uint16_t expected;
  } cases[] = {
      {0, 10, 0, 63, true, 214},       {246, 10, 0, 63, true, 214},     {1, 3, 0x20, 63, true, 203},
      {1, 4, 0, 63, true, 202},        {2, 5, 0x20, 63, true, 205},     {2, 6, 0, 63, true, 204},
      {3, 10, 0x20, 63, true, 209},    {3, 11, 0, 63, true, 208},       {8, 20, 0x20, 63, true, 211},
      {8, 20, 0, 63, true, 210},       {9, 8, 0x20, 63, true, 207},     {9, 9, 0, 63, true, 206},
      {4, 12, 0, 63, true, 212},       {5, 22, 0, 63, true, 213},       {6, 0, 0, 63, true, 221},
      {7, 19, 0, 63, true, 218},       {10, 10, 0, 63, true, 215},      {14, 10, 0, 63, true, 215},
      {11, 10, 0, 63, true, 216},      {12, 19, 0, 63, true, 217},      {13, 4, 0, 63, true, 219},
      {16, 12, 0x20, 63, true, 201},   {15, 10, 0x80, 63, true, 223},   {253, 10, 0x80, 63, true, 223},
      {253, 10, 0x80, 8, true, 221},   {253, 10, 0, 63, true, 221},     {254, 10, 0x80, 63, true, 222},
      {254, 10, 0x80, 33, true, 220},  {254, 10, 0x180, 33, true, 228}, {254, 10, 0x880, 33, true, 229},
      {254, 10, 0x100, 63, true, 228}, {254, 10, 0x800, 8, true, 229},  {247, 1, 0, 8, true, 228},
      {248, 1, 0, 8, true, 229},       {245, 0, 0, 63, true, 234},      {242, 0, 0, 63, true, 236},
      {249, 255, 0x90, 63, true, 224}, {249, 255, 0x10, 8, true, 226},  {249, 255, 0x90, 8, true, 226},
      {249, 255, 0x90, 8, false, 224}, {250, 0, 0x90, 63, true, 231},   {250, 0, 0x10, 33, true, 233},
      {251, 0, 0x90, 63, true, 230},   {251, 0, 0x10, 33, true, 232},   {252, 255, 0x90, 63, true, 224},
      {252, 256, 0x90, 63, true, 225}, {252, 65535, 0x90, 63, true, 225}, {252, 65536, 0x90, 63, true, 231},
      {252, 16777215, 0x90, 63, true, 231}, {252, 16777216, 0x90, 63, true, 230},
      {252, 255, 0x10, 33, true, 226}, {252, 256, 0x10, 33, true, 227}, {252, 65536, 0x10, 33, true, 233},
      {252, 16777216, 0x10, 33, true, 232}, {252, 4294967295u, 0x90, 63, true, 230},
      {255, 4294967295u, 0x90, 63, true, 230}, {252, 300, 0x90, 8, false, 225},
      {17, 0, 0, 63, true, 0},         {243, 0, 0, 63, true, 0},        {244, 0, 0, 63, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMyConverterManager::GetDBType(c.protocol, c.length, c.flags, c.charset, c.charsets), c.expected)
        << "protocol " << c.protocol << " length " << c.length << " flags " << c.flags << " charset "
        << c.charset;
  // Compiles only while GetDBType can be evaluated as a constant expression, and ties the literal
  // numbers of the table to the named constants.
  static_assert(TMyConverterManager::GetDBType(1, 3, 0x20, 63, true) == myTinyUnsigned);
}

TEST(MyManager, RulesAnswerTheMySqlManager) {
  TMyMapRules rules;
  // Compares addresses, because the rules must hand out the shared manager itself and not an equal
  // copy.
  EXPECT_EQ(&rules.GetConverterManager(), &MyConverterManager());
  // A Tinyint(1) column asked for as dtBool is stored as dtInt8 and read
  // through the (dtInt8, dtBool) pair.
  TZqMapRule* rule = rules.AddRule("", myTiny, -1, -1, -1, -1, dtBool, -1, -1, true, "");
  // The rule sets no length limits, so the column's own length selects the storage. With length 6
  // in place of 1, the same field type would be stored as dtInt16.
  TFetchConverter* f = rules.GetConverterManager().GetFetchConverter(myTiny, 1, -1, rule->FieldType);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->StorageType, dtInt8);
  // The second half of the route: a fetch converter is of use only if a pair leads from its
  // storage type to the requested field type.
  EXPECT_NE(rules.GetConverterManager().GetOnDemandConverter(f->StorageType, rule->FieldType), nullptr);
}

// Repeated initialisation must keep the same objects, since pointers and references taken earlier
// would otherwise dangle. The unchanged count of 35 shows that the types are not registered twice.
TEST(Startup, SecondInitKeepsObjects) {
  TDBTypeInfos* infos = &DBTypeInfos();
  TMyConverterManager* m = &MyConverterManager();
  InitDataTypeMap();
  InitMyDataTypeMap();
  EXPECT_EQ(&DBTypeInfos(), infos);
  EXPECT_EQ(&MyConverterManager(), m);
  EXPECT_EQ(DBTypeInfos().Count(), 35);
}

}  // namespace

namespace {

// The three stand as markers whose addresses are compared; this test does not call them. Their
// different return values keep the bodies distinct, so a linker that folds identical functions
// cannot give two of them the same address.
TConvertStatus FakeA(TConvertInfo&) { return csSuccess; }
TConvertStatus FakeB(TConvertInfo&) { return csDataTruncated; }
TConvertStatus FakeC(TConvertInfo&) { return csValueOverflow; }

// Resolve takes the source and target of the actual conversion, and the role says which side of a
// registered pair asks for it. A put converter of (dtBCD, dtCurrency) is therefore looked up as
// dtCurrency to dtBCD.
TEST(Catalog, RolesAndCurrency) {
  TConverterCatalog c;
  using R = TConverterCatalog::TRole;
  c.Set(dtFloat, dtBCD, &FakeA);
  c.SetCurrencyToBCD(&FakeB);
  c.Set(dtString, dtFloat, &FakeC);
  // The get role of (dtCurrency, dtBCD) has its own converter; the put role
  // of (dtBCD, dtCurrency) converts the currency as a float.
  EXPECT_EQ(c.Resolve(dtCurrency, dtBCD, R::Get), &FakeB);
  EXPECT_EQ(c.Resolve(dtCurrency, dtBCD, R::Put), &FakeA);
  // No converter was set for currency as the target, so the one from dtString to dtFloat is used.
  EXPECT_EQ(c.Resolve(dtString, dtCurrency, R::Get), &FakeC);
  // A listed pair without a converter of its own resolves to the NoConverter function, not to
  // null, so the manager can still register a callable pointer.
  EXPECT_EQ(c.Resolve(dtInt8, dtInt16, R::Get), &TDataConverters::NoConverter);
  // Memo to blob is no pair by itself, but it is the put direction of (dtBlob, dtMemo) and so
  // needs a converter.
  EXPECT_EQ(c.Resolve(dtMemo, dtBlob, R::Put), &TDataConverters::CopyBlobRef);
  EXPECT_EQ(c.Resolve(dtCurrency, dtFloat, R::Put), &TDataConverters::FloatCurrencyCopy);
  EXPECT_THROW(c.Set(dtTimeOfDay, dtString, &FakeA), EDataTypeMappingError);
  // The refused Set leaves nothing behind. Unlike Resolve for a listed pair, Get reports a missing
  // entry as null.
  EXPECT_EQ(c.Get(dtTimeOfDay, dtString), nullptr);
}

}  // namespace
