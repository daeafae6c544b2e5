#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): a pad's typed text outlives a kill -9 of
# the program. The member types into a new pad, the program is killed, started again and logged
# in; the pad is back with the text, and closing it stores exactly the typed bytes.
#
#   draft_crash.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
db=$work/tuvo.db
drafts=$XDG_STATE_HOME/tuvo/drafts/e2e.member
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
    echo "--- drafts" >&2
    ls -la "$drafts" >&2 || true
    cat "$out"/tuvo*.log >&2 || true
}
draft_count() { find "$drafts" -maxdepth 1 -type f -name '*.draft' 2>/dev/null | wc -l; }

list_requests() { grep -c "module-list.php" "$out/service.log" || true; }

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
curl -sf -o "$out/join.html" --data-urlencode "ID=e2e.member" --data-urlencode "PW=비밀번호1" \
    --data-urlencode "PW2=비밀번호1" "http://127.0.0.1:$port/login/join.php" || fail "sign-up refused"

start_and_log_in tuvo-1 e2e.member '비밀번호1'
wait_for 20 "the first list request" bash -c "[ \$(grep -c module-list.php '$out/service.log') -ge 1 ]"
# The copy, whose key seals the drafts, is made after the login (a password hash on its worker).
wait_for 30 "this machine's copy" test -s "$XDG_STATE_HOME/tuvo/offline/e2e.member/header"
sleep 1
main=$(main_window)
xdotool mousemove --window "$main" 33 40 click 1
wait_for 10 "a new pad" window_named '^투보 - \[0\]$'
pad=$(xdotool search --onlyvisible --name '^투보 - \[0\]$' | head -1)
sleep 0.5
xdotool mousemove --window "$pad" 120 15 click 1
type_text 40 '사라지지 않는 메모'
xdotool mousemove --window "$pad" 130 150 click 1
type_text 40 '첫 줄'
xdotool key Return
type_text 40 'second line 똠방각하'
# The kill comes once the draft holds all that was typed (a draft is written within 0.5 s of a
# change; a loaded machine takes longer to read the keys): never after a fixed wait. The draft is
# sealed with the member's copy key, so what shows is its size: that of a sealed draft of exactly
# this title and text (a one-digit colour), which no draft short of a key has.
expected_size=$(python3 - <<'PY'
fields = [b"0", b"1", "사라지지 않는 메모".encode("cp949"), "첫 줄\r\nsecond line 똠방각하".encode("cp949"),
          b"open", b"", b"", b"", b"", b""]
plain = len(b"tuvo-draft 3\n") + sum(len(str(len(f))) + 1 + len(f) + 1 for f in fields) + len(b"end 00000000\n")
print(len(b"tuvo-sealed-draft 1\n") + 24 + 16 + plain)
PY
)
draft_holds_all() { find "$drafts" -maxdepth 1 -type f -name '*.draft' -size "${expected_size}c" -print | grep -q .; }
wait_for 30 "the draft to hold all that was typed" draft_holds_all
typed_cp949=$(printf '%s' 'second line 똠방각하' | iconv -f UTF-8 -t CP949)
if find "$drafts" -maxdepth 1 -type f -name '*.draft' -exec env LC_ALL=C grep -qF "$typed_cp949" {} \; -print | grep -q .; then
    fail "the draft holds the text in the clear"
fi
shot 1-typed
kill -9 "$tuvo_pid"
wait "$tuvo_pid" 2>/dev/null || true

memo_count_is 0 || fail "something was stored before the crash"
[ "$(draft_count)" = 1 ] || fail "no draft after the crash"
draft=$(find "$drafts" -maxdepth 1 -type f -name '*.draft')
[ "$(stat -c %a "$draft")" = 600 ] || fail "draft mode is not 0600"
[ "$(stat -c %a "$drafts")" = 700 ] || fail "draft folder mode is not 0700"

# Started again: the pad is back at login, changed but not yet stored.
start_and_log_in tuvo-2 e2e.member '비밀번호1'
wait_for 20 "the second list request" bash -c "[ \$(grep -c module-list.php '$out/service.log') -ge 2 ]"
wait_for 10 "the pad back" window_named '^투보 - \[0\]$'
pad=$(xdotool search --onlyvisible --name '^투보 - \[0\]$' | head -1)
xdotool windowmove "$pad" 765 226
sleep 1
shot 2-back
memo_count_is 0 || fail "the draft was stored without the member closing it"
[ "$(grep -c 'module-read.php' "$out/service.log")" = 0 ] || fail "the pad read a memo"

xdotool mousemove --window "$pad" 130 150 click 1
xdotool key Escape
wait_for 10 "the memo stored" memo_count_is 1
[ "$(sql 'SELECT hex(title) FROM memos')" = "$(cp949_hex '사라지지 않는 메모')" ] || fail "title stored wrong"
[ "$(sql 'SELECT hex(body) FROM memos')" = "$(cp949_hex $'첫 줄\r\nsecond line 똠방각하')" ] || fail "text stored wrong"
[ "$(sql 'SELECT color FROM memos')" = 1 ] || fail "colour stored wrong"
wait_for 5 "the draft removed" bash -c "[ -z \"\$(ls -A '$drafts' | grep -vxF .lock)\" ]"
sleep 0.5
shot 3-stored
echo "screenshots in $out"
