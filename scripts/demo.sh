#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job as far as
# it exists today.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BENCH=OFF -DKS_TESTS=OFF
cmake --build build/demo -j "$(nproc)"
echo "Built. Nothing to run yet."
