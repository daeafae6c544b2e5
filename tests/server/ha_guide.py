#!/usr/bin/python3
"""Runs the commands of docs/scaling.md's "Running highly available" as written, on loopback.

    ha_guide.py PATH/TO/tuvo-service

The guide marks what an operator runs with fenced blocks whose info string is
"sh ha-guide ROLE [background] [>NAME]": ROLE says on which machine and as whom (monitor and
node as the postgres user, the others as root), background that it keeps running (what its
systemd unit runs), >NAME that its last line of output is kept as $NAME for later blocks. A
"settings" block lists the variables the commands read; here each gets a loopback value (ports
from PG_HA_PORT, default 25520; folders in a temporary directory; every "machine" a home of its
own). Consecutive node blocks run for node1, then node2, then node3, as on three machines.

Then, through the shipped HAProxy file with TLS on both sides: a member signs up and stores a
memo, the primary is killed as a machine lost, a store is acknowledged again, the guide's watch
command names the lost node, the old node comes back with the guide's command and rejoins, the
watch command prints nothing once the formation is whole, and every acknowledged memo is read
back. Everything it started is ended at the end; it sends only to 127.0.0.1.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

from loopback import exchange, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "scaling.md")
BLOCK = re.compile(r"^```sh ha-guide (\w+)((?: background)?)((?: >\w+)?)\n(.*?)^```$", re.M | re.S)
AS_POSTGRES = {"monitor", "node", "primary"}
NODES = ("node1", "node2", "node3")


def blocks():
    found = [(m.group(1), bool(m.group(2)), m.group(3).strip(" >"), m.group(4)) for m in BLOCK.finditer(open(GUIDE).read())]
    if not found:
        raise SystemExit("ha_guide: no marked blocks in " + GUIDE)
    return found


class Machines:
    def __init__(self, work, service):
        base = int(os.environ.get("PG_HA_PORT", "25520"))
        self.work = work
        self.background = []
        self.kept = {}
        pgbin = "/usr/lib/postgresql/15/bin"
        common = {
            "PATH": os.path.dirname(service) + ":" + pgbin + ":/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "MONITOR_HOST": "127.0.0.1",
            "MONITOR_PORT": str(base),
            "MONITOR_PGDATA": os.path.join(work, "monitor", "pgdata"),
            "NODE_NET": "127.0.0.1/32",
            "INSTANCE_NET": "127.0.0.1/32",
            "AUTOCTL_NODE_PASSWORD": os.urandom(18).hex(),
            "REPLICATION_PASSWORD": os.urandom(18).hex(),
            "TUVO_DB_PASSWORD": os.urandom(18).hex(),
            "PKI": os.path.join(work, "pki"),
            "INSTANCE_NAME": "tuvo-instance",
            "PROXY_ADDRESS": "127.0.0.1",
            "FRONT": "127.0.0.1:%d" % free_port(),
            "HAPROXY_CFG": os.path.join(ROOT, "docs", "haproxy-tuvo.cfg"),
            "TUVO_ETC": os.path.join(work, "etc-tuvo"),
        }
        self.common = common
        self.roles = {"monitor": {"HOME": os.path.join(work, "monitor")}}
        for n, node in enumerate(NODES, 1):
            self.roles[node] = {"HOME": os.path.join(work, node), "NODE_HOST": "127.0.0.1", "NODE_NAME": node,
                                "NODE_PORT": str(base + n), "NODE_PGDATA": os.path.join(work, node, "pgdata")}
        self.instances = {}
        for i in (1, 2):
            self.roles["instance%d" % i] = {"HOME": os.path.join(work, "instance%d" % i),
                                            "INSTANCE_LISTEN": "127.0.0.1:%d" % free_port()}
        self.roles["admin"] = {"HOME": os.path.join(work, "admin")}
        self.roles["proxy"] = {"HOME": os.path.join(work, "proxy"),
                               "INSTANCE_1": self.roles["instance1"]["INSTANCE_LISTEN"],
                               "INSTANCE_2": self.roles["instance2"]["INSTANCE_LISTEN"]}
        for name, env in self.roles.items():
            os.makedirs(env["HOME"], mode=0o700, exist_ok=True)
            if name == "monitor" or name in NODES:
                shutil.chown(env["HOME"], "postgres", "postgres")

    def variables(self):
        names = set(self.common)
        for env in self.roles.values():
            names |= set(env)
        return names - {"PATH", "LANG", "HOME"}

    def env(self, machine):
        env = dict(self.common)
        env.update(self.kept)
        env.update(self.roles[machine])
        return env

    def run(self, machine, text, background=False, keep=None, as_postgres=False):
        env = self.env(machine)
        argv = ["bash", "-euo", "pipefail", "-c", text]
        if as_postgres:
            # runuser sets HOME to the user's own: each machine keeps its home (pg_autoctl's
            # configuration, ~/.pgpass) in the test's folder, never in the real one.
            argv = ["runuser", "-u", "postgres", "--", "env", "HOME=" + env["HOME"], "PATH=" + env["PATH"]] + argv
        log = open(os.path.join(self.work, machine + ".log"), "ab")
        log.write(("\n$ [%s] %s\n" % (machine, text)).encode())
        log.flush()
        if background:
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                    start_new_session=True, cwd=env["HOME"])
            self.background.append((machine, proc))
            return proc
        done = subprocess.run(argv, env=env, capture_output=True, text=True, cwd=env["HOME"], timeout=300)
        log.write((done.stdout + done.stderr).encode())
        if done.returncode != 0:
            sys.stderr.write("ha_guide: the guide's block for %s failed (exit %d):\n%s\n%s%s\n"
                             % (machine, done.returncode, text, done.stdout[-3000:], done.stderr[-3000:]))
            self.dump()
            raise SystemExit(1)
        if keep:
            lines = [line for line in done.stdout.splitlines() if line.strip()]
            self.kept[keep] = lines[-1] if lines else ""
        return done.stdout

    def dump(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                sys.stderr.write("--- %s (last lines)\n" % name)
                with open(os.path.join(self.work, name), "rb") as f:
                    sys.stderr.write(b"".join(f.readlines()[-25:]).decode("utf-8", "replace"))

    def kill(self, machine):
        for name, proc in self.background:
            if name == machine and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        # The node's PostgreSQL and its children, whose session the keeper started.
        pid_file = os.path.join(self.roles[machine].get("NODE_PGDATA", "/nonexistent"), "postmaster.pid")
        if os.path.exists(pid_file):
            postmaster = int(open(pid_file).readline())
            children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True, text=True).stdout.split()
            for pid in [postmaster] + [int(c) for c in children]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def end(self):
        for name, proc in reversed(self.background):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 20
        for name, proc in self.background:
            try:
                proc.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        for machine in ("monitor",) + NODES:
            self.kill(machine)


def https(front, ca, target, body=None):
    """(status, body) of one request through the front, its certificate checked against ca."""
    host, port = front.rsplit(":", 1)
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False
    try:
        with socket.create_connection((host, int(port)), timeout=30) as raw:
            with context.wrap_socket(raw) as s:
                method = "POST" if body is not None else "GET"
                head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % (method, target)
                if body is not None:
                    head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
                return exchange(s, (head + "\r\n").encode() + (body or b""))
    except (OSError, ssl.SSLError):
        return 0, b""


def until(what, check, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.25)
    raise SystemExit("ha_guide: timed out waiting for " + what)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ha_guide.py PATH/TO/tuvo-service")
    if os.getuid() != 0:
        sys.exit("ha_guide: runs as root (the guide's commands run as postgres and as root)")
    service = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tuvo-guide.")
    os.chmod(work, 0o711)
    machines = Machines(work, service)
    ok = False
    try:
        found = blocks()
        settings = [text for role, _, _, text in found if role == "settings"]
        named = set(re.findall(r"^(\w+)=", "".join(settings), re.M))
        if named != machines.variables():
            raise SystemExit("ha_guide: the guide's settings (%s) are not the ones given here (%s)"
                             % (" ".join(sorted(named)), " ".join(sorted(machines.variables()))))
        i = 0
        while i < len(found):
            role = found[i][0]
            if role in ("settings", "watch", "rejoin"):
                i += 1  # the settings are given above; watch and rejoin come after the failover
                continue
            if role == "node":
                # A run of node blocks: on each node in turn, as on three machines.
                group = []
                while i < len(found) and found[i][0] == "node":
                    group.append(found[i])
                    i += 1
                for node in NODES:
                    for _, background, keep, text in group:
                        machines.run(node, text, background, keep, as_postgres=True)
                    time.sleep(1)
                continue
            _, background, keep, text = found[i]
            i += 1
            targets = {"instance": ["instance1", "instance2"], "primary": ["node1"]}.get(role, [role])
            for machine in targets:
                machines.run(machine, text, background, keep, as_postgres=role in AS_POSTGRES)
                if role == "monitor" and background:
                    time.sleep(2)

        front, ca = machines.common["FRONT"], os.path.join(machines.common["PKI"], "ca.pem")
        until("the front to answer /healthz", lambda: https(front, ca, "/healthz")[0] == 200, 60)
        status, _ = https(front, ca, "/login/join.php", b"ID=guide&PW=password1&PW2=password1")
        _, body = https(front, ca, "/tuvo/module-login.php?CHKID=guide&CHKPASS=password1")
        m = re.match(rb"AUTH\[OK\]ID\[(.*?)\]PW\[(.*?)\]IDKEY\[(.*?)\]", body)
        if not m:
            raise SystemExit("ha_guide: no login through the front (sign-up %d): %r" % (status, body[:200]))
        auth = "ID=%s&PASS=%s&IDKEY=%s" % tuple(urllib.parse.quote(x.decode()) for x in m.groups())

        def store(title):
            body = ("%s&COL=1&MKEY=0&TITLE=%s&CONTENTS=text of %s" % (auth, title, title)).encode()
            return https(front, ca, "/tuvo/module-write.php", body) == (200, b"[OK]")

        stored = [t for t in ("before-1", "before-2") if store(t)]
        if len(stored) != 2:
            raise SystemExit("ha_guide: stores through the front failed before any failover")
        primary = until("one primary", lambda: machines.primary(), 30)
        machines.kill(primary)
        killed = time.monotonic()
        until("a store acknowledged after the primary was lost", lambda: store("after") and stored.append("after")
              is None, 120)
        print("the guide's formation: %s killed, a store acknowledged again %.1f s later"
              % (primary, time.monotonic() - killed))
        # While the old primary is down the guide's watch command must name it: a query that never
        # prints anything would pass the healthy check below as well.
        watch = [t for role, _, _, t in found if role == "watch"]
        if not watch:
            raise SystemExit("ha_guide: the guide has no watch command")
        down = until("the guide's watch command to report the lost node",
                     lambda: "".join(machines.run("monitor", t, as_postgres=True) for t in watch).strip(), 60)
        if primary not in down:
            raise SystemExit("ha_guide: the watch command did not name the lost node %s: %r" % (primary, down))
        print("the watch command while %s was down: %s" % (primary, " | ".join(down.splitlines())))
        # The guide's command brings the old node back; it rejoins as a standby.
        rejoin = [t for role, bg, _, t in found if role == "rejoin"]
        for text in rejoin:
            machines.run(primary, text, background=True, as_postgres=True)
        until("the formation to be whole again (the guide's watch command)",
              lambda: all(machines.run("monitor", t, as_postgres=True).strip() == "" for t in watch), 180)
        _, listing = https(front, ca, "/tuvo/module-list.php?" + auth)
        missing = [t for t in stored if ("[msubject!]%s[/msubject!]" % t).encode() not in listing]
        if missing:
            raise SystemExit("ha_guide: acknowledged memos missing after the failover: %s" % missing)
        print("every acknowledged memo listed (%d); the old primary rejoined" % len(stored))
        ok = True
    finally:
        if os.environ.get("TUVO_GUIDE_KEEP"):
            print("kept for a look: " + work)
        else:
            machines.end()
            if not ok:
                machines.dump()
            shutil.rmtree(work, ignore_errors=True)


def primary(self):
    """The node the monitor has as primary, or None."""
    sql = "SELECT nodename FROM pgautofailover.node WHERE reportedstate = 'primary' AND goalstate = 'primary'"
    out = subprocess.run(["runuser", "-u", "postgres", "--", "env", "HOME=" + self.roles["monitor"]["HOME"], "psql", "-X", "-Atq", "-p", self.common["MONITOR_PORT"],
                          "-d", "pg_auto_failover", "-c", sql], capture_output=True, text=True,
                         env=self.env("monitor")).stdout.split()
    return out[0] if len(out) == 1 and out[0] in NODES else None


Machines.primary = primary

if __name__ == "__main__":
    main()
