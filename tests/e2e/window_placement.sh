#!/usr/bin/env bash
# Where the main window opens, under a real window manager, at 100 % and 200 % on two screen
# sizes: at its designed place (564, 226 at 100 %, doubled at 200 %) where it fits, else moved in
# just as far as its whole frame needs to lie on the screen. Logged out, its title bar offers no
# maximise (the window has a fixed size). One X server a row:
#   screen     scale                      frame's top-left corner
#   1280x1024  100 %                      564, 226
#   1280x1024  200 % (Xft.dpi 192)        1128 or against the right edge, against the bottom
#   1024x768   100 %                      564, 226
#   1024x768   200 % (GDK_SCALE=2)        against the right edge and the bottom
#
#   window_placement.sh TUVO OUT_DIR
set -euo pipefail
tuvo=$1 out_root=$2

if [ -z "${PLACEMENT_ROW:-}" ]; then
    rows=("1280x1024 dpi 1" "1280x1024 dpi 2" "1024x768 dpi 1" "1024x768 gdk 2")
    for row in "${rows[@]}"; do
        read -r screen how scale <<<"$row"
        # -noreset: an X server whose last client leaves starts afresh and forgets its resources;
        # xrdb may be that client when the tray host has not connected yet.
        PLACEMENT_ROW="$row" xvfb-run -a -s "-noreset -screen 0 ${screen}x24" "$0" "$tuvo" "$out_root" ||
            { echo "FAIL in row: $row" >&2; exit 1; }
    done
    echo "the window opened where it belongs in every row"
    exit 0
fi

read -r screen how scale <<<"$PLACEMENT_ROW"
out=$out_root/$screen-$how-$scale
source "$(dirname "$0")/common.sh"
screen_w=${screen%x*} screen_h=${screen#*x}
if [ "$how" = dpi ]; then
    echo "Xft.dpi: $((96 * scale))" | xrdb -merge
elif [ "$how" = gdk ]; then
    export GDK_SCALE=$scale
fi
start_window_manager

"$tuvo" >"$out/tuvo.log" 2>&1 &
pids+=($!)
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^TUVO v 0\.9x$' | head -1) || fail "no main window"

# The frame: the window's place on the screen less the borders the window manager reports.
measure() {
    local extents
    extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
    [ -n "$extents" ] || return 1
    IFS=, read -r left right top bottom <<<"$extents"
    eval "$(xwininfo -id "$window" | awk -F: '
        /Absolute upper-left X/ { print "client_x=" $2 } /Absolute upper-left Y/ { print "client_y=" $2 }
        /Width/ { print "client_w=" $2 } /Height/ { print "client_h=" $2 }' | tr -d ' ')"
    frame_x=$((client_x - left)) frame_y=$((client_y - top))
    frame_w=$((client_w + left + right)) frame_h=$((client_h + top + bottom))
}
# Where the frame belongs: the designed place, scaled, unless the frame would reach past the
# screen's edge, then against that edge. At 200 % the window places itself in whole
# device-independent pixels, so an odd frame may leave it one device pixel short of the edge.
expected() { # designed, frame size, screen size
    local at=$(($1 * scale)) room=$(($3 - $2))
    ((at <= room)) && echo "$at" || echo "$room"
}
near() { (($1 <= $2 && $1 >= $2 - (scale - 1))); }
placed() {
    measure || return 1
    near "$frame_x" "$(expected 564 "$frame_w" "$screen_w")" && near "$frame_y" "$(expected 226 "$frame_h" "$screen_h")"
}
on_fail() {
    measure && echo "frame at $frame_x,$frame_y size ${frame_w}x$frame_h on a $screen screen, scale $scale" >&2
}
wait_for 10 "the window at its place" placed
((frame_x >= 0 && frame_y >= 0 && frame_x + frame_w <= screen_w && frame_y + frame_h <= screen_h)) ||
    fail "the frame lies partly off the screen"
((client_w == 193 * scale)) || fail "the window is $client_w pixels wide, not $((193 * scale))"
echo "$screen, scale $scale ($how): frame at $frame_x,$frame_y, ${frame_w}x$frame_h"

# _MOTIF_WM_HINTS: flags, functions, decorations. Maximise is 0x10 among the functions and 0x40
# among the decorations; minimise (0x08, 0x20) and close (0x20 function) stay.
read -r _ functions decorations _ < <(xprop -id "$window" _MOTIF_WM_HINTS | sed -n 's/.* = //p' | tr -d ',')
[ -n "${decorations:-}" ] || fail "no _MOTIF_WM_HINTS on the window"
((!(functions & 0x10) && !(decorations & 0x40))) || fail "the fixed-size window offers maximise: $functions $decorations"
((functions & 0x08 && functions & 0x20 && decorations & 0x20)) || fail "minimise or close went too: $functions $decorations"
shot placed
