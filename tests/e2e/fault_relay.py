#!/usr/bin/env python3
"""A loopback relay between tuvo and tuvo-service that can lose replies and hold reads.

The program talks to the port it was built for; the relay listens there and hands each request to
the real service on another loopback port. What it does with a request is read from the rules file
as that request arrives, so a test switches rules while everything runs (write the file whole, by
a rename). Words in the file:

  down       every request is answered 502 (a gateway without its service) and goes nowhere
  cut-store  a store (POST module-write.php or module-modify.php) goes to the service, the service's
             whole reply is read, and the program's connection is closed without a byte of it
  drop-store a store goes nowhere, and the program's connection is closed without a reply
  hold-read  a read (GET module-read.php) waits while the word stands, at most --max-hold seconds,
             and then goes on as usual

Nothing else, or no file: requests go on as they are. One line a request goes to --log:
  ACTION METHOD PATH ID=... MKEY=...
with ACTION one of pass, down, cut, dropped, held (the hold begins), released (the rule went off) or
overheld (--max-hold ran out first); a store also gets TEXT=the hex of its CONTENTS field.
"""

import argparse
import ipaddress
import re
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

STORE_PATHS = ("/tuvo/module-write.php", "/tuvo/module-modify.php")
READ_PATH = "/tuvo/module-read.php"
HEAD_LIMIT = 64 * 1024
BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def loopback(address):
    host, _, port = address.rpartition(":")
    host = host.strip("[]")
    if not ipaddress.ip_address(host).is_loopback:
        raise SystemExit(f"not a loopback address: {address}")
    return host, int(port)


class Relay:
    def __init__(self, upstream, rules_path, log_path, max_hold):
        self.upstream = upstream
        self.rules_path = rules_path
        self.max_hold = max_hold
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8", errors="backslashreplace", buffering=1)

    def rules(self):
        try:
            with open(self.rules_path, encoding="ascii") as f:
                return set(f.read().split())
        except FileNotFoundError:
            return set()

    def log(self, action, request):
        with self.log_lock:
            self.log_file.write(f"{action} {request.describe()}\n")


class Request:
    """One request as read from the program: its head, its body and the fields the log names."""

    def __init__(self, head, body):
        self.head = head
        self.body = body
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.method, target, _ = (line.split(" ", 2) + ["", ""])[:3]
        self.path, _, query = target.partition("?")
        # The store line keeps raw CR, LF and '=' in its values: only the fields before TITLE are
        # cut as a form, and CONTENTS is taken as the rest after its name.
        fields = body if self.method == "POST" else query.encode("latin-1")
        self.fields = {}
        for part in fields.split(b"&TITLE=", 1)[0].split(b"&"):
            name, _, value = part.partition(b"=")
            self.fields[name.decode("latin-1")] = urllib.parse.unquote_to_bytes(value).decode("latin-1")
        contents = re.search(rb"&CONTENTS=(.*)\Z", body, re.S)
        self.contents = urllib.parse.unquote_to_bytes(contents.group(1).rstrip(b"\r\n")) if contents else None

    def describe(self):
        text = f"{self.method} {self.path} ID={self.fields.get('ID', '')} MKEY={self.fields.get('MKEY', '')}"
        if self.contents is not None:
            text += f" TEXT={self.contents.hex().upper()}"
        return text

    def forwarded(self):
        """The request for the service, asking it to close once it has answered: a reply then
        ends where the connection does."""
        lines = [l for l in self.head.split(b"\r\n") if not l.lower().startswith(b"connection:")]
        return b"\r\n".join(lines + [b"Connection: close"]) + b"\r\n\r\n" + self.body


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > HEAD_LIMIT:
            return None
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return Request(head, body[:length])


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        relay = self.server.relay
        self.request.settimeout(60)
        request = read_request(self.request)
        if request is None:
            return
        rules = relay.rules()
        if "down" in rules:
            relay.log("down", request)
            self.request.sendall(BAD_GATEWAY)
            return
        store = request.method == "POST" and request.path in STORE_PATHS
        if store and "drop-store" in rules:
            relay.log("dropped", request)
            return
        if request.method == "GET" and request.path == READ_PATH and "hold-read" in rules:
            relay.log("held", request)
            start = time.monotonic()
            while "hold-read" in relay.rules():
                if time.monotonic() - start >= relay.max_hold:
                    relay.log("overheld", request)
                    break
                time.sleep(0.05)
            else:
                relay.log("released", request)
            print(f"{request.path} held {time.monotonic() - start:.1f} s", file=sys.stderr, flush=True)
        cut = store and "cut-store" in rules
        with socket.create_connection(relay.upstream, timeout=60) as upstream:
            upstream.sendall(request.forwarded())
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                if not cut:
                    self.request.sendall(chunk)
        # The service has answered and closed: it holds the store. The program gets nothing.
        relay.log("cut" if cut else "pass", request)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--listen", required=True, help="loopback ADDR:PORT the program talks to")
    parser.add_argument("--upstream", required=True, help="loopback ADDR:PORT of tuvo-service")
    parser.add_argument("--rules", required=True, help="the rules file, read at each request")
    parser.add_argument("--log", required=True, help="where the line of each request goes")
    parser.add_argument("--max-hold", type=float, default=20.0, help="seconds a read is held at most")
    args = parser.parse_args()
    listen = loopback(args.listen)
    relay = Relay(loopback(args.upstream), args.rules, args.log, args.max_hold)
    Server.address_family = socket.AF_INET6 if ":" in listen[0] else socket.AF_INET
    with Server(listen, Handler) as server:
        server.relay = relay
        print(f"relaying {args.listen} to {args.upstream}", file=sys.stderr, flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
