#!/usr/bin/env bash
# tuvo by keyboard alone, under a real window manager (run it inside xvfb-run), against the real
# tuvo-service: log in, a new memo through the menus (Alt and the arrows), type it, recolour it
# (Ctrl+L), store and close it (Ctrl+W), back in the list open it with Return, close it with
# Escape, log out through the menus. No mouse event is sent.
#
#   keyboard.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
}
log_has() { grep -q "$1" "$out/service.log"; }
title='^TUVO v 0\.9x$'
new_pad='^투보 - \[0\]$'

start_window_manager

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
curl -sf -o /dev/null --data-urlencode "ID=keys.member" --data-urlencode "PW=password1" \
    --data-urlencode "PW2=password1" "http://127.0.0.1:$port/login/join.php" || fail "sign-up refused"

"$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
main=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) || fail "no main window"
sleep 1
width() { xdotool getwindowgeometry --shell "$main" | sed -n 's/^WIDTH=//p'; }
fixed_size() { # the size hints' minimum and maximum are the same, and not zero
    local hints min max
    hints=$(xprop -id "$main" WM_NORMAL_HINTS)
    min=$(sed -n 's/.*program specified minimum size: //p' <<<"$hints")
    max=$(sed -n 's/.*program specified maximum size: //p' <<<"$hints")
    [ -n "$min" ] && [ "$min" = "$max" ] && [ "$min" != "0 by 0" ]
}
logged_out_width=$(width)
fixed_size || fail "logged out, the window does not keep its designed size: $(xprop -id "$main" WM_NORMAL_HINTS)"

# The first show puts the cursor into the ID edit.
xdotool type --delay 30 'keys.member'
xdotool key Tab
xdotool type --delay 30 'password1'
xdotool key Return
wait_for 20 "the list after the login" log_has "GET /tuvo/module-list.php 200 "
sleep 2
shot 1-logged-in

# 메모 → 메모하기: Alt takes the menu bar, Right goes to 메모, Down opens it on its first item.
xdotool key alt
sleep 0.3
xdotool key Right Down
sleep 0.3
shot 2-memo-menu
xdotool key Return
wait_for 10 "a new pad" window_named "$new_pad"
pad=$(xdotool search --onlyvisible --name "$new_pad" | head -1)
wait_for 10 "the new pad to take the keyboard" bash -c "[ \"\$(xdotool getactivewindow)\" = $pad ]"
sleep 0.5
xdotool type --delay 40 'keys only'
xdotool key Tab
xdotool type --delay 40 'typed, recoloured, stored'
xdotool key ctrl+l
sleep 0.2
shot 3-pad-recoloured
xdotool key ctrl+w
wait_for 15 "the store" log_has "POST /tuvo/module-write.php 200 "
wait_for 10 "the pad to close" bash -c "! xdotool search --onlyvisible --name '$new_pad'"
[ "$(sql "SELECT count(*) FROM memos WHERE CAST(title AS TEXT) = 'keys only' AND color = 2")" = 1 ] ||
    fail "the memo is not stored with the title typed and the colour chosen: $(sql 'SELECT mkey, CAST(title AS TEXT), color FROM memos')"
key=$(sql 'SELECT mkey FROM memos')

# Back in the main window the cursor is where it was, on the page tabs (a login leaves it there):
# Right takes the 메모 page, Tab its list; Return opens the memo, Escape closes it.
wait_for 10 "the main window to be active again" bash -c "[ \"\$(xdotool getactivewindow)\" = $main ]"
sleep 0.5
xdotool key Right
sleep 0.3
xdotool key Tab
sleep 0.3
xdotool key Down Return
wait_for 10 "the memo's pad, opened with Return" window_named "^투보 - \\[$key\\]\$"
sleep 1
shot 4-reopened
xdotool key Escape
wait_for 10 "the reopened pad to close" bash -c "! xdotool search --onlyvisible --name '^투보 - \\[$key\\]\$'"

# Logged in, the window takes any size; logged out it keeps its designed one (its minimum and
# maximum sizes are the same). Widened first, so that only the logout brings both back.
wait_for 10 "the main window to be active again" bash -c "[ \"\$(xdotool getactivewindow)\" = $main ]"
fixed_size && fail "logged in, the window still keeps its designed size"
xdotool windowsize "$main" $((logged_out_width + 160)) 500
widened() { [ "$(width)" = $((logged_out_width + 160)) ]; }
wait_for 10 "the window to widen" widened
timeout 10 xdotool windowactivate --sync "$main" || fail "could not bring the main window forward"

# 접속 → 로그아웃: the third item that can be taken (신규가입, 자기정보변경, 로그아웃).
xdotool key alt
sleep 0.3
xdotool key Down
sleep 0.3
xdotool key Down Down Return
logged_out() { [ "$(width)" = "$logged_out_width" ] && fixed_size; }
wait_for 10 "the login panel again after 로그아웃" logged_out
shot 5-logged-out
echo "tuvo went through by keyboard alone; screenshots in $out"
