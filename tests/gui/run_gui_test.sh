#!/usr/bin/env bash
# Runs one GUI test program on a virtual display of its own and a session
# bus of its own: dbus-run-session around xvfb-run, as CI runs them (as
# root, never skipped). Each run gets its own XDG folders under the build
# folder so nothing is written under the real home. Screenshots go to
# KS_GUI_SHOTS (the build folder's gui-shots).
#   run_gui_test.sh <scratch folder> <test program> [arguments...]
set -euo pipefail
scratch=$1
shift
mkdir -p "$scratch/cache" "$scratch/data" "$scratch/config" "$scratch/shots"
export XDG_CACHE_HOME=$scratch/cache XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config
export KS_GUI_SHOTS=${KS_GUI_SHOTS:-$scratch/shots}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
# WebKit draws on the CPU: less memory, and pictures that show at once.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# GTK's font caches live until exit; the sanitizer's leak check is told so.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(dirname "$0")/ubsan.supp:print_stacktrace=1"
# "-r": no key auto-repeat. The tests press keys with xdotool, which sends
# the press and the release apart; on a loaded machine the release can come
# more than the server's repeat delay (660 ms) later, and the display then
# types the key again (a second Tab moves the focus to a button, a second
# Return answers the next dialog).
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -r" "$@"
