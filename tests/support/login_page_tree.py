"""The login page of a running program, found in its accessibility tree.

Shared by the scripts that drive the built program through the desktop's
accessibility bus (the package check, the first sign-in test and the
start-up benchmark). Needs python3-gi with Atspi 2.0.
"""
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, depth=0):
    """`node` and everything below it, depth first."""
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def login_page(pid):
    """The login page of process `pid` once it can be used, or None.

    A dict of the application node ("app"), the text field "账号"
    ("account"), the password field "密码" ("password"), the enabled push
    button "登录" ("submit"; it reads so only while the page takes input)
    and the names of the labels on show ("texts"). May raise GLib.Error
    while the tree changes under the walk.
    """
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        page = {"app": app, "texts": set()}
        for node in walk(app):
            role, name = node.get_role(), node.get_name()
            states = node.get_state_set()
            if role == Atspi.Role.TEXT and name == "账号":
                page["account"] = node
            elif role == Atspi.Role.PASSWORD_TEXT and name == "密码":
                page["password"] = node
            elif role == Atspi.Role.PUSH_BUTTON and name == "登录" and states.contains(Atspi.StateType.ENABLED):
                page["submit"] = node
            elif role == Atspi.Role.LABEL and states.contains(Atspi.StateType.SHOWING):
                page["texts"].add(name)
        if {"account", "password", "submit"} <= page.keys():
            return page
    return None
