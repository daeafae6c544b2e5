#!/usr/bin/env bash
# What a blind member hears: Orca itself, in a private session (its own D-Bus, accessibility bus and
# speech-dispatcher, speaking through espeak-ng to no sound device), reads tuvo while a member drives
# it by keyboard alone: a wrong password, a login, the memo list, a memo's pad, the menus, a log
# out. Every spoken line is in Orca's debug log; screen_reader.py checks them step by step.
#
#   screen_reader.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
if [ -z "${TUVO_ORCA_SESSION:-}" ]; then
    TUVO_ORCA_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
tuvo=$1 fake=$2 port=$3 out=$4
checker=$(dirname "$0")/screen_reader.py

source "$(dirname "$0")/common.sh"
on_fail() {
    echo "--- what Orca said" >&2
    cat "$out/speech.txt" >&2 || true
}
use_service_port "$port"
start_window_manager
start_accessibility_bus

# Speech goes nowhere (libao's null driver); Orca logs each utterance before it is sent. A Korean
# locale of its own, built beside the test, so the system's locales stay as they are.
export HOME=$work/home
mkdir -p "$HOME" "$XDG_CONFIG_HOME/speech-dispatcher" "$work/orca" "$work/locale"
printf 'default_driver=null\n' >"$HOME/.libao"
cat >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf" <<'CONF'
AudioOutputMethod "libao"
DefaultModule espeak-ng
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultLanguage "ko"
Timeout 2
CONF
localedef -i ko_KR -f UTF-8 "$work/locale/ko_KR.UTF-8" 2>/dev/null || true
export LOCPATH=$work/locale LANG=ko_KR.UTF-8

# The ID and the passwords share no character, so a password's character said aloud is found.
port_taken "$port" && fail "port $port is already taken"
"$fake" --port "$port" --id tester --password xk58jv >"$out/fake.log" 2>&1 &
pids+=($!)
wait_for 10 "the fake service" grep -q listening "$out/fake.log"

rm -f "$out/orca-debug.txt" "$out/speech.txt" "$out/steps.txt"
# Orca's debug log is written line by line (it is block-buffered otherwise).
/usr/bin/python3 "$(dirname "$0")/orca_line_buffered.py" -u "$work/orca" --debug-file="$out/orca-debug.txt" \
    >"$out/orca.log" 2>&1 &
orca=$!
pids+=($orca)
wait_for 20 "Orca to speak" grep -q "SPEECH OUTPUT: 'Screen reader on" "$out/orca-debug.txt"

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' >/dev/null || fail "no main window"
sleep 3

# Each step: its keys, then a pause for Orca to speak; the step's name goes into the log.
step() { # name keys...
    local name=$1
    shift
    printf '%s %s\n' "$(date +%H:%M:%S.%N)" "$name" >>"$out/steps.txt"
    "$@"
    sleep 1.3
}
: >"$out/steps.txt"
step id xdotool type --delay 150 tester
step tab-to-password xdotool key Tab
step wrong-password xdotool type --delay 200 qz79
step refused xdotool key Return
sleep 1
step refusal-closed xdotool key Return
step password xdotool type --delay 200 xk58jv
step login xdotool key Return
wait_for 20 "the list" grep -q "GET /tuvo/module-list.php" "$out/fake.log"
sleep 3
step memo-tab xdotool key Right
step into-list xdotool key Tab
step down-1 xdotool key Down
step down-2 xdotool key Down
step up xdotool key Up
step out-of-list xdotool key Tab
step back-to-list xdotool key Tab
step open xdotool key Return
sleep 2
step to-close xdotool key shift+Tab
step to-chip xdotool key shift+Tab
step recolour xdotool key ctrl+l
step to-contents xdotool key --delay 300 Tab Tab Tab
step store xdotool key ctrl+w
sleep 2
# A person holds Alt a moment; a 12 ms press can open and close the menu bar at once.
step menu bash -c 'xdotool keydown alt; sleep 0.15; xdotool keyup alt'
step next-menu xdotool key Right
step back-menu xdotool key Left
step logout-item xdotool key --delay 300 Down Down Down
step logout xdotool key Return
sleep 2
# A later login: the ID is kept, the password typed again; the focus lands where something is said.
step relogin-password xdotool type --delay 200 xk58jv
step relogin xdotool key Return
sleep 2
shot after
kill "$orca"
wait "$orca" 2>/dev/null || true
grep -a "SPEECH OUTPUT" "$out/orca-debug.txt" >"$out/speech.txt" || true
# The speech server Orca started goes with it (it leaves a moment after its last client).
pkill -f "socket-path $XDG_RUNTIME_DIR/" 2>/dev/null || true
/usr/bin/python3 "$checker" "$out/steps.txt" "$out/speech.txt" || fail "Orca's speech, above"
echo "what Orca said is in $out/speech.txt"
