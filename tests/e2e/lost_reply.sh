#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): tuvo against the real tuvo-service through
# fault_relay.py, which hands a store to the service and loses the service's reply. Each time the
# pad closes with its change kept for later (저장 대기), though the service holds it; once the
# service answers again, the change is found stored and is not written a second time:
#   1. a memo changed in a pad: the memo holds the new text, and no second memo appears;
#   2. a new memo, while another device writes a memo of the same title: exactly one memo holds
#      the text.
# And a new memo whose store never reached the service (the relay drops it): none of the memos of
# its title is it, so it is written once more, and exactly one memo holds it.
#
#   lost_reply.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/relay.sh"
db=$work/tuvo.db
id=e2e.lost
on_fail() {
    relay_report
    dump_memos
    echo "--- drafts" >&2
    ls -la "$XDG_STATE_HOME/tuvo/drafts/$id" >&2 || true
    tail -n 20 "$out/tuvo.log" >&2 || true
}
# Writes a new memo of the title in a new pad and closes it while the relay applies the rule to
# stores; once the relay has done so (action), nothing reaches the service until the pad has
# closed with the memo kept for later.
new_memo_kept() { # rule action text
    local main pad
    main=$(main_window)
    xdotool windowactivate --sync "$main" 2>/dev/null || true
    xdotool mousemove --window "$main" 33 40 click 1
    wait_for 10 "a new pad" window_named '^투보 - \[0\]$'
    pad=$(xdotool search --onlyvisible --name '^투보 - \[0\]$' | head -1)
    xdotool windowmove "$pad" 60 300
    sleep 0.5
    xdotool mousemove --window "$pad" 120 15 click 1
    type_text 40 "$title"
    # Tab takes the cursor from the title to the text.
    xdotool key Tab
    type_text 40 "$3"
    sleep 0.3
    rule "$1"
    xdotool key Escape
    wait_for 15 "the new memo's store ($2)" relay_has "^$2 POST /tuvo/module-write.php ID=$id MKEY=0 TEXT=$(cp949_hex "$3")\$"
    rule down
    wait_for 10 "the new pad to close" bash -c "! xdotool search --onlyvisible --name '^투보 - \[0\]\$' | grep -q ."
    wait_for 10 "the new memo kept for later" has_waiting_draft "$id"
}
# The service answers again, and 새로고침: what was kept for later is settled.
settle() {
    rule pass
    reload
    wait_for 30 "the kept change settled" no_drafts "$id"
    # A second store, if any, went out before the draft went.
    sleep 2
}
# No settings file of the member's: the program talks to the port it was built for.
export XDG_CONFIG_HOME=$work/config

start_window_manager
start_relayed_service
sign_up_and_log_in "$base" "$id" password1
title='받지 못한 답'
store_elsewhere "$id" 0 "$title" '처음 글'
first=$(sql 'SELECT mkey FROM memos')

start_and_log_in tuvo "$id" password1
wait_for 20 "the list" relay_has "^pass GET /tuvo/module-list.php ID=$id "
sleep 1

# 1. The memo, changed; the service stores the change and its reply is lost.
open_first_row
[ "$(key_of_pad)" = "$first" ] || fail "the pad is not of the memo"
changed='처음 글 고친 글'
rule cut-store
append_and_close ' 고친 글'
wait_for 15 "the store to go out" relay_has "^cut POST /tuvo/module-modify.php ID=$id MKEY=$first "
# Nothing more reaches the service until the change has been seen kept for later.
rule down
wait_for 10 "the pad to close" has_no_pad
wait_for 10 "the change kept for later" has_waiting_draft "$id"
body_is "$first" "$changed" || fail "the service does not hold the change the relay handed it"
shot 1-modify-kept
settle
with_text=$(rows_with_text "$id" "$changed")
echo "after a lost modify reply: $with_text memo(s) hold the changed text, $(memos_of "$id") memo(s) in all"
[ "$with_text" = 1 ] || fail "$with_text memos hold the changed text, not one"
[ "$(memos_of "$id")" = 1 ] || fail "a second memo appeared"
body_is "$first" "$changed" || fail "the memo lost the change"
shot 2-modify-settled

# 2. A new memo of the same title; the service stores it and its reply is lost.
fresh='새로 쓴 글'
new_memo_kept cut-store cut "$fresh"
[ "$(rows_with_text "$id" "$fresh")" = 1 ] || fail "the service does not hold the new memo the relay handed it"
# Another device writes a memo of the same title: newer than the lost one, it is the first of
# that title in the list, read and passed over before the lost one is found.
store_elsewhere "$id" 0 "$title" '다른 기기의 글'
shot 3-new-kept
settle
with_text=$(rows_with_text "$id" "$fresh")
echo "after a lost write reply: $with_text memo(s) hold the new text, $(memos_of "$id") memo(s) in all"
[ "$with_text" = 1 ] || fail "$with_text memos hold the new memo's text, not one"
[ "$(memos_of "$id")" = 3 ] || fail "$(memos_of "$id") memos, not the first, the new one and the other device's"
[ "$(rows_with_text "$id" '다른 기기의 글')" = 1 ] || fail "the other device's memo changed"
body_is "$first" "$changed" || fail "the first memo changed"
shot 4-new-settled

# 3. A new memo of the same title whose store never reached the service.
dropped='가다 만 글'
new_memo_kept drop-store dropped "$dropped"
[ "$(rows_with_text "$id" "$dropped")" = 0 ] || fail "the dropped store reached the service"
shot 5-dropped-kept
settle
with_text=$(rows_with_text "$id" "$dropped")
writes=$(relay_count "^pass POST /tuvo/module-write.php ID=$id MKEY=0 TEXT=$(cp949_hex "$dropped")\$")
echo "after a store that never arrived: $with_text memo(s) hold its text, written $writes time(s) again," \
    "$(memos_of "$id") memo(s) in all"
[ "$with_text" = 1 ] || fail "$with_text memos hold the text of the store that never arrived, not one"
[ "$writes" = 1 ] || fail "the memo was written $writes times once the service answered"
[ "$(memos_of "$id")" = 4 ] || fail "$(memos_of "$id") memos, not four"
shot 6-dropped-settled
echo "screenshots in $out"
