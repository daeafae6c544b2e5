#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): a memo deleted in the real tuvo comes
# back through the service's history page in a real browser. The member's memos are stored through
# the protocol with known code page 949 bytes; tuvo deletes one from the list's menu; headless
# Chromium (history_restore.py) logs in on /login/history.php, finds it in the trash and restores
# it; tuvo's reload shows it again and the database holds it exactly as it was, key included.
#
#   history_restore.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
base=http://127.0.0.1:$port
member=e2e.member
password=비밀번호1
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
}
# Every code page 949 byte of a UTF-8 text as %XX: the protocol decodes them to exactly those bytes.
cp949_escaped() { printf '%s' "$1" | iconv -f UTF-8 -t CP949 | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g'; }
# Every column of a live memo, the texts in hex.
memo_row() { sql "SELECT mkey, member, hex(title), hex(body), color, mdate, stored FROM memos WHERE mkey = $1"; }
live() { [ "$(sql "SELECT count(*) FROM memos WHERE mkey = $1")" = 1 ]; }
gone() { ! live "$1"; }
list_requests() { grep -c "module-list.php" "$out/service.log" || true; }
newest_key() { sql 'SELECT max(mkey) FROM memos'; }

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
curl -sf -o "$out/join.html" --data-urlencode "ID=$member" --data-urlencode "PW=$password" \
    --data-urlencode "PW2=$password" "$base/login/join.php" || fail "sign-up refused"

# The member's memos, through the protocol as tuvo sends it.
reply=$(curl -sf "$base/tuvo/module-login.php?CHKID=$member&CHKPASS=$(cp949_escaped "$password")") ||
    fail "protocol login failed"
keys='AUTH\[OK\]ID\[([^]]*)\]PW\[([^]]*)\]IDKEY\[([^]]*)\]'
[[ $reply =~ $keys ]] || fail "protocol login refused: $reply"
creds="ID=${BASH_REMATCH[1]}&PASS=${BASH_REMATCH[2]}&IDKEY=${BASH_REMATCH[3]}"
store() { # module, key, colour, title, text
    local answer
    answer=$(curl -sf --data-binary "$creds&MKEY=$2&COL=$3&TITLE=$(cp949_escaped "$4")&CONTENTS=$(cp949_escaped "$5")" \
        "$base/tuvo/$1") || fail "$1 failed"
    [ "$answer" = "[OK]" ] || fail "$1 refused: $answer"
}

# One memo with an earlier version, one deleted through the protocol, and the one this test
# deletes in tuvo, stored last so it heads the list. 똠 is outside EUC-KR: a two-byte code page
# 949 character the page must still show as itself.
store module-write.php 0 1 '장보기 목록' $'우유\r\n빵 2개'
kept=$(newest_key)
store module-modify.php "$kept" 2 '장보기 목록' $'우유\r\n빵 2개\r\n달걀'
store module-write.php 0 4 '지난주 회의록' $'예산 검토\r\n다음 회의는 목요일'
other=$(newest_key)
[ "$(curl -sf "$base/tuvo/module-delete.php?$creds&MKEY=$other")" = "[OK]" ] || fail "protocol delete refused"
title='되살릴 메모'
first_line='첫 줄 똠방각하'
later_line='둘째 줄: 끝'
store module-write.php 0 3 "$title" "$first_line"$'\r\n'"$later_line"
key=$(newest_key)
[ "$(sql "SELECT hex(title) FROM memos WHERE mkey = $key")" = "$(cp949_hex "$title")" ] || fail "title stored wrong"
[ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $key")" = "$(cp949_hex "$first_line"$'\r\n'"$later_line")" ] ||
    fail "text stored wrong"
before=$(memo_row "$key")
kept_before=$(memo_row "$kept")
echo "memo $key: $before"

# tuvo logs in and deletes it from the list's menu: the first row, right button, "삭제".
start_and_log_in tuvo "$member" "$password"
wait_for 20 "the list request" bash -c "[ \$(grep -c module-list.php '$out/service.log') -ge 1 ]"
sleep 2
main=$(main_window)
xdotool mousemove --window "$main" 75 261 click 1 # the memo tab
sleep 0.5
shot 1-list
xdotool mousemove --window "$main" 60 70 click 1
sleep 0.3
xdotool click 3
sleep 0.5
shot 2-list-menu
xdotool key Down Down Return
wait_for 10 "the memo deleted" gone "$key"
sleep 1
shot 3-deleted
[ "$(memo_row "$kept")" = "$kept_before" ] || fail "the delete touched another memo"

# The browser brings it back. Debian's python3-selenium lives in the system's Python.
HOME=$work/home /usr/bin/python3 "$(dirname "$0")/history_restore.py" --base "$base" --id "$member" \
    --password "$password" --key "$key" --title "$title" --first-line "$first_line" --later-line "$later_line" \
    --other-key "$other" --profile "$work/chromium" --out "$out" || fail "the history page did not restore the memo"
live "$key" || fail "the page said restored, but the memo is not back"

# tuvo's reload lists it again, and it opens in its pad.
lists=$(list_requests)
xdotool mousemove --window "$main" 96 40 click 1 # the reload button
wait_for 10 "the reload's list request" bash -c "[ \$(grep -c module-list.php '$out/service.log') -gt $lists ]"
sleep 1
shot 4-reloaded
xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
wait_for 10 "the restored memo's pad" window_named "^투보 - \\[$key\\]\$"
wait_for 10 "the read request" grep -q "module-read.php" "$out/service.log"
pad=$(xdotool search --onlyvisible --name "^투보 - \\[$key\\]\$" | head -1)
xdotool windowmove "$pad" 290 226
sleep 1
shot 5-reopened

# Byte for byte as it was: key, member, title, text, colour, date and time of store.
[ "$(memo_row "$key")" = "$before" ] || fail "restored memo differs: $(memo_row "$key") (was $before)"
[ "$(memo_row "$kept")" = "$kept_before" ] || fail "the restore touched another memo"
gone "$other" || fail "the other deleted memo came back too"
echo "screenshots in $out"
