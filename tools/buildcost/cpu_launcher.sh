#!/usr/bin/env bash
# Compiler and linker launcher that records each command's CPU time:
# one line "user sys elapsed output" per command, appended to $KS_CPU_LOG.
# Used to measure what a build costs apart from the machine's other load.
out=?
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
exec /usr/bin/time -a -o "${KS_CPU_LOG:?}" -f "%U %S %e $out" "$@"
