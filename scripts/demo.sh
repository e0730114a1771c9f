#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job: the core
# service filtering a user's web traffic. Everything runs under a scratch root
# folder and inside a network and mount namespace of the demo's own (with a
# demo user that exists only there), so nothing of this machine's real
# configuration, accounts or firewall is touched. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. "$repo/scripts/lib/core_root.sh"
. "$repo/scripts/lib/window_pictures.sh"

# The GUI tests' pictures that the demo keeps (docs/demo.md).
gui_pictures="tip-of-the-day.png main-window-start-page.png tray-support-menu.png tray-member-menu.png time-extend.png
  block-site.png block-keyword.png admin-password-retry.png program-picker.png program-confirm.png"

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root (network namespace, nftables, a second user); run it with sudo" >&2
    exit 1
  fi
  bash scripts/deps.sh
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BENCH=OFF -DKS_TESTS=ON >/dev/null
  cmake --build build/demo -j "$(nproc)" --target ksselfcheck nrvbkwcore ksfakeclient kstesthttpd ksreg \
    ks_nrvfwctl ks_nrvqmxa ks_test_pki

  root=$(mktemp -d /tmp/kinshield-demo-XXXXXX)
  trap 'rm -rf "$root"' EXIT
  # What the demo keeps once its scratch root is gone: its pictures, and the
  # activity report's page. Those of an earlier run go first.
  rm -rf build/demo/demo-pictures build/demo/demo-report.html
  echo "== The common runtime's self-check"
  KINSHIELD_ROOT="$root/selfcheck" build/demo/tools/ksselfcheck/ksselfcheck
  echo
  # A process namespace too: the core finds the demo user's desktop among the
  # processes it sees, and a test running beside the demo may have a user of
  # the same uid (made the same way) with a desktop of the same name.
  unshare --net --mount --pid --fork --mount-proc --propagation private bash "$0" --inside "$root"
  echo
  echo "== The client's face as its GUI tests show it, over their own fixtures (the tip of the day, the main"
  echo "   window, the tray's menus under trayer, the parent's dialogs)"
  cmake --build build/demo -j "$(nproc)" --target ks_main_window_gui_test ks_tray_gui_test \
    ks_log_viewer_gui_test ks_parent_dialogs_gui_test >/dev/null
  pictures=$repo/build/demo/demo-pictures
  mkdir -p "$pictures"
  for shown in log_viewer main_window tray parent_dialogs; do
    KS_GUI_SHOTS=$root/face-shots WEBKIT_DISABLE_DMABUF_RENDERER=1 tests/gui/run_gui_test.sh "$root/face-$shown" \
      "build/demo/tests/gui/ks_${shown}_gui_test" --gtest_brief=1 >"$root/face-$shown.log" 2>&1 \
      || { echo "  (the $shown pictures could not be made:)"; tail -5 "$root/face-$shown.log"; }
  done
  # The tests take more pictures than these, of states that only a test
  # brings about; docs/demo.md names each one kept.
  for shot in $gui_pictures; do
    cp "$root/face-shots/$shot" "$pictures/" 2>/dev/null || echo "  (no $shot)"
  done
  echo
  echo "== The pictures, each described in docs/demo.md, are in $pictures:"
  (cd "$pictures" && ls -- *.png | sed 's/^/  /')
  exit 0
fi

# ---- inside the namespaces -------------------------------------------------
root=$2
build=$repo/build/demo
export KINSHIELD_ROOT=$root
chmod 755 "$root"
ip link set lo up
# The sites live on an address of the namespace's own that is not loopback:
# a filtered user's loopback connections stay between the machine's own
# programs and are not filtered.
site=192.0.2.1
ip address add "$site/32" dev lo

# The demo user: the first free uid from 60000 down, in this namespace only.
uid=60000
while getent passwd "$uid" >/dev/null; do uid=$((uid - 1)); done
user=ksdemo
cp /etc/passwd "$root/passwd"; echo "$user:x:$uid:$uid:Kinshield demo user:/nonexistent:/bin/false" >>"$root/passwd"
cp /etc/group "$root/group"; echo "$user:x:$uid:" >>"$root/group"
mount --bind "$root/passwd" /etc/passwd
mount --bind "$root/group" /etc/group
as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)

# Programs the user runs, and the user's runtime folder (its listener pipe).
mkdir -p "$root/bin" "$root/run/user/$uid" "$root/shared"
cp "$build/tests/fakeclient/main/ksfakeclient" "$root/bin/"
chmod 755 "$root/bin" "$root/run" "$root/run/user"
chown "$uid:$uid" "$root/run/user/$uid"; chmod 700 "$root/run/user/$uid"
chmod 777 "$root/shared"

# The platform's libraries installed and trusted (signed by the build's test
# signer), the relay on for the demo user, the core's debug log on.
ks_prepare_core_root "$root" "$build" "$uid"
reg() { ks_reg "$build" "$@"; }
ks_test_hook FirewallJournal "$root/engine-journal.log"
reg 'HKLM\Software\Brackwater\Logging\BkwCore' /v LogLevel /t REG_DWORD /d 1

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$build/tests/httpserver/main/kstesthttpd" "$site:8080" "/ok.html=<html>ok page</html>" \
  "/blocked.html=<html>secret page</html>" >"$root/httpd.out" &
pids+=($!)

# The user's client: logged in, answers "block" for /blocked.html. A user's
# listener pipe lies in root's folder: the fake client serves it as root
# (the core asks only root's own listener or the user's genuine client,
# which it starts itself, as below).
env KINSHIELD_ROOT="$root" "$root/bin/ksfakeclient" --uid "$uid" --log "$root/shared/questions.log" \
  --exact 'PX:getclientstate=>65540' --exact 'PX:queryautologin=>PX:Y' --exact 'PX:categorizessl=>PX:N' \
  --exact 'EM:?,=>EM:Y' --regex 'EM:MSG,i,.*spammer@.*=>EM:Y' --prefix 'EM:=>EM:N' --exact 'PX:packetrules=>0' --exact 'PX:packetwatch=>0' \
  --prefix 'AR:=>AR:ok' --prefix 'AB:=>AB:N' --regex '.*/blocked\.html.*=>Y cat&cat=3,#' \
  --default 'N allowx#' >"$root/fakeclient.out" &
client=$!
pids+=("$client")

# The user is logged on: a login record whose process is a process of the
# user's own.
"${as_user[@]}" sleep 100000 &
logon=$!
pids+=("$logon")
mkdir -p "$root/var/run"
printf '[7] [%05d] [ks9 ] [%-8s] [pts/9       ] [                    ] [0.0.0.0        ] [%s]\n' \
  "$logon" "$user" "$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)" | utmpdump -r >"$root/var/run/utmp" 2>/dev/null

"$build/core/service/main/nrvbkwcore/nrvbkwcore" >"$root/nrvbkwcore.out" &
nrvbkwcore=$!
pids+=("$nrvbkwcore")
for _ in $(seq 200); do
  grep -q "source-start status=0" "$root/engine-journal.log" 2>/dev/null && break
  sleep 0.05
done
if ! grep -q "source-start status=0" "$root/engine-journal.log" 2>/dev/null; then
  echo "demo: the core did not start its relay; its output:" >&2
  cat "$root/nrvbkwcore.out" "$root/engine-journal.log" >&2 || true
  exit 1
fi

echo "== The core service runs; $user's outbound TCP goes through its relay"
echo
echo "== $user asks for http://$site:8080/ok.html (allowed)"
"${as_user[@]}" curl -s -i --max-time 5 http://$site:8080/ok.html || true
echo
echo
echo "== $user asks for http://$site:8080/blocked.html (blocked: the answer is the denied page)"
# The denied-page answer has no body length; curl waits for one until its
# time limit, as a browser would not.
"${as_user[@]}" curl -s -i --max-time 2 http://$site:8080/blocked.html || true
echo
echo
echo "== root asks for http://$site:8080/blocked.html (root is never filtered)"
curl -s -i --max-time 5 http://$site:8080/blocked.html || true
echo
echo
# ---- mail: the user's POP3 goes through the user's mail proxy ----------------
# A Dovecot of the demo's own on the site address at port 110 (its configuration and
# mailbox in the scratch root) holds two messages; the client approves the
# friend and blocks the stranger.
mail=$root/mail
mkdir -p "$mail/run" "$mail/state" "$mail/box/$user/Maildir/"{cur,new,tmp}
printf 'From: Friend <friend@x.test>\nTo: %s@home.test\nSubject: approved\n\nHello from a friend.\n' "$user" \
  >"$mail/box/$user/Maildir/cur/1000000001.M1P1.demo:2,S"
{ printf 'From: Stranger <spammer@x.test>\nTo: %s@home.test\nSubject: buy now\n\nBuy now!\n' "$user"
  for _ in $(seq 20); do echo "..............................."; done; } \
  >"$mail/box/$user/Maildir/cur/1000000002.M1P1.demo:2,S"
chown -R nobody:nogroup "$mail/box"
printf '%s:{PLAIN}secret\n' "$user" >"$mail/passwd"
cat >"$mail/dovecot.conf" <<CONF
base_dir = $mail/run
state_dir = $mail/state
log_path = $mail/dovecot.log
protocols = pop3
listen = $site
ssl = no
disable_plaintext_auth = no
first_valid_uid = 1
mail_location = maildir:$mail/box/%u/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $mail/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$mail/box/%u
}
service pop3-login {
  chroot =
}
service anvil {
  chroot =
}
CONF
dovecot -F -c "$mail/dovecot.conf" >"$mail/dovecot.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do (exec 3<>"/dev/tcp/$site/110") 2>/dev/null && break; sleep 0.05; done
echo "== $user fetches message 1 from pop3://$site:110 (a friend: passed unchanged)"
"${as_user[@]}" curl -s --max-time 10 -u "$user:secret" pop3://$site:110/1 || true
echo
echo "== $user fetches message 2 (a stranger: replaced by the proxy's notice)"
"${as_user[@]}" curl -s --max-time 10 -u "$user:secret" pop3://$site:110/2 | tr -d '\r' | sed 's/ *$//' || true
echo
echo

echo "== What the core asked $user's client"
sed 's/^/  /' "$root/shared/questions.log"

kill -TERM "$nrvbkwcore"
wait "$nrvbkwcore" && echo "== The core service stopped (exit code 0); its redirect table is gone: $(nft list tables | grep -cx 'table inet kinshield' || true) left"

# ---- The maker's web service, stood in by our own ---------------------------
# Its HTTPS certificate comes from a CA made here; the client's settings name
# the service's real host, trust that CA, and (test-only) lead the host's
# connections to the stand-in on loopback.
cmake --build "$build" -j "$(nproc)" --target ksstandin kswebapi ks_nvutil >/dev/null
service=services.kinshield.net
word=DemoWordKeys
mkdir -p "$root/standin"
cp "$build/platform/nvutil/libnvutil.so" "$build/platform/nvutil/libnvutil.so.sig" "$root/opt/kinshield/"
# The device's software id is the machine id, read under the scratch root.
cp /etc/machine-id "$root/etc/machine-id" 2>/dev/null || true
"$build/tests/standin/main/ksstandin" --db "$root/standin/service.sqlite" \
  --seed "$repo/tests/standin/fixtures/family.sql" --listen 127.0.0.1:0 --certs "$root/standin" \
  --host "$service" --word "$word" --log "$root/standin/requests.log" >"$root/standin/out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening' "$root/standin/out" && break; sleep 0.05; done
port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$root/standin/out")
if [ -z "$port" ]; then
  echo "demo: the web service stand-in did not start:" >&2
  cat "$root/standin/out" >&2
  exit 1
fi
reg 'HKLM\Software\Brackwater\Settings' /v AppURL /t REG_SZ /d "$service"
reg 'HKLM\Software\Brackwater\Settings' /v ServiceCAFile /t REG_SZ /d "$root/standin/ca.pem"
reg 'HKLM\Software\Brackwater\Settings' /v ServiceWord /t REG_SZ /d "$word"
ks_test_hook ServiceConnectTo "$service:443:127.0.0.1:$port"
echo
echo "== The family member alice logs in at the web service ($service, our stand-in)"
"$build/tools/kswebapi/kswebapi" login user=alice password=alice-pass appver=1.0
echo
echo "== What the web service received (route, command, agent, Content-Type)"
cut -f1-4 "$root/standin/requests.log" | sed 's/^/  /'

# ---- One member's rules in the client's session -----------------------------
# kssettings logs anna in at the stand-in; the login reply builds her filter
# settings, which download her lists into the data folder under the root, and
# the session then answers the filters' questions. After "logout" the
# default profile answers.
cmake --build "$build" -j "$(nproc)" --target kssettings >/dev/null
echo
echo "== anna's rules, downloaded into her own folder of the data folder (members/0), and what her session answers"
"$build/tools/kssettings/kssettings" anna anna-pass \
  AB:80,game.exe AB:6667,chat.exe AB:80,browser.exe \
  'EM:MSG,Grandma <grandma@family.example>' 'EM:MSG,<grandma@family.example.evil.net>' \
  http://school.example/ http://games.example/ http://news.example/ \
  logout http://school.example/ AB:80,game.exe AB:80,browser.exe
ls -l "$root/var/lib/Brackwater/members/0" | sed 's/^/  /'

# ---- A member's time allowance ------------------------------------------------
# anna logs in through the stand-in; its reply gives her a time bank of one
# hour. Each "time" runs the session's time-limit check and shows the time
# left, which counts down on the client clock. When the session ends, the
# seconds it used are reported to the service, which keeps the bank (anna's
# reply asks for a report every 300 seconds, so here it comes at logout).
echo
echo "== anna logs in through the stand-in; her time allowance counts down"
"$build/tools/kssettings/kssettings" anna anna-pass time wait:2 time wait:2 time
echo "== The time anna used, as the service received it (her bank: $(sqlite3 "$root/standin/service.sqlite" \
  "SELECT seconds_left FROM members WHERE name = 'anna'" 2>/dev/null || echo '?') s left)"
awk -F'\t' '$2 == "timebank" { print "  " $2 ": " $5 }' "$root/standin/requests.log"

# ---- anna's activity report --------------------------------------------------
# Her session's decisions went to the day's usage log in the data folder;
# ksreport builds her activity report of today from it, as XML and as the page
# of the resource module's style sheet.
cmake --build "$build" -j "$(nproc)" --target ksreport >/dev/null
mkdir -p "$root/usr/share/kinshield"
cp -r "$repo/resources/ksdloc_en-US" "$root/usr/share/kinshield/"
today=$(date +%Y-%m-%d)
echo
echo "== anna's activity report of $today, from the usage log (XML; the page is kept as $build/demo-report.html)"
"$build/tools/ksreport/ksreport" --user anna --from "$today" --to "$today" --xml "$root/report.xml" \
  --html "$build/demo-report.html"
sed 's/></>\n</g' "$root/report.xml" | sed 's/^/  /'

# ---- The client's main road: the user's own ksd decides ---------------------
# The core starts the demo user's real client (ksd) from its folder, as that
# user, in the environment of the user's desktop shell. ksd binds to the core
# through the signed client library, logs the member ella in with the login
# remembered for this user, and decides every URL from her overrides and the
# pages' categories, which it asks of the stand-in's categorisation server.
# ella's account also asks for what ksd carries out beside the decisions: a
# keyword list of 5,000 words, the network cut at logout, a daily summary
# report, the media player's controls; and the service offers a newer build.
cmake --build "$build" -j "$(nproc)" --target ksd kspipe ks_nrvbkwcore refreshd \
  ks_toastbridge ks_tonguepick ksfakenotify >/dev/null
road=$root/road
mkdir -p "$road"
# The offered build: a package signed by the build's test signer (the maker
# here), declaring its version, that leaves a note of how it was run.
cat >"$road/setup.sh" <<SCRIPT
#!/bin/sh
# BrackwaterPackageVersion=9.9.9.9
echo "\$(basename "\$0") \$* (uid \$(id -u))" >"$root/update-installed.txt"
SCRIPT
sh "$repo/tools/kssign.sh" sign --key "$build/test-pki/signer.key" --cert "$build/test-pki/signer.pem" "$road/setup.sh"
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
{
  cat <<'SQL'
INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES
  ('ella', 'parent', 'ella-pass', 3600,
   '[numusers]' || char(10) || '1' || char(10) || '' || char(10) ||
   '[SOALLOWS]' || char(10) || 'ella,school.example' || char(10) || '' || char(10),
   '|user|ella<BR>|password|ella-pass<BR>|adminuser|parent<BR>|blocking|Y<BR>|catmask|2<BR>|localoverrides|Y<BR>' ||
   '|localoverridesver|1<BR>|globaloverridesver|1<BR>|keywordsver|1<BR>|killinetonlogout|Y<BR>' ||
   '|emailreportfrequency|D<BR>|itunes_pcenabled|Y<BR>|itunes_disablestore|Y<BR>|tcpingdelay|20<BR>');
INSERT OR REPLACE INTO categories(host, mask) VALUES ('school.example', 2), ('news.example', 2);
DELETE FROM offered_version;
SQL
  printf "UPDATE lists SET content = '[custom-keywords]\n"
  seq -f 'ella,word%gx' 1 4999
  printf "ella,poker\n\n' WHERE kind = 'keywords';\n"
  printf "INSERT INTO offered_version(version, url, md5, retries) VALUES ('9.9.9.9', 'https://%s/downloads/setup.sh', '%s', 3);\n" \
    "$service" "$(md5sum <"$road/setup.sh" | cut -d' ' -f1)"
  printf "INSERT INTO downloads(path, content) VALUES ('/downloads/setup.sh', X'%s'), ('/downloads/setup.sh.sig', X'%s');\n" \
    "$(hex "$road/setup.sh")" "$(hex "$road/setup.sh.sig")"
} >"$road/ella.sql"
"$build/tests/standin/main/ksstandin" --db "$road/service.sqlite" \
  --seed "$repo/tests/standin/fixtures/family.sql" --seed "$road/ella.sql" --listen 127.0.0.1:0 \
  --certs "$road" --host "$service" --word "$word" --log "$road/requests.log" --categorisation 0 >"$road/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^categorisation' "$road/standin.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$road/standin.out")
reg 'HKLM\Software\Brackwater\Settings' /v ServiceCAFile /t REG_SZ /d "$road/ca.pem"
ks_test_hook ServiceConnectTo "$service:443:127.0.0.1:$port"
chmod 755 "$road"; chmod 644 "$road/ca.pem"

# Three sites of the demo's own, all served by the demo's web server.
cp /etc/hosts "$road/hosts"; echo "$site plain.example news.example school.example" >>"$road/hosts"
mount --bind "$road/hosts" /etc/hosts

# What an installation sets up: the suite's group (a system group of its
# own that no member is in: the core gives it to the client it starts for
# her, and nothing else of hers has it), the signed client program in the
# client folder, the client library in the platform's folder and the update
# service. The core lays the data folder out when it starts, with the
# user's own folder for her lists and the day's usage log. (The machine key is root's alone; root makes it when it first
# seals a member's secret.)
suite_gid=999
while getent group "$suite_gid" >/dev/null; do suite_gid=$((suite_gid - 1)); done
echo "kinshield:x:$suite_gid:" >>"$root/group"
# And the account the client's views of its own pages run as, which no
# member is.
view_id=$((suite_gid - 1))
while getent passwd "$view_id" >/dev/null || getent group "$view_id" >/dev/null; do view_id=$((view_id - 1)); done
echo "kinshield-view:x:$view_id:$view_id::/nonexistent:/usr/sbin/nologin" >>"$root/passwd"
echo "kinshield-view:x:$view_id:" >>"$root/group"
cp "$build/client/shell/ksd/main/ksd" "$build/client/shell/ksd/main/ksd.sig" "$build/client/shell/ksd/main/ksview" \
  "$root/opt/kinshield/"
# The help pages its windows open (the connection test's).
mkdir -p "$root/opt/kinshield/resources"
cp "$repo/packaging/client/resources/"* "$root/opt/kinshield/resources/"
# Beside it, signed as well: the language library and the toast bridge,
# with the notifications' picture.
cp "$build/platform/tonguepick/libTonguepick.so" "$build/platform/tonguepick/libTonguepick.so.sig" \
  "$build/toastbridge/libtoastbridge.so" "$build/toastbridge/libtoastbridge.so.sig" \
  "$build/toastbridge/NvToast.png" "$root/opt/kinshield/"
cp "$build/core/clientlib/library/libnrvbkwcore.so" "$build/core/clientlib/library/libnrvbkwcore.so.sig" "$root/opt/norvane/"
mkdir -p "$root/home/$user"; chown "$uid:$uid" "$root/home/$user"
reg 'HKLM\Software\Brackwater\Logging\ksd' /v LogLevel /t REG_DWORD /d 15
# Nothing is remembered for ella: she logs in through ksd's login dialog.
"$build/updater/refreshd/refreshd" >"$root/refreshd.out" 2>"$root/refreshd.err" &
pids+=($!)

# The user's desktop: a virtual display (its cookie the user's), a session
# bus of the user's own and on it the tests' fake notification service,
# which records every notification ksd sends.
face=$root/face
mkdir -p "$face"
# The server reads every cookie of its file, whatever display it names.
cookie=$(mcookie)
xauth -f "$face/server.auth" add :0 . "$cookie" 2>/dev/null
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth "$face/server.auth" 3>"$face/display" 2>"$face/Xvfb.err" &
pids+=($!)
for _ in $(seq 200); do [ -s "$face/display" ] && break; sleep 0.05; done
display=:$(tr -d '\n' <"$face/display")
xauth -f "$face/Xauthority" add "$display" . "$cookie" 2>/dev/null
chown "$uid:$uid" "$face/Xauthority" "$face"
businfo=$("${as_user[@]}" env HOME=/ dbus-daemon --session --address="unix:path=$face/bus" --fork --nopidfile \
  --print-address=1 --print-pid=1)
bus=$(echo "$businfo" | sed -n 1p)
pids+=("$(echo "$businfo" | sed -n 2p)")
# The service ends when the demo's end closes its input.
mkfifo "$face/notify-input"
"${as_user[@]}" env DBUS_SESSION_BUS_ADDRESS="$bus" "$build/tests/fakenotify/ksfakenotify" \
  <"$face/notify-input" >"$face/notifications.log" 2>"$face/ksfakenotify.err" &
pids+=($!)
exec 7>"$face/notify-input"
for _ in $(seq 200); do grep -q '^ready' "$face/notifications.log" && break; sleep 0.05; done
desktop_env=(DISPLAY="$display" XAUTHORITY="$face/Xauthority" DBUS_SESSION_BUS_ADDRESS="$bus" NO_AT_BRIDGE=1)

# The user's desktop shell, a stand-in program named in the setting, and the
# media player the user runs.
cp /bin/sleep "$root/bin/ksdesktop"
cp /bin/sleep "$root/bin/iTunes"
reg 'HKLM\Software\Brackwater\Settings' /v DesktopShells /t REG_MULTI_SZ /d ksdesktop
"${as_user[@]}" env KINSHIELD_ROOT="$root" HOME=/ "${desktop_env[@]}" "$root/bin/ksdesktop" 600 &
desktop=$!
pids+=("$desktop")
"${as_user[@]}" env KINSHIELD_ROOT="$root" HOME=/ "$root/bin/iTunes" 600 &
pids+=($!)
printf '[7] [%05d] [ks9 ] [%-8s] [pts/9       ] [                    ] [0.0.0.0        ] [%s]\n' \
  "$desktop" "$user" "$(date -u +%Y-%m-%dT%H:%M:%S,000000+00:00)" | utmpdump -r >"$root/var/run/utmp" 2>/dev/null
kill "$client" 2>/dev/null || true

"$build/core/service/main/nrvbkwcore/nrvbkwcore" >"$root/nrvbkwcore-road.out" &
nrvbkwcore=$!
pids+=("$nrvbkwcore")
for _ in $(seq 200); do
  [ "$(grep -c 'source-start status=0' "$root/engine-journal.log")" -ge 2 ] && break
  sleep 0.05
done
# The maker's signature keeps the core off the client's own connections;
# the build's test signer stands for the maker here.
"$build/tools/kspipe/kspipe" BKWCore_Filter \
  '<content-filter command="IgnoreAppWithCertificateName" usersid="" argument1="Kinshield Test Code Signing"/>' >/dev/null
echo
echo "== The core runs again; the first question starts $user's ksd, whose login dialog asks on her display;"
echo "   ella types her name and password there (xdotool) and ksd logs her in at the stand-in"
"${as_user[@]}" curl -s --max-time 5 http://plain.example:8080/ok.html >/dev/null 2>&1 || true
xd() { DISPLAY="$display" XAUTHORITY="$face/Xauthority" "$@"; }
# The pictures go beside the GUI tests' ones: the scratch root goes when the
# demo ends. Every window ksd shows is of the class "ksd" but its main
# window (RUV_Class), which has the product's name as its title, as its
# boxes have.
boxes='^(Brackwater )?Kinshield$'
pictures=$build/demo-pictures
mkdir -p "$pictures"
dialog=$(xd ks_find_window 60 '^Log in to ' '^ksd$')
if [ -n "$dialog" ]; then
  # The name field has the focus; a tab leads to the password field, which
  # shows only dots.
  xd xdotool windowfocus --sync "$dialog" type --delay 30 ella
  xd xdotool windowfocus --sync "$dialog" key Tab
  xd xdotool windowfocus --sync "$dialog" type --delay 30 ella-pass
  xd ks_shoot_window "$dialog" "$pictures/login-dialog.png" || true
  xd xdotool windowfocus --sync "$dialog" key Return
  echo "   the dialog as ella filled it in: $pictures/login-dialog.png"
else
  echo "   (no login dialog showed up)"
fi
# The first answers may come before ksd has logged her in.
for _ in $(seq 60); do
  "${as_user[@]}" curl -s --max-time 5 http://plain.example:8080/ok.html 2>/dev/null | grep -q 'ok page' && break
  sleep 0.5
done
echo "== $user asks for http://plain.example:8080/ok.html (no category: allowed)"
"${as_user[@]}" curl -s -i --max-time 5 http://plain.example:8080/ok.html || true
echo
echo
echo "== $user asks for http://news.example:8080/ok.html (category 1, which ella's rules block)"
"${as_user[@]}" curl -s -i --max-time 2 http://news.example:8080/ok.html || true
echo
echo
echo "== $user asks for http://school.example:8080/ok.html (category 1, but ella's override allows it)"
"${as_user[@]}" curl -s -i --max-time 5 http://school.example:8080/ok.html || true
echo
echo
echo "== $user asks for http://plain.example:8080/ok.html?q=poker (the last of ella's 5,000 keywords)"
"${as_user[@]}" curl -s -i --max-time 2 http://plain.example:8080/ok.html?q=poker | head -3 || true
echo

# ksd's own roads, as the stand-in, the registry, the update service and the
# core saw them.
listener=BKWCore_Listener-S-1-22-1-$uid
ask() { "$build/tools/kspipe/kspipe" "$listener" "7!$1~~!" | sed 's/!7~~!$//'; }
ksdlog() { find "$root/var/lib/Brackwater/app-support" "$root/home/$user" -name ksd.log 2>/dev/null | head -1; }
# The downloaded build is offered in a box on ella's display: a box of ksd's
# with the product's name as its title (its tip of the day's window, shown
# at its start, has a title of its own). Other boxes come the same way
# (that the media player's controls are now set): ella answers each with
# its default (Yes for the update) until ksd's log says the update's box
# was answered, and that box's picture is kept.
offered=
for _ in $(seq 5); do
  asked=$(xd ks_find_window 60 "$boxes" '^ksd$')
  [ -n "$asked" ] || break
  xd ks_shoot_window "$asked" "$face/box.png" || continue
  xd xdotool windowfocus --sync "$asked" key Return
  for _ in $(seq 50); do
    grep -q 'PromptInstallUpdate:' <(iconv -f UTF-16LE -t UTF-8 "$(ksdlog)" 2>/dev/null) && offered=yes && break
    sleep 0.1
  done
  if [ -n "$offered" ]; then
    mv -f "$face/box.png" "$pictures/update-box.png"
    break
  fi
done
[ -n "$offered" ] || echo "   (no box offered the update)"
for _ in $(seq 100); do [ -s "$root/update-installed.txt" ] && break; sleep 0.2; done
echo "== The login carried the device's ids:"
grep -o 'hardware_id=[^&]*&software_id=[^&]*' "$road/requests.log" | head -1 | sed 's/^/  /'
echo "== The offered build was downloaded, its MD5 checked, and the update service ran it:"
echo "  UpdateFile: $("$build/tools/ksreg/ksreg" query 'HKLM\Software\Brackwater\Updates' /v UpdateFile 2>/dev/null | awk '/UpdateFile/ {print $NF}')"
if [ -s "$root/update-installed.txt" ]; then
  sed 's/^/  ran as: /' "$root/update-installed.txt"
else
  echo "  (not run; the update service said:)"; sed 's/^/  /' "$root/refreshd.err"
fi
# The log viewer that ella opens from her tray shows her own day: the pages
# above, decided by her ksd.
echo "== ella opens her usage logs: $(ask PX:logview)"
viewer=$(xd ks_find_window 60 'Usage Logs$' '^ksd$')
if [ -n "$viewer" ]; then
  # The report is the page on the right of the window's controls.
  xd ks_shoot_window "$viewer" "$pictures/log-viewer.png" +300+0 || true
  echo "   the log viewer with ella's day: $pictures/log-viewer.png"
else
  echo "   (no log viewer showed up)"
fi
echo "== The summary report's schedule, written through the core into the member's own key:"
schedule() { "$build/tools/ksreg/ksreg" query "HKLM\\Software\\Brackwater\\Members\\S-1-22-1-$uid" 2>/dev/null \
  | grep -E 'EmailReportFrequency|NextReportTime' | sed 's/^ */  /' || true; }
for _ in $(seq 100); do [ "$(schedule | wc -l)" -ge 2 ] && break; sleep 0.2; done
schedule
echo "== A forced logout tells the truth: $(ask PX:forcelogout), client state $(ask PX:getclientstate), PX:login $(ask PX:login)"
echo "== A later login at the start screen brings ella back (no restart): $(ask "PX:metrologin ella$(printf '\303\277')ella-pass$(printf '\303\277')false")"
"${as_user[@]}" curl -s --max-time 5 http://plain.example:8080/ok.html || true
echo "  client state $(ask PX:getclientstate)"
echo "== The secure logout forgets the remembered login: $(ask PX:forcelogoutsecure), remembered $(ask PX:queryautologin);"
echo "   a start-screen login that asks to be remembered: $(ask "PX:metrologin ella$(printf '\303\277')ella-pass$(printf '\303\277')true"), remembered $(ask PX:queryautologin)"
echo "== ella asks how much time she has left; ksd shows it as a desktop notification, as the notification service received it:"
ask PX:timecheck >/dev/null
for _ in $(seq 200); do grep -q '^notify' "$face/notifications.log" && break; sleep 0.05; done
note=$(grep -m1 '^notify' "$face/notifications.log" || true)
echo "$note" | awk -F'\t' '{ print "  application: " $2 "\n  title: " $3 "\n  text: " $4 "\n  desktop entry: " $5 }'
# The notification drawn as the service recorded it (% is ImageMagick's escape).
title=$(echo "$note" | cut -f3 | sed 's/%/%%/g'); text=$(echo "$note" | cut -f4 | sed 's/%/%%/g')
font=$(fc-match -f '%{file}' sans)
convert -size 560x96 xc:'#303030' -font "$font" -fill white -pointsize 17 -annotate +18+34 "$title" \
  -fill '#dddddd' -pointsize 14 -annotate +18+68 "$text" "$pictures/notification.png"
echo "== The client's orders the core carried out:"
grep -aoE 'Request from client\. (RefreshUserData|KillConnections|BlockConnectionsByProcessId|UpdateClientState)' \
  "$root/var/lib/Brackwater/app-support/"*.log 2>/dev/null | sed 's/^.*Request from client\. //' | sort | uniq -c | sed 's/^/  /'
echo "== ella's time as it runs, kept for the case her client is killed: TimeUsage\\ella = $(
  "$build/tools/ksreg/ksreg" query 'HKLM\Software\Brackwater\TimeUsage' /v ella 2>/dev/null | awk '/ella/ {print $NF}')"
echo
echo "== What ksd answered the core (its main log)"
iconv -f UTF-16LE -t UTF-8 "$(ksdlog)" 2>/dev/null \
  | grep -E 'AutoLogin|GetComms|Request [0-9]+!.*http|Response [NY] |ShowNote|PromptInstallUpdate' | sed 's/^/  /' | head -30
for proc in /proc/[0-9]*; do
  [ "$(readlink "$proc/exe" 2>/dev/null)" = "$root/opt/kinshield/ksd" ] && kill -TERM "${proc#/proc/}" 2>/dev/null
done
for _ in $(seq 100); do grep -q 'Application stop' <(iconv -f UTF-16LE -t UTF-8 "$(ksdlog)" 2>/dev/null) && break; sleep 0.1; done
echo "== ksd stopped; the time ella used went to the service on the way out:"
awk -F'\t' '$2 == "timebank" { print "  " $2 ": " $5 }' "$road/requests.log" | tail -2
kill -TERM "$nrvbkwcore"
wait "$nrvbkwcore" && echo "== The core service stopped"
echo "== Started again with the core gone, $user's ksd says so in a box on her display"
"${as_user[@]}" env KINSHIELD_ROOT="$root" HOME=/ "${desktop_env[@]}" "$root/opt/kinshield/ksd" >"$face/ksd-box.out" 2>&1 &
boxed=$!
box=$(xd ks_find_window 60 "$boxes" '^ksd$')
if [ -n "$box" ]; then
  # The box is found once it is mapped, before it has painted: the picture
  # waits for it.
  xd ks_shoot_window "$box" "$pictures/message-box.png" || true
  # The window first found may not be the one that stays: each try answers
  # the box shown at that moment.
  for _ in $(seq 10); do
    kill -0 "$boxed" 2>/dev/null || break
    for shown in $(DISPLAY="$display" XAUTHORITY="$face/Xauthority" xdotool search --onlyvisible --name "$boxes"); do
      DISPLAY="$display" XAUTHORITY="$face/Xauthority" xdotool windowfocus --sync "$shown" key Return 2>/dev/null || true
    done
    sleep 1
  done
fi
wait "$boxed" || echo "  ksd ended its start (exit status $?) once the box was answered"
{ iconv -f UTF-16LE -t UTF-8 "$(ksdlog)" 2>/dev/null | grep -E 'Failed to connect to filtering service' \
  | tail -1 | sed 's/^/  /'; } || true
echo
echo "== ella's pages in today's usage log, added by her own ksd (the folder and files are root's and the group"
echo "   kinshield's, which only the client the core started has: ella's own programs cannot read them)"
(cd "$root/var/lib/Brackwater" && ls -ld app-support) | sed 's/^/  /'
ls -l "$root/var/lib/Brackwater/app-support" | grep ' bkw-' | sed 's/^/  /'
"${as_user[@]}" cat "$root/var/lib/Brackwater/app-support/"bkw-*.log >/dev/null 2>&1 \
  && echo "  (ella's own cat read them!)" || echo "  ella's own cat: refused"
"$build/tools/ksreport/ksreport" --user ella --from "$today" --to "$today" --xml "$root/report-ella.xml" 2>/dev/null
grep -o 'http://[a-z.]*:8080/ok.html' "$root/report-ella.xml" | sort -u | sed 's/^/  /' || true
