#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job as far as
# it exists today: the common runtime's self-check, under a scratch root
# folder so that nothing on this machine's real configuration is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BENCH=OFF -DKS_TESTS=OFF
cmake --build build/demo -j "$(nproc)"

root=$(mktemp -d /tmp/kinshield-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT
export KINSHIELD_ROOT="$root"
build/demo/tools/ksselfcheck/ksselfcheck
