// The Python layer's data-type side: the mapping between Python kinds and
// internal data types, the time-of-day converters registered in the MySQL
// converter manager, the module's format settings and the error number a
// data-access error carries into Python.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "PythonTestUtil.h"
#include "memdata/MemData.h"
#include "memdata/ZqTimeStamp.h"
#include "python/Python_Classify.h"
#include "python/Python_DataConverters.h"
#include "python/Python_Exceptions.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "support/NumText.h"
#include "support/ZqTypes.h"
#include "typemap/MyDataTypeMap.h"

namespace zq {
namespace {

using P = TPythonType;

// The text length alone splits a kind here: ptUnicode at 65535 gives dtString and at 65536 gives
// dtMemo. Kinds without an internal form, such as ptNone and ptTuple, come back as dtUnknown
// instead of raising an error.
TEST(PythonTypeMap, PythonKindsToDataTypes) {
  TPythonModule* module = TPythonModule::Current();
  ASSERT_NE(module, nullptr);
  const struct {
    P kind;
    int length;
    uint16_t dataType;
  } cases[] = {
      {P::ptLong, 0, dtInt64},         {P::ptFloat, 0, dtFloat},
      {P::ptUnicode, 65535, dtString}, {P::ptUnicode, 65536, dtMemo},
      {P::ptBytes, 0, dtBytes},        {P::ptBinary, 0, dtBlob},
      {P::ptDate, 0, dtDate},          {P::ptTime, 0, dtTimeStampTime},
      {P::ptDateTime, 0, dtSQLTimeStamp}, {P::ptBool, 0, dtBool},
      {P::ptDecimal, 0, dtFMTBCD},     {P::ptNone, 0, dtUnknown},
      {P::ptTuple, 0, dtUnknown},      {P::ptSpecific, 0, dtUnknown},
  };
  for (const auto& c : cases) {
    // 99 is a marker no mapping in the table should leave behind. PythonTypeToDataType has to
    // write its out argument, so a path that forgot to would fail the check for 0.
    uint16_t subType = 99;
    EXPECT_EQ(module->PythonTypeToDataType(c.kind, c.length, subType), c.dataType) << PythonTypeName(c.kind);
    EXPECT_EQ(subType, 0);
  }
  uint16_t subType = 99;
  EXPECT_EQ(module->SpecificTypeToDataType(Py_None, 0, subType), dtUnknown);
  // The module's time type must agree with the ptTime row above, otherwise bound times and time
  // columns would use different internal forms.
  EXPECT_EQ(module->GetTimeDataType(), dtTimeStampTime);
}

// The way back is no mirror image of the test above, because several data types share one kind:
// dtSingle, dtCurrency and dtFloat-like values give ptFloat, and dtMemo gives ptUnicode just as
// dtString does. Numbers without a mapping, such as 42 and 253, give ptUnknown.
TEST(PythonTypeMap, DataTypesToPythonKinds) {
  TPythonModule* module = TPythonModule::Current();
  ASSERT_NE(module, nullptr);
  const struct {
    uint16_t dataType;
    P kind;
  } byDataType[] = {
      {0, P::ptUnknown},     {dtString, P::ptUnicode},   {dtFixedWideString, P::ptUnicode},
      {dtInt8, P::ptLong},   {dtUInt64, P::ptLong},      {dtSingle, P::ptFloat},
      {dtCurrency, P::ptFloat}, {dtBCD, P::ptDecimal},   {dtFMTBCD, P::ptDecimal},
      {dtDate, P::ptDate},   {dtTime, P::ptTime},        {dtDateTime, P::ptDateTime},
      {dtSQLTimeStampOffset, P::ptDateTime}, {dtBool, P::ptBool}, {dtBytes, P::ptBytes},
      {dtExtVarBytes, P::ptBytes}, {dtBlob, P::ptBinary}, {dtMemo, P::ptUnicode},
      {dtWideMemo, P::ptUnicode}, {dtVariant, P::ptUnknown}, {35, P::ptSpecific},
      {38, P::ptSpecific},   {dtGuid, P::ptUnicode},     {40, P::ptSpecific},
      {41, P::ptSpecific},   {42, P::ptUnknown},         {250, P::ptUnknown},
      {dtTimeOfDay, P::ptTime}, {dtTimeStampTime, P::ptTime}, {253, P::ptUnknown},
  };
  // A database type of 0 leaves the decision to the internal data type alone; the checks after the
  // loop pass a real one.
  for (const auto& c : byDataType) {
    EXPECT_EQ(module->DataTypeToPythonType(c.dataType, 0), c.kind) << c.dataType;
  }
  // The MySQL module decides date and time columns by their database type;
  // a column a type cast stores as text stays text.
  EXPECT_EQ(module->DataTypeToPythonType(dtTimeStampTime, myTime), P::ptTime);
  EXPECT_EQ(module->DataTypeToPythonType(dtSQLTimeStamp, myDate), P::ptDate);
  // dtDate on its own gives ptDate in the table above; here myTimestamp overrules it and the
  // column becomes a datetime.
  EXPECT_EQ(module->DataTypeToPythonType(dtDate, myTimestamp), P::ptDateTime);
  EXPECT_EQ(module->DataTypeToPythonType(dtSQLTimeStamp, myDateTime), P::ptDateTime);
  EXPECT_EQ(module->DataTypeToPythonType(dtString, myDate), P::ptUnicode);
  // For a database type that is neither date nor time the internal data type still decides, so
  // dtInt32 gives ptLong.
  EXPECT_EQ(module->DataTypeToPythonType(dtInt32, myInt), P::ptLong);
}

// One conversion through a registered pair.
struct Conversion {
  TConvertStatus status = csSuccess;
  TConvertInfo info;
};

// Returns the forward function of a registered pair, or null when the manager has no such pair.
// The tests below call the result straight away, so each pair they use must be among those that
// the Registration test lists.
TConvertFunc Converter(uint16_t source, uint16_t dest) {
  TOnDemandConverter* c = MyConverterManager().GetOnDemandConverter(source, dest);
  return c ? c->GetConverter : nullptr;
}

TEST(PythonConverters, Registration) {
  using C = TPythonDataConverters;
  // Every pair is registered in both directions with the two functions swapped: what converts
  // dtTimeOfDay to dtString as `get` is the `put` of dtString to dtTimeOfDay. A pair added in one
  // direction only would break that symmetry.
  const struct {
    uint16_t source, dest;
    TConvertFunc get, put;
  } pairs[] = {
      {dtTimeOfDay, dtString, C::TimeOfDayToStr, C::StrToTimeOfDay},
      {dtString, dtTimeOfDay, C::StrToTimeOfDay, C::TimeOfDayToStr},
      {dtTimeStampTime, dtString, C::TimeStampTimeToStr, C::StrToTimeStampTime},
      {dtString, dtTimeStampTime, C::StrToTimeStampTime, C::TimeStampTimeToStr},
      {dtTimeStampTime, dtWideString, C::TimeStampTimeToWideStr, C::WideStrToTimeStampTime},
      {dtWideString, dtTimeStampTime, C::WideStrToTimeStampTime, C::TimeStampTimeToWideStr},
  };
  for (const auto& p : pairs) {
    TOnDemandConverter* c = MyConverterManager().GetOnDemandConverter(p.source, p.dest);
    ASSERT_NE(c, nullptr) << p.source << "->" << p.dest;
    EXPECT_EQ(c->GetConverter, p.get);
    EXPECT_EQ(c->PutConverter, p.put);
    EXPECT_EQ(c->LengthConverter, nullptr);
    EXPECT_EQ(c->ScaleConverter, nullptr);
  }
  // A second registration is refused by the manager (the bootstrap
  // registers once per process).
  EXPECT_THROW(TPythonConverterManager::RegisterConverters(MyConverterManager()), EDataTypeMappingError);
}

// A time value written as text into a buffer of destLen characters.
std::pair<TConvertStatus, std::string> ToText(uint16_t sourceType, const void* value, int32_t scale,
                                              int32_t destLen = 64) {
  // The buffer is larger than the default capacity of 64 and is filled with 'x', so a converter
  // cannot lean on zero bytes that happen to follow its text.
  char buf[128];
  std::memset(buf, 'x', sizeof buf);
  TConvertInfo info;
  info.Source = const_cast<void*>(value);
  info.SourceScale = scale;
  info.Dest = buf;
  info.DestLen = destLen;
  info.FormatSettings = &PythonFormatSettings();
  TConvertStatus st = Converter(sourceType, dtString)(info);
  // DestLen works both ways: it goes in as the capacity and comes out as the length written, for
  // example 12 for 07:05:09.123. It is read only after success; a failure gives an empty string.
  return {st, st == csSuccess ? std::string(buf, static_cast<size_t>(info.DestLen)) : std::string()};
}

TEST(PythonConverters, TimeOfDayToText) {
  // Fraction counts microseconds and the scale says how many of its six digits are shown: 123456
  // gives .123 at scale 3 and no dot at all at scale 0.
  const TTimeOfDay t{7, 5, 9, 123456};
  EXPECT_EQ(ToText(dtTimeOfDay, &t, 3), std::make_pair(csSuccess, std::string("07:05:09.123")));
  EXPECT_EQ(ToText(dtTimeOfDay, &t, 0), std::make_pair(csSuccess, std::string("07:05:09")));
  EXPECT_EQ(ToText(dtTimeOfDay, &t, 6), std::make_pair(csSuccess, std::string("07:05:09.123456")));
  // A small fraction needs leading zeros. 5 microseconds must read .000005, since .5 would mean
  // half a second.
  const TTimeOfDay small{23, 59, 59, 5};
  EXPECT_EQ(ToText(dtTimeOfDay, &small, 6), std::make_pair(csSuccess, std::string("23:59:59.000005")));
  // Hours end at 23, so 24 is refused by its value, whereas the next check fails only for lack of
  // room: twelve characters do not fit into five.
  const TTimeOfDay bad{24, 0, 0, 0};
  EXPECT_EQ(ToText(dtTimeOfDay, &bad, 0).first, csInvalidDateTimeValue);
  EXPECT_EQ(ToText(dtTimeOfDay, &t, 3, 5).first, csValueOverflow);

  // Only the time part of the time stamp is written, so neither 0001-01-01 here nor 2024-02-29
  // below shows up in the text. At scale 2 the fraction 250000 becomes .25.
  const TSQLTimeStamp ts{1, 1, 1, 13, 14, 15, 250000};
  EXPECT_EQ(ToText(dtTimeStampTime, &ts, 0), std::make_pair(csSuccess, std::string("13:14:15")));
  EXPECT_EQ(ToText(dtTimeStampTime, &ts, 2), std::make_pair(csSuccess, std::string("13:14:15.25")));
  const TSQLTimeStamp midnight{2024, 2, 29, 0, 0, 0, 0};
  EXPECT_EQ(ToText(dtTimeStampTime, &midnight, 0), std::make_pair(csSuccess, std::string("00:00:00")));
  EXPECT_EQ(ToText(dtTimeStampTime, &ts, 0, 4).first, csValueOverflow);

  // For the wide pair the lengths count char16_t units, not bytes: 31 go in as capacity and 8 come
  // back. The scale keeps its default, and the quarter second is not shown.
  char16_t wide[32] = {};
  TConvertInfo info;
  info.Source = const_cast<TSQLTimeStamp*>(&ts);
  info.Dest = wide;
  info.DestLen = 31;
  ASSERT_EQ(Converter(dtTimeStampTime, dtWideString)(info), csSuccess);
  EXPECT_EQ(std::u16string(wide, static_cast<size_t>(info.DestLen)), u"13:14:15");
}

// Today's local date as the converters see it.
TSQLTimeStamp Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so February 2024 arrives as 124 and 1 and needs
  // both corrections.
  return TSQLTimeStamp{static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                       static_cast<uint16_t>(local.tm_mday), 0, 0, 0, 0};
}

TEST(PythonConverters, TextToTimes) {
  // The text is taken by value, so the memory behind info.Source lives until the converter has
  // returned.
  auto parse = [](uint16_t destType, std::string text, void* dest, bool ignore = false) {
    TConvertInfo info;
    info.Source = text.data();
    info.SourceLen = static_cast<int32_t>(text.size());
    info.Dest = dest;
    info.IgnoreConvertErrors = ignore;
    info.FormatSettings = &PythonFormatSettings();
    return Converter(dtString, destType)(info);
  };
  // The fields start at 9 so that the checks prove each one is written, including a Fraction of 0
  // for a text that has none. The blank before the text and the tab after it are skipped.
  TTimeOfDay t{9, 9, 9, 9};
  ASSERT_EQ(parse(dtTimeOfDay, " 10:20:30\t", &t), csSuccess);
  EXPECT_EQ(t.Hour, 10);
  EXPECT_EQ(t.Minute, 20);
  EXPECT_EQ(t.Second, 30);
  EXPECT_EQ(t.Fraction, 0u);
  ASSERT_EQ(parse(dtTimeOfDay, "01:02:03.5", &t), csSuccess);
  // The digits after the dot are a decimal fraction of a second: .5 is 500000 microseconds, not 5.
  EXPECT_EQ(t.Fraction, 500000u);
  // An unparsable text leaves a time of day as it was, even when errors
  // are ignored.
  EXPECT_EQ(parse(dtTimeOfDay, "soon", &t, true), csInvalidDateTimeValue);
  EXPECT_EQ(t.Hour, 1);

  TSQLTimeStamp ts{};
  // A text without a date takes the current local date, so the day is read before and after the
  // conversion.
  const TSQLTimeStamp today = Today();
  ASSERT_EQ(parse(dtTimeStampTime, "10:20:30", &ts), csSuccess);
  EXPECT_EQ(ts.Hour, 10);
  // The date may roll over between the two reads: accept either day.
  const TSQLTimeStamp after = Today();
  EXPECT_TRUE((ts.Year == today.Year && ts.Month == today.Month && ts.Day == today.Day) ||
              (ts.Year == after.Year && ts.Month == after.Month && ts.Day == after.Day));
  ASSERT_EQ(parse(dtTimeStampTime, "2024-02-29 01:02:03.000007", &ts), csSuccess);
  EXPECT_EQ(ts.Year, 2024);
  EXPECT_EQ(ts.Month, 2);
  EXPECT_EQ(ts.Day, 29);
  EXPECT_EQ(ts.Second, 3);
  EXPECT_EQ(ts.Fraction, 7u);
  // Without IgnoreConvertErrors a failed parse must leave the target alone, which the year 2024
  // from the previous text shows.
  EXPECT_EQ(parse(dtTimeStampTime, "25:00:00", &ts), csInvalidDateTimeValue);
  EXPECT_EQ(ts.Year, 2024);  // nothing written
  // With errors ignored the status still reports the failure, but the time stamp is overwritten
  // with 1899-12-30 00:00:00. This differs from the time of day above, which keeps its old value.
  EXPECT_EQ(parse(dtTimeStampTime, "nonsense", &ts, true), csInvalidDateTimeValue);
  EXPECT_EQ(ts.Year, 1899);
  EXPECT_EQ(ts.Month, 12);
  EXPECT_EQ(ts.Day, 30);
  EXPECT_EQ(ts.Hour, 0);

  std::u16string wide = u"2001-12-31 23:59:58";
  TConvertInfo info;
  info.Source = wide.data();
  // SourceLen counts char16_t units, 19 for this text. No format settings are passed, and the
  // dashes and colons are understood all the same.
  info.SourceLen = static_cast<int32_t>(wide.size());
  info.Dest = &ts;
  ASSERT_EQ(Converter(dtWideString, dtTimeStampTime)(info), csSuccess);
  EXPECT_EQ(ts.Year, 2001);
  EXPECT_EQ(ts.Second, 58);
}

TEST(PythonConverters, RoundTripsThroughText) {
  // Scale 6 keeps every microsecond, so the fraction must survive exactly. 1 checks the leading
  // zeros of .000001 and 120000 the trailing ones of .120000.
  for (uint32_t fraction : {0u, 1u, 999999u, 120000u}) {
    const TTimeOfDay t{12, 34, 56, fraction};
    auto [st, text] = ToText(dtTimeOfDay, &t, 6);
    ASSERT_EQ(st, csSuccess);
    TTimeOfDay back{};
    TConvertInfo info;
    info.Source = text.data();
    info.SourceLen = static_cast<int32_t>(text.size());
    info.Dest = &back;
    ASSERT_EQ(Converter(dtString, dtTimeOfDay)(info), csSuccess) << text;
    // Packs the three fields into one number: 12 * 10000 + 34 * 100 + 56 is 123456.
    EXPECT_EQ(back.Hour * 10000 + back.Minute * 100 + back.Second, 123456) << text;
    EXPECT_EQ(back.Fraction, fraction) << text;
  }
}

TEST(PythonFormat, ModuleSettings) {
  const TFormatSettings& fs = PythonFormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ' ');
  EXPECT_EQ(fs.DateSeparator, '-');
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(fs.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(fs.LongMonthNames[0], "January");
  // Only the decimal separator is handed over, so the thousands are not grouped and the text stays
  // readable as a Python number.
  EXPECT_EQ(FloatToStrGeneral(1234.5, 15, fs.DecimalSeparator), "1234.5");
}

TEST(PythonErrors, DataAccessErrorCode) {
  ModuleErrorHandler().RaiseFromException("OperationalError",
                                          EZqError(1045, "Access denied for user 'u'@'h'"));
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // PyErr_Fetch clears the pending error and hands over three references that the test must
  // release. Normalizing turns the value into a real exception instance, which the attribute
  // lookup below depends on.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(Py_TYPE(value)->tp_name, "MyOperationalError");
  TPyRef code(PyObject_GetAttrString(value, "error_code"));
  ASSERT_TRUE(code);
  // The code is a Python str, not an int, so Python callers have to compare it with '1045'.
  EXPECT_TRUE(PyUnicode_Check(code.Get()));
  EXPECT_EQ(PyObjectToString(code.Get()), "1045");
  TPyRef text(PyObject_Str(value));
  EXPECT_EQ(PyObjectToString(text.Get()), "Access denied for user 'u'@'h'");
  Py_XDECREF(type);
  Py_XDECREF(value);
  // The traceback may be null, hence the X form. All three are released before the next fetch
  // overwrites the pointers.
  Py_XDECREF(tb);

  ModuleErrorHandler().RaiseFromException("ProgrammingError", EZqError(-1, "negative"));
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ASSERT_NE(value, nullptr);
  TPyRef negative(PyObject_GetAttrString(value, "error_code"));
  EXPECT_EQ(PyObjectToString(negative.Get()), "-1");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

}  // namespace
}  // namespace zq
