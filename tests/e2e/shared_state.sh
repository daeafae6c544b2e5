#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): two tuvo programs on one state folder (an
# NFS home, or two starts whose runtime folders differ, so the single-instance guard never meets),
# against the real tuvo-service. A pad's draft outlives a kill -9 of program a; a started again and
# logged in reopens it. Program b, logged in as the same member, says another tuvo has the drafts,
# opens no pad and stores nothing; the draft stays. a closes its pad: exactly one memo holds the
# text.
#
#   shared_state.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
# A session bus of its own, so the accessibility bus (b's message box is read on it) never meets
# the desktop's.
if [ -z "${TUVO_A11Y_SESSION:-}" ]; then
    TUVO_A11Y_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
id=e2e.shared
drafts=$XDG_STATE_HOME/tuvo/drafts/$id
title='함께 쓰는 폴더'
text='한 번만 저장될 글 똠방각하'
# What b says, byte for byte, its two lines as the box shows them.
elsewhere='이 아이디의 저장하지 않은 메모는 이 컴퓨터에서 실행 중인 다른 투보가 맡고 있습니다'
elsewhere+=$'\n그 투보를 끝낸 다음 다시 로그인하면 여기서 열립니다'
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
    echo "--- memos" >&2
    sqlite3 -readonly "$db" 'SELECT mkey, hex(title), hex(body) FROM memos' >&2 || true
    echo "--- drafts" >&2
    ls -la "$drafts" >&2 || true
    tail -n 20 "$out"/tuvo-*.log >&2 || true
}
count_of() { [ "$(grep -c "$1" "$out/service.log" || true)" -ge "$2" ]; }
activate() { # window what
    timeout 10 xdotool windowactivate --sync "$1" || fail "could not bring $2 forward"
}
draft_count() { find "$drafts" -maxdepth 1 -type f -name '*.draft' 2>/dev/null | wc -l; }
text_cp949=$(printf '%s' "$text" | iconv -f UTF-8 -t CP949)
draft_holds_text() {
    peek_drafts "$XDG_STATE_HOME/tuvo" "$id" password1 | LC_ALL=C grep -qF "$text_cp949"
}
rows_with_text() { sql "SELECT count(*) FROM memos WHERE hex(body) = '$(cp949_hex "$text")'"; }

# Both programs share the state folder common.sh set (drafts, the copy) and the settings; each has
# a runtime folder of its own. b has its accessibility bridge on, to read its message box.
declare -A pid_of=()
start_program() { # program log
    mkdir -p "$work/run-$1"
    chmod 700 "$work/run-$1"
    XDG_RUNTIME_DIR=$work/run-$1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$tuvo" >"$out/$2.log" 2>&1 &
    pid_of[$1]=$!
    pids+=("${pid_of[$1]}")
    # Searched again and again rather than once with --sync: the windows of a program just killed
    # may vanish in the middle of a search, and xdotool then gives up on an X error.
    wait_for 20 "the main window of $1" has_main "$1"
}
windows_of() { xdotool search --all --onlyvisible --pid "${pid_of[$1]}" --name "$2" 2>/dev/null || true; }
has_main() { [ -n "$(windows_of "$1" '^TUVO v 0\.9x$')" ]; }
main_of() { # program: its main window, never a box of the same title
    local w
    for w in $(windows_of "$1" '^TUVO v 0\.9x$'); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' || echo "$w"
    done | head -1
}
box_of() {
    local w
    for w in $(windows_of "$1" '^TUVO v 0\.9x$'); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' && echo "$w"
    done | head -1
}
pad_of() { windows_of "$1" '^투보 - \[[0-9]*\]$' | head -1; }
has_pad() { [ -n "$(pad_of "$1")" ]; }
has_no_pad() { [ -z "$(pad_of "$1")" ]; }
asks() { [ -n "$(box_of "$1")" ]; }
asks_nothing() { ! asks "$1"; }
asks_or_has_pad() { asks "$1" || has_pad "$1"; }
log_in() { # program x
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
# Whether a showing label of the program's says exactly the text, as a screen reader reads it.
says() { # program text
    /usr/bin/python3 -c '
import sys, pyatspi
def walk(node):
    yield node
    for child in node:
        if child is not None: yield from walk(child)
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.get_process_id() != int(sys.argv[1]): continue
    for node in walk(app):
        if node.getRoleName() == "label" and node.getState().contains(pyatspi.STATE_SHOWING) and node.name == sys.argv[2]:
            sys.exit(0)
sys.exit(1)' "${pid_of[$1]}" "$2"
}
close_pad() { # program
    local pad
    pad=$(pad_of "$1")
    activate "$pad" "the pad of $1"
    xdotool mousemove --window "$pad" 130 150 click 1
    xdotool key Escape
}

# No settings file of the member's: the programs talk to the port they were built for.
export XDG_CONFIG_HOME=$work/config

start_window_manager
start_accessibility_bus
port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
sign_up_and_log_in "http://127.0.0.1:$port" "$id" password1

# A draft of a new memo: a types into a new pad and is killed.
start_program a tuvo-a-1
log_in a 40
wait_for 20 "a's list" count_of module-list.php 1
sleep 1
main=$(main_of a)
activate "$main" "the main window of a"
xdotool mousemove --window "$main" 33 40 click 1
wait_for 10 "a new pad" has_pad a
pad=$(pad_of a)
xdotool windowmove "$pad" 300 480
sleep 0.5
activate "$pad" "a's new pad"
xdotool mousemove --window "$pad" 120 15 click 1
type_text 40 "$title"
xdotool key Tab
type_text 40 "$text"
wait_for 30 "the draft to hold all that was typed" draft_holds_text
kill -9 "${pid_of[a]}"
wait "${pid_of[a]}" 2>/dev/null || true
[ "$(draft_count)" = 1 ] || fail "not one draft after the crash"

# a again: the pad is back.
start_program a tuvo-a-2
log_in a 40
wait_for 20 "a's second list" count_of module-list.php 2
wait_for 10 "a's pad back" has_pad a
xdotool windowmove "$(pad_of a)" 300 480
shot 1-a-back

# b on the same folders, as the same member: told, with no pad.
start_program b tuvo-b
log_in b 700
wait_for 20 "b's answer to the login: a box or a pad" asks_or_has_pad b
sleep 2
shot 2-b-logged-in
if has_pad b; then
    # What two owners of one draft come to: each pad stores it.
    xdotool windowmove "$(pad_of b)" 900 480
    close_pad b
    wait_for 10 "b's pad closed" has_no_pad b
    close_pad a
    wait_for 10 "a's pad closed" has_no_pad a
    sleep 2
    fail "b reopened a's draft as a pad too; closing both stored the text $(rows_with_text) time(s)"
fi
wait_for 10 "b's box to say another tuvo has the drafts" says b "$elsewhere"
activate "$(box_of b)" "b's box"
xdotool key Return
wait_for 10 "b's box gone" asks_nothing b
sleep 2
has_no_pad b || fail "b opened a pad after its box"
has_pad a || fail "a's pad went away"
memo_count_is 0 || fail "something was stored while a's pad is open"
[ "$(draft_count)" = 1 ] || fail "the draft is gone while a's pad is open"
draft_holds_text || fail "the draft lost its text"
shot 3-b-told

# a closes its pad: stored once.
close_pad a
wait_for 10 "a's pad closed" has_no_pad a
wait_for 10 "the memo stored" memo_count_is 1
sleep 2
[ "$(rows_with_text)" = 1 ] || fail "$(rows_with_text) memos hold the text, not one"
memo_count_is 1 || fail "more than one memo stored"
[ "$(sql 'SELECT hex(title) FROM memos')" = "$(cp949_hex "$title")" ] || fail "title stored wrong"
wait_for 5 "the draft removed" bash -c "[ \"\$(find '$drafts' -maxdepth 1 -name '*.draft' | wc -l)\" = 0 ]"
has_no_pad b || fail "b opened a pad once a stored the memo"
shot 4-stored
echo "screenshots in $out"
