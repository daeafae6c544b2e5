#!/usr/bin/python3
"""Checks what Orca said during each step of screen_reader.sh.

    screen_reader.py STEPS SPEECH

STEPS: one line a step, "HH:MM:SS.nnnnnnnnn name", when its keys went out. SPEECH: Orca's
"SPEECH OUTPUT" lines, each with its time. What was said between a step and the next is that
step's speech; each step below names what must be in it (all of the texts, in any utterance).
"""
import re
import sys

PASSWORDS = ["qz79", "xk58jv"]

# step -> texts that must be among what was said during it
EXPECTED = {
    "tab-to-password": ["암호"],
    "refused": ["잘못된 비밀번호입니다"],
    "login": ["로그인했습니다"],
    "memo-tab": ["메모"],
    "into-list": ["메모 목록", "장보기, 2024-05-01, 노랑, 3개 중 1번째"],
    "down-1": ["회의 준비, 2024-05-02, 하늘색, 3개 중 2번째"],
    "down-2": ["Hello, 2024-05-03, 흰색, 3개 중 3번째"],
    "up": ["회의 준비, 2024-05-02, 하늘색, 3개 중 2번째"],
    # Tab leaves the list: the next thing said is no row of it.
    "out-of-list": ["페이지 탭"],
    # The pad, then the field the member is in (a field filled as the pad opened had been taken
    # for the focus, and the focus itself passed in silence).
    "open": ["회의 준비 프레임", "Ctrl+L", "제목"],
    "to-close": ["닫기"],
    "to-chip": ["색 바꾸기: 하늘색"],
    "recolour": ["색 바꾸기: 분홍"],
    # On its way to 내용 the title field, whole (a field's last character went missing).
    "to-contents": ["제목", "회의 준비", "내용", "자료 세 부"],
    "store": ["메모를 저장했습니다"],
    "menu": ["접속"],
    "next-menu": ["메모"],
    "logout": ["로그아웃했습니다"],
    "relogin": ["로그인했습니다", "페이지 탭"],
}
# step -> texts that must not be said during it
FORBIDDEN = {
    "out-of-list": ["번째"],
    "open": ["투보 - ["],
}

LINE = re.compile(r"^(\d\d:\d\d:\d\d\.\d+) - SPEECH OUTPUT: '(.*)'")


def seconds(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s[:15])


def main():
    steps = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            stamp, name = line.split(" ", 1)
            steps.append((seconds(stamp), name.strip()))
    said = []
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                said.append((seconds(m.group(1)), m.group(2).split("'")[0]))
    faults = []
    # Nothing of a password, however it is cut: no character of it alone, not the whole.
    for _, text in said:
        spoken = text.strip()
        for password in PASSWORDS:
            if password in spoken or (len(spoken) == 1 and spoken in password):
                faults.append("a password went out in speech: %r" % text)
    for i, (start, name) in enumerate(steps):
        end = steps[i + 1][0] if i + 1 < len(steps) else float("inf")
        during = [text for at, text in said if start <= at < end]
        joined = " | ".join(during)
        for wanted in EXPECTED.get(name, []):
            if not any(wanted in text for text in during):
                faults.append("%s: %r not said (said: %s)" % (name, wanted, joined or "nothing"))
        for unwanted in FORBIDDEN.get(name, []):
            if any(unwanted in text for text in during):
                faults.append("%s: %r said (said: %s)" % (name, unwanted, joined))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
