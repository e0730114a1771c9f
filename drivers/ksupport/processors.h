// Processors and NUMA nodes as the library sees them, through the routines
// the system has (group-aware ones first, older ones as fallbacks).
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

// Reads the counts and, where the per-node routines exist, the per-node
// tables (freed by an exit routine). Called once the routine table is built.
void ReadProcessorData();

ULONG MaximumProcessorCount();
// Cached after the first call.
ULONG ActiveProcessorCount();
ULONG NodeCount();
ULONG ProcessorsInNode(ULONG node);
// The node of processor `index` (0 without the tables).
ULONG NodeOfProcessor(ULONG index);
bool HasNodeTables();

struct ProcessorPosition {
  ULONG index;        // over all processors
  ULONG node;
  ULONG indexInNode;
};
ProcessorPosition CurrentProcessor();
ULONG CurrentNode();

void SetAffinityToProcessor(ULONG index);
void RevertAffinity();

}  // namespace ksupport
