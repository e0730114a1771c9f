#include "platform/text/wformat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text/codec.h"

namespace platform::text {
namespace {

// Digits of a double stop changing after this many places (the smallest
// subnormal has 1074 decimal places), so a longer precision only adds zeros
// that are appended without asking the C library to build them.
constexpr int kMaxFloatPrecision = 1100;
constexpr int kMaxFieldValue = std::numeric_limits<int>::max();
constexpr char kNull[] = "(null)";

// Where the characters go: a growing string or a caller's fixed buffer, in
// both cases never more than `max` characters.
template <class Ch>
class Sink {
 public:
  Sink(std::basic_string<Ch>* str, Ch* buf, std::size_t max) : m_str(str), m_buf(buf), m_max(max) {}

  void Put(Ch c) {
    if (m_len >= m_max) {
      m_cut = true;
      return;
    }
    if (m_str) {
      m_str->push_back(c);
    } else {
      m_buf[m_len] = c;
    }
    ++m_len;
  }
  void Repeat(Ch c, std::size_t n) {
    const std::size_t room = m_max - m_len;
    if (n > room) {
      m_cut = true;
      n = room;
    }
    if (m_str) {
      m_str->append(n, c);
    } else {
      for (std::size_t i = 0; i < n; ++i) m_buf[m_len + i] = c;
    }
    m_len += n;
  }
  bool Full() const { return m_len >= m_max; }
  void MarkCut() { m_cut = true; }
  bool cut() const { return m_cut; }
  std::size_t size() const { return m_len; }

 private:
  std::basic_string<Ch>* m_str;
  Ch* m_buf;
  std::size_t m_max;
  std::size_t m_len = 0;
  bool m_cut = false;
};

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: not given
  int intBits = 32;
  enum class CharKind { Default, Narrow, Wide } charKind = CharKind::Default;
  char conv = 0;
};

// Characters of one kind converted to another one at a time, so that no
// intermediate copy of a (possibly long) string is made.
template <class Ch>
Ch FromNarrow(char c) {
  if constexpr (sizeof(Ch) == 1) {
    return c;
  } else {
    return Cp1252ByteToWide(static_cast<unsigned char>(c));
  }
}

template <class Ch>
Ch FromWide(wchar_t c) {
  if constexpr (sizeof(Ch) == 1) {
    const int b = WideToCp1252Byte(c);
    return static_cast<char>(b < 0 ? '?' : b);
  } else {
    return c;
  }
}

template <class Ch>
void PutAscii(Sink<Ch>& out, std::string_view s) {
  for (char c : s) out.Put(static_cast<Ch>(static_cast<unsigned char>(c)));
}

// Pads `bodyLen` characters of output, written by `body`, to the conversion's field width.
template <class Ch, class Body>
void Padded(Sink<Ch>& out, const Spec& spec, std::size_t bodyLen, Body body) {
  const std::size_t width = static_cast<std::size_t>(spec.width);
  const std::size_t pad = width > bodyLen ? width - bodyLen : 0;
  if (!spec.left) out.Repeat(static_cast<Ch>(' '), pad);
  body();
  if (spec.left) out.Repeat(static_cast<Ch>(' '), pad);
}

bool IsIntegerLike(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::Signed:
    case FormatArg::Kind::Unsigned:
    case FormatArg::Kind::Bool:
    case FormatArg::Kind::NarrowChar:
    case FormatArg::Kind::WideChar:
    case FormatArg::Kind::Pointer:
      return true;
    default:
      return false;
  }
}

bool IsSignedKind(const FormatArg& a) { return a.kind() == FormatArg::Kind::Signed; }

template <class Ch>
bool FormatInteger(Sink<Ch>& out, const Spec& spec, const FormatArg& arg) {
  if (!IsIntegerLike(arg)) return false;
  std::uint64_t bits = arg.bits();
  const int n = spec.intBits;
  const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
  bits &= mask;
  bool negative = false;
  std::uint64_t magnitude = bits;
  const bool isSignedConv = spec.conv == 'd' || spec.conv == 'i';
  if (isSignedConv && n < 64 && (bits >> (n - 1)) & 1) {
    negative = true;
    magnitude = (~bits & mask) + 1;
  } else if (isSignedConv && n == 64 && (bits >> 63)) {
    negative = true;
    magnitude = ~bits + 1;
  }

  unsigned base = 10;
  const char* digitSet = "0123456789abcdef";
  if (spec.conv == 'o') base = 8;
  if (spec.conv == 'x') base = 16;
  if (spec.conv == 'X') {
    base = 16;
    digitSet = "0123456789ABCDEF";
  }
  char digits[24];
  std::size_t nd = 0;
  for (std::uint64_t v = magnitude; v != 0; v /= base) digits[nd++] = digitSet[v % base];
  // A zero value with precision 0 prints no digits.
  std::size_t minDigits = spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : 1;

  char prefix[3] = {};
  std::size_t prefixLen = 0;
  if (isSignedConv) {
    if (negative) {
      prefix[prefixLen++] = '-';
    } else if (spec.plus) {
      prefix[prefixLen++] = '+';
    } else if (spec.space) {
      prefix[prefixLen++] = ' ';
    }
  } else if (spec.alt && base == 16 && magnitude != 0) {
    prefix[prefixLen++] = '0';
    prefix[prefixLen++] = spec.conv;
  } else if (spec.alt && base == 8 && minDigits <= nd) {
    minDigits = nd + 1;  // the first digit must be a 0
  }
  std::size_t zeros = minDigits > nd ? minDigits - nd : 0;
  if (spec.zero && !spec.left && spec.precision < 0) {
    const std::size_t width = static_cast<std::size_t>(spec.width);
    const std::size_t used = prefixLen + nd + zeros;
    if (width > used) zeros += width - used;
  }
  Padded(out, spec, prefixLen + zeros + nd, [&] {
    PutAscii(out, std::string_view(prefix, prefixLen));
    out.Repeat(static_cast<Ch>('0'), zeros);
    for (std::size_t i = nd; i > 0; --i) out.Put(static_cast<Ch>(digits[i - 1]));
  });
  return true;
}

template <class Ch>
bool FormatPointer(Sink<Ch>& out, const Spec& spec, const FormatArg& arg) {
  std::uint64_t value = 0;
  if (IsIntegerLike(arg)) {
    value = arg.bits();
  } else if (arg.kind() == FormatArg::Kind::NarrowString) {
    value = reinterpret_cast<std::uintptr_t>(arg.narrow());
  } else if (arg.kind() == FormatArg::Kind::WideString) {
    value = reinterpret_cast<std::uintptr_t>(arg.wide());
  } else {
    return false;
  }
  char text[16];
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = "0123456789ABCDEF"[value & 0xF];
  Padded(out, spec, 16, [&] { PutAscii(out, std::string_view(text, 16)); });
  return true;
}

template <class Ch>
bool FormatChar(Sink<Ch>& out, const Spec& spec, const FormatArg& arg) {
  Ch c;
  switch (arg.kind()) {
    case FormatArg::Kind::NarrowChar:
      c = FromNarrow<Ch>(static_cast<char>(arg.bits()));
      break;
    case FormatArg::Kind::WideChar:
      c = FromWide<Ch>(static_cast<wchar_t>(arg.bits()));
      break;
    default: {
      if (!IsIntegerLike(arg)) return false;
      // An integer is read as the conversion's own character type, as the
      // Windows library reads its int or wint_t argument.
      const bool wideConv = spec.charKind == Spec::CharKind::Wide ||
                            (spec.charKind == Spec::CharKind::Default && sizeof(Ch) != 1);
      if (wideConv) {
        c = FromWide<Ch>(static_cast<wchar_t>(arg.bits() & 0xFFFF));
      } else {
        c = FromNarrow<Ch>(static_cast<char>(arg.bits() & 0xFF));
      }
    }
  }
  Padded(out, spec, 1, [&] { out.Put(c); });
  return true;
}

template <class Ch, class Src>
std::size_t BoundedLength(const Src* s, bool terminated, std::size_t length, int precision) {
  const std::size_t limit = precision >= 0 ? static_cast<std::size_t>(precision) : static_cast<std::size_t>(-1);
  if (!terminated) return length < limit ? length : limit;
  std::size_t n = 0;
  while (n < limit && s[n] != Src{}) ++n;
  return n;
}

template <class Ch>
bool FormatString(Sink<Ch>& out, const Spec& spec, const FormatArg& arg) {
  const bool isNarrow = arg.kind() == FormatArg::Kind::NarrowString;
  const bool isWide = arg.kind() == FormatArg::Kind::WideString;
  const bool isNullPtr = arg.kind() == FormatArg::Kind::Pointer && arg.bits() == 0;
  if (!isNarrow && !isWide && !isNullPtr) return false;
  const bool null = isNullPtr || (isNarrow ? arg.narrow() == nullptr : arg.wide() == nullptr);
  if (null) {
    const std::size_t n = BoundedLength<Ch, char>(kNull, true, 0, spec.precision);
    Padded(out, spec, n, [&] { PutAscii(out, std::string_view(kNull, n)); });
  } else if (isNarrow) {
    const char* s = arg.narrow();
    const std::size_t n = BoundedLength<Ch>(s, arg.terminated(), arg.length(), spec.precision);
    Padded(out, spec, n, [&] {
      std::size_t i = 0;
      for (; i < n && !out.Full(); ++i) out.Put(FromNarrow<Ch>(s[i]));
      if (i < n) out.MarkCut();
    });
  } else {
    const wchar_t* s = arg.wide();
    const std::size_t n = BoundedLength<Ch>(s, arg.terminated(), arg.length(), spec.precision);
    Padded(out, spec, n, [&] {
      std::size_t i = 0;
      for (; i < n && !out.Full(); ++i) out.Put(FromWide<Ch>(s[i]));
      if (i < n) out.MarkCut();
    });
  }
  return true;
}

template <class Ch>
bool FormatFloat(Sink<Ch>& out, const Spec& spec, const FormatArg& arg) {
  double value;
  if (arg.kind() == FormatArg::Kind::Float) {
    value = arg.floating();
  } else if (IsSignedKind(arg)) {
    value = static_cast<double>(static_cast<std::int64_t>(arg.bits()));
  } else if (IsIntegerLike(arg)) {
    value = static_cast<double>(arg.bits());
  } else {
    return false;
  }
  const char conv = spec.conv;
  int precision = spec.precision;
  if (precision < 0 && (conv == 'a' || conv == 'A')) precision = 13;
  int extraZeros = 0;
  if (precision > kMaxFloatPrecision) {
    const bool zerosStay = conv != 'g' && conv != 'G' ? true : spec.alt;
    if (zerosStay) extraZeros = precision - kMaxFloatPrecision;
    precision = kMaxFloatPrecision;
  }
  // The single conversion without width, so the C library never builds the
  // padding; sign, flags and precision are its own.
  char cfmt[16];
  std::size_t k = 0;
  cfmt[k++] = '%';
  if (spec.plus) cfmt[k++] = '+';
  if (spec.space) cfmt[k++] = ' ';
  if (spec.alt) cfmt[k++] = '#';
  cfmt[k++] = '.';
  cfmt[k++] = '*';
  cfmt[k++] = conv;
  cfmt[k] = '\0';
  if (spec.precision < 0 && conv != 'a' && conv != 'A') precision = 6;

  char small[512];
  std::string large;
  const char* text = small;
  int len = std::snprintf(small, sizeof small, cfmt, precision, value);
  if (len < 0) return false;
  if (static_cast<std::size_t>(len) >= sizeof small) {
    large.resize(static_cast<std::size_t>(len) + 1);
    std::snprintf(large.data(), large.size(), cfmt, precision, value);
    text = large.data();
  }
  const std::string_view body(text, static_cast<std::size_t>(len));
  const bool finite = std::isfinite(value);
  if (!finite) extraZeros = 0;

  // Sign and "0x" come before zero padding; extra precision zeros go before
  // the exponent.
  std::size_t signLen = 0;
  if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) signLen = 1;
  if ((conv == 'a' || conv == 'A') && body.size() >= signLen + 2) signLen += 2;
  std::size_t expPos = body.size();
  if (finite) {
    const std::size_t e = body.find_first_of("eEpP", signLen);
    if (e != std::string_view::npos) expPos = e;
  }
  const std::size_t bodyLen = body.size() + static_cast<std::size_t>(extraZeros);
  std::size_t zeroPad = 0;
  if (spec.zero && !spec.left && finite && static_cast<std::size_t>(spec.width) > bodyLen) {
    zeroPad = static_cast<std::size_t>(spec.width) - bodyLen;
  }
  Padded(out, spec, bodyLen + zeroPad, [&] {
    PutAscii(out, body.substr(0, signLen));
    out.Repeat(static_cast<Ch>('0'), zeroPad);
    PutAscii(out, body.substr(signLen, expPos - signLen));
    out.Repeat(static_cast<Ch>('0'), static_cast<std::size_t>(extraZeros));
    PutAscii(out, body.substr(expPos));
  });
  return true;
}

template <class Ch>
bool IsDigit(Ch c) {
  return c >= static_cast<Ch>('0') && c <= static_cast<Ch>('9');
}

template <class Ch>
int ReadNumber(std::basic_string_view<Ch> fmt, std::size_t& i) {
  long long v = 0;
  while (i < fmt.size() && IsDigit(fmt[i])) {
    v = v * 10 + (fmt[i] - static_cast<Ch>('0'));
    if (v > kMaxFieldValue) v = kMaxFieldValue;
    ++i;
  }
  return static_cast<int>(v);
}

// The value of a '*' argument, or false when there is none of integer kind.
bool StarValue(std::span<const FormatArg> args, std::size_t& next, int& value) {
  if (next >= args.size()) return false;
  const FormatArg& a = args[next++];
  if (!IsIntegerLike(a)) return false;
  value = static_cast<int>(static_cast<std::uint32_t>(a.bits()));
  return true;
}

template <class Ch>
bool Matches(std::basic_string_view<Ch> fmt, std::size_t i, const char* text) {
  for (std::size_t k = 0; text[k]; ++k) {
    if (i + k >= fmt.size() || fmt[i + k] != static_cast<Ch>(text[k])) return false;
  }
  return true;
}

template <class Ch>
void Format(Sink<Ch>& out, std::basic_string_view<Ch> fmt, std::span<const FormatArg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size() && !out.cut()) {
    const Ch c = fmt[i];
    if (c != static_cast<Ch>('%')) {
      out.Put(c);
      ++i;
      continue;
    }
    const std::size_t start = i++;
    auto verbatim = [&] {
      for (std::size_t k = start; k < i; ++k) out.Put(fmt[k]);
    };
    if (i < fmt.size() && fmt[i] == static_cast<Ch>('%')) {
      out.Put(c);
      ++i;
      continue;
    }
    Spec spec;
    for (; i < fmt.size(); ++i) {
      const Ch f = fmt[i];
      if (f == static_cast<Ch>('-')) {
        spec.left = true;
      } else if (f == static_cast<Ch>('+')) {
        spec.plus = true;
      } else if (f == static_cast<Ch>(' ')) {
        spec.space = true;
      } else if (f == static_cast<Ch>('#')) {
        spec.alt = true;
      } else if (f == static_cast<Ch>('0')) {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (i < fmt.size() && fmt[i] == static_cast<Ch>('*')) {
      ++i;
      int w = 0;
      if (StarValue(args, next, w)) {
        if (w < 0) {
          spec.left = true;
          w = w == std::numeric_limits<int>::min() ? kMaxFieldValue : -w;
        }
        spec.width = w;
      }
    } else {
      spec.width = ReadNumber(fmt, i);
    }
    if (i < fmt.size() && fmt[i] == static_cast<Ch>('.')) {
      ++i;
      if (i < fmt.size() && fmt[i] == static_cast<Ch>('*')) {
        ++i;
        int p = -1;
        spec.precision = StarValue(args, next, p) && p >= 0 ? p : -1;
      } else {
        spec.precision = ReadNumber(fmt, i);
      }
    }
    // Size prefix.
    if (Matches(fmt, i, "hh")) {
      spec.intBits = 8;
      spec.charKind = Spec::CharKind::Narrow;
      i += 2;
    } else if (Matches(fmt, i, "h")) {
      spec.intBits = 16;
      spec.charKind = Spec::CharKind::Narrow;
      i += 1;
    } else if (Matches(fmt, i, "ll")) {
      spec.intBits = 64;
      spec.charKind = Spec::CharKind::Wide;
      i += 2;
    } else if (Matches(fmt, i, "l") || Matches(fmt, i, "w")) {
      spec.intBits = 32;
      spec.charKind = Spec::CharKind::Wide;
      i += 1;
    } else if (Matches(fmt, i, "I64")) {
      spec.intBits = 64;
      i += 3;
    } else if (Matches(fmt, i, "I32")) {
      spec.intBits = 32;
      i += 3;
    } else if (Matches(fmt, i, "I") || Matches(fmt, i, "z") || Matches(fmt, i, "t") || Matches(fmt, i, "j")) {
      spec.intBits = 64;
      i += 1;
    } else if (Matches(fmt, i, "L")) {
      i += 1;  // long double is double
    }
    if (i >= fmt.size()) {
      verbatim();
      break;
    }
    const Ch conv = fmt[i++];
    const bool known = conv > 0 && conv < 0x80 &&
                       std::strchr("diouxXcCsSpneEfFgGaA", static_cast<char>(conv)) != nullptr;
    if (!known) {
      verbatim();
      continue;
    }
    spec.conv = static_cast<char>(conv);
    if (spec.conv == 'C') {
      if (spec.charKind == Spec::CharKind::Default) {
        spec.charKind = sizeof(Ch) == 1 ? Spec::CharKind::Wide : Spec::CharKind::Narrow;
      }
      spec.conv = 'c';
    } else if (spec.conv == 'S') {
      spec.conv = 's';
    }
    if (spec.conv == 'n') {
      if (next < args.size()) ++next;
      continue;
    }
    if (next >= args.size()) {
      verbatim();
      continue;
    }
    const FormatArg& arg = args[next++];
    bool done = false;
    switch (spec.conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        done = FormatInteger(out, spec, arg);
        break;
      case 'c':
        done = FormatChar(out, spec, arg);
        break;
      case 's':
        done = FormatString(out, spec, arg);
        break;
      case 'p':
        done = FormatPointer(out, spec, arg);
        break;
      default:
        done = FormatFloat(out, spec, arg);
        break;
    }
    if (!done) verbatim();
  }
}

template <class Ch>
std::basic_string<Ch> FormatToString(std::basic_string_view<Ch> fmt, std::span<const FormatArg> args,
                                     std::size_t maxChars) {
  std::basic_string<Ch> result;
  Sink<Ch> out(&result, nullptr, maxChars);
  Format(out, fmt, args);
  return result;
}

template <class Ch>
int FormatToBuffer(Ch* buf, std::size_t cap, std::basic_string_view<Ch> fmt, std::span<const FormatArg> args) {
  if (buf == nullptr) cap = 0;
  Ch dummy;
  Sink<Ch> out(nullptr, cap > 0 ? buf : &dummy, cap > 0 ? cap - 1 : 0);
  Format(out, fmt, args);
  if (cap > 0) buf[out.size()] = Ch{};
  if (out.cut()) return -1;
  const std::size_t n = out.size();
  return n > static_cast<std::size_t>(kMaxFieldValue) ? -1 : static_cast<int>(n);
}

}  // namespace

std::wstring FormatWv(std::wstring_view fmt, std::span<const FormatArg> args, std::size_t maxChars) {
  return FormatToString(fmt, args, maxChars);
}

std::string FormatAv(std::string_view fmt, std::span<const FormatArg> args, std::size_t maxChars) {
  return FormatToString(fmt, args, maxChars);
}

int FormatWToV(wchar_t* buf, std::size_t cap, std::wstring_view fmt, std::span<const FormatArg> args) {
  return FormatToBuffer(buf, cap, fmt, args);
}

int FormatAToV(char* buf, std::size_t cap, std::string_view fmt, std::span<const FormatArg> args) {
  return FormatToBuffer(buf, cap, fmt, args);
}

}  // namespace platform::text
