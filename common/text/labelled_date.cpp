#include "common/text/labelled_date.h"

#include <cstdint>
#include <string>

#include "common/text/compare.h"

namespace common::text {
namespace {

constexpr std::int64_t kNumberCap = 1000000000;

enum class Outcome { Ok, NotADate, OutOfRange };

struct Fields {
  std::int64_t year = 1899, month = 12, day = 30;
  int yearDigits = 4;
  bool haveDate = false;
  std::int64_t hour = 0, minute = 0, second = 0;
  double fraction = 0;  // of a second
  bool haveTime = false;
};

class Cursor {
 public:
  explicit Cursor(std::wstring text) : m_s(std::move(text)) {}

  bool AtEnd() const { return m_i >= m_s.size(); }
  std::size_t pos() const { return m_i; }
  void Rewind(std::size_t pos) { m_i = pos; }
  void SkipBlanks() {
    while (m_i < m_s.size() && (m_s[m_i] == L' ' || m_s[m_i] == L'\t')) ++m_i;
  }
  bool PeekDigit() const { return m_i < m_s.size() && IsDigit(m_s[m_i]); }
  bool PeekLetter() const { return m_i < m_s.size() && IsLetter(m_s[m_i]); }
  bool PeekIs(wchar_t c) const { return m_i < m_s.size() && m_s[m_i] == c; }
  bool Accept(wchar_t c) {
    if (!PeekIs(c)) return false;
    ++m_i;
    return true;
  }
  // Decimal digits; the value is capped so that no length of input overflows.
  bool Number(std::int64_t& value, int& digits) {
    if (!PeekDigit()) return false;
    value = 0;
    digits = 0;
    for (; PeekDigit(); ++m_i, ++digits) {
      value = value * 10 + (m_s[m_i] - L'0');
      if (value > kNumberCap) value = kNumberCap;
    }
    return true;
  }
  bool Number(std::int64_t& value) {
    int digits = 0;
    return Number(value, digits);
  }
  bool Word(std::wstring& word) {
    if (!PeekLetter()) return false;
    word.clear();
    while (PeekLetter()) word.push_back(m_s[m_i++]);
    return true;
  }

 private:
  static bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
  static bool IsLetter(wchar_t c) { return c >= L'a' && c <= L'z'; }

  std::wstring m_s;
  std::size_t m_i = 0;
};

int MonthFromWord(const std::wstring& w) {
  static constexpr const wchar_t* kNames[] = {L"january", L"february", L"march",     L"april",
                                              L"may",     L"june",     L"july",      L"august",
                                              L"september", L"october", L"november", L"december"};
  for (int m = 0; m < 12; ++m) {
    const std::wstring_view name = kNames[m];
    if (w == name || w == name.substr(0, 3)) return m + 1;
  }
  return w == L"sept" ? 9 : 0;
}

bool IsWeekday(const std::wstring& w) {
  static constexpr const wchar_t* kNames[] = {L"monday", L"tuesday", L"wednesday", L"thursday",
                                              L"friday", L"saturday", L"sunday"};
  for (const wchar_t* n : kNames) {
    const std::wstring_view name = n;
    if (w == name || w == name.substr(0, 3)) return true;
  }
  return false;
}

// H:MM[:SS[.fraction]] [am|pm]
Outcome ReadTime(Cursor& c, Fields& f) {
  if (!c.Number(f.hour) || !c.Accept(L':') || !c.Number(f.minute)) return Outcome::NotADate;
  if (c.Accept(L':') && !c.Number(f.second)) return Outcome::NotADate;
  if (c.Accept(L'.')) {
    std::int64_t value = 0;
    int digits = 0;
    if (!c.Number(value, digits)) return Outcome::NotADate;
    double scale = 1;
    for (int k = 0; k < digits && k < 9; ++k) scale *= 10;
    f.fraction = digits > 9 ? 0 : static_cast<double>(value) / scale;
  }
  f.haveTime = true;
  const std::size_t before = c.pos();
  c.SkipBlanks();
  std::wstring word;
  if (c.Word(word) && (word == L"am" || word == L"pm")) {
    if (f.hour < 1 || f.hour > 12) return Outcome::NotADate;
    f.hour = f.hour % 12 + (word == L"pm" ? 12 : 0);
  } else {
    c.Rewind(before);
  }
  return Outcome::Ok;
}

Outcome ReadYear(Cursor& c, Fields& f) {
  return c.Number(f.year, f.yearDigits) ? Outcome::Ok : Outcome::NotADate;
}

// "May 14, 2024", "May 14 2024" and "May 14 17:00:00 2024".
Outcome ReadMonthFirst(Cursor& c, Fields& f, int month) {
  f.month = month;
  c.Accept(L'.');
  c.SkipBlanks();
  if (!c.Number(f.day)) return Outcome::NotADate;
  c.Accept(L',');
  c.SkipBlanks();
  const std::size_t mark = c.pos();
  std::int64_t probe = 0;
  if (c.Number(probe) && c.PeekIs(L':')) {
    c.Rewind(mark);
    if (ReadTime(c, f) != Outcome::Ok) return Outcome::NotADate;
    c.SkipBlanks();
  } else {
    c.Rewind(mark);
  }
  return ReadYear(c, f);
}

// Numeric forms and "14 May 2024" / "14-May-2024".
Outcome ReadNumberFirst(Cursor& c, Fields& f) {
  std::int64_t first = 0;
  int firstDigits = 0;
  c.Number(first, firstDigits);
  wchar_t sep = 0;
  for (wchar_t s : {L'/', L'-', L'.'}) {
    if (c.Accept(s)) {
      sep = s;
      break;
    }
  }
  std::wstring word;
  if (sep == 0) {
    c.SkipBlanks();
    if (!c.Word(word) || MonthFromWord(word) == 0) return Outcome::NotADate;
    f.day = first;
    f.month = MonthFromWord(word);
    c.SkipBlanks();
    return ReadYear(c, f);
  }
  std::int64_t second = 0;
  int wordMonth = 0;
  if (c.Word(word)) {
    wordMonth = MonthFromWord(word);
    if (wordMonth == 0) return Outcome::NotADate;
  } else if (!c.Number(second)) {
    return Outcome::NotADate;
  }
  if (!c.Accept(sep)) return Outcome::NotADate;
  std::int64_t third = 0;
  int thirdDigits = 0;
  if (!c.Number(third, thirdDigits)) return Outcome::NotADate;
  if (wordMonth != 0) {
    f.day = first;
    f.month = wordMonth;
    f.year = third;
    f.yearDigits = thirdDigits;
  } else if (firstDigits >= 3) {
    f.year = first;
    f.yearDigits = firstDigits;
    f.month = second;
    f.day = third;
  } else {
    f.year = third;
    f.yearDigits = thirdDigits;
    f.month = sep == L'.' ? second : first;
    f.day = sep == L'.' ? first : second;
  }
  return Outcome::Ok;
}

Outcome ReadDateAndTime(Cursor& c, Fields& f) {
  c.SkipBlanks();
  std::wstring word;
  const std::size_t start = c.pos();
  if (c.Word(word) && IsWeekday(word)) {
    c.Accept(L',');
    c.SkipBlanks();
  } else {
    c.Rewind(start);
  }
  const std::size_t dateStart = c.pos();
  Outcome result = Outcome::Ok;
  if (c.Word(word)) {
    const int month = MonthFromWord(word);
    if (month == 0) return Outcome::NotADate;
    result = ReadMonthFirst(c, f, month);
    f.haveDate = true;
  } else if (c.PeekDigit()) {
    std::int64_t probe = 0;
    c.Number(probe);
    const bool timeOnly = c.PeekIs(L':');
    c.Rewind(dateStart);
    if (!timeOnly) {
      result = ReadNumberFirst(c, f);
      f.haveDate = true;
    }
  }
  if (result != Outcome::Ok) return result;

  if (!f.haveTime) {
    const std::size_t mark = c.pos();
    if (f.haveDate) {
      c.Accept(L',');
      c.SkipBlanks();
      if (!c.Accept(L't')) c.SkipBlanks();
    }
    if (c.PeekDigit()) {
      if (ReadTime(c, f) != Outcome::Ok) return Outcome::NotADate;
    } else {
      c.Rewind(mark);
    }
  }
  c.SkipBlanks();
  if (c.PeekLetter()) {
    if (!c.Word(word) || (word != L"gmt" && word != L"utc" && word != L"z")) return Outcome::NotADate;
    c.SkipBlanks();
  }
  if (!c.AtEnd() || (!f.haveDate && !f.haveTime)) return Outcome::NotADate;
  return Outcome::Ok;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t DaysInMonth(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

LabelledDate ParseLabelledDate(std::wstring_view text) {
  const std::size_t colon = text.find(L':');
  if (colon != std::wstring_view::npos &&
      text.substr(0, colon).find_first_of(L"0123456789") == std::wstring_view::npos) {
    text = text.substr(colon + 1);
  }
  Cursor c(ToLowerCopy(text));
  Fields f;
  const Outcome outcome = ReadDateAndTime(c, f);
  if (outcome != Outcome::Ok) return {outcome == Outcome::OutOfRange ? -1.0 : 0.0, false};

  if (f.haveDate) {
    if (f.yearDigits <= 2) f.year += f.year < 30 ? 2000 : 1900;
    if (f.month < 1 || f.month > 12) return {0, false};
    if (f.year < 100 || f.year > 9999) return {-1, false};
    if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return {0, false};
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return {0, false};

  const std::int64_t days = DaysFromCivil(f.year, f.month, f.day) - DaysFromCivil(1899, 12, 30);
  const double dayFraction =
      (static_cast<double>(f.hour * 3600 + f.minute * 60 + f.second) + f.fraction) / 86400.0;
  const double date = days >= 0 ? static_cast<double>(days) + dayFraction : static_cast<double>(days) - dayFraction;
  return {date, true};
}

}  // namespace common::text
