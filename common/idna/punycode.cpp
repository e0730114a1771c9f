#include "common/idna/punycode.h"

#include <limits>

namespace common::idna {
namespace {

constexpr punycode_uint kBase = 36;
constexpr punycode_uint kTMin = 1;
constexpr punycode_uint kTMax = 26;
constexpr punycode_uint kSkew = 38;
constexpr punycode_uint kDamp = 700;
constexpr punycode_uint kInitialBias = 72;
constexpr punycode_uint kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr punycode_uint kMaxInt = std::numeric_limits<punycode_uint>::max();
constexpr punycode_uint kMaxCodePoint = 0x10FFFF;

bool IsBasic(punycode_uint cp) { return cp < 0x80; }

// The digit value of a character, or kBase when it is no digit.
punycode_uint DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

char EncodeDigit(punycode_uint d, bool upper) {
  // 0..25 are the letters, 26..35 the digits.
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + (d - 26));
}

char EncodeBasic(punycode_uint cp, bool upper) {
  if (cp >= 'a' && cp <= 'z' && upper) return static_cast<char>(cp - 'a' + 'A');
  if (cp >= 'A' && cp <= 'Z' && !upper) return static_cast<char>(cp - 'A' + 'a');
  return static_cast<char>(cp);
}

bool IsUpperLetter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

punycode_uint Threshold(punycode_uint k, punycode_uint bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

punycode_uint Adapt(punycode_uint delta, punycode_uint num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  punycode_uint k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

PunycodeStatus punycode_encode(std::size_t input_length, const punycode_uint input[],
                               const unsigned char case_flags[], std::size_t* output_length,
                               char output[]) {
  const std::size_t max_out = *output_length;
  // The arithmetic below counts code points in punycode_uint.
  if (input_length > kMaxInt) return PunycodeStatus::Overflow;
  std::size_t out = 0;
  for (std::size_t j = 0; j < input_length; ++j) {
    if (input[j] > kMaxCodePoint) return PunycodeStatus::BadInput;
    if (!IsBasic(input[j])) continue;
    if (max_out - out < 2) return PunycodeStatus::BigOutput;  // keeps room for the delimiter
    output[out++] = case_flags ? EncodeBasic(input[j], case_flags[j] != 0)
                               : static_cast<char>(input[j]);
  }

  const auto basic_count = static_cast<punycode_uint>(out);
  punycode_uint handled = basic_count;
  if (basic_count > 0) output[out++] = kDelimiter;

  punycode_uint n = kInitialN;
  punycode_uint delta = 0;
  punycode_uint bias = kInitialBias;
  while (handled < input_length) {
    // The smallest code point not yet handled.
    punycode_uint m = kMaxInt;
    for (std::size_t j = 0; j < input_length; ++j) {
      if (input[j] >= n && input[j] < m) m = input[j];
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return PunycodeStatus::Overflow;
    delta += (m - n) * (handled + 1);
    n = m;

    for (std::size_t j = 0; j < input_length; ++j) {
      if (input[j] < n && ++delta == 0) return PunycodeStatus::Overflow;
      if (input[j] != n) continue;
      punycode_uint q = delta;
      for (punycode_uint k = kBase;; k += kBase) {
        if (out >= max_out) return PunycodeStatus::BigOutput;
        const punycode_uint t = Threshold(k, bias);
        if (q < t) break;
        output[out++] = EncodeDigit(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      output[out++] = EncodeDigit(q, case_flags != nullptr && case_flags[j] != 0);
      bias = Adapt(delta, handled + 1, handled == basic_count);
      delta = 0;
      ++handled;
    }
    if (++delta == 0) return PunycodeStatus::Overflow;
    ++n;
  }
  *output_length = out;
  return PunycodeStatus::Success;
}

PunycodeStatus punycode_decode(std::size_t input_length, const char input[],
                               std::size_t* output_length, punycode_uint output[],
                               unsigned char case_flags[]) {
  const std::size_t max_out = *output_length;
  if (max_out > kMaxInt) return PunycodeStatus::Overflow;
  const auto* in_bytes = reinterpret_cast<const unsigned char*>(input);

  // Everything before the last delimiter is copied as basic code points.
  std::size_t basic_count = 0;
  for (std::size_t j = 0; j < input_length; ++j) {
    if (in_bytes[j] == kDelimiter) basic_count = j;
  }
  if (basic_count > max_out) return PunycodeStatus::BigOutput;
  std::size_t out = 0;
  for (; out < basic_count; ++out) {
    if (!IsBasic(in_bytes[out])) return PunycodeStatus::BadInput;
    if (case_flags) case_flags[out] = IsUpperLetter(in_bytes[out]);
    output[out] = in_bytes[out];
  }

  punycode_uint n = kInitialN;
  punycode_uint i = 0;
  punycode_uint bias = kInitialBias;
  for (std::size_t in = basic_count > 0 ? basic_count + 1 : 0; in < input_length; ++out) {
    const punycode_uint old_i = i;
    punycode_uint w = 1;
    for (punycode_uint k = kBase;; k += kBase) {
      if (in >= input_length) return PunycodeStatus::BadInput;
      const punycode_uint digit = DigitValue(in_bytes[in++]);
      if (digit >= kBase) return PunycodeStatus::BadInput;
      if (digit > (kMaxInt - i) / w) return PunycodeStatus::Overflow;
      i += digit * w;
      const punycode_uint t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return PunycodeStatus::Overflow;
      w *= kBase - t;
    }
    const auto count = static_cast<punycode_uint>(out + 1);
    bias = Adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return PunycodeStatus::Overflow;
    n += i / count;
    i %= count;
    if (n > kMaxCodePoint) return PunycodeStatus::BadInput;
    if (out >= max_out) return PunycodeStatus::BigOutput;

    // Insert n at position i.
    for (std::size_t j = out; j > i; --j) output[j] = output[j - 1];
    output[i] = n;
    if (case_flags) {
      for (std::size_t j = out; j > i; --j) case_flags[j] = case_flags[j - 1];
      case_flags[i] = IsUpperLetter(in_bytes[in - 1]);
    }
    ++i;
  }
  *output_length = out;
  return PunycodeStatus::Success;
}

}  // namespace common::idna
