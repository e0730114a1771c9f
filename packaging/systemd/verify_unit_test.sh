#!/usr/bin/env bash
# Installs the services with scripts/install.sh into a scratch DESTDIR (from
# the given build folder, without building) and has systemd-analyze verify the
# installed unit of one of them: its syntax, its settings and its ExecStart.
# systemd-analyze reports bad settings on stderr but may still succeed, so any
# output fails.
#   verify_unit_test.sh SOURCE_DIR BUILD_DIR [UNIT]   (UNIT: nrvbkwcore, refreshd)
set -euo pipefail
source_dir=$1
build_dir=$2
name=${3:-nrvbkwcore}
case "$name" in
  nrvbkwcore) settings=("Type=notify" "Restart=on-failure" "LimitNOFILE=1048576") ;;
  refreshd) settings=("Type=notify" "Restart=on-failure" "KillMode=process") ;;
  *) echo "FAIL: unknown unit $name"; exit 1 ;;
esac

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (scripts/deps.sh installs systemd)"
  exit 77
fi
if ! systemd-analyze --version >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze cannot run here"
  exit 77
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" bash "$source_dir/scripts/install.sh" --prefix /usr/local --build "$build_dir" >/dev/null

unit="$stage/root/usr/local/lib/systemd/system/$name.service"
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
[ -x "$stage/root/usr/local/sbin/$name" ] || { echo "FAIL: $name not installed"; exit 1; }
grep -qx "ExecStart=/usr/local/sbin/$name" "$unit" || { echo "FAIL: ExecStart does not name the installed $name"; exit 1; }
for setting in "${settings[@]}"; do
  grep -qx "$setting" "$unit" || { echo "FAIL: $setting missing"; exit 1; }
done

# The unit names the final paths; to verify it here its ExecStart must point
# at the staged binary (with --root, systemd-analyze would miss the system's
# own targets).
check="$stage/$name.service"
sed "s|^ExecStart=/usr/local/|ExecStart=$stage/root/usr/local/|" "$unit" >"$check"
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
