#!/usr/bin/env bash
# Installs what is missing, builds the suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, runs the drivers' concurrency
# tests under ThreadSanitizer, then builds the libFuzzer
# targets with clang and runs each over its seeds for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

# Owning descriptors and comparing without case each have one home; a new
# bare close() or private comparison fails here, before the long build.
python3 tools/sweeps/check_sweeps.py
# The core and the firewall engine keep their production functions short
# (test files are not counted); a new one over 80 lines fails here too.
python3 tools/long_functions.py --max 80 core platform/nrvfire/engine

jobs=$(nproc)
build=build/ci
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_SANITIZE=ON -DKS_BENCH=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# ThreadSanitizer, kept small: only the drivers' concurrency program (the
# per-processor lock and counter, the library spin lock, the DPC worker
# threads) is built with it, and only the tests labelled "tsan" run.
tsanbuild=build/tsan
cmake -S . -B "$tsanbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_TSAN=ON -DKS_BENCH=OFF
cmake --build "$tsanbuild" -j "$jobs" --target ks_drivers_concurrency_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsanbuild" -L tsan --output-on-failure --timeout 600

# Fuzz targets: built by clang, each run over its corpus and a bounded number
# of fresh inputs so that a crash on a seed or a shallow input fails CI.
fuzzbuild=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_FUZZ=ON
cmake --build "$fuzzbuild" -j "$jobs"
fuzz_passed=0
fuzz_failed=0
for target in "$fuzzbuild"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  args=("$work")
  [ -d "$corpus" ] && args+=("$corpus")
  if "$target" -runs=20000 -max_total_time=60 -max_len=4096 "${args[@]}" >"$work.log" 2>&1; then
    echo "fuzz $name: ok"
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work.log"
    fuzz_failed=$((fuzz_failed + 1))
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
[ "$fuzz_failed" -eq 0 ]
