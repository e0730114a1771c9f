// Start-up and unload of a driver image: the static initialisers, the exit
// routines that undo them, and the assertion printer.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

using StaticInitializer = void (*)();

// Runs every non-null entry of the image's initialiser table after the first
// (the library's own initialisers followed by `driverInitializers`), then
// checks that the image's data were loaded.
void RunStaticInitializers(const StaticInitializer* driverInitializers = nullptr, int count = 0);

// 0, or -1 when no node could be allocated.
int RegisterExitRoutine(void (*routine)());
// At unload: the routines run in the reverse order of their registration.
void RunExitRoutines();

// Prints "ASSERT: <file base name>[:<line>][ "<text>"]" and a line feed,
// cut to 200 bytes, with DbgPrint.
void PrintAssertion(const char* file, ULONG line, const char* text);

}  // namespace ksupport
