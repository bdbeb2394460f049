#!/usr/bin/python3
"""Two real Ostrelo processes (A and B, one account) against one local service, driven and read through the
accessibility interface and xclip, each on its own display with its own HOME, D-Bus session and keyring.

usage: two_clients.py --build BUILD_DIR [--work DIR] [--artifacts DIR]

Logs, the program's output and screenshots taken on failure go to the artifacts folder (default
BUILD_DIR/e2e-artifacts). Exit status 0 when every scenario passed."""

import argparse
import hashlib
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, Failure, Harness, Service, log, main_guard, wait_until  # noqa: E402

WINDOW_TITLE = "Ostrelo v2.0"
PASSWORD = "correct horse 7"
TIMINGS = []


def step(name):
    """Decorator: logs a scenario's start, end and duration."""

    def wrap(fn):
        def run(*args, **kwargs):
            log("--- %s" % name)
            start = time.monotonic()
            result = fn(*args, **kwargs)
            TIMINGS.append((name, time.monotonic() - start))
            log("--- %s: passed in %.1f s" % (name, time.monotonic() - start))
            return result

        return run

    return wrap


def secret(client, key):
    r = subprocess.run(["secret-tool", "lookup", "service", "Ostrelo", "key", key], env=client.base_env(),
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else None


def secrets_left(client):
    r = subprocess.run(["secret-tool", "search", "--all", "service", "Ostrelo"], env=client.base_env(),
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() + r.stderr.strip() if "secret =" in r.stdout + r.stderr else ""


def device_items(client):
    return client.find_all(role="list item", within={"name": "Your Devices"})


def on_main_page(client, timeout):
    client.find(name="Your Devices", timeout=timeout)


def dismiss_expected(client, title, timeout):
    box = client.alert(name=title, timeout=timeout)
    client.answer(title)
    return box["text"]


def fail_on_error_box(client, titles=("Error", "MQTT Error")):
    boxes = [n for n in client.find_all(role=["alert", "dialog"]) if n["name"] in titles]
    if boxes:
        texts = client.alert(name=boxes[0]["name"], timeout=1)["text"]
        raise Failure("%s shows an %r box: %s" % (client.name, boxes[0]["name"], texts))


@step("sign up through the pages")
def sign_up(a, service, email):
    a.find(role="push button", name="Sign In", timeout=30)
    a.click(role="push button", name="Create account")
    a.set_text("First name", "Ada")
    a.set_text("Last name", "Lovelace")
    a.set_text("Email address", email)
    a.set_text("Choose a password", PASSWORD)
    a.click(role="push button", name="Send Verification Email")
    text = dismiss_expected(a, "Check Your Email", 30)
    log("%s: 'Check Your Email' says: %s" % (a.name, text.replace("\n", " ")))
    code = service.code_for(email)
    log("%s: code %s from ostrelo-service codes" % (a.name, code))
    a.set_text("Verification code", code)
    a.click(role="push button", match="^Verify")
    on_main_page(a, 40)
    fail_on_error_box(a)


@step("sign in on B with the same account")
def sign_in(b, email):
    b.find(role="push button", name="Sign In", timeout=30)
    b.set_text("Email address", email)
    b.set_text("Password", PASSWORD)
    b.click(role="push button", name="Sign In")
    on_main_page(b, 40)
    fail_on_error_box(b)


ONLINE_RGB = (0xA6, 0xE3, 0xA1)  # the presence dot of a device seen in the last 30 s


def shows_online_dot(client, item):
    """Whether the device item's area on screen holds a filled disk (a 5 x 5 block) in the online colour;
    the Linux icon's prompt has that colour too, but only in thin strokes."""
    e = item["extents"]
    shot = client.screenshot("presence")
    r = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (e["width"], e["height"], e["x"], e["y"]),
                        "+repage", "-depth", "8", "txt:-"], capture_output=True, text=True, timeout=20)
    green = set()
    for m in re.finditer(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", r.stdout, re.M):
        x, y, *rgb = (int(v) for v in m.groups())
        if all(abs(a - b) <= 12 for a, b in zip(rgb, ONLINE_RGB)):
            green.add((x, y))
    return any(all((x + dx, y + dy) in green for dx in range(5) for dy in range(5)) for x, y in green)


@step("both list two devices")
def two_devices(a, b):
    for c in (a, b):
        wait_until("%s listing two devices" % c.name, lambda c=c: len(device_items(c)) == 2, 40, interval=0.5)
    ids = {c.name: secret(c, "device_id") for c in (a, b)}
    log("device ids: %s" % ids)
    # Items are told apart by their ids in the accessible description (names may repeat).
    for c in (a, b):
        listed = sorted(n["description"] for n in device_items(c))
        if listed != sorted(ids.values()):
            raise Failure("%s lists %s, the devices are %s" % (c.name, listed, sorted(ids.values())))
        c.find(name="Syncing", timeout=40)
    # A new device is named after its host; the second one on this machine also after the user's login.
    host = socket.gethostname()
    names = sorted([host, "%s (%s)" % (host, pwd.getpwuid(os.getuid()).pw_name)])
    for c in (a, b):
        wait_until("%s showing the devices as %r" % (c.name, names),
                   lambda c=c: sorted(n["name"] for n in device_items(c)) == names, 40, interval=0.5)
    # Online: each shows the other's dot in the online colour (presence comes within one presence round).
    for c, other in ((a, "B"), (b, "A")):
        def dot(c=c, other=other):
            item = c.find(role="list item", description=ids[other], within={"name": "Your Devices"},
                          extents=True)
            return shows_online_dot(c, item)

        wait_until("%s showing %s online" % (c.name, other), dot, 40, interval=1)
    return ids


def clipboard_once(src, dst, text, timeout=15):
    start = time.monotonic()
    src.clip_set(text)
    wait_until("%s's clipboard to hold %r (copied on %s)" % (dst.name, text, src.name),
               lambda: dst.clip_get() == text, timeout, interval=0.02)
    return time.monotonic() - start


@step("clipboard A -> B and B -> A")
def clipboard(a, b):
    for src, dst in ((a, b), (b, a)):
        text = "from %s %s" % (src.name, uuid.uuid4().hex[:8])
        seconds = clipboard_once(src, dst, text)
        log("clipboard %s -> %s in %.0f ms" % (src.name, dst.name, seconds * 1000))
        # The receiving window's "Cloud" panel shows the text too.
        wait_until("%s's Cloud panel to show the text" % dst.name,
                   lambda dst=dst, text=text: text in dst.find(role="text", name="Cloud").get("text", ""), 10, interval=0.3)


def window_answers_click(client, limit=1.0):
    """Clicks the header's settings button with the pointer and measures until the dialog shows, then closes
    it with Escape. (Qt 6.4 does not put popup menus on the accessibility bus, so a dialog is the probe.)"""
    button = client.find(role="push button", name="Settings", extents=True)
    before = client.visible_windows()
    start = time.monotonic()
    client.click_at(button)
    # The dialog's window maps (seen from X, cheaply), then it is checked by name.
    wait_until("%s's settings dialog" % client.name, lambda: client.visible_windows() - before, limit + 4,
               interval=0.01)
    seconds = time.monotonic() - start
    client.find(role="dialog", name="Settings", timeout=5)
    client.xdotool("key", "Escape")
    client.absent(role="dialog", name="Settings", timeout=5)
    if seconds > limit:
        raise Failure("%s answered a click after %.2f s (limit %.1f s)" % (client.name, seconds, limit))
    return seconds


def device_menu(client, device_id, entry):
    """Opens the device grid's menu on an item with a right-click and picks an entry by keyboard (the menu
    itself is not on the accessibility bus in Qt 6.4). The entries of another device's menu, in order."""
    entries = ["Copy Device ID", "Rename Device", "Send File \u2192", "Remove Device"]
    item = client.find(role="list item", description=device_id, within={"name": "Your Devices"}, extents=True)
    before = client.visible_windows()
    client.click_at(item, button=3)
    wait_until("%s's menu window" % client.name, lambda: client.visible_windows() - before, 5)
    client.xdotool("key", "--delay", "60", *(["Down"] * (entries.index(entry) + 1)), "Return")


def set_transfer_mode(client, title):
    """Settings dialog → "File Transfer Mode" radio with the given title ("Automatic", "LAN Only", "Cloud Only")."""
    # With the pointer: the dialog runs its own event loop, and an accessible press would wait for it to end.
    client.click_at(client.find(role="push button", name="Settings", extents=True))
    client.find(role="dialog", name="Settings", timeout=10)
    client.click(role="radio button", name=title)
    client.xdotool("key", "Escape")
    client.absent(role="dialog", name="Settings", timeout=5)


def choose_file(client, path):
    """Fills Qt's own file dialog ("Select files to send") and presses Open."""
    client.find(role="dialog", name="Select files to send", timeout=10)
    edits = client.find_all(role=["text", "entry"], within={"role": "dialog", "name": "Select files to send"})
    names = [e["name"] for e in edits]
    field = next((n for n in names if n.lower().startswith("file name")), None)
    if field is not None:
        client.ask({"cmd": "set_text", "name": field, "role": ["text", "entry"], "value": path, "timeout": 5,
                    "within": {"role": "dialog", "name": "Select files to send"}})
        client.click(role="push button", name="Open", within={"role": "dialog", "name": "Select files to send"})
    else:  # the file-name field has the focus when the dialog opens
        log("%s: file dialog fields %s; typing the path" % (client.name, names))
        client.xdotool("type", "--delay", "2", path)
        client.xdotool("key", "Return")
    client.absent(role="dialog", name="Select files to send", timeout=10)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def send_and_check(src, dst, src_menu, path, expected_name, dst_folder, confirm=None, consent=None):
    """src sends path through its menu (answering "Yes" to the box titled confirm, when given, and dst
    "Accept" to the box titled consent); dst must end with dst_folder/expected_name, byte for byte."""
    log_start = len(src.app_log())
    src_menu()
    choose_file(src, path)
    if confirm:
        log("%s: %r says: %s" % (src.name, confirm, src.alert(name=confirm, timeout=10)["text"]))
        src.answer(confirm, button="Yes")
    if consent:
        log("%s: %r says: %s" % (dst.name, consent, dst.alert(name=consent, timeout=20)["text"]))
        dst.screenshot("consent")
        dst.answer(consent, button="Accept")
    sent = dismiss_expected(src, "Files Sent", 60)
    received = dismiss_expected(dst, "Files Received", 60)
    log("%s: 'Files Sent': %s | %s: 'Files Received': %s" % (src.name, sent.replace("\n", " "), dst.name,
                                                             received.replace("\n", " ")))
    target = os.path.join(dst_folder, expected_name)
    wait_until("%s to exist" % target, lambda: os.path.exists(target), 10)
    if sha256(target) != sha256(path):
        raise Failure("%s differs from the sent %s" % (target, path))
    return src.app_log()[log_start:]


@step("a file A -> B by LAN and by relay; a repeat gets ' (1)'")
def files(h, a, b, ids):
    path = os.path.join(h.work, "report.pdf")
    with open(path, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024 + 123))
    downloads = os.path.join(b.home, "Downloads")
    menu = lambda: device_menu(a, ids["B"], "Send File \u2192")  # noqa: E731
    out = send_and_check(a, b, menu, path, "report.pdf", downloads)
    if "[LAN] Receiver reachable" not in out:
        raise Failure("the automatic mode did not go over the LAN; A printed: %s" % out[-1500:])
    set_transfer_mode(a, "Cloud Only")
    out = send_and_check(a, b, menu, path, "report (1).pdf", downloads)
    if "[LAN]" in out:
        raise Failure("the 'Cloud Only' mode went over the LAN; A printed: %s" % out[-1500:])
    set_transfer_mode(a, "Automatic")


def listening_ports(pid):
    """TCP ports the process pid listens on (its LAN file server)."""
    r = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, timeout=10)
    ports = set()
    for line in r.stdout.splitlines():
        if "pid=%d," % pid in line:
            ports.add(int(line.split()[3].rsplit(":", 1)[1]))
    return ports


def nft(*args):
    subprocess.run(["nft"] + list(args), check=True, capture_output=True, text=True, timeout=10)


@step("A's LAN port refuses incoming connections: the file reaches B over the relay, 'Files Sent' after that")
def lan_closed(h, a, b, ids):
    ports = listening_ports(a.app.pid)
    if not ports:
        raise Failure("A listens on no TCP port (no LAN server?)")
    path = os.path.join(h.work, "firewalled.bin")
    target = os.path.join(b.home, "Downloads", "firewalled.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(2 * 1024 * 1024 + 77))
    # A table of this run's own: new connections to A's ports are reset, as by a firewall; A's own
    # connections (its probe of B's server, the relay, the broker) are untouched.
    table = "ostrelo_e2e_%d" % os.getpid()
    try:
        nft("add", "table", "inet", table)
    except (OSError, subprocess.CalledProcessError) as e:
        # Needs nftables and the right to change the firewall (root or CAP_NET_ADMIN).
        detail = getattr(e, "stderr", "") or str(e)
        log("SKIPPED: cannot add a firewall table here: %s" % detail.strip())
        return
    try:
        nft("add", "chain", "inet", table, "input", "{ type filter hook input priority -10 ; policy accept ; }")
        for port in sorted(ports):
            nft("add", "rule", "inet", table, "input", "tcp", "dport", str(port), "ct", "state", "new", "reject",
                "with", "tcp", "reset")
        log("A's ports %s refuse new connections" % sorted(ports))
        log_start = len(a.app_log())
        device_menu(a, ids["B"], "Send File →")
        choose_file(a, path)

        def names(client):
            return {n["name"] for n in client.find_all(role=["alert", "dialog"])}

        def received():
            shown_a, shown_b = names(a), names(b)
            if "Receive Error" in shown_b:
                raise Failure("B shows 'Receive Error': %s" % b.alert(name="Receive Error", timeout=1)["text"])
            if "Files Sent" in shown_a and not os.path.exists(target):
                raise Failure("A shows 'Files Sent' before B has the file")
            return "Files Received" in shown_b or None

        wait_until("B's 'Files Received'", received, 90, interval=0.2)
        got = dismiss_expected(b, "Files Received", 5)
        sent = dismiss_expected(a, "Files Sent", 60)
        log("A: 'Files Sent': %s | B: 'Files Received': %s" % (sent.replace("\n", " "), got.replace("\n", " ")))
    finally:
        nft("delete", "table", "inet", table)
    wait_until("%s to exist" % target, lambda: os.path.exists(target), 10)
    if sha256(target) != sha256(path):
        raise Failure("%s differs from the sent %s" % (target, path))
    out = a.app_log()[log_start:]
    if "[LAN] Receiver reachable" not in out:
        raise Failure("A's probe of B did not succeed, so the case is not the one meant; A printed: %s" % out[-1500:])


@step("a second account C joins A's wormhole and receives a readable file")
def wormhole(h, a, c, service):
    c.find(role="push button", name="Sign In", timeout=30)
    sign_up(c, service, "cleo-%s@example.org" % uuid.uuid4().hex[:6])
    # A: header menu → "Create Wormhole" (first entry); the id shows in the wormhole panel.
    menu_by_keys(a, a.find(name="Wormhole", extents=True), 1)
    wormhole_id = wait_until("A's wormhole id", lambda: wormhole_id_of(a), 30, interval=0.3)
    log("A: wormhole %s" % wormhole_id)
    # C: "Join Wormhole…" (second entry), the id in lower case with blanks around it.
    menu_by_keys(c, c.find(name="Wormhole", extents=True), 2)
    c.find(role="dialog", name="Join Wormhole", timeout=10)
    c.ask({"cmd": "set_text", "role": ["text", "entry"], "value": "  %s  " % wormhole_id.lower(), "timeout": 5,
           "within": {"role": "dialog", "name": "Join Wormhole"}})
    c.click(role="push button", name="OK", within={"role": "dialog", "name": "Join Wormhole"})
    for x in (a, c):
        def two_members(x=x):
            fail_on_error_box(x, ("Wormhole Error", "Error"))
            return len(x.find_all(role="list item", within={"name": "Members"})) == 2

        wait_until("%s's member list with two members" % x.name, two_members, 30, interval=0.5)
    c_id = secret(c, "device_id")
    members = a.find_all(role="list item", within={"name": "Members"})
    log("A: members %s" % [m["name"] for m in members])
    index = next(i for i, m in enumerate(members) if c_id[:5] in m["name"] or c_id in m["name"])

    def member_menu():
        item = a.find(role="list item", within={"name": "Members"}, index=index, extents=True)
        before = a.visible_windows()
        a.click_at(item, button=3)
        wait_until("A's member menu", lambda: a.visible_windows() - before, 5)
        a.xdotool("key", "--delay", "60", "Down", "Return")  # the one entry: "Send File →"

    path = os.path.join(h.work, "for cleo.txt")
    with open(path, "wb") as f:
        f.write(b"readable across accounts\n" * 1000)
    set_transfer_mode(a, "Cloud Only")
    send_and_check(a, c, member_menu, path, "for cleo.txt", os.path.join(c.home, "Downloads"),
                   confirm="Send Without Encryption?", consent="Accept File?")
    set_transfer_mode(a, "Automatic")
    # C leaves: A's member list drops C; then A leaves and its wormhole panel goes.
    c.click(role="push button", name="Leave Wormhole")
    wait_until("A's member list without C",
               lambda: len(a.find_all(role="list item", within={"name": "Members"})) == 1, 15, interval=0.5)
    a.click(role="push button", name="Leave Wormhole")
    a.absent(name="Members", timeout=10)


def menu_by_keys(client, node, position):
    before = client.visible_windows()
    client.click_at(node)
    wait_until("%s's menu window" % client.name, lambda: client.visible_windows() - before, 5)
    client.xdotool("key", "--delay", "60", *(["Down"] * position), "Return")


def wormhole_id_of(client):
    """The wormhole panel's id: the label after the "ID:" caption."""
    texts = [n.get("text") or n["name"] for n in client.find_all(role="label")]
    if "ID:" in texts:
        following = texts[texts.index("ID:") + 1:]
        if following and re.fullmatch(r"[A-Z0-9-]{4,}", following[0]):
            return following[0]
    return None


def label_texts(client):
    return {n.get("text") or n["name"] for n in client.find_all(role="label")}


@step("service stopped: both windows answer clicks and show the warning")
def outage(a, b, service):
    before = {c.name: label_texts(c) for c in (a, b)}
    service.stop()
    log("service stopped")
    for c in (a, b):
        c.find(name="Not connected", timeout=40)
        seconds = window_answers_click(c)
        log("%s answered a click in %.0f ms with the service down" % (c.name, seconds * 1000))

    for c in (a, b):
        quiet = ("Not connected", "Syncing", "")

        def warning(c=c):
            new = [t for t in label_texts(c) - before[c.name] if t not in quiet]
            return new or None

        shown = wait_until("%s's warning line" % c.name, warning, 30, interval=0.5)
        log("%s shows: %s" % (c.name, shown))
        seconds = window_answers_click(c)
        log("%s answered a click in %.0f ms with the warning up" % (c.name, seconds * 1000))
        fail_on_error_box(c)
        on_main_page(c, 1)  # an unreachable service never signs out


@step("service back: sync resumes")
def recovery(a, b, service):
    service.start()
    for c in (a, b):
        c.find(name="Syncing", timeout=60)
    clipboard_once(a, b, "after the outage %s" % uuid.uuid4().hex[:8], timeout=20)


def stacking(client):
    """Names of the top-level windows on the client's display, top-most first."""
    r = subprocess.run(["xwininfo", "-root", "-children"], env=client.base_env(), capture_output=True, text=True,
                       timeout=10)
    return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', r.stdout, re.M)


@step("a second start of A raises its window")
def second_start(h, a):
    # Another window on top of A's first. Without a window manager the X server ignores the focus request of
    # a program that has seen no recent X event, so the raise (stacking order) is what is checked here.
    other = h.spawn(["xmessage", "-geometry", "+100+100", "other window"], a.base_env(), "A-xmessage.log")
    try:
        def order():
            names = stacking(a)
            return names if "xmessage" in names and WINDOW_TITLE in names else None

        names = wait_until("the other window on A's display", order, 10, interval=0.2)
        if names.index("xmessage") > names.index(WINDOW_TITLE):
            raise Failure("the other window did not map above A's: %s" % names)
        exe = os.path.join(h.build, "bin", "ostrelo")
        start = time.monotonic()
        r = subprocess.run([exe], env=a.app_env(), capture_output=True, text=True, timeout=30)
        log("second start ended with %d in %.1f s" % (r.returncode, time.monotonic() - start))
        if r.returncode != 0:
            raise Failure("the second start ended with status %d: %s" % (r.returncode, r.stderr[-2000:]))
        def raised():
            names = order()
            return names is not None and names.index(WINDOW_TITLE) < names.index("xmessage")

        wait_until("A's window above the other one", raised, 10, interval=0.2)
        log("A: stacking after the second start: %s; focus on %r" % (
            [n for n in stacking(a) if n], a.xdotool("getwindowfocus", "getwindowname")))
        if a.app.poll() is not None:
            raise Failure("A's first instance ended after the second start")
    finally:
        h.stop(other)


@step("A removes B: B shows 'Session Ended' once and the sign-in page")
def remove_b(a, b, ids):
    device_menu(a, ids["B"], "Remove Device")
    text = dismiss_expected(a, "Device Removed", 20)
    log("A: 'Device Removed' says: %s" % text)
    text = dismiss_expected(b, "Session Ended", 40)
    log("B: 'Session Ended' says: %s" % text)
    b.find(role="push button", name="Sign In", timeout=10)
    b.absent(role="alert", name="Session Ended", timeout=3)
    if b.find_all(role="alert", name="Session Ended", timeout=3):
        raise Failure("B showed 'Session Ended' a second time")
    left = secrets_left(b)
    if left:
        raise Failure("B's keyring still holds entries after the removal: %s" % left)
    wait_until("A listing one device", lambda: len(device_items(a)) == 1, 30, interval=0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work")
    parser.add_argument("--artifacts")
    parser.add_argument("--shots", help="also save A's signed-in window into this folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    artifacts = args.artifacts or os.path.join(build, "e2e-artifacts")
    shutil.rmtree(artifacts, ignore_errors=True)
    work = args.work or tempfile.mkdtemp(prefix="ostrelo-e2e-")
    h = Harness(build, work, artifacts)

    def run():
        service = Service(h, os.path.join(work, "service"))
        service.start()
        a, b = Client(h, "A", service), Client(h, "B", service)
        for c in (a, b):
            c.setup()
            c.start_app()
        email = "ada-%s@example.org" % uuid.uuid4().hex[:6]
        sign_up(a, service, email)
        # A has taken the host name before B registers, so B's name is told apart from it.
        wait_until("A named after its host", lambda: [n["name"] for n in device_items(a)] == [socket.gethostname()],
                   40, interval=0.5)
        sign_in(b, email)
        ids = two_devices(a, b)
        clipboard(a, b)
        if args.shots:
            a.window_shot(os.path.join(args.shots, "main-signed-in.png"))
        files(h, a, b, ids)
        lan_closed(h, a, b, ids)
        c = Client(h, "C", service)
        c.setup()
        c.start_app()
        wormhole(h, a, c, service)
        h.stop(c.app)
        c.app = None
        outage(a, b, service)
        recovery(a, b, service)
        second_start(h, a)
        remove_b(a, b, ids)
        log("all scenarios passed: " + ", ".join("%s %.1f s" % t for t in TIMINGS))

    try:
        main_guard(run, h)
    finally:
        h.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
