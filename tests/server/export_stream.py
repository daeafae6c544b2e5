#!/usr/bin/python3
"""A member's export from the history page, read back by readers that are not ours.

Runs a real tuvo-service on loopback and checks, with Python's zipfile and `unzip -t`:
- small: a member's memos (Hangul of code page 949's extension area, every printable ASCII
  character, tabs, CR LF, control characters), one changed (a version) and one deleted (the
  trash): every CRC checks, each JSON file and each .txt file hold every text exactly;
- zip64: a member with more trash entries than a ZIP without ZIP64 can name (the rows written
  straight into the database while the service is down): every entry is there and reads back;
- cut: exports whose reader goes away half way free their place among long replies (the
  metrics' streams in use go back to 0, and more exports of the member than it may run at once
  go through one after the other);
- steady: a reader taking the export at 128 times the minimum stream rate, for many times the
  write timeout, gets it whole, though the service's socket holds megabytes it has not read yet;
- changed: memos stored while an export is under way make the service cut that export off: the
  reader sees a failed download, never an archive whose files disagree.
usage: export_stream.py PATH/TO/tuvo-service [CASE...]
"""
import http.client
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

MEMBER, PASSWORD = "zip.member", "비밀번호1"
EVERY = "똠방각하 쓔 햏 漢字 ※㉠½ ＡＢ \t" + "".join(chr(c) for c in range(0x20, 0x7F)) + "\r\n둘째 줄\x01\x1f\r\n"
ZIP64_TRASH = 66_000  # past 65,535 entries with the memos and JSON files


def cp949(text):
    return urllib.parse.quote_from_bytes(text.encode("cp949"), safe="")


class Service:
    def __init__(self, binary, folder, *extra):
        self.db = os.path.join(folder, "m.db")
        self.log = open(os.path.join(folder, "service.log"), "a")
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--db", self.db, *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.port = self.metrics_port = None
        for line in self.process.stdout:
            if line.startswith("metrics on "):
                self.metrics_port = int(line.rsplit(":", 1)[1].split("/")[0])
            if line.startswith("listening on "):
                self.port = int(line.rsplit(":", 1)[1])
                break
        assert self.port, "the service did not start"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()

    def request(self, method, target, body=None, headers=None, port=None):
        connection = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=60)
        all_headers = {"Host": f"127.0.0.1:{port or self.port}"}
        if body is not None:
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        all_headers.update(headers or {})
        connection.request(method, target, body=body.encode() if body is not None else None, headers=all_headers)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply, data

    def call(self, target, body=None):
        reply, data = self.request("POST" if body is not None else "GET", target, body)
        assert reply.status == 200, (target, reply.status)
        return data.decode("cp949", "replace")

    def streams_in_use(self):
        _, data = self.request("GET", "/metrics", port=self.metrics_port)
        found = re.search(rb"^tuvo_http_streams_in_use (\S+)$", data, re.M)
        return float(found.group(1))


def join_and_login(service):
    service.call("/login/join.php", urllib.parse.urlencode({"ID": MEMBER, "PW": PASSWORD, "PW2": PASSWORD}))
    login = service.call(f"/tuvo/module-login.php?CHKID={MEMBER}&CHKPASS={cp949(PASSWORD)}")
    pw = login.split("PW[", 1)[1].split("]", 1)[0]
    idkey = login.split("IDKEY[", 1)[1].split("]", 1)[0]
    return f"ID={MEMBER}&PASS={pw}&IDKEY={idkey}"


def write(service, creds, title, text, colour=1, key=0):
    path = "/tuvo/module-modify.php" if key else "/tuvo/module-write.php"
    answer = service.call(path, f"{creds}&MKEY={key}&COL={colour}&TITLE={cp949(title)}&CONTENTS={cp949(text)}")
    assert answer == "[OK]", answer


def hidden(page, name):
    return re.search(rf'name="{name}" value="([^"]*)"'.encode(), page).group(1).decode()


def export_request(service):
    """Logs in on the history page; the raw bytes of the export's POST, ready to send."""
    reply, page = service.request("GET", "/login/history.php")
    login_cookie = reply.getheader("Set-Cookie").split(";", 1)[0]
    form = urllib.parse.urlencode({"ACTION": "login", "CSRF": hidden(page, "CSRF"), "ID": MEMBER, "PW": PASSWORD})
    reply, _ = service.request("POST", "/login/history.php", form, {"Cookie": login_cookie})
    assert reply.status == 303, reply.status
    session = reply.getheader("Set-Cookie").split(";", 1)[0]
    _, page = service.request("GET", "/login/history.php", headers={"Cookie": session})
    csrf = re.search(rb'value="export">.*?name="CSRF" value="([^"]*)"', page).group(1).decode()
    body = urllib.parse.urlencode({"ACTION": "export", "CSRF": csrf})
    return (f"POST /login/history.php HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\nCookie: {session}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


def export(service, path):
    """The whole export saved at path, through http.client (which checks the chunked framing)."""
    raw = export_request(service)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    reply, data = service.request("POST", "/login/history.php", body.decode(), headers)
    assert reply.status == 200, (reply.status, data[:200])
    assert reply.getheader("Content-Type") == "application/zip", reply.getheader("Content-Type")
    with open(path, "wb") as f:
        f.write(data)


def check_readers(path):
    """Both readers take the archive whole: every CRC, every header."""
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None, "a CRC does not match"
    test = subprocess.run(["unzip", "-tqq", path], capture_output=True, text=True)
    assert test.returncode == 0, f"unzip -t: {test.returncode} {test.stdout} {test.stderr}"


def folder_matches_json(archive, folder, json_name):
    """Each entry of a JSON file and its .txt file hold the same text; gives the JSON entries."""
    entries = json.loads(archive.read(json_name).decode("utf-8"))
    texts = {n: archive.read(n).decode("utf-8") for n in archive.namelist()
             if n.startswith(folder) and n.endswith(".txt")}
    assert len(texts) == len(entries), (folder, len(texts), len(entries))
    # A name is "KEY[-vVERSION][ TITLE].txt".
    by_prefix = {re.match(r"[^ .]*", n[len(folder):]).group(0): n for n in texts}
    for entry in entries:
        prefix = f"{entry['key']}" + (f"-v{entry['version']}" if "version" in entry else "")
        assert texts[by_prefix[prefix]] == entry["text"], by_prefix[prefix]
    return entries


def case_small(binary, folder):
    service = Service(binary, folder)
    try:
        creds = join_and_login(service)
        memos = [("장보기 / 목록: \"우유\"", "우유\r\n빵 2개", 2), ("모든 글자", EVERY, 5),
                 ("지울 메모", "휴지통으로 갈 글 똠", 1), ("빈 메모", "", 3)]
        for title, text, colour in memos:
            write(service, creds, title, text, colour)
        write(service, creds, memos[0][0], "우유\r\n빵 2개\r\n달걀 똠", 2, key=1)
        service.call(f"/tuvo/module-delete.php?{creds}&MKEY=3")
        path = os.path.join(folder, "small.zip")
        export(service, path)
        check_readers(path)
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            assert names[-3:] != [] and names.index("memos.json") < names.index("trash/trash.json") < names.index(
                "versions/versions.json"), names
            live = {m["key"]: m for m in folder_matches_json(archive, "memos/", "memos.json")}
            assert set(live) == {1, 2, 4}, live.keys()
            assert (live[1]["text"], live[1]["colour"]) == ("우유\r\n빵 2개\r\n달걀 똠", 2), live[1]
            assert (live[2]["title"], live[2]["text"], live[2]["colour"]) == ("모든 글자", EVERY, 5), live[2]
            assert live[4]["text"] == "", live[4]
            trash = folder_matches_json(archive, "trash/", "trash/trash.json")
            assert [(t["key"], t["text"]) for t in trash] == [(3, memos[2][1])], trash
            versions = folder_matches_json(archive, "versions/", "versions/versions.json")
            assert [(v["key"], v["text"]) for v in versions] == [(1, memos[0][1])], versions
        print("small: both readers take it; every text exactly, in each JSON file and its .txt file")
    finally:
        service.stop()


def case_zip64(binary, folder):
    service = Service(binary, folder)
    try:
        creds = join_and_login(service)
        write(service, creds, "살아 있는 메모", "본문 똠")
    finally:
        service.stop()
    # The trash rows straight into the database: a fixture, not what the service would let pile up.
    # Deleted just now, so the service's purge of old history leaves them be.
    now = int(time.time() * 1e6)
    with sqlite3.connect(os.path.join(folder, "m.db")) as db:
        member = db.execute("SELECT id FROM members WHERE login = ?", (MEMBER,)).fetchone()[0]
        db.executemany("INSERT INTO trash (mkey, member, title, body, color, mdate, stored, deleted)"
                       " VALUES (?, ?, ?, ?, 1, '2026-01-01', 1, ?)",
                       ((1000 + i, member, f"지움 {i}".encode("cp949"), f"글 {i}\r\n".encode("cp949"), now - ZIP64_TRASH + i)
                        for i in range(ZIP64_TRASH)))
    service = Service(binary, folder)
    try:
        path = os.path.join(folder, "zip64.zip")
        export(service, path)
        check_readers(path)
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            assert len(names) == ZIP64_TRASH + 4, len(names)  # a memo, the trash, three JSON files
            trash = folder_matches_json(archive, "trash/", "trash/trash.json")
            assert [t["key"] for t in trash] == [1000 + i for i in reversed(range(ZIP64_TRASH))], "trash order"
            assert trash[0]["text"] == f"글 {ZIP64_TRASH - 1}\r\n", trash[0]
            assert archive.read("memos/1 살아 있는 메모.txt").decode() == "본문 똠"
        print(f"zip64: {len(names)} entries, every one read back by both readers")
    finally:
        service.stop()


def dechunk(body):
    """A chunked body's data (RFC 9112 section 7.1), and whether its last chunk came."""
    data = b""
    while True:
        line, sep, rest = body.partition(b"\r\n")
        if not sep:
            return data, False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return data, rest.startswith(b"\r\n")
        if len(rest) < size + 2:
            return data + rest[:size], False
        data += rest[:size]
        body = rest[size + 2:]


def read_some(sock, want):
    got = b""
    while len(got) < want:
        chunk = sock.recv(min(65536, want - len(got)))
        if not chunk:
            break
        got += chunk
    return got


def wait_streams_free(service, seconds=10):
    deadline = time.time() + seconds
    while service.streams_in_use() != 0:
        assert time.time() < deadline, f"streams in use stay at {service.streams_in_use()}"
        time.sleep(0.05)


def case_cut(binary, folder):
    # Four exports of a member at once at most: six cut one after the other must each give theirs back.
    service = Service(binary, folder, "--max-streams-per-member", "4")
    try:
        creds = join_and_login(service)
        for i in range(24):
            write(service, creds, f"긴 메모 {i}", ("가나다라마바사 똠 " * 4000)[:20000])
        raw = export_request(service)
        for attempt in range(6):
            with socket.create_connection(("127.0.0.1", service.port)) as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
                sock.sendall(raw)
                got = read_some(sock, 200_000)
                assert got.startswith(b"HTTP/1.1 200"), got[:100]
                assert b"Transfer-Encoding: chunked" in got.split(b"\r\n\r\n", 1)[0], got[:400]
                if attempt % 2:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            wait_streams_free(service)
        path = os.path.join(folder, "after-cuts.zip")
        export(service, path)
        check_readers(path)
        print("cut: six exports cut half way freed their streams; the next one went through whole")
    finally:
        service.stop()


def case_changed(binary, folder):
    service = Service(binary, folder)
    try:
        creds = join_and_login(service)
        for i in range(40):
            write(service, creds, f"메모 {i}", ("바뀌기 전의 긴 글 " * 10000)[:100_000])
        raw = export_request(service)
        with socket.create_connection(("127.0.0.1", service.port)) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
            sock.sendall(raw)
            got = read_some(sock, 100_000)
            assert got.startswith(b"HTTP/1.1 200"), got[:100]
            # While the .txt files go out, the member changes one memo and deletes another.
            write(service, creds, "메모 0", "바뀐 글", key=1)
            service.call(f"/tuvo/module-delete.php?{creds}&MKEY=2")
            sock.settimeout(60)
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except ConnectionResetError:
                pass
        head, _, body = got.partition(b"\r\n\r\n")
        data, whole = dechunk(body) if b"Transfer-Encoding: chunked" in head else (body, True)
        if whole:
            # Built before the change (whole in memory, say): it must agree with itself.
            path = os.path.join(folder, "during-change.zip")
            with open(path, "wb") as f:
                f.write(data)
            check_readers(path)
            with zipfile.ZipFile(path) as archive:
                for folder_name, json_name in [("memos/", "memos.json"), ("trash/", "trash/trash.json"),
                                               ("versions/", "versions/versions.json")]:
                    folder_matches_json(archive, folder_name, json_name)
            print("changed: the export was whole and agrees with itself")
        else:
            print(f"changed: the export was cut after {len(data)} bytes (the memos changed under it)")
        assert not (whole and b"Transfer-Encoding: chunked" in head), "a streamed export went on over a change"
        # And a new export, nothing changing meanwhile, holds the new texts whole.
        path = os.path.join(folder, "after-change.zip")
        export(service, path)
        check_readers(path)
        with zipfile.ZipFile(path) as archive:
            live = {m["key"]: m for m in folder_matches_json(archive, "memos/", "memos.json")}
            assert live[1]["text"] == "바뀐 글" and 2 not in live, sorted(live)
    finally:
        service.stop()


def case_steady(binary, folder):
    service = Service(binary, folder, "--write-timeout-ms", "1000")
    try:
        creds = join_and_login(service)
        for i in range(16):
            write(service, creds, f"메모 {i}", ("천천히 읽는 글 똠 " * 10000)[:100_000])
        raw = export_request(service)
        rate = 512 * 1024  # 128 times --min-stream-rate's 4096
        with socket.create_connection(("127.0.0.1", service.port)) as sock:
            sock.sendall(raw)
            got = b""
            started = time.time()
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                    ahead = len(got) / rate - (time.time() - started)
                    if ahead > 0:
                        time.sleep(ahead)
            except ConnectionResetError:
                pass
        took = time.time() - started
        head, _, body = got.partition(b"\r\n\r\n")
        data, whole = dechunk(body)
        assert whole, f"cut after {len(data)} bytes and {took:.1f} s"
        path = os.path.join(folder, "steady.zip")
        with open(path, "wb") as f:
            f.write(data)
        check_readers(path)
        print(f"steady: {len(data)} bytes read at {rate} B/s in {took:.1f} s with a 1 s write timeout, whole")
    finally:
        service.stop()


CASES = {"small": case_small, "zip64": case_zip64, "cut": case_cut, "steady": case_steady, "changed": case_changed}


def main():
    binary = sys.argv[1]
    for name in sys.argv[2:] or list(CASES):
        with tempfile.TemporaryDirectory() as folder:
            CASES[name](binary, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
