#!/usr/bin/env bash
# Makes the suite's update package from its Debian package: the installer
# that the update service checks and runs as root (updater/update_package.h),
# which carries the Debian package and installs it
# (packaging/update/installer_head.sh). Its first lines declare its version
# ("BrackwaterPackageVersion=", within the bytes its signature covers), and
# it is signed as the suite signs its files (tools/kssign.sh), beside it as
# "<package>.sig".
#   make_update_package.sh DEB KEY CERT OUT [CHAIN]
#     DEB: kinshield_<version>_<arch>.deb; OUT: the installer's path;
#     CHAIN: intermediate certificates to carry in the signature
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1
key=$2
cert=$3
out=$4
chain=(${5:+--chain "$5"})

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ -n "$version" ] && [ -n "$arch" ] || { echo "make_update_package: $deb is no Debian package" >&2; exit 1; }
tmp="$out.tmp.$$"
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" "$here/installer_head.sh" >"$tmp"
cat "$deb" >>"$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$out"
sh "$here/../../tools/kssign.sh" sign --key "$key" --cert "$cert" "${chain[@]}" "$out"
