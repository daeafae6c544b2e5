#!/usr/bin/env bash
# On a tiling desktop a pad floats: sway (headless, as nobody, since it refuses to run as root)
# with tuvo on its XWayland; the member logs in and opens a memo by keyboard (a virtual keyboard
# through wtype), and sway's tree must hold the pad, window class TTUVOPAD, as a floating window
# of the pad's own size, not a tile filling the screen.
#
#   pad_floats_on_sway.sh TUVO FAKE_SERVICE PORT OUT_DIR
set -euo pipefail
tuvo=$1 fake=$2 port=$3 out=$4
# The test command installs them all (scripts/install-deps): one missing is a failure, not a skip.
for tool in sway Xwayland wtype runuser swaymsg; do
    command -v "$tool" >/dev/null || { echo "FAIL: no $tool (scripts/install-deps installs it)" >&2; exit 1; }
done

no_xembed_tray=1
source "$(dirname "$0")/common.sh"
use_service_port "$port"
sway_dir=$work/sway
mkdir -p "$sway_dir"
chown nobody "$sway_dir"
chmod 700 "$sway_dir"
printf 'xwayland enable\noutput HEADLESS-1 resolution 1280x800\n' >"$out/sway.config"
chmod 644 "$out/sway.config"
chmod 755 "$work"
runuser -u nobody -- env -i XDG_RUNTIME_DIR="$sway_dir" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman PATH=/usr/bin:/bin sway -c "$out/sway.config" >"$out/sway.log" 2>&1 &
pids+=($!)
ipc() { ls "$sway_dir"/sway-ipc.*.sock 2>/dev/null | head -1 | grep .; }
wait_for 10 "sway" ipc
sway() { swaymsg -s "$(ipc)" "$@"; }
# XWayland starts with its first client; sway tells its display, and lets root in.
sway exec "echo \$DISPLAY >$sway_dir/display" >/dev/null
sway exec "xhost +si:localuser:root >$sway_dir/xhost.log 2>&1" >/dev/null
wait_for 10 "XWayland to let root in" grep -q "being added" "$sway_dir/xhost.log"
export DISPLAY=$(cat "$sway_dir/display") WAYLAND_DISPLAY=$sway_dir/wayland-1
unset XAUTHORITY

port_taken "$port" && fail "port $port is already taken"
"$fake" --port "$port" --id tester --password secret >"$out/fake.log" 2>&1 &
pids+=($!)
wait_for 10 "the fake service" grep -q listening "$out/fake.log"
QT_QPA_PLATFORM=xcb "$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
tree() { sway -t get_tree; }
# One line a window: class, floating or tiled, width x height.
windows() {
    tree | /usr/bin/python3 -c '
import json, sys
def walk(node, floating):
    for child in node.get("nodes", []): yield from walk(child, False)
    for child in node.get("floating_nodes", []): yield from walk(child, True)
    props = node.get("window_properties")
    if props:
        rect = node["rect"]
        yield "%s %s %dx%d" % (props.get("class"), "floating" if floating else "tiled", rect["width"], rect["height"])
for line in walk(json.load(sys.stdin), False): print(line)'
}
wait_for 20 "the main window" bash -c "$(declare -f sway ipc tree windows); sway_dir=$sway_dir; windows | grep -q '^tuvo '"
sway '[title="TUVO v 0.9x"] focus' >/dev/null
# One virtual keyboard for the whole input, so that XWayland has it before the first key. A login
# leaves the cursor on the page tabs: 메모, into the list, and the first memo opens.
wtype -s 1500 -d 40 tester -k Tab secret -k Return -s 5000 -k Right -s 500 -k Tab -s 500 -k Return
pad_line() { windows | grep '^TTUVOPAD '; }
wait_for 10 "the pad" pad_line
line=$(pad_line)
echo "sway: $line"
[[ $line == "TTUVOPAD floating 266x248" ]] || fail "the pad is not a floating 266x248 window: $line"
