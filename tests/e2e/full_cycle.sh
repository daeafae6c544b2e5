#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): the real tuvo against the real
# tuvo-service. A member signs up on the service's page, logs in through the login panel, writes a
# memo in a new pad, finds it in the list, reopens it, edits it and changes its colour, and deletes
# it; after each step the service's database must hold exactly what the member did.
#
#   full_cycle.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
}
log_has() { grep -q "$1" "$out/service.log"; }

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"

# Sign up on the service's own page, as a browser would post its form.
curl -sf -o "$out/join.html" --data-urlencode "ID=e2e.member" --data-urlencode "PW=비밀번호1" \
    --data-urlencode "PW2=비밀번호1" "http://127.0.0.1:$port/login/join.php" || fail "sign-up refused"
[ "$(sql 'SELECT count(*) FROM members')" = 1 ] || fail "sign-up left no member"

# Log in through the login panel.
start_and_log_in tuvo e2e.member '비밀번호1'
wait_for 20 "the list request" log_has "module-list.php"
sleep 2
shot 1-logged-in

# A new memo: the Memo_Button, then a pad titled for the key 0.
main=$(main_window)
xdotool mousemove --window "$main" 33 40 click 1
wait_for 10 "a new pad" window_named '^투보 - \[0\]$'
pad=$(xdotool search --onlyvisible --name '^투보 - \[0\]$' | head -1)
sleep 0.5
xdotool mousemove --window "$pad" 120 15 click 1 # the title edit
type_text 40 '장보기 목록'
xdotool mousemove --window "$pad" 130 150 click 1 # the text area
type_text 40 '우유'
xdotool key Return
type_text 40 '빵 2개'
sleep 0.3
shot 2-new-pad
xdotool key Escape
wait_for 10 "the new memo stored" memo_count_is 1
[ "$(sql 'SELECT hex(title) FROM memos')" = "$(cp949_hex '장보기 목록')" ] || fail "title stored wrong"
[ "$(sql 'SELECT hex(body) FROM memos')" = "$(cp949_hex $'우유\r\n빵 2개')" ] || fail "text stored wrong"
[ "$(sql 'SELECT color FROM memos')" = 1 ] || fail "a new memo's colour is not 1"
key=$(sql 'SELECT mkey FROM memos')

# The list shows it: open the memo tab and double-click the first row.
main=$(main_window)
xdotool mousemove --window "$main" 75 261 click 1
sleep 0.5
shot 3-list
xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
wait_for 10 "the memo's pad" window_named "^투보 - \\[$key\\]\$"
pad=$(xdotool search --onlyvisible --name "^투보 - \\[$key\\]\$" | head -1)
wait_for 10 "the read request" log_has "module-read.php"
# Pads land at random places; keep this one off the main window's buttons.
xdotool windowmove "$pad" 290 226
sleep 1
shot 4-reopened

# Change the colour (the chip) and add a line to the text.
xdotool mousemove --window "$pad" 212 15 click 1
xdotool mousemove --window "$pad" 130 150 click 1
xdotool key ctrl+End Return
type_text 40 '달걀'
sleep 0.3
shot 5-edited

# A second pad beside it: a new memo, written and then emptied again, which stores nothing.
xdotool mousemove --window "$main" 33 40 click 1
wait_for 10 "a second pad" window_named '^투보 - \[0\]$'
second=$(xdotool search --onlyvisible --name '^투보 - \[0\]$' | head -1)
sleep 0.5
xdotool windowmove "$second" 765 226
sleep 0.3
xdotool mousemove --window "$second" 120 15 click 1
type_text 40 '오늘 할 일'
xdotool mousemove --window "$second" 130 150 click 1
type_text 40 '투보로 메모하기'
xdotool key Return
type_text 40 '색깔 바꿔 보기'
sleep 0.5
import -window root -crop 760x340+280+210 "$out/main-window-with-pads.png"
xdotool key ctrl+a BackSpace
xdotool mousemove --window "$second" 120 15 click 1
xdotool key ctrl+a BackSpace Escape
wait_for 10 "the emptied pad to close" bash -c "! xdotool search --onlyvisible --name '^투보 - \[0\]\$'"
sleep 0.5
memo_count_is 1 || fail "an emptied pad was stored"
[ "$(grep -c 'module-write.php' "$out/service.log")" = 1 ] || fail "an emptied pad sent a store"

xdotool mousemove --window "$pad" 130 150 click 1
xdotool key Escape
wait_for 10 "the edit stored" bash -c "[ \"\$(sqlite3 -readonly '$db' 'SELECT color FROM memos')\" = 2 ]"
[ "$(sql 'SELECT hex(body) FROM memos')" = "$(cp949_hex $'우유\r\n빵 2개\r\n달걀')" ] || fail "edit stored wrong"
[ "$(sql 'SELECT hex(title) FROM memos')" = "$(cp949_hex '장보기 목록')" ] || fail "title changed by the edit"
memo_count_is 1 || fail "the edit made a second memo"

# Delete it from the list's menu: select the row, right button, the second item ("삭제").
sleep 1
main=$(main_window)
xdotool mousemove --window "$main" 60 70 click 1
sleep 0.3
xdotool click 3
sleep 0.5
shot 6-list-menu
xdotool key Down Down Return
wait_for 10 "the memo deleted" memo_count_is 0
sleep 1
shot 7-deleted

# Nothing else was stored: one member, no memo.
[ "$(sql 'SELECT count(*) FROM members')" = 1 ] || fail "members changed"
memo_count_is 0 || fail "memos left behind"
echo "screenshots in $out"
