"""Runs Orca with every file it writes for text line-buffered, so its debug log holds each spoken
line as soon as it is said (the file is block-buffered otherwise, and a test would read it late or
cut). Arguments go to Orca."""
import builtins
import sys

_open = builtins.open


def _line_buffered(file, mode="r", buffering=-1, *args, **kwargs):
    if ("w" in mode or "a" in mode) and "b" not in mode and buffering == -1:
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)


builtins.open = _line_buffered
sys.argv = ["orca"] + sys.argv[1:]
exec(compile(_open("/usr/bin/orca").read(), "/usr/bin/orca", "exec"))
