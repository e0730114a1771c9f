// Host names between their local form and the ASCII-compatible encoding of
// internationalised domain names: a label with characters outside ASCII is
// written "xn--" followed by its Punycode, and a label that begins with "xn--"
// is decoded back.
//
// Names are 8-bit text in the module's code page and are converted label by
// label, with no name preparation beyond the lower-casing of ASCII letters in
// the labels that get encoded. Fixed limits: at most 8 labels a name (the rest
// is ignored), 255 bytes a label (the rest of a longer label is ignored), 512
// characters of Punycode a label.
//
// The conversions share the module's label table and buffers and so run one
// at a time under the module's lock; any thread may call them. The error code
// and the trace settings are process-wide: the last writer wins. A failed
// conversion leaves the caller's name unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"

namespace common::idna {

// Module error codes; IDNA_error_text gives their texts. A Punycode status
// becomes an error code by adding 2.
inline constexpr int kIdnaNoError = 0;
inline constexpr int kIdnaNotInitialised = 1;
inline constexpr int kIdnaNoPunycodeError = 2;
inline constexpr int kIdnaBadPunycodeInput = 3;
inline constexpr int kIdnaPunycodeBufTooSmall = 4;
inline constexpr int kIdnaPunycodeOverflow = 5;
inline constexpr int kIdnaIllegalPunycodeResult = 6;
inline constexpr int kIdnaIllegalCodepage = 7;
inline constexpr int kIdnaCodepageConversion = 8;  // text: the saved system error's message

// Chooses the code page of all narrow text: 0 is the system's ANSI code page
// (Windows-1252). Returns false, records kIdnaIllegalCodepage and keeps the
// current code page when the code page is not installed.
bool IDNA_init(std::uint16_t code_page);

// Converts the name in place to its ACE form. On entry *size is the size of
// the name's buffer in bytes (the name is read up to its terminator or the end
// of the buffer); on success it receives the result's length in bytes. Fails
// when a label cannot be encoded (the error is recorded) or when the result
// and its terminator do not fit the buffer (no error is recorded).
bool IDNA_convert_to_ACE(char* name, std::size_t* size);

// Decodes the "xn--" labels of a terminated name into wide text (one code
// point per wchar_t); other labels are widened byte for byte. `out` must hold
// as many characters as the name has bytes, plus one: the result is never
// longer. On success *length receives the result's length in characters.
// On failure (a label that does not decode; the error is recorded) `out`
// receives the name widened unchanged, so it is always a terminated text.
bool IDNA_convert_from_ACE(const char* name, std::size_t* length, wchar_t* out);

// As IDNA_convert_from_ACE, but writes the result in the module's code page in
// place of the name; *length receives its length in bytes. A result that would
// be longer than the name (and so might not fit its buffer) fails.
bool IDNA_convert_from_ACE_narrow(char* name, std::size_t* length);

// The text of a module error code. For kIdnaCodepageConversion and codes
// beyond the table the text lies in a per-thread buffer that stays valid until
// this thread's next call.
const char* IDNA_error_text(int code);

// The error code of the last failure; successful calls leave it unchanged.
int IDNA_last_error();
// The Win32 error code saved by the last failed code-page conversion or
// IDNA_init.
DWORD IDNA_last_system_error();
// The code page in use (0 until IDNA_init chooses one: the ANSI code page).
std::uint32_t IDNA_code_page();

// Tracing: a trace point fires when a function is set and the level is at
// least the point's threshold (0 to 3). The function is called twice a point,
// with "%s(%u): " (source name and line) and then with the message, which ends
// in a line feed. The default function prints to standard output and flushes
// it; null switches tracing off. The level starts at 0.
using IdnaTraceFunc = int (*)(const char* format, ...);
int IdnaDefaultTrace(const char* format, ...);
void IDNA_set_trace_level(int level);
void IDNA_set_trace_func(IdnaTraceFunc func);

}  // namespace common::idna
