// Values between Python and the internal forms: Python values bound into
// parameters (by position and by name, one set or many) and read back, and
// field values in every internal form turned into Python objects, checked
// against Python's own int, float, str, bytes, datetime and decimal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PythonTestUtil.h"
#include "access/ZqParams.h"
#include "memdata/MemDataFixture.h"
#include "memdata/Blob.h"
#include "memdata/MemData.h"
#include "memdata/ZqTimeStamp.h"
#include "python/Python_Exceptions.h"
#include "python/Python_FieldValues.h"
#include "python/Python_Module.h"
#include "python/Python_ParamValues.h"
#include "python/Python_Sequence.h"
#include "support/Bcd.h"
#include "support/ConvertError.h"
#include "support/NumText.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {
namespace {

// Parameters, a binder and a reader over one plain data source.
class PythonValues : public ::testing::Test {
 protected:
  PythonValues()
      : module_(*TPythonModule::Current()), binder_(module_, data_, MyConverterManager()), reader_(module_) {}

  // Empties the list first, so a test can change its parameters midway, as ReferenceCountsStayFlat
  // does when it goes from three names to one.
  void MakeParams(std::initializer_list<const char*> names) {
    params_.Clear();
    for (const char* name : names) {
      auto* p = new TParamDesc();
      p->SetName(name);
      params_.Add(p);
    }
  }

  // Binds `values` (a Python expression of a tuple, list or dict; a list
  // of sets when many) and applies set `setIndex`.
  void Bind(const std::string& values, bool many = false, int32_t setIndex = 0, const char* sizes = nullptr) {
    TPyRef object = Eval(values);
    ASSERT_TRUE(object);
    TPyRef sizesObject;
    if (sizes) sizesObject.Reset(Eval(sizes).Release());
    auto sequence = TPythonSequence::CreateFrom(object.Get());
    // Binding takes two steps: BindParameters gathers the types and values of all sets in `info`,
    // then ApplyParamSet moves one set into params_. An index of -1 applies all sets at once as
    // arrays. The Python objects live until this method returns and so outlast both steps.
    TPythonParamInfoRec info;
    binder_.BindParameters(info, params_, *sequence, many, sizesObject.Get());
    binder_.ApplyParamSet(params_, info, setIndex);
  }

  // The value of parameter i, item `item`, read back into Python.
  TPyRef Back(int i, int item = 0) {
    TParamDesc& p = *params_.GetItems(i);
    // Parameters of an object data type, such as dtMemo and dtBlob, keep their value in a shared
    // object. The field converter expects the address of the pointer to it, just as a record field
    // would store it. Other types hold a Variant and go through ParamValueToPython.
    if (p.IsObjectDataType()) {
      TSharedObject* blob = p.GetItemObject(item);
      const TPythonType kind = module_.DataTypeToPythonType(p.GetDataType(), 0);
      return TPyRef(reader_.FieldToPythonValue(&blob, kind, 0, 0, p.GetDataType()));
    }
    return TPyRef(reader_.ParamValueToPython(p.GetItemValue(item), p.GetDataType(), p.GetSize()));
  }

  // Expects the native failure `message` from a binding.
  void ExpectBindError(const std::string& values, const std::string& message, bool many = false,
                       const char* sizes = nullptr) {
    // The handler for EPythonError stands first so that an error raised by Python is reported as
    // such and never compared with the native message. A binding that succeeds is a failure here
    // too.
    try {
      Bind(values, many, 0, sizes);
      ADD_FAILURE() << values << ": no exception";
    } catch (const EPythonError&) {
      ADD_FAILURE() << values << ": Python error " << TakeError().second;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), message) << values;
    }
  }

  // C++ builds members in the order of their declaration. data_ has to stay ahead of binder_,
  // whose constructor takes it.
  TPythonModule& module_;
  TData data_;
  TParamDescs params_;
  TPythonParamBinder binder_;
  TPythonFieldConverter reader_;
};

// PyObject_RichCompareBool returns -1 when the comparison itself fails, so only 1 counts as equal.
// A null on either side is unequal.
bool PyEqual(PyObject* a, PyObject* b) { return a && b && PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

TEST_F(PythonValues, EveryKindRoundTripsThroughAParameter) {
  // Many rows sit on a border where the type changes: 2**63 - 1 is the last dtInt64 and 2**63 the
  // first dtUInt64; 65535 characters stay dtString and 65536 become dtMemo. Bytes have no such
  // border, as 76800 of them are still dtBytes.
  const struct {
    const char* value;
    uint16_t dataType;
  } cases[] = {
      {"0", dtInt64},
      {"-2**63", dtInt64},
      {"2**63 - 1", dtInt64},
      {"2**63", dtUInt64},
      {"2**64 - 1", dtUInt64},
      {"1.5", dtFloat},
      {"-0.0", dtFloat},
      {"1e308", dtFloat},
      {"''", dtString},
      {"'abc'", dtString},
      {"'a\\x00b\\x00'", dtString},
      {"'\\u00e4\\u20ac\\U0001f600'", dtString},
      {"'x' * 65535", dtString},
      {"'y' * 65536", dtMemo},
      {"'\\x00z' * 40000", dtMemo},
      {"b''", dtBytes},
      {"b'\\x00\\xff'", dtBytes},
      {"bytes(range(256)) * 300", dtBytes},
      {"mysql.Binary(b'ab\\x00')", dtBlob},
      {"mysql.Binary(b'')", dtBlob},
      {"datetime.date(1, 1, 1)", dtDate},
      {"datetime.date(1899, 12, 29)", dtDate},
      {"datetime.date(1899, 12, 30)", dtDate},
      {"datetime.date(2024, 2, 29)", dtDate},
      {"datetime.date(9999, 12, 31)", dtDate},
      {"datetime.time(0, 0)", dtTimeStampTime},
      {"datetime.time(23, 59, 59, 999999)", dtTimeStampTime},
      {"datetime.time(7, 5, 9, 1)", dtTimeStampTime},
      {"datetime.datetime(1, 1, 1)", dtSQLTimeStamp},
      {"datetime.datetime(2024, 2, 29, 13, 14, 15, 123456)", dtSQLTimeStamp},
      {"datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)", dtSQLTimeStamp},
      {"True", dtBool},
      {"False", dtBool},
      {"decimal.Decimal('12345678901234567890.123456789')", dtFMTBCD},
      {"decimal.Decimal('-0.001')", dtFMTBCD},
      {"decimal.Decimal('1E+5')", dtFMTBCD},
      {"decimal.Decimal('0')", dtFMTBCD},
      {"decimal.Decimal('9' * 64)", dtFMTBCD},
  };
  MakeParams({"p"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The comma makes a tuple of one value. Without it the parentheses would do nothing, and 'abc'
    // would arrive as a bare str.
    Bind(std::string("(") + c.value + ",)");
    EXPECT_EQ(params_.GetItems(0)->GetDataType(), c.dataType);
    EXPECT_FALSE(params_.GetItems(0)->GetNull());
    TPyRef original = Eval(c.value);
    TPyRef back = Back(0);
    ASSERT_TRUE(back);
    EXPECT_TRUE(PyEqual(back.Get(), original.Get())) << Repr(back.Get()) << " != " << Repr(original.Get());
    // The kind comes back too (a Binary reads back as a Binary).
    EXPECT_EQ(ClassifyPythonObject(back.Get()), ClassifyPythonObject(original.Get())) << Repr(back.Get());
  }
}

TEST_F(PythonValues, ValuesOutsideTheInternalForms) {
  MakeParams({"p"});
  // Three different reasons share one message: NaN and Infinity have no digits to store, and 66
  // digits are too many, while the 64 nines in the test above still fit.
  ExpectBindError("(decimal.Decimal('NaN'),)", "cannot create value from the decimal.Decimal object");
  ExpectBindError("(decimal.Decimal('Infinity'),)", "cannot create value from the decimal.Decimal object");
  ExpectBindError("(decimal.Decimal('1' * 66),)", "cannot create value from the decimal.Decimal object");
  // The server keeps no NaN or infinity: refused, naming the parameter.
  ExpectBindError("(float('inf'),)", "invalid parameter value: inf (parameter `p`)");
  ExpectBindError("(float('-inf'),)", "invalid parameter value: -inf (parameter `p`)");
  ExpectBindError("(float('nan'),)", "invalid parameter value: nan (parameter `p`)");
  ExpectBindError("(object(),)", "unsupported value type");
  ExpectBindError("([1],)", "unsupported value type");
  // Beyond 2^64 - 1 no integer type holds the value: Python's own error.
  EXPECT_THROW(Bind("(2**64,)"), EPythonError);
  // EPythonError says that the details are in Python's own error state, from which TakeError reads
  // the exception's class name and message.
  EXPECT_EQ(TakeError().first, "OverflowError");
  // A negative value among unsigned ones cannot share their type.
  EXPECT_THROW(Bind("[(2**64 - 1,), (-1,)]", true, -1), EPythonError);
  // The index -1 matters here. As arrays both sets share one column type, which 2**64 - 1 makes
  // unsigned, and -1 cannot be stored in it.
  EXPECT_EQ(TakeError().first, "OverflowError");
}

TEST_F(PythonValues, WallClockFieldsOfAwareValues) {
  MakeParams({"p"});
  // The offset is dropped, not applied: 02:30+05:00 comes back as plain 02:30 and not as 21:30 of
  // the day before. Python never calls an aware and a naive datetime equal, so the comparison also
  // proves that the result has no time zone.
  Bind("(datetime.datetime(2024, 3, 31, 2, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=5))),)");
  TPyRef back = Back(0);
  TPyRef expected = Eval("datetime.datetime(2024, 3, 31, 2, 30)");
  EXPECT_TRUE(PyEqual(back.Get(), expected.Get())) << Repr(back.Get());
}

TEST_F(PythonValues, NamesCountsAndSizes) {
  MakeParams({"a", "B"});
  // Names match without regard to case and the order of the keys does not matter: 'b' fills B, the
  // second parameter, and 'A' fills a, the first.
  Bind("{'b': 2, 'A': 'one'}");
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtString);
  EXPECT_EQ(params_.GetItems(1)->GetDataType(), dtInt64);
  EXPECT_EQ(params_.GetItems(1)->GetItemValue(0).ToInt64(), 2);

  // With two keys the number is right, so the unknown name is reported. With three the wrong
  // number is reported instead, although `c` is just as unknown.
  ExpectBindError("{'a': 1, 'c': 2}", "parameter `c` not found");
  ExpectBindError("{'a': 1, 'b': 2, 'c': 3}", "incorrect number of parameter values");
  ExpectBindError("(1,)", "incorrect number of parameter values");
  // The sizes need one entry for each parameter, and a nested list counts as a single entry, so
  // one is found where two are expected. In the next line None is a legal entry and 1.5 is not.
  ExpectBindError("(1, 2)", "incorrect number of inputsizes, expected 2", false, "([5, 5],)");
  ExpectBindError("(1, 2)", "invalid inputsize, must be an `int` or Type Object", false, "(1.5, None)");

  // An int size makes a text parameter: a time value is converted to its
  // text by the Python layer's own converter.
  Bind("(datetime.time(10, 20, 30), 'x')", false, 0, "(20, None)");
  // Without the size of 20 the time value would have made this parameter dtTimeStampTime, as in
  // the round-trip table.
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtString);
  EXPECT_EQ(params_.GetItems(0)->GetItemValue(0).ToAnsiString(), "10:20:30");
  // A size forcing a type that no converter reaches from the value's type.
  ExpectBindError("(datetime.time(1, 2), 'x')", "invalid param type (parameter `a`)", false, "(int, None)");
  // Type objects as sizes force the kind.
  Bind("(None, None)", false, 0, "(int, str)");
  // None carries no type of its own, so the types come from the sizes alone and the value stays
  // null. Without sizes a lone None leaves the parameter at dtUnknown, as the next test shows.
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtInt64);
  EXPECT_EQ(params_.GetItems(1)->GetDataType(), dtString);
  EXPECT_TRUE(params_.GetItems(0)->GetNull());
}

TEST_F(PythonValues, ManySetsOneSetAtATimeAndAsArrays) {
  MakeParams({"n", "s"});
  // Each column mixes a None with values that need different types: `n` holds 7 and a number
  // beyond the signed range, `s` a short text and one of 70000 characters, which is above the
  // limit of dtString.
  const char* sets = "[(None, 'short'), (7, 'x' * 70000), (2**64 - 1, None)]";
  // Set by set, each set decides its own types; all None gives none.
  Bind(sets, true, 0);
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtUnknown);
  EXPECT_TRUE(params_.GetItems(0)->GetItemNull(0));
  EXPECT_EQ(params_.GetItems(1)->GetDataType(), dtString);
  EXPECT_EQ(PyObjectToString(Back(1).Get()), "short");
  Bind(sets, true, 1);
  // Seen alone, 7 fits dtInt64. The unsigned value in the next set has no say when sets are
  // applied one at a time.
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtInt64);
  EXPECT_EQ(params_.GetItems(1)->GetDataType(), dtMemo);
  Bind(sets, true, 2);
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtUInt64);
  EXPECT_TRUE(params_.GetItems(1)->GetNull());

  // As arrays the first value with a type decides, the longest text decides
  // between string and memo, and an unsigned value makes the column
  // unsigned, for all sets.
  Bind(sets, true, -1);
  // The leading None is passed over and 7 would give dtInt64, but 2**64 - 1 does not fit there, so
  // all three items become dtUInt64.
  EXPECT_EQ(params_.GetItems(0)->GetDataType(), dtUInt64);
  EXPECT_EQ(params_.GetItems(1)->GetDataType(), dtMemo);
  // The short text is now stored as a memo as well, because its column is one. Back therefore
  // reads it through the shared object and must still return the same str.
  TPyRef shortText = Back(1, 0);
  EXPECT_EQ(PyObjectToString(shortText.Get()), "short");
  TParamDesc& n = *params_.GetItems(0);
  // There is one array item for each set. This has to hold before items 1 and 2 are read below.
  ASSERT_EQ(n.GetArraySize(), 3);
  EXPECT_TRUE(n.GetItemNull(0));
  TPyRef seven = Back(0, 1);
  EXPECT_EQ(PyLong_AsLong(seven.Get()), 7);
  TPyRef big = Back(0, 2);
  // 2**64 - 1 does not fit a C long, so PyLong_AsLong would fail on it; the comparison is made
  // between Python ints instead.
  TPyRef expected = Eval("2**64 - 1");
  EXPECT_TRUE(PyEqual(big.Get(), expected.Get()));
  TPyRef longText = Back(1, 1);
  EXPECT_EQ(PyUnicode_GetLength(longText.Get()), 70000);

  // Sets of other kinds: lists and dicts.
  Bind("[[1, 'a'], {'s': 'b', 'N': 2}]", true, -1);
  // Item 1 comes from the dict, where 'N' finds `n` by name, while the list before it was bound by
  // position.
  TPyRef two = Back(0, 1);
  EXPECT_EQ(PyLong_AsLong(two.Get()), 2);
  // Each set is counted for itself. The short second set is refused even though only set 0, which
  // is complete, would be applied.
  ExpectBindError("[(1, 'a'), (2,)]", "incorrect number of parameter values", true);
}

// ---- field values ------------------------------------------------------------

class PythonFieldValues : public PythonValues {
 protected:
  // Converts a value form and compares it with a Python expression.
  void Expect(const void* value, uint16_t dataType, int32_t length, const char* expected,
              TPythonType kind = TPythonType::ptUnknown) {
    // ptUnknown means that the caller forces no kind, so it is derived from the data type as for a
    // column without a database type. A test passes a kind to ask for a conversion other than the
    // usual one.
    if (kind == TPythonType::ptUnknown) kind = module_.DataTypeToPythonType(dataType, 0);
    TPyRef result(reader_.FieldToPythonValue(value, kind, length, 0, dataType));
    ASSERT_TRUE(result) << expected << ": " << TakeError().second;
    TPyRef want = Eval(expected);
    EXPECT_TRUE(PyEqual(result.Get(), want.Get())) << Repr(result.Get()) << " != " << expected;
    // Equality is too lenient across classes, since 1 == 1.0 == True in Python, so the exact class
    // is compared as well.
    EXPECT_EQ(Py_TYPE(result.Get()), Py_TYPE(want.Get())) << expected;
  }
};

TEST_F(PythonFieldValues, NumbersTextAndBytes) {
  const int8_t i8 = -1;
  Expect(&i8, dtInt8, 0, "-1");
  const int16_t i16 = -32768;
  Expect(&i16, dtInt16, 0, "-32768");
  const int32_t i32 = INT32_MIN;
  Expect(&i32, dtInt32, 0, "-2**31");
  const int64_t i64 = INT64_MIN;
  Expect(&i64, dtInt64, 0, "-2**63");
  const uint8_t u8 = 255;
  Expect(&u8, dtUInt8, 0, "255");
  const uint32_t u32 = UINT32_MAX;
  Expect(&u32, dtUInt32, 0, "2**32 - 1");
  const uint64_t u64 = UINT64_MAX;
  Expect(&u64, dtUInt64, 0, "2**64 - 1");
  const float f = 0.5f;
  Expect(&f, dtSingle, 0, "0.5");
  const double d = 1.0 / 3;
  Expect(&d, dtFloat, 0, "1 / 3");
  // An extended value occupies ten bytes. 2.25 is exact in binary, so nothing is lost on the way
  // to a Python float.
  uint8_t ext[10];
  ExtendedToBytes(2.25L, ext);
  Expect(ext, dtExtended, 0, "2.25");
  // Currency is an integer counting ten-thousandths: -123456 stands for -12.3456. The same eight
  // bytes are read twice, as a float under dtCurrency and as an exact Decimal under dtBCD.
  const int64_t currency = -123456;
  Expect(&currency, dtCurrency, 0, "-12.3456");
  // BCD values come back exactly.
  Expect(&currency, dtBCD, 0, "decimal.Decimal('-12.3456')");
  const TBcd bcd = StrToBcd("123456789012345678901234567890.0001");
  Expect(&bcd, dtFMTBCD, 0, "decimal.Decimal('123456789012345678901234567890.0001')");
  // Forcing ptFloat gives the nearest double, so only about 17 of the 34 digits survive. The
  // Decimal in the line before keeps them all.
  Expect(&bcd, dtFMTBCD, 0, "1.2345678901234568e29", TPythonType::ptFloat);
  // A boolean field is read as a 16-bit value, so the variables must be two bytes wide.
  const uint16_t yes = 1, no = 0;
  Expect(&yes, dtBool, 0, "True");
  Expect(&no, dtBool, 0, "False");

  // The length counts bytes, and a zero byte does not end the text: a, NUL, b and the two UTF-8
  // bytes of one letter make five bytes but only four characters.
  const char text[] = "a\0b\xc3\xa4";
  Expect(text, dtString, 5, "'a\\x00b\\u00e4'");
  // For the Ext types the field holds a pointer to the text instead of the text itself, so the
  // address of that pointer is passed.
  const char* ptr = text;
  Expect(&ptr, dtExtString, 5, "'a\\x00b\\u00e4'");
  // Here the length counts char16_t units. The last character needs a surrogate pair, so five
  // units give four characters.
  const char16_t wide[] = u"x\0y\U0001F600";
  Expect(wide, dtWideString, 5, "'x\\x00y\\U0001f600'");
  const char16_t* wptr = wide;
  Expect(&wptr, dtExtWideString, 5, "'x\\x00y\\U0001f600'");
  Expect(text, dtBytes, 5, "b'a\\x00b\\xc3\\xa4'");
  // A length of 0 means an empty value and not a missing one: the result is b'' and not None.
  Expect(text, dtBytes, 0, "b''");
  Expect(text, dtBytes, 3, "mysql.Binary(b'a\\x00b')", TPythonType::ptBinary);
  const void* bptr = text;
  Expect(&bptr, dtExtVarBytes, 2, "b'a\\x00'");
}

TEST_F(PythonFieldValues, Blobs) {
  // A blob field stores a pointer to its TBlob, so the converter is given &blob. The kind then
  // chooses between Binary and plain bytes for the same content.
  TBlob* blob = new TBlob();
  blob->SetAsBytes("\x00\x01\x02", 3);
  Expect(&blob, dtBlob, 0, "mysql.Binary(b'\\x00\\x01\\x02')");
  Expect(&blob, dtBlob, 0, "b'\\x00\\x01\\x02'", TPythonType::ptBytes);
  // Empty and null are kept apart: a blob set to zero bytes gives b'', while after Clear it gives
  // None. A field whose blob pointer is null reads as None as well.
  blob->SetAsBytes("", 0);
  Expect(&blob, dtBlob, 0, "b''", TPythonType::ptBytes);
  Expect(&blob, dtBlob, 0, "mysql.Binary(b'')");
  blob->Clear();
  Expect(&blob, dtBlob, 0, "None");
  blob->Release();
  TBlob* none = nullptr;
  Expect(&none, dtBlob, 0, "None");
  Expect(&none, dtMemo, 0, "None");

  TBlob* memo = new TBlob();
  // The length is spelled out because a string_view made from the bare literal would stop at the
  // zero byte and hold only `a`.
  memo->SetAsString(std::string_view("a\0b", 3));
  Expect(&memo, dtMemo, 0, "'a\\x00b'");
  memo->Release();
  TBlob* wideMemo = new TBlob(true);
  wideMemo->SetAsWideString(std::u16string_view(u"c\0d", 3));
  Expect(&wideMemo, dtWideMemo, 0, "'c\\x00d'");
  wideMemo->Release();
}

TEST_F(PythonFieldValues, DatesAndTimes) {
  // Day numbers are date.toordinal().
  const int32_t day = 738945;
  Expect(&day, dtDate, 0, "datetime.date.fromordinal(738945)");
  Expect(&day, dtDate, 0, "datetime.datetime.fromordinal(738945)", TPythonType::ptDateTime);
  // Times count milliseconds since midnight: 3600000 + 120000 + 3000 + 4 is 01:02:03.004, and
  // Python gets the last part as 4000 microseconds.
  const int32_t ms = 3723004;
  Expect(&ms, dtTime, 0, "datetime.time(1, 2, 3, 4000)");
  // A time asked for as a datetime needs some date and gets 0001-01-01, the first day that Python
  // knows.
  Expect(&ms, dtTime, 0, "datetime.datetime(1, 1, 1, 1, 2, 3, 4000)", TPythonType::ptDateTime);
  // A dtDateTime is the day number times 86400000 plus the milliseconds of the day. This is the
  // last millisecond of its day, so any rounding up would show as the next date. The product is
  // far below 2**53, so the double holds it exactly.
  const double total = 738945.0 * 86400000 + 86399999;
  Expect(&total, dtDateTime, 0, "datetime.datetime.fromordinal(738945) + datetime.timedelta(milliseconds=86399999)");
  Expect(&total, dtDateTime, 0, "datetime.date.fromordinal(738945)", TPythonType::ptDate);
  Expect(&total, dtDateTime, 0, "datetime.time(23, 59, 59, 999000)", TPythonType::ptTime);
  const TSQLTimeStamp ts{2024, 2, 29, 13, 14, 15, 123456};
  Expect(&ts, dtSQLTimeStamp, 16, "datetime.datetime(2024, 2, 29, 13, 14, 15, 123456)");
  Expect(&ts, dtSQLTimeStamp, 16, "datetime.date(2024, 2, 29)", TPythonType::ptDate);
  Expect(&ts, dtSQLTimeStamp, 16, "datetime.time(13, 14, 15, 123456)", TPythonType::ptTime);
  Expect(&ts, dtTimeStampTime, 16, "datetime.time(13, 14, 15, 123456)");
  // Under dtTimeStampTime the date fields mean nothing: the stored 2024-02-29 is ignored and
  // 0001-01-01 takes its place.
  Expect(&ts, dtTimeStampTime, 16, "datetime.datetime(1, 1, 1, 13, 14, 15, 123456)", TPythonType::ptDateTime);
  const TTimeOfDay t{23, 59, 59, 999999};
  Expect(&t, dtTimeOfDay, 12, "datetime.time(23, 59, 59, 999999)");

  // Outside datetime's range: its own ValueError, no crash.
  const int32_t zero = 0;
  // A value that Python refuses gives a null result with the Python error left pending, not a C++
  // exception. TakeError has to collect it before the next conversion.
  EXPECT_EQ(reader_.FieldToPythonValue(&zero, TPythonType::ptDate, 0, 0, dtDate), nullptr);
  EXPECT_EQ(TakeError().first, "ValueError");
  // 30 February passes as a struct, since each field looks plausible by itself; it is the datetime
  // constructor that refuses it.
  const TSQLTimeStamp bad{2024, 2, 30, 0, 0, 0, 0};
  EXPECT_EQ(reader_.FieldToPythonValue(&bad, TPythonType::ptDateTime, 16, 0, dtSQLTimeStamp), nullptr);
  EXPECT_EQ(TakeError().first, "ValueError");
  const TTimeOfDay late{24, 0, 0, 0};
  EXPECT_EQ(reader_.FieldToPythonValue(&late, TPythonType::ptTime, 12, 0, dtTimeOfDay), nullptr);
  EXPECT_EQ(TakeError().first, "ValueError");
}

TEST_F(PythonFieldValues, CombinationsThatDoNotConvert) {
  // The value hardly matters, as the pairing of kind and data type is what gets refused. That
  // raises a native exception, unlike the null result for values out of Python's range.
  const int64_t v = 1;
  const struct {
    TPythonType kind;
    uint16_t dataType;
    const char* message;
  } cases[] = {
      {TPythonType::ptLong, dtString, "cannot create `int` from the value"},
      {TPythonType::ptFloat, dtBool, "cannot create `float` from the value"},
      {TPythonType::ptUnicode, dtInt64, "cannot create `Unicode` from the value"},
      {TPythonType::ptBytes, dtInt64, "cannot create `bytes` from the value"},
      {TPythonType::ptBinary, dtInt64, "cannot create `Binary` from the value"},
      {TPythonType::ptBool, dtInt64, "cannot create `bool` from the value"},
      {TPythonType::ptDateTime, dtInt64, "unsupported value type"},
      {TPythonType::ptDate, dtInt64, "unsupported value type"},
      {TPythonType::ptTuple, dtInt64, "unsupported value type"},
  };
  for (const auto& c : cases) {
    try {
      TPyRef r(reader_.FieldToPythonValue(&v, c.kind, 8, 0, c.dataType));
      ADD_FAILURE() << c.message << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // ptNone asks for None whatever the field holds, so a value of 1 is no error here.
  TPyRef none(reader_.FieldToPythonValue(&v, TPythonType::ptNone, 8, 0, dtInt64));
  EXPECT_EQ(none.Get(), Py_None);
}

TEST_F(PythonFieldValues, OutputParameterValues) {
  const struct {
    Variant value;
    uint16_t dataType;
    const char* expected;
  } cases[] = {
      {Variant::Integer(-5), dtInt32, "-5"},
      {Variant::QWord(UINT64_MAX), dtUInt64, "2**64 - 1"},
      {Variant::Double(2.5), dtFloat, "2.5"},
      {Variant::String(std::string("a\0b", 3)), dtString, "'a\\x00b'"},
      {Variant::OleStr(u"w"), dtWideString, "'w'"},
      {Variant::Boolean(true), dtBool, "True"},
      {Variant::ByteArray(TBytes{0, 1}), dtBytes, "b'\\x00\\x01'"},
      {Variant::FMTBcd(StrToBcd("-1.50")), dtFMTBCD, "decimal.Decimal('-1.50')"},
      {Variant::Date(EncodeDate(2024, 2, 29) + EncodeTime(1, 2, 3, 4)), dtDateTime,
       "datetime.datetime(2024, 2, 29, 1, 2, 3, 4000)"},
      {Variant::Date(EncodeDate(1850, 6, 1)), dtDate, "datetime.date(1850, 6, 1)"},
      {Variant::Date(EncodeTime(23, 0, 0, 0)), dtTime, "datetime.time(23, 0)"},
      {Variant::SQLTimeStamp(TSQLTimeStamp{1, 1, 1, 4, 5, 6, 7}), dtTimeStampTime, "datetime.time(4, 5, 6, 7)"},
      // Values whose kind does not fit the parameter's data type come in
      // their own form, never dropped as None (a DECIMAL under a Decimal
      // cast is held as a decimal in a float parameter).
      {Variant::String("12"), dtInt32, "'12'"},
      {Variant::Integer(1), dtString, "1"},
      {Variant::FMTBcd(StrToBcd("12345678901234567890.5")), dtFloat, "decimal.Decimal('12345678901234567890.5')"},
      {Variant::Null(), dtInt32, "None"},
      {Variant(), dtString, "None"},
  };
  // A Date variant carries date and time as one sum, and the parameter's data type decides whether
  // a datetime, a date or a time is built from it. Null and empty variants give None under any
  // type listed.
  for (const auto& c : cases) {
    TPyRef result(reader_.ParamValueToPython(c.value, c.dataType, 0));
    ASSERT_TRUE(result) << c.expected << ": " << TakeError().second;
    TPyRef want = Eval(c.expected);
    EXPECT_TRUE(PyEqual(result.Get(), want.Get()) || (result.Get() == Py_None && want.Get() == Py_None))
        << Repr(result.Get()) << " != " << c.expected;
  }
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Fields of a record read in place, NULL included.
TEST_F(PythonFieldValues, FieldsOfARecord) {
  using zqtest::FieldSpec;
  // The order of these fields is the contract of the test: F(i) is the i-th entry, and expected[i]
  // further down must describe the same field.
  zqtest::TestMemData data({{"i", dtInt64}, {"u", dtUInt64}, {"s", dtString, 20}, {"d", dtDate},
                            {"t", dtTime}, {"dt", dtDateTime}, {"tt", dtTimeStampTime}, {"f", dtFloat},
                            {"b", dtBool}, {"m", dtMemo}, {"blob", dtBlob}, {"n", dtFMTBCD, 20, fkData, 4},
                            {"null", dtInt32}});
  data.OpenWithFields();
  zqtest::RecBuf rec(data);
  data.PutFieldAsVariant(data.F(0), rec, Variant::Int64(-7));
  data.PutFieldAsVariant(data.F(1), rec, Variant::QWord(UINT64_MAX));
  data.PutFieldAsVariant(data.F(2), rec, Variant::String("text"));
  data.PutFieldAsVariant(data.F(3), rec, Variant::Date(EncodeDate(1850, 6, 1)));
  data.PutFieldAsVariant(data.F(4), rec, Variant::Date(EncodeTime(13, 14, 15, 16)));
  data.PutFieldAsVariant(data.F(5), rec, Variant::Date(EncodeDate(2024, 2, 29) + EncodeTime(1, 2, 3, 4)));
  // EncodeTime stops at milliseconds, so a time with 123456 microseconds is written as the raw
  // 16-byte struct instead.
  const TSQLTimeStamp tt{1, 1, 1, 7, 8, 9, 123456};
  data.PutField(data.F(6), rec, &tt, 16);
  data.PutFieldAsVariant(data.F(7), rec, Variant::Double(0.25));
  data.PutFieldAsVariant(data.F(8), rec, Variant::Boolean(true));
  data.PutFieldAsVariant(data.F(9), rec, Variant::String(std::string("a\0b", 3)));
  // The bytes go straight into the blob object and past the Put methods, so the null flag has to
  // be cleared by hand. Otherwise the field could still count as NULL and read as None.
  data.GetBlob(data.F(10), rec)->SetAsBytes("\x01\x00\x02", 3);
  data.SetNull(data.F(10), rec, false);
  data.PutFieldAsVariant(data.F(11), rec, Variant::FMTBcd(StrToBcd("-123.4500")));
  const char* expected[] = {
      "-7",
      "2**64 - 1",
      "'text'",
      "datetime.date(1850, 6, 1)",
      "datetime.time(13, 14, 15, 16000)",
      "datetime.datetime(2024, 2, 29, 1, 2, 3, 4000)",
      "datetime.time(7, 8, 9, 123456)",
      "0.25",
      "True",
      "'a\\x00b'",
      "mysql.Binary(b'\\x01\\x00\\x02')",
      "decimal.Decimal('-123.4500')",
      "None",
  };
  // Field 12 is given no value above, so the last round shows that an unset field reads as None.
  // The final argument 0 names no database type and lets the data type decide.
  for (int i = 0; i < 13; ++i) {
    TPyRef value(reader_.FieldToPython(data, data.F(i), rec, 0));
    ASSERT_TRUE(value) << expected[i] << ": " << TakeError().second;
    TPyRef want = Eval(expected[i]);
    EXPECT_TRUE(PyEqual(value.Get(), want.Get()) || (value.Get() == Py_None && want.Get() == Py_None))
        << Repr(value.Get()) << " != " << expected[i];
  }
  // The MySQL database type decides date columns: a DATE stored as a time
  // stamp comes back as a date.
  TPyRef asDate(reader_.FieldToPython(data, data.F(5), rec, myDate));
  TPyRef date = Eval("datetime.date(2024, 2, 29)");
  EXPECT_TRUE(PyEqual(asDate.Get(), date.Get())) << Repr(asDate.Get());
}

// Binding and reading back leave the reference counts of the values as
// they were.
TEST_F(PythonValues, ReferenceCountsStayFlat) {
  MakeParams({"a", "b", "c"});
  TPyRef values = Eval("('text', mysql.Binary(b'x' * 100), decimal.Decimal('1.5'))");
  std::vector<Py_ssize_t> before;
  // PyTuple_GET_ITEM returns a borrowed reference, so taking the counts does not change them.
  for (int i = 0; i < 3; ++i) before.push_back(Py_REFCNT(PyTuple_GET_ITEM(values.Get(), i)));
  const Py_ssize_t noneBefore = Py_REFCNT(Py_None);
  // A thousand rounds turn one leaked reference per round into a difference of 1000. The sequence,
  // `info` and the results of Back end with each round, so nothing temporary is left when the
  // counts are compared.
  for (int round = 0; round < 1000; ++round) {
    auto sequence = TPythonSequence::CreateFrom(values.Get());
    TPythonParamInfoRec info;
    binder_.BindParameters(info, params_, *sequence, false, nullptr);
    binder_.ApplyParamSet(params_, info, 0);
    for (int i = 0; i < 3; ++i) TPyRef back = Back(i);
  }
  // The parameters still hold the last set at this point. Equal counts therefore also show that
  // they keep copies in internal form and no reference to the Python objects.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Py_REFCNT(PyTuple_GET_ITEM(values.Get(), i)), before[i]) << i;
  MakeParams({"a"});
  for (int round = 0; round < 1000; ++round) {
    // None is passed here in place of a tuple, with a single parameter. Its count was taken before
    // the first loop, so both loops are covered.
    auto sequence = TPythonSequence::CreateFrom(Py_None);
    TPythonParamInfoRec info;
    binder_.BindParameters(info, params_, *sequence, false, nullptr);
    binder_.ApplyParamSet(params_, info, 0);
  }
  EXPECT_EQ(Py_REFCNT(Py_None), noneBefore);
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

TEST_F(PythonFieldValues, CastsBetweenKinds) {
  using P = TPythonType;
  // The casts follow rules of their own: '0x1f' is read as hexadecimal, blanks around numbers and
  // dates are ignored, and bytes become their printed form b'ab' instead of being decoded. An int
  // is not cast to a float, although Python itself could do it.
  const struct {
    const char* value;
    P from, to;
    const char* expected;  // nullptr: no conversion
  } cases[] = {
      {"'42'", P::ptUnicode, P::ptLong, "42"},
      {"'0x1f'", P::ptUnicode, P::ptLong, "31"},
      {"' 2.5 '", P::ptUnicode, P::ptFloat, "2.5"},
      {"12", P::ptLong, P::ptUnicode, "'12'"},
      {"b'ab'", P::ptBytes, P::ptUnicode, "\"b'ab'\""},
      {"[1, 2]", P::ptList, P::ptBytes, "b'\\x01\\x02'"},
      {"b'xy'", P::ptBytes, P::ptBinary, "mysql.Binary(b'xy')"},
      {"' 2024-02-29 '", P::ptUnicode, P::ptDate, "datetime.date(2024, 2, 29)"},
      {"'10:20:30.5'", P::ptUnicode, P::ptTime, "datetime.time(10, 20, 30, 500000)"},
      {"'2024-02-29 10:20:30.000007'", P::ptUnicode, P::ptDateTime,
       "datetime.datetime(2024, 2, 29, 10, 20, 30, 7)"},
      {"'x'", P::ptUnicode, P::ptUnicode, "'x'"},
      {"'abc'", P::ptUnicode, P::ptLong, nullptr},
      {"1", P::ptLong, P::ptFloat, nullptr},
      {"'2024-13-01'", P::ptUnicode, P::ptDate, nullptr},
      {"1", P::ptLong, P::ptDate, nullptr},
      {"1", P::ptLong, P::ptTuple, nullptr},
  };
  for (const auto& c : cases) {
    TPyRef value = Eval(c.value);
    TPyRef result(reader_.CastPythonValue(value.Get(), c.from, c.to));
    // A failed cast returns null and leaves no Python error behind, even for 'abc' as an int. An
    // error still pending here would surface in some later, unrelated Python call.
    EXPECT_FALSE(PyErr_Occurred()) << c.value;
    if (!c.expected) {
      EXPECT_FALSE(result) << c.value << " gave " << Repr(result.Get());
      continue;
    }
    TPyRef want = Eval(c.expected);
    EXPECT_TRUE(PyEqual(result.Get(), want.Get())) << c.value << ": " << Repr(result.Get());
  }

  std::string timeText;
  int32_t fraction = -1;
  // The fraction is padded to six digits, so .5 gives 500000 and .000001 gives 1, but a seventh
  // digit is kept and gives 1234567. Texts stay whole when no time stands before the dot, as in
  // .5, or when the dot comes ahead of the colon, as in 1.5 10:20.
  const struct {
    const char* text;
    const char* timeText;
    int32_t fraction;
  } splits[] = {
      {"10:20:30.5", "10:20:30", 500000},
      {"10:20:30.000001", "10:20:30", 1},
      {"10:20:30.1234567", "10:20:30", 1234567},
      {"10:20:30", "10:20:30", 0},
      {".5", ".5", 0},
      {"2024-02-29 10:20", "2024-02-29 10:20", 0},
      {"1.5 10:20", "1.5 10:20", 0},
  };
  for (const auto& c : splits) {
    TPythonFieldConverter::SplitTimeFraction(c.text, timeText, fraction);
    EXPECT_EQ(timeText, c.timeText) << c.text;
    EXPECT_EQ(fraction, c.fraction) << c.text;
  }
  // Once a fraction has been found after a time, everything behind the dot must be a number, so
  // the trailing x raises an error instead of being cut off.
  EXPECT_THROW(TPythonFieldConverter::SplitTimeFraction("10:20:30.5x", timeText, fraction), EConvertError);
}

}  // namespace
}  // namespace zq
