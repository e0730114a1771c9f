// Dates as a certificate description or the system writes them, optionally
// after a label ("Expires: 5/14/2024 5:00:00 PM"), read into the automation
// date the rest of the suite stores: days since 1899-12-30 with the time of
// day as the fraction (before that day the fraction counts forward from the
// day, as the automation format does: -1.25 is 1899-12-29 06:00).
//
// A label is the text before the first ":" when that text holds no digit;
// otherwise the whole text is the date. Accepted, with any case and extra
// blanks (the date part and time part may each be left out, not both):
//   [weekday[,]] date [[,] time] [GMT|UTC|Z]
// date:  M/D/Y, M-D-Y (month first, as the default en-US locale reads them),
//        D.M.Y, Y-M-D, Y/M/D, Y.M.D (a first number of 3 or more digits is the
//        year), "May 14, 2024", "May 14 2024", "14 May 2024", "14-May-2024",
//        and "May 14 17:00:00 2024" (time before the year, as OpenSSL writes);
//        month names in full or in three letters ("Sept" too); two-digit years
//        00-29 are 2000-2029 and 30-99 are 1930-1999.
// time:  H:MM[:SS[.fraction]] with an optional AM or PM (12-hour then), or
//        24-hour without; ISO "T" between date and time is accepted.
// The time zone word is read and ignored: the value is the time as written.
#pragma once

#include <string_view>

namespace common::text {

struct LabelledDate {
  double date = 0;  // automation date; 0 when not a date, -1 for other failures
  bool valid = false;
};

// Not a date (unknown form, impossible day or time): {0, false}. A readable
// date whose year lies outside 100..9999, which the automation format cannot
// hold: {-1, false}.
LabelledDate ParseLabelledDate(std::wstring_view text);

}  // namespace common::text
