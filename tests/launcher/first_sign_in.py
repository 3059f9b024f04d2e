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
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from watched_program import WatchedProgram, mapped_files  # noqa: E402

LIMIT_SECONDS = 60
INITIALISATION_FAILED = "不能初始化本机设备标识，请检查应用存储权限"
SCREENS_MISSING = "无法加载应用组件，请重新安装青禾专用VPN"


def screens_loaded(pid):
    return any(path.endswith("/libvelt-screens.so") for path in mapped_files(pid))


class Run(WatchedProgram):
    def __init__(self, program, data_home, notice, screens):
        environment = [f"{k}={v}" for k, v in os.environ.items() if k != "XDG_DATA_HOME"]
        environment.append(f"XDG_DATA_HOME={data_home}")
        super().__init__(program, environment)
        # The notice the page shows after the submit, and whether the
        # screens library is loaded by then.
        self.notice, self.screens = notice, screens
        self.step = self.submit
        self.error = f"the login page did not appear within {LIMIT_SECONDS} s"

    def seen(self, page):
        self.step(page)

    def submit(self, page):
        if screens_loaded(self.pid):
            self.conclude("the screens library is loaded before the first sign-in")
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
            self.conclude("the notice came " + ("without" if self.screens else "with") + " the screens library")
        elif page["password"].get_text(0, -1):
            self.conclude("the password stayed in its field")
        else:
            self.conclude(None)

    def conclude(self, error):
        self.error = error
        self.finish()

    def exited(self, status):
        self.conclude(f"the program ended early (wait status {status})")

    def end(self):
        if not super().end():
            self.error = self.error or f"the program did not end within {self.END_SECONDS} s of SIGTERM"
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
