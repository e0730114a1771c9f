#!/usr/bin/env bash
# Builds the suite's Debian package (scripts/package.sh, which takes the same
# options) and installs it with apt, which brings what it depends on:
#   sudo bash scripts/install.sh
# Removing it: apt-get remove kinshield (apt-get purge kinshield leaves
# nothing of the suite).
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(bash scripts/package.sh "$@" | tail -1)
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb"
