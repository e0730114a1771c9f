#include "common/idna/idna.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/idna/code_page.h"
#include "common/idna/punycode.h"

namespace common::idna {
namespace {

constexpr const char* kSourceName = "idna";
constexpr const char kAcePrefix[] = "xn--";
constexpr std::size_t kAcePrefixLength = 4;
constexpr int kMaxLabels = 8;
constexpr std::size_t kLabelSlotSize = 256;
constexpr std::size_t kEncodedCapacity = 512;
constexpr std::size_t kDecodedCapacity = 256;  // code points of one label
constexpr std::size_t kDecodedNarrowLimit = 252;
constexpr std::size_t kErrorTextSize = 200;

std::atomic<std::uint32_t> g_code_page{kCodePageAnsi};
std::atomic<int> g_last_error{kIdnaNoError};
std::atomic<DWORD> g_last_system_error{ERROR_SUCCESS};
std::atomic<int> g_trace_level{0};
std::atomic<IdnaTraceFunc> g_trace_func{IdnaDefaultTrace};

// Guards the label table and the result buffers below.
std::mutex g_lock;
char g_label_slots[kMaxLabels][kLabelSlotSize];
const char* g_labels[kMaxLabels + 1];
char g_encoded[kEncodedCapacity + 1];
char g_decoded[kDecodedCapacity];

// Per thread so that two threads asking for a text do not write one buffer.
thread_local char t_error_text[kErrorTextSize];

IdnaTraceFunc TraceFor(int threshold) {
  return g_trace_level.load(std::memory_order_relaxed) >= threshold
             ? g_trace_func.load(std::memory_order_relaxed)
             : nullptr;
}

// Readers of the trace find a point by its line in this file.
#define IDNA_TRACE(threshold, format, ...)                                   \
  do {                                                                       \
    if (IdnaTraceFunc m_trace = TraceFor(threshold)) {                        \
      m_trace("%s(%u): ", kSourceName, static_cast<unsigned>(__LINE__));      \
      m_trace(format "\n" __VA_OPT__(, ) __VA_ARGS__);                        \
      if (m_trace == IdnaDefaultTrace) std::fflush(stdout);                   \
    }                                                                        \
  } while (0)

void RecordError(int code) { g_last_error.store(code, std::memory_order_relaxed); }

bool conv_to_unicode(unsigned char byte, wchar_t* unit) {
  DWORD error = ERROR_SUCCESS;
  if (ByteToUnicode(g_code_page.load(std::memory_order_relaxed), byte, unit, &error)) return true;
  g_last_system_error.store(error, std::memory_order_relaxed);
  RecordError(kIdnaCodepageConversion);
  IDNA_TRACE(1, "conv_to_unicode failed; %s", IDNA_error_text(kIdnaCodepageConversion));
  return false;
}

// Takes the whole code point: one above U+FFFF has no form in the installed
// code pages and becomes the default character, never the byte of its low
// 16 bits.
int conv_to_ascii(punycode_uint code_point, char out[4]) {
  DWORD error = ERROR_SUCCESS;
  const int count = UnicodeToBytes(g_code_page.load(std::memory_order_relaxed),
                                   static_cast<wchar_t>(code_point), out, &error);
  if (count > 0) return count;
  g_last_system_error.store(error, std::memory_order_relaxed);
  RecordError(kIdnaCodepageConversion);
  IDNA_TRACE(1, "conv_to_ascii failed; %s", IDNA_error_text(kIdnaCodepageConversion));
  return 0;
}

void copy_label(std::string_view label, char* slot) {
  const std::size_t n = label.size() < kLabelSlotSize - 1 ? label.size() : kLabelSlotSize - 1;
  std::memcpy(slot, label.data(), n);
  slot[n] = '\0';
}

// Fills the label table from a terminated name; returns the label count.
int split_labels(const char* name) {
  const std::string_view text(name);
  int count = 0;
  std::size_t pos = 0;
  while (count < kMaxLabels && pos < text.size()) {
    const std::size_t dot = text.find('.', pos);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    copy_label(text.substr(pos, end - pos), g_label_slots[count]);
    g_labels[count] = g_label_slots[count];
    ++count;
    pos = dot == std::string_view::npos ? text.size() : dot + 1;
  }
  g_labels[count] = nullptr;
  IDNA_TRACE(3, "split_labels: `%s', %d labels", name, count);
  return count;
}

bool HasHighBit(const char* label) {
  for (const char* p = label; *p; ++p) {
    if (static_cast<unsigned char>(*p) & 0x80) return true;
  }
  return false;
}

bool IsAceLabel(const char* label) {
  return std::strncmp(label, kAcePrefix, kAcePrefixLength) == 0 &&
         label[kAcePrefixLength] != '\0';
}

// The Punycode of one label in g_encoded, or null on failure.
const char* encode_label(const char* label) {
  punycode_uint code_points[kLabelSlotSize];
  std::size_t count = 0;
  for (const char* p = label; *p; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    wchar_t unit = 0;
    if (!conv_to_unicode(byte, &unit)) break;  // the label ends at the first stray byte
    IDNA_TRACE(3, "%c -> u+%04X", byte, static_cast<unsigned>(unit));
    code_points[count++] = static_cast<punycode_uint>(unit);
  }

  const unsigned char case_flags[kLabelSlotSize] = {};
  std::size_t out_len = kEncodedCapacity;
  const PunycodeStatus status = punycode_encode(count, code_points, case_flags, &out_len, g_encoded);
  if (status != PunycodeStatus::Success) {
    RecordError(static_cast<int>(status) + 2);
    return nullptr;
  }
  g_encoded[out_len] = '\0';
  for (std::size_t i = 0; i < out_len; ++i) {
    const auto byte = static_cast<unsigned char>(g_encoded[i]);
    if (byte & 0x80) {
      RecordError(kIdnaIllegalPunycodeResult);
      IDNA_TRACE(1, "illegal Punycode result: %c (%d)", byte, static_cast<int>(byte));
      return nullptr;
    }
  }
  IDNA_TRACE(2, "punycode_encode: status %d, out_len %d, out_buf `%s'", static_cast<int>(status),
             static_cast<int>(out_len), g_encoded);
  return g_encoded;
}

// Decodes the Punycode that follows a label's prefix; a failure is recorded.
PunycodeStatus DecodePunycode(const char* text, punycode_uint* code_points, std::size_t* count,
                              unsigned char* case_flags) {
  *count = kDecodedCapacity;
  const PunycodeStatus status =
      punycode_decode(std::strlen(text), text, count, code_points, case_flags);
  if (status != PunycodeStatus::Success) {
    *count = 0;
    RecordError(static_cast<int>(status) + 2);
  }
  return status;
}

// The narrow text of one "xn--" label (without its prefix) in g_decoded, or
// null on failure.
const char* decode_label(const char* text) {
  punycode_uint code_points[kDecodedCapacity];
  unsigned char case_flags[kDecodedCapacity];
  std::size_t count = 0;
  const PunycodeStatus status = DecodePunycode(text, code_points, &count, case_flags);

  std::size_t len = 0;
  for (std::size_t i = 0; i < count && len < kDecodedNarrowLimit; ++i) {
    char bytes[4];
    const int n = conv_to_ascii(code_points[i], bytes);
    if (n == 0) break;
    IDNA_TRACE(3, "%c+%04X -> %.*s", case_flags[i] ? 'U' : 'u',
               static_cast<unsigned>(code_points[i]), n, bytes);
    std::memcpy(g_decoded + len, bytes, static_cast<std::size_t>(n));
    len += static_cast<std::size_t>(n);
  }
  g_decoded[len] = '\0';
  IDNA_TRACE(2, "punycode_decode: status %d, out_len %d, out_buf `%s'", static_cast<int>(status),
             static_cast<int>(count), g_decoded);
  return status == PunycodeStatus::Success ? g_decoded : nullptr;
}

// The wide text of one "xn--" label (without its prefix); false on failure.
bool decode_label_wide(const char* text, std::wstring* out) {
  punycode_uint code_points[kDecodedCapacity];
  std::size_t count = 0;
  if (DecodePunycode(text, code_points, &count, nullptr) != PunycodeStatus::Success) return false;

  // The label's narrow form bounds it as it bounds the narrow decoding.
  std::size_t narrow_len = 0;
  for (std::size_t i = 0; i < count && narrow_len < kDecodedNarrowLimit; ++i) {
    char bytes[4];
    const int n = conv_to_ascii(code_points[i], bytes);
    if (n == 0) break;
    narrow_len += static_cast<std::size_t>(n);
    out->push_back(static_cast<wchar_t>(code_points[i]));
  }
  return true;
}

std::uint32_t get_default_codepage() {
  IDNA_TRACE(2, "OEM codepage %u", static_cast<unsigned>(SystemOemCodePage()));
  const std::uint32_t acp = SystemAnsiCodePage();
  if (const wchar_t* name = CodePageName(acp)) IDNA_TRACE(2, "ACP-name %S", name);
  return acp;
}

// Returns true to go on with the enumeration.
bool enum_codepage_proc(std::uint32_t listed, std::uint32_t wanted, bool* found) {
  if (!IsValidCodePage(listed)) {
    IDNA_TRACE(1, "INVALID CODEPAGE: %u", static_cast<unsigned>(listed));
    return true;
  }
  if (const wchar_t* name = CodePageName(listed)) {
    IDNA_TRACE(3, "CP: %5u, name: %S", static_cast<unsigned>(listed), name);
  } else {
    IDNA_TRACE(3, "CP: %5u, name: <unknown>", static_cast<unsigned>(listed));
  }
  if (listed != wanted) return true;
  *found = true;
  return false;
}

bool find_codepage(std::uint32_t wanted) {
  bool found = false;
  for (std::uint32_t cp : InstalledCodePages()) {
    if (!enum_codepage_proc(cp, wanted, &found)) break;
  }
  return found;
}

void Widen(std::string_view bytes, std::wstring* out) {
  for (char c : bytes) out->push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
}

}  // namespace

int IdnaDefaultTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  return n;
}

void IDNA_set_trace_level(int level) { g_trace_level.store(level, std::memory_order_relaxed); }
void IDNA_set_trace_func(IdnaTraceFunc func) { g_trace_func.store(func, std::memory_order_relaxed); }

int IDNA_last_error() { return g_last_error.load(std::memory_order_relaxed); }
DWORD IDNA_last_system_error() { return g_last_system_error.load(std::memory_order_relaxed); }
std::uint32_t IDNA_code_page() { return g_code_page.load(std::memory_order_relaxed); }

const char* IDNA_error_text(int code) {
  switch (code) {
    case kIdnaNoError: return "No error";
    case kIdnaNotInitialised: return "Not initialised";
    case kIdnaNoPunycodeError: return "No Punycode error";
    case kIdnaBadPunycodeInput: return "Bad Punycode input";
    case kIdnaPunycodeBufTooSmall: return "Punycode output buf too small";
    case kIdnaPunycodeOverflow: return "Punycode arithmetic overflow";
    case kIdnaIllegalPunycodeResult: return "Mysterious Punycode encode result";
    case kIdnaIllegalCodepage: return "Illegal or no Codepage defined";
    case kIdnaCodepageConversion:
      if (const char* message = SystemErrorMessage(IDNA_last_system_error())) {
        std::snprintf(t_error_text, sizeof t_error_text, "%s", message);
        return t_error_text;
      }
      break;
    default: break;
  }
  std::snprintf(t_error_text, sizeof t_error_text, "Unknown %d", code);
  return t_error_text;
}

bool IDNA_init(std::uint16_t code_page) {
  std::uint32_t chosen = code_page;
  if (code_page == kCodePageAnsi) {
    chosen = get_default_codepage();
  } else if (!find_codepage(code_page)) {
    RecordError(kIdnaIllegalCodepage);
    g_last_system_error.store(ERROR_INVALID_PARAMETER, std::memory_order_relaxed);
    IDNA_TRACE(0, "IDNA_init: %s", IDNA_error_text(kIdnaIllegalCodepage));
    return false;
  }
  g_code_page.store(chosen, std::memory_order_relaxed);
  IDNA_TRACE(2, "IDNA_init: Using codepage %u", static_cast<unsigned>(chosen));
  return true;
}

bool IDNA_convert_to_ACE(char* name, std::size_t* size) {
  if (name == nullptr || size == nullptr) return false;
  const std::size_t capacity = *size;
  // The labels are taken from a copy, so a failure leaves the name as it was.
  const std::string input(name, strnlen(name, capacity));
  std::string out;

  std::lock_guard lock(g_lock);
  split_labels(input.c_str());
  for (int i = 0; g_labels[i] != nullptr; ++i) {
    const char* label = g_labels[i];
    if (HasHighBit(label)) {
      const char* encoded = encode_label(label);
      if (encoded == nullptr) return false;
      if (out.size() + std::strlen(encoded) + kAcePrefixLength + 1 > capacity) {
        IDNA_TRACE(1, "input length exceeded");
        return false;
      }
      out.append(kAcePrefix).append(encoded).push_back('.');
    } else {
      if (out.size() + std::strlen(label) + 1 > capacity) {
        IDNA_TRACE(1, "input length exceeded");
        return false;
      }
      out.append(label).push_back('.');
    }
  }
  if (!out.empty()) out.pop_back();
  if (out.size() + 1 > capacity) {  // an empty name in a buffer of no size
    IDNA_TRACE(1, "input length exceeded");
    return false;
  }
  std::memcpy(name, out.c_str(), out.size() + 1);
  *size = out.size();
  IDNA_TRACE(2, "IDNA_convert_to_ACE: `%s', %d bytes", name, static_cast<int>(out.size()));
  return true;
}

bool IDNA_convert_from_ACE(const char* name, std::size_t* length, wchar_t* out) {
  if (name == nullptr || length == nullptr || out == nullptr) return false;
  const std::size_t name_len = std::strlen(name);
  std::wstring result;
  bool ok = true;
  {
    std::lock_guard lock(g_lock);
    split_labels(name);
    for (int i = 0; ok && g_labels[i] != nullptr; ++i) {
      const char* label = g_labels[i];
      if (IsAceLabel(label)) {
        ok = decode_label_wide(label + kAcePrefixLength, &result);
      } else {
        Widen(label, &result);
      }
      result.push_back(L'.');
    }
  }
  if (!result.empty()) result.pop_back();
  // Callers size the buffer by the name, so a longer result must never be
  // written (decoding only ever shortens a label).
  if (ok && result.size() > name_len) ok = false;
  if (!ok) {
    result.clear();
    Widen(std::string_view(name, name_len), &result);
  }
  std::wmemcpy(out, result.c_str(), result.size() + 1);
  if (ok) *length = result.size();
  return ok;
}

bool IDNA_convert_from_ACE_narrow(char* name, std::size_t* length) {
  if (name == nullptr || length == nullptr) return false;
  const std::size_t name_len = std::strlen(name);
  std::string result;
  {
    std::lock_guard lock(g_lock);
    split_labels(name);
    for (int i = 0; g_labels[i] != nullptr; ++i) {
      const char* label = g_labels[i];
      if (IsAceLabel(label)) {
        const char* decoded = decode_label(label + kAcePrefixLength);
        if (decoded == nullptr) return false;
        result.append(decoded);
      } else {
        result.append(label);
      }
      result.push_back('.');
    }
  }
  if (!result.empty()) result.pop_back();
  // The buffer is known to hold the name and its terminator, no more.
  if (result.size() > name_len) return false;
  std::memcpy(name, result.c_str(), result.size() + 1);
  *length = result.size();
  return true;
}

}  // namespace common::idna
