# Shared set-up of the tests that drive the real program under an X server. Source it after
# setting `out` (where screenshots and logs go); it gives a private runtime folder (so the
# single-instance lock never meets a tuvo the user runs), a private state folder (pad drafts), an
# XEmbed tray host (unless no_xembed_tray is set), and these helpers.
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
    # A background job's shell may run this trap too when its program ends (the tray host a
    # script kills): only the script's own shell cleans up.
    [ "$BASHPID" = "$$" ] || return 0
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
# The member's drafts (sealed with the copy's key) as tuvo-draft-peek prints them, a line each:
# path, open|waiting, sent|-, memo key, title, text.
peek_drafts() { # state folder, member ID, password
    "${TUVO_DRAFT_PEEK:?the draft reader is not given}" "$1" "$2" "$3"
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
# Types text as a member would. xdotool maps each character the keyboard map lacks (Hangul) to a
# spare keycode just before pressing it, and reuses that keycode for the next such character: a
# program that reads the key late, on a loaded machine, then sees the next character instead. So
# every such character gets a keycode of its own, mapped once, before anything is typed.
declare -A typed_keycodes=()
spare_keycodes=()
type_text() { # delay text
    local delay=$1 text=$2 char code i
    # Keycodes with nothing on them, then those of the multimedia keys (136 to 255), which no test
    # presses.
    if ((${#spare_keycodes[@]} == 0)); then
        mapfile -t spare_keycodes < <(xmodmap -pke | awk '(NF == 3 && $2 >= 8) || $2 >= 136 { print $2 }' | sort -un)
    fi
    for ((i = 0; i < ${#text}; i++)); do
        char=${text:i:1}
        code=$(LC_ALL=C.UTF-8 printf '%04X' "'$char")
        ((0x$code > 0x7E)) || continue
        [ -n "${typed_keycodes[$code]:-}" ] && continue
        ((${#spare_keycodes[@]} > 0)) || fail "no spare keycode left to type $char"
        typed_keycodes[$code]=${spare_keycodes[0]}
        spare_keycodes=("${spare_keycodes[@]:1}")
        xmodmap -e "keycode ${typed_keycodes[$code]} = U$code U$code"
    done
    xdotool type --delay "$delay" "$text"
}
# A real window manager, as on a member's desktop. It is ready once it keeps the list of managed
# windows: xprop exits 0 on a property that is not there, wmctrl does not.
start_window_manager() {
    openbox --sm-disable >"$out/openbox.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the window manager" wmctrl -l
}
# Points tuvo at a service on a loopback port through the member's settings file.
use_service_port() { # port
    export XDG_CONFIG_HOME=$work/config
    mkdir -p "$XDG_CONFIG_HOME/tuvo"
    printf 'service = http://127.0.0.1:%s\n' "$1" >"$XDG_CONFIG_HOME/tuvo/tuvo.conf"
}
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Signs a member up on the service at base and logs in as another device would (curl speaking the
# memo protocol): sets secret and idkey, the session the login reply grants.
sign_up_and_log_in() { # base id password
    curl -sf -o /dev/null --data-urlencode "ID=$2" --data-urlencode "PW=$3" \
        --data-urlencode "PW2=$3" "$1/login/join.php" || fail "sign-up refused"
    local login
    login=$(curl -sf "$1/tuvo/module-login.php?CHKID=$2&CHKPASS=$3")
    secret=$(sed -n 's/.*PW\[\([^]]*\)\].*/\1/p' <<<"$login")
    idkey=$(sed -n 's/.*IDKEY\[\([^]]*\)\].*/\1/p' <<<"$login")
    [ -n "$secret" ] && [ -n "$idkey" ] || fail "the other device could not log in: $login"
}
# Hex of the code page 949 form of a UTF-8 text, as sqlite3's hex() gives a stored memo.
cp949_hex() { printf '%s' "$1" | iconv -f UTF-8 -t CP949 | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }
window_named() { xdotool search --onlyvisible --name "$1" | head -1 | grep -q .; }
# The visible windows named so that are dialogs (a message box; never the main window or a pad,
# whatever their titles), one id a line.
dialogs_named() {
    local id
    for id in $(xdotool search --onlyvisible --name "$1"); do
        xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' && echo "$id"
    done
    return 0
}
main_window() { xdotool search --onlyvisible --name '^TUVO v 0\.9x$' | head -1; }
# The real service's database at $db, read beside it as the tests check what it holds.
sql() { sqlite3 -readonly "$db" "$1"; }
memo_count_is() { [ "$(sql 'SELECT count(*) FROM memos')" = "$1" ]; }
# Starts $tuvo (its output in $out/LOG.log; tuvo_pid is its process), waits for its main window and
# logs the member in through the login panel, as a member would.
start_and_log_in() { # log id password
    local main
    "$tuvo" >"$out/$1.log" 2>&1 &
    tuvo_pid=$!
    pids+=("$tuvo_pid")
    main=$(timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' | head -1) || fail "no main window"
    sleep 1
    xdotool mousemove --window "$main" 90 257 click 1
    sleep 0.3
    xdotool type --delay 30 "$2"
    xdotool key Tab
    type_text 40 "$3"
    xdotool key Return
}
# A session bus of the test's own (run the script under dbus-run-session) with its accessibility
# bus and registry, so nothing meets the desktop's.
start_accessibility_bus() {
    # Asking for the accessibility bus's address starts it (the session bus activates its launcher).
    wait_for 10 "the accessibility bus" dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress
    /usr/libexec/at-spi2-registryd >"$out/bus.log" 2>&1 &
    pids+=($!)
}

# A script for a desktop without an XEmbed tray sets no_xembed_tray before sourcing this.
if [ -z "${no_xembed_tray:-}" ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
    pids+=($!)
fi
