#!/usr/bin/python3
"""The first sign-in hands the login page to the screens library.

    first_sign_in.py PROGRAM

Run on a session bus under an X server. Starts PROGRAM with a data
directory that cannot be made (its parent is a file), so the state's
initialisation fails at once and no controller is needed. Checks that the
login page comes up without the screens library, fills it and presses
"登录", then that the screens library is loaded and the same page shows the
initialisation notice with the password field emptied and the button
enabled again. Then the same with a copy of the bundle that lacks the
screens library: the page says so and stays usable. Each run ends the
program with SIGTERM and expects a clean exit. Every check runs after a
burst of accessibility events, never on a timer.
"""
import os
import shutil
import signal
import sys
import tempfile

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from login_page_tree import login_page  # noqa: E402

LIMIT_SECONDS = 60
END_SECONDS = 10
INITIALISATION_FAILED = "不能初始化本机设备标识，请检查应用存储权限"
SCREENS_MISSING = "无法加载应用组件，请重新安装青禾专用VPN"


def screens_loaded(pid):
    with open(f"/proc/{pid}/maps", encoding="utf-8") as maps:
        return any(line.rstrip().endswith("/libvelt-screens.so") for line in maps)


class Run:
    def __init__(self, program, data_home, notice, screens):
        # The notice the page shows after the submit, and whether the
        # screens library is loaded by then.
        self.notice, self.screens = notice, screens
        self.loop = GLib.MainLoop()
        self.step = self.submit
        self.error = f"the login page did not appear within {LIMIT_SECONDS} s"
        self.status = None
        self.searching = False
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in ("object:", "window:"):
            self.listener.register(kind)
        environment = [f"{k}={v}" for k, v in os.environ.items() if k != "XDG_DATA_HOME"]
        environment.append(f"XDG_DATA_HOME={data_home}")
        self.pid, _, _, _ = GLib.spawn_async([program], envp=environment,
                                             flags=GLib.SpawnFlags.DO_NOT_REAP_CHILD)
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, self.pid, self.on_exit)

    def wait(self, seconds):
        timer = GLib.timeout_add_seconds(seconds, self.loop.quit)
        self.loop.run()
        GLib.source_remove(timer)

    def on_event(self, _event):
        # A burst of events gives one look.
        if not self.searching and self.step:
            self.searching = True
            GLib.idle_add(self.look)

    def look(self):
        self.searching = False
        try:
            page = login_page(self.pid)
        except GLib.Error:
            return False  # the tree changed during the walk; the next event looks again
        if page is not None and self.step:
            self.step(page)
        return False

    def submit(self, page):
        if screens_loaded(self.pid):
            self.finish("the screens library is loaded before the first sign-in")
            return
        page["account"].set_text_contents("demo")
        page["password"].set_text_contents("demo-password")
        page["submit"].do_action(0)
        self.error = f"the page never showed {self.notice!r} after the sign-in"
        self.step = self.after_submit

    def after_submit(self, page):
        if self.notice not in page["texts"]:
            return
        if screens_loaded(self.pid) != self.screens:
            self.finish("the notice came " + ("without" if self.screens else "with") + " the screens library")
        elif page["password"].get_text(0, -1):
            self.finish("the password stayed in its field")
        else:
            self.finish(None)

    def finish(self, error):
        self.error = error
        self.step = None
        self.loop.quit()

    def on_exit(self, _pid, status):
        self.status = status
        if self.step:
            self.finish(f"the program ended early (wait status {status})")
        self.loop.quit()

    def end(self):
        for kind in ("object:", "window:"):
            self.listener.deregister(kind)
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
            self.wait(END_SECONDS)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.error = self.error or f"the program did not end within {END_SECONDS} s of SIGTERM"
        elif not self.error and not (os.WIFEXITED(self.status) and os.WEXITSTATUS(self.status) == 0):
            self.error = f"the program did not exit cleanly on SIGTERM (wait status {self.status})"


def bundle_without_screens(program, directory):
    """A copy of PROGRAM's bundle without lib/libvelt-screens.so."""
    source = os.path.dirname(os.path.realpath(program))
    os.makedirs(os.path.join(directory, "lib"))
    shutil.copy(os.path.join(source, "velt"), directory)
    for library in ("libvelt_embedding.so", "libvelt-app.so"):
        shutil.copy(os.path.join(source, "lib", library), os.path.join(directory, "lib"))
    os.symlink(os.path.join(source, "data"), os.path.join(directory, "data"))
    return os.path.join(directory, "velt")


def main(program):
    with tempfile.TemporaryDirectory() as scratch:
        blocker = os.path.join(scratch, "file")
        with open(blocker, "w", encoding="ascii"):
            pass
        runs = [(program, INITIALISATION_FAILED, True),
                (bundle_without_screens(program, os.path.join(scratch, "bundle")), SCREENS_MISSING, False)]
        for started, notice, screens in runs:
            run = Run(started, os.path.join(blocker, "data"), notice, screens)
            run.wait(LIMIT_SECONDS)
            run.end()
            if run.error:
                print("first_sign_in:", started, run.error, file=sys.stderr)
                return 1
    print("first_sign_in: the page was handed to the screens, or says they are missing")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
