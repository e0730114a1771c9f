#!/usr/bin/env bash
# Installs the filtering core service (nrvbkwcore) and the update service
# (refreshd) with their systemd units.
#
#   scripts/install.sh [--prefix DIR] [--build DIR]
#
#   --prefix DIR  where it goes (default /usr/local):
#                   DIR/sbin/nrvbkwcore                the core service program
#                   DIR/sbin/refreshd                  the update service program
#                   DIR/lib/kinshield/platform/        the platform's stand-in
#                                                      libraries (and their
#                                                      signatures, when built)
#                   DIR/lib/systemd/system/nrvbkwcore.service
#                   DIR/lib/systemd/system/refreshd.service
#                                                      the units
#   --build DIR   take the programs from this build folder; without it they
#                 are built into build/release when missing there
#   DESTDIR       (environment) stages every file under this folder instead;
#                 the unit still names the final paths
#
# systemd is told of the new units (daemon-reload) only when it runs on this
# machine and nothing is staged; the units are not enabled or started. The
# system group kinshield and the system account kinshield-view are made
# when missing and nothing is staged.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=/usr/local
build=
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: scripts/install.sh [--prefix DIR] [--build DIR]" >&2; exit 1 ;;
  esac
done
case "$prefix" in
  /*) ;;
  *) echo "install: --prefix must be an absolute path" >&2; exit 1 ;;
esac
destdir=${DESTDIR:-}

core_path=core/service/main/nrvbkwcore/nrvbkwcore
refreshd_path=updater/refreshd/refreshd
libraries=(platform/nrvfire/engine/library/libnrvfwctl.so platform/qmx/libnrvqmxa.so
           platform/nrvkvga/library/libnrvkvga.so platform/nrvapfa/library/libnrvapfa.so)

if [ -z "$build" ]; then
  build=build/release
  missing=0
  for file in "$core_path" "$refreshd_path" "${libraries[@]}"; do
    [ -f "$build/$file" ] || missing=1
  done
  if [ "$missing" -eq 1 ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_TESTS=OFF -DKS_BENCH=OFF >/dev/null
    cmake --build "$build" --target nrvbkwcore refreshd ks_nrvfwctl ks_nrvqmxa
  fi
fi
for file in "$core_path" "$refreshd_path" "${libraries[@]}"; do
  if [ ! -f "$build/$file" ]; then
    echo "install: $build/$file is missing; build it first" >&2
    exit 1
  fi
done

sbindir=$prefix/sbin
platformdir=$prefix/lib/kinshield/platform
unitdir=$prefix/lib/systemd/system

install -d "$destdir$sbindir" "$destdir$platformdir" "$destdir$unitdir"
install -m 0755 "$build/$core_path" "$destdir$sbindir/nrvbkwcore"
install -m 0755 "$build/$refreshd_path" "$destdir$sbindir/refreshd"
for library in "${libraries[@]}"; do
  install -m 0644 "$build/$library" "$destdir$platformdir/"
  if [ -f "$build/$library.sig" ]; then
    install -m 0644 "$build/$library.sig" "$destdir$platformdir/"
  fi
done
for unit in nrvbkwcore refreshd; do
  sed "s|@SBINDIR@|$sbindir|g" "packaging/systemd/$unit.service.in" >"$destdir$unitdir/$unit.service.tmp"
  chmod 0644 "$destdir$unitdir/$unit.service.tmp"
  mv "$destdir$unitdir/$unit.service.tmp" "$destdir$unitdir/$unit.service"
done
echo "installed nrvbkwcore and refreshd into $destdir$sbindir and their units into $destdir$unitdir"

# The suite's group: the shared logs and the program history are its own.
# No member is added to it; the core gives it to the client it starts.
if [ -z "$destdir" ] && ! getent group kinshield >/dev/null; then
  groupadd --system kinshield
  echo "made the system group kinshield (add no user to it)"
fi

# The account the client's HTML views of its own pages run as: a system
# account with a group of its own and no login, which no member is.
if [ -z "$destdir" ] && ! getent passwd kinshield-view >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin kinshield-view
  echo "made the system account kinshield-view (the client's views run as it)"
fi

if [ -z "$destdir" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  systemctl daemon-reload
  echo "systemd reloaded; start the services with: systemctl enable --now nrvbkwcore.service refreshd.service"
fi
