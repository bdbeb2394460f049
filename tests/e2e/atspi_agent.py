#!/usr/bin/python3
"""Reads and drives one running Ostrelo window through the accessibility interface (AT-SPI).

Runs inside one client's D-Bus session (its accessibility bus is found from there) and serves commands,
one JSON object per line on stdin, answering one JSON object per line on stdout:
    {"cmd": "find", "name": "Sign In", "role": "push button", "timeout": 10}
    -> {"ok": true, "node": {...}}   or   {"ok": false, "error": "..."}
Every wait is bounded by the command's "timeout" (seconds). Only nodes that are showing count, so the
hidden pages of a stacked widget are never matched.
"""

import json
import re
import sys
import time

import pyatspi

POLL_S = 0.15
MAX_NODES = 4000


def node_text(acc):
    try:
        ti = acc.queryText()
        return ti.getText(0, ti.characterCount)
    except NotImplementedError:
        return None
    except Exception:  # noqa: BLE001 - a widget that went away between calls
        return None


def describe(acc):
    try:
        role = acc.getRoleName()
        name = acc.name or ""
        desc = acc.description or ""
    except Exception:  # noqa: BLE001
        return None
    info = {"role": role, "name": name, "description": desc}
    if role in ("text", "entry", "password text", "label", "paragraph", "list item", "static", "table cell"):
        text = node_text(acc)
        if text is not None and text != name:
            info["text"] = text
    return info


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:  # noqa: BLE001
        return False


def app_roots():
    """Top-level windows of the Ostrelo application(s) on this bus."""
    desktop = pyatspi.Registry.getDesktop(0)
    roots = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
        except Exception:  # noqa: BLE001
            continue
        if app is None:
            continue
        try:
            name = (app.name or "").lower()
        except Exception:  # noqa: BLE001
            continue
        if "ostrelo" not in name:
            continue
        for j in range(app.childCount):
            try:
                win = app.getChildAtIndex(j)
            except Exception:  # noqa: BLE001
                continue
            if win is not None:
                roots.append(win)
    return roots


def walk(roots=None):
    """Yields (accessible, info) for every showing node under the roots (default: every top-level window
    of the program), depth first."""
    count = 0
    stack = [(w, 0) for w in reversed(app_roots() if roots is None else roots)]
    while stack and count < MAX_NODES:
        acc, depth = stack.pop()
        if not showing(acc):
            continue
        info = describe(acc)
        if info is None:
            continue
        count += 1
        info["depth"] = depth
        yield acc, info
        try:
            n = acc.childCount
        except Exception:  # noqa: BLE001
            continue
        children = []
        for i in range(min(n, 500)):
            try:
                child = acc.getChildAtIndex(i)
            except Exception:  # noqa: BLE001
                continue
            if child is not None:
                children.append((child, depth + 1))
        stack.extend(reversed(children))


def matches(info, query):
    role = query.get("role")
    if role and info["role"] not in (role if isinstance(role, list) else [role]):
        return False
    for key in ("name", "description", "text"):
        if key in query and info.get(key, "") != query[key]:
            return False
    if "label" in query:  # name, or description (placeholder) for line edits
        if query["label"] not in (info["name"], info["description"]):
            return False
    if "match" in query:  # a regular expression against name or text
        pattern = re.compile(query["match"], re.S)
        if not (pattern.search(info["name"]) or pattern.search(info.get("text", "") or "")):
            return False
    return True


def find_all(query):
    roots = None
    if "within" in query:  # only below the first node that matches this query
        outer = [acc for acc, info in walk() if matches(info, query["within"])]
        if not outer:
            return []
        roots = [outer[0]]
    found = [(acc, info) for acc, info in walk(roots) if matches(info, query)]
    if roots is not None:
        found = [(acc, info) for acc, info in found if info["depth"] > 0]
    return found


def wait_for(query, timeout):
    deadline = time.monotonic() + timeout
    while True:
        found = find_all(query)
        if found:
            return found
        if time.monotonic() >= deadline:
            return []
        time.sleep(POLL_S)


def query_of(cmd):
    return {k: cmd[k] for k in ("role", "name", "description", "text", "label", "match", "within") if k in cmd}


def first_or_error(cmd):
    found = wait_for(query_of(cmd), float(cmd.get("timeout", 10)))
    if not found:
        raise LookupError("no showing node matches %s within %ss" % (json.dumps(query_of(cmd)), cmd.get("timeout", 10)))
    index = int(cmd.get("index", 0))
    if index >= len(found):
        raise LookupError("only %d nodes match %s" % (len(found), json.dumps(query_of(cmd))))
    return found[index]


def alert_text(acc):
    texts = []
    stack = [acc]
    while stack:
        a = stack.pop()
        info = describe(a)
        if info and info["role"] == "label":
            texts.append(info.get("text") or info["name"])
        try:
            stack.extend(a.getChildAtIndex(i) for i in reversed(range(a.childCount)))
        except Exception:  # noqa: BLE001
            pass
    return "\n".join(t for t in texts if t)


def do_action(acc, names=("press", "click", "activate", "toggle", "Press", "Click")):
    action = acc.queryAction()
    chosen = 0
    for i in range(action.nActions):
        if action.getName(i) in names:
            chosen = i
            break
    if action.nActions == 0:
        raise LookupError("node has no action")
    action.doAction(chosen)


def extents(acc):
    comp = acc.queryComponent()
    e = comp.getExtents(pyatspi.DESKTOP_COORDS)
    return {"x": e.x, "y": e.y, "width": e.width, "height": e.height}


def handle(cmd):
    op = cmd["cmd"]
    if op == "ping":
        return {}
    if op == "wait_window":
        deadline = time.monotonic() + float(cmd.get("timeout", 30))
        while time.monotonic() < deadline:
            roots = [w for w in app_roots() if showing(w)]
            if roots:
                return {"windows": [describe(w) for w in roots]}
            time.sleep(POLL_S)
        raise LookupError("no Ostrelo window on the accessibility bus within %ss" % cmd.get("timeout", 30))
    if op == "dump":
        return {"nodes": [info for _, info in walk()]}
    if op == "find":
        acc, info = first_or_error(cmd)
        if cmd.get("extents"):
            info["extents"] = extents(acc)
        return {"node": info}
    if op == "find_all":
        found = wait_for(query_of(cmd), float(cmd.get("timeout", 0)))
        return {"nodes": [info for _, info in found]}
    if op == "absent":
        deadline = time.monotonic() + float(cmd.get("timeout", 10))
        while True:
            if not find_all(query_of(cmd)):
                return {}
            if time.monotonic() >= deadline:
                raise LookupError("%s still showing after %ss" % (json.dumps(query_of(cmd)), cmd.get("timeout", 10)))
            time.sleep(POLL_S)
    if op == "set_text":
        acc, _ = first_or_error(cmd)
        acc.queryEditableText().setTextContents(cmd["value"])
        return {}
    if op == "click":
        acc, info = first_or_error(cmd)
        do_action(acc)
        return {"node": info}
    if op == "alert":
        acc, info = first_or_error(dict(cmd, role=["alert", "dialog"]))
        return {"title": info["name"], "text": alert_text(acc)}
    if op == "answer_alert":
        # Presses a button inside the box with the given title.
        box, _ = first_or_error(dict(query_of(cmd), role=["alert", "dialog"], timeout=cmd.get("timeout", 10)))
        wanted = cmd.get("button", "OK")
        stack = [box]
        while stack:
            a = stack.pop()
            info = describe(a)
            if info and info["role"] == "push button" and info["name"].replace("&", "") == wanted:
                do_action(a)
                return {}
            try:
                stack.extend(a.getChildAtIndex(i) for i in range(a.childCount))
            except Exception:  # noqa: BLE001
                pass
        raise LookupError("no button %r in box %r" % (wanted, cmd.get("name")))
    if op == "timed_click":
        # Presses a button and waits for a node to appear; reports how long that took.
        acc, _ = first_or_error(cmd)
        start = time.monotonic()
        do_action(acc)
        after = cmd["then"]
        found = wait_for(query_of(after), float(after.get("timeout", 5)))
        if not found:
            raise LookupError("after the click no node matches %s" % json.dumps(query_of(after)))
        return {"seconds": time.monotonic() - start, "node": found[0][1]}
    raise ValueError("unknown command %r" % op)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            reply = handle(cmd)
            reply["ok"] = True
        except Exception as exc:  # noqa: BLE001 - every failure goes back to the driver as text
            reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
