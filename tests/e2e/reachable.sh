#!/usr/bin/env bash
# The window stays within reach on desktops with and without a tray host, under a real window
# manager (run it inside xvfb-run). One row a desktop:
#   tray     close hides the window; a second start brings it back, mapped and active
#   no tray  close minimises it; a second start brings it back; 접속 holds 끝내기, which quits
#   lost     close hides it; the tray host ends; the window comes back by itself within 5 s (tuvo
#            looks for its tray once a second; the rest is room for a loaded machine)
#
#   reachable.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 fake=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
trayer_pid=${pids[-1]} # common.sh started a tray host last
title='^TUVO v 0\.9x$'
listed() { wmctrl -l | grep -q "TUVO v 0.9x"; }
mapped() { xwininfo -id "$1" | grep -q "Map State: IsViewable"; }
minimised() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
hidden() { ! mapped "$1" && ! listed; }
shown() { mapped "$1" && ! minimised "$1" && listed; }
active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }

# Like wait_for, with a bound on the time itself, taken from before the first try: a check that
# started before the bound and holds counts.
within_ms() { # milliseconds, what is awaited, command...
    local bound=$1 what=$2 start now
    shift 2
    start=$(date +%s%N)
    while :; do
        now=$(date +%s%N)
        if "$@" >/dev/null 2>&1; then
            echo "$what: $(((now - start) / 1000000)) ms"
            return 0
        fi
        ((now - start <= bound * 1000000)) || fail "not within $bound ms: $what"
        sleep 0.05
    done
}

start_window_manager

start_tuvo() {
    "$tuvo" >>"$out/tuvo.log" 2>&1 &
    tuvo_pid=$!
    pids+=($tuvo_pid)
    window=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) || fail "no main window"
    # Mapped is not yet managed: wmctrl closes only what the window manager lists.
    wait_for 10 "the window manager to list the window" listed
    sleep 1
}
close_window() { wmctrl -c "TUVO v 0.9x"; }
second_start() { timeout 10 "$tuvo" || fail "a second start did not end cleanly"; }

# Row: tray.
start_tuvo
close_window
wait_for 10 "tray: the window to hide" hidden "$window"
second_start
wait_for 10 "tray: a second start to bring the window back" shown "$window"
wait_for 10 "tray: the window to be active" active "$window"
shot tray-back

# Row: lost. Hidden in the tray, then the tray host ends.
close_window
wait_for 10 "lost: the window to hide" hidden "$window"
kill "$trayer_pid"
within_ms 5000 "lost: the window back within 5 s of the tray's end" shown "$window"
shot lost-back

# Row: no tray (the host is gone now).
close_window
wait_for 10 "no tray: the window to minimise" minimised "$window"
listed || fail "no tray: the minimised window left the window list"
second_start
wait_for 10 "no tray: a second start to bring the window back" shown "$window"
# 접속 holds 끝내기 as its last item: open the menu by its title and click the item at its foot.
timeout 10 xdotool windowactivate --sync "$window" || fail "no tray: could not bring the window forward"
xdotool mousemove --window "$window" 18 10 click 1
menu_window() { xdotool search --onlyvisible --pid "$tuvo_pid" | grep -vx "$window" | tail -1; }
menu_open() { menu_window | grep -q .; }
wait_for 5 "no tray: 접속 to open" menu_open
menu=$(menu_window)
shot no-tray-menu
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove $((X + 40)) $((Y + HEIGHT - 10)) click 1
wait_for 10 "no tray: 끝내기 in 접속 to end tuvo" bash -c "! kill -0 $tuvo_pid 2>/dev/null"
# A crash ends it too: only a normal quit exits with 0.
status=0
wait "$tuvo_pid" || status=$?
[ "$status" = 0 ] || fail "no tray: tuvo ended with status $status after 끝내기, not 0"
echo "the window stayed within reach in every row; screenshots in $out"
