#!/usr/bin/env bash
# The suite as a parent installs it, on a booted Debian 12 machine:
#   1. builds the package (scripts/package.sh), and the update packages of
#      this version and the next;
#   2. makes a fresh Debian 12 root with mmdebstrap and installs the package
#      into it with apt from the registry (so its declared dependencies
#      bring everything it needs);
#   3. boots that root with systemd as PID 1 (systemd-nspawn, a network of
#      its own) and checks there: the services run; two members log in
#      (logind sessions) and the web service (our stand-in, run from this
#      machine in the container's network) offers the next version, which
#      the members' clients hand over and the update service installs once,
#      with access protection on; the installed version reads back as the
#      new one; an older package is refused; a member's request for a
#      blocked site gets the denied page while root's passes, and her
#      client is the installed, root-owned ksd the core started, with
#      the notifications' picture beside it; provider mode switched on and
#      off while the core runs (below);
#   4. purges the package: nothing of the suite is left (files, units,
#      group, nftables tables, preload line).
# Besides: lintian finds nothing in the package but its overridden files in
# /opt; the documents a parent reads are in /usr/share/doc/kinshield and the
# install points at them; the update's installer runs as a unit of its own
# (no left-over process in the update service's); apt-get remove leaves /opt.
#
#   scripts/package_test.sh [--keep]     (--keep: leave the root folder)
#
# Needs root, the registry, and mmdebstrap and systemd-container
# (scripts/deps.sh). KS_TEST_TOOLS_BUILD names a build folder with the
# tests (default build/ci) that holds the web service's stand-in; it is
# built there when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
[ "${1:-}" = "--keep" ] && keep=1
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (mmdebstrap, systemd-nspawn)" >&2
  exit 1
fi
for tool in mmdebstrap systemd-nspawn nsenter dpkg-deb cpack; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

work=$repo/build/package-test
package_build=$repo/build/package
tools_build=${KS_TEST_TOOLS_BUILD:-$repo/build/ci}
root=$work/root
mkdir -p "$work"
# Names that another run of this script on the machine (another worktree)
# does not use: the container's machine name.
machine=ks-pkg-$(printf '%s' "$repo" | md5sum | cut -c1-8)

step_start=$SECONDS
step() { echo "== package-test: $* ($((SECONDS - step_start)) s so far)"; }

nspawn_pid=
leader=
server_pids=()
diagnostics() {
  [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null || { tail -40 "$work/nspawn.log" 2>/dev/null; return 0; }
  echo "---- failed units in the container"
  inside systemctl --no-pager --failed || true
  echo "---- the suite's services in the container's journal"
  inside journalctl --no-pager -u nrvbkwcore.service -u refreshd.service | tail -80 || true
  echo "---- the web service stand-in"
  tail -20 "$work/standin.out" 2>/dev/null || true
}
fail() {
  echo "package-test: FAILED: $*" >&2
  diagnostics >&2
  exit 1
}
cleanup() {
  local status=$?
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  [ "$keep" -eq 1 ] || rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT

# ---- 1. the packages ----------------------------------------------------------
step "building the packages"
# The next version: the build (the third number, the last that the suite's
# version rule compares) one up.
version=$(sed -n 's/^set(KS_PACKAGE_VERSION "\([^"]*\)".*/\1/p' packaging/CMakeLists.txt)
IFS=. read -r major minor build _ <<<"$version"
next=$major.$minor.$((build + 1)).0
bash scripts/package.sh --build "$package_build" --version "$next" --update-package >"$work/package-next.log" 2>&1 ||
  { tail -40 "$work/package-next.log"; fail "the package of $next could not be built"; }
deb=$(bash scripts/package.sh --build "$package_build" --update-package 2>"$work/package.log" | tail -1) ||
  { tail -40 "$work/package.log"; fail "the package could not be built"; }
cmake --build "$package_build" --target kspipe >"$work/kspipe.log" 2>&1 || fail "kspipe could not be built"
echo "   $deb ($(du -h "$deb" | cut -f1))"
package_seconds=$((SECONDS - step_start))

if [ ! -f "$tools_build/CMakeCache.txt" ]; then
  tools_build=$work/tools
  cmake -S . -B "$tools_build" -G Ninja -DKS_BENCH=OFF >"$work/tools.log" 2>&1 || fail "cannot configure $tools_build"
fi
cmake --build "$tools_build" --target ksstandin >>"$work/tools.log" 2>&1 || fail "the stand-in could not be built"
standin=$tools_build/tests/standin/main/ksstandin

# ---- Debian's checks on the package (lintian) ---------------------------------
step "lintian on the package"
# Any error or warning fails, but the overridden ones, and the package may
# override nothing but its files in /opt (a vendor package's place).
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { grep -E '^(E|W):' "$work/lintian.log"; fail "lintian finds errors or warnings in the package"; }
overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/kinshield) ||
  fail "the package has no lintian overrides"
overridden=$(grep -v -e '^#' -e '^$' -e '^kinshield: dir-or-file-in-opt \[opt/' <<<"$overrides" || true)
[ -z "$overridden" ] || fail "the package overrides more than its files in /opt: $overridden"
echo "   ok: lintian finds no error or warning but the files in /opt, which the package overrides"

# ---- 2. a fresh Debian 12 with the package installed by apt ------------------
step "making a Debian 12 root with the package (mmdebstrap)"
rm -rf "$root"
cache=$work/apt-cache
mkdir -p "$cache"
# The downloaded packages are kept for the next run (mmdebstrap's own
# recipe for a cache).
if ! mmdebstrap --variant=apt --include=systemd,systemd-sysv,dbus,libpam-systemd,curl,procps,pkexec \
    --skip=download/empty --skip=essential/unlink \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in '$cache' /var/cache/apt/archives/" \
    --customize-hook="copy-in '$deb' /tmp" \
    --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/$(basename "$deb")" \
    --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
    --customize-hook='rm -f "$1"/tmp/*.deb "$1"/var/cache/apt/archives/*.deb' \
    bookworm "$root" >"$work/mmdebstrap.log" 2>&1; then
  tail -60 "$work/mmdebstrap.log"
  fail "mmdebstrap could not make the root or install the package"
fi
du -sh "$root" | sed 's/^/   root: /'
grep -E 'newly installed|disk space will be used' "$work/mmdebstrap.log" | tail -2 | sed 's/^/   apt: /'

# ---- the documents a parent reads ------------------------------------------------
docs=$root/usr/share/doc/kinshield
[ -s "$docs/README.Debian" ] && grep -q ServiceWord "$docs/README.Debian" && grep -q DeniedURL "$docs/README.Debian" ||
  fail "no README.Debian naming what to set in $docs"
head -1 "$docs/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$docs/copyright is not machine-readable"
zcat "$docs/changelog.gz" | head -1 | grep -q "^kinshield ($version) " || fail "$docs/changelog.gz names no $version"
echo "   ok: $docs holds README.Debian, copyright and changelog.gz"
grep -q 'kinshield: .*/usr/share/doc/kinshield/README.Debian' "$work/mmdebstrap.log" ||
  fail "the install did not point at README.Debian while the web service is not set up"
echo "   ok: the install points at README.Debian: $(grep 'kinshield: .*README.Debian' "$work/mmdebstrap.log" | head -1)"
# What the test brings in beside the package: kspipe (root's requests on the
# suite's pipes) and the members' desktop shell (a copy of sleep, named in
# the setting that tells the core which program is a member's desktop).
install -d -m 0755 "$root/usr/local/lib/kstest" "$root/usr/local/share/kstest"
install -m 0755 "$package_build/tools/kspipe/kspipe" "$root/usr/local/lib/kstest/kspipe"
install -m 0755 "$root/usr/bin/sleep" "$root/usr/local/bin/ksdesktop"

# ---- 3. booted ------------------------------------------------------------------
step "booting it (systemd-nspawn)"
systemd-nspawn -D "$root" -M "$machine" -b --register=no --keep-unit --private-network --capability=all \
  --system-call-filter="fanotify_init fanotify_mark" \
  --console=pipe >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's systemd: a process below nspawn that is PID 1 in its own
# namespace.
for _ in $(seq 600); do
  for status in /proc/[0-9]*/status; do
    pid=${status#/proc/}; pid=${pid%/status}
    grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "$status" 2>/dev/null || continue
    [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$nspawn_pid" ] || \
      [ "$(ps -o ppid= -p "$(ps -o ppid= -p "$pid" | tr -d ' ')" 2>/dev/null | tr -d ' ')" = "$nspawn_pid" ] || continue
    leader=$pid
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { tail -40 "$work/nspawn.log"; fail "the container did not start"; }
inside() { nsenter -t "$leader" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 "$@"; }
state=$(timeout 180 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>/dev/null || true)
case "$state" in
  running) ;;
  *) fail "the container's systemd is $state, not running" ;;
esac
echo "   systemd is running in the container"

check() {  # WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
  echo "   ok: $what"
}
check "the core and the update service are active after boot" inside systemctl is-active nrvbkwcore.service refreshd.service
check "the suite's group is there" inside getent group kinshield
check "the views' account is there" inside getent passwd kinshield-view
check "the reset tool's boot step is enabled" inside systemctl is-enabled zrk-restart-moves.service
reg_query() { inside /opt/kinshield/ksreg query "$1" /v "$2" 2>/dev/null | awk -v name="$2" '$1 == name { print $NF }'; }
[ "$(reg_query 'HKLM\Software\Brackwater\Version' AppVer)" = "$version" ] || fail "AppVer is not $version"
echo "   ok: the installed version reads back as $version"
core_pid=$(inside systemctl show -p MainPID --value nrvbkwcore.service)
inside sh -c "ls -l /proc/$core_pid/fd | grep -q fanotify" || fail "the core does not protect the suite's files (no fanotify)"
echo "   ok: access protection is on (the core watches the suite's files)"

# ---- the web service and a site, in the container's network ------------------
in_network() { nsenter -t "$leader" -n -- "$@"; }
site=192.0.2.1
service=services.kinshield.net
word=PackageTestW
in_network ip address add "$site/32" dev lo
mkdir -p "$work/site" "$work/service"
echo "<html>secret page</html>" >"$work/site/page.html"
in_network python3 -m http.server --bind "$site" --directory "$work/site" 8080 >"$work/site.out" 2>&1 &
server_pids+=($!)

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
update=$package_build/kinshield-setup-$next.run
{
  cat <<'SQL'
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('ella', 'parent', 'ella-pass', 3600,
   '[numusers]' || char(10) || '1' || char(10) || '' || char(10),
   '|user|ella<BR>|password|ella-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>|localoverrides|Y<BR>' ||
   '|localoverridesver|1<BR>|globaloverridesver|1<BR>');
INSERT OR REPLACE INTO categories(host, mask) VALUES ('news.example', 2);
DELETE FROM offered_version;
SQL
  printf "INSERT INTO offered_version(version, url, md5, retries) VALUES ('%s', 'https://%s/downloads/%s', '%s', 3);\n" \
    "$next" "$service" "$(basename "$update")" "$(md5sum <"$update" | cut -d' ' -f1)"
  printf "INSERT INTO downloads(path, content) VALUES ('/downloads/%s', X'%s'), ('/downloads/%s.sig', X'%s');\n" \
    "$(basename "$update")" "$(hex "$update")" "$(basename "$update")" "$(hex "$update.sig")"
} >"$work/seed.sql"
rm -f "$work/service.sqlite" "$work/requests.log"
in_network "$standin" --db "$work/service.sqlite" --seed tests/standin/fixtures/family.sql --seed "$work/seed.sql" \
  --listen 127.0.0.1:443 --certs "$work/service" --host "$service" --word "$word" --log "$work/requests.log" \
  --categorisation 0 >"$work/standin.out" 2>&1 &
server_pids+=($!)
for _ in $(seq 600); do grep -q '^categorisation' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^categorisation' "$work/standin.out" || fail "the web service stand-in did not start"

# The machine's settings for the maker's web service, as its installation
# would name them (here the stand-in and the CA that signed its certificate).
install -m 0644 "$work/service/ca.pem" "$root/usr/local/share/kstest/ca.pem"
setting() { inside /opt/kinshield/ksreg add 'HKLM\Software\Brackwater\Settings' /v "$1" /t "${3:-REG_SZ}" /d "$2" /f >/dev/null; }
setting AppURL "$service"
setting ServiceCAFile /usr/local/share/kstest/ca.pem
setting ServiceWord "$word"
setting WebDomain kinshield.net
setting DesktopShells ksdesktop REG_MULTI_SZ
printf '127.0.0.1 %s\n%s plain.example news.example\n' "$service" "$site" >>"$root/etc/hosts"

# ---- two members log in --------------------------------------------------------
step "two members log in; the next version is offered"
declare -A uid_of
for member in ella anna; do
  inside useradd --create-home --shell /bin/bash "$member"
  uid_of[$member]=$(inside id -u "$member")
  inside systemd-run --quiet --unit="kstest-desktop-$member" -p PAMName=login -p User="$member" \
    -E XDG_SESSION_CLASS=user -E XDG_SESSION_TYPE=tty /usr/local/bin/ksdesktop infinity
done
for _ in $(seq 300); do
  [ "$(inside loginctl list-sessions --no-legend | grep -cE ' (ella|anna) ')" -ge 2 ] && break
  sleep 0.1
done
as_member() {  # MEMBER COMMAND...
  local member=$1
  shift
  inside setpriv --reuid="${uid_of[$member]}" --regid="${uid_of[$member]}" --init-groups "$@"
}
member_curl() { as_member "$1" curl -s -i --max-time "${3:-5}" "$2" || true; }
ask_client() {  # MEMBER REQUEST: the member's client's answer on its listener pipe
  inside /usr/local/lib/kstest/kspipe "BKWCore_Listener-S-1-22-1-${uid_of[$1]}" "7!$2~~!" 2>/dev/null | sed 's/!7~~!$//'
}
client_of() { inside pgrep -u "$1" -x ksd | head -1; }
# A member's request has the core start her client, if it does not run;
# she logs in there (at the start screen's login: the container has no
# display), which the web service sees.
logins() {  # MEMBER: her logins the web service has seen (0 before its first request)
  local count
  count=$(grep -c "user=$1&password=" "$work/requests.log" 2>/dev/null || true)
  echo "${count:-0}"
}
log_in() {  # MEMBER PASSWORD [SAVE: true remembers the login]
  local member=$1 before answer=none
  before=$(logins "$member")
  for _ in $(seq 60); do
    if [ -z "$(client_of "$member")" ]; then
      member_curl "$member" "http://plain.example:8080/page.html" 2 >/dev/null
      sleep 0.5
      continue
    fi
    answer=$(ask_client "$member" "PX:metrologin $member$(printf '\303\277')$2$(printf '\303\277')${3:-false}")
    for _ in $(seq 30); do
      [ "$(logins "$member")" -gt "$before" ] && return 0
      sleep 0.1
    done
  done
  [ -n "$(client_of "$member")" ] || fail "the core started no client for $member"
  fail "$member's client did not log her in at the web service (its answer: $answer)"
}
log_in ella ella-pass
log_in anna anna-pass
echo "   ella and anna are logged in at the web service through their clients"

# ---- the update -------------------------------------------------------------------
step "the offered $next is handed over and installed"
installed=
for _ in $(seq 600); do
  installed=$(inside dpkg-query -W -f='${Version} ${db:Status-Abbrev}' kinshield 2>/dev/null || true)
  [ "$installed" = "$next ii " ] && break
  sleep 0.5
done
[ "$installed" = "$next ii " ] || fail "the update to $next was not installed (dpkg says: $installed)"
check "the services run again after the update" inside systemctl is-active nrvbkwcore.service refreshd.service
upgrades=$(inside grep -c " upgrade kinshield:[a-z0-9]* $version $next" /var/log/dpkg.log || true)
[ "$upgrades" = 1 ] || fail "the update ran $upgrades times, not once"
echo "   ok: the update ran once, with both members' clients running"
[ "$(reg_query 'HKLM\Software\Brackwater\Version' AppVer)" = "$next" ] || fail "AppVer is not $next after the update"
echo "   ok: the installed version reads back as $next"
inside journalctl --no-pager -u refreshd.service | grep -E 'update requested|refused the package|staging' | sed 's/^/   refreshd: /' | tail -6
# The installer restarts the update service: it runs as a unit of its own,
# so systemd finds no process of it left in the service's unit.
inside journalctl --no-pager -u refreshd.service | grep -q 'the installer was started as the unit kinshield-update-' ||
  fail "the installer did not run as a unit of its own"
[ -n "$(inside journalctl --no-pager -q -u 'kinshield-update-*')" ] || fail "the installer's unit logged nothing"
leftovers=$(inside journalctl --no-pager -q | grep -F 'left-over process' || true)
[ -z "$leftovers" ] || fail "systemd found left-over processes: $leftovers"
echo "   ok: the installer ran as $(inside journalctl --no-pager -u refreshd.service | grep -o 'kinshield-update-[A-Za-z0-9]*\.service' | head -1); no left-over process"

# An older package, signed as the suite signs, never runs over the newer one.
older=$package_build/kinshield-setup-$version.run
install -m 0644 "$older" "$older.sig" "$root/usr/local/share/kstest/"
inside /opt/kinshield/ksreg add 'HKLM\Software\Brackwater\Updates' /v UpdateFile /t REG_SZ \
  /d "/usr/local/share/kstest/$(basename "$older")" /f >/dev/null
inside /opt/kinshield/ksreg add 'HKLM\Software\Brackwater\Updates' /v UpdateFileMD5 /t REG_SZ \
  /d "$(md5sum <"$older" | cut -d' ' -f1)" /f >/dev/null
inside /usr/local/lib/kstest/kspipe --timeout 60000 BKWCore_Update UPDATE >/dev/null || true
inside journalctl --no-pager -u refreshd.service | grep -q "older than the installed version ($version, installed $next)" ||
  fail "the older package was not refused"
[ "$(inside dpkg-query -W -f='${Version}' kinshield)" = "$next" ] || fail "the older package was installed"
echo "   ok: the older package ($version) is refused"

# ---- filtering ---------------------------------------------------------------------
step "ella is filtered"
# The update restarted the core, and with it her client: she logs in again.
log_in ella ella-pass
blocked=
for _ in $(seq 60); do
  blocked=$(member_curl ella "http://news.example:8080/page.html" 2)
  [[ "$blocked" == "HTTP/1.1 302 Found"* ]] && break
  sleep 0.5
done
[[ "$blocked" == "HTTP/1.1 302 Found"* ]] && [[ "$blocked" != *"secret page"* ]] ||
  fail "ella's request for the blocked site was not denied: $(echo "$blocked" | head -3)"
echo "   ok: ella's curl for http://news.example:8080/page.html gets the denied page: $(echo "$blocked" | grep -i '^location:' | cut -c1-90)"
rootpage=$(inside curl -s --max-time 5 "http://news.example:8080/page.html" || true)
[[ "$rootpage" == *"secret page"* ]] || fail "root's request did not pass: $rootpage"
echo "   ok: root's curl for the same page gets the page"
client=$(client_of ella)
[ "$(inside readlink "/proc/$client/exe")" = /opt/kinshield/ksd ] || fail "ella's client is not /opt/kinshield/ksd"
[ "$(inside stat -c %U:%a /opt/kinshield/ksd)" = root:755 ] || fail "the installed ksd is not root's"
inside grep -q nrvbkwcore.service "/proc/$client/cgroup" || fail "ella's client was not started by the core"
echo "   ok: her client is the installed, root-owned /opt/kinshield/ksd, which the core started"
[ "$(inside stat -c %U:%a /opt/kinshield/NvToast.png 2>/dev/null)" = root:644 ] ||
  fail "the notifications' picture is not beside the installed client (/opt/kinshield/NvToast.png, root's)"
echo "   ok: the notifications' picture lies beside the installed client"

# ---- the denied page ------------------------------------------------------------------
step "ella follows her blocked page to the denied page"
# The denied page's host is the one the package wrote at its install
# (docs/install.md); the web service's stand-in serves its page over plain
# HTTP, on a loopback address of the container's (the only kind the
# stand-in takes where it cannot tell its namespace from the machine's).
denied_host=$(reg_query 'HKLM\Software\Brackwater\Settings' DeniedURL)
[ -n "$denied_host" ] || fail "the package wrote no denied page's host (DeniedURL)"
denied_address=127.0.0.2
printf '%s %s\n' "$denied_address" "$denied_host" >>"$root/etc/hosts"
rm -f "$work/denied.sqlite"
# Started without a shell between, so that the pid the clean-up ends is the
# stand-in's own.
nsenter -t "$leader" -n -- "$standin" --db "$work/denied.sqlite" --plain --listen "$denied_address:80" \
  --word DeniedPageWd >"$work/denied.out" 2>&1 &
server_pids+=($!)
for _ in $(seq 600); do grep -q '^listening' "$work/denied.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening' "$work/denied.out" || fail "the denied page's stand-in did not start"
followed=$(as_member ella curl -s -i -L --max-time 10 "http://news.example:8080/page.html" || true)
[[ "$followed" == *"Location: http://$denied_host/ksd.php?"* && "$followed" == *"This page is blocked"* &&
  "$followed" == *"Site: http://news.example"* && "$followed" != *"secret page"* ]] ||
  fail "ella's blocked page did not lead to the denied page at $denied_host: $(echo "$followed" | head -20)"
echo "   ok: ella's curl -L for the blocked page ends at the denied page of $denied_host: $(echo "$followed" |
  grep -o 'Site: [^<]*' | head -1)"

# ---- a member at a text console only ----------------------------------------------
step "cora, logged on at a text console only, is refused and the journal says why"
# cora is a member whose only logon is a text console: no desktop shell of
# hers runs, so the core has no client to start for her. Her connections
# are refused, and the journal says why once, not at each connection.
inside useradd --create-home --shell /bin/bash cora
uid_of[cora]=$(inside id -u cora)
inside systemd-run --quiet --unit=kstest-console-cora -p PAMName=login -p User=cora \
  -E XDG_SESSION_CLASS=user -E XDG_SESSION_TYPE=tty /usr/bin/sleep infinity
for _ in $(seq 300); do
  inside loginctl list-sessions --no-legend | grep -q ' cora ' && break
  sleep 0.1
done
console_line="member cora (S-1-22-1-${uid_of[cora]}) has no desktop session, only a text console or ssh"
told() { inside journalctl --no-pager -u nrvbkwcore.service | grep -cF "$console_line" || true; }
for _ in 1 2 3; do
  answer=$(member_curl cora "http://plain.example:8080/page.html" 5)
  [[ "$answer" != *"secret page"* ]] || fail "cora's request passed without a client of hers"
done
for _ in $(seq 100); do [ "$(told)" -ge 1 ] && break; sleep 0.1; done
[ "$(told)" = 1 ] || fail "the core's journal told cora's refusal $(told) times, not once"
[ -z "$(client_of cora)" ] || fail "a client was started for cora, who has no desktop"
echo "   ok: cora (a text console only) is refused, and the journal says why once:"
inside journalctl --no-pager -u nrvbkwcore.service | grep -F "$console_line" | sed 's/^/     /'
inside systemctl stop kstest-console-cora.service

# ---- provider mode, switched while the core runs -----------------------------------
step "provider mode on and off while the core runs"
# A parent switches provider mode with the diagnostics tool (-installlsp,
# -removelsp), access protection on; nothing is restarted by hand: the core
# restarts each member's client in the new mode, which logs her in again
# with her remembered login. On, the socket filter in her programs decides:
# an allowed page passes, a blocked one gets the denied page and never
# reaches the site, and her client serves a request port of her own from
# the table. Off, the core decides her programs again.
command -v sqlite3 >/dev/null || fail "sqlite3 is missing: it sets a member's rules at the web service's stand-in"
sqlite3 "$work/service.sqlite" \
  "UPDATE members SET login_fields = login_fields || '|blocking|Y<BR>|catmask|2<BR>' WHERE name = 'anna'" ||
  fail "anna's rules could not be set"
ask_client ella PX:forcelogout >/dev/null
log_in ella ella-pass true
log_in anna anna-pass true
ask_port() {  # PORT REQUEST: the answer on a request port, as root asks it
  inside timeout 20 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "7!%s~~!" "$2" >&3 &&
    IFS= read -r -d "~" answer <&3; printf "%s" "${answer%!7}"' ask "$1" "$2" 2>/dev/null || true
}
provider_switch() {  # SWITCH WHAT: lwdiag's switch; each member's client comes back logged in
  local switch=$1 what=$2 member
  local -A pid_before logins_before
  for member in ella anna; do
    pid_before[$member]=$(client_of "$member")
    logins_before[$member]=$(logins "$member")
  done
  inside /opt/kinshield/lwdiag "$switch" >"$work/lwdiag.log" 2>&1 || { cat "$work/lwdiag.log"; fail "lwdiag $switch failed"; }
  for member in ella anna; do
    for _ in $(seq 120); do
      [ -n "$(client_of "$member")" ] && [ "$(client_of "$member")" != "${pid_before[$member]}" ] &&
        [ "$(logins "$member")" -gt "${logins_before[$member]}" ] && break
      sleep 0.5
    done
    [ "$(client_of "$member")" != "${pid_before[$member]}" ] || fail "$member's client was not restarted when $what"
    [ "$(logins "$member")" -gt "${logins_before[$member]}" ] || fail "$member's restarted client did not log her in"
  done
  echo "   ok: lwdiag $switch: the core restarted both members' clients, which logged them in again"
}
site_saw() { grep -c "GET $1 " "$work/site.out" 2>/dev/null || true; }
refusals() { inside journalctl --no-pager | grep -c 'kinshield: connections refused' || true; }
filtered_by() {  # MEMBER TAG WHO: her allowed page passes, her blocked one is denied before the site
  local member=$1 path=/provider-$1-$2.html page denied
  page=$(member_curl "$member" "http://plain.example:8080/page.html" 10)
  [[ "$page" == "HTTP/1.0 200 OK"* && "$page" == *"secret page"* ]] ||
    fail "$member's allowed page did not pass ($3 deciding): $(echo "$page" | head -2)"
  denied=$(member_curl "$member" "http://news.example:8080$path" 10)
  [[ "$denied" == "HTTP/1.1 302 Found"* && "$denied" == *"ksd.php?"* ]] ||
    fail "$member's blocked page was not denied ($3 deciding): $(echo "$denied" | head -3)"
  [ "$(site_saw "$path")" = 0 ] || fail "$member's blocked page reached the site ($3 deciding)"
  echo "   ok: $member ($3 deciding): the allowed page passes; news.example gets the denied page, never reaching the site:" \
    "$(echo "$denied" | grep -i '^location:' | cut -c1-60)"
}

refused_before=$(refusals)
provider_switch -installlsp "provider mode came on"
preload_line_there() { inside grep -qx /opt/kinshield/libbkw.so /etc/ld.so.preload 2>/dev/null; }
preload_line_there || fail "lwdiag -installlsp put no preload line"
declare -A port_of
for member in ella anna; do
  entry=/var/lib/kinshield/request-ports/$member
  [ "$(inside stat -c %U "$entry" 2>/dev/null)" = "$member" ] || fail "$member has no entry of her own in the request-port table"
  port_of[$member]=$(inside cat "$entry")
  [ "${port_of[$member]}" -ge 4101 ] 2>/dev/null || fail "$member's request port is ${port_of[$member]}, not one of the table's"
  [ -n "$(ask_port "${port_of[$member]}" PX:getclientstate)" ] || fail "$member's client does not answer on her port ${port_of[$member]}"
done
[ "${port_of[ella]}" != "${port_of[anna]}" ] || fail "ella and anna share the request port ${port_of[ella]}"
echo "   ok: each member's client serves her own port of the table (ella ${port_of[ella]}, anna ${port_of[anna]})"
for member in ella anna; do filtered_by "$member" filter "the socket filter"; done
[ "$(refusals)" = "$refused_before" ] ||
  fail "a member's program was refused: $(inside journalctl --no-pager | grep 'kinshield: connections refused' | tail -2)"

provider_switch -removelsp "provider mode went off"
! preload_line_there || fail "lwdiag -removelsp left the preload line"
for member in ella anna; do filtered_by "$member" core "the core"; done

# ---- removal -------------------------------------------------------------------------
step "purging the package"
# The socket filter in the preload list first, as the client's first run
# puts it there (pkexec lwdiag, through the package's polkit action; the
# parent's password stands in as a rule that lets ella), and takes it out:
# the removal must take it out again.
cat >"$root/etc/polkit-1/rules.d/50-kstest-lwdiag.rules" <<'RULE'
polkit.addRule(function (action, subject) {
  if (action.id == "net.kinshield.lwdiag" && subject.user == "ella") return polkit.Result.YES;
});
RULE
# The filter hands each program's connections to its helper beside it.
[ "$(inside stat -c %U:%a /opt/kinshield/bkwrelay 2>/dev/null)" = root:755 ] ||
  fail "the socket filter's helper is not installed beside it"
preload_line() { inside grep -qx /opt/kinshield/libbkw.so /etc/ld.so.preload 2>/dev/null; }
# pkexec asks polkit about the process that started it, which must be one
# of the container's: a shell of the member's there.
diag() { as_member "$1" sh -c "pkexec /opt/kinshield/lwdiag $2 </dev/null" >"$work/lwdiag.log" 2>&1; }
diag ella -silentinstalllsp && preload_line ||
  { cat "$work/lwdiag.log"; fail "ella's pkexec lwdiag -silentinstalllsp put no preload line"; }
diag ella -removelsp && ! preload_line || { cat "$work/lwdiag.log"; fail "ella's pkexec lwdiag -removelsp left the line"; }
diag ella -silentinstalllsp && preload_line ||
  { cat "$work/lwdiag.log"; fail "ella's second pkexec lwdiag -silentinstalllsp put no preload line"; }
! diag anna -removelsp && preload_line || fail "anna's pkexec lwdiag ran without the parent's consent"
echo "   ok: ella's pkexec lwdiag puts the socket filter into /etc/ld.so.preload and takes it out; anna's is refused"
rm -f "$root/etc/polkit-1/rules.d/50-kstest-lwdiag.rules"
# Removing first, as a parent does: /opt was there before the suite and stays.
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kinshield >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove kinshield failed"; }
inside test -d /opt || fail "apt-get remove took /opt away"
! inside test -e /opt/kinshield || fail "apt-get remove left /opt/kinshield"
echo "   ok: apt-get remove takes /opt/kinshield away and leaves /opt"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kinshield >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge kinshield failed"; }
left=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /usr/local/share/kstest \) -prune -o \
  \( -iname '*kinshield*' -o -iname '*brackwater*' -o -iname '*norvane*' -o -name 'nrvbkwcore*' -o -name 'refreshd*' \
  -o -name 'libbkw*' \) -print | grep -v '^/usr/local/lib/kstest' || true)
left+=$(inside find /run /home -iname '*kinshield*' -print 2>/dev/null || true)
[ -z "$left" ] || fail "the purge left: $left"
echo "   ok: no file of the suite is left"
! inside getent group kinshield >/dev/null || fail "the purge left the group kinshield"
echo "   ok: no group kinshield"
! inside getent passwd kinshield-view >/dev/null || fail "the purge left the account kinshield-view"
! inside getent group kinshield-view >/dev/null || fail "the purge left the group kinshield-view"
echo "   ok: no account kinshield-view"
units=$(inside systemctl list-units --all --no-legend 'nrvbkwcore*' 'refreshd*' 'zrk-restart-moves*' 2>/dev/null || true)
[ -z "$units" ] || fail "the purge left units: $units"
echo "   ok: no unit of the suite"
tables=$(in_network nft list tables 2>/dev/null | grep -i kinshield || true)
[ -z "$tables" ] || fail "the purge left nftables tables: $tables"
echo "   ok: no nftables table of the suite"
! inside grep -q libbkw /etc/ld.so.preload 2>/dev/null || fail "the purge left the preload line"
echo "   ok: no preload line"
[ -z "$(inside pgrep -x ksd || true)" ] || fail "a ksd still runs"

step "done (building the packages took ${package_seconds} s)"
echo "package-test: 1 passed, 0 failed"
