#!/usr/bin/env bash
# The core side by side with the direct path under HTTP load.
#
# Run as root from anywhere in the tree:
#
#   sudo bash bench/side_by_side.sh
#
# It installs what is missing (scripts/deps.sh, scripts/bench-deps.sh: nginx
# and wrk), builds the programs it drives in build/rel (Release, benchmarks
# on), then, inside a network, mount and pid namespace of its own:
#   - nginx serves a 1 KB page and a 200 MB file (made at the start on a tmpfs
#     that exists only in the namespace) on 10.203.0.1, an address that the
#     namespace's loopback link gets; a second nginx is a plain reverse proxy to it;
#   - a benchmark user is made for the namespace only (a private copy of
#     /etc/passwd and /etc/group mounted over them), its fake client answers
#     every question of the core at once with "allow", and the core service
#     `nrvbkwcore` runs with the relay intercepting that user's outbound TCP;
#   - wrk and curl load the page and the file three ways, back to back in
#     each round: as root (direct, never intercepted), as the benchmark user
#     (through the core) and as root through the reverse proxy; the
#     "Connection: close" run also through the same proxy without its pool of
#     upstream connections (proxy1: a new upstream connection for each client
#     connection, as the core's relay makes), for a like-for-like set-up cost;
#   - with E2G=1 (the default; E2G=0: none), e2guardian, the open web
#     content filter, as a filtering forward proxy in front of the same
#     origin with its packaged lists and settings (only its address, port,
#     pid and log files moved into the scratch root): wrk and curl ask it
#     for the origin's page by its absolute URL, as root (path "e2g"). It
#     runs beside the others in every round except the scaling runs, whose
#     connection counts go beyond its packaged worker count;
#   - with BARE=1 (the default; BARE=0: none), the floor of the core's road:
#     a fourth user's TCP to the origin is redirected by a table of the
#     script's own (ksbench_bare, nat output like the core's redirect table,
#     matching only that user) to bench/bare_relay, a bare transparent relay
#     run as root (its own upstream sockets are never redirected): original
#     destination, upstream connect, bytes both ways, ends passed on, close;
#     no owner, no questions, no engine. Its runs (path "bare") come right
#     after the core's of the same kind, with its CPU per request, set-up
#     CPU and system calls per GET (ka and close), and its CPU during the
#     other paths' runs (to see that it stays idle there);
#   - with BAREASK=1 (the default; BAREASK=0: none), the floor under the
#     rule that every request is asked of the member's client: a fifth
#     user's TCP to the origin goes, by a table of its own
#     (ksbench_bareask, as the bare relay's), to a second bare_relay run
#     with --ask, which asks a fake client of its own (started as the
#     core's are: every question answered at once with "allow") once for
#     each new connection before it connects on and once for each chunk the
#     program sends, holding the chunk until its answer comes; one kept
#     pipe connection per loop, the questions framed as the core frames
#     its own, a round's questions in one write. Nothing else: no owner, no
#     engine, no policy. Its runs (path "bareask") come right after the bare
#     relay's; the rounds' ratio lines and the table give every path's ratio
#     to it too ("to the floor": what is left of the core's gap once the
#     question's round trip is paid), beside its client's CPU per request.
# Measured per round: requests per second with 4 threads and 64 connections
# with keep-alive and with "Connection: close", the median latency on one
# connection (with how often per request the middle box's threads, and the
# core's client, went to sleep: each a wake-up that the road waits for, a
# count where the latency is noisy), the CPU per request of the box in the
# middle (nrvbkwcore, or the proxy's nginx processes; on the direct row the
# origin nginx's own), and the bulk download rate of the file. After the
# rounds: at each round's end, with the machine's load, every path's ratio
# to direct, to the bare relay and to the proxy in that round, and the
# core's to the floor (bareask) (keep-alive,
# "Connection: close", and for p50 the latency over direct's and the
# latency added to direct's over the bare relay's), and the core's CPU per
# request beside the bare relay's and the floor's (and, on ksd's road, the
# core's and ksd's): ratios within a round hold where the machine's load
# moves the figures themselves. The table's medians carry the ratios to the
# bare relay and to the floor too. Then the resident memory of
# nrvbkwcore and of the proxy while 1,000 idle connections (one request each, then
# quiet) are open through them. The table gives the medians over the rounds
# and, in brackets, the median of each round's ratio to the direct path.
#
# Then, in the same rounds, keep-alive at more connections (SCALE, 256 and
# 1,024) with the 99th percentile of the latency and the middle box's peak
# resident memory during the run; after the rounds, the system calls per
# kept-alive GET of nrvbkwcore and of the proxy (perf's count of
# raw_syscalls:sys_enter over one keep-alive run; with SYSCALLS_CLOSE=1, the
# default, also over one "Connection: close" run), and the set-up CPU per
# connection (close CPU per request less keep-alive CPU per request).
#
# Also after the rounds: the allocations (malloc, calloc, realloc) and mutex
# locks per kept-alive GET of nrvbkwcore and of the proxy (uprobes on the C
# library, counted by perf); and one user's burst against another's
# requests: a second filtered user (with a fake client of its own) times
# single requests from the start of the first user's burst of BURST
# connections, against the same requests alone and against root's requests
# straight to the server in the same moments (B's less root's: what the core
# adds during the burst), with where each of B's requests waited (the
# relay's marks of B's connections beside B's own times: the listen queue,
# the owner, the connect decision, the upstream connect, the request's
# decision, the server, the delivery), how long the core's threads and B's
# client ran and waited for the processor meanwhile, the core's memory
# before, at the peak and after the burst, and the count of the core's own
# upstream connections that came back into its relay (from the burst's
# start; again after the idle connections below); with BARE=1, the same
# burst through the bare relay, whose user also times the single requests
# (what a relay that does the least adds at a burst's start). After the core's runs named in
# STAGES, the time its requests spent in each stage of the road.
#
# And in each round, the member's real client road: a third filtered user
# whose questions the real client ksd answers from the stand-in's
# categories (tests/standin), set up by bench/ksdroad with the end-to-end
# client road test's own code; its keep-alive and "Connection: close" runs
# with the core's and ksd's CPU per request, in a table of their own beside
# the fake client's. KSD (1; 0: no such road), KSD_PROTECTION (1: access
# protection runs, as on an installed machine; 0: it does not),
# KSD_LOG_LEVEL (ksd's log level mask, 8: the installed default; 15: every
# level, as the end-to-end test has it), PERF_KSD (with PERF_DIR: perf's
# call graphs of ksd over its runs of that name, ka or close, and its
# system calls per request over them).
#
# Settings (environment): ROUNDS (3), DURATION (seconds per wrk run, 5), E2G (1), BARE (1), BAREASK (1),
# THREADS (4), CONNECTIONS (64), SCALE ("256 1024"; empty: none), IDLE
# (1000), BULK_MB (200), BUILD
# (build/rel), ALLOCS (1; 0: no allocation count), ALLOCS_CLOSE (1: also over
# a "Connection: close" run; 0, the default), BURST (2000; 0: no burst
# row), BURST_SECONDS (6), BURST_DIR (an absolute folder: B's and root's
# request times and the relay's marks of B's connections are copied there),
# CORE_NICE (the core's threads' nice value, e.g. -10, to see what their
# waiting for the processor costs; unset: as started), STAGES (the core's runs, by name, after which the time spent
# in each stage of its road is shown; "ka1024"), SKIP_BUILD=1 (use the programs already in BUILD), JOBS (3,
# parallel compile jobs), TIME_LIMIT (seconds for the whole measurement,
# 1200), SYSCALLS_DIR (an absolute folder outside the scratch root: perf's
# counts behind the system calls per GET are copied there), PERF_RECORD and PERF_DIR (perf's call graphs of the core over its
# runs of that name, ka1024 say, into that absolute folder; ksd-ka or ksd-close: over the
# member's real client road's runs; PERF_CALL_GRAPH,
# fp by default, is perf's --call-graph: dwarf for a build without frame pointers; PERF_EVENTS, perf's -e, e.g.
# syscalls:sys_enter_futex to see who waits on a lock; its default samples the CPU), SMAPS (an absolute folder outside the scratch root: nrvbkwcore's
# /proc/<pid>/smaps is copied there as core-idle.smaps and core-conns.smaps
# at the two memory readings, to see what is resident), CORE_WRAP (a command
# that nrvbkwcore runs under, e.g. a heap profiler; the figures then
# include it), IDLE_WAIT (seconds to wait before the idle connections
# open, e.g. to attach a profiler; 0). Every run is
# bounded; the script ends by itself. On any exit the namespaces end, which
# takes every process, the redirect rules and the files with them; the
# scratch folder is removed.
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/scripts/lib/core_root.sh"

address=10.203.0.1
origin_port=8080
proxy_port=8081
fresh_port=8082
e2g_port=8083
status_port=8099

# ---- outside the namespaces --------------------------------------------------
if [ "${1:-}" != "--inside" ]; then
  cd "$(dirname "$0")/.."
  repo=$(pwd)
  if [ "$(id -u)" -ne 0 ]; then
    echo "side_by_side: needs root (namespaces, nftables, a second user); run it with sudo" >&2
    exit 1
  fi
  bash scripts/deps.sh
  E2G=${E2G:-1} bash scripts/bench-deps.sh
  build=$repo/${BUILD:-build/rel}
  if [ "${SKIP_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
      launcher=()
      if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
      fi
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON "${launcher[@]}" >/dev/null
    fi
    ninja -C "$build" -j "${JOBS:-3}" nrvbkwcore ksfakeclient ksreg ks_nrvfwctl ks_nrvqmxa ks_test_pki
    { [ "${BARE:-1}" = 0 ] && [ "${BAREASK:-1}" = 0 ]; } || ninja -C "$build" -j "${JOBS:-3}" bare_relay
    [ "${KSD:-1}" = 0 ] || ninja -C "$build" -j "${JOBS:-3}" ksdroad kspipe
  fi
  if { [ "${BARE:-1}" != 0 ] || [ "${BAREASK:-1}" != 0 ]; } && [ ! -x "$build/bench/bare_relay" ]; then
    echo "side_by_side: no $build/bench/bare_relay: build it (ninja -C $build bare_relay) or set BARE=0 BAREASK=0" >&2
    exit 1
  fi
  scratch=$(mktemp -d /tmp/ks-side-by-side-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  # A pid namespace whose first process is the inner script: when it ends, or
  # when unshare is killed (--kill-child), the kernel ends every process
  # started inside, and the network and mount namespaces go with them.
  status=0
  timeout --kill-after=10 "${TIME_LIMIT:-1200}" \
    unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
    bash "$repo/bench/side_by_side.sh" --inside "$scratch" "$build" || status=$?
  [ "$status" -ne 124 ] || echo "side_by_side: stopped after TIME_LIMIT=${TIME_LIMIT:-1200} s" >&2
  exit "$status"
fi

# ---- inside the namespaces -----------------------------------------------------
root=$2
build=$3
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
scale=${SCALE-256 1024}
idle=${IDLE:-1000}
bulk_mb=${BULK_MB:-200}
hz=$(getconf CLK_TCK)

pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # nrvbkwcore first, by SIGTERM, so that it stops as it would on a real machine.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 1 ] || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
  echo "side_by_side: $*" >&2
  exit 1
}

# Everything the run writes lies on a tmpfs of this mount namespace.
mount -t tmpfs -o "size=$((bulk_mb + 512))m,mode=0755" ks-side-by-side "$root"
export KINSHIELD_ROOT=$root
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

ip link set lo up
ip addr add "$address/32" dev lo
# Many short connections from one address: a wide port range and reuse of
# ports in TIME_WAIT (these settings belong to this namespace only).
sysctl -q -w net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1 net.core.somaxconn=16384

# ---- the benchmark user, in this mount namespace only ---------------------------
# bench_user NAME DESCRIPTION BELOW: a user (and group) of this namespace
# only, with the highest id below BELOW that names nobody yet; sets
# bench_uid.
bench_user() {
  local id=$(($3 - 1))
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id - 1)); done
  echo "$1:x:$id:$id:$2:/nonexistent:/bin/false" >>"$root/passwd"
  echo "$1:x:$id:" >>"$root/group"
  bench_uid=$id
}
cp /etc/passwd "$root/passwd"
cp /etc/group "$root/group"
user=ksbench
bench_user "$user" "Kinshield benchmark user" 60001
uid=$bench_uid
chmod 644 "$root/passwd" "$root/group"
mount --bind "$root/passwd" /etc/passwd
mount --bind "$root/group" /etc/group
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
# A second filtered user, whose single requests are timed while the first
# one opens a burst of connections.
user2=ksbench2
bench_user "$user2" "Kinshield benchmark user 2" "$uid"
uid2=$bench_uid
as_user2=(setpriv --reuid="$uid2" --regid="$uid2" --clear-groups)
# The bare relay's user (BARE=1), whom the core does not filter.
bare=${BARE:-1}
if [ "$bare" = 1 ]; then
  user_bare=ksbenchbare
  bench_user "$user_bare" "Kinshield benchmark user, bare relay" "$uid2"
  uid_bare=$bench_uid
  as_user_bare=(setpriv --reuid="$uid_bare" --regid="$uid_bare" --clear-groups)
fi
# The floor's user (BAREASK=1): the bare relay that asks every request of a
# fake client of its own; the core does not filter this user either.
bareask=${BAREASK:-1}
if [ "$bareask" = 1 ]; then
  user_ask=ksbenchask
  bench_user "$user_ask" "Kinshield benchmark user, asking bare relay" "$uid2"
  uid_ask=$bench_uid
  as_user_ask=(setpriv --reuid="$uid_ask" --regid="$uid_ask" --clear-groups)
fi

mkdir -p "$root/bin" "$root/run/user/$uid" "$root/run/user/$uid2" "$root/www" "$root/nginx/tmp" "$root/var/run"
cp "$build/tests/fakeclient/main/ksfakeclient" "$root/bin/"
cp "$(dirname "$0")/timed_requests.py" "$root/bin/"
chmod 755 "$root/bin" "$root/run" "$root/run/user"
chown "$uid:$uid" "$root/run/user/$uid"; chmod 700 "$root/run/user/$uid"
chown "$uid2:$uid2" "$root/run/user/$uid2"; chmod 700 "$root/run/user/$uid2"

# ---- the content ---------------------------------------------------------------
head -c 1024 /dev/zero | tr '\0' 'k' >"$root/www/page.html"
head -c "$((bulk_mb * 1024 * 1024))" /dev/zero >"$root/www/bulk.bin"
bulk_bytes=$((bulk_mb * 1024 * 1024))
ln "$root/www/bulk.bin" "$root/www/bulk.data"
chmod 644 "$root/www/"*

# ---- nginx: the origin and the plain reverse proxy -------------------------------
nginx_common="
user root;
worker_processes auto;
worker_rlimit_nofile 20000;
events { worker_connections 8192; multi_accept on; }
"
http_common="
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $root/nginx/tmp/body;
  proxy_temp_path $root/nginx/tmp/proxy;
  fastcgi_temp_path $root/nginx/tmp/fastcgi;
  uwsgi_temp_path $root/nginx/tmp/uwsgi;
  scgi_temp_path $root/nginx/tmp/scgi;
"
cat >"$root/nginx/origin.conf" <<EOF
$nginx_common
pid $root/nginx/origin.pid;
error_log $root/nginx/origin.err warn;
http {
$http_common
  server {
    listen $address:$origin_port backlog=16384;
    root $root/www;
  }
  server {
    listen $address:$status_port;
    location = /status { stub_status; }
  }
}
EOF
cat >"$root/nginx/proxy.conf" <<EOF
$nginx_common
pid $root/nginx/proxy.pid;
error_log $root/nginx/proxy.err warn;
http {
$http_common
  upstream origin {
    server $address:$origin_port;
    keepalive 256;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
  }
  server {
    listen $address:$proxy_port backlog=16384;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_max_temp_file_size 0;
    }
  }
  # The same proxy without its pool of upstream connections: each client
  # connection gets a new one, as the core's relay must (it carries the
  # member's own connection), so its close run costs what the core's does.
  upstream origin_fresh {
    server $address:$origin_port;
  }
  server {
    listen $address:$fresh_port backlog=16384;
    location / {
      proxy_pass http://origin_fresh;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
nginx -t -q -e "$root/nginx/origin.err" -c "$root/nginx/origin.conf" || die "origin nginx configuration refused"
nginx -e "$root/nginx/origin.err" -c "$root/nginx/origin.conf" -g 'daemon off;' &
origin=$!
pids+=("$origin")
nginx -e "$root/nginx/proxy.err" -c "$root/nginx/proxy.conf" -g 'daemon off;' &
proxy=$!
pids+=("$proxy")

# ---- e2guardian (E2G=1): a filtering forward proxy -------------------------------
# Its packaged settings and lists as they stand, with only its address and
# port, its pid file and its access log moved here; it drops to its own
# account, which must be able to write the log.
e2g=
e2g_version=
if [ "${E2G:-1}" = 1 ]; then
  command -v e2guardian >/dev/null || die "no e2guardian (E2G=1): scripts/bench-deps.sh installs it, or set E2G=0"
  e2g_version=$(e2guardian -v 2>/dev/null | awk 'NR == 1 { print $2 }')
  mkdir -p "$root/e2g"
  sed -e "s|^filterip *=.*|filterip = $address|" -e "s|^filterports *=.*|filterports = $e2g_port|" \
    -e "s|^nodaemon *=.*|nodaemon = on|" /etc/e2guardian/e2guardian.conf >"$root/e2g/e2guardian.conf"
  printf "pidfilename = '%s'\nloglocation = '%s'\n" "$root/e2g/e2guardian.pid" "$root/e2g/access.log" \
    >>"$root/e2g/e2guardian.conf"
  # The filter group's settings are read from beside the main file.
  cp /etc/e2guardian/e2guardianf1.conf "$root/e2g/"
  printf 'wrk.path = "http://%s:%s/page.html"\nwrk.headers["Host"] = "%s:%s"\n' \
    "$address" "$origin_port" "$address" "$origin_port" >"$root/e2g/page.lua"
  chown e2guardian "$root/e2g" 2>/dev/null || chmod 777 "$root/e2g"
  # It forks on start even in the foreground; its pid file names the process
  # that serves (read once it answers, below).
  e2guardian -c "$root/e2g/e2guardian.conf" >"$root/e2g/e2guardian.out" 2>&1 &
  pids+=("$!")
  e2g=starting
fi

# ---- the core and the user's client ----------------------------------------------
ks_prepare_core_root "$root" "$build" "$uid"
ks_test_hook FirewallFilteredUids "$uid,$uid2"
# No engine journal and no debug log: both write per connection and would be
# measured with the core.

# The client: logged in, no SSL or mail checks, every URL allowed at once.
# A user's listener pipe lies in root's folder: the fake client serves it
# as root (the core asks only root's own listener or the user's genuine
# client, which it starts itself).
start_fake_client() {  # uid output
  env KINSHIELD_ROOT="$root" HOME=/ "$root/bin/ksfakeclient" --uid "$1" \
    --exact 'PX:getclientstate=>65540' --exact 'PX:queryautologin=>PX:Y' --exact 'PX:categorizessl=>PX:N' \
    --exact 'EM:?,=>EM:N' --exact 'PX:packetrules=>0' --exact 'PX:packetwatch=>0' \
    --prefix 'AR:=>AR:ok' --prefix 'AB:=>AB:N' --default 'N allowx#' >>"$2" &
}
client_out=$root/fakeclient.out
start_fake_client "$uid" "$client_out"
client=$!
pids+=("$client")
client2_out=$root/fakeclient2.out
start_fake_client "$uid2" "$client2_out"
client2=$!
pids+=("$client2")
# The floor's client: the same fake client, on the floor user's listener
# pipe, which the asking bare relay (root, as the core) asks.
client_ask=
client_ask_out=$root/fakeclient-ask.out
client_outs=("$client_out" "$client2_out")
if [ "$bareask" = 1 ]; then
  start_fake_client "$uid_ask" "$client_ask_out"
  client_ask=$!
  pids+=("$client_ask")
  client_outs+=("$client_ask_out")
fi
# The users are logged on: login records whose processes are processes of
# the users' own.
"${as_user[@]}" sleep 100000 &
logon=$!
pids+=("$logon")
"${as_user2[@]}" sleep 100000 &
logon2=$!
pids+=("$logon2")
now=$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)
{
  printf '[7] [%05d] [ks9 ] [%-8s] [pts/9       ] [                    ] [0.0.0.0        ] [%s]\n' "$logon" "$user" "$now"
  printf '[7] [%05d] [ks8 ] [%-8s] [pts/8       ] [                    ] [0.0.0.0        ] [%s]\n' "$logon2" "$user2" "$now"
} | utmpdump -r >"$root/var/run/utmp" 2>/dev/null
for out in "${client_outs[@]}"; do
  for _ in $(seq 200); do
    grep -q "^listening" "$out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "^listening" "$out" || die "a fake client did not start: $(cat "$out")"
done

# ---- the member's real client road (KSD=1) ------------------------------------------
# A third filtered user, ksbenchd, whose questions the real client ksd
# answers, deciding from the stand-in's categories, as the end-to-end
# client road test runs it (bench/ksdroad lays it out with that test's own
# code): the signed ksd and its libraries where the core trusts them, the
# stand-in of the web service on 127.0.0.1:443 with its names in this
# namespace's hosts file and its test CA, the member's sealed remembered
# login, her desktop shell (whose environment the core's launcher gives ksd),
# and the core's rule that lets ksd's own traffic pass. The core starts ksd
# at her first question. Her runs (keep-alive and "Connection: close") come
# in each round beside the other paths'; each prints the core's and ksd's
# CPU per request.
ksd_road=${KSD:-1}
ksd_member=bella
ksd_blocked_host=news.example
ksd_pid=
ksd_road_prepare() {
  user3=ksbenchd
  bench_user "$user3" "Kinshield benchmark user 3" "$uid2"
  uid3=$bench_uid
  as_user3=(setpriv --reuid="$uid3" --regid="$uid3" --clear-groups)
  # The suite's group, which the core gives the clients it starts.
  if ! getent group kinshield >/dev/null; then
    local gid=999
    while getent group "$gid" >/dev/null; do gid=$((gid - 1)); done
    echo "kinshield:x:$gid:" >>"$root/group"
  fi
  mkdir -p "$root/run/user/$uid3" "$root/ksdroad"
  chown "$uid3:$uid3" "$root/run/user/$uid3"; chmod 700 "$root/run/user/$uid3"
  chmod 755 "$root/ksdroad"
  # The service's name on loopback for ksd; a host of a blocked category
  # where the origin is, to see that ksd decides.
  cp /etc/hosts "$root/hosts"
  printf '127.0.0.1 services.kinshield.net\n%s %s\n' "$address" "$ksd_blocked_host" >>"$root/hosts"
  chmod 644 "$root/hosts"
  mount --bind "$root/hosts" /etc/hosts
  # The member blocks category 1, which the blocked host is in.
  cat >"$root/ksdroad/road.sql" <<SQL
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('$ksd_member', 'parent', '$ksd_member-pass', 86400, '[numusers]' || char(10) || '1' || char(10),
   '|user|$ksd_member<BR>|password|$ksd_member-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>');
INSERT OR REPLACE INTO categories(host, mask) VALUES ('$ksd_blocked_host', 2);
SQL
  env KINSHIELD_ROOT="$root" "$build/bench/ksdroad/ksdroad" service "$root/ksdroad" "$root/ksdroad/road.sql" \
    >"$root/ksdroad/standin.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do
    grep -q "^categorisation " "$root/ksdroad/standin.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "^categorisation " "$root/ksdroad/standin.out" || die "the stand-in did not start: $(cat "$root/ksdroad/standin.out")"
  chmod 644 "$root/ksdroad/ca.pem"
  local out name value
  out=$(env KINSHIELD_ROOT="$root" "$build/bench/ksdroad/ksdroad" install "$uid3" "$user3" "$root/programs" \
    "$root/ksdroad/ca.pem" "$ksd_member" "$ksd_member-pass") || die "the client road could not be laid out"
  while read -r name value; do
    case $name in
      desktop) ksd_desktop=$value ;;
      client) ksd_program=$value ;;
      rule) ksd_rule=$value ;;
    esac
  done <<<"$out"
  # The core asks a user's fake client only while no client program is
  # installed (with one, it asks only the client it started itself): ksd
  # is held aside until the fake clients' users have had their first
  # questions answered, which binds their roads to their fake clients.
  mv "$ksd_program" "$ksd_program.held"
  mv "$ksd_program.sig" "$ksd_program.sig.held"
  # ksd's log at the installed default level (the end-to-end test writes
  # every level), unless KSD_LOG_LEVEL says otherwise.
  ks_reg "$build" 'HKLM\Software\Brackwater\Logging\ksd' /v LogLevel /t REG_DWORD /d "${KSD_LOG_LEVEL:-8}"
  if [ "${KSD_PROTECTION:-1}" != 1 ]; then
    rm -f "$root/opt/norvane/libnrvkvga.so"* "$root/opt/norvane/libnrvapfa.so"*
  fi
  # Her desktop, and her logon in the login records beside the others'.
  env -i KINSHIELD_ROOT="$root" HOME=/ "${as_user3[@]}" "$ksd_desktop" 100000 &
  local desktop=$!
  pids+=("$desktop")
  printf '[7] [%05d] [ks7 ] [%-8s] [pts/7       ] [                    ] [0.0.0.0        ] [%s]\n' \
    "$desktop" "$user3" "$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)" | utmpdump -r >>"$root/var/run/utmp" 2>/dev/null
  ks_test_hook FirewallFilteredUids "$uid,$uid2,$uid3"
}
# ksd_code URL: the HTTP status of the member's request.
ksd_code() { "${as_user3[@]}" curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$1" 2>/dev/null || true; }
# Once the core runs: the rule for ksd's own traffic, then wait until ksd
# (started by the core at her first question, logged in by her remembered
# login) decides: the blocked host's page is denied, the origin's passes.
ksd_road_ready() {
  errors[ksd]=0
  # The second user's road to its fake client, before ksd is in place (the
  # first user's went through above).
  local through2=0
  for _ in $(seq 100); do
    if [ "$("${as_user2[@]}" curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$(url core page.html)" || true)" = 200 ] &&
      grep -q "^question" "$client2_out"; then
      through2=1
      break
    fi
    sleep 0.2
  done
  [ "$through2" = 1 ] || die "the second user's requests do not reach its fake client"
  ksd_hold in
  local answer
  answer=$("$build/tools/kspipe/kspipe" BKWCore_Filter "$ksd_rule" 2>&1 || true)
  [ "$answer" = OK ] || die "the core refused the rule for the client's traffic: $answer"
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt 120 ]; do
    if [ "$(ksd_code "http://$ksd_blocked_host:$origin_port/page.html")" = 302 ] &&
      [ "$(ksd_code "$(url core page.html)")" = 200 ]; then
      ksd_find || true
      [ -n "$ksd_pid" ] && return 0
    fi
    check_core
    sleep 0.5
  done
  echo "side_by_side: ksd does not decide the member's requests; the stand-in's log:" >&2
  tail -20 "$root/ksdroad/standin.out" >&2
  find "$root" -name ksd.log -print -exec tail -c 3000 {} \; 2>/dev/null | tr -d '\0' | tail -40 >&2
  exit 1
}
# ksd_hold in|out: ksd where the core finds it, or aside (after the rounds:
# the fake clients' roads take a lost connection up again only while no
# client program is installed).
ksd_hold() {
  [ "$ksd_road" = 1 ] || return 0
  if [ "$1" = in ]; then
    mv "$ksd_program.held" "$ksd_program"
    mv "$ksd_program.sig.held" "$ksd_program.sig"
  else
    mv "$ksd_program" "$ksd_program.held"
    mv "$ksd_program.sig" "$ksd_program.sig.held"
  fi
}
# ksd_find: the pid of the ksd the core started for the member.
ksd_find() {
  local p
  ksd_pid=
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$ksd_program" ] && { ksd_pid=${p#/proc/}; return 0; }
  done
  return 1
}
# ksd_run NAME ROUND [wrk options]: one run of the member's road, with
# ksd's CPU per request into result[kcpu-NAME,ksd,ROUND].
ksd_run() {
  local name=$1 round=$2 before after requests
  shift 2
  kill -0 "$ksd_pid" 2>/dev/null || ksd_find || die "ksd has ended"
  # PERF_KSD (with PERF_DIR): perf's call graphs of ksd over its runs of
  # that name (ka or close), and its system calls over them.
  local recorder="" counter=""
  if [[ " ${PERF_KSD:-} " == *" $name "* ]] && [ -n "${PERF_DIR:-}" ]; then
    perf record -q --call-graph "${PERF_CALL_GRAPH:-fp}" -p "$ksd_pid" -o "$PERF_DIR/ksd-$name-$round.data" \
      >/dev/null 2>&1 &
    recorder=$!
    local kinds=() k
    for k in read write pread64 pwrite64 sendmsg recvmsg sendto recvfrom poll ppoll futex openat close fstat newfstatat \
      statx fsync fdatasync rename renameat2 unlink unlinkat fcntl lseek mmap munmap madvise getdents64 accept4 \
      eventfd2 epoll_wait epoll_ctl clock_nanosleep getsockopt; do
      [ -d "/sys/kernel/tracing/events/syscalls/sys_enter_$k" ] || [ -d "/sys/kernel/debug/tracing/events/syscalls/sys_enter_$k" ] &&
        kinds+=(-e "syscalls:sys_enter_$k")
    done
    perf stat -x, -e raw_syscalls:sys_enter "${kinds[@]}" -p "$ksd_pid" -o "$PERF_DIR/ksd-$name-$round.syscalls" \
      >/dev/null 2>&1 &
    counter=$!
  fi
  before=$(cpu_ticks "$ksd_pid")
  wrk_run ksd "$name" "$round" "$connections" "$threads" "$@"
  after=$(cpu_ticks "$ksd_pid")
  local tool
  for tool in $recorder $counter; do
    kill -INT "$tool" 2>/dev/null || true
    wait "$tool" 2>/dev/null || true
  done
  if [ -n "$counter" ] && [ "${result[requests-$name,ksd,$round]:-0}" -gt 0 ]; then
    awk -F, -v n="${result[requests-$name,ksd,$round]}" '$3 == "raw_syscalls:sys_enter" {
      printf "         ksd system calls %.2f per request over this run\n", $1 / n }' "$PERF_DIR/ksd-$name-$round.syscalls"
    awk -F, -v n="${result[requests-$name,ksd,$round]}" '$3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
        sub(/^syscalls:sys_enter_/, "", $3); printf "%s %.2f\n", $3, $1 / n }' "$PERF_DIR/ksd-$name-$round.syscalls" |
      sort -k2 -rn | awk '{ line = line sprintf(" %s %s", $1, $2) } END { if (line != "") print "         per request:" line }'
  fi
  requests=${result[requests-$name,ksd,$round]:-0}
  [ "${requests:-0}" -gt 0 ] || return 0
  result[kcpu-$name,ksd,$round]=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
    'BEGIN { printf "%.1f", t * 1000000 / hz / n }')
  printf '         ksd (pid %s) CPU %s us/request over this run\n' "$ksd_pid" "${result[kcpu-$name,ksd,$round]}"
  check_core
}
ksd_round() {
  [ "$ksd_road" = 1 ] || return 0
  ksd_run ka "$1"
  ksd_run close "$1" -H "Connection: close"
}
ksd_table() {
  [ "$ksd_road" = 1 ] || return 0
  echo
  echo "The member's real client road (ksd deciding from the stand-in's categories), $connections connections;"
  echo "medians of $rounds rounds, (xN): median of the rounds' ratios to the direct path, (bN): to the bare relay;"
  echo "CPU per request in us."
  printf '| %-13s | %-28s | %-28s | %-22s | %-22s | %-6s |\n' road "keep-alive req/s" "close req/s" \
    "core CPU ka / close" "client CPU ka / close" errors
  printf '|%s|%s|%s|%s|%s|%s|\n' --------------- ------------------------------ ------------------------------ \
    ------------------------ ------------------------ --------
  printf '| %-13s | %-28s | %-28s | %-22s | %-22s | %-6s |\n' "fake client" "$(cell ka core)" "$(cell close core)" \
    "$(cpu_cell core)" "$(values cpu-ka-client core | median) / $(values cpu-close-client core | median)" "${errors[core]}"
  printf '| %-13s | %-28s | %-28s | %-22s | %-22s | %-6s |\n' "ksd" "$(cell ka ksd)" "$(cell close ksd)" \
    "$(cpu_cell ksd)" "$(values kcpu-ka ksd | median) / $(values kcpu-close ksd | median)" "${errors[ksd]}"
  echo "(client CPU: the fake client's or ksd's utime+stime over the run divided by the requests.)"
}
[ "$ksd_road" != 1 ] || ksd_road_prepare

# The core writes its road's stage times here every second (STAGES: the
# runs whose stage times are shown).
stage_file=$root/stage-times
# shellcheck disable=SC2086
KS_STAGE_TIMES=$stage_file KS_STAGE_TRACE=$root/stage-trace KS_STAGE_TRACE_UID=$uid2 ${CORE_WRAP:-} "$build/core/service/main/nrvbkwcore/nrvbkwcore" >"$root/nrvbkwcore.out" 2>&1 &
nrvbkwcore=$!
pids=("$nrvbkwcore" "${pids[@]}")
# CORE_NICE: the core's threads' nice value, to see what their waiting for
# the processor costs (the default leaves it as started).
if [ -n "${CORE_NICE:-}" ]; then
  sleep 1
  for t in /proc/"$nrvbkwcore"/task/*; do renice -n "$CORE_NICE" -p "${t##*/}" >/dev/null 2>&1 || true; done
fi

status_page() { curl -s --max-time 5 "http://$address:$status_port/status"; }
for _ in $(seq 100); do
  status_page >/dev/null && curl -s -o /dev/null --max-time 5 "http://$address:$proxy_port/page.html" && break
  sleep 0.1
done
status_page >/dev/null || die "nginx did not start: $(cat "$root/nginx/origin.err")"
if [ -n "$e2g" ]; then
  # Up once it hands the origin's page over whole.
  e2g_page() { curl -s --max-time 5 -x "http://$address:$e2g_port" "http://$address:$origin_port/page.html"; }
  for _ in $(seq 100); do
    e2g_page 2>/dev/null | cmp -s - "$root/www/page.html" && break
    sleep 0.2
  done
  e2g_page 2>/dev/null | cmp -s - "$root/www/page.html" ||
    die "e2guardian did not pass the page on: $(tail -20 "$root/e2g/e2guardian.out")"
  e2g=$(cat "$root/e2g/e2guardian.pid" 2>/dev/null || true)
  kill -0 "${e2g:-none}" 2>/dev/null || die "e2guardian's pid file names no running process"
  pids+=("$e2g")
fi

questions() { grep -c "^question" "$client_out" || true; }
# The core is in the path once a request of the user reaches the client as a
# question and still comes back whole.
through=0
for _ in $(seq 100); do
  kill -0 "$nrvbkwcore" 2>/dev/null || break
  before=$(questions)
  code=$("${as_user[@]}" curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://$address:$origin_port/page.html" || true)
  if [ "$code" = 200 ] && [ "$(questions)" -gt "$before" ]; then
    through=1
    break
  fi
  sleep 0.2
done
if [ "$through" -ne 1 ]; then
  echo "side_by_side: the user's requests do not go through the core; nrvbkwcore's output:" >&2
  cat "$root/nrvbkwcore.out" >&2
  exit 1
fi

# ---- the bare relay (BARE=1) and the floor (BAREASK=1) ------------------------------
# As root, on as many loops as the core's relay (both count the processors
# of their affinity), on a port the kernel chooses. Its user's connections
# to the origin reach it through a nat output chain of this script's own:
# the core's redirect table (nat output, priority -100) matches only the
# core's filtered uids, which never include this user, and this chain runs
# before it; a connection translated once is not translated again. The
# relay's own upstream sockets are root's, which neither table matches, so
# they go straight to the origin.
bare_relay=
bare_ask_relay=
# redirects TABLE: the connections its rule has redirected so far.
redirects() {
  nft list table inet "$1" 2>/dev/null | awk '/counter packets/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }' |
    head -1 | grep . || echo 0
}
# start_bare_relay NAME TABLE UID [--ask PIPE]: a bare relay whose output
# goes to $root/NAME.out, with TABLE redirecting UID's connections to the
# origin to it; sets relay_pid, relay_threads and relay_port.
start_bare_relay() {
  local name=$1 table=$2 for_uid=$3
  shift 3
  "$build/bench/bare_relay" "$@" >"$root/$name.out" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do
    grep -q "^listening" "$root/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  relay_port=
  read -r _ relay_threads relay_port <"$root/$name.out" || true
  [[ "${relay_port:-}" =~ ^[0-9]+$ ]] || die "$name did not start: $(cat "$root/$name.out")"
  nft -f - <<EOF || die "nft refused $name's redirect table"
table inet $table {
  chain output {
    type nat hook output priority -110; policy accept;
    meta skuid $for_uid ip daddr $address tcp dport $origin_port counter redirect to :$relay_port
  }
}
EOF
}
if [ "$bare" = 1 ]; then
  start_bare_relay bare_relay ksbench_bare "$uid_bare"
  bare_relay=$relay_pid
  # A fair floor relays the page whole, and only through the relay.
  redirected=$(redirects ksbench_bare)
  "${as_user_bare[@]}" curl -s --max-time 5 "http://$address:$origin_port/page.html" | cmp -s - "$root/www/page.html" ||
    die "curl through the bare relay did not return the page"
  [ "$(redirects ksbench_bare)" -gt "$redirected" ] || die "the bare relay's user's connection was not redirected"
  echo "Bare relay: $relay_threads loops on 127.0.0.1:$relay_port for user $user_bare (uid $uid_bare)"
fi
# The floor (BAREASK=1): the same relay, asking the floor user's fake client
# on its listener pipe, as root (as the core asks).
questions_ask() { grep -c "^question" "$client_ask_out" || true; }
if [ "$bareask" = 1 ]; then
  start_bare_relay bare_ask_relay ksbench_bareask "$uid_ask" --ask "BKWCore_Listener-S-1-22-1-$uid_ask"
  bare_ask_relay=$relay_pid
  # It relays the page whole, only through the relay, and asks the client
  # about the connection and the request.
  redirected=$(redirects ksbench_bareask)
  before=$(questions_ask)
  "${as_user_ask[@]}" curl -s --max-time 5 "http://$address:$origin_port/page.html" | cmp -s - "$root/www/page.html" ||
    die "curl through the asking bare relay did not return the page: $(cat "$root/bare_ask_relay.out")"
  [ "$(redirects ksbench_bareask)" -gt "$redirected" ] || die "the floor user's connection was not redirected"
  [ "$(questions_ask)" -ge $((before + 2)) ] || die "the asking bare relay did not ask its client: $(tail -5 "$client_ask_out")"
  echo "Asking bare relay (the floor): $relay_threads loops on 127.0.0.1:$relay_port for user $user_ask (uid $uid_ask)"
fi

# ---- measuring -------------------------------------------------------------------
# The processes of the box in the middle of each path: nrvbkwcore; the proxy's nginx
# master and workers; on the direct path the origin's (the server's own cost,
# for scale).
# shellcheck disable=SC2046
nginx_processes() { echo "$1" $(ps -o pid= --ppid "$1"); }
middle() {
  case $1 in
    direct) nginx_processes "$origin" ;;
    core) echo "$nrvbkwcore" ;;
    ksd) echo "$nrvbkwcore" ;;
    bare) echo "$bare_relay" ;;
    bareask) echo "$bare_ask_relay" ;;
    proxy|proxy1) nginx_processes "$proxy" ;;
    e2g) nginx_processes "$e2g" ;;
  esac
}
cpu_ticks() {  # utime + stime of the processes, in clock ticks
  local total=0 stat
  for p in "$@"; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
sleeps() {  # how often the processes' threads went to sleep (voluntary context switches)
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
rss_kb() {  # resident memory of the processes, in kB
  local total=0 kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
rss_peak() {  # the largest resident memory of the processes until ended by SIGTERM, in kB
  local peak=0 now stop=0
  trap 'stop=1' TERM
  while [ "$stop" -eq 0 ]; do
    now=$(rss_kb "$@")
    [ "$now" -le "$peak" ] || peak=$now
    sleep 0.25
  done
  echo "$peak"
}
sockets() {  # open sockets of the processes
  local total=0 n
  for p in "$@"; do
    n=$(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l)
    total=$((total + n))
  done
  echo "$total"
}
url() {
  case $1 in
    proxy) echo "http://$address:$proxy_port/$2" ;;
    proxy1) echo "http://$address:$fresh_port/$2" ;;
    *) echo "http://$address:$origin_port/$2" ;;
  esac
}
runner() {  # how a path's client runs
  case $1 in
    core) echo "${as_user[*]}" ;;
    ksd) echo "${as_user3[*]}" ;;
    bare) echo "${as_user_bare[*]}" ;;
    bareask) echo "${as_user_ask[*]}" ;;
    *) echo "" ;;
  esac
}
# The fake client a path's middle box asks (none: the path asks nobody), and
# its output.
client_of() {
  case $1 in
    core) echo "$client" ;;
    bareask) echo "$client_ask" ;;
  esac
}
client_out_of() {
  case $1 in
    core) echo "$client_out" ;;
    bareask) echo "$client_ask_out" ;;
  esac
}
microseconds() {  # wrk's "123.45us", "1.20ms" or "2.00s"
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); print t + 0 }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); print t * 1000 }
    else if (t ~ /s$/) { sub(/s$/, "", t); print t * 1000000 }
    else print "" }'
}

declare -A result
declare -A errors=([direct]=0 [core]=0 [bare]=0 [bareask]=0 [proxy]=0 [proxy1]=0 [e2g]=0)
bare_elsewhere_ticks=0
bare_elsewhere_runs=0
add_errors() { errors[$1]=$(( ${errors[$1]} + $2 )); }
check_core() {
  kill -0 "$nrvbkwcore" 2>/dev/null && return 0
  echo "side_by_side: nrvbkwcore has ended; its output:" >&2
  tail -50 "$root/nrvbkwcore.out" >&2
  exit 1
}

# stage_times BEFORE AFTER: per stage of the core's road, the count and the
# quantiles of the times between two snapshots of its stage file (a bucket's
# upper bound: a time is below it).
stage_times() {
  awk 'NR == FNR { for (i = 2; i <= NF; i++) b[$1, i] += $i; next }
    {
      if (!($1 in seen)) { seen[$1] = 1; order[++stages] = $1 }
      for (i = 2; i <= NF; i++) a[$1, i] += $i
      if (NF > width[$1]) width[$1] = NF
    }
    END {
      split("0.5 0.9 0.99 0.999", qs, " ")
      split("50 90 99 99.9", names, " ")
      for (s = 1; s <= stages; s++) {
        st = order[s]
        n = a[st, 2] - b[st, 2]
        if (n <= 0) continue
        line = sprintf("    %-18s %9d  mean %9.0f us", st, n, (a[st, 3] - b[st, 3]) / n)
        for (q = 1; q <= 4; q++) {
          want = qs[q] * n; seen_n = 0
          for (i = 4; i <= width[st]; i++) {
            seen_n += a[st, i] - b[st, i]
            if (seen_n >= want) break
          }
          bound = 2 ^ (i - 4)
          line = line sprintf("  p%s <%8s", names[q], bound >= 1000 ? sprintf("%gms", bound / 1000) : sprintf("%gus", bound))
        }
        print line
      }
    }' <(cat "$1" "$1.relay" 2>/dev/null) <(cat "$2" "$2.relay" 2>/dev/null)
}

# wrk_run PATH NAME ROUND CONNECTIONS THREADS [wrk options]: requests per second
# (or the median latency with NAME p50) into result[NAME,PATH,ROUND], the CPU
# per request of the middle box into result[cpu-NAME,PATH,ROUND].
wrk_run() {
  local path=$1 name=$2 round=$3 conns=$4 thr=$5
  shift 5
  local procs out before after asked_before requests rps p50 p99 failed cpu client_before=0 client_after=0 sampler
  local slept_before=0 slept_after=0 client_slept_before=0 client_slept_after=0 bare_before="" asker asker_out
  local asked_by_path=0
  procs=$(middle "$path")
  # The fake client the path asks (core, bareask), whose CPU and sleeps are
  # counted beside the middle box's.
  asker=$(client_of "$path")
  asker_out=$(client_out_of "$path")
  # The bare relay should be idle while the other paths run.
  [ -z "$bare_relay" ] || [ "$path" = bare ] || bare_before=$(cpu_ticks "$bare_relay")
  # The middle box's peak resident memory over the run, sampled.
  # shellcheck disable=SC2086
  rss_peak $procs >"$root/rss-peak" &
  sampler=$!
  asked_before=$(questions)
  [ -z "$asker" ] || asked_by_path=$(grep -c "^question" "$asker_out" || true)
  # shellcheck disable=SC2086
  before=$(cpu_ticks $procs)
  [ -z "$asker" ] || client_before=$(cpu_ticks "$asker")
  # On one connection every sleep of a thread is a wake-up on the road.
  if [ "$name" = p50 ]; then
    # shellcheck disable=SC2086
    slept_before=$(sleeps $procs)
    [ -z "$asker" ] || client_slept_before=$(sleeps "$asker")
  fi
  # PERF_RECORD: perf's call graphs of nrvbkwcore over the core's runs of
  # that name (ka1024, say), into PERF_DIR (an absolute folder).
  local recorder=""
  if { { [ "$path" = core ] && [ "${PERF_RECORD:-}" = "$name" ]; } || [ "${PERF_RECORD:-}" = "$path-$name" ]; } &&
    [ -n "${PERF_DIR:-}" ]; then
    # shellcheck disable=SC2086
    local events=() tag=core-
    [ -z "${PERF_EVENTS:-}" ] || events=(-e "$PERF_EVENTS")
    [ "$path" = core ] || tag=core-$path-
    perf record -q "${events[@]}" --call-graph "${PERF_CALL_GRAPH:-fp}" -p "$(echo $procs | tr ' ' ',')" -o "$PERF_DIR/$tag$name-$round.data" >/dev/null 2>&1 &
    recorder=$!
  fi
  local stages=0
  if [ "$path" = core ] && [[ " ${STAGES-ka1024} " == *" $name "* ]] && [ -f "$stage_file" -o -f "$stage_file.relay" ]; then
    stages=1
    cp "$stage_file" "$root/stages-before" 2>/dev/null || : >"$root/stages-before"
    cp "$stage_file.relay" "$root/stages-before.relay" 2>/dev/null || : >"$root/stages-before.relay"
  fi
  # e2guardian is a forward proxy: wrk connects to it and its script puts
  # the origin's absolute URL on each request line.
  local target script=()
  target=$(url "$path" page.html)
  [ "$path" != e2g ] || { target="http://$address:$e2g_port/"; script=(-s "$root/e2g/page.lua"); }
  out=$($(runner "$path") wrk -t"$thr" -c"$conns" -d"${duration}s" --timeout 5s --latency "${script[@]}" "$@" \
    "$target" 2>&1 || true)
  if [ -n "$recorder" ]; then
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
  fi
  # shellcheck disable=SC2086
  after=$(cpu_ticks $procs)
  [ -z "$asker" ] || client_after=$(cpu_ticks "$asker")
  if [ -n "$bare_before" ]; then
    bare_elsewhere_ticks=$((bare_elsewhere_ticks + $(cpu_ticks "$bare_relay") - bare_before))
    bare_elsewhere_runs=$((bare_elsewhere_runs + 1))
  fi
  if [ "$name" = p50 ]; then
    # shellcheck disable=SC2086
    slept_after=$(sleeps $procs)
    [ -z "$asker" ] || client_slept_after=$(sleeps "$asker")
  fi
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  result[rss-$name,$path,$round]=$(cat "$root/rss-peak" 2>/dev/null || true)
  requests=$(awk '/ requests in / { print $1 }' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(microseconds "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(microseconds "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  result[requests-$name,$path,$round]=$requests
  failed=$(awk '/Socket errors:/ { gsub(/,/, ""); print $4 + $6 + $8 + $10 } /Non-2xx or 3xx/ { print $5 }' <<<"$out" |
    awk '{ s += $1 } END { print s + 0 }')
  add_errors "$path" "$failed"
  if [ -z "$requests" ] || [ "$requests" -eq 0 ]; then
    echo "  $path $name: no request completed" >&2
    echo "    ${out//$'\n'/$'\n'    }" >&2
    return
  fi
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.1f", t * 1000000 / hz / n }')
  if [ "$name" = p50 ]; then result[$name,$path,$round]=$p50; else result[$name,$path,$round]=$rps; fi
  result[cpu-$name,$path,$round]=$cpu
  result[p99-$name,$path,$round]=$p99
  local note=""
  if [ "$name" = p50 ]; then
    result[sleeps-p50,$path,$round]=$(awk -v d=$((slept_after - slept_before)) -v n="$requests" 'BEGIN { printf "%.2f", d / n }')
    note=", ${result[sleeps-p50,$path,$round]} sleeps/request"
    if [ -n "$asker" ]; then
      result[sleeps-p50-client,$path,$round]=$(awk -v d=$((client_slept_after - client_slept_before)) -v n="$requests" \
        'BEGIN { printf "%.2f", d / n }')
      note="$note (its client ${result[sleeps-p50-client,$path,$round]})"
    fi
  fi
  if [ "$path" != core ] && [ "$(questions)" -ne "$asked_before" ]; then
    note="$note, but the client was asked: this path went through the core"
    add_errors "$path" 1
  fi
  if [ -n "$asker" ]; then
    note=$note$(awk -v t=$((client_after - client_before)) -v hz="$hz" -v n="$requests" \
      -v q=$(( $(grep -c "^question" "$asker_out" || true) - asked_by_path )) \
      'BEGIN { printf ", client asked %d times, client CPU %.1f us/request", q, t * 1000000 / hz / n }')
    result[cpu-$name-client,$path,$round]=$(awk -v t=$((client_after - client_before)) -v hz="$hz" -v n="$requests" \
      'BEGIN { printf "%.1f", t * 1000000 / hz / n }')
  fi
  printf '  %-7s %-9s %10s req/s  p50 %8s us  p99 %8s us  %8s requests  %s errors  %s us CPU/request  peak RSS %s kB%s\n' \
    "$path" "$name" "$rps" "$p50" "$p99" "$requests" "$failed" "$cpu" "${result[rss-$name,$path,$round]:-?}" "$note"
  if [ "$stages" -eq 1 ]; then
    # The core rewrites the file every second.
    sleep 1.2
    echo "    stage times of the core's road over this run (count, mean, quantiles as bucket bounds):"
    stage_times "$root/stages-before" "$stage_file"
  fi
  [ "$path" != core ] || check_core
  # The client's lines of this run are counted: they need not fill the scratch root.
  [ -z "$asker" ] || : >"$asker_out"
}

bulk_run() {
  local path=$1 round=$2 out code size speed
  # e2guardian's packaged lists refuse a ".bin" download: it is asked for
  # the same file under a second name.
  local via=() file=bulk.bin
  [ "$path" != e2g ] || { via=(-x "http://$address:$e2g_port"); file=bulk.data; }
  out=$($(runner "$path") curl -s -o /dev/null --max-time 120 "${via[@]}" -w '%{http_code} %{size_download} %{speed_download}' \
    "$(url "$path" "$file")" || true)
  read -r code size speed <<<"$out"
  if [ "${code:-}" != 200 ] || [ "${size:-0}" != "$bulk_bytes" ]; then
    echo "  $path bulk: failed (HTTP ${code:-none}, ${size:-0} of $bulk_bytes bytes)" >&2
    add_errors "$path" 1
    return
  fi
  result[bulk,$path,$round]=$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1000000 }')
  printf '  %-7s bulk      %10s MB/s\n' "$path" "${result[bulk,$path,$round]}"
  [ "$path" != core ] || check_core
}

# ratio_of KEY PATH BASE ROUND: PATH's value over BASE's in that round
# (empty when either is missing). For the latency on one connection (p50)
# against the bare relay or the floor (bareask): the latency PATH adds to
# direct's over the one the base adds, the multiple the base is held to.
ratio_of() {
  local v=${result[$1,$2,$4]:-} b=${result[$1,$3,$4]:-} d=0
  [ -n "$v" ] && [ -n "$b" ] || return 0
  if [ "$1" = p50 ] && { [ "$3" = bare ] || [ "$3" = bareask ]; }; then
    d=${result[p50,direct,$4]:-}
    [ -n "$d" ] || return 0
  fi
  awk -v v="$v" -v b="$b" -v d="$d" 'BEGIN { if (b - d > 0) printf "%.3f", (v - d) / (b - d) }'
}
# cpu_over KEY BASE ROUND: the core's CPU per request over BASE's in that round.
cpu_over() {
  awk -v c="${result[cpu-$1,core,$3]:-}" -v b="${result[cpu-$1,$2,$3]:-}" \
    'BEGIN { if (c != "" && b > 0) printf "%.2f", c / b; else print "-" }'
}
# round_ratios ROUND: each path's ratio to direct and to the bare relay in
# this round, the core's to the floor (bareask), and the core's CPU per
# request beside the bare relay's and the floor's: the rounds' own figures,
# steadier than the medians of values that drift with the machine's load.
round_ratios() {
  local r=$1 key path line
  echo "  round $r, load $(cut -d' ' -f1-3 /proc/loadavg): ratios to direct / to the bare relay / to the proxy"
  echo "  (p50: latency over direct's / latency added over the bare relay's)"
  for key in ka close p50; do
    line=""
    for path in "${paths[@]}" ksd; do
      [ "$path" != direct ] || continue
      [ -n "${result[$key,$path,$r]:-}" ] || continue
      line="$line $(printf '%s %s/%s' "$path" "$(ratio_of "$key" "$path" direct "$r")" "$(ratio_of "$key" "$path" bare "$r")")"
      [ "$key" = p50 ] || [ "$path" = proxy ] || line="$line/$(ratio_of "$key" "$path" proxy "$r")"
    done
    [ -z "$line" ] || printf '    %-6s%s\n' "$key" "$line"
  done
  # What is left of the core's gap once every request's question is paid
  # for (p50: the latency added over the floor's).
  if [ -n "$bare_ask_relay" ]; then
    for path in core ksd; do
      [ -n "${result[ka,$path,$r]:-}" ] || continue
      line=""
      for key in ka close p50; do line="$line $key $(ratio_of "$key" "$path" bareask "$r")"; done
      printf '    to the floor (bareask), %s:%s\n' "$path" "$line"
    done
  fi
  if [ -n "$bare_relay" ] || [ -n "$bare_ask_relay" ]; then
    for key in ka close; do
      printf '    CPU/request %-6s core %s us (its client %s us)' "$key" "${result[cpu-$key,core,$r]:-?}" \
        "${result[cpu-$key-client,core,$r]:-?}"
      [ -z "$bare_relay" ] || printf ', bare %s us (core/bare %s)' "${result[cpu-$key,bare,$r]:-?}" "$(cpu_over "$key" bare "$r")"
      [ -z "$bare_ask_relay" ] || printf ', bareask %s us (its client %s us; core/bareask %s)' \
        "${result[cpu-$key,bareask,$r]:-?}" "${result[cpu-$key-client,bareask,$r]:-?}" "$(cpu_over "$key" bareask "$r")"
      [ -z "${result[cpu-$key,ksd,$r]:-}" ] || printf '; with ksd: core %s us, ksd %s us' "${result[cpu-$key,ksd,$r]}" \
        "${result[kcpu-$key,ksd,$r]:-?}"
      echo
    done
  fi
}
[ "$ksd_road" != 1 ] || ksd_road_ready
paths=(direct core)
[ "$bare" != 1 ] || paths+=(bare)
[ "$bareask" != 1 ] || paths+=(bareask)
paths+=(proxy)
[ -z "$e2g" ] || paths+=(e2g)
echo "Paths: direct = wrk/curl as root to nginx; core = as user $user (uid $uid) through nrvbkwcore;"
[ "$bare" != 1 ] || echo "       bare = as user $user_bare (uid $uid_bare) through the bare transparent relay (bench/bare_relay);"
[ "$bareask" != 1 ] || echo "       bareask = as user $user_ask (uid $uid_ask) through bare_relay --ask, which asks its fake client" \
  "about every connection and every request (the floor);"
echo "       proxy = as root through nginx as a plain reverse proxy (proxy1: without its upstream pool)."
[ -z "$e2g" ] || echo "       e2g = as root through e2guardian $e2g_version as a filtering forward proxy (not in the scaling runs)."
echo "       $rounds rounds of ${duration} s runs."
for round in $(seq "$rounds"); do
  echo "Round $round"
  for path in "${paths[@]}"; do wrk_run "$path" ka "$round" "$connections" "$threads"; done
  for path in "${paths[@]}" proxy1; do wrk_run "$path" close "$round" "$connections" "$threads" -H "Connection: close"; done
  ksd_round "$round"
  for path in "${paths[@]}"; do wrk_run "$path" p50 "$round" 1 1; done
  for path in "${paths[@]}"; do bulk_run "$path" "$round"; done
  for c in $scale; do
    for path in "${paths[@]}"; do [ "$path" = e2g ] || wrk_run "$path" "ka$c" "$round" "$c" "$threads"; done
  done
  round_ratios "$round"
done

ksd_hold out

# ---- system calls per kept-alive GET ---------------------------------------------------
# perf counts the system calls the middle box makes during one keep-alive
# run (every thread of every process), divided by the requests of that run.
# syscall_run PATH [close]: with "close", over a "Connection: close" run,
# where the calls per request are those of a new connection and its request.
syscall_run() {
  local path=$1 mode=${2:-} procs perf_out perf_pid calls name=syscalls wrk_options=()
  [ "$mode" != close ] || { name=syscalls-close; wrk_options=(-H "Connection: close"); }
  procs=$(middle "$path")
  perf_out=$root/perf-$path$mode.csv
  # Which calls they are, for the calls a relayed GET may make.
  local kinds=() k
  for k in $syscall_kinds; do
    [ -d "/sys/kernel/tracing/events/syscalls/sys_enter_$k" ] || [ -d "/sys/kernel/debug/tracing/events/syscalls/sys_enter_$k" ] &&
      kinds+=(-e "syscalls:sys_enter_$k")
  done
  perf stat -x, -e raw_syscalls:sys_enter "${kinds[@]}" -p "$(echo $procs | tr ' ' ',')" -o "$perf_out" &
  perf_pid=$!
  sleep 0.5
  wrk_run "$path" "$name" 1 "$connections" "$threads" "${wrk_options[@]}"
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  [ -z "${SYSCALLS_DIR:-}" ] || cp "$perf_out" "$SYSCALLS_DIR/" 2>/dev/null || true
  calls=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$perf_out" 2>/dev/null || true)
  local requests=${result[requests-$name,$path,1]:-0}
  if [ -z "$calls" ] || [ "$requests" -eq 0 ]; then
    echo "  $path: no system call count ($(cat "$perf_out" 2>/dev/null | tail -3))" >&2
    return
  fi
  result[$name,$path]=$(awk -v c="$calls" -v n="$requests" 'BEGIN { printf "%.2f", c / n }')
  printf '  %-7s %s system calls in %s requests: %s per GET\n' "$path" "$calls" "$requests" "${result[$name,$path]}"
  awk -F, -v n="$requests" '$3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
      sub(/^syscalls:sys_enter_/, "", $3); printf "%s %.2f\n", $3, $1 / n }' "$perf_out" 2>/dev/null |
    sort -k2 -rn | awk '{ line = line sprintf(" %s %s", $1, $2) } END { if (line != "") print "         per GET:" line }'
}
syscall_kinds="read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait epoll_ctl futex
  close socket connect accept4 getsockopt setsockopt getsockname getpeername shutdown readlinkat openat
  newfstatat fstat mmap munmap madvise brk mprotect fcntl ioctl splice pipe2 eventfd2 timerfd_settime
  sched_yield nanosleep clock_nanosleep getrandom recvmmsg sendmmsg fchown poll pidfd_open"
if command -v perf >/dev/null; then
  # perf mounts tracefs at its first use, so the first path's kinds would
  # not be found without this.
  [ -d /sys/kernel/tracing/events ] || mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
  echo "System calls per kept-alive GET ($connections connections)"
  # ksd: the core's calls on the member's real client road (ksd, set aside
  # for new starts after the rounds, still runs and answers).
  for path in core $([ "$ksd_road" != 1 ] || echo ksd) $([ "$bare" != 1 ] || echo bare) $([ "$bareask" != 1 ] || echo bareask) \
    proxy; do
    syscall_run "$path"
  done
  if [ "${SYSCALLS_CLOSE:-1}" = 1 ]; then
    echo "System calls per \"Connection: close\" GET ($connections connections; a new connection each)"
    for path in core $([ "$ksd_road" != 1 ] || echo ksd) $([ "$bare" != 1 ] || echo bare) \
      $([ "$bareask" != 1 ] || echo bareask) proxy proxy1; do
      syscall_run "$path" close
    done
  fi
fi

# ---- allocations and locks per kept-alive GET ------------------------------------------
# Uprobes on the C library's allocation and mutex calls (a group of our own,
# removed at the end), counted by perf over one keep-alive run of the core
# and of the proxy, divided by the requests.
alloc_run() {
  local path=$1 mode=${2:-} procs perf_out events=() e name=allocs wrk_options=()
  [ "$mode" != close ] || { name=allocs-close; wrk_options=(-H "Connection: close"); }
  procs=$(middle "$path")
  perf_out=$root/alloc-$path$mode.csv
  for e in $alloc_events; do events+=(-e "$probe_group:$e"); done
  perf stat -x, "${events[@]}" -p "$(echo $procs | tr ' ' ',')" -o "$perf_out" &
  local perf_pid=$!
  sleep 0.5
  wrk_run "$path" "$name" 1 "$connections" "$threads" "${wrk_options[@]}"
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  local requests=${result[requests-$name,$path,1]:-0}
  [ "$requests" -gt 0 ] || return 0
  awk -F, -v n="$requests" -v p="$path" '$3 ~ /^ksbench[_A-Za-z0-9]*:/ {
      sub(/^ksbench[_A-Za-z0-9]*:/, "", $3); sub(/_[0-9]+$/, "", $3); c[$3] = $1 + 0 }
    END {
      a = c["malloc"] + c["calloc"] + c["realloc"]
      printf "  %-6s %.1f allocations per GET (malloc %.1f, calloc %.1f, realloc %.1f), free %.1f, mutex locks %.1f\n",
        p, a / n, c["malloc"] / n, c["calloc"] / n, c["realloc"] / n, c["free"] / n, c["mutex_lock"] / n
      if ("steady_now" in c) printf "  %-6s %.1f clock reads per GET (steady_clock::now %.1f, system_clock::now %.1f)\n",
        p, (c["steady_now"] + c["system_now"]) / n, c["steady_now"] / n, c["system_now"] / n }' "$perf_out"
}
alloc_events="malloc calloc realloc free mutex_lock"
# A group of this run's own (named after its scratch folder; the pid
# namespace makes every run's $$ alike): runs side by side would otherwise
# find the other's probes there and refuse to add theirs, or remove them
# mid-count.
probe_group=ksbench_${root##*-}
# (awk reads ldconfig's list to its end: leaving early would end ldconfig by
# SIGPIPE, and pipefail with set -e would end the script.)
libc=$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/ && !found { print $NF; found = 1 }')
if command -v perf >/dev/null && [ -n "$libc" ] && [ "${ALLOCS:-1}" = 1 ]; then
  # Forced: perf names events machine-wide, and a probe of another's group
  # on the same function would refuse ours; a forced one is named with a
  # number after it, which the count drops.
  probes_ok=1
  for e in malloc calloc realloc free; do
    perf probe -f -q -x "$libc" -a "$probe_group:$e=$e" 2>/dev/null || probes_ok=0
  done
  perf probe -f -q -x "$libc" -a "$probe_group:mutex_lock=pthread_mutex_lock" 2>/dev/null || probes_ok=0
  # The C++ library's clock reads (a vDSO call each), when its library is
  # found: counted besides, never a reason to count nothing.
  libstdcxx=$(ldconfig -p | awk '/libstdc\+\+\.so\.6 .*x86-64/ && !found { print $NF; found = 1 }')
  if [ -n "$libstdcxx" ]; then
    perf probe --no-demangle -f -q -x "$libstdcxx" -a "$probe_group:steady_now=_ZNSt6chrono3_V212steady_clock3nowEv" 2>/dev/null || true
    perf probe --no-demangle -f -q -x "$libstdcxx" -a "$probe_group:system_now=_ZNSt6chrono3_V212system_clock3nowEv" 2>/dev/null || true
  fi
  # The names perf gave (a forced one has a number after it).
  alloc_events=$(perf probe -l "$probe_group:*" 2>/dev/null | awk '{ sub(/^[^:]*:/, "", $1); print $1 }' | tr '\n' ' ')
  if [ "$probes_ok" = 1 ]; then
    echo "Allocations and mutex locks per kept-alive GET ($connections connections; uprobes on $libc)"
    for path in core proxy; do alloc_run "$path"; done
    if [ "${ALLOCS_CLOSE:-0}" = 1 ]; then
      echo "Allocations and mutex locks per \"Connection: close\" GET ($connections connections; a new connection each)"
      for path in core proxy; do alloc_run "$path" close; done
    fi
  else
    echo "  (no uprobes on $libc here: allocations per GET not counted)" >&2
  fi
  perf probe -q -d "$probe_group:*" 2>/dev/null || true
fi

# ---- the core's own upstream connections that come back into the relay -----------------
# A connection of the core's upstream sockets (made by root, which the
# redirect rules never pick by their own rule) whose first packet leaves for
# loopback after an address translation was redirected to the relay: the
# core relays its own connection again. Counted by a table of this
# namespace's own, after the redirect (nat at priority -100).
loopback_count_start() {
  nft delete table inet ksbench_loopback 2>/dev/null || true
  nft -f - <<'EOF' || echo "  (no loop-back count: nft refused the counting table)" >&2
table inet ksbench_loopback {
  chain out {
    type filter hook output priority 0; policy accept;
    meta skuid 0 ip daddr 127.0.0.0/8 ct status dnat tcp flags & (syn | ack) == syn counter
  }
}
EOF
}
# The connections counted since loopback_count_start; "?" without the table.
loopback_count() {
  nft list table inet ksbench_loopback 2>/dev/null | awk '/counter packets/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }' |
    head -1 | grep . || echo "?"
}

# ---- one user's burst against another user's requests ---------------------------------
# User A opens BURST (2,000) connections at once with keep-alive load on
# them; user B's single requests (one client asking 10 a second, a
# connection each) are timed from the moment the burst starts, and alone
# before it. Beside B's, root's requests straight to the server, at the same
# rate and in the same moments: they wait for the loaded machine and server
# as B's do, but not for the core, so B's less root's is what the core adds
# during the burst. The relay marks B's connections (KS_STAGE_TRACE), and
# B's requests are put beside those marks: where each waited, from its
# connect to its answer's end. The core's resident memory before, at its
# peak during, and 3 s after the burst.
burst_row() {
  local burst=${BURST:-2000} code t wrk_pid sampler rss_before rss_after rss_top direct_pid python=python3
  # The system's own, which every user may run (root's PATH may name one in its home).
  [ ! -x /usr/bin/python3 ] || python=/usr/bin/python3
  # timed N SECONDS [runner...]: N requests on new connections, 10 a second,
  # cut off after SECONDS; a line per request (bench/timed_requests.py).
  timed() {
    local n=$1 seconds=$2
    shift 2
    timeout -s INT "$seconds" "$@" "$python" "$root/bin/timed_requests.py" "$address" "$origin_port" /page.html "$n" 10 \
      2>/dev/null || true
  }
  # times FILE: the seconds of its answered requests; failed FILE N: those not answered.
  times() { awk '$1 == 200 { printf "%.6f\n", ($6 - $3) / 1e9 }' "$1"; }
  failed() { awk -v n="$2" '$1 == 200 { ok++ } END { print n - ok }' "$1"; }
  # threads PID...: a line per thread of the processes, its name, the
  # nanoseconds it ran and waited to run, and the times it ran (schedstat).
  threads() {
    local p t
    for p in "$@"; do
      for t in /proc/"$p"/task/*; do
        # (A thread may end meanwhile.)
        printf '%s %s %s\n' "${t##*/}" "$({ tr ' ' '_' <"$t/comm"; } 2>/dev/null)" "$(cut -d' ' -f1-3 "$t/schedstat" 2>/dev/null)"
      done
    done
  }
  timed 10 20 "${as_user2[@]}" >"$root/b-alone"
  timed 10 20 >"$root/direct-alone"
  loopback_count_start
  cp "$stage_file" "$root/burst-stages-before" 2>/dev/null || : >"$root/burst-stages-before"
  cp "$stage_file.relay" "$root/burst-stages-before.relay" 2>/dev/null || : >"$root/burst-stages-before.relay"
  rss_before=$(rss_kb "$nrvbkwcore")
  rss_peak "$nrvbkwcore" >"$root/rss-burst" &
  sampler=$!
  "${as_user[@]}" wrk -t"$threads" -c"$burst" -d"${BURST_SECONDS:-6}s" --timeout 10s "$(url core page.html)" \
    >"$root/burst.out" 2>&1 &
  wrk_pid=$!
  # 30 at 10 a second: about 3 s, in the burst's first half; one still
  # unanswered 15 s after the start is cut off and counted. Root's go 50 ms
  # after each of B's.
  { sleep 0.05; timed 30 15; } >"$root/direct-during" &
  direct_pid=$!
  threads "$nrvbkwcore" "$client2" >"$root/threads-before"
  timed 30 15 "${as_user2[@]}" >"$root/b-during"
  threads "$nrvbkwcore" "$client2" >"$root/threads-after"
  wait "$direct_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  sleep 3
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  rss_top=$(cat "$root/rss-burst" 2>/dev/null || echo "?")
  rss_after=$(rss_kb "$nrvbkwcore")
  stats() {
    printf '%s\n' "$@" | sort -g | awk -v first="${1:-0}" 'NF { v[++n] = $1 * 1000 } END {
      if (n == 0) { print "none"; exit }
      printf "first %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms (%d requests)", first * 1000, v[int((n + 1) / 2)],
        v[int((9 * n + 9) / 10)], v[n], n }'
  }
  # added B ROOT: the median and 90th percentile of B's times less those of root's.
  added() {
    paste <(sort -g <(times "$1")) <(sort -g <(times "$2")) | awk 'NF == 2 { b[++n] = $1 * 1000; d[n] = $2 * 1000 } END {
      if (n == 0) { print "none"; exit }
      m = int((n + 1) / 2); p = int((9 * n + 9) / 10)
      printf "median %+.1f ms, p90 %+.1f ms", b[m] - d[m], b[p] - d[p] }'
  }
  # shellcheck disable=SC2046
  {
    echo "  user B alone:             $(stats $(times "$root/b-alone"))"
    echo "  root direct alone:        $(stats $(times "$root/direct-alone"))"
    echo "  user B during A's burst:  $(stats $(times "$root/b-during")), $(failed "$root/b-during" 30) failed or unanswered"
    echo "  root direct, same time:   $(stats $(times "$root/direct-during")), $(failed "$root/direct-during" 30) failed or unanswered"
    echo "  the core's part of B's time during the burst (B less root direct): $(added "$root/b-during" "$root/direct-during")"
  }
  echo "  user A's burst ($burst connections): $(awk '/ requests in / { print $1 " requests" } /Socket errors/ { print $0 }' "$root/burst.out" | tr '\n' ' ')"
  echo "  core RSS: $rss_before kB before, $rss_top kB at the peak, $rss_after kB 3 s after the burst"
  echo "  the core's own upstream connections sent back into the relay: $(loopback_count) (from the burst's start to 3 s after it)"
  # Whether the core's threads and B's client had the processor while B's
  # requests ran: each kind of thread's time running and waiting to run.
  echo "  the core's threads and B's client over B's requests during the burst"
  echo "  (ms running / ms waiting to run, times run, mean wait for the processor each time in ms):"
  awk 'NR == FNR { run[$1] = $3; wait[$1] = $4; slices[$1] = $5; next }
    ($1 in run) { r = ($3 - run[$1]) / 1e6; w = ($4 - wait[$1]) / 1e6; n = $5 - slices[$1]; tr += r; tw += w; tn += n
      if (r + w >= 1) printf "    %-8s %-14s %8.0f / %8.0f %8d %6.2f\n", $1, $2, r, w, n, n ? w / n : 0 }
    END { printf "    %-23s %8.0f / %8.0f %8d %6.2f\n", "all", tr, tw, tn, tn ? tw / tn : 0 }' \
    "$root/threads-before" "$root/threads-after" | sort -k3 -rn | head -16
  # Every user's questions and decisions, counted by the thousand: steadier
  # than B's few requests on a loaded machine.
  echo "  the core's stage times from the burst's start to 3 s after it (every user's):"
  stage_times "$root/burst-stages-before" "$stage_file"
  echo "  where B's requests waited, alone:"
  "$python" "$root/bin/timed_requests.py" report "$root/b-alone" "$root/stage-trace"
  echo "  where B's requests waited during A's burst:"
  "$python" "$root/bin/timed_requests.py" report "$root/b-during" "$root/stage-trace"
  [ -z "${BURST_DIR:-}" ] || cp "$root/b-alone" "$root/b-during" "$root/direct-alone" "$root/direct-during" \
    "$root/stage-trace" "$BURST_DIR/" 2>/dev/null || true
  check_core
}
# The same burst through the bare relay (BARE=1): its user opens the burst
# and also times the single requests (the bare relay has no users to share
# between), against root's requests straight to the server in the same
# moments: what a relay that does the least adds to a request at a burst's
# start, beside the core's part above. Uses burst_row's helpers.
bare_burst_row() {
  local burst=${BURST:-2000} wrk_pid direct_pid python=python3
  [ ! -x /usr/bin/python3 ] || python=/usr/bin/python3
  timed 10 20 "${as_user_bare[@]}" >"$root/bare-alone"
  "${as_user_bare[@]}" wrk -t"$threads" -c"$burst" -d"${BURST_SECONDS:-6}s" --timeout 10s "$(url bare page.html)" \
    >"$root/bare-burst.out" 2>&1 &
  wrk_pid=$!
  { sleep 0.05; timed 30 15; } >"$root/bare-direct-during" &
  direct_pid=$!
  timed 30 15 "${as_user_bare[@]}" >"$root/bare-during"
  wait "$direct_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  # shellcheck disable=SC2046
  {
    echo "  its user alone:           $(stats $(times "$root/bare-alone"))"
    echo "  during its own burst:     $(stats $(times "$root/bare-during")), $(failed "$root/bare-during" 30) failed or unanswered"
    echo "  root direct, same time:   $(stats $(times "$root/bare-direct-during")), $(failed "$root/bare-direct-during" 30) failed or unanswered"
    echo "  the bare relay's part during the burst (less root direct): $(added "$root/bare-during" "$root/bare-direct-during")"
  }
  echo "  the burst ($burst connections): $(awk '/ requests in / { print $1 " requests" } /Socket errors/ { print $0 }' "$root/bare-burst.out" | tr '\n' ' ')"
  sleep 3
}
if [ "${BURST:-2000}" != 0 ]; then
  echo "One user's burst and another user's requests"
  burst_row
  if [ -n "$bare_relay" ]; then
    echo "The same burst through the bare relay"
    bare_burst_row
  fi
fi

# ---- memory with idle connections ---------------------------------------------------
# Each connection sends one request and then stays quiet: wrk asks its delay
# function before every request, and it answers 0 once per connection of its
# thread (the first requests), then an hour.
cat >"$root/idle.lua" <<'EOF'
local quick = 0
local per_thread = 0
function init(args) per_thread = tonumber(args[1]) or 0 end
function delay()
  if quick < per_thread then
    quick = quick + 1
    return 0
  end
  return 3600000
end
EOF
chmod 644 "$root/idle.lua"
served() { status_page | awk 'NR == 3 { print $3 }'; }
idle_threads=4
idle=$(( idle / idle_threads * idle_threads ))
# keep_smaps PATH WHEN: nrvbkwcore's mappings into $SMAPS/core-WHEN.smaps.
keep_smaps() {
  [ -n "${SMAPS:-}" ] && [ "$1" = core ] || return 0
  mkdir -p "$SMAPS"
  cat "/proc/$nrvbkwcore/smaps" >"$SMAPS/core-$2.smaps" 2>/dev/null || true
}
# idle_rss PATH: the middle box's resident memory before and with the idle
# connections open, into result[rss0,PATH] and result[rss,PATH].
idle_rss() {
  local path=$1 procs start wrk_pid reached=0
  procs=$(middle "$path")
  # shellcheck disable=SC2086
  result[rss0,$path]=$(rss_kb $procs)
  keep_smaps "$path" idle
  # shellcheck disable=SC2086
  result[sock0,$path]=$(sockets $procs)
  sleep "${IDLE_WAIT:-0}"
  start=$(served)
  $(runner "$path") wrk -t"$idle_threads" -c"$idle" -d60s --timeout 120s -s "$root/idle.lua" \
    "$(url "$path" page.html)" -- $((idle / idle_threads)) >/dev/null 2>&1 &
  wrk_pid=$!
  # The status page counts its own requests among those served.
  local polls=0 done_requests=0
  for _ in $(seq 300); do
    polls=$((polls + 1))
    done_requests=$(( $(served) - start - polls ))
    if [ "$done_requests" -ge "$idle" ]; then reached=1; break; fi
    sleep 0.1
  done
  sleep 1
  # shellcheck disable=SC2086
  result[rss,$path]=$(rss_kb $procs)
  keep_smaps "$path" conns
  # shellcheck disable=SC2086
  result[sock,$path]=$(sockets $procs)
  result[idle-served,$path]=$(( $(served) - start - polls - 1 ))
  kill "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" 2>/dev/null || true
  [ "$reached" -eq 1 ] || echo "  $path: only ${result[idle-served,$path]} of $idle idle connections made their request" >&2
  if [ "$path" = core ] && [ "${BURST:-2000}" != 0 ]; then
    echo "  core: its own upstream connections sent back into the relay since the burst's start: $(loopback_count)"
  fi
  printf '  %-6s RSS %8s kB idle, %8s kB with %s connections (%s requests served; sockets held %s, then %s)\n' \
    "$path" "${result[rss0,$path]}" "${result[rss,$path]}" "$idle" "${result[idle-served,$path]}" \
    "${result[sock0,$path]}" "${result[sock,$path]}"
  [ "$path" != core ] || check_core
}
echo "Memory with $idle idle connections"
idle_rss core
idle_rss proxy

# ---- the table ------------------------------------------------------------------------
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
values() {  # values() KEY PATH: the rounds' values
  local r
  for r in $(seq "$rounds"); do echo "${result[$1,$2,$r]:-}"; done | tr '\n' ' '
}
ratios() {  # ratios KEY PATH [BASE]: each round's value over BASE's (direct's when none)
  local r v d
  for r in $(seq "$rounds"); do
    v=${result[$1,$2,$r]:-}
    d=${result[$1,${3:-direct},$r]:-}
    [ -n "$v" ] && [ -n "$d" ] && awk -v v="$v" -v d="$d" 'BEGIN { if (d > 0) printf "%.3f\n", v / d }'
  done | tr '\n' ' '
}
# base_ratios KEY PATH BASE: each round's ratio to the bare relay or the
# floor (bareask) (for p50, of the latency added to direct's).
base_ratios() {
  local r
  for r in $(seq "$rounds"); do ratio_of "$1" "$2" "$3" "$r"; echo; done | tr '\n' ' '
}
# cell KEY PATH: the median, and for the other paths its ratio to direct
# (and to the bare relay's and the floor's).
cell() {
  local m ratio to text
  m=$(values "$1" "$2" | median)
  if [ "$m" = - ]; then echo "failed"; return; fi
  m=$(printf '%.0f' "$m")
  if [ "$2" = direct ]; then echo "$m"; return; fi
  ratio=$(ratios "$1" "$2" | median)
  if [ "$ratio" = - ]; then echo "$m"; return; fi
  text=$(printf 'x%.2f' "$ratio")
  if [ "$1" != bulk ]; then
    if [ -n "$bare_relay" ] && [ "$2" != bare ]; then
      to=$(base_ratios "$1" "$2" bare | median)
      [ "$to" = - ] || text="$text, $(printf 'b%.2f' "$to")"
    fi
    if [ -n "$bare_ask_relay" ] && [ "$2" != bareask ]; then
      to=$(base_ratios "$1" "$2" bareask | median)
      [ "$to" = - ] || text="$text, $(printf 'f%.2f' "$to")"
    fi
  fi
  echo "$m ($text)"
}
cpu_cell() {
  local ka close
  ka=$(values cpu-ka "$1" | median)
  close=$(values cpu-close "$1" | median)
  printf '%s / %s us\n' "$ka" "$close"
}

echo
echo "Medians of $rounds rounds; (xN): median of the rounds' ratios to the direct path; (bN), with the bare relay:"
echo "median of the rounds' ratios to it (for p50: the latency the path adds to direct's over the one the bare relay adds);"
echo "(fN), with the floor (bareask, the bare relay asking every connection and request): the same to it."
printf '| %-7s | %-28s | %-28s | %-28s | %-22s | %-16s | %-6s |\n' \
  path "keep-alive $connections req/s" "close $connections req/s" "p50 1 conn us" "CPU/request ka / close" "bulk MB/s" errors
printf '|%s|%s|%s|%s|%s|%s|%s|\n' --------- ------------------------------ ------------------------------ \
  ------------------------------ ------------------------ ------------------ --------
for path in "${paths[@]}"; do
  printf '| %-7s | %-28s | %-28s | %-28s | %-22s | %-16s | %-6s |\n' "$path" \
    "$(cell ka "$path")" "$(cell close "$path")" "$(cell p50 "$path")" \
    "$(cpu_cell "$path")" "$(cell bulk "$path")" "${errors[$path]}"
done
echo
echo "CPU/request: utime+stime over the run divided by the requests, of nrvbkwcore (core), of bare_relay (bare, and"
echo "bareask: without its client's, as the core's is without its client's), of the proxy's nginx processes (proxy), of"
echo "e2guardian (e2g), and of the origin nginx (direct: the server's own cost, for scale). MB = 10^6 bytes."
echo "errors: wrk's socket errors and non-2xx answers, failed downloads, and root's runs that reached the client, over all rounds."
# Each sleep is a wake-up that the next step of the road waits for, mostly
# on another processor: what the p50 row pays beyond the CPU, and, unlike
# the latency, counted.
printf 'Sleeps per request on one connection (p50 runs; the middle box'"'"'s threads, median of the rounds):'
for path in "${paths[@]}"; do printf ' %s %s' "$path" "$(values sleeps-p50 "$path" | median)"; done
printf ' (the core'"'"'s client %s' "$(values sleeps-p50-client core | median)"
[ -z "$bare_ask_relay" ] || printf ', the floor'"'"'s client %s' "$(values sleeps-p50-client bareask | median)"
echo ")"
echo
printf '| %-6s | %-14s | %-28s | %-18s |\n' path "RSS idle kB" "RSS with $idle idle conns kB" "kB per connection"
printf '|%s|%s|%s|%s|\n' -------- ---------------- ------------------------------ --------------------
for path in core proxy; do
  printf '| %-6s | %-14s | %-28s | %-18s |\n' "$path" "${result[rss0,$path]}" "${result[rss,$path]}" \
    "$(awk -v a="${result[rss0,$path]}" -v b="${result[rss,$path]}" -v n="$idle" 'BEGIN { printf "%.1f", (b - a) / n }')"
done
echo "(core: nrvbkwcore; proxy: the sum over its nginx processes.)"

if [ -n "$scale" ]; then
  echo
  echo "Keep-alive scaling: req/s (xN: ratio to direct), p99 latency in ms (xN: ratio to direct's), peak RSS of the middle box."
  for c in $connections $scale; do
    key=ka$c
    [ "$c" != "$connections" ] || key=ka
    for path in "${paths[@]}"; do
      [ "$path" != e2g ] || [ "$c" = "$connections" ] || continue
      p99=$(values "p99-$key" "$path" | median)
      p99r=$(ratios "p99-$key" "$path" | median)
      rss=$(values "rss-$key" "$path" | median)
      printf '| %5s conns | %-6s | %-28s | p99 %8s ms %-9s | peak RSS %8s kB |\n' "$c" "$path" "$(cell "$key" "$path")" \
        "$(awk -v v="$p99" 'BEGIN { if (v == "-") print "-"; else printf "%.1f", v / 1000 }')" \
        "$([ "$path" = direct ] || [ "$p99r" = - ] || printf '(x%.2f)' "$p99r")" "$rss"
    done
  done
fi

echo
echo "Set-up CPU per connection (close CPU/request less keep-alive CPU/request), median of the rounds:"
for path in "${paths[@]}"; do
  setup=$(for r in $(seq "$rounds"); do
    awk -v c="${result[cpu-close,$path,$r]:-}" -v k="${result[cpu-ka,$path,$r]:-}" 'BEGIN { if (c != "" && k != "") printf "%.1f\n", c - k }'
  done | tr '\n' ' ' | median)
  printf '  %-7s %s us\n' "$path" "$setup"
done
# proxy1 makes a new upstream connection for each client connection, as the
# core does; its set-up is its close run less the pooled proxy's kept-alive
# request, which both share.
setup=$(for r in $(seq "$rounds"); do
  awk -v c="${result[cpu-close,proxy1,$r]:-}" -v k="${result[cpu-ka,proxy,$r]:-}" 'BEGIN { if (c != "" && k != "") printf "%.1f\n", c - k }'
done | tr '\n' ' ' | median)
printf '  %-6s %s us (the proxy with a new upstream connection for each client connection, as the core makes)\n' proxy1 "$setup"
printf '  %-6s close req/s: %s, %s errors\n' proxy1 "$(cell close proxy1)" "${errors[proxy1]}"
if [ -n "$bare_relay" ]; then
  # The core's CPU per request over the bare relay's, round by round (with
  # ksd: the core's CPU on the member's real client road).
  for path in core ksd; do
    for key in ka close; do
      printf '  %-6s CPU per request over the bare relay'"'"'s, %-5s: x%s (rounds: %s)\n' \
        "$([ "$path" = core ] && echo core || echo "core on ksd's road")" "$key" \
        "$(ratios "cpu-$key" "$path" bare | median)" "$(ratios "cpu-$key" "$path" bare)"
    done
    [ "$ksd_road" = 1 ] || break
  done
  printf '  %-6s CPU while the other paths ran: %s ms over %s runs (it should be idle there)\n' bare \
    "$((bare_elsewhere_ticks * 1000 / hz))" "$bare_elsewhere_runs"
fi
if [ -n "$bare_ask_relay" ]; then
  for key in ka close; do
    printf '  %-6s CPU per request over the floor'"'"'s (bareask), %-5s: x%s (rounds: %s); client CPU per request core %s us, floor %s us\n' \
      core "$key" "$(ratios "cpu-$key" core bareask | median)" "$(ratios "cpu-$key" core bareask)" \
      "$(values "cpu-$key-client" core | median)" "$(values "cpu-$key-client" bareask | median)"
  done
fi
for path in core ksd bare bareask proxy; do
  label=$path
  [ "$path" != ksd ] || label="core on ksd's road:"
  [ -z "${result[syscalls,$path]:-}" ] || printf '  %-7s %s system calls per kept-alive GET\n' "$label" "${result[syscalls,$path]}"
  [ -z "${result[syscalls-close,$path]:-}" ] || printf '  %-7s %s system calls per "Connection: close" GET\n' "$label" "${result[syscalls-close,$path]}"
done
[ -z "${result[syscalls-close,proxy1]:-}" ] || printf '  %-6s %s system calls per "Connection: close" GET\n' proxy1 "${result[syscalls-close,proxy1]}"
ksd_table
