#include "sockfilter/im/im_report.h"

#include <cmath>
#include <ctime>
#include <cwchar>

namespace sockfilter::im {

std::wstring LogImRequest(bool sent, std::int64_t time, std::wstring_view party, std::wstring_view text) {
  text = text.substr(0, text.find(L'\0'));
  std::wstring request = L"PX:logim 1";
  request += sent ? L'o' : L'i';
  request += std::to_wstring(time);
  request += L'\x0001';
  request += party;
  request += L'\x0001';
  request += text;
  return request;
}

std::int64_t DateToUnixTime(double date) {
  if (!std::isfinite(date) || date < -657434.0 || date > 2958465.999999) return 0;
  // Whole seconds of the day, rounded as the system's conversion does.
  double days = std::floor(date);
  long long seconds = std::llround((date - days) * 86400.0);
  if (seconds >= 86400) {
    days += 1;
    seconds -= 86400;
  }
  // Days since 1899-12-30 to a civil date (days from 1970-01-01 first).
  long long z = static_cast<long long>(days) - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  if (year < 1900) return 0;
  std::tm calendar{};
  calendar.tm_year = static_cast<int>(year - 1900);
  calendar.tm_mon = static_cast<int>(month - 1);
  calendar.tm_mday = static_cast<int>(day);
  calendar.tm_hour = static_cast<int>(seconds / 3600);
  calendar.tm_min = static_cast<int>(seconds / 60 % 60);
  calendar.tm_sec = static_cast<int>(seconds % 60);
  calendar.tm_isdst = -1;
  const std::time_t unix = std::mktime(&calendar);
  return unix == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(unix);
}

namespace {

// Days since 1899-12-30 of a civil date and time.
double DateOf(int year, int month, int day, int hour, int minute, int second) {
  const long long y = month <= 2 ? year - 1 : year;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long daysFrom1970 = era * 146097 + doe - 719468;
  return static_cast<double>(daysFrom1970 + 25569) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

bool ReadDate(const wchar_t* text, double& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  wchar_t rest = 0;
  int read = std::swscanf(text, L"%4d-%2d-%2d %2d:%2d:%2d%lc", &year, &month, &day, &hour, &minute, &second, &rest);
  if (read != 6) {
    hour = minute = second = 0;
    read = std::swscanf(text, L"%4d-%2d-%2d%lc", &year, &month, &day, &rest) == 3 ? 6 : 0;
  }
  if (read != 6) {
    read = std::swscanf(text, L"%2d/%2d/%4d %2d:%2d:%2d%lc", &month, &day, &year, &hour, &minute, &second, &rest);
  }
  if (read != 6) {
    hour = minute = second = 0;
    read = std::swscanf(text, L"%2d/%2d/%4d%lc", &month, &day, &year, &rest) == 3 ? 6 : 0;
  }
  if (read != 6 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return false;
  }
  out = DateOf(year, month, day, hour, minute, second);
  return true;
}

}  // namespace

std::int64_t MessageTime(const VARIANT& value) {
  double date = 0;
  switch (value.vt) {
    case VT_DATE: date = value.date; break;
    case VT_R8: date = value.dblVal; break;
    case VT_I4: date = value.lVal; break;
    case VT_BSTR:
      if (value.bstrVal == nullptr || !ReadDate(value.bstrVal, date)) return 0;
      break;
    default: return 0;
  }
  return DateToUnixTime(date);
}

}  // namespace sockfilter::im
