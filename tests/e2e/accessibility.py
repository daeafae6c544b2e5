#!/usr/bin/python3
"""Reads tuvo's tree on the AT-SPI bus, as a screen reader does, and checks it.

    accessibility.py dump STATE OUT_DIR    writes STATE.txt and checks the state's table
    accessibility.py press ROLE NAME       does the "Press" action of that control
    accessibility.py gone NAME             exits 0 once no window of tuvo has that name
    accessibility.py login ID PASSWORD     fills the login edits and presses 접속

A check that fails prints what it expected and the tree's line for it, and exits 1.
"""
import sys
import time

import pyatspi


def tuvo_app(seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == "tuvo":
                return app
        time.sleep(0.2)
    sys.exit("tuvo is not on the accessibility bus")


def walk(node, depth=0):
    yield node, depth
    for child in node:
        if child is not None:
            yield from walk(child, depth + 1)


def actions(node):
    try:
        face = node.queryAction()
    except NotImplementedError:
        return []
    return [face.getName(i) for i in range(face.nActions)]


def states(node):
    held = node.getState()
    return {pyatspi.stateToString(s) for s in held.getStates()}


def line(node, depth):
    return "%s%s %r actions=%s states=%s" % (
        "  " * depth,
        node.getRoleName(),
        node.name,
        ",".join(actions(node)),
        ",".join(sorted(states(node))),
    )


def find(tree, role, name):
    for node, _ in tree:
        if node.getRoleName() == role and node.name == name:
            return node
    return None


# What a member relies on in each state: role, name and the actions the control must offer.
# Roles are AT-SPI's as pyatspi spells them.
EXPECTED = {
    "logged-out": [
        ("frame", "TUVO v 0.9x", []),
        ("text", "아이디", []),
        ("password text", "암호", []),
        ("image", "투보", []),
        ("link", "아이디가 없으면 클릭하세여!", ["Press"]),
        ("push button", "접속", ["Press"]),
    ],
    "logged-in": [
        ("frame", "TUVO v 0.9x", []),
        ("list", "메모 목록", []),
        ("list item", "장보기, 2024-05-01, 노랑, 3개 중 1번째", []),
    ],
    "pad-open": [
        ("text", "제목", []),
        ("text", "내용", []),
        ("push button", "색 바꾸기: 노랑", ["Press"]),
        ("frame", "장보기", []),
        ("link", "닫기", ["Press"]),
    ],
}
PANES = ["공지", "링크", "광고"]


def check_state(tree, state):
    """tree: the (node, depth) pairs of one walk, which every check reads (each step of a walk is a
    call over the bus)."""
    faults = []
    for role, name, wanted in EXPECTED[state]:
        node = find(tree, role, name)
        if node is None:
            faults.append("no %s named %r" % (role, name))
            continue
        missing = [a for a in wanted if a not in actions(node)]
        if missing:
            faults.append("%s %r lacks the action(s) %s" % (role, name, missing))
    for node, depth in tree:
        held = states(node)
        # Only what is on screen and enabled may hold the focus: a control of a disabled or hidden
        # page never does.
        if "focused" in held and ("showing" not in held or "enabled" not in held):
            faults.append("focused but not shown and enabled: " + line(node, depth).strip())
        # Every control a member can reach by Tab or act on has a name.
        if ("focusable" in held and "showing" in held and not node.name
                and node.getRoleName() not in ("frame", "window", "filler", "panel", "page tab list",
                                               "scroll pane", "viewport", "section")):
            faults.append("focusable without a name: " + line(node, depth).strip())
    if state == "logged-in":
        # One item a memo, none for the hidden key and colour.
        node = find(tree, "list", "메모 목록")
        if node is not None and node.childCount != 3:
            faults.append("the memo list holds %d items, not the 3 memos" % node.childCount)
        for pane in PANES:
            if not any(n.name == pane for n, _ in tree):
                faults.append("no web pane named %r" % pane)
    if state == "pad-open":
        pad = find(tree, "frame", "장보기")
        if pad is not None and "Ctrl+L" not in (pad.description or ""):
            faults.append("the pad's description does not name its keys: %r" % pad.description)
    return faults


def main():
    what = sys.argv[1]
    app = tuvo_app()
    # The whole tree, read once, for the commands that look controls up; "gone" asks anew each time.
    tree = list(walk(app)) if what != "gone" else []
    if what == "dump":
        state, out = sys.argv[2], sys.argv[3]
        with open("%s/%s.txt" % (out, state), "w") as dump:
            for node, depth in tree:
                dump.write(line(node, depth) + "\n")
        faults = check_state(tree, state)
        for fault in faults:
            print("%s: %s" % (state, fault), file=sys.stderr)
        sys.exit(1 if faults else 0)
    if what == "press":
        role, name = sys.argv[2], sys.argv[3]
        node = find(tree, role, name)
        if node is None:
            sys.exit("no %s named %r" % (role, name))
        try:
            face = node.queryAction()
        except NotImplementedError:
            sys.exit("%s %r offers no actions" % (role, name))
        for i in range(face.nActions):
            if face.getName(i) == "Press":
                face.doAction(i)
                return
        sys.exit("%s %r has no Press action" % (role, name))
    if what == "gone":
        name = sys.argv[2]
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if not any(n.name == name for n in tuvo_app()):
                return
            time.sleep(0.2)
        sys.exit("the window %r is still there" % name)
    if what == "login":
        for role, name, text in (("text", "아이디", sys.argv[2]), ("password text", "암호", sys.argv[3])):
            node = find(tree, role, name)
            if node is None:
                sys.exit("no %s named %r" % (role, name))
            node.queryEditableText().setTextContents(text)
        node = find(tree, "push button", "접속")
        if node is None:
            sys.exit("no push button named '접속'")
        node.queryAction().doAction(0)
        return
    sys.exit("unknown command " + what)


main()
