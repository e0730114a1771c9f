#!/usr/bin/env bash
# Installs the Debian packages that building and testing the suite need,
# skipping those that are already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libxml2-dev libxslt1-dev xsltproc libcurl4-openssl-dev
  libsystemd-dev systemd libproxy-dev
  libnftables-dev nftables
  # The relay's note of each connect's process: a BPF program compiled by
  # clang, embedded as a bpftool skeleton and loaded through libbpf.
  libbpf-dev bpftool llvm
  libcpp-httplib-dev libsqlite3-dev
  procps util-linux curl iproute2 ccache
  # ping, through the packet driver's real-frame road in its end-to-end test.
  iputils-ping
  # Peers of the socket filter's end-to-end tests, run with the filter preloaded.
  wget python3-minimal
  # A headless browser, to render the report pages the parent opens
  # (resources/*/html) and look at them.
  chromium
  # The client's face: GTK 3 windows and GDBus notifications, and what the
  # GUI tests run them under (a virtual display, a session bus, keys sent to
  # windows, screenshots).
  libgtk-3-dev xvfb xauth xdotool dbus dbus-x11 imagemagick
  # The main window's HTML view, and an XEmbed tray host for the tray icon's
  # tests.
  libwebkit2gtk-4.1-dev trayer
  # The tray icon as a StatusNotifierItem with its D-Bus menu.
  libayatana-appindicator3-dev
  # The log viewer's printed report is checked as a PDF page made an image.
  poppler-utils
  # The Debian package (cpack with dpkg-shlibdeps) and its test on a fresh
  # Debian booted in a container (scripts/package_test.sh), whose site is
  # Python's HTTP server.
  dpkg-dev mmdebstrap systemd-container python3
  # Debian's checks of the package, run by its test.
  lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Mail servers and clients that the mail proxy's tests run as peers. The
# tests start their own instances from their own configuration in a scratch
# folder inside a network namespace, so the packages must leave the machine's
# mail setup alone: Postfix is installed without a configuration, and no
# service is started while they install (nor enabled at boot).
mail_packages=(postfix dovecot-core dovecot-pop3d fetchmail mpop msmtp swaks)
mail_missing=()
for p in "${mail_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    mail_missing+=("$p")
  fi
done
if [ ${#mail_missing[@]} -gt 0 ]; then
  echo "Installing mail peers: ${mail_missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
  # invoke-rc.d asks policy-rc.d before it starts a service; 101 = not now.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 0755 "$policy"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${mail_missing[@]}" ||
    { [ "$had_policy" -eq 1 ] || "${sudo_cmd[@]}" rm -f "$policy"; exit 1; }
  [ "$had_policy" -eq 1 ] || "${sudo_cmd[@]}" rm -f "$policy"
  if command -v systemctl >/dev/null 2>&1; then
    "${sudo_cmd[@]}" systemctl disable --now postfix dovecot >/dev/null 2>&1 || true
  fi
fi

# nginx as a real origin server for the end-to-end tests of the core's
# request reading (tests/e2e: each test starts its own instance from its own
# configuration in a scratch folder inside a network namespace). The package
# would start and enable the machine's own nginx on port 80; nothing is
# started while it installs, and it is not enabled at boot.
if ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed"; then
  echo "Installing the web server peer: nginx"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 0755 "$policy"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nginx ||
    { [ "$had_policy" -eq 1 ] || "${sudo_cmd[@]}" rm -f "$policy"; exit 1; }
  [ "$had_policy" -eq 1 ] || "${sudo_cmd[@]}" rm -f "$policy"
  if command -v systemctl >/dev/null 2>&1; then
    "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi
