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
controller client, every screen after sign-in) is not loaded yet. Ends the
program with SIGTERM. Exit status 0 when all holds within the time limit.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from watched_program import WatchedProgram, mapped_files  # noqa: E402

LIMIT_SECONDS = 60


def library_faults(pid, root):
    ours = [p for p in mapped_files(pid) if os.path.basename(p).startswith("libvelt")]
    names = {os.path.basename(p) for p in ours}
    if not {"libvelt_embedding.so", "libvelt-app.so"} <= names:
        return ["libvelt_embedding.so and libvelt-app.so are not both loaded: " + ", ".join(ours)]
    if "libvelt-screens.so" in names:
        return ["libvelt-screens.so is loaded before the first sign-in"]
    prefix = os.path.join(os.path.realpath(root), "")
    return [f"{p} is loaded from outside {root}" for p in ours if not os.path.realpath(p).startswith(prefix)]


class Run(WatchedProgram):
    """One start of the program."""

    def __init__(self, app_id, root, program):
        super().__init__(program)
        self.app_id, self.root = app_id, root
        self.error = f"the login page did not appear within {LIMIT_SECONDS} s"

    def seen(self, page):
        name = page["app"].get_name()
        if name != self.app_id:
            self.error = f"the program presents itself as {name!r}, not {self.app_id!r}"
        else:
            faults = library_faults(self.pid, self.root)
            self.error = "; ".join(faults) if faults else None
        self.finish()

    def exited(self, status):
        self.error = f"the program ended before its login page appeared (wait status {status})"
        self.finish()


def main(app_id, root, program):
    run = Run(app_id, root, program)
    run.wait(LIMIT_SECONDS)
    if not run.end():
        run.error = run.error or f"the program did not end within {run.END_SECONDS} s of SIGTERM"
    if run.error:
        print("await_login_page:", run.error, file=sys.stderr)
        return 1
    print("await_login_page: the login page is up, under", app_id)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
