// datetime objects through the datetime C API, and local time by the C
// library's zone rules (localtime_r honours TZ and the zone database).
#include "python/Python_DateTime.h"

#include <datetime.h>

#include <cmath>

namespace zq {

// Gives access to Python's datetime types and objects, and does the time arithmetic that goes with
// them. The constructor loads the C API pointer and takes one reference to each of six module
// attributes, all or none; the New... methods use that pointer unchecked, so a successful
// construction must come first. Separate functions read the fields of existing objects through the
// datetime macros, turn a UTC second count into local time, and split fractional seconds.
TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
  // The C API pointer lives in this unit; every datetime object of the
  // module is made here.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return;
  TPyRef module(PyImport_ImportModule("datetime"));
  if (!module) return;
  // The two arrays run in parallel, so their order must match.
  PyObject** fields[] = {&date, &datetime, &time, &timedelta, &tzinfo, &timezone};
  const char* names[] = {"date", "datetime", "time", "timedelta", "tzinfo", "timezone"};
  for (size_t i = 0; i < 6; ++i) {
    *fields[i] = PyObject_GetAttrString(module.Get(), names[i]);
    if (!*fields[i]) {
      // One missing attribute releases all those already fetched, which is why Ok() can test
      // `datetime` alone. Py_CLEAR accepts the fields that are still null.
      for (PyObject** f : fields) Py_CLEAR(*f);
      return;
    }
  }
}

// Accepts null fields after a failed construction. The interpreter must still be alive and the GIL
// held, since a reference count may drop to zero here.
TPythonDateTime_CAPI::~TPythonDateTime_CAPI() {
  Py_XDECREF(date);
  Py_XDECREF(datetime);
  Py_XDECREF(time);
  Py_XDECREF(timedelta);
  Py_XDECREF(tzinfo);
  Py_XDECREF(timezone);
}

PyObject* TPythonDateTime_CAPI::NewDate(int year, int month, int day) const {
  return PyDateTimeAPI->Date_FromDate(year, month, day, PyDateTimeAPI->DateType);
}

PyObject* TPythonDateTime_CAPI::NewTime(int hour, int minute, int second, int usecond,
                                        PyObject* tz) const {
  // The C API expects an object for the zone, so a null is replaced by Py_None.
  return PyDateTimeAPI->Time_FromTime(hour, minute, second, usecond, tz ? tz : Py_None,
                                      PyDateTimeAPI->TimeType);
}

PyObject* TPythonDateTime_CAPI::NewDelta(int days, int seconds, int useconds) const {
  // The argument 1 asks for normalising: 0 days and 90000 seconds become 1 day and 3600 seconds.
  return PyDateTimeAPI->Delta_FromDelta(days, seconds, useconds, 1, PyDateTimeAPI->DeltaType);
}

PyObject* TPythonDateTime_CAPI::NewDateTime(int year, int month, int day, int hour, int minute,
                                            int second, int usecond, PyObject* tz) const {
  return PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, hour, minute, second, usecond,
                                                  tz ? tz : Py_None, PyDateTimeAPI->DateTimeType);
}

// The macros read the object's memory without a type check, so the caller must have checked the
// kind. The time fields keep their default of 0.
TPythonDateTimeFields PythonDateFields(PyObject* date) {
  TPythonDateTimeFields f;
  f.Year = PyDateTime_GET_YEAR(date);
  f.Month = PyDateTime_GET_MONTH(date);
  f.Day = PyDateTime_GET_DAY(date);
  return f;
}

TPythonDateTimeFields PythonTimeFields(PyObject* time) {
  TPythonDateTimeFields f;
  f.Hour = PyDateTime_TIME_GET_HOUR(time);
  f.Minute = PyDateTime_TIME_GET_MINUTE(time);
  f.Second = PyDateTime_TIME_GET_SECOND(time);
  f.Microsecond = PyDateTime_TIME_GET_MICROSECOND(time);
  return f;
}

TPythonDateTimeFields PythonDateTimeFields(PyObject* datetime) {
  // datetime is a subclass of date, so the date reader works on it; the time fields need the
  // DATE_GET macros, because a time object is laid out differently.
  TPythonDateTimeFields f = PythonDateFields(datetime);
  f.Hour = PyDateTime_DATE_GET_HOUR(datetime);
  f.Minute = PyDateTime_DATE_GET_MINUTE(datetime);
  f.Second = PyDateTime_DATE_GET_SECOND(datetime);
  f.Microsecond = PyDateTime_DATE_GET_MICROSECOND(datetime);
  return f;
}

std::tm UtcToLocalTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The comparison catches a time_t too narrow for the value; localtime_r returns null when the
  // year does not fit into std::tm.
  if (static_cast<int64_t>(t) != seconds || !localtime_r(&t, &local)) {
    throw Exception("timestamp out of range for platform localtime() function");
  }
  return local;
}

bool SplitSeconds(double seconds, int64_t& whole, int64_t& useconds) {
  // The limit lies just below 2^63 (about 9.22e18), so the cast to int64_t below is always
  // defined.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.0e18) return false;
  // Floor keeps the microseconds non-negative: -1.25 gives whole -2 and 750000.
  double floor = std::floor(seconds);
  whole = static_cast<int64_t>(floor);
  // The default rounding mode rounds halves to even.
  useconds = static_cast<int64_t>(std::nearbyint((seconds - floor) * 1000000.0));
  return true;
}

}  // namespace zq
