#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): the real tuvo against the real
# tuvo-service, with a second device (curl, speaking the memo protocol) changing a memo while it is
# open in a pad. Closing the pad asks; the default keeps both: the other device's text stays in the
# memo and the pad's text becomes a new memo with the same title. Then the other device deletes a
# memo that is open in a pad: closing it stores its text as a new memo, without asking.
#
#   changed_elsewhere.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
}
count_of() { [ "$(grep -c "$1" "$out/service.log")" -ge "$2" ]; }
question_shown() { dialogs_named '^TUVO v 0\.9x$' | grep -q .; }

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
base="http://127.0.0.1:$port"

# The other device: logged in with curl, it stores and changes memos as the protocol says.
sign_up_and_log_in "$base" e2e.other password1
other_store() { # script key title text
    printf 'ID=e2e.other&COL=3&IDKEY=%s&PASS=%s&MKEY=%s&TITLE=%s&CONTENTS=%s\r\n' "$idkey" "$secret" "$2" "$3" "$4" |
        curl -sf -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "$base/tuvo/$1"
}
other_delete() {
    curl -sf "$base/tuvo/module-delete.php?ID=e2e.other&PASS=$secret&IDKEY=$idkey&MKEY=$1"
}
[ "$(other_store module-write.php 0 first 'from%20the%20other%20device')" = "[OK]" ] || fail "first memo refused"
key=$(sql 'SELECT mkey FROM memos')

start_and_log_in tuvo e2e.other password1
wait_for 20 "the list request" count_of "module-list.php" 1
sleep 1

# Open the memo from the list.
main=$(main_window)
xdotool mousemove --window "$main" 75 261 click 1
sleep 0.5
xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
wait_for 10 "the memo's pad" window_named "^투보 - \\[$key\\]\$"
pad=$(xdotool search --onlyvisible --name "^투보 - \\[$key\\]\$" | head -1)
wait_for 10 "the read request" count_of "module-read.php" 1
xdotool windowmove "$pad" 290 226
sleep 1

# Meanwhile the other device changes it.
[ "$(other_store module-modify.php "$key" first 'changed%20elsewhere')" = "[OK]" ] || fail "the change was refused"

xdotool mousemove --window "$pad" 130 150 click 1
xdotool key ctrl+End
xdotool type --delay 30 ' and here'
xdotool key Escape
wait_for 10 "the question about the other change" question_shown
shot 1-question
xdotool key Return # the default: keep both
wait_for 10 "both kept" memo_count_is 2
[ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $key")" = "$(cp949_hex 'changed elsewhere')" ] ||
    fail "the other device's text was overwritten"
[ "$(sql "SELECT hex(body) FROM memos WHERE mkey <> $key")" = "$(cp949_hex 'from the other device and here')" ] ||
    fail "the pad's text was not stored as a new memo"
[ "$(sql "SELECT hex(title) FROM memos WHERE mkey <> $key")" = "$(cp949_hex 'first')" ] || fail "the new memo's title"
wait_for 10 "the pad to close" bash -c "! xdotool search --onlyvisible --name '^투보 - \\[$key\\]\$'"

# Deleted elsewhere while open: stored as a new memo, nothing asked.
second=$(sql "SELECT mkey FROM memos WHERE mkey <> $key")
wait_for 10 "the list reloaded" count_of "module-list.php" 2
sleep 1
reads=$(grep -c "module-read.php" "$out/service.log")
main=$(main_window)
xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
wait_for 10 "a pad for a listed memo" window_named '^투보 - \[[0-9]*\]$'
pad=$(xdotool search --onlyvisible --name '^투보 - \[[0-9]*\]$' | head -1)
opened=$(xdotool getwindowname "$pad" | sed 's/.*\[\(.*\)\]/\1/')
wait_for 10 "its read" count_of "module-read.php" $((reads + 1))
xdotool windowmove "$pad" 290 226
sleep 1
[ "$(other_delete "$opened")" = "[OK]" ] || fail "the other device could not delete"
memo_count_is 1 || fail "the delete left the memo"
xdotool mousemove --window "$pad" 130 150 click 1
xdotool key ctrl+End
xdotool type --delay 30 ' kept'
xdotool key Escape
wait_for 10 "the deleted memo's text stored anew" memo_count_is 2
question_shown && fail "a deleted memo asked a question"
[ "$(sql "SELECT count(*) FROM memos WHERE mkey = $opened")" = 0 ] || fail "the deleted memo came back under its key"
[ "$(sql "SELECT count(*) FROM memos WHERE hex(body) LIKE '%$(cp949_hex ' kept')'")" = 1 ] ||
    fail "the pad's text was lost"
shot 2-after
echo "screenshots in $out"
