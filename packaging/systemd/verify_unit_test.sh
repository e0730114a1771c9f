#!/usr/bin/env bash
# Installs the units (cmake --install's "units" component) into a scratch
# DESTDIR and has systemd-analyze verify one of them: its syntax, its
# settings and its ExecStart, which must name the program in the install
# folder. systemd-analyze reports bad settings on stderr but may still
# succeed, so any output fails.
#   verify_unit_test.sh BUILD_DIR UNIT PROGRAM INSTALL_DIR UNIT_DIR
#     UNIT: nrvbkwcore or refreshd; PROGRAM: its built program
set -euo pipefail
build_dir=$1
name=$2
program=$3
install_dir=$4
unit_dir=$5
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
DESTDIR="$stage/root" cmake --install "$build_dir" --component units >/dev/null

unit="$stage/root$unit_dir/$name.service"
[ -f "$unit" ] || { echo "FAIL: no unit at $unit"; exit 1; }
grep -qx "ExecStart=$install_dir/$name" "$unit" || { echo "FAIL: ExecStart does not name $install_dir/$name"; exit 1; }
for setting in "${settings[@]}"; do
  grep -qx "$setting" "$unit" || { echo "FAIL: $setting missing"; exit 1; }
done

# To verify it here its ExecStart must name a program that is there: the
# built one (with --root, systemd-analyze would miss the system's own
# targets).
check="$stage/$name.service"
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
