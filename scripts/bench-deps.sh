#!/usr/bin/env bash
# Installs the Debian packages that the side-by-side load measurement
# (bench/side_by_side.sh) needs beyond those of scripts/deps.sh: nginx as the
# origin server and as the plain reverse proxy it is compared with, and wrk
# as the load generator, and (unless E2G=0) e2guardian, the filtering proxy
# it is compared with. Skips what is already there.
#
# The nginx package would start and enable the machine's own nginx on port
# 80; the measurement runs its own instances inside a network namespace and
# needs no such service, so where no policy says otherwise the install is
# told not to start any (policy-rc.d, for the time of the install only).
set -euo pipefail

packages=(nginx wrk)
[ "${E2G:-1}" = 0 ] || packages+=(e2guardian)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Placed by scripts/bench-deps.sh for the time of one install.\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  made_policy=1
fi
remove_policy() { [ "$made_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"; }
trap remove_policy EXIT
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The measurement starts e2guardian itself; the package's own service would
# otherwise start with the machine, a filtering proxy nobody asked for.
if [[ " ${missing[*]} " == *" e2guardian "* ]] && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable --now e2guardian >/dev/null 2>&1 || true
fi
