#!/bin/sh
# Kinshield @VERSION@: installs the Debian package carried after the line
# "__KINSHIELD_DEB__" below. The update service runs it as root with the
# switches "/s /qu" (a silent run, the only kind there is); root may run it
# by hand as well.
# BrackwaterPackageVersion=@VERSION@
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "$0: run it as root" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$work/kinshield_@VERSION@_@ARCH@.deb
start=$(awk '/^__KINSHIELD_DEB__$/ { print NR + 1; exit }' "$0")
tail -n "+$start" "$0" >"$deb"
export DEBIAN_FRONTEND=noninteractive
# apt brings what a newer version needs beside it; without apt (or without
# the registry) dpkg installs it over the old one.
if command -v apt-get >/dev/null 2>&1 &&
  apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold "$deb"; then
  exit 0
fi
dpkg --force-confold -i "$deb"
exit 0
__KINSHIELD_DEB__
