#!/usr/bin/python3
"""A member's export downloaded in a real headless Chromium from the history page.

Starts tuvo-service, stores memos through the protocol as the client does (code page 949 bytes,
Hangul of the extension area, every printable ASCII character, tabs and CR LF), changes one (an
earlier version) and deletes one (the trash); logs in on /login/history.php in Chromium, clicks
"모든 메모 내려받기" and reads the ZIP it saved: every CRC must check (Python's zipfile), memos.json,
trash/trash.json and versions/versions.json must hold each text exactly, and so must the .txt files.
usage: export_download.py PATH/TO/tuvo-service WORK_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

MEMBER, PASSWORD = "export.member", "비밀번호1"
# 똠 쓔 햏 are code page 949's extension area (outside EUC-KR); the rest: Hanja, symbols, full-width.
EVERY = "똠방각하 쓔 햏 漢字 ※㉠½ ＡＢ \t" + "".join(chr(c) for c in range(0x20, 0x7F)) + "\r\n둘째 줄\r\n"
MEMOS = [  # title, text, colour
    ("장보기 / 목록: \"우유\"", "우유\r\n빵 2개", 2),
    ("모든 글자", EVERY, 5),
    ("지울 메모", "휴지통으로 갈 글 똠", 1),
]


def cp949(text):
    return urllib.parse.quote_from_bytes(text.encode("cp949"), safe="")


def call(base, target, body=None):
    data = body.encode() if body is not None else None
    with urllib.request.urlopen(base + target, data=data, timeout=10) as reply:
        return reply.read().decode("cp949", "replace")


def main():
    binary, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)  # a fresh profile, database and downloads folder
    os.makedirs(work)
    service = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--db", os.path.join(work, "m.db")],
                               stdout=subprocess.PIPE, stderr=open(os.path.join(work, "service.log"), "w"), text=True)
    driver = None
    try:
        port = None
        for line in service.stdout:
            if line.startswith("listening on "):
                port = int(line.rsplit(":", 1)[1])
                break
        base = f"http://127.0.0.1:{port}"
        form = urllib.parse.urlencode({"ID": MEMBER, "PW": PASSWORD, "PW2": PASSWORD})
        call(base, "/login/join.php", form)
        login = call(base, f"/tuvo/module-login.php?CHKID={MEMBER}&CHKPASS={cp949(PASSWORD)}")
        pw = login.split("PW[", 1)[1].split("]", 1)[0]
        idkey = login.split("IDKEY[", 1)[1].split("]", 1)[0]
        creds = f"ID={MEMBER}&PASS={pw}&IDKEY={idkey}"
        keys = []
        for title, text, colour in MEMOS:
            answer = call(base, "/tuvo/module-write.php",
                          f"{creds}&MKEY=0&COL={colour}&TITLE={cp949(title)}&CONTENTS={cp949(text)}")
            assert answer == "[OK]", answer
            keys.append(max(keys, default=0) + 1)
        # The first memo changed (its old text becomes a version), the last deleted (the trash).
        changed = "우유\r\n빵 2개\r\n달걀 똠"
        assert call(base, "/tuvo/module-modify.php",
                    f"{creds}&MKEY=1&COL=2&TITLE={cp949(MEMOS[0][0])}&CONTENTS={cp949(changed)}") == "[OK]"
        call(base, f"/tuvo/module-delete.php?{creds}&MKEY=3")

        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads, exist_ok=True)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--user-data-dir=" + os.path.join(work, "profile"), "--no-first-run",
                     "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--lang=ko-KR"]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        driver.get(base + "/login/history.php")
        driver.find_element(By.NAME, "ID").send_keys(MEMBER)
        driver.find_element(By.NAME, "PW").send_keys(PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "form#login button").click()
        WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "form#export button"))
        button = driver.find_element(By.CSS_SELECTOR, "form#export button")
        assert button.text == "모든 메모 내려받기", button.text
        button.click()
        deadline = time.time() + 20
        saved = []
        while time.time() < deadline:
            saved = [f for f in glob.glob(os.path.join(downloads, "*.zip"))]
            if saved and not glob.glob(os.path.join(downloads, "*.crdownload")):
                break
            time.sleep(0.1)
        assert saved, f"no ZIP saved in {downloads}: {os.listdir(downloads)}"
        name = os.path.basename(saved[0])
        assert name.startswith(f"tuvo-{MEMBER}-") and name.endswith(".zip"), name

        with zipfile.ZipFile(saved[0]) as archive:
            assert archive.testzip() is None, "a CRC does not match"
            names = archive.namelist()
            memos = json.loads(archive.read("memos.json").decode("utf-8"))
            trash = json.loads(archive.read("trash/trash.json").decode("utf-8"))
            versions = json.loads(archive.read("versions/versions.json").decode("utf-8"))
            live = {m["key"]: m for m in memos}
            assert set(live) == {1, 2}, live.keys()
            assert (live[1]["title"], live[1]["text"], live[1]["colour"]) == (MEMOS[0][0], changed, 2), live[1]
            assert (live[2]["title"], live[2]["text"], live[2]["colour"]) == (MEMOS[1][0], EVERY,
                                                                              5), repr(live[2])
            assert all(len(m["date"]) == 10 for m in memos), memos
            assert [(t["key"], t["text"]) for t in trash] == [(3, MEMOS[2][1])], trash
            assert [(v["key"], v["text"]) for v in versions] == [(1, MEMOS[0][1])], versions
            texts = {n: archive.read(n).decode("utf-8") for n in names if n.endswith(".txt")}
            assert texts["memos/2 모든 글자.txt"] == live[2]["text"], sorted(texts)
            assert texts["memos/1 장보기 _ 목록_ _우유_.txt"] == changed, sorted(texts)
            assert any(n.startswith("trash/3 ") for n in texts), sorted(texts)
            assert any(n.startswith("versions/1-v") for n in texts), sorted(texts)
            assert all(info.compress_type == zipfile.ZIP_STORED for info in archive.infolist())
        print("export: the ZIP holds every memo, the trash and the earlier version exactly")
        return 0
    finally:
        if driver:
            driver.quit()
        service.terminate()
        service.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
