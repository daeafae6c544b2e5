#!/usr/bin/python3
"""The shipped HAProxy file in front of tuvo-service: the member's address reaches the service.

    proxy_address.py PATH/TO/tuvo-service

One instance (SQLite, --trusted-proxy 127.0.0.1) behind docs/haproxy-tuvo.cfg as shipped, both
on 127.0.0.1; the member connects from 127.0.0.2, so its address is not the proxy's. Every
request carries an X-Forwarded-For the member wrote, a different made-up address each time.
Passes when the service logs and throttles the member as 127.0.0.2: five wrong logins (each for
an ID of its own, so only the address can add up) throttle the address, and the right password
of a member is then refused from it as well. HAProxy's own log holds no password.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from loopback import exchange, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HAPROXY_CFG = os.path.join(ROOT, "docs", "haproxy-tuvo.cfg")
MEMBER_ADDRESS = "127.0.0.2"


def request(port, raw):
    """One request from MEMBER_ADDRESS on its own connection; (status, body)."""
    with socket.socket() as s:
        s.settimeout(20)
        s.bind((MEMBER_ADDRESS, 0))
        s.connect(("127.0.0.1", port))
        return exchange(s, raw)


def get(target, forged):
    return ("GET %s HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: %s\r\nConnection: close\r\n\r\n"
            % (target, forged)).encode()


def post(target, body, forged):
    return ("POST %s HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: %s\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
            % (target, forged, len(body), body)).encode()


def wait_for(what, check, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("proxy_address: %s did not come" % what)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: proxy_address.py PATH/TO/tuvo-service")
    faults = []
    with tempfile.TemporaryDirectory(prefix="tuvo-proxy.") as work:
        service_port, front = free_port(), free_port()
        service_log = os.path.join(work, "service.log")
        proxy_log = os.path.join(work, "haproxy.log")
        service = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:%d" % service_port, "--db",
                                    os.path.join(work, "memo.db"), "--trusted-proxy", "127.0.0.1"],
                                   stdout=subprocess.DEVNULL, stderr=open(service_log, "wb"))
        env = dict(os.environ, TUVO_FRONT="127.0.0.1:%d" % front, TUVO_INSTANCE_1="127.0.0.1:%d" % service_port,
                   TUVO_INSTANCE_2="127.0.0.1:%d" % service_port, TUVO_PROXY_LOG="stderr")
        for name in ("TUVO_FRONT_CERT", "TUVO_INSTANCE_CA"):
            env.pop(name, None)
        if os.getuid() != 0:
            env["TUVO_PROXY_USER"] = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        proxy = subprocess.Popen(["haproxy", "-db", "-f", HAPROXY_CFG], env=env, stdout=subprocess.DEVNULL,
                                 stderr=open(proxy_log, "wb"))
        try:
            wait_for("the service through HAProxy", lambda: request(front, get("/healthz", "203.0.113.9"))[0] == 200)
            status, _ = request(front, post("/login/join.php", "ID=kim&PW=password1&PW2=password1", "198.51.100.1"))
            if status != 200:
                faults.append("sign-up through HAProxy answered %d" % status)
            # Five wrong passwords, each for an ID of its own and under a new made-up address.
            for i in range(5):
                request(front, get("/tuvo/module-login.php?CHKID=nobody%d&CHKPASS=wrong%d" % (i, i),
                                   "198.51.100.%d" % (10 + i)))
            _, body = request(front, get("/tuvo/module-login.php?CHKID=kim&CHKPASS=password1", "198.51.100.99"))
            if body.startswith(b"AUTH[OK]"):
                faults.append("the right password was taken from an address with five wrong ones just before: the "
                              "made-up X-Forwarded-For was believed")
        finally:
            proxy.terminate()
            proxy.wait()
            service.terminate()
            service.wait()
        log = open(service_log, "rb").read().decode("utf-8", "replace")
        logins = [line for line in log.splitlines() if "/tuvo/module-login.php" in line]
        if len(logins) != 6 or any(not line.startswith(MEMBER_ADDRESS + " ") for line in logins):
            faults.append("the service did not log every login as %s:\n  %s" % (MEMBER_ADDRESS, "\n  ".join(logins)))
        if not re.search(r"login throttled: \S*%s" % re.escape(MEMBER_ADDRESS), log):
            faults.append("the member's address was not throttled")
        if "198.51.100." in log or "203.0.113." in log:
            faults.append("a made-up address reached the service's log")
        proxy_text = open(proxy_log, "rb").read().decode("utf-8", "replace")
        if "/tuvo/module-login.php" not in proxy_text:
            faults.append("HAProxy logged no request")
        if "password1" in proxy_text or "wrong" in proxy_text:
            faults.append("HAProxy logged a password")
    for f in faults:
        print("FAIL: " + f)
    if not faults:
        print("the member's address (%s) was logged and throttled, not the made-up ones" % MEMBER_ADDRESS)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
