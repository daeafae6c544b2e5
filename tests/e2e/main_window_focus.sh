#!/usr/bin/env bash
# Where the cursor is while logged out, in the real program under an X server (run it inside
# xvfb-run): the first show puts it into the ID edit; coming back from another program, or from
# the box that refuses a password, leaves it where the member put it. The member types a login
# the way one would, without clicking, and the service must see it.
#
#   main_window_focus.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 fake=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
wait_for_log() { # pattern, seconds
    wait_for "$2" "the service to see: $1" grep -q "$1" "$out/fake.log"
}
title='^TUVO v 0\.9x$'
windows_titled() { xdotool search --onlyvisible --name "$title" | wc -l; }
# Counted anew on each call, so wait_for asks again on every try.
titled_at_least() { (($(windows_titled) >= $1)); }
titled_exactly() { (($(windows_titled) == $1)); }
on_fail() { cat "$out/fake.log" >&2 || true; }

# A window manager, as on a member's desktop: it moves the focus between programs and gives the
# window back when its box closes.
start_window_manager

port_taken "$port" && fail "port $port is already taken"
"$fake" --port "$port" --id tester --password secret >"$out/fake.log" 2>&1 &
pids+=($!)
wait_for_log "listening" 10

"$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
window=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) || fail "no main window"
sleep 1

# The first show: the cursor is in the ID edit.
xdotool type --delay 30 'tester'
xdotool key Tab

# Over to another program and back, as Alt+Tab would.
xmessage -geometry +700+300 'another program' >/dev/null 2>&1 &
pids+=($!)
other=$(timeout 10 xdotool search --sync --onlyvisible --name '^xmessage$' | head -1) || fail "no other window"
xdotool windowactivate --sync "$other"
sleep 0.5
xdotool windowactivate --sync "$window"
sleep 0.5
shot back-from-other-program

# Still in the password edit: a wrong password goes out and is refused with a real box.
xdotool type --delay 30 'wrong'
xdotool key Return
wait_for_log "GET /tuvo/module-login.php" 10
wait_for 10 "the refusal box" titled_at_least 2
sleep 0.5
shot refusal-box
xdotool key Return
wait_for 10 "the refusal box to close" titled_exactly 1
sleep 0.5

# The box is gone and the cursor waits in the emptied password edit.
xdotool type --delay 30 'secret'
xdotool key Return
wait_for_log "GET /tuvo/module-list.php" 15
shot logged-in
echo "focus checks passed; screenshots in $out"
