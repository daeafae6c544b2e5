#!/usr/bin/python3
"""scripts/check-layers on a small made-up tree: a new folder of sources that its table does not
name fails the check (else it would pass under its parent's rules, whatever it includes), while
folders under tests/ and bench/ need no row.

    layers_table.py PATH/TO/check-layers
"""
import os
import subprocess
import sys
import tempfile


def tree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)


def run(script, root):
    done = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    script = sys.argv[1]
    base = {
        "server/http/HttpCore.h": "#pragma once\n",
        "server/core/MemoServer.cpp": '#include "HttpCore.h"\n',
        "tests/server/deeper/still/Any.cpp": '#include "HttpCore.h"\n',
        "bench/new/Bench.cpp": '#include "HttpCore.h"\n',
    }
    faults = []
    with tempfile.TemporaryDirectory() as clean:
        tree(clean, base)
        code, out = run(script, clean)
        if code != 0:
            faults.append("a tree whose every folder has a row failed:\n" + out)
    with tempfile.TemporaryDirectory() as unlisted:
        tree(unlisted, dict(base, **{"server/commands/Copy.cpp": '#include "HttpCore.h"\n'}))
        code, out = run(script, unlisted)
        if code == 0 or "server/commands" not in out:
            faults.append("a folder missing from the table passed (exit %d):\n%s" % (code, out))
    for f in faults:
        print("FAIL: " + f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
