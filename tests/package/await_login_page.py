#!/usr/bin/python3
"""Starts the installed program and waits for its login page.

    await_login_page.py APP_ID ROOT PROGRAM

Run on a session bus under an X server. Listens to the accessibility
events of the desktop before it starts PROGRAM, and after each burst of
events looks for the login page in PROGRAM's accessibility tree: the text
field "账号", the password field "密码" and the push button "登录", enabled
(the button reads "登录" only once the program has initialised). Then
checks that the program presents itself under APP_ID (the name the desktop
entry and the icon carry), that it runs the libraries below ROOT, not
those of a build tree, and that the screens library (the state, the
controller client, every screen after sign-in) is not loaded yet. Ends the program with SIGTERM. Exit status 0 when
all holds within the time limit.
"""
import os
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from login_page_tree import login_page  # noqa: E402

LIMIT_SECONDS = 60
END_SECONDS = 10


def login_page_of(pid):
    """The program's application node once its login page is usable."""
    page = login_page(pid)
    return page["app"] if page else None


def library_faults(pid, root):
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
    ours = [p for p in paths if os.path.basename(p).startswith("libvelt")]
    names = {os.path.basename(p) for p in ours}
    if not {"libvelt_embedding.so", "libvelt-app.so"} <= names:
        return ["libvelt_embedding.so and libvelt-app.so are not both loaded: " + ", ".join(ours)]
    if "libvelt-screens.so" in names:
        return ["libvelt-screens.so is loaded before the first sign-in"]
    prefix = os.path.join(os.path.realpath(root), "")
    return [f"{p} is loaded from outside {root}" for p in ours if not os.path.realpath(p).startswith(prefix)]


class Run:
    """One start of the program, watched on one GLib loop."""

    def __init__(self, app_id, root, program):
        self.app_id, self.root = app_id, root
        self.loop = GLib.MainLoop()
        self.error = f"the login page did not appear within {LIMIT_SECONDS} s"
        self.status = None
        self.searching = False
        self.ending = False
        # Listening starts before the program, so no event of it is missed.
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in ("object:", "window:"):
            self.listener.register(kind)
        self.pid, _, _, _ = GLib.spawn_async([program], flags=GLib.SpawnFlags.DO_NOT_REAP_CHILD)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.pid, self.on_exit)

    def wait(self, seconds):
        """Runs the loop until it is quit or `seconds` have passed."""
        timer = {"id": 0}

        def expire():
            timer["id"] = 0
            self.loop.quit()
            return False

        timer["id"] = GLib.timeout_add_seconds(seconds, expire)
        self.loop.run()
        if timer["id"]:
            GLib.source_remove(timer["id"])

    def on_event(self, _event):
        # A burst of events gives one search.
        if not self.searching and not self.ending:
            self.searching = True
            GLib.idle_add(self.search)

    def search(self):
        self.searching = False
        try:
            app = login_page_of(self.pid)
        except GLib.Error:
            return False  # the tree changed during the walk; the next event searches again
        if app is None:
            return False
        if app.get_name() != self.app_id:
            self.error = f"the program presents itself as {app.get_name()!r}, not {self.app_id!r}"
        else:
            faults = library_faults(self.pid, self.root)
            self.error = "; ".join(faults) if faults else None
        self.loop.quit()
        return False

    def on_exit(self, _pid, status):
        self.status = status
        if not self.ending:
            self.error = f"the program ended before its login page appeared (wait status {status})"
        self.loop.quit()

    def end(self):
        if self.status is not None:
            return
        self.ending = True
        os.kill(self.pid, signal.SIGTERM)
        self.wait(END_SECONDS)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.error = self.error or f"the program did not end within {END_SECONDS} s of SIGTERM"


def main(app_id, root, program):
    run = Run(app_id, root, program)
    run.wait(LIMIT_SECONDS)
    run.end()
    if run.error:
        print("await_login_page:", run.error, file=sys.stderr)
        return 1
    print("await_login_page: the login page is up, under", app_id)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
