#!/usr/bin/env bash
# Checks the configured unit of the reset tool's boot-time step: it runs the
# installed program once, early in boot, only when moves are pending (the
# very list the tool keeps), and systemd-analyze verifies it with its
# ExecStart pointed at the built program.
#   verify_boot_unit_test.sh SOURCE_DIR UNIT SBINDIR PROGRAM
set -euo pipefail
source_dir=$1
unit=$2
sbindir=$3
program=$4

[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
pending=$(sed -n 's/.*kPendingOperationsFile = "\(.*\)";/\1/p' "$source_dir/resettool/deferred_delete.h")
[ -n "$pending" ] || { echo "FAIL: cannot find the pending list's path"; exit 1; }
for setting in "Type=oneshot" "ExecStart=$sbindir/zrk-restart-moves" "DefaultDependencies=no" \
               "WantedBy=sysinit.target" "ConditionPathExists=$pending"; do
  grep -qx "$setting" "$unit" || { echo "FAIL: $setting missing"; exit 1; }
done

if ! command -v systemd-analyze >/dev/null 2>&1 || ! systemd-analyze --version >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze cannot run here (scripts/deps.sh installs systemd)"
  exit 77
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
check="$stage/zrk-restart-moves.service"
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" >"$check"
if ! output=$(systemd-analyze verify --man=no "$check" 2>&1); then
  echo "FAIL: systemd-analyze verify:"
  echo "$output"
  exit 1
fi
if [ -n "$output" ]; then
  echo "FAIL: systemd-analyze verify complains:"
  echo "$output"
  exit 1
fi
echo "ok: $unit verifies"
