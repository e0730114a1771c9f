// Bounded primitives on terminated UTF-16 and ASCII text. Every bound is a
// buffer size in characters, and every written buffer ends terminated.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

SIZE_T WideLength(const WCHAR* text);  // null: 0
SIZE_T WideBoundedLength(const WCHAR* text, SIZE_T bound);
// Copies at most capacity - 1 characters and terminates; overlap-safe.
// Returns the characters copied (0 for a null or empty buffer).
SIZE_T WideCopy(WCHAR* buffer, SIZE_T capacity, const WCHAR* source);
// Appends behind the current contents within the same bound.
SIZE_T WideAppend(WCHAR* buffer, SIZE_T capacity, const WCHAR* source);
const WCHAR* WideFindChar(const WCHAR* text, WCHAR c);
const WCHAR* WideFindLastChar(const WCHAR* text, WCHAR c, SIZE_T bound);
WCHAR WideUpper(WCHAR c);  // a to z only
bool WideIsEmpty(const WCHAR* text);
bool WideIsDigit(WCHAR c);
// A buffer of `chars` characters from the default pool, the first one 0.
WCHAR* WideAllocate(SIZE_T chars);
void WideFree(WCHAR* text);  // null allowed

SIZE_T AsciiBoundedLength(const char* text, SIZE_T bound);
char AsciiUpper(char c);
bool AsciiIsEmpty(const char* text);
// At most capacity - 1 bytes in all, terminated.
SIZE_T AsciiAppend(char* buffer, SIZE_T capacity, const char* source);
// Widens into a buffer of `capacity` characters (at most capacity - 1), terminated.
SIZE_T AsciiWiden(WCHAR* buffer, SIZE_T capacity, const char* source);
// Case-sensitive; the difference of the first unequal characters.
int AsciiCompareWide(const char* ascii, const WCHAR* wide);

}  // namespace ksupport
