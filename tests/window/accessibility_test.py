#!/usr/bin/env python3
"""The launcher window as a screen reader sees it: read through AT-SPI from this separate
process (run by with-atspi.sh: Xvfb, a private session bus, the AT-SPI bus and registry).

Usage: accessibility_test.py HOST   (HOST: the accessibility_host program)

Checks the role, name and state of every control, presses Play through the action interface
and sees the login posted, hears the status change announced, finds the two-step dialog and
the error box with their titles and texts, cancels the dialog with Escape, walks the Tab
order with key events and clicks the focused Play with Space.
"""

import os
import queue
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def pump(seconds=0.05):
    """Lets AT-SPI deliver its events for a moment."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_for(condition, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = condition()
        except Exception:  # the tree changes under us while windows come and go
            value = None
        if value:
            return value
        pump(0.1)
    return None


def descendants(node):
    out = []
    try:
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return out
    for child in children:
        if child is None:
            continue
        out.append(child)
        out.extend(descendants(child))
    return out


def has(node, state):
    return node.getState().contains(state)


class Host:
    def __init__(self, program):
        env = dict(os.environ, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_QPA_PLATFORM="xcb")
        self.process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, wanted, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                pump(0.01)
                continue
            if line == wanted:
                return True
        return False


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def top_window(app, title):
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and window.name == title:
            return window
    return None


def find(root, role, name=None):
    for node in descendants(root):
        if node.getRole() == role and (name is None or node.name == name):
            return node
    return None


def labelled_by(node):
    """The names of the labels that say what a control is for (the AT-SPI label relation)."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                names.append(relation.getTarget(i).name)
    return names


def focused(app):
    for node in descendants(app):
        if has(node, pyatspi.STATE_FOCUSED) and node.getRole() != pyatspi.ROLE_FRAME:
            return node
    return None


def press(node):
    actions = node.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) == "Press":
            return actions.doAction(i)
    raise AssertionError("no Press action on %s" % node.name)


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)
    pump(0.3)


def focus_window(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    if ids:
        subprocess.run(["xdotool", "mousemove", "--window", ids[0], "5", "5"])
        subprocess.run(["xdotool", "windowfocus", "--sync", ids[0]])
    pump(0.3)


def main():
    host = Host(sys.argv[1])
    if not check(host.expect("window open", 60), "the window opens"):
        return 1
    app = wait_for(lambda: application(os.path.basename(sys.argv[1])), 30)
    if not check(app is not None, "the application is in the AT-SPI desktop"):
        return 1
    window = wait_for(lambda: top_window(app, "Larkspire Launcher"))
    if not check(window is not None, "the window is named by its title"):
        return 1

    # Every control: role and name (and the description or state where they matter).
    buttons = {}
    for name in ("Close", "Minimize", "Play", "Settings"):
        buttons[name] = wait_for(lambda n=name: find(window, pyatspi.ROLE_PUSH_BUTTON, n))
        check(buttons[name] is not None, "push button %r" % name)
        if buttons[name] is not None:
            check(has(buttons[name], pyatspi.STATE_FOCUSABLE), "%r can take the focus" % name)
    user = find(window, pyatspi.ROLE_COMBO_BOX, "User name")
    check(user is not None, "combo box 'User name'")
    user_text = next((n for n in descendants(user) if n.getRole() == pyatspi.ROLE_TEXT), None) \
        if user is not None else None
    check(user_text is not None and user_text.name == "User name",
          "the user name's text field is named 'User name'")
    password = find(window, pyatspi.ROLE_PASSWORD_TEXT, "Password")
    check(password is not None, "password text 'Password'")
    remember = find(window, pyatspi.ROLE_CHECK_BOX, "Remember Me")
    check(remember is not None and not has(remember, pyatspi.STATE_CHECKED),
          "check box 'Remember Me', not ticked")
    status = wait_for(lambda: find(window, pyatspi.ROLE_LABEL,
                                   "Please enter your username and password."))
    check(status is not None and status.description == "Status",
          "the status line is a label named by its text")
    news = find(window, pyatspi.ROLE_DOCUMENT_FRAME, "News")
    check(news is not None, "document 'News'")
    if news is not None:
        check(has(news, pyatspi.STATE_READ_ONLY), "the news is read-only")
    progress = find(window, pyatspi.ROLE_PROGRESS_BAR, "Progress")
    check(progress is not None, "progress bar 'Progress'")

    # A name typed through the editable-text interface, then Play pressed through the action
    # interface: the login is posted, and the new status is announced as a name change.
    announced = []

    def on_name(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
            announced.append(event.source.name)

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    if user_text is not None:
        user_text.queryEditableText().setTextContents("blind player")
    # Once a name is typed Qt names the box by it; the label relation still says what it is for.
    if user is not None:
        check(wait_for(lambda: "User name" in labelled_by(user), 5) is not None,
              "the user-name box is labelled 'User name' while it holds a typed name")
    if buttons["Play"] is not None:
        press(buttons["Play"])
    check(host.expect("credentials posted: blind player"), "Play through AT-SPI posts the login")
    check(wait_for(lambda: "Checking your account..." in announced, 10) is not None,
          "the new status is announced")
    if progress is not None:
        check(wait_for(lambda: progress.queryValue().currentValue == 40, 10) is not None,
              "the progress bar carries its value")
    if buttons["Play"] is not None:
        check(wait_for(lambda: not has(buttons["Play"], pyatspi.STATE_ENABLED), 5) is not None,
              "Play is shown disabled while the login runs")

    # The two-step dialog: announced with its title and its prompt; Escape cancels it.
    dialog = wait_for(lambda: top_window(app, "Two-Step Login"), 20)
    check(dialog is not None and dialog.getRole() == pyatspi.ROLE_DIALOG,
          "the two-step dialog is a dialog named by its title")
    if dialog is not None:
        check(find(dialog, pyatspi.ROLE_LABEL, "Enter the code we sent you") is not None,
              "the two-step dialog's prompt is read")
        focus_window("Two-Step Login")
        key("Escape")
    check(host.expect("two-step answer: none"), "Escape cancels the two-step dialog")

    # The error box: its title and text.
    box = wait_for(lambda: top_window(app, "Yipes!"), 20)
    check(box is not None and box.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG),
          "the error box is an alert named by its title")
    if box is not None:
        check(find(box, pyatspi.ROLE_LABEL, "The account server is resting.") is not None,
              "the error box's text is read")
        ok = find(box, pyatspi.ROLE_PUSH_BUTTON, "OK")
        check(ok is not None, "the error box has its OK button")
        if ok is not None:
            press(ok)
    check(wait_for(lambda: top_window(app, "Yipes!") is None, 10) is not None,
          "the error box closes")

    # The keyboard: Tab from the user name through password, Remember Me and Play; Space
    # on the focused Play clicks it.
    focus_window("Larkspire Launcher")
    if user_text is not None:
        user_text.queryComponent().grabFocus()
        pump(0.3)
    order = []
    first = wait_for(lambda: focused(app), 5)
    # Qt names an editable combo box on Linux by its text, so the first stop is known by its
    # role and the label that says what it is for.
    first_is_user = first is not None and first.getRole() == pyatspi.ROLE_COMBO_BOX and \
        "User name" in labelled_by(first)
    order.append("User name" if first_is_user else (first.name if first is not None else None))
    for _ in range(3):
        key("Tab")
        now = wait_for(lambda: focused(app), 5)
        order.append(now.name if now is not None else None)
    check(order == ["User name", "Password", "Remember Me", "Play"],
          "Tab order user name, password, Remember Me, Play (got %r)" % order)
    key("space")
    check(host.expect("credentials posted: blind player"), "Space on the focused Play posts")

    if buttons["Close"] is not None:
        press(buttons["Close"])
    try:
        host.process.wait(20)
    except subprocess.TimeoutExpired:
        host.process.kill()
        check(False, "Close through AT-SPI ends the launcher")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
