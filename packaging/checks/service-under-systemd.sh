#!/usr/bin/env bash
# The installed tuvo-service.service under a real systemd, which is not PID 1 on this machine: a
# container (systemd-nspawn, private network) boots from a throwaway overlay of this machine's
# root, where the installed package is, and a probe unit starts the service through systemd. The
# probe checks what the hardened unit must still allow (its flags file, the state folder, sign-up
# and login with their Argon2 hashing) and what it must take away (root, capabilities, system
# calls), then that a killed service comes back and that SIGTERM ends it cleanly.
#
#   service-under-systemd.sh OUT_DIR
set -euo pipefail
out=$1
fail() {
    echo "FAIL: $*" >&2
    [ -f "$out/probe.log" ] && sed 's/^/  probe: /' "$out/probe.log" >&2
    exit 1
}

mkdir -p "$out"
rm -f "$out"/probe.log "$out"/boot.log
dir=$(mktemp -d)
cleanup() {
    umount "$dir/root" 2>/dev/null || true
    umount "$dir/layer" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

# Writes land in memory; this machine's files stay as they are.
mkdir -p "$dir/layer" "$dir/root"
mount -t tmpfs tmpfs "$dir/layer" || fail "cannot mount a tmpfs (needs root)"
mkdir -p "$dir/layer/upper" "$dir/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/layer/upper,workdir=$dir/layer/work" "$dir/root" ||
    fail "cannot mount an overlay of /"
root=$dir/root
# nspawn brings its own /dev and wants the folder empty; the container gets its own machine id.
find "$root/dev" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
: >"$root/etc/machine-id"

cat >"$root/etc/systemd/system/tuvo-probe.service" <<'UNIT'
[Unit]
Description=probe of the installed tuvo-service.service
After=tuvo-service.service
Wants=tuvo-service.service
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/bin/sh /etc/tuvo-probe.sh
UNIT
cat >"$root/etc/tuvo-probe.sh" <<'PROBE'
#!/bin/sh
exec >/out/probe.log 2>&1
base=http://127.0.0.1:8080
serving() { curl -s -o /dev/null -w '%{http_code}' "$base/tuvo/notice.php" 2>/dev/null | grep -qx 200; }
wait_serving() { for _ in $(seq 100); do serving && return 0; sleep 0.1; done; return 1; }
main_pid() { systemctl show tuvo-service -p MainPID --value; }

wait_serving && echo "serving=yes" || echo "serving=no"
echo "enabled=$(systemctl is-enabled tuvo-service)"
echo "join=$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode ID=probe.member \
    --data-urlencode PW=secret1 --data-urlencode PW2=secret1 "$base/login/join.php")"
echo "login=$(curl -s "$base/tuvo/module-login.php?CHKID=probe.member&CHKPASS=secret1" | cut -c1-8)"
pid=$(main_pid)
if [ "${pid:-0}" -eq 0 ]; then
    systemctl status tuvo-service --no-pager
    echo "probe=no-service"
    exit 1
fi
echo "command=$(tr '\0' ' ' </proc/$pid/cmdline)"
echo "uid=$(awk '/^Uid:/ {print $2}' /proc/$pid/status)"
awk '/^(CapEff|CapBnd|NoNewPrivs|Seccomp):/ {print $1 $2}' /proc/$pid/status | sed 's/:/=/'
echo "db=$(stat -c '%U %a' /var/lib/private/tuvo-service/tuvo-service.db)"

# Restart=on-failure: a killed service comes back.
kill -KILL "$pid"
sleep 0.5
wait_serving && echo "after-kill=serving" || echo "after-kill=down"
echo "restarts=$(systemctl show tuvo-service -p NRestarts --value)"

# SIGTERM (systemctl stop) ends it cleanly.
systemctl stop tuvo-service
echo "stop=$(systemctl show tuvo-service -p Result --value) status=$(systemctl show tuvo-service -p ExecMainStatus --value)"
journalctl -u tuvo-service --no-pager -o cat | tail -n 5 | sed 's/^/journal: /'
echo "probe=done"
PROBE

timeout 180 systemd-nspawn --quiet --keep-unit --register=no --link-journal=no --private-network \
    --directory="$root" --bind="$(cd "$out" && pwd):/out" --boot -- systemd.unit=tuvo-probe.service \
    >"$out/boot.log" 2>&1 || fail "the container did not boot and power off (see $out/boot.log)"

probe() { grep -qxF "$1" "$out/probe.log" || fail "under systemd, expected \"$1\""; }
probe "serving=yes"
probe "enabled=disabled"
probe "join=200"
probe "login=AUTH[OK]"
probe "command=/usr/sbin/tuvo-service --db /var/lib/tuvo-service/tuvo-service.db --listen 127.0.0.1:8080 "
grep -q '^uid=0$' "$out/probe.log" && fail "the service runs as root"
probe "CapEff=0000000000000000"
probe "CapBnd=0000000000000000"
probe "NoNewPrivs=1"
probe "Seccomp=2"
grep -q '^db=root ' "$out/probe.log" && fail "the database belongs to root"
grep -q '^db=[^ ]* 600$' "$out/probe.log" || fail "the database is not in the state folder, owner-only"
probe "after-kill=serving"
probe "restarts=1"
probe "stop=success status=0"
probe "probe=done"
echo "under systemd: started from its flags file as a dynamic user without capabilities, seccomp on; sign-up and login work; restarted after a kill; SIGTERM ends it with status 0"
