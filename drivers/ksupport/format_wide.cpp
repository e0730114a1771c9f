#include "drivers/ksupport/format_wide.h"

#include <cstring>

#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {

constexpr SIZE_T kAllocateStackChars = 150;
constexpr std::uint64_t kFieldLimit = 0x7FFFFFFF;

class Output {
 public:
  Output(WCHAR* buffer, SIZE_T capacity) : m_buffer(buffer), m_capacity(buffer != nullptr ? capacity : 0) {}
  void Put(WCHAR unit) { Repeat(unit, 1); }
  // Counts every unit, stores those that fit before the terminator's place.
  void Repeat(WCHAR unit, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n && m_count + i + 1 < m_capacity; ++i) m_buffer[m_count + i] = unit;
    m_count += n;
  }
  void PutCodePoint(std::uint64_t value) {
    if (value <= 0xFFFF) {
      Put(static_cast<WCHAR>(value));
    } else if (value <= 0x10FFFF) {
      value -= 0x10000;
      Put(static_cast<WCHAR>(0xD800 + (value >> 10)));
      Put(static_cast<WCHAR>(0xDC00 + (value & 0x3FF)));
    } else {
      Put(0xFFFF);
    }
  }
  std::uint64_t count() const { return m_count; }
  void Finish() {
    if (m_capacity == 0) return;
    m_buffer[m_count < m_capacity ? m_count : m_capacity - 1] = 0;
  }

 private:
  WCHAR* m_buffer;
  SIZE_T m_capacity;
  std::uint64_t m_count = 0;
};

struct Spec {
  bool blank = false, alternate = false, plus = false, left = false, zero = false;
  std::uint64_t width = 0;
  bool hasPrecision = false;
  std::uint64_t precision = 0;
  int bits = 0;  // 0: not given
  bool narrowSize = false;  // "h"
};

class Args {
 public:
  explicit Args(std::span<const FormatArg> args) : m_args(args) {}
  const FormatArg* Next() { return m_next < m_args.size() ? &m_args[m_next++] : nullptr; }

 private:
  std::span<const FormatArg> m_args;
  std::size_t m_next = 0;
};

std::uint64_t Digits(const WCHAR*& p) {
  std::uint64_t v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = v * 10 + (*p - u'0');
    if (v > kFieldLimit) v = kFieldLimit;
    ++p;
  }
  return v;
}

void Pad(Output& out, std::uint64_t used, const Spec& spec) {
  if (spec.width > used) out.Repeat(u' ', spec.width - used);
}

void Integer(Output& out, const Spec& spec, WCHAR type, std::uint64_t raw) {
  bool isSigned = type == u'd' || type == u'i';
  bool pointer = type == u'p' || type == u'P';
  int bits = pointer ? 64 : (spec.bits != 0 ? spec.bits : 32);
  std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = raw & mask;
  bool negative = false;
  if (isSigned && bits < 64 && (value >> (bits - 1)) != 0) value |= ~mask;  // sign-extend
  if (isSigned && static_cast<std::int64_t>(value) < 0) {
    negative = true;
    value = ~value + 1;
  }
  unsigned base = (type == u'o') ? 8 : (type == u'x' || type == u'X' || pointer) ? 16 : 10;
  const char* set = (type == u'X' || type == u'P') ? "0123456789ABCDEF" : "0123456789abcdef";
  WCHAR digits[24];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v /= base) digits[n++] = static_cast<WCHAR>(set[v % base]);
  std::uint64_t precision = spec.hasPrecision ? spec.precision : (pointer ? 16 : 1);
  WCHAR prefix[3] = {};
  int prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = u'-';
  } else if (isSigned && spec.plus) {
    prefix[prefixLength++] = u'+';
  } else if (isSigned && spec.blank) {
    prefix[prefixLength++] = u' ';
  }
  if (spec.alternate && base == 16 && !pointer && value != 0) {
    prefix[prefixLength++] = u'0';
    prefix[prefixLength++] = type == u'X' ? u'X' : u'x';
  }
  std::uint64_t zeros = precision > static_cast<std::uint64_t>(n) ? precision - n : 0;
  if (spec.alternate && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != u'0')) zeros = 1;
  std::uint64_t body = prefixLength + zeros + n;
  if (spec.zero && !spec.left && !spec.hasPrecision && spec.width > body) {
    zeros += spec.width - body;
    body = spec.width;
  }
  if (!spec.left) Pad(out, body, spec);
  for (int i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  out.Repeat(u'0', zeros);
  while (n > 0) out.Put(digits[--n]);
  if (spec.left) Pad(out, body, spec);
}

void Character(Output& out, const Spec& spec, bool narrow, std::uint64_t raw) {
  std::uint64_t value = 0;
  if (narrow) {
    value = raw & 0xFF;
  } else {
    int bits = spec.bits != 0 ? spec.bits : 16;
    value = bits == 64 ? raw : raw & ((std::uint64_t{1} << bits) - 1);
  }
  std::uint64_t units = value > 0xFFFF && value <= 0x10FFFF ? 2 : 1;
  if (!spec.left) Pad(out, units, spec);
  out.PutCodePoint(value);
  if (spec.left) Pad(out, units, spec);
}

void Text(Output& out, const Spec& spec, const FormatArg& arg) {
  static const WCHAR kNull[] = u"(null)";
  const WCHAR* wide = arg.kind() == FormatArg::Kind::WideText ? arg.wide() : nullptr;
  const char* narrow = arg.kind() == FormatArg::Kind::NarrowText ? arg.narrow() : nullptr;
  if (wide == nullptr && narrow == nullptr) wide = kNull;
  std::uint64_t limit = spec.hasPrecision ? spec.precision : ~std::uint64_t{0};
  std::uint64_t length = 0;
  if (wide != nullptr) {
    while (length < limit && wide[length] != 0) ++length;
  } else {
    while (length < limit && narrow[length] != 0) ++length;
  }
  if (!spec.left) Pad(out, length, spec);
  for (std::uint64_t i = 0; i < length; ++i) {
    out.Put(wide != nullptr ? wide[i] : static_cast<WCHAR>(static_cast<UCHAR>(narrow[i])));
  }
  if (spec.left) Pad(out, length, spec);
}

void StoreCount(const Spec& spec, const FormatArg* arg, std::uint64_t count) {
  if (arg == nullptr || arg->kind() != FormatArg::Kind::Count || arg->target() == nullptr) return;
  std::size_t bytes = (spec.bits != 0 ? spec.bits : 64) / 8;
  if (bytes > arg->targetBytes()) bytes = arg->targetBytes();
  // Little-endian: the low bytes of the count.
  std::memcpy(arg->target(), &count, bytes);
}

}  // namespace

SIZE_T FormatWideString(WCHAR* buffer, SIZE_T capacity, const WCHAR* format, std::span<const FormatArg> list) {
  Output out(buffer, capacity);
  Args args(list);
  for (const WCHAR* p = format; p != nullptr && *p != 0;) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.Put(*p++);
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == u' ') spec.blank = true;
      else if (*p == u'#') spec.alternate = true;
      else if (*p == u'+') spec.plus = true;
      else if (*p == u'-') spec.left = true;
      else if (*p == u'0') spec.zero = true;
      else break;
    }
    if (*p == u'*') {
      ++p;
      const FormatArg* arg = args.Next();
      if (arg != nullptr && arg->kind() == FormatArg::Kind::Integer) {
        auto w = static_cast<std::int32_t>(arg->bits());
        if (w < 0) {
          spec.left = true;
          w = w == INT32_MIN ? INT32_MAX : -w;
        }
        spec.width = static_cast<std::uint64_t>(w);
      }
    } else {
      spec.width = Digits(p);
    }
    if (*p == u'.') {
      ++p;
      spec.hasPrecision = true;
      if (*p == u'*') {
        ++p;
        const FormatArg* arg = args.Next();
        auto v = arg != nullptr && arg->kind() == FormatArg::Kind::Integer ? static_cast<std::int32_t>(arg->bits()) : -1;
        if (v < 0) spec.hasPrecision = false;
        else spec.precision = static_cast<std::uint64_t>(v);
      } else {
        spec.precision = Digits(p);
      }
    }
    if (p[0] == u'I' && p[1] == u'8') { spec.bits = 8; p += 2; }
    else if (p[0] == u'I' && p[1] == u'1' && p[2] == u'6') { spec.bits = 16; p += 3; }
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { spec.bits = 32; p += 3; }
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { spec.bits = 64; p += 3; }
    else if (p[0] == u'h') { spec.bits = 16; spec.narrowSize = true; ++p; }
    else if (p[0] == u'l' && p[1] == u'l') { spec.bits = 64; p += 2; }
    else if (p[0] == u'L') { spec.bits = 64; p += p[1] == u'l' ? 2 : 1; }
    else if (p[0] == u'l') { spec.bits = 32; ++p; }
    WCHAR type = *p;
    if (type == 0) break;
    ++p;
    switch (type) {
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'p': case u'P': {
        const FormatArg* arg = args.Next();
        if (arg != nullptr && arg->kind() == FormatArg::Kind::Integer) Integer(out, spec, type, arg->bits());
        break;
      }
      case u'c': case u'w': case u'C': {
        const FormatArg* arg = args.Next();
        bool narrow = type == u'C' || spec.narrowSize;
        if (arg != nullptr && arg->kind() == FormatArg::Kind::Integer) Character(out, spec, narrow, arg->bits());
        break;
      }
      case u's': case u'S': {
        const FormatArg* arg = args.Next();
        if (arg != nullptr) Text(out, spec, *arg);
        break;
      }
      case u'n':
        StoreCount(spec, args.Next(), out.count());
        break;
      default:
        break;  // ends the conversion; nothing written
    }
  }
  out.Finish();
  return static_cast<SIZE_T>(out.count());
}

WCHAR* FormatAndAllocate(const WCHAR* format, std::span<const FormatArg> args) {
  WCHAR local[kAllocateStackChars];
  SIZE_T needed = FormatWideString(local, kAllocateStackChars, format, args);
  if (needed >= (SIZE_T{1} << 28)) return nullptr;
  WCHAR* text = WideAllocate(needed + 1);
  if (text == nullptr) return nullptr;
  if (needed >= kAllocateStackChars) {
    FormatWideString(text, needed + 1, format, args);
  } else {
    std::memcpy(text, local, (needed + 1) * sizeof(WCHAR));
  }
  return text;
}

}  // namespace ksupport
