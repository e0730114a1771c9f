#!/usr/bin/env bash
# Test launcher that records each test's CPU time: one line
# "user sys elapsed command" per test run, appended to $KS_CPU_LOG. CPU time
# (the test's and what it waited for) says what a test costs whatever else
# the machine runs; wall time alone does not. Set it as the tests' launcher
# of a configured build folder, run the suite, then summarise:
#
#   cmake -B build/ci -DCMAKE_CROSSCOMPILING_EMULATOR=$PWD/tools/buildcost/test_cpu.sh
#   KS_CPU_LOG=/tmp/tests.log ctest --test-dir build/ci -j6
#   tools/buildcost/test_summary.py /tmp/tests.log
#   cmake -B build/ci -UCMAKE_CROSSCOMPILING_EMULATOR    # back to plain runs
#
# Tests whose command is a script (the GUI tests' run_gui_test.sh) are not
# launched through it; run them under /usr/bin/time to count them.
exec /usr/bin/time -a -o "${KS_CPU_LOG:?}" -f "%U %S %e %C" "$@"
