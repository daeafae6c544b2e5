#!/usr/bin/env bash
# End to end under an X server with openbox (run it inside xvfb-run, 1280x800): pads stay where the
# member left them.
#   1. A memo's pad moved and resized, closed and opened again: same place and size.
#   2. SIGTERM (as the desktop sends at log out) with two pads open, one changed: tuvo ends with
#      status 0, the change is stored, and at the next start and login both pads are back where
#      they were, without a click.
#   3. Under a smaller screen (an X server of its own, 800x500, the same state folder) the moved pad
#      opens wholly on it, at its size.
#
#   pads_on_desktop.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

# Step 3 runs here, in the smaller X server.
if [ -n "${PADS_SMALL_SCREEN:-}" ]; then
    out=$out/small-screen
    source "$(dirname "$0")/common.sh"
    export XDG_STATE_HOME=$PADS_SMALL_SCREEN
    start_window_manager
    pad_at() { # title: x y w h of the visible pad
        local id
        id=$(xdotool search --onlyvisible --name "$1" | head -1)
        [ -n "$id" ] || return 1
        xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
            /Width/ {w=$2} /Height/ {h=$2} END {print x+0, y+0, w+0, h+0}'
    }
    start_and_log_in tuvo-small e2e.member password1
    sleep 2
    main=$(main_window)
    title="^투보 - \\[$PADS_KEY\\]\$"
    for _ in 1 2 3; do
        xdotool mousemove --window "$main" 75 261 click 1
        sleep 0.5
        xdotool mousemove --window "$main" 60 70 click 1
        sleep 0.3
        xdotool key Return
        wait_for_pad() { for _ in $(seq 50); do window_named "$title" && return 0; sleep 0.1; done; return 1; }
        wait_for_pad && break
    done
    window_named "$title" || fail "no pad for the moved memo"
    sleep 1
    read -r x y w h < <(pad_at "$title")
    shot placed
    echo "on 800x500: the pad at $x,$y, ${w}x$h"
    ((w == 300 && h == 260)) || fail "the pad is ${w}x$h, not 300x260"
    ((x >= 0 && y >= 0 && x + w <= 800 && y + h <= 500)) || fail "the pad at $x,$y lies partly off the 800x500 screen"
    exit 0
fi

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
    cat "$out"/tuvo*.log >&2 || true
}
start_window_manager
port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
base="http://127.0.0.1:$port"

# Two memos, stored by another device: "second" is the newer, the list's first row.
sign_up_and_log_in "$base" e2e.member password1
store() { # key title text
    printf 'ID=e2e.member&COL=2&IDKEY=%s&PASS=%s&MKEY=%s&TITLE=%s&CONTENTS=%s\r\n' "$idkey" "$secret" "$1" "$2" "$3" |
        curl -sf -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "$base/tuvo/module-write.php"
}
[ "$(store 0 first one)" = "[OK]" ] && [ "$(store 0 second two)" = "[OK]" ] || fail "the memos were refused"
first=$(sql "SELECT mkey FROM memos WHERE CAST(title AS TEXT) = 'first'")
second=$(sql "SELECT mkey FROM memos WHERE CAST(title AS TEXT) = 'second'")
[ -n "$first" ] && [ -n "$second" ] || fail "the memos are not in the database"
first_title="^투보 - \\[$first\\]\$" second_title="^투보 - \\[$second\\]\$"

pad_id() { xdotool search --onlyvisible --name "$1" | head -1; }
pad_at() { # title: x y w h of the visible pad
    local id
    id=$(pad_id "$1")
    [ -n "$id" ] || return 1
    xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2}
        /Width/ {w=$2} /Height/ {h=$2} END {print x+0, y+0, w+0, h+0}'
}
pad_is_at() { [ "$(pad_at "$1")" = "$2" ]; }
# Opens the memo of the list's row (0 or 1, 16 pixels apart) in its pad, as a member does: the 메모
# tab, the row, Return. A loaded machine may take the click before the tab is up: tried again.
open_row() { # row title
    local main
    main=$(main_window)
    for _ in 1 2 3; do
        xdotool mousemove --window "$main" 75 261 click 1
        sleep 0.5
        xdotool mousemove --window "$main" 60 $((70 + 16 * $1)) click 1
        sleep 0.3
        xdotool key Return
        for _ in $(seq 50); do
            window_named "$2" && { sleep 1; return 0; }
            sleep 0.1
        done
    done
    fail "no pad for the list's row $1"
}
place() { # title x y w h
    local id
    id=$(pad_id "$1")
    xdotool windowmove "$id" "$2" "$3"
    xdotool windowsize "$id" "$4" "$5"
    wait_for 10 "the pad moved to $2,$3 ${4}x$5" pad_is_at "$1" "$2 $3 $4 $5"
}
close_pad() { # title
    local id
    id=$(pad_id "$1")
    xdotool mousemove --window "$id" 130 150 click 1
    xdotool key Escape
    wait_for 10 "the pad closed" bash -c "! xdotool search --onlyvisible --name '$1'"
}
count_of() { [ "$(grep -c "$1" "$out/service.log" || true)" -ge "$2" ]; }

start_and_log_in tuvo-1 e2e.member password1
wait_for 20 "the list" count_of module-list.php 1
sleep 1

# 1. Moved and resized, closed, opened again: where it was left.
open_row 1 "$first_title"
place "$first_title" 700 400 320 300
shot 1-moved
close_pad "$first_title"
open_row 1 "$first_title"
pad_is_at "$first_title" "700 400 320 300" || fail "reopened at $(pad_at "$first_title"), not where it was left"
shot 2-reopened

# 2. A second pad, moved and changed; then the desktop ends the program.
open_row 0 "$second_title"
place "$second_title" 900 450 300 260
xdotool mousemove --window "$(pad_id "$second_title")" 130 150 click 1
xdotool key ctrl+End
type_text 40 ' 바뀜'
sleep 1
shot 3-two-pads
kill -TERM "$tuvo_pid"
status=0
wait "$tuvo_pid" || status=$?
((status == 0)) || fail "tuvo ended with status $status on SIGTERM"
[ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $second")" = "$(cp949_hex 'two 바뀜')" ] ||
    fail "the changed pad was not stored at the end"
[ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $first")" = "$(cp949_hex 'one')" ] || fail "the unchanged memo changed"

start_and_log_in tuvo-2 e2e.member password1
wait_for 20 "the first pad back" window_named "$first_title"
wait_for 20 "the second pad back" window_named "$second_title"
wait_for 10 "the first pad where it was" pad_is_at "$first_title" "700 400 320 300"
wait_for 10 "the second pad where it was" pad_is_at "$second_title" "900 450 300 260"
shot 4-back
close_pad "$first_title"
close_pad "$second_title"
kill -TERM "$tuvo_pid"
wait "$tuvo_pid" || fail "tuvo did not end well with no pad open"

# 3. A smaller screen: the second memo (now the list's first row) opens wholly on it.
PADS_SMALL_SCREEN=$XDG_STATE_HOME PADS_KEY=$second xvfb-run -a -s "-noreset -screen 0 800x500x24" \
    "$0" "$tuvo" "$service" "$port" "$out" || fail "on the smaller screen"
echo "pads stayed where they were left; screenshots in $out"
