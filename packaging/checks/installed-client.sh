#!/usr/bin/env bash
# The installed packages at work, under an X server (run it inside xvfb-run): the installed
# tuvo-service on the program's compiled-in loopback port with a demo member, the installed tuvo
# logging in by typing; the browser panes' pages must reach the service, and the pane plugin must
# be the one the package put in PLUGIN.
#
#   installed-client.sh PORT PLUGIN OUT_DIR
set -euo pipefail
port=$1 plugin=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../../tests/e2e/common.sh"
on_fail() {
    echo "--- service log" >&2
    tail -n 20 "$out/service.log" >&2 || true
    echo "--- tuvo log" >&2
    tail -n 20 "$out/tuvo.log" >&2 || true
}
log_has() { grep -q "$1" "$out/service.log"; }

port_taken "$port" && fail "port $port, the one the packaged tuvo talks to, is already taken"
/usr/sbin/tuvo-service --listen "127.0.0.1:$port" --db "$work/tuvo.db" --demo >"$out/service.log" 2>&1 &
pids+=("$!")
wait_for 10 "the installed tuvo-service to listen" log_has "^listening on 127.0.0.1:$port\$"
password=$(sed -n 's/^demo password: //p' "$out/service.log")
[ -n "$password" ] || fail "tuvo-service --demo printed no password"

/usr/bin/tuvo >"$out/tuvo.log" 2>&1 &
tuvo_pid=$!
pids+=("$tuvo_pid")
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' | head -1) ||
    fail "the installed tuvo showed no main window"
[ "$(readlink "/proc/$tuvo_pid/exe")" = /usr/bin/tuvo ] || fail "the window is not the installed /usr/bin/tuvo's"
grep -qF "$plugin" "/proc/$tuvo_pid/maps" && fail "the pane plugin is loaded before the first login"
sleep 1
shot logged-out

# The ID edit sits at 48,224 below the menu bar: click into it, type, Tab to the password, Enter.
xdotool mousemove --window "$window" 90 257 click 1
sleep 0.3
xdotool type --delay 30 'demo'
xdotool key Tab
xdotool type --delay 30 "$password"
xdotool key Return

# The service logs "peer METHOD path status time" per request.
wait_for 20 "the login request" log_has " /tuvo/module-login.php 200 "
wait_for 20 "the list request" log_has " /tuvo/module-list.php 200 "
for page in ad notice link; do wait_for 60 "the pane page $page.php" log_has " GET /tuvo/$page.php 200 "; done
grep -qF "$plugin" "/proc/$tuvo_pid/maps" || fail "the panes loaded, but not from $plugin"
# Nothing of the build tree may be mapped: the package's program knows only installed paths.
if grep -q "$(cd "$here/../.." && pwd)/build" "/proc/$tuvo_pid/maps"; then
    fail "the installed tuvo mapped a file of the build tree"
fi
sleep 2
shot logged-in
kill -0 "$tuvo_pid" || fail "the installed tuvo ended"
echo "the installed tuvo logged in and its panes, from $plugin, reached the installed tuvo-service on port $port"
