#!/usr/bin/python3
"""The password prompt of `tuvo-service member add` on a real terminal (a pseudo-terminal): echo
is off while the password is typed, and back on once the program has ended, also when Ctrl-C
ended it at the prompt.

    password_prompt.py PATH/TO/tuvo-service
"""
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time


def read_until(fd, text, seconds=10):
    got = b""
    deadline = time.time() + seconds
    while text not in got and time.time() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            try:
                got += os.read(fd, 1024)
            except OSError:
                break
    return got


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    service = sys.argv[1]
    faults = []
    with tempfile.TemporaryDirectory(prefix="tuvo-prompt.") as work:
        db = os.path.join(work, "memo.db")
        # A database with its schema: the service creates it at its first start.
        starting = subprocess.Popen([service, "--listen", "127.0.0.1:0", "--db", db], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        starting.stdout.readline()
        starting.terminate()
        starting.wait()
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(service, [service, "member", "add", "--db", db, "kim"])
        said = read_until(fd, b"password: ")
        if b"password: " not in said:
            faults.append("no password prompt: %r" % said)
        else:
            # The prompt is written just before echo goes off.
            deadline = time.time() + 5
            while echo_on(fd) and time.time() < deadline:
                time.sleep(0.02)
            if echo_on(fd):
                faults.append("echo stayed on at the password prompt")
        os.write(fd, b"\x03")  # Ctrl-C: the terminal sends SIGINT to the program
        _, status = os.waitpid(pid, 0)
        if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGINT:
            faults.append("Ctrl-C did not end the program by SIGINT (status %d)" % status)
        if not echo_on(fd):
            faults.append("the terminal was left without echo after Ctrl-C at the password prompt")
        os.close(fd)
    for f in faults:
        print("FAIL: " + f)
    if not faults:
        print("echo off at the prompt, and back after Ctrl-C")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
