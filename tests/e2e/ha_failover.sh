#!/usr/bin/env bash
# The real client across a failover of the database (run it inside xvfb-run): a pg_auto_failover
# formation (scripts/pg-ha-cluster), two tuvo-service instances on its multi-host URI behind
# HAProxy (docs/haproxy-tuvo.cfg), and tuvo talking to HAProxy through the member's settings file.
# The primary is killed with a pad open; closing the pad during the outage fails and the pad stays
# open with its text; closed again once a standby is promoted, the memo is stored, at once or, while
# the new primary has no synchronous standby yet, by the program's own retry (checked in the database).
#
#   ha_failover.sh TUVO TUVO_SERVICE PORT OUT_DIR      (PORT: HAProxy's; PG_HA_PORT: the formation's)
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4
root=$(cd "$(dirname "$0")/../.." && pwd)

source "$(dirname "$0")/common.sh"
# The formation runs as the postgres user, which must reach its folder.
ha=$(mktemp -d)
chmod 711 "$ha"
stop_formation() { "$root/scripts/pg-ha-cluster" stop "$ha/formation" >/dev/null 2>&1 || true; rm -rf "$ha"; }
trap 'cleanup; stop_formation' EXIT
on_fail() {
    "$root/scripts/pg-ha-cluster" state "$ha/formation" >&2 || true
    for log in instance1 instance2 haproxy tuvo; do
        echo "--- $log" >&2
        tail -n 20 "$out/$log.log" >&2 || true
    done
}
use_service_port "$port"
sql() { runuser -u postgres -- psql -X -At "$uri" -c "$1"; }
healthy() { [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz")" = 200 ]; }
pad_title='^투보 - \[0\]$'

start_window_manager
uri=$("$root/scripts/pg-ha-cluster" start "$ha/formation") || fail "the formation did not start"
port_taken "$port" && fail "port $port is already taken"
# The instances take free ports, which they print.
instance_port() { sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/$1.log"; }
for i in instance1 instance2; do
    "$service" --listen 127.0.0.1:0 --db "$uri" >"$out/$i.log" 2>&1 &
    pids+=($!)
    wait_for 20 "$i to listen" bash -c "grep -q '^listening on' '$out/$i.log'"
done
TUVO_FRONT=127.0.0.1:$port TUVO_INSTANCE_1=127.0.0.1:$(instance_port instance1) \
    TUVO_INSTANCE_2=127.0.0.1:$(instance_port instance2) \
    haproxy -db -f "$root/docs/haproxy-tuvo.cfg" >"$out/haproxy.log" 2>&1 &
pids+=($!)
wait_for 30 "HAProxy and the instances" healthy
curl -sf -o /dev/null --data "ID=ha.member&PW=password1&PW2=password1" "http://127.0.0.1:$port/login/join.php" ||
    fail "sign-up refused"

"$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
main=$(timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' | head -1) || fail "no main window"
sleep 1
xdotool type --delay 30 'ha.member'
xdotool key Tab
xdotool type --delay 30 'password1'
xdotool key Return
wait_for 20 "the login" bash -c "grep -q 'module-list.php 200' '$out/instance1.log' '$out/instance2.log'"
sleep 1

# A new pad, written in.
xdotool key alt
sleep 0.3
xdotool key Right Down Return
wait_for 10 "a new pad" window_named "$pad_title"
pad=$(xdotool search --onlyvisible --name "$pad_title" | head -1)
wait_for 10 "the pad to take the keyboard" bash -c "[ \"\$(xdotool getactivewindow)\" = $pad ]"
sleep 0.5
xdotool type --delay 40 'through the failover'
xdotool key Tab
type_text 40 '장애 조치 중에 쓴 글'

# The primary is lost; the pad is closed while no database takes writes.
"$root/scripts/pg-ha-cluster" kill "$ha/formation" "$("$root/scripts/pg-ha-cluster" primary "$ha/formation")"
timeout 10 xdotool windowactivate --sync "$pad" key ctrl+w || fail "could not close the pad"
# The failure is reported in a box of the program's title, beside the main window: once it is
# there the store is over, and the pad must still be open. Return closes the box, and the pad
# stays.
failure_box() { dialogs_named '^TUVO v 0\.9x$' | grep -q .; }
wait_for 20 "the failure's message box" failure_box
shot 1-store-failed
window_named "$pad_title" || fail "the pad closed although its store could not have been acknowledged"
xdotool key Return
no_failure_box() { ! failure_box; }
wait_for 10 "the box to close" no_failure_box

# A standby is promoted; closed again, the pad stores.
wait_for 60 "a standby promoted and the instances back" healthy
[ "$(sql "SELECT count(*) FROM memos WHERE title = 'through the failover'::bytea")" = 0 ] ||
    fail "the memo was stored although the pad reported a failure"
window_named "$pad_title" || fail "the pad went away"
pad=$(xdotool search --onlyvisible --name "$pad_title" | head -1)
timeout 10 xdotool windowactivate --sync "$pad" key ctrl+w || fail "could not close the pad after the promotion"
wait_for 20 "the pad to close" bash -c "! xdotool search --onlyvisible --name '$pad_title'"
shot 2-stored
# Right after a promotion the new primary may have no synchronous standby yet: the service answers
# 503 and acknowledges nothing, the program keeps the change and stores it once the service takes it.
memo_stored() { [ "$(sql "SELECT count(*) FROM memos WHERE title = 'through the failover'::bytea")" = 1 ]; }
wait_for 60 "the memo in the database" memo_stored
typed=$(printf '%s' '장애 조치 중에 쓴 글' | iconv -f UTF-8 -t CP949 | od -An -tx1 | tr -d ' \n')
[ "$(sql "SELECT encode(body, 'hex') FROM memos WHERE title = 'through the failover'::bytea")" = "$typed" ] ||
    fail "the stored text is not what was typed"
echo "the pad kept its text through the outage and stored after the promotion; screenshots in $out"
