#!/usr/bin/env bash
# Smoke test of the real program under an X server (run it inside xvfb-run): starts a tray host,
# tuvo-fake-service on the program's compiled-in port and tuvo itself, logs in by typing, and
# takes screenshots of the window logged out and logged in, and opens each listed memo.
#
#   main_window_smoke.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 fake=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
wait_for_log() { # pattern, seconds
    wait_for "$2" "the service to see: $1" grep -q "$1" "$out/fake.log"
}

port_taken "$port" && fail "port $port is already taken"
"$fake" --port "$port" --id tester --password secret >"$out/fake.log" 2>&1 &
pids+=($!)
wait_for_log "listening" 10

"$tuvo" >"$out/tuvo.log" 2>&1 &
tuvo_pid=$!
pids+=($tuvo_pid)
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' | head -1) ||
    fail "no main window"
sleep 1
import -window root "$out/logged-out.png"

# A second start ends at once, silently, leaving the first alone.
timeout 10 "$tuvo" || fail "a second start did not end cleanly"
kill -0 "$tuvo_pid" || fail "the first tuvo is gone"

# The ID edit sits at 48,224 below the menu bar; click into it, type, Tab to the password, Enter.
xdotool mousemove --window "$window" 90 257 click 1
sleep 0.3
xdotool type --delay 30 'tester'
xdotool key Tab
xdotool type --delay 30 'secret'
xdotool key Return

wait_for_log "GET /tuvo/module-list.php" 15
for page in ad notice link; do wait_for_log "GET /tuvo/$page.php" 60; done
grep -q "GET /tuvo/module-login.php" "$out/fake.log" || fail "no login request"
sleep 3
import -window root "$out/logged-in.png"

# The memo page, with the fake service's three memos. The browser panes made the window anew
# (it draws with OpenGL now): look it up again.
window=$(main_window) || fail "main window gone"
xdotool mousemove --window "$window" 75 261 click 1
sleep 0.5
import -window root "$out/memo-tab.png"

# Each of the list's three rows opens the pad of one of the fake service's memos (keys 101-103),
# reached by keyboard from the first row: Down to the row, the context menu's 열기.
pad_title='^투보 - \[[0-9]+\]$'
keys=()
for row in 0 1 2; do
    xdotool mousemove --window "$window" 60 70 click 1
    for ((down = 0; down < row; down++)); do xdotool key Down; done
    xdotool key Menu
    sleep 0.3
    xdotool key Down Return
    wait_for 10 "the pad of row $row" window_named "$pad_title"
    pad=$(xdotool search --onlyvisible --name "$pad_title" | head -1)
    keys+=("$(xdotool getwindowname "$pad" | sed 's/.*\[\([0-9]*\)\]$/\1/')")
    xdotool mousemove --window "$pad" 130 150 click 1 key Escape
    wait_for 10 "the pad of row $row to close" bash -c "! xdotool search --onlyvisible --name '$pad_title'"
done
listed=$(printf '%s\n' "${keys[@]}" | sort | tr '\n' ' ')
[[ $listed == "101 102 103 " ]] || fail "the list's rows opened memos ${keys[*]}, not 101 102 103"

kill -0 "$tuvo_pid" || fail "tuvo ended"
# The program's output holds its own messages only, not the browser engine's start-up report.
for noise in qt.webenginecontext "Init Parameters" "GL Type" "Cannot create platform OpenGL context" \
    "No suitable graphics backend"; do
    if grep -q "$noise" "$out/tuvo.log"; then
        fail "the engine's noise is in tuvo's output: $noise"
    fi
done
echo "screenshots in $out"
