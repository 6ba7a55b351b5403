#!/usr/bin/python3
"""Reads the installer window the way a screen reader does: over AT-SPI, from the accessibility
tree WebKitGTK publishes. Runs the window harness (the argument) with its gate folder
(HARNESS_GATE): the harness holds `init` until the file "init" appears there, and holds its run at 50 % until
"download" appears, so every state is read while it is on screen, never raced against a timer.

With HARNESS_PROXY_407 set it reads the proxy sign-in dialog instead, types the user name and
password the harness expects (HARNESS_PROXY_USER, HARNESS_PROXY_PASSWORD) as keys, Tab between
them, Enter to sign in, then waits for the harness to end the run it starts again.

Prints one line per finding ("found: ...") and exits 0 when all were found, 1 otherwise. Run it
inside its own session bus (dbus-run-session) on the X display of the test."""

import os
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

TITLE = "Tamrisk Clipway Installer"
WAIT_S = 90


def walk(node, out, depth=0):
    try:
        role = node.getRoleName()
        name = node.name or ""
        count = node.childCount
    except Exception:  # a node that went away while we read it
        return out
    text = ""
    try:
        t = node.queryText()
        text = t.getText(0, t.characterCount)
    except Exception:
        pass
    attrs = {}
    try:
        for pair in node.getAttributes():
            key, _, value = pair.partition(":")
            attrs[key] = value
    except Exception:
        pass
    states = set()
    try:
        states = {pyatspi.stateToString(s) for s in node.getState().getStates()}
    except Exception:
        pass
    out.append({"role": role, "name": name, "text": text, "attrs": attrs, "states": states, "node": node})
    if depth < 60:
        for i in range(count):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                child = None
            if child is not None:
                walk(child, out, depth + 1)
    return out


def window_nodes():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        for j in range(app.childCount):
            frame = app.getChildAtIndex(j)
            if frame is not None and frame.name == TITLE:
                return walk(frame, [])
    return []


class TreeChanges:
    """What wakes a waiter: the accessibility tree reporting a change (a node added or removed, a
    state, a property, a text or a value changed, a window made), so that the tree is read again
    as soon as it has changed; and, as a net under that, a second gone by, for a change the tree
    did not report and for the end of the process, which is no tree event."""

    def __init__(self):
        self.changed = False
        pyatspi.Registry.registerEventListener(self.heard, "object", "window")

    def heard(self, _event):
        self.changed = True

    def wait(self, until):
        context = GLib.MainContext.default()
        rang = []
        seconds = min(1.0, max(0.001, until - time.monotonic()))
        wake = GLib.timeout_add(int(seconds * 1000), lambda: rang.append(True))
        while not self.changed and not rang:
            context.iteration(True)
        if not rang:
            GLib.source_remove(wake)
        self.changed = False


_changes = None


def wait_for(what, match, process, who="the harness", on_missing=None):
    """The first answer of `match` on the window's nodes other than None, the tree read at once
    and again whenever it changes, for at most WAIT_S; None (with a line saying what is missing)
    when the process ends first or the time runs out."""
    global _changes
    if _changes is None:
        _changes = TreeChanges()
    deadline = time.monotonic() + WAIT_S
    while True:
        if process.poll() is not None:
            print(f"missing: {what} ({who} ended with {process.returncode})", flush=True)
            return None
        found = match(window_nodes())
        if found is not None:
            return found
        if time.monotonic() >= deadline:
            print(f"missing: {what} (not in the tree after {WAIT_S} s)", flush=True)
            if on_missing is not None:
                on_missing()
            return None
        _changes.wait(deadline)


def first(nodes, test):
    return next((n for n in nodes if test(n)), None)


def open_gate(gate, name):
    with open(os.path.join(gate, name), "w"):
        pass


def end_session(process):
    """Ends a program started with start_new_session and all it started (its WebKit processes),
    then reaps it."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def proxy_sign_in(harness):
    def dialog(nodes):
        box = first(nodes, lambda n: n["role"] == "dialog" and n["name"] == "Proxy sign-in")
        user = first(nodes, lambda n: n["role"] == "entry" and n["name"] == "User name")
        password = first(nodes, lambda n: n["role"] == "password text" and n["name"] == "Password")
        sign_in = first(nodes, lambda n: n["role"] == "push button" and n["name"] == "Sign in")
        # keys go where the focus is, so the wait includes the focus having moved in
        ready = box and user and password and sign_in and "focused" in user["states"]
        return (box, user, password) if ready else None

    found = wait_for("the proxy sign-in dialog, its two fields, Sign in, the focus on the user name", dialog, harness)
    if found is None:
        return False
    box, user, password = found
    description = " ".join((box["node"].description or "").split())
    print(f"found: dialog {box['name']!r} described {description!r}", flush=True)
    print(f"found: entry {user['name']!r} focused={'focused' in user['states']}", flush=True)
    print(f"found: password text {password['name']!r}", flush=True)
    # Typed as keys into the focused field, Tab to the password, Enter to sign in: the way a user
    # fills the dialog, without the mouse. Without a window manager the X server gives keys to the
    # window under the pointer, which starts at the middle of the screen where the window is.
    press = lambda keysym: pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    pyatspi.Registry.generateKeyboardEvent(0, os.environ["HARNESS_PROXY_USER"], pyatspi.KEY_STRING)
    press(0xFF09)  # Tab
    pyatspi.Registry.generateKeyboardEvent(0, os.environ["HARNESS_PROXY_PASSWORD"], pyatspi.KEY_STRING)
    press(0xFF0D)  # Return
    try:
        code = harness.wait(WAIT_S)
    except subprocess.TimeoutExpired:
        print("missing: the end of the run started again after Sign in", flush=True)
        return False
    print(f"found: the harness ended with {code}", flush=True)
    return code == 0


def main():
    harness_path, gate = sys.argv[1], os.environ["HARNESS_GATE"]
    harness = subprocess.Popen([harness_path], start_new_session=True)
    ok = True
    try:
        if os.environ.get("HARNESS_PROXY_407"):
            open_gate(gate, "init")
            open_gate(gate, "download")
            return 0 if proxy_sign_in(harness) else 1
        install = wait_for(
            "the Install button",
            lambda nodes: first(nodes, lambda n: n["role"] == "push button" and n["name"] == "Install"),
            harness,
        )
        ok &= install is not None
        if install:
            print(f"found: push button {install['name']!r}", flush=True)
        open_gate(gate, "init")

        bar = wait_for(
            "the progress bar at 50 %",
            lambda nodes: first(
                nodes,
                lambda n: n["role"] == "progress bar" and n["attrs"].get("valuetext", "").startswith("50%"),
            ),
            harness,
        )
        ok &= bar is not None
        if bar:
            print(f"found: progress bar {bar['name']!r} valuetext {bar['attrs']['valuetext']!r}", flush=True)
        open_gate(gate, "download")

        def error_view(nodes):
            text = first(nodes, lambda n: "get yml info failure" in (n["text"] or n["name"]))
            retry = first(nodes, lambda n: n["role"] == "push button" and n["name"] == "Retry")
            return (text, retry) if text and retry else None

        error = wait_for("the error text and its Retry button", error_view, harness)
        ok &= error is not None
        if error:
            text, retry = error
            print(f"found: {text['role']} {(text['text'] or text['name']).strip()!r}", flush=True)
            print(f"found: push button {retry['name']!r} focusable={'focusable' in retry['states']}", flush=True)
    finally:
        end_session(harness)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
