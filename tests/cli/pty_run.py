#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal, as if a person sat at it.

  pty_run.py TRANSCRIPT [--answer TEXT]... [--stdout-tty] [--stderr-tty] -- COMMAND...

The terminal is the command's controlling terminal and its standard input
(and standard output with --stdout-tty, standard error with --stderr-tty;
otherwise they are inherited). Each --answer is typed, with a newline, after the next prompt
ending in ": ". Everything the terminal shows goes to TRANSCRIPT. Exits
with the command's status.
"""
import os
import select
import subprocess
import sys
import termios
import fcntl
import time


def main(argv):
    transcript = argv[0]
    answers = []
    stdout_tty = False
    stderr_tty = False
    i = 1
    while argv[i] != "--":
        if argv[i] == "--answer":
            answers.append(argv[i + 1])
            i += 2
        elif argv[i] == "--stdout-tty":
            stdout_tty = True
            i += 1
        elif argv[i] == "--stderr-tty":
            stderr_tty = True
            i += 1
        else:
            raise SystemExit("unknown option " + argv[i])
    command = argv[i + 1:]
    master, slave = os.openpty()

    def become_session_leader():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(command, stdin=slave, stdout=slave if stdout_tty else None,
                            stderr=slave if stderr_tty else None,
                            preexec_fn=become_session_leader, close_fds=True)
    os.close(slave)
    shown = b""
    deadline = time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if answers and shown.rstrip(b"\r\n").endswith(b": "):
                os.write(master, answers.pop(0).encode() + b"\n")
                shown += b"<typed>"
        elif proc.poll() is not None:
            break
    if proc.poll() is None:
        proc.kill()  # it waited for more than it was given
    rc = proc.wait()
    os.close(master)
    open(transcript, "wb").write(shown)
    sys.exit(rc)


if __name__ == "__main__":
    main(sys.argv[1:])
