#!/usr/bin/env bash
# Builds the suite's Debian package, kinshield_<version>_amd64.deb, from the
# install rules (packaging/CMakeLists.txt): a release build of the
# installable programs and libraries only, through ccache, then cpack. The
# package's files are checked against their signatures before it is
# called done.
#
#   scripts/package.sh [--build DIR] [--version V] [--update-package]
#
#   --build DIR       the build folder (default build/package)
#   --version V       the suite's version (default: packaging/CMakeLists.txt's)
#   --update-package  also the update package of the same version
#                     (packaging/update): kinshield-setup-<version>.run and
#                     its signature, which the update service installs
#
# Signing: a release names its signer in the environment (KS_SIGNING_KEY,
# KS_SIGNING_CERT, KS_SIGNING_CHAIN, and KS_TRUST_ROOT, the roots the
# installed suite trusts). Without them the build folder makes a signer of
# its own once (DIR/signing) and the package trusts its root: such a
# package is for testing, since anyone with the build folder can sign.
# The last line printed is the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build=build/package
version=
update_package=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --update-package) update_package=1; shift ;;
    *) echo "usage: scripts/package.sh [--build DIR] [--version V] [--update-package]" >&2; exit 1 ;;
  esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)

key=${KS_SIGNING_KEY:-}
cert=${KS_SIGNING_CERT:-}
chain=${KS_SIGNING_CHAIN:-}
roots=${KS_TRUST_ROOT:-}
if [ -z "$key" ] || [ -z "$cert" ] || [ -z "$roots" ]; then
  # The core leaves programs signed by the maker unfiltered (their own
  # connections to the web service): the build's signer stands for it.
  if [ ! -f "$build/signing/signer.pem" ]; then
    sh tools/kssign.sh make-signer "$build/signing" "Norvane Kinshield Build Signing" >/dev/null
  fi
  key=$build/signing/signer.key
  cert=$build/signing/signer.pem
  chain=
  roots=$build/signing/root.pem
fi

version_args=(-UKS_PACKAGE_VERSION)
[ -n "$version" ] && version_args=("-DKS_PACKAGE_VERSION=$version")
# Release code, linked stripped (the signatures cover the files as linked);
# the install needs only the installable targets built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-s -DCMAKE_SHARED_LINKER_FLAGS=-s \
  -DKS_TESTS=OFF -DKS_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DKS_SIGNING_KEY=$key" "-DKS_SIGNING_CERT=$cert" "-DKS_SIGNING_CHAIN=$chain" "-DKS_TRUST_ROOT=$roots" \
  "${version_args[@]}" >"$build/configure.log" || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "${KS_PACKAGE_JOBS:-$(nproc)}" --target ks_installable

version=$(sed -n 's/^KS_PACKAGE_VERSION:STRING=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/kinshield_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
[ -f "$deb" ] || { echo "package: cpack made no $deb" >&2; cat "$build/cpack.log" >&2; exit 1; }

# Every signed file in the package verifies against the root it installs.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check"
signed=0
while IFS= read -r signature; do
  sh tools/kssign.sh verify --roots "$check/etc/kinshield/trust/root.pem" "${signature%.sig}" >/dev/null
  signed=$((signed + 1))
done < <(find "$check" -name '*.sig')
[ "$signed" -gt 0 ] || { echo "package: no signed file in $deb" >&2; exit 1; }
echo "package: $signed signed files verify against the package's trust root" >&2

if [ "$update_package" -eq 1 ]; then
  bash "$repo/packaging/update/make_update_package.sh" "$deb" "$key" "$cert" \
    "$build/kinshield-setup-$version.run" "$chain"
  echo "package: update package $build/kinshield-setup-$version.run" >&2
fi
echo "$deb"
