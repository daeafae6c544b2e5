#!/usr/bin/env bash
# What a screen reader finds in tuvo, read on a real AT-SPI bus under an X server (run it inside
# xvfb-run): the tree is dumped logged out, logged in and with a pad open, each against a table of
# role, name and actions (accessibility.py); then the pad is closed through its 닫기 link's action.
# tuvo talks to the fake service on PORT through the member's settings file.
#
#   accessibility.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
# A session bus of its own, so the accessibility bus never meets the desktop's.
if [ -z "${TUVO_A11Y_SESSION:-}" ]; then
    TUVO_A11Y_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
tuvo=$1 fake=$2 port=$3 out=$4
checker=$(dirname "$0")/accessibility.py

source "$(dirname "$0")/common.sh"
on_fail() {
    echo "--- tuvo" >&2
    cat "$out/tuvo.log" >&2 || true
}
use_service_port "$port"

start_window_manager
start_accessibility_bus

port_taken "$port" && fail "port $port is already taken"
"$fake" --port "$port" --id tester --password secret >"$out/fake.log" 2>&1 &
pids+=($!)
wait_for 10 "the fake service" grep -q listening "$out/fake.log"

# The bridge registers the program's tree, and a window's parts, a little after they show: a state
# is checked until its table holds, then its faults are shown.
check_tree() { # state
    for _ in $(seq 20); do
        "$checker" dump "$1" "$out" 2>/dev/null && return 0
        sleep 0.5
    done
    "$checker" dump "$1" "$out" || fail "$1: the faults above; the tree is in $out/$1.txt"
}

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' >/dev/null || fail "no main window"
check_tree logged-out
shot logged-out

# Logged in through the tree alone: the edits' text set, 접속 pressed.
"$checker" login tester secret || fail "could not log in through the tree"
wait_for 20 "the memo list" grep -q "GET /tuvo/module-list.php" "$out/fake.log"
for page in ad notice link; do wait_for 60 "the $page pane" grep -q "GET /tuvo/$page.php" "$out/fake.log"; done
check_tree logged-in
shot logged-in

# A memo's pad, opened by keyboard from the list's first row.
window=$(main_window) || fail "main window gone"
xdotool mousemove --window "$window" 75 261 click 1
sleep 0.5
xdotool mousemove --window "$window" 60 70 click 1 key Return
pad_title='^투보 - \[[0-9]+\]$'
wait_for 10 "a pad" window_named "$pad_title"
# Named for assistive technology by its memo's title, the first row's.
pad=장보기
check_tree pad-open
shot pad-open

# 닫기's action closes the pad, as its click does.
"$checker" press link 닫기 || fail "no way to press 닫기"
wait_for 10 "the pad to close through its action" bash -c "! xdotool search --onlyvisible --name '$pad_title'"
"$checker" gone "$pad" || fail "the closed pad is still on the bus"
echo "trees in $out: logged-out.txt logged-in.txt pad-open.txt"
