#!/usr/bin/python3
"""Starts the program, signs in through its login page and reports memory.

    sign_in.py PROGRAM ACCOUNT PASSWORD

Run on a session bus under an X server. Finds the login page in PROGRAM's
accessibility tree (the fields "账号" and "密码" and the enabled button
"登录"), fills the fields and presses the button. Once the page is gone and
the process has used no CPU for a while (the catalog is loaded, built and
drawn), waits 1.5 s more and prints "rss_kib=R pss_kib=P" from
/proc/PID/smaps_rollup. Then ends the program. No event listener is
registered, so the program creates no accessible objects beyond those
looked at here.
"""
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from login_page_tree import login_page  # noqa: E402

LIMIT_SECONDS = 120
QUIET_SECONDS = 1.5
SETTLE_SECONDS = 1.5
TICK_SECONDS = 0.25


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as smaps:
        for line in smaps:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss"):
                values[name] = int(rest.split()[0])
    return values["Rss"], values["Pss"]


def gone(node):
    try:
        return (node.get_state_set().contains(Atspi.StateType.DEFUNCT)
                or not node.get_state_set().contains(Atspi.StateType.SHOWING))
    except GLib.Error:
        return True


def main(program, account, password):
    process = subprocess.Popen([program])
    deadline = time.monotonic() + LIMIT_SECONDS
    try:
        controls = None
        while controls is None:
            if time.monotonic() > deadline or process.poll() is not None:
                sys.exit("sign_in: the login page did not appear")
            time.sleep(TICK_SECONDS)
            try:
                controls = login_page(process.pid)
            except GLib.Error:
                controls = None
        controls["account"].set_text_contents(account)
        controls["password"].set_text_contents(password)
        controls["submit"].do_action(0)

        while not gone(controls["submit"]):
            if time.monotonic() > deadline or process.poll() is not None:
                sys.exit("sign_in: the sign-in did not leave the login page")
            time.sleep(TICK_SECONDS)
        # Quiet: at most one clock tick of CPU over QUIET_SECONDS (the
        # one-second display tick costs well under that).
        history = []
        while True:
            if time.monotonic() > deadline:
                sys.exit("sign_in: the program did not settle")
            history.append(cpu_ticks(process.pid))
            needed = int(QUIET_SECONDS / TICK_SECONDS) + 1
            if len(history) >= needed and history[-1] - history[-needed] <= 1:
                break
            time.sleep(TICK_SECONDS)
        time.sleep(SETTLE_SECONDS)
        rss, pss = rollup(process.pid)
        print(f"rss_kib={rss} pss_kib={pss}")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
