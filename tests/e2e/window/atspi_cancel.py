#!/usr/bin/python3
"""Presses Cancel in the installer window the way a user of assistive technology does: over
AT-SPI, from the accessibility tree WebKitGTK publishes. Runs the installer (the arguments, its
argv) and waits for the download view (its Pause and Cancel buttons), presses Cancel, waits for
the cancelled view (its text and Start again), then presses Exit and waits for the installer to
end.

Prints one line per finding ("found: ...") and exits 0 when all were found, 1 otherwise. Run it
inside its own session bus (dbus-run-session) on the X display of the test."""

import subprocess
import sys

import pyatspi

from atspi_window import WAIT_S, end_session, first, window_nodes
from atspi_window import wait_for as wait_tree


def wait_for(what, match, program):
    def seen():
        for n in window_nodes():
            if n["role"] == "push button" or n["text"].strip():
                print(f"seen: {n['role']} {n['name']!r} {n['text'].strip()!r}", flush=True)

    return wait_tree(what, match, program, who="the installer", on_missing=seen)


def button(nodes, name):
    return first(nodes, lambda n: n["role"] == "push button" and n["name"] == name)


def press(node):
    node["node"].queryAction().doAction(0)


def main():
    program = subprocess.Popen(sys.argv[1:], start_new_session=True)
    try:
        def downloading(nodes):
            pause, cancel = button(nodes, "Pause"), button(nodes, "Cancel")
            return cancel if pause and cancel else None

        cancel = wait_for("the download view's Pause and Cancel", downloading, program)
        if cancel is None:
            return 1
        print(f"found: push button {cancel['name']!r} while downloading", flush=True)
        press(cancel)

        def cancelled(nodes):
            text = first(nodes, lambda n: "The installation was cancelled." in (n["text"] or n["name"]))
            again, quit_now = button(nodes, "Start again"), button(nodes, "Exit")
            return (text, again, quit_now) if text and again and quit_now else None

        found = wait_for("the cancelled view, Start again and Exit", cancelled, program)
        if found is None:
            return 1
        text, again, quit_now = found
        print(f"found: {text['role']} {(text['text'] or text['name']).strip()!r}", flush=True)
        print(f"found: push button {again['name']!r}", flush=True)
        press(quit_now)
        try:
            code = program.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            print("missing: the end of the installer after Exit", flush=True)
            return 1
        print(f"found: the installer ended with {code}", flush=True)
        return 0 if code == 0 else 1
    finally:
        end_session(program)


if __name__ == "__main__":
    sys.exit(main())
