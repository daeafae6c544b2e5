#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): two tuvo programs, each with its own
# state, runtime and settings folders (two machines of one member), against the real tuvo-service.
#   1. Both edit one memo; the second to close is asked and keeps both (the default).
#   2. Both edit the newest memo; the second goes back to its pad, and after a third change on the
#      other machine overwrites it.
#   3. The service stops: the first program reads the memo from its copy, changes it and closes
#      it (kept for later); it is killed with kill -9 and started again while the service is still
#      down (a login from the copy, whose list and connection line are read as a screen reader
#      reads them); the service comes back and the change arrives by itself, once.
#
#   two_devices_offline.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
# A session bus of its own, so the accessibility bus never meets the desktop's.
if [ -z "${TUVO_A11Y_SESSION:-}" ]; then
    TUVO_A11Y_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
id=e2e.two
on_fail() {
    echo "--- service log" >&2
    tail -n 40 "$out/service.log" >&2 || true
    echo "--- memos" >&2
    sqlite3 -readonly "$db" 'SELECT mkey, title, body FROM memos' >&2 || true
    for m in a b; do
        echo "--- drafts of $m" >&2
        ls -la "$work/$m/state/tuvo/drafts/$id" >&2 || true
        tail -n 20 "$out"/tuvo-$m*.log >&2 || true
    done
}
count_of() { [ "$(grep -c "$1" "$out/service.log" || true)" -ge "$2" ]; }
# A window raised for the keys that follow; a window manager that never makes it active ends the
# test instead of hanging it.
activate() { # window what
    timeout 10 xdotool windowactivate --sync "$1" || fail "could not bring $2 forward"
}
body_is() { [ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $1")" = "$(cp949_hex "$2")" ]; }

start_service() {
    "$service" --listen "127.0.0.1:$port" --db "$db" >>"$out/service.log" 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
    wait_for 10 "the service to listen" port_taken "$port"
}
stop_service() {
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    port_taken "$port" && fail "the service still listens"
    return 0
}

# Each program is a machine of its own: its own folders for drafts and the copy, for the
# single-instance socket, for settings.
declare -A pid_of=()
start_program() { # machine log
    local home=$work/$1
    mkdir -p "$home/run" "$home/state" "$home/config"
    chmod 700 "$home/run"
    XDG_RUNTIME_DIR=$home/run XDG_STATE_HOME=$home/state XDG_CONFIG_HOME=$home/config "$tuvo" >"$out/$2.log" 2>&1 &
    pid_of[$1]=$!
    pids+=("${pid_of[$1]}")
    timeout 20 xdotool search --all --sync --onlyvisible --pid "${pid_of[$1]}" --name '^TUVO v 0\.9x$' >/dev/null ||
        fail "no main window of $1"
}
main_of() { xdotool search --all --onlyvisible --pid "${pid_of[$1]}" --name '^TUVO v 0\.9x$' | head -1; }
pad_of() { xdotool search --all --onlyvisible --pid "${pid_of[$1]}" --name '^투보 - \[[0-9]*\]$' | head -1; }
has_pad() { [ -n "$(pad_of "$1")" ]; }
has_no_pad() { [ -z "$(pad_of "$1")" ]; }
question_of() { # machine: the visible dialog of that program, if any
    local w
    for w in $(xdotool search --all --onlyvisible --pid "${pid_of[$1]}" --name '^TUVO v 0\.9x$'); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' && echo "$w"
    done
    return 0
}
asks() { [ -n "$(question_of "$1")" ]; }
log_in() { # machine x
    local main
    main=$(main_of "$1")
    xdotool windowmove "$main" "$2" 200
    sleep 0.5
    activate "$main" "the main window of $1"
    xdotool mousemove --window "$main" 90 257 click 1
    sleep 0.3
    xdotool type --delay 30 "$id"
    xdotool key Tab
    xdotool type --delay 30 'password1'
    xdotool key Return
}
# Double-clicks the first row of the machine's list (the memo page shown first) and waits for its
# pad, which goes to the machine's side of the screen.
open_first_row() { # machine pad-x
    local main pad
    main=$(main_of "$1")
    activate "$main" "the main window of $1"
    xdotool mousemove --window "$main" 75 261 click 1
    sleep 0.5
    xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
    wait_for 10 "a pad of $1" has_pad "$1"
    pad=$(pad_of "$1")
    xdotool windowmove "$pad" "$2" 480
    sleep 1
}
# Types at the end of the pad's text and closes it with Escape.
append_and_close() { # machine text
    local pad
    pad=$(pad_of "$1")
    activate "$pad" "the pad of $1"
    xdotool mousemove --window "$pad" 130 150 click 1
    xdotool key ctrl+End
    xdotool type --delay 30 "$2"
    sleep 0.3
    xdotool key Escape
}
reload() { # machine
    local main
    main=$(main_of "$1")
    activate "$main" "the main window of $1"
    xdotool mousemove --window "$main" 96 40 click 1
}
key_of_pad() { xdotool getwindowname "$(pad_of "$1")" | sed 's/.*\[\(.*\)\]/\1/'; }
# What a screen reader finds shown in the machine's program (started with its bridge on): the
# items of the memo list and the labels on screen, one a line.
read_aloud() { # machine
    /usr/bin/python3 -c '
import sys, pyatspi
def walk(node):
    yield node
    for child in node:
        if child is not None: yield from walk(child)
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.get_process_id() != int(sys.argv[1]): continue
    for node in walk(app):
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
        if node.getRoleName() == "list item" and node.parent.name == "메모 목록": print("item:", node.name)
        elif node.getRoleName() == "label" and showing: print("label:", node.name)' "${pid_of[$1]}"
}
# The login from the copy lets the member in: the list as the copy holds it, the change kept for
# later first, and the connection line saying since when the service is away.
shows_list_from_copy() { # machine
    local seen
    seen=$(read_aloud "$1") && printf '%s\n' "$seen" >"$out/5-offline-login.txt" || return 1
    grep -qx 'item: shared, 저장 대기, [^,]*, 2개 중 1번째' <<<"$seen" &&
        grep -qxE 'item: shared, [0-9]{4}-[0-9]{2}-[0-9]{2}, [^,]*, 2개 중 2번째' <<<"$seen" &&
        grep -qxE 'label: 오프라인 \([0-9월일 ]*[0-9]{2}:[0-9]{2}부터\) · 저장 대기 1' <<<"$seen"
}

start_window_manager
start_accessibility_bus
port_taken "$port" && fail "port $port is already taken"
: >"$out/service.log"
start_service
base="http://127.0.0.1:$port"
sign_up_and_log_in "$base" "$id" password1
printf 'ID=%s&COL=3&IDKEY=%s&PASS=%s&MKEY=0&TITLE=shared&CONTENTS=base\r\n' "$id" "$idkey" "$secret" |
    curl -sf -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "$base/tuvo/module-write.php" |
    grep -qF '[OK]' || fail "the first memo was refused"
first=$(sql 'SELECT mkey FROM memos')

start_program a tuvo-a-1
log_in a 40
wait_for 20 "a's list" count_of "module-list.php" 1
start_program b tuvo-b
log_in b 700
wait_for 20 "b's list" count_of "module-list.php" 2
sleep 1

# 1. Both open the memo; b stores first; a is asked and keeps both.
open_first_row a 300
open_first_row b 900
[ "$(key_of_pad a)" = "$first" ] && [ "$(key_of_pad b)" = "$first" ] || fail "the pads are not of the one memo"
append_and_close b ' B1'
wait_for 10 "b's change stored" body_is "$first" 'base B1'
wait_for 10 "b's pad closed" has_no_pad b
append_and_close a ' A1'
wait_for 10 "a asked" asks a
shot 1-asked
xdotool key Return
wait_for 10 "both kept" memo_count_is 2
body_is "$first" 'base B1' || fail "b's text was overwritten"
second=$(sql "SELECT mkey FROM memos WHERE mkey <> $first")
body_is "$second" 'base A1' || fail "a's text was not kept as a new memo"
wait_for 10 "a's pad closed" has_no_pad a

# 2. The newest memo, on both: a goes back to its pad, then overwrites the next change.
reload b
sleep 2
open_first_row a 300
open_first_row b 900
[ "$(key_of_pad a)" = "$second" ] && [ "$(key_of_pad b)" = "$second" ] || fail "the pads are not of the newest memo"
append_and_close b ' B2'
wait_for 10 "b's second change stored" body_is "$second" 'base A1 B2'
wait_for 10 "b's pad closed" has_no_pad b
append_and_close a ' A2'
wait_for 10 "a asked again" asks a
xdotool key Escape
wait_for 10 "the question gone" bash -c "[ -z \"\$(xdotool search --all --onlyvisible --pid ${pid_of[a]} --name '^TUVO v 0\\.9x\$' | while read -r w; do xprop -id \$w _NET_WM_WINDOW_TYPE | grep -q DIALOG && echo \$w; done)\" ]"
has_pad a || fail "going back closed a's pad"
body_is "$second" 'base A1 B2' || fail "going back stored something"
open_first_row b 900
append_and_close b ' B3'
wait_for 10 "b's third change stored" body_is "$second" 'base A1 B2 B3'
wait_for 10 "b's pad closed" has_no_pad b
pad=$(pad_of a)
activate "$pad" "the pad of a"
xdotool mousemove --window "$pad" 130 150 click 1
xdotool key Escape
wait_for 10 "a asked a third time" asks a
shot 2-asked
# The buttons: keep both (the default), overwrite, go back; Tab moves from the default to the next.
xdotool key Tab space
wait_for 10 "a's text overwrote it" body_is "$second" 'base A1 A2'
memo_count_is 2 || fail "overwriting made a new memo"
wait_for 10 "a's pad closed" has_no_pad a

# 3. Offline: the service stops; a reads the memo from its copy, changes it, closes it.
stop_service
reload a
sleep 2
open_first_row a 300
[ "$(key_of_pad a)" = "$second" ] || fail "a opened another memo offline"
shot 3-offline-pad
append_and_close a ' offline'
wait_for 10 "a's pad closed offline" has_no_pad a
drafts_a=$work/a/state/tuvo/drafts/$id
waiting=$(peek_drafts "$work/a/state/tuvo" "$id" password1 | awk -F'\t' '$2 == "waiting"')
[ -n "$waiting" ] || fail "no change kept for later"
LC_ALL=C grep -qF 'base A1 A2 offline' <<<"$waiting" || fail "the kept change is not the copy's text plus the typing"
shot 4-waiting
[ -z "$(question_of a)" ] || fail "closing offline showed a box"

kill -9 "${pid_of[a]}"
wait "${pid_of[a]}" 2>/dev/null || true
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 start_program a tuvo-a-2
log_in a 40
wait_for 20 "the list from the copy after the login (what was read: $out/5-offline-login.txt)" shows_list_from_copy a
[ -z "$(question_of a)" ] || fail "the login from the copy showed a box"
has_no_pad a || fail "the change kept for later came back as a pad"
shot 5-offline-login

lists=$(grep -c "module-list.php" "$out/service.log" || true)
start_service
# The program tries again by itself (first after 5 s): it logs in, reads the list, stores.
wait_for 40 "the kept change stored" body_is "$second" 'base A1 A2 offline'
wait_for 10 "the draft removed" bash -c "[ -z \"\$(ls -A '$drafts_a' | grep -vxF .lock)\" ]"
sleep 2
memo_count_is 2 || fail "the kept change arrived more than once"
body_is "$first" 'base B1' || fail "the first memo changed"
count_of "module-list.php" $((lists + 1)) || fail "no list after the service came back"
shot 6-stored
echo "screenshots in $out"
