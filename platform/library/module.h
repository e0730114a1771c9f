// Shared libraries of the process, in the terms the suite's code uses:
// HMODULE handles, entry points found by name, and module file names.
//
// An HMODULE is the system loader's handle of a loaded library; the null
// handle stands for the program itself where a module is asked for. Code
// from outside the suite is loaded only through LoadSignedLibrary, from a
// file whose signature was checked over the same open file.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/signing/signed_file.h"

// The entry point `name` of a loaded library, or null when it has none.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Drops one reference to a library; the system unloads it with the last one
// (never, for a library linked to stay loaded). FALSE for a null handle or
// when the system refuses.
BOOL FreeLibrary(HMODULE module);

// The full path of the module's file (the program's for null) into `buffer`
// of `size` characters: the length without the terminator when it fits;
// else the path cut to size - 1 characters and terminated, and `size` is
// returned; 0 when the module is unknown or `size` is 0.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);

// The program's own module for a null name; else the already loaded library
// of that file name or path, or null. No reference is added.
HMODULE GetModuleHandleW(const wchar_t* name);

namespace platform::library {

// GetModuleFileNameW without a size limit; empty when the module is unknown.
// A library loaded by LoadSignedLibrary is named by the path it was opened
// from, made absolute.
std::wstring ModuleFileName(HMODULE module);

// The module holding `address` (a function or object of it), without adding
// a reference; null when no module holds it.
HMODULE ModuleFromAddress(const void* address);

// Loads the library file that `file` holds open, so that the bytes the
// signature check read are the bytes that get loaded whatever happened to the
// path since; all its symbols are bound at once. `file` may be closed once
// this returns. On failure null, `*error` is ERROR_MOD_NOT_FOUND (the file is
// no loadable library, or a library it needs is missing) or
// ERROR_INVALID_HANDLE (no file open), and `*detail` (may be null) gets the
// system loader's text.
//
// The library's own dependencies are found by the system's usual search (its
// RUNPATH, then the system's folders); "$ORIGIN" in a RUNPATH does not name
// the library's folder for a library loaded this way.
HMODULE LoadSignedLibrary(const platform::signing::SignedFile& file, DWORD* error,
                          std::string* detail = nullptr);

}  // namespace platform::library
