# The real service behind fault_relay.py, for the tests that lose a reply or hold a request on its
# way. Source it after common.sh, with service, port, db and out set: the program talks to the
# relay on $port, the relay to the service on a port the service picks; base is the service's own
# address, for curl playing another device. A read is held 25 s at most: the program gives a
# request up after 30 s without a byte. Also helpers for a program that one member after
# another logs in to.

relay_dir=$(dirname "${BASH_SOURCE[0]}")

start_relayed_service() {
    port_taken "$port" && fail "port $port is already taken"
    "$service" --listen 127.0.0.1:0 --db "$db" >"$out/service.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the service to listen" grep -q '^listening on ' "$out/service.log"
    local upstream
    upstream=$(sed -n 's/^listening on //p' "$out/service.log" | head -1)
    base=http://$upstream
    relay_rules=$work/relay.rules
    rule pass
    : >"$out/relay.log"
    python3 "$relay_dir/fault_relay.py" --listen "127.0.0.1:$port" --upstream "$upstream" \
        --rules "$relay_rules" --log "$out/relay.log" --max-hold 25 2>"$out/relay.err" &
    pids+=($!)
    wait_for 10 "the relay to listen" port_taken "$port"
}
# Replaces the relay's rules (see fault_relay.py) whole, so it never reads half a file.
rule() {
    printf '%s\n' "$*" >"$relay_rules.new"
    mv "$relay_rules.new" "$relay_rules"
}
relayed() { grep -E "$1" "$out/relay.log" || true; }
relay_has() { grep -qE "$1" "$out/relay.log"; }
relay_count() { grep -cE "$1" "$out/relay.log" || true; }
relay_count_above() { [ "$(relay_count "$1")" -gt "$2" ]; }
relay_report() {
    echo "--- relay log" >&2
    tail -n 40 "$out/relay.log" >&2 || true
    cat "$out/relay.err" >&2 || true
    echo "--- service log" >&2
    tail -n 20 "$out/service.log" >&2 || true
}

# Percent escapes of every byte of the code page 949 form of a text, as a store line carries it.
form_text() { printf '%s' "$1" | iconv -f UTF-8 -t CP949 | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g'; }
# Stores as another device of the member whose login sign_up_and_log_in made last (idkey,
# secret), straight to the service; key 0 is a new memo.
store_elsewhere() { # member key title text
    local page=modify
    [ "$2" = 0 ] && page=write
    printf 'ID=%s&COL=3&IDKEY=%s&PASS=%s&MKEY=%s&TITLE=%s&CONTENTS=%s\r\n' "$1" "$idkey" "$secret" "$2" \
        "$(form_text "$3")" "$(form_text "$4")" |
        curl -sf -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "$base/tuvo/module-$page.php" |
        grep -qF '[OK]' || fail "the other device's store was refused"
}
# How many of the member's memos hold exactly this text.
rows_with_text() { # member text
    sql "SELECT count(*) FROM memos JOIN members ON members.id = memos.member
         WHERE members.login = '$1' AND hex(memos.body) = '$(cp949_hex "$2")'"
}
body_is() { [ "$(sql "SELECT hex(body) FROM memos WHERE mkey = $1")" = "$(cp949_hex "$2")" ]; }
memos_of() { sql "SELECT count(*) FROM memos JOIN members ON members.id = memos.member WHERE members.login = '$1'"; }
dump_memos() {
    echo "--- memos" >&2
    sql "SELECT mkey, members.login, CAST(title AS TEXT), CAST(body AS TEXT) FROM memos
         JOIN members ON members.id = memos.member ORDER BY mkey" 2>/dev/null | iconv -f CP949 -t UTF-8 >&2 || true
}

pad_window() { xdotool search --onlyvisible --name '^투보 - \[[0-9]*\]$' | head -1; }
has_no_pad() { [ -z "$(pad_window)" ]; }
key_of_pad() { xdotool getwindowname "$(pad_window)" | sed 's/.*\[\(.*\)\]/\1/'; }
# The memo page, then a double click on its first row (the newest memo), and its pad out of the
# main window's way.
open_first_row() {
    local main
    main=$(main_window)
    xdotool windowactivate --sync "$main" 2>/dev/null || true
    xdotool mousemove --window "$main" 75 261 click 1
    sleep 0.5
    xdotool mousemove --window "$main" 60 70 click --repeat 2 --delay 80 1
    wait_for 10 "the memo's pad" bash -c "xdotool search --onlyvisible --name '^투보 - \\[[1-9][0-9]*\\]\$' | grep -q ."
    xdotool windowmove "$(pad_window)" 60 300
    sleep 1
}
# Types at the end of the open pad's text and closes it with Escape.
append_and_close() { # text
    local pad
    pad=$(pad_window)
    xdotool windowactivate --sync "$pad" 2>/dev/null || true
    xdotool mousemove --window "$pad" 130 150 click 1
    xdotool key ctrl+End
    type_text 40 "$1"
    sleep 0.3
    xdotool key Escape
}
reload() { # 새로고침
    local main
    main=$(main_window)
    xdotool windowactivate --sync "$main" 2>/dev/null || true
    xdotool mousemove --window "$main" 96 40 click 1
}
# The member's drafts: those of changes kept for later, and none at all (the folder may hold the
# program's lock beside them).
waiting_drafts() { peek_drafts "$XDG_STATE_HOME/tuvo" "$1" password1 | awk -F'\t' '$2 == "waiting" { print $1 }'; }
has_waiting_draft() { [ -n "$(waiting_drafts "$1")" ]; }
no_drafts() { ! compgen -G "$XDG_STATE_HOME/tuvo/drafts/$1/*.draft" >/dev/null; }
