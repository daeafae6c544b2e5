#!/usr/bin/env bash
# End to end under an X server (run it inside xvfb-run): tuvo against the real tuvo-service through
# fault_relay.py. Member kim closes a changed memo while the service is out of reach (the change is
# kept for later). The service comes back and kim's change goes out, beginning with its check-read,
# which the relay holds; meanwhile kim logs out and lee logs in on the same program. Once the read
# is let through, nothing is stored with lee's login, and kim's change still waits on this machine;
# kim logs in again and the change is stored once, as kim's. Twice:
#   1. kim's memo was changed by another device meanwhile (the change would go out as a new memo);
#   2. kim's memo is as kim left it (the change would go out over it).
#
#   held_check.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/relay.sh"
db=$work/tuvo.db
kim=e2e.kim
lee=e2e.lee
on_fail() {
    relay_report
    dump_memos
    echo "--- kim's drafts" >&2
    ls -la "$XDG_STATE_HOME/tuvo/drafts/$kim" >&2 || true
    tail -n 20 "$out/tuvo.log" >&2 || true
}
export XDG_CONFIG_HOME=$work/config

# Logged out, the window keeps its designed size: the size hints' minimum and maximum are one.
designed_size() {
    local hints min max
    hints=$(xprop -id "$main" WM_NORMAL_HINTS)
    min=$(sed -n 's/.*program specified minimum size: //p' <<<"$hints")
    max=$(sed -n 's/.*program specified maximum size: //p' <<<"$hints")
    [ -n "$min" ] && [ "$min" = "$max" ] && [ "$min" != "0 by 0" ]
}
logged_in() { ! designed_size; }
# The login panel of the program already running: the ID edit still holds the last member's ID.
log_in_as() { # id
    xdotool windowactivate --sync "$main" 2>/dev/null || true
    xdotool mousemove --window "$main" 90 257 click 1
    sleep 0.3
    xdotool key ctrl+a
    xdotool type --delay 30 "$1"
    xdotool key Tab
    xdotool type --delay 30 'password1'
    xdotool key Return
    wait_for 20 "$1 logged in" logged_in
}
# 접속 → 로그아웃 (the third item that can be taken); a member with changes kept for later is told
# they stay, and the box is closed.
log_out() { # told
    timeout 10 xdotool windowactivate --sync "$main" || fail "could not bring the main window forward"
    xdotool key alt
    sleep 0.3
    xdotool key Down
    sleep 0.3
    xdotool key Down Down Return
    if [ "$1" = told ]; then
        wait_for 10 "the box about the kept changes" has_box
        shot "$case-told"
        xdotool key Return
    fi
    wait_for 10 "the login panel" designed_size
}
has_box() { [ -n "$(dialogs_named '^TUVO v 0\.9x$')" ]; }
stores_by() { # member text: the relay's lines of stores that went to the service
    relayed "^(pass|cut) POST /tuvo/module-(write|modify)\.php ID=$1 .*TEXT=$(cp949_hex "$2")\$"
}

start_window_manager
start_relayed_service
sign_up_and_log_in "$base" "$lee" password1
sign_up_and_log_in "$base" "$kim" password1
store_elsewhere "$kim" 0 '김의 메모' '김의 글'

start_and_log_in tuvo "$kim" password1
main=$(main_window)
wait_for 20 "kim's list" relay_has "^pass GET /tuvo/module-list.php ID=$kim "
sleep 1

for case in elsewhere as-left; do
    # kim's change, closed while nothing reaches the service: kept for later.
    open_first_row
    memo=$(key_of_pad)
    memos_before=$(memos_of "$kim")
    before=$(sql "SELECT CAST(body AS TEXT) FROM memos WHERE mkey = $memo" | iconv -f CP949 -t UTF-8)
    mine="$before $case"
    rule down
    append_and_close " $case"
    wait_for 10 "$case: the pad to close" has_no_pad
    wait_for 10 "$case: kim's change kept for later" has_waiting_draft "$kim"
    kept=$(waiting_drafts "$kim")
    now=$before
    if [ "$case" = elsewhere ]; then
        now='다른 기기에서 고친 글'
        store_elsewhere "$kim" "$memo" '김의 메모' "$now"
    fi

    # The service answers again: kim's change goes out, its check-read held on the way.
    rule hold-read
    reload
    wait_for 20 "$case: kim's check-read held" relay_has "^held GET /tuvo/module-read.php ID=$kim MKEY=$memo\$"
    log_out told
    lists=$(relay_count "^pass GET /tuvo/module-list.php ID=$lee ")
    log_in_as "$lee"
    wait_for 20 "$case: lee's list" relay_count_above "^pass GET /tuvo/module-list.php ID=$lee " "$lists"
    shot "$case-lee"
    ! relay_has "^overheld " || fail "$case: the relay let kim's read through before lee was logged in"
    rule pass
    wait_for 10 "$case: the held read let through" relay_has "^released GET /tuvo/module-read.php ID=$kim MKEY=$memo\$"
    # Whatever the read's answer starts has gone out by now.
    sleep 3
    as_lee=$(relayed "^(pass|cut) POST /tuvo/module-(write|modify)\.php ID=$lee ")
    echo "$case: stores with lee's login: $(grep -c . <<<"$as_lee" || true); lee's memos: $(memos_of "$lee")," \
        "lee's memos with kim's text: $(rows_with_text "$lee" "$mine")"
    [ -z "$as_lee" ] || fail "$case: a store went out with lee's login: $as_lee"
    [ "$(memos_of "$lee")" = 0 ] || fail "$case: lee has memos now"
    body_is "$memo" "$now" || fail "$case: kim's memo changed while kim was logged out"
    [ "$(waiting_drafts "$kim")" = "$kept" ] || fail "$case: kim's change no longer waits on this machine"

    # kim again: the change is stored, once, with kim's login.
    log_out quiet
    log_in_as "$kim"
    wait_for 30 "$case: kim's change stored" no_drafts "$kim"
    sleep 2
    echo "$case: kim's memos with kim's text: $(rows_with_text "$kim" "$mine"), stores of it:" \
        "$(stores_by "$kim" "$mine" | grep -c . || true)"
    [ "$(rows_with_text "$kim" "$mine")" = 1 ] || fail "$case: $(rows_with_text "$kim" "$mine") of kim's memos hold the change"
    [ "$(stores_by "$kim" "$mine" | grep -c . || true)" = 1 ] || fail "$case: the change was not stored once"
    [ "$(memos_of "$lee")" = 0 ] || fail "$case: lee has memos now"
    if [ "$case" = elsewhere ]; then
        # Nobody to ask: both versions are kept, the other device's under the memo's key.
        body_is "$memo" "$now" || fail "$case: the other device's text was overwritten"
        [ "$(memos_of "$kim")" = $((memos_before + 1)) ] || fail "$case: kim has $(memos_of "$kim") memos, not both versions"
    else
        body_is "$memo" "$mine" || fail "$case: kim's memo does not hold the change"
        [ "$(memos_of "$kim")" = "$memos_before" ] || fail "$case: kim has $(memos_of "$kim") memos, not $memos_before"
    fi
    shot "$case-stored"
done
echo "screenshots in $out"
