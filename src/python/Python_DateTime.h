// Date and time support: the holder of the `datetime` module's types, the
// constructors of date, time and datetime objects (through the datetime C
// API), and the conversion of a UTC instant into local time with the zone
// rules in force at that instant.
#pragma once

#include <cstdint>
#include <ctime>

#include "python/Python_Types.h"

namespace zq {

class TPythonDateTime_CAPI {
 public:
  // Imports "datetime"; when that fails the fields stay null and the Python
  // error stays set (Ok() is false).
  TPythonDateTime_CAPI();
  TPythonDateTime_CAPI(const TPythonDateTime_CAPI&) = delete;
  TPythonDateTime_CAPI& operator=(const TPythonDateTime_CAPI&) = delete;
  ~TPythonDateTime_CAPI();
  bool Ok() const { return datetime != nullptr; }

  PyObject* date = nullptr;
  PyObject* datetime = nullptr;
  PyObject* time = nullptr;
  PyObject* timedelta = nullptr;
  PyObject* tzinfo = nullptr;
  PyObject* timezone = nullptr;

  // New objects, or null with the datetime module's exception set. A null
  // tzinfo passes none; Py_None passes None.
  PyObject* NewDate(int year, int month, int day) const;
  PyObject* NewTime(int hour, int minute, int second, int usecond, PyObject* tzinfo) const;
  PyObject* NewDateTime(int year, int month, int day, int hour, int minute, int second,
                        int usecond, PyObject* tzinfo) const;
  // A timedelta (normalised by the datetime module).
  PyObject* NewDelta(int days, int seconds, int useconds) const;
};

// The fields of date, time and datetime objects (tzinfo is not looked at);
// the object must be of the kind named (or a subclass of it).
struct TPythonDateTimeFields {
  int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Microsecond = 0;
};
TPythonDateTimeFields PythonDateFields(PyObject* date);
TPythonDateTimeFields PythonTimeFields(PyObject* time);
TPythonDateTimeFields PythonDateTimeFields(PyObject* datetime);

// Local broken-down time of a UTC instant (seconds since the Unix epoch),
// with the zone's offset at that instant; raises an Exception when the
// instant cannot be converted.
std::tm UtcToLocalTime(int64_t seconds);

// Splits fractional seconds into whole seconds (floor) and microseconds
// rounded half to even; the microseconds may reach 1000000. False (nothing
// set) for a value that is not finite or beyond the 64-bit range.
bool SplitSeconds(double seconds, int64_t& whole, int64_t& useconds);

}  // namespace zq
