#!/usr/bin/python3
"""Runs the reverse proxy examples of docs/scaling.md as written, with real HAProxy and nginx.

    proxy_examples.py PATH/TO/tuvo-service [haproxy|nginx]...

The guide marks each example with a fenced block whose info string is "KIND proxy-example". Each
is run on loopback with only its addresses, certificate and log paths put in (and HAProxy's
maxconn lowered where the machine's open-files limit cannot hold it): the three instances
become two running ones (10.0.0.13 stands for the first again), ":443" and ":80" ports of the
test's own, the log folder and the user the test's. Then, through it, as a member with a browser
and the client would:

- over TLS: a sign-up, a login, a list, and the history page's login form posted back with the
  browser's Origin and Host (a proxy that does not pass Host gets 403 here); its cookies are
  Secure (the proxy said the request came over TLS); Strict-Transport-Security on every reply;
- over plain HTTP: a login is redirected to https:// and reaches no instance;
- afterwards no log of the proxy holds a password, a session secret or a query.

Ports come from TUVO_TEST_PORT_BASE (ten from there) when set, else the kernel picks free ones.
Everything it starts is ended at the end; it sends only to 127.0.0.1.
"""
import os
import re
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from loopback import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "scaling.md")
BLOCK = re.compile(r"^```(\w+) proxy-example\n(.*?)^```$", re.M | re.S)
SECRETS = ("CHKPASS", "PASS=", "IDKEY", "password1", "CSRF")


def examples():
    found = {kind: text for kind, text in BLOCK.findall(open(GUIDE).read())}
    if set(found) != {"haproxy", "nginx"}:
        raise SystemExit("proxy_examples: the guide marks %s, not one haproxy and one nginx example" % sorted(found))
    return found


def ports(count):
    base = os.environ.get("TUVO_TEST_PORT_BASE")
    if base:
        return [int(base) + i for i in range(count)]
    return [free_port() for _ in range(count)]


def substitute(text, subs):
    for pattern, value in subs:
        text, n = re.subn(pattern, value, text, flags=re.M)
        if n == 0:
            raise SystemExit("proxy_examples: the example no longer holds %r" % pattern)
    return text


def request(port, raw, tls_ca=None):
    """(status, [(name, value)], body) of one request on its own connection, read to its close;
    status 0 when no connection was had."""
    try:
        return exchange(port, raw, tls_ca)
    except OSError:
        return 0, [], b""


def exchange(port, raw, tls_ca):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw_socket:
        s = raw_socket
        if tls_ca:
            context = ssl.create_default_context(cafile=tls_ca)
            context.check_hostname = False
            s = context.wrap_socket(raw_socket)
        s.sendall(raw)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ssl.SSLError:
                break
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return (int(m.group(1)) if m else 0), headers, body


def header(headers, name):
    return [value for key, value in headers if key.lower() == name.lower()]


def get(target, host, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\n\r\n" % (target, host, extra)).encode()


def post(target, host, body, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (target, host, extra, len(body), body)).encode()


def wait_for(what, check, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("proxy_examples: %s did not come" % what)


def make_certificate(work):
    key, cert = os.path.join(work, "front.key"), os.path.join(work, "front.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    both = os.path.join(work, "front-both.pem")
    with open(both, "wb") as out:
        out.write(open(cert, "rb").read() + open(key, "rb").read())
    os.chmod(both, 0o600)
    return cert, key, both


def start_proxy(kind, text, work, tls_port, plain_port, instances, cert, key, both):
    logs = os.path.join(work, kind + "-logs")
    os.makedirs(logs, exist_ok=True)
    first, second = ("127.0.0.1:%d" % p for p in instances)
    subs = [(r"10\.0\.0\.11:8080", first), (r"10\.0\.0\.12:8080", second), (r"10\.0\.0\.13:8080", first)]
    if kind == "haproxy":
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        # HAProxy wants two descriptors a connection; where this machine's hard limit is lower (a
        # container), the example's maxconn is lowered to fit, as an operator there would.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        maxconn = int(re.search(r"^\s*maxconn (\d+)$", text, re.M).group(1))
        if hard != resource.RLIM_INFINITY and 2 * maxconn + 100 > hard:
            subs.append((r"^(\s*maxconn) %d$" % maxconn, r"\1 %d" % ((hard - 100) // 2)))
        subs += [(r"^(\s*bind) :443 ", r"\1 127.0.0.1:%d " % tls_port), (r"^(\s*bind) :80$", r"\1 127.0.0.1:%d" % plain_port),
                 (r"/etc/haproxy/tuvo\.pem", both), (r"^(\s*log) /dev/log ", r"\1 stderr "),
                 (r"^(\s*user) haproxy$", r"\1 " + user), (r"^(\s*group) haproxy$", r"\1 " + user)]
        config = os.path.join(work, "haproxy.cfg")
        open(config, "w").write(substitute(text, subs))
        return subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(logs, "haproxy.log"), "wb")), logs
    subs += [(r"^(\s*listen) 443 ssl;", r"\1 127.0.0.1:%d ssl;" % tls_port),
             (r"^(\s*listen) 80;", r"\1 127.0.0.1:%d;" % plain_port),
             (r"/etc/nginx/tuvo\.pem", cert), (r"/etc/nginx/tuvo\.key", key), (r"/var/log/nginx/", logs + "/")]
    body = substitute(text, subs)
    temp = os.path.join(work, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    config = os.path.join(work, "nginx.conf")
    open(config, "w").write(
        "daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/main-error.log;\n"
        "events { worker_connections 256; }\nhttp {\n    access_log %s/default-access.log;\n"
        "    client_body_temp_path %s/body;\n    proxy_temp_path %s/proxy;\n    fastcgi_temp_path %s/fastcgi;\n"
        "    uwsgi_temp_path %s/uwsgi;\n    scgi_temp_path %s/scgi;\n%s}\n"
        % (work, logs, logs, temp, temp, temp, temp, temp, body))
    return subprocess.Popen(["nginx", "-c", config], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(logs, "nginx-stderr.log"), "wb")), logs


def check_proxy(kind, tls_port, plain_port, ca, service_logs, logs, faults):
    def fault(what):
        faults.append("%s: %s" % (kind, what))

    host = "localhost:%d" % tls_port
    origin = "Origin: https://%s\r\n" % host
    wait_for(kind + " in front of the instances",
             lambda: request(tls_port, get("/healthz", host), ca)[0] == 200)
    status, headers, _ = request(tls_port, get("/healthz", host), ca)
    if not any(v.startswith("max-age=") for v in header(headers, "Strict-Transport-Security")):
        fault("no Strict-Transport-Security over TLS: %r" % headers)

    member = "kim" + kind
    status, _, body = request(tls_port, post("/login/join.php", host, "ID=%s&PW=password1&PW2=password1" % member,
                                             origin), ca)
    if status != 200:
        fault("sign-up answered %d: %r" % (status, body[:200]))
    _, _, body = request(tls_port, get("/tuvo/module-login.php?CHKID=%s&CHKPASS=password1" % member, host), ca)
    m = re.match(rb"AUTH\[OK\]ID\[(.*?)\]PW\[(.*?)\]IDKEY\[(.*?)\]", body)
    if not m:
        fault("no login over TLS: %r" % body[:200])
        return
    auth = "ID=%s&PASS=%s&IDKEY=%s" % tuple(x.decode() for x in m.groups())
    status, _, _ = request(tls_port, get("/tuvo/module-list.php?" + auth, host), ca)
    if status != 200:
        fault("the list answered %d" % status)

    # The history page: its login form, then that form posted back as a browser would.
    status, headers, page = request(tls_port, get("/login/history.php", host), ca)
    cookies = header(headers, "Set-Cookie")
    login_cookie = [c for c in cookies if c.startswith("tuvo_login=")]
    csrf = re.search(rb'name="CSRF" value="([^"]+)"', page)
    if status != 200 or not login_cookie or not csrf:
        fault("no history login form (%d): %r" % (status, cookies))
        return
    if "Secure" not in login_cookie[0]:
        fault("the history page's cookie is not Secure behind TLS: %s" % login_cookie[0])
    form = "ACTION=login&CSRF=%s&ID=%s&PW=password1" % (csrf.group(1).decode(), member)
    status, headers, page = request(
        tls_port, post("/login/history.php", host, form,
                       origin + "Cookie: " + login_cookie[0].split(";")[0] + "\r\n"), ca)
    session = [c for c in header(headers, "Set-Cookie") if c.startswith("tuvo_history=")]
    if status != 303 or not session:
        fault("the history page's login through the proxy answered %d: %r" % (status, page[:300].decode("utf-8", "replace")))
    elif "Secure" not in session[0]:
        fault("the history session's cookie is not Secure behind TLS: %s" % session[0])

    # Plain HTTP: a redirect to TLS, and no instance hears of it.
    before = sum(open(f, "rb").read().count(b"/tuvo/module-login.php") for f in service_logs)
    status, headers, _ = request(plain_port, get("/tuvo/module-login.php?CHKID=%s&CHKPASS=password1" % member,
                                                 "localhost:%d" % plain_port))
    location = header(headers, "Location")
    if status not in (301, 302, 307, 308) or not location or not location[0].startswith("https://"):
        fault("plain HTTP answered %d (Location %r), not a redirect to https://" % (status, location))
    time.sleep(0.3)  # the services write their log lines every 50 ms
    after = sum(open(f, "rb").read().count(b"/tuvo/module-login.php") for f in service_logs)
    if after != before:
        fault("a login over plain HTTP reached an instance")


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: proxy_examples.py PATH/TO/tuvo-service [haproxy|nginx]...")
    service_binary = sys.argv[1]
    kinds = sys.argv[2:] or ["haproxy", "nginx"]
    found = examples()
    faults = []
    with tempfile.TemporaryDirectory(prefix="tuvo-proxies.") as work:
        os.chmod(work, 0o755)
        cert, key, both = make_certificate(work)
        numbers = ports(2 + 2 * len(kinds))
        instances = numbers[:2]
        services, service_logs = [], []
        try:
            for i, port in enumerate(instances):
                log = os.path.join(work, "service%d.log" % i)
                service_logs.append(log)
                services.append(subprocess.Popen(
                    [service_binary, "--listen", "127.0.0.1:%d" % port, "--db", os.path.join(work, "memo.db"),
                     "--trusted-proxy", "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=open(log, "wb")))
                wait_for("instance %d" % i, lambda: socket.create_connection(("127.0.0.1", port), 1).close() or True)
            for n, kind in enumerate(kinds):
                tls_port, plain_port = numbers[2 + 2 * n], numbers[3 + 2 * n]
                proxy, logs = start_proxy(kind, found[kind], work, tls_port, plain_port, instances, cert, key, both)
                try:
                    check_proxy(kind, tls_port, plain_port, cert, service_logs, logs, faults)
                finally:
                    proxy.terminate()
                    proxy.wait()
                text = ""
                for name in sorted(os.listdir(logs)):
                    text += open(os.path.join(logs, name), "rb").read().decode("utf-8", "replace")
                if "/tuvo/module-login.php" not in text:
                    faults.append("%s: logged no request" % kind)
                leaked = [s for s in SECRETS if s in text]
                if leaked:
                    faults.append("%s: its logs hold %s:\n%s" % (kind, ", ".join(leaked), text[-2000:]))
        finally:
            for s in services:
                s.terminate()
                s.wait()
    for f in faults:
        print("FAIL: " + f)
    if not faults:
        print("%s: served as written over TLS, plain HTTP redirected, nothing secret logged" % ", ".join(kinds))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
