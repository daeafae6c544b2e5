#!/usr/bin/env bash
# A StatusNotifierItem tray that starts after tuvo, as an autostarted program often beats the panel
# (lxqt-panel and waybar take no XEmbed icons): a watcher and a host (split as kded and
# plasmashell split them) come up once tuvo's window is there. The icon shows in the host, closing
# hides the window (tuvo knows it has a tray now), and the host's menu for the icon (the tray menu,
# read over D-Bus) brings it back (열기) and ends tuvo (끝내기).
# Run it inside xvfb-run and dbus-run-session.
#
#   late_tray.sh TUVO OUT_DIR
set -euo pipefail
tuvo=$1 out=$2

no_xembed_tray=1
source "$(dirname "$0")/common.sh"
title='^TUVO v 0\.9x$'
listed() { wmctrl -l | grep -q "TUVO v 0.9x"; }
mapped() { xwininfo -id "$1" | grep -q "Map State: IsViewable"; }
minimised() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
shown() { mapped "$1" && ! minimised "$1" && listed; }
hidden() { ! mapped "$1" && ! listed; }
close_window() { wmctrl -c "TUVO v 0.9x"; }
start_window_manager

"$tuvo" >"$out/tuvo.log" 2>&1 &
tuvo_pid=$!
pids+=($tuvo_pid)
window=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) || fail "no main window"
wait_for 10 "the window manager to list the window" listed

# The tray starts: the watcher, then a host.
status-notifier-watcher >"$out/watcher.log" 2>&1 &
pids+=($!)
gtk-sni-tray-standalone >"$out/host.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
watcher() { # property
    dbus-send --session --print-reply=literal --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "string:$1"
}
registered() { watcher RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$tuvo_pid-"; }
host_there() { watcher IsStatusNotifierHostRegistered | grep -q true; }
# The host's bar runs along the top; the icon, a yellow note, is its only one.
icon_shown() { import -window root -crop 1x1+14+20 -depth 8 txt:- | grep -q '#FFFF80'; }
wait_for 10 "the watcher to hold tuvo's icon" registered
wait_for 10 "the host to register" host_there
wait_for 10 "the host to show the icon" icon_shown
shot tray-came
# tuvo hears of the host as the host shows the icon; then it knows it has a tray (and 끝내기 is in
# the tray's menu only): closing hides.
sleep 0.5
close_window
wait_for 10 "tray: the window to hide" hidden "$window"

# The host's menu for the icon pops up below it.
host_menu() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$host_pid"); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        ((Y > 0)) && { echo "$id"; return 0; }
    done
    return 1
}
choose_from_host_menu() { # pixels from the menu's foot to the item's middle
    xdotool mousemove 12 12 click 3
    wait_for 5 "the host's menu for the icon" host_menu
    eval "$(xdotool getwindowgeometry --shell "$(host_menu)")"
    # GTK's menu takes a click on an item the pointer has moved onto.
    xdotool mousemove $((X + 40)) $((Y + HEIGHT - $1)) sleep 0.3 mousemove $((X + 41)) $((Y + HEIGHT - $1)) \
        sleep 0.2 click 1
}
choose_from_host_menu 42 # 열기, above 끝내기 at the foot
wait_for 10 "열기 in the host's menu to bring the window back" shown "$window"
shot window-back
choose_from_host_menu 17 # 끝내기
wait_for 10 "끝내기 in the host's menu to end tuvo" bash -c "! kill -0 $tuvo_pid 2>/dev/null"
# A crash ends it too: only a normal quit exits with 0.
status=0
wait "$tuvo_pid" || status=$?
[ "$status" = 0 ] || fail "tuvo ended with status $status after 끝내기, not 0"
echo "the late tray got the icon and its menu worked; screenshots in $out"
