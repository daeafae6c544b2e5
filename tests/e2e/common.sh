# Shared set-up of the tests that drive the real program under an X server. Source it after
# setting `out` (where screenshots and logs go); it gives a private runtime folder (so the
# single-instance lock never meets a tuvo the user runs), a private state folder (pad drafts), a
# tray host, and these helpers.
# A script may define on_fail to add to a failure's report.

mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.log
work=$(mktemp -d)
chmod 700 "$work"
export XDG_RUNTIME_DIR=$work
# Drafts of pads go here, never into the home folder.
export XDG_STATE_HOME=$work/state
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

shot() { import -window root "$out/$1.png"; }
fail() {
    echo "FAIL: $*" >&2
    shot failure 2>/dev/null || true
    if declare -F on_fail >/dev/null; then on_fail; fi
    exit 1
}
wait_for() { # seconds, description, command...
    local seconds=$1 what=$2
    shift 2
    for _ in $(seq $((seconds * 10))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "timed out waiting for: $what"
}
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
window_named() { xdotool search --onlyvisible --name "$1" | head -1 | grep -q .; }
main_window() { xdotool search --onlyvisible --name '^TUVO v 0\.9x$' | head -1; }

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
pids+=($!)
