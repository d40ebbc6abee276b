// The locale formatting record that number and date texts are written and
// read with. There is no process-global mutable copy: DefaultFormatSettings()
// is built once and immutable; code that needs other separators or formats
// takes a copy, changes it, and passes it down the call.
#pragma once

#include <array>
#include <string>

namespace zq {

struct TFormatSettings {
  std::string CurrencyString = "$";
  char ThousandSeparator = ' ';
  char DecimalSeparator = '.';
  char DateSeparator = '-';    // '\0': the "/" format element writes nothing
  char TimeSeparator = ':';    // '\0': the ":" format element writes nothing
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "hh:mm";
  std::string LongTimeFormat = "hh:mm:ss";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Sunday first.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // Two-digit years are placed within this many years before the current
  // year's century boundary (0: the current century).
  int TwoDigitYearCenturyWindow = 50;
};

// The process's default settings (English, United States, with ISO-style
// dates and a 24-hour time). Immutable.
const TFormatSettings& DefaultFormatSettings();

}  // namespace zq
