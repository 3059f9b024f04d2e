"""A program started and watched through the desktop's accessibility bus.

Shared by the scripts that drive the built program on a session bus under
an X server (the package check and the first sign-in test). Needs
python3-gi with Atspi 2.0.
"""
import os
import signal

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from login_page_tree import login_page  # noqa: E402

EVENT_KINDS = ("object:", "window:")


def mapped_files(pid):
    """The paths of the files process `pid` has mapped."""
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}


class WatchedProgram:
    """One start of a program, watched on one GLib loop.

    After each burst of accessibility events, and for as long as it is
    watched, `seen(page)` runs with the program's login page once that can
    be used (see login_page_tree.login_page). `exited(status)` runs when the
    program ends while watched. Every check runs on an event, never on a
    timer.
    """

    END_SECONDS = 10

    def __init__(self, program, environment=None):
        self.loop = GLib.MainLoop()
        self.status = None
        self.watching = True
        self._searching = False
        # Listening starts before the program, so no event of it is missed.
        self._listener = Atspi.EventListener.new(self._on_event)
        for kind in EVENT_KINDS:
            self._listener.register(kind)
        # `environment` ("NAME=value" strings) replaces this process's own.
        extra = {"envp": environment} if environment is not None else {}
        self.pid, _, _, _ = GLib.spawn_async([program], flags=GLib.SpawnFlags.DO_NOT_REAP_CHILD, **extra)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.pid, self._on_exit)

    def seen(self, page):
        """The login page, after a burst of events."""

    def exited(self, status):
        """The program ended (wait status `status`) while watched."""

    def finish(self):
        """Stops watching and returns from `wait`."""
        self.watching = False
        self.loop.quit()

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

    def end(self):
        """Stops watching and ends the program with SIGTERM, or SIGKILL
        after END_SECONDS. Whether it ended of itself in time."""
        self.watching = False
        for kind in EVENT_KINDS:
            self._listener.deregister(kind)
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
            self.wait(self.END_SECONDS)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            return False
        return True

    def _on_event(self, _event):
        # A burst of events gives one look.
        if not self._searching and self.watching:
            self._searching = True
            GLib.idle_add(self._look)

    def _look(self):
        self._searching = False
        try:
            page = login_page(self.pid)
        except GLib.Error:
            return False  # the tree changed during the walk; the next event looks again
        if page is not None and self.watching:
            self.seen(page)
        return False

    def _on_exit(self, _pid, status):
        self.status = status
        if self.watching:
            self.exited(status)
        self.loop.quit()
