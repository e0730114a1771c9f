#!/usr/bin/env bash
# Installs what is missing, builds the suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds the Debian package and
# tests it on a Debian booted in a container, runs the drivers' concurrency
# tests under ThreadSanitizer, then builds the libFuzzer
# targets with clang and runs each over its seeds for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's wall time and the CPU time of what it ran (the children this
# shell waited for), printed as "ci-time:" lines when the step ends, so that
# the CI log shows where a run's time goes.
ci_step=
ci_step_start=$SECONDS
ci_step_cpu=0
ci_children_cpu() {  # CPU seconds of waited-for children so far
  local stat
  stat=$(cat /proc/$$/stat)
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  echo $(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}
ci_time() {  # ci_time NEXT-STEP: ends the running step and starts the next
  local now=$SECONDS cpu
  cpu=$(ci_children_cpu)
  if [ -n "$ci_step" ]; then
    echo "ci-time: $ci_step: $((now - ci_step_start)) s wall, $((cpu - ci_step_cpu)) s CPU (run at $now s, $(date -u +%H:%M:%S))"
  fi
  ci_step=$1
  ci_step_start=$now
  ci_step_cpu=$cpu
}
trap 'ci_time ""' EXIT

ci_time deps
bash scripts/deps.sh

ci_time sweeps

# Owning descriptors and comparing without case each have one home; a new
# bare close() or private comparison fails here, before the long build.
python3 tools/sweeps/check_sweeps.py
# The core and the firewall engine keep their production functions short
# (test files are not counted); a new one over 80 lines fails here too.
python3 tools/long_functions.py --max 80 core platform/nrvfire/engine

jobs=$(nproc)

# The build compiles through ccache where it is installed (CMakeLists.txt).
# On a CI runner (CI set) the cache lives in build/ccache, a folder the CI's
# cache can keep between runs; elsewhere the user's own cache serves.
if [ -n "${CI:-}" ] && [ -z "${CCACHE_DIR:-}" ]; then
  export CCACHE_DIR=$PWD/build/ccache
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi
# Line tables are all a sanitizer's or a fuzzer's report needs (file and
# line of every frame); full debug information makes the compiler work about
# half as long again for variables nobody reads in CI.
ci_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
build=build/ci
ci_time build
cmake -S . -B "$build" -G Ninja "${ci_flags[@]}" -DKS_SANITIZE=ON -DKS_BENCH=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Many tests mostly wait (peers starting, windows drawing, a member's time
# running out), so the suite runs twice as many tests as there are cores;
# it holds at three times as many beside a busy loop on every core. A fresh
# build folder has no record of what each test took, and CTest would start
# them in the order they are listed, so that a long test started last
# draws the run out: the record of a recent run (.ci/ctest-costs.txt,
# seconds a test) lets it start the longest first.
ci_time ctest
ctest_jobs=${KS_CTEST_JOBS:-$((jobs * 2))}
if [ ! -e "$build/Testing/Temporary/CTestCostData.txt" ]; then
  mkdir -p "$build/Testing/Temporary"
  cp .ci/ctest-costs.txt "$build/Testing/Temporary/CTestCostData.txt"
fi
ctest --test-dir "$build" --output-on-failure -j "$ctest_jobs" --timeout 600

# The suite as a parent installs it: the Debian package (a release build of
# the installable programs only, through the same ccache) installed with
# apt into a fresh Debian 12 that boots in a container, a member filtered
# and an update installed there, and a purge that leaves nothing. Its
# stand-in of the web service comes from the build above.
ci_time package
KS_TEST_TOOLS_BUILD=$build KS_PACKAGE_JOBS=$jobs bash scripts/package_test.sh

# ThreadSanitizer, kept small: only the drivers' concurrency program (the
# per-processor lock and counter, the library spin lock, the DPC worker
# threads) is built with it, and only the tests labelled "tsan" run.
tsanbuild=build/tsan
ci_time tsan-build
cmake -S . -B "$tsanbuild" -G Ninja "${ci_flags[@]}" -DKS_TSAN=ON -DKS_BENCH=OFF
cmake --build "$tsanbuild" -j "$jobs" --target ks_drivers_concurrency_test
ci_time tsan-test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsanbuild" -L tsan --output-on-failure --timeout 600

# Fuzz targets: built by clang (only the targets and what they link), each
# run over its seeds and up to 20,000 fresh inputs so that a crash on a seed
# or a shallow input fails CI. The targets run side by side, one a core, and
# each stops after a time that keeps the whole step within KS_FUZZ_BUDGET
# seconds. Unless given, the budget is 75 s a core (150 s on two cores,
# 600 s on eight), so that a small machine spends a fair share of its run
# here, not ten minutes: each target runs for at least 5 s (about a third
# of them reach their 20,000 inputs sooner; the others try some thousands)
# and at most 60 s.
fuzzbuild=build/fuzz
ci_time fuzz-build
CC=clang CXX=clang++ cmake -S . -B "$fuzzbuild" -G Ninja "${ci_flags[@]}" -DKS_FUZZ=ON
cmake --build "$fuzzbuild" -j "$jobs" --target ks_fuzzers
ci_time fuzz-run
fuzz_targets=()
for target in "$fuzzbuild"/fuzz/*_fuzz; do
  [ -x "$target" ] && fuzz_targets+=("$target")
done
fuzz_budget=${KS_FUZZ_BUDGET:-$((75 * jobs))}
fuzz_seconds=$((fuzz_budget * jobs / ${#fuzz_targets[@]}))
[ "$fuzz_seconds" -gt 60 ] && fuzz_seconds=60
[ "$fuzz_seconds" -lt 5 ] && fuzz_seconds=5
fuzz_results=$(mktemp -d)
# What libFuzzer writes beside its run (a crashing input, a log of its own)
# goes to the build folder, never into the source tree.
fuzz_artifacts=$PWD/$fuzzbuild/artifacts
mkdir -p "$fuzz_artifacts"
run_fuzz_target() {
  local target=$1 name corpus work
  name=$(basename "$target")
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  local args=("$work")
  [ -d "$corpus" ] && args+=("$corpus")
  if "$target" -runs=20000 -max_total_time="$fuzz_seconds" -max_len=4096 \
      -artifact_prefix="$fuzz_artifacts/$name-" "${args[@]}" \
      >"$fuzz_results/$name.log" 2>&1; then
    touch "$fuzz_results/$name.ok"
  fi
  rm -rf "$work"
}
export -f run_fuzz_target
export fuzz_results fuzz_seconds fuzz_artifacts
echo "fuzz: ${#fuzz_targets[@]} targets, $jobs at a time, up to ${fuzz_seconds} s each"
printf '%s\0' "${fuzz_targets[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'run_fuzz_target "$1"' _
fuzz_passed=0
fuzz_failed=0
for target in "${fuzz_targets[@]}"; do
  name=$(basename "$target")
  if [ -e "$fuzz_results/$name.ok" ]; then
    echo "fuzz $name: ok"
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$fuzz_results/$name.log"
    fuzz_failed=$((fuzz_failed + 1))
  fi
done
rm -rf "$fuzz_results"
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
[ "$fuzz_failed" -eq 0 ]
