#!/usr/bin/env bash
# The service address from the member's settings file, under an X server (run it inside
# xvfb-run): tuvo logs in to a real tuvo-service on a port other than the one it was built for,
# named in $XDG_CONFIG_HOME/tuvo/tuvo.conf; a setting that does not read stops tuvo with a box
# naming the file, before it talks to anybody.
#
#   service_setting.sh TUVO TUVO_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 service=$2 port=$3 out=$4

source "$(dirname "$0")/common.sh"
on_fail() {
    echo "--- service log" >&2
    tail -n 30 "$out/service.log" >&2 || true
    echo "--- tuvo" >&2
    cat "$out/tuvo.log" >&2 || true
}
log_has() { grep -q "$1" "$out/service.log"; }
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/tuvo"

port_taken "$port" && fail "port $port is already taken"
"$service" --listen "127.0.0.1:$port" --db "$work/tuvo.db" >"$out/service.log" 2>&1 &
pids+=($!)
wait_for 10 "the service to listen" port_taken "$port"
curl -sf -o /dev/null --data-urlencode "ID=set.member" --data-urlencode "PW=password1" \
    --data-urlencode "PW2=password1" "http://127.0.0.1:$port/login/join.php" || fail "sign-up refused"

# A scheme the program does not speak: a box names the file and the fault, and tuvo ends with 1.
printf 'service = ftp://127.0.0.1:%s\n' "$port" >"$XDG_CONFIG_HOME/tuvo/tuvo.conf"
"$tuvo" >"$out/tuvo.log" 2>&1 &
bad=$!
pids+=($bad)
# The box has the program's title, as the main window has: it is told apart as a dialog. The main
# window, a window of the title that is no dialog, must never show.
titled='^TUVO v 0\.9x$'
box_or_window() { xdotool search --onlyvisible --name "$titled" | grep -q .; }
wait_for 20 "a box about the setting" box_or_window
box=$(dialogs_named "$titled" | head -1)
[ -n "$box" ] || fail "tuvo showed a window that is no box with a setting that does not read"
shot refused-setting
timeout 5 xdotool windowactivate --sync "$box" 2>/dev/null || xdotool mousemove --window "$box" 10 10 click 1
xdotool key Return
ended() { ! kill -0 "$bad" 2>/dev/null; }
wait_for 10 "tuvo to end after the box" ended
status=0
wait "$bad" || status=$?
((status == 1)) || fail "a setting that does not read ended tuvo with $status, not 1"
log_has "GET /tuvo/" && fail "tuvo talked to the service with a setting that does not read"

# The right address: a login through the login panel reaches this service.
printf '# the self-hosted service\nservice = http://127.0.0.1:%s\n' "$port" >"$XDG_CONFIG_HOME/tuvo/tuvo.conf"
start_and_log_in tuvo set.member password1
wait_for 20 "the login at the configured service" log_has "GET /tuvo/module-login.php 200 "
wait_for 20 "the list from the configured service" log_has "GET /tuvo/module-list.php 200 "
shot logged-in
echo "the configured service took the login; screenshots in $out"
